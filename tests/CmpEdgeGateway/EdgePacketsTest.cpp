// Cloud packet buffers and the helpers for tag contents: finished sizes, the pool's growth, the
// string and byte-block readers at their limits, the result mapping and the header layout.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "CmpEdgeGateway.h"
#include "CmpMemPool.h"

#include <cstring>
#include <vector>

namespace {

// Every test runs between EdgeCommonInit and EdgeCommonCleanup. The start point is taken before
// the one and checked after the other, so that what the common part acquires for itself and gives
// back lies inside the compared span.
class EdgePacketsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        // A fatal failure here makes gtest skip the test body, so no test touches the packet pool
        // without a successful init; TearDown still runs.
        ASSERT_EQ(EdgeCommonInit(), ERR_OK);
    }
    void TearDown() override
    {
        // EXPECT and not ASSERT: the comparison with the start point must also run when the
        // cleanup reports an error.
        EXPECT_EQ(EdgeCommonCleanup(), ERR_OK);
        start_.ExpectAllBack();
    }
    support::StartPoint start_;
};

// Reads 4 bytes, lowest first, at any alignment: 6E ED 24 00 gives 0x0024ED6E. Only the top byte
// needs the cast, because a value from 0x80 on, promoted to int and shifted by 24, would run into
// the sign bit.
RTS_UI32 Le32(const RTS_UI8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<RTS_UI32>(p[3]) << 24); }

TEST_F(EdgePacketsTest, PacketWithoutWriterIsExactlyTheHeader)
{
    RTS_RESULT r = ERR_FAILED;
    EdgePacket *p = EdgePacketGet(1000, &r);
    ASSERT_NE(p, nullptr);
    // The numeric arguments differ from each other, so two fields swapped in the header would show
    // up below. The result 28 is not among them; it enters with EdgePacketFinish.
    ASSERT_EQ(EdgePacketPrepareSending(p, 5, EDGE_KIND_RESPONSE, 4, 7, 3, 2, 9, nullptr), ERR_OK);
    ASSERT_EQ(EdgePacketFinish(p, nullptr, 28), ERR_OK);
    // The finished size counts what was written, not the 1000 bytes asked for.
    EXPECT_EQ(p->ulSize, 40u);
    const RTS_UI8 *b = p->pData;
    // Bytes 2 and 3 hold 0x24 = 36. The body starts 4 bytes after that count, at 4 + 36 = 40,
    // which is also the whole packet here.
    EXPECT_EQ(std::vector<RTS_UI8>(b, b + 8), (std::vector<RTS_UI8>{0x6E, 0xED, 0x24, 0x00, 0x05, 0x00, 0x04, 0x80}));
    EXPECT_EQ(Le32(b + 8), 7u);
    EXPECT_EQ(Le32(b + 12), 0u);
    EXPECT_EQ(b[18] | (b[19] << 8), 28);
    EXPECT_EQ(Le32(b + 20), 3u);
    EXPECT_EQ(Le32(b + 24), 2u);
    EXPECT_EQ(Le32(b + 28), 9u);
    EXPECT_NE(Le32(b + 32) | Le32(b + 36), 0u); /* stamped */
    EdgePacketFree(p);
}

TEST_F(EdgePacketsTest, BodyLengthBecomesServiceLength)
{
    EdgePacket *p = EdgePacketGet(200, nullptr);
    ASSERT_NE(p, nullptr);
    BTAG_WRITER w;
    ASSERT_EQ(EdgePacketPrepareSending(p, 1, EDGE_KIND_REQUEST, 1, 0, 0, 0, 0, &w), ERR_OK);
    const RTS_UI8 v[4] = {1, 0, 1, 0};
    ASSERT_EQ(BTagWriterStartTag(&w, 1, 4, 0), ERR_OK);
    ASSERT_EQ(BTagWriterAppendBlob(&w, v, 4), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w, 1), ERR_OK);
    ASSERT_EQ(EdgePacketFinish(p, &w, 0), ERR_OK);
    // 40 bytes of header and 8 of body: 4 for the tag header and 4 for the content.
    EXPECT_EQ(p->ulSize, 48u);
    EXPECT_EQ(Le32(p->pData + 12), 8u);
    /* a 4-byte tag header puts the content on a multiple of 4 */
    EXPECT_EQ(p->pData[40], 1);
    EXPECT_EQ(p->pData[44], 1);
    EdgePacketFree(p);
}

TEST_F(EdgePacketsTest, PoolGrowsBeyondFiveAndReusesRecords)
{
    // All twelve packets stay held at the same time; freeing each one at once would never make the
    // pool grow.
    std::vector<EdgePacket *> held;
    for (int i = 0; i < 12; ++i) {
        RTS_RESULT r = ERR_FAILED;
        held.push_back(EdgePacketGet(64, &r));
        ASSERT_NE(held.back(), nullptr) << i;
        EXPECT_EQ(r, ERR_OK);
    }
    EdgePacket *first = held[0];
    EdgePacketFree(first);
    EdgePacket *again = EdgePacketGet(64, nullptr);
    // Compares addresses only: the record freed last must be the one handed out next.
    EXPECT_EQ(again, first);
    // Without this, a packet other than the first would never be freed and the first would be
    // freed twice in the loop below.
    held[0] = again;
    for (EdgePacket *p : held)
        EdgePacketFree(p);
    EXPECT_EQ(EdgePacketFree(nullptr), ERR_OK);
}

