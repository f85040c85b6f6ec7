// Address notification between a parent router and its children (services 1 and 2), the periodic
// pass that requests and announces addresses, and the payload-size queries of the channel layer
// and the name service.
#include "RouterInternal.h"
#include "wire/RouterAddressNotification.h"
#include "ComponentIds.h"
#include "SysTime.h"

#include <string.h>

namespace {

// Derives an instance's own address from what its parent announces, passes addresses on to the
// children, and tells callers how much payload fits behind a header. RouterAddressUpdateCycle
// collects the due slots, then asks upwards through main nets and announces downwards on subnets,
// both by way of RouterSendToInterface. A notification arriving on the main net becomes a new own
// address, which RouterSetAddresses stores and publishes under the lock. A request arriving from a
// subnet is answered with a notification. The size queries that take a destination depend on the
// own address stored this way.
bool SameLink(const NETWORK_ADDRESS &a, const NETWORK_ADDRESS &b)
{
    return a.nLength == b.nLength && (a.nLength > NETWORK_ADDRESS_MAX_LEN || memcmp(a.address, b.address, a.nLength) == 0);
}

// The count is tested before memcmp so that the comparison stays inside the arrays; two addresses
// with equal but overlong counts are reported as different.
bool SameNode(const NODE_ADDRESS &a, const NODE_ADDRESS &b)
{
    return a.nCount == b.nCount && a.nCount <= MAX_NODEADDR_LEN && memcmp(a.address, b.address, 2 * a.nCount) == 0;
}

/* Sends a router service datagram on one slot of an instance. */
RTS_RESULT RouterSendToInterface(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pSlot, RTS_UI8 byService, RTS_UI8 byMessageId,
                                 RTS_UI32 ulPriority, const RTS_UI8 *pPayload, RTS_UI32 ulSize, RTS_UI32 bQueue)
{
    if (pSlot == nullptr || !pSlot->bRegistered || pPayload == nullptr ||
        (byService != ROUTER_SERVICE_ADDRESS_REQUEST && byService != ROUTER_SERVICE_ADDRESS_NOTIFICATION))
        return ERR_PARAMETER;
    if (pSlot == &pInst->mainNet) {
        /* A link broadcast that goes no further than the neighbours: hop count 1. */
        RouterLockGuard lock;
        RTS_UI8 buf[ROUTER_MAX_DATAGRAM];
        memset(buf, 0, sizeof(buf));
        // An absolute receiver without words is what RouterCheckDatagram and RouterRoutePacket
        // take as a broadcast.
        PEER_ADDRESS rx = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
        PEER_ADDRESS tx;
        RTS_UI32 hl = 0;
        RTS_RESULT r = RouterBuildHeader(buf, pInst, &rx, byService, byMessageId, ulPriority, &hl, &tx);
        if (r != ERR_OK)
            return r;
        // Comparing the remaining room avoids the sum hl + ulSize, which could wrap for a huge
        // ulSize.
        if (ROUTER_MAX_DATAGRAM - hl < ulSize)
            return ERR_ROUTER_TOO_LONG;
        memcpy(buf + hl, pPayload, ulSize);
        // RouterCheckDatagram accepts an empty receiver for these two services only with hop count
        // 1; with another value RouterSendToNetwork would refuse the datagram.
        RouterSetHopField(buf, 1);
        const NETWORK_ADDRESS bcast = {0, {}};
        return RouterSendToNetwork(pSlot, &bcast, buf, hl + ulSize, bQueue);
    }
    /* On a subnet: relative to the subnet's part with every link-address bit set. */
    RTS_UI8 part[2 * MAX_NODEADDR_LEN];
    RTS_UI32 n = 2 * pSlot->nPartWords;
    if (n == 0 || n > sizeof(part))
        return ERR_PARAMETER;
    memset(part, 0xFF, n);
    // The link address starts at a later byte, so the bytes before it are cleared and the first
    // carries the subnet nibble: two bytes, offset 1 and prefix 0x20 give 20 FF.
    if (pSlot->iLinkOffset >= 1) {
        memset(part, 0, static_cast<size_t>(pSlot->iLinkOffset));
        part[0] = pSlot->bySubnetPrefix;
    } else {
        // The nibble shares the first link byte, whose low half stays all ones: two bytes with
        // prefix 0x20 give 2F FF.
        part[0] = static_cast<RTS_UI8>(pSlot->bySubnetPrefix | 0x0F);
    }
    PEER_ADDRESS rx = {PEER_ADDRESS_RELATIVE, 0, pSlot->nPartWords, reinterpret_cast<const RTS_UI16 *>(part)};
    return RouterSend2(pInst, &rx, byService, byMessageId, ulPriority, pPayload, ulSize, bQueue);
}

} // namespace

