// Server connections: one record and one network task per configured server. The task drives the
// WebSocket client through the connection states, checks every received packet, answers
// connection-level packets, refuses session packets it cannot place, and sends the keep-alive.
#include "CmpEdgeGateway.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "SysMutex.h"
#include "SysTask.h"
#include "SysTime.h"
#include "Tls.h"
#include "X509CertStore.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr RTS_UI32 kTaskPriority = 95;
// Twice the socket wait below, so a task sitting in WsClientProcess for its 100 ms normally gets
// back to the bExit test before ReleaseConnection's 200 ms wait is over.
constexpr RTS_I32 kTaskExitWaitMs = 200;
/* The wait for the socket while the link is open; sessions end it early when they queue a packet. */
constexpr RTS_UI32 kSocketWaitMs = 100;

/* The list of connections; changed only by the hook and shutdown paths. */
std::mutex s_listLock;
// Create adds a record and Delete takes it out before releasing it, so a walk under s_listLock
// does not meet a record that is being torn down.
std::vector<EdgeConnection *> s_connections;
// Stays 0 until EdgeConnectionsInit has run. Until then EdgeConnectionCreate refuses every
// request, because an empty list already satisfies 0 >= 0.
RTS_UI32 s_ulMaxConnections = 0;

const char *KindName(RTS_UI16 usServiceWord)
{
    // The service word carries the kind bits and the service number together. The mask leaves the
    // kind, so EDGE_KIND_RESPONSE | EDGE_SV_HELLO gives "Response".
    switch (usServiceWord & EDGE_KIND_MASK) {
    case EDGE_KIND_REQUEST: return "Request";
    case EDGE_KIND_NOTIFICATION: return "Notification";
    case EDGE_KIND_RESPONSE: return "Response";
    default: return "Reserved";
    }
}

// Leaves ulStateTime alone. The time limit of an attempt therefore runs on from the connect
// through the later set-up states instead of starting again at each change.
void SetState(EdgeConnection *p, RTS_UI32 ulState) { p->ulState = ulState; }

void CheckTimeout(EdgeConnection *p)
{
    // Unsigned subtraction stays right when the millisecond counter wraps: a start of 0xFFFFFF00
    // and a present time of 0x100 give 0x200, which is 512 ms.
    const RTS_UI32 ulElapsed = SysTimeGetMs() - p->ulStateTime;
    // The range test depends on the numeric order of the state constants. A state inserted between
    // these two would come under the connection timeout as well. States outside both branches have
    // no time limit here.
    if (p->ulState >= EDGE_CONN_OPENING && p->ulState <= EDGE_CONN_CAPABILITIES_SENT) {
        if (ulElapsed > p->ulConnectionTimeout)
            SetState(p, EDGE_CONN_TIMEOUT);
    } else if (p->ulState == EDGE_CONN_ESTABLISHED) {
        // EdgeWsDataCallback renews ulStateTime for each packet it queues, so on an established
        // link this measures how long nothing has been received. Packets sent by this side do not
        // extend it.
        if (ulElapsed > p->ulKeepAliveTimeout)
            SetState(p, EDGE_CONN_TIMEOUT);
    }
}

// Takes the oldest packet out of the ring, or returns null when it is empty. The caller owns the
// packet from then on and must free it or hand it over.
EdgePacket *TakeReceived(EdgeConnection *p)
{
    if (p->ulReceiveCount == 0)
        return nullptr;
    EdgePacket *pPacket = p->apReceiveQueue[p->ulReceiveHead];
    p->apReceiveQueue[p->ulReceiveHead] = nullptr;
    // The head wraps at the end of the array: from slot EDGE_RECEIVE_QUEUE_MAX - 1 it goes to slot
    // 0. EdgeWsDataCallback works out its write slot from head and count, so both must change
    // together.
    p->ulReceiveHead = (p->ulReceiveHead + 1) % EDGE_RECEIVE_QUEUE_MAX;
    --p->ulReceiveCount;
    return pPacket;
}

void DropReceived(EdgeConnection *p)
{
    while (EdgePacket *pPacket = TakeReceived(p))
        EdgePacketFree(pPacket);
}

