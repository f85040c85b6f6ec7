// Tests of the block engine: sizing, the round-trip and window arithmetic, echoes of every block
// boundary across the router, a lossy link, acknowledges, keep-alives, time-outs and refused input.
#include "../support/ChannelFixture.h"
#include "ChannelMgrInternal.h"

#include <algorithm>

using namespace chtest;

namespace {

// What the callbacks collected, with the message contents kept for comparison.
struct Reply {
    std::vector<Bytes> messages;
    std::vector<RTS_UI32> errors;
    void *self = this;
};
struct Owner {
    void *reserved;
    Reply *pReply;
};

// Copies the bytes, as the span merely points at them.
void OnMessage(void *user, RTS_UI16, DATA_SPAN m) { static_cast<Reply *>(user)->messages.emplace_back(m.pData, m.pData + m.ulSize); }
void OnError(void *user, RTS_UI16, RTS_UI32 e) { static_cast<Reply *>(user)->errors.push_back(e); }

// Without the second term the bytes would repeat every 256. With it, byte 0 is 0 while byte 256 is
// 1792 + 1, cut to 1, so data put at a wrong offset shows up in the comparison.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<RTS_UI8>(i * 7 + i / 251);
    return b;
}

class EngineTest : public ChannelTest {
public:
    Reply reply;
    std::vector<RTS_UI16> windows; /* the server's send window as it changed */
    Owner owner{nullptr, &reply};
    CHANNEL_APP_INTERFACE itf{&owner, OnMessage, OnError};

    // Uses the default size of OpenChannel; tests that need a certain size open and register by
    // themselves.
    RTS_UI16 OpenWithInterface()
    {
        RTS_UI16 local = OpenChannel();
        EXPECT_EQ(ERR_OK, NetClientRegisterAppInterface(local, &itf));
        return local;
    }
    /* Sends a message and runs the link until the reply arrived (or the time is up). */
    bool Echo(RTS_UI16 local, const Bytes &msg, RTS_UI32 maxMs = 120000)
    {
        // The reply is recognised by the count going up, so messages left from earlier echoes do
        // no harm.
        size_t before = reply.messages.size();
        if (NetClientSend(local, DATA_SPAN{const_cast<RTS_UI8 *>(msg.data()), static_cast<RTS_UI32>(msg.size())}) != ERR_OK)
            return false;
        // The time here is the test's own clock, moved on in steps of 10 ms, so a limit of minutes
        // costs little real time.
        for (RTS_UI32 t = 0; t < maxMs && reply.messages.size() == before; t += 10) {
            Run(10);
            // Records a window only when it differs from the last one noted. Neighbouring entries
            // are therefore different, which the loss test relies on.
            if (CHANNEL_BUFFER *srv = ServerChannel(); srv != nullptr && (windows.empty() || windows.back() != srv->usWindow))
                windows.push_back(srv->usWindow);
        }
        return reply.messages.size() > before && reply.messages.back() == msg;
    }
    // Finds the first of the four server slots in state 1; null when no channel is open, so
    // callers check the result before using it.
    CHANNEL_BUFFER *ServerChannel()
    {
        RTS_UI32 state = 0;
        RTS_UI64 size = 0;
        for (RTS_UI16 i = 0; i < 4; i++)
            if (NetServerGetChannelInfoByIndex3(i, &state, nullptr, &size) == ERR_OK && state == 1)
                return reinterpret_cast<CHANNEL_BUFFER *>(g_srvChannels(i));
        return nullptr;
    }
    // Declared here but defined after the server's internal header, which is included further
    // down.
    static void *g_srvChannels(int i);
};

} // namespace

#include "ChannelServerInternal.h"
void *EngineTest::g_srvChannels(int i) { return g_srv.ppChannels[i]; }

