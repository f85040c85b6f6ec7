// Socket operations over Linux: creation, options with the system's level and option numbering,
// bind/listen/accept/connect, stream and datagram transfer, names, byte order and address text.
#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace syssock;

namespace {

// Pairs an option number of the system with its Linux number. FindOption takes the first match, so
// a number should appear once per table; otherwise the row order does not matter.
struct OptionRow {
    RTS_I32 iOption;
    int osOption;
};

// SOCKET_IP_DONTFRAGMENT is paired with IP_MTU_DISCOVER, whose value is a mode and not a flag;
// SysSockSetOption and SysSockGetOption convert between the two.
constexpr OptionRow kIpOptions[] = {
    {SOCKET_IP_TOS, IP_TOS},
    {SOCKET_IP_MULTICAST_IF, IP_MULTICAST_IF},
    {SOCKET_IP_MULTICAST_TTL, IP_MULTICAST_TTL},
    {SOCKET_IP_MULTICAST_LOOP, IP_MULTICAST_LOOP},
    {SOCKET_IP_ADD_MEMBERSHIP, IP_ADD_MEMBERSHIP},
    {SOCKET_IP_DROP_MEMBERSHIP, IP_DROP_MEMBERSHIP},
    {SOCKET_IP_DONTFRAGMENT, IP_MTU_DISCOVER},
    {SOCKET_IP_PKTINFO, IP_PKTINFO},
};

constexpr OptionRow kTcpOptions[] = {
    {SOCKET_TCP_NODELAY, TCP_NODELAY},
    {SOCKET_TCP_MAXSEG, TCP_MAXSEG},
};

constexpr OptionRow kSocketOptions[] = {
    {SOCKET_SO_DEBUG, SO_DEBUG},         {SOCKET_SO_ACCEPTCONN, SO_ACCEPTCONN}, {SOCKET_SO_REUSEADDR, SO_REUSEADDR},
    {SOCKET_SO_KEEPALIVE, SO_KEEPALIVE}, {SOCKET_SO_DONTROUTE, SO_DONTROUTE},   {SOCKET_SO_BROADCAST, SO_BROADCAST},
    {SOCKET_SO_LINGER, SO_LINGER},       {SOCKET_SO_OOBINLINE, SO_OOBINLINE},   {SOCKET_SO_REUSEPORT, SO_REUSEPORT},
    {SOCKET_SO_SNDBUF, SO_SNDBUF},       {SOCKET_SO_RCVBUF, SO_RCVBUF},         {SOCKET_SO_SNDLOWAT, SO_SNDLOWAT},
    {SOCKET_SO_RCVLOWAT, SO_RCVLOWAT},   {SOCKET_SO_SNDTIMEO, SO_SNDTIMEO},     {SOCKET_SO_RCVTIMEO, SO_RCVTIMEO},
    {SOCKET_SO_ERROR, SO_ERROR},         {SOCKET_SO_TYPE, SO_TYPE},
};

// The row count N is deduced from the table, so a row added to a table is searched without any
// other change. *pOs stays unwritten when no row matches.
template <size_t N>
bool FindOption(const OptionRow (&rows)[N], RTS_I32 iOption, int *pOs)
{
    for (const OptionRow &row : rows) {
        if (row.iOption == iOption) {
            *pOs = row.osOption;
            return true;
        }
    }
    return false;
}

/* Maps a level and option of the system's numbering; *pbMapped is false for a level passed unchanged. */
RTS_RESULT MapOption(RTS_I32 iLevel, RTS_I32 iOption, int *pOsLevel, int *pOsOption, bool *pbMapped)
{
    // The marker bit is stripped from the level and the option number goes to Linux as given.
    // SysSockSetOption and SysSockGetOption then skip their value conversions, so the caller must
    // use Linux's own value layout.
    if ((RTS_UI32)iLevel & SOCKET_LEVEL_UNMAPPED) {
        *pOsLevel = (int)((RTS_UI32)iLevel & ~SOCKET_LEVEL_UNMAPPED);
        *pOsOption = iOption;
        *pbMapped = false;
        return ERR_OK;
    }
    *pbMapped = true;
    bool found = false;
    switch (iLevel) {
    case SOCKET_IPPROTO_IP:
        *pOsLevel = IPPROTO_IP;
        found = FindOption(kIpOptions, iOption, pOsOption);
        break;
    case SOCKET_IPPROTO_TCP:
        *pOsLevel = IPPROTO_TCP;
        found = FindOption(kTcpOptions, iOption, pOsOption);
        break;
    // found stays false here, so the lookup after the switch does the search in kSocketOptions.
    case SOCKET_SOL:
        *pOsLevel = SOL_SOCKET;
        break;
    default:
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_NOT_SUPPORTED, 0, "ERROR: SysSockMapOption: Wrong level: %d", iLevel);
        return ERR_NOT_SUPPORTED;
    }
    /* Options of the IP and TCP levels that are not in their rows are looked up among the socket
       options, the level staying as it is. */
    if (!found)
        found = FindOption(kSocketOptions, iOption, pOsOption);
    if (!found) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_NOT_SUPPORTED, 0, "ERROR: SysSockMapOption: unsupported socket option: %d", iOption);
        return ERR_NOT_SUPPORTED;
    }
    return ERR_OK;
}