// Decodes the header into the packet and checks it against the actual size and the connection
// state. ProcessReceived reads pPacket->header afterwards and relies on this call having filled
// it. The packet stays with the caller in both outcomes.
bool PacketValid(EdgeConnection *p, EdgePacket *pPacket)
{
    EdgePacketHeader *pHeader = nullptr;
    if (EdgePacketParse(pPacket, &pHeader, nullptr) != ERR_OK)
        return false;
    const EdgePacketHeader &h = *pHeader;
    if (h.usHeaderTag != EDGE_HEADER_TAG) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_FAILED, "[ZUN instance=%d] Received packet with wrong header tag: HeaderTag=0x%x",
                static_cast<int>(p->ulInstance), h.usHeaderTag);
        return false;
    }
    if (h.usHeaderSize < EDGE_HEADER_SIZE)
        return false;
    // The sum is taken in 64 bits because ulServiceLength comes from the peer. In 32 bits a length
    // of 0xFFFFFFF0 plus a header of, say, 32 bytes would wrap to 16 and could match a short
    // packet.
    if (static_cast<RTS_UI64>(EdgePacketHeaderLength(h)) + h.ulServiceLength != pPacket->ulSize) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_FAILED,
                "[ZUN instance=%d] Received packet with inconsistent size: PacketSize-HeaderSize: %i, ServiceLength: %i",
                static_cast<int>(p->ulInstance), static_cast<int>(pPacket->ulSize - EDGE_PACKET_HEADER_LEN),
                static_cast<int>(h.ulServiceLength));
        return false;
    }
    if (h.usReserved != 0)
        return false;
    // While the hello is outstanding, a packet is turned down when its service word is not the
    // hello response and its group is not 0 either. The next test does the same for the
    // capabilities response.
    if (p->ulState == EDGE_CONN_HELLO_SENT && h.usServiceId != (EDGE_KIND_RESPONSE | EDGE_SV_HELLO) && h.usServiceGroup != 0)
        return false;
    if (p->ulState == EDGE_CONN_CAPABILITIES_SENT && h.usServiceId != (EDGE_KIND_RESPONSE | EDGE_SV_CAPABILITIES) &&
        h.usServiceGroup != 0)
        return false;
    return true;
}

/* Answers a packet that names no place for it with a header-only response carrying 28. */
void Refuse(EdgeConnection *p, const EdgePacketHeader &h)
{
    RTS_RESULT r = ERR_OK;
    EdgePacket *pAnswer = EdgePacketGet(EDGE_PACKET_HEADER_LEN, &r);
    if (pAnswer == nullptr)
        return;
    // The answer repeats the group, service number, session, message and request ids of the
    // refused packet and replaces its kind with a response, so that the sender can match it to its
    // request.
    EdgePacketPrepareSending(pAnswer, h.usServiceGroup, EDGE_KIND_RESPONSE, static_cast<RTS_UI16>(h.usServiceId & EDGE_SERVICE_MASK),
                             h.ulSessionId, h.ulMessageId, 0, h.ulRequestId, nullptr);
    EdgePacketFinish(pAnswer, nullptr, ERR_EDGE_SESSION_NOT_ALLOWED);
    // The packet is still ours only if sending failed without parking it. When the socket was busy
    // it sits in pPendingPacket, and freeing it here would leave that pointer dangling. The other
    // senders of connection-level packets follow the same rule.
    if (EdgeConnectionSendPacket(p, pAnswer, nullptr) != ERR_OK && p->pPendingPacket != pAnswer)
        EdgePacketFree(pAnswer);
}

