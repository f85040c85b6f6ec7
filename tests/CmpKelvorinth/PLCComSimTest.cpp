// Binary simulation connection against sdb-files written by an independent Python writer
// (tests/peers/sdb_writer.py): sorted symbols and their type texts, values per POU slot, bits,
// status, the candidate paths through the symbol file guard, refused and truncated files, files
// built here that need more value memory than its bound, and the local file services.
#include "BackToStartCheck.h"
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"
#include "../support/TempDir.h"
#include "PLCComSim.h"
#include "SdbBuilder.h"
#include "SdbReader.h"
#include "SimValueMemory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using kelvtest::Records;

namespace {

// Registered while static objects are initialised, ahead of main. The environment belongs to gtest
// from then on.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

/* Runs in a fresh working directory whose "symbols" folder holds the writer's files. */
class SimTest : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    // The symbol files are written anew for every test by the Python writer, so a machine without
    // that interpreter skips these tests instead of failing them.
    void SetUp() override
    {
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 to write the symbol files";
        ASSERT_FALSE(tmp_.Dir().empty());
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        ASSERT_EQ(chdir(tmp_.Dir().c_str()), 0);
        // Set directly after the directory change and before the next check, so that TearDown goes
        // back even if one of the later steps fails.
        changed_ = true;
        ASSERT_EQ(mkdir("symbols", 0755), 0);
        const std::string cmd = "/usr/bin/python3 '" + kelvtest::SourceDir() + "/tests/peers/sdb_writer.py' symbols";
        // The writer gets the relative folder "symbols", so this must follow both chdir and mkdir.
        // A nonzero exit status ends SetUp.
        ASSERT_EQ(system(cmd.c_str()), 0);
        hLog_ = kelvtest::MakeLogger("KelvSdbLog");
    }
    // gtest calls TearDown after a skipped SetUp too. In that case oldCwd_ was not filled and must
    // not be used.
    void TearDown() override
    {
        if (changed_) {
            EXPECT_EQ(chdir(oldCwd_), 0);
        }
    }

    // The tests declare r before the returned pointer, so the connection is destroyed first and
    // the pointers into r stay valid for its whole life.
    std::unique_ptr<CPLCComSim> Make(Records &r)
    {
        r.cfg.it = IT_SIMULATION;
        r.cfg.bLogToFile = 1;
        r.cfg.ulLogFilter = 0xFF;
        return std::make_unique<CPLCComSim>(&r.cfg, &r.dev, hLog_);
    }
    // Counts entries containing the text over the whole test, so loops that expect the same line
    // repeatedly compare with an earlier count.
    size_t Lines(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &s : kelvtest::LogTexts(hLog_))
            n += s.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    TempDir tmp_{"sdb"};
    char oldCwd_[4096];
    bool changed_ = false;
    RTS_HANDLE hLog_ = nullptr;
};

// Compares with exact case, unlike the connection's own lookup by name. The result points into the
// table passed in and is null if the name is not there.
const SymbolEntry *Find(const SymbolEntry *p, RTS_UI64 n, const char *name)
{
    for (RTS_UI64 i = 0; i < n; i++)
        if (strcmp(p[i].pszName, name) == 0)
            return &p[i];
    return nullptr;
}

// For checks by position, as the value starts at byte 9 of the record.
RTS_UI8 *Bytes(VarValue *v) { return reinterpret_cast<RTS_UI8 *>(v); }

} // namespace

