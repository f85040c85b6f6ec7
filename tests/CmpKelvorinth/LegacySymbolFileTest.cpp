// The legacy symbol file parser against files of the independent writer (tests/peers/sdb_writer.py):
// header sizes and CRC cases, other-kind records, type texts, element sizes, the type list, the
// name order and search, and the files it must refuse.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"
#include "PLCComSim.h"
#include "SdbBuilder.h"
#include "SdbReader.h"
#include "SymbolListMan.h"
#include "wire/SymbolDbCodec.h"

#include <chrono>
#include <fstream>
#include <iterator>

using namespace legacytest;

namespace {

class LegacySymbolFile : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>("legacysdb");
        const std::string w = "/usr/bin/python3 '" + SourceDir() + "/tests/peers/sdb_writer.py' ";
        s_ok = system((w + "--legacy '" + s_dir->Dir() + "'").c_str()) == 0 && system((w + "'" + s_dir->Dir() + "'").c_str()) == 0;
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override { ASSERT_TRUE(s_ok) << "sdb_writer.py failed"; }
    void TearDown() override { SymbolListMan::ReleaseSymbols(&list_); }

    bool Parse(const std::string &name)
    {
        std::ifstream in(s_dir->Path(name), std::ios::binary);
        data_.assign(std::istreambuf_iterator<char>(in), {});
        return SymbolListMan::ParseBinarySymFile(data_.data(), data_.size(), &list_);
    }
    const SYMYOVA_SYMBOL_DESC &Sym(RTS_UI64 i) const { return list_.pSymbols[i]; }

    static std::unique_ptr<TempDir> s_dir;
    static bool s_ok;
    std::vector<RTS_UI8> data_;
    SYMYOVA_SYMBOL_LIST list_ = {};
};
std::unique_ptr<TempDir> LegacySymbolFile::s_dir;
bool LegacySymbolFile::s_ok = false;

/* Bytes the list owns: descriptor and type tables, names and texts. */
RTS_UI64 OwnedBytes(const SYMYOVA_SYMBOL_LIST &l)
{
    RTS_UI64 n = l.ulSymbols * sizeof(SYMYOVA_SYMBOL_DESC);
    for (RTS_UI64 i = 0; i < l.ulSymbols; i++)
        n += strlen(l.pSymbols[i].pszName) + 1;
    n += l.ulTypeTextsSize; /* the type texts, once each */
    if (l.pTypeList != nullptr) {
        n += l.pTypeList->ulCount * sizeof(SYMYOVA_TYPE_INFO);
        for (RTS_UI64 i = 0; i < l.pTypeList->ulCount; i++) {
            const SYMYOVA_TYPE_INFO &t = l.pTypeList->pTypes[i];
            n += t.pszName != nullptr ? strlen(t.pszName) + 1 : 0;
            if (t.ulTypeClass == SDB_CLASS_STRUCT && t.pDesc != nullptr) {
                const auto *s = static_cast<const SYMYOVA_STRUCT_DESC *>(t.pDesc);
                n += s->ulMembers * sizeof(SYMYOVA_MEMBER);
                for (RTS_UI64 m = 0; m < s->ulMembers; m++)
                    n += strlen(s->pMembers[m].pszName) + 1;
            } else if (t.ulTypeClass == SDB_CLASS_ARRAY && t.pDesc != nullptr) {
                n += static_cast<const SYMYOVA_ARRAY_DESC *>(t.pDesc)->ulDimensions * sizeof(SYMYOVA_RANGE);
            }
        }
    }
    return n;
}


/* A structure of as many members as fit, read again and again when its record states a length
   shorter than its fields (0, or its head only), with a type count as large as the file allows. */
std::vector<RTS_UI8> RereadStructure(RTS_UI64 statedLength, RTS_UI64 fileSize)
{
    SdbBuilder b;
    const RTS_UI64 members = (fileSize - 200) / (sizeof(SDBT_VAR) + 2);
    b.Section(SDB_KIND_TYPE_LIST, (fileSize - 64) / sdbwire::kRecordMin);
    b.Type(SDB_CLASS_STRUCT, 4, "S", statedLength);
    b.U64(members);
    for (RTS_UI64 i = 0; i < members; i++)
        b.Member("m", 0);
    return b.Build();
}

/* One type of a long name and as many variables of it as fit: every variable owns a copy of it. */
std::vector<RTS_UI8> LongTypeNameManyVariables(RTS_UI64 fileSize)
{
    SdbBuilder b;
    b.Section(SDB_KIND_TYPE_LIST, 1);
    b.Type(2, 2, std::string(60000, 'T'));
    const RTS_UI64 vars = (fileSize - b.Size() - 64) / (sizeof(SDBT_VAR) + 2);
    b.Section(SDB_KIND_VAR_LIST, vars);
    for (RTS_UI64 i = 0; i < vars; i++)
        b.Var("v", 0, i);
    return b.Build();
}

