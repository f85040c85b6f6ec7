// The three framings of the legacy link over TCP against the independent emulator of the
// controller's end: block sequences, acknowledgements, byte order and the failures.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"

using namespace legacytest;

namespace {

class LegacyFramingTcp : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    /* Starts the emulator with the options and opens a driver of the type on it. */
    std::unique_ptr<YOVADrvBase> Start(RTS_UI64 type, const std::vector<std::string> &options, RTS_UI64 route = 0, RTS_UI64 target = 0)
    {
        // The new emulator is constructed before the assignment destroys the old one, and both use
        // the same log path. Tests that call Start in a loop therefore reset emu_ first.
        emu_ = std::make_unique<Emulator>(dir_, options);
        if (!emu_->Ready())
            return nullptr;
        YOVADeviceDesc desc = TcpDesc(type, "127.0.0.1", emu_->Port());
        // The route type keeps its TCP parameters inside the route member, where TcpDesc has
        // already put address and port. Only the two ids are added here.
        if (type == YOVA_DRV_TCPIP_L2_ROUTE) {
            desc.u.route.ulRoute = route;
            desc.u.route.ulTargetId = target;
        }
        std::unique_ptr<YOVADrvBase> d(YOVACreateDriver(type, &desc, 0, RTS_INVALID_HANDLE));
        if (!d)
            return nullptr;
        // Zeros select the driver's own sizes. The tests read back a block size of 128 for level 2
        // and 131072 for level 4.
        d->SetBlockSize(0, 0);
        if (d->Open(&desc) != 0)
            return nullptr;
        return d;
    }
    /* A synchronous request; its reply entry, removed. */
    static std::vector<RTS_UI8> Exchange(YOVADrvBase &d, const std::vector<RTS_UI8> &req, RTS_UI64 flags = 0, RTS_UI64 timeout = 5000)
    {
        // The ASSERT macros need a function returning void. A failure here is only recorded, and
        // the caller still compares whatever entry it gets.
        EXPECT_EQ(d.SendMessage(1, req.data(), req.size(), flags | YOVA_FLAG_SYNCHRONOUS, timeout), 0);
        EXPECT_EQ(d.GetChannelState(1), YOVA_STATE_REPLY);
        return TakeEntry(d, 1);
    }
    /* An asynchronous request that fails: its error code and how long it took. */
    static RTS_I64 FailedExchange(YOVADrvBase &d, const std::vector<RTS_UI8> &req, RTS_UI64 timeout)
    {
        EXPECT_EQ(d.SendMessage(1, req.data(), req.size(), 0, timeout), 0);
        EXPECT_EQ(WaitEntry(d, 1), YOVA_STATE_ERROR);
        // The code is the first eight bytes of the error entry. A shorter entry gives 0, which
        // cannot pass for the expected error.
        return ErrorCode(TakeEntry(d, 1));
    }

    // Members are destroyed in reverse order, so the emulator is gone before the directory holding
    // its log. A test's driver is a local variable and goes before both.
    TempDir dir_{"legacylink"};
    std::unique_ptr<Emulator> emu_;
};

} // namespace

TEST_F(LegacyFramingTcp, Level2CarriesThreeBlocksEachAcknowledgedThenTheTurn)
{
    auto d = Start(YOVA_DRV_TCPIP_L2, {"--framing", "l2"});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetBlockSize(), 128);
    EXPECT_EQ(d->GetMaxLength(), 5000);
    const std::vector<RTS_UI8> req = Pattern(300);
    EXPECT_EQ(Exchange(*d, req), req);
    const auto blocks = emu_->Events("req_block");
    ASSERT_EQ(blocks.size(), 3u);
    // Number, length and last mark of each block: 300 bytes split into 128 + 128 + 44.
    const long long expect[3][3] = {{1, 128, 0}, {2, 128, 0}, {3, 44, 1}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(blocks[i].Int("block"), expect[i][0]);
        EXPECT_EQ(blocks[i].Int("len"), expect[i][1]);
        EXPECT_EQ(blocks[i].Int("last"), expect[i][2]);
        // The first attempt for each block means that none had to be repeated.
        EXPECT_EQ(blocks[i].Int("attempt"), 1);
    }
    /* The turn (ACK block 0), then one acknowledgement per reply block. */
    const auto ctrl = emu_->Events("ctrl");
    // The echoed 300 bytes come back in three blocks as well, so 1 + 3 control frames are
    // expected, numbered 0 to 3.
    ASSERT_EQ(ctrl.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(ctrl[i].Int("type"), 10);
        EXPECT_EQ(ctrl[i].Int("block"), static_cast<long long>(i));
    }
    /* The link carries the next request after the closing acknowledgement. */
    EXPECT_EQ(Exchange(*d, Pattern(5, 9)), Pattern(5, 9));
}

