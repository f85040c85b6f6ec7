// Parsing an XML symbol configuration of 10,000 variables (simulation mode, some arrays and
// structures) against "xmllint --noout --stream" on the same file, its run on an empty document
// subtracted; both as CPU time (xmllint's from its process accounting); prints the ratio.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpMemPool.h"
#include "XmlSymbolParser.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>

namespace {

// main sets all three before WriteConfiguration and the benchmarks use them, and removes g_dir
// with both files at the end.
std::string g_dir, g_file, g_empty;

void WriteConfiguration()
{
    std::ofstream f(g_file);
    f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n"
         "  <Header><ProjectInfo appname=\"Bench\" /></Header>\n  <TypeList>\n"
         "    <TypeSimple name=\"T_INT\" typeclass=\"Int\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />\n"
         "    <TypeSimple name=\"T_BOOL\" typeclass=\"Bool\" iecname=\"BOOL\" size=\"1\" swapsize=\"1\" />\n"
         "    <TypeSimple name=\"T_REAL\" typeclass=\"Real\" iecname=\"REAL\" size=\"4\" swapsize=\"4\" />\n"
         "    <TypeArray name=\"T_ARR\" typeclass=\"Array\" iecname=\"ARRAY [0..9] OF INT\" size=\"20\" basetype=\"T_INT\">\n"
         "      <ArrayDim minrange=\"0\" maxrange=\"9\" />\n    </TypeArray>\n"
         "    <TypeUserDef name=\"ST_Motor\" typeclass=\"Userdef\" iecname=\"ST_Motor\" size=\"8\">\n"
         "      <UserDefElement iecname=\"speed\" type=\"T_REAL\" compileroffset=\"0\" />\n"
         "      <UserDefElement iecname=\"on\" type=\"T_BOOL\" compileroffset=\"4\" />\n"
         "      <UserDefElement iecname=\"mode\" type=\"T_INT\" compileroffset=\"6\" />\n"
         "    </TypeUserDef>\n  </TypeList>\n  <NodeList>\n    <Node name=\"Application\">\n";
    const char *types[] = {"T_INT", "T_BOOL", "T_REAL", "T_INT", "T_REAL"};
    for (int folder = 0; folder < 100; folder++) {
        f << "      <Node name=\"POU_" << folder << "\">\n";
        for (int v = 0; v < 100; v++) {
            int n = folder * 100 + v;
            // The test for 50 must precede the one for 25, since multiples of 50 pass both. Of the
            // 10,000 variables 200 become arrays (0, 50, ...), 200 structures (25, 75, ...), and
            // the rest take types[n % 5]: 7 gives T_REAL.
            const char *type = n % 50 == 0 ? "T_ARR" : n % 25 == 0 ? "ST_Motor" : types[n % 5];
            f << "        <Node name=\"var_" << n << "\" type=\"" << type << "\" access=\"ReadWrite\" />\n";
        }
        f << "      </Node>\n";
    }
    f << "    </Node>\n  </NodeList>\n</Symbolconfiguration>\n";
    // The temporary stream closes at the end of this statement, and f when the function returns,
    // so both files are complete before they are read.
    std::ofstream(g_empty) << "<?xml version=\"1.0\"?>\n<a/>\n";
}

/* CPU seconds of this thread, and of the child processes waited for: a spawned program's start-up
   on a busy machine must not count as its parsing time. */
double ThreadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ChildrenCpu()
{
    rusage ru;
    // RUSAGE_CHILDREN counts children that have ended and been waited for. system() waits for its
    // shell, so the difference around a call covers the whole run of xmllint.
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_Parse(benchmark::State &state)
{
    RTS_UI64 count = 0;
    for (auto _ : state) {
        // The span covers the parser's construction, the parse and both Free calls. The destructor
        // of p runs after SetIterationTime and is not counted.
        double t0 = ThreadCpu();
        CXmlSymbolParser p(g_file.c_str(), 0, 0, 0);
        SymbolEntry *syms = nullptr;
        PlcTypeDesc *types = nullptr;
        RTS_UI64 nt = 0, total = 0;
        char **addrs = nullptr;
        if (p.Parse(&syms, &count, &types, &nt, nullptr, nullptr, &addrs, &total) != 0) {
            state.SkipWithError("parse failed");
            // SkipWithError does not leave a range-based loop by itself; the break stops further
            // passes after a failure.
            break;
        }
        p.FreeTypeList();
        p.FreeNodeList();
        state.SetIterationTime(ThreadCpu() - t0);
    }
    state.counters["symbols"] = static_cast<double>(count);
}
// UseManualTime takes the values given to SetIterationTime and adds "/manual_time" to the name
// under which main finds the result.
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseManualTime();

/* xmllint reads the file ten times in one run, so its start-up weighs little against the parsing. */
constexpr int kLintRepeat = 10;

void Lint(benchmark::State &state, const std::string &path)
{
    std::string cmd = "xmllint --noout --stream";
    // The path is repeated on one command line, so a single process parses all ten copies; the
    // division by kLintRepeat below gives the time for one.
    for (int i = 0; i < kLintRepeat; i++)
        cmd += " '" + path + "'";
    cmd += " >/dev/null 2>&1";
    for (auto _ : state) {
        double t0 = ChildrenCpu();
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("xmllint failed");
            break;
        }
        state.SetIterationTime((ChildrenCpu() - t0) / kLintRepeat);
    }
}
void BM_XmllintStream(benchmark::State &state) { Lint(state, g_file); }
void BM_XmllintEmpty(benchmark::State &state) { Lint(state, g_empty); }
BENCHMARK(BM_XmllintStream)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3);
BENCHMARK(BM_XmllintEmpty)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/xmlsymbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    g_file = g_dir + "/symbols.xml";
    g_empty = g_dir + "/empty.xml";
    WriteConfiguration();
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double parse = reporter.Time("BM_Parse");
    // Both runs have the same start-up share, one tenth of a process start per file, so the
    // difference leaves the parsing: 4.0 ms against 0.5 ms would give 3.5 ms.
    double lint = reporter.Time("BM_XmllintStream/repeats:3/manual_time") - reporter.Time("BM_XmllintEmpty/repeats:3/manual_time");
    parse = reporter.Time("BM_Parse/manual_time");
    // No ratio is printed unless both times are positive, which also rules out a division by zero
    // when the empty run took as long as the full one.
    if (parse > 0 && lint > 0)
        printf("%-40s %.2fx the time of xmllint --stream (aim: at most 1.5x)\n", "Parse of 10,000 variables", parse / lint);
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    // The benchmark result is kept before the clean-up and returned if rm succeeds; a failed
    // removal makes the exit code 1.
    const int rc = reporter.ExitCode();
    return system(cmd.c_str()) == 0 ? rc : 1;
}
