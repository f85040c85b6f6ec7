// Router datagram headers: building (unicast and broadcast), parsing into peer views, the broadcast
// packet id and the link-broadcast test. The header's bytes are read and changed only through the
// codec of wire/RouterHeader.h.
#include "RouterInternal.h"
#include "CmpChecksum.h"
#include "SysTime.h"

#include <string.h>

#include <atomic>

namespace {

constexpr RTS_UI32 kFixedWords = 3;
/* How long the loop table remembers a packet id, plus a margin. */
constexpr RTS_UI32 kPacketIdWindowMs = 20000;

} // namespace

RTS_RESULT RouterBuildHeader(RTS_UI8 *pHeader, const ROUTER_INSTANCE *pInst, PEER_ADDRESS *pReceiver, RTS_UI8 byServiceId,
                             RTS_UI8 byMessageId, RTS_UI32 ulPriority, RTS_UI32 *pnHeaderLength, PEER_ADDRESS *pSender)
{
    if (pHeader == nullptr || pInst == nullptr || pReceiver == nullptr || pnHeaderLength == nullptr || pSender == nullptr)
        return ERR_PARAMETER;
    const NODE_ADDRESS &own = pInst->ownAddr;
    if (own.nCount > MAX_NODEADDR_LEN)
        return ERR_PARAMETER;
    RTS_UI32 nSenderWords = 0;
    const RTS_UI16 *pSenderWords = own.address;
    PEER_ADDRESS sender = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
    RTS_UI8 byHopLen = 0;
    RTS_UI8 byFlags = static_cast<RTS_UI8>((ulPriority & 3u) << ROUTER_PRIO_SHIFT);
    if (pReceiver->nType == PEER_ADDRESS_ABSOLUTE) {
        byHopLen = static_cast<RTS_UI8>(ROUTER_HOPCOUNT_ORIGIN << ROUTER_HOP_SHIFT);
        nSenderWords = own.nCount;
    } else if (pReceiver->nType == PEER_ADDRESS_RELATIVE) {
        if (pReceiver->nOffset > 0) {
            if (static_cast<RTS_UI32>(pReceiver->nOffset) > pReceiver->nCount)
                return ERR_ROUTER_BAD_OFFSET;
            pReceiver->nCount -= static_cast<RTS_UI32>(pReceiver->nOffset);
            if (pReceiver->pAddress != nullptr)
                pReceiver->pAddress += pReceiver->nOffset;
            pReceiver->nOffset = 0;
        }
        /* The sender of a relative datagram is the last k own words, k = -offset. */
        RTS_UI32 k = static_cast<RTS_UI32>(-pReceiver->nOffset);
        if (k > own.nCount || k > 15)
            return ERR_ROUTER_BAD_OFFSET;
        nSenderWords = k;
        pSenderWords = own.address + (own.nCount - k);
        byHopLen = static_cast<RTS_UI8>((static_cast<RTS_UI32>(pReceiver->nOffset) & 0x1Fu) << ROUTER_HOP_SHIFT);
        byFlags |= ROUTER_FLAG_RELATIVE;
        sender.nType = PEER_ADDRESS_RELATIVE;
        sender.nOffset = static_cast<RTS_I32>(k);
    } else {
        return ERR_FAILED;
    }
    if (pReceiver->nCount > MAX_NODEADDR_LEN || (pReceiver->nCount > 0 && pReceiver->pAddress == nullptr))
        return ERR_PARAMETER;

    ROUTER_HEADER *h = reinterpret_cast<ROUTER_HEADER *>(pHeader);
    h->byTag = ROUTER_HEADER_TAG;
    h->byHopLen = static_cast<RTS_UI8>(byHopLen | kFixedWords);
    h->byFlags = byFlags;
    h->byServiceId = byServiceId;
    h->byMessageId = byMessageId;
    h->byAddrLengths = static_cast<RTS_UI8>((nSenderWords << 4) | pReceiver->nCount);
    RTS_UI32 n = sizeof(ROUTER_HEADER);
    if (pReceiver->nCount > 0)
        memcpy(pHeader + n, pReceiver->pAddress, 2 * pReceiver->nCount);
    n += 2 * pReceiver->nCount;
    if (nSenderWords > 0)
        memcpy(pHeader + n, pSenderWords, 2 * nSenderWords);
    sender.nCount = nSenderWords;
    sender.pAddress = reinterpret_cast<const RTS_UI16 *>(pHeader + n);
    n += 2 * nSenderWords;
    if (n % 4 != 0) {
        pHeader[n] = 0;
        pHeader[n + 1] = 0;
        n += 2;
    }
    *pnHeaderLength = n;
    *pSender = sender;
    return ERR_OK;
}

