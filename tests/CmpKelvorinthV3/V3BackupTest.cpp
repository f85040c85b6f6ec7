// Application backup and restore against the python3 controller fake: the description written
// byte for byte with the files under the backup directory, the restore's order of requests, the
// refusals before the controller is reset, listing names that would leave the backup, and the
// common first steps' errors.
#include "V3Fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace v3test;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also fails when the file is missing.
std::string ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates the missing parent directories first, because opening an output stream does not.
// Existing content is replaced.
void WriteAll(const std::string &path, const std::string &data)
{
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary: it is closed at the end of this statement, so the data is in the
    // file before anything reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<long>(data.size()));
}

/* The controller of the backup tests: applications Line1 and Line2, stopped, and their files. */
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"$PlcLogic$/Line1/Line1.app", Content(2500)}, {"$PlcLogic$/Line1/Line1.crc", "crc1"},
    {"$PlcLogic$/Line2/Line2.app", Content(300)},  {"$PlcLogic$/Line2/sub/data.bin", std::string("\0\1\2", 3)},
    {"$PlcLogic$/top.txt", "top"},
};

// Serves both ways: the exact text a backup has to write and the input of the restores that must
// succeed. The file lines follow the order of kFiles, so a change there needs the same change
// here.
const char *const kMetaInfo = "VERSION=2.0\n"
                              "DEVICE_TYPE=4102\n"
                              "DEVICE_ID=268828673\n"
                              "DEVICE_VERSION=50663178\n"
                              "BACKUP_MODE=SIMPLE\n"
                              "[Registered Applications]\n"
                              "OPTIONAL|Line1\n"
                              "OPTIONAL|Line2\n"
                              "[File System]\n"
                              "OPTIONAL|$PlcLogic$/Line1/Line1.app\n"
                              "OPTIONAL|$PlcLogic$/Line1/Line1.crc\n"
                              "OPTIONAL|$PlcLogic$/Line2/Line2.app\n"
                              "OPTIONAL|$PlcLogic$/Line2/sub/data.bin\n"
                              "OPTIONAL|$PlcLogic$/top.txt\n";

// Has no VERSION line, so a test can put its own in front or leave it out.
const char *const kDevice = "DEVICE_TYPE=4102\nDEVICE_ID=268828673\nDEVICE_VERSION=50663178\nBACKUP_MODE=SIMPLE\n";

// Contents go in as hex so that binary data such as the NUL byte in data.bin survives the JSON
// text. Names are inserted as they are, without escaping. An empty list gives "{}".
std::string FilesJson(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string s = "{";
    for (size_t i = 0; i < files.size(); i++)
        s += (i ? ", \"" : "\"") + files[i].first + "\": \"" + Hex(files[i].second) + "\"";
    return s + "}";
}

/* The index of the first request [group, service] in the report's request list at or after
   position from, or -1. */
int RequestIndex(const std::string &report, int group, int service, int from = 0)
{
    // The list ends at the first "]]", and the cut keeps one of the two brackets so that the last
    // pair can still match in full.
    const size_t start = report.find("\"requests\": [");
    const size_t end = report.find("]]", start);
    std::string list = report.substr(start, end - start + 1);
    // The closing bracket is part of the text searched for, so a search for [2, 1] does not stop
    // at [2, 16].
    const std::string want = "[" + std::to_string(group) + ", " + std::to_string(service) + "]";
    int i = 0;
    // The key and the outer bracket take the first 13 characters, so the search from 13 meets the
    // bracket of the first pair, which has index 0. The index counts every pair, also those before
    // from.
    for (size_t p = list.find('[', 13); p != std::string::npos; p = list.find('[', p + 1), i++)
        if (i >= from && list.compare(p, want.size(), want) == 0)
            return i;
    return -1;
}

