// The wire readers that take the sender's byte order: the service header and the values inside tag
// contents, read the same from a little- and a big-endian sender, and refused where they do not fit.
#include <gtest/gtest.h>

#include <vector>

#include "wire/DeviceServiceTags.h"
#include "wire/ServiceHeader.h"
#include "wire/TagContent.h"

namespace {

/* A reply header of group 0x81, service 2, session 0x11223344, 4 content bytes, as the sender writes it. */
std::vector<RTS_UI8> Header(bool bigEndian, RTS_UI16 usHeaderSize = SERVICE_HEADER_TAIL_SIZE, RTS_UI32 ulContent = 4)
{
    std::vector<RTS_UI8> b;
    // Writes the low n bytes of v in the sender's order: 0x0081 with n = 2 becomes 00 81 for a
    // big-endian sender and 81 00 for a little-endian one.
    auto put = [&](RTS_UI32 v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back(static_cast<RTS_UI8>(v >> (8 * (bigEndian ? n - 1 - i : i))));
    };
    put(SERVICE_HEADER_PROTOCOL_ID, 2);
    put(usHeaderSize, 2);
    put(0x0081, 2);
    put(0x0002, 2);
    put(0x11223344, 4);
    put(ulContent, 4);
    put(0x0001, 2);
    put(0, 2);
    // Four content bytes follow whatever ulContent claims, so a caller can announce more than the
    // message holds.
    b.insert(b.end(), 4, 0xAB);
    return b;
}

} // namespace

TEST(WireByteOrder, ServiceHeaderOfEitherSenderDecodesToTheSameFields)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const std::vector<RTS_UI8> b = Header(big);
        SERVICE_HEADER h;
        RTS_UI32 n = 0;
        // The sender's order is passed as the swap flag, which is right only on a little-endian
        // host.
        ASSERT_TRUE(ServiceHeaderDecode(b.data(), static_cast<RTS_UI32>(b.size()), big, &h, &n));
        EXPECT_EQ(SERVICE_HEADER_SIZE, n);
        EXPECT_EQ(SERVICE_HEADER_PROTOCOL_ID, h.usProtocolId);
        EXPECT_EQ(0x0081, h.usServiceGroup);
        EXPECT_EQ(0x0002, h.usServiceId);
        EXPECT_EQ(0x11223344u, h.ulSessionId);
        EXPECT_EQ(4u, h.ulContentSize);
        // The field written as 0x0001 after the content size forms the upper half, the service
        // group 0x0081 the lower.
        EXPECT_EQ(0x00010081u, ServiceHeaderGroup(h));
    }
}

