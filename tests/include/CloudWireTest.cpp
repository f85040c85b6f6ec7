// The codecs of what the edge gateway reads from the cloud and the device services read from a
// tool: cloud tag values, WebSocket frame headers and close codes, the device target identity -
// each with the result it gives for every way the bytes can be wrong.
#include "wire/DeviceServiceTags.h"
#include "wire/EdgeTagValues.h"
#include "wire/WebSocketFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<RTS_UI8>;

// Each decoder is wrapped in a lambda that packs its result into 64 bits, so one loop can put them
// all through the same length checks. The lambdas capture nothing, which is what lets them convert
// to the plain function pointer in Case.
TEST(CloudWire, NumbersAndRecordsDecodeLittleEndianOrSayTooShort)
{
    // The byte at offset n has the value n + 1, so an expected number shows which offsets it was
    // read from. There are 21 bytes, one more than the longest value needs, so the call with the
    // full size has a surplus in every row.
    const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                     0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    struct Case {
        const char *name;
        RTS_UI32 ulFixed; /* bytes the value needs */
        EdgeTagValueResult (*decode)(const RTS_UI8 *, RTS_UI32, RTS_UI64 *);
        RTS_UI64 ullValue; /* from b */
    } cases[] = {
        {"u16", 2, [](const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *v) { RTS_UI16 x = 0; auto r = EdgeTagValueDecodeU16(p, n, &x); *v = x; return r; }, 0x0201},
        {"u32", 4, [](const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *v) { RTS_UI32 x = 0; auto r = EdgeTagValueDecodeU32(p, n, &x); *v = x; return r; }, 0x04030201},
        {"u64", 8, [](const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *v) { return EdgeTagValueDecodeU64(p, n, v); }, 0x0807060504030201ull},
        {"controller configuration", 20,
         [](const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *v) {
             // Packs the first and the last field: offsets 0 to 3 give the interface 0x04030201,
             // and offsets 16 to 19 the reconnect time 0x14131211. The fields between them are
             // covered by the encoder test.
             EdgePlcConfigValue c = {};
             auto r = EdgePlcConfigValueDecode(p, n, &c);
             *v = (static_cast<RTS_UI64>(c.ulInterface) << 32) | c.ulReconnectTime;
             return r;
         },
         0x0403020114131211ull},
        {"value head", 9,
         [](const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *v) {
             // The time stamp fills the upper half, the valid byte bits 24 to 31, and the length
             // the 24 bits below. The length read is 0x09080706; its top byte is masked off, as it
             // would run into the valid byte, which leaves 0x080706.
             EdgeVarValueHead h = {};
             auto r = EdgeVarValueHeadDecode(p, n, &h);
             *v = (static_cast<RTS_UI64>(h.ulTimeStamp) << 32) | (static_cast<RTS_UI64>(h.byValid) << 24) | (h.ulLength & 0xFFFFFF);
             return r;
         },
         0x0403020105000000ull | 0x080706ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RTS_UI64 v = 0;
        EXPECT_EQ(c.decode(b.data(), c.ulFixed, &v), EdgeTagValueResult::Ok);
        EXPECT_EQ(v, c.ullValue);
        EXPECT_EQ(c.decode(b.data(), static_cast<RTS_UI32>(b.size()), &v), EdgeTagValueResult::Ok); /* more may follow */
        EXPECT_EQ(c.decode(b.data(), c.ulFixed - 1, &v), EdgeTagValueResult::TooShort);
        // A null pointer is refused even though the length given would be enough.
        EXPECT_EQ(c.decode(nullptr, c.ulFixed, &v), EdgeTagValueResult::TooShort);
    }
}

TEST(CloudWire, EncodersWriteWhatTheDecodersReadAndRefuseASmallBuffer)
{
    RTS_UI8 ab[EDGE_VALUE_PLC_CONFIG_LEN] = {};
    RTS_UI64 ull = 0;
    ASSERT_EQ(EdgeTagValueEncodeU64(ab, 8, 0x1122334455667788ull), EdgeTagValueResult::Ok);
    // Looks at the byte itself, since an encoder and a decoder that shared the wrong byte order
    // would still agree with each other.
    EXPECT_EQ(ab[0], 0x88);
    EXPECT_EQ(EdgeTagValueDecodeU64(ab, 8, &ull), EdgeTagValueResult::Ok);
    EXPECT_EQ(ull, 0x1122334455667788ull);
    EXPECT_EQ(EdgeTagValueEncodeU64(ab, 7, 1), EdgeTagValueResult::NoRoom);
    EXPECT_EQ(EdgeTagValueEncodeU32(ab, 3, 1), EdgeTagValueResult::NoRoom);
    EXPECT_EQ(EdgeTagValueEncodeU16(ab, 1, 1), EdgeTagValueResult::NoRoom);

    const EdgePlcConfigValue cfg = {1, 2, 3, 4, 5};
    ASSERT_EQ(EdgePlcConfigValueEncode(cfg, ab, sizeof(ab)), EdgeTagValueResult::Ok);
    EdgePlcConfigValue back = {};
    ASSERT_EQ(EdgePlcConfigValueDecode(ab, sizeof(ab), &back), EdgeTagValueResult::Ok);
    // Compares whole structs, so it relies on EdgePlcConfigValue having no padding; a new field
    // that brings some could fail here with equal values.
    EXPECT_EQ(memcmp(&cfg, &back, sizeof(cfg)), 0);
    EXPECT_EQ(EdgePlcConfigValueEncode(cfg, ab, 19), EdgeTagValueResult::NoRoom);

    const EdgeVarValueHead h = {0xA1B2C3D4u, 1, 300};
    RTS_UI8 head[EDGE_VALUE_VAR_HEAD_LEN];
    ASSERT_EQ(EdgeVarValueHeadEncode(h, head, sizeof(head)), EdgeTagValueResult::Ok);
    // The nine bytes are packed: the time stamp low byte first, the valid byte, then the length
    // 300 = 0x12C as 2C 01 00 00 straight after it at the odd offset 5.
    const RTS_UI8 expected[] = {0xD4, 0xC3, 0xB2, 0xA1, 0x01, 0x2C, 0x01, 0x00, 0x00};
    EXPECT_EQ(memcmp(head, expected, sizeof(expected)), 0);
    EXPECT_EQ(EdgeVarValueHeadEncode(h, head, 8), EdgeTagValueResult::NoRoom);
}

TEST(CloudWire, BlobsStayInsideTheirContent)
{
    // A blob is a four-byte count and then its bytes; bytes left over are accepted. In the row
    // near 2^32, count plus head would wrap in 32 bits to 3 and seem to fit into the 5 bytes, so
    // the count has to be held against what is left after the head.
    struct Case {
        const char *name;
        Bytes bytes;
        EdgeTagValueResult result;
        RTS_UI32 ulLength;
    } cases[] = {
        {"three bytes", {3, 0, 0, 0, 'a', 'b', 'c'}, EdgeTagValueResult::Ok, 3},
        {"room after the bytes", {1, 0, 0, 0, 'a', 0, 0, 0}, EdgeTagValueResult::Ok, 1},
        {"empty", {0, 0, 0, 0}, EdgeTagValueResult::Ok, 0},
        {"one byte too long", {4, 0, 0, 0, 'a', 'b', 'c'}, EdgeTagValueResult::LengthPastContent, 0},
        {"count near 2^32", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, EdgeTagValueResult::LengthPastContent, 0},
        {"no count", {1, 0, 0}, EdgeTagValueResult::TooShort, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(EdgeBlobValueDecode(c.bytes.data(), static_cast<RTS_UI32>(c.bytes.size()), &p, &n), c.result);
        if (c.result == EdgeTagValueResult::Ok) {
            EXPECT_EQ(n, c.ulLength);
            // The result points into the input and is no copy, so it is valid just as long as the
            // input buffer.
            EXPECT_EQ(p, c.bytes.data() + EDGE_VALUE_BLOB_HEAD_LEN);
        }
    }
}

TEST(CloudWire, CursorReadsCountedStringsAndNamesWhatIsWrong)
{
    // The 16-bit count is in characters, includes the closing zero and is followed by one or two
    // bytes for each character. In the last row the wide character is 0x0100: its low byte is zero
    // but the character is not, so it does not end the string.
    struct Case {
        const char *name;
        Bytes bytes;
        bool bWide;
        EdgeTagValueResult fault; /* Ok: read */
        RTS_UI32 ulChars;
    } cases[] = {
        {"narrow", {3, 0, 'a', 'b', 0, 9}, false, EdgeTagValueResult::Ok, 3},
        {"wide", {2, 0, 'a', 0, 0, 0}, true, EdgeTagValueResult::Ok, 2},
        {"count 0", {0, 0}, false, EdgeTagValueResult::Ok, 0},
        {"no count", {3}, false, EdgeTagValueResult::TooShort, 0},
        {"count past the content", {4, 0, 'a', 'b', 0}, false, EdgeTagValueResult::LengthPastContent, 0},
        {"wide count past the content", {3, 0, 'a', 0, 0, 0}, true, EdgeTagValueResult::LengthPastContent, 0},
        {"last character not zero", {2, 0, 'a', 'b'}, false, EdgeTagValueResult::Unterminated, 0},
        {"wide zero only in its low byte", {1, 0, 0, 1}, true, EdgeTagValueResult::Unterminated, 0},
    };
    // Not const, because the expected pointer below is a plain char pointer into the row's own
    // bytes.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        EdgeTagValueCursor cur(c.bytes.data(), static_cast<RTS_UI32>(c.bytes.size()));
        // Starts as a non-null dummy so that the row with count 0 proves the cursor sets the
        // pointer to null.
        char *psz = reinterpret_cast<char *>(1);
        RTS_UI32 ulChars = 99;
        const bool bRead = cur.String(&psz, c.bWide, &ulChars);
        EXPECT_EQ(bRead, c.fault == EdgeTagValueResult::Ok);
        EXPECT_EQ(cur.Fault(), c.fault);
        if (bRead) {
            EXPECT_EQ(ulChars, c.ulChars);
            EXPECT_EQ(psz, c.ulChars != 0 ? reinterpret_cast<char *>(c.bytes.data() + 2) : nullptr);
            // What is left is the size less the count field and the characters: the narrow row
            // leaves 6 - 2 - 3 = 1 byte, the wide one 6 - 2 - 4 = 0.
            EXPECT_EQ(cur.Left(), c.bytes.size() - 2 - c.ulChars * (c.bWide ? 2 : 1));
        } else {
            EXPECT_EQ(cur.Left(), c.bytes.size()); /* a failed read takes nothing */
        }
    }
}

TEST(CloudWire, CursorNumbersAndWideCharacters)
{
    // Two bytes for the U16, four for the U32, then six that hold three wide characters. These six
    // are too few for a U64, so that read fails and must leave the cursor where it is.
    Bytes b = {1, 0, 2, 0, 0, 0, 'h', 0, 0xE9, 0, 0, 0};
    EdgeTagValueCursor cur(b.data(), static_cast<RTS_UI32>(b.size()));
    RTS_UI16 us = 0;
    RTS_UI32 ul = 0;
    RTS_UI64 ull = 0;
    ASSERT_TRUE(cur.U16(&us));
    ASSERT_TRUE(cur.U32(&ul));
    EXPECT_EQ(us, 1);
    EXPECT_EQ(ul, 2u);
    EXPECT_FALSE(cur.U64(&ull));
    EXPECT_EQ(cur.Fault(), EdgeTagValueResult::TooShort);
    EXPECT_EQ(cur.Left(), 6u);

    RTS_WCHAR w[3] = {};
    // The arguments are the bytes available, the characters wanted and the room in the output.
    // Three characters need six bytes, so five fail as content and an output of two fails as room.
    EXPECT_EQ(EdgeWideCharsDecode(b.data() + 6, 6, 3, w, 3), EdgeTagValueResult::Ok);
    EXPECT_EQ(w[0], 'h');
    EXPECT_EQ(w[1], 0xE9);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(EdgeWideCharsDecode(b.data() + 6, 5, 3, w, 3), EdgeTagValueResult::LengthPastContent);
    EXPECT_EQ(EdgeWideCharsDecode(b.data() + 6, 6, 3, w, 2), EdgeTagValueResult::NoRoom);
}

TEST(CloudWire, WebSocketHeadersOfTheServer)
{
    // The first byte holds the final bit and the opcode, the second the mask bit and a 7-bit
    // length, where 0x7E and 0x7F announce a 16-bit or 64-bit length. Those are high byte first,
    // unlike the cloud values: 01 00 is 256. The masked row still has its fields filled in, and
    // its header length of 2 leaves out the four key bytes.
    struct Case {
        const char *name;
        Bytes bytes;
        WsFrameResult result;
        bool bFin;
        RTS_UI8 byOpcode;
        RTS_UI64 ullLength;
        RTS_UI32 ulHeader;
    } cases[] = {
        {"short text", {0x81, 0x05}, WsFrameResult::Ok, true, WS_OPCODE_TEXT, 5, 2},
        {"16-bit length", {0x82, 0x7E, 0x01, 0x00}, WsFrameResult::Ok, true, WS_OPCODE_BINARY, 256, 4},
        {"64-bit length, not final", {0x02, 0x7F, 0, 0, 0, 1, 0, 0, 0, 2}, WsFrameResult::Ok, false, WS_OPCODE_BINARY, 0x100000002ull, 10},
        {"close", {0x88, 0x02}, WsFrameResult::Ok, true, WS_OPCODE_CLOSE, 2, 2},
        {"one byte", {0x81}, WsFrameResult::Truncated, false, 0, 0, 0},
        {"16-bit length cut", {0x81, 0x7E, 0x01}, WsFrameResult::Truncated, false, 0, 0, 0},
        {"64-bit length cut", {0x81, 0x7F, 0, 0, 0, 0, 0, 0, 1}, WsFrameResult::Truncated, false, 0, 0, 0},
        {"masked", {0x81, 0x85, 1, 2, 3, 4}, WsFrameResult::Masked, true, WS_OPCODE_TEXT, 5, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WsFrameHeader h = {};
        EXPECT_EQ(WsServerFrameHeaderDecode(c.bytes.data(), static_cast<RTS_UI32>(c.bytes.size()), &h), c.result);
        // A cut header gives no fields to compare, so the separate length function is not tried on
        // it either.
        if (c.result == WsFrameResult::Truncated)
            continue;
        EXPECT_EQ(h.bFin, c.bFin);
        EXPECT_EQ(h.byOpcode, c.byOpcode);
        EXPECT_EQ(h.ullPayloadLength, c.ullLength);
        EXPECT_EQ(h.ulHeaderLength, c.ulHeader);
        EXPECT_EQ(WsFrameHeaderLength(c.bytes.data(), static_cast<RTS_UI32>(c.bytes.size())), c.ulHeader);
    }
}

TEST(CloudWire, WebSocketHeadersEncodeInTheShortestFormAndReadBack)
{
    // The lengths sit on both sides of each change of form: 125 is the last to fit the 2-byte
    // header and 126 the first to need 4, 0xFFFF is the last for 4 and 0x10000 the first to need
    // 10.
    for (RTS_UI64 len : {0ull, 125ull, 126ull, 0xFFFFull, 0x10000ull, 0x123456789ull}) {
        SCOPED_TRACE(len);
        RTS_UI8 ab[WS_FRAME_HEADER_MAX] = {};
        const RTS_UI32 n = WsFrameHeaderEncode(ab, sizeof(ab), true, WS_OPCODE_BINARY, true, len);
        EXPECT_EQ(n, len <= 125 ? 2u : len <= 0xFFFF ? 4u : 10u);
        WsFrameHeader h = {};
        EXPECT_EQ(WsServerFrameHeaderDecode(ab, n, &h), WsFrameResult::Masked); /* a client frame */
        EXPECT_EQ(h.ullPayloadLength, len);
        EXPECT_EQ(h.byOpcode, WS_OPCODE_BINARY);
        // One byte less than the header needs gives 0, which cannot be mistaken for a header
        // length, as the shortest is 2.
        EXPECT_EQ(WsFrameHeaderEncode(ab, n - 1, true, WS_OPCODE_BINARY, true, len), 0u);
    }
}

TEST(CloudWire, WebSocketCloseCodes)
{
    // The code is high byte first, 0x03E8 = 1000, and text may follow it. An empty payload is
    // valid and gives code 0, but a single byte is half a code.
    struct Case {
        Bytes bytes;
        WsFrameResult result;
        RTS_UI16 usCode;
    } cases[] = {
        {{0x03, 0xE8}, WsFrameResult::Ok, 1000},
        {{0x03, 0xEA, 'b', 'y', 'e'}, WsFrameResult::Ok, 1002},
        {{}, WsFrameResult::Ok, 0},
        {{0x03}, WsFrameResult::Truncated, 0},
    };
    for (const Case &c : cases) {
        // Starts at 7 so that the zero expected for the empty and the truncated payload must
        // really be written; this decoder sets its output on failure too.
        RTS_UI16 us = 7;
        EXPECT_EQ(WsCloseCodeDecode(c.bytes.data(), static_cast<RTS_UI32>(c.bytes.size()), &us), c.result);
        EXPECT_EQ(us, c.usCode);
    }
    RTS_UI8 ab[WS_CLOSE_CODE_LEN];
    WsCloseCodeEncode(ab, 1001);
    EXPECT_EQ(ab[0], 0x03);
    EXPECT_EQ(ab[1], 0xE9);
}

TEST(CloudWire, DeviceTargetIdentityIsTwelveBytes)
{
    const DEV_IDENT_TARGET t = {0x1001, 0x22334455, 0x03050000};
    for (bool bSwap : {false, true}) {
        RTS_UI8 ab[DEV_IDENT_TARGET_SIZE];
        DevIdentTargetEncode(t, bSwap, ab);
        DEV_IDENT_TARGET back = {};
        EXPECT_EQ(DevIdentTargetDecode(ab, sizeof(ab), bSwap, &back), DEV_IDENT_TARGET_COMPLETE);
        EXPECT_EQ(back.ulType, t.ulType);
        EXPECT_EQ(back.ulId, t.ulId);
        EXPECT_EQ(back.ulVersion, t.ulVersion);
        if (!bSwap) {
            // Holds as long as the struct is three 4-byte fields without padding. The swapped
            // order is checked just by reading it back.
            EXPECT_EQ(memcmp(ab, &t, sizeof(t)), 0); /* the host's order, as the service answers */
        }
        EXPECT_EQ(DevIdentTargetDecode(ab, 11, bSwap, &back), DEV_IDENT_TARGET_SHORT);
    }
}

} // namespace
