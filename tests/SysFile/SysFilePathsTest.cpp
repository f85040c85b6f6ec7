// The path tables read from the configuration: splitting of values, numbered keys, the built-in
// placeholders with and without the "$PlcLogic$" prefix, virtual parents, registration, the IEC
// path and the prefix helper.
#include "PathsFixture.h"
#include "CmpEventMgr.h"

#include <map>
#include <vector>

namespace {

// Copies of one table entry. Strings are needed because Placeholders reuses its two char buffers
// for each entry.
struct Listed {
    std::string path;
    std::string name;
};

/* All placeholder entries with the given options, in table order. */
std::vector<Listed> Placeholders(RTS_I32 options)
{
    std::vector<Listed> out;
    RTS_RESULT r;
    // Null buffers of size 0 are accepted here and still give ERR_OK. The handle serves only as
    // the starting point: the entry it stands for is not collected, and the list begins with what
    // the first Next call returns.
    RTS_HANDLE h = SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &r);
    EXPECT_EQ(r, ERR_OK);
    char path[256], name[100];
    for (;;) {
        h = SysFileGetNextConfiguredPath2(h, path, sizeof(path), name, sizeof(name), options, &r);
        // The end shows only in the handle, so it is tested before path and name are used. The
        // reason is left in r and checked after the loop, which tells a normal end from an error.
        if (h == RTS_INVALID_HANDLE) break;
        out.push_back({path, name});
    }
    EXPECT_EQ(r, ERR_END_OF_OBJECT);
    return out;
}

// Keyed by placeholder name. If a name is listed twice the first entry wins, so this view cannot
// show duplicates or table order; tests that need either use Placeholders directly.
std::map<std::string, std::string> PlaceholderMap(RTS_I32 options)
{
    std::map<std::string, std::string> m;
    for (const Listed &l : Placeholders(options))
        if (!m.count(l.name)) m[l.name] = l.path;
    return m;
}

using PathTables = PathsFixture;

// Runs the same table through two configurations. Each Configure call replaces the tables, so the
// first list has to be read before the second call. For "$visu$" the path goes from "visu/" to
// "$PlcLogic$/visu/", and the virtual parent is then "$PlcLogic$".
TEST_F(PathTables, BuiltInPlaceholdersWithAndWithoutPrefix)
{
    struct Case {
        const char *name;
        const char *withoutPrefix;
        const char *withPrefix;
        const char *vparentWithPrefix; /* path handed out with option 0x2 */
    };
    const Case cases[] = {
        {"$PlcLogic$", "PlcLogic/", "PlcLogic/", "PlcLogic/"},
        {"$visu$", "visu/", "$PlcLogic$/visu/", "$PlcLogic$"},
        {"$trend$", "", "$PlcLogic$/trend/", "$PlcLogic$"},
        {"$alarms$", "", "$PlcLogic$/alarms/", "$PlcLogic$"},
        {"$ac_persistence$", "", "$PlcLogic$/ac_persistence/", "$PlcLogic$"},
        {"$TBF$", "TBF/", "TBF/", "TBF/"},
        {"$_cnc$", "_cnc/", "$PlcLogic$/_cnc/", "$PlcLogic$"},
        {"$logfiles$", "", "", ""},
        {"$projectarchive$", "$PlcLogic$/", "$PlcLogic$/", "$PlcLogic$/"},
        {"$.pki$", ".pki/", ".pki/", ".pki/"},
    };
    MkDir("TBF"); /* "$TBF$" is CreateOnWrite: listed only while its directory exists */
    Configure("");
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "");
    auto plain = PlaceholderMap(SYSFILE_CONFPATH_ALL);
    for (const Case &c : cases) EXPECT_EQ(plain[c.name], c.withoutPrefix) << c.name;
    EXPECT_EQ(plain["$IecFilePath$"], "");

    Configure("PlcLogicPrefix=1\n");
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
    auto prefixed = PlaceholderMap(SYSFILE_CONFPATH_ALL);
    // The VPARENT option changes what is written to the path buffer: the virtual parent where an
    // entry has one, otherwise the entry's path as before. "$TBF$" therefore still gives "TBF/".
    auto parents = PlaceholderMap(SYSFILE_CONFPATH_ALL | SYSFILE_CONFPATH_VPARENT);
    for (const Case &c : cases) {
        EXPECT_EQ(prefixed[c.name], c.withPrefix) << c.name;
        EXPECT_EQ(parents[c.name], c.vparentWithPrefix) << c.name;
    }
    EXPECT_EQ(prefixed["$IecFilePath$"], "$PlcLogic$/");
}

