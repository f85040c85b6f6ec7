// The channel manager on the real channel layer (tests/support/ChannelFixture.h: the node talks to
// its own channel server with an echo handler through a mirrored link, the clock is a seam): an
// open and a send through the gateway, a link that loses everything, progress replies at most every
// 500 ms and the scale shift of large transfers, a send's data kept for retransmissions, a failing
// source of channel handles, and no send started while the tool's replies pile up.
#include "GatewayFixture.h"
#include "GatewayChannels.h"
#include "../support/ChannelFixture.h"
#include "CmpSrv.h"
#include "wire/L4Packets.h"

#include <string.h>

extern "C" RTS_RESULT CmpGateway__Entry(COMPONENT_INIT_RECORD *);

namespace {

using gwtest::Reply;
using Bytes = std::vector<RTS_UI8>;
using rtstest::Hex;

RTS_UI32 s_nextId = 0x1000;
RTS_RESULT CountingIds(RTS_UI32 *p)
{
    *p = s_nextId++;
    return ERR_OK;
}
RTS_RESULT FailingIds(RTS_UI32 *) { return ERR_NOTINITIALIZED; }

class GatewayChannels : public chtest::ChannelTest {
protected:
    void SetUp() override
    {
        chtest::ChannelTest::SetUp();
        gwtest::GatewayTest::conns_.clear();
        g_pfGwRandomId = CountingIds;
        Start(Extra());
        for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT_COMM})
            CmpGateway__HookFunction(hook, 0, 0);
        gwtest::RegisterFakeDrivers();
        tool = gwtest::ConnectFake();
        gwtest::QueueRequest(tool, 1, 1, 1, {2, 0, 0, 0});
        gwtest::QueueRequest(tool, 1, 2, 2);
        Step(2);
        ASSERT_EQ(gwtest::TakeReplies(tool).size(), 2u);
    }
    /* Further sections and keys of the configuration. */
    virtual std::string Extra() const { return ""; }
    void TearDown() override
    {
        for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2})
            CmpGateway__HookFunction(hook, 0, 0);
        g_pfGwRandomId = ServerGenerateSessionId;
        g_pfGwChannelStatus = NetClientGetStatus;
        chtest::ChannelTest::TearDown();
    }
    /* Gateway cycles with the channel layer's, the clock moving stepMs each. */
    void Step(int n = 1, RTS_UI32 stepMs = 10)
    {
        for (int i = 0; i < n; i++) {
            chtest::g_ms += stepMs;
            CmpGateway__HookFunction(CH_COMM_CYCLE, 0, 0);
            Cycle();
            Pump();
        }
    }
    Bytes OpenData(RTS_UI32 size = 10000)
    {
        Bytes d(GW_OPEN_CHANNEL_DATA_SIZE, 0);
        d[4] = 1;    /* one word: 00 02 */
        d[7] = 0x02;
        LePut32(&d[36], size);
        return d;
    }
    std::vector<Reply> Finals()
    {
        std::vector<Reply> out;
        for (const Reply &r : gwtest::TakeReplies(tool))
            if (r.type == GW_REPLY_FINAL)
                out.push_back(r);
        return out;
    }
    /* Opens a channel (request 30) and leaves a send (request 31) under way on it; the progress replies
       of the next 2000 ms. */
    std::vector<Reply> ProgressOfASendUnderWay()
    {
        gwtest::QueueRequest(tool, 3, 1, 30, OpenData());
        Step(3);
        std::vector<Reply> r = Finals();
        if (r.size() != 1u) {
            ADD_FAILURE() << "open: " << r.size() << " finals";
            return {};
        }
        const RTS_UI32 handle = LeGet32(r[0].data.data());
        mirror = false; /* the send stays under way */
        Bytes send(8);
        LePut32(&send[0], handle);
        LePut32(&send[4], 100);
        send.resize(108, 0x33);
        gwtest::QueueRequest(tool, 3, 3, 31, send);
        Step(200);
        std::vector<Reply> progress;
        for (const Reply &x : gwtest::TakeReplies(tool)) {
            if (x.type != GW_REPLY_PROGRESS)
                continue;
            EXPECT_EQ(x.id, 31u);
            EXPECT_EQ(x.data.size(), GW_PROGRESS_DATA_SIZE);
            if (x.data.size() == GW_PROGRESS_DATA_SIZE)
                progress.push_back(x);
        }
        return progress;
    }
    RTS_HANDLE tool = nullptr;
};

