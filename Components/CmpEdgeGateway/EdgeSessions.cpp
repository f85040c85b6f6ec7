// Sessions of the server connections: the session list (newest first) with its capacity rule and
// eviction of the oldest inactive session, the receive check that accepts only newer message ids,
// message and acknowledge ids on everything queued, the acknowledge queue and re-sending on
// activation. Lookups and list walks hold the (recursive) list lock, so a session that ends while
// another thread looks for it is never touched after it was freed.
#include "EdgeSession.h"
#include "EdgeGatewayInternal.h"
#include "SysSemCount.h"
#include "SysTask.h"
#include "SysTime.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>
#include <vector>

namespace {

std::recursive_mutex s_listLock;
std::vector<EdgeSession *> s_sessions; /* newest first */
RTS_UI32 s_ulNextSessionId = 1;

/* Both read from the decoded header: a received packet was parsed by its connection, a queued one
   was built here. */
RTS_UI32 MessageId(const EdgePacket *p) { return p->header.ulMessageId; }
RTS_UI32 AckId(const EdgePacket *p) { return p->header.ulAckId; }

/* Under the receive lock: whether one more received packet may wait for the session task. A
   session holds at most EDGE_SESSION_MAX_RECEIVED of them, and takes none while its answers
   (waiting for sending or for an acknowledgement) fill EDGE_SESSION_MAX_ANSWERS. */
enum class Room { Free, ReceiveFull, AnswersFull };
Room ReceiveRoom(EdgeSession *p)
{
    size_t nAnswers = 0;
    {
        std::lock_guard<std::mutex> ack(p->ackLock);
        std::lock_guard<std::mutex> tx(p->txLock);
        nAnswers = p->ackQueue.size() + p->txQueue.size();
    }
    if (nAnswers >= EDGE_SESSION_MAX_ANSWERS)
        return Room::AnswersFull;
    return p->rxQueue.size() >= EDGE_SESSION_MAX_RECEIVED ? Room::ReceiveFull : Room::Free;
}

/* A received packet for which the session has no room: a request is answered at once with the
   busy result while its answers still have room; anything else is dropped. The packet is freed. */
void RefuseBusy(EdgeSession *p, EdgePacket *pPacket, Room room)
{
    const EdgePacketHeader &h = pPacket->header;
    const bool bRequest = (h.usServiceId & EDGE_KIND_MASK) == EDGE_KIND_REQUEST;
    if (!p->bBusy) {
        EdgeLog(EDGE_LOG_SESSIONS, LOG_WARNING, ERR_NOBUFFER, "[Session=%d] Session busy: %s full, requests are refused",
                static_cast<int>(p->ulSessionId), room == Room::ReceiveFull ? "receive queue" : "answer queue");
        p->bBusy = true;
    }
    if (bRequest && room == Room::ReceiveFull)
        EdgeSessionSendSimpleResponse(p, h.usServiceGroup, static_cast<RTS_UI16>(h.usServiceId & EDGE_SERVICE_MASK), h.ulRequestId, 0,
                                      ERR_NOBUFFER);
    EdgePacketFree(pPacket);
}

bool SameIdentifier(const EdgeSessionIdentifier *a, const EdgeSessionIdentifier *b)
{
    return a->ullLength == b->ullLength &&
           (a->ullLength == 0 || memcmp(EdgeSessionIdentifierBytes(a), EdgeSessionIdentifierBytes(b), a->ullLength) == 0);
}

void FreeQueue(std::deque<EdgePacket *> &q)
{
    for (EdgePacket *p : q)
        EdgePacketFree(p);
    q.clear();
}

constexpr RTS_UI32 kTaskPriority = 95;
constexpr RTS_UI32 kPassMs = 100;
constexpr RTS_I32 kTaskEndWaitMs = 5000;

void ReleaseSession(EdgeSession *p)
{
    if (RtsHandleValid(p->hWakeUp))
        SysSemCountDelete(p->hWakeUp);
    FreeQueue(p->rxQueue);
    FreeQueue(p->txQueue);
    FreeQueue(p->ackQueue);
    EdgeNotificationContextsRelease(&p->ActiveNotificationContexts);
    EdgeGroupsDeleteAll(&p->Groups);
    EdgeVarListsDelete(&p->Varlists, nullptr);
    EdgePlcsDeleteAll(&p->Plcs);
    delete[] p->pOwnedIdentifier;
    delete p;
}

/* Under the list lock: takes the session out of the list; false when it was not listed. */
bool Unlist(EdgeSession *p)
{
    auto it = std::find(s_sessions.begin(), s_sessions.end(), p);
    if (it == s_sessions.end())
        return false;
    s_sessions.erase(it);
    return true;
}

/* The session ends itself (reactivate time-out, a received packet that vanished); the task sees
   state 3 on its next pass. */
void DeleteSelf(EdgeSession *p)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    if (p->ulDeleteMode != 1) {
        p->ulState = EDGE_SESSION_DELETING;
        p->ulDeleteMode = 2;
    }
}