class V3Backup : public V3Test {
protected:
    void SetUp() override
    {
        // A fatal failure in the base set-up ends this one too. Without the check a plain call
        // would return here and the test would go on with a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(V3Test::SetUp());
        // The counter outlives the single test, so each test of this program run gets its own
        // directory. Removing the directory clears what an earlier run left there.
        static int n = 0;
        dir_ = CryptoApiEnvironment::Dir() + "/bk" + std::to_string(++n);
        fs::remove_all(dir_);
    }
    /* A controller with the two applications and their files; extra scenario keys follow. */
    TestConnection *Controller(const std::string &extra = "", const std::string &core = "3.5.17.0",
                               const std::vector<std::pair<std::string, std::string>> &files = kFiles)
    {
        // The extra keys come last and may repeat one given before them, such as "apps" or
        // "backup". The tests rely on the later one taking effect.
        TestConnection *c = Connect(R"({"apps": [{"name": "Line1", "state": 2}, {"name": "Line2", "state": 2}], "opmode": 1,
                                        "backup": {}, "rts_core": ")" +
                                    core + "\", \"files\": " + FilesJson(files) + extra + "}");
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(c->CreateSession(nullptr, nullptr, nullptr, 0), 0);
        return c;
    }
    /* The backup directory holding the files and the description given. */
    void Prepare(const std::string &metaInfo, const std::vector<std::pair<std::string, std::string>> &files = kFiles)
    {
        // Adds to the directory without emptying it. A test that prepares more than once removes
        // dir_ before each round.
        for (const auto &f : files)
            WriteAll(dir_ + "/" + f.first, f.second);
        WriteAll(dir_ + "/meta.info", metaInfo);
    }
    // Runs one restore from dir_ against a controller that starts without files, so files in its
    // report come from the restore. The call itself has to return 0, and the outcome is the value
    // handed back. The connection is dropped before the report is taken, and the report stays in
    // report_ for the caller.
    RTS_I32 Restore(const std::string &extra = "", RTS_I32 bStart = 0)
    {
        TestConnection *c = Controller(extra, "3.5.17.0", {});
        // 9 is no expected outcome, so a result that was never written shows up.
        RTS_I32 result = 9;
        EXPECT_EQ(c->ApplicationsRestore(dir_.c_str(), bStart, &result), 0);
        conn_.reset();
        report_ = Report();
        return result;
    }
    std::string dir_;
    std::string report_;
};

