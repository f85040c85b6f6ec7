// Settings, the listening socket with its retries, and accepting tool connections with the peer
// filter of the gateway's TCP comm driver.
#include "GwCommDrvTcpInternal.h"
#include "CmpGateway.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "SysSocket.h"
#include "SysTime.h"

#include <string.h>

namespace {

constexpr const char *kCmp = "CmpGwCommDrvTcp";
#define GWTCP_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGwCommDrvTcp, (cls), (err), 0, __VA_ARGS__)

bool Valid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

bool ParseAddress(const char *psz, RTS_UI32 *pulAddress)
{
    return psz[0] != 0 && SysSockInetAddr(psz, pulAddress) == ERR_OK;
}

void SetInt(RTS_HANDLE h, RTS_I32 level, RTS_I32 option, const char *pszFailure)
{
    RTS_I32 one = 1;
    RTS_RESULT r = SysSockSetOption(h, level, option, reinterpret_cast<char *>(&one), sizeof(one));
    if (r != ERR_OK && pszFailure != nullptr)
        GWTCP_LOG(LOG_ERROR, r, "%s", pszFailure);
}

const RTS_UI8 *Bytes(const RTS_UI32 &ulNet) { return reinterpret_cast<const RTS_UI8 *>(&ulNet); }

bool IsLoopback(RTS_UI32 ulNet) { return Bytes(ulNet)[0] == 127; }

} // namespace

bool GwTcpReadSettings(GWTCP_SETTINGS *s)
{
    memset(s, 0, sizeof(*s));
    RTS_I32 port = GWCOMMDRVTCP_DEFAULT_PORT;
    SettgGetIntValue(kCmp, "ListenPort", &port, GWCOMMDRVTCP_DEFAULT_PORT, 0);
    if (port < 0 || port > 65535) {
        GWTCP_LOG(LOG_ERROR, ERR_PARAMETER, "GWCommDrvTCP: Invalid port configured: %i", static_cast<int>(port));
        return false;
    }
    s->usPort = static_cast<RTS_UI16>(port);

    char local[16];
    RTS_I32 len = sizeof(local);
    /* A value longer than 15 characters is no dotted address, whatever its first 15 say. */
    const RTS_RESULT rLocal = SettgGetStringValue(kCmp, "LocalAddress", local, &len, "0.0.0.0", 0);
    local[sizeof(local) - 1] = 0;
    if (rLocal == ERR_BUFFERSIZE || !ParseAddress(local, &s->ulLocalAddress)) {
        GWTCP_LOG(LOG_ERROR, ERR_PARAMETER, "GWCommDrvTCP: Invalid IP address configured: %s", local);
        return false;
    }

    char peer[64];
    len = sizeof(peer);
    /* Without a default an absent key answers ERR_FAILED; a present one, even empty, does not. */
    const RTS_RESULT rPeer = SettgGetStringValue(kCmp, "PeerAddress", peer, &len, nullptr, 0);
    peer[sizeof(peer) - 1] = 0;
    if (rPeer != ERR_FAILED) {
        if (rPeer == ERR_BUFFERSIZE || !ParseAddress(peer, &s->ulPeerAddress)) {
            GWTCP_LOG(LOG_ERROR, ERR_PARAMETER, "GWCommDrvTCP: Invalid peer IP address configured: %s", peer);
            return false;
        }
        s->bPeerFilter = 1;
        GWTCP_LOG(LOG_DEBUG, 0, "Allowed peer address: '%s'. Other peers will be blocked.", peer);
    } else if (!IsLoopback(s->ulLocalAddress)) {
        const RTS_UI8 *a = Bytes(s->ulLocalAddress);
        GWTCP_LOG(LOG_WARNING, 0,
                  "GWCommDrvTCP: Listening on <address>%u.%u.%u.%u:%u</address> without 'PeerAddress': every host that reaches this port "
                  "can open channels to the controllers behind this device",
                  a[0], a[1], a[2], a[3], static_cast<unsigned>(s->usPort));
    }
    s->bValid = 1;
    return true;
}

