// PKCS#12 key stores: importing one as an own certificate with its private key (the key file is
// written under the key's id, the certificate into the own level), and exporting an own
// certificate with its key, both encrypted with AES-256-CBC under the caller's password.
#include "CertStoreInternal.h"
#include "CryptoApiInternal.h"
#include "CMUtils.h"
#include "CmpMemPool.h"

#include <openssl/pkcs12.h>
#include <string.h>

namespace {

// Results for PKCS#12 failures, kept apart so that a caller can tell a failed integrity check, a
// parse failure, and a missing or foreign key or certificate from each other.
constexpr RTS_RESULT kP12Other = 1872;
constexpr RTS_RESULT kP12Mac = 1873;
constexpr RTS_RESULT kP12Evp160 = 1874;
constexpr RTS_RESULT kP12Evp161 = 1875;
constexpr RTS_RESULT kP12Evp169 = 1876;
constexpr RTS_RESULT kP12ParseOther = 1877;
constexpr RTS_RESULT kP12ForeignKey = 1878;
constexpr RTS_RESULT kP12NoKey = 1879;
constexpr RTS_RESULT kP12NoCert = 1880;
constexpr RTS_RESULT kNotExportable = 39;

// The result pointer is optional for callers of the import, so each exit reports through this
// function.
void Set(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

} // namespace

/* The result of a failed PKCS12_parse from the library's error queue, which is cleared. */
RTS_RESULT X509CertStoreP12Error()
{
    // The newest entry tells which step of the parse gave up. An empty queue matches neither
    // branch and gives kP12Other. This must run before anything else clears or adds to the queue.
    const unsigned long last = ERR_peek_last_error();
    RTS_RESULT r = kP12Other;
    if (ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_MAC_VERIFY_FAILURE) {
        r = kP12Mac;
    } else if (ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_PARSE_ERROR) {
        // For a parse error the newest entry is only the outer report, so the oldest one is taken
        // for the cause. If it is not from the EVP part or has another reason, kP12ParseOther
        // stays.
        const unsigned long first = ERR_get_error();
        r = kP12ParseOther;
        if (ERR_GET_LIB(first) == ERR_LIB_EVP) {
            switch (ERR_GET_REASON(first)) {
            case 160:
                r = kP12Evp160;
                break;
            case 161:
                r = kP12Evp161;
                break;
            case 169:
                r = kP12Evp169;
                break;
            default:
                break;
            }
        }
    }
    ERR_clear_error();
    return r;
}

// Fetches the key, reads its export flag, copies the certificate and writes both into pOut. bForce
// skips the export check but not the report in pbExportable.
RTS_RESULT X509CertStoreExportP12Ex(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword,
                                    RTS_I32 bForce, RTS_I32 *pbExportable)
{
    // Set first, so that each early return reports the key as not exportable.
    if (pbExportable != nullptr)
        *pbExportable = 0;
    if (OpenSSLCheckState("X509CertStoreExportP12", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return ERR_FAILED;
    if (hCertStore == RTS_INVALID_HANDLE || pOut == nullptr)
        return ERR_PARAMETER;
    // The length includes the terminator. A null or empty password skips the check.
    if (pszPassword != nullptr && pszPassword[0] != 0 && CMUtlCheckUtf8Encoding(pszPassword, strlen(pszPassword) + 1) != ERR_OK)
        return ERR_INVALID_ENCODING;
    RtsCryptoKey key = {};
    // The key record is closed on the failure path as well as at the end, so each later step must
    // reach the common cleanup and not return directly.
    RTS_RESULT r = X509CertGetPrivateKey(hCertStore, hCert, &key);
    if (r != ERR_OK) {
        X509CertKeyClose(&key);
        return r;
    }
    RTS_UI32 exportable = 0;
    EVP_PKEY *pkey = static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&key, &exportable));
    // Written before the check below, so a caller that is refused still learns the flag.
    if (pbExportable != nullptr)
        *pbExportable = exportable != 0 ? 1 : 0;
    /* a copy of the certificate, so that the handle's lock is not held while the library works */
    X509 *cert = nullptr;
    {
        RTS_HANDLE hPool = X509CertHandlePool(); /* the handle stays while its certificate is copied */
        // The certificate from X509CertGetX509 is not owned here and is used only under the pool
        // lock. The duplicate is independent and is freed at the end.
        MemPoolLock(hPool);
        X509 *held = X509CertGetX509(hCert);
        if (held != nullptr)
            cert = X509_dup(held);
        MemPoolUnlock(hPool);
    }
    // The export check comes before the test for missing objects, so a protected key gives
    // kNotExportable even if the certificate could not be copied.
    if (bForce == 0 && exportable == 0) {
        r = kNotExportable;
    } else if (pkey == nullptr || cert == nullptr) {
        r = ERR_FAILED;
    } else {
        // No friendly name and no further certificates are put in, and the zeros select the
        // library's default iteration counts and key type. The library also checks that key and
        // certificate fit and returns null if they do not.
        PKCS12 *p12 = PKCS12_create(pszPassword, nullptr, pkey, cert, nullptr, NID_aes_256_cbc, NID_aes_256_cbc, 0, 0, 0);
        BIO *bio = p12 != nullptr ? BIO_new_rtsbytestring() : nullptr;
        if (p12 == nullptr)
            r = ERR_FAILED;
        else if (bio == nullptr)
            r = ERR_NOMEMORY;
        else {
            // Reset only once the store and the stream exist, so earlier failures leave the
            // caller's output length as it was.
            pOut->ui32Len = 0;
            r = BIO_set_rtsbytestrings(bio, nullptr, pOut) == ERR_OK && i2d_PKCS12_bio(bio, p12) > 0 ? ERR_OK : ERR_FAILED;
        }
        BIO_free(bio);
        PKCS12_free(p12);
    }
    X509_free(cert);
    // Closed only after PKCS12_create is done with pkey, which came from this key record and is
    // not freed separately.
    X509CertKeyClose(&key);
    ERR_clear_error();
    return r;
}

// Passes bForce 1, so the key is written whatever its export flag says; pbExportable still
// receives the flag.
RTS_RESULT X509CertStoreExportP12Backup(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword,
                                        RTS_I32 *pbExportable)
{
    return X509CertStoreExportP12Ex(hCertStore, hCert, pOut, pszPassword, 1, pbExportable);
}

extern "C" {

// Decodes the store, parses it with the password, checks the pair, stores the key and then enters
// the certificate. All steps after the argument checks share one cleanup, and the result is a
// valid handle only with ERR_OK.
RTS_HANDLE X509CertStoreImportP12_2(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RtsByteString *pP12, const char *pszPassword,
                                    RTS_I32 bExportable, RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("X509CertStoreImportP12", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK) {
        Set(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    if (hCertStore == RTS_INVALID_HANDLE || pP12 == nullptr || pP12->pByData == nullptr || pP12->ui32Len == 0) {
        Set(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_FAILED;
    PKCS12 *p12 = nullptr;
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *others = nullptr;
    RTS_HANDLE hCert = RTS_INVALID_HANDLE;
    RtsCryptoKey key = {};
    bool keyMade = false;
    BIO *bio = BIO_new_rtsbytestring();
    // The stream works on a copy of the record, so the caller's length fields are not changed; the
    // data bytes are shared and only read.
    RtsByteString in = *pP12;
    if (bio != nullptr && BIO_set_rtsbytestrings(bio, &in, nullptr) == ERR_OK)
        p12 = d2i_PKCS12_bio(bio, nullptr);
    if (p12 == nullptr) {
        r = ERR_FAILED;
    } else if (PKCS12_parse(p12, pszPassword, &pkey, &cert, &others) != 1) {
        r = X509CertStoreP12Error();
    } else if (cert == nullptr && sk_X509_num(others) > 0) {
        /* the library hands back as the certificate only one that fits the key; the others it
           found tell a missing key from a foreign one */
        r = pkey == nullptr ? kP12NoKey : kP12ForeignKey;
    } else if (cert == nullptr) {
        r = kP12NoCert;
    } else if (pkey == nullptr) {
        r = kP12NoKey;
    } else if (X509_check_private_key(cert, pkey) <= 0) {
        r = kP12ForeignKey;
    } else {
        // The parse result holds one reference, which X509_free drops at the end. The added one is
        // for the handle, which outlives this function.
        X509_up_ref(cert);
        hCert = X509CertHandleNew(cert, X509_TRUST_LEVEL_OWN, 1, &r);
        if (hCert != RTS_INVALID_HANDLE)
            r = CmpOpenSSLRegisterKey(pkey, CRYPTO_KEY_CLASS_PAIR, bExportable != 0 ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, &key);
        // Remembered apart from r, because later steps can fail while the registered key still has
        // to be closed.
        keyMade = r == ERR_OK;
        if (r == ERR_OK) {
            RTS_UI8 id[X509_THUMBPRINT_LEN];
            RtsByteString keyId = {0, sizeof(id), id, 0};
            r = CryptoStorePrivateKey(&key, &keyId);
        }
        // The certificate is entered only after its private key was stored, so the own level does
        // not get a certificate whose key could not be saved.
        if (r == ERR_OK)
            r = X509CertStoreAddCert(hCertStore, hBackend, hCert, X509_TRUST_LEVEL_OWN);
    }
    if (keyMade)
        CryptoKeyExit(&key); /* the key file stays */
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
    EVP_PKEY_free(pkey);
    PKCS12_free(p12);
    BIO_free(bio);
    ERR_clear_error();
    // A certificate that was not fully imported is not handed out: its handle is closed and the
    // caller gets RTS_INVALID_HANDLE together with the error.
    if (r != ERR_OK && hCert != RTS_INVALID_HANDLE) {
        X509CertClose(hCert);
        hCert = RTS_INVALID_HANDLE;
    }
    Set(pResult, r);
    return hCert;
}

// Passes bExportable 0, so the key is registered without CRYPTO_KEY_FLAG_EXPORTABLE.
RTS_HANDLE X509CertStoreImportP12(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RtsByteString *pP12, const char *pszPassword,
                                  RTS_RESULT *pResult)
{
    return X509CertStoreImportP12_2(hCertStore, hBackend, pP12, pszPassword, 0, pResult);
}

// Passes bForce 0, so a key without the export flag is refused with kNotExportable; the flag
// itself is not reported.
RTS_RESULT X509CertStoreExportP12(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword)
{
    return X509CertStoreExportP12Ex(hCertStore, hCert, pOut, pszPassword, 0, nullptr);
}

} // extern "C"
