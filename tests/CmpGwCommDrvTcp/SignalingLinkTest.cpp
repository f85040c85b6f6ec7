// The signaling link: a private loopback port per start, a fresh token per start, only the
// connection that presents the token is kept (a squatter that sends other bytes, or stays silent,
// is closed), wake-ups arrive, and no link without a random source.
#include "SignalingLink.h"
#include "SysSocket.h"
#include "SysTask.h"
#include "ComponentIds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Drives real links through listening, accepting, connecting and waking over loopback sockets,
// with fake random sources handed to Listen. Listen must come first, because it yields the port
// that strangers and Connect both need. AcceptOwn does not return until the right connection comes
// or the exit flag is set, so the main test runs it on a second thread and plays the other side
// itself. The counter here is shared by the tests, and the one that checks it sets it to 0 first.
int g_randomCalls = 0;
RTS_RESULT CountingRandom(RTS_UI32 ulCount, RtsByteString *p)
{
    g_randomCalls++;
    // The call number is mixed in so that two starts get different bytes: from zero, the first
    // call gives 31, 38, 45 and so on, the second 62, 69, 76.
    for (RTS_UI32 i = 0; i < ulCount; i++)
        p->pByData[i] = static_cast<RTS_UI8>(g_randomCalls * 31 + i * 7);
    p->ui32Len = ulCount;
    return ERR_OK;
}

RTS_RESULT FailingRandom(RTS_UI32, RtsByteString *) { return ERR_FAILED; }

RTS_HANDLE ConnectLoopback(RTS_UI16 port)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    SOCKET_ADDRESS sa = {};
    sa.sin_family = SOCKET_AF_INET;
    sa.sin_port = SysSockHtons(port);
    sa.sin_addr = SysSockHtonl(0x7F000001u);
    EXPECT_EQ(SysSockConnect(h, &sa, sizeof(sa)), ERR_OK);
    return h;
}

/* True when the peer closed the socket within about five seconds. */
bool ClosedByPeer(RTS_HANDLE h)
{
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    SysSockFdInit(h, &set);
    SOCKET_TIMEVAL tv = {5, 0};
    RTS_I32 n = 0;
    if (SysSockSelect(0, &set, nullptr, nullptr, &tv, &n) != ERR_OK || n == 0)
        return false;
    char c;
    RTS_RESULT r = ERR_OK;
    // Data that has arrived makes a socket readable too, so only a receive of 0 bytes shows the
    // close, and only if it does not mean that nothing was there yet.
    return SysSockRecv(h, &c, 1, 0, &r) == 0 && r != ERR_SOCK_WOULD_BLOCK;
}

TEST(SignalingLink, TokenComparisonIsExact)
{
    RTS_UI8 a[16], b[16];
    memset(a, 0x5A, sizeof(a));
    memcpy(b, a, sizeof(b));
    EXPECT_TRUE(SignalingLink::TokenEquals(a, b));
    // One flipped bit in the first, a middle or the last byte must be noticed; flipping it again
    // restores the match for the next round.
    for (int i : {0, 7, 15}) {
        b[i] ^= 0x01;
        EXPECT_FALSE(SignalingLink::TokenEquals(a, b)) << i;
        b[i] ^= 0x01;
    }
}

TEST(SignalingLink, EachStartHasItsOwnPortAndToken)
{
    SignalingLink one(CMPID_CmpGwCommDrvTcp, ""), two(CMPID_CmpGwCommDrvTcp, "");
    g_randomCalls = 0;
    ASSERT_EQ(one.Listen(CountingRandom), ERR_OK);
    ASSERT_EQ(two.Listen(CountingRandom), ERR_OK);
    EXPECT_EQ(g_randomCalls, 2);
    EXPECT_NE(one.Port(), 0);
    EXPECT_NE(two.Port(), 0);
    EXPECT_NE(one.Port(), two.Port());
}

TEST(SignalingLink, SquattersAreClosedAndTheOwnConnectionIsKept)
{
    SignalingLink link(CMPID_CmpGwCommDrvTcp, "");
    ASSERT_EQ(link.Listen(CountingRandom), ERR_OK);
    std::atomic<RTS_I32> exitFlag{0};
    RTS_RESULT accepted = ERR_PENDING;
    std::thread thread([&] { accepted = link.AcceptOwn(&exitFlag); });

    /* A local process that sends 16 other bytes, then one that sends nothing. */
    RTS_HANDLE wrong = ConnectLoopback(link.Port());
    char bytes[16];
    memset(bytes, 'A', sizeof(bytes));
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSockSend(wrong, bytes, sizeof(bytes), 0, &r), 16);
    EXPECT_TRUE(ClosedByPeer(wrong));
    SysSockClose(wrong);
    RTS_HANDLE silent = ConnectLoopback(link.Port());
    // The link has to give up on the silent connection by itself within the five seconds of this
    // wait.
    EXPECT_TRUE(ClosedByPeer(silent));
    SysSockClose(silent);

    ASSERT_EQ(link.Connect(), ERR_OK);
    // The join comes before accepted is read, since the thread writes that plain variable without
    // a lock.
    thread.join();
    ASSERT_EQ(accepted, ERR_OK);
    EXPECT_EQ(link.Listener(), RTS_INVALID_HANDLE);
    ASSERT_NE(link.ThreadEnd(), RTS_INVALID_HANDLE);

    EXPECT_EQ(link.Wake(SIGNALING_WAKE_READ), ERR_OK);
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    SysSockFdInit(link.ThreadEnd(), &set);
    SOCKET_TIMEVAL tv = {2, 0};
    RTS_I32 n = 0;
    ASSERT_EQ(SysSockSelect(0, &set, nullptr, nullptr, &tv, &n), ERR_OK);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(link.Drain());
}

TEST(SignalingLink, AcceptEndsWhenAskedToExit)
{
    SignalingLink link(CMPID_CmpGwCommDrvTcp, "");
    ASSERT_EQ(link.Listen(CountingRandom), ERR_OK);
    // The flag is set before the call and nobody connects, so AcceptOwn can run on the test's own
    // thread; if it ignored the flag, the test would hang.
    std::atomic<RTS_I32> exitFlag{1};
    EXPECT_EQ(link.AcceptOwn(&exitFlag), ERR_FAILED);
}

TEST(SignalingLink, NoRandomSourceMeansNoLink)
{
    SignalingLink link(CMPID_CmpGwCommDrvTcp, "");
    EXPECT_NE(link.Listen(FailingRandom), ERR_OK);
    // A null source has to be refused like a failing one, and neither attempt may leave a port or
    // listener behind.
    EXPECT_NE(link.Listen(nullptr), ERR_OK);
    EXPECT_EQ(link.Port(), 0);
    EXPECT_EQ(link.Listener(), RTS_INVALID_HANDLE);
    EXPECT_NE(link.Connect(), ERR_OK);
    EXPECT_FALSE(link.HasSender());
}

} // namespace
