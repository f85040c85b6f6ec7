// Tests of the asynchronous jobs: one worker per trigger, worker names, queue time-outs, removal,
// event jobs in the posting thread, hook jobs in the hook's thread, refused descriptions, pool
// growth, and the stop sequence. After each test the workers are stopped, and pools, threads and
// handles are back where the test started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CM.h"
#include "AsyncInternal.h"
#include "CmpAsyncMgr.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"
#include "../support/BackToStart.h"

using namespace std::chrono_literals;

namespace {

/* No test task may run under a real-time policy: every class maps onto ordinary scheduling. */
RTS_RESULT SafeTaskSettings(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    std::string key = pszKey;
    if (key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End") {
        *piValue = 0;
        return ERR_OK;
    }
    *piValue = iDefault;
    return ERR_FAILED;
}

struct AsyncEnv : ::testing::Environment {
    void SetUp() override
    {
        g_pfSysTaskGetIntSetting = SafeTaskSettings;
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysExcept__HookFunction(CH_INIT, 0, 0); /* the crash-signal handler */
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0); /* the standard logger, read by the tests */
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        COMPONENT_INIT_RECORD cm = {};
        CM__Entry(&cm);
        cm.pfHookFunction(CH_INIT_SYSTEM, 0, 0); /* the manager's locks */
        CmpEventMgr__HookFunction(CH_INIT, 0, 0);
        COMPONENT_INIT_RECORD rec = {};
        CmpAsyncMgr__Entry(&rec);
        hook = rec.pfHookFunction;
        hook(CH_INIT2, 0, 0);
        hook(CH_INIT3, 0, 0);
    }
    void TearDown() override
    {
        hook(CH_EXIT_TASKS, 0, 0);
        hook(CH_EXIT3, 0, 0);
        hook(CH_EXIT2, 0, 0);
        SysTask__HookFunction(CH_EXIT3, 0, 0); /* joins the ended single-use workers */
    }
    PF_HOOK_FUNCTION hook = nullptr;
};
AsyncEnv *g_env = static_cast<AsyncEnv *>(::testing::AddGlobalTestEnvironment(new AsyncEnv));

/* Each test starts from the running manager without workers; its workers are stopped at its end
   (ended single-use tasks are joined) and everything is back where it started. */
class AsyncMgr : public ::testing::Test {
protected:
    void SetUp() override { start_.Take(); }
    void TearDown() override
    {
        AsyncStopWorkers(nullptr, 1);
        SysTask__HookFunction(CH_EXIT3, 0, 0);
        start_.ExpectAllBack();
    }
    support::StartPoint start_;
};

/* A gate a job can wait at until the test opens it. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void Wait()
    {
        std::unique_lock<std::mutex> l(m);
        reached = true;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void WaitReached()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, 5s, [&] { return reached; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

struct Probe {
    std::mutex m;
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    std::vector<std::string> taskNames;
    Gate *gate = nullptr;
    void Record(const std::string &what)
    {
        RTS_HANDLE hTask = RTS_INVALID_HANDLE;
        SysTaskGetCurrent(&hTask);
        const char *name = hTask != RTS_INVALID_HANDLE ? SysTaskGetName(hTask, nullptr) : nullptr;
        std::lock_guard<std::mutex> l(m);
        order.push_back(what);
        threads.push_back(std::this_thread::get_id());
        taskNames.push_back(name != nullptr ? name : "");
    }
};

struct JobArg {
    Probe *probe;
    std::string name;
    Gate *gate;
};

void Job(void *p)
{
    auto *a = static_cast<JobArg *>(p);
    if (a->gate != nullptr)
        a->gate->Wait();
    a->probe->Record(a->name);
}

RTS_HANDLE AddTaskJob(JobArg *arg, ASYNC_TASK_INFO *trigger, RTS_I32 *piState, RTS_UI32 timeout = 0, RTS_RESULT *pRes = nullptr)
{
    RTS_RESULT res = ERR_FAILED;
    RTS_HANDLE h = AsyncAdd((void *)Job, arg, nullptr, piState, 0, ASYNCJOB_TASK, timeout, trigger, &res);
    if (pRes != nullptr)
        *pRes = res;
    else
        EXPECT_EQ(ERR_OK, res);
    return h;
}

bool WaitFor(const std::function<bool()> &cond)
{
    for (int i = 0; i < 500; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

/* A job's state as mirrored into the caller's variable, which the manager writes from its threads. */
RTS_I32 StateOf(const RTS_I32 &state)
{
    return __atomic_load_n(&state, __ATOMIC_ACQUIRE);
}

