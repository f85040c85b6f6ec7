// Routing through fake block drivers: datagrams built by RouterSend2 as the driver sees them, the
// routing vector between two parallel instances, local delivery and hop counts, sizes, subnets,
// busy queues, loop detection of broadcasts, and interface registration.
#include "RouterFixture.h"

#include <linux/membarrier.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace routertest;

namespace {

const Bytes kPayload = {0x61, 0x62};

PEER_ADDRESS Abs(const Bytes &words)
{
    return PEER_ADDRESS{PEER_ADDRESS_ABSOLUTE, 0, static_cast<RTS_UI32>(words.size() / 2),
                        reinterpret_cast<const RTS_UI16 *>(words.data())};
}

std::string LinkHex(const NETWORK_ADDRESS &a)
{
    return ToHex(a.address, a.nLength);
}

} // namespace

TEST_F(RouterTest, ChannelDatagramAsTheDriverSeesIt)
{
    Start("");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    Bytes to = Hex("00 02");
    PEER_ADDRESS rx = Abs(to);
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 1, kPayload.data(), 2, 0));
    ASSERT_EQ(1u, d.sent.size());
    EXPECT_TRUE(d.sent[0].lockFree) << "the driver sends without the router lock";
    /* Built as C5 7B ...; the hop count is decremented on the way out. */
    EXPECT_EQ("C5 73 40 40 00 11 00 02 00 01 00 00 61 62", ToHex(d.sent[0].data));
    EXPECT_EQ("00 02", LinkHex(d.sent[0].to));
    EXPECT_EQ("00 02", Words(rx)) << "the caller's receiver view is not changed";

    RTS_UI8 buf[64] = {};
    RTS_UI32 hl = 0;
    PEER_ADDRESS tx;
    ASSERT_EQ(ERR_OK, RouterBuildHeader(buf, Instance(0), &rx, 64, 0, 1, &hl, &tx));
    EXPECT_EQ("C5 7B 40 40 00 11 00 02 00 01 00 00", ToHex(buf, hl));
}

TEST_F(RouterTest, NameServiceBroadcastFromAThreeWordAddress)
{
    Start("");
    FakeDriver &d = AddDriver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, Hex("2D DF C0 A8 00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    PEER_ADDRESS bcast = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &bcast, 3, 0, 1, kPayload.data(), 2, 0));
    ASSERT_EQ(1u, d.sent.size());
    const Bytes &b = d.sent[0].data;
    ASSERT_EQ(18u, b.size());
    EXPECT_EQ(0x74, b[1]);
    EXPECT_EQ(0x30, b[5]);
    EXPECT_EQ("2D DF C0 A8 00 01 00 00 61 62", ToHex(b.data() + 8, 10));
    EXPECT_EQ(0u, d.sent[0].to.nLength);

    RTS_UI8 buf[64];
    RTS_UI32 hl = 0;
    PEER_ADDRESS tx;
    ASSERT_EQ(ERR_OK, RouterBuildBroadcastHeader(buf, Instance(0), 3, 0, 1, &hl, &tx));
    EXPECT_EQ(16u, hl);
    EXPECT_EQ("C5 7C 40 03 00 30", ToHex(buf, 6));
    /* Only name-service requests may be broadcast. */
    EXPECT_EQ(ERR_PARAMETER, RouterSend2(nullptr, &bcast, 64, 0, 1, kPayload.data(), 2, 0));
}

TEST_F(RouterTest, RoutingVectorBetweenTwoParallelInstances)
{
    Start("");
    FakeDriver &d0 = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &d1 = AddDriver("ether 1", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d0.Register());
    ASSERT_EQ(ERR_OK, d1.Register());
    EXPECT_EQ(0xFFFFu, d0.hNetwork);
    EXPECT_EQ(0x1FFFFu, d1.hNetwork);
    EXPECT_EQ(0, g_router.iParallelOffset);

    EXPECT_EQ(ERR_OK, d0.Receive(Datagram(15, 64, Hex("00 01 10 02"), Hex("00 02"), kPayload), Hex("00 02")));
    ASSERT_EQ(1u, d1.sent.size());
    EXPECT_TRUE(d1.sent[0].lockFree) << "a forwarded datagram leaves without the router lock";
    EXPECT_EQ(0u, d0.sent.size());
    EXPECT_EQ("00 02", LinkHex(d1.sent[0].to));
    PEER_ADDRESS rx, tx;
    ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(d1.sent[0].data.data(), (RTS_UI32)d1.sent[0].data.size(), &rx, &tx, nullptr));
    EXPECT_EQ("00 02", Words(rx));
    EXPECT_EQ("00 01 00 02", Words(tx));

    /* The answer comes back through instance 1 and leaves instance 0. */
    EXPECT_EQ(ERR_OK, d1.Receive(Datagram(15, 64, Hex("00 01 00 02"), Hex("00 02"), kPayload), Hex("00 02")));
    ASSERT_EQ(1u, d0.sent.size());
    EXPECT_EQ("00 02", LinkHex(d0.sent[0].to));
    ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(d0.sent[0].data.data(), (RTS_UI32)d0.sent[0].data.size(), &rx, &tx, nullptr));
    EXPECT_EQ("00 02", Words(rx));
    EXPECT_EQ("00 01 10 02", Words(tx));
    EXPECT_EQ("61 62", ToHex(d0.sent[0].data.data() + 12, 2));
}