RTS_RESULT RouterBuildBroadcastHeader(RTS_UI8 *pHeader, const ROUTER_INSTANCE *pInst, RTS_UI8 byServiceId,
                                      RTS_UI8 byMessageId, RTS_UI32 ulPriority, RTS_UI32 *pnHeaderLength,
                                      PEER_ADDRESS *pSender)
{
    if (pHeader == nullptr || pInst == nullptr || pnHeaderLength == nullptr || pSender == nullptr)
        return ERR_PARAMETER;
    const NODE_ADDRESS &own = pInst->ownAddr;
    if (own.nCount > MAX_NODEADDR_LEN)
        return ERR_PARAMETER;
    ROUTER_BROADCAST_HEADER *h = reinterpret_cast<ROUTER_BROADCAST_HEADER *>(pHeader);
    memset(pHeader, 0, sizeof(*h));
    h->h.byTag = ROUTER_HEADER_TAG;
    h->h.byHopLen = static_cast<RTS_UI8>((ROUTER_HOPCOUNT_ORIGIN << ROUTER_HOP_SHIFT) | 4u);
    h->h.byFlags = static_cast<RTS_UI8>((ulPriority & 3u) << ROUTER_PRIO_SHIFT);
    h->h.byServiceId = byServiceId;
    h->h.byMessageId = byMessageId;
    h->h.byAddrLengths = static_cast<RTS_UI8>(own.nCount << 4);
    RTS_UI16 id = RouterMakePacketId(pInst);
    h->packetId[0] = static_cast<RTS_UI8>(id >> 8);
    h->packetId[1] = static_cast<RTS_UI8>(id & 0xFF);
    RTS_UI32 n = sizeof(*h);
    memcpy(pHeader + n, own.address, 2 * own.nCount);
    *pSender = PEER_ADDRESS{PEER_ADDRESS_ABSOLUTE, 0, own.nCount, reinterpret_cast<const RTS_UI16 *>(pHeader + n)};
    n += 2 * own.nCount;
    if (n % 4 != 0) {
        pHeader[n] = 0;
        pHeader[n + 1] = 0;
        n += 2;
    }
    *pnHeaderLength = n;
    return ERR_OK;
}

RTS_UI16 RouterMakePacketId(const ROUTER_INSTANCE *pInst)
{
    if (pInst == nullptr || pInst->ownAddr.nCount > MAX_NODEADDR_LEN)
        return 0;
    /* The tick in host memory order, then the own address words. */
    RTS_UI8 buf[4 + 2 * MAX_NODEADDR_LEN];
    /* Two broadcasts sent within one millisecond would get the same id, and the loop check would
       drop the second while its sender was told it went out: the tick used is taken one further
       than the last one used whenever the clock has not moved past it. */
    static std::atomic<RTS_UI32> s_lastTick{0};
    RTS_UI32 now = SysTimeGetMs();
    RTS_UI32 last = s_lastTick.load(std::memory_order_relaxed);
    RTS_UI32 tick;
    do {
        /* within the loop table's memory behind the last tick: one further; any other clock: as it is */
        tick = static_cast<RTS_I32>(now - last) <= 0 && last - now < kPacketIdWindowMs ? last + 1 : now;
    } while (!s_lastTick.compare_exchange_weak(last, tick, std::memory_order_relaxed));
    now = tick;
    memcpy(buf, &now, 4);
    memcpy(buf + 4, pInst->ownAddr.address, 2 * pInst->ownAddr.nCount);
    RTS_UI16 id = CRC16Update(CRC16Init(), buf, 4 + 2 * pInst->ownAddr.nCount);
    if (id == 0)
        id = static_cast<RTS_UI16>((now & 0xFFFFu) | 1u);
    return id;
}

extern "C" {

RTS_RESULT RouterGetBlkAddresses(const RTS_UI8 *pData, RTS_UI32 ulSize, PEER_ADDRESS *pReceiver, PEER_ADDRESS *pSender,
                                 RTS_UI32 *pnHeaderLength)
{
    if (pData == nullptr || pReceiver == nullptr || pSender == nullptr)
        return ERR_PARAMETER;
    ROUTER_HEADER_ADDRESSES a;
    if (!RouterHeaderDecodeAddresses(pData, ulSize, &a))
        return ERR_FAILED;
    RouterAddressViews(pData, a, pReceiver, pSender);
    if (pnHeaderLength != nullptr)
        *pnHeaderLength = a.nHeaderLength;
    return ERR_OK;
}

int RouterCompareAddresses(const PEER_ADDRESS *pAddr1, const PEER_ADDRESS *pAddr2)
{
    if (pAddr1 == nullptr || pAddr2 == nullptr || pAddr1->nType != pAddr2->nType || pAddr1->nCount != pAddr2->nCount)
        return 0;
    if (pAddr1->nType == PEER_ADDRESS_RELATIVE && pAddr1->nOffset != pAddr2->nOffset)
        return 0;
    if (pAddr1->nCount == 0)
        return 1;
    if (pAddr1->nCount > MAX_NODEADDR_LEN || pAddr1->pAddress == nullptr || pAddr2->pAddress == nullptr)
        return 0;
    return memcmp(pAddr1->pAddress, pAddr2->pAddress, 2 * pAddr1->nCount) == 0 ? 1 : 0;
}

} // extern "C"
