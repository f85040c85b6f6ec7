// The TCP driver core over real loopback sockets: short receives and sends followed by readiness
// reports from the select thread, lost connections answered with 257, and closes carried out at
// once when there is no select thread.
#include "TcpDriverCore.h"
#include "GwCommDriver.h"
#include "ComponentIds.h"
#include "SysTime.h"
#include "../support/BackToStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs one core per test against real loopback pairs and checks both its answers and its readiness
// reports. The core calls OnReady, which appends to a list under s_mutex, while the test thread
// polls that list. The random source given to Start picks the mode: with Random the core gets its
// select thread, with NoRandom it has none. After Start a test hands over the driver's end with
// AddConnected and then sends, receives or breaks the connection.
std::mutex s_mutex;
// Looking up a report does not remove it, so a test clears the list before it provokes the report
// it wants to see; otherwise an older one would satisfy the wait.
std::vector<std::pair<RTS_HANDLE, RTS_UI32>> s_ready;

void OnReady(RTS_HANDLE h, RTS_UI32 what)
{
    std::lock_guard<std::mutex> g(s_mutex);
    s_ready.push_back({h, what});
}

/* The select thread may be reporting meanwhile. */
void ClearReady()
{
    std::lock_guard<std::mutex> g(s_mutex);
    s_ready.clear();
}

bool ReadyNow(RTS_HANDLE h, RTS_UI32 what)
{
    std::lock_guard<std::mutex> g(s_mutex);
    for (auto &r : s_ready)
        if (r.first == h && r.second == what)
            return true;
    return false;
}

// Polls up to 500 times with 10 ms between, about five seconds. The mutex is held only inside
// ReadyNow, so OnReady can add reports during the sleeps.
bool WaitReady(RTS_HANDLE h, RTS_UI32 what)
{
    for (int i = 0; i < 500; i++) {
        if (ReadyNow(h, what))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

RTS_RESULT Random(RTS_UI32 n, RtsByteString *p)
{
    for (RTS_UI32 i = 0; i < n; i++)
        p->pByData[i] = static_cast<RTS_UI8>(i * 13 + 5);
    p->ui32Len = n;
    return ERR_OK;
}

RTS_RESULT NoRandom(RTS_UI32, RtsByteString *) { return ERR_FAILED; }

/* A connected pair over loopback: the driver's end (non-blocking) and the peer's end. */
struct Pair {
    RTS_HANDLE driver = RTS_INVALID_HANDLE, peer = RTS_INVALID_HANDLE;
    Pair()
    {
        RTS_RESULT r;
        RTS_HANDLE l = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        SOCKET_ADDRESS sa = {};
        // The port stays 0, so the system picks a free one; SysSockGetSockName then writes it into
        // sa for the connect.
        sa.sin_family = SOCKET_AF_INET;
        sa.sin_addr = SysSockHtonl(0x7F000001u);
        EXPECT_EQ(SysSockBind(l, &sa, sizeof(sa)), ERR_OK);
        EXPECT_EQ(SysSockListen(l, 1), ERR_OK);
        RTS_I32 len = sizeof(sa);
        SysSockGetSockName(l, &sa, &len);
        peer = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        // One thread can connect and then accept, because the system completes the connection into
        // the listener's backlog.
        EXPECT_EQ(SysSockConnect(peer, &sa, sizeof(sa)), ERR_OK);
        len = sizeof(sa);
        driver = SysSockAccept(l, &sa, &len, &r);
        SysSockClose(l);
        RTS_I32 one = 1;
        SysSockIoctl(driver, SOCKET_FIONBIO, &one);
    }
    // Only the peer's end is closed here. The driver's end belongs to the core after AddConnected,
    // and closing it twice could hit another socket that got the same number.
    ~Pair()
    {
        if (peer != RTS_INVALID_HANDLE)
            SysSockClose(peer);
    }
    void Send(const char *p, size_t n)
    {
        RTS_RESULT r;
        EXPECT_EQ(SysSockSend(peer, const_cast<char *>(p), n, 0, &r), static_cast<RTS_SSIZE>(n));
    }
};

class TcpDriverCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        // No lock is needed yet: the previous test's core was stopped and this one has not
        // started.
        s_ready.clear();
        ASSERT_TRUE(core.CreateLock());
    }
    void TearDown() override
    {
        // The core stops before its lock is deleted, as the select thread may still be using the
        // lock; the comparison with the starting point comes last, when everything should have
        // been given back.
        core.Stop();
        core.DeleteLock();
        start_.ExpectAllBack();
    }
    /* The driver end of the pair becomes a connection the core watches. */
    void AddConnected(const Pair &p)
    {
        core.Lock();
        core.AddConnected(p.driver);
        core.Unlock();
    }
    // Send and Receive are called with the core's lock held, whereas WaitReadable and ReleaseReads
    // are called without it.
    RTS_RESULT Receive(RTS_HANDLE h, RTS_UI8 *buf, RTS_UI32 room, RTS_UI32 *got)
    {
        core.Lock();
        RTS_RESULT r = core.Receive(h, buf, room, got, ERR_OK);
        core.Unlock();
        return r;
    }
    RTS_RESULT Send(RTS_HANDLE h, const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *sent)
    {
        core.Lock();
        RTS_RESULT r = core.Send(h, p, n, sent);
        core.Unlock();
        return r;
    }
    TcpDriverCore core{CMPID_CmpGwCommDrvTcp, "GwCommDrvTcpTest", "", OnReady};
    support::StartPoint start_;
};

