// Interface slots of the UDP block driver: which slot an adapter takes, its sockets, registering
// and removing its router interface, and the periodic check of the adapter list.
#include "BlkDrvUdpInternal.h"
#include "CmpRouter.h"
#include "CMUtils.h"
#include "LogClasses.h"
#include "SysSem.h"
#include "SysTime.h"

#include <algorithm>
#include <stdio.h>
#include <string.h>

// Called by CloseSocket just before a slot's socket is closed, with the slot index and the router
// handle the slot had. After a failed registration that handle is ROUTER_INVALID_NETWORK. May stay
// null.
void (*g_pfUdpBeforeSocketClose)(RTS_I32 iSlot, RTS_UI64 hFormerNetwork) = nullptr;

namespace {

constexpr RTS_UI32 kAllOnes = 0xFFFFFFFFu;

RTS_UI32 ClassHostMask(RTS_UI32 ulAddr)
{
    RTS_UI32 first = ulAddr >> 24;
    if (first <= 126)
        return 0x00FFFFFFu;
    if (first == 127)
        return 0x000000FFu;
    if (first <= 191)
        return 0x0000FFFFu;
    return 0x000000FFu;
}

bool SameName(const RTS_WCHAR *a, const RTS_WCHAR *b)
{
    return a != nullptr && b != nullptr && a[0] != 0 && CMUtlwstrcmp(a, b) == 0;
}

bool IsLocal(const UDP_SLOT &s) { return s.ulOwnAddr == BLKDRVUDP_LOCALHOST && s.pAdapter == nullptr; }

/* The slot an adapter (address, mask, name) takes, or -1. */
int FindSlot(RTS_UI32 ulAddr, RTS_UI32 ulMask, const RTS_WCHAR *pwszName)
{
    for (int i = 0; i < g_udp.nExcluded; i++) {
        const UDP_EXCLUDED &e = g_udp.pExcluded[i];
        RTS_UI32 m = e.ulMask != BLKDRVUDP_NO_MASK ? e.ulMask : ulMask;
        if (SameName(e.wszName, pwszName) || (e.ulAddr != 0 && (e.ulAddr == ulAddr || e.ulAddr == (ulAddr & m))))
            return -1;
    }
    for (int i = 0; i < g_udp.nConfigured; i++) {
        const UDP_SLOT &s = g_udp.pSlots[i];
        if (SameName(s.wszCfgAdapter, pwszName))
            return i;
        // A slot held by the local interface still counts as open, so a real adapter can displace
        // it, unless the slot was configured for 127.0.0.1.
        bool open = s.ulOwnAddr == 0 || (IsLocal(s) && s.ulCfgAddr != BLKDRVUDP_LOCALHOST);
        if (!open)
            continue;
        RTS_UI32 m = s.ulCfgMask != BLKDRVUDP_NO_MASK ? s.ulCfgMask : ulMask;
        // An entry with address 0, mask 0 and no names takes any adapter. A slot configured with
        // an adapter name is never matched by address.
        bool wildcard = s.ulCfgAddr == 0 && s.ulCfgMask == 0 && s.wszCfgAdapter[0] == 0 && s.szCfgName[0] == 0;
        if (s.wszCfgAdapter[0] == 0 && (wildcard || s.ulCfgAddr == ulAddr || s.ulCfgAddr == (ulAddr & m)))
            return i;
    }
    for (int i = g_udp.nConfigured; i < g_udp.nSlots; i++) {
        const UDP_SLOT &s = g_udp.pSlots[i];
        if (s.ulOwnAddr == 0 || IsLocal(s))
            return i;
    }
    return -1;
}

/* A configured wildcard entry makes the free slots behind the configured ones use mask 0.0.0.0. */
bool WildcardConfigured()
{
    for (int i = 0; i < g_udp.nConfigured; i++) {
        const UDP_SLOT &s = g_udp.pSlots[i];
        if (s.ulCfgAddr == 0 && s.ulCfgMask == 0 && s.wszCfgAdapter[0] == 0 && s.szCfgName[0] == 0)
            return true;
    }
    return false;
}

void CloseSocket(int iSlot, RTS_HANDLE *ph, RTS_UI64 hFormerNetwork)
{
    // The handle is taken out of the slot before the socket is closed, so the slot never holds a
    // closed descriptor.
    RTS_HANDLE h = *ph;
    *ph = RTS_INVALID_HANDLE;
    if (h == RTS_INVALID_HANDLE)
        return;
    if (g_pfUdpBeforeSocketClose != nullptr)
        g_pfUdpBeforeSocketClose(iSlot, hFormerNetwork);
    SysSockClose(h);
}

RTS_HANDLE NewSocket(bool bReuse, RTS_RESULT *pResult)
{
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_IP, pResult);
    if (h == RTS_INVALID_HANDLE)
        return h;
    RTS_I32 v = 65536;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVBUF, reinterpret_cast<char *>(&v), sizeof(v));
    v = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, reinterpret_cast<char *>(&v), sizeof(v));
    if (bReuse)
        SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char *>(&v), sizeof(v));
    // v is still 1 here, which turns non-blocking mode on. Without it ReadOne could hang while
    // holding the driver lock, and SendOne would not see a would-block result.
    SysSockIoctl(h, SOCKET_FIONBIO, &v);
    return h;
}

