// V3 variable lists against the python3 controller fake: lists extended by the controller or
// chained in parts, continued definitions, refused variables, reads in pieces, data-change reads,
// writes in pieces and of texts, writes by name, inputs refused before anything is sent, and the
// value buffers shared by the entries of one variable under the bound of a list.
#include "V3Fixture.h"
#include "../support/ResidentMemory.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace v3test;

// Each name is 28 characters long for 0 to 999. The equal length matters, because the number of
// names fitting one definition, 120 in the test with 300, depends on it.
std::string Name(int i)
{
    char b[32];
    snprintf(b, sizeof(b), "plc_variable_with_a_long_%03d", i);
    return b;
}

/* Variables v000..v(n-1), INT, value = index; plus the extra entries. */
std::string Vars(int n, const std::string &extra = "")
{
    std::string s = "\"vars\": {";
    for (int i = 0; i < n; i++) {
        char v[8];
        // The value is written as hex with the low byte first: 299 is 0x012b and becomes "2b01".
        snprintf(v, sizeof(v), "%02x%02x", i & 0xFF, (i >> 8) & 0xFF);
        s += (i ? ", \"" : "\"") + Name(i) + "\": {\"class\": 7, \"size\": 2, \"value\": \"" + v + "\"}";
    }
    // The extra entries land inside the braces of "vars" right after the last variable, so with n
    // above 0 they have to begin with a comma.
    return s + extra + "}";
}

// names_ owns the texts and ptrs_ holds the array of pointers that the calls under test expect.
// Both live in the fixture, so they outlast the call that uses them.
class V3VarLists : public V3Test {
protected:
    std::vector<std::string> names_;
    std::vector<const char *> ptrs_;
    // The pointers are collected only after the last name has been added, because a growing vector
    // moves its strings and would leave earlier pointers dangling. For the same reason, the array
    // returned by one call is no longer valid after the next.
    const char **Names(int n, const std::vector<std::string> &extra = {})
    {
        names_.clear();
        for (int i = 0; i < n; i++)
            names_.push_back(Name(i));
        for (const auto &e : extra)
            names_.push_back(e);
        ptrs_.clear();
        for (const auto &s : names_)
            ptrs_.push_back(s.c_str());
        return ptrs_.data();
    }
    // Copies the first two bytes without relying on their alignment. It does not look at byValid,
    // so a test that cares has to check that itself.
    static RTS_UI16 Int(VarValue *v)
    {
        RTS_UI16 x;
        memcpy(&x, v->byData, 2);
        return x;
    }
};

/* 4400 bytes leave room for 120 of these names in a definition (and their answers in a reply). */
TEST_F(V3VarLists, ThreeHundredNamesInOneExtendedListOrThreeParts)
{
    // The size has to be in the configuration before Connect; the number of names per definition
    // follows from it.
    config_.ulBufferSize = 4400;
    for (bool extend : {true, false}) {
        SCOPED_TRACE(extend);
        TestConnection *c = Connect("{" + Vars(300) + (extend ? ", \"vl_extend\": true}" : "}"));
        // Starting at 9 makes sure that the 0 checked below was written by the call.
        RTS_I64 result = 9;
        void *h = c->DefineVarList(Names(300), 300, 0, 0, &result);
        ASSERT_NE(h, nullptr) << Report() << ::testing::PrintToString(Lines());
        EXPECT_EQ(result, 0);
        VarValue **values = nullptr;
        RTS_UI64 n = 0;
        ASSERT_EQ(c->ReadVarList(h, &values, &n), 0);
        ASSERT_EQ(n, 300u);
        for (RTS_UI64 i = 0; i < n; i++) {
            EXPECT_EQ(values[i]->byValid, 1) << i;
            // Each value equals its index, so this also proves that the entries of the second and
            // third part land at 120 and 240 and not at the start of the list.
            EXPECT_EQ(Int(values[i]), i) << i;
        }
        EXPECT_EQ(c->DeleteVarList(h, 0), 0);
        conn_.reset();
        std::string r = Report();
        if (extend) {
            // Each entry holds the list, the names sent, the total so far and whether an existing
            // list is extended. The 300 names go out as 120, 120 and 60, all into list 1.
            EXPECT_NE(r.find(R"("defines": [[1, 120, 120, false], [1, 120, 240, true], [1, 60, 300, true]])"), std::string::npos) << r;
            EXPECT_EQ(Count(r, "[9, 3]"), 1) << r;
            EXPECT_NE(r.find(R"("deletes": [1])"), std::string::npos) << r;
        } else {
            // Without extension each part becomes a list of its own, so the totals are the same
            // but the numbers run 1, 2, 3. The caller still holds one handle, and deleting it has
            // to delete all three.
            EXPECT_NE(r.find(R"("defines": [[1, 120, 120, false], [2, 120, 240, false], [3, 60, 300, false]])"), std::string::npos) << r;
            EXPECT_EQ(Count(r, "[9, 3]"), 3) << r;
            EXPECT_NE(r.find(R"("deletes": [1, 2, 3])"), std::string::npos) << r;
        }
    }
}

