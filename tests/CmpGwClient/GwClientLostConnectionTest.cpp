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
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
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
        {"a caller's release of the reads", [](RTS_HANDLE h) { return GwClientCommDrvTcpReleaseReads(h); }, ERR_CONNECTION_LOST},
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

TEST_F(GwClientLostConnection, AWaitAndAReleaseOfAConnectionDetachedAfterAFailedSendReportItLost)
{
    /* A caller waits on the connection in its own thread while another thread's send fails: the
       driver detaches the socket and closes it. In select mode the wait on the closed descriptor
       runs on to its time-out (or fails at once); either way the caller must hear that the
       connection is lost, and so must a release of the reads after it. */
    Start("[SysSocket]\nLinuxSelectPoll=1\n");
    StartPump();
    Listener l;
    ASSERT_NE(0, l.port);
    const RTS_HANDLE h = DriverConnect(l.port);
    ASSERT_NE(nullptr, h);
    const int peer = l.Accept();
    ASSERT_GE(peer, 0);
    g_tcpcCore.Lock();
    const int fd = static_cast<int>(reinterpret_cast<RTS_INTPTR>(g_tcpcConns.SocketOf(h)));
    g_tcpcCore.Unlock();
    std::atomic<RTS_RESULT> waitResult{ERR_OK};
    std::thread caller([&] { waitResult = GwClientCommDrvTcpWaitReadable(h, 500000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* the caller waits */
    /* the send fails without making the socket readable */
    ASSERT_EQ(0, shutdown(fd, SHUT_WR));
    RTS_UI32 sent = 0;
    EXPECT_EQ(ERR_CONNECTION_LOST, GwClientCommDrvTcpSend(h, reinterpret_cast<const RTS_UI8 *>("x"), 1, &sent));
    caller.join();
    EXPECT_EQ(ERR_CONNECTION_LOST, waitResult.load());
    EXPECT_EQ(ERR_CONNECTION_LOST, GwClientCommDrvTcpReleaseReads(h));
    EXPECT_EQ(ERR_OK, GwClientCommDrvTcpClose(h));
    close(peer);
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
    bool bReportDuringWait;   /* the driver's thread reports the connection while the caller waits */
};
Loss s_loss{};
FakeDriver *s_lossFake = nullptr;

RTS_RESULT LossWait(RTS_HANDLE, RTS_UI32)
{
    s_lossFake->receiveResult = s_loss.receiveResult;
    if (s_loss.bReportDuringWait)
        GWClientConnectionReady(s_lossFake->hDriver, s_lossFake->target, GW_READY_READABLE);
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
        {"the wait finds the connection lost", {ERR_CONNECTION_LOST, ERR_OK, ERR_OK, false}, ERR_CONNECTION_LOST},
        {"the receive fails", {ERR_OK, ERR_CONNECTION_LOST, ERR_OK, false}, ERR_CONNECTION_LOST},
        {"the receive finds a broken reply", {ERR_OK, ERR_GW_STATE, ERR_OK, false}, ERR_GW_STATE},
        {"the driver no longer knows it when the caller leaves", {ERR_TIMEOUT, ERR_OK, ERR_CONNECTION_LOST, false}, ERR_CONNECTION_LOST},
        /* the driver closes the socket after another thread's failed send and reports it; the
           caller's wait on the closed descriptor fails, and it leaves without a receive */
        {"the close is reported while the caller waits, and the wait fails", {ERR_FAILED, ERR_CONNECTION_LOST, ERR_OK, true},
         ERR_CONNECTION_LOST},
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

namespace {

/* A gateway on the loopback address that serves any number of client connections, one thread
   each, and drops each connection at random instead of answering a send (about one send in
   `dropOneIn`), half of the time with a reset. Handshake and sends are answered as a gateway
   would; keep-alives get nothing. */
class DroppingGateway {
public:
    explicit DroppingGateway(int dropOneIn) : dropOneIn_(dropOneIn)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), n) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~DroppingGateway()
    {
        stop_ = true;
        acceptor_.join();
        for (std::thread &t : servers_)
            t.join();
        if (fd_ >= 0)
            close(fd_);
    }
    RTS_UI16 port = 0;
    std::atomic<int> drops{0};

private:
    void AcceptLoop()
    {
        while (!stop_.load()) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c >= 0)
                servers_.emplace_back([this, c] { Serve(c); });
        }
    }
    /* Exactly n bytes, or false at the end, a failure or the test's stop. */
    bool ReadExact(int c, RTS_UI8 *p, size_t n)
    {
        while (n > 0) {
            pollfd pf = {c, POLLIN, 0};
            if (stop_.load())
                return false;
            if (poll(&pf, 1, 50) != 1)
                continue;
            const ssize_t got = recv(c, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void Reply(int c, RTS_UI32 id, const Bytes &data)
    {
        RTS_UI8 buf[GW_HEADER_SIZE + 8];
        GwEncodeReplyHeader(GwMakeReplyHeader(id, GW_REPLY_FINAL, 0, static_cast<RTS_UI32>(data.size())), buf);
        if (!data.empty())
            memcpy(buf + GW_HEADER_SIZE, data.data(), data.size());
        send(c, buf, GW_HEADER_SIZE + data.size(), MSG_NOSIGNAL);
    }
    void Serve(int c)
    {
        std::mt19937 gen(static_cast<unsigned>(c) * 7919u + static_cast<unsigned>(drops.load()));
        for (;;) {
            RTS_UI8 head[GW_HEADER_SIZE];
            if (!ReadExact(c, head, sizeof(head)))
                break;
            const GW_REQUEST_HEADER h = GwDecodeRequestHeader(head);
            Bytes data(h.ulDataSize);
            if (h.ulMagic != GW_MAGICNUM_REQUEST || h.ulDataSize > 4096 || !ReadExact(c, data.data(), data.size()))
                break;
            if (h.usCmdGroup == GW_CMDGROUP_GATEWAY && h.usSubCmd == GW_SUBCMD_VERSION) {
                Reply(c, h.ulRequestId, {2, 0, 0, 0});
            } else if (h.usCmdGroup == GW_CMDGROUP_GATEWAY && h.usSubCmd == GW_SUBCMD_BEGIN_AUTH) {
                Reply(c, h.ulRequestId, {});
            } else if (h.usCmdGroup == GW_CMDGROUP_CHANNEL && h.usSubCmd == GW_SUBCMD_SEND) {
                if (gen() % static_cast<unsigned>(dropOneIn_) == 0) {
                    if (gen() % 2 == 0) {
                        linger l = {1, 0};
                        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                    }
                    drops++;
                    break;
                }
                Reply(c, h.ulRequestId, {0x0A, 0x0B});
            }
        }
        close(c);
    }

    int dropOneIn_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> servers_;
};

void NoteCompletion(GW_ASYNC_RESULT *pDone) { static_cast<std::atomic<bool> *>(pDone->pUser)->store(true); }

} // namespace

TEST_F(GwClientLostConnection, EveryAsynchronousRequestEndsInSelectModeWhilePeersDropConnectionsAtRandom)
{
    /* Several threads on each connection begin asynchronous requests and read their replies in
       their own threads (End), while the peer drops connections at random: a send of one thread
       fails while another reads. Each request ends, answered or lost (257), without the cycle. */
    Start("[SysSocket]\nLinuxSelectPoll=1\n");
    DroppingGateway gw(25);
    ASSERT_NE(0, gw.port);
    constexpr int kRequests = 1000, kConnections = 4, kThreadsEach = 3, kPerThread = 40;
    std::atomic<int> begun{0}, ended{0}, unexpected{0};
    bool bStalled = false;
    int stuck = 0;
    while (begun.load() < kRequests && !bStalled) {
        std::vector<RTS_HANDLE> conns;
        for (int i = 0; i < kConnections; i++) {
            RTS_HANDLE h = nullptr;
            ASSERT_EQ(ERR_OK, ConnectTcp(gw.port, &h)); /* the cycle runs only for the connect */
            conns.push_back(h);
        }
        std::atomic<int> running{kConnections * kThreadsEach};
        std::vector<std::thread> threads;
        for (RTS_HANDLE h : conns) {
            for (int t = 0; t < kThreadsEach; t++) {
                /* the first thread reads its replies (End at once), the others learn of their
                   completions from the callback and keep sending meanwhile */
                const bool bReads = t == 0;
                threads.emplace_back([&, h, bReads] {
                    std::atomic<bool> bDone{false}; /* outlives every callback of this thread */
                    for (int n = 0; n < kPerThread && begun.load() < kRequests; n++) {
                        bDone = false;
                        GW_ASYNC_RESULT a = {};
                        if (!bReads) {
                            a.pUser = &bDone;
                            a.pfCallback = NoteCompletion;
                        }
                        const RTS_RESULT rb = GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 2, nullptr, &a);
                        if (rb != ERR_PENDING) {
                            /* the connection is gone already: no request */
                            if (rb != ERR_GW_INVALID_HANDLE && rb != ERR_CONNECTION_LOST)
                                unexpected++;
                            break;
                        }
                        begun++;
                        const auto deadline = Clock::now() + std::chrono::seconds(60);
                        while (!bReads && !bDone.load() && Clock::now() < deadline)
                            std::this_thread::sleep_for(std::chrono::microseconds(50));
                        RTS_UI8 buf[8] = {};
                        GW_REPLY_BUFFER reply = {buf, sizeof(buf)};
                        const RTS_RESULT re = GWClientEndSendRequest(&a, &reply);
                        ended++;
                        if (re == ERR_CONNECTION_LOST)
                            break;
                        if (re != ERR_OK || buf[0] != 0x0A)
                            unexpected++;
                    }
                    running--;
                });
            }
        }
        /* no request may stand still for 10 s; the cycle then lets stuck threads come back */
        auto last = ended.load();
        auto lastChange = Clock::now();
        while (running.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (ended.load() != last) {
                last = ended.load();
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > std::chrono::seconds(10)) {
                bStalled = true;
                stuck = begun.load() - ended.load();
                StartPump();
                break;
            }
        }
        for (std::thread &t : threads)
            t.join();
        StopPump();
        for (RTS_HANDLE h : conns)
            GWClientDisconnectFromGateway(h);
    }
    EXPECT_FALSE(bStalled) << stuck << " requests did not end without the cycle";
    EXPECT_EQ(begun.load(), ended.load());
    EXPECT_GE(begun.load(), kRequests);
    EXPECT_GT(gw.drops.load(), 0);
    EXPECT_EQ(0, unexpected.load());
}
