// The codecs the connection classes write and read their byte layouts through: the project values
// of the legacy reply, the monitoring address part, the TCP link address, GUIDs in tag content and
// the words of a peer address; each checked against short input.
#include "wire/LegacyServiceReplies.h"
#include "wire/MonitoringAddress.h"
#include "wire/NodeAddress.h"
#include "wire/TagContent.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ConnectionWire, ProjectValuesInTheTargetsByteOrder)
{
    // Both arrays hold two zero status bytes, then 0x12345678 and 0x01020304, each in the array's
    // own byte order. The status is 0 either way, so only the two values show that bBig is obeyed.
    const RTS_UI8 le[] = {0, 0, 0x78, 0x56, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01};
    const RTS_UI8 be[] = {0, 0, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03, 0x04};
    struct Case {
        const RTS_UI8 *p;
        size_t n;
        bool bBig;
        yovawire::ReplyResult result;
        bool bHasValue2;
    } cases[] = {
        {le, 10, false, yovawire::ReplyResult::Ok, true},
        {be, 10, true, yovawire::ReplyResult::Ok, true},
        {le, 9, false, yovawire::ReplyResult::Ok, false},
        {le, 6, false, yovawire::ReplyResult::Ok, false},
        {le, 5, false, yovawire::ReplyResult::Truncated, false},
        {le, 1, false, yovawire::ReplyResult::Truncated, false},
        {nullptr, 10, false, yovawire::ReplyResult::Truncated, false},
    };
    // A reply needs 2 + 4 = 6 bytes, and the second value needs 4 more. With 9 bytes only 3 of
    // those 4 are there, so the decode is still Ok but without a second value; 5 bytes cut into
    // the first value and give Truncated.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        yovawire::PrjValuesReply r;
        ASSERT_EQ(yovawire::DecodePrjValues(c.p, c.n, c.bBig, &r), c.result);
        if (c.result != yovawire::ReplyResult::Ok)
            continue;
        EXPECT_EQ(r.sStatus, 0);
        EXPECT_EQ(r.ulValue1, 0x12345678u);
        EXPECT_EQ(r.bHasValue2, c.bHasValue2);
        EXPECT_EQ(r.ulValue2, c.bHasValue2 ? 0x01020304u : 0u);
    }
}

TEST(ConnectionWire, MonitoringAddressShortAndLongOffsets)
{
    // Offsets up to 0xFFFF take the short form, 0x02 and two bytes; from 0x10000 on it is 0x03 and
    // four bytes, low byte first. Then come 0x06 and the low byte of the area, so 0x0105 ends as
    // 0x05.
    struct Case {
        RTS_UI64 ulOffset;
        RTS_UI16 usArea;
        std::vector<RTS_UI8> bytes;
    } cases[] = {
        {0x1234, 0x0105, {0x02, 0x34, 0x12, 0x06, 0x05}},
        {0xFFFF, 0, {0x02, 0xFF, 0xFF, 0x06, 0x00}},
        {0x10000, 3, {0x03, 0x00, 0x00, 0x01, 0x00, 0x06, 0x03}},
        {0x12345678, 9, {0x03, 0x78, 0x56, 0x34, 0x12, 0x06, 0x09}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ulOffset);
        RTS_UI8 out[kMoniAddrMax + 2] = {};
        ASSERT_EQ(EncodeMonitoringAddress(out, sizeof(out), c.ulOffset, c.usArea), c.bytes.size());
        EXPECT_EQ(std::vector<RTS_UI8>(out, out + c.bytes.size()), c.bytes);
        /* one byte short: nothing written */
        RTS_UI8 shortOut[kMoniAddrMax] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(EncodeMonitoringAddress(shortOut, c.bytes.size() - 1, c.ulOffset, c.usArea), 0u);
        EXPECT_EQ(shortOut[0], 0xEE);
    }
}

TEST(ConnectionWire, TcpLinkAddressPortThenAddress)
{
    const RTS_UI8 ip[4] = {192, 0, 2, 7};
    RTS_UI32 ulIp;
    // Copying keeps the four address bytes in memory order, so the expected output is the same on
    // any host. The port goes high byte first: 11740 is 0x2DDC.
    memcpy(&ulIp, ip, 4);
    RTS_UI8 out[TCP_LINK_ADDRESS_LEN] = {};
    ASSERT_TRUE(EncodeTcpLinkAddress(out, sizeof(out), 11740, ulIp));
    const RTS_UI8 expected[] = {0x2D, 0xDC, 192, 0, 2, 7};
    EXPECT_EQ(memcmp(out, expected, sizeof(expected)), 0);
    EXPECT_FALSE(EncodeTcpLinkAddress(out, sizeof(out) - 1, 11740, ulIp));
}

TEST(ConnectionWire, GuidInsideTheContentOnly)
{
    RTS_UI8 content[32];
    for (size_t i = 0; i < sizeof(content); i++)
        content[i] = static_cast<RTS_UI8>(i);
    RTS_GUID g{};
    // The GUID fills bytes 16 to 31, ending exactly at the content's end, which is still accepted.
    ASSERT_TRUE(TagContentGuid(content, 32, 16, &g));
    EXPECT_EQ(memcmp(&g, content + 16, sizeof(g)), 0);
    const RTS_GUID before = g;
    EXPECT_FALSE(TagContentGuid(content, 31, 16, &g));
    EXPECT_FALSE(TagContentGuid(content, 32, 17, &g));
    // Here the offset itself lies past the end: an unsigned 8 - 40 would wrap to a huge remainder.
    EXPECT_FALSE(TagContentGuid(content, 8, 40, &g));
    // A refused read leaves the caller's GUID as it was.
    EXPECT_EQ(memcmp(&g, &before, sizeof(g)), 0);
}

TEST(ConnectionWire, PeerAddressWordsInTransmissionOrder)
{
    const RTS_UI8 bytes[4] = {0x00, 0x2A, 0xC0, 0x01};
    RTS_UI16 words[2];
    // The words carry the bytes as transmitted; PeerAddressWord reads each high byte first, so
    // 0x00 0x2A gives 0x002A whatever the host's byte order.
    memcpy(words, bytes, sizeof(words));
    const PEER_ADDRESS a{PEER_ADDRESS_ABSOLUTE, 0, 2, words};
    EXPECT_EQ(PeerAddressWord(&a, 0), 0x002Au);
    EXPECT_EQ(PeerAddressWord(&a, 1), 0xC001u);
    // Index 2 equals the word count, so it is out of range and yields 0.
    EXPECT_EQ(PeerAddressWord(&a, 2), 0u);
    const PEER_ADDRESS none{PEER_ADDRESS_ABSOLUTE, 0, 2, nullptr};
    EXPECT_EQ(PeerAddressWord(&none, 0), 0u);
}

} // namespace
