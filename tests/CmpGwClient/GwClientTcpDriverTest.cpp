// The gateway client's TCP comm driver on its own: its description in the registry, the
// "DefaultPort" setting, host names, refused and failing connects, the table of pending connects
// and the parameter checks; and both TCP drivers meeting on 1217 in one system.
#include "GwClientFixture.h"

#include <string.h>

using namespace gwctest;

namespace {

// Calls the driver's functions directly, without the client's handshake. There is no SetUp here:
// each test calls Start() itself, because the tests differ in their settings and in when, or
// whether, the pump runs.
class GwClientTcpDriver : public GwClientTest {
protected:
    /* begin-connect to host:port with a record of the test (10 expected); the record. */
    GW_ASYNC_RESULT Begin(const char *host, RTS_UI16 port, RTS_RESULT expected = ERR_PENDING)
    {
        // The port value points at this function's own parameter, which no longer exists when the
        // caller gets the record, although the connect may still be pending.
        GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, const_cast<char *>(host)}, {1, GW_PARAM_TYPE_UINT16, &port}};
        GW_PARAMETER_LIST list = {2, v};
        GW_ASYNC_RESULT a = {};
        // This handle is dropped; the tests take the connection from EndConnect.
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(expected, GwClientCommDrvTcpBeginConnect(&list, &h, &a));
        return a;
    }
};

// A copy of what one enumeration callback received. The entries of params are copied flat: their
// wszName and pDefault still point at the driver's storage, which the checks read after the
// enumeration has returned.
struct DriverSeen {
    std::u16string name;
    RTS_GUID guid{};
    std::vector<GW_COMM_DRIVER_PARAMETER> params;
    RTS_UI32 attributes = 0;
    RTS_I32 last = 0;
};

// Copies character by character, so that names can be compared with u"" literals whatever type
// RTS_WCHAR is. The input must be non-null and end with a zero.
std::u16string U16(const RTS_WCHAR *p)
{
    std::u16string s;
    while (*p != 0)
        s += static_cast<char16_t>(*p++);
    return s;
}

} // namespace

TEST_F(GwClientTcpDriver, RegistersAsTcpIpWithItsTwoParameters)
{
    // 70000 does not fit a 16-bit port, whose largest value is 65535. The driver must log this and
    // fall back to 1217, which shows again as the default of the "Port" parameter at the end of
    // the test.
    Start("[CmpGwClientCommDrvTcp]\nDefaultPort=70000\n");
    EXPECT_EQ(1, CountLogged("Invalid port <port>1217</port> in config file. Using default port"));
    std::vector<DriverSeen> seen;
    // The lambda captures nothing, so that it converts to a plain function pointer; the list
    // travels through the user pointer instead.
    GWClientEnumCommDrivers2(
        [](void *u, RTS_HANDLE, RTS_GUID *g, RTS_WCHAR *n, GW_COMM_DRIVER_PARAMETER_LIST *p, RTS_I32 last, RTS_UI32 attr) {
            DriverSeen d;
            d.name = U16(n);
            d.guid = *g;
            d.params.assign(p->pParameters, p->pParameters + p->nCount);
            d.attributes = attr;
            d.last = last;
            static_cast<std::vector<DriverSeen> *>(u)->push_back(d);
        },
        &seen);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(u"TCP/IP", seen[0].name);
    EXPECT_EQ(0, memcmp(&seen[0].guid, &GW_GUID_CLIENT_DRIVER_TCP, sizeof(RTS_GUID)));
    EXPECT_EQ(5u, seen[0].attributes);
    // The only driver is also the last one, so the flag is set on the single call.
    EXPECT_EQ(1, seen[0].last);
    ASSERT_EQ(2u, seen[0].params.size());
    EXPECT_EQ(u"IP-Address", U16(seen[0].params[0].wszName));
    EXPECT_EQ(GW_PARAM_TYPE_STRING, seen[0].params[0].ulType);
    EXPECT_STREQ("localhost", static_cast<const char *>(seen[0].params[0].pDefault));
    EXPECT_EQ(u"Port", U16(seen[0].params[1].wszName));
    EXPECT_EQ(1u, seen[0].params[1].ulParameterId);
    EXPECT_EQ(GW_PARAM_TYPE_UINT16, seen[0].params[1].ulType);
    EXPECT_EQ(1217, *static_cast<const RTS_UI16 *>(seen[0].params[1].pDefault));
}

