// Error lines that clients' requests cause: one per peer address per 10 s over all its connections,
// also across reconnects, the next one counting what was left out; one address's flood leaves
// another address's first line alone; all addresses together share one limit.
#include "GatewayFixture.h"
#include "GatewayPeers.h"

using namespace gwtest;

namespace {

const char *const kBadClose = "Received invalid close channel package";
constexpr RTS_UI32 kFlooder = 0x0B00007F; /* 127.0.0.11 */
constexpr RTS_UI32 kOther = 0x0C00007F;   /* 127.0.0.12 */

TEST_F(GatewayTest, MalformedRequestsLogOneLinePerAddressPerTenSeconds)
{
    Start();
    RTS_HANDLE flood = ConnectFake(0, kFlooder);
    Authenticate(flood);
    for (RTS_UI32 id = 1; id <= 5; id++)
        Request(flood, 3, 2, id, {1, 2, 3});
    Cycle(7);
    std::vector<Reply> r = Replies(flood);
    ASSERT_EQ(r.size(), 5u);
    for (const Reply &x : r)
        EXPECT_EQ(x.result, ERR_GW_MALFORMED) << "every request is still answered";
    EXPECT_EQ(LogCount(kBadClose), 1);

    /* Reconnecting, or a second connection of the address, starts no fresh limit. */
    GWClientDisconnect(s_driverIndex[0], flood);
    for (int i = 0; i < 3; i++) {
        RTS_HANDLE again = ConnectFake(0, kFlooder);
        Authenticate(again);
        Request(again, 3, 2, 10u + static_cast<RTS_UI32>(i), {1, 2, 3});
        Cycle(2);
        EXPECT_EQ(Replies(again).size(), 1u);
        GWClientDisconnect(s_driverIndex[0], again);
    }
    EXPECT_EQ(LogCount(kBadClose), 1) << "reconnects of one address";

    RTS_HANDLE other = ConnectFake(0, kOther);
    Authenticate(other);
    Request(other, 3, 2, 1, {1, 2, 3});
    Cycle(2);
    EXPECT_EQ(LogCount(kBadClose), 2) << "another address's first line is not held back";

    RTS_HANDLE last = ConnectFake(0, kFlooder);
    Authenticate(last);
    AdvanceMs(9999);
    Request(last, 3, 2, 6, {1, 2, 3});
    Cycle(2);
    EXPECT_EQ(LogCount(kBadClose), 2);
    AdvanceMs(1);
    Request(last, 3, 2, 7, {1, 2, 3});
    Cycle(2);
    EXPECT_EQ(LogCount(kBadClose), 3);
    EXPECT_TRUE(Logged("(<leftout>8</leftout> lines of this address left out) Gateway/channel manager: Received invalid close"));
}

/* Give-way, refusal and error lines of the gateway and of its drivers draw from one budget: 40 in
   any 15 s, a further one only once the one 40 lines back is 15 s old. */
TEST_F(GatewayTest, ShareLinesDrawFromOneBudgetOfFortyInAnyFifteenSeconds)
{
    Start();
    for (RTS_UI32 i = 0; i < GW_SHARE_LOG_LINES; i++) {
        EXPECT_EQ(GWShareLogLine(), 1) << i;
        AdvanceMs(100);
    }
    EXPECT_EQ(GWShareLogLine(), 0) << "the 41st within 15 s";
    AdvanceMs(GW_SHARE_LOG_WINDOW_MS - 100u * GW_SHARE_LOG_LINES - 1);
    EXPECT_EQ(GWShareLogLine(), 0) << "1 ms before the first is 15 s old";
    AdvanceMs(1);
    EXPECT_EQ(GWShareLogLine(), 1) << "the first is 15 s old";
    EXPECT_EQ(GWShareLogLine(), 0) << "the second is not";
    AdvanceMs(100);
    EXPECT_EQ(GWShareLogLine(), 1);
}

/* Many addresses in turn, each reconnecting for one bad request: the lines stay within the limit
   all addresses share whatever their number, what it left out is summed in one line per 10 s, and a
   few addresses each still get their own line. */
struct Round {
    RTS_UI32 nAddresses;
    int maxLines;     /* lines of the bad request in 15 s */
    bool bEachItsOwn; /* every address gets its own line */
};

TEST_F(GatewayTest, TheLinesOfAllAddressesShareOneLimit)
{
    for (const Round &c : {Round{4, 8, true}, Round{300, 2 * static_cast<int>(GW_LOG_SHARED_LINES), false},
                           Round{1000, 2 * static_cast<int>(GW_LOG_SHARED_LINES), false}}) {
        SCOPED_TRACE(c.nAddresses);
        Start();
        /* 15 s, one request every 10 ms, round-robin over the addresses */
        for (RTS_UI32 i = 0; i < 1500; i++) {
            const RTS_UI32 a = i % c.nAddresses;
            RTS_HANDLE h = ConnectFake(0, Ipv4(127, static_cast<RTS_UI8>(1 + a / 250), static_cast<RTS_UI8>(a % 250), 1));
            Authenticate(h);
            Request(h, 3, 2, 1, {1, 2, 3});
            Cycle(2);
            GWClientDisconnect(s_driverIndex[0], h);
            AdvanceMs(10);
        }
        const int lines = LogCount(kBadClose);
        EXPECT_LE(lines, c.maxLines);
        if (c.bEachItsOwn) {
            EXPECT_EQ(lines, 2 * 4) << "each address its line in each 10 s";
            EXPECT_EQ(LogCount("addresses left out"), 0);
        } else {
            EXPECT_GE(lines, static_cast<int>(GW_LOG_SHARED_LINES));
            EXPECT_EQ(LogCount("addresses left out"), 1) << "one sum per 10 s";
            AdvanceMs(10000);
            Cycle(1);
            EXPECT_EQ(LogCount("addresses left out"), 2) << "the last interval's sum comes without a further line";
        }
        Stop();
    }
}

} // namespace