TEST_F(PathTables, TableOrderAndViewFlags)
{
    MkDir("TBF");
    // The unnumbered key comes first, then .1, .2 and so on until a number is missing. All.View
    // sets the default for the entries, and an entry's own View key overrides it, as .3 does.
    // Configured entries stand before the built-in ones.
    Configure("PlaceholderFilePath.All.View=1\nPlaceholderFilePath.3.View=0\nPlaceholderFilePath=/mnt/a, $a$\n"
              "PlaceholderFilePath.1=/mnt/b, $b$\nPlaceholderFilePath.2=/mnt/c, $c$\nPlaceholderFilePath.3=/mnt/d, $d$\n"
              "PlaceholderFilePath.5=/mnt/e, $e$\nIecFilePath.View=0\n");
    std::vector<std::string> names;
    for (const Listed &l : Placeholders(0)) names.push_back(l.name);
    /* $d$ has View 0, $e$ is behind the gap, "$IecFilePath$" is hidden by its own key */
    std::vector<std::string> expected = {"$a$", "$b$", "$c$", "$PlcLogic$", "$visu$", "$trend$", "$alarms$",
                                         "$ac_persistence$", "$TBF$", "$_cnc$", "$logfiles$", "$projectarchive$", "$.pki$"};
    EXPECT_EQ(names, expected);
    // The two extra entries are "$d$" and "$IecFilePath$", which only their View setting hides.
    // "$e$" was never read because number 4 is missing, so no option brings it back: 13 visible
    // entries become 15.
    EXPECT_EQ(Placeholders(SYSFILE_CONFPATH_ALL).size(), expected.size() + 2);
}

TEST_F(PathTables, ConfiguredPlaceholderReplacesTheDefaultAndGetsTheVirtualParent)
{
    Configure("PlcLogicPrefix=1\nPlaceholderFilePath.1=/mnt/visu, $visu$\nPlaceholderFilePath.2=/mnt/x, $x$\n"
              "PlaceholderFilePath.2.VParent=$visu$\n");
    auto all = Placeholders(SYSFILE_CONFPATH_ALL);
    // Counted over the raw list because PlaceholderMap would fold a second "$visu$" into the
    // first. One entry means the built-in one was left out in favour of the configured one.
    int visuCount = 0;
    for (const Listed &l : all) visuCount += l.name == "$visu$";
    EXPECT_EQ(visuCount, 1);
    auto parents = PlaceholderMap(SYSFILE_CONFPATH_ALL | SYSFILE_CONFPATH_VPARENT);
    // The configured path lies outside the "$PlcLogic$" directory, yet with the prefix on the
    // entry still gets the built-in virtual parent. "$x$" has no built-in counterpart and takes
    // its parent from its VParent key.
    EXPECT_EQ(parents["$visu$"], "$PlcLogic$");
    EXPECT_EQ(parents["$x$"], "$visu$");
    EXPECT_EQ(PlaceholderMap(SYSFILE_CONFPATH_ALL)["$visu$"], "/mnt/visu/");
}

TEST_F(PathTables, FilePathValuesAndNumberedKeys)
{
    /* "FilePath" itself is missing: FilePath.1 is still read; FilePath.3 is behind a gap */
    Configure("FilePath.1=" + dir_ + "/data\nFilePath.2=" + dir_ + "\\cfg, *.cfg, *.ini\nFilePath.3=/other\n"
              "FilePath.4=/never\n");
    // FilePath.1 has no patterns and so becomes the default directory, with a slash added.
    // FilePath.2 takes only names matching its patterns: a.ini goes to cfg, while b.txt falls back
    // to data. The backslash in the configured value comes out as a slash.
    EXPECT_EQ(Resolve(""), dir_ + "/data/");
    EXPECT_EQ(Resolve("a.ini"), dir_ + "/cfg/a.ini");
    EXPECT_EQ(Resolve("b.txt"), dir_ + "/data/b.txt");
}

