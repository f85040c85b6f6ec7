// The TCP block driver between loopback peers and a fake second interface of the router: blocks in
// both directions with their address correction, refused blocks, client connects on demand, the
// send results, the idle time-out with the peer memory, the server limit and the start-up warning.
#include "TcpFixture.h"
#include "CmpMemPool.h"

#include <algorithm>

using namespace tcptest;

namespace {

std::string PortHex(RTS_UI16 port)
{
    char b[8];
    snprintf(b, sizeof(b), "%02X %02X", port >> 8, port & 0xFF);
    return b;
}

/* The receiver and sender words of a datagram as hex. */
std::pair<std::string, std::string> Addresses(const Bytes &d)
{
    // On failure both words come back as "?", which no hex text equals, so the comparison in the
    // test fails visibly. The address length counts words of two bytes, hence the doubling.
    PEER_ADDRESS rx, tx;
    if (RouterGetBlkAddresses(d.data(), static_cast<RTS_UI32>(d.size()), &rx, &tx, nullptr) != ERR_OK)
        return {"?", "?"};
    auto words = [](const PEER_ADDRESS &a) {
        const auto *p = reinterpret_cast<const RTS_UI8 *>(a.pAddress);
        return ToHex(Bytes(p, p + 2 * a.nCount));
    };
    return {words(rx), words(tx)};
}

const char *kLocal = "EnableServer=1\nLocalAccessOnly=1\n";

class BlkDrvTcp : public TcpTest {
protected:
    void StartLocal(const std::string &extra = "")
    {
        // The port is chosen before the start because it goes into the settings, and it is kept
        // for Accepted to connect to. Each line in extra must bring its own line break.
        port = FreePort();
        Start(std::string(kLocal) + "ListenPort=" + std::to_string(port) + "\n" + extra);
    }
    /* Connects a peer and waits until the driver accepted it (counted before the connect: the
       driver's task may accept before the connect returns here). */
    void Accepted(Peer &peer)
    {
        const size_t before = Connections();
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(Pump([&] { return Connections() > before; }));
    }
    RTS_UI16 port = 0;
};

TEST_F(BlkDrvTcp, BlockFromPeerReachesTheOtherLinkAndTheAnswerComesBackOnTheSameConnection)
{
    // The second round sends every byte on its own with driver passes in between, so header and
    // body must be put together from fragments.
    for (bool byteWise : {false, true}) {
        SCOPED_TRACE(byteWise ? "one byte at a time" : "whole block");
        StartLocal();
        Peer peer;
        ASSERT_NO_FATAL_FAILURE(Accepted(peer));
        const RTS_UI16 p = peer.LocalPort();
        const Bytes request = Datagram(Hex("AAAA BBBB CCCC 0101"), Hex("1111 2222 3333"));
        const Bytes block = Block(request);
        if (byteWise) {
            for (RTS_UI8 b : block) {
                peer.Send(Bytes{b});
                PumpFor(2);
            }
        } else {
            peer.Send(block);
        }
        ASSERT_TRUE(Pump([] { return !g_fake.sent.empty(); }));
        ASSERT_EQ(1u, g_fake.sent.size());
        EXPECT_EQ("01 01", ToHex(Bytes(g_fake.sent[0].to.address, g_fake.sent[0].to.address + g_fake.sent[0].to.nLength)));
        auto [rx, tx] = Addresses(g_fake.sent[0].data);
        // The receiver came in as AAAA BBBB CCCC 0101. Its first three words, as long as an
        // address on the TCP link, have been taken off, and 0101 is left for the fake link.
        EXPECT_EQ("01 01", rx);
        EXPECT_EQ("00 01 10 00 " + PortHex(p) + " 7F 00 00 01", tx);

        /* The answer of the node behind the fake link. */
        const Bytes answer = Datagram(Hex("0001 1000" + PortHex(p) + "7F00 0001"), Hex("0101"), Hex("CAFE"));
        ASSERT_EQ(ERR_OK, g_fake.Receive(answer, Hex("0101")));
        Bytes header = peer.Read(8);
        ASSERT_EQ(8u, header.size());
        // Compares raw bytes instead of the constant, which pins down the byte order on the wire
        // as well.
        EXPECT_EQ("00 01 17 E8", ToHex(Bytes(header.begin(), header.begin() + 4)));
        const RTS_UI32 len = BlkDrvTcpGetU32(header.data() + 4);
        ASSERT_GT(len, 8u);
        // The length in the header includes the 8 header bytes.
        Bytes d = peer.Read(len - 8);
        ASSERT_EQ(len - 8, d.size());
        auto [arx, atx] = Addresses(d);
        EXPECT_EQ(PortHex(p) + " 7F 00 00 01", arx);
        // On the way out the sender 0101 gets the driver's own port and address in front, so the
        // peer sees a path through this connection.
        EXPECT_EQ(PortHex(port) + " 7F 00 00 01 01 01", atx);
        EXPECT_EQ("CA FE", ToHex(Bytes(d.end() - 2, d.end())));
        Stop();
        // Reset only after Stop, because the exit hook needs the handle in g_fake to unregister
        // the link.
        g_fake = FakeLink{};
    }
}

TEST_F(BlkDrvTcp, BadBlocksCloseTheConnectionWithTheirEntryAndDeliverNothing)
{
    const Bytes good = Datagram(Hex("AAAA BBBB CCCC 0101"), Hex("1111 2222 3333"));
    // Each row breaks one rule. Length 8 is a header without content, and 521 is one more than the
    // largest block of 520. The short receiver has one word and the short sender two, where three
    // are needed. In the last row the byte 33 announces three words for each address, 12 bytes,
    // but only four follow.
    struct Case {
        const char *name;
        Bytes block;
        std::string entry;
    } cases[] = {
        {"magic", Block(good, 0xE8170101u), "Check of MagicTag failed, received tag: <tag>0xE8170101</tag>, synchronization lost"},
        {"length 8", Block(good, BLKDRV_TCP_MAGIC, 8), "Invalid receive message length: <length>8</length>"},
        {"length 521", Block(good, BLKDRV_TCP_MAGIC, 521), "Invalid receive message length: <length>521</length>"},
        {"short receiver", Block(Datagram(Hex("0101"), Hex("1111 2222 3333"))), "Receive failed in CorrectAdresses(), <result>1</result>"},
        {"short sender", Block(Datagram(Hex("AAAA BBBB CCCC 0101"), Hex("1111 2222"))),
         "Receive failed in CorrectAdresses(), <result>1</result>"},
        {"no datagram", Block(Hex("C5 7B 40 40 00 33 00 00 00 00")), "Receive failed in CorrectAdresses(), <result>1</result>"},
    };
    // The last three rows expect the same log text, so the trace name is what tells them apart in
    // a failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartLocal();
        Peer peer;
        ASSERT_NO_FATAL_FAILURE(Accepted(peer));
        peer.Send(c.block);
        ASSERT_TRUE(Pump([&] { return Logged(c.entry); }));
        ASSERT_TRUE(Pump([&] { return Connections() == 0; }));
        EXPECT_TRUE(peer.Closed());
        EXPECT_TRUE(g_fake.sent.empty());
        Stop();
        g_fake = FakeLink{};
    }
}

