// Resolution of names against the tables and the access rules: placeholders, patterns, the default
// directory, configuration files, the Force flags, the blacklist, the online checks, and the
// functions for application code that go through them.
#include "PathsFixture.h"

#include <vector>

namespace {

using Resolution = PathsFixture;

struct Case {
    std::string name;
    std::string expected;
};

// Resolve gives either the path or, on failure, a text such as "<39>", so one table can hold good
// and refused names. The name is added to the message because all cases share this line.
void ExpectAll(const std::vector<Case> &cases, RTS_I32 table = SYSFILE_TABLE_FILEPATH)
{
    for (const Case &c : cases) EXPECT_EQ(PathsFixture::Resolve(c.name, table), c.expected) << "name: " << c.name;
}

TEST_F(Resolution, NamesAgainstTheFilePathTable)
{
    const std::string d = dir_ + "/data/";
    // The first FilePath is the default directory, the next ones apply only to matching names.
    // "rel" is relative and is joined to the default directory. "$nested$" refers to another
    // placeholder, so "$nested$/f" becomes "$abs$/inner/f" and then "/mnt/abs/inner/f".
    Configure("FilePath=" + dir_ + "/data\nFilePath.1=" + dir_ + "/data/cfg, *.cfg, *.ini\nFilePath.2=rel, special.bin\n"
              "PlaceholderFilePath=/mnt/abs/, $abs$\nPlaceholderFilePath.1=$abs$/inner, $nested$\n");
    // Patterns must match the whole name: a.cfgx does not match *.cfg. A name with a percent sign
    // comes back unchanged, without the default directory. So do configuration file names, which
    // are recognised by their last part in any case, also with an underscore added or in place of
    // the last letter; "Ga_" is too far from that and is an ordinary name.
    ExpectAll({
        {"", d},
        {"a.cfg", d + "cfg/a.cfg"},
        {"a.ini", d + "cfg/a.ini"},
        {"a.cfgx", d + "a.cfgx"},
        {"b.txt", d + "b.txt"},
        {"noext", d + "noext"},
        {"special.bin", d + "rel/special.bin"},
        {"./x/y.txt", d + "x/y.txt"},
        {"x/y.txt", d + "x/y.txt"},
        {d + "x.txt", d + "x.txt"},
        {"/tmp/z.txt", "/tmp/z.txt"},
        {"a\\b.txt", d + "a/b.txt"},
        {"50%.txt", "50%.txt"},
        {"$PlcLogic$/app.txt", d + "PlcLogic/app.txt"},
        {"$cert$/import/a.crl", d + "cert/import/a.crl"},
        {"$projectarchive$/p.zip", d + "PlcLogic/p.zip"},
        {"$logfiles$/x.csv", d + "x.csv"},
        {"$.pki$/own/key", d + ".pki/own/key"},
        {"$abs$/f", "/mnt/abs/f"},
        {"$nested$/f", "/mnt/abs/inner/f"},
        {"visu/a.png", d + "visu/a.png"},
        {"./visu/a.png", d + "visu/a.png"},
        {"visu/sub/a.png", d + "visu/sub/a.png"},
        {"PelmoraControl.cfg", "PelmoraControl.cfg"},
        {"some/dir/PELMORACONTROL.CFG", "some/dir/PELMORACONTROL.CFG"},
        {"Gateway.cfg", "Gateway.cfg"},
        {"Gateway.cfg_", "Gateway.cfg_"},
        {"Gateway.cf_", "Gateway.cf_"},
        {"Ga_", d + "Ga_"},
    });
}

TEST_F(Resolution, VisuNamesFollowTheVisuPlaceholder)
{
    Configure("FilePath=" + dir_ + "\nPlaceholderFilePath=/srv/web, $visu$\n");
    // Only a file directly below visu/ is redirected, whatever the case and with or without "./".
    // A deeper path or a directory that merely starts with the same letters goes to the default
    // directory.
    ExpectAll({
        {"visu/a.png", "/srv/web/a.png"},
        {"VISU/a.png", "/srv/web/a.png"},
        {"./visu/a.png", "/srv/web/a.png"},
        {"visu/sub/a.png", dir_ + "/visu/sub/a.png"},
        {"visual/a.png", dir_ + "/visual/a.png"},
    });
}

TEST_F(Resolution, WithoutTablesNamesAreUsedAsGiven)
{
    SysFileReleasePathTables();
    // Without tables not even placeholders are replaced. After Configure("") the built-in ones are
    // known again, so the same name gives "PlcLogic/x", still relative because no FilePath is set.
    EXPECT_EQ(Resolve("$PlcLogic$/x"), "$PlcLogic$/x");
    EXPECT_EQ(Resolve(""), "");
    Configure("");
    /* no default directory: relative names stay relative */
    EXPECT_EQ(Resolve(""), "");
    EXPECT_EQ(Resolve("a.txt"), "a.txt");
    EXPECT_EQ(Resolve("$PlcLogic$/x"), "PlcLogic/x");
}

TEST_F(Resolution, ForceFlagsRefuseNamesOutsideAndClearTheOutput)
{
    Configure("FilePath=" + dir_ + "/data\nForceFilePath=1\nPlaceholderFilePath=/mnt/ext, $ext$\n");
    // ".." is refused even where the path would stay inside data, as in x/../y. A percent sign,
    // let through without the flag, is refused too. Absolute names pass if they lie below a
    // FilePath or a placeholder directory, as /mnt/ext/f does.
    ExpectAll({
        {"/tmp/z.txt", "<39>"},
        {dir_ + "/data/x/../y", "<39>"},
        {"x/../../y", "<39>"},
        {"a%b", "<39>"},
        {dir_ + "/data/in.txt", dir_ + "/data/in.txt"},
        {"/mnt/ext/f", "/mnt/ext/f"},
        {"rel.txt", dir_ + "/data/rel.txt"},
    });
    char out[32];
    // Filled with a non-zero value so that the check below proves the whole buffer is cleared, not
    // just its first byte.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(FileGetPath("/tmp/z.txt", 0, out, sizeof(out), SYSFILE_TABLE_FILEPATH), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), '\0'));
}

TEST_F(Resolution, IecTableTakesTheApplicationDirectoryAndForceIecFilePath)
{
    Configure("FilePath=" + dir_ + "\nIecFilePath=" + dir_ + "/app\n");
    char out[256];
    struct IecCase {
        const char *name;
        RTS_RESULT result;
        std::string expected;
    };
    // The last two names are refused although no Force key is set, so for this table the
    // restriction is on by default. A placeholder is resolved from the FilePath directory, not
    // from app, and Z4.dat also goes there.
    const IecCase cases[] = {
        {"a.txt", ERR_OK, dir_ + "/app/a.txt"},
        {"Z4.dat", ERR_OK, dir_ + "/Z4.dat"},
        {"$PlcLogic$/a.txt", ERR_OK, dir_ + "/PlcLogic/a.txt"},
        {"/etc/passwd", ERR_NO_ACCESS_RIGHTS, ""},
        {"../secret", ERR_NO_ACCESS_RIGHTS, ""},
    };
    for (const IecCase &c : cases) {
        EXPECT_EQ(SysFileGetIecPath2(c.name, SYSFILE_PATHKIND_FULL, out, sizeof(out)), c.result) << c.name;
        // The buffer is shared by all cases, so the empty text expected after a refusal shows that
        // the previous path was wiped.
        EXPECT_EQ(std::string(out), c.expected) << c.name;
    }
    /* the file-operation table knows nothing of the application directory */
    EXPECT_EQ(Resolve("a.txt"), dir_ + "/a.txt");
    EXPECT_EQ(Resolve("/etc/passwd"), "/etc/passwd");
}

TEST_F(Resolution, DirectoryPartAndTooLongOutputs)
{
    Configure("FilePath=" + dir_ + "\n");
    char out[256];
    // SysFileGetPath gives only the directory part, with its closing slash; the full path needs
    // SysFileGetPath2 with SYSFILE_PATHKIND_FULL.
    EXPECT_EQ(SysFileGetPath("sub/a.txt", out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir_ + "/sub/");
    EXPECT_EQ(SysFileGetPath2("sub/a.txt", SYSFILE_PATHKIND_FULL, out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), dir_ + "/sub/a.txt");
    char small[8];
    EXPECT_EQ(SysFileGetFullPath("a.txt", small, sizeof(small)), ERR_BUFFERSIZE);
    // Unlike a refused name, a path that is too long leaves a cut but terminated text: 7
    // characters in 8 bytes.
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
    /* the empty name always reports 0 */
    EXPECT_EQ(SysFileGetFullPath("", small, sizeof(small)), ERR_OK);
    EXPECT_EQ(FileGetPath(nullptr, 0, out, sizeof(out), SYSFILE_TABLE_FILEPATH), ERR_PARAMETER);
    /* a file operation on a name whose full path does not fit is refused, not cut */
    std::string longName(2000, 'a');
    RTS_RESULT r;
    EXPECT_EQ(SysFileOpen(longName.c_str(), AM_WRITE, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFERSIZE);
}

TEST_F(Resolution, SelfReferencingPlaceholdersFail)
{
    // One placeholder refers to itself, two refer to each other. "$loop$/f" becomes "$loop$/x/f",
    // then "$loop$/x/x/f" and so on, so replacement has to stop with an error instead of running
    // on.
    Configure("FilePath=" + dir_ + "\nPlaceholderFilePath=$loop$/x, $loop$\nPlaceholderFilePath.1=$b$, $a$\n"
              "PlaceholderFilePath.2=$a$/, $b$\n");
    for (const char *name : {"$loop$/f", "$a$/f", "$b$/f"}) {
        char out[256];
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(FileGetPath(name, 0, out, sizeof(out), SYSFILE_TABLE_FILEPATH), ERR_OVERFLOW) << name;
        EXPECT_EQ(out[0], 0);
    }
    RTS_RESULT r;
    // File operations pass on the error from resolving the name and do not open anything.
    EXPECT_EQ(SysFileOpen("$a$/f", AM_WRITE, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OVERFLOW);
}

TEST_F(Resolution, VolatilePlaceholderIsCheckedWithItsRealPath)
{
    MkDir("data");
    MkDir("vol");
    // By its text "$vol$/out/passwd" lies inside the placeholder directory, but the link leads to
    // /etc. Only a check of the real path can refuse it, while in.txt beside it stays allowed.
    ASSERT_EQ(symlink("/etc", Path("vol/out").c_str()), 0);
    WriteFile("vol/in.txt", "x");
    Configure("FilePath=" + dir_ + "/data\nForceFilePath=1\nPlaceholderFilePath=" + dir_ + "/vol, $vol$\n"
              "PlaceholderFilePath.Volatile=1\n");
    EXPECT_EQ(Resolve("$vol$/in.txt"), dir_ + "/vol/in.txt");
    EXPECT_EQ(Resolve("$vol$/out/passwd"), "<39>");
    /* no directory is created inside a Volatile placeholder */
    RTS_RESULT r;
    EXPECT_EQ(SysFileOpen("$vol$/new/f.txt", AM_WRITE, &r), RTS_INVALID_HANDLE);
    EXPECT_FALSE(Exists("vol/new"));
}

TEST_F(Resolution, ConfigurationFileReferencesMapToTheirPath)
{
    Configure("FilePath=" + dir_ + "/data\n", "[CmpSettings]\nFileReference.0=" + dir_ + "/split.cfg, SectionA\n"
              "FileReference=" + dir_ + "/split.cfg, SectionA\n");
    // A file named in a FileReference counts as a configuration file. With a directory part, its
    // name leads to the referenced path whatever that directory is, and an added underscore is
    // kept. The bare name is returned unchanged.
    EXPECT_EQ(Resolve("./split.cfg"), dir_ + "/split.cfg");
    EXPECT_EQ(Resolve("x/split.cfg_"), dir_ + "/split.cfg_");
    EXPECT_EQ(Resolve("split.cfg"), "split.cfg");
    EXPECT_EQ(SysFileIsConfigurationFile("any/SPLIT.CFG", nullptr), 1);
}

TEST_F(Resolution, Blacklist)
{
    // The list outlives a single test, so this one starts by removing it and removes it again at
    // the end.
    SysFileBlacklistDelete();
    EXPECT_EQ(SysFileAddToBlacklist("x"), ERR_NOTINITIALIZED);
    EXPECT_EQ(SysFileIsBlacklisted("x"), ERR_NOTINITIALIZED);
    /* the configuration file is blacklisted even before the list exists */
    EXPECT_EQ(SysFileIsBlacklisted("dir/pelmoracontrol.cfg"), ERR_OK);
    Configure("FilePath=" + dir_ + "\n");
    ASSERT_EQ(SysFileBlacklistCreate(), ERR_OK);
    EXPECT_EQ(SysFileAddToBlacklist("$.pki$/own/key"), ERR_OK);
    EXPECT_EQ(SysFileAddToBlacklist("$.pki$/own/key"), ERR_DUPLICATE);
    EXPECT_EQ(SysFileAddToBlacklist(""), ERR_PARAMETER);
    EXPECT_EQ(SysFileAddToBlacklist(std::string(300, 'a').c_str()), ERR_NOBUFFER);
    struct BlCase {
        std::string name;
        RTS_RESULT result;
    };
    // ERR_OK means blacklisted and ERR_FAILED means not. An entry matches if it occurs anywhere in
    // the name, ignoring case and slash direction, and it holds for the placeholder form as well
    // as for the resolved path. Configuration files match without being added.
    const BlCase cases[] = {
        {"$.pki$/own/key", ERR_OK},
        {"$.PKI$/OWN/KEY/x", ERR_OK},
        {dir_ + "/.pki/own/key", ERR_OK},
        {dir_ + "\\.pki\\own\\key", ERR_OK},
        {"$.pki$/own/cert", ERR_FAILED},
        {"Gateway.cfg", ERR_OK},
        {"Gateway.cfg_", ERR_OK},
        {"", ERR_PARAMETER},
    };
    for (const BlCase &c : cases) EXPECT_EQ(SysFileIsBlacklisted(c.name.c_str()), c.result) << c.name;
    SysFileBlacklistDelete();
}

TEST_F(Resolution, OnlineChecks)
{
    MkDir("data");
    Configure("FilePath=" + dir_ + "/data\nPlaceholderFilePath=/mnt/tmp, $tmp$\nPlaceholderFilePath.Temporary=1\n"
              "PlaceholderFilePath.1=/mnt/fixed, $fixed$\n");
    // For both checks ERR_OK means that access is denied and ERR_FAILED that it is not.
    struct OnlineCase {
        std::string name;
        RTS_RESULT read, modify;
    };
    /* ForceOnlineFilePath and DenyOnlineAccessCfgFile are on by default */
    const OnlineCase cases[] = {
        /* the modify check knows only the placeholder directories */
        {dir_ + "/data/a.txt", ERR_FAILED, ERR_OK},
        {"/etc/passwd", ERR_OK, ERR_OK},
        {"rel/a.txt", ERR_FAILED, ERR_FAILED},
        {"rel/../../../etc/passwd", ERR_OK, ERR_OK},
        {dir_ + "/data/../../etc", ERR_OK, ERR_OK},
        {"a%s", ERR_OK, ERR_FAILED},
        {"/mnt/fixed", ERR_FAILED, ERR_OK},
        {"/mnt/fixed/f", ERR_FAILED, ERR_FAILED},
        {"/mnt/tmp", ERR_FAILED, ERR_FAILED},
        {"x/Gateway.cfg", ERR_OK, ERR_FAILED},
    };
    // The two checks differ on purpose-built names: a%s and x/Gateway.cfg are denied for reading
    // only, and /mnt/fixed itself for modifying only, while a file inside it is allowed for both.
    // The directory of a Temporary placeholder may also be modified.
    for (const OnlineCase &c : cases) {
        EXPECT_EQ(SysFileIsOnlineAccessDenied(c.name.c_str()), c.read) << c.name;
        EXPECT_EQ(SysFileIsOnlineModifyAccessDenied(c.name.c_str()), c.modify) << c.name;
    }
    EXPECT_EQ(SysFileIsOnlineAccessDenied(nullptr), ERR_PARAMETER);
    // With both keys set to 0 the names denied above are let through, and even ".." no longer
    // stops a modification.
    Configure("FilePath=" + dir_ + "/data\nForceOnlineFilePath=0\nDenyOnlineAccessCfgFile=0\n");
    EXPECT_EQ(SysFileIsOnlineAccessDenied("/etc/passwd"), ERR_FAILED);
    EXPECT_EQ(SysFileIsOnlineAccessDenied("Gateway.cfg"), ERR_FAILED);
    EXPECT_EQ(SysFileIsOnlineModifyAccessDenied("../x"), ERR_FAILED);
}

TEST_F(Resolution, ApplicationFunctionsUseTheBlacklistAndTheApplicationDirectory)
{
    MkDir("app");
    Configure("FilePath=" + dir_ + "\nIecFilePath=" + dir_ + "/app\n");
    ASSERT_EQ(SysFileBlacklistCreate(), ERR_OK);
    ASSERT_EQ(SysFileAddToBlacklist("secret"), ERR_OK);
    RTS_RESULT r = ERR_FAILED;
    // The struct carries arguments and result: the call fills in the handle and writes the error
    // code through the pointer. The relative name ends up in app, not in the FilePath directory.
    sysfileopen_struct open = {"out.txt", AM_WRITE, &r, RTS_INVALID_HANDLE};
    sysfileopen(&open);
    ASSERT_NE(open.SysFileOpen, RTS_INVALID_HANDLE);
    SysFileClose(open.SysFileOpen);
    EXPECT_TRUE(Exists("app/out.txt"));

    struct AppCase {
        const char *name;
        RTS_RESULT result;
    };
    const AppCase cases[] = {
        {"Gateway.cfg", ERR_NO_ACCESS_RIGHTS},
        {"my_secret.txt", ERR_NO_ACCESS_RIGHTS},
        {"/etc/hostname", ERR_NO_ACCESS_RIGHTS},
        {"../escape.txt", ERR_NO_ACCESS_RIGHTS},
        {"missing.txt", ERR_NO_OBJECT},
    };
    // missing.txt separates the two kinds of failure: it passes the access rules and fails only
    // because the file does not exist. The others are refused before that matters.
    for (const AppCase &c : cases) {
        sysfileopen_struct o = {c.name, AM_READ, &r, nullptr};
        sysfileopen(&o);
        EXPECT_EQ(o.SysFileOpen, RTS_INVALID_HANDLE) << c.name;
        EXPECT_EQ(r, c.result) << c.name;
        sysfiledelete_struct d = {c.name, 0};
        sysfiledelete(&d);
        EXPECT_NE(d.SysFileDelete, ERR_OK) << c.name;
    }
    // The delete attempt in the loop above must not have removed the file.
    EXPECT_TRUE(Exists("Gateway.cfg"));
    // Here the forbidden name is the target, so both names of a rename are checked, not only the
    // source.
    sysfilerename_struct rn = {"out.txt", "Gateway.cfg", 0};
    sysfilerename(&rn);
    EXPECT_EQ(rn.SysFileRename, ERR_NO_ACCESS_RIGHTS);
    // Starts at 1 so that the expected 0 proves the refused call resets the count.
    RTS_UI64 copied = 1;
    // The target comes first and the source second: this would read the configuration file, and no
    // copy.txt may be left behind.
    sysfilecopy_struct cp = {"copy.txt", "Gateway.cfg", &copied, 0};
    sysfilecopy(&cp);
    EXPECT_EQ(cp.SysFileCopy, ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(copied, 0u);
    EXPECT_FALSE(Exists("app/copy.txt"));
    SysFileBlacklistDelete();
}

TEST_F(Resolution, RelativeNamesThatLookLikeOptionsAreCopiedAsFiles)
{
    /* no default directory: the copy program gets the names as they are, relative */
    Configure("");
    WriteFile("-v", "from dash v");
    RTS_UI64 copied = 0;
    // Target first, then source. If either name were taken as an option, no file called "--help"
    // would appear. The names stay relative, so the working directory must be the one that
    // WriteFile and ReadFile use.
    EXPECT_EQ(SysFileCopy("--help", "-v", &copied), ERR_OK);
    EXPECT_EQ(ReadFile("--help"), "from dash v");
    // The length of "from dash v" in bytes.
    EXPECT_EQ(copied, 11u);
}

} // namespace
