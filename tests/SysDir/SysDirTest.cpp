// Directories on a temporary tree: listings with the placeholder entries, creation with parents,
// recursive delete and copy (links are never followed), renaming, the current directory, and the
// functions for application code.
#include "../SysFile/PathsFixture.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Fixture for the directory tests: on top of the temporary tree of PathsFixture it starts the
// component through the hook that SysDir__Entry hands out, and stops it after each test. A test
// first sets the base directory with Configure, builds its tree with the inherited helpers, then
// calls the functions with names relative to that base and checks the result on the real tree.
// List and Names turn the open, read and close calls into vectors that can be compared.
class Directories : public PathsFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first and, in TearDown, last, so the component starts and stops
        // while the temporary tree is in place.
        PathsFixture::SetUp();
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(SysDir__Entry(&rec), ERR_OK);
        hook_ = rec.pfHookFunction;
        ASSERT_EQ(hook_(CH_INIT, 0, 0), ERR_OK);
    }

    void TearDown() override
    {
        hook_(CH_EXIT, 0, 0);
        PathsFixture::TearDown();
    }

    struct Item {
        std::string name;
        RTS_UI32 kind;
        // Orders by name alone, which is enough for sorting a listing, since names within one
        // directory are unique.
        bool operator<(const Item &o) const { return name < o.name; }
    };

    /* The entries of a listing, in the order delivered. */
    static std::vector<Item> List(const char *name, RTS_RESULT *openResult = nullptr)
    {
        std::vector<Item> out;
        char entry[256];
        DIR_ENTRY_INFO info;
        RTS_RESULT r;
        RTS_HANDLE h = SysDirOpen(name, entry, sizeof(entry), &info, &r);
        if (openResult) *openResult = r;
        // A failed open also gives an empty vector; a caller that must tell the two apart passes
        // openResult. A listing of an existing directory has at least "." and "..".
        if (h == RTS_INVALID_HANDLE) return out;
        // The open call already delivers the first entry, so each round stores the entry at hand
        // before it reads the next one. Reading first would lose an entry.
        while (r == ERR_OK) {
            out.push_back({entry, info.eType});
            r = SysDirRead(h, entry, sizeof(entry), &info);
        }
        // The loop stops at any result other than ERR_OK, so this check separates the regular end
        // from a read that failed halfway.
        EXPECT_EQ(r, ERR_END_OF_OBJECT);
        EXPECT_EQ(SysDirClose(h), ERR_OK);
        return out;
    }

    static std::vector<std::string> Names(const std::vector<Item> &items)
    {
        std::vector<std::string> n;
        for (const Item &i : items) n.push_back(i.name);
        return n;
    }

    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(Directories, ListingTheDefaultDirectoryShowsThePlaceholders)
{
    MkDir("data");
    // All.View=1 turns the placeholders on in the listing, while the View=0 of entry 1 hides that
    // one again: $x$ must be missing from the expected names below.
    Configure("FilePath=" + dir_ + "/data\nPlaceholderFilePath.All.View=1\nPlaceholderFilePath.1=/srv/x, $x$\n"
              "PlaceholderFilePath.1.View=0\n");
    WriteFile("data/file.txt", "12345");
    MkDir("data/sub");
    auto items = List("");
    // Guards the iterator arithmetic that follows: begin() + 4 is only valid with four entries or
    // more, here ".", "..", file.txt and sub.
    ASSERT_GE(items.size(), 4u);
    /* the real entries first, "." and ".." among them */
    std::vector<Item> real(items.begin(), items.begin() + 4);
    // The system returns directory entries in no fixed order, so the real ones are sorted before
    // comparing. The placeholders are compared unsorted, which makes their order part of the test.
    std::sort(real.begin(), real.end());
    EXPECT_EQ(Names(real), (std::vector<std::string>{".", "..", "file.txt", "sub"}));
    EXPECT_EQ(real[2].kind, DIR_ENTRY_FILE);
    EXPECT_EQ(real[3].kind, DIR_ENTRY_DIRECTORY);
    std::vector<Item> ph(items.begin() + 4, items.end());
    std::vector<std::string> expected = {"$PlcLogic$", "$visu$", "$trend$", "$alarms$", "$ac_persistence$", "$_cnc$",
                                         "$logfiles$", "$projectarchive$", "$.pki$", "$IecFilePath$"};
    EXPECT_EQ(Names(ph), expected);
    for (const Item &i : ph) EXPECT_EQ(i.kind, DIR_ENTRY_DIRECTORY) << i.name;
    /* "." names the default directory, but only the empty name is listed with the placeholders */
    EXPECT_EQ(List(".").size(), 4u);
    /* a subdirectory lists its own entries only */
    EXPECT_EQ(List("sub").size(), 2u);
}

