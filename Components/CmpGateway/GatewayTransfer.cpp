// Moving gateway-protocol bytes of one client through its driver: the reception step that
// assembles a request from as many pieces as the transport delivers, and the sending step that
// sends queued replies and keep-alives; the bounds on what a client and what all clients make the
// gateway hold (queued replies, and request data while it arrives).
#include "GatewayInternal.h"
#include "SysMem.h"
#include "SysTime.h"

#include <string.h>

namespace {


const GW_COMM_DRIVER *DriverOf(const GW_CLIENT *pClient)
{
    return pClient->ullDriverIndex < g_gw.nDrivers ? &g_gw.pDrivers[pClient->ullDriverIndex] : nullptr;
}

enum class Io { Complete, Wait, Lost };

/* Reads into pDest until ulWanted bytes are in (*pulHave counts them): from the stage first; a
   small rest through the stage, a larger one directly. After a short read in this step the
   driver watches the connection, and nothing more is asked of it until the next step. */
Io ReadPart(GW_CLIENT *pClient, const GW_COMM_DRIVER *pDrv, RTS_UI8 *pDest, RTS_UI32 ulWanted, RTS_UI32 *pulHave, bool bHeader)
{
    while (*pulHave < ulWanted) {
        const RTS_UI32 need = ulWanted - *pulHave;
        if (pClient->ulStageAt < pClient->ulStageEnd) {
            const RTS_UI32 inStage = pClient->ulStageEnd - pClient->ulStageAt;
            const RTS_UI32 take = need < inStage ? need : inStage;
            memcpy(pDest + *pulHave, pClient->abStage + pClient->ulStageAt, take);
            pClient->ulStageAt += take;
            *pulHave += take;
            if (bHeader)
                pClient->pCurrent->ulReceptionTime = SysTimeGetMs();
            continue;
        }
        if (pClient->bDrained)
            return Io::Wait;
        const bool bStage = need < GW_STAGE_BYTES;
        GW_COMM_BUFFER buf = {bStage ? pClient->abStage : pDest + *pulHave, bStage ? GW_STAGE_BYTES : need};
        const RTS_UI32 asked = buf.ulCount;
        RTS_RESULT r = pDrv->pfReceive(pClient->hConnection, &buf);
        if (r == ERR_PENDING)
            return Io::Wait;
        if (r == ERR_CONNECTION_LOST)
            return Io::Lost;
        if (r != ERR_OK) {
            GwLogClientError(pClient->ullClientId, r, "Gateway/ReceiveClientsRequestChecked: Unexpected result in pfReceive");
            return Io::Lost;
        }
        if (bHeader)
            pClient->pCurrent->ulReceptionTime = SysTimeGetMs();
        const RTS_UI32 got = buf.ulCount < asked ? buf.ulCount : asked;
        if (got < asked)
            pClient->bDrained = 1;
        if (bStage) {
            pClient->ulStageAt = 0;
            pClient->ulStageEnd = got;
        } else {
            *pulHave += got;
        }
    }
    return Io::Complete;
}

/* Sends from pSrc until ulTotal bytes are out (*pulSent counts them). */
Io SendPart(GW_CLIENT *pClient, const GW_COMM_DRIVER *pDrv, const RTS_UI8 *pSrc, RTS_UI32 ulTotal, RTS_UI32 *pulSent)
{
    while (*pulSent < ulTotal) {
        const RTS_UI32 offered = ulTotal - *pulSent;
        RTS_UI32 sent = 0;
        RTS_RESULT r = pDrv->pfSend(pClient->hConnection, pSrc + *pulSent, offered, &sent);
        if (r == ERR_PENDING)
            return Io::Wait;
        if (r == ERR_CONNECTION_LOST)
            return Io::Lost;
        if (r != ERR_OK) {
            GwLogClientError(pClient->ullClientId, r, "Gateway/SendClientsPendingRepliesChecked: Unexpected result");
            return Io::Lost;
        }
        if (sent > offered)
            sent = offered;
        if (sent > 0) {
            *pulSent += sent;
            pClient->ulLastSent = SysTimeGetMs();
        }
        if (sent < offered)
            return Io::Wait;
    }
    return Io::Complete;
}

/* Sends the header and the data of a reply not yet begun from one buffer; what went out is counted
   in the client's header and data counters, so that the rest follows part by part. */
Io SendWhole(GW_CLIENT *pClient, const GW_COMM_DRIVER *pDrv, const GW_REPLY *p)
{
    RTS_UI8 whole[GW_HEADER_SIZE + GW_COALESCED_REPLY_DATA];
    memcpy(whole, p->header, GW_HEADER_SIZE);
    memcpy(whole + GW_HEADER_SIZE, p->pData, p->ulDataSize);
    RTS_UI32 sent = 0;
    Io io = SendPart(pClient, pDrv, whole, GW_HEADER_SIZE + p->ulDataSize, &sent);
    pClient->ulHeaderSent = sent < GW_HEADER_SIZE ? sent : GW_HEADER_SIZE;
    pClient->ulDataSent = sent - pClient->ulHeaderSent;
    return io;
}

/* The data reserved for the request the client is sending, in its count and in that of all. */
void SetAssembly(GW_CLIENT *pClient, RTS_UI32 ulBytes)
{
    g_gw.ullAssemblyBytes -= pClient->ulAssemblyBytes;
    g_gw.ullAssemblyBytes += ulBytes;
    pClient->ulAssemblyBytes = ulBytes;
}

void ClearCurrent(GW_CLIENT *pClient)
{
    SetAssembly(pClient, 0);
    pClient->pCurrent = nullptr;
    pClient->ulHeaderReceived = 0;
    pClient->ulDataReceived = 0;
}

RTS_UI32 ReplyBytes(const GW_REPLY *pReply)
{
    return GW_HEADER_SIZE + (pReply->pData != nullptr ? GwReplyBufferCapacity(pReply->pData) : 0);
}

/* Appends to the queue and counts the reply's bytes for its client and for all. */
void Append(GW_CLIENT *pClient, GW_REPLY *pReply)
{
    pReply->pNext = nullptr;
    pReply->ulQueuedBytes = ReplyBytes(pReply);
    pClient->ullQueuedBytes += pReply->ulQueuedBytes;
    g_gw.ullQueuedBytes += pReply->ulQueuedBytes;
    if (pClient->pReplyHead == nullptr) {
        pClient->pReplyHead = pClient->pReplyTail = pReply;
        pClient->ulHeaderSent = pClient->ulDataSent = 0;
    } else {
        pClient->pReplyTail->pNext = pReply;
        pClient->pReplyTail = pReply;
    }
}

RTS_UI64 ClientBound(const GW_CLIENT *pClient)
{
    if (g_gw.ullClientQueueBound != 0)
        return g_gw.ullClientQueueBound;
    const RTS_UI64 twice = 2ull * pClient->ulLargestGrant;
    return twice > GW_MIN_CLIENT_QUEUE_BYTES ? twice : GW_MIN_CLIENT_QUEUE_BYTES;
}

/* What the client makes the gateway hold toward the bound of all: queued replies and request data
   in assembly. */
RTS_UI64 Holding(const GW_CLIENT *p) { return p->ullQueuedBytes + p->ulAssemblyBytes; }

/* While what clients that are still connected hold exceeds the bound of all, the one holding the
   most is closed (and removed by the next pass); the request it was sending is released at once. */
void EnforceTotalBound()
{
    if (g_gw.ullTotalQueueBound == 0 || g_gw.ullQueuedBytes + g_gw.ullAssemblyBytes <= g_gw.ullTotalQueueBound)
        return;
    for (;;) {
        RTS_UI64 live = 0;
        GW_CLIENT *pMost = nullptr;
        for (RTS_UI32 i = 0; i < g_gw.nClients; i++) {
            GW_CLIENT *p = &g_gw.pClients[i];
            if (p->bLost)
                continue;
            live += Holding(p);
            if (pMost == nullptr || Holding(p) > Holding(pMost))
                pMost = p;
        }
        if (pMost == nullptr || live <= g_gw.ullTotalQueueBound)
            return;
        GwLogClientError(pMost->ullClientId, ERR_NOBUFFER,
                         "Gateway: Bytes held for all clients exceed <max>%llu</max>; client <id>%llu</id> holding <bytes>%llu</bytes> is dropped",
                         static_cast<unsigned long long>(g_gw.ullTotalQueueBound), static_cast<unsigned long long>(pMost->ullClientId),
                         static_cast<unsigned long long>(Holding(pMost)));
        GwCloseConnection(pMost);
        /* Its request data goes now, not with its removal by the next pass: many clients dropped at
           once would otherwise hold their data beyond the bound until then. */
        GwDropCurrentRequest(pMost);
    }
}

bool KeepAliveDue(const GW_CLIENT *pClient)
{
    return pClient->pReplyHead == nullptr && pClient->usState == GW_CLIENT_STATE_AUTHENTICATED &&
           GwIsVersion2(GwVersionWord(pClient->usVersionMajor, pClient->usVersionMinor)) &&
           SysTimeGetMs() - pClient->ulLastSent > GW_KEEPALIVE_INTERVAL_MS;
}

} // namespace