// Empties the receive queue, sending each packet to the connection-level services, to its session,
// or back with a refusal. A fault on an established link is noted and the state changes after the
// loop, so packets queued behind the bad one are still handled.
void ProcessReceived(EdgeConnection *p)
{
    bool bForceReconnect = false;
    while (EdgePacket *pPacket = TakeReceived(p)) {
        // Read anew for each packet, since dispatching the previous one may have moved the
        // connection on to its next state.
        const RTS_UI32 ulState = p->ulState;
        if (!PacketValid(p, pPacket)) {
            EdgePacketFree(pPacket);
            // A bad packet during set-up ends the attempt at once. Whatever is left in the queue
            // is freed by DropReceived when the connection reaches EDGE_CONN_CLOSED.
            if (ulState == EDGE_CONN_HELLO_SENT || ulState == EDGE_CONN_CAPABILITIES_SENT) {
                SetState(p, EDGE_CONN_ERROR);
                return;
            }
            EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_FAILED, "[ZUN instance=%d] Received an invalid packet. Forcing a reconnect.",
                    static_cast<int>(p->ulInstance));
            bForceReconnect = true;
            continue;
        }
        const EdgePacketHeader &h = pPacket->header; /* decoded by the check above */
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] %s received: SG %i, SV %i, SessionID %i, MessageID %i",
                static_cast<int>(p->ulInstance), KindName(h.usServiceId), h.usServiceGroup, h.usServiceId & EDGE_SERVICE_MASK,
                static_cast<int>(h.ulSessionId), static_cast<int>(h.ulMessageId));
        const bool bConnectionLevel = h.usServiceGroup == EDGE_SG_CONNECTION || h.usServiceGroup == EDGE_SG_SESSIONS;
        // Connection-level services carry session id 0. One of these groups with another session
        // id falls through and is refused below on an established link, as is a session service
        // that has id 0.
        if (bConnectionLevel && h.ulSessionId == 0) {
            EdgeConnectionDispatch(p, pPacket);
            EdgePacketFree(pPacket);
            continue;
        }
        /* In the set-up states only the expected response may arrive: a session packet ends the attempt. */
        if (ulState != EDGE_CONN_ESTABLISHED) {
            EdgePacketFree(pPacket);
            bForceReconnect = true;
            continue;
        }
        EdgeSession *pSession = (bConnectionLevel || h.ulSessionId == 0) ? nullptr : EdgeSessionFindById(p, h.ulSessionId);
        if (pSession == nullptr) {
            // h refers to memory inside pPacket, so the refusal has to be built before the packet
            // is freed.
            Refuse(p, h);
            EdgePacketFree(pPacket);
            continue;
        }
        // On success the session has taken the packet over, which is why it is not freed here. On
        // an error it still belongs to this loop.
        const RTS_RESULT rSession = EdgeSessionAddReceivedPacket(pSession, pPacket);
        if (rSession != ERR_OK) {
            /* out of order, or for a session that is not active: the session and the link end */
            EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, rSession, "[ZUN instance=%d] Session packet refused, closing the connection.",
                    static_cast<int>(p->ulInstance));
            EdgePacketFree(pPacket);
            EdgeSessionDelete(pSession);
            bForceReconnect = true;
        }
    }
    if (bForceReconnect)
        SetState(p, EDGE_CONN_ERROR);
}

// Sends in a fixed order: first the packet the socket could not take earlier, then what the
// sessions have queued, then a keep-alive if the link has been quiet. Round calls it in the
// established state, so session packets wait in their queues until then.
void SendPending(EdgeConnection *p)
{
    if (p->pPendingPacket != nullptr) {
        // If the socket is still busy, EdgeConnectionSendPacket stores the same packet and session
        // again, so nothing is lost and the next round retries.
        if (EdgeConnectionSendPacket(p, p->pPendingPacket, p->pPendingSession) == ERR_OK) {
            p->pPendingPacket = nullptr;
            p->pPendingSession = nullptr;
        }
    }
    /* what the active sessions queued, until the socket is busy */
    for (EdgeSession *pSession = EdgeSessionGetNext(p, nullptr); pSession != nullptr && p->pPendingPacket == nullptr;
         pSession = EdgeSessionGetNext(p, pSession)) {
        while (p->pPendingPacket == nullptr) {
            EdgePacket *pPacket = EdgeSessionGetNextTxPacket(pSession, nullptr);
            if (pPacket == nullptr)
                break;
            // A busy socket shows up as a set pPendingPacket, which ends both loops. Taking
            // another packet from a session at that point would overwrite the parked one.
            EdgeConnectionSendPacket(p, pPacket, pSession);
        }
    }
    // Any packet sent counts as a sign of life, because each successful send renews
    // ulLastSendTime. With a ulKeepAliveTimeout of 30000, the pong goes out once more than 10000
    // ms have passed without sending.
    if (p->pPendingPacket == nullptr && SysTimeGetMs() - p->ulLastSendTime > p->ulKeepAliveTimeout / 3) {
        RTS_RESULT r = ERR_OK;
        EdgePacket *pPong = EdgePacketGet(p->ulSendSize, &r);
        if (pPong == nullptr)
            return;
        EdgeGatewayWritePong(p, pPong);
        if (EdgeConnectionSendPacket(p, pPong, nullptr) != ERR_OK && p->pPendingPacket != pPong)
            EdgePacketFree(pPong);
    }
}

