// The gateway client's TCP driver functions: the pending-connect table, begin- and end-connect, the
// resolver task of each connect, the connect step of the communication cycle, send, receive, close.
#include "GwClientTcpInternal.h"
#include "CMUtils.h"
#include "CmpMemPool.h"
#include "ComponentFrame.h"
#include "SysEvent.h"
#include "SysMem.h"
#include "SysSocket.h"
#include "SysTask.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>

namespace {

constexpr const char *kOwner = "CmpGwClientCommDrvTcp";
constexpr const char *kResolverTaskName = "GwClientCommDrvTcp_BeginConnect";
constexpr RTS_UI32 kResolverPriority = 128;
constexpr RTS_I32 kReapWaitMs = 200;
constexpr RTS_SIZE kMaxHostChars = 1024;
constexpr RTS_UI32 kLoopback = 0x7F000001u;

/* What a resolver task is handed; it releases it before it ends. */
struct ResolveData {
    GwTcpTaskRecord *pRecord;
    RTS_UI32 ulConnectId;
    RTS_UI16 usPort; /* host order */
    char szHost[1];
};

GwTcpPendingConnect *FindEntry(RTS_UI32 ulConnectId)
{
    for (RTS_UI32 i = 0; i < g_tcpc.nPending; i++)
        if (g_tcpc.table[i].ulConnectId == ulConnectId)
            return &g_tcpc.table[i];
    return nullptr;
}

void RemoveEntry(GwTcpPendingConnect *p)
{
    const RTS_UI32 i = static_cast<RTS_UI32>(p - g_tcpc.table);
    g_tcpc.table[i] = g_tcpc.table[g_tcpc.nPending - 1];
    g_tcpc.table[--g_tcpc.nPending] = GwTcpPendingConnect{};
}

/* Completes an entry under the lock; the caller signals the returned copy after releasing it. */
GW_ASYNC_RESULT Complete(GwTcpPendingConnect *p, RTS_RESULT result)
{
    p->state = GWTCP_COMPLETE;
    p->result = result;
    return p->async;
}

void Signal(GW_ASYNC_RESULT copy)
{
    if (RtsHandleValid(copy.hEvent))
        SysEventSet(copy.hEvent);
    if (copy.pfCallback != nullptr)
        copy.pfCallback(&copy);
}

RTS_RESULT ResolveHost(const char *pszHost, RTS_UI32 *pulAddress)
{
    if (SysSockInetAddr(pszHost, pulAddress) == ERR_OK)
        return ERR_OK;
    if (CMUtlStrICmp(pszHost, "localhost") == 0) {
        *pulAddress = SysSockHtonl(kLoopback);
        return ERR_OK;
    }
    SOCKET_HOSTENT he = {};
    RTS_RESULT r = SysSockGetHostByName(pszHost, &he);
    if (r != ERR_OK)
        return r;
    if (he.h_addr_list == nullptr || he.h_addr_list[0] == nullptr || he.h_length != 4)
        return ERR_SOCK_HOST_NOT_FOUND;
    memcpy(pulAddress, he.h_addr_list[0], 4);
    return ERR_OK;
}

RTS_RESULT ResolverTask(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    auto *d = static_cast<ResolveData *>(pParam->pParam);
    RTS_UI32 ulAddress = 0;
    const RTS_RESULT r = ResolveHost(d->szHost, &ulAddress);
    bool bSignal = false;
    GW_ASYNC_RESULT copy{};
    GwTcpLock();
    GwTcpPendingConnect *p = FindEntry(d->ulConnectId);
    if (p == nullptr) {
        GWTCP_LOG(LOG_ERROR, ERR_FAILED, "GWClientCommDrv (ASSERTION): Request not found in BeginConnect");
    } else if (r != ERR_OK) {
        copy = Complete(p, r);
        bSignal = true;
    } else {
        p->ulAddress = ulAddress;
        p->usPort = SysSockHtons(d->usPort);
        p->state = GWTCP_RESOLVED;
    }
    d->pRecord->bFinished = 1;
    GwTcpUnlock();
    if (bSignal)
        Signal(copy);
    SysMemFreeData(kOwner, d);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

/* Host (type 29, parameter 0) and port (type 20, parameter 1), exactly these two. */
RTS_RESULT ReadParameters(const GW_PARAMETER_LIST *pList, const char **ppszHost, RTS_UI16 *pusPort)
{
    if (pList == nullptr || pList->nCount != 2 || pList->pValues == nullptr)
        return ERR_PARAMETER;
    const GW_PARAMETER_VALUE &a = pList->pValues[0];
    const GW_PARAMETER_VALUE &b = pList->pValues[1];
    if (a.ulType == b.ulType)
        return ERR_PARAMETER;
    *ppszHost = nullptr;
    bool bPort = false;
    for (const GW_PARAMETER_VALUE *v : {&a, &b}) {
        if (v->pValue == nullptr)
            return ERR_PARAMETER;
        if (v->ulParameterId == 0 && v->ulType == GW_PARAM_TYPE_STRING) {
            *ppszHost = static_cast<const char *>(v->pValue);
        } else if (v->ulParameterId == 1 && v->ulType == GW_PARAM_TYPE_UINT16) {
            memcpy(pusPort, v->pValue, sizeof(RTS_UI16));
            bPort = true;
        } else {
            return ERR_PARAMETER;
        }
    }
    return *ppszHost != nullptr && bPort && strnlen(*ppszHost, kMaxHostChars + 1) <= kMaxHostChars ? ERR_OK : ERR_PARAMETER;
}

/* A new socket for the entry, connecting; completes the entry unless the connect is in progress. */
bool StartSocket(GwTcpPendingConnect *p, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (!RtsHandleValid(h)) {
        *pResult = r != ERR_OK ? r : ERR_FAILED;
        return true;
    }
    RTS_I32 one = 1;
    if (SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char *>(&one), sizeof(one)) != ERR_OK)
        GWTCP_LOG(LOG_ERROR, ERR_FAILED, "CommDrvTcp: Could not set socket option REUSEADDR");
    SOCKET_ADDRESS any = {};
    any.sin_family = SOCKET_AF_INET;
    SysSockBind(h, &any, sizeof(any));
    SysSockIoctl(h, SOCKET_FIONBIO, &one);
    if (SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, reinterpret_cast<char *>(&one), sizeof(one)) != ERR_OK)
        GWTCP_LOG(LOG_ERROR, ERR_FAILED, "CommDrvTcp: Could not set socket option KEEPALIVE");
    if (SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof(one)) != ERR_OK)
        GWTCP_LOG(LOG_ERROR, ERR_FAILED, "CommDrvTcp: Could not disable the nagle algorithm");
    SOCKET_ADDRESS to = {};
    to.sin_family = SOCKET_AF_INET;
    to.sin_port = p->usPort;
    to.sin_addr = p->ulAddress;
    r = SysSockConnect(h, &to, sizeof(to));
    if (r == ERR_OK || r == ERR_SOCK_WOULD_BLOCK) {
        p->hSocket = h;
        g_tcpcCore.AddConnected(h);
        if (r == ERR_OK) {
            *pResult = ERR_OK;
            return true;
        }
        p->state = GWTCP_CONNECTING;
        return false;
    }
    SysSockClose(h);
    *pResult = r;
    return true;
}

