// The symbolic legacy API against the controller emulator: opening with its logger and errors,
// symbol look-ups, reads by name, writes by name with the write result, and the last errors.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"
#include "SymYOVAApi.h"
#include "YOVAChannelManager.h"
#include "YOVAClientApi.h"
#include "wire/SymbolDbCodec.h"

#include <fstream>

using namespace legacytest;

namespace {

// Exercises the symbolic C-style API through one manager handle, both on a channel to an emulated
// controller and on symbol files read offline. SetUp creates only the manager; a test that needs a
// controller calls Start, which writes a project file, launches the emulator on it, opens ch_ and
// loads the symbols. Tests that skip Start keep ch_ at -1 and see their errors under that channel
// number. TearDown undoes it in reverse: channel, manager, channel manager hook.
class LegacySymApi : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    void SetUp() override
    {
        YOVAChannelManagerHook(CH_INIT2, 0, 0);
        man_ = SymYOVACreateSymbolListMan();
    }
    void TearDown() override
    {
        // ch_ is still -1 when no channel was opened. Closing takes the manager as an argument, so
        // it has to come before the manager is deleted.
        if (ch_ >= 0)
            SymYOVACloseChannel(man_, ch_);
        SymYOVADeleteSymbolListMan(man_);
        YOVAChannelManagerHook(CH_EXIT2, 0, 0);
    }
    bool Start(std::vector<std::string> options = {})
    {
        const std::string file = dir_.Path("api.sdb");
        if (!WriteLegacyProject(file, 4711))
            return false;
        // The fixed options go in front, so whatever the test passes follows them on the
        // emulator's command line.
        options.insert(options.begin(), {"--framing", "l4", "--services", "--file", file});
        emu_ = std::make_unique<Emulator>(dir_, options);
        if (!emu_->Ready())
            return false;
        desc_ = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", emu_->Port());
        ch_ = SymYOVAOpenChannelLogged2(man_, &desc_, -1, 0, 0, 0, RTS_INVALID_HANDLE, 1, 0);
        SYMYOVA_SYMBOL_DESC *syms = nullptr;
        RTS_UI64 n = 0;
        // A refused open skips the load, and a load that yields no symbols counts as a failed
        // start too. If only the load fails, ch_ stays set and TearDown still closes it.
        return ch_ >= 0 && SymYOVALoadSymbolsEx2(man_, ch_, 0, 5000, 0, &syms, &n, nullptr, nullptr, nullptr, nullptr) == 1 && n > 0;
    }

    TempDir dir_{"legacysymapi"};
    std::unique_ptr<Emulator> emu_;
    SymbolListMan *man_ = nullptr;
    YOVADeviceDesc desc_ = {};
    RTS_I64 ch_ = -1;
};

} // namespace

TEST_F(LegacySymApi, OpenErrorsAndItsLogger)
{
    // A null descriptor fails the open, yet the manager has its logger afterwards. With no channel
    // to file the error under, it is read back under -1.
    EXPECT_EQ(SymYOVAOpenChannelLogged2(man_, nullptr, -1, 0, 0, 0, RTS_INVALID_HANDLE, 1, 0), -1);
    EXPECT_EQ(SymYOVAGetLastError(-1), SYMYOVA_BAD_COMM);
    const RTS_HANDLE logger = man_->Logger();
    EXPECT_TRUE(man_->LoggerValid()) << "logging on and no logger: the manager makes its own";
    // Relies on nothing listening on local port 1, so the descriptor is well formed and the
    // connection itself fails.
    YOVADeviceDesc closed = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", 1);
    EXPECT_EQ(SymYOVAOpenChannelLogged2(man_, &closed, -1, 0, 0, 0, RTS_INVALID_HANDLE, 1, 0), -1);
    EXPECT_EQ(SymYOVAGetLastError(-1), YOVA_ERR_FAILED) << "the open's error";
    EXPECT_EQ(man_->Logger(), logger) << "made once per manager";
    // The same unreachable descriptor now gives SYMYOVA_BAD_COMM instead of YOVA_ERR_FAILED, so
    // the null manager is what the call reports.
    EXPECT_EQ(SymYOVAOpenChannelLogged2(nullptr, &closed, -1, 0, 0, 0, RTS_INVALID_HANDLE, 0, 0), -1);
    EXPECT_EQ(SymYOVAGetLastError(-1), SYMYOVA_BAD_COMM);
}

