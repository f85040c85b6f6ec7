// Values inside a binary tag's content, in the byte order of the side that wrote it: the one
// size-checked reader of the numbers that service bodies carry in their tags.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
#include <string.h>

/* bSwap when the writer's byte order is not this host's. A value that does not lie wholly inside
   the content reads as 0. */
inline RTS_UI16 TagContentU16(const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI32 ulOffset, bool bSwap)
{
    RTS_UI16 v = 0;
    if (pContent == nullptr || ulOffset > ulSize || ulSize - ulOffset < sizeof(v))
        return 0;
    memcpy(&v, pContent + ulOffset, sizeof(v));
    return bSwap ? __builtin_bswap16(v) : v;
}

inline RTS_UI32 TagContentU32(const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI32 ulOffset, bool bSwap)
{
    RTS_UI32 v = 0;
    if (pContent == nullptr || ulOffset > ulSize || ulSize - ulOffset < sizeof(v))
        return 0;
    memcpy(&v, pContent + ulOffset, sizeof(v));
    return bSwap ? __builtin_bswap32(v) : v;
}

/* A GUID at an offset of the content, its bytes as the writer sent them; false (and *pGuid left as
   it was) when it does not lie wholly inside the content. */
inline bool TagContentGuid(const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI32 ulOffset, RTS_GUID *pGuid)
{
    if (pContent == nullptr || pGuid == nullptr || ulOffset > ulSize || ulSize - ulOffset < sizeof(RTS_GUID))
        return false;
    memcpy(pGuid, pContent + ulOffset, sizeof(RTS_GUID));
    return true;
}
#endif
