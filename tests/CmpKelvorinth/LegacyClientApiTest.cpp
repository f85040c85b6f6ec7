// The legacy channel manager and client API against the controller emulator: shared drivers,
// channel rows, progress, the reply protocol, login with and without encryption and the file
// services.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"
#include "YOVAChannelManager.h"
#include "YOVAClientApi.h"
#include "../../bench/CryptoComponentStart.h"
#include "../support/KelvorinthEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

using namespace legacytest;

namespace {

// With this flag the send returns after the exchange, so a test can fetch the reply in the next
// line. Tests that pass 0 have to poll for it.
constexpr RTS_UI64 kSync = YOVA_FLAG_SYNCHRONOUS;

// Each test runs with its own channel manager, created by the first hook and ended by the second.
// The emulator is a member and is destroyed after TearDown, so it still answers while the manager
// closes what a test left open.
class LegacyClientApi : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    void SetUp() override { YOVAChannelManagerHook(CH_INIT2, 0, 0); }
    void TearDown() override { YOVAChannelManagerHook(CH_EXIT2, 0, 0); }

    /* The emulator with the options and one channel of the type on it. */
    RTS_I64 Start(const std::vector<std::string> &options, RTS_UI64 type = YOVA_DRV_TCPIP_L4)
    {
        emu_ = std::make_unique<Emulator>(dir_, options);
        // The negative result makes the caller's check of the channel number fail instead of
        // opening a channel to an emulator that is not there.
        if (!emu_->Ready())
            return -1000;
        // Kept in the fixture so that a test can open further channels with exactly the same
        // description.
        desc_ = TcpDesc(type, "127.0.0.1", emu_->Port());
        return YOVAOpenChannelNoLog(type, &desc_, 0, 0);
    }
    // Dereferences the manager, so it may be used only between the two hooks.
    YOVAChannelManager &Mgr() { return *YOVAGetChannelManager(); }

    TempDir dir_{"legacyapi"};
    std::unique_ptr<Emulator> emu_;
    YOVADeviceDesc desc_ = {};
};

// Written by CryptoUp and read by CryptoEnv, so that the component is stopped only if its start
// succeeded.
bool g_cryptoUp = false;

/* The crypto component, started by the first test that needs it and ended with the process's tests,
   before the environment's back-to-start check. */
struct CryptoEnv : kelvtest::Env {
    void TearDown() override
    {
        // The component is stopped before the base class does its own teardown, which would
        // otherwise still find it running.
        if (g_cryptoUp)
            bench_crypto::Stop();
        g_cryptoUp = false;
        kelvtest::Env::TearDown();
    }
};
// Registered during static initialization and thus before the tests run. The test framework takes
// ownership of the object and deletes it.
const auto *g_cryptoEnv = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

bool CryptoUp()
{
    // The static runs the start once per process. A failure is remembered too, so later tests skip
    // at once without trying again.
    static const bool up = g_cryptoUp = bench_crypto::Start();
    return up;
}

} // namespace

// Follows two channels on one device through opening, closing and reuse. The driver must outlive
// the first close and go with the last.
TEST_F(LegacyClientApi, ChannelsShareOneDriverPerDeviceAndRowsAreReused)
{
    const RTS_I64 a = Start({"--framing", "l4"});
    ASSERT_EQ(a, 0);
    const YOVADeviceDesc byName = TcpDesc(YOVA_DRV_TCPIP_L4, "localhost", emu_->Port());
    const RTS_I64 b = YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &byName, 0, 0);
    ASSERT_EQ(b, 1);
    EXPECT_EQ(YOVAChannelTableGetDriver(a), YOVAChannelTableGetDriver(b));
    EXPECT_EQ(Mgr().DriversInUse(), 1u);
    EXPECT_EQ(YOVAGetCommBufferSize(a), 131072);
    EXPECT_EQ(YOVACloseChannel(a), 0);
    ASSERT_NE(YOVAChannelTableGetDriver(b), nullptr);
    EXPECT_TRUE(YOVAChannelTableGetDriver(b)->IsConnected()) << "closing the first keeps the link";
    const RTS_UI8 msg[] = {7, 8, 9};
    // Started without its services the emulator sends the message back, so three bytes out must
    // give the same three bytes in. It proves that b still works after a was closed.
    ASSERT_EQ(YOVASendData(b, msg, 3, kSync, 5000), 0);
    RTS_UI8 back[3] = {};
    EXPECT_EQ(YOVAGetMessage(b, back, 3, 1), 3);
    EXPECT_EQ(back[2], 9);
    // Closing a freed row 0 while b kept row 1, so the next open gets 0 again and not 2.
    EXPECT_EQ(YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &desc_, 0, 0), 0) << "the lowest free row";
    EXPECT_EQ(YOVACloseChannel(0), 0);
    EXPECT_EQ(YOVACloseChannel(b), 0) << "the last channel closes the link";
    EXPECT_EQ(Mgr().DriversInUse(), 0u);
    EXPECT_EQ(Mgr().ChannelCount(), 0u);
    // The two errors differ: a row whose channel is already closed gives YOVA_ERR_FAILED, a number
    // that cannot be a row gives YOVA_ERR_CHANNEL.
    EXPECT_EQ(YOVACloseChannel(b), YOVA_ERR_FAILED);
    EXPECT_EQ(YOVACloseChannel(-1), YOVA_ERR_CHANNEL);
}

