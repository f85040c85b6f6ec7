// The RS-232 transport on a socat pseudo-terminal pair with the emulator at the other end: the
// adaptive block size, the peer's negative acknowledgement, device matching and the open checks.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"

using namespace legacytest;

namespace {

// The members are destroyed in reverse order, so the emulator goes first, then the pseudo-terminal
// pair it is attached to, then the directory both were given. A skip raised in SetUp keeps the
// test body from running.
class LegacyRs232 : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    void SetUp() override
    {
        // The pair has to exist before Start is called, because the emulator is handed its peer
        // path.
        pty_ = std::make_unique<PtyPair>(dir_);
        if (!pty_->Ready())
            GTEST_SKIP() << "socat made no pseudo-terminal pair";
    }
    /* The emulator on the peer end and an open driver on port index 0 (COM1). */
    std::unique_ptr<YOVASysDrvRs232> Start(const std::vector<std::string> &options)
    {
        // Failures come back as a null pointer because a fatal assertion cannot be used in a
        // function that returns a value; each caller asserts on the result.
        emu_ = std::make_unique<Emulator>(dir_, options, pty_->PeerPath());
        if (!emu_->Ready())
            return nullptr;
        auto d = std::make_unique<YOVASysDrvRs232>();
        d->SetBlockSize(0, 0);
        const YOVADeviceDesc desc = SerialDesc(0, 5);
        if (d->Open(&desc) != 0)
            return nullptr;
        return d;
    }

    // Declared first so that it outlives the pair and the emulator.
    TempDir dir_{"legacyrs232"};
    std::unique_ptr<PtyPair> pty_;
    std::unique_ptr<Emulator> emu_;
};

} // namespace

TEST_F(LegacyRs232, BlockSizeHalvesOnABadLineAndGrowsAfterTenGoodBlocks)
{
    /* Two refused attempts of block 1 (score 12), its success (11), two refused attempts of block 2
       (17, then 23: halved to 64, score 0); ten good blocks from there raise it to 96. */
    auto d = Start({"--framing", "l2", "--nak-request", "1:2,2:2", "--reply-size", "4"});
    ASSERT_TRUE(d);
    // The expected lengths add up to exactly these 1000 bytes when each block counts once: 128 +
    // 10 * 64 + 2 * 96 + 40.
    const std::vector<RTS_UI8> req = Pattern(1000);
    ASSERT_EQ(d->SendMessage(1, req.data(), req.size(), YOVA_FLAG_SYNCHRONOUS, 10000), 0);
    EXPECT_EQ(TakeEntry(*d, 1).size(), 4u);
    std::vector<long long> sizes;
    for (const Event &e : emu_->Events("req_block"))
        sizes.push_back(e.Int("len"));
    // Block 1 goes out three times and block 2 twice at 128 before the halving. The closing 40 is
    // just the remainder, so the block size read back below is still 96.
    std::vector<long long> want = {128, 128, 128, 128, 128, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 96, 96, 40};
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(d->GetMinBlockSize(), 32);
    EXPECT_EQ(d->GetMaxBlockSize(), 128);
    EXPECT_EQ(d->GetBlockSize(), 96);
    EXPECT_EQ(d->GetErrorScore(), 0);
}

TEST_F(LegacyRs232, PeerNegativeAcknowledgementGetsTheLastControlFrameAgain)
{
    auto d = Start({"--framing", "l2", "--reply-size", "300", "--nak-instead-of", "2"});
    ASSERT_TRUE(d);
    // The temporary pattern lives only until the end of this statement, which is enough because
    // the call is synchronous.
    ASSERT_EQ(d->SendMessage(1, Pattern(8).data(), 8, YOVA_FLAG_SYNCHRONOUS, 10000), 0);
    EXPECT_EQ(TakeEntry(*d, 1).size(), 300u);
    const auto again = emu_->Events("after_peer_nak");
    ASSERT_EQ(again.size(), 1u);
    /* [magic, type, block]: the acknowledgement of block 1 once more. */
    EXPECT_NE(again[0].text.find("[21845, 10, 1]"), std::string::npos) << again[0].text;
}

TEST_F(LegacyRs232, MatchDeviceAndOpenChecks)
{
    auto d = Start({"--framing", "l2"});
    ASSERT_TRUE(d);
    // The results grade the mismatch: 0 for the same port and settings, 1 for the same port with
    // other settings, 2 for another port, 3 for another driver type.
    const YOVADeviceDesc same = SerialDesc(0, 5), otherBaud = SerialDesc(0, 3), otherPort = SerialDesc(1, 5),
                         otherStop = SerialDesc(0, 5, 0, 1);
    EXPECT_EQ(d->MatchDevice(YOVA_DRV_RS232, &same), 0);
    EXPECT_EQ(d->MatchDevice(YOVA_DRV_RS232, &otherBaud), 1) << "port busy with another baud rate";
    EXPECT_EQ(d->MatchDevice(YOVA_DRV_RS232, &otherStop), 1);
    EXPECT_EQ(d->MatchDevice(YOVA_DRV_RS232, &otherPort), 2);
    EXPECT_EQ(d->MatchDevice(YOVA_DRV_TCPIP_L2, &same), 3);
    EXPECT_EQ(d->MatchDevice(YOVA_DRV_RS232, nullptr), -1);
    EXPECT_EQ(d->Open(&same), -1) << "already connected";
    // The cases below open the same port index, so this driver gives it up first.
    d->Close();
    EXPECT_FALSE(d->IsConnected());

    const struct {
        YOVADeviceDesc desc;
        RTS_I64 result;
        const char *what;
    } cases[] = {
        {SerialDesc(0, 6), -1, "baud index 6"},
        {SerialDesc(0, -1), -1, "baud index -1"},
        {SerialDesc(0, 5, 0, 2), -1, "one and a half stop bits"},
        {SerialDesc(0, 0, 2, 1), 0, "two stop bits, even parity, 4800"},
        {SerialDesc(0, 5, 0, 0), 0, "one stop bit"},
    };
    for (const auto &c : cases) {
        // A new driver for each case, since a connected one would answer -1 whatever the
        // descriptor holds.
        YOVASysDrvRs232 drv;
        EXPECT_EQ(drv.Open(&c.desc), c.result) << c.what;
    }
}

TEST(LegacyRs232Timeout, CommTimeoutIsTheRequestTimeOutOverFiftyAtLeast700)
{
    // 10000 / 50 is 200 and is raised to 700, while 35050 / 50 is 701 and lies just above the
    // floor.
    const RTS_UI64 cases[][2] = {{10000, 700}, {50000, 1000}, {0, 700}, {35050, 701}};
    for (const auto &c : cases) {
        YOVASysDrvRs232 d;
        d.SetTransportTimeout(c[0]);
        EXPECT_EQ(d.GetCommTimeout(), c[1]) << c[0];
    }
}
