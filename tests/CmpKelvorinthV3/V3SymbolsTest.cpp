// V3 symbol loading against the python3 controller fake: depth-first browsing with continued
// replies, arrays and structures expanded beside their elements in a table sorted without regard
// to case, type texts and codes, element strides, loads without symbols and bad type descriptions.
#include "V3Fixture.h"

#include <map>
#include <vector>

namespace {

using namespace v3test;

class V3Symbols : public V3Test {
protected:
    // Starts from a fresh Device(), so settings from an earlier call in the same test do not carry
    // over. The parameters are set before Connect, since the connection is to be opened with them
    // already in place.
    TestConnection *With(const std::vector<std::pair<std::string, std::string>> &params, const std::string &scenario)
    {
        device_ = Device();
        for (const auto &p : params)
            device_.Set(p.first, p.second);
        return Connect(scenario);
    }
    // Returns the names in table order, so comparing the whole vector checks sorting as well as
    // content. It indexes the table by the count it gets back. The case where GetSymbols succeeds
    // with a null table and a count of 0xFFFFFFFF must therefore call GetSymbols directly, not
    // this helper.
    std::vector<std::string> Names(TestConnection *c, SymbolEntry **ppSyms = nullptr)
    {
        SymbolEntry *p = nullptr;
        RTS_UI64 n = 0;
        EXPECT_EQ(c->GetSymbols(&p, &n), 0);
        std::vector<std::string> out;
        for (RTS_UI64 i = 0; i < n; i++)
            out.push_back(p[i].pszName);
        if (ppSyms != nullptr)
            *ppSyms = p;
        return out;
    }
    // The comparison respects case, although the table is sorted without it, because App.A.x and
    // App.A.X can both be present. An absent name gives nullptr, so a test that dereferences the
    // result at once crashes instead of failing when the entry is missing.
    const SymbolEntry *Find(TestConnection *c, const std::string &name)
    {
        SymbolEntry *p = nullptr;
        RTS_UI64 n = 0;
        c->GetSymbols(&p, &n);
        for (RTS_UI64 i = 0; i < n; i++)
            if (name == p[i].pszName)
                return &p[i];
        return nullptr;
    }
};

/* Int type node 7; ARRAY [1..2, 0..1] OF INT node 100. */
const char *kArrayTypes = R"("types": {"7": {"class": 7, "size": 2},
    "100": {"class": 26, "size": 8, "elem": 7, "dims": 2, "bounds": [1, 2, 0, 1, 0, 0]}})";

// With two entries to a page, the first reply brings G and b, the second, asked from index 2,
// brings a and H. Both pages of App are read before any child, and then the child found last, H,
// is browsed before G.
TEST_F(V3Symbols, ContinuedBrowseAsksForTheRestBeforeAnyChild)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "sym_page": 2, "children": {
        "App": [["node", "G"], ["leaf", "b", 7, 3, 2], ["leaf", "a", 7, 1, 2], ["node", "H"]],
        "App.G": [["leaf", "Zeta", 8, 2, 4], ["leaf", "alpha", 0, 3, 1]], "App.H": []}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    // Ignoring case gives a, b, G and, under G, alpha before Zeta. A plain byte comparison would
    // put the upper case G and Zeta first.
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.a", "App.b", "App.G.alpha", "App.G.Zeta"}));
    const SymbolEntry *a = Find(c, "App.a");
    ASSERT_NE(a, nullptr);
    // The fourth field of a leaf is its access: 1 reads as 'r', 2 as 'w' and 3 as 'b'. App.a has 1
    // and App.G.Zeta has 2.
    EXPECT_EQ(a->cAccess, 'r');
    EXPECT_STREQ(a->pszType, "INT");
    EXPECT_EQ(a->ulTypeId, 4u);
    EXPECT_EQ(Find(c, "App.G.Zeta")->cAccess, 'w');
    EXPECT_STREQ(Find(c, "App.G.Zeta")->pszType, "DINT");
    EXPECT_EQ(c->Symbols().SymbolSetId(), 0x77u);
    // The connection is closed before the report of the fake is read. Entries found earlier, such
    // as a, are not used past this point.
    conn_.reset();
    std::string r = Report();
    /* App from 0, App again from 2 (after its first two entries), then the children depth first,
       each with the root handle. */
    EXPECT_NE(r.find(R"("browses": [["App", 0, 1280], ["App", 2, 1280], ["App.H", 0, 1280], ["App.G", 0, 1280]])"),
              std::string::npos)
        << r;
}