RTS_RESULT Bind(RTS_HANDLE h, RTS_UI32 ulAddr, RTS_UI32 ulPort)
{
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(static_cast<RTS_UI16>(ulPort));
    a.sin_addr = SysSockHtonl(ulAddr);
    return SysSockBind(h, &a, sizeof(a));
}

/* Opens the sockets of a slot; false (logged) when no port could be bound. */
bool OpenSockets(int iSlot)
{
    UDP_SLOT &s = g_udp.pSlots[iSlot];
    bool configured = s.iCfgPortIndex >= 0;
    RTS_UI32 first = configured ? static_cast<RTS_UI32>(s.iCfgPortIndex) : static_cast<RTS_UI32>(g_udp.iDefaultPortIndex);
    int tries = configured ? 1 : 4;
    // A configured port index is tried alone. Otherwise all four are tried, starting at the
    // default and wrapping round: default 2 gives ports 1742, 1743, 1740, 1741.
    for (int t = 0; t < tries; t++) {
        RTS_UI32 p = (first + static_cast<RTS_UI32>(t)) & 3;
        RTS_UI32 port = BLKDRVUDP_BASE_PORT + p;
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = NewSocket(false, &r);
        if (h == RTS_INVALID_HANDLE) {
            UdpLog(LOG_ERROR, r, 8, "Failed to create a receive socket");
            return false;
        }
        RTS_UI32 bindAddr = g_udp.iBindOption == 1 ? 0 : s.ulOwnAddr;
        r = Bind(h, bindAddr, port);
        // With bind option 2 a taken port gets a second try with address reuse. The option has to
        // be set before binding, hence the new socket.
        if (r != ERR_OK && g_udp.iBindOption == 2) {
            SysSockClose(h);
            h = NewSocket(true, &r);
            if (h == RTS_INVALID_HANDLE) {
                UdpLog(LOG_ERROR, r, 8, "Failed to create a receive socket");
                return false;
            }
            r = Bind(h, bindAddr, port);
        }
        RTS_HANDLE hBc = RTS_INVALID_HANDLE;
        if (r == ERR_OK && g_udp.iBindOption == 2 && s.ulRemoteAddr == 0 && s.ulOwnAddr != BLKDRVUDP_LOCALHOST) {
            hBc = NewSocket(true, &r);
            if (hBc == RTS_INVALID_HANDLE) {
                SysSockClose(h);
                UdpLog(LOG_ERROR, r, 8, "Failed to create a receive socket");
                return false;
            }
            r = Bind(hBc, s.ulOwnAddr | s.ulHostMask, port);
        }
        // The slot gets its handles and port index only when all binds succeeded on the same port;
        // otherwise what was opened is closed and the next port is tried.
        if (r == ERR_OK) {
            s.hSocket = h;
            s.hBcSocket = hBc;
            s.ulPortIndex = p;
            return true;
        }
        SysSockClose(h);
        if (hBc != RTS_INVALID_HANDLE)
            SysSockClose(hBc);
    }
    char ip[20];
    UdpLog(LOG_WARNING, ERR_FAILED, 7, "No free receive-port found for network interface: <ipaddress>%s</ipaddress>!",
           UdpIpText(s.ulOwnAddr, ip, sizeof(ip)));
    return false;
}

void Unregister(UDP_SLOT &s)
{
    RTS_UI64 h = s.hNetwork;
    s.hNetwork = ROUTER_INVALID_NETWORK;
    if (h != ROUTER_INVALID_NETWORK)
        RouterUnregisterNetworkInterface(h);
}

} // namespace

