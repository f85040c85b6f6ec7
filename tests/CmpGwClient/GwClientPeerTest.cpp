// The gateway client over its TCP driver against the independent gateway peer: accepted versions,
// what an old gateway gets, node records of every layout and their checks, silent gateways, the
// reply buffer sizes of a send, channel replies and an oversized reply header.
#include "GwClientFixture.h"
#include "SysEvent.h"

#include <string.h>

#include <chrono>
#include <thread>

using namespace gwctest;

namespace {

// Each test holds one peer at a time. SetUp has the client and its pump running before the test
// body starts, so a test only needs Open() to get a connection, and the peer's list of requests
// shows what the client really sent.
class GwClientPeer : public GwClientTest {
protected:
    /* Connects to the peer started with the arguments; the connect's result. */
    RTS_RESULT Open(const std::vector<std::string> &args, RTS_HANDLE *ph, RTS_UI32 ulTimeout = 0)
    {
        // The new peer is constructed before the assignment destroys the old one, so a test that
        // calls Open() in a loop has two peers for a moment and each needs its own port.
        peer_ = std::make_unique<Peer>(args);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns the connect's result.
        EXPECT_NE(0, peer_->port);
        return ConnectTcp(peer_->port, ph, ulTimeout);
    }
    // Only valid after Open(); before that the pointer is empty.
    Peer &peer() { return *peer_; }

    /* Skips the handshake requests the peer printed. */
    void SkipHandshake()
    {
        // Both reads go into the same r, so the check on sub looks at the second request. Requests
        // are handed out in the order they arrived, so this must run before a test reads its own
        // first request, though it may run long after the connect.
        WireRequest r;
        ASSERT_TRUE(peer_->NextRequest(&r));
        ASSERT_TRUE(peer_->NextRequest(&r));
        EXPECT_EQ(2, r.sub);
    }

    /* Runs a resolve-all to its end; its result. */
    RTS_RESULT ResolveAll(RTS_HANDLE h, int generation)
    {
        GW_ASYNC_RESULT a = {};
        // Any generation other than 3 or 2 selects the first form. Only the third form takes a
        // time-out, and it gets 0 here.
        RTS_RESULT r = generation == 3   ? GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, Node3, &a)
                       : generation == 2 ? GWClientBeginIncrementalResolveAllNodes2(h, nullptr, Node2, &a)
                                         : GWClientBeginIncrementalResolveAllNodes(h, nullptr, Node1, &a);
        // Without ERR_PENDING nothing is left to collect, so the begin's own result is the final
        // one.
        if (r != ERR_PENDING)
            return r;
        // The record is a local of this function, so the request has to be ended here, before the
        // record goes out of scope.
        return GWClientEndIncrementalResolveAllNodes(&a);
    }

    void SetUp() override
    {
        GwClientTest::SetUp();
        // A skip in the base SetUp only returns from that function; without this check the client
        // would be started in a skipped test.
        if (IsSkipped())
            return;
        Start();
        StartPump();
    }

    // Does nothing when the test opened no peer, since resetting an empty pointer is harmless.
    void ReleasePeers() override { peer_.reset(); }

    std::unique_ptr<Peer> peer_;
};

} // namespace

TEST_F(GwClientPeer, AcceptsTheThreeVersionsAndDropsOthersWith4)
{
    // "1.5" lies between two accepted versions, so it shows that the client compares with single
    // versions and not with a range.
    struct Case {
        const char *version;
        RTS_RESULT expected;
    } cases[] = {{"0.5", ERR_OK}, {"1.0", ERR_OK}, {"2.0", ERR_OK}, {"1.5", ERR_VERSION}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        RTS_HANDLE h = nullptr;
        EXPECT_EQ(c.expected, Open({"--version", c.version}, &h));
        if (c.expected == ERR_OK) {
            EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
        }
        // For the accepted versions the disconnect above closes the connection; for "1.5" the
        // client has to close it itself, as the test gets no usable handle.
        EXPECT_TRUE(peer().WaitClosed()) << "the connection is closed either way";
    }
}

