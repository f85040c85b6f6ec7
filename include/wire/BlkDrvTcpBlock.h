// The block that carries one router datagram on a TCP connection of the TCP block driver: an
// 8-byte header (magic, whole block length, both u32 little-endian) followed by the datagram.
#pragma once

#include "RtsTypes.h"

#define BLKDRV_TCP_MAGIC 0xE8170100u      /* bytes 00 01 17 E8 on the stream */
#define BLKDRV_TCP_HEADER_SIZE 8u
#define BLKDRV_TCP_MAX_DATAGRAM 512u
#define BLKDRV_TCP_MAX_BLOCK (BLKDRV_TCP_HEADER_SIZE + BLKDRV_TCP_MAX_DATAGRAM) /* 520 */

#pragma pack(push, 1)
typedef struct tagBLKDRV_TCP_HEADER {
    RTS_UI8 magic[4];  /* u32 little-endian */
    RTS_UI8 length[4]; /* u32 little-endian: header and datagram, 9..520 */
} BLKDRV_TCP_HEADER;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BLKDRV_TCP_HEADER) == BLKDRV_TCP_HEADER_SIZE);
static_assert(offsetof(BLKDRV_TCP_HEADER, length) == 4);

inline RTS_UI32 BlkDrvTcpGetU32(const RTS_UI8 *p)
{
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}

inline void BlkDrvTcpPutU32(RTS_UI8 *p, RTS_UI32 v)
{
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
    p[2] = static_cast<RTS_UI8>(v >> 16);
    p[3] = static_cast<RTS_UI8>(v >> 24);
}

/* The two fields of a block header at p (BLKDRV_TCP_HEADER_SIZE bytes). */
inline RTS_UI32 BlkDrvTcpHeaderMagic(const RTS_UI8 *p) { return BlkDrvTcpGetU32(p + offsetof(BLKDRV_TCP_HEADER, magic)); }
inline RTS_UI32 BlkDrvTcpHeaderLength(const RTS_UI8 *p) { return BlkDrvTcpGetU32(p + offsetof(BLKDRV_TCP_HEADER, length)); }
/* Writes the header of a block that carries a datagram of ulDatagramSize bytes. */
inline void BlkDrvTcpHeaderEncode(RTS_UI8 *p, RTS_UI32 ulDatagramSize)
{
    BlkDrvTcpPutU32(p + offsetof(BLKDRV_TCP_HEADER, magic), BLKDRV_TCP_MAGIC);
    BlkDrvTcpPutU32(p + offsetof(BLKDRV_TCP_HEADER, length), ulDatagramSize + BLKDRV_TCP_HEADER_SIZE);
}
#endif
