// Tests of the channel server, the test acting as the client node "00 02": open replies, slot
// reuse and refusal, quarantine, closes, request hand-over, shutdown, sizing and the info queries.
#include "../support/ChannelFixture.h"
#include "ChannelServerInternal.h"

using namespace chtest;

namespace {

// Parse fills this by position, so the order of the members must match its initialiser list. A
// default one has result 0, which looks like a granted open.
struct OpenReply {
    RTS_UI16 version, result, channel;
    RTS_UI32 requestId, granted, session;
    RTS_UI8 flags, addrLen;
    size_t size;
    bool crcOk;
};

// Copies the packet into a zero-filled 28-byte record first, so fields that a shorter reply lacks
// read as 0: a 24-byte reply gives session 0. The size and the checksum are taken from the packet
// itself, not from the padded copy.
OpenReply Parse(const Bytes &p)
{
    Bytes rec(28, 0);
    memcpy(rec.data(), p.data(), std::min<size_t>(28, p.size()));
    return OpenReply{LeGet16(&rec[2]),  LeGet16(&rec[12]), LeGet16(&rec[14]), LeGet32(&rec[8]),
                     LeGet32(&rec[16]), LeGet32(&rec[24]), rec[20],          rec[21],
                     p.size(),          L4MetaChecksum(p.data(), static_cast<RTS_UI32>(p.size())) == LeGet32(&p[4])};
}

// Channel, reason and session sit at offsets 8, 10 and 12. The server accepts the close only if
// session and sending node both fit the channel.
Bytes Close(RTS_UI16 channel, RTS_UI16 reason, RTS_UI32 session)
{
    Bytes p(16, 0);
    p[0] = L4_META_CLOSE_BY_CLIENT;
    LePut16(&p[2], L4_VERSION_CURRENT);
    LePut16(&p[8], channel);
    LePut16(&p[10], reason);
    LePut32(&p[12], session);
    return Meta(p);
}

RTS_UI32 s_next = 0;
// Returns the same s_next on every call and does not advance it, so a test can make the server
// draw one number twice.
RTS_RESULT Sequence(RTS_UI32 *p)
{
    *p = s_next;
    return ERR_OK;
}
RTS_RESULT Broken(RTS_UI32 *) { return ERR_FAILED; }

class ServerTest : public ChannelTest {
public:
    // Sends an open and expects exactly one reply, also for a refusal. It restarts the block
    // count, so the next Request sends block 1 whichever channel it uses.
    OpenReply Open(RTS_UI32 reqId, RTS_UI32 size = 100000, RTS_UI16 version = L4_VERSION_CURRENT, RTS_UI16 from = kPeerWord)
    {
        blockNr = 0;
        Inject(OpenRequest(reqId, size, version), from);
        std::vector<Bytes> r = Take(L4_META_OPEN_REPLY);
        EXPECT_EQ(1u, r.size());
        return r.empty() ? OpenReply{} : Parse(r[0]);
    }
    /* A complete single-block request on an open channel. */
    void Request(const OpenReply &o, const Bytes &msg, RTS_UI16 from = kPeerWord)
    {
        // An 8-byte header (type, flags, channel, session) is followed by a 16-byte body with the
        // block number at 0, the message size at 8 and the CRC32 of the message at 12. The message
        // therefore starts at offset 24.
        Bytes b = {L4_BLOCK_DATA, PTF_CLIENT | PTF_FIRSTPACKAGE, 0, 0, 0, 0, 0, 0};
        LePut16(&b[2], o.channel);
        LePut32(&b[4], o.session);
        Bytes body(16, 0);
        LePut32(&body[0], ++blockNr);
        LePut32(&body[8], static_cast<RTS_UI32>(msg.size()));
        LePut32(&body[12], CRC32Finish2(CRC32Update2(CRC32Init(), msg.data(), static_cast<RTS_UI32>(msg.size()))));
        b.insert(b.end(), body.begin(), body.end());
        b.insert(b.end(), msg.begin(), msg.end());
        Inject(b, from);
    }
    // One counter for all channels, not one for each: a test that interleaves requests on two
    // channels would send wrong block numbers on them.
    RTS_UI32 blockNr = 0;
};

} // namespace