TEST_F(GwClientPeer, OldGatewayGetsTheOldPayloadsAndRecords)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({"--version", "1.0"}, &h));
    SkipHandshake();
    GW_ASYNC_RESULT a = {};
    // The time-out of 1000 is what a 1.0 gateway cannot take: SilentGatewayOfVersion1IsNotTimedOut
    // makes the same call with 0 and gets ERR_PENDING. The refusal comes at once, so the record is
    // free for reuse below.
    EXPECT_EQ(ERR_GW_ARGUMENT_2_0, GWClientBeginIncrementalResolveAllNodes3(h, 1000, nullptr, Node3, &a));
    EXPECT_EQ(ERR_OK, ResolveAll(h, 2));
    WireRequest r;
    // The first request behind the handshake is expected to be the one from ResolveAll, so the
    // refused call before it must not have sent any.
    ASSERT_TRUE(peer().NextRequest(&r));
    EXPECT_EQ(0x101, r.group);
    EXPECT_EQ(1, r.sub);
    EXPECT_EQ(rtstest::Hex("00"), r.data) << "one 0 byte and no time-out";
    ASSERT_EQ(1u, Nodes().size());
    EXPECT_EQ(2, Nodes()[0].generation);
    EXPECT_EQ(u"plc-a", Nodes()[0].node);
    EXPECT_EQ(u"maker-a", Nodes()[0].vendor);
    EXPECT_EQ(0x1000u, Nodes()[0].targetType);
    EXPECT_EQ(0x1234u, Nodes()[0].targetId);
    EXPECT_EQ(0x03050000u, Nodes()[0].targetVersion);

    /* a resolve by name is answered in the 0.5 layout and reported as version 5 */
    Nodes().clear();
    ASSERT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveName3(W(u"plc-a").data(), h, 0, 0, nullptr, Node3, &a));
    // The refused adjustment must leave the request itself pending; the End call below still
    // collects it with ERR_OK.
    EXPECT_EQ(ERR_GW_NEEDS_2_0, GWClientAdjustIncrementalResolveNameTimeout(100, &a));
    EXPECT_EQ(ERR_OK, GWClientEndIncrementalResolveName(&a));
    ASSERT_TRUE(peer().NextRequest(&r));
    EXPECT_EQ(2, r.sub);
    // Two zero bytes, then "plc-a" in 16-bit characters, low byte first, with its terminator: 2 +
    // 5 * 2 + 2 = 14 bytes.
    Bytes name = rtstest::Hex("00 00 70 00 6C 00 63 00 2D 00 61 00 00 00");
    EXPECT_EQ(name, r.data);
    ASSERT_EQ(1u, Nodes().size());
    // A reference into the shared list, so the list must not be cleared or extended before the
    // last check on n.
    const NodeSeen &n = Nodes()[0];
    EXPECT_EQ(3, n.generation);
    EXPECT_EQ(5u, n.info.dwGatewayVersion);
    EXPECT_EQ(0xFF, n.info.byFlags);
    EXPECT_EQ(0x1234u, n.info.dwTargetId);
    // The resolve-all above reported type 0x1000 and vendor "maker-a" for the same target id; here
    // the type is 0 and the vendor, serial and additional data are empty, while the callback is
    // still the third generation's.
    EXPECT_EQ(0u, n.info.dwTargetType);
    EXPECT_EQ(0x11u, n.info.dwNodeInfoField);
    EXPECT_EQ(u"device-a", n.device);
    EXPECT_EQ(u"", n.vendor);
    EXPECT_EQ("", n.serial);
    EXPECT_TRUE(n.additional.empty());
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

