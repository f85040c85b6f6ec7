// The local-router V3 connection on a channel of this node's own channel layer (the channel
// fixture's mirror link): the exchange of a request, a channel error during the wait, the wait's
// bound, a late reply, and the driver check.
#include "../support/ChannelFixture.h"
#include "PLCComYOVA3.h"
#include "../CmpKelvorinthV3/V3FakeController.h"

#include <atomic>
#include <thread>

namespace {

using chtest::Bytes;

class LocalConnection : public CPLCComYOVA3 {
public:
    LocalConnection(const PlcConfig *c, const PlcDeviceDesc *d, RTS_HANDLE h)
        : CPLCComYOVA3(c, d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, h)
    {
    }
    /* Takes over a channel the test opened, as Open does after the open succeeded. */
    long Attach(RTS_UI16 usChannel)
    {
        m_usChannel = usChannel;
        return SetUpChannel();
    }
    using CPLCComYOVA3::m_iInitStatus;
};

class LocalRouterChannel : public chtest::ChannelTest {
protected:
    void SetUp() override
    {
        chtest::ChannelTest::SetUp();
        config_.pszName = name_;
        config_.ulBufferSize = 100000;
        config_.ulTimeout = 100;
        config_.ulNumTries = 3;
        config_.ulLogFilter = 0xFFFFFFFFu;
        config_.bLogToFile = 1;
    }
    void TearDown() override
    {
        conn_.reset();
        chtest::ChannelTest::TearDown();
    }
    LocalConnection *Connect()
    {
        Start();
        RTS_RESULT r = ERR_OK;
        logger_ = LogOpen("PlcLog", &r);
        conn_ = std::make_unique<LocalConnection>(&config_, device_.Desc(), logger_);
        const RTS_UI16 id = OpenChannel();
        EXPECT_EQ(PLCCOM_OK, conn_->Attach(id));
        return conn_.get();
    }
    /* Runs SendService3 in a second thread while this one drives the link with step(); returns its
       result once it ended. */
    long Exchange(const Bytes &request, Bytes *pReply, const std::function<void()> &step)
    {
        std::atomic<bool> done{false};
        long result = 99;
        Bytes req = request;
        Bytes buffer(1000, 0);
        PlcReply3 reply{buffer.data(), static_cast<RTS_UI32>(buffer.size())};
        std::thread t([&] {
            result = conn_->SendService3(req.data(), static_cast<RTS_UI32>(req.size()), &reply, 1);
            done = true;
        });
        for (int i = 0; i < 20000 && !done; i++) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.join();
        if (pReply != nullptr)
            pReply->assign(buffer.begin(), buffer.begin() + reply.ulLength);
        return result;
    }
    bool LoggedPart(const std::string &text) const
    {
        for (const std::string &s : Log())
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }

    char name_[8] = "plc";
    PlcConfig config_{};
    v3test::Device device_;
    std::unique_ptr<LocalConnection> conn_;
    RTS_HANDLE logger_ = RTS_INVALID_HANDLE;
};

Bytes Request(RTS_UI8 seed)
{
    Bytes b(64);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<RTS_UI8>(seed + i);
    return b;
}

TEST_F(LocalRouterChannel, RequestAndReplyTravelTheChannel)
{
    Connect();
    Bytes reply;
    EXPECT_EQ(PLCCOM_OK, Exchange(Request(1), &reply, [&] { Run(10); }));
    EXPECT_EQ(Request(1), reply);
}

/* The channel layer's 387 or 772 ends the wait at once (the clock never reaches the bound). */
class LocalRouterChannelLost : public LocalRouterChannel, public ::testing::WithParamInterface<RTS_UI32> {};

TEST_P(LocalRouterChannelLost, DuringTheWaitItIsReportedAsSuch)
{
    RTS_UI32 error = GetParam();
    Connect();
    mirror = false;
    bool raised = false;
    long r = Exchange(Request(2), nullptr, [&] {
        Cycle();
        if (raised || Take().empty())
            return;
        NetClientForEachChannel(
            [](CHANNEL_BUFFER *ch, void *pError) {
                NetClientChannelError(ch, *static_cast<RTS_UI32 *>(pError));
                return static_cast<RTS_RESULT>(ERR_OK);
            },
            &error);
        raised = true;
    });
    EXPECT_EQ(PLCCOM_CHANNEL_LOST, r);
    EXPECT_TRUE(LoggedPart("CPLCComYOVA3: <-SendService3() failed, Result = " + std::to_string(error)));
}

INSTANTIATE_TEST_SUITE_P(Errors, LocalRouterChannelLost, ::testing::Values(387u, 772u));

/* Without a reply the request ends after time-out x tries x 2 (here 600 ms of the fixture's
   clock), with result 5; the reply arriving later is dropped and the next request gets its own. */
TEST_F(LocalRouterChannel, TheWaitIsBoundedAndALateReplyIsDropped)
{
    Connect();
    mirror = false;
    RTS_UI64 moved = 0;
    long r = Exchange(Request(3), nullptr, [&] {
        Cycle();
        if (moved < 700) {
            chtest::g_ms += 10;
            moved += 10;
        }
    });
    EXPECT_EQ(PLCCOM_FAILED, r);
    EXPECT_GE(moved, 600u);
    EXPECT_TRUE(LoggedPart("CPLCComYOVA3: <-SendService3() failed, Result = 5"));
    mirror = true;
    Run(200); /* the late reply comes in with no request waiting */
    Bytes reply;
    EXPECT_EQ(PLCCOM_OK, Exchange(Request(9), &reply, [&] { Run(10); }));
    EXPECT_EQ(Request(9), reply);
}

TEST_F(LocalRouterChannel, NoBlockDriverMeansNoDriverLoaded)
{
    Start();
    RTS_RESULT r = ERR_OK;
    logger_ = LogOpen("PlcLog", &r);
    for (const char *mask : {"0", "16#FFFFFFFF", "16#1"}) {
        v3test::Device d;
        d.Set("DriverMask", mask);
        LocalConnection c(&config_, d.Desc(), logger_);
        EXPECT_EQ(PLCCOMSTATUS_NO_DLL_FOUND, c.GetInitStatus()) << mask;
    }
    EXPECT_TRUE(LoggedPart("CPLCComYOVA3: No driver was loaded!"));
}

} // namespace