// After each failed open the channel and driver counts must be back at zero, otherwise a row or a
// driver slot would be lost with every attempt.
TEST_F(LegacyClientApi, FailedOpensLeaveNothingBehind)
{
    YOVADeviceDesc other = {};
    other.ulDriverType = YOVA_DRV_OTHER;
    EXPECT_EQ(YOVAOpenChannelNoLog(YOVA_DRV_OTHER, &other, 0, 0), YOVA_ERR_NO_DRIVER);
    EXPECT_EQ(Mgr().ChannelCount(), 0u);
    EXPECT_EQ(Mgr().DriversInUse(), 0u);
    RTS_UI16 port;
    {
        TempDir d("legacyport");
        Emulator e(d, {"--framing", "l4", "--lifetime", "0.3"});
        // The emulator is used only to find a port. It ends with this block, so nobody listens
        // there when the open below tries to connect.
        port = e.Port();
    }
    const YOVADeviceDesc closed = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", port);
    RTS_HANDLE hLog = kelvtest::MakeLogger("LegacyOpenLog");
    // This variant takes a logger, and the driver's own result of -1 appears in its text while the
    // caller gets the general error.
    EXPECT_EQ(YOVAOpenChannel(YOVA_DRV_TCPIP_L4, &closed, 0, 0, hLog), YOVA_ERR_FAILED);
    EXPECT_TRUE(kelvtest::LogHas(hLog, "YOVACLIENT: pDriver->Open failed, lResult=-1"));
    EXPECT_EQ(Mgr().ChannelCount(), 0u);
    EXPECT_EQ(Mgr().DriversInUse(), 0u);
    EXPECT_EQ(YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, nullptr, 0, 0), YOVA_ERR_FAILED);
    // Takes the manager away in the middle of the test to show that an open without one returns an
    // error.
    YOVAChannelManagerHook(CH_EXIT2, 0, 0);
    EXPECT_EQ(YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &closed, 0, 0), YOVA_ERR_FAILED) << "no manager";
    // Brings the manager back, so that the exit hook in TearDown has one to end.
    YOVAChannelManagerHook(CH_INIT2, 0, 0);
}

/* A listener on a loopback address and port (0: any port); with bChoke its accept queue is filled,
   so that a further connect gets no answer until the listener closes. */
class LoopListener {
public:
    // If bind or listen fails the constructor returns early and the port stays 0, which is what
    // the caller has to check.
    LoopListener(const char *pszAddress, RTS_UI16 port, bool bChoke)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, pszAddress, &a.sin_addr);
        // A backlog of 0 leaves room for about one waiting connection, which the connects below
        // use up.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, bChoke ? 0 : 4) != 0)
            return;
        socklen_t len = sizeof(a);
        // Replaces port 0 by the one the system chose. The filling connects use the same address
        // structure and need the real number.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; bChoke && i < 3; i++) {
            // Non-blocking, because the connects that no longer fit into the queue would otherwise
            // hang here. Their results do not matter.
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            fillers_.push_back(c);
        }
    }
    ~LoopListener() { Close(); }
    RTS_UI16 Port() const { return port_; }
    void Close()
    {
        // Close may run twice, once from the test and again from the destructor, so the list is
        // emptied and the descriptor set to -1.
        for (int c : fillers_)
            close(c);
        fillers_.clear();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    RTS_UI16 port_ = 0;
    std::vector<int> fillers_;
};