TEST_F(GwClientTcpDriver, HostNamesAndRefusedConnects)
{
    Start();
    StartPump();
    Peer peer({});
    ASSERT_NE(0, peer.port);
    /* LOCALHOST in capitals is 127.0.0.1 without a look-up; synchronous without a record */
    RTS_UI16 port = peer.port;
    char host[] = "LOCALHOST";
    GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
    GW_PARAMETER_LIST list = {2, v};
    RTS_HANDLE hConn = RTS_INVALID_HANDLE;
    // Without a record the call returns only when the connect is decided, so the pump must already
    // be running.
    ASSERT_EQ(ERR_OK, GwClientCommDrvTcpBeginConnect(&list, &hConn, nullptr));
    RTS_UI8 hdr[16] = {};
    RTS_UI32 sent = 0;
    // A send of zero bytes succeeds on the open connection, which shows that the handle is usable
    // before it is closed.
    EXPECT_EQ(ERR_OK, GwClientCommDrvTcpSend(hConn, hdr, 0, &sent));
    EXPECT_EQ(ERR_OK, GwClientCommDrvTcpClose(hConn));
    // The close need not have taken effect when Close returns, so the send is repeated until it
    // reports the lost connection.
    EXPECT_TRUE(WaitFor([&] {
        RTS_UI32 n = 0;
        return GwClientCommDrvTcpSend(hConn, hdr, 16, &n) == ERR_CONNECTION_LOST;
    })) << "a closed connection answers 257";

    /* a host name nobody knows (no name server in the test's namespace) */
    GW_ASYNC_RESULT a = Begin("no-such-gateway.invalid", 1217);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_NE(ERR_OK, GwClientCommDrvTcpEndConnect(&a, &h));
    EXPECT_EQ(ERR_PARAMETER, GwClientCommDrvTcpEndConnect(&a, &h)) << "collected";

    /* a closed port fails within a few cycles */
    GW_ASYNC_RESULT c = Begin("127.0.0.1", 1);
    EXPECT_NE(ERR_OK, GwClientCommDrvTcpEndConnect(&c, &h));
}

TEST_F(GwClientTcpDriver, TwentyConnectsPendAndTheTwentyFirstIsRefused)
{
    // The pump stays off until the twenty-first connect has been tried. With cycles running,
    // earlier connects could complete in the meantime and the table might not be full.
    Start();
    Peer peer({});
    ASSERT_NE(0, peer.port);
    std::vector<GW_ASYNC_RESULT> pending;
    for (int i = 0; i < 20; i++)
        pending.push_back(Begin("127.0.0.1", peer.port));
    // The record is ignored, since a refused connect leaves nothing to collect.
    Begin("127.0.0.1", peer.port, ERR_NUMPENDING);
    StartPump();
    for (GW_ASYNC_RESULT &a : pending) {
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        // Every pending record is ended, whether its connect succeeded or not, because the connect
        // below needs a free entry. Only a success yields a handle that has to be closed.
        const RTS_RESULT r = GwClientCommDrvTcpEndConnect(&a, &h);
        if (r == ERR_OK)
            GwClientCommDrvTcpClose(h);
    }
    /* the table is free again (the peer serves one connection: the outcome may be a refusal) */
    GW_ASYNC_RESULT again = Begin("127.0.0.1", peer.port);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (GwClientCommDrvTcpEndConnect(&again, &h) == ERR_OK)
        GwClientCommDrvTcpClose(h);
}

TEST_F(GwClientTcpDriver, ParametersOtherThanHostThenPortAreRefused)
{
    Start();
    RTS_UI16 port = 1217;
    char host[] = "127.0.0.1";
    struct Case {
        const char *what;
        // Each case breaks one rule: the types in the wrong order, a count other than two, a wrong
        // type for the port, or a null host. The pump is not needed, as the refusal must come from
        // BeginConnect itself.
        std::vector<GW_PARAMETER_VALUE> values;
    } cases[] = {
        {"port as parameter 0, host as 1", {{0, GW_PARAM_TYPE_UINT16, &port}, {1, GW_PARAM_TYPE_STRING, host}}},
        {"one parameter", {{0, GW_PARAM_TYPE_STRING, host}}},
        {"two strings", {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_STRING, host}}},
        {"three parameters", {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}, {1, GW_PARAM_TYPE_UINT16, &port}}},
        {"no value", {{0, GW_PARAM_TYPE_STRING, nullptr}, {1, GW_PARAM_TYPE_UINT16, &port}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The list only borrows the vector's array. The cast is needed because braces do not allow
        // the narrowing from size_t.
        GW_PARAMETER_LIST list = {static_cast<RTS_UI32>(c.values.size()), c.values.data()};
        GW_ASYNC_RESULT a = {};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(ERR_PARAMETER, GwClientCommDrvTcpBeginConnect(&list, &h, &a));
    }
}

TEST_F(GwClientTcpDriver, BothTcpDriversMeetOn1217)
{
    // No Peer is created: the connect to 1217 is answered within the same system, so the one pump
    // has to drive both ends.
    Start("", true);
    StartPump();
    RTS_HANDLE h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(ERR_OK, ConnectTcp(1217, &h1)) << "synchronous";
    // The exact value only holds while this is the first connection of the test; the second one
    // gets the next number, 0x423941E3.
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E2), h1);
    char host[] = "localhost";
    RTS_UI16 port = 1217;
    GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginConnectToGateway(TcpDriver(), 2, v, &h2, &a));
    EXPECT_EQ(0x0837217Eu, a.ulRequestId) << "the synchronous connect took the first id";
    ASSERT_EQ(ERR_OK, GWClientEndConnectToGateway(&a, &h2));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E3), h2);
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h1));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h2));
}

