// Registration of block-driver interfaces: the choice of a slot by interface name, the address
// parts of main nets and subnets, and unregistration (a slot keeps its interface's name, so the
// same interface returns to it).
#include "RouterInternal.h"
#include "ComponentIds.h"
#include "CMUtils.h"
#include "SysTime.h"

#include <string.h>

namespace {

// Binds block-driver interfaces to the router's main-net and subnet slots and releases them again.
// The public registration calls all end in Register, which checks the caller's data, takes the
// lock, lets ChooseSlot pick a slot by name and fills in the address layout for a main net or a
// subnet. Unregistering marks the slot free but leaves the interface name in it, and the next
// ChooseSlot looks for that name first. Changes to a slot are made under the lock and followed by
// publishing the routes, which is how senders learn of them.
bool IsEtherName(const char *pszName)
{
    return strncmp(pszName, ROUTER_ETHER_PREFIX, strlen(ROUTER_ETHER_PREFIX)) == 0;
}

// The name is written by Register and not cleared on unregistering, so an empty one marks an
// unused slot. A main net whose address could not be derived also keeps the name and counts as
// used.
bool NeverRegistered(const ROUTER_NETWORK &s)
{
    return s.info.szName[0] == 0;
}

/* The slot an interface of this name goes to, in the order of preference. */
ROUTER_NETWORK *ChooseSlot(const char *pszName, ROUTER_INSTANCE **ppInst)
{
    /* 1. The slot this interface had before. */
    for (RTS_I32 i = 0; i < g_router.nMaxRouters && pszName[0] != 0; i++) {
        // The loop is skipped for an empty name, which would equal the name of every unused slot.
        // A slot still registered matches too; Register then reports the duplicate.
        ROUTER_INSTANCE *pInst = RouterInstance(i);
        *ppInst = pInst;
        if (strcmp(pInst->mainNet.info.szName, pszName) == 0)
            return &pInst->mainNet;
        for (RTS_I32 j = 0; j < pInst->nSubnets; j++) {
            if (strcmp(pInst->pSubnets[j].info.szName, pszName) == 0)
                return &pInst->pSubnets[j];
        }
    }
    /* 2. A configured main net or subnet of that name. */
    for (RTS_I32 i = 0; i < g_router.nConfigured; i++) {
        ROUTER_INSTANCE *pInst = RouterInstance(i);
        *ppInst = pInst;
        const char *cfg = pInst->mainNet.szConfiguredName;
        // An exact name matches whether or not the slot was used before, but the wildcard matches
        // only a slot never used. A wildcard slot left by one interface is thus passed over here
        // for a different one, which can still get it in step 3.
        if (strcmp(cfg, pszName) == 0 ||
            (strcmp(cfg, ROUTER_ETHER_ANY) == 0 && IsEtherName(pszName) && NeverRegistered(pInst->mainNet)))
            return &pInst->mainNet;
        for (RTS_I32 j = 0; j < pInst->nSubnets; j++) {
            if (pInst->pSubnets[j].szConfiguredName[0] != 0 && strcmp(pInst->pSubnets[j].szConfiguredName, pszName) == 0)
                return &pInst->pSubnets[j];
        }
    }
    /* 3. A free instance: one never used, else the one left longest ago (instance 0 last). */
    RTS_UI32 now = SysTimeGetMs();
    ROUTER_INSTANCE *pOldest = nullptr;
    bool zeroQualifies = false;
    for (RTS_I32 i = 0; i < g_router.nMaxRouters; i++) {
        ROUTER_INSTANCE *pInst = RouterInstance(i);
        const char *cfg = pInst->mainNet.szConfiguredName;
        // A main net configured for one particular interface stays reserved for it, even while it
        // is free.
        if (pInst->mainNet.bRegistered || !(cfg[0] == 0 || (strcmp(cfg, ROUTER_ETHER_ANY) == 0 && IsEtherName(pszName))))
            continue;
        if (NeverRegistered(pInst->mainNet)) {
            *ppInst = pInst;
            return &pInst->mainNet;
        }
        // Instance 0 is only noted here and used if no other instance qualifies, however long ago
        // it was left.
        if (i == 0) {
            zeroQualifies = true;
            continue;
        }
        // Comparing ages instead of times survives a wrap of the tick counter. With now = 100, a
        // slot left at 4294967200 has age 196 and beats one left at 50 with age 50. Equal ages
        // keep the lower index.
        if (pOldest == nullptr || now - pInst->mainNet.ulUnregisteredAt > now - pOldest->mainNet.ulUnregisteredAt)
            pOldest = pInst;
    }
    if (pOldest == nullptr && zeroQualifies)
        pOldest = RouterInstance(0);
    *ppInst = pOldest;
    return pOldest != nullptr ? &pOldest->mainNet : nullptr;
}

/* Publishes the routes when the locked part of a registration ends, whichever way it ends. */
struct PublishOnReturn {
    PublishOnReturn() = default;
    // Copying is disabled because each copy would publish again on its own destruction.
    PublishOnReturn(const PublishOnReturn &) = delete;
    PublishOnReturn &operator=(const PublishOnReturn &) = delete;
    ~PublishOnReturn() { RouterPublishRoutes(); }
};

// On failure *phNetwork is ROUTER_INVALID_NETWORK, except for ERR_DUPLICATE, which returns the
// handle already in use. A router that is not initialised is reported before any bad parameter.
RTS_RESULT Register(const NETWORK_INTERFACE_INFO *pInfo, RTS_UI64 *phNetwork)
{
    if (phNetwork != nullptr)
        *phNetwork = ROUTER_INVALID_NETWORK;
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pInfo == nullptr || phNetwork == nullptr || pInfo->pfSend == nullptr || pInfo->nAddrBitLength == 0)
        return ERR_PARAMETER;
    char name[NETWORK_INTERFACE_NAME_LEN];
    CMUtlSafeStrCpy(name, sizeof(name), pInfo->szName);
    /* The link address record holds 8 bytes: a longer length cannot be routed. */
    RTS_UI16 checkType = (pInfo->usBlkDrvType == BLKDRV_TYPE_SERIAL || pInfo->usBlkDrvType == BLKDRV_TYPE_3) ? 0 : pInfo->usBlkDrvType;
    // The length is tested first, so the address check is not called with a length beyond the
    // record. Both tests use only the caller's data and run before the lock is taken.
    if (pInfo->networkAddr.nLength > NETWORK_ADDRESS_MAX_LEN ||
        RouterIsLinkBroadcast(&pInfo->networkAddr, pInfo->nAddrBitLength, checkType) != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_PARAMETER, 0,
               "Tried to register network interface <interface>%s</interface> with invalid address", name);
        return ERR_PARAMETER;
    }
    RouterLockGuard lock;
    // Declared after the lock guard and therefore destroyed before it: the routes are published
    // while the lock is still held.
    PublishOnReturn publish;
    ROUTER_INSTANCE *pInst = nullptr;
    ROUTER_NETWORK *pSlot = ChooseSlot(name, &pInst);
    if (pSlot == nullptr) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_NO_OBJECT, 0,
               "No router instance found to assign network interface <interface>%s</interface>", name);
        return ERR_NO_OBJECT;
    }
    bool isMain = pSlot == &pInst->mainNet;
    if (!isMain && pInfo->usBlkDrvType == BLKDRV_TYPE_TCP) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_WRONG_TARGET_TYPE, 0,
               "Network interface <interface>%s</interface> is not allowed as subnet", name);
        return ERR_WRONG_TARGET_TYPE;
    }
    // The slot is left as it is, so the new driver data is not taken over; the caller has to
    // unregister first to replace it.
    if (pSlot->bRegistered) {
        *phNetwork = pSlot->hNetwork;
        return ERR_DUPLICATE;
    }
    pSlot->info = *pInfo;
    // The struct copy brought in the caller's name as it was. The bounded copy replaces it, so
    // later lookups compare the same text that ChooseSlot was given.
    CMUtlSafeStrCpy(pSlot->info.szName, sizeof(pSlot->info.szName), name);
    // Rounds down to a multiple of 32: 1000 becomes 992, and a size below 32 becomes 0.
    pSlot->info.nMaxBlockSize &= ~31u;
    RTS_UI16 t = pInfo->usBlkDrvType;
    if (pSlot->iConfiguredInterval >= 0)
        pSlot->ulUpdateInterval = static_cast<RTS_UI32>(pSlot->iConfiguredInterval);
    else
        pSlot->ulUpdateInterval = (t == BLKDRV_TYPE_UDP || t == BLKDRV_TYPE_TCP || t == BLKDRV_TYPE_CAN || t == BLKDRV_TYPE_7)
                                      ? 0
                                      : ROUTER_DEFAULT_UPDATE_INTERVAL_MS;
    RTS_UI32 now = SysTimeGetMs();
    // Dates the last update one millisecond further back than the interval, so the first one is
    // due at once. With now = 100000 and an interval of 60000 this stores 39999, an age of 60001.
    // The pass time below is set back in the same way.
    pSlot->ulLastUpdate = now - pSlot->ulUpdateInterval - 1;
    g_router.ulLastPass = now - (ROUTER_PASS_INTERVAL_MS + 1);
    RTS_UI32 len = pInfo->networkAddr.nLength;
    if (isMain) {
        // Address bits are rounded up to whole 16-bit words. With 8 bits and a one-byte link
        // address the part is 1 word and the offset 2 - 1 = 1; a link address longer than the part
        // gives a negative offset.
        pSlot->nPartWords = (pInfo->nAddrBitLength + 15) / 16;
        pSlot->iLinkOffset = static_cast<RTS_I32>(2 * pSlot->nPartWords) - static_cast<RTS_I32>(len);
        pSlot->byLinkMask = 0;
        pSlot->bySubnetPrefix = 0;
        // What was known of a parent belonged to the net this slot served before, so it is dropped
        // before the new own address is derived.
        pInst->parentLinkAddr = NETWORK_ADDRESS{0, {}};
        pInst->parentAddr = NODE_ADDRESS{};
        pInst->byFreeBits = 0;
        if (RouterAddressFromLink(&pInfo->networkAddr, &pInst->ownAddr) != ERR_OK) {
            // bRegistered is still 0 here; the driver's function and handle are taken out again so
            // that the slot keeps no reference to a driver whose registration failed.
            pSlot->info.pfSend = nullptr;
            pSlot->info.hDriver = ~static_cast<RTS_UI64>(0);
            return ERR_FAILED;
        }
        // The instance's own address may just have changed, so its subnets are made due for an
        // update at once instead of waiting out their intervals.
        for (RTS_I32 j = 0; j < pInst->nSubnets; j++)
            pInst->pSubnets[j].ulLastUpdate = now - pInst->pSubnets[j].ulUpdateInterval - 1;
        LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, 0, 0, "Network interface <interface>%s</interface> at router <instance>%d</instance> registered",
               name, pInst->iIndex);
        if (g_router.bCommInitialized)
            RouterLogAddress(pInst);
    } else {
        RTS_I32 j = static_cast<RTS_I32>(pSlot - pInst->pSubnets);
        // A subnet part needs 4 more bits for the subnet index, hence 19 = 15 + 4. A 12-bit
        // address still fits 1 word, (12 + 19) / 16 = 1, while 13 bits need 2.
        pSlot->nPartWords = (pInfo->nAddrBitLength + 19) / 16;
        pSlot->iLinkOffset = static_cast<RTS_I32>(2 * pSlot->nPartWords) - static_cast<RTS_I32>(len);
        // With 12 bits in two bytes the offset is 0: the link address reaches the part's first
        // byte, and the mask marks the high nibble that the prefix occupies there. With 8 bits in
        // one byte the offset is 1 and no masking is needed. Subnet 3 has the prefix 0x30.
        pSlot->byLinkMask = pSlot->iLinkOffset <= 0 ? 0xF0 : 0;
        pSlot->bySubnetPrefix = static_cast<RTS_UI8>(j << 4);
        LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, 0, 0,
               "Network interface <interface>%s</interface> at router <instance>%d.%d</instance> registered", name, pInst->iIndex, j);
    }
    // Set last, after all fields are filled in, because RouterGetNetwork hands out a slot as soon
    // as this is 1.
    pSlot->bRegistered = 1;
    *phNetwork = pSlot->hNetwork;
    return ERR_OK;
}

