// The gateway's resolves against the real name-service client (a router with a fake interface that
// takes every datagram, the clock seam): each client's time-outs are cut, its pending resolves are
// bounded without touching another client, and they leave the name service when it goes; the
// gateway leaves a reserve of the table, and its full part gives way to an address holding fewer.
#include "GatewayFixture.h"
#include "CmpNameServiceClient.h"
#include "NSClientInternal.h"
#include "CmpSettings.h"

#include <string.h>

#include <fstream>
#include <map>
#include <set>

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

        /* The hog goes: its resolves leave the name service at once, silently. */
        EXPECT_EQ(ERR_OK, GWClientDisconnect(0, hog));
        EXPECT_EQ(g_ns.nRequests, 0u);
        rtstest::AdvanceFakeMs(1);
        Cycle(static_cast<int>(b.perClient) + 2);
        EXPECT_TRUE(gwtest::TakeReplies(other).empty());
        TearDown();
        SetUp();
    }
}

/* Three tools per address each keep 8 resolve-alls pending, from 4 and from 8 addresses, each tool a
   tenure (100 ms here) after the one before: the gateway never holds more than the table less its
   reserve; while its part is full, each resolve of an address holding fewer takes the place of the
   one held longest past its tenure of an address holding the most, which ends as its time-out would
   (0), and one of an address holding the most is ended so at once; the addresses end up with even
   parts, and a tool of a further address still gets its resolve. */
TEST_F(GatewayNameService, AFullTableGivesWayToAnAddressHoldingFewer)
{
    const RTS_UI32 kGateway = NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE;
    for (RTS_UI8 nAddresses : {4, 8}) {
        SCOPED_TRACE(static_cast<int>(nAddresses));
        Start("TenureMs=100");
        std::vector<std::pair<RTS_HANDLE, RTS_UI8>> tools;
        std::map<RTS_HANDLE, std::set<RTS_UI32>> held; /* resolves without a final reply */
        for (RTS_UI8 a = 0; a < nAddresses; a++)
            for (int t = 0; t < 3; t++) {
                rtstest::AdvanceFakeMs(100);
                RTS_HANDLE h = Tool(gwtest::Ipv4(203, 0, 113, static_cast<RTS_UI8>(1 + a)));
                tools.emplace_back(h, a);
                for (RTS_UI32 id = 1; id <= 8; id++) {
                    ResolveAll(h, id, 0xFFFFFFFFu);
                    held[h].insert(id);
                }
                Cycle(10);
                ASSERT_LE(g_ns.nRequests, kGateway) << "the reserve stays to the process";
                for (auto &[th, ta] : tools)
                    for (const Reply &r : gwtest::TakeReplies(th)) {
                        EXPECT_EQ(r.type, GW_REPLY_FINAL);
                        EXPECT_EQ(r.result, 0) << "ended as its time-out ends it";
                        held[th].erase(r.id);
                    }
            }
        std::map<RTS_UI8, RTS_UI32> perAddress;
        RTS_UI32 total = 0;
        for (auto &[h, a] : tools) {
            perAddress[a] += static_cast<RTS_UI32>(held[h].size());
            total += static_cast<RTS_UI32>(held[h].size());
        }
        EXPECT_EQ(total, kGateway);
        EXPECT_EQ(g_ns.nRequests, kGateway);
        for (auto &[a, n] : perAddress)
            EXPECT_EQ(n, kGateway / nAddresses) << "address " << static_cast<int>(a);
        EXPECT_EQ(gwtest::LogLinesWith("Gave way <address>203.0.113.1</address>: its resolve held longest past its tenure ended"), 1)
            << "one line per 10 s names the address that gave way";
        EXPECT_EQ(gwtest::LogLinesWith("Refused <address>203.0.113."), 1) << "and one the address refused";

        rtstest::AdvanceFakeMs(100);
        RTS_HANDLE other = Tool(gwtest::Ipv4(198, 51, 100, 7));
        ResolveAll(other, 9, 1000);
        Cycle(2);
        EXPECT_TRUE(gwtest::TakeReplies(other).empty()) << "not refused: it runs to its time-out";
        EXPECT_LE(g_ns.nRequests, kGateway);
        EXPECT_EQ(ERR_OK, NSResolveAll3(1000, nullptr, [](RTS_RESULT, NODE_ADDRESS *, NS_NODE_INFO *, RTS_UI16, RTS_UI8, void *, RTS_UI32) {}))
            << "the client library still resolves";
        rtstest::AdvanceFakeMs(1001);
        Cycle(4);
        std::vector<Reply> r = gwtest::TakeReplies(other);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].result, 0);
        TearDown();
        SetUp();
    }
}