TEST_F(V3Backup, BackupWritesTheDescriptionAndTheFiles)
{
    TestConnection *c = Controller();
    RTS_I32 result = 9;
    // The third argument asks for the file that is not supported yet: it costs a log line, and the
    // backup still succeeds.
    EXPECT_EQ(c->ApplicationsBackup(dir_.c_str(), 0, 1, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadAll(dir_ + "/meta.info"), kMetaInfo);
    for (const auto &f : kFiles)
        EXPECT_EQ(ReadAll(dir_ + "/" + f.first), f.second) << f.first;
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Stopped Apps : 2 / 2"));
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Consistent Apps : 2 / 2"));
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Verified Apps : 2 / 2"));
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Uploaded files: 5"));
    EXPECT_TRUE(Logged("CPLCComBase3: bCreateTbf not supported yet"));
    EXPECT_TRUE(Logged("CPLCComBase3: <-ApplicationsBackup() successful"));
    conn_.reset();
    const std::string r = Report();
    /* The two retain steps come before the first file is read, without an application. */
    const int save = RequestIndex(r, 2, 54);
    // The search below compares with this index, so a missing save has to end the test here.
    ASSERT_GE(save, 0) << r;
    // [8, 5] is searched from the start of the list, so this is the first file read of the whole
    // run.
    EXPECT_GT(RequestIndex(r, 8, 5), save) << r;
    EXPECT_NE(r.find(R"(["retain_save", null, 1, null, false], ["retain_save", null, 2, null, false])"), std::string::npos) << r;
    // A backup must not send the reset request [1, 4], which belongs to the restore.
    EXPECT_EQ(RequestIndex(r, 1, 4), -1) << r;
}

TEST_F(V3Backup, RestoreRunsItsStepsInOrder)
{
    Prepare(kMetaInfo);
    EXPECT_EQ(Restore("", 1), 0);
    const std::string &r = report_;
    // Each search begins at the index found for the step before it, so the chain proves the order
    // and not just the presence. A step that is missing gives -1 and breaks one of the comparisons
    // below.
    const int reset = RequestIndex(r, 1, 4);
    const int download = RequestIndex(r, 8, 2, reset);
    const int reg = RequestIndex(r, 2, 39, download);
    const int reload = RequestIndex(r, 2, 38, reg);
    const int list = RequestIndex(r, 2, 24, reload);
    const int retain = RequestIndex(r, 2, 55, list);
    const int start = RequestIndex(r, 2, 16, retain);
    EXPECT_TRUE(reset >= 0 && download > reset && reg > download && reload > reg && list > reload && retain > list &&
                start > retain)
        << r;
    // No registration may follow the reload, and no file may be downloaded once the first
    // application is registered.
    EXPECT_EQ(RequestIndex(r, 2, 39, reload), -1) << r;
    EXPECT_EQ(RequestIndex(r, 8, 2, reg), -1) << r;
    EXPECT_NE(r.find(R"(["register", "Line1"], ["register", "Line2"], ["reload", null])"), std::string::npos) << r;
    // The controller started empty, so finding each name with its content shows that the files
    // arrived complete.
    for (const auto &f : kFiles)
        EXPECT_NE(r.find("\"" + f.first + "\": \"" + Hex(f.second) + "\""), std::string::npos) << f.first;
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsRestore(): Downloaded files: 5 / 5"));
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsRestore(): Verified loaded apps: 2 / 2"));
    EXPECT_TRUE(Logged("CPLCComBase3: <-ApplicationsRestore() successful"));
}

TEST_F(V3Backup, ABackupIsRestoredOntoTheSameController)
{
    TestConnection *c = Controller();
    RTS_I32 result = 9;
    EXPECT_EQ(c->ApplicationsBackup(dir_.c_str(), 0, 0, &result), 0);
    EXPECT_EQ(result, 0);
    // Without the third argument set, the line about the unsupported file must not appear.
    EXPECT_FALSE(Logged("not supported yet"));
    conn_.reset();
    Report();
    // Restores from the directory the backup above has just written, not from a prepared one. This
    // shows that the restore accepts what the backup writes.
    EXPECT_EQ(Restore(), 0);
    for (const auto &f : kFiles)
        EXPECT_NE(report_.find("\"" + f.first + "\": \"" + Hex(f.second) + "\""), std::string::npos) << f.first;
    /* A controller without applications counts as all stopped. */
    EXPECT_EQ(Restore(R"(, "apps": [])"), 0);
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsRestore(): Stopped Apps : 0 / 0"));
}

TEST_F(V3Backup, AHostDirectoryThatCannotBeCreatedFailsTheBackup)
{
    // A plain file takes the place of the directory $PlcLogic$, so no directory can be created
    // below it.
    WriteAll(dir_ + "/$PlcLogic$", "a file in the way");
    TestConnection *c = Controller();
    RTS_I32 result = 9;
    // The call still returns 0. The failed directory is reported through the result alone.
    EXPECT_EQ(c->ApplicationsBackup(dir_.c_str(), 0, 0, &result), 0);
    EXPECT_EQ(result, -543);
    EXPECT_TRUE(Logged("Kelvorinth Error: create path "));
    EXPECT_TRUE(Logged("/$PlcLogic$/Line1 failed!"));
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Uploaded files: 0"));
    // The backup must not remove or overwrite the file that blocks it.
    EXPECT_EQ(ReadAll(dir_ + "/$PlcLogic$"), "a file in the way");
}

/* Descriptions the restore refuses before the controller is reset, or reads differently. */
TEST_F(V3Backup, DescriptionsRefusedBeforeTheReset)
{
    // Names a file that Prepare does write, so a row is refused for its own reason and not for
    // this entry. The rows built on kDevice alone have no VERSION line and still get as far as the
    // file check, which gives -543.
    const std::string files = "[File System]\nOPTIONAL|$PlcLogic$/Line1/Line1.app\n";
    struct Case {
        const char *what;
        std::string meta;
        RTS_I32 result;
    } cases[] = {
        {"another device id", "VERSION=2.0\nDEVICE_TYPE=4102\nDEVICE_ID=268828674\nDEVICE_VERSION=1\nBACKUP_MODE=SIMPLE\n" + files, -520},
        {"another device type", "VERSION=2.0\nDEVICE_TYPE=4101\nDEVICE_ID=268828673\nDEVICE_VERSION=1\nBACKUP_MODE=SIMPLE\n" + files, -520},
        {"a newer format", "VERSION=3.0\n" + std::string(kDevice) + files, -546},
        {"a version line behind a byte-order mark", "\xEF\xBB\xBFVERSION=2.0\n" + std::string(kDevice) + files, -520},
        {"another mode", "VERSION=2.0\nDEVICE_TYPE=4102\nDEVICE_ID=268828673\nDEVICE_VERSION=1\nBACKUP_MODE=FULL\n" + files, -536},
        {"an empty description", "", -401},
        {"a file that is not there", std::string(kDevice) + files + "OPTIONAL|$PlcLogic$/Line1/gone.bin\n", -543},
        {"an absolute path", std::string(kDevice) + files + "OPTIONAL|/etc/hostname\n", -543},
        {"a path out of the backup", std::string(kDevice) + files + "OPTIONAL|$PlcLogic$/../../x\n", -543},
        {"a backslash", std::string(kDevice) + files + "OPTIONAL|$PlcLogic$\\Line1\\Line1.app\n", -543},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(dir_);
        Prepare(k.meta);
        // Puts a real file where the path out of the backup leads: dir_/$PlcLogic$/../../x is the
        // x beside dir_. The refusal therefore cannot come from the file being absent.
        WriteAll(fs::path(dir_).parent_path().string() + "/x", "outside");
        EXPECT_EQ(Restore(), k.result);
        // Neither the reset nor a download may have gone out, so the controller keeps what it had.
        EXPECT_EQ(RequestIndex(report_, 1, 4), -1) << report_;
        EXPECT_EQ(RequestIndex(report_, 8, 2), -1) << report_;
    }
    /* No description at all. */
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A missing description gives the same result as an empty one.
    EXPECT_EQ(Restore(), -401);
}

TEST_F(V3Backup, DescriptionsReadTheirOwnWay)
{
    const std::string files = "[File System]\nOPTIONAL|$PlcLogic$/Line1/Line1.app\nOPTIONAL|$PlcLogic$/Line2/Line2.app\n";
    /* A byte-order mark, a format version 2.5, no registered section: the ".app" files name the
       applications to register. */
    for (const std::string &meta : {"\xEF\xBB\xBF" + std::string(kDevice) + files, "VERSION=2.5\n" + std::string(kDevice) + files}) {
        // Emptied for each round, so the second description is not read next to remains of the
        // first.
        fs::remove_all(dir_);
        Prepare(meta);
        EXPECT_EQ(Restore(), 0);
        // The names come from the file names: Line1.app leads to the registration of Line1. The
        // reload follows after both registrations.
        EXPECT_NE(report_.find(R"(["register", "Line1"], ["register", "Line2"], ["reload", null])"), std::string::npos) << report_;
    }
    /* "{COMMENT}" ends the files: what follows is not copied. */
    fs::remove_all(dir_);
    Prepare("VERSION=2.0\n" + std::string(kDevice) + files + "{COMMENT}\nOPTIONAL|$PlcLogic$/top.txt\n");
    EXPECT_EQ(Restore(), 0);
    EXPECT_NE(report_.find("\"$PlcLogic$/Line2/Line2.app\""), std::string::npos) << report_;
    // Prepare did write top.txt to the directory, so its absence here is due to the comment mark
    // and not to a missing file.
    EXPECT_EQ(report_.find("\"$PlcLogic$/top.txt\""), std::string::npos) << report_;
    // The entry behind the mark is missing from the total as well, hence 2 and not 3.
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsRestore(): Downloaded files: 2 / 2"));
}

TEST_F(V3Backup, AnApplicationWithoutItsFileStopsTheBackupBeforeTheRetainSave)
{
    // Works on a copy, since the other tests share kFiles. Line2/sub/data.bin stays in the list,
    // so a directory with other files in it does not count as a verified application.
    auto files = kFiles;
    files.erase(files.begin() + 2); /* Line2.app */
    TestConnection *c = Controller("", "3.5.17.0", files);
    RTS_I32 result = 9;
    EXPECT_EQ(c->ApplicationsBackup(dir_.c_str(), 0, 0, &result), 0);
    EXPECT_EQ(result, -537);
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Verified Apps : 1 / 2"));
    EXPECT_TRUE(Logged("CPLCComBase3: <-ApplicationsBackup() failed, lResult=-537"));
    conn_.reset();
    const std::string r = Report();
    // The check comes before the retain save [2, 54], so a refused backup changes nothing on the
    // controller by that request, and no description is left behind.
    EXPECT_EQ(RequestIndex(r, 2, 54), -1) << r;
    EXPECT_FALSE(fs::exists(dir_ + "/meta.info"));
}

TEST_F(V3Backup, ListingNamesStayInsideTheBackup)
{
    /* Names with separators or dots are skipped, a directory whose value has bit 0x2 is not
       walked, and the walk ends at 32 levels. */
    std::string deep = "$PlcLogic$";
    // Builds 32 directories below $PlcLogic$, which itself counts as a level. The last one is
    // therefore level 33 and lies beyond the limit.
    for (int i = 0; i < 32; i++)
        deep += "/d";
    auto files = kFiles;
    files.push_back({deep + "/too-deep.bin", "x"});
    // Cutting two characters removes the last "/d". The file then lies in level 32, the deepest
    // one still walked.
    files.push_back({deep.substr(0, deep.size() - 2) + "/deepest.bin", "y"});
    files.push_back({"$PlcLogic$/hidden/h.bin", "h"});
    // Each extra entry holds a name, whether it is a directory, and its value. They are listed by
    // the controller in addition to the real files, which is how names that no file could have get
    // into the listing.
    TestConnection *c = Controller(R"(, "backup": {"extra": {"$PlcLogic$": [["..", true, 0], [".", true, 0], ["../escape", false, 0],
                                                     ["a\\b", false, 0], ["hidden", true, 2]]}})",
                                   "3.5.17.0", files);
    RTS_I32 result = 9;
    EXPECT_EQ(c->ApplicationsBackup(dir_.c_str(), 0, 0, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Logged("not usable as a file name: $PlcLogic$/../escape"));
    EXPECT_TRUE(Logged("not usable as a file name: $PlcLogic$/a\\b"));
    EXPECT_TRUE(Logged("directory deeper than 32 levels not walked"));
    EXPECT_EQ(ReadAll(dir_ + "/" + deep.substr(0, deep.size() - 2) + "/deepest.bin"), "y");
    // The directory beyond the limit must not even be created on the host.
    EXPECT_FALSE(fs::exists(dir_ + "/" + deep));
    EXPECT_FALSE(fs::exists(dir_ + "/$PlcLogic$/hidden"));
    const std::string meta = ReadAll(dir_ + "/meta.info");
    EXPECT_EQ(meta.find("escape"), std::string::npos) << meta;
    EXPECT_EQ(meta.find("hidden"), std::string::npos) << meta;
    // The five files of kFiles and deepest.bin make 6. Neither too-deep.bin nor the file in the
    // hidden directory is counted.
    EXPECT_TRUE(Logged("CPLCComBase3: ApplicationsBackup(): Uploaded files: 6"));
    /* Nothing was written beside the backup directory. */
    EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape"));
}

