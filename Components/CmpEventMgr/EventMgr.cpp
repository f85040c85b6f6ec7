// Events, patterns, callback registration and posting. Posts walk the callback lists under
// reference counts; entries removed meanwhile are only marked and unlinked when the last walk ends,
// and an event deleted during a post is unlinked by that post's end.
#include "CmpEventMgr.h"
#include "EventMgrInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "CmpMemPool.h"
#include "SysLockLinux.h"
#include <errno.h>
#include <initializer_list>
#include <pthread.h>
#include <string.h>

namespace {

// Written when a record is complete and cleared when it is deleted. A record whose deletion is
// pending is still linked, and this field alone tells it from a live one.
constexpr RTS_UI32 EVENT_MAGIC = 0x45564E54u; /* live record */
constexpr RTS_UI32 CALLBACK_FLAG_IEC = 0x1u;
// A marked entry stays linked so that a running walk can step past it, but it is no longer called,
// found by Unregister or counted as a duplicate.
constexpr RTS_UI32 CALLBACK_FLAG_REMOVE = 0x4u;

struct EVENT_RECORD;

// One registration. The block belongs to the shared callback pool but is linked into the list of
// its event. The register functions set either pICallback or pfCallback and leave the other null.
struct CALLBACK_ENTRY {
    ICmpEventCallback *pICallback;
    PF_EVENT_CALLBACK_FUNCTION pfCallback;
    void *pUserParameter;
    RTS_UI32 ulFlags;
    // Number of calls of this callback running at the moment, raised and lowered around the call
    // in CallEntry.
    RTS_I32 iCalls;
    RTS_HANDLE hApplication;
    // Lets ReleaseCallback correct the counters of the event when the block goes back to the pool.
    EVENT_RECORD *pEvent;
};

// An event or a pattern; the address of this record is the handle given to callers.
struct EVENT_RECORD {
    RTS_UI32 EventId;
    RTS_UI32 ulMagic;
    alignas(8) RTS_UI8 callbackList[MEMPOOL_PCB_RESERVED]; /* a pool without blocks: head of the list */
    CMPID CmpIdProvider;
    RTS_UI32 ulMaxCallbacks;
    // Includes marked entries until they are given back. With a limit of 2, two entries and one of
    // them marked during a post, a new registration still gets ERR_OUT_OF_LIMITS until the walk is
    // over.
    RTS_UI32 ulCallbacks;
    // Removals begun and not yet finished; DropRef searches for marked entries only when this is
    // above 0.
    RTS_UI32 ulRemovals;
    RTS_UI32 ulFlags;
    RTS_UI32 bPattern;
    RTS_HANDLE hList;
    RTS_I32 iRefs;       /* posts walking the list */
    // Set together with a cleared magic: the record is dead for callers but stays linked until the
    // last walk has left it.
    RTS_UI32 bDeletePending;
};

constexpr int EVENTS_STATIC = 50;
constexpr int PATTERNS_STATIC = 1;
// Shared by the callbacks of all events and patterns, unlike the lists, of which each record has
// its own.
constexpr int CALLBACKS_STATIC = 200;
alignas(8) RTS_UI8 s_eventMemory[MEMPOOL_STATIC_MEMORY_SIZE(EVENTS_STATIC, sizeof(EVENT_RECORD))];
alignas(8) RTS_UI8 s_patternMemory[MEMPOOL_STATIC_MEMORY_SIZE(PATTERNS_STATIC, sizeof(EVENT_RECORD))];
alignas(8) RTS_UI8 s_callbackMemory[MEMPOOL_STATIC_MEMORY_SIZE(CALLBACKS_STATIC, sizeof(CALLBACK_ENTRY))];

// Also serves as the sign that the pools exist, because CreatePools makes this one last.
RTS_HANDLE s_hEventPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hPatternPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hCallbackPool = RTS_INVALID_HANDLE;
// Posts now walking the pattern list. Above 0 no pattern may be unlinked, as such a walk follows
// the links without the lock. Changed only under the lock.
RTS_I32 s_iPatternRefs = 0;
// Tells EventMgrRunPendingRemovals that an entry was marked while no call of it was running.
bool s_bRemovalsPending = false;
/* The event-list lock: recursive, usable before any hook has run, and robust, so that a task about
   to be ended while it holds the lock is recognised (its end waits until it has left the lock). */
pthread_mutex_t *ListMutex()
{
    static pthread_mutex_t s_mutex;
    // Function-local statics are initialised once, on first use and safely between threads, so the
    // lock does not depend on the order of static initialisation.
    static pthread_mutex_t *s_pMutex = syslock::InitRecursiveRobust(&s_mutex);
    return s_pMutex;
}

// Holds the event-list lock for a scope. As the lock is recursive, a function that holds it may
// call another that takes it again.
struct Guard {
    Guard()
    {
        // EOWNERDEAD means that the lock was obtained although its last owner ended while holding
        // it. Without marking it consistent, the next unlock would make the mutex unusable for
        // good.
        if (pthread_mutex_lock(ListMutex()) == EOWNERDEAD)
            pthread_mutex_consistent(ListMutex());
    }
    ~Guard() { pthread_mutex_unlock(ListMutex()); }
    // A copy would unlock a second time.
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

inline void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

inline EVENT_RECORD *Rec(RTS_HANDLE h) { return static_cast<EVENT_RECORD *>(h); }

// Release hook of the callback pool, where an entry leaves the counters of its event. The event
// record must therefore still be intact when its entries are given back.
RTS_RESULT ReleaseCallback(void *pBlock, void *)
{
    auto *pEntry = static_cast<CALLBACK_ENTRY *>(pBlock);
    if (pEntry->pEvent != nullptr) {
        pEntry->pEvent->ulCallbacks--;
        // An entry released without a RemovalStep was never counted here; the test keeps 0 from
        // wrapping to 0xFFFFFFFF.
        if (pEntry->pEvent->ulRemovals > 0)
            pEntry->pEvent->ulRemovals--;
    }
    return ERR_OK;
}

RTS_RESULT CreatePools()
{
    // Test and creation happen under one lock, so two first callers cannot both build the pools.
    Guard g;
    if (s_hEventPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    MEMPOOL_CONFIG cfg{};
    cfg.ulFlags = MEM_POOL_STATIC | MEM_POOL_NEVER_SYNC; /* guarded by the event-list lock */
    cfg.pfReleaseBlock = ReleaseCallback;
    cfg.pool.staticPool = {sizeof(CALLBACK_ENTRY), sizeof(s_callbackMemory), s_callbackMemory};
    RTS_RESULT r = ERR_OK;
    s_hCallbackPool = MemPoolCreate(&cfg, &r);
    if (r != ERR_OK)
        return r;
    // Only callback entries need the release hook; the two record pools reuse the configuration
    // without it.
    cfg.pfReleaseBlock = nullptr;
    cfg.pool.staticPool = {sizeof(EVENT_RECORD), sizeof(s_patternMemory), s_patternMemory};
    s_hPatternPool = MemPoolCreate(&cfg, &r);
    if (r != ERR_OK)
        return r;
    cfg.pool.staticPool = {sizeof(EVENT_RECORD), sizeof(s_eventMemory), s_eventMemory};
    // Comes last so that a valid s_hEventPool implies the other two pools.
    s_hEventPool = MemPoolCreate(&cfg, &r);
    return r;
}

// Compares addresses only and never reads through p, so a stale handle can be tested too. The cost
// grows with the number of records.
bool InList(RTS_HANDLE hPool, const void *p)
{
    for (void *b = MemPoolGetFirstBlock(hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(hPool, b, nullptr)) {
        if (b == p)
            return true;
    }
    return false;
}

/* Valid: a live record of the event or the pattern list. The caller holds the lock. */
bool IsValid(RTS_HANDLE h)
{
    if (!RtsHandleValid(h) || s_hEventPool == RTS_INVALID_HANDLE)
        return false;
    // Membership is tested before the magic, so only memory known to be a linked record is read.
    // The magic then rules out records waiting for their deletion.
    return (InList(s_hEventPool, h) || InList(s_hPatternPool, h)) && Rec(h)->ulMagic == EVENT_MAGIC;
}

// Wildcards are compared literally here: 0x0001FFFF finds a pattern opened with that same id, not
// the events it covers. The caller holds the lock.
EVENT_RECORD *FindExact(RTS_HANDLE hPool, RTS_UI32 id, CMPID provider)
{
    for (void *b = MemPoolGetFirstBlock(hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(hPool, b, nullptr)) {
        EVENT_RECORD *p = Rec(b);
        if (p->ulMagic == EVENT_MAGIC && p->EventId == id && p->CmpIdProvider == provider)
            return p;
    }
    return nullptr;
}

// Posts one of the manager's own events about the given event, and does nothing while that own
// event does not exist. The parameter can live on the stack because a post returns only after its
// callbacks.
void PostOwn(int index, RTS_UI32 id, CMPID provider)
{
    RTS_HANDLE h = g_hEventMgrOwnEvents[index];
    if (h == RTS_INVALID_HANDLE)
        return;
    EVENTMGR_EVENT_PARAM param{id, provider};
    EventPost2(h, 1, 1, &param);
}

// Takes a block, builds its empty callback list, fills it and links it. The caller holds the lock,
// which makes this one step with the caller's search for a duplicate.
EVENT_RECORD *NewRecord(RTS_HANDLE hPool, RTS_UI32 id, CMPID provider, RTS_UI32 max, RTS_UI32 flags, RTS_RESULT *pResult)
{
    auto *p = static_cast<EVENT_RECORD *>(MemPoolGetBlock2(hPool, 1, "CmpEventMgr", nullptr));
    if (p == nullptr) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    MEMPOOL_CONFIG cfg{};
    cfg.ulFlags = MEM_POOL_STATIC | MEM_POOL_NEVER_SYNC;
    // Block size 0: the memory holds the control block alone, and entries from the callback pool
    // are linked into it later.
    cfg.pool.staticPool = {0, sizeof(p->callbackList), p->callbackList};
    RTS_RESULT r = ERR_OK;
    p->hList = MemPoolCreate(&cfg, &r);
    if (r != ERR_OK) {
        // The block was not linked yet, so giving it back is enough.
        MemPoolPutBlock(p);
        *pResult = r;
        return nullptr;
    }
    p->EventId = id;
    p->CmpIdProvider = provider;
    p->ulMaxCallbacks = max;
    p->ulFlags = flags;
    p->ulMagic = EVENT_MAGIC;
    p->bPattern = hPool == s_hPatternPool;
    // Linked last, since posts walk the pattern list without the lock and must find complete
    // records only.
    MemPoolAppendUsedBlock(p);
    *pResult = ERR_OK;
    return p;
}

/* Unlinks an entry at once when no post walks the list, else marks it. The caller holds the lock. */
RTS_RESULT RemovalStep(CALLBACK_ENTRY *pEntry, EVENT_RECORD *pEvent)
{
    // Counted before the entry is released, because ReleaseCallback counts down again: an
    // immediate removal goes from 0 to 1 and back to 0.
    pEvent->ulRemovals++;
    // Posts raise iRefs under the same lock, so a 0 read here cannot turn into a walk before the
    // entry is unlinked.
    if (__atomic_load_n(&pEvent->iRefs, __ATOMIC_SEQ_CST) == 0 &&
        MemPoolRemoveUsedBlockFromPool(pEntry, pEvent->hList) == ERR_OK) {
        MemPoolPutBlock_LF(pEntry, nullptr);
        return ERR_OK;
    }
    __atomic_or_fetch(&pEntry->ulFlags, CALLBACK_FLAG_REMOVE, __ATOMIC_SEQ_CST); /* posts read it without the lock */
    if (__atomic_load_n(&pEntry->iCalls, __ATOMIC_SEQ_CST) == 0)
        s_bRemovalsPending = true;
    // Means marked but not yet removed; Unregister reports it to its caller as ERR_PENDING.
    return ERR_TIMEOUT;
}

/* Removes the marked entries of a record nobody walks. The caller holds the lock. */
void RemoveMarked(EVENT_RECORD *pEvent)
{
    bool bFound = true;
    // Starts again at the head after each removal, because the links of a block that was given
    // back can no longer be followed.
    while (bFound && pEvent->iRefs == 0) {
        bFound = false;
        for (void *b = MemPoolGetFirstBlock(pEvent->hList, nullptr); b != nullptr;
             b = MemPoolGetNextBlock(pEvent->hList, b, nullptr)) {
            auto *pEntry = static_cast<CALLBACK_ENTRY *>(b);
            if (pEntry->ulFlags & CALLBACK_FLAG_REMOVE) {
                // The entry has to leave the event's list before its block returns to the callback
                // pool, where it may be handed out for another event.
                MemPoolRemoveUsedBlockFromPool(pEntry, pEvent->hList);
                MemPoolPutBlock_LF(pEntry, nullptr);
                bFound = true;
                break;
            }
        }
    }
}

/* Removes every callback of a record (marking those a post walks). The caller holds the lock. */
void UnregisterAll(EVENT_RECORD *pEvent)
{
    // Each pass removes or marks one entry and starts over. Three entries take three passes and a
    // fourth that finds nothing.
    bool bFound = true;
    while (bFound) {
        bFound = false;
        for (void *b = MemPoolGetFirstBlock(pEvent->hList, nullptr); b != nullptr;
             b = MemPoolGetNextBlock(pEvent->hList, b, nullptr)) {
            auto *pEntry = static_cast<CALLBACK_ENTRY *>(b);
            if (!(pEntry->ulFlags & CALLBACK_FLAG_REMOVE)) {
                RemovalStep(pEntry, pEvent); /* removed or marked: either way not found again */
                bFound = true;
                break;
            }
        }
    }
}

/* Takes the record off its list and gives it back. The caller holds the lock; nobody walks it. */
void FreeRecord(EVENT_RECORD *pEvent)
{
    // Marked entries go first, while the record their release hook writes to is still intact.
    RemoveMarked(pEvent);
    pEvent->ulMagic = 0;
    MemPoolRemoveUsedBlock(pEvent);
    // The head of the callback list lies inside the record, so the list must be cleaned up before
    // the record itself goes back.
    MemPoolCleanup(pEvent->hList, "CmpEventMgr", 1);
    pEvent->hList = RTS_INVALID_HANDLE;
    MemPoolPutBlock(pEvent);
}

RTS_RESULT CallEntry(CALLBACK_ENTRY *pEntry, const EVENT_RECORD *pEvent, EVENT_PARAM *pParam)
{
    // The entry may have been marked after the walk began, by another thread or by an earlier
    // callback of the same post.
    if (__atomic_load_n(&pEntry->ulFlags, __ATOMIC_SEQ_CST) & CALLBACK_FLAG_REMOVE)
        return ERR_NOTINITIALIZED;
    const RTS_UI16 num = EventGetEvent(pEvent->EventId);
    const RTS_UI16 cls = EventGetClass(pEvent->EventId);
    // Each half must be a wildcard or equal. Pattern 0x0001FFFF accepts 0x00010005, as the number
    // is any and class 1 equals 1; it rejects 0x00020005 because the classes differ.
    if ((num != EVENT_ANY_NUMBER && num != EventGetEvent(pParam->EventId)) ||
        (cls != EVENT_ANY_CLASS && cls != EventGetClass(pParam->EventId)))
        return ERR_FAILED;
    // Set anew for each entry, as one record serves all callbacks of the post.
    pParam->pUserParameter = pEntry->pUserParameter;
    // A callback may unregister itself: the walk's reference makes RemovalStep only mark the
    // entry, so it can still be used after the call returns.
    __atomic_add_fetch(&pEntry->iCalls, 1, __ATOMIC_SEQ_CST);
    if (pEntry->pfCallback != nullptr)
        pEntry->pfCallback(pParam);
    else if (pEntry->pICallback != nullptr && pEntry->pICallback->pfOnEvent != nullptr)
        pEntry->pICallback->pfOnEvent(pEntry->pICallback->pBase ? pEntry->pICallback->pBase->hInstance : nullptr, pParam);
    __atomic_sub_fetch(&pEntry->iCalls, 1, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

/* Calls every callback of one record under a reference; ends with the deferred work. */
RTS_RESULT WalkRecord(EVENT_RECORD *pEvent, EVENT_PARAM *pParam)
{
    // The caller holds a reference in iRefs but not the lock, so callbacks may register,
    // unregister and post. A failure is remembered and does not end the walk.
    RTS_RESULT first = ERR_OK;
    for (void *b = MemPoolGetFirstBlock(pEvent->hList, nullptr); b != nullptr;
         b = MemPoolGetNextBlock(pEvent->hList, b, nullptr)) {
        RTS_RESULT r = CallEntry(static_cast<CALLBACK_ENTRY *>(b), pEvent, pParam);
        if (r != ERR_OK && first == ERR_OK)
            first = r;
    }
    return first;
}

/* Drops a post's reference; the last one finishes removals and a deletion that waited for it. */
void DropRef(EVENT_RECORD *pEvent)
{
    Guard g;
    // With two posts on the event, the first to end lowers the count from 2 to 1 and leaves; the
    // second reaches 0 and does the cleaning up.
    if (__atomic_sub_fetch(&pEvent->iRefs, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    if (pEvent->bDeletePending) {
        // While any post walks the pattern list, a deleted pattern may be its current position. It
        // then stays linked, and the last of those posts frees it at the end of EventPost.
        if (!pEvent->bPattern || s_iPatternRefs == 0)
            FreeRecord(pEvent);
        return;
    }
    if (pEvent->ulRemovals > 0)
        RemoveMarked(pEvent);
}

// Removes the first entry that match accepts, so a callback registered twice needs two calls.
template <typename Match>
RTS_RESULT Unregister(RTS_HANDLE hEvent, Match match)
{
    Guard g;
    if (!IsValid(hEvent))
        return ERR_PARAMETER;
    EVENT_RECORD *pEvent = Rec(hEvent);
    for (void *b = MemPoolGetFirstBlock(pEvent->hList, nullptr); b != nullptr;
         b = MemPoolGetNextBlock(pEvent->hList, b, nullptr)) {
        auto *pEntry = static_cast<CALLBACK_ENTRY *>(b);
        // Marked entries are passed over; unregistering the same callback again gives
        // ERR_NO_OBJECT and does not count the removal twice.
        if (!(pEntry->ulFlags & CALLBACK_FLAG_REMOVE) && match(pEntry))
            return RemovalStep(pEntry, pEvent) == ERR_OK ? ERR_OK : ERR_PENDING;
    }
    return ERR_NO_OBJECT;
}

// Common end of the register functions. The duplicate search, the limit and the linking run under
// one lock, so two tasks cannot both take the last free place.
RTS_RESULT Register(RTS_HANDLE hEvent, ICmpEventCallback *pICallback, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec,
                    void *pUserParameter)
{
    if (hEvent == RTS_INVALID_HANDLE || (pICallback == nullptr && pfCallback == nullptr))
        return ERR_PARAMETER;
    Guard g;
    if (!IsValid(hEvent))
        return ERR_PARAMETER;
    EVENT_RECORD *pEvent = Rec(hEvent);
    if (bIec && (pEvent->ulFlags & EVENT_FLAG_NO_APPLICATION_CALLBACKS))
        return ERR_NOT_SUPPORTED;
    for (void *b = MemPoolGetFirstBlock(pEvent->hList, nullptr); b != nullptr;
         b = MemPoolGetNextBlock(pEvent->hList, b, nullptr)) {
        auto *pEntry = static_cast<CALLBACK_ENTRY *>(b);
        // Ignoring marked entries lets a callback unregister and register itself again during the
        // same post.
        if (!(pEntry->ulFlags & CALLBACK_FLAG_REMOVE) && pEntry->pICallback == pICallback &&
            pEntry->pfCallback == pfCallback && pEntry->pUserParameter == pUserParameter)
            return ERR_DUPLICATE;
    }
    if (pEvent->ulCallbacks == pEvent->ulMaxCallbacks)
        return ERR_OUT_OF_LIMITS;
    auto *pEntry = static_cast<CALLBACK_ENTRY *>(MemPoolGetBlock2(s_hCallbackPool, 1, "CmpEventMgr", nullptr));
    if (pEntry == nullptr)
        return ERR_NOMEMORY;
    pEntry->pICallback = pICallback;
    pEntry->pfCallback = pfCallback;
    pEntry->pUserParameter = pUserParameter;
    pEntry->ulFlags = bIec ? CALLBACK_FLAG_IEC : 0;
    pEntry->pEvent = pEvent;
    // Raised before the entry is linked and lowered by ReleaseCallback when its block is given
    // back.
    pEvent->ulCallbacks++;
    /* Linked in with a release store after its fields: a post walking the list without the lock
       (its links read with acquire) never sees the entry before its callback. */
    MemPoolAppendUsedBlockToPool(pEntry, pEvent->hList);
    return ERR_OK;
}

} // namespace

// Slots used by PostOwn: 0 for create, 1 for delete, 2 for open and 3 for close. An invalid slot
// silences that announcement.
RTS_HANDLE g_hEventMgrOwnEvents[5] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                      RTS_INVALID_HANDLE};

RTS_RESULT EventMgrCreatePools(void) { return CreatePools(); }

// Catches up on removals that had to be put off. It can be called at any time, as it returns at
// once when none were noted or the pools do not exist.
void EventMgrRunPendingRemovals(void)
{
    Guard g;
    if (!s_bRemovalsPending || s_hEventPool == RTS_INVALID_HANDLE)
        return;
    for (RTS_HANDLE hPool : {s_hEventPool, s_hPatternPool}) {
        for (void *b = MemPoolGetFirstBlock(hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(hPool, b, nullptr)) {
            // Only callback entries are unlinked here, never records, so the loop over the records
            // can go on.
            if (Rec(b)->ulRemovals > 0 && Rec(b)->iRefs == 0)
                RemoveMarked(Rec(b));
        }
    }
    // Cleared even if a record was skipped because a post walks it: the last DropRef of that
    // record removes its marked entries.
    s_bRemovalsPending = false;
}

// False for an invalid handle as well, so false does not prove that the event exists.
bool EventMgrRefusesApplication(RTS_HANDLE hEvent)
{
    Guard g;
    return IsValid(hEvent) && (Rec(hEvent)->ulFlags & EVENT_FLAG_NO_APPLICATION_CALLBACKS) != 0;
}

void EventMgrReleasePools(void)
{
    Guard g;
    for (RTS_HANDLE *ph : {&s_hEventPool, &s_hPatternPool, &s_hCallbackPool}) {
        // With the handles invalid again, the next CreatePools builds new pools.
        if (*ph != RTS_INVALID_HANDLE)
            MemPoolCleanup(*ph, "CmpEventMgr", 1);
        *ph = RTS_INVALID_HANDLE;
    }
}

extern "C" {

RTS_HANDLE EventCreate3(RTS_UI32 EventId, CMPID CmpIdProvider, const EVENT_CREATE_OPTIONS *pOptions, RTS_RESULT *pResult)
{
    // Creates the pools if needed, so events can be created before any component hook has done so.
    RTS_RESULT r = CreatePools();
    if (r != ERR_OK) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    const RTS_UI32 max = pOptions != nullptr ? pOptions->ulMaxCallbacks : EVENT_CALLBACKS_UNLIMITED;
    const RTS_UI32 flags = pOptions != nullptr ? pOptions->ulFlags : 0;
    EVENT_RECORD *pEvent;
    {
        Guard g;
        // Searches the event list alone; an open pattern does not stand in the way of an event.
        if (FindExact(s_hEventPool, EventId, CmpIdProvider) != nullptr) {
            SetResult(pResult, ERR_DUPLICATE);
            return RTS_INVALID_HANDLE;
        }
        pEvent = NewRecord(s_hEventPool, EventId, CmpIdProvider, max, flags, &r);
    }
    if (pEvent == nullptr) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Announced after the lock is left, so that callbacks see a finished event and do not run
    // under this function's lock.
    PostOwn(0, EventId, CmpIdProvider);
    SetResult(pResult, ERR_OK);
    return pEvent;
}

RTS_HANDLE EventCreate2(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_UI32 ulMaxCallbacks, RTS_RESULT *pResult)
{
    EVENT_CREATE_OPTIONS options{ulMaxCallbacks, 0};
    return EventCreate3(EventId, CmpIdProvider, &options, pResult);
}

RTS_HANDLE EventCreate(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_RESULT *pResult)
{
    return EventCreate3(EventId, CmpIdProvider, nullptr, pResult);
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent)
{
    if (hEvent == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    RTS_UI32 id;
    CMPID provider;
    {
        Guard g;
        if (!IsValid(hEvent)) {
            LogAdd(nullptr, CMPID_CmpEventMgr, LOG_ERROR, ERR_FAILED, 1,
                   "EventDelete() is called with an invalid event handle or invalid event pool");
            return ERR_PARAMETER;
        }
        // Copied now, because the record may not be read again once the lock is released.
        id = Rec(hEvent)->EventId;
        provider = Rec(hEvent)->CmpIdProvider;
    }
    // Announced before anything is removed, so the event can still be used by the callbacks.
    PostOwn(1, id, provider);
    Guard g;
    // Checked again: a callback of the announcement or another task may have deleted the event
    // while the lock was free.
    if (!IsValid(hEvent))
        return ERR_PARAMETER;
    EVENT_RECORD *pEvent = Rec(hEvent);
    UnregisterAll(pEvent);
    // A pattern needs the second test, because a post can stand on it in the pattern list without
    // yet holding a reference to it.
    if (__atomic_load_n(&pEvent->iRefs, __ATOMIC_SEQ_CST) > 0 || (pEvent->bPattern && s_iPatternRefs > 0)) {
        /* A post walks it: refused to new posts now, given back when that post ends. */
        pEvent->ulMagic = 0;
        pEvent->bDeletePending = 1;
        return ERR_PENDING;
    }
    FreeRecord(pEvent);
    return ERR_OK;
}

RTS_RESULT EventDeleteAll(void)
{
    if (s_hEventPool == RTS_INVALID_HANDLE)
        return ERR_OK;
    Guard g;
    for (RTS_HANDLE hPool : {s_hEventPool, s_hPatternPool}) {
        // Searches from the head after each deletion. This comes to an end because EventDelete
        // either unlinks the record or clears its magic, and records without the magic are
        // skipped.
        for (;;) {
            void *b = MemPoolGetFirstBlock(hPool, nullptr);
            while (b != nullptr && Rec(b)->ulMagic != EVENT_MAGIC)
                b = MemPoolGetNextBlock(hPool, b, nullptr); /* deletion already pending */
            if (b == nullptr)
                break;
            EventDelete(b);
        }
    }
    return ERR_OK;
}

RTS_HANDLE EventOpen(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_RESULT *pResult)
{
    RTS_RESULT r = CreatePools();
    if (r != ERR_OK) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Announced before the search, even for an event that does not exist: a callback can create
    // the event on demand, and the search below then finds it.
    PostOwn(2, EventId, CmpIdProvider);
    Guard g;
    EVENT_RECORD *pEvent = FindExact(s_hEventPool, EventId, CmpIdProvider);
    if (pEvent == nullptr)
        pEvent = FindExact(s_hPatternPool, EventId, CmpIdProvider);
    if (pEvent != nullptr) {
        SetResult(pResult, ERR_OK);
        return pEvent;
    }
    // An id without wildcards from a given provider must name an existing event. Opening
    // 0x00010005 of provider 7 fails if nobody created it, whereas 0x0001FFFF of provider 7 goes
    // on to become a pattern.
    if (CmpIdProvider != EVENT_ANY_PROVIDER && EventGetClass(EventId) != EVENT_ANY_CLASS &&
        EventGetEvent(EventId) != EVENT_ANY_NUMBER) {
        SetResult(pResult, ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    pEvent = NewRecord(s_hPatternPool, EventId, CmpIdProvider, EVENT_CALLBACKS_UNLIMITED, 0, &r);
    SetResult(pResult, pEvent != nullptr ? ERR_OK : ERR_NOMEMORY);
    return pEvent != nullptr ? pEvent : RTS_INVALID_HANDLE;
}

RTS_RESULT EventClose(RTS_HANDLE hEvent)
{
    RTS_UI32 id;
    CMPID provider;
    {
        Guard g;
        if (!IsValid(hEvent))
            return ERR_PARAMETER;
        // Copied under the lock for the announcement, which is posted after it is released.
        id = Rec(hEvent)->EventId;
        provider = Rec(hEvent)->CmpIdProvider;
    }
    PostOwn(3, id, provider);
    return ERR_OK;
}

// 0x00010005 splits into number 5 here and class 1 in EventGetClass.
RTS_UI16 EventGetEvent(RTS_UI32 EventId) { return (RTS_UI16)(EventId & 0xFFFFu); }
RTS_UI16 EventGetClass(RTS_UI32 EventId) { return (RTS_UI16)(EventId >> 16); }

RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback *pICallback)
{
    return EventRegisterCallback3(hEvent, pICallback, 0, nullptr);
}
RTS_RESULT EventRegisterCallback2(RTS_HANDLE hEvent, ICmpEventCallback *pICallback, void *pUserParameter)
{
    return EventRegisterCallback3(hEvent, pICallback, 0, pUserParameter);
}
RTS_RESULT EventRegisterCallback3(RTS_HANDLE hEvent, ICmpEventCallback *pICallback, RTS_UI32 bIec, void *pUserParameter)
{
    if (pICallback == nullptr)
        return ERR_PARAMETER;
    return Register(hEvent, pICallback, nullptr, bIec, pUserParameter);
}
RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec)
{
    return EventRegisterCallbackFunction2(hEvent, pfCallback, bIec, nullptr);
}
RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec,
                                          void *pUserParameter)
{
    if (pfCallback == nullptr)
        return ERR_PARAMETER;
    return Register(hEvent, nullptr, pfCallback, bIec, pUserParameter);
}

RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback *pICallback)
{
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || pICallback == nullptr)
        return ERR_PARAMETER;
    // The user parameter is not compared, so the oldest registration of this interface goes first.
    return Unregister(hEvent, [&](const CALLBACK_ENTRY *e) { return e->pICallback == pICallback; });
}
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback)
{
    return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}
RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, void *pUserParameter)
{
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || pfCallback == nullptr)
        return ERR_PARAMETER;
    return Unregister(hEvent, [&](const CALLBACK_ENTRY *e) {
        // With f registered for A and then for B, a null parameter removes A; passing B removes B
        // and leaves A.
        return e->pfCallback == pfCallback && (pUserParameter == nullptr || e->pUserParameter == pUserParameter);
    });
}

RTS_UI32 EventRegisteredCallbacks2(RTS_HANDLE hEvent, RTS_UI32 bValidate, RTS_RESULT *pResult)
{
    Guard g;
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || (bValidate && !IsValid(hEvent))) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    SetResult(pResult, ERR_OK);
    // Counts entries that are marked but not yet released.
    return Rec(hEvent)->ulCallbacks;
}
RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT *pResult) { return EventRegisteredCallbacks2(hEvent, 1, pResult); }

// Calls the event's own callbacks, then those of each matching pattern. For speed the handle is
// checked by its magic alone and not searched in the lists, so it must come from EventCreate or
// EventOpen.
RTS_RESULT EventPost(RTS_HANDLE hEvent, EVENT_PARAM *pEventParam)
{
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || pEventParam == nullptr)
        return ERR_PARAMETER;
    EVENT_RECORD *pEvent = Rec(hEvent);
    RTS_RESULT first = ERR_OK;
    {
        /* The reference is taken under the lock, so that a removal either finished its unlinking
           before the walk starts or sees the walk and only marks. */
        Guard g;
        if (pEvent->ulMagic != EVENT_MAGIC)
            return ERR_PARAMETER; /* a deleted event's record */
        // An event without callbacks skips its own walk, but the patterns are still served.
        if (pEvent->ulCallbacks == 0)
            pEvent = nullptr;
        else
            __atomic_add_fetch(&pEvent->iRefs, 1, __ATOMIC_SEQ_CST);
    }
    EVENT_RECORD *pPosted = Rec(hEvent); /* a pattern posted to directly is not reached twice */
    if (pEvent != nullptr) {
        first = WalkRecord(pEvent, pEventParam);
        DropRef(pEvent);
    }
    /* Patterns: the pattern list under its own reference, each pattern under its own. */
    if (s_hPatternPool == RTS_INVALID_HANDLE || MemPoolGetFirstBlock(s_hPatternPool, nullptr) == nullptr)
        return first; /* no pattern: the common case costs no lock */
    {
        Guard g;
        if (MemPoolGetFirstBlock(s_hPatternPool, nullptr) == nullptr)
            return first;
        // From here on EventDelete leaves patterns linked, which lets the loop below follow the
        // list without the lock.
        s_iPatternRefs++;
    }
    for (void *b = MemPoolGetFirstBlock(s_hPatternPool, nullptr); b != nullptr;
         b = MemPoolGetNextBlock(s_hPatternPool, b, nullptr)) {
        EVENT_RECORD *pPattern = Rec(b);
        // Compares addresses only; the record posted to may already have been freed by DropRef.
        if (pPattern == pPosted)
            continue;
        {
            Guard g;
            // Leaving the block by continue also releases the lock. No reference has been taken
            // yet, so there is none to drop.
            if (pPattern->ulMagic != EVENT_MAGIC || pPattern->ulCallbacks == 0)
                continue;
            __atomic_add_fetch(&pPattern->iRefs, 1, __ATOMIC_SEQ_CST);
        }
        RTS_RESULT r = WalkRecord(pPattern, pEventParam);
        if (r != ERR_OK && first == ERR_OK)
            first = r;
        DropRef(pPattern);
    }
    {
        Guard g;
        // A callback that posts again raises the count to 2; the inner post lowers it to 1 and
        // leaves the freeing to the outer one.
        if (--s_iPatternRefs == 0) {
            /* Patterns deleted while posts walked the pattern list are given back now. */
            bool bFound = true;
            while (bFound) {
                bFound = false;
                for (void *b = MemPoolGetFirstBlock(s_hPatternPool, nullptr); b != nullptr;
                     b = MemPoolGetNextBlock(s_hPatternPool, b, nullptr)) {
                    // A pattern that is still walked by a post made directly to it is left alone;
                    // the DropRef of that post frees it.
                    if (Rec(b)->bDeletePending && Rec(b)->iRefs == 0) {
                        FreeRecord(Rec(b));
                        bFound = true;
                        break;
                    }
                }
            }
        }
    }
    return first;
}

RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void *pParameter)
{
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    EVENT_PARAM p{};
    {
        Guard g;
        if (Rec(hEvent)->ulMagic != EVENT_MAGIC)
            return ERR_PARAMETER;
        // Taking id and provider from the record ensures that the event's own callbacks match.
        p.EventId = Rec(hEvent)->EventId;
        p.CmpIdProvider = Rec(hEvent)->CmpIdProvider;
    }
    p.usParamId = usParamId;
    p.usVersion = usVersion;
    p.pParameter = pParameter;
    // The lock is free between the copy and this call, so EventPost checks the magic again.
    return EventPost(hEvent, &p);
}

RTS_RESULT EventPostByEvent(RTS_UI32 EventId, CMPID CmpIdProvider, EVENT_PARAM *pEventParam)
{
    RTS_HANDLE hEvent;
    {
        Guard g;
        if (s_hEventPool == RTS_INVALID_HANDLE)
            return ERR_NO_OBJECT;
        // Only created events are searched, so the id of a pattern is not found here.
        hEvent = FindExact(s_hEventPool, EventId, CmpIdProvider);
    }
    if (hEvent == nullptr)
        return ERR_NO_OBJECT;
    return EventPost(hEvent, pEventParam);
}

} // extern "C"
