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

/* Packet types: below 0x80 a block, 0x80..0xBF a meta packet from a server, 0xC0..0xFF one from a client */
#define L4_META_FIRST_TYPE 0x80u
#define L4_META_FIRST_REQUEST 0xC0u
/* Meta packet types */
#define L4_META_OPEN_REQUEST 0xC3u
#define L4_META_CLOSE_BY_CLIENT 0xC4u
#define L4_META_OPEN_REPLY 0x83u
#define L4_META_CLOSE_BY_SERVER 0x84u

#define L4_VERSION_CURRENT 0x0102u
#define L4_VERSION_101 0x0101u
#define L4_VERSION_UNSUPPORTED 0x0200u

#define L4_MAX_BLOCK 512u

/* Behind the small header of a data block: u32 block number, u32 acknowledge; the first block of a
   message then carries the message header, u32 message size and u32 CRC32 of the message. An
   acknowledge block carries the u32 acknowledge alone. */
#define L4_DATA_NUMBERS_SIZE 8u
#define L4_ACK_NUMBERS_SIZE 4u
#define L4_MESSAGE_HEADER_SIZE 8u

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

/* Writes the small header of a block, 4 bytes or 8 with the session id, and returns its size. */
inline RTS_UI32 L4BlockHeaderEncode(RTS_UI8 *p, RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI16 usChannelId, RTS_UI32 nHeaderSize,
                                    RTS_UI32 ulSessionId)
{
    p[offsetof(L4_BLOCK_HEADER, byType)] = byType;
    p[offsetof(L4_BLOCK_HEADER, byFlags)] = byFlags;
    LePut16(p + offsetof(L4_BLOCK_HEADER, usChannelId), usChannelId);
    if (nHeaderSize == sizeof(L4_BLOCK_HEADER))
        LePut32(p + offsetof(L4_BLOCK_HEADER, ulSessionId), ulSessionId);
    return nHeaderSize;
}

/* The numbers behind a data block's header; returns their size. */
inline RTS_UI32 L4DataNumbersEncode(RTS_UI8 *p, RTS_UI32 ulBlockNr, RTS_UI32 ulAck)
{
    LePut32(p, ulBlockNr);
    LePut32(p + 4, ulAck);
    return L4_DATA_NUMBERS_SIZE;
}

/* The number behind an acknowledge block's header; returns its size. */
inline RTS_UI32 L4AckNumbersEncode(RTS_UI8 *p, RTS_UI32 ulAck)
{
    LePut32(p, ulAck);
    return L4_ACK_NUMBERS_SIZE;
}

/* The message header of a first block, at p (right behind the data numbers). */
inline RTS_UI32 L4MessageHeaderEncode(RTS_UI8 *p, RTS_UI32 ulMessageSize, RTS_UI32 ulMessageCrc)
{
    LePut32(p, ulMessageSize);
    LePut32(p + 4, ulMessageCrc);
    return L4_MESSAGE_HEADER_SIZE;
}
inline void L4MessageHeaderDecode(const RTS_UI8 *p, RTS_UI32 *pulMessageSize, RTS_UI32 *pulMessageCrc)
{
    *pulMessageSize = LeGet32(p);
    *pulMessageCrc = LeGet32(p + 4);
}

/* The small header's first four bytes (type, flags, channel id), enough to find the block's channel;
   false for 3 bytes or fewer. */
inline bool L4BlockPeek(const RTS_UI8 *p, RTS_UI32 ulSize, L4_BLOCK *pOut)
{
    if (p == nullptr || ulSize <= 3)
        return false;
    memset(pOut, 0, sizeof(*pOut));
    pOut->byType = p[offsetof(L4_BLOCK_HEADER, byType)];
    pOut->byFlags = p[offsetof(L4_BLOCK_HEADER, byFlags)];
    pOut->usChannelId = LeGet16(p + offsetof(L4_BLOCK_HEADER, usChannelId));
    return true;
}

/* Completes a peeked block for a channel whose header has nHeaderSize bytes (4, or 8 with the session
   id) and whose blocks hold at most nMaxBlock bytes: the session id and, by type, the numbers. */
