// STORE GAPS: the certificate questions of the cloud link that the certificate store does not answer
// yet (extended key usage, a search by trust level and thumbprint, the link's use case and the
// certificate registered for it), answered from the store's certificate bytes with the TLS library.
// When the store offers X509CertHasExtendedKeyUsage, X509CertStoreSearchGetFirst and the use-case
// registration, the functions here are replaced by those calls.
#include "EdgeGatewayInternal.h"
#include "X509CertStore.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

/* The library's copy of a store certificate (through its DER bytes). */
X509Ptr LibraryCopy(RTS_HANDLE hCert)
{
    RtsByteString size = {0, 0, nullptr, 0};
    if (X509CertGetBinary(hCert, X509_FORMAT_DER, &size) != ERR_OK || size.ui32Len == 0)
        return nullptr;
    std::vector<RTS_UI8> der(size.ui32Len);
    RtsByteString out = {0, size.ui32Len, der.data(), 0};
    if (X509CertGetBinary(hCert, X509_FORMAT_DER, &out) != ERR_OK)
        return nullptr;
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(out.ui32Len)));
}

bool HasCommonName(X509 *pCert, const char *pszName)
{
    X509_NAME *pSubject = X509_get_subject_name(pCert);
    const int i = X509_NAME_get_index_by_NID(pSubject, NID_commonName, -1);
    if (i < 0)
        return false;
    const ASN1_STRING *pData = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pSubject, i));
    const size_t n = strlen(pszName);
    return pData != nullptr && static_cast<size_t>(ASN1_STRING_length(pData)) == n &&
           memcmp(ASN1_STRING_get0_data(pData), pszName, n) == 0;
}

/* Dummy record behind the use-case handle: the use case is judged on every question. */
int s_useCase;

} // namespace

RTS_BOOL EdgeCertHasServerAuthUsage(RTS_HANDLE hCert)
{
    X509Ptr pCert = LibraryCopy(hCert);
    if (!pCert)
        return 0;
    auto *pEku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(pCert.get(), NID_ext_key_usage, nullptr, nullptr));
    if (pEku == nullptr)
        return 0;
    ASN1_OBJECT *pWanted = OBJ_txt2obj(EDGE_SERVER_AUTH_OID, 1);
    bool bFound = false;
    for (int i = 0; pWanted != nullptr && i < sk_ASN1_OBJECT_num(pEku); ++i)
        if (OBJ_cmp(sk_ASN1_OBJECT_value(pEku, i), pWanted) == 0)
            bFound = true;
    ASN1_OBJECT_free(pWanted);
    EXTENDED_KEY_USAGE_free(pEku);
    return bFound ? 1 : 0;
}

RTS_HANDLE EdgeCertFindOwnByThumbprint(RTS_HANDLE hStore, const RTS_UI8 *pThumbprint, RTS_UI32 ulLen, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    r = ERR_NO_OBJECT;
    if (!RtsHandleValid(hStore) || pThumbprint == nullptr || ulLen != 20)
        return RTS_INVALID_HANDLE;
    RTS_RESULT rWalk = ERR_OK;
    RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &rWalk);
    while (RtsHandleValid(h)) {
        RTS_UI8 ab[20];
        RtsByteString bs = {0, sizeof(ab), ab, 0};
        RTS_I32 iAlgorithm = 0;
        if (X509CertGetThumbprint(h, &iAlgorithm, &bs) == ERR_OK && bs.ui32Len == 20 && memcmp(ab, pThumbprint, 20) == 0) {
            r = ERR_OK;
            return h;
        }
        RTS_HANDLE hNext = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, h, &rWalk);
        X509CertClose(h);
        h = hNext;
    }
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE EdgeUseCaseRegister(RTS_HANDLE hStore, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = RtsHandleValid(hStore) ? ERR_OK : ERR_INVALID_HANDLE;
    return RtsHandleValid(hStore) ? static_cast<RTS_HANDLE>(&s_useCase) : RTS_INVALID_HANDLE;
}

RTS_RESULT EdgeUseCaseUnregister(RTS_HANDLE) { return ERR_OK; }

RTS_HANDLE EdgeUseCaseGetRegisteredCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    r = ERR_NO_OBJECT;
    if (!RtsHandleValid(hStore) || hUseCase != static_cast<RTS_HANDLE>(&s_useCase))
        return RTS_INVALID_HANDLE;
    RTS_HANDLE hBest = RTS_INVALID_HANDLE;
    const ASN1_TIME *pBestEnd = nullptr;
    X509Ptr pBestCert;
    RTS_RESULT rWalk = ERR_OK;
    RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &rWalk);
    while (RtsHandleValid(h)) {
        X509Ptr pCert = LibraryCopy(h);
        bool bTake = false;
        if (pCert && HasCommonName(pCert.get(), EDGE_USE_CASE_CN) &&
            ((X509_get_extension_flags(pCert.get()) & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(pCert.get()) & KU_DIGITAL_SIGNATURE) != 0) &&
            X509_cmp_current_time(X509_get0_notBefore(pCert.get())) < 0 && X509_cmp_current_time(X509_get0_notAfter(pCert.get())) > 0) {
            int iDays = 0, iSecs = 0;
            bTake = pBestEnd == nullptr ||
                    (ASN1_TIME_diff(&iDays, &iSecs, pBestEnd, X509_get0_notAfter(pCert.get())) == 1 && (iDays > 0 || iSecs > 0));
        }
        RTS_HANDLE hNext = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, h, &rWalk);
        if (bTake) {
            if (RtsHandleValid(hBest))
                X509CertClose(hBest);
            hBest = h;
            pBestCert = std::move(pCert);
            pBestEnd = X509_get0_notAfter(pBestCert.get());
        } else {
            X509CertClose(h);
        }
        h = hNext;
    }
    if (RtsHandleValid(hBest))
        r = ERR_OK;
    return hBest;
}

RTS_HANDLE EdgeCertFromVerifyArgument(RTS_HANDLE hArgument, RTS_BOOL *pbOwned)
{
    *pbOwned = 0;
    RtsByteString size = {0, 0, nullptr, 0};
    if (X509CertGetBinary(hArgument, X509_FORMAT_DER, &size) == ERR_OK)
        return hArgument; /* a store handle */
    /* The TLS layer hands over the library's certificate: make a store handle of its bytes. */
    auto *pCert = static_cast<X509 *>(hArgument);
    unsigned char *pDer = nullptr;
    const int n = pCert != nullptr ? i2d_X509(pCert, &pDer) : -1;
    if (n <= 0)
        return RTS_INVALID_HANDLE;
    RtsByteString der = {static_cast<RTS_UI32>(n), static_cast<RTS_UI32>(n), pDer, 0};
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509ParseCertificate(&der, X509_FORMAT_DER, &r);
    OPENSSL_free(pDer);
    if (!RtsHandleValid(h) || r != ERR_OK)
        return RTS_INVALID_HANDLE;
    *pbOwned = 1;
    return h;
}
