// Wide strings and their Windows-1252 conversions, the argument tokenizer, binary search and the
// build date.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CMUtils.h"
#include "CMUtilsInternal.h"

namespace {

using WString = std::vector<RTS_WCHAR>;

// Lets a braced list stand inside EXPECT_EQ: the call's parentheses keep its commas from being
// taken for macro arguments.
WString Units(std::initializer_list<RTS_WCHAR> u)
{
    return WString(u);
}

// Copies exactly n units and does not stop at a NUL, so a comparison can cover the terminator and
// the fill behind it. The caller must keep n inside the array.
WString Prefix(const RTS_WCHAR *p, size_t n)
{
    return WString(p, p + n);
}

TEST(CMUtlStrToW, MapsWindows1252AndReportsCut)
{
    RTS_WCHAR w[8];
    std::fill(std::begin(w), std::end(w), 0x5555);
    EXPECT_EQ(CMUtlStrToW("\x41\x80\xE9", w, 4), ERR_OK);
    EXPECT_EQ(Prefix(w, 4), Units({0x0041, 0x20AC, 0x00E9, 0x0000}));
    // Filled again because the first call left a NUL at index 3, where the next check wants an
    // untouched unit.
    std::fill(std::begin(w), std::end(w), 0x5555);
    EXPECT_EQ(CMUtlStrToW("\x41\x80\xE9", w, 3), ERR_FAILED);
    EXPECT_EQ(Prefix(w, 4), Units({0x0041, 0x20AC, 0x0000, 0x5555}));
    // 0x81 and 0x9D have no character in Windows-1252 and keep their value, while 0x9F maps to
    // 0x0178.
    EXPECT_EQ(CMUtlStrToCW("\x81\x9F\x9D", w, 8), ERR_OK);
    EXPECT_EQ(Prefix(w, 4), Units({0x0081, 0x0178, 0x009D, 0}));
    EXPECT_EQ(CMUtlStrToW(nullptr, w, 8), ERR_PARAMETER);
}

TEST(CMUtlWToStr, ReversesWindows1252OnlyInTheWFamily)
{
    // 0x0141 has no Windows-1252 byte and falls back to its low byte 0x41. The CW function takes
    // the low byte of every unit here, so 0x20AC gives 0xAC instead of 0x80.
    const RTS_WCHAR w[] = {0x20AC, 0x0178, 0x0041, 0x0141, 0};
    char s[8];
    EXPECT_EQ(CMUtlWToStr(w, s, sizeof(s)), ERR_OK);
    EXPECT_EQ(std::string(s), std::string("\x80\x9F\x41\x41"));
    EXPECT_EQ(CMUtlCWToStr(w, s, sizeof(s)), ERR_OK);
    EXPECT_EQ(std::string(s), std::string("\xAC\x78\x41\x41"));
    EXPECT_EQ(CMUtlWToStr(w, s, 3), ERR_FAILED);
    EXPECT_EQ(std::string(s), std::string("\x80\x9F"));
}

TEST(CMUtlwstrcpy, CutsWithAndWithoutReport)
{
    const RTS_WCHAR src[] = {'a', 'b', 'c', 'd', 'e', 0};
    RTS_WCHAR d[6];
    EXPECT_EQ(CMUtlwstrcpy(d, 4, src), ERR_BUFFERSIZE);
    EXPECT_EQ(Prefix(d, 4), Units({'a', 'b', 'c', 0}));
    std::fill(std::begin(d), std::end(d), 0x5555);
    // Cuts at the same place as the call above but returns ERR_OK, so with this function a caller
    // cannot tell a cut text from a whole one.
    EXPECT_EQ(CMUtlcwstrcpy(d, 4, src), ERR_OK);
    EXPECT_EQ(Prefix(d, 5), Units({'a', 'b', 'c', 0, 0x5555}));
    EXPECT_EQ(CMUtlwstrcpy(d, 6, src), ERR_OK);
    EXPECT_EQ(CMUtlwstrlen(d), 5u);
    EXPECT_EQ(CMUtlwstrcpy(nullptr, 6, src), ERR_PARAMETER);
}

TEST(CMUtlwstrcat, AppendsNothingWhenTheTerminatorWouldNotFit)
{
    const RTS_WCHAR ab[] = {'a', 'b', 0}, cd[] = {'c', 'd', 0};
    RTS_WCHAR d[5];
    CMUtlwstrcpy(d, 5, ab);
    // Four characters and the NUL need 5 units. With 4 the text stays "ab", whereas
    // CMUtlSafeStrCat would append the part that fits. The later calls build on this unchanged
    // text.
    EXPECT_EQ(CMUtlwstrcat(d, 4, cd), ERR_BUFFERSIZE);
    EXPECT_EQ(CMUtlwstrlen(d), 2u);
    EXPECT_EQ(CMUtlcwstrcat(d, 4, cd), ERR_PARAMETER);
    EXPECT_EQ(CMUtlwstrlen(d), 2u);
    EXPECT_EQ(CMUtlwstrcat(d, 5, cd), ERR_OK);
    EXPECT_EQ(Prefix(d, 5), Units({'a', 'b', 'c', 'd', 0}));
}

TEST(CMUtlwstrncpy, ReportsFewerThanN)
{
    const RTS_WCHAR src[] = {'a', 'b', 'c', 0};
    RTS_WCHAR d[8];
    EXPECT_EQ(CMUtlwstrncpy(d, 8, src, 2), ERR_OK);
    EXPECT_EQ(Prefix(d, 3), Units({'a', 'b', 0}));
    // The whole text is copied and terminated, yet the result is ERR_FAILED, because only 3 of the
    // 5 units asked for exist.
    EXPECT_EQ(CMUtlwstrncpy(d, 8, src, 5), ERR_FAILED);
    EXPECT_EQ(Prefix(d, 4), Units({'a', 'b', 'c', 0}));
    EXPECT_EQ(CMUtlcwstrncpy(d, 2, src, 2), ERR_FAILED);
    EXPECT_EQ(Prefix(d, 2), Units({'a', 0}));
    EXPECT_EQ(CMUtlwstrncpy(nullptr, 8, src, 1), ERR_FAILED);
    // With n 0 there is nothing to copy, and the null destination is not reported.
    EXPECT_EQ(CMUtlwstrncpy(nullptr, 8, src, 0), ERR_OK);
}

TEST(CMUtlwstr, CompareCaseAndSearch)
{
    RTS_WCHAR a[] = {'A', 'b', 0xC4, 0}, b[] = {'a', 'b', 0xC4, 0};
    EXPECT_LT(CMUtlwstrcmp(a, b), 0);
    // A null compares as equal, so a result of 0 alone does not prove that two texts match.
    EXPECT_EQ(CMUtlwstrcmp(nullptr, b), 0);
    // The first units are compared even with n 0, which gives 0x41 - 0x61 = -32. The next line
    // gives 0 because both texts go on with 'b'.
    EXPECT_EQ(CMUtlwstrncmp(a, b, 0), 'A' - 'a');
    EXPECT_EQ(CMUtlwstrncmp(a + 1, b + 1, 0), 0);
    // Changes a in place, so it has to follow the comparisons that need the capital letter.
    EXPECT_EQ(CMUtlwtolower(a), a);
    EXPECT_EQ(CMUtlwstrcmp(a, b), 0); /* 0xC4 is left alone */
    CMUtlcwtoupper(b);
    EXPECT_EQ(Prefix(b, 4), Units({'A', 'B', 0xC4, 0}));
    EXPECT_EQ(CMUtlwstrchr(b, 'B'), b + 1);
    // The terminator cannot be searched for, unlike with wcschr, which would return its position.
    EXPECT_EQ(CMUtlcwstrchr(b, 0), nullptr);
    EXPECT_EQ(CMUtlwstrlen(nullptr), 0u);
}

struct TokenCase {
    const char *name;
    const char *line;
    const char *separator;
    // Number of slots offered. The call replaces it with the number of tokens found.
    RTS_UI64 capacity; /* CMUTL_TOKENIZER_COUNT_ONLY: no array */
    std::vector<std::string> args;
    RTS_UI64 count;
};

TEST(CMUtlArgumentTokenizer, SplitsLines)
{
    // If there are fewer slots than tokens, the last slot takes the rest of the line: capacity 2
    // gives "a" and "b  c", without the trailing blank. Empty fields are skipped, so "x,,y," has
    // two tokens, and blanks after a comma are dropped.
    const TokenCase cases[] = {
        {"blanks", "a b  c ", nullptr, 8, {"a", "b", "c"}, 3},
        {"rest_in_last_slot", "a b  c ", nullptr, 2, {"a", "b  c"}, 2},
        {"count_only", "a b  c ", nullptr, CMUTL_TOKENIZER_COUNT_ONLY, {}, 3},
        {"comma", "x,,y,", ",", 8, {"x", "y"}, 2},
        {"leading_blanks", "   a", nullptr, 4, {"a"}, 1},
        {"blank_after_comma", "x, y", ",", 4, {"x", "y"}, 2},
        {"quotes_do_not_group", "\"a b\"", nullptr, 4, {"\"a", "b\""}, 2},
        {"empty", "", nullptr, 4, {}, 0},
        {"only_blanks", "    ", nullptr, 4, {}, 0},
    };
    for (const auto &c : cases) {
        // The tokenizer writes into the line, so it gets a writable copy with its NUL. The copy
        // must live until the tokens are compared.
        std::vector<char> line(c.line, c.line + std::strlen(c.line) + 1);
        // No row with an array may have a capacity above these 8 slots.
        char *args[8] = {};
        RTS_UI64 count = c.capacity;
        bool countOnly = c.capacity == CMUTL_TOKENIZER_COUNT_ONLY;
        ASSERT_EQ(CMUtlArgumentTokenizer(line.data(), countOnly ? nullptr : args, &count, c.separator), ERR_OK) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        for (size_t i = 0; i < c.args.size(); i++)
            EXPECT_STREQ(args[i], c.args[i].c_str()) << c.name << " #" << i;
        if (countOnly) { /* only the trailing blank was cut */
            EXPECT_STREQ(line.data(), "a b  c") << c.name;
        }
    }
}

TEST(CMUtlArgumentTokenizer, RejectsBadArguments)
{
    char line[] = "a b";
    char *args[2];
    RTS_UI64 count = 2;
    EXPECT_EQ(CMUtlArgumentTokenizer(nullptr, args, &count, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlArgumentTokenizer(line, args, nullptr, nullptr), ERR_PARAMETER);
    // A separator text must hold exactly one character; null selects splitting at blanks.
    EXPECT_EQ(CMUtlArgumentTokenizer(line, args, &count, ",;"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlArgumentTokenizer(line, args, &count, ""), ERR_PARAMETER);
    EXPECT_EQ(CMUtlArgumentTokenizer(line, nullptr, &count, nullptr), ERR_PARAMETER);
    // Zero slots are not an error, unlike a missing array with a count of 2 in the call before.
    count = 0;
    EXPECT_EQ(CMUtlArgumentTokenizer(line, args, &count, nullptr), ERR_OK);
    EXPECT_EQ(count, 0u);
}

TEST(CMUtlBinarySearch_UI32, FindsKeysInRows)
{
    // The key is not the first member, so a search that ignored the offset would compare payloads.
    struct Row {
        RTS_UI32 payload;
        RTS_UI32 key;
    };
    /* A guard row behind the table that must never be read. */
    const Row rows[5] = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
    // Size in bytes of the first four rows. Key 50 exists only in the fifth, so finding it would
    // mean reading too far.
    const RTS_UI64 size = 4 * sizeof(Row);
    struct {
        RTS_UI32 key;
        // Row where the search starts. Key 10 sits in row 0 and is missed from row 1 on; a start
        // of 4 equals the row count and leaves nothing to search.
        RTS_UI64 first;
        RTS_I64 index;
        RTS_RESULT result;
    } cases[] = {
        {30, 0, 2, ERR_OK}, {10, 0, 0, ERR_OK}, {40, 0, 3, ERR_OK}, {25, 0, -1, ERR_NO_OBJECT},
        {50, 0, -1, ERR_NO_OBJECT}, {5, 0, -1, ERR_NO_OBJECT}, {10, 1, -1, ERR_NO_OBJECT}, {40, 4, -1, ERR_NO_OBJECT},
    };
    for (const auto &c : cases) {
        RTS_RESULT r = 99;
        EXPECT_EQ(CMUtlBinarySearch_UI32(rows, size, sizeof(Row), offsetof(Row, key), c.first, c.key, &r), c.index) << c.key;
        EXPECT_EQ(r, c.result) << c.key;
    }
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CMUtlBinarySearch_UI32(nullptr, size, sizeof(Row), 4, 0, 1, &r), -1);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(CMUtlBinarySearch_UI32(rows, size, 0, 0, 0, 1, &r), -1);
    // Four bytes are less than one row of 8. In the next call a key at offset 6 would end at byte
    // 10, outside its row.
    EXPECT_EQ(CMUtlBinarySearch_UI32(rows, 4, sizeof(Row), 0, 0, 1, &r), -1);
    EXPECT_EQ(CMUtlBinarySearch_UI32(rows, size, sizeof(Row), 6, 0, 1, &r), -1);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST(CMUtlGetBuildDate, ParsesTheBuildTexts)
{
    RTC_DATE d;
    EXPECT_EQ(CMUtlGetBuildDate(&d), ERR_OK);
    // The date changes with each build, so this part can check ranges only; exact fields are
    // checked below with fixed texts.
    EXPECT_GE(d.wYear, 2024);
    EXPECT_GE(d.wMonth, 1);
    EXPECT_LE(d.wMonth, 12);
    EXPECT_GE(d.wDayOfWeek, 1);
    EXPECT_LE(d.wDayOfWeek, 7);
    EXPECT_EQ(CMUtlGetBuildDate(nullptr), ERR_PARAMETER);

    // The layout of __DATE__ and __TIME__, where a day below 10 is padded with a blank.
    ASSERT_EQ(cmutl::ParseBuildDate("Mar  3 2024", "07:08:09", &d), ERR_OK);
    EXPECT_EQ(d.wYear, 2024);
    EXPECT_EQ(d.wMonth, 3);
    EXPECT_EQ(d.wDay, 3);
    EXPECT_EQ(d.wHour, 7);
    EXPECT_EQ(d.wMinute, 8);
    EXPECT_EQ(d.wSecond, 9);
    EXPECT_EQ(d.wMilliseconds, 0);
    EXPECT_EQ(d.wDayOfWeek, 7); /* a Sunday */
    // Counted from 1 in a leap year: 31 + 29 + 3.
    EXPECT_EQ(d.wYday, 63);
    // Each pair breaks one rule: the padding of the day, the month name, the two-digit hour, and
    // digits in the time.
    const char *bad[][2] = {{"Mar 3 2024", "07:08:09"}, {"Xyz  3 2024", "07:08:09"}, {"Mar  3 2024", "7:08:09"}, {"Mar  3 2024", "ab:cd:ef"}};
    for (const auto &b : bad) {
        // Makes the year non-zero, so the zero found afterwards must come from the failed call.
        std::memset(&d, 0x11, sizeof(d));
        EXPECT_EQ(cmutl::ParseBuildDate(b[0], b[1], &d), ERR_FAILED) << b[0] << " " << b[1];
        EXPECT_EQ(d.wYear, 0) << "record cleared first";
    }
}

} // namespace
