// What the channel server tells about one of its channels (NetServerGetChannelInfoByIndex3, and
// the short form of NetServerGetChannelInfoByIndex2 without the router handle). The cloud link
// reads it, so the layout is fixed: 64 bytes, or 56 in the short form.
#pragma once

#include "RtsTypes.h"

typedef struct tagNETSERVER_CHANNEL_INFO {
    RTS_UI8 byRelOffset;
    RTS_UI8 byAddrWords;
    RTS_UI16 peerAddress[15];
    RTS_UI32 bRelative;
    RTS_UI32 bEncrypted;
    RTS_UI32 ulChannelId;
    RTS_UI32 ulCommBufferSize;
    RTS_UI32 ulLastReceiveMs;
    RTS_UI32 ulLastSendMs;
    RTS_HANDLE hRouter; /* long form only */
} NETSERVER_CHANNEL_INFO;

#define NETSERVER_CHANNEL_INFO_SIZE 64u
#define NETSERVER_CHANNEL_INFO_SIZE2 56u

#ifdef __cplusplus
static_assert(sizeof(NETSERVER_CHANNEL_INFO) == NETSERVER_CHANNEL_INFO_SIZE);
static_assert(offsetof(NETSERVER_CHANNEL_INFO, bRelative) == 32);
static_assert(offsetof(NETSERVER_CHANNEL_INFO, ulChannelId) == 40);
static_assert(offsetof(NETSERVER_CHANNEL_INFO, hRouter) == NETSERVER_CHANNEL_INFO_SIZE2);
#endif
