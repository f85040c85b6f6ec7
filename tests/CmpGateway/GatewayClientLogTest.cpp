// Error lines that clients' requests cause: one per peer address per 10 s over all its connections,
// also across reconnects, the next one counting what was left out; one address's flood leaves
// another address's first line alone.
#include "GatewayFixture.h"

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

} // namespace
