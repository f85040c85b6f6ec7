// Session objects: message and acknowledge ids, the receive check, acknowledgements freeing the
// queue head, re-sending on activation, identifiers, and the pool's capacity with eviction.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "SysSocket.h"
#include "WsClientInternal.h"
#include "SysTime.h"
#include "SysTimeInternal.h"
#include "wire/EdgePacketHeader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

class EdgeSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        ASSERT_EQ(EdgeCommonInit(), ERR_OK);
        EdgeGetSettings()->ulMaxSessions = 4;
    }
    void TearDown() override
    {
        EXPECT_EQ(EdgeSessionsDeleteAll(), ERR_OK);
        EXPECT_EQ(EdgeSessionsLiveCount(), 0u);
        EXPECT_EQ(EdgeCommonCleanup(), ERR_OK); /* fails when a packet was leaked */
        start_.ExpectAllBack();
    }
    support::StartPoint start_;
    static EdgeSessionIdentifier Id(const std::string &s)
    {
        std::vector<RTS_UI8> content(4 + s.size());
        EdgePutLe32(content.data(), static_cast<RTS_UI32>(s.size()));
        memcpy(content.data() + 4, s.data(), s.size());
        EdgeSessionIdentifier id;
        EXPECT_EQ(EdgeSessionParseIdentifier(&id, content.data(), static_cast<RTS_UI32>(content.size())), ERR_OK);
        if (id.ullLength > EDGE_SESSION_IDENTIFIER_INLINE) {
            static std::vector<std::vector<RTS_UI8>> keep; /* long identifiers refer into their content */
            keep.push_back(std::move(content));
            id.u.pBytes = keep.back().data() + 4;
        }
        return id;
    }
    EdgeSession *Create(const std::string &s, EdgeConnection *pConn = nullptr)
    {
        const EdgeSessionIdentifier id = Id(s);
        return EdgeSessionCreate(&id, 600000, pConn);
    }
    static EdgePacket *Packet(RTS_UI32 ulMessageId, RTS_UI32 ulAckId, RTS_UI32 bKeep = 0)
    {
        RTS_RESULT r = ERR_FAILED;
        EdgePacket *p = EdgePacketGet(EDGE_PACKET_HEADER_LEN, &r);
        EXPECT_NE(p, nullptr);
        EdgePacketPrepareSending(p, 4, EDGE_KIND_RESPONSE, 1, 1, ulMessageId, ulAckId, 0, nullptr);
        EdgePacketFinish(p, nullptr, 0);
        p->bKeep = bKeep;
        return p;
    }
    static RTS_UI32 Mid(const EdgePacket *p) { return EdgeGetLe32(p->pData + offsetof(EdgePacketHeader, ulMessageId)); }
    static RTS_UI32 Ack(const EdgePacket *p) { return EdgeGetLe32(p->pData + offsetof(EdgePacketHeader, ulAckId)); }
    static std::vector<RTS_UI32> Ids(const std::deque<EdgePacket *> &q)
    {
        std::vector<RTS_UI32> v;
        for (const EdgePacket *p : q)
            v.push_back(Mid(p));
        return v;
    }
};

TEST_F(EdgeSessionsTest, MessageIdsSkipAllOnesAndCarryTheLastReceivedId)
{
    EdgeSession *s = Create("abcd");
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->ulSessionId, 0u);
    EdgePacket *pFirst = Packet(0, 0);
    EdgeSessionAddPacketToTransmitPool(s, pFirst);
    EXPECT_EQ(Mid(pFirst), 0u);
    EXPECT_EQ(Ack(pFirst), 0xFFFFFFFFu);
    s->ulNextMessageId = 0xFFFFFFFEu;
    s->ulLastReceivedId = 41;
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0));
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0));
    EXPECT_EQ(Ids(s->txQueue), (std::vector<RTS_UI32>{0, 0xFFFFFFFEu, 0}));
    EXPECT_EQ(Ack(s->txQueue.back()), 41u);
    EXPECT_EQ(s->ulLastAckSent, 41u);
}

