// Entry of CmpRouter: export tables, imports of the protocol handlers, the hooks, and the entry
// points of received and sent datagrams and of the instance getters.
#include "RouterInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "CMUtils.h"
#include "SysSem.h"
#include "SysTime.h"
#include "ComponentLimits.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpRouter.MaxRouters", ROUTER_MAX_INSTANCES,
     "taken into 1..ROUTER_MAX_INSTANCES"},
    {"CmpRouter.<n>.NumSubnets (ROUTER_MAX_SUBNETS)", ROUTER_MAX_SUBNETS,
     "more subnets are logged as a warning and 15 are used"},
    {"ROUTER_QUEUE_PER_SLOT", ROUTER_QUEUE_PER_SLOT,
     "a further datagram for a busy network is refused with ERR_NOBUFFER"},
    {"ROUTER_QUEUE_LIFETIME_MS", ROUTER_QUEUE_LIFETIME_MS,
     "a queued datagram not sent by then is dropped"},
};

// Takes the pointer and the exported name from the same token, so the two cannot drift apart; the
// hash is supplied separately for each row.
#define ROUTER_APP_ROW(f, hash) {(void *)(f), #f, (RTS_UI32)(hash), RTS_APP_FUNCTION_VERSION}

// Shared by the component frame, which receives its address, and by the optional imports in
// CmpRouterImports.
static COMPONENT_INIT_RECORD s_cm;

