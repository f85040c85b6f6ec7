// XML symbol configurations: symbols of folders, arrays, structures and enumerations in name order
// with their places in the value memory, descriptors, monitoring mode, and every kind of bad input.
#include <gtest/gtest.h>

#include "../support/KelvorinthEnv.h"
#include "../support/TempDir.h"
#include "../SysSem/SettingsFile.h"
#include "SettingsCalls.h"
#include "SettingsOnline.h"
#include "XmlSymbolParser.h"

#include <dirent.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs the XML symbol parser on fixture files and on documents written to temporary folders, then
// compares symbols, type descriptors, error codes and memory places with fixed expectations. Most
// tests go through one helper that collects the parser's output pointers in a plain record, and
// two more helpers list or look up symbols in that record. The record frees nothing, so a test
// that wants the memory back asks the same parser for it after its last check. The environment
// below is registered during static initialisation, before the tests run, and GoogleTest owns and
// deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

// Holds one call's outputs. The zero defaults matter: after a refused parse they show whether the
// parser wrote anything. There is no destructor, so copying a Result copies pointers only, and the
// lists stay with the parser that made them.
struct Result {
    long code = 0;
    SymbolEntry *syms = nullptr;
    RTS_UI64 count = 0;
    PlcTypeDesc *types = nullptr;
    RTS_UI64 numTypes = 0;
    char *app = nullptr;
    RTS_GUID *guid = nullptr;
    // Ends with a null pointer instead of having a count, as the simulation test checks with its
    // single address.
    char **addrs = nullptr;
    RTS_UI64 total = 0;
};

// Asks for all eight outputs. Tests that pass null for some of them, or preset the fields to see
// them left alone, call p.Parse themselves.
Result Parse(CXmlSymbolParser &p)
{
    Result r;
    r.code = p.Parse(&r.syms, &r.count, &r.types, &r.numTypes, &r.app, &r.guid, &r.addrs, &r.total);
    return r;
}

// Copies the names in the order the parser gave them, so comparing the vector checks order, count
// and spelling in one step.
std::vector<std::string> Names(const Result &r)
{
    std::vector<std::string> out;
    for (RTS_UI64 i = 0; i < r.count; i++)
        out.push_back(r.syms[i].pszName);
    return out;
}

// Linear search with exact case, which matters because "A.Dup" and "A.dup" are two symbols. The
// pointer leads into the parser's own list, so it must not be used after that list is freed.
const SymbolEntry *Find(const Result &r, const std::string &name)
{
    for (RTS_UI64 i = 0; i < r.count; i++)
        if (name == r.syms[i].pszName)
            return &r.syms[i];
    return nullptr;
}

} // namespace