RTS_RESULT RouterSendAddressRequest(ROUTER_INSTANCE *pInst)
{
    // A request has no payload, but RouterSendToInterface rejects a null pointer even for size 0.
    static const RTS_UI8 kEmpty[1] = {0};
    return RouterSendToInterface(pInst, &pInst->mainNet, ROUTER_SERVICE_ADDRESS_REQUEST, 0, 1, kEmpty, 0, 0);
}

// The notification is filled in under the lock, so that address, prefix and free bits belong to
// one state; the lock is left before the send.
RTS_RESULT RouterSendAddressNotification(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pSlot)
{
    ADDRESS_NOTIFICATION n;
    memset(&n, 0, sizeof(n));
    {
        RouterLockGuard lock;
        if (pSlot == nullptr || !pSlot->bRegistered || pInst->ownAddr.nCount > MAX_NODEADDR_LEN)
            return ERR_FAILED;
        n.byFormat = ADDRESS_NOTIFICATION_FORMAT;
        n.byFreeBitsValid = 1;
        n.byReserved = 4;
        n.byAddrWords = static_cast<RTS_UI8>(pInst->ownAddr.nCount);
        memcpy(n.address, pInst->ownAddr.address, 2 * pInst->ownAddr.nCount);
        // The child places these four bits directly behind the parent's address, and FindNextHop
        // reads the same nibble to choose the subnet on the way down.
        n.prefix[0] = pSlot->bySubnetPrefix;
        n.byPrefixBits = 4;
        n.byFreeBits = RouterGetFreeBits(pInst);
    }
    return RouterSendToInterface(pInst, pSlot, ROUTER_SERVICE_ADDRESS_NOTIFICATION, 0, 1, reinterpret_cast<const RTS_UI8 *>(&n),
                                 sizeof(n), 0);
}

RTS_RESULT RouterSetAddresses(ROUTER_INSTANCE *pInst, const NODE_ADDRESS *pOwn, const NODE_ADDRESS *pParent,
                              const NETWORK_ADDRESS *pParentLink, RTS_UI8 byFreeBits)
{
    RouterLockGuard lock;
    // Compared before the old values are overwritten. A change of the free bits alone does not
    // count and is not logged.
    bool changed = !SameNode(pInst->parentAddr, *pParent) || !SameNode(pInst->ownAddr, *pOwn) ||
                   !SameLink(pInst->parentLinkAddr, *pParentLink);
    pInst->ownAddr = *pOwn;
    pInst->parentAddr = *pParent;
    pInst->parentLinkAddr = *pParentLink;
    pInst->byFreeBits = byFreeBits;
    // Forwarding without the lock works on published routes, so this must follow the assignments
    // and happen before the lock is left.
    RouterPublishRoutes();
    if (changed)
        RouterLogAddress(pInst);
    return ERR_OK;
}

