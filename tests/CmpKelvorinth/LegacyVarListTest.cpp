// Legacy variable lists against the controller emulator's memory image: direct addresses, block
// splitting to the message size, split assembly, byte order, writes, pending requests and the
// replies that are refused.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"
#include "SymYOVAVarList.h"
#include "YOVAChannelManager.h"
#include "YOVAClientApi.h"

using namespace legacytest;

namespace {

constexpr RTS_UI8 kSync = 1;

// Tests reach the emulator through Start, Define and Read. Each list that Define returns is also
// kept in lists_, so a test that fails halfway still has its lists deleted. A test that deletes a
// list itself has to go through Forget, or TearDown would delete it a second time.
class LegacyVarList : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    void SetUp() override { YOVAChannelManagerHook(CH_INIT2, 0, 0); }
    void TearDown() override
    {
        // Teardown runs from the dependent to what it depends on: the lists point into the symbol
        // list of man_ and are deleted with ch_, so they go before both; the channel closes before
        // the channel manager gets its exit hook.
        for (SYMYOVA_VAR_LIST *l : lists_)
            VarDeleteList(ch_, l);
        man_.reset();
        if (ch_ >= 0)
            YOVACloseChannel(ch_);
        YOVAChannelManagerHook(CH_EXIT2, 0, 0);
    }

    /* Emulator with the options, channel, symbols loaded; nullptr on failure. */
    SYMYOVA_SYMBOL_LIST *Start(std::vector<std::string> options, bool bigEndian = false)
    {
        // A test may call Start several times, as RefusedReplies does for its cases, so whatever
        // the previous run left is released first, in the same order as in TearDown.
        for (SYMYOVA_VAR_LIST *l : lists_)
            VarDeleteList(ch_, l);
        lists_.clear();
        man_.reset();
        if (ch_ >= 0)
            YOVACloseChannel(ch_);
        // Reset before anything below can fail: after an early return TearDown would otherwise
        // close the old channel again.
        ch_ = -1;
        const std::string file = dir_.Path("vars.sdb");
        if (!WriteLegacyProject(file, 4711))
            return nullptr;
        options.insert(options.begin(), {"--file", file});
        // The byte order has to reach both sides: the emulator through its option and the symbol
        // list through the first argument of FillSymbolList.
        if (bigEndian)
            options.push_back("--big-endian");
        ch_ = OpenServices(emu_, dir_, options, desc_);
        man_ = std::make_unique<SymbolListMan>();
        if (ch_ < 0 || !man_->MakeSymbolList(ch_, &desc_))
            return nullptr;
        SYMYOVA_SYMBOL_LIST *s = man_->GetSymbolList();
        return man_->FillSymbolList(bigEndian, 5000, s, nullptr, nullptr, nullptr, nullptr) ? s : nullptr;
    }
    SYMYOVA_VAR_LIST *Define(std::vector<const char *> names, unsigned kinds = SYMYOVA_KIND_READ | SYMYOVA_KIND_WRITE, unsigned cf = 0)
    {
        SYMYOVA_VAR_LIST *l = VarDefineByNames(man_.get(), ch_, 5000, names.data(), names.size(), kinds, cf);
        // A refused list is not kept; the caller sees nullptr and finds the reason in
        // SymYOVAGetLastError.
        if (l != nullptr)
            lists_.push_back(l);
        return l;
    }
    // Sends the request for the first block, then lets VarUpdateReadBlocks work through the rest.
    // That call takes the symbol list, not the variable list, because the pending read is recorded
    // there. True does not mean that the values are valid: after a short reply only bValid tells.
    bool Read(SYMYOVA_VAR_LIST *l)
    {
        return VarSendReadList(ch_, kSync, 5000, l) && VarUpdateReadBlocks(ch_, 5000, l->pSymbolList);
    }
    /* Sizes of the address records of every variable request, per request. */
    std::vector<std::string> Requests(int service) const
    {
        // One string per request, in the order of the events, holding the text between the
        // brackets of "sizes"; "?" stands for an event without that field.
        std::vector<std::string> out;
        for (const Event &e : emu_->Events("vars"))
            if (e.Int("service") == service) {
                std::smatch m;
                std::regex re("\"sizes\": \\[([^\\]]*)\\]");
                out.push_back(std::regex_search(e.text, m, re) ? std::string(m[1]) : "?");
            }
        return out;
    }
    // The bytes expected in untouched emulator memory: each holds the low 8 bits of its own
    // offset, so Image(6, 2) is {6, 7} and Image(0x400, 200) runs from 0 to 199.
    static std::vector<RTS_UI8> Image(RTS_UI64 offset, size_t n)
    {
        std::vector<RTS_UI8> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<RTS_UI8>(offset + i);
        return v;
    }
    static std::vector<RTS_UI8> Value(const SYMYOVA_VAR_LIST *l, size_t var)
    {
        const RTS_UI8 *p = l->ppValues[var]->byData;
        return std::vector<RTS_UI8>(p, p + l->pulVarSizes[var]);
    }
    void Forget(SYMYOVA_VAR_LIST *l)
    {
        // Taken out of lists_ before the deletion, so that neither TearDown nor a later Start
        // deletes it again.
        lists_.erase(std::remove(lists_.begin(), lists_.end(), l), lists_.end());
        VarDeleteList(ch_, l);
    }

