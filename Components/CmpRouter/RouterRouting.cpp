// Routing of one datagram: classification of the receiver (local, broadcast, next hop, parallel
// instance), hop counts, loop detection of broadcasts, local delivery by service id, the rewrites
// between parallel instances, and sending to an interface with its busy queue.
#include "RouterInternal.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"
#include "SysTime.h"

#include <string.h>

#include <chrono>
#include <thread>

namespace {

// Decides where a decoded datagram goes and carries it there. RouterRoutePacket classifies the
// receiver, adjusts the hop field, and then delivers locally, spreads a broadcast, rewrites the
// datagram for a parallel instance and routes it again, or hands it to a slot's driver. Routing
// relies on the router lock, which is left around a driver send or the channel handler; a slot is
// pinned before such a send, and RouterWaitForSends waits for those pins when the slot is taken
// out. With queueing requested, datagrams a driver has no buffer for wait in the slot's queue
// until RouterCheckQueues sends or expires them.
enum class Hop { Local, Broadcast, NextHop, Parallel };

const RTS_UI8 *Bytes(const PEER_ADDRESS &a)
{
    return reinterpret_cast<const RTS_UI8 *>(a.pAddress);
}

/* Next hop of an absolute unicast that is not for this instance. */
RTS_RESULT FindNextHop(ROUTER_INSTANCE *pInst, const PEER_ADDRESS &rx, Hop *pHop, ROUTER_NETWORK **ppSlot,
                       RTS_I32 *piParallel, NETWORK_ADDRESS *pLink)
{
    const NODE_ADDRESS &own = pInst->ownAddr;
    if (own.nCount > MAX_NODEADDR_LEN)
        return ERR_PARAMETER;
    const RTS_UI8 *pRx = Bytes(rx);
    // An own address without words is a prefix of every receiver, so such an instance looks for
    // all of them below itself.
    if (rx.nCount > own.nCount && memcmp(pRx, own.address, 2 * own.nCount) == 0) {
        /* Below this instance: a subnet or a parallel instance, chosen by the next nibble. */
        const RTS_UI8 *pRest = pRx + 2 * own.nCount;
        RTS_UI32 nRestBytes = 2 * (rx.nCount - own.nCount);
        // Own 12 34 and receiver 12 34 10 2A leave 10 2A, whose high nibble 1 names subnet 1.
        RTS_I32 n = pRest[0] >> 4;
        // Nibbles below iParallelOffset are subnets, the rest parallel instances: with an offset
        // of 12, nibble 13 means instance 1.
        if (n < g_router.iParallelOffset) {
            if (n >= pInst->nSubnets || !pInst->pSubnets[n].bRegistered)
                return ERR_ROUTER_NO_ROUTE;
            ROUTER_NETWORK *pSub = &pInst->pSubnets[n];
            if (pSub->info.networkAddr.nLength > NETWORK_ADDRESS_MAX_LEN)
                return ERR_NOBUFFER;
            // The receiver must cover the subnet's whole part, or the link address would be
            // incomplete.
            if (rx.nCount < own.nCount + pSub->nPartWords)
                return ERR_ROUTER_NO_ROUTE;
            // From the part 10 2A, link offset 1 and length 1 yield link 2A. When the nibble
            // shares the first link byte, byLinkMask removes it.
            if (!RouterLinkFromReceiver(pRest, nRestBytes, pSub->iLinkOffset, pSub->info.networkAddr.nLength, pSub->byLinkMask, pLink))
                return ERR_ROUTER_NO_ROUTE;
            *pHop = Hop::NextHop;
            *ppSlot = pSub;
            return ERR_OK;
        }
        RTS_I32 k = n - g_router.iParallelOffset;
        ROUTER_INSTANCE *pK = RouterInstance(k);
        if (pK == nullptr)
            return ERR_ROUTER_NO_ROUTE;
        RTS_UI32 nLen = pK->mainNet.info.networkAddr.nLength;
        // The own address must also leave room for one more word, the one that can hold the
        // instance nibble.
        if (nLen > NETWORK_ADDRESS_MAX_LEN || own.nCount > MAX_NODEADDR_LEN - 1)
            return ERR_NOBUFFER;
        // After this limit the bytes lie inside the receiver, so the extraction below cannot fail
        // and its result is not tested.
        if (nLen > nRestBytes)
            nLen = nRestBytes;
        RouterLinkFromReceiver(pRest, nRestBytes, 0, nLen, 0xF0, pLink);
        *pHop = Hop::Parallel;
        *piParallel = k;
        return ERR_OK;
    }
    /* Towards the parent, or to a sibling on the main net. */
    ROUTER_NETWORK *pMain = &pInst->mainNet;
    if (!pMain->bRegistered)
        return ERR_ROUTER_NO_ROUTE;
    // With a known parent link, whatever is not below this instance goes to the parent, a
    // sibling's datagram too. Only without one does the receiver itself supply the link address.
    if (pInst->parentLinkAddr.nLength > 0) {
        if (pInst->parentLinkAddr.nLength > NETWORK_ADDRESS_MAX_LEN)
            return ERR_NOBUFFER;
        *pLink = pInst->parentLinkAddr;
    } else {
        if (pMain->info.networkAddr.nLength > NETWORK_ADDRESS_MAX_LEN)
            return ERR_NOBUFFER;
        if (!RouterLinkFromReceiver(pRx, 2 * rx.nCount, pMain->iLinkOffset, pMain->info.networkAddr.nLength, pMain->byLinkMask, pLink))
            return ERR_ROUTER_NO_ROUTE;
    }
    *pHop = Hop::NextHop;
    *ppSlot = pMain;
    return ERR_OK;
}

// Copies the datagram, so the caller's buffer is free afterwards. ERR_OK means accepted for a
// later attempt, not sent. Needs the router lock, because the queue and the entry pool are shared.
RTS_RESULT QueueDatagram(ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pLink, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    // One slot can hold at most three of the five shared entries, so a stalled link leaves two for
    // the others.
    if (pSlot->nQueued >= ROUTER_QUEUE_PER_SLOT || ulSize > ROUTER_MAX_DATAGRAM || pSlot->hQueue == RTS_INVALID_HANDLE)
        return ERR_NOBUFFER;
    RTS_RESULT r = ERR_OK;
    auto *pEntry = static_cast<ROUTER_QUEUE_ENTRY *>(MemPoolGetBlock(g_router.hEntryPool, &r));
    if (pEntry == nullptr)
        return ERR_NOBUFFER;
    pEntry->addrTo = *pLink;
    pEntry->ulQueuedAt = SysTimeGetMs();
    pEntry->ulLength = ulSize;
    memcpy(pEntry->data, pData, ulSize);
    MemPoolAppendUsedBlockToPool(pEntry, pSlot->hQueue);
    // Counted only once the entry is linked. The change is atomic because sends without the lock
    // look at this number.
    __atomic_add_fetch(&pSlot->nQueued, 1, __ATOMIC_RELAXED);
    return ERR_OK;
}

void LogSend(const char *pszWhere, RTS_RESULT r, RTS_UI32 ulSize, RTS_UI64 hNetwork)
{
    if (!RouterLogsDatagrams(ROUTER_LOG_SENT))
        return;
    if (r == ERR_OK)
        LogAdd3(g_router.logFilter, LOG_DEBUG, ROUTER_LOG_SENT, 0, 0, "%s: %ld bytes sent to hNetwork %08lx", pszWhere,
                static_cast<long>(ulSize), static_cast<unsigned long>(hNetwork));
    else
        LogAdd3(g_router.logFilter, LOG_DEBUG, ROUTER_LOG_SENT, 0, 0, "%s: %ld bytes NOT sent by hNetwork %08lx", pszWhere,
                static_cast<long>(ulSize), static_cast<unsigned long>(hNetwork));
}

// Called with the router lock held and returns with it held. The message id and flags come from h,
// while the payload pointer already lies behind the header.
RTS_RESULT DeliverLocal(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pRxSlot, const NETWORK_ADDRESS *pSenderLink, const ROUTER_HEADER_FIELDS &h,
                        const RTS_UI8 *pPayload, RTS_UI32 ulSize, PEER_ADDRESS *pSender, PEER_ADDRESS *pReceiver)
{
    RTS_UI32 value = 0;
    if (h.bHandlerValue) {
        /* A 16-bit value for the receiving handler begins the payload: exactly two bytes come off. */
        if (RouterDecodeHandlerValue(pPayload, ulSize, &value)) {
            pPayload += ROUTER_HANDLER_VALUE_SIZE;
            ulSize -= ROUTER_HANDLER_VALUE_SIZE;
        } else {
            // If the two bytes cannot be decoded, the handler is still called, with value 1 and an
            // empty payload.
            value = 1;
            ulSize = 0;
        }
    }
    RTS_UI8 service = h.byServiceId;
    RTS_UI8 msgId = h.byMessageId;
    // A null receiving slot marks a datagram that came from this process.
    RTS_UI64 hNet = pRxSlot != nullptr ? pRxSlot->hNetwork : ROUTER_INVALID_NETWORK;
    switch (service) {
    case ROUTER_SERVICE_ADDRESS_REQUEST:
    case ROUTER_SERVICE_ADDRESS_NOTIFICATION: {
        // An update interval of 0 switches address notification off for the slot, so requests and
        // notifications are ignored there.
        if (pRxSlot == nullptr || pRxSlot->ulUpdateInterval == 0)
            return ERR_OK;
        RTS_RESULT r = RouterHandleAddressNotification(pInst, pRxSlot, pSenderLink, pRxSlot == &pInst->mainNet, service,
                                                       pPayload, ulSize);
        if (r == ERR_NOBUFFER) {
            RTS_UI32 now = SysTimeGetMs();
            // Backdates both times so that the slot is due at once: interval 60000 and now 200000
            // give 139999, an age of 60001. The pass time goes back by 1001 ms in the same way.
            pRxSlot->ulLastUpdate = now - pRxSlot->ulUpdateInterval - 1;
            g_router.ulLastPass = now - (ROUTER_PASS_INTERVAL_MS + 1);
        }
        return r == ERR_NS_NO_HANDLER ? r : ERR_OK;
    }
    case ROUTER_SERVICE_NS_REQUEST:
        if (g_router.pfNSServerHandleData == nullptr)
            return ERR_NS_NO_HANDLER;
        // The name service handlers run with the router lock still held here, unlike the channel
        // handler below.
        return g_router.pfNSServerHandleData(pInst, hNet, service, msgId, pSender, pReceiver, pPayload, ulSize, value);
    case ROUTER_SERVICE_NS_REPLY:
        if (g_router.pfNSClientHandleData == nullptr)
            return ERR_NS_NO_HANDLER;
        return g_router.pfNSClientHandleData(pInst, hNet, service, msgId, pSender, pReceiver, pPayload, ulSize, value);
    case ROUTER_SERVICE_CHANNEL: {
        // Read into a local before the lock is left, so that a change of the registration
        // meanwhile cannot replace it between test and call.
        PF_ROUTER_PROTOCOL_HANDLER pf = g_router.pfChannelMgrHandleData;
        if (pf == nullptr)
            return ERR_NS_NO_HANDLER;
        /* The channel layer sends its replies through the router and takes its own locks. */
        RouterUnlock();
        RTS_RESULT r = pf(pInst, hNet, service, msgId, pSender, pReceiver, pPayload, ulSize, value);
        // The callers go on using router state, so the lock must be held again on return.
        RouterLock();
        return r;
    }
    default:
        return ERR_NS_NO_HANDLER;
    }
}

// Sends a broadcast to each registered slot of the instance except the one it came from. Results
// are ignored, so a failing link does not keep the others from getting it, and a busy one may
// queue its copy.
void SendToInstanceNets(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pRxSlot, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    const NETWORK_ADDRESS bcast = {0, {}};
    for (RTS_I32 j = 0; j < pInst->nSubnets; j++) {
        ROUTER_NETWORK *pSub = &pInst->pSubnets[j];
        if (pSub->bRegistered && pSub != pRxSlot)
            RouterSendToNetwork(pSub, &bcast, pData, ulSize, 1);
    }
    if (pInst->mainNet.bRegistered && &pInst->mainNet != pRxSlot)
        RouterSendToNetwork(&pInst->mainNet, &bcast, pData, ulSize, 1);
}

RTS_RESULT RouteBroadcast(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pRxSlot, const NETWORK_ADDRESS *pSenderLink, const ROUTER_HEADER_FIELDS &h,
                          RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 nHeaderLength, PEER_ADDRESS *pReceiver, PEER_ADDRESS *pSender,
                          bool bExhausted)
{
    bool hasId = h.bHasPacketId;
    RTS_UI16 id = h.usPacketId;
    // The first sight of an id records it; a repeat within the lifetime is neither forwarded nor
    // delivered. Broadcasts without an id are not checked.
    if (g_router.bLoopDetection && hasId && RouterCheckLoop(id) == ERR_DUPLICATE)
        return ERR_OK;
    // A used-up hop count stops the spreading only; local delivery below still takes place.
    if (!bExhausted)
        SendToInstanceNets(pInst, pRxSlot, pData, ulSize);
    // The channel service is never delivered from a broadcast, only forwarded.
    if (h.byServiceId != ROUTER_SERVICE_CHANNEL) {
        RTS_RESULT r = DeliverLocal(pInst, pRxSlot, pSenderLink, h, pData + nHeaderLength, ulSize - nHeaderLength, pSender, pReceiver);
        // After such a failure the id is removed again, so that a repetition of the broadcast is
        // not discarded as a duplicate. The listed results mean that repeating would not help.
        if (r != ERR_OK && r != ERR_NS_MALFORMED && r != ERR_NS_NO_HANDLER && r != ERR_NS_VERSION && hasId)
            RouterForgetPacketId(id);
    }
    bool fromHere = pRxSlot == nullptr;
    // Mode 1 passes each broadcast on to the other instances, mode 2 only those that start in this
    // process.
    if (bExhausted || !(g_router.iParallelRouting == 1 || (g_router.iParallelRouting == 2 && fromHere)))
        return ERR_OK;
    for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
        ROUTER_INSTANCE *pOther = RouterInstance(i);
        if (pOther == pInst || !RouterInstanceInUse(pOther))
            continue;
        // Each instance gets its own copy, because the new sender can change the header length
        // while pData must stay intact for the next round.
        RTS_UI8 copy[ROUTER_MAX_DATAGRAM];
        RTS_UI32 nCopy = 0;
        if (RouterRewriteBroadcastForParallel(pData, ulSize, nHeaderLength, pSender, pInst, pOther, copy, &nCopy) == ERR_OK)
            SendToInstanceNets(pOther, pRxSlot, copy, nCopy);
    }
    return ERR_OK;
}

