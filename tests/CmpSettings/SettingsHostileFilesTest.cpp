// The settings store against hostile or careless file systems: files that exist but cannot be
// read, write-backs that fail, configuration files reached through links, planted links and
// temporary files of other users, FIFOs and directories named as settings files. Cases that need
// an ordinary user run in a child that drops to "nobody"; every case runs under a time limit.
#include <gtest/gtest.h>

#include "CmpSettings.h"
#include "SettingsOnline.h"
#include "../support/HostileFiles.h"
#include "../support/TempDir.h"
#include "../SysSem/LogProbe.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using hostile::InChild;
using hostile::LogLines;
using hostile::LogMark;

// Runs the settings store in a temporary directory of its own and judges it by result codes, by
// the files left behind and by the log lines written after a mark. SetUp makes that directory
// current and starts the store through its entry function, keeping the hook that TearDown uses to
// shut it down. Where a case needs another user, a process limit or a time limit, its calls run in
// a child. The child returns 0 or the number of the step that failed, and the parent then inspects
// the files.
class SettingsHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.Dir().empty());
        ASSERT_TRUE(hostile::Nobody(&nobodyUid_, &nobodyGid_));
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        // The settings files refer to each other by bare names such as split.cfg. With the working
        // directory and the configuration's directory being the same, these names stay inside the
        // temporary directory.
        ASSERT_EQ(chdir(tmp_.Dir().c_str()), 0);
        LogProbeInit();
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(CmpSettings__Entry(&rec), ERR_OK);
        hook_ = rec.pfHookFunction;
    }

    void TearDown() override
    {
        // The store is shut down while the directory still exists. The working directory is then
        // put back before tmp_ is destroyed along with the fixture.
        hook_(CH_EXIT_SYSTEM, 0, 0);
        EXPECT_EQ(chdir(oldCwd_), 0);
    }

    std::string Path(const std::string &name) const { return tmp_.Path(name); }
    void Write(const std::string &name, const std::string &text, mode_t mode = 0644) const { tmp_.Write(name, text, mode); }
    std::string Read(const std::string &name) const { return tmp_.Read(name); }
    bool Exists(const std::string &name) const { return tmp_.Exists(name); }

    /* Hands the directory and the named files to "nobody". */
    void GiveToNobody(std::initializer_list<const char *> names) const
    {
        // The directory changes hands too, because a write-back creates a temporary file beside
        // the target and so needs write access there. Changing the owner takes root rights.
        ASSERT_EQ(chown(tmp_.Dir().c_str(), nobodyUid_, nobodyGid_), 0);
        for (const char *n : names) ASSERT_EQ(chown(Path(n).c_str(), nobodyUid_, nobodyGid_), 0) << n;
    }

    mode_t Mode(const std::string &name) const
    {
        struct stat st = {};
        stat(Path(name).c_str(), &st);
        // Keeps the permission bits and drops the file type. A file that is not there gives 0,
        // since st starts zeroed.
        return st.st_mode & 07777;
    }

    bool IsLink(const std::string &name) const
    {
        struct stat st = {};
        // lstat looks at the link itself. stat would follow it and report the target, so no link
        // would ever be seen.
        return lstat(Path(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    TempDir tmp_{"settghostile"};
    uid_t nobodyUid_ = 0;
    gid_t nobodyGid_ = 0;
    char oldCwd_[4096] = {};
    PF_HOOK_FUNCTION hook_ = nullptr;
};

std::string Value(const char *section, const char *key)
{
    char buf[128];
    RTS_I32 len = sizeof(buf);
    // There is no default text, so a missing key shows up as its result code in angle brackets,
    // "<1>" for code 1.
    RTS_RESULT r = SettgGetStringValue(section, key, buf, &len, nullptr, 0);
    return r == ERR_OK ? std::string(buf) : "<" + std::to_string(r) + ">";
}

TEST_F(SettingsHostile, SplitFileThatCannotBeReadKeepsItsText)
{
    const std::string split = "[Shared]\nk=split\n";
    // Mode 0200 lets the owner write but not read. Root would read it all the same, so the check
    // has to run as an ordinary user.
    Write("split.cfg", split, 0200);
    Write("Gateway.cfg", "[CmpSettings]\nFileReference.1=split.cfg, Shared,Extra\n[C]\na=1\n");
    GiveToNobody({"split.cfg", "Gateway.cfg"});
    int code = InChild(
        [&] {
            RTS_I64 mark = LogMark();
            if (SettgSetDatabaseName(Path("Gateway.cfg").c_str()) != ERR_OK) return 1;
            // Only the section kept in the split file is lost; the main file still answers for C.
            if (Value("Shared", "k") != "<1>" || Value("C", "a") != "1") return 2;
            /* a write that the split file would serve goes nowhere near it */
            SettgSetIntValue("Extra", "n", 1, 10);
            // Still one line after the load, two reads and a write, so the message is not repeated
            // for each access.
            return LogLines(mark, "split.cfg cannot be read") == 1 ? 0 : 3;
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Read("split.cfg"), split);
    EXPECT_EQ(Mode("split.cfg"), 0200u);
    EXPECT_FALSE(Exists("split.cfg_"));
}

TEST_F(SettingsHostile, ConfigurationThatCannotBeReadIsNeverReplacedByTheTemplate)
{
    Write("Gateway.cfg", "[C]\na=mine\n", 0200);
    // A readable template lies ready, so only the rule that an existing configuration is never
    // replaced keeps it from being used.
    Write("Master.cfg", "[C]\na=template\n");
    GiveToNobody({"Gateway.cfg"});
    int code = InChild(
        [&] {
            RTS_I64 mark = LogMark();
            // The load fails although the file exists, and the log gives the reason.
            if (SettgSetDatabaseName(Path("Gateway.cfg").c_str()) != ERR_NO_OBJECT) return 1;
            return LogLines(mark, "Gateway.cfg cannot be read") == 1 ? 0 : 2;
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Read("Gateway.cfg"), "[C]\na=mine\n");
}

TEST_F(SettingsHostile, WriteBackReplacesAFileItsWriterCannotRead)
{
    Write("Gateway.cfg", "[C]\na=1\n");
    GiveToNobody({"Gateway.cfg"});
    int code = InChild(
        [&] {
            if (SettgSetDatabaseName(Path("Gateway.cfg").c_str()) != ERR_OK) return 1;
            // The mode changes after the load, so the store already has the text. The write then
            // has to succeed without reading the file again.
            chmod(Path("Gateway.cfg").c_str(), 0200);
            return SettgSetIntValue("C", "a", 2, 10) == ERR_OK ? 0 : 2;
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Read("Gateway.cfg"), "[C]\na=2\n");
    // The replaced file keeps its unusual mode and does not get the default one of a new file.
    EXPECT_EQ(Mode("Gateway.cfg"), 0200u);
    EXPECT_FALSE(Exists("Gateway.cfg_"));
}

TEST_F(SettingsHostile, FailedWriteBackKeepsTheFileAndSaysSoOnce)
{
    const std::string text = "[C]\na=1\n; a comment long enough to pass the size limit of the first case\n";
    struct {
        const char *what;
        bool unprivileged;
        std::function<void()> arrange; /* run in the child before the write */
    } cases[] = {
        {"full disk", false,
         [] {
             // Going over the size limit normally ends the process with this signal. When it is
             // ignored, the write fails with an error, which the store can handle.
             signal(SIGXFSZ, SIG_IGN);
             // The text is far longer than 16 bytes, so writing it anew must fail part of the way,
             // as on a full disk.
             struct rlimit rl = {16, 16};
             setrlimit(RLIMIT_FSIZE, &rl);
         }},
        {"read-only directory", true, [] {}},
    };
    for (auto &c : cases) {
        Write("Gateway.cfg", text);
        if (c.unprivileged) {
            /* the file is the child's, the directory it lies in is not */
            ASSERT_EQ(chown(Path("Gateway.cfg").c_str(), nobodyUid_, nobodyGid_), 0);
            // The child cannot create or rename anything in a directory it does not own, even
            // though it may write to the file itself.
            ASSERT_EQ(chmod(tmp_.Dir().c_str(), 0755), 0);
        }
        int code = InChild(
            [&] {
                if (SettgSetDatabaseName(Path("Gateway.cfg").c_str()) != ERR_OK) return 1;
                // Called after the load, so the trouble hits the write alone. It happens in the
                // child, so the limit does not outlast the case.
                c.arrange();
                RTS_I64 mark = LogMark();
                if (SettgSetStringValue("C", "a", "a-longer-value", 100) == ERR_OK) return 2;
                return LogLines(mark, "Gateway.cfg could not be written") == 1 ? 0 : 3;
            },
            c.unprivileged);
        EXPECT_EQ(code, 0) << c.what;
        // The old content must be complete, so a new text may take the file's place only once it
        // has been written in full.
        EXPECT_EQ(Read("Gateway.cfg"), text) << c.what;
        EXPECT_FALSE(Exists("Gateway.cfg_")) << c.what;
    }
}

TEST_F(SettingsHostile, FilesReachedThroughLinksAreWrittenThroughThem)
{
    ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
    Write("real/main.cfg", "[CmpSettings]\nFileReference.1=split.cfg, Split\n[C]\na=1\n");
    Write("real/split.cfg", "[Split]\nb=1\n");
    ASSERT_EQ(symlink(Path("real/main.cfg").c_str(), Path("Gateway.cfg").c_str()), 0);
    // One link has an absolute target and the other a relative one, which counts from the
    // directory the link lies in. Both forms have to be followed.
    ASSERT_EQ(symlink("real/split.cfg", Path("split.cfg").c_str()), 0);
    ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("C", "a", 2, 10), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("Split", "b", 3, 10), ERR_OK);
    // Renaming a temporary file onto the link's own name would turn the link into a regular file.
    // The new text has to go to the target.
    for (const char *link : {"Gateway.cfg", "split.cfg"}) EXPECT_TRUE(IsLink(link)) << link;
    EXPECT_EQ(Read("real/main.cfg"), "[CmpSettings]\nFileReference.1=split.cfg, Split\n[C]\na=2\n");
    EXPECT_EQ(Read("real/split.cfg"), "[Split]\nb=3\n");
    // Looks beside the links and beside their targets, as a temporary file could be left in either
    // place.
    for (const char *temp : {"Gateway.cfg_", "split.cfg_", "real/main.cfg_", "real/split.cfg_"}) EXPECT_FALSE(Exists(temp)) << temp;
}

TEST_F(SettingsHostile, LeftOverTemporaryFileIsTakenOverOnlyWhenItIsARegularFileOfOurs)
{
    struct {
        const char *what;
        bool link;
        const char *logged;
    } cases[] = {{"link", true, "is a symbolic link"}, {"file of another user", false, "belongs to another user"}};
    for (auto &c : cases) {
        // Written in both cases, though only the first points a link at it. Its content has to
        // stay the same either way.
        Write("secret", "[C]\na=secret\n", 0600);
        if (c.link) {
            ASSERT_EQ(symlink(Path("secret").c_str(), Path("Gateway.cfg_").c_str()), 0);
        } else {
            Write("Gateway.cfg_", "[C]\na=planted\n");
            ASSERT_EQ(chown(Path("Gateway.cfg_").c_str(), nobodyUid_, nobodyGid_), 0);
        }
        RTS_I64 mark = LogMark();
        // There is no Gateway.cfg, only the temporary file that an interrupted write-back could
        // have left. It is refused, so there is nothing to load.
        EXPECT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_NO_OBJECT) << c.what;
        EXPECT_EQ(LogLines(mark, c.logged), 1) << c.what;
        EXPECT_FALSE(Exists("Gateway.cfg")) << c.what;
        EXPECT_EQ(Read("secret"), "[C]\na=secret\n") << c.what;
        // The refused file stays as it was found: a link is still a link and a regular file is
        // still regular.
        EXPECT_EQ(IsLink("Gateway.cfg_"), c.link) << c.what;
        // Clears the name for the next case, which would otherwise start with the link still in
        // place.
        unlink(Path("Gateway.cfg_").c_str());
    }
}

TEST_F(SettingsHostile, TemplateCopyIsAnnouncedAndNeverMadeThroughALink)
{
    Write("Master.cfg", "[C]\na=template\n");
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
    // The target does not exist but its directory does, so creating a file through the link would
    // work. A refusal can therefore come only from the check for a link.
    ASSERT_EQ(symlink(Path("elsewhere/target.cfg").c_str(), Path("Gateway.cfg").c_str()), 0);
    RTS_I64 mark = LogMark();
    EXPECT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_NO_OBJECT);
    EXPECT_FALSE(Exists("elsewhere/target.cfg"));
    EXPECT_EQ(LogLines(mark, "is a symbolic link"), 1);
    EXPECT_TRUE(IsLink("Gateway.cfg"));

    unlink(Path("Gateway.cfg").c_str());
    // A new mark, so that lines of the refused attempt are not counted for the second one.
    mark = LogMark();
    // The same call now succeeds, because with the link removed the name is free and the template
    // can be copied.
    ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
    EXPECT_EQ(Value("C", "a"), "template");
    EXPECT_EQ(LogLines(mark, "running on a copy of Master.cfg"), 1);
}

TEST_F(SettingsHostile, FifosAndDirectoriesNamedAsSettingsFilesAreRefusedWithoutWaiting)
{
    struct {
        const char *what;
        bool fifo;
        bool split;
        const char *logged;
    } cases[] = {
        {"FIFO as configuration", true, false, "is a FIFO"},
        {"directory as configuration", false, false, "is a directory"},
        {"FIFO as split file", true, true, "is a FIFO"},
        {"directory as split file", false, true, "is a directory"},
    };
    for (auto &c : cases) {
        // In the split cases the main file is good and only the file it refers to is odd. In the
        // others the configuration itself is.
        std::string odd = c.split ? "odd.cfg" : "Gateway.cfg";
        if (c.split) Write("Gateway.cfg", "[CmpSettings]\nFileReference.1=odd.cfg, Odd\n[C]\na=1\n");
        if (c.fifo) {
            ASSERT_EQ(mkfifo(Path(odd).c_str(), 0644), 0);
        } else {
            ASSERT_EQ(mkdir(Path(odd).c_str(), 0755), 0);
        }
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
        // limit of 10 makes such a wait a failure and not a hang.
        int code = InChild(
            [&] {
                RTS_I64 mark = LogMark();
                RTS_RESULT r = SettgSetDatabaseName(Path("Gateway.cfg").c_str());
                // An odd split file costs only its own sections, so the load succeeds and C stays
                // readable. An odd main file leaves nothing to load.
                if (r != (c.split ? ERR_OK : ERR_NO_OBJECT)) return 1;
                if (c.split && Value("C", "a") != "1") return 2;
                return LogLines(mark, c.logged) == 1 ? 0 : 3;
            },
            false, 10);
        EXPECT_EQ(code, 0) << c.what;
        // lstat gives the kind without opening the entry, so a FIFO does not block the check. The
        // kind must be the same as before.
        struct stat st = {};
        ASSERT_EQ(lstat(Path(odd).c_str(), &st), 0);
        EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << c.what;
        EXPECT_FALSE(Exists(odd + "_")) << c.what;
        // unlink does not remove a directory, so that case needs rmdir. The names are used again
        // by later cases.
        if (c.fifo)
            unlink(Path(odd).c_str());
        else
            rmdir(Path(odd).c_str());
        // Only the split cases still have this file; for the others the call fails and its result
        // does not matter.
        unlink(Path("Gateway.cfg").c_str());
    }
}

// Needs no fixture, as the answer depends on the section and the key alone and no settings are
// loaded.
TEST(SettingsOnlineGuard, LoggerKeysAreNotWrittenOnline)
{
    struct {
        const char *section;
        const char *key;
        // Compared directly with the return value, so the function has to answer exactly 1 or 0.
        RTS_I32 guarded;
    } cases[] = {
        {"CmpLog", "Logger.0.Name", 1},
        {"cmplog", "Logger.12.name", 1},
        {"CmpLog", "Logger.1.Backend.0.ClassId", 1},
        {"CmpLog", "Logger.1.Backend.3.Anything", 1},
        {"SysFile", "PlaceholderFilePath.2", 1}, /* where "$logfiles$" lies */
        {"CmpLog", "Logger.0.Filter", 1},
        {"CmpLog", "Logger.0.MaxEntries", 1},
        {"CmpLog", "Logger.Name", 1},
        {"CmpLog", "CmpGateway.Mask", 1},
        {"Other", "Logger.0.Name", 0},
        {"CmpSocketCanDrv", "InterfaceName", 1},
        {"CmpSocketCanDrv", "ScriptPath", 1},
        {"CmpSocketCanDrv", "scriptname", 1},
        {"CmpSocketCanDrv", "ResetCommand", 1},
        {"CmpSocketCanDrv", "AsyncSend", 1},
        {"CmpSocketCanDrv", "Timestamps", 0},
        {"CmpSocketCanDrv", "ErrorMask", 1},
        {"CmpKelvorinth", "ScrambleKey", 1},
        {"AnySection", "x.ProxyPassword", 1}, /* a secret, in any section */
        {"CpAccept", "Answer", 0},
    };
    // "cmplog" and "scriptname" show that letter case is ignored. The section counts as well:
    // Logger.0.Name is guarded in CmpLog but not in Other, while ProxyPassword is guarded in a
    // section of any name.
    for (auto &c : cases) EXPECT_EQ(SettgOnlineIsGuardedKey(c.section, c.key), c.guarded) << c.section << " " << c.key;
}

} // namespace