TEST_F(LegacyFramingTcp, Level2WrongChecksumIsRefusedAfterThePauseAndTheRepeatTaken)
{
    // The reply has a fixed size of 300 bytes whatever the request is, so that it has a second
    // block whose checksum can be spoiled.
    auto d = Start(YOVA_DRV_TCPIP_L2, {"--framing", "l2", "--reply-size", "300", "--bad-checksum", "2"});
    ASSERT_TRUE(d);
    std::vector<RTS_UI8> want(300);
    // The expected bytes count up and wrap, so index 256 holds 0 again.
    for (size_t i = 0; i < want.size(); i++)
        want[i] = static_cast<RTS_UI8>(i);
    EXPECT_EQ(Exchange(*d, Pattern(10)), want);
    const auto naks = emu_->Events("nak");
    // A single refusal, for block 2, together with the complete reply above shows that the repeat
    // was accepted.
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(naks[0].Int("block"), 2);
    EXPECT_GE(naks[0].Num("ms"), 195.0);
}

TEST_F(LegacyFramingTcp, Level2BigEndianTargetGetsReversedHeadersAndUnchangedData)
{
    auto d = Start(YOVA_DRV_TCPIP_L2, {"--framing", "l2", "--big-endian"});
    ASSERT_TRUE(d);
    const std::vector<RTS_UI8> req = Pattern(200, 3);
    // The flag has to agree with the emulator's --big-endian option. The data is compared
    // unswapped, since only the headers change their order.
    EXPECT_EQ(Exchange(*d, req, YOVA_FLAG_BIG_ENDIAN), req);
    const auto blocks = emu_->Events("req_block");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].Int("len"), 128) << "length read in the target's order";
    EXPECT_EQ(blocks[1].Int("block"), 2);
    EXPECT_EQ(blocks[1].Int("len"), 72);
    // Searched as text because Int and Num match numbers only, not true.
    EXPECT_TRUE(blocks[1].text.find("\"good\": true") != std::string::npos);
}

TEST_F(LegacyFramingTcp, Level2SilentOrShortAnswersEndWith301AndTheTask)
{
    auto d = Start(YOVA_DRV_TCPIP_L2, {"--framing", "l2", "--short-frame", "1", "--short-frame-pause", "30"});
    ASSERT_TRUE(d);
    EXPECT_EQ(FailedExchange(*d, Pattern(20), 300), YOVA_ERR_COMMUNICATION);
    EXPECT_EQ(d->GetDriverError(), YOVA_ERR_COMMUNICATION);
    // The temporary pattern lives until the end of the full expression, so its data pointer is
    // valid throughout the call.
    EXPECT_EQ(d->SendMessage(1, Pattern(3).data(), 3, 0, 300), YOVA_ERR_COMMUNICATION);
    EXPECT_EQ(d->SendMessage(1, Pattern(3).data(), 3, YOVA_FLAG_SYNCHRONOUS, 300), YOVA_ERR_FAILED);
}

TEST_F(LegacyFramingTcp, RouteHeaderCarriesTargetAndRouteAndTheLastBlockIsNotAcknowledged)
{
    // The emulator's block size of 100 shapes the reply only; the request is cut by the driver's
    // own 128 set below.
    auto d = Start(YOVA_DRV_TCPIP_L2_ROUTE, {"--framing", "route", "--big-endian", "--block-size", "100", "--route-empty-last"},
                   0x0102030405060708ull, 0x1122334455667788ull);
    ASSERT_TRUE(d);
    d->SetBlockSize(128, 0);
    EXPECT_EQ(d->GetMaxLength(), 131072);
    const std::vector<RTS_UI8> req = Pattern(300, 5);
    EXPECT_EQ(Exchange(*d, req, YOVA_FLAG_BIG_ENDIAN), req);
    const auto blocks = emu_->Events("req_block");
    ASSERT_EQ(blocks.size(), 3u);
    // Number, length and flags: bit 1 is set in each block, bit 0 only in the last, which gives 2,
    // 2 and 3.
    const long long expect[3][3] = {{1, 128, 2}, {2, 128, 2}, {3, 44, 3}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(blocks[i].Int("magic"), 0xCCCC);
        EXPECT_EQ(blocks[i].Int("block"), expect[i][0]);
        EXPECT_EQ(blocks[i].Int("len"), expect[i][1]);
        EXPECT_EQ(blocks[i].Int("flags"), expect[i][2]);
        // The bytes of each id all differ, so a swapped byte or half would show. Int parses whole
        // 64-bit numbers; Num would round them in a double.
        EXPECT_EQ(blocks[i].Int("target"), 0x1122334455667788ll);
        EXPECT_EQ(blocks[i].Int("route"), 0x0102030405060708ll);
    }
    /* Reply blocks of 100, 100, 100 and an empty last one: four acknowledgements of this side. */
    const auto ctrl = emu_->Events("ctrl");
    ASSERT_EQ(ctrl.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(ctrl[i].Int("magic"), 0x6666);
        // Numbering starts at 1 here, as there is no turn frame with block 0 like the one at level
        // 2.
        EXPECT_EQ(ctrl[i].Int("block"), static_cast<long long>(i + 1));
        EXPECT_EQ(ctrl[i].Int("flags"), 4);
        EXPECT_EQ(ctrl[i].Int("target"), 0x1122334455667788ll);
    }
}

