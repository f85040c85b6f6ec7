// The fixed part of a router datagram header. Receiver and sender address words follow it, then
// two zero bytes when needed so that the header length is a multiple of 4; the payload follows.
// All fields are single bytes or big-endian byte pairs: the layout has no host byte order.
#pragma once

#include "RtsTypes.h"

#define ROUTER_HEADER_TAG 0xC5u
#define ROUTER_MAX_DATAGRAM 512u
#define ROUTER_HOPCOUNT_ORIGIN 15u

/* Byte 1: header length in words (bits 0..2) and hop count or relative offset (bits 3..7). */
#define ROUTER_HLEN_MASK 0x07u
#define ROUTER_HOP_SHIFT 3u
/* Byte 2: priority (bits 6..7), a handler value begins the payload (bit 5), relative addressing (bit 4). */
#define ROUTER_PRIO_SHIFT 6u
#define ROUTER_FLAG_HANDLER_VALUE 0x20u
#define ROUTER_FLAG_RELATIVE 0x10u

/* Router service ids (byte 3) */
#define ROUTER_SERVICE_ADDRESS_REQUEST 1u
#define ROUTER_SERVICE_ADDRESS_NOTIFICATION 2u
#define ROUTER_SERVICE_NS_REQUEST 3u
#define ROUTER_SERVICE_NS_REPLY 4u
#define ROUTER_SERVICE_CHANNEL 64u

#pragma pack(push, 1)
typedef struct tagROUTER_HEADER {
    RTS_UI8 byTag;         /* ROUTER_HEADER_TAG */
    RTS_UI8 byHopLen;      /* hop count or offset << 3 | header words */
    RTS_UI8 byFlags;       /* priority << 6 | handler value | relative */
    RTS_UI8 byServiceId;
    RTS_UI8 byMessageId;
    RTS_UI8 byAddrLengths; /* sender words << 4 | receiver words */
} ROUTER_HEADER;

/* The fixed part of 4 words carries a broadcast packet id, high byte first. */
typedef struct tagROUTER_BROADCAST_HEADER {
    ROUTER_HEADER h;
    RTS_UI8 packetId[2];
} ROUTER_BROADCAST_HEADER;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ROUTER_HEADER) == 6);
static_assert(offsetof(ROUTER_HEADER, byServiceId) == 3);
static_assert(offsetof(ROUTER_HEADER, byAddrLengths) == 5);
static_assert(sizeof(ROUTER_BROADCAST_HEADER) == 8);
static_assert(offsetof(ROUTER_BROADCAST_HEADER, packetId) == 6);
#endif
