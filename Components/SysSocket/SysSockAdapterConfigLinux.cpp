// Adapter address configuration: permission per adapter from [SysSocket] "Adapter.n.*", the veto and
// done events around each change, the start-up configuration, and the ioctl changes of address, mask
// and default gateway.
#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace syssock;

namespace {

// Indexed by the kEvt constants below. RTS_INVALID_HANDLE marks an event that does not exist, and
// Post then does nothing, so the change functions also work before AdapterConfigCreateEvents and
// after AdapterConfigDeleteEvents.
RTS_HANDLE s_hEvents[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};

// The order must match the ids array in AdapterConfigCreateEvents, because both are used as
// positions in s_hEvents. Swapping two names here alone would post the wrong event.
enum { kEvtPrepareIp, kEvtIpDone, kEvtPrepareGw, kEvtGwDone };

// Every caller's buffer must hold 40 bytes, since the size is fixed here. The longest key in use
// fits: "Adapter." has 8 characters, an int at most 11, the dot 1 and "EnableSetIpAndMask" 18,
// which makes 38 plus the terminator.
void Key(char *buf, int n, const char *name) { snprintf(buf, 40, "%s.%d.%s", "Adapter", n, name); }

/* The name of configuration n; false when it has neither key. */
bool ConfigName(int n, RTS_WCHAR *pwName, RTS_SIZE nChars)
{
    char key[40];
    Key(key, n, "NameUnicode");
    RTS_I32 len = (RTS_I32)nChars;
    pwName[0] = 0;
    // "NameUnicode" wins over "Name" when both exist. A key that is present but empty still
    // returns true with an empty name, so callers skip that number and go on counting. With
    // numbers 0, 1 and 3 configured, the loops stop at 2 and do not reach 3.
    if (g_settings.getWString(SYSSOCKET_COMPONENT_NAME, key, pwName, &len, nullptr, 0) == ERR_OK)
        return true;
    Key(key, n, "Name");
    char name[ADAPTER_NAME_CHARS];
    len = sizeof(name);
    if (g_settings.getString(SYSSOCKET_COMPONENT_NAME, key, name, &len, "", 0) == ERR_OK) {
        name[sizeof(name) - 1] = 0;
        CToW(name, pwName, nChars);
        return true;
    }
    pwName[0] = 0;
    return false;
}

/* Dotted text of key n.name converted; false when missing or not an address (empty text is 0.0.0.0). */
bool ConfigAddress(int n, const char *name, RTS_UI32 *pAddr, bool *pbPresent)
{
    char key[40], text[64];
    Key(key, n, name);
    RTS_I32 len = sizeof(text);
    *pbPresent = g_settings.getString(SYSSOCKET_COMPONENT_NAME, key, text, &len, "", 0) == ERR_OK;
    // A missing key and unreadable text both return false; pbPresent tells them apart, which
    // AdapterConfigStartup needs to decide whether the adapter is configured at all.
    if (!*pbPresent)
        return false;
    text[sizeof(text) - 1] = 0;
    if (text[0] == 0) {
        *pAddr = 0;
        return true;
    }
    return SysSockInetAddr(text, pAddr) == ERR_OK;
}

/* Interface name as single-byte text of at most 15 characters; false when it does not fit. */
bool IfName(const RTS_WCHAR *pw, char *out)
{
    RTS_SIZE n = WLen(pw);
    // IFNAMSIZ is 16 and includes the terminator, so a name of 15 characters passes and one of 16
    // is refused instead of being cut, which could name a different interface. The loop below runs
    // to i == n in order to copy the terminator too.
    if (n >= IFNAMSIZ)
        return false;
    for (RTS_SIZE i = 0; i <= n; i++)
        out[i] = (char)(pw[i] > 0xFF ? '?' : pw[i]);
    return true;
}

void Post(int idx, RTS_UI16 paramId, void *p)
{
    if (s_hEvents[idx] != RTS_INVALID_HANDLE)
        g_events.post2(s_hEvents[idx], paramId, EVTVERSION_SysSocket, p);
}

// The address is stored as it comes, so it must already be in network byte order. Building a
// sockaddr_in and copying it over also clears the padding and whatever the request held there
// before.
void SetAddrIn(struct sockaddr *sa, RTS_UI32 addr)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(sa, &sin, sizeof(sin));
}