inline L4BlockCheck L4BlockDecodeRest(const RTS_UI8 *p, RTS_UI32 ulSize, RTS_UI32 nHeaderSize, RTS_UI32 nMaxBlock, L4_BLOCK *pBlock)
{
    if (p == nullptr || ulSize <= 3 || (nHeaderSize != 4 && nHeaderSize != 8))
        return L4BlockCheck::Malformed;
    pBlock->nHeaderSize = nHeaderSize;
    if (nHeaderSize == 8) {
        if (ulSize <= 7)
            return L4BlockCheck::Malformed;
        pBlock->ulSessionId = LeGet32(p + offsetof(L4_BLOCK_HEADER, ulSessionId));
    }
    if (ulSize > L4_MAX_BLOCK || ulSize > nMaxBlock)
        return L4BlockCheck::Malformed;
    const RTS_UI8 *body = p + nHeaderSize;
    switch (pBlock->byType) {
    case L4_BLOCK_DATA:
        if (ulSize < nHeaderSize + L4_DATA_NUMBERS_SIZE)
            return L4BlockCheck::Malformed;
        pBlock->ulBlockNr = LeGet32(body);
        pBlock->ulAck = LeGet32(body + 4);
        break;
    case L4_BLOCK_ACK:
        if (ulSize < nHeaderSize + L4_ACK_NUMBERS_SIZE)
            return L4BlockCheck::Malformed;
        pBlock->ulAck = LeGet32(body);
        break;
    case L4_BLOCK_KEEPALIVE:
        if (ulSize < nHeaderSize)
            return L4BlockCheck::Malformed;
        break;
    default:
        return L4BlockCheck::UnknownType;
    }
    return L4BlockCheck::Ok;
}

/* Decodes a whole block for a channel whose header size and block size are known. */
inline L4BlockCheck L4BlockDecode(const RTS_UI8 *p, RTS_UI32 ulSize, RTS_UI32 nHeaderSize, RTS_UI32 nMaxBlock, L4_BLOCK *pOut)
{
    L4_BLOCK b;
    if (!L4BlockPeek(p, ulSize, &b) || (nHeaderSize != 4 && nHeaderSize != 8))
        return L4BlockCheck::Malformed;
    const L4BlockCheck check = L4BlockDecodeRest(p, ulSize, nHeaderSize, nMaxBlock, &b);
    if (check == L4BlockCheck::Ok || check == L4BlockCheck::UnknownType)
        *pOut = b;
    return check;
}

/* ---- meta packets ---- */

/* The first byte of every layer-4 packet tells a block from a meta packet (at least one byte). */
inline RTS_UI8 L4PacketType(const RTS_UI8 *p) { return p[offsetof(L4_META_PACKET, byType)]; }
inline bool L4IsMetaType(RTS_UI8 byType) { return byType >= L4_META_FIRST_TYPE; }
inline bool L4IsMetaRequest(RTS_UI8 byType) { return byType >= L4_META_FIRST_REQUEST; }

/* The common header of a meta packet; false for fewer than 8 bytes. */
inline bool L4MetaDecode(const RTS_UI8 *p, RTS_UI32 ulSize, L4_META_PACKET *pOut)
{
    if (p == nullptr || ulSize < sizeof(L4_META_PACKET))
        return false;
    pOut->byType = p[offsetof(L4_META_PACKET, byType)];
    pOut->byReserved = p[offsetof(L4_META_PACKET, byReserved)];
    pOut->usVersion = LeGet16(p + offsetof(L4_META_PACKET, usVersion));
    pOut->ulChecksum = LeGet32(p + offsetof(L4_META_PACKET, ulChecksum));
    return true;
}
inline void L4MetaEncode(const L4_META_PACKET &m, RTS_UI8 *p)
{
    p[offsetof(L4_META_PACKET, byType)] = m.byType;
    p[offsetof(L4_META_PACKET, byReserved)] = m.byReserved;
    LePut16(p + offsetof(L4_META_PACKET, usVersion), m.usVersion);
    LePut32(p + offsetof(L4_META_PACKET, ulChecksum), m.ulChecksum);
}
inline void L4MetaPutChecksum(RTS_UI8 *p, RTS_UI32 ulChecksum) { LePut32(p + offsetof(L4_META_PACKET, ulChecksum), ulChecksum); }