TEST_F(PathTables, VolatileAndTemporaryEntriesAreListedOnlyWhileTheirDirectoryExists)
{
    Configure("PlaceholderFilePath.All.View=1\nPlaceholderFilePath.1=" + dir_ + "/vol, $vol$\nPlaceholderFilePath.1.Volatile=1\n"
              "PlaceholderFilePath.2=" + dir_ + "/tmpd, $tmpd$\nPlaceholderFilePath.2.Temporary=1\n");
    auto names = PlaceholderMap(0);
    // count() tells a missing entry from one with an empty path, which operator[] would not.
    EXPECT_EQ(names.count("$vol$"), 0u);
    EXPECT_EQ(names.count("$tmpd$"), 0u);
    MkDir("vol");
    // No new Configure call comes before this, so the directory's existence is checked while
    // listing and not when the tables are built.
    names = PlaceholderMap(0);
    EXPECT_EQ(names.count("$vol$"), 1u);
    EXPECT_EQ(names.count("$tmpd$"), 0u);
}

TEST_F(PathTables, EnumerationWithoutTablesAndWithShortBuffers)
{
    SysFileReleasePathTables();
    RTS_RESULT r;
    EXPECT_EQ(SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
    Configure("PlaceholderFilePath.All.View=1\n");
    char path[4], name[4];
    RTS_HANDLE h = SysFileGetFirstConfiguredPath(path, sizeof(path), name, sizeof(name), &r);
    // A short buffer is not the end of the enumeration: the handle is still valid and the texts
    // are cut and terminated. Four bytes hold "$Pl" and the terminating zero.
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFERSIZE);
    EXPECT_STREQ(name, "$Pl");
    int dummy;
    // The handle is checked before use: an address that does not come from the tables is refused
    // with ERR_PARAMETER.
    EXPECT_EQ(SysFileGetNextConfiguredPath(&dummy, path, sizeof(path), name, sizeof(name), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(PathTables, RegisterPlaceholder)
{
    Configure("FilePath=" + dir_ + "\n");
    EXPECT_EQ(SysFileRegisterPlaceholder("$cert$", (dir_ + "/certs").c_str(), 0xF1), ERR_OK);
    // A second registration of the same name is refused and leaves the first path in place, which
    // the lookup below confirms.
    EXPECT_EQ(SysFileRegisterPlaceholder("$cert$", "/elsewhere", 0), ERR_DUPLICATE);
    EXPECT_EQ(Resolve("$cert$/import/a.crl"), dir_ + "/certs/import/a.crl");
    bool found = false;
    /* the flags are masked to 0x0F: View stays, nothing else */
    for (const Listed &l : Placeholders(0)) found |= l.name == "$cert$" && l.path == dir_ + "/certs/";
    EXPECT_TRUE(found);
}

TEST_F(PathTables, IecPathChangesAndRestores)
{
    Configure("FilePath=" + dir_ + "\nIecFilePath=" + dir_ + "/app\n");
    MkDir("app");
    MkDir("app/sub");
    // The directory must exist. A refused call leaves the current IEC path as it was, so the next
    // lookup still gives app/x.txt.
    EXPECT_EQ(SysFileSetIecPath("missing"), ERR_NO_OBJECT);
    char out[256];
    ASSERT_EQ(SysFileGetIecPath2("x.txt", SYSFILE_PATHKIND_FULL, out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir_ + "/app/x.txt");
    /* taken relative to the current IEC path */
    ASSERT_EQ(SysFileSetIecPath("sub"), ERR_OK);
    ASSERT_EQ(SysFileGetIecPath2("x.txt", SYSFILE_PATHKIND_FULL, out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir_ + "/app/sub/x.txt");
    // The change also shows in the placeholder table, so "$IecFilePath$" follows the current path
    // and not the configured one.
    EXPECT_EQ(PlaceholderMap(SYSFILE_CONFPATH_ALL)["$IecFilePath$"], dir_ + "/app/sub/");
    // The empty name goes back to the configured directory, not one level up.
    ASSERT_EQ(SysFileSetIecPath(""), ERR_OK);
    ASSERT_EQ(SysFileGetIecPath2("x.txt", SYSFILE_PATHKIND_FULL, out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir_ + "/app/x.txt");
    SysFileReleasePathTables();
    EXPECT_EQ(SysFileSetIecPath("sub"), ERR_INVALID_HANDLE);
}

TEST_F(PathTables, PlcLogicPrefixBuildsNames)
{
    char out[64];
    Configure("");
    // Without the prefix the subdirectory is dropped as well: only file name and extension are
    // joined.
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "visu", "a", ".png"), ERR_OK);
    EXPECT_STREQ(out, "a.png");
    Configure("PlcLogicPrefix=1\n");
    struct Case {
        const char *sub, *file, *ext, *expected;
    };
    // A missing or empty subdirectory adds no extra slash. A file name that already has a
    // directory part gets neither prefix nor subdirectory, so "dir/a" becomes just "dir/a.png".
    const Case cases[] = {
        {"visu", "a", ".png", "$PlcLogic$/visu/a.png"},
        {"", "a", ".png", "$PlcLogic$/a.png"},
        {nullptr, "a", ".png", "$PlcLogic$/a.png"},
        {"visu", "dir/a", ".png", "dir/a.png"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), c.sub, c.file, c.ext), ERR_OK);
        EXPECT_STREQ(out, c.expected);
    }
    char small[12];
    EXPECT_EQ(SysFilePlcLogicPrefix(small, sizeof(small), "visu", "a", ".png"), ERR_BUFFERSIZE);
    // The extension survives when the result is cut: 12 bytes leave 11 characters, 7 for "$PlcLog"
    // and 4 for ".png".
    EXPECT_STREQ(small, "$PlcLog.png");
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "visu", nullptr, ".png"), ERR_PARAMETER);
}

} // namespace