RTS_RESULT EdgeSessionTask(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    auto *p = static_cast<EdgeSession *>(pParam->pParam);
    while (!pParam->bExit) {
        const RTS_UI32 ulState = p->ulState;
        if (ulState == EDGE_SESSION_ACTIVE || ulState == EDGE_SESSION_INACTIVE) {
            if (SysSemCountEnter(p->hWakeUp, static_cast<RTS_I32>(kPassMs)) == ERR_OK) {
                if (EdgePacket *pPacket = EdgeSessionTakeReceived(p)) {
                    EdgeGatewayHandleService(nullptr, p, pPacket);
                    EdgePacketFree(pPacket);
                } else {
                    DeleteSelf(p);
                }
            }
            if (p->ulState == EDGE_SESSION_INACTIVE && SysTimeGetMs() - p->ulInactiveSince > p->ulReactivateTimeout)
                DeleteSelf(p);
        } else if (ulState == EDGE_SESSION_DELETING) {
            break;
        } else {
            SysTaskWaitSleep(pParam->hTask, kPassMs);
        }
        EdgeSessionSweepContexts(p);
    }
    bool bOwn = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s_listLock);
        bOwn = p->ulDeleteMode == 2;
        if (bOwn)
            Unlist(p);
    }
    RTS_HANDLE hTask = pParam->hTask;
    if (bOwn) {
        EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionDelete", static_cast<int>(p->ulSessionId));
        ReleaseSession(p);
        SysTaskAutoReleaseOnExit(hTask); /* nobody waits for this task */
    }
    SysTaskLeave(hTask);
    SysTaskEnd(hTask, 0);
    return ERR_OK;
}

/* Under the list lock: takes a listed session out of the list for the caller to release; false
   when it is not listed or its task already releases it itself. */
bool MarkForRelease(EdgeSession *p)
{
    if (p->ulDeleteMode == 2 || !Unlist(p))
        return false;
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionDelete", static_cast<int>(p->ulSessionId));
    p->ulState = EDGE_SESSION_DELETING;
    p->ulDeleteMode = 1;
    return true;
}

/* Never under the list lock: the ending task takes it. Wakes the task so that it sees state 3 at
   once, waits for its end and frees the session. */
void FinishRelease(EdgeSession *p)
{
    SysSemCountLeave(p->hWakeUp);
    SysTaskExit(p->hTask, kTaskEndWaitMs);
    ReleaseSession(p);
}

RTS_UI32 Capacity()
{
    const RTS_UI32 ulMax = EdgeGetSettings() != nullptr ? EdgeGetSettings()->ulMaxSessions : 0;
    return ulMax > EDGE_SESSION_POOL_MIN ? ulMax : EDGE_SESSION_POOL_MIN;
}

/* Under the list lock: the inactive session (of any connection) that has been inactive longest. */
EdgeSession *OldestInactive()
{
    const RTS_UI32 ulNow = SysTimeGetMs();
    EdgeSession *pBest = nullptr;
    for (EdgeSession *p : s_sessions)
        if (p->ulState == EDGE_SESSION_INACTIVE && (pBest == nullptr || ulNow - p->ulInactiveSince > ulNow - pBest->ulInactiveSince))
            pBest = p;
    return pBest;
}

} // namespace

const RTS_UI8 *EdgeSessionIdentifierBytes(const EdgeSessionIdentifier *pId)
{
    return pId->ullLength <= EDGE_SESSION_IDENTIFIER_INLINE ? pId->u.abyInline : pId->u.pBytes;
}

