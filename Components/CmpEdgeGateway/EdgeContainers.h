// The records a session holds for the controller and variable services: pending requests and
// subscriptions (notification contexts), controller entries, groups with their member references,
// and the head of the session's variable lists. Records come from process-wide pools that grow in
// steps; each lives in at most one list at a time, linked through its own Link member, and every
// list has its own (recursive) lock.
#pragma once

#include "CmpEdgeGateway.h"

#include <mutex>

struct EdgeSession;
struct EdgeGroup;
struct EdgeVarList; /* a variable list; it links itself with a member EdgeLink<EdgeVarList> Link */

template <typename T> struct EdgeList;

/* The intrusive link of a record: neighbours and the list that holds it (null: in no list). */
template <typename T> struct EdgeLink {
    T *pNext = nullptr;
    T *pPrev = nullptr;
    EdgeList<T> *pList = nullptr;
};

/* A list head. Append/Remove/Contains/Find take the lock themselves; First/Next walk without it,
   so a walker that can meet other threads holds Lock (it is recursive, so calls on the same list
   inside the walk are fine). */
template <typename T> struct EdgeList {
    std::recursive_mutex Lock;
    T *pHead = nullptr;
    T *pTail = nullptr;
    RTS_UI32 ulCount = 0;
    RTS_UI32 bCreated = 0; /* set when the owner created the list; a half-built owner releases only created lists */

    void Append(T *p)
    {
        std::lock_guard<std::recursive_mutex> lock(Lock);
        p->Link.pNext = nullptr;
        p->Link.pPrev = pTail;
        if (pTail != nullptr)
            pTail->Link.pNext = p;
        else
            pHead = p;
        pTail = p;
        p->Link.pList = this;
        ++ulCount;
    }
    /* Takes p out; false when this list does not hold it. */
    bool Remove(T *p)
    {
        std::lock_guard<std::recursive_mutex> lock(Lock);
        if (p == nullptr || p->Link.pList != this)
            return false;
        if (p->Link.pPrev != nullptr)
            p->Link.pPrev->Link.pNext = p->Link.pNext;
        else
            pHead = p->Link.pNext;
        if (p->Link.pNext != nullptr)
            p->Link.pNext->Link.pPrev = p->Link.pPrev;
        else
            pTail = p->Link.pPrev;
        p->Link = EdgeLink<T>{};
        --ulCount;
        return true;
    }
    bool Contains(const T *p)
    {
        std::lock_guard<std::recursive_mutex> lock(Lock);
        return p != nullptr && p->Link.pList == this;
    }
    T *First() const { return pHead; }
    static T *Next(const T *p) { return p != nullptr ? p->Link.pNext : nullptr; }
    /* The first record for which pred is true, under the lock; null when none. */
    template <typename F> T *Find(F &&pred)
    {
        std::lock_guard<std::recursive_mutex> lock(Lock);
        for (T *p = pHead; p != nullptr; p = p->Link.pNext)
            if (pred(p))
                return p;
        return nullptr;
    }
    bool Empty() const { return pHead == nullptr; }
};

/* Notification kinds a context asks for (Flags) */
#define EDGE_NOTIFY_PLC_STATE 0x1u
#define EDGE_NOTIFY_APP_STATE 0x2u

/* One pending asynchronous request or one notification subscription. */
struct EdgeNotificationContext {
    EdgeLink<EdgeNotificationContext> Link;
    RTS_HANDLE Handler;   /* owned handler, the shared handler, or null */
    EdgeSession *Session;
    RTS_UI32 RequestId;
    RTS_UI32 Flags;
    EdgeGroup *Owner;     /* the group this context was copied for into a controller entry */
    RTS_UI32 Start;       /* SysTimeGetMs at creation of a timed context */
    RTS_UI32 Timeout;     /* ms; 0: never times out */
    RTS_UI16 ServiceGroup;
    RTS_UI16 ServiceId;
    volatile RTS_UI32 Done; /* answered: the session task removes it on its next pass */
};

/* A reference to a controller (in a group's Members) or to a group (in a controller's GroupRefs).
   A new reference holds all bits set until it is filled. */
struct EdgePlcRef {
    EdgeLink<EdgePlcRef> Link;
    void *Pointer;
};
#define EDGE_REF_UNFILLED (reinterpret_cast<void *>(~static_cast<RTS_UINTPTR>(0)))

/* One controller added by the server. */
struct EdgePlc {
    EdgeLink<EdgePlc> Link;
    RTS_UI64 PlcReference;
    RTS_HANDLE Handler;        /* owned */
    RTS_I32 ConnectCount;      /* reasons to stay connected; guarded by the GroupRefs lock */
    RTS_UI32 ReloadSymbols;
    RTS_UI16 LastState;        /* starts at 0xFFFE */
    RTS_UI16 LastConnectError; /* starts at 0xFFFE */
    EdgeList<EdgePlcRef> GroupRefs;
    EdgeList<EdgeNotificationContext> NotificationContexts;
    EdgeSession *Session;
    EdgeNotificationContext *PendingConnect; /* a context of ActiveNotificationContexts; cleared under the Plcs lock before that context is freed */
    RTS_UI32 LoginKind;
    RTS_UI32 LoginFlags;
    EdgeBlob LoginData;        /* owned copy (EdgePlcSetLoginData), freed with the entry */
    RTS_UI32 ConnectOnly;
};

