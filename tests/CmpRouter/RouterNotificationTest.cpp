// Address notification between parent and child routers, the periodic pass, the size queries and
// the node addresses computed for link addresses.
#include "RouterFixture.h"
#include "wire/RouterAddressNotification.h"

using namespace routertest;

namespace {

/* A notification as a parent sends it on its subnet: a hop-1 broadcast of service 2. */
Bytes Notification(const Bytes &parent, RTS_UI8 prefix, RTS_UI8 prefixBits = 4, RTS_UI8 freeBits = 12, size_t size = 42,
                   RTS_UI8 format = 1)
{
    // The header is 8 bytes: 0x0B holds the hop count above its low three bits (0x0B >> 3 = 1),
    // byte 3 is the service, and 0x10 means one sender word and no receiver words. The sender word
    // is 00 01.
    Bytes d = {0xC5, 0x0B, 0x40, 0x02, 0x00, 0x10, 0x00, 0x01};
    ADDRESS_NOTIFICATION n = {};
    n.byFormat = format;
    n.byFreeBitsValid = 1;
    n.byReserved = 4;
    n.byAddrWords = static_cast<RTS_UI8>(parent.size() / 2);
    // The address field holds 30 bytes, so a parent may have at most 15 words; a longer one would
    // write past it.
    memcpy(n.address, parent.data(), parent.size());
    // Only the first prefix byte is set because the prefix is left-aligned: 0x20 with 4 bits is
    // the nibble 2.
    n.prefix[0] = prefix;
    n.byPrefixBits = prefixBits;
    n.byFreeBits = freeBits;
    const RTS_UI8 *p = reinterpret_cast<const RTS_UI8 *>(&n);
    d.insert(d.end(), p, p + sizeof(n));
    // Cuts the record short when size is below the full 42 bytes, which is how a truncated
    // notification is made.
    d.resize(8 + size);
    return d;
}

std::string Addr(const NODE_ADDRESS &a)
{
    return ToHex(reinterpret_cast<const RTS_UI8 *>(a.address), 2 * a.nCount);
}

// Gives n distinct words, 00 01, 00 02 and so on, to build parents close to the 15-word limit.
Bytes Words(int n)
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.insert(b.end(), {0x00, static_cast<RTS_UI8>(i + 1)});
    return b;
}

} // namespace

TEST_F(RouterTest, NotificationSetsTheAddressOfASerialMainNet)
{
    Start("");
    FakeDriver &d = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("05"));
    ASSERT_EQ(ERR_OK, d.Register());
    // The new address is the parent's words plus one word made of prefix and link address: the
    // nibble 2 on top of 12 free bits holding 05 gives 2005.
    const std::string line = "Setting router <instance>0</instance> address to <address>(0001:2005)</address>";
    d.Receive(Notification(Hex("00 01"), 0x20), Hex("01"));
    // The repetition brings no change of address, so the line must still be logged only once.
    d.Receive(Notification(Hex("00 01"), 0x20), Hex("01"));
    EXPECT_EQ(1, CountLogged(line));
    NODE_ADDRESS a;
    ASSERT_EQ(ERR_OK, RouterGetHostAddress(nullptr, &a));
    EXPECT_EQ("00 01 20 05", Addr(a));
    ASSERT_EQ(ERR_OK, RouterGetParentAddress(nullptr, &a));
    EXPECT_EQ("00 01", Addr(a));
    EXPECT_EQ(12, Instance(0)->byFreeBits);
    // The result starts at 99, so that ERR_OK below can only come from the call having written it.
    routergethostaddress_struct app = {nullptr, &a, 99};
    routergethostaddress(&app);
    EXPECT_EQ(ERR_OK, app.RouterGetHostAddress);
    EXPECT_EQ(2u, a.nCount);

    /* Towards the parent through the link address it was heard from. */
    Bytes to = Hex("00 09");
    PEER_ADDRESS rx = {PEER_ADDRESS_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16 *>(to.data())};
    RTS_UI8 x = 1;
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 0, &x, 1, 0));
    ASSERT_EQ(1u, d.sent.size());
    // 00 09 does not lie below the own address 00 01 20 05, so the datagram goes up to link 01,
    // the sender of the notification.
    EXPECT_EQ("01", ToHex(d.sent[0].to.address, d.sent[0].to.nLength));

    // Each row breaks one rule: the record needs 42 bytes and format 1, parent and own part
    // together may not exceed 15 words, and the prefix field has only 32 bits. In the fourth row
    // 12 prefix bits and 12 free bits need two words, and 14 + 2 = 16.
    struct Row {
        const char *name;
        Bytes datagram;
    } ignored[] = {
        {"41 bytes", Notification(Hex("00 02"), 0x20, 4, 12, 41)},
        {"format 2", Notification(Hex("00 02"), 0x20, 4, 12, 42, 2)},
        {"15-word parent", Notification(Words(15), 0x20)},
        {"14-word parent and a two-word part", Notification(Words(14), 0x20, 12)},
        {"prefix of 33 bits", Notification(Hex("00 02"), 0x20, 33)},
    };
    for (auto &r : ignored) {
        d.Receive(r.datagram, Hex("01"));
        // The address is read after every row, so a wrongly accepted notification is reported with
        // the name of its row.
        ASSERT_EQ(ERR_OK, RouterGetHostAddress(nullptr, &a));
        EXPECT_EQ("00 01 20 05", Addr(a)) << r.name;
    }
    /* A 14-word parent with a one-word part fills the 15 words. */
    d.Receive(Notification(Words(14), 0x30), Hex("01"));
    ASSERT_EQ(ERR_OK, RouterGetHostAddress(nullptr, &a));
    EXPECT_EQ(15u, a.nCount);
    // Byte 28 is where word 15 begins, after 14 parent words of two bytes: prefix nibble 3 and
    // link 05.
    EXPECT_EQ("30 05", ToHex(reinterpret_cast<const RTS_UI8 *>(a.address) + 28, 2));
}