/* Runs fn with the first interface whose address as dotted text equals pszIPAddress. */
template <typename Fn>
RTS_RESULT WithInterfaceByAddress(const char *pszFunc, const char *pszIPAddress, Fn fn)
{
    // SIOCGIFCONF and the requests made by fn need some socket to act on; a datagram socket serves
    // without any traffic. It is closed after fn returns, so fn must not keep the descriptor.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: socket:%s", pszFunc, strerror(errno));
        return ERR_FAILED;
    }
    // Bounds the search: with the 40 byte ifreq of 64-bit Linux, 1024 / 40 gives 25 entries. The
    // kernel replaces ifc_len with the number of bytes it filled in, from which the entry count is
    // computed.
    struct ifreq reqs[1024 / sizeof(struct ifreq)];
    struct ifconf conf = {};
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    RTS_RESULT r = ERR_FAILED;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: ioctl(SIOCGIFCONF):%s", pszFunc, strerror(errno));
    } else {
        const size_t n = (size_t)conf.ifc_len / sizeof(struct ifreq);
        for (size_t i = 0; i < n; i++) {
            char text[INET_ADDRSTRLEN];
            AddrText(((struct sockaddr_in *)(void *)&reqs[i].ifr_addr)->sin_addr.s_addr, text, sizeof(text));
            if (strcmp(text, pszIPAddress) == 0) {
                // The entry already carries the interface name, so fn can reuse it for its own
                // ioctl. That overwrites the address in it, because address and netmask share one
                // union.
                r = fn(fd, reqs[i]);
                break;
            }
        }
    }
    if (close(fd) != 0)
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: %s: close:%s", pszFunc, strerror(errno));
    return r;
}

} // namespace

namespace syssock {

// The first configuration whose name matches decides, and later duplicates are not looked at. An
// adapter that is not listed, a missing key and a value other than 1 all mean no access. The same
// key also governs the gateway, since SysSockSetDefaultGateway asks here too.
RTS_RESULT AdapterPermission(const RTS_WCHAR *pwszAdapterName)
{
    RTS_WCHAR name[ADAPTER_NAME_CHARS];
    for (int n = 0; ConfigName(n, name, ADAPTER_NAME_CHARS); n++) {
        if (name[0] == 0 || WCmp(name, pwszAdapterName) != 0)
            continue;
        char key[40];
        Key(key, n, "EnableSetIpAndMask");
        RTS_I32 enable = 0;
        g_settings.getInt(SYSSOCKET_COMPONENT_NAME, key, &enable, 0, 0);
        return enable == 1 ? ERR_OK : ERR_NO_ACCESS_RIGHTS;
    }
    return ERR_NO_ACCESS_RIGHTS;
}

void AdapterConfigStartup()
{
    RTS_WCHAR name[ADAPTER_NAME_CHARS];
    for (int n = 0; ConfigName(n, name, ADAPTER_NAME_CHARS); n++) {
        if (name[0] == 0)
            continue;
        RTS_UI32 ip = 0, mask = 0, gw = 0;
        bool ipPresent, maskPresent, gwPresent;
        bool ipOk = ConfigAddress(n, "ipaddress", &ip, &ipPresent);
        // An adapter without an "ipaddress" key is left alone entirely, even if it has a gateway
        // key. If the key exists but cannot be converted, the address step is skipped and the
        // gateway is still tried.
        if (!ipPresent)
            continue;
        // Address and mask are applied together or not at all. This calls the OS function
        // directly, so no events are posted and the permission is not consulted; the gateway below
        // takes the path with both.
        if (ipOk && ConfigAddress(n, "subnetmask", &mask, &maskPresent))
            SysSockOSSetIpAddressAndNetMask(name, &ip, &mask);
        // Comes after the address because the kernel refuses a gateway that it cannot reach
        // through a configured network.
        if (ConfigAddress(n, "gateway", &gw, &gwPresent))
            SysSockSetDefaultGateway(name, &gw);
    }
}

void AdapterConfigCreateEvents()
{
    const RTS_UI32 ids[4] = {EVT_SysSocket_PrepareSetIpAndMask, EVT_SysSocket_SetIpAndMaskDone, EVT_SysSocket_PrepareSetDefaultGateway,
                             EVT_SysSocket_SetDefaultGatewayDone};
    for (int i = 0; i < 4; i++) {
        RTS_RESULT r;
        s_hEvents[i] = g_events.create(ids[i], SYSSOCKET_CMPID, &r);
    }
}

void AdapterConfigDeleteEvents()
{
    for (RTS_HANDLE &h : s_hEvents) {
        if (h != RTS_INVALID_HANDLE)
            g_events.remove(h);
        h = RTS_INVALID_HANDLE;
    }
}

} // namespace syssock