// Translates just the three flags tested; other bits are dropped silently and cannot reach the
// system with a different Linux meaning.
int MapRecvFlags(RTS_I32 iFlags)
{
    int os = 0;
    if (iFlags & SOCKET_MSG_OOB)
        os |= MSG_OOB;
    if (iFlags & SOCKET_MSG_PEEK)
        os |= MSG_PEEK;
    if (iFlags & SOCKET_MSG_DONTWAIT)
        os |= MSG_DONTWAIT;
    return os;
}

int MapSendFlags(RTS_I32 iFlags)
{
    // MSG_NOSIGNAL is set on each send: without it, writing to a stream whose peer has gone raises
    // SIGPIPE, which by default ends the process. With it the call fails with EPIPE instead, which
    // MapErrno turns into ERR_SOCK_SHUT_DOWN.
    int os = MSG_NOSIGNAL;
    if (iFlags & SOCKET_MSG_OOB)
        os |= MSG_OOB;
    if (iFlags & SOCKET_MSG_DONTROUTE)
        os |= MSG_DONTROUTE;
    if (iFlags & SOCKET_MSG_DONTWAIT)
        os |= MSG_DONTWAIT;
    return os;
}

inline void SetResult(RTS_RESULT *p, RTS_RESULT r)
{
    if (p)
        *p = r;
}

} // namespace

namespace syssock {

// Takes a saved errno and not errno itself, because the logging done between the failed call and
// this one may change it. Several errno values share one result, so the exact cause is found only
// in the log.
RTS_RESULT MapErrno(int err)
{
    switch (err) {
    // An interrupted call is treated like one that would block: the caller tries again.
    // EINPROGRESS is what connect gives on a non-blocking socket, so ERR_SOCK_WOULD_BLOCK from
    // SysSockConnect can mean that the connection is still being set up.
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // On Linux the two names normally share one value, and a second case label with that value
    // would not compile.
    case EWOULDBLOCK:
#endif
    case EALREADY:
    case EINPROGRESS:
        return ERR_SOCK_WOULD_BLOCK;
    case EBADF:
    case ENOTSOCK:
        return ERR_SOCK_NOT_A_SOCKET;
    case ENOMEM:
    case ENOBUFS:
        return ERR_NOBUFFER;
    case EINVAL:
    case EOPNOTSUPP:
        return ERR_PARAMETER;
    case EDESTADDRREQ:
    case ECONNREFUSED:
        return ERR_SOCK_CONNECTION_REFUSED;
    case EMSGSIZE:
        return ERR_SOCK_MESSAGE_TOO_LONG;
    case EPROTOTYPE:
    case EPROTONOSUPPORT:
        return ERR_SOCK_PROTOCOL_NOT_SUPPORTED;
    case EADDRINUSE:
        return ERR_SOCK_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
        return ERR_SOCK_ADDRESS_NOT_AVAILABLE;
    case ECONNRESET:
    case ENOTCONN:
        return ERR_SOCK_NOT_CONNECTED;
    case EISCONN:
        return ERR_SOCK_ALREADY_CONNECTED;
    case ESHUTDOWN:
    case EPIPE: /* a send after the peer has gone */
        return ERR_SOCK_SHUT_DOWN;
    case ETIMEDOUT:
        return ERR_SOCK_TIMED_OUT;
    case EHOSTUNREACH:
        return ERR_SOCK_HOST_UNREACHABLE;
    default:
        return ERR_FAILED;
    }
}

// Copies the address byte for byte, so port and address must already be in network byte order; the
// size check stops the build if the two structures differ in size. A family of 0x0102 goes out as
// 0x0002.
void ToSockAddr(const SOCKET_ADDRESS *p, struct sockaddr_in *pOut)
{
    static_assert(sizeof(*pOut) == sizeof(*p));
    memcpy(pOut, p, sizeof(*pOut));
    /* Only the low byte of the family goes to the system. */
    pOut->sin_family = (sa_family_t)((RTS_UI16)p->sin_family & 0xFF);
}

void FromSockAddr(const struct sockaddr_in *p, SOCKET_ADDRESS *pOut)
{
    memcpy(pOut, p, sizeof(*pOut));
}

// Takes the address in network byte order and returns pBuf, so the call can stand inside a log
// call's argument list. INET_ADDRSTRLEN (16) holds the longest text, 15 characters and the null;
// with a smaller buffer inet_ntop may fail, and the text is then empty.
const char *AddrText(RTS_UI32 ulNetAddr, char *pBuf, RTS_SIZE size)
{
    struct in_addr a;
    a.s_addr = ulNetAddr;
    if (inet_ntop(AF_INET, &a, pBuf, (socklen_t)size) == nullptr && size > 0)
        pBuf[0] = 0;
    return pBuf;
}

} // namespace syssock