/* A connect in progress: an error condition (or a pending socket error once it is writable)
   fails it, writability completes it. */
bool CheckConnecting(GwTcpPendingConnect *p, RTS_RESULT *pResult)
{
    SOCKET_FD_SET except, write;
    SysSockFdZero(&except);
    SysSockFdInit(p->hSocket, &except);
    SOCKET_TIMEVAL zero = {0, 0};
    RTS_I32 n = 0;
    bool bError = SysSockSelect(0, nullptr, nullptr, &except, &zero, &n) == ERR_OK && n > 0;
    bool bWritable = false;
    if (!bError) {
        SysSockFdZero(&write);
        SysSockFdInit(p->hSocket, &write);
        n = 0;
        bWritable = SysSockSelect(0, nullptr, &write, nullptr, &zero, &n) == ERR_OK && n > 0;
        if (bWritable) {
            RTS_I32 err = 0;
            RTS_I32 len = sizeof(err);
            if (SysSockGetOption(p->hSocket, SOCKET_SOL, SOCKET_SO_ERROR, reinterpret_cast<char *>(&err), &len) != ERR_OK || err != 0)
                bError = true;
        }
    }
    if (bError) {
        g_tcpcCore.RequestClose(p->hSocket);
        p->hSocket = RTS_INVALID_HANDLE;
        *pResult = GWCLIENTTCP_ERROR_CONDITION;
        return true;
    }
    if (bWritable) {
        *pResult = ERR_OK;
        return true;
    }
    return false;
}

