// Node addresses of the controller network, the peer view of them passed between the router, the
// channel layer and the name service, and the link address of a block driver. Address words are
// byte pairs in transmission order: they are copied and compared byte for byte, never read as host
// integers.
#pragma once

#include "RtsTypes.h"

#include <string.h>

#define MAX_NODEADDR_LEN 15

typedef struct tagNODE_ADDRESS {
    RTS_UI32 nCount;                       /* number of address words, 0..MAX_NODEADDR_LEN */
    RTS_UI16 address[MAX_NODEADDR_LEN];    /* only the first nCount words are meaningful */
} NODE_ADDRESS;

#define PEER_ADDRESS_ABSOLUTE 0u
#define PEER_ADDRESS_RELATIVE 1u

/* An absolute address with no words is the broadcast address. */
typedef struct tagPEER_ADDRESS {
    RTS_UI32 nType;          /* PEER_ADDRESS_ABSOLUTE or PEER_ADDRESS_RELATIVE */
    RTS_I32 nOffset;         /* relative addresses: words already consumed (negative in a sender view) */
    RTS_UI32 nCount;         /* number of words */
    const RTS_UI16 *pAddress; /* the words, often inside a datagram header */
} PEER_ADDRESS;

/* A block driver's link address, passed by value. Length 0 is the link's broadcast address; the
   bytes are most significant first, the significant address bits are the low-order bits. */
#define NETWORK_ADDRESS_MAX_LEN 8
typedef struct tagNETWORK_ADDRESS {
    RTS_UI32 nLength;                          /* number of address bytes, 0..NETWORK_ADDRESS_MAX_LEN */
    RTS_UI8 address[NETWORK_ADDRESS_MAX_LEN];
} NETWORK_ADDRESS;

#ifdef __cplusplus
/* The value of word i of a peer address (its two bytes most significant first), or 0 past the
   address. */
inline RTS_UI16 PeerAddressWord(const PEER_ADDRESS *pAddress, RTS_UI32 i)
{
    if (pAddress == nullptr || pAddress->pAddress == nullptr || i >= pAddress->nCount)
        return 0;
    const auto *b = reinterpret_cast<const RTS_UI8 *>(&pAddress->pAddress[i]);
    return static_cast<RTS_UI16>((b[0] << 8) | b[1]);
}

/* The TCP block driver's link address: the port, then the IPv4 address, both most significant byte
   first. ulIp is the address as it stands in a socket address (network order in memory). */
#define TCP_LINK_ADDRESS_LEN 6u
inline bool EncodeTcpLinkAddress(RTS_UI8 *p, size_t capacity, RTS_UI16 usPort, RTS_UI32 ulIp)
{
    if (p == nullptr || capacity < TCP_LINK_ADDRESS_LEN)
        return false;
    p[0] = static_cast<RTS_UI8>(usPort >> 8);
    p[1] = static_cast<RTS_UI8>(usPort & 0xFF);
    memcpy(p + 2, &ulIp, 4);
    return true;
}

/* The port and the address (network order in memory, as EncodeTcpLinkAddress takes it) of a TCP
   link address; false when fewer than TCP_LINK_ADDRESS_LEN bytes are given. */
inline bool DecodeTcpLinkAddress(const RTS_UI8 *p, size_t size, RTS_UI16 *pusPort, RTS_UI32 *pulIp)
{
    if (p == nullptr || size < TCP_LINK_ADDRESS_LEN)
        return false;
    if (pusPort != nullptr)
        *pusPort = static_cast<RTS_UI16>((p[0] << 8) | p[1]);
    if (pulIp != nullptr)
        memcpy(pulIp, p + 2, 4);
    return true;
}

static_assert(sizeof(NETWORK_ADDRESS) == 12);
static_assert(offsetof(NETWORK_ADDRESS, address) == 4);
static_assert(offsetof(NODE_ADDRESS, address) == 4);
static_assert(sizeof(NODE_ADDRESS) == 36, "u32 count, 15 words, 2 bytes of tail padding");
static_assert(offsetof(PEER_ADDRESS, nOffset) == 4);
static_assert(offsetof(PEER_ADDRESS, nCount) == 8);
static_assert(offsetof(PEER_ADDRESS, pAddress) == 16);
static_assert(sizeof(PEER_ADDRESS) == 24);
#endif
