// Exceptions: texts and signal mapping, protected regions, handler delivery and the suspension of a
// crashed task. Every real crash runs in a child process.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include "ComponentModel.h"
#include "CmpMemPool.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"

namespace {

// Drives the exception and task components through their C entry points and compares the codes,
// texts and task states they report. A global environment starts the components once before the
// first test. Tests that need no real fault run in the test process, while the others do their
// work in the child that EXPECT_EXIT starts, because a signal there may end the process. An
// assertion failing in the child would not reach the parent, so the child folds its checks into
// one flag and hands it over as exit code 0 or 1. Task bodies and handlers report through atomics
// that the test polls with WaitFor.
RTS_RESULT NoRealtime(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    /* The Realtime class onto 0: no test task runs SCHED_FIFO. */
    if (std::string(pszKey) == "OSPriority.Realtime.Base" || std::string(pszKey) == "OSPriority.Realtime.End") {
        *piValue = 0;
        return ERR_OK;
    }
    *piValue = iDefault;
    // The default is stored although the call reports failure, so a caller that ignores the result
    // still reads a usable value.
    return ERR_FAILED;
}

struct ExceptEnv : ::testing::Environment {
    void SetUp() override
    {
        // In this style the child starts the test binary afresh and runs its way to the death
        // test, this environment included. A plain fork would copy only the calling thread and
        // leave locks held by the others locked.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Set ahead of the SysTask hooks, so that a setting read during their initialisation
        // already gets the answers above.
        g_pfSysTaskGetIntSetting = NoRealtime;
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0); /* start-up phase: this thread has a chain */
        SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    }
};
// GoogleTest owns the environment and deletes it. Registering it from this initialiser puts it in
// place before main can start the tests.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ExceptEnv);

/* In a child: signal handlers and floating-point traps as at start-up. */
void InstallCrashHandling() { SysExcept__HookFunction(CH_INIT, 0, 0); }

/* The faults themselves, kept away from the undefined-behaviour checker so that they reach the
   signal handler as they would in production. */
int *volatile g_pNull = nullptr; /* opaque to the optimiser, which would turn a known null into a trap */
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull()
{
    *g_pNull = 1;
}
// Volatile, so the zero is loaded at run time and the compiler cannot fold the division away.
int volatile g_zero = 0;
__attribute__((noinline, no_sanitize("undefined"))) int DivideByZero()
{
    volatile int one = 1;
    return one / g_zero;
}

