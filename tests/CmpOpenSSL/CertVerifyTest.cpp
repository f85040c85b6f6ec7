// Verification against the store agrees with `openssl verify` on a table of chains, trust levels
// and CRLs; failed verifications put the certificate into quarantine once; the verify callback
// answers with the store's verdict but never accepts a certificate used for a wrong purpose.
#include "CryptoApiFixture.h"
#include "CertPkiFixture.h"
#include "FreshProcess.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

struct Events {
    static inline std::vector<int> levels;
    static inline std::mutex lock; /* events come from every task that changes the store */
    static void Seen(EVENT_PARAM *p)
    {
        std::lock_guard<std::mutex> g(lock);
        if (p != nullptr && p->EventId == X509CERTSTORE_EVT_CHANGED && p->CmpIdProvider == CMPID_CmpOpenSSL)
            levels.push_back(*static_cast<RTS_I16 *>(p->pParameter));
    }
};

class CertVerify : public CryptoApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certverify";
        mkdir(dir_.c_str(), 0700);
        ASSERT_TRUE(MakePki(dir_));
    }
    void SetUp() override
    {
        CryptoApiTest::SetUp();
        RTS_RESULT r = ERR_FAILED;
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
        hChanged_ = EventOpen(X509CERTSTORE_EVT_CHANGED, CMPID_CmpOpenSSL, &r);
        EventRegisterCallbackFunction(hChanged_, Events::Seen, 0);
        Clean();
        Events::levels.clear();
    }
    void TearDown() override
    {
        Clean();
        EventUnregisterCallbackFunction(hChanged_, Events::Seen);
        EventClose(hChanged_);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    void Clean()
    {
        for (X509TrustLevel l : {X509_TRUST_LEVEL_UNTRUSTED, X509_TRUST_LEVEL_TRUSTED, X509_TRUST_LEVEL_QUARANTINE})
            EmptyLevel(store_, l);
        ForgetCrls();
    }
    static RTS_HANDLE Parse(const std::string &stem)
    {
        In der(ReadBytes(dir_ + "/" + stem + ".der"));
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
        EXPECT_EQ(r, ERR_OK) << stem;
        return h;
    }
    void Add(RTS_HANDLE hStore, const std::string &stem, X509TrustLevel level)
    {
        RTS_HANDLE h = Parse(stem);
        EXPECT_EQ(X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, h, level), ERR_OK) << stem;
        X509CertClose(h);
    }
    static bool InLevel(const std::string &stem, X509TrustLevel level)
    {
        for (const auto &tp : ListThumbprints(level))
            if (tp == Fingerprint(dir_, stem + ".pem"))
                return true;
        return false;
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    RTS_HANDLE hChanged_ = RTS_INVALID_HANDLE;
};

struct VerifyCase {
    const char *what;
    std::vector<std::string> trusted, chain, untrusted, crls;
    std::string leaf;
    RTS_UI32 flags;
    RTS_RESULT expect;
    std::string cli; /* the same question to `openssl verify`, or "" */
    int cliError;    /* what it answers */
};

TEST_F(CertVerify, AgreesWithTheCommandLineOnATable)
{
    const std::string chain = "-CAfile root.pem -untrusted inter.pem ";
    const std::vector<VerifyCase> cases = {
        {"trusted leaf is its own anchor", {"leaf"}, {}, {}, {}, "leaf", 0, 0, "-partial_chain -CAfile leaf.pem leaf.pem", 0},
        {"without partial chain it needs its root", {"leaf"}, {}, {}, {}, "leaf", 0x2, 1811, "-CAfile leaf.pem leaf.pem", 20},
        {"root trusted, intermediate in the chain list", {"root"}, {"inter"}, {}, {}, "leaf", 0x2, 0, chain + "leaf.pem", 0},
        {"intermediate missing", {"root"}, {}, {}, {}, "leaf", 0x2, 1811, "-CAfile root.pem leaf.pem", 20},
        {"untrusted wins over trusted", {"leaf"}, {}, {"leaf"}, {}, "leaf", 0, 1818, "", 0},
        {"expired", {"root"}, {"inter"}, {}, {}, "expired", 0, 1801, "-partial_chain " + chain + "expired.pem", 10},
        {"revoked", {"root"}, {"inter"}, {}, {"root-crl", "inter-crl"}, "revoked", 0x1, 1814,
         "-partial_chain -crl_check_all -CRLfile root-crl.pem -CRLfile inter-crl.pem " + chain + "revoked.pem", 23},
        {"not revoked", {"root"}, {"inter"}, {}, {"root-crl", "inter-crl"}, "leaf", 0x1, 0,
         "-partial_chain -crl_check_all -CRLfile root-crl.pem -CRLfile inter-crl.pem " + chain + "leaf.pem", 0},
        {"the leaf's CRL missing", {"root"}, {"inter"}, {}, {}, "leaf", 0x1, 1794,
         "-partial_chain -crl_check_all " + chain + "leaf.pem", 3},
        {"the intermediate's CRL missing", {"root"}, {"inter"}, {}, {"inter-crl"}, "leaf", 0x1, 1848,
         "-partial_chain -crl_check_all -CRLfile inter-crl.pem " + chain + "leaf.pem", 3},
        {"no CRL consulted without the flag", {"root"}, {"inter"}, {}, {}, "revoked", 0, 0, "", 0},
        {"a self-signed certificate is never checked against CRLs", {"self"}, {}, {}, {}, "self", 0x1, 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r); /* a fresh chain list */
        for (const auto &s : c.trusted)
            Add(hStore, s, X509_TRUST_LEVEL_TRUSTED);
        for (const auto &s : c.chain)
            Add(hStore, s, X509_TRUST_LEVEL_CHAIN);
        for (const auto &s : c.untrusted)
            Add(hStore, s, X509_TRUST_LEVEL_UNTRUSTED);
        for (const auto &s : c.crls)
            EXPECT_EQ(X509CertStoreAddCRL(hStore, RTS_INVALID_HANDLE, (dir_ + "/" + s + ".der").c_str()), ERR_OK);
        RTS_HANDLE h = Parse(c.leaf);
        EXPECT_EQ(X509CertVerify3(hStore, h, 0, c.flags), c.expect);
        EXPECT_EQ(InLevel(c.leaf, X509_TRUST_LEVEL_QUARANTINE), c.expect != ERR_OK);
        if (!c.cli.empty()) {
            EXPECT_EQ(OpensslVerify(dir_, c.cli), c.cliError);
            if (c.expect != 1848) {
                EXPECT_EQ(X509CertMapVerifyError(c.cliError), c.expect);
            }
        }
        X509CertClose(h);
        EXPECT_EQ(X509CertStoreClose(hStore), ERR_OK);
        Clean();
    }
}

