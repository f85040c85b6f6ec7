// Admission in the gateway TCP driver: the connection limits in all and per peer address, the
// places kept for a tenure, the newcomers that wait their turn in line (one per address, in order),
// the place that gives way to the one first in line (held longest, of the address holding the most,
// past its tenure and any answer then owed), handles that a stale record can never meet again, and
// connections left waiting in the backlog while the process is short of descriptors or its tool
// sockets, also those still closing, reach their bound.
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

constexpr RTS_UI64 kTenure = 10000, kHoldMax = 60000;

/* Whether a new connection is taken at once, waits, takes a waiting one's room or is refused. */
TEST(GwTcpConnections, LimitsInAllAndPerPeer)
{
    struct Case {
        const char *what;
        RTS_UI32 max, perPeer, maxWaiting;
        std::vector<RTS_UI32> open;    /* peers of the connections with a place */
        std::vector<RTS_UI32> waiting; /* peers of the waiting newcomers, least recently active first */
        RTS_UI32 newPeer;
        GwTcpAdmit expected;
        int victim; /* index into waiting of the one that gives way; -1: none */
    };
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2), c = Ip(198, 51, 100, 7), d = Ip(203, 0, 113, 9);
    const Case cases[] = {
        {"empty", 64, 16, 4, {}, {}, a, GwTcpAdmit::Ok, -1},
        {"peer below its limit", 4, 2, 4, {a, b}, {}, a, GwTcpAdmit::Ok, -1},
        {"peer at its limit", 4, 2, 4, {a, a, b}, {}, a, GwTcpAdmit::TooManyFromPeer, -1},
        {"peer at its limit, counting its waiting ones", 2, 2, 4, {b, b}, {a, a}, a, GwTcpAdmit::TooManyFromPeer, -1},
        {"other peer still admitted", 4, 2, 4, {a, a, b}, {}, c, GwTcpAdmit::Ok, -1},
        {"full: the newcomer waits", 2, 4, 2, {a, b}, {}, c, GwTcpAdmit::Wait, -1},
        {"full room: the peer holding the most waiting gives way", 1, 4, 3, {a}, {b, c, c}, d, GwTcpAdmit::Evict, 1},
        {"full room: the newcomer's peer holds the most waiting", 1, 4, 2, {a}, {b, c}, c, GwTcpAdmit::TooMany, -1},
        {"full room: one each, the least recently active gives way", 1, 4, 2, {a}, {b, c}, d, GwTcpAdmit::Evict, 0},
        {"full room: one that has spoken keeps its turn", 1, 4, 2, {a}, {b, d}, c, GwTcpAdmit::Evict, 1},
    };
    for (const Case &k : cases) {
        GwTcpConnections t;
        t.SetLimits(k.max, k.perPeer, k.maxWaiting, kTenure, kHoldMax);
        RTS_UINTPTR s = 100;
        for (RTS_UI32 peer : k.open)
            ASSERT_NE(t.Add(Sock(s++), peer), nullptr) << k.what;
        std::vector<RTS_HANDLE> waiting;
        for (RTS_UI32 peer : k.waiting) {
            waiting.push_back(t.Add(Sock(s++), peer, true));
            t.Touch(waiting.back(), peer == b && strcmp(k.what, "full room: one that has spoken keeps its turn") == 0);
        }
        RTS_HANDLE victim = nullptr;
        EXPECT_EQ(t.Admit(k.newPeer, &victim), k.expected) << k.what;
        EXPECT_EQ(victim, k.victim >= 0 ? waiting[static_cast<size_t>(k.victim)] : nullptr) << k.what;
    }
}

/* The place that gives way to the newcomer first in line: only one past its tenure, of the address
   holding the most, the one held longest; an answer owed when its tenure was first seen ended holds
   it until that answer, never past the cap; requests sent later buy nothing. */
