// XML simulation connection: loading once, the value memory through variable lists and writes by
// name, string limits, bounded writes, list editing, status, symbol files confined to the symbol
// base directory, files that need more value memory than its bound, and the local file services.
#include "BackToStartCheck.h"
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"
#include "../support/TempDir.h"
#include "../support/ResidentMemory.h"
#include "PLCComSim3.h"
#include "SettingsOnline.h"

#include <unistd.h>

#include <string>
#include <vector>

using kelvtest::Records;

namespace {

// The initialiser runs during static initialisation, before main starts the tests. gtest takes
// ownership of the new environment and deletes it, so nothing here may free it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

/* Runs in a fresh working directory whose "symbols" folder holds the simulation fixture. */
class Sim3Test : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    // The order matters: the old directory is saved before the change because TearDown goes back
    // to it, and "symbols" is made after the change because its path is relative. A failed ASSERT
    // ends SetUp, and gtest then skips the test body.
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.Dir().empty());
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        ASSERT_EQ(chdir(tmp_.Dir().c_str()), 0);
        ASSERT_EQ(mkdir("symbols", 0755), 0);
        tmp_.Write("symbols/plant.xml", kelvtest::ReadFile(kelvtest::Fixture("CmpKelvorinth", "simulation.xml")));
        hLog_ = kelvtest::MakeLogger("KelvSimLog");
    }
    // gtest calls this before it destroys the fixture's members, so the process has left the
    // temporary directory by the time tmp_ goes away.
    void TearDown() override { EXPECT_EQ(chdir(oldCwd_), 0); }

    /* A connection whose log lines go to the test's logger. */
    CPLCComSim3 *Make(Records &r)
    {
        // The log settings go into the caller's r before the constructor is handed its address.
        // Without them the tests that count log lines would have nothing reliable to count.
        r.cfg.bLogToFile = 1;
        r.cfg.ulLogFilter = 0xFF;
        // The caller owns the connection and ends it with delete. Each test keeps r in scope until
        // then, since the constructor receives pointers into it.
        return new CPLCComSim3(&r.cfg, &r.dev, hLog_);
    }
    // Counts log entries that contain the text, not occurrences: an entry holding it twice counts
    // once. It looks at everything logged to hLog_ since SetUp, by whichever connection, so a test
    // with several connections has to use texts unique to one of them or compare counts before and
    // after.
    size_t Lines(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &s : kelvtest::LogTexts(hLog_))
            n += s.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    TempDir tmp_{"sim3"};
    char oldCwd_[4096];
    // One logger serves all connections of a test. SetUp makes a new one, so counts start again
    // with each test.
    RTS_HANDLE hLog_ = nullptr;
};

// Gives byte access to a value record, since the tests check positions: byte 8 is the valid flag
// and the value starts at byte 9. Nine is an odd offset, so wider values are taken out with memcpy
// instead of through a cast pointer.
RTS_UI8 *Value(VarValue *v) { return reinterpret_cast<RTS_UI8 *>(v); }

} // namespace

// Loading is lazy: construction succeeds without reading the file, the first GetSymbols parses it,
// and later calls hand out the same table. Equal pointers, the deleted file and the single log
// lines each show that no second parse took place.
TEST_F(Sim3Test, FirstGetSymbolsLoadsTheSecondDoesNotParseAgain)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    EXPECT_EQ(c->GetInitStatus(), 0);
    EXPECT_EQ(c->GetTypes(nullptr, nullptr), -1); /* never loads */
    // The refused GetTypes call still logs one line. Only the start of the line is matched, as the
    // number of types follows it.
    EXPECT_EQ(Lines("CPLCComSim3: <-GetTypes() Invalid Parameters, m_numOfTypes = 0x"), 1u);
    SymbolEntry *s1 = nullptr, *s2 = nullptr;
    RTS_UI64 n1 = 0, n2 = 0;
    EXPECT_EQ(c->GetSymbols(&s1, &n1), 0);
    EXPECT_EQ(n1, 16u);
    unlink("symbols/plant.xml"); /* a second parse could not find it */
    EXPECT_EQ(c->GetSymbols(&s2, &n2), 0);
    EXPECT_EQ(s2, s1);
    EXPECT_EQ(n2, n1);
    EXPECT_EQ(Lines("symbolconfiguration file"), 1u);
    EXPECT_EQ(Lines("16 symbols read by XML parser"), 1u);
    PlcTypeDesc *types = nullptr;
    RTS_UI64 nt = 0;
    // The same call that failed before the load succeeds now, because GetSymbols has filled the
    // type table along with the symbols.
    EXPECT_EQ(c->GetTypes(&types, &nt), 0);
    EXPECT_EQ(nt, 7u);
    // Both out pointers are required, even when a table is already loaded.
    EXPECT_EQ(c->GetSymbols(&s1, nullptr), -1);
    char buf[8];
    EXPECT_EQ(c->GetSymbolAddress(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "%MW4");
    // With 16 symbols the valid indexes are 0 to 15, so 16 is the first one out of range.
    EXPECT_EQ(c->GetSymbolAddress(16, buf, sizeof(buf)), -517);
    delete c;
}

