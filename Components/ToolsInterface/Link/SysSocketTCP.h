// Blocking IPv4 TCP sockets of the legacy TCP/IP transports: a base with options and host
// resolution, a client that connects (optionally after a ping) and receives exact byte counts, and
// a listening server.
#pragma once

#include "RtsTypes.h"

#include <string>

class SysSocketTCP {
public:
    static constexpr RTS_I64 kMinBufferSize = 0x10000;
    static constexpr RTS_UI64 kDefaultTimeout = 5000;
    static constexpr RTS_UI64 kForever = ~0ull;
    static constexpr RTS_UI32 kNoAddress = 0xFFFFFFFFu;

    SysSocketTCP(RTS_UI16 port, RTS_I64 bufferSize);
    virtual ~SysSocketTCP();
    SysSocketTCP(const SysSocketTCP &) = delete;
    SysSocketTCP &operator=(const SysSocketTCP &) = delete;

    virtual RTS_I32 SetTimeout(RTS_UI64 ms);
    virtual RTS_UI64 GetTimeout() const { return m_timeout; }
    /* IPv4 address in network order, or kNoAddress. */
    virtual RTS_UI32 ResolveHost(const char *pszHost) const;
    virtual RTS_UI32 GetState() const { return m_state; }
    virtual RTS_I32 ApplyOptions() = 0;
    virtual RTS_I32 SetOptions();

    RTS_I64 GetBufferSize() const { return m_bufferSize; }
    /* Wakes a receive blocked on this socket; the socket stays until the object goes. */
    void Shutdown();

protected:
    /* Waits until the socket is readable within the time-out: 1 ready, 0 time-out, -1 error. */
    RTS_I32 WaitReadable(RTS_HANDLE hSocket, bool bWholeSeconds) const;
    /* Receives exactly n bytes: n, -1, or -2 on time-out. */
    RTS_I64 ReceiveExact(RTS_HANDLE hSocket, RTS_UI8 *pBuffer, RTS_I64 n, bool bWholeSeconds) const;
    static RTS_I64 SendOnce(RTS_HANDLE hSocket, const RTS_UI8 *pBuffer, RTS_I64 n);

    RTS_UI32 m_state = 0;
    RTS_HANDLE m_hSocket;
    RTS_UI16 m_port;
    RTS_I64 m_bufferSize;
    RTS_UI64 m_timeout = kDefaultTimeout;
};

class SysSocketTCPClient : public SysSocketTCP {
public:
    static constexpr RTS_UI32 kPingTimeout = 3000;

    SysSocketTCPClient(RTS_UI16 port, const char *pszHost, RTS_I64 bufferSize);
    ~SysSocketTCPClient() override = default;

    RTS_I32 ApplyOptions() override;
    /* 1 connected, 0 failed (resolve, ping time-out or connect). */
    virtual RTS_I32 Connect(RTS_UI32 bPing);
    /* n, -1 (arguments, peer closed, error) or -2 (nothing within the time-out). */
    virtual RTS_I64 Receive(RTS_UI8 *pBuffer, RTS_I64 n);
    virtual RTS_I64 Send(const RTS_UI8 *pBuffer, RTS_I64 n);
    virtual RTS_UI32 GetAddress() const { return m_address; }

private:
    std::string m_host;
    RTS_UI32 m_address = 0;
};

class SysSocketTCPServer : public SysSocketTCP {
public:
    SysSocketTCPServer(RTS_UI16 port, RTS_UI64 backlog, RTS_I64 bufferSize);
    ~SysSocketTCPServer() override = default;

    RTS_I32 ApplyOptions() override { return Listen(); }
    virtual RTS_I32 Listen();
    /* The accepted socket with the peer's dotted address in the buffer, or RTS_INVALID_HANDLE. */
    virtual RTS_HANDLE Accept(char *pszPeer, RTS_I32 size);
    virtual RTS_I64 Receive(RTS_HANDLE hSocket, RTS_UI8 *pBuffer, RTS_I64 n);
    virtual RTS_I64 Send(RTS_HANDLE hSocket, const RTS_UI8 *pBuffer, RTS_I64 n);

private:
    RTS_UI64 m_backlog;
};