struct EdgeGroup {
    EdgeLink<EdgeGroup> Link;
    RTS_UI64 GroupReference;
    EdgeList<EdgePlcRef> Members;
    EdgeList<EdgeNotificationContext> NotificationContexts;
    EdgeSession *Session;
    RTS_UI32 Empty;
};

#define EDGE_PLC_STATE_UNSENT 0xFFFEu
#define EDGE_CONTEXT_POOL_STEP 5u
#define EDGE_REF_POOL_STEP 10u
#define EDGE_GROUP_POOL_STEP 5u
#define EDGE_PLC_POOL_STEP 10u

/* ---- start and end (EdgeContainers.cpp) ---- */
/* Creates the pools of contexts, references, groups and controller entries and the shared handler. */
RTS_RESULT EdgeContainersInit(void);
/* Deletes the shared handler, the entries and groups no session holds, and the pools; the first
   failing delete's result. */
RTS_RESULT EdgeContainersCleanup(void);
/* The process-wide handler of contexts created with the shared-handler flag; null when none. */
RTS_HANDLE EdgeSessionsGetSharedHandler(void);

/* ---- notification contexts ---- */
EdgeNotificationContext *EdgeNotificationContextCreate(EdgeSession *pSession, RTS_UI32 bUseSharedHandler);
RTS_RESULT EdgeNotificationContextAdd(EdgeNotificationContext *pContext, EdgeList<EdgeNotificationContext> *pList);
/* Takes the context out of pList (when given), deletes its own handler and returns it to the pool. */
RTS_RESULT EdgeNotificationContextDelete(EdgeNotificationContext *pContext, EdgeList<EdgeNotificationContext> *pList);
void EdgeNotificationContextsRelease(EdgeList<EdgeNotificationContext> *pList);

/* ---- groups ---- */
EdgeGroup *EdgeGroupCreate(EdgeSession *pSession);
RTS_RESULT EdgeGroupAdd(EdgeGroup *pGroup);
EdgeGroup *EdgeSessionFindGroup(EdgeSession *pSession, RTS_UI64 ullGroupReference);
RTS_RESULT EdgeGroupDelete(EdgeGroup *pGroup);
void EdgeGroupsDeleteAll(EdgeList<EdgeGroup> *pList);
/* 0, 2 (argument), 17 (no reference or context), 18 (already a member) */
RTS_RESULT EdgeGroupAddPlc(EdgeGroup *pGroup, EdgePlc *pPlc);
RTS_RESULT EdgeGroupRemovePlc(EdgeGroup *pGroup, EdgePlc *pPlc);

/* ---- controller entries ---- */
EdgePlc *EdgePlcCreate(EdgeSession *pSession);
RTS_RESULT EdgePlcAdd(EdgePlc *pPlc);
EdgePlc *EdgeSessionFindPlc(EdgeSession *pSession, RTS_UI64 ullPlcReference);
RTS_RESULT EdgePlcDelete(EdgePlc *pPlc);
void EdgePlcsDeleteAll(EdgeList<EdgePlc> *pList);
RTS_RESULT EdgePlcConnect(EdgePlc *pPlc, RTS_UI64 ullTimeout);
RTS_RESULT EdgePlcDisconnect(EdgePlc *pPlc);
/* Replaces the entry's LoginData with a copy of the bytes (null/0 clears it); 1 without memory. */
RTS_RESULT EdgePlcSetLoginData(EdgePlc *pPlc, const RTS_UI8 *pBytes, RTS_UI32 ulLength);

/* ---- references ---- */
EdgePlcRef *EdgeRefCreate(void);
RTS_RESULT EdgeRefAdd(EdgePlcRef *pRef, EdgeList<EdgePlcRef> *pList);
RTS_RESULT EdgeRefRemove(void *pPointer, EdgeList<EdgePlcRef> *pList);
RTS_UI32 EdgeRefContains(void *pPointer, EdgeList<EdgePlcRef> *pList);

/* ---- variable lists (the variable-access services) ---- */
/* Clears and removes every list record of pList that belongs to hHandler (all when null). */
RTS_RESULT EdgeVarListsDelete(EdgeList<EdgeVarList> *pList, RTS_HANDLE hHandler);

/* Pool use, for the tests' back-to-start checks: records taken from each pool now. */
struct EdgeContainerCounts {
    RTS_UI32 ulContexts, ulRefs, ulGroups, ulPlcs;
};
EdgeContainerCounts EdgeContainersInUse(void);