    TempDir dir_{"legacyvars"};
    std::unique_ptr<Emulator> emu_;
    std::unique_ptr<SymbolListMan> man_;
    std::vector<SYMYOVA_VAR_LIST *> lists_;
    YOVADeviceDesc desc_ = {};
    // A negative value means that no channel is open.
    RTS_I64 ch_ = -1;
};

} // namespace

TEST(LegacyDirectAddress, ParsesAreasSizesAndBits)
{
    // The offset counts bytes for B, W and D and bits for bit addresses, with 16 bits to a word:
    // %MW3 is 3 * 2 = 6, %MD7 is 7 * 4 = 28, %IX1.5 is 1 * 16 + 5 = 21 and %M7.2 is 7 * 16 + 2 =
    // 114. A size of 0 marks a bit. Bit numbers end at 15, so %IX1.16 is refused.
    struct Case {
        const char *text;
        bool parses, sized;
        RTS_UI16 area;
        RTS_UI64 offset, size;
    } cases[] = {
        {"%MW3", true, true, 0, 6, 2},   {"%QD2", true, true, 2, 8, 4},  {"%IX1.5", true, true, 1, 21, 0},
        {"%M7.2", true, false, 0, 114, 0}, {"%MB7", true, true, 0, 7, 1}, {"%MD7", true, true, 0, 28, 4},
        {"%MX3", false, false, 0, 0, 0}, {"%MW3.1", false, false, 0, 0, 0}, {"%Z10", false, false, 0, 0, 0},
        {"%IX1.16", false, false, 0, 0, 0}, {"%MW", false, false, 0, 0, 0}, {"%MW3x", false, false, 0, 0, 0},
        {"MW3", false, false, 0, 0, 0}, {"%MW99999999999999999999", false, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Preset to a value that no case expects, so an output the parser leaves unset shows up as
        // a mismatch.
        RTS_UI16 area = 99;
        RTS_UI64 offset = 99, size = 99;
        bool sized = false;
        ASSERT_EQ(VarParseDirectAddress(c.text, &area, &offset, &size, &sized), c.parses) << c.text;
        if (!c.parses)
            continue;
        EXPECT_EQ(sized, c.sized) << c.text;
        EXPECT_EQ(area, c.area) << c.text;
        EXPECT_EQ(offset, c.offset) << c.text;
        EXPECT_EQ(size, c.size) << c.text;
    }
    SYMYOVA_SYMBOL_DESC d = {};
    ASSERT_TRUE(VarMakeDirectDesc("%MD7", &d));
    EXPECT_STREQ(d.pszTypeName, "WORD");
    EXPECT_EQ(d.ulSize, 4u);
    EXPECT_EQ(d.usAccess, 'b');
    // Both strings of the descriptor belong to the caller and are released as arrays.
    delete[] d.pszName;
    delete[] d.pszTypeName;
    EXPECT_FALSE(VarMakeDirectDesc("%M7.2", &d)) << "no size letter: no valid name";
}

TEST_F(LegacyVarList, SplitStructureTravelsInThreeBlocksAndIsValidAfterTheLast)
{
    SYMYOVA_SYMBOL_LIST *s = Start({});
    ASSERT_NE(s, nullptr);
    // Set before Define, because the division into blocks is made when the list is defined:
    // ulReadBlocks is already 3 before anything is sent.
    s->ulCommBufferSize = 100;
    SYMYOVA_VAR_LIST *l = Define({"big"});
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ulReadBlocks, 3u);
    ASSERT_TRUE(VarSendReadList(ch_, kSync, 5000, l));
    for (int block = 0; block < 3; block++) {
        ASSERT_TRUE(VarReceiveReadBlock(ch_, l)) << block;
        // A partly received variable counts for nothing yet: bValid and ulValuesReceived change
        // only with the block that completes it.
        EXPECT_EQ(l->ppValues[0]->bValid, block == 2) << block;
        EXPECT_EQ(l->ulValuesReceived, block == 2 ? 1u : 0u);
        // VarSendReadList has requested block 0, so only blocks 1 and 2 are requested here. A
        // request after the last block would have nothing left to fetch.
        if (block < 2) {
            ASSERT_TRUE(VarSendReadBlock(ch_, kSync, 5000, l));
        }
    }
    EXPECT_EQ(s->pPendingRead, nullptr);
    // 81 + 81 + 38 = 200, the size of "big".
    EXPECT_EQ(Requests(46), (std::vector<std::string>{"81", "81", "38"}));
    EXPECT_EQ(Value(l, 0), Image(0x400, 200));
}