TEST_F(LegacySymApi, LookUpsReadsAndWrites)
{
    ASSERT_TRUE(Start());
    EXPECT_EQ(SymYOVAGetSDBProjectID(man_, ch_), 4711);
    EXPECT_EQ(SymYOVAGetState(man_, ch_, 5000), SYMYOVA_STATE_MATCHES);
    SYMYOVA_SYMBOL_DESC *syms = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(SymYOVAGetSymbols(man_, ch_, &syms, &n), 1);
    EXPECT_NE(SymYOVAGetSymbolDescByIndex(man_, ch_, n - 1), nullptr);
    // Valid indexes run from 0 to n - 1; n itself is the first one refused, with its own
    // end-of-table error.
    EXPECT_EQ(SymYOVAGetSymbolDescByIndex(man_, ch_, n), nullptr);
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_EOT);
    EXPECT_NE(SymYOVAGetTypeInfo(man_, ch_, 0), nullptr);
    EXPECT_EQ(SymYOVAGetTypeInfo(man_, ch_, 1000), nullptr);
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_NO_TYPES);
    // The manager is null, but the error is still filed under the channel number that was passed.
    EXPECT_EQ(SymYOVAGetSymbols(nullptr, ch_, &syms, &n), 0);
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_BAD_COMM);

    const char *names[] = {"%MW3", "big"};
    SYMYOVA_VAR_LIST *l = SymYOVADefineVarList(man_, ch_, 5000, names, 2);
    ASSERT_NE(l, nullptr);
    PlcVarValue **values = nullptr;
    RTS_UI64 count = 0;
    ASSERT_EQ(SymYOVAUpdateVarList(ch_, 5000, l, &values, &count), 1);
    EXPECT_EQ(count, 2u);
    // The expected bytes equal the low byte of their address. %MW3 is the third word, so it starts
    // at byte 3 * 2 = 6. For "big", 0x400 + 199 is 0x4C7, which cut to one byte is 0xC7.
    EXPECT_EQ(values[0]->byData[0], 6);
    EXPECT_EQ(values[1]->byData[199], static_cast<RTS_UI8>(0x400 + 199));

    const RTS_UI8 w[2] = {0x55, 0x66};
    const void *vals[] = {w};
    // The count of 1 limits the write to names[0], %MW3; vals has no entry for "big".
    EXPECT_EQ(SymYOVAWriteVarsMP(man_, ch_, 0, 5000, names, 1, vals, 0), 1);
    EXPECT_EQ(SymYOVAWriteResult(man_, ch_), 1);
    EXPECT_EQ(SymYOVAWriteResult(man_, ch_), 0) << "the last write list is forgotten";
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_BAD_COMM);
    ASSERT_EQ(SymYOVAUpdateVarList(ch_, 5000, l, &values, &count), 1);
    // The list defined before the write is updated again, so this value comes from a new read.
    // Byte 1 is the second byte written.
    EXPECT_EQ(values[0]->byData[1], 0x66);

    /* A consistent write that needs two blocks: refused, no list left behind. */
    ASSERT_EQ(SymYOVASetCommBufferSize(ch_, 100), 0);
    // One buffer serves all four writes. Its 200 bytes are far more than the 4 a double word takes
    // from it.
    const std::vector<RTS_UI8> bigValue(200, 1);
    const char *big[] = {"%MD1", "%MD2", "%MD3", "%MD4"};
    const void *bigVals[] = {bigValue.data(), bigValue.data(), bigValue.data(), bigValue.data()};
    EXPECT_EQ(SymYOVAWriteVarsMP(man_, ch_, 0, 5000, big, 4, bigVals, CF_WRITE_CONSISTENCE), 0);
    // Counted after the first refused write, so descriptors appended for the four %MD addresses
    // are already included. The error check that follows also needs this successful call to leave
    // the channel's last error alone.
    const RTS_UI64 symbolsBefore = [&] { SymYOVAGetSymbols(man_, ch_, &syms, &n); return n; }();
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_MULTI_BLOCK);
    EXPECT_EQ(man_->GetSymbolList()->pPendingWrite, nullptr);
    EXPECT_EQ(man_->GetSymbolList()->pLastWrite, nullptr);
    // Repeats the refused write with the same names; the count must not grow a second time.
    EXPECT_EQ(SymYOVAWriteVarsMP(man_, ch_, 0, 5000, big, 4, bigVals, CF_WRITE_CONSISTENCE), 0);
    SymYOVAGetSymbols(man_, ch_, &syms, &n);
    EXPECT_EQ(n, symbolsBefore) << "appended descriptors are reused";
    EXPECT_EQ(SymYOVADeleteVarList(ch_, l), 1);
}

