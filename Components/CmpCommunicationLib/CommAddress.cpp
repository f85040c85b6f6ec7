// Comparison and copying of node addresses. Words are byte pairs in transmission order, so they
// are handled with byte operations only.
#include "CmpCommunicationLib.h"

#include <string.h>

extern "C" {

int AddrEquals(const NODE_ADDRESS *pAddr1, const NODE_ADDRESS *pAddr2)
{
    if (pAddr1 == nullptr || pAddr2 == nullptr)
        return 0;
    return AddrEqualsBuffer(pAddr1, pAddr2->address, pAddr2->nCount);
}

int AddrEqualsBuffer(const NODE_ADDRESS *pAddr, const RTS_UI16 *pWords, RTS_UI32 nCount)
{
    if (pAddr == nullptr || pAddr->nCount != nCount || nCount > MAX_NODEADDR_LEN)
        return 0;
    if (nCount == 0)
        return 1;
    return pWords != nullptr && memcmp(pAddr->address, pWords, nCount * sizeof(RTS_UI16)) == 0 ? 1 : 0;
}

RTS_RESULT CopyAddrToBuffer(RTS_UI16 *pDest, RTS_UI32 *pnCapacity, const RTS_UI16 *pSrc, RTS_UI32 nCount)
{
    if (pnCapacity == nullptr || *pnCapacity < nCount)
        return ERR_PARAMETER;
    if (nCount > 0 && (pDest == nullptr || pSrc == nullptr))
        return ERR_PARAMETER;
    if (nCount > 0)
        memmove(pDest, pSrc, nCount * sizeof(RTS_UI16));
    *pnCapacity = nCount;
    return ERR_OK;
}

} // extern "C"
