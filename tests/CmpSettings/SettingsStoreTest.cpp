// The settings store on real files in a temporary directory: typed access, write-back that keeps
// everything it does not change, recovery of an interrupted write, write protection, split files,
// update brackets, reloading and the refusal of input that would damage the file.
#include <gtest/gtest.h>

#include "CmpSettings.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "../support/TempDir.h"
#include "../support/BackToStart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

namespace {

// Each test runs in a temporary directory of its own, with a freshly entered settings component
// and no component manager. SetUp makes that directory the current one and keeps the hook function
// from the component's init record. Most tests write Gateway.cfg, load it through Open and then
// compare results, the file's bytes or its inode. TearDown drives the component's exit through the
// hook and compares the pools with the start point taken in SetUp.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        // Relative names in the tests, such as "Gateway" or the split.cfg inside a FileReference
        // entry, resolve against this directory.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The start point has to precede the component's entry, so that whatever the component
        // takes from here on counts in the comparison in TearDown.
        startPoint_.Take();
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(CmpSettings__Entry(&rec), ERR_OK);
        // SetUp runs no hook phase. A test that needs one calls the hook itself, as the event test
        // does with CH_INIT2 and CH_EXIT2.
        hook_ = rec.pfHookFunction;
    }

    void TearDown() override
    {
        // A test that stops at a failed assertion can leave update brackets open. The loop after
        // the exit hook ends them until the counter is 0; otherwise the next test's writes would
        // still be deferred.
        hook_(CH_EXIT_SYSTEM, 0, 0);
        while (SettgGetAccessCounter_(nullptr) > 0) SettgEndUpdate();
        startPoint_.ExpectPoolsBack();
        EXPECT_EQ(chdir(oldCwd_), 0);
    }

    std::string Path(const std::string &name) const { return tmp_.Path(name); }
    void WriteFile(const std::string &name, const std::string &text, mode_t mode = 0644) const { tmp_.Write(name, text, mode); }
    std::string ReadFile(const std::string &name) const { return tmp_.Read(name); }
    bool Exists(const std::string &name) const { return tmp_.Exists(name); }

    // The result of stat is not looked at, so call this for files the test knows to exist.
    struct stat Stat(const std::string &name) const
    {
        struct stat st = {};
        stat(Path(name).c_str(), &st);
        return st;
    }

    // Returns the result of loading, so that a test can stop when its starting file was not
    // accepted.
    RTS_RESULT Open(const std::string &text)
    {
        WriteFile("Gateway.cfg", text);
        return SettgSetDatabaseName(Path("Gateway.cfg").c_str());
    }

    // A failed read comes back as its result number in angle brackets, for example "<1>" for
    // ERR_FAILED. One string comparison thus covers both value and result, and the "<default>"
    // text itself is not returned for a missing key.
    std::string GetString(const char *section, const char *key)
    {
        char buf[256];
        RTS_I32 len = sizeof(buf);
        RTS_RESULT r = SettgGetStringValue(section, key, buf, &len, "<default>", 0);
        return r == ERR_OK ? std::string(buf) : "<" + std::to_string(r) + ">";
    }

    TempDir tmp_{"settgtest"};
    // Initialised from tmp_, so tmp_ must stay declared before it.
    std::string dir_ = tmp_.Dir();
    char oldCwd_[4096];
    PF_HOOK_FUNCTION hook_ = nullptr;
    support::StartPoint startPoint_;
};