// Compares the whole name list first, then the details of chosen symbols, then the descriptors.
// The places are exact numbers, so a change in the order of allocation or in padding shows here.
TEST(XmlSymbolParser, SimulationModeSymbolsInNameOrderWithTheirPlaces)
{
    CXmlSymbolParser p(kelvtest::Fixture("CmpKelvorinth", "simulation.xml").c_str(), 0, 0, 0);
    Result r = Parse(p);
    ASSERT_EQ(r.code, 0);
    // Folder names are joined with dots, array elements carry their index in brackets, and a
    // parent stands before its parts. The two names that differ only in case both stay.
    const std::vector<std::string> names{"A.B.v", "A.Dup", "A.dup", "A.w", "col",  "flag", "orphan", "pt",
                                         "pt.a",  "pt.b",  "s",     "ws",  "x",    "x[1]", "x[2]",   "x[3]"};
    EXPECT_EQ(Names(r), names);
    const struct {
        const char *name;
        RTS_UI64 typeId, size, offset;
        char access;
        RTS_UI8 swap;
        const char *type;
    } expected[] = {
        /* Places in the order the variables are made (the document's from its end), each
           element and member inside its parent's. */
        {"A.B.v", 4, 2, 125, 'b', 2, "INT"},
        {"A.Dup", 4, 2, 122, 'b', 2, "INT"},
        {"A.w", 0, 1, 124, 'r', 1, "BOOL"},
        {"col", 0x80006, 2, 108, 'b', 2, "E_Color"},
        {"flag", 25, 0, 0, 'n', 0, "BIT"}, /* size 0 takes one byte */
        {"orphan", 0x80009, 4, 104, 'r', 4, "E_Orphan"},
        {"pt", 0x10003, 4, 110, 'w', 0, "ST_Point"},
        {"pt.a", 4, 2, 110, 'w', 2, "INT"},
        {"pt.b", 4, 2, 112, 'w', 2, "INT"},
        {"s", 13, 81, 23, 'b', 1, "STRING(80)"},
        {"ws", 23, 22, 1, 'b', 2, "WSTRING(10)"},
        {"x", 0x20004, 6, 114, 'b', 0, "ARRAY [1..3] OF INT"},
        {"x[3]", 4, 2, 118, 'b', 2, "INT"},
    };
    for (const auto &e : expected) {
        const SymbolEntry *s = Find(r, e.name);
        // Stops the test on a missing name, because the lines below read through the pointer.
        ASSERT_NE(s, nullptr) << e.name;
        EXPECT_EQ(s->ulTypeId, e.typeId) << e.name;
        EXPECT_EQ(s->ulSize, e.size) << e.name;
        EXPECT_EQ(s->ulOffset, e.offset) << e.name;
        EXPECT_EQ(s->cAccess, e.access) << e.name;
        EXPECT_EQ(s->bySwapSize, e.swap) << e.name;
        EXPECT_STREQ(s->pszType, e.type) << e.name;
        EXPECT_EQ(s->usArea, 0) << e.name;
    }
    // The last place is that of A.B.v, 125 + 2 = 127, so the total is the end of the used memory.
    // It includes the one byte for flag, whose size is 0.
    EXPECT_EQ(r.total, 127u);
    EXPECT_STREQ(r.addrs[0], "%MW4");
    EXPECT_EQ(r.addrs[1], nullptr);
    EXPECT_STREQ(r.app, "Application");
    ASSERT_NE(r.guid, nullptr);
    EXPECT_EQ(r.guid->Data1, 0x6a1b2c3du);
    /* Entries behind the count are zero. */
    EXPECT_EQ(r.syms[r.count].pszName, nullptr);

    /* Descriptors: simple types and enumerations in document order. */
    ASSERT_EQ(r.numTypes, 7u);
    EXPECT_STREQ(r.types[0].pszName, "INT");
    EXPECT_EQ(r.types[0].ulKind, 0u);
    EXPECT_EQ(r.types[0].u.ulSwapSize, 2u);
    const PlcTypeDesc &color = r.types[5];
    EXPECT_STREQ(color.pszName, "E_Color");
    EXPECT_EQ(color.ulKind, 0x80000u);
    // The base type is a pointer into the same descriptor array, not a copy, so the array cannot
    // be moved or freed in part while an enumeration is in use.
    EXPECT_EQ(color.u.pBaseType, &r.types[0]);
    ASSERT_EQ(color.ulNumValues, 4u);
    EXPECT_STREQ(color.pValues[1].pszName, "Green");
    EXPECT_EQ(color.pValues[1].lValue, -1);
    EXPECT_EQ(color.pValues[2].lValue, -1); /* all ones, read unsigned */
    EXPECT_EQ(color.pValues[3].lValue, 0);  /* not a number */
    // An enumeration may end up without a base type and the parse still succeeds, so code that
    // reads descriptors has to expect null here.
    EXPECT_EQ(r.types[6].u.pBaseType, nullptr);

    // Both frees come after the last check, because the checks read through pointers the parser
    // handed out.
    EXPECT_EQ(p.FreeTypeList(), 0);
    EXPECT_EQ(p.FreeNodeList(), 0);
}

TEST(XmlSymbolParser, ArraysStayWholeWhenNotToBeExpanded)
{
    const struct {
        RTS_I32 simple, complex;
        // Only the first flag changes the count here: the one array in the list, x, has INT
        // elements. Leaving it whole drops x[1], x[2] and x[3], so 16 becomes 13, while pt.a and
        // pt.b remain because a structure is not an array.
        size_t count;
    } cases[] = {{0, 0, 16}, {1, 0, 13}, {0, 1, 16}, {1, 1, 13}};
    for (const auto &c : cases) {
        CXmlSymbolParser p(kelvtest::Fixture("CmpKelvorinth", "simulation.xml").c_str(), 0, c.simple, c.complex);
        Result r = Parse(p);
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.count, c.count) << c.simple << c.complex;
        EXPECT_NE(Find(r, "x"), nullptr);
        p.FreeTypeList();
    }
}

