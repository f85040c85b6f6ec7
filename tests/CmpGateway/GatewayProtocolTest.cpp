// The gateway protocol codecs against byte strings written from the protocol's tables: headers,
// version, open-channel data and reply, progress, the version word and the node-record sizes.
#include "wire/GatewayProtocol.h"
#include "../support/RouterRuntime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rtstest::Bytes;
using rtstest::Hex;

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
        GW_REPLY_HEADER back = GwDecodeReplyHeader(out.data());
        EXPECT_EQ(back.ulRequestId, c.h.ulRequestId);
        EXPECT_EQ(back.usReplyType, c.h.usReplyType);
        EXPECT_EQ(back.usResult, c.h.usResult);
        EXPECT_EQ(back.ulDataSize, c.h.ulDataSize);
    }
}

TEST(GatewayProtocol, VersionWordDecidesProtocolTwo)
{
    EXPECT_EQ(GwVersionWord(2, 0), GW_VERSION_2_0);
    EXPECT_EQ(GwVersionWord(0, 5), GW_VERSION_0_5);
    EXPECT_TRUE(GwIsVersion2(GwVersionWord(2, 0)));
    EXPECT_TRUE(GwIsVersion2(GwVersionWord(7, 3)));
    EXPECT_FALSE(GwIsVersion2(GwVersionWord(1, 0xFFFF)));
    EXPECT_FALSE(GwIsVersion2(GwVersionWord(0, 5)));
    const Bytes wire = Hex("00 00 07 00");
    GW_VERSION_DATA v = GwDecodeVersion(wire.data());
    EXPECT_EQ(v.usMajor, 0);
    EXPECT_EQ(v.usMinor, 7);
    Bytes out(4);
    GwEncodeVersion(2, 0, out.data());
    EXPECT_EQ(out, Hex("02 00 00 00"));
}

TEST(GatewayProtocol, OpenChannelDataAndReply)
{
    Bytes wire(GW_OPEN_CHANNEL_DATA_SIZE, 0);
    wire[0] = 1;                  /* relative */
    wire[2] = 0xFE, wire[3] = 0xFF; /* offset -2 */
    wire[4] = 2;                  /* two words */
    wire[6] = 0x34, wire[7] = 0x12;
    wire[8] = 0x78, wire[9] = 0x56;
    wire[36] = 0x10, wire[37] = 0x27; /* 10000 */
    wire[40] = 'A';
    wire[80] = 'Z';               /* last name unit */
    GW_OPEN_CHANNEL_DATA d = GwDecodeOpenChannel(wire.data());
    EXPECT_EQ(d.usAddressType, 1);
    EXPECT_EQ(d.sRelativeOffset, -2);
    EXPECT_EQ(d.usAddressWords, 2);
    EXPECT_EQ(d.ausAddress[0], 0x1234);
    EXPECT_EQ(d.ausAddress[1], 0x5678);
    EXPECT_EQ(d.ulBufferSize, 10000u);
    EXPECT_EQ(d.awszName[0], 'A');
    EXPECT_EQ(d.awszName[20], 'Z');
    Bytes out(GW_OPEN_CHANNEL_DATA_SIZE);
    GwEncodeOpenChannel(d, out.data());
    EXPECT_EQ(out, wire);

    Bytes reply(GW_OPEN_CHANNEL_REPLY_SIZE, 0xAA);
    GwEncodeOpenChannelReply(GW_OPEN_CHANNEL_REPLY{0x01020304u, 0x1000u, 1, 0, 0}, reply.data());
    EXPECT_EQ(reply, Hex("04 03 02 01 00 10 00 00 01 00 00 00"));
    EXPECT_EQ(GwDecodeOpenChannelReply(reply.data()).ulChannelHandle, 0x01020304u);
}

TEST(GatewayProtocol, ProgressData)
{
    Bytes out(GW_PROGRESS_DATA_SIZE, 0xAA);
    GwEncodeProgress(GW_PROGRESS_DATA{0x100, 0xFFFFFFFFu, 17, GW_PROGRESS_SCALE_SHIFT, 0}, out.data());
    EXPECT_EQ(out, Hex("00 01 00 00 FF FF FF FF 11 00 03 00"));
    GW_PROGRESS_DATA d = GwDecodeProgress(out.data());
    EXPECT_EQ(d.usState, 17);
    EXPECT_EQ(d.byScaleShift, 3);
}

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

} // namespace
