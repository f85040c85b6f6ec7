// Received unicasts for other nodes, which are passed on without the router lock: where they go and
// which are dropped, the busy queue's order, and sends racing unregistrations and address changes.
#include "RouterFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace routertest;

namespace {


const Bytes kPayload = {0x61, 0x62, 0x63};

/* Instance 0 with a UDP main net (own address 00 01), a serial subnet 0 and a CAN subnet 1. */
const char *kTwoSubnets = "0.NumSubnets=2\n0.Subnet.0.Interface=com0\n0.Subnet.1.Interface=can1\n";

void SetParentLink(const Bytes &link)
{
    ROUTER_INSTANCE *pInst = RouterInstance(0);
    NODE_ADDRESS own = pInst->ownAddr, parent = {1, {0x0900}};
    NETWORK_ADDRESS l = Link(link);
    RouterSetAddresses(pInst, &own, &parent, &l, 0);
}

} // namespace

TEST_F(RouterTest, ReceivedUnicastsForOtherNodes)
{
    Start(kTwoSubnets);
    FakeDriver &main = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &com = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    FakeDriver &can = AddDriver("can1", BLKDRV_TYPE_CAN, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, main.Register());
    ASSERT_EQ(ERR_OK, com.Register());
    ASSERT_EQ(ERR_OK, can.Register());
    FakeDriver *none = nullptr;
    struct Row {
        FakeDriver *from;
        const char *receiver;
        RTS_UI8 hop;
        FakeDriver *to;   /* null: dropped */
        const char *link; /* the next hop's link address */
    } rows[] = {
        {&main, "00 01 00 05", 15, &com, "05"},     /* down to subnet 0 */
        {&main, "00 01 10 07", 15, &can, "07"},     /* down to subnet 1 */
        {&main, "00 01 10 FF", 15, none, ""},       /* a unicast to the CAN link's broadcast */
        {&main, "00 01 00 FF", 15, &com, "FF"},     /* serial links have no broadcast address */
        {&main, "00 01 00 05 00 09", 15, &com, "05"}, /* to a node behind the next hop */
        {&main, "00 01 E0 05", 15, none, ""},       /* a parallel instance that has no interface */
        {&can, "00 01 00 05", 15, &com, "05"},      /* from one subnet to another */
        {&com, "00 01 00 05", 15, &com, "05"},      /* back out the subnet it came from */
        {&com, "00 03", 15, &main, "00 03"},        /* up to a sibling on the main net */
        {&com, "03 FF", 15, none, ""},              /* a unicast to the UDP main net's broadcast */
        {&main, "00 03", 15, none, ""},             /* never back up the main net it came from */
        {&main, "00 01 00 05", 2, &com, "05"},      /* the last hop */
        {&main, "00 01 00 05", 1, none, ""},        /* no hop left after the decrement */
        {&main, "00 01 00 05", 0, none, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.from->name) + " -> " + r.receiver + " hop " + std::to_string(r.hop));
        size_t before[3] = {main.sent.size(), com.sent.size(), can.sent.size()};
        Bytes d = Datagram(r.hop, 64, Hex(r.receiver), Hex("00 07"), kPayload);
        EXPECT_EQ(ERR_OK, r.from->Receive(d, Hex("07")));
        size_t after[3] = {main.sent.size(), com.sent.size(), can.sent.size()};
        FakeDriver *all[3] = {&main, &com, &can};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(before[i] + (all[i] == r.to ? 1 : 0), after[i]) << all[i]->name;
        if (r.to == nullptr || r.to->sent.empty())
            continue;
        const Sent &s = r.to->sent.back();
        EXPECT_EQ(r.link, ToHex(s.to.address, s.to.nLength));
        EXPECT_TRUE(s.lockFree);
        d[1] = static_cast<RTS_UI8>(((r.hop - 1) << 3) | 3);
        EXPECT_EQ(ToHex(d), ToHex(s.data)) << "the datagram as received, one hop less";
    }

    /* Once the parent's link address is known, datagrams for the nodes above go to it. */
    SetParentLink(Hex("00 09"));
    com.Receive(Datagram(15, 64, Hex("00 03"), Hex("00 07"), kPayload), Hex("07"));
    ASSERT_FALSE(main.sent.empty());
    EXPECT_EQ("00 09", ToHex(main.sent.back().to.address, main.sent.back().to.nLength));

    /* An interface taken out gets nothing more; back in, it is used again. */
    size_t n = com.sent.size();
    ASSERT_EQ(ERR_OK, RouterUnregisterNetworkInterface(com.hNetwork));
    main.Receive(Datagram(15, 64, Hex("00 01 00 05"), Hex("00 07"), kPayload), Hex("07"));
    EXPECT_EQ(n, com.sent.size());
    ASSERT_EQ(ERR_OK, com.Register());
    main.Receive(Datagram(15, 64, Hex("00 01 00 05"), Hex("00 07"), kPayload), Hex("07"));
    EXPECT_EQ(n + 1, com.sent.size());
}