TEST_F(Directories, ListingAPlaceholderShowsItsChildren)
{
    MkDir("data");
    MkDir("data/PlcLogic");
    WriteFile("data/PlcLogic/app.bin", "x");
    Configure("FilePath=" + dir_ + "/data\nPlcLogicPrefix=1\n");
    auto items = List("$PlcLogic$");
    std::vector<std::string> names = Names(items);
    ASSERT_GE(names.size(), 3u);
    std::vector<std::string> real(names.begin(), names.begin() + 3);
    std::sort(real.begin(), real.end());
    EXPECT_EQ(real, (std::vector<std::string>{".", "..", "app.bin"}));
    std::vector<std::string> ph(names.begin() + 3, names.end());
    // $PlcLogic$ itself is not among its own children, and neither are $logfiles$ and $.pki$,
    // which the default directory does list.
    EXPECT_EQ(ph, (std::vector<std::string>{"$visu$", "$trend$", "$alarms$", "$ac_persistence$", "$_cnc$", "$projectarchive$",
                                            "$IecFilePath$"}));
}

TEST_F(Directories, CreateWithAndWithoutParents)
{
    Configure("FilePath=" + dir_ + "\n");
    MkDir("a");
    // With the second argument 0 a missing parent is an error, and the next check shows that not
    // even a/b was left behind. With 1 the whole chain is created.
    EXPECT_EQ(SysDirCreate2("a/b/c", 0), ERR_NO_OBJECT);
    EXPECT_FALSE(Exists("a/b"));
    EXPECT_EQ(SysDirCreate2("a/b/c", 1), ERR_OK);
    EXPECT_TRUE(Exists("a/b/c"));
    EXPECT_EQ(SysDirCreate("a"), ERR_DUPLICATE);
    // Backslashes count as separators: the name becomes three nested directories, not one with
    // backslashes in its name.
    EXPECT_EQ(SysDirCreate2("x\\y\\z", 1), ERR_OK);
    EXPECT_TRUE(Exists("x/y/z"));
    EXPECT_EQ(SysDirCreate_(""), ERR_PARAMETER);
}

TEST_F(Directories, RecursiveDeleteKeepsOrRemovesTheTopAndNeverFollowsLinks)
{
    Configure("FilePath=" + dir_ + "\n");
    MkDir("outside");
    WriteFile("outside/keep.txt", "precious");
    MkDir("t");
    MkDir("t/d");
    MkDir("t/d/e");
    WriteFile("t/f.txt", "1");
    WriteFile("t/d/e/g.txt", "2");
    // Both links lead out of the tree that gets deleted. A walk that followed either one would
    // destroy outside/keep.txt, whose content is checked after each delete.
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/link").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside/keep.txt").c_str(), Path("t/d/filelink").c_str()), 0);

    // The last argument decides about the top directory: 1 empties t but keeps it, so its listing
    // shrinks to "." and "..", and 0 further down removes t as well.
    EXPECT_EQ(SysDirDelete2("t", 1, 1), ERR_OK);
    EXPECT_TRUE(Exists("t"));
    EXPECT_EQ(List("t").size(), 2u);
    EXPECT_EQ(ReadFile("outside/keep.txt"), "precious");

    MkDir("t/d");
    WriteFile("t/d/x", "1");
    EXPECT_EQ(SysDirDelete2("t", 1, 0), ERR_OK);
    EXPECT_FALSE(Exists("t"));

    /* a link named as the directory is removed as a link */
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("tl").c_str()), 0);
    EXPECT_EQ(SysDirDelete2("tl", 1, 0), ERR_OK);
    EXPECT_FALSE(Exists("tl"));
    EXPECT_EQ(ReadFile("outside/keep.txt"), "precious");

    EXPECT_EQ(SysDirDelete("outside"), ERR_NO_OBJECT); /* not empty */
}

TEST_F(Directories, FailingDeletionStopsTheWalk)
{
    Configure("FilePath=" + dir_ + "\n");
    MkDir("t");
    /* an entry whose full path does not fit the path buffer cannot be deleted */
    std::string longName = "t/" + std::string(250, 'n');
    // A name of 250 characters is within the Linux limit of 255 bytes, so the file can be created;
    // only the directory in front makes the full path too long.
    WriteFile(longName, "1");
    ASSERT_TRUE(Exists(longName));
    // The error of the single entry must come back as the result of the whole call, with the top
    // directory still in place.
    EXPECT_EQ(SysDirDelete2("t", 1, 0), ERR_NOBUFFER);
    EXPECT_TRUE(Exists(longName));
    EXPECT_TRUE(Exists("t"));
}