TEST_F(GatewayChannels, OpenAndSendThroughTheChannelLayer)
{
    gwtest::QueueRequest(tool, 3, 1, 10, OpenData());
    Step(3);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].result, 0);
    ASSERT_EQ(r[0].data.size(), GW_OPEN_CHANNEL_REPLY_SIZE);
    GW_OPEN_CHANNEL_REPLY open = {};
    ASSERT_EQ(GwDecodeOpenChannelReply(r[0].data.data(), static_cast<RTS_UI32>(r[0].data.size()), &open), GwWireResult::Ok);
    EXPECT_EQ(open.ulChannelHandle, 0x1000u);
    Bytes send(8);
    LePut32(&send[0], open.ulChannelHandle);
    LePut32(&send[4], 4);
    send.insert(send.end(), {1, 2, 3, 4});
    gwtest::QueueRequest(tool, 3, 3, 11, send);
    Step(3);
    r = Finals();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].data, Bytes({1, 2, 3, 4}));
}

TEST_F(GatewayChannels, ALinkLosingEverythingEndsEveryOpenWith418)
{
    mirror = false;
    gwtest::QueueRequest(tool, 3, 1, 20, OpenData());
    gwtest::QueueRequest(tool, 3, 1, 21, OpenData());
    Step(1000);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 2u);
    for (const Reply &x : r)
        EXPECT_EQ(x.result, ERR_L4_CLT_TIMEOUT) << x.id;
}

TEST_F(GatewayChannels, ProgressAtMostEvery500Ms)
{
    std::vector<Reply> progress = ProgressOfASendUnderWay();
    EXPECT_GE(progress.size(), 3u);
    EXPECT_LE(progress.size(), 5u);
    for (const Reply &x : progress) {
        GW_PROGRESS_DATA d = {};
        ASSERT_EQ(GwDecodeProgress(x.data.data(), static_cast<RTS_UI32>(x.data.size()), &d), GwWireResult::Ok);
        EXPECT_EQ(d.byScaleShift, 0) << "a small transfer is not scaled";
    }
}

/* A transfer of 0x40000000 bytes or more, which no test link carries: the channel layer reports it
   shifted right by 3, and the progress replies pass the shift and the shifted counts on unchanged. */
RTS_RESULT LargeTransferStatus(RTS_UI16, RTS_UI16 *pusState, RTS_UI8 *pbyShift, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    *pusState = 17;
    *pbyShift = 3;
    *pulDone = 0x30000000u >> 3;
    *pulTotal = 0xC0000000u >> 3;
    return ERR_OK;
}

TEST_F(GatewayChannels, ProgressOfALargeTransferKeepsItsScaleShift)
{
    g_pfGwChannelStatus = LargeTransferStatus;
    std::vector<Reply> progress = ProgressOfASendUnderWay();
    ASSERT_FALSE(progress.empty());
    for (const Reply &x : progress) {
        GW_PROGRESS_DATA d = {};
        ASSERT_EQ(GwDecodeProgress(x.data.data(), static_cast<RTS_UI32>(x.data.size()), &d), GwWireResult::Ok);
        EXPECT_EQ(d.byScaleShift, 3);
        EXPECT_EQ(d.usState, 17);
        EXPECT_EQ(d.ulDone, 0x06000000u);
        EXPECT_EQ(d.ulTotal, 0x18000000u);
    }
}

/* The channel layer reads a message until it is acknowledged: a block sent again after a loss
   carries the request's data as the first one did. */
TEST_F(GatewayChannels, ASendsDataStaysValidForItsRetransmissions)
{
    gwtest::QueueRequest(tool, 3, 1, 50, OpenData());
    Step(3);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 1u);
    Bytes message(100);
    for (size_t i = 0; i < message.size(); i++)
        message[i] = static_cast<RTS_UI8>(7 * i + 1);
    Bytes send(8 + message.size());
    LePut32(&send[0], LeGet32(r[0].data.data()));
    LePut32(&send[4], static_cast<RTS_UI32>(message.size()));
    memcpy(&send[8], message.data(), message.size());
    gwtest::QueueRequest(tool, 3, 3, 51, send);
    std::vector<Bytes> blocks;
    for (int i = 0; i < 500 && blocks.size() < 2; i++) { /* nothing comes back: no Pump */
        chtest::g_ms += 10;
        CmpGateway__HookFunction(CH_COMM_CYCLE, 0, 0);
        Cycle();
        for (Bytes &b : Take(L4_BLOCK_DATA))
            blocks.push_back(b);
    }
    ASSERT_EQ(blocks.size(), 2u) << "the block and its retransmission";
    for (const Bytes &b : blocks) {
        ASSERT_GE(b.size(), message.size());
        EXPECT_EQ(Bytes(b.end() - static_cast<long>(message.size()), b.end()), message);
    }
}