TEST_F(CertVerify, ExpiredGoesIntoQuarantineOnce)
{
    Add(store_, "root", X509_TRUST_LEVEL_TRUSTED);
    Add(store_, "inter", X509_TRUST_LEVEL_CHAIN);
    Events::levels.clear();
    RTS_HANDLE h = Parse("expired");
    EXPECT_EQ(X509CertVerify(store_, h), 1801u);
    char path[512] = {};
    ASSERT_EQ(SysFileGetPath2(X509_DIR_QUARANTINE, SYSFILE_PATHKIND_FULL, path, sizeof(path)), ERR_OK);
    const std::string file = std::string(path) + "/" + Fingerprint(dir_, "expired.pem") + ".der";
    EXPECT_EQ(ReadBytes(file), ReadBytes(dir_ + "/expired.der"));
    EXPECT_EQ(Events::levels, std::vector<int>{X509_TRUST_LEVEL_QUARANTINE});
    EXPECT_EQ(X509CertVerify2(store_, h, 0), 1801u);
    EXPECT_EQ(Events::levels.size(), 1u) << "no second store-changed event";
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(path))
        files += e.path().filename() == Fingerprint(dir_, "expired.pem") + ".der" ? 1 : 0;
    EXPECT_EQ(files, 1);
    X509CertClose(h);
}

TEST_F(CertVerify, TimeHandlesAndStore)
{
    Add(store_, "leaf", X509_TRUST_LEVEL_TRUSTED);
    RTS_HANDLE h = Parse("leaf");
    EXPECT_EQ(X509CertVerify2(store_, h, 1500), 1800u) << "second 1 of 1970 is before notBefore";
    EmptyLevel(store_, X509_TRUST_LEVEL_QUARANTINE);
    EXPECT_EQ(X509CertVerify3(store_, h, 0, 0), ERR_OK);
    EXPECT_EQ(X509CertVerify(store_, RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertVerify(RTS_INVALID_HANDLE, h), ERR_INVALID_HANDLE);
    X509CertClose(h);
    EXPECT_EQ(X509CertVerify(store_, h), ERR_INVALID_HANDLE) << "dead handle";
}

TEST_F(CertVerify, LibraryErrorNumbersMapOntoResults)
{
    const std::pair<int, RTS_RESULT> table[] = {{0, 0},       {1, 1847},    {2, 1793},  {3, 1794},  {9, 1800},  {10, 1801},
                                                {18, 1809},   {19, 1810},   {20, 1811}, {23, 1814}, {24, 1847}, {25, 1816},
                                                {27, 1818},   {49, 1840},   {50, 1845}, {51, 1841}, {54, 1844}, {55, 1847},
                                                {62, 1847},   {79, 1815},   {-1, 1847}};
    for (const auto &[n, expect] : table)
        EXPECT_EQ(X509CertMapVerifyError(n), expect) << n;
}

/* The callback inside a library verification such as a CMS signer check: the library's own store
   is empty, the store's trusted level decides; a wrong purpose is refused all the same. */
TEST_F(CertVerify, CallbackAnswersWithTheStoreButRefusesAWrongPurpose)
{
    Add(store_, "root", X509_TRUST_LEVEL_TRUSTED);
    auto verify = [&](const std::string &stem, int purpose, int *pError) {
        X509 *cert = nullptr;
        X509 *inter = nullptr;
        {
            const std::string a = ReadBytes(dir_ + "/" + stem + ".der"), b = ReadBytes(dir_ + "/inter.der");
            const unsigned char *p = reinterpret_cast<const unsigned char *>(a.data());
            cert = d2i_X509(nullptr, &p, static_cast<long>(a.size()));
            p = reinterpret_cast<const unsigned char *>(b.data());
            inter = d2i_X509(nullptr, &p, static_cast<long>(b.size()));
        }
        STACK_OF(X509) *untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, inter);
        X509_STORE *libStore = X509_STORE_new();
        X509_STORE_set_verify_cb(libStore, X509CertStoreVerifyCallback);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, libStore, cert, untrusted);
        X509_STORE_CTX_set_purpose(ctx, purpose);
        X509CertStoreSetThreadStore(store_);
        const int ok = X509_verify_cert(ctx);
        X509CertStoreSetThreadStore(RTS_INVALID_HANDLE);
        *pError = X509_STORE_CTX_get_error(ctx);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(libStore);
        sk_X509_pop_free(untrusted, X509_free);
        X509_free(cert);
        ERR_clear_error();
        return ok;
    };
    int err = 0;
    EXPECT_EQ(verify("leaf", X509_PURPOSE_SMIME_SIGN, &err), 1);
    EXPECT_FALSE(InLevel("leaf", X509_TRUST_LEVEL_QUARANTINE));
    EXPECT_NE(verify("server", X509_PURPOSE_SMIME_SIGN, &err), 1) << "serverAuth only is no signer";
    EXPECT_EQ(err, X509_V_ERR_INVALID_PURPOSE);
    EXPECT_EQ(verify("server", X509_PURPOSE_SSL_SERVER, &err), 1);
    /* the store refuses: error 50 and the leaf into the thread's store's quarantine */
    EmptyLevel(store_, X509_TRUST_LEVEL_TRUSTED);
    EXPECT_NE(verify("leaf", X509_PURPOSE_SMIME_SIGN, &err), 1);
    EXPECT_EQ(err, X509_V_ERR_APPLICATION_VERIFICATION);
    EXPECT_TRUE(InLevel("leaf", X509_TRUST_LEVEL_QUARANTINE));
    EXPECT_EQ(X509CertStoreVerifyCallback(1, nullptr), 0);
}