// The controller answers 50 variables at a time although all 120 names fit one request. The total
// stays at 120 throughout, because the later definitions repeat names already counted and add
// none.
TEST_F(V3VarLists, ADefinitionAnsweredInPartContinuesAfterTheAnsweredVariables)
{
    TestConnection *c = Connect("{" + Vars(120) + R"(, "vl_extend": true, "vl_cap": 50})");
    RTS_I64 result = 9;
    void *h = c->DefineVarList(Names(120), 120, 0, 0, &result);
    ASSERT_NE(h, nullptr);
    VarValue **values = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(h, &values, &n), 0);
    EXPECT_EQ(Int(values[119]), 119);
    // With 1 as the second argument the list is dropped on this side only, which is why the report
    // below shows no delete. With 0 the controller is told.
    EXPECT_EQ(c->DeleteVarList(h, 1), 0);
    conn_.reset();
    std::string r = Report();
    /* 120 names, 50 answered; then 70 from the 51st, of which 50 answered; then the last 20. */
    EXPECT_NE(r.find(R"("defines": [[1, 120, 120, false], [1, 70, 120, true], [1, 20, 120, true]])"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("deletes": [])"), std::string::npos) << r;
}

// One bad name among good ones does not fail the definition. The handle is valid, and only byValid
// of the third entry and its missing size tell the caller.
TEST_F(V3VarLists, RefusedVariablesKeepTheListButAreNeverValid)
{
    TestConnection *c = Connect("{" + Vars(2) + "}");
    RTS_I64 result = 9;
    void *h = c->DefineVarList(Names(2, {"nope"}), 3, 0, 0, &result);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(Logged("sizeof(Variable) > ChannelBufferSize, Result=15"));
    VarValue **values = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(h, &values, &n), 0);
    EXPECT_EQ(values[0]->byValid, 1);
    EXPECT_EQ(values[1]->byValid, 1);
    EXPECT_EQ(values[2]->byValid, 0);
    RTS_UI64 sizes[3] = {9, 9, 9};
    // Entries 1 and 2 are written to their own places in the array, so sizes[0] keeps its 9. The
    // refused variable gets 0xFFFFFFFF in place of a size.
    EXPECT_EQ(c->CopyVarListIndices(h, sizes, 2, 1), 0);
    EXPECT_EQ(sizes[0], 9u);
    EXPECT_EQ(sizes[1], 2u);
    EXPECT_EQ(sizes[2], 0xFFFFFFFFu);
    // A range reaching past the third variable is refused.
    EXPECT_EQ(c->CopyVarListIndices(h, sizes, 3, 1), -1);
    EXPECT_EQ(c->DeleteVarList(h, 0), 0);
}