// The second open must finish while the first is still stuck in its connect, which fails if one
// lock is held across the whole of an open.
TEST_F(LegacyClientApi, AnOpenDoesNotWaitBehindAHangingOpenOfAnotherHost)
{
    LoopListener answering("127.0.0.1", 0, false);
    ASSERT_NE(answering.Port(), 0);
    // The same port on another loopback address makes the two devices differ in the host alone.
    LoopListener hanging("127.0.0.2", answering.Port(), true);
    ASSERT_EQ(hanging.Port(), answering.Port());
    const YOVADeviceDesc slow = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.2", answering.Port());
    const YOVADeviceDesc fast = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", answering.Port());
    // Written by the opening threads and read by this one, hence atomic.
    std::atomic<bool> slowDone{false}, fastDone{false};
    std::atomic<RTS_I64> fastChannel{-1000};
    std::thread slowOpen([&] {
        // The result is left out on purpose: it depends on how the connect ends once the listener
        // closes.
        YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &slow, 0, 0);
        slowDone = true;
    });
    /* The first open holds its driver slot while it connects. */
    for (int i = 0; i < 2000 && Mgr().DriversInUse() == 0; i++)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    ASSERT_EQ(Mgr().DriversInUse(), 1u);
    std::thread fastOpen([&] {
        fastChannel = YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &fast, 0, 0);
        fastDone = true;
    });
    // About 20 seconds at most, so a blocked open ends in a failed expectation and not in a test
    // that hangs.
    for (int i = 0; i < 4000 && !fastDone; i++)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    // Has to be taken before the listener closes, because afterwards both opens can finish and
    // their order says nothing.
    const bool bFastFirst = fastDone && !slowDone;
    /* Closing the choked listener ends the hanging connect. */
    hanging.Close();
    fastOpen.join();
    slowOpen.join();
    EXPECT_TRUE(bFastFirst) << "the open of 127.0.0.1 waited for the one of 127.0.0.2";
    ASSERT_GE(fastChannel.load(), 0);
    // The answering listener does not call accept. The system completes the connection from its
    // backlog of 4, which is enough for the driver.
    EXPECT_TRUE(YOVAChannelTableGetDriver(fastChannel)->IsConnected());
    EXPECT_EQ(YOVACloseChannel(fastChannel), 0);
    // The slow open may have left a channel, depending on how its connect ended. Whatever is still
    // there is closed before the driver count is checked.
    for (RTS_I64 ch = 0; ch < static_cast<RTS_I64>(Mgr().ChannelCount()); ch++)
        if (YOVAChannelTableGetDriver(ch) != nullptr)
            YOVACloseChannel(ch);
    EXPECT_EQ(Mgr().DriversInUse(), 0u);
}

