// Start-up and release of the TCP block driver: settings, pools, listening records, the peer
// filter, the own link address, the peer memory and the router interface.
#include "BlkDrvTcpInternal.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "CMUtils.h"
#include "SysMem.h"
#include "SysTime.h"

#include <string.h>

// Builds the driver's shared state g_tcp from the settings and takes it down again. TcpStartup
// creates the two pools first, then fills them in a fixed order: the listener records come before
// the local address, because that address may be taken from the first resolved listener, and the
// address and listen port together form the link address given to the router. TcpRelease starts
// with the router interface and frees the storage afterwards. IPv4 addresses are held in network
// byte order throughout, and the small link helpers convert between them and the six-byte router
// form.
TCP_STATE g_tcp;

namespace {

constexpr const char *kCmp = "CmpBlkDrvTcp";

RTS_I32 ReadInt(const char *pszKey, RTS_I32 iDefault)
{
    // The result code of the read is ignored, so v starts out as the default and holds it if the
    // call writes nothing.
    RTS_I32 v = iDefault;
    SettgGetIntValue(kCmp, pszKey, &v, iDefault, 0);
    return v;
}

/* The string of a key; false when the key is absent or empty. */
bool ReadString(const char *pszKey, char *psz, RTS_I32 n)
{
    psz[0] = 0;
    RTS_I32 len = n;
    if (SettgGetStringValue(kCmp, pszKey, psz, &len, "", 0) != ERR_OK)
        psz[0] = 0;
    // Terminates a value that fills the whole buffer; n must therefore be at least 1.
    psz[n - 1] = 0;
    return psz[0] != 0;
}

// Fills the record completely before appending it to the used list, so a walk over the pool does
// not meet a half-written one. Returns null when the pool yields no block.
TCP_LISTENER *NewListener(const char *pszAdapter, RTS_UI32 ulAddress)
{
    RTS_RESULT r = ERR_OK;
    auto *p = static_cast<TCP_LISTENER *>(MemPoolGetBlock2(g_tcp.hListenPool, 1, kCmp, &r));
    if (p == nullptr)
        return nullptr;
    memset(p, 0, sizeof(*p));
    CMUtlSafeStrCpy(p->szAdapter, sizeof(p->szAdapter), pszAdapter);
    p->ulAddress = ulAddress;
    // The zero left by memset would not do as "no socket": TcpRelease closes each handle that
    // differs from RTS_INVALID_HANDLE.
    p->hSocket = RTS_INVALID_HANDLE;
    MemPoolAppendUsedBlock(p);
    return p;
}

void CreateListeners()
{
    if (g_tcp.bLocalOnly) {
        NewListener("127.0.0.1", SysSockHtonl(0x7F000001u));
        TCP_LOG(LOG_INFO, 0, 29, "TCP server IP address of the only used network adapter: <ipaddress>127.0.0.1</ipaddress>");
        return;
    }
    bool any = false;
    // The index runs until the first missing key, so with NetworkAdapter.0 and NetworkAdapter.2
    // set, the second one is not read.
    for (RTS_UI32 n = 0;; n++) {
        char key[40];
        char value[256];
        CMUtlsnprintf(key, sizeof(key), "%s.%lu", "NetworkAdapter", static_cast<unsigned long>(n));
        bool present = ReadString(key, value, sizeof(value));
        // LocalAddress stands in for a missing NetworkAdapter.0 only; the loop then goes on with
        // NetworkAdapter.1.
        if (!present && n == 0)
            present = ReadString("LocalAddress", value, sizeof(value));
        if (!present)
            break;
        RTS_UI32 addr = TCP_UNRESOLVED;
        char text[32];
        if (SysSockGetIpAddressFromAdapter(value, &addr) == ERR_OK) {
            TcpAddressText(addr, text, sizeof(text));
            TCP_LOG(LOG_INFO, 0, 29, "TCP server adapter %lu: <ipaddress>%s</ipaddress>", static_cast<unsigned long>(n), text);
        } else {
            // Set again because the failed call may have changed addr. The record is still
            // created, with its configured name, and SetLocalAddress skips it by this marker.
            addr = TCP_UNRESOLVED;
            TCP_LOG(LOG_ERROR, 1, 25, "Invalid TCP server adapter %lu <ipaddress>%s</ipaddress> configured", static_cast<unsigned long>(n),
                    value);
        }
        NewListener(value, addr);
        any = true;
    }
    // Without any configured adapter the server still gets one record. Its address 0 makes
    // SetLocalAddress go on to the host name.
    if (!any)
        NewListener("", 0);
}

// A filter of 0 means that no single peer is prescribed. Local-only mode takes precedence:
// PeerAddress is not even read then.
void SetPeerFilter()
{
    g_tcp.ulPeerFilter = 0;
    if (g_tcp.bLocalOnly) {
        g_tcp.ulPeerFilter = SysSockHtonl(0x7F000001u);
        TCP_LOG(LOG_INFO, 0, 30, "Only allowed peer ip address: <ipaddress>127.0.0.1</ipaddress>");
        return;
    }
    char value[64];
    if (!ReadString("PeerAddress", value, sizeof(value)))
        return;
    RTS_UI32 addr = 0;
    if (SysSockInetAddr(value, &addr) == ERR_OK && addr != 0 && addr != 0xFFFFFFFFu) {
        g_tcp.ulPeerFilter = addr;
        TCP_LOG(LOG_INFO, 0, 30, "Only allowed peer ip address: <ipaddress>%s</ipaddress>", value);
    } else {
        TCP_LOG(LOG_ERROR, 1, 26, "Invalid peer ip address <ipaddress>%s</ipaddress> configured", value);
    }
}

RTS_UI32 HostNameAddress()
{
    char host[256];
    SOCKET_HOSTENT he = {};
    if (SysSockGetHostName(host, sizeof(host)) != ERR_OK || SysSockGetHostByName(host, &he) != ERR_OK || he.h_addr_list == nullptr ||
        he.h_length != 4)
        return 0;
    RTS_UI32 other = 0;
    for (char **pp = he.h_addr_list; *pp != nullptr; pp++) {
        RTS_UI32 a;
        // The list holds char pointers without a promised alignment, so the four bytes are copied
        // rather than read through a cast.
        memcpy(&a, *pp, 4);
        const RTS_UI8 first = static_cast<RTS_UI8>(SysSockNtohl(a) >> 24);
        if (first != 127 && first != 0x90)
            return a;
        if (other == 0 && a != SysSockHtonl(0x7F000001u))
            other = a;
    }
    return other;
}

// Tries the sources in turn while addr is still 0: the ipaddress setting, the first resolved
// listener, the host name, and finally 127.0.0.1. An invalid setting is logged and then treated
// like a missing one.
void SetLocalAddress()
{
    RTS_UI32 addr = 0;
    char value[64];
    if (ReadString("ipaddress", value, sizeof(value))) {
        if (SysSockInetAddr(value, &addr) != ERR_OK || addr == 0xFFFFFFFFu) {
            TCP_LOG(LOG_ERROR, 1, 2, "Invalid ip address <ipaddress>%s</ipaddress> configured", value);
            addr = 0;
        }
    }
    if (addr == 0 && g_tcp.bServer) {
        for (auto *p = static_cast<TCP_LISTENER *>(MemPoolGetFirstBlock(g_tcp.hListenPool, nullptr)); p != nullptr;
             p = static_cast<TCP_LISTENER *>(MemPoolGetNextBlock(g_tcp.hListenPool, p, nullptr))) {
            // A listener with address 0 also ends this search, which leaves the choice to the host
            // name.
            if (p->ulAddress != TCP_UNRESOLVED) {
                addr = p->ulAddress;
                break;
            }
        }
    }
    if (addr == 0)
        addr = HostNameAddress();
    if (addr == 0)
        addr = SysSockHtonl(0x7F000001u);
    g_tcp.ulLocalAddress = addr;
    char text[32];
    TcpAddressText(addr, text, sizeof(text));
    TCP_LOG(LOG_INFO, 0, 6, "Local network address: <ipaddress>%s</ipaddress>", text);
}

} // namespace

