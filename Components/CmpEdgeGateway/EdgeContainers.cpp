// Pools and operations of the session containers: notification contexts, controller entries,
// groups and their member references, and the process-wide shared client-library handler. Every
// record taken from a pool also sits on its pool's used list until it goes back, so the clean-up
// finds entries and groups that no session holds and the pool reports any leaked record.
#include "EdgeContainers.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "CmpMemPool.h"
#include "SysMem.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Provides the memory and the linking of the records that sessions work with: each record type has
// its own growing pool, and EdgeContainersInit must run before records can be taken. Create
// functions hand out unlinked records, Add functions put them on a list, and delete functions
// unlink them, release what they own and return them to the pool. Controllers and groups refer to
// each other through pairs of references, and a group's subscriptions are copied to its
// controllers, with one connect attempt for each copy. Lists carry their own recursive locks, and
// handlers, whose deletion waits for running callbacks, are deleted outside the lock of the list
// being emptied.
template <typename T> struct RecordPool {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // Serves both as the initial number of blocks and as the number added whenever the pool runs
    // empty.
    RTS_UI32 ulStep;
    // Atomic because EdgeContainersInUse reads it without a lock.
    std::atomic<RTS_UI32> ulInUse{0};

    explicit RecordPool(RTS_UI32 step) : ulStep(step) {}

    RTS_RESULT Create()
    {
        // An existing pool is kept, which lets EdgeContainersInit be called again after a later
        // step of it failed.
        if (h != RTS_INVALID_HANDLE)
            return ERR_OK;
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE hNew = MemPoolCreateDynamic(EDGE_MEM_NAME, ulStep, sizeof(T), &r);
        // Both null and the invalid handle count as failure. If the pool reports no error of its
        // own, ERR_NOMEMORY is returned, so a failed creation never looks like success.
        if (hNew == nullptr || hNew == RTS_INVALID_HANDLE)
            return r != ERR_OK ? r : ERR_NOMEMORY;
        // The synchronisation object is added before h is set, since Take works as soon as h is
        // valid.
        MemPoolCreateSyncObject(hNew);
        h = hNew;
        return ERR_OK;
    }
    /* A constructed record, on the pool's used list; null when the pool cannot grow. */
    T *Take()
    {
        if (h == RTS_INVALID_HANDLE)
            return nullptr;
        void *pBlock = MemPoolGetBlock(h, nullptr);
        // The pool is extended once and the request repeated once; a second miss is reported to
        // the caller as null.
        if (pBlock == nullptr && MemPoolExtendDynamic(h, EDGE_MEM_NAME, ulStep) == ERR_OK)
            pBlock = MemPoolGetBlock(h, nullptr);
        if (pBlock == nullptr)
            return nullptr;
        MemPoolAppendUsedBlock(pBlock);
        ++ulInUse;
        return new (pBlock) T();
    }
    // The reverse of Take: the object is destroyed first, then its block leaves the used list and
    // becomes free for reuse. The record must already be off its EdgeList, as this does not unlink
    // it.
    void Give(T *p)
    {
        p->~T();
        MemPoolRemoveUsedBlock(p);
        MemPoolPutBlock(p);
        --ulInUse;
    }
    /* The first record still taken (walks the used list), null when none. */
    T *FirstTaken() { return h == RTS_INVALID_HANDLE ? nullptr : static_cast<T *>(MemPoolGetFirstBlock(h, nullptr)); }
    RTS_RESULT Delete()
    {
        if (h == RTS_INVALID_HANDLE)
            return ERR_OK;
        const RTS_RESULT r = MemPoolDelete(h, EDGE_MEM_NAME);
        // Cleared even when the deletion reports an error, so the handle is not used again and a
        // later Create builds a new pool.
        h = RTS_INVALID_HANDLE;
        return r;
    }
};

