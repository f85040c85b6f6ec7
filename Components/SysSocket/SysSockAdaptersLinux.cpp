// The network adapter list: refreshed from getifaddrs, with the default gateway from /proc/net/route,
// the DNS servers from /etc/resolv.conf and the dynamic-interface list; enumeration, the address of a
// named adapter and the fully qualified host name.
#include "SysSocketInternal.h"
#include "CMUtils.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netpacket/packet.h>

using namespace syssock;

namespace {

// kTakenAddress and kNotSeen describe one pass of Update and are reset at its start. The two owner
// bits last as long as the entry and tell AdaptersExit2 which name buffers to free.
constexpr RTS_UI32 kTakenAddress = 0x1; /* update flags of an entry */
constexpr RTS_UI32 kNotSeen = 0x2;
constexpr RTS_UI32 kOwnsWide = 0x4;
constexpr RTS_UI32 kOwnsName = 0x8;

// Callers receive a pointer to the embedded info and hand it back to get the next adapter, so an
// entry must keep its address as long as the list exists. pNext is atomic because readers follow
// it while Update appends.
struct AdapterEntry {
    char *pszName;
    RTS_UI32 ulUpdateFlags;
    ADAPTER_INFO info;
    std::atomic<AdapterEntry *> pNext;
};

/* Entries are appended and never removed while the process runs, so readers walk the list without
   a lock. */
std::atomic<AdapterEntry *> s_pHead{nullptr};
// Not atomic because it is read and written under s_updateMutex alone; readers start at s_pHead.
AdapterEntry *s_pTail = nullptr;
std::atomic<bool> s_bListExists{false};
// Numbers count up from 0 in the order of first discovery. An adapter that vanishes and returns
// keeps its entry and thus its number.
RTS_UI32 s_ulNextNumber = 0;
bool s_bFirstUpdate = true;
// Limits the duplicate address warning to one for the whole process; AdaptersExit2 does not reset
// it.
bool s_bDuplicateWarned = false;
/* The hook task and the cycle task may update at once, and readers of the records hold it too. */
std::recursive_mutex s_updateMutex;
RTS_HANDLE s_hEvtAdapterInfo = RTS_INVALID_HANDLE;
/* Entries come from a pool over a little static memory that grows by one entry whenever it is empty. */
alignas(8) RTS_UI8 s_entryMemory[200];
RTS_HANDLE s_hEntryPool = RTS_INVALID_HANDLE;

/* The dynamic-interface list and its lock. */
char *s_pszDynamicList = nullptr;
RTS_HANDLE s_hDynLock = RTS_INVALID_HANDLE;

/* The lock exists from CH_INIT2 to CH_EXIT2; outside that time only the hook task uses the list. */
void DynLock()
{
    if (s_hDynLock != RTS_INVALID_HANDLE)
        SysSemEnter(s_hDynLock);
}

void DynUnlock()
{
    if (s_hDynLock != RTS_INVALID_HANDLE)
        SysSemLeave(s_hDynLock);
}

// The stored list ends with a comma, so the last name matches like the others. Including the comma
// in the search text keeps "eth1" from matching "eth10,". The buffer holds a 15 character name,
// the comma and the terminator.
bool InDynamicList(const char *pszName)
{
    bool found = false;
    DynLock();
    if (s_pszDynamicList != nullptr) {
        char needle[IFNAMSIZ + 2];
        snprintf(needle, sizeof(needle), "%s,", pszName);
        found = strstr(s_pszDynamicList, needle) != nullptr;
    }
    DynUnlock();
    return found;
}

// Compares addresses without reading through the caller's pointer, so an unknown pointer gives
// null. This is how SysSockGetNextAdapterInfo rejects foreign input.
AdapterEntry *EntryOf(ADAPTER_INFO *pInfo)
{
    for (AdapterEntry *e = s_pHead.load(std::memory_order_acquire); e != nullptr; e = e->pNext.load(std::memory_order_acquire))
        if (&e->info == pInfo)
            return e;
    return nullptr;
}

AdapterEntry *FindByName(const char *pszName)
{
    for (AdapterEntry *e = s_pHead.load(std::memory_order_acquire); e != nullptr; e = e->pNext.load(std::memory_order_acquire))
        if (strcmp(e->pszName, pszName) == 0)
            return e;
    return nullptr;
}

void ReadGateway(ADAPTER_INFO *pInfo, const char *pszName)
{
    FILE *f = fopen("/proc/net/route", "r");
    if (f == nullptr)
        return;
    pInfo->ulFlags |= ADAPTER_FLAG_GATEWAY_READ;
    RTS_UI32 gateway = 0;
    char line[256];
    // Skips the heading line of the table before the routes are read.
    if (fgets(line, sizeof(line), f) != nullptr) {
        while (fgets(line, sizeof(line), f) != nullptr) {
            char ifName[64];
            unsigned int dest, gw;
            if (sscanf(line, "%63s%x%x", ifName, &dest, &gw) != 3)
                continue;
            if (dest == 0 && gw != 0 && strcmp(ifName, pszName) == 0) {
                gateway = gw;
                break;
            }
        }
    }
    fclose(f);
    // Written even when no route matched, so a gateway that was removed becomes 0. If the table
    // cannot be opened, the function has returned earlier and the old value stays.
    pInfo->ulDefaultGateway = gateway;
}

void ReadDns(ADAPTER_INFO *pInfo)
{
    FILE *f = fopen("/etc/resolv.conf", "r");
    if (f == nullptr)
        return;
    pInfo->ulFlags |= ADAPTER_FLAG_DNS_READ;
    // Cleared first, so servers that were taken out of the file do not linger. Entries that are
    // not IPv4 addresses are skipped and do not use up the first slot.
    pInfo->ulDnsServer1 = pInfo->ulDnsServer2 = 0;
    bool first = true;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        char key[64], word[200];
        if (sscanf(line, "%63s %199s", key, word) != 2)
            continue;
        if (strcmp(key, "nameserver") == 0) {
            RTS_UI32 addr;
            if (SysSockInetAddr(word, &addr) != ERR_OK)
                continue;
            if (first) {
                pInfo->ulDnsServer1 = addr;
                first = false;
            } else {
                pInfo->ulDnsServer2 = addr;
            }
        } else if ((strcmp(key, "search") == 0 || strcmp(key, "domain") == 0) && pInfo->pwszDnsSuffix != nullptr) {
            /* The buffer of a handler holds at least 8 characters. */
            CToW(word, pInfo->pwszDnsSuffix, 8);
        }
    }
    fclose(f);
}

