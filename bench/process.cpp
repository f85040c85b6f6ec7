// Command execution latency: SysProcessExecuteCommand (posix_spawn of "/bin/sh -c") and
// SysProcessExecuteCommand2 with captured output against system(3) running the same command in the
// same run. Prints the ratio of each to system(3) at the end.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "SysProcess.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Times two pairs of calls, each pair running the same shell command: SysProcessExecuteCommand
// against system, and SysProcessExecuteCommand2 against popen with the output captured. Each
// iteration runs the command afresh, and main divides the times within each pair.
constexpr const char *kCommand = "true";
constexpr const char *kEcho = "echo 0123456789";

void BM_SysProcessExecuteCommand(benchmark::State &state)
{
    for (auto _ : state) {
        // Preset to failure, so a call that leaves r untouched is not taken for a success.
        RTS_RESULT r = ERR_FAILED;
        benchmark::DoNotOptimize(SysProcessExecuteCommand(kCommand, &r));
        if (r != ERR_OK)
            state.SkipWithError("command did not run");
    }
}
// The command runs in a child process, whose CPU time is not part of this one's, so wall time is
// measured; this also appends /real_time to the name main looks up.
BENCHMARK(BM_SysProcessExecuteCommand)->UseRealTime();

void BM_System(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(system(kCommand));
}
BENCHMARK(BM_System)->UseRealTime();

void BM_SysProcessExecuteCommand2Capture(benchmark::State &state)
{
    char out[64];
    for (auto _ : state) {
        RTS_RESULT r = ERR_FAILED;
        benchmark::DoNotOptimize(SysProcessExecuteCommand2(kEcho, out, sizeof(out), &r));
    }
}
BENCHMARK(BM_SysProcessExecuteCommand2Capture)->UseRealTime();

void BM_PopenCapture(benchmark::State &state)
{
    char out[64];
    for (auto _ : state) {
        FILE *p = popen(kEcho, "r");
        if (p == nullptr) {
            state.SkipWithError("popen failed");
            break;
        }
        // fread collects until end of file or 63 bytes; the echo gives 11, ten digits and a
        // newline. pclose then waits for the shell, so its exit is timed too.
        benchmark::DoNotOptimize(fread(out, 1, sizeof(out) - 1, p));
        pclose(p);
    }
}
BENCHMARK(BM_PopenCapture)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("SysProcessExecuteCommand / system(3)", "BM_SysProcessExecuteCommand/real_time", "BM_System/real_time");
    reporter.PrintRatio("SysProcessExecuteCommand2 capture / popen(3)", "BM_SysProcessExecuteCommand2Capture/real_time",
                        "BM_PopenCapture/real_time");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