TEST_F(V3VarLists, AValueLargerThanAReplyIsReadInPieces)
{
    const std::string big = Content(2500);
    TestConnection *c = Connect(R"({"vl_room": 1000, "vars": {"big": {"class": 2, "size": 2500, "value": ")" + Hex(big) +
                                R"("}, "w": {"class": 7, "size": 2, "value": "0700"}, "z": {"class": 7, "size": 2}}})");
    // The large value stands between two small ones, so the test covers both stopping before it
    // and going on after it.
    const char *names[] = {"w", "big", "z"};
    RTS_I64 result = 9;
    void *h = c->DefineVarList(names, 3, 0, 0, &result);
    ASSERT_NE(h, nullptr);
    VarValue **values = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(h, &values, &n), 0);
    EXPECT_EQ(values[1]->byValid, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(values[1]->byData), 2500), big);
    // Pieces of 1000, 1000 and 500 bytes make up the 2500. The last reply has room left for z, so
    // four reads are enough.
    EXPECT_EQ(values[2]->byValid, 1);
    EXPECT_EQ(c->DeleteVarList(h, 1), 0);
    conn_.reset();
    std::string r = Report();
    /* w; then big from its start in pieces of 1000 (continued by its handle and offset), and z. */
    EXPECT_NE(r.find(R"("reads": [[1, 65608, 0, 0, 0], [1, 65608, 1, 0, 0], [1, 65608, 1, 1000, 0], [1, 65608, 1, 2000, 0]])"),
              std::string::npos)
        << r;
}

// The third argument of DefineVarList after the names, 1 here, asks for data change. The first
// read has nothing to compare with and reports all four entries; the second reports only those the
// controller names as changed, 0 and 2.
TEST_F(V3VarLists, ADataChangeListReadsOnlyChangedValuesAfterTheFirstRead)
{
    TestConnection *c = Connect("{" + Vars(4) + R"(, "vl_changed": [")" + Name(0) + R"(", ")" + Name(2) + R"("]})");
    RTS_I64 result = 9;
    void *h = c->DefineVarList(Names(4), 4, 1, 0, &result);
    ASSERT_NE(h, nullptr);
    VarValue **values = nullptr;
    RTS_UI64 n = 0, *changed = nullptr, nChanged = 0;
    ASSERT_EQ(c->SendVarList(h, nullptr, RTS_INVALID_HANDLE, nullptr, 1, nullptr), 0);
    ASSERT_EQ(c->GetChangedVarList(h, nullptr, &values, &n, &changed, &nChanged), 0);
    EXPECT_EQ(std::vector<RTS_UI64>(changed, changed + nChanged), (std::vector<RTS_UI64>{0, 1, 2, 3}));
    ASSERT_EQ(c->SendVarList(h, nullptr, RTS_INVALID_HANDLE, nullptr, 1, nullptr), 0);
    ASSERT_EQ(c->GetChangedVarList(h, nullptr, &values, &n, &changed, &nChanged), 0);
    EXPECT_EQ(std::vector<RTS_UI64>(changed, changed + nChanged), (std::vector<RTS_UI64>{0, 2}));
    EXPECT_EQ(Int(values[2]), 3); /* counted up by the controller */
    /* A list without data change: asked for changed values after its first read. */
    void *plain = c->DefineVarList(Names(2), 2, 0, 0, &result);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(c->SendVarList(plain, nullptr, RTS_INVALID_HANDLE, nullptr, 1, nullptr), 0);
    // The same second call worked on the list with data change. On a plain list it is refused with
    // PLCCOM_NO_MEMORY, and asking for the changed values then gives -1.
    EXPECT_EQ(c->SendVarList(plain, nullptr, RTS_INVALID_HANDLE, nullptr, 1, nullptr), PLCCOM_NO_MEMORY);
    EXPECT_EQ(c->GetChangedVarList(plain, nullptr, &values, &n, &changed, &nChanged), -1);
    EXPECT_EQ(c->DeleteVarList(h, 0), 0);
    EXPECT_EQ(c->DeleteVarList(plain, 0), 0);
    conn_.reset();
    std::string r = Report();
    /* The first read without the data-change flag 0x4, the second with it. */
    EXPECT_NE(r.find(R"("reads": [[1, 65608, 0, 0, 0], [1, 65612, 0, 0, 0], [2, 65608, 0, 0, 0])"), std::string::npos) << r;
}

