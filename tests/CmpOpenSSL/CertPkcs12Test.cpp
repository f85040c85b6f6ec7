// PKCS#12 key stores: files of `openssl pkcs12 -export` (default and legacy encryption) import as
// own certificates with their key, broken ones give their own results, and exports read back with
// the command line and python3-cryptography; a key imported as not exportable leaves only through
// the backup export.
#include "CryptoApiFixture.h"
#include "CertPkiFixture.h"

#include <filesystem>

namespace {

std::string Resolved(const char *pszDir)
{
    char path[512] = {};
    // Gives the real path of a store directory for checks on the file system, or an empty string
    // if it cannot be resolved.
    return SysFileGetPath2(pszDir, SYSFILE_PATHKIND_FULL, path, sizeof(path)) == ERR_OK ? path : "";
}

// Key material is made once for the suite, while each test opens the store for itself and leaves
// the level of own certificates empty for the next one.
class CertPkcs12 : public CryptoApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certp12";
        mkdir(dir_.c_str(), 0700);
        bool ok = false;
        // The steps are chained with &&, so ok is false as soon as one of them fails. The two key
        // pairs are separate, which the mismatched file below relies on.
        Sh(dir_, "openssl req -x509 -newkey rsa:2048 -nodes -keyout own.key -out own.pem -subj '/CN=Own' -days 30 && "
                 "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj '/CN=Other' -days 30 && "
                 "openssl pkcs12 -export -inkey own.key -in own.pem -passout pass:secret -out own.p12 && "
                 "openssl pkcs12 -export -legacy -inkey other.key -in other.pem -passout pass:secret -out legacy.p12",
           &ok);
        ASSERT_TRUE(ok);
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before python3 runs it. It writes three odd files: own's key with the
        // certificate of other, a certificate without a key, and a key without a certificate.
        std::ofstream(dir_ + "/odd.py") << R"(
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs12
key = serialization.load_pem_private_key(open('own.key', 'rb').read(), None)
other = x509.load_pem_x509_certificate(open('other.pem', 'rb').read())
own = x509.load_pem_x509_certificate(open('own.pem', 'rb').read())
enc = serialization.BestAvailableEncryption(b'secret')
open('foreign.p12', 'wb').write(pkcs12.serialize_key_and_certificates(None, key, None, [other], enc))
open('nokey.p12', 'wb').write(pkcs12.serialize_key_and_certificates(None, None, own, None, enc))
open('nocert.p12', 'wb').write(pkcs12.serialize_key_and_certificates(None, key, None, None, enc))
)";
        Sh(dir_, "/usr/bin/python3 odd.py", &ok);
        ASSERT_TRUE(ok);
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
        // Done while the store is still open. A certificate left behind would turn the next test's
        // import of the same file into ERR_DUPLICATE.
        EmptyLevel(store_, X509_TRUST_LEVEL_OWN);
        EXPECT_EQ(X509CertStoreClose(store_), ERR_OK);
    }
    RTS_HANDLE Import(const std::string &file, const char *pw, RTS_I32 exportable, RTS_RESULT *pResult)
    {
        In bytes(ReadBytes(dir_ + "/" + file));
        return X509CertStoreImportP12_2(store_, RTS_INVALID_HANDLE, &bytes.bs, pw, exportable, pResult);
    }
    static inline std::string dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
};

