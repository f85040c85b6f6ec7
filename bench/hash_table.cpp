// Hash table insert and search with handle-like 8-byte keys at 17 and 1021 buckets (as many keys as
// buckets) against std::unordered_map in the same run. Prints table time / map time per pair.
#include <benchmark/benchmark.h>
#include "BenchRatio.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "CMUtils.h"

namespace {

// With a step of 48, the 17 keys of the small case run from the base to base + 768. The result is
// the same on each call, so the table and the map get identical keys.
std::vector<RTS_UI64> Keys(size_t n)
{
    std::vector<RTS_UI64> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = 0x7f3a12400000ull + i * 48; /* spaced like heap blocks */
    return keys;
}

void BM_CMUtlHashInsert(benchmark::State &state)
{
    const RTS_UI64 buckets = (RTS_UI64)state.range(0);
    const RTS_UI32 options = (RTS_UI32)state.range(1);
    auto keys = Keys(buckets);
    // The bucket array and the nodes belong to the benchmark and are reused in each iteration, so
    // the insert loop hands the table its storage instead of having it allocate nodes.
    std::vector<CMUTL_HASH_NODE *> bucketArray(buckets);
    std::vector<CMUTL_HASH_NODE> nodes(buckets);
    for (auto _ : state) {
        CMUTL_HASH_TABLE t;
        CMUtlHashCreate3(&t, buckets, bucketArray.data(), options, "bench");
        for (size_t i = 0; i < keys.size(); i++)
            CMUtlHashInsert2(&t, &nodes[i], &keys[i], sizeof(RTS_UI64), 1, &nodes[i]);
        benchmark::DoNotOptimize(t.ppBuckets);
        // Deleting the table is part of the timed work, just as the map in BM_UnorderedMapInsert
        // is destroyed at the end of each iteration.
        CMUtlHashDelete(&t);
    }
    // Counts single inserts, so the reported rate is per key and can be compared between 17 and
    // 1021 buckets.
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)keys.size());
}

void BM_UnorderedMapInsert(benchmark::State &state)
{
    auto keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        // The map starts empty without a reserve, so its time includes allocating a node per key
        // and rehashing as it grows.
        std::unordered_map<RTS_UI64, void *> m;
        for (auto &k : keys)
            m.emplace(k, &k);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)keys.size());
}

void BM_CMUtlHashSearch(benchmark::State &state)
{
    const RTS_UI64 buckets = (RTS_UI64)state.range(0);
    const RTS_UI32 options = (RTS_UI32)state.range(1);
    const bool allocatedNodes = state.range(2) != 0;
    auto keys = Keys(buckets);
    // These nodes are linked into the table when the third argument is 0, so they have to stay in
    // place until CMUtlHashDelete below.
    std::vector<CMUTL_HASH_NODE> nodes(buckets);
    CMUTL_HASH_TABLE t;
    CMUtlHashCreate3(&t, buckets, nullptr, options, "bench");
    // Filled once before timing. A null node makes the table allocate its own; the user pointer is
    // the key's address in keys, which therefore must not be resized.
    for (size_t i = 0; i < keys.size(); i++)
        CMUtlHashInsert2(&t, allocatedNodes ? nullptr : &nodes[i], &keys[i], sizeof(RTS_UI64), 1, &keys[i]);
    for (auto _ : state) {
        for (auto &k : keys) {
            RTS_RESULT r;
            // Every key searched was inserted above, so the search is expected to hit and its node
            // is read without a check. Reading pUser makes the node's memory part of the measured
            // cost.
            benchmark::DoNotOptimize(CMUtlHashSearch(&t, &k, sizeof(k), &r)->pUser);
        }
    }
    CMUtlHashDelete(&t);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)keys.size());
}

void BM_UnorderedMapSearch(benchmark::State &state)
{
    auto keys = Keys((size_t)state.range(0));
    std::unordered_map<RTS_UI64, void *> m;
    for (auto &k : keys)
        m.emplace(k, &k);
    for (auto _ : state) {
        // Looks up the same keys in the same order as the table search, again with hits only.
        for (auto &k : keys)
            benchmark::DoNotOptimize(m.find(k)->second);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)keys.size());
}

/* Second argument: table options (4 = no lock, 0 = with its lock). */
BENCHMARK(BM_UnorderedMapInsert)->Arg(17)->Arg(1021);
BENCHMARK(BM_CMUtlHashInsert)->Args({17, CMUTL_HASH_OPT_NO_LOCK})->Args({1021, CMUTL_HASH_OPT_NO_LOCK})->Args({17, 0})->Args({1021, 0});
BENCHMARK(BM_UnorderedMapSearch)->Arg(17)->Arg(1021);
/* Search arguments: buckets, options, nodes (0: the caller's, embedded in its objects as the pools
   and the task list do; 1: allocated by the table, 48 bytes each with the allocator's header). */
BENCHMARK(BM_CMUtlHashSearch)
    ->Args({17, CMUTL_HASH_OPT_NO_LOCK, 0})
    ->Args({1021, CMUTL_HASH_OPT_NO_LOCK, 0})
    ->Args({17, 0, 0})
    ->Args({1021, 0, 0})
    ->Args({17, CMUTL_HASH_OPT_NO_LOCK, 1})
    ->Args({1021, CMUTL_HASH_OPT_NO_LOCK, 1});

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The ratios use CPU time, and no benchmark here asks for real time, so the names carry no
    // such suffix.
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each suffix repeats the arguments that follow the bucket count in the registrations above:
    // options, then for searches the node source. Changing the Args there means changing these
    // strings too.
    struct {
        const char *op;
        const char *suffix;
        const char *what;
    } rows[] = {
        {"Insert", "/4", "no lock"},
        {"Insert", "/0", "with lock"},
        {"Search", "/4/0", "no lock"},
        {"Search", "/0/0", "with lock"},
        {"Search", "/4/1", "no lock, allocated nodes"},
    };
    for (const auto &row : rows) {
        for (int buckets : {17, 1021}) {
            // For the last row and 17 buckets this gives "BM_CMUtlHashSearch/17/4/1", set against
            // "BM_UnorderedMapSearch/17". The map has no options, so one map time serves as the
            // base for several rows.
            std::string mine = std::string("BM_CMUtlHash") + row.op + "/" + std::to_string(buckets) + row.suffix;
            std::string base = std::string("BM_UnorderedMap") + row.op + "/" + std::to_string(buckets);
            reporter.PrintRatio(std::string("hash table / unordered_map ") + row.op + ", " + std::to_string(buckets) +
                                    " buckets, " + row.what,
                                mine, base);
        }
    }
    benchmark::Shutdown();
    return reporter.ExitCode();
}
