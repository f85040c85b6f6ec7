// Error lines that a client's requests cause: one per client per 10 s, the next one counting what
// was left out, and one client's flood leaves another client's first line alone.
#include "GatewayFixture.h"

using namespace gwtest;

namespace {

const char *const kBadClose = "Received invalid close channel package";

TEST_F(GatewayTest, MalformedRequestsLogOneLinePerClientPerTenSeconds)
{
    Start();
    RTS_HANDLE flood = Connect();
    Authenticate(flood);
    RTS_HANDLE other = Connect();
    Authenticate(other);

    for (RTS_UI32 id = 1; id <= 5; id++)
        Request(flood, 3, 2, id, {1, 2, 3});
    Cycle(7);
    std::vector<Reply> r = Replies(flood);
    ASSERT_EQ(r.size(), 5u);
    for (const Reply &x : r)
        EXPECT_EQ(x.result, ERR_GW_MALFORMED) << "every request is still answered";
    EXPECT_EQ(LogCount(kBadClose), 1);

    Request(other, 3, 2, 1, {1, 2, 3});
    Cycle(2);
    EXPECT_EQ(LogCount(kBadClose), 2) << "another client's first line is not held back";

    AdvanceMs(9999);
    Request(flood, 3, 2, 6, {1, 2, 3});
    Cycle(2);
    EXPECT_EQ(LogCount(kBadClose), 2);
    AdvanceMs(1);
    Request(flood, 3, 2, 7, {1, 2, 3});
    Cycle(2);
    EXPECT_EQ(LogCount(kBadClose), 3);
    EXPECT_TRUE(Logged("(<leftout>5</leftout> lines of this client left out) Gateway/channel manager: Received invalid close"));
}

} // namespace