namespace {

TEST_F(PathTables, ResetEventEmptiesTheApplicationDirectoriesAndSwitchesThePrefixOn)
{
    MkDir("data");
    MkDir("data/PlcLogic");
    MkDir("data/PlcLogic/old");
    MkDir("data/visu");
    WriteFile("data/PlcLogic/app.bin", "x");
    WriteFile("data/PlcLogic/old/f", "x");
    WriteFile("data/visu/v.png", "x");
    WriteFile("data/keep.txt", "x");
    Configure("FilePath=" + dir_ + "/data\nPlcLogicPrefix=0\n", "[SysFileMap]\n/some/file=0x1, 0x2, 2\n");
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "");
    // The event exists before SysFilePathsInit3 runs and is deleted only after SysFilePathsExit3.
    // Both posts lie between these two calls.
    RTS_HANDLE ev = EventCreate2(SYSFILE_RESET_EVENT, SYSFILE_RESET_PROVIDER, 1, nullptr);
    ASSERT_NE(ev, RTS_INVALID_HANDLE);
    SysFilePathsInit3();
    // The same event carries different values. 2 must leave the files alone; only the 3 posted
    // below starts the reset.
    RTS_UI16 other = 2;
    EventPost2(ev, 1, 1, &other);
    EXPECT_TRUE(Exists("data/PlcLogic/app.bin"));
    RTS_UI16 reset = 3;
    EventPost2(ev, 1, 1, &reset);
    SysFilePathsExit3();
    EventDelete(ev);

    // The two application directories are emptied, including the subdirectory old, but stay
    // themselves. keep.txt lies beside them and is not touched.
    EXPECT_TRUE(Exists("data/PlcLogic"));
    EXPECT_FALSE(Exists("data/PlcLogic/app.bin"));
    EXPECT_FALSE(Exists("data/PlcLogic/old"));
    EXPECT_TRUE(Exists("data/visu"));
    EXPECT_FALSE(Exists("data/visu/v.png"));
    EXPECT_TRUE(Exists("data/keep.txt"));
    // Starts at 0, so the 1 expected below must come from the settings. The reset stores the
    // prefix there and also switches it on at once, without another Configure call.
    RTS_I32 prefix = 0;
    SettgGetIntValue(SYSFILE_SECTION, "PlcLogicPrefix", &prefix, 0, 0);
    EXPECT_EQ(prefix, 1);
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
    char v[32];
    RTS_I32 len = sizeof(v);
    // The reset also removes the entry that Configure had put into the file map section.
    EXPECT_NE(SettgGetStringValue(SYSFILE_MAP_SECTION, "/some/file", v, &len, nullptr, 0), ERR_OK);
}

} // namespace
