// Who watches a gateway connection for reading while callers read their replies in their own
// threads: requests begun while a reading caller dispatches, callers leaving with replies still
// expected, several callers on one connection, all without the communication cycle.
#include "GwClientFixture.h"
#include "SysEvent.h"

#include <string.h>

#include <chrono>
#include <thread>

using namespace gwctest;

namespace {

using Clock = std::chrono::steady_clock;

/* ---- a fake driver's wait functions that keep who watches the connection ---- */

/* The driver's side of the reads: taken by a caller's wait, given back by a release. The select
   thread of a real driver watches the connection only while no caller has taken them. */
struct ReadOwner {
    std::mutex m;
    bool bCallerReads = false;
    int waits = 0;
    /* what the n-th wait (from 1) does: replies it puts in, and its result */
    std::function<RTS_RESULT(int)> script;
};
ReadOwner *s_owner = nullptr;

RTS_RESULT OwnerWait(RTS_HANDLE, RTS_UI32)
{
    int n = 0;
    {
        std::lock_guard<std::mutex> g(s_owner->m);
        s_owner->bCallerReads = true;
        n = ++s_owner->waits;
    }
    return s_owner->script(n);
}

RTS_RESULT OwnerRelease(RTS_HANDLE)
{
    std::lock_guard<std::mutex> g(s_owner->m);
    s_owner->bCallerReads = false;
    return ERR_OK;
}

/* The request begun by the completion callback of another one. */
GW_ASYNC_RESULT s_begun;
RTS_HANDLE s_hGateway = nullptr;
RTS_UI8 s_data[4] = {1, 2, 3, 4};

void CollectAndBeginAnother(GW_ASYNC_RESULT *pDone)
{
    RTS_UI8 buf[8];
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(pDone, &rb));
    s_begun = GW_ASYNC_RESULT{};
    EXPECT_EQ(ERR_PENDING, GWClientBeginSendRequest(s_hGateway, reinterpret_cast<RTS_HANDLE>(7), s_data, 4, nullptr, &s_begun));
}

class GwClientCallerReads : public GwClientTest {
protected:
    void TearDown() override
    {
        s_owner = nullptr;
        GwClientTest::TearDown();
    }
    void ReleasePeers() override { peer_.reset(); }

    /* The peer, and a connection to it over the TCP driver; the cycle runs only for the connect.
       The peer sends each reply at once, so that replies of several requests follow each other
       quickly, as from a gateway. */
    RTS_HANDLE ConnectPeer()
    {
        peer_ = std::make_unique<Peer>(std::vector<std::string>{"--nodelay"});
        EXPECT_NE(0, peer_->port);
        RTS_HANDLE h = nullptr;
        EXPECT_EQ(ERR_OK, ConnectTcp(peer_->port, &h));
        return h;
    }

