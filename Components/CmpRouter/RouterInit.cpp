// Router instances and their interface slots: settings read at start-up, the instance array, the
// busy-queue pools, handle lookups, the lock and the address log. Release mirrors initialisation.
#include "RouterInternal.h"
#include "CmpSettings.h"
#include "CmpMemPool.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

// Builds the router's shared state, g_router, from the settings and takes it down again.
// RouterInit sizes the instance array, gives each instance a main-net slot and each configured one
// its subnet slots, and publishes the routes last; RouterRelease also serves as its clean-up after
// a failure part way. A slot is known outside by a 64-bit handle with the instance index above the
// slot index, which RouterGetNetwork turns back into a pointer. Registration fills the slots
// later, so a slot made here has a queue but no interface yet.
ROUTER_STATE g_router;

namespace {

constexpr const char *kCmp = "CmpRouter";

RTS_I32 Clamp(RTS_I32 v, RTS_I32 lo, RTS_I32 hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// pszName needs room for NETWORK_INTERFACE_NAME_LEN bytes. The last byte is forced to zero, so
// callers can use it as a C string whatever the settings call left there.
void ReadMainNet(RTS_I32 i, char *pszName)
{
    char key[40];
    snprintf(key, sizeof(key), "%d.%s", i, "MainNet");
    RTS_I32 len = NETWORK_INTERFACE_NAME_LEN;
    SettgGetStringValue(kCmp, key, pszName, &len, "", 0);
    pszName[NETWORK_INTERFACE_NAME_LEN - 1] = 0;
}

// RouterInit reads each count twice, first to find the largest and then to allocate. bWarn is set
// only in the first pass, so a count that is too high is logged once, and both passes apply the
// same limits.
RTS_I32 ReadNumSubnets(RTS_I32 i, bool bWarn)
{
    char key[40];
    snprintf(key, sizeof(key), "%d.%s", i, "NumSubnets");
    RTS_I32 n = 0;
    SettgGetIntValue(kCmp, key, &n, 0, 0);
    if (n > ROUTER_MAX_SUBNETS && bWarn)
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, 0, 0,
               "Number of <subnets>%d</subnets> subnets for router <instance>%d</instance> exceeds the maximum number.", n, i);
    return Clamp(n, 0, ROUTER_MAX_SUBNETS);
}

/* Seconds from the settings in ms; -1 when the key is absent. */
RTS_I32 ReadInterval(const char *pszKey)
{
    RTS_I32 v = 0;
    // -1 must stay distinct from a configured 0: Register takes 0 as the interval itself but
    // replaces -1 by a default that depends on the driver type.
    if (SettgGetIntValue(kCmp, pszKey, &v, 0, 0) != ERR_OK)
        return -1;
    if (v < 0)
        v = 0;
    // Capping before the multiplication keeps the result within 32 signed bits: the largest value
    // let through is 2147483 s, giving 2147483000 ms, while 2147484 s would already overflow.
    if (v > 0x7FFFFFFF / 1000)
        v = 0x7FFFFFFF / 1000;
    return v * 1000;
}

// Prepares an empty, unregistered slot. Its queue pool is laid out in the slot's own queueMemory,
// so an initialised slot must not be moved, copied elsewhere or cleared while the pool exists. On
// failure hQueue stays RTS_INVALID_HANDLE, which ReleaseSlot accepts.
RTS_RESULT InitSlot(ROUTER_NETWORK *pSlot, RTS_UI64 hNetwork)
{
    memset(pSlot, 0, sizeof(*pSlot));
    pSlot->hNetwork = hNetwork;
    pSlot->info.hDriver = ~static_cast<RTS_UI64>(0);
    pSlot->iConfiguredInterval = -1;
    RTS_RESULT r = ERR_OK;
    pSlot->hQueue = MemPoolCreateStatic(0, sizeof(pSlot->queueMemory), pSlot->queueMemory, &r);
    if (pSlot->hQueue == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_NOMEMORY;
    return ERR_OK;
}

// The queue is emptied while its pool still exists. RouterRelease deletes the entry pool shared by
// all slots only after each slot has gone through here.
void ReleaseSlot(ROUTER_NETWORK *pSlot)
{
    RouterFlushQueue(pSlot);
    if (pSlot->hQueue != nullptr && pSlot->hQueue != RTS_INVALID_HANDLE)
        MemPoolDelete(pSlot->hQueue, kCmp);
    pSlot->hQueue = RTS_INVALID_HANDLE;
}

} // namespace

// Without a lock handle both RouterLock and RouterUnlock do nothing, so hLock must not appear or
// vanish between a pair of calls.
void RouterLock(void)
{
    if (g_router.hLock != nullptr && g_router.hLock != RTS_INVALID_HANDLE)
        SysSemEnter(g_router.hLock);
}

void RouterUnlock(void)
{
    if (g_router.hLock != nullptr && g_router.hLock != RTS_INVALID_HANDLE)
        SysSemLeave(g_router.hLock);
}

ROUTER_INSTANCE *RouterInstance(RTS_I32 i)
{
    if (g_router.pInstances == nullptr || i < 0 || i >= g_router.nMaxRouters)
        return nullptr;
    return &g_router.pInstances[i];
}

// A router handle is the address of its instance, and a null or invalid handle stands for instance
// 0. Other values are only compared with the known addresses, so a stale or foreign handle is
// never dereferenced.
ROUTER_INSTANCE *RouterInstanceFromHandle(RTS_HANDLE hRouter)
{
    if (g_router.pInstances == nullptr || g_router.nMaxRouters <= 0)
        return nullptr;
    if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE)
        return &g_router.pInstances[0];
    for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
        if (hRouter == &g_router.pInstances[i])
            return &g_router.pInstances[i];
    }
    return nullptr;
}

