// Connections that end under their callers: a stale handle of the TCP driver after a close and a new
// connect, and callers and asynchronous requests of a connection whose peer is lost, all without
// the communication cycle.
#include "GwClientFixture.h"
#include "GwClientTcpInternal.h"
#include "SysEvent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace gwctest;

namespace {

using Clock = std::chrono::steady_clock;

/* A listening socket on the loopback address that the test accepts from itself. */
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), n) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    /* The next accepted connection, or -1 after ms. */
    int Accept(int ms = 5000)
    {
        pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? accept(fd_, nullptr, nullptr) : -1;
    }
    RTS_UI16 port = 0;

private:
    int fd_ = -1;
};

/* What arrives on a socket within ms: bytes, "" for nothing, "EOF" for its end. */
std::string ReadSome(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return "";
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "EOF";
}

class GwClientLostConnection : public GwClientTest {
protected:
    void ReleasePeers() override { peer_.reset(); }

    /* A synchronous connect of the TCP driver alone; null on failure. */
    RTS_HANDLE DriverConnect(RTS_UI16 port)
    {
        RTS_UI16 p = port;
        char host[] = "127.0.0.1";
        GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &p}};
        GW_PARAMETER_LIST list = {2, v};
        RTS_HANDLE h = nullptr;
        return GwClientCommDrvTcpBeginConnect(&list, &h, nullptr) == ERR_OK ? h : nullptr;
    }

    std::unique_ptr<Peer> peer_;
};

} // namespace