/* One address reconnects again and again, each connection starting 8 resolves and leaving: its
   entries leave the name service's table with it, the gateway's part never overflows into the
   reserve, and a tool of another address gets every final reply meanwhile. */
TEST_F(GatewayNameService, AGoneToolsResolvesLeaveTheTableWithIt)
{
    Start("");
    RTS_HANDLE other = Tool(gwtest::Ipv4(198, 51, 100, 7));
    RTS_UI32 answered = 0;
    for (int round = 0; round < 40; round++) {
        RTS_HANDLE h = Tool(gwtest::Ipv4(203, 0, 113, 1));
        for (RTS_UI32 id = 1; id <= 8; id++)
            ResolveAll(h, id, 60000);
        ResolveAll(other, 100 + static_cast<RTS_UI32>(round), 20);
        Cycle(10);
        ASSERT_LE(g_ns.nRequests, NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE);
        EXPECT_EQ(ERR_OK, GWClientDisconnect(0, h));
        EXPECT_LE(g_ns.nRequests, 1u) << "gone at once with its tool";
        rtstest::AdvanceFakeMs(21);
        Cycle(2);
        for (const Reply &r : gwtest::TakeReplies(other)) {
            EXPECT_EQ(r.type, GW_REPLY_FINAL);
            EXPECT_EQ(r.result, 0);
            answered++;
        }
    }
    EXPECT_EQ(answered, 40u) << "every resolve of the other tool got its final reply";
    EXPECT_EQ(gwtest::LogLinesWith("table is full"), 0);
}

/* Each shared-memory slot counts as an address of its own: eight local tools fill the gateway's
   part, and a ninth still gets a place once their tenure (100 ms here) ended, which the oldest of
   another slot gives up. */
TEST_F(GatewayNameService, EveryLocalSlotCountsAsAnAddressOfItsOwn)
{
    Start("TenureMs=100");
    for (RTS_UI32 slot = 0; slot < 8; slot++) {
        RTS_HANDLE h = Tool(GW_LOCAL_SLOT_ADDRESS(slot));
        for (RTS_UI32 id = 1; id <= 8; id++)
            ResolveAll(h, id, 0xFFFFFFFFu);
        Cycle(10);
        EXPECT_TRUE(gwtest::TakeReplies(h).empty());
    }
    ASSERT_EQ(g_ns.nRequests, NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE);
    rtstest::AdvanceFakeMs(100);
    RTS_HANDLE ninth = Tool(GW_LOCAL_SLOT_ADDRESS(8));
    ResolveAll(ninth, 1, 1000);
    Cycle(2);
    EXPECT_TRUE(gwtest::TakeReplies(ninth).empty()) << "not refused";
    EXPECT_EQ(gwtest::LogLinesWith("Gave way <address>local slot 0</address>"), 1);
}

/* While every entry is within its tenure (1 s here), newcomers of other addresses wait their turn,
   one per address and in the order they came, unanswered and taking nothing; a second resolve of a
   waiting address is refused. Once the tenure ends, the first in line gets the entry held longest,
   then the second; nothing else is displaced. */
TEST_F(GatewayNameService, NewcomersWaitTheirTurnWhileEveryEntryIsWithinItsTenure)
{
    Start("TenureMs=1000");
    for (RTS_UI32 slot = 0; slot < 8; slot++) {
        RTS_HANDLE h = Tool(GW_LOCAL_SLOT_ADDRESS(slot));
        for (RTS_UI32 id = 1; id <= 8; id++)
            ResolveAll(h, id, 60000);
        Cycle(10);
    }
    ASSERT_EQ(g_ns.nRequests, NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE);
    const RTS_HANDLE first = Tool(gwtest::Ipv4(198, 51, 100, 1));
    const RTS_HANDLE second = Tool(gwtest::Ipv4(198, 51, 100, 2));
    const RTS_HANDLE again = Tool(gwtest::Ipv4(198, 51, 100, 2));
    ResolveAll(first, 1, 5000);
    Cycle(3);
    ResolveAll(second, 1, 5000);
    Cycle(3);
    ResolveAll(again, 1, 5000);
    Cycle(3);
    EXPECT_TRUE(gwtest::TakeReplies(first).empty()) << "waits, unanswered";
    EXPECT_TRUE(gwtest::TakeReplies(second).empty()) << "waits, unanswered";
    const std::vector<Reply> refused = gwtest::TakeReplies(again);
    ASSERT_EQ(refused.size(), 1u) << "its address already waits";
    EXPECT_EQ(refused[0].result, 0) << "ended as its time-out would end it";
    EXPECT_EQ(gwtest::LogLinesWith("Gave way"), 0) << "nothing gives way within the tenure";

    rtstest::AdvanceFakeMs(1000);
    Cycle(5);
    EXPECT_EQ(gwtest::LogLinesWith("Gave way <address>local slot 0</address>"), 1) << "the entry held longest";
    EXPECT_EQ(g_ns.nRequests, NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE);
    for (RTS_HANDLE h : {first, second})
        for (const Reply &r : gwtest::TakeReplies(h))
            EXPECT_NE(r.type, GW_REPLY_FINAL) << "running";
    rtstest::AdvanceFakeMs(5001);
    Cycle(5);
    for (RTS_HANDLE h : {first, second}) {
        int finals = 0;
        for (const Reply &r : gwtest::TakeReplies(h))
            if (r.type == GW_REPLY_FINAL) {
                finals++;
                EXPECT_EQ(r.result, 0) << "ran to its time-out";
            }
        EXPECT_EQ(finals, 1);
    }
}

