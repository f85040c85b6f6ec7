// TCP socket classes, the TCP/IP transport's device matching, the driver factory and the
// device-parameter helpers of the legacy link.
#include "LegacyLinkFixture.h"
#include "../SysSocket/SockTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace legacytest;

namespace {

/* A one-connection listener on loopback whose accepted end the test writes to. */
class Listener {
public:
    // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
    // back. Connections complete in the listen queue, so a client can connect before Accept is
    // called, or without it.
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener()
    {
        // Still -1 in tests that never accept a connection.
        if (peer_ >= 0)
            close(peer_);
        close(fd_);
    }
    RTS_UI16 Port() const { return port_; }
    // Gives -1 on failure. It keeps only the newest peer, which suits one connection per listener.
    int Accept() { return peer_ = accept(fd_, nullptr, nullptr); }
    // A failed assertion here records the failure and leaves only this method; the calling test
    // carries on.
    void Write(const std::vector<RTS_UI8> &b) { ASSERT_EQ(write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

private:
    int fd_ = -1;
    int peer_ = -1;
    RTS_UI16 port_ = 0;
};

} // namespace

TEST(LegacySocket, BufferSizeAndResolution)
{
    SysSocketTCPClient small(1, "127.0.0.1", 5000);
    // A requested 5000 is raised to 65536, while the 131072 below is kept as given.
    EXPECT_EQ(small.GetBufferSize(), 65536);
    SysSocketTCPClient big(1, "127.0.0.1", 131072);
    EXPECT_EQ(big.GetBufferSize(), 131072);
    EXPECT_EQ(small.GetTimeout(), 5000u);
    EXPECT_EQ(small.GetState(), 0u);
    // Addresses are compared in network byte order, hence the htonl.
    EXPECT_EQ(small.ResolveHost("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(small.ResolveHost(""), SysSocketTCP::kNoAddress);
    EXPECT_EQ(small.ResolveHost(nullptr), SysSocketTCP::kNoAddress);
    SysSocketTCPClient empty(1, "", 0);
    EXPECT_EQ(empty.Connect(0), 0);
    EXPECT_EQ(empty.GetState(), 0u);
}

TEST(LegacySocket, ReceiveTakesExactCountsAcrossPiecesAndTimesOutOnSilence)
{
    Listener l;
    SysSocketTCPClient c(l.Port(), "127.0.0.1", 0);
    // Connect reports success as 1 and failure as 0, not as an error code.
    ASSERT_EQ(c.Connect(0), 1);
    EXPECT_EQ(c.GetState(), 1u);
    EXPECT_EQ(c.GetAddress(), htonl(INADDR_LOOPBACK));
    ASSERT_GE(l.Accept(), 0);
    // Well above the 100 ms pause between the two pieces, so the gap must not count as silence.
    c.SetTimeout(2000);
    // 20 and 24 bytes make up the 44 asked for; a receive that returned after the first piece
    // would give 20.
    std::thread writer([&] {
        l.Write(Pattern(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        l.Write(Pattern(24, 20));
    });
    RTS_UI8 buf[44];
    EXPECT_EQ(c.Receive(buf, 44), 44);
    // Joined before the main thread writes through the same listener again.
    writer.join();
    EXPECT_EQ(std::vector<RTS_UI8>(buf, buf + 20), Pattern(20));

    c.SetTimeout(300);
    // Four bytes short of the request, so the receive has to run into its time-out and give -2,
    // not a partial count.
    l.Write(Pattern(40));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Receive(buf, 44), -2);
    // Allows 10 ms below the 300 ms time-out for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_EQ(c.Receive(nullptr, 4), -1);
    EXPECT_EQ(c.Send(buf, 0), -1);
    EXPECT_EQ(c.Send(buf, 4), 4);
}

TEST(LegacySocket, ServerAcceptsReceivesAndSends)
{
    RTS_UI16 port;
    {
        Listener probe; /* a port that was free a moment ago */
        port = probe.Port();
    }
    SysSocketTCPServer srv(port, 4, 0);
    EXPECT_EQ(srv.GetState(), 0u);
    // The constructor has already put the server into listening, so this connect finishes before
    // Accept and one thread is enough.
    SysSocketTCPClient c(port, "127.0.0.1", 0);
    ASSERT_EQ(c.Connect(0), 1);
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its NUL.
    char peer[16] = {};
    RTS_HANDLE h = srv.Accept(peer, sizeof(peer));
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_STREQ(peer, "127.0.0.1");
    EXPECT_EQ(srv.GetState(), 1u);
    const std::vector<RTS_UI8> msg = Pattern(6);
    EXPECT_EQ(c.Send(msg.data(), 6), 6);
    RTS_UI8 buf[6];
    EXPECT_EQ(srv.Receive(h, buf, 6), 6);
    EXPECT_EQ(std::vector<RTS_UI8>(buf, buf + 6), msg);
    EXPECT_EQ(srv.Send(h, buf, 6), 6);
    EXPECT_EQ(c.Receive(buf, 6), 6);
    // Nothing more is sent, so this bounds the wait of the next receive to one second.
    srv.SetTimeout(1000);
    EXPECT_EQ(srv.Receive(h, buf, 6), -1) << "a time-out is -1 on the server side";
    EXPECT_EQ(srv.Receive(RTS_INVALID_HANDLE, buf, 6), -1);
    EXPECT_EQ(srv.Send(RTS_INVALID_HANDLE, buf, 6), -1);
    // The accepted handle belongs to the caller.
    SysSockClose(h);
}

// The target lies in the subnet of eth0, so a route to it exists, but no interface holds that
// address and nothing answers.
TEST(LegacySocket, PingToASilentHostFailsTheConnectAfterThreeSeconds)
{
    socktest::NetNs ns;
    NS_SKIP_UNLESS(ns);
    ASSERT_TRUE(ns.Exec("link add eth0 type veth peer name eth1"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.10/24 dev eth0"));
    ASSERT_TRUE(ns.Exec("link set eth0 up"));
    ASSERT_TRUE(ns.Exec("link set eth1 up"));
    std::string err = ns.InNs([&]() -> std::string {
        RTS_RESULT r;
        // Tries whether a raw ICMP socket can be opened at all; without one the timing check is
        // left out.
        RTS_HANDLE raw = SysSockCreate(SOCKET_AF_INET, SOCKET_RAW, SOCKET_IPPROTO_ICMP, &r);
        if (raw == RTS_INVALID_HANDLE)
            return ""; /* raw sockets not permitted here */
        SysSockClose(raw);
        SysSocketTCPClient c(1217, "192.0.2.99", 0);
        const auto start = std::chrono::steady_clock::now();
        // The argument 1 asks for the ping before connecting; the other tests pass 0.
        NS_CHECK(c.Connect(1) == 0, "no connect to a silent host");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Leaves 100 ms of slack below the three seconds.
        NS_CHECK(ms >= 2900, "waited for the ping");
        return "";
    });
    EXPECT_EQ(err, "");
}

// The comparison uses the resolved address, so "localhost" matches a link opened as 127.0.0.1. The
// result is 1 when the name cannot be resolved, 2 for another address or port, and 3 for another
// driver type.
TEST(LegacyTcpTransport, MatchesTheResolvedAddressAndPort)
{
    Listener l;
    YOVASysDrvTcpIpL4 d;
    d.SetBlockSize(0, 0);
    const YOVADeviceDesc byAddress = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", l.Port());
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L4, &byAddress), -1) << "no socket yet";
    ASSERT_EQ(d.Open(&byAddress), 0);
    EXPECT_TRUE(d.IsConnected());
    EXPECT_EQ(d.Open(&byAddress), -1) << "already connected";
    const YOVADeviceDesc byName = TcpDesc(YOVA_DRV_TCPIP_L4, "localhost", l.Port());
    const YOVADeviceDesc otherPort = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", static_cast<RTS_UI16>(l.Port() + 1));
    const YOVADeviceDesc otherHost = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.2", l.Port());
    // The .invalid domain is reserved and never resolves.
    const YOVADeviceDesc unknown = TcpDesc(YOVA_DRV_TCPIP_L4, "no-such-host.invalid", l.Port());
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L4, &byAddress), 0);
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L4, &byName), 0);
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L4, &otherPort), 2);
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L4, &otherHost), 2);
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L4, &unknown), 1);
    EXPECT_EQ(d.MatchDevice(YOVA_DRV_TCPIP_L2, &byAddress), 3);
    EXPECT_EQ(d.GetPeerAddress(), htonl(INADDR_LOOPBACK));
    /* The task takes a priority once it runs. */
    RTS_I64 prio = -1;
    // Open can return before the task runs, so the call is repeated every 5 ms, for about two
    // seconds at most.
    for (int i = 0; i < 400 && (prio = d.SetThreadPriority(128)) != 0; i++)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    EXPECT_EQ(prio, 0);
    EXPECT_EQ(d.Close(), 0);
    EXPECT_FALSE(d.IsConnected());
    EXPECT_EQ(d.SetThreadPriority(128), -1) << "no task";

    /* The route target id is not compared. */
    YOVADeviceDesc r1 = TcpDesc(YOVA_DRV_TCPIP_L2_ROUTE, "127.0.0.1", l.Port());
    r1.u.route.ulTargetId = 7;
    YOVADeviceDesc r2 = TcpDesc(YOVA_DRV_TCPIP_L2_ROUTE, "localhost", l.Port());
    r2.u.route.ulTargetId = 8;
    std::unique_ptr<YOVADrvBase> route(YOVACreateDriver(YOVA_DRV_TCPIP_L2_ROUTE, &r1, 0, RTS_INVALID_HANDLE));
    ASSERT_TRUE(route);
    route->SetBlockSize(0, 0);
    ASSERT_EQ(route->Open(&r1), 0);
    EXPECT_EQ(route->MatchDevice(YOVA_DRV_TCPIP_L2_ROUTE, &r2), 0);
    // release() hands the driver over, so the smart pointer does not delete it a second time.
    EXPECT_EQ(YOVADestroyDriver(route.release()), 0);
}