TEST_F(LegacyVarList, DirectAddressesReadAndWriteAndTheirDescriptorsAreReused)
{
    SYMYOVA_SYMBOL_LIST *s = Start({});
    ASSERT_NE(s, nullptr);
    const RTS_UI64 before = s->ulSymbols;
    SYMYOVA_VAR_LIST *l = Define({"%MW3", "%QX1.1", "%MD7", "abc"});
    ASSERT_NE(l, nullptr);
    // Three of the names are direct addresses and get a new descriptor each; "abc" is already
    // among the loaded symbols.
    EXPECT_EQ(s->ulSymbols, before + 3);
    // Points at the descriptor of %MW3, the first one appended, and is kept across the next
    // Define, which appends another.
    const SYMYOVA_SYMBOL_DESC *handedOut = &s->pSymbols[before];
    ASSERT_TRUE(Read(l));
    // All four variables fit into one request; the bit address travels with size 0, although its
    // value takes one byte in the list.
    EXPECT_EQ(Requests(46), (std::vector<std::string>{"2, 0, 4, 2"}));
    EXPECT_EQ(Value(l, 0), Image(6, 2));
    EXPECT_EQ(Value(l, 1), std::vector<RTS_UI8>{1}) << "word 1 is 0x0302: bit 1 set";
    EXPECT_EQ(Value(l, 2), Image(28, 4));
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(l->ppValues[i]->bValid, 1) << i;

    /* Defining the same addresses again appends nothing; a descriptor handed out stays readable. */
    SYMYOVA_VAR_LIST *again = Define({"%MD7", "%MW3", "%QW5"}, SYMYOVA_KIND_WRITE);
    ASSERT_NE(again, nullptr);
    // Only %QW5 is new.
    EXPECT_EQ(s->ulSymbols, before + 4);
    EXPECT_STREQ(handedOut->pszName, "%MW3");

    /* Write %MD7 and %MW3 and %QW5, then read them back. */
    const RTS_UI8 d7[4] = {0xA1, 0xA2, 0xA3, 0xA4}, w3[2] = {0xB1, 0xB2}, q5[2] = {0xC1, 0xC2};
    // The values follow the order of the names in this list, %MD7 first, whereas in l %MW3 is
    // variable 0 and %MD7 is variable 2.
    const void *values[] = {d7, w3, q5};
    ASSERT_TRUE(VarSendWriteList(ch_, kSync, 5000, again, values, 0));
    ASSERT_TRUE(VarReceiveWriteReply(ch_, again));
    EXPECT_EQ(again->lWriteStatus, 0);
    EXPECT_EQ(s->pPendingWrite, nullptr);
    EXPECT_EQ(s->pLastWrite, again);
    ASSERT_TRUE(Read(l));
    EXPECT_EQ(Value(l, 0), std::vector<RTS_UI8>(w3, w3 + 2));
    EXPECT_EQ(Value(l, 2), std::vector<RTS_UI8>(d7, d7 + 4));
    Forget(again);
    // Deleting the list also clears the reference the symbol list kept to it, which would
    // otherwise dangle.
    EXPECT_EQ(s->pLastWrite, nullptr);
}

TEST_F(LegacyVarList, BigEndianValuesAreSwappedPerElement)
{
    SYMYOVA_SYMBOL_LIST *s = Start({}, true);
    ASSERT_NE(s, nullptr);
    SYMYOVA_VAR_LIST *l = Define({"dints", "%MW3"});
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(Read(l));
    std::vector<RTS_UI8> want = Image(0x100, 40);
    // The swap goes by the 4-byte element, not by the 40 bytes of the whole variable: the first
    // element arrives as {3, 2, 1, 0}.
    for (size_t i = 0; i < want.size(); i += 4)
        std::reverse(want.begin() + i, want.begin() + i + 4);
    EXPECT_EQ(Value(l, 0), want);
    EXPECT_EQ(Value(l, 1), (std::vector<RTS_UI8>{7, 6}));
}