TEST_F(EdgeSessionsTest, ReceiveCheckAcceptsOnlyNewerIds)
{
    struct Case {
        std::vector<RTS_UI32> previous;
        RTS_UI32 id;
        RTS_RESULT expected;
    };
    const Case cases[] = {
        {{}, 0, ERR_OK},
        {{}, 0x7FFFFFFEu, ERR_OK},
        {{}, 0xFFFFFFFEu, ERR_EDGE_MESSAGE_ID}, /* the id just before the last acknowledgement sent */
        {{3}, 3, ERR_EDGE_MESSAGE_ID},
        {{5}, 4, ERR_EDGE_MESSAGE_ID},
        {{5}, 9, ERR_OK}, /* gaps are allowed */
    };
    int i = 0;
    for (const Case &c : cases) {
        EdgeSession *s = Create("rx" + std::to_string(i++));
        ASSERT_NE(s, nullptr);
        for (RTS_UI32 id : c.previous)
            ASSERT_EQ(EdgeSessionAddReceivedPacket(s, Packet(id, 0xFFFFFFFFu)), ERR_OK);
        EdgePacket *p = Packet(c.id, 0xFFFFFFFFu);
        EXPECT_EQ(EdgeSessionAddReceivedPacket(s, p), c.expected) << c.id;
        if (c.expected != ERR_OK)
            EdgePacketFree(p); /* a refused packet stays with the caller */
        else
            EXPECT_EQ(s->ulLastReceivedId, c.id);
        EdgeSessionDelete(s);
    }
}

TEST_F(EdgeSessionsTest, InactiveSessionRefusesReceivedPackets)
{
    EdgeSession *s = Create("abcd");
    EdgeSessionsConnectionLost(nullptr);
    EXPECT_EQ(s->ulState.load(), static_cast<RTS_UI32>(EDGE_SESSION_INACTIVE));
    EdgePacket *p = Packet(0, 0xFFFFFFFFu);
    EXPECT_EQ(EdgeSessionAddReceivedPacket(s, p), ERR_EDGE_SESSION_INACTIVE);
    EdgePacketFree(p);
}

TEST_F(EdgeSessionsTest, AcknowledgementFreesFromTheHeadUpToItsId)
{
    EdgeSession *s = Create("abcd");
    for (RTS_UI32 id = 0; id <= 4; ++id)
        EdgeSessionAddPacketToAckQueue(s, Packet(id, 0, 1));
    EdgeSessionProcessAck(s, 0xFFFFFFFFu);
    EXPECT_EQ(Ids(s->ackQueue).size(), 5u);
    EdgeSessionProcessAck(s, 0);
    EXPECT_EQ(Ids(s->ackQueue), (std::vector<RTS_UI32>{1, 2, 3, 4}));
    EdgeSessionProcessAck(s, 3);
    EXPECT_EQ(Ids(s->ackQueue), (std::vector<RTS_UI32>{4}));
    EdgeSessionProcessAck(s, 2); /* the id just before the last processed one: nothing */
    EXPECT_EQ(Ids(s->ackQueue), (std::vector<RTS_UI32>{4}));
}

TEST_F(EdgeSessionsTest, AcknowledgementAcrossTheWrap)
{
    EdgeSession *s = Create("abcd");
    s->ulLastAckProcessed = 0xFFFFFFFDu;
    for (RTS_UI32 id : {0xFFFFFFFEu, 0u, 1u, 2u})
        EdgeSessionAddPacketToAckQueue(s, Packet(id, 0, 1));
    EdgeSessionProcessAck(s, 0xFFFFFFFEu);
    EXPECT_EQ(Ids(s->ackQueue), (std::vector<RTS_UI32>{0, 1, 2}));
    EdgeSessionProcessAck(s, 1);
    EXPECT_EQ(Ids(s->ackQueue), (std::vector<RTS_UI32>{2}));
}

TEST_F(EdgeSessionsTest, ReactivationResendsUnacknowledgedAndKeptPackets)
{
    EdgeSession *s = Create("abcd");
    s->ulLastAckProcessed = 5;
    s->ulLastReceivedId = 20;
    for (RTS_UI32 id : {6u, 7u, 8u})
        EdgeSessionAddPacketToAckQueue(s, Packet(id, 0, 1));
    s->ulNextMessageId = 9;
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0, 1));
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0, 0));
    EdgeSessionsConnectionLost(nullptr);
    s->ulLastReceivedId = 23;
    ASSERT_EQ(EdgeSessionActivate(s, 7), ERR_OK);
    EXPECT_EQ(s->ulState.load(), static_cast<RTS_UI32>(EDGE_SESSION_ACTIVE));
    EXPECT_TRUE(s->ackQueue.empty());
    ASSERT_EQ(Ids(s->txQueue), (std::vector<RTS_UI32>{8, 9})); /* 10 had no keep flag: dropped */
    for (const EdgePacket *p : s->txQueue)
        EXPECT_EQ(Ack(p), 23u);
    RTS_UI32 flag = 0;
    EdgePacket *p = EdgeSessionGetNextTxPacket(s, &flag);
    EXPECT_EQ(flag, 1u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Mid(p), 8u);
    EdgePacketFree(p);
}