RTS_RESULT EdgeSessionParseIdentifier(EdgeSessionIdentifier *pId, const RTS_UI8 *pContent, RTS_UI32 ulSize)
{
    if (pId == nullptr || pContent == nullptr || ulSize <= 4)
        return ERR_PARAMETER;
    const RTS_UI8 *pBytes = nullptr;
    RTS_UI32 n = 0;
    if (EdgeBlobValueDecode(pContent, ulSize, &pBytes, &n) != EdgeTagValueResult::Ok)
        return ERR_PARAMETER;
    memset(pId, 0, sizeof(*pId));
    pId->ullLength = n;
    if (n <= EDGE_SESSION_IDENTIFIER_INLINE)
        memcpy(pId->u.abyInline, pBytes, n);
    else
        pId->u.pBytes = pBytes;
    return ERR_OK;
}

EdgeSession *EdgeSessionCreate(const EdgeSessionIdentifier *pId, RTS_UI32 ulReactivateTimeoutMs, EdgeConnection *pConn)
{
    /* A full list gives up its oldest inactive session. That session is only marked under the list
       lock; its task is waited for outside it, since the ending task takes the lock itself. Each
       pass frees one place or ends, so another creation that took the place meanwhile only costs a
       further pass. */
    std::unique_lock<std::recursive_mutex> lock(s_listLock);
    while (s_sessions.size() >= Capacity()) {
        EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionCreate: no free session available, try to delete oldest inactive", -1);
        EdgeSession *pOld = OldestInactive();
        if (pOld == nullptr) {
            EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionCreate: no inactive session found to delete", -1);
            return nullptr;
        }
        EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionCreate: delete oldest inactive session",
                static_cast<int>(pOld->ulSessionId));
        const bool bTaken = MarkForRelease(pOld);
        lock.unlock();
        if (bTaken)
            FinishRelease(pOld);
        lock.lock();
    }
    auto *p = new (std::nothrow) EdgeSession();
    if (p == nullptr)
        return nullptr;
    p->ulSessionId = s_ulNextSessionId++;
    if (pId != nullptr) {
        p->identifier.ullLength = pId->ullLength;
        if (pId->ullLength <= EDGE_SESSION_IDENTIFIER_INLINE) {
            memcpy(p->identifier.u.abyInline, EdgeSessionIdentifierBytes(pId), pId->ullLength);
        } else {
            p->pOwnedIdentifier = new (std::nothrow) RTS_UI8[pId->ullLength];
            if (p->pOwnedIdentifier == nullptr) {
                EdgeLog(EDGE_LOG_SESSIONS, LOG_ERROR, ERR_FAILED, "[Session=%d] EdgeSessionCreate: no memory for session identifier",
                        static_cast<int>(p->ulSessionId));
                delete p;
                return nullptr;
            }
            memcpy(p->pOwnedIdentifier, pId->u.pBytes, pId->ullLength);
            p->identifier.u.pBytes = p->pOwnedIdentifier;
        }
    }
    p->ulReactivateTimeout = ulReactivateTimeoutMs;
    p->pConnection = pConn;
    RTS_RESULT r = ERR_OK;
    p->hWakeUp = SysSemCountCreate(0, &r);
    if (!RtsHandleValid(p->hWakeUp)) {
        p->hWakeUp = RTS_INVALID_HANDLE;
        EdgeLog(EDGE_LOG_SESSIONS, LOG_ERROR, r, "[Session=%d] EdgeSessionCreate: failed to create semaphore (Result=%d)",
                static_cast<int>(p->ulSessionId), static_cast<int>(r));
        ReleaseSession(p);
        return nullptr;
    }
    p->hTask = SysTaskCreate2("CmpEdgeGateway_Session", "Communication", EdgeSessionTask, p, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(p->hTask)) {
        EdgeLog(EDGE_LOG_SESSIONS, LOG_ERROR, r, "[Session=%d] EdgeSessionCreate: failed to create session task (Result=%d)",
                static_cast<int>(p->ulSessionId), static_cast<int>(r));
        ReleaseSession(p);
        return nullptr;
    }
    s_sessions.insert(s_sessions.begin(), p);
    p->ulState = EDGE_SESSION_ACTIVE;
    SysTaskResume(p->hTask);
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionCreate[SessionID=%ld]: ZUN-Host=%s",
            static_cast<int>(p->ulSessionId), static_cast<long>(p->ulSessionId), pConn != nullptr ? pConn->szHost : "");
    return p;
}

