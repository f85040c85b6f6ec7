// Tests of SysSemCount: counting, polls, time-outs and invalid handles.
#include <gtest/gtest.h>

#include "SysSemCount.h"

#include <chrono>
#include <thread>

TEST(SysSemCount, CountsDownAndUp)
{
    RTS_RESULT r = ERR_FAILED;
    // With a count of 2, two polls succeed and the third finds 0 and times out. One leave raises
    // the count to 1, which the next poll takes again.
    RTS_HANDLE h = SysSemCountCreate(2, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(SysSemCountEnter(h, 0), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(h, 0), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(h, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysSemCountLeave(h), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(h, 0), ERR_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SysSemCountEnter(h, 30), ERR_TIMEOUT);
    // One millisecond less than the time-out leaves room for rounding between the clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    // The count is 0 here, so the unlimited wait below can end only through this thread's leave.
    // The join comes before the delete, as the thread uses the handle.
    std::thread t([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SysSemCountLeave(h);
    });
    EXPECT_EQ(SysSemCountEnter(h, -1), ERR_OK);
    t.join();
    EXPECT_EQ(SysSemCountDelete(h), ERR_OK);
}

TEST(SysSemCount, RefusedInitialCountAndInvalidHandles)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSemCountCreate(-1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysSemCountEnter(RTS_INVALID_HANDLE, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysSemCountLeave(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysSemCountDelete(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysSemCountEnter(nullptr, 0), ERR_INVALID_HANDLE);
}