// Bounds [1, 2, 0, 1] give 2 * 2 = 4 elements of 2 bytes, which is the declared size of 8. The
// last index runs fastest, so the order is [1,0], [1,1], [2,0], [2,1].
TEST_F(V3Symbols, TwoDimensionalArrayIsExpandedInOrderBesideItself)
{
    TestConnection *c = Connect(std::string(R"({"roots": ["App"], "children": {"App": [["node", "A"]],
        "App.A": [["leaf", "x", 26, 3, 8, 1, 100], ["leaf", "X", 7, 3, 2, 1, 7]]}, )") + kArrayTypes + "}");
    EXPECT_EQ(c->LoadSymbols(), 0);
    // App.A.X and App.A.x are equal without case, and X arrives second, so it stands in front. The
    // elements still follow the array directly, because their names are longer than both.
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.A.X", "App.A.x", "App.A.x[1,0]", "App.A.x[1,1]", "App.A.x[2,0]",
                                                   "App.A.x[2,1]"}));
    const SymbolEntry *arr = Find(c, "App.A.x");
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr->pszType, "ARRAY [1..2, 0..1] OF INT");
    // An array's code is 0x20000 combined with the code of its element type, here 4 for INT.
    EXPECT_EQ(arr->ulTypeId, 0x20004u);
    EXPECT_EQ(Find(c, "App.A.x[2,1]")->ulSize, 2u);
    EXPECT_STREQ(Find(c, "App.A.x[2,1]")->pszType, "INT");
    conn_.reset();
    std::string r = Report();
    /* Each type is fetched once. */
    EXPECT_NE(r.find(R"("type_requests": [100, 7])"), std::string::npos) << r;
}

// The two names differ only in case. Inserting after equal names would keep the order of arrival,
// abc then ABC; the expected order is the reverse, so the new entry goes in at the first equal
// position.
TEST_F(V3Symbols, EqualNamesGoBeforeTheExistingOne)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "abc", 7, 1, 2], ["leaf", "ABC", 8, 1, 4]]}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.ABC", "App.abc"}));
}

// Type 300 has a size of 12 but takes 16 bytes in memory, and two elements fill the 32 bytes of
// the array. Stepping by 12 would put s[1].b at 12 + 4 = 16 instead of 16 + 4 = 20.
TEST_F(V3Symbols, StructureElementsOfAnArrayStepByMemorySize)
{
    TestConnection *c = With({{"ClientAddressResolution", "1"}}, R"({"roots": ["App"], "children": {"App": [
        ["leaf", "s", 26, 3, 32, 1, 200, 4096, 1]]}, "types": {
        "200": {"class": 26, "size": 32, "elem": 300, "dims": 1, "bounds": [0, 1, 0, 0, 0, 0]},
        "300": {"class": 28, "size": 12, "mem": 16, "members": [["a", 8, 4, 8, 0], ["b", 15, 8, 15, 4]], "name": "PAIR"},
        "8": {"class": 8, "size": 4}, "15": {"class": 15, "size": 8}}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.s", "App.s[0]", "App.s[0].a", "App.s[0].b", "App.s[1]",
                                                   "App.s[1].a", "App.s[1].b"}));
    // The size reported for an element is the stride of 16, not the 12 from the size field of the
    // description.
    EXPECT_EQ(Find(c, "App.s[1]")->ulSize, 16u);
    EXPECT_STREQ(Find(c, "App.s[1]")->pszType, "PAIR");
    EXPECT_EQ(Find(c, "App.s[1]")->ulTypeId, 0x10003u);
    EXPECT_STREQ(Find(c, "App.s")->pszType, "ARRAY [0..1] OF PAIR");
    // A structure has code 0x10003, and the array flag 0x20000 on top of it gives 0x30003.
    EXPECT_EQ(Find(c, "App.s")->ulTypeId, 0x30003u);
    EXPECT_STREQ(Find(c, "App.s[1].b")->pszType, "LREAL");
    // The records are walked in the same order as the names above, so the pairs can be matched one
    // to one. The base stays 4096 for the whole tree and only the offset grows: s[1] is at 16 and
    // its member b, at offset 4 in PAIR, is at 20.
    std::vector<std::pair<RTS_UI64, RTS_UI64>> where;
    for (const auto &rec : c->Symbols().Records())
        where.push_back({rec->ulAddressBase, rec->ulOffset});
    EXPECT_EQ(where, (std::vector<std::pair<RTS_UI64, RTS_UI64>>{{4096, 0}, {4096, 0}, {4096, 0}, {4096, 4}, {4096, 16},
                                                                   {4096, 16}, {4096, 20}}));
    conn_.reset();
    std::string r = Report();
    // Only App is browsed. The elements and members are built from the type descriptions, so a
    // leaf with a complex type costs type requests but no browse of its own.
    EXPECT_NE(r.find(R"("browses": [["App", 0, 1280]])"), std::string::npos) << r;
}