extern "C" {

// Entry for received datagrams. After the checks a datagram is either forwarded without the lock
// or routed under it. Once the router is initialized the caller gets ERR_OK even for a datagram
// that was dropped, so the result says nothing about delivery.
RTS_RESULT RouterHandleData(RTS_UI64 hNetwork, NETWORK_ADDRESS sender, RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32)
{
    if (RouterLogsDatagrams(ROUTER_LOG_RECEIVED))
        LogAdd3(g_router.logFilter, LOG_DEBUG, ROUTER_LOG_RECEIVED, 0, 0, "RouterHandleData: %ld bytes received from hNetwork %08lx",
                static_cast<long>(ulSize), static_cast<unsigned long>(hNetwork));
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    PEER_ADDRESS rx, tx;
    ROUTER_HEADER_ADDRESSES a;
    // The addresses have to be decoded first: the views rx and tx, the check and the unlocked
    // forwarding all depend on them. A header that cannot be decoded ends the handling here.
    if (!RouterHeaderDecodeAddresses(pData, ulSize, &a))
        return ERR_OK;
    RouterAddressViews(pData, a, &rx, &tx);
    // The order of the two conditions matters: forwarding is tried only for a datagram that passed
    // the check. A true result from the forwarding means nothing is left to route.
    if (RouterCheckDatagram(pData, ulSize, &rx, &tx) != ERR_OK || RouterForwardUnlocked(hNetwork, rx, pData, ulSize))
        return ERR_OK;
    /* The other header fields only for the routing under the lock. */
    const ROUTER_HEADER_FIELDS h = RouterHeaderFieldsOf(pData, a);
    /* A datagram passed on to another node goes to its driver after the lock is left. */
    ROUTER_DEFERRED_SEND tail = {};
    {
        // The inner block limits the lock to the lookup and the routing; it has to end before
        // RouterFinishSend runs below.
        RouterLockGuard lock;
        ROUTER_INSTANCE *pInst = nullptr;
        ROUTER_NETWORK *pSlot = RouterGetNetwork(hNetwork, &pInst);
        // A network handle without a slot drops the datagram, and tail stays empty for the call
        // below.
        if (pSlot != nullptr)
            RouterRoutePacket(pInst, pSlot, h, &rx, &tx, &sender, pData, ulSize, h.nHeaderLength, 1, &tail);
    }
    RouterFinishSend(&tail);
    return ERR_OK;
}

// Builds header and payload in buf and routes the result. The caller holds the router lock and
// provides ROUTER_MAX_DATAGRAM bytes in buf, which must stay valid until a send recorded in pTail
// has been finished.
static RTS_RESULT Send2Locked(RTS_HANDLE hRouter, const PEER_ADDRESS *pReceiver, RTS_UI32 ulServiceId, RTS_UI8 byMessageId,
                              RTS_UI32 ulPriority, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 bQueue, RTS_UI8 *buf,
                              ROUTER_DEFERRED_SEND *pTail)
{
    ROUTER_INSTANCE *pInst = RouterInstanceFromHandle(hRouter);
    if (pInst == nullptr)
        return ERR_PARAMETER;
    // Works on a copy, because rx is later redirected to the address inside the datagram while the
    // caller's receiver is const.
    PEER_ADDRESS rx = *pReceiver;
    PEER_ADDRESS tx;
    RTS_UI32 hl = 0;
    RTS_RESULT r;
    // An absolute address with no components means broadcast, which is accepted only for the name
    // service request; other services need a real receiver.
    if (rx.nType == PEER_ADDRESS_ABSOLUTE && rx.nCount == 0) {
        if (ulServiceId != ROUTER_SERVICE_NS_REQUEST)
            return ERR_PARAMETER;
        r = RouterBuildBroadcastHeader(buf, pInst, static_cast<RTS_UI8>(ulServiceId), byMessageId, ulPriority, &hl, &tx);
    } else {
        r = RouterBuildHeader(buf, pInst, &rx, static_cast<RTS_UI8>(ulServiceId), byMessageId, ulPriority, &hl, &tx);
    }
    if (r != ERR_OK)
        return r;
    // Compares by subtraction because adding could wrap in 32 bits: with hl 20 and ulSize
    // 0xFFFFFFF0 the sum would be 4 and would seem to fit.
    if (ROUTER_MAX_DATAGRAM - hl < ulSize)
        return ERR_ROUTER_TOO_LONG;
    // RouterSend2 lets a null pData through when the size is 0, so the copy is skipped then.
    if (ulSize > 0)
        memcpy(buf + hl, pData, ulSize);
    /* Route on views into the datagram itself: rewrites between instances change it in place. */
    ROUTER_HEADER_FIELDS h;
    if (!RouterDecodeDatagram(buf, hl + ulSize, &h, &rx, &tx))
        return ERR_FAILED;
    // The null slot and null sender distinguish a datagram created here from one received on a
    // network, for which RouterHandleData passes both.
    return RouterRoutePacket(pInst, nullptr, h, &rx, &tx, nullptr, buf, hl + ulSize, h.nHeaderLength, bQueue, pTail);
}

// Checks the arguments before locking, then lets Send2Locked do the work under the lock and
// finishes a deferred driver send afterwards.
RTS_RESULT RouterSend2(RTS_HANDLE hRouter, const PEER_ADDRESS *pReceiver, RTS_UI32 ulServiceId, RTS_UI8 byMessageId,
                       RTS_UI32 ulPriority, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 bQueue)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pReceiver == nullptr || (pData == nullptr && ulSize > 0))
        return ERR_PARAMETER;
    /* The datagram is built in this frame's buffer: a send to a driver is made after the lock is left. */
    RTS_UI8 buf[ROUTER_MAX_DATAGRAM];
    // Has to start zeroed: a null pSlot is how the code below recognizes that no send was
    // deferred.
    ROUTER_DEFERRED_SEND tail = {};
    RTS_RESULT r;
    {
        RouterLockGuard lock;
        r = Send2Locked(hRouter, pReceiver, ulServiceId, byMessageId, ulPriority, pData, ulSize, bQueue, buf, &tail);
    }
    // With a deferred send the outcome is known only once the driver has been called, so that
    // result replaces the one from routing.
    return tail.pSlot != nullptr ? RouterFinishSend(&tail) : r;
}

