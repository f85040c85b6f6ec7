// The monitoring services against the controller fake: where the symbol file comes from (local,
// fetched into the cache, reused, dropped on a changed DataGUID), the byte layout of the read and
// write requests, the continuation after result 8, and what the lists refuse.
#include "V3Fixture.h"
#include "PLCComBase3.h"
#include "CmpSettings.h"
#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace v3test {
namespace {

/* The DataGUID the fake's application login answers by default, as the symbol file writes it. */
const char *kFakeGuid = "13121110-1514-1716-1819-1a1b1c1d1e1f";

// Builds a symbol file with three variables that the tests address as P.a, P.b and P.c. Their
// offsets make both descriptor forms appear: 4660 is 0x1234 and fits two bytes, 74565 is 0x12345
// and needs four. The three areas differ (0, 2, 1), so a mixed-up area shows in the expected
// bytes. One access value applies to all three nodes.
std::string SymbolFile(const std::string &guid, const std::string &access = "ReadWrite")
{
    std::string info = guid.empty() ? "<ProjectInfo appname=\"App\" />"
                                    : "<ProjectInfo appname=\"App\" dataguid=\"" + guid + "\" />";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n<Header>" + info +
           "</Header>\n<TypeList>\n<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />\n"
           "<TypeSimple name=\"T_DINT\" iecname=\"DINT\" size=\"4\" swapsize=\"4\" />\n</TypeList>\n<NodeList>\n"
           "<Node name=\"P\">\n<Node name=\"a\" type=\"T_INT\" access=\"" + access + "\" area=\"0\" offset=\"4660\" />\n"
           "<Node name=\"b\" type=\"T_DINT\" access=\"" + access + "\" area=\"2\" offset=\"74565\" />\n"
           "<Node name=\"c\" type=\"T_INT\" access=\"" + access + "\" area=\"1\" offset=\"8\" />\n</Node>\n</NodeList>\n"
           "</Symbolconfiguration>\n";
}

// Two lowercase digits per byte, so '<' becomes "3c". The scenarios carry file contents in this
// form because the quotes and line breaks of the XML would otherwise end or break the JSON string
// around them.
std::string Hex(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte of 0x80 or more held in a signed char would be negative,
    // and the shift would then index before the digit table.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// GoogleTest builds a new fixture object for every test, so each starts with its own temporary
// directory and no App.xml left from another test. A test that wants a cached file writes it
// itself or lets the load fetch it.
class Monitoring : public V3Test {
protected:
    void SetUp() override
    {
        V3Test::SetUp();
        dir_ = std::make_unique<TempDir>("moni");
        base_ = dir_->Path("");
        // The length passed counts the terminating zero, hence the size plus one.
        SettgSetStringValue("CmpKelvorinth", "SymbolFileBaseDirectory", base_.c_str(), static_cast<RTS_I32>(base_.size() + 1));
    }
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before a following load opens it.
    void Write(const std::string &name, const std::string &text) { std::ofstream(dir_->Path(name)) << text; }
    bool Exists(const std::string &name) { return std::filesystem::exists(dir_->Path(name)); }
    /* A connection whose symbols come from the cache under the application name. */
    TestConnection *ByApplication(const std::string &scenario, bool bigEndian = false)
    {
        // The settings stay in device_, so a later plain Connect in the same test uses the same
        // directory and application name. The bigEndian argument describes the controller to the
        // client; the fake's own order comes from "big_endian" in the scenario, and the two have
        // to agree.
        device_.Set("SymbolFilePath", base_).Set("ApplicationName", "App");
        return Connect(scenario, bigEndian);
    }
    std::unique_ptr<TempDir> dir_;
    std::string base_;
};

TEST_F(Monitoring, ALocalSymbolFileIsUsed)
{
    Write("plant.xml", SymbolFile(kFakeGuid));
    // A local array, because the configuration holds just a pointer to it; it has to live as long
    // as the connection may read the name.
    char project[] = "plant.xml";
    config_.pszProjectName = project;
    device_.Set("SymbolFilePath", base_);
    TestConnection *c = Connect(R"({"apps": [{"name": "App"}]})");
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    SymbolEntry *p = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(PLCCOM_OK, c->MONIGetSymbols(&p, &n));
    EXPECT_EQ(3u, n);
    char address[32];
    EXPECT_EQ(PLCCOM_OK, c->MONIGetSymbolAddress(0, address, sizeof(address)));
    // Three symbols give the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, c->MONIGetSymbolAddress(3, address, sizeof(address)));
    EXPECT_EQ(PLCCOM_UNKNOWN_TYPE, c->MONIExpandSymbol("P.a", nullptr, nullptr));
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, c->MONIGetChangedVarList(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    c->MONIDeleteSymbols();
    std::string r = Report();
    EXPECT_EQ(0, Count(r, "[8, ")) << r;   /* nothing fetched */
    EXPECT_EQ(1, Count(r, "[2, 1]")) << r; /* the application login */
}

TEST_F(Monitoring, AMissingFileIsFetchedIntoTheCacheAndReused)
{
    const std::string xml = SymbolFile(kFakeGuid);
    // The raw string ends just after the quote that opens the JSON value; the hex text follows,
    // and the last literal closes that quote, the "files" object and the scenario. The other
    // scenarios with a fetched file are put together the same way.
    TestConnection *c = ByApplication(R"({"apps": [{"name": "App"}], "files": {"App.xml": ")" + Hex(xml) + "\"}}");
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols()) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(Exists("App.xml"));
    c->MONIDeleteSymbols();
    std::string r = Report();
    EXPECT_GE(Count(r, "[8, 5]"), 1) << r;

    // This scenario offers no files, so the load can succeed only from the App.xml that the first
    // connection left in the directory.
    TestConnection *again = Connect(R"({"apps": [{"name": "App"}]})");
    ASSERT_EQ(PLCCOM_OK, again->MONILoadSymbols());
    r = Report();
    EXPECT_EQ(0, Count(r, "[8, ")) << r;
}

TEST_F(Monitoring, TheSecondPlaceIsAskedWhenTheFirstUploadIsRefused)
{
    const std::string xml = SymbolFile(kFakeGuid);
    // The file is offered under the longer path alone, so a request for plain App.xml finds
    // nothing. The cached copy is still named App.xml, whichever place delivered it.
    TestConnection *c = ByApplication(R"({"apps": [{"name": "App"}], "files": {"$PlcLogic$/App/App.xml": ")" + Hex(xml) + "\"}}");
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    EXPECT_TRUE(Exists("App.xml"));
}