// The bounds hold three pairs, so 0 and 4 are the nearest counts outside the usable range of 1 to
// 3. Such an array must stay in the table as a single entry, and the load must still succeed.
TEST_F(V3Symbols, BadDimensionCountsLeaveTheArrayUnexpanded)
{
    for (int dims : {0, 4}) {
        SCOPED_TRACE(dims);
        TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "x", 26, 3, 8, 1, 100]]},
            "types": {"7": {"class": 7, "size": 2}, "100": {"class": 26, "size": 8, "elem": 7, "dims": )" +
                                    std::to_string(dims) + R"(, "bounds": [1, 2, 0, 1, 0, 0]}}})");
        EXPECT_EQ(c->LoadSymbols(), 0);
        EXPECT_EQ(Names(c), (std::vector<std::string>{"App.x"}));
        EXPECT_STREQ(Find(c, "App.x")->pszType, "ARRAY");
        // Without a usable description the code is the array flag 0x20000 with 0x13, which is 19,
        // the code that NONE has in the table of type texts below.
        EXPECT_EQ(Find(c, "App.x")->ulTypeId, 0x20013u);
        // Each round closes its connection and takes its report before the next Connect.
        conn_.reset();
        Report();
    }
}

// Three dimensions of 0..999 make 1000 * 1000 * 1000 elements, although the declared size is only
// 8 bytes. The number of elements comes from the bounds, so it has to be limited before expanding;
// the array itself stays listed and the load returns 0.
TEST_F(V3Symbols, HugeArraysStayUnexpanded)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "x", 26, 3, 8, 1, 100]]},
        "types": {"7": {"class": 7, "size": 2}, "100": {"class": 26, "size": 8, "elem": 7, "dims": 3,
        "bounds": [0, 999, 0, 999, 0, 999]}}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.x"}));
    EXPECT_TRUE(Logged("not expanded"));
}

// The description announces three members but carries one. It is dropped as a whole, so s gets no
// partial list of members and its type text falls back to DATA.
TEST_F(V3Symbols, MissingStructureMembersAreNotCached)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "s", 28, 3, 12, 1, 300]]},
        "types": {"300": {"class": 28, "size": 12, "count": 3, "members": [["a", 8, 4, 8, 0]], "name": "T"}}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.s"}));
    EXPECT_STREQ(Find(c, "App.s")->pszType, "DATA");
    EXPECT_TRUE(Logged("struct elements are missing: Expected:3, Read:1"));
    V3TypeDesc *pDesc = nullptr;
    // An incomplete description returns 1 and leaves the pointer null. A repeated continuation,
    // tested below, returns -1, so callers have to check for more than one failing value.
    EXPECT_EQ(c->GetTypeDesc(1, 300, &pDesc), 1);
    EXPECT_EQ(pDesc, nullptr);
    conn_.reset();
    std::string r = Report();
    /* Fetched for the load, for the type text and once more here. */
    EXPECT_NE(r.find(R"("type_requests": [300, 300, 300])"), std::string::npos) << r;
}