// Sends with bQueue 0, unlike received datagrams, which RouterHandleData routes with 1.
RTS_RESULT RouterSend(RTS_HANDLE hRouter, const PEER_ADDRESS *pReceiver, RTS_UI32 ulServiceId, RTS_UI8 byMessageId,
                      RTS_UI32 ulPriority, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    return RouterSend2(hRouter, pReceiver, ulServiceId, byMessageId, ulPriority, pData, ulSize, 0);
}

// Finds an instance by exact, case-sensitive name; a null name selects the first instance. If
// names repeat, the lowest index wins.
RTS_RESULT RouterGetInstanceByName(const char *pszName, RTS_HANDLE *phRouter)
{
    // Set before the other checks, so the caller holds an invalid handle even when the router is
    // not initialized or no name matches.
    if (phRouter != nullptr)
        *phRouter = RTS_INVALID_HANDLE;
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (phRouter == nullptr)
        return ERR_PARAMETER;
    RouterLockGuard lock;
    if (pszName == nullptr) {
        *phRouter = RouterInstance(0);
        return *phRouter != nullptr ? ERR_OK : ERR_FAILED;
    }
    for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
        if (strcmp(RouterInstance(i)->szName, pszName) == 0) {
            *phRouter = RouterInstance(i);
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

// Copies the name under the lock. The result of the copy is passed on, so the caller learns what
// CMUtlSafeStrCpy reports for a short buffer.
RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char *pszName, RTS_UI32 nMaxLen)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pszName == nullptr || nMaxLen == 0)
        return ERR_PARAMETER;
    // Cleared before the handle is checked, so an unknown handle leaves an empty string instead of
    // old contents.
    memset(pszName, 0, nMaxLen);
    RouterLockGuard lock;
    ROUTER_INSTANCE *pInst = RouterInstanceFromHandle(hRouter);
    if (pInst == nullptr)
        return ERR_PARAMETER;
    return CMUtlSafeStrCpy(pszName, nMaxLen, pInst->szName);
}

// Copies the address by value. On an error the output is left untouched, which is why
// routergethostaddress clears it beforehand.
RTS_RESULT RouterGetHostAddress(RTS_HANDLE hRouter, NODE_ADDRESS *pAddr)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pAddr == nullptr)
        return ERR_PARAMETER;
    ROUTER_INSTANCE *pInst = RouterInstanceFromHandle(hRouter);
    if (pInst == nullptr)
        return ERR_PARAMETER;
    *pAddr = pInst->ownAddr;
    return ERR_OK;
}

// Follows RouterGetHostAddress, including the untouched output on an error, but delivers the
// parent's address.
RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NODE_ADDRESS *pAddr)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pAddr == nullptr)
        return ERR_PARAMETER;
    ROUTER_INSTANCE *pInst = RouterInstanceFromHandle(hRouter);
    if (pInst == nullptr)
        return ERR_PARAMETER;
    *pAddr = pInst->parentAddr;
    return ERR_OK;
}

// Application form of the call: arguments and return value travel in one structure. The handle is
// the return value and the result code goes through pResult, which may be null.
void routergetinstancebyname(routergetinstancebyname_struct *p)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = RouterGetInstanceByName(p->pszName, &h);
    if (p->pResult != nullptr)
        *p->pResult = r;
    p->RouterGetInstanceByName = h;
}
void routergetname(routergetname_struct *p) { p->RouterGetName = RouterGetName(p->hRouter, p->pszName, p->nMaxLen); }
void routergethostaddress(routergethostaddress_struct *p)
{
    // RouterGetHostAddress writes nothing on failure, so the application then sees a zeroed
    // address. A null pointer is left for that function to reject.
    if (p->pAddr != nullptr)
        memset(p->pAddr, 0, sizeof(*p->pAddr));
    p->RouterGetHostAddress = RouterGetHostAddress(p->hRouter, p->pAddr);
}
void routergetparentaddress(routergetparentaddress_struct *p)
{
    if (p->pAddr != nullptr)
        memset(p->pAddr, 0, sizeof(*p->pAddr));
    p->RouterGetParentAddress = RouterGetParentAddress(p->hRouter, p->pAddr);
}

