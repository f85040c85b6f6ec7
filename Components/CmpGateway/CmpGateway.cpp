// Entry of CmpGateway: the component frame, the exported driver interface, the hooks, the locks
// and the communication cycle with its passes over the clients (sending, reception, inactivity).
#include "GatewayInternal.h"
#include "GatewayChannels.h"
#include "ComponentFrame.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"
#include "ComponentLimits.h"
#include "CmpChannelServer.h"
#include "GatewayPeers.h"
#include "SettingRange.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpGateway.InactivityTimeoutMs", GW_INACTIVITY_DEFAULT_MS,
     "values outside GW_INACTIVITY_MIN_MS..GW_INACTIVITY_MAX_MS are taken as the nearer bound and logged"},
    {"GW_MAX_DISCONNECTS", GW_MAX_DISCONNECTS,
     "clients beyond it are removed in the next cycle"},
    {"GW_MAX_ORPHAN_OPENS", GW_MAX_ORPHAN_OPENS,
     "further orphaned opens are not followed up"},
    {"GW_MAX_PARTING_CHANNELS", GW_MAX_PARTING_CHANNELS,
     "channels to other nodes held open for one identification request because they never carried a reply; a further one "
     "takes the place held longest past its tenure and its identification's answer or time-out of an address holding more "
     "places, which waits again, or waits its turn for a place itself, with a line at most every GW_SHARE_LOG_INTERVAL_MS"},
    {"GW_PARTING_TIMEOUT_MS", GW_PARTING_TIMEOUT_MS,
     "such a channel whose identification is not answered is closed this long after it was sent"},
    {"GW_MAX_PARTING_WAITS", GW_MAX_PARTING_WAITS,
     "such channels waiting their turn, open, for a place, each counted to its client's channels; beyond it the oldest of the address "
     "holding the most of them (or the newcomer, when its own address holds the most) is closed at once, with a line"},
    {"GW_GIVE_WAY_WAIT_MS", GW_GIVE_WAY_WAIT_MS,
     "an open its node refused, for which another address's channel to that node gave way, goes again once that channel "
     "is closed, or after this long"},
    {"CmpGateway.ClientQueuedReplyBytes", GW_CLIENT_QUEUE_DEFAULT_BYTES,
     "0: twice the largest channel buffer granted to the client, at least GW_MIN_CLIENT_QUEUE_BYTES; while the client holds "
     "queued replies or unanswered requests and these, what the requests may need and the request it is sending exceed it, "
     "nothing more of the client is read; while its queued replies alone exceed it, its channel sends are not started; "
     "outside 0..GW_SETTING_MAX the default, with one log line"},
    {"GW_MIN_CLIENT_QUEUE_BYTES", GW_MIN_CLIENT_QUEUE_BYTES,
     "the least bound of a client's queued replies when ClientQueuedReplyBytes is 0"},
    {"CmpGateway.TotalQueuedReplyBytes", GW_TOTAL_QUEUE_DEFAULT_BYTES,
     "counts queued replies and request data in assembly: the client holding the most is closed and removed, with one log line "
     "per address and GW_CLIENT_LOG_INTERVAL_MS; outside 1..GW_SETTING_MAX the default, with one log line"},
    {"GW_SETTING_MAX", GW_SETTING_MAX, "the largest value of the byte, time-out and count settings"},
    {"GW_HANDSHAKE_TIMEOUT_MS", GW_HANDSHAKE_TIMEOUT_MS,
     "a client not authenticated this long after its accept is closed by the inactivity pass"},
    {"GW_REQUEST_DATA_FIRST_RESERVE", GW_REQUEST_DATA_FIRST_RESERVE,
     "request data is reserved as it arrives: this much first, then twice what is in, up to the announced size"},
    {"GW_KEPT_REPLY_BUFFER_BYTES", GW_KEPT_REPLY_BUFFER_BYTES,
     "released reply buffers beyond it are freed by the next cycle, least recently released first"},
    {"CmpGateway.MaxResolveTimeoutMs", GW_RESOLVE_TIMEOUT_MAX_DEFAULT_MS,
     "a longer time-out of a resolve or of its adjustment is cut to it; outside 1..GW_SETTING_MAX the default, with one log line"},
    {"CmpGateway.MaxNameServiceRequestsPerClient", GW_NS_REQUESTS_PER_CLIENT_DEFAULT,
     "a further resolve of that client is answered 6 at once; outside 1..GW_NS_REQUESTS_PER_CLIENT_MAX the default, with one "
     "log line"},
    {"CmpGateway.MaxChannelsPerClient", GW_CHANNELS_PER_CLIENT_DEFAULT,
     "0: half the channel server's channels, at least 1; a further open of that client is answered 391 (no free channel); "
     "outside 0..GW_CHANNELS_PER_CLIENT_MAX the default, with one log line"},
    {"GW_CLIENT_LOG_INTERVAL_MS", GW_CLIENT_LOG_INTERVAL_MS,
     "further error lines the requests of one peer address cause, over all its connections, are left out and counted in its "
     "next line"},
    {"GW_PEER_RECORDS", GW_PEER_RECORDS,
     "a new address gets the record used longest ago among those holding nothing (no line within GW_CLIENT_LOG_INTERVAL_MS, "
     "no lines left out); without one its lines fall under GW_LOG_SHARED_LINES alone"},
    {"GW_LOG_SHARED_LINES", GW_LOG_SHARED_LINES,
     "error lines the requests of all addresses together cause per GW_CLIENT_LOG_INTERVAL_MS; the rest are left out and summed "
     "in one line per interval naming how many lines of how many addresses"},
    {"GW_LOG_LEFT_OUT_ADDRESSES", GW_LOG_LEFT_OUT_ADDRESSES,
     "addresses told apart in that sum; beyond it the sum says \"more than\""},
    {"GW_NS_TABLE_RESERVE", GW_NS_TABLE_RESERVE,
     "entries of the name service's table the gateway never takes (the process's own connections and the client library); "
     "while the gateway's part is full, a resolve from an address holding fewer of it than the address holding the most "
     "takes the place of that address's resolve held longest past its tenure (TenureMs), which ends as its time-out would "
     "end it, with a line at most every GW_SHARE_LOG_INTERVAL_MS, or waits its turn; a resolve whose own address holds "
     "the most is so ended at once, with a line"},
    {"GW_CHANNEL_QUARANTINE_MS", GW_CHANNEL_QUARANTINE_MS,
     "a client whose channel closed before any reply has its next open to that node answered 391 for this long, with a line"},
    {"GW_MAX_NODE_QUARANTINES", GW_MAX_NODE_QUARANTINES,
     "beyond it a new one takes the place of the client's own oldest, else of the oldest"},
    {"GW_SHARE_LOG_INTERVAL_MS", GW_SHARE_LOG_INTERVAL_MS,
     "further refusal lines of the same kind are left out and counted in the next"},
    {"GW_SHARE_LOG_LINES", GW_SHARE_LOG_LINES,
     "give-way and refusal lines of the gateway and of its comm drivers, and the error lines requests cause, together in "
     "any GW_SHARE_LOG_WINDOW_MS: further ones are left out (counted in the next line of their kind)"},
    {"GW_SHARE_LOG_WINDOW_MS", GW_SHARE_LOG_WINDOW_MS, "the window of GW_SHARE_LOG_LINES"},
    {"CmpGateway.TenureMs", GW_TENURE_DEFAULT_MS,
     "a channel of a node, an entry of the name service's table or a parting place, once given, gives way to nobody for "
     "this long; then, when a newcomer of an address holding fewer needs the room, the one held longest of the address "
     "holding the most goes, unless its tool waits for an answer asked within the tenure (until that answer or its own "
     "time-out); a newcomer that finds every place within its tenure waits its turn; outside GW_TENURE_MIN_MS..GW_SETTING_MAX "
     "the default, with one log line"},
    {"GW_TENURE_MIN_MS", GW_TENURE_MIN_MS, "the shortest tenure TenureMs takes"},
    {"GW_MAX_CHANNEL_WAITS", GW_MAX_CHANNEL_WAITS,
     "opens waiting their turn for a channel of a node, one per address and node; a further one is answered 391, with a line"},
    {"GW_ANSWER_HOLD_MS", GW_ANSWER_HOLD_MS,
     "a send started within its channel's tenure keeps the channel past it until its reply, at most this long"},
    {"GW_NS_WAITS", GW_NS_WAITS,
     "resolves waiting their turn for an entry of the gateway's part of the name service's table, one per address; a "
     "further one is ended as its time-out would end it, with a line"},
    {"GW_NS_TURN_UNCLAIMED_MS", GW_NS_TURN_UNCLAIMED_MS,
     "the first in that line whose resolve is not dispatched again this long (it ended otherwise) leaves the line"},
};