// In the first case the reply to continuation 0 brings member a and names 5, and the request with
// 5 brings b. In the second case the reply to 5 names 5 again; without the stop the loader would
// ask for it forever.
TEST_F(V3Symbols, TypeDescriptionsContinueUntilDoneAndStopWhenAContinuationRepeats)
{
    const struct {
        const char *extra;
        long lResult;
        std::vector<std::string> names;
        const char *continuations;
    } cases[] = {
        /* The second member comes in the continued reply. */
        {R"("split": 1, "cont": 5)", 0, {"App.s", "App.s.a", "App.s.b"}, R"("type_continuations": [0, 5])"},
        /* The controller names the same continuation again: stopped, nothing cached (asked again
           for the load, the type text and here). */
        {R"("cont": 5, "cont_repeat": true)", -1, {"App.s"}, R"("type_continuations": [0, 5, 0, 5, 0, 5])"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.extra);
        TestConnection *c = Connect(std::string(R"({"roots": ["App"], "children": {"App": [["leaf", "s", 28, 3, 12, 1, 300]]},
            "types": {"300": {"class": 28, "size": 12, "members": [["a", 8, 4, 8, 0], ["b", 8, 4, 8, 4]], "name": "T", )") +
                                    k.extra + R"(}, "8": {"class": 8, "size": 4}}})");
        EXPECT_EQ(c->LoadSymbols(), 0);
        EXPECT_EQ(Names(c), k.names);
        V3TypeDesc *pDesc = nullptr;
        EXPECT_EQ(c->GetTypeDesc(1, 300, &pDesc), k.lResult);
        // The pointer and the log line are both derived from lResult, so a new case must be either
        // a full success with 0 or this one kind of failure.
        EXPECT_EQ(pDesc != nullptr, k.lResult == 0);
        EXPECT_EQ(Logged("continuation 5 repeats, stopped"), k.lResult != 0);
        conn_.reset();
        std::string r = Report();
        EXPECT_NE(r.find(k.continuations), std::string::npos) << r;
    }
}

TEST_F(V3Symbols, DontLoadSymbolsFromPlcBrowsesNothing)
{
    TestConnection *c = With({{"DontLoadSymbolsFromPlc", "1"}}, R"({"roots": ["App"], "children": {"App": [["leaf", "a", 7, 1, 2]]}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    // The pointer starts at a value that is not null, so the check below proves that GetSymbols
    // wrote null to it.
    SymbolEntry *p = reinterpret_cast<SymbolEntry *>(1);
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(&p, &n), 0);
    EXPECT_EQ(p, nullptr);
    // The count is 0xFFFFFFFF and not 0 here, together with a null table and a result of 0. A
    // caller looping over the count must check the pointer first.
    EXPECT_EQ(n, 0xFFFFFFFFu);
    conn_.reset();
    std::string r = Report();
    // A single request in the whole run shows that neither a browse nor a type request went out.
    EXPECT_NE(r.find(R"("requests": [[9, 7]])"), std::string::npos) << r;
}

TEST_F(V3Symbols, FailuresAreReported)
{
    /* No root: -1; GetSymbols then has nothing. */
    TestConnection *c = Connect("{}");
    EXPECT_EQ(c->LoadSymbols(), -1);
    EXPECT_TRUE(Logged("No symbols available on PLC"));
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(nullptr, &n), PLCCOM_NO_SYMBOLS_READ);
    // The table pointer may be null but the count pointer may not, and that mistake gives -1 even
    // when no symbols were read.
    EXPECT_EQ(c->GetSymbols(nullptr, nullptr), -1);
    conn_.reset();
    Report();
}

// The controller keeps announcing more entries for App but sends nothing new. The first request
// from 0 brings a, the second from 1 brings nothing, and the load stops there and fails although
// one leaf had arrived.
TEST_F(V3Symbols, MoreWithoutProgressStops)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "stuck": ["App"], "children": {"App": [["leaf", "a", 7, 1, 2]]}})");
    EXPECT_EQ(c->LoadSymbols(), -1);
    EXPECT_TRUE(Logged("no progress"));
    EXPECT_TRUE(Logged("(browse failed)"));
    // Deleting after a failed load succeeds, so callers can clean up the same way in both cases.
    EXPECT_EQ(c->DeleteSymbols(), 0);
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find(R"("browses": [["App", 0, 1280], ["App", 1, 1280]])"), std::string::npos) << r;
}

} // namespace