TEST_F(ServerTest, OpenReplyCarriesTheGrantedChannel)
{
    Start();
    EXPECT_TRUE(Logged("<NumOfChannels>4</NumOfChannels> channels available, each of the size <BufferSize>100000</BufferSize> Bytes"));
    OpenReply o = Open(0x11223344);
    EXPECT_EQ(28u, o.size);
    EXPECT_TRUE(o.crcOk);
    EXPECT_EQ(0x0102, o.version);
    EXPECT_EQ(0x11223344u, o.requestId);
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(95752u, o.granted);
    EXPECT_EQ(4, o.addrLen);
    EXPECT_EQ(0, o.flags);
    EXPECT_NE(0u, o.session);
    EXPECT_LT(o.channel, 0xFFFE);
    RTS_UI32 state = 0;
    RTS_UI64 size = 0;
    // With four channels, id % 4 gives the slot. A null info pointer asks for the state alone.
    ASSERT_EQ(ERR_OK, NetServerGetChannelInfoByIndex3(o.channel % 4, &state, nullptr, &size));
    EXPECT_EQ(1u, state) << "channel id is congruent to its slot";
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(EVT_OpenChannel, g_events[0].id);
    EXPECT_EQ(2, g_events[0].paramId);
    EXPECT_EQ(1, g_events[0].version);
    EXPECT_EQ(o.channel, g_events[0].channel);
}

TEST_F(ServerTest, RepeatedOpenReusesItsSlotAndAFifthIsRefused)
{
    Start();
    OpenReply a = Open(7);
    // The same node repeats id 7 before sending any block, so it gets the same channel and session
    // back. Ids 7 to 10 thus fill the four slots exactly, and 11 finds none.
    OpenReply again = Open(7);
    EXPECT_EQ(a.channel, again.channel);
    EXPECT_EQ(a.session, again.session);
    Open(8);
    Open(9);
    Open(10);
    OpenReply fifth = Open(11);
    EXPECT_EQ(1, fifth.result);
    EXPECT_EQ(0xFFFF, fifth.channel);
    /* Once a block arrived the same request id opens a new channel instead. */
    Request(a, Bytes{1, 2, 3});
    Take();
    // Id 7 now needs a slot of its own and all four are taken, so the refusal is the proof that
    // the old channel was not handed out again.
    EXPECT_EQ(1, Open(7).result);
}

TEST_F(ServerTest, VersionsAndShortRequests)
{
    Start();
    // An unsupported major version is still answered, with result 3 in a reply of the full 28
    // bytes.
    OpenReply v2 = Open(1, 1000, 0x0200);
    EXPECT_EQ(3, v2.result);
    EXPECT_EQ(28u, v2.size);
    OpenReply v101 = Open(2, 1000, 0x0101);
    EXPECT_EQ(0, v101.result);
    EXPECT_EQ(24u, v101.size);
    EXPECT_EQ(0x0101, v101.version);
    // Both requests are cut one byte below a limit, 15 under 16 and 19 under 20. Meta is applied
    // after the cut so that it works on the final length.
    Bytes shortReq = OpenRequest(3, 1000);
    shortReq.resize(15);
    Inject(Meta(shortReq));
    Bytes short101 = OpenRequest(4, 1000);
    short101.resize(19);
    Inject(Meta(short101));
    EXPECT_TRUE(Take().empty()) << "requests under 16 (or 20) bytes are ignored";
}

