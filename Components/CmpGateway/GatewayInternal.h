// Module state of the gateway server shared by its source files: clients, requests, replies and
// reply buffers, the request lists, the recycling lists, the locks, and the functions between the
// files (including what the channel and name-service managers use).
#pragma once

#include "CmpGateway.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"

#define GW_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGateway, (cls), (err), 0, __VA_ARGS__)
/* Consistency checks log with the source line and carry on. */
#define GW_ASSERT_LOG(text) GW_LOG(LOG_ERROR, ERR_FAILED, "(<line>%d</line>) (ASSERTION): " text, __LINE__)

#define GW_INVALID_ID 0xFFFFFFFFFFFFFFFFull
#define GW_REPLY_BUFFER_MAGIC 0xDBB3DB38u
#define GW_REPLY_BUFFER_FREED 0xAABBCCDDu

#define GW_CLIENT_STATE_NEW 0u
#define GW_CLIENT_STATE_VERSION 1u
#define GW_CLIENT_STATE_AUTHENTICATED 3u

#define GW_LIST_UNHANDLED 0
#define GW_LIST_PENDING 1

#define GW_MAX_DISCONNECTS 10u
#define GW_RETRY_LIMIT_MS 1000u
#define GW_KEEPALIVE_INTERVAL_MS 3000u
#define GW_INACTIVITY_START_DELAY_MS 998u
#define GW_AGE_LISTS 3
/* The version and authentication exchange ends within this time of the accept, or the client goes. */
#define GW_HANDSHAKE_TIMEOUT_MS 10000u
/* Request data is reserved as it arrives: this much first, then twice what is in, up to its size. */
#define GW_REQUEST_DATA_FIRST_RESERVE 0x10000u
/* Released reply buffers kept for reuse beyond this many bytes are freed by the next recycling step,
   least recently released first. */
#define GW_KEPT_REPLY_BUFFER_BYTES 0x100000u

/* A part of a request smaller than this is read through the client's stage, in one receive with
   whatever follows it. */
#define GW_STAGE_BYTES 512u
/* A reply with at most this much data is sent with its header in one piece. */
#define GW_COALESCED_REPLY_DATA 1400u

/* Bounds of what one client may hold (settings of CmpGateway; see the limits table). */
#define GW_RESOLVE_TIMEOUT_MAX_DEFAULT_MS 60000u /* MaxResolveTimeoutMs */
#define GW_NS_REQUESTS_PER_CLIENT_DEFAULT 8u     /* MaxNameServiceRequestsPerClient */
#define GW_NS_REQUESTS_PER_CLIENT_MAX 80u        /* the name service's own table */
#define GW_CHANNELS_PER_CLIENT_DEFAULT 0u        /* MaxChannelsPerClient: 0 is half the channel server's */
#define GW_CHANNELS_PER_CLIENT_MAX 0xFFFFu       /* the channel server counts its channels in 16 bits */
#define GW_TENURE_DEFAULT_MS 10000u              /* TenureMs: a place of a shared table, once given, is kept this long */
#define GW_TENURE_MIN_MS 100u
#define GW_SETTING_MAX 0x7FFFFFFF                /* largest byte bound, time-out or count of the settings */
#define GW_CLIENT_LOG_INTERVAL_MS 10000u         /* error lines the clients of one address cause: one per interval */

/* Shares of one peer address (all clients connected from it) and of the gateway as a whole. */
#define GW_NS_WAITS 64u                          /* resolves waiting their turn for an entry of the gateway's part (one per address) */
#define GW_NS_TURN_UNCLAIMED_MS 1000u            /* the first in line whose resolve is not dispatched again this long leaves it */
#define GW_NS_TABLE_RESERVE 16u                  /* entries of the name service's table the gateway leaves to the process */
/* A client whose channel closed before any reply may not open to that node again for this long. */
#define GW_CHANNEL_QUARANTINE_MS 30000u
#define GW_MAX_NODE_QUARANTINES 64u              /* such closes remembered at once */
#define GW_SHARE_LOG_INTERVAL_MS 10000u          /* refusals for a share or a quarantine: one line per kind per interval */

