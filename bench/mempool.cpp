// Pool blocks against the system allocator in the same run: MemPoolGetBlock + MemPoolPutBlock on a
// pool with its lock against malloc + free of the same size, with 1 and 4 threads. Prints the ratio
// of each pair at the end (below 0.5 means at least twice as fast as malloc/free).
#include <benchmark/benchmark.h>
#include "BenchRatio.h"

#include "ComponentModel.h"
#include "CmpMemPool.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr RTS_SIZE BLOCK_SIZE = 96;

RTS_HANDLE Pool()
{
    static RTS_HANDLE h = [] {
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); /* pools get their lock */
        return MemPoolCreateDynamic("bench", 64, BLOCK_SIZE, nullptr);
    }();
    return h;
}

void BM_MemPoolGetPut(benchmark::State &state)
{
    RTS_HANDLE h = Pool();
    for (auto _ : state) {
        void *p = MemPoolGetBlock(h, nullptr);
        benchmark::DoNotOptimize(p);
        MemPoolPutBlock(p);
    }
}
BENCHMARK(BM_MemPoolGetPut)->UseRealTime();
BENCHMARK(BM_MemPoolGetPut)->Threads(4)->UseRealTime();

void BM_MallocFree(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = calloc(1, BLOCK_SIZE); /* a pool block comes zeroed as well */
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree)->UseRealTime();
BENCHMARK(BM_MallocFree)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("pool get+put / calloc+free, 1 thread", "BM_MemPoolGetPut/real_time", "BM_MallocFree/real_time");
    reporter.PrintRatio("pool get+put / calloc+free, 4 threads", "BM_MemPoolGetPut/real_time/threads:4",
                        "BM_MallocFree/real_time/threads:4");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
