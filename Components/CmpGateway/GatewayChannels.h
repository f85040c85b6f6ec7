// The records of the gateway's channel manager (command group 3): a channel of the channel layer,
// its virtual channels and the references the clients hold, each kind in a circular ring.
#pragma once

#include "GatewayInternal.h"
#include "CmpChannelClient.h"
#include "GiveWay.h"

#define GW_CHANNEL_STATE_NEW 0u
#define GW_CHANNEL_STATE_OPEN_REQUESTED 2u
#define GW_CHANNEL_STATE_WAITING 3u
#define GW_CHANNEL_STATE_FETCHING 4u
#define GW_CHANNEL_STATE_OPEN 5u
#define GW_CHANNEL_STATE_GIVING_WAY 6u /* waits its turn in its node's line, or for the channel that gave way to it to close */

#define GW_PROGRESS_INTERVAL_MS 500u
#define GW_MAX_ORPHAN_OPENS 16u
#define GW_MAX_RETIRED_SENDS 64u
/* Channels to other nodes that never carried a reply, held open for one identification. */
#define GW_MAX_PARTING_CHANNELS 32u
#define GW_PARTING_TIMEOUT_MS 5000u
/* Such channels that wait for a place, open and untouched, counted to their tools meanwhile. */
#define GW_MAX_PARTING_WAITS 64u
/* An open refused by its node waits this long at most for the channel that gave way to it to close. */
#define GW_GIVE_WAY_WAIT_MS (2u * GW_PARTING_TIMEOUT_MS)
/* Opens waiting their turn in the lines of all nodes together (one per address and node). */
#define GW_MAX_CHANNEL_WAITS 64u
/* A send started within its channel's tenure keeps the channel past it until its reply, at most this
   long after it started (the channel layer's own time-out by default ends it sooner). */
#define GW_ANSWER_HOLD_MS 30000u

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
    RTS_UI64 ullClientId;      /* the client whose open made it */
    RTS_UI64 ullShareKey;      /* the address that client counts as in the shares of the node's channels */
    RTS_UI64 ullGivenAt;       /* ms (GwNowMs) when its node granted it: its tenure runs from there */
    RTS_UI64 ullAskedAt;       /* ms when the send under way started (with ullCurrent) */
    RTS_UI64 ullTurn;          /* its place in its node's line while its open waits its turn (smaller first); 0: none */
    RTS_UI32 nOpenAtRefusal;   /* the places of the node the gateway held or was taking when it joined the line */
    RTS_UI32 bAwaitClose;      /* a channel gave way to it and is closed through the parting: it opens once that is gone */
    RTS_UI16 usAwaitClose;     /* that channel */
    RTS_UI32 ulGiveWayAt;      /* when it began waiting for that close */
    GwVirtualChannel *pVChannels;
    GwChannel *pPrev, *pNext;
};

/* Closes a channel of the channel layer: its callbacks end, and the send data kept for it is freed. */
RTS_RESULT GwCloseRouterChannel(RTS_UI16 usChannelId);

/* Closing channels to other nodes that never carried a reply (GatewayChannelsParting.cpp). */
/* Takes over the close of such a channel of a client counted as ullShareKey: with a place, the
   identification request goes out unless bReplyUnderWay (a send still awaits its reply), and the
   poll closes the channel once a reply or a channel error came, or after GW_PARTING_TIMEOUT_MS.
   With all GW_MAX_PARTING_CHANNELS places taken (or channels waiting for one), the place held longest
   past its tenure and its identification's answer or time-out of an address holding more places than
   ullShareKey's goes to it (that one waits again, open); otherwise it waits its turn, open, for a
   place, counted to its client. Without the data lock. False when not taken (shutting down, or
   every waiting place held by its own address, with a line): the caller closes it at once. */
bool GwPartChannel(RTS_UI16 usChannelId, bool bReplyUnderWay, RTS_UI64 ullShareKey, RTS_UI64 ullClientId);
/* Under the data lock: a reply or an error of a channel no record holds; true when it was parting. */
bool GwPartingEnded(RTS_UI16 usChannelId);
/* Under the data lock: whether the channel is still parting (placed or waiting). */
bool GwPartingHolds(RTS_UI16 usChannelId);
/* Under the data lock: the client's channels that wait for a place. */
RTS_UI32 GwPartingWaitsOf(RTS_UI64 ullClientId);
/* Closes the parting channels whose time has come and gives free places to waiting ones; in the
   cycle, without the data lock. */
void GwPartingPoll();
/* Under the data lock, at shutdown: the ids of the parting channels, each forgotten. */
constexpr RTS_UI32 GW_PARTING_ENTRIES = GW_MAX_PARTING_CHANNELS + GW_MAX_PARTING_WAITS;
RTS_UI32 GwPartingTakeAll(RTS_UI16 (&ausIds)[GW_PARTING_ENTRIES]);

/* Channels of tools giving way to one another (GatewayChannelsGiveWay.cpp); under the data lock. */
/* Of n open channels to one node, the choice for a newcomer counted as ullShareKey whose open the node
   refused (GiveWay.h): the one held longest past its tenure of an address holding more of them, else
   wait, else refuse. A send started within the tenure keeps its channel until its reply, at most
   GW_ANSWER_HOLD_MS from its start. */
GiveWayChoice GwChannelGiveWayPick(GwChannel *const *apChannels, RTS_UI32 n, RTS_UI64 ullShareKey, RTS_UI64 ullNow);
/* One line per GW_SHARE_LOG_INTERVAL_MS naming the address whose channel gave way (what names the table). */
void GwLogGiveWay(RTS_UI64 ullShareKey, const char *pszWhat);
/* The address a client counts as in the shares of channels. */
RTS_UI64 GwChannelShareKey(RTS_UI64 ullClientId);