RTS_I32 Jobs()
{
    RTS_I32 n = -5, max = 0;
    AsyncGetNumOfJobs(&n, &max, nullptr, nullptr);
    return n;
}

} // namespace

TEST_F(AsyncMgr, JobsOfOneTriggerShareOneWorkerInOrder)
{
    Probe probe;
    Gate gate;
    JobArg first{&probe, "first", &gate}, second{&probe, "second", nullptr};
    ASYNC_TASK_INFO t1 = {"SharedWorker", 128, 0, RTS_INVALID_HANDLE, 0, 0};
    ASYNC_TASK_INFO t2 = t1;
    RTS_I32 s1 = -1, s2 = -1;
    RTS_I32 workersBefore = 0;
    AsyncGetNumOfJobs(nullptr, nullptr, &workersBefore, nullptr);
    AddTaskJob(&first, &t1, &s1);
    gate.WaitReached();
    EXPECT_EQ(ASYNCSTATE_RUNNING, StateOf(s1));
    AddTaskJob(&second, &t2, &s2);
    EXPECT_EQ(ASYNCSTATE_QUEUED, StateOf(s2));
    EXPECT_EQ(t1.hTask, t2.hTask);
    RTS_I32 workers = 0, maxWorkers = 0;
    AsyncGetNumOfJobs(nullptr, nullptr, &workers, &maxWorkers);
    EXPECT_EQ(workersBefore + 1, workers);
    EXPECT_EQ(-1, maxWorkers);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return StateOf(s2) == ASYNCSTATE_DONE; }));
    EXPECT_EQ(ASYNCSTATE_DONE, StateOf(s1));
    ASSERT_EQ(2u, probe.order.size());
    EXPECT_EQ("first", probe.order[0]);
    EXPECT_EQ("second", probe.order[1]);
    EXPECT_EQ(probe.threads[0], probe.threads[1]);
    EXPECT_NE(std::this_thread::get_id(), probe.threads[0]);
    EXPECT_EQ("SharedWorker", probe.taskNames[0]);
}

TEST_F(AsyncMgr, AnUnnamedWorkerIsNamedAfterItsPriority)
{
    Probe probe;
    JobArg arg{&probe, "job", nullptr};
    ASYNC_TASK_INFO t = {nullptr, 128, 0, RTS_INVALID_HANDLE, 0, 0};
    RTS_I32 state = -1;
    AddTaskJob(&arg, &t, &state);
    ASSERT_TRUE(WaitFor([&] { return StateOf(state) == ASYNCSTATE_DONE; }));
    EXPECT_EQ("AsyncTask128", probe.taskNames.at(0));
    EXPECT_NE(RTS_INVALID_HANDLE, t.hTask);
}

TEST_F(AsyncMgr, QueueTimeOutDropsAJobThatWaitedTooLong)
{
    Probe probe;
    Gate gate;
    JobArg blocker{&probe, "blocker", &gate}, late{&probe, "late", nullptr}, next{&probe, "next", nullptr};
    ASYNC_TASK_INFO t = {"TimeoutWorker", 130, 0, RTS_INVALID_HANDLE, 0, 0};
    RTS_I32 sBlocker = -1, sLate = -1, sNext = -1;
    AddTaskJob(&blocker, &t, &sBlocker);
    gate.WaitReached();
    AddTaskJob(&late, &t, &sLate, 100);
    AddTaskJob(&next, &t, &sNext, 0);
    std::this_thread::sleep_for(150ms);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return StateOf(sNext) == ASYNCSTATE_DONE; }));
    EXPECT_EQ(ASYNCSTATE_TIMEOUT, StateOf(sLate));
    EXPECT_EQ((std::vector<std::string>{"blocker", "next"}), probe.order);
}

