// A task's whole life against a plain thread's in the same run: SysTaskCreate + SysTaskResume +
// SysTaskSetExit + SysTaskExit of a task whose body ends at once, against std::thread create + join.
// Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"

#include "ComponentModel.h"
#include "CmpMemPool.h"
#include "SysTask.h"
#include "SysTaskInternal.h"

#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

RTS_RESULT OrdinaryPriorities(const char *, RTS_I32 *piValue, RTS_I32 iDefault)
{
    *piValue = iDefault;
    return ERR_FAILED;
}

RTS_RESULT ShortBody(TASK_BODY_PARAM *p)
{
    SysTaskEnter(p->hTask);
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return ERR_OK;
}

void BM_TaskLife(benchmark::State &state)
{
    static bool s_init = [] {
        g_pfSysTaskGetIntSetting = OrdinaryPriorities;
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
        SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        return true;
    }();
    (void)s_init;
    for (auto _ : state) {
        RTS_HANDLE h = SysTaskCreate("BenchTask", ShortBody, nullptr, 128, 0, 0, nullptr, nullptr);
        SysTaskResume(h);
        SysTaskSetExit(h);
        SysTaskExit(h, 1000);
    }
}
BENCHMARK(BM_TaskLife)->UseRealTime();

void BM_StdThreadLife(benchmark::State &state)
{
    for (auto _ : state) {
        std::thread t([] { benchmark::ClobberMemory(); });
        t.join();
    }
}
BENCHMARK(BM_StdThreadLife)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("task life / std::thread life", "BM_TaskLife/real_time", "BM_StdThreadLife/real_time");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
