// One online operation of the handler (GetDeviceInfo2 through the C interface: state checks, the
// online access, the connection call, result classification and filtered traces) against a zero-delay
// connection, compared with one enter/leave pair of a runtime semaphore in the same run.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "KelvorinthBenchStart.h"
#include "SysSem.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

using namespace bench_kelv;

/* Answers every call at once. */
class InstantConnection : public InstantConnectionBase {
public:
    using InstantConnectionBase::InstantConnectionBase;
    long SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) override { return -2; }
};

RTS_HANDLE g_hKelvorinth = nullptr;
RTS_HANDLE g_hSem = RTS_INVALID_HANDLE;

void BM_GetDeviceInfo2(benchmark::State &state)
{
    PlcDeviceInfo *pInfo = nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(KelvorinthGetDeviceInfo2(g_hKelvorinth, &pInfo));
}

void BM_SemEnterLeave(benchmark::State &state)
{
    for (auto _ : state) {
        SysSemEnter(g_hSem);
        SysSemLeave(g_hSem);
    }
}

BENCHMARK(BM_GetDeviceInfo2)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SemEnterLeave)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;
    g_hKelvorinth = StartHandler("BenchKelvOnline", MakeConnection<InstantConnection>, &hLogger);
    if (g_hKelvorinth == nullptr)
        return 1;
    g_hSem = SysSemCreate(nullptr);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("GetDeviceInfo2 vs one lock pair (aim 3x)", "BM_GetDeviceInfo2/repeats:3",
                        "BM_SemEnterLeave/repeats:3");
    benchmark::Shutdown();
    KelvorinthDelete(g_hKelvorinth);
    SysSemDelete(g_hSem);
    LogDelete(hLogger);
    return reporter.ExitCode();
}