TEST_F(AsyncMgr, RemoveQueuedRunningAndUnknownJobs)
{
    Probe probe;
    Gate gate;
    JobArg running{&probe, "running", &gate}, queued{&probe, "queued", nullptr};
    ASYNC_TASK_INFO t = {"RemoveWorker", 131, 0, RTS_INVALID_HANDLE, 0, 0};
    RTS_I32 sRunning = -1, sQueued = -1;
    RTS_HANDLE hRunning = AddTaskJob(&running, &t, &sRunning);
    gate.WaitReached();
    RTS_HANDLE hQueued = AddTaskJob(&queued, &t, &sQueued);
    EXPECT_EQ(ERR_OK, AsyncRemove(hQueued));
    EXPECT_EQ(ASYNCSTATE_REMOVED, StateOf(sQueued));
    EXPECT_EQ(ERR_PARAMETER, AsyncRemove(hQueued));
    EXPECT_EQ(ERR_FAILED, AsyncRemove(hRunning));
    RTS_UI32 value = 7;
    EXPECT_EQ(ERR_OK, AsyncGetJobReturnValue(hRunning, &value));
    EXPECT_EQ(0u, value);
    EXPECT_EQ(ERR_PARAMETER, AsyncGetJobReturnValue(hRunning, nullptr));
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return StateOf(sRunning) == ASYNCSTATE_DONE; }));
    EXPECT_EQ(ERR_PARAMETER, AsyncRemove(hRunning)); /* gone once done */
    EXPECT_EQ((std::vector<std::string>{"running"}), probe.order);
}

TEST_F(AsyncMgr, EventJobsRunInThePostingThread)
{
    const RTS_UI32 kProvider = 0x7701;
    RTS_RESULT res;
    RTS_HANDLE hEvent = EventCreate(0x10005, kProvider, &res);
    ASSERT_NE(RTS_INVALID_HANDLE, hEvent);
    Probe probe;
    JobArg a{&probe, "a", nullptr}, b{&probe, "b", nullptr}, other{&probe, "other", nullptr};
    ASYNC_EVENT_INFO full = {0x10005, 0, kProvider, 0, RTS_INVALID_HANDLE};
    ASYNC_EVENT_INFO split = {0x0005, 0x10000, kProvider, 0, RTS_INVALID_HANDLE};
    RTS_I32 sa = -1, sb = -1;
    ASSERT_NE(RTS_INVALID_HANDLE, AsyncAdd((void *)Job, &a, nullptr, &sa, 0, ASYNCJOB_EVENT, 0, &full, &res));
    ASSERT_NE(RTS_INVALID_HANDLE, AsyncAdd((void *)Job, &b, nullptr, &sb, 0, ASYNCJOB_EVENT, 0, &split, &res));
    EXPECT_EQ(hEvent, full.hEvent);
    EXPECT_EQ(ASYNCSTATE_QUEUED, StateOf(sa));
    RTS_I32 before = Jobs();
    EventPost2(hEvent, 5, 1, nullptr);
    EXPECT_EQ(ASYNCSTATE_DONE, StateOf(sa));
    EXPECT_EQ(ASYNCSTATE_DONE, StateOf(sb));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), probe.order);
    EXPECT_EQ(std::this_thread::get_id(), probe.threads[0]);
    EXPECT_EQ(std::this_thread::get_id(), probe.threads[1]);
    EXPECT_EQ(before - 2, Jobs());
    /* A second post finds nothing more to run. */
    EventPost2(hEvent, 5, 1, nullptr);
    EXPECT_EQ(2u, probe.order.size());
    /* An event that cannot be opened is refused with 12. */
    ASYNC_EVENT_INFO missing = {0x10077, 0, kProvider, 0, RTS_INVALID_HANDLE};
    EXPECT_EQ(RTS_INVALID_HANDLE, AsyncAdd((void *)Job, &other, nullptr, nullptr, 0, ASYNCJOB_EVENT, 0, &missing, &res));
    EXPECT_EQ(ERR_NOTIMPLEMENTED, res);
    EventDelete(hEvent);
}