TEST_F(Directories, RootAndTheDefaultDirectoryAreNeverDeletedRecursively)
{
    Configure("FilePath=" + dir_ + "\nPlaceholderFilePath=/, $root$\n");
    WriteFile("stay.txt", "x");
    // Different spellings of two directories: the empty name is the default directory, the others
    // all end at the root, "$root$" through the placeholder configured above and "/tmp/.." only
    // after the path is resolved. Keeping the top, as asked for here, does not make the call
    // acceptable, since the contents would still go.
    for (const char *name : {"", "/", "\\", "//", "/.", "$root$", "/tmp/.."}) EXPECT_EQ(SysDirDelete2(name, 1, 1), ERR_PARAMETER) << name;
    sysdirdelete2_struct p = {"/", 1, 0, 0};
    sysdirdelete2(&p);
    EXPECT_EQ(p.SysDirDelete2, ERR_PARAMETER);
    // Refilling the struct also resets its result field, so the check below cannot pass on the
    // value left by the previous call.
    p = {"", 1, 1, 0};
    sysdirdelete2(&p);
    EXPECT_EQ(p.SysDirDelete2, ERR_PARAMETER);
    EXPECT_TRUE(Exists("stay.txt"));
}

TEST_F(Directories, CopyHonoursOverwriteAndRecursiveAndCopiesLinksAsLinks)
{
    Configure("FilePath=" + dir_ + "\n");
    MkDir("src");
    MkDir("src/sub");
    MkDir("outside");
    WriteFile("outside/big.txt", "outside");
    WriteFile("src/a.txt", "new a");
    WriteFile("src/b.txt", "new b");
    // A leading dash would read as an option if the name were handed to a command line; it has to
    // be copied like any other file.
    WriteFile("src/-n", "dash");
    WriteFile("src/sub/c.txt", "c");
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("src/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", Path("src/rel").c_str()), 0);

    MkDir("dst");
    WriteFile("dst/a.txt", "old a");
    // Destination comes before source. With both flags 0 the existing a.txt keeps its old text,
    // b.txt is added, and sub is left out.
    EXPECT_EQ(SysDirCopy("dst", "src", 0, 0), ERR_OK);
    EXPECT_EQ(ReadFile("dst/a.txt"), "old a");
    EXPECT_EQ(ReadFile("dst/b.txt"), "new b");
    EXPECT_EQ(ReadFile("dst/-n"), "dash");
    EXPECT_FALSE(Exists("dst/sub"));
    // readlink does not terminate the string, hence the zeroed buffer and the size reduced by one.
    char target[256] = {};
    ASSERT_GT(readlink(Path("dst/dirlink").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), Path("outside"));
    struct stat st;
    // lstat looks at the link itself; stat would follow it to a.txt and report a regular file.
    ASSERT_EQ(lstat(Path("dst/rel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Neither deep nor deep/copy exists yet, so the copy has to create the destination with its
    // parent.
    EXPECT_EQ(SysDirCopy("deep/copy", "src", 1, 1), ERR_OK);
    EXPECT_EQ(ReadFile("deep/copy/a.txt"), "new a");
    EXPECT_EQ(ReadFile("deep/copy/sub/c.txt"), "c");
    ASSERT_EQ(lstat(Path("deep/copy/dirlink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    /* a destination inside the source would grow without end */
    EXPECT_EQ(SysDirCopy("src/sub/again", "src", 1, 1), ERR_PARAMETER);
    // The refusal has to come before any work is done, so not even the destination directory may
    // appear.
    EXPECT_FALSE(Exists("src/sub/again"));
    EXPECT_EQ(SysDirCopy("dst2", "missing", 1, 1), ERR_NO_OBJECT);
}

TEST_F(Directories, RenameAndCurrentDirectory)
{
    MkDir("data");
    Configure("FilePath=" + dir_ + "/data\n");
    MkDir("data/old");
    EXPECT_EQ(SysDirRename("old", "new"), ERR_OK);
    EXPECT_TRUE(Exists("data/new"));
    EXPECT_EQ(SysDirRename("", "x"), ERR_PARAMETER);
    char cur[256];
    // Two separate notions of a current directory: after this call SysDirGetCurrent_ reports "/",
    // while SysDirGetCurrent still gives the configured FilePath, with a slash at the end.
    ASSERT_EQ(SysDirSetCurrent_("/"), ERR_OK);
    EXPECT_EQ(SysDirGetCurrent(cur, sizeof(cur)), ERR_OK);
    EXPECT_EQ(std::string(cur), dir_ + "/data/");
    EXPECT_EQ(SysDirGetCurrent_(cur, sizeof(cur)), ERR_OK);
    EXPECT_STREQ(cur, "/");
    EXPECT_EQ(SysDirSetCurrent("x"), ERR_NOTIMPLEMENTED);
    ASSERT_EQ(SysDirSetCurrent_(dir_.c_str()), ERR_OK);
}

TEST_F(Directories, OperatingSystemFunctions)
{
    char entry[8];
    RTS_RESULT r;
    std::string longPath(300, 'a');
    // The result code tells the failures apart: a path of 300 characters gives ERR_BUFFERSIZE, a
    // missing directory ERR_FAILED, both with the invalid handle.
    EXPECT_EQ(SysDirOpen_(longPath.c_str(), nullptr, 0, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFERSIZE);
    EXPECT_EQ(SysDirOpen_(Path("missing").c_str(), entry, sizeof(entry), nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysDirRead_(RTS_INVALID_HANDLE, entry, sizeof(entry), nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysDirClose_(nullptr), ERR_PARAMETER);
    /* the empty path opens the working directory */
    RTS_HANDLE h = SysDirOpen_("", nullptr, 0, nullptr, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysDirClose_(h), ERR_OK);
    EXPECT_EQ(SysDirDelete_(Path("missing").c_str()), ERR_NO_OBJECT);
    EXPECT_EQ(SysDirRename_(Path("missing").c_str(), Path("x").c_str()), ERR_FAILED);
}

TEST_F(Directories, ApplicationFunctionsWorkInTheApplicationDirectory)
{
    MkDir("app");
    // The application directory lies inside the default one, so a check on app/... shows which of
    // the two a relative name was resolved against.
    Configure("FilePath=" + dir_ + "\nIecFilePath=" + dir_ + "/app\n");
    ASSERT_EQ(SysFileBlacklistCreate(), ERR_OK);
    ASSERT_EQ(SysFileAddToBlacklist("private"), ERR_OK);
    // The wrappers take one struct with the arguments in order and the result as its last field,
    // named after the function.
    sysdircreate2_struct c = {"one/two", 1, 0};
    sysdircreate2(&c);
    EXPECT_EQ(c.SysDirCreate2, ERR_OK);
    EXPECT_TRUE(Exists("app/one/two"));
    sysdircreate_struct bad = {"private", 0};
    sysdircreate(&bad);
    EXPECT_EQ(bad.SysDirCreate, ERR_NO_ACCESS_RIGHTS);
    sysdircreate_struct outside = {"/tmp/x", 0};
    sysdircreate(&outside);
    EXPECT_EQ(outside.SysDirCreate, ERR_NO_ACCESS_RIGHTS);
    char cur[256];
    sysdirgetcurrent_struct g = {cur, sizeof(cur), 0};
    sysdirgetcurrent(&g);
    EXPECT_EQ(g.SysDirGetCurrent, ERR_OK);
    EXPECT_EQ(std::string(cur), dir_ + "/app/");
    // From here on relative names start at app/one: the copy below reads app/one/two and writes
    // app/one/copy.
    sysdirsetcurrent_struct s = {"one", 0};
    sysdirsetcurrent(&s);
    EXPECT_EQ(s.SysDirSetCurrent, ERR_OK);
    sysdirgetcurrent(&g);
    EXPECT_EQ(std::string(cur), dir_ + "/app/one/");
    sysdircopy_struct cp = {"copy", "two", 1, 1, 0};
    sysdircopy(&cp);
    EXPECT_EQ(cp.SysDirCopy, ERR_OK);
    EXPECT_TRUE(Exists("app/one/copy"));
    sysdirdelete2_struct d = {"copy", 1, 0, 0};
    sysdirdelete2(&d);
    EXPECT_EQ(d.SysDirDelete2, ERR_OK);
    EXPECT_FALSE(Exists("app/one/copy"));
    // The blacklist was created by this test and not by the fixture, so the test removes it
    // itself; otherwise "private" could stay blocked for later tests.
    SysFileBlacklistDelete();
}

} // namespace