extern "C" {

// Family, type and protocol go to socket() without translation. Only the type is checked
// beforehand; an unknown family or protocol is refused by the system and comes back as ERR_FAILED.
RTS_HANDLE SysSockCreate(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT *pResult)
{
    if (iType < SOCKET_STREAM || iType > SOCKET_SEQPACKET) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysSockCreate: unknown socket type %d", iType);
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    int fd = socket(iAddressFamily, iType, iProtocol);
    if (fd < 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockCreate: socket(%d,%d,%d):%s", (int)iAddressFamily,
                (int)iType, (int)iProtocol, strerror(errno));
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    if (fd == 0) {
        /* Handle 0 counts as invalid: take a second descriptor and give descriptor 0 back. */
        int fd2 = socket(iAddressFamily, iType, iProtocol);
        // Closing has to follow the second socket() call: the system hands out the lowest free
        // descriptor, so with 0 freed first the new socket would get 0 again.
        close(0);
        if (fd2 < 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockCreate: socket(%d,%d,%d):%s", (int)iAddressFamily,
                    (int)iType, (int)iProtocol, strerror(errno));
            SetResult(pResult, ERR_FAILED);
            return RTS_INVALID_HANDLE;
        }
        fd = fd2;
    }
    SetResult(pResult, ERR_OK);
    return Handle(fd);
}