/* A packet queued on an active session wakes its connection's network task out of its wait for
   the socket; an inactive session's kept packet waits for the activation and wakes nobody. */
TEST_F(EdgeSessionsTest, QueuedPacketWakesTheConnectionOnlyWhileActive)
{
    EdgeConnection conn = {};
    conn.hWake = WsClientWakeCreate(nullptr);
    ASSERT_NE(conn.hWake, RTS_INVALID_HANDLE);
    auto woken = [&conn] {
        const RTS_HANDLE h = WsWakeSocket(static_cast<WsWake *>(conn.hWake));
        SOCKET_FD_SET rd = {};
        rd.fd_count = 1;
        rd.fd_array[0] = h;
        SOCKET_TIMEVAL tv = {0, 0};
        RTS_I32 n = 0;
        const bool b = SysSockSelect(0, &rd, nullptr, nullptr, &tv, &n) == ERR_OK && SysSockFdIsset(h, &rd);
        WsWakeDrain(static_cast<WsWake *>(conn.hWake));
        return b;
    };
    EdgeSession *s = Create("abcd", &conn);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(woken());
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0));
    EXPECT_TRUE(woken());
    EdgeSessionsConnectionLost(&conn);
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0, 1));
    EXPECT_FALSE(woken());
    EXPECT_EQ(EdgeSessionsDeleteAll(), ERR_OK);
    EXPECT_EQ(WsClientWakeDelete(conn.hWake), ERR_OK);
}

TEST_F(EdgeSessionsTest, InactiveSessionDropsPacketsWithoutKeepFlag)
{
    EdgeSession *s = Create("abcd");
    EdgeSessionsConnectionLost(nullptr);
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0, 0));
    EdgeSessionAddPacketToTransmitPool(s, Packet(0, 0, 1));
    EXPECT_EQ(Ids(s->txQueue), (std::vector<RTS_UI32>{0}));
    EXPECT_EQ(EdgeSessionGetNextTxPacket(s, nullptr), nullptr); /* nothing is sent while inactive */
}