GW_STATE g_gw;
PF_GW_ALLOC g_pfGwAlloc = SysMemAllocData;

namespace {

COMPONENT_INIT_RECORD s_cm;
constexpr const char *kCmp = "CmpGateway";

/* Collected client ids of one pass, and whether the pass had to leave some for the next cycle. */
struct Removals {
    RTS_UI64 ids[GW_MAX_DISCONNECTS];
    RTS_UI32 n = 0;
    bool bOverflow = false;
    bool Add(RTS_UI64 id)
    {
        if (n == GW_MAX_DISCONNECTS) {
            bOverflow = true;
            return false;
        }
        ids[n++] = id;
        return true;
    }
};

/* After the data lock is released: logs an overflow once and removes the collected clients. */
void FinishPass(const Removals &rm, const char *pszPass)
{
    if (rm.bOverflow)
        GW_LOG(LOG_INFO, 0,
               "%s:(INFORMATION) DisconnectCounter exceeds MAX_DISCONNECTS(<max>%d</max>). Client connection will be closed during next "
               "loop. This might impose a performance hit if the situation occurs to often.",
               pszPass, static_cast<int>(GW_MAX_DISCONNECTS));
    for (RTS_UI32 i = 0; i < rm.n; i++)
        GwRemoveClient(rm.ids[i]);
}

/* Runs one step on every client; clients whose connection is lost are closed and collected. */
void Pass(int (*pfStep)(GW_CLIENT *), const char *pszPass)
{
    Removals rm;
    GwLockData();
    for (RTS_UI32 i = 0; i < g_gw.nClients; i++) {
        GW_CLIENT *pClient = GwGetClientAt(i);
        if (pClient == nullptr || pfStep(pClient) != GW_STEP_LOST)
            continue;
        if (rm.Add(pClient->ullClientId))
            GwCloseConnection(pClient);
    }
    GwUnlockData();
    FinishPass(rm, pszPass);
}

/* A whole-number setting of the gateway in minimum..maximum; outside it the default, with one line. */
RTS_I64 ReadRanged(const char *pszKey, RTS_I64 defaultValue, RTS_I64 minimum, RTS_I64 maximum)
{
    return SettingReadRanged(CMPID_CmpGateway, "Gateway", kCmp, pszKey, defaultValue, minimum, maximum);
}

void ReadSettings()
{
    RTS_I32 v = GW_INACTIVITY_DEFAULT_MS;
    SettgGetIntValue(kCmp, "InactivityTimeoutMs", &v, GW_INACTIVITY_DEFAULT_MS, 0);
    if (v < GW_INACTIVITY_MIN_MS || v > GW_INACTIVITY_MAX_MS) {
        v = v < GW_INACTIVITY_MIN_MS ? GW_INACTIVITY_MIN_MS : GW_INACTIVITY_MAX_MS;
        GW_LOG(LOG_INFO, 0, "Invalid configuration for inactivity timeout. Using <timeout>%d</timeout> ms", static_cast<int>(v));
    }
    g_gw.ulInactivityMs = static_cast<RTS_UI32>(v);
    g_gw.ullClientQueueBound =
        static_cast<RTS_UI64>(ReadRanged("ClientQueuedReplyBytes", GW_CLIENT_QUEUE_DEFAULT_BYTES, 0, GW_SETTING_MAX));
    g_gw.ullTotalQueueBound = static_cast<RTS_UI64>(
        ReadRanged("TotalQueuedReplyBytes", GW_TOTAL_QUEUE_DEFAULT_BYTES, 1, GW_SETTING_MAX));
    g_gw.ulMaxResolveTimeoutMs =
        static_cast<RTS_UI32>(ReadRanged("MaxResolveTimeoutMs", GW_RESOLVE_TIMEOUT_MAX_DEFAULT_MS, 1, GW_SETTING_MAX));
    g_gw.ulNsRequestsPerClient = static_cast<RTS_UI32>(
        ReadRanged("MaxNameServiceRequestsPerClient", GW_NS_REQUESTS_PER_CLIENT_DEFAULT, 1, GW_NS_REQUESTS_PER_CLIENT_MAX));
    g_gw.ulChannelsPerClient =
        static_cast<RTS_UI32>(ReadRanged("MaxChannelsPerClient", GW_CHANNELS_PER_CLIENT_DEFAULT, 0, GW_CHANNELS_PER_CLIENT_MAX));
    g_gw.ulTenureMs = static_cast<RTS_UI32>(ReadRanged("TenureMs", GW_TENURE_DEFAULT_MS, GW_TENURE_MIN_MS, GW_SETTING_MAX));
}

RTS_RESULT Init2()
{
    RTS_RESULT r = ERR_OK;
    g_gw.hCycleLock = SysSemCreate(&r);
    g_gw.hDataLock = SysSemCreate(&r);
    if (!RtsHandleValid(g_gw.hCycleLock) || !RtsHandleValid(g_gw.hDataLock))
        return ERR_NOMEMORY;
    ReadSettings();
    g_gw.ullNextClientId = 1;
    if (!GwInitRequestLists())
        return ERR_NOMEMORY;
    return ERR_OK;
}

void Exit3()
{
    GwLockCycle();
    for (;;) {
        GwLockData();
        GW_CLIENT *pClient = g_gw.nClients > 0 ? &g_gw.pClients[0] : nullptr;
        const RTS_UI64 id = pClient != nullptr ? pClient->ullClientId : 0;
        if (pClient != nullptr)
            GwCloseConnection(pClient);
        GwUnlockData();
        if (pClient == nullptr)
            break;
        GwRemoveClient(id);
    }
    GwUnlockCycle();
}

void Exit2()
{
    if (RtsHandleValid(g_gw.hDataLock))
        GwChannelsFree();
    GwFreeRequestLists();
    GwFreeRecycled();
    GwFreeClients();
    if (RtsHandleValid(g_gw.hCycleLock))
        SysSemDelete(g_gw.hCycleLock);
    if (RtsHandleValid(g_gw.hDataLock))
        SysSemDelete(g_gw.hDataLock);
    g_gw.hCycleLock = g_gw.hDataLock = RTS_INVALID_HANDLE;
    if (g_gw.pDrivers != nullptr)
        SysMemFreeData(kCmp, g_gw.pDrivers);
    g_gw.pDrivers = nullptr;
    g_gw.nDrivers = g_gw.nDriverCapacity = 0;
}

void CommCycle()
{
    if (!RtsHandleValid(g_gw.hCycleLock))
        return;
    GwLockCycle();
    GwChannelPoll();
    GwRecycleStep();
    GwSendPendingReplies();
    GwReceiveRequests();
    GwDispatchUnhandledRequests();
    GwDisconnectInactiveClients();
    GwLockData();
    GwLogLeftOutLines(SysTimeGetMs());
    GwUnlockData();
    GwUnlockCycle();
}

/* Read by the drivers' threads while the hooks set it. */
bool Accepting() { return __atomic_load_n(&g_gw.bAccepting, __ATOMIC_ACQUIRE) != 0 && RtsHandleValid(g_gw.hCycleLock); }

} // namespace

