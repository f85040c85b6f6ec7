// Bounds of the gateway server against tools that do not play along: replies a client does not read,
// replies of all clients, request data reserved as it arrives and counted toward both bounds, the time for the version and
// authentication exchange, silence counted in complete requests, and handles a driver gives again.
#include "GatewayFixture.h"
#include "SysMem.h"

using namespace gwtest;

namespace {

// Least significant byte first, the order request data is sent in here: 0xDEAD becomes AD DE 00
// 00.
Bytes Le32(RTS_UI32 v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16), static_cast<RTS_UI8>(v >> 24)}; }

/* A cancel of a request that does not exist: answered at once with 454 and no data (16 bytes). */
void Cancel(GatewayTest *, RTS_HANDLE h, RTS_UI32 id) { QueueRequest(h, GW_CMDGROUP_GATEWAY, GW_SUBCMD_CANCEL, id, Le32(0xDEAD)); }

// Looks the client up in the gateway by the driver's real index and the handle. The result is null
// once a pass has removed the client, so fetch it again after a Cycle() that may drop it.
GW_CLIENT *ClientOf(RTS_HANDLE h, RTS_UI64 driver = 0)
{
    return GwFindClientByConnection(GatewayTest::s_driverIndex[driver], h);
}

class GatewayFlow : public GatewayTest {
};

TEST_F(GatewayFlow, AClientThatDoesNotReadIsNotReadFromAndOthersAreServed)
{
    /* 1600 bytes: a hundred 16-byte replies */
    Start("ClientQueuedReplyBytes=1600");
    RTS_HANDLE slow = Connect(), other = Connect();
    // Authentication comes before sendLimit is set to 0: Authenticate() consumes the replies of
    // the exchange, which would otherwise stay queued in the gateway.
    Authenticate(slow, 1);
    Authenticate(other, 1);
    // A driver that takes 0 bytes per send without an error: the connection stays good, but each
    // reply has to stay in the gateway's queue.
    Conn(slow).sendLimit = 0;
    for (RTS_UI32 i = 0; i < 1000; i++)
        Cancel(this, slow, i);
    for (int i = 0; i < 50; i++) {
        // Reading is tried on both paths, the driver's readable report and the cyclic pass, so the
        // bound has to hold on each of them.
        GWConnectionReady(s_driverIndex[0], slow, GW_READY_READABLE);
        Cycle();
        Request(other, GW_CMDGROUP_GATEWAY, GW_SUBCMD_CANCEL, 5000u + i, Le32(1));
        Cycle();
        std::vector<Reply> r = Replies(other);
        ASSERT_EQ(r.size(), 1u) << "the other client is served at round " << i;
        EXPECT_EQ(r[0].result, ERR_GW_NOT_FOUND);
    }
    GW_CLIENT *c = ClientOf(slow);
    ASSERT_NE(c, nullptr);
    // The bound may be passed by one bare reply header at most, 1616 bytes in all.
    EXPECT_LE(c->ullQueuedBytes, 1600u + GW_HEADER_SIZE);
    EXPECT_LE(c->ullQueuedBytes + c->ullOutstandingBytes, 1600u + 64u);
    // A request is 20 bytes, a 16-byte header and 4 of data. More than 16000 of the 20000 bytes
    // still unread means that fewer than 200 requests were taken in.
    EXPECT_GT(Conn(slow).in.size(), 800u * 20u) << "most requests stay with the tool";
    EXPECT_EQ(Conn(slow).closes, 0);
    /* once it reads, every request is answered in order */
    Conn(slow).sendLimit = 0xFFFFFFFFu;
    std::vector<Reply> all;
    // The limit of 2000 passes turns a client that stays held into a failed count below instead of
    // an endless loop.
    for (int i = 0; i < 2000 && all.size() < 1000; i++) {
        Cycle();
        for (const Reply &r : Replies(slow))
            all.push_back(r);
    }
    ASSERT_EQ(all.size(), 1000u);
    for (RTS_UI32 i = 0; i < 1000; i++)
        ASSERT_EQ(all[i].id, i);
    EXPECT_EQ(g_gw.ullQueuedBytes, 0u);
}

