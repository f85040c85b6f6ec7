// The client table of the gateway server: one record per driver connection, ids that are never
// reused while their client exists, removal that moves the last client into the hole, and the
// release of everything a removed client owned.
#include "GatewayInternal.h"
#include "SysMem.h"
#include "SysTime.h"

#include <string.h>

namespace {

constexpr const char *kCmp = "CmpGateway";
constexpr RTS_UI32 kInitialClients = 10;
constexpr RTS_UI32 kClientGrowth = 10;

bool ClientIdInUse(RTS_UI64 id) { return GwFindClient(id) != nullptr; }

RTS_UI64 NextClientId()
{
    for (;;) {
        RTS_UI64 id = g_gw.ullNextClientId++;
        if (id != 0 && id != GW_INVALID_ID && !ClientIdInUse(id))
            return id;
    }
}

bool GrowClients()
{
    if (g_gw.nClients < g_gw.nClientCapacity)
        return true;
    const RTS_UI64 newCap = g_gw.nClientCapacity == 0 ? kInitialClients : static_cast<RTS_UI64>(g_gw.nClientCapacity) * kClientGrowth;
    if (newCap > 0xFFFFFFFFull / sizeof(GW_CLIENT))
        return false;
    auto *p = static_cast<GW_CLIENT *>(GwAlloc(static_cast<RTS_SIZE>(newCap * sizeof(GW_CLIENT))));
    if (p == nullptr)
        return false;
    if (g_gw.pClients != nullptr) {
        memcpy(p, g_gw.pClients, g_gw.nClients * sizeof(GW_CLIENT));
        SysMemFreeData(kCmp, g_gw.pClients);
    }
    g_gw.pClients = p;
    g_gw.nClientCapacity = static_cast<RTS_UI32>(newCap);
    return true;
}

} // namespace

GW_CLIENT *GwFindClient(RTS_UI64 ullClientId)
{
    for (RTS_UI32 i = 0; i < g_gw.nClients; i++)
        if (g_gw.pClients[i].ullClientId == ullClientId)
            return &g_gw.pClients[i];
    return nullptr;
}

GW_CLIENT *GwFindClientByConnection(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection)
{
    /* A record whose connection is already closed may still wait for its removal while the driver
       reports a new connection under the same handle: the record of the open one is meant. */
    GW_CLIENT *pClosed = nullptr;
    for (RTS_UI32 i = 0; i < g_gw.nClients; i++) {
        GW_CLIENT *p = &g_gw.pClients[i];
        if (p->ullDriverIndex != ullDriverIndex || p->hConnection != hConnection)
            continue;
        if (!p->bLost)
            return p;
        pClosed = p;
    }
    return pClosed;
}

GW_CLIENT *GwGetClientAt(RTS_UI32 index)
{
    if (index >= g_gw.nClients) {
        GW_LOG(LOG_INFO, ERR_PARAMETER, "Gateway/GetClientAt: Index out of range (count=<count>%d</count>, index=<index>%d</index>)",
               static_cast<int>(g_gw.nClients), static_cast<int>(index));
        return nullptr;
    }
    return &g_gw.pClients[index];
}

RTS_RESULT GwAddClient(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulPeerAddress)
{
    if (GW_CLIENT *pOld = GwFindClientByConnection(ullDriverIndex, hConnection); pOld != nullptr && !pOld->bLost) {
        GW_LOG(LOG_INFO, ERR_DUPLICATE, "GWClientConnect: Called with an existing connection handle <handle>0x%p</handle>", hConnection);
        return ERR_DUPLICATE;
    }
    if (!GrowClients())
        return ERR_NOBUFFER;
    GW_CLIENT &c = g_gw.pClients[g_gw.nClients];
    memset(&c, 0, sizeof(c));
    c.ullDriverIndex = ullDriverIndex;
    c.hConnection = hConnection;
    c.ullClientId = NextClientId();
    c.ulPeerAddress = ulPeerAddress;
    c.usState = GW_CLIENT_STATE_NEW;
    c.ulLastReceived = c.ulLastSent = c.ulAcceptTime = SysTimeGetMs();
    g_gw.nClients++;
    return ERR_OK;
}

void GwCloseConnection(GW_CLIENT *pClient)
{
    if (pClient->bLost)
        return;
    pClient->bLost = 1;
    if (pClient->ullDriverIndex < g_gw.nDrivers && g_gw.pDrivers[pClient->ullDriverIndex].pfClose != nullptr)
        g_gw.pDrivers[pClient->ullDriverIndex].pfClose(pClient->hConnection);
}

void GwRemoveClient(RTS_UI64 ullClientId)
{
    GwLockData();
    GW_CLIENT *pClient = GwFindClient(ullClientId);
    if (pClient == nullptr) {
        GwUnlockData();
        return;
    }
    GW_NS_ENDS nsEnds;
    GwNameServiceNoteClientRequests(ullClientId, &nsEnds);
    GwDropClientRequests(ullClientId);
    /* Find it again: nothing above moves clients, but the record is only valid under the lock. */
    pClient = GwFindClient(ullClientId);
    GwDropCurrentRequest(pClient);
    while (pClient->pReplyHead != nullptr)
        GwUnqueueFirstReply(pClient);
    GW_CLIENT *pLast = &g_gw.pClients[g_gw.nClients - 1];
    if (pClient != pLast)
        *pClient = *pLast;
    g_gw.nClients--;
    GwUnlockData();
    GwNameServiceEndRequests(&nsEnds);
    GwChannelsClientRemoved(ullClientId);
}

void GwFreeClients()
{
    if (g_gw.pClients != nullptr)
        SysMemFreeData(kCmp, g_gw.pClients);
    g_gw.pClients = nullptr;
    g_gw.nClients = g_gw.nClientCapacity = 0;
}