TEST_F(RouterTest, NotificationsOnUdpMainNetsOnlyWithAConfiguredInterval)
{
    Start("1.MainNet=udp1\n1.MainNet.AddressUpdateInterval=10\n0.MainNet=udp0\n");
    FakeDriver &d0 = AddDriver("udp0", BLKDRV_TYPE_UDP, 8, Hex("05"));
    FakeDriver &d1 = AddDriver("udp1", BLKDRV_TYPE_UDP, 8, Hex("05"));
    ASSERT_EQ(ERR_OK, d0.Register());
    ASSERT_EQ(ERR_OK, d1.Register());
    // The setting is in seconds and is kept in milliseconds, so 10 becomes 10000. Without it a UDP
    // main net has interval 0, and the notification below leaves its address at the plain link
    // address 00 05.
    EXPECT_EQ(0u, Instance(0)->mainNet.ulUpdateInterval);
    EXPECT_EQ(10000u, Instance(1)->mainNet.ulUpdateInterval);
    d0.Receive(Notification(Hex("00 01"), 0x20), Hex("01"));
    d1.Receive(Notification(Hex("00 01"), 0x20), Hex("01"));
    NODE_ADDRESS a;
    RouterGetHostAddress(Instance(0), &a);
    EXPECT_EQ("00 05", Addr(a));
    RouterGetHostAddress(Instance(1), &a);
    EXPECT_EQ("00 01 20 05", Addr(a));
}

