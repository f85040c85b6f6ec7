// Connections of the legacy interface types, each against a baseline in the same run:
// - loading 10,000 symbols from a binary symbol file (CPLCComSim) against loading the same symbols
//   from an XML symbol configuration (CPLCComSim3); aim: at most 0.3x;
// - reading a list of 1,000 variables through the direct connection and the test-built runtime
//   stand-in (build/quorvane/full, made with the tests) against a memcpy of the same value bytes.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpXMLParser.h"
#include "ComponentModel.h"
#include "PLCComDirect.h"
#include "PLCComSim.h"
#include "PLCComSim3.h"

#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// main makes a temporary directory, changes into it and writes one set of variables there in two
// formats, then brings up the memory pool, log and XML parser before any benchmark creates a
// client object. The two load benchmarks name their file by a path relative to that directory, so
// the change of directory has to come first. The read benchmark instead finds its module directory
// next to the executable. After the run the ratios are looked up by benchmark name, and the
// directory is removed.
constexpr int kSymbols = 10000;
constexpr int kDirectVars = 1000;

// main fills both before the benchmarks run; WriteFiles and the final removal use g_dir,
// BM_DirectReadVarList uses g_moduleDir.
std::string g_dir, g_moduleDir;

// Shifts out the lowest byte first, so the file is little-endian whatever the host order: 42
// becomes the byte 2A followed by seven zero bytes.
void Put64(std::string &s, RTS_UI64 v)
{
    for (int i = 0; i < 8; i++)
        s += static_cast<char>(v >> (8 * i));
}
void Put16(std::string &s, RTS_UI16 v)
{
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}
// The header is four 64-bit fields, 32 bytes, and the length field counts it as well: a body of
// 100 bytes is stored with length 132.
std::string Block(RTS_UI64 kind, RTS_UI64 count, const std::string &body)
{
    std::string b;
    Put64(b, kind);
    Put64(b, 32 + body.size());
    Put64(b, 0);
    Put64(b, count);
    return b + body;
}

// kTypes and kSizes run in parallel, and their order must also match xmlTypes in WriteFiles, since
// both files choose a variable's type by n % 3.
const char *const kTypes[] = {"INT", "DINT", "REAL"};
const RTS_UI64 kSizes[] = {2, 4, 4};

// Puts 100 variables into each POU: 1234 gives Application.POU_12.var_1234. The nested nodes of
// the XML file spell the same path.
std::string VarName(int n) { return "Application.POU_" + std::to_string(n / 100) + ".var_" + std::to_string(n); }

/* The same variables as a binary symbol file and as an XML symbol configuration. */
void WriteFiles()
{
    std::string types;
    for (int t = 0; t < 3; t++) {
        std::string name = std::string(kTypes[t]) + '\0';
        Put64(types, 4);
        // 34 is the fixed part, four 64-bit fields and the 16-bit name length. The name size
        // includes the terminating zero, so INT counts 4 and its record 38 bytes.
        Put64(types, 34 + name.size());
        Put64(types, 2);
        Put64(types, kSizes[t]);
        Put16(types, static_cast<RTS_UI16>(name.size()));
        types += name;
    }
    std::string vars;
    for (int n = 0; n < kSymbols; n++) {
        std::string name = VarName(n) + '\0';
        Put64(vars, 5);
        // 46 is the fixed part: five 64-bit and three 16-bit fields. A change to the fields below
        // must change this number too.
        Put64(vars, 46 + name.size());
        // Index into the type records written above, in their order: variable 4 gets 1, which is
        // DINT.
        Put64(vars, static_cast<RTS_UI64>(n % 3));
        Put64(vars, 0);
        Put16(vars, 'w');
        Put16(vars, static_cast<RTS_UI16>(n / 100));
        // Steps by four, the largest of kSizes, so variable 3 gets 12 and no two variables get the
        // same value, though an INT needs only two bytes.
        Put64(vars, static_cast<RTS_UI64>(n) * 4);
        Put16(vars, static_cast<RTS_UI16>(name.size()));
        vars += name;
    }
    std::string file;
    Put64(file, 1);
    Put64(file, 32);
    Put64(file, 1);
    Put64(file, 42);
    // The counts given here must equal the number of records the two loops appended.
    file += Block(2, 3, types) + Block(3, kSymbols, vars);
    std::ofstream(g_dir + "/symbols/bench.sdb", std::ios::binary) << file;

    std::ofstream x(g_dir + "/symbols/bench.xml");
    x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n"
         "  <Header><ProjectInfo appname=\"Bench\" /></Header>\n  <TypeList>\n"
         "    <TypeSimple name=\"T_INT\" typeclass=\"Int\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />\n"
         "    <TypeSimple name=\"T_DINT\" typeclass=\"DInt\" iecname=\"DINT\" size=\"4\" swapsize=\"4\" />\n"
         "    <TypeSimple name=\"T_REAL\" typeclass=\"Real\" iecname=\"REAL\" size=\"4\" swapsize=\"4\" />\n"
         "  </TypeList>\n  <NodeList>\n    <Node name=\"Application\">\n";
    const char *xmlTypes[] = {"T_INT", "T_DINT", "T_REAL"};
    // Gives 100 folders of 100 variables. kSymbols has to stay a multiple of 100, or the XML file
    // would hold fewer variables than the binary one.
    for (int folder = 0; folder < kSymbols / 100; folder++) {
        x << "      <Node name=\"POU_" << folder << "\">\n";
        for (int v = 0; v < 100; v++) {
            // Rebuilds the flat index that VarName takes apart: folder 12 and v 34 give 1234, so
            // name and type agree with the binary file.
            int n = folder * 100 + v;
            x << "        <Node name=\"var_" << n << "\" type=\"" << xmlTypes[n % 3] << "\" access=\"ReadWrite\" />\n";
        }
        x << "      </Node>\n";
    }
    x << "    </Node>\n  </NodeList>\n</Symbolconfiguration>\n";
}

// Holds the configuration for one benchmark. The client objects receive a pointer to cfg, so a
// Config must be declared before them and thus be destroyed after them.
struct Config {
    PlcConfig cfg;
    explicit Config(const char *pszProject, const char *pszDllDir = nullptr)
    {
        PlcConfigInit(&cfg);
        cfg.pszName = strdup("BENCH");
        cfg.pszProjectName = pszProject != nullptr ? strdup(pszProject) : nullptr;
        cfg.pszDllDirectory = pszDllDir != nullptr ? strdup(pszDllDir) : nullptr;
    }
    ~Config() { PlcConfigFree(&cfg); }
};

// Each iteration constructs the client, loads and destroys it again, so the time covers all three;
// BM_XmlLoadSymbols does the same, which keeps the ratio fair.
void BM_SdbLoadSymbols(benchmark::State &state)
{
    Config c("symbols/bench.sdb");
    for (auto _ : state) {
        CPLCComSim sim(&c.cfg, nullptr, nullptr);
        if (sim.LoadSymbols() != 0) {
            state.SkipWithError("sdb load failed");
            break;
        }
    }
}
BENCHMARK(BM_SdbLoadSymbols)->Unit(benchmark::kMillisecond);

void BM_XmlLoadSymbols(benchmark::State &state)
{
    Config c("symbols/bench.xml");
    for (auto _ : state) {
        CPLCComSim3 sim(&c.cfg, nullptr, nullptr);
        if (sim.LoadSymbols() != 0) {
            state.SkipWithError("XML load failed");
            break;
        }
    }
}
BENCHMARK(BM_XmlLoadSymbols)->Unit(benchmark::kMillisecond);

void BM_DirectReadVarList(benchmark::State &state)
{
    Config c(nullptr, g_moduleDir.c_str());
    CPLCComDirect direct(&c.cfg, nullptr, nullptr);
    if (direct.GetInitStatus() != 0) {
        state.SkipWithError("no runtime stand-in (build the tests first)");
        return;
    }
    std::vector<std::string> names;
    std::vector<const char *> ptrs;
    for (int i = 0; i < kDirectVars; i++)
        names.push_back("bench_" + std::to_string(i));
    // The pointers are taken only once names is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (const std::string &n : names)
        ptrs.push_back(n.c_str());
    // Defined once ahead of the timed loop, so only the reads are measured.
    void *list = direct.DefineVarList(ptrs.data(), kDirectVars, 0, 0, nullptr);
    if (list == nullptr) {
        state.SkipWithError("list not defined");
        return;
    }
    VarValue **values = nullptr;
    RTS_UI64 count = 0;
    for (auto _ : state) {
        if (direct.ReadVarList(list, &values, &count) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(values);
    }
    // Also reached after a failed read, since the loop is left by break and not by return.
    direct.DeleteVarList(list, 0);
}
BENCHMARK(BM_DirectReadVarList)->Unit(benchmark::kMicrosecond);

/* The same 1,000 four-byte values copied into their 1,000 value records. */
void BM_MemcpyValues(benchmark::State &state)
{
    std::vector<RTS_UI8> source(4 * kDirectVars, 1);
    // Each record is a heap block of its own with 19 bytes, so the copies are scattered and not
    // one long run. Value 2 goes from source bytes 8 to 11 into bytes 9 to 12 of record 2.
    std::vector<std::vector<RTS_UI8>> records(kDirectVars, std::vector<RTS_UI8>(4 + 15));
    for (auto _ : state) {
        for (int i = 0; i < kDirectVars; i++)
            memcpy(records[i].data() + 9, source.data() + 4 * i, 4);
        // Makes the compiler treat the copied bytes as used, so it cannot drop the copies.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyValues)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    char exe[PATH_MAX] = {};
    // readlink adds no terminator, hence the length passed to the string and the spare byte. If it
    // fails, exeDir stays empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string exeDir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    exeDir = exeDir.substr(0, exeDir.rfind('/'));
    g_moduleDir = exeDir + "/quorvane/full/";

    char tmpl[] = "/tmp/legacyconnbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    if (chdir(g_dir.c_str()) != 0 || mkdir("symbols", 0755) != 0)
        return 1;
    WriteFiles();
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    CmpLog__HookFunction(CH_INIT2, 0, 0);
    COMPONENT_INIT_RECORD rec{};
    CmpXMLParser__Entry(&rec);
    CmpXMLParser__HookFunction(CH_INIT2, 0, 0);

    /* Both loads run on the same allocator; it keeps its memory between iterations, so that
       neither pays for the system handing pages back in after each round. */
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // 256 MiB: the heap gives its free top back to the system only above that amount.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Load 10,000 symbols: sdb vs XML (aim: at most 0.3x)", "BM_SdbLoadSymbols", "BM_XmlLoadSymbols");
    reporter.PrintRatio("Direct ReadVarList of 1,000 variables vs memcpy", "BM_DirectReadVarList", "BM_MemcpyValues");
    benchmark::Shutdown();
    CmpXMLParser__HookFunction(CH_EXIT2, 0, 0);
    std::string cmd = "rm -rf '" + g_dir + "'";
    const int rc = reporter.ExitCode();
    return system(cmd.c_str()) == 0 ? rc : 1;
}