/* A close that arrives while a send is under way waits behind it and then closes the channel it
   named; requests after it find no channel. */
TEST_F(GatewayChannels, ACloseBehindASendUnderWayClosesItsChannel)
{
    gwtest::QueueRequest(tool, 3, 1, 60, OpenData());
    Step(3);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 1u);
    const RTS_UI32 handle = LeGet32(r[0].data.data());
    Bytes send(8);
    LePut32(&send[0], handle);
    LePut32(&send[4], 4);
    send.insert(send.end(), {5, 6, 7, 8});
    Bytes close(4);
    LePut32(&close[0], handle);
    mirror = false; /* the send stays under way until the link comes back */
    gwtest::QueueRequest(tool, 3, 3, 61, send);
    gwtest::QueueRequest(tool, 3, 2, 62, close);
    Step(4);
    EXPECT_TRUE(Finals().empty()) << "the close waits for the send";
    mirror = true;
    Step(300);
    r = Finals();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, 61u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].data, Bytes({5, 6, 7, 8}));
    EXPECT_EQ(r[1].id, 62u);
    EXPECT_EQ(r[1].result, 0);
    gwtest::QueueRequest(tool, 3, 3, 63, send);
    Step(3);
    r = Finals();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, static_cast<RTS_UI16>(ERR_L4_UNKNOWN_CHANNEL));
}

TEST_F(GatewayChannels, AFailingHandleSourceFailsTheOpen)
{
    g_pfGwRandomId = FailingIds;
    gwtest::QueueRequest(tool, 3, 1, 40, OpenData());
    Step(3);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_NOTINITIALIZED);
    EXPECT_TRUE(Take(0xC3).empty()) << "no open request went out";
}

TEST_F(GatewayChannels, OneClientHoldsAtMostHalfTheServersChannels)
{
    /* The channel server has 4 channels: a client may hold 2; its further opens are refused as
       the server refuses when no channel is free. */
    for (RTS_UI32 id = 60; id < 64; id++)
        gwtest::QueueRequest(tool, 3, 1, id, OpenData());
    Step(6);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 4u);
    int opened = 0, refused = 0;
    RTS_UI32 handle = 0;
    for (const Reply &x : r) {
        if (x.result == 0) {
            opened++;
            GW_OPEN_CHANNEL_REPLY open = {};
            EXPECT_EQ(GwDecodeOpenChannelReply(x.data.data(), static_cast<RTS_UI32>(x.data.size()), &open), GwWireResult::Ok);
            handle = open.ulChannelHandle;
        }
        refused += x.result == ERR_L4_OPEN_REFUSED ? 1 : 0;
    }
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(refused, 2);

    /* A second tool still gets a channel. */
    RTS_HANDLE second = gwtest::ConnectFake();
    gwtest::QueueRequest(second, 1, 1, 1, {2, 0, 0, 0});
    gwtest::QueueRequest(second, 1, 2, 2);
    gwtest::QueueRequest(second, 3, 1, 3, OpenData());
    Step(6);
    r = gwtest::TakeReplies(second);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].result, 0);

    /* A closed channel counts no more (once the server's own 30 s hold on the closed slot of this
       peer has passed). */
    Bytes close(4);
    LePut32(&close[0], handle);
    gwtest::QueueRequest(tool, 3, 2, 64, close);
    Step(3);
    r = Finals();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    Step(110, 300);
    gwtest::QueueRequest(tool, 3, 1, 65, OpenData());
    Step(6);
    r = Finals();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 65u);
    EXPECT_EQ(r[0].result, 0);
}

} // namespace