TEST(LegacyTcpTransport, ConnectFailureGivesMinusOne)
{
    RTS_UI16 port;
    {
        // Once this listener is gone nobody accepts on its port, and the connect is refused.
        Listener l;
        port = l.Port();
    }
    YOVASysDrvTcpIpL2 d;
    const YOVADeviceDesc desc = TcpDesc(YOVA_DRV_TCPIP_L2, "127.0.0.1", port);
    EXPECT_EQ(d.Open(&desc), -1);
    EXPECT_FALSE(d.IsConnected());
    EXPECT_EQ(d.Open(nullptr), -1);
}

TEST(LegacyDriverFactory, TypesOneToFourOnly)
{
    // One TCP descriptor serves every type, the serial one included, because creating a driver
    // does not open it.
    const YOVADeviceDesc desc = TcpDesc(YOVA_DRV_TCPIP_L2, "127.0.0.1", 1);
    const RTS_UI64 types[] = {1, 2, 3, 4};
    for (RTS_UI64 t : types) {
        // The handle value is only a marker that must come back unchanged from GetLogHandle.
        YOVADrvBase *d = YOVACreateDriver(t, &desc, 0, reinterpret_cast<RTS_HANDLE>(0x10));
        ASSERT_NE(d, nullptr) << t;
        EXPECT_EQ(d->GetType(), t);
        EXPECT_EQ(d->GetLogHandle(), reinterpret_cast<RTS_HANDLE>(0x10));
        EXPECT_EQ(d->GetCommTimeout(), 10000u);
        EXPECT_FALSE(d->IsConnected());
        EXPECT_EQ(YOVADestroyDriver(d), 0);
    }
    EXPECT_EQ(YOVACreateDriver(YOVA_DRV_OTHER, &desc, 0, RTS_INVALID_HANDLE), nullptr);
    EXPECT_EQ(YOVACreateDriver(0, &desc, 0, RTS_INVALID_HANDLE), nullptr);
    EXPECT_EQ(YOVADestroyDriver(nullptr), -1);
}

