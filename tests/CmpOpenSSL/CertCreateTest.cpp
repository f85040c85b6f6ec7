// Own key material: self-signed certificates land in the own level with their key file, carry the
// described extensions in order and a random serial, and satisfy the command line and
// python3-cryptography; signing requests come back as DER or PEM that `openssl req -verify` takes;
// key lengths outside the limits are refused before a key is made; jobs complete once in
// "X509AsyncTask".
#include "CryptoApiFixture.h"
#include "CertDescFixture.h"
#include "CertPkiFixture.h"
#include "CM.h"
#include "CmpAsyncMgr.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTaskInternal.h"
#include "SysMem.h"
#include "FreshProcess.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

std::string Resolved(const char *pszDir)
{
    char path[512] = {};
    return SysFileGetPath2(pszDir, SYSFILE_PATHKIND_FULL, path, sizeof(path)) == ERR_OK ? path : "";
}

// Counts the regular files directly in the directory. A missing directory, or the empty string
// that Resolved returns on failure, counts as 0, so a number taken before the first key file
// exists still serves as the base for a later + 1.
size_t FilesIn(const std::string &dir)
{
    size_t n = 0;
    if (std::filesystem::is_directory(dir))
        for (const auto &e : std::filesystem::directory_iterator(dir))
            n += e.is_regular_file() ? 1 : 0;
    return n;
}