// Clears the run-time state and leaves the configured fields alone, so the slot can be taken again
// with its settings. It closes nothing: sockets and router interface must be gone before the call.
void UdpSlotReset(UDP_SLOT *pSlot)
{
    pSlot->ulOwnAddr = 0;
    pSlot->ulHostMask = 0;
    pSlot->ulAdapterMask = 0;
    pSlot->usAddrLen = 0;
    pSlot->usHostBits = 0;
    pSlot->ulPortIndex = 0;
    pSlot->hNetwork = ROUTER_INVALID_NETWORK;
    pSlot->hSocket = RTS_INVALID_HANDLE;
    pSlot->hBcSocket = RTS_INVALID_HANDLE;
    pSlot->pAdapter = nullptr;
}

/* Removes a slot: the router interface goes first. RouterUnregisterNetworkInterface takes the
   router lock, so once it returns no send of the router runs through this slot or will start;
   only then are the sockets closed, so a descriptor number reused by the system can never receive
   a datagram meant for this slot. */
void UdpRemoveSlot(RTS_I32 i)
{
    UDP_SLOT &s = g_udp.pSlots[i];
    // Saved first, because Unregister clears the field and CloseSocket still has to pass the
    // handle on.
    RTS_UI64 h = s.hNetwork;
    Unregister(s);
    CloseSocket(i, &s.hBcSocket, h);
    CloseSocket(i, &s.hSocket, h);
    UdpSlotReset(&s);
}

bool UdpAdapterUsable(const ADAPTER_INFO *p)
{
    return (p->ulFlags & ADAPTER_FLAG_PRESENT) != 0 && (p->ulFlags & ADAPTER_FLAG_DOWN) == 0 && p->ulIpAddress != 0 &&
           p->ulIpAddress != kAllOnes;
}

// Takes addresses in host byte order; a null pAdapter stands for the local interface. A bad mask,
// an unsuitable PPP address or a failed bind resets the slot, so the adapter is tried again at the
// next check. The address and host mask must be in the slot before OpenSockets, which binds with
// them.
void UdpRegisterAdapter(RTS_UI32 ulAddr, RTS_UI32 ulMask, ADAPTER_INFO *pAdapter)
{
    int i = FindSlot(ulAddr, ulMask, pAdapter != nullptr ? pAdapter->pwszName : nullptr);
    if (i < 0)
        return;
    UDP_SLOT &s = g_udp.pSlots[i];
    if (IsLocal(s))
        UdpRemoveSlot(i);
    s.ulOwnAddr = ulAddr;
    s.ulAdapterMask = ulMask;
    s.pAdapter = pAdapter;
    RTS_UI32 hostMask;
    if (s.ulCfgMask != BLKDRVUDP_NO_MASK)
        hostMask = ~s.ulCfgMask;
    else if (i >= g_udp.nConfigured && WildcardConfigured())
        hostMask = kAllOnes;
    else if (ulMask == kAllOnes)
        hostMask = ClassHostMask(ulAddr);
    else
        hostMask = ~ulMask;
    bool valid = false;
    RTS_UI32 bits = UdpHostBits(hostMask, &valid);
    if (!valid) {
        UdpLog(LOG_ERROR, ERR_FAILED, 4, "Invalid network mask for interface <name>%s</name>", s.szCfgName);
        UdpSlotReset(&s);
        return;
    }
    s.ulHostMask = hostMask;
    s.usHostBits = static_cast<RTS_UI16>(bits);
    // Host bits plus two port bits, rounded up to bytes: 8 host bits give 17 / 8 = 2 bytes, 16
    // give 3 and 32 give 5. BlkDrvUdpSend rejects any other non-zero length.
    s.usAddrLen = static_cast<RTS_UI16>((bits + 9) / 8);
    if (pAdapter != nullptr && pAdapter->usKind == ADAPTER_KIND_PPP) {
        // A PPP adapter is served only with a configured peer address, which must lie in the same
        // network as the adapter.
        if (s.ulRemoteAddr == 0) {
            UdpSlotReset(&s);
            return;
        }
        if (((ulAddr ^ s.ulRemoteAddr) & ~hostMask) != 0) {
            UdpLog(LOG_ERROR, ERR_FAILED, 10, "PPPRemoteAddress does not match with IP address and network mask");
            UdpSlotReset(&s);
            return;
        }
    }
    if (!OpenSockets(i)) {
        UdpSlotReset(&s);
        return;
    }
    char ip[20], mask[20];
    UdpLog(LOG_INFO, 0, 6, "Network interface: <ipaddress>%s</ipaddress>, subnetmask <subnetmask>%s</subnetmask>",
           UdpIpText(ulAddr, ip, sizeof(ip)), UdpIpText(~hostMask, mask, sizeof(mask)));
    NETWORK_INTERFACE_INFO info = {};
    info.pfSend = BlkDrvUdpSend;
    // The index comes back as hDriver in BlkDrvUdpSend, so a slot must not move within the table
    // while it is registered.
    info.hDriver = static_cast<RTS_UI64>(i);
    info.nMaxBlockSize = BLKDRVUDP_MAX_BLOCK;
    info.nAddrBitLength = bits + 2;
    info.networkAddr = UdpLinkAddress(ulAddr, hostMask, bits, s.ulPortIndex);
    if (s.szCfgName[0] != 0)
        CMUtlsnprintf(info.szName, sizeof(info.szName), "%s", s.szCfgName);
    else if (pAdapter == nullptr)
        CMUtlsnprintf(info.szName, sizeof(info.szName), "ether local");
    else
        CMUtlsnprintf(info.szName, sizeof(info.szName), "ether %d", static_cast<int>(pAdapter->ulNumber));
    info.szName[NETWORK_INTERFACE_NAME_LEN - 1] = 0;
    info.usBlkDrvType = BLKDRV_TYPE_UDP;
    RTS_UI64 h = ROUTER_INVALID_NETWORK;
    RTS_RESULT r = RouterRegisterNetworkInterface2(&info, &h);
    if (r != ERR_OK || h == ROUTER_INVALID_NETWORK) {
        // The slot keeps its address and pAdapter although its sockets are closed, so
        // CheckAdapters still regards the adapter as held. Step 4 of that function releases such
        // slots.
        s.hNetwork = ROUTER_INVALID_NETWORK;
        CloseSocket(i, &s.hBcSocket, ROUTER_INVALID_NETWORK);
        CloseSocket(i, &s.hSocket, ROUTER_INVALID_NETWORK);
        return;
    }
    s.hNetwork = h;
    /* Anyone on the adapter's network may send datagrams into the router: say so once. */
    if (pAdapter != nullptr && (ulAddr >> 24) != 127 && !g_udp.bOpenWarningDone) {
        // ip was filled by UdpIpText in the log call further up, so that call has to stay ahead of
        // this one.
        g_udp.bOpenWarningDone = 1;
        UdpLog(LOG_WARNING, 0, 0, "UDP block driver reachable from any node on <ipaddress>%s</ipaddress>", ip);
    }
}