TEST(GwTcpConnections, ThePlaceThatGivesWay)
{
    struct Place {
        RTS_UI32 peer;
        RTS_UI64 givenAt;
        RTS_I64 owedAtLook; /* arrival of the oldest request owed at the first look past its tenure; -1: none */
        RTS_I64 owedAtNow;  /* ... at the look that decides; -1: none */
    };
    struct Case {
        const char *what;
        std::vector<Place> places;
        RTS_UI32 newPeer;
        RTS_UI64 look, now;
        GwTcpAdmit expected;
        int victim; /* index into places; -1: none */
    };
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2), c = Ip(198, 51, 100, 7), d = Ip(203, 0, 113, 9);
    const Case cases[] = {
        {"within its tenure a place gives way to nobody", {{a, 0, -1, -1}, {b, 0, -1, -1}, {c, 0, -1, -1}}, d, 5000, 9999,
         GwTcpAdmit::Wait, -1},
        {"past it, the one held longest goes", {{a, 3000, -1, -1}, {b, 1000, -1, -1}, {c, 2000, -1, -1}}, d, 15000, 15000,
         GwTcpAdmit::Evict, 1},
        {"of the address holding the most, though another is older", {{a, 5000, -1, -1}, {a, 6000, -1, -1}, {b, 0, -1, -1}}, d,
         20000, 20000, GwTcpAdmit::Evict, 0},
        {"the address holding the most is within its tenure: wait", {{a, 15000, -1, -1}, {a, 16000, -1, -1}, {b, 0, -1, -1}}, d,
         20000, 20000, GwTcpAdmit::Wait, -1},
        {"the newcomer's address holds as many as any", {{a, 0, -1, -1}, {b, 0, -1, -1}, {c, 0, -1, -1}}, a, 20000, 20000,
         GwTcpAdmit::TooMany, -1},
        {"an answer owed at the end of the tenure holds the place", {{a, 0, 9000, 9000}, {b, 1000, -1, -1}, {c, 2000, -1, -1}}, d,
         12000, 20000, GwTcpAdmit::Evict, 1},
        {"until that answer is given", {{a, 0, 9000, -1}, {b, 1000, -1, -1}, {c, 2000, -1, -1}}, d, 12000, 20000,
         GwTcpAdmit::Evict, 0},
        {"a request sent after the tenure buys nothing", {{a, 0, -1, 15000}, {b, 1000, -1, -1}, {c, 2000, -1, -1}}, d, 12000,
         20000, GwTcpAdmit::Evict, 0},
        {"nor one sent once the first is answered", {{a, 0, 9000, 18000}, {b, 1000, -1, -1}, {c, 2000, -1, -1}}, d, 12000,
         20000, GwTcpAdmit::Evict, 0},
        {"every place held for an answer: wait", {{a, 0, 9000, 9000}, {b, 0, 9500, 9500}, {c, 0, 9900, 9900}}, d, 12000, 20000,
         GwTcpAdmit::Wait, -1},
        {"never past the cap", {{a, 0, 9000, 9000}, {b, 65000, -1, -1}, {c, 65000, -1, -1}}, d, 12000, 9000 + kHoldMax,
         GwTcpAdmit::Evict, 0},
    };
    for (const Case &k : cases) {
        GwTcpConnections t;
        t.SetLimits(static_cast<RTS_UI32>(k.places.size()), 16, 4, kTenure, kHoldMax);
        RTS_UINTPTR s = 100;
        std::vector<RTS_HANDLE> handles;
        for (const Place &p : k.places) {
            handles.push_back(t.Add(Sock(s++), p.peer, false, p.givenAt));
            const bool owed = p.owedAtLook >= 0;
            t.SetState(handles.back(), true, owed, owed ? static_cast<RTS_UI32>(k.look - static_cast<RTS_UI64>(p.owedAtLook)) : 0,
                       k.look);
        }
        for (size_t i = 0; i < handles.size(); i++) {
            const Place &p = k.places[i];
            const bool owed = p.owedAtNow >= 0;
            t.SetState(handles[i], true, owed, owed ? static_cast<RTS_UI32>(k.now - static_cast<RTS_UI64>(p.owedAtNow)) : 0, k.now);
        }
        ASSERT_EQ(t.Admit(k.newPeer), GwTcpAdmit::Wait) << k.what;
        RTS_HANDLE newcomer = t.Add(Sock(999), k.newPeer, true);
        RTS_HANDLE h = nullptr, victim = nullptr;
        EXPECT_EQ(t.PlaceNext(k.now, &h, &victim), GwTcpAdmit::Wait) << k.what << ": a place taken before it authenticated";
        EXPECT_EQ(h, nullptr) << k.what;
        t.SetState(newcomer, true, false, 0, k.now);
        EXPECT_EQ(t.PlaceNext(k.now, &h, &victim), k.expected) << k.what;
        EXPECT_EQ(victim, k.victim >= 0 ? handles[static_cast<size_t>(k.victim)] : nullptr) << k.what;
        EXPECT_EQ(h, newcomer) << k.what << ": the one first in line";
    }
}