TEST_F(ServerTest, ChannelIdsFollowTheSlotAndNeverRepeat)
{
    Start();
    NetServerSetRandomSource(Sequence);
    // The id is the random number rounded down to a multiple of the channel count, plus the slot:
    // 0x1235 becomes 0x1234 for slot 0.
    s_next = 0x1235; /* 0x1234 + slot 0 */
    OpenReply a = Open(1);
    EXPECT_EQ(0x1234, a.channel);
    Inject(Close(a.channel, 0, a.session));
    g_ms += 30001; /* closed before a reply: the node waits out its quarantine */
    // The source yields 0x1235 again, which would give 0x1234 once more. As that was the slot's
    // last id, the next one congruent to the slot is taken, 0x1234 + 4.
    OpenReply b = Open(2);
    EXPECT_EQ(0x1238, b.channel) << "the slot's previous id is skipped";
    s_next = 0xFFFF; /* 0xFFFC + 0 */
    Inject(Close(b.channel, 0, b.session));
    g_ms += 30001;
    OpenReply c = Open(3);
    EXPECT_EQ(0xFFFC, c.channel);
    Inject(Close(c.channel, 0, c.session));
    g_ms += 30001;
    // 0xFFFF gives 0xFFFC again, the id just used, and 4 more would be 0x10000. That is beyond the
    // allowed range, so the id falls back to slot index 0.
    OpenReply d = Open(4);
    EXPECT_EQ(0, d.channel) << "above 0xFFFD the slot index is used";
}

TEST_F(ServerTest, WithoutRandomNumbersTheOpenIsRefused)
{
    Start();
    NetServerSetRandomSource(Broken);
    // On the wire this refusal equals that of a full table, result 1 and channel 0xFFFF. The log
    // line tells the two apart.
    OpenReply o = Open(1);
    EXPECT_EQ(1, o.result);
    EXPECT_EQ(0xFFFF, o.channel);
    EXPECT_TRUE(Logged("No random number for a channel id: open refused"));
}

TEST_F(ServerTest, CloseWithAWrongSessionChangesNothing)
{
    Start();
    OpenReply o = Open(1);
    // First the right node with a wrong session, then the right session from a wrong node. Either
    // mismatch alone must leave the channel open, state 1.
    Inject(Close(o.channel, 0, o.session + 1));
    Inject(Close(o.channel, 0, o.session), 0x0300); /* another node */
    RTS_UI32 state = 0;
    RTS_UI64 size = 0;
    NetServerGetChannelInfoByIndex3(o.channel % 4, &state, nullptr, &size);
    EXPECT_EQ(1u, state);
    Inject(Close(o.channel, 5, o.session));
    NetServerGetChannelInfoByIndex3(o.channel % 4, &state, nullptr, &size);
    EXPECT_EQ(0u, state);
    // One open event and the two events of the accepted close. A fourth would mean that a rejected
    // close had raised events too.
    ASSERT_EQ(3u, g_events.size());
    EXPECT_EQ(EVT_CloseChannel, g_events[1].id);
    EXPECT_EQ(EVT_CloseChannelInternal, g_events[2].id);
    EXPECT_EQ(5u, g_events[2].reason);
    EXPECT_EQ(1, g_events[1].paramId);
}

TEST_F(ServerTest, ClosedBeforeAnyReplyIsQuarantinedForThirtySeconds)
{
    Start();
    OpenReply o = Open(1);
    g_handlerResult = ERR_PENDING;
    Inject(Close(o.channel, 0, o.session));
    // Three slots are still free, so this refusal comes from the quarantine and not from a full
    // table.
    EXPECT_EQ(1, Open(2).result);
    EXPECT_EQ(0, Open(3, 1000, L4_VERSION_CURRENT, 0x0300).result) << "other nodes are served";
    g_ms += 30001;
    EXPECT_EQ(0, Open(4).result);
}