/* Writes a new sender for a datagram that passes from instance A to B: B's own address, then A's
   nibble merged into the first byte of the old sender or in a word of its own. */
bool BuildParallelSender(const PEER_ADDRESS &oldSender, const ROUTER_INSTANCE *pFrom, const ROUTER_INSTANCE *pTo, RTS_UI8 *pOut,
                         RTS_UI32 *pnWords)
{
    // Instance 1 with an offset of 12 gives 13, written as D0 in the first byte. Values above 15
    // do not fit into a nibble.
    RTS_UI32 nibble = static_cast<RTS_UI32>(pFrom->iIndex + g_router.iParallelOffset);
    if (nibble > 15)
        return false;
    // Merging needs a free nibble and at least one old sender word to hold it; otherwise the
    // nibble gets its own word.
    bool merged = RouterNibbleFits(pFrom) && oldSender.nCount > 0;
    // With B's address 12 34, nibble 13 and old sender 00 2A, the merged form is 12 34 D0 2A, two
    // words; with a separate word it is 12 34 D0 00 00 2A, three words.
    RTS_UI32 n = pTo->ownAddr.nCount + (merged ? 0 : 1) + oldSender.nCount;
    if (n > MAX_NODEADDR_LEN || pTo->ownAddr.nCount > MAX_NODEADDR_LEN)
        return false;
    RTS_UI8 *p = pOut;
    memcpy(p, pTo->ownAddr.address, 2 * pTo->ownAddr.nCount);
    p += 2 * pTo->ownAddr.nCount;
    if (!merged) {
        p[0] = static_cast<RTS_UI8>(nibble << 4);
        p[1] = 0;
        p += 2;
    }
    if (oldSender.nCount > 0)
        memcpy(p, oldSender.pAddress, 2 * oldSender.nCount);
    if (merged)
        p[0] = static_cast<RTS_UI8>((p[0] & 0x0F) | (nibble << 4));
    *pnWords = n;
    return true;
}

} // namespace

