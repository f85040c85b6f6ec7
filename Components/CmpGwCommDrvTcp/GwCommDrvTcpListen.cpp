// Settings, the listening socket with its retries, and accepting tool connections with the peer
// filter, the connection limits, the bound on tool sockets, the newcomers waiting their turn for a
// place and the descriptor reserve of the gateway's TCP comm driver.
#include "GwCommDrvTcpInternal.h"
#include "CmpGateway.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "LogCalls.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "SysSocket.h"
#include "SysTime.h"
#include "SettingRange.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr const char *kCmp = "CmpGwCommDrvTcp";
#define GWTCP_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGwCommDrvTcp, (cls), (err), 0, __VA_ARGS__)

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

/* A count setting: outside minimum..GWCOMMDRVTCP_COUNT_SETTING_MAX it is taken as the default, with
   one log line. */
RTS_UI32 ReadCount(const char *pszKey, RTS_I32 defaultValue, RTS_I32 minimum)
{
    return static_cast<RTS_UI32>(
        SettingReadRanged(CMPID_CmpGwCommDrvTcp, "GWCommDrvTCP", kCmp, pszKey, defaultValue, minimum, GWCOMMDRVTCP_COUNT_SETTING_MAX));
}

/* One line per GWCOMMDRVTCP_REFUSAL_LOG_MS for every connection the driver turns away, with the
   count of those turned away since the previous line. */
void LogRefusal(RTS_UI32 ulPeer, const char *pszWhy)
{
    g_gwtcp.ulRefused++;
    const RTS_UI32 now = SysTimeGetMs();
    /* every give-way and refusal line of the gateway and its drivers draws from one budget */
    if ((g_gwtcp.bRefusalLogged && now - g_gwtcp.ulLastRefusalLog < GWCOMMDRVTCP_REFUSAL_LOG_MS) || !GWShareLogLine())
        return;
    const RTS_UI8 *a = Bytes(ulPeer);
    GWTCP_LOG(LOG_WARNING, ERR_NO_OBJECT, "GWCommDrvTCP: %s (from %u.%u.%u.%u); %u turned away since the last report", pszWhy,
              a[0], a[1], a[2], a[3], static_cast<unsigned>(g_gwtcp.ulRefused));
    g_gwtcp.ulRefused = 0;
    g_gwtcp.ulLastRefusalLog = now;
    g_gwtcp.bRefusalLogged = 1;
}

/* One line per GWCOMMDRVTCP_REFUSAL_LOG_MS when a full table gives a connection of the peer holding
   the most to a newcomer, naming that peer, with the count of those given way since the last line. */
void LogEviction(RTS_UI32 ulVictimPeer, RTS_UI32 ulNewPeer)
{
    g_gwtcp.ulEvicted++;
    const RTS_UI32 now = SysTimeGetMs();
    if ((g_gwtcp.bEvictionLogged && now - g_gwtcp.ulLastEvictionLog < GWCOMMDRVTCP_REFUSAL_LOG_MS) || !GWShareLogLine())
        return;
    const RTS_UI8 *a = Bytes(ulVictimPeer);
    const RTS_UI8 *b = Bytes(ulNewPeer);
    GWTCP_LOG(LOG_WARNING, ERR_NO_OBJECT, "GWCommDrvTCP: MaxConnections reached: %u.%u.%u.%u gave up a connection to %u.%u.%u.%u (%u)",
              a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], static_cast<unsigned>(g_gwtcp.ulEvicted));
    g_gwtcp.ulEvicted = 0;
    g_gwtcp.ulLastEvictionLog = now;
    g_gwtcp.bEvictionLogged = 1;
}

/* Whether the process has more free descriptors than the reserve (also when that cannot be told);
   one line per GWCOMMDRVTCP_REFUSAL_LOG_MS while it has not. */
bool DescriptorsAvailable()
{
    const RTS_I32 n = g_pfGwTcpFreeDescriptors != nullptr ? g_pfGwTcpFreeDescriptors() : -1;
    if (n < 0 || static_cast<RTS_UI32>(n) > g_gwtcp.settings.ulDescriptorReserve)
        return true;
    const RTS_UI32 now = SysTimeGetMs();
    if ((!g_gwtcp.bReserveLogged || now - g_gwtcp.ulLastReserveLog >= GWCOMMDRVTCP_REFUSAL_LOG_MS) && GWShareLogLine()) {
        GWTCP_LOG(LOG_WARNING, ERR_NOMEMORY, "GWCommDrvTCP: %i descriptors free, DescriptorReserve=%u: new connections wait",
                  static_cast<int>(n), static_cast<unsigned>(g_gwtcp.settings.ulDescriptorReserve));
        g_gwtcp.ulLastReserveLog = now;
        g_gwtcp.bReserveLogged = 1;
    }
    return false;
}

