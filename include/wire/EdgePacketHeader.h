// EdgePacketHeader: the 40-byte little-endian header of every cloud packet, the kinds in the
// service word and the service groups.
#pragma once

#include "RtsTypes.h"
#include "wire/LittleEndian.h"

#define EDGE_HEADER_TAG 0xED6Eu
#define EDGE_HEADER_SIZE 36u /* header bytes after HeaderTag and HeaderSize */
#define EDGE_PACKET_HEADER_LEN 40u

/* Kind bits of the service word */
#define EDGE_KIND_REQUEST 0x0000u
#define EDGE_KIND_NOTIFICATION 0x4000u
#define EDGE_KIND_RESPONSE 0x8000u
#define EDGE_KIND_RESERVED 0xC000u
#define EDGE_KIND_MASK 0xC000u
#define EDGE_SERVICE_MASK 0x3FFFu

/* Service groups */
#define EDGE_SG_CONNECTION 1u
#define EDGE_SG_SESSIONS 2u
#define EDGE_SG_COMMON 4u
#define EDGE_SG_PLC_MANAGEMENT 5u
#define EDGE_SG_VAR_ACCESS 6u

#pragma pack(push, 1)
typedef struct tagEdgePacketHeader {
    RTS_UI16 usHeaderTag;
    RTS_UI16 usHeaderSize;
    RTS_UI16 usServiceGroup;
    RTS_UI16 usServiceId; /* bits 0..13 service, bits 14..15 kind */
    RTS_UI32 ulSessionId;
    RTS_UI32 ulServiceLength;
    RTS_UI16 usReserved;
    RTS_UI16 usResult;
    RTS_UI32 ulMessageId;
    RTS_UI32 ulAckId;
    RTS_UI32 ulRequestId;
    RTS_UI64 ullTimestamp;
} EdgePacketHeader;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(EdgePacketHeader) == EDGE_PACKET_HEADER_LEN);
static_assert(offsetof(EdgePacketHeader, usServiceGroup) == 4);
static_assert(offsetof(EdgePacketHeader, usServiceId) == 6);
static_assert(offsetof(EdgePacketHeader, ulSessionId) == 8);
static_assert(offsetof(EdgePacketHeader, ulServiceLength) == 12);
static_assert(offsetof(EdgePacketHeader, usReserved) == 16);
static_assert(offsetof(EdgePacketHeader, usResult) == 18);
static_assert(offsetof(EdgePacketHeader, ulMessageId) == 20);
static_assert(offsetof(EdgePacketHeader, ulAckId) == 24);
static_assert(offsetof(EdgePacketHeader, ulRequestId) == 28);
static_assert(offsetof(EdgePacketHeader, ullTimestamp) == 32);
#endif

#ifdef __cplusplus
/* Reads the 40 header bytes into host values; false when fewer than 40 bytes are there. */
inline bool EdgePacketHeaderDecode(const RTS_UI8 *p, RTS_UI32 ulSize, EdgePacketHeader *pOut)
{
    if (p == nullptr || pOut == nullptr || ulSize < EDGE_PACKET_HEADER_LEN)
        return false;
    pOut->usHeaderTag = LeGet16(p + offsetof(EdgePacketHeader, usHeaderTag));
    pOut->usHeaderSize = LeGet16(p + offsetof(EdgePacketHeader, usHeaderSize));
    pOut->usServiceGroup = LeGet16(p + offsetof(EdgePacketHeader, usServiceGroup));
    pOut->usServiceId = LeGet16(p + offsetof(EdgePacketHeader, usServiceId));
    pOut->ulSessionId = LeGet32(p + offsetof(EdgePacketHeader, ulSessionId));
    pOut->ulServiceLength = LeGet32(p + offsetof(EdgePacketHeader, ulServiceLength));
    pOut->usReserved = LeGet16(p + offsetof(EdgePacketHeader, usReserved));
    pOut->usResult = LeGet16(p + offsetof(EdgePacketHeader, usResult));
    pOut->ulMessageId = LeGet32(p + offsetof(EdgePacketHeader, ulMessageId));
    pOut->ulAckId = LeGet32(p + offsetof(EdgePacketHeader, ulAckId));
    pOut->ulRequestId = LeGet32(p + offsetof(EdgePacketHeader, ulRequestId));
    pOut->ullTimestamp = LeGet32(p + offsetof(EdgePacketHeader, ullTimestamp)) |
                         (static_cast<RTS_UI64>(LeGet32(p + offsetof(EdgePacketHeader, ullTimestamp) + 4)) << 32);
    return true;
}

/* Writes the header record as its 40 little-endian bytes. */
inline void EdgePacketHeaderEncode(const EdgePacketHeader &h, RTS_UI8 *p)
{
    LePut16(p + offsetof(EdgePacketHeader, usHeaderTag), h.usHeaderTag);
    LePut16(p + offsetof(EdgePacketHeader, usHeaderSize), h.usHeaderSize);
    LePut16(p + offsetof(EdgePacketHeader, usServiceGroup), h.usServiceGroup);
    LePut16(p + offsetof(EdgePacketHeader, usServiceId), h.usServiceId);
    LePut32(p + offsetof(EdgePacketHeader, ulSessionId), h.ulSessionId);
    LePut32(p + offsetof(EdgePacketHeader, ulServiceLength), h.ulServiceLength);
    LePut16(p + offsetof(EdgePacketHeader, usReserved), h.usReserved);
    LePut16(p + offsetof(EdgePacketHeader, usResult), h.usResult);
    LePut32(p + offsetof(EdgePacketHeader, ulMessageId), h.ulMessageId);
    LePut32(p + offsetof(EdgePacketHeader, ulAckId), h.ulAckId);
    LePut32(p + offsetof(EdgePacketHeader, ulRequestId), h.ulRequestId);
    LePut32(p + offsetof(EdgePacketHeader, ullTimestamp), static_cast<RTS_UI32>(h.ullTimestamp));
    LePut32(p + offsetof(EdgePacketHeader, ullTimestamp) + 4, static_cast<RTS_UI32>(h.ullTimestamp >> 32));
}

/* The message and acknowledge ids of an encoded header, rewritten when a session queues the packet. */
inline void EdgePacketHeaderPutIds(RTS_UI8 *p, RTS_UI32 ulMessageId, RTS_UI32 ulAckId)
{
    LePut32(p + offsetof(EdgePacketHeader, ulMessageId), ulMessageId);
    LePut32(p + offsetof(EdgePacketHeader, ulAckId), ulAckId);
}

/* Where the body begins: after the header as its sender sized it (HeaderSize + 4). */
inline RTS_UI32 EdgePacketHeaderLength(const EdgePacketHeader &h) { return static_cast<RTS_UI32>(h.usHeaderSize) + 4u; }
#endif
