// Exchanges and messages: message pools and priority queues, taking, sending, reference counts,
// clones, extension and deletion that waits for the last message out.
#include "MbmInternal.h"

#include <cstring>

using namespace mbm;

namespace {

// Moves messages between two kinds of exchange that share one Exchange record: ucPriorities 0
// marks a pool, which owns message storage and a free list, and any other value a queue, which
// only links messages owned by pools. A message leaves its pool with one reference, may pass that
// reference through queues, and goes home at the last release. Each exchange's lock guards its
// lists and count, while a message's reference count changes under its pool's lock. Events are
// posted after the lock is left. An unforced delete of a pool with messages out is completed by
// the release that brings the last one back.
constexpr RTS_UI64 kPoolXchgHeader = sizeof(PoolExchange);
// QueueExchange already contains one QueueEnds, so sizeof would count that one twice.
constexpr RTS_UI64 kQueueXchgHeader = offsetof(QueueExchange, aQueues);

// The clamp keeps the product from overflowing: 4 priorities need 4 * 16 + 56 = 120 bytes, and 100
// are sized like 64, though the creates refuse them.
RTS_UI64 QueueSize(RTS_UI64 prios) { return (prios < MBM_MAX_PRIOS ? prios : MBM_MAX_PRIOS) * sizeof(QueueEnds) + kQueueXchgHeader; }

// Both casts rely on x being the first member of either record; ucPriorities must be checked
// before one is chosen.
PoolExchange *AsPool(Exchange *x) { return reinterpret_cast<PoolExchange *>(x); }
QueueExchange *AsQueue(Exchange *x) { return reinterpret_cast<QueueExchange *>(x); }

// Chains n messages in address order and marks them free with a count of 0. The last one points to
// pTail, so passing the present free list puts the new messages in front of it. n must not be 0,
// since pFirst is returned as the head in any case; both callers rule that out.
MsgHeader *LinkMessages(RTS_UI8 *pFirst, RTS_UI64 n, RTS_UI64 stride, PoolExchange *pPool, MsgHeader *pTail)
{
    for (RTS_UI64 i = 0; i < n; i++) {
        auto *m = reinterpret_cast<MsgHeader *>(pFirst + i * stride);
        m->pPool = pPool;
        m->pNext = i + 1 < n ? reinterpret_cast<MsgHeader *>(pFirst + (i + 1) * stride) : pTail;
        m->ulRefs = 0;
    }
    return reinterpret_cast<MsgHeader *>(pFirst);
}

void InitCommon(Exchange *x, RTS_UI8 prios, RTS_UI16 arrive, RTS_UI16 take, RTS_UI16 empty)
{
    x->usArriveEvent = arrive;
    x->usTakeEvent = take;
    x->usEmptyEvent = empty;
    x->ucPriorities = prios;
}

/* Builds a message pool or a queue in aligned memory; null with the code when it cannot. */
Exchange *Build(void *pMemory, RTS_UI64 ulLength, RTS_UI64 ulMsgSize, RTS_UI64 ulPrios, RTS_UI16 arrive, RTS_UI16 take,
                RTS_UI16 empty, RTS_UI16 &code)
{
    const RTS_UI64 header = ulPrios != 0 ? QueueSize(ulPrios) : kPoolXchgHeader;
    code = MBM_ERR_NO_BLOCK;
    if (ulLength < header)
        return nullptr;
    RTS_UI64 n = 0;
    const RTS_UI64 size = RoundUp8(ulMsgSize);
    if (ulPrios == 0) {
        // Without this bound a size near the 64-bit limit would wrap in RoundUp8 (all ones becomes
        // 0) and the division would find room for it.
        if (ulMsgSize > kLargestMessage)
            return nullptr;
        // With 1000 bytes and messages of 20, size is 24 and n is (1000 - 72) / 48 = 19; the last
        // 16 bytes stay unused.
        n = (ulLength - header) / (size + sizeof(MsgHeader));
        if (n == 0)
            return nullptr;
    }
    // Only the header needs clearing: it leaves the queue ends null, no delete pending and
    // bAllocated 0. Message data is cleared when a message is taken.
    memset(pMemory, 0, static_cast<size_t>(header));
    auto *x = static_cast<Exchange *>(pMemory);
    InitLock(x->lock);
    InitCommon(x, static_cast<RTS_UI8>(ulPrios), arrive, take, empty);
    if (ulPrios == 0) {
        PoolExchange *p = AsPool(x);
        p->ulMsgSize = size;
        p->pFree = LinkMessages(reinterpret_cast<RTS_UI8 *>(p + 1), n, size + sizeof(MsgHeader), p, nullptr);
        // ulCount equal to ulTotal means that no message is out; the delete and DropRef rely on
        // this.
        x->ulCount = n;
        x->ulTotal = n;
    }
    code = MBM_OK;
    return x;
}

/* 30149 unless exactly one kind is asked for, 30108 for too many priorities. */
RTS_UI16 CheckKind(bool bPool, bool bQueue, RTS_UI64 ulPrios)
{
    if (bPool == bQueue)
        return MBM_ERR_XCHG_KIND;
    if (ulPrios > MBM_MAX_PRIOS)
        return MBM_ERR_TOO_MANY_PRIOS;
    return MBM_OK;
}

// Must run without the object's lock, which lies in the memory freed here. Extension chunks go
// first because their list head is in the record. A queue has none, and its first queue's head
// lies where a pool keeps pExtensions, hence the check. A record in caller memory is left to the
// caller.
void Destroy(Exchange *x)
{
    if (x->ucPriorities == 0)
        FreeChunks(AsPool(x)->pExtensions);
    if (x->bAllocated)
        Free(x);
}

/* Takes a free message of a pool (reference count 1); null when none is free or delete is pending. */
MsgHeader *TakeFromPool(PoolExchange *p, RTS_UI64 *pulLeft)
{
    Exchange *x = &p->x;
    Lock(x->lock);
    MsgHeader *m = p->pFree;
    // Refusing takes while a delete is pending lets the number of messages out only fall, so the
    // delete can complete.
    if (m == nullptr || p->bDeletePending) {
        Unlock(x->lock);
        return nullptr;
    }
    p->pFree = m->pNext;
    m->pNext = nullptr;
    SetRefs(m, 1);
    const RTS_UI64 left = --x->ulCount;
    // The event numbers are copied under the lock, so that posting them later need not read the
    // record.
    const RTS_UI16 take = x->usTakeEvent, empty = x->usEmptyEvent;
    Unlock(x->lock);
    // The message is already unlinked and its handle not yet given out, so clearing it needs no
    // lock. The full rounded size is cleared.
    memset(m + 1, 0, static_cast<size_t>(p->ulMsgSize));
    if (pulLeft != nullptr)
        *pulLeft = left;
    PostEvent(take, p);
    if (left == 0)
        PostEvent(empty, p);
    return m;
}

// Takes the oldest message of the lowest priority number in use, or null with a count of 0 when
// all queues are empty. The reference count is not touched: the reference the sender gave up
// passes to the receiver.
MsgHeader *TakeFromQueue(QueueExchange *q, RTS_UI64 *pulLeft)
{
    Exchange *x = &q->x;
    Lock(x->lock);
    if (q->ucGroups == 0) {
        Unlock(x->lock);
        if (pulLeft != nullptr)
            *pulLeft = 0;
        return nullptr;
    }
    // With messages at priorities 10 and 20, ucGroups is 6, its lowest bit 1 selects aBits[1] = 4,
    // whose lowest bit is 2, giving 1 * 8 + 2 = 10.
    const unsigned prio = PrioLowest(q->ucGroups, q->aBits);
    QueueEnds &e = q->aQueues[prio];
    MsgHeader *m = e.pHead;
    e.pHead = m->pNext;
    m->pNext = nullptr;
    const bool bEmptied = e.pHead == nullptr;
    // Tail and bit must go together with the last message: MBM_MsgSend appends behind a tail that
    // is not null, and a stale bit would lead the next take to a null head.
    if (bEmptied) {
        e.pTail = nullptr;
        PrioClear(q->ucGroups, q->aBits, prio);
    }
    const RTS_UI64 left = --x->ulCount;
    const RTS_UI16 take = x->usTakeEvent, empty = x->usEmptyEvent;
    Unlock(x->lock);
    if (pulLeft != nullptr)
        *pulLeft = left;
    PostEvent(take, q);
    // This concerns the one priority just taken from: with messages at 3 and 5, taking the first
    // posts the event although one is left.
    if (bEmptied)
        PostEvent(empty, q);
    return m;
}

/* Returns a message whose last reference went back to its pool. */
void ReturnToPool(MsgHeader *m)
{
    // The caller holds the pool's lock. The message goes to the front, so the last one returned is
    // the next one taken.
    PoolExchange *p = m->pPool;
    m->pNext = p->pFree;
    p->pFree = m;
    p->x.ulCount++;
}

} // namespace

