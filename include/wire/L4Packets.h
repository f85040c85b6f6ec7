// Layer-4 blocks and meta packets of the channel layer (router service 64). Every multi-byte field
// is little-endian; the records are read and written with the LE helpers below, never by casting a
// datagram to a host integer.
#pragma once

#include "RtsTypes.h"

/* Block types (byte 0 below 0x80) */
#define L4_BLOCK_DATA 1u
#define L4_BLOCK_ACK 2u
#define L4_BLOCK_KEEPALIVE 3u
/* Block flags (byte 1) */
#define PTF_FIRSTPACKAGE 0x01u
#define PTF_CLIENT 0x80u

/* Meta packet types */
#define L4_META_OPEN_REQUEST 0xC3u
#define L4_META_CLOSE_BY_CLIENT 0xC4u
#define L4_META_OPEN_REPLY 0x83u
#define L4_META_CLOSE_BY_SERVER 0x84u

#define L4_VERSION_CURRENT 0x0102u
#define L4_VERSION_101 0x0101u
#define L4_VERSION_UNSUPPORTED 0x0200u

#define L4_MAX_BLOCK 512u

#pragma pack(push, 1)
typedef struct tagL4_BLOCK_HEADER {
    RTS_UI8 byType;
    RTS_UI8 byFlags;
    RTS_UI16 usChannelId;
    RTS_UI32 ulSessionId; /* only from channel version 0x0102 */
} L4_BLOCK_HEADER;

typedef struct tagL4_META_PACKET {
    RTS_UI8 byType;
    RTS_UI8 byReserved;
    RTS_UI16 usVersion;
    RTS_UI32 ulChecksum; /* CRC32 of the whole packet taken with this field 0 */
} L4_META_PACKET;

typedef struct tagL4_OPEN_CHANNEL_REQUEST {
    L4_META_PACKET h;
    RTS_UI32 ulRequestId;
    RTS_UI32 ulBufferSize;
    RTS_UI8 byAddrLength; /* the client's address length towards the server plus 2 */
    RTS_UI8 byReserved;
    RTS_UI16 usReserved;
} L4_OPEN_CHANNEL_REQUEST;

typedef struct tagL4_OPEN_CHANNEL_REPLY {
    L4_META_PACKET h;
    RTS_UI32 ulRequestId;
    RTS_UI16 usResult;
    RTS_UI16 usChannelId;
    RTS_UI32 ulBufferSize;
    RTS_UI8 byFlags; /* bit 0: the server works in big-endian byte order */
    RTS_UI8 byAddrLength;
    RTS_UI16 usReserved;
    RTS_UI32 ulSessionId; /* version 0x0102 only */
} L4_OPEN_CHANNEL_REPLY;

typedef struct tagL4_CLOSE_CHANNEL {
    L4_META_PACKET h;
    RTS_UI16 usChannelId;
    RTS_UI16 usReason;
    RTS_UI32 ulSessionId; /* version 0x0102 only */
} L4_CLOSE_CHANNEL;
#pragma pack(pop)

#define L4_OPEN_REQUEST_MIN 16u
#define L4_OPEN_REPLY_SIZE 28u
#define L4_OPEN_REPLY_SIZE_101 24u
#define L4_OPEN_REPLY_SIZE_OLD 20u
#define L4_CLOSE_SIZE 16u
#define L4_CLOSE_SIZE_OLD 12u

#ifdef __cplusplus
static_assert(sizeof(L4_BLOCK_HEADER) == 8);
static_assert(sizeof(L4_META_PACKET) == 8);
static_assert(sizeof(L4_OPEN_CHANNEL_REQUEST) == 20);
static_assert(offsetof(L4_OPEN_CHANNEL_REQUEST, byAddrLength) == 16);
static_assert(sizeof(L4_OPEN_CHANNEL_REPLY) == 28);
static_assert(offsetof(L4_OPEN_CHANNEL_REPLY, usResult) == 12);
static_assert(offsetof(L4_OPEN_CHANNEL_REPLY, byFlags) == 20);
static_assert(offsetof(L4_OPEN_CHANNEL_REPLY, ulSessionId) == 24);
static_assert(sizeof(L4_CLOSE_CHANNEL) == 16);
static_assert(offsetof(L4_CLOSE_CHANNEL, usReason) == 10);

#include <string.h>
#include "LittleEndian.h"

/* A received block in values: the small header and, by type, the numbers that follow it. */
typedef struct tagL4_BLOCK {
    RTS_UI8 byType;
    RTS_UI8 byFlags;
    RTS_UI16 usChannelId;
    RTS_UI32 ulSessionId; /* 0 with a 4-byte header */
    RTS_UI32 nHeaderSize; /* 4 or 8 */
    RTS_UI32 ulBlockNr;   /* data blocks */
    RTS_UI32 ulAck;       /* data and acknowledge blocks */
} L4_BLOCK;

enum class L4BlockCheck { Ok, Malformed, UnknownType };

/* The channel id and the flags of a received block, to find its channel; false for 3 bytes or fewer. */
inline bool L4BlockPeek(const RTS_UI8 *p, RTS_UI32 ulSize, RTS_UI16 *pusChannelId, RTS_UI8 *pbyFlags)
{
    if (p == nullptr || ulSize <= 3)
        return false;
    *pbyFlags = p[offsetof(L4_BLOCK_HEADER, byFlags)];
    *pusChannelId = LeGet16(p + offsetof(L4_BLOCK_HEADER, usChannelId));
    return true;
}

/* Decodes a block for a channel whose header has nHeaderSize bytes (4, or 8 with the session id)
   and whose blocks hold at most nMaxBlock bytes. */
inline L4BlockCheck L4BlockDecode(const RTS_UI8 *p, RTS_UI32 ulSize, RTS_UI32 nHeaderSize, RTS_UI32 nMaxBlock, L4_BLOCK *pOut)
{
    if (p == nullptr || ulSize <= 3 || (nHeaderSize != 4 && nHeaderSize != 8))
        return L4BlockCheck::Malformed;
    L4_BLOCK b;
    memset(&b, 0, sizeof(b));
    b.byType = p[offsetof(L4_BLOCK_HEADER, byType)];
    b.byFlags = p[offsetof(L4_BLOCK_HEADER, byFlags)];
    b.usChannelId = LeGet16(p + offsetof(L4_BLOCK_HEADER, usChannelId));
    b.nHeaderSize = nHeaderSize;
    if (nHeaderSize == 8) {
        if (ulSize <= 7)
            return L4BlockCheck::Malformed;
        b.ulSessionId = LeGet32(p + offsetof(L4_BLOCK_HEADER, ulSessionId));
    }
    if (ulSize > L4_MAX_BLOCK || ulSize > nMaxBlock)
        return L4BlockCheck::Malformed;
    const RTS_UI8 *body = p + nHeaderSize;
    switch (b.byType) {
    case L4_BLOCK_DATA:
        if (ulSize < nHeaderSize + 8)
            return L4BlockCheck::Malformed;
        b.ulBlockNr = LeGet32(body);
        b.ulAck = LeGet32(body + 4);
        break;
    case L4_BLOCK_ACK:
        if (ulSize < nHeaderSize + 4)
            return L4BlockCheck::Malformed;
        b.ulAck = LeGet32(body);
        break;
    case L4_BLOCK_KEEPALIVE:
        if (ulSize < nHeaderSize)
            return L4BlockCheck::Malformed;
        break;
    default:
        *pOut = b;
        return L4BlockCheck::UnknownType;
    }
    *pOut = b;
    return L4BlockCheck::Ok;
}
#endif
