// The V3 connection through a gateway: its driver description, and Open, SendService, Close and the
// scan against the gateway peer (tests/peers/gw_gateway_peer.py) over the client's TCP driver.
#include "Gateway3Fixture.h"

#include <chrono>

using namespace gw3test;
using gwctest::Peer;
using gwctest::WireRequest;

namespace {

std::string Hex(const rtstest::Bytes &b, size_t from = 0, size_t n = std::string::npos)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = from; i < b.size() && i - from < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

/* The next request of that group and subcommand the peer saw (others are passed over). */
bool Next(Peer &peer, RTS_UI16 group, RTS_UI16 sub, WireRequest *pReq)
{
    while (peer.NextRequest(pReq, 5000)) {
        if (pReq->group == group && pReq->sub == sub)
            return true;
    }
    return false;
}

constexpr RTS_UI16 kNs = 0x101, kResolveName = 2, kResolveBlkDrv = 5;
constexpr RTS_UI16 kChannel = 3, kOpen = 1, kCloseChannel = 2, kSend = 3;

} // namespace

/* What each gateway connection describes: the driver, its parameters, and the init status. */
TEST_F(Gateway3Test, DriverDescriptionFollowsTheGatewayConnection)
{
    ASSERT_NO_FATAL_FAILURE(Start("", false, true));
    struct Case {
        bool bGwc;
        const char *pszDevice, *pszAddress;
        RTS_I32 iStatus;
        const char *pszDriver; /* matched driver, null: none */
        std::vector<std::string> params;
        const char *pszLine;
    } cases[] = {
        {true, "Tcp/Ip", "127.0.0.1", 0, "TCP/IP", {"IP-Address", "Port"}, nullptr},
        {true, nullptr, "127.0.0.1", 0, "TCP/IP", {"IP-Address", "Port"}, nullptr},
        {true, "tcp/ip", nullptr, 2, nullptr, {}, "CPLCComGateway3: No valid Gateway configuration!"},
        {true, "SharedMemory", "ignored", 0, "SharedMemory", {}, nullptr},
        {true, "namedsharedmemory", "gwA", 0, "SharedMemory", {"ShmBaseName"}, nullptr},
        {true, "NamedSharedMemory", "", 0, "SharedMemory", {}, nullptr},
        {true, "Serial", "COM1", 0, nullptr, {}, "CPLCComGateway3: No implementation for device Serial!"},
        {false, nullptr, nullptr, 0, nullptr, {}, "CPLCComGateway3: No valid Gateway configuration!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pszDevice != nullptr ? c.pszDevice : "(none)") + " " + (c.pszAddress != nullptr ? c.pszAddress : "(none)"));
        const int before = c.pszLine != nullptr ? CountLogged(c.pszLine) : 0;
        v3test::Device dev;
        auto conn = Make(c.bGwc, c.pszDevice, c.pszAddress, 1217, dev);
        EXPECT_EQ(c.iStatus, conn->GetInitStatus());
        const PlcGwDriverMatch3 &m = conn->DriverMatch();
        EXPECT_EQ(c.pszDriver != nullptr, m.bMatched != 0);
        if (c.pszDriver != nullptr) {
            EXPECT_EQ(Narrow(m.pwszName), c.pszDriver);
            ASSERT_EQ(c.params.size(), m.ulParams);
            for (RTS_UI32 i = 0; i < m.ulParams; i++) {
                EXPECT_EQ(Narrow(m.pParams[i].wszName), c.params[i]);
                EXPECT_EQ(i, m.pParams[i].ulIndex);
            }
            if (c.params.size() == 1) {
                EXPECT_STREQ(static_cast<const char *>(m.pParams[0].pValue), c.pszAddress);
            }
            if (c.params.size() == 2) {
                EXPECT_EQ(1217, *static_cast<const RTS_UI16 *>(m.pParams[1].pValue));
            }
        }
        if (c.pszLine != nullptr) {
            EXPECT_EQ(before + 1, CountLogged(c.pszLine));
        }
        if (c.pszDriver == nullptr && c.iStatus == 0) {
            const int nOpen = CountLogged("CPLCComGateway3: <-Open() No matching CommDriver available");
            const int nScan = CountLogged("CPLCComGateway3: <-ScanNetwork() No matching CommDriver available");
            EXPECT_EQ(PLCCOM_FAILED, conn->Open());
            EXPECT_EQ(PLCCOM_FAILED, conn->ScanNetwork(this, reinterpret_cast<void *>(&Found)));
            EXPECT_EQ(nOpen + 1, CountLogged("CPLCComGateway3: <-Open() No matching CommDriver available"));
            EXPECT_EQ(nScan + 1, CountLogged("CPLCComGateway3: <-ScanNetwork() No matching CommDriver available"));
        }
    }
}

/* "IpAddress" localhost without a port: the TCP block-driver address 11740 / 127.0.0.1; the
   configured buffer sizes 4096 and 0 ask for 10000 and 512000; the reply comes back; Close closes
   the channel. */
TEST_F(Gateway3Test, OpensByIpAddressExchangesAndCloses)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    StartPump();
    for (const auto &[ulConfigured, ulAsked] : {std::pair<RTS_UI32, RTS_UI32>{4096, 10000}, {0, 512000}}) {
        SCOPED_TRACE(ulConfigured);
        Peer peer({});
        ASSERT_NE(0, peer.port);
        cfg_.ulBufferSize = ulConfigured;
        v3test::Device dev;
        dev.Set("IpAddress", "localhost");
        auto conn = Make(true, "Tcp/Ip", "127.0.0.1", peer.port, dev);
        ASSERT_EQ(0, conn->GetInitStatus());
        ASSERT_EQ(PLCCOM_OK, conn->Open());
        WireRequest req;
        ASSERT_TRUE(Next(peer, kNs, kResolveBlkDrv, &req));
        EXPECT_EQ("01000030" "2ddc7f000001", Hex(req.data, 0, 10)) << "type 1, 48 bits, port 11740, 127.0.0.1";
        ASSERT_TRUE(Next(peer, kChannel, kOpen, &req));
        ASSERT_EQ(82u, req.data.size());
        EXPECT_EQ("0100" "0102", Hex(req.data, 4, 4)) << "the node the resolve answered";
        RTS_UI32 asked = 0;
        memcpy(&asked, req.data.data() + 36, 4);
        EXPECT_EQ(ulAsked, asked);
        EXPECT_EQ(50000u, conn->GrantedBufferSize());

        RTS_UI8 request[24] = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00};
        request[23] = 0x99;
        RTS_UI8 *pReply = nullptr;
        RTS_UI64 ulReply = 0;
        ASSERT_EQ(PLCCOM_OK, conn->SendService(request, sizeof(request), &pReply, &ulReply));
        ASSERT_EQ(sizeof(request), ulReply);
        EXPECT_EQ(0x99, pReply[0]) << "the peer answers with the request reversed";
        EXPECT_EQ(0x55, pReply[23]);
        delete[] pReply;

        EXPECT_EQ(PLCCOM_OK, conn->Close());
        EXPECT_TRUE(Next(peer, kChannel, kCloseChannel, &req));
        EXPECT_TRUE(peer.WaitClosed());
    }
}

