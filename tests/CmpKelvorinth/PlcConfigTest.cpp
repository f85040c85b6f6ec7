// Configuration records: device-parameter getters, the path splitter and the case-insensitive
// comparison symbol lists are sorted by.
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"

#include <string>

using kelvtest::Records;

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

    char buf[4];
    EXPECT_EQ(GetDeviceParamString("Text", "dflt", buf, sizeof(buf), &r.dev), 1);
    EXPECT_STREQ(buf, "abc"); /* cut to size - 1 */
    EXPECT_EQ(GetDeviceParamString("Int", "", buf, sizeof(buf), &r.dev), 1);
    EXPECT_STREQ(buf, "184"); /* unsigned decimal, cut */
    EXPECT_EQ(GetDeviceParamString("Missing", "de", buf, sizeof(buf), &r.dev), 0);
    EXPECT_STREQ(buf, "de");
    strcpy(buf, "xy");
    EXPECT_EQ(GetDeviceParamString("Text", "de", buf, 0, &r.dev), 0);
    EXPECT_STREQ(buf, "xy");
}

TEST(PlcConfig, SplitFilePathAndCaseInsensitiveOrder)
{
    const struct {
        const char *path, *drive, *dir, *file, *ext;
    } cases[] = {
        {"C:\\dir\\sub/name.tar.xml", "C:", "\\dir\\sub/", "name.tar.xml", ".tar.xml"},
        {"/data/sym/plant.xml", "", "/data/sym/", "plant.xml", ".xml"},
        {"plant", "", "", "plant", "-"},
    };
    for (const auto &c : cases) {
        char drive[64] = "-", dir[64] = "-", file[64] = "-", ext[64] = "-";
        SplitFilePath(c.path, drive, dir, file, ext);
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
    char file[8] = "keep";
    SplitFilePath("", nullptr, nullptr, file, nullptr);
    EXPECT_STREQ(file, "keep");

    EXPECT_EQ(StrCmpNoCase("Abc", "aBC"), 0);
    EXPECT_LT(StrCmpNoCase("abc", "abd"), 0);
    EXPECT_EQ(StrCmpNoCase("abc", "ab"), 1);
    EXPECT_EQ(StrCmpNoCase("ab", "abc"), -1);
    EXPECT_EQ(StrCmpNoCase(nullptr, "a"), -1);
    EXPECT_LT(StrCmpNoCase("x", "x["), 0);
    EXPECT_LT(StrCmpNoCase("a.b", "a_b"), 0);
}
