// The name-service manager of the gateway server: starts the resolve a request of group 0x101
// asks for, with the request handle as the name service's user pointer, and turns every answer
// into a partial or final reply in the node-record layout of the client's version. The name
// service's table serves the whole process, so the gateway keeps its own record of the entries it
// holds there, from before a resolve starts until the name service has let go of it, and never
// holds more than the table less a reserve for the rest of the process. One client may have only so
// many resolves pending, with cut time-outs; they are removed from the table when it goes. An entry
// is kept for a tenure; when the gateway's part is full, a resolve from an address holding fewer
// entries than the address holding the most takes the place of that address's entry held longest
// past its tenure, or waits its turn in a line (one per address, in order) for the first entry whose
// tenure ends, which is kept for it (GiveWay.h).
#include "GatewayNameService.h"
#include "GiveWay.h"
#include "SysTime.h"

#include <string.h>

namespace {

/* One entry of the name service's table held by the gateway. */
struct NsEntry {
    bool bTaken;
    bool bEnding;             /* its client is gone: being removed from the name service */
    RTS_UI64 ullHandle;       /* the request's handle: the name service's user pointer */
    RTS_UI64 ullClientId;
    RTS_UI32 ulPeerAddress;
    RTS_UI64 ullStarted;      /* order of admission */
    RTS_UI64 ullGivenAt;      /* ms (GwNowMs) of admission: its tenure runs from there */
};
constexpr RTS_UI32 kNsEntries = NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE;
NsEntry s_aEntries[kNsEntries];
RTS_UI64 s_ullAdmissions = 0;
/* Clients whose resolve waits its turn for an entry, one per address, first come first served. */
GiveWayLine<GW_NS_WAITS> s_line;

/* Gives back the entry of that handle, if the gateway still holds one; under the data lock. */
void ReleaseEntry(RTS_UI64 ullHandle)
{
    for (NsEntry &e : s_aEntries)
        if (e.bTaken && e.ullHandle == ullHandle) {
            e = NsEntry{};
            return;
        }
}

/* The final result a time-out of the resolve gives its tool: resolve-all and by name end with 0. */
RTS_RESULT TimeoutAnswer(RTS_UI16 usSubCmd)
{
    return usSubCmd == GW_SUBCMD_RESOLVE_ALL || usSubCmd == GW_SUBCMD_RESOLVE_NAME ? ERR_OK : ERR_TIMEOUT;
}

void *UserOf(RTS_UI64 ullHandle) { return reinterpret_cast<void *>(static_cast<RTS_UINTPTR>(ullHandle)); }
RTS_UI64 HandleOf(void *pUser) { return static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(pUser)); }

RTS_UI32 VersionOf(const GW_CLIENT *pClient) { return GwVersionWord(pClient->usVersionMajor, pClient->usVersionMinor); }

