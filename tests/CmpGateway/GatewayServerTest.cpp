// The gateway server core over a fake comm driver with the clock seam: request assembly, replies
// leaving in the queuing thread, cancel, retries for lack of memory, keep-alives, inactivity, the
// limit of ten removals per pass, client identity and reply-buffer recycling.
#include "GatewayFixture.h"

#include <string.h>

using namespace gwtest;

namespace {

// Low byte first, as request data is sent: 1234 becomes D2 04 00 00.
Bytes Le32(RTS_UI32 v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16), static_cast<RTS_UI8>(v >> 24)}; }

/* The allocation of a 4-byte reply buffer (the version reply). */
constexpr RTS_SIZE kVersionBufferAlloc = sizeof(GW_REPLY_BUFFER) + GW_VERSION_DATA_SIZE;

// One "id:type/result " per reply, in order of arrival and with a space after the last, which the
// expected strings must have too. Reply data is not part of it and is checked separately.
std::string Summary(const std::vector<Reply> &rs)
{
    std::string s;
    for (const Reply &r : rs)
        s += std::to_string(r.id) + ":" + std::to_string(r.type) + "/" + std::to_string(r.result) + " ";
    return s;
}

TEST_F(GatewayTest, HeaderByteByByteAndSeveralRequestsInOneRead)
{
    Start();
    RTS_HANDLE h = Connect();
    // A 16-byte header announcing 4 data bytes, then version 0.7. The server answers with 0.5, the
    // version it will use for this client.
    Bytes one(GW_HEADER_SIZE);
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, 1, 1, 7, 4}, one.data());
    one.insert(one.end(), {0, 0, 7, 0});
    // The check stands before the send, so it proves silence after each of the first 19 bytes. The
    // request is complete with the 20th.
    for (RTS_UI8 b : one) {
        EXPECT_TRUE(Replies(h).empty());
        Send(h, {b});
        Cycle();
    }
    std::vector<Reply> r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 7u);
    EXPECT_EQ(ToHex(r[0].data), "00 00 05 00");

    /* Three requests in one read: one is taken per reception step, all are answered in order. */
    Request(h, 1, 2, 8);
    // Request 1234 was never sent, so this cancel ends with 454. Subcommand 16 after it gets no
    // reply, which is why three requests lead to two entries.
    Request(h, 1, 5, 9, Le32(1234));
    Request(h, 1, 16, 10);
    Cycle(3);
    EXPECT_EQ(Summary(Replies(h)), "8:1/0 9:1/454 ");
}

TEST_F(GatewayTest, ReplyLeavesInTheThreadThatReportsTheData)
{
    Start();
    RTS_HANDLE h = Connect();
    // Cycle is not called in this test. The single readable report has to read the request, carry
    // it out and send the reply.
    Request(h, 1, 1, 3, {2, 0, 0, 0});
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, h, GW_READY_READABLE));
    EXPECT_EQ(Summary(Replies(h)), "3:1/0 ");

    /* A connection that takes one byte per send: the rest follows on writability. */
    Conn(h).sendLimit = 5;
    Request(h, 1, 2, 4);
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, h, GW_READY_READABLE));
    // One report leads to one send of 5 bytes. The 16-byte reply then needs three more, 5 + 5 + 1,
    // hence the three writable reports.
    EXPECT_EQ(Conn(h).out.size(), 5u);
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, h, GW_READY_WRITABLE));
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, h, GW_READY_WRITABLE));
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, h, GW_READY_WRITABLE));
    EXPECT_EQ(Summary(Replies(h)), "4:1/0 ");
}

TEST_F(GatewayTest, RequestsInOneReadAndARepliesCutShortKeepTheirBytes)
{
    Start();
    RTS_HANDLE h = Connect();
    /* The version and authentication exchange and two cancels arrive together: one report answers all. */
    Request(h, 1, 1, 3, {2, 0, 0, 0});
    // Nothing calls Cycle between these requests, so a request left over after the report would
    // show as a missing entry. The two cancels name ids that do not exist and give 454.
    Request(h, 1, 2, 4);
    Request(h, 1, 5, 5, Le32(77));
    Request(h, 1, 5, 6, Le32(78));
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, h, GW_READY_READABLE));
    std::vector<Reply> r = Replies(h);
    EXPECT_EQ(Summary(r), "3:1/0 4:1/0 5:1/454 6:1/454 ");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(ToHex(r[0].data), "02 00 00 00");

    /* A reply with data on a connection taking 5 bytes per send: header and data follow in order. */
    RTS_HANDLE k = Connect();
    Conn(k).sendLimit = 5;
    Request(k, 1, 1, 7, {1, 0, 0, 0});
    EXPECT_EQ(ERR_OK, GWConnectionReady(0, k, GW_READY_READABLE));
    EXPECT_EQ(Conn(k).out.size(), 5u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ERR_OK, GWConnectionReady(0, k, GW_READY_WRITABLE));
    r = Replies(k);
    EXPECT_EQ(Summary(r), "7:1/0 ");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(ToHex(r[0].data), "01 00 00 00");
}