/* A reply buffer: the header lies before the data the managers see. */
typedef struct tagGW_REPLY_BUFFER {
    RTS_UI32 ulMagic;          /* GW_REPLY_BUFFER_MAGIC */
    RTS_UI32 ulReleaseTime;    /* ms of the last release */
    struct tagGW_REPLY_BUFFER *pPrev;
    struct tagGW_REPLY_BUFFER *pNext;
    RTS_UI32 ulCapacity;
    RTS_UI32 ulReserved;
} GW_REPLY_BUFFER;

typedef struct tagGW_REPLY {
    RTS_UI8 header[GW_HEADER_SIZE]; /* encoded GW_REPLY_HEADER */
    RTS_UI32 ulDataSize;
    RTS_UI8 *pData;            /* data of a reply buffer, or null */
    struct tagGW_REPLY *pNext; /* next queued reply, or next in a recycling list */
    RTS_UI32 ulQueuedBytes;    /* what it adds to its client's queued reply bytes while queued */
} GW_REPLY;

typedef struct tagGW_REQUEST {
    RTS_UI8 headerBytes[GW_HEADER_SIZE];
    GW_REQUEST_HEADER header;  /* decoded once the 16 bytes are in */
    RTS_UI8 *pData;            /* owned; exactly header.ulDataSize bytes once the request is complete */
    GW_REPLY *pReply;          /* reserved for the final reply */
    RTS_UI64 ullClientId;
    RTS_UI64 ullHandle;        /* GW_INVALID_ID while it has none */
    RTS_UI32 ulReceptionTime;
    GW_SEND_DATA_HEADER channel; /* close and send: the payload's header, decoded by the channel manager */
    struct tagGW_REQUEST *pNextFree; /* link in a recycling list */
    RTS_UI32 ulDataCapacity;   /* bytes reserved for pData while the data arrives */
    RTS_UI32 ulCountedBytes;   /* what it adds to its client's outstanding bytes until it is released */
} GW_REQUEST;

typedef struct tagGW_CLIENT {
    RTS_UI64 ullDriverIndex;
    RTS_HANDLE hConnection;
    RTS_UI64 ullClientId;
    RTS_UI16 usState;
    RTS_UI16 usVersionMajor;
    RTS_UI16 usVersionMinor;
    RTS_UI16 bLost;            /* the connection is closed through its driver (or failed): dropped in the next pass */
    GW_REQUEST *pCurrent;      /* request being received */
    GW_REPLY *pReplyHead;
    GW_REPLY *pReplyTail;
    RTS_UI32 ulHeaderReceived;
    RTS_UI32 ulDataReceived;
    RTS_UI32 ulHeaderSent;
    RTS_UI32 ulDataSent;
    RTS_UI32 ulLastReceived;   /* time of the last complete request */
    RTS_UI32 ulLastSent;
    RTS_UI32 ulAcceptTime;
    RTS_UI32 ulLargestGrant;   /* largest channel buffer granted to the client */
    RTS_UI64 ullQueuedBytes;   /* reply bytes queued to it (headers and reply buffers) */
    RTS_UI64 ullOutstandingBytes; /* requests read and not yet released: header, data and the reply buffer
                                     each may reserve (the largest grant) */
    RTS_UI16 bHeld;            /* its requests are not read while its queued replies exceed its bound */
    RTS_UI16 bDrained;         /* this reception step had a short read: the driver watches the connection */
    RTS_UI32 ulStageAt;        /* bytes of abStage taken */
    RTS_UI32 ulStageEnd;       /* bytes in abStage */
    RTS_UI8 abStage[GW_STAGE_BYTES]; /* read ahead: small requests arrive whole in one receive */
    RTS_UI32 ulPeerAddress;    /* IPv4 address the driver named, as the socket gives it; 0: none (a local driver) */
    RTS_UI32 ulAssemblyBytes;  /* data reserved for the request being received */
} GW_CLIENT;

/* Outcome of a reception or sending step */
#define GW_STEP_OK 0
#define GW_STEP_LOST 1
#define GW_STEP_QUEUED 2 /* a request was completed and queued */
/* Reception steps one readiness report runs while each completes a request: the step after the
   last complete request finds the connection empty and so asks the driver to watch it. */
#define GW_STEPS_PER_REPORT 8