TEST(ChannelSizing, BufferAndRingFromMemory)
{
    struct Case {
        RTS_UI32 mem;
        RTS_UI16 block;
        RTS_UI32 buffer;
        RTS_I32 ring;
    };
    // The memory beyond the buffer is 152 bytes plus 16 for each ring entry: 100000 - 95752 = 4248
    // = 152 + 256 * 16, and 2048 - 1832 = 216 = 152 + 4 * 16.
    const Case cases[] = {{100000, 512, 95752, 256}, {100000, 496, 95752, 256}, {100000, 488, 95752, 256}, {2048, 496, 1832, 4}};
    // Aligned on purpose, so that mem + 2 below is sure to be off a 4-byte boundary.
    alignas(8) static RTS_UI8 mem[100000];
    const RTS_UI16 word = kPeerWord;
    PEER_ADDRESS peer = {PEER_ADDRESS_ABSOLUTE, 0, 1, &word};
    for (const Case &c : cases) {
        // The requested size is the largest possible, so the memory alone sets the limit.
        RTS_UI32 got = NetworkInitChannelBuffer(mem, nullptr, c.mem, 5, &peer, CHF_SERVER, 0xFFFFFFFF, c.block, L4_VERSION_CURRENT, 1);
        EXPECT_EQ(c.buffer, got) << c.mem << "/" << c.block;
        EXPECT_EQ(c.ring, reinterpret_cast<CHANNEL_BUFFER *>(mem)->usRingSize);
        RTS_I32 ring = 0;
        // The reverse calculation must not ask for more memory than the buffer was made from, or a
        // size once granted could not be allocated again.
        EXPECT_GE(c.mem, NetworkGetChBufferSize(got, c.block, L4_VERSION_CURRENT, &ring));
        EXPECT_EQ(c.ring, ring);
    }
    RTS_I32 ring = 0;
    EXPECT_EQ(100000u, NetworkGetChBufferSize(95752, 512, L4_VERSION_CURRENT, &ring));
    /* Cut to the requested size; memory that is not 4-byte aligned or too small is refused. */
    EXPECT_EQ(1000u, NetworkInitChannelBuffer(mem, nullptr, 100000, 5, &peer, 0, 1000, 512, L4_VERSION_CURRENT, 1));
    EXPECT_EQ(0u, NetworkInitChannelBuffer(mem + 2, nullptr, 100000, 5, &peer, 0, 1000, 512, L4_VERSION_CURRENT, 1));
    // One byte less than the 152 that are needed before there is a ring or a buffer.
    EXPECT_EQ(0u, NetworkInitChannelBuffer(mem, nullptr, 151, 5, &peer, 0, 1000, 512, L4_VERSION_CURRENT, 1));
}

TEST(ChannelArithmetic, RetransmissionTimeoutSequenceAndBounds)
{
    RTS_UI32 rto = 2000;
    // With a steady round trip of 100 ms the time-out falls by 344, 273, 219 and 174, so it closes
    // in on its goal in ever smaller steps.
    for (RTS_UI32 expected : {1656u, 1383u, 1164u, 990u}) {
        rto = L4NextRto(rto, 100);
        EXPECT_EQ(expected, rto);
    }
    // Round trips of 0 pull it down to the lower bound of 400, where it must stay.
    for (int i = 0; i < 50; i++)
        rto = L4NextRto(rto, 0);
    EXPECT_EQ(400u, rto);
    // A very long round trip cannot lift it above the upper bound of 4000.
    EXPECT_EQ(4000u, L4NextRto(4000, 60000));
}

TEST(ChannelArithmetic, WindowGrowsAfterThreeWindowsAndHalvesOnLoss)
{
    alignas(8) RTS_UI8 mem[L4_FIXED_SIZE] = {};
    CHANNEL_BUFFER *p = reinterpret_cast<CHANNEL_BUFFER *>(mem);
    p->usWindow = 2;
    // Three windows of 2 blocks are 6 blocks, which do not yet raise the window.
    for (int i = 0; i < 6; i++)
        L4AdaptWindow(p, false);
    EXPECT_EQ(2, p->usWindow);
    L4AdaptWindow(p, false); /* the seventh new block */
    EXPECT_EQ(3, p->usWindow);
    // Too few blocks to grow from 3, so the loss that follows meets a window of 3. Halving it
    // gives 2, not 1.
    for (int i = 0; i < 3; i++)
        L4AdaptWindow(p, false);
    L4AdaptWindow(p, true);
    EXPECT_EQ(2, p->usWindow);
    /* Growth stops at 15. */
    for (int i = 0; i < 2000; i++)
        L4AdaptWindow(p, false);
    EXPECT_EQ(15, p->usWindow);
}