NETWORK_ADDRESS TcpLinkAddress(RTS_UI16 usPort, RTS_UI32 ulAddressNet)
{
    NETWORK_ADDRESS a = {};
    a.nLength = BLKDRV_TCP_LINK_LEN;
    EncodeTcpLinkAddress(a.address, sizeof(a.address), usPort, ulAddressNet);
    return a;
}

RTS_UI16 TcpLinkPort(const NETWORK_ADDRESS &a)
{
    RTS_UI16 port = 0;
    // The decoder takes null for the part that is not wanted; TcpLinkIp does the same for the
    // port.
    DecodeTcpLinkAddress(a.address, sizeof(a.address), &port, nullptr);
    return port;
}

RTS_UI32 TcpLinkIp(const NETWORK_ADDRESS &a)
{
    RTS_UI32 ip = 0;
    DecodeTcpLinkAddress(a.address, sizeof(a.address), nullptr, &ip);
    return ip;
}

// Both lengths must be six, so two empty addresses do not count as equal.
bool TcpLinkEquals(const NETWORK_ADDRESS &a, const NETWORK_ADDRESS &b)
{
    return a.nLength == BLKDRV_TCP_LINK_LEN && b.nLength == BLKDRV_TCP_LINK_LEN && memcmp(a.address, b.address, BLKDRV_TCP_LINK_LEN) == 0;
}

