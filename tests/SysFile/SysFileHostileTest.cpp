// Files the gateway writes by itself against planted links and odd file types: the CSV log file is
// never opened through a link, never as a FIFO or directory (and never waits on one), is created
// at most 0644 whatever the umask, and a "$logfiles$" placeholder that leads back to itself is
// reported instead of silently dropping the log.
#include "PathsFixture.h"
#include "SysFileLogBackend.h"
#include "LogInternal.h"
#include "../support/HostileFiles.h"

namespace {

using hostile::InChild;
using hostile::LogLines;
using hostile::LogMark;

// Sets up a situation on disk where the log file should be, opens the CSV backend on it and checks
// both the result and the message that was logged. The fixture starts the logger on top of the
// path tables and takes both down in reverse order. Opening the backend gives a valid handle even
// when the file was refused, so the tests look inside for the file handle. The message count
// starts at a mark taken just before the attempt. The last test exercises SysFileOpenOwn directly.
class SysFileHostile : public PathsFixture {
protected:
    void SetUp() override
    {
        PathsFixture::SetUp();
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        CmpLog__HookFunction(CH_INIT2, 0, 0);
    }

    void TearDown() override
    {
        // The logger has to go while the log component is still running, hence before the exit
        // hooks.
        if (hLog_ != nullptr) LogDelete(hLog_);
        CmpLog__HookFunction(CH_EXIT2, 0, 0);
        CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
        // Comes last, as it releases the path tables that the log files are found through.
        PathsFixture::TearDown();
    }

    // Remembers only the latest logger for TearDown, so a test creates one at most. The name
    // decides the file: "odd" writes odd.csv.
    RTS_HANDLE Logger(const char *name)
    {
        LOG_OPTIONS o = {};
        snprintf(o.szName, sizeof(o.szName), "%s", name);
        o.bEnable = 1;
        o.uFilter = 0x1002F;
        o.iMaxEntries = 20;
        o.iMaxFileSize = 100000;
        o.iMaxFiles = 3;
        RTS_RESULT r;
        hLog_ = LogCreate(&o, &r);
        return hLog_;
    }

    /* Opens the backend and tells whether it got a file. */
    static bool HasFile(RTS_HANDLE hBackend) { return static_cast<CSV_LOG_FILE *>(hBackend)->hFile != RTS_INVALID_HANDLE; }