TEST_F(EngineTest, EchoesOfEveryBlockBoundaryArriveIntact)
{
    Start();
    RTS_UI32 granted = 0;
    RTS_UI16 local = OpenChannel(100000, &granted);
    // The same figure as in the sizing test: 100000 bytes of memory leave 95752 for the message.
    EXPECT_EQ(95752u, granted);
    ASSERT_EQ(ERR_OK, NetClientRegisterAppInterface(local, &itf));
    // The first block of 496 bytes has its data from byte 24 on, so 472 bytes fill it and 473 need
    // a second one. The last size fills the granted buffer to the end.
    for (size_t n : {size_t(1), size_t(472), size_t(473), size_t(944), size_t(60000), size_t(95752)})
        EXPECT_TRUE(Echo(local, Pattern(n))) << n << " bytes";
    // The temporary pattern lives until the end of the statement, so its pointer is good for the
    // call.
    EXPECT_EQ(ERR_L4_CLT_TOO_BIG, NetClientSend(local, DATA_SPAN{Pattern(95753).data(), 95753}));
    EXPECT_TRUE(reply.errors.empty());
    EXPECT_EQ(ERR_OK, NetClientCloseChannel(local));
    Pump();
}

TEST_F(EngineTest, BlocksHaveTheirSizesAndTheClientBit)
{
    Start();
    RTS_UI16 local = OpenWithInterface();
    Bytes msg = Pattern(1000);
    // Keeps the blocks in the queue, where they can be read before the server sees them.
    mirror = false;
    ASSERT_EQ(ERR_OK, NetClientSend(local, DATA_SPAN{msg.data(), 1000}));
    std::vector<Bytes> blocks = Take(L4_BLOCK_DATA);
    ASSERT_EQ(2u, blocks.size()) << "two blocks outstanding at first";
    EXPECT_EQ(496u, blocks[0].size());
    // 0x81 is the client bit 0x80 with the first-block flag 0x01; the second block has the client
    // bit alone.
    EXPECT_EQ(0x81, blocks[0][1]) << "first-block flag and client bit";
    EXPECT_EQ(1u, LeGet32(&blocks[0][8]));
    EXPECT_EQ(1000u, LeGet32(&blocks[0][16]));
    // The checksum in the first block covers the whole message of 1000 bytes, not just the part
    // this block carries.
    EXPECT_EQ(CRC32Finish2(CRC32Update2(CRC32Init(), msg.data(), 1000)), LeGet32(&blocks[0][20]));
    EXPECT_EQ(496u, blocks[1].size());
    EXPECT_EQ(0x80, blocks[1][1]);
    EXPECT_EQ(2u, LeGet32(&blocks[1][8]));
}

TEST_F(EngineTest, LossDuplicatesAndSwapsAreRecovered)
{
    Start();
    RTS_UI16 local = OpenWithInterface();
    struct Case {
        int drop, dup, swap;
    };
    for (Case c : {Case{20, 0, 0}, Case{7, 0, 0}, Case{0, 5, 0}, Case{0, 0, 4}, Case{13, 11, 6}}) {
        faults = LinkFaults{c.drop, c.dup, c.swap};
        // The same channel is used for all cases, so each one also shows that the one before left
        // it in order.
        EXPECT_TRUE(Echo(local, Pattern(60000), 600000)) << c.drop << "/" << c.dup << "/" << c.swap;
        CHANNEL_BUFFER *srv = ServerChannel();
        ASSERT_NE(nullptr, srv);
        // 400 and 4000 are the bounds from the arithmetic test; they must hold under real losses
        // too.
        EXPECT_GE(srv->ulRto, 400u);
        EXPECT_LE(srv->ulRto, 4000u);
    }
    EXPECT_TRUE(reply.errors.empty());
    /* The window halved on losses and grew again afterwards. */
    bool halved = false, grewAfter = false;
    // The list spans all the cases above, so the growth may belong to a later case than the loss.
    // As neighbours differ, an entry that is not smaller than the one before is larger.
    for (size_t i = 1; i < windows.size(); i++) {
        if (windows[i] < windows[i - 1])
            halved = true;
        else if (halved)
            grewAfter = true;
    }
    EXPECT_TRUE(halved && grewAfter) << ::testing::PrintToString(windows);
}