TEST_F(GwClientLostConnection, AStaleHandleReachesNothingAfterACloseAndANewConnect)
{
    /* The first connection is closed; the next one gets its socket number back from the system.
       Every function the gateway client may still call with the old handle must miss the new
       connection. */
    Start();
    StartPump();
    Listener l;
    ASSERT_NE(0, l.port);
    struct Op {
        const char *what;
        std::function<RTS_RESULT(RTS_HANDLE)> run;
        RTS_RESULT expected;
    } ops[] = {
        {"send", [](RTS_HANDLE h) { RTS_UI32 n = 0; return GwClientCommDrvTcpSend(h, reinterpret_cast<const RTS_UI8 *>("stale"), 5, &n); },
         ERR_CONNECTION_LOST},
        {"receive",
         [](RTS_HANDLE h) {
             RTS_UI8 buf[8];
             GW_COMM_BUFFER b = {buf, 0};
             return GwClientCommDrvTcpReceive(h, &b, sizeof(buf));
         },
         ERR_CONNECTION_LOST},
        {"a caller's wait", [](RTS_HANDLE h) { return GwClientCommDrvTcpWaitReadable(h, 1000); }, ERR_CONNECTION_LOST},
        {"a caller's release of the reads", [](RTS_HANDLE h) { return GwClientCommDrvTcpReleaseReads(h); }, ERR_OK},
        {"close", [](RTS_HANDLE h) { return GwClientCommDrvTcpClose(h); }, ERR_OK},
    };
    for (Op &op : ops) {
        SCOPED_TRACE(op.what);
        const RTS_HANDLE hOld = DriverConnect(l.port);
        ASSERT_NE(nullptr, hOld);
        const int oldPeer = l.Accept();
        ASSERT_GE(oldPeer, 0);
        ASSERT_EQ(ERR_OK, GwClientCommDrvTcpClose(hOld));
        EXPECT_EQ("EOF", ReadSome(oldPeer, 5000)) << "the socket is closed, its number free again";
        close(oldPeer);
        const RTS_HANDLE hNew = DriverConnect(l.port);
        ASSERT_NE(nullptr, hNew);
        EXPECT_NE(hOld, hNew);
        const int newPeer = l.Accept();
        ASSERT_GE(newPeer, 0);
        /* the new connection has something to read, which a stale receive must not take */
        ASSERT_EQ(2, send(newPeer, "in", 2, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        EXPECT_EQ(op.expected, op.run(hOld));

        /* the new connection is untouched: open, its bytes in order, none of the stale call's */
        RTS_UI32 sent = 0;
        EXPECT_EQ(ERR_OK, GwClientCommDrvTcpSend(hNew, reinterpret_cast<const RTS_UI8 *>("new"), 3, &sent));
        EXPECT_EQ(3u, sent);
        EXPECT_EQ("new", ReadSome(newPeer, 2000));
        RTS_UI8 buf[8] = {};
        GW_COMM_BUFFER b = {buf, 0};
        EXPECT_EQ(ERR_OK, GwClientCommDrvTcpReceive(hNew, &b, sizeof(buf)));
        EXPECT_EQ("in", std::string(reinterpret_cast<char *>(buf), b.ulCount));
        EXPECT_EQ(ERR_OK, GwClientCommDrvTcpClose(hNew));
        EXPECT_EQ("EOF", ReadSome(newPeer, 5000));
        close(newPeer);
    }
}

namespace {

/* Readiness reports of the TCP driver, in place of the gateway client's. */
std::mutex s_readyMutex;
std::vector<RTS_HANDLE> s_readyReports;

RTS_RESULT RecordReady(RTS_HANDLE, RTS_HANDLE hConnection, RTS_UI32 ulWhat)
{
    std::lock_guard<std::mutex> g(s_readyMutex);
    if (ulWhat == GW_READY_READABLE)
        s_readyReports.push_back(hConnection);
    return ERR_OK;
}

} // namespace

TEST_F(GwClientLostConnection, TheDriverReportsAConnectionItClosesAfterAFailure)
{
    /* Nobody watches the connection for reading (no receive asked for it): the failed receive that
       closes it must still be reported, so that whoever waits for the connection hears of it. */
    Start();
    StartPump();
    Listener l;
    ASSERT_NE(0, l.port);
    const RTS_HANDLE h = DriverConnect(l.port);
    ASSERT_NE(nullptr, h);
    const int peer = l.Accept();
    ASSERT_GE(peer, 0);
    g_tcpcCore.Lock();
    const PF_GW_CLIENT_CONNECTION_READY pfClient = g_pfTcpcReady;
    g_pfTcpcReady = RecordReady;
    g_tcpcCore.Unlock();
    close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* the end has arrived: one receive meets it */
    RTS_UI8 buf[8];
    GW_COMM_BUFFER b = {buf, 0};
    EXPECT_EQ(ERR_CONNECTION_LOST, GwClientCommDrvTcpReceive(h, &b, sizeof(buf)));
    auto reported = [&] {
        std::lock_guard<std::mutex> g(s_readyMutex);
        return std::count(s_readyReports.begin(), s_readyReports.end(), h) > 0;
    };
    EXPECT_TRUE(WaitFor(reported)) << "the close after the failure was not reported";
    g_tcpcCore.Lock();
    g_pfTcpcReady = pfClient;
    g_tcpcCore.Unlock();
    EXPECT_EQ(ERR_OK, GwClientCommDrvTcpClose(h));
    std::lock_guard<std::mutex> g(s_readyMutex);
    s_readyReports.clear();
}

namespace {

/* Completions of the asynchronous request: how often, with what result. */
std::atomic<int> s_callbacks{0};
std::atomic<RTS_RESULT> s_asyncResult{ERR_OK};

void CollectAsync(GW_ASYNC_RESULT *pDone)
{
    RTS_UI8 buf[8];
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    s_asyncResult = GWClientEndSendRequest(pDone, &rb);
    s_callbacks++;
}

RTS_UI8 s_data[4] = {1, 2, 3, 4};

} // namespace

TEST_F(GwClientLostConnection, ASynchronousCallerAndAnAsynchronousRequestEndWhenThePeerDiesWithoutTheCycle)
{
    Start();
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"--silent"});
    ASSERT_NE(0, peer_->port);
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, ConnectTcp(peer_->port, &h)); /* the cycle runs only for the connect */
    s_callbacks = 0;
    s_asyncResult = ERR_OK;
    GW_ASYNC_RESULT a = {};
    a.pfCallback = CollectAsync;
    ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 1, nullptr, &a));
    std::atomic<RTS_RESULT> syncResult{ERR_OK};
    std::atomic<bool> bReturned{false};
    std::thread caller([&] {
        RTS_UI8 buf[8] = {};
        GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
        syncResult = GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 2, &rb, nullptr);
        bReturned = true;
    });
    WireRequest r;
    int seen = 0;
    while (seen < 2 && peer_->NextRequest(&r, 5000))
        if (r.group != GW_CMDGROUP_GATEWAY || r.sub != GW_SUBCMD_KEEPALIVE)
            seen++;
    EXPECT_EQ(2, seen) << "both requests reached the peer";
    peer_.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((!bReturned.load() || s_callbacks.load() == 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool bEnded = bReturned.load() && s_callbacks.load() > 0;
    if (!bEnded)
        StartPump(); /* the cycle lets a stuck caller come back */
    caller.join();
    EXPECT_TRUE(bEnded) << "a caller waited on after its peer died";
    /* The synchronous caller hears of the loss either from its request (257) or, when the lost
       connection was already taken away between two of its waits, from the connection (456). */
    EXPECT_TRUE(syncResult.load() == ERR_CONNECTION_LOST || syncResult.load() == ERR_GW_INVALID_HANDLE) << syncResult.load();
    EXPECT_EQ(ERR_CONNECTION_LOST, s_asyncResult.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, s_callbacks.load()) << "the completion is reported once";
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h)) << "the lost connection is gone";
}

