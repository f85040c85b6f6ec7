// LoadSymbols of 100,000 leaves in shuffled name order from a canned in-process controller against
// std::sort of the same names, in the same run.
#include "BenchRatio.h"
#include "V3CannedConnection.h"

#include <stdio.h>

#include <algorithm>
#include <string>

namespace {

using namespace bench_v3;

constexpr size_t kLeaves = 100000;
// 100,000 leaves at 400 per reply make 250 replies.
constexpr size_t kPerReply = 400;

/* The names in a fixed shuffled order. */
std::vector<std::string> LeafNames()
{
    std::vector<std::string> names;
    names.reserve(kLeaves);
    for (size_t i = 0; i < kLeaves; i++) {
        char b[24];
        // 7919 shares no factor with 100,000, so the products modulo kLeaves hit each number once
        // and no name repeats: i = 1 gives Sym_007919, i = 13 gives 102947 and so Sym_002947.
        snprintf(b, sizeof(b), "Sym_%06zu", (i * 7919u) % kLeaves);
        names.push_back(b);
    }
    return names;
}

Bytes Leaf(const std::string &name)
{
    // The length counts the terminating zero: 11 for the ten characters of Sym_007919.
    const RTS_UI16 n = static_cast<RTS_UI16>(name.size() + 1);
    Bytes b(2);
    memcpy(b.data(), &n, 2);
    for (RTS_UI32 v : {7u, 3u, 2u}) {
        Bytes x = U32(v);
        b.insert(b.end(), x.begin(), x.end());
    }
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    // Pads to a multiple of four before the last two values: 2 + 12 + 11 = 25 bytes become 28, and
    // the finished leaf has 36.
    b.resize((b.size() + 3) & ~static_cast<size_t>(3), 0);
    for (RTS_UI32 v : {1u, 7u}) {
        Bytes x = U32(v);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

void BM_LoadSymbols(benchmark::State &state)
{
    PlcConfig cfg{};
    cfg.ulBufferSize = 0x10000;
    const std::vector<std::string> names = LeafNames();
    Bytes root = Reply(9, 7, [](BTAG_WRITER *w) {
        Bytes name = {4, 0, 'A', 'p', 'p', 0};
        Tag(w, 0x30, name);
        Bytes info = U32(0x500);
        info.resize(20, 0);
        Tag(w, 0x38, info);
    });
    std::vector<Bytes> pages;
    for (size_t first = 0; first < kLeaves; first += kPerReply)
        pages.push_back(Reply(9, 8, [&](BTAG_WRITER *w) {
            for (size_t i = first; i < first + kPerReply && i < kLeaves; i++)
                Tag(w, 0x31, Leaf(names[i]));
            // Tag 0x14 tells whether more follows: 27 in the first 249 replies, 0 in the last,
            // where 99,600 + 400 is no longer below kLeaves.
            Tag(w, 0x14, first + kPerReply < kLeaves ? Bytes{27, 0} : Bytes{0, 0});
        }));
    CannedConnection c(&cfg, {{7, {root}}, {8, pages}});
    for (auto _ : state) {
        if (c.LoadSymbols() != 0)
            state.SkipWithError("load failed");
        // Freeing the symbols is not timed, and it lets the next pass load into an emptied
        // connection.
        state.PauseTiming();
        c.DeleteSymbols();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadSymbols)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SortNames(benchmark::State &state)
{
    const std::vector<std::string> names = LeafNames();
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy in each pass, made off the clock; sorting in place would hand later passes
        // an already sorted list.
        std::vector<std::string> copy = names;
        state.ResumeTiming();
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_SortNames)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("LoadSymbols of 100,000 leaves vs std::sort of their names", "BM_LoadSymbols/repeats:3",
                        "BM_SortNames/repeats:3");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