namespace {

/* Takes the records of a new current request; false while memory is short. */
bool BeginRequest(GW_CLIENT *pClient)
{
    GW_REQUEST *pRequest = GwTakeRequest();
    if (pRequest == nullptr)
        return false;
    pRequest->pReply = GwTakeReply();
    if (pRequest->pReply == nullptr) {
        GwReleaseRequest(pRequest);
        return false;
    }
    pRequest->ullClientId = pClient->ullClientId;
    pRequest->ulReceptionTime = SysTimeGetMs();
    pClient->pCurrent = pRequest;
    pClient->ulHeaderReceived = pClient->ulDataReceived = 0;
    return true;
}

/* Reads the rest of the current request's header and checks it when it is complete; a bad magic
   or an oversized request loses the connection. */
Io ReadHeader(GW_CLIENT *pClient, const GW_COMM_DRIVER *pDrv)
{
    GW_REQUEST *pRequest = pClient->pCurrent;
    if (pClient->ulHeaderReceived >= GW_HEADER_SIZE)
        return Io::Complete;
    Io io = ReadPart(pClient, pDrv, pRequest->headerBytes, GW_HEADER_SIZE, &pClient->ulHeaderReceived, true);
    if (io != Io::Complete)
        return io;
    pRequest->header = GwDecodeRequestHeader(pRequest->headerBytes);
    if (pRequest->header.ulMagic != GW_MAGICNUM_REQUEST) {
        GW_LOG(LOG_DEBUG, ERR_FAILED, "Gateway/ReceiveClientsRequestChecked: MAGICNUM_REQUEST not found, client out of sync");
        return Io::Lost;
    }
    if (pRequest->header.ulDataSize > GW_MAX_REQUEST_DATA_SIZE) {
        GW_LOG(LOG_DEBUG, ERR_FAILED, "Gateway/ReceiveClientsRequestChecked: Request exceeds MAX_REQUEST_DATA_SIZE: <size>%ld</size>",
               static_cast<long>(pRequest->header.ulDataSize));
        return Io::Lost;
    }
    return Io::Complete;
}

/* Whether the client, holding anything else, would exceed its bound with ulAssembly bytes of request
   data in assembly. A client holding nothing else may always finish the request it sends: one
   request is at most GW_MAX_REQUEST_DATA_SIZE, and the bound of all clients still counts it. */
bool OverBound(const GW_CLIENT *pClient, RTS_UI64 ulAssembly)
{
    const RTS_UI64 other = pClient->ullQueuedBytes + pClient->ullOutstandingBytes;
    return other != 0 && other + ulAssembly > ClientBound(pClient);
}

/* The reserve for a request of ulSize data bytes of which ulHave are in: the first reserve, then
   twice what is in, never more than the announced size. */
RTS_UI64 ReserveFor(RTS_UI32 ulSize, RTS_UI32 ulHave)
{
    const RTS_UI64 want = ulHave < GW_REQUEST_DATA_FIRST_RESERVE ? GW_REQUEST_DATA_FIRST_RESERVE : 2ull * ulHave;
    return want < ulSize ? want : ulSize;
}

/* The request data the client holds in assembly once its next piece can be read: more than now
   when the room reserved so far is full. */
RTS_UI64 NextAssembly(const GW_CLIENT *pClient)
{
    const GW_REQUEST *p = pClient->pCurrent;
    if (p == nullptr || pClient->ulHeaderReceived < GW_HEADER_SIZE || pClient->ulDataReceived < p->ulDataCapacity ||
        pClient->ulDataReceived >= p->header.ulDataSize)
        return pClient->ulAssemblyBytes;
    return ReserveFor(p->header.ulDataSize, pClient->ulDataReceived);
}

enum class Reserve { Done, Held, Short };

/* Reserves room for more of the client's current request, of which ulHave bytes are in. Held when
   that would take the client over its bound; Short while memory is short. */
Reserve ReserveMoreData(GW_CLIENT *pClient, GW_REQUEST *pRequest, RTS_UI32 ulHave)
{
    const RTS_UI64 want = ReserveFor(pRequest->header.ulDataSize, ulHave);
    if (OverBound(pClient, want))
        return Reserve::Held;
    auto *p = static_cast<RTS_UI8 *>(GwAlloc(static_cast<RTS_SIZE>(want)));
    if (p == nullptr)
        return Reserve::Short;
    if (pRequest->pData != nullptr) {
        memcpy(p, pRequest->pData, ulHave);
        SysMemFreeData("CmpGateway", pRequest->pData);
    }
    pRequest->pData = p;
    pRequest->ulDataCapacity = static_cast<RTS_UI32>(want);
    SetAssembly(pClient, pRequest->ulDataCapacity);
    EnforceTotalBound();
    return Reserve::Done;
}

} // namespace

