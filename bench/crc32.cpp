// CRC-32 of a 64 MiB file through SysFileGenerateCRC3_ (checksum map off) against reading the same
// file in 64 KiB pieces into zlib's crc32, and the two CRC functions alone on the same bytes in
// memory; prints each ratio (our time / zlib time: below 1 means faster than zlib). zlib is loaded
// at run time from the system's shared library, so only this benchmark depends on it.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpChecksum.h"
#include "SysFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares two CRC-32 implementations on the same 64 MiB of pseudo-random bytes, read from a file
// and taken from memory. main loads zlib's function, fills g_data, writes it to g_file and stores
// zlib's checksum in g_expected; the benchmarks rely on all of this and change none of it. Results
// are compared with g_expected after the timed loops, so a fast but wrong checksum is reported as
// an error.
constexpr size_t kFileSize = 64u << 20;
// Has to match zlib's own prototype, because the compiler cannot check a pointer obtained from
// dlsym.
typedef unsigned long (*PF_ZLIB_CRC32)(unsigned long crc, const unsigned char *buf, unsigned int len);

PF_ZLIB_CRC32 g_zlibCrc32 = nullptr;
std::string g_file;
std::vector<RTS_UI8> g_data;
RTS_UI32 g_expected = 0;

void BM_ZlibFile(benchmark::State &state)
{
    // Allocated once, outside the timed loop. Each pass makes 1,024 full reads when none comes
    // back short, and a read of 0 bytes ends it.
    std::vector<unsigned char> buf(64 * 1024);
    unsigned long crc = 0;
    for (auto _ : state) {
        int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
        // With a null buffer, zlib returns the initial value for a new checksum.
        crc = g_zlibCrc32(0, nullptr, 0);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) crc = g_zlibCrc32(crc, buf.data(), static_cast<unsigned int>(n));
        close(fd);
        benchmark::DoNotOptimize(crc);
    }
    if (crc != g_expected) state.SkipWithError("zlib value differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
// Wall time includes waiting for the file, which CPU time would leave out. The option also adds
// the "/real_time" suffix that main uses in its lookups.
BENCHMARK(BM_ZlibFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SysFileGenerateCRC3(benchmark::State &state)
{
    RTS_UI32 crc = 0;
    for (auto _ : state) {
        if (SysFileGenerateCRC3_(g_file.c_str(), 0, &crc, 0) != ERR_OK) state.SkipWithError("failed");
        benchmark::DoNotOptimize(crc);
    }
    if (crc != g_expected) state.SkipWithError("value differs from zlib");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_SysFileGenerateCRC3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibMemory(benchmark::State &state)
{
    unsigned long crc = 0;
    for (auto _ : state) {
        // There is no comparison here, since g_expected comes from this same call on the same
        // bytes.
        crc = g_zlibCrc32(0, g_data.data(), static_cast<unsigned int>(g_data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_ZlibMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CRC32Update2Memory(benchmark::State &state)
{
    RTS_UI32 crc = 0;
    for (auto _ : state) {
        crc = CRC32Finish2(CRC32Update2(CRC32Init(), g_data.data(), static_cast<RTS_UI32>(g_data.size())));
        benchmark::DoNotOptimize(crc);
    }
    if (crc != g_expected) state.SkipWithError("value differs from zlib");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_CRC32Update2Memory)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    void *zlib = dlopen("libz.so.1", RTLD_NOW);
    // glibc's dlsym takes a null handle as a request to search the libraries already loaded, hence
    // the check. The library is never closed, so the pointer stays valid for the whole run.
    if (zlib != nullptr) g_zlibCrc32 = reinterpret_cast<PF_ZLIB_CRC32>(dlsym(zlib, "crc32"));
    if (g_zlibCrc32 == nullptr) {
        fprintf(stderr, "zlib (libz.so.1) is not available\n");
        return 1;
    }
    char tmpl[] = "/tmp/crcbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_file = std::string(tmpl) + "/data.bin";
    g_data.resize(kFileSize);
    // The fixed seed gives the same bytes in every run. The file size is a multiple of 8, so the
    // last 8-byte copy ends exactly at the end of the buffer.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kFileSize; i += 8) {
        RTS_UI64 v = rng();
        memcpy(&g_data[i], &v, 8);
    }
    FILE *f = fopen(g_file.c_str(), "wb");
    if (f == nullptr || fwrite(g_data.data(), 1, g_data.size(), f) != g_data.size()) return 1;
    // Closing flushes the buffered data, so the benchmarks that open the file by name see all of
    // it.
    fclose(f);
    g_expected = static_cast<RTS_UI32>(g_zlibCrc32(0, g_data.data(), static_cast<unsigned int>(g_data.size())));

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    if (system(cmd.c_str()) != 0) return 1;

    reporter.PrintRatio("file CRC-32 of 64 MiB, SysFileGenerateCRC3_ / zlib", "BM_SysFileGenerateCRC3/real_time",
                        "BM_ZlibFile/real_time");
    reporter.PrintRatio("CRC-32 of 64 MiB in memory, CRC32Update2 / zlib", "BM_CRC32Update2Memory/real_time",
                        "BM_ZlibMemory/real_time");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