RTS_RESULT SysSockClose(RTS_HANDLE hSocket)
{
    if (!RtsHandleValid(hSocket))
        return ERR_PARAMETER;
    // Once closed, the descriptor number can be given to the next socket or file opened, so a kept
    // copy of the handle may then refer to something else.
    if (close(Fd(hSocket)) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockClose: close(%d):%s", Fd(hSocket), strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// MapOption translates the numbers, then don't-fragment, linger and the keep-alive record get
// their values converted; the rest go to setsockopt with the caller's buffer and length. The
// keep-alive record is also written to, so its buffer must be writable.
RTS_RESULT SysSockSetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcOptionValue, RTS_I32 iOptionLen)
{
    if (!RtsHandleValid(hSocket) || pcOptionValue == nullptr)
        return ERR_PARAMETER;
    int level, option;
    bool mapped;
    RTS_RESULT r = MapOption(iLevel, iOption, &level, &option, &mapped);
    if (r != ERR_OK)
        return r;
    const int fd = Fd(hSocket);
    const void *pValue = pcOptionValue;
    socklen_t len = (socklen_t)iOptionLen;
    int iValue;
    struct linger lin;

    if (mapped && level == IPPROTO_IP && option == IP_MTU_DISCOVER) {
        if (iOptionLen != 4)
            return ERR_PARAMETER;
        RTS_I32 v;
        memcpy(&v, pcOptionValue, 4);
        // Any non-zero value selects IP_PMTUDISC_DO, which sets the don't-fragment bit; an input
        // of 5 has the same effect as 1.
        iValue = v ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        pValue = &iValue;
        len = sizeof(iValue);
    } else if (mapped && option == SO_LINGER) {
        /* The value is always read as a whole SOCKET_LINGER; a shorter buffer would be over-read. */
        if (iOptionLen < (RTS_I32)sizeof(SOCKET_LINGER))
            return ERR_PARAMETER;
        // Copied out because a char buffer need not be aligned for the structure. The fields are
        // then assigned one by one, as Linux's struct linger holds two ints.
        SOCKET_LINGER sl;
        memcpy(&sl, pcOptionValue, sizeof(sl));
        lin.l_onoff = sl.l_onoff;
        lin.l_linger = sl.l_linger;
        pValue = &lin;
        len = sizeof(lin);
    } else if (mapped && option == SO_KEEPALIVE && iOptionLen == (RTS_I32)sizeof(SOCKET_KEEPALIVE)) {
        // The length alone tells the full record from a plain on/off value; with another length
        // the option goes to the common setsockopt call below. The record is accessed in place, so
        // the buffer must be aligned for it.
        SOCKET_KEEPALIVE *pKa = (SOCKET_KEEPALIVE *)(void *)pcOptionValue;
        iValue = pKa->bOn;
        if (setsockopt(fd, level, option, &iValue, sizeof(iValue)) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockSetOption: setsockopt(%d,%d,%d,...):%s", fd, level,
                    option, strerror(errno));
            return ERR_FAILED;
        }
        // With bOn 0 the timing values are not applied and the three failure flags keep their old
        // contents.
        if (pKa->bOn) {
            /* Probe count, idle time and interval are each optional; a refusal is reported in the
               record, not as the call's result. */
            struct Part {
                RTS_I32 value;
                RTS_I32 *pFailed;
                int osOption;
                const char *fmt;
            } parts[] = {
                {pKa->iProbeCount, &pKa->bProbeCountFailed, TCP_KEEPCNT, "ERROR: SysSockSetOption: setsockopt(TCP_KEEPCNT(%d)):%s"},
                {pKa->iIdleTimeMs / 1000, &pKa->bIdleTimeFailed, TCP_KEEPIDLE, "ERROR: SysSockSetOption: setsockopt(TCP_KEEPIDLE(%d)):%s"},
                {pKa->iIntervalMs / 1000, &pKa->bIntervalFailed, TCP_KEEPINTVL, "ERROR: SysSockSetOption: setsockopt(TCP_KEEPINTVL(%d)):%s"},
            };
            // The skip test uses the values as given, not the converted ones, and its order must
            // match parts. Seconds come from whole division: 2500 ms becomes 2 s, while 500 ms
            // becomes 0, which is not skipped; Linux refuses an idle time or interval of 0, so
            // that part's failure flag becomes 1.
            const RTS_I32 given[] = {pKa->iProbeCount, pKa->iIdleTimeMs, pKa->iIntervalMs};
            for (size_t i = 0; i < 3; i++) {
                if (given[i] == 0)
                    continue;
                int v = parts[i].value;
                if (setsockopt(fd, IPPROTO_TCP, parts[i].osOption, &v, sizeof(v)) != 0) {
                    LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, parts[i].fmt, v, strerror(errno));
                    *parts[i].pFailed = 1;
                } else {
                    *parts[i].pFailed = 0;
                }
            }
        }
        return ERR_OK;
    }
    if (setsockopt(fd, level, option, pValue, len) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockSetOption: setsockopt(%d,%d,%d,...):%s", fd, level, option,
                strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// *piOptionLen carries the buffer size in and, for most options, the length written out. The
// converted options need at least 4 bytes and refuse less before asking the system.
RTS_RESULT SysSockGetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcOptionValue, RTS_I32 *piOptionLen)
{
    if (!RtsHandleValid(hSocket) || pcOptionValue == nullptr || piOptionLen == nullptr)
        return ERR_PARAMETER;
    int level, option;
    bool mapped;
    RTS_RESULT r = MapOption(iLevel, iOption, &level, &option, &mapped);
    if (r != ERR_OK)
        return r;
    const int fd = Fd(hSocket);

    if (mapped && level == IPPROTO_IP && option == IP_MTU_DISCOVER) {
        if (*piOptionLen < 4)
            return ERR_PARAMETER;
        int v = 0;
        socklen_t l = sizeof(v);
        if (getsockopt(fd, level, option, &v, &l) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetOption: getsockopt(%d,%d,%d,...):%s", fd, level,
                    option, strerror(errno));
            return ERR_FAILED;
        }
        // Each mode except IP_PMTUDISC_DONT reads as 1, IP_PMTUDISC_WANT included, so the answer
        // can be 1 although SysSockSetOption never set the option.
        RTS_UI32 out = (v == IP_PMTUDISC_DONT) ? 0u : 1u;
        memcpy(pcOptionValue, &out, 4);
        *piOptionLen = 4;
        return ERR_OK;
    }
    if (mapped && option == SO_LINGER) {
        if (*piOptionLen < 4)
            return ERR_PARAMETER;
        // Read into a local first: Linux writes two ints, 8 bytes, while the caller may have
        // supplied just 4.
        struct linger lin = {};
        socklen_t l = sizeof(lin);
        if (getsockopt(fd, level, option, &lin, &l) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetOption: getsockopt(%d,%d,%d,...):%s", fd, level,
                    option, strerror(errno));
            return ERR_FAILED;
        }
        SOCKET_LINGER sl = {(RTS_UI16)lin.l_onoff, (RTS_UI16)lin.l_linger};
        memcpy(pcOptionValue, &sl, sizeof(sl));
        *piOptionLen = 4;
        return ERR_OK;
    }
    if (mapped && option == SO_KEEPALIVE) {
        if (*piOptionLen < 4)
            return ERR_PARAMETER;
        int v = 0;
        socklen_t l = sizeof(v);
        if (getsockopt(fd, level, option, &v, &l) != 0) {
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetOption: getsockopt(%d,SO_KEEPALIVE):%s", fd,
                    strerror(errno));
            return ERR_FAILED;
        }
        RTS_I32 on = v;
        // The on/off value goes into the first four bytes, so bOn has to stay the first field of
        // SOCKET_KEEPALIVE. Any other accepted length ends after this value.
        memcpy(pcOptionValue, &on, 4);
        if (*piOptionLen != (RTS_I32)sizeof(SOCKET_KEEPALIVE))
            return ERR_OK;
        SOCKET_KEEPALIVE *pKa = (SOCKET_KEEPALIVE *)(void *)pcOptionValue;
        pKa->bProbeCountFailed = pKa->bIdleTimeFailed = pKa->bIntervalFailed = 0;
        struct Part {
            int osOption;
            RTS_I32 *pValue;
            RTS_I32 *pFailed;
            // Turns Linux's seconds into the record's milliseconds: an idle time of 7200 s is
            // reported as 7200000. The probe count has no unit and uses 1.
            int factor;
            const char *name;
        } parts[] = {
            {TCP_KEEPIDLE, &pKa->iIdleTimeMs, &pKa->bIdleTimeFailed, 1000, "TCP_KEEPIDLE"},
            {TCP_KEEPCNT, &pKa->iProbeCount, &pKa->bProbeCountFailed, 1, "TCP_KEEPCNT"},
            {TCP_KEEPINTVL, &pKa->iIntervalMs, &pKa->bIntervalFailed, 1000, "TCP_KEEPINTVL"},
        };
        RTS_RESULT res = ERR_OK;
        for (const Part &part : parts) {
            int pv = 0;
            socklen_t pl = sizeof(pv);
            if (getsockopt(fd, IPPROTO_TCP, part.osOption, &pv, &pl) != 0) {
                LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetOption: getsockopt(%d,%s):%s", fd, part.name,
                        strerror(errno));
                *part.pFailed = 1;
                // The loop goes on after a refusal, so the remaining parts are still filled. The
                // call then returns ERR_FAILED, and the flags show which values were not read.
                res = ERR_FAILED;
            } else {
                *part.pValue = pv * part.factor;
            }
        }
        return res;
    }
    // socklen_t is unsigned, so a length of -1 would otherwise turn into a buffer size of over
    // four billion.
    socklen_t l = (socklen_t)(*piOptionLen < 0 ? 0 : *piOptionLen);
    if (getsockopt(fd, level, option, pcOptionValue, &l) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetOption: getsockopt(%d,%d,%d,...):%s", fd, level, option,
                strerror(errno));
        return ERR_FAILED;
    }
    *piOptionLen = (RTS_I32)l;
    return ERR_OK;
}