    /* Reads what the peer prints while fn runs, so that its output never fills the pipe. */
    void WhilePeerDrained(const std::function<void()> &fn)
    {
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            WireRequest r;
            while (!stop.load())
                peer_->NextRequest(&r, 50);
        });
        fn();
        stop = true;
        drain.join();
    }

    /* Waits until done holds, while progress keeps changing; false when it stood still for
       stallMs. The cyclic poll is then started, so that callers stuck in their waits come back. */
    bool UntilDoneOrStalled(const std::function<bool()> &done, const std::function<long()> &progress, int stallMs)
    {
        long last = progress();
        auto lastChange = Clock::now();
        while (!done()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const long now = progress();
            if (now != last) {
                last = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > std::chrono::milliseconds(stallMs)) {
                StartPump();
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<Peer> peer_;
};

} // namespace

TEST_F(GwClientCallerReads, AHandBackDuringACallersDispatchIsTakenAgainByItsNextWaitAndGivenBackWhenItLeaves)
{
    /* A caller reads another request's reply and dispatches it; the completion callback begins a
       request without its End, which hands the reads back. The caller's own reply has not come:
       it waits again (taking the reads again) and leaves with replies outstanding. It must give
       back what that wait took, or no one watches the connection. The clock stands still, so the
       caller leaves only when its wait finds nothing. */
    rtstest::StartFakeClock();
    Start();
    s_hGateway = ConnectFake();
    FakeDriver &f = Fake();
    ReadOwner owner;
    s_owner = &owner;
    RTS_UI32 ulOwnId = 0;
    std::vector<RTS_UI32> held; /* requests whose replies have not come */
    owner.script = [&](int n) -> RTS_RESULT {
        if (n > 1)
            return ERR_TIMEOUT;
        /* the first wait finds only the reply of the request with the callback */
        for (const WireRequest &r : f.Take()) {
            if (r.id != ulOwnId)
                f.Reply(r.id, GW_REPLY_FINAL, 0, rtstest::Hex("0B"));
            else
                held.push_back(r.id);
        }
        return ERR_OK;
    };
    ASSERT_EQ(ERR_OK, GWClientRegisterCommDrvWait(f.hDriver, OwnerWait, OwnerRelease));

    GW_ASYNC_RESULT withCallback = {};
    withCallback.pfCallback = CollectAndBeginAnother;
    ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(s_hGateway, reinterpret_cast<RTS_HANDLE>(7), s_data, 4, nullptr, &withCallback));
    ulOwnId = withCallback.ulRequestId + 1; /* the next id: the synchronous request's */
    std::atomic<RTS_RESULT> syncResult{ERR_FAILED};
    std::atomic<bool> bReturned{false};
    RTS_UI8 syncReply[8] = {};
    std::thread caller([&] {
        GW_REPLY_BUFFER rb = {syncReply, sizeof(syncReply)};
        syncResult = GWClientBeginSendRequest(s_hGateway, reinterpret_cast<RTS_HANDLE>(7), s_data, 2, &rb, nullptr);
        bReturned = true;
    });
    auto callerReads = [&] {
        std::lock_guard<std::mutex> g(owner.m);
        return owner.bCallerReads;
    };
    auto waits = [&] {
        std::lock_guard<std::mutex> g(owner.m);
        return owner.waits;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waits() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(2, waits()) << "the caller waits again after the dispatch";
    while (callerReads() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(callerReads()) << "the caller left with replies outstanding and kept the reads";

    /* the driver's thread reports both replies (called in any case, so that the caller returns) */
    for (const WireRequest &r : f.Take())
        held.push_back(r.id);
    EXPECT_EQ(2u, held.size()) << "the caller's own request and the one the callback began";
    for (RTS_UI32 id : held)
        f.Reply(id, GW_REPLY_FINAL, 0, rtstest::Hex("0C 0D"));
    GWClientConnectionReady(f.hDriver, f.target, GW_READY_READABLE);
    if (!UntilDoneOrStalled([&] { return bReturned.load(); }, [] { return 0L; }, 3000))
        ADD_FAILURE() << "the synchronous caller was not answered";
    caller.join();
    EXPECT_EQ(ERR_OK, syncResult.load());
    EXPECT_EQ(0x0C, syncReply[0]);
    EXPECT_EQ(ERR_OK, SysEventWait(s_begun.hEvent, 0)) << "the request begun by the callback is complete";
    SysEventSet(s_begun.hEvent);
    RTS_UI8 buf[8];
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&s_begun, &rb));
    EXPECT_EQ(2, waits());
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(s_hGateway));
}

TEST_F(GwClientCallerReads, ACallerWhoseConnectionClosedDuringItsWaitGivesBackWhatTheWaitTook)
{
    /* The connection closes while the caller waits outside the lock; its socket may belong to a
       new connection by the time the wait took it, so the caller gives it back all the same. */
    rtstest::StartFakeClock();
    Start();
    s_hGateway = ConnectFake();
    FakeDriver &f = Fake();
    ReadOwner owner;
    s_owner = &owner;
    owner.script = [&](int) -> RTS_RESULT {
        EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(s_hGateway));
        return ERR_OK;
    };
    ASSERT_EQ(ERR_OK, GWClientRegisterCommDrvWait(f.hDriver, OwnerWait, OwnerRelease));
    RTS_UI8 buf[8] = {};
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientBeginSendRequest(s_hGateway, reinterpret_cast<RTS_HANDLE>(7), s_data, 2, &rb, nullptr));
    EXPECT_EQ(1, owner.waits);
    EXPECT_FALSE(owner.bCallerReads) << "the wait's reads were kept";
}