// Splits the handle: 0x00020001 means instance 2, subnet 1. Handles with bits above the lower 32
// are refused, and so are slots with no interface registered. The callers that unregister or read
// a type hold the lock around both this lookup and their use of the slot.
ROUTER_NETWORK *RouterGetNetwork(RTS_UI64 hNetwork, ROUTER_INSTANCE **ppInstance)
{
    ROUTER_INSTANCE *pInst = RouterInstance(static_cast<RTS_I32>((hNetwork >> 16) & 0xFFFFu));
    if (pInst == nullptr || (hNetwork >> 32) != 0)
        return nullptr;
    RTS_UI32 idx = static_cast<RTS_UI32>(hNetwork & 0xFFFFu);
    ROUTER_NETWORK *pSlot = nullptr;
    if (idx == ROUTER_MAINNET_INDEX)
        pSlot = &pInst->mainNet;
    else if (idx < static_cast<RTS_UI32>(pInst->nSubnets))
        pSlot = &pInst->pSubnets[idx];
    if (pSlot == nullptr || !pSlot->bRegistered)
        return nullptr;
    if (ppInstance != nullptr)
        *ppInstance = pInst;
    return pSlot;
}

// A configured instance counts even while no interface is registered; one beyond the configured
// range counts only while its main net is taken.
bool RouterInstanceInUse(const ROUTER_INSTANCE *pInst)
{
    return pInst->iIndex < g_router.nConfigured || pInst->mainNet.bRegistered;
}

void RouterLogAddress(const ROUTER_INSTANCE *pInst)
{
    char buf[255];
    RTS_UI32 n = pInst->ownAddr.nCount > MAX_NODEADDR_LEN ? MAX_NODEADDR_LEN : pInst->ownAddr.nCount;
    const RTS_UI8 *b = reinterpret_cast<const RTS_UI8 *>(pInst->ownAddr.address);
    int len = snprintf(buf, sizeof(buf), "Setting router <instance>%d</instance> address to <address>(", pInst->iIndex);
    // snprintf returns the length it wanted to write, so len can pass the end of buf after a
    // truncation. Testing it before each call keeps the remaining size from wrapping around. Bytes
    // are printed in memory order: 01 02 0a 0b gives 0102:0a0b.
    for (RTS_UI32 i = 0; i < n && len > 0 && static_cast<size_t>(len) < sizeof(buf); i++)
        len += snprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), i == 0 ? "%02x%02x" : ":%02x%02x", b[2 * i], b[2 * i + 1]);
    if (len > 0 && static_cast<size_t>(len) < sizeof(buf))
        snprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), ")</address>");
    LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, 0, 0, "%s", buf);
}