TEST_F(BlkDrvTcp, LargestBlockCarries512Bytes)
{
    StartLocal();
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(Accepted(peer));
    // The 20 bytes are 6 of fixed header, 8 of receiver and 6 of sender, which needs no padding.
    // That leaves 492 bytes of payload.
    Bytes d = Datagram(Hex("AAAA BBBB CCCC 0101"), Hex("1111 2222 3333"), Bytes(512 - 20, 0x5A));
    ASSERT_EQ(512u, d.size());
    Bytes block = Block(d);
    ASSERT_EQ(520u, block.size());
    peer.Send(block);
    ASSERT_TRUE(Pump([] { return !g_fake.sent.empty(); }));
    // The size stays the same after the address correction: receiver and sender now take 2 and 10
    // bytes, and with the 6 fixed ones and two of padding that is 20 again.
    EXPECT_EQ(512u, g_fake.sent[0].data.size());
    EXPECT_EQ(1u, Connections());
}

TEST_F(BlkDrvTcp, DatagramForUnknownPeerConnectsAndSendsItFramedAndASecondOneWaits)
{
    StartLocal();
    Peer server;
    const RTS_UI16 target = FreePort();
    ASSERT_TRUE(server.Listen(target));
    const std::string to = "0001 1000" + PortHex(target) + "7F00 0001";
    ASSERT_EQ(ERR_OK, g_fake.Receive(Datagram(Hex(to), Hex("0101"), Hex("11")), Hex("0101")));
    // Handed over before any driver pass or Accept, so it has to wait behind the first one and not
    // get lost or open a second connection.
    ASSERT_EQ(ERR_OK, g_fake.Receive(Datagram(Hex(to), Hex("0101"), Hex("22")), Hex("0101")));
    // The system completes the handshake for a listening socket by itself, so the driver's connect
    // does not depend on this call.
    ASSERT_TRUE(server.Accept());
    // The last byte of each datagram is its payload, so this loop also checks that the order is
    // kept.
    for (const char *payload : {"11", "22"}) {
        PumpFor(5);
        Bytes header = server.Read(8);
        ASSERT_EQ(8u, header.size());
        EXPECT_EQ(BLKDRV_TCP_MAGIC, BlkDrvTcpGetU32(header.data()));
        Bytes d = server.Read(BlkDrvTcpGetU32(header.data() + 4) - 8);
        EXPECT_EQ(payload, ToHex(Bytes(d.end() - 1, d.end())));
    }
    char text[128];
    snprintf(text, sizeof(text), "Connected to address <ipaddress>127.0.0.1</ipaddress>, port <port>%u</port>", target);
    EXPECT_TRUE(Logged(text));
    EXPECT_EQ(1u, Connections());
}