// The cached file carries the default GUID while the login answers another. The first load reports
// the change and removes the file but does not fetch a new one itself; that is left to the next
// load. A GUID made of f digits reads the same in any byte order, so the comparison does not
// depend on how its groups are swapped.
TEST_F(Monitoring, AChangedDataGuidDropsTheCacheAndTheNextLoadFetchesAgain)
{
    Write("App.xml", SymbolFile(kFakeGuid));
    TestConnection *c = ByApplication(R"({"apps": [{"name": "App"}], "data_guid": "ffffffffffffffffffffffffffffffff"})");
    EXPECT_EQ(PLCCOM_PROJECT_CHANGED, c->MONILoadSymbols());
    EXPECT_FALSE(Exists("App.xml"));
    // The text is not needed here, but throughout these tests Report comes between one Connect and
    // the next. Keep that order when adding a further connection.
    Report();
    const std::string xml = SymbolFile("ffffffff-ffff-ffff-ffff-ffffffffffff");
    c = Connect(R"({"apps": [{"name": "App"}], "data_guid": "ffffffffffffffffffffffffffffffff", "files": {"App.xml": ")" +
                Hex(xml) + "\"}}");
    EXPECT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    EXPECT_TRUE(Exists("App.xml"));
}

TEST_F(Monitoring, AFetchedFileThatWouldNotStopExpandingIsRefusedLikeABrokenOne)
{
    /* The controller hands over each file; the load answers as for a broken file, the cached copy
       goes, and one line says why. */
    const struct {
        const char *fixture;
        const char *why;
    } cases[] = {
        {"malformed_incomplete.xml", "XmlParser failed with result -512"},
        {"blowup_selfstruct_monitoring.xml", "App.xml: type ST_A contains itself"},
        {"blowup_array.xml", "App.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_nested.xml", "App.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_dims.xml", "App.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
        {"blowup_fanout.xml", "App.xml expands past 1000000 symbols (SymbolExpansionBudget)"},
    };
    for (const auto &k : cases) {
        // Moves the log mark to the current end, so that a line from an earlier case cannot
        // satisfy this one. Four of the cases expect the very same message.
        mark_ = LoggerLines().size();
        // Binary mode keeps the bytes as they are on disk, without line-end conversion.
        std::ifstream in(SourceDir() + "/tests/CmpKelvorinth/fixtures/" + k.fixture, std::ios::binary);
        // The extra parentheses around the first iterator keep the statement from being parsed as
        // a function declaration.
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A fixture that cannot be opened also reads as empty. Stopping here keeps a missing file
        // from passing as a refused one.
        ASSERT_FALSE(xml.empty()) << k.fixture;
        TestConnection *c = ByApplication(R"({"apps": [{"name": "App"}], "files": {"App.xml": ")" + Hex(xml) + "\"}}");
        EXPECT_EQ(PLCCOM_NO_SYMBOLS_READ, c->MONILoadSymbols()) << k.fixture;
        EXPECT_TRUE(Logged(k.why)) << k.fixture << ::testing::PrintToString(Lines());
        EXPECT_TRUE(Logged("Corrupt cached symbol file deleted")) << k.fixture;
        // The next case depends on this as well: a copy left behind would be taken from the cache
        // in place of the next fixture.
        EXPECT_FALSE(Exists("App.xml")) << k.fixture;
        SymbolEntry *p = nullptr;
        RTS_UI64 n = 0;
        EXPECT_NE(PLCCOM_OK, c->MONIGetSymbols(&p, &n)) << k.fixture;
        Report();
    }
}