namespace {

// The all-ones mask leads to ClassHostMask, which gives 8 host bits for 127.x unless the slot has
// a configured mask. The null adapter is what IsLocal recognises.
void RegisterLocal() { UdpRegisterAdapter(BLKDRVUDP_LOCALHOST, kAllOnes, nullptr); }

bool ListedAdapter(const ADAPTER_INFO *p)
{
    return UdpAdapterUsable(p) && SysSockNtohl(p->ulIpAddress) != BLKDRVUDP_LOCALHOST && p->ulSubnetMask != kAllOnes;
}

bool LocalConfiguredFree()
{
    for (int i = 0; i < g_udp.nConfigured; i++)
        if (g_udp.pSlots[i].ulCfgAddr == BLKDRVUDP_LOCALHOST && g_udp.pSlots[i].ulOwnAddr == 0)
            return true;
    return false;
}

} // namespace

void UdpStartupRegister(void)
{
    if (g_udp.pSlots == nullptr)
        return;
    // Sorting by address makes the slot order independent of the order in which the system lists
    // its adapters. Up to 30 adapters are sorted; UdpAdapterCheck below picks up the rest.
    if (g_udp.iSortAtStartup == 1) {
        SysSockAdapterListLock();
        ADAPTER_INFO *list[30];
        int n = 0;
        RTS_RESULT r;
        for (ADAPTER_INFO *p = SysSockGetFirstAdapterInfo(&r); p != nullptr && n < 30; p = SysSockGetNextAdapterInfo(p, &r))
            if (ListedAdapter(p))
                list[n++] = p;
        std::stable_sort(list, list + n, [](const ADAPTER_INFO *a, const ADAPTER_INFO *b) {
            return SysSockNtohl(a->ulIpAddress) < SysSockNtohl(b->ulIpAddress);
        });
        for (int i = 0; i < g_udp.nConfigured; i++)
            if (g_udp.pSlots[i].ulCfgAddr == BLKDRVUDP_LOCALHOST) {
                RegisterLocal();
                break;
            }
        for (int i = 0; i < n; i++)
            UdpRegisterAdapter(SysSockNtohl(list[i]->ulIpAddress), SysSockNtohl(list[i]->ulSubnetMask), list[i]);
        // Released first, because UdpAdapterCheck takes the same lock itself.
        SysSockAdapterListUnlock();
    }
    UdpAdapterCheck();
}