void NameserviceCallback(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usReplyVersion, RTS_UI8 byBlkDrvType,
                         void *pUser, RTS_UI32 bLast)
{
    const RTS_UI64 ullHandle = HandleOf(pUser);
    GwLockData();
    /* the name service has let go of its entry with its last callback (an error is always the last) */
    if (bLast || result != ERR_OK)
        ReleaseEntry(ullHandle);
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
        GwFinishRequestByHandle(ullHandle, result == ERR_TIMEOUT ? TimeoutAnswer(usSubCmd) : (result != ERR_OK ? result : ERR_FAILED), 0,
                                nullptr);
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

/* What admitting a new resolve came to. */
struct Admission {
    enum { Taken, ClientBound, Refused, Later, Waits } kind;
    RTS_UI64 ullDisplaced = 0; /* the handle whose entry the resolve took over, to be removed first */
};

GiveWayEntry ViewOf(const NsEntry &e)
{
    /* A resolve is asked for when it is admitted, and its answers come as the scan finds nodes: the
       tenure alone keeps it (a time-out of up to MaxResolveTimeoutMs would let a few addresses keep
       the table that long). One being removed gives way to nobody: it goes by itself. */
    return GiveWayEntry{e.bTaken, e.ulPeerAddress, e.ullGivenAt, e.bEnding ? ~0ull : 0};
}

/* The client first in line, and when it was last dispatched there. */
uint64_t s_ullFrontKey = 0;
RTS_UI32 s_ulFrontSeen = 0;

/* Forgets the waiting clients that are gone, and a first in line whose resolve no longer comes (its
   request ended otherwise): each waiting resolve is dispatched again every cycle. */
void PruneLine(RTS_UI64 ullClientId)
{
    const RTS_UI32 now = SysTimeGetMs();
    uint64_t ullKey = 0;
    while (s_line.Front(&ullKey)) {
        if (ullKey != s_ullFrontKey || ullKey == ullClientId) {
            s_ullFrontKey = ullKey;
            s_ulFrontSeen = now;
        }
        if (GwFindClient(ullKey) != nullptr && now - s_ulFrontSeen < GW_NS_TURN_UNCLAIMED_MS)
            return;
        s_line.Leave(ullKey);
    }
}

/* Takes an entry for a new resolve of the client under the handle, under the data lock: a free one,
   else the place of one that gives way (whose request ends as a time-out ends it). */
Admission Admit(const GW_CLIENT *pClient, RTS_UI64 ullHandle)
{
    RTS_UI32 nClient = 0;
    NsEntry *pFree = nullptr;
    for (NsEntry &e : s_aEntries) {
        if (!e.bTaken)
            pFree = pFree != nullptr ? pFree : &e;
        else if (e.ullClientId == pClient->ullClientId && !e.bEnding)
            nClient++;
    }
    if (nClient >= g_gw.ulNsRequestsPerClient)
        return {Admission::ClientBound};
    Admission a{Admission::Taken};
    PruneLine(pClient->ullClientId);
    uint64_t ullFirst = 0;
    const bool bLine = s_line.Front(&ullFirst);
    if (bLine && ullFirst != pClient->ullClientId) {
        /* a place that comes free is kept for the first in line: the others wait behind it */
        if (s_line.Holds(pClient->ullClientId) || s_line.Join(pClient->ulPeerAddress, pClient->ullClientId))
            return {Admission::Waits};
        GwLogShareRefusal(GW_REFUSED_NS_TABLE, pClient->ulPeerAddress,
                          "resolve while a resolve of its address waits its turn for an entry of the name service's table, or %u do",
                          static_cast<unsigned>(s_line.Size()));
        return {Admission::Refused};
    }
    if (pFree == nullptr) {
        const GiveWayChoice choice =
            GiveWayPick(kNsEntries, pClient->ulPeerAddress, GwNowMs(), g_gw.ulTenureMs, [](size_t i) { return ViewOf(s_aEntries[i]); });
        if (choice.verdict == GiveWayVerdict::Refuse) {
            s_line.Leave(pClient->ullClientId);
            GwLogShareRefusal(GW_REFUSED_NS_TABLE, pClient->ulPeerAddress,
                              "resolve while the gateway's %u entries of the name service's table are full and its address holds the most",
                              static_cast<unsigned>(kNsEntries));
            return {Admission::Refused};
        }
        if (choice.verdict == GiveWayVerdict::Wait) {
            if (bLine || s_line.Join(pClient->ulPeerAddress, pClient->ullClientId))
                return {Admission::Waits};
            GwLogShareRefusal(GW_REFUSED_NS_TABLE, pClient->ulPeerAddress, "resolve while %u resolves wait their turn for an entry",
                              static_cast<unsigned>(s_line.Size()));
            return {Admission::Refused};
        }
        pFree = &s_aEntries[choice.index];
        a.ullDisplaced = pFree->ullHandle;
        GwLogGaveWay(GW_GAVE_WAY_NS, pFree->ulPeerAddress, "its resolve held longest past its tenure ended for one of an address holding fewer");
        if (GW_REQUEST *pVictim = GwFindRequestByHandle(pFree->ullHandle))
            GwFinishRequestChecked(pVictim, TimeoutAnswer(pVictim->header.usSubCmd), 0);
    }
    s_line.Leave(pClient->ullClientId);
    *pFree = NsEntry{true, false, ullHandle, pClient->ullClientId, pClient->ulPeerAddress, ++s_ullAdmissions, GwNowMs()};
    return a;
}

} // namespace

