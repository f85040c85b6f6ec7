// What the gateway tells a comm driver of a connection's client: whether it has authenticated and
// whether the gateway owes it an answer (never for a keep-alive, a partial request or a reply made
// and not yet taken), by which the driver chooses a connection that gives way to a newcomer.
#include "GatewayFixture.h"

using namespace gwtest;

namespace {

Bytes Le32(RTS_UI32 v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16), static_cast<RTS_UI8>(v >> 24)}; }

class GatewayClientActivity : public GatewayTest {
protected:
    RTS_UI32 Flags(RTS_HANDLE h, RTS_RESULT expected = ERR_OK)
    {
        RTS_UI32 flags = 0xFFu;
        EXPECT_EQ(GWClientActivity(s_driverIndex[0], h, &flags, nullptr), expected);
        return flags;
    }
};

TEST_F(GatewayClientActivity, TellsAuthenticationAndARequestWaitingForItsReply)
{
    Start();
    RTS_HANDLE h = Connect(), other = Connect();
    EXPECT_EQ(Flags(h), 0u) << "new";
    Authenticate(h);
    EXPECT_EQ(Flags(h), GW_CLIENT_AUTHENTICATED);
    EXPECT_EQ(Flags(other), 0u) << "another client's handshake is its own";

    /* The reply of a request is made but the tool takes no bytes: the gateway owes it nothing, and
       neither a keep-alive nor the bytes of a request still arriving ask for an answer. */
    Conn(h).sendLimit = 0;
    Request(h, GW_CMDGROUP_GATEWAY, GW_SUBCMD_CANCEL, 7, Le32(0xDEAD));
    Cycle();
    EXPECT_EQ(Flags(h), GW_CLIENT_AUTHENTICATED);
    Conn(h).sendLimit = 0xFFFFFFFFu;
    Cycle(2);
    ASSERT_EQ(Replies(h).size(), 1u);
    Request(h, GW_CMDGROUP_GATEWAY, GW_SUBCMD_KEEPALIVE, 8);
    Send(h, Bytes{0x6B, 0x8B});
    Cycle();
    EXPECT_EQ(Flags(h), GW_CLIENT_AUTHENTICATED);

    /* A connection the gateway has let go of, or never knew, is unknown. */
    GWClientDisconnect(s_driverIndex[0], h);
    EXPECT_EQ(Flags(h, ERR_NO_OBJECT), 0u);
    EXPECT_EQ(Flags(reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0x7777)), ERR_NO_OBJECT), 0u);
    EXPECT_EQ(GWClientActivity(s_driverIndex[0], other, nullptr, nullptr), ERR_PARAMETER);
}

} // namespace