/* Lets the gateway and then the driver let go of a connection, in this order: no step of the gateway
   reaches a handle that is gone. */
void Drop(RTS_HANDLE hConnection)
{
    GWClientDisconnect(g_gwtcp.ullDriverIndex, hConnection);
    GwCommDrvTcpClose(hConnection);
}

/* Asks the gateway about the clients of the waiting newcomers (bWaiting) or of the connections with
   a place. The driver lock is not held while the gateway is asked: the gateway sends under its own. */
void RefreshStates(bool bWaiting)
{
    for (RTS_UI32 i = 0;; i++) {
        g_gwtcpCore.Lock();
        const bool bEnd = i >= g_gwtcpConns.Records();
        RTS_HANDLE h = bEnd ? nullptr : g_gwtcpConns.HandleAt(i, bWaiting);
        g_gwtcpCore.Unlock();
        if (bEnd)
            return;
        if (h == nullptr)
            continue;
        RTS_UI32 flags = 0, owedMs = 0;
        GWClientActivity(g_gwtcp.ullDriverIndex, h, &flags, &owedMs);
        const RTS_UI64 now = GwTcpNowMs();
        g_gwtcpCore.Lock();
        g_gwtcpConns.SetState(h, (flags & GW_CLIENT_AUTHENTICATED) != 0, (flags & GW_CLIENT_WAITING) != 0, owedMs, now);
        g_gwtcpCore.Unlock();
    }
}

/* Whether one more tool socket may be accepted: the open ones and those still closing stay within
   MaxConnections + GWCOMMDRVTCP_WAITING_NEWCOMERS. */
bool SocketRoom()
{
    const RTS_UI64 bound = static_cast<RTS_UI64>(g_gwtcp.settings.ulMaxConnections) + GWCOMMDRVTCP_WAITING_NEWCOMERS;
    g_gwtcpCore.Lock();
    const bool bRoom = g_gwtcpCore.Connected() < bound;
    g_gwtcpCore.Unlock();
    return bRoom;
}

/* With connects waiting in the backlog and the open sockets at their bound, up to
   GWCOMMDRVTCP_ACCEPTS_PER_CYCLE waiting newcomers that have sent nothing give way by the rule among
   them; their sockets close before the next cycle accepts as many. */
void MakeRoom()
{
    const RTS_UI64 bound = static_cast<RTS_UI64>(g_gwtcp.settings.ulMaxConnections) + GWCOMMDRVTCP_WAITING_NEWCOMERS;
    g_gwtcpCore.Lock();
    /* Sockets already closing make their room themselves. */
    const bool bFull = g_gwtcpConns.Open() >= bound;
    g_gwtcpCore.Unlock();
    for (int i = 0; bFull && i < GWCOMMDRVTCP_ACCEPTS_PER_CYCLE; i++) {
        g_gwtcpCore.Lock();
        RTS_HANDLE hVictim = g_gwtcpConns.RoomVictim();
        const RTS_UI32 ulVictimPeer = g_gwtcpConns.PeerOf(hVictim);
        g_gwtcpCore.Unlock();
        if (hVictim == nullptr)
            return;
        Drop(hVictim);
        LogRefusal(ulVictimPeer, "Connection closed: MaxConnections reached while it waited for a place");
    }
}

bool Pending()
{
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    SysSockFdInit(g_gwtcp.hListen, &set);
    SOCKET_TIMEVAL tv = {0, 0};
    RTS_I32 nReady = 0;
    return SysSockSelect(0, &set, nullptr, nullptr, &tv, &nReady) == ERR_OK && nReady != 0 && SysSockFdIsset(g_gwtcp.hListen, &set);
}

