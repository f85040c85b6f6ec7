// The local-router V3 connection on a channel of this node's own channel layer (the channel
// fixture's mirror link): the exchange of a request, a channel error during the wait, the wait's
// bound, a late reply, and the driver check.
#include "../support/ChannelFixture.h"
#include "PLCComYOVA3.h"
#include "OwnProcess.h"
#include "V3FakeController.h"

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
    using CPLCComYOVA3::m_PlcAddress;
    using CPLCComYOVA3::m_ulResolveNameState;
};

class LocalRouterChannel : public chtest::ChannelTest {
protected:
    void SetUp() override
    {
        if (!v3test::InOwnProcess())
            return;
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
        if (!v3test::InOwnProcess())
            return;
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
    /* A step for exchanges that get their reply: the link runs, the clock stands, so however late
       the waiting thread runs on a loaded machine its time-out cannot pass first. */
    void Deliver()
    {
        Cycle();
        Pump();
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
        /* A wait the steps never ended ends by its bound: the clock moves past it. */
        for (int i = 0; i < 1000 && !done; i++) {
            chtest::g_ms += 1000;
            Cycle();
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
    if (v3test::RanInOwnProcess())
        return;
    Connect();
    Bytes reply;
    EXPECT_EQ(PLCCOM_OK, Exchange(Request(1), &reply, [&] { Deliver(); }));
    EXPECT_EQ(Request(1), reply);
}

/* The channel layer's 387 or 772 ends the wait at once (the clock never reaches the bound). */
class LocalRouterChannelLost : public LocalRouterChannel, public ::testing::WithParamInterface<RTS_UI32> {};

TEST_P(LocalRouterChannelLost, DuringTheWaitItIsReportedAsSuch)
{
    if (v3test::RanInOwnProcess())
        return;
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
    if (v3test::RanInOwnProcess())
        return;
    Connect();
    mirror = false;
    RTS_UI64 moved = 0;
    long r = Exchange(Request(3), nullptr, [&] {
        /* The clock runs on until the wait gives up, however late the waiting thread took its start
           time (on a loaded machine it may start after many steps). */
        Cycle();
        chtest::g_ms += 10;
        moved += 10;
    });
    EXPECT_EQ(PLCCOM_FAILED, r);
    EXPECT_GE(moved, 600u);
    EXPECT_TRUE(LoggedPart("CPLCComYOVA3: <-SendService3() failed, Result = 5"));
    mirror = true;
    Run(200); /* the late reply comes in with no request waiting */
    Bytes reply;
    EXPECT_EQ(PLCCOM_OK, Exchange(Request(9), &reply, [&] { Deliver(); }));
    EXPECT_EQ(Request(9), reply);
}

TEST_F(LocalRouterChannel, NoBlockDriverMeansNoDriverLoaded)
{
    if (v3test::RanInOwnProcess())
        return;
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

/* Answers of a resolve by name as the name service reports them: the same node twice is one
   controller, a second node of that name makes the connect result -526. */
TEST_F(LocalRouterChannel, SeveralNodesOfOneNameAreTold)
{
    if (v3test::RanInOwnProcess())
        return;
    Start();
    RTS_RESULT r = ERR_OK;
    logger_ = LogOpen("PlcLog", &r);
    LocalConnection c(&config_, device_.Desc(), logger_);
    c.m_ulResolveNameState = 1;
    NODE_ADDRESS one{1, {0x0200}}, other{1, {0x0300}};
    CPLCComYOVA3::OnResolveName(ERR_OK, &one, nullptr, 0, 0, &c, 0);
    CPLCComYOVA3::OnResolveName(ERR_OK, &one, nullptr, 0, 0, &c, 0);
    CPLCComYOVA3::OnResolveName(5, nullptr, nullptr, 0, 0, &c, 1);
    EXPECT_EQ(PLCCOM_OK, c.CheckConnectResult());
    ASSERT_EQ(1u, c.m_PlcAddress.nCount);
    EXPECT_EQ(0x0200, c.m_PlcAddress.pAddress[0]);
    c.m_ulResolveNameState = 1;
    CPLCComYOVA3::OnResolveName(ERR_OK, &other, nullptr, 0, 0, &c, 0);
    CPLCComYOVA3::OnResolveName(5, nullptr, nullptr, 0, 0, &c, 1);
    EXPECT_EQ(PLCCOM_DUPLICATE_PLC_NAME, c.CheckConnectResult());
}

/* Without a name service the resolve is refused: it is not left running (the next one does not
   wait for it) and the address set aside comes back. */
TEST_F(LocalRouterChannel, ARefusedResolveByNameEndsAndKeepsTheAddress)
{
    if (v3test::RanInOwnProcess())
        return;
    Start();
    RTS_RESULT r = ERR_OK;
    logger_ = LogOpen("PlcLog", &r);
    v3test::Device d;
    d.Set("Address", "0002");
    LocalConnection c(&config_, d.Desc(), logger_);
    ASSERT_EQ(1u, c.m_PlcAddress.nCount);
    const RTS_WCHAR name[] = {'p', 'l', 'c', 0};
    EXPECT_EQ(PLCCOM_FAILED, c.ResolveNodename(name));
    EXPECT_EQ(PLCCOM_FAILED, c.ResolveNodename(name));
    EXPECT_NE(1u, c.m_ulResolveNameState);
    EXPECT_FALSE(LoggedPart("abnormally aborted"));
    ASSERT_EQ(1u, c.m_PlcAddress.nCount);
    EXPECT_EQ(0x0200, c.m_PlcAddress.pAddress[0]);
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, c.ResolveNodename(nullptr));
}

/* A record as seen during the callback, its texts copied. */
struct Seen {
    PlcFoundInfo info;
    std::string node, parent, names, serial;
    Bytes extra;
};

void OnFound(void *pUser, PlcFoundInfo *p)
{
    Seen s{*p, p->pszNodeAddress ? p->pszNodeAddress : "", p->pszParentAddress ? p->pszParentAddress : "", "", "", {}};
    for (const RTS_WCHAR *w : {p->pwszNodeName, p->pwszDeviceName, p->pwszVendorName}) {
        for (; w != nullptr && *w != 0; w++)
            s.names += static_cast<char>(*w);
        s.names += '|';
    }
    if (p->pbySerialNumber != nullptr)
        s.serial = reinterpret_cast<const char *>(p->pbySerialNumber);
    if (p->pbyExtraData != nullptr)
        s.extra.assign(p->pbyExtraData, p->pbyExtraData + p->ulExtraDataLength);
    static_cast<std::vector<Seen> *>(pUser)->push_back(s);
}

/* A scan answer becomes a PLC-found record whose fields point into the node information. */
TEST_F(LocalRouterChannel, ScanAnswersBecomePlcFoundRecords)
{
    if (v3test::RanInOwnProcess())
        return;
    Start();
    LocalConnection c(&config_, device_.Desc(), nullptr);
    std::vector<Seen> found;
    c.ScanNetwork(&found, reinterpret_cast<void *>(&OnFound));
    alignas(8) RTS_UI8 info[256] = {};
    NS_NODE_INFO h{};
    h.usValueA = 0x1234;
    h.byValueB = 7;
    h.usParentCount = 1;
    h.usNodeNameLength = 2;
    h.usDeviceNameLength = 1;
    h.usVendorNameLength = 1;
    h.ulValueD = 0x1006;
    h.ulValueC = 0x10060001;
    h.ulValueE = 0x03050F00;
    h.ulValueF = 0x21;
    h.bySerialLength = 2;
    h.byExtraCount = 3;
    h.byValueG = 9;
    memcpy(info, &h, sizeof(h));
    const RTS_UI8 tail[] = {0x00, 0x01, 'a', 0, 'b', 0, 0, 0, 'd', 0, 0, 0, 'v', 0, 0, 0, 'S', 'N', 0, 0xE1, 0xE2, 0xE3};
    memcpy(info + sizeof(h), tail, sizeof(tail));
    NODE_ADDRESS node{2, {0x0100, 0x0300}};
    CPLCComYOVA3::OnScanAnswer(ERR_OK, &node, reinterpret_cast<NS_NODE_INFO *>(info), 0x400, 2, &c, 0);
    CPLCComYOVA3::OnScanAnswer(5, nullptr, nullptr, 0, 0, &c, 1);
    ASSERT_EQ(2u, found.size());
    const PlcFoundInfo &f = found[0].info;
    EXPECT_EQ("0001.0003", found[0].node);
    EXPECT_EQ("0001", found[0].parent);
    EXPECT_EQ("ab|d|v|", found[0].names);
    EXPECT_EQ("SN", found[0].serial);
    EXPECT_EQ((Bytes{0xE1, 0xE2, 0xE3}), found[0].extra);
    EXPECT_EQ(0, f.lResult);
    EXPECT_EQ(0u, f.ulLastFlag);
    EXPECT_EQ(0x1006u, f.ulTargetType);
    EXPECT_EQ(0x10060001u, f.ulTargetId);
    EXPECT_EQ(0x03050F00u, f.ulTargetVersion);
    EXPECT_EQ(0x21u, f.ulNodeInfoFlags);
    EXPECT_EQ(0x1234, f.usNodeInfoWord);
    EXPECT_EQ(1, f.bNodeInfoFlag);
    EXPECT_EQ(9, f.usNodeInfoByte);
    EXPECT_EQ(2, f.usBlkDrvType);
    EXPECT_EQ(0x400, f.usReplyVersion);
    EXPECT_EQ(0xFFFFFFFFu, f.ulGatewayVersion);
    EXPECT_EQ(3u, f.ulExtraDataLength);
    EXPECT_EQ(PLCFOUND_SCAN_END, found[1].info.lResult);
    EXPECT_EQ(1u, found[1].info.ulLastFlag);
    EXPECT_EQ("|||", found[1].names); /* no texts on a failure */
}

} // namespace