// The value is written by name before any list exists and read through a list defined afterwards.
// That works only if values are kept in the connection and not in the list.
TEST_F(Sim3Test, WrittenValuesAreReadBackFromByteNine)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"A.B.v"};
    const RTS_UI16 v = 0xBEEF;
    const void *values[] = {&v};
    const RTS_UI64 sizes[] = {2};
    EXPECT_EQ(c->WriteVars(names, 1, values, sizes), 0);
    // Starts at a value the call does not return, so the 0 checked below must have been stored by
    // DefineVarList.
    RTS_I64 res = 99;
    void *list = c->DefineVarList(names, 1, 0, 0, &res);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(res, 0);
    VarValue **vals = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(c->ReadVarList(list, &vals, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(Value(vals[0])[8], 1);
    RTS_UI16 got;
    memcpy(&got, Value(vals[0]) + 9, 2);
    EXPECT_EQ(got, 0xBEEF);
    RTS_I32 done = 0;
    // The send has finished when it returns, with done already 1, so there is nothing to wait for.
    EXPECT_EQ(c->SendVarList(list, nullptr, nullptr, &done, 0, nullptr), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(c->DeleteVarList(list, 0), 0);
    EXPECT_EQ(c->DeleteVarList(nullptr, 0), -1);
    // One unknown name fails the whole request, for a list and for a write alike, although the
    // first name is known.
    const char *unknown[] = {"A.B.v", "nope"};
    res = 0;
    EXPECT_EQ(c->DefineVarList(unknown, 2, 0, 0, &res), nullptr);
    EXPECT_EQ(res, -1);
    // values holds a single pointer for the two names, so the unknown name has to be noticed
    // before a second value is fetched.
    EXPECT_EQ(c->WriteVars(unknown, 2, values, nullptr), -1);
    delete c;
}

// Writes the four variables twice. The first round fills every byte with a recognisable pattern,
// so that the second round shows exactly which bytes a text write touches.
TEST_F(Sim3Test, StringsTakeTheirTextAndElementsLieInsideTheirArray)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"s", "ws", "x", "x[2]"};
    RTS_I64 res;
    void *list = c->DefineVarList(names, 4, 0, 0, &res);
    ASSERT_NE(list, nullptr);
    // 81 bytes without a zero among them, the full size of s, so the text write finds no
    // terminator and fills the variable completely. wfill does the same for the 22 bytes of ws.
    std::string fill(81, 'Z');
    std::vector<RTS_UI8> wfill(22, 0x5A);
    const RTS_UI8 arr[6] = {1, 1, 1, 1, 1, 1};
    // Entries are written in list order: x first sets all six bytes to 1, then x[2] puts 7 into
    // its own two, low byte first.
    const void *first[] = {fill.data(), wfill.data(), arr, "\x07\x00"};
    const RTS_UI64 sizes[] = {81, 22, 6, 2};
    EXPECT_EQ(c->WriteVarList(list, 4, first, sizes), 0);
    /* Five characters of text: six bytes written, the rest as it was. */
    const char16_t wide[] = u"ab";
    // The texts are shorter than the sizes given with them: "hello" has 6 bytes with its
    // terminator against 81, and wide has 6 against 22. The write must stop after the terminator,
    // or it would read beyond both arrays.
    const void *second[] = {"hello", wide, arr, "\x09\x00"};
    const RTS_UI64 sizes2[] = {81, 22, 6, 2};
    EXPECT_EQ(c->WriteVarList(list, 4, second, sizes2), 0);
    VarValue **vals = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
    // Six bytes of "hello" with its zero and 75 remaining 'Z' make up the 81 bytes.
    std::string s(reinterpret_cast<char *>(Value(vals[0]) + 9), 81);
    EXPECT_EQ(s, std::string("hello\0", 6) + std::string(75, 'Z'));
    // The wide text ends with a two-byte zero: a, b and the terminator take bytes 0 to 5, and
    // bytes 6 and 7 still hold 0x5A from the first round.
    const RTS_UI8 *w = Value(vals[1]) + 9;
    EXPECT_EQ(std::vector<RTS_UI8>(w, w + 8), (std::vector<RTS_UI8>{'a', 0, 'b', 0, 0, 0, 0x5A, 0x5A}));
    /* x[2] is the second INT of x: written after x, it shows in x's bytes. */
    EXPECT_EQ(std::vector<RTS_UI8>(Value(vals[2]) + 9, Value(vals[2]) + 15), (std::vector<RTS_UI8>{1, 1, 9, 0, 1, 1}));
    // The entry of its own shows the same byte as x does at its byte 2, because both names refer
    // to the same place in the value memory.
    EXPECT_EQ(Value(vals[3])[9], 9);
    c->DeleteVarList(list, 0);
    delete c;
}

