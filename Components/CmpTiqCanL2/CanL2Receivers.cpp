// Receivers of the CAN layer 2: the six kinds, the per-net identifier bitmaps and events, and the
// distribution of a net's receive queue to the receivers.
#include "CanL2Internal.h"

#include <algorithm>

namespace cl2 {

namespace {

// The identifier bitmaps and the event table hold 11-bit identifiers only. Code that indexes them
// tests this first, because a 29-bit identifier would otherwise be cut to its low 11 bits and
// alias a standard one.
bool IsStandard(RTS_UI32 id) { return (id & CL2_ID_29BIT) == 0; }

/* Array entries are ordered and found by their 11-bit identifier alone; the flag bits of an entry
   (remote frame, own transmitted frame) narrow it to frames carrying the same flags. */
RTS_UI32 ArrayKey(RTS_UI32 id) { return id & CL2_ID_MASK_11; }
// A flag counts only when the entry sets it. An entry of 0x123 without flags accepts data and
// remote frames of 0x123, while one with CL2_ID_RTR accepts only remote frames.
bool ArrayFlagsMatch(RTS_UI32 entry, RTS_UI32 id)
{
    const RTS_UI32 flags = entry & (CL2_ID_RTR | CL2_ID_TRANSMIT);
    return (id & flags) == flags;
}

/* The identifier-event table is changed under the receiver lock and read by the driver's receive
   path without it (QueueReceived): its pointer and fields are written atomically. */
void RegisterEvent(Net *n, RTS_UI32 id, RTS_UI16 ev)
{
    // Event 0 stands for no event and is never counted.
    if (ev == 0)
        return;
    if (n->pIdEvents == nullptr) {
        // The table is made on first use and zeroed before the release store publishes its
        // pointer, so a reader without the lock cannot see unset entries. When memory runs out the
        // receiver is still created, just without its identifier event.
        IdEvent *pTable = new (std::nothrow) IdEvent[kIds]{};
        if (pTable == nullptr)
            return;
        __atomic_store_n(&n->pIdEvents, pTable, __ATOMIC_RELEASE);
    }
    IdEvent &e = n->pIdEvents[id & 0x7FF];
    // The first event registered for an identifier stays; later registrations only raise the
    // count. With event 5 and then event 9 on one identifier, the entry holds event 5 and two
    // references. ulIdEvents counts identifiers that have an event, not registrations.
    if (e.usEvent == 0) {
        __atomic_store_n(&e.usEvent, ev, __ATOMIC_RELAXED);
        n->ulIdEvents++;
    }
    __atomic_store_n(&e.usRefs, static_cast<RTS_UI16>(e.usRefs + 1), __ATOMIC_RELAXED);
}

void UnregisterEvent(Net *n, RTS_UI32 id, RTS_UI16 ev)
{
    if (ev == 0 || n->pIdEvents == nullptr)
        return;
    IdEvent &e = n->pIdEvents[id & 0x7FF];
    // Stops the 16-bit count from wrapping from 0 to 65535.
    if (e.usRefs == 0)
        return;
    __atomic_store_n(&e.usRefs, static_cast<RTS_UI16>(e.usRefs - 1), __ATOMIC_RELAXED);
    // The event is dropped with the last reference, so receivers that share the identifier keep it
    // until then.
    if (e.usRefs == 0) {
        if (e.usEvent != 0)
            n->ulIdEvents--;
        __atomic_store_n(&e.usEvent, static_cast<RTS_UI16>(0), __ATOMIC_RELAXED);
    }
}

/* For a mask receiver: calls f(i) for every 11-bit identifier i that matches its words. */
template <typename F> void ForMaskIds(RTS_UI32 value, RTS_UI32 mask, F f)
{
    // Such a receiver can match no standard frame, so it must not touch the 11-bit tables. If the
    // mask leaves the 29-bit flag open, standard frames can still match and the loop runs.
    if ((mask & CL2_ID_29BIT) != 0 && (value & CL2_ID_29BIT) != 0)
        return; /* only 29-bit frames */
    // Value 0x120 with mask 0x7F0 yields the 16 identifiers 0x120 to 0x12F, and mask 0 yields all
    // 2048. If the mask requires a set bit above bit 10, no identifier is found.
    const RTS_UI32 idMask = mask & CL2_ID_MASK_29;
    for (RTS_UI32 i = 0; i < kIds; i++)
        if ((i & idMask) == (value & idMask))
            f(i);
}

/* Sets the net bitmaps for a standard identifier as a receiver's transmit flag asks. */
void MarkId(Net *n, RTS_UI32 id, bool bEcho, bool bRecv)
{
    if (bEcho)
        n->echo.Set(id);
    if (bRecv)
        n->recv.Set(id);
}

/* Unregisters the identifier events of a receiver. Caller holds the receiver lock. */
void UnregisterEvents(Net *n, Receiver *r)
{
    if (r->usEvent == 0)
        return;
    // Each case must walk the same identifiers that were registered for the kind, or reference
    // counts would be left over. It reads the receiver's block and entries, so it has to run
    // before FreeReceiver.
    switch (r->byKind) {
    case kMaskQueued:
    case kMaskNewest:
        ForMaskIds(r->ulValue, r->ulMask, [&](RTS_UI32 i) { UnregisterEvent(n, i, r->usEvent); });
        break;
    case kSingleNewest:
    case kSingleQueued:
        if (IsStandard(r->ulValue))
            UnregisterEvent(n, r->ulValue, r->usEvent);
        break;
    case kArea:
        for (RTS_UI32 i = 0; i < kIds; i++)
            if (r->pBlock->ids.Test(i))
                UnregisterEvent(n, i, r->usEvent);
        break;
    case kArray:
        for (RTS_UI64 k = 0; k < r->ulCounter; k++)
            UnregisterEvent(n, r->pEntries[k].ulId, r->usEvent);
        break;
    default: break;
    }
}

// Decides by the identifier word and its flag bits whether a receiver is offered a message. For
// arrays this is only a first filter by identifier; Deliver still compares the entry's flags.
bool Matches(const Receiver *r, RTS_UI32 id)
{
    switch (r->byKind) {
    case kMaskQueued:
    // Works only because ulValue was already reduced by the mask at creation. With value 0x120 and
    // mask 0x7F0, frame 0x12F gives 0x120 and matches, while 0x130 does not.
    case kMaskNewest: return (id & r->ulMask) == r->ulValue;
    case kSingleNewest:
    // The whole word is compared, flags included, so a receiver for data frames does not get
    // remote frames of the same identifier.
    case kSingleQueued: return id == r->ulValue;
    case kArea:
        // An area receiver has no queue until its first area is registered, and matches nothing
        // before that.
        return r->hQueue != nullptr && IsStandard(id) && r->pBlock->ids.Test(id) &&
               (id & r->pBlock->ulMask) == (r->pBlock->ulValue & 0xE00007FFu);
    case kArray: return IsStandard(id) && r->pBlock->ids.Test(id);
    default: return false;
    }
}

// Takes over the caller's reference to the message: every branch either stores it or releases it.
// The caller holds the receiver lock, so the locks taken here nest inside it; taking them in the
// opposite order elsewhere could deadlock.
void Deliver(Net *n, Receiver *r, CL2Message *m)
{
    switch (r->byKind) {
    case kMaskQueued:
    case kSingleQueued:
    case kArea: {
        const RTS_UI8 prio = r->byKind == kArea && r->bNewestFirst ? static_cast<RTS_UI8>(MBM_PRIO_URGENT) : 0;
        // A message the queue refuses still belongs to this function, so it is released and
        // counted as lost.
        if (MBM_MsgSend(m, prio, r->hQueue) != MBM_OK) {
            MBM_MsgRelease(m);
            r->ulLost++;
        }
        break;
    }
    case kSingleNewest:
    case kMaskNewest: {
        // CL2_Read and CL2_GetMsgCount use the stored message and counter under the net lock
        // without holding the receiver lock, so the exchange needs the net lock too.
        std::lock_guard<std::recursive_mutex> g(n->netLock);
        if (r->pNewest != nullptr)
            MBM_MsgRelease(r->pNewest);
        // The counter stops at 2: 0 means nothing new since the last read, 1 one new message, 2
        // that at least one was overwritten unread. Three frames between two reads give 1, 2, 2.
        if (r->ulCounter < 2)
            r->ulCounter++;
        r->pNewest = m;
        break;
    }
    case kArray: {
        std::lock_guard<std::mutex> g(r->pBlock->lock);
        CL2ArrayEntry *end = r->pEntries + r->ulCounter;
        const RTS_UI32 want = ArrayKey(m->ulId);
        // The binary search relies on the strictly ascending order that CL2_CreateArrayReceiver
        // checks.
        CL2ArrayEntry *e = std::lower_bound(r->pEntries, end, want,
                                            [](const CL2ArrayEntry &a, RTS_UI32 v) { return ArrayKey(a.ulId) < v; });
        if (e == end || ArrayKey(e->ulId) != want || !ArrayFlagsMatch(e->ulId, m->ulId)) {
            MBM_MsgRelease(m);
            break;
        }
        // An unread message is replaced by the newer one and the number of filled entries stays
        // the same; only an empty entry raises it.
        if (e->pMsg != nullptr)
            MBM_MsgRelease(e->pMsg);
        else
            r->ulFilled++;
        e->pMsg = m;
        break;
    }
    default: MBM_MsgRelease(m); break;
    }
}

void DeliverToAll(Net *n, CL2Message *m)
{
    bool bTaken = false;
    // Only handles that own receivers are on this list. Within a handle the receiver created last
    // comes first, because Create links at the head.
    for (Handle *h = n->pRxHandles; h != nullptr; h = h->pNext) {
        for (Receiver *r = h->pReceivers; r != nullptr; r = r->pNext) {
            if (!Matches(r, m->ulId))
                continue;
            CL2Message *c = m;
            if (bTaken) {
                c = static_cast<CL2Message *>(MBM_MsgClone(m, nullptr));
                if (c == nullptr) {
                    // A failed clone costs only this receiver its message; the loop goes on to the
                    // others.
                    r->ulLost++;
                    continue;
                }
            }
            bTaken = true;
            Deliver(n, r, c);
        }
    }
    // No receiver wanted the message, so nobody else would return it to its pool.
    if (!bTaken)
        MBM_MsgRelease(m);
}

/* Frees a receiver's queue, stored messages and blocks. */
void FreeReceiver(Receiver *r)
{
    if (r->hQueue != nullptr)
        MBM_XChgDelete2(r->hQueue, 1);
    if (r->pNewest != nullptr)
        MBM_MsgRelease(r->pNewest);
    // The entry array belongs to the caller and is not freed. Its message pointers are cleared so
    // that none is left pointing at a released message.
    if (r->byKind == kArray)
        for (RTS_UI64 k = 0; k < r->ulCounter; k++)
            if (r->pEntries[k].pMsg != nullptr) {
                MBM_MsgRelease(r->pEntries[k].pMsg);
                r->pEntries[k].pMsg = nullptr;
            }
    delete r->pBlock;
    delete r;
}

/* Removes a receiver from its handle and the handle from the net when it has none left. Caller
   holds the receiver lock. */
void Unlink(Net *n, Receiver *r)
{
    // Keeps the rule that a handle is on the net's list exactly while it has receivers. Create
    // puts it back with its next first receiver.
    Handle *h = r->pHandle;
    for (Receiver **pp = &h->pReceivers; *pp != nullptr; pp = &(*pp)->pNext)
        if (*pp == r) {
            *pp = r->pNext;
            break;
        }
    if (h->pReceivers == nullptr)
        for (Handle **pp = &n->pRxHandles; *pp != nullptr; pp = &(*pp)->pNext)
            if (*pp == h) {
                *pp = h->pNext;
                // The same link field later serves the list of closed handles, so it must not keep
                // an old neighbour.
                h->pNext = nullptr;
                break;
            }
    n->ulReceivers--;
    // The bitmaps do not count how many receivers stand behind a bit, so removing one receiver
    // cannot tell which bits are still needed. They are cleared only when the last receiver of the
    // net is gone; until then bits of removed receivers stay set.
    if (n->pRxHandles == nullptr) {
        n->echo.ClearAll();
        n->recv.ClearAll();
    }
}

/* Makes a receiver of a kind for a handle and links it; null with the code. `setup` fills it
   under the receiver lock and may refuse it with a code. */
template <typename F>
Receiver *Create(CL2_HANDLE hHandle, RTS_UI8 byKind, RTS_UI16 usEvent, RTS_UI8 byTag, bool bDistribute, RTS_I16 *pResult,
                 F setup)
{
    if (hHandle == nullptr) {
        SetResult(pResult, CL2_ERR_HANDLE);
        return nullptr;
    }
    Net *n = NetOfHandle(hHandle);
    if (n == nullptr) {
        SetResult(pResult, CL2_ERR_NET);
        return nullptr;
    }
    // Messages already waiting go to the existing receivers, so the new one starts with later
    // traffic. This has to come before the lock below, because Distribute takes the same
    // non-recursive mutex.
    if (bDistribute)
        Distribute(n, false);
    auto *r = new (std::nothrow) Receiver;
    if (r == nullptr) {
        SetResult(pResult, CL2_ERR_NO_MEMORY);
        return nullptr;
    }
    auto *h = static_cast<Handle *>(hHandle);
    r->pHandle = h;
    r->byKind = byKind;
    r->usEvent = usEvent;
    r->byTag = byTag;
    std::lock_guard<std::mutex> g(n->rxLock);
    // Runs before the receiver is linked, so a refusal needs no unlinking. A setup must therefore
    // do everything that can fail before it marks identifiers or registers events, since those are
    // not undone here.
    const RTS_UI16 code = setup(n, r);
    if (code != CL2_OK) {
        FreeReceiver(r);
        SetResult(pResult, code);
        return nullptr;
    }
    r->pNext = h->pReceivers;
    // The first receiver brings the handle onto the net's list; a second insertion would corrupt
    // the list.
    if (h->pReceivers == nullptr) {
        h->pNext = n->pRxHandles;
        n->pRxHandles = h;
    }
    h->pReceivers = r;
    n->ulReceivers++;
    SetResult(pResult, CL2_OK);
    return r;
}

// Any failure is reported as lack of memory; the code given by the create call is not passed on.
RTS_UI16 MakeQueue(Receiver *r)
{
    RTS_I16 code = 0;
    r->hQueue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &code);
    return r->hQueue != nullptr ? CL2_OK : CL2_ERR_NO_MEMORY;
}

/* Receiver of a read call and its net; null with the code. */
Receiver *ReaderOf(CL2_HRECEIVER hReceiver, Net *&n, RTS_I16 *pResult)
{
    auto *r = static_cast<Receiver *>(hReceiver);
    if (r == nullptr || r->byKind < kMaskQueued || r->byKind > kArray) {
        SetResult(pResult, CL2_ERR_RECEIVER);
        return nullptr;
    }
    n = r->pHandle != nullptr ? NetOf(r->pHandle->byNet) : nullptr;
    if (n == nullptr) {
        SetResult(pResult, CL2_ERR_NET);
        return nullptr;
    }
    // Reading is what moves waiting messages to the receivers, so each read call does it before
    // looking at its own receiver. The caller must not hold the receiver lock.
    Distribute(n, false);
    SetResult(pResult, CL2_OK);
    return r;
}

/* Checks an area call; the receiver, its net and the identifiers first..last modulo 2048. */
RTS_UI16 AreaCheck(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, Receiver *&r, Net *&n)
{
    r = static_cast<Receiver *>(hReceiver);
    if (r == nullptr || r->byKind != kArea)
        return CL2_ERR_RECEIVER;
    n = r->pHandle != nullptr ? NetOf(r->pHandle->byNet) : nullptr;
    // A reversed range and an unregistered net give the same code. Limits above 2047 are allowed,
    // since ForArea wraps them.
    if (ulLast < ulFirst || n == nullptr)
        return CL2_ERR_RANGE;
    return CL2_OK;
}

/* Calls f for each 11-bit identifier of first..last, each at most once. */
template <typename F> void ForArea(RTS_UI32 ulFirst, RTS_UI32 ulLast, F f)
{
    // The count is formed in 64 bits because 0 to 0xFFFFFFFF holds 2^32 identifiers, which would
    // be 0 in 32 bits. The range 0x7FE to 0x801 gives four calls: 0x7FE, 0x7FF, 0 and 1.
    const RTS_UI64 count = static_cast<RTS_UI64>(ulLast) - ulFirst + 1;
    const RTS_UI64 n = std::min<RTS_UI64>(count, kIds);
    for (RTS_UI64 k = 0; k < n; k++)
        f(static_cast<RTS_UI32>((ulFirst + k) & 0x7FF));
}

} // namespace