namespace mbm {

// Adds a reference only to a message that is in use. A count at its maximum is refused, because
// one more would wrap to 0, the mark of a free message.
RTS_UI16 MsgAddRef(MsgHeader *m)
{
    PoolExchange *p = m->pPool;
    if (p == nullptr)
        return MBM_ERR_HANDLE;
    Lock(p->x.lock);
    RTS_UI16 code = MBM_OK;
    if (m->ulRefs == 0)
        code = MBM_ERR_HANDLE; /* a free message */
    else if (m->ulRefs == ~static_cast<RTS_UI64>(0))
        code = MBM_ERR_REF_OVERFLOW;
    else
        SetRefs(m, m->ulRefs + 1);
    Unlock(p->x.lock);
    return code;
}

/* Drops one reference under the pool's lock. The last one takes the message back to its pool,
   unless bKeepLast: then the message keeps it for the caller to hand on (bLast tells). */
RTS_UI16 DropRef(MsgHeader *m, bool bKeepLast, bool &bLast)
{
    PoolExchange *p = m->pPool;
    bLast = false;
    if (p == nullptr)
        return MBM_ERR_HANDLE;
    Lock(p->x.lock);
    if (m->ulRefs == 0) {
        Unlock(p->x.lock);
        return MBM_ERR_HANDLE; /* released once too often */
    }
    bLast = m->ulRefs == 1;
    bool bComplete = false;
    // With bKeepLast a count of 2 still drops to 1, but a count of 1 stays as it is and only bLast
    // is set.
    if (!bLast || !bKeepLast) {
        SetRefs(m, m->ulRefs - 1);
        if (m->ulRefs == 0) {
            ReturnToPool(m);
            // Decided under the lock, so just one release sees it: with 5 messages and 2 out the
            // count goes 3, 4, 5, and neither a take nor an extension can change it while the
            // delete is pending.
            bComplete = p->bDeletePending && p->x.ulCount == p->x.ulTotal;
        }
    }
    Unlock(p->x.lock);
    // Destroy may free the lock and the message itself, so neither may be touched afterwards.
    if (bComplete)
        Destroy(&p->x);
    return MBM_OK;
}

RTS_UI16 MsgRelease(MsgHeader *m)
{
    bool bLast = false;
    return DropRef(m, false, bLast);
}

} // namespace mbm

