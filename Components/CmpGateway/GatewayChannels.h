// The records of the gateway's channel manager (command group 3): a channel of the channel layer,
// its virtual channels and the references the clients hold, each kind in a circular ring.
#pragma once

#include "GatewayInternal.h"
#include "CmpChannelClient.h"

#define GW_CHANNEL_STATE_NEW 0u
#define GW_CHANNEL_STATE_OPEN_REQUESTED 2u
#define GW_CHANNEL_STATE_WAITING 3u
#define GW_CHANNEL_STATE_FETCHING 4u
#define GW_CHANNEL_STATE_OPEN 5u

#define GW_PROGRESS_INTERVAL_MS 500u
#define GW_MAX_ORPHAN_OPENS 16u
#define GW_MAX_RETIRED_SENDS 64u
/* Channels to other nodes that never carried a reply, held open for one identification. */
#define GW_MAX_PARTING_CHANNELS 32u
#define GW_PARTING_TIMEOUT_MS 5000u

struct GwVirtualChannel;
struct GwChannel;

struct GwChannelRef {
    RTS_UI64 ullClientId;
    RTS_UI32 ulHandle;         /* the channel handle the client names */
    RTS_UI32 bClosing;
    RTS_UI64 *pQueue;          /* ring of request handles */
    RTS_UI32 nQueueCap;
    RTS_UI32 nQueueHead;
    RTS_UI32 nQueued;
    GwVirtualChannel *pOwner;
    GwChannelRef *pPrev, *pNext;
};

struct GwVirtualChannel {
    GwChannelRef *pRefs;
    GwChannel *pOwner;
    GwVirtualChannel *pPrev, *pNext;
};

struct GwChannel {
    RTS_UI32 ulAddressType;
    RTS_I32 lOffset;
    RTS_UI32 nWords;
    RTS_UI16 ausWords[16];
    RTS_UI32 ulBufferSize;     /* requested, then granted */
    RTS_UI32 ulOpenId;
    RTS_UI32 ulState;
    RTS_UI64 ullCurrent;       /* request handle of the send under way, GW_INVALID_ID for none */
    RTS_UI8 *pSendData;        /* that send's request data: the channel layer reads it until the message is acknowledged */
    RTS_UI16 usChannelId;
    RTS_UI32 bBigEndian;
    RTS_UI32 bOwnNode;         /* opened to this device's own node: counted in the share of its client's address */
    RTS_UI32 bReplied;         /* a reply came: a close is then no reason to keep its client from opening again */
    GwVirtualChannel *pVChannels;
    GwChannel *pPrev, *pNext;
};

/* Closes a channel of the channel layer: its callbacks end, and the send data kept for it is freed. */
RTS_RESULT GwCloseRouterChannel(RTS_UI16 usChannelId);

/* Closing channels to other nodes that never carried a reply (GatewayChannelsParting.cpp). */
/* Takes over the close of such a channel: the identification request goes out unless bReplyUnderWay
   (a send still awaits its reply), and the poll closes the channel once a reply or a channel error
   came, or after GW_PARTING_TIMEOUT_MS. Without the data lock. False when not taken (all
   GW_MAX_PARTING_CHANNELS in use, with a line, or shutting down): the caller closes it at once. */
bool GwPartChannel(RTS_UI16 usChannelId, bool bReplyUnderWay);
/* Under the data lock: a reply or an error of a channel no record holds; true when it was parting. */
bool GwPartingEnded(RTS_UI16 usChannelId);
/* Closes the parting channels whose time has come; in the cycle, without the data lock. */
void GwPartingPoll();
/* Under the data lock, at shutdown: the ids of the parting channels, each forgotten. */
RTS_UI32 GwPartingTakeAll(RTS_UI16 (&ausIds)[GW_MAX_PARTING_CHANNELS]);