TEST_F(RouterTest, LocalDeliveryAndHopCounts)
{
    Start("");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    /* For this node: delivered even with hop count 0. */
    d.Receive(Datagram(0, 4, Hex("00 01"), Hex("00 07"), kPayload), Hex("00 07"));
    ASSERT_EQ(1u, g_deliveries.size());
    EXPECT_EQ(4, g_deliveries[0].service);
    EXPECT_EQ("00 07", g_deliveries[0].sender);
    EXPECT_EQ(d.hNetwork, g_deliveries[0].hNetwork);
    EXPECT_EQ(kPayload, g_deliveries[0].payload);
    EXPECT_FALSE(g_deliveries[0].lockFree) << "the name-service receiver runs under the router lock";
    /* For another node with hop count 1: dropped after the decrement. */
    d.Receive(Datagram(1, 64, Hex("00 03"), Hex("00 07"), kPayload), Hex("00 07"));
    /* The same with hop count 2 is forwarded, but never back up the main net it came from. */
    d.Receive(Datagram(2, 64, Hex("00 03"), Hex("00 07"), kPayload), Hex("00 07"));
    EXPECT_EQ(0u, d.sent.size());
    EXPECT_EQ(1u, g_deliveries.size());

    /* A datagram of this process for this process. */
    Bytes own = Hex("00 01");
    PEER_ADDRESS self = Abs(own);
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &self, 64, 7, 0, kPayload.data(), 2, 0));
    ASSERT_EQ(2u, g_deliveries.size());
    EXPECT_EQ(64, g_deliveries[1].service);
    EXPECT_EQ(7, g_deliveries[1].messageId);
    EXPECT_EQ(ROUTER_INVALID_NETWORK, g_deliveries[1].hNetwork);
    EXPECT_TRUE(g_deliveries[1].lockFree) << "the channel layer is called with the router lock released";
}

TEST_F(RouterTest, AbsentReceiversOfServices4And64Give289)
{
    Start("", false);
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    Bytes own = Hex("00 01");
    PEER_ADDRESS self = Abs(own);
    EXPECT_EQ(ERR_NS_NO_HANDLER, RouterSend2(nullptr, &self, 64, 0, 0, kPayload.data(), 2, 0));
    EXPECT_EQ(ERR_NS_NO_HANDLER, RouterSend2(nullptr, &self, 4, 0, 0, kPayload.data(), 2, 0));
    EXPECT_EQ(ERR_NS_NO_HANDLER, RouterSend2(nullptr, &self, 3, 0, 0, kPayload.data(), 2, 0));
    EXPECT_EQ(ERR_NS_NO_HANDLER, RouterSend2(nullptr, &self, 9, 0, 0, kPayload.data(), 2, 0));
    EXPECT_EQ(ERR_OK, d.Receive(Datagram(15, 64, Hex("00 01"), Hex("00 07"), kPayload), Hex("00 07")));
}

