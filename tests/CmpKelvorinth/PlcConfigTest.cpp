// Configuration records: device-parameter getters, the path splitter and the case-insensitive
// comparison symbol lists are sorted by.
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"

#include <string>

using kelvtest::Records;

// The default is 77 throughout, so a result of 77 can only mean the default was used. Text values
// are parsed with an optional radix prefix: "16#1F" is 1*16+15 = 31 and "8#17" is 1*8+7 = 15.
// Parsing stops at the first character that is no digit, so "-42x" gives -42. A parameter that
// exists but holds no number gives 0, not the default.
TEST(PlcConfig, DeviceParameterGetters)
{
    Records r;
    r.AddInt("Int", -5);
    r.AddString("Hex", "16#1F");
    r.AddString("Oct", "8#17");
    r.AddString("Bin", "2#101");
    r.AddString("Dec", "-42x");
    r.AddString("Text", "abcdef");
    r.AddString("Empty", "");
    const struct {
        const char *name;
        RTS_I64 value;
    } ints[] = {{"Int", -5}, {"Hex", 31}, {"Oct", 15}, {"Bin", 5}, {"Dec", -42}, {"Text", 0}, {"Missing", 77}};
    for (const auto &c : ints)
        EXPECT_EQ(GetDeviceParamInt(c.name, 77, &r.dev), c.value) << c.name;
    EXPECT_EQ(GetDeviceParamInt("Int", 77, nullptr), 77);

    // Four bytes leave room for three characters and the terminator, so longer values in this test
    // are cut.
    char buf[4];
    EXPECT_EQ(GetDeviceParamString("Text", "dflt", buf, sizeof(buf), &r.dev), 1);
    EXPECT_STREQ(buf, "abc"); /* cut to size - 1 */
    EXPECT_EQ(GetDeviceParamString("Int", "", buf, sizeof(buf), &r.dev), 1);
    // -5 read as an unsigned 64-bit number is 18446744073709551611, and its first three digits
    // fill the buffer.
    EXPECT_STREQ(buf, "184"); /* unsigned decimal, cut */
    // The return value tells a found parameter (1) from the default (0); the default is still
    // copied out.
    EXPECT_EQ(GetDeviceParamString("Missing", "de", buf, sizeof(buf), &r.dev), 0);
    EXPECT_STREQ(buf, "de");
    // A known text shows that a call with size 0 writes nothing, not even a terminator.
    strcpy(buf, "xy");
    EXPECT_EQ(GetDeviceParamString("Text", "de", buf, 0, &r.dev), 0);
    EXPECT_STREQ(buf, "xy");
}

