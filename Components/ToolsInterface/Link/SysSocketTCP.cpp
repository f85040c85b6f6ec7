// Blocking IPv4 TCP sockets of the legacy TCP/IP transports over the system's socket layer.
#include "SysSocketTCP.h"

#include "SysSocket.h"

#include <string.h>

namespace {

// Wraps one system socket per object, created in the base constructor and closed in the base
// destructor. The client sets its options when built, then resolves, optionally pings and connects
// in Connect. The server binds and listens when built, and Accept hands out sockets that the
// object neither stores nor closes. Both sides receive through ReceiveExact, where m_timeout
// bounds the waits, and send through SendOnce.
bool Valid(RTS_HANDLE h)
{
    return h != RTS_INVALID_HANDLE;
}

} // namespace

SysSocketTCP::SysSocketTCP(RTS_UI16 port, RTS_I64 bufferSize)
    : m_port(port), m_bufferSize(bufferSize < kMinBufferSize ? kMinBufferSize : bufferSize)
{
    RTS_RESULT r;
    m_hSocket = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, 0, &r);
}

SysSocketTCP::~SysSocketTCP()
{
    if (Valid(m_hSocket))
        SysSockClose(m_hSocket);
    m_hSocket = RTS_INVALID_HANDLE;
}

// The handle stays open, so a thread still inside a receive does not have it closed under it; the
// destructor closes it.
void SysSocketTCP::Shutdown()
{
    if (Valid(m_hSocket))
        SysSockShutdown(m_hSocket, SOCKET_SHUT_RDWR);
}

RTS_I32 SysSocketTCP::SetTimeout(RTS_UI64 ms)
{
    m_timeout = ms;
    return 1;
}

RTS_UI32 SysSocketTCP::ResolveHost(const char *pszHost) const
{
    if (pszHost == nullptr || pszHost[0] == 0)
        return kNoAddress;
    RTS_UI32 addr = kNoAddress;
    // A dotted address needs no lookup. Other texts go to the name service, and the first address
    // found is used.
    if (SysSockInetAddr(pszHost, &addr) == ERR_OK)
        return addr;
    SOCKET_HOSTENT host = {};
    if (SysSockGetHostByName(pszHost, &host) != ERR_OK || host.h_addr_list == nullptr || host.h_addr_list[0] == nullptr)
        return kNoAddress;
    memcpy(&addr, host.h_addr_list[0], sizeof(addr));
    return addr;
}

RTS_I32 SysSocketTCP::SetOptions()
{
    if (m_bufferSize != 0) {
        RTS_I64 size = m_bufferSize;
        SysSockSetOption(m_hSocket, SOCKET_SOL, SOCKET_SO_SNDBUF, reinterpret_cast<char *>(&size), sizeof(size));
        SysSockSetOption(m_hSocket, SOCKET_SOL, SOCKET_SO_RCVBUF, reinterpret_cast<char *>(&size), sizeof(size));
    }
    // With linger off, closing returns at once and the system goes on sending what is still
    // queued.
    SOCKET_LINGER linger = {0, 0};
    SysSockSetOption(m_hSocket, SOCKET_SOL, SOCKET_SO_LINGER, reinterpret_cast<char *>(&linger), sizeof(linger));
    char noDelay = 1;
    SysSockSetOption(m_hSocket, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &noDelay, 1);
    return 1;
}

RTS_I32 SysSocketTCP::WaitReadable(RTS_HANDLE hSocket, bool bWholeSeconds) const
{
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    SysSockFdInit(hSocket, &set);
    SOCKET_TIMEVAL tv = {};
    SOCKET_TIMEVAL *pTv = nullptr;
    // 2500 ms become 2 s and 500000 us, or plain 2 s with bWholeSeconds, where less than 1000 ms
    // turns into a poll. For kForever the pointer stays null and the wait has no limit.
    if (m_timeout != kForever) {
        tv.tv_sec = static_cast<RTS_I32>(m_timeout / 1000);
        tv.tv_usec = bWholeSeconds ? 0 : static_cast<RTS_I32>((m_timeout % 1000) * 1000);
        pTv = &tv;
    }
    RTS_I32 ready = 0;
    const RTS_RESULT r = SysSockSelect(0, &set, nullptr, nullptr, pTv, &ready);
    if (r == ERR_SOCK_TIMED_OUT || (r == ERR_OK && ready == 0))
        return 0;
    if (r != ERR_OK)
        return -1;
    return SysSockFdIsset(hSocket, &set) ? 1 : 0;
}

