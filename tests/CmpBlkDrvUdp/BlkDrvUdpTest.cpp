// The UDP block driver: link addresses, slot counts, the local interface, the send function's
// checks and broadcasts, and the order in which a removed slot leaves the router and closes its sockets.
#include "UdpFixture.h"
#include "RouterInternal.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace udptest;

namespace {

// Joins the address bytes as two-digit upper-case hex with a blank before each byte but the first,
// so {0x01, 0x11} gives "01 11". The four chars just hold a blank, two digits and the terminator.
std::string Hex(const NETWORK_ADDRESS &a)
{
    std::string s;
    char b[4];
    for (RTS_UI32 i = 0; i < a.nLength; i++) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", a.address[i]);
        s += b;
    }
    return s;
}

RTS_UI32 Ip(const char *s) { return ntohl(inet_addr(s)); }

// The list's size becomes nLength; the address bytes after it stay zero.
NETWORK_ADDRESS Link(std::initializer_list<RTS_UI8> bytes)
{
    NETWORK_ADDRESS a = {static_cast<RTS_UI32>(bytes.size()), {}};
    int i = 0;
    for (RTS_UI8 b : bytes)
        a.address[i++] = b;
    return a;
}

const RTS_UI8 kDatagram[] = {0xC5, 0x73, 0x40, 0x40, 0x00, 0x11, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00};

} // namespace

TEST(UdpLinkAddress, HostPartAndPortIndexInTheBytesTheHostBitsNeed)
{
    // The port index sits directly above the host bits. For /30, host part 2 and port index 1 give
    // 1 * 4 + 2 = 06. For /1, the host part 40 00 02 09 keeps 31 bits, so port index 3 fills bits
    // 31 and 32: bit 31 turns 40 into C0 and bit 32 becomes the leading 01.
    struct Case {
        const char *what, *ip, *mask;
        RTS_UI32 portIndex, bits;
        const char *link;
    } cases[] = {
        {"/24 node 17 on port index 1", "192.168.1.17", "255.255.255.0", 1, 8, "01 11"},
        {"/24 node 1 on port index 0", "127.0.0.1", "255.255.255.0", 0, 8, "00 01"},
        {"/16 host part", "10.0.2.7", "255.255.0.0", 3, 16, "03 02 07"},
        {"/0: port index in the first byte", "192.0.2.9", "0.0.0.0", 2, 32, "02 C0 00 02 09"},
        {"/1: port index shifted into the first byte", "192.0.2.9", "128.0.0.0", 3, 31, "01 C0 00 02 09"},
        {"/30: one byte", "10.0.0.6", "255.255.255.252", 1, 2, "06"},
    };
    for (const Case &c : cases) {
        // Starts false, so the check below passes only if the function sets it.
        bool valid = false;
        RTS_UI32 hostMask = ~Ip(c.mask);
        RTS_UI32 bits = UdpHostBits(hostMask, &valid);
        EXPECT_TRUE(valid) << c.what;
        EXPECT_EQ(c.bits, bits) << c.what;
        EXPECT_EQ(c.link, Hex(UdpLinkAddress(Ip(c.ip), hostMask, bits, c.portIndex))) << c.what;
    }
    // Starts true this time, to prove that the function clears it. The inverted mask is
    // 0x00FF00FF, whose ones do not form one run from bit 0.
    bool valid = true;
    UdpHostBits(~Ip("255.0.255.0"), &valid);
    EXPECT_FALSE(valid) << "a one bit above a zero bit";
}

TEST_F(UdpTest, SlotCountFollowsMaxInterfaces)
{
    // 20 is cut to 15, no setting gives 10 slots without a log line, and 0 is accepted as it
    // stands.
    struct Case {
        const char *settings;
        RTS_I32 slots;
        int infoLines;
    } cases[] = {{"MaxInterfaces=20", 15, 1}, {"", 10, 0}, {"MaxInterfaces=0", 0, 1}};
    for (const Case &c : cases) {
        Start(c.settings);
        EXPECT_EQ(c.slots, g_udp.nSlots) << c.settings;
        EXPECT_EQ(c.infoLines, CountLogged("Number of interfaces is set to <numitfs>")) << c.settings;
        // Without slots there is no place for the local interface, so the line must be missing for
        // MaxInterfaces=0.
        EXPECT_EQ(c.slots > 0 ? 1 : 0, CountLogged("Network interface <interface>ether local</interface> at router")) << c.settings;
        // The system has to go down before the next case; the counts of one above rely on a log
        // that starts afresh.
        Stop();
    }
}

