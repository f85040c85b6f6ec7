// The wake of the client's wait: a signal makes its socket readable until the waiting side drains
// it, signals in between are folded into one, a signal from another thread ends a long wait, and
// the socket is gone again with the wake.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "SysSocket.h"
#include "WsClientInternal.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class WsClientWakeTest : public ::testing::Test {
protected:
    void SetUp() override { start_.Take(); }
    void TearDown() override { start_.ExpectAllBack(); }

    /* Whether the wake's socket becomes readable within ulMs. */
    static bool Readable(RTS_HANDLE hWake, RTS_UI32 ulMs)
    {
        const RTS_HANDLE h = WsWakeSocket(static_cast<WsWake *>(hWake));
        SOCKET_FD_SET rd = {};
        rd.fd_count = 1;
        rd.fd_array[0] = h;
        SOCKET_TIMEVAL tv = {static_cast<RTS_I32>(ulMs / 1000), static_cast<RTS_I32>((ulMs % 1000) * 1000)};
        RTS_I32 n = 0;
        return SysSockSelect(0, &rd, nullptr, nullptr, &tv, &n) == ERR_OK && SysSockFdIsset(h, &rd);
    }

    support::StartPoint start_;
};

TEST_F(WsClientWakeTest, SignalsFoldUntilDrainedAndNoneIsLostAfterwards)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hWake = WsClientWakeCreate(&r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(hWake, RTS_INVALID_HANDLE);
    EXPECT_FALSE(Readable(hWake, 0));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WsClientWakeSignal(hWake), ERR_OK);
    EXPECT_TRUE(Readable(hWake, 0));
    WsWakeDrain(static_cast<WsWake *>(hWake));
    EXPECT_FALSE(Readable(hWake, 0)) << "three signals left more than one wake-up";
    EXPECT_EQ(WsClientWakeSignal(hWake), ERR_OK);
    EXPECT_TRUE(Readable(hWake, 0)) << "a signal after the drain was lost";
    WsWakeDrain(static_cast<WsWake *>(hWake));
    EXPECT_EQ(WsClientWakeDelete(hWake), ERR_OK);
}

TEST_F(WsClientWakeTest, SignalFromAnotherThreadEndsALongWait)
{
    RTS_HANDLE hWake = WsClientWakeCreate(nullptr);
    ASSERT_NE(hWake, RTS_INVALID_HANDLE);
    std::atomic<bool> bWaiting{false};
    std::thread signaller([&] {
        while (!bWaiting.load())
            std::this_thread::yield();
        EXPECT_EQ(WsClientWakeSignal(hWake), ERR_OK);
    });
    const auto t0 = std::chrono::steady_clock::now();
    bWaiting = true;
    EXPECT_TRUE(Readable(hWake, 60000));
    /* far below the wait: the signal ended it, not the time-out */
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    signaller.join();
    WsWakeDrain(static_cast<WsWake *>(hWake));
    EXPECT_EQ(WsClientWakeDelete(hWake), ERR_OK);
}

TEST_F(WsClientWakeTest, InvalidHandles)
{
    EXPECT_EQ(WsClientWakeSignal(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    EXPECT_EQ(WsClientWakeDelete(nullptr), ERR_INVALID_HANDLE);
    EXPECT_EQ(WsClientSetWake(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hClient = WsClientCreate(1024, "ws://h/", nullptr, RTS_INVALID_HANDLE, nullptr, nullptr, nullptr, &r);
    ASSERT_NE(hClient, RTS_INVALID_HANDLE);
    RTS_HANDLE hWake = WsClientWakeCreate(nullptr);
    ASSERT_NE(hWake, RTS_INVALID_HANDLE);
    EXPECT_EQ(WsClientSetWake(hClient, hWake), ERR_OK);
    EXPECT_EQ(WsClientSetWake(hClient, RTS_INVALID_HANDLE), ERR_OK);
    EXPECT_EQ(WsClientDelete(hClient), ERR_OK);
    EXPECT_EQ(WsClientWakeDelete(hWake), ERR_OK);
}

} // namespace
