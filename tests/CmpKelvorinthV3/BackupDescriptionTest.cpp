// The backup description file and the backup's host paths: the head written byte for byte, the
// reading rules (byte-order mark, carriage returns, long lines, a last line without line feed,
// format versions, device checks, sections), the boot applications of a backup without registered
// section, the safe names and paths, containment and the directories created on the way.
#include "BackupDescription.h"
#include "BackupHostPaths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

constexpr RTS_UI64 kType = 4102, kId = 268828673;

const char *const kDescription = "VERSION=2.0\n"
                                 "DEVICE_TYPE=4102\n"
                                 "DEVICE_ID=268828673\n"
                                 "DEVICE_VERSION=50663178\n"
                                 "BACKUP_MODE=SIMPLE\n"
                                 "[Registered Applications]\n"
                                 "OPTIONAL|Line1\n"
                                 "OPTIONAL|Line2\n"
                                 "[File System]\n";

BackupDescription Read(const std::string &text, RTS_I32 expected = 0)
{
    BackupDescription d;
    EXPECT_EQ(BackupDescriptionRead(text.data(), text.size(), kType, kId, &d), expected) << text;
    return d;
}

TEST(BackupDescription, TheHeadIsWrittenByteForByte)
{
    EXPECT_EQ(BackupDescriptionHead(kType, kId, "3.5.15.10", {"Line1", "Line2"}), kDescription);
    EXPECT_EQ(BackupDescriptionEntry("$PlcLogic$/Line1/Line1.app"), "OPTIONAL|$PlcLogic$/Line1/Line1.app\n");
    /* A device version that is not four parts is written as 0; a version with a top byte above 127
       stays positive. */
    const std::string head = BackupDescriptionHead(1, 2, "3.5", {});
    EXPECT_NE(head.find("\nDEVICE_VERSION=0\n"), std::string::npos) << head;
    EXPECT_NE(BackupDescriptionHead(1, 2, "200.1.2.3", {}).find("DEVICE_VERSION=3355509251\n"), std::string::npos);
}

TEST(BackupDescription, VersionNumbers)
{
    EXPECT_EQ(BackupVersionNumber("3.5.8.0"), 0x03050800u);
    EXPECT_EQ(BackupVersionNumber("3.5.7.255"), 0x030507FFu);
    EXPECT_EQ(BackupVersionNumber("3.5.8"), 0u);
    EXPECT_EQ(BackupVersionNumber("3.5.256.0"), 0u);
    EXPECT_EQ(BackupVersionNumber(""), 0u);
    EXPECT_EQ(BackupVersionNumber(nullptr), 0u);
}

TEST(BackupDescription, WhatTheBackupWroteReadsBack)
{
    const std::string text = std::string(kDescription) + "OPTIONAL|$PlcLogic$/Line1/Line1.app\nOPTIONAL|$PlcLogic$/a.txt\n";
    BackupDescription d = Read(text);
    EXPECT_TRUE(d.bRegisteredSection);
    EXPECT_EQ(d.registered, (std::vector<std::string>{"Line1", "Line2"}));
    EXPECT_EQ(d.files, (std::vector<std::string>{"$PlcLogic$/Line1/Line1.app", "$PlcLogic$/a.txt"}));
    EXPECT_EQ(BackupBootApplications(d), d.registered);
}

TEST(BackupDescription, ReadingRules)
{
    const std::string device = "DEVICE_TYPE=4102\nDEVICE_ID=268828673\nDEVICE_VERSION=1\nBACKUP_MODE=SIMPLE\n";
    struct Case {
        const char *what;
        std::string text;
        RTS_I32 result;
    } cases[] = {
        {"version 3.0 is newer", "VERSION=3.0\n" + device, -546},
        {"version 2.5 is accepted", "VERSION=2.5\n" + device, 0},
        {"a version line without minor is accepted", "VERSION=7\n" + device, 0},
        {"no version line", device, 0},
        {"carriage returns are removed", "VERSION=2.0\r\nDEVICE_TYPE=4102\r\nDEVICE_ID=268828673\r\nx\r\nBACKUP_MODE=SIMPLE\r\n", 0},
        {"a byte-order mark makes the first line the device type", "\xEF\xBB\xBF" + device, 0},
        {"after a byte-order mark a version line is the device type line", "\xEF\xBB\xBFVERSION=2.0\n" + device, -520},
        {"after a byte-order mark no version is checked", "\xEF\xBB\xBFVERSION=9.0\n" + device, -520},
        {"another device type", "VERSION=2.0\nDEVICE_TYPE=4103\nDEVICE_ID=268828673\nx\nBACKUP_MODE=SIMPLE\n", -520},
        {"another device id", "VERSION=2.0\nDEVICE_TYPE=4102\nDEVICE_ID=268828674\nx\nBACKUP_MODE=SIMPLE\n", -520},
        {"another mode", "VERSION=2.0\nDEVICE_TYPE=4102\nDEVICE_ID=268828673\nx\nBACKUP_MODE=FULL\n", -536},
        {"a last line without line feed is not read", "VERSION=2.0\nDEVICE_TYPE=4102\nDEVICE_ID=268828673\nx\nBACKUP_MODE=SIMPLE", -536},
        {"empty", "", -520},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Read(c.text, c.result);
    }
}