// Builds an entry that is not yet in the list; Update fills in the rest and links it. Returns null
// when pool or heap memory is short, and then nothing is left allocated. ifa_addr must not be
// null, which Update has checked.
AdapterEntry *NewEntry(const struct ifaddrs *ifa, const struct ifaddrs *pAll)
{
    if (s_hEntryPool == RTS_INVALID_HANDLE)
        return nullptr;
    RTS_RESULT r;
    AdapterEntry *e = (AdapterEntry *)MemPoolGetBlock2(s_hEntryPool, 1, SYSSOCKET_COMPONENT_NAME, &r);
    if (e == nullptr)
        return nullptr;
    // Pool memory arrives with unknown content. Zeroing makes pNext null and clears the optional
    // description and DNS suffix pointers, which other functions test before use.
    memset((void *)e, 0, sizeof(*e));
    size_t len = strlen(ifa->ifa_name);
    e->pszName = (char *)Alloc(len + 1);
    e->info.pwszName = (RTS_WCHAR *)Alloc(ADAPTER_NAME_CHARS * sizeof(RTS_WCHAR));
    if (e->pszName == nullptr || e->info.pwszName == nullptr) {
        Free(e->pszName);
        Free(e->info.pwszName);
        MemPoolPutBlock(e);
        return nullptr;
    }
    memcpy(e->pszName, ifa->ifa_name, len + 1);
    CMUtlUtf8ToW(e->pszName, len + 1, e->info.pwszName, ADAPTER_NAME_CHARS);
    e->info.ulSize = sizeof(ADAPTER_INFO);
    e->info.ulVersion = 3;
    // The order matters: the interface flags are tested before the name, so a point-to-point
    // interface called "wlan0" counts as PPP. Wireless is recognised by the "wlan" prefix alone.
    if (ifa->ifa_flags & IFF_LOOPBACK)
        e->info.usKind = ADAPTER_KIND_LOOPBACK;
    else if (ifa->ifa_flags & IFF_POINTOPOINT)
        e->info.usKind = ADAPTER_KIND_PPP;
    else if (strncmp(e->pszName, "wlan", 4) == 0)
        e->info.usKind = ADAPTER_KIND_WIRELESS;
    else
        e->info.usKind = ADAPTER_KIND_OTHER;
    const bool alias = strchr(e->pszName, ':') != nullptr || strchr(e->pszName, '.') != nullptr;
    if (alias)
        e->info.ulFlags |= ADAPTER_FLAG_ALIAS;
    /* Hardware address: from this entry when it is a link-layer one, for an alias from the link-layer
       entry of its base name. */
    const struct ifaddrs *pLink = nullptr;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
        pLink = ifa;
    } else if (alias) {
        // Cuts at a colon but not at a dot: "eth0:1" gives length 4 and looks for "eth0", while
        // "eth0.5" gives its full length 6 and looks for its own link-layer entry. Comparing the
        // length as well keeps "eth0" from matching "eth01".
        size_t baseLen = strcspn(e->pszName, ":");
        for (const struct ifaddrs *p = pAll; p != nullptr; p = p->ifa_next)
            if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET && strlen(p->ifa_name) == baseLen &&
                strncmp(p->ifa_name, e->pszName, baseLen) == 0) {
                pLink = p;
                break;
            }
    }
    if (pLink != nullptr) {
        const struct sockaddr_ll *ll = (const struct sockaddr_ll *)(const void *)pLink->ifa_addr;
        // byMacAddress takes 6 bytes. Longer hardware addresses are cut, and shorter ones leave
        // the remaining bytes zero.
        memcpy(e->info.byMacAddress, ll->sll_addr, ll->sll_halen < 6 ? ll->sll_halen : 6);
    }
    return e;
}