void GwNameServiceNoteClientRequests(RTS_UI64 ullClientId, GW_NS_ENDS *pEnds)
{
    pEnds->n = 0;
    for (NsEntry &e : s_aEntries)
        if (e.bTaken && !e.bEnding && e.ullClientId == ullClientId && pEnds->n < GW_NS_REQUESTS_PER_CLIENT_MAX) {
            e.bEnding = true;
            pEnds->aullHandles[pEnds->n++] = e.ullHandle;
        }
}

void GwNameServiceEndRequests(const GW_NS_ENDS *pEnds)
{
    /* Removed from the name service at once, so that they count no longer than they are there; a
       last callback already under way finds no request and is dropped. */
    for (RTS_UI32 i = 0; i < pEnds->n; i++)
        NSCancelResolve(UserOf(pEnds->aullHandles[i]));
    if (pEnds->n == 0)
        return;
    GwLockData();
    for (RTS_UI32 i = 0; i < pEnds->n; i++)
        ReleaseEntry(pEnds->aullHandles[i]);
    GwUnlockData();
}

void GwNameServiceReset()
{
    memset(s_aEntries, 0, sizeof(s_aEntries));
    s_ullAdmissions = 0;
    s_line.Clear();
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
    RTS_UI64 ullDisplaced = 0;
    if (usSubCmd != GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT) {
        const Admission a = Admit(pClient, ullHandle);
        if (a.kind != Admission::Taken) {
            if (a.kind == Admission::Later) {
                GwUnlockData();
                return ERR_NUMPENDING;
            }
            if (a.kind == Admission::Waits) {
                /* dispatched again each cycle until its turn comes (or its client goes) */
                GwUnlockData();
                return ERR_PENDING;
            }
            /* beyond the tool's own bound: 6; refused a place in the table: as its time-out would end it */
            GwFinishRequestChecked(pRequest, a.kind == Admission::ClientBound ? ERR_NOBUFFER : TimeoutAnswer(usSubCmd), 0);
            GwUnlockData();
            return ERR_OK;
        }
        ullDisplaced = a.ullDisplaced;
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
    if (ullDisplaced != 0)
        NSCancelResolve(UserOf(ullDisplaced));
    r = Start(req, ullHandle);
    switch (r) {
    case ERR_OK:
    case ERR_PENDING:
        return ERR_OK;
    case ERR_NOBUFFER:
    case ERR_NOMEMORY:
        GwLockData();
        ReleaseEntry(ullHandle);
        GwUnlockData();
        return ERR_NOBUFFER;
    case ERR_NUMPENDING: {
        /* the table is full with the rest of the process's resolves: tried again for a while, then 6 */
        GwLockData();
        ReleaseEntry(ullHandle);
        if (GW_REQUEST *p = GwFindRequestByHandle(ullHandle)) {
            const GW_CLIENT *pOwner = GwFindClient(p->ullClientId);
            GwLogShareRefusal(GW_REFUSED_NS_TABLE, pOwner != nullptr ? pOwner->ulPeerAddress : 0, "resolve while the name service's table is full (tried again for 1 s)");
        }
        GwUnlockData();
        return ERR_NUMPENDING;
    }
    default:
        /* A resolve whose datagram could not be sent stays registered in the name service until
           its time-out; answered here, it is removed there too. */
        NSCancelResolve(UserOf(ullHandle));
        GwLockData();
        ReleaseEntry(ullHandle);
        GwFinishRequestByHandle(ullHandle, r, 0, nullptr);
        GwUnlockData();
        return ERR_OK;
    }
}