// A serial port has one set of line settings at a time, so it can be shared only by channels that
// ask for the same ones.
TEST_F(LegacyClientApi, SerialPortBusyWithOtherSettingsIsRefused)
{
    TempDir dir("legacyapipty");
    PtyPair pty(dir);
    if (!pty.Ready())
        GTEST_SKIP() << "socat made no pseudo-terminal pair";
    const YOVADeviceDesc first = SerialDesc(0, 5), same = SerialDesc(0, 5), otherBaud = SerialDesc(0, 3);
    const RTS_I64 a = YOVAOpenChannelNoLog(YOVA_DRV_RS232, &first, 0, 0);
    ASSERT_EQ(a, 0);
    // Tried while a holds the port. The refusal must leave a working, as the shared open that
    // follows shows.
    EXPECT_EQ(YOVAOpenChannelNoLog(YOVA_DRV_RS232, &otherBaud, 0, 0), YOVA_ERR_FAILED);
    const RTS_I64 b = YOVAOpenChannelNoLog(YOVA_DRV_RS232, &same, 0, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(YOVAChannelTableGetDriver(a), YOVAChannelTableGetDriver(b));
    // The serial driver starts with a much smaller buffer than the 131072 bytes of the network
    // driver.
    EXPECT_EQ(YOVAGetCommBufferSize(a), 5000);
    EXPECT_EQ(Mgr().DriversInUse(), 1u);
    EXPECT_EQ(YOVACloseChannel(a), 0);
    EXPECT_EQ(YOVACloseChannel(b), 0);
    EXPECT_EQ(Mgr().DriversInUse(), 0u);
}

// Values that belong to one channel are set and read back. None of it needs an exchange with the
// emulator.
TEST_F(LegacyClientApi, ProgressTargetInfoAndLastError)
{
    const RTS_I64 ch = Start({"--framing", "l4"});
    ASSERT_EQ(ch, 0);
    RTS_UI64 percent = 9, total = 9;
    // Before any start the state is 0 and the percentage is written as 0, replacing the 9 put
    // there.
    EXPECT_EQ(Mgr().GetProgress(ch, &percent, &total), 0);
    EXPECT_EQ(percent, 0u);
    EXPECT_EQ(Mgr().StartProgress(ch, 200), 0);
    EXPECT_EQ(Mgr().SetProgressDone(ch, 100), 0);
    // 100 of 200 gives 50 percent, and state 1 says that the operation is running.
    EXPECT_EQ(Mgr().GetProgress(ch, &percent, &total), 1);
    EXPECT_EQ(percent, 50u);
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(Mgr().EndProgress(ch), 0);
    // After the end the state depends on how far it got: 3 with 100 of 200 done, 2 once the count
    // has reached 200.
    EXPECT_EQ(Mgr().GetProgress(ch, &percent, nullptr), 3);
    EXPECT_EQ(Mgr().SetProgressDone(ch, 200), 0);
    EXPECT_EQ(Mgr().GetProgress(ch, &percent, nullptr), 2);
    // The percentage is required, while the total may be null as in the calls above.
    EXPECT_EQ(Mgr().GetProgress(ch, nullptr, nullptr), YOVA_ERR_FAILED);
    EXPECT_EQ(Mgr().GetProgress(5, &percent, nullptr), YOVA_ERR_CHANNEL);
    RTS_UI16 type = 0, version = 0;
    EXPECT_EQ(YOVASetTargetInfo(ch, 1, 1100), 0);
    EXPECT_EQ(YOVAGetTargetInfo(ch, &type, &version), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(version, 1100);
    EXPECT_EQ(YOVAGetTargetInfo(ch, &type, nullptr), YOVA_ERR_FAILED);
    RTS_I64 code = 0;
    EXPECT_EQ(YOVASetLastError(ch, -509), 0);
    EXPECT_EQ(YOVAGetLastError(ch, &code), 0);
    EXPECT_EQ(code, -509);
    EXPECT_EQ(YOVASetLastError(7, -1), YOVA_ERR_CHANNEL);
}

// Without the synchronous flag a reply passes through three stages: none yet, ready, and taken.
TEST_F(LegacyClientApi, ReplyProtocolOfPollGetMessageAndGetReply)
{
    const RTS_I64 ch = Start({"--framing", "l4"});
    ASSERT_EQ(ch, 0);
    EXPECT_EQ(YOVAPollReply(ch), YOVA_ERR_NO_REPLY);
    const RTS_UI8 msg[] = {1, 2, 3, 4};
    ASSERT_EQ(YOVASendData(ch, msg, 4, 0, 5000), 0);
    RTS_I64 r = YOVAPollReply(ch);
    // Only "no reply yet" keeps the loop going, so an error ends it at once. The limit is about 10
    // seconds.
    for (int i = 0; i < 2000 && r == YOVA_ERR_NO_REPLY; i++) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
        r = YOVAPollReply(ch);
    }
    EXPECT_EQ(r, YOVA_STATE_REPLY);
    RTS_UI8 small[2];
    // Two bytes are too few for the four that wait. The call refuses without consuming, so the
    // caller can ask for the size and try again.
    EXPECT_EQ(YOVAGetReply(ch, small, 2), YOVA_ERR_REPLY_SIZE);
    EXPECT_EQ(YOVAGetReplySize(ch), 4) << "the reply stays";
    RTS_UI8 buf[8];
    // A successful call returns the number of bytes and removes the reply, which is why the next
    // one finds nothing.
    EXPECT_EQ(YOVAGetReply(ch, buf, sizeof(buf)), 4);
    EXPECT_EQ(YOVAGetReply(ch, buf, sizeof(buf)), YOVA_ERR_NO_REPLY);
    EXPECT_EQ(YOVASendData(ch, nullptr, 4, 0, 100), YOVA_ERR_FAILED);
    RTS_UI64 ms = 0;
    EXPECT_EQ(YOVASetCommTimeout(ch, 1234), 0);
    EXPECT_EQ(YOVAGetCommTimeout(ch, &ms), 0);
    EXPECT_EQ(ms, 1234u);
    EXPECT_EQ(YOVASetCommBufferSize(ch, 4096), 0);
    EXPECT_EQ(YOVAGetCommBufferSize(ch), 4096);
}

// A failed exchange leaves an error entry that some calls only look at and one call takes away.
TEST_F(LegacyClientApi, FailedExchangeIsReportedOnceThenNothing)
{
    const RTS_I64 ch = Start({"--framing", "l4", "--silent", "3"});
    ASSERT_EQ(ch, 0);
    const RTS_UI8 msg[] = {1, 2};
    // The send itself succeeds. The failure appears only when the 300 ms pass without an answer.
    ASSERT_EQ(YOVASendData(ch, msg, 2, 0, 300), 0);
    ASSERT_EQ(WaitEntry(*YOVAChannelTableGetDriver(ch), ch), YOVA_STATE_ERROR);
    RTS_UI8 buf[16];
    // Reading a message needs a finished reply, so an entry in the error state is refused and left
    // in place.
    EXPECT_EQ(YOVAGetMessage(ch, buf, sizeof(buf), 1), YOVA_ERR_ENTRY_STATE);
    EXPECT_EQ(YOVAGetChannelState(ch), YOVA_STATE_ERROR) << "the error entry stays";
    RTS_I64 record[2];
    EXPECT_EQ(YOVAGetErrorRecord(ch, record, 0), 0);
    // The first element of the record holds the error code.
    EXPECT_EQ(record[0], YOVA_ERR_COMMUNICATION);
    EXPECT_EQ(YOVAGetProgressRecord(ch, record, 0), YOVA_ERR_ENTRY_STATE);
    // The poll hands out the error and clears the entry, so a loop that polls sees the failure
    // exactly once.
    EXPECT_EQ(YOVAPollReply(ch), YOVA_ERR_COMMUNICATION);
    EXPECT_EQ(YOVAPollReply(ch), YOVA_ERR_NO_REPLY);
}

// No channel is opened here, so both numbers lie outside the table, -1 below it and 3 above its
// end.
TEST_F(LegacyClientApi, NegativeOrUnknownChannelsAreRefused)
{
    RTS_UI8 b[4] = {};
    RTS_I64 rec[2];
    RTS_UI64 v = 0;
    for (RTS_I64 ch : {-1ll, 3ll}) {
        EXPECT_EQ(YOVASendData(ch, b, 1, 0, 10), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAGetMessage(ch, b, 4, 1), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAGetReplySize(ch), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVADiscardReply(ch), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAGetChannelState(ch), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAGetErrorRecord(ch, rec, 1), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAPollReply(ch), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAGetReply(ch, b, 4), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVASetCommTimeout(ch, 1), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAGetCommTimeout(ch, &v), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVALockChannel(ch), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVALogin2(ch, kSync, 10, "x"), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVALoginResult(ch), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAReadRTFile(ch, kSync, 10, "f"), YOVA_ERR_CHANNEL);
        EXPECT_EQ(YOVAResultGetRTFileSize(ch, &v), YOVA_ERR_CHANNEL);
    }
    // The number carries one part per byte: 0x02, 0x06, 0x00 and 0x00 stand for 2.6.0.0.
    EXPECT_EQ(YOVAGetVersion(), 0x02060000u);
    EXPECT_STREQ(YOVAGetVersionString(), "2.6.0.0");
    RTS_UI8 bytes[] = {1, 2, 3, 4};
    // With 0 the bytes stay as they are. With 1 the order is reversed, 1 2 3 4 becoming 4 3 2 1.
    YOVASwapBytes(0, bytes, 4);
    EXPECT_EQ(bytes[0], 1);
    YOVASwapBytes(1, bytes, 4);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[3], 1);
}