// Tests an id and remembers it in the same pass, so a new id must be asked about only once per
// datagram. Needs the router lock.
RTS_RESULT RouterCheckLoop(RTS_UI16 usPacketId)
{
    RTS_UI32 now = SysTimeGetMs();
    bool seen = false;
    RTS_I32 lastFree = -1, oldest = -1;
    for (RTS_I32 i = 0; i < ROUTER_LOOP_ENTRIES; i++) {
        ROUTER_LOOP_ENTRY &e = g_router.loop[i];
        // Expiry happens during the scan. An entry's age counts from its first sight, as a
        // duplicate does not refresh it.
        if (e.usPacketId != 0 && now - e.ulTime > ROUTER_LOOP_LIFETIME_MS)
            e.usPacketId = 0;
        if (e.usPacketId == 0) {
            lastFree = i;
            continue;
        }
        // The scan goes on after a match, so that the remaining outdated entries are freed as
        // well.
        if (e.usPacketId == usPacketId)
            seen = true;
        // Comparing ages instead of raw times keeps the order right when the millisecond clock
        // wraps.
        if (oldest < 0 || now - e.ulTime > now - g_router.loop[oldest].ulTime)
            oldest = i;
    }
    if (seen)
        return ERR_DUPLICATE;
    // With all 20 entries in use the oldest is overwritten, and a repeat of that id would then
    // pass as new.
    RTS_I32 slot = lastFree >= 0 ? lastFree : oldest;
    g_router.loop[slot] = ROUTER_LOOP_ENTRY{usPacketId, now};
    return ERR_OK;
}