// The symbol file and the login agree in all cases, so every load succeeds and the outcome depends
// on the info answer alone. A different GUID means a changed project, while the two error results
// map to two different codes.
TEST_F(Monitoring, ProjectIdsAreComparedWithTheRunningApplication)
{
    const struct {
        const char *scenario;
        long expected;
    } cases[] = {
        {"{}", PLCCOM_OK},
        {R"({"info_guid": "ffffffffffffffffffffffffffffffff"})", PLCCOM_PROJECT_CHANGED},
        {R"({"info_result": 1281})", PLCCOM_NO_SYMBOLS_READ},
        {R"({"info_result": 5})", PLCCOM_FAILED},
    };
    Write("App.xml", SymbolFile(kFakeGuid));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.scenario);
        TestConnection *c = ByApplication(std::string(R"({"apps": [{"name": "App"}], "moni": )") + k.scenario + "}");
        ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
        EXPECT_EQ(k.expected, c->MONICheckProjectIds());
        c->MONIDeleteSymbols();
        std::string r = Report();
        // Exactly one info request for load and check together: the check sends it once, and
        // loading the symbols sends none.
        EXPECT_EQ(1, Count(r, R"({"service": "info", "app": "App"})")) << r;
    }
    /* Without an application name nothing is asked. */
    Device none;
    TestConnection c(&config_, none.Desc(), TestLogger());
    EXPECT_EQ(PLCCOM_FAILED, c.MONICheckProjectIds());
    EXPECT_EQ(0, c.sent);
}