/* A copied reply lands in the caller's buffer only when it fits; otherwise the call fails with the
   size the reply needs, leaves the buffer as it was and says so once in the log. */
TEST_F(Gateway3Test, CopiedReplyLargerThanTheBufferFailsWithTheNeededSize)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    StartPump();
    Peer peer({});
    ASSERT_NE(0, peer.port);
    v3test::Device dev;
    dev.Set("IpAddress", "127.0.0.1");
    auto conn = Make(true, "Tcp/Ip", "127.0.0.1", peer.port, dev);
    ASSERT_EQ(PLCCOM_OK, conn->Open());
    const char *tooSmall = "CPLCComGateway3: <-SendService3() reply of 24 bytes does not fit the buffer of";
    const struct {
        RTS_UI32 ulCapacity;
        long lResult;
    } cases[] = {{23, PLCCOM_FAILED}, {1, PLCCOM_FAILED}, {24, PLCCOM_OK}, {100, PLCCOM_OK}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ulCapacity);
        RTS_UI8 request[24] = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00};
        request[23] = 0x99;
        std::vector<RTS_UI8> buffer(k.ulCapacity, 0xEE);
        PlcReply3 reply{buffer.data(), k.ulCapacity};
        const int before = CountLogged(tooSmall);
        EXPECT_EQ(k.lResult, conn->SendService3(request, sizeof(request), &reply, 1));
        EXPECT_EQ(sizeof(request), reply.ulLength);
        EXPECT_EQ(buffer.data(), reply.pbyData) << "the caller's buffer stays the reply's place";
        if (k.lResult == PLCCOM_OK) {
            EXPECT_EQ(0x99, buffer[0]) << "the peer answers with the request reversed";
            EXPECT_EQ(0x55, buffer[23]);
            EXPECT_EQ(before, CountLogged(tooSmall));
        } else {
            EXPECT_EQ(std::vector<RTS_UI8>(k.ulCapacity, 0xEE), buffer) << "nothing is copied";
            EXPECT_EQ(before + 1, CountLogged(tooSmall));
        }
    }
    EXPECT_EQ(PLCCOM_OK, conn->Close());
}

/* A gateway of protocol 1.0 refuses the name resolve's time-out (458): it is asked again without
   one, and its answer is the controller. */
TEST_F(Gateway3Test, OldGatewayIsAskedForTheNameAgainWithoutTimeout)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    StartPump();
    Peer peer({"--version", "1.0"});
    ASSERT_NE(0, peer.port);
    v3test::Device dev;
    dev.SetWide("DeviceName", "plc-a");
    auto conn = Make(true, "Tcp/Ip", "127.0.0.1", peer.port, dev);
    ASSERT_EQ(PLCCOM_OK, conn->Open());
    WireRequest req;
    ASSERT_TRUE(Next(peer, kNs, kResolveName, &req));
    ASSERT_TRUE(Next(peer, kChannel, kOpen, &req));
    EXPECT_EQ("0100" "0102", Hex(req.data, 4, 4));
    EXPECT_EQ(PLCCOM_OK, conn->Close());
    /* one resolve went out: the refused one never reached the wire */
    WireRequest more;
    while (peer.NextRequest(&more, 300))
        EXPECT_FALSE(more.group == kNs && more.sub == kResolveName);
}

