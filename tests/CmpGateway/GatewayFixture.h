// A small running system for the gateway server: the core components and the gateway, a fake comm
// driver whose connections are byte queues the tests fill and read, a failing-allocation switch and
// the millisecond clock seam the tests move (it starts just before the u32 wrap).
#pragma once

#include <gtest/gtest.h>

#include "CmpGateway.h"
#include "GatewayInternal.h"
#include "../support/BackToStart.h"
#include "../support/RouterRuntime.h"
#include "../support/TempDir.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gwtest {

using rtstest::Bytes;
using rtstest::Hex;
using rtstest::ToHex;

/* One connection of the fake driver. */
struct FakeConnection {
    std::deque<RTS_UI8> in;   /* bytes the tool sent, not yet received by the gateway */
    Bytes out;                /* bytes the gateway sent */
    RTS_RESULT receiveResult = ERR_OK; /* ERR_OK: deliver what is there */
    RTS_UI32 sendLimit = 0xFFFFFFFFu;  /* bytes taken per send call */
    RTS_RESULT sendResult = ERR_OK;    /* ERR_OK: take what fits */
    int closes = 0;
};

struct Reply {
    RTS_UI32 id = 0;
    RTS_UI16 type = 0;
    RTS_UI16 result = 0;
    Bytes data;
};

/* The two fake drivers (indexes 0 and 1), registered with the running gateway. */
void RegisterFakeDrivers();
/* A new connection of a fake driver, reported to the gateway (from that IPv4 address, 0: none). */
RTS_HANDLE ConnectFake(RTS_UI64 driver = 0, RTS_UI32 peerAddress = 0);
/* An IPv4 address as a socket gives it (network byte order). */
RTS_UI32 Ipv4(RTS_UI8 a, RTS_UI8 b, RTS_UI8 c, RTS_UI8 d);
/* The log lines containing text. */
int LogLinesWith(const std::string &text);
/* Queues a request on a fake connection. */
void QueueRequest(RTS_HANDLE h, RTS_UI16 group, RTS_UI16 sub, RTS_UI32 id, const Bytes &data = {}, RTS_UI64 driver = 0);
/* The complete replies the gateway sent on a fake connection, taken out of its output. */
std::vector<Reply> TakeReplies(RTS_HANDLE h, RTS_UI64 driver = 0);

class GatewayTest : public ::testing::Test {
public:
    /* Allocations of exactly this many bytes fail while it is non-zero. */
    static RTS_SIZE s_failSize;
    static std::map<std::pair<RTS_UI64, RTS_HANDLE>, FakeConnection> conns_;
    static RTS_UI64 s_driverIndex[2];

protected:
    void SetUp() override;
    void TearDown() override;
    void Start(const std::string &settings = "");
    void Stop();

    /* A new connection of driver 0 (or another driver index), reported to the gateway. */
    RTS_HANDLE Connect(RTS_UI64 driver = 0);
    FakeConnection &Conn(RTS_HANDLE h, RTS_UI64 driver = 0) { return conns_[{driver, h}]; }
    void Send(RTS_HANDLE h, const Bytes &b, RTS_UI64 driver = 0);
    void Request(RTS_HANDLE h, RTS_UI16 group, RTS_UI16 sub, RTS_UI32 id, const Bytes &data = {}, RTS_UI64 driver = 0);
    /* The replies the gateway sent so far on a connection (taken out of its output). */
    std::vector<Reply> Replies(RTS_HANDLE h, RTS_UI64 driver = 0);
    /* Version 2.0 and BeginAuthentication, replies consumed. */
    void Authenticate(RTS_HANDLE h, RTS_UI16 major = 2);
    void Cycle(int n = 1);
    void AdvanceMs(RTS_UI32 ms) { rtstest::AdvanceFakeMs(ms); }
    bool Logged(const std::string &text) const;
    int LogCount(const std::string &text) const;

private:
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    RTS_UINTPTR nextHandle_ = 0x100;
};

} // namespace gwtest