/* An array of a structure with as many dimensions as half the file holds, and variables of it:
   each variable's type text lists every range. */
std::vector<RTS_UI8> ManyDimensionsManyVariables(RTS_UI64 fileSize)
{
    SdbBuilder b;
    b.Section(SDB_KIND_TYPE_LIST, 2);
    b.Type(SDB_CLASS_STRUCT, 1, "S");
    b.U64(0);
    const RTS_UI64 dims = fileSize / 2 / 16;
    b.Type(SDB_CLASS_ARRAY, 1, "A");
    b.U64(0);
    b.U64(dims);
    for (RTS_UI64 i = 0; i < dims; i++) {
        b.U64(static_cast<RTS_UI64>(-1000000));
        b.U64(1000000);
    }
    const RTS_UI64 vars = (fileSize - b.Size() - 64) / (sizeof(SDBT_VAR) + 2);
    b.Section(SDB_KIND_VAR_LIST, vars);
    for (RTS_UI64 i = 0; i < vars; i++)
        b.Var("v", 1, i);
    return b.Build();
}

/* A chain of arrays, each of the one before, and variables of its last link. */
std::vector<RTS_UI8> LongArrayChain(RTS_UI64 fileSize)
{
    SdbBuilder b;
    const RTS_UI64 links = fileSize / 2 / 70;
    b.Section(SDB_KIND_TYPE_LIST, links + 1);
    b.Type(2, 2, "INT");
    for (RTS_UI64 i = 1; i <= links; i++) {
        b.Type(SDB_CLASS_ARRAY, 2, "A");
        b.U64(i - 1);
        b.U64(1);
        b.U64(0);
        b.U64(0);
    }
    const RTS_UI64 vars = (fileSize - b.Size() - 64) / (sizeof(SDBT_VAR) + 2);
    b.Section(SDB_KIND_VAR_LIST, vars);
    for (RTS_UI64 i = 0; i < vars; i++)
        b.Var("v", links, i);
    return b.Build();
}

/* Many variables of short names and types: an ordinary large file. */
std::vector<RTS_UI8> ManyPlainVariables(RTS_UI64 fileSize)
{
    SdbBuilder b;
    b.Section(SDB_KIND_TYPE_LIST, 1);
    b.Type(2, 2, "INT");
    const RTS_UI64 vars = (fileSize - 200) / (sizeof(SDBT_VAR) + 9);
    b.Section(SDB_KIND_VAR_LIST, vars);
    for (RTS_UI64 i = 0; i < vars; i++) {
        char name[24];
        snprintf(name, sizeof(name), "v%07lu", static_cast<unsigned long>(i));
        b.Var(name, 0, i);
    }
    return b.Build();
}

} // namespace

TEST_F(LegacySymbolFile, HeaderSizesAndCrcCases)
{
    const struct {
        const char *file;
        bool ok;
    } cases[] = {
        {"h32.sdb", true},         {"h40.sdb", true} /* CRC without size: not checked */,
        {"h48.sdb", true},         {"h48zerocrc.sdb", true},
        {"h48zerosize.sdb", true}, {"badcrc.sdb", false},
        {"h36.sdb", false} /* no such layout */,
        {"badsize.sdb", false} /* even with CRC 0 */,
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Parse(c.file), c.ok) << c.file;
        if (c.ok) {
            EXPECT_EQ(list_.lProjectId, 0x1122334455667788ll) << c.file;
            EXPECT_EQ(list_.ulSymbols, 8u) << c.file;
        } else {
            EXPECT_EQ(list_.ulSymbols, 0u) << c.file;
            EXPECT_EQ(list_.pSymbols, nullptr) << c.file;
        }
    }
}

