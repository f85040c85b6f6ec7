// FileGetPath on typical names (a placeholder name, a nested placeholder, a plain file name with
// an extension pattern) against joining the default directory and the name with snprintf, the
// least any resolution costs; prints the ratios.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpSettings.h"
#include "SysFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace {

// Filled by main before the benchmarks run; BM_SnprintfJoin builds its default directory from it.
std::string g_dir;
void Resolve(benchmark::State &state, const char *name)
{
    char out[256];
    for (auto _ : state) {
        RTS_RESULT r = FileGetPath(name, SYSFILE_PATHKIND_FILE, out, sizeof(out), SYSFILE_TABLE_FILEPATH);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
}

void BM_FileGetPathPlaceholder(benchmark::State &state) { Resolve(state, "$PlcLogic$/Application/app.bin"); }
BENCHMARK(BM_FileGetPathPlaceholder);

void BM_FileGetPathNestedPlaceholder(benchmark::State &state) { Resolve(state, "$projectarchive$/archive.prj"); }
BENCHMARK(BM_FileGetPathNestedPlaceholder);

// The name ends in .cfgx, so it fits the *.cfgx pattern that main writes for FilePath.1, the cfg
// directory.
void BM_FileGetPathPattern(benchmark::State &state) { Resolve(state, "device.cfgx"); }
BENCHMARK(BM_FileGetPathPattern);

void BM_SnprintfJoin(benchmark::State &state)
{
    char out[256];
    // Built outside the loop, so only the formatting of the two parts is timed.
    std::string def = g_dir + "/data/";
    for (auto _ : state) {
        int n = snprintf(out, sizeof(out), "%s%s", def.c_str(), "PlcLogic/Application/app.bin");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SnprintfJoin);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/pathbenchXXXXXX";
    // mkdtemp overwrites the six X characters in place, which is why tmpl is a writable array and
    // not a pointer to a literal.
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    std::string cfg = g_dir + "/Gateway.cfg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the settings component is pointed at it below.
    std::ofstream(cfg) << "[SysFile]\nFilePath=" << g_dir << "/data\nFilePath.1=" << g_dir
                       << "/cfg, *.cfg, *.cfgx, *.ini\nPlaceholderFilePath=/mnt/a, $a$\nPlaceholderFilePath.1=/mnt/b, $b$\n";
    COMPONENT_INIT_RECORD rec = {};
    CmpSettings__Entry(&rec);
    // The order counts: the path tables are loaded only once the settings database has been set to
    // the file just written.
    if (SettgSetDatabaseName(cfg.c_str()) != ERR_OK || SysFileLoadPathTables() != ERR_OK) return 1;

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Done after the last benchmark, since Resolve needs the tables, and before the settings
    // component gets its exit hook.
    SysFileReleasePathTables();
    rec.pfHookFunction(CH_EXIT_SYSTEM, 0, 0);
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) return 1;

    // Adding 3 to the pointer skips "BM_", so the label reads "FileGetPathPattern / snprintf join"
    // while the full name still finds the measured time.
    for (const char *name : {"BM_FileGetPathPlaceholder", "BM_FileGetPathNestedPlaceholder", "BM_FileGetPathPattern"})
        reporter.PrintRatio(std::string(name + 3) + " / snprintf join", name, "BM_SnprintfJoin");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