// The length argument is ignored: the system gets the size of a whole sockaddr_in, so pSockAddr
// must point to a complete SOCKET_ADDRESS.
RTS_RESULT SysSockBind(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32)
{
    if (!RtsHandleValid(hSocket) || pSockAddr == nullptr)
        return ERR_PARAMETER;
    struct sockaddr_in sa;
    ToSockAddr(pSockAddr, &sa);
    if (bind(Fd(hSocket), (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        int err = errno;
        char text[INET_ADDRSTRLEN];
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockBind: bind(%d,%s:%d):%s", Fd(hSocket),
                AddrText(sa.sin_addr.s_addr, text, sizeof(text)), ntohs(sa.sin_port), strerror(err));
        return MapErrno(err);
    }
    return ERR_OK;
}

RTS_RESULT SysSockListen(RTS_HANDLE hSocket, RTS_I32 iMaxConnections)
{
    if (!RtsHandleValid(hSocket))
        return ERR_PARAMETER;
    // Unlike SysSockBind and SysSockConnect, a failure is not mapped by its errno; the cause
    // appears only in the log.
    if (listen(Fd(hSocket), iMaxConnections) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockListen: listen(%d,%d):%s", Fd(hSocket), (int)iMaxConnections,
                strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Returns the new connection as its own handle, to be closed separately from the listening one.
// The peer address is given only when both pointers are present; *piSockAddrSize is written but
// not read, so pSockAddr must have room for a full SOCKET_ADDRESS.
RTS_HANDLE SysSockAccept(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket)) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    int fd = accept(Fd(hSocket), (struct sockaddr *)&sa, &len);
    if (fd < 0) {
        int err = errno;
        // With no connection waiting, a non-blocking socket ends here on each poll; leaving that
        // out keeps the log readable. The caller gets ERR_SOCK_WOULD_BLOCK.
        if (err != EAGAIN && err != EWOULDBLOCK)
            LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "ERROR: SysSockAccept: accept:%s", strerror(err));
        SetResult(pResult, MapErrno(err));
        return RTS_INVALID_HANDLE;
    }
    if (pSockAddr != nullptr && piSockAddrSize != nullptr) {
        FromSockAddr(&sa, pSockAddr);
        *piSockAddrSize = (RTS_I32)sizeof(SOCKET_ADDRESS);
    }
    SetResult(pResult, ERR_OK);
    return Handle(fd);
}