TEST_F(LegacyFramingTcp, RouteGoesOnWithTheNextRequestAfterAFailure)
{
    auto d = Start(YOVA_DRV_TCPIP_L2_ROUTE, {"--framing", "route", "--silent", "1"});
    ASSERT_TRUE(d);
    EXPECT_EQ(FailedExchange(*d, Pattern(20), 300), YOVA_ERR_COMMUNICATION);
    // At this point a level 2 driver refuses with the stored error. The route driver must not,
    // because a failed exchange does not end its task.
    EXPECT_NE(d->SendMessage(1, Pattern(3).data(), 3, 0, 300), YOVA_ERR_COMMUNICATION) << "the task still carries requests";
}

TEST_F(LegacyFramingTcp, RouteAnswerAnnouncingMoreThan16MiBEndsWith301)
{
    // The first length is 16 MiB + 1 (16777217), just over the limit. The second has all 64 bits
    // set and would be -1 if taken as signed, slipping under a signed comparison.
    for (const char *length : {"0x1000001", "0xFFFFFFFFFFFFFFFF"}) {
        auto d = Start(YOVA_DRV_TCPIP_L2_ROUTE, {"--framing", "route", "--route-length", length});
        ASSERT_TRUE(d);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FailedExchange(*d, Pattern(10), 5000), YOVA_ERR_COMMUNICATION) << length;
        // The request allows 5000 ms, so ending within 1500 ms shows that the length itself caused
        // the failure and not the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "no retries, no waiting";
        // The driver closes its connection while the emulator still runs, and the emulator goes
        // before Start creates the next one.
        d.reset();
        emu_.reset();
    }
}

TEST_F(LegacyFramingTcp, Level4RoundTripsInEitherByteOrder)
{
    for (bool bBig : {false, true}) {
        std::vector<std::string> opts = {"--framing", "l4"};
        if (bBig)
            opts.push_back("--big-endian");
        auto d = Start(YOVA_DRV_TCPIP_L4, opts);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->GetBlockSize(), 131072);
        // The seed differs between the passes, so a reply of one cannot match the request of the
        // other.
        const std::vector<RTS_UI8> req = Pattern(1000, bBig ? 1 : 2);
        EXPECT_EQ(Exchange(*d, req, bBig ? YOVA_FLAG_BIG_ENDIAN : 0), req) << bBig;
        const auto r = emu_->Events("request");
        // 1000 bytes are far below the block size of 131072, so the request arrives as one piece.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].Int("magic"), 0xBBBB);
        EXPECT_EQ(r[0].Int("len"), 1000);
        d.reset();
        emu_.reset();
        // Both passes use the same log path. Removing the file once its writer is gone keeps the
        // first pass's request out of the second pass's count.
        std::remove(dir_.Path("emulator.log").c_str());
    }
}

TEST_F(LegacyFramingTcp, Level4BadAnswersEndWith301)
{
    // Each row makes the emulator spoil the answer in one way. The length 131073 is 131072 + 1,
    // the smallest that has to be refused.
    const struct {
        std::vector<std::string> opts;
        const char *what;
    } cases[] = {
        {{"--framing", "l4", "--l4-magic", "0x1234"}, "wrong magic"},
        {{"--framing", "l4", "--l4-length", "0x7FFFFFFFFFFF"}, "length above the maximum, never allocated"},
        {{"--framing", "l4", "--l4-length", "131073"}, "one byte above the maximum"},
        {{"--framing", "l4", "--silent", "2"}, "silent peer"},
    };
    for (const auto &c : cases) {
        auto d = Start(YOVA_DRV_TCPIP_L4, c.opts);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(FailedExchange(*d, Pattern(10), 300), YOVA_ERR_COMMUNICATION) << c.what;
        // Each kind of bad answer must also end the task, so the next send gets the stored error
        // at once.
        EXPECT_EQ(d->SendMessage(1, Pattern(3).data(), 3, 0, 300), YOVA_ERR_COMMUNICATION) << c.what << ": the task ended";
        d.reset();
        emu_.reset();
    }
}