bool HasIpv4Entry(const struct ifaddrs *pAll, const char *pszName)
{
    for (const struct ifaddrs *p = pAll; p != nullptr; p = p->ifa_next)
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && strcmp(p->ifa_name, pszName) == 0)
            return true;
    return false;
}

// One refresh pass; the caller must hold s_updateMutex. When getifaddrs fails, the list stays as
// it was and the pass does not count as the first one.
void Update()
{
    struct ifaddrs *pAll = nullptr;
    if (getifaddrs(&pAll) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: UpdateNetworkAdapterInfo: getifaddrs:%s", strerror(errno));
        return;
    }
    // Existing entries start the pass as not seen and without an address. The loop over the
    // interfaces takes the mark back, and the last loop clears the present flag where it is still
    // set.
    for (AdapterEntry *e = s_pHead.load(); e != nullptr; e = e->pNext.load())
        e->ulUpdateFlags = (e->ulUpdateFlags | kNotSeen) & ~kTakenAddress;

    RTS_I32 iDisableGateway = 0;
    g_settings.getInt(SYSSOCKET_COMPONENT_NAME, "DisableGetDefaultGateway", &iDisableGateway, 0, 0);

    for (struct ifaddrs *ifa = pAll; ifa != nullptr; ifa = ifa->ifa_next) {
        // Goes by the name prefix, so "can0" and "vcan1" do not enter the list.
        if (strncmp(ifa->ifa_name, "can", 3) == 0 || strncmp(ifa->ifa_name, "vcan", 4) == 0)
            continue;
        if (ifa->ifa_addr == nullptr || (ifa->ifa_addr->sa_family != AF_PACKET && ifa->ifa_addr->sa_family != AF_INET))
            continue;
        // getifaddrs lists an interface once per address, so "eth0" usually turns up as a
        // link-layer item and again as an IPv4 item. Both end in the same entry because the name
        // is the key.
        AdapterEntry *e = FindByName(ifa->ifa_name);
        bool isNew = false;
        if (e == nullptr) {
            e = NewEntry(ifa, pAll);
            if (e == nullptr)
                continue;
            isNew = true;
        }
        ADAPTER_INFO *pInfo = &e->info;
        pInfo->ulInterfaceIndex = if_nametoindex(ifa->ifa_name);
        if (ifa->ifa_flags & IFF_UP)
            pInfo->ulFlags &= ~ADAPTER_FLAG_DOWN;
        else
            pInfo->ulFlags |= ADAPTER_FLAG_DOWN;

        if (ifa->ifa_addr->sa_family == AF_INET) {
            const struct sockaddr_in *sa = (const struct sockaddr_in *)(const void *)ifa->ifa_addr;
            // The first IPv4 address of the pass is kept. Further ones are skipped, so the result
            // depends on the order in which getifaddrs lists them.
            if (!(e->ulUpdateFlags & kTakenAddress)) {
                pInfo->ulIpAddress = sa->sin_addr.s_addr;
                pInfo->ulSubnetMask =
                    ifa->ifa_netmask ? ((const struct sockaddr_in *)(const void *)ifa->ifa_netmask)->sin_addr.s_addr : 0;
                e->ulUpdateFlags |= kTakenAddress;
            } else if (!s_bDuplicateWarned) {
                s_bDuplicateWarned = true;
                char text[INET_ADDRSTRLEN];
                LogAdd2(g_logFilter, LOG_WARNING, 0, 0, "Duplicate IP detected for interface %s(%s) - skipped", e->pszName,
                        AddrText(sa->sin_addr.s_addr, text, sizeof(text)));
            }
            ReadDns(pInfo);
            if (ifa->ifa_flags & IFF_DYNAMIC)
                pInfo->ulFlags |= ADAPTER_FLAG_DYNAMIC;
            else
                pInfo->ulFlags &= ~ADAPTER_FLAG_DYNAMIC;
            // Comes after the interface flag has been evaluated, so the configured list can add
            // the dynamic flag but not take it away.
            if (InDynamicList(e->pszName))
                pInfo->ulFlags |= ADAPTER_FLAG_DYNAMIC;
            // Posted once the address, DNS and dynamic fields are set, so a handler sees them and
            // may replace them. The gateway is read afterwards and overwrites a handler's value
            // unless DisableGetDefaultGateway stops the reading.
            if (s_hEvtAdapterInfo != RTS_INVALID_HANDLE) {
                EVTPARAM_SysSocket_GetAdditionalAdapterInfo p = {pInfo};
                g_events.post2(s_hEvtAdapterInfo, EVTPARAMID_SysSocket_GetAdditionalAdapterInfo, EVTVERSION_SysSocket, &p);
            }
        } else if (!HasIpv4Entry(pAll, ifa->ifa_name)) {
            pInfo->ulIpAddress = 0;
            pInfo->ulSubnetMask = 0;
            pInfo->ulFlags |= ADAPTER_FLAG_DOWN;
        }

        // With the setting at 1 the gateway is read in the first pass and then frozen, so an
        // adapter that appears later gets none from here.
        if (iDisableGateway == 0 || s_bFirstUpdate) {
            ReadGateway(pInfo, e->pszName);
            if (iDisableGateway == 1) {
                LogAdd2(g_logFilter, LOG_DEBUG, 0, 0,
                        "DefaultGateway was initialized for interface %s, but will not be updated until restart because "
                        "getDefaultGateway is disabled.",
                        e->pszName);
                LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "Use EVTPARAM_SysSocket_GetAdditionalAdapterInfo to set DefaultGateway at runtime if needed");
            }
        }

        if (isNew) {
            e->ulUpdateFlags |= kOwnsWide | kOwnsName;
            if (AdapterPermission(pInfo->pwszName) == ERR_OK)
                pInfo->ulFlags |= ADAPTER_FLAG_SET_ALLOWED;
            pInfo->ulNumber = s_ulNextNumber++;
            // Linking is the last step for a new entry. The release store pairs with the acquire
            // loads of the readers, so whoever sees the pointer also sees the name and number
            // written before it.
            if (s_pTail == nullptr)
                s_pHead.store(e, std::memory_order_release);
            else
                s_pTail->pNext.store(e, std::memory_order_release);
            s_pTail = e;
        }
        pInfo->ulFlags |= ADAPTER_FLAG_PRESENT;
        e->ulUpdateFlags &= ~kNotSeen;
    }
    // Adapters that have gone stay in the list without the present flag, and FirstPresentFrom
    // passes over them. That keeps pointers valid that callers still hold.
    for (AdapterEntry *e = s_pHead.load(); e != nullptr; e = e->pNext.load())
        if (e->ulUpdateFlags & kNotSeen)
            e->info.ulFlags &= ~ADAPTER_FLAG_PRESENT;
    s_bFirstUpdate = false;
    freeifaddrs(pAll);
}

