// The session record of a server connection and the calls on it: reliable, in-order delivery
// (message ids, acknowledgements, the acknowledge queue and re-sending on activation) and the
// session list with its lookups. Used by the network task, the session services and the tests.
#pragma once

#include "CmpEdgeGateway.h"
#include "EdgeContainers.h"

#include <atomic>
#include <deque>
#include <mutex>

#define EDGE_SESSION_IDENTIFIER_INLINE 20u
#define EDGE_SESSION_POOL_MIN 4u
/* Received packets that may wait for one session's task; a request beyond them is answered at
   once with ERR_NOBUFFER (busy). */
#define EDGE_SESSION_MAX_RECEIVED 64u
/* Packets of one session waiting for sending or for the server's acknowledgement; while they fill
   it the session takes no received packet (requests are dropped until the server acknowledges). */
#define EDGE_SESSION_MAX_ANSWERS 256u

#define EDGE_SESSION_CREATING 0u
#define EDGE_SESSION_ACTIVE 1u
#define EDGE_SESSION_INACTIVE 2u
#define EDGE_SESSION_DELETING 3u

typedef struct tagEdgeSessionIdentifier {
    RTS_UI64 ullLength;
    union {
        RTS_UI8 abyInline[EDGE_SESSION_IDENTIFIER_INLINE];
        const RTS_UI8 *pBytes;
    } u;
} EdgeSessionIdentifier;

/* The identifier's bytes, inline or referred to. */
const RTS_UI8 *EdgeSessionIdentifierBytes(const EdgeSessionIdentifier *pId);

struct EdgeSession {
    RTS_UI32 ulSessionId = 0;
    EdgeSessionIdentifier identifier = {};
    RTS_UI8 *pOwnedIdentifier = nullptr; /* the buffer of an identifier longer than the inline area */
    /* Changed under the list lock, read by the session task and the services without it. */
    std::atomic<RTS_UI32> ulState{EDGE_SESSION_CREATING};
    RTS_UI32 ulReactivateTimeout = 0;
    std::atomic<RTS_UI32> ulInactiveSince{0};
    std::atomic<RTS_UI32> ulDeleteMode{0};
    std::mutex rxLock, ackLock, txLock; /* taken in this order */
    std::deque<EdgePacket *> rxQueue, txQueue, ackQueue;
    EdgeConnection *pConnection = nullptr;
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    RTS_HANDLE hWakeUp = RTS_INVALID_HANDLE; /* released once per accepted received packet */
    /* What the controller and variable services keep in the session; released with it. Lock order:
       Groups, a group's Members, a controller's NotificationContexts; ActiveNotificationContexts
       before a controller's NotificationContexts. */
    EdgeList<EdgeNotificationContext> ActiveNotificationContexts; /* pending requests, swept by the session task */
    EdgeList<EdgePlc> Plcs;
    EdgeList<EdgeGroup> Groups;
    EdgeList<EdgeVarList> Varlists;
    /* written by the receiving task, read by the session task when it queues an answer */
    std::atomic<RTS_UI32> ulLastReceivedId = 0xFFFFFFFFu;
    std::atomic<RTS_UI32> ulLastAckSent = 0xFFFFFFFFu;
    RTS_UI32 ulNextMessageId = 0;
    RTS_UI32 ulLastAckProcessed = 0xFFFFFFFFu;
    bool bBusy = false; /* under the receive lock: the last received packet found no room (logged once) */
};

/* Parses the content of an identifier tag (u32 length n, then n bytes); a long identifier refers
   into pContent. 2 when the content is not longer than 4 bytes or does not hold n + 4 bytes. */
RTS_RESULT EdgeSessionParseIdentifier(EdgeSessionIdentifier *pId, const RTS_UI8 *pContent, RTS_UI32 ulSize);

/* Sessions of all connections, newest first. MaxSessions is read at creation. */
EdgeSession *EdgeSessionCreate(const EdgeSessionIdentifier *pId, RTS_UI32 ulReactivateTimeoutMs, EdgeConnection *pConn);
RTS_RESULT EdgeSessionDelete(EdgeSession *pSession);
RTS_RESULT EdgeSessionActivate(EdgeSession *pSession, RTS_UI32 ulAckId);
RTS_UI32 EdgeSessionDeleteInactive(void);
EdgeSession *EdgeSessionFindByIdentifier(const EdgeSessionIdentifier *pId, EdgeConnection *pConn);
EdgeSession *EdgeSessionGetNext(EdgeConnection *pConn, EdgeSession *pPrevious);
RTS_UI32 EdgeSessionsLiveCount(void);

RTS_RESULT EdgeSessionAddReceivedPacket(EdgeSession *pSession, EdgePacket *pPacket);
RTS_RESULT EdgeSessionAddPacketToTransmitPool(EdgeSession *pSession, EdgePacket *pPacket);
RTS_RESULT EdgeSessionQueuePacket(EdgeSession *pSession, EdgePacket *pPacket, RTS_UI32 bAssignId);
EdgePacket *EdgeSessionGetNextTxPacket(EdgeSession *pSession, RTS_UI32 *pbFlag);
RTS_RESULT EdgeSessionAddPacketToAckQueue(EdgeSession *pSession, EdgePacket *pPacket);
void EdgeSessionProcessAck(EdgeSession *pSession, RTS_UI32 ulAckId);
/* A header-only response with a result code, queued on the session; 2 for a null session, else 0
   or the failing step's result (the packet is then freed). */
RTS_RESULT EdgeSessionSendSimpleResponse(EdgeSession *pSession, RTS_UI16 usServiceGroup, RTS_UI16 usServiceId,
                                         RTS_UI32 ulRequestId, RTS_UI32 bKeep, RTS_RESULT result);
/* Answers timed-out contexts of ActiveNotificationContexts with 2565 and removes them and the done
   ones: the session task's sweep, once per pass. */
void EdgeSessionSweepContexts(EdgeSession *pSession);

/* Start and end of the sessions: the container pools and the shared client-library handler. */
RTS_RESULT EdgeSessionsInit(void);
RTS_RESULT EdgeSessionsCleanup(void);

/* Takes the first received packet (null when none): the session task's part. */
EdgePacket *EdgeSessionTakeReceived(EdgeSession *pSession);