// The application name becomes the name of the cache file, so a name with a path separator in it
// would point to another directory. No scenario is started: the refusal comes without a connected
// controller.
TEST_F(Monitoring, NamesThatAreNoFileNamesAreRefused)
{
    for (const char *name : {"../App", "a/b", "a\\b"}) {
        Device d;
        d.Set("SymbolFilePath", base_).Set("ApplicationName", name);
        TestConnection c(&config_, d.Desc(), TestLogger());
        EXPECT_EQ(PLCCOM_INVALID_PARAMETER, c.MONILoadSymbols()) << name;
    }
    // The name is fine here but SymbolFilePath is absent. SetUp has set SymbolFileBaseDirectory,
    // and the load is still refused, so that setting does not stand in for the device's path.
    Device noPath;
    noPath.Set("ApplicationName", "App");
    TestConnection c(&config_, noPath.Desc(), TestLogger());
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, c.MONILoadSymbols());
}

/* Descriptors as the controller reads them; a result 8 after entry 0 asks again from entry 1. */
TEST_F(Monitoring, ReadRequestsCarryTheDescriptorsAndGoOnAfterACut)
{
    Write("App.xml", SymbolFile(kFakeGuid));
    // The values are keyed by the symbol's offset in decimal, the same numbers that SymbolFile
    // writes, and are given as the bytes in controller memory.
    TestConnection *c = ByApplication(
        R"({"apps": [{"name": "App"}], "moni": {"cut_after": 0, "values": {"4660": "0102", "74565": "01020304", "8": "0a0b"}}})");
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    const char *names[] = {"P.a", "P.b", "P.c"};
    // Starts at a nonzero value so that the check for 0 below proves the call has written it.
    RTS_I64 result = 1;
    void *list = c->MONIDefineVarList(names, 3, 0, 0, &result);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(0, result);
    RTS_I32 done = 0;
    ASSERT_EQ(PLCCOM_OK, c->MONISendVarList(list, nullptr, nullptr, &done, 0, nullptr));
    VarValue **values = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(PLCCOM_OK, c->MONIGetVarListValues(list, &values, &n));
    ASSERT_EQ(3u, n);
    RTS_UI16 a;
    RTS_UI32 b;
    // Copied out rather than cast, since byData is a byte buffer with no promised alignment. The
    // bytes 01 02 from a little-endian controller make 0x0201.
    memcpy(&a, values[0]->byData, 2);
    memcpy(&b, values[1]->byData, 4);
    EXPECT_EQ(0x0201, a);
    EXPECT_EQ(0x04030201u, b);
    EXPECT_EQ(1, values[2]->byValid);
    // The list goes before the symbols it was defined from; the other tests that define a list
    // keep this order too.
    c->MONIDeleteVarList(list, 0);
    c->MONIDeleteSymbols();
    std::string r = Report();
    // P.a reads as 02, offset 34 12, 06, area 00 00. P.b needs the wide offset: 03, 45 23 01 00,
    // 06, area 02 00. The first request holds all three entries, and the one after the cut opens
    // with index 1: entries keep their list index and are not renumbered from 0.
    EXPECT_NE(r.find(R"("moni": [{"service": 1, "items": [{"index": 0, "size": 2, "desc": "023412060000"}, )"
                     R"({"index": 1, "size": 4, "desc": "0345230100060200"}, {"index": 2, "size": 2, "desc": "020800060100"}]}, )"
                     R"({"service": 1, "items": [{"index": 1, )"),
              std::string::npos)
        << r;
}

/* A list larger than a request goes on with the first item that did not fit; a big-endian
   controller's values arrive in the host's order. */