TEST_F(EngineTest, SingleBlockIsAcknowledgedAfterTheDelayTwoAtOnce)
{
    Start();
    RTS_UI16 local = OpenWithInterface();
    // With no reply to carry the acknowledge, it has to go out as a block of its own.
    g_handlerResult = ERR_PENDING; /* the server keeps the turn without answering */
    mirror = false;
    Bytes msg = Pattern(300);
    ASSERT_EQ(ERR_OK, NetClientSend(local, DATA_SPAN{msg.data(), 300}));
    std::vector<Bytes> blocks = Take(L4_BLOCK_DATA);
    ASSERT_EQ(1u, blocks.size());
    Inject(blocks[0]);
    EXPECT_TRUE(Take(L4_BLOCK_ACK).empty()) << "no acknowledge at once for a single block";
    // 199 ms is one short of the delay; the single millisecond below completes the 200.
    g_ms += 199;
    Cycle();
    EXPECT_TRUE(Take(L4_BLOCK_ACK).empty());
    g_ms += 1;
    Cycle();
    EXPECT_EQ(1u, Take(L4_BLOCK_ACK).size()) << "after 200 ms";
    /* The server holds the turn now: further data from the client is dropped. */
    CHANNEL_BUFFER *srv = ServerChannel();
    ASSERT_NE(nullptr, srv);
    // A well-formed block 2 in the right session, so whose turn it is remains the sole reason to
    // drop it. The server's last block stays at 1 and its received size at 300.
    Bytes next = blocks[0];
    next[1] = PTF_CLIENT;
    LePut32(&next[8], 2);
    Inject(next);
    EXPECT_EQ(1u, srv->ulLastInOrder);
    EXPECT_EQ(300u, srv->ulRecvSize);
}

TEST_F(EngineTest, KeepAlivesWhileIdleAndTimeoutClosesWith386)
{
    Start("[CmpChannelMgr]\nChannelTimeoutMs=5000\n");
    EXPECT_TRUE(Logged("Setting custom channel timeout to <timeout>5000</timeout> ms"));
    OpenWithInterface();
    mirror = false;
    std::vector<RTS_UI32> keepalives;
    // Stops at 4900 ms, just short of the 5000 ms time-out.
    for (int t = 0; t < 4900; t += 10) {
        g_ms += 10;
        Cycle();
        for (size_t i = Take(L4_BLOCK_KEEPALIVE).size(); i > 0; i--)
            keepalives.push_back(SysTimeGetMs());
        // Throws the keep-alives away, so neither side hears from the other and both run towards
        // their time-out.
        queue.clear();
    }
    // Two sides, each with at least four keep-alives in the 4.9 s.
    ASSERT_GE(keepalives.size(), 8u) << "client and server each about once a second";
    // 4900 + 200 = 5100 ms is past the limit. The server then reports 386 on the wire, while the
    // client tells its user 418 through the callback.
    g_ms += 200;
    Cycle();
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_SERVER);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(386u, LeGet16(&closes[0][10]));
    EXPECT_EQ(1u, reply.errors.size());
    EXPECT_EQ(418u, reply.errors.at(0)) << "the client's own time-out";
}

class TimeoutSetting : public ChannelTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(TimeoutSetting, OutOfRangeFallsBack)
{
    Start(std::string("[CmpChannelMgr]\nChannelTimeoutMs=") + GetParam() + "\n");
    EXPECT_TRUE(Logged("Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms"));
    EXPECT_EQ(30000u, g_l4.ulTimeout);
}
// Values just outside the accepted range; 5000 is taken as set in the keep-alive test.
INSTANTIATE_TEST_SUITE_P(Values, TimeoutSetting, ::testing::Values("4999", "600001"));

TEST_F(EngineTest, MalformedServiceDatagramsAreRefused)
{
    Start();
    const RTS_UI16 w = kPeerWord;
    PEER_ADDRESS abs = {PEER_ADDRESS_ABSOLUTE, 0, 1, &w};
    PEER_ADDRESS rel = {PEER_ADDRESS_RELATIVE, -1, 1, &w};
    Bytes open = OpenRequest(1, 1000);
    Bytes badCrc = open;
    // Changes a single bit after the checksum was made, so the content no longer fits it.
    badCrc[19] ^= 1;
    struct Case {
        Bytes data;
        PEER_ADDRESS *from;
        RTS_RESULT expected;
    };
    const Case cases[] = {
        {{0x01}, &abs, 288}, {{0xC3, 0, 2, 1, 0, 0, 0}, &abs, 288}, {badCrc, &abs, 288}, {open, &rel, 1},
    };
    // Calls the handler directly to see its result code. The intact request fails only because of
    // its relative sender address, which gives 1 instead of 288.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, ChannelMgrHandleData(nullptr, 0, 64, 0, c.from, nullptr, c.data.data(),
                                                   static_cast<RTS_UI32>(c.data.size()), 0));
    EXPECT_TRUE(Take().empty()) << "no answer to any of them";
}