void GwTcpListen()
{
    const GWTCP_SETTINGS &s = g_gwtcp.settings;
    g_gwtcp.ulLastListen = SysTimeGetMs();
    const RTS_UI8 *a = Bytes(s.ulLocalAddress);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (Valid(h)) {
        SetInt(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, nullptr);
        SOCKET_ADDRESS sa = {};
        sa.sin_family = SOCKET_AF_INET;
        sa.sin_port = SysSockHtons(s.usPort);
        sa.sin_addr = s.ulLocalAddress;
        r = SysSockBind(h, &sa, sizeof(sa));
        if (r == ERR_OK)
            r = SysSockListen(h, GWCOMMDRVTCP_BACKLOG);
        if (r != ERR_OK) {
            SysSockClose(h);
            h = RTS_INVALID_HANDLE;
        }
    }
    if (!Valid(h)) {
        GWTCP_LOG(g_gwtcp.bListenFailureLogged ? LOG_DEBUG : LOG_ERROR, r != ERR_OK ? r : ERR_FAILED,
                  "GWCommDrvTCP: Failed to create a listening socket on <address>%u.%u.%u.%u:%u</address>", a[0], a[1], a[2], a[3],
                  static_cast<unsigned>(s.usPort));
        g_gwtcp.bListenFailureLogged = 1;
        return;
    }
    if (!g_gwtcp.bRegistered) {
        GW_COMM_DRIVER drv = {GwCommDrvTcpSend, GwCommDrvTcpReceive, GwCommDrvTcpClose};
        r = GWRegisterCommDrv(&drv, &g_gwtcp.ullDriverIndex);
        if (r != ERR_OK) {
            SysSockClose(h);
            GWTCP_LOG(LOG_ERROR, r, "GWCommDrvTCP: Failed to register at the Gateway");
            return;
        }
        g_gwtcp.bRegistered = 1;
    }
    g_gwtcp.hListen = h;
    GWTCP_LOG(LOG_INFO, 0, "GWCommDrvTCP: Gateway reachable at <address>%u.%u.%u.%u:%u</address>", a[0], a[1], a[2], a[3],
              static_cast<unsigned>(s.usPort));
}

bool GwTcpPeerAllowed(RTS_UI32 ulPeer, RTS_UI32 ulLocal)
{
    const GWTCP_SETTINGS &s = g_gwtcp.settings;
    if (!s.bPeerFilter || ulPeer == s.ulPeerAddress)
        return true;
    char local[16], mask[16];
    RTS_UI32 ulMask = 0;
    if (SysSockInetNtoa(&ulLocal, local, sizeof(local)) != ERR_OK || SysSockGetSubnetMask(local, mask, sizeof(mask)) != ERR_OK ||
        SysSockInetAddr(mask, &ulMask) != ERR_OK)
        return false;
    return (ulPeer & ulMask) == s.ulPeerAddress;
}

void GwTcpAccept()
{
    const GWTCP_SETTINGS &s = g_gwtcp.settings;
    if (!s.bValid)
        return;
    if (!Valid(g_gwtcp.hListen) && SysTimeGetMs() - g_gwtcp.ulLastListen > GWCOMMDRVTCP_LISTEN_RETRY_MS)
        GwTcpListen();
    if (!Valid(g_gwtcp.hListen))
        return;
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    SysSockFdInit(g_gwtcp.hListen, &set);
    SOCKET_TIMEVAL tv = {0, 0};
    RTS_I32 nReady = 0;
    if (SysSockSelect(0, &set, nullptr, nullptr, &tv, &nReady) != ERR_OK || nReady == 0 || !SysSockFdIsset(g_gwtcp.hListen, &set))
        return;
    SOCKET_ADDRESS peer = {};
    RTS_I32 len = sizeof(peer);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSockAccept(g_gwtcp.hListen, &peer, &len, &r);
    if (!Valid(h))
        return;
    SOCKET_ADDRESS own = {};
    len = sizeof(own);
    SysSockGetSockName(h, &own, &len);
    if (!GwTcpPeerAllowed(peer.sin_addr, own.sin_addr)) {
        const RTS_UI8 *a = Bytes(peer.sin_addr);
        GWTCP_LOG(LOG_DEBUG, 0, "Blocked peer from %u.%u.%u.%u due setting 'PeerAddress'", a[0], a[1], a[2], a[3]);
        SysSockClose(h);
        return;
    }
    SetInt(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, "Could not set socket option KEEPALIVE");
    SetInt(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, "Could not disable the nagle algorithm");
    RTS_I32 one = 1;
    r = SysSockIoctl(h, SOCKET_FIONBIO, &one);
    if (r != ERR_OK)
        GWTCP_LOG(LOG_ERROR, r, "Could not set socket to non blocking IO");
    /* Known to the driver before the gateway can ask for its bytes. */
    g_gwtcpCore.Lock();
    bool added = g_gwtcpCore.AddConnected(h);
    g_gwtcpCore.Unlock();
    if (!added || GWClientConnect(g_gwtcp.ullDriverIndex, h) != ERR_OK) {
        g_gwtcpCore.Lock();
        g_gwtcpCore.RequestClose(h);
        g_gwtcpCore.Unlock();
        if (!added)
            SysSockClose(h);
    }
}