// Undoes RouterCheckLoop for a broadcast whose local handling failed, by marking its entry free.
void RouterForgetPacketId(RTS_UI16 usPacketId)
{
    for (auto &e : g_router.loop) {
        if (e.usPacketId == usPacketId)
            e.usPacketId = 0;
    }
}

namespace {

/* The sends of this thread that are inside a driver, innermost first: a driver that takes its own
   interface out from inside its send must not wait for that send. */
struct SendFrame {
    // Compared by pointer only, to tell which slot the send belongs to.
    const ROUTER_NETWORK *pSlot;
    // Frames live on the stack of CallDriver and link outwards, so nested sends need no
    // allocation.
    const SendFrame *pOuter;
    bool bCounted; /* pinned by the slot's send count, not by the thread's pin */
};
// Separate for each thread, so it needs no lock.
thread_local const SendFrame *t_pSends = nullptr;

// Counts only frames that raised the slot's send count. Pins are left out, since
// RouterSlotPinnedByOthers already disregards this thread's own.
RTS_I32 OwnSends(const ROUTER_NETWORK *pSlot)
{
    RTS_I32 n = 0;
    for (const SendFrame *f = t_pSends; f != nullptr; f = f->pOuter)
        n += f->pSlot == pSlot && f->bCounted ? 1 : 0;
    return n;
}

/* Calls the driver without the router lock. The slot stays pinned by its send count (or, with
   pSending null, by the thread's pin), so that an unregistration returns only once the driver is no
   longer used for it. */
RTS_RESULT CallDriver(ROUTER_NETWORK *pSlot, RTS_I32 *pSending, PF_ROUTER_DRIVER_SEND pfSend, RTS_UI64 hDriver,
                      const NETWORK_ADDRESS *pLink, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    // The caller must have pinned the slot beforehand; the frame records which kind of pin has to
    // be released.
    const SendFrame frame{pSlot, t_pSends, pSending != nullptr};
    t_pSends = &frame;
    RTS_RESULT r = pfSend(hDriver, *pLink, pData, ulSize);
    // The frame is removed before the pin is released, so the list never names a send that is no
    // longer pinned.
    t_pSends = frame.pOuter;
    if (pSending != nullptr)
        __atomic_sub_fetch(pSending, 1, __ATOMIC_RELEASE);
    else
        RouterUnpinSlot();
    return r;
}

// Expects the lock held and returns with it held; in between the slot's fields may change.
RTS_RESULT SendUnlocked(ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pLink, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    // The function and handle are copied while the lock is held, as an unregistration may
    // overwrite the slot once it is left.
    const PF_ROUTER_DRIVER_SEND pfSend = pSlot->info.pfSend;
    const RTS_UI64 hDriver = pSlot->info.hDriver;
    RTS_I32 *pSending = RouterSendCount(pSlot);
    // Must come before the unlock: otherwise RouterWaitForSends could find a count of 0 and return
    // just before the driver is entered.
    __atomic_add_fetch(pSending, 1, __ATOMIC_ACQ_REL);
    RouterUnlock();
    RTS_RESULT r = CallDriver(pSlot, pSending, pfSend, hDriver, pLink, pData, ulSize);
    RouterLock();
    return r;
}

/* A datagram for a driver whose header views were decoded from it already (lock held). */
RTS_RESULT SendDecoded(ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pLink, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 bQueue,
                       const PEER_ADDRESS &rx, const PEER_ADDRESS &tx, ROUTER_DEFERRED_SEND *pTail)
{
    if (pSlot == nullptr || !pSlot->bRegistered)
        return ERR_ROUTER_NO_ROUTE;
    // A datagram that fails the acceptance rules is not handed to a driver, even when this router
    // built it.
    if (RouterCheckDatagram(pData, ulSize, &rx, &tx) != ERR_OK)
        return ERR_ROUTER_NO_ROUTE;
    // A unicast must not go out to the link's broadcast address; broadcasts and relative datagrams
    // are exempt from this test.
    if (rx.nType == PEER_ADDRESS_ABSOLUTE && rx.nCount > 0 &&
        RouterIsLinkBroadcast(pLink, pSlot->info.nAddrBitLength, pSlot->info.usBlkDrvType) != ERR_OK)
        return ERR_ROUTER_NO_ROUTE;
    /* Behind datagrams already waiting, so that their order is kept. */
    if (bQueue && pSlot->nQueued > 0)
        return QueueDatagram(pSlot, pLink, pData, ulSize);
    if (pSlot->info.pfSend == nullptr)
        return ERR_ROUTER_NO_ROUTE;
    if (pTail != nullptr) {
        RTS_I32 *pSending = RouterSendCount(pSlot);
        // The pin taken here is released by CallDriver in RouterFinishSend. A deferred send that
        // is never finished would keep RouterWaitForSends waiting.
        __atomic_add_fetch(pSending, 1, __ATOMIC_ACQ_REL);
        *pTail = ROUTER_DEFERRED_SEND{pSlot, pSending, pSlot->info.pfSend, pSlot->info.hDriver, pSlot->hNetwork, *pLink, pData, ulSize, bQueue};
        return ERR_OK;
    }
    RTS_RESULT r = SendUnlocked(pSlot, pLink, pData, ulSize);
    LogSend("SendToNetwork", r, ulSize, pSlot->hNetwork);
    /* The interface may have gone while the driver sent: then nothing is queued for it. */
    if (r == ERR_NOBUFFER && bQueue && pSlot->bRegistered)
        return QueueDatagram(pSlot, pLink, pData, ulSize);
    return r;
}

} // namespace