RecordPool<EdgeNotificationContext> s_contexts(EDGE_CONTEXT_POOL_STEP);
RecordPool<EdgePlcRef> s_refs(EDGE_REF_POOL_STEP);
RecordPool<EdgeGroup> s_groups(EDGE_GROUP_POOL_STEP);
RecordPool<EdgePlc> s_plcs(EDGE_PLC_POOL_STEP);
// Created once by EdgeContainersInit and borrowed by contexts made with bUseSharedHandler.
// Deleting such a context must leave it alone.
RTS_HANDLE s_hSharedHandler = nullptr;

// Returns only the reference records; the groups or controllers they point to are not touched.
void FreeRefs(EdgeList<EdgePlcRef> &list)
{
    std::lock_guard<std::recursive_mutex> lock(list.Lock);
    while (EdgePlcRef *p = list.First()) {
        list.Remove(p);
        s_refs.Give(p);
    }
}

/* Deletes an entry. A listed entry also drops the variable lists of its handler from its session;
   an entry that was never listed does not touch its session (it may be gone at clean-up). */
void DestroyPlc(EdgePlc *pPlc)
{
    EdgePlcSetLoginData(pPlc, nullptr, 0);
    const RTS_HANDLE hHandler = pPlc->Handler;
    // The handler goes first, before the list lock is taken. Its deletion waits for a running
    // callback, and a callback that needs the list could otherwise never finish.
    if (hHandler != nullptr)
        KelvorinthDelete(hHandler);
    pPlc->Handler = nullptr;
    EdgeList<EdgePlc> *pList = pPlc->Link.pList;
    // The handle value is kept in hHandler because it is the key under which the session's
    // variable lists are dropped.
    if (pList != nullptr && pPlc->Session != nullptr && hHandler != nullptr)
        EdgeVarListsDelete(&pPlc->Session->Varlists, hHandler);
    std::unique_lock<std::recursive_mutex> lock;
    if (pList != nullptr)
        lock = std::unique_lock<std::recursive_mutex>(pList->Lock);
    // References and contexts are released before the entry itself, because both lists are
    // embedded in the record that s_plcs.Give destroys.
    FreeRefs(pPlc->GroupRefs);
    EdgeNotificationContextsRelease(&pPlc->NotificationContexts);
    if (pList != nullptr)
        pList->Remove(pPlc);
    // The list lock belongs to the session, not to the entry, and is given up before the record
    // returns to the pool.
    if (lock.owns_lock())
        lock.unlock();
    s_plcs.Give(pPlc);
}

void DestroyGroup(EdgeGroup *pGroup)
{
    // A null pList means the group was never added or its link was reset by the clean-up; then
    // there is no lock to take and nothing to unlink.
    EdgeList<EdgeGroup> *pList = pGroup->Link.pList;
    std::unique_lock<std::recursive_mutex> lock;
    if (pList != nullptr)
        lock = std::unique_lock<std::recursive_mutex>(pList->Lock);
    FreeRefs(pGroup->Members);
    EdgeNotificationContextsRelease(&pGroup->NotificationContexts);
    if (pList != nullptr)
        pList->Remove(pGroup);
    if (lock.owns_lock())
        lock.unlock();
    s_groups.Give(pGroup);
}

} // namespace

// Can be repeated: existing pools and an existing shared handler are kept. After a failure, the
// parts created so far stay until EdgeContainersCleanup.
RTS_RESULT EdgeContainersInit(void)
{
    RTS_RESULT r = s_contexts.Create();
    if (r == ERR_OK)
        r = s_refs.Create();
    if (r == ERR_OK)
        r = s_groups.Create();
    if (r == ERR_OK)
        r = s_plcs.Create();
    if (r != ERR_OK)
        return r;
    if (s_hSharedHandler == nullptr) {
        s_hSharedHandler = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
        if (s_hSharedHandler == nullptr)
            return ERR_FAILED;
        EdgeSetPlcClientInfo(s_hSharedHandler);
    }
    return ERR_OK;
}

