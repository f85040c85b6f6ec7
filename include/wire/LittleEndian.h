// Little-endian field access on byte buffers, for wire formats whose integers are little-endian
// whatever the host's byte order.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
inline RTS_UI16 LeGet16(const RTS_UI8 *p)
{
    return static_cast<RTS_UI16>(p[0] | (p[1] << 8));
}

inline RTS_UI32 LeGet32(const RTS_UI8 *p)
{
    return static_cast<RTS_UI32>(LeGet16(p)) | (static_cast<RTS_UI32>(LeGet16(p + 2)) << 16);
}

inline void LePut16(RTS_UI8 *p, RTS_UI32 v)
{
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}

inline void LePut32(RTS_UI8 *p, RTS_UI32 v)
{
    LePut16(p, v);
    LePut16(p + 2, v >> 16);
}
#endif
