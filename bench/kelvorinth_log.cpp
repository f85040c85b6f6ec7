// The handler's filtered log line: a line that passes (prefix, formatting, logger) against LogAdd of
// the same finished line (prefixed format and arguments), and a line the filter drops, which every operation's entry and exit
// traces cost when tracing is off.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "Kelvorinth.h"

#include <stdio.h>
#include <string.h>

namespace {

RTS_HANDLE g_hLogger = RTS_INVALID_HANDLE;
CKelvorinth *g_pHandler = nullptr;

void BM_LogPrintfPassing(benchmark::State &state)
{
    unsigned i = 0;
    for (auto _ : state)
        g_pHandler->LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_RUNNING", static_cast<int>(12345 + (i++ & 1)));
}

void BM_LogAddFinishedText(benchmark::State &state)
{
    /* The finished line as LogPrintf hands it to the logger: the prefixed format and its arguments. */
    unsigned i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(LogAdd(g_hLogger, KELVORINTH_CMPID, LOG_INFO, 0, 0,
                                        "[Press]: CKelvorinth: Reconnect[%d]: STATE_RUNNING",
                                        static_cast<int>(12345 + (i++ & 1))));
}

void BM_LogPrintfDropped(benchmark::State &state)
{
    unsigned i = 0;
    for (auto _ : state)
        g_pHandler->LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "CKelvorinth: ->EnterOnlineAccess(%u)", i++);
}

BENCHMARK(BM_LogPrintfPassing)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_LogAddFinishedText)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_LogPrintfDropped)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    LOG_OPTIONS o{};
    strcpy(o.szName, "BenchKelvorinth");
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TYPE_NORMAL;
    o.uFilter = LOG_ALL;
    o.iMaxEntries = LOG_STD_MAX_ENTRIES;
    RTS_RESULT r;
    g_hLogger = LogCreate(&o, &r);
    PlcConfig cfg;
    PlcConfigInit(&cfg);
    cfg.pszName = strdup("Press");
    cfg.it = IT_SIMULATION3;
    cfg.bLogToFile = 1;
    PlcDeviceDesc dev;
    PlcDeviceDescClear(&dev);
    g_pHandler = new CKelvorinth(&cfg, &dev, g_hLogger);
    PlcConfigFree(&cfg);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("LogPrintf of a passing line (aim 1.5x)", "BM_LogPrintfPassing/repeats:3", "BM_LogAddFinishedText/repeats:3");
    double dropped = reporter.Time("BM_LogPrintfDropped/repeats:3");
    if (dropped >= 0)
        printf("%-40s %.1f ns (aim: at most 20 ns)\n", "LogPrintf of a dropped line", dropped);
    benchmark::Shutdown();
    delete g_pHandler;
    LogDelete(g_hLogger);
    return reporter.ExitCode();
}
