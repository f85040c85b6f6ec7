// Name-service replies: the check and the conversion to the third node-information form against
// memcpy of the same reply (aim: at least 2 million replies per second). Prints the ratio of the
// same run.
#include "BenchRatio.h"

#include "CmpNameServiceClient.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// Builds one name-service reply byte by byte and times checking plus converting it against a plain
// copy. Put16 stores 16-bit values low byte first, so 0xC280 becomes 80 C2; PutName and Reply
// build on it to give 127 bytes. Each benchmark makes its own reply before its loop, and main
// turns the two times into a ratio and a rate.
void Put16(std::vector<RTS_UI8> &b, RTS_UI16 v)
{
    b.push_back(static_cast<RTS_UI8>(v & 0xFF));
    b.push_back(static_cast<RTS_UI8>(v >> 8));
}

// Each character becomes a 16-bit unit and a zero unit closes the name, so the 8 characters of
// "the make" take 18 bytes. The cast to unsigned keeps characters above 0x7F from being
// sign-extended.
void PutName(std::vector<RTS_UI8> &b, const char *s)
{
    for (; *s; s++)
        Put16(b, static_cast<RTS_UI8>(*s));
    Put16(b, 0);
}

/* A version 0x0400 reply: one parent word, three names, a serial number and two extra bytes. */
std::vector<RTS_UI8> Reply()
{
    std::vector<RTS_UI8> b;
    Put16(b, 0xC280);
    Put16(b, 0x0400);
    b.insert(b.end(), {1, 0, 0, 0});
    Put16(b, 0x1234);
    b.push_back(0x56);
    b.push_back(0);
    Put16(b, 1);
    // The three name lengths count characters without the closing zero and have to match the
    // strings passed to PutName below: 10, 12 and 8.
    Put16(b, 10);
    Put16(b, 12);
    Put16(b, 8);
    b.insert(b.end(), 12, 0x11);
    b.insert(b.end(), 4, 0x22);
    // Length of the serial number, then the number of extra bytes after its closing zero.
    b.push_back(8);
    b.push_back(2);
    b.push_back(0x77);
    b.insert(b.end(), 9, 0);
    Put16(b, 0x0100);
    PutName(b, "controller");
    PutName(b, "device model");
    PutName(b, "the make");
    b.insert(b.end(), {'S', 'N', '0', '0', '0', '0', '4', '2', 0, 0xAA, 0xBB});
    return b;
}

void BM_CheckAndConvert(benchmark::State &state)
{
    std::vector<RTS_UI8> reply = Reply();
    const RTS_UI16 node[2] = {0x0100, 0x0200};
    alignas(8) RTS_UI8 out[NS_INFO_BUFFER];
    for (auto _ : state) {
        benchmark::DoNotOptimize(reply.data());
        NS_REPLY decoded;
        if (NSReadReply(reply.data(), static_cast<RTS_UI32>(reply.size()), &decoded) != ERR_OK) {
            state.SkipWithError("reply refused");
            break;
        }
        RTS_UI32 n = NSConvertReply(decoded, 3, node, 2, out, sizeof(out));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CheckAndConvert);

void BM_MemcpyReply(benchmark::State &state)
{
    std::vector<RTS_UI8> reply = Reply();
    alignas(8) RTS_UI8 out[NS_INFO_BUFFER];
    for (auto _ : state) {
        benchmark::DoNotOptimize(reply.data());
        memcpy(out, reply.data(), reply.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyReply);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ns = reporter.Time("BM_CheckAndConvert");
    const double r = reporter.Ratio("BM_CheckAndConvert", "BM_MemcpyReply");
    // 1e3 / ns turns nanoseconds per reply into millions of replies per second: 500 ns gives 2.
    if (r >= 0 && ns > 0)
        printf("%-40s %.2fx the time of the baseline (%.2f million replies per second, aim 2)\n",
               "reply check + third form / memcpy", r, 1e3 / ns);
    benchmark::Shutdown();
    return reporter.ExitCode();
}