TEST_F(V3VarLists, LargeValuesAreWrittenInPiecesFromWhereTheControllerStopped)
{
    // The small buffer forces pieces of 912 bytes for the 2000, and the controller takes only 900
    // of each. The next piece therefore starts at 900 and 1800, not at 912 and 1824, and the last
    // one carries the remaining 200.
    config_.ulBufferSize = 1000;
    const std::string data = Content(2000);
    TestConnection *c = Connect(R"({"vl_take": 900, "vars": {"big": {"class": 2, "size": 2000},
        "s": {"class": 16, "size": 11}}})");
    const char *names[] = {"big", "s"};
    RTS_I64 result = 9;
    void *h = c->DefineVarList(names, 2, 0, 0, &result);
    ASSERT_NE(h, nullptr);
    // The text has 20 characters but s holds 11 bytes, so 10 characters and a terminator are sent.
    // The rest is cut without an error.
    const char *text = "abcdefghijklmnopqrst";
    const void *values[] = {data.data(), text};
    // Without sizes each value is taken to be as large as its variable, so the caller's buffers
    // must hold at least that much, except for texts, which end at their terminator.
    EXPECT_EQ(c->WriteVarList(h, 2, values, nullptr), 0);
    /* Wrong count or size: nothing sent. */
    const int before = c->sent;
    // The count has to match the whole list, since a part of it cannot be written this way. In the
    // second call 12 does not match the 11 bytes of s.
    EXPECT_EQ(c->WriteVarList(h, 1, values, nullptr), PLCCOM_SIZE_MISMATCH);
    const RTS_UI64 sizes[] = {2000, 12};
    EXPECT_EQ(c->WriteVarList(h, 2, values, sizes), PLCCOM_SIZE_MISMATCH);
    // The check comes before any sending, so big is not written either, although its own size was
    // right.
    EXPECT_EQ(c->sent, before);
    EXPECT_EQ(c->DeleteVarList(h, 1), 0);
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find("\"big\": \"" + Hex(data) + "\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"s\": \"" + Hex(std::string("abcdefghij") + '\0') + "\""), std::string::npos) << r;
    /* Pieces of (room - 24) rounded down to 8; each restarts where the controller stopped. */
    EXPECT_NE(r.find(R"("writes": [["big", 0, 912, 900], ["big", 900, 912, 900], ["big", 1800, 200, 200], ["s", 0, 11, 11]])"),
              std::string::npos)
        << r;
}

// No sizes are passed. %MW4 gets 2 bytes from the W in the address, App.t gets 6 from the loaded
// symbol, and a name known from neither source goes out with 0 bytes while the call still returns
// 0.
TEST_F(V3VarLists, WritesByNameTakeTheirSizeFromTheAddressOrTheSymbol)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "t", 16, 3, 6, 1, 16]]},
        "types": {"16": {"class": 16, "size": 6}}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(nullptr, &n), 0);
    const char *names[] = {"%MW4", "App.t", "App.unknown"};
    // The two trailing bytes 0x99 are there to show up in the report if more than the word were
    // sent.
    const RTS_UI8 word[] = {0x34, 0x12, 0x99, 0x99};
    const void *values[] = {word, "hello world", word};
    EXPECT_EQ(c->WriteVars(names, 3, values, nullptr), 0);
    EXPECT_EQ(c->WriteVars(nullptr, 3, values, nullptr), -1);
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find(R"("writes": [["%MW4", 0, 2, 2], ["App.t", 0, 6, 6], ["App.unknown", 0, 0, 0]])"), std::string::npos) << r;
    // Six bytes hold five characters and the terminator, so "hello world" arrives as "hello".
    EXPECT_NE(r.find("\"App.t\": \"" + Hex(std::string("hello") + '\0') + "\""), std::string::npos) << r;
}