TEST_F(V3Backup, FirstStepsRefuse)
{
    /* Runtime too old, a path that cannot be mapped, applications running, another operating mode. */
    struct Case {
        const char *what;
        // An empty path stands for dir_, and an empty extra keeps the two stopped applications of
        // Controller.
        std::string extra, core, path;
        bool restore;
        RTS_I32 result;
    } cases[] = {
        {"core 3.5.7", "", "3.5.7.9", "", false, -538},
        {"core 3.5.7 restore", "", "3.5.7.9", "", true, -538},
        {"unmappable path", "", "3.5.17.0", std::string(400, 'p'), false, -525},
        {"running applications", R"(, "apps": [{"name": "Line1", "state": 1}, {"name": "Line2", "state": 2}])", "3.5.17.0", "", false, -533},
        {"running applications restore", R"(, "apps": [{"name": "Line1", "state": 1}])", "3.5.17.0", "", true, -533},
        {"operating mode 2", R"(, "opmode": 2)", "3.5.17.0", "", true, -535},
        {"no applications", R"(, "apps": [])", "3.5.17.0", "", false, -515},
    };
    // A valid backup is in place, so a restore row is refused for the condition it names and not
    // for a missing description.
    Prepare(kMetaInfo);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TestConnection *c = Controller(k.extra, k.core);
        const std::string path = k.path.empty() ? dir_ : k.path;
        RTS_I32 result = 9;
        if (k.restore)
            EXPECT_EQ(c->ApplicationsRestore(path.c_str(), 0, &result), 0);
        else
            EXPECT_EQ(c->ApplicationsBackup(path.c_str(), 0, 0, &result), 0);
        EXPECT_EQ(result, k.result);
        conn_.reset();
        const std::string r = Report();
        // Whatever the reason, a refusal has to come before the reset and before the retain save.
        EXPECT_EQ(RequestIndex(r, 1, 4), -1) << r;
        EXPECT_EQ(RequestIndex(r, 2, 54), -1) << r;
    }
    /* Forced, running applications are backed up. */
    fs::remove_all(dir_);
    TestConnection *c = Controller(R"(, "apps": [{"name": "Line1", "state": 1}, {"name": "Line2", "state": 2}])");
    RTS_I32 result = 9;
    // The second argument forces the backup. The description equals the one of stopped
    // applications, so the running state leaves no trace in it.
    EXPECT_EQ(c->ApplicationsBackup(dir_.c_str(), 1, 0, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadAll(dir_ + "/meta.info"), kMetaInfo);
}

} // namespace