ADAPTER_INFO *FirstPresentFrom(AdapterEntry *e)
{
    for (; e != nullptr; e = e->pNext.load(std::memory_order_acquire))
        if (e->info.ulFlags & ADAPTER_FLAG_PRESENT)
            return &e->info;
    return nullptr;
}

} // namespace

namespace syssock {

void AdaptersInit2()
{
    if (s_hEntryPool == RTS_INVALID_HANDLE) {
        RTS_RESULT r;
        // The static pool is tried first; if it cannot be made over s_entryMemory, a dynamic pool
        // of one entry takes its place. An existing pool is kept, so a repeated call does not lose
        // entries.
        RTS_HANDLE h = MemPoolCreateStatic(sizeof(AdapterEntry), sizeof(s_entryMemory), s_entryMemory, &r);
        if (h == RTS_INVALID_HANDLE || h == nullptr)
            h = MemPoolCreateDynamic(SYSSOCKET_COMPONENT_NAME, 1, sizeof(AdapterEntry), &r);
        s_hEntryPool = (h == nullptr) ? RTS_INVALID_HANDLE : h;
    }
    RTS_RESULT r;
    s_hEvtAdapterInfo = g_events.create(EVT_SysSocket_GetAdditionalAdapterInfo, SYSSOCKET_CMPID, &r);
    // Must be set before AdaptersUpdate, which returns at once while the list does not exist.
    s_bListExists.store(true);
    AdaptersUpdate();
}

void AdaptersUpdate()
{
    if (!s_bListExists.load())
        return;
    std::lock_guard<std::recursive_mutex> lock(s_updateMutex);
    Update();
}

// Releases what AdaptersInit2 and the updates built up and resets the counters so that a new start
// begins at number 0. Pointers obtained from the enumeration are invalid afterwards, so readers
// must have finished.
void AdaptersExit2()
{
    std::lock_guard<std::recursive_mutex> lock(s_updateMutex);
    s_bListExists.store(false);
    AdapterEntry *e = s_pHead.exchange(nullptr);
    s_pTail = nullptr;
    while (e != nullptr) {
        AdapterEntry *next = e->pNext.load();
        if (e->ulUpdateFlags & kOwnsName)
            Free(e->pszName);
        if (e->ulUpdateFlags & kOwnsWide)
            Free(e->info.pwszName);
        // Nothing here allocates the description or the suffix; they are whatever a handler stored
        // in the record. Their buffers must therefore be ones that Free can release, and they
        // belong to the list from then on.
        Free(e->info.pwszDescription);
        Free(e->info.pwszDnsSuffix);
        MemPoolPutBlock(e);
        e = next;
    }
    if (s_hEntryPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s_hEntryPool, SYSSOCKET_COMPONENT_NAME);
    s_hEntryPool = RTS_INVALID_HANDLE;
    s_ulNextNumber = 0;
    s_bFirstUpdate = true;
    if (s_hEvtAdapterInfo != RTS_INVALID_HANDLE)
        g_events.remove(s_hEvtAdapterInfo);
    s_hEvtAdapterInfo = RTS_INVALID_HANDLE;
    // The lock order is s_updateMutex first, then the lock of the dynamic list, as in Update. Code
    // that holds the list lock must not start an update, or two tasks could wait for each other.
    DynLock();
    Free(s_pszDynamicList);
    s_pszDynamicList = nullptr;
    DynUnlock();
}

RTS_RESULT AdaptersCreateLock()
{
    if (s_hDynLock != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSemCreate(&r);
    // Both null and RTS_INVALID_HANDLE count as failure. If the call left r at ERR_OK nonetheless,
    // ERR_FAILED is returned, so that success is not reported without a lock.
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    s_hDynLock = h;
    return ERR_OK;
}

void AdaptersDeleteLock()
{
    if (s_hDynLock != RTS_INVALID_HANDLE)
        SysSemDelete(s_hDynLock);
    s_hDynLock = RTS_INVALID_HANDLE;
}

void ReadDynamicInterfaceList()
{
    char buf[1024];
    // Two bytes are held back and the text is terminated by hand, which bounds the length measured
    // below.
    RTS_I32 len = (RTS_I32)sizeof(buf) - 2;
    if (g_settings.getString(SYSSOCKET_COMPONENT_NAME, "Linux.InterfaceIpDynamic", buf, &len, "", 0) > ERR_FAILED)
        buf[0] = 0;
    buf[sizeof(buf) - 2] = 0;
    size_t n = strlen(buf);
    // Room for the text, the closing comma that InDynamicList relies on, and the terminator:
    // "eth0,eth1" has 9 characters, takes 11 bytes and becomes "eth0,eth1,". If memory is short,
    // the former list stays in force.
    char *p = (char *)Alloc(n + 2);
    if (p == nullptr)
        return;
    memcpy(p, buf, n);
    p[n] = ',';
    p[n + 1] = 0;
    // Just the pointer is swapped under the lock. The old text can be freed after it, because
    // readers use the list within the lock and do not keep the pointer.
    DynLock();
    char *old = s_pszDynamicList;
    s_pszDynamicList = p;
    DynUnlock();
    Free(old);
}

void DynamicListText(char *pBuf, RTS_SIZE size)
{
    DynLock();
    snprintf(pBuf, size, "%s", s_pszDynamicList ? s_pszDynamicList : "");
    DynUnlock();
}

void DynamicListLockEnter() { DynLock(); }
void DynamicListLockLeave() { DynUnlock(); }

} // namespace syssock

extern "C" {

// Holds off AdaptersUpdate while a caller reads several fields of a record. The mutex is
// recursive, so the same thread may nest calls or start an update, but it must unlock as often as
// it locked.
void SysSockAdapterListLock(void) { s_updateMutex.lock(); }
void SysSockAdapterListUnlock(void) { s_updateMutex.unlock(); }

ADAPTER_INFO *SysSockGetFirstAdapterInfo(RTS_RESULT *pResult)
{
    RTS_RESULT r;
    ADAPTER_INFO *p = nullptr;
    if (!s_bListExists.load())
        r = ERR_NOTINITIALIZED;
    else {
        // An existing list without a present adapter gives ERR_FAILED here, whereas
        // SysSockGetNextAdapterInfo reports the normal end of the walk as ERR_END_OF_OBJECT.
        p = FirstPresentFrom(s_pHead.load(std::memory_order_acquire));
        r = p ? ERR_OK : ERR_FAILED;
    }
    if (pResult)
        *pResult = r;
    return p;
}

ADAPTER_INFO *SysSockGetNextAdapterInfo(ADAPTER_INFO *pAdapterInfo, RTS_RESULT *pResult)
{
    RTS_RESULT r;
    ADAPTER_INFO *p = nullptr;
    AdapterEntry *e;
    if (!s_bListExists.load())
        r = ERR_NOTINITIALIZED;
    else if (pAdapterInfo == nullptr || (e = EntryOf(pAdapterInfo)) == nullptr)
        r = ERR_PARAMETER;
    else {
        p = FirstPresentFrom(e->pNext.load(std::memory_order_acquire));
        r = p ? ERR_OK : ERR_END_OF_OBJECT;
    }
    if (pResult)
        *pResult = r;
    return p;
}

RTS_RESULT SysSockGetIpAddressFromAdapter(const char *pszAdapterName, RTS_UI32 *pulIpAddress)
{
    if (pszAdapterName == nullptr || pulIpAddress == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 addr;
    // Dotted text is accepted in place of a name and returned converted, without checking that an
    // adapter has that address.
    if (SysSockInetAddr(pszAdapterName, &addr) == ERR_OK) {
        *pulIpAddress = addr;
        return ERR_OK;
    }
    RTS_WCHAR wName[ADAPTER_NAME_CHARS];
    CMUtlUtf8ToW(pszAdapterName, strlen(pszAdapterName) + 1, wName, ADAPTER_NAME_CHARS);
    RTS_RESULT r;
    for (ADAPTER_INFO *p = SysSockGetFirstAdapterInfo(&r); p != nullptr; p = SysSockGetNextAdapterInfo(p, &r)) {
        if (p->pwszName == nullptr || WCmp(p->pwszName, wName) != 0)
            continue;
        if ((p->ulFlags & ADAPTER_FLAG_DOWN) || p->ulIpAddress == 0 || p->ulIpAddress == 0xFFFFFFFFu)
            continue;
        *pulIpAddress = p->ulIpAddress;
        return ERR_OK;
    }
    return ERR_FAILED;
}

RTS_RESULT SysSockGetFQDN(char *pszFQDN, RTS_SIZE nBufferSize)
{
    if (pszFQDN == nullptr || nBufferSize == 0)
        return ERR_PARAMETER;
    char suffix[256] = "";
    RTS_I32 len = (RTS_I32)sizeof(suffix);
    if (g_settings.getString(SYSSOCKET_COMPONENT_NAME, "PrimaryDnsSuffix", suffix, &len, "", 1) > ERR_FAILED)
        suffix[0] = 0;
    suffix[sizeof(suffix) - 1] = 0;
    // The configured suffix has priority. Without one, the first present adapter with a suffix
    // that is not empty supplies it; if there is none, the bare host name is the result.
    if (suffix[0] == 0) {
        RTS_RESULT r;
        for (ADAPTER_INFO *p = SysSockGetFirstAdapterInfo(&r); p != nullptr; p = SysSockGetNextAdapterInfo(p, &r)) {
            if (p->pwszDnsSuffix != nullptr && p->pwszDnsSuffix[0] != 0) {
                CMUtlWToUtf8(p->pwszDnsSuffix, WLen(p->pwszDnsSuffix) + 1, suffix, sizeof(suffix));
                break;
            }
        }
    }
    char host[64];
    if (SysSockGetHostName(host, sizeof(host)) != ERR_OK)
        return ERR_FAILED;
    int n = suffix[0] ? snprintf(pszFQDN, nBufferSize, "%s.%s", host, suffix) : snprintf(pszFQDN, nBufferSize, "%s", host);
    // snprintf returns the length it needed: host "plc1" with suffix "lab.local" gives 14, so 15
    // bytes are required. With 14 the call returns ERR_BUFFERSIZE and leaves the shortened text in
    // the buffer.
    if (n < 0 || (RTS_SIZE)n >= nBufferSize)
        return ERR_BUFFERSIZE;
    return ERR_OK;
}

} // extern "C"
