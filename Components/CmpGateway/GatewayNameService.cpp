// The name-service manager of the gateway server: starts the resolve a request of group 0x101
// asks for, with the request handle as the name service's user pointer, and turns every answer
// into a partial or final reply in the node-record layout of the client's version. The name
// service's table serves the whole process, so one client's share of it is bounded: its time-outs
// are cut to a maximum, it may have only so many resolves pending, and they end when it goes. The
// clients of one peer address share a part of the table, and the gateway as a whole leaves a reserve
// of it to the rest of the process.
#include "GatewayNameService.h"

#include <string.h>

namespace {

void *UserOf(RTS_UI64 ullHandle) { return reinterpret_cast<void *>(static_cast<RTS_UINTPTR>(ullHandle)); }
RTS_UI64 HandleOf(void *pUser) { return static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(pUser)); }

RTS_UI32 VersionOf(const GW_CLIENT *pClient) { return GwVersionWord(pClient->usVersionMajor, pClient->usVersionMinor); }

void NameserviceCallback(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usReplyVersion, RTS_UI8 byBlkDrvType,
                         void *pUser, RTS_UI32 bLast)
{
    const RTS_UI64 ullHandle = HandleOf(pUser);
    GwLockData();
    GW_REQUEST *pRequest = GwFindRequestByHandle(ullHandle);
    if (pRequest == nullptr) {
        GwUnlockData();
        return;
    }
    if (pRequest->header.usCmdGroup != GW_CMDGROUP_NAMESERVICE) {
        GW_LOG(LOG_ERROR, ERR_FAILED, "Gateway/Nameservice: NameserviceCallback called with request id of nonnameservice request");
        GwUnlockData();
        return;
    }
    GW_CLIENT *pClient = GwFindClient(pRequest->ullClientId);
    if (pClient == nullptr) {
        GwUnlockData();
        return;
    }
    const RTS_UI32 ulVersion = VersionOf(pClient);
    const RTS_UI16 usSubCmd = pRequest->header.usSubCmd;

    if (result != ERR_OK || pInfo == nullptr) {
        const bool bEnd = result == ERR_TIMEOUT && (usSubCmd == GW_SUBCMD_RESOLVE_ALL || usSubCmd == GW_SUBCMD_RESOLVE_NAME);
        GwFinishRequestByHandle(ullHandle, bEnd ? ERR_OK : (result != ERR_OK ? result : ERR_FAILED), 0, nullptr);
        GwUnlockData();
        return;
    }
    const GW_NODE_LAYOUT layout = GwNodeLayout(usSubCmd, ulVersion);
    const RTS_UI32 ulSize = GwNodeRecordSize(layout, pInfo) + 4;
    RTS_UI8 *pBuffer = GwGetReplyBuffer(ulSize);
    if (pBuffer == nullptr) {
        if (bLast)
            GwFinishRequestByHandle(ullHandle, ERR_NOBUFFER, 0, nullptr);
        GwUnlockData();
        return;
    }
    GwUnlockData();
    GwWriteResolveReply(layout, pNode, pInfo, usReplyVersion, byBlkDrvType, pBuffer);
    if (bLast)
        GwLockAndFinishRequestByHandle(ullHandle, ERR_OK, ulSize, pBuffer);
    else
        GWSendIntermediateReplyLocked(ullHandle, ERR_OK, GW_REPLY_PARTIAL, ulSize, pBuffer);
}

RTS_RESULT Start(const GW_NS_REQUEST &req, RTS_UI64 ullHandle)
{
    void *pUser = UserOf(ullHandle);
    switch (req.usSubCmd) {
    case GW_SUBCMD_RESOLVE_ALL:
        return NSResolveAll3(req.ulTimeout, pUser, NameserviceCallback);
    case GW_SUBCMD_RESOLVE_NAME:
        return NSResolveName3(req.wszName, req.ulTimeout, req.byFlags, pUser, NameserviceCallback);
    case GW_SUBCMD_RESOLVE_ADDRESS:
        return NSResolveAddress3(req.address, req.ulTimeout, pUser, NameserviceCallback);
    default: {
        NETWORK_ADDRESS link = req.link;
        return NSResolveBlkDrvAddress3(req.byBlkDrvType, req.byFlags, req.byAddressBits, &link, req.ulTimeout, pUser, NameserviceCallback);
    }
    }
}

bool IsResolve(const GW_REQUEST *p)
{
    return p->header.usCmdGroup == GW_CMDGROUP_NAMESERVICE && p->header.usSubCmd != GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT;
}

/* Resolves under way, without pExclude: of the client, of the clients of its address, of all
   clients; under the data lock. */
struct Resolves {
    RTS_UI32 nClient = 0;
    RTS_UI32 nAddress = 0;
    RTS_UI32 nAll = 0;
};
Resolves PendingResolves(const GW_CLIENT *pClient, const GW_REQUEST *pExclude)
{
    Resolves n;
    for (RTS_UI32 i = 0; i < g_gw.nPending; i++) {
        const GW_REQUEST *p = g_gw.ppPending[i];
        if (p == nullptr || p == pExclude || !IsResolve(p))
            continue;
        n.nAll++;
        if (p->ullClientId == pClient->ullClientId) {
            n.nClient++;
            n.nAddress++;
        } else if (const GW_CLIENT *pOther = GwFindClient(p->ullClientId); pOther != nullptr && pOther->ulPeerAddress == pClient->ulPeerAddress) {
            n.nAddress++;
        }
    }
    return n;
}

/* Whether a new resolve of the client fits its shares; a refusal for the address's or the
   gateway's share is logged. */