TEST(PlcConfig, SplitFilePathAndCaseInsensitiveOrder)
{
    // The drive keeps its colon and the directory its trailing separator, of either slash kind.
    // The extension runs from the first dot of the file name, hence ".tar.xml". With no dot the
    // extension buffer is not written, so the last row expects the "-" it was filled with, while
    // an absent drive or directory is set to "".
    const struct {
        const char *path, *drive, *dir, *file, *ext;
    } cases[] = {
        {"C:\\dir\\sub/name.tar.xml", "C:", "\\dir\\sub/", "name.tar.xml", ".tar.xml"},
        {"/data/sym/plant.xml", "", "/data/sym/", "plant.xml", ".xml"},
        {"plant", "", "", "plant", "-"},
    };
    for (const auto &c : cases) {
        char drive[64] = "-", dir[64] = "-", file[64] = "-", ext[64] = "-";
        EXPECT_EQ(SplitFilePath(c.path, drive, sizeof(drive), dir, sizeof(dir), file, sizeof(file), ext, sizeof(ext)), ERR_OK);
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
    char file[8] = "keep";
    // An empty path leaves the outputs alone, unlike a path that merely lacks a part. A part the
    // caller doesn't want is passed as null with size 0.
    SplitFilePath("", nullptr, 0, nullptr, 0, file, sizeof(file), nullptr, 0);
    EXPECT_STREQ(file, "keep");

    EXPECT_EQ(StrCmpNoCase("Abc", "aBC"), 0);
    EXPECT_LT(StrCmpNoCase("abc", "abd"), 0);
    EXPECT_EQ(StrCmpNoCase("abc", "ab"), 1);
    EXPECT_EQ(StrCmpNoCase("ab", "abc"), -1);
    EXPECT_EQ(StrCmpNoCase(nullptr, "a"), -1);
    EXPECT_LT(StrCmpNoCase("x", "x["), 0);
    EXPECT_LT(StrCmpNoCase("a.b", "a_b"), 0);
}

TEST(PlcConfig, DefaultsAndDeepCopies)
{
    PlcConfig a;
    PlcConfigInit(&a);
    EXPECT_EQ(a.it, IT_YOVA);
    EXPECT_EQ(a.bActive, 1);
    EXPECT_EQ(a.bLogin, 1);
    EXPECT_EQ(a.ulTimeout, 10000u);
    EXPECT_EQ(a.ulNumTries, 3u);
    EXPECT_EQ(a.ulReconnectTime, 20000u);
    EXPECT_EQ(a.ulLogFilter, 15u);
    EXPECT_EQ(a.pszName, nullptr);
    EXPECT_EQ(a.gwc, nullptr);

    // Strings and the gateway record go on the heap because PlcConfigFree at the end of the test
    // is all that releases them.
    a.pszName = strdup("Press");
    a.pszProjectName = strdup(""); /* empty becomes null in a copy */
    a.ulTimeout = 1234;
    a.gwc = static_cast<GatewayConnection *>(malloc(sizeof(GatewayConnection)));
    // malloc leaves the record undefined, so it is initialised before any field is set. The port
    // then moves off its default, so that a copy holding only defaults would be noticed.
    GatewayConnectionInit(a.gwc);
    EXPECT_EQ(a.gwc->ulPort, 1210u);
    a.gwc->ulPort = 4711;
    a.gwc->pszPassword = strdup("pw");

    PlcConfig b;
    PlcConfigInit(&b);
    // The target already owns a name, so the copy has to replace a string and not just fill a null
    // pointer.
    b.pszName = strdup("old");
    ASSERT_EQ(PlcConfigCopy(&b, &a), 1);
    EXPECT_STREQ(b.pszName, "Press");
    // Both records are freed separately later, so they must not share a string; the same holds for
    // gwc below.
    EXPECT_NE(b.pszName, a.pszName);
    EXPECT_EQ(b.pszProjectName, nullptr);
    EXPECT_EQ(b.ulTimeout, 1234u);
    ASSERT_NE(b.gwc, nullptr);
    EXPECT_NE(b.gwc, a.gwc);
    EXPECT_EQ(b.gwc->ulPort, 4711u);
    EXPECT_STREQ(b.gwc->pszPassword, "pw");
    EXPECT_EQ(PlcConfigCopy(&b, nullptr), 0);
    EXPECT_EQ(PlcConfigCopy(&b, &b), 1); /* a copy onto itself keeps the record */
    EXPECT_STREQ(b.pszName, "Press");

    /* A released record keeps its scalars and takes new strings. */
    PlcConfigFree(&b);
    EXPECT_EQ(b.pszName, nullptr);
    EXPECT_EQ(b.gwc, nullptr);
    EXPECT_EQ(b.ulTimeout, 1234u);
    // No second PlcConfigInit is needed: the pointers left null by the release make the record a
    // valid copy target.
    ASSERT_EQ(PlcConfigCopy(&b, &a), 1);
    EXPECT_STREQ(b.pszName, "Press");
    PlcConfigFree(&a);
    PlcConfigFree(&b);
}

TEST(PlcConfig, DeviceDescriptionCopyAndRemove)
{
    Records r;
    r.dev.pszName = strdup("Tcp/Ip");
    r.dev.pszInstance = strdup("");
    r.AddString("Port", "1");
    r.AddInt("Keep", 7);
    r.AddString("Port", "2");
    r.AddString("Last", "x");
    static const RTS_WCHAR wide[] = {'A', 'B', 0};
    // Index 3 is "Last", after "Port", "Keep" and the second "Port". Its narrow string is freed
    // before the value is turned into a wide one.
    DeviceParameter *w = &r.dev.pParams[3];
    free(w->pValue->v.psz);
    w->pValue->iType = PARAM_TYPE_WSTRING;
    w->pValue->v.pwsz = static_cast<RTS_WCHAR *>(malloc(sizeof(wide)));
    memcpy(w->pValue->v.pwsz, wide, sizeof(wide));

    PlcDeviceDesc copy;
    // The record is uninitialised stack memory, so it is cleared before it serves as a copy
    // target.
    PlcDeviceDescClear(&copy);
    ASSERT_EQ(PlcDeviceDescCopy(&copy, &r.dev), 1);
    EXPECT_STREQ(copy.pszName, "Tcp/Ip");
    EXPECT_EQ(copy.pszInstance, nullptr);
    ASSERT_EQ(copy.ulNumParams, 4u);
    EXPECT_NE(copy.pParams[3].pValue->v.pwsz, w->pValue->v.pwsz);
    RTS_WCHAR wbuf[8];
    static const RTS_WCHAR d[] = {'d', 0};
    // The size counts characters, not bytes: wbuf holds 8 of them.
    EXPECT_EQ(GetDeviceParamWString("Last", d, wbuf, 8, &copy), 1);
    EXPECT_EQ(wbuf[0], 'A');
    EXPECT_EQ(wbuf[2], 0);

    // Both entries called "Port" go, at index 0 and 2. The remaining two close up in their old
    // order, and removing the last one leaves a null array.
    PlcDeviceDescRemoveParam("Port", &copy);
    ASSERT_EQ(copy.ulNumParams, 2u);
    EXPECT_STREQ(copy.pParams[0].pszParameter, "Keep");
    EXPECT_STREQ(copy.pParams[1].pszParameter, "Last");
    PlcDeviceDescRemoveParam("Keep", &copy);
    PlcDeviceDescRemoveParam("Last", &copy);
    EXPECT_EQ(copy.ulNumParams, 0u);
    EXPECT_EQ(copy.pParams, nullptr);
    PlcDeviceDescFree(&copy);
    /* The source is untouched. */
    EXPECT_EQ(r.dev.ulNumParams, 4u);
}

TEST(PlcConfig, GetterEdgeCases)
{
    Records r;
    r.AddString("Port", "16#FF");
    r.AddString("Neg", "-7");
    r.AddString("Bin", "2#101");
    r.AddInt("All", -1);
    r.AddString("Word", "lantern");
    r.AddInt("Num", 1234);
    EXPECT_EQ(GetDeviceParamInt("Port", 5, &r.dev), 255);
    EXPECT_EQ(GetDeviceParamInt("Neg", 5, &r.dev), -7);
    EXPECT_EQ(GetDeviceParamInt("Bin", 5, &r.dev), 5);
    char buf[32];
    EXPECT_EQ(GetDeviceParamString("All", "", buf, sizeof(buf), &r.dev), 1);
    // -1 is printed as 2^64 - 1, whose 20 digits fit the 32-byte buffer uncut.
    EXPECT_STREQ(buf, "18446744073709551615");
    EXPECT_EQ(GetDeviceParamString("Num", "", buf, sizeof(buf), &r.dev), 1);
    EXPECT_STREQ(buf, "1234");
    char small[4];
    EXPECT_EQ(GetDeviceParamString("Word", "", small, sizeof(small), &r.dev), 1);
    EXPECT_STREQ(small, "lan");
    /* The wide getter skips integers and hands out the default, cut and terminated. */
    static const RTS_WCHAR dflt[] = {'d', 'f', 'l', 't', 0};
    // The filler 9 proves that the terminator in w[2] is written: size 3 leaves room for two
    // characters of the default.
    RTS_WCHAR w[3] = {9, 9, 9};
    EXPECT_EQ(GetDeviceParamWString("Num", dflt, w, 3, &r.dev), 0);
    EXPECT_EQ(w[0], 'd');
    EXPECT_EQ(w[1], 'f');
    EXPECT_EQ(w[2], 0);

    /* A first "Port" of type 5 gives the default even when a later one is an integer. */
    Records s;
    s.AddString("Port", "x");
    s.dev.pParams[0].pValue->iType = PARAM_TYPE_WSTRING;
    free(s.dev.pParams[0].pValue->v.psz);
    s.dev.pParams[0].pValue->v.pwsz = nullptr;
    s.AddInt("Port", 99);
    EXPECT_EQ(GetDeviceParamInt("Port", 5, &s.dev), 5);
    /* The string getter skips it and takes the integer. */
    EXPECT_EQ(GetDeviceParamString("Port", "", buf, sizeof(buf), &s.dev), 1);
    EXPECT_STREQ(buf, "99");
}

TEST(PlcConfig, CaseInsensitiveCompareKeepsSignedOrder)
{
    // Bytes above 0x7F compare as negative numbers: \xC4 is -60 and \xE4 is -28, so the first
    // sorts lower, and \xFF (-1) comes before 'a' (97). "Z" against "a" shows that folding
    // precedes the comparison, since the raw bytes 0x5A and 0x61 would give the opposite order.
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"abc", "ABD", -1}, {"abc", "AB", 1}, {"Ab", "aB", 0}, {"\xC4", "\xE4", -1}, /* no folding above 0x7F */
        {"\xFF", "a", -1},                                                           /* signed bytes sort first */
        {"Z", "a", 1},
    };
    // Only the sign is compared, because the size of a nonzero result varies.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        EXPECT_EQ(sign(StrCmpNoCase(c.a, c.b)), c.sign) << c.a << " " << c.b;
        EXPECT_EQ(sign(StrNCmpNoCase(c.a, c.b, 16)), c.sign) << c.a << " " << c.b;
    }
    EXPECT_EQ(StrCmpNoCase(nullptr, "x"), -1);
    // A null second argument also gives -1, so the sign says nothing about order when a pointer is
    // null.
    EXPECT_EQ(StrNCmpNoCase("x", nullptr, 3), -1);
    EXPECT_EQ(StrNCmpNoCase("ABCx", "abcy", 3), 0);
    // The bounded compare returns the byte difference, here terminator minus 'c' = -99, where
    // StrCmpNoCase returns -1 for the same pair.
    EXPECT_EQ(StrNCmpNoCase("ab", "abc", 5), -'c');
}

