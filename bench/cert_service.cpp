// The certificate online service listing 30 certificates of one trust level in one request
// (group 34, service 5: each certificate's DER and thumbprint into the reply), against the bare walk
// of the same level copying each certificate's DER into a flat buffer. Prints the time of the
// listing and the ratio.
#include "BenchRatio.h"

#include "X509CertService.h"
#include "ComponentIds.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSecurityManager.h"
#include "SysCrypto.h"

#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds a store of self-signed certificates and times the listing service on it by calling its
// handler directly, with no network in between. main makes the files in a new temporary directory,
// starts the component, adds the certificates and encodes the request once; this order is needed
// because the store exists only after the service has started. The handler writes its reply into a
// global buffer and reports the size through a finish callback. The baseline walks the same store
// and trust level through the store's own calls.
constexpr int kCerts = 30;
constexpr RTS_UI32 kReplyCapacity = 64 * 1024;

std::string g_dir;
// The handler is given the part after the header, so the room for the header stays free in front
// of the reply content.
alignas(4) RTS_UI8 g_reply[SERVICE_HEADER_SIZE + kReplyCapacity];
RTS_UI32 g_replySize = 0;
std::vector<RTS_UI8> g_request;

RTS_RESULT BenchEntropy(RTS_HANDLE, RTS_UI8 *buf, RTS_UI32 size, RTS_UI64 *bits)
{
    // An error (-1) and a short read both differ from the size asked for and fail. On success 8
    // bits are reported per byte, so 32 bytes count as 256 bits.
    if (getrandom(buf, size, 0) != static_cast<ssize_t>(size))
        return ERR_FAILED;
    *bits = 8u * size;
    return ERR_OK;
}
ISysCryptoEntropy s_entropy = {nullptr, BenchEntropy};
CRYPTO_PROVIDER s_provider = {sizeof(CRYPTO_PROVIDER), CMPID_SysCrypto, &s_entropy, 16, 0x03051500u, 1};

// Takes the place of sending the reply: it keeps only the size, which the benchmark checks, as the
// content already lies in g_reply.
RTS_RESULT CaptureFinish(RTS_UI32, RTS_UI8 *, RTS_UI32 size)
{
    g_replySize = size;
    return ERR_OK;
}

bool StartComponent()
{
    /* what the component needs around it: pools, the logger, events and the settings registry */
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2})
        CmpLog__HookFunction(hook, 0, 0);
    CmpEventMgr__HookFunction(CH_INIT, 0, 0);
    CmpSecurityManager__HookFunction(CH_INIT, 0, 0);
    COMPONENT_INIT_RECORD rec = {};
    // The entry call, the first hook and the provider registration run in this order, and the
    // first failure stops the rest. The provider is thus registered before the later init hooks
    // run.
    if (CmpOpenSSL__Entry(&rec) != ERR_OK || CmpOpenSSL__HookFunction(CH_INIT, 0, 0) != ERR_OK ||
        CryptoRegisterProvider(&s_provider) != ERR_OK)
        return false;
    for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3})
        if (CmpOpenSSL__HookFunction(hook, 0, 0) != ERR_OK)
            return false;
    /* the service as the layer-7 server would run it, its reply captured here */
    g_x509SrvImports.pfFinish = CaptureFinish;
    // Evaluated left to right: the service is initialised only when the component is operational,
    // and its store is asked for only after that.
    return CmpOpenSSLGetState() == CMPOPENSSL_STATE_OPERATIONAL && X509SrvInit() == ERR_OK && X509SrvStore() != RTS_INVALID_HANDLE;
}

void StopComponent()
{
    // Takes the phases down in the reverse order of start-up.
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2, CH_EXIT})
        CmpOpenSSL__HookFunction(hook, 0, 0);
}

/* cert00.der .. cert29.der (EC P-256, self-signed) made by the command line. */
bool MakeFiles()
{
    // seq -w pads the numbers to 00 to 29, which is what %02d in AddCerts expects. The 29 is fixed
    // in this text, so a change of kCerts needs one here as well. The first certificate that fails
    // ends the loop with exit code 1.
    const std::string cmd = "cd '" + g_dir + "' && for i in $(seq -w 0 29); do openssl req -x509 -newkey ec -pkeyopt "
                            "ec_paramgen_curve:P-256 -nodes -keyout k$i.pem -out c$i.pem -subj \"/CN=Bench $i\" -days 30 "
                            ">/dev/null 2>&1 && openssl x509 -in c$i.pem -outform DER -out cert$i.der || exit 1; done";
    return system(cmd.c_str()) == 0;
}