/* Under the adapter list lock. */
static void CheckAdapters(void)
{
    g_udp.ulLastCheckMs = SysTimeGetMs();
    bool removed = false;
    /* 1. Slots whose adapter vanished or changed. */
    for (int i = 0; i < g_udp.nSlots; i++) {
        UDP_SLOT &s = g_udp.pSlots[i];
        const ADAPTER_INFO *p = s.pAdapter;
        if (p == nullptr)
            continue;
        bool gone = !UdpAdapterUsable(p) || SysSockNtohl(p->ulIpAddress) != s.ulOwnAddr;
        // A changed subnet mask matters only where the host mask was derived from it. Slots with a
        // configured mask, an adapter mask of all ones or the wildcard rule got their host mask
        // elsewhere, so comparing them would remove them at each check.
        if (!gone && s.ulCfgMask == BLKDRVUDP_NO_MASK && s.ulAdapterMask != kAllOnes && SysSockNtohl(p->ulSubnetMask) != ~s.ulHostMask &&
            !(i >= g_udp.nConfigured && WildcardConfigured()))
            gone = true;
        if (gone) {
            UdpRemoveSlot(i);
            removed = true;
        }
    }
    /* 2. Usable adapters no slot holds yet. */
    RTS_RESULT r;
    for (ADAPTER_INFO *p = SysSockGetFirstAdapterInfo(&r); p != nullptr; p = SysSockGetNextAdapterInfo(p, &r)) {
        if (!ListedAdapter(p))
            continue;
        bool held = false;
        for (int i = 0; i < g_udp.nSlots && !held; i++)
            held = g_udp.pSlots[i].pAdapter == p;
        if (!held)
            UdpRegisterAdapter(SysSockNtohl(p->ulIpAddress), SysSockNtohl(p->ulSubnetMask), p);
    }
    /* 3. The local interface: only while no adapter is in use (or when configured for it). */
    int L = -1, O = -1;
    for (int i = 0; i < g_udp.nSlots; i++) {
        const UDP_SLOT &s = g_udp.pSlots[i];
        if (s.ulOwnAddr == 0 || s.ulRemoteAddr != 0)
            continue;
        if (s.ulOwnAddr == BLKDRVUDP_LOCALHOST) {
            if (L < 0)
                L = i;
        } else if (O < 0) {
            O = i;
        }
    }
    if ((L < 0 && O < 0) || LocalConfiguredFree()) {
        RegisterLocal();
    } else if (L >= 0 && O >= 0 && g_udp.pSlots[L].ulCfgAddr != BLKDRVUDP_LOCALHOST) {
        UdpRemoveSlot(L);
        removed = true;
    }
    /* 4. Adapters whose registration failed are tried again at the next check. */
    if (removed) {
        for (int i = 0; i < g_udp.nSlots; i++) {
            UDP_SLOT &s = g_udp.pSlots[i];
            // These slots hold an adapter without a router interface. Once they are released, the
            // adapter no longer counts as held and step 2 of the next check registers it afresh.
            if (s.pAdapter != nullptr && s.hNetwork == ROUTER_INVALID_NETWORK)
                UdpRemoveSlot(i);
        }
    }
}

// Does not take the driver lock itself. Start-up and the task call it with that lock held, so the
// order is driver lock first, adapter list lock second.
void UdpAdapterCheck(void)
{
    if (g_udp.pSlots == nullptr)
        return;
    /* The adapter records are read while no update rewrites them. */
    SysSockAdapterListLock();
    CheckAdapters();
    SysSockAdapterListUnlock();
}

void UdpCheckIfDue(void)
{
    if (g_udp.iUpdateCycleS <= 0)
        return;
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x1400 is 0x1500 = 5376 ms, which is due for a cycle of 5 seconds.
    if (SysTimeGetMs() - g_udp.ulLastCheckMs > static_cast<RTS_UI32>(g_udp.iUpdateCycleS) * 1000u)
        UdpAdapterCheck();
}
