// Payload of a router address notification (service 2): a parent router tells the nodes of one of
// its subnets its own node address and the subnet prefix under which they live.
#pragma once

#include "RtsTypes.h"

#define ADDRESS_NOTIFICATION_FORMAT 1u
#define ADDRESS_NOTIFICATION_SIZE 42u
#define ADDRESS_NOTIFICATION_PREFIX_BITS_MAX 32u

#pragma pack(push, 1)
typedef struct tagADDRESS_NOTIFICATION {
    RTS_UI8 byFormat;          /* ADDRESS_NOTIFICATION_FORMAT; other values are ignored */
    RTS_UI8 byFreeBitsValid;   /* 1: byFreeBits is valid */
    RTS_UI8 byReserved;        /* 4, not read */
    RTS_UI8 byAddrWords;       /* words of the sender's own node address */
    RTS_UI8 address[30];       /* the sender's node address words, zero beyond the count */
    RTS_UI8 prefix[4];         /* subnet index << 4 in the first byte */
    RTS_UI8 byPrefixBits;      /* number of prefix bits, 4 */
    RTS_UI8 byFreeBits;        /* free high bits of the sender's own address */
    RTS_UI8 reserved[2];
} ADDRESS_NOTIFICATION;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ADDRESS_NOTIFICATION) == ADDRESS_NOTIFICATION_SIZE);
static_assert(offsetof(ADDRESS_NOTIFICATION, address) == 4);
static_assert(offsetof(ADDRESS_NOTIFICATION, prefix) == 34);
static_assert(offsetof(ADDRESS_NOTIFICATION, byPrefixBits) == 38);
static_assert(offsetof(ADDRESS_NOTIFICATION, byFreeBits) == 39);
#endif
