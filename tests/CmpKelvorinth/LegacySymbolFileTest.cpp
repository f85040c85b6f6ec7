// The legacy symbol file parser against files of the independent writer (tests/peers/sdb_writer.py):
// header sizes and CRC cases, other-kind records, type texts, element sizes, the type list, the
// name order and search, and the files it must refuse.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"
#include "ToolsInterface/SymbolListMan.h"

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