// The time-out covers a single wait and starts again after each piece, so the whole receive can
// last far longer. After -1 or -2, bytes already taken from the stream are in the buffer, but
// their number is not reported.
RTS_I64 SysSocketTCP::ReceiveExact(RTS_HANDLE hSocket, RTS_UI8 *pBuffer, RTS_I64 n, bool bWholeSeconds) const
{
    if (pBuffer == nullptr || n <= 0 || !Valid(hSocket))
        return -1;
    RTS_I64 got = 0;
    while (got < n) {
        const RTS_I32 w = WaitReadable(hSocket, bWholeSeconds);
        if (w == 0)
            return -2;
        if (w < 0)
            return -1;
        RTS_RESULT r;
        const RTS_SSIZE k = SysSockRecv(hSocket, reinterpret_cast<char *>(pBuffer + got), static_cast<RTS_SIZE>(n - got), 0, &r);
        if (k < 1)
            return -1;
        got += k;
    }
    return n;
}

// One send call, which may accept fewer than n bytes, so the caller has to compare the returned
// count.
RTS_I64 SysSocketTCP::SendOnce(RTS_HANDLE hSocket, const RTS_UI8 *pBuffer, RTS_I64 n)
{
    if (pBuffer == nullptr || n <= 0 || !Valid(hSocket))
        return -1;
    RTS_RESULT r;
    const RTS_SSIZE k = SysSockSend(hSocket, const_cast<char *>(reinterpret_cast<const char *>(pBuffer)), static_cast<RTS_SIZE>(n), 0, &r);
    return k < 1 ? -1 : k;
}

SysSocketTCPClient::SysSocketTCPClient(RTS_UI16 port, const char *pszHost, RTS_I64 bufferSize)
    : SysSocketTCP(port, bufferSize), m_host(pszHost != nullptr ? pszHost : "")
{
    // A virtual call from a constructor does not reach a derived class; the qualified name makes
    // that plain.
    SysSocketTCPClient::ApplyOptions();
    m_state = 0;
}

RTS_I32 SysSocketTCPClient::ApplyOptions()
{
    return SetOptions();
}

RTS_I32 SysSocketTCPClient::Connect(RTS_UI32 bPing)
{
    m_address = ResolveHost(m_host.c_str());
    if (m_address == kNoAddress)
        return 0;
    if (bPing != 0) {
        RTS_I32 rtt = 0;
        // Only a ping time-out gives up here. After another ping error the connect itself decides.
        if (SysSockPing(m_host.c_str(), kPingTimeout, &rtt) == ERR_TIMEOUT)
            return 0;
    }
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(m_port);
    a.sin_addr = m_address;
    if (SysSockConnect(m_hSocket, &a, sizeof(a)) != ERR_OK)
        return 0;
    m_state = 1;
    return 1;
}

RTS_I64 SysSocketTCPClient::Receive(RTS_UI8 *pBuffer, RTS_I64 n)
{
    return ReceiveExact(m_hSocket, pBuffer, n, false);
}

RTS_I64 SysSocketTCPClient::Send(const RTS_UI8 *pBuffer, RTS_I64 n)
{
    return SendOnce(m_hSocket, pBuffer, n);
}

SysSocketTCPServer::SysSocketTCPServer(RTS_UI16 port, RTS_UI64 backlog, RTS_I64 bufferSize)
    : SysSocketTCP(port, bufferSize), m_backlog(backlog)
{
    SysSocketTCPServer::Listen();
    m_state = 0;
}

RTS_I32 SysSocketTCPServer::Listen()
{
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(m_port);
    // The address part is still zero, which binds the port on all local interfaces.
    if (SysSockBind(m_hSocket, &a, sizeof(a)) != ERR_OK)
        return 0;
    if (SysSockListen(m_hSocket, static_cast<RTS_I32>(m_backlog)) != ERR_OK)
        return 0;
    SetOptions();
    return 1;
}

RTS_HANDLE SysSocketTCPServer::Accept(char *pszPeer, RTS_I32 size)
{
    SOCKET_ADDRESS a = {};
    RTS_I32 len = sizeof(a);
    RTS_RESULT r;
    RTS_HANDLE h = SysSockAccept(m_hSocket, &a, &len, &r);
    if (!Valid(h) || r != ERR_OK)
        return RTS_INVALID_HANDLE;
    if (pszPeer != nullptr && size > 0) {
        char text[16] = {};
        SysSockInetNtoa(&a.sin_addr, text, sizeof(text));
        strncpy(pszPeer, text, static_cast<size_t>(size) - 1);
        // strncpy writes no NUL when the text fills its limit, so a short caller buffer needs this
        // one.
        pszPeer[size - 1] = 0;
    }
    m_state = 1;
    return h;
}

RTS_I64 SysSocketTCPServer::Receive(RTS_HANDLE hSocket, RTS_UI8 *pBuffer, RTS_I64 n)
{
    const RTS_I64 r = ReceiveExact(hSocket, pBuffer, n, true);
    // The time-out code is folded into -1, so unlike the client's caller, the server's cannot tell
    // silence from a closed peer.
    return r == -2 ? -1 : r;
}

RTS_I64 SysSocketTCPServer::Send(RTS_HANDLE hSocket, const RTS_UI8 *pBuffer, RTS_I64 n)
{
    return SendOnce(hSocket, pBuffer, n);
}