/* Newcomers wait in line in the order they authenticated, one per address; a place that comes free
   is kept for the one first in line. */
TEST(GwTcpConnections, NewcomersWaitTheirTurnInLine)
{
    GwTcpConnections t;
    t.SetLimits(2, 16, 8, kTenure, kHoldMax);
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2), c = Ip(198, 51, 100, 7), d = Ip(203, 0, 113, 9),
                   e = Ip(203, 0, 113, 10);
    RTS_HANDLE pa = t.Add(Sock(1), a, false, 0), pb = t.Add(Sock(2), b, false, 1000);
    RTS_HANDLE c1 = t.Add(Sock(3), c, true), d1 = t.Add(Sock(4), d, true), c2 = t.Add(Sock(5), c, true);
    for (RTS_HANDLE h : {c2, d1, c1})
        t.SetState(h, true, false, 0, 2000);
    RTS_HANDLE h = nullptr, victim = nullptr;
    EXPECT_EQ(t.PlaceNext(5000, &h, &victim), GwTcpAdmit::Wait);
    EXPECT_EQ(h, c1) << "the first that came is first in line";
    EXPECT_EQ(t.InLine(), 2u) << "one per address";

    /* A place that comes free is kept for the one first in line, not for a newcomer. */
    EXPECT_EQ(t.Remove(pa), Sock(1));
    EXPECT_EQ(t.Admit(e), GwTcpAdmit::Wait);
    RTS_HANDLE e1 = t.Add(Sock(6), e, true);
    EXPECT_EQ(t.PlaceNext(6000, &h, &victim), GwTcpAdmit::Ok);
    EXPECT_EQ(h, c1);
    EXPECT_EQ(t.PlaceNext(6000, &h, &victim), GwTcpAdmit::Wait) << "within its tenure";
    EXPECT_EQ(h, d1);

    /* Past their tenures, the one held longest goes first: pb (given at 1000), then c1. */
    EXPECT_EQ(t.PlaceNext(11000, &h, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(h, d1);
    EXPECT_EQ(victim, pb);
    EXPECT_EQ(t.Remove(pb), Sock(2));
    EXPECT_EQ(t.PlaceNext(11000, &h, &victim), GwTcpAdmit::Ok);
    EXPECT_EQ(h, d1);
    /* c2 joins once c1 has its place; the newcomer e1 that has not authenticated is not in line. */
    EXPECT_EQ(t.PlaceNext(16000, &h, &victim), GwTcpAdmit::TooMany) << "c holds as many places as any";
    EXPECT_EQ(h, c2);
    t.Remove(c2);
    EXPECT_EQ(t.PlaceNext(16000, &h, &victim), GwTcpAdmit::Wait);
    EXPECT_EQ(h, nullptr) << "nobody in line";
    t.SetState(e1, true, false, 0, 16000);
    EXPECT_EQ(t.PlaceNext(16000, &h, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(h, e1);
    EXPECT_EQ(victim, c1);

    /* A newcomer in line whose socket is lost leaves the line. */
    t.Detach(e1);
    EXPECT_EQ(t.InLine(), 0u);
}

/* A full waiting room: those in line and those in their handshake keep their turn; one that has
   sent nothing gives way, though it was active more recently (it was sent to). */
TEST(GwTcpConnections, TheWaitingRoomKeepsTheLine)
{
    GwTcpConnections w;
    w.SetLimits(1, 16, 3, kTenure, kHoldMax);
    const RTS_UI32 a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2), c = Ip(198, 51, 100, 7), d = Ip(203, 0, 113, 9),
                   e = Ip(203, 0, 113, 10);
    w.Add(Sock(1), a);
    RTS_HANDLE inLine = w.Add(Sock(2), e, true), spoke = w.Add(Sock(3), b, true), silent = w.Add(Sock(4), c, true);
    w.Touch(inLine, true);
    w.SetState(inLine, true, false, 0, 0);
    RTS_HANDLE h = nullptr, victim = nullptr;
    EXPECT_EQ(w.PlaceNext(0, &h, &victim), GwTcpAdmit::Wait);
    EXPECT_EQ(w.InLine(), 1u);
    w.Touch(spoke, true);
    w.Touch(silent);
    EXPECT_EQ(w.Admit(d, &victim), GwTcpAdmit::Evict);
    EXPECT_EQ(victim, silent);
    EXPECT_EQ(w.RoomVictim(), silent) << "the room makes room for a newcomer of any address";
    w.Remove(silent);
    EXPECT_EQ(w.RoomVictim(), nullptr) << "none is silent";
    RTS_HANDLE speaking = w.Add(Sock(5), d, true);
    w.Touch(speaking, true);
    EXPECT_EQ(w.RoomVictim(), nullptr) << "each has spoken";
    EXPECT_EQ(w.Admit(Ip(203, 0, 113, 78), &victim), GwTcpAdmit::TooMany);
    w.Remove(spoke);
    w.Add(Sock(6), b, true);
    EXPECT_NE(w.RoomVictim(), inLine);
    /* Everyone waiting is in line: nobody gives way, a newcomer is refused. */
    for (RTS_UI32 i = 0; i < w.Records(); i++)
        if (RTS_HANDLE x = w.HandleAt(i, true))
            w.SetState(x, true, false, 0, 0);
    EXPECT_EQ(w.PlaceNext(0, &h, &victim), GwTcpAdmit::Wait);
    EXPECT_EQ(w.InLine(), 3u);
    EXPECT_EQ(w.RoomVictim(), nullptr);
    EXPECT_EQ(w.Admit(Ip(203, 0, 113, 77), &victim), GwTcpAdmit::TooMany);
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

/* Tool sockets stay within MaxConnections + the waiting newcomers, counting those still closing: a
   connection that left the table holds its socket until the close is carried out. */
TEST_F(GwTcpAcceptTest, SocketsStillClosingCountAgainstTheBound)
{
    s_free = -1;
    g_gwtcp.settings.ulMaxConnections = 1;
    g_gwtcpConns.SetLimits(1, 64, GWCOMMDRVTCP_WAITING_NEWCOMERS, kTenure, kHoldMax);
    std::vector<RTS_HANDLE> closing;
    g_gwtcpCore.Lock();
    for (int i = 0; i < 1 + GWCOMMDRVTCP_WAITING_NEWCOMERS; i++) {
        RTS_RESULT r;
        closing.push_back(SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r));
        ASSERT_TRUE(g_gwtcpCore.AddConnected(closing.back()));
    }
    g_gwtcpCore.Unlock();
    Connect();
    ASSERT_TRUE(Waiting());
    GwTcpAccept();
    EXPECT_TRUE(Waiting()) << "accepted beyond MaxConnections + 32 sockets";
    EXPECT_EQ(g_gwtcpConns.Records(), 0u);
    /* One close is carried out: the next one is accepted. */
    g_gwtcpCore.Lock();
    g_gwtcpCore.RequestClose(closing.back());
    g_gwtcpCore.Unlock();
    GwTcpAccept();
    EXPECT_FALSE(Waiting());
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