// For callers that have only the bytes: the header is decoded here, and without a tail the driver
// is called before returning.
RTS_RESULT RouterSendToNetwork(ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pLink, const RTS_UI8 *pData, RTS_UI32 ulSize,
                               RTS_UI32 bQueue)
{
    if (pSlot == nullptr || !pSlot->bRegistered)
        return ERR_ROUTER_NO_ROUTE;
    PEER_ADDRESS rx, tx;
    if (RouterGetBlkAddresses(pData, ulSize, &rx, &tx, nullptr) != ERR_OK)
        return ERR_ROUTER_NO_ROUTE;
    return SendDecoded(pSlot, pLink, pData, ulSize, bQueue, rx, tx, nullptr);
}

// Must be called for each deferred send, since it releases the pin. With nothing deferred it
// returns ERR_OK.
RTS_RESULT RouterFinishSend(ROUTER_DEFERRED_SEND *pSend)
{
    ROUTER_NETWORK *pSlot = pSend->pSlot;
    if (pSlot == nullptr)
        return ERR_OK;
    // Cleared first, so that a second call neither sends again nor releases the pin twice.
    pSend->pSlot = nullptr;
    RTS_RESULT r = CallDriver(pSlot, pSend->pSending, pSend->pfSend, pSend->hDriver, &pSend->link, pSend->pData, pSend->ulSize);
    LogSend("SendToNetwork", r, pSend->ulSize, pSend->hNetwork);
    // Only a full driver with queueing allowed goes on to the queue; other results reach the
    // caller unchanged.
    if (r != ERR_NOBUFFER || !pSend->bQueue)
        return r;
    /* The interface may have gone while the driver sent: then nothing is queued for it. */
    RouterLockGuard lock;
    return pSlot->bRegistered ? QueueDatagram(pSlot, &pSend->link, pSend->pData, pSend->ulSize) : r;
}

