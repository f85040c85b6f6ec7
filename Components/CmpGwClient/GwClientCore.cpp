// The gateway client's machinery: the driver registry, the connection and request lists, the send
// and receive steps, the cyclic poll, the dispatch of replies, the connect handshake and the
// closing of connections with the completion of their requests.
#include "GwClientInternal.h"
#include "CMUtils.h"
#include "SysEvent.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

GwClientState g_gwc;
const char *const g_pszGwClientOwner = "CmpGwClient";


void *GwAlloc(RTS_SIZE n)
{
    RTS_RESULT r = ERR_OK;
    return SysMemAllocData(g_pszGwClientOwner, n, &r);
}

void GwFree(void *p)
{
    if (p != nullptr)
        SysMemFreeData(g_pszGwClientOwner, p);
}

RTS_RESULT GwEnsureLock()
{
    if (g_gwc.hLock != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSemCreate(&r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return ERR_FAILED;
    g_gwc.hLock = h;
    return ERR_OK;
}

void GwLock() { SysSemEnter(g_gwc.hLock); }
void GwUnlock() { SysSemLeave(g_gwc.hLock); }

/* ---- packets ---- */

RTS_UI32 GwSendPacket::RequestId() const { return GwDecodeRequestHeader(header).ulRequestId; }
RTS_UI32 GwSendPacket::DataSize() const { return GwDecodeRequestHeader(header).ulDataSize; }

GwSendPacket *GwSendPacket::Create(RTS_UI32 ulId, RTS_UI16 wGroup, RTS_UI16 wSub, RTS_UI8 *pData, RTS_UI32 dwSize, bool bOwns)
{
    void *m = GwAlloc(sizeof(GwSendPacket));
    if (m == nullptr)
        return nullptr;
    GwSendPacket *p = new (m) GwSendPacket;
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, wGroup, wSub, ulId, dwSize}, p->header);
    p->pData = pData;
    p->bOwnsData = bOwns;
    return p;
}

void GwSendPacket::Delete(GwSendPacket *p)
{
    if (p == nullptr)
        return;
    if (p->bOwnsData)
        GwFree(p->pData);
    p->~GwSendPacket();
    GwFree(p);
}

void GwReceivePacket::Delete(GwReceivePacket *p)
{
    if (p == nullptr)
        return;
    GwFree(p->pData);
    p->~GwReceivePacket();
    GwFree(p);
}

/* ---- driver registry ---- */

static void FreeDriverEntry(GwDriverEntry &e)
{
    GwFree(e.pwszName);
    GwFree(e.pParameters);
    e = GwDriverEntry{};
}

RTS_RESULT GwRegisterDriver(GW_CLIENT_COMM_DRIVER *pDriver, GW_CLIENT_COMM_DRIVER_INFO *pInfo, RTS_HANDLE *phDriver)
{
    if (GwEnsureLock() != ERR_OK)
        return ERR_FAILED;
    if (pDriver == nullptr || pInfo == nullptr || phDriver == nullptr)
        return ERR_FAILED;
    GwLockGuard guard;
    GwDriverEntry e;
    e.ops = *pDriver;
    e.guid = pInfo->guid;
    e.dwAttributes = pInfo->ulAttributes;
    const RTS_SIZE nUnits = CMUtlwstrlen(pInfo->pwszName) + 1;
    e.pwszName = static_cast<RTS_WCHAR *>(GwAlloc(nUnits * sizeof(RTS_WCHAR)));
    if (e.pwszName == nullptr)
        return ERR_FAILED;
    if (pInfo->pwszName != nullptr)
        memcpy(e.pwszName, pInfo->pwszName, nUnits * sizeof(RTS_WCHAR));
    if (pInfo->nParameters > 0 && pInfo->pParameters != nullptr) {
        e.pParameters = static_cast<GW_COMM_DRIVER_PARAMETER *>(GwAlloc(pInfo->nParameters * sizeof(GW_COMM_DRIVER_PARAMETER)));
        if (e.pParameters == nullptr) {
            FreeDriverEntry(e);
            return ERR_FAILED;
        }
        memcpy(e.pParameters, pInfo->pParameters, pInfo->nParameters * sizeof(GW_COMM_DRIVER_PARAMETER));
        e.nParameters = pInfo->nParameters;
    }
    if (g_gwc.nDrivers >= GWCLIENT_MAX_COMM_DRIVERS) {
        GWCLIENT_LOG(LOG_ERROR, ERR_FAILED, "GWCLIENT: Cannot register more then %d communication drivers",
                     GWCLIENT_MAX_COMM_DRIVERS);
        FreeDriverEntry(e);
        return ERR_FAILED;
    }
    e.hDriver = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(g_gwc.nDrivers));
    g_gwc.drivers[g_gwc.nDrivers++] = e;
    *phDriver = e.hDriver;
    return ERR_OK;
}

void GwReleaseDrivers()
{
    for (RTS_UI32 i = 0; i < g_gwc.nDrivers; i++)
        FreeDriverEntry(g_gwc.drivers[i]);
    g_gwc.nDrivers = 0;
}

GwDriverEntry *GwFindDriver(RTS_HANDLE hDriver)
{
    const RTS_UINTPTR i = reinterpret_cast<RTS_UINTPTR>(hDriver);
    return i < g_gwc.nDrivers ? &g_gwc.drivers[i] : nullptr;
}