// The address information is kept in the symbol's record, so the symbols have to be loaded before
// the first write. The setting also has to be made before Connect.
TEST_F(V3VarLists, WritesByNameKeepTheAddressTheControllerReturns)
{
    device_.Set("RecallAddressInformation", "1");
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "t", 16, 3, 6, 1, 16], ["leaf", "w", 4, 3, 2, 1, 4]]},
        "types": {"16": {"class": 16, "size": 6}, "4": {"class": 4, "size": 2}}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(nullptr, &n), 0);
    const char *names[] = {"%MW4", "App.t", "App.w"};
    const RTS_UI8 word[] = {0x34, 0x12};
    const void *values[] = {word, "hello", word};
    /* First by name; the controller's address information comes back for each symbol. */
    EXPECT_EQ(c->WriteVars(names, 3, values, nullptr), 0);
    // This has to stop the test, because the next lines dereference the record.
    ASSERT_TRUE(c->FindRecord("App.t") != nullptr);
    EXPECT_FALSE(c->FindRecord("App.t")->recalled.empty());
    EXPECT_FALSE(c->FindRecord("App.w")->recalled.empty());
    /* Then by that information; the address has no symbol to keep it in and goes by name again. */
    EXPECT_EQ(c->WriteVars(names + 1, 2, values + 1, nullptr), 0);
    EXPECT_EQ(c->WriteVars(names, 1, values, nullptr), 0);
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find(R"("recalled": ["App.t", "App.w"])"), std::string::npos) << r;
    // Six writes are expected: three by name, two by the kept information and %MW4 once more by
    // name. Size and offset are the same on both ways.
    EXPECT_NE(r.find(R"("writes": [["%MW4", 0, 2, 2], ["App.t", 0, 6, 6], ["App.w", 0, 2, 2], ["App.t", 0, 6, 6], ["App.w", 0, 2, 2], ["%MW4", 0, 2, 2]])"),
              std::string::npos)
        << r;
}

TEST_F(V3VarLists, AddAndRemoveOnAnExtendedList)
{
    TestConnection *c = Connect("{" + Vars(7) + R"(, "vl_extend": true})");
    RTS_I64 result = 9;
    const char **names = Names(7);
    void *h = c->DefineVarList(names, 2, 0, 0, &result);
    ASSERT_NE(h, nullptr);
    VarValue **values = nullptr;
    // The five new entries are appended, so the two existing ones keep their indices.
    EXPECT_EQ(c->AddVarsToVarList(h, names + 2, 5, &values), 0);
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(h, &values, &n), 0) << Report() << ::testing::PrintToString(Lines());
    ASSERT_EQ(n, 7u);
    EXPECT_EQ(Int(values[6]), 6);
    const RTS_UI64 gone[] = {1, 6};
    EXPECT_EQ(c->RemoveVarsFromVarList(h, gone, 2, &values), 0);
    ASSERT_EQ(c->ReadVarList(h, &values, &n), 0);
    ASSERT_EQ(n, 5u);
    // After entries 1 and 6 are gone the rest closes up: indices 0 to 4 now hold the values 0, 2,
    // 3, 4, 5. Indices a caller noted before the removal no longer fit.
    EXPECT_EQ(Int(values[1]), 2);
    EXPECT_EQ(Int(values[4]), 5);
    const RTS_UI64 bad[] = {9};
    // Index 9 lies outside the five remaining entries. The call is refused before anything is
    // sent, as the single entry under "removes" below shows.
    EXPECT_EQ(c->RemoveVarsFromVarList(h, bad, 1, &values), -1);
    EXPECT_EQ(c->DeleteVarList(h, 0), 0);
    conn_.reset();
    std::string r = Report();
    /* Handles from the end of the index list: the seventh (0x106), the second (0x101). */
    EXPECT_NE(r.find(R"("removes": [[262, 257]])"), std::string::npos) << r;
}