TEST_F(EdgeSessionsTest, IdentifierParsing)
{
    struct Case {
        std::vector<RTS_UI8> content;
        RTS_RESULT expected;
    };
    const Case cases[] = {
        {{10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, ERR_PARAMETER}, /* claims 10 bytes, holds 8 */
        {{0, 0, 0, 0}, ERR_PARAMETER},                          /* length 0: content of only 4 bytes */
        {{1, 0, 0}, ERR_PARAMETER},
        {{0xFF, 0xFF, 0xFF, 0xFF, 1}, ERR_PARAMETER},
        {{2, 0, 0, 0, 'a', 'b'}, ERR_OK},
    };
    for (const Case &c : cases) {
        EdgeSessionIdentifier id;
        EXPECT_EQ(EdgeSessionParseIdentifier(&id, c.content.data(), static_cast<RTS_UI32>(c.content.size())), c.expected);
    }
}

TEST_F(EdgeSessionsTest, LookupComparesLengthAndBytes)
{
    EdgeSession *a = Create("ab");
    EdgeSession *b = Create("abc");
    EdgeSession *l20 = Create(std::string(20, 'x'));
    EdgeSession *l21 = Create(std::string(21, 'x'));
    ASSERT_TRUE(a && b && l20 && l21);
    const EdgeSessionIdentifier ab = Id("ab"), abc = Id("abc"), x20 = Id(std::string(20, 'x')), x21 = Id(std::string(21, 'x'));
    EXPECT_EQ(EdgeSessionFindByIdentifier(&ab, nullptr), a);
    EXPECT_EQ(EdgeSessionFindByIdentifier(&abc, nullptr), b);
    EXPECT_EQ(EdgeSessionFindByIdentifier(&x20, nullptr), l20);
    EXPECT_EQ(EdgeSessionFindByIdentifier(&x21, nullptr), l21);
    EdgeConnection other = {};
    EdgeConnection *pOther = &other; /* only compared, never used */
    EXPECT_EQ(EdgeSessionFindByIdentifier(&ab, pOther), nullptr);
    EXPECT_EQ(EdgeSessionFindById(nullptr, a->ulSessionId), a);
    EXPECT_EQ(EdgeSessionFindById(pOther, a->ulSessionId), nullptr);
}

TEST_F(EdgeSessionsTest, FullPoolEvictsOnlyTheOldestInactiveSession)
{
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(Create("s" + std::to_string(i)), nullptr);
    EXPECT_EQ(Create("fifth"), nullptr); /* active sessions are never evicted */
    EdgeGetSettings()->ulMaxSessions = 6;
    EXPECT_NE(Create("fifth"), nullptr);
    EXPECT_NE(Create("sixth"), nullptr);
    EXPECT_EQ(Create("seventh"), nullptr);
    const EdgeSessionIdentifier s1 = Id("s1");
    EdgeSession *pOld = EdgeSessionFindByIdentifier(&s1, nullptr);
    pOld->ulState = EDGE_SESSION_INACTIVE;
    pOld->ulInactiveSince = SysTimeGetMs() - 5000;
    const EdgeSessionIdentifier s2 = Id("s2");
    EdgeSession *pYoung = EdgeSessionFindByIdentifier(&s2, nullptr);
    pYoung->ulState = EDGE_SESSION_INACTIVE;
    pYoung->ulInactiveSince = SysTimeGetMs();
    EXPECT_NE(Create("seventh"), nullptr);
    EXPECT_EQ(EdgeSessionFindByIdentifier(&s1, nullptr), nullptr);
    EXPECT_EQ(EdgeSessionFindByIdentifier(&s2, nullptr), pYoung);
    EXPECT_EQ(EdgeSessionDeleteInactive(), 1u);
    EXPECT_EQ(EdgeSessionDeleteInactive(), 0u);
}

/* A clock of session passes for the eviction test: the test thread reads it unchanged, and every read
   from another thread moves it on by one pass of a session task (100 ms). With no notification
   contexts the only such reads are those of an inactive session's task, one per pass. */
std::atomic<RTS_UI64> g_passClockNs{1000000000ull};
std::thread::id g_passClockReader;
int PassClock(clockid_t, struct timespec *ts)
{
    RTS_UI64 ns = g_passClockNs.load();
    if (std::this_thread::get_id() != g_passClockReader)
        ns = g_passClockNs += 100000000ull;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
    return 0;
}

/* The evicted session's task takes the list lock on its way out: the creation waits for it outside
   that lock and wakes it, so the task ends within its pass of 100 ms, counted on the session clock,
   instead of being forced to end after the 5 s wait. */
TEST_F(EdgeSessionsTest, EvictionDoesNotWaitForTheForcedTaskEnd)
{
    g_passClockReader = std::this_thread::get_id();
    SysTimeSetClockSource(PassClock);
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(Create("s" + std::to_string(i)), nullptr);
    const EdgeSessionIdentifier s0 = Id("s0");
    EdgeSession *pOld = EdgeSessionFindByIdentifier(&s0, nullptr);
    ASSERT_NE(pOld, nullptr);
    pOld->ulInactiveSince = SysTimeGetMs();
    pOld->ulState = EDGE_SESSION_INACTIVE;
    const RTS_UI32 ulStart = SysTimeGetMs();
    const auto wallStart = std::chrono::steady_clock::now();
    EXPECT_NE(Create("fifth"), nullptr);
    const RTS_UI32 ulPassMs = SysTimeGetMs() - ulStart;
    SysTimeSetClockSource(nullptr);
    EXPECT_LE(ulPassMs, 100u) << "the evicted task ends within one pass";
    /* A creation that held the list lock while waiting would see the task ended only by force, after
       5000 ms of the task layer's own (real) wait, in which the blocked task reads no clock. */
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::milliseconds(2500));
    EXPECT_EQ(EdgeSessionFindByIdentifier(&s0, nullptr), nullptr);
    EXPECT_EQ(EdgeSessionsLiveCount(), 4u);
}

