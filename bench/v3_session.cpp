// The V3 connection's identification exchange (request built, canned in-process transport, reply
// parsed) against copying its request and reply bytes, and login with the encrypted password
// against one bare RSA-OAEP encryption of the 60-byte block, in the same run.
#include "BenchRatio.h"
#include "CryptoComponentStart.h"

#include "CryptoApi.h"
#include "PLCComBase3.h"
#include "V3CannedConnection.h"

#include <string.h>

#include <functional>
#include <vector>

namespace {

using namespace bench_v3;

// Filled by main before any benchmark runs. The login reply carries this PEM text and g_public is
// imported from the same bytes, so both sides of the login ratio are given the same key.
Bytes g_pem;
RtsCryptoKey g_public = {};

Bytes IdentReply()
{
    return Reply(1, 1, [](BTAG_WRITER *w) {
        Bytes t1 = U32(0x1006);
        Bytes id = U32(0x10060001), ver = U32(0x03050F0A);
        t1.insert(t1.end(), id.begin(), id.end());
        t1.insert(t1.end(), ver.begin(), ver.end());
        Tag(w, 1, t1);
        Tag(w, 2, Name("BenchDevice"));
        Tag(w, 3, Name("BenchVendor"));
        Tag(w, 4, Name("bench-node"));
        Tag(w, 6, U32(0x03051100));
        Tag(w, 7, U32(0x21));
        Tag(w, 8, {4, 0});
        Tag(w, 9, {6, 0, 'S', 'N', '-', '1', '2', '3'});
        Tag(w, 10, {1, 0, 192, 0, 2, 1, 255, 255, 255, 0});
    });
}

void BM_Identification(benchmark::State &state)
{
    // Reply and connection are built before the loop, so only Identify is timed. The key 1 matches
    // the second argument of Reply in IdentReply.
    CannedConnection c(&kCannedConfig, {{1, {IdentReply()}}});
    for (auto _ : state) {
        if (c.Identify() != 0)
            state.SkipWithError("identification failed");
    }
}
// Repetitions(3) adds "/repeats:3" to the reported name. main looks results up by that name, so a
// new count must be changed there too.
BENCHMARK(BM_Identification)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_IdentificationCopies(benchmark::State &state)
{
    CannedConnection c(&kCannedConfig, {{1, {IdentReply()}}});
    // This untimed exchange has to come first: Request() and lastRequest then describe the request
    // copied below.
    c.Identify();
    Bytes reply = IdentReply();
    std::vector<RTS_UI8> request(c.Request(), c.Request() + c.lastRequest);
    // Both copies start at offset 0, so the reply overwrites the request. DoNotOptimize and
    // ClobberMemory keep the compiler from dropping copies whose result is not read.
    Bytes out(reply.size() + request.size());
    for (auto _ : state) {
        memcpy(out.data(), request.data(), request.size());
        benchmark::DoNotOptimize(out.data());
        memcpy(out.data(), reply.data(), reply.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IdentificationCopies)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_LoginEncrypted(benchmark::State &state)
{
    Bytes challenge(32, 0x5C);
    Bytes step1 = Reply(1, 2, [&](BTAG_WRITER *w) {
        Tag(w, 39, g_pem);
        Tag(w, 38, challenge);
        BTagWriterStartTag(w, PLCCOM3_TAG_LOGIN_RESULT, 4, 0);
        Tag(w, 32, {10, 0});
        BTagWriterEndTag(w, PLCCOM3_TAG_LOGIN_RESULT);
    });
    Bytes step2 = Reply(1, 2, [&](BTAG_WRITER *w) {
        BTagWriterStartTag(w, PLCCOM3_TAG_LOGIN_RESULT, 4, 0);
        Tag(w, 32, {0, 0});
        BTagWriterEndTag(w, PLCCOM3_TAG_LOGIN_RESULT);
    });
    // The replies are listed in the order of the exchange: step1 brings key and challenge with 10
    // in tag 32, step2 has 0 there.
    CannedConnection c(&kCannedConfig, {{2, {step1, step2}}});
    c.Method(2);
    for (auto _ : state) {
        if (c.Login() != 0)
            state.SkipWithError("login failed");
    }
}
BENCHMARK(BM_LoginEncrypted)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_RsaOaep60(benchmark::State &state)
{
    RTS_RESULT r = ERR_OK;
    RTS_CRYPTO_ALGORITHM h = CryptoGetAlgorithmById(RTSCRYPTO_RSA_OAEP_SHA256, &r);
    // With the 2048-bit key, OAEP with SHA-256 takes at most 256 - 2*32 - 2 = 190 bytes, so 60 fit
    // in one encryption. The ciphertext is 256 bytes, within the 512 of out.
    Bytes block(60, 0x41), out(512);
    RtsByteString plain = {60, 60, block.data(), 0};
    for (auto _ : state) {
        // Set up anew in each pass, so the length starts at 0 and the capacity at 512 whatever the
        // previous call left here.
        RtsByteString cipher = {0, static_cast<RTS_UI32>(out.size()), out.data(), 0};
        if (CryptoAsymmetricEncrypt(h, &plain, &g_public, &cipher) != ERR_OK)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RsaOaep60)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    if (!bench_crypto::Start())
        return 1;
    RTS_RESULT r = ERR_OK;
    RtsCryptoKey pair = {};
    if (CryptoGenerateAsymmetricKeyPair(CryptoGetAlgorithmById(RTSCRYPTO_RSA_OAEP_SHA256, &r), 2048, &pair, 1) != ERR_OK)
        return 1;
    g_pem.resize(4096);
    RtsByteString pem = {0, static_cast<RTS_UI32>(g_pem.size()), g_pem.data(), 0};
    if (CryptoExportAsymmetricKey(&pair, 1, 0, &pem) != ERR_OK)
        return 1;
    // The export leaves the written length in ui32Len. Trimming to it keeps the unused rest of the
    // 4096 bytes out of the import and the login reply.
    g_pem.resize(pem.ui32Len);
    RtsByteString in = {pem.ui32Len, pem.ui32Len, g_pem.data(), 0};
    if (CryptoImportAsymmetricKey(&in, 1, 0, &g_public) != ERR_OK)
        return 1;

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("identification exchange vs copying its bytes", "BM_Identification/repeats:3",
                        "BM_IdentificationCopies/repeats:3");
    reporter.PrintRatio("login with encrypted password vs one RSA-OAEP", "BM_LoginEncrypted/repeats:3",
                        "BM_RsaOaep60/repeats:3");
    // The keys are released after the last benchmark that uses them and before the crypto
    // components stop.
    CryptoKeyExit(&g_public);
    CryptoKeyExit(&pair);
    bench_crypto::Stop();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