TEST_F(AsyncMgr, HookJobsRunWhenTheirHookIsCalled)
{
    Probe probe;
    JobArg cycle{&probe, "cycle", nullptr};
    RTS_UI32 hook = CH_COMM_CYCLE;
    RTS_UI32 otherHook = CH_INIT_COMM;
    RTS_I32 state = -1, otherState = -1;
    RTS_RESULT res;
    RTS_HANDLE hOther = AsyncAdd((void *)Job, &cycle, nullptr, &otherState, 0, ASYNCJOB_HOOK, 0, &otherHook, &res);
    AsyncAdd((void *)Job, &cycle, nullptr, &state, 0, ASYNCJOB_HOOK, 0, &hook, &res);
    EXPECT_EQ(ASYNCSTATE_QUEUED, StateOf(state));
    g_env->hook(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(ASYNCSTATE_DONE, StateOf(state));
    EXPECT_EQ(ASYNCSTATE_QUEUED, StateOf(otherState));
    EXPECT_EQ(std::this_thread::get_id(), probe.threads.at(0));
    EXPECT_EQ(ERR_OK, AsyncRemove(hOther));
}

TEST_F(AsyncMgr, RefusedDescriptions)
{
    RTS_UI32 hook = 20;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASYNC_JOB_DESC base = {};
    base.pfJobFunction = (void *)Job;
    base.ulKind = ASYNCJOB_HOOK;
    base.pTrigger = &hook;
    base.phJob = &h;
    struct Case {
        const char *what;
        void (*change)(ASYNC_JOB_DESC *);
        RTS_RESULT expected;
    } cases[] = {
        {"no function", [](ASYNC_JOB_DESC *d) { d->pfJobFunction = nullptr; }, ERR_PARAMETER},
        {"no trigger", [](ASYNC_JOB_DESC *d) { d->pTrigger = nullptr; }, ERR_PARAMETER},
        {"no handle pointer", [](ASYNC_JOB_DESC *d) { d->phJob = nullptr; }, ERR_PARAMETER},
        {"kind 3", [](ASYNC_JOB_DESC *d) { d->ulKind = 3; }, ERR_PARAMETER},
        {"application job", [](ASYNC_JOB_DESC *d) { d->bAppJob = 1; }, ERR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        ASYNC_JOB_DESC d = base;
        c.change(&d);
        EXPECT_EQ(c.expected, AsyncAdd4(&d, nullptr)) << c.what;
    }
    EXPECT_EQ(ERR_PARAMETER, AsyncAdd2(nullptr));
    EXPECT_EQ(ERR_PARAMETER, AsyncGetNumOfJobs(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(AsyncMgr, TheEleventhJobExtendsThePool)
{
    RTS_UI32 hook = 0x7FFF;
    Probe probe;
    JobArg arg{&probe, "x", nullptr};
    std::vector<RTS_HANDLE> handles;
    RTS_I32 before = Jobs();
    for (int i = 0; i < 12; ++i) {
        RTS_RESULT res = ERR_FAILED;
        handles.push_back(AsyncAdd((void *)Job, &arg, nullptr, nullptr, 0, ASYNCJOB_HOOK, 0, &hook, &res));
        ASSERT_EQ(ERR_OK, res) << i;
    }
    EXPECT_EQ(before + 12, Jobs());
    for (size_t i = 1; i < handles.size(); ++i)
        EXPECT_NE(handles[i - 1], handles[i]);
    EXPECT_EQ(ERR_OK, AsyncRemoveAll());
    EXPECT_EQ(0, Jobs());
}

TEST_F(AsyncMgr, ApplicationCodeVariants)
{
    Probe probe;
    JobArg arg{&probe, "app", nullptr};
    RTS_UI32 hook = 0x7FFE;
    RTS_RESULT res = ERR_FAILED;
    asyncadd_struct add = {(void *)Job, &arg, nullptr, nullptr, 0, ASYNCJOB_HOOK, 0, &hook, &res, nullptr};
    asyncadd(&add);
    EXPECT_EQ(ERR_OK, res);
    EXPECT_NE(RTS_INVALID_HANDLE, add.AsyncAdd);
    RTS_I32 jobs = 0;
    asyncgetnumofjobs_struct num = {&jobs, nullptr, nullptr, nullptr, 99};
    asyncgetnumofjobs(&num);
    EXPECT_EQ(ERR_OK, num.AsyncGetNumOfJobs);
    EXPECT_EQ(1, jobs);
    asyncremove_struct rem = {add.AsyncAdd, 99};
    asyncremove(&rem);
    EXPECT_EQ(ERR_OK, rem.AsyncRemove);
}

namespace {

std::atomic<int> g_cb1{0}, g_cb2{0};
std::atomic<RTS_UI32> g_code{0};

void CrashingJob(void *)
{
    raise(SIGSEGV);
}

void ExceptionCallback1(RTS_HANDLE hJob, RTS_UI32 ulException, void *, void *)
{
    EXPECT_EQ(RTS_INVALID_HANDLE, hJob);
    g_code = ulException;
    g_cb1++;
}

void ExceptionCallback2(void *pfJob, void *, RTS_UI32, void *)
{
    EXPECT_EQ((void *)CrashingJob, pfJob);
    EXPECT_EQ(1, g_cb1.load()); /* the first callback comes first */
    g_cb2++;
}

} // namespace

TEST_F(AsyncMgr, AnExceptionInAJobIsCaughtAndReported)
{
    ASYNC_TASK_INFO t = {"CrashWorker", 132, 0, RTS_INVALID_HANDLE, 0, 0};
    RTS_I32 state = -1;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASYNC_JOB_DESC d = {};
    d.pfJobFunction = (void *)CrashingJob;
    d.piState = &state;
    d.ulKind = ASYNCJOB_TASK;
    d.pTrigger = &t;
    d.pfException = ExceptionCallback1;
    d.phJob = &h;
    d.pfException2 = ExceptionCallback2;
    ASSERT_EQ(ERR_OK, AsyncAdd3(&d));
    ASSERT_TRUE(WaitFor([&] { return g_cb2.load() == 1; }));
    EXPECT_EQ(ASYNCSTATE_EXCEPTION, StateOf(state));
    EXPECT_NE(0u, g_code.load());
    EXPECT_TRUE(WaitFor([&] { return AsyncRemove(h) == ERR_PARAMETER; })); /* the record went back */
    /* The worker still serves its trigger. */
    Probe probe;
    JobArg after{&probe, "after", nullptr};
    RTS_I32 sAfter = -1;
    AddTaskJob(&after, &t, &sAfter);
    EXPECT_TRUE(WaitFor([&] { return StateOf(sAfter) == ASYNCSTATE_DONE; }));
}

TEST_F(AsyncMgr, ASingleUseWorkerEndsAfterItsJob)
{
    RTS_I32 before = 0;
    AsyncGetNumOfJobs(nullptr, nullptr, &before, nullptr);
    Probe probe;
    JobArg arg{&probe, "once", nullptr};
    ASYNC_TASK_INFO t = {"OnceWorker", 133, 0, RTS_INVALID_HANDLE, 1, 0};
    RTS_I32 state = -1;
    AddTaskJob(&arg, &t, &state);
    ASSERT_TRUE(WaitFor([&] { return StateOf(state) == ASYNCSTATE_DONE; }));
    EXPECT_TRUE(WaitFor([&] {
        RTS_I32 workers = 0;
        AsyncGetNumOfJobs(nullptr, nullptr, &workers, nullptr);
        return workers == before;
    }));
    EXPECT_EQ("OnceWorker", probe.taskNames.at(0));
}

/* Jobs queued on a single-use worker while its first job runs: their wake-ups merge into one, and
   the worker still runs every one of them before it ends. */
TEST_F(AsyncMgr, ASingleUseWorkerRunsTheJobsQueuedWhileItsJobRan)
{
    RTS_I32 before = 0;
    AsyncGetNumOfJobs(nullptr, nullptr, &before, nullptr);
    Probe probe;
    Gate gate;
    JobArg first{&probe, "first", &gate}, second{&probe, "second", nullptr}, third{&probe, "third", nullptr};
    ASYNC_TASK_INFO t1 = {"QueuedOnce", 135, 0, RTS_INVALID_HANDLE, 1, 0};
    ASYNC_TASK_INFO t2 = t1, t3 = t1;
    RTS_I32 s1 = -1, s2 = -1, s3 = -1;
    AddTaskJob(&first, &t1, &s1);
    gate.WaitReached();
    AddTaskJob(&second, &t2, &s2);
    AddTaskJob(&third, &t3, &s3);
    EXPECT_EQ(t1.hTask, t3.hTask); /* one worker serves all three */
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return StateOf(s2) == ASYNCSTATE_DONE && StateOf(s3) == ASYNCSTATE_DONE; }));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), probe.order);
    /* the worker gives its record back after its last job's state was set */
    EXPECT_TRUE(WaitFor([&] {
        RTS_I32 workers = 0;
        AsyncGetNumOfJobs(nullptr, nullptr, &workers, nullptr);
        return workers == before;
    }));
}