TEST_F(GatewayTest, CancelOfAQueuedRequestAnswersBoth)
{
    Start();
    RTS_HANDLE h = Connect();
    /* The version request cannot get its reply buffer: it goes back to the queue each time. */
    s_failSize = kVersionBufferAlloc;
    // Just the allocation for the 4 data bytes of this reply fails. Replies without data, like
    // those to the cancels below, still get out.
    Request(h, 1, 1, 21, {2, 0, 0, 0});
    Cycle();
    EXPECT_TRUE(Replies(h).empty());
    Request(h, 1, 5, 22, Le32(21));
    Cycle();
    // The cancel is answered first with 0, and the request it removed follows with 453.
    EXPECT_EQ(Summary(Replies(h)), "22:1/0 21:1/453 ");
    /* A second cancel finds nothing; cancelling the cancel itself neither. */
    Request(h, 1, 5, 23, Le32(21));
    // Request 21 has left the queue, so the same cancel now gives 454. A cancel being carried out
    // is not found in the queue either, so 24 cannot cancel itself. The last one carries 3 bytes
    // instead of 4 and ends with 448.
    Cycle();
    Request(h, 1, 5, 24, Le32(24));
    Cycle();
    Request(h, 1, 5, 25, {1, 2, 3});
    Cycle();
    EXPECT_EQ(Summary(Replies(h)), "23:1/454 24:1/454 25:1/448 ");
}

TEST_F(GatewayTest, NoMemoryForMoreThanOneSecondEndsWithSix)
{
    Start();
    RTS_HANDLE h = Connect();
    s_failSize = kVersionBufferAlloc;
    Request(h, 1, 1, 31, {2, 0, 0, 0});
    // The ten attempts take place at 0, 100 and so on up to 900 ms, and the clock stands at 1000
    // ms afterwards. The extra millisecond below passes the limit, and the next cycle gives up
    // with result 6.
    for (int i = 0; i < 10; i++) {
        Cycle();
        AdvanceMs(100);
    }
    EXPECT_TRUE(Replies(h).empty()) << "retried within 1000 ms";
    AdvanceMs(1);
    Cycle();
    EXPECT_EQ(Summary(Replies(h)), "31:1/6 ");
    /* Memory back: served normally. */
    s_failSize = 0;
    // The same connection is used again: giving up on one request must not cost the client its
    // connection.
    Request(h, 1, 1, 32, {2, 0, 0, 0});
    Cycle();
    EXPECT_EQ(Summary(Replies(h)), "32:1/0 ");
}

TEST_F(GatewayTest, KeepAlivesOnlyToIdleAuthenticatedVersionTwoClients)
{
    Start();
    RTS_HANDLE v2 = Connect(), v1 = Connect(), fresh = Connect();
    Authenticate(v2, 2);
    Authenticate(v1, 1);
    // This client sends its version but does not authenticate, which makes it the case of a 2.0
    // client that is not yet entitled to keep-alives.
    Request(fresh, 1, 1, 1, {2, 0, 0, 0});
    Cycle();
    // Takes the version reply away, so that the later check for an empty list speaks about
    // keep-alives alone.
    Replies(fresh);
    AdvanceMs(3000);
    // The limit is exclusive: at 3000 ms nothing is sent, at 3001 ms the keep-alive is. It belongs
    // to no request and so carries id 0.
    Cycle();
    EXPECT_TRUE(Replies(v2).empty()) << "not more than 3000 ms yet";
    AdvanceMs(1);
    Cycle();
    std::vector<Reply> r = Replies(v2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 0u);
    EXPECT_EQ(r[0].type, GW_REPLY_KEEPALIVE);
    EXPECT_EQ(r[0].result, GW_KEEPALIVE_RESULT);
    EXPECT_TRUE(Replies(v1).empty());
    EXPECT_TRUE(Replies(fresh).empty());
    // The keep-alive itself restarts the waiting time: 2000 ms after it nothing comes, and at 2000
    // + 1001 = 3001 ms the next one does.
    AdvanceMs(2000);
    Cycle();
    EXPECT_TRUE(Replies(v2).empty());
    AdvanceMs(1001);
    Cycle();
    EXPECT_EQ(Replies(v2).size(), 1u);
}