// With the monitoring flag set, area and offset come from the file and no places are handed out
// from the value memory, so gaps between symbols are expected.
TEST(XmlSymbolParser, MonitoringModeKeepsReadableSymbolsAtTheirFilePlaces)
{
    CXmlSymbolParser p(kelvtest::Fixture("CmpKelvorinth", "monitoring.xml").c_str(), 1, 0, 0);
    Result r;
    // The application name, the GUID and the total are passed as null, which the parser accepts as
    // "not wanted".
    r.code = p.Parse(&r.syms, &r.count, &r.types, &r.numTypes, nullptr, nullptr, &r.addrs, nullptr);
    ASSERT_EQ(r.code, 0);
    // The array is listed beside its elements, but there is no entry "P.pair" beside its two
    // parts.
    EXPECT_EQ(Names(r), (std::vector<std::string>{"P.arr", "P.arr[0]", "P.arr[1]", "P.pair.first", "P.pair.second"}));
    const struct {
        const char *name;
        RTS_UI16 area;
        RTS_UI64 offset;
        RTS_UI8 swap;
    } expected[] = {
        {"P.arr", 2, 40, 4}, {"P.arr[1]", 2, 44, 4}, {"P.pair.first", 0, 100, 2}, {"P.pair.second", 0, 104, 4},
    };
    for (const auto &e : expected) {
        const SymbolEntry *s = Find(r, e.name);
        ASSERT_NE(s, nullptr) << e.name;
        EXPECT_EQ(s->usArea, e.area) << e.name;
        EXPECT_EQ(s->ulOffset, e.offset) << e.name;
        EXPECT_EQ(s->bySwapSize, e.swap) << e.name;
    }
    p.FreeTypeList();
}