RTS_RESULT EdgeSessionDelete(EdgeSession *pSession)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    bool bTaken = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s_listLock);
        bTaken = MarkForRelease(pSession);
    }
    if (bTaken)
        FinishRelease(pSession);
    return ERR_OK;
}

RTS_UI32 EdgeSessionDeleteInactive(void)
{
    std::vector<EdgeSession *> victims;
    {
        std::lock_guard<std::recursive_mutex> lock(s_listLock);
        for (EdgeSession *p : s_sessions)
            if (p->ulState == EDGE_SESSION_INACTIVE || p->ulState == EDGE_SESSION_DELETING)
                victims.push_back(p);
    }
    for (EdgeSession *p : victims)
        EdgeSessionDelete(p);
    return static_cast<RTS_UI32>(victims.size());
}

EdgeSession *EdgeSessionFindById(EdgeConnection *pConn, RTS_UI32 ulSessionId)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    for (EdgeSession *p : s_sessions)
        if (p->ulSessionId == ulSessionId && p->pConnection == pConn)
            return p;
    return nullptr;
}

EdgeSession *EdgeSessionFindByIdentifier(const EdgeSessionIdentifier *pId, EdgeConnection *pConn)
{
    if (pId == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    for (EdgeSession *p : s_sessions)
        if (p->pConnection == pConn && p->ulState != EDGE_SESSION_DELETING && SameIdentifier(&p->identifier, pId))
            return p;
    return nullptr;
}

EdgeSession *EdgeSessionGetNext(EdgeConnection *pConn, EdgeSession *pPrevious)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    auto it = s_sessions.begin();
    if (pPrevious != nullptr) {
        it = std::find(s_sessions.begin(), s_sessions.end(), pPrevious);
        if (it == s_sessions.end())
            return nullptr;
        ++it;
    }
    for (; it != s_sessions.end(); ++it)
        if ((*it)->pConnection == pConn)
            return *it;
    return nullptr;
}

void EdgeSessionSweepContexts(EdgeSession *pSession)
{
    if (pSession == nullptr)
        return;
    EdgeList<EdgeNotificationContext> &active = pSession->ActiveNotificationContexts;
    EdgeList<EdgeNotificationContext> expired;
    {
        std::lock_guard<std::recursive_mutex> lock(active.Lock);
        if (active.Empty())
            return;
        const RTS_UI32 ulNow = SysTimeGetMs();
        for (EdgeNotificationContext *c = active.First(); c != nullptr;) {
            EdgeNotificationContext *pNext = EdgeList<EdgeNotificationContext>::Next(c);
            if (c->Done || (c->Timeout != 0 && ulNow - c->Start > c->Timeout)) {
                active.Remove(c);
                expired.Append(c);
            }
            c = pNext;
        }
    }
    /* Answered and freed outside the list's lock: freeing a context deletes its own handler, which
       waits for that handler's callback, and the callback may queue on this list. */
    while (EdgeNotificationContext *c = expired.First()) {
        if (!c->Done)
            EdgeSessionSendSimpleResponse(pSession, c->ServiceGroup, c->ServiceId, c->RequestId, 0, ERR_EDGE_PENDING_TIMEOUT);
        {
            /* a controller's pending connect must not point at a freed context */
            std::lock_guard<std::recursive_mutex> lock(pSession->Plcs.Lock);
            for (EdgePlc *pPlc = pSession->Plcs.First(); pPlc != nullptr; pPlc = EdgeList<EdgePlc>::Next(pPlc))
                if (pPlc->PendingConnect == c)
                    pPlc->PendingConnect = nullptr;
        }
        EdgeNotificationContextDelete(c, &expired);
    }
}

