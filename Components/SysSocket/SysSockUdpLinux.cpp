// UDP helpers, ICMP echo (ping), the machine's host name and host-name look-up; also the small
// wide-text helpers of the adapter functions (UTF-8 conversions are the utility library's).
#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netdb.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace syssock;

namespace {

// Lets callers pass a null result pointer when they do not need the code.
inline void SetResult(RTS_RESULT *p, RTS_RESULT r)
{
    if (p)
        *p = r;
}

RTS_UI64 RealtimeMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (RTS_UI64)ts.tv_sec * 1000u + (RTS_UI64)ts.tv_nsec / 1000000u;
}

// Sums the data as big-endian 16-bit words and returns the complement in host order, so the caller
// must swap it before storing. Words 0x0800 and 0x1234 add up to 0x1A34, which gives 0xE5CB.
RTS_UI16 InternetChecksum(const RTS_UI8 *p, size_t n)
{
    RTS_UI32 sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (RTS_UI32)((p[i] << 8) | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1)
        sum += (RTS_UI32)(p[n - 1] << 8);
    // Adding the carry can produce another one, hence the loop: 0x1FFFF folds to 0x10000 and then
    // to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (RTS_UI16)~sum;
}

/* Storage behind the host record of one task: a look-up answers into the storage of the calling
   thread, so look-ups of several tasks never overwrite each other. */
struct HostStorage {
    char name[256];
    // Holds just the terminating null, which makes an empty alias list.
    char *aliases[1];
    RTS_UI32 addresses[kMaxHostAddresses];
    // One slot more than the addresses, for the null pointer that ends the list.
    char *addressList[kMaxHostAddresses + 1];
    /* Scratch buffer of the resolver. */
    struct hostent he;
    // The names and address lists of a resolver answer lie in here, so it must live as long as the
    // record handed out.
    char resolverBuffer[8192];
};
// A returned record stays valid until the same thread looks up another name or ends. Callers that
// keep it longer must copy it.
thread_local HostStorage t_host;

} // namespace

namespace syssock {

// Length in RTS_WCHAR units without the terminator; a null pointer gives 0.
RTS_SIZE WLen(const RTS_WCHAR *p)
{
    RTS_SIZE n = 0;
    while (p && p[n])
        n++;
    return n;
}

// Returns the difference at the first unequal unit, so "ab" against "a" gives 98 - 0. Neither
// pointer may be null.
int WCmp(const RTS_WCHAR *a, const RTS_WCHAR *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (int)*a - (int)*b;
}

// Widens byte by byte without decoding UTF-8. nChars includes the terminator: "hello" with nChars
// 4 becomes "hel".
void CToW(const char *psz, RTS_WCHAR *pw, RTS_SIZE nChars)
{
    if (nChars == 0)
        return;
    RTS_SIZE o = 0;
    // The cast through RTS_UI8 prevents sign extension: byte 0xE4 becomes 0x00E4, not 0xFFE4.
    for (; psz[o] && o + 1 < nChars; o++)
        pw[o] = (RTS_WCHAR)(RTS_UI8)psz[o];
    pw[o] = 0;
}

} // namespace syssock