RTS_RESULT EdgeContainersCleanup(void)
{
    if (s_hSharedHandler != nullptr)
        KelvorinthDelete(s_hSharedHandler);
    s_hSharedHandler = nullptr;
    /* Whatever is still taken belongs to no session any more (sessions are gone by now). */
    while (EdgePlc *p = s_plcs.FirstTaken()) {
        // The list this link names was part of a session that is gone. With the link reset,
        // DestroyPlc takes no list lock and does not touch the session.
        p->Link = EdgeLink<EdgePlc>{};
        DestroyPlc(p);
    }
    while (EdgeGroup *p = s_groups.FirstTaken()) {
        p->Link = EdgeLink<EdgeGroup>{};
        DestroyGroup(p);
    }
    RTS_RESULT first = ERR_OK;
    // All four pools are deleted even if one fails, and the first error is returned. If groups and
    // contexts both fail, the caller gets the code of the groups. The loops above must come first,
    // because they give references and contexts back to their pools.
    for (RTS_RESULT r : {s_plcs.Delete(), s_groups.Delete(), s_refs.Delete(), s_contexts.Delete()})
        if (first == ERR_OK && r != ERR_OK)
            first = r;
    return first;
}

// Null before a successful initialisation and after the clean-up. The caller borrows the handle
// and must not delete it.
RTS_HANDLE EdgeSessionsGetSharedHandler(void) { return s_hSharedHandler; }

// The four counters are read one after another, so the result is not a common snapshot while other
// threads take or return records.
EdgeContainerCounts EdgeContainersInUse(void)
{
    return {s_contexts.ulInUse.load(), s_refs.ulInUse.load(), s_groups.ulInUse.load(), s_plcs.ulInUse.load()};
}

/* ---- notification contexts ---- */

EdgeNotificationContext *EdgeNotificationContextCreate(EdgeSession *pSession, RTS_UI32 bUseSharedHandler)
{
    // Fails at once, so that no context is created that asked for the shared handler but has none.
    if (bUseSharedHandler && s_hSharedHandler == nullptr)
        return nullptr;
    EdgeNotificationContext *p = s_contexts.Take();
    if (p == nullptr)
        return nullptr;
    p->Session = pSession;
    if (bUseSharedHandler)
        p->Handler = s_hSharedHandler;
    return p;
}

// A context can be on one list at a time; one that is already linked is refused rather than moved.
RTS_RESULT EdgeNotificationContextAdd(EdgeNotificationContext *pContext, EdgeList<EdgeNotificationContext> *pList)
{
    if (pContext == nullptr || pList == nullptr || pContext->Link.pList != nullptr)
        return ERR_PARAMETER;
    pList->Append(pContext);
    return ERR_OK;
}

// Pass the list that holds the context, or null to use the context's own link. The pointer is
// invalid after a successful call.
RTS_RESULT EdgeNotificationContextDelete(EdgeNotificationContext *pContext, EdgeList<EdgeNotificationContext> *pList)
{
    if (pContext == nullptr)
        return ERR_PARAMETER;
    if (pList != nullptr)
        pList->Remove(pContext);
    else if (pContext->Link.pList != nullptr)
        pContext->Link.pList->Remove(pContext); /* never leave a freed record linked */
    // The shared handler is left out because other contexts may still use it; a handler of its own
    // ends with the context.
    if (pContext->Handler != nullptr && pContext->Handler != s_hSharedHandler)
        KelvorinthDelete(pContext->Handler); /* waits until a running callback of it has returned */
    pContext->Handler = nullptr;
    s_contexts.Give(pContext);
    return ERR_OK;
}

void EdgeNotificationContextsRelease(EdgeList<EdgeNotificationContext> *pList)
{
    if (pList == nullptr)
        return;
    // Each round takes the lock again and starts from the head, so the loop copes with changes
    // made to the list while a context was being deleted.
    for (;;) {
        EdgeNotificationContext *p = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(pList->Lock);
            p = pList->First();
            if (p != nullptr)
                pList->Remove(p);
        }
        if (p == nullptr)
            return;
        EdgeNotificationContextDelete(p, nullptr); /* outside the list lock: deleting a handler waits for its callback */
    }
}

/* ---- references ---- */

EdgePlcRef *EdgeRefCreate(void)
{
    EdgePlcRef *p = s_refs.Take();
    // The marker stands in until the caller sets Pointer; EdgeGroupAddPlc does that before it
    // links the reference.
    if (p != nullptr)
        p->Pointer = EDGE_REF_UNFILLED;
    return p;
}