// Functions offered to other components by name. The end row terminates the table, so new rows go
// before it.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(RouterRegisterNetworkInterface2), EXPORT_ROW(RouterRegisterNetworkInterface),
    EXPORT_ROW(RouterRegisterOnDemandNWInterface), EXPORT_ROW(RouterUnregisterNetworkInterface),
    EXPORT_ROW(RouterHandleData), EXPORT_ROW(RouterSend2), EXPORT_ROW(RouterSend), EXPORT_ROW(RouterGetInstanceByName),
    EXPORT_ROW(RouterGetName), EXPORT_ROW(RouterGetHostAddress), EXPORT_ROW(RouterGetParentAddress),
    EXPORT_ROW(RouterGetBlkDrvType), EXPORT_ROW(RouterGetBlkAddresses), EXPORT_ROW(RouterCompareAddresses),
    EXPORT_ROW(RouterCalculateNodeAddr), EXPORT_ROW(RouterGetMaxMessageSize),
    EXPORT_ROW(RouterGetMaxMessageSizeByAddressLength), EXPORT_ROW(RouterGetMaxAddressSize),
    EXPORT_TABLE_END,
};
// Functions offered to applications; these rows also carry a hash and a version, and they point to
// the lower-case wrappers that take a parameter structure.
static const EXPORT_TABLE_ROW s_appExports[] = {
    ROUTER_APP_ROW(routergetinstancebyname, 0xBA8CBF9D), ROUTER_APP_ROW(routergetname, 0xE4FB4AAA),
    ROUTER_APP_ROW(routergethostaddress, 0xC47F4C13), ROUTER_APP_ROW(routergetparentaddress, 0xD64907DE),
    EXPORT_TABLE_END,
};

// Reports success even if a handler is absent, so the router can start without those components.
static RTS_RESULT CmpRouterImports(void)
{
    /* The receivers of services 3, 4 and 64 live in other components; while one is absent its
       service is answered with 289. */
    g_router.pfNSServerHandleData = CmpImportOptional<PF_ROUTER_PROTOCOL_HANDLER>(s_cm, "NSServerHandleData");
    g_router.pfNSClientHandleData = CmpImportOptional<PF_ROUTER_PROTOCOL_HANDLER>(s_cm, "NSClientHandleData");
    g_router.pfChannelMgrHandleData = CmpImportOptional<PF_ROUTER_PROTOCOL_HANDLER>(s_cm, "ChannelMgrHandleData");
    return ERR_OK;
}

// Run at CH_INIT2 and again on a settings change, so that logging follows the current settings.
static void BuildLogFilter(void)
{
    g_router.logFilter = LogGetFilter2(nullptr, CMPID_CmpRouter, nullptr);
}

