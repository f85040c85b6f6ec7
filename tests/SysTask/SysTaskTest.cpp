// Tasks: creation suspended, names, stack sizes, priorities and their mapping, ending, suspension,
// thread-local values, and the two faults of ending: a record freed under a running thread and a
// lock left to a dead owner.
#include "TaskFixture.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include "SysSem.h"

using namespace tasktest;
using namespace std::chrono_literals;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new TaskEnv);

struct Shared {
    std::atomic<int> counter{0};
    std::atomic<bool> flag{false};
    std::atomic<int> policy{-1};
    std::atomic<long> tid{0};
    RTS_HANDLE hSem = RTS_INVALID_HANDLE;
};

/* The protocol every body follows. */
RTS_RESULT CooperativeBody(TASK_BODY_PARAM *p)
{
    auto *s = static_cast<Shared *>(p->pParam);
    SysTaskEnter(p->hTask);
    s->flag = true;
    int policy;
    sched_param sp;
    pthread_getschedparam(pthread_self(), &policy, &sp);
    s->policy = policy;
    s->tid = syscall(SYS_gettid);
    while (!p->bExit) {
        s->counter++;
        SysTaskWaitSleep(p->hTask, 1);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

RTS_RESULT StubbornBody(TASK_BODY_PARAM *p)
{
    auto *s = static_cast<Shared *>(p->pParam);
    for (;;) {
        s->counter++;
        SysTaskWaitSleep(p->hTask, 1);
    }
    return ERR_OK;
}

RTS_RESULT ReturningBody(TASK_BODY_PARAM *p)
{
    static_cast<Shared *>(p->pParam)->flag = true;
    return ERR_OK;
}

/* The limit only ends a wait that failed: a task of the idle policy runs only when its core has
   nothing else to do, which on a loaded machine can take many seconds. */
template <typename Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit = 60000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool InTaskList(RTS_HANDLE hTask)
{
    for (RTS_HANDLE h = SysTaskGetFirst(nullptr); h != RTS_INVALID_HANDLE; h = SysTaskGetNext(h, nullptr)) {
        if (h == hTask)
            return true;
    }
    return false;
}

TEST_F(TaskTest, RunsOnlyAfterResumeAndEndsOnSetExitAndExit)
{
    Shared s;
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysTaskCreate2("Coop", nullptr, CooperativeBody, &s, 128, 0, 0, nullptr, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    TASK_RECORD *pInfo = nullptr;
    ASSERT_EQ(SysTaskGetInfo(h, &pInfo), ERR_OK);
    EXPECT_TRUE(pInfo->ulFlags & TASK_FLAG_SUSPENDED);
    EXPECT_NE(pInfo->ulOSHandle, ~(RTS_UI64)0);
    EXPECT_EQ(SysTaskSetPriority(h, 130), ERR_NOTINITIALIZED); /* not started yet */
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(s.flag.load()); /* the body has not run */
    EXPECT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(WaitFor([&] { return s.counter > 2; }));
    EXPECT_FALSE(pInfo->ulFlags & TASK_FLAG_SUSPENDED);
    EXPECT_EQ(SysTaskResume(h), ERR_OK); /* already running: only logged */
    EXPECT_EQ(SysTaskSetExit(h), ERR_OK);
    EXPECT_EQ(SysTaskExit(h, 1000), ERR_OK);
    EXPECT_FALSE(InTaskList(h));
}

TEST_F(TaskTest, ThreadNameShowsFirst15Characters)
{
    Shared s;
    const char *pszName = "AVeryLongTaskNameForPs";
    RTS_HANDLE h = SysTaskCreate(pszName, CooperativeBody, &s, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_TRUE(WaitFor([&] { return s.tid != 0; }));
    std::ifstream comm("/proc/self/task/" + std::to_string(s.tid.load()) + "/comm");
    std::string shown;
    std::getline(comm, shown);
    EXPECT_EQ(shown, "AVeryLongTaskNa");
    EXPECT_STREQ(SysTaskGetName(h, nullptr), pszName);
    TASK_RECORD *pInfo = nullptr;
    SysTaskGetInfo(h, &pInfo);
    EXPECT_STREQ(pInfo->szName, "AVeryLongTaskNameFo");
    SysTaskSetExit(h);
    EXPECT_EQ(SysTaskExit(h, 1000), ERR_OK);

    RTS_HANDLE h19 = SysTaskCreate("Nineteen_Characters", nullptr, nullptr, 128, 0, 0, nullptr, nullptr);
    SysTaskGetInfo(h19, &pInfo);
    EXPECT_EQ(pInfo->pszLongName, nullptr);
    EXPECT_STREQ(SysTaskGetName(h19, nullptr), "Nineteen_Characters");
    SysTaskResume(h19);
    SysTaskExit(h19, 1000);
}

TEST_F(TaskTest, StackSizes)
{
    IntSettings()["StackSize"] = 0x30000;
    const struct {
        RTS_I32 requested;
        RTS_UI32 stored;
    } cases[] = {{4096, 0x20000}, {-1, 0}, {0, 0x30000}, {0x40000, 0x40000}};
    for (const auto &c : cases) {
        RTS_HANDLE h = SysTaskCreate("Stack", nullptr, nullptr, 128, 0, c.requested, nullptr, nullptr);
        TASK_RECORD *pInfo = nullptr;
        ASSERT_EQ(SysTaskGetInfo(h, &pInfo), ERR_OK);
        EXPECT_EQ(pInfo->ulStackSize, c.stored) << c.requested;
        SysTaskResume(h);
        SysTaskExit(h, 1000);
    }
}

TEST_F(TaskTest, ConfiguredPriorityFromClassKeys)
{
    IntSettings().clear();
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetConfiguredPriority(100, &r), 100u);
    EXPECT_EQ(r, ERR_FAILED);
    IntSettings()["OSPriority.High.Base"] = 70;
    IntSettings()["OSPriority.High.End"] = 75;
    EXPECT_EQ(SysTaskGetConfiguredPriority(66, &r), 72u);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysTaskGetConfiguredPriority(95, &r), 75u);
    EXPECT_EQ(SysTaskGetConfiguredPriority(300, &r), 300u);
    EXPECT_EQ(r, ERR_FAILED);
    IntSettings().erase("OSPriority.High.End");
    EXPECT_EQ(SysTaskGetConfiguredPriority(95, &r), 101u); /* Base + offset without End */
}

TEST_F(TaskTest, LinuxMappingWithDefaultKeys)
{
    IntSettings().clear();
    const struct {
        RTS_UI32 prio;
        int policy;
        RTS_UI32 osPrio;
    } cases[] = {{0, SCHED_FIFO, 88}, {47, SCHED_FIFO, 41}, {48, SCHED_OTHER, 0}, {254, SCHED_OTHER, 0}, {255, SCHED_IDLE, 0}};
    for (const auto &c : cases) {
        int policy = -1;
        RTS_UI32 osPrio = 999;
        SysTaskMapPolicy(RTS_INVALID_HANDLE, SysTaskGetConfiguredPriority(c.prio, nullptr), &policy, &osPrio);
        EXPECT_EQ(policy, c.policy) << c.prio;
        EXPECT_EQ(osPrio, c.osPrio) << c.prio;
    }
    const struct {
        RTS_I32 setting;
        RTS_UI32 max;
    } maxCases[] = {{20, 49}, {150, (RTS_UI32)sched_get_priority_max(SCHED_FIFO)}, {88, 88}};
    for (const auto &c : maxCases) {
        IntSettings()["Linux.MaxOSPriority"] = c.setting;
        SysTaskOSHookFunction(CH_INIT2, 0, 0);
        EXPECT_EQ(g_ulSysTaskMaxOSPriority, c.max) << c.setting;
    }
    IntSettings().clear();
    SysTaskOSHookFunction(CH_INIT2, 0, 0);
}

TEST_F(TaskTest, ShortLivedTasksRunUnderMappedPolicy)
{
    /* The test settings keep every class out of SCHED_FIFO; 255 stays SCHED_IDLE. */
    const struct {
        RTS_UI32 prio;
        int policy;
    } cases[] = {{255, SCHED_IDLE}, {128, SCHED_OTHER}, {40, SCHED_OTHER}};
    for (const auto &c : cases) {
        Shared s;
        RTS_HANDLE h = SysTaskCreate("Policy", CooperativeBody, &s, c.prio, 0, 0, nullptr, nullptr);
        SysTaskResume(h);
        ASSERT_TRUE(WaitFor([&] { return s.policy != -1; }));
        EXPECT_EQ(s.policy.load(), c.policy) << c.prio;
        RTS_UI32 os = 99;
        SysTaskGetOSPriority(h, &os);
        EXPECT_EQ(os, 0u);
        SysTaskSetExit(h);
        /* The task leaves by itself: on a busy machine an idle-class task can wait long for the
           processor, and a forced end is not what this test is about. */
        EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
    }
}

TEST_F(TaskTest, EndingResults)
{
#ifdef RTS_TSAN_BUILD
    /* A task ended from outside leaves through SIG_EXIT's handler, which the thread sanitizer cannot
       unwind. */
    GTEST_SKIP() << "forced task ends do not run under the thread sanitizer";
#endif
    {
        Shared s; /* ignores its exit flag: ended by the first SIG_EXIT */
        RTS_HANDLE h = SysTaskCreate("Stubborn", StubbornBody, &s, 128, 0, 0, nullptr, nullptr);
        SysTaskResume(h);
        ASSERT_TRUE(WaitFor([&] { return s.counter > 0; }));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(SysTaskExit(h, 100), ERR_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        EXPECT_FALSE(InTaskList(h));
    }
    {
        Shared s; /* returns without SysTaskEnd: not ended */
        RTS_HANDLE h = SysTaskCreate("Returns", ReturningBody, &s, 128, 0, 0, nullptr, nullptr);
        SysTaskResume(h);
        ASSERT_TRUE(WaitFor([&] { return s.flag.load(); }));
        EXPECT_EQ(SysTaskExit(h, 1000), ERR_FAILED);
        EXPECT_FALSE(InTaskList(h));
    }
    {
        Shared s; /* auto-release tasks are never waited for */
        RTS_HANDLE h = SysTaskCreate("Auto", CooperativeBody, &s, 128, 0, 0, nullptr, nullptr);
        SysTaskAutoReleaseOnExit(h);
        EXPECT_EQ(SysTaskExit(h, 100), ERR_PARAMETER);
        SysTaskResume(h);
        ASSERT_TRUE(WaitFor([&] { return s.flag.load(); }));
        SysTaskSetExit(h);
        ASSERT_TRUE(WaitFor([&] { return !InTaskList(h); }));
        ASSERT_TRUE(WaitFor([&] {
            SysTask__HookFunction(CH_COMM_CYCLE, 0, 0); /* frees its OS record once the thread is gone */
            return true;
        }));
    }
    EXPECT_EQ(SysTaskExit(nullptr, 10), ERR_PARAMETER);
    EXPECT_EQ(SysTaskExit(RTS_INVALID_HANDLE, 10), ERR_PARAMETER);
}

struct LockShared {
    RTS_HANDLE hSem;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<bool> afterRelease{false};
};

RTS_RESULT LockHoldingBody(TASK_BODY_PARAM *p)
{
    auto *s = static_cast<LockShared *>(p->pParam);
    SysTaskEnter(p->hTask);
    SysSemEnter(s->hSem);
    s->holding = true;
    while (!s->release)
        SysTaskWaitSleep(p->hTask, 1);
    SysSemLeave(s->hSem);
    /* Still running after its owner gave up: its record must still be there. */
    TASK_RECORD *pInfo = nullptr;
    SysTaskGetInfo(p->hTask, &pInfo);
    s->afterRelease = pInfo->bodyParam.bExit == 1;
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

TEST_F(TaskTest, ExitGivesUpWithoutFreeingRecordOrPoisoningLock)
{
    LockShared s;
    s.hSem = SysSemCreate(nullptr);
    RTS_HANDLE h = SysTaskCreate("HoldsLock", LockHoldingBody, &s, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_TRUE(WaitFor([&] { return s.holding.load(); }));
    /* Its end is deferred while it holds the lock; the owner gives up but the record stays. */
    EXPECT_EQ(SysTaskExit(h, 20), ERR_FAILED);
    EXPECT_TRUE(InTaskList(h));
    s.release = true;
    ASSERT_TRUE(WaitFor([&] {
        SysTask__HookFunction(CH_COMM_CYCLE, 0, 0);
        return !InTaskList(h);
    }));
    EXPECT_TRUE(s.afterRelease.load());
    /* The lock was left properly: another thread enters it. */
    EXPECT_EQ(SysSemTry(s.hSem), ERR_OK);
    EXPECT_EQ(SysSemLeave(s.hSem), ERR_OK);
    SysSemDelete(s.hSem);
}

TEST_F(TaskTest, SuspendResumeAndContext)
{
#ifdef RTS_TSAN_BUILD
    GTEST_SKIP() << "suspension by signal does not run under the thread sanitizer";
#endif
    Shared s;
    RTS_HANDLE h = SysTaskCreate("Suspend", CooperativeBody, &s, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_TRUE(WaitFor([&] { return s.counter > 2; }));
    CPU_CONTEXT ctx{};
    EXPECT_EQ(SysTaskGetContext(h, &ctx), ERR_FAILED); /* running */
    EXPECT_EQ(SysTaskSuspend(h), ERR_OK);
    EXPECT_EQ(SysTaskSuspend(h), ERR_OK); /* second call only logs */
    /* the task stops at its signal, which may reach it a moment after the call returned */
    ASSERT_TRUE(WaitFor([&] { return SysTaskGetContext(h, &ctx) == ERR_OK; }));
    EXPECT_NE(ctx.IP, 0u);
    EXPECT_NE(ctx.SP, 0u);
    int frozen = s.counter;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(s.counter.load(), frozen);
    EXPECT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(WaitFor([&] { return s.counter > frozen + 2; }));
    /* A suspended task ends at the first SIG_EXIT. */
    EXPECT_EQ(SysTaskSuspend(h), ERR_OK);
    ASSERT_TRUE(WaitFor([&] { return SysTaskGetContext(h, &ctx) == ERR_OK; }));
    EXPECT_EQ(SysTaskExit(h, 100), ERR_OK);
    EXPECT_EQ(SysTaskSuspend(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTaskResume(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

RTS_RESULT TlsBody(TASK_BODY_PARAM *p)
{
    auto *key = static_cast<RTS_UI64 *>(p->pParam);
    SysTaskEnter(p->hTask);
    SysTaskSetThreadLocalStorage(*key, (void *)0x1234);
    RTS_RESULT r = 99;
    void *v = SysTaskGetThreadLocalStorage(*key, &r);
    __atomic_store_n(key, (v == (void *)0x1234 && r == 99) ? 1 : 0, __ATOMIC_RELEASE);
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

TEST_F(TaskTest, ThreadLocalValues)
{
    RTS_UI64 k1 = 0, k2 = 0;
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&k1), ERR_OK);
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&k2), ERR_OK);
    EXPECT_EQ(k2, k1 + 1);
    EXPECT_EQ(SysTaskCreateThreadLocalStorageKey(nullptr), ERR_PARAMETER);
    /* A thread that is no task keeps values in its own record but is still no task. */
    std::thread([&] {
        RTS_RESULT r = 0;
        EXPECT_EQ(SysTaskGetThreadLocalStorage(k1, &r), nullptr);
        EXPECT_EQ(r, ERR_NO_OBJECT);
        EXPECT_EQ(SysTaskSetThreadLocalStorage(k1, (void *)7), ERR_OK);
        EXPECT_EQ(SysTaskSetThreadLocalStorage(k1, (void *)8), ERR_OK);
        EXPECT_EQ(SysTaskGetThreadLocalStorage(k1, &r), (void *)8);
        RTS_HANDLE hSelf;
        EXPECT_EQ(SysTaskGetCurrent(&hSelf), ERR_FAILED);
    }).join();
    RTS_UI64 taskKey = k2;
    RTS_HANDLE h = SysTaskCreate("Tls", TlsBody, &taskKey, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&taskKey, __ATOMIC_ACQUIRE) != k2; }));
    EXPECT_EQ(taskKey, 1u);
    SysTaskSetExit(h);
    EXPECT_EQ(SysTaskExit(h, 1000), ERR_OK);
    EXPECT_EQ(SysTaskDeleteThreadLocalStorageKey(&k1), ERR_OK);
    EXPECT_EQ(k1, ~(RTS_UI64)0);
}

TEST_F(TaskTest, QueriesRefuseInvalidHandles)
{
    RTS_UI32 v;
    TASK_RECORD *pInfo;
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetPriority(nullptr, &v), ERR_PARAMETER);
    EXPECT_EQ(SysTaskGetInfo(RTS_INVALID_HANDLE, &pInfo), ERR_PARAMETER);
    EXPECT_EQ(SysTaskGetName(nullptr, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysTaskGetOSHandle(nullptr), ~(RTS_UI64)0);
    EXPECT_EQ(SysTaskGetHandleByOSHandle(12345, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysTaskCheckStack(nullptr, nullptr), ERR_NOTIMPLEMENTED);
}

} // namespace

/* The suspend handler runs anywhere in the task, also between a failing call and the look at
   errno: the task's errno is the same after a suspension and resumption. */
struct ErrnoShared {
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<int> seen{0};
};

RTS_RESULT ErrnoBody(TASK_BODY_PARAM *p)
{
    auto *s = static_cast<ErrnoShared *>(p->pParam);
    errno = 4711;
    s->ready = true;
    while (!s->go) {
    } /* no call that could set errno itself */
    s->seen = errno;
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    return ERR_OK;
}

TEST_F(TaskTest, SuspensionKeepsTheTasksErrno)
{
#ifdef RTS_TSAN_BUILD
    GTEST_SKIP() << "suspension by signal does not run under the thread sanitizer";
#endif
    ErrnoShared s;
    RTS_HANDLE h = SysTaskCreate("Errno", ErrnoBody, &s, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_TRUE(WaitFor([&] { return s.ready.load(); }));
    ASSERT_EQ(SysTaskSuspend(h), ERR_OK);
    CPU_CONTEXT ctx{};
    ASSERT_TRUE(WaitFor([&] { return SysTaskGetContext(h, &ctx) == ERR_OK; })); /* inside the handler */
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    s.go = true;
    ASSERT_TRUE(WaitFor([&] { return s.seen.load() != 0; }));
    EXPECT_EQ(s.seen.load(), 4711);
    SysTaskSetExit(h);
    EXPECT_EQ(SysTaskExit(h, 1000), ERR_FAILED); /* returned from its body: joined, not ended */
}

/* A walk over the task list whose previous task was released meanwhile is refused; it never goes
   on into the pool's free blocks. */
TEST_F(TaskTest, WalkRefusesAPreviousTaskReleasedMeanwhile)
{
    Shared s;
    RTS_HANDLE h = SysTaskCreate("Walked", CooperativeBody, &s, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_TRUE(WaitFor([&] { return s.flag.load(); }));
    RTS_RESULT r = ERR_FAILED;
    ASSERT_EQ(SysTaskGetFirst(&r), h); /* the newest task comes first */
    EXPECT_EQ(r, ERR_OK);
    SysTaskSetExit(h);
    EXPECT_EQ(SysTaskExit(h, 1000), ERR_OK);
    ASSERT_FALSE(InTaskList(h));
    r = ERR_OK;
    EXPECT_EQ(SysTaskGetNext(h, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}