RTS_RESULT EdgeConnectionTaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    (void)hTask;
    // The handler may be given no context; the three registers are then logged as 0.
    LogAdd(nullptr, CMPID_CmpEdgeGateway, LOG_EXCEPTION, ulException, 1,
           "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>", "CmpEdgeGateway_Network",
           pContext != nullptr ? static_cast<unsigned>(pContext->IP) : 0u, pContext != nullptr ? static_cast<unsigned>(pContext->BP) : 0u,
           pContext != nullptr ? static_cast<unsigned>(pContext->SP) : 0u);
    return ERR_OK;
}

// One step of the state machine. An attempt runs from WAIT_RECONNECT through CONNECT, OPENING,
// OPEN and HELLO_SENT; EdgeWsStateCallback makes the move to OPEN. Timeouts and errors pass
// through DISCONNECTING to CLOSED, a lost socket goes to CLOSED directly, and from there the cycle
// starts again. ulLastAttempt belongs to the task and spaces out the attempts.
void Round(EdgeConnection *p, RTS_HANDLE hTask, RTS_UI32 &ulLastAttempt)
{
    if (RtsHandleValid(p->hWsClient))
        WsClientProcess(p->hWsClient, kSocketWaitMs);
    // Without an open link there is no steady socket wait to pace the loop, so this short sleep
    // keeps the task from spinning at its priority.
    if (p->ulLastWsEvent != WS_EVENT_OPEN)
        SysTaskWaitSleep(hTask, 10);
    switch (p->ulState) {
    case EDGE_CONN_WAIT_RECONNECT:
        // The task starts with ulLastAttempt at 0, so the first attempt comes as soon as the
        // system time itself exceeds the reconnect time. A failed configuration also renews
        // ulLastAttempt and is retried after a full interval.
        if (SysTimeGetMs() - ulLastAttempt > p->ulReconnectTime) {
            if (EdgeConnectionConfigure(p) == ERR_OK) {
                SetState(p, EDGE_CONN_CONNECT);
                // EdgeConnectionConfigure has just created a new WebSocket client, so the cookie
                // captured on an earlier connection must be given to it before the connect.
                if (RtsHandleValid(p->hWsClient) && p->pszCookieName != nullptr && p->pszCookieValue != nullptr)
                    WsClientSetCookie(p->hWsClient, p->pszCookieName, p->pszCookieValue);
            }
            ulLastAttempt = SysTimeGetMs();
        }
        break;
    case EDGE_CONN_CONNECT: {
        const RTS_RESULT r = WsClientConnect(p->hWsClient);
        SetState(p, (r == ERR_OK || r == ERR_PENDING) ? EDGE_CONN_OPENING : EDGE_CONN_WAIT_RECONNECT);
        // Starts the connection timeout that covers opening the socket and the whole exchange up
        // to the established state.
        p->ulStateTime = SysTimeGetMs();
        break;
    }
    case EDGE_CONN_OPENING:
        CheckTimeout(p);
        break;
    case EDGE_CONN_OPEN: {
        RTS_RESULT r = ERR_OK;
        EdgePacket *pHello = EdgePacketGet(p->ulMessageSize, &r);
        // If no hello can be built or sent, the state still moves on. No answer will come then,
        // and the connection timeout ends the attempt.
        if (pHello != nullptr) {
            if (EdgeGatewayWriteHelloRequest(p, pHello) == ERR_OK) {
                if (EdgeConnectionSendPacket(p, pHello, nullptr) != ERR_OK && p->pPendingPacket != pHello)
                    EdgePacketFree(pHello);
            } else {
                EdgePacketFree(pHello);
            }
        }
        SetState(p, EDGE_CONN_HELLO_SENT);
        CheckTimeout(p);
        break;
    }
    case EDGE_CONN_HELLO_SENT:
    case EDGE_CONN_CAPABILITIES_SENT:
    case EDGE_CONN_ESTABLISHED: {
        // Noted before the queue is emptied: a round that had packets to handle skips the timeout
        // check, so time spent on them is not counted as silence.
        const bool bEmpty = p->ulReceiveCount == 0;
        ProcessReceived(p);
        if (p->ulState == EDGE_CONN_ESTABLISHED)
            SendPending(p);
        if (bEmpty)
            CheckTimeout(p);
        break;
    }
    case EDGE_CONN_TIMEOUT:
        EdgeLog(EDGE_LOG_CONNECTION, LOG_INFO, ERR_FAILED, "[ZUN instance=%d] Connection to Vantorel Server timed out. Trying to reconnect.",
                static_cast<int>(p->ulInstance));
        SetState(p, EDGE_CONN_DISCONNECTING);
        break;
    // The socket is already gone, so this goes straight to CLOSED, while a timeout first tries an
    // orderly disconnect.
    case EDGE_CONN_LOST:
        EdgeLog(EDGE_LOG_CONNECTION, LOG_INFO, ERR_FAILED, "[ZUN instance=%d] Connection to Vantorel Server lost. Trying to reconnect.",
                static_cast<int>(p->ulInstance));
        SetState(p, EDGE_CONN_CLOSED);
        break;
    // Asks the client to disconnect in each round until one of the events below is recorded.
    // EdgeWsStateCallback can also move the state to CLOSED by itself.
    case EDGE_CONN_DISCONNECTING:
        /* A client that never got a socket, or is idle again, reports nothing more: it is closed. */
        if (p->ulLastWsEvent == WS_EVENT_CLOSE_RECEIVED || p->ulLastWsEvent == WS_EVENT_CLOSED || !RtsHandleValid(p->hWsClient) ||
            p->ulLastWsEvent == WS_EVENT_IDLE)
            SetState(p, EDGE_CONN_CLOSED);
        else
            WsClientDisconnect(p->hWsClient, WS_CLOSE_NORMAL);
        break;
    case EDGE_CONN_CLOSED:
        /* The next attempt follows ReconnectTime after this close, also after a link that was up
           longer than that. */
        ulLastAttempt = SysTimeGetMs();
        // A stopped connection stays in CLOSED and repeats the cleanup below each round; its task
        // keeps running until EdgeConnectionDelete.
        if (!p->bStopped)
            SetState(p, EDGE_CONN_WAIT_RECONNECT);
        DropReceived(p);
        // If the old link broke in the middle of a fragmented message, a flag left set would make
        // EdgeWsDataCallback drop the first whole message of the next link.
        p->bInFragment = 0;
        EdgeSessionsConnectionLost(p);
        break;
    case EDGE_CONN_ERROR:
        SetState(p, EDGE_CONN_DISCONNECTING);
        break;
    default:
        break;
    }
}