TEST_F(TcpDriverCoreTest, ShortReceiveIsFollowedByAReadinessReport)
{
    core.Start(Random, 0);
    ASSERT_TRUE(core.HasThread());
    Pair p;
    AddConnected(p);
    p.Send("12345", 5);
    RTS_UI8 buf[16];
    RTS_UI32 got = 0;
    // The bytes may not have arrived yet, in which case Receive answers ERR_OK with 0 bytes.
    // Getting 5 of 16 possible bytes is then the short receive that makes the core watch for more.
    for (int i = 0; i < 100 && got == 0; i++) {
        ASSERT_EQ(Receive(p.driver, buf, sizeof(buf), &got), ERR_OK);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, 5u);
    ClearReady();
    p.Send("678", 3);
    EXPECT_TRUE(WaitReady(p.driver, GW_READY_READABLE));
    ASSERT_EQ(Receive(p.driver, buf, sizeof(buf), &got), ERR_OK);
    EXPECT_EQ(got, 3u);
}

TEST_F(TcpDriverCoreTest, ACallerThatWaitedReadsOnUntilItGivesTheReadsBack)
{
    core.Start(Random, 0);
    ASSERT_TRUE(core.HasThread());
    Pair p;
    AddConnected(p);
    RTS_UI8 buf[16];
    RTS_UI32 got = 0;
    /* watched by the select thread first: nothing there yet */
    ASSERT_EQ(Receive(p.driver, buf, sizeof(buf), &got), ERR_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(core.WaitReadable(p.driver, 20000), ERR_TIMEOUT);
    // A socket the core does not know is answered as lost, not as a timeout.
    EXPECT_EQ(core.WaitReadable(reinterpret_cast<RTS_HANDLE>(0x7777), 20000), ERR_CONNECTION_LOST);
    ClearReady();
    p.Send("ab", 2);
    ASSERT_EQ(core.WaitReadable(p.driver, 5000000), ERR_OK);
    ASSERT_EQ(Receive(p.driver, buf, sizeof(buf), &got), ERR_OK);
    EXPECT_EQ(got, 2u);
    /* the short read asked for no read wait: more data stays unreported */
    p.Send("cde", 3);
    // That no report comes can only be shown by giving the select thread time to make one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ReadyNow(p.driver, GW_READY_READABLE));
    /* given back, the select thread reports what is waiting */
    core.ReleaseReads(p.driver);
    EXPECT_TRUE(WaitReady(p.driver, GW_READY_READABLE));
    ASSERT_EQ(Receive(p.driver, buf, sizeof(buf), &got), ERR_OK);
    EXPECT_EQ(got, 3u);
}

TEST_F(TcpDriverCoreTest, ShortSendIsFollowedByAWritabilityReport)
{
    core.Start(Random, 0);
    Pair p;
    AddConnected(p);
    std::vector<RTS_UI8> block(1 << 20, 0x5A);
    RTS_UI32 sent = 0;
    /* Fill the connection until the socket takes less than offered. */
    for (int i = 0; i < 64; i++) {
        // A partly taken block is no error: the result stays ERR_OK and sent tells how much went
        // out. The peer reads nothing meanwhile, so the buffers on both sides fill up.
        ASSERT_EQ(Send(p.driver, block.data(), static_cast<RTS_UI32>(block.size()), &sent), ERR_OK);
        if (sent < block.size())
            break;
    }
    ASSERT_LT(sent, block.size());
    ClearReady();
    std::vector<char> sink(1 << 16);
    RTS_RESULT r;
    RTS_I32 one = 1;
    // Without this, the peer's receive would block for good once it had drained everything, since
    // nothing more is sent.
    SysSockIoctl(p.peer, SOCKET_FIONBIO, &one);
    // Each receive at the peer makes room for the data still queued at the driver's end, until
    // that socket can be written again. The loop pauses only when there was nothing to read.
    for (int i = 0; i < 500 && !ReadyNow(p.driver, GW_READY_WRITABLE); i++) {
        if (SysSockRecv(p.peer, sink.data(), sink.size(), 0, &r) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ReadyNow(p.driver, GW_READY_WRITABLE));
}

TEST_F(TcpDriverCoreTest, LostConnectionsAnswer257)
{
    core.Start(Random, 0);
    Pair p;
    AddConnected(p);
    SysSockClose(p.peer);
    // Marks the end as closed so that the destructor does not close it again.
    p.peer = RTS_INVALID_HANDLE;
    RTS_UI8 buf[16];
    RTS_UI32 got = 0;
    RTS_RESULT r = ERR_OK;
    // Until the close reaches the driver's end, Receive still answers ERR_OK with 0 bytes; the
    // loop allows it about a second.
    for (int i = 0; i < 100 && (r = Receive(p.driver, buf, sizeof(buf), &got)) == ERR_OK; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r, ERR_CONNECTION_LOST);
    /* Unknown sockets, and this one once the thread closed it, answer 257 as well. */
    RTS_UI32 sent = 0;
    EXPECT_EQ(Send(reinterpret_cast<RTS_HANDLE>(0x7777), buf, 1, &sent), ERR_CONNECTION_LOST);
    // The select thread closes the socket some time after the loss was answered. Waiting until the
    // core has forgotten it makes the last send test the unknown-socket answer.
    for (int i = 0; i < 100; i++) {
        core.Lock();
        bool known = core.IsConnected(p.driver);
        core.Unlock();
        if (!known)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Send(p.driver, buf, 1, &sent), ERR_CONNECTION_LOST);
}

TEST_F(TcpDriverCoreTest, WithoutASelectThreadClosesHappenAtOnce)
{
    core.Start(NoRandom, 0);
    EXPECT_FALSE(core.HasThread());
    Pair p;
    core.Lock();
    core.AddConnected(p.driver);
    core.RequestClose(p.driver);
    // Checked before the lock is released, so the connection must be gone when RequestClose
    // returns.
    EXPECT_FALSE(core.IsConnected(p.driver));
    core.Unlock();
    char c;
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSockRecv(p.peer, &c, 1, 0, &r), 0);
    EXPECT_EQ(r, ERR_SOCK_CLOSED);
}

/* A send that the system refuses because the connection is gone (a reset peer: ECONNRESET; the
   sending end shut: EPIPE) is a lost connection: 257, and the core closes the socket. */
TEST_F(TcpDriverCoreTest, SendsToAGoneConnectionAnswer257AndClose)
{
    struct Case {
        const char *what;
        void (*gone)(Pair &);
    };
    const Case cases[] = {
        {"peer reset",
         [](Pair &p) {
             // Lingering switched on with a time of zero makes the close send a reset instead of
             // an orderly end.
             SOCKET_LINGER l = {1, 0};
             SysSockSetOption(p.peer, SOCKET_SOL, SOCKET_SO_LINGER, reinterpret_cast<char *>(&l), sizeof(l));
             SysSockClose(p.peer);
             p.peer = RTS_INVALID_HANDLE;
         }},
        {"sending end shut", [](Pair &p) { SysSockShutdown(p.driver, SOCKET_SHUT_WR); }},
    };
    // Without a select thread the failing send itself has to close the socket, so the state can be
    // checked right after it, and no thread can notice the reset first.
    core.Start(NoRandom, 0);
    for (const Case &k : cases) {
        Pair p;
        AddConnected(p);
        k.gone(p);
        const RTS_UI8 buf[4] = {1, 2, 3, 4};
        RTS_UI32 sent = 0;
        RTS_RESULT r = ERR_OK;
        // A send made before the reset has arrived can still succeed, hence the retries.
        for (int i = 0; i < 100 && (r = Send(p.driver, buf, sizeof(buf), &sent)) == ERR_OK; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(r, ERR_CONNECTION_LOST) << k.what;
        core.Lock();
        EXPECT_FALSE(core.IsConnected(p.driver)) << k.what;
        core.Unlock();
    }
}

} // namespace