void RouterWaitForSends(ROUTER_NETWORK *pSlot)
{
    // A driver that takes its slot out from inside its own counted send sees count 1 and own 1, so
    // it does not wait for itself.
    const RTS_I32 own = OwnSends(pSlot);
    for (RTS_UI32 round = 0; __atomic_load_n(RouterSendCount(pSlot), __ATOMIC_SEQ_CST) > own || RouterSlotPinnedByOthers(pSlot); round++) {
        // The lock is given up in each round, so that a driver still sending can finish work that
        // needs it.
        RouterUnlock();
        // The first 64 rounds only yield, as most sends are short; after that each round sleeps
        // 200 microseconds to spare the processor.
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        RouterLock();
    }
}

// Drops waiting datagrams unsent and returns their blocks to the shared entry pool, where other
// slots can use them. Needs the lock, like the other queue operations.
void RouterFlushQueue(ROUTER_NETWORK *pSlot)
{
    if (pSlot->hQueue == nullptr || pSlot->hQueue == RTS_INVALID_HANDLE)
        return;
    // The first block is fetched anew each time, because the previous one has just left the list.
    for (void *p = MemPoolGetFirstBlock(pSlot->hQueue, nullptr); p != nullptr; p = MemPoolGetFirstBlock(pSlot->hQueue, nullptr)) {
        MemPoolRemoveUsedBlockFromPool(p, pSlot->hQueue);
        MemPoolPutBlock(p);
    }
    __atomic_store_n(&pSlot->nQueued, 0, __ATOMIC_RELAXED);
}

namespace {

void CheckSlotQueue(ROUTER_NETWORK *pSlot)
{
    void *p = MemPoolGetFirstBlock(pSlot->hQueue, nullptr);
    while (p != nullptr) {
        auto *pEntry = static_cast<ROUTER_QUEUE_ENTRY *>(p);
        // Stays true when the slot has no usable driver, so that its entries are discarded instead
        // of waiting for their lifetime.
        bool done = true;
        if (pSlot->bRegistered && pSlot->info.pfSend != nullptr) {
            RTS_RESULT r = pSlot->info.pfSend(pSlot->info.hDriver, pEntry->addrTo, pEntry->data, pEntry->ulLength);
            LogSend("CheckQueue", r, pEntry->ulLength, pSlot->hNetwork);
            done = r == ERR_OK;
        }
        // A failed entry remains for later passes until it is older than 3000 ms, then it is
        // dropped.
        if (done || SysTimeGetMs() - pEntry->ulQueuedAt > ROUTER_QUEUE_LIFETIME_MS) {
            MemPoolRemoveUsedBlockFromPool(p, pSlot->hQueue);
            MemPoolPutBlock(p);
            __atomic_sub_fetch(&pSlot->nQueued, 1, __ATOMIC_RELAXED);
            // The removed block cannot be used to step on, so the walk starts again at the front;
            // entries that stayed are tried again.
            p = MemPoolGetFirstBlock(pSlot->hQueue, nullptr);
        } else {
            p = MemPoolGetNextBlock(pSlot->hQueue, p, nullptr);
        }
    }
}

} // namespace

// Visits only slots with waiting datagrams, so a pass over idle slots costs one comparison each.
void RouterCheckQueues(void)
{
    for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
        ROUTER_INSTANCE *pInst = RouterInstance(i);
        if (pInst->mainNet.nQueued > 0)
            CheckSlotQueue(&pInst->mainNet);
        for (RTS_I32 j = 0; j < pInst->nSubnets; j++) {
            if (pInst->pSubnets[j].nQueued > 0)
                CheckSlotQueue(&pInst->pSubnets[j]);
        }
    }
}