TEST_F(RouterTest, PayloadLimitOfA12ByteHeader)
{
    Start("");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    Bytes big(501, 0x5A);
    Bytes to = Hex("00 02");
    PEER_ADDRESS rx = Abs(to);
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 1, big.data(), 500, 0));
    ASSERT_EQ(1u, d.sent.size());
    EXPECT_EQ(512u, d.sent[0].data.size());
    EXPECT_EQ(ERR_ROUTER_TOO_LONG, RouterSend2(nullptr, &rx, 64, 0, 1, big.data(), 501, 0));
    EXPECT_EQ(1u, d.sent.size());
}

TEST_F(RouterTest, SubnetsAndRefusedReceivers)
{
    Start("0.NumSubnets=2\n0.Subnet.0.Interface=com0\n");
    EXPECT_EQ(2, g_router.iParallelOffset);
    FakeDriver &main = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &sub = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, main.Register());
    ASSERT_EQ(ERR_OK, sub.Register());
    EXPECT_EQ(0x0u, sub.hNetwork);
    EXPECT_TRUE(Logged("Network interface <interface>com0</interface> at router <instance>0.0</instance> registered"));

    struct Row {
        const char *receiver;
        RTS_RESULT result;
        const char *link; /* sent on the subnet to this link address, or "" */
    } rows[] = {
        {"00 01 00 05", ERR_OK, "05"},          /* subnet 0, link 05 */
        {"00 01 10 05", ERR_ROUTER_NO_ROUTE, ""}, /* subnet 1 is configured but not registered */
        {"00 01 E0 05", ERR_ROUTER_NO_ROUTE, ""}, /* parallel instance 12 of at most 14: nothing registered there */
        {"00 01 00 FF", ERR_OK, "FF"},          /* serial links have no broadcast address */
        {"03 FF", ERR_ROUTER_NO_ROUTE, ""},      /* a unicast to the broadcast of the UDP main net */
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.receiver);
        size_t before = sub.sent.size();
        Bytes to = Hex(r.receiver);
        PEER_ADDRESS rx = Abs(to);
        EXPECT_EQ(r.result, RouterSend2(nullptr, &rx, 64, 0, 1, kPayload.data(), 2, 0));
        if (*r.link) {
            ASSERT_EQ(before + 1, sub.sent.size());
            EXPECT_EQ(r.link, LinkHex(sub.sent.back().to));
        } else {
            EXPECT_EQ(before, sub.sent.size());
        }
    }
    /* Relative receivers: an offset beyond the words is refused before anything is built. */
    Bytes rel = Hex("00 05");
    PEER_ADDRESS rx = {PEER_ADDRESS_RELATIVE, 2, 1, reinterpret_cast<const RTS_UI16 *>(rel.data())};
    EXPECT_EQ(ERR_ROUTER_BAD_OFFSET, RouterSend2(nullptr, &rx, 2, 0, 1, kPayload.data(), 2, 0));
    /* Only address notifications travel relative: a channel datagram is refused on the way out. */
    rx = PEER_ADDRESS{PEER_ADDRESS_RELATIVE, 0, 1, reinterpret_cast<const RTS_UI16 *>(rel.data())};
    EXPECT_EQ(ERR_ROUTER_NO_ROUTE, RouterSend2(nullptr, &rx, 64, 0, 1, kPayload.data(), 2, 0));
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 2, 0, 1, kPayload.data(), 2, 0));
    ASSERT_FALSE(sub.sent.empty());
    EXPECT_EQ("C5 0B 50 02 00 01 00 05", ToHex(sub.sent.back().data.data(), 8)) << "offset advanced, no sender words";
}

