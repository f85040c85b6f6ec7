// Common services inside a session through the dispatcher (echo cases, set time with the clock
// operations replaced, unknown services), and a kept packet that could not be sent.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "CmpBinTagUtil.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "SysTimeRtcInternal.h"
#include "wire/EdgePacketHeader.h"

#include <sys/time.h>

#include <string>
#include <vector>

namespace {

// Takes the seconds of each call to the fake's first operation. It sits at file scope because
// lambdas without captures cannot reach the fixture; SetUp empties it, so a count in a test covers
// that test alone.
std::vector<long long> g_setSeconds;

// The entries are positional and have to follow the member order of the struct. None of the
// lambdas captures anything, so each converts to a plain function pointer.
const SYSTIMERTC_CLOCK_OPS kFakeClock = {
    [](const struct timeval *tv) {
        // Only whole seconds are recorded: 1800000000123 ms shows up as 1800000000, and the
        // remaining 123 ms are not checked by these tests.
        g_setSeconds.push_back(tv->tv_sec);
        return 0;
    },
    [](const char *) { return 42; }, /* the hardware clock is a fake too */
    [](int, const struct tm *) { return 0; },
    [](int) { return 0; },
    [](const char *, RTS_RESULT *pResult) {
        *pResult = ERR_OK;
        return 0;
    },
};

class EdgeServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before anything is initialised, so that ExpectAllBack at the end of TearDown
        // compares against the state before EdgeCommonInit.
        start_.Take();
        ASSERT_EQ(EdgeCommonInit(), ERR_OK);
        EdgeGetSettings()->ulMaxSessions = 4;
        // The small send size bounds the answers too: EchoCases relies on it to see a long echo
        // cut.
        conn_.ulSendSize = 256;
        // KeptPacketWhoseSendingFailedWaitsForActivation needs this invalid handle, as it is what
        // makes the send fail.
        conn_.hWsClient = RTS_INVALID_HANDLE;
        EdgeSessionIdentifier id = {};
        session_ = EdgeSessionCreate(&id, 600000, &conn_);
        ASSERT_NE(session_, nullptr);
        g_setSeconds.clear();
        SysTimeRtcSetClockOps(&kFakeClock);
    }
    void TearDown() override
    {
        SysTimeRtcSetClockOps(nullptr);
        // Sessions go before the common cleanup because they can still hold queued packets, and
        // the cleanup expects every packet to be back.
        EXPECT_EQ(EdgeSessionsDeleteAll(), ERR_OK);
        EXPECT_EQ(EdgeCommonCleanup(), ERR_OK);
        start_.ExpectAllBack();
    }
    /* A request of group 4 as the session task hands it to the dispatcher. */
    static EdgePacket *Request(RTS_UI16 usService, const std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> &tags,
                               RTS_UI16 usKind = EDGE_KIND_REQUEST)
    {
        RTS_RESULT r = ERR_FAILED;
        EdgePacket *p = EdgePacketGet(1024, &r);
        BTAG_WRITER w;
        // The request id 77 is fixed here, so a test can look for it in the answer's header.
        EdgePacketPrepareSending(p, EDGE_SG_COMMON, usKind, usService, 1, 0, 0, 77, &w);
        for (const auto &[id, content] : tags) {
            BTagWriterStartTag(&w, id, 4, 0);
            // An empty vector gives a tag with zero bytes of content, which is not the same as
            // leaving the tag out; several cases below depend on the difference.
            BTagWriterAppendBlob(&w, content.data(), static_cast<RTS_UI32>(content.size()));
            BTagWriterEndTag(&w, id);
        }
        EdgePacketFinish(p, &w, 0);
        return p;
    }
    // Little-endian bytes of a tag value: 1000 (0x3E8) becomes E8 03 00 00.
    static std::vector<RTS_UI8> U32(RTS_UI32 v) { return {RTS_UI8(v), RTS_UI8(v >> 8), RTS_UI8(v >> 16), RTS_UI8(v >> 24)}; }
    /* Dispatches the request and takes the one answer queued (null when none). */
    EdgePacket *Serve(EdgePacket *pRequest)
    {
        // The dispatcher leaves the request with its caller, so it is freed here. The answer comes
        // from the session's transmit queue and belongs to the test, which has to free it.
        EdgeGatewayHandleService(nullptr, session_, pRequest);
        EdgePacketFree(pRequest);
        return EdgeSessionGetNextTxPacket(session_, nullptr);
    }
    static RTS_UI16 Result(const EdgePacket *p) { return LeGet16(p->pData + offsetof(EdgePacketHeader, usResult)); }
    /* Top-level tags of an answer. */
    static std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> Tags(EdgePacket *p)
    {
        std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> out;
        EdgePacketHeader *h = nullptr;
        BTAG_READER reader;
        // A packet that does not parse gives an empty list, so the size checks in the tests fail
        // instead of reading a broken answer.
        if (EdgePacketParse(p, &h, &reader) != ERR_OK)
            return out;
        for (;;) {
            RTS_I32 state = 0;
            if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_STATE_TAG)
                break;
            RTS_UI32 id = 0, size = 0;
            RTS_UI8 *c = nullptr;
            BTagReaderGetTagId(&reader, &id);
            BTagReaderGetContent(&reader, &c, &size);
            // The content is copied because it points into the packet, which the tests free while
            // they still use the tags.
            out.emplace_back(id, std::vector<RTS_UI8>(c, c + size));
            BTagReaderSkipContent(&reader);
            // The second move of a round steps over the end of the tag, so that the next round
            // starts at the following one.
            BTagReaderMoveNext(&reader, &state);
        }
        return out;
    }
    support::StartPoint start_;
    EdgeConnection conn_ = {};
    EdgeSession *session_ = nullptr;
};