RTS_RESULT EdgeConnectionTask(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    auto *p = static_cast<EdgeConnection *>(pParam->pParam);
    if (p == nullptr) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_PARAMETER, "[ZUN instance=%d] Edge connection task created without a valid connection.", -1);
    } else {
        RTS_UI32 ulLastAttempt = 0;
        // bExit is looked at once per round, so the longest round decides how quickly the task
        // reacts to an exit request.
        while (!pParam->bExit)
            Round(p, pParam->hTask, ulLastAttempt);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

// Takes down a record that is no longer in the list, or never got there. It copes with a
// half-built one, since each handle is tested first. The task must end before anything else goes,
// because Round uses the client, the queue and the lock.
void ReleaseConnection(EdgeConnection *p)
{
    if (RtsHandleValid(p->hTask)) {
        SysTaskSetExit(p->hTask);
        SysTaskExit(p->hTask, kTaskExitWaitMs);
    }
    // The client goes before the TLS context it was created with, and before the wake object that
    // was attached to it.
    if (RtsHandleValid(p->hWsClient)) {
        WsClientDisconnect(p->hWsClient, WS_CLOSE_GOING_AWAY);
        WsClientDelete(p->hWsClient);
    }
    if (RtsHandleValid(p->hTlsContext))
        TlsFreeContext(p->hTlsContext);
    DropReceived(p);
    EdgePacketFree(p->pPendingPacket);
    if (RtsHandleValid(p->hEdgeCert))
        X509CertClose(p->hEdgeCert);
    if (RtsHandleValid(p->hNewCert))
        X509CertClose(p->hNewCert);
    delete[] p->pszCookieName;
    delete[] p->pszCookieValue;
    if (RtsHandleValid(p->hLock))
        SysMutexDelete(p->hLock);
    if (RtsHandleValid(p->hWake))
        WsClientWakeDelete(p->hWake);
    memset(&p->proxy, 0, sizeof(p->proxy));
    delete p;
}

} // namespace