TEST_F(RouterTest, BusyDriversQueueThreePerSlotAndFiveInAll)
{
    Start("");
    FakeDriver &d0 = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &d1 = AddDriver("ether 1", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d0.Register());
    ASSERT_EQ(ERR_OK, d1.Register());
    RTS_HANDLE h1 = nullptr;
    ASSERT_EQ(ERR_OK, RouterGetInstanceByName("Router1", &h1));
    d0.answer = ERR_NOBUFFER;
    d1.answer = ERR_NOBUFFER;
    Bytes to = Hex("00 02");
    PEER_ADDRESS rx = Abs(to);
    for (RTS_UI8 i = 0; i < 3; i++)
        EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 1, &i, 1, 1)) << int(i);
    RTS_UI8 x = 9;
    EXPECT_EQ(ERR_NOBUFFER, RouterSend2(nullptr, &rx, 64, 0, 1, &x, 1, 1)) << "a fourth on one slot";
    EXPECT_EQ(ERR_NOBUFFER, RouterSend2(nullptr, &rx, 64, 0, 1, &x, 1, 0)) << "busy and not to be queued";
    EXPECT_EQ(ERR_OK, RouterSend2(h1, &rx, 64, 0, 1, &x, 1, 1));
    EXPECT_EQ(ERR_OK, RouterSend2(h1, &rx, 64, 0, 1, &x, 1, 1));
    EXPECT_EQ(ERR_NOBUFFER, RouterSend2(h1, &rx, 64, 0, 1, &x, 1, 1)) << "a sixth in all";

    /* The driver is free again: the queued datagrams go out in their order. */
    d0.answer = ERR_OK;
    AdvanceMs(2000);
    Cycle();
    ASSERT_EQ(3u, d0.sent.size());
    for (RTS_UI8 i = 0; i < 3; i++)
        EXPECT_EQ(i, d0.sent[i].data.back());
    /* Still busy after more than 3000 ms: dropped. */
    AdvanceMs(1001);
    Cycle();
    d1.answer = ERR_OK;
    Cycle();
    EXPECT_EQ(0u, d1.sent.size());
    EXPECT_EQ(0, Instance(1)->mainNet.nQueued);
    /* All five entries are free again. */
    d0.answer = ERR_NOBUFFER;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 1, &x, 1, 1));
    EXPECT_EQ(ERR_OK, RouterUnregisterNetworkInterface(d0.hNetwork));
    EXPECT_EQ(0, Instance(0)->mainNet.nQueued);
}

TEST_F(RouterTest, UnregisteringWaitsForSendsInsideTheDriver)
{
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=com0\n");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &in = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, in.Register());
    Bytes to = Hex("00 02");
    PEER_ADDRESS rx = Abs(to);
    /* A datagram of this process, and one received on the subnet for a node on the main net, whose
       send is pinned by its thread, by a plain store or by an exchange. */
    auto passOn = [&] { in.Receive(Datagram(15, 64, Hex("00 02"), Hex("00 01 00 07"), kPayload), Hex("07")); };
    struct Way {
        const char *name;
        bool bBarrier;
        std::function<void()> send;
    } ways[] = {
        {"sent", true, [&] { RouterSend2(nullptr, &rx, 64, 0, 1, kPayload.data(), 2, 0); }},
        {"passed on", true, passOn},
        {"passed on, pinned by an exchange", false, passOn},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        RouterFastPathStart(way.bBarrier);
        ASSERT_EQ(ERR_OK, d.Register());
        d.sent.clear();
        std::atomic<int> stage{0}; /* 1 inside the send, 2 unregistering, 3 the send ended */
        d.onSend = [&] {
            stage = 1;
            while (stage.load() != 2)
                std::this_thread::yield();
            /* The unregistration runs meanwhile; it must not return before this send has ended. */
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stage = 3;
        };
        std::thread sender(way.send);
        while (stage.load() != 1)
            std::this_thread::yield();
        stage = 2;
        EXPECT_EQ(ERR_OK, RouterUnregisterNetworkInterface(d.hNetwork));
        EXPECT_EQ(3, stage.load()) << "unregistered while the driver still sent";
        sender.join();
        EXPECT_EQ(ERR_ROUTER_NO_ROUTE, RouterSend2(nullptr, &rx, 64, 0, 1, kPayload.data(), 2, 0));

        /* A driver that takes its interface out from inside its own send does not wait for itself. */
        ASSERT_EQ(ERR_OK, d.Register());
        d.sent.clear();
        d.onSend = [&] { RouterUnregisterNetworkInterface(d.hNetwork); };
        way.send();
        EXPECT_EQ(1u, d.sent.size());
        EXPECT_EQ(ERR_ROUTER_NO_ROUTE, RouterSend2(nullptr, &rx, 64, 0, 1, kPayload.data(), 2, 0));
        d.onSend = nullptr;
    }
    RouterFastPathStart();
}

