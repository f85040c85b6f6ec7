// Big-endian field access on byte buffers, for the peers that send their integers high byte first;
// the counterpart of wire/LittleEndian.h.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
inline RTS_UI16 BeGet16(const RTS_UI8 *p)
{
    return static_cast<RTS_UI16>((p[0] << 8) | p[1]);
}

inline RTS_UI32 BeGet32(const RTS_UI8 *p)
{
    return (static_cast<RTS_UI32>(BeGet16(p)) << 16) | BeGet16(p + 2);
}

inline void BePut16(RTS_UI8 *p, RTS_UI32 v)
{
    p[0] = static_cast<RTS_UI8>(v >> 8);
    p[1] = static_cast<RTS_UI8>(v);
}

inline void BePut32(RTS_UI8 *p, RTS_UI32 v)
{
    BePut16(p, v >> 16);
    BePut16(p + 2, v);
}
#endif