TEST_F(SettingsStore, IntegerTextsReadAsTheConventionsSay)
{
    ASSERT_EQ(Open("[C]\nhex=0x1F\ndec=31\nupper=0X1F\ntrail=12abc\nmixed=10 (0x0A)\nneg=-7\nlong=" + std::string(60, '1') + "\n"), ERR_OK);
    // Expected readings: 0x1F is 16 + 15 = 31, but with a capital X reading stops after the 0.
    // Trailing text is ignored, so 12abc gives 12. "10 (0x0A)" gives 16, which is 10 taken as
    // hexadecimal. The text of 60 digits fails and yields the default instead of a cut number.
    struct {
        const char *key;
        RTS_RESULT result;
        RTS_I32 value;
    } cases[] = {{"hex", 0, 31}, {"dec", 0, 31}, {"upper", 0, 0}, {"trail", 0, 12}, {"mixed", 0, 16},
                 {"neg", 0, -7}, {"long", 1, 99}, {"missing", 1, 99}};
    for (auto &c : cases) {
        // Starts at 0 rather than 99, so that 99 after a failing read proves the default was
        // stored.
        RTS_I32 v = 0;
        EXPECT_EQ(SettgGetIntValue("C", c.key, &v, 99, 0), c.result) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    RTS_I32 v = 0;
    // A missing section and a null section behave like a missing key: ERR_FAILED, with the default
    // stored. The defaults 5 and 6 differ so that the second call has to store its own.
    EXPECT_EQ(SettgGetIntValue("Other", "hex", &v, 5, 0), ERR_FAILED);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(SettgGetIntValue(nullptr, "hex", &v, 6, 0), ERR_FAILED);
    EXPECT_EQ(v, 6);
}

TEST_F(SettingsStore, IntegersAreWrittenInTheirBaseAndOnlyWhenTheyDiffer)
{
    ASSERT_EQ(Open("[C]\na=1\n"), ERR_OK);
    // Base 16 is written with a small 0x and capital digits.
    EXPECT_EQ(SettgSetIntValue("C", "a", 255, 16), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=0xFF\n");
    // Negative numbers in base 16 appear as their 32-bit pattern, so -1 becomes eight F digits and
    // must read back as -1.
    EXPECT_EQ(SettgSetIntValue("C", "a", -1, 16), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=0xFFFFFFFF\n");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, -1);
    // Base 2 has no prefix: 5 is stored as 101, and nothing in the file tells that it is binary.
    // Base 7 is not among the bases written, so -12 appears in decimal and not as -15.
    EXPECT_EQ(SettgSetIntValue("C", "b", 5, 2), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("C", "c", -12, 7), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=0xFFFFFFFF\nb=101\nc=-12\n");

    /* the same value again: the file is not rewritten */
    struct stat before = Stat("Gateway.cfg");
    // A rewrite puts a new file in place of the old one, which would change the inode. Both calls
    // store text equal to what is there; base 10 gives the same "-12" that base 7 did.
    EXPECT_EQ(SettgSetIntValue("C", "c", -12, 10), ERR_OK);
    EXPECT_EQ(SettgSetStringValue("C", "a", "0xFFFFFFFF", 100), ERR_OK);
    struct stat after = Stat("Gateway.cfg");
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SettingsStore, WriteBackKeepsCommentsUnknownSectionsAndOrderByteForByte)
{
    // Mixes CRLF and LF line ends, a commented key, quotes, blanks around the equals sign and a
    // last line without a line end, so that any normalising during write-back shows up.
    const std::string original =
        "; gateway configuration\r\n"
        "[Unknown]\r\n"
        "Zeta=1 ; keep me\r\n"
        "Alpha = \"two words\"\r\n"
        "\r\n"
        "[C]\n"
        ";a=commented\n"
        "a=1\n"
        "b=x\n"
        "\n"
        "[Tail]\n"
        "\tz=9";
    ASSERT_EQ(Open(original), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("C", "a", 2, 10), ERR_OK);
    std::string expected = original;
    // The search includes the line break because "a=1" alone would first match inside "Zeta=1".
    // Adding 1 steps over that break, and 3 is the length of "a=1".
    expected.replace(expected.find("\na=1") + 1, 3, "a=2");
    EXPECT_EQ(ReadFile("Gateway.cfg"), expected);

    EXPECT_EQ(SettgSetStringValue("C", "new", "v", 1), ERR_OK);
    // A new key goes behind the last key of its section, before the blank line; 4 is the length of
    // "b=x\n".
    expected.insert(expected.find("b=x\n") + 4, "new=v\n");
    EXPECT_EQ(ReadFile("Gateway.cfg"), expected);
    // The lookup ignores case and drops the blanks, the quotes and the carriage return, although
    // the file keeps them all.
    EXPECT_EQ(GetString("Unknown", "alpha"), "two words");
    EXPECT_FALSE(Exists("Gateway.cfg_"));
}

TEST_F(SettingsStore, TemporaryFileOfAnInterruptedWriteIsTakenOver)
{
    // Only the temporary file exists, as after a stop between removing the old file and renaming
    // the new one. Loading renames it, so the main name exists afterwards.
    WriteFile("Gateway.cfg_", "[C]\na=recovered\n");
    ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
    EXPECT_EQ(GetString("C", "a"), "recovered");
    EXPECT_TRUE(Exists("Gateway.cfg"));
    EXPECT_FALSE(Exists("Gateway.cfg_"));
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=recovered\n");
}

TEST_F(SettingsStore, StaleTemporaryFileBesideAnIntactFileIsIgnored)
{
    WriteFile("Gateway.cfg_", "[C]\na=partial");
    ASSERT_EQ(Open("[C]\na=good\n"), ERR_OK);
    EXPECT_EQ(GetString("C", "a"), "good");
    // The leftover temporary file must not block the next write, which replaces it and leaves none
    // behind.
    EXPECT_EQ(SettgSetStringValue("C", "a", "better", 6), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=better\n");
    EXPECT_FALSE(Exists("Gateway.cfg_"));
}

TEST_F(SettingsStore, WriteProtectedFileIsNeverTouched)
{
    // The protection is a setting inside the file itself, so it takes effect with the load.
    const std::string text = "[CmpSettings]\nIsWriteProtected=1\n[C]\na=1\n";
    ASSERT_EQ(Open(text), ERR_OK);
    struct stat before = Stat("Gateway.cfg");
    EXPECT_EQ(SettgSetIntValue("C", "a", 2, 10), ERR_PERMISSION_DENIED);
    EXPECT_EQ(SettgSetIntValue("C", "new", 2, 10), ERR_PERMISSION_DENIED);
    EXPECT_EQ(SettgSetIntValue("D", "new", 2, 10), ERR_PERMISSION_DENIED);
    EXPECT_EQ(SettgRemoveKey("C", "a"), ERR_PERMISSION_DENIED);
    EXPECT_EQ(SettgClearComponent("C"), ERR_PERMISSION_DENIED);
    // Even a bracket without changes reports the refusal at its end.
    SettgBeginUpdate();
    EXPECT_EQ(SettgEndUpdate(), ERR_PERMISSION_DENIED);
    struct stat after = Stat("Gateway.cfg");
    EXPECT_EQ(ReadFile("Gateway.cfg"), text);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The inode alone would miss a write in place, so the modification time is compared too.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_FALSE(Exists("Gateway.cfg_"));
}

TEST_F(SettingsStore, UnwritableFileCountsAsWriteProtected)
{
    /* refused by the system, or for the superuser by the write-protect emulation of file opens */
    WriteFile("Gateway.cfg", "[C]\na=1\n", 0444);
    // Loading a read-only file succeeds; the refusal comes with the first write.
    ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("C", "a", 2, 10), ERR_PERMISSION_DENIED);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=1\n");
}

TEST_F(SettingsStore, InputThatWouldChangeTheFileStructureIsRefused)
{
    const std::string text = "[C]\na=1\n";
    ASSERT_EQ(Open(text), ERR_OK);
    // Values may not hold control characters, brackets, semicolons or quotes, and a key may not
    // hold an equals sign either. "x\ny=2" would otherwise add a key y, and the section "C]\n[D"
    // would open a section D.
    struct {
        const char *section;
        const char *key;
        const char *value;
    } cases[] = {
        {"C", "a", "x\ny=2"}, {"C", "a", "tab\there"}, {"C", "a", "cr\r"}, {"C", "a", "x]"}, {"C", "a", "[x"},
        {"C", "a", "semi;colon"}, {"C", "a", "quo\"te"}, {"C", "a", "del\x7f"}, {"C", "k\ninjected", "1"},
        {"C", "k=v", "1"}, {"C", "[k]", "1"}, {"C]\n[D", "k", "1"}, {"C\n", "k", "1"}, {"C]", "k", "1"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(SettgSetStringValue(c.section, c.key, c.value, 100), ERR_NOT_SUPPORTED) << c.section << "/" << c.key;
        EXPECT_EQ(ReadFile("Gateway.cfg"), text);
    }
    // With length 1 just the "x" is taken, so the bracket behind it is not checked.
    EXPECT_EQ(SettgSetStringValue("C", "a", "x]", 1), ERR_OK) << "only the given length counts";
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=x\n");
}

TEST_F(SettingsStore, StringReadsReportSizesAndCuts)
{
    ASSERT_EQ(Open("[C]\ns=abcdef\n"), ERR_OK);
    RTS_I32 len = 0;
    // A null buffer asks for the size: six characters and the terminator make 7.
    EXPECT_EQ(SettgGetStringValue("C", "s", nullptr, &len, nullptr, 0), ERR_OK);
    EXPECT_EQ(len, 7);
    char buf[4];
    len = sizeof(buf);
    // The length now reports the characters copied, without the terminator: 3 in a buffer of 4.
    EXPECT_EQ(SettgGetStringValue("C", "s", buf, &len, nullptr, 0), ERR_BUFFERSIZE);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(len, 3);
    len = sizeof(buf);
    // A default is cut by the same rule, and ERR_BUFFERSIZE then takes the place of the result for
    // a missing key.
    EXPECT_EQ(SettgGetStringValue("C", "missing", buf, &len, "defaults", 0), ERR_BUFFERSIZE);
    EXPECT_STREQ(buf, "def");
    len = 0;
    // A size query for a missing key gives the size of the default, 4 + 1, together with
    // ERR_FAILED.
    EXPECT_EQ(SettgGetStringValue("C", "missing", nullptr, &len, "dflt", 0), ERR_FAILED);
    EXPECT_EQ(len, 5);
    len = 0;
    EXPECT_EQ(SettgGetStringValue("C", "s", buf, &len, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(SettgGetStringValue(nullptr, "s", buf, &len, nullptr, 0), ERR_PARAMETER);
}

TEST_F(SettingsStore, WideStringsRoundTripIncludingSeparators)
{
    ASSERT_EQ(Open("[C]\n"), ERR_OK);
    // Holds a semicolon, a quote, a backslash and the euro sign. The narrow setter refuses the
    // first two, so the wide one has to store them in an escaped form.
    const std::u16string value = u"pa;ss\"w\\rd \u20ac";
    const auto *w = reinterpret_cast<const RTS_WCHAR *>(value.c_str());
    EXPECT_EQ(SettgSetWStringValue("C", "w", w, 100), ERR_OK);
    RTS_WCHAR buf[64];
    // Lengths of wide strings count characters, not bytes.
    RTS_I32 len = 64;
    EXPECT_EQ(SettgGetWStringValue("C", "w", buf, &len, nullptr, 0), ERR_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buf), static_cast<size_t>(len)), value);
    len = 0;
    EXPECT_EQ(SettgGetWStringValue("C", "w", nullptr, &len, nullptr, 0), ERR_OK);
    // A size query includes the terminator, giving 13 for these 12 characters, while a completed
    // read reports 12.
    EXPECT_EQ(len, static_cast<RTS_I32>(value.size() + 1));
    len = 3;
    EXPECT_EQ(SettgGetWStringValue("C", "w", buf, &len, nullptr, 0), ERR_BUFFERSIZE);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(buf[2], 0);

    // Brackets are refused here as well, although semicolons and quotes pass.
    const std::u16string bracket = u"a]b";
    EXPECT_EQ(SettgSetWStringValue("C", "w", reinterpret_cast<const RTS_WCHAR *>(bracket.c_str()), 10), ERR_NOT_SUPPORTED);
    // 0xD800 opens a surrogate pair, but 0x62 cannot close it, so the text is not valid UTF-16.
    const RTS_WCHAR lone[] = {0x61, 0xD800, 0x62, 0};
    EXPECT_EQ(SettgSetWStringValue("C", "w", lone, 10), ERR_INVALID_ENCODING);
    len = 64;
    // Both refused writes must have left the earlier value in place.
    EXPECT_EQ(SettgGetWStringValue("C", "w", buf, &len, nullptr, 0), ERR_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buf), static_cast<size_t>(len)), value);
}

TEST_F(SettingsStore, UpdateBracketsDeferWritesUntilTheOutermostEnd)
{
    ASSERT_EQ(Open("[C]\na=1\n"), ERR_OK);
    EXPECT_EQ(SettgEndUpdate(), ERR_NOTINITIALIZED);
    SettgBeginUpdate();
    SettgBeginUpdate();
    EXPECT_EQ(SettgSetIntValue("C", "a", 2, 10), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("C", "b", 3, 10), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=1\n");
    /* a reload inside the bracket does not throw the pending changes away */
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 0, 1), ERR_OK);
    EXPECT_EQ(v, 2);
    // The inner end lowers the count from 2 to 1 and writes nothing; the next one brings it to 0
    // and writes both keys.
    EXPECT_EQ(SettgEndUpdate(), ERR_PENDING);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=1\n");
    EXPECT_EQ(SettgEndUpdate(), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=2\nb=3\n");
    EXPECT_EQ(SettgEndUpdate(), ERR_NOTINITIALIZED);
}

TEST_F(SettingsStore, ReloadSeesChangesAndAVanishedMainFileChangesNothing)
{
    ASSERT_EQ(Open("[C]\na=1\n"), ERR_OK);
    // Changes the file behind the store's back. With 0 as last argument a read answers from
    // memory, with 1 it loads the file again first.
    WriteFile("Gateway.cfg", "[C]\na=5\n");
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 0, 1), ERR_OK);
    EXPECT_EQ(v, 5);
    unlink(Path("Gateway.cfg").c_str());
    // 77 is neither the value nor the default, so it shows that a failed reload stores nothing at
    // all. Memory still holds 5 afterwards.
    v = 77;
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 0, 1), ERR_NO_OBJECT);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 5);
}