void Distribute(Net *n, bool bDrain)
{
    // Checked without the lock so that frequent read calls on an idle net cost little.
    if (MBM_XChgMsgLeft(n->hRxQueue, nullptr) == 0)
        return;
    std::lock_guard<std::mutex> g(n->rxLock);
    if (bDrain) {
        EmptyQueue(n->hRxQueue);
        return;
    }
    // The pool is checked before the loop, which may clone messages, and again after it, when
    // receivers hold what was delivered.
    GrowPool(n);
    while (auto *m = static_cast<CL2Message *>(MBM_MsgReceive(n->hRxQueue, nullptr, nullptr)))
        DeliverToAll(n, m);
    GrowPool(n);
}

void DeleteReceiversOf(Net *n, Handle *h)
{
    std::lock_guard<std::mutex> g(n->rxLock);
    // Unlink moves the list head on, so taking the head repeatedly ends with an empty list. The
    // lock is held throughout, so no distribution runs between two deletions.
    while (Receiver *r = h->pReceivers) {
        UnregisterEvents(n, r);
        Unlink(n, r);
        FreeReceiver(r);
    }
}

} // namespace cl2

using namespace cl2;

extern "C" {

CL2_HRECEIVER CL2_CreateSingleIdReceiver(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byRtr, RTS_UI8 by29Bit,
                                         RTS_UI8 byTransmit, RTS_UI8 byNewestOnly, RTS_UI16 usEvent, RTS_UI8 byTag,
                                         RTS_I16 *pResult)
{
    const RTS_UI8 kind = byNewestOnly ? kSingleNewest : kSingleQueued;
    return Create(hHandle, kind, usEvent, byTag, true, pResult, [&](Net *n, Receiver *r) -> RTS_UI16 {
        // Without by29Bit the identifier is cut to 11 bits, so 0x923 becomes 0x123. The flags
        // become part of the value because Matches compares the full word.
        r->ulValue = (ulId & (by29Bit ? CL2_ID_MASK_29 : CL2_ID_MASK_11)) | (byRtr ? CL2_ID_RTR : 0u) |
                     (by29Bit ? CL2_ID_29BIT : 0u) | (byTransmit ? CL2_ID_TRANSMIT : 0u);
        r->ulMask = 0xFFFFFFFFu;
        // The queue comes first: if it fails, no bitmap bit or event has been set yet.
        if (kind == kSingleQueued && MakeQueue(r) != CL2_OK)
            return CL2_ERR_NO_MEMORY;
        if (!by29Bit) {
            // A receiver of own transmitted frames marks only the echo bitmap, any other only the
            // receive bitmap.
            MarkId(n, r->ulValue, byTransmit != 0, byTransmit == 0);
            RegisterEvent(n, r->ulValue, usEvent);
        }
        return CL2_OK;
    });
}

CL2_HRECEIVER CL2_CreateMaskReceiver(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI32 ulIdMask, RTS_UI8 byRtr,
                                     RTS_UI8 byRtrMask, RTS_UI8 by29Bit, RTS_UI8 by29BitMask, RTS_UI8 byTransmit,
                                     RTS_UI8 byTransmitMask, RTS_UI8 byNewestOnly, RTS_UI16 usEvent, RTS_UI8 byTag,
                                     RTS_I16 *pResult)
{
    const RTS_UI8 kind = byNewestOnly ? kMaskNewest : kMaskQueued;
    return Create(hHandle, kind, usEvent, byTag, true, pResult, [&](Net *n, Receiver *r) -> RTS_UI16 {
        const RTS_UI32 mask = (ulIdMask & CL2_ID_MASK_29) | (by29BitMask ? CL2_ID_29BIT : 0u) |
                              (byRtrMask ? CL2_ID_RTR : 0u) | (byTransmitMask ? CL2_ID_TRANSMIT : 0u);
        // When only standard frames are asked for, identifier bits above bit 10 could never match
        // and are dropped.
        const bool bOnly11 = by29BitMask && !by29Bit;
        const RTS_UI32 value = (ulId & (bOnly11 ? CL2_ID_MASK_11 : CL2_ID_MASK_29)) | (by29Bit ? CL2_ID_29BIT : 0u) |
                               (byRtr ? CL2_ID_RTR : 0u) | (byTransmit ? CL2_ID_TRANSMIT : 0u);
        r->ulMask = mask;
        // Value bits the mask ignores must be cleared, or the comparison in Matches could never
        // succeed.
        r->ulValue = value & mask;
        if (kind == kMaskQueued && MakeQueue(r) != CL2_OK)
            return CL2_ERR_NO_MEMORY;
        // If the mask ignores the transmit flag, both bitmaps are marked. With the flag checked
        // and set only echo is marked, with it checked and clear only receive.
        const bool bEcho = !(byTransmitMask && !byTransmit);
        const bool bRecv = !(byTransmitMask && byTransmit);
        ForMaskIds(r->ulValue, r->ulMask, [&](RTS_UI32 i) {
            MarkId(n, i, bEcho, bRecv);
            RegisterEvent(n, i, usEvent);
        });
        return CL2_OK;
    });
}

CL2_HRECEIVER CL2_CreateIdAreaReceiverEx(CL2_HANDLE hHandle, RTS_UI8 byMode, RTS_UI8 byNewestFirst, RTS_UI16 usEvent,
                                         RTS_UI8 byTag, RTS_I16 *pResult)
{
    // Only mode 0 is supported. An invalid handle or net passes on to Create, which reports its
    // more precise code.
    if (byMode != 0 && hHandle != nullptr && NetOfHandle(hHandle) != nullptr) {
        SetResult(pResult, CL2_ERR_NO_MEMORY);
        return nullptr;
    }
    // No distribution is needed yet, because the receiver matches nothing until CL2_RegisterIdArea
    // gives it a queue and identifiers.
    return Create(hHandle, kArea, usEvent, byTag, false, pResult, [&](Net *, Receiver *r) -> RTS_UI16 {
        r->pBlock = new (std::nothrow) Block;
        r->bNewestFirst = byNewestFirst != 0;
        return r->pBlock != nullptr ? CL2_OK : CL2_ERR_NO_MEMORY;
    });
}

CL2_HRECEIVER CL2_CreateIdAreaReceiver(CL2_HANDLE hHandle, RTS_UI8 byMode, RTS_UI16 usEvent, RTS_UI8 byTag,
                                       RTS_I16 *pResult)
{
    return CL2_CreateIdAreaReceiverEx(hHandle, byMode, 0, usEvent, byTag, pResult);
}

RTS_UI16 CL2_RegisterIdArea(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, RTS_UI8 byRtr,
                            RTS_UI8 byCheckRtr, RTS_UI8 by29Bit, RTS_UI8 byCheck29Bit, RTS_UI8 byTransmit,
                            RTS_UI8 byCheckTransmit)
{
    if (hReceiver == nullptr)
        return CL2_ERR_RECEIVER;
    Receiver *r = nullptr;
    Net *n = nullptr;
    RTS_UI16 code = AreaCheck(hReceiver, ulFirst, ulLast, r, n);
    if (code != CL2_OK)
        return code;
    // Areas exist for standard frames only, so the caller must ask for the frame format to be
    // checked and to be 11-bit.
    if (!(byCheck29Bit && !by29Bit))
        return CL2_ERR_ID;
    {
        std::lock_guard<std::mutex> g(n->rxLock);
        Block *b = r->pBlock;
        // The first area creates the queue and sets the flag words shared by all areas of the
        // receiver. If the queue fails, bAreaSet stays false and the next call tries again.
        if (!b->bAreaSet) {
            if (MakeQueue(r) != CL2_OK)
                return CL2_ERR_NO_MEMORY;
            // The 29-bit flag is always checked and never set in the value, which keeps extended
            // frames out.
            b->ulMask = CL2_ID_29BIT | (byCheckRtr ? CL2_ID_RTR : 0u) | (byCheckTransmit ? CL2_ID_TRANSMIT : 0u);
            b->ulValue = (byRtr ? CL2_ID_RTR : 0u) | (byTransmit ? CL2_ID_TRANSMIT : 0u);
            b->bAreaSet = true;
        } else {
            if (!byCheckRtr || ((b->ulValue & CL2_ID_RTR) != 0) != (byRtr != 0))
                b->ulMask &= ~CL2_ID_RTR;
            if (!byCheckTransmit || ((b->ulValue & CL2_ID_TRANSMIT) != 0) != (byTransmit != 0))
                b->ulMask &= ~CL2_ID_TRANSMIT;
        }
    }
    // Waiting messages are distributed before the new identifiers are set, so older frames do not
    // arrive through them. The lock is released in between because Distribute takes it itself.
    Distribute(n, false);
    std::lock_guard<std::mutex> g(n->rxLock);
    const bool bEcho = !byCheckTransmit || byTransmit;
    const bool bRecv = !byCheckTransmit || !byTransmit;
    ForArea(ulFirst, ulLast, [&](RTS_UI32 i) {
        r->pBlock->ids.Set(i);
        MarkId(n, i, bEcho, bRecv);
        RegisterEvent(n, i, r->usEvent);
    });
    return CL2_OK;
}

RTS_UI16 CL2_UnregisterIdArea(CL2_HRECEIVER hReceiver, RTS_UI32 ulFirst, RTS_UI32 ulLast, RTS_UI8, RTS_UI8, RTS_UI8,
                              RTS_UI8, RTS_UI8)
{
    if (hReceiver == nullptr)
        return CL2_ERR_RECEIVER;
    Receiver *r = nullptr;
    Net *n = nullptr;
    const RTS_UI16 code = AreaCheck(hReceiver, ulFirst, ulLast, r, n);
    if (code != CL2_OK)
        return code;
    std::lock_guard<std::mutex> g(n->rxLock);
    ForArea(ulFirst, ulLast, [&](RTS_UI32 i) {
        // Only identifiers the receiver still holds give back an event reference, so unregistering
        // twice does not take one from another receiver. The net bitmaps stay marked, and messages
        // already in the receiver's queue remain readable.
        if (r->pBlock->ids.Test(i)) {
            r->pBlock->ids.Clear(i);
            UnregisterEvent(n, i, r->usEvent);
        }
    });
    return CL2_OK;
}

CL2_HRECEIVER CL2_CreateArrayReceiver(CL2_HANDLE hHandle, CL2ArrayEntry *pEntries, RTS_UI64 ulEntries, RTS_UI16 usEvent,
                                      RTS_UI8 byTag, RTS_I16 *pResult)
{
    if (pEntries == nullptr || ulEntries == 0) {
        SetResult(pResult, CL2_ERR_RANGE);
        return nullptr;
    }
    // The whole array is checked before anything is changed. Keys must rise strictly, so two
    // entries with the same identifier are refused even if their flags differ.
    for (RTS_UI64 k = 0; k < ulEntries; k++) {
        const RTS_UI32 w = pEntries[k].ulId;
        if ((w & CL2_ID_29BIT) != 0 || (w & CL2_ID_MASK_29) >= kIds) {
            SetResult(pResult, CL2_ERR_ID);
            return nullptr;
        }
        if (k > 0 && ArrayKey(pEntries[k - 1].ulId) >= ArrayKey(w)) {
            SetResult(pResult, CL2_ERR_RANGE);
            return nullptr;
        }
    }
    // Old pointers are overwritten, not released; Deliver would otherwise take them for stored
    // messages and release them.
    for (RTS_UI64 k = 0; k < ulEntries; k++)
        pEntries[k].pMsg = nullptr;
    return Create(hHandle, kArray, usEvent, byTag, true, pResult, [&](Net *n, Receiver *r) -> RTS_UI16 {
        r->pBlock = new (std::nothrow) Block;
        if (r->pBlock == nullptr)
            return CL2_ERR_NO_MEMORY;
        // The caller's array is used in place, not copied. It must stay alive with its identifiers
        // unchanged until the receiver is deleted.
        r->pEntries = pEntries;
        r->ulCounter = ulEntries;
        for (RTS_UI64 k = 0; k < ulEntries; k++) {
            const RTS_UI32 w = pEntries[k].ulId;
            r->pBlock->ids.Set(w);
            MarkId(n, w, (w & CL2_ID_TRANSMIT) != 0, (w & CL2_ID_TRANSMIT) == 0);
            RegisterEvent(n, w, usEvent);
        }
        return CL2_OK;
    });
}

CL2Message *CL2_Read(CL2_HRECEIVER hReceiver, RTS_UI64 *pulCount, RTS_I16 *pResult)
{
    if (pulCount != nullptr)
        *pulCount = 0;
    Net *n = nullptr;
    Receiver *r = ReaderOf(hReceiver, n, pResult);
    if (r == nullptr)
        return nullptr;
    switch (r->byKind) {
    case kSingleNewest:
    case kMaskNewest: {
        std::lock_guard<std::recursive_mutex> g(n->netLock);
        if (pulCount != nullptr)
            *pulCount = r->ulCounter;
        r->ulCounter = 0;
        // The receiver keeps its own reference and the caller gets another, which the caller must
        // release. A second read without new traffic returns the same message again, with a count
        // of 0.
        if (r->pNewest != nullptr)
            MBM_MsgAddRef(r->pNewest);
        return r->pNewest;
    }
    case kArray: SetResult(pResult, CL2_ERR_RECEIVER); return nullptr;
    default:
        // An area receiver without any area yet gives null while the result stays CL2_OK.
        if (r->hQueue == nullptr)
            return nullptr;
        return static_cast<CL2Message *>(MBM_MsgReceive(r->hQueue, pulCount, nullptr));
    }
}

CL2Message *CL2_ReadArrayReceiver(CL2_HRECEIVER hReceiver, RTS_UI64 ulIndex, RTS_UI64 *pulCount, RTS_I16 *pResult)
{
    Net *n = nullptr;
    Receiver *r = ReaderOf(hReceiver, n, pResult);
    if (r == nullptr)
        return nullptr;
    if (r->byKind != kArray) {
        SetResult(pResult, CL2_ERR_RECEIVER);
        return nullptr;
    }
    // The entry count is fixed at creation, so it can be tested before the block lock is taken. On
    // this and the earlier error returns *pulCount is left untouched, unlike in CL2_Read.
    if (ulIndex >= r->ulCounter) {
        SetResult(pResult, CL2_ERR_RANGE);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(r->pBlock->lock);
    CL2Message *m = r->pEntries[ulIndex].pMsg;
    // The message moves to the caller, so reading the same entry again gives null until a new
    // frame arrives. The count is what remains: with three filled entries, reading one reports 2,
    // and reading an empty one still reports 3.
    r->pEntries[ulIndex].pMsg = nullptr;
    if (m != nullptr && r->ulFilled > 0)
        r->ulFilled--;
    if (pulCount != nullptr)
        *pulCount = r->ulFilled;
    return m;
}

RTS_UI64 CL2_GetMsgCount(CL2_HRECEIVER hReceiver, RTS_I16 *pResult)
{
    Net *n = nullptr;
    Receiver *r = ReaderOf(hReceiver, n, pResult);
    if (r == nullptr)
        return 0;
    switch (r->byKind) {
    case kSingleNewest:
    case kMaskNewest: {
        std::lock_guard<std::recursive_mutex> g(n->netLock);
        // For newest-only receivers this is the counter from 0 to 2, not a number of stored
        // messages, and asking does not reset it.
        return r->ulCounter;
    }
    case kArray: SetResult(pResult, CL2_ERR_RECEIVER); return 0;
    default: return r->hQueue != nullptr ? MBM_XChgMsgLeft(r->hQueue, nullptr) : 0;
    }
}

RTS_UI64 CL2_LostMessages(CL2_HRECEIVER hReceiver, RTS_I16 *pResult)
{
    auto *r = static_cast<Receiver *>(hReceiver);
    if (r == nullptr) {
        SetResult(pResult, CL2_ERR_RECEIVER);
        return 0;
    }
    SetResult(pResult, CL2_OK);
    // A running total that reading does not reset. Nothing is distributed first, so losses among
    // messages still waiting on the net are not yet included.
    return r->ulLost.load();
}

RTS_UI16 CL2_DeleteReceiver(CL2_HRECEIVER hReceiver)
{
    auto *r = static_cast<Receiver *>(hReceiver);
    if (r == nullptr || r->byKind < kMaskQueued || r->byKind > kArray)
        return CL2_ERR_RECEIVER;
    Net *n = r->pHandle != nullptr ? NetOf(r->pHandle->byNet) : nullptr;
    if (n == nullptr)
        return CL2_ERR_NET;
    std::lock_guard<std::mutex> g(n->rxLock);
    // Events go first, while the receiver's block and entries still exist, then the links, then
    // the memory. The lock spans all three steps so that no distribution meets a half-removed
    // receiver.
    UnregisterEvents(n, r);
    Unlink(n, r);
    FreeReceiver(r);
    return CL2_OK;
}

} // extern "C"