RTS_RESULT EdgeSessionSendSimpleResponse(EdgeSession *pSession, RTS_UI16 usServiceGroup, RTS_UI16 usServiceId,
                                         RTS_UI32 ulRequestId, RTS_UI32 bKeep, RTS_RESULT result)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_FAILED;
    EdgePacket *p = EdgePacketGet(EDGE_PACKET_HEADER_LEN, &r);
    if (p == nullptr)
        return r != ERR_OK ? r : ERR_NOMEMORY;
    r = EdgePacketPrepareSending(p, usServiceGroup, EDGE_KIND_RESPONSE, usServiceId, pSession->ulSessionId, 0, 0, ulRequestId, nullptr);
    if (r == ERR_OK)
        r = EdgePacketFinish(p, nullptr, static_cast<RTS_UI16>(result)); /* header only */
    if (r == ERR_OK) {
        p->bKeep = bKeep;
        r = EdgeSessionAddPacketToTransmitPool(pSession, p);
        if (r == ERR_OK)
            return ERR_OK;
    }
    EdgePacketFree(p);
    return r;
}

RTS_RESULT EdgeSessionsInit(void)
{
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "EdgeSessionsInit");
    return EdgeContainersInit();
}

RTS_RESULT EdgeSessionsCleanup(void)
{
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "EdgeSessionsCleanup");
    EdgeSessionsDeleteAll(); /* normally done already by the shutdown event */
    return EdgeContainersCleanup();
}

RTS_UI32 EdgeSessionsLiveCount(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    return static_cast<RTS_UI32>(s_sessions.size());
}

void EdgeSessionsConnectionLost(EdgeConnection *pConn)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    const RTS_UI32 ulNow = SysTimeGetMs();
    for (EdgeSession *p : s_sessions) {
        if (p->pConnection != pConn || p->ulState == EDGE_SESSION_INACTIVE || p->ulState == EDGE_SESSION_DELETING)
            continue;
        p->ulInactiveSince = ulNow;
        p->ulState = EDGE_SESSION_INACTIVE;
        EdgeLog(EDGE_LOG_SESSIONS, LOG_ERROR, ERR_FAILED, "[Session=%d] EdgeSessionsConnectionLost: ZUN-Host=%s",
                static_cast<int>(p->ulSessionId), pConn != nullptr ? pConn->szHost : "");
    }
}

RTS_RESULT EdgeSessionsDeleteAll(void)
{
    for (;;) {
        EdgeSession *p = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(s_listLock);
            if (s_sessions.empty())
                return ERR_OK;
            p = s_sessions.front();
        }
        EdgeSessionDelete(p);
    }
}

