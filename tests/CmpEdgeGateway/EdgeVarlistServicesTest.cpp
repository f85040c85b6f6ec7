// Variable access through the dispatcher with a simulated controller (define, append, read, write,
// delete, change notifications, an inactive session), bad requests, and value packets of
// fabricated records split over small packets.
#include "ControllerServicesFixture.h"

#include "SysTime.h"

#include <cstring>

using namespace ctltest;
using namespace cloudreq;

namespace {

constexpr RTS_UI16 kVarGroup = EDGE_SG_VAR_ACCESS;
constexpr RTS_UI16 kPlcGroup = EDGE_SG_PLC_MANAGEMENT;

/* Entries of tag 68 for the named variables, all with one type and size. */
Bytes Entries(const std::vector<std::string> &names, RTS_UI32 type, RTS_UI32 size)
{
    Bytes b;
    for (const std::string &n : names)
        Put(b, Cat({U32(type), U32(size), Str(n)}));
    return b;
}

// Content of tag 71: each value follows its own length as a u32, so the INT 33 is written as 2, 0,
// 0, 0, 33, 0.
Bytes Values(const std::vector<Bytes> &values)
{
    Bytes b;
    for (const Bytes &v : values)
        Put(b, Cat({U32(static_cast<RTS_UI32>(v.size())), v}));
    return b;
}

// The upper end is left out: Names(0, 3) gives v0, v1 and v2.
std::vector<std::string> Names(int from, int to)
{
    std::vector<std::string> n;
    for (int i = from; i < to; ++i)
        n.push_back("v" + std::to_string(i));
    return n;
}

/* Values of a tag 70: (index offset, value bytes) in order. */
std::vector<Bytes> ValuesOf(const Bytes &t)
{
    std::vector<Bytes> out;
    size_t o = 0;
    // Each value has a head of nine bytes with its length as a u32 at offset 5, so a two-byte
    // value takes 11 bytes. A rest shorter than a head ends the loop.
    while (o + 9 <= t.size()) {
        const RTS_UI32 n = Le32(t, o + 5);
        // A length that reaches past the tag ends the walk before anything is copied, so a cut
        // value shows up as a missing one.
        if (o + 9 + n > t.size())
            break;
        out.emplace_back(t.begin() + static_cast<long>(o + 9), t.begin() + static_cast<long>(o + 9 + n));
        o += 9 + n;
        // With n being 0 the head just passed starts at o - 9 and its fifth byte is at o - 5. Nine
        // zero bytes are taken for fill, while an empty value with any other head lets the walk go
        // on.
        if (n == 0 && t[o - 5] == 0 && Le32(t, o - 9) == 0)
            break; /* fill bytes */
    }
    return out;
}

// Fixture with controller 1 connected and the type id of its INT variables looked up, so that a
// test can start with Define. Define and Write go through the dispatcher and return the result of
// the answer, while List looks directly into the session's lists.
class VarServices : public ControllerServices {
protected:
    void SetUp() override
    {
        ControllerServices::SetUp();
        ASSERT_EQ(AddPlcs(Controller(1)), 0);
        Send(kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(1)}}, 5);
        // The connect is answered later by a packet of its own, and the symbol lookup below needs
        // the handler of the connected controller.
        ASSERT_TRUE(WaitFor([](const Packet &p) { return p.usService == EDGE_SV_CONNECT_PLC && p.usKind == EDGE_KIND_RESPONSE; }));
        // Forgets the packets of the connect, so the tests search only what they caused
        // themselves.
        seen_.clear();
        SymbolEntry e = {};
        ASSERT_EQ(KelvorinthGetItem(Plc(1)->Handler, "v0", &e), 0);
        intType_ = static_cast<RTS_UI32>(e.ulTypeId);
        // Define and Write declare two bytes per variable by default; another size here would make
        // every test fail for the wrong reason.
        ASSERT_EQ(e.ulSize, 2u);
    }
    // Defines a list, or appends to it when the reference is already known. A rate or flags of 0
    // leave their tag out, which an append needs: a rate for an existing list is refused with
    // ERR_PARAMETER.
    RTS_UI16 Define(RTS_UI64 list, const std::vector<std::string> &names, RTS_UI32 rate, RTS_UI32 id = 100, RTS_UI32 flags = 0)
    {
        TagList t = {{4, U64(1)}, {64, U64(list)}};
        if (rate != 0)
            t.push_back({65, U32(rate)});
        if (flags != 0)
            t.push_back({66, U32(flags)});
        // The count has to come before the entries; the reverse order is one of the refused cases
        // in BadRequests.
        t.push_back({67, U32(static_cast<RTS_UI32>(names.size()))});
        t.push_back({68, Entries(names, intType_, 2)});
        return Call(kVarGroup, EDGE_SV_DEFINE_VARLIST, t, id).usResult;
    }
    // The one size is declared for every name, whatever the lengths in values are, so a test can
    // make the two disagree.
    RTS_UI16 Write(const std::vector<std::string> &names, const std::vector<Bytes> &values, RTS_UI32 size = 2)
    {
        return Call(kVarGroup, EDGE_SV_WRITE_VARS,
                    {{4, U64(1)},
                     {67, U32(static_cast<RTS_UI32>(names.size()))},
                     {68, Entries(names, intType_, size)},
                     {71, Values(values)}},
                    200)
            .usResult;
    }
    // The last argument 0 only searches and gives null for an unknown reference; with 1 a record
    // is made, as ListRecordsAreBounded does.
    EdgeVarList *List(RTS_UI64 ref) { return EdgeVarListFind(ref, &session_->Varlists, 0); }
    RTS_UI32 intType_ = 0;
};