bool ResolveFits(const GW_CLIENT *pClient, const GW_REQUEST *pRequest)
{
    const Resolves n = PendingResolves(pClient, pRequest);
    if (n.nClient >= g_gw.ulNsRequestsPerClient)
        return false;
    if (n.nAddress >= GwNsRequestsPerAddress()) {
        GwLogShareRefusal(GW_REFUSED_NS_SHARE, pClient->ulPeerAddress,
                          "resolve beyond the address's share of the name service (MaxNameServiceRequestsPerAddress %u)",
                          static_cast<unsigned>(GwNsRequestsPerAddress()));
        return false;
    }
    if (n.nAll >= GwNsRequestsOfGateway()) {
        GwLogShareRefusal(GW_REFUSED_NS_TABLE, pClient->ulPeerAddress, "resolve beyond the gateway's %u entries of the name service's table",
                          static_cast<unsigned>(GwNsRequestsOfGateway()));
        return false;
    }
    return true;
}

} // namespace

void GwNameServiceNoteClientRequests(RTS_UI64 ullClientId, GW_NS_ENDS *pEnds)
{
    pEnds->n = 0;
    for (RTS_UI32 i = 0; i < g_gw.nPending && pEnds->n < GW_NS_REQUESTS_PER_CLIENT_MAX; i++) {
        const GW_REQUEST *p = g_gw.ppPending[i];
        if (p != nullptr && p->ullClientId == ullClientId && IsResolve(p) && p->ullHandle != GW_INVALID_ID)
            pEnds->aullHandles[pEnds->n++] = p->ullHandle;
    }
}

void GwNameServiceEndRequests(const GW_NS_ENDS *pEnds)
{
    /* A time-out of 0 from now: the name service ends them in its next cycles; their last
       callbacks find no request and are dropped. Resolves that ended meanwhile answer 16. */
    for (RTS_UI32 i = 0; i < pEnds->n; i++)
        NSAdjustResolveTimeout(0, UserOf(pEnds->aullHandles[i]));
}

RTS_RESULT GwNameServiceHandleRequest(RTS_UI64 ullHandle, RTS_UI16 usSubCmd)
{
    GwLockData();
    GW_REQUEST *pRequest = GwFindRequestByHandle(ullHandle);
    if (pRequest == nullptr) {
        GW_ASSERT_LOG("Request not found in NSMgrHandleRequest");
        GwUnlockData();
        return ERR_OK;
    }
    GW_CLIENT *pClient = GwFindClient(pRequest->ullClientId);
    if (pClient == nullptr) {
        GwUnlockData();
        return ERR_OK;
    }
    GW_NS_REQUEST req;
    RTS_RESULT r = GwParseResolveRequest(usSubCmd, VersionOf(pClient), pRequest->pData, pRequest->header.ulDataSize, &req);
    if (r == ERR_GW_UNKNOWN_COMMAND) {
        GwUnlockData();
        return r;
    }
    if (r != ERR_OK) {
        GwFinishRequestChecked(pRequest, r, 0);
        GwUnlockData();
        return ERR_OK;
    }
    /* 0 asks for the name service's default, which is short */
    if (req.ulTimeout > g_gw.ulMaxResolveTimeoutMs)
        req.ulTimeout = g_gw.ulMaxResolveTimeoutMs;
    if (usSubCmd != GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT && !ResolveFits(pClient, pRequest)) {
        GwFinishRequestChecked(pRequest, ERR_NOBUFFER, 0);
        GwUnlockData();
        return ERR_OK;
    }
    RTS_UI64 ullTarget = 0;
    if (usSubCmd == GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT) {
        GW_REQUEST *pTarget = GwFindClientRequest(pRequest->ullClientId, req.ulTargetRequestId, GW_LIST_PENDING, pRequest);
        if (pTarget == nullptr || pTarget->header.usCmdGroup != GW_CMDGROUP_NAMESERVICE) {
            GwFinishRequestChecked(pRequest, ERR_GW_NOT_FOUND, 0);
            GwUnlockData();
            return ERR_OK;
        }
        ullTarget = pTarget->ullHandle;
    }
    GwUnlockData();

    if (usSubCmd == GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT) {
        r = NSAdjustResolveTimeout(req.ulTimeout, UserOf(ullTarget));
        GwLockAndFinishRequestByHandle(ullHandle, r, 0, nullptr);
        return ERR_OK;
    }
    r = Start(req, ullHandle);
    switch (r) {
    case ERR_OK:
    case ERR_PENDING:
        return ERR_OK;
    case ERR_NOBUFFER:
    case ERR_NOMEMORY:
        return ERR_NOBUFFER;
    case ERR_NUMPENDING: {
        /* the table is full with the rest of the process's resolves: tried again for a while, then 6 */
        GwLockData();
        if (GW_REQUEST *p = GwFindRequestByHandle(ullHandle)) {
            const GW_CLIENT *pOwner = GwFindClient(p->ullClientId);
            GwLogShareRefusal(GW_REFUSED_NS_TABLE, pOwner != nullptr ? pOwner->ulPeerAddress : 0, "resolve while the name service's table is full (tried again for 1 s)");
        }
        GwUnlockData();
        return ERR_NUMPENDING;
    }
    default:
        GwLockAndFinishRequestByHandle(ullHandle, r, 0, nullptr);
        /* A resolve whose datagram could not be sent stays registered in the name service until
           its time-out; answered here, it is ended there too. */
        NSAdjustResolveTimeout(0, UserOf(ullHandle));
        return ERR_OK;
    }
}
