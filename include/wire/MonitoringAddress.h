// The address part of a monitoring variable descriptor: the offset (16 or 32 bits, little-endian,
// each behind its kind byte), then the area behind its kind byte.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
constexpr RTS_UI8 kMoniAddrOffset16 = 0x02;
constexpr RTS_UI8 kMoniAddrOffset32 = 0x03;
constexpr RTS_UI8 kMoniAddrArea = 0x06;
/* the longest address part: kind, 32-bit offset, kind, area */
constexpr size_t kMoniAddrMax = 7;

/* Writes the address part and returns its length, or 0 (nothing written) when capacity is short. */
inline size_t EncodeMonitoringAddress(RTS_UI8 *p, size_t capacity, RTS_UI64 ulOffset, RTS_UI16 usArea)
{
    const bool bShort = ulOffset < 0x10000;
    const size_t offsetBytes = bShort ? 2 : 4;
    const size_t n = 1 + offsetBytes + 2;
    if (p == nullptr || capacity < n)
        return 0;
    size_t at = 0;
    p[at++] = bShort ? kMoniAddrOffset16 : kMoniAddrOffset32;
    for (size_t k = 0; k < offsetBytes; k++)
        p[at++] = static_cast<RTS_UI8>(ulOffset >> (8 * k));
    p[at++] = kMoniAddrArea;
    p[at++] = static_cast<RTS_UI8>(usArea & 0xFF);
    return at;
}
#endif