TEST_F(GatewayFlow, AHeldClientIsJudgedByTheRepliesItTakes)
{
    // Room for ten 16-byte replies. The 100 requests below far outnumber them, so the client is
    // still held after the rounds in which it takes some.
    Start("ClientQueuedReplyBytes=160");
    RTS_HANDLE h = Connect();
    Authenticate(h, 1);
    Conn(h).sendLimit = 0;
    for (RTS_UI32 i = 0; i < 100; i++)
        Cancel(this, h, i);
    Cycle(20);
    ASSERT_TRUE(ClientOf(h)->bHeld);
    /* it takes 16 bytes every 30 s: its requests wait, but it is not silent */
    for (int i = 0; i < 10; i++) {
        // Ten rounds of 30 s are 300 s, five times the inactivity time of 60 s, so only the
        // replies taken can keep the connection open.
        AdvanceMs(30000);
        Conn(h).sendLimit = 16;
        Cycle();
        Conn(h).sendLimit = 0;
        Cycle();
    }
    EXPECT_EQ(Conn(h).closes, 0);
    Cycle(20);
    ASSERT_TRUE(ClientOf(h)->bHeld);
    AdvanceMs(60001);
    Cycle();
    EXPECT_EQ(Conn(h).closes, 1) << "a held client that takes nothing for the inactivity time goes";
}

TEST_F(GatewayFlow, QueuedRepliesOfAllClientsAreBoundedByDroppingTheLargest)
{
    // The bound per client is far above the total, so only the total can act. The small client
    // queues 60 * 16 = 960 bytes and the big one would reach 150 * 16 = 2400, together 3360 and
    // over 3200.
    Start("ClientQueuedReplyBytes=100000\nTotalQueuedReplyBytes=3200");
    RTS_HANDLE big = Connect(), small = Connect(), reader = Connect();
    for (RTS_HANDLE h : {big, small, reader})
        Authenticate(h, 1);
    Conn(big).sendLimit = Conn(small).sendLimit = 0;
    for (RTS_UI32 i = 0; i < 60; i++)
        Cancel(this, small, i);
    // The small client's replies are queued first, so the total is passed while the big client's
    // are being added, when it already holds more than 960 bytes.
    Cycle(100);
    for (RTS_UI32 i = 0; i < 150; i++)
        Cancel(this, big, i);
    Cycle(200);
    EXPECT_EQ(Conn(big).closes, 1);
    EXPECT_EQ(Conn(small).closes, 0);
    EXPECT_EQ(LogCount("Gateway: Bytes held for all clients exceed <max>3200</max>"), 1);
    EXPECT_EQ(ClientOf(big), nullptr) << "removed by the next pass";
    EXPECT_LE(g_gw.ullQueuedBytes, 3200u);
    Cancel(this, reader, 1);
    Cycle();
    EXPECT_EQ(Replies(reader).size(), 1u);
}

RTS_SIZE s_largestAlloc = 0;
// Stands in for the gateway's allocator: it notes the largest size asked for, then passes the call
// on, so allocations succeed or fail as they would without it.
void *RecordingAlloc(const char *pszComponent, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    if (ulSize > s_largestAlloc)
        s_largestAlloc = ulSize;
    return SysMemAllocData(pszComponent, ulSize, pResult);
}

TEST_F(GatewayFlow, RequestDataIsReservedAsItArrives)
{
    Start();
    g_pfGwAlloc = RecordingAlloc;
    RTS_HANDLE h = Connect();
    Authenticate(h, 1);
    std::vector<RTS_HANDLE> idle;
    for (int i = 0; i < 20; i++) {
        RTS_HANDLE k = Connect();
        Bytes header(GW_HEADER_SIZE);
        // Announces the largest data size allowed, though only 100 bytes follow: a reservation
        // made from the header alone would show up as one 2 MiB allocation.
        GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, 1, GW_SUBCMD_CANCEL, 9, GW_MAX_REQUEST_DATA_SIZE}, header.data());
        header.resize(header.size() + 100, 0x55);
        Send(k, header);
        idle.push_back(k);
    }
    // Forgets what connecting and authenticating allocated, so the maximum covers only the passes
    // that read the headers.
    s_largestAlloc = 0;
    Cycle(5);
    EXPECT_LE(s_largestAlloc, static_cast<RTS_SIZE>(GW_REQUEST_DATA_FIRST_RESERVE)) << "20 headers of 2 MiB reserve 64 KiB each";
    /* the whole announced data still arrives, in pieces, and makes one request */
    Bytes header(GW_HEADER_SIZE);
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, 1, GW_SUBCMD_CANCEL, 77, GW_MAX_REQUEST_DATA_SIZE}, header.data());
    Send(h, header);
    // Eight pieces of 256 KiB, each filled with its own number: sent >> 18 runs from 0 to 7.
    for (RTS_UI32 sent = 0; sent < GW_MAX_REQUEST_DATA_SIZE; sent += 0x40000) {
        Send(h, Bytes(0x40000, static_cast<RTS_UI8>(sent >> 18)));
        Cycle();
    }
    Cycle();
    std::vector<Reply> r = Replies(h);
    // One reply with id 77 shows that the pieces were joined into a single request; data taken for
    // further headers would not give that.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 77u);
    EXPECT_EQ(r[0].result, ERR_GW_MALFORMED) << "a cancel carries 4 bytes";
    EXPECT_LE(s_largestAlloc, static_cast<RTS_SIZE>(GW_MAX_REQUEST_DATA_SIZE));
}