namespace {

/* A process-wide barrier that can be registered for but fails whenever it is passed, as when the
   system refuses it after start-up; the passes asked for are counted. */
std::atomic<int> s_barrierPasses{0};

RTS_I32 FailingBarrier(RTS_I32 iCommand)
{
    if (iCommand == MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED)
        return 0;
    s_barrierPasses++;
    return -1;
}

} // namespace

TEST_F(RouterTest, AFailedMemoryBarrierSwitchesToExchangedPinsAndUnregisteringStillWaitsForSends)
{
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=com0\n");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &in = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, in.Register());
    RouterSetProcessBarrier(FailingBarrier);
    s_barrierPasses = 0;
    RouterFastPathStart(true);
    /* A datagram received on the subnet for a node on the main net, passed on without the lock:
       first pinned by a plain store when the unregistration's barrier fails, then (the barrier no
       longer asked for) by an exchange. */
    const char *steps[] = {"pinned by a plain store, the barrier fails", "pinned by an exchange after the failure"};
    for (const char *step : steps) {
        SCOPED_TRACE(step);
        ASSERT_EQ(ERR_OK, d.Register());
        std::atomic<int> stage{0}; /* 1 inside the send, 2 unregistering, 3 the send ended */
        d.onSend = [&] {
            stage = 1;
            while (stage.load() != 2)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stage = 3;
        };
        std::thread sender([&] { in.Receive(Datagram(15, 64, Hex("00 02"), Hex("00 01 00 07"), kPayload), Hex("07")); });
        while (stage.load() != 1)
            std::this_thread::yield();
        stage = 2;
        EXPECT_EQ(ERR_OK, RouterUnregisterNetworkInterface(d.hNetwork));
        EXPECT_EQ(3, stage.load()) << "unregistered while the driver still sent";
        sender.join();
        d.onSend = nullptr;
        EXPECT_EQ(1, s_barrierPasses.load()) << "the barrier is asked for once, then never again";
    }
    EXPECT_EQ(1, CountLogged("Router: the process-wide memory barrier failed; sends are pinned by an exchange from now on"));
    RouterSetProcessBarrier(nullptr);
    RouterFastPathStart();
}

TEST_F(RouterTest, BroadcastSeenTwiceWithinTenSecondsIsDeliveredOnce)
{
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=com0\n");
    FakeDriver &main = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &sub = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, main.Register());
    ASSERT_EQ(ERR_OK, sub.Register());
    Bytes b = {0xC5, 0x7C, 0x40, 0x03, 0x00, 0x10, 0xAB, 0xCD, 0x00, 0x07, 0x61, 0x62};
    main.Receive(b, Hex("00 07"));
    ASSERT_EQ(1u, g_deliveries.size());
    EXPECT_EQ(3, g_deliveries[0].service);
    ASSERT_EQ(1u, sub.sent.size());
    EXPECT_EQ(0x74, sub.sent[0].data[1]);
    EXPECT_EQ(0u, sub.sent[0].to.nLength);
    EXPECT_EQ(0u, main.sent.size()) << "not back where it came from";
    AdvanceMs(10000);
    main.Receive(b, Hex("00 07"));
    EXPECT_EQ(1u, g_deliveries.size());
    EXPECT_EQ(1u, sub.sent.size());
    AdvanceMs(1);
    main.Receive(b, Hex("00 07"));
    EXPECT_EQ(2u, g_deliveries.size());
    EXPECT_EQ(2u, sub.sent.size());
    /* A failed delivery forgets the id, so that a repetition is taken. */
    g_handlerResult = ERR_FAILED;
    b[7] = 0xCE;
    main.Receive(b, Hex("00 07"));
    main.Receive(b, Hex("00 07"));
    EXPECT_EQ(4u, g_deliveries.size());
}