TEST_F(BlkDrvTcp, SecondDatagramDuringTheConnectIsBusy)
{
    StartLocal();
    Peer server;
    const RTS_UI16 target = FreePort();
    ASSERT_TRUE(server.Listen(target));
    const Bytes d = Datagram(Hex("0101"), Hex("0001"));
    NETWORK_ADDRESS to = Link(Hex(PortHex(target) + "7F000001"));
    ASSERT_EQ(ERR_OK, BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, to, d.data(), static_cast<RTS_UI32>(d.size())));
    auto *conn = static_cast<TCP_CONNECTION *>(MemPoolGetFirstBlock(g_tcp.hConnPool, nullptr));
    ASSERT_NE(nullptr, conn);
    // A connect over loopback may finish inside the first call. Then nothing is pending and there
    // is no busy result to check.
    if (conn->ulState == BLKDRV_TCP_STATE_CONNECTING) {
        EXPECT_EQ(ERR_NOBUFFER, BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, to, d.data(), static_cast<RTS_UI32>(d.size())));
    }
}

TEST_F(BlkDrvTcp, RefusedConnectIsReportedAsFailedNotConnected)
{
    StartLocal();
    const RTS_UI16 target = FreePort(); /* nobody listens there */
    const Bytes d = Datagram(Hex("0101"), Hex("0001"));
    NETWORK_ADDRESS to = Link(Hex(PortHex(target) + "7F000001"));
    // The result is left open, because a refused connect may show up in this call or only in a
    // later pass.
    BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, to, d.data(), static_cast<RTS_UI32>(d.size()));
    ASSERT_TRUE(Pump([&] { return Connections() == 0; }));
    char text[128];
    snprintf(text, sizeof(text), "Connected to address <ipaddress>127.0.0.1</ipaddress>, port <port>%u</port>", target);
    EXPECT_FALSE(Logged(text));
    snprintf(text, sizeof(text), "Connect to address <ipaddress>127.0.0.1</ipaddress>, port <port>%u</port> failed", target);
    // Kept in a variable because the buffer is used again for the second text. The failure may be
    // logged as "Connect to" or as "Connect call to", depending on when it is noticed.
    bool failed = Logged(text);
    snprintf(text, sizeof(text), "Connect call to address <ipaddress>127.0.0.1</ipaddress>, port <port>%u</port> failed", target);
    EXPECT_TRUE(failed || Logged(text));
}

TEST_F(BlkDrvTcp, SendResults)
{
    port = FreePort();
    Start("EnableServer=1\nPeerAddress=10.0.0.5\nListenPort=" + std::to_string(port) + "\n");
    const Bytes d = Datagram(Hex("0101"), Hex("0001"));
    const RTS_UI32 n = static_cast<RTS_UI32>(d.size());
    struct Case {
        const char *name;
        RTS_UI64 handle;
        Bytes to;
        RTS_RESULT result;
    } cases[] = {
        {"broadcast", BLKDRV_TCP_DRIVER_HANDLE, {}, ERR_OK},
        {"all ones", BLKDRV_TCP_DRIVER_HANDLE, Hex("FFFF FFFF FFFF"), ERR_OK},
        {"foreign handle", 1, Hex("2DDF 0A00 0005"), ERR_PARAMETER},
        {"length 3", BLKDRV_TCP_DRIVER_HANDLE, Hex("2DDF0A"), ERR_PARAMETER},
        {"banned peer", BLKDRV_TCP_DRIVER_HANDLE, Hex("2DDF 0A00 0006"), ERR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, BlkDrvTcpSend(c.handle, Link(c.to), d.data(), n));
    }
    EXPECT_TRUE(Logged("Connect to banned address <ipaddress>10.0.0.6</ipaddress> port <port>11743</port> suppressed"));
    // None of the rows may leave a connection behind, not even those that return ERR_OK.
    EXPECT_EQ(0u, Connections());
    // One byte above the limit of 512. The address is the permitted one, so only the size can
    // cause the error.
    Bytes big(513, 0);
    EXPECT_EQ(ERR_PARAMETER, BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, Link(Hex("2DDF 0A00 0005")), big.data(), 513));
}

