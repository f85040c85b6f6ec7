// CSV log-file backend of class 260: the file's name, its header blocks, entry lines and rotation
// by size and count or by date, and that a failed rotation keeps every entry in the live file.
#include "PathsFixture.h"
#include "SysFileLogBackend.h"
#include "LogInternal.h"

#include <dirent.h>
#include <utime.h>

#include <set>

namespace {

// Compares log files byte for byte with expected text. Most tests create a logger with chosen
// limits, open the backend for it, write entries through a helper and read the files back after
// closing. Rotation happens when the backend finds the live file larger than its limit, either on
// opening or before an entry is written, and the tests use both occasions. The last two reach the
// backend through the class instance, first by its interface table and then through the logger
// itself, which needs a class lookup put under it.
const std::string kStars = ";****************************************************************\n";

// Spells out the block written at each opening. Apart from the three parameters the values mirror
// the options set by NewLogger, for example the filter 0x1002F as 0x0001002f and 20 entries, so
// both must change together.
std::string LongHeader(const std::string &name, int maxFiles, int maxFileSize)
{
    return kStars + ";<loggername>" + name + "</loggername>\n;<logoptions>\n;\t<enable>1</enable>\n" +
           ";\t<type>normal</type>\n;\t<timestamp>milliseconds</timestamp>\n;\t<deactivatable>1</deactivatable>\n" +
           ";\t<dump>always</dump>\n;\t<filter>0x0001002f<filter>\n;\t<maxentries>20</maxentries>\n" +
           ";\t<maxfiles>" + std::to_string(maxFiles) + "</maxfiles>\n;\t<maxfilesize>" + std::to_string(maxFileSize) +
           "</maxfilesize>\n;</logoptions>\n;<entries>\n;Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\n" +
           ";ClassId: LOG_INFO\t\t=1\n;ClassId: LOG_WARNING\t=2\n;ClassId: LOG_ERROR\t\t=4\n" +
           ";ClassId: LOG_EXCEPTION\t=8\n;ClassId: LOG_DEBUG\t\t=16\n;ClassId: LOG_PRINTF\t=32\n" +
           ";ClassId: LOG_COM\t\t=64\n;</entries>\n" + kStars;
}

// Makes the stamped backup name predictable, 2024-05-01_13.45.07. The clock stands still, so a
// second rotation arrives at the same name.
RTS_RESULT FixedDate(RTC_DATE *d)
{
    *d = RTC_DATE{2024, 5, 1, 13, 45, 7, 0, 3, 122};
    return ERR_OK;
}

class CsvLogTest : public PathsFixture {
protected:
    void SetUp() override
    {
        PathsFixture::SetUp();
        Configure("");
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        CmpLog__HookFunction(CH_INIT2, 0, 0);
    }

    void TearDown() override
    {
        // The date function outlives a test, so a replaced one is taken back here even when the
        // test stopped early.
        CsvLogSetDateFunction(nullptr);
        CmpLog__HookFunction(CH_EXIT2, 0, 0);
        CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
        PathsFixture::TearDown();
    }

    // A limit of 10 bytes makes nearly any existing file rotate on opening, a limit of 0 turns
    // rotation off, and a count of 0 backups selects names with a date. The extra bits are added
    // to the usual options.
    RTS_HANDLE NewLogger(const char *name, RTS_I32 maxFileSize, RTS_I32 maxFiles, RTS_UI32 extra = 0)
    {
        LOG_OPTIONS o = {};
        snprintf(o.szName, sizeof(o.szName), "%s", name);
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TYPE_NORMAL | LOG_OPT_TS_MS | extra;
        o.uFilter = 0x1002F;
        o.iMaxEntries = 20;
        o.iMaxFileSize = maxFileSize;
        o.iMaxFiles = maxFiles;
        RTS_RESULT r;
        return LogCreate(&o, &r);
    }

    // Fixed ids leave only class, text and time to vary. Class 1 with "hello" gives "00000005,
    // 0x00004711, 1, 7, 9, hello".
    static RTS_RESULT Write(RTS_HANDLE hBackend, RTS_HANDLE hLogger, RTS_UI32 cls, const std::string &text, RTS_UI32 ts = 5)
    {
        LOG_ENTRY e = {};
        e.tTimestamp = ts;
        e.CmpId = 0x4711;
        e.iClassId = cls;
        e.iErrorId = 7;
        e.iInfoId = 9;
        snprintf(e.szInfo, sizeof(e.szInfo), "%s", text.c_str());
        // A value the backend does not return here, so a result that was not set shows up in the
        // caller's check.
        RTS_RESULT r = 99;
        EXPECT_EQ(CsvLogWrite(hBackend, hLogger, &e, &r), hBackend);
        return r;
    }

