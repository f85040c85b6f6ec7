// Tests of the channel client, the test acting as the server node "00 02" (or reflecting to the
// node's own server): open repeats and time-out, replies granting too much, sends while busy or too
// large, closes from the server, replies from the wrong node, unpolled requests and restarts.
#include "../support/ChannelFixture.h"

using namespace chtest;

namespace {

// What the two callbacks below recorded: errors as pairs of local channel and code, messages as a
// mere count.
struct Calls {
    std::vector<std::pair<RTS_UI16, RTS_UI32>> errors;
    int messages = 0;
};
// The interface gets the address of this struct, while the callbacks cast their user argument
// straight to Calls. What reaches them is therefore pCalls, and the order of the two fields
// matters.
struct Owner {
    void *reserved;
    Calls *pCalls;
};
void OnMessage(void *user, RTS_UI16, DATA_SPAN) { static_cast<Calls *>(user)->messages++; }
void OnError(void *user, RTS_UI16 local, RTS_UI32 e) { static_cast<Calls *>(user)->errors.emplace_back(local, e); }

// Builds the server's answer to an open: request id at byte 8, result at 12, channel at 14,
// granted size at 16, session at 24. Result 0 grants the channel. The session comes back in the
// client's later close, where the tests look for it.
Bytes Reply(RTS_UI32 reqId, RTS_UI16 result, RTS_UI16 channel, RTS_UI32 granted, RTS_UI32 session = 0x5EED)
{
    Bytes p(28, 0);
    p[0] = L4_META_OPEN_REPLY;
    LePut16(&p[2], L4_VERSION_CURRENT);
    LePut32(&p[8], reqId);
    LePut16(&p[12], result);
    LePut16(&p[14], channel);
    LePut32(&p[16], granted);
    p[21] = 4;
    LePut32(&p[24], session);
    return Meta(p);
}

// Channel, reason and session stand at bytes 8, 10 and 12, the same places at which the tests read
// the client's closes.
Bytes ServerClose(RTS_UI16 channel, RTS_UI16 reason, RTS_UI32 session)
{
    Bytes p(16, 0);
    p[0] = L4_META_CLOSE_BY_SERVER;
    LePut16(&p[2], L4_VERSION_CURRENT);
    LePut16(&p[8], channel);
    LePut16(&p[10], reason);
    LePut32(&p[12], session);
    return Meta(p);
}

class ClientTest : public ChannelTest {
public:
    Calls calls;
    Owner owner{nullptr, &calls};
    CHANNEL_APP_INTERFACE itf{&owner, OnMessage, OnError};

    /* Opens as the test server answering with a channel id; the request id on the wire. */
    RTS_UI32 StartOpen(RTS_UI32 *pReqId, RTS_UI32 size = 1000)
    {
        // Keeps the request in the queue for the test to answer instead of reflecting it to the
        // node's own server.
        mirror = false;
        PEER_ADDRESS peer = PeerNode();
        EXPECT_EQ(ERR_PENDING, NetClientOpenChannel(&peer, size, pReqId));
        std::vector<Bytes> req = Take(L4_META_OPEN_REQUEST);
        EXPECT_EQ(1u, req.size());
        // Returns 0 when no request was sent, so a failed check above does not end in an access to
        // an empty list.
        return req.empty() ? 0 : LeGet32(&req[0][8]);
    }
    // Runs a complete open: request, granting reply, fetching the result, registering the
    // callbacks. The reply has to be injected before the result is asked for, or the open would
    // still be pending.
    RTS_UI16 OpenAsServer(RTS_UI16 channel, RTS_UI32 session = 0x5EED)
    {
        RTS_UI32 id = 0;
        RTS_UI32 wire = StartOpen(&id);
        Inject(Reply(wire, 0, channel, 1000, session));
        RTS_UI16 local = 0;
        RTS_UI32 granted = 0;
        EXPECT_EQ(ERR_OK, NetClientOpenChannelResult(id, &local, &granted, nullptr));
        EXPECT_EQ(ERR_OK, NetClientRegisterAppInterface(local, &itf));
        return local;
    }
};

} // namespace