/* An open refused for such a close is logged at most once every 10 s, naming the node. */
TEST_F(ServerTest, AQuarantinedOpenIsLoggedAtMostEveryTenSecondsNamingTheNode)
{
    Start();
    // Compared as a whole line. The text still says 30 when it is logged again 10 s later, so it
    // gives the length of the quarantine, not the time left.
    const std::string line = "Open of node <node>0002</node> refused for <seconds>30</seconds> s: it closed a channel before any reply";
    auto count = [&]() {
        size_t n = 0;
        for (const std::string &s : Log())
            n += s == line ? 1 : 0;
        return n;
    };
    OpenReply o = Open(1);
    Inject(Close(o.channel, 0, o.session));
    EXPECT_EQ(0u, count());
    EXPECT_EQ(1, Open(2).result);
    EXPECT_EQ(1u, count());
    g_ms += 9000;
    EXPECT_EQ(1, Open(3).result);
    EXPECT_EQ(1u, count());
    // 9000 + 1001 = 10001 ms after the logged refusal. The silent one at 9000 ms must not restart
    // the interval, and the quarantine is still running, so the open is refused again.
    g_ms += 1001;
    EXPECT_EQ(1, Open(4).result);
    EXPECT_EQ(2u, count());
}

/* A request still holds the channel when the client closes it: the slot stays referenced (state 2)
   and the quarantine still runs from the close. */
TEST_F(ServerTest, QuarantineHoldsWhileTheClosedSlotIsStillReferenced)
{
    Start();
    OpenReply o = Open(1);
    PEER_ADDRESS peer = PeerNode();
    CHANNEL_BUFFER *ch = nullptr;
    // Takes a reference on the channel, as a running request would. It keeps the slot from
    // becoming free until NetServerReleaseChannel gives it back below.
    ASSERT_EQ(ERR_OK, NetServerGetChannel(&peer, o.channel, &ch));
    Inject(Close(o.channel, 0, o.session));
    RTS_UI32 state = 0;
    RTS_UI64 size = 0;
    ASSERT_EQ(ERR_OK, NetServerGetChannelInfoByIndex3(o.channel % 4, &state, nullptr, &size));
    ASSERT_EQ(2u, state);
    EXPECT_EQ(1, Open(2).result) << "reopen right after the close";
    g_ms += 15000;
    EXPECT_EQ(1, Open(3).result);
    EXPECT_EQ(ERR_OK, NetServerReleaseChannel(ch));
    ASSERT_EQ(ERR_OK, NetServerGetChannelInfoByIndex3(o.channel % 4, &state, nullptr, &size));
    EXPECT_EQ(0u, state);
    EXPECT_EQ(1, Open(4).result) << "freeing the slot does not end the quarantine";
    // 15000 + 15001 = 30001 ms after the close but only 15001 after the release. The open
    // succeeds, so neither the release nor the refused opens restarted the quarantine.
    g_ms += 15001;
    EXPECT_EQ(0, Open(5).result);
}

TEST_F(ServerTest, RequestsGoToTheHandlerAndRepliesBack)
{
    Start();
    OpenReply o = Open(1);
    Request(o, Bytes{1, 2, 3, 4});
    EXPECT_EQ(1, g_handlerCalls);
    std::vector<Bytes> data = Take(L4_BLOCK_DATA);
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(PTF_FIRSTPACKAGE, data[0][1]) << "no client bit from the server";
    // Offset 12 is the second word of the body, behind the 8-byte header. It names block 1, the
    // request just sent.
    EXPECT_EQ(1u, LeGet32(&data[0][12])) << "carries the acknowledge";
    EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(data[0].end() - 4, data[0].end()));
}

TEST_F(ServerTest, AHandlerAskingForLaterIsOfferedAgainEachCycle)
{
    Start();
    OpenReply o = Open(1);
    g_handlerResult = ERR_L4_CALL_AGAIN;
    Request(o, Bytes{9});
    Cycle();
    Cycle();
    g_handlerResult = ERR_OK;
    Cycle();
    Cycle();
    // The request itself makes the first delivery, marked 1, and three cycles repeat it with 0.
    // The third of them returns ERR_OK, so the fourth cycle must add nothing.
    EXPECT_EQ((std::vector<RTS_UI32>{1, 0, 0, 0}), g_firstDeliveries);
}