namespace {

using namespace v3test;

/* App.s: a structure whose member arr is ARRAY [1..2] OF a structure holding
   inner : ARRAY [1..3, 0..1] OF a structure holding x : DINT. */
const char *kNested = R"({"roots": ["App"], "children": {"App": [["leaf", "s", 28, 3, 96, 1, 400]]}, "types": {
    "400": {"class": 28, "size": 96, "members": [["arr", 26, 96, 410, 0]], "name": "OUTER"},
    "410": {"class": 26, "size": 96, "elem": 420, "dims": 1, "bounds": [1, 2, 0, 0, 0, 0]},
    "420": {"class": 28, "size": 48, "members": [["inner", 26, 48, 430, 0]], "name": "MID"},
    "430": {"class": 26, "size": 48, "elem": 440, "dims": 2, "bounds": [1, 3, 0, 1, 0, 0]},
    "440": {"class": 28, "size": 4, "members": [["x", 8, 4, 8, 0]], "name": "LEAF"},
    "8": {"class": 8, "size": 4}}})";

// With DontExpandComplexTypeArrays the table ends at App.s.arr. Every deeper name has to be
// resolved through the type descriptions, index by index and member by member, starting from that
// entry.
TEST_F(V3Symbols, GetSymbolWalksFromTheLongestKnownPrefix)
{
    device_ = Device();
    device_.Set("DontExpandComplexTypeArrays", "1");
    TestConnection *c = Connect(kNested);
    EXPECT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.s", "App.s.arr"}));
    SymbolEntry e;
    // From App.s.arr, [1] lies in 1..2 and leads to MID, inner[2,1] lies in 1..3 and 0..1 and
    // leads to LEAF, and X finds the member x without regard to case.
    const char *name = "App.s.arr[1].inner[2,1].X";
    ASSERT_EQ(c->GetSymbol(name, &e), 0) << ::testing::PrintToString(Lines());
    // This compares pointers, not texts. For a name that is not in the table the entry refers to
    // the caller's own string, which must live as long as the entry is used.
    EXPECT_EQ(e.pszName, name);
    EXPECT_EQ(e.ulSize, 4u);
    EXPECT_STREQ(e.pszType, "DINT");
    EXPECT_EQ(e.ulTypeId, 7u);
    // The members carry no access of their own; 'b' comes from the 3 given for App.s.
    EXPECT_EQ(e.cAccess, 'b');
    /* Fewer indices than dimensions. */
    ASSERT_EQ(c->GetSymbol("App.s.arr[2].inner[3]", &e), 0);
    // Giving one index of two still yields the element type LEAF, not an array over the remaining
    // dimension.
    EXPECT_STREQ(e.pszType, "LEAF");
    /* Known names come from the table. */
    ASSERT_EQ(c->GetSymbol("app.S.ARR", &e), 0);
    // Here the name is the table's own spelling, not the spelling of the request.
    EXPECT_STREQ(e.pszName, "App.s.arr");
    EXPECT_STREQ(e.pszType, "ARRAY [1..2] OF MID");
    // A hundred digits do not fit any integer type, so the index has to be refused and not wrapped
    // into the valid range.
    const std::string longIndex = "App.s.arr[" + std::string(100, '1') + "].inner[1].x";
    // In order: below the lower bound, too many indices, past the first bound, past the second
    // bound, unknown member, member of a scalar, unknown symbol, missing bracket, overflowing
    // index. The last one is passed by c_str() because all items of the braced list must have the
    // same type.
    for (const std::string bad : {"App.s.arr[0].inner[1].x", "App.s.arr[1,1].inner[1].x", "App.s.arr[1].inner[4,0].x",
                                  "App.s.arr[1].inner[1,2].x", "App.s.arr[1].other", "App.s.arr[1].inner[1].x.y",
                                  "App.t.arr[1]", "App.s.arr[1", longIndex.c_str()}) {
        SCOPED_TRACE(bad);
        // A leftover value is put in before each call, so the zero afterwards proves that a failed
        // lookup clears the entry.
        e.ulSize = 77;
        EXPECT_EQ(c->GetSymbol(bad.c_str(), &e), -2);
        EXPECT_EQ(e.ulSize, 0u);
        EXPECT_EQ(e.pszName, nullptr);
    }
}

} // namespace

