// What a certificate handle answers, on a CA, a leaf it issued (with a DNS name and 127.0.0.1 as
// alternative names) and a certificate that is not valid yet, all made by python3-cryptography: the
// boolean questions, comparing handles, the public key, and the stored private key of an own
// certificate (found only through the own flag, and only when the key file belongs to it).
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"

namespace {

// Writes each certificate as DER for parsing and as PEM for working out its key id, with its
// private key as unencrypted PKCS8. The CA and the leaf start a day in the past, so they are valid
// now; the third starts tomorrow. The CA signs itself and the leaf, and its path length of 1 is
// what the authority question must report.
const char *const kMakeCerts = R"(
import datetime, ipaddress
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
now = datetime.datetime.now(datetime.timezone.utc)
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def save(stem, cert, key):
    open(stem + '.der', 'wb').write(cert.public_bytes(serialization.Encoding.DER))
    open(stem + '.pem', 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
    open(stem + '.key', 'wb').write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption()))
def build(subject, issuer, key, signer, start, ext):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer)).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30)))
    for e, critical in ext:
        b = b.add_extension(e, critical)
    return b.sign(signer, hashes.SHA256())
cak = ec.generate_private_key(ec.SECP256R1())
save('ca', build('Root', 'Root', cak, cak, now - datetime.timedelta(days=1),
                 [(x509.BasicConstraints(ca=True, path_length=1), True)]), cak)
lk = ec.generate_private_key(ec.SECP256R1())
save('leaf', build('host.example', 'Root', lk, cak, now - datetime.timedelta(days=1),
                   [(x509.BasicConstraints(ca=False, path_length=None), True),
                    (x509.SubjectAlternativeName([x509.DNSName('host.example'), x509.IPAddress(ipaddress.ip_address('127.0.0.1'))]), False)]), lk)
fk = ec.generate_private_key(ec.SECP256R1())
save('future', build('Later', 'Later', fk, fk, now + datetime.timedelta(days=1), []), fk)
)";

class CertAccessors : public CryptoApiTest {
protected:
    // Runs once before the first test of the suite, so both tests share one set of certificates
    // and keys.
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certaccessors";
        mkdir(dir_.c_str(), 0700);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before Python reads it.
        std::ofstream(dir_ + "/make.py") << kMakeCerts;
        bool ok = false;
        Sh(dir_, "/usr/bin/python3 make.py", &ok);
        ASSERT_TRUE(ok);
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. The input buffer
    // ends with this call while the handle lives on, and the caller has to close the handle.
    static RTS_HANDLE Parse(const std::string &stem)
    {
        In der(ReadBytes(dir_ + "/" + stem + ".der"));
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
        EXPECT_EQ(r, ERR_OK) << stem;
        return h;
    }
    static inline std::string dir_;
};

TEST_F(CertAccessors, BooleanQuestionsOnATable)
{
    RTS_HANDLE ca = Parse("ca"), leaf = Parse("leaf"), future = Parse("future");
    // Parsed separately from ca, so closing it leaves a stale handle without touching the one the
    // other rows use.
    RTS_HANDLE dead = Parse("ca");
    ASSERT_EQ(X509CertClose(dead), ERR_OK);
    const RTS_UI8 loopback[4] = {127, 0, 0, 1}, other[4] = {10, 0, 0, 1};
    // Starts at a value no certificate here has, so the check after the loop proves that the
    // authority row wrote it through the captured reference.
    RTS_I32 pathLen = 99;
    // The answer and the result code are checked apart, because 0 has two meanings: a true "no"
    // comes with ERR_OK, a question that could not be asked with ERR_PARAMETER.
    struct Case {
        const char *what;
        std::function<RTS_BOOL(RTS_RESULT *)> ask;
        RTS_BOOL expected;
        RTS_RESULT result;
    } cases[] = {
        {"ca valid now", [&](RTS_RESULT *r) { return X509CertIsDateValid(ca, r); }, 1, ERR_OK},
        {"not valid yet", [&](RTS_RESULT *r) { return X509CertIsDateValid(future, r); }, 0, ERR_OK},
        {"ca self-signed", [&](RTS_RESULT *r) { return X509CertIsSelfSigned(ca, r); }, 1, ERR_OK},
        {"leaf not self-signed", [&](RTS_RESULT *r) { return X509CertIsSelfSigned(leaf, r); }, 0, ERR_OK},
        {"ca is authority", [&](RTS_RESULT *r) { return X509CertIsAuthority(ca, &pathLen, r); }, 1, ERR_OK},
        {"leaf host", [&](RTS_RESULT *r) { return X509CertCheckHost(leaf, "host.example", 28, r); }, 1, ERR_OK},
        {"leaf other host", [&](RTS_RESULT *r) { return X509CertCheckHost(leaf, "other.example", 28, r); }, 0, ERR_OK},
        {"leaf 127.0.0.1", [&](RTS_RESULT *r) { return X509CertCheckIP(leaf, loopback, 0, r); }, 1, ERR_OK},
        {"leaf 10.0.0.1", [&](RTS_RESULT *r) { return X509CertCheckIP(leaf, other, 0, r); }, 0, ERR_OK},
        {"dead handle", [&](RTS_RESULT *r) { return X509CertIsDateValid(dead, r); }, 0, ERR_PARAMETER},
        {"invalid handle", [&](RTS_RESULT *r) { return X509CertIsSelfSigned(RTS_INVALID_HANDLE, r); }, 0, ERR_PARAMETER},
        {"dead host", [&](RTS_RESULT *r) { return X509CertCheckHost(dead, "host.example", 0, r); }, 0, ERR_PARAMETER},
    };
    for (const Case &c : cases) {
        // Preset to a value no row expects, so a call that leaves the result unwritten fails the
        // row.
        RTS_RESULT r = 99;
        EXPECT_EQ(c.ask(&r), c.expected) << c.what;
        EXPECT_EQ(r, c.result) << c.what;
    }
    EXPECT_EQ(pathLen, 1);
    // The result pointer may be null. For a certificate that is no authority the path length is
    // set to -1, replacing the 1 from before.
    EXPECT_EQ(X509CertIsAuthority(leaf, &pathLen, nullptr), 0);
    EXPECT_EQ(pathLen, -1);

    // Comparing has no result code, so a closed handle simply counts as not equal.
    EXPECT_EQ(X509CertCompare(ca, dead), 0);
    RTS_HANDLE caAgain = Parse("ca");
    // Two handles from separate parses of one file are equal, so the certificates are compared and
    // not the handles.
    EXPECT_EQ(X509CertCompare(ca, caAgain), 1);
    EXPECT_EQ(X509CertCompare(ca, leaf), 0);
    for (RTS_HANDLE h : {ca, leaf, future, caAgain})
        EXPECT_EQ(X509CertClose(h), ERR_OK);
}