extern "C" {

// Opens a datagram socket that may broadcast and binds it if a port is given. With port 0 it stays
// unbound, and the system picks a port on the first send. Any failed step is reported as
// ERR_FAILED.
RTS_HANDLE SysSockCreateUdp(RTS_I32, RTS_I32 iPort, RTS_RESULT *pResult)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    if (h == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 on = 1;
    r = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, (char *)&on, sizeof(on));
    if (r == ERR_OK && iPort != 0) {
        SOCKET_ADDRESS sa = {};
        sa.sin_family = SOCKET_AF_INET;
        sa.sin_port = htons((RTS_UI16)iPort);
        // Address 0 binds to all local interfaces.
        sa.sin_addr = 0;
        r = SysSockBind(h, &sa, sizeof(sa));
    }
    if (r != ERR_OK) {
        // The caller gets no handle on failure, so the socket must be closed here or it would
        // leak.
        SysSockClose(h);
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    SetResult(pResult, ERR_OK);
    return h;
}

RTS_RESULT SysSockCloseUdp(RTS_HANDLE hSocket)
{
    SysSockClose(hSocket);
    return ERR_OK;
}

RTS_SSIZE SysSockSendToUdp(RTS_HANDLE hSocket, RTS_I32 iPort, const char *pszDestAddress, char *pbyData, RTS_SIZE iDataSize,
                           RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket)) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    SOCKET_ADDRESS sa = {};
    sa.sin_family = SOCKET_AF_INET;
    sa.sin_port = htons((RTS_UI16)iPort);
    /* A text that is no address sends to the limited broadcast. */
    RTS_UI32 addr = 0xFFFFFFFFu;
    // A null address keeps the preset broadcast value. Linux refuses such a send unless the socket
    // has the broadcast option, which SysSockCreateUdp sets.
    if (pszDestAddress != nullptr)
        SysSockInetAddr(pszDestAddress, &addr);
    sa.sin_addr = addr;
    return SysSockSendTo(hSocket, pbyData, iDataSize, 0, &sa, sizeof(sa), pResult);
}

RTS_SSIZE SysSockRecvFromUdp(RTS_HANDLE hSocket, char *pbyData, RTS_SIZE iDataSize, UDP_RECV_INFO *pRecvInfo, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket) || pbyData == nullptr || iDataSize == 0 || pRecvInfo == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    SOCKET_ADDRESS sa = {};
    RTS_RESULT r;
    RTS_SSIZE n = SysSockRecvFrom(hSocket, pbyData, iDataSize, 0, &sa, sizeof(sa), &r);
    // The size is set on failure too, as 0, while the sender fields below change only on success.
    pRecvInfo->size = (RTS_SIZE)(n > 0 ? n : 0);
    if (r == ERR_OK) {
        pRecvInfo->ulAddress = sa.sin_addr;
        AddrText(sa.sin_addr, pRecvInfo->szAddress, sizeof(pRecvInfo->szAddress));
        // The port is converted to host order; ulAddress keeps the byte order of the socket
        // address.
        pRecvInfo->usPort = ntohs(sa.sin_port);
    }
    SetResult(pResult, r);
    return r == ERR_OK ? n : 0;
}

// Waits for data if asked to, then queries the size without reading anything. A timeout of 0 skips
// the wait and -1 waits without limit; a failed or expired wait returns 0 with the code from
// SysSockSelect.
RTS_SSIZE SysSockGetRecvSizeUdp(RTS_HANDLE hSocket, RTS_I32 iTimeoutMs, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket)) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    if (iTimeoutMs != 0) {
        SOCKET_FD_SET set;
        SysSockFdZero(&set);
        SysSockFdInit(hSocket, &set);
        // 2500 ms becomes 2 s and 500,000 us.
        SOCKET_TIMEVAL tv = {iTimeoutMs / 1000, (iTimeoutMs % 1000) * 1000};
        RTS_I32 ready = 0;
        RTS_RESULT r = SysSockSelect(0, &set, nullptr, nullptr, iTimeoutMs == -1 ? nullptr : &tv, &ready);
        if (r != ERR_OK) {
            SetResult(pResult, r);
            return 0;
        }
    }
    RTS_I32 n = 0;
    // For a UDP socket on Linux, FIONREAD gives the size of the next datagram, not the total of
    // all that are queued.
    RTS_RESULT r = SysSockIoctl(hSocket, SOCKET_FIONREAD, &n);
    SetResult(pResult, r);
    return r == ERR_OK ? n : 0;
}