void GwLockCycle() { SysSemEnter(g_gw.hCycleLock); }
void GwUnlockCycle() { SysSemLeave(g_gw.hCycleLock); }
void GwLockData() { SysSemEnter(g_gw.hDataLock); }
void GwUnlockData() { SysSemLeave(g_gw.hDataLock); }

void GwLogClientError(RTS_UI64 ullClientId, RTS_RESULT err, const char *pszFormat, ...)
{
    char szText[256];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    const char *pszText = szText;
    GW_CLIENT *pClient = GwFindClient(ullClientId);
    if (pClient == nullptr) {
        GW_LOG(LOG_ERROR, err, "%s", pszText);
        return;
    }
    const RTS_UI32 now = SysTimeGetMs();
    GwLogLeftOutLines(now);
    const GW_PEER_LINE line = GwPeerLine(pClient->ulPeerAddress, now);
    /* under a flood of addresses these lines too draw from the one budget of such lines */
    if (!line.bLog || !GWShareLogLine())
        return;
    if (line.ulLeftOut == 0)
        GW_LOG(LOG_ERROR, err, "%s", pszText);
    else
        /* the count first: the logger keeps only the start of a long line */
        GW_LOG(LOG_ERROR, err, "(<leftout>%u</leftout> lines of this address left out) %s", static_cast<unsigned>(line.ulLeftOut), pszText);
}