TEST_F(BlkDrvTcp, WithoutClientDatagramsToUnconnectedPeersFail)
{
    port = FreePort();
    Start(std::string(kLocal) + "EnableClient=0\nListenPort=" + std::to_string(port) + "\n");
    EXPECT_TRUE(Logged("Client is disabled"));
    const Bytes d = Datagram(Hex("0101"), Hex("0001"));
    // No peer has connected, so the driver would have to open the connection itself, which the
    // settings forbid.
    EXPECT_EQ(ERR_FAILED, BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, Link(Hex("2DDF 7F00 0001")), d.data(), static_cast<RTS_UI32>(d.size())));
}

TEST_F(BlkDrvTcp, SilentConnectionTimesOutAfterAThirdAndItsAddressIsRefusedForTheTimeOut)
{
    StartLocal("InactivityTimeout=3\n");
    Peer silent;
    ASSERT_NO_FATAL_FAILURE(Accepted(silent));
    const RTS_UI16 oldPort = silent.LocalPort();
    // A connection that has never carried a block gets a third of the time-out, 1000 ms of the
    // 3000. At 999 ms it is still there, and the step of 2 ms below takes it to 1001.
    AdvanceMs(999);
    PumpFor(3);
    EXPECT_EQ(1u, Connections());
    AdvanceMs(2);
    ASSERT_TRUE(Pump([&] { return Connections() == 0; }));
    char text[128];
    snprintf(text, sizeof(text), "Connection to <ipaddress>127.0.0.1</ipaddress>, port <port>%u</port> closed by timeout", oldPort);
    EXPECT_TRUE(Logged(text));
    EXPECT_TRUE(silent.Closed());

    /* Within the time-out: closed at accept; datagrams to the old port fail without a connect. */
    Peer again;
    // Succeeds although the driver will refuse the peer, since the system completes the handshake
    // before the driver accepts. The new socket has another port than the silent one, so the
    // refusal goes by the IP address.
    ASSERT_TRUE(again.Connect(port));
    EXPECT_TRUE(Pump([&] { return again.Closed(10); }));
    EXPECT_EQ(0u, Connections());
    const Bytes d = Datagram(Hex("0101"), Hex("0001"));
    EXPECT_EQ(ERR_FAILED, BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, Link(Hex(PortHex(oldPort) + "7F000001")), d.data(),
                                        static_cast<RTS_UI32>(d.size())));
    EXPECT_EQ(0u, Connections());

    /* After it: accepted again. */
    AdvanceMs(3001);
    Peer later;
    ASSERT_NO_FATAL_FAILURE(Accepted(later));
    EXPECT_EQ(1u, Connections());
}

TEST_F(BlkDrvTcp, ConnectionWithTrafficStaysOpenForTheWholeTimeOut)
{
    StartLocal("InactivityTimeout=3\n");
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(Accepted(peer));
    peer.Send(Block(Datagram(Hex("AAAA BBBB CCCC 0101"), Hex("1111 2222 3333"))));
    // Once a block has come through, the full 3000 ms apply: the connection is still open at 2999
    // ms and closes after 3001 ms.
    ASSERT_TRUE(Pump([] { return !g_fake.sent.empty(); }));
    AdvanceMs(2999);
    PumpFor(3);
    EXPECT_EQ(1u, Connections());
    AdvanceMs(2);
    ASSERT_TRUE(Pump([&] { return Connections() == 0; }));
}

TEST_F(BlkDrvTcp, ServerLimit)
{
    StartLocal("MaxServerConnections=1\n");
    Peer first, second;
    ASSERT_NO_FATAL_FAILURE(Accepted(first));
    // The connect itself works even over the limit. The refusal shows only afterwards, in the log
    // entry and in the closed socket.
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(Pump([&] { return Logged("Server limit of <instances>1</instances> instances reached"); }));
    EXPECT_TRUE(second.Closed());
    EXPECT_EQ(1u, Connections());
}