// On a datagram socket this only fixes the peer, after which SysSockSendTo can be called without
// an address.
RTS_RESULT SysSockConnect(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32)
{
    if (!RtsHandleValid(hSocket) || pSockAddr == nullptr)
        return ERR_PARAMETER;
    struct sockaddr_in sa;
    ToSockAddr(pSockAddr, &sa);
    if (connect(Fd(hSocket), (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        int err = errno;
        char text[INET_ADDRSTRLEN];
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "connect(%d,%s:%d):%s", Fd(hSocket), AddrText(sa.sin_addr.s_addr, text, sizeof(text)),
                ntohs(sa.sin_port), strerror(err));
        return MapErrno(err);
    }
    return ERR_OK;
}

// Translates the direction and refuses unknown values before the system is called. The descriptor
// stays open after a shutdown, so SysSockClose is still needed.
RTS_RESULT SysSockShutdown(RTS_HANDLE hSocket, RTS_I32 iHow)
{
    if (!RtsHandleValid(hSocket))
        return ERR_PARAMETER;
    int how;
    switch (iHow) {
    case SOCKET_SHUT_RD: how = SHUT_RD; break;
    case SOCKET_SHUT_WR: how = SHUT_WR; break;
    case SOCKET_SHUT_RDWR: how = SHUT_RDWR; break;
    default: return ERR_PARAMETER;
    }
    if (shutdown(Fd(hSocket), how) != 0) {
        int err = errno;
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockShutdown: shutdown(%d,%d):%s", Fd(hSocket), how, strerror(err));
        return MapErrno(err);
    }
    return ERR_OK;
}

// The system works on a local copy. SOCKET_FIONREAD copies the number of waiting bytes back; for
// SOCKET_FIONBIO the parameter is input only, non-zero turning non-blocking mode on and 0 turning
// it off. The pointer is required for both.
RTS_RESULT SysSockIoctl(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32 *piParameter)
{
    if (!RtsHandleValid(hSocket) || piParameter == nullptr)
        return ERR_PARAMETER;
    unsigned long request;
    switch (iCommand) {
    case SOCKET_FIONREAD: request = FIONREAD; break;
    case SOCKET_FIONBIO: request = FIONBIO; break;
    default:
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockIoctl: unknown ioctl command: %d", (int)iCommand);
        return ERR_PARAMETER;
    }
    int v = *piParameter;
    if (ioctl(Fd(hSocket), request, &v) != 0) {
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockIoctl: ioctl(%d,%d):%s", Fd(hSocket), (int)request, strerror(errno));
        return ERR_FAILED;
    }
    if (iCommand == SOCKET_FIONREAD)
        *piParameter = v;
    return ERR_OK;
}

// A return of 0 can mean bad parameters, a closed connection, a would-block or an error, so
// callers must look at *pResult. Refusing size 0 up front means that recv's own 0 cannot come from
// an empty buffer.
RTS_SSIZE SysSockRecv(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket) || pbyBuffer == nullptr || iBufferSize == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    int flags = MapRecvFlags(iFlags);
    ssize_t n = recv(Fd(hSocket), pbyBuffer, iBufferSize, flags);
    if (n > 0) {
        SetResult(pResult, ERR_OK);
        return (RTS_SSIZE)n;
    }
    // On a stream, 0 means that the peer has finished sending and everything it sent has been
    // read.
    if (n == 0) {
        SetResult(pResult, ERR_SOCK_CLOSED);
        return 0;
    }
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockRecv: recv(%d,%p,%zd,0x%x):%s", Fd(hSocket), (void *)pbyBuffer,
                (ssize_t)iBufferSize, flags, strerror(err));
    SetResult(pResult, MapErrno(err));
    return 0;
}

// A stream may take fewer bytes than offered, still with ERR_OK. If 600 of 1000 bytes are taken,
// 600 is returned and the caller has to send the remaining 400 itself.
RTS_SSIZE SysSockSend(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket) || pbyBuffer == nullptr || iBufferSize == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    int flags = MapSendFlags(iFlags);
    ssize_t n = send(Fd(hSocket), pbyBuffer, iBufferSize, flags);
    if (n >= 0) {
        SetResult(pResult, ERR_OK);
        return (RTS_SSIZE)n;
    }
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
        LogAdd2(g_logFilter, LOG_DEBUG, 0, 0, "SysSockSend: send(%d,%p,%zd,0x%x):%s", Fd(hSocket), (void *)pbyBuffer,
                (ssize_t)iBufferSize, flags, strerror(err));
    SetResult(pResult, MapErrno(err));
    return 0;
}