int GwReceiveStep(GW_CLIENT *pClient)
{
    const GW_COMM_DRIVER *pDrv = DriverOf(pClient);
    if (pDrv == nullptr || pDrv->pfReceive == nullptr)
        return GW_STEP_LOST;
    if (pClient->bLost)
        return GW_STEP_LOST;
    pClient->bDrained = 0;
    /* Backpressure: nothing is read while the client's replies pile up. The driver watches the
       connection again once a later step reads from it. */
    const bool bHeld = GwClientHeld(pClient);
    if (bHeld != (pClient->bHeld != 0)) {
        pClient->bHeld = bHeld ? 1 : 0;
        /* the time it was held is not its silence */
        if (!bHeld)
            pClient->ulLastReceived = SysTimeGetMs();
    }
    if (bHeld)
        return GW_STEP_OK;
    if (pClient->pCurrent == nullptr && !BeginRequest(pClient))
        return GW_STEP_OK;
    GW_REQUEST *pRequest = pClient->pCurrent;
    Io hio = ReadHeader(pClient, pDrv);
    if (hio == Io::Lost)
        return GW_STEP_LOST;
    if (hio == Io::Wait)
        return GW_STEP_OK;
    const RTS_UI32 size = pRequest->header.ulDataSize;
    while (pClient->ulDataReceived < size) {
        if (pClient->ulDataReceived == pRequest->ulDataCapacity) {
            const Reserve res = ReserveMoreData(pClient, pRequest, pClient->ulDataReceived);
            if (pClient->bLost)
                return GW_STEP_LOST;
            if (res == Reserve::Held)
                pClient->bHeld = 1;
            if (res != Reserve::Done)
                return GW_STEP_OK;
        }
        Io io = ReadPart(pClient, pDrv, pRequest->pData, pRequest->ulDataCapacity, &pClient->ulDataReceived, false);
        if (io == Io::Lost)
            return GW_STEP_LOST;
        if (io == Io::Wait)
            return GW_STEP_OK;
    }
    if (GwEnqueueUnhandledRequest(pRequest)) {
        ClearCurrent(pClient);
        pClient->ulLastReceived = SysTimeGetMs();
        pRequest->ulCountedBytes = GW_HEADER_SIZE + size + pClient->ulLargestGrant;
        pClient->ullOutstandingBytes += pRequest->ulCountedBytes;
        /* Start on the next header at once: a connection that holds nothing more is then watched
           by the driver, so the next request is served on its readiness, not by the next cycle. */
        if (!GwClientHeld(pClient) && BeginRequest(pClient) && ReadHeader(pClient, pDrv) == Io::Lost)
            return GW_STEP_LOST;
        return GW_STEP_QUEUED;
    } else if (SysTimeGetMs() - pRequest->ulReceptionTime > GW_RETRY_LIMIT_MS) {
        GW_LOG(LOG_ERROR, 1,
               "Gateway: Could not handle request for more then <timeout>%lu</timeout> seconds, due to insufficient memory. Request is "
               "canceled in order to regain memory.",
               1ul);
        ClearCurrent(pClient);
        GwFinishRequestChecked(pRequest, ERR_NOBUFFER, 0);
    }
    return GW_STEP_OK;
}