TEST_F(RouterTest, RegistrationBySlotName)
{
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=tcp0\n");
    EXPECT_EQ(1, CountLogged("Number of router instances is reduced to <instances>15</instances>."));
    FakeDriver &e1 = AddDriver("ether 1", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, e1.Register());
    RTS_UI64 first = e1.hNetwork;
    RTS_UI64 h = 0;
    NETWORK_INTERFACE_INFO info = e1.Info(0);
    EXPECT_EQ(ERR_DUPLICATE, RouterRegisterNetworkInterface2(&info, &h));
    EXPECT_EQ(first, h);
    FakeDriver &e2 = AddDriver("ether 2", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, e2.Register());
    EXPECT_EQ(ERR_OK, RouterUnregisterNetworkInterface(first));
    EXPECT_EQ(ERR_NO_OBJECT, RouterUnregisterNetworkInterface(first));
    EXPECT_EQ(ERR_PARAMETER, RouterUnregisterNetworkInterface(ROUTER_INVALID_NETWORK));
    EXPECT_EQ(ERR_OK, e1.Register());
    EXPECT_EQ(first, e1.hNetwork) << "the interface returns to its slot";
    RTS_UI8 type = 9;
    EXPECT_EQ(ERR_OK, RouterGetBlkDrvType(first, &type));
    EXPECT_EQ(BLKDRV_TYPE_UDP, type);
    EXPECT_EQ(ERR_FAILED, RouterGetBlkDrvType(0x50000, &type));
    EXPECT_EQ(0, type);

    /* A TCP link named as a subnet. */
    FakeDriver &tcp = AddDriver("tcp0", BLKDRV_TYPE_TCP, 48, Hex("2D DF C0 A8 00 01"));
    EXPECT_EQ(ERR_WRONG_TARGET_TYPE, tcp.Register());
    EXPECT_EQ(ROUTER_INVALID_NETWORK, tcp.hNetwork);
    EXPECT_TRUE(Logged("Network interface <interface>tcp0</interface> is not allowed as subnet"));

    /* The older record: type 0 and no reserved fields. */
    NETWORK_INTERFACE_INFO_OLD old = {};
    NETWORK_INTERFACE_INFO i2 = AddDriver("old", BLKDRV_TYPE_UDP, 8, Hex("07")).Info(drivers.size() - 1);
    memcpy(&old, &i2, sizeof(old));
    EXPECT_EQ(ERR_OK, RouterRegisterNetworkInterface(&old, &h));
    EXPECT_EQ(ERR_OK, RouterGetBlkDrvType(h, &type));
    EXPECT_EQ(0, type);
}

TEST_F(RouterTest, ThreeSubnetsReduceTheInstances)
{
    Start("0.NumSubnets=3\n");
    EXPECT_TRUE(Logged("Number of router instances is reduced to <instances>13</instances>."));
    EXPECT_EQ(3, g_router.iParallelOffset);
    EXPECT_EQ(13, g_router.nMaxRouters);
}

TEST_F(RouterTest, ParallelOffsetOfFewInstances)
{
    Start("MaxRouters=4\n0.MainNet=ether x\n0.Name=Lab\n");
    EXPECT_EQ(8, g_router.iParallelOffset);
    EXPECT_EQ(4, g_router.nMaxRouters);
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, RouterGetInstanceByName("Lab", &h));
    EXPECT_EQ(Instance(0), h);
    EXPECT_EQ(ERR_FAILED, RouterGetInstanceByName("nope", &h));
    EXPECT_EQ(RTS_INVALID_HANDLE, h);
    char name[4];
    EXPECT_NE(ERR_OK, RouterGetName(Instance(1), name, sizeof(name)));
    EXPECT_STREQ("Rou", name);
    routergetname_struct p = {Instance(0), name, sizeof(name), 99};
    routergetname(&p);
    EXPECT_EQ(ERR_OK, p.RouterGetName);
    EXPECT_STREQ("Lab", name);
}