namespace {

/* The system of the test with the real gateway binary of another node running beside it. */
class GwClientRealGateway : public GwClientTest {
protected:
    void SetUp() override
    {
        GwClientTest::SetUp();
        if (IsSkipped())
            return;
        // The gateway is created before the client starts. When it cannot run here the skip leaves
        // SetUp at once, while any other failure of it fails the test.
        b_ = std::make_unique<RealGateway>();
        /* without network namespaces, or in a build that makes no gateway binary (the race detector's) */
        if (!b_->ok && (b_->failure.find("ip netns add") != std::string::npos || b_->failure.find("not built") != std::string::npos))
            GTEST_SKIP() << b_->failure;
        ASSERT_TRUE(b_->ok) << b_->failure;
        Start();
        StartPump();
    }
    void TearDown() override
    {
        // The client goes down first, while its gateway is still there. This also runs after a
        // skip, when b_ may be empty or hold a gateway that did not start.
        GwClientTest::TearDown();
        b_.reset();
    }
    std::unique_ptr<RealGateway> b_;
};

} // namespace

TEST_F(GwClientRealGateway, SyncAndAsyncConnectsOverTheLink)
{
    RTS_HANDLE h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(ERR_OK, ConnectTcp(1217, &h1, 0, "192.0.2.2"));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E2), h1);
    char host[] = "192.0.2.2";
    RTS_UI16 port = 1217;
    GW_PARAMETER_VALUE v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
    GW_ASYNC_RESULT a = {};
    // Begun while h1 is still open, so two connections to the same gateway exist side by side,
    // with consecutive handles.
    ASSERT_EQ(ERR_PENDING, GWClientBeginConnectToGateway(TcpDriver(), 2, v, &h2, &a));
    ASSERT_EQ(ERR_OK, GWClientEndConnectToGateway(&a, &h2));
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(0x423941E3), h2);
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h1));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h2));
}

TEST_F(GwClientRealGateway, ChannelToTheGatewaysOwnNodeWithIdentification)
{
    RTS_HANDLE h = nullptr;
    ASSERT_EQ(ERR_OK, ConnectTcp(1217, &h, 0, "192.0.2.2"));
    /* the gateway's own node: 192.0.2.2/24 on its UDP link is node 00 02 */
    const RTS_UI8 own[2] = {0x00, 0x02};
    RTS_UI16 addr[1];
    // Copying the bytes keeps 00 02 in this order in memory on any machine; a number written as
    // 0x0002 would be stored as 02 00 on a little-endian one.
    memcpy(addr, own, sizeof(addr));
    GW_CHANNEL_PARAMETERS cp = {50000, {'i', 'd', 0}};
    RTS_HANDLE ch = nullptr;
    RTS_UI32 size = 0;
    RTS_UI8 big = 9;
    ASSERT_EQ(ERR_OK, GWClientBeginOpenChannel(h, addr, 1, &cp, &ch, &size, &big, nullptr));
    EXPECT_GT(size, 0u);
    EXPECT_EQ(0, big);

    /* identification (device service, group 1 service 1) */
    RTS_UI8 ident[20] = {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00};
    GW_ASYNC_RESULT a = {};
    ASSERT_EQ(ERR_PENDING, GWClientBeginSendRequest(h, ch, ident, sizeof(ident), nullptr, &a));
    // A null buffer of size 0 asks for the length: the call fails, dwSize receives the size
    // needed, and the reply stays with the record for the next End call.
    GW_REPLY_BUFFER probe = {nullptr, 0};
    ASSERT_EQ(ERR_BUFFERSIZE, GWClientEndSendRequest(&a, &probe));
    const RTS_UI32 needed = probe.dwSize;
    ASSERT_GT(needed, 20u);
    std::vector<RTS_UI8> reply(needed);
    // One byte less than needed tests the exact limit, and a second failure must not lose the
    // reply either.
    GW_REPLY_BUFFER shorter = {reply.data(), needed - 1};
    EXPECT_EQ(ERR_BUFFERSIZE, GWClientEndSendRequest(&a, &shorter));
    EXPECT_EQ(needed, shorter.dwSize);
    GW_REPLY_BUFFER exact = {reply.data(), needed};
    ASSERT_EQ(ERR_OK, GWClientEndSendRequest(&a, &exact));
    EXPECT_EQ(needed, exact.dwSize);
    // The request has 0x01 at this position, and the reply has the same value with the top bit
    // set: 0x01 + 0x80 = 0x81. The 0x01 at index 6 comes back unchanged.
    EXPECT_EQ(0x81, reply[4]) << "the device service's reply";
    EXPECT_EQ(0x01, reply[6]);

    EXPECT_EQ(ERR_OK, GWClientBeginCloseChannel(h, ch, nullptr));
    EXPECT_EQ(ERR_OK, GWClientDisconnectFromGateway(h));
}