typedef struct tagGW_STATE {
    RTS_HANDLE hCycleLock;
    RTS_HANDLE hDataLock;
    RTS_I32 bAccepting;
    RTS_UI32 ulInactivityMs;
    RTS_UI32 ulMaxResolveTimeoutMs;  /* resolve and adjust time-outs are cut to this */
    RTS_UI32 ulNsRequestsPerClient;  /* pending name-service requests one client may have */
    RTS_UI32 ulChannelsPerClient;    /* channels one client may hold; 0: half the channel server's */
    RTS_UI32 ulTenureMs;             /* a place of a shared table gives way to nobody for this long after it was given */
    RTS_UI32 ulInitCommTime;
    RTS_I32 bInitCommDone;

    GW_COMM_DRIVER *pDrivers;
    RTS_UI64 nDrivers;
    RTS_UI64 nDriverCapacity;

    GW_CLIENT *pClients;
    RTS_UI32 nClients;
    RTS_UI32 nClientCapacity;
    RTS_UI64 ullNextClientId;

    GW_REQUEST **ppUnhandled;  /* ring */
    RTS_UI32 nUnhandledCapacity;
    RTS_UI32 nUnhandledHead;
    RTS_UI32 nUnhandled;
    GW_REQUEST **ppPending;    /* in the order the handles were given */
    RTS_UI32 nPendingCapacity;
    RTS_UI32 nPending;
    RTS_UI64 ullNextHandle;

    GW_REQUEST *apFreeRequests[GW_AGE_LISTS];
    GW_REPLY *apFreeReplies[GW_AGE_LISTS];
    GW_REPLY_BUFFER *pFreeBuffersHead; /* most recently released first */
    GW_REPLY_BUFFER *pFreeBuffersTail;
    RTS_UI32 ulRecycleCount;

    RTS_UI64 ullQueuedBytes;           /* queued reply bytes of every client */
    RTS_UI64 ullAssemblyBytes;         /* request data reserved while it arrives, of every client */
    RTS_UI64 ullClientQueueBound;      /* setting; 0: twice the client's largest grant, at least GW_MIN_CLIENT_QUEUE_BYTES */
    RTS_UI64 ullTotalQueueBound;       /* setting */
    RTS_UI64 ullFreeBufferBytes;       /* capacity of the released reply buffers kept for reuse */
} GW_STATE;

extern GW_STATE g_gw;

/* Every allocation of the gateway server goes through this function (SysMemAllocData under the
   component's name), so that a test can let it fail. */
typedef void *(*PF_GW_ALLOC)(const char *pszComponent, RTS_SIZE ulSize, RTS_RESULT *pResult);
extern PF_GW_ALLOC g_pfGwAlloc;
inline void *GwAlloc(RTS_SIZE ulSize)
{
    RTS_RESULT r = ERR_OK;
    return g_pfGwAlloc("CmpGateway", ulSize, &r);
}

/* Channel handles come from this random source (ServerGenerateSessionId), so that a test can supply
   its own or let it fail. */
typedef RTS_RESULT (*PF_GW_RANDOM_ID)(RTS_UI32 *pulId);
extern PF_GW_RANDOM_ID g_pfGwRandomId;

/* The progress poll asks the channel layer's transfer status through this (NetClientGetStatus), so
   that a test can report transfers larger than its links carry. */
typedef RTS_RESULT (*PF_GW_CHANNEL_STATUS)(RTS_UI16 usChannelId, RTS_UI16 *pusState, RTS_UI8 *pbyScaleShift,
                                           RTS_UI32 *pulDone, RTS_UI32 *pulTotal);
extern PF_GW_CHANNEL_STATUS g_pfGwChannelStatus;

/* Locks (CmpGateway.cpp): the cycle lock before the data lock, never the other order. */
void GwLockCycle();
void GwUnlockCycle();
void GwLockData();
void GwUnlockData();

/* Records and recycling (GatewayMemory.cpp); all under the data lock. */
GW_REQUEST *GwTakeRequest();
void GwReleaseRequest(GW_REQUEST *pRequest); /* its data buffer and reserved reply with it */
GW_REPLY *GwTakeReply();
void GwReleaseReply(GW_REPLY *pReply);       /* its reply buffer with it */
/* A reply buffer of n bytes: its data pointer, or null. */
RTS_UI8 *GwGetReplyBuffer(RTS_UI32 ulSize);
void GwReleaseReplyBuffer(RTS_UI8 *pData);
RTS_UI32 GwReplyBufferCapacity(const RTS_UI8 *pData);
void GwRecycleStep();
void GwFreeRecycled();