/* A stop that reaches a single-use worker while its job runs waits for that job; the worker then
   takes the request under the worker lock, runs none of its queued jobs any more and is ended and
   joined from outside, long before the stop's time-out. */
TEST_F(AsyncMgr, AStoppedSingleUseWorkerFinishesItsJobAndRunsNoMore)
{
    RTS_HANDLE hApp = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0x5A));
    RTS_I32 before = 0;
    AsyncGetNumOfJobs(nullptr, nullptr, &before, nullptr);
    Probe probe;
    Gate gate;
    JobArg first{&probe, "first", &gate}, second{&probe, "second", nullptr};
    ASYNC_TASK_INFO t1 = {"StopOnce", 134, 0, RTS_INVALID_HANDLE, 1, 0};
    ASYNC_TASK_INFO t2 = t1;
    RTS_I32 s1 = -1, s2 = -1;
    RTS_HANDLE h1 = RTS_INVALID_HANDLE, h2 = RTS_INVALID_HANDLE;
    auto add = [&](JobArg *arg, ASYNC_TASK_INFO *t, RTS_I32 *piState, RTS_HANDLE *phJob) {
        ASYNC_JOB_DESC d = {};
        d.pfJobFunction = (void *)Job;
        d.pParam = arg;
        d.piState = piState;
        d.ulKind = ASYNCJOB_TASK;
        d.pTrigger = t;
        d.phJob = phJob;
        return AsyncAdd4(&d, hApp);
    };
    ASSERT_EQ(ERR_OK, add(&first, &t1, &s1, &h1));
    gate.WaitReached();
    ASSERT_EQ(ERR_OK, add(&second, &t2, &s2, &h2));
    EXPECT_EQ(t1.hTask, t2.hTask); /* one worker serves both */

    const auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] { AsyncStopWorkers(hApp, 0); });
    std::this_thread::sleep_for(200ms); /* the request is raised while the first job runs */
    gate.Open();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    EXPECT_EQ(ASYNCSTATE_DONE, StateOf(s1));
    EXPECT_EQ(ASYNCSTATE_QUEUED, StateOf(s2));
    EXPECT_EQ(std::vector<std::string>{"first"}, probe.order);
    RTS_I32 workers = -1;
    AsyncGetNumOfJobs(nullptr, nullptr, &workers, nullptr);
    EXPECT_EQ(before, workers);
    EXPECT_EQ(ERR_OK, AsyncRemove(h2));
}