extern "C" {

// Gives the length to reserve for MBM_XChgCreateP: 10 messages of 20 bytes need 10 * 48 + 72 =
// 552. The memory should start at a multiple of 8, as bytes skipped for alignment are lost to the
// messages.
RTS_UI64 MBM_XChgGetSize(RTS_UI64 ulMsgCount, RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities)
{
    if (ulPriorities != 0)
        return QueueSize(ulPriorities);
    /* Sizes are rounded as the create rounds them, so that the memory holds the count asked for. */
    return ulMsgCount * (RoundUp8(ulMsgSize) + sizeof(MsgHeader)) + kPoolXchgHeader;
}

MBM_HXCHG MBM_XChgCreateH(RTS_UI64 ulMsgCount, RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities, RTS_UI16 usArriveEvent,
                          RTS_UI16 usTakeEvent, RTS_UI16 usEmptyEvent, RTS_I16 *pResult)
{
    const bool bPool = ulMsgCount != 0 && ulMsgSize != 0;
    const bool bQueue = ulPriorities != 0;
    RTS_UI16 code = CheckKind(bPool, bQueue, ulPriorities);
    // CheckKind sees a pool only when count and size are both given, so a queue request with just
    // one of them, such as count 5 and size 0, is caught here.
    if (code == MBM_OK && bQueue && (ulMsgCount != 0 || ulMsgSize != 0))
        code = MBM_ERR_XCHG_KIND;
    if (code != MBM_OK) {
        SetResult(pResult, code);
        return nullptr;
    }
    RTS_UI64 bytes = ulPriorities != 0 ? QueueSize(ulPriorities) : 0;
    // The size limit comes first so that the rounding cannot wrap. A total that overflows becomes
    // 0 and is reported as lack of memory.
    if (bPool && (ulMsgSize > kLargestMessage ||
                  __builtin_mul_overflow(ulMsgCount, RoundUp8(ulMsgSize) + sizeof(MsgHeader), &bytes) ||
                  __builtin_add_overflow(bytes, kPoolXchgHeader, &bytes)))
        bytes = 0;
    void *pMem = bytes != 0 ? Alloc(bytes) : nullptr;
    if (pMem == nullptr) {
        SetResult(pResult, MBM_ERR_NO_MEMORY);
        return nullptr;
    }
    Exchange *x = Build(pMem, bytes, ulMsgSize, ulPriorities, usArriveEvent, usTakeEvent, usEmptyEvent, code);
    if (x == nullptr) {
        Free(pMem);
        SetResult(pResult, code);
        return nullptr;
    }
    // Set after Build, which clears the header; Destroy frees the record only with this mark.
    x->bAllocated = 1;
    SetResult(pResult, MBM_OK);
    return x;
}

MBM_HXCHG MBM_XChgCreateP(RTS_UI64 ulMsgSize, RTS_UI64 ulPriorities, RTS_UI64 ulMemLength, void *pMemory,
                          RTS_UI16 usArriveEvent, RTS_UI16 usTakeEvent, RTS_UI16 usEmptyEvent, RTS_I16 *pResult)
{
    RTS_UI16 code = CheckKind(ulMsgSize != 0, ulPriorities != 0, ulPriorities);
    if (code == MBM_OK && pMemory == nullptr)
        code = MBM_ERR_HANDLE;
    if (code == MBM_OK && (ulMemLength & kSignBit))
        code = MBM_ERR_LENGTH;
    if (code != MBM_OK) {
        SetResult(pResult, code);
        return nullptr;
    }
    Exchange *x = nullptr;
    code = MBM_ERR_NO_BLOCK;
    // Alignment may move pMemory, so the handle can differ from the address passed in: one ending
    // in 4 with 1000 bytes is used from 8 on with 996.
    if (AlignMemory(pMemory, ulMemLength))
        x = Build(pMemory, ulMemLength, ulMsgSize, ulPriorities, usArriveEvent, usTakeEvent, usEmptyEvent, code);
    SetResult(pResult, code);
    return x;
}

RTS_UI16 MBM_XChgExtendH(MBM_HXCHG hXchg, RTS_UI64 ulMessages)
{
    auto *x = static_cast<Exchange *>(hXchg);
    if (x == nullptr || x->ucPriorities != 0)
        return MBM_ERR_HANDLE;
    if (ulMessages == 0)
        return MBM_OK;
    PoolExchange *p = AsPool(x);
    const RTS_UI64 stride = p->ulMsgSize + sizeof(MsgHeader);
    // Allocated before the lock is taken, so other tasks do not wait for the allocator.
    RTS_UI8 *pItems = AllocChunk(ulMessages, stride);
    if (pItems == nullptr)
        return MBM_ERR_NO_MEMORY;
    Lock(x->lock);
    // The chunk is not on the pool's list yet, so it is freed here, from its link word in front of
    // the items.
    if (p->bDeletePending) {
        Unlock(x->lock);
        Free(ChunkOf(pItems));
        return MBM_ERR_NO_MEMORY;
    }
    AddChunk(p->pExtensions, pItems);
    p->pFree = LinkMessages(pItems, ulMessages, stride, p, p->pFree);
    // Both counts rise alike, which keeps their difference equal to the messages out.
    x->ulCount += ulMessages;
    x->ulTotal += ulMessages;
    Unlock(x->lock);
    return MBM_OK;
}

RTS_UI16 MBM_XChgDelete2(MBM_HXCHG hXchg, RTS_UI8 bForce)
{
    auto *x = static_cast<Exchange *>(hXchg);
    if (x == nullptr)
        return MBM_ERR_HANDLE;
    if (x->ucPriorities != 0) {
        /* Queued messages are released outside the queue's lock (their pools have their own). */
        QueueExchange *q = AsQueue(x);
        MsgHeader *pAll = nullptr;
        Lock(x->lock);
        // Going down from the highest priority and putting each queue in front yields ascending
        // order: A, B at 0 and C at 2 become A, B, C.
        for (unsigned i = x->ucPriorities; i-- > 0;) {
            QueueEnds &e = q->aQueues[i];
            if (e.pTail != nullptr) {
                e.pTail->pNext = pAll;
                pAll = e.pHead;
            }
            e = QueueEnds{};
        }
        q->ucGroups = 0;
        memset(q->aBits, 0, sizeof(q->aBits));
        x->ulCount = 0;
        Unlock(x->lock);
        while (pAll != nullptr) {
            // Read before the release, which relinks the message into its pool's free list or may
            // even free its memory.
            MsgHeader *next = pAll->pNext;
            pAll->pNext = nullptr;
            MsgRelease(pAll);
            pAll = next;
        }
        Destroy(x);
        return MBM_OK;
    }
    PoolExchange *p = AsPool(x);
    Lock(x->lock);
    // bForce destroys the pool with messages still out, whose handles must then not be used again.
    // Otherwise the pending mark leaves the work to DropRef. A queue ignores bForce.
    const bool bNow = bForce || x->ulCount == x->ulTotal;
    if (!bNow)
        p->bDeletePending = 1;
    Unlock(x->lock);
    if (bNow)
        Destroy(x);
    return MBM_OK;
}

RTS_UI16 MBM_XChgDelete(MBM_HXCHG hXchg) { return MBM_XChgDelete2(hXchg, 0); }

// A null exchange also answers 1, so only pResult tells it from an empty one.
RTS_UI8 MBM_XChgIsEmpty(MBM_HXCHG hXchg, RTS_I16 *pResult) { return MBM_XChgMsgLeft(hXchg, pResult) == 0 ? 1 : 0; }

// Counts waiting messages for a queue but free ones for a pool. The number may be outdated once
// the lock is left.
RTS_UI64 MBM_XChgMsgLeft(MBM_HXCHG hXchg, RTS_I16 *pResult)
{
    auto *x = static_cast<Exchange *>(hXchg);
    if (x == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return 0;
    }
    Lock(x->lock);
    const RTS_UI64 n = x->ulCount;
    Unlock(x->lock);
    SetResult(pResult, MBM_OK);
    return n;
}

MBM_HMSG MBM_MsgReceive(MBM_HXCHG hXchg, RTS_UI64 *pulCount, RTS_I16 *pResult)
{
    auto *x = static_cast<Exchange *>(hXchg);
    if (x == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return nullptr;
    }
    // An empty queue is a normal result, null with MBM_OK, while an empty pool reports
    // MBM_ERR_NO_MESSAGE.
    if (x->ucPriorities != 0) {
        MsgHeader *m = TakeFromQueue(AsQueue(x), pulCount);
        SetResult(pResult, MBM_OK);
        return m != nullptr ? HandleOf(m) : nullptr;
    }
    MsgHeader *m = TakeFromPool(AsPool(x), pulCount);
    SetResult(pResult, m != nullptr ? MBM_OK : MBM_ERR_NO_MESSAGE);
    return m != nullptr ? HandleOf(m) : nullptr;
}

// The handle is itself the data address. The check reads the header 24 bytes before it, so only
// handles given out for messages may be passed.
void *MBM_MsgGetData(MBM_HMSG hMsg, RTS_I16 *pResult)
{
    if (hMsg == nullptr || RefsOf(MsgOf(hMsg)) == 0) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return nullptr;
    }
    SetResult(pResult, MBM_OK);
    return hMsg;
}