// Follows two INTs through writes with too few values and too small sizes. Such a write stores
// what the caller really supplied and reports the mismatch in its result, so an error code does
// not mean that nothing was written.
TEST_F(Sim3Test, WritesNeverReadPastTheCallersValues)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"A.B.v", "A.Dup"};
    RTS_I64 res;
    void *list = c->DefineVarList(names, 2, 0, 0, &res);
    ASSERT_NE(list, nullptr);
    const RTS_UI16 a = 0x1111, b = 0x2222;
    const void *values[] = {&a, &b};
    const RTS_UI64 sizes[] = {2, 2};
    ASSERT_EQ(c->WriteVarList(list, 2, values, sizes), 0);

    /* One value for a two-entry list: only it is taken. */
    const RTS_UI16 a2 = 0x3333;
    const void *one[] = {&a2};
    // one has a single element, so fetching a second value would leave the array. A.B.v becomes
    // 0x3333 although the result is -517; A.Dup stays 0x2222.
    EXPECT_EQ(c->WriteVarList(list, 1, one, sizes), -517);
    EXPECT_EQ(Lines("CPLCComSim3::WriteVarList: ulNumOfSymbols 1 does not match to pVarlist->ulSymbols 2"), 1u);

    /* A given size below the symbol's: that many bytes, and the mismatch is reported. */
    const RTS_UI8 byte = 0x44;
    const void *small[] = {&byte, &b};
    const RTS_UI64 smallSizes[] = {1, 2};
    // Only the low byte of A.B.v is replaced, turning 0x3333 into 0x3344. A.Dup has its full size
    // and is written as usual, so a mismatch in one entry does not stop the others.
    EXPECT_EQ(c->WriteVarList(list, 2, small, smallSizes), -527);
    EXPECT_EQ(Lines("CPLCComSim3::WriteVarList: Size does not match for symbol A.B.v"), 1u);
    const char *byName[] = {"A.Dup"};
    const void *byNameValues[] = {&byte};
    const RTS_UI64 byNameSizes[] = {1};
    // Writing by name follows the same rule: one byte goes into A.Dup, 0x2222 becomes 0x2244, and
    // the result is -527.
    EXPECT_EQ(c->WriteVars(byName, 1, byNameValues, byNameSizes), -527);
    EXPECT_EQ(Lines("CPLCComSim3::WriteVars: Size does not match for symbol A.Dup"), 1u);

    VarValue **vals = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
    RTS_UI16 v0, v1;
    memcpy(&v0, Value(vals[0]) + 9, 2);
    memcpy(&v1, Value(vals[1]) + 9, 2);
    EXPECT_EQ(v0, 0x3344); /* low byte from the one-byte write, high byte kept */
    EXPECT_EQ(v1, 0x2244);
    // A null list gives -517 here, while DeleteVarList answers a null list with -1.
    EXPECT_EQ(c->WriteVarList(nullptr, 1, one, nullptr), -517);
    c->DeleteVarList(list, 0);
    delete c;
}

// Edits to a list are all or nothing: if one index or name is bad, the list keeps its entries. The
// order of the remaining entries is kept and new ones go to the end.
TEST_F(Sim3Test, ListsGrowAndShrink)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"A.B.v", "A.w", "col"};
    RTS_I64 res;
    // The handle is really a SimVarList, so the test can look at the entries and their count
    // directly.
    auto *list = static_cast<SimVarList *>(c->DefineVarList(names, 3, 0, 0, &res));
    ASSERT_NE(list, nullptr);
    // Remembered by address, to recognise the entry after it has moved from slot 1 to slot 0.
    SymbolEntry *middle = list->ppSymbols[1];
    VarValue **vals = nullptr;
    const RTS_UI64 bad[] = {0, 3};
    EXPECT_EQ(c->RemoveVarsFromVarList(list, bad, 2, &vals), -1); /* 3 is no entry: nothing removed */
    EXPECT_EQ(list->ulSymbols, 3u);
    const RTS_UI64 idx[] = {0, 2};
    EXPECT_EQ(c->RemoveVarsFromVarList(list, idx, 2, &vals), 0);
    ASSERT_EQ(list->ulSymbols, 1u);
    EXPECT_EQ(list->ppSymbols[0], middle);
    // The array handed out is the list's own, not a copy. Callers should take the pointer again
    // after each edit, as every editing call returns it anew.
    EXPECT_EQ(vals, list->ppValues);
    // The same indexes fail now: one entry is left, so index 2 is out of range.
    EXPECT_EQ(c->RemoveVarsFromVarList(list, idx, 2, &vals), -1);

    const char *more[] = {"pt.a", "nope"};
    EXPECT_EQ(c->AddVarsToVarList(list, more, 2, &vals), -1);
    EXPECT_EQ(list->ulSymbols, 1u);
    // With a count of 1 only "pt.a" is looked at. The unknown name behind it in the array no
    // longer matters.
    EXPECT_EQ(c->AddVarsToVarList(list, more, 1, &vals), 0);
    ASSERT_EQ(list->ulSymbols, 2u);
    EXPECT_STREQ(list->ppSymbols[1]->pszName, "pt.a");
    EXPECT_EQ(c->AddVarsToVarList(list, more, 0, &vals), -1);
    c->DeleteVarList(list, 0);
    delete c;
}