/* A reply larger than the granted buffer is fetched and dropped: the exchange fails, the next one
   gets its own reply. */
TEST_F(Gateway3Test, ReplyBeyondTheReceiveBufferFailsAndIsCollected)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    StartPump();
    Peer peer({"--big-first", "60000"});
    ASSERT_NE(0, peer.port);
    v3test::Device dev;
    dev.Set("IpAddress", "127.0.0.1");
    auto conn = Make(true, "Tcp/Ip", "127.0.0.1", peer.port, dev);
    ASSERT_EQ(PLCCOM_OK, conn->Open());
    RTS_UI8 request[24] = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00};
    RTS_UI8 *pReply = nullptr;
    RTS_UI64 ulReply = 0;
    const int before = CountLogged("CPLCComGateway3: <-SendService3() Receive buffer was too small.");
    EXPECT_EQ(PLCCOM_FAILED, conn->SendService(request, sizeof(request), &pReply, &ulReply));
    EXPECT_EQ(nullptr, pReply);
    EXPECT_EQ(before + 1, CountLogged("CPLCComGateway3: <-SendService3() Receive buffer was too small."));
    ASSERT_EQ(PLCCOM_OK, conn->SendService(request, sizeof(request), &pReply, &ulReply));
    EXPECT_EQ(sizeof(request), ulReply);
    delete[] pReply;
    EXPECT_EQ(PLCCOM_OK, conn->Close());
}

/* A gateway below 2.0 (no inactivity time-out) that stops answering: Open gives up after
   time-out x tries x 2 and drops the gateway connection instead of waiting for ever. */
TEST_F(Gateway3Test, SilentGatewayIsGivenUpWithinTheBound)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    StartPump();
    Peer peer({"--version", "1.0", "--silent"});
    ASSERT_NE(0, peer.port);
    cfg_.ulTimeout = 250;
    cfg_.ulNumTries = 2;
    v3test::Device dev;
    dev.Set("Address", "0201").Set("AddressType", "address");
    auto conn = Make(true, "Tcp/Ip", "127.0.0.1", peer.port, dev);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLCCOM_FAILED, conn->Open());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(1, CountLogged("CPLCComGateway3: no answer from the gateway within 1000 ms"));
    EXPECT_EQ(1, CountLogged("CPLCComGateway3: <-Open() no connection to PlcAddress"));
    EXPECT_TRUE(peer.WaitClosed());
}

/* The scan: one record per node, laid out for the handler, then the end record -522. */
TEST_F(Gateway3Test, ScanReportsTheNodesAndEnds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    StartPump();
    Peer peer({});
    ASSERT_NE(0, peer.port);
    v3test::Device dev;
    auto conn = Make(true, "Tcp/Ip", "127.0.0.1", peer.port, dev);
    ASSERT_EQ(PLCCOM_OK, conn->ScanNetwork(this, reinterpret_cast<void *>(&Found)));
    ASSERT_TRUE(WaitFor([this] { return ScanEnded(); }, 10000));
    const std::vector<ScanSeen> seen = Scans();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0, seen[0].lStatus);
    EXPECT_EQ(0u, seen[0].ulEnded);
    EXPECT_EQ("plc-a", seen[0].node);
    EXPECT_EQ("device-a", seen[0].device);
    EXPECT_EQ("maker-a", seen[0].vendor);
    EXPECT_EQ("SN-1", seen[0].serial);
    EXPECT_FALSE(seen[0].address.empty());
    EXPECT_FALSE(seen[0].parent.empty());
    EXPECT_EQ(0x1234u, seen[0].ulTargetId);
    EXPECT_EQ(0x00020000u, seen[0].ulGatewayVersion);
    EXPECT_EQ(PLCCOM_SCAN_END, seen[1].lStatus);
    EXPECT_EQ(1u, seen[1].ulEnded);
    EXPECT_EQ(PLCCOM_OK, conn->Close());
}

/* A name resolve the gateway client refuses (here: no gateway connection) is marked ended, so the
   next one does not wait 20 s for it. */
TEST_F(Gateway3Test, RefusedNameResolveIsNotWaitedForNextTime)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    v3test::Device dev;
    auto conn = Make(true, "Tcp/Ip", "127.0.0.1", 1217, dev);
    std::vector<RTS_WCHAR> name = gwctest::W(u"plc-a");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLCCOM_FAILED, conn->ResolveNodename(name.data()));
    EXPECT_EQ(PLCCOM_FAILED, conn->ResolveNodename(name.data()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(0, CountLogged("The last call of ResolveNodename was abnormally aborted"));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, conn->ResolveNodename(nullptr));
}
