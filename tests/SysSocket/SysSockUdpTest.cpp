// UDP helpers, ping and host names, including look-ups from several threads at once.
#include "SockTestUtil.h"

#include <atomic>
#include <chrono>
#include <sys/utsname.h>
#include <thread>

using namespace socktest;

// Exercises the UDP helpers on the loopback address, the ping call and the host-name look-ups. The
// first test sends from one helper socket to another on a port just found free, then checks size,
// payload and sender, once through the direct call and once through the application wrapper. The
// look-up tests read the address list of the returned record. The last one runs four threads to
// show that a record survives look-ups made by other threads.
TEST(SysSockUdp, CreateSendReceive)
{
    RTS_RESULT r;
    RTS_HANDLE unbound = SysSockCreateUdp(0, 0, &r);
    ASSERT_EQ(r, ERR_OK);
    RTS_I32 bc = 0, len = 4;
    EXPECT_EQ(SysSockGetOption(unbound, SOCKET_SOL, SOCKET_SO_BROADCAST, (char *)&bc, &len), ERR_OK);
    EXPECT_EQ(bc, 1);

    /* A port already in use gives the invalid handle with 1. */
    RTS_HANDLE rx = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    // Port 0 lets the system choose a free port. Its number is read back and the socket closed, so
    // that the helper can bind the same port.
    SOCKET_ADDRESS a = Loopback(0);
    SysSockBind(rx, &a, sizeof(a));
    RTS_UI16 port = LocalPort(rx);
    SysSockClose(rx);
    rx = SysSockCreateUdp(0, port, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(SysSockCreateUdp(0, port, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);

    /* Nothing waiting: 0 at once without a time-out, 522 after it with one. */
    EXPECT_EQ(SysSockGetRecvSizeUdp(rx, 0, &r), 0);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysSockGetRecvSizeUdp(rx, 50, &r), 0);
    EXPECT_EQ(r, ERR_SOCK_TIMED_OUT);

    // sizeof counts the terminating null: 11 bytes travel, and the receiver can compare the buffer
    // as a string.
    char msg[] = "udp helper";
    EXPECT_EQ(SysSockSendToUdp(unbound, port, "127.0.0.1", msg, sizeof(msg), &r), (RTS_SSIZE)sizeof(msg));
    // Reports the size of the waiting datagram without taking it; the receive call below still
    // gets it.
    EXPECT_EQ(SysSockGetRecvSizeUdp(rx, 1000, &r), (RTS_SSIZE)sizeof(msg));
    char buf[32] = {};
    UDP_RECV_INFO info = {};
    EXPECT_EQ(SysSockRecvFromUdp(rx, buf, sizeof(buf), &info, &r), (RTS_SSIZE)sizeof(msg));
    EXPECT_EQ(r, ERR_OK);
    EXPECT_STREQ(buf, msg);
    EXPECT_EQ(info.size, sizeof(msg));
    EXPECT_STREQ(info.szAddress, "127.0.0.1");
    // The number is in network byte order, hence htonl on the expected value.
    EXPECT_EQ(info.ulAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(info.usPort, LocalPort(unbound));

    /* Application form without port, and with it. */
    EXPECT_EQ(SysSockSendToUdp(unbound, port, "127.0.0.1", msg, sizeof(msg), &r), (RTS_SSIZE)sizeof(msg));
    struct {
        UDP_RECV_INFO_SHORT info;
        RTS_UI16 guard;
    } shortRec;
    // A wrapper that wrote past the short record would change this value, which is checked after
    // the call.
    shortRec.guard = 0xBEEF;
    syssockrecvfromudp_struct pr = {rx, buf, sizeof(buf), &shortRec.info, &r, 0};
    syssockrecvfromudp(&pr);
    EXPECT_EQ(pr.SysSockRecvFromUdp, (RTS_SSIZE)sizeof(msg));
    EXPECT_STREQ(shortRec.info.szAddress, "127.0.0.1");
    EXPECT_EQ(shortRec.guard, 0xBEEF);

    RTS_RESULT r2;
    EXPECT_EQ(SysSockRecvFromUdp(RTS_INVALID_HANDLE, buf, sizeof(buf), &info, &r2), 0);
    EXPECT_EQ(r2, ERR_PARAMETER);
    EXPECT_EQ(SysSockCloseUdp(unbound), ERR_OK);
    EXPECT_EQ(SysSockCloseUdp(rx), ERR_OK);
}

TEST(SysSockPing, Loopback)
{
    RTS_RESULT r;
    // Opened only to learn whether this process may use raw ICMP sockets.
    RTS_HANDLE raw = SysSockCreate(SOCKET_AF_INET, SOCKET_RAW, SOCKET_IPPROTO_ICMP, &r);
    if (raw == RTS_INVALID_HANDLE)
        GTEST_SKIP() << "raw ICMP sockets are not permitted for this process; ping test skipped";
    SysSockClose(raw);
    // Starts below zero, so a result of 0 or more shows that the call stored a time.
    RTS_I32 rtt = -1;
    EXPECT_EQ(SysSockPing("127.0.0.1", 1000, &rtt), ERR_OK);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 1000);
}

TEST(SysSockPing, Arguments)
{
    EXPECT_EQ(SysSockPing(nullptr, 100, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysSockPing("127.0.0.1", 0, nullptr), ERR_TIMEOUT);
    // The top-level domain "invalid" is reserved and does not resolve.
    EXPECT_EQ(SysSockPing("no-such-host.invalid", 100, nullptr), ERR_NO_OBJECT);
}

TEST(SysSockHostNames, HostNameAndOwnNode)
{
    char name[64];
    ASSERT_EQ(SysSockGetHostName(name, sizeof(name)), ERR_OK);
    EXPECT_EQ(SysSockGetHostName(nullptr, 5), ERR_PARAMETER);
    EXPECT_EQ(SysSockGetHostName(name, 0), ERR_PARAMETER);
    struct utsname un;
    uname(&un);
    SOCKET_HOSTENT he = {};
    ASSERT_EQ(SysSockGetHostByName(un.nodename, &he), ERR_OK);
    EXPECT_STREQ(he.h_name, un.nodename);
    EXPECT_EQ(he.h_addrtype, 2);
    EXPECT_EQ(he.h_length, 4);
    ASSERT_NE(he.h_addr_list[0], nullptr);
    EXPECT_EQ(he.h_aliases[0], nullptr);
    // The list ends with a null pointer. memcpy is used because the char pointers promise no
    // alignment for a 32-bit read.
    for (int i = 0; he.h_addr_list[i]; i++) {
        RTS_UI32 a;
        memcpy(&a, he.h_addr_list[i], 4);
        EXPECT_NE(a, 0u);
    }
}

TEST(SysSockHostNames, ResolverResults)
{
    SOCKET_HOSTENT he = {};
    EXPECT_EQ(SysSockGetHostByName(nullptr, &he), ERR_PARAMETER);
    EXPECT_EQ(SysSockGetHostByName("localhost", nullptr), ERR_PARAMETER);
    ASSERT_EQ(SysSockGetHostByName("localhost", &he), ERR_OK);
    RTS_UI32 a;
    memcpy(&a, he.h_addr_list[0], 4);
    EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(SysSockGetHostByName("no-such-host.invalid", &he), ERR_SOCK_HOST_NOT_FOUND);
}

TEST(SysSockHostNames, ConcurrentLookUpsKeepTheirOwnAnswers)
{
    /* Several tasks look up different names at the same time; each answer must stay its own while the
       other tasks go on looking up (the record points into storage of the calling task). */
    std::atomic<int> failures{0};
    auto worker = [&](int n) {
        const std::string name = "127.0.0." + std::to_string(n);
        const RTS_UI32 expected = htonl(0x7F000000u + (RTS_UI32)n);
        for (int i = 0; i < 2000; i++) {
            SOCKET_HOSTENT he = {};
            if (SysSockGetHostByName(name.c_str(), &he) != ERR_OK) {
                failures++;
                // A failed look-up leaves no address to compare, so it is counted and skipped.
                continue;
            }
            // Gives other threads a chance to look up between this answer and its check, where
            // shared storage would show a foreign address.
            std::this_thread::yield();
            RTS_UI32 a;
            memcpy(&a, he.h_addr_list[0], 4);
            if (a != expected || name != he.h_name)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    // Four threads with n from 2 to 5 make 8000 look-ups together.
    for (int n = 2; n < 6; n++)
        threads.emplace_back(worker, n);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}