namespace {

/* A chain of requests, each begun by the completion callback of the one before, until told to
   stop. Its requests are channel closes, which the peer answers in one piece. */
struct Chain {
    RTS_HANDLE h = nullptr;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bEnded{false};
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
};
Chain *s_chain = nullptr;

void ChainStep(GW_ASYNC_RESULT *pDone)
{
    if (GWClientEndCloseChannel(pDone) != ERR_OK)
        s_chain->failures++;
    s_chain->done++;
    if (s_chain->bStop.load()) {
        s_chain->bEnded = true;
        return;
    }
    GW_ASYNC_RESULT next = {};
    next.pfCallback = ChainStep;
    if (GWClientBeginCloseChannel(s_chain->h, reinterpret_cast<RTS_HANDLE>(7), &next) != ERR_PENDING)
        s_chain->failures++;
}

} // namespace

TEST_F(GwClientCallerReads, ACallbackChainGoesOnAfterEachCallOfASynchronousCallerWithoutTheCycle)
{
    /* Each round a synchronous call on the connection of a running chain: the caller reads the
       chain's replies too and runs their callbacks, which begin the next request. Once it has
       returned, the chain must go on without it: the driver's thread watches the connection. */
    Start();
    const RTS_HANDLE h = ConnectPeer();
    ASSERT_NE(nullptr, h);
    Chain chain;
    chain.h = h;
    s_chain = &chain;
    int syncFailures = 0, rounds = 0;
    bool bGoesOn = true;
    WhilePeerDrained([&] {
        GW_ASYNC_RESULT first = {};
        first.pfCallback = ChainStep;
        EXPECT_EQ(ERR_PENDING, GWClientBeginCloseChannel(h, reinterpret_cast<RTS_HANDLE>(7), &first));
        auto progress = [&] { return static_cast<long>(chain.done.load()); };
        for (; rounds < 1000 && bGoesOn; rounds++) {
            if (GWClientBeginCloseChannel(h, reinterpret_cast<RTS_HANDLE>(9), nullptr) != ERR_OK)
                syncFailures++;
            const int after = chain.done.load();
            bGoesOn = UntilDoneOrStalled([&] { return chain.done.load() > after; }, progress, 2000);
        }
        chain.bStop = true;
        EXPECT_TRUE(UntilDoneOrStalled([&] { return chain.bEnded.load(); }, progress, 2000));
    });
    EXPECT_TRUE(bGoesOn) << "the chain stopped after round " << rounds << " (" << chain.done.load() << " replies)";
    EXPECT_EQ(0, chain.failures.load());
    EXPECT_EQ(0, syncFailures);
    s_chain = nullptr;
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

namespace {

/* The latest completion time of an asynchronous request, set by its callback. */
std::atomic<Clock::rep> s_asyncDoneAt{0};

void NoteDone(GW_ASYNC_RESULT *) { s_asyncDoneAt = Clock::now().time_since_epoch().count(); }

} // namespace

TEST_F(GwClientCallerReads, TwoSynchronousCallersAndAnAsynchronousOneOnOneConnectionWaitNoLongerThanASecond)
{
    Start();
    const RTS_HANDLE h = ConnectPeer();
    ASSERT_NE(nullptr, h);
    const auto end = Clock::now() + std::chrono::seconds(2);
    std::atomic<long> completed{0}, slowestMs{0};
    std::atomic<int> failures{0}, running{3};
    auto noteLatency = [&](Clock::time_point begun) {
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count());
        long seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
        }
        completed++;
    };
    bool bFinished = false;
    WhilePeerDrained([&] {
        std::vector<std::thread> callers;
        for (int k = 0; k < 2; k++) {
            callers.emplace_back([&, k] {
                while (Clock::now() < end) {
                    RTS_UI8 buf[8] = {};
                    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
                    const auto begun = Clock::now();
                    if (GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 2 + k, &rb, nullptr) != ERR_OK ||
                        buf[0] != 2 + k)
                        failures++;
                    noteLatency(begun);
                }
                running--;
            });
        }
        /* the asynchronous caller learns of its completion from the callback and collects it then */
        callers.emplace_back([&] {
            while (Clock::now() < end) {
                GW_ASYNC_RESULT a = {};
                a.pfCallback = NoteDone;
                s_asyncDoneAt = 0;
                const auto begun = Clock::now();
                if (GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), s_data, 1, nullptr, &a) != ERR_PENDING) {
                    failures++;
                    break;
                }
                while (s_asyncDoneAt.load() == 0 && Clock::now() - begun < std::chrono::seconds(3))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                noteLatency(begun);
                RTS_UI8 buf[8] = {};
                GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
                if (GWClientEndSendRequest(&a, &rb) != ERR_OK || buf[0] != 1)
                    failures++;
            }
            running--;
        });
        bFinished = UntilDoneOrStalled([&] { return running.load() == 0; }, [&] { return completed.load(); }, 3000);
        for (std::thread &t : callers)
            t.join();
    });
    EXPECT_TRUE(bFinished) << "a caller stopped getting replies";
    EXPECT_LT(slowestMs.load(), 1000) << "the slowest reply took " << slowestMs.load() << " ms";
    EXPECT_GT(completed.load(), 3);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

