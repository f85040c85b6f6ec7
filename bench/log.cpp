// LogAdd from 1, 4 and 8 threads against a ring of the same entries guarded by a mutex; prints the
// time ratio per thread count.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>

#include "BenchRatio.h"
#include "CmpLog.h"

namespace {

RTS_HANDLE g_hLogger = RTS_INVALID_HANDLE;

RTS_HANDLE Logger()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        LOG_OPTIONS o{};
        strcpy(o.szName, "Bench");
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TS_MS | LOG_OPT_DUMP_CYCLIC;
        o.uFilter = LOG_ALL;
        o.iMaxEntries = LOG_STD_MAX_ENTRIES;
        RTS_RESULT r;
        g_hLogger = LogCreate(&o, &r);
    });
    return g_hLogger;
}

/* The baseline: the same slots written the same way (timestamp, ids, text formatted into the slot),
   with one mutex held for the write instead of the lock-free claim. */
struct MutexRing {
    std::mutex lock;
    LOG_RING_SLOT slots[LOG_STD_MAX_ENTRIES];
    int write = 0;
    int oldest = -1;

    __attribute__((format(printf, 6, 7))) void Add(CMPID cmpId, RTS_UI32 cls, RTS_UI32 err, RTS_UI32 info,
                                                   const char *fmt, ...)
    {
        std::lock_guard<std::mutex> g(lock);
        LOG_RING_SLOT &s = slots[write];
        if (oldest == -1)
            oldest = write;
        else if (oldest == write)
            oldest = (write + 1) % LOG_STD_MAX_ENTRIES;
        memset(&s.entry, 0, sizeof(s.entry));
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        s.entry.tTimestamp = (RTS_UI64)ts.tv_sec * 1000u + (RTS_UI64)ts.tv_nsec / 1000000u;
        s.entry.CmpId = cmpId;
        s.entry.iClassId = cls;
        s.entry.iErrorId = err;
        s.entry.iInfoId = info;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(s.entry.szInfo, sizeof(s.entry.szInfo), fmt, ap);
        va_end(ap);
        s.uSequence++;
        write = (write + 1) % LOG_STD_MAX_ENTRIES;
    }
};
MutexRing g_mutexRing;

void BM_LogAdd(benchmark::State &state)
{
    RTS_HANDLE h = Logger();
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogAdd(h, 0x13, LOG_INFO, 0, i, "entry %u of thread %d", i, state.thread_index()));
        i++;
    }
}

void BM_MutexRing(benchmark::State &state)
{
    unsigned i = 0;
    for (auto _ : state) {
        g_mutexRing.Add(0x13, LOG_INFO, 0, i, "entry %u of thread %d", i, state.thread_index());
        i++;
    }
}

BENCHMARK(BM_LogAdd)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexRing)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

/* Collects items per second so that the ratio can be printed after the run. */
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int threads : {1, 4, 8})
        reporter.PrintRatio("LogAdd / mutex ring, " + std::to_string(threads) + " thread(s)",
                            "BM_LogAdd/real_time/threads:" + std::to_string(threads),
                            "BM_MutexRing/real_time/threads:" + std::to_string(threads));
    benchmark::Shutdown();
    return reporter.ExitCode();
}
