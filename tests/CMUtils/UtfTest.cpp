// UTF-8 <-> UTF-16 conversion and validity checks. The table of cases in UtfCases.inc is generated
// from Python's codecs by tests/peers/utf_cases.py.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CMUtils.h"

namespace {

// Must be declared before the include below, whose table is made of these rows. Neither in nor out
// holds a terminator; the test adds it where it is wanted.
struct Utf8Case {
    const char *name;
    std::vector<RTS_UI8> in;
    std::vector<RTS_WCHAR> out;
    // A row with an error still has its out compared: broken input is converted as far as the
    // table says, not thrown away.
    RTS_RESULT result;
};

struct Utf16Case {
    const char *name;
    // A row must have at least one unit. The test also passes the bare size of in as the count,
    // and a count of zero gives ERR_PARAMETER.
    std::vector<RTS_WCHAR> in;
    std::vector<RTS_UI8> out;
    RTS_RESULT result;
};

#include "UtfCases.inc"

// Not zero, so an untouched unit cannot pass for a terminator.
constexpr RTS_WCHAR kUnitFill = 0x5555;
constexpr char kByteFill = 0x55;

TEST(CMUtlUtf8ToW, MatchesPythonCodecs)
{
    for (const auto &c : kUtf8Cases) {
        // The constructor takes the bytes by range, so a zero among them would be kept. c_str()
        // adds a NUL behind them, which makes a count of size() + 1 readable.
        std::string src(c.in.begin(), c.in.end());
        std::vector<RTS_WCHAR> out(256, kUnitFill);
        /* Counted up to and including the NUL: the result is terminated. */
        EXPECT_EQ(CMUtlUtf8ToW(src.c_str(), src.size() + 1, out.data(), out.size()), c.result) << c.name;
        std::vector<RTS_WCHAR> expected = c.out;
        expected.push_back(0);
        EXPECT_EQ(std::vector<RTS_WCHAR>(out.begin(), out.begin() + expected.size()), expected) << c.name;
        /* Counted without the NUL: the same units and no terminator. */
        std::fill(out.begin(), out.end(), kUnitFill);
        EXPECT_EQ(CMUtlUtf8ToW(src.data(), src.size(), out.data(), out.size()), c.result) << c.name;
        // The slot behind the text must now still hold the fill, so the same comparison proves
        // that no terminator was added.
        expected.back() = kUnitFill;
        EXPECT_EQ(std::vector<RTS_WCHAR>(out.begin(), out.begin() + expected.size()), expected) << c.name;
        // The check knows only good or bad, so any conversion error in the table maps to
        // ERR_INVALID_ENCODING.
        EXPECT_EQ(CMUtlCheckUtf8Encoding(src.c_str(), src.size() + 1), c.result == ERR_OK ? ERR_OK : ERR_INVALID_ENCODING)
            << c.name;
    }
}

TEST(CMUtlWToUtf8, MatchesPythonCodecs)
{
    for (const auto &c : kUtf16Cases) {
        std::vector<RTS_WCHAR> src = c.in;
        src.push_back(0);
        std::vector<char> out(256, kByteFill);
        EXPECT_EQ(CMUtlWToUtf8(src.data(), src.size(), out.data(), out.size()), c.result) << c.name;
        std::string expected(c.out.begin(), c.out.end());
        EXPECT_EQ(std::string(out.data()), expected) << c.name;
        std::fill(out.begin(), out.end(), kByteFill);
        // src still has its NUL, but one unit behind the count, so the function must stop at the
        // count.
        EXPECT_EQ(CMUtlWToUtf8(src.data(), c.in.size(), out.data(), out.size()), c.result) << c.name;
        // Compared by length, because this output has no terminator to end a C string.
        EXPECT_EQ(std::string(out.data(), expected.size()), expected) << c.name;
        EXPECT_EQ(out[expected.size()], kByteFill) << c.name << ": no terminator when the count ends the source";
        EXPECT_EQ(CMUtlCheckUtf16Encoding(src.data(), src.size()), c.result == ERR_OK ? ERR_OK : ERR_INVALID_ENCODING)
            << c.name;
    }
}

TEST(CMUtlWToUtf8, CutOutputIsReportedAndStaysValid)
{
    // The characters take 1, 2, 3 and 4 bytes. In the first row 'a' and 0xE9 use 3 of 4 bytes and
    // 0x20AC no longer fits. In the third, 3 bytes would hold both characters but not the NUL, so
    // the last character goes as a whole; half of it would be invalid UTF-8.
    struct {
        const char *name;
        std::vector<RTS_WCHAR> src; /* NUL-terminated, counted with the NUL */
        size_t size;
        std::string expected;
    } cases[] = {
        {"char_does_not_fit", {0x61, 0xE9, 0x20AC, 0}, 4, "a\xC3\xA9"},
        {"no_room_for_nul", {0x61, 0x62, 0}, 2, "a"},
        {"last_char_dropped_whole", {0x61, 0xE9, 0}, 3, "a"},
        {"pair_into_one_byte", {0xD83D, 0xDE00, 0}, 1, ""},
    };
    for (const auto &c : cases) {
        // Four bytes behind the limit keep even a whole UTF-8 character written too far inside the
        // vector, where the check below can see it.
        std::vector<char> out(c.size + 4, kByteFill);
        EXPECT_EQ(CMUtlWToUtf8(c.src.data(), c.src.size(), out.data(), c.size), ERR_BUFFERSIZE) << c.name;
        EXPECT_EQ(std::string(out.data()), c.expected) << c.name;
        EXPECT_EQ(out[c.size], kByteFill) << c.name << ": wrote past the buffer";
    }
}

TEST(CMUtlUtf8ToW, CutOutputIsReportedAndStaysValid)
{
    // The four-byte character becomes a surrogate pair. Two units would hold the pair but not the
    // NUL, so both halves go: keeping the first would leave a lone surrogate.
    struct {
        const char *name;
        std::string src;
        size_t units;
        std::vector<RTS_WCHAR> expected; /* up to and including the NUL */
    } cases[] = {
        {"pair_does_not_fit", "a\xF0\x9F\x98\x80", 2, {0x61, 0}},
        {"no_room_for_nul", "ab", 2, {0x61, 0}},
        {"pair_dropped_whole", "\xF0\x9F\x98\x80", 2, {0}},
        {"one_unit", "abc", 1, {0}},
    };
    for (const auto &c : cases) {
        std::vector<RTS_WCHAR> out(c.units + 4, kUnitFill);
        EXPECT_EQ(CMUtlUtf8ToW(c.src.c_str(), c.src.size() + 1, out.data(), c.units), ERR_BUFFERSIZE) << c.name;
        EXPECT_EQ(std::vector<RTS_WCHAR>(out.begin(), out.begin() + c.expected.size()), c.expected) << c.name;
        EXPECT_EQ(out[c.units], kUnitFill) << c.name << ": wrote past the buffer";
    }
}

TEST(CMUtlUtf, FilledBufferIsReportedEvenWithoutTerminator)
{
    const RTS_WCHAR w[] = {0x41, 0xE9};
    char out[4] = {kByteFill, kByteFill, kByteFill, kByteFill};
    // All the text arrives, 1 + 2 bytes in a buffer of 3, and the result is still ERR_BUFFERSIZE.
    // With no NUL in the counted source, nothing is taken back to make room for one.
    EXPECT_EQ(CMUtlWToUtf8(w, 2, out, 3), ERR_BUFFERSIZE);
    EXPECT_EQ(std::string(out, 4), std::string("A\xC3\xA9\x55"));
    RTS_WCHAR back[3] = {kUnitFill, kUnitFill, kUnitFill};
    // The way back behaves the same: three bytes give two units, which fill the buffer completely.
    EXPECT_EQ(CMUtlUtf8ToW(out, 3, back, 2), ERR_BUFFERSIZE);
    EXPECT_EQ(back[0], 0x41);
    EXPECT_EQ(back[1], 0xE9);
    EXPECT_EQ(back[2], kUnitFill);
}

TEST(CMUtlUtf, MissingArgumentsGive2)
{
    // Both arrays hold valid text, so the argument under test is the only reason for a refusal.
    RTS_WCHAR w[4] = {0x41, 0};
    char s[4] = "A";
    EXPECT_EQ(CMUtlWToUtf8(nullptr, 4, s, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(w, 4, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(w, 0, s, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(w, 4, s, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW(s, 4, w, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW(nullptr, 4, w, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlCheckUtf8Encoding(s, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlCheckUtf16Encoding(nullptr, 4), ERR_PARAMETER);
}

TEST(CMUtlCheckEncoding, StopsAtTheCountOrTheNul)
{
    EXPECT_EQ(CMUtlCheckUtf8Encoding("abc", 4), ERR_OK);
    EXPECT_EQ(CMUtlCheckUtf8Encoding("\xC3", 1), ERR_INVALID_ENCODING);
    // The broken byte lies behind the count and must not be looked at. In the next call it lies
    // inside the count but behind a NUL, which ends the check earlier.
    EXPECT_EQ(CMUtlCheckUtf8Encoding("ab\xC3", 2), ERR_OK);
    EXPECT_EQ(CMUtlCheckUtf8Encoding("ab\0\xC3", 4), ERR_OK);
    const RTS_WCHAR bad[] = {0xD800, 0x41, 0};
    EXPECT_EQ(CMUtlCheckUtf16Encoding(bad, 3), ERR_INVALID_ENCODING);
    const RTS_WCHAR cut[] = {0x41, 0xD83D, 0xDE00, 0};
    // A count of 2 splits the surrogate pair, which makes the text invalid; a count of 3 takes in
    // both halves and needs no NUL.
    EXPECT_EQ(CMUtlCheckUtf16Encoding(cut, 2), ERR_INVALID_ENCODING);
    EXPECT_EQ(CMUtlCheckUtf16Encoding(cut, 3), ERR_OK);
}

TEST(CMUtlUtf, AnyInputGivesValidOutputInAnyBufferSize)
{
    /* Byte soup biased towards lead and continuation bytes; every output buffer size from 1 up. */
    std::mt19937 rnd(12345);
    // Must not contain zero: the comparison at the end reads the text back as a C string, which an
    // inner NUL would cut short.
    const RTS_UI8 alphabet[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xED, 0xA0, 0xF0, 0x9F, 0x98, 0xF4, 0x90, 0xFF};
    for (int round = 0; round < 400; round++) {
        std::string in(1 + rnd() % 12, '\0');
        for (auto &ch : in)
            ch = (char)alphabet[rnd() % sizeof(alphabet)];
        const bool valid = CMUtlCheckUtf8Encoding(in.c_str(), in.size() + 1) == ERR_OK;
        // Goes beyond one unit for each input byte plus the NUL, so every text is tried with
        // buffers that cut it and with roomy ones.
        for (size_t units = 1; units <= 2 * in.size() + 2; units++) {
            std::vector<RTS_WCHAR> w(units + 1, kUnitFill);
            RTS_RESULT r = CMUtlUtf8ToW(in.c_str(), in.size() + 1, w.data(), units);
            ASSERT_TRUE(r == ERR_OK || r == ERR_CONVERSION_INCOMPLETE || r == ERR_BUFFERSIZE) << r;
            ASSERT_EQ(w[units], kUnitFill) << "wrote past the buffer";
            // This holds for cut results too: no half of a surrogate pair may be left in front of
            // the terminator.
            ASSERT_EQ(CMUtlCheckUtf16Encoding(w.data(), units), ERR_OK) << "round " << round << " units " << units;
            if (r == ERR_BUFFERSIZE)
                continue;
            EXPECT_EQ(r, valid ? ERR_OK : ERR_CONVERSION_INCOMPLETE);
            /* Back to UTF-8: always valid, and the input itself when that was valid. */
            std::vector<char> back(4 * units + 1, kByteFill);
            // One unit takes at most 3 bytes in UTF-8, so 4 for each unit and one more rule out
            // ERR_BUFFERSIZE here.
            ASSERT_EQ(CMUtlWToUtf8(w.data(), units, back.data(), back.size()), ERR_OK);
            ASSERT_EQ(CMUtlCheckUtf8Encoding(back.data(), back.size()), ERR_OK);
            if (valid) {
                EXPECT_EQ(std::string(back.data()), in);
            }
        }
    }
}

TEST(CMUtlUtf, AnyWideInputGivesValidUtf8InAnyBufferSize)
{
    std::mt19937 rnd(54321);
    // Includes the values on both sides of the steps from one to two and from two to three UTF-8
    // bytes, and surrogate halves that form pairs only by chance.
    const RTS_WCHAR alphabet[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, 0xD800, 0xDC00};
    for (int round = 0; round < 400; round++) {
        std::vector<RTS_WCHAR> in(1 + rnd() % 8);
        for (auto &u : in)
            u = alphabet[rnd() % (sizeof(alphabet) / sizeof(alphabet[0]))];
        in.push_back(0);
        const bool valid = CMUtlCheckUtf16Encoding(in.data(), in.size()) == ERR_OK;
        // in.size() already counts the NUL. Three bytes for each unit is the most UTF-8 can need,
        // so the largest sizes never cut.
        for (size_t size = 1; size <= 3 * in.size() + 1; size++) {
            std::vector<char> out(size + 1, kByteFill);
            RTS_RESULT r = CMUtlWToUtf8(in.data(), in.size(), out.data(), size);
            ASSERT_EQ(out[size], kByteFill) << "wrote past the buffer";
            ASSERT_EQ(CMUtlCheckUtf8Encoding(out.data(), size), ERR_OK) << "round " << round << " size " << size;
            // A text can be both broken and cut, and then ERR_BUFFERSIZE may hide the encoding
            // error. Validity is compared only when nothing was cut.
            if (r != ERR_BUFFERSIZE) {
                EXPECT_EQ(r, valid ? ERR_OK : ERR_CONVERSION_INCOMPLETE);
            }
        }
    }
}

} // namespace
