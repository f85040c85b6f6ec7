// A small PKI made at test time with python3-cryptography: a root, an intermediate CA, leaves it
// issued (valid, expired, revoked, server-authentication only), a self-signed leaf and the CRLs of
// root and intermediate; and helpers that put certificates into the store and take them out again.
#pragma once

#include "CertStoreFixture.h"

#include <fstream>
#include <mutex>
#include <string>

/* Files "<name>.pem", "<name>.der", "<name>.key" of root, inter, leaf, expired, revoked, server, self,
   and the CRLs "root-crl.{der,pem}" (revokes nothing) and "inter-crl.{der,pem}" (revokes "revoked"). */
inline bool MakePki(const std::string &dir)
{
    const std::string py = R"(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)
def name(cn): return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def save(stem, cert, key):
    open(stem + '.pem', 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
    open(stem + '.der', 'wb').write(cert.public_bytes(serialization.Encoding.DER))
    open(stem + '.key', 'wb').write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption()))
def make(stem, cn, issuer, ikey, ca, nb, na, serial, eku=None, self_key=None):
    key = self_key or ec.generate_private_key(ec.SECP256R1())
    b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(issuer.subject if issuer else name(cn))
         .public_key(key.public_key()).serial_number(serial).not_valid_before(nb).not_valid_after(na)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    cert = b.sign(ikey or key, hashes.SHA256())
    save(stem, cert, key)
    return cert, key
root, rk = make('root', 'Root', None, None, True, now - day, now + 30 * day, 1)
inter, ik = make('inter', 'Inter', root, rk, True, now - day, now + 30 * day, 2)
make('leaf', 'Leaf', inter, ik, False, now - day, now + 30 * day, 3)
make('expired', 'Expired', inter, ik, False, now - 30 * day, now - day, 4)
make('revoked', 'Revoked', inter, ik, False, now - day, now + 30 * day, 5)
make('server', 'Server', inter, ik, False, now - day, now + 30 * day, 6, [ExtendedKeyUsageOID.SERVER_AUTH])
make('self', 'Self', None, None, False, now - day, now + 30 * day, 7)
def crl(stem, issuer, key, revoked):
    b = x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(now - day).next_update(now + 7 * day)
    for s in revoked:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s).revocation_date(now - day).build())
    c = b.sign(key, hashes.SHA256())
    open(stem + '.der', 'wb').write(c.public_bytes(serialization.Encoding.DER))
    open(stem + '.pem', 'wb').write(c.public_bytes(serialization.Encoding.PEM))
crl('root-crl', root, rk, [])
crl('inter-crl', inter, ik, [5])
)";
    std::ofstream(dir + "/mkpki.py") << py;
    bool ok = false;
    Sh(dir, "/usr/bin/python3 mkpki.py", &ok);
    return ok;
}

/* The store's CRL list emptied (the files stay as they are; the tests use their own CRL folder). */
inline void ForgetCrls()
{
    std::unique_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509_CRL) *crls = X509CertStoreCrlList();
    while (sk_X509_CRL_num(crls) > 0)
        X509_CRL_free(sk_X509_CRL_pop(crls));
}

/* Removes every certificate of a level (the tests share one store). */
inline void EmptyLevel(RTS_HANDLE hStore, X509TrustLevel level)
{
    RTS_RESULT r = ERR_OK;
    for (RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &r); h != RTS_INVALID_HANDLE;
         h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &r)) {
        const RTS_RESULT rr = X509CertStoreRemoveCert(hStore, RTS_INVALID_HANDLE, h, 1);
        X509CertClose(h);
        if (rr != ERR_OK)
            return;
    }
}

/* The error number `openssl verify` reports for a leaf (0 when it says OK), -1 when it said nothing. */
inline int OpensslVerify(const std::string &dir, const std::string &args)
{
    const std::string out = Sh(dir, "openssl verify " + args + " 2>&1; true");
    if (out.find(": OK") != std::string::npos)
        return 0;
    const size_t at = out.find("error ");
    if (at == std::string::npos)
        return -1;
    return atoi(out.c_str() + at + 6);
}
