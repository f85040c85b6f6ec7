// EdgePacketHeader: the 40-byte little-endian header of every cloud packet, the kinds in the
// service word and the service groups.
#pragma once

#include "RtsTypes.h"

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