TEST_F(GwClientPeer, Version2RecordsReachEveryCallbackGeneration)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({"--version", "2.0"}, &h));
    // The order of these three calls fixes the indexes used below: Nodes()[0] is from generation
    // 3, [1] from generation 2 and [2] from generation 1.
    ASSERT_EQ(ERR_OK, ResolveAll(h, 3));
    ASSERT_EQ(ERR_OK, ResolveAll(h, 2));
    ASSERT_EQ(ERR_OK, ResolveAll(h, 1));
    ASSERT_EQ(3u, Nodes().size());
    const NodeSeen &n = Nodes()[0];
    EXPECT_EQ(0x20000u, n.info.dwGatewayVersion);
    EXPECT_EQ(0xA5A5u, n.info.dwAttributes);
    EXPECT_EQ(1, n.info.byFlags);
    EXPECT_EQ(0x42, n.info.wExtra);
    EXPECT_EQ(2, n.info.wBlkDrvType);
    EXPECT_EQ(0x0400, n.info.wNsReplyVersion);
    EXPECT_EQ("SN-1", n.serial);
    EXPECT_EQ(rtstest::Hex("01 02 03"), n.additional);
    EXPECT_EQ(u"maker-a", n.vendor);
    ASSERT_EQ(1u, n.addr.size());
    EXPECT_EQ(0x0201, n.addr[0]);
    EXPECT_EQ(0x1234u, Nodes()[1].targetId);
    EXPECT_EQ(1, Nodes()[2].generation);
    EXPECT_EQ(0x1234u, Nodes()[2].targetId) << "the target id of the 2.0 record (offset 76)";
    WireRequest r;
    // The requests have been waiting since the connect, so the one read after the handshake is
    // that of the generation 3 resolve.
    SkipHandshake();
    ASSERT_TRUE(peer().NextRequest(&r));
    EXPECT_EQ(rtstest::Hex("00 00 00 00 00 00 00 00"), r.data) << "8 bytes, time-out 0";
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

TEST_F(GwClientPeer, NodeRecordsFailingACheckEndTheirReplysDelivery)
{
    struct Case {
        const char *records;
        // A count of 0 means that the good record is withheld too: delivery stops at the first
        // failed check instead of skipping one record. A count of 2 means that both passed.
        size_t delivered; /* of the corrupt record and the good one behind it */
    } cases[] = {{"too_long", 0}, {"unterminated", 0}, {"words16", 0}, {"len84_reversed", 0}, {"reversed_valid", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        // The list is shared by all cases; without this the count would include nodes of the
        // previous one.
        Nodes().clear();
        RTS_HANDLE h = nullptr;
        ASSERT_EQ(ERR_OK, Open({"--version", "1.0", "--records", c.records}, &h));
        EXPECT_EQ(ERR_OK, ResolveAll(h, 2)) << "the resolve itself ends normally";
        EXPECT_EQ(c.delivered, Nodes().size());
        EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
        peer().WaitClosed();
    }
}

TEST_F(GwClientPeer, SilentGatewayOfVersion2TimesOutWith460)
{
    // The fake clock has to be running before the connect, so that the connection's times and the
    // later advance come from the same clock.
    rtstest::StartFakeClock();
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({"--version", "2.0", "--silent"}, &h, 5000));
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, Node3, &a));
    // One millisecond past the 5000 given to Open(), and no real waiting is needed.
    rtstest::AdvanceFakeMs(5001);
    EXPECT_EQ(ERR_GW_INACTIVITY, GWClientEndIncrementalResolveAllNodes(&a));
    // The time-out ends the whole connection and not just the request, so the handle is already
    // invalid and the peer sees the close without a disconnect.
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h));
    EXPECT_TRUE(peer().WaitClosed());
}

TEST_F(GwClientPeer, SilentGatewayOfVersion1IsNotTimedOut)
{
    rtstest::StartFakeClock();
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({"--version", "1.0", "--silent"}, &h, 5000));
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginIncrementalResolveAllNodes3(h, 0, nullptr, Node3, &a));
    // Twelve times the connection's time-out of 5000, so a client that applied it to a 1.0 gateway
    // would have given up by now.
    rtstest::AdvanceFakeMs(60000);
    /* the pump's cycles see the advanced clock */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RTS_UI16 st = 0;
    // ERR_OK shows that the request is still known and has not been ended by the time-out.
    EXPECT_EQ(ERR_OK, GWClientGetRequestStatus(&a, &st, nullptr, nullptr, nullptr));
    // The disconnect comes before the End call, because no reply will ever arrive to complete the
    // request. Afterwards the record refers to a connection that is gone.
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientEndIncrementalResolveAllNodes(&a));
}