/* Checks the answer n of a datagram call: true when bytes moved. Otherwise the result is set: an
   interrupted or would-block call gives ERR_SOCK_WOULD_BLOCK, nothing moved or any other failure
   ERR_SOCK_CLOSED (the failure logged under the function's and the system call's names). */
static bool DatagramTransferred(ssize_t n, const char *pszFunction, const char *pszCall, RTS_HANDLE hSocket,
                                const void *pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT *pResult)
{
    if (n > 0)
        return true;
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            SetResult(pResult, ERR_SOCK_WOULD_BLOCK);
            return false;
        }
        LogAdd2(g_logFilter, LOG_DEBUG, ERR_SOCK_CLOSED, 0, "ERROR: %s: %s(%d,%p,%zd,0x%x,...):%s", pszFunction, pszCall,
                Fd(hSocket), pBuffer, (ssize_t)size, (unsigned)iFlags, strerror(err));
    }
    SetResult(pResult, ERR_SOCK_CLOSED);
    return false;
}

RTS_SSIZE SysSockRecvFrom(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, SOCKET_ADDRESS *pSockAddr,
                          RTS_I32, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket) || pbyBuffer == nullptr || iBufferSize == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    // A datagram longer than the buffer is cut and its rest lost, without an error: 1500 bytes
    // received into a buffer of 512 return 512 with ERR_OK.
    ssize_t n = recvfrom(Fd(hSocket), pbyBuffer, iBufferSize, MapRecvFlags(iFlags), (struct sockaddr *)&sa, &len);
    if (!DatagramTransferred(n, "SysSockRecvFrom", "recvfrom", hSocket, (void *)pbyBuffer, iBufferSize, iFlags, pResult))
        return 0;
    if (pSockAddr != nullptr)
        FromSockAddr(&sa, pSockAddr);
    SetResult(pResult, ERR_OK);
    return (RTS_SSIZE)n;
}

RTS_SSIZE SysSockSendTo(RTS_HANDLE hSocket, char *pbyBuffer, RTS_SIZE iBufferSize, RTS_I32 iFlags, SOCKET_ADDRESS *pSockAddr,
                        RTS_I32, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket) || pbyBuffer == nullptr || iBufferSize == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    struct sockaddr_in sa;
    ssize_t n;
    // Without an address the data goes to the peer set by SysSockConnect. On a datagram socket
    // with no such peer the call fails, and DatagramTransferred reports ERR_SOCK_CLOSED.
    if (pSockAddr != nullptr) {
        ToSockAddr(pSockAddr, &sa);
        n = sendto(Fd(hSocket), pbyBuffer, iBufferSize, MapSendFlags(iFlags), (struct sockaddr *)&sa, sizeof(sa));
    } else {
        n = sendto(Fd(hSocket), pbyBuffer, iBufferSize, MapSendFlags(iFlags), nullptr, 0);
    }
    if (!DatagramTransferred(n, "SysSockSendTo", "sendto", hSocket, (void *)pbyBuffer, iBufferSize, iFlags, pResult))
        return 0;
    SetResult(pResult, ERR_OK);
    return (RTS_SSIZE)n;
}

// Receives one message with its source address and, if packet information is enabled on the
// socket, notes whether it was sent to an address other than the local one. The option is read on
// each call, so a change applies from the next receive on, at the cost of one more system call.
RTS_SSIZE SysSockRecvMsg(RTS_HANDLE hSocket, SOCKET_MSG *pMsg, RTS_I32 iFlags, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hSocket) || pMsg == nullptr || pMsg->pBuffer == nullptr || pMsg->size == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    pMsg->ulRecvFlags = SOCKET_RECVF_VALID;
    RTS_I32 pktInfo = 0;
    RTS_I32 len = sizeof(pktInfo);
    if (SysSockGetOption(hSocket, SOCKET_IPPROTO_IP, SOCKET_IP_PKTINFO, (char *)&pktInfo, &len) != ERR_OK) {
        LogAdd(nullptr, SYSSOCKET_CMPID, LOG_ERROR, ERR_FAILED, 0, "SysSockGetOption failed. Result: %x", (unsigned)ERR_FAILED);
        SetResult(pResult, ERR_FAILED);
        return 0;
    }
    // The CMSG macros access headers in place, hence the alignment. An in_pktinfo has 12 bytes; on
    // 64-bit Linux CMSG_SPACE makes that 16 + 16 = 32, which fits into the 64.
    alignas(struct cmsghdr) char control[64];
    struct iovec iov = {pMsg->pBuffer, pMsg->size};
    struct sockaddr_in sa = {};
    struct msghdr msg = {};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pktInfo) {
        pMsg->ulRecvFlags |= SOCKET_RECVF_PKTINFO;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(struct in_pktinfo));
    }
    // Cleared before the call, so a receive without data does not leave the flags of the previous
    // message behind.
    pMsg->ulMsgFlags = 0;
    ssize_t n = recvmsg(Fd(hSocket), &msg, MapRecvFlags(iFlags));
    if (!DatagramTransferred(n, "SysSockRecvMsg", "recvmsg", hSocket, pMsg->pBuffer, pMsg->size, iFlags, pResult))
        return 0;
    if (msg.msg_flags & MSG_OOB)
        pMsg->ulMsgFlags |= SOCKET_MSGF_OOB;
    if (pktInfo) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len == CMSG_LEN(sizeof(struct in_pktinfo))) {
                struct in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                // ipi_addr is the destination in the packet's header, ipi_spec_dst the local
                // address belonging to it. They differ for a broadcast or multicast datagram, for
                // example.
                if (pi.ipi_addr.s_addr != pi.ipi_spec_dst.s_addr)
                    pMsg->ulMsgFlags |= SOCKET_MSGF_NOT_OWN_ADDRESS;
            }
        }
    }
    FromSockAddr(&sa, &pMsg->source);
    SetResult(pResult, ERR_OK);
    return (RTS_SSIZE)n;
}