/* A worker stopped from outside ends its task in order: the stop joins an ended task and logs no
   "still not deleted". */
TEST_F(AsyncMgr, AWorkerStoppedFromOutsideEndsInOrder)
{
    RTS_HANDLE hApp = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0x5B));
    Probe probe;
    JobArg arg{&probe, "job", nullptr};
    ASYNC_TASK_INFO t = {"StopInOrder", 134, 0, RTS_INVALID_HANDLE, 0, 0};
    RTS_I32 state = -1;
    ASYNC_JOB_DESC d = {};
    d.pfJobFunction = (void *)Job;
    d.pParam = &arg;
    d.piState = &state;
    d.ulKind = ASYNCJOB_TASK;
    d.pTrigger = &t;
    RTS_HANDLE hJob = RTS_INVALID_HANDLE;
    d.phJob = &hJob;
    ASSERT_EQ(ERR_OK, AsyncAdd4(&d, hApp));
    ASSERT_TRUE(WaitFor([&] { return StateOf(state) == ASYNCSTATE_DONE; }));
    EXPECT_EQ(ERR_OK, AsyncStopWorkers(hApp, 0));
    LOG_ENTRY e;
    RTS_RESULT r = ERR_OK;
    size_t entries = 0;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r), entries++)
        EXPECT_EQ(nullptr, strstr(e.szInfo, "still not deleted")) << e.szInfo;
    EXPECT_GT(entries, 0u); /* the logger runs */
}

