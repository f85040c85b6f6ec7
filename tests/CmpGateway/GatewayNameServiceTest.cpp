// The gateway's resolves against the real name-service client (a router with a fake interface that
// takes every datagram, the clock seam): each client's time-outs are cut, its pending resolves are
// bounded without touching another client, and they end in the name service when it goes; the
// clients of one address share a quarter of the table, and the gateway leaves a reserve of it.
#include "GatewayFixture.h"
#include "CmpNameServiceClient.h"
#include "NSClientInternal.h"
#include "CmpSettings.h"

#include <string.h>

#include <fstream>

extern "C" RTS_RESULT CmpGateway__Entry(COMPONENT_INIT_RECORD *);

namespace {

using gwtest::Reply;
using rtstest::Bytes;

RTS_RESULT TakeEverything(RTS_UI64, NETWORK_ADDRESS, const RTS_UI8 *, RTS_UI32) { return ERR_OK; }

Bytes Le32Pair(RTS_UI32 a, RTS_UI32 b)
{
    Bytes d(8);
    LePut32(&d[0], a);
    LePut32(&d[4], b);
    return d;
}

class GatewayNameService : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtstest::StartFakeClock();
        gwtest::GatewayTest::conns_.clear();
    }
    void TearDown() override
    {
        if (started_) {
            if (hNetwork_ != ROUTER_INVALID_NETWORK)
                RouterUnregisterNetworkInterface(hNetwork_);
            hNetwork_ = ROUTER_INVALID_NETWORK;
            CMExit();
        }
        started_ = false;
        dir_.reset();
        rtstest::StopFakeClock();
    }
    void Start(const std::string &gatewaySettings, bool withInterface = true)
    {
        dir_ = std::make_unique<TempDir>("gwnstest");
        std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\n"
                                               << "\n[CmpNameServiceClient]\nScanTimeSeconds=2\n"
                                               << "\n[CmpGateway]\n" << gatewaySettings << "\n";
        static const std::vector<STATIC_COMPONENT_ROW> table = rtstest::RouterRuntimeTable(
            {}, {{"CmpNameServiceClient", CmpNameServiceClient__Entry, 0}, {"CmpGateway", CmpGateway__Entry, 0}});
        started_ = true;
        ASSERT_EQ(ERR_OK, CMInit3(dir_->Path("Gateway.cfg").c_str(), table.data(), 0));
        gwtest::RegisterFakeDrivers();
        if (!withInterface)
            return;
        NETWORK_INTERFACE_INFO info = {};
        info.pfSend = TakeEverything;
        info.nMaxBlockSize = 512;
        info.nAddrBitLength = 10;
        info.networkAddr = NETWORK_ADDRESS{2, {0x00, 0x01}};
        snprintf(info.szName, sizeof(info.szName), "ether 0");
        info.usBlkDrvType = BLKDRV_TYPE_UDP;
        ASSERT_EQ(ERR_OK, RouterRegisterNetworkInterface2(&info, &hNetwork_));
    }
    void Cycle(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            CmpNameServiceClient__HookFunction(CH_COMM_CYCLE, 0, 0);
            CmpGateway__HookFunction(CH_COMM_CYCLE, 0, 0);
        }
    }
    RTS_HANDLE Tool(RTS_UI32 peerAddress = 0)
    {
        RTS_HANDLE h = gwtest::ConnectFake(0, peerAddress);
        gwtest::QueueRequest(h, 1, 1, 0xA1, {2, 0, 0, 0});
        gwtest::QueueRequest(h, 1, 2, 0xA2);
        Cycle(2);
        EXPECT_EQ(gwtest::TakeReplies(h).size(), 2u);
        return h;
    }
    void ResolveAll(RTS_HANDLE h, RTS_UI32 id, RTS_UI32 timeout) { gwtest::QueueRequest(h, 0x101, 1, id, Le32Pair(0, timeout)); }

private:
    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
    RTS_UI64 hNetwork_ = ROUTER_INVALID_NETWORK;
};

struct Bounds {
    const char *settings;
    RTS_UI32 maxTimeout;
    RTS_UI32 perClient;
};

TEST_F(GatewayNameService, OneClientsResolvesAreBoundedAndEndWithIt)
{
    for (const Bounds &b : {Bounds{"", 60000, 8}, Bounds{"MaxResolveTimeoutMs=5000\nMaxNameServiceRequestsPerClient=2", 5000, 2}}) {
        SCOPED_TRACE(b.settings);
        Start(b.settings);
        RTS_HANDLE hog = Tool();
        RTS_HANDLE other = Tool();

        /* Two beyond the quota: those two alone are refused with 6, at once. */
        for (RTS_UI32 id = 1; id <= b.perClient + 2; id++)
            ResolveAll(hog, id, 0xFFFFFFFFu);
        Cycle(static_cast<int>(b.perClient) + 4);
        std::vector<Reply> r = gwtest::TakeReplies(hog);
        ASSERT_EQ(r.size(), 2u);
        for (const Reply &x : r) {
            EXPECT_GT(x.id, b.perClient);
            EXPECT_EQ(x.type, GW_REPLY_FINAL);
            EXPECT_EQ(x.result, ERR_NOBUFFER);
        }
        ASSERT_EQ(g_ns.nRequests, b.perClient);
        for (RTS_UI32 i = 0; i < g_ns.nRequests; i++)
            EXPECT_EQ(g_ns.requests[i].ulTimeoutMs, b.maxTimeout);

        /* An adjustment is cut the same way. */
        gwtest::QueueRequest(hog, 0x101, 6, 50, Le32Pair(1, 0xFFFFFFFFu));
        Cycle(2);
        r = gwtest::TakeReplies(hog);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].result, 0);
        for (RTS_UI32 i = 0; i < g_ns.nRequests; i++)
            EXPECT_EQ(g_ns.requests[i].ulTimeoutMs, b.maxTimeout);

        /* The other client is served meanwhile. */
        ResolveAll(other, 7, 1000);
        Cycle(2);
        EXPECT_TRUE(gwtest::TakeReplies(other).empty());
        rtstest::AdvanceFakeMs(1001);
        Cycle(2);
        r = gwtest::TakeReplies(other);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].id, 7u);
        EXPECT_EQ(r[0].result, 0);

        /* The hog goes: its resolves end in the name service within a few cycles, silently. */
        EXPECT_EQ(ERR_OK, GWClientDisconnect(0, hog));
        rtstest::AdvanceFakeMs(1);
        Cycle(static_cast<int>(b.perClient) + 2);
        EXPECT_EQ(g_ns.nRequests, 0u);
        EXPECT_TRUE(gwtest::TakeReplies(other).empty());
        TearDown();
        SetUp();
    }
}