TEST(WireByteOrder, ServiceHeaderThatDoesNotFitIsRefused)
{
    std::vector<RTS_UI8> three = Header(true);
    three.resize(3);
    struct Case {
        // Each row breaks one condition. Read without swapping, the leading bytes CD 55 give
        // 0x55CD, which is not the protocol id; a content size of 5 exceeds the 4 bytes present; a
        // header size of 200 exceeds the whole 24-byte message.
        const char *what;
        std::vector<RTS_UI8> bytes;
        bool bSwap;
    } cases[] = {
        {"a big-endian header read as this host's", Header(true), false},
        {"content beyond the message", Header(true, SERVICE_HEADER_TAIL_SIZE, 5), true},
        {"header size below the four fields", Header(true, SERVICE_HEADER_MIN_TAIL_SIZE - 2), true},
        {"header size beyond the message", Header(true, 200), true},
        {"three bytes", three, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SERVICE_HEADER h;
        EXPECT_FALSE(ServiceHeaderDecode(k.bytes.data(), static_cast<RTS_UI32>(k.bytes.size()), k.bSwap, &h, nullptr));
    }
}

TEST(WireByteOrder, TagValuesAndIdentifyTextsStayInsideTheContent)
{
    // A big-endian length of 4 bytes, two 16-bit characters with the low byte first, and one odd
    // byte to run out on. The characters keep that order even though the length is big-endian.
    const RTS_UI8 be[] = {0x00, 0x00, 0x00, 0x04, 'A', 0, 'B', 0, 0x12};
    EXPECT_EQ(0x00000004u, TagContentU32(be, sizeof(be), 0, true));
    EXPECT_EQ(0x04000000u, TagContentU32(be, sizeof(be), 0, false));
    EXPECT_EQ(0x0041u, TagContentU16(be, sizeof(be), 4, false));
    EXPECT_EQ(0u, TagContentU16(be, sizeof(be), 8, false)) << "one byte left";
    // Adding 4 to this offset in 32 bits wraps to 3, so a plain offset + 4 <= size test would let
    // it through.
    EXPECT_EQ(0u, TagContentU32(be, sizeof(be), 0xFFFFFFFFu, false)) << "an offset past the end";
    RTS_UI32 units = 9;
    ASSERT_EQ(DEV_IDENT_TEXT_OK, DevIdentTextUnits(be, sizeof(be), true, &units));
    ASSERT_EQ(2u, units);
    EXPECT_EQ('A', DevIdentTextUnit(be, 0));
    EXPECT_EQ('B', DevIdentTextUnit(be, 1));
    // Unswapped, the length reads as 0x04000000, far beyond the 9 bytes. The count must drop from
    // the earlier 2 to 0, so that a caller ignoring the result has no text to walk.
    EXPECT_EQ(DEV_IDENT_TEXT_BEYOND_TAG, DevIdentTextUnits(be, sizeof(be), false, &units));
    EXPECT_EQ(0u, units);
    EXPECT_EQ(DEV_IDENT_TEXT_NO_LENGTH, DevIdentTextUnits(be, 3, true, &units));
    DEV_IDENT_TARGET t;
    // A target that is too short still yields the type from its first four bytes, while the
    // version is reported as 0.
    EXPECT_EQ(DEV_IDENT_TARGET_SHORT, DevIdentTargetDecode(be, 8, true, &t));
    EXPECT_EQ(4u, t.ulType);
    EXPECT_EQ(0u, t.ulVersion);
}

TEST(WireByteOrder, IdentifySerialNumberAndAddressesStayInsideTheContent)
{
    // The content is a 16-bit length and then the characters. A length of 2 leaves the trailing
    // 'x' out, and a big-endian 0 takes the remaining 5 - 2 = 3 bytes.
    struct SerialCase {
        const char *what;
        std::vector<RTS_UI8> bytes;
        bool bBigEndian;
        DevIdentSerialResult result;
        RTS_UI32 nLength;
    } serials[] = {
        {"counted", {0x00, 0x02, 'S', 'N', 'x'}, true, DEV_IDENT_SERIAL_OK, 2},
        {"0 from a big-endian controller: all that follows", {0x00, 0x00, 'S', 'N', '1'}, true, DEV_IDENT_SERIAL_OK, 3},
        {"0 from a little-endian controller", {0x00, 0x00, 'S', 'N', '1'}, false, DEV_IDENT_SERIAL_BAD_LENGTH, 0},
        {"longer than the content", {0x00, 0x04, 'S', 'N', '1'}, true, DEV_IDENT_SERIAL_BAD_LENGTH, 0},
        {"two bytes", {0x00, 0x01}, true, DEV_IDENT_SERIAL_BAD_SIZE, 0},
    };
    for (const SerialCase &k : serials) {
        SCOPED_TRACE(k.what);
        // Starts at a value no case expects, so a refusal has to write the 0 itself.
        RTS_UI32 n = 99;
        EXPECT_EQ(k.result, DevIdentSerialDecode(k.bytes.data(), static_cast<RTS_UI32>(k.bytes.size()), k.bBigEndian, k.bBigEndian, &n));
        EXPECT_EQ(k.nLength, n);
    }
    const RTS_UI8 addresses[] = {0x00, 0x01, 192, 0, 2, 7, 255, 255, 255, 0};
    RTS_UI32 n = 0;
    ASSERT_EQ(DEV_IDENT_ADDRESSES_OK, DevIdentAddressCount(addresses, sizeof(addresses), true, &n));
    ASSERT_EQ(1u, n);
    const DEV_IDENT_ADDRESS a = DevIdentAddress(addresses, sizeof(addresses), 0, true);
    EXPECT_EQ(0xC0000207u, a.ulAddress);
    EXPECT_EQ(0xFFFFFF00u, a.ulSubnetMask);
    EXPECT_EQ(DEV_IDENT_ADDRESSES_BEYOND_TAG, DevIdentAddressCount(addresses, sizeof(addresses) - 1, true, &n));
    EXPECT_EQ(DEV_IDENT_ADDRESSES_NONE, DevIdentAddressCount(addresses, 1, true, &n));
    EXPECT_EQ(0u, DevIdentAddress(addresses, sizeof(addresses), 1, true).ulAddress) << "an entry past the content";
}