// Returns as soon as the predicate holds, without sleeping if it holds at once. The limit counts
// rounds and not clock time: 3000 rounds of at least 1 ms take 3 seconds or longer on a loaded
// machine.
template <typename Pred> bool WaitFor(Pred pred, int ms = 3000)
{
    for (int i = 0; i < ms; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more try, for a condition that came true during the last sleep.
    return pred();
}

TEST(SysExcept, TextsOfCodes)
{
    // 0x2003 is 0x2000 plus 3 and gets the 3 as a suffix, while 0x2000 itself has none. The
    // unknown 0x1F fails but must still fill the buffer, since the text is compared in that case
    // too.
    const struct {
        RTS_UI32 code;
        const char *text;
        RTS_RESULT result;
    } cases[] = {{0x51, "AccessViolation", ERR_OK},      {0x105, "ProcessorLoadWatchdog", ERR_OK},
                 {0x154, "FPU InvalidOperation", ERR_OK}, {0x2000, "VendorException", ERR_OK},
                 {0x2003, "VendorException 3", ERR_OK},  {0x1F, "UNKNOWN", ERR_PARAMETER}};
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_EQ(SysExceptConvertToString(c.code, buf, sizeof(buf)), c.result) << c.code;
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(SysExcept, SignalMapping)
{
    // For SIGFPE the upper 16 bits carry the kind of fault and choose the code: kind 1 gives
    // 0x102, kind 7 gives 0x154. A signal without a mapping gives 0x7FFFFFFF.
    const struct {
        RTS_UI32 signal;
        RTS_UI32 code;
    } cases[] = {{SIGILL, 0x50},           {SIGSEGV, 0x51},           {SIGBUS, 0x51},           {SIGABRT, 0x104},
                 {(1u << 16) | SIGFPE, 0x102}, {(2u << 16) | SIGFPE, 0x103}, {(3u << 16) | SIGFPE, 0x152},
                 {(7u << 16) | SIGFPE, 0x154}, {(9u << 16) | SIGFPE, 0x150}, {SIGUSR1, 0x7FFFFFFF}};
    for (const auto &c : cases)
        EXPECT_EQ(SysExceptMapException(c.signal), c.code) << std::hex << c.signal;
}

std::atomic<int> g_handlerCalls{0};
std::atomic<RTS_UI32> g_handlerCode{0};
// Counts before it stores the code; the count is what tells the test whether a generated code went
// to the handlers or back into the region.
RTS_RESULT CountingHandler(RTS_UINTPTR, RTS_UI32 ulCode, CPU_CONTEXT *)
{
    g_handlerCalls++;
    g_handlerCode = ulCode;
    return ERR_OK;
}

TEST(SysExcept, GeneratedCodesJumpOnlyWhenRecoverable)
{
    ASSERT_EQ(SysExceptRegisterInterface(CountingHandler), ERR_OK);
    g_handlerCalls = 0;
    /* ScheduleError is not recoverable: the region is given up and the handlers are told. */
    RTS_UI32 caught = SysExceptProtect([] {
        CPU_CONTEXT ctx{};
        EXPECT_EQ(SysExceptGenerateException((RTS_UINTPTR)~(RTS_UINTPTR)0, EXCEPTION_CODE{0x22, 0}, &ctx), ERR_OK);
    });
    // 0 means that the region ran to its end: the generating call came back to it with ERR_OK.
    EXPECT_EQ(caught, 0u);
    EXPECT_EQ(g_handlerCalls.load(), 1);
    EXPECT_EQ(g_handlerCode.load(), 0x22u);
    /* A recoverable code returns into the region, without reaching the handlers. */
    volatile bool bAfter = false;
    caught = SysExceptProtect([&] {
        CPU_CONTEXT ctx{};
        SysExceptGenerateException((RTS_UINTPTR)~(RTS_UINTPTR)0, EXCEPTION_CODE{0x102, 0}, &ctx);
        // Reached only if the call above returns, so the flag staying false proves the jump out of
        // the region.
        bAfter = true;
    });
    EXPECT_EQ(caught, 0x102u);
    EXPECT_FALSE(bAfter);
    EXPECT_EQ(g_handlerCalls.load(), 1);
    EXPECT_EQ(SysExceptUnregisterInterface(CountingHandler), ERR_OK);
    // The first call took the handler out, so a second one finds nothing to remove.
    EXPECT_EQ(SysExceptUnregisterInterface(CountingHandler), ERR_FAILED);
}

TEST(SysExcept, CatchAnswersOnceAndForItsCode)
{
    EXCEPTION_FRAME frame{};
    frame.ulCaughtCode = 0x51;
    // A code that does not match must leave the frame untouched, or the matching call after it
    // would fail. That match uses up the exception, so asking once more fails.
    EXPECT_EQ(SysExceptCatchException(&frame, 0x50), ERR_FAILED);
    EXPECT_EQ(SysExceptCatchException(&frame, 0x51), ERR_OK);
    EXPECT_EQ(SysExceptCatch(&frame), ERR_FAILED);
    EXPECT_EQ(SysExceptCatch(nullptr), ERR_FAILED);
}

// Lives on the stack of the child's main thread while a task writes to it, so the child ends the
// task before the object goes away.
struct CrashShared {
    std::atomic<RTS_UI32> caught{0};
    std::atomic<bool> wentOn{false};
    std::atomic<int> counter{0};
};

RTS_RESULT GuardedBody(TASK_BODY_PARAM *p)
{
    auto *s = static_cast<CrashShared *>(p->pParam);
    SysTaskEnter(p->hTask);
    // The code is stored before wentOn is set; whoever sees wentOn can therefore rely on caught.
    s->caught = SysExceptProtect([] { WriteThroughNull(); });
    s->wentOn = true;
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

// If the fault were not caught, the task would not reach wentOn, and the child would leave with 1
// after the wait or die from the signal. Ending the task normally afterwards shows that the
// recovery left it usable.
TEST(SysExceptDeathTest, NullDereferenceInsideRegionReturnsThereAndTaskGoesOn)
{
    EXPECT_EXIT(
        {
            InstallCrashHandling();
            CrashShared s;
            RTS_HANDLE h = SysTaskCreate("Guarded", GuardedBody, &s, 128, 0, 0, nullptr, nullptr);
            SysTaskResume(h);
            bool ok = WaitFor([&] { return s.wentOn.load(); }) && s.caught == 0x51;
            SysTaskSetExit(h);
            ok = ok && SysTaskExit(h, 1000) == ERR_OK;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct HandlerRecord {
    std::atomic<int> calls{0};
    std::atomic<RTS_UI32> code{0};
    CPU_CONTEXT ctx{};
};
// Global because the handler gets no user pointer of its own.
HandlerRecord g_taskHandler;
RTS_RESULT TaskHandler(RTS_HANDLE, RTS_UI32 ulCode, CPU_CONTEXT *pContext)
{
    g_taskHandler.ctx = *pContext;
    g_taskHandler.code = ulCode;
    // Raised last: the context is a plain structure, and the test reads it only after it has seen
    // the count above 0.
    g_taskHandler.calls++;
    return ERR_OK;
}

// No region surrounds the write, so the body does not get as far as leaving or ending its task;
// the test ends it from outside.
RTS_RESULT CrashingBody(TASK_BODY_PARAM *p)
{
    SysTaskEnter(p->hTask);
    WriteThroughNull();
    return ERR_OK;
}

RTS_RESULT CountingBody(TASK_BODY_PARAM *p)
{
    auto *s = static_cast<CrashShared *>(p->pParam);
    SysTaskEnter(p->hTask);
    while (!p->bExit) {
        s->counter++;
        SysTaskWaitSleep(p->hTask, 1);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

// The handler may run before the task is marked suspended, hence the separate wait for the flag.
// The other task must then count at least 6 further rounds, which shows that it still runs.
TEST(SysExceptDeathTest, CrashOutsideRegionCallsTaskHandlerAndSuspendsOnlyThatTask)
{
    EXPECT_EXIT(
        {
            InstallCrashHandling();
            CrashShared s;
            RTS_HANDLE hOther = SysTaskCreate("Other", CountingBody, &s, 128, 0, 0, nullptr, nullptr);
            SysTaskResume(hOther);
            RTS_HANDLE hCrash = SysTaskCreate("Crasher", CrashingBody, nullptr, 128, 0, 0, TaskHandler, nullptr);
            SysTaskResume(hCrash);
            bool ok = WaitFor([] { return g_taskHandler.calls > 0; });
            TASK_RECORD *pInfo = nullptr;
            SysTaskGetInfo(hCrash, &pInfo);
            ok = ok && g_taskHandler.code == 0x51 && g_taskHandler.ctx.IP != 0 && g_taskHandler.ctx.SP != 0;
            ok = ok && WaitFor([&] { return (pInfo->ulFlags & TASK_FLAG_SUSPENDED) != 0; });
            ok = ok && (pInfo->ulFlags & TASK_FLAG_EXCEPTION) != 0;
            int before = s.counter;
            ok = ok && WaitFor([&] { return s.counter > before + 5; });
            /* The suspended task can still be ended. */
            ok = ok && SysTaskExit(hCrash, 200) == ERR_OK;
            SysTaskSetExit(hOther);
            ok = ok && SysTaskExit(hOther, 1000) == ERR_OK;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The second installation finds the runtime's own handlers already in place. Were those remembered
// as the previous ones, the exit hook would put them back and the abort would not kill the child.
TEST(SysExceptDeathTest, AfterExitAnAbortEndsTheProcess)
{
    /* With the runtime gone nothing would end a suspended thread: the process's own handling is back. */
    EXPECT_EXIT(
        {
            InstallCrashHandling();
            SysExcept__HookFunction(CH_INIT_TASKS, 0, 0); /* installed twice, as at start-up */
            SysExcept__HookFunction(CH_EXIT2, 0, 0);
            abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

// Three faults follow each other on one thread without a task, so each region also shows that the
// fault before it left the thread able to catch again. Dividing 0.0 by 0.0 is an invalid operation
// and raises a signal only because the floating-point traps are on.
TEST(SysExceptDeathTest, ArithmeticFaultsGiveTheirCodes)
{
    EXPECT_EXIT(
        {
            InstallCrashHandling(); /* the start-up phase gives this thread a chain */
            volatile int result = 0;
            RTS_UI32 divCode = SysExceptProtect([&] { result = DivideByZero(); });
            volatile double dz = 0.0;
            volatile double res = 0.0;
            RTS_UI32 fpCode = SysExceptProtect([&] { res = dz / dz; });
            RTS_UI32 segvCode = SysExceptProtect([] { WriteThroughNull(); });
            _exit(divCode == 0x102 && fpCode == 0x154 && segvCode == 0x51 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