TEST_F(CertPkcs12, ImportsDefaultAndLegacyFilesOnce)
{
    const struct {
        const char *file, *pem;
        RTS_I32 exportable;
        const char *keyDir;
    } files[] = {{"own.p12", "own.pem", 0, CRYPTO_KEY_DIR}, {"legacy.p12", "other.pem", 1, CRYPTO_KEY_DIR_EXPORTABLE}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        RTS_RESULT r = ERR_FAILED;
        // The exportable flag decides which directory the key file goes to, and each row names the
        // one it expects.
        RTS_HANDLE h = Import(f.file, "secret", f.exportable, &r);
        ASSERT_EQ(r, ERR_OK);
        char tp[41];
        EXPECT_EQ(X509CertGetThumbprintString(h, sizeof(tp), tp), ERR_OK);
        EXPECT_EQ(tp, Fingerprint(dir_, f.pem));
        EXPECT_TRUE(std::filesystem::exists(Resolved(X509_DIR_OWN_CERT) + "/" + tp + ".der"));
        // The certificate file is named by its thumbprint, the key file by the id of its public
        // key.
        EXPECT_TRUE(std::filesystem::exists(Resolved(f.keyDir) + "/" + KeyIdHex(dir_, f.pem) + ".key"));
        RtsCryptoKey key = {};
        EXPECT_EQ(X509CertGetPrivateKey(store_, h, &key), ERR_OK);
        X509CertKeyClose(&key);
        X509CertClose(h);
        // The handle is closed by now, so it is the stored certificate that makes the second
        // import a duplicate.
        EXPECT_EQ(Import(f.file, "secret", f.exportable, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_DUPLICATE);
    }
    // Exactly these two are left: the refused second imports added nothing.
    EXPECT_EQ(ListThumbprints(X509_TRUST_LEVEL_OWN), Sorted({Fingerprint(dir_, "own.pem"), Fingerprint(dir_, "other.pem")}));
}

TEST_F(CertPkcs12, BrokenFilesGiveTheirOwnResults)
{
    const struct {
        const char *file, *pw;
        RTS_RESULT expect;
    } cases[] = {{"own.p12", "wrong", 1873}, {"foreign.p12", "secret", 1878}, {"nokey.p12", "secret", 1879},
                 {"nocert.p12", "secret", 1880}, {"own.pem", "secret", ERR_FAILED}};
    // Each row breaks one thing: the password, the match of key and certificate, the key, the
    // certificate, and finally the file format.
    for (const auto &c : cases) {
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(Import(c.file, c.pw, 0, &r), RTS_INVALID_HANDLE) << c.file;
        EXPECT_EQ(r, c.expect) << c.file;
        // OpenSSL keeps this queue per thread; an entry left here could be taken by a later call
        // for its own error.
        EXPECT_EQ(ERR_peek_error(), 0u) << "the library's error queue is left empty";
    }
    RTS_RESULT r = ERR_OK;
    RtsByteString empty = {0, 0, nullptr, 0};
    EXPECT_EQ(X509CertStoreImportP12(store_, RTS_INVALID_HANDLE, &empty, "secret", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    // No failed import may leave a certificate behind, not even a file whose certificate is
    // readable but has no key.
    EXPECT_TRUE(ListThumbprints(X509_TRUST_LEVEL_OWN).empty());
}

TEST_F(CertPkcs12, ExportReadsBackAndHonoursTheExportableFlag)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = Import("legacy.p12", "secret", 1, &r);
    ASSERT_EQ(r, ERR_OK);
    // Used without a buffer to ask for the size; the next call gets exactly that many bytes and
    // must report the same length.
    Out size(-1);
    ASSERT_EQ(X509CertStoreExportP12(store_, h, &size.bs, "n\xc3\xa9w"), ERR_OK);
    Out out(static_cast<int>(size.bs.ui32Len));
    // The password is UTF-8 with a two-byte character, so reading it back with two other tools
    // also proves its encoding.
    ASSERT_EQ(X509CertStoreExportP12(store_, h, &out.bs, "n\xc3\xa9w"), ERR_OK);
    EXPECT_EQ(out.bs.ui32Len, size.bs.ui32Len);
    const Bytes b = out.Content();
    std::ofstream(dir_ + "/out.p12", std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
    bool ok = false;
    const std::string info = Sh(dir_, "openssl pkcs12 -info -in out.p12 -passin 'pass:n\xc3\xa9w' -nodes 2>&1", &ok);
    EXPECT_TRUE(ok) << info;
    EXPECT_NE(info.find("AES-256-CBC"), std::string::npos) << info;
    EXPECT_NE(info.find("subject=CN = Other"), std::string::npos) << info;
    std::ofstream(dir_ + "/read.py") << R"(
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs12
k, c, more = pkcs12.load_key_and_certificates(open('out.p12', 'rb').read(), 'n\u00e9w'.encode())
print(c.subject.rfc4514_string(), k.key_size, len(more))
)";
    // One 2048-bit RSA key, its certificate and no additional ones.
    EXPECT_EQ(Sh(dir_, "/usr/bin/python3 read.py"), "CN=Other 2048 0\n");
    Out small(64);
    EXPECT_EQ(X509CertStoreExportP12(store_, h, &small.bs, "x"), ERR_FAILED) << "no cut-off file";
    // These two bytes can never occur in UTF-8, so the password is refused.
    EXPECT_EQ(X509CertStoreExportP12(store_, h, &out.bs, "\xff\xfe"), ERR_INVALID_ENCODING);
    X509CertClose(h);

    // From here on the key is one imported as not exportable.
    h = Import("own.p12", "secret", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    Out big(8192);
    EXPECT_EQ(X509CertStoreExportP12(store_, h, &big.bs, "pw"), 39u);
    // The refused export has to report that it wrote nothing.
    EXPECT_EQ(big.bs.ui32Len, 0u);
    // Starts at -1, so the 0 checked below must come from the backup export, which hands out the
    // key and reports its flag.
    RTS_I32 exportable = -1;
    EXPECT_EQ(X509CertStoreExportP12Backup(store_, h, &big.bs, "pw", &exportable), ERR_OK);
    EXPECT_EQ(exportable, 0);
    EXPECT_GT(big.bs.ui32Len, 0u);
    X509CertClose(h);
    // h is already closed here as well, yet the invalid store handle decides the result; with a
    // valid store the next call reports the dead certificate handle.
    EXPECT_EQ(X509CertStoreExportP12(RTS_INVALID_HANDLE, h, &big.bs, "pw"), ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreExportP12(store_, h, &big.bs, "pw"), ERR_INVALID_HANDLE) << "dead handle";
}

} // namespace