/* Clients (GatewayClients.cpp); under the data lock unless said otherwise. */
GW_CLIENT *GwFindClient(RTS_UI64 ullClientId);
GW_CLIENT *GwFindClientByConnection(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection);
GW_CLIENT *GwGetClientAt(RTS_UI32 index);
RTS_RESULT GwAddClient(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulPeerAddress);
/* Takes the data lock itself, then lets the managers drop the client's references. */
void GwRemoveClient(RTS_UI64 ullClientId);
/* Closes the client's connection through its driver, once: the client is then marked lost, and no
   later close reaches a handle the driver may have given to a new connection. */
void GwCloseConnection(GW_CLIENT *pClient);
void GwFreeClients();

/* Request lists (GatewayRequests.cpp); under the data lock. */
bool GwEnqueueUnhandledRequest(GW_REQUEST *pRequest);
GW_REQUEST *GwDequeueUnhandledRequest();
bool GwAppendPending(GW_REQUEST *pRequest);
void GwRemoveFromLists(GW_REQUEST *pRequest);
GW_REQUEST *GwFindRequestByHandle(RTS_UI64 ullHandle);
GW_REQUEST *GwFindClientRequest(RTS_UI64 ullClientId, RTS_UI32 ulRequestId, int listId, const GW_REQUEST *pExclude);
/* The final reply: queued to its client (sent at once when nothing waits before it). */
void GwFinishRequestChecked(GW_REQUEST *pRequest, RTS_RESULT result, RTS_UI32 ulDataSize);
/* Attaches a reply buffer (or none) and finishes the request of that handle; without such a
   request the buffer is released. The first is called under the data lock; GwLockAndFinishRequestByHandle
   takes it itself. */
void GwFinishRequestByHandle(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer);
void GwLockAndFinishRequestByHandle(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer);
/* A partial or progress reply: 0, or 6 when no reply record could be had (the buffer is released). */
RTS_RESULT GWSendIntermediateReply(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI16 usType, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer);
RTS_RESULT GWSendIntermediateReplyLocked(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI16 usType, RTS_UI32 ulDataSize,
                                         RTS_UI8 *pBuffer);
/* Takes every request of the client out of both lists and releases them without reply. */
void GwDropClientRequests(RTS_UI64 ullClientId);
void GwFreeRequestLists();
bool GwInitRequestLists();

/* Reception and sending (GatewayTransfer.cpp); under the data lock. */
int GwReceiveStep(GW_CLIENT *pClient);
int GwSendStep(GW_CLIENT *pClient);
/* Releases the request the client was receiving, and its reserved data with it. */
void GwDropCurrentRequest(GW_CLIENT *pClient);
/* Takes the first queued reply off the client's queue (and its bytes off the counts) and releases it. */
void GwUnqueueFirstReply(GW_CLIENT *pClient);
/* Queues a reply to its client, sending at once when the queue was empty. When the replies queued
   to all clients exceed their bound, the client holding the most is closed. */
void GwQueueReply(GW_CLIENT *pClient, GW_REPLY *pReply);
/* Backpressure: the client's requests are not read while it holds anything (queued replies or
   outstanding requests) and that, with what those requests may need and the request it is sending,
   exceeds its bound; its channel sends are not started while its queued reply bytes alone exceed it
   (false for a client id without client). */
bool GwClientHeld(const GW_CLIENT *pClient);
bool GwClientSendsHeld(RTS_UI64 ullClientId);
/* A request of the client leaves the gateway (released): its outstanding bytes are taken off. */
void GwRequestReleased(GW_REQUEST *pRequest);
/* A channel buffer of that size was granted to the client (it raises the client's default bound). */
void GwClientGranted(RTS_UI64 ullClientId, RTS_UI32 ulBufferSize);
/* For the inactivity pass: true when the client is to be dropped at now, for silence or for a version
   and authentication exchange not ended in time; a held client counts from its last sent bytes. */
bool GwClientExpired(const GW_CLIENT *pClient, RTS_UI32 now);

