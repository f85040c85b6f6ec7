// Certificates for the store's tests, made by the openssl command line and python3-cryptography in
// the test's directory, and what those tools say about them (fingerprints, key ids).
#pragma once

#include "CertStoreInternal.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/* Runs a shell command in a directory; its standard output, or "" when it failed. */
inline std::string Sh(const std::string &dir, const std::string &cmd, bool *pOk = nullptr)
{
    std::string full = "cd '" + dir + "' && (" + cmd + ") 2>/dev/null";
    FILE *f = popen(full.c_str(), "r");
    std::string out;
    if (f == nullptr) {
        if (pOk != nullptr)
            *pOk = false;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    const int rc = pclose(f);
    if (pOk != nullptr)
        *pOk = rc == 0;
    return out;
}

inline std::string ReadBytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* A self-signed EC certificate "<name>.pem" with its key "<name>.key" and "<name>.der". */
inline bool MakeCert(const std::string &dir, const std::string &name, const std::string &subject)
{
    bool ok = false;
    Sh(dir, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
                ".pem -subj '" + subject + "' -days 30 && openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der",
       &ok);
    return ok;
}

/* 40 lower-case hex digits of the SHA-1 fingerprint, as the command line shows it. */
inline std::string Fingerprint(const std::string &dir, const std::string &pem)
{
    std::string out = Sh(dir, "openssl x509 -in " + pem + " -noout -fingerprint -sha1");
    std::string hex;
    for (size_t i = out.find('=') + 1; i < out.size(); i++) {
        char c = out[i];
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(tolower(c));
    }
    return hex;
}

/* SHA-1 of the DER SubjectPublicKeyInfo of a certificate, in hex. */
inline std::string KeyIdHex(const std::string &dir, const std::string &pem)
{
    std::string out = Sh(dir, "openssl x509 -in " + pem + " -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha1 -r");
    return out.substr(0, 40);
}

/* A DER CRL issued by a certificate and its key, with one revoked serial (python3-cryptography). */
inline bool MakeCrl(const std::string &dir, const std::string &issuer, const std::string &out)
{
    const std::string py = R"(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
ca = x509.load_pem_x509_certificate(open(sys.argv[1] + '.pem', 'rb').read())
key = serialization.load_pem_private_key(open(sys.argv[1] + '.key', 'rb').read(), None)
now = datetime.datetime.now(datetime.timezone.utc)
rev = x509.RevokedCertificateBuilder().serial_number(7).revocation_date(now).build()
crl = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(now)
       .next_update(now + datetime.timedelta(days=7)).add_revoked_certificate(rev).sign(key, hashes.SHA256()))
open(sys.argv[2] + '.der', 'wb').write(crl.public_bytes(serialization.Encoding.DER))
open(sys.argv[2] + '.pem', 'wb').write(crl.public_bytes(serialization.Encoding.PEM))
)";
    std::ofstream(dir + "/mkcrl.py") << py;
    bool ok = false;
    Sh(dir, "/usr/bin/python3 mkcrl.py " + issuer + " " + out, &ok);
    return ok;
}

/* Thumbprint texts of a store list, in list order. */
inline std::vector<std::string> ListThumbprints(X509TrustLevel level)
{
    std::vector<std::string> out;
    std::shared_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509) *list = X509CertStoreList(level);
    for (int i = 0; i < sk_X509_num(list); i++) {
        char tp[2 * X509_THUMBPRINT_LEN + 1];
        if (X509ThumbprintText(sk_X509_value(list, i), tp))
            out.push_back(tp);
    }
    return out;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}
