// MD5 text digests of the component's own code against the library's speed test for MD5 started in
// the same run, both over 16 KiB blocks and in CPU time. Prints our rate as a multiple of the
// library's rate.
#include "BenchRatio.h"

#include "CmpCryptMD5.h"

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr RTS_I32 kBlock = 16384;

std::vector<RTS_UI8> g_data(kBlock, 0x5A);

void BM_CryptMD5Calculate16k(benchmark::State &state)
{
    char text[CRYPT_MD5_TEXT_SIZE];
    for (auto _ : state) {
        CryptMD5Calculate(g_data.data(), kBlock, text, sizeof(text));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CryptMD5Calculate16k)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

/* Bytes per second of the "md5 ... <n>k" line of "openssl speed" (in 1000s of bytes). */
double LibraryRate()
{
    FILE *p = popen("openssl speed -seconds 1 -bytes 16384 -evp md5 2>/dev/null", "r");
    if (p == nullptr)
        return -1.0;
    double rate = -1.0;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        std::string l(buf);
        if (l.rfind("md5", 0) != 0)
            continue;
        std::istringstream s(l);
        std::string tok, last;
        while (s >> tok)
            last = tok;
        if (!last.empty() && last.back() == 'k')
            rate = std::stod(last.substr(0, last.size() - 1)) * 1000.0;
    }
    pclose(p);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    const double before = LibraryRate();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double after = LibraryRate();
    const double library = before > 0 && after > 0 ? (before + after) / 2 : -1.0;
    const double us = reporter.Time("BM_CryptMD5Calculate16k/repeats:3");
    const double ours = us > 0 ? kBlock * 1e6 / us : -1.0;
    if (ours > 0 && library > 0)
        printf("%-44s %.2fx the library's rate (%.0f vs %.0f bytes per second)\n", "CryptMD5Calculate, 16 KiB", ours / library,
               ours, library);
    else
        printf("%-44s not measured\n", "CryptMD5Calculate, 16 KiB");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