// Checks the state before, during and after a load. Unlike CPLCComSim3, GetSymbols does not load
// by itself here: it returns -1 until LoadSymbols has run, and again after DeleteSymbols.
TEST_F(SimTest, SymbolsSortedByNameWithTheirTypeTexts)
{
    Records r("SIM", "symbols/plant.pro");
    auto c = Make(r);
    EXPECT_EQ(c->GetInitStatus(), 0);
    // There is no project id to compare before a load, which is reported as -515. The same answer
    // comes back after the symbols are deleted.
    EXPECT_EQ(c->CheckProjectIds(), -515);
    SymbolEntry *syms = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(&syms, &n), -1);
    ASSERT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(c->CheckProjectIds(), 0);
    EXPECT_EQ(c->GetProjectId(), 0x0102030405060708u);
    ASSERT_EQ(c->GetSymbols(&syms, &n), 0);
    const char *order[] = {"A_var", "b_var", "c_var", "gap_typed", "grid", "high_bit",
                           "ints",  "lost_type", "mode", "motor", "motors"};
    // Fatal on a mismatch, because the loop below uses n as the index limit for order.
    ASSERT_EQ(n, std::size(order));
    for (size_t i = 0; i < n; i++)
        EXPECT_STREQ(syms[i].pszName, order[i]);
    // For a bit variable access is 'b' and accessHigh the bit number, as with c_var. Array sizes
    // are products: motors has 4 times 2 elements of 8 bytes, 64 in all, and ints has 10 of 2
    // bytes.
    const struct {
        const char *name, *type;
        RTS_UI64 size;
        RTS_UI16 area;
        RTS_UI64 offset;
        RTS_UI8 access, accessHigh;
    } cases[] = {
        {"A_var", "INT", 2, 0, 0x20, 'r', 0},
        {"c_var", "BOOL", 0, 2, 0x21, 'b', 1},
        {"motor", "DATA", 8, 1, 0x80, 'w', 0},
        {"motors", "ARRAY [0..3, -1..0] OF ARR_Motors", 64, 1, 0x40, 'w', 0},
        {"grid", "ARRAY [1..2] OF ARR_Grid", 128, 0, 0x100, 'w', 0},
        {"ints", "ARRAY [0..9] OF INT", 20, 0, 0xA0, 'w', 0}, /* elements of a simple type: its own name */
        {"mode", "E_Mode", 4, 0, 0x90, 'w', 0},
        {"gap_typed", "NONE", 0, 0, 0x200, 'n', 0}, /* its type slot held another record */
        {"lost_type", "NONE", 0, 0, 0x300, 'w', 0}, /* a type index beyond the list */
    };
    for (const auto &k : cases) {
        const SymbolEntry *e = Find(syms, n, k.name);
        ASSERT_NE(e, nullptr) << k.name;
        EXPECT_STREQ(e->pszType, k.type) << k.name;
        EXPECT_EQ(e->ulSize, k.size) << k.name;
        EXPECT_EQ(e->usArea, k.area) << k.name;
        EXPECT_EQ(e->ulOffset, k.offset) << k.name;
        EXPECT_EQ(e->cAccess, k.access) << k.name;
        EXPECT_EQ(e->cAccessHigh, k.accessHigh) << k.name;
        // The id stored in the entry must be the one a lookup by type name and size gives,
        // including "NONE" with size 0.
        EXPECT_EQ(e->ulTypeId, c->GetTypeIdByName(k.type, k.size)) << k.name;
    }
    EXPECT_EQ(Find(syms, n, "A_var")->ulTypeId, IEC_TYPE_INT);
    // The project name ends in .pro; the connection replaces that extension to find plant.sdb.
    EXPECT_EQ(Lines("CPLCComSim::LoadSymbols: sdb-file symbols/plant.sdb opened successful"), 1u);
    EXPECT_EQ(Lines("CPLCComSim::LoadSymbols: 11 Symbols loaded successful from symbols/plant.sdb"), 1u);

    EXPECT_EQ(c->DeleteSymbols(), 0);
    // Deleting a second time is an error here, because no symbols are held any more.
    EXPECT_EQ(c->DeleteSymbols(), -1);
    EXPECT_EQ(c->GetSymbols(&syms, &n), -1);
    EXPECT_EQ(c->CheckProjectIds(), -515);
}