TEST_F(UdpTest, LocalInterfaceSendsAndRefusesBadDestinations)
{
    Start("");
    // A failed ASSERT inside Start returns from Start alone, so the slot pointer is checked again
    // before it is used.
    ASSERT_NE(nullptr, g_udp.pSlots);
    const UDP_SLOT &s = g_udp.pSlots[0];
    ASSERT_EQ(0x7F000001u, s.ulOwnAddr);
    // 8 host bits plus 2 bits for the four ports make 10 bits, which need two bytes.
    EXPECT_EQ(2, s.usAddrLen);
    EXPECT_EQ(8, s.usHostBits);
    EXPECT_EQ(1, CountLogged("Network interface <interface>ether local</interface> at router <instance>0</instance> registered"));
    EXPECT_EQ(0, CountLogged("reachable from any node"));

    // Port index 1 stands for port 1741, one above the base port 1740 that the driver itself
    // holds.
    int peer = BoundSocket("127.0.0.1", 1741);
    ASSERT_GE(peer, 0);
    /* Node 127.0.0.1 on port index 1 is the link address 01 01. */
    EXPECT_EQ(ERR_OK, BlkDrvUdpSend(0, Link({0x01, 0x01}), kDatagram, sizeof(kDatagram)));
    // Drain goes on reading for a short while after the first datagram, so a second copy would
    // show up as 2.
    EXPECT_EQ(1, Drain(peer, 1000));

    // The local interface takes slot 0 and leaves slot 1 free. The default of 10 slots makes
    // handle 9 the last one, so 10 is the first outside. The all-ones handle would turn into -1 if
    // it were narrowed to a signed index before the range check.
    struct Bad {
        const char *what;
        RTS_UI64 hDriver;
        NETWORK_ADDRESS to;
    } bad[] = {
        {"one-byte destination on a two-byte link", 0, Link({0x01})},
        {"three-byte destination", 0, Link({0x00, 0x01, 0x01})},
        {"free slot", 1, Link({0x01, 0x01})},
        {"handle beyond the slots", 10, Link({0x01, 0x01})},
        {"all-ones handle", ~0ull, Link({0x01, 0x01})},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(ERR_PARAMETER, BlkDrvUdpSend(b.hDriver, b.to, kDatagram, sizeof(kDatagram))) << b.what;
    // A refused send must not put anything on the wire either.
    EXPECT_EQ(0, Drain(peer, 100));
    close(peer);
}

TEST_F(UdpTest, SubnetBroadcastGoesToTheFourPortsOfBroadcastAndOwnAddress)
{
    // The adapter has to exist before the start, as its presence is what keeps the local interface
    // out of the slots.
    ASSERT_TRUE(AddAdapter("udpt0", "192.0.2.1/24"));
    Start("");
    ASSERT_EQ(Ip("192.0.2.1"), g_udp.pSlots[0].ulOwnAddr);
    EXPECT_EQ(0u, g_udp.pSlots[1].ulOwnAddr) << "no local interface next to an adapter";
    EXPECT_EQ(1, CountLogged("UDP block driver reachable from any node on <ipaddress>192.0.2.1</ipaddress>"));
    /* Ports 1741..1743 of every address: each gets the copy to x.y.z.255 and the one to the own address. */
    int ports[3];
    for (int i = 0; i < 3; i++) {
        ports[i] = BoundSocket("0.0.0.0", 1741 + i);
        ASSERT_GE(ports[i], 0);
        int one = 1;
        setsockopt(ports[i], SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    }
    EXPECT_EQ(ERR_OK, BlkDrvUdpSend(0, NETWORK_ADDRESS{0, {}}, kDatagram, sizeof(kDatagram)));
    /* The all-ones link address of the slot's 10 bits is a broadcast as well. */
    EXPECT_EQ(ERR_OK, BlkDrvUdpSend(0, Link({0x03, 0xFF}), kDatagram, sizeof(kDatagram)));
    for (int i = 0; i < 3; i++) {
        // Two broadcasts with two copies each make four datagrams per port.
        EXPECT_EQ(4, Drain(ports[i], 1000)) << "port " << 1741 + i;
        close(ports[i]);
    }
}

/* A removed slot leaves the router before its sockets are closed: at the adapter check and at exit. */
namespace {
// The counters have file scope because the hook is a plain function without a user argument.
int s_closes = 0;
int s_closedWhileRegistered = 0;
// Runs just before a socket is closed and looks up the slot's former router handle. A network that
// is gone or no longer registered is the right order; one that is still registered is counted.
void OnClose(RTS_I32, RTS_UI64 hFormer)
{
    s_closes++;
    ROUTER_NETWORK *p = RouterGetNetwork(hFormer, nullptr);
    if (p != nullptr && p->bRegistered)
        s_closedWhileRegistered++;
}
} // namespace

TEST_F(UdpTest, RemovedSlotLeavesTheRouterBeforeItsSocketsClose)
{
    ASSERT_TRUE(AddAdapter("udpt1", "198.51.100.1/24"));
    // Added second but with the lower address, so the sorted start must put it into slot 0.
    ASSERT_TRUE(AddAdapter("udpt2", "192.0.2.1/24"));
    Start("SortAdaptersAtStartup=1");
    ASSERT_EQ(Ip("192.0.2.1"), g_udp.pSlots[0].ulOwnAddr) << "sorted by address";
    ASSERT_EQ(Ip("198.51.100.1"), g_udp.pSlots[1].ulOwnAddr);
    EXPECT_EQ(1, CountLogged("reachable from any node")) << "one warning for all adapters";
    s_closes = s_closedWhileRegistered = 0;
    // Installed after the start, so the counts cover just the closes from here on.
    g_pfUdpBeforeSocketClose = OnClose;

    ASSERT_TRUE(Sh("ip addr del 198.51.100.1/24 dev udpt1"));
    CheckAdaptersNow();
    EXPECT_EQ(0u, g_udp.pSlots[1].ulOwnAddr);
    // The two-byte destination has the right length, so the refusal comes from the slot being
    // free.
    EXPECT_EQ(ERR_PARAMETER, BlkDrvUdpSend(1, Link({0x00, 0x02}), kDatagram, sizeof(kDatagram)));
    EXPECT_EQ(2, s_closes) << "unicast and broadcast socket";
    EXPECT_EQ(0, s_closedWhileRegistered);

    ASSERT_TRUE(Sh("ip addr add 198.51.100.1/24 dev udpt1"));
    CheckAdaptersNow();
    EXPECT_EQ(Ip("198.51.100.1"), g_udp.pSlots[1].ulOwnAddr) << "the same slot again";

    // The other counter keeps running, so its last check covers the adapter check and the exit
    // together.
    s_closes = 0;
    Stop();
    // Both slots are in use again, with two sockets each.
    EXPECT_EQ(4, s_closes);
    EXPECT_EQ(0, s_closedWhileRegistered);
}

/* The slot's own datagrams (its broadcast to 127.0.0.1:1740 comes back to its own socket) are
   dropped; the same notification from another port of the address is taken. */
TEST_F(UdpTest, OwnDatagramsAreDroppedOthersTaken)
{
    Start("", "0.MainNet.AddressUpdateInterval=1");
    ASSERT_EQ(0x7F000001u, g_udp.pSlots[0].ulOwnAddr);
    ASSERT_EQ(0u, g_udp.pSlots[0].ulPortIndex);
    // The expected address is the parent 0005 followed by the prefix 3 in the top 4 bits and the
    // node's own link address 00 01 in the 12 free bits: 0x3000 + 0x001 = 3001.
    const char *line = "Setting router <instance>0</instance> address to <address>(0005:3001)</address>";
    /* A parent's address notification: parent 00 05, prefix 0x30 of 4 bits, 12 free bits. */
    RTS_UI8 d[50] = {0xC5, 0x0B, 0x40, 0x02, 0x00, 0x10, 0x00, 0x01, 1, 1, 4, 1, 0x00, 0x05};
    // The offsets count from byte 8, so these are bytes 42, 46 and 47 of the 50.
    d[8 + 34] = 0x30;
    d[8 + 38] = 4;
    d[8 + 39] = 12;
    EXPECT_EQ(ERR_OK, BlkDrvUdpSend(0, NETWORK_ADDRESS{0, {}}, d, sizeof(d)));
    // A line that must not appear cannot be polled for, so the test waits a fixed half second.
    usleep(500 * 1000);
    EXPECT_EQ(0, CountLogged(line)) << "the slot's own datagram was taken";

    // The address is the same as the slot's own and just the port differs, so a filter on the
    // address alone would drop this datagram too.
    int peer = BoundSocket("127.0.0.1", 1741);
    ASSERT_GE(peer, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(1740);
    to.sin_addr.s_addr = htonl(0x7F000001u);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(d)), sendto(peer, d, sizeof(d), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    // Polls for up to 40 * 50 ms = 2 s and stops as soon as the line is there.
    for (int i = 0; i < 40 && CountLogged(line) == 0; i++)
        usleep(50 * 1000);
    EXPECT_EQ(1, CountLogged(line));
    close(peer);
}