/* The rest of the process holds the whole table: a tool's resolve is tried again for a second and
   then answered 6, with a line; it never waits beyond that. */
TEST_F(GatewayNameService, AResolveWhileTheTableIsFullIsAnsweredWithinASecond)
{
    Start("");
    for (RTS_UI32 i = 0; i < NS_MAX_PENDING_REQUESTS; i++)
        ASSERT_EQ(ERR_OK, NSResolveAll3(60000, nullptr, [](RTS_RESULT, NODE_ADDRESS *, NS_NODE_INFO *, RTS_UI16, RTS_UI8, void *, RTS_UI32) {}));
    RTS_HANDLE h = Tool(gwtest::Ipv4(198, 51, 100, 7));
    ResolveAll(h, 1, 500);
    std::vector<Reply> r;
    RTS_UI32 waited = 0;
    for (; waited <= 1500 && r.empty(); waited += 50) {
        Cycle(1);
        r = gwtest::TakeReplies(h);
        rtstest::AdvanceFakeMs(50);
    }
    ASSERT_EQ(r.size(), 1u) << "no final reply within 1.5 s";
    EXPECT_EQ(r[0].result, ERR_NOBUFFER);
    EXPECT_GE(waited, 1000u) << "tried again for a second";
    EXPECT_EQ(gwtest::LogLinesWith("resolve while the name service's table is full"), 1);
    EXPECT_EQ(g_ns.nRequests, static_cast<RTS_UI32>(NS_MAX_PENDING_REQUESTS));
}

/* A pending resolve is an answer the gateway owes its tool, since it arrived; a keep-alive is none,
   and once the resolve ends at its time-out nothing is owed. */
TEST_F(GatewayNameService, APendingResolveIsAnAnswerOwed)
{
    Start("");
    RTS_HANDLE h = Tool(), idle = Tool();
    auto activity = [](RTS_HANDLE c, RTS_UI32 *pOwedMs) {
        RTS_UI32 flags = 0;
        EXPECT_EQ(GWClientActivity(gwtest::GatewayTest::s_driverIndex[0], c, &flags, pOwedMs), ERR_OK);
        return flags;
    };
    RTS_UI32 owed = 77;
    EXPECT_EQ(activity(h, &owed), GW_CLIENT_AUTHENTICATED);
    EXPECT_EQ(owed, 0u);
    ResolveAll(h, 1, 3000);
    Cycle(2);
    rtstest::AdvanceFakeMs(1200);
    gwtest::QueueRequest(h, 1, 16, 2);
    gwtest::QueueRequest(idle, 1, 16, 3);
    Cycle(2);
    EXPECT_EQ(activity(h, &owed), GW_CLIENT_AUTHENTICATED | GW_CLIENT_WAITING);
    EXPECT_EQ(owed, 1200u) << "counted from the resolve, not the keep-alive";
    EXPECT_EQ(activity(idle, &owed), GW_CLIENT_AUTHENTICATED) << "keep-alives ask for nothing";
    rtstest::AdvanceFakeMs(2000);
    Cycle(3);
    bool bAnswered = false;
    for (const Reply &r : gwtest::TakeReplies(h))
        bAnswered = bAnswered || (r.id == 1 && r.type == GW_REPLY_FINAL);
    EXPECT_TRUE(bAnswered);
    EXPECT_EQ(activity(h, &owed), GW_CLIENT_AUTHENTICATED);
    EXPECT_EQ(owed, 0u);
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
