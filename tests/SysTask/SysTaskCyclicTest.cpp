// Cyclic tasks: deadlines and lost cycles of interval waits, and the synchronised start on the
// whole-second grid. The real-time case is produced by the record's fields, not by SCHED_FIFO.
#include "TaskFixture.h"
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

using namespace tasktest;
using namespace std::chrono_literals;

namespace {

// Checks how cyclic tasks treat deadlines they have missed and how a synchronised start is placed
// on the second grid. For the overrun tests RunOverrun() starts a task whose body sleeps past its
// deadlines, records times and counters in this structure and sets the flag last, so that the
// waiting test thread sees finished values. The start-time test needs no thread: it fills a fake
// settings store, loads the table and passes bare task records to the start function.
struct CycleResult {
    std::atomic<bool> done{false};
    RTS_I64 deadlineBeforeNs = 0;
    RTS_I64 deadlineAfterNs = 0;
    RTS_I64 nowAfterNs = 0;
    RTS_I64 elapsedNs = 0;
    RTS_I64 overrunNs = 0;
    RTS_UI64 lost = 0; /* counted by the overrun's wait alone */
    bool bRealtime = false;
};

RTS_I64 Ns(const TASK_TIME &t) { return t.llSec * 1000000000LL + t.llNsec; }
RTS_I64 NowNs()
{
    TASK_TIME t;
    SysTaskNow(&t);
    return Ns(t);
}

RTS_RESULT OverrunBody(TASK_BODY_PARAM *p)
{
    auto *res = static_cast<CycleResult *>(p->pParam);
    auto *pTask = static_cast<TASK_RECORD *>(p->hTask);
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    if (res->bRealtime) {
        pTask->ulOSPriority = 50; /* as if it ran SCHED_FIFO with a Realtime-class priority */
        pOS->bRealtime = 1;
    }
    // Two ordinary waits bring the task onto its grid before the deadline is recorded.
    SysTaskWaitInterval(p->hTask);
    SysTaskWaitInterval(p->hTask);
    res->deadlineBeforeNs = Ns(pOS->nextWake);
    const RTS_UI64 lostBefore = pOS->ulLostCycles; /* a busy machine can delay the first waits too */
    // Longer than two 10 ms cycles, so at least two deadlines pass unserved.
    std::this_thread::sleep_for(25ms);
    RTS_I64 t0 = NowNs();
    res->overrunNs = t0 - res->deadlineBeforeNs;
    SysTaskWaitInterval(p->hTask);
    res->nowAfterNs = NowNs();
    res->elapsedNs = res->nowAfterNs - t0;
    res->deadlineAfterNs = Ns(pOS->nextWake);
    res->lost = pOS->ulLostCycles - lostBefore;
    res->done = true;
    // The task stays alive until told to exit, so RunOverrun() can test an orderly end.
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

void RunOverrun(CycleResult &res, RTS_UI32 prio)
{
    // The interval is in microseconds: 10000 is the 10 ms cycle that the tests count as 10000000
    // ns.
    RTS_HANDLE h = SysTaskCreate("Cyclic", OverrunBody, &res, prio, 10000, 0, nullptr, nullptr);
    SysTaskResume(h);
    for (int i = 0; i < 3000 && !res.done; i++)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(res.done.load());
    SysTaskSetExit(h);
    EXPECT_EQ(SysTaskExit(h, 1000), ERR_OK);
}

class CyclicTest : public TaskTest {
protected:
    void TearDown() override
    {
        // The switch is global and would otherwise carry over into later tests.
        g_iSysTaskSkipLostCycles = 0;
        TaskTest::TearDown();
    }
};

TEST_F(CyclicTest, RealtimeOverrunRunsOneLateCycleAtOnce)
{
    CycleResult res;
    res.bRealtime = true;
    RunOverrun(res, 40);
    // With an overrun of 25 ms, 25 / 10 + 1 gives 3 steps. The deadline moves by two cycles, to
    // the latest one already passed, which is served late; only the one before it counts as lost.
    const RTS_I64 steps = res.overrunNs / 10000000 + 1; /* deadlines passed meanwhile */
    EXPECT_LT(res.elapsedNs, 8000000) << "returned without sleeping";
    EXPECT_EQ(res.deadlineAfterNs - res.deadlineBeforeNs, (steps - 1) * 10000000);
    EXPECT_EQ(res.lost, (RTS_UI64)(steps - 2));
    EXPECT_GE(res.lost, 1u);
}

TEST_F(CyclicTest, SkippingLostCyclesSleepsToNextDeadlineAndCountsThemAll)
{
    g_iSysTaskSkipLostCycles = 1;
    CycleResult res;
    res.bRealtime = true;
    RunOverrun(res, 40);
    // After the same 25 ms the deadline moves three cycles, to the one still ahead, and both
    // missed cycles count as lost.
    const RTS_I64 steps = (res.deadlineAfterNs - res.deadlineBeforeNs) / 10000000;
    EXPECT_EQ((res.deadlineAfterNs - res.deadlineBeforeNs) % 10000000, 0);
    EXPECT_GE(res.nowAfterNs, res.deadlineAfterNs); /* slept to the deadline ahead */
    EXPECT_EQ(res.lost, (RTS_UI64)(steps - 1));
    EXPECT_GE(res.lost, 2u);
}

TEST_F(CyclicTest, OrdinaryTaskNeverCountsLostCycles)
{
    CycleResult res;
    RunOverrun(res, 100);
    // Without the real-time flag the deadline still moves in whole cycles, but the missed ones are
    // not counted.
    EXPECT_EQ(res.lost, 0u);
    EXPECT_GE(res.nowAfterNs, res.deadlineAfterNs);
    EXPECT_EQ((res.deadlineAfterNs - res.deadlineBeforeNs) % 10000000, 0);
}

std::map<std::string, std::string> g_strings;
std::set<std::string> g_removed;
RTS_RESULT FakeGetString(const char *pszKey, char *pszValue, RTS_I32 *piLen)
{
    auto it = g_strings.find(pszKey);
    if (it == g_strings.end())
        return ERR_FAILED;
    snprintf(pszValue, (size_t)*piLen, "%s", it->second.c_str());
    return ERR_OK;
}
RTS_RESULT FakeRemove(const char *pszKey)
{
    g_removed.insert(pszKey);
    g_strings.erase(pszKey);
    // Names and types are kept as strings and timestamps as integers, so a removal has to clear
    // both stores.
    IntSettings().erase(pszKey);
    return ERR_OK;
}

// A task record without a thread. The operating-system part is owned here, and the record only
// points to it.
struct FakeTask {
    TASK_RECORD rec{};
    std::unique_ptr<TASK_OS_RECORD> os = std::make_unique<TASK_OS_RECORD>();
    FakeTask(const char *pszName, RTS_UI32 interval, RTS_UI32 osPrio = 50)
    {
        snprintf(rec.szName, sizeof(rec.szName), "%s", pszName);
        rec.ulInterval = interval;
        rec.ulOSPriority = osPrio;
        rec.pOSSpecific = os.get();
    }
};

TEST_F(CyclicTest, SynchronisedStartOnTheSecondGrid)
{
    auto oldString = g_pfSysTaskGetStringSetting;
    auto oldRemove = g_pfSysTaskRemoveSetting;
    g_pfSysTaskGetStringSetting = FakeGetString;
    g_pfSysTaskRemoveSetting = FakeRemove;
    const char *names[] = {"SyncA", "SyncB", "Slow", "Odd", "Tiny", "Late", "NoPrio"};
    const RTS_I32 offsets[] = {0, 500, 0, 0, 0, 1000, 0};
    for (int n = 0; n < 7; n++) {
        g_strings["SyncTask." + std::to_string(n) + ".Name"] = names[n];
        IntSettings()["SyncTask." + std::to_string(n) + ".Timestamp"] = offsets[n];
    }
    // Only entry 1 has this type, and reading the table removes its three keys from the settings.
    g_strings["SyncTask.1.Type"] = "Application";
    SysTaskClearSyncTable();
    SysTaskReadSyncTable();
    EXPECT_EQ(g_removed, (std::set<std::string>{"SyncTask.1.Name", "SyncTask.1.Timestamp", "SyncTask.1.Type"}));

    FakeTask a("SyncA", 1000), b("SyncB", 1000);
    RTS_I64 now = NowNs();
    ASSERT_TRUE(SysTaskSetStartTime(&a.rec));
    ASSERT_TRUE(SysTaskSetStartTime(&b.rec)); /* removed from the settings, still in the table */
    EXPECT_GT(Ns(a.os->nextWake), now);
    // The interval of 1000 µs is 1000000 ns, so offset 0 leaves no remainder and offset 500 leaves
    // 500000.
    EXPECT_EQ(a.os->nextWake.llNsec % 1000000, 0);
    EXPECT_EQ(b.os->nextWake.llNsec % 1000000, 500000); /* half a cycle apart */
    FakeTask again("SyncA", 1000);
    EXPECT_FALSE(SysTaskSetStartTime(&again.rec)); /* each entry serves one start */

    // A second holds no whole number of 3000 µs or 128 µs cycles (333.3 and 7812.5). A cycle of a
    // full second is refused too, as are an offset as long as the interval, an OS priority of 0
    // and a name not in the table.
    const struct {
        const char *name;
        RTS_UI32 interval;
        RTS_UI32 osPrio;
    } refused[] = {{"Slow", 3000, 50}, {"Odd", 128, 50}, {"Tiny", 1000000, 50}, {"Late", 1000, 50}, {"NoPrio", 1000, 0},
                   {"Unknown", 1000, 50}};
    for (const auto &c : refused) {
        FakeTask t(c.name, c.interval, c.osPrio);
        EXPECT_FALSE(SysTaskSetStartTime(&t.rec)) << c.name;
    }
    // Table and setting pointers are global, so both are put back for later tests.
    SysTaskClearSyncTable();
    g_pfSysTaskGetStringSetting = oldString;
    g_pfSysTaskRemoveSetting = oldRemove;
}

} // namespace