TEST_F(LegacySymApi, OfflineLoadWithoutAPlaceForTheListIsRefused)
{
    const std::string file = dir_.Path("offline.sdb");
    ASSERT_TRUE(WriteLegacyProject(file, 99));
    SYMYOVA_SYMBOL_DESC *syms = nullptr;
    RTS_UI64 n = 0;
    // The null after the file name is where the caller would receive the list. Without it nobody
    // could release the list later, so the load must fail even though the file is good.
    const RTS_UI8 r = SymYOVALoadSymbolsOfflineEx2(man_, 0, 0, &syms, &n, file.c_str(), nullptr, nullptr, nullptr);
    /* Descriptors handed out of a list already freed would be read here (and caught by the
       address sanitizer). */
    for (RTS_UI64 i = 0; r == 1 && syms != nullptr && i < n; i++)
        EXPECT_NE(syms[i].pszName, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(SymYOVAGetLastError(-1), SYMYOVA_BAD_COMM);
    EXPECT_EQ(syms, nullptr);

    SYMYOVA_SYMBOL_LIST *offline = nullptr;
    ASSERT_EQ(SymYOVALoadSymbolsOfflineEx2(man_, 0, 0, &syms, &n, file.c_str(), &offline, nullptr, nullptr), 1);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->lProjectId, 99);
    // The returned table is the list's own, not a copy, so syms must not be used once the list is
    // deleted.
    EXPECT_EQ(syms, offline->pSymbols);
    EXPECT_EQ(n, offline->ulSymbols);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(SymYOVADeleteSymbolsOffline(man_, offline), 1);
}

TEST_F(LegacySymApi, AnOfflineFileWithATypeRecordShorterThanItsFieldsIsAParseError)
{
    /* Header, a type section of one INT whose record states length 0, a variable of it. */
    std::vector<RTS_UI8> f(sdbwire::kHeaderPlain + 2 * sizeof(SDB_BLOCK_HEADER) + sizeof(SDBT_TYPE) + 4 + sizeof(SDBT_VAR) + 2);
    // The buffer starts zeroed and is filled front to back, with p moving past each part as it is
    // written.
    sdbwire::SdbFileHead head;
    head.ulHeaderLength = sdbwire::kHeaderPlain;
    head.ulProjectId = 5;
    RTS_UI8 *p = f.data();
    sdbwire::EncodeFileHead(p, f.size(), head);
    p += sdbwire::kHeaderPlain;
    sdbwire::EncodeBlock(p, sizeof(SDB_BLOCK_HEADER), {SDB_KIND_TYPE_LIST, sizeof(SDB_BLOCK_HEADER), 0, 1});
    p += sizeof(SDB_BLOCK_HEADER);
    sdbwire::EncodeTypeHead(p, sizeof(SDBT_TYPE), {SDB_KIND_TYPE, 0, 2, 2, 4});
    memcpy(p + sizeof(SDBT_TYPE), "INT", 4);
    // Moves by the record's real size, not the stated 0, so the variable section sits where it
    // belongs and the stated length is the only fault.
    p += sizeof(SDBT_TYPE) + 4;
    sdbwire::EncodeBlock(p, sizeof(SDB_BLOCK_HEADER), {SDB_KIND_VAR_LIST, sizeof(SDB_BLOCK_HEADER), 0, 1});
    p += sizeof(SDB_BLOCK_HEADER);
    sdbwire::EncodeVarHead(p, sizeof(SDBT_VAR), {SDB_KIND_VAR, sizeof(SDBT_VAR) + 2, 0, 0, 'b', 1, 0, 2});
    memcpy(p + sizeof(SDBT_VAR), "v", 2);
    const std::string file = dir_.Path("short.sdb");
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the load opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
    SYMYOVA_SYMBOL_DESC *syms = nullptr;
    RTS_UI64 n = 0;
    SYMYOVA_SYMBOL_LIST *offline = nullptr;
    EXPECT_EQ(SymYOVALoadSymbolsOfflineEx2(man_, 0, 0, &syms, &n, file.c_str(), &offline, nullptr, nullptr), 0);
    EXPECT_EQ(SymYOVAGetLastError(-1), SYMYOVA_PARSE_ERROR);
    // A refused file hands out no list, so there is nothing to delete before the next load.
    EXPECT_EQ(offline, nullptr);
    /* The same file with the record's true length loads. */
    sdbwire::Store<RTS_UI64>(f.data() + sdbwire::kHeaderPlain + sizeof(SDB_BLOCK_HEADER) + 8, sizeof(SDBT_TYPE) + 4);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
    ASSERT_EQ(SymYOVALoadSymbolsOfflineEx2(man_, 0, 0, &syms, &n, file.c_str(), &offline, nullptr, nullptr), 1);
    // Only the length field changed between the two loads, which pins the earlier parse error on
    // it.
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(syms[0].pszTypeName, "INT");
    EXPECT_EQ(SymYOVADeleteSymbolsOffline(man_, offline), 1);
}
