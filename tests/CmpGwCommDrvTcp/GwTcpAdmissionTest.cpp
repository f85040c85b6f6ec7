// Admission in the gateway TCP driver: the connection limits in all and per peer address, the
// newcomers that wait for a place until they have authenticated, the connection of the address
// holding the most that gives way to one (an idle one before one waiting for a reply; bytes sent
// count as activity like bytes received), handles that a stale record can never meet again, and
// connections left waiting in the backlog while the process is short of descriptors.
#include "GwCommDrvTcpInternal.h"
#include "ComponentFrame.h"
#include "SysSocket.h"
#include "SysTask.h"
#include "../support/BackToStart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

RTS_UI32 Ip(RTS_UI32 a, RTS_UI32 b, RTS_UI32 c, RTS_UI32 d) { return SysSockHtonl((a << 24) | (b << 16) | (c << 8) | d); }

RTS_HANDLE Sock(RTS_UINTPTR n) { return reinterpret_cast<RTS_HANDLE>(n); }

/* What becomes of a newcomer that has authenticated: a free place, the place of the connection
   that gives way, or none. */
GwTcpAdmit Arrive(GwTcpConnections &t, RTS_UI32 peer, RTS_HANDLE *victim)
{
    *victim = nullptr;
    const GwTcpAdmit admit = t.Admit(peer, victim);
    if (admit != GwTcpAdmit::Wait)
        return admit;
    RTS_HANDLE h = t.Add(Sock(999), peer, true);
    EXPECT_EQ(t.Place(h, victim), GwTcpAdmit::Wait) << "placed before it authenticated";
    t.SetState(h, true, false);
    return t.Place(h, victim);
}

TEST(GwTcpConnections, LimitsInAllAndPerPeer)
{
    struct Case {
        const char *what;
        RTS_UI32 max, perPeer;
        std::vector<RTS_UI32> open; /* peers of the open connections, least recently active first */
        std::vector<int> inUse;     /* indices into open of those waiting for a reply */
        RTS_UI32 newPeer;
        GwTcpAdmit expected;
        int victim; /* index into open of the connection that gives way; -1: none */
    };
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2), c = Ip(198, 51, 100, 7), d = Ip(203, 0, 113, 9);
    const Case cases[] = {
        {"empty", 64, 16, {}, {}, a, GwTcpAdmit::Ok, -1},
        {"peer below its limit", 4, 2, {a, b}, {}, a, GwTcpAdmit::Ok, -1},
        {"peer at its limit", 4, 2, {a, a, b}, {}, a, GwTcpAdmit::TooManyFromPeer, -1},
        {"other peer still admitted", 4, 2, {a, a, b}, {}, c, GwTcpAdmit::Ok, -1},
        {"full: the peer holding the most gives way", 4, 4, {b, a, a, a}, {}, c, GwTcpAdmit::Evict, 1},
        {"full: a peer holding fewer than the most", 4, 4, {a, a, a, c}, {}, c, GwTcpAdmit::Evict, 0},
        {"full: the newcomer's peer holds the most", 4, 4, {a, a, c, c}, {}, c, GwTcpAdmit::TooMany, -1},
        {"full: several peers hold the most", 4, 4, {c, b, a, b, a}, {}, d, GwTcpAdmit::Evict, 1},
        {"full: one each", 3, 2, {a, b, c}, {}, d, GwTcpAdmit::Evict, 0},
        {"limit of one", 1, 1, {b}, {}, a, GwTcpAdmit::Evict, 0},
        {"limit of one, same peer", 1, 1, {b}, {}, b, GwTcpAdmit::TooManyFromPeer, -1},
        {"full: a connection waiting for a reply stays while its address has an idle one", 3, 4, {a, a, b}, {0}, c,
         GwTcpAdmit::Evict, 1},
        {"full: one each, the least recently active waits for a reply", 3, 4, {a, b, c}, {0}, d, GwTcpAdmit::Evict, 1},
        {"full: one each, all but the most recently active wait for replies", 3, 4, {a, b, c}, {0, 1}, d,
         GwTcpAdmit::Evict, 2},
        {"full: every connection of the address holding the most waits for a reply", 3, 4, {a, a, b}, {0, 1}, c,
         GwTcpAdmit::Evict, 0},
        {"full: every connection waits for a reply", 2, 4, {a, b}, {0, 1}, c, GwTcpAdmit::Evict, 0},
    };
    for (const Case &k : cases) {
        GwTcpConnections t;
        t.SetLimits(k.max, k.perPeer, 4);
        RTS_UINTPTR s = 100;
        std::vector<RTS_HANDLE> handles;
        for (RTS_UI32 peer : k.open) {
            handles.push_back(t.Add(Sock(s++), peer));
            ASSERT_NE(handles.back(), nullptr) << k.what;
            t.SetState(handles.back(), true, false);
        }
        for (int i : k.inUse)
            t.SetState(handles[static_cast<size_t>(i)], true, true);
        /* "several peers hold the most": the first c is gone; its record is no connection. */
        if (k.open.size() > k.max)
            t.Detach(handles[0]);
        RTS_HANDLE victim = nullptr;
        EXPECT_EQ(Arrive(t, k.newPeer, &victim), k.expected) << k.what;
        EXPECT_EQ(victim, k.victim >= 0 ? handles[static_cast<size_t>(k.victim)] : nullptr) << k.what;
    }
}