namespace {

using namespace v3test;

// The last field of each leaf is the flag: 1 for App.a and 0 for App.b.
TEST_F(V3Symbols, MappedAddressOnlyForFlaggedSymbols)
{
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "a", 7, 3, 2, 1, 7, 0, 1],
        ["leaf", "b", 7, 3, 2, 1, 7, 0, 0]]}, "addresses": {"App.a": "%IW12"}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.a", "App.b"}));
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(c->GetSymbolAddress(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "%IW12");
    // Four bytes hold three characters and the terminator. The address is cut to %IW and the call
    // still returns 0, so a caller is not told about the cut.
    EXPECT_EQ(c->GetSymbolAddress(0, buf, 4), 0);
    EXPECT_STREQ(buf, "%IW");
    // The buffer is filled again so that the empty text below must have been written by the call.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(c->GetSymbolAddress(1, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
    // The index counts table entries, and with two symbols 2 is the first one past the end.
    EXPECT_EQ(c->GetSymbolAddress(2, buf, sizeof(buf)), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->GetSymbolAddress(0, nullptr, 4), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->GetSymbolAddress(0, buf, 0), PLCCOM_INVALID_PARAMETER);
    conn_.reset();
    std::string r = Report();
    // Only the two valid calls for App.a reach the controller. The address is asked for again on
    // each call, while the symbol without the flag and the invalid parameters are answered
    // locally.
    EXPECT_EQ(Count(r, "[9, 10]"), 2) << r;
}

} // namespace

namespace {

using namespace v3test;

// The device setting that keeps complex arrays out of the table does not limit ExpandSymbol, which
// lists the full depth on request.
TEST_F(V3Symbols, ExpandSymbolListsElementsUntilReleased)
{
    device_ = Device();
    device_.Set("DontExpandComplexTypeArrays", "1");
    TestConnection *c = Connect(kNested);
    EXPECT_EQ(c->LoadSymbols(), 0);
    SymbolEntry *p = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ExpandSymbol("APP.S.ARR", &p, &n), 0);
    /* Two MID elements, each with inner and its six LEAF elements, each with x. */
    ASSERT_EQ(n, 28u);
    // The symbol was asked for in upper case, but the elements carry the spelling of the table.
    EXPECT_STREQ(p[0].pszName, "App.s.arr[1]");
    EXPECT_STREQ(p[0].pszType, "MID");
    EXPECT_EQ(p[0].ulTypeId, 0x10003u);
    EXPECT_EQ(p[0].ulSize, 48u);
    // The map points into the list p, so it must not be used after p is released.
    std::map<std::string, const SymbolEntry *> byName;
    for (RTS_UI64 i = 0; i < n; i++)
        byName[p[i].pszName] = &p[i];
    ASSERT_EQ(byName.count("App.s.arr[2].inner[3,1].x"), 1u);
    EXPECT_STREQ(byName["App.s.arr[2].inner[3,1].x"]->pszType, "DINT");
    EXPECT_EQ(byName["App.s.arr[1].inner"]->ulTypeId, 0x30003u);
    EXPECT_STREQ(byName["App.s.arr[1].inner"]->pszType, "ARRAY [1..3, 0..1] OF LEAF");
    SymbolEntry *q = nullptr;
    RTS_UI64 m = 0;
    ASSERT_EQ(c->ExpandSymbol("App.s", &q, &m), 0);
    // One more than before: the member arr itself, followed by its 28 entries.
    EXPECT_EQ(m, 29u);
    // This call and the next one get the addresses of q and m but fail. They must leave q as it
    // was, because the second list is read through it further down.
    EXPECT_EQ(c->ExpandSymbol("App.t", &q, &m), PLCCOM_UNKNOWN_TYPE);
    EXPECT_EQ(c->ExpandSymbol(nullptr, &q, &m), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->ReleaseExpandedSymbols(p), 0);
    // A list is recognised by its pointer, so releasing it twice gives -1 and frees nothing a
    // second time.
    EXPECT_EQ(c->ReleaseExpandedSymbols(p), -1);
    EXPECT_EQ(c->ReleaseExpandedSymbols(nullptr), PLCCOM_INVALID_PARAMETER);
    /* The second list stays until DeleteSymbols. */
    EXPECT_STREQ(q[0].pszName, "App.s.arr");
    EXPECT_EQ(c->DeleteSymbols(), 0);
}

