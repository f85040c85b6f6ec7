// Verification against the certificate store: 1,000 leaves issued by an intermediate CA (root in
// the trusted level, intermediate in the store handle's chain list) verified one after another,
// against one `openssl verify -CAfile root.pem -untrusted inter.pem` over the same files in the same
// run, per certificate. Also reports a subject search in a level of 1,000 certificates.
#include "BenchRatio.h"
#include "BenchTempDir.h"
#include "CryptoComponentStart.h"

#include "CertStoreInternal.h"
#include "ComponentIds.h"
#include "CryptoApiInternal.h"
#include "SysCrypto.h"

#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds a small certificate hierarchy on disk, loads it into a certificate store and times chain
// verification and subject search there, with the openssl command line as the yardstick. main
// fills g_dir, g_store and g_leaves before the benchmarks run, and the benchmark bodies only read
// them. The leaf handles serve twice: as the input of the verification loop and as the contents of
// the level that is searched. The command line is timed before and after the benchmarks and
// averaged, so that a change in machine load weighs on both sides.
constexpr int kLeaves = 1000;

std::string g_dir;
RTS_HANDLE g_store = RTS_INVALID_HANDLE;
std::vector<RTS_HANDLE> g_leaves;

/* root.pem, inter.pem and leaf0000.der/.pem .. leaf0999.der/.pem (EC P-256). */
bool MakeFiles()
{
    // The script's range(1000) is separate from kLeaves, so both must change together. The root
    // gets no issuer key, so "ikey or key" makes it sign itself; the leaves share one key, which
    // saves 999 key generations. The stream is a temporary that closes at the end of this
    // statement, so the script is complete on disk before python3 reads it.
    std::ofstream(g_dir + "/mk.py") << R"(
import datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)
def name(cn): return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def make(cn, issuer, ikey, ca, key):
    b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(issuer.subject if issuer else name(cn))
         .public_key(key.public_key()).serial_number(x509.random_serial_number()).not_valid_before(now - day)
         .not_valid_after(now + 30 * day).add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return b.sign(ikey or key, hashes.SHA256())
rk = ec.generate_private_key(ec.SECP256R1()); root = make('Root', None, None, True, rk)
ik = ec.generate_private_key(ec.SECP256R1()); inter = make('Inter', root, rk, True, ik)
open('root.pem', 'wb').write(root.public_bytes(serialization.Encoding.PEM))
open('inter.pem', 'wb').write(inter.public_bytes(serialization.Encoding.PEM))
open('inter.der', 'wb').write(inter.public_bytes(serialization.Encoding.DER))
open('root.der', 'wb').write(root.public_bytes(serialization.Encoding.DER))
lk = ec.generate_private_key(ec.SECP256R1())
for i in range(1000):
    c = make('Leaf %04d' % i, inter, ik, False, lk)
    open('leaf%04d.der' % i, 'wb').write(c.public_bytes(serialization.Encoding.DER))
    open('leaf%04d.pem' % i, 'wb').write(c.public_bytes(serialization.Encoding.PEM))
)";
    return system(("cd '" + g_dir + "' && /usr/bin/python3 mk.py").c_str()) == 0;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

RTS_HANDLE Parse(const std::string &file)
{
    // The byte string below points into this buffer without owning it, so the buffer has to live
    // until the parser returns. The caller gets the handle and closes it with X509CertClose.
    std::string bytes = ReadFile(g_dir + "/" + file);
    RtsByteString bs = {static_cast<RTS_UI32>(bytes.size()), static_cast<RTS_UI32>(bytes.size()),
                        reinterpret_cast<RTS_UI8 *>(bytes.data()), 0};
    RTS_RESULT r = ERR_FAILED;
    return X509ParseCertificate(&bs, X509_FORMAT_DER, &r);
}

/* Microseconds per certificate of one `openssl verify` over all leaves; negative when it failed. */
double OpensslVerifyPerCert()
{
    // One process takes all leaves, so its start-up cost is spread over 1,000 certificates. Each
    // name adds 13 characters, about 13,000 in total, well below the 128 KiB that Linux allows for
    // the single argument that system() hands to the shell.
    std::string cmd = "cd '" + g_dir + "' && openssl verify -CAfile root.pem -untrusted inter.pem";
    for (int i = 0; i < kLeaves; i++) {
        char name[32];
        snprintf(name, sizeof(name), " leaf%04d.pem", i);
        cmd += name;
    }
    cmd += " > verify.out 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = system(cmd.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0)
        return -1.0;
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / kLeaves;
}