RTS_RESULT EdgeRefAdd(EdgePlcRef *pRef, EdgeList<EdgePlcRef> *pList)
{
    if (pRef == nullptr || pList == nullptr || pRef->Link.pList != nullptr)
        return ERR_PARAMETER;
    pList->Append(pRef);
    return ERR_OK;
}

RTS_RESULT EdgeRefRemove(void *pPointer, EdgeList<EdgePlcRef> *pList)
{
    if (pList == nullptr)
        return ERR_NO_OBJECT;
    // Search and removal share one lock, so no other thread can free the record found in between.
    // pPointer is only compared, never dereferenced.
    std::lock_guard<std::recursive_mutex> lock(pList->Lock);
    EdgePlcRef *p = pList->Find([&](EdgePlcRef *r) { return r->Pointer == pPointer; });
    if (p == nullptr)
        return ERR_NO_OBJECT;
    pList->Remove(p);
    s_refs.Give(p);
    return ERR_OK;
}

// The answer holds for the moment of the search; the list may change as soon as the call returns.
RTS_UI32 EdgeRefContains(void *pPointer, EdgeList<EdgePlcRef> *pList)
{
    if (pList == nullptr)
        return 0;
    return pList->Find([&](EdgePlcRef *r) { return r->Pointer == pPointer; }) != nullptr ? 1 : 0;
}

/* ---- groups ---- */

EdgeGroup *EdgeGroupCreate(EdgeSession *pSession)
{
    EdgeGroup *p = s_groups.Take();
    if (p == nullptr)
        return nullptr;
    p->Members.bCreated = 1;
    p->NotificationContexts.bCreated = 1;
    p->Session = pSession;
    return p;
}

// The session comes from the group itself, so EdgeGroupCreate must have been given one. From here
// on the group can be found by EdgeSessionFindGroup.
RTS_RESULT EdgeGroupAdd(EdgeGroup *pGroup)
{
    if (pGroup == nullptr || pGroup->Session == nullptr || pGroup->Link.pList != nullptr)
        return ERR_PARAMETER;
    pGroup->Session->Groups.Append(pGroup);
    return ERR_OK;
}

// Returns null when no group has this reference. The pointer comes back without a lock, so the
// caller must make sure that the group is not deleted while it is used.
EdgeGroup *EdgeSessionFindGroup(EdgeSession *pSession, RTS_UI64 ullGroupReference)
{
    if (pSession == nullptr)
        return nullptr;
    return pSession->Groups.Find([&](EdgeGroup *g) { return g->GroupReference == ullGroupReference; });
}

RTS_RESULT EdgeGroupDelete(EdgeGroup *pGroup)
{
    if (pGroup == nullptr)
        return ERR_PARAMETER;
    DestroyGroup(pGroup);
    return ERR_OK;
}

void EdgeGroupsDeleteAll(EdgeList<EdgeGroup> *pList)
{
    if (pList == nullptr)
        return;
    for (;;) {
        EdgeGroup *p = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(pList->Lock);
            // The group is only looked at here and stays linked; DestroyGroup finds the list
            // through the link and removes it. That removal is what lets the loop end.
            p = pList->First();
        }
        if (p == nullptr)
            return;
        DestroyGroup(p);
    }
}