namespace {

/* The data of a send request: the channel handle, the size, the message. */
Bytes SendData(RTS_UI32 ulHandle, const Bytes &message)
{
    Bytes d;
    for (RTS_UI32 v : {ulHandle, static_cast<RTS_UI32>(message.size())})
        for (int k = 0; k < 4; k++)
            d.push_back(static_cast<RTS_UI8>(v >> (8 * k)));
    d.insert(d.end(), message.begin(), message.end());
    return d;
}

/* A tool that does not read: once its queued replies pass its bound, no further send of its channel
   is started, so its replies stop growing while its sends wait; when it reads again, every send is
   carried out and answered in order. */
TEST_F(GatewayChannels, NoSendStartsWhileTheToolsRepliesPileUp)
{
    gwtest::QueueRequest(tool, 3, 1, 10, OpenData());
    Step(3);
    std::vector<Reply> r = Finals();
    ASSERT_EQ(r.size(), 1u);
    GW_OPEN_CHANNEL_REPLY open = {};
    ASSERT_EQ(GwDecodeOpenChannelReply(r[0].data.data(), static_cast<RTS_UI32>(r[0].data.size()), &open), GwWireResult::Ok);
    ASSERT_EQ(open.ulBufferSize, 10000u);
    const RTS_UI64 oneReply = GW_HEADER_SIZE + sizeof(GW_REPLY_BUFFER) + 10000;
    gwtest::GatewayTest::conns_[{0, tool}].sendLimit = 0;
    mirror = false; /* the first send stays under way while the others are read */
    constexpr RTS_UI32 kSends = 20;
    for (RTS_UI32 i = 0; i < kSends; i++)
        gwtest::QueueRequest(tool, 3, 3, 100 + i, SendData(open.ulChannelHandle, {1, 2, 3, static_cast<RTS_UI8>(i)}));
    for (int i = 0; i < 10; i++)
        GWConnectionReady(0, tool, GW_READY_READABLE);
    Step(5);
    const bool bAllRead = gwtest::GatewayTest::conns_[{0, tool}].in.empty();
    ASSERT_TRUE(bAllRead) << "every send read";
    /* Sends read count the reply each may need, so that reading alone keeps the replies within the
       bound; a bound of three replies now (as ClientQueuedReplyBytes sets it) leaves sends read
       beyond it, which only the channel side can hold. */
    g_gw.ullClientQueueBound = 3 * oneReply;
    mirror = true;
    Step(600);
    GwLockData();
    ASSERT_EQ(g_gw.nClients, 1u);
    const GW_CLIENT c = g_gw.pClients[0];
    GwUnlockData();
    EXPECT_GT(c.ullQueuedBytes, 3 * oneReply) << "held";
    EXPECT_LE(c.ullQueuedBytes, 4 * oneReply) << "no send started once held";
    EXPECT_GE(c.ullOutstandingBytes, (kSends - 4) * (GW_HEADER_SIZE + 12u)) << "the other sends wait";
    /* the tool reads again */
    gwtest::GatewayTest::conns_[{0, tool}].sendLimit = 0xFFFFFFFFu;
    std::vector<Reply> all;
    for (int i = 0; i < 3000 && all.size() < kSends; i++) {
        Step();
        for (const Reply &x : Finals())
            all.push_back(x);
    }
    ASSERT_EQ(all.size(), kSends);
    for (RTS_UI32 i = 0; i < kSends; i++) {
        ASSERT_EQ(all[i].id, 100 + i);
        ASSERT_EQ(all[i].result, 0);
        ASSERT_EQ(all[i].data, Bytes({1, 2, 3, static_cast<RTS_UI8>(i)}));
    }
}

} // namespace

/* Tools of the gateway in front of the node's own channel server: every channel to the own node
   ("00 01") comes from the own node's address. */