TEST_F(LegacySymbolFile, DescriptorsTypeTextsAndTypeList)
{
    ASSERT_TRUE(Parse("h48.sdb"));
    const struct {
        const char *name;
        const char *type;
        RTS_UI64 typeId, size, offset;
        RTS_UI16 area, access;
        RTS_UI8 element;
    } want[] = {
        {"abc", "INT", 0, 2, 0x10, 1, 'b', 2},
        {"ABD", "DINT", 5, 4, 0x20, 2, 'r', 4},
        {"Ab", "BOOL", 1, 1, 0x30, 0, 'w', 1},
        {"motor", "DATA", 2, 8, 0x40, 1, 'b', 0},
        {"motors", "ARRAY [0..9, 1..2] OF ARR_Motors", 3, 160, 0x80, 1, 'b', 0},
        {"dints", "ARR_Dints", 6, 40, 0x100, 1, 'b', 4},
        {"", "NONE", SYMYOVA_NO_TYPE, 0, 0, 0, 'n', 0},
        {"abc", "INT", 0, 2, 0x200, 0, 'n', 2},
    };
    for (RTS_UI64 i = 0; i < 8; i++) {
        EXPECT_STREQ(Sym(i).pszName, want[i].name) << i;
        EXPECT_STREQ(Sym(i).pszTypeName, want[i].type) << i;
        EXPECT_EQ(Sym(i).ulTypeId, want[i].typeId) << i;
        EXPECT_EQ(Sym(i).ulSize, want[i].size) << i;
        EXPECT_EQ(Sym(i).ulOffset, want[i].offset) << i;
        EXPECT_EQ(Sym(i).usArea, want[i].area) << i;
        EXPECT_EQ(Sym(i).usAccess, want[i].access) << i;
        EXPECT_EQ(Sym(i).byElementSize, want[i].element) << i;
    }
    const SYMYOVA_TYPE_LIST *tl = list_.pTypeList;
    ASSERT_NE(tl, nullptr);
    ASSERT_EQ(tl->ulCount, 8u);
    EXPECT_EQ(tl->pTypes[4].ulTypeClass, 24u) << "another kind's record";
    EXPECT_EQ(tl->pTypes[4].pszName, nullptr);
    const auto *s = static_cast<const SYMYOVA_STRUCT_DESC *>(tl->pTypes[2].pDesc);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->ulMembers, 2u);
    EXPECT_STREQ(s->pMembers[1].pszName, "on");
    EXPECT_EQ(s->pMembers[1].ulTypeId, 1u);
    const auto *a = static_cast<const SYMYOVA_ARRAY_DESC *>(tl->pTypes[3].pDesc);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ulElementType, 2u);
    ASSERT_EQ(a->ulDimensions, 2u);
    EXPECT_EQ(a->pRanges[1].lLower, 1);
    EXPECT_EQ(a->pRanges[1].lUpper, 2);
    EXPECT_EQ(*static_cast<const RTS_UI64 *>(tl->pTypes[7].pDesc), 3u);
}

TEST_F(LegacySymbolFile, SortKeepsEqualNamesInFileOrderAndSearchFindsTheFirst)
{
    ASSERT_TRUE(Parse("h32.sdb"));
    ASSERT_TRUE(SymbolListMan::Sort(list_.pSymbols, static_cast<RTS_I64>(list_.ulSymbols)));
    std::vector<std::string> names;
    for (RTS_UI64 i = 0; i < list_.ulSymbols; i++)
        names.push_back(Sym(i).pszName);
    EXPECT_EQ(names, (std::vector<std::string>{"", "Ab", "abc", "abc", "ABD", "dints", "motor", "motors"}));
    EXPECT_EQ(Sym(2).ulOffset, 0x10u) << "equal names keep the file's order";
    const RTS_UI64 i = SymbolListMan::Find("ABC", list_.pSymbols, list_.ulSymbols);
    ASSERT_LT(i, list_.ulSymbols);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(SymbolListMan::Find("abz", list_.pSymbols, list_.ulSymbols), list_.ulSymbols);
    EXPECT_FALSE(SymbolListMan::Sort(nullptr, 3));
    EXPECT_FALSE(SymbolListMan::Sort(list_.pSymbols, -1));
}

TEST_F(LegacySymbolFile, BadFilesAreRefusedWithoutSymbols)
{
    for (const char *f : {"kind2.sdb", "variant2.sdb", "beyond.sdb", "nonul.sdb", "typerange.sdb", "selfarray.sdb",
                          "looparray.sdb", "memberrange.sdb", "hugecount.sdb", "plant.sdb", "empty.sdb"}) {
        EXPECT_FALSE(Parse(f)) << f;
        EXPECT_EQ(list_.ulSymbols, 0u) << f;
        EXPECT_EQ(list_.pSymbols, nullptr) << f;
        EXPECT_EQ(list_.pTypeList, nullptr) << f;
    }
    EXPECT_FALSE(SymbolListMan::ParseBinarySymFile(nullptr, 10, &list_));
    EXPECT_FALSE(SymbolListMan::ParseBinarySymFile(data_.data(), 0, &list_));
}

/* Bytes a simulation table owns: entries, names and type texts. */
RTS_UI64 OwnedBytes(const SdbSymbolInfo &info)
{
    RTS_UI64 n = info.ulNumOfSymbols * sizeof(SymbolEntry);
    for (RTS_UI64 i = 0; i < info.ulNumOfSymbols; i++)
        n += strlen(info.pSymbols[i].pszName) + 1;
    n += info.ulTypeTextsSize; /* the type texts, once each */
    return n;
}