int GwSendStep(GW_CLIENT *pClient)
{
    const GW_COMM_DRIVER *pDrv = DriverOf(pClient);
    if (pDrv == nullptr || pDrv->pfSend == nullptr)
        return GW_STEP_LOST;
    if (pClient->bLost)
        return GW_STEP_LOST;
    if (KeepAliveDue(pClient)) {
        if (GW_REPLY *p = GwTakeReply()) {
            GwEncodeReplyHeader(GwMakeReplyHeader(0, GW_REPLY_KEEPALIVE, GW_KEEPALIVE_RESULT, 0), p->header);
            Append(pClient, p);
        }
    }
    while (GW_REPLY *p = pClient->pReplyHead) {
        Io io = Io::Complete;
        if (pClient->ulHeaderSent == 0 && pClient->ulDataSent == 0 && p->pData != nullptr && p->ulDataSize > 0 &&
            p->ulDataSize <= GW_COALESCED_REPLY_DATA) {
            /* a small reply leaves in one piece: one send, one segment */
            io = SendWhole(pClient, pDrv, p);
            if (io == Io::Lost)
                return GW_STEP_LOST;
            if (io == Io::Wait)
                return GW_STEP_OK;
            GwUnqueueFirstReply(pClient);
            continue;
        }
        io = SendPart(pClient, pDrv, p->header, GW_HEADER_SIZE, &pClient->ulHeaderSent);
        if (io == Io::Complete && p->pData != nullptr)
            io = SendPart(pClient, pDrv, p->pData, p->ulDataSize, &pClient->ulDataSent);
        if (io == Io::Lost)
            return GW_STEP_LOST;
        if (io == Io::Wait)
            return GW_STEP_OK;
        GwUnqueueFirstReply(pClient);
    }
    return GW_STEP_OK;
}

