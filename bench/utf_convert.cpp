// UTF-8 -> UTF-16 -> UTF-8 round trip of 1 MiB of mixed text: the kernel's converters against
// glibc iconv in the same run. Prints converter time / iconv time (<= 1: at least iconv's speed).
#include <benchmark/benchmark.h>
#include "BenchRatio.h"
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CMUtils.h"

namespace {

// The text is built on the first call and kept until the program ends, so both benchmarks convert
// the same bytes and neither timed loop pays for building them.
const std::string &Text()
{
    static const std::string text = [] {
        // Covers UTF-8 sequences of one to four bytes; the four-byte one becomes a surrogate pair
        // in UTF-16. The literal is split after \xB0 and \x9C because a hex escape takes in all
        // hex digits that follow, so the C and the b would become part of it.
        const char *line = "Sensor 12 reads 23.5 \xC2\xB0" "C, \xC3\x9C" "berlauf 4 \xE2\x82\xAC, pump ok \xF0\x9F\x98\x80 "
                           "\xE6\x97\xA5\xE6\x9C\xAC plain ASCII words make up most of a log line.\n";
        std::string s;
        while (s.size() < (1u << 20))
            s += line;
        return s;
    }();
    return text;
}

void BM_CMUtlRoundTrip(benchmark::State &state)
{
    const std::string &in = Text();
    // One unit per input byte is enough: up to three bytes give one UTF-16 unit, four bytes give
    // two. The extra element is for the terminating zero.
    std::vector<RTS_WCHAR> wide(in.size() + 1);
    std::vector<char> out(in.size() + 1);
    for (auto _ : state) {
        if (CMUtlUtf8ToW(in.c_str(), in.size() + 1, wide.data(), wide.size()) != ERR_OK ||
            CMUtlWToUtf8(wide.data(), wide.size(), out.data(), out.size()) != ERR_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Compared outside the timed loop, terminating zero included; this sees the output of the last
    // pass.
    if (std::memcmp(out.data(), in.c_str(), in.size() + 1) != 0)
        state.SkipWithError("round trip differs");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_IconvRoundTrip(benchmark::State &state)
{
    const std::string &in = Text();
    std::vector<char> wide((in.size() + 1) * 2);
    std::vector<char> out(in.size() + 1);
    // The byte order is named so that iconv writes no byte order mark, which would come back as
    // extra bytes.
    iconv_t toWide = iconv_open("UTF-16LE", "UTF-8");
    iconv_t toNarrow = iconv_open("UTF-8", "UTF-16LE");
    if (toWide == (iconv_t)-1 || toNarrow == (iconv_t)-1) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    size_t outLen = 0;
    for (auto _ : state) {
        // iconv moves the pointers and counts down the sizes it is given, so each pass sets them
        // afresh.
        char *src = const_cast<char *>(in.data());
        size_t srcLeft = in.size();
        char *dst = wide.data();
        size_t dstLeft = wide.size();
        if (iconv(toWide, &src, &srcLeft, &dst, &dstLeft) == (size_t)-1) {
            state.SkipWithError("iconv to UTF-16 failed");
            break;
        }
        char *wsrc = wide.data();
        size_t wLeft = wide.size() - dstLeft;
        char *odst = out.data();
        size_t oLeft = out.size();
        if (iconv(toNarrow, &wsrc, &wLeft, &odst, &oLeft) == (size_t)-1) {
            state.SkipWithError("iconv to UTF-8 failed");
            break;
        }
        // No terminating zero is converted here, so the length has to be checked as well as the
        // bytes.
        outLen = out.size() - oLeft;
        benchmark::DoNotOptimize(out.data());
    }
    if (outLen != in.size() || std::memcmp(out.data(), in.data(), in.size()) != 0)
        state.SkipWithError("round trip differs");
    iconv_close(toWide);
    iconv_close(toNarrow);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

BENCHMARK(BM_IconvRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CMUtlRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("CMUtl / iconv, UTF-8 -> UTF-16 -> UTF-8 of 1 MiB", "BM_CMUtlRoundTrip", "BM_IconvRoundTrip");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