/* Accepts one waiting connection; false when none was waiting or it could not be taken. */
bool AcceptOne()
{
    SOCKET_ADDRESS peer = {};
    RTS_I32 len = sizeof(peer);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSockAccept(g_gwtcp.hListen, &peer, &len, &r);
    if (!RtsHandleValid(h))
        return false;
    SOCKET_ADDRESS own = {};
    len = sizeof(own);
    SysSockGetSockName(h, &own, &len);
    if (!GwTcpPeerAllowed(peer.sin_addr, own.sin_addr)) {
        const RTS_UI8 *a = Bytes(peer.sin_addr);
        GWTCP_LOG(LOG_DEBUG, 0, "Blocked peer from %u.%u.%u.%u due setting 'PeerAddress'", a[0], a[1], a[2], a[3]);
        SysSockClose(h);
        return true;
    }
    RTS_HANDLE hVictim = nullptr;
    g_gwtcpCore.Lock();
    const GwTcpAdmit admit = g_gwtcpConns.Admit(peer.sin_addr, &hVictim);
    const RTS_UI32 ulVictimPeer = g_gwtcpConns.PeerOf(hVictim);
    g_gwtcpCore.Unlock();
    if (admit == GwTcpAdmit::Evict) {
        /* A waiting newcomer gives way to one of an address holding fewer. */
        Drop(hVictim);
        LogRefusal(ulVictimPeer, "Connection closed: MaxConnections reached while it waited for a place");
    } else if (admit != GwTcpAdmit::Ok && admit != GwTcpAdmit::Wait) {
        SysSockClose(h);
        LogRefusal(peer.sin_addr, admit == GwTcpAdmit::TooMany ? "Connection closed: MaxConnections reached"
                                                               : "Connection closed: MaxConnectionsPerPeer reached");
        return true;
    }
    SetInt(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, "Could not set socket option KEEPALIVE");
    SetInt(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, "Could not disable the nagle algorithm");
    RTS_I32 one = 1;
    r = SysSockIoctl(h, SOCKET_FIONBIO, &one);
    if (r != ERR_OK)
        GWTCP_LOG(LOG_ERROR, r, "Could not set socket to non blocking IO");
    /* Known to the driver before the gateway can ask for its bytes. */
    g_gwtcpCore.Lock();
    RTS_HANDLE hConnection = nullptr;
    if (g_gwtcpCore.AddConnected(h)) {
        hConnection = g_gwtcpConns.Add(h, peer.sin_addr, admit != GwTcpAdmit::Ok, GwTcpNowMs());
        if (hConnection == nullptr)
            g_gwtcpCore.RequestClose(h);
    } else {
        SysSockClose(h);
    }
    g_gwtcpCore.Unlock();
    if (hConnection == nullptr)
        return true;
    if (GWClientConnect2(g_gwtcp.ullDriverIndex, hConnection, peer.sin_addr) != ERR_OK) {
        GwCommDrvTcpClose(hConnection);
        return true;
    }
    /* Served at once rather than by the gateway's next pass: what the tool sent already is read,
       and an empty connection is left to the select thread to watch. */
    GWConnectionReady(g_gwtcp.ullDriverIndex, hConnection, GW_READY_READABLE);
    return true;
}

} // namespace