/* Dispatch and the connection requests of group 1 (GatewayDispatch.cpp). */
void GwDispatchUnhandledRequests();

/* The passes of the cycle (CmpGateway.cpp) */
void GwSendPendingReplies();
void GwReceiveRequests();
void GwDisconnectInactiveClients();

/* Milliseconds of a clock that does not wrap, for the tenures of shared tables (GatewayChannelsGiveWay.cpp). */
RTS_UI64 GwNowMs();

/* An error line caused by a client's request, at most one per peer address per
   GW_CLIENT_LOG_INTERVAL_MS whatever connection of the address caused it, with the count of lines
   left out (CmpGateway.cpp); under the data lock. */
void GwLogClientError(RTS_UI64 ullClientId, RTS_RESULT err, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
/* Beside that, all addresses together have GW_LOG_SHARED_LINES lines per interval; what that left
   out is summed in one line per interval, logged by the next line or cycle after it. */
void GwLogLeftOutLines(RTS_UI32 ulNow);
/* A share of channels: the configured count, or with 0 half of the own channel server's channels
   (at least 1). */
RTS_UI32 GwChannelShare(RTS_UI32 ulConfigured);
/* The channels one client may hold (at least 1). */
RTS_UI32 GwChannelsPerClient();

/* Shares per peer address (GatewayShares.cpp); under the data lock. */
/* Entries of the name service's table the gateway may hold for its clients. */
RTS_UI32 GwNsRequestsOfGateway();
/* The peer address of a client as text ("local" without one). */
void GwPeerAddressText(RTS_UI32 ulPeerAddress, char (&text)[16]);
/* Kinds of refusal logged at most once per GW_SHARE_LOG_INTERVAL_MS each, with the count left out. */
enum GwShareRefusal { GW_REFUSED_QUARANTINE, GW_REFUSED_CHANNEL_SHARE, GW_REFUSED_NS_TABLE, GW_GAVE_WAY_NS, GW_GAVE_WAY_CHANNEL, GW_REFUSED_KINDS };
void GwLogShareRefusal(GwShareRefusal kind, RTS_UI32 ulPeerAddress, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
/* The same for an entry of the address that gave way to a newcomer of another address. */
void GwLogGaveWay(GwShareRefusal kind, RTS_UI32 ulPeerAddress, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
/* The per-client rule against opening again after a channel closed before any reply: the close is
   noted for the client and node, and its next open to that node within GW_CHANNEL_QUARANTINE_MS
   is refused. */
void GwQuarantineNote(RTS_UI64 ullClientId, RTS_UI32 ulAddressType, RTS_I32 lOffset, RTS_UI32 nWords, const RTS_UI16 *pWords);
bool GwQuarantined(RTS_UI64 ullClientId, RTS_UI32 ulAddressType, RTS_I32 lOffset, RTS_UI32 nWords, const RTS_UI16 *pWords);
void GwQuarantineClientRemoved(RTS_UI64 ullClientId);
void GwQuarantineClear();

/* A removed client's name-service requests: noted under the data lock before its requests are
   dropped, ended in the name service after the lock is released. */
typedef struct tagGW_NS_ENDS {
    RTS_UI64 aullHandles[GW_NS_REQUESTS_PER_CLIENT_MAX];
    RTS_UI32 n;
} GW_NS_ENDS;
void GwNameServiceNoteClientRequests(RTS_UI64 ullClientId, GW_NS_ENDS *pEnds);
void GwNameServiceEndRequests(const GW_NS_ENDS *pEnds);
/* Forgets the gateway's entries of the name service's table (start of the gateway). */
void GwNameServiceReset();

/* Managers of groups 3 and 0x101: handle a request (by handle, without the data lock), poll in the
   cycle, and drop a removed client's references. */
RTS_RESULT GwChannelHandleRequest(RTS_UI64 ullHandle, RTS_UI16 usSubCmd);
RTS_RESULT GwNameServiceHandleRequest(RTS_UI64 ullHandle, RTS_UI16 usSubCmd);
void GwChannelPoll();
void GwChannelsClientRemoved(RTS_UI64 ullClientId);
/* At shutdown, after every client was removed: whatever records are left. */
void GwChannelsFree();