extern "C" {

RTS_RESULT SysSockSetIpAddressAndNetMask(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulIpAddress, RTS_UI32 *pulSubnetMask)
{
    if (pwszAdapterName == nullptr || pulIpAddress == nullptr || pulSubnetMask == nullptr)
        return ERR_PARAMETER;
    // Result starts as the permission and is then open to the handlers of the prepare event, whose
    // final value decides what happens. The address and mask travel as pointers, so a handler that
    // changes the values changes what is applied below.
    EVTPARAM_SysSocket_SetIpAndMask p = {pwszAdapterName, pulIpAddress, pulSubnetMask, AdapterPermission(pwszAdapterName)};
    Post(kEvtPrepareIp, EVTPARAMID_SysSocket_SetIpAndMask, &p);
    if (p.Result == ERR_OK)
        p.Result = SysSockOSSetIpAddressAndNetMask(pwszAdapterName, pulIpAddress, pulSubnetMask);
    else if (p.Result == ERR_ALREADY_DONE)
        p.Result = ERR_OK;
    // Posted after refusals and failures as well, so handlers must read Result. ERR_ALREADY_DONE,
    // with which a prepare handler reports that it made the change itself, has been turned into
    // ERR_OK by now.
    Post(kEvtIpDone, EVTPARAMID_SysSocket_SetIpAndMask, &p);
    return p.Result;
}

RTS_RESULT SysSockSetDefaultGateway(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulGateway)
{
    if (pwszAdapterName == nullptr || pulGateway == nullptr)
        return ERR_PARAMETER;
    // Same protocol as in SysSockSetIpAddressAndNetMask: permission as the starting result,
    // prepare event, change, done event.
    EVTPARAM_SysSocket_SetDefaultGateway p = {pwszAdapterName, pulGateway, AdapterPermission(pwszAdapterName)};
    Post(kEvtPrepareGw, EVTPARAMID_SysSocket_SetDefaultGateway, &p);
    if (p.Result == ERR_OK)
        p.Result = SysSockOSSetDefaultGateway(pwszAdapterName, pulGateway);
    else if (p.Result == ERR_ALREADY_DONE)
        p.Result = ERR_OK;
    Post(kEvtGwDone, EVTPARAMID_SysSocket_SetDefaultGateway, &p);
    return p.Result;
}

RTS_RESULT SysSockOSSetIpAddressAndNetMask(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulIpAddress, RTS_UI32 *pulSubnetMask)
{
    if (pwszAdapterName == nullptr || pulIpAddress == nullptr || pulSubnetMask == nullptr)
        return ERR_PARAMETER;
    char name[IFNAMSIZ];
    if (!IfName(pwszAdapterName, name))
        return ERR_NO_OBJECT;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return ERR_FAILED;
    struct ifreq req = {};
    memcpy(req.ifr_name, name, strlen(name) + 1);
    bool haveOld = true;
    struct sockaddr oldAddr = {};
    // The current address is kept for the way back. An interface without an address makes this
    // fail, which is logged but does not stop the change; there is then nothing to restore.
    if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockOSSetIpAddressAndNetMask: ioctl(%d,SIOCGIFADDR):%s", fd, strerror(errno));
        haveOld = false;
    } else {
        oldAddr = req.ifr_addr;
    }
    RTS_RESULT r = ERR_OK;
    SetAddrIn(&req.ifr_addr, *pulIpAddress);
    if (ioctl(fd, SIOCSIFADDR, &req) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockOSSetIpAddressAndNetMask: ioctl(%d,SIOCSIFADDR):%s", fd, strerror(errno));
        r = ERR_FAILED;
    } else if (*pulIpAddress != 0) {
        SetAddrIn(&req.ifr_netmask, *pulSubnetMask);
        if (ioctl(fd, SIOCSIFNETMASK, &req) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockOSSetIpAddressAndNetMask: ioctl(SIOCSIFNETMASK):%s", strerror(errno));
            r = ERR_FAILED;
            // Puts the former address back when the mask was refused. The call still returns
            // ERR_FAILED, whether or not this succeeds.
            if (haveOld) {
                req.ifr_addr = oldAddr;
                if (ioctl(fd, SIOCSIFADDR, &req) != 0)
                    LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockOSSetIpAddressAndNetMask: ioctl(%d,SIOCSIFADDR):%s", fd,
                            strerror(errno));
            }
        }
    }
    close(fd);
    return r;
}

