// Bounded copies, formatting, case-insensitive search, integer and version texts, byte arrays and
// GUID texts of the utility library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CMUtils.h"

namespace {

/* A buffer pre-filled with 'X' so that a missing terminator or a write past the text shows. */
struct Buffer {
    // Where a test looks at the byte behind the limit, the size it passed is far below 48, so that
    // index still lies inside the array.
    char data[48];
    Buffer() { std::memset(data, 'X', sizeof(data)); }
};

// One row for both copy tests. The expected text is checked on failures too, because a cut copy
// still has to leave a terminated prefix.
struct CopyCase {
    const char *name;
    // Capacity in bytes including the terminator, so "abc" needs 4.
    RTS_SIZE size;
    const char *src;
    RTS_SIZE n; /* CMUtlSafeStrNCpy only */
    const char *expected;
    RTS_RESULT result;
};

TEST(CMUtlSafeStrCpy, CopiesAndReportsTruncation)
{
    // "abcd" needs 5 bytes: with size 4 three characters and the NUL remain. With size 1 there is
    // room for the NUL alone, so "a" becomes an empty text and counts as cut, while "" fits.
    const CopyCase cases[] = {
        {"cut", 4, "abcd", 0, "abc", ERR_BUFFERSIZE},
        {"fits", 4, "abc", 0, "abc", ERR_OK},
        {"empty", 1, "", 0, "", ERR_OK},
        {"one_byte_buffer", 1, "a", 0, "", ERR_BUFFERSIZE},
    };
    for (const auto &c : cases) {
        Buffer b;
        EXPECT_EQ(CMUtlSafeStrCpy(b.data, c.size, c.src), c.result) << c.name;
        EXPECT_STREQ(b.data, c.expected) << c.name;
        EXPECT_EQ(b.data[c.size], 'X') << c.name << ": wrote past the buffer";
    }
}

TEST(CMUtlSafeStrNCpy, TerminatesRightAfterTheCopiedCharacters)
{
    // The result follows n against the size, not the length of the text: "ab" would fit into 20
    // bytes, yet n 30 gives ERR_BUFFERSIZE and n 5 gives ERR_OK. With size 4 and n 4 the NUL takes
    // the last byte, so "abc" is left.
    const CopyCase cases[] = {
        {"exact", 20, "ether local", 11, "ether local", ERR_OK},
        /* n beyond the text: the terminator must sit at index 2, not 3. */
        {"n_beyond_text", 20, "ab", 30, "ab", ERR_BUFFERSIZE},
        {"n_beyond_text_fits", 20, "ab", 5, "ab", ERR_OK},
        {"prefix", 20, "abcdef", 3, "abc", ERR_OK},
        {"cut_at_size", 4, "abcdef", 4, "abc", ERR_BUFFERSIZE},
        {"n_zero", 4, "abc", 0, "", ERR_OK},
    };
    for (const auto &c : cases) {
        Buffer b;
        EXPECT_EQ(CMUtlSafeStrNCpy(b.data, c.size, c.src, c.n), c.result) << c.name;
        EXPECT_STREQ(b.data, c.expected) << c.name;
    }
}

TEST(CMUtlSafeStrNCpy, ReadsNoMoreThanNCharactersOfTheSource)
{
    const char field[4] = {'a', 'b', 'c', 'd'}; /* not terminated */
    Buffer b;
    // n equals the array length here. Measuring the source up to a NUL first would read past
    // field.
    EXPECT_EQ(CMUtlSafeStrNCpy(b.data, 10, field, 4), ERR_OK);
    EXPECT_STREQ(b.data, "abcd");
}

TEST(CMUtlSafeStrCat, AppendsAndReportsTruncation)
{
    struct {
        // Capacity of the whole destination, not the room left behind "ab". "abcd" needs 5 bytes;
        // 4 leaves room for 'c' alone, and 3 is already used up by "ab" and its NUL.
        RTS_SIZE size;
        const char *expected;
        RTS_RESULT result;
    } cases[] = {{5, "abcd", ERR_OK}, {4, "abc", ERR_BUFFERSIZE}, {3, "ab", ERR_BUFFERSIZE}};
    for (const auto &c : cases) {
        Buffer b;
        // The append starts at the existing NUL, and the filled buffer has none until this copy.
        std::strcpy(b.data, "ab");
        EXPECT_EQ(CMUtlSafeStrCat(b.data, c.size, "cd"), c.result) << c.size;
        EXPECT_STREQ(b.data, c.expected) << c.size;
    }
}

TEST(CMUtlBounded, MissingPointerOrSizeGives2AndLeavesOutputUntouched)
{
    // One buffer serves all the rejected calls and is swept once at the end, so none of them may
    // store even an empty text in it.
    Buffer b;
    EXPECT_EQ(CMUtlSafeStrCpy(b.data, 0, "a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCpy(nullptr, 4, "a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCpy(b.data, 4, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrNCpy(b.data, 0, "a", 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCat(b.data, 0, "a"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCat(b.data, 4, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlsnprintf(b.data, 0, "x"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlsnprintf(nullptr, 4, "x"), ERR_PARAMETER);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CMUtlsnprintf2(b.data, 0, &r, "x"), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    // The memory functions do not cut: 3 bytes into room for 2 are refused as a whole, where the
    // string functions would store a prefix.
    EXPECT_EQ(CMUtlSafeMemCpy(b.data, 2, "abc", 3), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeMemMove(b.data, 2, "abc", 3), ERR_PARAMETER);
    for (char c : b.data)
        ASSERT_EQ(c, 'X');
}

TEST(CMUtlSafeStrCat, UnterminatedDestinationIsTerminatedNotOverrun)
{
    Buffer b;
    // None of the first 4 bytes is a NUL, so there is no end to append at. The last byte inside
    // the size becomes the terminator and "cd" is dropped.
    EXPECT_EQ(CMUtlSafeStrCat(b.data, 4, "cd"), ERR_BUFFERSIZE);
    EXPECT_EQ(b.data[3], '\0');
    EXPECT_EQ(b.data[4], 'X');
}

TEST(CMUtlSafeMemMove, HandlesOverlap)
{
    char s[] = "abcdef";
    // Source s[0..3] and destination s[1..4] share three bytes. A plain forward copy would read
    // bytes it had just overwritten and give "aaaaaf".
    EXPECT_EQ(CMUtlSafeMemMove(s + 1, 5, s, 4), ERR_OK);
    EXPECT_STREQ(s, "aabcdf");
    char d[8] = {};
    // The 8 bytes include the literal's NUL and fill d exactly: a count equal to the size is
    // accepted.
    EXPECT_EQ(CMUtlSafeMemCpy(d, sizeof(d), "1234567", 8), ERR_OK);
    EXPECT_STREQ(d, "1234567");
    EXPECT_EQ(CMUtlMemCpy(d, "zz", 2), d);
}

TEST(CMUtlsnprintf, FormatsTerminatesAndReportsTruncation)
{
    Buffer b;
    EXPECT_EQ(CMUtlsnprintf(b.data, 4, "%s", ""), ERR_OK);
    EXPECT_STREQ(b.data, "");
    EXPECT_EQ(CMUtlsnprintf(b.data, 4, "%d", 123), ERR_OK);
    EXPECT_STREQ(b.data, "123");
    // "1234" needs 5 bytes. The first three digits stay in the buffer, so the result code is the
    // only sign that the number is not complete.
    EXPECT_EQ(CMUtlsnprintf(b.data, 4, "%d", 1234), ERR_BUFFERSIZE);
    EXPECT_STREQ(b.data, "123");

    RTS_RESULT r = ERR_OK;
    Buffer c;
    // The return value is the length of the full text, 5, although only "hel" was stored. The cut
    // shows in r, or in a return value that is not below the size.
    EXPECT_EQ(CMUtlsnprintf2(c.data, 4, &r, "%s", "hello"), 5);
    EXPECT_EQ(r, ERR_BUFFERSIZE);
    EXPECT_STREQ(c.data, "hel");
    // Five characters and the NUL fit exactly into 6. r still holds ERR_BUFFERSIZE from the call
    // before, so success has to overwrite it.
    EXPECT_EQ(CMUtlsnprintf2(c.data, 6, &r, "%s", "hello"), 5);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(CMUtlsnprintf2(c.data, 6, nullptr, "%s", "hi"), 2);
}

TEST(CMUtlvsnprintf, EmptyFormatGivesEmptyText)
{
    Buffer b;
    // The function takes a va_list, which only a variadic caller can build. The result is kept in
    // r so that va_end runs before the return.
    auto call = [](char *buf, RTS_SIZE n, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        RTS_RESULT r = CMUtlvsnprintf(buf, n, fmt, ap);
        va_end(ap);
        return r;
    };
    EXPECT_EQ(call(b.data, 4, ""), ERR_OK);
    EXPECT_STREQ(b.data, "");
}

TEST(CMUtlStrICmp, ComparesCaseInsensitively)
{
    EXPECT_LT(CMUtlStrICmp("ABC", "abd"), 0);
    EXPECT_EQ(CMUtlStrICmp("abc", "ABC"), 0);
    // When one text is the beginning of the other, the longer one is greater.
    EXPECT_EQ(CMUtlStrICmp("abcd", "ABC"), 1);
    EXPECT_EQ(CMUtlStrICmp("ab", "ABC"), -1);
    EXPECT_EQ(CMUtlStrICmp("b", "A"), 1);
    // A null on either side gives -1, so swapping the arguments does not swap the sign. An
    // ordering built on this function must keep nulls out.
    EXPECT_EQ(CMUtlStrICmp(nullptr, "a"), -1);
    EXPECT_EQ(CMUtlStrICmp("a", nullptr), -1);
    /* A non-ASCII byte is compared as a signed byte and never folded. */
    EXPECT_LT(CMUtlStrICmp("\xC9", "a"), 0);
}

TEST(CMUtlStrNICmp, StopsAfterNCharacters)
{
    // The first five letters are equal after folding; with n 6 the pair X and Y decides.
    EXPECT_EQ(CMUtlStrNICmp("HelloX", "helloY", 5), 0);
    EXPECT_LT(CMUtlStrNICmp("HelloX", "helloY", 6), 0);
    // n may exceed both texts: the comparison ends at their terminators.
    EXPECT_EQ(CMUtlStrNICmp("ab", "AB", 10), 0);
    EXPECT_GT(CMUtlStrNICmp("abc", "AB", 10), 0);
    EXPECT_EQ(CMUtlStrNICmp(nullptr, "a", 1), -1);
}

TEST(CMUtlStrIStr, FindsPatternIgnoringCase)
{
    const char *text = "Hello World";
    EXPECT_EQ(CMUtlStrIStr(text, "WORLD"), text + 6);
    EXPECT_EQ(CMUtlStrIStr(text, "worlds"), nullptr);
    // An empty pattern matches at the start of a text, but an empty text gives null even for an
    // empty pattern.
    EXPECT_EQ(CMUtlStrIStr(text, ""), text);
    EXPECT_EQ(CMUtlStrIStr("", ""), nullptr);
    EXPECT_EQ(CMUtlStrIStr(nullptr, "a"), nullptr);
}

TEST(CMUtlStrHelpers, CaseReverseSkipAndRChr)
{
    // A writable array, because the next three calls change it in place. Each expects what the
    // previous one left, so their order matters.
    char s[] = "AbC-1";
    EXPECT_STREQ(CMUtlStrlwr(s), "abc-1");
    EXPECT_STREQ(CMUtlStrToUpper(s), "ABC-1");
    EXPECT_STREQ(CMUtlStrrev(s), "1-CBA");
    EXPECT_EQ(CMUtlStrrev(nullptr), nullptr);
    EXPECT_STREQ(CMUtlSkipWhiteSpace(" \t x y"), "x y");
    // Blanks and tabs are skipped, a newline is not.
    EXPECT_STREQ(CMUtlSkipWhiteSpace("\nx"), "\nx");
    const char *path = "a/b/c";
    // The search runs backwards from the second pointer and includes the first one: 'a' is found
    // at path itself, but no longer once the range starts at path + 1.
    EXPECT_EQ(CMUtlStrRChr(path, path + 4, '/'), path + 3);
    EXPECT_EQ(CMUtlStrRChr(path, path + 4, 'a'), path);
    EXPECT_EQ(CMUtlStrRChr(path + 1, path + 4, 'a'), nullptr);
    EXPECT_EQ(CMUtlStrLen(nullptr), 0u);
    EXPECT_EQ(CMUtlStrNLen("abcdef", 3), 3u);
}

TEST(CMUtlLtoa, IntegerTexts)
{
    // Sizes count sign, prefix and NUL: "-42" needs 4 and "0xFF" needs 5. Radix 16 gets a prefix
    // and radix 2 does not. Too small a size leaves an empty text, while a bad radix leaves "0" if
    // two bytes are there and an empty text if only one is.
    struct {
        bool isSigned;
        // Wide enough for both the lowest signed and the highest unsigned 32-bit value; the cast
        // in the loop narrows it for the function chosen by isSigned.
        long long value;
        RTS_I32 size;
        RTS_I32 radix;
        const char *expected;
        RTS_RESULT result;
    } cases[] = {
        {true, -42, 4, 10, "-42", ERR_OK},
        {true, -42, 3, 10, "", ERR_PARAMETER},
        {false, 255, 5, 16, "0xFF", ERR_OK},
        {false, 255, 4, 16, "", ERR_PARAMETER},
        {false, 255, 8, 37, "0", ERR_PARAMETER},
        {false, 255, 1, 1, "", ERR_PARAMETER},
        {true, -1, 11, 16, "0xFFFFFFFF", ERR_OK},
        {true, -1, 40, 2, "11111111111111111111111111111111", ERR_OK},
        {true, -2147483647 - 1, 12, 10, "-2147483648", ERR_OK},
        {false, 4294967295u, 11, 10, "4294967295", ERR_OK},
        {false, 35, 4, 36, "Z", ERR_OK},
        {true, 0, 2, 10, "0", ERR_OK},
    };
    for (const auto &c : cases) {
        Buffer b;
        // No row expects 99, so a result that was never stored fails the comparison.
        RTS_RESULT r = 99;
        char *p = c.isSigned ? CMUtlLtoa((RTS_I32)c.value, b.data, c.size, c.radix, &r)
                             : CMUtlUltoa((RTS_UI32)c.value, b.data, c.size, c.radix, &r);
        EXPECT_EQ(p, b.data);
        EXPECT_STREQ(b.data, c.expected) << c.value << " radix " << c.radix;
        EXPECT_EQ(r, c.result) << c.value << " radix " << c.radix;
    }
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CMUtlLtoa(1, nullptr, 4, 10, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST(CMUtlVersion, TextRoundTrip)
{
    RTS_UI32 v = 0;
    EXPECT_EQ(CMUtlStringToVersion("3.5.21.30", &v), ERR_OK);
    // One byte for each part, the first part highest: 3, 5, 21, 30 become 03 05 15 1E.
    EXPECT_EQ(v, 0x0305151Eu);
    EXPECT_EQ(CMUtlStringToVersion("3.5.21", &v), ERR_FAILED);
    EXPECT_EQ(CMUtlStringToVersion("3.5.21.x", &v), ERR_FAILED);
    EXPECT_EQ(CMUtlStringToVersion(nullptr, &v), ERR_PARAMETER);
    // 300 is 0x12C, of which 0x2C is kept. A part above 255 is therefore not reported as an error.
    EXPECT_EQ(CMUtlStringToVersion("1.300.2.3", &v), ERR_OK);
    EXPECT_EQ(v, 0x012C0203u); /* minor is masked to its byte */
    Buffer b;
    EXPECT_EQ(CMUtlVersionToString(0x0305151E, b.data, sizeof(b.data)), ERR_OK);
    EXPECT_STREQ(b.data, "3.5.21.30");
    // Five bytes hold "3.5." and the NUL; the cut text stays in the buffer.
    EXPECT_EQ(CMUtlVersionToString(0x0305151E, b.data, 5), ERR_BUFFERSIZE);
    EXPECT_STREQ(b.data, "3.5.");
}

TEST(CMUtlByteArray, HexTexts)
{
    RTS_UI8 bytes[4] = {};
    // Capacity on entry, number of bytes written on return. It has to be set again before a call
    // that needs the full capacity.
    RTS_SIZE size = sizeof(bytes);
    EXPECT_EQ(CMUtlStringToByteArray("0aFf", bytes, &size), ERR_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    size = sizeof(bytes);
    EXPECT_EQ(CMUtlStringToByteArray("0g", bytes, &size), ERR_FAILED);
    // A leading blank is an invalid digit here, not something to skip.
    EXPECT_EQ(CMUtlStringToByteArray(" f", bytes, &size), ERR_FAILED);
    // An odd or zero number of digits is a parameter error, whereas a wrong character gives
    // ERR_FAILED.
    EXPECT_EQ(CMUtlStringToByteArray("abc", bytes, &size), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStringToByteArray("", bytes, &size), ERR_PARAMETER);
    size = 1;
    EXPECT_EQ(CMUtlStringToByteArray("0102", bytes, &size), ERR_PARAMETER);

    const RTS_UI8 in[3] = {0x00, 0xAB, 0x7F};
    Buffer b;
    // Three bytes need six digits and the NUL. The size returned also counts the NUL, unlike a
    // string length.
    size = 7;
    EXPECT_EQ(CMUtlByteArrayToString(in, 3, b.data, &size), ERR_OK);
    EXPECT_STREQ(b.data, "00ab7f");
    EXPECT_EQ(size, 7u);
    size = 6;
    EXPECT_EQ(CMUtlByteArrayToString(in, 3, b.data, &size), ERR_PARAMETER);
    EXPECT_EQ(CMUtlByteArrayToString(in, 0, b.data, &size), ERR_PARAMETER);
}

const RTS_GUID kGuid = {0xf81d4fae, 0x7dec, 0x11d0, {0xa7, 0x65, 0x00, 0xa0, 0xc9, 0x1e, 0x6b, 0xf6}};

TEST(CMUtlGUID, WritesTheStandardForm)
{
    char text[37];
    EXPECT_EQ(CMUtlGUIDToString(&kGuid, text, sizeof(text)), ERR_OK);
    EXPECT_STREQ(text, "f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
    Buffer b;
    // The text is 36 characters long, so 36 bytes lack room for the NUL. Nothing is written then,
    // not even a cut text.
    EXPECT_EQ(CMUtlGUIDToString(&kGuid, b.data, 36), ERR_PARAMETER);
    EXPECT_EQ(b.data[0], 'X');
}

TEST(CMUtlGUID, ParsesTheThreeForms)
{
    // Besides the standard form there are two with four groups of eight digits. In braces the
    // digits keep their usual order. Without braces each group is a little-endian 32-bit word:
    // 11d07dec stands for 7dec and 11d0, and a00065a7 for the bytes a7 65 00 a0. Braces around the
    // standard form are refused, and so is a short last group, but text behind a complete GUID is
    // ignored.
    struct {
        const char *text;
        RTS_RESULT result;
    } cases[] = {
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", ERR_OK},
        {"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6", ERR_OK},
        {"{f81d4fae-7dec11d0-a76500a0-c91e6bf6}", ERR_OK},
        {"f81d4fae-11d07dec-a00065a7-f66b1ec9", ERR_OK},
        {"f81d4fae-11d07dec-a00065a7-f66b1ec9 XX", ERR_OK},
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6trailing", ERR_OK},
        {"{f81d4fae-7dec-11d0-a765-00a0c91e6bf6}", ERR_INVALID_GUID},
        {"f81d4fae-11d07dec-a00065a7-f6", ERR_INVALID_GUID},
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bfz", ERR_INVALID_GUID},
        {"", ERR_INVALID_GUID},
    };
    for (const auto &c : cases) {
        RTS_GUID g;
        // kGuid starts with another byte, so a 0x5A left in front shows that a rejected text did
        // not reach the output.
        std::memset(&g, 0x5A, sizeof(g));
        EXPECT_EQ(CMUtlStringToGUID(c.text, &g), c.result) << c.text;
        if (c.result == ERR_OK) {
            EXPECT_EQ(std::memcmp(&g, &kGuid, sizeof(g)), 0) << c.text;
        } else {
            EXPECT_EQ(reinterpret_cast<RTS_UI8 *>(&g)[0], 0x5A) << c.text;
        }
    }
    RTS_GUID g;
    EXPECT_EQ(CMUtlStringToGUID(nullptr, &g), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStringToGUID("x", nullptr), ERR_PARAMETER);
}

} // namespace