RTS_RESULT RouterHandleAddressNotification(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pSenderLink,
                                           bool bMainNet, RTS_UI8 byServiceId, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    // A request is a child's question to its parent, so one heard on the main net needs no answer
    // from here.
    if (byServiceId == ROUTER_SERVICE_ADDRESS_REQUEST)
        return bMainNet ? ERR_OK : RouterSendAddressNotification(pInst, pSlot);
    if (byServiceId != ROUTER_SERVICE_ADDRESS_NOTIFICATION)
        return ERR_NS_NO_HANDLER;
    if (!bMainNet) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, 0, 0,
               "Received an addressnotification from subnet <name>%s</name>. => Multiple parent nodes in this subnet!",
               pSlot->info.szName);
        return ERR_OK;
    }
    // A notification that is too short, of another format or out of range is dropped with ERR_OK,
    // and the stored addresses stay as they are.
    if (pData == nullptr || ulSize < ADDRESS_NOTIFICATION_SIZE)
        return ERR_OK;
    ADDRESS_NOTIFICATION n;
    memcpy(&n, pData, sizeof(n));
    if (n.byFormat != ADDRESS_NOTIFICATION_FORMAT)
        return ERR_OK;
    /* The prefix field holds 32 bits; a longer prefix cannot be taken. */
    RTS_UI32 p = n.byPrefixBits;
    if (p > ADDRESS_NOTIFICATION_PREFIX_BITS_MAX || n.byAddrWords > MAX_NODEADDR_LEN)
        return ERR_OK;
    RTS_UI32 b = pSlot->info.nAddrBitLength;
    // Words for prefix and link together, rounded up: 4 + 8 bits give 27 / 16 = 1, and 4 + 16 bits
    // give 35 / 16 = 2.
    RTS_UI32 e = (p + b + 15) / 16;
    if (n.byAddrWords + e > MAX_NODEADDR_LEN)
        return ERR_OK;
    RTS_UI32 nPrefix = (p + 7) / 8;
    RTS_UI32 nLink = (b + 7) / 8;
    NODE_ADDRESS own = {};
    own.nCount = n.byAddrWords + e;
    RTS_UI8 *pOwn = reinterpret_cast<RTS_UI8 *>(own.address);
    // The own address is the parent's words followed by the part: parent 12 34, prefix 0x10 of 4
    // bits and the 8-bit link 2A give 12 34 10 2A, two words.
    memcpy(pOwn, n.address, 2 * n.byAddrWords);
    RTS_UI8 *pPart = pOwn + 2 * n.byAddrWords;
    memcpy(pPart, n.prefix, nPrefix);
    /* The own link address right-aligned; it may share the last prefix byte. */
    const NETWORK_ADDRESS &link = pSlot->info.networkAddr;
    // Limited by the bit length, by the bytes the link has and by the size of the part, so that
    // neither index in the loop below falls under zero.
    RTS_UI32 take = nLink < link.nLength ? nLink : link.nLength;
    if (take > 2 * e)
        take = 2 * e;
    // Merging with OR keeps a prefix nibble in a shared byte: prefix 0x10 and the 12-bit link 0A
    // BC give 1A BC.
    for (RTS_UI32 i = 0; i < take; i++)
        pPart[2 * e - take + i] |= link.address[link.nLength - take + i];
    NODE_ADDRESS parent = {};
    parent.nCount = n.byAddrWords;
    memcpy(parent.address, n.address, 2 * n.byAddrWords);
    // Length 0 stands for an unknown parent link; FindNextHop then takes the link address from the
    // receiver.
    NETWORK_ADDRESS parentLink = pSenderLink != nullptr ? *pSenderLink : NETWORK_ADDRESS{0, {}};
    return RouterSetAddresses(pInst, &own, &parent, &parentLink, n.byFreeBitsValid != 0 ? n.byFreeBits : 0);
}

// Works in three phases: collect under the lock, send without holding it here, then take the lock
// again to record the outcome.
void RouterAddressUpdateCycle(void)
{
    struct Due {
        ROUTER_INSTANCE *pInst;
        ROUTER_NETWORK *pSlot;
        bool sent;
    };
    // Slots that find no room in these arrays keep their old update time and so remain due.
    Due mains[16];
    Due subnets[15];
    RTS_I32 nMains = 0, nSubnets = 0;
    RTS_UI32 now;
    {
        RouterLockGuard lock;
        now = SysTimeGetMs();
        for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
            ROUTER_INSTANCE *pInst = RouterInstance(i);
            ROUTER_NETWORK *m = &pInst->mainNet;
            // The unsigned difference survives a wrap of the clock: from 0xFFFFFF00 to 0x100 it is
            // 0x200 ms.
            if (nMains < 16 && m->bRegistered && m->ulUpdateInterval != 0 && now - m->ulLastUpdate > m->ulUpdateInterval)
                mains[nMains++] = Due{pInst, m, false};
            for (RTS_I32 j = 0; j < pInst->nSubnets; j++) {
                ROUTER_NETWORK *s = &pInst->pSubnets[j];
                if (nSubnets < 15 && s->bRegistered && s->ulUpdateInterval != 0 && now - s->ulLastUpdate > s->ulUpdateInterval)
                    subnets[nSubnets++] = Due{pInst, s, false};
            }
        }
    }
    bool busy = false;
    for (RTS_I32 i = 0; i < nMains; i++) {
        RTS_RESULT r = RouterSendAddressRequest(mains[i].pInst);
        mains[i].sent = r == ERR_OK;
        busy = busy || r == ERR_NOBUFFER;
    }
    for (RTS_I32 i = 0; i < nSubnets; i++) {
        RTS_RESULT r = RouterSendAddressNotification(subnets[i].pInst, subnets[i].pSlot);
        subnets[i].sent = r == ERR_OK;
        busy = busy || r == ERR_NOBUFFER;
    }
    RouterLockGuard lock;
    for (RTS_I32 i = 0; i < nMains; i++) {
        // The slot may have been unregistered while the lock was free. A failed send leaves the
        // old time, so the slot stays due.
        if (mains[i].sent && mains[i].pSlot->bRegistered)
            mains[i].pSlot->ulLastUpdate = now;
    }
    for (RTS_I32 i = 0; i < nSubnets; i++) {
        if (subnets[i].sent && subnets[i].pSlot->bRegistered)
            subnets[i].pSlot->ulLastUpdate = now;
    }
    // After a shortage of buffers the time of the last pass is not advanced, so the pass does not
    // count as done.
    if (!busy)
        g_router.ulLastPass = now;
}

