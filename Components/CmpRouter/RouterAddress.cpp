// Composition of node addresses from link addresses: the own address of a router without parent,
// the room for the nibble of a parallel instance, the free high bits, and the node address under
// which this process reaches a node on one of its interfaces (RouterCalculateNodeAddr).
#include "RouterInternal.h"

#include <string.h>

bool RouterNibbleFitsBits(RTS_UI32 nAddrBits)
{
    /* The nibble shares the first byte when the first word of the link part uses at most 12 bits. */
    RTS_UI32 m = nAddrBits % 16;
    if (m == 0)
        m = 16;
    return m <= 12;
}

bool RouterNibbleFits(const ROUTER_INSTANCE *pInst)
{
    if (pInst->parentAddr.nCount > 0)
        return pInst->byFreeBits >= 4;
    return RouterNibbleFitsBits(pInst->mainNet.info.nAddrBitLength);
}

RTS_RESULT RouterAddressFromLink(const NETWORK_ADDRESS *pLink, NODE_ADDRESS *pAddr)
{
    if (pLink == nullptr || pAddr == nullptr || pLink->nLength == 0 || pLink->nLength > NETWORK_ADDRESS_MAX_LEN)
        return ERR_FAILED;
    NODE_ADDRESS a = {};
    a.nCount = (pLink->nLength + 1) / 2;
    RTS_UI8 *pBytes = reinterpret_cast<RTS_UI8 *>(a.address);
    memcpy(pBytes + 2 * a.nCount - pLink->nLength, pLink->address, pLink->nLength);
    *pAddr = a;
    return ERR_OK;
}

RTS_UI8 RouterGetFreeBits(const ROUTER_INSTANCE *pInst)
{
    if (pInst->parentAddr.nCount > 0)
        return pInst->byFreeBits;
    RTS_I32 free = static_cast<RTS_I32>(pInst->ownAddr.nCount * 16) - static_cast<RTS_I32>(pInst->mainNet.info.nAddrBitLength);
    return static_cast<RTS_UI8>(free < 0 ? 0 : (free > 255 ? 255 : free));
}

namespace {

/* Appends bytes to an address under construction; false when it would exceed 15 words. */
class AddrBuilder {
public:
    bool Put(const RTS_UI8 *p, RTS_UI32 n)
    {
        if (len_ + n > sizeof(bytes_))
            return false;
        memcpy(bytes_ + len_, p, n);
        len_ += n;
        return true;
    }
    bool PutWords(const NODE_ADDRESS &a) { return Put(reinterpret_cast<const RTS_UI8 *>(a.address), 2 * a.nCount); }
    RTS_UI8 *Last(RTS_UI32 n) { return bytes_ + len_ - n; }
    RTS_RESULT Finish(NODE_ADDRESS *pOut)
    {
        if (len_ % 2 != 0 && !Put(reinterpret_cast<const RTS_UI8 *>("\0"), 1))
            return ERR_FAILED;
        *pOut = NODE_ADDRESS{};
        pOut->nCount = len_ / 2;
        memcpy(pOut->address, bytes_, len_);
        return ERR_OK;
    }

private:
    RTS_UI8 bytes_[2 * MAX_NODEADDR_LEN] = {};
    RTS_UI32 len_ = 0;
};

/* The address part of a link: nWords words, the link bytes right-aligned. */
bool PutPart(AddrBuilder &b, const NETWORK_ADDRESS &link, RTS_UI32 nWords)
{
    RTS_UI8 part[2 * MAX_NODEADDR_LEN] = {};
    if (nWords == 0 || nWords > MAX_NODEADDR_LEN)
        return false;
    RTS_UI32 n = 2 * nWords;
    RTS_UI32 take = link.nLength < n ? link.nLength : n;
    memcpy(part + n - take, link.address + (link.nLength - take), take);
    return b.Put(part, n);
}

/* The nibble of a parallel instance before the part that follows: merged into its first byte
   (done by the caller after the part is written) or an extra word. */
bool PutNibbleWord(AddrBuilder &b, RTS_UI32 nibble)
{
    RTS_UI8 w[2] = {static_cast<RTS_UI8>(nibble << 4), 0};
    return b.Put(w, 2);
}

} // namespace