// Sends one echo request and reads ICMP packets until the matching reply arrives or the time is
// used up. The target may be an address text or a host name.
RTS_RESULT SysSockPing(const char *pszHost, RTS_UI32 ulTimeoutMs, RTS_I32 *piReplyTimeMs)
{
    if (pszHost == nullptr)
        return ERR_PARAMETER;
    if (ulTimeoutMs == 0)
        return ERR_TIMEOUT;
    RTS_UI32 addr;
    if (SysSockInetAddr(pszHost, &addr) != ERR_OK && strcmp(pszHost, "255.255.255.255") != 0) {
        struct addrinfo hints = {}, *res = nullptr;
        // Limiting the look-up to IPv4 is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        if (getaddrinfo(pszHost, nullptr, &hints, &res) != 0 || res == nullptr)
            return ERR_NO_OBJECT;
        // The address must be copied out before freeaddrinfo releases the list.
        addr = ((struct sockaddr_in *)(void *)res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }

    RTS_UI8 request[64] = {};
    // Seeded once per thread, so the generator needs no lock.
    static thread_local std::minstd_rand rng{(unsigned)(RealtimeMs() ^ (RTS_UI64)(uintptr_t)&request)};
    // The identifier tells this call's reply from those of other pings. It is stored and compared
    // as raw bytes, so it needs no byte swap.
    const RTS_UI16 id = (RTS_UI16)(rng() & 0xFFFF);
    request[0] = 8; /* echo request */
    memcpy(&request[4], &id, 2);
    // The checksum covers the whole packet with its own field still zero, so it must come after
    // the type and identifier are filled in. A later change to the request would invalidate it.
    RTS_UI16 cs = htons(InternetChecksum(request, sizeof(request)));
    memcpy(&request[2], &cs, 2);

    RTS_RESULT r;
    // Linux allows raw sockets only with the CAP_NET_RAW capability; without it the ping ends here
    // with ERR_FAILED.
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_RAW, SOCKET_IPPROTO_ICMP, &r);
    if (h == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    struct Closer {
        RTS_HANDLE h;
        ~Closer() { SysSockClose(h); }
    } closer{h};

    const RTS_UI64 start = RealtimeMs();
    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = addr;
    if (sendto(Fd(h), request, sizeof(request), MSG_NOSIGNAL, (struct sockaddr *)&dest, sizeof(dest)) < 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockPing: sendto:%s", strerror(errno));
        return ERR_FAILED;
    }
    RTS_UI32 remaining = ulTimeoutMs;
    // A raw ICMP socket also receives packets meant for others, so a packet that does not match
    // only costs time. With a timeout of 1000 ms and 300 ms elapsed, the next wait gets 700 ms.
    do {
        SOCKET_FD_SET set;
        SysSockFdZero(&set);
        SysSockFdInit(h, &set);
        SOCKET_TIMEVAL tv = {(RTS_I32)(remaining / 1000), (RTS_I32)((remaining % 1000) * 1000)};
        RTS_RESULT rw = SysSockSelect(0, &set, nullptr, nullptr, &tv, nullptr);
        int waitErr = errno;
        RTS_UI64 elapsed = RealtimeMs() - start;
        remaining = elapsed >= ulTimeoutMs ? 0 : (RTS_UI32)(ulTimeoutMs - elapsed);
        // Written after every wait, so it also holds the elapsed time when the ping times out.
        if (piReplyTimeMs)
            *piReplyTimeMs = (RTS_I32)elapsed;
        if (rw == ERR_SOCK_TIMED_OUT)
            return ERR_TIMEOUT;
        if (rw != ERR_OK) {
            if (waitErr == EINTR)
                continue;
            return ERR_FAILED;
        }
        RTS_UI8 reply[192];
        ssize_t n = recv(Fd(h), reply, sizeof(reply), 0);
        if (n < 0)
            return ERR_FAILED;
        // Raw IPv4 sockets deliver the IP header too, and its low nibble counts 32-bit words. A
        // first byte of 0x45 gives 5 * 4 = 20, so the ICMP type is at 20 and the identifier at 24.
        size_t ihl = (size_t)(reply[0] & 0x0F) * 4;
        // Type 0 is an echo reply. Checking it matters when pinging the own machine, where the
        // socket also sees the outgoing request with the same identifier.
        if ((size_t)n >= ihl + 8 && reply[ihl] == 0 && memcmp(&reply[ihl + 4], &id, 2) == 0)
            return ERR_OK;
    } while (remaining != 0);
    return ERR_TIMEOUT;
}

RTS_RESULT SysSockGetHostName(char *pszHostName, RTS_I32 iNameLength)
{
    if (pszHostName == nullptr || iNameLength <= 0)
        return ERR_PARAMETER;
    if (gethostname(pszHostName, (size_t)iNameLength) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetHostName: gethostname:%s", strerror(errno));
        return ERR_FAILED;
    }
    // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to 0.
    pszHostName[iNameLength - 1] = 0;
    return ERR_OK;
}

// The machine's own name is answered from its network interfaces, any other name by the resolver.
// Either way pHost receives pointers into the calling thread's t_host, not copies, and the caller
// must not free them.
RTS_RESULT SysSockGetHostByName(const char *pszHostName, SOCKET_HOSTENT *pHost)
{
    if (pszHostName == nullptr || pHost == nullptr)
        return ERR_PARAMETER;
    struct utsname un;
    if (uname(&un) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetHostByName: uname: %s", strerror(errno));
        return ERR_FAILED;
    }
    HostStorage &st = t_host;
    if (strcmp(pszHostName, un.nodename) != 0) {
        struct hostent *pResult = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(pszHostName, &st.he, st.resolverBuffer, sizeof(st.resolverBuffer), &pResult, &herr);
        if (rc == 0 && pResult != nullptr) {
            pHost->h_name = pResult->h_name;
            pHost->h_aliases = pResult->h_aliases;
            pHost->h_addrtype = (RTS_I16)pResult->h_addrtype;
            pHost->h_length = (RTS_I16)pResult->h_length;
            pHost->h_addr_list = pResult->h_addr_list;
            return ERR_OK;
        }
        // ERANGE means that the answer did not fit into resolverBuffer; it is reported as
        // ERR_FAILED.
        if (rc == ERANGE)
            herr = NO_RECOVERY;
        RTS_RESULT r;
        const char *text;
        switch (herr) {
        case HOST_NOT_FOUND: r = ERR_SOCK_HOST_NOT_FOUND; text = "HOST_NOT_FOUND"; break;
        case TRY_AGAIN: r = ERR_FAILED; text = "TRY_AGAIN"; break;
        case NO_RECOVERY: r = ERR_FAILED; text = "NO_RECOVERY"; break;
        case NO_ADDRESS: r = ERR_SOCK_NO_ADDRESS; text = "NO_ADDRESS"; break;
        default: r = ERR_FAILED; text = "UNKNOWN ERROR"; break;
        }
        LogAdd2(g_logFilter, LOG_DEBUG, r, 0, "ERROR: SysSockGetHostByName: %s", text);
        return r;
    }

    /* The machine's own name: the addresses of its interfaces except "lo". */
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetHostByName: socket:%s", strerror(errno));
        return ERR_FAILED;
    }
    struct ifreq reqs[1024 / sizeof(struct ifreq)];
    struct ifconf conf = {};
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetHostByName: ioctl(SIOCGIFCONF):%s", strerror(errno));
        close(fd);
        return ERR_FAILED;
    }
    size_t count = 0;
    // The kernel sets ifc_len to the bytes it filled in: with 40-byte entries, 80 bytes mean 2
    // interfaces.
    const size_t n = (size_t)conf.ifc_len / sizeof(struct ifreq);
    for (size_t i = 0; i < n && count < kMaxHostAddresses; i++) {
        if (strcmp(reqs[i].ifr_name, "lo") == 0 || reqs[i].ifr_addr.sa_family != AF_INET)
            continue;
        st.addresses[count++] = ((struct sockaddr_in *)(void *)&reqs[i].ifr_addr)->sin_addr.s_addr;
    }
    // Without a usable interface the loopback address is returned, so a successful answer has at
    // least one address.
    if (count == 0)
        st.addresses[count++] = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < count; i++)
        st.addressList[i] = (char *)&st.addresses[i];
    st.addressList[count] = nullptr;
    strncpy(st.name, pszHostName, sizeof(st.name) - 1);
    st.name[sizeof(st.name) - 1] = 0;
    st.aliases[0] = nullptr;
    pHost->h_name = st.name;
    pHost->h_aliases = st.aliases;
    pHost->h_addrtype = AF_INET;
    pHost->h_length = 4;
    pHost->h_addr_list = st.addressList;
    // The record is already complete, so a failing close is only logged.
    if (close(fd) != 0)
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetHostByName: close:%s", strerror(errno));
    return ERR_OK;
}

} // extern "C"
