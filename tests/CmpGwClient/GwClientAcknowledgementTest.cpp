// A chain of sends begun from completion callbacks keeps the round trip's pace without the cycle once the caller beside it stops.
#include "GwClientFixture.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

using namespace gwctest;

namespace {

using Clock = std::chrono::steady_clock;

/* A chain of sends, each begun by the completion callback of the one before (the chain rides
   along in pUser), until it has made `target` of them; each completion's time is noted. */
struct PacedChain {
    RTS_HANDLE h = nullptr;
    RTS_HANDLE hChannel = nullptr;
    std::atomic<int> target{1 << 30};
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::atomic<bool> bEnded{false};
    std::mutex m;
    std::vector<Clock::time_point> completions;
};
RTS_UI8 s_chainData[3] = {0x51, 0x52, 0x53};

bool BeginPacedSend(PacedChain *c);

void PacedStep(GW_ASYNC_RESULT *pDone)
{
    auto *c = static_cast<PacedChain *>(pDone->pUser);
    {
        std::lock_guard<std::mutex> g(c->m);
        c->completions.push_back(Clock::now());
    }
    RTS_UI8 buf[8] = {};
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    if (GWClientEndSendRequest(pDone, &rb) != ERR_OK || rb.dwSize != 3 || buf[0] != 0x53 || buf[2] != 0x51)
        c->failures++;
    if (++c->done >= c->target.load()) {
        c->bEnded = true;
        return;
    }
    if (!BeginPacedSend(c)) {
        c->failures++;
        c->bEnded = true;
    }
}

bool BeginPacedSend(PacedChain *c)
{
    GW_ASYNC_RESULT next = {};
    next.pUser = c;
    next.pfCallback = PacedStep;
    return GWClientBeginSendRequest(c->h, c->hChannel, s_chainData, sizeof(s_chainData), nullptr, &next) == ERR_PENDING;
}

/* The median time between completions from the index `from` on, in milliseconds. */
double MedianGapMs(PacedChain &c, size_t from)
{
    std::vector<double> gaps;
    std::lock_guard<std::mutex> g(c.m);
    for (size_t i = from + 1; i < c.completions.size(); i++)
        gaps.push_back(std::chrono::duration<double, std::milli>(c.completions[i] - c.completions[i - 1]).count());
    if (gaps.empty())
        return 0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

/* Waits until pred holds, without running the cycle; false after ms. */
bool Until(const std::function<bool()> &pred, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct PeerCase {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.name; }

class GwClientAcknowledgement : public GwClientTest, public ::testing::WithParamInterface<PeerCase> {
protected:
    void ReleasePeers() override
    {
        StopDrain();
        peer_.reset();
    }
    /* The peer prints a line per request: they are read while the test runs, or its pipe fills. */
    void StartDrain()
    {
        draining_ = true;
        drain_ = std::thread([this] {
            WireRequest r;
            while (draining_)
                peer_->NextRequest(&r, 50);
        });
    }
    void StopDrain()
    {
        draining_ = false;
        if (drain_.joinable())
            drain_.join();
    }
    std::unique_ptr<Peer> peer_;
    std::atomic<bool> draining_{false};
    std::thread drain_;
};

} // namespace

/* The peer writes a send's reply in three parts (two progress replies, then the final one). With
   the Nagle algorithm on, as the first row's peer has it, it holds back the later parts until the
   first is acknowledged. While the synchronous caller runs, its requests carry that acknowledgement;
   after it stops, the client has nothing to send until the final reply, so the system's delayed
   acknowledgement (40 ms or more) would set the chain's pace, about 22 sends a second, unless the
   client acknowledges what it reads at once. The chain must keep the pace of the round trip alone,
   without the cycle. The median gap between completions is checked against half the shortest delayed
   acknowledgement, so that a loaded machine's scheduling cannot be mistaken for it. */
TEST_P(GwClientAcknowledgement, AChainOfSendsBegunFromCallbacksKeepsItsPaceWhenTheSynchronousCallerBesideItStops)
{
    constexpr int kRounds = 5;
    constexpr int kSendsAlone = 100;
    constexpr double kMaxMedianGapMs = 20.0;
    Start();
    StartPump();
    peer_ = std::make_unique<Peer>(GetParam().args);
    ASSERT_NE(0, peer_->port);
    StartDrain();
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, ConnectTcp(peer_->port, &h));
    RTS_UI16 addr[1] = {0x0100};
    GW_CHANNEL_PARAMETERS cp = {50000, {'c', 0}};
    RTS_HANDLE hChannel = nullptr;
    ASSERT_EQ(ERR_OK, GWClientBeginOpenChannel(h, addr, 1, &cp, &hChannel, nullptr, nullptr, nullptr));
    StopPump();

    std::vector<std::unique_ptr<PacedChain>> chains; /* kept until the end: a late callback finds its chain */
    int syncFailures = 0;
    for (int round = 0; round < kRounds; round++) {
        chains.push_back(std::make_unique<PacedChain>());
        PacedChain &chain = *chains.back();
        chain.h = h;
        chain.hChannel = hChannel;
        ASSERT_TRUE(BeginPacedSend(&chain));
        std::atomic<bool> stop{false}, callerBack{false};
        std::thread caller([&] {
            for (RTS_UI8 n = 0; !stop; n++) {
                RTS_UI8 req[3] = {0x21, n, 0x33};
                RTS_UI8 buf[8] = {};
                GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
                if (GWClientBeginSendRequest(h, hChannel, req, sizeof(req), &rb, nullptr) != ERR_OK || rb.dwSize != 3 || buf[1] != n)
                    syncFailures++;
            }
            callerBack = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        /* the synchronous caller's last call returns without the cycle */
        const bool bCallerBack = Until([&] { return callerBack.load(); }, 10000);
        if (!bCallerBack)
            StartPump();
        caller.join();
        StopPump();
        EXPECT_TRUE(bCallerBack) << "round " << round << ": the synchronous caller waited until the cycle ran";

        size_t from = 0;
        {
            std::lock_guard<std::mutex> g(chain.m);
            from = chain.completions.size();
        }
        chain.target = chain.done.load() + kSendsAlone;
        const auto t0 = Clock::now();
        const bool bEnded = Until([&] { return chain.bEnded.load(); }, 20000);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double medianMs = MedianGapMs(chain, from);
        printf("[%s] round %d: %d sends alone in %.3f s, median gap %.2f ms\n", GetParam().name, round, kSendsAlone, seconds, medianMs);
        ASSERT_TRUE(bEnded) << "round " << round << ": the chain stood still after " << chain.done.load() << " sends";
        EXPECT_EQ(0, chain.failures.load()) << "round " << round;
        EXPECT_LT(medianMs, kMaxMedianGapMs) << "round " << round << ": the chain's sends waited for the delayed acknowledgement";
    }
    EXPECT_EQ(0, syncFailures);
    StartPump();
    EXPECT_EQ(ERR_OK, GWClientBeginCloseChannel(h, hChannel, nullptr));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

INSTANTIATE_TEST_SUITE_P(Peers, GwClientAcknowledgement,
                         ::testing::Values(PeerCase{"HoldsBackUntilAcknowledged", {}}, PeerCase{"SendsAtOnce", {"--nodelay"}}),
                         [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });
