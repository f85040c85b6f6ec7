// Socket operations: TCP and UDP over loopback, level/option mapping, errno mapping, handle checks.
#include "SockTestUtil.h"

#include <cerrno>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace socktest;

// Sends a text from client to server and back, then compares the address both ends report and
// closes the client to see the end of the stream.
TEST(SysSockOperations, TcpEchoOverLoopback)
{
    RTS_HANDLE c, s;
    TcpPair(&c, &s);
    char msg[] = "hello over loopback";
    RTS_RESULT r;
    // sizeof(msg) is 20, the 19 characters and the terminator, so the received bytes can be
    // compared as a string.
    EXPECT_EQ(SysSockSend(c, msg, sizeof(msg), 0, &r), (RTS_SSIZE)sizeof(msg));
    EXPECT_EQ(r, ERR_OK);
    char buf[64] = {};
    EXPECT_EQ(SysSockRecv(s, buf, sizeof(buf), 0, &r), (RTS_SSIZE)sizeof(msg));
    EXPECT_STREQ(buf, msg);
    EXPECT_EQ(SysSockSend(s, buf, sizeof(msg), 0, &r), (RTS_SSIZE)sizeof(msg));
    char back[64] = {};
    EXPECT_EQ(SysSockRecv(c, back, sizeof(back), 0, &r), (RTS_SSIZE)sizeof(msg));
    EXPECT_STREQ(back, msg);

    SOCKET_ADDRESS peer = {}, local = {};
    // The length goes both ways: the buffer size on entry, the 16 bytes of an IPv4 address on
    // return.
    RTS_I32 len = sizeof(peer);
    EXPECT_EQ(SysSockGetPeerName(c, &peer, &len), ERR_OK);
    EXPECT_EQ(len, 16);
    len = sizeof(local);
    EXPECT_EQ(SysSockGetSockName(s, &local, &len), ERR_OK);
    // Both ports are in network byte order, so they compare without conversion. The client's peer
    // is the server's own end.
    EXPECT_EQ(peer.sin_port, local.sin_port);

    /* The peer closes: a receive gives 0 bytes with 529. */
    EXPECT_EQ(SysSockClose(c), ERR_OK);
    EXPECT_EQ(SysSockRecv(s, buf, sizeof(buf), 0, &r), 0);
    EXPECT_EQ(r, ERR_SOCK_CLOSED);
    EXPECT_EQ(SysSockClose(s), ERR_OK);
}

// Sends one datagram from a to b and answers to the sender address that b received, which shows
// that this address can be used as a destination unchanged.
TEST(SysSockOperations, UdpEchoOverLoopback)
{
    RTS_RESULT r;
    RTS_HANDLE a = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &r);
    RTS_HANDLE b = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &r);
    // Port 0 lets the system choose, so one address structure serves both binds and still gives
    // two different ports.
    SOCKET_ADDRESS any = Loopback(0);
    ASSERT_EQ(SysSockBind(a, &any, sizeof(any)), ERR_OK);
    ASSERT_EQ(SysSockBind(b, &any, sizeof(any)), ERR_OK);
    // LocalPort has a number to report only after the bind above.
    SOCKET_ADDRESS toB = Loopback(LocalPort(b));
    char msg[] = "datagram";
    EXPECT_EQ(SysSockSendTo(a, msg, sizeof(msg), 0, &toB, sizeof(toB), &r), (RTS_SSIZE)sizeof(msg));
    char buf[32] = {};
    SOCKET_ADDRESS from = {};
    EXPECT_EQ(SysSockRecvFrom(b, buf, sizeof(buf), 0, &from, sizeof(from), &r), (RTS_SSIZE)sizeof(msg));
    // The address holds the port in network byte order while LocalPort gives host order, hence the
    // ntohs.
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(a));
    EXPECT_EQ(SysSockSendTo(b, buf, sizeof(msg), 0, &from, sizeof(from), &r), (RTS_SSIZE)sizeof(msg));
    // A caller that does not need the sender passes null with length 0. This receive also empties
    // the queue of a, which the non-blocking check below relies on.
    EXPECT_EQ(SysSockRecvFrom(a, buf, sizeof(buf), 0, nullptr, 0, &r), (RTS_SSIZE)sizeof(msg));

    /* Nothing waiting on a non-blocking datagram socket: 518. */
    RTS_I32 on = 1;
    EXPECT_EQ(SysSockIoctl(a, SOCKET_FIONBIO, &on), ERR_OK);
    // The return value is 0 here as it is for a closed peer; only the result code tells the two
    // apart.
    EXPECT_EQ(SysSockRecvFrom(a, buf, sizeof(buf), 0, nullptr, 0, &r), 0);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK);
    SysSockClose(a);
    SysSockClose(b);
}

TEST(SysSockOperations, RecvMsgReportsReceiveFlags)
{
    RTS_RESULT r;
    RTS_HANDLE a = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    RTS_HANDLE b = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    SOCKET_ADDRESS any = Loopback(0);
    // Only the receiver needs a bind. The system gives the sender a port with its first send.
    SysSockBind(b, &any, sizeof(any));
    RTS_I32 on = 1;
    // Packet information must be switched on before the datagram arrives, or the receive flags
    // checked below would lack SOCKET_RECVF_PKTINFO.
    ASSERT_EQ(SysSockSetOption(b, SOCKET_IPPROTO_IP, SOCKET_IP_PKTINFO, (char *)&on, sizeof(on)), ERR_OK);
    SOCKET_ADDRESS toB = Loopback(LocalPort(b));
    char msg[] = "m";
    SysSockSendTo(a, msg, 1, 0, &toB, sizeof(toB), &r);
    char buf[8];
    SOCKET_MSG m = {};
    m.pBuffer = buf;
    m.size = sizeof(buf);
    // The return value is the one byte that was sent, not the buffer size of 8.
    EXPECT_EQ(SysSockRecvMsg(b, &m, 0, &r), 1);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(m.ulRecvFlags, SOCKET_RECVF_VALID | SOCKET_RECVF_PKTINFO);
    EXPECT_EQ(m.ulMsgFlags, 0u); /* addressed to the interface's own address */
    // The source address is in network byte order, so the expected constant is converted.
    EXPECT_EQ(m.source.sin_addr, htonl(INADDR_LOOPBACK));
    SysSockClose(a);
    SysSockClose(b);
}

TEST(SysSockOperations, InvalidHandlesAndArgumentsGive2)
{
    char buf[4];
    RTS_I32 v = 0;
    SOCKET_ADDRESS a = Loopback(1);
    RTS_I32 len = sizeof(a);
    RTS_RESULT r;
    // Null and RTS_INVALID_HANDLE must both be refused. Calls that return a status give
    // ERR_PARAMETER directly; Recv and Send return 0 and Accept returns RTS_INVALID_HANDLE, with
    // the reason in r.
    for (RTS_HANDLE h : {(RTS_HANDLE) nullptr, RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysSockClose(h), ERR_PARAMETER);
        EXPECT_EQ(SysSockBind(h, &a, sizeof(a)), ERR_PARAMETER);
        EXPECT_EQ(SysSockConnect(h, &a, sizeof(a)), ERR_PARAMETER);
        EXPECT_EQ(SysSockListen(h, 1), ERR_PARAMETER);
        EXPECT_EQ(SysSockShutdown(h, 2), ERR_PARAMETER);
        EXPECT_EQ(SysSockIoctl(h, 1, &v), ERR_PARAMETER);
        EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, (char *)&v, 4), ERR_PARAMETER);
        EXPECT_EQ(SysSockGetSockName(h, &a, &len), ERR_PARAMETER);
        EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0, &r), 0);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysSockSend(h, buf, sizeof(buf), 0, &r), 0);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysSockAccept(h, nullptr, nullptr, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
    RTS_HANDLE s = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, 0, &r);
    // A buffer of size 0 is refused even on a valid socket, so 0 bytes with ERR_SOCK_CLOSED keeps
    // its meaning of a closed peer.
    EXPECT_EQ(SysSockRecv(s, buf, 0, 0, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    // The system's shutdown modes are 0, 1 and 2, so 3 is the first value beyond them.
    EXPECT_EQ(SysSockShutdown(s, 3), ERR_PARAMETER);
    EXPECT_EQ(SysSockIoctl(s, 3, &v), ERR_PARAMETER);
    // One byte less than the 16 of an IPv4 address is refused rather than filled with a cut
    // address.
    len = 15;
    EXPECT_EQ(SysSockGetSockName(s, &a, &len), ERR_PARAMETER);
    SysSockClose(s);
}

TEST(SysSockOperations, CreateRefusesTypesAndNeverHandsOutZero)
{
    RTS_RESULT r = ERR_OK;
    // Socket types outside the accepted range, here 6 and 0, give ERR_PARAMETER, whereas an
    // unknown address family gives the general ERR_FAILED.
    EXPECT_EQ(SysSockCreate(SOCKET_AF_INET, 6, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSockCreate(SOCKET_AF_INET, 0, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSockCreate(99, SOCKET_STREAM, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);

    /* With descriptor 0 free the socket still gets another number, and 0 is free again afterwards. */
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // The system hands out the lowest free number, so a plain socket call would now get 0. As a
    // handle that equals null, which the other calls refuse.
    close(0);
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    // Must run before dup2 fills descriptor 0 again. EBADF proves that Create left nothing open
    // there.
    const bool zeroFree = fcntl(0, F_GETFD) < 0 && errno == EBADF;
    // Standard input is restored before the checks, so a failed check does not leave the process
    // without it.
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_NE(h, (RTS_HANDLE) nullptr);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_TRUE(zeroFree);
    SysSockClose(h);
}

// One row pairs a level and option in the SysSock numbering with the system's pair, through which
// the test checks the effect independently.
struct OptionCase {
    RTS_I32 level, option;
    int osLevel, osOption;
};

TEST(SysSockOperations, OptionMappingTable)
{
    /* Each boolean option is set through the system's numbering and read back with getsockopt. */
    const OptionCase cases[] = {
        {SOCKET_SOL, SOCKET_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
        {SOCKET_SOL, SOCKET_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
        {SOCKET_SOL, SOCKET_SO_DONTROUTE, SOL_SOCKET, SO_DONTROUTE},
        {SOCKET_SOL, SOCKET_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST},
        {SOCKET_SOL, SOCKET_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE},
        {SOCKET_SOL, SOCKET_SO_REUSEPORT, SOL_SOCKET, SO_REUSEPORT},
        {SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
        {SOCKET_IPPROTO_IP, SOCKET_IP_PKTINFO, IPPROTO_IP, IP_PKTINFO},
        {SOCKET_IPPROTO_IP, SOCKET_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP},
        {(RTS_I32)0x80000001, SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR}, /* passed unchanged */
    };
    // A new socket per row keeps one option from influencing the next.
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " option " << c.option);
        RTS_RESULT r;
        RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, 0, &r);
        // Starts at 1 so that a failed read leads to value 0 below instead of an undefined one.
        int before = 1;
        socklen_t l = sizeof(before);
        // The handle is the descriptor number itself, so the system call can be used on it
        // directly.
        getsockopt((int)(intptr_t)h, c.osLevel, c.osOption, &before, &l);
        // Setting the opposite of the current state makes a set call without effect visible. An
        // option that is on by default, such as IP_MULTICAST_LOOP, is switched off; one that is
        // off is switched on.
        RTS_I32 value = before ? 0 : 1;
        EXPECT_EQ(SysSockSetOption(h, c.level, c.option, (char *)&value, sizeof(value)), ERR_OK);
        int after = -1;
        l = sizeof(after);
        getsockopt((int)(intptr_t)h, c.osLevel, c.osOption, &after, &l);
        // Compares only zero against non-zero, because the system may report an enabled option
        // with a number other than 1.
        EXPECT_EQ(after != 0, value != 0);
        RTS_I32 read = -1, len = sizeof(read);
        EXPECT_EQ(SysSockGetOption(h, c.level, c.option, (char *)&read, &len), ERR_OK);
        EXPECT_EQ(read != 0, value != 0);
        SysSockClose(h);
    }
}

// Covers the refusals of the mapping and the do-not-fragment option, whose value is translated in
// both directions instead of being passed through.
TEST(SysSockOperations, OptionMappingErrors)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    RTS_I32 one = 1, len = 4;
    // An unknown level and an unknown option at a known level give the same ERR_NOT_SUPPORTED, for
    // reading as well as for setting.
    EXPECT_EQ(SysSockSetOption(h, 0x7FFF, SOCKET_SO_REUSEADDR, (char *)&one, 4), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysSockSetOption(h, 24, 1, (char *)&one, 4), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, 0x4242, (char *)&one, 4), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysSockGetOption(h, 24, 1, (char *)&one, &len), ERR_NOT_SUPPORTED);
    /* An IP-level option not in the IP rows is taken from the socket rows. */
    EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, SOCKET_SO_BROADCAST, (char *)&one, 4) == ERR_NOT_SUPPORTED, false);
    /* Do-not-fragment needs a 4-byte value. */
    EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, (char *)&one, 2), ERR_PARAMETER);
    EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, (char *)&one, 4), ERR_OK);
    int mode = -1;
    socklen_t l = sizeof(mode);
    // Asks the system directly: do-not-fragment is carried out through the path MTU discovery
    // mode, and the value 1 becomes IP_PMTUDISC_DO.
    getsockopt((int)(intptr_t)h, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &l);
    EXPECT_EQ(mode, IP_PMTUDISC_DO);
    // The 7 is neither of the two valid answers, so a read that writes nothing is noticed. The
    // read must give 1, not the number of the discovery mode.
    RTS_UI32 df = 7;
    len = 4;
    EXPECT_EQ(SysSockGetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, (char *)&df, &len), ERR_OK);
    EXPECT_EQ(df, 1u);
    RTS_I32 zero = 0;
    EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, (char *)&zero, 4), ERR_OK);
    EXPECT_EQ(SysSockGetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, (char *)&df, &len), ERR_OK);
    EXPECT_EQ(df, 0u);
    SysSockClose(h);
}

// The keep-alive option takes either a plain 4-byte switch, as in the mapping table, or this whole
// record. The record also carries times and a flag for each part that could not be set.
TEST(SysSockOperations, KeepAliveAndLingerRecords)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    // The system's own probe count is kept, because a record with count 0 must leave it alone.
    int cntBefore = 0;
    socklen_t l = sizeof(cntBefore);
    getsockopt((int)(intptr_t)h, IPPROTO_TCP, TCP_KEEPCNT, &cntBefore, &l);
    // The three 9s sit in the failure flags. A part that was applied has its flag set to 0; a part
    // that was skipped keeps the 9.
    SOCKET_KEEPALIVE ka = {1, 0, 9, 10500, 9, 2000, 9};
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, (char *)&ka, sizeof(ka)), ERR_OK);
    EXPECT_EQ(ka.bIdleTimeFailed, 0);
    EXPECT_EQ(ka.bIntervalFailed, 0);
    EXPECT_EQ(ka.bProbeCountFailed, 9); /* count 0: not touched */
    SOCKET_KEEPALIVE back = {};
    RTS_I32 len = sizeof(back);
    EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, (char *)&back, &len), ERR_OK);
    EXPECT_EQ(back.bOn, 1);
    // The system counts idle time in whole seconds: 10500 ms becomes 10 s and reads back as 10000
    // ms. The interval of 2000 ms survives unchanged.
    EXPECT_EQ(back.iIdleTimeMs, 10000);
    EXPECT_EQ(back.iIntervalMs, 2000);
    EXPECT_EQ(back.iProbeCount, cntBefore);
    EXPECT_EQ(len, (RTS_I32)sizeof(back));

    SOCKET_LINGER lin = {1, 7};
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, (char *)&lin, 2), ERR_PARAMETER); /* too short to read */
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, (char *)&lin, 64 /* set with the system's size */), ERR_OK);
    SOCKET_LINGER lout = {};
    // Offers more room than needed; the call must set the length to the 4 bytes it filled in.
    len = 8;
    EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, (char *)&lout, &len), ERR_OK);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(lout.l_onoff, 1);
    EXPECT_EQ(lout.l_linger, 7);
    SysSockClose(h);
}

// Calls the mapping directly, without a socket, since several of these errors are hard to provoke.
TEST(SysSockOperations, ErrnoMappingTable)
{
    // The results are written as numbers, which pins the values callers receive and not just the
    // constant names. Several errors share one code, and the last two rows end in the general code
    // 1.
    const struct {
        int err;
        RTS_RESULT result;
    } cases[] = {
        {EINTR, 518},        {EAGAIN, 518},         {EALREADY, 518},     {EINPROGRESS, 518},     {EBADF, 514},
        {ENOTSOCK, 514},     {ENOMEM, 6},           {ENOBUFS, 6},        {EINVAL, 2},            {EOPNOTSUPP, 2},
        {EDESTADDRREQ, 521}, {ECONNREFUSED, 521},   {EMSGSIZE, 528},     {EPROTOTYPE, 516},      {EPROTONOSUPPORT, 516},
        {EADDRINUSE, 519},   {EADDRNOTAVAIL, 520},  {ECONNRESET, 526},   {ENOTCONN, 526},        {EISCONN, 525},
        {ESHUTDOWN, 527},    {EPIPE, 527},          {ETIMEDOUT, 522},    {EHOSTUNREACH, 524},    {EPERM, 1},
        {ENOENT, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(syssock::MapErrno(c.err), c.result) << "errno " << c.err;
}

// Provokes errors on real sockets to show that the mapped codes come through the individual calls,
// then follows one connection through peek, receive and half-close.
TEST(SysSockOperations, ErrnoReachesCallers)
{
    RTS_RESULT r;
    RTS_UI16 port;
    // The open listener occupies the port, which the bind of a second socket to the same address
    // needs in order to fail.
    RTS_HANDLE l = Listener(&port);
    /* Address in use */
    RTS_HANDLE b = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, 0, &r);
    SOCKET_ADDRESS same = Loopback(port);
    EXPECT_EQ(SysSockBind(b, &same, sizeof(same)), ERR_SOCK_ADDRESS_IN_USE);
    SysSockClose(b);
    /* Non-blocking accept with nothing waiting */
    RTS_I32 on = 1;
    // Without this the accept below would wait forever, as nobody connects.
    SysSockIoctl(l, SOCKET_FIONBIO, &on);
    EXPECT_EQ(SysSockAccept(l, nullptr, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK);
    /* Refused: connect to a port nobody listens on (the listener's port after closing it). */
    SysSockClose(l);
    RTS_HANDLE c = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, 0, &r);
    EXPECT_EQ(SysSockConnect(c, &same, sizeof(same)), ERR_SOCK_CONNECTION_REFUSED);
    SysSockClose(c);

    /* A non-blocking stream socket without data gives 518; connected twice gives 525. */
    RTS_HANDLE cl, sv;
    TcpPair(&cl, &sv);
    // Only the server end becomes non-blocking; a blocking receive would hang here because nothing
    // has been sent yet.
    SysSockIoctl(sv, SOCKET_FIONBIO, &on);
    char buf[4];
    EXPECT_EQ(SysSockRecv(sv, buf, sizeof(buf), 0, &r), 0);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK);
    SOCKET_ADDRESS peer = {};
    RTS_I32 len = sizeof(peer);
    // The second connect uses the address the socket is already connected to, so its failure comes
    // from the existing connection and not from an unreachable target.
    SysSockGetPeerName(cl, &peer, &len);
    EXPECT_EQ(SysSockConnect(cl, &peer, sizeof(peer)), ERR_SOCK_ALREADY_CONNECTED);
    RTS_I32 avail = -1;
    SysSockSend(cl, (char *)"abc", 3, 0, &r);
    // The byte count covers only what has already arrived, so the three bytes get 20 ms to cross
    // the loopback.
    usleep(20000);
    EXPECT_EQ(SysSockIoctl(sv, SOCKET_FIONREAD, &avail), ERR_OK);
    EXPECT_EQ(avail, 3);
    // Peeking leaves the bytes in the queue, so the next receive returns the same three.
    EXPECT_EQ(SysSockRecv(sv, buf, sizeof(buf), SOCKET_MSG_PEEK, &r), 3);
    EXPECT_EQ(SysSockRecv(sv, buf, sizeof(buf), 0, &r), 3);
    // Closes only the sending direction. The handle cl stays open, yet the other end must already
    // see the end of the stream.
    EXPECT_EQ(SysSockShutdown(cl, SOCKET_SHUT_WR), ERR_OK);
    // The server socket does not block: before the shutdown arrives, the receive would give
    // ERR_SOCK_WOULD_BLOCK instead of ERR_SOCK_CLOSED.
    usleep(20000);
    EXPECT_EQ(SysSockRecv(sv, buf, sizeof(buf), 0, &r), 0);
    EXPECT_EQ(r, ERR_SOCK_CLOSED);
    SysSockClose(cl);
    SysSockClose(sv);
}

