// The CAN client block driver against peer nodes on the seam's bus: announces, datagrams delivered
// segmented and as blocks, notifications fetched and routed, busy and failed sends, peers that go
// silent, and the settings that stop or disable channels.
#include "CanClientFixture.h"
#include "CmpRouter.h"
#include "CmpLog.h"

namespace {

using cantest::CanClientTest;
using cantest::g_deliveries;
using rtstest::Bytes;

// Sends datagrams through the driver and checks both its return codes and the lines the peers
// print, and in the other direction has the peers offer datagrams and checks what reaches
// g_deliveries. Pattern makes the payloads and HexOf turns them into the peers' notation, so a
// whole line can be compared. Time limits are tested by moving the fake clock to the last
// millisecond before the limit and then one further. The later fixtures override DriverSettings,
// and those that need no bus also WithBus, to look at channels without peers, refused settings and
// a net that does not open.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<RTS_UI8>(0x30 + i);
    return b;
}

// Two lower-case digits per byte, high half first, as the peers print payloads: Pattern(3) becomes
// "303132".
std::string HexOf(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (RTS_UI8 c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

TEST_F(CanClientTest, AnnouncesAtStartAndEveryTenSeconds)
{
    ASSERT_TRUE(WaitPeer("announce 5"));
    // 9999 ms and then 1 ms add up to exactly the ten-second interval, with cycles run just short
    // of it to show that nothing is sent early.
    rtstest::AdvanceFakeMs(9999);
    Run(5);
    rtstest::AdvanceFakeMs(1);
    ASSERT_TRUE(WaitPeer("announce 5"));
    /* The one before the ten seconds were up would have come first. */
    std::string line;
    EXPECT_FALSE(peers_.TryLine(line)) << line;
}

// Both sides of the switch between the transfer kinds are tried: 21 bytes fill three SDO segments
// of 7 bytes, and one byte more goes as a block.
TEST_F(CanClientTest, TwentyOneBytesGoSegmentedTwentyTwoAsABlock)
{
    ASSERT_EQ(ERR_OK, SendTo({7}, Pattern(21)));
    std::string line;
    ASSERT_TRUE(WaitPeer("download 7", &line));
    EXPECT_EQ("download 7 segmented " + HexOf(Pattern(21)), line);
    // The peer may print its line before the driver has finished the transfer, so the send is
    // repeated until the channel takes it. It is accepted once, as RunUntil stops there.
    ASSERT_TRUE(RunUntil([&] { return SendTo({7}, Pattern(22)) == ERR_OK; }));
    ASSERT_TRUE(WaitPeer("download 7", &line));
    EXPECT_EQ("download 7 block " + HexOf(Pattern(22)), line);
    ASSERT_TRUE(RunUntil([&] { return SendTo({7}, Pattern(512)) == ERR_OK; }));
    ASSERT_TRUE(WaitPeer("download 7", &line));
    EXPECT_EQ("download 7 block " + HexOf(Pattern(512)), line);
}

TEST_F(CanClientTest, NotifiedDatagramsAreFetchedAndRouted)
{
    NODE_ADDRESS host{};
    ASSERT_EQ(ERR_OK, RouterGetHostAddress(nullptr, &host));
    /* The address words as they stand in a datagram. */
    const auto *words = reinterpret_cast<const RTS_UI8 *>(host.address);
    // The address consists of 16-bit words, hence two bytes for each of the nCount words, in
    // memory order.
    const std::string rx = HexOf(Bytes(words, words + 2 * host.nCount));
    // The first number is the node the datagram is meant for: 5 is this driver's own node and 255
    // addresses every node. Both must be fetched and handed to service 64.
    const std::string tail[] = {"5 64 " + rx + " 0007 " + HexOf(Pattern(40)), "255 64 " + rx + " 0007 " + HexOf(Pattern(3))};
    for (const std::string &t : tail) {
        g_deliveries.clear();
        peers_.Say("datagram 7 " + t);
        ASSERT_TRUE(WaitPeer("upload 7"));
        // The upload line shows that the peer was read, not that the router has the datagram yet,
        // so the cycle goes on until it is delivered.
        ASSERT_TRUE(RunUntil([] { return !g_deliveries.empty(); }));
    }
    EXPECT_EQ(Pattern(3), g_deliveries.at(0).payload);
    /* A datagram for another node is not fetched; one for this node from the same peer is. */
    peers_.Say("offer 8 9 " + HexOf(Pattern(8)));
    // Once node 8 is known, the driver has seen the offer. Without this wait, a missing upload
    // could just mean that the frame had not arrived.
    ASSERT_TRUE(RunUntil([&] { return Ch().knownPeers.Test(8); }));
    Run(20);
    EXPECT_FALSE(PeerSaid("upload 8"));
    peers_.Say("offer 8 5 " + HexOf(Pattern(8)));
    ASSERT_TRUE(WaitPeer("upload 8"));
}

TEST_F(CanClientTest, BusyAndFailedSends)
{
    ASSERT_EQ(ERR_OK, SendTo({7}, Pattern(30)));
    // No cycle runs between the two sends, so the first is certainly still pending.
    EXPECT_EQ(ERR_NOBUFFER, SendTo({7}, Pattern(3)));
    struct Case {
        Bytes addr;
        // One byte above the 512 that are accepted, node numbers on either side of 1 to 127, and a
        // valid number that is not a known peer. They fail with ERR_FAILED even though a send to
        // node 7 is pending, so a caller can tell them from a busy channel.
        size_t size;
    } bad[] = {{{7}, 513}, {{0}, 3}, {{128}, 3}, {{9}, 3}};
    for (const Case &c : bad)
        EXPECT_EQ(ERR_FAILED, SendTo(c.addr, Pattern(c.size))) << int(c.addr[0]) << " " << c.size;
    /* A broadcast while one is pending for the known peers: busy. */
    EXPECT_EQ(ERR_OK, SendTo({0xFF}, Pattern(5)));
    EXPECT_EQ(ERR_NOBUFFER, SendTo({0xFF}, Pattern(5)));
    std::string line;
    ASSERT_TRUE(WaitPeer("download 7 block", &line));
    ASSERT_TRUE(WaitPeer("download 7 segmented " + HexOf(Pattern(5))));
    ASSERT_TRUE(RunUntil([&] { return SendTo({0xFF}, Pattern(6)) == ERR_OK; }));
}

TEST_F(CanClientTest, SilentPeersGoTheConfiguredServerStays)
{
    // A notification is enough to make node 8 known, though the settings do not name it.
    peers_.Say("notify 8 0");
    ASSERT_TRUE(RunUntil([&] { return Ch().knownPeers.Test(8); }));
    // At exactly 15000 ms of silence the peer is still kept; it is dropped at 15001.
    rtstest::AdvanceFakeMs(15000);
    Run(3);
    EXPECT_TRUE(Ch().knownPeers.Test(8));
    rtstest::AdvanceFakeMs(1);
    Run(1);
    EXPECT_FALSE(Ch().knownPeers.Test(8));
    EXPECT_EQ(ERR_FAILED, SendTo({8}, Pattern(3)));
    EXPECT_TRUE(Ch().knownPeers.Test(7));
    EXPECT_EQ(ERR_OK, SendTo({7}, Pattern(3)));
    ASSERT_TRUE(WaitPeer("download 7 expedited"));
}

class CanClientNoPeerTest : public CanClientTest {
    std::string DriverSettings() const override { return "NumChannels=1\n0.NodeId=5\n"; }
};

// With no ServerId no peer is known, so a broadcast has nobody to reach and succeeds without
// staying pending: the second is not answered with ERR_NOBUFFER. An empty address counts as a
// broadcast too, while a send to node 7 by number fails.
TEST_F(CanClientNoPeerTest, BroadcastWithoutPeersIsDoneAtOnce)
{
    EXPECT_EQ(ERR_OK, SendTo({0xFF}, Pattern(5)));
    EXPECT_EQ(ERR_OK, SendTo({}, Pattern(5)));
    EXPECT_EQ(ERR_FAILED, SendTo({7}, Pattern(5)));
}

/* Settings that stop or disable channels: no bus needed. */
struct ConfigCase {
    const char *settings;
    RTS_RESULT init3;
    // An empty string means that no log line is checked.
    const char *line;
};

class CanClientConfigTest : public CanClientTest, public ::testing::WithParamInterface<ConfigCase> {
    std::string DriverSettings() const override { return GetParam().settings; }
    bool WithBus() const override { return false; }
};

TEST_P(CanClientConfigTest, Init3)
{
    EXPECT_EQ(GetParam().init3, init3_);
    if (GetParam().line[0] != 0) {
        EXPECT_TRUE(rtstest::LogHas(GetParam().line));
    }
}

// The cases cover no channels at all, a second channel without a node id, a server equal to the
// own node 5, node id 128 just above the range, and a name of 21 letters. The name is logged too,
// yet CH_INIT3 still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Settings, CanClientConfigTest,
    ::testing::Values(ConfigCase{"", ERR_OK, ""},
                      ConfigCase{"NumChannels=2\n0.NodeId=5\n", ERR_PARAMETER,
                                 "BlockDriverCanClient <instance>1</instance>: Invalid NodeID"},
                      ConfigCase{"NumChannels=1\n0.NodeId=5\n0.ServerId=5\n", ERR_PARAMETER,
                                 "BlockDriverCanClient Instance <instance>0</instance>: Wrong ServerID"},
                      ConfigCase{"NumChannels=1\n0.NodeId=128\n", ERR_PARAMETER,
                                 "BlockDriverCanClient <instance>0</instance>: Invalid NodeID"},
                      ConfigCase{"NumChannels=2\n0.NodeId=5\n0.Name=ABCDEFGHIJKLMNOPQRSTU\n1.NodeId=6\n", ERR_OK,
                                 "BlockDriverCanClient Instance <instance>0</instance>: Interface name too long!"}));

class CanClientClosedNetTest : public CanClientTest {
    std::string DriverSettings() const override { return "NumChannels=1\n0.NodeId=5\n0.NetId=3\n"; }
    bool WithBus() const override { return false; }
};

TEST_F(CanClientClosedNetTest, OpenFailureIsLoggedOnceAndRetried)
{
    // The fixture skips opening when WithBus is false, so the first attempt is made here; the
    // cycles that follow must not log the failure again.
    canclient::OpenChannels();
    Run(5);
    int n = 0;
    // The comparison yields 0 or 1, so n counts the exact matches.
    for (const std::string &t : rtstest::LogTexts())
        n += t == "BlockDriverCanClient Instance <instance>0</instance>: Could not open CAN interface on NetID <netid>3</netid>!";
    EXPECT_EQ(1, n);
    // A broadcast fails while the net is closed, unlike on an open net without peers, where it
    // succeeds.
    EXPECT_EQ(ERR_FAILED, SendTo({0xFF}, Pattern(5)));
    EXPECT_EQ(nullptr, Ch().hCan);
}

} // namespace
