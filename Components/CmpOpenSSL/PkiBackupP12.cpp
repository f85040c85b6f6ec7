// PKCS#12 files of the PKI backup: an own certificate with its stored private key, written also
// when the key is not exportable (a restore needs it), and read back into the own level with the
// key stored under the exportable flag the file's name carries.
#include "PkiBackup.h"
#include "CertStoreInternal.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

extern "C" {

RTS_RESULT PkiBackupExportP12(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword,
                              RTS_I32 *pbExportable)
{
    if (pOut == nullptr || pOut->pByData == nullptr)
        return ERR_PARAMETER;
    X509 *pCert = X509CertGetX509(hCert);
    if (pCert == nullptr)
        return ERR_INVALID_HANDLE;
    RtsCryptoKey key = {};
    RTS_RESULT r = X509CertGetPrivateKey(hCertStore, hCert, &key);
    if (r != ERR_OK)
        return r;
    RTS_UI32 exportable = 0;
    auto *pKey = static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&key, &exportable));
    PKCS12 *p12 = pKey != nullptr ? PKCS12_create(pszPassword != nullptr ? pszPassword : "", nullptr, pKey, pCert, nullptr, 0, 0, 0, 0, 0)
                                  : nullptr;
    r = ERR_FAILED;
    if (p12 != nullptr) {
        const int len = i2d_PKCS12(p12, nullptr);
        if (len > 0 && static_cast<RTS_UI32>(len) <= pOut->ui32MaxLen) {
            RTS_UI8 *p = pOut->pByData;
            if (i2d_PKCS12(p12, &p) == len) {
                pOut->ui32Len = static_cast<RTS_UI32>(len);
                r = ERR_OK;
            }
        } else if (len > 0) {
            r = ERR_BUFFERSIZE;
        }
        PKCS12_free(p12);
    }
    X509CertKeyClose(&key);
    ERR_clear_error();
    if (pbExportable != nullptr)
        *pbExportable = exportable != 0 ? 1 : 0;
    return r;
}

RTS_HANDLE PkiBackupImportP12(RTS_HANDLE hCertStore, RTS_HANDLE, RtsByteString *pP12, const char *pszPassword, RTS_I32 bExportable,
                              RTS_RESULT *pResult)
{
    auto fail = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        ERR_clear_error();
        return RTS_INVALID_HANDLE;
    };
    if (pP12 == nullptr || pP12->pByData == nullptr || pP12->ui32Len == 0 || pP12->ui32Len > pP12->ui32MaxLen)
        return fail(ERR_PARAMETER);
    const unsigned char *p = pP12->pByData;
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pP12->ui32Len));
    EVP_PKEY *pKey = nullptr;
    X509 *pCert = nullptr;
    STACK_OF(X509) *pCa = nullptr;
    const int parsed = p12 != nullptr ? PKCS12_parse(p12, pszPassword != nullptr ? pszPassword : "", &pKey, &pCert, &pCa) : 0;
    PKCS12_free(p12);
    sk_X509_pop_free(pCa, X509_free);
    if (parsed != 1 || pKey == nullptr || pCert == nullptr || X509_check_private_key(pCert, pKey) != 1) {
        EVP_PKEY_free(pKey);
        X509_free(pCert);
        return fail(ERR_FAILED);
    }
    /* The key first: an own certificate is only listed with its key stored. */
    RtsCryptoKey key = {};
    RTS_RESULT r = CmpOpenSSLRegisterKey(pKey, 1u, bExportable ? 0x1u : 0u, &key);
    EVP_PKEY_free(pKey); /* the key object holds its own reference */
    if (r != ERR_OK) {
        X509_free(pCert);
        return fail(r);
    }
    RTS_UI8 id[20];
    RtsByteString keyId = {0, sizeof(id), id, 0};
    r = CryptoStorePrivateKey(&key, &keyId);
    CryptoKeyExit(&key);
    if (r != ERR_OK) {
        X509_free(pCert);
        return fail(r);
    }
    RTS_HANDLE hCert = X509CertHandleNew(pCert, X509_TRUST_LEVEL_OWN, 1, &r);
    if (hCert == RTS_INVALID_HANDLE)
        return fail(r);
    r = X509CertStoreAddCert(hCertStore, RTS_INVALID_HANDLE, hCert, X509_TRUST_LEVEL_OWN);
    if (pResult != nullptr)
        *pResult = r;
    ERR_clear_error();
    return hCert;
}

} // extern "C"