TEST_F(GwClientPeer, ChannelAndSendWithReplyBufferSizes)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({}, &h));
    RTS_UI16 addr[2] = {0x0201, 0x0403};
    GW_CHANNEL_PARAMETERS cp = {60000, {'t', 'e', 's', 't', 0}};
    RTS_HANDLE ch = nullptr;
    RTS_UI32 size = 0;
    // 9 is neither of the values a flag would have, so the 0 checked below proves that the call
    // wrote it.
    RTS_UI8 big = 9;
    ASSERT_EQ(ERR_OK, GWClientBeginOpenChannel(h, addr, 2, &cp, &ch, &size, &big, nullptr));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(7), ch);
    // The size handed back is 50000 although 60000 was asked for, so callers must use the returned
    // value.
    EXPECT_EQ(50000u, size);
    EXPECT_EQ(0, big);
    SkipHandshake();
    WireRequest r;
    ASSERT_TRUE(peer().NextRequest(&r));
    // The address count 2 and the bytes 01 02 03 04 are followed by zeros that fill the address
    // area. 60 EA 00 00 is 60000 with the low byte first, then comes "test" in 16-bit characters,
    // again padded with zeros.
    EXPECT_EQ(rtstest::Hex("00 00 00 00 02 00 01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                           "60 EA 00 00 74 00 65 00 73 00 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                           "00 00 00 00 00 00 00 00 00 00"),
              r.data);

    RTS_UI8 req[5] = {1, 2, 3, 4, 5};
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, ch, req, 5, nullptr, &a));
    RTS_UI8 buf[5] = {};
    // The array has 5 bytes but only 4 are offered. The first End call fails and raises dwSize to
    // 5, which the array can really hold, so the second call with the same rb and record gets the
    // reply.
    GW_REPLY_BUFFER rb = {buf, 4};
    EXPECT_EQ(ERR_BUFFERSIZE, GWClientEndSendRequest(&a, &rb));
    EXPECT_EQ(5u, rb.dwSize);
    EXPECT_EQ(ERR_OK, GWClientEndSendRequest(&a, &rb));
    // The peer answers with the request's bytes in reverse order.
    EXPECT_EQ(0, memcmp(buf, "\5\4\3\2\1", 5));
    ASSERT_TRUE(peer().NextRequest(&r));
    // Channel 7 and length 5 as four bytes each, low byte first, then the data.
    EXPECT_EQ(rtstest::Hex("07 00 00 00 05 00 00 00 01 02 03 04 05"), r.data);

    rb = {buf, 4};
    EXPECT_EQ(ERR_BUFFERSIZE, GWClientBeginSendRequest(h, ch, req, 5, &rb, nullptr)) << "synchronous: the request is gone";
    EXPECT_EQ(5u, rb.dwSize);
    // dwSize has to be set again before each send, as the call overwrites it. This send is a new
    // request, not a second try at collecting the old reply.
    rb = {buf, 5};
    EXPECT_EQ(ERR_OK, GWClientBeginSendRequest(h, ch, req, 5, &rb, nullptr));
    EXPECT_EQ(ERR_OK, GWClientBeginCloseChannel(h, ch, nullptr));
    EXPECT_EQ(1, CountLogged("BeginOpenChannel: pAsyncRes->ulRequestId="));
    EXPECT_EQ(1, CountLogged("EndCloseChannel: pAsyncRes->ulRequestId="));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
    EXPECT_TRUE(peer().WaitClosed());
}