void GwDropCurrentRequest(GW_CLIENT *pClient)
{
    GW_REQUEST *pRequest = pClient->pCurrent;
    ClearCurrent(pClient);
    GwReleaseRequest(pRequest);
}

void GwUnqueueFirstReply(GW_CLIENT *pClient)
{
    GW_REPLY *p = pClient->pReplyHead;
    if (p == nullptr)
        return;
    pClient->pReplyHead = p->pNext;
    if (pClient->pReplyHead == nullptr)
        pClient->pReplyTail = nullptr;
    pClient->ulHeaderSent = pClient->ulDataSent = 0;
    pClient->ullQueuedBytes -= p->ulQueuedBytes;
    g_gw.ullQueuedBytes -= p->ulQueuedBytes;
    GwReleaseReply(p);
}

void GwQueueReply(GW_CLIENT *pClient, GW_REPLY *pReply)
{
    const bool bWasEmpty = pClient->pReplyHead == nullptr;
    Append(pClient, pReply);
    /* A reply that nothing waits before leaves in the queuing thread; a failed connection is
       closed now and dropped by the next pass. */
    if (bWasEmpty && !pClient->bLost && GwSendStep(pClient) == GW_STEP_LOST)
        GwCloseConnection(pClient);
    EnforceTotalBound();
}

bool GwClientHeld(const GW_CLIENT *pClient) { return OverBound(pClient, NextAssembly(pClient)); }

bool GwClientSendsHeld(RTS_UI64 ullClientId)
{
    const GW_CLIENT *p = GwFindClient(ullClientId);
    return p != nullptr && p->ullQueuedBytes > ClientBound(p);
}

void GwRequestReleased(GW_REQUEST *pRequest)
{
    if (pRequest->ulCountedBytes == 0)
        return;
    if (GW_CLIENT *p = GwFindClient(pRequest->ullClientId))
        p->ullOutstandingBytes -= pRequest->ulCountedBytes < p->ullOutstandingBytes ? pRequest->ulCountedBytes : p->ullOutstandingBytes;
    pRequest->ulCountedBytes = 0;
}

void GwClientGranted(RTS_UI64 ullClientId, RTS_UI32 ulBufferSize)
{
    GW_CLIENT *p = GwFindClient(ullClientId);
    if (p != nullptr && ulBufferSize > p->ulLargestGrant)
        p->ulLargestGrant = ulBufferSize;
}

bool GwClientExpired(const GW_CLIENT *pClient, RTS_UI32 now)
{
    if (pClient->usState != GW_CLIENT_STATE_AUTHENTICATED && now - pClient->ulAcceptTime > GW_HANDSHAKE_TIMEOUT_MS)
        return true;
    /* a held client's silence is ours: its reading of replies counts as well */
    const bool bSentLater = pClient->ulLastSent - pClient->ulLastReceived < 0x80000000u;
    const RTS_UI32 last = pClient->bHeld && bSentLater ? pClient->ulLastSent : pClient->ulLastReceived;
    return now - last > g_gw.ulInactivityMs;
}