class GatewayOwnNode : public GatewayChannels {
protected:
    static Bytes OpenTo(RTS_UI8 word)
    {
        Bytes d(GW_OPEN_CHANNEL_DATA_SIZE, 0);
        d[4] = 1;
        d[7] = word;
        LePut32(&d[36], 10000);
        return d;
    }
    RTS_HANDLE Tool(RTS_UI32 peerAddress)
    {
        RTS_HANDLE h = gwtest::ConnectFake(0, peerAddress);
        gwtest::QueueRequest(h, 1, 1, 1, {2, 0, 0, 0});
        gwtest::QueueRequest(h, 1, 2, 2);
        Step(2);
        EXPECT_EQ(gwtest::TakeReplies(h).size(), 2u);
        return h;
    }
    /* The final reply of one request of a tool: its result and data. */
    Reply Call(RTS_HANDLE h, RTS_UI16 sub, RTS_UI32 id, const Bytes &data)
    {
        gwtest::QueueRequest(h, 3, sub, id, data);
        Step(4);
        for (const Reply &r : gwtest::TakeReplies(h))
            if (r.type == GW_REPLY_FINAL && r.id == id)
                return r;
        ADD_FAILURE() << "no final reply to " << id;
        return Reply{};
    }
    static Bytes Handle(const Reply &open)
    {
        return Bytes(open.data.begin(), open.data.begin() + (open.data.size() >= 4 ? 4 : open.data.size()));
    }
    static Bytes Send(const Reply &open, const Bytes &message)
    {
        Bytes d = Handle(open);
        d.resize(8);
        LePut32(&d[4], static_cast<RTS_UI32>(message.size()));
        d.insert(d.end(), message.begin(), message.end());
        return d;
    }
};

/* A tool that closes a channel before any reply is kept from that node for 30 s, itself alone: the
   own node's channel server does not fence off the address every tool shares. After a reply, a close
   keeps nobody out. */
TEST_F(GatewayOwnNode, ACloseBeforeAnyReplyKeepsOnlyThatToolOut)
{
    const RTS_HANDLE churner = Tool(gwtest::Ipv4(203, 0, 113, 1));
    const RTS_HANDLE other = Tool(gwtest::Ipv4(203, 0, 113, 2));
    const std::string line = "Refused <address>203.0.113.1</address>: open within 30 s of closing a channel to that node before any reply";

    Reply open = Call(churner, 1, 10, OpenTo(0x01));
    ASSERT_EQ(open.result, 0);
    EXPECT_EQ(Call(churner, 2, 11, Handle(open)).result, 0);
    EXPECT_EQ(Call(churner, 1, 12, OpenTo(0x01)).result, ERR_L4_OPEN_REFUSED);
    EXPECT_EQ(Call(churner, 1, 13, OpenTo(0x01)).result, ERR_L4_OPEN_REFUSED);
    EXPECT_EQ(gwtest::LogLinesWith(line), 1) << "one line in 10 s";

    /* another tool, the same sender address at the channel server: served, again and again */
    for (RTS_UI32 id = 20; id < 29; id += 3) {
        Reply o = Call(other, 1, id, OpenTo(0x01));
        ASSERT_EQ(o.result, 0) << id;
        EXPECT_EQ(Call(other, 3, id + 1, Send(o, {4, 5})).data, Bytes({4, 5}));
        EXPECT_EQ(Call(other, 2, id + 2, Handle(o)).result, 0);
    }

    Step(1, GW_CHANNEL_QUARANTINE_MS);
    Reply again = Call(churner, 1, 40, OpenTo(0x01));
    ASSERT_EQ(again.result, 0) << "after 30 s";
    EXPECT_EQ(Call(churner, 3, 41, Send(again, {1, 2, 3})).result, 0);
    EXPECT_EQ(Call(churner, 2, 42, Handle(again)).result, 0);
    EXPECT_EQ(Call(churner, 1, 43, OpenTo(0x01)).result, 0) << "a channel that carried a reply";
}

namespace {

struct GiveWayCase {
    const char *what;
    RTS_UI8 node;
    bool bReplied; /* the channels carried replies */
};

} // namespace

/* The channels of a node (here its channel server's 4) are shared by the tools' addresses: tools of
   one address take free ones as they like; a channel once given is kept for a tenure. When the node
   refuses an open, a tool of an address holding fewer of the gateway's channels to it waits its turn
   while they are within their tenure, and then takes the place of the one held longest of the
   address holding the most (passing over one whose send, started within its tenure, still awaits its
   reply), whose tool then finds it gone; a tool of the address holding the most is refused. A
   channel to another node that never carried a reply parts with the node first, so the node fences
   off no one. */
