// A small running system for the name-service client: the core components, checksum, address and
// router components and the client, one fake UDP block driver that records what it is given, and a
// millisecond clock the tests move (it starts just before the u32 wrap).
#pragma once

#include <gtest/gtest.h>

#include "CM.h"
#include "CmpLog.h"
#include "CmpNameServiceClient.h"
#include "CmpRouter.h"
#include "../support/BackToStart.h"
#include "../support/RouterRuntime.h"
#include "../support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace nstest {

using rtstest::Bytes;
using rtstest::Hex;
using rtstest::ToHex;

struct Sent {
    Bytes to;
    Bytes data;
};

/* One callback as the test module logged it. */
struct Answer {
    RTS_RESULT result = 0;
    std::string node;
    Bytes info; /* the node information as handed over (empty for null) */
    RTS_UI16 version = 0;
    RTS_UI8 type = 0xFF;
    void *user = nullptr;
    RTS_UI32 last = 0;
    int form = 0;
};
extern std::vector<Answer> g_answers;

void Callback1(RTS_RESULT, NODE_ADDRESS *, NS_NODE_INFO1 *, RTS_UI16, void *, RTS_UI32);
void Callback2(RTS_RESULT, NODE_ADDRESS *, NS_NODE_INFO2 *, RTS_UI16, void *, RTS_UI32);
void Callback3(RTS_RESULT, NODE_ADDRESS *, NS_NODE_INFO *, RTS_UI16, RTS_UI8, void *, RTS_UI32);

/* A name-service reply: version, request id, node values and the variable part. */
struct ReplySpec {
    RTS_UI16 version = 0x0400;
    RTS_UI32 id = 0;
    RTS_UI16 a = 0x1234;
    RTS_UI8 b = 0x56, depth = 0, g = 0x77;
    RTS_UI32 c = 0x0C0C0C0C, d = 0x0D0D0D0D, e = 0x0E0E0E0E, f = 0x0F0F0F0F;
    Bytes parent;            /* words as bytes */
    std::u16string node = u"plc1", device = u"dev", vendor = u"maker";
    std::string serial = "SN42";
    Bytes extra = {0xAA, 0xBB};
};
Bytes Reply(const ReplySpec &s);
/* The name-service packet inside a sent datagram. */
Bytes Payload(const Bytes &datagram);

class NSClientTest : public ::testing::Test {
public:
    void Start(const std::string &nsSettings = "ScanTimeSeconds=2", bool withDriver = true);
    void Stop();
    /* Delivers a service-4 datagram from node `from` (2-byte words) to this node. */
    RTS_RESULT Receive(const Bytes &payload, const Bytes &from, RTS_UI8 service = 4);
    void Cycle();
    void AdvanceMs(RTS_UI32 ms);
    bool Logged(const std::string &text) const;
    /* The request id of the last datagram sent. */
    RTS_UI32 LastId() const;

    std::vector<Sent> sent;
    RTS_RESULT driverAnswer = ERR_OK;
    RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;

protected:
    void SetUp() override;
    void TearDown() override;

private:
    support::StartPoint start_; /* the process is back there after every test that started the system */
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    bool ran_ = false;
};

} // namespace nstest