/* A gateway may hold back the rest of a reply, or the next one, until what it sent before is
   acknowledged (its Nagle algorithm does so with a reply written in parts, such as progress replies
   and the final one). The system delays an acknowledgement by 40 ms or more while the receiver has
   nothing to send, and a client waiting for its reply sends nothing: each such part would cost that
   delay. So whatever a receive takes is acknowledged at once. */
void AcknowledgeAtOnce(RTS_HANDLE hSocket)
{
#ifdef TCP_QUICKACK
    RTS_I32 one = 1;
    SysSockSetOption(hSocket, static_cast<RTS_I32>(SOCKET_LEVEL_UNMAPPED | IPPROTO_TCP), TCP_QUICKACK, reinterpret_cast<char *>(&one),
                     sizeof(one));
#else
    (void)hSocket;
#endif
}

/* Releases one finished resolver task. */
void ReapOne()
{
    if (!RtsHandleValid(g_tcpc.hTaskPool))
        return;
    for (void *b = MemPoolGetFirstBlock(g_tcpc.hTaskPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_tcpc.hTaskPool, b, nullptr)) {
        auto *rec = static_cast<GwTcpTaskRecord *>(b);
        if (!rec->bFinished)
            continue;
        SysTaskExit(rec->hTask, kReapWaitMs);
        MemPoolRemoveUsedBlock(rec);
        MemPoolPutBlock(rec);
        return;
    }
}

} // namespace

void GwTcpConnectStep()
{
    if (!g_tcpc.bLock)
        return;
    bool bSignal = false;
    GW_ASYNC_RESULT copy{};
    GwTcpLock();
    ReapOne();
    for (RTS_UI32 i = 0; i < g_tcpc.nPending && !bSignal; i++) {
        GwTcpPendingConnect *p = &g_tcpc.table[i];
        RTS_RESULT r = ERR_OK;
        bool bDone = false;
        if (p->state == GWTCP_RESOLVED)
            bDone = StartSocket(p, &r);
        else if (p->state == GWTCP_CONNECTING)
            bDone = CheckConnecting(p, &r);
        if (bDone) {
            copy = Complete(p, r);
            bSignal = true;
        }
    }
    GwTcpUnlock();
    if (bSignal)
        Signal(copy);
}

void GwTcpWaitResolvers()
{
    if (!RtsHandleValid(g_tcpc.hTaskPool))
        return;
    for (void *b = MemPoolGetFirstBlock(g_tcpc.hTaskPool, nullptr); b != nullptr;) {
        void *next = MemPoolGetNextBlock(g_tcpc.hTaskPool, b, nullptr);
        auto *rec = static_cast<GwTcpTaskRecord *>(b);
        SysTaskExit(rec->hTask, kReapWaitMs);
        MemPoolRemoveUsedBlock(rec);
        MemPoolPutBlock(rec);
        b = next;
    }
    for (RTS_UI32 i = 0; i < g_tcpc.nPending; i++) {
        GwTcpPendingConnect &p = g_tcpc.table[i];
        if (RtsHandleValid(p.hSocket))
            g_tcpcCore.RequestClose(p.hSocket);
        if (RtsHandleValid(p.async.hEvent))
            SysEventDelete(p.async.hEvent);
        p = GwTcpPendingConnect{};
    }
    g_tcpc.nPending = 0;
}

