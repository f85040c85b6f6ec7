// What the TLS tests share: certificates made with the openssl command line in the test's
// directory, namespace settings, byte-string pairs for memory-buffer connections and a driver
// that carries the TLS bytes between two of them.
#pragma once

#include "CryptoApiFixture.h"
#include "Tls.h"
#include "TlsStore.h"
#include "CertStoreInternal.h"

#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

/* Runs a shell command line made only of the test's own texts; true on exit status 0. */
inline bool RunQuiet(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

/* A self-signed EC certificate and key "<dir>/<name>.crt" / ".key". */
inline bool MakeSelfSigned(const std::string &dir, const std::string &name, const std::string &extra = "-days 2")
{
    std::filesystem::create_directories(dir);
    return RunQuiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " " + extra +
               " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".crt");
}

/* A namespace of [CmpOpenSSL] whose files lie under the base directory "./PKI/". */
inline void SetNamespace(const std::string &ns, const std::string &cert, const std::string &key, int method, int verify = -1)
{
    SettgSetStringValue(CMPOPENSSL_SECTION, (ns + ".Cert").c_str(), cert.c_str(), static_cast<RTS_I32>(cert.size() + 1));
    SettgSetStringValue(CMPOPENSSL_SECTION, (ns + ".PrivateKey").c_str(), key.c_str(), static_cast<RTS_I32>(key.size() + 1));
    SettgSetIntValue(CMPOPENSSL_SECTION, (ns + ".Method").c_str(), method, 10);
    SettgSetIntValue(CMPOPENSSL_SECTION, (ns + ".VerifyMode").c_str(), verify, 10);
}

/* Makes "PKI/cert/<name>.crt", "PKI/private/<name>.key", "PKI/private/dhparams.pem" once. */
inline void MakeNamespaceFiles(const std::string &name)
{
    const std::string base = CryptoApiEnvironment::Dir() + "/PKI";
    std::filesystem::create_directories(base + "/cert");
    std::filesystem::create_directories(base + "/private");
    std::filesystem::create_directories(base + "/trusted");
    std::filesystem::create_directories(base + "/crl");
    if (!std::filesystem::exists(base + "/cert/" + name + ".crt")) {
        ASSERT_TRUE(MakeSelfSigned(base + "/cert", name));
        std::filesystem::rename(base + "/cert/" + name + ".key", base + "/private/" + name + ".key");
    }
    if (!std::filesystem::exists(base + "/private/dhparams.pem")) {
        ASSERT_TRUE(RunQuiet("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + base + "/private/dhparams.pem"));
    }
}

/* One side of a memory-buffer connection: its receive and send byte strings. */
struct BufferSide {
    Bytes rx = Bytes(32768), tx = Bytes(32768);
    RtsByteString bsRx{0, static_cast<RTS_UI32>(rx.size()), rx.data(), 0};
    RtsByteString bsTx{0, static_cast<RTS_UI32>(tx.size()), tx.data(), 0};
    RTS_HANDLE h = RTS_INVALID_HANDLE;
};

/* Carries what one side has to send into the other's receive string, as the secure channel does. */
inline void Carry(BufferSide &from, BufferSide &to)
{
    if (TlsBufferDataToSendAvailable(from.h) == 0)
        return;
    memcpy(to.rx.data(), from.tx.data(), from.bsTx.ui32Len);
    to.bsRx.ui32Len = from.bsTx.ui32Len;
    EXPECT_EQ(TlsBufferDataSent(from.h), ERR_OK);
    EXPECT_EQ(TlsBufferDataReveived(to.h), ERR_OK);
}

/* The component's log lines, for failure messages. */
inline std::string DumpLog()
{
    std::string all;
    for (const auto &l : LogLines())
        all += l + "\n";
    return all;
}

/* The certificate of a PEM file as a store handle (level none), or -1. */
inline RTS_HANDLE ParsePemFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    const std::string pem = text.str();
    if (pem.empty())
        return RTS_INVALID_HANDLE;
    In in(pem);
    RTS_RESULT r = ERR_FAILED;
    return X509ParseCertificate(&in.bs, X509_FORMAT_PEM, &r);
}

/* Puts the certificate of a PEM file into a level of the store; the handle, for RemoveFromStore. */
inline RTS_HANDLE AddToStore(const std::string &pem, X509TrustLevel level)
{
    RTS_HANDLE h = ParsePemFile(pem);
    EXPECT_NE(h, RTS_INVALID_HANDLE) << pem;
    if (h != RTS_INVALID_HANDLE) {
        const RTS_RESULT r = X509CertStoreAddCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, level);
        EXPECT_TRUE(r == ERR_OK || r == ERR_DUPLICATE) << r;
    }
    return h;
}

/* Takes a certificate (and an own certificate's stored key) out of the store again. */
inline void RemoveFromStore(RTS_HANDLE h)
{
    if (h == RTS_INVALID_HANDLE)
        return;
    EXPECT_EQ(X509CertStoreRemoveCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, 1), ERR_OK);
    EXPECT_EQ(X509CertClose(h), ERR_OK);
}

/* An own certificate of the store with its private key stored, exportable or not: its handle, or
   -1 when a step failed (no test macros: scenarios in processes of their own use it too). */
inline RTS_HANDLE AddOwnCert(const std::string &crt, const std::string &keyFile, bool exportable = true)
{
    BIO *b = BIO_new_file(keyFile.c_str(), "r");
    EVP_PKEY *pKey = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    if (pKey == nullptr)
        return RTS_INVALID_HANDLE;
    RtsCryptoKey key = {};
    const RTS_RESULT registered = CmpOpenSSLRegisterKey(pKey, CRYPTO_KEY_CLASS_PAIR, exportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, &key);
    EVP_PKEY_free(pKey); /* the key object holds its own reference */
    if (registered != ERR_OK)
        return RTS_INVALID_HANDLE;
    RTS_UI8 id[20];
    RtsByteString keyId = {0, sizeof(id), id, 0};
    const RTS_RESULT stored = CryptoStorePrivateKey(&key, &keyId);
    CryptoKeyExit(&key);
    RTS_HANDLE parsed = ParsePemFile(crt);
    X509 *pCert = parsed != RTS_INVALID_HANDLE ? X509_dup(X509CertGetX509(parsed)) : nullptr;
    X509CertClose(parsed);
    if (stored != ERR_OK || pCert == nullptr) {
        X509_free(pCert);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509CertHandleNew(pCert, X509_TRUST_LEVEL_OWN, 1, &r);
    if (h == RTS_INVALID_HANDLE)
        return h;
    r = X509CertStoreAddCert(TlsStoreHandle(), RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_OWN);
    if (r != ERR_OK && r != ERR_DUPLICATE) {
        X509CertClose(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}