// Here *piSockAddrSize is also an input: a size below a full SOCKET_ADDRESS is refused, whereas
// SysSockAccept does not read it. The outputs are written only on success.
static RTS_RESULT GetName(bool bPeer, RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize)
{
    if (!RtsHandleValid(hSocket) || pSockAddr == nullptr || piSockAddrSize == nullptr || *piSockAddrSize < (RTS_I32)sizeof(SOCKET_ADDRESS))
        return ERR_PARAMETER;
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    int rc = bPeer ? getpeername(Fd(hSocket), (struct sockaddr *)&sa, &len) : getsockname(Fd(hSocket), (struct sockaddr *)&sa, &len);
    if (rc != 0) {
        if (bPeer)
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetPeerName: getpeername(%d,...):%s", Fd(hSocket), strerror(errno));
        else
            LogAdd2(g_logFilter, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSockGetSockName: getsockname(%d,...):%s", Fd(hSocket), strerror(errno));
        return ERR_FAILED;
    }
    FromSockAddr(&sa, pSockAddr);
    *piSockAddrSize = (RTS_I32)sizeof(SOCKET_ADDRESS);
    return ERR_OK;
}

RTS_RESULT SysSockGetSockName(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize)
{
    return GetName(false, hSocket, pSockAddr, piSockAddrSize);
}

RTS_RESULT SysSockGetPeerName(RTS_HANDLE hSocket, SOCKET_ADDRESS *pSockAddr, RTS_I32 *piSockAddrSize)
{
    return GetName(true, hSocket, pSockAddr, piSockAddrSize);
}

// Returns the handle's own value unchecked, so an invalid handle comes back as it is.
RTS_UINTPTR SysSockGetOSHandle(RTS_HANDLE hSocket) { return (RTS_UINTPTR)hSocket; }
RTS_UI16 SysSockHtons(RTS_UI16 usHost) { return htons(usHost); }
RTS_UI32 SysSockHtonl(RTS_UI32 ulHost) { return htonl(ulHost); }
RTS_UI16 SysSockNtohs(RTS_UI16 usNet) { return ntohs(usNet); }
RTS_UI32 SysSockNtohl(RTS_UI32 ulNet) { return ntohl(ulNet); }

// The address is returned in network byte order. After a failed conversion the output holds
// 0xFFFFFFFF, the same as for the broadcast text, so only the result tells them apart. inet_aton
// also takes short forms: "127.1" gives 127.0.0.1.
RTS_RESULT SysSockInetAddr(const char *pszAddress, RTS_UI32 *pulAddress)
{
    if (pszAddress == nullptr || pulAddress == nullptr)
        return ERR_PARAMETER;
    *pulAddress = 0xFFFFFFFFu;
    if (strcmp(pszAddress, "255.255.255.255") == 0)
        return ERR_OK;
    struct in_addr a;
    if (pszAddress[0] == 0 || inet_aton(pszAddress, &a) == 0)
        return ERR_FAILED;
    if (a.s_addr == 0xFFFFFFFFu)
        return ERR_FAILED; /* only the exact text gives the broadcast address with success */
    *pulAddress = a.s_addr;
    return ERR_OK;
}

RTS_RESULT SysSockInetNtoa(RTS_UI32 *pulAddress, char *pszAddress, RTS_I32 iAddressSize)
{
    if (pulAddress == nullptr || pszAddress == nullptr || iAddressSize < 1)
        return ERR_PARAMETER;
    char text[INET_ADDRSTRLEN];
    AddrText(*pulAddress, text, sizeof(text));
    strncpy(pszAddress, text, (size_t)iAddressSize);
    pszAddress[iAddressSize - 1] = 0;
    return ERR_OK;
}

} // extern "C"