/* Ten clients per address each keep 8 resolve-alls pending: each address gets its share, the gateway
   as a whole no more than the table less its reserve, and a client of a further address is still
   served while the shares are held. Refusals are logged naming the address, one line per 10 s. */
struct AddressShares {
    const char *settings;
    std::vector<RTS_UI32> acceptedPerAddress; /* of 80 resolves from each address, in order */
    std::vector<const char *> lines;          /* each logged once: the first refusal of each kind */
};

TEST_F(GatewayNameService, TheClientsOfOneAddressShareAPartOfTheTable)
{
    const AddressShares cases[] = {
        {"", {20, 20}, {"Refused <address>203.0.113.1</address>: resolve beyond the address's share of the name service"}},
        {"MaxNameServiceRequestsPerAddress=30",
         {30, 30, 4},
         {"Refused <address>203.0.113.1</address>: resolve beyond the address's share of the name service",
          "Refused <address>203.0.113.3</address>: resolve beyond the gateway's 64 entries"}},
    };
    for (const AddressShares &c : cases) {
        SCOPED_TRACE(c.settings);
        Start(c.settings);
        RTS_UI32 total = 0;
        for (RTS_UI8 a = 0; a < c.acceptedPerAddress.size(); a++) {
            RTS_UI32 refused = 0;
            for (int i = 0; i < 10; i++) {
                RTS_HANDLE h = Tool(gwtest::Ipv4(203, 0, 113, static_cast<RTS_UI8>(1 + a)));
                for (RTS_UI32 id = 1; id <= 8; id++)
                    ResolveAll(h, id, 0xFFFFFFFFu);
                Cycle(12);
                for (const Reply &r : gwtest::TakeReplies(h)) {
                    EXPECT_EQ(r.result, ERR_NOBUFFER);
                    refused++;
                }
            }
            EXPECT_EQ(80u - refused, c.acceptedPerAddress[a]) << "address " << static_cast<int>(a);
            total += 80u - refused;
        }
        EXPECT_EQ(g_ns.nRequests, total);
        for (const char *line : c.lines)
            EXPECT_EQ(gwtest::LogLinesWith(line), 1) << line;
        EXPECT_EQ(gwtest::LogLinesWith("Refused <address>"), static_cast<int>(c.lines.size())) << "one line per kind in 10 s";

        RTS_HANDLE other = Tool(gwtest::Ipv4(198, 51, 100, 7));
        ResolveAll(other, 9, 1000);
        Cycle(2);
        const bool bGatewayFull = total == NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE;
        std::vector<Reply> r = gwtest::TakeReplies(other);
        if (bGatewayFull) {
            /* the rest of the table stays to the process: the client library still resolves */
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].result, ERR_NOBUFFER);
            EXPECT_EQ(ERR_OK, NSResolveAll3(1000, nullptr, [](RTS_RESULT, NODE_ADDRESS *, NS_NODE_INFO *, RTS_UI16, RTS_UI8, void *, RTS_UI32) {}));
        } else {
            EXPECT_TRUE(r.empty());
            rtstest::AdvanceFakeMs(1001);
            Cycle(2);
            r = gwtest::TakeReplies(other);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].result, 0) << "a client of another address is served";
        }
        TearDown();
        SetUp();
    }
}

TEST_F(GatewayNameService, AResolveAnsweredAtOnceEndsInTheNameServiceToo)
{
    /* No interface: the datagram to the node cannot be sent, the tool gets the router's error at
       once, and the name service's entry does not outlive that answer. */
    Start("", false);
    RTS_HANDLE h = Tool();
    GW_NS_RESOLVE_ADDRESS_DATA d = {};
    d.ulAddressWords = 1;
    d.ausAddress[0] = 0x0900;
    d.ulTimeout = 50000;
    Bytes data(sizeof(d));
    memcpy(data.data(), &d, sizeof(d));
    gwtest::QueueRequest(h, 0x101, 3, 1, data);
    Cycle(2);
    std::vector<Reply> r = gwtest::TakeReplies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].result, 0);
    EXPECT_NE(r[0].result, ERR_NOBUFFER);
    rtstest::AdvanceFakeMs(1);
    Cycle(2);
    EXPECT_EQ(g_ns.nRequests, 0u);
    EXPECT_TRUE(gwtest::TakeReplies(h).empty()) << "nothing more for that request";
}

} // namespace