    // Leaves out the configuration file and hidden names, so an expected set lists log files only.
    // A directory that cannot be opened gives an empty set.
    std::set<std::string> Files(const std::string &sub = "")
    {
        std::set<std::string> out;
        DIR *d = opendir(Path(sub).c_str());
        if (d == nullptr)
            return out;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name) != "Gateway.cfg")
                out.insert(e->d_name);
        closedir(d);
        return out;
    }
};

} // namespace

TEST_F(CsvLogTest, HeaderBlockPerOpeningAndEntryLines)
{
    RTS_HANDLE hLog = NewLogger("PlcLog2", 100000, 3);
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(Files(), std::set<std::string>{"PlcLog2.csv"});
    EXPECT_EQ(Write(h, hLog, LOG_INFO, "hello"), ERR_OK);
    EXPECT_EQ(Write(h, hLog, LOG_ERROR, "bad\r\n"), ERR_OK);
    EXPECT_EQ(CsvLogClose(h), ERR_OK);
    const std::string header = LongHeader("PlcLog2", 3, 100000);
    // The class adds its prefix to the text, and the line break that came with the entry is
    // replaced by a single one.
    const std::string lines = "00000005, 0x00004711, 1, 7, 9, hello\n00000005, 0x00004711, 4, 7, 9, **** ERROR: bad\n";
    EXPECT_EQ(ReadFile("PlcLog2.csv"), header + lines);
    /* A restart appends a second block to the same file. */
    h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    EXPECT_EQ(Write(h, hLog, LOG_WARNING, "again"), ERR_OK);
    CsvLogClose(h);
    EXPECT_EQ(ReadFile("PlcLog2.csv"), header + lines + header + "00000005, 0x00004711, 2, 7, 9, !!!! Warning: again\n");
    /* Invalid handles */
    RTS_RESULT r = 0;
    LOG_ENTRY e = {};
    // Writing answers with the handle it was given, here the invalid one, and gives the reason in
    // the result. Closing the invalid handle counts as done.
    EXPECT_EQ(CsvLogWrite(RTS_INVALID_HANDLE, hLog, &e, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(CsvLogClose(RTS_INVALID_HANDLE), ERR_OK);
}

TEST_F(CsvLogTest, FileNames)
{
    // A separator in the logger's name, slash or backslash, keeps the log directory placeholder
    // away. A dot counts as an extension only after the last separator: "a.b\c" gets .csv added,
    // "Mine.log" keeps its own. A path is joined with one slash whether or not it ends in one.
    struct Case {
        const char *logger;
        const char *path;
        const char *file, *ext;
    } cases[] = {
        {"PlcLog", nullptr, "$logfiles$/PlcLog.csv", ".csv"},
        {"logs/app.txt", nullptr, "logs/app.txt", ".txt"},
        {"a.b\\c", nullptr, "a.b\\c.csv", ".csv"},
        {"Mine", "/var/log", "/var/log/Mine.csv", ".csv"},
        {"Mine.log", "/var/log/", "/var/log/Mine.log", ".log"},
    };
    for (const Case &c : cases) {
        LOG_OPTIONS o = {};
        snprintf(o.szName, sizeof(o.szName), "%s", c.logger);
        o.pszPath = const_cast<char *>(c.path);
        char file[CSVLOG_MAX_FILE_NAME + 1], ext[CSVLOG_MAX_FILE_NAME + 1];
        EXPECT_EQ(CsvLogGetFileName(&o, file, sizeof(file), ext, sizeof(ext)), ERR_OK);
        EXPECT_STREQ(file, c.file);
        EXPECT_STREQ(ext, c.ext);
    }
}

TEST_F(CsvLogTest, RotationBySizeAndCount)
{
    MkDir("logs");
    RTS_HANDLE hLog = NewLogger("logs/app.txt", 1200, 3);
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    /* The header is about 700 bytes, each line 47: the file outgrows 1200 bytes after 11 lines. */
    const std::string header = LongHeader("logs/app.txt", 3, 1200);
    std::vector<std::string> expected;
    int entry = 0;
    // The entry number runs on across calls, so each line can be told apart in whichever file it
    // ends up.
    auto writeLines = [&](int n) {
        for (int i = 0; i < n; i++, entry++) {
            char t[32];
            snprintf(t, sizeof(t), "entry number %04d", entry);
            ASSERT_EQ(Write(h, hLog, LOG_INFO, t, (RTS_UI32)entry), ERR_OK);
        }
    };
    // The division rounds down and the 1 adds the line that crosses the limit: 500 free bytes
    // would give 500 / 47 + 1 = 11. That line still goes into the live file, because the size is
    // checked before writing.
    const size_t perFile = (1200 - header.size()) / 47 + 1;
    writeLines((int)perFile);
    EXPECT_EQ(Files("logs"), std::set<std::string>{"app.txt"});
    writeLines(1); /* finds the file larger than 1200 bytes: rotated before it is written */
    EXPECT_EQ(Files("logs"), (std::set<std::string>{"app.txt", "app_0.txt"}));
    std::string rotated = ReadFile("logs/app.txt");
    EXPECT_EQ(rotated.substr(0, header.size()), header);
    // Numbering starts at 0, so the first entry after the rotation carries the number perFile,
    // padded to four digits: 11 is searched as "0011".
    EXPECT_NE(rotated.find("entry number " + std::string(4 - std::to_string(perFile).size(), '0') +
                           std::to_string(perFile)),
              std::string::npos);
    std::string first = ReadFile("logs/app_0.txt");
    EXPECT_EQ(first.substr(0, header.size()), header);
    EXPECT_NE(first.find("entry number 0000"), std::string::npos);
    /* Then _1, _2 and _0 again, the oldest backup being replaced. */
    writeLines((int)perFile);
    writeLines((int)perFile);
    EXPECT_EQ(Files("logs"), (std::set<std::string>{"app.txt", "app_0.txt", "app_1.txt", "app_2.txt"}));
    writeLines((int)perFile);
    EXPECT_EQ(Files("logs").size(), 4u);
    // The fourth rotation went to _0 again and replaced the backup that held the first entries.
    EXPECT_EQ(ReadFile("logs/app_0.txt").find("entry number 0000"), std::string::npos);
    CsvLogClose(h);
    /* No line was lost or split. */
    std::string all = ReadFile("logs/app_1.txt") + ReadFile("logs/app_2.txt") + ReadFile("logs/app_0.txt") +
                      ReadFile("logs/app.txt");
    // Starts at perFile, since the entries before it went away with the replaced backup.
    for (int i = (int)perFile; i < entry; i++) {
        char t[40];
        // The line break belongs to the search text, so a line cut off after its number would not
        // match.
        snprintf(t, sizeof(t), "entry number %04d\n", i);
        EXPECT_NE(all.find(t), std::string::npos) << t;
    }
}

TEST_F(CsvLogTest, NextBackupAfterRestartIsMissingOneElseOldest)
{
    RTS_HANDLE hLog = NewLogger("R", 10, 3);
    auto backupAfterReopen = [&]() {
        RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog); /* the file is over 10 bytes: rotates */
        // Read after the rotation, when the index already points to the backup after the one just
        // used.
        RTS_I32 chosen = static_cast<CSV_LOG_FILE *>(h)->iNextBackup;
        CsvLogClose(h);
        return chosen;
    };
    // 13 bytes, more than the limit of 10, so merely opening the backend rotates it away.
    WriteFile("R.csv", "old contents\n");
    WriteFile("R_0.csv", "zero");
    WriteFile("R_2.csv", "two");
    EXPECT_EQ(backupAfterReopen(), 2); /* R_1 was missing: used, then the index moved on */
    EXPECT_EQ(ReadFile("R_1.csv"), "old contents\n");
    /* All three exist: the one modified longest ago is next. */
    struct utimbuf t0 = {1000, 1000}, t1 = {3000, 3000}, t2 = {2000, 2000};
    // Explicit times, because files written in quick succession could carry the same one. R_0
    // becomes the oldest, is used next and moves the index to 1.
    utime(Path("R_0.csv").c_str(), &t0);
    utime(Path("R_1.csv").c_str(), &t1);
    utime(Path("R_2.csv").c_str(), &t2);
    EXPECT_EQ(backupAfterReopen(), 1);
    // "zero" is gone: R_0 now holds the live file of the previous opening, which began with a
    // header.
    EXPECT_EQ(ReadFile("R_0.csv").substr(0, kStars.size()), kStars);
}

TEST_F(CsvLogTest, DateStampedBackupsAndNoRotation)
{
    CsvLogSetDateFunction(FixedDate);
    // With a count of 0 the backup gets a date instead of a number. The 12 bytes written next
    // exceed the limit of 10, so opening and closing is enough to rotate.
    RTS_HANDLE hLog = NewLogger("D", 10, 0);
    WriteFile("D.csv", "earlier run\n");
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    CsvLogClose(h);
    EXPECT_EQ(ReadFile("D_2024-05-01_13.45.07.csv"), "earlier run\n");
    /* MaxFileSize 0: the file grows without rotation. */
    RTS_HANDLE hLog2 = NewLogger("G", 0, 3);
    h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog2);
    for (int i = 0; i < 50; i++)
        Write(h, hLog2, LOG_INFO, "grow");
    CsvLogClose(h);
    // The 50 entries did not cause a backup although three were allowed: the size of 0 decides.
    EXPECT_FALSE(Exists("G_0.csv"));
}