TEST_F(RouterTest, ReceivedUnicastsQueueBehindDatagramsWaitingForABusyDriver)
{
    Start(kTwoSubnets);
    FakeDriver &main = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &com = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, main.Register());
    ASSERT_EQ(ERR_OK, com.Register());
    main.answer = ERR_NOBUFFER;
    com.Receive(Datagram(15, 64, Hex("00 03"), Hex("00 07"), {1}), Hex("07"));
    EXPECT_EQ(1, Instance(0)->mainNet.nQueued);
    /* The driver has room again, but the first datagram still waits: the second goes behind it. */
    main.answer = ERR_OK;
    com.Receive(Datagram(15, 64, Hex("00 03"), Hex("00 07"), {2}), Hex("07"));
    EXPECT_EQ(0u, main.sent.size());
    EXPECT_EQ(2, Instance(0)->mainNet.nQueued);
    Cycle();
    ASSERT_EQ(2u, main.sent.size());
    EXPECT_EQ(1, main.sent[0].data.back());
    EXPECT_EQ(2, main.sent[1].data.back());
    /* The queue is empty again: the next one goes straight to the driver. */
    com.Receive(Datagram(15, 64, Hex("00 03"), Hex("00 07"), {3}), Hex("07"));
    ASSERT_EQ(3u, main.sent.size());
    EXPECT_TRUE(main.sent[2].lockFree);
}

namespace {

/* A driver for datagrams from several threads: it counts, and keeps what a send must not see. */
struct RaceDriver {
    std::atomic<bool> gone{true}; /* set once its unregistration has returned */
    std::atomic<int> sends{0};
    std::atomic<int> sendsWhileGone{0};
    std::atomic<int> unknownLinks{0};
    std::vector<std::string> links; /* the link addresses it may be given */
    RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;

    RTS_RESULT Register(const char *name, RTS_UI16 type, RTS_UI32 bits, const Bytes &link)
    {
        NETWORK_INTERFACE_INFO info = {};
        info.pfSend = Send;
        info.hDriver = reinterpret_cast<RTS_UI64>(this);
        info.nMaxBlockSize = 512;
        info.nAddrBitLength = bits;
        info.networkAddr = Link(link);
        snprintf(info.szName, sizeof(info.szName), "%s", name);
        info.usBlkDrvType = type;
        gone = false;
        return RouterRegisterNetworkInterface2(&info, &hNetwork);
    }
    void Unregister()
    {
        EXPECT_EQ(ERR_OK, RouterUnregisterNetworkInterface(hNetwork));
        gone = true;
    }

    static RTS_RESULT Send(RTS_UI64 hDriver, NETWORK_ADDRESS to, const RTS_UI8 *, RTS_UI32)
    {
        RaceDriver *d = reinterpret_cast<RaceDriver *>(hDriver);
        if (d->gone)
            d->sendsWhileGone++;
        std::string link = ToHex(to.address, to.nLength <= NETWORK_ADDRESS_MAX_LEN ? to.nLength : 0);
        bool known = false;
        for (const std::string &l : d->links)
            known = known || l == link;
        if (!known)
            d->unknownLinks++;
        std::this_thread::yield(); /* a send that lasts a while */
        d->sends++;
        return ERR_OK;
    }
};

} // namespace

TEST_F(RouterTest, ForwardingRacesUnregistrationsAndAddressChanges)
{
    Start(kTwoSubnets);
    RaceDriver main, com, can;
    main.links = {"00 03", "00 09", "00 0A"}; /* a sibling, or the parent at either link address */
    com.links = {"05"};
    ASSERT_EQ(ERR_OK, main.Register("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01")));
    ASSERT_EQ(ERR_OK, com.Register("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01")));
    ASSERT_EQ(ERR_OK, can.Register("can1", BLKDRV_TYPE_CAN, 8, Hex("01")));
    std::atomic<bool> stop{false};
    /* Down to the subnet that comes and goes, and up to the main net whose parent link changes. */
    auto receiver = [&](RTS_UI64 hFrom, const char *pszReceiver) {
        const Bytes d = Datagram(15, 64, Hex(pszReceiver), Hex("00 07"), kPayload);
        while (!stop) {
            Bytes copy = d;
            RouterHandleData(hFrom, Link(Hex("07")), copy.data(), static_cast<RTS_UI32>(copy.size()), 0);
        }
    };
    std::thread down1(receiver, main.hNetwork, "00 01 00 05");
    std::thread down2(receiver, can.hNetwork, "00 01 00 05");
    std::thread up(receiver, can.hNetwork, "00 03");
    std::thread addresses([&] {
        for (int i = 0; !stop; i++) {
            SetParentLink(Hex(i % 2 ? "00 0A" : "00 09"));
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 300; i++) {
        com.Unregister();
        std::this_thread::yield();
        ASSERT_EQ(ERR_OK, com.Register("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01")));
        std::this_thread::yield();
    }
    /* Both drivers were reached at all (on a busy machine the receivers may have started late). */
    for (int i = 0; i < 10000 && (com.sends == 0 || main.sends == 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    down1.join();
    down2.join();
    up.join();
    addresses.join();
    EXPECT_EQ(0, com.sendsWhileGone.load()) << "a send reached the driver after its unregistration returned";
    EXPECT_EQ(0, com.unknownLinks.load());
    EXPECT_EQ(0, main.unknownLinks.load()) << "a link address made of two different routes";
    EXPECT_GT(com.sends.load(), 0);
    EXPECT_GT(main.sends.load(), 0);
    com.Unregister();
    can.Unregister();
    main.Unregister();
}
