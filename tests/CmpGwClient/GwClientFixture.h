// A small running system for the gateway client tests, inside a network namespace of the test
// process's own: the core components, sockets, tasks and events, the gateway client and its TCP
// driver, a test component offering random numbers; a fake comm driver the test plays the gateway
// through; the independent gateway peer (tests/peers/gw_gateway_peer.py) as a child process; and a
// pump thread that runs the communication cycle.
#pragma once

#include <gtest/gtest.h>

#include "CmpGwClient.h"
#include "CmpGwClientCommDrvTcp.h"
#include "wire/GatewayProtocol.h"
#include "../support/RouterRuntime.h"
#include "../support/BackToStart.h"
#include "../support/TempDir.h"

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gwctest {

using rtstest::Bytes;

bool EnterOwnNetwork();

/* One request as it crossed the wire. */
struct WireRequest {
    RTS_UI16 group = 0, sub = 0;
    RTS_UI32 id = 0;
    Bytes data;
};

/* The gateway peer in a child process. */
class Peer {
public:
    explicit Peer(const std::vector<std::string> &args);
    ~Peer();
    RTS_UI16 port = 0;
    /* The next "REQ" line within ms (false when none came). */
    bool NextRequest(WireRequest *pReq, int ms = 5000);
    /* True when the peer printed "CLOSED" (its client connection ended) within ms. */
    bool WaitClosed(int ms = 5000);

private:
    bool ReadLine(std::string *pLine, int ms);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

/* The real gateway binary in a network namespace of its own ("gwcb<pid>"), reached over a veth
   pair: 192.0.2.1 here, 192.0.2.2 there. */
class RealGateway {
public:
    RealGateway();
    ~RealGateway();
    bool ok = false;
    std::string failure;

private:
    std::string ns_, dir_;
    pid_t pid_ = -1;
};

/* A comm driver of the test: sends go into `out` (at most sendLimit bytes a call), receives come
   from `in`. */
struct FakeDriver {
    Bytes out;
    std::deque<RTS_UI8> in;
    RTS_UI32 sendLimit = 0xFFFFFFFFu;
    RTS_RESULT beginResult = ERR_OK;
    RTS_RESULT receiveResult = ERR_OK; /* given instead of data when not 0 */
    int closes = 0;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> conns; /* one per connect, in order */
    RTS_HANDLE target = nullptr;   /* the connection receives come to: the last one made */
    /* Takes the complete requests sent so far. */
    std::vector<WireRequest> Take();
    void Reply(RTS_UI32 id, RTS_UI16 type, RTS_UI16 result, const Bytes &data = {});
    void ReplyHeader(RTS_UI32 id, RTS_UI16 type, RTS_UI16 result, RTS_UI32 size);
};

/* What the node callbacks were given. */
struct NodeSeen {
    int generation = 0;
    std::u16string node, device, vendor;
    std::string serial;
    RTS_UI32 first = 0, targetType = 0, targetId = 0, targetVersion = 0;
    GW_NODE_INFO info{};
    Bytes additional;
    std::vector<RTS_UI16> addr;
};

class GwClientTest : public ::testing::Test {
public:
    /* Starts the system; cfg is added to the configuration file. With bWithGateway the gateway
       server and its TCP driver (port 1217) run in the same system; with bWithShm the client's
       shared-memory driver too (and the gateway's, with bWithGateway). */
    void Start(const std::string &cfg = "", bool bWithGateway = false, bool bWithShm = false);
    void Stop();
    void Cycle();
    void StartPump();
    void StopPump();
    /* Cycles (or, with the pump running, waits) until pred holds; false after ms. */
    bool WaitFor(const std::function<bool()> &pred, int ms = 5000);

    /* The TCP driver's id in the gateway client's registry. */
    RTS_HANDLE TcpDriver();
    /* Connects synchronously through the TCP driver to host:port. */
    RTS_RESULT ConnectTcp(RTS_UI16 port, RTS_HANDLE *phGateway, RTS_UI32 ulTimeoutMs = 0, const char *pszHost = "127.0.0.1");

    /* The fake driver, registered with the gateway client. */
    FakeDriver &Fake();
    /* Connects through the fake driver and answers the handshake with the version. */
    RTS_HANDLE ConnectFake(RTS_UI16 major = 2, RTS_UI16 minor = 0);

    static std::vector<NodeSeen> &Nodes();
    static void Node1(void *, RTS_UI16 *, RTS_UI16, RTS_UI16 *, RTS_UI16, RTS_UI32, RTS_UI32, RTS_WCHAR *, RTS_WCHAR *);
    static void Node2(void *, RTS_UI16 *, RTS_UI16, RTS_UI16 *, RTS_UI16, RTS_UI32, RTS_UI32, RTS_UI32, RTS_UI32, RTS_WCHAR *,
                      RTS_WCHAR *, RTS_WCHAR *);
    static void Node3(void *, RTS_UI16 *, RTS_UI16, RTS_UI16 *, RTS_UI16, GW_NODE_INFO *, RTS_WCHAR *, RTS_WCHAR *, RTS_WCHAR *,
                      char *, RTS_UI8 *, RTS_UI32);

    int CountLogged(const std::string &text) const;

protected:
    void SetUp() override;
    void TearDown() override;
    /* Ends the test's own peers before threads, handles and sockets are counted. */
    virtual void ReleasePeers() {}

private:
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    support::StartPoint start_;
    std::thread pump_;
    std::atomic<bool> pumping_{false};
};

/* A UTF-16 string of the test. */
std::vector<RTS_WCHAR> W(const std::u16string &s);

} // namespace gwctest