// dir_ is shared by the suite, while the store is opened for each test. TearDown empties the own
// level because tests expect exactly their own certificates there, or none at all. Key files are
// not counted that way: their number is compared with one taken beforehand.
class CertCreate : public CryptoApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certcreate";
        mkdir(dir_.c_str(), 0700);
    }
    void SetUp() override
    {
        CryptoApiTest::SetUp();
        RTS_RESULT r = ERR_FAILED;
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
    }
    void TearDown() override
    {
        EmptyLevel(store_, X509_TRUST_LEVEL_OWN);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    /* Writes the handle's certificate as "<stem>.der" and "<stem>.pem". */
    void Save(RTS_HANDLE h, const std::string &stem)
    {
        Out der(8192);
        ASSERT_EQ(X509CertGetBinary(h, X509_FORMAT_DER, &der.bs), ERR_OK);
        const Bytes b = der.Content();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // openssl converts it.
        std::ofstream(dir_ + "/" + stem + ".der", std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
        Sh(dir_, "openssl x509 -inform DER -in " + stem + ".der -out " + stem + ".pem");
    }
    /* What python3-cryptography reads: serial bytes, basic constraints, SAN values, key size. */
    static std::string PyDescribe(const std::string &stem)
    {
        // The serial is measured as DER stores it, with room for a sign bit: 0x7f has 7 bits and
        // gives 15 // 8 = 1 byte, while 0x80 has 8 bits and gives 16 // 8 = 2. The getattr call
        // takes the value of an alternative name where it has one and otherwise prints the object
        // itself.
        std::ofstream(dir_ + "/describe.py") << R"(
import sys
from cryptography import x509
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
bc = c.extensions.get_extension_for_class(x509.BasicConstraints)
print('serialbytes=%d' % ((c.serial_number.bit_length() + 8) // 8))
print('ca=%s pathlen=%s critical=%s' % (bc.value.ca, bc.value.path_length, bc.critical))
print('subject=%s' % c.subject.rfc4514_string())
print('keybits=%d' % c.public_key().key_size)
try:
    san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    print('san=' + ','.join(str(getattr(g, 'value', g)) for g in san))
except x509.ExtensionNotFound:
    print('san=none')
)";
        return Sh(dir_, "/usr/bin/python3 describe.py " + stem + ".der");
    }
    /* Extension headings of `openssl x509 -text`, in order. */
    static std::vector<std::string> Extensions(const std::string &stem)
    {
        std::vector<std::string> out;
        std::istringstream text(Sh(dir_, "openssl x509 -inform DER -in " + stem + ".der -noout -text"));
        for (std::string line; std::getline(text, line);) {
            const size_t at = line.find("X509v3 ");
            // Keeps what follows the 7 characters of "X509v3 ", so "X509v3 Key Usage: critical"
            // becomes "Key Usage: critical". The title line of the extension list is skipped.
            // openssl ends a heading that is not critical with a blank, and the expected lists
            // keep that blank.
            if (at != std::string::npos && line.find(':') != std::string::npos && line.find("X509v3 extensions") == std::string::npos)
                out.push_back(line.substr(at + 7));
        }
        return out;
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
};

TEST_F(CertCreate, SelfSignedIntoTheOwnLevelWithItsKey)
{
    Desc d;
    d.Subject(kOidO, "Beta").Subject(kOidCN, "Alpha").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT);
    d.ExtUsage(kOidServerAuth).ExtUsage(kOidClientAuth).Valid(-1, 365);
    // Four names are given and three are expected back: the entry of type 3 is dropped without
    // making the call fail.
    d.AltText(X509_ALTNAME_DNS, "dev.example").AltText(3, "left out").AltIp(127, 0, 0, 1).AltText(X509_ALTNAME_URI, "urn:dev:1");
    const size_t keysBefore = FilesIn(Resolved(CRYPTO_KEY_DIR));
    RTS_RESULT r = ERR_FAILED;
    // A key length of 0 selects the default, which the keybits check below expects to be 2048.
    RTS_HANDLE h = X509CertCreateSelfSigned(store_, 0, &d.info, 0, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    Save(h, "ss");
    const std::string tp = Fingerprint(dir_, "ss.pem");
    EXPECT_EQ(ListThumbprints(X509_TRUST_LEVEL_OWN), std::vector<std::string>{tp});
    EXPECT_TRUE(std::filesystem::exists(Resolved(X509_DIR_OWN_CERT) + "/" + tp + ".der"));
    // The certificate file is named by thumbprint and the key file by key id, so the two files are
    // linked through the public key and not by a common file name.
    EXPECT_TRUE(std::filesystem::exists(Resolved(CRYPTO_KEY_DIR) + "/" + KeyIdHex(dir_, "ss.pem") + ".key"));
    EXPECT_EQ(FilesIn(Resolved(CRYPTO_KEY_DIR)), keysBefore + 1);
    RtsCryptoKey key = {};
    EXPECT_EQ(X509CertGetPrivateKey(store_, h, &key), ERR_OK) << "the handle has its private key";
    X509CertKeyClose(&key);

    EXPECT_EQ(Extensions("ss"), (std::vector<std::string>{"Key Usage: critical", "Extended Key Usage: critical",
                                                          "Subject Alternative Name: ", "Basic Constraints: critical"}));
    bool ok = false;
    Sh(dir_, "openssl verify -CAfile ss.pem ss.pem", &ok);
    EXPECT_TRUE(ok);
    const std::string py = PyDescribe("ss");
    EXPECT_NE(py.find("ca=False pathlen=None critical=True"), std::string::npos) << py;
    // RFC 4514 text lists the name from the last entry to the first, so O, which was added before
    // CN, is read after it.
    EXPECT_NE(py.find("subject=CN=Alpha,O=Beta"), std::string::npos) << py;
    EXPECT_NE(py.find("san=dev.example,127.0.0.1,urn:dev:1"), std::string::npos) << py;
    EXPECT_NE(py.find("keybits=2048"), std::string::npos) << py;
    const size_t at = py.find("serialbytes=");
    ASSERT_NE(at, std::string::npos);
    // Skips the 12 characters of "serialbytes=". RFC 5280 limits a serial to 20 bytes; a 160-bit
    // value with its top bit set would need 21.
    const int serialBytes = atoi(py.c_str() + at + 12);
    EXPECT_TRUE(serialBytes >= 1 && serialBytes <= 20) << py;
    const std::string text = Sh(dir_, "openssl x509 -in ss.pem -noout -serial -issuer -subject");
    EXPECT_EQ(text.find("serial=00\n"), std::string::npos) << text;

    /* a second certificate of the same description has another serial */
    RTS_HANDLE h2 = X509CertCreateSelfSigned(store_, 0, &d.info, 0, &r);
    ASSERT_EQ(r, ERR_OK);
    Save(h2, "ss2");
    EXPECT_NE(Sh(dir_, "openssl x509 -in ss.pem -noout -serial"), Sh(dir_, "openssl x509 -in ss2.pem -noout -serial"));
    X509CertClose(h2);
    X509CertClose(h);
}

TEST_F(CertCreate, CaFlagAndEmptyDescription)
{
    Desc ca;
    ca.Subject(kOidCN, "Own CA").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE).Valid(-1, 30);
    RTS_RESULT r = ERR_FAILED;
    // The 1 asks for a CA certificate. The description names only digital signature, so
    // certificate signing, path length 0 and both key identifiers checked below are added by the
    // call.
    RTS_HANDLE h = X509CertCreateSelfSignedInternal(store_, 0, &ca.info, 2048, 1, &r);
    ASSERT_EQ(r, ERR_OK);
    Save(h, "ca");
    EXPECT_EQ(Extensions("ca"), (std::vector<std::string>{"Key Usage: critical", "Basic Constraints: critical",
                                                          "Subject Key Identifier: ", "Authority Key Identifier: "}));
    const std::string text = Sh(dir_, "openssl x509 -in ca.pem -noout -text");
    EXPECT_NE(text.find("Digital Signature, Certificate Sign"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
    std::string keyId = KeyIdHex(dir_, "ca.pem");
    std::string ski;
    const size_t at = text.find("Subject Key Identifier:");
    // Starts on the line after the heading and keeps only hex digits, in lower case, so "AB:CD"
    // becomes "abcd" and can be compared with the key id.
    for (size_t i = text.find('\n', at) + 1; i < text.size() && text[i] != '\n'; i++)
        if (isxdigit(static_cast<unsigned char>(text[i])))
            ski += static_cast<char>(tolower(text[i]));
    EXPECT_EQ(ski, keyId);
    X509CertClose(h);

    Desc empty;
    empty.Subject(kOidCN, "Bare").Valid(-1, 30);
    h = X509CertCreateSelfSigned(store_, 0, &empty.info, 2048, &r);
    ASSERT_EQ(r, ERR_OK);
    Save(h, "bare");
    // With no usages and no alternative names in the description, basic constraints are the only
    // extension left, and they are written even though the certificate is no CA.
    EXPECT_EQ(Extensions("bare"), std::vector<std::string>{"Basic Constraints: critical"});
    EXPECT_NE(PyDescribe("bare").find("ca=False pathlen=None"), std::string::npos);
    X509CertClose(h);
}

TEST_F(CertCreate, RefusedBeforeAKeyIsMade)
{
    Desc d;
    d.Subject(kOidCN, "Refused").Valid(0, 1);
    const size_t keysBefore = FilesIn(Resolved(CRYPTO_KEY_DIR));
    // 16385 is one above the upper limit, and 1024 is well below the lower one. Each round makes
    // two calls that must both log the line, hence the before + 2.
    const struct {
        RTS_UI32 bits;
        const char *line;
    } lengths[] = {{1024, "The minimum size of new created private keys is 2048 bits."},
                   {16385, "The maximum size of new created private keys is 16384 bits."}};
    for (const auto &l : lengths) {
        const int before = CountLines(l.line);
        RTS_RESULT r = ERR_FAILED;
        EXPECT_EQ(X509CertCreateSelfSigned(store_, 0, &d.info, l.bits, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_PARAMETER) << l.bits;
        Out csr(4096);
        EXPECT_EQ(X509CertCreateCSR(store_, 0, &d.info, l.bits, X509_FORMAT_DER, &csr.bs), ERR_PARAMETER);
        EXPECT_EQ(CountLines(l.line), before + 2) << l.bits;
    }
    EXPECT_EQ(FilesIn(Resolved(CRYPTO_KEY_DIR)), keysBefore);
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(X509CertCreateSelfSigned(RTS_INVALID_HANDLE, 0, &d.info, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertCreateSelfSigned(store_, 0, nullptr, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_TRUE(ListThumbprints(X509_TRUST_LEVEL_OWN).empty());
}

TEST_F(CertCreate, SigningRequestsAsDerAndPem)
{
    Desc d;
    d.Subject(kOidO, "Beta").Subject(kOidCN, "Requester").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE).ExtUsage(kOidClientAuth);
    d.AltText(X509_ALTNAME_DNS, "req.example");
    for (RTS_UI16 enc : {X509_FORMAT_DER, X509_FORMAT_PEM}) {
        RtsByteString out = {};
        ASSERT_EQ(X509CertCreateCSR(store_, 0, &d.info, 2048, enc, &out), ERR_OK);
        const std::string file = enc == X509_FORMAT_DER ? "req.der" : "req.pem";
        std::ofstream(dir_ + "/" + file, std::ios::binary).write(reinterpret_cast<const char *>(out.pByData), out.ui32Len);
        if (enc == X509_FORMAT_PEM) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.pByData), 35), "-----BEGIN CERTIFICATE REQUEST-----");
        }
        bool ok = false;
        const std::string text =
            Sh(dir_, std::string("openssl req -verify -noout -text -inform ") + (enc == X509_FORMAT_DER ? "DER" : "PEM") + " -in " + file + " 2>&1", &ok);
        EXPECT_TRUE(ok) << text;
        EXPECT_NE(text.find("Requester"), std::string::npos) << text;
        // In a request the alternative names are marked critical, while the self-signed
        // certificate above carries them without that mark. Basic constraints must not appear in a
        // request.
        EXPECT_NE(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos) << text;
        EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
        CryptoRtsByteStringExit(&out);
    }
    EXPECT_TRUE(ListThumbprints(X509_TRUST_LEVEL_OWN).empty()) << "a request is not stored";
    RtsByteString out = {};
    // out is given a 16-byte buffer first, so the null pointer and zero length below show that the
    // failing call released it.
    CryptoRtsByteStringInit3(&out, 16, nullptr, 1);
    EXPECT_EQ(X509CertCreateCSR(store_, 0, &d.info, 2048, 2, &out), ERR_PARAMETER);
    EXPECT_EQ(out.pByData, nullptr) << "out released";
    EXPECT_EQ(out.ui32Len, 0u);
    EXPECT_EQ(X509CertCreateCSR(RTS_INVALID_HANDLE, 0, &d.info, 2048, 0, &out), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertCreateCSR(store_, 0, &d.info, 2048, 0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(X509CertCreateCSR(store_, 0, nullptr, 2048, 0, &out), ERR_PARAMETER);
}

/* ---- Jobs, in a process of their own with the job manager's worker tasks ---- */

RTS_RESULT SafeTaskSettings(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    // Only the two realtime priority keys are answered with ERR_OK, and their value is 0. For
    // every other key the caller's default is written and ERR_FAILED returned.
    const std::string key = pszKey;
    *piValue = key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End" ? 0 : iDefault;
    return key == "OSPriority.Realtime.Base" || key == "OSPriority.Realtime.End" ? ERR_OK : ERR_FAILED;
}

// Carries one job's result from the worker task to the waiting test. The object is a local of the
// scenario and is passed as user data, so it must outlive the job. seen and task are plain fields:
// they are written before calls is raised and read after Wait has seen it raised, and that order
// around the atomic makes them visible to the other thread.
struct Completion {
    std::atomic<int> calls{0};
    X509AsyncResult seen = {};
    std::string task;
    static RTS_RESULT Done(X509AsyncResult *p)
    {
        auto *self = static_cast<Completion *>(p->pUserData);
        self->seen = *p;
        RTS_HANDLE hTask = RTS_INVALID_HANDLE;
        RTS_RESULT r = ERR_OK;
        if (SysTaskGetCurrent(&hTask) == ERR_OK) {
            const char *name = SysTaskGetName(hTask, &r);
            self->task = name != nullptr ? name : "";
        }
        self->calls++;
        return ERR_OK;
    }
    bool Wait()
    {
        // Waits about 600 times 50 ms = 30 s for the first call. Both a missing call and a second
        // one make the result false.
        for (int i = 0; i < 600 && calls == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* a second call would show now */
        return calls == 1;
    }
};

// Runs in a process of its own, because it changes the working directory, replaces the global
// settings hook and starts worker tasks, which would otherwise affect the other tests. Each block
// has its own Completion, so calls is counted per job.
SCENARIO(CertJobs)
{
    TempDir tmp("certjobs");
    SCHECK(!tmp.Dir().empty() && chdir(tmp.Dir().c_str()) == 0);
    tmp.Write("Gateway.cfg", "[SysFile]\nFilePath=" + tmp.Dir() + "\n");
    COMPONENT_INIT_RECORD rec = {};
    SCHECK(CmpSettings__Entry(&rec) == ERR_OK && SettgSetDatabaseName(tmp.Path("Gateway.cfg").c_str()) == ERR_OK);
    SCHECK(SysFileLoadPathTables() == ERR_OK && SysFileBlacklistCreate() == ERR_OK);
    StartRuntime();
    g_pfSysTaskGetIntSetting = SafeTaskSettings;
    SysExcept__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    COMPONENT_INIT_RECORD cm = {};
    CM__Entry(&cm);
    cm.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    COMPONENT_INIT_RECORD async = {};
    CmpAsyncMgr__Entry(&async);
    async.pfHookFunction(CH_INIT2, 0, 0);
    async.pfHookFunction(CH_INIT3, 0, 0);
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);

    Desc d;
    d.Subject(kOidCN, "Job").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE).Valid(-1, 30);
    {
        Completion c;
        // ERR_PENDING says only that the job was accepted; the outcome is in the result passed to
        // the completion. The new certificate handle arrives in pObject, and the receiver closes
        // it.
        SCHECK_EQ(X509CertCreateSelfSignedAsync(hStore, 0, &d.info, 2048, &c, Completion::Done), ERR_PENDING);
        SCHECK(c.Wait());
        SCHECK_EQ(c.seen.ui32Kind, 1u);
        SCHECK_EQ(c.seen.result, ERR_OK);
        SCHECK(c.seen.pObject != RTS_INVALID_HANDLE);
        SCHECK(c.task == X509_ASYNC_TASK_NAME);
        SCHECK_EQ(ListThumbprints(X509_TRUST_LEVEL_OWN).size(), 1u);
        SCHECK_EQ(X509CertClose(c.seen.pObject), ERR_OK);
    }
    {
        Completion c;
        RtsByteString out = {};
        SCHECK_EQ(X509CertCreateCSRAsync(hStore, 0, &d.info, 77, 2048, X509_FORMAT_PEM, &out, &c, Completion::Done), ERR_PENDING);
        SCHECK(c.Wait());
        SCHECK_EQ(c.seen.ui32Kind, 2u);
        SCHECK_EQ(c.seen.result, ERR_OK);
        // The request job hands back the address of the caller's own out, so that variable must
        // stay alive until the completion has run.
        SCHECK(c.seen.pObject == &out);
        SCHECK(out.ui32Len > 35 && memcmp(out.pByData, "-----BEGIN CERTIFICATE REQUEST-----", 35) == 0);
        SCHECK(c.task == X509_ASYNC_TASK_NAME);
        CryptoRtsByteStringExit(&out);
    }
    {
        /* parameter errors reach the caller through the completion only */
        Completion c;
        SCHECK_EQ(X509CertCreateSelfSignedAsync(RTS_INVALID_HANDLE, 0, &d.info, 2048, &c, Completion::Done), ERR_PENDING);
        SCHECK(c.Wait());
        SCHECK_EQ(c.seen.ui32Kind, 1u);
        SCHECK_EQ(c.seen.result, ERR_INVALID_HANDLE);
        SCHECK(c.seen.pObject == RTS_INVALID_HANDLE);
    }
    {
        /* Diffie-Hellman parameters are not made here yet: the job says so */
        Completion c;
        // Built by hand and started directly. The scenario never frees the job, and the leak count
        // at the end must still be 0, so its memory passes to the started code.
        auto *job = static_cast<X509AsyncJob *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, sizeof(X509AsyncJob), &r));
        memset(job, 0, sizeof(*job));
        job->ui32Kind = X509_ASYNC_KIND_DH_PARAMS;
        job->u1.dh.ui32PrimeBits = 2048;
        job->completion.pUserData = &c;
        job->pfCompletion = Completion::Done;
        SCHECK_EQ(X509AsyncJobStart(job), ERR_PENDING);
        SCHECK(c.Wait());
        SCHECK_EQ(c.seen.ui32Kind, 0u);
        SCHECK_EQ(c.seen.result, ERR_NOT_SUPPORTED);
    }
    SCHECK_EQ(X509CertStoreClose(hStore), ERR_OK);
    async.pfHookFunction(CH_EXIT_TASKS, 0, 0);
    /* without a job manager the start reports the manager's error and calls nothing */
    async.pfHookFunction(CH_EXIT3, 0, 0);
    async.pfHookFunction(CH_EXIT2, 0, 0);
    {
        Completion c;
        // hStore is closed by now, but the start does not judge the store, as the invalid-handle
        // job above shows with its ERR_PENDING. The error comes from the job manager that was shut
        // down.
        SCHECK(X509CertCreateSelfSignedAsync(hStore, 0, &d.info, 2048, &c, Completion::Done) != ERR_PENDING);
        // Wait is not used, since it would spend 30 s on a call that must not come; 100 ms give a
        // stray one time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SCHECK_EQ(c.calls.load(), 0);
    }
    SCHECK_EQ(TakeDown(), ERR_OK);
    SysTask__HookFunction(CH_EXIT3, 0, 0);
    SCHECK_EQ(PoolLeaks(), 0);
    SCENARIO_END();
}

TEST(CertCreateJobs, CompleteOnceInTheWorkerTask)
{
    // Only the exit status is checked here, so the scenario's output is attached to tell which of
    // its checks failed.
    ScenarioOutcome o = RunScenario("CertJobs", {}, 180);
    EXPECT_EQ(o.status, 0) << o.output;
}

} // namespace