TEST(BackupDescription, SectionsCommentsAndLongLines)
{
    const std::string head = "VERSION=2.0\nDEVICE_TYPE=4102\nDEVICE_ID=268828673\nx\nBACKUP_MODE=SIMPLE\n";
    /* "{COMMENT}" ends the file list; the name is the part after the last '|'. */
    BackupDescription d = Read(head + "[File System]\nOPTIONAL|X|$PlcLogic$/A/A.app\n{COMMENT}\nOPTIONAL|$PlcLogic$/B/B.app\n");
    EXPECT_FALSE(d.bRegisteredSection);
    EXPECT_EQ(d.files, (std::vector<std::string>{"$PlcLogic$/A/A.app"}));
    /* Without registered section every listed ".app" file names an application; names without '/'
       and other extensions are not registered. */
    d = Read(head + "[File System]\nOPTIONAL|$PlcLogic$/A/A.app\nOPTIONAL|B.app\nOPTIONAL|$PlcLogic$/C/C.app.bak\n"
                    "OPTIONAL|$PlcLogic$/D.x/D\nOPTIONAL|$PlcLogic$/E/E.app\n");
    EXPECT_EQ(BackupBootApplications(d), (std::vector<std::string>{"A", "E"}));
    /* At most 254 characters of a line are kept. */
    const std::string longName = std::string(300, 'n');
    d = Read(head + "[File System]\nOPTIONAL|" + longName + "\nOPTIONAL|b\n");
    ASSERT_EQ(d.files.size(), 2u);
    EXPECT_EQ(d.files[0], std::string(254 - 9, 'n'));
    EXPECT_EQ(d.files[1], "b");
}

TEST(BackupHostPaths, ListingNamesAndDescriptionPaths)
{
    for (const char *name : {"a", "Line1.app", "$PlcLogic$", "..a", "a b"})
        EXPECT_TRUE(BackupListingNameSafe(name)) << name;
    for (const std::string &name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("a\\b"), std::string("a\0b", 3), std::string("a\nOPTIONAL|b")})
        EXPECT_FALSE(BackupListingNameSafe(name)) << name;
    for (const char *path : {"$PlcLogic$/A/A.app", "a", "a/..b/c", "./a"})
        EXPECT_TRUE(BackupDescriptionPathSafe(path)) << path;
    for (const char *path : {"", "/etc/passwd", "..", "../a", "a/../b", "a/..", "a\\b", "$PlcLogic$\\A\\A.app"})
        EXPECT_FALSE(BackupDescriptionPathSafe(path)) << path;
    EXPECT_TRUE(BackupInside("/b", "/b"));
    EXPECT_TRUE(BackupInside("/b", "/b/c"));
    EXPECT_FALSE(BackupInside("/b", "/bc"));
    EXPECT_FALSE(BackupInside("/b", "/"));
    EXPECT_TRUE(BackupInside("/", "/x"));
}

TEST(BackupHostPaths, DirectoriesAreCreatedOnTheWay)
{
    char tmpl[] = "/tmp/backuppathsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string failed;
    /* Backslashes count as separators; the last part is the file and is not created. */
    EXPECT_TRUE(BackupCreateDirectories(dir + "/b\\$PlcLogic$/Line1/Line1.app", &failed));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/b/$PlcLogic$/Line1"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/b/$PlcLogic$/Line1/Line1.app"));
    EXPECT_TRUE(BackupCreateDirectories(dir + "/b/$PlcLogic$/Line1/other", &failed));
    /* A file in the way cannot become a directory. */
    ASSERT_EQ(system(("touch '" + dir + "/file'").c_str()), 0);
    EXPECT_FALSE(BackupCreateDirectories(dir + "/file/sub/x", &failed));
    EXPECT_EQ(failed, dir + "/file/sub");
    /* A link inside the backup that leads out is seen through. */
    ASSERT_EQ(symlink("/tmp", (dir + "/b/out").c_str()), 0);
    std::string base, real;
    ASSERT_TRUE(BackupCanonical(dir + "/b", &base));
    ASSERT_TRUE(BackupCanonical(dir + "/b/out", &real));
    EXPECT_FALSE(BackupInside(base, real));
    ASSERT_TRUE(BackupCanonical(dir + "/b/./$PlcLogic$/Line1", &real));
    EXPECT_TRUE(BackupInside(base, real));
    std::filesystem::remove_all(dir);
}

} // namespace