extern "C" {

RTS_RESULT EdgeConnectionsInit(void)
{
    std::lock_guard<std::mutex> lock(s_listLock);
    s_ulMaxConnections = EdgeGetSettings()->ulNumberOfServers;
    return ERR_OK;
}

// Builds the record, lists it and starts its task, which does all the connecting; a returned
// pointer therefore does not mean that a link exists. Returns null with the reason in pResult,
// which may itself be null.
EdgeConnection *EdgeConnectionCreate(RTS_UI32 ulInstance, EdgeSettings *pSettings, RTS_HANDLE hCertStore, RTS_HANDLE hUseCase,
                                     RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    if (pSettings == nullptr) {
        r = ERR_PARAMETER;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s_listLock);
        if (s_connections.size() >= s_ulMaxConnections) {
            EdgeLog(EDGE_LOG_CONNECTION, LOG_WARNING, ERR_NOMEMORY, "Number of available connections exceeded.");
            r = ERR_NOMEMORY;
            return nullptr;
        }
    }
    auto *p = new (std::nothrow) EdgeConnection();
    if (p == nullptr) {
        r = ERR_NOMEMORY;
        return nullptr;
    }
    memset(p, 0, sizeof(*p));
    p->ulInstance = ulInstance;
    p->ulMessageSize = pSettings->ulMessageSize;
    p->ulVersion = EDGE_PROTOCOL_VERSION;
    // The settings hold seconds and the state machine works in milliseconds: a value of 10 becomes
    // 10000.
    p->ulReconnectTime = pSettings->ulReconnectTime * 1000u;
    p->ulSessionReactivateTimeout = pSettings->ulSessionReactivateTimeout * 1000u;
    p->ulConnectionTimeout = pSettings->ulConnectionTimeout * 1000u;
    // Zeroed memory does not mark a handle as unused. The handles get their invalid value
    // explicitly so that ReleaseConnection skips what was not created yet.
    p->hTlsContext = RTS_INVALID_HANDLE;
    p->hWsClient = RTS_INVALID_HANDLE;
    p->hTask = RTS_INVALID_HANDLE;
    p->hCertStore = hCertStore;
    p->hUseCase = hUseCase;
    p->hEdgeCert = RTS_INVALID_HANDLE;
    p->hNewCert = RTS_INVALID_HANDLE;
    p->hWake = WsClientWakeCreate(nullptr);
    if (!RtsHandleValid(p->hWake))
        p->hWake = RTS_INVALID_HANDLE; /* queued packets then wait for the end of the socket's wait */
    p->hLock = SysMutexCreate(&r);
    if (!RtsHandleValid(p->hLock)) {
        p->hLock = RTS_INVALID_HANDLE;
        // The record is not listed yet, so it is released directly; after the push_back below, a
        // failure has to go through EdgeConnectionDelete.
        ReleaseConnection(p);
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, r, "[ZUN instance=%d] EdgeConnectionCreate", static_cast<int>(ulInstance));
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s_listLock);
        s_connections.push_back(p);
    }
    SetState(p, EDGE_CONN_WAIT_RECONNECT);
    p->hTask = SysTaskCreate2("CmpEdgeGateway_Network", "Communication", EdgeConnectionTask, p, kTaskPriority, 0, 0,
                              EdgeConnectionTaskExceptionHandler, &r);
    if (!RtsHandleValid(p->hTask)) {
        p->hTask = RTS_INVALID_HANDLE;
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, r, "[ZUN instance=%d] EdgeConnectionCreate", static_cast<int>(ulInstance));
        EdgeConnectionDelete(p);
        return nullptr;
    }
    // The task is let go after hTask has been stored and the initial state set, so its first round
    // finds a complete record.
    SysTaskResume(p->hTask);
    r = ERR_OK;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] EdgeConnectionCreate", static_cast<int>(ulInstance));
    return p;
}