namespace {

/* A fake driver's wait and release of the reads with the failure the case gives. */
struct Loss {
    RTS_RESULT waitResult;    /* what the wait answers */
    RTS_RESULT receiveResult; /* what receives answer from the wait on */
    RTS_RESULT releaseResult; /* what the release of the reads answers */
};
Loss s_loss{};
FakeDriver *s_lossFake = nullptr;

RTS_RESULT LossWait(RTS_HANDLE, RTS_UI32)
{
    s_lossFake->receiveResult = s_loss.receiveResult;
    return s_loss.waitResult;
}

RTS_RESULT LossRelease(RTS_HANDLE) { return s_loss.releaseResult; }

} // namespace

TEST_F(GwClientLostConnection, AReadingCallerThatMeetsTheLossEndsItsConnectionsRequestsOnce)
{
    /* The caller reads its reply in its own thread and is the one to meet the failure: whichever
       way it shows, the synchronous call and the asynchronous request end with it at once. */
    struct Case {
        const char *what;
        Loss loss;
        RTS_RESULT expected;
    } cases[] = {
        {"the wait finds the connection lost", {ERR_CONNECTION_LOST, ERR_OK, ERR_OK}, ERR_CONNECTION_LOST},
        {"the receive fails", {ERR_OK, ERR_CONNECTION_LOST, ERR_OK}, ERR_CONNECTION_LOST},
        {"the receive finds a broken reply", {ERR_OK, ERR_GW_STATE, ERR_OK}, ERR_GW_STATE},
        {"the driver no longer knows it when the caller leaves", {ERR_TIMEOUT, ERR_OK, ERR_CONNECTION_LOST}, ERR_CONNECTION_LOST},
    };
    rtstest::StartFakeClock();
    Start();
    FakeDriver &f = Fake();
    s_lossFake = &f;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        f.receiveResult = ERR_OK;
        const RTS_HANDLE h = ConnectFake();
        ASSERT_NE(nullptr, h);
        s_loss = c.loss;
        ASSERT_EQ(ERR_OK, GWClientRegisterCommDrvWait(f.hDriver, LossWait, LossRelease));
        s_callbacks = 0;
        s_asyncResult = ERR_OK;
        GW_ASYNC_RESULT a = {};
        a.pfCallback = CollectAsync;
        ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 1, nullptr, &a));
        std::atomic<RTS_RESULT> syncResult{ERR_OK};
        std::atomic<bool> bReturned{false};
        std::thread caller([&] {
            RTS_UI8 buf[8] = {};
            GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
            syncResult = GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 2, &rb, nullptr);
            bReturned = true;
        });
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!bReturned.load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(bReturned.load()) << "the caller waited on";
        /* a connection still there after the loss is closed by hand, so that a waiting caller returns */
        EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h)) << "the connection is gone";
        caller.join();
        EXPECT_EQ(c.expected, syncResult.load());
        EXPECT_EQ(1, s_callbacks.load());
        EXPECT_EQ(c.expected, s_asyncResult.load());
        ASSERT_EQ(ERR_OK, GWClientRegisterCommDrvWait(f.hDriver, nullptr, nullptr));
        f.Take();
    }
}