TEST_F(RouterTest, ThePassRequestsOnTheMainNetAndAnnouncesOnSubnets)
{
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=com1\n");
    FakeDriver &main = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("05"));
    FakeDriver &sub = AddDriver("com1", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, main.Register());
    ASSERT_EQ(ERR_OK, sub.Register());
    Cycle();
    ASSERT_EQ(1u, main.sent.size());
    EXPECT_EQ("C5 0B 40 01 00 10 00 05", ToHex(main.sent[0].data));
    // A link address of length 0 asks the driver for a broadcast. The serial subnet below gets FF
    // instead.
    EXPECT_EQ(0u, main.sent[0].to.nLength);
    ASSERT_EQ(1u, sub.sent.size());
    const Bytes &n = sub.sent[0].data;
    ASSERT_EQ(8u + 42u, n.size());
    EXPECT_EQ("C5 0B 50 02 00 01 00 FF", ToHex(n.data(), 8)) << "relative, no sender words";
    EXPECT_EQ("FF", ToHex(sub.sent[0].to.address, sub.sent[0].to.nLength));
    EXPECT_EQ("01 01 04 01 00 05", ToHex(n.data() + 8, 6));
    // Offset 34 skips the 4 leading bytes and the 30 address bytes. What follows is a zero prefix
    // for subnet 0, 4 prefix bits and 8 free bits.
    EXPECT_EQ("00 00 00 00 04 08 00 00", ToHex(n.data() + 8 + 34, 8));

    /* Not due again before the interval has passed (the tick wraps meanwhile). */
    AdvanceMs(1001);
    Cycle();
    EXPECT_EQ(1u, main.sent.size());
    // The first pass is now 61001 ms ago, so both the request and the announcement are due again.
    AdvanceMs(60000);
    Cycle();
    EXPECT_EQ(2u, main.sent.size());
    EXPECT_EQ(2u, sub.sent.size());

    /* A child asks on the subnet: answered there at once. A notification heard on a subnet is only logged. */
    sub.Receive(Hex("C5 0B 40 01 00 10 00 07"), Hex("07"));
    EXPECT_EQ(3u, sub.sent.size());
    sub.Receive(Notification(Hex("00 09"), 0x00), Hex("07"));
    EXPECT_TRUE(Logged("Received an addressnotification from subnet <name>com1</name>. => Multiple parent nodes in this subnet!"));
    /* A busy subnet makes the slot and the pass due again. */
    sub.answer = ERR_NOBUFFER;
    AdvanceMs(10);
    sub.Receive(Hex("C5 0B 40 01 00 10 00 07"), Hex("07"));
    sub.answer = ERR_OK;
    AdvanceMs(1);
    // Only 11 ms have passed since the last full pass. The fourth datagram therefore shows that
    // the refused answer was made up for, not that the interval had run out.
    Cycle();
    EXPECT_EQ(4u, sub.sent.size());
}

TEST_F(RouterTest, SizesTowardsADestination)
{
    Start("");
    FakeDriver &d = AddDriver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, Hex("2D DF C0 A8 00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    Bytes w = Hex("00 02");
    PEER_ADDRESS one = {PEER_ADDRESS_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16 *>(w.data())};
    RTS_UI16 size = 0;
    EXPECT_EQ(ERR_OK, RouterGetMaxMessageSize(nullptr, &one, &size));
    // A datagram has at most 512 bytes. Six fixed bytes, one receiver word and three sender words
    // make 14, padded to a multiple of four: 512 - 16 = 496.
    EXPECT_EQ(496, size);
    EXPECT_EQ(ERR_OK, RouterGetMaxMessageSizeByAddressLength(nullptr, 15, &size));
    // The length counts receiver and sender words together: 6 + 30 = 36 bytes of header, and 512 -
    // 36 = 476.
    EXPECT_EQ(476, size);
    EXPECT_EQ(ERR_ROUTER_TOO_LONG, RouterGetMaxMessageSizeByAddressLength(nullptr, 300, &size));
    // A failing query also clears the size, so no older value is left in it.
    EXPECT_EQ(0, size);
    EXPECT_EQ(ERR_PARAMETER, RouterGetMaxMessageSize(nullptr, &one, nullptr));
    /* A broadcast carries a packet id: the size that fits is the size that is sent. */
    PEER_ADDRESS bcast = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
    EXPECT_EQ(ERR_OK, RouterGetMaxMessageSize(nullptr, &bcast, &size));
    EXPECT_EQ(496, size);
    // One byte more than the limit, so that the send that is too long still has a full buffer
    // behind it.
    Bytes big(size + 1, 0);
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &bcast, 3, 0, 0, big.data(), size, 0));
    EXPECT_EQ(ERR_ROUTER_TOO_LONG, RouterSend2(nullptr, &bcast, 3, 0, 0, big.data(), size + 1u, 0));
    RTS_UI8 n = 0;
    EXPECT_EQ(ERR_OK, RouterGetMaxAddressSize(nullptr, &one, &n));
    // One receiver word plus the three words of the own address.
    EXPECT_EQ(4, n);
}

TEST_F(RouterTest, AddressSizeOfABroadcastFromAOneWordAddress)
{
    Start("");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    PEER_ADDRESS bcast = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
    RTS_UI8 n = 0;
    EXPECT_EQ(ERR_FAILED, RouterGetMaxAddressSize(nullptr, &bcast, &n));
    // The count is filled in although the call fails: no receiver words plus one sender word.
    EXPECT_EQ(1, n);
}

