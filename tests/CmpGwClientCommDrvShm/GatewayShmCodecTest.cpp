// The codec of the shared-memory transport's service object: the bytes of a header and a slot
// record as both sides write them, and the named result for every way the bytes can be wrong.
#include "wire/GatewayShm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Spreads each word into four bytes, lowest first, by shifting, so the expected images depend
// neither on the host's byte order nor on the codec under test. 0xAB4621FC becomes FC 21 46 AB.
std::vector<RTS_UI8> Words(std::initializer_list<RTS_UI32> words)
{
    std::vector<RTS_UI8> b;
    for (RTS_UI32 w : words)
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<RTS_UI8>(w >> (8 * i)));
    return b;
}

TEST(GatewayShmCodec, ServiceHeader)
{
    RTS_UI8 fresh[GWSHM_HEADER_SIZE];
    GwShmServiceHeaderEncode(fresh);
    EXPECT_EQ(std::vector<RTS_UI8>(fresh, fresh + sizeof(fresh)),
              (std::vector<RTS_UI8>{0xFC, 0x21, 0x46, 0xAB, 0x1C, 0x12, 0x23, 0xF4, 0, 0, 0, 0, 10, 0, 0, 0}));
    // Each faulty row breaks one thing and leaves the rest right, so the named result can come
    // from that check alone. Three words are 12 bytes, short of the 16-byte header.
    struct Case {
        std::vector<RTS_UI8> bytes;
        GwShmDecode expected;
    } cases[] = {
        {Words({GWSHM_MAGIC0, GWSHM_MAGIC1, 0, 10}), GwShmDecode::Ok},
        {Words({GWSHM_MAGIC0, GWSHM_MAGIC1, 0}), GwShmDecode::TooShort},
        {Words({GWSHM_MAGIC0, 0, 0, 10}), GwShmDecode::BadMagic},
        {Words({GWSHM_MAGIC0, GWSHM_MAGIC1, 0, 11}), GwShmDecode::BadSlotCount},
    };
    for (const Case &c : cases) {
        GwShmServiceHeader h;
        EXPECT_EQ(GwShmServiceHeaderDecode(c.bytes.data(), c.bytes.size(), &h), c.expected);
    }
}

TEST(GatewayShmCodec, SlotRecordAndMailboxChecks)
{
    /* to-gateway {present, length, offset}, to-client {...}, state */
    const std::vector<RTS_UI8> bytes = Words({1, 100, 30, 0, 7, 0, 3});
    GwShmSlotRecord rec;
    ASSERT_EQ(GwShmSlotDecode(bytes.data(), bytes.size(), &rec), GwShmDecode::Ok);
    EXPECT_EQ(rec.toGateway.ulPresent, 1u);
    EXPECT_EQ(rec.toGateway.ulLength, 100u);
    EXPECT_EQ(rec.toGateway.ulOffset, 30u);
    EXPECT_EQ(rec.toClient.ulLength, 7u);
    EXPECT_EQ(rec.ulState, GWSHM_STATE_ACCEPTED);
    // The way back is compared as a whole, which also covers the fields not looked at one by one
    // above, such as the to-client offset.
    RTS_UI8 again[GWSHM_SLOT_SIZE];
    GwShmSlotEncode(rec, again);
    EXPECT_EQ(std::vector<RTS_UI8>(again, again + sizeof(again)), bytes);
    EXPECT_EQ(GwShmSlotDecode(bytes.data(), bytes.size() - 1, &rec), GwShmDecode::TooShort);
    // Seven words are a full record, so the length check passes and the state word 6 is what gets
    // refused.
    const std::vector<RTS_UI8> foreign = Words({0, 0, 0, 0, 0, 0, 6});
    EXPECT_EQ(GwShmSlotDecode(foreign.data(), foreign.size(), &rec), GwShmDecode::BadState);

    // Both limits are inclusive: a length of 10000 fills the mailbox, and an offset equal to the
    // length means everything is read. One more on either side is refused.
    struct Case {
        GwShmMailboxRecord m;
        GwShmDecode expected;
    } cases[] = {
        {{1, 10000, 10000}, GwShmDecode::Ok},
        {{1, 10001, 0}, GwShmDecode::LengthBeyondMailbox},
        {{1, 10, 11}, GwShmDecode::OffsetBeyondLength},
        {{0, 0, 0}, GwShmDecode::Ok},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GwShmMailboxCheck(c.m), c.expected) << c.m.ulLength << " " << c.m.ulOffset;

    // A field lies at 16 + 28 * slot + its place in the record. The last slot's to-client offset
    // is at 16 + 252 + 20 = 288, and slot 2's state is at 16 + 56 + 24 = 96.
    EXPECT_EQ(GwShmFieldOffset(0, GwShmDirection::ToGateway, GwShmSlotField::Present), 16u);
    EXPECT_EQ(GwShmFieldOffset(9, GwShmDirection::ToClient, GwShmSlotField::Offset), 16u + 9 * 28 + 20);
    EXPECT_EQ(GwShmFieldOffset(2, GwShmDirection::ToClient, GwShmSlotField::State), 16u + 2 * 28 + 24);
}

} // namespace