/* In a process of its own with the runtime's pool locking started, as in the running system. */
SCENARIO(VerifyWhileChanging)
{
    TempDir tmp("certverifyrace");
    SCHECK(!tmp.Dir().empty() && chdir(tmp.Dir().c_str()) == 0);
    tmp.Write("Gateway.cfg", "[SysFile]\nFilePath=" + tmp.Dir() + "\n");
    COMPONENT_INIT_RECORD rec = {};
    SCHECK(CmpSettings__Entry(&rec) == ERR_OK && SettgSetDatabaseName(tmp.Path("Gateway.cfg").c_str()) == ERR_OK);
    SCHECK(SysFileLoadPathTables() == ERR_OK && SysFileBlacklistCreate() == ERR_OK);
    StartRuntime();
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    SCHECK(MakePki(tmp.Dir()));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    auto parse = [&](const std::string &stem) {
        In der(ReadBytes(tmp.Dir() + "/" + stem + ".der"));
        return X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
    };
    RTS_HANDLE root = parse("root"), inter = parse("inter"), leaf = parse("leaf"), other = parse("self");
    SCHECK_EQ(X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, root, X509_TRUST_LEVEL_TRUSTED), ERR_OK);
    SCHECK_EQ(X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, inter, X509_TRUST_LEVEL_CHAIN), ERR_OK);
    std::atomic<bool> done{false};
    std::atomic<int> changeFailures{0};
    std::thread changer([&] {
        for (int i = 0; i < 1000; i++) {
            changeFailures += X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, other, X509_TRUST_LEVEL_TRUSTED) != ERR_OK;
            changeFailures += X509CertStoreRemoveCert(hStore, RTS_INVALID_HANDLE, other, 0) != ERR_OK;
        }
        done = true;
    });
    int runs = 0, wrong = 0;
    while (!done || runs == 0) {
        wrong += X509CertVerify3(hStore, leaf, 0, X509_VERIFY_FLAG_NO_PARTIAL_CHAIN | X509_VERIFY_FLAG_CHECK_CRL) != 1794;
        EmptyLevel(hStore, X509_TRUST_LEVEL_QUARANTINE);
        wrong += X509CertVerify3(hStore, leaf, 0, 0) != ERR_OK;
        runs++;
    }
    changer.join();
    SCHECK_EQ(changeFailures.load(), 0);
    SCHECK_EQ(wrong, 0);
    for (RTS_HANDLE h : {root, inter, leaf, other})
        X509CertClose(h);
    SCHECK_EQ(X509CertStoreClose(hStore), ERR_OK);
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCHECK_EQ(PoolLeaks(), 0);
    SCENARIO_END();
}

TEST(CertVerifyRace, VerificationsWhileAnotherTaskAddsAndRemoves)
{
    /* the limit only catches a hang: the thousand store changes take minutes on a loaded machine */
    ScenarioOutcome o = RunScenario("VerifyWhileChanging", {}, 540);
    EXPECT_EQ(o.status, 0) << o.output;
}

} // namespace