TEST_F(GwClientPeer, ShortOpenReplyGives449)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({"--open-size", "11"}, &h));
    RTS_UI16 addr[1] = {0x0201};
    GW_CHANNEL_PARAMETERS cp = {1000, {0}};
    RTS_HANDLE ch = nullptr;
    EXPECT_EQ(ERR_GW_STATE, GWClientBeginOpenChannel(h, addr, 1, &cp, &ch, nullptr, nullptr, nullptr));
    // The short reply fails only the open; the connection stays usable and is closed normally.
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}

TEST_F(GwClientPeer, HugeReplyHeaderClosesTheConnection)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({"--huge"}, &h));
    RTS_UI8 req[1] = {1};
    RTS_UI8 buf[8];
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    // No channel is opened first; 7 is the handle the peer gives out in the channel test. The send
    // must get as far as reading the reply header, which the log entry below confirms.
    EXPECT_EQ(ERR_GW_STATE, GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(7), req, 1, &rb, nullptr));
    EXPECT_EQ(1, CountLogged("exceeds the largest buffer of the connection"));
    EXPECT_TRUE(peer().WaitClosed());
    EXPECT_EQ(ERR_GW_INVALID_HANDLE, GWClientDisconnectFromGateway(h));
}

TEST_F(GwClientPeer, WaitingCallersReadTheirRepliesAndHandTheConnectionBack)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, Open({}, &h));
    RTS_UI16 addr[1] = {0x0100};
    GW_CHANNEL_PARAMETERS cp = {50000, {'c', 0}};
    RTS_HANDLE ch = nullptr;
    ASSERT_EQ(ERR_OK, GWClientBeginOpenChannel(h, addr, 1, &cp, &ch, nullptr, nullptr, nullptr));
    /* from here on no cycle runs: the replies reach the callers only by the callers' own reads or
       by the driver's thread */
    StopPump();
    // Tag and counter make the replies distinguishable: {tag, n, 0x33} must come back as {0x33, n,
    // tag}, so a reply given to the wrong caller counts as a failure.
    auto roundTrip = [&](RTS_UI8 tag, RTS_UI8 n) {
        RTS_UI8 req[3] = {tag, n, 0x33};
        RTS_UI8 buf[8] = {};
        GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
        const RTS_RESULT r = GWClientBeginSendRequest(h, ch, req, sizeof(req), &rb, nullptr);
        return r == ERR_OK && rb.dwSize == 3 && buf[0] == 0x33 && buf[1] == n && buf[2] == tag;
    };
    for (RTS_UI8 i = 0; i < 20; i++)
        ASSERT_TRUE(roundTrip(0x10, i)) << "synchronous round trip " << int(i);

    /* a request nobody waits for at once is completed by the driver's thread */
    RTS_UI8 req[2] = {1, 2};
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, ch, req, sizeof(req), nullptr, &a));
    ASSERT_EQ(ERR_OK, SysEventWait(a.hEvent, 5000)) << "the reply was reported without a cycle";
    SysEventSet(a.hEvent); /* the End function waits for the completion once more */
    RTS_UI8 buf[2] = {};
    GW_REPLY_BUFFER rb = {buf, sizeof(buf)};
    ASSERT_EQ(ERR_OK, GWClientEndSendRequest(&a, &rb));
    EXPECT_EQ(2, buf[0]);

    /* two callers on one connection: one reads, the other gets its reply through it or the driver */
    std::atomic<int> good{0};
    auto caller = [&](RTS_UI8 tag) {
        for (RTS_UI8 i = 0; i < 40; i++)
            good += roundTrip(tag, i) ? 1 : 0;
    };
    // Different tags keep the two callers' replies apart. The threads only count successes, and
    // the total of 2 * 40 = 80 is checked after both are joined.
    std::thread t1(caller, 0x21), t2(caller, 0x22);
    t1.join();
    t2.join();
    EXPECT_EQ(80, good.load());

    // Only started again once both threads have ended, so that no cycle can help a round trip that
    // is to work without one.
    StartPump();
    EXPECT_EQ(ERR_OK, GWClientBeginCloseChannel(h, ch, nullptr));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
    EXPECT_TRUE(peer().WaitClosed());
}