TEST_F(ServerTest, FailingOrMissingHandlerClosesTheChannel)
{
    struct Case {
        RTS_RESULT handler;
        RTS_UI16 reason;
    };
    Start();
    // Handler results 387 and 396 are passed on as the close reason, while another error such as
    // 77 is reported as 394.
    for (Case c : {Case{387, 387}, Case{396, 396}, Case{77, 394}}) {
        OpenReply o = Open(100 + c.handler);
        g_handlerResult = c.handler;
        Request(o, Bytes{1});
        std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_SERVER);
        ASSERT_EQ(1u, closes.size()) << c.handler;
        EXPECT_EQ(c.reason, LeGet16(&closes[0][10]));
        EXPECT_EQ(o.session, LeGet32(&closes[0][12]));
        // Steps past the 30 s quarantine, so that the next case's open from the same node cannot
        // be refused for this channel.
        g_ms += 30001;
    }
}

TEST_F(ServerTest, WithoutASecureChannelRequestsCloseWith394)
{
    // Cleared before Start, so the server runs without a handler from the beginning.
    g_handlerPresent = false;
    Start();
    OpenReply o = Open(1);
    Request(o, Bytes{1});
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_SERVER);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(394u, LeGet16(&closes[0][10]));
}

TEST_F(ServerTest, ShutdownClosesEveryChannelWith395)
{
    Start();
    OpenReply a = Open(1), b = Open(2);
    CmpChannelServer__HookFunction(CH_EXIT_COMM, 0, 0);
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_SERVER);
    ASSERT_EQ(2u, closes.size());
    for (const Bytes &c : closes)
        EXPECT_EQ(395u, LeGet16(&c[10]));
    // The order is checked as well: the channel opened first is closed first.
    EXPECT_EQ(a.channel, LeGet16(&closes[0][8]));
    EXPECT_EQ(b.channel, LeGet16(&closes[1][8]));
}

