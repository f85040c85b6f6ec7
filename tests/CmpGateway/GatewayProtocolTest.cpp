// The gateway protocol codecs against byte strings written from the protocol's tables: headers,
// version, open-channel data and reply, progress, the version word and the node-record sizes; the
// named result of every payload decoder for each way its bytes can be wrong, and node records of
// the three layouts through their encoder and decoder.
#include "wire/GatewayProtocol.h"
#include "../support/RouterRuntime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rtstest::Bytes;
using rtstest::Hex;

// The fields are little-endian: 04 00 20 00 is 0x200004. The decoder gets no length, so the caller
// must hold all 16 bytes, and it passes a large data size on without judging it.
TEST(GatewayProtocol, RequestHeaderRoundTripsInWireOrder)
{
    const Bytes wire = Hex("6B 6A 77 B6 01 01 02 00 44 33 22 11 04 00 20 00");
    GW_REQUEST_HEADER h = GwDecodeRequestHeader(wire.data());
    EXPECT_EQ(h.ulMagic, GW_MAGICNUM_REQUEST);
    EXPECT_EQ(h.usCmdGroup, GW_CMDGROUP_NAMESERVICE);
    EXPECT_EQ(h.usSubCmd, GW_SUBCMD_RESOLVE_NAME);
    EXPECT_EQ(h.ulRequestId, 0x11223344u);
    EXPECT_EQ(h.ulDataSize, 0x200004u);
    Bytes out(GW_HEADER_SIZE);
    GwEncodeRequestHeader(h, out.data());
    EXPECT_EQ(out, wire);
}

