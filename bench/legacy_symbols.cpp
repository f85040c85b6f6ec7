// Legacy symbol file benchmark: parsing and sorting a file of 50,000 symbols against std::stable_sort
// of the same names in the same run.
#include "BenchRatio.h"
#include "SymbolListMan.h"
#include "CMUtils.h"

#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// A symbol file is built in memory from generated names, and the library's parser and sort are
// timed on it, with no disk access involved. The baseline sorts plain strings with the same names,
// using the library's own string comparison. Both sides take the names from TheNames, so they work
// on the same data in the same starting order.
constexpr int kSymbols = 50000;

template <class T>
void Put(std::vector<RTS_UI8> &out, T v)
{
    const RTS_UI8 *p = reinterpret_cast<const RTS_UI8 *>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

std::vector<std::string> Names()
{
    // The fixed seed gives the same names on each run. Station and axis repeat, but the running
    // index at the end keeps every name unique.
    std::mt19937 rng(42);
    std::vector<std::string> names;
    names.reserve(kSymbols);
    for (int i = 0; i < kSymbols; i++)
        names.push_back("PLC_PRG.Station" + std::to_string(rng() % 97) + ".Axis" + std::to_string(rng() % 1000) + ".Value" +
                        std::to_string(i));
    return names;
}

/* A 32-byte-header file with one INT type and a variable per name. */
std::vector<RTS_UI8> File(const std::vector<std::string> &names)
{
    std::vector<RTS_UI8> f;
    for (RTS_UI64 v : std::initializer_list<RTS_UI64>{1ull, 32ull, 1ull, 7ull})
        Put<RTS_UI64>(f, v);
    // Four 64-bit fields and a 16-bit length make 34, and INT with its terminator adds 4.
    const RTS_UI64 typeLen = 34 + 4;
    for (RTS_UI64 v : std::initializer_list<RTS_UI64>{2ull, 32 + typeLen, 0ull, 1ull})
        Put<RTS_UI64>(f, v);
    for (RTS_UI64 v : std::initializer_list<RTS_UI64>{4ull, typeLen, 2ull, 2ull})
        Put<RTS_UI64>(f, v);
    Put<RTS_UI16>(f, 4);
    f.insert(f.end(), {'I', 'N', 'T', 0});
    // The block's length is not known yet, so a 0 is written and its place remembered. An offset
    // is kept because the vector may move its data as it grows.
    const size_t varHead = f.size();
    for (RTS_UI64 v : std::initializer_list<RTS_UI64>{3ull, 0ull, 0ull, static_cast<RTS_UI64>(names.size())})
        Put<RTS_UI64>(f, v);
    for (size_t i = 0; i < names.size(); i++) {
        // Counts the terminator: a name of 30 characters gives 31 and a record of 46 + 31 = 77
        // bytes.
        const RTS_UI16 n = static_cast<RTS_UI16>(names[i].size() + 1);
        for (RTS_UI64 v : std::initializer_list<RTS_UI64>{5ull, static_cast<RTS_UI64>(46 + n), 0ull, 0ull})
            Put<RTS_UI64>(f, v);
        Put<RTS_UI16>(f, 'b');
        Put<RTS_UI16>(f, 1);
        Put<RTS_UI64>(f, i * 2);
        Put<RTS_UI16>(f, n);
        f.insert(f.end(), names[i].begin(), names[i].end());
        f.push_back(0);
    }
    const RTS_UI64 varLen = f.size() - varHead;
    // Fills in the second field of the block header; the length includes the header itself.
    memcpy(f.data() + varHead + 8, &varLen, 8);
    return f;
}

const std::vector<std::string> &TheNames()
{
    static const std::vector<std::string> names = Names();
    return names;
}

void BM_ParseAndSort(benchmark::State &state)
{
    // Built ahead of the loop, so making the file is not timed.
    const std::vector<RTS_UI8> file = File(TheNames());
    for (auto _ : state) {
        SYMYOVA_SYMBOL_LIST list = {};
        if (!SymbolListMan::ParseBinarySymFile(file.data(), file.size(), &list) ||
            !SymbolListMan::Sort(list.pSymbols, static_cast<RTS_I64>(list.ulSymbols))) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(list.pSymbols);
        // Every round starts from an empty list, and releasing the old one is part of the measured
        // time.
        SymbolListMan::ReleaseSymbols(&list);
    }
}

void BM_StableSortNames(benchmark::State &state)
{
    for (auto _ : state) {
        // Sorting works in place, so each round needs a fresh unsorted copy, and the baseline's
        // time includes making it.
        std::vector<std::string> names = TheNames();
        std::stable_sort(names.begin(), names.end(),
                         [](const std::string &a, const std::string &b) { return CMUtlStrICmp(a.c_str(), b.c_str()) < 0; });
        benchmark::DoNotOptimize(names.data());
    }
}

BENCHMARK(BM_ParseAndSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StableSortNames)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Parse and sort of 50,000 legacy symbols / std::stable_sort of the names (target 2)",
                        "BM_ParseAndSort", "BM_StableSortNames");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