extern "C" {

RTS_RESULT GwClientCommDrvTcpBeginConnect(GW_PARAMETER_LIST *pParameters, RTS_HANDLE *phConnection, GW_ASYNC_RESULT *pAsyncResult)
{
    if (pAsyncResult == nullptr) {
        GW_ASYNC_RESULT own = {};
        const RTS_RESULT r = GwClientCommDrvTcpBeginConnect(pParameters, phConnection, &own);
        return r == ERR_PENDING ? GwClientCommDrvTcpEndConnect(&own, phConnection) : r;
    }
    if (!g_tcpc.bLock)
        return ERR_NOTINITIALIZED;
    const char *pszHost = nullptr;
    RTS_UI16 usPort = 0;
    if (ReadParameters(pParameters, &pszHost, &usPort) != ERR_OK)
        return ERR_PARAMETER;
    const RTS_SIZE nHost = strlen(pszHost);
    RTS_RESULT r = ERR_OK;
    auto *d = static_cast<ResolveData *>(SysMemAllocData(kOwner, sizeof(ResolveData) + nHost, &r));
    if (d == nullptr)
        return ERR_NOBUFFER;
    memcpy(d->szHost, pszHost, nHost + 1);
    d->usPort = usPort;

    GwTcpLock();
    if (g_tcpc.nPending >= GWCLIENTTCP_MAX_PENDING_CONNECTS) {
        GwTcpUnlock();
        SysMemFreeData(kOwner, d);
        return ERR_NUMPENDING;
    }
    RTS_HANDLE hEvent = SysEventCreate(nullptr, &r);
    if (!RtsHandleValid(hEvent)) {
        GwTcpUnlock();
        SysMemFreeData(kOwner, d);
        return ERR_NOBUFFER;
    }
    GwTcpPendingConnect *p = &g_tcpc.table[g_tcpc.nPending++];
    *p = GwTcpPendingConnect{};
    p->ulConnectId = ++g_tcpc.ulNextConnectId;
    pAsyncResult->hEvent = hEvent;
    pAsyncResult->ulRequestId = p->ulConnectId;
    p->async = *pAsyncResult;
    d->ulConnectId = p->ulConnectId;

    GwTcpTaskRecord *rec = nullptr;
    if (RtsHandleValid(g_tcpc.hTaskPool)) {
        rec = static_cast<GwTcpTaskRecord *>(MemPoolGetBlock(g_tcpc.hTaskPool, &r));
        if (rec == nullptr && MemPoolExtendDynamic(g_tcpc.hTaskPool, kOwner, 1) == ERR_OK)
            rec = static_cast<GwTcpTaskRecord *>(MemPoolGetBlock(g_tcpc.hTaskPool, &r));
    }
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    if (rec != nullptr) {
        rec->bFinished = 0;
        d->pRecord = rec;
        hTask = SysTaskCreate2(kResolverTaskName, "Communication", ResolverTask, d, kResolverPriority, 0, 0, nullptr, &r);
    }
    if (!RtsHandleValid(hTask)) {
        if (rec != nullptr)
            MemPoolPutBlock(rec);
        RemoveEntry(p);
        GwTcpUnlock();
        SysEventDelete(hEvent);
        SysMemFreeData(kOwner, d);
        return ERR_NUMPENDING;
    }
    rec->hTask = hTask;
    p->hTask = hTask;
    MemPoolAddUsedBlock(rec);
    GwTcpUnlock();
    SysTaskResume(hTask);
    return ERR_PENDING;
}

RTS_RESULT GwClientCommDrvTcpEndConnect(GW_ASYNC_RESULT *pAsyncResult, RTS_HANDLE *phConnection)
{
    if (pAsyncResult == nullptr || !g_tcpc.bLock)
        return ERR_PARAMETER;
    const RTS_UI32 ulId = pAsyncResult->ulRequestId;
    GwTcpLock();
    GwTcpPendingConnect *p = FindEntry(ulId);
    if (p == nullptr) {
        GwTcpUnlock();
        return ERR_PARAMETER;
    }
    const RTS_HANDLE hEvent = p->async.hEvent;
    GwTcpUnlock();
    /* The event is set once, after the completion: waiting for it even when the connect is complete
       lets the completing thread finish with the event before it is deleted. */
    SysEventWait(hEvent, -1);
    SysEventDelete(hEvent);
    GwTcpLock();
    p = FindEntry(ulId);
    if (p == nullptr) {
        GwTcpUnlock();
        return ERR_PARAMETER;
    }
    RTS_RESULT r = p->result;
    RTS_HANDLE hConnection = nullptr;
    if (r == ERR_OK) {
        hConnection = g_tcpcConns.Add(p->hSocket, p->ulAddress);
        if (hConnection == nullptr)
            r = ERR_NOBUFFER;
    }
    if (r == ERR_OK) {
        if (phConnection != nullptr)
            *phConnection = hConnection;
    } else if (RtsHandleValid(p->hSocket)) {
        g_tcpcCore.RequestClose(p->hSocket);
    }
    RemoveEntry(p);
    GwTcpUnlock();
    return r;
}

/* The connection's socket under the driver lock: null for a stale handle or a lost connection. A
   failure that makes the core close the socket detaches it from the record at once. */
RTS_RESULT GwClientCommDrvTcpSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    RTS_UI32 sent = 0;
    if (!g_tcpc.bLock)
        return ERR_CONNECTION_LOST;
    GwTcpLock();
    const RTS_HANDLE hSocket = g_tcpcConns.SocketOf(hConnection);
    const RTS_RESULT r = hSocket != nullptr ? g_tcpcCore.Send(hSocket, pData, ulLength, &sent) : ERR_CONNECTION_LOST;
    if (r == ERR_CONNECTION_LOST)
        g_tcpcConns.Detach(hConnection);
    GwTcpUnlock();
    if (pulSent != nullptr)
        *pulSent = sent;
    return r;
}

RTS_RESULT GwClientCommDrvTcpReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer, RTS_UI32 ulRoom)
{
    if (pBuffer == nullptr)
        return ERR_PARAMETER;
    pBuffer->ulCount = 0;
    if (!g_tcpc.bLock)
        return ERR_CONNECTION_LOST;
    GwTcpLock();
    const RTS_HANDLE hSocket = g_tcpcConns.SocketOf(hConnection);
    /* nothing to read yet: 10, the gateway client tries again */
    const RTS_RESULT r = hSocket != nullptr ? g_tcpcCore.Receive(hSocket, pBuffer->pData, ulRoom, &pBuffer->ulCount, ERR_PENDING)
                                            : ERR_CONNECTION_LOST;
    if (r == ERR_CONNECTION_LOST)
        g_tcpcConns.Detach(hConnection);
    else if (r == ERR_OK && pBuffer->ulCount > 0)
        AcknowledgeAtOnce(hSocket);
    GwTcpUnlock();
    return r;
}

/* The caller's claim on the reads is made through the connection's record: a stale handle claims
   nothing, and the claim ends with the socket's close. A connection whose socket was detached (after
   a failure) before or during the wait is lost, whatever the wait saw of the socket: select refuses
   a closed descriptor, or waits on to its time-out. */
RTS_RESULT GwClientCommDrvTcpWaitReadable(RTS_HANDLE hConnection, RTS_UI32 ulTimeoutUs)
{
    if (!g_tcpc.bLock)
        return ERR_CONNECTION_LOST;
    GwTcpLock();
    const RTS_HANDLE hSocket = g_tcpcConns.SocketOf(hConnection);
    const bool bTaken = hSocket != nullptr && g_tcpcCore.TakeReads(hSocket);
    GwTcpUnlock();
    if (!bTaken)
        return ERR_CONNECTION_LOST;
    const RTS_RESULT r = g_tcpcCore.AwaitReadable(hSocket, ulTimeoutUs);
    GwTcpLock();
    const bool bAttached = g_tcpcConns.SocketOf(hConnection) == hSocket;
    GwTcpUnlock();
    return bAttached ? r : ERR_CONNECTION_LOST;
}

/* A detached or unknown connection cannot be watched any more: lost. */
RTS_RESULT GwClientCommDrvTcpReleaseReads(RTS_HANDLE hConnection)
{
    if (!g_tcpc.bLock)
        return ERR_CONNECTION_LOST;
    GwTcpLock();
    const RTS_HANDLE hSocket = g_tcpcConns.SocketOf(hConnection);
    if (hSocket != nullptr)
        g_tcpcCore.GiveBackReads(hSocket);
    GwTcpUnlock();
    return hSocket != nullptr ? ERR_OK : ERR_CONNECTION_LOST;
}

RTS_RESULT GwClientCommDrvTcpClose(RTS_HANDLE hConnection)
{
    if (!g_tcpc.bLock)
        return ERR_OK;
    GwTcpLock();
    const RTS_HANDLE hSocket = g_tcpcConns.Remove(hConnection);
    if (hSocket != nullptr)
        g_tcpcCore.RequestClose(hSocket);
    GwTcpUnlock();
    return ERR_OK;
}

} // extern "C"