TEST_F(EdgeServicesTest, EchoCases)
{
    // Eight bytes, because the data tag has to hold the length 5 rounded up to a multiple of four.
    const std::vector<RTS_UI8> data = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EdgePacket *a = Serve(Request(1, {{1, U32(5)}, {2, U32(5)}, {3, data}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Result(a), 0);
    EXPECT_EQ(LeGet32(a->pData + offsetof(EdgePacketHeader, ulRequestId)), 77u);
    auto tags = Tags(a);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].second, U32(5));
    // Five bytes are echoed and three zeros fill the content up to eight; the length tag before it
    // still says 5.
    EXPECT_EQ(tags[1].second, (std::vector<RTS_UI8>{'A', 'B', 'C', 'D', 'E', 0, 0, 0}));
    EdgePacketFree(a);

    a = Serve(Request(1, {{2, U32(1000)}})); /* more than the 256-byte packet holds: cut */
    tags = Tags(a);
    ASSERT_EQ(tags.size(), 2u);
    const RTS_UI32 n = LeGet32(tags[0].second.data());
    EXPECT_GT(n, 100u);
    EXPECT_LT(n, 256u);
    // The content may be longer than n because of the fill bytes, so only the first n are compared
    // with the counter.
    ASSERT_GE(tags[1].second.size(), n);
    for (RTS_UI32 i = 0; i < n; ++i)
        ASSERT_EQ(tags[1].second[i], RTS_UI8(i));
    EXPECT_LE(a->ulSize, 256u);
    EdgePacketFree(a);

    /* Empty data: a zero-byte echo is consistent (0 rounded up is 0); with no data the answer is
       the counter. */
    struct Empty {
        std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> tags;
        RTS_UI32 length; /* tag 2 of the answer */
        std::vector<RTS_UI8> answer;
    };
    // The last row asks for 6 bytes: the length stays 6 while the content is filled up to 8.
    const Empty empties[] = {
        {{{1, U32(0)}, {2, U32(0)}, {3, {}}}, 0, {}},
        {{{1, U32(0)}, {2, U32(8)}, {3, {}}}, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{{2, U32(8)}}, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{{1, U32(0)}, {3, {}}, {2, U32(6)}, {9, {}}}, 6, {0, 1, 2, 3, 4, 5, 0, 0}}, /* unknown empty tag skipped */
    };
    for (const Empty &c : empties) {
        a = Serve(Request(1, c.tags));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Result(a), 0);
        tags = Tags(a);
        ASSERT_EQ(tags.size(), 2u);
        EXPECT_EQ(tags[0].second, U32(c.length));
        EXPECT_EQ(tags[1].second, c.answer);
        EdgePacketFree(a);
    }

    struct Bad {
        std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> tags;
        RTS_UI16 result;
    };
    const Bad cases[] = {
        {{{1, U32(5)}, {2, U32(5)}, {3, {1, 2, 3, 4}}}, ERR_EDGE_TAG}, /* tag 3 not tag 1 rounded up */
        {{{3, data}, {1, U32(5)}, {2, U32(5)}}, ERR_EDGE_TAG},         /* tag 3 before tag 1 */
        {{{1, U32(5)}}, 0},                                            /* no tag 2: header only */
        {{{1, U32(4)}, {2, U32(4)}, {3, {}}}, ERR_EDGE_TAG},           /* empty data for 4 bytes */
        {{{1, {}}, {2, U32(4)}}, ERR_EDGE_TAG},                        /* a length without its u32 */
        {{{1, U32(0)}, {2, {}}}, ERR_EDGE_TAG},
    };
    for (const Bad &c : cases) {
        a = Serve(Request(1, c.tags));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Result(a), c.result);
        // Holds for the row with result 0 as well: without tag 2 the answer is a bare header.
        EXPECT_EQ(a->ulSize, EDGE_PACKET_HEADER_LEN);
        EdgePacketFree(a);
    }
}