RTS_RESULT EdgeSessionAddReceivedPacket(EdgeSession *pSession, EdgePacket *pPacket)
{
    if (pSession == nullptr || pPacket == nullptr)
        return ERR_PARAMETER;
    if (pSession->ulState != EDGE_SESSION_ACTIVE || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_EDGE_SESSION_INACTIVE;
    std::lock_guard<std::mutex> lock(pSession->rxLock);
    const RTS_UI32 id = MessageId(pPacket);
    if (id - pSession->ulLastAckSent == 0xFFFFFFFFu || static_cast<RTS_I32>(id - pSession->ulLastReceivedId) <= 0)
        return ERR_EDGE_MESSAGE_ID;
    pSession->ulLastReceivedId = id;
    /* the acknowledgement first: what it releases makes room for the packet */
    EdgeSessionProcessAck(pSession, AckId(pPacket));
    const Room room = ReceiveRoom(pSession);
    if (room != Room::Free) {
        RefuseBusy(pSession, pPacket, room); /* taken: the session answered or dropped it */
        return ERR_OK;
    }
    pSession->bBusy = false;
    pSession->rxQueue.push_back(pPacket);
    SysSemCountLeave(pSession->hWakeUp);
    return ERR_OK;
}

EdgePacket *EdgeSessionTakeReceived(EdgeSession *pSession)
{
    std::lock_guard<std::mutex> lock(pSession->rxLock);
    if (pSession->rxQueue.empty())
        return nullptr;
    EdgePacket *p = pSession->rxQueue.front();
    pSession->rxQueue.pop_front();
    return p;
}

RTS_RESULT EdgeSessionQueuePacket(EdgeSession *pSession, EdgePacket *pPacket, RTS_UI32 bAssignId)
{
    if (pSession == nullptr || pPacket == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> lock(pSession->txLock);
    if (pSession->ulState != EDGE_SESSION_ACTIVE && pPacket->bKeep == 0) {
        EdgePacketFree(pPacket);
        return ERR_OK;
    }
    if (bAssignId) {
        RTS_UI32 id = pSession->ulNextMessageId++;
        if (id == 0xFFFFFFFFu)
            id = pSession->ulNextMessageId++;
        pPacket->header.ulMessageId = id;
    }
    pPacket->header.ulAckId = pSession->ulLastReceivedId.load();
    EdgePacketHeaderPutIds(pPacket->pData, pPacket->header.ulMessageId, pPacket->header.ulAckId);
    pSession->ulLastAckSent = pPacket->header.ulAckId;
    pSession->txQueue.push_back(pPacket);
    if (pSession->ulState == EDGE_SESSION_ACTIVE && pSession->pConnection != nullptr && RtsHandleValid(pSession->pConnection->hWake))
        WsClientWakeSignal(pSession->pConnection->hWake); /* the network task sends it without its long wait */
    return ERR_OK;
}

RTS_RESULT EdgeSessionAddPacketToTransmitPool(EdgeSession *pSession, EdgePacket *pPacket)
{
    return EdgeSessionQueuePacket(pSession, pPacket, 1);
}

EdgePacket *EdgeSessionGetNextTxPacket(EdgeSession *pSession, RTS_UI32 *pbFlag)
{
    if (pbFlag != nullptr)
        *pbFlag = 1;
    if (pSession == nullptr || pSession->ulState != EDGE_SESSION_ACTIVE)
        return nullptr;
    std::lock_guard<std::mutex> lock(pSession->txLock);
    if (pSession->txQueue.empty())
        return nullptr;
    EdgePacket *p = pSession->txQueue.front();
    pSession->txQueue.pop_front();
    return p;
}

RTS_RESULT EdgeSessionAddPacketToAckQueue(EdgeSession *pSession, EdgePacket *pPacket)
{
    if (pSession == nullptr || pPacket == nullptr)
        return ERR_PARAMETER;
    /* The packet may have waited for a busy socket while its session ended: a session that is no
       longer listed does not take it (the caller frees it). */
    std::lock_guard<std::recursive_mutex> list(s_listLock);
    if (std::find(s_sessions.begin(), s_sessions.end(), pSession) == s_sessions.end())
        return ERR_NO_OBJECT;
    std::lock_guard<std::mutex> lock(pSession->ackLock);
    pSession->ackQueue.push_back(pPacket);
    return ERR_OK;
}

void EdgeSessionProcessAck(EdgeSession *pSession, RTS_UI32 ulAck)
{
    if (pSession == nullptr || ulAck == 0xFFFFFFFFu || ulAck - pSession->ulLastAckProcessed == 0xFFFFFFFFu)
        return;
    std::lock_guard<std::mutex> lock(pSession->ackLock);
    const RTS_UI32 ulLast = pSession->ulLastAckProcessed;
    while (!pSession->ackQueue.empty()) {
        const RTS_UI32 m = MessageId(pSession->ackQueue.front());
        const bool bFree = ulLast > ulAck ? m <= ulAck : (ulLast < m && m <= ulAck);
        if (!bFree)
            break;
        EdgePacketFree(pSession->ackQueue.front());
        pSession->ackQueue.pop_front();
    }
    pSession->ulLastAckProcessed = ulAck;
}

RTS_RESULT EdgeSessionActivate(EdgeSession *pSession, RTS_UI32 ulAckId)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    EdgeSessionProcessAck(pSession, ulAckId);
    std::deque<EdgePacket *> again;
    {
        std::lock_guard<std::mutex> ack(pSession->ackLock);
        {
            std::lock_guard<std::mutex> tx(pSession->txLock);
            for (EdgePacket *p : pSession->txQueue)
                pSession->ackQueue.push_back(p);
            pSession->txQueue.clear();
        }
        again.swap(pSession->ackQueue);
        for (EdgePacket *p : again)
            EdgeSessionQueuePacket(pSession, p, 0); /* takes the transmit lock inside the acknowledge lock */
    }
    pSession->ulState = EDGE_SESSION_ACTIVE;
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeSessionActivate: ZUN-Host=%s", static_cast<int>(pSession->ulSessionId),
            pSession->pConnection != nullptr ? pSession->pConnection->szHost : "");
    return ERR_OK;
}
