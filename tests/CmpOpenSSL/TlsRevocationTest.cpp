// Namespace contexts that verify their server: a CA's good leaf passes, an expired one gives 1801,
// a revoked one is refused once the CA's CRL lies in "crl/", and a server whose issuer has no CRL
// there still passes. The CA, leaves and CRL are made by python3-cryptography.
#include "TlsTestSupport.h"
#include "TlsPeer.h"

#include <filesystem>
#include <fstream>

namespace {

// The leaves carry no CA mark and are signed by the one CA key. The revoked leaf and the CRL are
// tied together by the issuer name "test ca" and the serial number 3, so both places must change
// together. The expired leaf ran from three days ago until one day ago; the others began a day
// ago, so a small clock difference does not make them "not yet valid".
const char *kMakePki = R"PY(#!/usr/bin/python3
# Makes a small CA for the TLS tests: ca.crt/.key, the leaves good, revoked (listed in ca.crl) and
# expired, each with its key, in the directory given as the only argument.
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def save(key, cert, base):
    with open(f"{out}/{base}.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(f"{out}/{base}.crt", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


ca_key = ec.generate_private_key(ec.SECP256R1())
ca = (x509.CertificateBuilder().subject_name(name("test ca")).issuer_name(name("test ca"))
      .public_key(ca_key.public_key()).serial_number(1)
      .not_valid_before(now - day).not_valid_after(now + 2 * day)
      .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
      .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                   data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                                   encipher_only=False, decipher_only=False), critical=True)
      .sign(ca_key, hashes.SHA256()))
save(ca_key, ca, "ca")

for base, serial, start, end in (("good", 2, now - day, now + 2 * day), ("revoked", 3, now - day, now + 2 * day),
                                 ("expired", 4, now - 3 * day, now - day)):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(base)).issuer_name(name("test ca"))
            .public_key(key.public_key()).serial_number(serial).not_valid_before(start).not_valid_after(end)
            .sign(ca_key, hashes.SHA256()))
    save(key, cert, base)

crl = (x509.CertificateRevocationListBuilder().issuer_name(name("test ca"))
       .last_update(now - datetime.timedelta(hours=1)).next_update(now + 2 * day)
       .add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(3)
                                .revocation_date(now - datetime.timedelta(hours=1)).build())
       .sign(ca_key, hashes.SHA256()))
with open(f"{out}/ca.crl", "wb") as f:
    f.write(crl.public_bytes(serialization.Encoding.PEM))
)PY";