TEST_F(V3Symbols, NothingToExpandAndOverlongElementNames)
{
    // "App." has 4 characters, the name 1016 and "[9]" 3; with the terminator that makes exactly
    // 1024 bytes. The bounds 9..10 then give one index that fits and one that is a character too
    // long.
    const std::string longName(1016, 'n');
    TestConnection *c = Connect(R"({"roots": ["App"], "children": {"App": [["leaf", "i", 7, 3, 2, 1, 7],
        ["leaf", ")" + longName + R"(", 26, 3, 4, 1, 100]]}, "types": {"7": {"class": 7, "size": 2},
        "100": {"class": 26, "size": 4, "elem": 7, "dims": 1, "bounds": [9, 10, 0, 0, 0, 0]}}})");
    EXPECT_EQ(c->LoadSymbols(), 0);
    /* "App." + name + "[9]" is 1023 characters and fits; "[10]" does not. */
    EXPECT_EQ(Names(c), (std::vector<std::string>{"App.i", "App." + longName, "App." + longName + "[9]"}));
    EXPECT_TRUE(Logged("longer than 1024 bytes, skipped"));
    SymbolEntry *p = nullptr;
    RTS_UI64 n = 0;
    // A known symbol without elements gives -1, whereas an unknown name gives PLCCOM_UNKNOWN_TYPE.
    EXPECT_EQ(c->ExpandSymbol("App.i", &p, &n), -1);
    EXPECT_EQ(c->ExpandSymbol(("App." + longName).c_str(), &p, &n), 0);
    // The element that was too long is skipped here as it was in the load, and the call still
    // succeeds with the one that fits.
    EXPECT_EQ(n, 1u);
}

/* The type texts and codes of the classes that need no description. */
TEST_F(V3Test, TypeTextsOfTheV3Classes)
{
    TestConnection *c = Make();
    // For REF, POINTER and ENUM the size picks the low part of the code: 2 bytes give 6, 4 give 9
    // and 8 give 0x18, under 0x40000 for the first two and 0x80000 for ENUM. Classes without a
    // text of their own, including negative ones, end at NONE with 19.
    const struct {
        RTS_I32 cls;
        RTS_UI64 size;
        const char *text;
        RTS_UI64 code;
    } cases[] = {
        {0, 1, "BOOL", 0},        {1, 0, "BIT", 25},          {3, 2, "WORD", 6},       {21, 4, "TOD", 16},
        {23, 2, "REF", 0x40006},  {23, 8, "REF", 0x40018},    {23, 4, "REF", 0x40009}, {22, 8, "POINTER", 0x40018},
        {25, 2, "ENUM", 0x80006}, {25, 4, "ENUM", 0x80009},   {37, 8, "LTIME", 22},    {99, 4, "NONE", 19},
        {24, 4, "NONE", 19},      {-1, 4, "NONE", 19},
    };
    for (const auto &k : cases) {
        const char *text = nullptr;
        RTS_UI64 code = 0;
        EXPECT_EQ(c->GetIecTypeDesc(0, 0, k.cls, k.size, &text, &code), 1);
        EXPECT_STREQ(text, k.text) << k.cls;
        EXPECT_EQ(code, k.code) << k.cls;
    }
    RTS_UI64 code = 77;
    // Without a place for the text the call returns 0 and must not touch the code, which is why it
    // starts at 77.
    EXPECT_EQ(c->GetIecTypeDesc(0, 0, 1, 0, nullptr, &code), 0);
    EXPECT_EQ(code, 77u);
}

} // namespace