RTS_RESULT RouterInit(void)
{
    // The lock handle is the one field that outlives the memset; losing it would turn RouterLock
    // into a no-op.
    RTS_HANDLE hLock = g_router.hLock;
    memset(&g_router, 0, sizeof(g_router));
    g_router.hLock = hLock;
    g_router.hEntryPool = RTS_INVALID_HANDLE;
    g_router.bLoopDetection = 1;
    g_router.iParallelRouting = 2;
    RTS_UI32 now = SysTimeGetMs();
    // The entries are dated 1 ms past their lifetime, because a zeroed time could look recent when
    // the tick counter is near zero.
    for (auto &e : g_router.loop)
        e = ROUTER_LOOP_ENTRY{0, now - (ROUTER_LOOP_LIFETIME_MS + 1)};

    // The default is stored in v before each read, so v holds a usable value even if the read
    // fails.
    RTS_I32 v = ROUTER_MAX_INSTANCES;
    SettgGetIntValue(kCmp, "MaxRouters", &v, ROUTER_MAX_INSTANCES, 0);
    RTS_I32 nMax = Clamp(v, 1, ROUTER_MAX_INSTANCES);
    v = 1;
    SettgGetIntValue(kCmp, "EnableLoopDetection", &v, 1, 0);
    g_router.bLoopDetection = v != 0;
    v = 2;
    SettgGetIntValue(kCmp, "EnableParallelRouting", &v, 2, 0);
    g_router.iParallelRouting = Clamp(v, 0, 2);

    /* Configured instances end at the first index above 0 without a main net. */
    RTS_I32 nConfigured = 0;
    RTS_I32 maxSubnets = 0;
    for (RTS_I32 i = 0; i < nMax; i++) {
        char name[NETWORK_INTERFACE_NAME_LEN];
        ReadMainNet(i, name);
        // Instance 0 counts even without a name. With names at 0, 1 and 3 but none at 2,
        // nConfigured becomes 2 and the entry for 3 is not used.
        if (i > 0 && name[0] == 0)
            break;
        nConfigured++;
        RTS_I32 n = ReadNumSubnets(i, true);
        if (n > maxSubnets)
            maxSubnets = n;
    }

    /* Parallel instances are addressed by the nibbles above the subnet indexes. */
    g_router.iParallelOffset = 8;
    // Subnet indexes and parallel instances share the 16 values of one nibble. With 7 instances
    // and 8 subnets or fewer, the fixed offset 8 fits. If nMax were 10 and maxSubnets 9, only 16 -
    // 9 = 7 values would remain, so nMax drops to 7 and the offset becomes 9.
    if (nMax > 7 || maxSubnets > 8) {
        if (16 - maxSubnets < nMax) {
            nMax = 16 - maxSubnets;
            if (nConfigured > nMax)
                nConfigured = nMax;
            LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, 0, 0, "Number of router instances is reduced to <instances>%d</instances>.", nMax);
        }
        g_router.iParallelOffset = maxSubnets;
    }
    g_router.nMaxRouters = nMax;
    g_router.nConfigured = nConfigured;
    LogAdd(nullptr, CMPID_CmpRouter, LOG_DEBUG, 0, 0,
           "<instances>%d</instances> router instances configured, first parallel router offset <offset>%d</offset>", nMax,
           g_router.iParallelOffset);

    RTS_RESULT r = ERR_OK;
    g_router.pInstances = static_cast<ROUTER_INSTANCE *>(SysMemAllocData(kCmp, sizeof(ROUTER_INSTANCE) * static_cast<RTS_SIZE>(nMax), &r));
    if (g_router.pInstances == nullptr) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_NOMEMORY, 0, "Not enough memory to create <numrouter>%d</numrouter> router instances", nMax);
        g_router.nMaxRouters = 0;
        g_router.nConfigured = 0;
        return ERR_NOMEMORY;
    }
    // RouterRelease relies on these zeros: after an early failure, a null hQueue tells it that an
    // instance was never reached.
    memset(g_router.pInstances, 0, sizeof(ROUTER_INSTANCE) * static_cast<RTS_SIZE>(nMax));
    RTS_RESULT result = ERR_OK;

    g_router.hEntryPool = MemPoolCreateStatic(ROUTER_QUEUE_ENTRY_BLOCK, sizeof(g_router.entryMemory), g_router.entryMemory, &r);
    if (g_router.hEntryPool == RTS_INVALID_HANDLE)
        result = r != ERR_OK ? r : ERR_NOMEMORY;

    for (RTS_I32 i = 0; i < nMax && result == ERR_OK; i++) {
        ROUTER_INSTANCE *pInst = &g_router.pInstances[i];
        pInst->iIndex = i;
        // Until a main net registers and supplies an address, the instance has a single zero word
        // as its own.
        pInst->ownAddr.nCount = 1;
        char key[64];
        snprintf(key, sizeof(key), "%d.%s", i, "Name");
        char defName[ROUTER_NAME_LEN];
        snprintf(defName, sizeof(defName), "%s%d", "Router", i);
        RTS_I32 len = ROUTER_NAME_LEN;
        if (SettgGetStringValue(kCmp, key, pInst->szName, &len, defName, 0) != ERR_OK)
            CMUtlSafeStrCpy(pInst->szName, sizeof(pInst->szName), defName);
        pInst->szName[ROUTER_NAME_LEN - 1] = 0;
        result = InitSlot(&pInst->mainNet, (static_cast<RTS_UI64>(i) << 16) | ROUTER_MAINNET_INDEX);
        if (result != ERR_OK)
            break;
        // Instances above the configured ones get only a name and a main-net slot without a
        // configured interface, which ChooseSlot can hand to any interface that matches nothing
        // else.
        if (i >= nConfigured)
            continue;
        snprintf(key, sizeof(key), "%d.%s.%s", i, "MainNet", "AddressUpdateInterval");
        pInst->mainNet.iConfiguredInterval = ReadInterval(key);
        ReadMainNet(i, pInst->mainNet.szConfiguredName);
        RTS_I32 nSub = ReadNumSubnets(i, false);
        if (nSub == 0)
            continue;
        pInst->pSubnets = static_cast<ROUTER_NETWORK *>(SysMemAllocData(kCmp, sizeof(ROUTER_NETWORK) * static_cast<RTS_SIZE>(nSub), &r));
        if (pInst->pSubnets == nullptr) {
            LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_NOMEMORY, 0, "Not enough memory to create subnets for router <instance>%d</instance>", i);
            result = ERR_NOMEMORY;
            break;
        }
        pInst->nSubnets = nSub;
        for (RTS_I32 j = 0; j < nSub && result == ERR_OK; j++) {
            ROUTER_NETWORK *pSub = &pInst->pSubnets[j];
            result = InitSlot(pSub, (static_cast<RTS_UI64>(i) << 16) | static_cast<RTS_UI64>(j));
            if (result != ERR_OK) {
                // The subnet array is not cleared after allocation, so the count is cut to the
                // slots already initialised; otherwise RouterRelease would work on unset queue
                // handles.
                pInst->nSubnets = j;
                break;
            }
            snprintf(key, sizeof(key), "%d.%s.%d.%s", i, "Subnet", j, "AddressUpdateInterval");
            pSub->iConfiguredInterval = ReadInterval(key);
            snprintf(key, sizeof(key), "%d.%s.%d.%s", i, "Subnet", j, "Interface");
            len = NETWORK_INTERFACE_NAME_LEN;
            SettgGetStringValue(kCmp, key, pSub->szConfiguredName, &len, "", 0);
            pSub->szConfiguredName[NETWORK_INTERFACE_NAME_LEN - 1] = 0;
        }
    }
    if (result != ERR_OK) {
        RouterRelease();
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, result, 0, "Router initialization failed");
        return result;
    }
    // Set only when every slot exists, since registration is refused as long as it is 0.
    g_router.bInitialized = 1;
    RouterFastPathStart();
    RouterPublishRoutes();
    return ERR_OK;
}

