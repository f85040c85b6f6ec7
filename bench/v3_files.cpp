// DownloadFile of a 20 MB host file through the V3 connection and a canned in-process transport
// against reading the same file in pieces of the connection's buffer size, in the same run.
#include "BenchRatio.h"
#include "V3CannedConnection.h"

#include "SysFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using namespace bench_v3;

// 20,971,520 bytes, which is 320 pieces of the 64 KiB buffer.
constexpr size_t kFileSize = 20u << 20;
constexpr RTS_UI32 kBuffer = 0x10000;
std::string g_path;

PlcConfig Config()
{
    PlcConfig c{};
    c.ulBufferSize = kBuffer;
    return c;
}

void BM_DownloadFile(benchmark::State &state)
{
    // The connection is given the address of cfg, so cfg is declared first and outlives it.
    PlcConfig cfg = Config();
    Bytes open = Reply(8, 2, [](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x84, 4, 0);
        Tag(w, 3, U32(7));
        Tag(w, 8, {0, 0});
        BTagWriterEndTag(w, 0x84);
    });
    // One fixed reply stands for all chunks of the file. It does not depend on the data sent, so
    // the benchmark checks the reported result and not the contents.
    Bytes chunk = Reply(8, 4, [](BTAG_WRITER *w) { Tag(w, 5, {0, 0}); });
    Bytes close = Reply(8, 8, [](BTAG_WRITER *w) { Tag(w, 7, {0, 0}); });
    CannedConnection c(&cfg, {{2, {open}}, {4, {chunk}}, {8, {close}}});
    for (auto _ : state) {
        RTS_I32 result = -1;
        c.DownloadFile(g_path.c_str(), "bench.bin", &result, 0);
        if (result != 0)
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ReadFile(benchmark::State &state)
{
    std::vector<RTS_UI8> buf(kBuffer);
    for (auto _ : state) {
        RTS_RESULT r = ERR_OK;
        // Opening and closing are timed here too, since DownloadFile is given a path and not an
        // open file.
        RTS_HANDLE h = SysFileOpen_(g_path.c_str(), AM_READ, &r);
        size_t total = 0;
        // A read of 0 bytes ends the loop; the sum is then checked against the full size, so a
        // file that is missing data is reported.
        for (RTS_SIZE n; (n = SysFileRead(h, buf.data(), buf.size(), &r)) > 0;)
            total += n;
        SysFileClose_(h);
        if (total != kFileSize)
            state.SkipWithError("short read");
        // Makes the compiler treat the buffer as used, although nothing here looks at the bytes
        // read.
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/v3filesXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    g_path = std::string(dir) + "/download.bin";
    FILE *f = fopen(g_path.c_str(), "wb");
    if (f == nullptr)
        return 1;
    // The file is this 1 MiB block written 20 times. kFileSize must stay a multiple of the block
    // size: the division below drops a remainder, and BM_ReadFile would then report a short read.
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<unsigned char>(i * 31 + 7);
    for (size_t i = 0; i < kFileSize / block.size(); i++)
        fwrite(block.data(), 1, block.size(), f);
    fclose(f);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names include the "/repeats:3" that Repetitions(3) appends.
    reporter.PrintRatio("DownloadFile of 20 MB vs reading the file", "BM_DownloadFile/repeats:3", "BM_ReadFile/repeats:3");
    // The file goes first, because rmdir removes a directory only when it is empty.
    unlink(g_path.c_str());
    rmdir(dir);
    benchmark::Shutdown();
    return reporter.ExitCode();
}