TEST_F(CertAccessors, PublicKeyAndTheOwnCertificatesStoredPrivateKey)
{
    RTS_HANDLE leaf = Parse("leaf");
    KeyObj pub;
    ASSERT_EQ(X509CertGetPublicKey(leaf, &pub.key), ERR_OK);
    EXPECT_EQ(pub.key.ui32Kind, RTS_CRYPTO_KEY_OBJECT);
    // The key functions answer ERR_INVALID_HANDLE here, unlike the boolean questions, which answer
    // ERR_PARAMETER.
    EXPECT_EQ(X509CertGetPublicKey(RTS_INVALID_HANDLE, &pub.key), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetPublicKey(leaf, nullptr), ERR_PARAMETER);

    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    ASSERT_EQ(r, ERR_OK);
    /* the leaf's key stored under its key id, and a foreign key stored under the CA's key id */
    In leafKey(ReadBytes(dir_ + "/leaf.key"));
    KeyObj stored;
    ASSERT_EQ(CryptoImportAsymmetricKey(&leafKey.bs, 1, 1, &stored.key), ERR_OK);
    Out id(20);
    ASSERT_EQ(CryptoStorePrivateKey(&stored.key, &id.bs), ERR_OK);
    // Storing returns the key's id, which must equal the one worked out from the leaf certificate,
    // since the key file is named after it.
    EXPECT_EQ(Hex(id.Content()), KeyIdHex(dir_, "leaf.pem"));
    char keyDir[512] = {};
    ASSERT_EQ(SysFileGetPath2(CRYPTO_KEY_DIR_EXPORTABLE, SYSFILE_PATHKIND_FULL, keyDir, sizeof(keyDir)), ERR_OK);
    const std::string caKeyFile = std::string(keyDir) + "/" + KeyIdHex(dir_, "ca.pem") + ".key";
    const std::string leafKeyFile = std::string(keyDir) + "/" + KeyIdHex(dir_, "leaf.pem") + ".key";
    // Without this check a missing file would be copied as an empty one, and the CA case below
    // would fail for lack of a key instead of for a key that does not match.
    ASSERT_FALSE(ReadBytes(leafKeyFile).empty()) << leafKeyFile;
    // The CA's name now leads to a well-formed key that belongs to the leaf.
    std::ofstream(caKeyFile, std::ios::binary) << ReadBytes(leafKeyFile);

    KeyObj priv;
    EXPECT_EQ(X509CertGetPrivateKey(hStore, leaf, &priv.key), ERR_FAILED); /* parsed: not an own certificate */
    // A duplicate gives the new handle its own X509, so leaf and ownLeaf can each be closed at the
    // end.
    X509 *copy = X509_dup(X509CertGetX509(leaf));
    RTS_HANDLE ownLeaf = X509CertHandleNew(copy, X509_TRUST_LEVEL_OWN, 1, &r);
    ASSERT_EQ(r, ERR_OK);
    // Same certificate and same key file as in the refused call above; only the own trust level
    // differs.
    ASSERT_EQ(X509CertGetPrivateKey(hStore, ownLeaf, &priv.key), ERR_OK);
    // Releases the key that was found before priv is passed to the failing calls below.
    EXPECT_EQ(X509CertKeyClose(&priv.key), ERR_OK);

    RTS_HANDLE ca = Parse("ca");
    RTS_HANDLE ownCa = X509CertHandleNew(X509_dup(X509CertGetX509(ca)), X509_TRUST_LEVEL_OWN, 1, &r);
    KeyObj wrong;
    EXPECT_EQ(X509CertGetPrivateKey(hStore, ownCa, &wrong.key), ERR_FAILED); /* the file holds another key */
    EXPECT_EQ(X509CertGetPrivateKey(RTS_INVALID_HANDLE, ownLeaf, &priv.key), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetPrivateKey(hStore, ownLeaf, nullptr), ERR_PARAMETER);

    // Removes both key files, so that later tests sharing the key directory do not find them.
    unlink(caKeyFile.c_str());
    unlink(leafKeyFile.c_str());
    for (RTS_HANDLE h : {leaf, ownLeaf, ca, ownCa})
        EXPECT_EQ(X509CertClose(h), ERR_OK);
    EXPECT_EQ(X509CertStoreClose(hStore), ERR_OK);
}

} // namespace