/* The header of a request announcing 2 MiB - 1 data bytes, and n of them. */
Bytes LargeRequestStart(RTS_UI32 id, size_t n)
{
    // The caller owes the remaining GW_MAX_REQUEST_DATA_SIZE - 1 - n bytes; until they arrive the
    // request stays in assembly.
    Bytes b(GW_HEADER_SIZE);
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, 1, GW_SUBCMD_CANCEL, id, GW_MAX_REQUEST_DATA_SIZE - 1}, b.data());
    b.resize(b.size() + n, 0x5A);
    return b;
}

TEST_F(GatewayFlow, RequestDataInAssemblyCountsTowardTheClientsBound)
{
    Start("ClientQueuedReplyBytes=100000");
    RTS_HANDLE h = Connect();
    Authenticate(h, 1);
    /* one unread reply: the client holds something besides the request it sends */
    Conn(h).sendLimit = 0;
    Cancel(this, h, 1);
    Cycle();
    Send(h, LargeRequestStart(2, 300000));
    Cycle(5);
    GW_CLIENT *c = ClientOf(h);
    ASSERT_NE(c, nullptr);
    EXPECT_LE(c->ullQueuedBytes + c->ullOutstandingBytes + c->ulAssemblyBytes, 100000u);
    // The first 64 KiB fit under 100000, but the next step of the reservation would not, so
    // assembly stops at 65536 bytes.
    EXPECT_EQ(c->ulAssemblyBytes, GW_REQUEST_DATA_FIRST_RESERVE);
    EXPECT_TRUE(c->bHeld);
    // The header and 65536 data bytes were read; the other 234464 stay in the driver's queue.
    EXPECT_EQ(Conn(h).in.size(), 300000u - GW_REQUEST_DATA_FIRST_RESERVE) << "nothing is read beyond the bound";
    EXPECT_EQ(g_gw.ullAssemblyBytes, GW_REQUEST_DATA_FIRST_RESERVE);
    /* once it takes its reply it holds nothing else: its request may arrive whole */
    Conn(h).sendLimit = 0xFFFFFFFFu;
    Cycle(2);
    EXPECT_EQ(Conn(h).in.size(), 0u);
    // Completes the announced size. The assembly passes 100000 bytes by far, which is allowed
    // while the client holds nothing else.
    Send(h, Bytes(GW_MAX_REQUEST_DATA_SIZE - 1 - 300000, 0x5A));
    Cycle(3);
    std::vector<Reply> r = Replies(h);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].id, 2u);
    EXPECT_EQ(g_gw.ullAssemblyBytes, 0u);
    EXPECT_EQ(Conn(h).closes, 0);
}

TEST_F(GatewayFlow, RequestDataInAssemblyCountsTowardTheBoundOfAll)
{
    Start("TotalQueuedReplyBytes=300000");
    /* 150,000 bytes of a stalled request: 256 KiB reserved */
    RTS_HANDLE first = ConnectFake(0, 0x0100007F), second = ConnectFake(0, 0x0200007F);
    Send(first, LargeRequestStart(1, 150000));
    Cycle();
    ASSERT_NE(ClientOf(first), nullptr);
    // The reservation grows in steps: 150000 bytes do not fit in 128 KiB, so 256 KiB (262144) are
    // held and counted, not just the bytes received.
    EXPECT_EQ(ClientOf(first)->ulAssemblyBytes, 4u * GW_REQUEST_DATA_FIRST_RESERVE);
    Send(second, LargeRequestStart(1, 150000));
    // Called without a pass, so the drop has to happen inside the report itself. The second
    // client's first 64 KiB already make 262144 + 65536 = 327680, over 300000, while the first
    // client holds the most.
    GWConnectionReady(s_driverIndex[0], second, GW_READY_READABLE);
    EXPECT_EQ(Conn(first).closes, 1) << "the client holding the most is dropped";
    EXPECT_LE(g_gw.ullAssemblyBytes, 300000u) << "its request data goes with the drop, before its removal";
    Cycle();
    EXPECT_EQ(ClientOf(first), nullptr);
    EXPECT_EQ(Conn(second).closes, 0);
    EXPECT_LE(g_gw.ullAssemblyBytes + g_gw.ullQueuedBytes, 300000u);
    EXPECT_EQ(LogCount("Gateway: Bytes held for all clients exceed <max>300000</max>"), 1);
}

