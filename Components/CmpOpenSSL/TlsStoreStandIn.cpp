// STAND-IN for the certificate store's share in store-based TLS contexts (see TlsStoreStandIn.h):
// plain library verification against the trusted certificates on disk, replaced by the store.
#include "TlsStoreStandIn.h"
#include "OpenSSLInternal.h"
#include "SysDir.h"
#include "SysFile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string>

namespace {

// Tries PEM first, then resets the BIO and parses the same file as DER, so either encoding loads.
// The caller owns the result; null covers both an unopened file and one that is neither.
X509 *ReadCert(const char *pszFile)
{
    BIO *b = BIO_new_sysfile(pszFile, AM_READ);
    if (b == nullptr)
        return nullptr;
    X509 *c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (c == nullptr) {
        BIO_reset(b);
        c = d2i_X509_bio(b, nullptr);
    }
    BIO_free(b);
    // A failed PEM attempt leaves entries in the thread's OpenSSL error queue even when the DER
    // attempt succeeds; they must not surface in a later library call's error check.
    ERR_clear_error();
    return c;
}

// Same PEM-then-DER order and ownership as ReadCert, for revocation lists.
X509_CRL *ReadCrl(const char *pszFile)
{
    BIO *b = BIO_new_sysfile(pszFile, AM_READ);
    if (b == nullptr)
        return nullptr;
    X509_CRL *c = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr);
    if (c == nullptr) {
        BIO_reset(b);
        c = d2i_X509_CRL_bio(b, nullptr);
    }
    BIO_free(b);
    ERR_clear_error();
    return c;
}

/* Adds every readable file of the directory; returns how many CRLs were added. */
int LoadDir(X509_STORE *pStore, const std::string &dir, bool bCrl)
{
    char szEntry[256] = {};
    DIR_ENTRY_INFO info = {};
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysDirOpen(dir.c_str(), szEntry, sizeof(szEntry), &info, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return 0;
    int crls = 0;
    // Opening the directory already delivers the first entry, so the loop starts with the open
    // result and reads on only after handling an entry.
    for (RTS_RESULT rr = r; rr == ERR_OK; rr = SysDirRead(h, szEntry, sizeof(szEntry), &info)) {
        if (info.eType == DIR_ENTRY_DIRECTORY || szEntry[0] == 0)
            continue;
        // The entry name is appended directly, so dir has to end with a slash.
        const std::string path = dir + szEntry;
        if (bCrl) {
            if (X509_CRL *c = ReadCrl(path.c_str())) {
                // The store takes its own reference, so the local one is released straight away.
                X509_STORE_add_crl(pStore, c);
                X509_CRL_free(c);
                crls++;
            }
        } else if (X509 *c = ReadCert(path.c_str())) {
            X509_STORE_add_cert(pStore, c);
            X509_free(c);
        }
    }
    SysDirClose(h);
    ERR_clear_error();
    return crls;
}

} // namespace