// Three controller results have a return value of their own; 5 stands for any other failure and
// becomes -1. The list survives the failed read and still has to be deleted.
TEST_F(V3VarLists, ControllerResultsOfReads)
{
    const struct {
        int result;
        long expected;
    } cases[] = {{16, PLCCOM_PROJECT_CHANGED}, {34, -528}, {2307, -529}, {5, -1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.result);
        TestConnection *c = Connect("{" + Vars(1) + ", \"vl_read_result\": " + std::to_string(k.result) + "}");
        RTS_I64 result = 9;
        void *h = c->DefineVarList(Names(1), 1, 0, 0x2, &result);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(c->SendVarList(h, nullptr, RTS_INVALID_HANDLE, nullptr, 0, nullptr), k.expected);
        EXPECT_EQ(c->DeleteVarList(h, 1), 0);
        conn_.reset();
        Report();
    }
}

} // namespace

namespace {

using testmem::kResidentMeasurable;
using testmem::ResidentBytes;

// Counts lines, not occurrences, so a text found twice in one line counts once. The test below
// uses it to show that each refusal writes exactly one line.
size_t CountLines(const std::vector<std::string> &lines, const std::string &text)
{
    size_t n = 0;
    for (const auto &l : lines)
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

/* A controller announcing an 8 MiB and a 64 MiB variable: the entries naming one variable share one
   value buffer, untouched until a value arrives, and a list that would hold more than the bound of
   one list is refused like one naming an unknown variable, with one line. */
TEST_F(V3VarLists, EntriesOfOneVariableShareOneBufferUnderTheBoundOfAList)
{
    TestConnection *c = Connect(R"({"vl_extend": true, "vars": {"eight": {"class": 2, "size": 8388608},
        "big": {"class": 2, "size": 67108864}, "i": {"class": 7, "size": 2, "value": "3412"}}})");
    // Separate buffers for 64 entries of 8 MiB would need 512 MiB; one shared buffer needs 8.
    const std::vector<const char *> eight(64, "eight");
    const RTS_UI64 before = ResidentBytes();
    RTS_I64 result = 9;
    // The vector holds constant pointers, which the parameter type does not accept without the
    // cast.
    void *h = c->DefineVarList(const_cast<const char **>(eight.data()), eight.size(), 0, 0, &result);
    ASSERT_NE(h, nullptr) << Report();
    if (kResidentMeasurable) {
        // The limit of 32 MiB lies well above one shared buffer and far below 64 separate ones. It
        // is checked only where resident memory can be measured.
        EXPECT_LT(ResidentBytes(), before + (32ull << 20));
    }
    VarValue **values = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->GetVarListValues(h, &values, &n), 0);
    ASSERT_EQ(n, 64u);
    // The entries are the same VarValue, not just the same data, so byValid is shared as well.
    for (RTS_UI64 i = 1; i < n; i++)
        EXPECT_EQ(values[i], values[0]) << i;

    const std::string one = "refused: its values would pass the bound of one list";
    /* Growth past the bound leaves the list as it was. */
    const char *big[] = {"big"};
    // The list of 64 entries was accepted although big alone, at 64 MiB, is already past the
    // bound. A shared buffer therefore counts once towards it, not once for each entry.
    EXPECT_NE(c->AddVarsToVarList(h, big, 1, &values), 0);
    EXPECT_EQ(CountLines(Lines(), one), 1u);
    ASSERT_EQ(c->GetVarListValues(h, &values, &n), 0);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(c->DeleteVarList(h, 0), 0);

    /* A definition past it: refused as for an unknown variable. */
    result = 0;
    // The result was set to 0 before, so the -1 must come from this call.
    EXPECT_EQ(c->DefineVarList(big, 1, 0, 0, &result), nullptr);
    EXPECT_EQ(result, -1);
    // Lines() still contains the line of the refused growth, so the total is 2.
    EXPECT_EQ(CountLines(Lines(), one), 2u);

    /* Shared buffers are read like any other. */
    const char *twice[] = {"i", "eight", "i"};
    h = c->DefineVarList(twice, 3, 0, 0, &result);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(c->GetVarListValues(h, &values, &n), 0);
    // The two entries of i are not neighbours, so sharing goes by the variable and not by its
    // position in the list.
    EXPECT_EQ(values[0], values[2]);
    EXPECT_NE(values[0], values[1]);
    EXPECT_EQ(c->DeleteVarList(h, 0), 0);
}

} // namespace