TEST_F(CsvLogTest, FailedRotationKeepsAppendingToTheLiveFile)
{
    /* The backup name is taken (two rotations within one second): the rename is refused. */
    CsvLogSetDateFunction(FixedDate);
    WriteFile("F_2024-05-01_13.45.07.csv", "an older backup\n");
    RTS_HANDLE hLog = NewLogger("F", 1000, 0);
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    // 40 lines of 39 bytes make 1560, beyond the limit of 1000 even without the header, so a
    // rotation is certainly attempted.
    for (int i = 0; i < 40; i++) {
        char t[32];
        snprintf(t, sizeof(t), "kept %02d", i);
        // The refused rename must not surface as a write error, since the entry itself is kept.
        EXPECT_EQ(Write(h, hLog, LOG_INFO, t), ERR_OK);
    }
    CsvLogClose(h);
    EXPECT_EQ(ReadFile("F_2024-05-01_13.45.07.csv"), "an older backup\n");
    std::string live = ReadFile("F.csv");
    for (int i = 0; i < 40; i++) {
        char t[32];
        snprintf(t, sizeof(t), "kept %02d\n", i);
        EXPECT_NE(live.find(t), std::string::npos) << t;
    }
    // The original start is still there, so the live file was not emptied or begun anew.
    EXPECT_EQ(live.substr(0, kStars.size()), kStars);
}