TEST(LegacyDeviceParams, IecIntegersAndParameterLists)
{
    // The number before # is the base: 16#1F is 16 + 15 = 31 and 8#17 is 8 + 7 = 15. 16#FFFFFFFF
    // fills all 32 bits and reads as -1 in the signed result.
    const struct {
        const char *text;
        RTS_I32 value;
    } ints[] = {{"16#1F", 31}, {"2#101", 5}, {"-12", -12}, {"8#17", 15}, {"42", 42}, {"16#FFFFFFFF", -1}};
    for (const auto &c : ints)
        EXPECT_EQ(YOVAParseIecInteger(c.text), c.value) << c.text;

    // An integer stored as text is parsed on reading: 4 * 256 + 12 * 16 + 1 = 1217.
    const YOVAParamValue port = {YOVA_PARAM_STRING, {.pszValue = "16#4C1"}};
    const YOVAParamValue addr = {YOVA_PARAM_STRING, {.pszValue = "controller.example"}};
    const YOVAParamValue num = {YOVA_PARAM_INT, {.llValue = 77}};
    // Its type is neither string nor integer, so a lookup falls back to the caller's default.
    const YOVAParamValue other = {9, {.llValue = 5}};
    const YOVAParam rows[] = {{0, "Port", &port}, {0, "Address", &addr}, {0, "Count", &num}, {0, "Odd", &other}, {0, "Count", &other}};
    const YOVAGenericParams list = {"dev", 5, rows};
    EXPECT_EQ(YOVAGetDeviceParamInt("Port", 0, &list), 1217);
    EXPECT_EQ(YOVAGetDeviceParamInt("Count", 0, &list), 77) << "the first row of the name decides";
    EXPECT_EQ(YOVAGetDeviceParamInt("Odd", 3, &list), 3);
    EXPECT_EQ(YOVAGetDeviceParamInt("Missing", 4, &list), 4);
    EXPECT_EQ(YOVAGetDeviceParamInt("Port", 4, nullptr), 4);

    // Eight bytes leave room for seven characters and the NUL.
    char buf[8];
    EXPECT_TRUE(YOVAGetDeviceParamString("Address", "x", buf, sizeof(buf), &list));
    EXPECT_STREQ(buf, "control") << "truncated to size - 1";
    // False means the name was not found, yet the default is still copied into the buffer.
    EXPECT_FALSE(YOVAGetDeviceParamString("Missing", "dflt", buf, sizeof(buf), &list));
    EXPECT_STREQ(buf, "dflt");

    YOVATcpIpParams tcp;
    EXPECT_TRUE(YOVAGetTcpIpParams(&list, &tcp));
    EXPECT_STREQ(tcp.pszAddress, "controller.example");
    EXPECT_EQ(tcp.usPort, 1217);
    // Freed only after the address has been read through the structure.
    YOVAFreeTcpIpParams(&tcp);
    const YOVAGenericParams none = {"dev", 0, nullptr};
    EXPECT_FALSE(YOVAGetTcpIpParams(&none, &tcp));
    // The free call also follows a failed lookup, so the lookup must leave the structure in a
    // state that can be freed.
    YOVAFreeTcpIpParams(&tcp);
}