/* An open request: at least L4_OPEN_REQUEST_MIN bytes; the address length is read only from a
   request of the full size (0 otherwise). */
inline bool L4OpenRequestDecode(const RTS_UI8 *p, RTS_UI32 ulSize, L4_OPEN_CHANNEL_REQUEST *pOut)
{
    if (ulSize < L4_OPEN_REQUEST_MIN || !L4MetaDecode(p, ulSize, &pOut->h))
        return false;
    pOut->ulRequestId = LeGet32(p + offsetof(L4_OPEN_CHANNEL_REQUEST, ulRequestId));
    pOut->ulBufferSize = LeGet32(p + offsetof(L4_OPEN_CHANNEL_REQUEST, ulBufferSize));
    const bool bFull = ulSize >= sizeof(L4_OPEN_CHANNEL_REQUEST);
    pOut->byAddrLength = bFull ? p[offsetof(L4_OPEN_CHANNEL_REQUEST, byAddrLength)] : 0;
    pOut->byReserved = bFull ? p[offsetof(L4_OPEN_CHANNEL_REQUEST, byReserved)] : 0;
    pOut->usReserved = bFull ? LeGet16(p + offsetof(L4_OPEN_CHANNEL_REQUEST, usReserved)) : 0;
    return true;
}
/* Writes the whole request (sizeof(L4_OPEN_CHANNEL_REQUEST) bytes) and returns its size. */
inline RTS_UI32 L4OpenRequestEncode(const L4_OPEN_CHANNEL_REQUEST &r, RTS_UI8 *p)
{
    L4MetaEncode(r.h, p);
    LePut32(p + offsetof(L4_OPEN_CHANNEL_REQUEST, ulRequestId), r.ulRequestId);
    LePut32(p + offsetof(L4_OPEN_CHANNEL_REQUEST, ulBufferSize), r.ulBufferSize);
    p[offsetof(L4_OPEN_CHANNEL_REQUEST, byAddrLength)] = r.byAddrLength;
    p[offsetof(L4_OPEN_CHANNEL_REQUEST, byReserved)] = r.byReserved;
    LePut16(p + offsetof(L4_OPEN_CHANNEL_REQUEST, usReserved), r.usReserved);
    return sizeof(L4_OPEN_CHANNEL_REQUEST);
}

/* The size of an open reply of a channel version: the full size for the current version, shorter
   ones for older versions; 0 for a version after the current one. */
inline RTS_UI32 L4OpenReplySize(RTS_UI16 usVersion)
{
    if (usVersion > L4_VERSION_CURRENT)
        return 0;
    return usVersion == L4_VERSION_CURRENT ? L4_OPEN_REPLY_SIZE : usVersion == L4_VERSION_101 ? L4_OPEN_REPLY_SIZE_101 : L4_OPEN_REPLY_SIZE_OLD;
}
/* An open reply of a known version and at least its size; the fields its version does not carry
   are 0. */