RTS_RESULT SysSockOSSetDefaultGateway(const RTS_WCHAR *pwszAdapterName, RTS_UI32 *pulGateway)
{
    if (pwszAdapterName == nullptr || pulGateway == nullptr)
        return ERR_PARAMETER;
    char name[IFNAMSIZ];
    if (!IfName(pwszAdapterName, name))
        return ERR_NO_OBJECT;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return ERR_FAILED;
    // Destination 0 with mask 0 describes the default route. For deletion a gateway of 0 matches
    // whatever gateway the route has, and rt_dev limits the match to this device. It points to the
    // local name, which must live until the last ioctl.
    struct rtentry rt = {};
    SetAddrIn(&rt.rt_dst, 0);
    SetAddrIn(&rt.rt_gateway, 0);
    SetAddrIn(&rt.rt_genmask, 0);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    rt.rt_dev = name;
    /* Remove every default route of the device. */
    for (int guard = 0; guard < 64 && ioctl(fd, SIOCDELRT, &rt) == 0; guard++) {
    }
    RTS_RESULT r = ERR_OK;
    // Gateway 0 means that the adapter shall have no default route, so the removal above was the
    // whole job. Otherwise the same record is reused with the gateway filled in.
    if (*pulGateway != 0) {
        SetAddrIn(&rt.rt_gateway, *pulGateway);
        if (ioctl(fd, SIOCADDRT, &rt) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockOSSetDefaultGateway: ioctl(%d,SIOCADDRT):%s", fd, strerror(errno));
            r = ERR_FAILED;
        }
    }
    close(fd);
    return r;
}

RTS_RESULT SysSockSetIPAddress(const char *pszCard, const char *pszIPAddress)
{
    if (pszCard == nullptr || pszIPAddress == nullptr || strlen(pszCard) >= IFNAMSIZ)
        return ERR_PARAMETER;
    RTS_UI32 addr;
    if (SysSockInetAddr(pszIPAddress, &addr) != ERR_OK && strcmp(pszIPAddress, "0.0.0.0") != 0)
        return ERR_FAILED;
    /* Like the main functions, the direct change is limited to adapters that the settings permit. */
    RTS_WCHAR wName[IFNAMSIZ];
    // The length check above guarantees that the name fits here and in ifr_name. The zeroed
    // request supplies the terminator that strncpy leaves out for a name of 15 characters.
    CToW(pszCard, wName, IFNAMSIZ);
    if (AdapterPermission(wName) != ERR_OK)
        return ERR_NO_ACCESS_RIGHTS;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return ERR_FAILED;
    struct ifreq req = {};
    strncpy(req.ifr_name, pszCard, IFNAMSIZ - 1);
    SetAddrIn(&req.ifr_addr, addr);
    RTS_RESULT r = ERR_OK;
    if (ioctl(fd, SIOCSIFADDR, &req) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockSetIPAddress: ioctl(%d,SIOCSIFADDR):%s", fd, strerror(errno));
        r = ERR_FAILED;
    }
    close(fd);
    return r;
}

RTS_RESULT SysSockSetSubnetMask(const char *pszIPAddress, const char *pszSubnetMask)
{
    if (pszIPAddress == nullptr || pszSubnetMask == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 mask;
    if (SysSockInetAddr(pszSubnetMask, &mask) != ERR_OK)
        return ERR_FAILED;
    return WithInterfaceByAddress("SysSockSetSubnetMask", pszIPAddress, [&](int fd, struct ifreq &req) -> RTS_RESULT {
        RTS_WCHAR wName[IFNAMSIZ];
        CToW(req.ifr_name, wName, IFNAMSIZ);
        // The interface is known just by its address until here, so the permission can be checked
        // only now, with the name the kernel returned.
        if (AdapterPermission(wName) != ERR_OK)
            return ERR_NO_ACCESS_RIGHTS;
        SetAddrIn(&req.ifr_netmask, mask);
        if (ioctl(fd, SIOCSIFNETMASK, &req) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockSetSubnetMask: ioctl(SIOCSIFNETMASK):%s", strerror(errno));
            return ERR_FAILED;
        }
        return ERR_OK;
    });
}

RTS_RESULT SysSockGetSubnetMask(const char *pszIPAddress, char *pszSubnetMask, RTS_I32 iMaxSubnetMask)
{
    if (pszIPAddress == nullptr || pszSubnetMask == nullptr || iMaxSubnetMask <= 0)
        return ERR_PARAMETER;
    return WithInterfaceByAddress("SysSockGetSubnetMask", pszIPAddress, [&](int fd, struct ifreq &req) -> RTS_RESULT {
        if (ioctl(fd, SIOCGIFNETMASK, &req) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetSubnetMask: ioctl(SIOCGIFNETMASK):%s", strerror(errno));
            return ERR_FAILED;
        }
        char text[INET_ADDRSTRLEN];
        AddrText(((struct sockaddr_in *)(void *)&req.ifr_netmask)->sin_addr.s_addr, text, sizeof(text));
        snprintf(pszSubnetMask, (size_t)iMaxSubnetMask, "%s", text);
        return ERR_OK;
    });
}

} // extern "C"