RTS_RESULT GwRegisterDriverWait(RTS_HANDLE hDriver, PF_GW_CLIENT_DRV_WAIT_READABLE pfWait, PF_GW_CLIENT_DRV_RELEASE_READS pfRelease)
{
    if (g_gwc.hLock == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;
    if ((pfWait == nullptr) != (pfRelease == nullptr))
        return ERR_PARAMETER;
    GwLockGuard guard;
    GwDriverEntry *d = GwFindDriver(hDriver);
    if (d == nullptr)
        return ERR_PARAMETER;
    d->pfWaitReadable = pfWait;
    d->pfReleaseReads = pfRelease;
    return ERR_OK;
}

/* ---- connections ---- */

GW_CLIENT_CONNECTION *GwFindConnection(RTS_HANDLE hGateway)
{
    for (GW_CLIENT_CONNECTION *p = g_gwc.pConnections; p != nullptr; p = p->pNext)
        if (p->hGateway == hGateway)
            return p;
    return nullptr;
}

GW_CLIENT_CONNECTION *GwFindConnectionByDriver(RTS_HANDLE hDriver, RTS_HANDLE hConn)
{
    for (GW_CLIENT_CONNECTION *p = g_gwc.pConnections; p != nullptr; p = p->pNext)
        if (p->hDriver == hDriver && p->hConnHandle == hConn && p->state != GWCLIENT_STATE_CONNECTING)
            return p;
    return nullptr;
}

GW_CLIENT_CONNECTION *GwConnectionOrThrow(RTS_HANDLE hGateway)
{
    GW_CLIENT_CONNECTION *p = GwFindConnection(hGateway);
    if (p == nullptr)
        throw cResultException(ERR_GW_INVALID_HANDLE);
    return p;
}

GW_CLIENT_CONNECTION *GwNewConnection(RTS_HANDLE hDriver, RTS_UI32 dwTimeout)
{
    auto *p = static_cast<GW_CLIENT_CONNECTION *>(GwAlloc(sizeof(GW_CLIENT_CONNECTION)));
    if (p == nullptr)
        throw cMemoryException();
    memset(p, 0, sizeof(*p));
    p->state = GWCLIENT_STATE_CONNECTING;
    p->hConnHandle = RTS_INVALID_HANDLE;
    p->dwInactivityTimeout = dwTimeout != 0 ? dwTimeout : g_gwc.dwInactivityTimeout;
    if (g_gwc.nextGateway == 0)
        g_gwc.nextGateway++;
    p->hGateway = reinterpret_cast<RTS_HANDLE>(g_gwc.nextGateway++);
    p->hDriver = hDriver;
    p->wMajor = 2;
    p->wMinor = 0;
    GW_CLIENT_CONNECTION **pp = &g_gwc.pConnections;
    while (*pp != nullptr)
        pp = &(*pp)->pNext;
    *pp = p;
    return p;
}

/* A request of the gateway that is not done yet, first in list order. */
static cRequest *FirstOpenRequest(RTS_HANDLE hGateway)
{
    cRequest *head = g_gwc.pRequests;
    if (head == nullptr)
        return nullptr;
    cRequest *p = head;
    do {
        if (p->m_hGateway == hGateway && !p->m_bDone)
            return p;
        p = p->m_pNext;
    } while (p != head);
    return nullptr;
}

/* The driver's thread watches the connection for reading again. bCallerReads follows what the
   callers' waits took from the driver: every wait sets it first (see ReadInCaller), so whoever gives
   the reads back finds it set. */
static RTS_RESULT GiveBackReads(GW_CLIENT_CONNECTION *pConn)
{
    if (!pConn->bCallerReads)
        return ERR_OK;
    pConn->bCallerReads = 0;
    GwDriverEntry *d = GwFindDriver(pConn->hDriver);
    if (d != nullptr && d->pfReleaseReads != nullptr)
        return d->pfReleaseReads(pConn->hConnHandle);
    return ERR_OK;
}

void GwCloseConnection(GW_CLIENT_CONNECTION *pConn, RTS_RESULT result, bool bCloseDriver)
{
    if (bCloseDriver && pConn->state != GWCLIENT_STATE_CONNECTING) {
        GwDriverEntry *d = GwFindDriver(pConn->hDriver);
        if (d != nullptr && d->ops.pfClose != nullptr)
            d->ops.pfClose(pConn->hConnHandle);
    }
    for (GW_CLIENT_CONNECTION **pp = &g_gwc.pConnections; *pp != nullptr; pp = &(*pp)->pNext) {
        if (*pp == pConn) {
            *pp = pConn->pNext;
            break;
        }
    }
    const RTS_HANDLE hGateway = pConn->hGateway;
    GwSendPacket::Delete(pConn->pSendPacket);
    GwReceivePacket::Delete(pConn->pReceivePacket);
    GwFree(pConn);
    for (cRequest *p = FirstOpenRequest(hGateway); p != nullptr; p = FirstOpenRequest(hGateway)) {
        if (p->m_type == GWREQ_ADJUST_TIMEOUT) {
            /* nobody collects an adjust request: it goes with its connection */
            GwRemoveRequest(p);
            GwDestroyRequest(p);
            continue;
        }
        GwComplete(p, result);
        GW_ASYNC_RESULT copy{};
        const bool bSignal = GwTakeSignal(p, &copy);
        GwUnlock();
        if (bSignal)
            GwSignal(copy);
        GwLock();
    }
}

/* ---- requests ---- */

cRequest::cRequest(RTS_I32 type, RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller) : m_type(type), m_hGateway(hGateway)
{
    m_async.hEvent = RTS_INVALID_HANDLE;
    if (pCaller != nullptr) {
        m_async.pUser = pCaller->pUser;
        m_async.pfCallback = pCaller->pfCallback;
    }
}

cRequest::~cRequest()
{
    if (m_async.hEvent != RTS_INVALID_HANDLE && m_async.hEvent != nullptr)
        SysEventDelete(m_async.hEvent);
}

void cRequest::SetProgress(RTS_UI16 wStatus, RTS_UI32 dwDone, RTS_UI32 dwTotal)
{
    m_wStatus = wStatus;
    if (dwTotal >= GW_PROGRESS_SCALE_LIMIT) {
        m_dwDone = dwDone >> GW_PROGRESS_SCALE_SHIFT;
        m_dwTotal = dwTotal >> GW_PROGRESS_SCALE_SHIFT;
        m_byScale = GW_PROGRESS_SCALE_SHIFT;
    } else {
        m_dwDone = dwDone;
        m_dwTotal = dwTotal;
        m_byScale = 0;
    }
}

GwSendPacket *cRequest::Packet(RTS_UI16 wGroup, RTS_UI16 wSub, RTS_UI8 *pData, RTS_UI32 dwSize, bool bOwns)
{
    GwSendPacket *p = GwSendPacket::Create(m_async.ulRequestId, wGroup, wSub, pData, dwSize, bOwns);
    if (p == nullptr)
        throw cMemoryException();
    return p;
}

cRequest *GwFindRequest(RTS_UI32 ulId)
{
    cRequest *head = g_gwc.pRequests;
    if (head == nullptr)
        return nullptr;
    cRequest *p = head;
    do {
        if (p->m_async.ulRequestId == ulId)
            return p;
        p = p->m_pNext;
    } while (p != head);
    return nullptr;
}

cRequest *GwFindRequestOf(RTS_UI32 ulId, RTS_HANDLE hGateway)
{
    cRequest *p = GwFindRequest(ulId);
    return p != nullptr && p->m_hGateway == hGateway ? p : nullptr;
}

bool GwRequestListed(const cRequest *pReq)
{
    cRequest *head = g_gwc.pRequests;
    if (head == nullptr || pReq == nullptr)
        return false;
    const cRequest *p = head;
    do {
        if (p == pReq)
            return true;
        p = p->m_pNext;
    } while (p != head);
    return false;
}

static void AppendRequest(cRequest *pReq)
{
    cRequest *head = g_gwc.pRequests;
    if (head == nullptr) {
        pReq->m_pNext = pReq->m_pPrev = pReq;
        g_gwc.pRequests = pReq;
        return;
    }
    cRequest *tail = head->m_pPrev;
    tail->m_pNext = pReq;
    pReq->m_pPrev = tail;
    pReq->m_pNext = head;
    head->m_pPrev = pReq;
}

void GwRemoveRequest(cRequest *pReq)
{
    if (pReq->m_pNext == nullptr)
        return;
    if (pReq->m_pNext == pReq) {
        g_gwc.pRequests = nullptr;
    } else {
        pReq->m_pPrev->m_pNext = pReq->m_pNext;
        pReq->m_pNext->m_pPrev = pReq->m_pPrev;
        if (g_gwc.pRequests == pReq)
            g_gwc.pRequests = pReq->m_pNext;
    }
    pReq->m_pNext = pReq->m_pPrev = nullptr;
}

void GwDestroyRequest(cRequest *pReq) { delete pReq; }

void GwRegisterRequest(cRequest *pReq, GW_ASYNC_RESULT *pCaller)
{
    pReq->m_async.ulRequestId = g_gwc.nextRequestId++;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hEvent = SysEventCreate(nullptr, &r);
    if (hEvent == RTS_INVALID_HANDLE || hEvent == nullptr)
        throw cMemoryException();
    pReq->m_async.hEvent = hEvent;
    AppendRequest(pReq);
    if (pCaller != nullptr)
        *pCaller = pReq->m_async;
    GW_CLIENT_CONNECTION *pConn = GwFindConnection(pReq->m_hGateway);
    /* A reply nobody waits for at once is reported by the driver's thread. A caller reading the
       connection now gives the reads back itself when it is done. */
    if (pConn != nullptr && pConn->bCallerReads && pConn->pReader == nullptr && !pReq->m_bCallerWaits)
        GiveBackReads(pConn);
    if (pConn == nullptr || pConn->pSendPacket != nullptr || pConn->state != GWCLIENT_STATE_CONNECTED || pReq->m_bSent)
        return;
    try {
        pConn->pSendPacket = pReq->BuildRequest();
    } catch (...) {
        GwRemoveRequest(pReq);
        throw;
    }
    GwSendStep(pConn);
}

GW_ASYNC_RESULT GwComplete(cRequest *pReq, RTS_RESULT result)
{
    /* the first completion stands */
    if (!pReq->m_bDone) {
        pReq->m_result = result;
        pReq->m_bDone = 1;
    }
    return pReq->m_async;
}

bool GwTakeSignal(cRequest *pReq, GW_ASYNC_RESULT *pCopy)
{
    if (pReq == nullptr || !pReq->m_bDone || pReq->m_bSignalled)
        return false;
    pReq->m_bSignalled = true;
    *pCopy = pReq->m_async;
    return true;
}

void GwSignal(const GW_ASYNC_RESULT &copy)
{
    GW_ASYNC_RESULT local = copy;
    if (local.hEvent != RTS_INVALID_HANDLE && local.hEvent != nullptr)
        SysEventSet(local.hEvent);
    if (local.pfCallback != nullptr)
        local.pfCallback(&local);
}

/* The caller of an End function waits for its reply by reading the connection in its own thread,
   while no one else does and its driver can wait there: one thread less on the way of the reply.
   Whatever completes meanwhile is dispatched here, as a readiness report would; while it is
   dispatched (completion callbacks may wait for other replies) the caller is no reader, and another
   caller or the cyclic poll may read. After GWCLIENT_CALLER_READ_US, or when the connection fails,
   the driver's thread takes over again. The reads stay with the callers (and the cyclic poll) while
   no reply is expected. Lock held; released in between. */
static void ReadInCaller(RTS_UI32 ulId)
{
    cRequest *p = GwFindRequest(ulId);
    if (p == nullptr || p->m_bDone)
        return;
    const RTS_HANDLE hGateway = p->m_hGateway;
    GW_CLIENT_CONNECTION *pConn = GwFindConnection(hGateway);
    if (pConn == nullptr || pConn->state != GWCLIENT_STATE_CONNECTED || pConn->pReader != nullptr)
        return;
    GwDriverEntry *d = GwFindDriver(pConn->hDriver);
    if (d == nullptr || d->pfWaitReadable == nullptr || d->pfReleaseReads == nullptr || d->ops.pfReceive == nullptr)
        return;
    if (pConn->bDelivering) {
        /* Nobody reads while the nodes of a reply are delivered; the next reply, this caller's
           among them, is the driver's to report. */
        GiveBackReads(pConn);
        return;
    }
    const PF_GW_CLIENT_DRV_WAIT_READABLE pfWait = d->pfWaitReadable;
    const PF_GW_CLIENT_DRV_RELEASE_READS pfRelease = d->pfReleaseReads;
    const RTS_HANDLE hConn = pConn->hConnHandle;
    const char mark = 0;
    pConn->pReader = &mark;
    RTS_UI64 start = 0;
    SysTimeGetUs(&start);
    RTS_UI32 left = GWCLIENT_CALLER_READ_US;
    for (;;) {
        /* Each wait takes the reads from the driver's thread, also after a request begun while this
           caller dispatched has given them back: the mark says so before the lock is left. */
        pConn->bCallerReads = 1;
        /* Replies read ahead by a reader before (another caller, or a readiness report that left
           the rest to this caller) lie in the stage, not on the socket: they are taken without
           waiting, the reads taken all the same. */
        const bool bStaged = pConn->dwStageAt < pConn->dwStageEnd;
        GwUnlock();
        const RTS_RESULT rWait = pfWait(hConn, bStaged ? 0 : left);
        GwLock();
        pConn = GwFindConnection(hGateway);
        if (pConn == nullptr) {
            /* Closed meanwhile (its requests are complete). The wait may have taken the reads of a
               socket that a new connection got since: what this caller took, it gives back. */
            pfRelease(hConn);
            return;
        }
        /* The driver has lost the connection: nobody would report it any more. */
        if (rWait == ERR_CONNECTION_LOST) {
            GwCloseConnection(pConn, ERR_CONNECTION_LOST, true);
            return;
        }
        if ((rWait != ERR_OK && !(bStaged && rWait == ERR_TIMEOUT)) || pConn->bDelivering)
            break;
        pConn->bDrained = 0;
        RTS_RESULT r = ERR_OK;
        for (int n = 0; n < GWCLIENT_MAX_DISPATCH_PER_STEP; n++) {
            r = GwReceiveStep(pConn);
            if (r != ERR_OK)
                break;
            pConn->pReader = nullptr;
            GwUnlock();
            GwDispatch(hGateway);
            GwLock();
            pConn = GwFindConnection(hGateway);
            /* closed, or another caller reads now: the completion is waited for */
            if (pConn == nullptr || pConn->pReader != nullptr)
                return;
            pConn->pReader = &mark;
        }
        /* A failed connection is closed at once, its requests ending with the failure, as the poll
           would: without the cycle nobody else would. */
        if (r != ERR_OK && r != ERR_PENDING) {
            GwCloseConnection(pConn, r, true);
            return;
        }
        p = GwFindRequest(ulId);
        if (p == nullptr || p->m_bDone)
            break;
        RTS_UI64 now = 0;
        SysTimeGetUs(&now);
        if (now - start >= GWCLIENT_CALLER_READ_US)
            break;
        left = GWCLIENT_CALLER_READ_US - static_cast<RTS_UI32>(now - start);
    }
    pConn->pReader = nullptr;
    /* A driver that no longer knows the connection (lost while this caller read, its report left
       to this caller) cannot watch it: the connection is closed here. */
    if (FirstOpenRequest(hGateway) != nullptr && GiveBackReads(pConn) == ERR_CONNECTION_LOST) {
        GwCloseConnection(pConn, ERR_CONNECTION_LOST, true);
        return;
    }
    /* A report that came after this caller's last read was left to it, and replies it read ahead
       lie in the stage where no report finds them: both are read here, as the driver's thread
       would have (the driver may not report again, and a closing socket never). */
    const bool bComplete = pConn->pReceivePacket != nullptr && pConn->pReceivePacket->Complete();
    if ((pConn->bReported || pConn->dwStageAt < pConn->dwStageEnd || bComplete) && !pConn->bDelivering) {
        GwUnlock();
        GwReadReported(hGateway);
        GwLock();
    }
}

cRequest *GwWaitForEnd(const GW_ASYNC_RESULT *pAsyncRes, RTS_I32 type, RTS_RESULT *pResult)
{
    if (pAsyncRes == nullptr) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    const RTS_UI32 ulId = pAsyncRes->ulRequestId;
    cRequest *p = GwFindRequest(ulId);
    if (p == nullptr || (type >= 0 && p->m_type != type) || p->m_type == GWREQ_ADJUST_TIMEOUT) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    /* The event is set exactly once, after the request is done: waiting for it (once) also makes
       sure the completing thread has finished with the event before the request is destroyed. */
    if (!p->m_bEventConsumed && !p->m_bDone) {
        ReadInCaller(ulId);
        p = GwFindRequest(ulId);
        if (p == nullptr) {
            *pResult = ERR_PARAMETER;
            return nullptr;
        }
    }
    /* An event already set (a caller that waited for it within its own bound and set it again) is
       taken at once, without leaving the lock. */
    if (!p->m_bEventConsumed && p->m_bSignalled && SysEventWait(p->m_async.hEvent, 0) == ERR_OK)
        p->m_bEventConsumed = true;
    if (!p->m_bEventConsumed) {
        const RTS_HANDLE hEvent = p->m_async.hEvent;
        GwUnlock();
        const RTS_RESULT rWait = SysEventWait(hEvent, -1);
        GwLock();
        p = GwFindRequest(ulId);
        if (p == nullptr) {
            *pResult = ERR_PARAMETER;
            return nullptr;
        }
        if (rWait != ERR_OK) {
            *pResult = ERR_FAILED;
            return nullptr;
        }
        p->m_bEventConsumed = true;
    }
    *pResult = ERR_OK;
    return p;
}

/* ---- send step ---- */

RTS_RESULT GwSendStep(GW_CLIENT_CONNECTION *pConn)
{
    GwDriverEntry *d = GwFindDriver(pConn->hDriver);
    if (d == nullptr || d->ops.pfSend == nullptr)
        return ERR_FAILED;
    GwSendPacket *p = pConn->pSendPacket;
    if (p == nullptr) {
        if (pConn->state != GWCLIENT_STATE_CONNECTED)
            return ERR_OK;
        if (SysTimeGetMs() - pConn->dwLastSend <= GWCLIENT_KEEPALIVE_IDLE_MS)
            return ERR_OK;
        p = GwSendPacket::Create(g_gwc.nextRequestId++, GW_CMDGROUP_GATEWAY, GW_SUBCMD_KEEPALIVE, nullptr, 0, false);
        if (p == nullptr)
            return ERR_NOBUFFER;
        pConn->pSendPacket = p;
    }
    const RTS_UI32 ulId = p->RequestId();
    const RTS_UI32 dwSize = p->DataSize();
    auto progress = [&]() {
        cRequest *r = GwFindRequest(ulId);
        if (r != nullptr)
            r->SetProgress(GWCLIENT_STATUS_SENDING, p->dwHeaderSent + p->dwDataSent, GW_HEADER_SIZE + dwSize);
    };
    /* one send per part; a short send waits for the driver's readiness report */
    auto sendPart = [&](const RTS_UI8 *pFrom, RTS_UI32 dwLeft, RTS_UI32 &dwCounter) -> RTS_RESULT {
        RTS_UI32 sent = 0;
        const RTS_RESULT r = d->ops.pfSend(pConn->hConnHandle, pFrom, dwLeft, &sent);
        if (r != ERR_OK)
            return r;
        if (sent > dwLeft)
            sent = dwLeft;
        if (sent > 0) {
            dwCounter += sent;
            pConn->dwLastSend = SysTimeGetMs();
            progress();
        }
        return sent < dwLeft ? ERR_PENDING : ERR_OK;
    };
    if (p->dwHeaderSent == 0 && p->dwDataSent == 0 && dwSize > 0 && dwSize <= GWCLIENT_COALESCED_REQUEST_DATA) {
        /* a small request leaves in one piece: one send, one segment; the counters take what went out */
        RTS_UI8 whole[GW_HEADER_SIZE + GWCLIENT_COALESCED_REQUEST_DATA];
        memcpy(whole, p->header, GW_HEADER_SIZE);
        memcpy(whole + GW_HEADER_SIZE, p->pData, dwSize);
        RTS_UI32 dwWhole = 0;
        const RTS_RESULT r = sendPart(whole, GW_HEADER_SIZE + dwSize, dwWhole);
        p->dwHeaderSent = dwWhole < GW_HEADER_SIZE ? dwWhole : GW_HEADER_SIZE;
        p->dwDataSent = dwWhole - p->dwHeaderSent;
        if (dwWhole > 0)
            progress();
        if (r != ERR_OK)
            return r == ERR_PENDING ? ERR_OK : r;
    }
    if (p->dwHeaderSent < GW_HEADER_SIZE) {
        const RTS_RESULT r = sendPart(p->header + p->dwHeaderSent, GW_HEADER_SIZE - p->dwHeaderSent, p->dwHeaderSent);
        if (r != ERR_OK)
            return r == ERR_PENDING ? ERR_OK : r;
    }
    if (p->dwDataSent < dwSize) {
        const RTS_RESULT r = sendPart(p->pData + p->dwDataSent, dwSize - p->dwDataSent, p->dwDataSent);
        if (r != ERR_OK)
            return r == ERR_PENDING ? ERR_OK : r;
    }
    cRequest *pSentReq = GwFindRequest(ulId);
    if (pSentReq != nullptr) {
        pSentReq->m_wStatus = GWCLIENT_STATUS_WAITING;
        pSentReq->m_dwDone = 0;
        pSentReq->m_dwTotal = 0xFFFFFFFFu;
        pSentReq->m_byScale = 0;
        pSentReq->m_bSent = 1;
    }
    /* the next request of this connection, in list order after the one just sent */
    cRequest *head = g_gwc.pRequests;
    cRequest *pNext = nullptr;
    if (head != nullptr) {
        cRequest *q = pSentReq != nullptr ? pSentReq->m_pNext : head;
        if (pSentReq == nullptr || q != head) {
            do {
                if (q->m_hGateway == pConn->hGateway && !q->m_bSent) {
                    pNext = q;
                    break;
                }
                q = q->m_pNext;
            } while (q != head);
        }
    }
    if (pNext != nullptr) {
        try {
            pConn->pSendPacket = pNext->BuildRequest();
        } catch (...) {
            return ERR_OK; /* the sent packet stays current: the search is repeated on the next step */
        }
    } else {
        pConn->pSendPacket = nullptr;
    }
    GwSendPacket::Delete(p);
    return ERR_OK;
}

/* ---- receive step ---- */

RTS_RESULT GwReceiveStep(GW_CLIENT_CONNECTION *pConn)
{
    GwDriverEntry *d = GwFindDriver(pConn->hDriver);
    if (d == nullptr || d->ops.pfReceive == nullptr)
        return ERR_FAILED;
    /* the next reply waits until the nodes of the one before have reached the callbacks */
    if (pConn->bDelivering)
        return ERR_PENDING;
    /* a report since the last read: the socket has something again */
    if (pConn->bReported) {
        pConn->bReported = 0;
        pConn->bDrained = 0;
    }
    if (pConn->pReceivePacket == nullptr) {
        void *m = GwAlloc(sizeof(GwReceivePacket));
        if (m == nullptr)
            return ERR_PENDING;
        pConn->pReceivePacket = new (m) GwReceivePacket;
    }
    GwReceivePacket *p = pConn->pReceivePacket;
    /* From the stage first; a small rest through the stage, a larger one directly. After a short
       read the driver watches the connection: nothing more is asked of it until its next report
       or the next poll. */
    auto receivePart = [&](RTS_UI8 *pTo, RTS_UI32 dwLeft, RTS_UI32 &dwCounter) -> RTS_RESULT {
        while (dwLeft > 0) {
            if (pConn->dwStageAt < pConn->dwStageEnd) {
                const RTS_UI32 inStage = pConn->dwStageEnd - pConn->dwStageAt;
                const RTS_UI32 take = dwLeft < inStage ? dwLeft : inStage;
                memcpy(pTo, pConn->abStage + pConn->dwStageAt, take);
                pConn->dwStageAt += take;
                pTo += take;
                dwLeft -= take;
                dwCounter += take;
                continue;
            }
            if (pConn->bDrained)
                return ERR_OK;
            const bool bStage = dwLeft < GWCLIENT_STAGE_BYTES;
            const RTS_UI32 room = bStage ? GWCLIENT_STAGE_BYTES : dwLeft;
            GW_COMM_BUFFER b = {bStage ? pConn->abStage : pTo, 0};
            const RTS_RESULT r = d->ops.pfReceive(pConn->hConnHandle, &b, room);
            if (r == ERR_PENDING)
                pConn->bDrained = 1;
            if (r != ERR_OK)
                return r;
            const RTS_UI32 got = b.ulCount > room ? room : b.ulCount;
            if (got < room)
                pConn->bDrained = 1;
            if (got > 0)
                pConn->dwLastReceive = SysTimeGetMs();
            if (bStage) {
                pConn->dwStageAt = 0;
                pConn->dwStageEnd = got;
            } else {
                pTo += got;
                dwLeft -= got;
                dwCounter += got;
            }
        }
        return ERR_OK;
    };
    if (p->dwHeaderReceived < GW_HEADER_SIZE) {
        const RTS_RESULT r = receivePart(p->header + p->dwHeaderReceived, GW_HEADER_SIZE - p->dwHeaderReceived, p->dwHeaderReceived);
        if (r != ERR_OK)
            return r;
        if (p->dwHeaderReceived < GW_HEADER_SIZE)
            return ERR_PENDING;
        p->hdr = GwDecodeReplyHeader(p->header);
        if (p->hdr.ulDataSize > GW_MAX_REQUEST_DATA_SIZE && p->hdr.ulDataSize > pConn->dwLargestGrantedBuffer)
            GWCLIENT_LOG(LOG_ERROR, ERR_GW_STATE,
                         "GWClient: Reply of %u bytes exceeds the largest buffer of the connection; connection closed",
                         static_cast<unsigned>(p->hdr.ulDataSize));
    }
    /* An announced size never decides an allocation alone: beyond the protocol's request limit it
       must also exceed nothing a channel of this connection was granted. */
    if (p->hdr.ulDataSize > GW_MAX_REQUEST_DATA_SIZE && p->hdr.ulDataSize > pConn->dwLargestGrantedBuffer)
        return ERR_GW_STATE;
    if (p->dwDataReceived < p->hdr.ulDataSize) {
        if (p->pData == nullptr) {
            p->pData = static_cast<RTS_UI8 *>(GwAlloc(p->hdr.ulDataSize));
            if (p->pData == nullptr)
                return ERR_PENDING;
        }
        const RTS_UI32 before = p->dwDataReceived;
        const RTS_RESULT r = receivePart(p->pData + p->dwDataReceived, p->hdr.ulDataSize - p->dwDataReceived, p->dwDataReceived);
        if (r != ERR_OK)
            return r;
        if (p->dwDataReceived != before) {
            cRequest *req = GwFindRequestOf(p->hdr.ulRequestId, pConn->hGateway);
            if (req != nullptr)
                req->SetProgress(GWCLIENT_STATUS_RECEIVING, GW_HEADER_SIZE + p->dwDataReceived, GW_HEADER_SIZE + p->hdr.ulDataSize);
        }
        if (p->dwDataReceived < p->hdr.ulDataSize)
            return ERR_PENDING;
    }
    return ERR_OK;
}

/* ---- poll and dispatch ---- */

void GwPoll()
{
    GwLock();
    for (GW_CLIENT_CONNECTION *c = g_gwc.pConnections; c != nullptr; c = c->pNext) {
        c->bDrained = 0;
        if (c->state != GWCLIENT_STATE_CONNECTING)
            GwSendStep(c);
    }
    GwUnlock();
    for (int n = 0; n < GWCLIENT_MAX_DISPATCH_PER_STEP; n++) {
        GwLock();
        RTS_HANDLE hComplete = nullptr;
        bool bFound = false;
        bool bRestart = true;
        while (bRestart && !bFound) {
            bRestart = false;
            for (GW_CLIENT_CONNECTION *c = g_gwc.pConnections; c != nullptr; c = c->pNext) {
                if (c->state == GWCLIENT_STATE_CONNECTING)
                    continue;
                /* a caller waiting for its reply reads the connection */
                const RTS_RESULT r = c->pReader != nullptr ? ERR_PENDING : GwReceiveStep(c);
                if (r == ERR_OK) {
                    hComplete = c->hGateway;
                    bFound = true;
                    break;
                }
                if (r != ERR_PENDING) {
                    GwCloseConnection(c, r, true);
                    bRestart = true;
                    break;
                }
                const RTS_UI32 now = SysTimeGetMs();
                if (GwIsV2(c) && now - c->dwLastReceive > c->dwInactivityTimeout) {
                    GWCLIENT_LOG(LOG_ERROR, ERR_GW_INACTIVITY, "GWClient: Gateway timed out: CurrentTime:%d, Lastime:%d, Timeout:%d",
                                 static_cast<int>(now), static_cast<int>(c->dwLastReceive), static_cast<int>(c->dwInactivityTimeout));
                    GwCloseConnection(c, ERR_GW_INACTIVITY, true);
                    bRestart = true;
                    break;
                }
            }
        }
        GwUnlock();
        if (!bFound)
            return;
        GwDispatch(hComplete);
    }
}

void GwReadReported(RTS_HANDLE hGateway)
{
    /* Reads on while replies complete: the step that finds nothing more leaves the driver watching
       the connection, so that the next reply is reported instead of waiting for the cycle. */
    for (int n = 0; n < GWCLIENT_MAX_DISPATCH_PER_STEP; n++) {
        GwLock();
        GW_CLIENT_CONNECTION *pConn = GwFindConnection(hGateway);
        if (pConn == nullptr || pConn->state == GWCLIENT_STATE_CONNECTING) {
            GwUnlock();
            return;
        }
        if (pConn->pReader != nullptr) {
            /* A caller waiting for its reply reads the connection itself. The report stays with the
               connection: the caller's next receive reads the socket, and a caller that leaves
               before reading hands it on (a close report above all: nobody else would read it). */
            pConn->bReported = 1;
            GwUnlock();
            return;
        }
        const RTS_RESULT r = GwReceiveStep(pConn);
        /* A failed connection is closed at once, its requests ending with the failure, as the poll
           would: without the cycle nobody else would. */
        if (r != ERR_OK && r != ERR_PENDING)
            GwCloseConnection(pConn, r, true);
        GwUnlock();
        if (r != ERR_OK)
            return;
        GwDispatch(hGateway);
    }
}

RTS_RESULT GwStartHandshake(GW_CLIENT_CONNECTION *pConn, RTS_UI32 ulRequestId)
{
    auto *pData = static_cast<RTS_UI8 *>(GwAlloc(GW_VERSION_DATA_SIZE));
    if (pData == nullptr)
        return ERR_NOBUFFER;
    GwEncodeVersion(GW_VERSION_DATA{2, 0}, pData, GW_VERSION_DATA_SIZE);
    GwSendPacket *p = GwSendPacket::Create(ulRequestId, GW_CMDGROUP_GATEWAY, GW_SUBCMD_VERSION, pData, GW_VERSION_DATA_SIZE, true);
    if (p == nullptr) {
        GwFree(pData);
        return ERR_NOBUFFER;
    }
    const RTS_UI32 now = SysTimeGetMs();
    pConn->dwLastSend = now;
    pConn->dwLastReceive = now;
    pConn->state = GWCLIENT_STATE_VERSION_SENT;
    GwSendPacket::Delete(pConn->pSendPacket);
    pConn->pSendPacket = p;
    GwSendStep(pConn);
    return ERR_OK;
}

/* The version reply: accepted versions lead to the authentication request under the same id. */
static void HandleVersionReply(GW_CLIENT_CONNECTION *pConn, GwReceivePacket *pPacket)
{
    if (pPacket->hdr.usResult != 0) {
        GwCloseConnection(pConn, pPacket->hdr.usResult, true);
        return;
    }
    GW_VERSION_DATA v = {};
    if (pPacket->hdr.ulDataSize != GW_VERSION_DATA_SIZE || GwDecodeVersion(pPacket->pData, pPacket->hdr.ulDataSize, &v) != GwWireResult::Ok) {
        GwCloseConnection(pConn, ERR_GW_STATE, true);
        return;
    }
    const RTS_UI32 w = GwVersionWord(v.usMajor, v.usMinor);
    if (w != GW_VERSION_0_5 && w != GW_VERSION_1_0 && w != GW_VERSION_2_0) {
        GwCloseConnection(pConn, ERR_VERSION, true);
        return;
    }
    pConn->wMajor = v.usMajor;
    pConn->wMinor = v.usMinor;
    pConn->state = GWCLIENT_STATE_AUTH_SENT;
    GwSendPacket *p = GwSendPacket::Create(pPacket->hdr.ulRequestId, GW_CMDGROUP_GATEWAY, GW_SUBCMD_BEGIN_AUTH, nullptr, 0, false);
    if (p == nullptr) {
        GwCloseConnection(pConn, ERR_NOBUFFER, true);
        return;
    }
    GwSendPacket::Delete(pConn->pSendPacket);
    pConn->pSendPacket = p;
    GwSendStep(pConn);
}

void GwDispatch(RTS_HANDLE hGateway)
{
    GwLock();
    GW_CLIENT_CONNECTION *pConn = GwFindConnection(hGateway);
    if (pConn == nullptr || pConn->pReceivePacket == nullptr || !pConn->pReceivePacket->Complete()) {
        GwUnlock();
        return;
    }
    GwReceivePacket *pPacket = pConn->pReceivePacket;
    pConn->pReceivePacket = nullptr;
    const GW_REPLY_HEADER &h = pPacket->hdr;
    const RTS_UI32 ulId = h.ulRequestId;
    /* a gateway answers only the requests sent to it */
    cRequest *pReq = h.usReplyType == GW_REPLY_KEEPALIVE ? nullptr : GwFindRequestOf(ulId, hGateway);
    if (pReq != nullptr && (pConn->state == GWCLIENT_STATE_VERSION_SENT || pConn->state == GWCLIENT_STATE_AUTH_SENT) &&
        pReq->m_type != GWREQ_CONNECT)
        pReq = nullptr;
    if (h.usReplyType == GW_REPLY_KEEPALIVE || pReq == nullptr) {
        if (h.usReplyType != GW_REPLY_KEEPALIVE)
            GWCLIENT_LOG(LOG_ERROR, ERR_FAILED, "Received reply for unknown request id %d)", static_cast<int>(ulId));
        GwUnlock();
        GwReceivePacket::Delete(pPacket);
        return;
    }
    if (h.usReplyType == GW_REPLY_PROGRESS) {
        GW_PROGRESS_DATA pd;
        if (GwDecodeProgress(pPacket->pData, h.ulDataSize, &pd) == GwWireResult::Ok) {
            pReq->m_dwDone = pd.ulDone;
            pReq->m_dwTotal = pd.ulTotal;
            pReq->m_wStatus = pd.usState;
            pReq->m_byScale = pd.byScaleShift;
        }
        GwUnlock();
        GwReceivePacket::Delete(pPacket);
        return;
    }
    if (h.usReplyType != GW_REPLY_FINAL && h.usReplyType != GW_REPLY_PARTIAL) {
        GwUnlock();
        GwReceivePacket::Delete(pPacket);
        return;
    }
    const bool bFinal = h.usReplyType == GW_REPLY_FINAL;
    switch (pConn->state) {
    case GWCLIENT_STATE_VERSION_SENT:
        HandleVersionReply(pConn, pPacket);
        break;
    case GWCLIENT_STATE_AUTH_SENT: {
        if (h.usResult != 0)
            GWCLIENT_LOG(LOG_WARNING, h.usResult, "GWClient: Authentication reply with result %d; connected anyway",
                         static_cast<int>(h.usResult));
        pConn->state = GWCLIENT_STATE_CONNECTED;
        GwComplete(pReq, ERR_OK);
        GwSendStep(pConn);
        break;
    }
    case GWCLIENT_STATE_CONNECTED:
        if (pReq->IsResolve()) {
            if (GwHandleResolveReplyChecked(pReq, pConn, pPacket)) {
                GwNodeDelivery d;
                d.type = pReq->m_type;
                d.dwGatewayVersion = GwConnVersion(pConn);
                if (pReq->m_type == GWREQ_RESOLVE_NAME && !GwIsV2(pConn))
                    d.dwGatewayVersion = 5;
                d.cb = static_cast<cResolveReq *>(pReq)->m_cb;
                pConn->bDelivering = 1;
                GwUnlock();
                GwDeliverNodes(d, pPacket->pData, h.ulDataSize);
                GwLock();
                pConn = GwFindConnection(hGateway);
                if (pConn != nullptr)
                    pConn->bDelivering = 0;
                pReq = GwFindRequest(ulId);
                if (bFinal && pReq != nullptr && !pReq->m_bDone)
                    GwComplete(pReq, ERR_OK);
            }
        } else {
            GwHandleReplyChecked(pReq, pConn, pPacket);
        }
        break;
    default:
        break;
    }
    GW_ASYNC_RESULT copy{};
    const bool bSignal = GwTakeSignal(GwFindRequest(ulId), &copy);
    GwUnlock();
    GwReceivePacket::Delete(pPacket);
    if (bSignal)
        GwSignal(copy);
}

/* ---- connect completion, exit ---- */

static void ConnectCallbackChecked(GW_ASYNC_RESULT *pDriverAsync)
{
    if (pDriverAsync == nullptr)
        return;
    GwLock();
    auto *pReq = static_cast<cRequest *>(pDriverAsync->pUser);
    if (!GwRequestListed(pReq)) {
        GWCLIENT_LOG(LOG_ERROR, ERR_FAILED, "GWClient DLL: ConnectCallback called with non existent request");
        GwUnlock();
        return;
    }
    GW_CLIENT_CONNECTION *pConn = GwFindConnection(pReq->m_hGateway);
    if (pConn == nullptr) {
        GwComplete(pReq, ERR_FAILED);
    } else {
        GwDriverEntry *d = GwFindDriver(pConn->hDriver);
        auto *pConnect = static_cast<cConnectToGWReq *>(pReq);
        const RTS_RESULT r = d != nullptr ? d->ops.pfEndConnect(&pConnect->m_driverAsync, &pConn->hConnHandle) : ERR_FAILED;
        if (r != ERR_OK)
            GwComplete(pReq, r);
        else if (GwStartHandshake(pConn, pReq->m_async.ulRequestId) != ERR_OK)
            GwComplete(pReq, ERR_NOBUFFER);
    }
    GW_ASYNC_RESULT copy{};
    const bool bSignal = GwTakeSignal(pReq, &copy);
    GwUnlock();
    if (bSignal)
        GwSignal(copy);
}

void GwConnectCallback(GW_ASYNC_RESULT *pDriverAsync)
{
    try {
        ConnectCallbackChecked(pDriverAsync);
    } catch (...) {
        GWCLIENT_LOG(LOG_ERROR, ERR_EXCEPTION, "Unexpected exception in %s(%d)\n", __FILE__, __LINE__);
    }
}

void GwExitComm()
{
    if (g_gwc.hLock == RTS_INVALID_HANDLE)
        return;
    GwLockGuard guard;
    for (GW_CLIENT_CONNECTION *c = g_gwc.pConnections; c != nullptr; c = c->pNext) {
        if (c->state == GWCLIENT_STATE_CONNECTING)
            continue;
        GwDriverEntry *d = GwFindDriver(c->hDriver);
        if (d != nullptr && d->ops.pfClose != nullptr)
            d->ops.pfClose(c->hConnHandle);
    }
}

void GwExit()
{
    if (g_gwc.hLock != RTS_INVALID_HANDLE) {
        GwLock();
        GwReleaseDrivers();
        while (g_gwc.pConnections != nullptr)
            GwCloseConnection(g_gwc.pConnections, ERR_FAILED, false);
        /* nobody can collect a request once the lock is gone */
        while (g_gwc.pRequests != nullptr) {
            cRequest *p = g_gwc.pRequests;
            GwRemoveRequest(p);
            GwDestroyRequest(p);
        }
        GwUnlock();
        SysSemDelete(g_gwc.hLock);
    }
    g_gwc = GwClientState{};
}