// The controller answers the request for a key with an error status, and the login then goes out
// with the readable password.
TEST_F(LegacyClientApi, PlainLoginWhenTheControllerRefusesTheKey)
{
    const RTS_I64 ch = Start({"--framing", "l4", "--services", "--password", "secret", "--key-status", "50"});
    ASSERT_EQ(ch, 0);
    // 0 means only that the exchange took place. Whether the password was accepted is told by
    // YOVALoginResult, as the wrong password below shows.
    ASSERT_EQ(YOVALogin2(ch, kSync, 5000, "secret"), 0);
    EXPECT_EQ(YOVALoginResult(ch), 0);
    const auto login = emu_->Events("login");
    ASSERT_EQ(login.size(), 1u);
    // A fixed part of 42 bytes and the 6 characters of "secret" make 48.
    EXPECT_EQ(login[0].Int("len"), 42 + 6);
    EXPECT_EQ(login[0].Int("text_len"), 6);
    EXPECT_EQ(login[0].Int("v3"), 3);
    EXPECT_EQ(login[0].Int("v5"), 5);
    EXPECT_NE(login[0].text.find("\"encrypted\": false"), std::string::npos);
    EXPECT_NE(login[0].text.find("\"tail_zero\": true"), std::string::npos);
    ASSERT_EQ(YOVALogin2(ch, kSync, 5000, "wrong"), 0);
    EXPECT_EQ(YOVALoginResult(ch), YOVA_ERR_FAILED);
}

