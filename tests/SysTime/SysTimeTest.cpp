// Tests of SysTime: the three resolutions agree, the 32-bit wrap, and the back-jump check.
#include <gtest/gtest.h>

#include "SysTime.h"
#include "SysTimeInternal.h"
#include "../SysSem/SettingsFile.h"
#include "../SysSem/LogProbe.h"

namespace {

// The instant that FakeClock hands out. Tests assign it between calls to move time forwards or
// backwards at will. It keeps its value from one test to the next, so set it before the first
// reading under a FakeClockScope.
struct timespec g_fake;
int FakeClock(clockid_t, struct timespec *ts)
{
    *ts = g_fake;
    return 0;
}

// The destructor also runs when a failed ASSERT leaves the test early, so the fake source never
// outlives its scope.
struct FakeClockScope {
    FakeClockScope() { SysTimeSetClockSource(FakeClock); }
    ~FakeClockScope() { SysTimeSetClockSource(nullptr); }
};

} // namespace

TEST(SysTime, ResolutionsAgreeAndNeverRunBack)
{
    /* Each reading lies between the two nanosecond readings around it, however long the task
       waited in between: the millisecond value (32 bits, so compared by unsigned distance) too. */
    RTS_UI64 ns0 = 0, us = 0, ns1 = 0;
    ASSERT_EQ(SysTimeGetNs(&ns0), ERR_OK);
    const RTS_UI32 ms = SysTimeGetMs();
    ASSERT_EQ(SysTimeGetUs(&us), ERR_OK);
    ASSERT_EQ(SysTimeGetNs(&ns1), ERR_OK);
    EXPECT_LE(ns0, ns1);
    // Integer division keeps the order of its operands, so both bounds hold even when all readings
    // fall into one microsecond.
    EXPECT_LE(ns0 / 1000, us);
    EXPECT_LE(us, ns1 / 1000);
    const RTS_UI32 ms0 = static_cast<RTS_UI32>(ns0 / 1000000);
    const RTS_UI64 spanMs = ns1 / 1000000 - ns0 / 1000000;
    // With ms0 = 0xFFFFFFFF and ms = 2 the distance is 3. A reading before ms0 would give a
    // distance near 2^32 and fail.
    EXPECT_LE(static_cast<RTS_UI64>(static_cast<RTS_UI32>(ms - ms0)), spanMs)
        << "ms " << ms << " outside [" << ms0 << ", " << ms0 + spanMs << "]";
    EXPECT_EQ(SysTimeGetUs(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeGetNs(nullptr), ERR_PARAMETER);
}

TEST(SysTime, ValuesFromTheClock)
{
    FakeClockScope fake;
    g_fake = {4294967, 295999999}; /* 2^32 - 1 ms, plus 0.999999 ms */
    RTS_UI64 us = 0, ns = 0;
    EXPECT_EQ(SysTimeGetMs(), 0xFFFFFFFFu);
    SysTimeGetUs(&us);
    SysTimeGetNs(&ns);
    EXPECT_EQ(us, 4294967295999ull);
    EXPECT_EQ(ns, 4294967295999999ull);
    RTS_UI32 before = SysTimeGetMs();
    // Ten milliseconds on, the clock stands at 4294967305 ms; less 2^32 that leaves 9.
    g_fake = {4294967, 305000000};
    RTS_UI32 after = SysTimeGetMs();
    EXPECT_EQ(after, 9u); /* wrapped */
    EXPECT_EQ(after - before, 10u) << "the unsigned difference is the elapsed time";
}

TEST(SysTime, BackJumpCheckLogsOnlyRealJumps)
{
    FakeClockScope fake;
    g_fake = {100, 0};
    RTS_I64 mark = LogProbeMark();
    /* Without "CheckBackJumpsIterations" nothing is checked. */
    SysTime__HookFunction(CH_INIT_FINISHED, 0, 0);
    SysTime__HookFunction(CH_COMM_CYCLE, 0, 0);
    // Half the earlier time, so an active check would have to log here.
    g_fake = {50, 0};
    SysTime__HookFunction(CH_COMM_CYCLE, 0, 0);
    EXPECT_FALSE(LogProbeContains(mark, "jumps back"));
}

TEST(SysTime, BackJumpCheckWithIterations)
{
    SettingsFile settings("[SysTime]\nCheckBackJumpsIterations=100\n");
    ASSERT_EQ(settings.Result(), ERR_OK);
    SysTime__HookFunction(CH_INIT_FINISHED, 0, 0);
    RTS_I64 mark = LogProbeMark();
    for (int i = 0; i < 5; i++)
        SysTime__HookFunction(CH_COMM_CYCLE, 0, 0); /* the real clock never runs back */
    EXPECT_FALSE(LogProbeContains(mark, "jumps back"));
    {
        FakeClockScope fake;
        g_fake = {10, 0};
        SysTime__HookFunction(CH_COMM_CYCLE, 0, 0);
        // The last value comes from the real clock and differs from run to run, so the expected
        // texts stop before it.
        EXPECT_TRUE(LogProbeContains(mark, "SysTimeGetMs jumps back, this may never happen. Now <10000>, last <", LOG_ERROR));
        EXPECT_TRUE(LogProbeContains(mark, "SysTimeGetUs jumps back, this may never happen. Now <10000000>, last <", LOG_ERROR));
        EXPECT_TRUE(LogProbeContains(mark, "SysTimeGetNs jumps back, this may never happen. Now <10000000000>, last <", LOG_ERROR));
        // A fresh mark leaves the three errors above out of the next searches.
        mark = LogProbeMark();
        SysTime__HookFunction(CH_COMM_CYCLE, 0, 0); /* the new values became the previous ones */
        EXPECT_FALSE(LogProbeContains(mark, "jumps back"));

        ASSERT_EQ(SettgSetIntValue("SysTime", "CheckBackJumpsIterations", 0, 10), ERR_OK);
        // The hook has to run again after the setting changes. 5 s lies behind the 10 s seen
        // before, so silence below comes from the setting.
        SysTime__HookFunction(CH_INIT_FINISHED, 0, 0);
        g_fake = {5, 0};
        SysTime__HookFunction(CH_COMM_CYCLE, 0, 0);
        EXPECT_FALSE(LogProbeContains(mark, "jumps back")) << "0 iterations check nothing";
    }
}