void TcpAddressText(RTS_UI32 ulAddressNet, char *psz, RTS_SIZE n)
{
    // Network order already has the first octet at the lowest memory address, so the bytes print
    // without a swap on any CPU: 7F 00 00 01 gives 127.0.0.1.
    const RTS_UI8 *b = reinterpret_cast<const RTS_UI8 *>(&ulAddressNet);
    CMUtlsnprintf(psz, n, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Only a failing pool makes the start fail. A missing peer table or a refused router registration
// leaves the driver running with less. The early returns set the handle to RTS_INVALID_HANDLE,
// which TcpRelease relies on.
RTS_RESULT TcpStartup(RTS_UI16 usDefaultMaxServer)
{
    RTS_I32 v = ReadInt("MaxServerConnections", usDefaultMaxServer);
    // Clamped before the cast, which would otherwise turn 70000 into 4464.
    g_tcp.usMaxServer = static_cast<RTS_UI16>(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));

    RTS_RESULT r = ERR_OK;
    g_tcp.hConnPool = MemPoolCreateStatic(sizeof(TCP_CONNECTION), sizeof(g_tcp.connArea), g_tcp.connArea, &r);
    if (g_tcp.hConnPool == RTS_INVALID_HANDLE || g_tcp.hConnPool == nullptr) {
        g_tcp.hConnPool = RTS_INVALID_HANDLE;
        // Should the pool call report ERR_OK along with an unusable handle, the caller must still
        // see a failure.
        return r != ERR_OK ? r : ERR_NOMEMORY;
    }
    g_tcp.hListenPool = MemPoolCreateDynamic(kCmp, 1, sizeof(TCP_LISTENER), &r);
    if (g_tcp.hListenPool == RTS_INVALID_HANDLE || g_tcp.hListenPool == nullptr) {
        g_tcp.hListenPool = RTS_INVALID_HANDLE;
        return r != ERR_OK ? r : ERR_NOMEMORY;
    }

    g_tcp.bClient = ReadInt("EnableClient", 1) != 0;
    g_tcp.bServer = ReadInt("EnableServer", 0) != 0;
    if (g_tcp.bServer) {
        g_tcp.usListenPort = static_cast<RTS_UI16>(ReadInt("ListenPort", BLKDRV_TCP_DEFAULT_PORT));
        // Dated back by one full retry interval, so the first listen attempt counts as due at
        // once.
        g_tcp.ulLastListen = SysTimeGetMs() - TCP_LISTEN_RETRY_MS;
        // Two entries per permitted server connection: 6 connections give 12. The count returns to
        // 0 if the allocation fails, so it does not promise entries that do not exist.
        g_tcp.nPeers = 2u * g_tcp.usMaxServer;
        if (g_tcp.nPeers > 0) {
            g_tcp.pPeers = static_cast<TCP_PEER_MEMORY *>(SysMemAllocData(kCmp, g_tcp.nPeers * sizeof(TCP_PEER_MEMORY), &r));
            if (g_tcp.pPeers == nullptr)
                g_tcp.nPeers = 0;
            else
                memset(g_tcp.pPeers, 0, g_tcp.nPeers * sizeof(TCP_PEER_MEMORY));
        }
    } else {
        g_tcp.usListenPort = 0;
        TCP_LOG(LOG_INFO, 0, 27, "Server is disabled");
    }

    v = ReadInt("InactivityTimeout", TCP_INACTIVITY_DEFAULT_S);
    if (v < 0)
        v = 0;
    // 0x7FFFFFFF / 1000 is 2147483, so the product in milliseconds stays within 31 bits.
    if (v > 0x7FFFFFFF / 1000)
        v = 0x7FFFFFFF / 1000;
    g_tcp.ulTimeoutMs = static_cast<RTS_UI32>(v) * 1000u;
    g_tcp.ulFirstTimeoutMs = g_tcp.ulTimeoutMs / 3u;
    // Must be known before CreateListeners and SetPeerFilter, which both branch on it.
    g_tcp.bLocalOnly = ReadInt("LocalAccessOnly", 0) != 0;
    if (g_tcp.bServer)
        CreateListeners();
    SetPeerFilter();
    if (g_tcp.bServer && g_tcp.ulPeerFilter == 0)
        TCP_LOG(LOG_WARNING, 0, 0, "TCP server on port <port>%d</port> accepts any peer", static_cast<int>(g_tcp.usListenPort));
    SetLocalAddress();
    g_tcp.ownLink = TcpLinkAddress(g_tcp.usListenPort, g_tcp.ulLocalAddress);

    char name[NETWORK_INTERFACE_NAME_LEN];
    RTS_I32 len = sizeof(name);
    if (SettgGetStringValue(kCmp, "Name", name, &len, "BlkDrvTcp", 0) != ERR_OK)
        CMUtlSafeStrCpy(name, sizeof(name), "BlkDrvTcp");
    name[NETWORK_INTERFACE_NAME_LEN - 1] = 0;
    if (!g_tcp.bClient)
        TCP_LOG(LOG_INFO, 0, 28, "Client is disabled");
    // With both roles off the start succeeds without an interface; hNetwork keeps the invalid
    // value from CH_INIT and TcpRelease has nothing to unregister.
    if (!g_tcp.bClient && !g_tcp.bServer)
        return ERR_OK;
    NETWORK_INTERFACE_INFO info = {};
    info.pfSend = BlkDrvTcpSend;
    info.hDriver = BLKDRV_TCP_DRIVER_HANDLE;
    info.nMaxBlockSize = BLKDRV_TCP_MAX_DATAGRAM;
    info.nAddrBitLength = 8 * BLKDRV_TCP_LINK_LEN;
    info.networkAddr = g_tcp.ownLink;
    memcpy(info.szName, name, sizeof(info.szName));
    info.szName[NETWORK_INTERFACE_NAME_LEN - 1] = 0;
    info.usBlkDrvType = BLKDRV_TYPE_TCP;
    RTS_UI64 h = ROUTER_INVALID_NETWORK;
    if (RouterRegisterNetworkInterface2(&info, &h) != ERR_OK || h == ROUTER_INVALID_NETWORK) {
        TCP_LOG(LOG_ERROR, 1, 5, "Failed to register block driver instance");
        h = ROUTER_INVALID_NETWORK;
    }
    g_tcp.hNetwork = h;
    return ERR_OK;
}

// The interface goes first, so the router has no registered send function left when the pools are
// deleted. Handles and pointers are reset on the way, which makes a second call harmless. The
// communication task must have ended before.
void TcpRelease(void)
{
    if (g_tcp.hNetwork != ROUTER_INVALID_NETWORK)
        RouterUnregisterNetworkInterface(g_tcp.hNetwork);
    g_tcp.hNetwork = ROUTER_INVALID_NETWORK;
    if (g_tcp.hListenPool != RTS_INVALID_HANDLE) {
        // Fetches the first block anew each time, because the current one goes back to the pool
        // and cannot lead to its successor.
        while (auto *p = static_cast<TCP_LISTENER *>(MemPoolGetFirstBlock(g_tcp.hListenPool, nullptr))) {
            if (p->hSocket != RTS_INVALID_HANDLE)
                SysSockClose(p->hSocket);
            MemPoolRemoveUsedBlock(p);
            MemPoolPutBlock(p);
        }
        MemPoolDelete(g_tcp.hListenPool, kCmp);
        g_tcp.hListenPool = RTS_INVALID_HANDLE;
    }
    if (g_tcp.hConnPool != RTS_INVALID_HANDLE) {
        MemPoolLock(g_tcp.hConnPool);
        while (auto *p = static_cast<TCP_CONNECTION *>(MemPoolGetFirstBlock(g_tcp.hConnPool, nullptr))) {
            TcpCloseSocket(p);
            MemPoolRemoveUsedBlock(p);
            MemPoolPutBlock(p);
        }
        g_tcp.nAccepted = 0;
        // Released before the pool it belongs to is deleted.
        MemPoolUnlock(g_tcp.hConnPool);
        MemPoolDelete(g_tcp.hConnPool, kCmp);
        g_tcp.hConnPool = RTS_INVALID_HANDLE;
    }
    if (g_tcp.pPeers != nullptr)
        SysMemFreeData(kCmp, g_tcp.pPeers);
    g_tcp.pPeers = nullptr;
    g_tcp.nPeers = 0;
}