TEST_F(CsvLogTest, ShortFormatAndFlushOption)
{
    // The short format cuts the header down to the file limits and an entry to time, prefix and
    // text.
    RTS_HANDLE hLog = NewLogger("S", 100000, 3, LOG_OPT_CSV_SHORT | LOG_OPT_FLUSH_EACH_ENTRY);
    RTS_HANDLE h = CsvLogOpen(nullptr, CLASSID_CSysFile, hLog);
    Write(h, hLog, LOG_EXCEPTION, "boom");
    /* Flushed: visible before the file is closed. */
    EXPECT_EQ(ReadFile("S.csv"), kStars + ";<loggername>S</loggername>\n;<logoptions>\n;\t<maxfiles>3</maxfiles>\n" +
                                     ";\t<maxfilesize>100000</maxfilesize>\n;</logoptions>\n" + kStars +
                                     "00000005, #### Exception: boom\n");
    CsvLogClose(h);
}

TEST_F(CsvLogTest, InstanceOffersTheBackend)
{
    RTS_RESULT r = 99;
    void *pInst = SysFile__CreateInstance(CLASSID_CSysFile, &r);
    ASSERT_NE(pInst, nullptr);
    typedef void *(*PF_QUERY)(void *, ITFID, RTS_RESULT *);
    // Takes the query function from the fifth pointer of the instance, so this depends on the
    // order of the fields at its start.
    PF_QUERY query = reinterpret_cast<PF_QUERY>(static_cast<void **>(pInst)[4]);
    auto *pItf = static_cast<ILogBackend *>(query(pInst, ITFID_ILogBackend, &r));
    ASSERT_NE(pItf, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(pItf->pInstance, pInst);
    RTS_HANDLE hLog = NewLogger("Itf", 100000, 3);
    // Opening takes the instance, while writing and closing take the handle that opening returned.
    RTS_HANDLE h = pItf->pfOpen(pInst, CLASSID_CSysFile, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    LOG_ENTRY e = {};
    strcpy(e.szInfo, "via table");
    e.iClassId = LOG_INFO;
    EXPECT_EQ(pItf->pfWrite(h, hLog, &e, &r), h);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(pItf->pfClose(h), ERR_OK);
    EXPECT_NE(ReadFile("Itf.csv").find(", via table\n"), std::string::npos);
    EXPECT_EQ(SysFile__DeleteInstance(pInst), ERR_OK);
}

namespace {

/* The class lookup of the component manager, for class 260 only. */
RTS_HANDLE CreateByClass(CLASSID cls, RTS_RESULT *pResult)
{
    // Any other class gives null and leaves the result variable untouched.
    return cls == CLASSID_CSysFile ? SysFile__CreateInstance(cls, pResult) : nullptr;
}
RTS_RESULT DeleteByClass(CLASSID, RTS_HANDLE h) { return SysFile__DeleteInstance(h); }

/* Puts the class lookup under the logger for one test. */
struct ClassLookup {
    ClassLookup()
    {
        // Starts from the services in use, so only creating and deleting instances change.
        LogServices s = g_logSvc;
        s.pfCreateInstance = CreateByClass;
        s.pfDeleteInstance2 = DeleteByClass;
        LogSetServices(&s);
    }
    // Runs when the test body ends, also after a failed ASSERT, and thus before TearDown stops the
    // log component.
    ~ClassLookup() { LogSetServices(nullptr); }
};

} // namespace

/* The logger makes the class 260 instance itself and keeps the backend's class id and handle in the
   instance's head; the instance's own reference count and tables stay intact. */
TEST_F(CsvLogTest, LoggerKeepsBackendStateInTheInstanceHead)
{
    ClassLookup lookup;
    RTS_HANDLE hLog = NewLogger("HeadLog", 100000, 1, LOG_OPT_DUMP_ALWAYS);
    ASSERT_EQ(LogRegisterBackend(hLog, CLASSID_CSysFile), ERR_OK);
    // The first registered backend sits in slot 0. The test looks into the logger's own record
    // because the interface pointer is kept there.
    ILogBackend *pItf = static_cast<LOG_LOGGER *>(hLog)->backends[0].pIBackend;
    ASSERT_NE(pItf, nullptr);
    ASSERT_NE(pItf, RTS_INVALID_HANDLE);
    auto *pHead = static_cast<CLASS_INSTANCE_HEAD *>(pItf->pInstance);
    ASSERT_NE(pHead, nullptr);
    EXPECT_EQ(pHead->ulReserved, 0u);
    EXPECT_EQ(pHead->iRefCount, 1) << "one reference, from the query for the backend";
    EXPECT_EQ(pHead->ClassId, CLASSID_CSysFile);
    ASSERT_NE(pHead->hObject, RTS_INVALID_HANDLE);
    // The name is kept with its placeholder; it is not replaced by the resolved path.
    EXPECT_STREQ(static_cast<CSV_LOG_FILE *>(pHead->hObject)->szFileName, "$logfiles$/HeadLog.csv");

    /* The query answers the same table again and counts a second reference. */
    RTS_RESULT r = 99;
    EXPECT_EQ(pHead->QueryInterface(pHead, ITFID_ILogBackend, &r), pItf);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(pItf->pInstance, pHead);
    EXPECT_EQ(pHead->iRefCount, 2);
    // Release returns the references that remain: the query raised the count to 2, and this brings
    // it back to the logger's own.
    EXPECT_EQ(pHead->Release(pHead), 1);
    // Asking for the base interface gives the instance itself and counts as well, so it needs its
    // own release.
    EXPECT_EQ(pHead->QueryInterface(pHead, ITFID_IBase, &r), pHead);
    EXPECT_EQ(pHead->Release(pHead), 1);

    /* Entries reach the file through the handle kept in the head. */
    EXPECT_EQ(LogAdd(hLog, 0x4711, LOG_INFO, 0, 0, "kept in the head"), ERR_OK);
    // Read while the backend is still registered, so the entry was written out without waiting for
    // a close.
    EXPECT_NE(ReadFile("HeadLog.csv").find(", kept in the head\n"), std::string::npos);
    EXPECT_EQ(LogUnregisterBackend(hLog, CLASSID_CSysFile), ERR_OK);
}