// Each case is a small document with one thing wrong, or one just inside a limit. The codes tell
// the kinds apart: -512 for a document that is malformed or breaks a rule, -523 for a type name
// that cannot be resolved, -503 when no variable is found.
TEST(XmlSymbolParser, BadInputGivesAClearErrorAndNoOutput)
{
    const std::string types = "<TypeList><TypeSimple name=\"T\" iecname=\"INT\" size=\"2\"/></TypeList>";
    auto doc = [&](const std::string &nodes) { return "<Symbolconfiguration>" + types + "<NodeList>" + nodes + "</NodeList></Symbolconfiguration>"; };
    const std::string var = "<Node name=\"v\" type=\"T\" access=\"Read\"/>";
    // The two lengths sit on either side of the limit for a folder name: 252 characters load and
    // 253 are refused.
    const std::string name252(252, 'f'), name253(253, 'f');
    // A second TypeList with a one-element array on base type "T". Cases that put it after the
    // first list show that a base type is found across lists; the one that uses it alone leaves
    // "T" unknown.
    const std::string arrayType = "<TypeList><TypeArray name=\"A\" iecname=\"ARRAY [1..1] OF INT\" size=\"2\" basetype=\"T\">"
                                  "<ArrayDim minrange=\"1\" maxrange=\"1\"/></TypeArray></TypeList>";
    // wellFormed is what xmllint should say, apart from the parser's own code: most refused
    // documents here are correct XML with wrong content. The name limits count the finished name:
    // 1020 characters plus "[1]" give 1023 and load, 1021 give 1024 and fail. The "wide" name
    // holds U+0100, the first character past Latin-1, while U+00E4 still fits.
    const struct {
        const char *what;
        std::string text;
        RTS_I32 monitoring;
        long code;
        bool wellFormed;
    } cases[] = {
        {"good", doc(var), 0, 0, true},
        {"root", "<Symbols>" + types + "<NodeList>" + var + "</NodeList></Symbols>", 0, -512, true},
        {"no variable", doc("<Node name=\"F\"/>"), 0, -503, true},
        {"unknown type", doc("<Node name=\"v\" type=\"Nope\" access=\"Read\"/>"), 0, -523, true},
        {"unknown member type", "<Symbolconfiguration><TypeList><TypeUserDef name=\"S\" iecname=\"S\" size=\"2\">"
                                "<UserDefElement iecname=\"m\" type=\"Nope\"/></TypeUserDef></TypeList><NodeList>"
                                "<Node name=\"v\" type=\"S\" access=\"Read\"/></NodeList></Symbolconfiguration>", 0, -523, true},
        {"type without iecname", "<Symbolconfiguration><TypeList><TypeSimple name=\"T\"/></TypeList><NodeList>" + var +
                                 "</NodeList></Symbolconfiguration>", 0, -512, true},
        {"array without basetype", "<Symbolconfiguration><TypeList><TypeArray name=\"A\" iecname=\"ARRAY [0..1] OF INT\"/>"
                                   "</TypeList><NodeList>" + var + "</NodeList></Symbolconfiguration>", 0, -512, true},
        {"variable without access", doc("<Node name=\"v\" type=\"T\"/>"), 0, -512, true},
        {"folder name not first", doc("<Node x=\"1\" name=\"F\">" + var + "</Node>"), 0, -512, true},
        {"folder of 252", doc("<Node name=\"" + name252 + "\">" + var + "</Node>"), 0, 0, true},
        {"folder past 252", doc("<Node name=\"" + name253 + "\">" + var + "</Node>"), 0, -512, true},
        {"wide name", doc("<Node name=\"v\xc4\x80\" type=\"T\" access=\"Read\"/>"), 0, -512, true},
        {"latin-1 name", doc("<Node name=\"v\xc3\xa4\" type=\"T\" access=\"Read\"/>"), 0, 0, true},
        {"fourth dimension", "<Symbolconfiguration><TypeList><TypeArray name=\"A\" iecname=\"ARRAY [0..0] OF INT\" "
                             "basetype=\"T\"><ArrayDim/><ArrayDim/><ArrayDim/><ArrayDim/></TypeArray></TypeList>"
                             "<NodeList>" + var + "</NodeList></Symbolconfiguration>", 0, -512, true},
        {"element name of 1023", "<Symbolconfiguration>" + types + arrayType + "<NodeList><Node name=\"" +
                                 std::string(1020, 'e') + "\" type=\"A\" access=\"Read\"/></NodeList></Symbolconfiguration>", 0, 0, true},
        {"element name past 1023", "<Symbolconfiguration>" + types + arrayType + "<NodeList><Node name=\"" +
                                   std::string(1021, 'e') + "\" type=\"A\" access=\"Read\"/></NodeList></Symbolconfiguration>", 0, -512, true},
        {"monitoring without offset", doc("<Node name=\"v\" type=\"T\" access=\"Read\" area=\"0\"/>"), 1, -512, true},
        {"monitoring array of unknown base", "<Symbolconfiguration>" + arrayType + "<NodeList><Node name=\"a\" type=\"A\" "
                                             "access=\"Read\" area=\"0\" offset=\"0\"/></NodeList></Symbolconfiguration>", 1, -523, true},
        {"unclosed", "<Symbolconfiguration>" + types + "<NodeList>" + var, 0, -512, false},
        {"mismatched", "<Symbolconfiguration>" + types + "<NodeList>" + var + "</TypeList></Symbolconfiguration>", 0, -512, false},
    };
    TempDir tmp("xmlsym");
    int i = 0;
    for (const auto &c : cases) {
        std::string path = tmp.Path("case" + std::to_string(i++) + ".xml");
        // Write takes a name relative to the temporary folder, so the folder and the slash after
        // it are cut off the full path again.
        tmp.Write(path.substr(tmp.Dir().size() + 1), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + c.text);
        EXPECT_EQ(kelvtest::XmlLint(path) == 0, c.wellFormed) << c.what;
        CXmlSymbolParser p(path.c_str(), c.monitoring, 0, 0);
        Result r;
        // Marker values that no successful parse would leave behind. The pointer is only compared,
        // so it must not be dereferenced, and a refused parse has to leave both as they are.
        r.syms = reinterpret_cast<SymbolEntry *>(1);
        r.count = 77;
        r.code = p.Parse(&r.syms, &r.count, &r.types, &r.numTypes, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(r.code, c.code) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(r.syms, reinterpret_cast<SymbolEntry *>(1)) << c.what; /* outputs not written */
            EXPECT_EQ(r.count, 77u) << c.what;
        }
        p.FreeTypeList();
    }
    /* A malformed document is logged by the XML parser with its line. */
    EXPECT_TRUE(kelvtest::LogHas(nullptr, "Error occurred parsing XML file"));

    // A file that cannot be opened gives -1, apart from the -512 used for bad content, so a caller
    // can tell a missing file from a broken one.
    CXmlSymbolParser missing(tmp.Path("none.xml").c_str(), 0, 0, 0);
    Result r = Parse(missing);
    EXPECT_EQ(r.code, -1);
    CXmlSymbolParser noName("", 0, 0, 0);
    EXPECT_EQ(Parse(noName).code, -517);
    CXmlSymbolParser p(kelvtest::Fixture("CmpKelvorinth", "simulation.xml").c_str(), 0, 0, 0);
    SymbolEntry *syms = nullptr;
    RTS_UI64 n = 0;
    // Symbols and their count are not enough: without the count, or with the count but without the
    // two type outputs, the call is refused with -517. The four outputs after those may be null,
    // as the cases above show.
    EXPECT_EQ(p.Parse(&syms, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -517);
    EXPECT_EQ(p.Parse(&syms, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -517);
}

// Walks the fixture folder instead of a fixed list, so a new file is covered without a change
// here. The name decides what is expected: the prefix "malformed_" means both xmllint and the
// parser must refuse it, and other files must be well formed.
TEST(XmlSymbolParserFixtures, WellFormedFixturesPassXmllintAndMalformedOnesFail)
{
    std::string dir = kelvtest::SourceDir() + "/tests/CmpKelvorinth/fixtures";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int n = 0;
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        // Skips "." and "..", which readdir returns too, and hidden files.
        if (name[0] == '.')
            continue;
        n++;
        int rc = kelvtest::XmlLint(dir + "/" + name);
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        if (name.rfind("malformed_", 0) == 0)
            EXPECT_NE(rc, 0) << name;
        else
            EXPECT_EQ(rc, 0) << name;
        /* And the parser agrees: malformed ones are refused. */
        if (name.rfind("malformed_", 0) == 0) {
            CXmlSymbolParser p((dir + "/" + name).c_str(), 0, 0, 0);
            SymbolEntry *s = nullptr;
            PlcTypeDesc *t = nullptr;
            RTS_UI64 c = 0, tc = 0;
            EXPECT_EQ(p.Parse(&s, &c, &t, &tc, nullptr, nullptr, nullptr, nullptr), -512) << name;
        }
    }
    closedir(d);
    // Without a lower bound an empty folder would pass, since the loop would check nothing.
    EXPECT_GE(n, 4);
}

// Expansion has to stop at a limit and then give nothing at all, not the symbols built so far. Two
// reasons are told apart: a type that contains itself, and a list that is finite but too long.
TEST(XmlSymbolParser, ConfigurationsThatWouldNotStopExpandingAreRefusedWhole)
{
    /* Each fixture is a few hundred bytes (the fan-out twelve kilobytes) that would expand to
       millions of symbols or without end. */
    const struct {
        const char *file;
        RTS_I32 monitoring;
        const char *why;
    } cases[] = {
        {"blowup_array.xml", 0, "blowup_array.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_array.xml", 1, "blowup_array.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_selfstruct.xml", 0, "blowup_selfstruct.xml: type ST_A contains itself"},
        {"blowup_selfstruct_monitoring.xml", 1, "blowup_selfstruct_monitoring.xml: type ST_A contains itself"},
        {"blowup_nested.xml", 0, "blowup_nested.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_dims.xml", 0, "blowup_dims.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_fanout.xml", 0, "blowup_fanout.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
    };
    for (const auto &c : cases) {
        CXmlSymbolParser p(kelvtest::Fixture("CmpKelvorinth", c.file).c_str(), c.monitoring, 0, 0);
        Result r;
        r.syms = reinterpret_cast<SymbolEntry *>(1);
        r.count = 77;
        r.code = p.Parse(&r.syms, &r.count, &r.types, &r.numTypes, nullptr, nullptr, &r.addrs, nullptr);
        EXPECT_EQ(r.code, -512) << c.file;
        // The text is compared whole, so it has to name the file without its folder, and the limit
        // of 1000000 that holds when the setting is absent.
        EXPECT_STREQ(p.LastError(), c.why) << c.file;
        EXPECT_EQ(r.syms, reinterpret_cast<SymbolEntry *>(1)) << c.file;
        EXPECT_EQ(r.count, 77u) << c.file;
        EXPECT_EQ(r.types, nullptr) << c.file;
    }
    /* Arrays left whole expand nothing: the same array loads as one symbol. */
    CXmlSymbolParser whole(kelvtest::Fixture("CmpKelvorinth", "blowup_array.xml").c_str(), 0, 1, 1);
    Result r = Parse(whole);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.count, 1u);
    EXPECT_STREQ(whole.LastError(), "");
    whole.FreeTypeList();
}

// The limit counts symbols added by expansion, not the variable itself. Here 1000 elements and
// 2000 members make 3000, so a budget of 3000 loads and 2999 is refused.
TEST(XmlSymbolParser, TheExpansionBudgetIsASettingCountingEveryAddedSymbolAndItsName)
{
    /* 1000 elements of a structure of two members: 3000 symbols added below "P.a". */
    const std::string head = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
                             "<TypeSimple name=\"T\" iecname=\"INT\" size=\"2\"/>"
                             "<TypeUserDef name=\"S\" iecname=\"S\" size=\"4\"><UserDefElement iecname=\"x\" type=\"T\"/>"
                             "<UserDefElement iecname=\"y\" type=\"T\"/></TypeUserDef>"
                             "<TypeArray name=\"A\" iecname=\"ARRAY [1..1000] OF S\" size=\"4000\" basetype=\"S\">"
                             "<ArrayDim minrange=\"1\" maxrange=\"1000\"/></TypeArray></TypeList><NodeList><Node name=\"P\">";
    const std::string tail = "</Node></NodeList></Symbolconfiguration>";
    TempDir tmp("xmlbudget");
    tmp.Write("short.xml", head + "<Node name=\"a\" type=\"A\" access=\"Read\"/>" + tail);
    /* A name so long that 3000 copies of it pass the name bytes a budget of 3000 allows. */
    tmp.Write("long.xml", head + "<Node name=\"" + std::string(200, 'a') + "\" type=\"A\" access=\"Read\"/>" + tail);
    const struct {
        const char *file;
        RTS_I32 budget; /* 0: the key is not set */
        long code;
    } cases[] = {
        {"short.xml", 0, 0},    {"short.xml", 3000, 0},    {"short.xml", 2999, -512},
        {"short.xml", -5, 0},   {"long.xml", 3000, -512},  {"long.xml", 10000, 0},
    };
    SettingsFile settings("[CmpKelvorinth]\n");
    ASSERT_EQ(settings.Result(), ERR_OK);
    /* Raising it lets a controller's file make the device build more: not open to online writes. */
    EXPECT_EQ(SettgOnlineIsGuardedKey("CmpKelvorinth", XMLSYM_KEY_EXPANSION_BUDGET), 1);
    for (const auto &c : cases) {
        // The key is in place before the parser is made and stays until Parse has returned, so the
        // test does not depend on which of the two reads it.
        if (c.budget != 0)
            SettgSetIntValue("CmpKelvorinth", XMLSYM_KEY_EXPANSION_BUDGET, c.budget, 10);
        CXmlSymbolParser p(tmp.Path(c.file).c_str(), 0, 0, 0);
        Result r = Parse(p);
        // Removed before the checks, so that the next case, which may expect no key, does not
        // inherit this budget.
        SettgRemoveKey("CmpKelvorinth", XMLSYM_KEY_EXPANSION_BUDGET);
        EXPECT_EQ(r.code, c.code) << c.file << " " << c.budget;
        p.FreeTypeList();
        if (c.code == 0)
            EXPECT_EQ(r.count, 3001u) << c.file << " " << c.budget;
        else
            EXPECT_NE(std::string(p.LastError()).find("expands past " + std::to_string(c.budget) + " symbols"), std::string::npos)
                << p.LastError();
    }
}

TEST(XmlSymbolParser, ALargeProgramOfTwoHundredThousandVariablesLoads)
{
    /* 200,000 variables in 100 folders: most simple, every tenth a structure, every hundredth an
       array of ten; 238,000 symbols in all. */
    std::string text = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
                       "<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\"/>"
                       "<TypeSimple name=\"T_REAL\" iecname=\"REAL\" size=\"4\"/>"
                       "<TypeUserDef name=\"ST_Axis\" iecname=\"ST_Axis\" size=\"8\">"
                       "<UserDefElement iecname=\"rPos\" type=\"T_REAL\" compileroffset=\"0\"/>"
                       "<UserDefElement iecname=\"rVel\" type=\"T_REAL\" compileroffset=\"4\"/></TypeUserDef>"
                       "<TypeArray name=\"T_ARR\" iecname=\"ARRAY [0..9] OF INT\" size=\"20\" basetype=\"T_INT\">"
                       "<ArrayDim minrange=\"0\" maxrange=\"9\"/></TypeArray></TypeList><NodeList>";
    for (int f = 0; f < 100; f++) {
        // Opens a new "Application" folder for each of the 100 lists, so the same folder name
        // appears 100 times side by side. Full names stay distinct through the GVL number.
        text += "<Node name=\"Application\"><Node name=\"GVL" + std::to_string(f) + "\">";
        for (int v = 0; v < 2000; v++) {
            const int i = f * 2000 + v;
            // The test for 100 has to come first, because multiples of 100 are multiples of 10
            // too. That gives 2000 arrays, 18,000 structures and 180,000 simple variables.
            const char *type = i % 100 == 0 ? "T_ARR" : i % 10 == 0 ? "ST_Axis" : "T_INT";
            text += "<Node name=\"var" + std::to_string(v) + "\" type=\"" + type + "\" access=\"ReadWrite\"/>";
        }
        text += "</Node></Node>";
    }
    text += "</NodeList></Symbolconfiguration>";
    TempDir tmp("xmlbig");
    tmp.Write("big.xml", text);
    CXmlSymbolParser p(tmp.Path("big.xml").c_str(), 0, 0, 0);
    Result r = Parse(p);
    ASSERT_EQ(r.code, 0) << p.LastError();
    // The variables, 36,000 structure members and 20,000 array elements make 256,000 symbols. Only
    // the last two groups, 56,000, come from expansion, far below the default limit.
    EXPECT_EQ(r.count, 200000u + 18000u * 2 + 2000u * 10);
    // Variable 1900 of the last list has i = 99 * 2000 + 1900 = 199,900, a multiple of 100, so it
    // is an array and [9] is its last element.
    EXPECT_NE(Find(r, "Application.GVL99.var1900[9]"), nullptr);
    p.FreeTypeList();
}

namespace {

/* A configuration of n enumerations with 200-character names, each on a base type named last in the
   list (the worst place for a search from the front) and alike in all but its last ten characters,
   and one variable. */
std::string ManyEnums(int n)
{
    const std::string pad(190, 'e');
    std::string text = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>";
    for (int i = 0; i < n; i++) {
        char id[16];
        // Ten digits with leading zeros keep the names equally long, the same length as the base
        // type's, so a comparison cannot end early on the length.
        snprintf(id, sizeof(id), "%010d", i);
        text += "<TypeUserDef name=\"E_" + pad + id + "\" iecname=\"E_" + pad + id +
                "\" size=\"2\" typeclass=\"Enum\" basetype=\"E_" + pad + "INTEGERTYP\"><UserDefElement iecname=\"One\" "
                "enumvalue=\"1\"/>"
                "</TypeUserDef>";
    }
    text += "<TypeSimple name=\"e_" + pad + "integertyp\" iecname=\"INT\" size=\"2\" swapsize=\"2\"/></TypeList><NodeList>"
            "<Node name=\"v\" type=\"E_" + pad + "0000000000\" access=\"ReadWrite\" area=\"0\" offset=\"0\"/>"
            "</NodeList></Symbolconfiguration>";
    return text;
}

/* Processor time of this thread in seconds. */
double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

TEST(XmlSymbolParser, EnumerationBaseTypesAreFoundInTimeGrowingWithTheFile)
{
    /* Four times the enumerations take about four times as long, not sixteen: the least of three
       runs each, in processor time, so a loaded machine does not decide it. A search through the
       type list per enumeration takes more than sixteen times as long here. */
    TempDir tmp("xmlenums");
    const int n = 500;
    tmp.Write("small.xml", ManyEnums(n));
    tmp.Write("large.xml", ManyEnums(4 * n));
    for (RTS_I32 monitoring : {0, 1}) {
        // Starts far above any real time, so the first run replaces it.
        double least[2] = {1e9, 1e9};
        for (int run = 0; run < 3; run++)
            for (int k = 0; k < 2; k++) {
                CXmlSymbolParser p(tmp.Path(k == 0 ? "small.xml" : "large.xml").c_str(), monitoring, 0, 0);
                // The clock starts after the parser is made and is read again before anything is
                // freed, so only Parse is measured.
                const double t0 = ThreadSeconds();
                Result r = Parse(p);
                least[k] = std::min(least[k], ThreadSeconds() - t0);
                ASSERT_EQ(r.code, 0) << p.LastError();
                ASSERT_EQ(r.numTypes, static_cast<RTS_UI64>((k == 0 ? n : 4 * n) + 1));
                /* Every enumeration found its base type, named in another case. */
                EXPECT_EQ(r.types[0].u.pBaseType, &r.types[r.numTypes - 1]);
                EXPECT_EQ(r.types[r.numTypes - 2].u.pBaseType, &r.types[r.numTypes - 1]);
                p.FreeTypeList();
                p.FreeNodeList();
            }
        // The factor 8 lies between the 4 of linear growth and the 16 of quadratic growth. The
        // fixed 0.05 s covers very short runs: if the small file takes 0.01 s, the limit is 0.13 s
        // and a sixteenfold 0.16 s fails.
        EXPECT_LT(least[1], 8 * least[0] + 0.05) << "monitoring " << monitoring << ": " << least[0] << " s, then " << least[1] << " s";
    }
}

// The sizes are chosen to the byte. Member s9 ends at 9000009 + 1000001 = 10000010, exactly the
// structure's size, and stays inside; "late" would end at 10000011, one byte past it, and does
// not.
TEST(XmlSymbolParser, ElementsAndMembersLieInsideTheirParentsPlace)
{
    /* The value memory counts what the document's variables hold, once: an array of 40 structures
       of ten strings of a million characters is 400 MB, not 400 MB for each of its three levels. A
       part the file gives no room in its parent takes a place of its own. */
    const std::string text =
        "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
        "<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\"/>"
        "<TypeSimple name=\"T_S\" iecname=\"STRING(1000000)\" size=\"1000001\"/>"
        "<TypeUserDef name=\"ST_Ten\" iecname=\"ST_Ten\" size=\"10000010\">"
        "<UserDefElement iecname=\"s0\" type=\"T_S\" compileroffset=\"0\"/>"
        "<UserDefElement iecname=\"s9\" type=\"T_S\" compileroffset=\"9000009\"/>"
        "<UserDefElement iecname=\"late\" type=\"T_INT\" compileroffset=\"10000009\"/></TypeUserDef>"
        "<TypeArray name=\"T_BIG\" iecname=\"ARRAY [0..39] OF ST_Ten\" size=\"400000400\" basetype=\"ST_Ten\">"
        "<ArrayDim minrange=\"0\" maxrange=\"39\"/></TypeArray>"
        "<TypeArray name=\"T_SHORT\" iecname=\"ARRAY [1..3] OF INT\" size=\"4\" basetype=\"T_INT\">"
        "<ArrayDim minrange=\"1\" maxrange=\"3\"/></TypeArray></TypeList><NodeList>"
        "<Node name=\"big\" type=\"T_BIG\" access=\"ReadWrite\"/>"
        "<Node name=\"short\" type=\"T_SHORT\" access=\"ReadWrite\"/>"
        "<Node name=\"i\" type=\"T_INT\" access=\"ReadWrite\"/></NodeList></Symbolconfiguration>";
    TempDir tmp("xmlnested");
    tmp.Write("nested.xml", text);
    CXmlSymbolParser p(tmp.Path("nested.xml").c_str(), 0, 0, 0);
    Result r = Parse(p);
    ASSERT_EQ(r.code, 0) << p.LastError();
    const SymbolEntry *big = Find(r, "big"), *shortArr = Find(r, "short"), *i = Find(r, "i");
    ASSERT_TRUE(big != nullptr && shortArr != nullptr && i != nullptr);
    const struct {
        const char *name;
        const SymbolEntry *parent;
        // Counted from the top-level variable, also for a member of an element: big[39].s9 lies at
        // 39 * 10000010 + 9000009 = 399000399 and ends exactly at the end of big.
        RTS_UI64 at; /* in the parent's place */
    } inside[] = {
        {"big[0]", big, 0},
        {"big[3]", big, 3 * 10000010ull},
        {"big[39].s9", big, 39 * 10000010ull + 9000009},
        {"big[5].s0", big, 5 * 10000010ull},
        {"short[1]", shortArr, 0},
        {"short[2]", shortArr, 2},
    };
    for (const auto &k : inside) {
        const SymbolEntry *s = Find(r, k.name);
        ASSERT_NE(s, nullptr) << k.name;
        EXPECT_EQ(s->ulOffset, k.parent->ulOffset + k.at) << k.name;
    }
    /* Three top-level places, and of the parts without room (the member past its structure's end,
       the third element of a four-byte array of three INTs) each one of its own. */
    EXPECT_EQ(r.total, 400000400ull + 4 + 2 + 40 * 2 + 2);
    // Collects offset and size of the symbols that own a place. Parts lying inside a parent are
    // left out, because they overlap it by design.
    std::vector<std::pair<RTS_UI64, RTS_UI64>> own;
    for (RTS_UI64 k = 0; k < r.count; k++) {
        const std::string name = r.syms[k].pszName;
        if (name == "big" || name == "short" || name == "i" || name == "short[3]" || name.find(".late") != std::string::npos)
            own.emplace_back(r.syms[k].ulOffset, r.syms[k].ulSize);
    }
    // Also keeps own.back() below from being called on an empty list.
    ASSERT_EQ(own.size(), 3u + 1 + 40);
    // Pairs sort by offset first, so comparing neighbours is enough to find an overlap. As the
    // sizes add up to the total, places that do not overlap and end within it leave no gap either.
    std::sort(own.begin(), own.end());
    for (size_t k = 0; k + 1 < own.size(); k++)
        EXPECT_LE(own[k].first + own[k].second, own[k + 1].first) << "places overlap at " << own[k].first;
    EXPECT_LE(own.back().first + own.back().second, r.total);
    p.FreeTypeList();
}