TEST_F(LegacySymbolFile, FilesBuiltToBlowUpLoadOrAreRefusedWithinAFewTimesTheirSize)
{
    /* Both users of the format read through the one reader, from 64 KiB to 1 MiB, each within the
       budget of what it builds. A type text is held once, so many variables of a long type load;
       files of little but types and ranges cost the reader about four times their size and load
       only as far as a user's own records (the legacy layer keeps the type list too) and the
       budget's slack allow. */
    CPLCComSim sim(nullptr, nullptr, nullptr);
    enum Outcome { kRefused, kLoads, kEither };
    constexpr RTS_UI64 kSmall = 64 * 1024;
    for (RTS_UI64 size : {kSmall, RTS_UI64{307 * 1024}, RTS_UI64{1024 * 1024}}) {
        const struct {
            const char *what;
            std::vector<RTS_UI8> file;
            Outcome outcome;
        } cases[] = {
            {"structure record of length 0", RereadStructure(0, size), kRefused},
            {"structure record of its head's length", RereadStructure(sizeof(SDBT_TYPE), size), kRefused},
            /* at 64 KiB, the type's name alone is nearly the whole file */
            {"long type name, many variables", LongTypeNameManyVariables(size), size == kSmall ? kEither : kLoads},
            {"many dimensions, many variables", ManyDimensionsManyVariables(size), size == kSmall ? kEither : kRefused},
            {"long array chain", LongArrayChain(size), kEither},
            {"many plain variables", ManyPlainVariables(size), kLoads},
        };
        for (const auto &c : cases) {
            ASSERT_LE(c.file.size(), size) << c.what;
            /* A hang guard only: a file this size parses in milliseconds; the faults took minutes. */
            const auto start = std::chrono::steady_clock::now();
            const bool loaded = SymbolListMan::ParseBinarySymFile(c.file.data(), c.file.size(), &list_);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
            if (c.outcome != kEither) {
                EXPECT_EQ(loaded, c.outcome == kLoads) << c.what << " " << size;
            }
            EXPECT_LE(OwnedBytes(list_), SDB_OWNED_PER_FILE_BYTE * c.file.size() + SDB_OWNED_SLACK) << c.what;
            if (c.outcome == kLoads) {
                EXPECT_GT(list_.ulSymbols, size / 128) << c.what;
            }
            if (!loaded) {
                EXPECT_EQ(list_.ulSymbols, 0u) << c.what;
            }
            SymbolListMan::ReleaseSymbols(&list_);

            SdbSymbolInfo info{};
            const RTS_I32 parsed = sim.ParseBinarySymFile(c.file.data(), c.file.size(), &info, nullptr);
            if (c.outcome != kEither) {
                EXPECT_EQ(parsed, c.outcome == kLoads ? 1 : 0) << c.what << " " << size;
            }
            EXPECT_LE(OwnedBytes(info), SDB_OWNED_PER_FILE_BYTE * c.file.size() + SDB_OWNED_SLACK) << c.what;
            if (parsed != 0 && info.ulNumOfSymbols > 1) {
                EXPECT_EQ(info.pSymbols[0].pszType, info.pSymbols[1].pszType) << c.what; /* one text, shared */
            }
            SdbSymbolInfoFree(&info);
        }
    }
}

TEST_F(LegacySymbolFile, ATypeRecordShorterThanItsFieldsIsRefused)
{
    /* The smallest record that holds a name and class data, stated one byte short. */
    for (RTS_UI64 cls : {RTS_UI64{2}, RTS_UI64{SDB_CLASS_STRUCT}, RTS_UI64{SDB_CLASS_ARRAY}, RTS_UI64{SDB_CLASS_EXTRA1}}) {
        for (bool bShort : {false, true}) {
            SdbBuilder b;
            b.Section(SDB_KIND_TYPE_LIST, 2);
            b.Type(2, 2, "INT");
            const RTS_UI64 own = sizeof(SDBT_TYPE) + 2 + (cls == 2 ? 0 : cls == SDB_CLASS_ARRAY ? 32 : 8);
            b.Type(cls, 2, "X", bShort ? own - 1 : own);
            if (cls != 2)
                b.U64(0);
            if (cls == SDB_CLASS_ARRAY) {
                b.U64(1);
                b.U64(0);
                b.U64(0);
            }
            b.Section(SDB_KIND_VAR_LIST, 1);
            b.Var("v", 1, 0);
            const std::vector<RTS_UI8> f = b.Build();
            EXPECT_EQ(SymbolListMan::ParseBinarySymFile(f.data(), f.size(), &list_), !bShort) << cls << (bShort ? " short" : "");
            SymbolListMan::ReleaseSymbols(&list_);
        }
    }
}