TEST_F(GatewayOwnNode, AToolOfAnAddressHoldingFewerTakesTheChannelHeldLongestPastItsTenure)
{
    const GiveWayCase cases[] = {
        {"the own node, channels that carried replies", 0x01, true},
        {"the own node, channels that never carried a reply", 0x01, false},
        {"a node behind the link, channels that carried replies", 0x02, true},
        {"a node behind the link, channels that never carried a reply", 0x02, false},
    };
    RTS_UI8 last = 0;
    for (const GiveWayCase &c : cases) {
        SCOPED_TRACE(c.what);
        ++last;
        const RTS_HANDLE a1 = Tool(gwtest::Ipv4(203, 0, 113, last));
        const RTS_HANDLE a2 = Tool(gwtest::Ipv4(203, 0, 113, last));
        const RTS_HANDLE a3 = Tool(gwtest::Ipv4(203, 0, 113, last));
        const RTS_HANDLE b = Tool(gwtest::Ipv4(198, 51, 100, last));
        const std::string address = "<address>203.0.113." + std::to_string(last) + "</address>";

        /* one address takes all 4, from two tools, in this order */
        const Reply ch1 = Call(a1, 1, 10, OpenTo(c.node));
        const Reply ch2 = Call(a1, 1, 11, OpenTo(c.node));
        const Reply ch3 = Call(a2, 1, 10, OpenTo(c.node));
        const Reply ch4 = Call(a2, 1, 11, OpenTo(c.node));
        for (const Reply *o : {&ch1, &ch2, &ch3, &ch4})
            ASSERT_EQ(o->result, 0) << "tools of one address take free channels";

        /* ch1, held longest, has a send within its tenure that awaits its reply */
        chtest::g_handlerResult = ERR_PENDING;
        gwtest::QueueRequest(a1, 3, 3, 12, Send(ch1, {7}));
        Step(4);
        chtest::g_handlerResult = ERR_OK;
        if (c.bReplied) {
            EXPECT_EQ(Call(a1, 3, 13, Send(ch2, {2})).data, Bytes({2}));
        }
        EXPECT_EQ(Call(a2, 3, 12, Send(ch3, {3})).data, Bytes({3}));
        EXPECT_EQ(Call(a2, 3, 13, Send(ch4, {4})).data, Bytes({4}));

        EXPECT_EQ(Call(a3, 1, 10, OpenTo(c.node)).result, ERR_L4_OPEN_REFUSED) << "its own address holds the most";
        EXPECT_EQ(gwtest::LogLinesWith("Refused " + address + ": the node refused an open"), 1);

        /* within the tenure the newcomer waits its turn: no answer, nothing gives way */
        const int calls = chtest::g_handlerCalls;
        gwtest::QueueRequest(b, 3, 1, 10, OpenTo(c.node));
        Step(20);
        Reply opened{};
        auto take = [&] {
            for (const Reply &r : gwtest::TakeReplies(b))
                if (r.type == GW_REPLY_FINAL && r.id == 10)
                    opened = r;
        };
        take();
        EXPECT_EQ(opened.type, 0) << "no answer within the tenure";
        EXPECT_EQ(gwtest::LogLinesWith("Gave way " + address), 0);

        Step(1, GW_TENURE_DEFAULT_MS);
        Step(20);
        take();
        ASSERT_EQ(opened.result, 0) << "another address's tool gets a channel once the tenure ended";
        EXPECT_EQ(opened.type, GW_REPLY_FINAL);
        EXPECT_EQ(chtest::g_handlerCalls - calls, c.node == 0x02 && !c.bReplied ? 1 : 0) << "an identification before the close";
        EXPECT_EQ(gwtest::LogLinesWith("Gave way " + address), 1);
        EXPECT_EQ(Call(b, 3, 11, Send(opened, {9})).data, Bytes({9}));
        EXPECT_EQ(Call(a1, 3, 14, Send(ch2, {2})).result, ERR_L4_UNKNOWN_CHANNEL) << "ch2 gave way: ch1 awaits its reply";
        EXPECT_EQ(Call(a2, 3, 14, Send(ch3, {3})).data, Bytes({3})) << "the others stay";

        /* all leave; each case starts clear of any hold of the node's */
        for (RTS_HANDLE h : {a1, a2, a3, b})
            EXPECT_EQ(ERR_OK, GWClientDisconnect(0, h));
        Step(1, GW_PARTING_TIMEOUT_MS);
        Step(1, GW_CHANNEL_QUARANTINE_MS);
        Step(3);
    }
}

