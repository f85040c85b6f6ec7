// Appends to a cyclic list of a simulated controller through the client library: 1,024 appends of
// 1,000 entries against 256, as time per append; with arrays that grow geometrically an append
// costs what it adds, so both take the same time per append (copying every array at each append
// would make the longer run four times slower per append).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "BenchTempDir.h"
#include "KelvorinthBenchStart.h"
#include "CycVarList.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kEntries = 1000;

CKelvorinth *g_pHandler = nullptr;
std::vector<std::string> g_text;
std::vector<const char *> g_names;

/* One list of 1,000 INTs appended to state.range(0) - 1 times; the time reported is per append. */
void BM_Appends(benchmark::State &state)
{
    const int appends = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RTS_I64 result = 0;
        CycVarList *p = g_pHandler->CycDefineVarList(g_names.data(), g_names.size(), 100000, nullptr, nullptr, nullptr, 0,
                                                     &result, nullptr);
        if (p == nullptr) {
            state.SkipWithError("define failed");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int a = 1; a < appends; a++)
            if (g_pHandler->CycAddSymbolsToVarList(p, g_names.data(), g_names.size()) != 0) {
                state.SkipWithError("append failed");
                break;
            }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s / (appends - 1));
        g_pHandler->CycDeleteVarList(p, 0);
    }
}

BENCHMARK(BM_Appends)->Arg(256)->Arg(1024)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    BenchTempDir dir("bench_list_appends");
    mkdir("symbols", 0755);
    {
        std::ofstream f("symbols/plant.xml");
        f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><Header><ProjectInfo appname=\"App\" />"
             "</Header><TypeList><TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\" swapsize=\"2\" /></TypeList><NodeList>";
        for (int i = 0; i < kEntries; i++)
            f << "<Node name=\"v" << i << "\" type=\"T_INT\" access=\"ReadWrite\" />";
        f << "</NodeList></Symbolconfiguration>\n";
    }
    for (int i = 0; i < kEntries; i++)
        g_text.push_back("v" + std::to_string(i));
    for (const std::string &s : g_text)
        g_names.push_back(s.c_str());

    bench_kelv::StartRuntime(nullptr); /* the real simulation */
    RTS_HANDLE h = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
    if (h != nullptr) {
        static_cast<CKelvorinth *>(h)->m_pPlcConfig->bActive = 1;
        static_cast<CKelvorinth *>(h)->SetLogging(1, LOG_ERROR);
    }
    if (h == nullptr || KelvorinthConfigureSimulation3(h, "symbols/plant.xml", 1, ~0ull) != 0) {
        fprintf(stderr, "the simulation did not start\n");
        return 1;
    }
    g_pHandler = static_cast<CKelvorinth *>(h);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Time per append of 1,000 entries, 1,024 appends vs 256 (aim 1x; quadratic 4x)",
                        "BM_Appends/1024/iterations:1/repeats:3/manual_time", "BM_Appends/256/iterations:1/repeats:3/manual_time");
    benchmark::Shutdown();
    KelvorinthDelete(h);
    return reporter.ExitCode();
}