/* Each bound setting outside its range gives one line naming the key, the value as written and the
   default it takes instead; a value within the range is taken in silence. */
TEST_F(GatewayTest, BoundSettingsOutsideTheirRangeTakeTheDefaultWithOneLine)
{
    struct Case {
        const char *key;
        const char *value;
        RTS_UI64 expected;
        const char *line; /* null: none */
    };
    // A value is taken whole or not at all: "12x" is refused, while blanks and hexadecimal are
    // fine, " 0x3E8 " being 1000. 4294967296 is 2 to the 32nd and would become 0 if cut to 32
    // bits; the line must show it as written. Where the default is 0, as for MaxChannelsPerClient,
    // the stored value cannot tell a refusal from a plain 0, so the logged line decides.
    const Case cases[] = {
        {"MaxNameServiceRequestsPerClient", "-1", 8, "Gateway: MaxNameServiceRequestsPerClient=-1 is not in 1..80: 8 taken"},
        {"MaxNameServiceRequestsPerClient", "1000", 8, "Gateway: MaxNameServiceRequestsPerClient=1000 is not in 1..80: 8 taken"},
        {"MaxNameServiceRequestsPerClient", "0", 8, "Gateway: MaxNameServiceRequestsPerClient=0 is not in 1..80: 8 taken"},
        {"MaxNameServiceRequestsPerClient", "1", 1, nullptr},
        {"MaxResolveTimeoutMs", "abc", 60000, "Gateway: MaxResolveTimeoutMs=abc is not in 1..2147483647: 60000 taken"},
        {"MaxResolveTimeoutMs", "99999999999", 60000, "Gateway: MaxResolveTimeoutMs=99999999999 is not in 1..2147483647: 60000 taken"},
        {"MaxResolveTimeoutMs", " 0x3E8 ", 1000, nullptr},
        {"MaxChannelsPerClient", "-1", 0, "Gateway: MaxChannelsPerClient=-1 is not in 0..65535: 0 taken"},
        {"MaxChannelsPerClient", "70000", 0, "Gateway: MaxChannelsPerClient=70000 is not in 0..65535: 0 taken"},
        {"MaxChannelsPerClient", "3", 3, nullptr},
        {"ClientQueuedReplyBytes", "12x", 0, "Gateway: ClientQueuedReplyBytes=12x is not in 0..2147483647: 0 taken"},
        {"ClientQueuedReplyBytes", "", 0, "Gateway: ClientQueuedReplyBytes= is not in 0..2147483647: 0 taken"},
        {"TotalQueuedReplyBytes", "4294967296", 0x2000000, "Gateway: TotalQueuedReplyBytes=4294967296 is not in 1..2147483647: 33554432 taken"},
        {"TotalQueuedReplyBytes", "0", 0x2000000, "Gateway: TotalQueuedReplyBytes=0 is not in 1..2147483647: 33554432 taken"},
        {"TotalQueuedReplyBytes", "1000000", 1000000, nullptr},
    };
    for (const Case &k : cases) {
        // Each row has its own start and stop, since the settings are read at the start and the
        // log is counted per row, though several rows share a key.
        Start(std::string(k.key) + "=" + k.value);
        const std::string key(k.key);
        // The last branch takes any key not named before it. A row with a new key needs its own
        // branch here, or it is compared with the total queue bound.
        const RTS_UI64 got = key == "MaxNameServiceRequestsPerClient" ? g_gw.ulNsRequestsPerClient
                             : key == "MaxResolveTimeoutMs"            ? g_gw.ulMaxResolveTimeoutMs
                             : key == "MaxChannelsPerClient"           ? g_gw.ulChannelsPerClient
                             : key == "ClientQueuedReplyBytes"         ? g_gw.ullClientQueueBound
                                                                       : g_gw.ullTotalQueueBound;
        EXPECT_EQ(got, k.expected) << k.key << "=" << k.value;
        // Counts by the beginning of the line, so a second message about the same key would be
        // noticed even with another text.
        EXPECT_EQ(LogCount(std::string("Gateway: ") + k.key + "="), k.line != nullptr ? 1 : 0) << k.key << "=" << k.value;
        if (k.line != nullptr) {
            EXPECT_TRUE(Logged(k.line)) << k.line;
        }
        Stop();
    }
}