/* Activity moves a connection to the back of the line: the least recently active one gives way,
   whatever the order of accepting. */
TEST(GwTcpConnections, TheLeastRecentlyActiveConnectionGivesWay)
{
    GwTcpConnections t;
    t.SetLimits(3, 3, 1);
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2);
    RTS_HANDLE h1 = t.Add(Sock(1), a), h2 = t.Add(Sock(2), a), h3 = t.Add(Sock(3), a);
    ASSERT_EQ(t.Admit(b), GwTcpAdmit::Wait);
    RTS_HANDLE newcomer = t.Add(Sock(4), b, true);
    t.SetState(newcomer, true, false);
    RTS_HANDLE victim = nullptr;
    t.Touch(h1);
    EXPECT_EQ(t.Place(newcomer, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, h2);
    t.Touch(h2);
    EXPECT_EQ(t.Place(newcomer, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, h3);
    EXPECT_EQ(t.PeerOf(h3), a);
    EXPECT_EQ(t.PeerOf(nullptr), 0u);
    /* Once the connection that gave way is gone, the newcomer has its place. */
    EXPECT_EQ(t.Remove(h3), Sock(3));
    EXPECT_EQ(t.Place(newcomer, &victim), GwTcpAdmit::Ok);
    EXPECT_EQ(victim, nullptr);
    EXPECT_EQ(t.Waiting(), 0u);
    bool bPlaced = false;
    for (RTS_UI32 i = 0; i < t.Records(); i++)
        bPlaced = bPlaced || t.HandleAt(i, false) == newcomer;
    EXPECT_TRUE(bPlaced);
}

/* While all places are taken a newcomer waits and takes none before it has authenticated; a place
   that comes free is taken at once. The waiting room follows the same rule of giving way. */
TEST(GwTcpConnections, ANewcomerWaitsForItsPlaceUntilItHasAuthenticated)
{
    GwTcpConnections t;
    t.SetLimits(2, 16, 2);
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2), c = Ip(198, 51, 100, 7), d = Ip(203, 0, 113, 9);
    RTS_HANDLE placed1 = t.Add(Sock(1), a), placed2 = t.Add(Sock(2), a);
    RTS_HANDLE victim = nullptr;
    ASSERT_EQ(t.Admit(b, &victim), GwTcpAdmit::Wait);
    RTS_HANDLE b1 = t.Add(Sock(3), b, true);
    ASSERT_EQ(t.Admit(b, &victim), GwTcpAdmit::Wait);
    RTS_HANDLE b2 = t.Add(Sock(4), b, true);
    EXPECT_EQ(t.Waiting(), 2u);
    EXPECT_EQ(t.Open(), 4u);
    EXPECT_EQ(t.Place(b1, &victim), GwTcpAdmit::Wait) << "a newcomer that only opened took a place";
    EXPECT_EQ(victim, nullptr);

    /* The waiting room is full: a newcomer of an address holding fewer of it takes the place of the
       least recently active waiting newcomer of the address holding the most. */
    EXPECT_EQ(t.Admit(c, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, b1);
    t.Touch(b1);
    EXPECT_EQ(t.Admit(c, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, b2);
    EXPECT_EQ(t.Remove(b2), Sock(4));
    RTS_HANDLE c1 = t.Add(Sock(5), c, true);
    EXPECT_EQ(t.Admit(b, &victim), GwTcpAdmit::TooMany) << "b holds as many waiting newcomers as any";
    EXPECT_EQ(t.Admit(d, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, b1) << "b1 was last active before c1 came";
    t.Touch(b1);
    EXPECT_EQ(t.Admit(d, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, c1);

    /* Authenticated, c1 takes a place of a, which holds the most. */
    t.SetState(c1, true, false);
    EXPECT_EQ(t.Place(c1, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, placed1);
    EXPECT_EQ(t.Remove(placed1), Sock(1));
    EXPECT_EQ(t.Place(c1, &victim), GwTcpAdmit::Ok);
    EXPECT_EQ(t.Waiting(), 1u);
    /* A place that comes free is taken without authenticating. */
    EXPECT_EQ(t.Remove(placed2), Sock(2));
    EXPECT_EQ(t.Place(b1, &victim), GwTcpAdmit::Ok);
    EXPECT_EQ(t.Waiting(), 0u);
    EXPECT_EQ(t.Admit(d, &victim), GwTcpAdmit::Wait);
    /* A stale handle has no place to take. */
    EXPECT_EQ(t.Place(placed1, &victim), GwTcpAdmit::TooMany);

    /* A waiting newcomer that has sent nothing gives way before one in its handshake, though it was
       active more recently (it was sent to). */
    GwTcpConnections w;
    w.SetLimits(1, 16, 2);
    w.Add(Sock(1), a);
    RTS_HANDLE spoke = w.Add(Sock(2), b, true), silent = w.Add(Sock(3), c, true);
    w.Touch(spoke, true);
    w.Touch(silent);
    EXPECT_EQ(w.Admit(d, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, silent);
}

TEST(GwTcpConnections, ClosedSocketsNoLongerCount)
{
    GwTcpConnections t;
    t.SetLimits(2, 2);
    const RTS_UI32 a = Ip(192, 0, 2, 1);
    RTS_HANDLE h1 = t.Add(Sock(7), a);
    RTS_HANDLE h2 = t.Add(Sock(8), a);
    EXPECT_EQ(t.Admit(a), GwTcpAdmit::TooManyFromPeer);
    /* A lost connection whose record the gateway still holds has no descriptor any more. */
    t.Detach(h1);
    EXPECT_EQ(t.Admit(a), GwTcpAdmit::Ok);
    EXPECT_EQ(t.SocketOf(h1), nullptr);
    EXPECT_EQ(t.Remove(h1), nullptr);
    EXPECT_EQ(t.Remove(h2), Sock(8));
    EXPECT_EQ(t.Records(), 0u);
}

TEST(GwTcpConnections, HandlesAreNotReusedWhenSocketNumbersAre)
{
    GwTcpConnections t;
    t.SetLimits(64, 64);
    std::set<RTS_HANDLE> seen;
    RTS_HANDLE stale = t.Add(Sock(9), Ip(192, 0, 2, 1));
    seen.insert(stale);
    t.Detach(stale); /* the socket is closed; the gateway has not yet let go of the record */
    for (int i = 0; i < 1000; i++) {
        /* The system hands out socket number 9 again and again. */
        RTS_HANDLE h = t.Add(Sock(9), Ip(192, 0, 2, 1));
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(seen.insert(h).second) << "handle given twice";
        EXPECT_EQ(t.HandleOf(Sock(9)), h);
        EXPECT_EQ(t.SocketOf(stale), nullptr) << "a stale handle reached the new socket";
        EXPECT_EQ(t.Remove(h), Sock(9));
    }
    EXPECT_EQ(t.SocketOf(nullptr), nullptr);
    EXPECT_EQ(t.SocketOf(RTS_INVALID_HANDLE), nullptr);
}

TEST(GwTcpFreeDescriptors, CountsWhatTheProcessHasLeft)
{
    const RTS_I32 before = GwTcpCountFreeDescriptors();
    ASSERT_GT(before, 0);
    RTS_RESULT r;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    EXPECT_EQ(GwTcpCountFreeDescriptors(), before - 1);
    SysSockClose(h);
    EXPECT_EQ(GwTcpCountFreeDescriptors(), before);
}

RTS_I32 s_free = 0;
RTS_I32 FakeFree() { return s_free; }

/* The driver's accept step on a listening loopback socket of the test, with the descriptor count
   replaced. The gateway is not running here, so an accepted connection is closed at once. */
class GwTcpAcceptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        ASSERT_TRUE(g_gwtcpCore.CreateLock());
        RTS_RESULT r;
        g_gwtcp.hListen = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        SOCKET_ADDRESS sa = {};
        sa.sin_family = SOCKET_AF_INET;
        sa.sin_addr = SysSockHtonl(0x7F000001u);
        ASSERT_EQ(SysSockBind(g_gwtcp.hListen, &sa, sizeof(sa)), ERR_OK);
        ASSERT_EQ(SysSockListen(g_gwtcp.hListen, 8), ERR_OK);
        RTS_I32 len = sizeof(sa);
        SysSockGetSockName(g_gwtcp.hListen, &sa, &len);
        addr = sa;
        g_gwtcp.settings.bValid = 1;
        g_gwtcp.settings.ulDescriptorReserve = 32;
        g_gwtcpConns.SetLimits(64, 16);
        saved = g_pfGwTcpFreeDescriptors;
        g_pfGwTcpFreeDescriptors = FakeFree;
    }
    void TearDown() override
    {
        g_pfGwTcpFreeDescriptors = saved;
        for (RTS_HANDLE h : tools)
            SysSockClose(h);
        SysSockClose(g_gwtcp.hListen);
        g_gwtcp = GWTCP_STATE{};
        g_gwtcpCore.Stop();
        g_gwtcpCore.DeleteLock();
        start_.ExpectAllBack();
    }
    void Connect()
    {
        RTS_RESULT r;
        RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        ASSERT_EQ(SysSockConnect(h, &addr, sizeof(addr)), ERR_OK);
        tools.push_back(h);
    }
    bool Waiting()
    {
        SOCKET_FD_SET set;
        SysSockFdZero(&set);
        SysSockFdInit(g_gwtcp.hListen, &set);
        SOCKET_TIMEVAL tv = {0, 200000};
        RTS_I32 n = 0;
        return SysSockSelect(0, &set, nullptr, nullptr, &tv, &n) == ERR_OK && n > 0;
    }
    SOCKET_ADDRESS addr = {};
    std::vector<RTS_HANDLE> tools;
    PF_GWTCP_FREE_DESCRIPTORS saved = nullptr;
    support::StartPoint start_;
};

TEST_F(GwTcpAcceptTest, ConnectionsWaitWhileTheReserveIsReached)
{
    Connect();
    ASSERT_TRUE(Waiting());
    s_free = 32;
    GwTcpAccept();
    EXPECT_TRUE(Waiting()) << "accepted although only the reserve was free";
    s_free = 33;
    GwTcpAccept();
    EXPECT_FALSE(Waiting()) << "not accepted with descriptors to spare";
}

TEST_F(GwTcpAcceptTest, UnknownCountDoesNotStopAccepting)
{
    Connect();
    s_free = -1;
    GwTcpAccept();
    EXPECT_FALSE(Waiting());
    EXPECT_EQ(g_gwtcpConns.Records(), 0u) << "a connection the gateway refused kept its record";
}

/* Bytes the driver sends count as activity as much as bytes it receives: a tool taking a long reply
   is not the least recently active connection. */
TEST_F(GwTcpAcceptTest, BytesSentAndReceivedBothCountAsActivity)
{
    Connect();
    Connect();
    RTS_HANDLE h[2] = {};
    g_gwtcpConns.SetLimits(2, 16, 1);
    for (RTS_HANDLE &hc : h) {
        RTS_RESULT r;
        SOCKET_ADDRESS peer = {};
        RTS_I32 len = sizeof(peer);
        RTS_HANDLE s = SysSockAccept(g_gwtcp.hListen, &peer, &len, &r);
        ASSERT_TRUE(RtsHandleValid(s));
        g_gwtcpCore.Lock();
        ASSERT_TRUE(g_gwtcpCore.AddConnected(s));
        hc = g_gwtcpConns.Add(s, peer.sin_addr);
        g_gwtcpCore.Unlock();
    }
    /* a newcomer of another address that has authenticated, waiting for a place */
    RTS_HANDLE newcomer = g_gwtcpConns.Add(Sock(0x5000), Ip(192, 0, 2, 9), true);
    g_gwtcpConns.SetState(newcomer, true, false);
    RTS_HANDLE victim = nullptr;
    RTS_UI32 sent = 0;
    const RTS_UI8 reply[4] = {1, 2, 3, 4};
    ASSERT_EQ(GwCommDrvTcpSend(h[0], reply, sizeof(reply), &sent), ERR_OK);
    ASSERT_EQ(sent, sizeof(reply));
    EXPECT_EQ(g_gwtcpConns.Place(newcomer, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, h[1]) << "the connection that was sent to gave way";
    char byte = 7;
    RTS_RESULT r = ERR_OK;
    ASSERT_EQ(SysSockSend(tools[1], &byte, 1, 0, &r), 1);
    RTS_UI8 in[8];
    GW_COMM_BUFFER buffer = {in, 0};
    for (int i = 0; i < 100 && buffer.ulCount != 1; i++) {
        buffer.ulCount = sizeof(in);
        ASSERT_EQ(GwCommDrvTcpReceive(h[1], &buffer), ERR_OK);
        if (buffer.ulCount == 0)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
    }
    ASSERT_EQ(buffer.ulCount, 1u);
    EXPECT_EQ(g_gwtcpConns.Place(newcomer, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, h[0]) << "the connection that was received from gave way";
    g_gwtcpConns.Remove(newcomer);
    GwCommDrvTcpClose(h[0]);
    GwCommDrvTcpClose(h[1]);
    g_gwtcpConns.Free();
}

} // namespace

namespace {

/* Every line of the start-up warning is logged whole, also for the longest address and port, and
   together they name what the port exposes and how to close it. */
TEST(GwTcpExposureWarning, FitsTheLogEntryAndSaysHowToCloseThePort)
{
    std::string all;
    char line[LOG_INFO_SIZE];
    RTS_UI32 n = 0;
    for (; GwTcpExposureLine(n, 0xFFFFFFFFu, 65535, line); n++) {
        EXPECT_LT(strlen(line), sizeof(line) - 1) << "cut by the logger: " << line;
        all += line;
        all += '\n';
    }
    EXPECT_GE(n, 2u);
    EXPECT_NE(all.find("<address>255.255.255.255:65535</address>"), std::string::npos) << all;
    for (const char *what : {"controllers", "identification", "anonymous login", "settings", "logger", "39",
                             "LocalAddress=127.0.0.1", "PeerAddress"})
        EXPECT_NE(all.find(what), std::string::npos) << what << " missing in\n" << all;
}

} // namespace
