// Change detection of one update pass over a cyclic list of 1000 eight-byte values with 10
// changed (counting callback), against the same work done plainly: 1000 compares of 8 bytes at
// the record places and 1000 copies of the 23-byte records into the references.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CycVarList.h"
#include "Kelvorinth.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

constexpr RTS_UI64 kValues = 1000;
constexpr RTS_UI64 kSize = 8;
// The 8 value bytes plus 15 more make 23, so record i starts i * 23 bytes into the buffer and only
// one record in eight starts at a multiple of 8 from its beginning.
constexpr RTS_UI64 kRecord = kSize + 15;

CKelvorinth *g_pHandler = nullptr;

class Counting : public CKelvorinthCallback {
public:
    Counting() : CKelvorinthCallback(nullptr, 0) {}
    RTS_INTPTR Notify(CKelvorinth *, RTS_UI64, RTS_UINTPTR) override
    {
        n++;
        return 0;
    }
    RTS_UI64 n = 0;
};

/* Value records of 23 bytes, the valid flag set. */
struct Records {
    // The parentheses matter: they ask for 23000 zeroed bytes. The pointers in ptrs lead into this
    // buffer, so it must not be resized once the constructor has run.
    std::vector<RTS_UI8> bytes = std::vector<RTS_UI8>(kValues * kRecord);
    std::vector<VarValue *> ptrs;
    Records()
    {
        for (RTS_UI64 i = 0; i < kValues; i++) {
            ptrs.push_back(reinterpret_cast<VarValue *>(&bytes[i * kRecord]));
            ptrs.back()->byValid = 1;
        }
    }
    // Writes the low byte of round into records 0, 97, 194 and so on up to 9 * 97 = 873.
    // Consecutive rounds always differ in that byte, even at the wrap from 255 to 0, so each call
    // changes exactly ten values against the round before.
    void Change(unsigned round)
    {
        for (RTS_UI64 k = 0; k < 10; k++)
            ptrs[k * 97]->byData[0] = static_cast<RTS_UI8>(round);
    }
};

void BM_ChangeDetection(benchmark::State &state)
{
    Records recs;
    Counting cb;
    CycVarList list(g_pHandler);
    // Null reference pointers with sizes of 0 describe a list that has no saved copies yet.
    std::vector<RTS_UI8 *> compare(kValues, nullptr);
    std::vector<VarValue *> changed(kValues);
    std::vector<RTS_UI64> indexes(kValues), sizes(kValues, kSize), compareSizes(kValues, 0);
    list.hVarList = &recs;
    list.pDataChangeCallback = &cb;
    list.ppValues = recs.ptrs.data();
    list.ulNumOfSymbols = kValues;
    list.ppCompareValues = compare.data();
    list.ppChangedValues = changed.data();
    list.pulChangedIndexes = indexes.data();
    list.pulValueSizes = sizes.data();
    list.pulCompareSizes = compareSizes.data();
    // Saves the still zeroed values as references before timing starts, so that round 1 already
    // differs in ten records only.
    g_pHandler->CycSaveCompareValues(&list);
    unsigned round = 0;
    for (auto _ : state) {
        recs.Change(++round);
        benchmark::DoNotOptimize(g_pHandler->CycBuildChangedList(&list));
    }
    // The count is the one left by the last pass, so this checks the result once without adding to
    // the measured time.
    if (list.ulNumOfChangedValues != 10)
        state.SkipWithError("not 10 changes");
    /* The arrays belong to this function, not to the list (the reference copies are the list's). */
    list.ppCompareValues = nullptr;
    // Locals are destroyed in reverse order: the vectors go first and the list after them, so
    // without these resets the list's destructor would still hold pointers into freed arrays.
    list.ppChangedValues = nullptr;
    list.pulChangedIndexes = nullptr;
    list.pulValueSizes = nullptr;
    list.pulCompareSizes = nullptr;
    list.hVarList = nullptr;
    list.ulNumOfSymbols = 0;
}

void BM_PlainCompareAndCopy(benchmark::State &state)
{
    Records recs;
    std::vector<RTS_UI8> refs(kValues * kRecord);
    unsigned round = 0;
    for (auto _ : state) {
        // Change is timed in both benchmarks, so its ten writes weigh on both sides of the ratio
        // alike.
        recs.Change(++round);
        RTS_UI64 n = 0;
        for (RTS_UI64 i = 0; i < kValues; i++)
            n += memcmp(recs.ptrs[i]->byData, &refs[i * kRecord + VARVALUE_HEADER_SIZE], kSize) != 0;
        // Every record is copied, changed or not, which leaves refs equal to the records before
        // the next round.
        for (RTS_UI64 i = 0; i < kValues; i++)
            memcpy(&refs[i * kRecord], recs.ptrs[i], kRecord);
        benchmark::DoNotOptimize(n);
        // Makes the compiler treat the copies in refs as observed, so that it cannot drop them.
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_ChangeDetection)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainCompareAndCopy)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    PlcConfig cfg;
    PlcConfigInit(&cfg);
    cfg.pszName = strdup("Press");
    cfg.it = IT_SIMULATION3;
    PlcDeviceDesc dev;
    PlcDeviceDescClear(&dev);
    // The third argument is the logger, so this handler runs without a valid one. It must exist
    // before the benchmarks run, because BM_ChangeDetection uses it through the global.
    g_pHandler = new CKelvorinth(&cfg, &dev, RTS_INVALID_HANDLE);
    PlcConfigFree(&cfg);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Change detection of 1000 values (aim 1.5x)", "BM_ChangeDetection/repeats:3",
                        "BM_PlainCompareAndCopy/repeats:3");
    benchmark::Shutdown();
    delete g_pHandler;
    return reporter.ExitCode();
}