TEST_F(EdgePacketsTest, ParseOpensTheBodyAfterALargerHeader)
{
    /* HeaderSize 40: the body starts at 44, not at 40 */
    std::vector<RTS_UI8> bytes(44 + 8, 0);
    bytes[0] = 0x6E, bytes[1] = 0xED, bytes[2] = 40;
    bytes[12] = 8;
    // One tag with id 1 and size 4. The size is spread over three bytes, so the tag header takes 4
    // bytes and AA is the first content byte.
    const RTS_UI8 body[8] = {0x01, 0x84, 0x80, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    memcpy(bytes.data() + 44, body, 8);
    EdgePacket *p = EdgePacketGet(static_cast<RTS_UI32>(bytes.size()), nullptr);
    ASSERT_NE(p, nullptr);
    memcpy(p->pData, bytes.data(), bytes.size());
    EdgePacketHeader *h = nullptr;
    BTAG_READER reader;
    ASSERT_EQ(EdgePacketParse(p, &h, &reader), ERR_OK);
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT r = ERR_FAILED;
    RTS_UI8 *content = BTagReaderGetFirstTag(&reader, &parent, &id, &size, &r);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(content[0], 0xAA);
    /* a declared body longer than the packet is refused */
    p->pData[12] = 9;
    // The body would now end at 44 + 9 = 53, one byte past the 52 the packet holds.
    EXPECT_EQ(EdgePacketParse(p, &h, &reader), ERR_PARAMETER);
    EdgePacketFree(p);
    EXPECT_EQ(EdgePacketParse(nullptr, &h, nullptr), ERR_PARAMETER);
}

TEST(EdgeTagContents, ReadString)
{
    struct Case {
        std::vector<RTS_UI8> bytes;
        RTS_UI32 wide;
        RTS_RESULT result;
        bool null;
        // Bytes left after the call, also after a failure. A lone count is not consumed and leaves
        // 2; once the count has been read it stays consumed, so {3, 0, 'a', 'b'} fails with 4 - 2
        // = 2 left.
        RTS_UI32 remaining;
    };
    const Case cases[] = {
        {{2, 0}, 0, ERR_BUFFERSIZE, false, 2},              /* a lone count */
        {{0, 0, 7, 7}, 0, ERR_OK, true, 2},                 /* count 0: no string, 2 bytes used */
        {{3, 0, 'a', 'b', 0}, 0, ERR_OK, false, 0},
        {{3, 0, 'a', 'b'}, 0, ERR_BUFFERSIZE, false, 2},    /* fewer characters than counted */
        {{2, 0, 'a', 0, 0}, 1, ERR_BUFFERSIZE, false, 3},   /* wide: 2 characters need 4 bytes */
        {{2, 0, 'a', 0, 0, 0}, 1, ERR_OK, false, 0},
    };
    for (const Case &c : cases) {
        std::vector<RTS_UI8> buf = c.bytes;
        RTS_UI8 *cursor = buf.data();
        RTS_UI32 remaining = static_cast<RTS_UI32>(buf.size());
        // Starts as a pointer that is not null, so that the null expected for count 0 must have
        // been written by the reader.
        char *psz = reinterpret_cast<char *>(1);
        EXPECT_EQ(EdgeReadString(&psz, &cursor, &remaining, c.wide), c.result) << buf.size();
        if (c.result == ERR_OK) {
            EXPECT_EQ(psz == nullptr, c.null);
        }
        EXPECT_EQ(remaining, c.remaining);
    }
    RTS_UI32 rem = 4;
    char *psz = nullptr;
    EXPECT_EQ(EdgeReadString(&psz, nullptr, &rem, 0), ERR_PARAMETER);
}

TEST(EdgeTagContents, ReadBlob)
{
    RTS_UI8 four[4] = {0, 0, 0, 0};
    EdgeBlob blob = {};
    // The length field fits exactly and says 0, yet a content of only these 4 bytes is refused.
    EXPECT_EQ(EdgeReadBlob(&blob, four, 4), ERR_BUFFERSIZE);
    RTS_UI8 longer[8] = {9, 0, 0, 0, 1, 2, 3, 4}; /* declares 9 bytes, holds 4 */
    EXPECT_EQ(EdgeReadBlob(&blob, longer, 8), ERR_BUFFERSIZE);
    longer[0] = 4;
    ASSERT_EQ(EdgeReadBlob(&blob, longer, 8), ERR_OK);
    EXPECT_EQ(blob.ulLength, 4u);
    // The blob points into the tag content and is no copy: the buffer must outlive it.
    EXPECT_EQ(blob.pData, longer + 4);
    EXPECT_EQ(EdgeReadBlob(nullptr, longer, 8), ERR_PARAMETER);
}

TEST(EdgeTagContents, PlcResultMapping)
{
    // The first eight codes have a result of their own; the last three stand for codes without one
    // and give 1. That includes 0, so a success must not be sent through this mapping.
    const std::pair<RTS_RESULT, RTS_RESULT> table[] = {{1, 2567}, {3, 2568}, {5, 2566}, {7, 2569}, {9, 2},
                                                       {11, 24},  {32, 54},   {0, 1},     {static_cast<RTS_RESULT>(-1), 1}, {2, 1}};
    for (auto [in, out] : table)
        EXPECT_EQ(EdgeMapPlcResult(in), out) << in;
}

} // namespace