TEST_F(EdgeServicesTest, SetTimeGoesThroughTheClockAndIsKept)
{
    const RTS_UI64 ms = 1800000000123ull;
    std::vector<RTS_UI8> t(8);
    // The time travels as eight little-endian bytes, lowest first.
    for (int i = 0; i < 8; ++i)
        t[i] = RTS_UI8(ms >> (8 * i));
    EdgePacket *a = Serve(Request(3, {{4, t}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Result(a), 0);
    EXPECT_EQ(a->bKeep, 1u);
    EXPECT_EQ(g_setSeconds, (std::vector<long long>{1800000000}));
    EdgePacketFree(a);

    /* Without a usable tag 4 (none, or an empty one; other empty tags are skipped): 1. */
    for (const auto &tags : {std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>>{},
                             std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>>{{4, {}}},
                             std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>>{{5, {}}}}) {
        a = Serve(Request(3, tags));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Result(a), ERR_FAILED);
        EXPECT_EQ(a->bKeep, 1u);
        EXPECT_EQ(g_setSeconds.size(), 1u); /* the clock is unchanged */
        EdgePacketFree(a);
    }
    // The empty tag 5 comes first, so this fails if an unknown tag ends the search for tag 4.
    a = Serve(Request(3, {{5, {}}, {4, t}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Result(a), 0);
    EXPECT_EQ(g_setSeconds.size(), 2u);
    EdgePacketFree(a);
}

TEST_F(EdgeServicesTest, UnknownServicesAndNotificationsGetNoAnswer)
{
    EXPECT_EQ(Serve(Request(9, {})), nullptr);
    // The tags are well formed for an echo, so the kind alone is what keeps the answer away.
    EXPECT_EQ(Serve(Request(1, {{2, U32(4)}}, EDGE_KIND_NOTIFICATION)), nullptr);
}

TEST_F(EdgeServicesTest, KeptPacketWhoseSendingFailedWaitsForActivation)
{
    // Even a set time request without its tag gives an answer with the keep flag, which is all
    // this test needs.
    EdgePacket *a = Serve(Request(3, {}));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->bKeep, 1u);
    const RTS_UI32 m = LeGet32(a->pData + offsetof(EdgePacketHeader, ulMessageId));
    EdgeConnectionSendPacket(&conn_, a, session_); /* no WebSocket client: the send fails */
    // From here the session owns the packet through its acknowledge queue, so the test must not
    // free it until it is handed out again.
    ASSERT_EQ(session_->ackQueue.size(), 1u);
    EdgeSessionsConnectionLost(&conn_);
    // The all-ones id acknowledges nothing, so the activation has to queue the packet again.
    ASSERT_EQ(EdgeSessionActivate(session_, 0xFFFFFFFFu), ERR_OK);
    EdgePacket *again = EdgeSessionGetNextTxPacket(session_, nullptr);
    // The very same packet comes back, not a copy, and it keeps its message id.
    ASSERT_EQ(again, a);
    EXPECT_EQ(LeGet32(again->pData + offsetof(EdgePacketHeader, ulMessageId)), m);
    EdgePacketFree(again);
}

} // namespace