TEST(GatewayProtocol, ReplyHeadersAsTheWireCarriesThem)
{
    // The result occupies bytes 10 and 11, so 450 = 0x01C2 appears as C2 01. In the last row
    // 0x10006 loses its upper half and leaves as 06 00.
    struct Case {
        GW_REPLY_HEADER h;
        const char *wire;
    } cases[] = {
        {GwMakeReplyHeader(7, GW_REPLY_FINAL, 0, 4), "04 EF EF B3 07 00 00 00 01 00 00 00 04 00 00 00"},
        {GwMakeReplyHeader(7, GW_REPLY_FINAL, 450, 0), "04 EF EF B3 07 00 00 00 01 00 C2 01 00 00 00 00"},
        {GwMakeReplyHeader(0, GW_REPLY_KEEPALIVE, GW_KEEPALIVE_RESULT, 0), "04 EF EF B3 00 00 00 00 01 01 01 10 00 00 00 00"},
        /* results wider than 16 bits are cut */
        {GwMakeReplyHeader(0xFFFFFFFFu, GW_REPLY_PROGRESS, 0x10006u, 12), "04 EF EF B3 FF FF FF FF 03 00 06 00 0C 00 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        Bytes out(GW_HEADER_SIZE);
        GwEncodeReplyHeader(c.h, out.data());
        EXPECT_EQ(out, Hex(c.wire));
        // The comparison is with c.h, whose result GwMakeReplyHeader has already cut to 16 bits,
        // and not with the arguments in the table. That is why the 0x10006 row also survives the
        // round trip.
        GW_REPLY_HEADER back = GwDecodeReplyHeader(out.data());
        EXPECT_EQ(back.ulRequestId, c.h.ulRequestId);
        EXPECT_EQ(back.usReplyType, c.h.usReplyType);
        EXPECT_EQ(back.usResult, c.h.usResult);
        EXPECT_EQ(back.ulDataSize, c.h.ulDataSize);
    }
}

// Only the major number counts: 7.3 is treated like 2.0, while 1.65535 stays old because the
// largest minor number does not carry into the major one. On the wire the major number comes
// first, so 00 00 07 00 is version 0.7.
TEST(GatewayProtocol, VersionWordDecidesProtocolTwo)
{
    EXPECT_EQ(GwVersionWord(2, 0), GW_VERSION_2_0);
    EXPECT_EQ(GwVersionWord(0, 5), GW_VERSION_0_5);
    EXPECT_TRUE(GwIsVersion2(GwVersionWord(2, 0)));
    EXPECT_TRUE(GwIsVersion2(GwVersionWord(7, 3)));
    EXPECT_FALSE(GwIsVersion2(GwVersionWord(1, 0xFFFF)));
    EXPECT_FALSE(GwIsVersion2(GwVersionWord(0, 5)));
    const Bytes wire = Hex("00 00 07 00");
    GW_VERSION_DATA v = {};
    ASSERT_EQ(GwDecodeVersion(wire.data(), 4, &v), GwWireResult::Ok);
    EXPECT_EQ(v.usMajor, 0);
    EXPECT_EQ(v.usMinor, 7);
    Bytes out(4);
    EXPECT_EQ(GwEncodeVersion(GW_VERSION_DATA{2, 0}, out.data(), 4), 4u);
    EXPECT_EQ(out, Hex("02 00 00 00"));
}

TEST(GatewayProtocol, OpenChannelDataAndReply)
{
    // The offsets are set by hand so that the codec is not checked against itself: type at 0,
    // relative offset at 2, word count at 4, address from 6, buffer size at 36 and name from 40.
    // Unit 20 of the name therefore lies at 40 + 2 * 20 = 80.
    Bytes wire(GW_OPEN_CHANNEL_DATA_SIZE, 0);
    wire[0] = 1;                  /* relative */
    wire[2] = 0xFE, wire[3] = 0xFF; /* offset -2 */
    wire[4] = 2;                  /* two words */
    wire[6] = 0x34, wire[7] = 0x12;
    wire[8] = 0x78, wire[9] = 0x56;
    wire[36] = 0x10, wire[37] = 0x27; /* 10000 */
    wire[40] = 'A';
    wire[80] = 'Z';               /* last name unit */
    GW_OPEN_CHANNEL_DATA d = {};
    // The name counts as terminated although its last unit is 'Z', because a zero unit follows the
    // 'A'. A terminator anywhere in the field is enough.
    ASSERT_EQ(GwDecodeOpenChannel(wire.data(), GW_OPEN_CHANNEL_DATA_SIZE, &d), GwWireResult::Ok);
    EXPECT_EQ(d.usAddressType, 1);
    EXPECT_EQ(d.sRelativeOffset, -2);
    EXPECT_EQ(d.usAddressWords, 2);
    EXPECT_EQ(d.ausAddress[0], 0x1234);
    EXPECT_EQ(d.ausAddress[1], 0x5678);
    EXPECT_EQ(d.ulBufferSize, 10000u);
    EXPECT_EQ(d.awszName[0], 'A');
    EXPECT_EQ(d.awszName[20], 'Z');
    Bytes out(GW_OPEN_CHANNEL_DATA_SIZE);
    // Comparing the whole buffer shows that units behind the terminator are carried along too: the
    // 'Z' must come out again at byte 80.
    EXPECT_EQ(GwEncodeOpenChannel(d, out.data(), GW_OPEN_CHANNEL_DATA_SIZE), GW_OPEN_CHANNEL_DATA_SIZE);
    EXPECT_EQ(out, wire);

    // Filled with 0xAA so that the zero bytes at the end of the expected reply prove that the
    // encoder wrote them.
    Bytes reply(GW_OPEN_CHANNEL_REPLY_SIZE, 0xAA);
    GwEncodeOpenChannelReply(GW_OPEN_CHANNEL_REPLY{0x01020304u, 0x1000u, 1, 0, 0}, reply.data(), GW_OPEN_CHANNEL_REPLY_SIZE);
    EXPECT_EQ(reply, Hex("04 03 02 01 00 10 00 00 01 00 00 00"));
    GW_OPEN_CHANNEL_REPLY back = {};
    ASSERT_EQ(GwDecodeOpenChannelReply(reply.data(), GW_OPEN_CHANNEL_REPLY_SIZE, &back), GwWireResult::Ok);
    EXPECT_EQ(back.ulChannelHandle, 0x01020304u);
}

TEST(GatewayProtocol, ProgressData)
{
    // The 12 bytes are two 32-bit values, the 16-bit state 17 = 0x11, the shift 3 and a zero byte,
    // which must replace the 0xAA filling.
    Bytes out(GW_PROGRESS_DATA_SIZE, 0xAA);
    GwEncodeProgress(GW_PROGRESS_DATA{0x100, 0xFFFFFFFFu, 17, GW_PROGRESS_SCALE_SHIFT, 0}, out.data(), GW_PROGRESS_DATA_SIZE);
    EXPECT_EQ(out, Hex("00 01 00 00 FF FF FF FF 11 00 03 00"));
    GW_PROGRESS_DATA d = {};
    ASSERT_EQ(GwDecodeProgress(out.data(), GW_PROGRESS_DATA_SIZE, &d), GwWireResult::Ok);
    EXPECT_EQ(d.usState, 17);
    EXPECT_EQ(d.byScaleShift, 3);
}

// The three layouts count terminators differently in their formulas: 88 and 102 contain two and
// three of them, while the 116 of 2.0 contains none. So the empty 2.0 record has 116 + 3 * 2 + 1 =
// 123 bytes. The sum must be formed in more than 32 bits, since lengths come from the wire and a
// wrapped sum could match a small record size.
TEST(GatewayProtocol, NodeRecordSizesFollowTheirFormulas)
{
    /* Empty names: the fixed part plus the terminators (and the serial number's 0 byte in 2.0). */
    EXPECT_EQ(GwNodeRecordSize0_5(0, 0), 88u);
    EXPECT_EQ(GwNodeRecordSize1_0(0, 0, 0), 102u);
    EXPECT_EQ(GwNodeRecordSize2_0(0, 0, 0, 0, 0), 123u);
    EXPECT_EQ(GwNodeRecordSize0_5(3, 4), 88u + 14u);
    EXPECT_EQ(GwNodeRecordSize1_0(3, 4, 5), 102u + 24u);
    EXPECT_EQ(GwNodeRecordSize2_0(3, 4, 5, 6, 7), 116u + 2u * 15u + 6u + 1u + 7u);
    /* No wrap with the largest lengths */
    EXPECT_GT(GwNodeRecordSize2_0(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFull);
}

// Takes its first argument by value, so a shared byte string can be extended without changing it.
Bytes Plus(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* Every payload decoder, by name, as one call on bytes (v2: the layout of version 2.0). */
GwWireResult Decode(const std::string &what, const Bytes &b, bool v2 = true)
{
    // For an empty vector p may be null and n is 0, so a decoder has to check the size before it
    // reads. The row "all" with no data depends on this.
    const RTS_UI8 *p = b.data();
    const auto n = static_cast<RTS_UI32>(b.size());
    // The decoded values are thrown away, because the table is about the named result alone. Only
    // the four resolve decoders with two layouts receive v2; for the others the flag has no
    // effect.
    GW_VERSION_DATA version;
    GW_CANCEL_DATA cancel;
    GW_OPEN_CHANNEL_DATA open;
    GW_OPEN_CHANNEL_REPLY openReply;
    GW_CLOSE_CHANNEL_DATA close;
    GW_SEND_DATA send;
    GW_PROGRESS_DATA progress;
    GW_NS_RESOLVE_ALL_DATA all;
    GW_NS_RESOLVE_NAME_DATA name;
    GW_NS_RESOLVE_ADDRESS_DATA address;
    GW_NS_RESOLVE_BLKDRV_DATA blk;
    GW_NS_ADJUST_TIMEOUT_DATA adjust;
    RTS_UI32 count;
    if (what == "version") return GwDecodeVersion(p, n, &version);
    if (what == "cancel") return GwDecodeCancel(p, n, &cancel);
    if (what == "open") return GwDecodeOpenChannel(p, n, &open);
    if (what == "open reply") return GwDecodeOpenChannelReply(p, n, &openReply);
    if (what == "close") return GwDecodeCloseChannel(p, n, &close);
    if (what == "send") return GwDecodeSend(p, n, &send);
    if (what == "progress") return GwDecodeProgress(p, n, &progress);
    if (what == "all") return GwDecodeResolveAll(p, n, v2, &all);
    if (what == "name") return GwDecodeResolveName(p, n, v2, &name);
    if (what == "address") return GwDecodeResolveAddress(p, n, v2, &address);
    if (what == "blkdrv") return GwDecodeResolveBlkDrv(p, n, v2, &blk);
    if (what == "adjust") return GwDecodeAdjustTimeout(p, n, &adjust);
    if (what == "count") return GwDecodeResolveReplyCount(p, n, &count);
    // A misspelt name in the table fails here even if its row expects Ok, which the return value
    // alone would hide.
    ADD_FAILURE() << what;
    return GwWireResult::Ok;
}

Bytes OpenData(RTS_UI16 words, bool terminated)
{
    // Without a terminator every name unit becomes 0x7878, so no zero unit exists. The filling
    // also reaches the word count, which is why both of its bytes are set afterwards; otherwise
    // the count would be wrong as well. Just the low byte of words is used, so it must stay below
    // 256.
    Bytes b(GW_OPEN_CHANNEL_DATA_SIZE, terminated ? 0 : 'x');
    b[4] = static_cast<RTS_UI8>(words);
    b[5] = 0;
    return b;
}

TEST(GatewayProtocol, EveryPayloadDecoderNamesWhatIsWrong)
{
    using R = GwWireResult;
    // Most rows sit right beside a limit: 14 words pass and 15 do not, 0x40 = 64 bits pass and
    // 0x41 = 65 do not. A 2.0 name follows 8 bytes and an old one 2, and a name of nothing but its
    // terminator is TooShort. Four zero bytes as the name are NameUnterminated, since the first
    // zero is not the last unit. For "send" the length must equal the bytes after the 8-byte head:
    // 2 matches AA BB, 3 does not.
    struct Case {
        const char *what;
        Bytes data;
        bool v2;
        R expected;
    } cases[] = {
        {"version", Hex("02 00 00 00"), true, R::Ok},
        {"version", Hex("02 00 00"), true, R::TooShort},
        {"cancel", Hex("07 00 00 00"), true, R::Ok},
        {"cancel", Hex("07 00 00 00 00"), true, R::WrongSize},
        {"open", OpenData(14, true), true, R::Ok},
        {"open", Bytes(GW_OPEN_CHANNEL_DATA_SIZE - 1, 0), true, R::WrongSize},
        {"open", OpenData(15, true), true, R::TooManyWords},
        {"open", OpenData(2, false), true, R::NameUnterminated},
        {"open reply", Bytes(12, 0), true, R::Ok},
        {"open reply", Bytes(13, 0), true, R::WrongSize},
        {"close", Bytes(4, 0), true, R::Ok},
        {"close", Bytes(3, 0), true, R::WrongSize},
        {"send", Hex("01 00 00 00 02 00 00 00 AA BB"), true, R::Ok},
        {"send", Hex("01 00 00 00 02 00 00"), true, R::TooShort},
        {"send", Hex("01 00 00 00 03 00 00 00 AA BB"), true, R::LengthMismatch},
        {"send", Hex("01 00 00 00 FF FF FF FF AA BB"), true, R::LengthMismatch},
        {"progress", Bytes(12, 0), true, R::Ok},
        {"progress", Bytes(11, 0), true, R::TooShort},
        {"all", Bytes(8, 0), true, R::Ok},
        {"all", Bytes(9, 0), true, R::WrongSize},
        {"all", Bytes(1, 0), false, R::Ok},
        {"all", {}, false, R::TooShort},
        {"name", Hex("00 00 00 00 00 00 00 00 41 00 00 00"), true, R::Ok},
        {"name", Hex("00 00 00 00 00 00 00 00 00 00"), true, R::TooShort},
        {"name", Hex("00 00 00 00 00 00 00 00 41 00 00 00 00"), true, R::OddNameBytes},
        {"name", Hex("00 00 00 00 00 00 00 00 41 00 42 00"), true, R::NameUnterminated},
        {"name", Hex("00 00 00 00 00 00 00 00 00 00 00 00"), true, R::NameUnterminated},
        {"name", Hex("00 00 41 00 00 00"), false, R::Ok},
        {"name", Hex("00 00 41 00 42 00"), false, R::NameUnterminated},
        {"address", Bytes(40, 0), true, R::Ok},
        {"address", Bytes(39, 0), true, R::WrongSize},
        {"address", Bytes(33, 0), false, R::TooShort},
        {"address", Plus(Hex("10 00 00 00"), Bytes(36, 0)), true, R::TooManyWords},
        {"blkdrv", Plus(Hex("01 00 00 40"), Bytes(12, 0)), true, R::Ok},
        {"blkdrv", Plus(Hex("01 00 00 41"), Bytes(12, 0)), true, R::TooManyBits},
        {"blkdrv", Plus(Hex("01 00 01 08"), Bytes(12, 0)), true, R::ReservedNotZero},
        {"blkdrv", Plus(Hex("01 00 01 08"), Bytes(8, 0)), false, R::Ok},
        {"blkdrv", Bytes(11, 0), false, R::TooShort},
        {"blkdrv", Bytes(12, 0), true, R::WrongSize},
        {"adjust", Bytes(8, 0), true, R::Ok},
        {"adjust", Bytes(7, 0), true, R::WrongSize},
        {"count", Bytes(4, 0), true, R::Ok},
        {"count", Bytes(3, 0), true, R::TooShort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.v2 ? " 2.0 " : " old ") + rtstest::ToHex(c.data));
        // Compared as names, so that a failure prints the two results as words and not as numbers.
        EXPECT_STREQ(GwWireResultName(Decode(c.what, c.data, c.v2)), GwWireResultName(c.expected));
    }
}

/* A record of the layout with names "node", "dev", "vendor", serial "SN1" and two extra bytes. */
Bytes EncodedRecord(GW_NODE_LAYOUT l)
{
    // The arrays hold no terminators and the lengths below count none. The encoder adds them
    // itself and must not read beyond the stated length.
    static const RTS_UI8 node[] = {'n', 0, 'o', 0, 'd', 0, 'e', 0};
    static const RTS_UI8 dev[] = {'d', 0, 'e', 0, 'v', 0};
    static const RTS_UI8 vendor[] = {'v', 0, 'e', 0, 'n', 0, 'd', 0, 'o', 0, 'r', 0};
    static const RTS_UI8 extra[] = {0xE1, 0xE2};
    // The size field stays 0 here. The encoder works it out, as the round trip finds the full
    // record size in it.
    GW_NODE_RECORD r = {};
    r.ulFirstField = 0x1234;
    r.usAddressWords = 2;
    r.ausAddress[0] = 0x0102;
    r.ausAddress[1] = 0x0304;
    r.usParentWords = 1;
    r.ausParent[0] = 0x0A0B;
    r.ulTargetType = 0x1111;
    r.ulTargetId = 0x2222;
    r.ulTargetVersion = 0x3333;
    r.ulNodeNameLength = 4;
    r.ulDeviceNameLength = 3;
    r.ulVendorNameLength = 6;
    r.ulSerialNumberLength = 3;
    r.ulAdditionalDataLength = 2;
    r.ulAttributes = 0x44;
    r.byFlags = 1;
    r.usExtra = 5;
    r.usBlkDrvType = 2;
    r.usReplyVersion = 0x400;
    r.pNodeName = node;
    r.pDeviceName = dev;
    r.pVendorName = vendor;
    r.pSerialNumber = reinterpret_cast<const RTS_UI8 *>("SN1");
    r.pAdditionalData = extra;
    // The 8 spare bytes make the buffer longer than the record, so size() - 9 is exactly one byte
    // less than needed. For that the encoder must return 0 and not a cut record.
    Bytes b(GwNodeRecordSizeOf(l, r) + 8, 0xCC);
    EXPECT_EQ(GwEncodeNodeRecord(l, r, b.data(), static_cast<RTS_UI32>(b.size() - 9)), 0u) << "one byte short";
    // The second call has room enough, and its return value cuts off the spare 0xCC bytes. Should
    // it return 0, the result is empty and the callers' checks fail.
    b.resize(GwEncodeNodeRecord(l, r, b.data(), static_cast<RTS_UI32>(b.size())));
    return b;
}

TEST(GatewayProtocol, NodeRecordsOfEveryLayoutRoundTrip)
{
    for (GW_NODE_LAYOUT l : {GW_NODE_LAYOUT_0_5, GW_NODE_LAYOUT_1_0, GW_NODE_LAYOUT_2_0}) {
        SCOPED_TRACE(static_cast<int>(l));
        const Bytes b = EncodedRecord(l);
        // The characters are 4 + 3 + 6 = 13. This gives 88 + 2 * 7 = 102 bytes for 0.5, where the
        // vendor name is missing, 102 + 2 * 13 = 128 for 1.0, and 116 + 2 * 16 + 4 + 2 = 154 for
        // 2.0, where 16 includes three terminators and 4 is "SN1" with its 0.
        ASSERT_EQ(b.size(), l == GW_NODE_LAYOUT_0_5 ? 88u + 14u : l == GW_NODE_LAYOUT_1_0 ? 102u + 26u : 116u + 2u * 16u + 4u + 2u);
        // Left without a value on purpose of the checks below: the decoder itself must set what a
        // layout lacks, so a 0.5 record gives target type 0 and a null vendor name.
        GW_NODE_RECORD r;
        ASSERT_EQ(GwDecodeNodeRecord(l, b.data(), static_cast<RTS_UI32>(b.size()), &r), GwWireResult::Ok);
        EXPECT_EQ(r.ulSize, b.size());
        EXPECT_EQ(r.ulFirstField, 0x1234u);
        EXPECT_EQ(r.usAddressWords, 2);
        EXPECT_EQ(r.ausAddress[1], 0x0304);
        EXPECT_EQ(r.usParentWords, 1);
        EXPECT_EQ(r.ausParent[0], 0x0A0B);
        EXPECT_EQ(r.ulTargetId, 0x2222u);
        EXPECT_EQ(r.ulTargetType, l == GW_NODE_LAYOUT_0_5 ? 0u : 0x1111u);
        // The decoded names are pointers into the given bytes, not copies, so b must outlive r.
        EXPECT_EQ(r.pNodeName, b.data() + GwNodeRecordFixedSize(l));
        EXPECT_EQ(r.pDeviceName[0], 'd');
        EXPECT_EQ(r.pVendorName == nullptr, l == GW_NODE_LAYOUT_0_5);
        if (l == GW_NODE_LAYOUT_2_0) {
            // Building a string without a length relies on the 0 byte that the decoder has checked
            // behind the serial number.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.pSerialNumber)), "SN1");
            EXPECT_EQ(r.pAdditionalData[1], 0xE2);
            EXPECT_EQ(r.usReplyVersion, 0x400);
            EXPECT_EQ(r.byFlags, 1);
        }
    }
}

TEST(GatewayProtocol, NodeRecordDecoderNamesWhatIsWrong)
{
    using R = GwWireResult;
    const Bytes v2 = EncodedRecord(GW_NODE_LAYOUT_2_0);
    const Bytes v05 = EncodedRecord(GW_NODE_LAYOUT_0_5);
    // Works on a copy, so each row starts from the intact record. It overwrites and never extends:
    // at plus the number of bytes must stay within the record.
    auto with = [](Bytes b, size_t at, std::initializer_list<RTS_UI8> bytes) {
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // The 2.0 record has 154 bytes, which fits into one byte. Placed last, as 00 00 00 9A, it
    // makes the size field read correctly only in the other byte order.
    const auto size = static_cast<RTS_UI8>(v2.size());
    // The offsets follow from the record: the node name starts at 116 and takes 10 bytes, the
    // device name 8, the vendor name 14, so the serial number starts at 116 + 32 = 148. Offset 84
    // holds the node name length; 5 instead of 4 asks for two bytes more than the 154. A zero
    // inside a stated length is refused like a missing one, so text and length cannot disagree.
    struct Case {
        const char *name;
        GW_NODE_LAYOUT l;
        Bytes data;
        R expected;
    } cases[] = {
        {"fixed part missing", GW_NODE_LAYOUT_2_0, Bytes(v2.begin(), v2.begin() + 115), R::TooShort},
        {"size below the fixed part", GW_NODE_LAYOUT_2_0, with(v2, 0, {115, 0, 0, 0}), R::RecordTooShort},
        {"size past the reply", GW_NODE_LAYOUT_2_0, Bytes(v2.begin(), v2.end() - 1), R::RecordOverrun},
        {"size in the other byte order", GW_NODE_LAYOUT_2_0, with(v2, 0, {0, 0, 0, size}), R::Ok},
        {"16 address words", GW_NODE_LAYOUT_2_0, with(v2, 8, {16, 0}), R::TooManyWords},
        {"16 parent words", GW_NODE_LAYOUT_2_0, with(v2, 40, {16, 0}), R::TooManyWords},
        {"size and lengths disagree", GW_NODE_LAYOUT_2_0, with(v2, 84, {5, 0, 0, 0}), R::RecordSizeMismatch},
        {"huge name length", GW_NODE_LAYOUT_2_0, with(v2, 84, {0xFF, 0xFF, 0xFF, 0xFF}), R::RecordSizeMismatch},
        {"node name unterminated", GW_NODE_LAYOUT_2_0, with(v2, 116 + 8, {'x', 0}), R::NameUnterminated},
        {"node name ends early", GW_NODE_LAYOUT_2_0, with(v2, 116 + 2, {0, 0}), R::NameUnterminated},
        {"vendor unterminated", GW_NODE_LAYOUT_2_0, with(v2, 116 + 10 + 8 + 12, {'x', 0}), R::NameUnterminated},
        {"serial unterminated", GW_NODE_LAYOUT_2_0, with(v2, 116 + 32 + 3, {'x'}), R::NameUnterminated},
        {"serial ends early", GW_NODE_LAYOUT_2_0, with(v2, 116 + 32 + 1, {0}), R::NameUnterminated},
        /* 0.5 records may be longer than their lengths make */
        {"0.5 size below its lengths", GW_NODE_LAYOUT_0_5, with(v05, 0, {static_cast<RTS_UI8>(v05.size() - 2), 0, 0, 0}), R::RecordSizeMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GW_NODE_RECORD r;
        EXPECT_STREQ(GwWireResultName(GwDecodeNodeRecord(c.l, c.data.data(), static_cast<RTS_UI32>(c.data.size()), &r)),
                     GwWireResultName(c.expected));
    }
    // Two bytes are appended and the size raised from 102 to 104, while the name lengths stay. The
    // 0.5 layout accepts this, and ulSize must report 104, including the surplus, and not the 102
    // that the lengths give.
    Bytes longer = v05;
    longer.insert(longer.end(), {0xAB, 0xCD});
    longer[0] = static_cast<RTS_UI8>(longer.size());
    GW_NODE_RECORD r;
    EXPECT_EQ(GwDecodeNodeRecord(GW_NODE_LAYOUT_0_5, longer.data(), static_cast<RTS_UI32>(longer.size()), &r), GwWireResult::Ok);
    EXPECT_EQ(r.ulSize, longer.size());
}

} // namespace