/* A server floods one session with echo requests while the session task is held up: at most
   EDGE_SESSION_MAX_RECEIVED requests wait, the next ones are answered at once with the busy result
   while the answers have room, and beyond that they are dropped. Once the task runs again every
   waiting request is served, and after its answers went out the session takes requests again. */
TEST_F(EdgeSessionsTest, FloodedSessionAnswersBusyAndKeepsItsQueuesBounded)
{
    EdgeSession *s = Create("flood");
    ASSERT_NE(s, nullptr);
    auto request = [](RTS_UI32 ulMessageId) {
        RTS_RESULT r = ERR_FAILED;
        EdgePacket *p = EdgePacketGet(EDGE_PACKET_HEADER_LEN, &r);
        EdgePacketPrepareSending(p, EDGE_SG_COMMON, EDGE_KIND_REQUEST, 1, 1, ulMessageId, 0xFFFFFFFFu, 1000 + ulMessageId, nullptr);
        EdgePacketFinish(p, nullptr, 0);
        return p;
    };
    auto answers = [s](RTS_UI16 usResult) {
        std::lock_guard<std::mutex> tx(s->txLock);
        return std::count_if(s->txQueue.begin(), s->txQueue.end(), [&](const EdgePacket *p) { return p->header.usResult == usResult; });
    };
    const RTS_UI32 nFlood = EDGE_SESSION_MAX_RECEIVED + EDGE_SESSION_MAX_ANSWERS + 100;
    size_t nWaiting = 0;
    {
        /* the session task stops in its sweep of the pending contexts, after one packet at most */
        std::lock_guard<std::recursive_mutex> stall(s->ActiveNotificationContexts.Lock);
        for (RTS_UI32 i = 0; i < nFlood; ++i) {
            ASSERT_EQ(EdgeSessionAddReceivedPacket(s, request(i)), ERR_OK);
            std::lock_guard<std::mutex> rx(s->rxLock);
            ASSERT_LE(s->rxQueue.size(), EDGE_SESSION_MAX_RECEIVED);
            nWaiting = s->rxQueue.size();
        }
        std::lock_guard<std::mutex> tx(s->txLock);
        EXPECT_GE(s->txQueue.size(), EDGE_SESSION_MAX_ANSWERS);
        EXPECT_LE(s->txQueue.size(), EDGE_SESSION_MAX_ANSWERS + 1); /* the one request the task took */
    }
    EXPECT_GE(nWaiting, EDGE_SESSION_MAX_RECEIVED - 1);
    const long nBusy = answers(ERR_NOBUFFER);
    EXPECT_GE(nBusy, static_cast<long>(EDGE_SESSION_MAX_ANSWERS - 1));
    EXPECT_EQ(s->ulLastReceivedId, nFlood - 1); /* every id was taken, none makes the link end */
    /* the task serves every request that waited */
    auto served = [&] {
        std::lock_guard<std::mutex> tx(s->txLock);
        return s->txQueue.size() - static_cast<size_t>(nBusy);
    };
    const RTS_UI32 ulStart = SysTimeGetMs();
    while (served() < nWaiting) {
        ASSERT_LT(SysTimeGetMs() - ulStart, 20000u);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> rx(s->rxLock);
        EXPECT_TRUE(s->rxQueue.empty());
    }
    {
        std::lock_guard<std::mutex> tx(s->txLock);
        EXPECT_LE(s->txQueue.size(), EDGE_SESSION_MAX_ANSWERS + EDGE_SESSION_MAX_RECEIVED + 1);
        std::set<RTS_UI32> requestIds;
        for (const EdgePacket *p : s->txQueue)
            EXPECT_TRUE(requestIds.insert(p->header.ulRequestId).second) << "answered twice: " << p->header.ulRequestId;
    }
    while (EdgePacket *p = EdgeSessionGetNextTxPacket(s, nullptr))
        EdgePacketFree(p); /* the answers went out */
    ASSERT_EQ(EdgeSessionAddReceivedPacket(s, request(nFlood)), ERR_OK);
    std::lock_guard<std::mutex> rx(s->rxLock);
    EXPECT_FALSE(s->bBusy);
}

} // namespace