// Status, project name and file services need no loaded symbols. LoadSymbols is first called
// further down, on a connection that has no project name.
TEST_F(Sim3Test, StatusProjectNameAndServices)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    RTS_I32 status = -1;
    EXPECT_EQ(c->GetPlcStatus(&status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c->ResetPlc(2), 0);
    c->GetPlcStatus(&status);
    // The status is 1 after a reset and returns to 0 only through SetPlcStatus, so the connection
    // keeps it between calls.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(c->SetPlcStatus(0), 0);
    c->GetPlcStatus(&status);
    EXPECT_EQ(status, 0);
    char buf[8];
    EXPECT_EQ(c->GetProjectName(buf, sizeof(buf)), 0);
    // The name is cut to fit: of "symbols/plant.xml" seven characters and the terminator go into
    // the eight bytes.
    EXPECT_STREQ(buf, "symbols");
    EXPECT_EQ(c->GetProjectName(nullptr, 8), -517);
    EXPECT_EQ(c->GetProjectName(buf, 0), -517);
    // Services this simulation does not offer return -2 at once, even for null arguments.
    EXPECT_EQ(c->SendService(nullptr, 0, nullptr, nullptr), -2);
    EXPECT_EQ(c->GetPrjInfo3(nullptr), -2);
    EXPECT_EQ(c->GetDeviceInfo(nullptr), -2);
    RTS_I32 fr = 0;
    // File calls report twice: the return value tells that the call was carried out, and fr holds
    // the outcome of the file operation. Callers have to check both.
    EXPECT_EQ(c->UploadFile("symbols/plant.xml", "copy.xml", &fr, 1), 0);
    EXPECT_EQ(fr, 0);
    EXPECT_TRUE(tmp_.Exists("copy.xml"));
    EXPECT_EQ(c->FileRename("copy.xml", "moved.xml", &fr), 0);
    EXPECT_EQ(fr, 0);
    EXPECT_EQ(c->FileDelete("moved.xml", &fr), 0);
    EXPECT_EQ(fr, 0);
    // The file is already gone: the call itself still returns 0, and only fr turns to -1.
    EXPECT_EQ(c->FileDelete("moved.xml", &fr), 0);
    EXPECT_EQ(fr, -1);
    EXPECT_EQ(c->ReadDirectory(nullptr, ".", &fr), 0);
    // Here the "not offered" code -2 arrives in fr, while the return value remains 0.
    EXPECT_EQ(fr, -2);
    delete c;

    Records none("SIM", nullptr);
    c = Make(none);
    // Filled beforehand, so the empty string below must have been written by the call.
    strcpy(buf, "x");
    EXPECT_EQ(c->GetProjectName(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(c->LoadSymbols(), -1);
    delete c;
    CPLCComSim3 noConfig(nullptr, nullptr, nullptr);
    // Without a configuration the object can still be constructed; the init status 1 is how it
    // tells the caller.
    EXPECT_EQ(noConfig.GetInitStatus(), 1);
}

// The project name and "SymbolFilePath" are combined into candidate paths, and the file found must
// lie in the symbol directory. Each case uses its own connection, as a loaded one would not read a
// file again.
TEST_F(Sim3Test, SymbolFilesComeOnlyFromTheSymbolDirectory)
{
    tmp_.Write("outside.xml", kelvtest::ReadFile(kelvtest::Fixture("CmpKelvorinth", "simulation.xml")));
    // Both files outside are valid copies of the fixture, so only their location can make the load
    // fail. The link has a name inside "symbols" but leads out of it.
    ASSERT_EQ(symlink(tmp_.Path("outside.xml").c_str(), "symbols/link.xml"), 0);
    const struct {
        const char *project;
        const char *symbolPath; /* null: no "SymbolFilePath" */
        long result;
    } cases[] = {
        {"symbols/plant.xml", nullptr, 0},
        {"plant.xml", "symbols", 0},           /* directory + file name */
        {"other/dir/plant.xml", "symbols/", 0}, /* only the file-name part counts */
        {"symbols/plant.xml", "elsewhere", 0},  /* no such file there: the project name is the path */
        {"symbols/none.xml", nullptr, -1},
        {"outside.xml", nullptr, -1},
        {"symbols/../outside.xml", nullptr, -1},
        {"symbols/link.xml", nullptr, -1},
    };
    for (const auto &k : cases) {
        Records r("SIM", k.project);
        if (k.symbolPath != nullptr)
            r.AddString("SymbolFilePath", k.symbolPath);
        CPLCComSim3 *c = Make(r);
        // The log is shared by all cases, so the count before the load is taken and the line is
        // expected once more only for a failing case.
        size_t unable = Lines("Unable to open symbolconfiguration file");
        EXPECT_EQ(c->LoadSymbols(), k.result) << k.project;
        EXPECT_EQ(Lines("Unable to open symbolconfiguration file"), unable + (k.result != 0 ? 1 : 0)) << k.project;
        delete c;
    }
    // The three are outside.xml, the path with "..", and the link. symbols/none.xml simply does
    // not exist and must not be reported as lying outside.
    EXPECT_EQ(Lines("lies outside the symbol file directory"), 3u); /* one line per refused file */
    EXPECT_EQ(SettgOnlineIsGuardedKey("CmpKelvorinth", "SymbolFileBaseDirectory"), 1);
}

// A failed load leaves the connection usable: once the file on disk is good, the same connection
// loads it, without being created again.
TEST_F(Sim3Test, AFailedLoadCanBeRepeated)
{
    tmp_.Write("symbols/broken.xml", kelvtest::ReadFile(kelvtest::Fixture("CmpKelvorinth", "malformed_incomplete.xml")));
    Records r("SIM", "symbols/broken.xml");
    CPLCComSim3 *c = Make(r);
    // A file that opens but cannot be parsed gives -512, different from the -1 of a file that
    // cannot be opened.
    EXPECT_EQ(c->LoadSymbols(), -512);
    // Counted before GetSymbols, which loads by itself while no symbols are held and could add
    // another such line.
    EXPECT_EQ(Lines("CPLCComSim3::LoadSymbols: XmlParser failed with result -512"), 1u);
    SymbolEntry *s = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(&s, &n), -503);
    EXPECT_EQ(Lines("CPLCComSim3: <-GetSymbols() No symbols"), 1u);
    tmp_.Write("symbols/broken.xml", kelvtest::ReadFile(kelvtest::Fixture("CmpKelvorinth", "simulation.xml")));
    // No explicit LoadSymbols is needed after the file is replaced: GetSymbols finds no table and
    // reads the file itself.
    EXPECT_EQ(c->GetSymbols(&s, &n), 0);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(c->DeleteSymbols(), 0);
    // Deleting again when nothing is loaded is still a success here, whereas CPLCComSim returns -1
    // for it.
    EXPECT_EQ(c->DeleteSymbols(), 0);
    delete c;
}

// Type definitions can describe far more symbols than the file has lines. A type containing itself
// is refused for that reason, the other two when they pass the budget of 1000000 symbols, and all
// with the -512 of a malformed file.
TEST_F(Sim3Test, FilesThatWouldNotStopExpandingAreRefusedLikeABrokenOne)
{
    const struct {
        const char *fixture;
        const char *why;
    } cases[] = {
        {"blowup_selfstruct.xml", "blowup_selfstruct.xml: type ST_A contains itself"},
        {"blowup_array.xml", "blowup_array.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_fanout.xml", "blowup_fanout.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
    };
    for (const auto &k : cases) {
        const std::string file = std::string("symbols/") + k.fixture;
        tmp_.Write(file, kelvtest::ReadFile(kelvtest::Fixture("CmpKelvorinth", k.fixture)));
        Records r("SIM", file.c_str());
        CPLCComSim3 *c = Make(r);
        EXPECT_EQ(c->LoadSymbols(), -512) << k.fixture;
        EXPECT_EQ(Lines(std::string("CPLCComSim3::LoadSymbols: ") + k.why), 1u) << k.fixture;
        SymbolEntry *s = nullptr;
        RTS_UI64 n = 0;
        // GetSymbols would load the file again, so it is emptied first to spare the test a second
        // long expansion. The call still has to fail.
        tmp_.Write(file, "");
        EXPECT_NE(c->GetSymbols(&s, &n), 0) << k.fixture;
        delete c;
    }
}

TEST_F(Sim3Test, FilesNeedingMoreValueMemoryThanTheBoundAreRefusedBeforeAllocating)
{
    /* A value memory of two terabytes is beyond what the sanitizer's allocator serves: the test
       ends there if the simulation asks for it instead of refusing the file first. */
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n"
                             "<Header><ProjectInfo appname=\"App\" /></Header>\n<TypeList>\n"
                             "<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />\n"
                             "<TypeSimple name=\"T_HALF\" iecname=\"STRING(629145599)\" size=\"629145600\" />\n"
                             "<TypeSimple name=\"T_HUGE\" iecname=\"STRING(2199023255551)\" size=\"2199023255552\" />\n"
                             "<TypeArray name=\"T_PAIR\" iecname=\"ARRAY [0..1] OF T_HALF\" size=\"1258291200\" basetype=\"T_HALF\">"
                             "<ArrayDim minrange=\"0\" maxrange=\"1\" /></TypeArray>\n</TypeList>\n<NodeList>\n"
                             "<Node name=\"small\" type=\"T_INT\" access=\"ReadWrite\" />\n";
    const std::string tail = "</NodeList>\n</Symbolconfiguration>\n";
    // Builds one variable node of the given type. Neither argument is escaped, so both must be
    // plain XML attribute text.
    auto node = [](const char *name, const char *type) {
        return std::string("<Node name=\"") + name + "\" type=\"" + type + "\" access=\"ReadWrite\" />\n";
    };
    // The bound is 1073741824 bytes. One T_HALF of 629145600 would fit, two make 1258291200, and
    // the INT named small in every file adds 2.
    const struct {
        const char *file;
        std::string nodes;
        const char *needs; /* the small INT's two bytes included */
    } cases[] = {
        {"onehuge.xml", node("blob", "T_HUGE"), "2199023255554"},
        {"twohalves.xml", node("a", "T_HALF") + node("b", "T_HALF"), "1258291202"},
        {"pair.xml", node("pair", "T_PAIR"), "1258291202"}, /* the array once: its elements lie inside it */
    };
    for (const auto &k : cases) {
        const std::string file = std::string("symbols/") + k.file;
        tmp_.Write(file, head + k.nodes + tail);
        Records r("SIM", file.c_str());
        CPLCComSim3 *c = Make(r);
        EXPECT_EQ(c->LoadSymbols(), -512) << k.file; /* as a broken file */
        // The line names the file without its folder and gives the full size needed, so the sum is
        // complete before the file is refused.
        EXPECT_EQ(Lines(std::string("CPLCComSim3::LoadSymbols: value memory of ") + k.needs +
                        " bytes, beyond 1073741824, for " + k.file),
                  1u)
            << k.file;
        SymbolEntry *s = nullptr;
        RTS_UI64 n = 0;
        PlcTypeDesc *types = nullptr;
        // GetTypes does not load by itself, so its -1 shows that the types parsed before the
        // refusal were dropped again.
        EXPECT_EQ(c->GetTypes(&types, &n), -1) << k.file; /* nothing kept of it */
        tmp_.Write(file, "");
        EXPECT_NE(c->GetSymbols(&s, &n), 0) << k.file;
        delete c;
    }
}

// The flag is read from the device's parameters, so it has to be added to r before the connection
// is made. The result is 13 symbols, three fewer than the default load of the same file.
TEST_F(Sim3Test, DontExpandFlagsComeFromTheDevice)
{
    Records r("SIM", "symbols/plant.xml");
    r.AddInt("DontExpandSimpleTypeArrays", 1);
    CPLCComSim3 *c = Make(r);
    SymbolEntry *s = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(&s, &n), 0);
    EXPECT_EQ(n, 13u);
    delete c;
}

namespace {

/* A configuration of the given type list items and variable nodes. */
std::string Config(const std::string &types, const std::string &nodes)
{
    // T_INT is part of every configuration, so callers can use it in nodes without defining it in
    // types.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><Header><ProjectInfo appname=\"App\" /></Header>"
           "<TypeList><TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />" +
           types + "</TypeList><NodeList>" + nodes + "</NodeList></Symbolconfiguration>\n";
}

// Makes a read-write variable node for Config. The type must be T_INT or one defined in the types
// text of the same call.
std::string Var(const std::string &name, const std::string &type)
{
    return "<Node name=\"" + name + "\" type=\"" + type + "\" access=\"ReadWrite\" />";
}

using testmem::kResidentMeasurable;
using testmem::ResidentBytes;

// The sizes fit together: ten strings of 1000001 bytes make 10000010 for ST_Ten, with member k at
// offset k times 1000001, and 40 of those make 400000400 for T_BIG.
const std::string kTenStrings =
    "<TypeSimple name=\"T_S\" iecname=\"STRING(1000000)\" size=\"1000001\" />"
    "<TypeUserDef name=\"ST_Ten\" iecname=\"ST_Ten\" size=\"10000010\">"
    "<UserDefElement iecname=\"s0\" type=\"T_S\" compileroffset=\"0\" />"
    "<UserDefElement iecname=\"s1\" type=\"T_S\" compileroffset=\"1000001\" />"
    "<UserDefElement iecname=\"s2\" type=\"T_S\" compileroffset=\"2000002\" />"
    "<UserDefElement iecname=\"s3\" type=\"T_S\" compileroffset=\"3000003\" />"
    "<UserDefElement iecname=\"s4\" type=\"T_S\" compileroffset=\"4000004\" />"
    "<UserDefElement iecname=\"s5\" type=\"T_S\" compileroffset=\"5000005\" />"
    "<UserDefElement iecname=\"s6\" type=\"T_S\" compileroffset=\"6000006\" />"
    "<UserDefElement iecname=\"s7\" type=\"T_S\" compileroffset=\"7000007\" />"
    "<UserDefElement iecname=\"s8\" type=\"T_S\" compileroffset=\"8000008\" />"
    "<UserDefElement iecname=\"s9\" type=\"T_S\" compileroffset=\"9000009\" /></TypeUserDef>"
    "<TypeArray name=\"T_BIG\" iecname=\"ARRAY [0..39] OF ST_Ten\" size=\"400000400\" basetype=\"ST_Ten\">"
    "<ArrayDim minrange=\"0\" maxrange=\"39\" /></TypeArray>";

} // namespace

TEST_F(Sim3Test, NestedDataCountsOnceAndAMemberIsPartOfItsParentsValue)
{
    /* 400 MB of structured data loads; three times it passes the value memory's bound. */
    tmp_.Write("symbols/nested.xml", Config(kTenStrings, Var("big", "T_BIG") + Var("i", "T_INT")));
    // Three times 400000400 is 1200001200, above the bound of 1073741824, while two would still
    // fit with 800000800.
    tmp_.Write("symbols/three.xml", Config(kTenStrings, Var("a", "T_BIG") + Var("b", "T_BIG") + Var("c", "T_BIG")));
    Records r3("SIM", "symbols/three.xml");
    CPLCComSim3 *c = Make(r3);
    EXPECT_EQ(c->LoadSymbols(), -512);
    EXPECT_EQ(Lines("CPLCComSim3::LoadSymbols: value memory of 1200001200 bytes, beyond 1073741824, for three.xml"), 1u);
    delete c;

    // Measured after the refused connection is gone, so that only the memory of the connection
    // below counts.
    const RTS_UI64 before = ResidentBytes();
    Records r("SIM", "symbols/nested.xml");
    c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *name[] = {"big[3].s7"};
    const void *text[] = {"written"};
    // No sizes are given, so the terminator alone ends the copy: 8 bytes are read from a literal,
    // although s7 holds 1000001.
    EXPECT_EQ(c->WriteVars(name, 1, text, nullptr), 0);
    const char *names[] = {"big[3]", "big[3].s7", "i"};
    RTS_I64 res = -1;
    void *list = c->DefineVarList(names, 3, 0, 0, &res);
    ASSERT_NE(list, nullptr);
    VarValue **vals = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
    ASSERT_EQ(n, 3u);
    // Skips the 9 bytes in front of the value and then the offset of s7 in its struct, 7 times
    // 1000001. The write to the member must show up in the parent's value.
    EXPECT_STREQ(reinterpret_cast<const char *>(Value(vals[0]) + 9 + 7000007), "written");
    EXPECT_STREQ(reinterpret_cast<const char *>(Value(vals[1]) + 9), "written");
    /* The value memory and the values of the list stay untouched but for what was written. */
    if (kResidentMeasurable) {
        // The limit is 64 MiB against 400 MB of value memory, so it fails as soon as loading or
        // reading touches the whole of it. It depends on untouched pages not being resident.
        EXPECT_LT(ResidentBytes(), before + (64ull << 20));
    }
    c->DeleteVarList(list, 0);
    delete c;
}

// Each case writes 1 to one bit and expects its neighbour to read 0. If both were given the same
// place by their offset, the neighbour would read 1 as well.
TEST_F(Sim3Test, BitsOfAStructKeepValuesOfTheirOwn)
{
    /* A bit has no size and the file gives no bit number: bits at one offset of their struct (or the
       elements of an array of bits) are distinct values, never one byte the others change. */
    const std::string types = "<TypeSimple name=\"T_BIT\" typeclass=\"Bit\" iecname=\"BIT\" size=\"0\" />"
                              "<TypeUserDef name=\"ST_Bits\" iecname=\"ST_Bits\" size=\"1\">"
                              "<UserDefElement iecname=\"b0\" type=\"T_BIT\" compileroffset=\"0\" />"
                              "<UserDefElement iecname=\"b1\" type=\"T_BIT\" compileroffset=\"0\" /></TypeUserDef>"
                              "<TypeArray name=\"T_BITS\" iecname=\"ARRAY [0..7] OF BIT\" size=\"1\" basetype=\"T_BIT\">"
                              "<ArrayDim minrange=\"0\" maxrange=\"7\" /></TypeArray>";
    tmp_.Write("symbols/bits.xml", Config(types, Var("st", "ST_Bits") + Var("arr", "T_BITS")));
    Records r("SIM", "symbols/bits.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const struct {
        const char *written, *other;
    } cases[] = {{"st.b0", "st.b1"}, {"arr[0]", "arr[1]"}};
    for (const auto &k : cases) {
        const RTS_UI8 one = 1;
        const void *value[] = {&one};
        const char *name[] = {k.written};
        EXPECT_EQ(c->WriteVars(name, 1, value, nullptr), 0) << k.written;
        const char *names[] = {k.written, k.other};
        RTS_I64 res = -1;
        void *list = c->DefineVarList(names, 2, 0, 0, &res);
        ASSERT_NE(list, nullptr) << k.written;
        VarValue **vals = nullptr;
        RTS_UI64 n = 0;
        ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(Value(vals[0])[9], 1) << k.written;
        EXPECT_EQ(Value(vals[1])[9], 0) << k.other << " changed by a write of " << k.written;
        c->DeleteVarList(list, 0);
    }
    delete c;
}

// Names are matched without regard to case, so the first and third entry are the same variable.
// They share one record inside the list, which must live as long as any entry still refers to it.
TEST_F(Sim3Test, EntriesOfOneVariableShareItsValueRecord)
{
    Records r("SIM", "symbols/plant.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"A.B.v", "pt", "a.b.V"};
    RTS_I64 res;
    auto *list = static_cast<SimVarList *>(c->DefineVarList(names, 3, 0, 0, &res));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->ulSymbols, 3u);
    EXPECT_EQ(list->ppValues[0], list->ppValues[2]);
    EXPECT_NE(list->ppValues[0], list->ppValues[1]);
    const RTS_UI16 v = 0x1234;
    const void *values[] = {&v};
    const char *one[] = {"A.B.v"};
    EXPECT_EQ(c->WriteVars(one, 1, values, nullptr), 0);
    VarValue **vals = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
    RTS_UI16 got = 0;
    memcpy(&got, Value(vals[2]) + 9, 2);
    EXPECT_EQ(got, 0x1234);
    EXPECT_EQ(Value(vals[2])[8], 1);
    /* Removing one of the two entries keeps the other's record. */
    const RTS_UI64 first[] = {0};
    EXPECT_EQ(c->RemoveVarsFromVarList(list, first, 1, &vals), 0);
    ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
    ASSERT_EQ(n, 2u);
    memcpy(&got, Value(vals[1]) + 9, 2);
    EXPECT_EQ(got, 0x1234);
    EXPECT_EQ(c->AddVarsToVarList(list, one, 1, &vals), 0);
    // The entry added later finds the existing record of its variable instead of getting a second
    // one.
    EXPECT_EQ(list->ppValues[1], list->ppValues[2]);
    c->DeleteVarList(list, 0);
    // Counts what all existing lists hold, so 0 shows that the shared record was released, and
    // only once.
    EXPECT_EQ(SimVarListsHeld(), 0u);
    delete c;
}

// Value memory and lists have separate bounds. The file loads because its variables stay below 1
// GiB together, yet a list over giga is refused, since a list needs room for values of its own.
TEST_F(Sim3Test, ListsAreBoundedInWhatOneAndAllHandOut)
{
    /* A variable of nearly a gigabyte and one of 40 MB. */
    tmp_.Write("symbols/large.xml",
               Config("<TypeSimple name=\"T_G\" iecname=\"STRING(999999999)\" size=\"1000000000\" />"
                      "<TypeSimple name=\"T_M\" iecname=\"STRING(41943039)\" size=\"41943040\" />",
                      Var("giga", "T_G") + Var("mega", "T_M") + Var("i", "T_INT")));
    Records r("SIM", "symbols/large.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const std::string one = "refused: its values would pass the bound of one list";
    const std::string all = "refused: its values would pass the bound of all lists";
    const struct {
        std::vector<const char *> names;
        const std::string *line;
    } refused[] = {
        {{"giga", "giga", "giga"}, &one},
        {{"giga"}, &one},
    };
    for (const auto &k : refused) {
        // Both cases expect the same text, so each compares with the count from before its own
        // call.
        const size_t lines = Lines(*k.line);
        RTS_I64 res = 0;
        EXPECT_EQ(c->DefineVarList(const_cast<const char **>(k.names.data()), k.names.size(), 0, 0, &res), nullptr);
        EXPECT_EQ(res, -1); /* as for an unknown variable */
        EXPECT_EQ(Lines(*k.line), lines + 1);
    }
    EXPECT_EQ(SimVarListsHeld(), 0u);

    /* A variable counts once however many entries of one list name it. */
    const char *twice[] = {"mega", "i", "mega"};
    RTS_I64 res = 0;
    void *shared = c->DefineVarList(twice, 3, 0, 0, &res);
    EXPECT_NE(shared, nullptr);
    // One record of 41943040 bytes plus a little for i and the bookkeeping. Counting mega per
    // entry would already give 83886080.
    EXPECT_LT(SimVarListsHeld(), 41943040u + 4096u);
    c->DeleteVarList(shared, 0);

    /* Growth past the bound of one list leaves the list as it was. */
    const char *mega[] = {"mega"};
    auto *list = static_cast<SimVarList *>(c->DefineVarList(mega, 1, 0, 0, &res));
    ASSERT_NE(list, nullptr);
    VarValue **vals = nullptr;
    const char *giga[] = {"giga"};
    // The failed growth must also leave the memory count right: the sums below rely on this list
    // holding mega alone.
    EXPECT_EQ(c->AddVarsToVarList(list, giga, 1, &vals), -1);
    EXPECT_EQ(list->ulSymbols, 1u);
    EXPECT_EQ(Lines("CPLCComSim3::AddVarsToVarList: 1 variables " + one), 1u);

    /* Six lists of 40 MB fit in all lists' 256 MiB, a seventh not, until one is gone. */
    std::vector<void *> lists{list};
    // With the list from above this makes six: 6 times 41943040 is 251658240, below the 268435456
    // of all lists. A seventh would need 293601280.
    for (int i = 0; i < 5; i++) {
        lists.push_back(c->DefineVarList(mega, 1, 0, 0, &res));
        ASSERT_NE(lists.back(), nullptr);
    }
    EXPECT_EQ(c->DefineVarList(mega, 1, 0, 0, &res), nullptr);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(Lines(all), 1u);
    c->DeleteVarList(lists.back(), 0);
    // The deleted handle leaves the vector, so the loop at the end does not delete it a second
    // time.
    lists.pop_back();
    lists.push_back(c->DefineVarList(mega, 1, 0, 0, &res));
    EXPECT_NE(lists.back(), nullptr);
    for (void *l : lists)
        c->DeleteVarList(l, 0);
    EXPECT_EQ(SimVarListsHeld(), 0u);
    delete c;
}

// Reading has to copy only what was written, as copying the whole variable would make its pages
// resident both in the value memory and in the record.
TEST_F(Sim3Test, AListOverALargeValueCostsWhatWasWrittenOfIt)
{
    /* One 20 MB variable named three times (60 MB of list values), read 20 times: the value memory,
       the one record the entries share and every read stay untouched but for the bytes written. */
    tmp_.Write("symbols/twenty.xml",
               Config("<TypeSimple name=\"T_M\" iecname=\"STRING(20971519)\" size=\"20971520\" />", Var("m", "T_M")));
    const RTS_UI64 before = ResidentBytes();
    Records r("SIM", "symbols/twenty.xml");
    CPLCComSim3 *c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"m", "m", "m"};
    RTS_I64 res = -1;
    void *list = c->DefineVarList(names, 3, 0, 0, &res);
    ASSERT_NE(list, nullptr);
    const char *one[] = {"m"};
    const void *text[] = {"a few bytes"};
    ASSERT_EQ(c->WriteVars(one, 1, text, nullptr), 0);
    VarValue **vals = nullptr;
    RTS_UI64 n = 0;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(c->ReadVarList(list, &vals, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(reinterpret_cast<const char *>(Value(vals[2]) + 9), "a few bytes");
    if (kResidentMeasurable) {
        // The limit of 16 MiB lies below the 20 MiB of the variable, so a single full copy is
        // enough to fail the test.
        EXPECT_LT(ResidentBytes(), before + (16ull << 20));
    }
    c->DeleteVarList(list, 0);
    delete c;
}