RTS_RESULT EdgeConnectionDelete(EdgeConnection *pConn)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(s_listLock);
        s_connections.erase(std::remove(s_connections.begin(), s_connections.end(), pConn), s_connections.end());
    }
    // Runs outside s_listLock, since waiting for the task can take up to 200 ms and would block
    // other users of the list.
    ReleaseConnection(pConn);
    return ERR_OK;
}

RTS_RESULT EdgeConnectionsDeleteAll(void)
{
    for (;;) {
        EdgeConnection *p = nullptr;
        {
            std::lock_guard<std::mutex> lock(s_listLock);
            if (s_connections.empty())
                break;
            // Only the pointer is fetched under the lock. EdgeConnectionDelete locks s_listLock
            // itself, and a std::mutex must not be locked twice by one thread.
            p = s_connections.front();
        }
        EdgeConnectionDelete(p);
    }
    return ERR_OK;
}

RTS_RESULT EdgeConnectionStop(EdgeConnection *pConn)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    // Set ahead of the state change, so that the CLOSED step which follows the disconnect finds it
    // and does not schedule another attempt.
    pConn->bStopped = 1;
    SetState(pConn, EDGE_CONN_DISCONNECTING);
    return ERR_OK;
}

void EdgeConnectionsCheckCertificates(void)
{
    // Holds the list lock while each check takes the connection's hLock. Code that needs both must
    // keep this order or risk a deadlock.
    std::lock_guard<std::mutex> lock(s_listLock);
    for (EdgeConnection *p : s_connections)
        EdgeConnectionCheckCertificate(p);
}

// The result tells who owns the packet. After ERR_OK it has been freed or sits in the session's
// acknowledge queue. After ERR_EDGE_SEND_BUSY it is parked in pPendingPacket. After the errors
// from the checks at the top it still belongs to the caller. A send that fails for a reason other
// than a busy socket also returns ERR_OK, because the packet has been dealt with.
RTS_RESULT EdgeConnectionSendPacket(EdgeConnection *pConn, EdgePacket *pPacket, EdgeSession *pSession)
{
    if (pConn == nullptr || pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    const EdgePacketHeader &h = pPacket->header; /* written with the packet's bytes */
    if (h.usHeaderTag != EDGE_HEADER_TAG) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_FAILED, "[ZUN instance=%d] Tried to send packet with wrong header tag: HeaderTag=0x%x",
                static_cast<int>(pConn->ulInstance), h.usHeaderTag);
        return ERR_FAILED;
    }
    if (pPacket->ulSize - EDGE_PACKET_HEADER_LEN != h.ulServiceLength) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_FAILED,
                "[ZUN instance=%d] Tried to send packet with inconsistent size: PacketSize-HeaderSize: %i, ServiceLength: %i",
                static_cast<int>(pConn->ulInstance), static_cast<int>(pPacket->ulSize - EDGE_PACKET_HEADER_LEN),
                static_cast<int>(h.ulServiceLength));
        return 54u;
    }
    const RTS_RESULT r = WsClientSend(pConn->hWsClient, pPacket->pData, pPacket->ulSize, 1, 1);
    if (r == ERR_OK || r == ERR_PENDING) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK,
                r == ERR_OK ? "[ZUN instance=%d] %s sent: SG %i, SV %i, SessionID %i, MessageID %i"
                            : "[ZUN instance=%d] %s sending started: SG %i, SV %i, SessionID %i, MessageID %i",
                static_cast<int>(pConn->ulInstance), KindName(h.usServiceId), h.usServiceGroup, h.usServiceId & EDGE_SERVICE_MASK,
                static_cast<int>(h.ulSessionId), static_cast<int>(h.ulMessageId));
        // SendPending measures the quiet time from here to decide on a keep-alive.
        pConn->ulLastSendTime = SysTimeGetMs();
        /* kept until the server acknowledges it */
        if (pSession == nullptr || pPacket->bKeep == 0 || EdgeSessionAddPacketToAckQueue(pSession, pPacket) != ERR_OK)
            EdgePacketFree(pPacket);
        return ERR_OK;
    }
    if (r == ERR_EDGE_SEND_BUSY) {
        pConn->pPendingPacket = pPacket;
        pConn->pPendingSession = pSession;
        return ERR_EDGE_SEND_BUSY;
    }
    /* A packet that must survive a lost link is not dropped when its sending failed: it waits in
       its session's acknowledge queue and goes out again when the session is re-activated. */
    if (pSession == nullptr || pPacket->bKeep == 0 || EdgeSessionAddPacketToAckQueue(pSession, pPacket) != ERR_OK)
        EdgePacketFree(pPacket);
    return ERR_OK;
}