RTS_UI16 MBM_MsgSend(MBM_HMSG hMsg, RTS_UI8 ucPriority, MBM_HXCHG hXchg)
{
    auto *x = static_cast<Exchange *>(hXchg);
    if (hMsg == nullptr || x == nullptr)
        return MBM_ERR_HANDLE;
    MsgHeader *m = MsgOf(hMsg);
    // Sending a message to its own pool is a release, and the priority is ignored. No other pool
    // accepts it.
    if (&m->pPool->x == x)
        return MsgRelease(m);
    if (x->ucPriorities == 0)
        return MBM_ERR_HANDLE;
    const bool bFront = ucPriority == MBM_PRIO_URGENT;
    if (!bFront && ucPriority >= x->ucPriorities)
        return MBM_ERR_PRIORITY;
    /* The count is written under the pool's lock by a release in another task: one atomic read
       sees what a read under the lock would. */
    if (RefsOf(m) == 0)
        return MBM_ERR_HANDLE; /* a free message is in its pool's free list */
    // An urgent message goes to the head of queue 0: U sent to A, B gives U, A, B, and a later
    // urgent one overtakes U.
    const unsigned prio = bFront ? 0u : ucPriority;
    QueueExchange *q = AsQueue(x);
    // From here on the sender's reference belongs to the queue; after an error return it stays
    // with the sender. A message has a single pNext, so it must not be sent again while it is
    // queued.
    Lock(x->lock);
    QueueEnds &e = q->aQueues[prio];
    if (bFront) {
        m->pNext = e.pHead;
        e.pHead = m;
        if (e.pTail == nullptr)
            e.pTail = m;
    } else {
        m->pNext = nullptr;
        if (e.pTail != nullptr)
            e.pTail->pNext = m;
        else
            e.pHead = m;
        e.pTail = m;
    }
    PrioSet(q->ucGroups, q->aBits, prio);
    x->ulCount++;
    const RTS_UI16 arrive = x->usArriveEvent;
    Unlock(x->lock);
    PostEvent(arrive, q);
    return MBM_OK;
}