namespace {
std::atomic<int> s_leaveState; /* 0 not yet, 1 in the slow task-leave callback, 2 past it */

/* The task-leave event of the worker "SlowLeave" takes a while: the worker is on its way out after
   it gave its worker record back. */
void SlowLeave(EVENT_PARAM *p)
{
    const auto *param = p != nullptr ? static_cast<const TASK_EVENT_PARAM *>(p->pParameter) : nullptr;
    if (param == nullptr || param->pTaskInfo == nullptr || strcmp(param->pTaskInfo->szName, "SlowLeave") != 0)
        return;
    s_leaveState = 1;
    std::this_thread::sleep_for(300ms);
    s_leaveState = 2;
}

bool TaskNamed(const char *pszName)
{
    for (RTS_HANDLE h = SysTaskGetFirst(nullptr); h != RTS_INVALID_HANDLE; h = SysTaskGetNext(h, nullptr)) {
        const char *name = SysTaskGetName(h, nullptr);
        if (name != nullptr && strcmp(name, pszName) == 0)
            return true;
    }
    return false;
}
} // namespace

/* A single-use worker that ended itself after its job may still be leaving (its task-leave event,
   the release of its task record) when a stop comes: the stop returns only once that task is gone,
   so that nothing of it runs after the components it calls into have exited. */
TEST_F(AsyncMgr, AStopWaitsForASingleUseWorkerOnItsWayOut)
{
    SysTask__HookFunction(CH_INIT2, 0, 0); /* the task events */
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hLeft = EventOpen(EVT_TASK_Left, CMPID_SysTask, &r);
    ASSERT_EQ(ERR_OK, r);
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(hLeft, SlowLeave, 0));
    s_leaveState = 0;
    Probe probe;
    JobArg arg{&probe, "once", nullptr};
    ASYNC_TASK_INFO t = {"SlowLeave", 133, 0, RTS_INVALID_HANDLE, 1, 0};
    RTS_I32 state = -1;
    AddTaskJob(&arg, &t, &state);
    ASSERT_TRUE(WaitFor([] { return s_leaveState.load() == 1; }));
    EXPECT_EQ(ERR_OK, AsyncStopWorkers(nullptr, 1));
    EXPECT_EQ(2, s_leaveState.load()) << "the stop returned while the worker was still leaving";
    EXPECT_FALSE(TaskNamed("SlowLeave")) << "the stop returned while the worker's task record was still held";
    EventUnregisterCallbackFunction(hLeft, SlowLeave);
    EventClose(hLeft);
    SysTask__HookFunction(CH_EXIT2, 0, 0);
}
