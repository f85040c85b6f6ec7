// Dispatch of unhandled requests to the handlers of their command groups, with the retries of
// requests that could not start for lack of memory, and the connection requests of group 1:
// version, BeginAuthentication, cancel and keep-alive.
#include "GatewayInternal.h"
#include "SysTime.h"

namespace {

/* The version the gateway chooses for an offer: 0 with the choice, or 450 below 0.5. */
RTS_RESULT NegotiateVersion(GW_VERSION_DATA offer, GW_VERSION_DATA *pChosen)
{
    // The checks run from the highest major down, so the choice is the newest supported version
    // not above the offer: 2.7 gives 2.0, 1.3 gives 1.0, 0.9 gives 0.5. An offer of 0.4 fails and
    // leaves pChosen untouched.
    if (offer.usMajor >= 2)
        *pChosen = {2, 0};
    else if (offer.usMajor == 1)
        *pChosen = {1, 0};
    else if (offer.usMinor >= 5)
        *pChosen = {0, 5};
    else
        return ERR_GW_VERSION;
    return ERR_OK;
}

// ERR_OK means the request was dealt with here, even when the client got an error reply. Any other
// result leaves the request listed, for ActOnResult to answer or queue again.
RTS_RESULT HandleVersion(GW_REQUEST *pRequest, GW_CLIENT *pClient)
{
    // States NEW and VERSION both pass, so a client may negotiate again until it is authenticated.
    if (pClient->usState > GW_CLIENT_STATE_VERSION) {
        GwLogClientError(pClient->ullClientId, ERR_GW_STATE, "Gateway: Unexpected version request during client state <state>0x%hx</state>",
                         pClient->usState);
        GwFinishRequestChecked(pRequest, ERR_GW_STATE, 0);
        return ERR_OK;
    }
    GW_VERSION_DATA offer = {};
    if (GwDecodeVersion(pRequest->pData, pRequest->header.ulDataSize, &offer) != GwWireResult::Ok)
        return ERR_GW_MALFORMED;
    // The buffer is taken before the client record changes, so a return of ERR_NOBUFFER leaves the
    // state as it was and the request can be dispatched again.
    RTS_UI8 *pBuffer = GwGetReplyBuffer(GW_VERSION_DATA_SIZE);
    if (pBuffer == nullptr)
        return ERR_NOBUFFER;
    GW_VERSION_DATA chosen = {};
    if (NegotiateVersion(offer, &chosen) != ERR_OK) {
        // The buffer is not attached to the reply yet, so nobody else would release it.
        GwReleaseReplyBuffer(pBuffer);
        GwLogClientError(pClient->ullClientId, ERR_GW_VERSION,
               "Gateway: Client version <version>%hu.%hu</version> too small. Minimum required version is <version_req>0.5</version_req>",
               offer.usMajor, offer.usMinor);
        GwFinishRequestChecked(pRequest, ERR_GW_VERSION, 0);
        return ERR_OK;
    }
    GwEncodeVersion(chosen, pBuffer, GW_VERSION_DATA_SIZE);
    pClient->usVersionMajor = chosen.usMajor;
    pClient->usVersionMinor = chosen.usMinor;
    pClient->usState = GW_CLIENT_STATE_VERSION;
    // The reserved reply owns its buffer; whatever it holds has to go before the pointer is
    // overwritten, or it would leak.
    GwReleaseReplyBuffer(pRequest->pReply->pData);
    pRequest->pReply->pData = pBuffer;
    GwFinishRequestChecked(pRequest, ERR_OK, GW_VERSION_DATA_SIZE);
    return ERR_OK;
}

RTS_RESULT HandleBeginAuthentication(GW_REQUEST *pRequest, GW_CLIENT *pClient)
{
    if (pClient->usState != GW_CLIENT_STATE_VERSION) {
        GwLogClientError(pClient->ullClientId, ERR_GW_STATE, "Unexpected BeginAuthentication request during client state <state>0x%hx</state>",
                         pClient->usState);
        GwFinishRequestChecked(pRequest, ERR_GW_STATE, 0);
        return ERR_OK;
    }
    // This state opens the channel and name-service groups, which DispatchFirstUnhandledRequest
    // refuses in any other state.
    pClient->usState = GW_CLIENT_STATE_AUTHENTICATED;
    GwFinishRequestChecked(pRequest, ERR_OK, 0);
    return ERR_OK;
}

RTS_RESULT HandleCancel(GW_REQUEST *pRequest)
{
    GW_CANCEL_DATA cancel;
    if (GwDecodeCancel(pRequest->pData, pRequest->header.ulDataSize, &cancel) != GwWireResult::Ok)
        return ERR_GW_MALFORMED;
    const RTS_UI32 ulTarget = cancel.ulRequestId;
    // The cancel request itself was moved to the pending list before its handler ran, so this
    // search needs no exclusion.
    GW_REQUEST *pFound = GwFindClientRequest(pRequest->ullClientId, ulTarget, GW_LIST_UNHANDLED, nullptr);
    if (pFound != nullptr) {
        GwFinishRequestChecked(pRequest, ERR_OK, 0);
        GwFinishRequestChecked(pFound, ERR_GW_CANCELLED, 0);
        return ERR_OK;
    }
    // The cancel request is pending too, hence the exclusion: a cancel with id 7 that names 7 must
    // not find itself, and is answered ERR_GW_NOT_FOUND.
    pFound = GwFindClientRequest(pRequest->ullClientId, ulTarget, GW_LIST_PENDING, pRequest);
    if (pFound == nullptr) {
        GwFinishRequestChecked(pRequest, ERR_GW_NOT_FOUND, 0);
        return ERR_OK;
    }
    switch (pFound->header.usCmdGroup) {
    case GW_CMDGROUP_GATEWAY:
        GwFinishRequestChecked(pRequest, ERR_OK, 0);
        GwFinishRequestChecked(pFound, ERR_GW_CANCELLED, 0);
        break;
    // Pending requests of these groups are left to run on; only the cancel request is answered.
    case 2:
    case GW_CMDGROUP_CHANNEL:
    case GW_CMDGROUP_NAMESERVICE:
        GwFinishRequestChecked(pRequest, ERR_GW_NOT_CANCELLABLE, 0);
        break;
    default:
        GW_LOG(LOG_DEBUG, ERR_GW_NOT_CANCELLABLE, "Gateway: Don't know how to cancel request of command group <group>0x%hu</group>",
               pFound->header.usCmdGroup);
        GwFinishRequestChecked(pRequest, ERR_GW_NOT_CANCELLABLE, 0);
        break;
    }
    return ERR_OK;
}

/* The connection requests of group 1, under the data lock. */
RTS_RESULT InternalHandleRequest(RTS_UI64 ullHandle)
{
    // The data lock was free between dispatch and this call, so the request is looked up by handle
    // instead of keeping a pointer across the gap.
    GW_REQUEST *pRequest = GwFindRequestByHandle(ullHandle);
    if (pRequest == nullptr) {
        GW_ASSERT_LOG("Request not found in InternalHandleRequest");
        return ERR_OK;
    }
    GW_CLIENT *pClient = GwFindClient(pRequest->ullClientId);
    // Without a client there is nobody to reply to. The request leaves the lists before its
    // release, or they would keep a pointer to a recycled record.
    if (pClient == nullptr) {
        GwRemoveFromLists(pRequest);
        GwReleaseRequest(pRequest);
        return ERR_OK;
    }
    switch (pRequest->header.usSubCmd) {
    case GW_SUBCMD_VERSION:
        return HandleVersion(pRequest, pClient);
    case GW_SUBCMD_BEGIN_AUTH:
        return HandleBeginAuthentication(pRequest, pClient);
    case GW_SUBCMD_CANCEL:
        return HandleCancel(pRequest);
    // A keep-alive gets no reply; its record is simply released.
    case GW_SUBCMD_KEEPALIVE:
        GwRemoveFromLists(pRequest);
        GwReleaseRequest(pRequest);
        return ERR_OK;
    default:
        return ERR_GW_UNKNOWN_COMMAND;
    }
}

// Group 1 runs entirely under the data lock taken here. The two managers are called without it and
// find the request by its handle.
RTS_RESULT CallHandler(RTS_UI64 ullHandle, RTS_UI16 usGroup, RTS_UI16 usSubCmd)
{
    switch (usGroup) {
    case GW_CMDGROUP_GATEWAY: {
        GwLockData();
        RTS_RESULT r = InternalHandleRequest(ullHandle);
        GwUnlockData();
        return r;
    }
    case GW_CMDGROUP_CHANNEL:
        return GwChannelHandleRequest(ullHandle, usSubCmd);
    case GW_CMDGROUP_NAMESERVICE:
        return GwNameServiceHandleRequest(ullHandle, usSubCmd);
    default:
        return ERR_GW_UNKNOWN_COMMAND;
    }
}

/* Acts on a non-zero handler result, under the data lock. */
void ActOnResult(RTS_UI64 ullHandle, RTS_UI16 usGroup, RTS_RESULT r)
{
    GW_REQUEST *pRequest = GwFindRequestByHandle(ullHandle);
    if (pRequest == nullptr) {
        GW_LOG(LOG_ERROR, ERR_FAILED, "(<line>%d</line>) (ASSERTION): Request handler failed but request was removed from list. (CmdGroup=<group>%d</group>)",
               __LINE__, static_cast<int>(usGroup));
        return;
    }
    switch (r) {
    case ERR_NOBUFFER:
    case ERR_NUMPENDING:
        // The age counts from reception, not from the last try. Unsigned subtraction keeps it
        // right when the clock wraps: received at 0xFFFFFF00 and now 0x100 gives 512 ms, so it is
        // still retried.
        if (SysTimeGetMs() - pRequest->ulReceptionTime <= GW_RETRY_LIMIT_MS) {
            GwRemoveFromLists(pRequest);
            // The request gets a new handle when it becomes pending again; until then the old one
            // must not find it.
            pRequest->ullHandle = GW_INVALID_ID;
            if (!GwEnqueueUnhandledRequest(pRequest)) {
                GW_ASSERT_LOG("We should always be able to re-enqueue the dequeued request. Please contact vendor.");
                GwFinishRequestChecked(pRequest, ERR_NOBUFFER, 0);
            }
        } else {
            GwFinishRequestChecked(pRequest, ERR_NOBUFFER, 0);
        }
        break;
    case ERR_PENDING:
        /* waits its turn for a place of a shared table (bounded by the table's line): dispatched again */
        GwRemoveFromLists(pRequest);
        pRequest->ullHandle = GW_INVALID_ID;
        if (!GwEnqueueUnhandledRequest(pRequest))
            GwFinishRequestChecked(pRequest, ERR_NOBUFFER, 0);
        break;
    case ERR_GW_MALFORMED:
    case ERR_GW_UNKNOWN_COMMAND:
        GwFinishRequestChecked(pRequest, r, 0);
        break;
    default:
        GW_LOG(LOG_ERROR, r, "Gateway/DispatchFirstUnhandledRequest: Unexpected result returned by request handler. (CmdGroup=<group>%d</group>)",
               static_cast<int>(usGroup));
        GwFinishRequestChecked(pRequest, r, 0);
        break;
    }
}

/* One dispatch: false when dispatching stops for this time. */
bool DispatchFirstUnhandledRequest()
{
    GwLockData();
    GW_REQUEST *pRequest = GwDequeueUnhandledRequest();
    if (pRequest == nullptr) {
        GwUnlockData();
        return false;
    }
    // Dequeuing and appending happen under one hold of the lock, so no other holder sees the
    // request in neither list. If the pending list can't take it, it goes back and the pass ends.
    if (!GwAppendPending(pRequest)) {
        if (!GwEnqueueUnhandledRequest(pRequest)) {
            GW_ASSERT_LOG("Attempt to re-enqueue the dequeued request failed (probably due to an unexpected racecondition). Restart gateway as "
                          "soon as possible and contact vendor.");
            GwFinishRequestChecked(pRequest, ERR_NOBUFFER, 0);
        }
        GwUnlockData();
        return false;
    }
    // These are copied because the request may be released once the lock is free; from then on
    // only the handle is used.
    const RTS_UI64 ullHandle = pRequest->ullHandle;
    const RTS_UI16 usGroup = pRequest->header.usCmdGroup;
    const RTS_UI16 usSubCmd = pRequest->header.usSubCmd;
    // Group 1 is exempt, since its requests are how a client becomes authenticated. A refusal
    // concerns this request alone, so dispatching goes on.
    if (usGroup == GW_CMDGROUP_CHANNEL || usGroup == GW_CMDGROUP_NAMESERVICE) {
        GW_CLIENT *pClient = GwFindClient(pRequest->ullClientId);
        if (pClient == nullptr || pClient->usState != GW_CLIENT_STATE_AUTHENTICATED) {
            GwFinishRequestChecked(pRequest, ERR_GW_STATE, 0);
            GwUnlockData();
            return true;
        }
    }
    GwUnlockData();

    RTS_RESULT r = CallHandler(ullHandle, usGroup, usSubCmd);
    if (r != ERR_OK) {
        GwLockData();
        ActOnResult(ullHandle, usGroup, r);
        GwUnlockData();
    }
    return true;
}

} // namespace

void GwDispatchUnhandledRequests()
{
    GwLockData();
    // The count is fixed at the start because failed requests return to the same queue. With 3
    // queued and memory short, the pass makes at most 3 dispatches instead of spinning on them.
    const RTS_UI32 n = g_gw.nUnhandled;
    GwUnlockData();
    for (RTS_UI32 i = 0; i < n; i++)
        if (!DispatchFirstUnhandledRequest())
            break;
}