TEST_F(ServerTest, InfoByIndexInBothForms)
{
    Start();
    OpenReply o = Open(1);
    NETSERVER_CHANNEL_INFO info;
    RTS_UI32 state = 0;
    // One byte below the 64 that the long form needs. The size is input and output: capacity going
    // in, bytes written coming out.
    RTS_UI64 size = 63;
    RTS_UI16 slot = o.channel % 4;
    EXPECT_EQ(ERR_BUFFERSIZE, NetServerGetChannelInfoByIndex3(slot, &state, &info, &size));
    size = 64;
    ASSERT_EQ(ERR_OK, NetServerGetChannelInfoByIndex3(slot, &state, &info, &size));
    EXPECT_EQ(64u, size);
    EXPECT_EQ(o.channel, info.ulChannelId);
    EXPECT_EQ(95752u, info.ulCommBufferSize);
    EXPECT_EQ(1, info.byAddrWords);
    EXPECT_EQ(kPeerWord, info.peerAddress[0]);
    EXPECT_NE(nullptr, info.hRouter);
    size = 56;
    // The fill pattern shows how far the short form writes: byte 56, the first behind it, must
    // still be 0xAB.
    memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(ERR_OK, NetServerGetChannelInfoByIndex2(slot, &state, &info, &size));
    EXPECT_EQ(56u, size);
    RTS_UI8 tail[8];
    memcpy(tail, reinterpret_cast<RTS_UI8 *>(&info) + 56, 8);
    EXPECT_EQ(0xAB, tail[0]) << "the short form writes 56 bytes";
    // The neighbouring slot was never opened, so the call succeeds but reports size 0. Index 4
    // below is one past the last slot and is an error.
    EXPECT_EQ(ERR_OK, NetServerGetChannelInfoByIndex3((slot + 1) % 4, &state, nullptr, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(ERR_PARAMETER, NetServerGetChannelInfoByIndex3(4, &state, nullptr, &size));
}

TEST(ChannelServerSizing, SizesAndFallbacks)
{
    struct Case {
        const char *settings;
        RTS_UI16 channels;
        RTS_UI32 half;
    };
    // half is the buffer size divided by the channels and by 2, and at least 2048. 4096 over 4
    // channels would give 512, so the count drops to 1. 2000 channels are capped at 1000: 64000000
    // / 1000 / 2 = 32000. A size of 1000 is raised to 4096. The defaults, 4 channels of 100000,
    // imply 800000 in total, hence 400000 for the single channel that MaxChannels=0 leaves.
    const Case cases[] = {
        {"BufferSize=4096\nMaxChannels=4", 1, 2048},  {"MaxChannels=0", 1, 400000},
        {"BufferSize=64000000\nMaxChannels=2000", 1000, 32000}, {"BufferSize=1000\nMaxChannels=1", 1, 2048},
        {"", 4, 100000},
    };
    for (const Case &c : cases) {
        // Every case needs a server started with its own settings, so the fixture is created by
        // hand in the loop. TestBody has to be defined to make the type concrete, and Up and Down
        // make the fixture's set-up and tear-down callable from here.
        struct T : ChannelTest {
            void TestBody() override {}
            void Up() { SetUp(); }
            void Down() { TearDown(); }
        } t;
        t.Up();
        t.Start(std::string("[CmpChannelServer]\n") + c.settings + "\n");
        RTS_UI16 n = 0;
        RTS_UI32 half = 0;
        // EXPECT rather than ASSERT: a failing ASSERT would leave the function before Down and
        // skip the tear-down.
        EXPECT_EQ(ERR_OK, NetServerGetMaxChannels(&n));
        EXPECT_EQ(ERR_OK, NetServerGetMaxChannelBufferSize(&half));
        EXPECT_EQ(c.channels, n) << c.settings;
        EXPECT_EQ(c.half, half) << c.settings;
        t.Down();
    }
}

TEST_F(ServerTest, ChannelLinesGoOnlyToTheChannelServerLogger)
{
    Start("[CmpChannelServer]\nEnableLogger=1\n");
    OpenReply o = Open(1);
    RTS_RESULT r;
    RTS_HANDLE h = LogOpen("ChannelServerLog", &r);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    char expected[64];
    snprintf(expected, sizeof(expected), "Channel created with id <channelid>%x</channelid>", (unsigned)o.channel);
    bool found = false;
    LOG_ENTRY e;
    // A negative index ends the walk through the log. The id is printed in hex without a prefix,
    // and the whole entry has to match.
    for (RTS_I64 i = LogGetFirstEntry(h, &e, &r); i >= 0; i = LogGetNextEntry(h, i, &e, &r))
        found = found || strcmp(e.szInfo, expected) == 0;
    EXPECT_TRUE(found);
    EXPECT_FALSE(Logged(expected)) << "not in the standard logger";
}

/* Open requests with new ids fill the table; the refusal is logged once per 10 s, naming the node. */
TEST_F(ServerTest, AFullTableIsLoggedAtMostEveryTenSecondsNamingTheNode)
{
    Start();
    const std::string line = "All <maxchannels>4</maxchannels> channels (MaxChannels) in use: open of node <node>0002</node> refused";
    auto count = [&]() {
        size_t n = 0;
        for (const std::string &s : Log())
            n += s == line ? 1 : 0;
        return n;
    };
    for (RTS_UI32 id = 1; id <= 4; id++)
        EXPECT_EQ(0, Open(id).result);
    EXPECT_EQ(0u, count());
    EXPECT_EQ(1, Open(5).result);
    EXPECT_EQ(1u, count());
    g_ms += 9000;
    EXPECT_EQ(1, Open(6).result);
    EXPECT_EQ(1u, count());
    // 10001 ms after the logged refusal, so the next one is logged again. The four channels must
    // still count as in use after this time without traffic, otherwise Open(7) would be granted.
    g_ms += 1001;
    EXPECT_EQ(1, Open(7).result);
    EXPECT_EQ(2u, count());
}