// A record of another kind in the variable list is kept as an entry with default values, so the
// count of 3 includes it. Its empty name puts it in front, which moves the real symbols to indexes
// 1 and 2.
TEST_F(SimTest, RecordsOfOtherKindsAndALongerHeader)
{
    Records r("SIM", "symbols/padded.pro");
    auto c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    SymbolEntry *syms = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->GetSymbols(&syms, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(syms[0].pszName, ""); /* the record of another kind, sorted first */
    EXPECT_STREQ(syms[0].pszType, "NONE");
    EXPECT_EQ(syms[0].cAccess, 'n');
    EXPECT_EQ(syms[0].ulTypeId, ~static_cast<RTS_UI64>(0));
    EXPECT_STREQ(syms[1].pszName, "after");
    EXPECT_STREQ(syms[2].pszName, "only");
}

// Values belong to the connection object and not to an open link: they are written, the connection
// is closed and opened, and the list still reads them.
TEST_F(SimTest, ValuesLiveInTheConnection)
{
    Records r("SIM", "symbols/plant.pro");
    auto c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    // a_VAR finds A_var, since names are matched without regard to case.
    const char *names[] = {"a_VAR", "c_var", "high_bit", "motor"};
    RTS_I64 res = 1;
    void *l = c->DefineVarList(names, 4, 0, 0, &res);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(res, 0);
    const RTS_UI16 word = 0x1234;
    const RTS_UI8 one = 1;
    const RTS_UI8 motor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const void *values[] = {&word, &one, &one, motor};
    // Without sizes, each value is taken in the full size of its symbol, so every pointer must
    // lead to that many bytes: 8 for motor.
    EXPECT_EQ(c->WriteVarList(l, 4, values, nullptr), 0);
    EXPECT_EQ(c->Close(), 0);
    EXPECT_EQ(c->Open(), 0);
    VarValue **vals = nullptr;
    RTS_UI64 count = 0;
    RTS_I32 done = 0;
    EXPECT_EQ(c->SendVarList(l, nullptr, nullptr, &done, 0, nullptr), 0);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(c->ReadVarList(l, &vals, &count), 0);
    ASSERT_EQ(count, 4u);
    RTS_UI16 got = 0;
    memcpy(&got, Bytes(vals[0]) + 9, 2);
    EXPECT_EQ(got, 0x1234);
    EXPECT_EQ(vals[0]->byValid, 1);
    EXPECT_NE(vals[0]->ulTimeStamp, 0u);
    // A bit is handed out as a whole byte of 0 or 1, not as the byte it lies in.
    EXPECT_EQ(Bytes(vals[1])[9], 1); /* bit 1 of its byte (offset 0x21) */
    EXPECT_EQ(Bytes(vals[2])[9], 0); /* bit 9 lies beyond its byte: always 0 */
    EXPECT_EQ(memcmp(Bytes(vals[3]) + 9, motor, 8), 0);

    /* Writes by name; the bit is cleared again; a shorter value list writes only what it has. */
    const RTS_UI8 zero = 0;
    const char *bitName[] = {"C_VAR"};
    const void *zeroValue[] = {&zero};
    EXPECT_EQ(c->WriteVars(bitName, 1, zeroValue, nullptr), 0);
    const RTS_UI16 other = 0x4321;
    const void *firstOnly[] = {&other};
    // One value for four entries is accepted with 0 and the other entries stay as they are.
    // CPLCComSim3 also takes the one value but returns -517.
    EXPECT_EQ(c->WriteVarList(l, 1, firstOnly, nullptr), 0);
    // Shows the new values without a ReadVarList in between, so the call refreshes the records
    // itself.
    ASSERT_EQ(c->GetVarListValues(l, &vals, &count), 0);
    memcpy(&got, Bytes(vals[0]) + 9, 2);
    EXPECT_EQ(got, 0x4321);
    EXPECT_EQ(Bytes(vals[1])[9], 0);
    EXPECT_EQ(memcmp(Bytes(vals[3]) + 9, motor, 8), 0);
    EXPECT_EQ(c->DeleteVarList(l, 0), 0);
    EXPECT_EQ(c->DeleteVarList(nullptr, 0), -1);
    EXPECT_EQ(c->ReadVarList(nullptr, &vals, &count), -1);
}

// The results keep two reasons apart: -1 for unknown names, a null array or a count of 0, and -2
// for flags that are not supported. The flag cases use the known A_var, so nothing but the flag
// can refuse them.
TEST_F(SimTest, ListsThatCannotBeMade)
{
    Records r("SIM", "symbols/plant.pro");
    auto c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const char *names[] = {"A_var", "nope", "b_var"};
    const struct {
        const char **names;
        RTS_UI64 count, flags;
        RTS_I64 result;
    } cases[] = {
        {names, 3, 0, -1}, {names, 1, 4, -2}, {names, 1, 2, -2}, {names, 1, 8, -2}, {nullptr, 1, 0, -1}, {names, 0, 0, -1},
    };
    for (const auto &k : cases) {
        RTS_I64 res = 0;
        EXPECT_EQ(c->DefineVarList(k.names, k.count, 0, k.flags, &res), nullptr);
        EXPECT_EQ(res, k.result);
    }
    const RTS_UI16 v = 1;
    const void *values[] = {&v, &v, &v};
    // The unknown name stands between two known ones, and the write as a whole fails.
    EXPECT_EQ(c->WriteVars(names, 3, values, nullptr), -1);
}

// Nothing is loaded for the first connection, so status and project name do not depend on a symbol
// file.
TEST_F(SimTest, StatusAndProjectName)
{
    Records r("SIM", "symbols/a_rather_long_project.pro");
    auto c = Make(r);
    RTS_I32 st = -1;
    EXPECT_EQ(c->GetPlcStatus(&st), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(c->ResetPlc(7), 0);
    EXPECT_EQ(c->GetPlcStatus(&st), 0);
    EXPECT_EQ(st, 1);
    // The number is stored and handed back as given, whereas ResetPlc leads to 1 whatever its
    // argument of 7.
    EXPECT_EQ(c->SetPlcStatus(5), 0);
    EXPECT_EQ(c->GetPlcStatus(&st), 0);
    EXPECT_EQ(st, 5);
    char buf[10];
    EXPECT_EQ(c->GetProjectName(buf, sizeof(buf)), 0);
    // Nine characters and the terminator fill the ten bytes; the rest of the name is cut.
    EXPECT_STREQ(buf, "symbols/a");
    EXPECT_EQ(c->GetProjectName(buf, 0), -517);
    EXPECT_EQ(c->GetProjectName(nullptr, 5), -517);
    CPLCComSim none(nullptr, nullptr, nullptr);
    EXPECT_EQ(none.GetInitStatus(), 1);
    EXPECT_EQ(none.LoadSymbols(), -1);
    EXPECT_EQ(none.GetProjectName(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}

// Each case names the log line that tells which candidate was used. Copies of one valid file lie
// in several places, so the path alone decides the outcome.
TEST_F(SimTest, CandidatePaths)
{
    ASSERT_EQ(system("cp symbols/small.sdb symbols/Line1.sdb && mkdir -p symbols/sub && cp symbols/small.sdb "
                     "symbols/sub/x.SDB.v2 && cp symbols/small.sdb symbols/noext.sdb && cp symbols/small.sdb outside.sdb"),
              0);
    // The target is resolved from the folder of the link, so "../outside.sdb" leads to the copy
    // next to "symbols".
    ASSERT_EQ(symlink("../outside.sdb", "symbols/link.sdb"), 0);
    // The file name is first tried in dir, then the project path itself. For symbols/Line1.pro
    // with symbols/sub/ the first attempt finds nothing and the second opens symbols/Line1.sdb. A
    // name containing .SDB is used unchanged, and one without extension gets .sdb.
    const struct {
        const char *project, *dir;
        long result;
        const char *line;
    } cases[] = {
        /* the symbol directory and the file-name part of the project first */
        {"C:\\proj\\Line1.pro", "symbols/", 0, "sdb-file symbols/Line1.sdb opened successful"},
        {"C:\\proj\\Line1.pro", "symbols/sub/", -1, "Unable to open sdb-file C:\\proj\\Line1.sdb"},
        {"/elsewhere/Line1.pro", "symbols", 0, "sdb-file symbols/Line1.sdb opened successful"},
        {"symbols/Line1.pro", "symbols/sub/", 0, "sdb-file symbols/Line1.sdb opened successful"},
        {"symbols/sub/x.SDB.v2", nullptr, 0, "sdb-file symbols/sub/x.SDB.v2 opened successful"},
        {"symbols/noext", nullptr, 0, "sdb-file symbols/noext.sdb opened successful"},
        /* the symbol file guard: outside the base directory, directly or through a link */
        {"outside.pro", nullptr, -1, "sdb-file outside.sdb lies outside the symbol file directory"},
        {"symbols/link.pro", nullptr, -1, "sdb-file symbols/link.sdb lies outside the symbol file directory"},
        {"symbols/../outside.pro", nullptr, -1, "Unable to open sdb-file symbols/../outside.sdb"},
    };
    for (const auto &k : cases) {
        Records r("SIM", k.project);
        if (k.dir != nullptr)
            r.AddString("SymbolFilePath", k.dir);
        auto c = Make(r);
        // Three cases end with the same line for symbols/Line1.sdb, so only the increase by one is
        // checked.
        const size_t before = Lines(k.line);
        EXPECT_EQ(c->LoadSymbols(), k.result) << k.project;
        EXPECT_EQ(Lines(k.line), before + 1) << k.line;
    }
}

// The lines show how far a file got: not opened, size 0, refused by the parser, or, for zerovars,
// parsed and then refused by the sort because it has no symbols. The caller sees -1 for all of
// them.
TEST_F(SimTest, RefusedFilesLogTheirReason)
{
    const struct {
        const char *file;
        const char *line;
    } cases[] = {
        {"version2", "ParseBinarySymFile(symbols/version2.sdb) failed"},
        {"firstkind", "ParseBinarySymFile(symbols/firstkind.sdb) failed"},
        {"novars", "ParseBinarySymFile(symbols/novars.sdb) failed"},
        {"notypes", "ParseBinarySymFile(symbols/notypes.sdb) failed"},
        {"hugecount", "ParseBinarySymFile(symbols/hugecount.sdb) failed"},
        {"hugeblock", "ParseBinarySymFile(symbols/hugeblock.sdb) failed"},
        {"hugeheader", "ParseBinarySymFile(symbols/hugeheader.sdb) failed"},
        {"hugedims", "ParseBinarySymFile(symbols/hugedims.sdb) failed"},
        {"hugetype", "ParseBinarySymFile(symbols/hugetype.sdb) failed"},
        {"zeroblock", "ParseBinarySymFile(symbols/zeroblock.sdb) failed"},
        {"zerovars", "SortSymbolList(symbols/zerovars.sdb) failed"},
        {"empty", "sdb-file symbols/empty.sdb has size 0"},
        {"missing", "Unable to open sdb-file symbols/missing.sdb"},
    };
    for (const auto &k : cases) {
        Records r("SIM", (std::string("symbols/") + k.file + ".pro").c_str());
        auto c = Make(r);
        EXPECT_EQ(c->LoadSymbols(), -1) << k.file;
        EXPECT_EQ(Lines(std::string("CPLCComSim::LoadSymbols: ") + k.line), 1u) << k.file;
        SymbolEntry *syms = nullptr;
        RTS_UI64 n = 0;
        // A failed load must not leave a partly filled table behind.
        EXPECT_EQ(c->GetSymbols(&syms, &n), -1) << k.file;
    }
}

TEST_F(SimTest, FilesNeedingMoreValueMemoryThanTheBoundAreRefusedBeforeAllocating)
{
    /* Each variable within its own bound, together beyond the value memory's. 1100 variables of
       1 GiB ask for more than the sanitizer's allocator serves: the test ends there if the
       simulation asks instead of refusing the file first. */
    const struct {
        const char *file;
        // The bound is 1024 MiB: two blocks of 600 MiB make 1200, and 1025 blocks of 1 MiB pass it
        // by just one block. The last case needs only 3 times 2 bytes.
        RTS_UI64 size, count;
        long result;
    } cases[] = {
        {"twohalves", 600ull << 20, 2, -1},
        {"manymax", SDB_MAX_VALUE_SIZE, 1100, -1},
        {"manysmall", 1ull << 20, 1025, -1},
        {"fits", 2, 3, 0},
    };
    for (const auto &k : cases) {
        // The image is built in the order of its sections, the type list with one type and then
        // the variables, which all use that type.
        SdbBuilder b;
        b.Section(SDB_KIND_TYPE_LIST, 1);
        b.Type(2, k.size, "BLOCK");
        b.Section(SDB_KIND_VAR_LIST, k.count);
        for (RTS_UI64 i = 0; i < k.count; i++)
            b.Var("v" + std::to_string(i), 0, 0);
        const std::vector<RTS_UI8> image = b.Build();
        // The string is made from a range and not from a pointer, so zero bytes in the image do
        // not cut it short.
        tmp_.Write(std::string("symbols/") + k.file + ".sdb", std::string(image.begin(), image.end()));
        Records r("SIM", (std::string("symbols/") + k.file + ".pro").c_str());
        auto c = Make(r);
        const std::string line = std::string("CPLCComSim::LoadSymbols: value memory beyond 1073741824 bytes for sdb-file ") +
                                 "symbols/" + k.file + ".sdb";
        EXPECT_EQ(c->LoadSymbols(), k.result) << k.file; /* as a broken file */
        EXPECT_EQ(Lines(line), k.result != 0 ? 1u : 0u) << k.file;
        SymbolEntry *syms = nullptr;
        RTS_UI64 n = 0;
        EXPECT_EQ(c->GetSymbols(&syms, &n), k.result) << k.file; /* nothing kept of it */
        if (k.result != 0)
            continue;
        /* A file within the bound keeps its values. */
        const char *names[] = {"v1"};
        const RTS_UI16 word = 0xBEEF;
        const void *values[] = {&word};
        EXPECT_EQ(c->WriteVars(names, 1, values, nullptr), 0);
        RTS_I64 res = 1;
        void *l = c->DefineVarList(names, 1, 0, 0, &res);
        ASSERT_NE(l, nullptr);
        VarValue **vals = nullptr;
        RTS_UI64 count = 0;
        ASSERT_EQ(c->ReadVarList(l, &vals, &count), 0);
        RTS_UI16 got = 0;
        memcpy(&got, Bytes(vals[0]) + 9, 2);
        EXPECT_EQ(got, 0xBEEF);
        EXPECT_EQ(c->DeleteVarList(l, 0), 0);
    }
}

TEST_F(SimTest, AWriteOfAVariableBeyondTheListBoundsIsNoList)
{
    /* A write holds no list: a variable larger than one list may hold is written, and another
       write still finds its variable unknown. */
    SdbBuilder b;
    b.Section(SDB_KIND_TYPE_LIST, 1);
    // One byte more than a single list may hold. A write that went through a temporary list would
    // be refused for this variable.
    b.Type(2, KELV_MAX_LIST_BYTES + 1, "BLOCK");
    b.Section(SDB_KIND_VAR_LIST, 1);
    b.Var("big", 0, 0);
    const std::vector<RTS_UI8> image = b.Build();
    tmp_.Write("symbols/big.sdb", std::string(image.begin(), image.end()));
    Records r("SIM", "symbols/big.pro");
    auto c = Make(r);
    ASSERT_EQ(c->LoadSymbols(), 0);
    const RTS_UI32 word = 0xFEEDBEEF;
    const RTS_UI64 size = sizeof(word);
    const void *values[] = {&word};
    const char *names[] = {"big"};
    // Writes 4 bytes of a much larger variable and succeeds, whereas CPLCComSim3 answers a size
    // below the symbol's with -527.
    EXPECT_EQ(c->WriteVars(names, 1, values, &size), 0);
    // None of the list bounds may have been consulted, and the next check shows that no list
    // memory remains counted.
    EXPECT_EQ(Lines("refused"), 0u);
    EXPECT_EQ(SimVarListsHeld(), 0u);
    const char *unknown[] = {"big", "nope"};
    const void *two[] = {&word, &word};
    EXPECT_EQ(c->WriteVars(unknown, 2, two, nullptr), -1);
}

// SimValueMemoryAdd is used for summing places before memory is requested, so a sum that does not
// fit must be refused and leave the total unchanged.
TEST(SimValueMemory, PlacesAddUpToTheBoundAndNoFurther)
{
    const RTS_UI64 kMax = SIM_MAX_VALUE_MEMORY;
    const struct {
        RTS_UI64 total, size;
        bool added;
        RTS_UI64 after;
    } cases[] = {
        {0, 0, true, 1}, /* a place of size 0 takes one byte */
        {kMax - 1, 1, true, kMax},
        {kMax, 0, false, kMax},
        {kMax - 1, 2, false, kMax - 1},
        {1, ~0ull, false, 1}, /* no wrap past the top */
        {~0ull, 1, false, ~0ull},
    };
    for (const auto &k : cases) {
        RTS_UI64 total = k.total;
        EXPECT_EQ(SimValueMemoryAdd(&total, k.size), k.added) << k.total << " + " << k.size;
        EXPECT_EQ(total, k.after) << k.total << " + " << k.size;
    }
    // The allocation checks the bound as well and does not rely on the caller's sum.
    EXPECT_EQ(SimValueMemoryAlloc(kMax + 1), nullptr);
}

// Parses every prefix of a valid image, from one byte up to the full length. Only the full length
// may succeed, so every cut has to be noticed, wherever it falls.
TEST_F(SimTest, EveryTruncationFailsWithoutReadingPastTheImage)
{
    const std::string image = tmp_.Read("symbols/small.sdb");
    // Parsing works on an image in memory, so a connection without configuration is enough.
    CPLCComSim c(nullptr, nullptr, nullptr);
    for (size_t len = 1; len <= image.size(); len++) {
        /* an exact-size heap copy: a read past its end is caught by the sanitizer */
        std::unique_ptr<RTS_UI8[]> copy(new RTS_UI8[len]);
        memcpy(copy.get(), image.data(), len);
        SdbSymbolInfo info{};
        // Preset to a number the file does not contain as its highest slot, so the 0 expected
        // below must come from the parser.
        RTS_UI16 highest = 9;
        RTS_I32 ok = c.ParseBinarySymFile(copy.get(), len, &info, &highest);
        EXPECT_EQ(ok, len == image.size() ? 1 : 0) << len;
        if (ok) {
            EXPECT_EQ(info.ulNumOfSymbols, 2u);
            EXPECT_EQ(info.ulProjectId, 7u);
            EXPECT_EQ(highest, 0);
            // After a successful parse the contents of info belong to the caller and are released
            // here. After a failed one there is nothing for the caller to free.
            SdbSymbolInfoFree(&info);
        }
    }
    SdbSymbolInfo info{};
    EXPECT_EQ(c.ParseBinarySymFile(nullptr, 10, &info, nullptr), 0);
    EXPECT_EQ(c.ParseBinarySymFile(reinterpret_cast<const RTS_UI8 *>(image.data()), image.size(), nullptr, nullptr), 0);
    // A null table or a negative count is answered with 0, the failure value; a successful sort
    // returns 1.
    EXPECT_EQ(c.SortSymbolList(nullptr, 3), 0);
    SymbolEntry one{};
    EXPECT_EQ(c.SortSymbolList(&one, -1), 0);
}

// ulOffset serves as a tag for the original position. "a" moves to the front, while x, X and x
// compare as equal and must keep their order 0, 1, 3.
TEST_F(SimTest, SortIsStableIgnoringCase)
{
    char a[] = "x", b[] = "X", c1[] = "a", d[] = "x";
    SymbolEntry table[4] = {};
    table[0].pszName = a;
    table[0].ulOffset = 0;
    table[1].pszName = b;
    table[1].ulOffset = 1;
    table[2].pszName = c1;
    table[2].ulOffset = 2;
    table[3].pszName = d;
    table[3].ulOffset = 3;
    CPLCComSim c(nullptr, nullptr, nullptr);
    ASSERT_EQ(c.SortSymbolList(table, 4), 1);
    const RTS_UI64 offsets[] = {2, 0, 1, 3};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(table[i].ulOffset, offsets[i]);
}

// Both sides of a transfer are files on this machine, relative to the working directory. As in
// CPLCComSim3, the return value covers the call and res the file operation.
TEST_F(SimTest, LocalFileServices)
{
    tmp_.Write("host.txt", "payload");
    Records r("SIM", "symbols/plant.pro");
    auto c = Make(r);
    RTS_I32 res = 1;
    EXPECT_EQ(c->DownloadFile("host.txt", "plc.txt", &res, 0), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(tmp_.Read("plc.txt"), "payload");
    EXPECT_EQ(c->UploadFile("plc.txt", "back.txt", &res, 0), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(tmp_.Read("back.txt"), "payload");
    // The source does not exist: the call returns 0 and the failure shows in res alone.
    EXPECT_EQ(c->UploadFile("nothere.txt", "back2.txt", &res, 0), 0);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(c->FileRename("plc.txt", "moved.txt", &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(tmp_.Exists("moved.txt"));
    // The first rename took plc.txt away, so repeating it finds no source.
    EXPECT_EQ(c->FileRename("plc.txt", "moved2.txt", &res), 0);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(c->FileDelete("moved.txt", &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_FALSE(tmp_.Exists("moved.txt"));
    EXPECT_EQ(c->FileDelete("moved.txt", &res), 0);
    EXPECT_EQ(res, -1);
    NameList *list = nullptr;
    EXPECT_EQ(c->ReadDirectory(&list, ".", &res), 0);
    // A directory listing reports -2 through res, while the services below give the same code as
    // their return value.
    EXPECT_EQ(res, -2);
    RTS_UI8 *reply = nullptr;
    RTS_UI64 n = 0;
    const RTS_UI8 req[] = {1};
    EXPECT_EQ(c->SendService(req, 1, &reply, &n), -2);
    PlcPrjInfo *info = nullptr;
    PlcDeviceInfo *dev = nullptr;
    EXPECT_EQ(c->GetPrjInfo3(&info), -2);
    EXPECT_EQ(c->GetDeviceInfo(&dev), -2);
}