TEST_F(ClientTest, UnansweredOpenRepeatsThreeTimesThenFails)
{
    Start();
    RTS_UI32 id = 0;
    StartOpen(&id);
    // StartOpen has already taken the first request from the queue.
    int sends = 1;
    RTS_RESULT r = ERR_PENDING;
    RTS_UI32 elapsed = 0;
    // The 20 s limit ends the loop if the time-out never comes.
    while (r == ERR_PENDING && elapsed < 20000) {
        g_ms += 100;
        elapsed += 100;
        r = NetClientOpenChannelResult(id, nullptr, nullptr, nullptr);
        std::vector<Bytes> again = Take(L4_META_OPEN_REQUEST);
        if (!again.empty()) {
            // The repeats fall at 3000 and 6000 ms; at 9000 ms the open fails instead of sending a
            // fourth time.
            EXPECT_EQ(0u, elapsed % 3000) << "repeated 3000 ms apart";
            EXPECT_EQ(id, LeGet32(&again[0][8]));
        }
        sends += static_cast<int>(again.size());
    }
    EXPECT_EQ(ERR_L4_CLT_TIMEOUT, r);
    EXPECT_EQ(3, sends);
    EXPECT_EQ(9000u, elapsed);
    EXPECT_EQ(ERR_PARAMETER, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr)) << "the request is gone";
}

TEST_F(ClientTest, GrantedSizeUpToTheRequestedOpensOneMoreIsRefused)
{
    Start();
    RTS_UI32 id = 0;
    RTS_UI32 wire = StartOpen(&id, 1000);
    // One byte more than the 1000 requested.
    Inject(Reply(wire, 0, 0x40, 1001));
    EXPECT_EQ(ERR_L4_CLT_BUFFER, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr));
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_CLIENT);
    // The server believes the channel is open, so the client has to close it there, with the
    // channel and session taken from the reply.
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0x40, LeGet16(&closes[0][8]));
    EXPECT_EQ(1u, LeGet16(&closes[0][10]));
    EXPECT_EQ(0x5EEDu, LeGet32(&closes[0][12]));

    // The exact size is the largest that is accepted.
    wire = StartOpen(&id, 1000);
    Inject(Reply(wire, 0, 0x41, 1000));
    RTS_UI16 local = 0;
    // Starts at 7 to show that the call really writes the 0.
    RTS_UI32 granted = 0, motorola = 7;
    EXPECT_EQ(ERR_OK, NetClientOpenChannelResult(id, &local, &granted, &motorola));
    EXPECT_EQ(1000u, granted);
    EXPECT_EQ(0u, motorola);
}

TEST_F(ClientTest, RefusalsMapToTheirCodes)
{
    Start();
    struct Case {
        RTS_UI16 result;
        RTS_RESULT expected;
    };
    // Results 1 and 2 have codes of their own; 3 and the unknown 9 both end in the general code 1.
    for (Case c : {Case{1, 391}, Case{2, 400}, Case{3, 1}, Case{9, 1}}) {
        RTS_UI32 id = 0;
        RTS_UI32 wire = StartOpen(&id);
        Inject(Reply(wire, c.result, 0xFFFF, 0));
        EXPECT_EQ(c.expected, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr));
        // A refused open leaves no channel at the server, so there is nothing to close.
        EXPECT_TRUE(Take(L4_META_CLOSE_BY_CLIENT).empty());
    }
}