TEST_F(SettingsStore, MissingConfigurationIsCopiedFromTheTemplate)
{
    WriteFile("Master.cfg", "[C]\na=template\n");
    // The name is given without an extension; the store adds .cfg and then fills the missing file
    // from Master.cfg.
    ASSERT_EQ(SettgSetDatabaseName("Gateway"), ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=template\n");
    EXPECT_EQ(GetString("C", "a"), "template");
    char name[64];
    EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "Gateway.cfg");
    EXPECT_EQ(SettgGetDatabaseName(name, 4), ERR_BUFFERSIZE);
}

TEST_F(SettingsStore, WithoutAnyConfigurationReadsGiveDefaultsAndWritesFail)
{
    EXPECT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_NO_OBJECT);
    EXPECT_FALSE(Exists("Gateway.cfg"));
    RTS_I32 v = 0;
    // With no database loaded, even a read asking for a reload ends in ERR_FAILED and the default.
    // The ERR_NO_OBJECT of a vanished file needs an earlier load.
    EXPECT_EQ(SettgGetIntValue("C", "a", &v, 42, 1), ERR_FAILED);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(SettgSetIntValue("C", "a", 1, 10), ERR_NOTINITIALIZED);
    char name[64];
    EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_NOTINITIALIZED);
}

TEST_F(SettingsStore, SplitFilesServeTheirSectionsAfterTheMainFile)
{
    WriteFile("split.cfg", "[Shared]\nk=split\nonly=split\n");
    // The entry names the file first, then its sections; the blank before "Shared" is not part of
    // the name.
    ASSERT_EQ(Open("[CmpSettings]\nFileReference.1=split.cfg, Shared,Extra\n[Shared]\nk=main\n"), ERR_OK);
    EXPECT_EQ(GetString("Shared", "k"), "main");
    EXPECT_EQ(GetString("Shared", "only"), "split");
    /* the missing section was added to the split file */
    EXPECT_EQ(ReadFile("split.cfg"), "[Shared]\nk=split\nonly=split\n\n[Extra]\n");
    /* a new key of a section only the split file has goes there */
    EXPECT_EQ(SettgSetIntValue("Extra", "n", 1, 10), ERR_OK);
    EXPECT_EQ(ReadFile("split.cfg"), "[Shared]\nk=split\nonly=split\n\n[Extra]\nn=1\n");
    /* removing a key present in both removes only the main file's line */
    EXPECT_EQ(SettgRemoveKey("Shared", "k"), ERR_OK);
    // With the main file's line gone, the split file's value shows through.
    EXPECT_EQ(GetString("Shared", "k"), "split");
    EXPECT_EQ(SettgRemoveKey("Shared", "nothing"), ERR_NO_OBJECT);
}

