// EventPost with five registered callbacks, against five direct calls of the same functions in the
// same run. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"

#include "CmpEventMgr.h"
#include "ComponentModel.h"
#include "CmpMemPool.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// Being volatile, it forces a real load and store in every callback, so neither benchmark can have
// its calls folded away.
volatile RTS_UI32 g_sink = 0;
void Callback(EVENT_PARAM *p) { g_sink = g_sink + p->EventId; }

void BM_EventPostFiveCallbacks(benchmark::State &state)
{
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    RTS_HANDLE h = EventCreate(0x10001, 0x4711, nullptr);
    // Registers one function five times, with the user parameters 1 to 5 telling the registrations
    // apart.
    for (RTS_UINTPTR i = 0; i < 5; i++)
        EventRegisterCallbackFunction2(h, Callback, 0, (void *)(i + 1));
    RTS_UI32 value = 1;
    for (auto _ : state)
        EventPost2(h, 1, 1, &value);
    EventDelete(h);
}
BENCHMARK(BM_EventPostFiveCallbacks)->UseRealTime();

void BM_FiveDirectCalls(benchmark::State &state)
{
    // The volatile pointer is read again for each call, which keeps the compiler from inlining
    // Callback into the baseline.
    void (*volatile pf)(EVENT_PARAM *) = Callback;
    RTS_UI32 value = 1;
    for (auto _ : state) {
        EVENT_PARAM p{0x10001, 0x4711, 1, 1, &value, nullptr};
        for (int i = 0; i < 5; i++)
            pf(&p);
    }
}
// UseRealTime adds "/real_time" to the benchmark's name, and main has to look it up with that
// suffix.
BENCHMARK(BM_FiveDirectCalls)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("post to 5 callbacks / 5 direct calls", "BM_EventPostFiveCallbacks/real_time",
                        "BM_FiveDirectCalls/real_time");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