TEST_F(ClientTest, AReplyFromAnotherNodeIsIgnored)
{
    Start();
    RTS_UI32 id = 0;
    RTS_UI32 wire = StartOpen(&id);
    // Everything but the sender matches, so the sender alone must make the client ignore it. The
    // request has to survive this, as the right reply afterwards still opens the channel.
    Inject(Reply(wire, 0, 0x40, 1000), 0x0300); /* same word count, other words */
    EXPECT_EQ(ERR_PENDING, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr));
    Inject(Reply(wire, 0, 0x40, 1000));
    EXPECT_EQ(ERR_OK, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr));
}

TEST_F(ClientTest, SendsWhileBusyOrTooLargeAreRefused)
{
    Start();
    RTS_UI16 local = OpenAsServer(0x40);
    // One byte above the 1000 granted by OpenAsServer.
    Bytes msg(1001, 1);
    EXPECT_EQ(ERR_L4_CLT_TOO_BIG, NetClientSend(local, DATA_SPAN{msg.data(), 1001}));
    /* An empty message has no block to carry it: refused, the channel keeps its turn. */
    EXPECT_EQ(ERR_PARAMETER, NetClientSend(local, DATA_SPAN{msg.data(), 0}));
    // Succeeds only if the two refusals before it left the channel free to send. Nobody answers
    // this message, so it stays under way and even 10 more bytes are refused as busy.
    EXPECT_EQ(ERR_OK, NetClientSend(local, DATA_SPAN{msg.data(), 1000}));
    EXPECT_EQ(ERR_L4_CLT_BUSY, NetClientSend(local, DATA_SPAN{msg.data(), 10}));
    RTS_UI16 status = 0;
    RTS_UI8 scale = 9;
    RTS_UI32 done = 0, total = 0;
    EXPECT_EQ(ERR_OK, NetClientGetStatus(local, &status, &scale, &done, &total));
    EXPECT_EQ(16, status);
    EXPECT_EQ(1000u, total);
    // No second channel is open, so the next id is unknown.
    EXPECT_EQ(ERR_L4_UNKNOWN_CHANNEL, NetClientGetStatus(static_cast<RTS_UI16>(local + 1), &status, &scale, &done, &total));
}

TEST_F(ClientTest, ACloseFromTheServerReachesOnlyItsChannel)
{
    Start();
    // Different sessions, so a close can be matched by channel and session together.
    RTS_UI16 a = OpenAsServer(0x40, 1);
    RTS_UI16 b = OpenAsServer(0x41, 2);
    EXPECT_NE(a, b);
    Inject(ServerClose(0x41, 395, 3)); /* wrong session: nothing */
    EXPECT_TRUE(calls.errors.empty());
    Inject(ServerClose(0x41, 395, 2));
    ASSERT_EQ(1u, calls.errors.size());
    EXPECT_EQ(b, calls.errors[0].first);
    EXPECT_EQ(395u, calls.errors[0].second);
    // An empty message on a working channel gives ERR_PARAMETER, so ERR_FAILED here shows that the
    // channel's state is checked before the size.
    EXPECT_EQ(ERR_FAILED, NetClientSend(b, DATA_SPAN{nullptr, 0})) << "no sends after an error";
    // The error alone does not free the channel; the user still has to close it, and after that
    // its id is unknown.
    EXPECT_EQ(ERR_OK, NetClientCloseChannel(b));
    EXPECT_EQ(ERR_L4_UNKNOWN_CHANNEL, NetClientGetStatus(b, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERR_FAILED, NetClientSend(b, DATA_SPAN{nullptr, 0}));
    EXPECT_EQ(ERR_OK, NetClientCloseChannel(a));
    EXPECT_EQ(ERR_FAILED, NetClientCloseChannel(a)) << "the user's reference is given back once";
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_CLIENT);
    // In the order sent: the first repeats the server's reason 395, the last follows the user's
    // close of the healthy channel and carries 0.
    ASSERT_EQ(3u, closes.size());
    EXPECT_EQ(395u, LeGet16(&closes[0][10]));
    EXPECT_EQ(0u, LeGet16(&closes[2][10]));
}

