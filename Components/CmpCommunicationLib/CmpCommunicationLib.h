// Node-address helpers shared by the router, the channel layer and the name service: comparison
// of whole addresses and bounded copying of address words. Words are compared and copied as bytes.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpCommunicationLib)

/* 1 when both are given, the counts are equal and at most MAX_NODEADDR_LEN, and the words equal; else 0. */
int AddrEquals(const NODE_ADDRESS *pAddr1, const NODE_ADDRESS *pAddr2);
/* 1 when pAddr holds exactly nCount (at most MAX_NODEADDR_LEN) words equal to pWords; else 0. */
int AddrEqualsBuffer(const NODE_ADDRESS *pAddr, const RTS_UI16 *pWords, RTS_UI32 nCount);
/* Copies nCount words when *pnCapacity (in words) suffices and stores nCount there: 0. A smaller
   capacity (or a missing pointer) gives 2 and changes nothing. */
RTS_RESULT CopyAddrToBuffer(RTS_UI16 *pDest, RTS_UI32 *pnCapacity, const RTS_UI16 *pSrc, RTS_UI32 nCount);

#ifdef __cplusplus
}
#endif