void BM_X509CertVerify3_1000(benchmark::State &state)
{
    // One iteration covers all leaves, so the reported milliseconds are for 1,000 certificates,
    // and main divides by kLeaves.
    for (auto _ : state) {
        for (RTS_HANDLE h : g_leaves)
            if (X509CertVerify3(g_store, h, 0, X509_VERIFY_FLAG_NO_PARTIAL_CHAIN) != ERR_OK)
                state.SkipWithError("verification failed");
    }
}
BENCHMARK(BM_X509CertVerify3_1000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SubjectSearchIn1000(benchmark::State &state)
{
    X509CertNameEntry entry = {};
    RtsOIDCreate("2.5.4.3", &entry.oid);
    char value[] = "Leaf 0999";
    entry.pszValue = value;
    X509CertNameList subject = {1, &entry};
    X509CertSearchFilter filters[2] = {};
    filters[0].ui16Type = X509_SEARCH_TRUST_LEVEL;
    filters[0].value.ui16TrustLevel = X509_TRUST_LEVEL_QUARANTINE;
    filters[1].ui16Type = X509_SEARCH_SUBJECT;
    filters[1].value.pSubject = &subject;
    for (auto _ : state) {
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreSearchGetFirst3(g_store, filters, 2, &r);
        if (h == RTS_INVALID_HANDLE)
            state.SkipWithError("not found");
        // Closing inside the loop keeps handles from piling up over the iterations; its cost is
        // part of the measured time.
        X509CertClose(h);
    }
}
BENCHMARK(BM_SubjectSearchIn1000)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    BenchTempDir dir("bench_cert_");
    if (!dir.Ok())
        return 1;
    g_dir = dir.Path();
    if (!MakeFiles() || !bench_crypto::Start())
        return 1;
    RTS_RESULT r = ERR_FAILED;
    g_store = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    RTS_HANDLE root = Parse("root.der"), inter = Parse("inter.der");
    if (X509CertStoreAddCert(g_store, RTS_INVALID_HANDLE, root, X509_TRUST_LEVEL_TRUSTED) != ERR_OK ||
        X509CertStoreAddCert(g_store, RTS_INVALID_HANDLE, inter, X509_TRUST_LEVEL_CHAIN) != ERR_OK)
        return 1;
    for (int i = 0; i < kLeaves; i++) {
        char name[32];
        snprintf(name, sizeof(name), "leaf%04d.der", i);
        g_leaves.push_back(Parse(name));
        /* the same certificates fill the quarantine level for the search */
        X509CertStoreAddCert(g_store, RTS_INVALID_HANDLE, g_leaves.back(), X509_TRUST_LEVEL_QUARANTINE);
    }

    const double before = OpensslVerifyPerCert();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double after = OpensslVerifyPerCert();

    // The lookup needs the full reported name, including the suffix that Repetitions(3) adds. At
    // 80 ms per iteration the result is 80 * 1000 / 1000 = 80 us.
    const double ours = reporter.Time("BM_X509CertVerify3_1000/repeats:3") * 1000.0 / kLeaves; /* ms per 1000 -> us each */
    // One failed command-line run discards the average: 40 and 44 give 42, but -1 and 44 give -1
    // and the output says not measured.
    const double cli = before > 0 && after > 0 ? (before + after) / 2 : -1.0;
    if (ours > 0 && cli > 0)
        printf("%-56s %8.2fx the time of the baseline (%.1f us vs %.1f us per certificate)\n",
               "X509CertVerify3 vs openssl verify, per certificate", ours / cli, ours, cli);
    else
        printf("X509CertVerify3 vs openssl verify: not measured\n");
    const double search = reporter.Time("BM_SubjectSearchIn1000/repeats:3");
    if (search > 0)
        printf("%-56s %8.1f us\n", "Subject search in 1,000 certificates", search);

    // Teardown reverses the set-up: certificate handles first, then the store, then the component
    // that serves both.
    for (RTS_HANDLE h : g_leaves)
        X509CertClose(h);
    X509CertClose(root);
    X509CertClose(inter);
    X509CertStoreClose(g_store);
    bench_crypto::Stop();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