TEST(PlcConfig, NodeAddressText)
{
    // Each word is up to four hex digits, stored as two bytes with the high one first; '.' and ':'
    // separate words and a space inside a word is skipped, so "00 01.2" gives 0001 and 0002. Five
    // digits, an empty word or more words than maxWords give -402, while the 'x' in "0x1" gives
    // -1. Every failure returns 0 words.
    const struct {
        const char *text;
        RTS_UI64 maxWords, words;
        RTS_I64 result;
        RTS_UI8 bytes[4];
    } cases[] = {
        {"0001:00a2", 4, 2, 0, {0x00, 0x01, 0x00, 0xA2}},
        {"00 01.2", 4, 2, 0, {0x00, 0x01, 0x00, 0x02}},
        {"0001.00A2", 4, 2, 0, {0x00, 0x01, 0x00, 0xA2}},
        {"12345", 4, 0, -402, {}},
        {"1..2", 4, 0, -402, {}},
        {"", 4, 0, -402, {}},
        {"1.", 4, 0, -402, {}},
        {"1.2.3", 2, 0, -402, {}},
        {"0x1", 4, 0, -1, {}},
    };
    for (const auto &c : cases) {
        RTS_UI8 out[8] = {};
        // 99 is no expected result, so a success that failed to store 0 would show.
        RTS_I64 r = 99;
        EXPECT_EQ(ParseNodeAddress(c.text, c.maxWords, out, &r), c.words) << c.text;
        EXPECT_EQ(r, c.result) << c.text;
        if (c.words > 0) {
            EXPECT_EQ(memcmp(out, c.bytes, 2 * c.words), 0) << c.text;
        }
    }
    // Both outputs are optional; without them the call just counts the words.
    EXPECT_EQ(ParseNodeAddress("1.2", 4, nullptr, nullptr), 2u);

    const RTS_UI8 addr[] = {0x00, 0x01, 0x00, 0xA2};
    // "0001.00A2" takes 10 bytes with its terminator, yet the formatter accepts 11 and refuses 10.
    // Together with size 1 for zero words this matches five bytes per word plus one.
    char text[11];
    EXPECT_EQ(FormatNodeAddress(addr, 2, text, sizeof(text)), 1);
    EXPECT_STREQ(text, "0001.00A2");
    EXPECT_EQ(FormatNodeAddress(addr, 2, text, sizeof(text) - 1), 0);
    EXPECT_EQ(FormatNodeAddress(addr, 0, text, 1), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(FormatNodeAddress(nullptr, 1, text, sizeof(text)), 0);
}

TEST(PlcConfig, SplitFilePathLeavesPartThatDoesNotFitEmpty)
{
    // "/data/sym/" needs 11 bytes and "plant.xml" 10, so neither fits. Each is emptied, not cut,
    // and the call reports the error.
    char dir[4] = "-", file[6] = "-";
    EXPECT_EQ(SplitFilePath("/data/sym/plant.xml", nullptr, 0, dir, sizeof(dir), file, sizeof(file), nullptr, 0),
              ERR_BUFFERSIZE);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(file, "");
    // Exactly nine characters plus the terminator. The null directory with size 0 does not count
    // as too small.
    char file2[10];
    EXPECT_EQ(SplitFilePath("/data/sym/plant.xml", nullptr, 0, nullptr, 0, file2, sizeof(file2), nullptr, 0), ERR_OK);
    EXPECT_STREQ(file2, "plant.xml");
}