TEST_F(BlkDrvTcp, ServerConnectionsDefaultFromTheChannelServer)
{
    struct Case {
        // With -1 the channel function is not exported and the driver falls back to 5. With 7
        // channels it allows 8, one more than that. The peer table has twice as many places, 10
        // and 16.
        RTS_I32 channels;
        RTS_UI16 expected;
    } cases[] = {{-1, 5}, {7, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channels);
        // Has to be set before the start, because the exports are registered from it while the
        // manager comes up.
        g_maxChannels = c.channels;
        StartLocal();
        EXPECT_EQ(c.expected, g_tcp.usMaxServer);
        EXPECT_EQ(2u * c.expected, g_tcp.nPeers);
        Stop();
    }
}

TEST_F(BlkDrvTcp, OpenServerWarnsOnce)
{
    struct Case {
        // Only a server that neither names a peer nor is limited to local access gives the
        // warning.
        std::string settings;
        bool warns;
    } cases[] = {
        {"EnableServer=1\nNetworkAdapter.0=127.0.0.1\n", true},
        {"EnableServer=1\nNetworkAdapter.0=127.0.0.1\nPeerAddress=127.0.0.1\n", false},
        {"EnableServer=1\nLocalAccessOnly=1\n", false},
        {"EnableServer=0\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        const RTS_UI16 p = FreePort();
        Start(c.settings + "ListenPort=" + std::to_string(p) + "\n");
        std::vector<std::string> log = Log();
        char text[96];
        snprintf(text, sizeof(text), "TCP server on port <port>%u</port> accepts any peer", p);
        // Counts the entries instead of searching for one, so a repeated warning fails as well.
        EXPECT_EQ(c.warns ? 1 : 0, std::count(log.begin(), log.end(), std::string(text)));
        Stop();
    }
}

TEST_F(BlkDrvTcp, OwnLinkAddressCarriesPortZeroWithoutServer)
{
    Start("EnableServer=0\nipaddress=192.0.2.7\n");
    EXPECT_TRUE(Logged("Server is disabled"));
    EXPECT_TRUE(Logged("Local network address: <ipaddress>192.0.2.7</ipaddress>"));
    // The first two bytes are the port, zero as there is no listening socket, and C0 00 02 07 is
    // 192.0.2.7.
    EXPECT_EQ("00 00 C0 00 02 07", ToHex(Bytes(g_tcp.ownLink.address, g_tcp.ownLink.address + 6)));
}

TEST_F(BlkDrvTcp, FullSocketNeverDuplicatesABlock)
{
    StartLocal();
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(Accepted(peer));
    const RTS_UI16 p = peer.LocalPort();
    // This is the address of the peer accepted above, so the blocks use that connection and no new
    // one is opened.
    NETWORK_ADDRESS to = Link(Hex(PortHex(p) + "7F000001"));
    /* The peer reads nothing until the driver reports busy. */
    int accepted = 0;
    for (int i = 0; i < 100000; i++) {
        // Every payload byte is the block's number modulo 256, which lets the reader below
        // recognise each block by its last byte.
        Bytes d = Datagram(Hex("0101"), Hex("0001"), Bytes(480, static_cast<RTS_UI8>(i)));
        RTS_RESULT r = BlkDrvTcpSend(BLKDRV_TCP_DRIVER_HANDLE, to, d.data(), static_cast<RTS_UI32>(d.size()));
        if (r == ERR_NOBUFFER)
            break;
        ASSERT_EQ(ERR_OK, r);
        // Counts only blocks the driver took with ERR_OK. The one refused as busy must not turn up
        // at the peer.
        accepted++;
    }
    ASSERT_LT(accepted, 100000);
    int received = 0;
    for (;;) {
        CmpBlkDrvTcp__HookFunction(CH_COMM_CYCLE, 0, 0); /* sends the rest of the pending block */
        // Reading makes room in the socket. When no full header arrives within 300 ms, everything
        // has been delivered.
        Bytes header = peer.Read(8, 300);
        if (header.size() < 8)
            break;
        ASSERT_EQ(BLKDRV_TCP_MAGIC, BlkDrvTcpGetU32(header.data()));
        Bytes d = peer.Read(BlkDrvTcpGetU32(header.data() + 4) - 8);
        // A block sent twice, left out or cut off would shift this sequence or break the magic
        // check above.
        ASSERT_EQ(static_cast<RTS_UI8>(received), d.back());
        received++;
    }
    EXPECT_EQ(accepted, received);
}

} // namespace