// Drives the life cycle: CH_INIT creates the lock and the state, CH_INIT2 the log filter and start
// times, CH_INIT_TASKS reports the addresses, CH_COMM_CYCLE does the periodic work and CH_EXIT
// undoes it. Only CH_INIT can return an error.
static RTS_RESULT CmpRouterHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT: {
        RTS_RESULT r = ERR_OK;
        /* Imports are resolved before CH_INIT; RouterInit keeps them. */
        PF_ROUTER_PROTOCOL_HANDLER ns = g_router.pfNSServerHandleData, nc = g_router.pfNSClientHandleData,
                                   cm = g_router.pfChannelMgrHandleData;
        g_router.hLock = SysSemCreate(&r);
        // A null handle is stored as RTS_INVALID_HANDLE, leaving one value for no lock. If
        // creation gave no handle but also no error code, ERR_FAILED keeps the start from looking
        // successful.
        if (g_router.hLock == RTS_INVALID_HANDLE || g_router.hLock == nullptr) {
            g_router.hLock = RTS_INVALID_HANDLE;
            return r != ERR_OK ? r : ERR_FAILED;
        }
        r = RouterInit();
        // Written back whatever RouterInit returned, since the imports are not resolved again in
        // this hook.
        g_router.pfNSServerHandleData = ns;
        g_router.pfNSClientHandleData = nc;
        g_router.pfChannelMgrHandleData = cm;
        return r;
    }
    case CH_INIT2:
        if (g_router.bInitialized) {
            // The filter has to exist before the two messages below, which are logged through it.
            BuildLogFilter();
            LogAdd3(g_router.logFilter, LOG_DEBUG, ROUTER_LOG_RECEIVED, 0, 0, "Router receive package log active");
            LogAdd3(g_router.logFilter, LOG_DEBUG, ROUTER_LOG_SENT, 0, 0, "Router send package log active");
            RouterLockGuard lock;
            RTS_UI32 now = SysTimeGetMs();
            // Dates the last pass back just far enough that the strict comparison in CH_COMM_CYCLE
            // holds at once. With an interval of 1000 and now 5000 it stores 3999, and 5000 - 3999
            // = 1001 exceeds 1000.
            g_router.ulLastPass = now - (ROUTER_PASS_INTERVAL_MS + 1);
            for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
                ROUTER_INSTANCE *pInst = RouterInstance(i);
                // Main network and subnets alike count as unregistered from this moment, so their
                // waiting time is measured from start-up instead of from zero.
                pInst->mainNet.ulUnregisteredAt = now;
                for (RTS_I32 j = 0; j < pInst->nSubnets; j++)
                    pInst->pSubnets[j].ulUnregisteredAt = now;
            }
        }
        break;
    case CH_INIT_TASKS: {
        if (!g_router.bInitialized)
            break;
        RouterLockGuard lock;
        for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
            ROUTER_INSTANCE *pInst = RouterInstance(i);
            // Instances from nConfigured upwards have no configuration: they cause no warning, and
            // their address is logged only if a main network has registered anyway.
            bool configured = i < g_router.nConfigured;
            if (configured && !pInst->mainNet.bRegistered)
                LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, 0, 0, "Network interface for mainnet=<mainnet>%s</mainnet> not found",
                       pInst->mainNet.szConfiguredName);
            if (configured || pInst->mainNet.bRegistered)
                RouterLogAddress(pInst);
        }
        g_router.bCommInitialized = 1;
        break;
    }
    case CH_COMM_CYCLE:
        if (g_router.bInitialized) {
            // Runs before the lock below is taken, so this hook does not hold it during the
            // address pass. The queues, in contrast, are checked on every cycle.
            if (SysTimeGetMs() - g_router.ulLastPass > ROUTER_PASS_INTERVAL_MS)
                RouterAddressUpdateCycle();
            RouterLockGuard lock;
            RouterCheckQueues();
        }
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1 && g_router.bInitialized)
            BuildLogFilter();
        break;
    case CH_EXIT: {
        // Kept in a local because the global handle is invalidated before the semaphore is
        // deleted.
        RTS_HANDLE hLock = g_router.hLock;
        {
            // The guard's block has to close before SysSemDelete; otherwise the guard would
            // release a semaphore that no longer exists.
            RouterLockGuard lock;
            RouterRelease();
        }
        g_router.hLock = RTS_INVALID_HANDLE;
        // Covers a CH_INIT that failed to create the lock, where there is nothing to delete.
        if (hLock != nullptr && hLock != RTS_INVALID_HANDLE)
            SysSemDelete(hLock);
        break;
    }
    default:
        break;
    }
    return ERR_OK;
}

// Ties the tables, the import function and the hook to the component; code not reachable from here
// or from the export tables is internal.
COMPONENT_FRAME(CmpRouter, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfImports = CmpRouterImports, .pfHook = CmpRouterHook);

} // extern "C"