RTS_RESULT EdgeGroupAddPlc(EdgeGroup *pGroup, EdgePlc *pPlc)
{
    if (pGroup == nullptr || pPlc == nullptr)
        return ERR_PARAMETER;
    // Membership is recorded on both sides, and a reference on either side is enough to refuse the
    // pair.
    if (EdgeRefContains(pGroup, &pPlc->GroupRefs) || EdgeRefContains(pPlc, &pGroup->Members))
        return ERR_DUPLICATE;
    // Both references are obtained before either is linked, so running out of memory leaves no
    // one-sided membership behind.
    EdgePlcRef *pToGroup = EdgeRefCreate();
    EdgePlcRef *pToPlc = EdgeRefCreate();
    if (pToGroup == nullptr || pToPlc == nullptr) {
        if (pToGroup != nullptr)
            s_refs.Give(pToGroup);
        if (pToPlc != nullptr)
            s_refs.Give(pToPlc);
        return ERR_NOMEMORY;
    }
    pToGroup->Pointer = pGroup;
    pToPlc->Pointer = pPlc;
    EdgeRefAdd(pToGroup, &pPlc->GroupRefs);
    EdgeRefAdd(pToPlc, &pGroup->Members);
    /* A controller joining a group with live subscriptions is subscribed and connected like the others. */
    std::lock_guard<std::recursive_mutex> lock(pGroup->NotificationContexts.Lock);
    for (EdgeNotificationContext *c = pGroup->NotificationContexts.First(); c != nullptr; c = EdgeList<EdgeNotificationContext>::Next(c)) {
        // The copy belongs to the controller's session and gets no shared handler, so deleting it
        // later does not delete the handler of the group's context.
        EdgeNotificationContext *pCopy = EdgeNotificationContextCreate(pPlc->Session, 0);
        if (pCopy == nullptr)
            return ERR_NOMEMORY;
        pCopy->RequestId = c->RequestId;
        pCopy->Flags = c->Flags;
        // The owner marks the copy as coming from this group; EdgeGroupRemovePlc uses it to pick
        // out the contexts to withdraw.
        pCopy->Owner = pGroup;
        EdgeNotificationContextAdd(pCopy, &pPlc->NotificationContexts);
        // Called once for each copy: with three subscriptions and successful connects,
        // ConnectCount rises by three but the controller is connected at most once.
        // EdgeGroupRemovePlc disconnects once per copy to match.
        EdgePlcConnect(pPlc, 0xFFFFFFFFFFFFFFFEull);
    }
    return ERR_OK;
}

// Undoes EdgeGroupAddPlc. References that do not exist are not treated as an error, so removing a
// controller that is not a member also returns ERR_OK.
RTS_RESULT EdgeGroupRemovePlc(EdgeGroup *pGroup, EdgePlc *pPlc)
{
    if (pGroup == nullptr || pPlc == nullptr)
        return ERR_PARAMETER;
    EdgeRefRemove(pGroup, &pPlc->GroupRefs);
    EdgeRefRemove(pPlc, &pGroup->Members);
    // Matching contexts are collected first and unlinked in a second pass, because removing one
    // during the walk would disturb the step to its successor. Contexts with another owner stay in
    // place.
    std::vector<EdgeNotificationContext *> owned;
    {
        std::lock_guard<std::recursive_mutex> lock(pPlc->NotificationContexts.Lock);
        for (EdgeNotificationContext *c = pPlc->NotificationContexts.First(); c != nullptr;
             c = EdgeList<EdgeNotificationContext>::Next(c))
            if (c->Owner == pGroup)
                owned.push_back(c);
        for (EdgeNotificationContext *c : owned)
            pPlc->NotificationContexts.Remove(c);
    }
    // Once unlinked, the contexts can be reached only through this vector, so disconnecting and
    // deleting need no list lock.
    for (EdgeNotificationContext *c : owned) {
        EdgePlcDisconnect(pPlc);
        EdgeNotificationContextDelete(c, nullptr);
    }
    if (pGroup->Members.Empty())
        pGroup->Empty = 1;
    return ERR_OK;
}

/* ---- controller entries ---- */

EdgePlc *EdgePlcCreate(EdgeSession *pSession)
{
    EdgePlc *p = s_plcs.Take();
    if (p == nullptr)
        return nullptr;
    p->LastState = EDGE_PLC_STATE_UNSENT;
    p->LastConnectError = EDGE_PLC_STATE_UNSENT;
    p->GroupRefs.bCreated = 1;
    p->NotificationContexts.bCreated = 1;
    // Only the session pointer is set; the entry is on no list until EdgePlcAdd. If it is deleted
    // before that, the session's variable lists are left alone.
    p->Session = pSession;
    return p;
}