TEST_F(Monitoring, ReadsOfABigEndianControllerInRequestsThatFit)
{
    Write("App.xml", SymbolFile(kFakeGuid));
    // Small enough that five items do not fit into one request. It is set before the connection is
    // made.
    config_.ulBufferSize = 96;
    TestConnection *c = ByApplication(
        R"({"apps": [{"name": "App"}], "big_endian": true, "moni": {"values": {"4660": "0102", "74565": "01020304", "8": "0a0b"}}})",
        true);
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    // P.b and P.a occur twice on purpose: a repeated name keeps its own index and gets its own
    // value.
    const char *names[] = {"P.a", "P.b", "P.c", "P.b", "P.a"};
    RTS_I64 result = 1;
    void *list = c->MONIDefineVarList(names, 5, 0, 0, &result);
    ASSERT_NE(list, nullptr);
    // The second round repeats the read on the same list, so a value swapped in place twice, or a
    // position left over from the first round, would show up.
    for (int round = 0; round < 2; round++) {
        RTS_I32 done = 0;
        ASSERT_EQ(PLCCOM_OK, c->MONISendVarList(list, nullptr, nullptr, &done, 0, nullptr));
        VarValue **values = nullptr;
        RTS_UI64 n = 0;
        ASSERT_EQ(PLCCOM_OK, c->MONIGetVarListValues(list, &values, &n));
        ASSERT_EQ(5u, n);
        RTS_UI16 a, c2, a2;
        RTS_UI32 b, b2;
        memcpy(&a, values[0]->byData, 2);
        memcpy(&b, values[1]->byData, 4);
        memcpy(&c2, values[2]->byData, 2);
        memcpy(&b2, values[3]->byData, 4);
        memcpy(&a2, values[4]->byData, 2);
        // The same bytes 01 02 as in the little-endian test, now with the high byte first, give
        // 0x0102.
        EXPECT_EQ(0x0102, a);
        EXPECT_EQ(0x01020304u, b);
        EXPECT_EQ(0x0a0b, c2);
        EXPECT_EQ(0x01020304u, b2);
        EXPECT_EQ(0x0102, a2);
        for (RTS_UI64 i = 0; i < n; i++)
            EXPECT_EQ(1, values[i]->byValid) << i;
    }
    c->MONIDeleteVarList(list, 0);
    c->MONIDeleteSymbols();
    std::string r = Report();
    /* Every entry asked once per read, in order, over more than one request. */
    const size_t first = r.find(R"("moni": [{"service": 1, "items": [{"index": 0, )");
    ASSERT_NE(first, std::string::npos) << r;
    // Two rounds of at least two requests each make four or more.
    EXPECT_GE(Count(r, R"({"service": 1, )"), 4) << r;
    // Twice means once per round; an item asked again after a split would raise the count. The
    // descriptor bytes equal those for the little-endian controller, so the conversion concerns
    // values and not descriptors.
    EXPECT_EQ(2, Count(r, R"({"index": 4, "size": 2, "desc": "023412060000"})")) << r;
    EXPECT_EQ(2, Count(r, R"({"index": 3, "size": 4, "desc": "0345230100060200"})")) << r;
    EXPECT_EQ(2, Count(r, R"({"index": 0, "size": 2, "desc": "023412060000"})")) << r;
}

/* An item the list does not have, or index 0 again after other items, ends the decoding. */
TEST_F(Monitoring, ItemsBeyondTheListOrTheContentAreNotTaken)
{
    Write("App.xml", SymbolFile(kFakeGuid));
    // Bytes appended to the fake's answer. The first tail names an item outside the two-entry
    // list, the second repeats index 0 with ff bytes as its value.
    for (const char *tail : {"05c00102030400000000", "00c0ffffffff"}) {
        TestConnection *c = ByApplication(std::string(R"({"apps": [{"name": "App"}], "moni": {"tail": ")") + tail +
                                          R"(", "values": {"4660": "0102"}}})");
        ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
        const char *names[] = {"P.a", "P.b"};
        RTS_I64 result = 1;
        void *list = c->MONIDefineVarList(names, 2, 0, 0, &result);
        ASSERT_NE(list, nullptr);
        RTS_I32 done = 0;
        EXPECT_EQ(PLCCOM_OK, c->MONISendVarList(list, nullptr, nullptr, &done, 0, nullptr)) << tail;
        VarValue **values = nullptr;
        RTS_UI64 n = 0;
        c->MONIGetVarListValues(list, &values, &n);
        RTS_UI16 a;
        memcpy(&a, values[0]->byData, 2);
        // Entry 0 still holds the 01 02 of the regular answer, so the ff bytes of the second tail
        // have not replaced it. The send itself reports success for both tails.
        EXPECT_EQ(0x0201, a) << tail;
        c->MONIDeleteVarList(list, 0);
        c->MONIDeleteSymbols();
        Report();
    }
}

