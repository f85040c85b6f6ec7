// Adding, removing and walking the store in the running component: files named by the thumbprint,
// ascending order, one event per change, 18 for a second add, the chain list of a store handle,
// a file that cannot be written or deleted (the list follows the disk), and walks running while
// another task adds and removes.
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

struct Changes {
    static inline std::vector<int> levels;
    static void Seen(EVENT_PARAM *p)
    {
        if (p != nullptr && p->EventId == X509CERTSTORE_EVT_CHANGED && p->CmpIdProvider == CMPID_CmpOpenSSL)
            levels.push_back(*static_cast<RTS_I16 *>(p->pParameter));
    }
};

class CertStoreChanges : public CryptoApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certchanges";
        mkdir(dir_.c_str(), 0700);
        for (const char *n : {"c1", "c2", "c3"})
            ASSERT_TRUE(MakeCert(dir_, n, std::string("/CN=") + n));
    }
    void SetUp() override
    {
        CryptoApiTest::SetUp();
        RTS_RESULT r = ERR_FAILED;
        store_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
        hChanged_ = EventOpen(X509CERTSTORE_EVT_CHANGED, CMPID_CmpOpenSSL, &r);
        ASSERT_EQ(r, ERR_OK);
        EventRegisterCallbackFunction(hChanged_, Changes::Seen, 0);
        Changes::levels.clear();
    }
    void TearDown() override
    {
        EventUnregisterCallbackFunction(hChanged_, Changes::Seen);
        EventClose(hChanged_);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    static RTS_HANDLE Parse(const std::string &stem)
    {
        In der(ReadBytes(dir_ + "/" + stem + ".der"));
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
        EXPECT_EQ(r, ERR_OK);
        return h;
    }
    static std::string TrustedFile(const std::string &stem)
    {
        char path[512] = {};
        EXPECT_EQ(SysFileGetPath2(X509_DIR_TRUSTED_CERT, SYSFILE_PATHKIND_FULL, path, sizeof(path)), ERR_OK);
        return std::string(path) + "/" + Fingerprint(dir_, stem + ".pem") + ".der";
    }
    /* Thumbprints of the trusted level as the walk yields them. */
    std::vector<std::string> Walk()
    {
        std::vector<std::string> out;
        RTS_RESULT r = ERR_OK;
        for (RTS_HANDLE h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_TRUSTED, &r);
             h != RTS_INVALID_HANDLE;) {
            char tp[41];
            EXPECT_EQ(X509CertGetThumbprintString(h, sizeof(tp), tp), ERR_OK);
            out.push_back(tp);
            RTS_HANDLE next = X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, h, &r);
            X509CertClose(h);
            h = next;
        }
        EXPECT_EQ(r, ERR_NO_OBJECT);
        return out;
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    RTS_HANDLE hChanged_ = RTS_INVALID_HANDLE;
};

TEST_F(CertStoreChanges, AddWalkAndRemoveFollowTheDisk)
{
    RTS_HANDLE c[3] = {Parse("c1"), Parse("c2"), Parse("c3")};
    std::vector<std::string> tps;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, c[i], X509_TRUST_LEVEL_TRUSTED), ERR_OK);
        tps.push_back(Fingerprint(dir_, "c" + std::to_string(i + 1) + ".pem"));
    }
    EXPECT_EQ(ReadBytes(TrustedFile("c1")), ReadBytes(dir_ + "/c1.der"));
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, c[0], X509_TRUST_LEVEL_TRUSTED), ERR_DUPLICATE);
    for (X509TrustLevel bad : {0, 5, 7})
        EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, c[0], bad), ERR_PARAMETER) << bad;
    EXPECT_EQ(X509CertStoreAddCert(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, c[0], 2), ERR_INVALID_HANDLE);
    EXPECT_EQ(Walk(), Sorted(tps));
    EXPECT_EQ(Changes::levels, (std::vector<int>{2, 2, 2}));

    ASSERT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, c[1], 0), ERR_OK);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, c[1], 0), ERR_FAILED); /* now level 5 */
    EXPECT_FALSE(std::filesystem::exists(TrustedFile("c2")));
    EXPECT_EQ(Walk(), Sorted({tps[0], tps[2]}));
    EXPECT_EQ(Changes::levels, (std::vector<int>{2, 2, 2, 2}));

    /* the chain list of the store handle */
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, c[1], X509_TRUST_LEVEL_CHAIN), ERR_OK);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, c[1], 0), ERR_OK);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, c[1], 0), ERR_NO_OBJECT);

    for (RTS_HANDLE h : {c[0], c[2]})
        EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
    EXPECT_TRUE(Walk().empty());
    for (RTS_HANDLE h : c)
        EXPECT_EQ(X509CertClose(h), ERR_OK);
}