bool AddCerts()
{
    for (int i = 0; i < kCerts; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/cert%02d.der", i);
        std::ifstream f(g_dir + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        std::string bytes = s.str();
        RtsByteString bs = {static_cast<RTS_UI32>(bytes.size()), static_cast<RTS_UI32>(bytes.size()),
                            reinterpret_cast<RTS_UI8 *>(bytes.data()), 0};
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&bs, X509_FORMAT_DER, &r);
        // The level must be the one that BuildRequest and the bare walk ask for; otherwise both
        // would find nothing.
        r = X509CertStoreAddCert(X509SrvStore(), RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_UNTRUSTED);
        // Closed before the result is checked, so the handle is also released when adding fails.
        X509CertClose(h);
        if (r != ERR_OK)
            return false;
    }
    return true;
}

void BuildRequest()
{
    alignas(4) RTS_UI8 buf[SERVICE_HEADER_SIZE + 64];
    BTAG_WRITER w;
    BTagWriterInit(&w, buf, sizeof(buf));
    RTS_UI32 level = X509_TRUST_LEVEL_UNTRUSTED;
    BTagWriteSingleTag(&w, X509SRV_TAG_TRUST_LEVEL, BTAG_ALIGN_4, 1, &level, sizeof(level));
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    BTagWriterFinish(&w, &p, &n);
    g_request.assign(buf, buf + n);
}

void BM_ListThirtyCertificates(benchmark::State &state)
{
    SERVICE_HEADER h = {};
    h.usProtocolId = SERVICE_HEADER_PROTOCOL_ID;
    h.usHeaderSize = SERVICE_HEADER_TAIL_SIZE;
    h.usServiceGroup = X509SRV_SERVICE_GROUP;
    h.usServiceId = X509SRV_LIST_CERTS;
    h.ulSessionId = 1;
    h.ulContentSize = static_cast<RTS_UI32>(g_request.size());
    std::vector<RTS_UI8> request;
    for (auto _ : state) {
        request = g_request; /* the reader may not change it, but a server hands over its own buffer */
        // Besides the return code the reply size is checked: fewer than 30 * 300 = 9000 bytes
        // cannot be a full listing.
        if (X509SrvHandler(7, &h, request.data(), static_cast<RTS_UI32>(request.size()), g_reply + SERVICE_HEADER_SIZE,
                           kReplyCapacity) != ERR_OK ||
            g_replySize < kCerts * 300u)
            state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListThirtyCertificates)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

/* The same walk of the level without the service: each certificate's DER copied out. */
void BM_BareWalkThirty(benchmark::State &state)
{
    std::vector<RTS_UI8> flat(kReplyCapacity);
    for (auto _ : state) {
        RTS_RESULT r = ERR_OK;
        RTS_UI32 used = 0;
        int n = 0;
        for (RTS_HANDLE c = X509CertStoreGetFirstCert(X509SrvStore(), RTS_INVALID_HANDLE, X509_TRUST_LEVEL_UNTRUSTED, &r);
             c != RTS_INVALID_HANDLE; n++) {
            // Offers the free rest of the buffer with a length of 0. After a first certificate of
            // 400 bytes, for example, the next is written at offset 400 with 65136 bytes left.
            RtsByteString out = {0, kReplyCapacity - used, flat.data() + used, 0};
            X509CertGetBinary(c, X509_FORMAT_DER, &out);
            used += out.ui32Len;
            // The next handle is fetched while the current one is still open, since the current
            // one marks the position in the store.
            RTS_HANDLE next = X509CertStoreGetNextCert(X509SrvStore(), RTS_INVALID_HANDLE, c, &r);
            X509CertClose(c);
            c = next;
        }
        if (n != kCerts)
            state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(flat.data());
    }
}
BENCHMARK(BM_BareWalkThirty)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char tmpl[] = "/tmp/bench_certsrv_XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
        return 1;
    g_dir = tmpl;
    if (!MakeFiles() || !StartComponent() || !AddCerts()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    BuildRequest();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Repetitions(3) adds /repeats:3 to the name. The benchmark is registered in microseconds,
    // which the printed unit relies on.
    const double listing = reporter.Time("BM_ListThirtyCertificates/repeats:3");
    if (listing > 0)
        printf("%-56s %8.1f us\n", "group 34 service 5, listing of 30 certificates", listing);
    reporter.PrintRatio("service 5 listing of 30 / bare walk of the level", "BM_ListThirtyCertificates/repeats:3",
                        "BM_BareWalkThirty/repeats:3");
    // The service goes first, as it was started on top of the component.
    X509SrvExit();
    StopComponent();
    system(("rm -rf '" + g_dir + "'").c_str());
    return reporter.ExitCode();
}