TEST_F(SettingsStore, SplitFileIndexesStopAtTheFirstGap)
{
    WriteFile("one.cfg", "[One]\na=1\n");
    WriteFile("three.cfg", "[Three]\na=3\n");
    ASSERT_EQ(Open("[CmpSettings]\nFileReference.1=one.cfg,One\nFileReference.3=three.cfg,Three\n"), ERR_OK);
    EXPECT_EQ(GetString("One", "a"), "1");
    // Index 2 is missing, so entry 3 is not read and the lookup ends in ERR_FAILED, shown as
    // "<1>".
    EXPECT_EQ(GetString("Three", "a"), "<1>");
}

TEST_F(SettingsStore, ClearComponentRemovesAllKeysOfTheSection)
{
    ASSERT_EQ(Open("[A]\nk1=1\nk2=2\n\n[B]\nx=1\n"), ERR_OK);
    EXPECT_EQ(SettgClearComponent("A"), ERR_OK);
    // The section head and the blank line stay; just the key lines go.
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[A]\n\n[B]\nx=1\n");
    EXPECT_EQ(SettgClearComponent("Nope"), ERR_NO_OBJECT);
    EXPECT_EQ(SettgClearComponent(nullptr), ERR_PARAMETER);
}

TEST_F(SettingsStore, RewrittenFileKeepsItsPermissionBits)
{
    // The stale file has wider permissions than the main one, so a write that reused it without
    // setting the mode would end at 0644.
    WriteFile("Gateway.cfg_", "stale", 0644);
    WriteFile("Gateway.cfg", "[C]\nsecret=1\n", 0600);
    ASSERT_EQ(SettgSetDatabaseName(Path("Gateway.cfg").c_str()), ERR_OK);
    // Without a mask, a file created too openly stays that way and is noticed. The mask holds for
    // the whole process, so it is put back at once.
    mode_t old = umask(0);
    EXPECT_EQ(SettgSetIntValue("C", "secret", 2, 10), ERR_OK);
    umask(old);
    EXPECT_EQ(Stat("Gateway.cfg").st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\nsecret=2\n");
}

TEST_F(SettingsStore, IniFunctionsOnTextAndFiles)
{
    RTS_RESULT r;
    // 8 is the length of the text, which is read from memory; the name still gets the .cfg
    // extension.
    INI_DATABASE *db = IniOpen2("mem", "[S]\na=1\n", 8, &r);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db->szFileName, "mem.cfg");
    char buf[16];
    RTS_I32 len = sizeof(buf);
    EXPECT_EQ(IniReadValue(db, "S", "a", buf, &len), ERR_OK);
    EXPECT_STREQ(buf, "1");
    char *raw = nullptr;
    // A database opened from text gives copies of its values but no pointer into them, unlike the
    // file database below.
    EXPECT_EQ(IniReadValue2(db, "S", "a", &raw), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(IniDelete(db), ERR_OK);

    WriteFile("data.ini", "[S]\na=1\n");
    db = IniOpen(Path("data.ini").c_str(), 0, &r);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(IniReadValue2(db, "S", "a", &raw), ERR_OK);
    EXPECT_EQ(*raw, '1');
    EXPECT_EQ(IniWriteValue(db, "S", "b", "two", 3), ERR_OK);
    // A null key adds a bare section, and a section text that begins with a semicolon is appended
    // as a comment line.
    EXPECT_EQ(IniWriteValue(db, "T", nullptr, nullptr, 0), ERR_OK);
    EXPECT_EQ(IniWriteValue(db, "; the end", nullptr, nullptr, 0), ERR_OK);
    EXPECT_EQ(ReadFile("data.ini"), "[S]\na=1\nb=two\n\n[T]\n\n; the end\n");
    EXPECT_EQ(IniWriteValue(db, "S", "b", "a\nb", 3), ERR_NOT_SUPPORTED);
    // From here on only section S may be used. Its name is matched without regard to case, and a
    // write to T is refused.
    EXPECT_EQ(IniSetFilter(db, "[S]"), ERR_OK);
    EXPECT_EQ(IniCheckFilter(db, "s"), ERR_OK);
    EXPECT_EQ(IniCheckFilter(db, "T"), ERR_FAILED);
    EXPECT_EQ(IniWriteValue(db, "T", "x", "1", 1), ERR_PERMISSION_DENIED);
    EXPECT_EQ(IniReadValue(db, "S", "zz", buf, &len), ERR_NO_OBJECT);
    EXPECT_EQ(IniReadValue(nullptr, "S", "a", buf, &len), ERR_FAILED);
    EXPECT_EQ(IniDelete(db), ERR_OK);

    // The same missing file gives three outcomes: ERR_PARAMETER without flags,
    // ERR_PERMISSION_DENIED when it must exist, and a new file with the create flag.
    EXPECT_EQ(IniOpen(Path("none.ini").c_str(), 0, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(IniOpen(Path("none.ini").c_str(), INI_OPEN_MUST_EXIST, &r), nullptr);
    EXPECT_EQ(r, ERR_PERMISSION_DENIED);
    db = IniOpen(Path("none.ini").c_str(), INI_OPEN_CREATE, &r);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(Exists("none.ini"));
    EXPECT_EQ(IniDelete(db), ERR_OK);
}

TEST_F(SettingsStore, ConcurrentWritersLoseNoKey)
{
    ASSERT_EQ(Open("[C]\n"), ERR_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value because the loop changes it. Keys and values are
        // distinct, for example k2_5 = 205, so a mix-up between threads is visible.
        threads.emplace_back([t] {
            for (int i = 0; i < 8; i++) {
                std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                SettgSetIntValue("C", key.c_str(), t * 100 + i, 10);
                RTS_I32 v = -1;
                SettgGetIntValue("C", key.c_str(), &v, -1, 0);
                EXPECT_EQ(v, t * 100 + i);
            }
        });
    }
    for (auto &th : threads) th.join();
    // The reload makes the checks below read what reached the file, not what memory held. A null
    // value pointer is accepted.
    ASSERT_EQ(SettgGetIntValue("C", "k0_0", nullptr, 0, 1), ERR_OK);
    for (int t = 0; t < 4; t++) {
        for (int i = 0; i < 8; i++) {
            std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
            RTS_I32 v = -1;
            EXPECT_EQ(SettgGetIntValue("C", key.c_str(), &v, -1, 0), ERR_OK) << key;
            EXPECT_EQ(v, t * 100 + i);
        }
    }
}

TEST_F(SettingsStore, SettingsEventsExistBetweenInit2AndExit2)
{
    RTS_RESULT r;
    ASSERT_EQ(hook_(CH_INIT2, 0, 0), ERR_OK);
    for (RTS_UI32 id : {SETTG_EVENT_READ, SETTG_EVENT_WRITE, SETTG_EVENT_LIST}) {
        RTS_HANDLE h = EventOpen(id, CMPID_CmpSettings, &r);
        EXPECT_NE(h, RTS_INVALID_HANDLE) << id;
        EventClose(h);
    }
    ASSERT_EQ(hook_(CH_EXIT2, 0, 0), ERR_OK);
    EXPECT_EQ(EventOpen(SETTG_EVENT_READ, CMPID_CmpSettings, &r), RTS_INVALID_HANDLE);
}

TEST_F(SettingsStore, FunctionsForApplicationCodeForwardTheirRecords)
{
    ASSERT_EQ(Open("[C]\na=7\n"), ERR_OK);
    RTS_I32 v = 0;
    // The last member receives the result. It starts at 99 so that a wrapper that forgets to store
    // it is noticed.
    settggetintvalue_struct g = {"C", "a", &v, 0, 0, 99};
    settggetintvalue(&g);
    EXPECT_EQ(g.SettgGetIntValue, ERR_OK);
    EXPECT_EQ(v, 7);
    settgsetintvalue_struct s = {"C", "a", 8, 10, 99};
    settgsetintvalue(&s);
    EXPECT_EQ(s.SettgSetIntValue, ERR_OK);
    EXPECT_EQ(ReadFile("Gateway.cfg"), "[C]\na=8\n");
    settgendupdate_struct e = {99};
    settgendupdate(&e);
    EXPECT_EQ(e.SettgEndUpdate, ERR_NOTINITIALIZED);
}

} // namespace