TEST_F(GatewayTest, InactivityDropsSilentClientsOnly)
{
    Start("InactivityTimeoutMs=900000");
    EXPECT_TRUE(Logged("Invalid configuration for inactivity timeout. Using <timeout>600000</timeout> ms"));
    RTS_HANDLE silent = Connect(), talking = Connect();
    // Both clients use version 1, which gets no keep-alives. Otherwise these would turn up in the
    // final check for an empty reply list.
    Authenticate(silent, 1);
    Authenticate(talking, 1);
    // 200 steps of 3000 ms make 600000 ms, exactly the timeout in force. One more millisecond
    // drops the silent client, while the talking one was last heard 1 ms before.
    for (int i = 0; i < 200; i++) {
        AdvanceMs(3000);
        Request(talking, 1, 16, 1);
        Cycle();
    }
    AdvanceMs(1);
    Cycle();
    EXPECT_EQ(Conn(silent).closes, 1);
    EXPECT_EQ(Conn(talking).closes, 0);
    EXPECT_TRUE(Replies(talking).empty()) << "keep-alive requests are never answered";
}

TEST_F(GatewayTest, ElevenLostClientsGoInTwoCycles)
{
    Start();
    std::vector<RTS_HANDLE> hs;
    for (int i = 0; i < 11; i++)
        hs.push_back(Connect());
    // All eleven fail in the same pass, one more than a pass may remove.
    for (RTS_HANDLE h : hs)
        Conn(h).receiveResult = ERR_CONNECTION_LOST;
    Cycle();
    int closed = 0;
    for (RTS_HANDLE h : hs)
        closed += Conn(h).closes;
    EXPECT_EQ(closed, 10);
    EXPECT_EQ(LogCount("Gateway/ReceiveRequests:(INFORMATION) DisconnectCounter exceeds MAX_DISCONNECTS(<max>10</max>)"), 1);
    // The eleventh client stays in the list and is found again by the next cycle. That one removes
    // a single client, stays below the limit and adds no second log line.
    EXPECT_EQ(g_gw.nClients, 1u);
    Cycle();
    EXPECT_EQ(g_gw.nClients, 0u);
    EXPECT_EQ(LogCount("DisconnectCounter exceeds"), 1);
}

TEST_F(GatewayTest, BadHeadersDropOnlyTheirConnection)
{
    Start();
    RTS_HANDLE good = Connect(), badMagic = Connect(), tooLong = Connect();
    // Sixteen zero bytes are a complete header, so it is the magic number that fails and not the
    // length.
    Send(badMagic, Bytes(16, 0));
    Request(tooLong, 1, 1, 1, {});
    /* patch the size field to 0x200001 */
    FakeConnection &c = Conn(tooLong);
    // Changes the header while it still waits in the fake connection, so this has to happen before
    // Cycle reads it. The bytes 01 00 20 00 are 0x200001 = 2097153, the size in the log line. No
    // data follows: the header alone is enough for the refusal.
    c.in[12] = 0x01, c.in[13] = 0x00, c.in[14] = 0x20, c.in[15] = 0x00;
    // Handled in the same cycle as the two bad headers, which shows that dropping clients during
    // the pass does not skip the others.
    Request(good, 1, 1, 2, {2, 0, 0, 0});
    Cycle();
    EXPECT_EQ(Conn(badMagic).closes, 1);
    EXPECT_EQ(Conn(tooLong).closes, 1);
    EXPECT_EQ(Conn(good).closes, 0);
    EXPECT_EQ(Summary(Replies(good)), "2:1/0 ");
    EXPECT_TRUE(Logged("Gateway/ReceiveClientsRequestChecked: MAGICNUM_REQUEST not found, client out of sync"));
    EXPECT_TRUE(Logged("Gateway/ReceiveClientsRequestChecked: Request exceeds MAX_REQUEST_DATA_SIZE: <size>2097153</size>"));
}

