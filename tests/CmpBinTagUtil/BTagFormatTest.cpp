// Tests of the format's number coding: the one decoder that the writer, the memory reader and the
// file reader share, against the encoder and against numbers that are cut, padded or too large.
#include <gtest/gtest.h>

#include "BTagTestUtil.h"

using btag::GetVarint;
using btag::PutVarint;
using btag::VarintDecoder;
using btag::VarintState;

TEST(BTagFormat, OneDecoderForEveryNumber)
{
    struct Case {
        const char *what;
        const char *bytes;
        VarintState state;
        RTS_UI32 value;
        RTS_UI32 len;
    } cases[] = {
        {"one byte", "05", VarintState::kDone, 5, 1},
        {"two bytes", "8101", VarintState::kDone, 0x81, 2},
        {"ends before the rest", "7f ff", VarintState::kDone, 0x7f, 1},
        {"padded size field", "8480808000", VarintState::kDone, 4, 5},
        {"padded beyond five bytes", "80808080808000", VarintState::kDone, 0, 7},
        {"largest number", "ffffffff0f", VarintState::kDone, 0xFFFFFFFFu, 5},
        {"fifth group beyond 32 bits", "ffffffff1f", VarintState::kOverflow, 0, 0},
        {"sixth group carrying bits", "808080808001", VarintState::kOverflow, 0, 0},
        {"cut", "8080", VarintState::kMore, 0, 0},
        {"nothing", "", VarintState::kMore, 0, 0},
    };
    for (const Case &c : cases) {
        Bytes b = FromHex(c.bytes);
        RTS_UI32 value = 0xDEAD, len = 0xDEAD;
        EXPECT_EQ(c.state, GetVarint(b.data(), (RTS_UI32)b.size(), &value, &len)) << c.what;
        if (c.state == VarintState::kDone) {
            EXPECT_EQ(c.value, value) << c.what;
            EXPECT_EQ(c.len, len) << c.what;
        }
        /* Fed a byte at a time, as the file reader does, the decoder comes to the same answer. */
        VarintDecoder d;
        VarintState state = VarintState::kMore;
        for (size_t i = 0; i < b.size() && state == VarintState::kMore; ++i)
            state = d.Take(b[i]);
        EXPECT_EQ(c.state, state) << c.what;
        if (c.state == VarintState::kDone) {
            EXPECT_EQ(c.value, d.value) << c.what;
            EXPECT_EQ(c.len, d.count) << c.what;
        }
    }
}

TEST(BTagFormat, EveryWidthTheEncoderWritesDecodesToItsNumber)
{
    for (RTS_UI32 v : {0u, 1u, 0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0x1FFFFFu, 0x0FFFFFFFu, 0x10000000u, 0xFFFFFFFFu}) {
        for (RTS_UI32 width = btag::VarintLen(v); width <= 12; ++width) {
            RTS_UI8 field[16];
            memset(field, 0xEE, sizeof(field));
            PutVarint(field, v, width);
            RTS_UI32 value = 0, len = 0;
            ASSERT_EQ(VarintState::kDone, GetVarint(field, sizeof(field), &value, &len)) << v << " " << width;
            EXPECT_EQ(v, value) << width;
            EXPECT_EQ(width, len) << v;
        }
    }
}
