// Socket sets and SysSockSelect: both implementations run through the same edge cases.
#include "SockTestUtil.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

using namespace socktest;
using Clock = std::chrono::steady_clock;

namespace {

// Chooses the poll or the select implementation for one scope. The flag is global, so the
// destructor restores it even when a failed assertion leaves the test early.
struct ModeScope {
    // The initializer reads the old flag before the body overwrites it.
    explicit ModeScope(bool poll) : saved(syssock::g_bUsePoll) { syssock::g_bUsePoll = poll; }
    ~ModeScope() { syssock::g_bUsePoll = saved; }
    bool saved;
};

// Uses the steady clock, so a change of the system time cannot disturb the measured waits. Parts
// of a millisecond are dropped.
long ElapsedMs(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Runs each test of the suite once per implementation: true selects poll, false select.
class SelectModes : public testing::TestWithParam<bool> {
protected:
    // As a fixture member it is in force before the test body starts and is undone after it ends.
    ModeScope mode{GetParam()};
};

} // namespace

TEST(SysSockSets, InitIssetZero)
{
    SOCKET_FD_SET s;
    ASSERT_EQ(SysSockFdZero(&s), ERR_OK);
    EXPECT_EQ(SysSockFdInit(RTS_INVALID_HANDLE, &s), ERR_PARAMETER);
    // Odd i adds descriptor 5 and even i adds i itself, which makes 32 entries of 5 and 32
    // different ones. The count of 64 shows that duplicates take a place of their own.
    for (int i = 1; i <= 64; i++)
        ASSERT_EQ(SysSockFdInit((RTS_HANDLE)(intptr_t)(i % 2 ? 5 : i), &s), ERR_OK);
    EXPECT_EQ(s.fd_count, 64u);
    /* A 65th descriptor is refused and the set stays as it was. */
    EXPECT_EQ(SysSockFdInit((RTS_HANDLE)(intptr_t)999, &s), ERR_FAILED);
    EXPECT_EQ(s.fd_count, 64u);
    EXPECT_EQ(SysSockFdIsset((RTS_HANDLE)(intptr_t)999, &s), 0);
    EXPECT_EQ(SysSockFdIsset((RTS_HANDLE)(intptr_t)5, &s), 1);
    EXPECT_EQ(SysSockFdIsset((RTS_HANDLE)(intptr_t)64, &s), 1);
    EXPECT_EQ(SysSockFdIsset((RTS_HANDLE)(intptr_t)5, nullptr), 0);
    s.fd_count = 1000; /* a corrupt count examines at most 64 entries */
    // Descriptor 64 was added last and sits at index 63, so the search must reach the final entry
    // without following the count of 1000 past the array.
    EXPECT_EQ(SysSockFdIsset((RTS_HANDLE)(intptr_t)64, &s), 1);
}

TEST_P(SelectModes, NullSetsWaitForTheTimeout)
{
    SOCKET_TIMEVAL tv = {0, 200000};
    auto t0 = Clock::now();
    EXPECT_EQ(SysSockSelect(0, nullptr, nullptr, nullptr, &tv, nullptr), ERR_SOCK_TIMED_OUT);
    // Allows 10 ms below the requested 200 ms for timer rounding.
    EXPECT_GE(ElapsedMs(t0), 190);
}

TEST_P(SelectModes, ZeroTimeoutTestsOnce)
{
    RTS_HANDLE c, s;
    TcpPair(&c, &s);
    SOCKET_FD_SET r, w;
    SysSockFdZero(&r);
    SysSockFdZero(&w);
    SysSockFdInit(s, &r);
    // Neither end has data waiting, so both must disappear from the read set.
    SysSockFdInit(c, &r);
    SysSockFdInit(c, &w);
    SOCKET_TIMEVAL tv = {0, 0};
    RTS_I32 ready = -1;
    /* Nothing to read; the client is writable. */
    EXPECT_EQ(SysSockSelect(0, &r, &w, nullptr, &tv, &ready), ERR_OK);
    // The call rewrites the sets to hold only the ready sockets.
    EXPECT_EQ(r.fd_count, 0u);
    EXPECT_EQ(w.fd_count, 1u);
    EXPECT_EQ(ready, 1);
    /* Nothing ready at all: 522 and the given sets are emptied. */
    SysSockFdZero(&r);
    SysSockFdInit(s, &r);
    SysSockFdZero(&w);
    EXPECT_EQ(SysSockSelect(0, &r, &w, nullptr, &tv, &ready), ERR_SOCK_TIMED_OUT);
    EXPECT_EQ(r.fd_count, 0u);
    EXPECT_EQ(w.fd_count, 0u);
    SysSockClose(c);
    SysSockClose(s);
}

TEST_P(SelectModes, ReadySocketsKeepTheirOrderAndClosedPeerIsReadable)
{
    RTS_HANDLE c1, s1, c2, s2;
    TcpPair(&c1, &s1);
    TcpPair(&c2, &s2);
    RTS_RESULT res;
    SysSockSend(c2, (char *)"x", 1, 0, &res);
    SysSockClose(c1); /* s1's peer closed */
    SOCKET_FD_SET r;
    SysSockFdZero(&r);
    SysSockFdInit(RTS_INVALID_HANDLE, &r); /* refused, not added */
    SysSockFdInit(s2, &r);
    SysSockFdInit(s1, &r);
    SOCKET_TIMEVAL tv = {1, 0};
    RTS_I32 ready = 0;
    // Returns as soon as one socket is ready, so the other may still be missing; the contents are
    // compared only after the pause and the second call.
    ASSERT_EQ(SysSockSelect(0, &r, nullptr, nullptr, &tv, &ready), ERR_OK);
    usleep(20000);
    // The first call may have removed a socket from the set, so it is filled again.
    SysSockFdZero(&r);
    SysSockFdInit(s2, &r);
    SysSockFdInit(s1, &r);
    ASSERT_EQ(SysSockSelect(0, &r, nullptr, nullptr, &tv, &ready), ERR_OK);
    ASSERT_EQ(r.fd_count, 2u);
    // The result keeps the order of insertion, s2 before s1, not the order in which the sockets
    // were created.
    EXPECT_EQ(r.fd_array[0], s2);
    EXPECT_EQ(r.fd_array[1], s1);
    EXPECT_EQ(ready, 2);
    char buf[4];
    EXPECT_EQ(SysSockRecv(s1, buf, sizeof(buf), 0, &res), 0);
    EXPECT_EQ(res, ERR_SOCK_CLOSED);
    SysSockClose(s1);
    SysSockClose(c2);
    SysSockClose(s2);
}

TEST_P(SelectModes, SocketInReadAndWriteSetIsPolledOnce)
{
    RTS_HANDLE c, s;
    TcpPair(&c, &s);
    RTS_RESULT res;
    // Gives c something to read; an idle connected socket is already writable, so c is ready in
    // both sets.
    SysSockSend(s, (char *)"x", 1, 0, &res);
    usleep(20000);
    SOCKET_FD_SET r, w;
    SysSockFdZero(&r);
    SysSockFdZero(&w);
    SysSockFdInit(c, &r);
    SysSockFdInit(c, &w);
    SOCKET_TIMEVAL tv = {1, 0};
    RTS_I32 ready = 0;
    EXPECT_EQ(SysSockSelect(0, &r, &w, nullptr, &tv, &ready), ERR_OK);
    EXPECT_EQ(r.fd_count, 1u);
    EXPECT_EQ(w.fd_count, 1u);
    // The ready count adds up set entries, not sockets: one socket in two sets counts twice.
    EXPECT_EQ(ready, 2);
    SysSockClose(c);
    SysSockClose(s);
}

namespace {
// Does nothing, but a handler must be installed because the default action of SIGUSR2 ends the
// process.
void OnSignal(int) {}
}

TEST_P(SelectModes, SignalDoesNotEndTheWaitEarly)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = OnSignal; /* no SA_RESTART: the wait sees EINTR */
    sigaction(SIGUSR2, &sa, &old);
    // The signal must hit the waiting thread itself; one sent to the whole process could be taken
    // by another thread.
    pthread_t self = pthread_self();
    std::thread t([self] {
        // 60 ms falls well inside the 300 ms wait.
        usleep(60000);
        pthread_kill(self, SIGUSR2);
    });
    SOCKET_TIMEVAL tv = {0, 300000};
    auto t0 = Clock::now();
    EXPECT_EQ(SysSockSelect(0, nullptr, nullptr, nullptr, &tv, nullptr), ERR_SOCK_TIMED_OUT);
    long ms = ElapsedMs(t0);
    // The thread must be finished before the old handler returns, or a late signal could meet the
    // default action.
    t.join();
    sigaction(SIGUSR2, &old, nullptr);
    // A wait ended by the signal would measure about 60 ms. The upper limit catches one that
    // starts over without end.
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 2000);
}