// The driver type is not taken from the old structure and stays 0, so the type-dependent choices
// in Register see type 0 for these interfaces. The name copy uses the size of the new field, so
// the old field must be at least as long.
NETWORK_INTERFACE_INFO FromOld(const NETWORK_INTERFACE_INFO_OLD *p)
{
    NETWORK_INTERFACE_INFO info = {};
    info.pfSend = p->pfSend;
    info.hDriver = p->hDriver;
    info.nMaxBlockSize = p->nMaxBlockSize;
    info.nAddrBitLength = p->nAddrBitLength;
    info.ulReserved = p->ulReserved;
    info.networkAddr = p->networkAddr;
    memcpy(info.szName, p->szName, sizeof(info.szName));
    return info;
}

} // namespace

extern "C" {

RTS_RESULT RouterRegisterNetworkInterface2(const NETWORK_INTERFACE_INFO *pInfo, RTS_UI64 *phNetwork)
{
    return Register(pInfo, phNetwork);
}

RTS_RESULT RouterRegisterNetworkInterface(const NETWORK_INTERFACE_INFO_OLD *pInfo, RTS_UI64 *phNetwork)
{
    // FromOld reads through the pointer, so null is answered here, with the same results and the
    // same order of errors as in Register.
    if (pInfo == nullptr) {
        if (phNetwork != nullptr)
            *phNetwork = ROUTER_INVALID_NETWORK;
        return g_router.bInitialized ? ERR_PARAMETER : ERR_NOTINITIALIZED;
    }
    NETWORK_INTERFACE_INFO info = FromOld(pInfo);
    return Register(&info, phNetwork);
}

// The second argument is ignored, and the interface is registered immediately like any other.
RTS_RESULT RouterRegisterOnDemandNWInterface(const NETWORK_INTERFACE_INFO_OLD *pInfo, void *, RTS_UI64 *phNetwork)
{
    return RouterRegisterNetworkInterface(pInfo, phNetwork);
}

RTS_RESULT RouterUnregisterNetworkInterface(RTS_UI64 hNetwork)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (hNetwork == ROUTER_INVALID_NETWORK)
        return ERR_PARAMETER;
    RouterLockGuard lock;
    ROUTER_NETWORK *pSlot = RouterGetNetwork(hNetwork, nullptr);
    if (pSlot == nullptr) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_NO_OBJECT, 0,
               "Tried to unregister an invalid network interface <interface>0x%x</interface>", static_cast<unsigned>(hNetwork));
        return ERR_NO_OBJECT;
    }
    // ChooseSlot compares this time when it looks for the instance left longest ago. The name and
    // the configured interval stay in the slot for the next registration.
    pSlot->ulUnregisteredAt = SysTimeGetMs();
    pSlot->bRegistered = 0;
    pSlot->info.pfSend = nullptr;
    pSlot->info.hDriver = ~static_cast<RTS_UI64>(0);
    RouterFlushQueue(pSlot);
    /* Sends that start from now on find the interface gone, with or without the lock. */
    RouterPublishRoutes();
    LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, 0, 0, "Network interface <interface>%s</interface> unregistered", pSlot->info.szName);
    /* A driver may free what its sends use once this returns: sends already inside it end first. */
    RouterWaitForSends(pSlot);
    return ERR_OK;
}

RTS_RESULT RouterGetBlkDrvType(RTS_UI64 hNetwork, RTS_UI8 *pbyType)
{
    if (!g_router.bInitialized)
        return ERR_NOTINITIALIZED;
    if (pbyType == nullptr)
        return ERR_PARAMETER;
    // Held over lookup and read, so the slot cannot be unregistered or reused in between. An
    // unknown handle yields type 0 together with ERR_FAILED, so callers should go by the result
    // and not by the type.
    RouterLockGuard lock;
    ROUTER_NETWORK *pSlot = RouterGetNetwork(hNetwork, nullptr);
    *pbyType = pSlot != nullptr ? static_cast<RTS_UI8>(pSlot->info.usBlkDrvType) : 0;
    return pSlot != nullptr ? ERR_OK : ERR_FAILED;
}

} // extern "C"
