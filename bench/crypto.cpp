// The crypto API against the library's own speed test started in the same run: AES-128-CBC and
// SHA-256 over 16 KiB blocks, RSA-2048 PSS signatures. Prints each rate as a multiple of the
// library's rate ("openssl speed" measures CPU time, so do we). Runs in a temporary folder of its own.
#include "BenchRatio.h"
#include "BenchTempDir.h"
#include "CryptoComponentStart.h"

#include "ComponentModel.h"
#include "CryptoApiInternal.h"
#include "OpenSSLInternal.h"
#include "ComponentIds.h"
#include "SysCrypto.h"

#include <stdio.h>
#include <sys/random.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr RTS_UI32 kBlock = 16384;

std::vector<RTS_UI8> g_plain(kBlock, 0x5A);
std::vector<RTS_UI8> g_out(kBlock + 64);
RtsCryptoKey g_rsa = {};

RTS_CRYPTO_ALGORITHM Algo(RTS_UI32 id)
{
    RTS_RESULT r;
    return CryptoGetAlgorithmById(id, &r);
}

void BM_AesCbc16k(benchmark::State &state)
{
    std::vector<RTS_UI8> keyBytes(16, 1), ivBytes(16, 2);
    RtsCryptoKey key = {};
    key.value.byteString = {16, 16, keyBytes.data(), 0};
    RtsByteString iv = {16, 16, ivBytes.data(), 0};
    RtsByteString in = {kBlock, kBlock, g_plain.data(), 0};
    RTS_CRYPTO_ALGORITHM h = Algo(RTSCRYPTO_AES_128_CBC);
    for (auto _ : state) {
        RtsByteString out = {0, static_cast<RTS_UI32>(g_out.size()), g_out.data(), 0};
        if (CryptoSymmetricEncrypt(h, &in, &key, &iv, 0, &out) != ERR_OK)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(g_out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_AesCbc16k)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_Sha256_16k(benchmark::State &state)
{
    RtsByteString in = {kBlock, kBlock, g_plain.data(), 0};
    RTS_CRYPTO_ALGORITHM h = Algo(RTSCRYPTO_SHA256);
    for (auto _ : state) {
        RtsByteString out = {0, 32, g_out.data(), 0};
        if (CryptoGenerateHash(h, &in, &out) != ERR_OK)
            state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(g_out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Sha256_16k)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_RsaPssSign2048(benchmark::State &state)
{
    RtsByteString in = {36, 36, g_plain.data(), 0};
    RTS_CRYPTO_ALGORITHM h = Algo(RTSCRYPTO_RSA_PSS_SHA256);
    for (auto _ : state) {
        RtsByteString out = {0, 256, g_out.data(), 0};
        if (CryptoSignatureGenerate(h, &in, &g_rsa, &out) != ERR_OK)
            state.SkipWithError("signature failed");
        benchmark::DoNotOptimize(g_out.data());
    }
}
BENCHMARK(BM_RsaPssSign2048)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

/* Runs "openssl speed" and returns the lines it printed. */
std::vector<std::string> Speed(const std::string &args)
{
    std::vector<std::string> lines;
    std::string cmd = "openssl speed -seconds 1 " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return lines;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        lines.emplace_back(buf);
    pclose(p);
    return lines;
}

/* Bytes per second of a cipher or digest line ("<name> ... <n>k", in 1000s of bytes). */
double SpeedBytes(const std::vector<std::string> &lines, const std::string &name)
{
    for (const std::string &l : lines) {
        if (l.rfind(name, 0) != 0)
            continue;
        std::istringstream s(l);
        std::string tok, last;
        while (s >> tok)
            last = tok;
        if (!last.empty() && last.back() == 'k')
            return std::stod(last.substr(0, last.size() - 1)) * 1000.0;
    }
    return -1.0;
}

/* Signatures per second of the "rsa 2048 bits <sign s> <verify s> <sign/s> <verify/s>" line. */
double SpeedSigns(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines) {
        if (l.rfind("rsa 2048 bits", 0) != 0)
            continue;
        std::istringstream s(l);
        std::string rsa, bits, word, signTime, verifyTime, signs;
        s >> rsa >> bits >> word >> signTime >> verifyTime >> signs;
        return std::stod(signs);
    }
    return -1.0;
}

void PrintRate(const char *label, double ours, double library)
{
    if (ours > 0 && library > 0)
        printf("%-44s %.2fx the library's rate (%.0f vs %.0f per second)\n", label, ours / library, ours, library);
    else
        printf("%-44s not measured\n", label);
}

} // namespace

int main(int argc, char **argv)
{
    /* The component writes its certificate store and settings into the working directory. */
    BenchTempDir dir("bench_crypto_");
    if (!dir.Ok() || !bench_crypto::Start())
        return 1;
    if (CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTO_RSA_PSS_SHA256), 2048, &g_rsa, 0) != ERR_OK)
        return 1;

    /* the library's rates before and after our runs, averaged, so that a change of the machine's
       load during the run weighs on both sides */
    auto library = [] {
        return std::vector<double>{SpeedBytes(Speed("-bytes 16384 -evp aes-128-cbc"), "AES-128-CBC"),
                                   SpeedBytes(Speed("-bytes 16384 -evp sha256"), "sha256"), SpeedSigns(Speed("rsa2048"))};
    };
    const std::vector<double> before = library();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::vector<double> after = library();
    auto mean = [&](size_t i) { return before[i] > 0 && after[i] > 0 ? (before[i] + after[i]) / 2 : -1.0; };
    const double aes = mean(0), sha = mean(1), rsa = mean(2);

    auto perSecond = [&](const char *name, double units) {
        double us = reporter.Time(name);
        return us > 0 ? units * 1e6 / us : -1.0;
    };
    PrintRate("AES-128-CBC, 16 KiB, bytes", perSecond("BM_AesCbc16k/repeats:3", kBlock), aes);
    PrintRate("SHA-256, 16 KiB, bytes", perSecond("BM_Sha256_16k/repeats:3", kBlock), sha);
    PrintRate("RSA-2048 signatures (PSS here, v1.5 there)", perSecond("BM_RsaPssSign2048/repeats:3", 1), rsa);

    CryptoKeyExit(&g_rsa);
    bench_crypto::Stop();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