namespace {

// The lengths passed in are even, so the remainder is 0 or 2: 10 becomes 12, and 12 stays.
RTS_UI32 PaddedHeader(RTS_UI32 n)
{
    return n % 4 == 2 ? n + 2 : n;
}

RTS_RESULT SizeResult(RTS_UI32 nHeader, RTS_UI16 *pusSize)
{
    if (nHeader >= ROUTER_MAX_DATAGRAM) {
        *pusSize = 0;
        return ERR_ROUTER_TOO_LONG;
    }
    *pusSize = static_cast<RTS_UI16>(ROUTER_MAX_DATAGRAM - nHeader);
    return ERR_OK;
}

} // namespace

extern "C" {

RTS_RESULT RouterGetMaxMessageSize(RTS_HANDLE hRouter, const PEER_ADDRESS *pDestination, RTS_UI16 *pusSize)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pusSize == nullptr || pDestination == nullptr)
        return ERR_PARAMETER;
    RouterLockGuard lock;
    ROUTER_INSTANCE *pInst = RouterInstanceFromHandle(hRouter);
    if (pInst == nullptr)
        return ERR_PARAMETER;
    RTS_I64 own = pInst->ownAddr.nCount;
    if (pDestination->nType == PEER_ADDRESS_ABSOLUTE && pDestination->nCount == 0) {
        /* A broadcast carries a packet id in its fixed part. */
        return SizeResult(PaddedHeader(static_cast<RTS_UI32>(8 + 2 * own)), pusSize);
    }
    // For a relative destination the sender's word count is the negated offset: three receiver
    // words at offset -2 give 6 + 6 + 4 = 16 bytes.
    RTS_I64 sender = pDestination->nType == PEER_ADDRESS_ABSOLUTE ? own : -static_cast<RTS_I64>(pDestination->nOffset);
    RTS_I64 n = 6 + 2 * static_cast<RTS_I64>(pDestination->nCount) + 2 * sender;
    // A positive offset makes the sender term negative, which must not take the length below the
    // six fixed bytes.
    if (n < 6)
        n = 6;
    // Clamped before narrowing to 32 bits; SizeResult turns the clamped value into size 0 and
    // ERR_ROUTER_TOO_LONG.
    if (n > ROUTER_MAX_DATAGRAM)
        n = ROUTER_MAX_DATAGRAM;
    return SizeResult(PaddedHeader(static_cast<RTS_UI32>(n)), pusSize);
}

RTS_RESULT RouterGetMaxMessageSizeByAddressLength(RTS_HANDLE, RTS_UI32 nAddrWords, RTS_UI16 *pusSize)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pusSize == nullptr)
        return ERR_PARAMETER;
    // Computed in 64 bits, as 2 * 0x80000000 would wrap to 0 in 32 bits and pass for a short
    // header.
    RTS_UI64 n = 6 + 2 * static_cast<RTS_UI64>(nAddrWords);
    if (n > ROUTER_MAX_DATAGRAM)
        n = ROUTER_MAX_DATAGRAM;
    return SizeResult(PaddedHeader(static_cast<RTS_UI32>(n)), pusSize);
}

RTS_RESULT RouterGetMaxAddressSize(RTS_HANDLE hRouter, const PEER_ADDRESS *pDestination, RTS_UI8 *pbySize)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pDestination == nullptr || pbySize == nullptr)
        return ERR_PARAMETER;
    RouterLockGuard lock;
    ROUTER_INSTANCE *pInst = RouterInstanceFromHandle(hRouter);
    if (pInst == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 sum = pInst->ownAddr.nCount + pDestination->nCount;
    *pbySize = static_cast<RTS_UI8>(sum);
    // The size is stored in either case; a sum of 0 or 1 words is reported as ERR_FAILED.
    return sum <= 1 ? ERR_FAILED : ERR_OK;
}

} // extern "C"