// A failed conversion stores 0xFFFFFFFF, which is also the valid address 255.255.255.255. Only the
// result code separates the two.
TEST(SysSockOperations, AddressText)
{
    const struct {
        const char *text;
        RTS_RESULT result;
        RTS_UI32 addr;
    } cases[] = {
        {"", ERR_FAILED, 0xFFFFFFFFu},
        {"255.255.255.255", ERR_OK, 0xFFFFFFFFu},
        {"127.0.0.1", ERR_OK, htonl(0x7F000001)},
        {"192.0.2.300", ERR_FAILED, 0xFFFFFFFFu},
        {"not an address", ERR_FAILED, 0xFFFFFFFFu},
    };
    for (auto &c : cases) {
        // Starts at 0 so that the all-ones value of a refused text is seen to be written by the
        // call.
        RTS_UI32 a = 0;
        EXPECT_EQ(SysSockInetAddr(c.text, &a), c.result) << c.text;
        EXPECT_EQ(a, c.addr) << c.text;
    }
    EXPECT_EQ(SysSockInetAddr(nullptr, nullptr), ERR_PARAMETER);
    // The bytes C0, 00, 02 and 01 are 192, 0, 2 and 1, stored in network byte order.
    RTS_UI32 a = htonl(0xC0000201);
    // Sixteen bytes hold the longest dotted address, 15 characters, and the terminator.
    char buf[16];
    EXPECT_EQ(SysSockInetNtoa(&a, buf, sizeof(buf)), ERR_OK);
    EXPECT_STREQ(buf, "192.0.2.1");
    char small[5];
    EXPECT_EQ(SysSockInetNtoa(&a, small, sizeof(small)), ERR_OK);
    EXPECT_STREQ(small, "192.");
    EXPECT_EQ(SysSockInetNtoa(&a, small, 0), ERR_PARAMETER);
    EXPECT_EQ(SysSockHtons(0x1234), htons(0x1234));
    // There and back must give the original value on either byte order.
    EXPECT_EQ(SysSockNtohl(SysSockHtonl(0x01020304u)), 0x01020304u);
}