TEST_F(LegacyVarList, PendingReadsConsistencyAndBadNames)
{
    SYMYOVA_SYMBOL_LIST *s = Start({});
    ASSERT_NE(s, nullptr);
    SYMYOVA_VAR_LIST *a = Define({"%MW3"});
    SYMYOVA_VAR_LIST *b = Define({"%MW4"});
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_TRUE(VarSendReadList(ch_, kSync, 5000, a));
    // The symbol list holds one pending read, so a second list has to wait, and the symbol list
    // cannot be dropped meanwhile. Once the read of a is finished, b goes through.
    EXPECT_FALSE(VarSendReadList(ch_, kSync, 5000, b));
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_READ_PENDING);
    EXPECT_FALSE(man_->DropSymbolList());
    ASSERT_TRUE(VarUpdateReadBlocks(ch_, 5000, s));
    EXPECT_TRUE(Read(b));

    for (const char *bad : {"%MX3", "%MW3.1", "%M7.2", "%Z10", "nothing"}) {
        // A malformed address gives the same error as an unknown name. %M7.2 is among them because
        // it parses but has no size letter, so no descriptor can be made for it.
        EXPECT_EQ(Define({bad}), nullptr) << bad;
        EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_NOT_FOUND) << bad;
    }

    s->ulCommBufferSize = 100;
    // With write consistence a single variable too large for one block gives a different error
    // from several variables that only together exceed it.
    EXPECT_EQ(Define({"big"}, SYMYOVA_KIND_WRITE, CF_WRITE_CONSISTENCE), nullptr);
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_NOT_CONSISTENT);
    // The values are only 40 + 4 + 4 = 48 bytes, fewer than the 64 a block holds for one variable,
    // but each further variable also takes room beyond its value.
    EXPECT_EQ(Define({"dints", "%MD1", "%MD2"}, SYMYOVA_KIND_WRITE, CF_WRITE_CONSISTENCE), nullptr);
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_MULTI_BLOCK);
    SYMYOVA_VAR_LIST *w = Define({"big"}, SYMYOVA_KIND_WRITE);
    ASSERT_NE(w, nullptr);
    // 200 bytes make 64 + 64 + 64 + 8, one block more than the same variable needs for reading.
    EXPECT_EQ(w->ulWriteBlocks, 4u) << "64 value bytes per block";
    // The list was defined without the flag, so consistency is checked again at sending. Both
    // temporary vectors live until the call returns, which keeps the value pointer valid.
    EXPECT_FALSE(VarSendWriteList(ch_, kSync, 5000, w, std::vector<const void *>{Image(0, 200).data()}.data(), CF_WRITE_CONSISTENCE));
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_MULTI_BLOCK);
}

TEST_F(LegacyVarList, RefusedReplies)
{
    // Status 72 is reported as changed symbols for reads and writes alike; the other statuses here
    // give the general read or write error, and so does a write reply that is too short.
    struct Case {
        std::vector<std::string> options;
        bool write;
        RTS_I64 code;
    } cases[] = {
        {{"--read-status", "72"}, false, SYMYOVA_SYMBOLS_CHANGED},
        {{"--read-status", "5"}, false, SYMYOVA_READ_STATUS},
        {{"--write-status", "72"}, true, SYMYOVA_SYMBOLS_CHANGED},
        {{"--write-status", "3"}, true, SYMYOVA_WRITE_STATUS},
        {{"--write-short"}, true, SYMYOVA_WRITE_STATUS},
    };
    for (const Case &c : cases) {
        SYMYOVA_SYMBOL_LIST *s = Start(c.options);
        ASSERT_NE(s, nullptr);
        SYMYOVA_VAR_LIST *l = Define({"%MW3"});
        ASSERT_NE(l, nullptr);
        if (c.write) {
            const RTS_UI8 v[2] = {1, 2};
            const void *values[] = {v};
            // Sending succeeds even in the refused cases; the refusal shows only when the reply is
            // received.
            ASSERT_TRUE(VarSendWriteList(ch_, kSync, 5000, l, values, 0));
            EXPECT_FALSE(VarReceiveWriteReply(ch_, l));
            EXPECT_EQ(l->lWriteStatus, c.code);
            // A refused reply still ends the request, so the symbol list is not left blocked by
            // it.
            EXPECT_EQ(s->pPendingWrite, nullptr);
        } else {
            EXPECT_FALSE(Read(l));
            EXPECT_EQ(s->pPendingRead, nullptr);
        }
        EXPECT_EQ(SymYOVAGetLastError(ch_), c.code) << c.options[0];
    }

    /* A reply one byte short: the block's variables are invalid and nothing is copied. */
    ASSERT_NE(Start({"--read-short"}), nullptr);
    SYMYOVA_VAR_LIST *l = Define({"%MW3", "%MB9"});
    ASSERT_NE(l, nullptr);
    // The short reply is not an error of the call. Both variables share the block of 2 + 1 bytes,
    // so both become invalid, and %MW3 keeps its initial zeros instead of {6, 7}.
    EXPECT_TRUE(Read(l));
    EXPECT_EQ(l->ppValues[0]->bValid, 0);
    EXPECT_EQ(l->ppValues[1]->bValid, 0);
    EXPECT_EQ(Value(l, 0), (std::vector<RTS_UI8>{0, 0}));
}
