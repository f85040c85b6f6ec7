// The fixed part of a router datagram header. Receiver and sender address words follow it, then
// two zero bytes when needed so that the header length is a multiple of 4; the payload follows.
// All fields are single bytes or big-endian byte pairs: the layout has no host byte order.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
#include <bit>
#endif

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

#ifdef __cplusplus
/* The fixed part of a received datagram in values. */
typedef struct tagROUTER_HEADER_FIELDS {
    RTS_UI32 nFixedLength; /* bytes of the fixed part: 2 * header words */
    RTS_UI32 nHopOrOffset; /* bits 3..7 of byte 1 */
    RTS_UI32 ulPriority;
    bool bHandlerValue;
    bool bRelative;
    RTS_UI8 byServiceId;
    RTS_UI8 byMessageId;
    RTS_UI32 nReceiverWords;
    RTS_UI32 nSenderWords;
    RTS_UI32 nHeaderLength; /* fixed part, both addresses and the padding to a multiple of 4 */
    bool bHasPacketId;      /* a fixed part of 4 words carries a broadcast packet id */
    RTS_UI16 usPacketId;
} ROUTER_HEADER_FIELDS;

/* The address part of a received header: what the two address views into a datagram are made of. */
typedef struct tagROUTER_HEADER_ADDRESSES {
    RTS_UI32 nFixedLength;
    RTS_UI32 nReceiverWords;
    RTS_UI32 nSenderWords;
    RTS_UI32 nHeaderLength;
    bool bRelative;
    RTS_I32 iOffset; /* a relative datagram's offset: the signed 5-bit number of the hop field; 0 absolute */
} ROUTER_HEADER_ADDRESSES;

/* Byte i (0..3) of the header's first four bytes read as one host-order word. */
inline RTS_UI32 RouterHeaderByteOf(RTS_UI32 head, RTS_UI32 i)
{
    return (std::endian::native == std::endian::little ? head >> (8 * i) : head >> (24 - 8 * i)) & 0xFFu;
}

/* Word i of an address inside a checked header as it stands in the datagram: addresses are
   compared and handed on word for word, never converted. */
inline RTS_UI16 RouterAddressWord(const RTS_UI8 *pAddress, RTS_UI32 i)
{
    RTS_UI16 w;
    memcpy(&w, pAddress + 2 * i, sizeof(w));
    return w;
}

/* The same checks as RouterHeaderDecode, for the address part alone. */
inline bool RouterHeaderDecodeAddresses(const RTS_UI8 *p, RTS_UI32 ulSize, ROUTER_HEADER_ADDRESSES *pOut)
{
    /* one compare for sizeof(ROUTER_HEADER) <= ulSize <= ROUTER_MAX_DATAGRAM */
    if (p == nullptr || ulSize - sizeof(ROUTER_HEADER) > ROUTER_MAX_DATAGRAM - sizeof(ROUTER_HEADER))
        return false;
    /* two loads for the six bytes of the fixed part: tag, hop and length, flags; address lengths */
    RTS_UI32 head;
    memcpy(&head, p, sizeof(head));
    static_assert(offsetof(ROUTER_HEADER, byHopLen) == 1 && offsetof(ROUTER_HEADER, byFlags) == 2);
    const RTS_UI32 hopLen = RouterHeaderByteOf(head, offsetof(ROUTER_HEADER, byHopLen));
    const RTS_UI32 lengths = reinterpret_cast<const ROUTER_HEADER *>(p)->byAddrLengths;
    const RTS_UI32 fixed = 2u * (hopLen & ROUTER_HLEN_MASK);
    const RTS_UI32 nRx = lengths & 0x0Fu, nTx = lengths >> 4;
    /* the unpadded length is even: padded to a multiple of 4 by adding 2 when it is not one */
    const RTS_UI32 hl = (fixed + 2 * (nRx + nTx) + 2) & ~3u;
    if (RouterHeaderByteOf(head, offsetof(ROUTER_HEADER, byTag)) != ROUTER_HEADER_TAG || fixed < sizeof(ROUTER_HEADER) || ulSize < hl)
        return false;
    const RTS_I32 relative = (RouterHeaderByteOf(head, offsetof(ROUTER_HEADER, byFlags)) & ROUTER_FLAG_RELATIVE) != 0 ? 1 : 0;
    /* a relative datagram's offset is the signed 5-bit number of the hop field */
    const RTS_I32 field = static_cast<RTS_I32>(hopLen >> ROUTER_HOP_SHIFT);
    *pOut = ROUTER_HEADER_ADDRESSES{fixed, nRx, nTx, hl, relative != 0, ((field ^ 16) - 16) & -relative};
    return true;
}