TEST_F(GatewayTest, ConnectionsAreKnownByDriverAndHandle)
{
    Start();
    RTS_HANDLE h = Connect(0);
    // The same handle value is entered under driver 1 as well, giving the server two connections
    // that differ in the driver alone. Repeating the pair of driver 0 is a duplicate.
    conns_[{1, h}] = FakeConnection{};
    EXPECT_EQ(ERR_OK, GWClientConnect(1, h));
    EXPECT_EQ(ERR_DUPLICATE, GWClientConnect(0, h));
    EXPECT_EQ(g_gw.nClients, 2u);
    Request(h, 1, 1, 5, {1, 0, 0, 0}, 1);
    Cycle();
    EXPECT_TRUE(Replies(h, 0).empty());
    EXPECT_EQ(Summary(Replies(h, 1)), "5:1/0 ");
    // Removing the pair of driver 1 must leave the client of driver 0 in place, which the lookup
    // below relies on: it uses the returned pointer directly.
    EXPECT_EQ(ERR_OK, GWClientDisconnect(1, h));
    EXPECT_EQ(g_gw.nClients, 1u);
    /* Ids of live clients are never handed out again. */
    RTS_HANDLE h2 = Connect(0);
    EXPECT_NE(GwFindClientByConnection(0, h)->ullClientId, GwFindClientByConnection(0, h2)->ullClientId);
}

TEST_F(GatewayTest, NotAcceptingBeforeStartAndAfterStop)
{
    Start();
    CmpGateway__HookFunction(CH_EXIT_COMM, 0, 0);
    // 0x55 belongs to no connection. The result is nevertheless ERR_NOTINITIALIZED, because the
    // stopped state is tested before the handle matters.
    EXPECT_EQ(ERR_NOTINITIALIZED, GWClientConnect(0, reinterpret_cast<RTS_HANDLE>(0x55)));
    EXPECT_EQ(ERR_NOTINITIALIZED, GWConnectionReady(0, reinterpret_cast<RTS_HANDLE>(0x55), GW_READY_READABLE));
}

TEST_F(GatewayTest, ReplyBuffersAreReusedByExactOrSmallestFittingSize)
{
    Start();
    // The buffer functions and the free list work on shared server data, so the test holds the
    // data lock around them as long as it uses them directly.
    GwLockData();
    RTS_UI8 *a = GwGetReplyBuffer(100), *b = GwGetReplyBuffer(150), *c = GwGetReplyBuffer(120), *d = GwGetReplyBuffer(64);
    GwReleaseReplyBuffer(a);
    GwReleaseReplyBuffer(b);
    GwReleaseReplyBuffer(c);
    GwReleaseReplyBuffer(d);
    // A free buffer fits if it is at least as large as asked for and smaller than twice that. For
    // 70 the 150 is too large, as 150 is not below 140, which leaves 120.
    EXPECT_EQ(GwGetReplyBuffer(100), a) << "exact size";
    EXPECT_EQ(GwGetReplyBuffer(70), c) << "smallest of 120 and 150 below 140";
    RTS_UI8 *f = GwGetReplyBuffer(32);
    EXPECT_NE(f, d) << "64 is not below 2 x 32";
    EXPECT_EQ(GwGetReplyBuffer(40), d) << "64 is below 2 x 40";
    // b is missing here because it was never taken again after its release; releasing it twice
    // would damage the list. With it, five buffers are free.
    for (RTS_UI8 *p : {a, c, d, f})
        GwReleaseReplyBuffer(p);
    // Walks the free list itself, so it must be called with the lock held.
    auto count = [] {
        RTS_UI32 n = 0;
        for (GW_REPLY_BUFFER *p = g_gw.pFreeBuffersHead; p != nullptr; p = p->pNext)
            n++;
        return n;
    };
    const RTS_UI32 before = count();
    GwUnlockData();
    /* Buffers released more than 30 s ago are all freed by the recycling step at count 23. */
    AdvanceMs(29000);
    // 71 cycles are enough to reach the recycling step, so the unchanged count comes from the age
    // of the buffers and not from a step that did not run.
    Cycle(71);
    GwLockData();
    EXPECT_EQ(count(), before) << "kept while idle for less than 30 s";
    GwUnlockData();
    // Brings the idle time to 29000 + 1001 = 30001 ms, just past the limit.
    AdvanceMs(1001);
    Cycle(71);
    GwLockData();
    EXPECT_EQ(count(), 0u);
    // The byte total is kept apart from the list and must fall to 0 together with it.
    EXPECT_EQ(g_gw.ullFreeBufferBytes, 0u);
    GwUnlockData();
}

} // namespace