inline bool L4OpenReplyDecode(const RTS_UI8 *p, RTS_UI32 ulSize, L4_OPEN_CHANNEL_REPLY *pOut)
{
    L4_META_PACKET h;
    if (!L4MetaDecode(p, ulSize, &h))
        return false;
    const RTS_UI32 need = L4OpenReplySize(h.usVersion);
    if (need == 0 || ulSize < need)
        return false;
    RTS_UI8 rec[L4_OPEN_REPLY_SIZE] = {};
    memcpy(rec, p, need);
    pOut->h = h;
    pOut->ulRequestId = LeGet32(rec + offsetof(L4_OPEN_CHANNEL_REPLY, ulRequestId));
    pOut->usResult = LeGet16(rec + offsetof(L4_OPEN_CHANNEL_REPLY, usResult));
    pOut->usChannelId = LeGet16(rec + offsetof(L4_OPEN_CHANNEL_REPLY, usChannelId));
    pOut->ulBufferSize = LeGet32(rec + offsetof(L4_OPEN_CHANNEL_REPLY, ulBufferSize));
    pOut->byFlags = rec[offsetof(L4_OPEN_CHANNEL_REPLY, byFlags)];
    pOut->byAddrLength = rec[offsetof(L4_OPEN_CHANNEL_REPLY, byAddrLength)];
    pOut->usReserved = LeGet16(rec + offsetof(L4_OPEN_CHANNEL_REPLY, usReserved));
    pOut->ulSessionId = LeGet32(rec + offsetof(L4_OPEN_CHANNEL_REPLY, ulSessionId));
    return true;
}
/* Writes the whole reply (L4_OPEN_REPLY_SIZE bytes); the caller sends as many as its version has. */
inline void L4OpenReplyEncode(const L4_OPEN_CHANNEL_REPLY &r, RTS_UI8 *p)
{
    L4MetaEncode(r.h, p);
    LePut32(p + offsetof(L4_OPEN_CHANNEL_REPLY, ulRequestId), r.ulRequestId);
    LePut16(p + offsetof(L4_OPEN_CHANNEL_REPLY, usResult), r.usResult);
    LePut16(p + offsetof(L4_OPEN_CHANNEL_REPLY, usChannelId), r.usChannelId);
    LePut32(p + offsetof(L4_OPEN_CHANNEL_REPLY, ulBufferSize), r.ulBufferSize);
    p[offsetof(L4_OPEN_CHANNEL_REPLY, byFlags)] = r.byFlags;
    p[offsetof(L4_OPEN_CHANNEL_REPLY, byAddrLength)] = r.byAddrLength;
    LePut16(p + offsetof(L4_OPEN_CHANNEL_REPLY, usReserved), r.usReserved);
    LePut32(p + offsetof(L4_OPEN_CHANNEL_REPLY, ulSessionId), r.ulSessionId);
}

/* The size of a close packet of a channel version: with the session id from the current version on. */
inline RTS_UI32 L4CloseSize(RTS_UI16 usVersion) { return usVersion >= L4_VERSION_CURRENT ? L4_CLOSE_SIZE : L4_CLOSE_SIZE_OLD; }
/* A close packet of at least its version's size; the session id is 0 before the current version. */
inline bool L4CloseDecode(const RTS_UI8 *p, RTS_UI32 ulSize, L4_CLOSE_CHANNEL *pOut)
{
    if (!L4MetaDecode(p, ulSize, &pOut->h) || ulSize < L4CloseSize(pOut->h.usVersion))
        return false;
    pOut->usChannelId = LeGet16(p + offsetof(L4_CLOSE_CHANNEL, usChannelId));
    pOut->usReason = LeGet16(p + offsetof(L4_CLOSE_CHANNEL, usReason));
    pOut->ulSessionId = pOut->h.usVersion >= L4_VERSION_CURRENT ? LeGet32(p + offsetof(L4_CLOSE_CHANNEL, ulSessionId)) : 0;
    return true;
}
/* Writes a close packet into L4_CLOSE_SIZE bytes (the session id only for the current version, else
   0) and returns the size its version sends. */
inline RTS_UI32 L4CloseEncode(const L4_CLOSE_CHANNEL &c, RTS_UI8 *p)
{
    memset(p, 0, L4_CLOSE_SIZE);
    L4MetaEncode(c.h, p);
    LePut16(p + offsetof(L4_CLOSE_CHANNEL, usChannelId), c.usChannelId);
    LePut16(p + offsetof(L4_CLOSE_CHANNEL, usReason), c.usReason);
    const RTS_UI32 size = L4CloseSize(c.h.usVersion);
    if (size == L4_CLOSE_SIZE)
        LePut32(p + offsetof(L4_CLOSE_CHANNEL, ulSessionId), c.ulSessionId);
    return size;
}
#endif