namespace {

/* The channel client's channels that are open (not closing). */
int OpenLayerChannels()
{
    int n = 0;
    NetClientForEachChannel(
        [](CHANNEL_BUFFER *, void *p) {
            ++*static_cast<int *>(p);
            return static_cast<RTS_RESULT>(ERR_OK);
        },
        &n);
    return n;
}

/* The identification request of the device service as a node reads it: protocol 55 CD, header
   size 16, group 1, service 1, no session, no content. */
const Bytes kIdentification = Hex("55CD1000 01000100 00000000 00000000 00000000");

struct ClosedBeforeAnyReply {
    const char *what;
    RTS_UI8 node;
    bool bLeaves;        /* the tool leaves rather than closing the channel */
    bool bAnswered;      /* the link carries the node's reply */
    bool bIdentified;    /* the identification request went out */
    RTS_UI32 ulOpenForMs; /* how long the channel-layer channel stays open after the tool's close */
};

} // namespace

/* A tool closes a channel that never carried a reply, or leaves. Its close is answered at once. A channel to
   another node (here the channel server behind the mirrored link, which fences off a sender for 30 s
   after a close before any reply) stays open for one identification request and closes at its reply,
   or after GW_PARTING_TIMEOUT_MS when none comes; so the node never fences off the address that every
   tool of the gateway shares, and another tool's open is served. A channel to the own node, whose
   channel server leaves the gateway's address alone, closes at once. */
TEST_F(GatewayOwnNode, AChannelThatNeverCarriedAReplyIsClosedAfterAnIdentification)
{
    const ClosedBeforeAnyReply cases[] = {
        {"another node that answers", 0x02, false, true, true, 20},
        {"another node that is silent", 0x02, false, false, true, GW_PARTING_TIMEOUT_MS},
        {"the own node", 0x01, false, true, false, 0},
        {"another node that answers, the tool leaving", 0x02, true, true, true, 20},
        {"the own node, the tool leaving", 0x01, true, true, false, 0},
    };
    RTS_UI8 last = 1;
    for (const ClosedBeforeAnyReply &c : cases) {
        SCOPED_TRACE(c.what);
        mirror = true;
        const RTS_HANDLE closer = Tool(gwtest::Ipv4(203, 0, 113, ++last));
        const RTS_HANDLE other = Tool(gwtest::Ipv4(198, 51, 100, last));
        const Reply open = Call(closer, 1, 10, OpenTo(c.node));
        ASSERT_EQ(open.result, 0);
        ASSERT_EQ(OpenLayerChannels(), 1);
        const int calls = chtest::g_handlerCalls;

        /* the tool's close, carried out in one gateway cycle, or its leaving: nothing of the link
           delivered yet */
        if (c.bLeaves) {
            EXPECT_EQ(ERR_OK, GWClientDisconnect(0, closer));
        } else {
            gwtest::QueueRequest(closer, 3, 2, 11, Handle(open));
            chtest::g_ms += 10;
            CmpGateway__HookFunction(CH_COMM_CYCLE, 0, 0);
        }
        Cycle();
        if (!c.bLeaves) {
            std::vector<Reply> r = gwtest::TakeReplies(closer);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].result, 0) << "the tool's close is answered at once";
        }
        int identifications = 0;
        {
            std::lock_guard<std::mutex> g(queueLock);
            for (const chtest::Wire &w : queue) {
                const Bytes p = w.Payload();
                identifications += !p.empty() && p[0] == L4_BLOCK_DATA && p.size() >= kIdentification.size() &&
                                   Bytes(p.end() - static_cast<long>(kIdentification.size()), p.end()) == kIdentification;
            }
        }
        EXPECT_EQ(identifications, c.bIdentified ? 1 : 0);
        mirror = c.bAnswered;

        /* open until its time, then closed */
        if (c.ulOpenForMs > 0) {
            Step(1, c.ulOpenForMs - 10);
            EXPECT_EQ(OpenLayerChannels(), 1) << "before its time";
        }
        Step(3);
        EXPECT_EQ(OpenLayerChannels(), 0) << "closed";
        EXPECT_EQ(chtest::g_handlerCalls - calls, c.bIdentified && c.bAnswered ? 1 : 0);

        mirror = true;
        const Reply next = Call(other, 1, 20, OpenTo(c.node));
        EXPECT_EQ(next.result, 0) << "another tool's open to that node";
        if (next.result == 0) {
            EXPECT_EQ(Call(other, 2, 21, Handle(next)).result, 0);
        }
        Step(1, GW_CHANNEL_QUARANTINE_MS); /* each case starts clear of any hold of the node's */
    }
}