// The emulator decrypts the password itself, so agreement on key, byte order and layout is tested
// from end to end.
TEST_F(LegacyClientApi, EncryptedLoginTheControllerDecrypts)
{
    if (!CryptoUp())
        GTEST_SKIP() << "crypto component not operational";
    // The component stays up after this test, until CryptoEnv stops it.
    StartedForTheProcess();
    for (bool bBig : {false, true}) {
        std::vector<std::string> opts = {"--framing", "l4", "--services", "--password", "pa55word"};
        if (bBig)
            opts.push_back("--big-endian");
        const RTS_I64 ch = Start(opts);
        ASSERT_GE(ch, 0);
        // The flag has to match the emulator's byte order, otherwise the two sides would read the
        // lengths differently.
        const RTS_UI64 flags = kSync | (bBig ? YOVA_FLAG_BIG_ENDIAN : 0);
        // A local array and not a literal, so that a login which wipes or encrypts in place would
        // show up in the comparison.
        char password[] = "pa55word";
        ASSERT_EQ(YOVALogin2(ch, flags, 5000, password), 0) << bBig;
        EXPECT_STREQ(password, "pa55word") << "the caller's text stays";
        EXPECT_EQ(YOVALoginResult(ch), 0) << bBig;
        const auto login = emu_->Events("login");
        ASSERT_EQ(login.size(), 1u);
        // The 8 characters and a terminator take two bytes each, and 2 more are added: 2 + 2 * 9 =
        // 20.
        EXPECT_EQ(login[0].Int("text_len"), 2 + 2 * (8 + 1));
        EXPECT_EQ(login[0].Int("len"), 42 + 20 + 56);
        EXPECT_EQ(login[0].Int("ivlen"), 16);
        EXPECT_EQ(login[0].Int("publen"), 32);
        EXPECT_NE(login[0].text.find("\"password_ok\": true"), std::string::npos) << login[0].text;
        EXPECT_NE(login[0].text.find("\"tail_zero\": true"), std::string::npos);
        // Channel, emulator and log file are cleared away in this order, so the next round starts
        // with an empty log and again finds exactly one login.
        YOVACloseChannel(ch);
        emu_.reset();
        std::remove(dir_.Path("emulator.log").c_str());
    }
}

// Two inputs must stop the login before it is sent: a key with too few bytes and a password longer
// than the field allows.
TEST_F(LegacyClientApi, LoginRefusesAShortKeyAndAnOverlongPassword)
{
    if (!CryptoUp())
        GTEST_SKIP() << "crypto component not operational";
    StartedForTheProcess();
    RTS_I64 ch = Start({"--framing", "l4", "--services", "--key-short"});
    ASSERT_EQ(ch, 0);
    EXPECT_EQ(YOVALogin2(ch, kSync, 5000, "pw"), YOVA_ERR_FAILED);
    EXPECT_TRUE(emu_->Events("login").empty()) << "no login with missing key bytes";
    YOVACloseChannel(ch);
    ch = Start({"--framing", "l4", "--services"});
    ASSERT_EQ(ch, 0);
    // By the length rule of the encrypted login, 125 characters give 2 + 2 * 126 = 254 and 126
    // give 256, so the limit runs between these two.
    const std::string fits(125, 'p'), tooLong(126, 'p');
    EXPECT_EQ(YOVALogin2(ch, kSync, 5000, tooLong.c_str()), YOVA_ERR_FAILED);
    EXPECT_EQ(YOVALogin2(ch, kSync, 5000, fits.c_str()), 0);
    EXPECT_EQ(YOVALoginResult(ch), YOVA_ERR_FAILED) << "the emulator's password differs";
    EXPECT_EQ(YOVALogin2(ch, kSync, 5000, nullptr), YOVA_ERR_FAILED);
}

// A file is fetched by repeating request and result until the result says that nothing more
// follows.
TEST_F(LegacyClientApi, FileReadInChunksWithGrowAndLimits)
{
    std::string content(3000, 0);
    // The pattern repeats after 256 bytes and a chunk has 1000, so swapped or repeated chunks
    // would not give the same content.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>(i * 13);
    dir_.Write("served.bin", content);
    const RTS_I64 ch = Start({"--framing", "l4", "--services", "--file", dir_.Path("served.bin"), "--chunk", "1000"});
    ASSERT_EQ(ch, 0);
    RTS_UI8 *buf = nullptr;
    ASSERT_EQ(YOVAGetBuffer(&buf, 1000), 0);
    std::string got;
    std::vector<RTS_I64> mores;
    RTS_I64 more = 0;
    const char *name = "DEFAULT.SDB";
    do {
        // The name goes with the first request only. Null asks for the next chunk, which the
        // emulator logs as service 0x32 instead of 0x31.
        ASSERT_EQ(YOVAReadRTFile(ch, kSync, 5000, mores.empty() ? name : nullptr), 0);
        RTS_I64 len = 0;
        more = YOVAResultReadRTFileExt(ch, &buf, &len, 1000, 0);
        ASSERT_GE(more, 0);
        mores.push_back(more);
        // Appended by length, because the content includes zero bytes.
        got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
    } while (more > 0 && mores.size() < 10);
    // 3000 bytes in chunks of 1000: two results announce more and the third ends the loop.
    EXPECT_EQ(mores, (std::vector<RTS_I64>{1, 1, 0}));
    EXPECT_EQ(got, content);
    const auto reads = emu_->Events("file_read");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].Int("service"), 0x31);
    EXPECT_NE(reads[0].text.find("\"name\": \"DEFAULT.SDB\""), std::string::npos);
    EXPECT_EQ(reads[0].Int("len"), 4 + 12) << "name field of 11 characters is 12 bytes";
    EXPECT_EQ(reads[1].Int("service"), 0x32);
    EXPECT_EQ(reads[2].Int("service"), 0x32);
    // Releases the buffer from YOVAGetBuffer and sets the pointer to null.
    YOVAFreeBuffer(&buf);
    EXPECT_EQ(buf, nullptr);
}