/* The value goes out in the controller's order from a copy: the caller's buffer stays as given. */
TEST_F(Monitoring, WritesConvertACopyAndSendTheWriteDescriptor)
{
    Write("App.xml", SymbolFile(kFakeGuid));
    TestConnection *c = ByApplication(R"({"apps": [{"name": "App"}], "big_endian": true})", true);
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    const char *names[] = {"P.b"};
    RTS_I64 result = 1;
    void *list = c->MONIDefineVarList(names, 1, 0, 0, &result);
    ASSERT_NE(list, nullptr);
    const RTS_UI32 value = 0x11223344;
    RTS_UI32 copy = value;
    const void *values[] = {&copy};
    const RTS_UI64 sizes[] = {4};
    EXPECT_EQ(PLCCOM_OK, c->MONIWriteVarList(list, 1, values, sizes));
    EXPECT_EQ(value, copy);
    // The second write catches a swap done in the caller's buffer: it would send 44332211 the
    // second time, and the count of two at the end would fail.
    EXPECT_EQ(PLCCOM_OK, c->MONIWriteVarList(list, 1, values, sizes));
    EXPECT_EQ(value, copy);
    // P.b is a four-byte DINT, so a stated size of 2 is refused rather than padded.
    const RTS_UI64 wrong[] = {2};
    EXPECT_EQ(PLCCOM_SIZE_MISMATCH, c->MONIWriteVarList(list, 1, values, wrong));
    c->MONIDeleteVarList(list, 0);
    c->MONIDeleteSymbols();
    std::string r = Report();
    // The value stands with its high byte first, as the big-endian controller expects it. After
    // its first three bytes the descriptor repeats the start of P.b's read descriptor, 03 45 23 01
    // 00 06 02. The two adjacent literals join without a gap.
    const std::string item = R"({"size": 4, "value": "11223344", "desc": "150c000345230100060217)"
                             R"(0c09041b060001000017040904170809040400"})";
    EXPECT_EQ(2, Count(r, item)) << r;
}

TEST_F(Monitoring, ListsRefuseWhatTheyCannotServe)
{
    // All three nodes are marked "Read", so the list can be defined and read, and the refusal
    // comes with the write.
    Write("App.xml", SymbolFile(kFakeGuid, "Read"));
    TestConnection *c = ByApplication(R"({"apps": [{"name": "App"}]})");
    ASSERT_EQ(PLCCOM_OK, c->MONILoadSymbols());
    const char *names[] = {"P.a", "P.c"};
    RTS_I64 result = 1;
    void *list = c->MONIDefineVarList(names, 2, 0, 0, &result);
    ASSERT_NE(list, nullptr);
    RTS_I32 done = 0;
    EXPECT_EQ(PLCCOM_OK, c->MONISendVarList(list, nullptr, nullptr, &done, 0, nullptr));
    RTS_UI16 v = 0;
    const void *values[] = {&v, &v};
    EXPECT_EQ(PLCCOM_APPLICATION_LIST_DENIED, c->MONIWriteVarList(list, 2, values, nullptr));
    c->MONIDeleteVarList(list, 0);

    // One unknown name refuses the whole list: the result is 16 and no list comes back, although
    // P.a exists.
    const char *unknown[] = {"P.a", "P.nothing"};
    EXPECT_EQ(nullptr, c->MONIDefineVarList(unknown, 2, 0, 0, &result));
    EXPECT_EQ(16, result);
    // The name is valid in every entry, so it is the length of the list that is refused.
    std::vector<const char *> many(16383, "P.a");
    EXPECT_EQ(nullptr, c->MONIDefineVarList(many.data(), many.size(), 0, 0, &result));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, result);
    c->MONIDeleteSymbols();
    std::string r = Report();
    // No write request has gone out, so the denial is decided before anything is sent. The single
    // read belongs to the one list that was accepted.
    EXPECT_EQ(0, Count(r, "\"service\": 2")) << r;
    EXPECT_EQ(1, Count(r, "\"service\": 1")) << r;
}

} // namespace
} // namespace v3test