void EdgeConnectionDispatch(EdgeConnection *pConn, EdgePacket *pPacket)
{
    EdgeGatewayHandleService(pConn, nullptr, pPacket);
}

void EdgeWsStateCallback(RTS_HANDLE hClient, void *pUser, RTS_UI32 ulEvent, RTS_UI32 ulCode)
{
    auto *p = static_cast<EdgeConnection *>(pUser);
    if (p == nullptr)
        return;
    switch (ulEvent) {
    case WS_EVENT_HEADER:
        EdgeConnectionCaptureCookie(hClient, p);
        return;
    // These events return early so that they do not replace ulLastWsEvent. Round compares it with
    // WS_EVENT_OPEN to tell whether the link is up, and a ping must not change that answer.
    case WS_EVENT_PING:
    case WS_EVENT_PONG:
    case WS_EVENT_SENT:
        return;
    default:
        break;
    }
    p->ulLastWsEvent = ulEvent;
    if (ulEvent == WS_EVENT_OPEN) {
        SetState(p, EDGE_CONN_OPEN);
    } else if (ulEvent == WS_EVENT_CLOSE_RECEIVED) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_FAILED, "[ZUN instance=%d] Websocket closed by server.", static_cast<int>(p->ulInstance));
    } else if (ulEvent == WS_EVENT_CLOSED) {
        if (ulCode == WS_CLOSE_SOCKET_FAILED) {
            EdgeLog(EDGE_LOG_CONNECTION, LOG_WARNING, ERR_FAILED, "[ZUN instance=%d] Websocket connection lost unexpected.",
                    static_cast<int>(p->ulInstance));
            SetState(p, EDGE_CONN_LOST);
        } else {
            EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] Websocket connection closed normally.",
                    static_cast<int>(p->ulInstance));
            SetState(p, EDGE_CONN_CLOSED);
        }
    }
}

void EdgeWsDataCallback(RTS_HANDLE, void *pUser, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bBinary, RTS_UI32 bFinal)
{
    auto *p = static_cast<EdgeConnection *>(pUser);
    if (p == nullptr)
        return;
    /* Every frame of a fragmented message is dropped, its last one included. */
    const bool bFragment = !bFinal || p->bInFragment;
    // Frames with bFinal 0, 0, 1 set the flag to 1, 1, 0 and are all dropped; the next
    // unfragmented binary message is accepted again.
    p->bInFragment = !bFinal;
    if (!bBinary || bFragment) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] Received a text or non final fragment. This is not supported.",
                static_cast<int>(p->ulInstance));
        return;
    }
    RTS_RESULT r = ERR_OK;
    // A full queue is treated like missing memory: the message is dropped and logged, and the
    // packets already queued stay.
    EdgePacket *pPacket = p->ulReceiveCount < EDGE_RECEIVE_QUEUE_MAX ? EdgePacketGet(ulLength, &r) : nullptr;
    if (pPacket == nullptr) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_NOMEMORY, "[ZUN instance=%d] Reveived a packet but system is out of memory.",
                static_cast<int>(p->ulInstance));
        return;
    }
    if (ulLength != 0)
        memcpy(pPacket->pData, pData, ulLength);
    // The first free slot lies ulReceiveCount places after the head. With head 3 and count 2 that
    // is slot 5, taken modulo the queue size.
    p->apReceiveQueue[(p->ulReceiveHead + p->ulReceiveCount) % EDGE_RECEIVE_QUEUE_MAX] = pPacket;
    ++p->ulReceiveCount;
    // Only a queued message counts as a sign of life for CheckTimeout; dropped frames have
    // returned above.
    p->ulStateTime = SysTimeGetMs();
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] Websocket: Data received (%i bytes)", static_cast<int>(p->ulInstance),
            static_cast<int>(ulLength));
}

} // extern "C"