extern "C" RTS_RESULT RouterCalculateNodeAddr(RTS_UI16 usBlkDrvType, RTS_UI8 byAddrBits, const NETWORK_ADDRESS *pLinkAddr,
                                              NODE_ADDRESS *pNodeAddr)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pNodeAddr == nullptr)
        return ERR_PARAMETER;
    RouterLockGuard lock;
    ROUTER_INSTANCE *p0 = RouterInstance(0);
    if (p0 == nullptr)
        return ERR_FAILED;
    if (usBlkDrvType == 0) {
        *pNodeAddr = p0->ownAddr;
        return ERR_OK;
    }
    if (byAddrBits == 0 || pLinkAddr == nullptr || pLinkAddr->nLength == 0)
        return ERR_PARAMETER;
    if (pLinkAddr->nLength > NETWORK_ADDRESS_MAX_LEN)
        return ERR_FAILED;

    /* The first registered interface of the type decides. */
    ROUTER_INSTANCE *pFound = nullptr;
    ROUTER_NETWORK *pSlot = nullptr;
    RTS_I32 nSearch = g_router.iParallelRouting != 0 ? g_router.nMaxRouters : 1;
    for (RTS_I32 i = 0; i < nSearch && pSlot == nullptr; i++) {
        ROUTER_INSTANCE *pInst = RouterInstance(i);
        if (pInst->mainNet.bRegistered && pInst->mainNet.info.usBlkDrvType == usBlkDrvType) {
            pFound = pInst;
            pSlot = &pInst->mainNet;
            break;
        }
        for (RTS_I32 j = 0; j < pInst->nSubnets; j++) {
            ROUTER_NETWORK *s = &pInst->pSubnets[j];
            if (s->bRegistered && s->info.usBlkDrvType == usBlkDrvType) {
                pFound = pInst;
                pSlot = s;
                break;
            }
        }
    }
    if (pSlot == nullptr || pSlot->info.nAddrBitLength != byAddrBits)
        return ERR_FAILED;

    const NETWORK_ADDRESS &link = *pLinkAddr;
    AddrBuilder b;
    bool isMain = pSlot == &pFound->mainNet;
    if (pFound->iIndex == 0 && isMain)
        return RouterAddressFromLink(&link, pNodeAddr);

    if (!b.PutWords(p0->ownAddr))
        return ERR_FAILED;
    if (pFound->iIndex > 0) {
        /* Instance i is reached from instance 0 through the nibble P + i. */
        RTS_UI32 nibble = static_cast<RTS_UI32>(g_router.iParallelOffset + pFound->iIndex);
        if (nibble > 15)
            return ERR_FAILED;
        bool merged = RouterNibbleFitsBits(pFound->mainNet.info.nAddrBitLength);
        if (!merged && !PutNibbleWord(b, nibble))
            return ERR_FAILED;
        if (isMain) {
            if (!PutPart(b, link, (pFound->mainNet.info.nAddrBitLength + 15) / 16))
                return ERR_FAILED;
            RTS_UI32 n = 2 * ((pFound->mainNet.info.nAddrBitLength + 15) / 16);
            if (merged)
                *b.Last(n) = static_cast<RTS_UI8>((*b.Last(n) & 0x0F) | (nibble << 4));
            return b.Finish(pNodeAddr);
        }
        /* A subnet of instance i: nibble with instance i's own address, then the subnet part. */
        if (pFound->ownAddr.nCount == 0 || !b.PutWords(pFound->ownAddr))
            return ERR_FAILED;
        if (merged) {
            RTS_UI8 *pFirst = b.Last(2 * pFound->ownAddr.nCount);
            *pFirst = static_cast<RTS_UI8>((*pFirst & 0x0F) | (nibble << 4));
        }
    }
    /* Subnet j: j in the high nibble of the part's first byte. */
    if (!PutPart(b, link, pSlot->nPartWords))
        return ERR_FAILED;
    RTS_UI8 *pFirst = b.Last(2 * pSlot->nPartWords);
    *pFirst = static_cast<RTS_UI8>((*pFirst & 0x0F) | pSlot->bySubnetPrefix);
    return b.Finish(pNodeAddr);
}