namespace {

/* A chain of sends, each begun by the completion callback of the one before (the chain rides
   along in pUser), until it has made `target` of them. */
struct SendChain {
    RTS_HANDLE h = nullptr;
    std::atomic<int> target{1 << 30};
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::atomic<bool> bEnded{false};
};
RTS_UI8 s_chainData[3] = {5, 6, 7};

bool BeginChainSend(SendChain *c);

void SendChainStep(GW_ASYNC_RESULT *pDone)
{
    auto *c = static_cast<SendChain *>(pDone->pUser);
    RTS_UI8 buf[8] = {};
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    if (GWClientEndSendRequest(pDone, &rb) != ERR_OK || buf[0] != 7)
        c->failures++;
    if (++c->done >= c->target.load()) {
        c->bEnded = true;
        return;
    }
    if (!BeginChainSend(c)) {
        c->failures++;
        c->bEnded = true;
    }
}

bool BeginChainSend(SendChain *c)
{
    GW_ASYNC_RESULT next = {};
    next.pUser = c;
    next.pfCallback = SendChainStep;
    return GWClientBeginSendRequest(c->h, reinterpret_cast<RTS_HANDLE>(7), s_chainData, 3, nullptr, &next) == ERR_PENDING;
}

} // namespace

TEST_F(GwClientCallerReads, AChainOfSendsBegunFromCallbacksGoesOnWhenTheSynchronousCallerBesideItStops)
{
    /* A synchronous caller makes round trips for 50 ms beside the chain and reads the chain's
       replies too, running their callbacks; when it stops, whatever it read or handed back must
       reach the driver's thread: the chain runs to its end without the cycle, every round. */
    Start();
    const RTS_HANDLE h = ConnectPeer();
    ASSERT_NE(nullptr, h);
    constexpr int kRounds = 5;
    int stalledRound = -1, syncFailures = 0;
    std::vector<std::unique_ptr<SendChain>> chains; /* kept until the end: a late callback finds its chain */
    WhilePeerDrained([&] {
        for (int round = 0; round < kRounds && stalledRound < 0; round++) {
            chains.push_back(std::make_unique<SendChain>());
            SendChain &chain = *chains.back();
            chain.h = h;
            ASSERT_TRUE(BeginChainSend(&chain));
            const auto stop = Clock::now() + std::chrono::milliseconds(50);
            while (Clock::now() < stop) {
                RTS_UI8 buf[8] = {};
                GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
                if (GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(9), s_data, 2, &rb, nullptr) != ERR_OK || buf[0] != 2)
                    syncFailures++;
            }
            /* the chain makes 200 more sends on its own */
            chain.target = chain.done.load() + 200;
            if (!UntilDoneOrStalled([&] { return chain.bEnded.load(); }, [&] { return static_cast<long>(chain.done.load()); }, 2000)) {
                stalledRound = round;
                ADD_FAILURE() << "round " << round << ": the chain stood still after " << chain.done.load() << " sends";
                WaitFor([&] { return chain.bEnded.load(); }, 10000);
            }
            EXPECT_EQ(0, chain.failures.load());
        }
    });
    EXPECT_EQ(-1, stalledRound);
    EXPECT_EQ(0, syncFailures);
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}