void GwLogLeftOutLines(RTS_UI32 ulNow)
{
    RTS_UI32 nLines = 0, nAddresses = 0;
    bool bMore = false;
    if (GwPeersLeftOutDue(ulNow) && GWShareLogLine() && GwPeersLeftOut(ulNow, &nLines, &nAddresses, &bMore))
        GW_LOG(LOG_ERROR, ERR_FAILED, "<leftout>%u</leftout> lines of %s<addresses>%u</addresses> addresses left out in the last %u s (error lines of all addresses together: at most %u per %u s)",
               static_cast<unsigned>(nLines), bMore ? "more than " : "", static_cast<unsigned>(nAddresses),
               static_cast<unsigned>(GW_CLIENT_LOG_INTERVAL_MS / 1000u), static_cast<unsigned>(GW_LOG_SHARED_LINES),
               static_cast<unsigned>(GW_CLIENT_LOG_INTERVAL_MS / 1000u));
}

RTS_UI32 GwChannelShare(RTS_UI32 ulConfigured)
{
    if (ulConfigured != 0)
        return ulConfigured;
    RTS_UI16 usServerChannels = 0;
    if (NetServerGetMaxChannels(&usServerChannels) != ERR_OK)
        usServerChannels = 0;
    return usServerChannels >= 2 ? usServerChannels / 2u : 1u;
}