bool GwTcpExposureLine(RTS_UI32 ulIndex, RTS_UI32 ulLocal, RTS_UI16 usPort, char (&line)[LOG_INFO_SIZE])
{
    /* Each line is one log entry and stays within what the logger keeps of an entry. */
    static const char *const kMore[] = {
        "GWCommDrvTCP: and this device's own services: identification, anonymous login, settings reads and writes, the logger",
        "GWCommDrvTCP: without a user management that login always succeeds; guarded settings keys still answer 39",
        "GWCommDrvTCP: to close the port to other hosts set [CmpGwCommDrvTcp] LocalAddress=127.0.0.1 or PeerAddress",
    };
    if (ulIndex > sizeof(kMore) / sizeof(kMore[0]))
        return false;
    const RTS_UI8 *a = Bytes(ulLocal);
    if (ulIndex == 0)
        snprintf(line, sizeof(line),
                 "GWCommDrvTCP: any host reaching <address>%u.%u.%u.%u:%u</address> can open channels to the controllers behind it", a[0],
                 a[1], a[2], a[3], static_cast<unsigned>(usPort));
    else
        snprintf(line, sizeof(line), "%s", kMore[ulIndex - 1]);
    return true;
}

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
        char line[LOG_INFO_SIZE];
        for (RTS_UI32 i = 0; GwTcpExposureLine(i, s->ulLocalAddress, s->usPort, line); i++)
            GWTCP_LOG(LOG_WARNING, 0, "%s", line);
    }
    s->ulMaxConnections = ReadCount("MaxConnections", GWCOMMDRVTCP_MAX_CONNECTIONS, 1);
    s->ulMaxPerPeer = ReadCount("MaxConnectionsPerPeer", GWCOMMDRVTCP_MAX_CONNECTIONS_PER_PEER, 1);
    s->ulDescriptorReserve = ReadCount("DescriptorReserve", GWCOMMDRVTCP_DESCRIPTOR_RESERVE, 0);
    s->ulTenureMs = ReadCount("TenureMs", GWCOMMDRVTCP_TENURE_MS, GWCOMMDRVTCP_TENURE_MIN_MS);
    /* A reserve the process can never exceed would keep every tool waiting in the backlog. */
    const RTS_I32 nFree = g_pfGwTcpFreeDescriptors != nullptr ? g_pfGwTcpFreeDescriptors() : -1;
    if (nFree >= 0 && static_cast<RTS_UI32>(nFree) <= s->ulDescriptorReserve)
        GWTCP_LOG(LOG_WARNING, ERR_PARAMETER, "GWCommDrvTCP: DescriptorReserve=%u leaves none of the %i free descriptors to a connection",
                  static_cast<unsigned>(s->ulDescriptorReserve), static_cast<int>(nFree));
    g_gwtcpConns.SetLimits(s->ulMaxConnections, s->ulMaxPerPeer, GWCOMMDRVTCP_WAITING_NEWCOMERS, s->ulTenureMs,
                           GWCOMMDRVTCP_HOLD_MAX_MS);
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
    if (RtsHandleValid(h)) {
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
    if (!RtsHandleValid(h)) {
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
    /* With ListenPort=0 the system chose the port: the line names the one bound. */
    SOCKET_ADDRESS bound = {};
    RTS_I32 boundLen = sizeof(bound);
    const RTS_UI16 usBound = SysSockGetSockName(h, &bound, &boundLen) == ERR_OK ? SysSockNtohs(bound.sin_port) : s.usPort;
    GWTCP_LOG(LOG_INFO, 0, "GWCommDrvTCP: Gateway reachable at <address>%u.%u.%u.%u:%u</address>", a[0], a[1], a[2], a[3],
              static_cast<unsigned>(usBound));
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
    if (!RtsHandleValid(g_gwtcp.hListen) && SysTimeGetMs() - g_gwtcp.ulLastListen > GWCOMMDRVTCP_LISTEN_RETRY_MS)
        GwTcpListen();
    if (!RtsHandleValid(g_gwtcp.hListen))
        return;
    if (Pending())
        MakeRoom();
    for (int i = 0; i < GWCOMMDRVTCP_ACCEPTS_PER_CYCLE && Pending(); i++) {
        /* Below the reserve connections stay in the backlog: the files and logs of the process
           come first. */
        if (!DescriptorsAvailable() || !SocketRoom() || !AcceptOne())
            return;
    }
}

void GwTcpPlaceNewcomers()
{
    if (!g_gwtcp.settings.bValid)
        return;
    g_gwtcpCore.Lock();
    const bool bAny = g_gwtcpConns.Waiting() > 0;
    g_gwtcpCore.Unlock();
    if (!bAny)
        return;
    RefreshStates(true);
    g_gwtcpCore.Lock();
    const bool bContest = g_gwtcpConns.InLine() > 0 && g_gwtcpConns.Placed() >= g_gwtcp.settings.ulMaxConnections;
    RTS_UI32 steps = 2 * g_gwtcpConns.Records() + 2;
    g_gwtcpCore.Unlock();
    /* Which places are past their tenure and which answers hold them is asked once per pass, when
       somebody waits in line for a full table. */
    if (bContest)
        RefreshStates(false);
    while (steps-- > 0) {
        RTS_HANDLE h = nullptr, hVictim = nullptr;
        g_gwtcpCore.Lock();
        const GwTcpAdmit admit = g_gwtcpConns.PlaceNext(GwTcpNowMs(), &h, &hVictim);
        const RTS_UI32 ulPeer = g_gwtcpConns.PeerOf(h);
        const RTS_UI32 ulVictimPeer = g_gwtcpConns.PeerOf(hVictim);
        g_gwtcpCore.Unlock();
        if (admit == GwTcpAdmit::Evict) {
            Drop(hVictim);
            LogEviction(ulVictimPeer, ulPeer);
        } else if (admit == GwTcpAdmit::TooMany) {
            Drop(h);
            LogRefusal(ulPeer, "Connection closed: MaxConnections reached");
        } else if (admit != GwTcpAdmit::Ok) {
            return;
        }
    }
}