// Undoes RouterInit, including a partial one. The routes are published with the flags cleared
// before the waits begin, so that new sends do not keep arriving on slots about to be freed. The
// lock handle is kept, and a second call finds nothing left to free.
void RouterRelease(void)
{
    g_router.bInitialized = 0;
    g_router.bCommInitialized = 0;
    RouterPublishRoutes();
    if (g_router.pInstances != nullptr) {
        /* Sends inside a driver still count on their slot: the slots go once they have ended. */
        for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
            ROUTER_INSTANCE *pInst = &g_router.pInstances[i];
            RouterWaitForSends(&pInst->mainNet);
            for (RTS_I32 j = 0; j < pInst->nSubnets; j++)
                RouterWaitForSends(&pInst->pSubnets[j]);
        }
        for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
            ROUTER_INSTANCE *pInst = &g_router.pInstances[i];
            if (pInst->mainNet.hQueue != nullptr)
                ReleaseSlot(&pInst->mainNet);
            for (RTS_I32 j = 0; j < pInst->nSubnets; j++)
                ReleaseSlot(&pInst->pSubnets[j]);
            if (pInst->pSubnets != nullptr)
                SysMemFreeData(kCmp, pInst->pSubnets);
            pInst->pSubnets = nullptr;
            pInst->nSubnets = 0;
        }
        SysMemFreeData(kCmp, g_router.pInstances);
        g_router.pInstances = nullptr;
    }
    if (g_router.hEntryPool != nullptr && g_router.hEntryPool != RTS_INVALID_HANDLE)
        MemPoolDelete(g_router.hEntryPool, kCmp);
    g_router.hEntryPool = RTS_INVALID_HANDLE;
    g_router.nMaxRouters = 0;
    g_router.nConfigured = 0;
}