TEST_F(RouterTest, NodeAddressesOfLinkAddresses)
{
    Start("0.MainNet=ether 0\n0.NumSubnets=2\n0.Subnet.1.Interface=com1\n1.MainNet=ether 1\n");
    // The first nibble after the own address selects the target: values below the offset are
    // subnets, and offset + i is parallel instance i. Two subnets give offset 2.
    EXPECT_EQ(2, g_router.iParallelOffset);
    FakeDriver &e0 = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &com = AddDriver("com1", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    FakeDriver &e1 = AddDriver("ether 1", BLKDRV_TYPE_CAN, 7, Hex("03"));
    ASSERT_EQ(ERR_OK, e0.Register());
    ASSERT_EQ(ERR_OK, com.Register());
    ASSERT_EQ(ERR_OK, e1.Register());
    struct Row {
        RTS_UI16 type;
        RTS_UI8 bits;
        const char *link;
        RTS_RESULT result;
        const char *address;
    } rows[] = {
        {BLKDRV_TYPE_UDP, 10, "00 05", ERR_OK, "00 05"},      /* main net of instance 0 */
        {BLKDRV_TYPE_UDP, 10, "05", ERR_OK, "00 05"},
        {BLKDRV_TYPE_SERIAL, 8, "07", ERR_OK, "00 01 10 07"}, /* subnet 1 of instance 0 */
        {BLKDRV_TYPE_CAN, 7, "09", ERR_OK, "00 01 30 09"},    /* main net of instance 1: nibble P + 1 = 3 */
        {BLKDRV_TYPE_UDP, 8, "05", ERR_FAILED, ""},           /* first UDP interface has 10 bits */
        {BLKDRV_TYPE_TCP, 48, "05", ERR_FAILED, ""},          /* no such interface */
    };
    for (auto &r : rows) {
        NODE_ADDRESS a = {};
        NETWORK_ADDRESS l = Link(Hex(r.link));
        // The type picks the first interface of that kind, and its number of bits must then match
        // as well. A one-byte link address is widened to a word, so 05 and 00 05 give the same
        // node address.
        EXPECT_EQ(r.result, RouterCalculateNodeAddr(r.type, r.bits, &l, &a)) << r.type << " " << r.link;
        if (r.result == ERR_OK) {
            EXPECT_EQ(r.address, Addr(a)) << r.type << " " << r.link;
        }
    }
    NODE_ADDRESS a = {};
    // Type 0 without a link address yields the node's own address.
    EXPECT_EQ(ERR_OK, RouterCalculateNodeAddr(0, 0, nullptr, &a));
    EXPECT_EQ("00 01", Addr(a));
    NETWORK_ADDRESS empty = {0, {}};
    EXPECT_EQ(ERR_PARAMETER, RouterCalculateNodeAddr(BLKDRV_TYPE_UDP, 10, &empty, &a));
    EXPECT_EQ(ERR_PARAMETER, RouterCalculateNodeAddr(BLKDRV_TYPE_UDP, 0, &empty, &a));
    EXPECT_EQ(ERR_PARAMETER, RouterCalculateNodeAddr(BLKDRV_TYPE_UDP, 10, nullptr, nullptr));

    /* The computed addresses route: subnet 1 and instance 1 get the link addresses back. */
    RTS_UI8 x = 1;
    for (auto &r : {std::pair<const char *, FakeDriver *>{"00 01 10 07", &com}, {"00 01 30 09", &e1}}) {
        Bytes to = Hex(r.first);
        PEER_ADDRESS rx = {PEER_ADDRESS_ABSOLUTE, 0, 2, reinterpret_cast<const RTS_UI16 *>(to.data())};
        EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 0, &x, 1, 0)) << r.first;
        ASSERT_EQ(1u, r.second->sent.size()) << r.first;
        // Compared as std::string because r.first is a char pointer, and == on pointers would not
        // compare the text.
        EXPECT_EQ(r.first == std::string("00 01 10 07") ? "07" : "09",
                  ToHex(r.second->sent[0].to.address, r.second->sent[0].to.nLength));
    }
}
