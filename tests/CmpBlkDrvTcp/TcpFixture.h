// A small running system for the TCP block driver tests: the core components, sockets, the router
// and the driver, plus a test component that registers a fake second interface (a UDP-type link)
// with the router before the driver starts. The driver's task is stopped after start-up and its
// work is driven by the test through the communication-cycle hook; the millisecond clock is a seam
// the tests move. Peers are plain loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include "BlkDrvTcpInternal.h"
#include "CmpRouter.h"
#include "../support/RouterRuntime.h"
#include "../support/BackToStart.h"
#include "../support/TempDir.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tcptest {

using rtstest::Bytes;
using rtstest::Hex;
using rtstest::Link;
using rtstest::ToHex;

/* A router datagram of service 64 with the given receiver and sender words and payload. */
Bytes Datagram(const Bytes &rx, const Bytes &tx, const Bytes &payload = Hex("0102030405060708"));
/* The block on the stream for a datagram. */
Bytes Block(const Bytes &datagram, RTS_UI32 magic = BLKDRV_TCP_MAGIC, RTS_I64 length = -1);
/* A free TCP port on 127.0.0.1 (bound and released). */
RTS_UI16 FreePort();

struct Sent {
    NETWORK_ADDRESS to;
    Bytes data;
};

/* The fake UDP-type interface: link 00 01, 10 address bits. */
struct FakeLink {
    RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;
    std::vector<Sent> sent;
    RTS_RESULT Receive(Bytes datagram, const Bytes &from);
};
extern FakeLink g_fake;
extern RTS_I32 g_maxChannels; /* < 0: the test component offers no NetServerGetMaxChannels */

/* A loopback TCP peer (blocking socket with a short receive time-out). */
class Peer {
public:
    ~Peer();
    bool Connect(RTS_UI16 port);
    bool Listen(RTS_UI16 port);
    bool Accept();
    void Send(const Bytes &b);
    /* Reads exactly n bytes, or fewer when the connection ends or the time-out passes. */
    Bytes Read(size_t n, int timeoutMs = 2000);
    /* True when the gateway closed the connection (end of stream or reset). */
    bool Closed(int timeoutMs = 2000);
    RTS_UI16 LocalPort() const;
    int fd = -1;
    int listenFd = -1;
};

class TcpTest : public ::testing::Test {
public:
    /* Starts the system with these [CmpBlkDrvTcp] lines. */
    void Start(const std::string &tcpSettings);
    void Stop();
    /* Runs driver passes and router cycles until pred holds or about 3 s passed. */
    bool Pump(const std::function<bool()> &pred);
    void PumpFor(int passes);
    std::vector<std::string> Log() const;
    bool Logged(const std::string &text) const;
    void AdvanceMs(RTS_UI32 ms);
    size_t Connections() const;

protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    support::StartPoint start_;
};

} // namespace tcptest