TEST_F(ClientTest, EmptyAddressIsRefusedAtOnce)
{
    Start();
    // Zero address words. The refusal must come before a request goes out.
    PEER_ADDRESS none = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
    RTS_UI32 id = 0;
    EXPECT_EQ(ERR_PARAMETER, NetClientOpenChannel(&none, 1000, &id));
    EXPECT_TRUE(Take().empty());
}

TEST_F(ClientTest, AReplyNamingAnExistingChannelRestartsTheOpen)
{
    Start();
    OpenAsServer(0x40);
    RTS_UI32 id = 0;
    RTS_UI32 wire = StartOpen(&id);
    // Channel 0x40 at this server is already in use, so the reply cannot be taken as a new
    // channel. The client closes it with reason 1 and asks again.
    Inject(Reply(wire, 0, 0x40, 1000));
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_CLIENT);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(1u, LeGet16(&closes[0][10]));
    std::vector<Bytes> again = Take(L4_META_OPEN_REQUEST);
    ASSERT_EQ(1u, again.size());
    // The restart uses a new id on the wire, so a late copy of the old reply no longer fits. The
    // id given to the caller stays the same and is used for polling to the end.
    RTS_UI32 newWire = LeGet32(&again[0][8]);
    EXPECT_NE(wire, newWire);
    EXPECT_EQ(ERR_PENDING, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr));
    Inject(Reply(newWire, 0, 0x44, 1000));
    RTS_UI16 local = 0;
    EXPECT_EQ(ERR_OK, NetClientOpenChannelResult(id, &local, nullptr, nullptr)) << "the first id still answers";
}

TEST_F(ClientTest, AnOpenNobodyPollsIsRemovedAndItsChannelClosed)
{
    Start("[CmpChannelMgr]\nChannelTimeoutMs=600000\n"); /* the channel itself must not time out first */
    RTS_UI32 id = 0;
    RTS_UI32 wire = StartOpen(&id);
    Inject(Reply(wire, 0, 0x40, 1000));
    // 59990 ms without a poll is still in time; the 10 ms added below make it 60000 and the
    // request is dropped.
    g_ms += 59990;
    Cycle();
    EXPECT_TRUE(Take(L4_META_CLOSE_BY_CLIENT).empty());
    g_ms += 10;
    Cycle();
    // The reply had already opened the channel, so dropping the request has to close it at the
    // server as well.
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_CLIENT);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(1u, LeGet16(&closes[0][10]));
    // Asking too late looks the same as asking for an id that never existed.
    EXPECT_EQ(ERR_PARAMETER, NetClientOpenChannelResult(id, nullptr, nullptr, nullptr));
}

TEST_F(ClientTest, OwnServerThroughTheRouterEndToEnd)
{
    Start();
    // Sends what the client emits back to the node, so its own server answers.
    mirror = true;
    RTS_UI16 local = OpenChannel(5000);
    ASSERT_EQ(ERR_OK, NetClientRegisterAppInterface(local, &itf));
    Bytes msg(4000, 0x5A);
    ASSERT_EQ(ERR_OK, NetClientSend(local, DATA_SPAN{msg.data(), 4000}));
    // Long enough for the 4000 bytes to cross to the server and for its reply to come back.
    Run(2000);
    EXPECT_EQ(1, calls.messages);
    EXPECT_EQ(ERR_OK, NetClientUnregisterAppInterface(local, &itf));
    EXPECT_EQ(ERR_OK, NetClientCloseChannel(local));
    // Carries the client's close to the server before the slots are looked at.
    Pump();
    RTS_UI32 state = 9;
    RTS_UI64 size = 0;
    for (RTS_UI16 i = 0; i < 4; i++) {
        NetServerGetChannelInfoByIndex3(i, &state, nullptr, &size);
        EXPECT_EQ(0u, state) << "the server freed the slot on the client's close";
    }
}