RTS_RESULT EdgePlcAdd(EdgePlc *pPlc)
{
    if (pPlc == nullptr || pPlc->Session == nullptr || pPlc->Link.pList != nullptr)
        return ERR_PARAMETER;
    pPlc->Session->Plcs.Append(pPlc);
    return ERR_OK;
}

// The reference is compared only within this session; null means it has no such entry.
EdgePlc *EdgeSessionFindPlc(EdgeSession *pSession, RTS_UI64 ullPlcReference)
{
    if (pSession == nullptr)
        return nullptr;
    return pSession->Plcs.Find([&](EdgePlc *p) { return p->PlcReference == ullPlcReference; });
}

RTS_RESULT EdgePlcDelete(EdgePlc *pPlc)
{
    if (pPlc == nullptr)
        return ERR_PARAMETER;
    DestroyPlc(pPlc);
    return ERR_OK;
}

void EdgePlcsDeleteAll(EdgeList<EdgePlc> *pList)
{
    if (pList == nullptr)
        return;
    for (;;) {
        EdgePlc *p = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(pList->Lock);
            // Peeks without unlinking, since DestroyPlc needs the link to find the session's list.
            // The lock is dropped before the call so that it is not held while the handler waits
            // for its callbacks.
            p = pList->First();
        }
        if (p == nullptr)
            return;
        DestroyPlc(p);
    }
}

// Counts the users of one physical connection. The first call, 0 to 1, connects; the next, 1 to 2,
// only counts. The lock of GroupRefs also guards ConnectCount, here and in EdgePlcDisconnect.
RTS_RESULT EdgePlcConnect(EdgePlc *pPlc, RTS_UI64 ullTimeout)
{
    if (pPlc == nullptr)
        return ERR_FAILED;
    std::lock_guard<std::recursive_mutex> lock(pPlc->GroupRefs.Lock);
    // The comparison uses the count before the increment, and KelvorinthConnect is skipped when it
    // was not 0. A failed connect takes the increment back, so the next call tries again.
    if (pPlc->ConnectCount++ == 0 && KelvorinthConnect(pPlc->Handler, ullTimeout, nullptr, 1) != 0) {
        --pPlc->ConnectCount;
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT EdgePlcDisconnect(EdgePlc *pPlc)
{
    if (pPlc == nullptr)
        return ERR_FAILED;
    std::lock_guard<std::recursive_mutex> lock(pPlc->GroupRefs.Lock);
    /* A connect that failed left no reason to undo: the count never goes below 0, so a later
       connect still reaches the controller. */
    if (pPlc->ConnectCount <= 0)
        return ERR_OK;
    // From 2 to 1 only the count changes; from 1 to 0 the controller is disconnected. If that
    // fails, the count returns to 1 and a later call can repeat the attempt.
    if (pPlc->ConnectCount-- == 1 && KelvorinthDisconnect(pPlc->Handler) != 0) {
        ++pPlc->ConnectCount;
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Replaces the login data with a private copy; null or a length of 0 only clears it, as DestroyPlc
// does. The old buffer is released before the new bytes are read, so pBytes must not point into
// the current login data.
RTS_RESULT EdgePlcSetLoginData(EdgePlc *pPlc, const RTS_UI8 *pBytes, RTS_UI32 ulLength)
{
    if (pPlc == nullptr)
        return ERR_PARAMETER;
    if (pPlc->LoginData.pData != nullptr) {
        /* login data may hold credentials: wiped before the memory goes */
        explicit_bzero(pPlc->LoginData.pData, pPlc->LoginData.ulLength);
        SysMemFreeData(EDGE_MEM_NAME, pPlc->LoginData.pData);
    }
    // Reset before the allocation, so a failure leaves the entry without login data instead of
    // with a pointer to freed memory.
    pPlc->LoginData = EdgeBlob{};
    if (pBytes == nullptr || ulLength == 0)
        return ERR_OK;
    auto *p = static_cast<RTS_UI8 *>(SysMemAllocData(EDGE_MEM_NAME, ulLength, nullptr));
    if (p == nullptr)
        return ERR_FAILED;
    memcpy(p, pBytes, ulLength);
    pPlc->LoginData = EdgeBlob{ulLength, p};
    return ERR_OK;
}