// Covers a chunk that does not fit the caller's buffer and one that claims more bytes than the
// reply contains.
TEST_F(LegacyClientApi, ChunkLargerThanTheBufferOrThanItsReply)
{
    dir_.Write("big.bin", std::string(2000, 'z'));
    RTS_I64 ch = Start({"--framing", "l4", "--services", "--file", dir_.Path("big.bin"), "--chunk", "2000"});
    ASSERT_EQ(ch, 0);
    std::vector<RTS_UI8> fixed(1000, 0);
    RTS_UI8 *p = fixed.data();
    RTS_I64 len = 0;
    ASSERT_EQ(YOVAReadRTFile(ch, kSync, 5000, "big.bin"), 0);
    // The last argument forbids growing. The first 1000 bytes are still copied and counted, so the
    // error means a cut chunk and not an empty one.
    EXPECT_EQ(YOVAResultReadRTFileExt(ch, &p, &len, 1000, 0), YOVA_ERR_FILE_BUFFER);
    EXPECT_EQ(len, 1000);
    EXPECT_EQ(fixed[999], 'z');
    RTS_UI8 *grown = nullptr;
    ASSERT_EQ(YOVAReadRTFile(ch, kSync, 5000, "big.bin"), 0);
    // With growing allowed the call may start from a null pointer and size 0, and it allocates the
    // 2000 bytes itself.
    EXPECT_EQ(YOVAResultReadRTFileExt(ch, &grown, &len, 0, 1), 0);
    EXPECT_EQ(len, 2000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[1999], 'z');
    YOVAFreeBuffer(&grown);
    EXPECT_EQ(YOVAResultReadRTFile(ch, nullptr, &len, 10), YOVA_ERR_FAILED);
    YOVACloseChannel(ch);

    ch = Start({"--framing", "l4", "--services", "--file", dir_.Path("big.bin"), "--chunk", "100", "--chunk-overstate", "1"});
    ASSERT_EQ(ch, 0);
    std::vector<RTS_UI8> room(500, 0);
    ASSERT_EQ(YOVAReadRTFile(ch, kSync, 5000, "big.bin"), 0);
    // The buffer has room for 500 bytes, so it is the length beyond the end of the reply that
    // makes the call fail.
    EXPECT_EQ(YOVAResultReadRTFile(ch, room.data(), &len, 500), YOVA_ERR_FAILED);
    EXPECT_EQ(room[0], 0) << "nothing copied";
}

// Tests the largest block, the first size beyond it and the size at which the flag for a full
// block is set.
TEST_F(LegacyClientApi, WriteBlocksUpTo1024BytesWithTheFullFlagAt762)
{
    const RTS_I64 ch = Start({"--framing", "l4", "--services"});
    ASSERT_EQ(ch, 0);
    const std::vector<RTS_UI8> data(1100, 0x41);
    ASSERT_EQ(YOVAWriteRTFile(ch, kSync, 5000, data.data(), 1020, nullptr), 0);
    EXPECT_EQ(YOVAResultWriteRTFile(ch), 0);
    // 4 bytes of header and 1020 of data fill the 1024, so one more byte is refused.
    EXPECT_EQ(YOVAWriteRTFile(ch, kSync, 5000, data.data(), 1021, nullptr), YOVA_ERR_FILE_BUFFER);
    ASSERT_EQ(YOVAWriteRTFile(ch, kSync, 5000, data.data(), 762, "f.txt"), 0);
    EXPECT_EQ(YOVAResultWriteRTFile(ch), 0);
    const auto w = emu_->Events("file_write");
    // The refused block did not reach the emulator, so the log holds only the two accepted ones.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].Int("len"), 1024);
    EXPECT_EQ(w[0].Int("full"), 0);
    EXPECT_EQ(w[0].Int("service"), 0x30);
    // A block with a name uses service 0x2F and one without uses 0x30, which continues the file.
    EXPECT_EQ(w[1].Int("service"), 0x2F);
    EXPECT_EQ(w[1].Int("full"), 1);
    EXPECT_EQ(w[1].Int("data"), 762);
    // The header, the 6-byte field for "f.txt" and the data add up to 774 bytes.
    EXPECT_EQ(w[1].Int("len"), 6 + 6 + 762);
}

