// Tick, tick-utility and types libraries: the tick's properties, conversions with their 32-bit limit,
// elapsed time across the wrap of the millisecond counter (clock seam) and the types library's lock.
#include "../support/CanRuntime.h"

#include <vector>

namespace {

// Checks the tick libraries' fixed values, their conversions and their elapsed time, then the
// types library's lock. Conversions round down and stop at the largest 32-bit value instead of
// wrapping. The tests on TickClockTest replace the millisecond clock, so time passes only when a
// test advances it and the counter can be placed just before its wrap.
TEST(Tick, PropertiesAndVersions)
{
    // Pairs of property number and expected value; the numbers 0 and 11 at the edges give 0.
    const std::vector<std::pair<RTS_UI16, RTS_UI64>> props = {{1, 1}, {2, 1}, {3, 100}, {4, 0}, {10, 0xFFFFFFFFu}, {0, 0}, {11, 0}};
    for (const auto &[prop, value] : props)
        EXPECT_EQ(TICKS_GetProperty(prop), value) << prop;
    EXPECT_EQ(TICKS_GetSupplierVersion(0), 1u);
    EXPECT_EQ(TICKU_GetSupplierVersion(0), 1u);
    EXPECT_EQ(Tiq_GetSupplierVersion(0), 1u);
    EXPECT_EQ(MBM_GetSupplierVersion(0), 1u);
    RTS_I16 r = -1;
    int x = 0;
    EXPECT_EQ(Tiq_Dummy(&x, &r), &x);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Tiq_Dummy2(), 0u);
}

TEST(Tick, Conversions)
{
    EXPECT_EQ(TICKU_ConvertUSecToTick(1000000), 1000u);
    EXPECT_EQ(TICKU_ConvertUSecToTick(999), 0u);
    EXPECT_EQ(TICKU_ConvertNSecToTick(3999999), 3u);
    EXPECT_EQ(TICKU_ConvertTickToNSec(4294), 4294000000u);
    // 4294 ticks are the most that fit in 32 bits of nanoseconds; 5000 would be 5000000000 and
    // give the limit.
    EXPECT_EQ(TICKU_ConvertTickToNSec(5000), 4294967295u);
    EXPECT_EQ(TICKU_ConvertTickToUSec(7), 7000u);
    EXPECT_EQ(TICKU_ConvertTickToUSec(~0ull), 4294967295u);
}

// The fake clock starts before the runtime and stops after it, so the runtime never sees the clock
// change.
class TickClockTest : public rtstest::CanRuntimeTest {
protected:
    void SetUp() override
    {
        rtstest::StartFakeClock();
        CanRuntimeTest::SetUp();
    }
    void TearDown() override
    {
        CanRuntimeTest::TearDown();
        rtstest::StopFakeClock();
    }
};

TEST_F(TickClockTest, ElapsedTimeAcrossTheWrap)
{
    EXPECT_EQ(TICKS_GetTick(0), static_cast<RTS_UI64>(rtstest::FakeNowMs()));
    RTS_UI64 start = TICKS_GetTick(0);
    rtstest::AdvanceFakeMs(3);
    EXPECT_EQ(TICKU_GetElapsedTimeInUSec(start), 3000u);
    EXPECT_EQ(TICKU_GetElapsedTimeInNSec(start), 3000000u);
    /* Started 10 ms before the u32 counter wraps, read 20 ms later. */
    rtstest::SetFakeMs(0xFFFFFFFFu - 9);
    start = TICKS_GetTick(0);
    rtstest::AdvanceFakeMs(20);
    // The counter has wrapped to 10 and is below the start value, yet the elapsed time must still
    // be 20 ms.
    EXPECT_LT(TICKS_GetTick(0), start);
    EXPECT_EQ(TICKU_GetElapsedTimeInUSec(start), 20000u);
    EXPECT_EQ(TICKU_GetElapsedTimeInNSec(start), 20000000u);
    rtstest::AdvanceFakeMs(5000);
    // 5020 ms exceed what 32 bits of nanoseconds can hold, about 4294 ms.
    EXPECT_EQ(TICKU_GetElapsedTimeInNSec(start), 4294967295u);
}

TEST_F(TickClockTest, TypesLockIsABinarySemaphore)
{
    EXPECT_EQ(TiqTypesTaskLock(), ERR_OK);
    std::atomic<bool> entered{false};
    std::thread t([&] {
        TiqTypesTaskLock();
        entered = true;
        TiqTypesTaskUnlock();
    });
    // Gives the thread time to reach the lock, which this thread still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    // Must come before the join, which would otherwise wait forever for the blocked thread.
    EXPECT_EQ(TiqTypesTaskUnlock(), ERR_OK);
    t.join();
    EXPECT_TRUE(entered);
}

} // namespace