RTS_UI16 MBM_MsgAddRef(MBM_HMSG hMsg) { return hMsg != nullptr ? MsgAddRef(MsgOf(hMsg)) : MBM_ERR_HANDLE; }

RTS_UI16 MBM_MsgRelease(MBM_HMSG hMsg) { return hMsg != nullptr ? MsgRelease(MsgOf(hMsg)) : MBM_ERR_HANDLE; }

RTS_UI16 MBM_MsgReleaseEx(MBM_HMSG hMsg, MBM_HXCHG hXchg)
{
    if (hMsg == nullptr)
        return MBM_ERR_HANDLE;
    if (hXchg == nullptr)
        return MsgRelease(MsgOf(hMsg));
    bool bLast = false;
    // With 3 references two calls only count down to 1 and the third sends at priority 0. If that
    // send is refused, the caller still holds the last reference.
    const RTS_UI16 code = DropRef(MsgOf(hMsg), true, bLast);
    if (code != MBM_OK)
        return code;
    /* The last holder hands the message on with its single reference. */
    return bLast ? MBM_MsgSend(hMsg, 0, hXchg) : MBM_OK;
}

MBM_HMSG MBM_MsgClone(MBM_HMSG hMsg, RTS_I16 *pResult)
{
    if (hMsg == nullptr || MsgOf(hMsg)->pPool == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return nullptr;
    }
    PoolExchange *p = MsgOf(hMsg)->pPool;
    // The copy comes from the same pool, so both data areas have the same size, and it starts with
    // its own single reference.
    MsgHeader *c = TakeFromPool(p, nullptr);
    if (c == nullptr) {
        SetResult(pResult, MBM_ERR_NO_MEMORY);
        return nullptr;
    }
    memcpy(c + 1, hMsg, static_cast<size_t>(p->ulMsgSize));
    SetResult(pResult, MBM_OK);
    return HandleOf(c);
}

} // extern "C"
