// Reading an integer setting from files of 500, 1000 and 2000 keys against a std::unordered_map
// lookup of the same key; prints the ratio and how the cost grows with the file.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpSettings.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <unordered_map>

namespace {

std::string g_dir;

void ResetStore()
{
    COMPONENT_INIT_RECORD rec = {};
    CmpSettings__Entry(&rec);
    rec.pfHookFunction(CH_EXIT_SYSTEM, 0, 0);
}

std::string KeyName(int i)
{
    return "Setting.Key" + std::to_string(i);
}

/* Opens a configuration holding n keys in one section among two other sections. */
void OpenFile(int n)
{
    ResetStore();
    std::string path = g_dir + "/Bench" + std::to_string(n) + ".cfg";
    std::ofstream f(path);
    f << "; benchmark configuration\n[Other]\nA=1\n\n[Bench]\n";
    for (int i = 0; i < n; i++) f << KeyName(i) << "=" << i << "\n";
    f << "\n[Tail]\nB=2\n";
    f.close();
    SettgSetDatabaseName(path.c_str());
}

void BM_SettgGetIntValue(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    OpenFile(n);
    std::string key = KeyName(n - 1); /* the last key: the whole section is searched */
    RTS_I32 v = 0;
    for (auto _ : state) {
        SettgGetIntValue("Bench", key.c_str(), &v, 0, 0);
        benchmark::DoNotOptimize(v);
    }
    if (v != n - 1) state.SkipWithError("wrong value");
}
BENCHMARK(BM_SettgGetIntValue)->Arg(500)->Arg(1000)->Arg(2000);

void BM_UnorderedMap(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::unordered_map<std::string, int> map;
    for (int i = 0; i < n; i++) map.emplace(KeyName(i), i);
    std::string key = KeyName(n - 1);
    int v = 0;
    for (auto _ : state) {
        v = map.find(key)->second;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_UnorderedMap)->Arg(2000);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/settgbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ResetStore();
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) return 1;

    reporter.PrintRatio("SettgGetIntValue on 2000 keys / unordered_map lookup", "BM_SettgGetIntValue/2000",
                        "BM_UnorderedMap/2000");
    reporter.PrintRatio("SettgGetIntValue on 2000 keys / on 500 keys (linear: 4)", "BM_SettgGetIntValue/2000",
                        "BM_SettgGetIntValue/500");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
