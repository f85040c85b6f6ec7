// Throughput of the tag writer and reader on a 64 KiB body of 64-byte data tags and on one of nested
// tags, against memcpy of the same bytes in the same run; prints MB/s and the ratio to memcpy.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "CmpBinTagUtil.h"

namespace {

constexpr RTS_UI32 kBody = 64 * 1024;
constexpr RTS_UI32 kTagData = 64;

alignas(8) RTS_UI8 g_buffer[kBody + 64];
alignas(8) RTS_UI8 g_copy[kBody + 64];
RTS_UI8 g_payload[kTagData];

/* Fills the writer with 64-byte data tags until the next one would not fit. */
RTS_UI32 WriteDataTags(BTAG_WRITER *w)
{
    while (BTagWriterGetAvailableBuffer(w) >= 4 + kTagData)
        BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4, 0, g_payload, kTagData);
    RTS_UI32 size = 0;
    BTagWriterFinish(w, nullptr, &size);
    return size;
}

/* Complex tags three deep, each innermost holding eight 64-byte data tags. */
RTS_UI32 WriteNested(BTAG_WRITER *w)
{
    for (;;) {
        if (BTagWriterGetAvailableBuffer(w) < 3 * 4 + 8 * (4 + kTagData) + 64)
            break;
        BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4, 0);
        BTagWriterStartTag(w, 0x82, BTAG_ALIGN_4, 0);
        BTagWriterStartTag(w, 0x83, BTAG_ALIGN_4, 0);
        for (int i = 0; i < 8; ++i)
            BTagWriteSingleTag(w, 0x02, BTAG_ALIGN_4, 0, g_payload, kTagData);
        BTagWriterEndTag(w, 0x83);
        BTagWriterEndTag(w, 0x82);
        BTagWriterEndTag(w, 0x81);
    }
    RTS_UI32 size = 0;
    BTagWriterFinish(w, nullptr, &size);
    return size;
}

/* Walks every tag of a level, touching each data content; returns the bytes of content seen. */
RTS_UI32 ReadLevel(BTAG_READER *r)
{
    RTS_UI32 seen = 0;
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(r, &state) != ERR_OK || state != BTAG_STATE_TAG)
            return seen;
        RTS_I32 isData = 0;
        BTagReaderIsDataTag(r, &isData);
        if (isData) {
            RTS_UI8 *p = nullptr;
            RTS_UI32 n = 0;
            BTagReaderGetContent(r, &p, &n);
            benchmark::DoNotOptimize(p);
            seen += n;
            BTagReaderMoveNext(r, &state);
        } else {
            seen += ReadLevel(r);
        }
    }
}

RTS_UI32 BodySize(RTS_UI32 (*write)(BTAG_WRITER *))
{
    BTAG_WRITER w;
    BTagWriterInit(&w, g_buffer, kBody + 20);
    return write(&w);
}

void BM_Memcpy(benchmark::State &state)
{
    for (auto _ : state) {
        memcpy(g_copy, g_buffer, kBody);
        benchmark::DoNotOptimize(g_copy);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kBody);
}

template <RTS_UI32 (*Write)(BTAG_WRITER *)>
void BM_Write(benchmark::State &state)
{
    RTS_UI32 size = 0;
    for (auto _ : state) {
        BTAG_WRITER w;
        BTagWriterInit(&w, g_buffer, kBody + 20);
        size = Write(&w);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}

template <RTS_UI32 (*Write)(BTAG_WRITER *)>
void BM_Read(benchmark::State &state)
{
    RTS_UI32 size = BodySize(Write);
    for (auto _ : state) {
        BTAG_READER r;
        BTagReaderInit(&r, g_buffer, size);
        benchmark::DoNotOptimize(ReadLevel(&r));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}

BENCHMARK(BM_Memcpy);
BENCHMARK_TEMPLATE(BM_Write, WriteDataTags)->Name("BM_WriteDataTags");
BENCHMARK_TEMPLATE(BM_Read, WriteDataTags)->Name("BM_ReadDataTags");
BENCHMARK_TEMPLATE(BM_Write, WriteNested)->Name("BM_WriteNested");
BENCHMARK_TEMPLATE(BM_Read, WriteNested)->Name("BM_ReadNested");

/* Keeps each run's bytes per second for the ratio table. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    memset(g_payload, 0x5A, sizeof(g_payload));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double base = reporter.rates.count("BM_Memcpy") ? reporter.rates["BM_Memcpy"] : 0;
    if (base > 0) {
        printf("\n%-20s %12s %10s\n", "benchmark", "MB/s", "x memcpy");
        for (const auto &[name, rate] : reporter.rates)
            printf("%-20s %12.1f %10.3f\n", name.c_str(), rate / 1e6, rate / base);
    }
    benchmark::Shutdown();
    return 0;
}
