// The layer-4 meta packet codecs: what each channel version carries, the sizes they refuse, and the
// bytes they write, checked against packets spelt out byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "wire/L4Packets.h"

namespace {

using Bytes = std::vector<RTS_UI8>;

// Builds a little-endian open reply and cuts it to n bytes. The version goes in low byte first, so
// 0x0102 is stored as 02 01.
Bytes OpenReply(RTS_UI16 usVersion, size_t n)
{
    Bytes b = {0x83, 0,    0,    0,    0,    0,    0,    0,    0x44, 0x33, 0x22, 0x11, 0,    0,
               0x34, 0x12, 0x00, 0x10, 0,    0,    0x01, 0x06, 0,    0,    0x78, 0x56, 0x34, 0x12};
    b[2] = static_cast<RTS_UI8>(usVersion);
    b[3] = static_cast<RTS_UI8>(usVersion >> 8);
    b.resize(n);
    return b;
}

} // namespace

TEST(L4Codec, OpenReplyReadsWhatItsVersionCarries)
{
    // Each supported version is tried at its smallest size and, for 0x0102 and 0x0101, one byte
    // below it: 28/27 and 24/23. Version 0x0000 comes with all 28 bytes but must still read flags,
    // address length and session as 0, so the version decides, not the size.
    struct Case {
        RTS_UI16 version;
        size_t size;
        bool ok;
        RTS_UI8 flags, addrLength;
        RTS_UI32 session;
    } cases[] = {
        {0x0102, 28, true, 1, 6, 0x12345678u}, {0x0102, 27, false, 0, 0, 0},   {0x0101, 24, true, 1, 6, 0},
        {0x0101, 23, false, 0, 0, 0},          {0x0100, 20, true, 0, 0, 0},    {0x0000, 28, true, 0, 0, 0},
        {0x0103, 28, false, 0, 0, 0},          {0x0200, 28, false, 0, 0, 0},   {0x0102, 7, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const Bytes b = OpenReply(c.version, c.size);
        L4_OPEN_CHANNEL_REPLY r;
        ASSERT_EQ(c.ok, L4OpenReplyDecode(b.data(), static_cast<RTS_UI32>(b.size()), &r)) << c.version << "/" << c.size;
        // A refused packet promises nothing about r, which starts uninitialised here, so its
        // fields are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(0x11223344u, r.ulRequestId);
        EXPECT_EQ(0x1234u, r.usChannelId);
        EXPECT_EQ(0x1000u, r.ulBufferSize);
        EXPECT_EQ(c.flags, r.byFlags);
        EXPECT_EQ(c.addrLength, r.byAddrLength);
        EXPECT_EQ(c.session, r.ulSessionId);
    }
}

TEST(L4Codec, CloseAndOpenRequestSizes)
{
    const Bytes close = {0xC4, 0, 0x02, 0x01, 0, 0, 0, 0, 0x07, 0x00, 0x05, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
    L4_CLOSE_CHANNEL c;
    ASSERT_TRUE(L4CloseDecode(close.data(), 16, &c));
    EXPECT_EQ(7u, c.usChannelId);
    EXPECT_EQ(5u, c.usReason);
    EXPECT_EQ(0xDEADBEEFu, c.ulSessionId);
    EXPECT_FALSE(L4CloseDecode(close.data(), 15, &c)) << "the current version carries the session id";
    // The older close ends before the session id. c is reused, so the 0 expected below has to be
    // stored by the decoder.
    Bytes old(close.begin(), close.begin() + 12);
    old[2] = 0x01;
    ASSERT_TRUE(L4CloseDecode(old.data(), 12, &c));
    EXPECT_EQ(0u, c.ulSessionId);

    /* Written back: the same bytes (checksum 0), sent with the size of the version. */
    L4_CLOSE_CHANNEL w = {};
    w.h.byType = 0xC4;
    w.h.usVersion = 0x0102;
    w.usChannelId = 7;
    w.usReason = 5;
    w.ulSessionId = 0xDEADBEEFu;
    RTS_UI8 out[L4_CLOSE_SIZE];
    ASSERT_EQ(16u, L4CloseEncode(w, out));
    EXPECT_EQ(close, Bytes(out, out + 16));
    w.h.usVersion = 0x0101;
    ASSERT_EQ(12u, L4CloseEncode(w, out));
    // The 16-byte encode above left EF BE AD DE at out[12..15]. Zeros there show that the encoder
    // clears the whole record even when it reports only 12 bytes.
    EXPECT_EQ(Bytes(4, 0), Bytes(out + 12, out + 16)) << "no session id behind an older close";

    const Bytes request = {0xC3, 0, 0x02, 0x01, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x40, 0, 0, 9, 0, 0, 0};
    L4_OPEN_CHANNEL_REQUEST q;
    ASSERT_TRUE(L4OpenRequestDecode(request.data(), 20, &q));
    EXPECT_EQ(1u, q.ulRequestId);
    EXPECT_EQ(0x4000u, q.ulBufferSize);
    EXPECT_EQ(9u, q.byAddrLength);
    // Byte 16 still holds 9 in memory, so reading 0 proves that the decoder goes by the size it is
    // given.
    ASSERT_TRUE(L4OpenRequestDecode(request.data(), 16, &q));
    EXPECT_EQ(0u, q.byAddrLength) << "a short request has no address length";
    EXPECT_FALSE(L4OpenRequestDecode(request.data(), 15, &q));
    RTS_UI8 written[sizeof(L4_OPEN_CHANNEL_REQUEST)];
    // Decoded again at full size because the short decode set the address length to 0, and the
    // bytes could not match the original.
    ASSERT_TRUE(L4OpenRequestDecode(request.data(), 20, &q));
    ASSERT_EQ(20u, L4OpenRequestEncode(q, written));
    EXPECT_EQ(request, Bytes(written, written + 20));
}