    RTS_HANDLE hLog_ = nullptr;
};

TEST_F(SysFileHostile, LinksPlantedAtTheLogFileAreRefused)
{
    Configure("");
    // The directory exists, so following the dangling link with a creating open would really
    // produce new.csv and be noticed.
    MkDir("elsewhere");
    WriteFile("victim", "keep me\n");
    struct {
        const char *what;
        std::string target;
    } cases[] = {{"link to a file", Path("victim")}, {"dangling link", Path("elsewhere/new.csv")}};
    RTS_HANDLE hLog = Logger("linked");
    for (auto &c : cases) {
        ASSERT_EQ(symlink(c.target.c_str(), Path("linked.csv").c_str()), 0);
        // Taken before the attempt, so that a message from the previous case is not counted.
        RTS_I64 mark = LogMark();
        RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
        ASSERT_NE(h, RTS_INVALID_HANDLE) << c.what;
        EXPECT_FALSE(HasFile(h)) << c.what;
        CsvLogClose(h);
        EXPECT_EQ(LogLines(mark, "linked.csv is a symbolic link"), 1) << c.what;
        EXPECT_EQ(ReadFile("victim"), "keep me\n") << c.what;
        EXPECT_FALSE(Exists("elsewhere/new.csv")) << c.what;
        // Clears the name for the next case; symlink fails if it is still taken.
        unlink(Path("linked.csv").c_str());
    }
}

TEST_F(SysFileHostile, NewLogFilesAreAtMostReadableByAllWhateverTheUmask)
{
    Configure("");
    RTS_HANDLE hLog = Logger("open");
    // With a umask of 0 nothing is cut from the mode the backend asks for, so the file shows
    // exactly that mode. The umask belongs to the whole process and is put back before any check
    // can leave the test.
    mode_t old = umask(0);
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    umask(old);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_TRUE(HasFile(h));
    CsvLogClose(h);
    struct stat st = {};
    ASSERT_EQ(stat(Path("open.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SysFileHostile, FifosAndDirectoriesAreNeverOpenedAsFiles)
{
    Configure("");
    struct {
        const char *what;
        bool fifo;
        const char *logged;
    } cases[] = {{"FIFO", true, "odd.csv is a FIFO"}, {"directory", false, "odd.csv is a directory"}};
    RTS_HANDLE hLog = Logger("odd");
    for (auto &c : cases) {
        if (c.fifo) {
            ASSERT_EQ(mkfifo(Path("odd.csv").c_str(), 0644), 0);
        } else {
            MkDir("odd.csv");
        }
        // Opening a FIFO may wait for a peer, so this runs in a child where a hang does not hold
        // up the test process. The codes 1 to 4 tell which check failed.
        int code = InChild(
            [&] {
                RTS_I64 mark = LogMark();
                RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
                if (h == RTS_INVALID_HANDLE || HasFile(h)) return 1;
                CsvLogClose(h);
                if (LogLines(mark, c.logged) != 1) return 2;
                /* every access mode answers at once, none waits for a peer */
                for (ACCESS_MODE am = AM_READ; am <= AM_APPEND_PLUS; am++) {
                    // Preset to success, so that an open which fails without setting a reason is
                    // caught as well.
                    RTS_RESULT r = ERR_OK;
                    if (SysFileOpen(Path("odd.csv").c_str(), am, &r) != RTS_INVALID_HANDLE || r != ERR_OPERATION_DENIED) return 3;
                    if (SysFileOpenOwn(Path("odd.csv").c_str(), am, 0600, &r) != RTS_INVALID_HANDLE || r != ERR_OPERATION_DENIED)
                        return 4;
                }
                return 0;
            },
            false, 10);
        EXPECT_EQ(code, 0) << c.what;
        if (c.fifo)
            unlink(Path("odd.csv").c_str());
        else
            rmdir(Path("odd.csv").c_str());
    }
}

TEST_F(SysFileHostile, LogfilesPlaceholderLeadingBackToItselfIsReported)
{
    // The placeholder stands for itself. A logger without a path of its own writes to
    // "$logfiles$/PlcLog.csv", so resolving that name would go round without end if nothing
    // stopped it.
    Configure("PlaceholderFilePath.1=$logfiles$, $logfiles$\n");
    RTS_HANDLE hLog = Logger("PlcLog");
    RTS_I64 mark = LogMark();
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_FALSE(HasFile(h));
    CsvLogClose(h);
    // Exactly one message: the lost log is reported, but not repeatedly.
    EXPECT_EQ(LogLines(mark, "placeholder refers to itself"), 1);
}

TEST_F(SysFileHostile, OwnFilesAreCreatedExclusivelyAndOnlyWhereNothingIs)
{
    Configure("");
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpenOwn("own.dat", AM_WRITE, 0600, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysFileWrite(h, "abc", 3, &r), 3u);
    SysFileClose(h);
    struct stat st = {};
    ASSERT_EQ(stat(Path("own.dat").c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* an existing regular file is rewritten, appended to or read like any other */
    h = SysFileOpenOwn("own.dat", AM_APPEND, 0600, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileWrite(h, "d", 1, &r);
    SysFileClose(h);
    EXPECT_EQ(ReadFile("own.dat"), "abcd");
    /* a file of another user is refused only when asked for */
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(hostile::Nobody(&uid, &gid));
    // Giving a file to another user needs root rights on Linux, so the test stops here without
    // them.
    ASSERT_EQ(chown(Path("own.dat").c_str(), uid, gid), 0);
    h = SysFileOpenOwn("own.dat", AM_READ, 0, &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
    // The flag travels in the same argument as the permission bits of a new file. The plain open
    // just before shows that the file is otherwise readable.
    EXPECT_EQ(SysFileOpenOwn("own.dat", AM_READ, SYSFILE_OWN_USER_ONLY, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OPERATION_DENIED);
    EXPECT_EQ(SysFileOpenOwn("missing.dat", AM_READ, 0, &r), RTS_INVALID_HANDLE);
    // Opening for reading does not create the file, and a missing one is told apart from a refused
    // one.
    EXPECT_EQ(r, ERR_NO_OBJECT);
}

} // namespace