RTS_UI32 GwChannelsPerClient() { return GwChannelShare(g_gw.ulChannelsPerClient); }

void GwSendPendingReplies() { Pass(GwSendStep, "Gateway/SendPendingReplies"); }
void GwReceiveRequests() { Pass(GwReceiveStep, "Gateway/ReceiveRequests"); }

void GwDisconnectInactiveClients()
{
    const RTS_UI32 now = SysTimeGetMs();
    if (!g_gw.bInitCommDone || now - g_gw.ulInitCommTime < GW_INACTIVITY_START_DELAY_MS)
        return;
    Removals rm;
    GwLockData();
    for (RTS_UI32 i = 0; i < g_gw.nClients; i++) {
        GW_CLIENT *pClient = &g_gw.pClients[i];
        if (!GwClientExpired(pClient, now))
            continue;
        if (rm.Add(pClient->ullClientId))
            GwCloseConnection(pClient);
    }
    GwUnlockData();
    FinishPass(rm, "Gateway/DisconnectInactiveClients");
}

extern "C" {

RTS_RESULT GWRegisterCommDrv(GW_COMM_DRIVER *pDriver, RTS_UI64 *pullDriverIndex)
{
    if (pDriver == nullptr || pullDriverIndex == nullptr || !RtsHandleValid(g_gw.hDataLock))
        return ERR_PARAMETER;
    GwLockData();
    if (g_gw.nDrivers == g_gw.nDriverCapacity) {
        const RTS_UI64 newCap = g_gw.nDriverCapacity == 0 ? 2 : 2 * g_gw.nDriverCapacity;
        auto *p = static_cast<GW_COMM_DRIVER *>(GwAlloc(static_cast<RTS_SIZE>(newCap * sizeof(GW_COMM_DRIVER))));
        if (p == nullptr) {
            GwUnlockData();
            return ERR_NOBUFFER;
        }
        if (g_gw.pDrivers != nullptr) {
            memcpy(p, g_gw.pDrivers, static_cast<RTS_SIZE>(g_gw.nDrivers * sizeof(GW_COMM_DRIVER)));
            SysMemFreeData(kCmp, g_gw.pDrivers);
        }
        g_gw.pDrivers = p;
        g_gw.nDriverCapacity = newCap;
    }
    g_gw.pDrivers[g_gw.nDrivers] = *pDriver;
    *pullDriverIndex = g_gw.nDrivers++;
    GwUnlockData();
    return ERR_OK;
}

RTS_RESULT GWClientConnect2(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulPeerAddress)
{
    if (!Accepting())
        return ERR_NOTINITIALIZED;
    GwLockCycle();
    GwLockData();
    RTS_RESULT r = ullDriverIndex < g_gw.nDrivers ? GwAddClient(ullDriverIndex, hConnection, ulPeerAddress) : ERR_PARAMETER;
    GwUnlockData();
    GwUnlockCycle();
    return r;
}

RTS_RESULT GWClientConnect(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection) { return GWClientConnect2(ullDriverIndex, hConnection, 0); }

RTS_RESULT GWConnectionReady(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulWhat)
{
    if (!Accepting())
        return ERR_NOTINITIALIZED;
    GwLockCycle();
    GwLockData();
    GW_CLIENT *pClient = GwFindClientByConnection(ullDriverIndex, hConnection);
    RTS_UI64 lostId = 0;
    if (pClient != nullptr && (ulWhat == GW_READY_WRITABLE || ulWhat == GW_READY_READABLE)) {
        int step = ulWhat == GW_READY_WRITABLE ? GwSendStep(pClient) : GwReceiveStep(pClient);
        /* a step that found the connection drained has left it to the driver to watch */
        for (int i = 1; i < GW_STEPS_PER_REPORT && step == GW_STEP_QUEUED &&
                        (!pClient->bDrained || pClient->ulStageAt < pClient->ulStageEnd);
             i++)
            step = GwReceiveStep(pClient);
        if (step == GW_STEP_LOST) {
            lostId = pClient->ullClientId;
            GwCloseConnection(pClient);
        }
    }
    GwUnlockData();
    if (lostId != 0)
        GwRemoveClient(lostId);
    GwDispatchUnhandledRequests();
    GwUnlockCycle();
    return ERR_OK;
}

RTS_RESULT GWClientDisconnect(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection)
{
    if (!RtsHandleValid(g_gw.hCycleLock))
        return ERR_OK;
    GwLockCycle();
    GwLockData();
    GW_CLIENT *pClient = GwFindClientByConnection(ullDriverIndex, hConnection);
    const RTS_UI64 id = pClient != nullptr ? pClient->ullClientId : 0;
    GwUnlockData();
    if (id != 0)
        GwRemoveClient(id);
    GwUnlockCycle();
    return ERR_OK;
}

RTS_RESULT GWClientActivity(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 *pulFlags, RTS_UI32 *pulOwedMs)
{
    if (pulFlags != nullptr)
        *pulFlags = 0;
    if (pulOwedMs != nullptr)
        *pulOwedMs = 0;
    if (pulFlags == nullptr)
        return ERR_PARAMETER;
    if (!Accepting())
        return ERR_NOTINITIALIZED;
    GwLockData();
    const GW_CLIENT *p = GwFindClientByConnection(ullDriverIndex, hConnection);
    const bool bKnown = p != nullptr && !p->bLost;
    if (bKnown) {
        /* Only a complete request that asks for an answer makes the gateway owe one: a keep-alive,
           bytes of a request still arriving, or a reply made and not yet taken by the tool do not. */
        const RTS_UI32 now = SysTimeGetMs();
        bool bOwed = false;
        RTS_UI32 ulOldest = 0;
        auto owes = [&](const GW_REQUEST *q) {
            if (q == nullptr || q->ullClientId != p->ullClientId ||
                (q->header.usCmdGroup == GW_CMDGROUP_GATEWAY && q->header.usSubCmd == GW_SUBCMD_KEEPALIVE))
                return;
            const RTS_UI32 age = now - q->ulReceptionTime;
            ulOldest = !bOwed || age > ulOldest ? age : ulOldest;
            bOwed = true;
        };
        for (RTS_UI32 i = 0; i < g_gw.nPending; i++)
            owes(g_gw.ppPending[i]);
        for (RTS_UI32 i = 0; i < g_gw.nUnhandled; i++)
            owes(g_gw.ppUnhandled[(g_gw.nUnhandledHead + i) % g_gw.nUnhandledCapacity]);
        *pulFlags = (p->usState == GW_CLIENT_STATE_AUTHENTICATED ? GW_CLIENT_AUTHENTICATED : 0u) | (bOwed ? GW_CLIENT_WAITING : 0u);
        if (pulOwedMs != nullptr)
            *pulOwedMs = ulOldest;
    }
    GwUnlockData();
    return bKnown ? ERR_OK : ERR_NO_OBJECT;
}

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(GWRegisterCommDrv), EXPORT_ROW(GWClientConnect), EXPORT_ROW(GWClientConnect2), EXPORT_ROW(GWConnectionReady),
    EXPORT_ROW(GWClientDisconnect), EXPORT_ROW(GWClientActivity),
    EXPORT_TABLE_END,
};
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

static RTS_RESULT CmpGatewayHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        memset(&g_gw, 0, sizeof(g_gw));
        GwPeersReset();
        GwNameServiceReset();
        g_gw.hCycleLock = g_gw.hDataLock = RTS_INVALID_HANDLE;
        break;
    case CH_INIT2:
        return Init2();
    case CH_INIT_COMM:
        g_gw.ulInitCommTime = SysTimeGetMs();
        g_gw.bInitCommDone = 1;
        __atomic_store_n(&g_gw.bAccepting, 1, __ATOMIC_RELEASE);
        break;
    case CH_EXIT_COMM:
        __atomic_store_n(&g_gw.bAccepting, 0, __ATOMIC_RELEASE);
        break;
    case CH_EXIT3:
        if (RtsHandleValid(g_gw.hCycleLock))
            Exit3();
        break;
    case CH_EXIT2:
        Exit2();
        break;
    case CH_COMM_CYCLE:
        CommCycle();
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpGateway, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = CmpGatewayHook);

} // extern "C"