// Both tests share one PKI directory, and a CRL copied into "crl/" stays there until the suite
// ends. VerificationOutcomes needs "crl/" without that CRL at its start, so it has to run before
// the test that also copies it.
class TlsRevocationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A fatal assertion inside Up() only leaves Up() itself; this wrapper ends the suite setup
        // as well.
        ASSERT_NO_FATAL_FAILURE(CryptoApiEnvironment::Up());
        pki_ = CryptoApiEnvironment::Dir() + "/capki";
        std::filesystem::create_directories(pki_);
        // The temporary stream is destroyed at the end of this statement, so the script is written
        // out and closed before python3 reads it.
        std::ofstream(pki_ + "/make.py") << kMakePki;
        ASSERT_TRUE(RunQuiet("/usr/bin/python3 " + pki_ + "/make.py " + pki_));
        MakeNamespaceFiles("nsclient");
        const std::string base = CryptoApiEnvironment::Dir() + "/PKI";
        // Only the CA goes into "trusted/". The leaves stay in "capki", so a leaf can pass only
        // through its issuer.
        std::filesystem::copy_file(pki_ + "/ca.crt", base + "/trusted/testca.crt", std::filesystem::copy_options::overwrite_existing);
        SetNamespace("nsclient", "nsclient.crt", "nsclient.key", 4, 2);
    }
    static void TearDownTestSuite()
    {
        // remove() returns false for a file that does not exist, so this also works when no test
        // copied the CRL.
        std::filesystem::remove(CryptoApiEnvironment::Dir() + "/PKI/trusted/testca.crt");
        std::filesystem::remove(CryptoApiEnvironment::Dir() + "/PKI/crl/testca.crl");
    }
    /* One blocking handshake step of a namespace client against s_server with the leaf. */
    static RTS_RESULT HandshakeWith(const std::string &leaf)
    {
        // Port 0 lets the system pick a free port, which the peer reads from the ACCEPT line. With
        // "-naccept 1" the server ends after one connection, so every handshake starts its own
        // server.
        TlsPeer peer({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", pki_ + "/" + leaf + ".crt", "-key",
                      pki_ + "/" + leaf + ".key"});
        // 9999 (no server) and 9998 (no context) are this helper's own marks. They differ from the
        // results the tests expect, so a failed preparation is not taken for a verification
        // result.
        if (peer.Port() == 0)
            return 9999;
        RTS_RESULT r = ERR_FAILED;
        // The context is created anew in each call, so a CRL copied between two calls is in place
        // before the next context exists.
        RTS_HANDLE ctx = TlsCreateContext("nsclient", &r);
        if (r != ERR_OK)
            return 9998;
        RTS_HANDLE hSock = SysSockCreate(2, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        SOCKET_ADDRESS a = Loopback(peer.Port());
        RTS_RESULT rt = SysSockConnect(hSock, &a, sizeof(a));
        if (rt == ERR_OK) {
            // From here on the socket is closed through the connection; SysSockClose is called
            // only on the path where no connection was made.
            RTS_HANDLE hConn = CmpOpenSSLNewConnFromSocket(hSock, ctx, SOCKET_KIND_TLS, &r);
            rt = TlsConnect(hConn);
            TlsClose(hConn);
        } else {
            SysSockClose(hSock);
        }
        // Freed last, after the connection that uses it is closed.
        TlsFreeContext(ctx);
        return rt;
    }
    static inline std::string pki_;
};

TEST_F(TlsRevocationTest, VerificationOutcomes)
{
    EXPECT_EQ(HandshakeWith("good"), ERR_OK) << DumpLog();
    EXPECT_EQ(HandshakeWith("expired"), 1801u);
    /* Without a CRL a revoked leaf cannot be told apart. */
    EXPECT_EQ(HandshakeWith("revoked"), ERR_OK);
    // The CRL lists serial 3 and not serial 2, so from here on "revoked" must fail while "good"
    // must still pass.
    std::filesystem::copy_file(pki_ + "/ca.crl", CryptoApiEnvironment::Dir() + "/PKI/crl/testca.crl",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(HandshakeWith("revoked"), 1814u); /* certificate revoked (23) */
    EXPECT_EQ(HandshakeWith("good"), ERR_OK);
}

// The CRL is copied here again so that the test does not depend on the other one having run.
TEST_F(TlsRevocationTest, IssuerWithoutCrlStillPassesWhileOthersHaveOne)
{
    std::filesystem::copy_file(pki_ + "/ca.crl", CryptoApiEnvironment::Dir() + "/PKI/crl/testca.crl",
                               std::filesystem::copy_options::overwrite_existing);
    /* A self-signed trusted server: its issuer (itself) has no CRL. */
    const std::string base = CryptoApiEnvironment::Dir() + "/PKI";
    // Writes selfsrv.crt and selfsrv.key into the directory where HandshakeWith looks for a leaf's
    // files.
    ASSERT_TRUE(MakeSelfSigned(pki_, "selfsrv"));
    std::filesystem::copy_file(pki_ + "/selfsrv.crt", base + "/trusted/selfsrv.crt", std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(HandshakeWith("selfsrv"), ERR_OK) << DumpLog();
    // TearDownTestSuite removes just the CA's files, so this certificate has to go here. The check
    // above is an EXPECT, so the removal is reached even when it fails.
    std::filesystem::remove(base + "/trusted/selfsrv.crt");
}

} // namespace