INSTANTIATE_TEST_SUITE_P(PollAndSelect, SelectModes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "poll" : "select"; });

TEST(SysSockSelectImpl, SelectRefusesDescriptorsBeyondItsLimit)
{
    ModeScope mode(false);
    SOCKET_FD_SET r;
    SysSockFdZero(&r);
    SysSockFdInit((RTS_HANDLE)(intptr_t)3, &r);
    // Select's descriptor set covers 0 to 1023 on Linux, so 1024 is the first number beyond it.
    // One such entry refuses the whole call, although 3 alone would fit.
    SysSockFdInit((RTS_HANDLE)(intptr_t)1024, &r);
    SOCKET_TIMEVAL tv = {0, 0};
    EXPECT_EQ(SysSockSelect(0, &r, nullptr, nullptr, &tv, nullptr), ERR_PARAMETER);
    EXPECT_EQ(r.fd_count, 2u); /* left as it was */
}

TEST(SysSockSelectImpl, PollReportsAFailedConnectionInReadAndWriteSets)
{
    ModeScope mode(true);
    RTS_UI16 port;
    RTS_HANDLE l = Listener(&port);
    SysSockClose(l); /* nobody listens there any more */
    RTS_RESULT res;
    RTS_HANDLE c = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, 0, &res);
    RTS_I32 on = 1;
    // Non-blocking, so that connect can return before the outcome is known and the failure is left
    // for the select call to report.
    SysSockIoctl(c, SOCKET_FIONBIO, &on);
    SOCKET_ADDRESS a = Loopback(port);
    RTS_RESULT rc = SysSockConnect(c, &a, sizeof(a));
    EXPECT_TRUE(rc == ERR_SOCK_WOULD_BLOCK || rc == ERR_SOCK_CONNECTION_REFUSED);
    SOCKET_FD_SET r, w;
    SysSockFdZero(&r);
    SysSockFdZero(&w);
    // Only the read set gets the socket. The failed connection must nevertheless appear in both
    // sets afterwards, which makes the ready count 2.
    SysSockFdInit(c, &r);
    SOCKET_TIMEVAL tv = {1, 0};
    RTS_I32 ready = 0;
    // On loopback the refusal may already come back from connect. Then no connection is pending
    // and there is nothing to wait for.
    if (rc == ERR_SOCK_WOULD_BLOCK) {
        ASSERT_EQ(SysSockSelect(0, &r, &w, nullptr, &tv, &ready), ERR_OK);
        EXPECT_EQ(r.fd_count, 1u);
        EXPECT_EQ(w.fd_count, 1u);
        EXPECT_EQ(ready, 2);
    }
    SysSockClose(c);
}

TEST(SysSockSelectImpl, PollBeyondTheStackArray)
{
    ModeScope mode(true);
    RTS_RESULT res;
    std::vector<RTS_HANDLE> socks;
    SOCKET_FD_SET w;
    SysSockFdZero(&w);
    // Forty sockets stay below the limit of 64 entries, so no add is refused.
    for (int i = 0; i < 40; i++) {
        RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &res);
        // The handles are kept apart from the set, because select rewrites the set and the sockets
        // must still be closed.
        socks.push_back(h);
        SysSockFdInit(h, &w);
    }
    SOCKET_TIMEVAL tv = {0, 0};
    RTS_I32 ready = 0;
    EXPECT_EQ(SysSockSelect(0, nullptr, &w, nullptr, &tv, &ready), ERR_OK);
    // An unused datagram socket is writable at once, so a zero timeout is enough to find all 40
    // ready.
    EXPECT_EQ(ready, 40);
    for (RTS_HANDLE h : socks)
        SysSockClose(h);
}