// Rewrites in place and can make the datagram longer, so pData needs room for ROUTER_MAX_DATAGRAM
// bytes. On success the views, the header length and the size describe the new form; on failure
// the datagram is untouched.
RTS_RESULT RouterRewriteForParallel(RTS_UI8 *pData, RTS_UI32 *pulSize, const ROUTER_INSTANCE *pFrom, const ROUTER_INSTANCE *pTo,
                                    PEER_ADDRESS *pReceiver, PEER_ADDRESS *pSender, RTS_UI32 *pnHeaderLength)
{
    if (pReceiver->nType != PEER_ADDRESS_ABSOLUTE)
        return ERR_NOT_SUPPORTED;
    if (pFrom->iIndex + g_router.iParallelOffset >= 16)
        return ERR_FAILED;
    /* Receiver: A's own words (and B's nibble word when it had one) come off. */
    RTS_UI32 drop = pFrom->ownAddr.nCount;
    // With A's address 12 34, nibble 13 for B and B's node 00 2A, the merged receiver 12 34 D0 2A
    // loses one word; 12 34 D0 00 00 2A loses two. Both become 00 2A.
    bool merged = RouterNibbleFits(pTo);
    if (!merged)
        drop++;
    /* A unicast must not turn into a broadcast of the other instance. */
    if (pReceiver->nCount <= drop)
        return ERR_FAILED;
    // Both new addresses are built in local buffers, because the old ones are views into pData and
    // would be overwritten.
    RTS_UI8 rx[2 * MAX_NODEADDR_LEN];
    RTS_UI32 nRx = pReceiver->nCount - drop;
    memcpy(rx, reinterpret_cast<const RTS_UI8 *>(pReceiver->pAddress) + 2 * drop, 2 * nRx);
    if (merged && nRx > 0)
        rx[0] &= 0x0F;
    RTS_UI8 tx[2 * MAX_NODEADDR_LEN];
    RTS_UI32 nTx = 0;
    if (!BuildParallelSender(*pSender, pFrom, pTo, tx, &nTx))
        return ERR_FAILED;
    RTS_UI32 fixed = RouterHeaderFixedLength(pData);
    RTS_UI32 hl = fixed + 2 * (nRx + nTx);
    // The payload starts at a multiple of four: fixed length 6 with one receiver and one sender
    // word gives 10, padded to 12.
    if (hl % 4 != 0)
        hl += 2;
    RTS_UI32 payload = *pulSize - *pnHeaderLength;
    if (hl + payload > ROUTER_MAX_DATAGRAM)
        return ERR_FAILED;
    /* The payload moves first (it may overlap the new addresses), then the addresses. */
    memmove(pData + hl, pData + *pnHeaderLength, payload);
    RouterHeaderSetAddressLengths(pData, nTx, nRx);
    memcpy(pData + fixed, rx, 2 * nRx);
    memcpy(pData + fixed + 2 * nRx, tx, 2 * nTx);
    if ((fixed + 2 * (nRx + nTx)) % 4 != 0) {
        // These two bytes may still hold old address or payload data, so the padding is cleared.
        pData[hl - 2] = 0;
        pData[hl - 1] = 0;
    }
    *pReceiver = PEER_ADDRESS{PEER_ADDRESS_ABSOLUTE, 0, nRx, reinterpret_cast<const RTS_UI16 *>(pData + fixed)};
    *pSender = PEER_ADDRESS{PEER_ADDRESS_ABSOLUTE, 0, nTx, reinterpret_cast<const RTS_UI16 *>(pData + fixed + 2 * nRx)};
    *pnHeaderLength = hl;
    *pulSize = hl + payload;
    return ERR_OK;
}

// Writes the changed broadcast to pOut and leaves pData alone. The receiver stays empty, so only
// the sender is replaced.
RTS_RESULT RouterRewriteBroadcastForParallel(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 nHeaderLength,
                                             const PEER_ADDRESS *pSender, const ROUTER_INSTANCE *pFrom,
                                             const ROUTER_INSTANCE *pTo, RTS_UI8 *pOut, RTS_UI32 *pulOutSize)
{
    if (pSender->nType != PEER_ADDRESS_ABSOLUTE)
        return ERR_NOT_SUPPORTED;
    RTS_UI8 tx[2 * MAX_NODEADDR_LEN];
    RTS_UI32 nTx = 0;
    // Fails when the lengthened sender no longer fits an address; RouteBroadcast then skips that
    // instance.
    if (!BuildParallelSender(*pSender, pFrom, pTo, tx, &nTx))
        return ERR_FAILED;
    RTS_UI32 fixed = RouterHeaderFixedLength(pData); /* a packet id in the fixed part comes along */
    RTS_UI32 hl = fixed + 2 * nTx;
    RTS_UI32 pad = hl % 4 != 0 ? 2 : 0;
    RTS_UI32 payload = ulSize - nHeaderLength;
    // The longer sender can push a nearly full datagram over the limit, which is tested before
    // anything is written.
    if (hl + pad + payload > ROUTER_MAX_DATAGRAM)
        return ERR_FAILED;
    memcpy(pOut, pData, fixed);
    RouterHeaderSetAddressLengths(pOut, nTx, 0);
    memcpy(pOut + fixed, tx, 2 * nTx);
    if (pad != 0) {
        pOut[hl] = 0;
        pOut[hl + 1] = 0;
    }
    memcpy(pOut + hl + pad, pData + nHeaderLength, payload);
    *pulOutSize = hl + pad + payload;
    return ERR_OK;
}

// Runs with the lock held and may change pData, the hop field included. The packet id and service
// are taken from h, so they stay valid through a rewrite.
RTS_RESULT RouterRoutePacket(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pRxSlot, const ROUTER_HEADER_FIELDS &h, PEER_ADDRESS *pReceiver,
                             PEER_ADDRESS *pSender, const NETWORK_ADDRESS *pSenderLink, RTS_UI8 *pData, RTS_UI32 ulSize,
                             RTS_UI32 nHeaderLength, RTS_UI32 bQueue, ROUTER_DEFERRED_SEND *pTail)
{
    Hop hop = Hop::Local;
    ROUTER_NETWORK *pNext = nullptr;
    RTS_I32 k = -1;
    NETWORK_ADDRESS link = {0, {}};
    RTS_RESULT r = ERR_OK;
    if (pReceiver->nType == PEER_ADDRESS_ABSOLUTE) {
        if (pReceiver->nCount == 0)
            hop = Hop::Broadcast;
        else if (pReceiver->nCount == pInst->ownAddr.nCount &&
                 memcmp(pReceiver->pAddress, pInst->ownAddr.address, 2 * pReceiver->nCount) == 0)
            hop = Hop::Local;
        else
            r = FindNextHop(pInst, *pReceiver, &hop, &pNext, &k, &link);
    } else if (pReceiver->nType == PEER_ADDRESS_RELATIVE) {
        RTS_I32 off = pReceiver->nOffset;
        // The offset counts the words already consumed. Equal to the count, the path is used up
        // and the datagram is for this instance.
        if (off < 0 || static_cast<RTS_UI32>(off) > pReceiver->nCount) {
            r = ERR_ROUTER_NO_ROUTE;
        } else if (static_cast<RTS_UI32>(off) < pReceiver->nCount) {
            const RTS_UI8 *pWord = Bytes(*pReceiver) + 2 * off;
            RTS_I32 n = pWord[0] >> 4;
            ROUTER_NETWORK *pSub = n < pInst->nSubnets ? &pInst->pSubnets[n] : nullptr;
            RTS_UI32 nAvail = 2 * (pReceiver->nCount - static_cast<RTS_UI32>(off));
            // The subnet's part must be exactly the rest of the path, because RouterCheckDatagram
            // lets relative datagrams out only with the path consumed.
            if (pSub == nullptr || !pSub->bRegistered || off + static_cast<RTS_I32>(pSub->nPartWords) != static_cast<RTS_I32>(pReceiver->nCount) ||
                !RouterLinkFromReceiver(pWord, nAvail, pSub->iLinkOffset, pSub->info.networkAddr.nLength, pSub->byLinkMask, &link)) {
                r = ERR_ROUTER_NO_ROUTE;
            } else {
                // Offset 0 with one receiver word and a one-word part becomes 1, and the sender's
                // offset -1.
                off += static_cast<RTS_I32>(pSub->nPartWords);
                pReceiver->nOffset = off;
                pSender->nOffset = -off;
                hop = Hop::NextHop;
                pNext = pSub;
            }
        }
        // A relative datagram carries its offset in the hop field, so this updates the path
        // position and is no countdown.
        if (r == ERR_OK)
            RouterSetHopField(pData, static_cast<RTS_UI32>(pReceiver->nOffset));
    } else {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_DEBUG, 0, 0, "Invalid addressType <type>%d</type>", static_cast<int>(pReceiver->nType));
        r = ERR_FAILED;
    }
    if (r != ERR_OK)
        return r;

    bool exhausted = false;
    if (pReceiver->nType == PEER_ADDRESS_ABSOLUTE) {
        // Hop count 1 becomes 0: the datagram may still be delivered here but goes no further. A
        // count that is 0 already is treated the same.
        RTS_UI32 hops = RouterHopCount(pData);
        if (hops != 0)
            RouterSetHopField(pData, --hops);
        exhausted = hops == 0;
    }
    switch (hop) {
    case Hop::Local:
        return DeliverLocal(pInst, pRxSlot, pSenderLink, h, pData + nHeaderLength, ulSize - nHeaderLength, pSender, pReceiver);
    case Hop::Broadcast:
        return RouteBroadcast(pInst, pRxSlot, pSenderLink, h, pData, ulSize, nHeaderLength, pReceiver, pSender, exhausted);
    case Hop::Parallel: {
        // An exhausted datagram is dropped quietly with ERR_OK, not reported as a missing route.
        if (exhausted)
            return ERR_OK;
        ROUTER_INSTANCE *pK = RouterInstance(k);
        if (RouterRewriteForParallel(pData, &ulSize, pInst, pK, pReceiver, pSender, &nHeaderLength) != ERR_OK)
            return ERR_ROUTER_NO_ROUTE;
        // The other instance routes the rewritten datagram afresh. Each such step lowers the hop
        // count again, so passing between instances comes to an end. The link taken from the
        // receiver serves as sender link there.
        return RouterRoutePacket(pK, pRxSlot, h, pReceiver, pSender, &link, pData, ulSize, nHeaderLength, bQueue, pTail);
    }
    case Hop::NextHop:
        if (exhausted)
            return ERR_OK;
        /* Never back up the main net a datagram came from. */
        if (!pNext->bRegistered || (pNext == &pInst->mainNet && pNext == pRxSlot))
            return ERR_ROUTER_NO_ROUTE;
        /* The views were decoded from this datagram and follow its rewrites: no second decode. */
        return SendDecoded(pNext, &link, pData, ulSize, bQueue, *pReceiver, *pSender, pTail);
    }
    return ERR_FAILED;
}