TEST_F(GatewayFlow, TheVersionAndAuthenticationExchangeEndsWithinTenSeconds)
{
    Start();
    RTS_HANDLE none = Connect(), versionOnly = Connect(), done = Connect();
    Request(versionOnly, 1, GW_SUBCMD_VERSION, 1, {2, 0, 0, 0});
    Authenticate(done, 1);
    // The fake clock moves only here, so the last round checks at exactly 10000 ms and the single
    // millisecond after the loop crosses the limit. The keep-alives show that traffic does not
    // extend it.
    for (int i = 0; i < 10; i++) {
        AdvanceMs(1000);
        for (RTS_HANDLE h : {none, versionOnly, done})
            Request(h, 1, GW_SUBCMD_KEEPALIVE, 1);
        Cycle();
    }
    EXPECT_EQ(Conn(none).closes + Conn(versionOnly).closes, 0) << "10 s after the accept";
    AdvanceMs(1);
    Cycle();
    EXPECT_EQ(Conn(none).closes, 1);
    EXPECT_EQ(Conn(versionOnly).closes, 1);
    EXPECT_EQ(Conn(done).closes, 0);
}

TEST_F(GatewayFlow, SilenceIsCountedInCompleteRequests)
{
    Start();
    RTS_HANDLE dribbling = Connect(), talking = Connect();
    Authenticate(dribbling, 1);
    Authenticate(talking, 1);
    Bytes header(GW_HEADER_SIZE);
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, 1, GW_SUBCMD_KEEPALIVE, 1, 0}, header.data());
    // Seven bytes of a 16-byte header never make a request. The seventh step brings the silence to
    // 70 s, past the 60 s allowed, while the other client completes a keep-alive in each step.
    for (int i = 0; i < 7; i++) {
        AdvanceMs(10000);
        Send(dribbling, {header[static_cast<size_t>(i)]});
        Request(talking, 1, GW_SUBCMD_KEEPALIVE, 1);
        Cycle();
    }
    EXPECT_EQ(Conn(dribbling).closes, 1) << "one byte every 10 s is no request for 60 s";
    EXPECT_EQ(Conn(talking).closes, 0);
}

TEST_F(GatewayFlow, AHandleGivenAgainAfterAFailedSendMeetsNoStaleClient)
{
    Start();
    RTS_HANDLE h = Connect();
    Authenticate(h, 1);
    /* the reply's send fails in the thread that reports the data: closed once, removed later */
    Conn(h).sendResult = ERR_CONNECTION_LOST;
    Cancel(this, h, 1);
    GWConnectionReady(s_driverIndex[0], h, GW_READY_READABLE);
    EXPECT_EQ(Conn(h).closes, 1);
    // The connection is closed but its client record remains until the next pass, which is the
    // state in which the handle comes back.
    ASSERT_EQ(g_gw.nClients, 1u);
    /* the driver gives the handle to a new connection before the next pass */
    conns_[{0, h}] = FakeConnection{};
    // The closed record must not count as a duplicate. The same call right after is refused,
    // because the handle then belongs to an open client.
    EXPECT_EQ(ERR_OK, GWClientConnect(s_driverIndex[0], h));
    EXPECT_EQ(ERR_DUPLICATE, GWClientConnect(s_driverIndex[0], h)) << "an open connection is known";
    Cycle(3);
    EXPECT_EQ(g_gw.nClients, 1u);
    EXPECT_EQ(Conn(h).closes, 0) << "the stale client's removal leaves the new connection alone";
    Authenticate(h, 2);
    Cancel(this, h, 2);
    Cycle();
    std::vector<Reply> r = Replies(h);
    // Exactly one reply: nothing queued for the stale client reaches the new connection.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_GW_NOT_FOUND);
}

} // namespace