/* A channel server of 40 channels behind the link, so that one address can fill every place of the
   channels closing after an identification; each tool may hold 2 channels. */
class GatewayParting : public GatewayOwnNode {
protected:
    std::string Extra() const override { return "[CmpChannelServer]\nMaxChannels=40\n[CmpGateway]\nMaxChannelsPerClient=2\n"; }
};

/* One address holds every place of the channels closing after an identification: 32 channels whose
   requests the node never answers, their tools gone. Each place is within its tenure and held for its
   answer: a further close before any reply, of that address or of another, waits its turn for a place,
   its channel open and counted to its tool, so it closes after its identification, never at once, and
   the node fences off no tool. Once places come free, the waiting channels take them in the order they
   came. */
TEST_F(GatewayParting, ClosesWaitTheirTurnWhileAnAddressHoldsEveryPlace)
{
    std::vector<RTS_HANDLE> holders;
    for (RTS_UI32 i = 0; i < GW_MAX_PARTING_CHANNELS / 2; i++)
        holders.push_back(Tool(gwtest::Ipv4(203, 0, 113, 50)));
    const RTS_HANDLE a = Tool(gwtest::Ipv4(203, 0, 113, 50));
    const RTS_HANDLE b = Tool(gwtest::Ipv4(198, 51, 100, 50));
    const RTS_HANDLE c = Tool(gwtest::Ipv4(192, 0, 2, 50));
    chtest::g_handlerResult = ERR_PENDING;
    for (RTS_HANDLE h : holders)
        for (RTS_UI32 i = 0; i < 2; i++) {
            const Reply o = Call(h, 1, 100 + 2 * i, OpenTo(0x02));
            ASSERT_EQ(o.result, 0) << i;
            gwtest::QueueRequest(h, 3, 3, 101 + 2 * i, Send(o, {1}));
        }
    Step(4);
    for (RTS_HANDLE h : holders)
        EXPECT_EQ(ERR_OK, GWClientDisconnect(0, h));
    Step(2);
    chtest::g_handlerResult = ERR_OK;
    ASSERT_EQ(OpenLayerChannels(), static_cast<int>(GW_MAX_PARTING_CHANNELS)) << "each held for its reply";

    /* the holder's own close waits, its channel open */
    const Reply held = Call(a, 1, 10, OpenTo(0x02));
    ASSERT_EQ(held.result, 0);
    EXPECT_EQ(Call(a, 2, 11, Handle(held)).result, 0) << "answered at once";
    EXPECT_EQ(OpenLayerChannels(), static_cast<int>(GW_MAX_PARTING_CHANNELS) + 1);
    const Reply own = Call(a, 1, 12, OpenTo(0x01));
    EXPECT_EQ(own.result, 0) << "the own node needs no parting";
    EXPECT_EQ(Call(a, 2, 13, Handle(own)).result, 0);

    /* another address's close before any reply waits its turn too: the places are held */
    const int calls = chtest::g_handlerCalls;
    const Reply o = Call(b, 1, 10, OpenTo(0x02));
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(Call(b, 2, 11, Handle(o)).result, 0);
    Step(5);
    EXPECT_EQ(chtest::g_handlerCalls - calls, 0) << "no place yet";
    EXPECT_EQ(OpenLayerChannels(), static_cast<int>(GW_MAX_PARTING_CHANNELS) + 2) << "waiting, open";
    EXPECT_EQ(gwtest::LogLinesWith("Gave way <address>203.0.113.50</address>: a place"), 0);
    EXPECT_EQ(gwtest::LogLinesWith("closed at once"), 0);

    const Reply next = Call(c, 1, 10, OpenTo(0x02));
    EXPECT_EQ(next.result, 0) << "the node fences off no tool";
    EXPECT_EQ(Call(c, 2, 11, Handle(next)).result, 0);

    /* the holder's places end unanswered; the waiting channels take them and close in turn */
    Step(1, GW_PARTING_TIMEOUT_MS);
    Step(5);
    EXPECT_EQ(chtest::g_handlerCalls - calls, 3) << "the identifications of the three waiting channels";
    Step(1, GW_PARTING_TIMEOUT_MS);
    Step(5);
    EXPECT_EQ(OpenLayerChannels(), 0);
}