// The target's type and version choose the layout, so they must be set before the request is
// built.
TEST_F(LegacyClientApi, OldLayoutForHardwareType1BelowVersion1200)
{
    const RTS_I64 ch = Start({"--framing", "l4", "--services", "--old-layout", "--size-status", "50"});
    ASSERT_EQ(ch, 0);
    ASSERT_EQ(YOVASetTargetInfo(ch, 1, 1100), 0);
    ASSERT_EQ(YOVAGetRTFileSize(ch, kSync, 5000, "DEFAULT.SDB"), 0);
    RTS_UI64 size = 7;
    // The status refuses the size, and the output is set to 0 so that the old 7 cannot be taken
    // for a result.
    EXPECT_EQ(YOVAResultGetRTFileSize(ch, &size), YOVA_ERR_FILE_SIZE_UNKNOWN);
    EXPECT_EQ(size, 0u);
    const auto s = emu_->Events("file_size");
    ASSERT_EQ(s.size(), 1u);
    // The log is JSON, which doubles a backslash, and the C++ literal doubles it again: four here
    // are one in the name.
    EXPECT_NE(s[0].text.find("\"name\": \"ide0:\\\\DEFAULT.SDB\""), std::string::npos) << s[0].text;
    /* "ide0:\DEFAULT.SDB" has 17 characters: field 18, request 22; service in byte 0, length after. */
    EXPECT_EQ(s[0].Int("field"), 18);
    EXPECT_EQ(s[0].Int("len"), 22);
    // 34 is the service and 12 00 the field length 18 with its low byte first. The name starts
    // right behind, at byte 3.
    EXPECT_NE(s[0].text.find("\"raw\": \"341200696465"), std::string::npos) << s[0].text;
}

TEST_F(LegacyClientApi, ProjectInfoStateAndLogout)
{
    const RTS_I64 ch = Start({"--framing", "l4", "--services", "--project-id", "99", "--project-name", "line 1.pro", "--plc-state", "3"});
    ASSERT_EQ(ch, 0);
    ASSERT_EQ(YOVAGetProjectInfo(ch, kSync, 5000), 0);
    RTS_I64 id = 0;
    char name[32];
    EXPECT_EQ(YOVAResultGetProjectInfoEx(ch, &id, name, sizeof(name)), 0);
    EXPECT_EQ(id, 99);
    EXPECT_STREQ(name, "line 1.pro");
    // Asked again because the result call has used up the first reply.
    ASSERT_EQ(YOVAGetProjectInfo(ch, kSync, 5000), 0);
    char tiny[4];
    EXPECT_EQ(YOVAResultGetProjectInfoEx(ch, &id, tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "") << "a name that does not fit is left empty";
    ASSERT_EQ(YOVAGetPLCState(ch, kSync, 5000), 0);
    RTS_UI8 state = 0;
    EXPECT_EQ(YOVAGetPLCStateResult(ch, &state), 0);
    EXPECT_EQ(state, 3);
    ASSERT_EQ(YOVALogout(ch, kSync, 5000), 0);
    EXPECT_EQ(YOVALogoutResult(ch), 0);
    EXPECT_TRUE(YOVACheckName("abc_1.x y", 100));
    EXPECT_FALSE(YOVACheckName("a/b", 100));
    // Only the first 2 characters are checked, so the slash in third place does not count. With
    // 100 it would.
    EXPECT_TRUE(YOVACheckName("ab/c", 2));
}

// The functions must be visible in the dynamic symbol table of the program, which the linker fills
// only for exported symbols.
TEST(LegacyExports, ExecutableExportsTheFourFunctions)
{
    const char *bin = getenv("RTS_BINARY_DIR");
    const std::string exe = std::string(bin != nullptr ? bin : ".") + "/pelmoracontrol";
    // A build of the tests alone has no executable, and that is a reason to skip, not to fail.
    if (access(exe.c_str(), X_OK) != 0)
        GTEST_SKIP() << "the executable is not built";
    FILE *p = popen(("nm -D --defined-only '" + exe + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    // A line longer than the buffer arrives in pieces, which are joined again in out, so the
    // search is not affected.
    while (fgets(line, sizeof(line), p) != nullptr)
        out += line;
    pclose(p);
    // The blank before and the line end after the name make it match whole, so a longer name that
    // contains it does not count.
    for (const char *f : {"YOVASendData", "YOVAGetMessage", "YOVAGetReplySize", "YOVASetCommTimeout"})
        EXPECT_NE(out.find(std::string(" ") + f + "\n"), std::string::npos) << f;
}