/* The other fields of a header whose address part RouterHeaderDecodeAddresses has checked. */
inline ROUTER_HEADER_FIELDS RouterHeaderFieldsOf(const RTS_UI8 *p, const ROUTER_HEADER_ADDRESSES &a)
{
    const ROUTER_HEADER *h = reinterpret_cast<const ROUTER_HEADER *>(p);
    ROUTER_HEADER_FIELDS f;
    f.nFixedLength = a.nFixedLength;
    f.nHopOrOffset = static_cast<RTS_UI32>(h->byHopLen >> ROUTER_HOP_SHIFT);
    f.ulPriority = static_cast<RTS_UI32>(h->byFlags >> ROUTER_PRIO_SHIFT);
    f.bHandlerValue = (h->byFlags & ROUTER_FLAG_HANDLER_VALUE) != 0;
    f.bRelative = a.bRelative;
    f.byServiceId = h->byServiceId;
    f.byMessageId = h->byMessageId;
    f.nReceiverWords = a.nReceiverWords;
    f.nSenderWords = a.nSenderWords;
    f.nHeaderLength = a.nHeaderLength;
    f.bHasPacketId = a.nFixedLength >= sizeof(ROUTER_BROADCAST_HEADER);
    const ROUTER_BROADCAST_HEADER *b = reinterpret_cast<const ROUTER_BROADCAST_HEADER *>(p);
    f.usPacketId = f.bHasPacketId ? static_cast<RTS_UI16>((b->packetId[0] << 8) | b->packetId[1]) : 0;
    return f;
}

/* Decodes the header at the front of a datagram of ulSize bytes; false when it is not a router
   header (tag, fixed part shorter than 6 bytes, addresses beyond the datagram, datagram longer than
   ROUTER_MAX_DATAGRAM). */
inline bool RouterHeaderDecode(const RTS_UI8 *p, RTS_UI32 ulSize, ROUTER_HEADER_FIELDS *pOut)
{
    ROUTER_HEADER_ADDRESSES a;
    if (pOut == nullptr || !RouterHeaderDecodeAddresses(p, ulSize, &a))
        return false;
    *pOut = RouterHeaderFieldsOf(p, a);
    return true;
}

/* The 16-bit value for the receiving handler that begins the payload of a datagram whose header
   sets ROUTER_FLAG_HANDLER_VALUE, low byte first (the order of the little-endian hosts that set it);
   false when the payload is too short to hold it. */
#define ROUTER_HANDLER_VALUE_SIZE 2u
inline bool RouterDecodeHandlerValue(const RTS_UI8 *pPayload, RTS_UI32 ulSize, RTS_UI32 *pValue)
{
    if (pPayload == nullptr || ulSize < ROUTER_HANDLER_VALUE_SIZE)
        return false;
    *pValue = static_cast<RTS_UI32>(pPayload[0] | (pPayload[1] << 8));
    return true;
}

/* The fields a router changes in a datagram that it passes on. */
inline RTS_UI32 RouterHeaderFixedLength(const RTS_UI8 *p) { return 2u * (p[1] & ROUTER_HLEN_MASK); }
inline RTS_UI32 RouterHeaderHops(const RTS_UI8 *p) { return p[1] >> ROUTER_HOP_SHIFT; }
inline RTS_UI8 RouterHeaderService(const RTS_UI8 *p) { return reinterpret_cast<const ROUTER_HEADER *>(p)->byServiceId; }
/* A datagram of a service above the name service (the channel layer's) behind a router header's tag;
   the header itself is not checked further. */
inline bool RouterHeaderCarriesChannelData(const RTS_UI8 *p, RTS_UI32 ulSize)
{
    return p != nullptr && ulSize >= sizeof(ROUTER_HEADER) && reinterpret_cast<const ROUTER_HEADER *>(p)->byTag == ROUTER_HEADER_TAG &&
           RouterHeaderService(p) > ROUTER_SERVICE_NS_REPLY;
}
inline void RouterHeaderSetHops(RTS_UI8 *p, RTS_UI32 v)
{
    p[1] = static_cast<RTS_UI8>((p[1] & ROUTER_HLEN_MASK) | ((v & 0x1Fu) << ROUTER_HOP_SHIFT));
}
inline void RouterHeaderSetAddressLengths(RTS_UI8 *p, RTS_UI32 nSenderWords, RTS_UI32 nReceiverWords)
{
    reinterpret_cast<ROUTER_HEADER *>(p)->byAddrLengths = static_cast<RTS_UI8>((nSenderWords << 4) | nReceiverWords);
}
#endif