extern "C" {

// Only the certificate is required: a missing or unreadable key still gives a handle with pKey
// null, which TlsStandInCertGetKey later answers with ERR_NO_OBJECT.
TlsStandInCert *TlsStandInCertLoad(const char *pszCertFile, const char *pszKeyFile)
{
    X509 *c = ReadCert(pszCertFile);
    BIO *b = BIO_new_sysfile(pszKeyFile, AM_READ);
    EVP_PKEY *k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    ERR_clear_error();
    auto *p = static_cast<TlsStandInCert *>(OPENSSL_zalloc(sizeof(TlsStandInCert)));
    // The three free functions accept null, so one branch covers each mix of failures.
    if (c == nullptr || p == nullptr) {
        X509_free(c);
        EVP_PKEY_free(k);
        OPENSSL_free(p);
        return nullptr;
    }
    p->pCert = c;
    p->pKey = k;
    return p;
}

void TlsStandInCertFree(TlsStandInCert *p)
{
    if (p == nullptr)
        return;
    X509_free(p->pCert);
    EVP_PKEY_free(p->pKey);
    OPENSSL_free(p);
}

// The key is returned with a reference the caller must free, while the certificate stays owned by
// the handle and is valid only as long as it. On an error neither output is written.
RTS_RESULT TlsStandInCertGetKey(RTS_HANDLE hCert, X509 **ppCert, EVP_PKEY **ppKey)
{
    auto *p = static_cast<TlsStandInCert *>(hCert);
    if (p == nullptr || hCert == RTS_INVALID_HANDLE || p->pCert == nullptr)
        return ERR_PARAMETER;
    if (p->pKey == nullptr)
        return ERR_NO_OBJECT;
    EVP_PKEY_up_ref(p->pKey);
    *ppCert = p->pCert;
    *ppKey = p->pKey;
    return ERR_OK;
}

// Builds a new store from disk on each call, so changed directories count from the next
// verification on.
RTS_RESULT TlsStandInVerifyPeer(X509 *pPeer, void *pUntrustedChain)
{
    X509_STORE *pStore = X509_STORE_new();
    X509_STORE_CTX *pCtx = X509_STORE_CTX_new();
    RTS_RESULT r = ERR_FAILED;
    if (pStore != nullptr && pCtx != nullptr) {
        LoadDir(pStore, "$.pki$/trusted/cert/", false);
        // Revocation checking is switched on only if at least one CRL was read.
        if (LoadDir(pStore, "$.pki$/trusted/crl/", true) > 0)
            X509_STORE_set_flags(pStore, X509_V_FLAG_CRL_CHECK);
        if (X509_STORE_CTX_init(pCtx, pStore, pPeer, static_cast<STACK_OF(X509) *>(pUntrustedChain)) == 1) {
            const int ok = X509_verify_cert(pCtx);
            const int err = X509_STORE_CTX_get_error(pCtx);
            // A failure that carries no error code becomes ERR_FAILED, so X509_V_OK is not mapped
            // to success here.
            r = ok == 1 ? ERR_OK : (err != X509_V_OK ? TlsMapVerifyResult(err) : ERR_FAILED);
            if (ok != 1 && err == X509_V_ERR_UNABLE_TO_GET_CRL)
                r = ERR_OK; /* no CRL of this issuer: only a revocation refuses */
        }
    }
    // The context refers to the store without owning it, so it is freed first.
    X509_STORE_CTX_free(pCtx);
    X509_STORE_free(pStore);
    ERR_clear_error();
    return r;
}

// The name comes from the SHA-1 of the certificate, so the same peer certificate maps to the same
// path each time.
RTS_RESULT TlsStandInQuarantine(X509 *pPeer)
{
    unsigned char md[20];
    unsigned int n = 0;
    if (pPeer == nullptr || X509_digest(pPeer, EVP_sha1(), md, &n) != 1 || n != sizeof(md))
        return ERR_FAILED;
    // The path needs 18 characters for the directory, 40 hex digits for 20 digest bytes, 4 for the
    // extension and the terminator: 63 of 80.
    char szPath[80];
    int len = snprintf(szPath, sizeof(szPath), "$.pki$/quarantine/");
    for (unsigned char c : md)
        len += snprintf(szPath + len, sizeof(szPath) - static_cast<size_t>(len), "%02x", c);
    snprintf(szPath + len, sizeof(szPath) - static_cast<size_t>(len), ".der");
    // The parent has to exist before the subdirectory. Neither result is examined; a directory
    // that could not be made shows up as a failed open below.
    SysDirCreate("$.pki$");
    SysDirCreate("$.pki$/quarantine");
    BIO *b = BIO_new_sysfile(szPath, AM_WRITE);
    if (b == nullptr)
        return ERR_FAILED;
    const int ok = i2d_X509_bio(b, pPeer);
    BIO_free(b);
    ERR_clear_error();
    return ok == 1 ? ERR_OK : ERR_FAILED;
}

} // extern "C"