bool IsChange(const Packet &p) { return p.usGroup == kVarGroup && p.usKind == EDGE_KIND_NOTIFICATION && p.usService == 1; }

/* The change notification with tag 69 = 3 (the write of 3, 4, 5 and 9). */
bool IsRunsOfWrite(const Packet &p)
{
    // Not every change notification has to carry tag 69, so the pointer is checked before it is
    // read.
    return IsChange(p) && p.Tag(69) != nullptr && Le32(*p.Tag(69)) == 3;
}

} // namespace

TEST_F(VarServices, WrittenVariablesComeBackInRuns)
{
    // The id of the defining request is kept with the list and comes back in each of its
    // notifications, which is why an unusual number is used.
    ASSERT_EQ(Define(7, Names(0, 10), 100, 4711), 0);
    ASSERT_NE(List(7), nullptr);
    EXPECT_EQ(List(7)->VariableCount, 10u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* first reads settle */
    // Clears away the notifications of the first reads, so that those found below come from the
    // write.
    Drain();
    ASSERT_EQ(Write({"v3", "v4", "v5", "v9"}, {U16(33), U16(44), U16(55), U16(99)}), 0);
    ASSERT_TRUE(WaitFor(IsRunsOfWrite));
    for (const Packet &p : seen_) {
        // Other packets, such as the answer to the write, can be among those seen and are passed
        // over.
        if (!IsRunsOfWrite(p))
            continue;
        EXPECT_EQ(p.ulRequestId, 4711u);
        EXPECT_EQ(p.bKeep, 1u);
        // The list reference, then a pair of tags 69 and 70 for each run: first index 3 with three
        // values, then first index 9 with one.
        ASSERT_EQ(p.tags.size(), 5u);
        EXPECT_EQ(p.tags[0].first, 64u);
        EXPECT_EQ(Le32(p.tags[0].second), 7u);
        EXPECT_EQ(p.tags[1].first, 69u);
        EXPECT_EQ(p.tags[2].first, 70u);
        EXPECT_EQ(ValuesOf(p.tags[2].second), (std::vector<Bytes>{U16(33), U16(44), U16(55)}));
        EXPECT_EQ(p.tags[3].first, 69u);
        EXPECT_EQ(Le32(p.tags[3].second), 9u);
        EXPECT_EQ(p.tags[4].first, 70u);
        EXPECT_EQ(ValuesOf(p.tags[4].second), (std::vector<Bytes>{U16(99)}));
    }
}

TEST_F(VarServices, AppendWrongSizeAndDelete)
{
    ASSERT_EQ(Define(7, Names(0, 3), 100), 0);
    EXPECT_EQ(Define(7, Names(3, 5), 0), 0); /* appended */
    // Three variables from the definition and two from the append. The refused call after it must
    // leave the count at 5.
    EXPECT_EQ(List(7)->VariableCount, 5u);
    EXPECT_EQ(Define(7, Names(5, 6), 100), ERR_PARAMETER); /* a rate for an existing list */
    EXPECT_EQ(List(7)->VariableCount, 5u);

    ASSERT_EQ(Write({"v1"}, {U16(11)}), 0);
    // The entry claims four bytes for a variable of two, so the write is refused although value
    // and entry agree with each other.
    EXPECT_EQ(Write({"v1"}, {Bytes{1, 2, 3, 4}}, 4), ERR_EDGE_SYMBOLS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* the list's next read */
    Packet r = Call(kVarGroup, EDGE_SV_READ_VARLIST, {{4, U64(1)}, {64, U64(7)}}, 300);
    EXPECT_EQ(r.usKind, EDGE_KIND_RESPONSE);
    EXPECT_EQ(r.usService, 3u);
    EXPECT_EQ(r.ulRequestId, 100u); /* the list's RequestId */
    // The answer to a read is not kept for sending again, unlike the change notifications, which
    // carry the keep flag.
    EXPECT_EQ(r.bKeep, 0u);
    ASSERT_NE(r.Tag(70), nullptr);
    std::vector<Bytes> v = ValuesOf(*r.Tag(70));
    ASSERT_EQ(v.size(), 5u);
    // Index 1 is v1. It holds the 11 of the good write, so nothing of the refused one got through.
    EXPECT_EQ(v[1], U16(11)); /* the old value stays */

    EXPECT_EQ(Call(kVarGroup, EDGE_SV_DELETE_VARLIST, {{4, U64(1)}, {64, U64(7)}}).usResult, 0);
    EXPECT_EQ(List(7), nullptr);
    EXPECT_EQ(EdgeVarListsInUse(), 0u); /* the record went back */
    // Once deleted, the reference is treated like one that was never defined.
    EXPECT_EQ(Call(kVarGroup, EDGE_SV_READ_VARLIST, {{4, U64(1)}, {64, U64(7)}}).usResult, ERR_INVALID_HANDLE);
}

/* An append the client library refuses leaves the running list as it was. */
TEST_F(VarServices, FailedAppendKeepsTheList)
{
    ASSERT_EQ(Define(7, Names(0, 3), 100), 0);
    EdgeVarList *pList = List(7);
    // The client library's handle is remembered as well as the record, because an append could
    // swap the handle while the record stays the same.
    const RTS_HANDLE hList = pList->ListHandle;
    const RTS_UI16 r = Define(7, {"nosuchvariable"}, 0);
    EXPECT_NE(r, 0);
    // Gives the running list time to go on, so the checks below also cover what happens after the
    // refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(List(7), pList);
    EXPECT_EQ(pList->ListHandle, hList);
    EXPECT_EQ(pList->VariableCount, 3u);
    /* the list is still known: a read reaches the client library, a delete releases it */
    EXPECT_NE(Call(kVarGroup, EDGE_SV_READ_VARLIST, {{4, U64(1)}, {64, U64(7)}}).usResult, ERR_INVALID_HANDLE);
    EXPECT_EQ(Call(kVarGroup, EDGE_SV_DELETE_VARLIST, {{4, U64(1)}, {64, U64(7)}}).usResult, 0);
    EXPECT_EQ(EdgeVarListsInUse(), 0u);
}

TEST_F(VarServices, BadRequests)
{
    // List 7 stays in place during all the cases as a witness: none of the refused requests may
    // change it or add a record beside it.
    ASSERT_EQ(Define(7, Names(0, 3), 100), 0);
    // One valid entry shared by the cases, so that each request is wrong in just the point its
    // text names.
    const Bytes e = Entries({"v1"}, intType_, 2);
    // Missing, short, repeated or misplaced tags give ERR_EDGE_TAG, as does a bad count in a
    // definition. In a write, a count or value that does not fit gives ERR_FAILED, and an unknown
    // controller or list gives ERR_INVALID_HANDLE.
    struct Case {
        const char *what;
        RTS_UI16 usService;
        TagList tags;
        RTS_UI16 usResult;
    } cases[] = {
        {"define: entries before the count", EDGE_SV_DEFINE_VARLIST, {{4, U64(1)}, {64, U64(8)}, {68, e}, {67, U32(1)}}, ERR_EDGE_TAG},
        {"define: count 0", EDGE_SV_DEFINE_VARLIST, {{4, U64(1)}, {64, U64(8)}, {67, U32(0)}, {68, e}}, ERR_EDGE_TAG},
        {"define: name past the tag", EDGE_SV_DEFINE_VARLIST, {{4, U64(1)}, {64, U64(8)}, {67, U32(2)}, {68, e}}, ERR_EDGE_TAG},
        /* refused before anything is sized by the count (it once reserved gigabytes) */
        {"define: count far beyond the entries tag", EDGE_SV_DEFINE_VARLIST, {{4, U64(1)}, {64, U64(8)}, {67, U32(0xFFFFFFFFu)}, {68, e}},
         ERR_EDGE_TAG},
        {"write: count far beyond the entries tag", EDGE_SV_WRITE_VARS, {{4, U64(1)}, {67, U32(0xFFFFFFFFu)}, {68, e}, {71, Values({U16(1)})}},
         ERR_FAILED},
        {"define: no list reference", EDGE_SV_DEFINE_VARLIST, {{4, U64(1)}, {67, U32(1)}, {68, e}}, ERR_EDGE_TAG},
        {"define: unknown controller", EDGE_SV_DEFINE_VARLIST, {{4, U64(9)}, {64, U64(8)}, {67, U32(1)}, {68, e}}, ERR_INVALID_HANDLE},
        {"read: unknown list", EDGE_SV_READ_VARLIST, {{4, U64(1)}, {64, U64(99)}}, ERR_INVALID_HANDLE},
        {"delete: unknown list", EDGE_SV_DELETE_VARLIST, {{4, U64(1)}, {64, U64(99)}}, ERR_INVALID_HANDLE},
        {"delete: no references", EDGE_SV_DELETE_VARLIST, {}, ERR_EDGE_TAG},
        {"write: value without room for its length", EDGE_SV_WRITE_VARS,
         {{4, U64(1)}, {67, U32(1)}, {68, e}, {71, Bytes{2, 0}}}, ERR_FAILED},
        {"write: value shorter than the variable", EDGE_SV_WRITE_VARS,
         {{4, U64(1)}, {67, U32(1)}, {68, e}, {71, Values({Bytes{5}})}}, ERR_FAILED},
        {"write: text without its end", EDGE_SV_WRITE_VARS,
         {{4, U64(1)}, {67, U32(1)}, {68, Cat({U32(13), U32(81), Str("s")})}, {71, Values({Bytes{'a', 'b', 'c'}})}}, ERR_FAILED},
        {"write: values twice", EDGE_SV_WRITE_VARS,
         {{4, U64(1)}, {67, U32(1)}, {68, e}, {71, Values({U16(1)})}, {71, Values({U16(1)})}}, ERR_EDGE_TAG},
        {"write: short controller tag", EDGE_SV_WRITE_VARS, {{4, U32(1)}, {67, U32(1)}, {68, e}, {71, Values({U16(1)})}}, ERR_EDGE_TAG},
    };
    // The cases run one after another on the same session, so a refused request that left
    // something behind would show in the checks after the loop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = Call(kVarGroup, c.usService, c.tags);
        EXPECT_EQ(p.usResult, c.usResult);
    }
    EXPECT_EQ(List(7)->VariableCount, 3u);
    // Most of the refused definitions name list 8, and none of them may leave it half made.
    EXPECT_EQ(List(8), nullptr);
    EXPECT_EQ(EdgeVarListsInUse(), 1u);
}

/* While the link is down the changes stay with the client library (56) and arrive after the
   session is activated again. */
TEST_F(VarServices, ChangesWhileInactiveArriveAfterActivation)
{
    ASSERT_EQ(Define(7, Names(0, 10), 100, 4711), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Drain();
    EdgeSessionsConnectionLost(&conn_);
    // Sent without waiting for the answer, because an inactive session lets nothing out and Call
    // needs a response to return.
    Send(kVarGroup, EDGE_SV_WRITE_VARS,
         {{4, U64(1)}, {67, U32(4)}, {68, Entries({"v3", "v4", "v5", "v9"}, intType_, 2)},
          {71, Values({U16(33), U16(44), U16(55), U16(99)})}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(Drain().empty()); /* nothing goes out while inactive */
    // All ones acknowledges nothing; the activation only opens the way for what has gathered
    // meanwhile.
    EdgeSessionActivate(session_, 0xFFFFFFFFu);
    EXPECT_TRUE(WaitFor(IsRunsOfWrite));
}

/* Fabricated value records over small packets: runs split where a value does not fit, every
   later packet starts with tag 69, and every value arrives once. */
TEST_F(ControllerServices, ValueListsSplitOverSmallPackets)
{
    constexpr RTS_UI32 kCount = 40;
    // The records own the bytes and values points into them. Both vectors have their full size
    // from the start, so the pointers stay valid for the whole test.
    std::vector<Bytes> records(kCount);
    std::vector<VarValue *> values(kCount);
    for (RTS_UI32 i = 0; i < kCount; ++i) {
        records[i] = Bytes(16, 0);
        auto *v = reinterpret_cast<VarValue *>(records[i].data());
        v->ulTimeStamp = 1000 + i;
        v->byValid = 1;
        // The first byte is the variable's index, so each value found in a packet tells where it
        // belongs; the second is the same for all.
        v->byData[0] = static_cast<RTS_UI8>(i);
        v->byData[1] = 0x5A;
        values[i] = v;
    }
    RTS_UI32 sizes[kCount], types[kCount];
    for (RTS_UI32 i = 0; i < kCount; ++i) {
        sizes[i] = 2;
        types[i] = 6;
    }
    // The list lives on the stack and only borrows the arrays for sizes and types, so it is passed
    // to SendValueList directly and never added to the session's lists.
    EdgeVarList list{};
    list.VarListReference = 0x0102030405060708ull;
    list.VariableCount = kCount;
    list.VariableSizes = sizes;
    list.VariableTypes = types;
    list.RequestId = 66;
    list.Session = session_;

    // At 11 bytes for each value, 40 values need 440 bytes: they fit into 16384 at once but have
    // to be split at 120.
    for (RTS_UI32 ulSend : {16384u, 120u}) {
        conn_.ulSendSize = ulSend;
        SCOPED_TRACE(ulSend);
        /* a read of all values */
        ASSERT_EQ(SendValueList(EDGE_SV_READ_VARLIST, &list, nullptr, values.data(), kCount, 0), ERR_OK);
        std::vector<Packet> got = Drain();
        ASSERT_FALSE(got.empty());
        if (ulSend < 1000) {
            EXPECT_GT(got.size(), 2u);
        }
        // Counts the values over all packets of the read, so it is also the index with which the
        // next packet has to start.
        RTS_UI32 next = 0;
        for (size_t n = 0; n < got.size(); ++n) {
            const Packet &p = got[n];
            EXPECT_EQ(p.usKind, EDGE_KIND_RESPONSE);
            EXPECT_EQ(p.ulRequestId, 66u);
            EXPECT_EQ(p.usResult, 0);
            ASSERT_GE(p.tags.size(), 2u);
            EXPECT_EQ(p.tags[0].first, 64u);
            // The first packet is not held to this, since a read of all values begins at index 0
            // anyway.
            if (n > 0) {
                ASSERT_EQ(p.tags[1].first, 69u);
                EXPECT_EQ(Le32(p.tags[1].second), next);
            }
            const Bytes *t70 = p.Tag(70);
            ASSERT_NE(t70, nullptr);
            for (const Bytes &v : ValuesOf(*t70)) {
                EXPECT_EQ(v, (Bytes{static_cast<RTS_UI8>(next), 0x5A}));
                ++next;
            }
        }
        // Together with the comparison of each value this shows that none was lost, repeated or
        // moved at a packet's edge.
        EXPECT_EQ(next, kCount);

        /* a notification of the changed variables 3, 4, 5 and 9 */
        const RTS_UI64 changed[] = {3, 4, 5, 9};
        // The values still cover all 40 variables and changed picks from them by index: the first
        // bytes seen are 3, 4, 5 and 9, not 0 to 3.
        ASSERT_EQ(SendValueList(EDGE_SV_DATA_CHANGE, &list, changed, values.data(), 4, 1), ERR_OK);
        got = Drain();
        std::vector<RTS_UI32> firsts;
        std::vector<RTS_UI8> seen;
        for (const Packet &p : got) {
            EXPECT_EQ(p.usKind, EDGE_KIND_NOTIFICATION);
            EXPECT_EQ(p.bKeep, 1u);
            for (const auto &[id, content] : p.tags) {
                if (id == 69)
                    firsts.push_back(Le32(content));
                if (id == 70)
                    for (const Bytes &v : ValuesOf(content))
                        seen.push_back(v[0]);
            }
        }
        EXPECT_EQ(seen, (std::vector<RTS_UI8>{3, 4, 5, 9}));
        // Only the large packet has fixed run starts. With small packets the run 3 to 5 can be
        // split, which adds another tag 69.
        if (ulSend > 1000) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(firsts, (std::vector<RTS_UI32>{3, 9}));
        }
    }
    /* a packet too small for even one value: the error is the answer, no endless packets */
    conn_.ulSendSize = 60;
    // The reference, the tag heads and one value do not fit into 60 bytes, so the call has to give
    // up instead of trying packet after packet.
    EXPECT_NE(SendValueList(EDGE_SV_READ_VARLIST, &list, nullptr, values.data(), kCount, 0), ERR_OK);
    EXPECT_LE(Drain().size(), 1u);
}

class BigVarServices : public ControllerServices {
protected:
    void SetUp() override { Start(4000, 16384); }
};

TEST_F(BigVarServices, ReadOfALongListComesInSeveralResponses)
{
    ASSERT_EQ(AddPlcs(Controller(1)), 0);
    Send(kPlcGroup, EDGE_SV_CONNECT_PLC, {{4, U64(1)}}, 5);
    ASSERT_TRUE(WaitFor([](const Packet &p) { return p.usService == EDGE_SV_CONNECT_PLC && p.usKind == EDGE_KIND_RESPONSE; }, 20000));
    // This fixture does not build on VarServices, so the test looks up the type id itself.
    SymbolEntry e = {};
    ASSERT_EQ(KelvorinthGetItem(Plc(1)->Handler, "v0", &e), 0);
    const std::vector<std::string> names = Names(0, 4000);
    Packet d = Call(kVarGroup, EDGE_SV_DEFINE_VARLIST,
                    {{4, U64(1)}, {64, U64(3)}, {65, U32(100)}, {67, U32(4000)}, {68, Entries(names, static_cast<RTS_UI32>(e.ulTypeId), 2)}},
                    800);
    ASSERT_EQ(d.usResult, 0);
    // The first and the last variable get their own values, so both ends of the joined answer can
    // be checked.
    ASSERT_EQ(Call(kVarGroup, EDGE_SV_WRITE_VARS,
                   {{4, U64(1)}, {67, U32(2)}, {68, Entries({"v0", "v3999"}, static_cast<RTS_UI32>(e.ulTypeId), 2)},
                    {71, Values({U16(0x1234), U16(0x4321)})}})
                  .usResult,
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); /* the list's next reads */
    Drain();
    // Send and not Call, because the answer is several packets and Call returns one. The id 801
    // does not come back: the responses carry 800, from the definition.
    Send(kVarGroup, EDGE_SV_READ_VARLIST, {{4, U64(1)}, {64, U64(3)}}, 801);
    std::vector<Packet> got;
    // Change notifications of the running list can arrive in between and are left out.
    for (const Packet &p : Drain())
        if (p.usService == EDGE_SV_READ_VARLIST && p.usKind == EDGE_KIND_RESPONSE)
            got.push_back(p);
    // 4000 values at 11 bytes each are 44000 bytes of tag content, too much for one packet here.
    ASSERT_GT(got.size(), 1u);
    std::vector<Bytes> all;
    for (size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n].ulRequestId, 800u);
        EXPECT_EQ(got[n].usResult, 0);
        // Each packet after the first names the index it goes on from, right after the list
        // reference.
        if (n > 0) {
            EXPECT_EQ(got[n].tags[1].first, 69u);
        }
        for (const Bytes &v : ValuesOf(*got[n].Tag(70)))
            all.push_back(v);
    }
    ASSERT_EQ(all.size(), 4000u);
    EXPECT_EQ(all[0], U16(0x1234));
    EXPECT_EQ(all[3999], U16(0x4321));
}

namespace {

/* Beside the INT variables, one of 64 MiB: a list naming it would hold more than the bound of one list. */
class BoundVarServices : public VarServices {
protected:
    // Changes the symbol file before VarServices::SetUp runs, because the base connects the
    // controller and reads its symbols there. If a closing tag were not found, insert would throw
    // and the test would fail at once.
    void SetUp() override
    {
        std::string s = SymbolFile(kVars);
        s.insert(s.find("</NodeList>"), "<Node name=\"huge\" type=\"T_HUGE\" access=\"ReadWrite\" />\n");
        // 67108863 characters and the ending zero make 67108864 bytes, which is 64 MiB.
        s.insert(s.find("</TypeList>"), "<TypeSimple name=\"T_HUGE\" typeclass=\"String\" iecname=\"STRING(67108863)\" "
                                          "size=\"67108864\" nativesize=\"1\" />\n");
        symbols_ = s;
        VarServices::SetUp();
    }
};

} // namespace

/* The cloud session that defines a list past the bound, or appends past it, sees it refused as a
   list naming an unknown variable (ERR_FAILED, as in FailedAppendKeepsTheList); a list it had keeps
   its entries. */
TEST_F(BoundVarServices, AListPastTheBoundIsRefusedToTheSessionThatAsked)
{
    // The valid v1 does not save the list: one variable too large refuses the whole definition,
    // and no record is left in use.
    EXPECT_EQ(Define(9, {"v1", "huge"}, 100, 102), ERR_FAILED);
    EXPECT_EQ(List(9), nullptr);
    EXPECT_EQ(EdgeVarListsInUse(), 0u);
}

TEST_F(BoundVarServices, AnAppendPastTheBoundKeepsTheList)
{
    ASSERT_EQ(Define(7, Names(0, 3), 100), 0);
    // The same variable twice in one append is accepted and counts as two entries, so the list
    // grows from 3 to 5.
    EXPECT_EQ(Define(7, {"v4", "v4"}, 0, 103), 0);
    EXPECT_EQ(Define(7, {"huge"}, 0, 104), ERR_FAILED);
    ASSERT_NE(List(7), nullptr);
    // Still 5: the refused append neither added its entry nor undid the one before it.
    EXPECT_EQ(List(7)->VariableCount, 5u);
    EXPECT_EQ(Call(kVarGroup, EDGE_SV_DELETE_VARLIST, {{4, U64(1)}, {64, U64(7)}}).usResult, 0);
    EXPECT_EQ(EdgeVarListsInUse(), 0u);
}

/* The list records of all sessions are bounded: one past the bound is not made, until one goes back. */
TEST_F(ControllerServices, ListRecordsAreBounded)
{
    // References start at 1, so the loop makes exactly EDGE_MAX_VARLISTS records and the next free
    // reference is one above that.
    for (RTS_UI64 i = 1; i <= EDGE_MAX_VARLISTS; i++) {
        // The lookup makes the record but does not put it into the list; EdgeVarListAdd does that
        // in a second step.
        EdgeVarList *p = EdgeVarListFind(i, &session_->Varlists, 1);
        ASSERT_NE(p, nullptr) << i;
        ASSERT_EQ(EdgeVarListAdd(p, &session_->Varlists), ERR_OK);
    }
    EXPECT_EQ(EdgeVarListsInUse(), EDGE_MAX_VARLISTS);
    // With the bound reached the lookup gives null even though it may create, and a caller has to
    // expect that.
    EXPECT_EQ(EdgeVarListFind(EDGE_MAX_VARLISTS + 1, &session_->Varlists, 1), nullptr);
    EdgeVarList *pLast = EdgeVarListFind(EDGE_MAX_VARLISTS, &session_->Varlists, 0);
    ASSERT_NE(pLast, nullptr);
    EXPECT_EQ(EdgeVarListRemove(pLast, &session_->Varlists), ERR_OK);
    // The removed record is still valid, so it moves to a list of its own. Deleting that list
    // gives back this one record and leaves the session's others alone.
    EdgeList<EdgeVarList> gone;
    EXPECT_EQ(EdgeVarListAdd(pLast, &gone), ERR_OK);
    EXPECT_EQ(EdgeVarListsDelete(&gone, nullptr), ERR_OK);
    // The same reference that was refused above now gets a record, as one place is free again.
    EdgeVarList *p = EdgeVarListFind(EDGE_MAX_VARLISTS + 1, &session_->Varlists, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(EdgeVarListAdd(p, &session_->Varlists), ERR_OK);
    EXPECT_EQ(EdgeVarListsDelete(&session_->Varlists, nullptr), ERR_OK);
    EXPECT_EQ(EdgeVarListsInUse(), 0u);
}
