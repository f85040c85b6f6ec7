// Moving gateway-protocol bytes of one client through its driver: the reception step that
// assembles a request from as many pieces as the transport delivers, and the sending step that
// sends queued replies and keep-alives.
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

/* Reads into pDest until ulWanted bytes are in (*pulHave counts them). */
Io ReadPart(GW_CLIENT *pClient, const GW_COMM_DRIVER *pDrv, RTS_UI8 *pDest, RTS_UI32 ulWanted, RTS_UI32 *pulHave, bool bHeader)
{
    while (*pulHave < ulWanted) {
        GW_COMM_BUFFER buf = {pDest + *pulHave, ulWanted - *pulHave};
        const RTS_UI32 asked = buf.ulCount;
        RTS_RESULT r = pDrv->pfReceive(pClient->hConnection, &buf);
        if (r == ERR_PENDING)
            return Io::Wait;
        if (r == ERR_CONNECTION_LOST)
            return Io::Lost;
        if (r != ERR_OK) {
            GW_LOG(LOG_ERROR, r, "Gateway/ReceiveClientsRequestChecked: Unexpected result in pfReceive");
            return Io::Lost;
        }
        const RTS_UI32 now = SysTimeGetMs();
        if (bHeader)
            pClient->pCurrent->ulReceptionTime = now;
        const RTS_UI32 got = buf.ulCount < asked ? buf.ulCount : asked;
        if (got > 0) {
            *pulHave += got;
            pClient->ulLastReceived = now;
        }
        if (got < asked)
            return *pulHave == ulWanted ? Io::Complete : Io::Wait;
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
            GW_LOG(LOG_ERROR, r, "Gateway/SendClientsPendingRepliesChecked: Unexpected result");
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

void ClearCurrent(GW_CLIENT *pClient)
{
    pClient->pCurrent = nullptr;
    pClient->ulHeaderReceived = 0;
    pClient->ulDataReceived = 0;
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

} // namespace

int GwReceiveStep(GW_CLIENT *pClient)
{
    const GW_COMM_DRIVER *pDrv = DriverOf(pClient);
    if (pDrv == nullptr || pDrv->pfReceive == nullptr)
        return GW_STEP_LOST;
    if (pClient->pCurrent == nullptr && !BeginRequest(pClient))
        return GW_STEP_OK;
    GW_REQUEST *pRequest = pClient->pCurrent;
    Io hio = ReadHeader(pClient, pDrv);
    if (hio == Io::Lost)
        return GW_STEP_LOST;
    if (hio == Io::Wait)
        return GW_STEP_OK;
    const RTS_UI32 size = pRequest->header.ulDataSize;
    if (size > 0) {
        if (pRequest->pData == nullptr) {
            pRequest->pData = static_cast<RTS_UI8 *>(GwAlloc(size));
            if (pRequest->pData == nullptr)
                return GW_STEP_OK;
        }
        Io io = ReadPart(pClient, pDrv, pRequest->pData, size, &pClient->ulDataReceived, false);
        if (io == Io::Lost)
            return GW_STEP_LOST;
        if (io == Io::Wait)
            return GW_STEP_OK;
    }
    if (GwEnqueueUnhandledRequest(pRequest)) {
        ClearCurrent(pClient);
        /* Start on the next header at once: a connection that holds nothing more is then watched
           by the driver, so the next request is served on its readiness, not by the next cycle. */
        if (BeginRequest(pClient) && ReadHeader(pClient, pDrv) == Io::Lost)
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
            pClient->pReplyHead = pClient->pReplyTail = p;
            pClient->ulHeaderSent = pClient->ulDataSent = 0;
        }
    }
    while (GW_REPLY *p = pClient->pReplyHead) {
        Io io = SendPart(pClient, pDrv, p->header, GW_HEADER_SIZE, &pClient->ulHeaderSent);
        if (io == Io::Complete && p->pData != nullptr)
            io = SendPart(pClient, pDrv, p->pData, p->ulDataSize, &pClient->ulDataSent);
        if (io == Io::Lost)
            return GW_STEP_LOST;
        if (io == Io::Wait)
            return GW_STEP_OK;
        pClient->pReplyHead = p->pNext;
        if (pClient->pReplyHead == nullptr)
            pClient->pReplyTail = nullptr;
        pClient->ulHeaderSent = pClient->ulDataSent = 0;
        GwReleaseReply(p);
    }
    return GW_STEP_OK;
}

void GwQueueReply(GW_CLIENT *pClient, GW_REPLY *pReply)
{
    pReply->pNext = nullptr;
    const bool bWasEmpty = pClient->pReplyHead == nullptr;
    if (bWasEmpty) {
        pClient->pReplyHead = pClient->pReplyTail = pReply;
        pClient->ulHeaderSent = pClient->ulDataSent = 0;
    } else {
        pClient->pReplyTail->pNext = pReply;
        pClient->pReplyTail = pReply;
    }
    /* A reply that nothing waits before leaves in the queuing thread; a failed connection is
       dropped by the next sending pass. */
    if (bWasEmpty && !pClient->bLost && GwSendStep(pClient) == GW_STEP_LOST)
        pClient->bLost = 1;
}