TEST_F(CertStoreChanges, AFileThatCannotBeWrittenOrDeletedKeepsListAndDiskAlike)
{
    RTS_HANDLE h = Parse("c1");
    const std::string file = TrustedFile("c1");
    /* a directory where the file would go: the add fails and the certificate is not listed */
    std::filesystem::create_directories(file + "/blocker");
    EXPECT_NE(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_TRUSTED), ERR_OK);
    EXPECT_TRUE(Walk().empty());
    EXPECT_TRUE(Changes::levels.empty());
    std::filesystem::remove_all(file);
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_TRUSTED), ERR_OK); /* not 18 */

    /* a file that cannot be deleted: the removal fails and the certificate stays listed */
    std::filesystem::remove(file);
    std::filesystem::create_directories(file + "/blocker");
    EXPECT_NE(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
    EXPECT_EQ(Walk().size(), 1u);
    std::filesystem::remove_all(file);
    /* a file that is already gone does not stop the removal */
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
    EXPECT_TRUE(Walk().empty());
    EXPECT_EQ(X509CertClose(h), ERR_OK);
}

TEST_F(CertStoreChanges, WalksWhileAnotherTaskAddsAndRemoves)
{
    RTS_HANDLE c[3] = {Parse("c1"), Parse("c2"), Parse("c3")};
    const std::string stays = Fingerprint(dir_, "c1.pem");
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, c[0], X509_TRUST_LEVEL_TRUSTED), ERR_OK);
    std::thread writer([&] {
        for (int i = 0; i < 200; i++) {
            RTS_HANDLE h = c[1 + i % 2];
            EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_TRUSTED), ERR_OK);
            EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
        }
    });
    for (int i = 0; i < 200; i++) {
        /* the certificate that stays is met exactly once, also when the one before it is removed
           during the walk; a walk is not one snapshot, so it may meet both changing certificates
           (one before its removal, the other after its add), always in ascending order */
        const auto seen = Walk();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), stays), 1);
        EXPECT_LE(seen.size(), 3u);
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()), seen.end());
    }
    writer.join();
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, c[0], 0), ERR_OK);
    for (RTS_HANDLE h : c)
        EXPECT_EQ(X509CertClose(h), ERR_OK);
}

} // namespace

namespace {

TEST_F(CertStoreChanges, CrlImportInDerOrPemListedOnlyWhenWritten)
{
    ASSERT_TRUE(MakeCrl(dir_, "c1", "crl1"));
    ASSERT_TRUE(MakeCrl(dir_, "c2", "crl2"));
    const int before = sk_X509_CRL_num(X509CertStoreCrlList());
    EXPECT_EQ(X509CertStoreAddCRL(store_, RTS_INVALID_HANDLE, (dir_ + "/crl1.der").c_str()), ERR_OK);
    EXPECT_EQ(X509CertStoreAddCRL(store_, RTS_INVALID_HANDLE, (dir_ + "/crl1.pem").c_str()), ERR_DUPLICATE);
    EXPECT_EQ(X509CertStoreAddCRL(store_, RTS_INVALID_HANDLE, (dir_ + "/c1.pem").c_str()), 72u);
    EXPECT_EQ(X509CertStoreAddCRL(store_, RTS_INVALID_HANDLE, (dir_ + "/absent.crl").c_str()), 72u);
    EXPECT_EQ(X509CertStoreAddCRL(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, (dir_ + "/crl2.pem").c_str()), ERR_INVALID_HANDLE);
    EXPECT_EQ(sk_X509_CRL_num(X509CertStoreCrlList()), before + 1);
    char crlDir[512] = {};
    ASSERT_EQ(SysFileGetPath2(X509_DIR_TRUSTED_CRL, SYSFILE_PATHKIND_FULL, crlDir, sizeof(crlDir)), ERR_OK);
    const std::string digest = Sh(dir_, "openssl dgst -sha1 -r crl1.der").substr(0, 40);
    EXPECT_EQ(ReadBytes(std::string(crlDir) + "/" + digest + ".crl"), ReadBytes(dir_ + "/crl1.der"));

    /* a CRL whose file cannot be written is not listed, and the import says so */
    const std::string blocked = std::string(crlDir) + "/" + Sh(dir_, "openssl dgst -sha1 -r crl2.der").substr(0, 40) + ".crl";
    std::filesystem::create_directories(blocked + "/blocker");
    EXPECT_NE(X509CertStoreAddCRL(store_, RTS_INVALID_HANDLE, (dir_ + "/crl2.pem").c_str()), ERR_OK);
    EXPECT_EQ(sk_X509_CRL_num(X509CertStoreCrlList()), before + 1);
    std::filesystem::remove_all(blocked);
    EXPECT_EQ(X509CertStoreAddCRL(store_, RTS_INVALID_HANDLE, (dir_ + "/crl2.pem").c_str()), ERR_OK);
    EXPECT_EQ(sk_X509_CRL_num(X509CertStoreCrlList()), before + 2);
}

} // namespace