TEST_F(EngineTest, BlocksWithAWrongSessionOrTooShortAreDroppedWithoutRefreshing)
{
    Start();
    RTS_UI16 local = OpenWithInterface();
    (void)local;
    CHANNEL_BUFFER *srv = ServerChannel();
    ASSERT_NE(nullptr, srv);
    // Moves the clock on, so a wrongly accepted block would show as a newer receive time.
    g_ms += 3000;
    RTS_UI32 before = srv->ulLastReceive;
    Bytes ka = {L4_BLOCK_KEEPALIVE, PTF_CLIENT, 0, 0, 0, 0, 0, 0};
    LePut16(&ka[2], srv->usChannelId);
    // Differs from the right session in one bit.
    LePut32(&ka[4], srv->ulSessionId ^ 1);
    Inject(ka);
    // From five bytes on, the copies hold the beginning of the right session, so the missing
    // length must be the reason for dropping them.
    for (size_t n = 4; n <= 7; n++) {
        Bytes shortBlock(ka.begin(), ka.begin() + n);
        LePut32(&ka[4], srv->ulSessionId);
        Inject(shortBlock);
    }
    EXPECT_EQ(before, srv->ulLastReceive);
    LePut32(&ka[4], srv->ulSessionId);
    Inject(ka);
    EXPECT_EQ(SysTimeGetMs(), srv->ulLastReceive) << "a valid keep-alive refreshes";
}

TEST_F(EngineTest, WrongMessageChecksumClosesWith388)
{
    Start();
    RTS_UI16 local = OpenWithInterface();
    mirror = false;
    Bytes msg = Pattern(100);
    ASSERT_EQ(ERR_OK, NetClientSend(local, DATA_SPAN{msg.data(), 100}));
    std::vector<Bytes> blocks = Take(L4_BLOCK_DATA);
    ASSERT_EQ(1u, blocks.size());
    // Spoils the checksum and leaves the data alone. The server finds out when the message is
    // complete, closes with 388 and does not call the handler.
    blocks[0][20] ^= 0xFF;
    Inject(blocks[0]);
    std::vector<Bytes> closes = Take(L4_META_CLOSE_BY_SERVER);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(388u, LeGet16(&closes[0][10]));
    EXPECT_EQ(0, g_handlerCalls);
}

TEST_F(EngineTest, RefusedBlocksLeaveTheMessageUnharmed)
{
    Start();
    RTS_UI16 local = OpenWithInterface();
    mirror = false;
    Bytes msg = Pattern(2000);
    ASSERT_EQ(ERR_OK, NetClientSend(local, DATA_SPAN{msg.data(), 2000}));
    std::vector<Bytes> blocks = Take(L4_BLOCK_DATA);
    // The first two blocks of the 2000 bytes; the rest waits for an acknowledge.
    ASSERT_EQ(2u, blocks.size());
    Bytes noFirst = blocks[0];
    noFirst[1] = PTF_CLIENT; /* first-block flag missing */
    // One byte short, although this is not the message's last block.
    Bytes shortBlock(blocks[1].begin(), blocks[1].end() - 1);
    Bytes far = blocks[1];
    LePut32(&far[8], 300); /* beyond the receiver's ring */
    Bytes tooBig = blocks[0];
    LePut32(&tooBig[16], 200000); /* announced above the buffer */
    for (const Bytes &b : {noFirst, shortBlock, far, tooBig})
        Inject(b);
    CHANNEL_BUFFER *srv = ServerChannel();
    ASSERT_NE(nullptr, srv);
    // The refused blocks must not leave traces, as the good ones sent next use the same places.
    EXPECT_EQ(0u, srv->ulBytesStored);
    EXPECT_EQ(0u, srv->ulLastInOrder);
    mirror = true;
    // Block 2 has to be kept until block 1 closes the gap. Reflecting is on again by now, so the
    // acknowledges reach the client and it sends the rest.
    Inject(blocks[1]); /* out of order first, then the first block */
    Inject(blocks[0]);
    Run(3000);
    ASSERT_EQ(1u, reply.messages.size());
    EXPECT_EQ(msg, reply.messages[0]);
}
