// CMS messages checked against the store: signed data verified with the component's verification
// store (whose callback lets the store decide on each signer), and enveloped data decrypted with the
// stored private key of an own certificate.
#include "CertStoreInternal.h"
#include "CryptoApiInternal.h"

#include <openssl/pem.h> /* before the CMS header, which declares its PEM functions only then */
#include <openssl/cms.h>
#include <openssl/err.h>

#include <memory>
#include <vector>

namespace {

constexpr RTS_RESULT kSignerRefused = 1818;

struct BioDeleter {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct CmsDeleter {
    void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;

bool HasBytes(const RtsByteString *p)
{
    return p != nullptr && p->pByData != nullptr && p->ui32Len > 0;
}

/* A byte-string I/O object reading pIn and/or writing into pOut (from its start). */
Bio ByteStringBio(RtsByteString *pIn, RtsByteString *pOut)
{
    Bio bio(BIO_new_rtsbytestring());
    if (bio && BIO_set_rtsbytestrings(bio.get(), pIn, pOut) != ERR_OK)
        bio.reset();
    return bio;
}

/* Decodes the message: 0, 1 without an I/O object, 2 for another format or bytes that do not decode. */
RTS_RESULT Decode(RtsByteString *pCms, RTS_I16 format, Cms *pOut)
{
    Bio in = ByteStringBio(pCms, nullptr);
    if (!in)
        return ERR_FAILED;
    if (format == X509_FORMAT_DER)
        pOut->reset(d2i_CMS_bio(in.get(), nullptr));
    else if (format == X509_FORMAT_PEM)
        pOut->reset(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
    else
        return ERR_PARAMETER;
    if (!*pOut) {
        ERR_clear_error();
        return ERR_PARAMETER;
    }
    return ERR_OK;
}

/* The library's verdict on a failed verification: a signer the store refused, or anything else. */
RTS_RESULT MapCmsError()
{
    const unsigned long e = ERR_peek_last_error();
    while (ERR_get_error() != 0) {
    }
    return ERR_GET_LIB(e) == ERR_LIB_CMS && ERR_GET_REASON(e) == CMS_R_CERTIFICATE_VERIFY_ERROR ? kSignerRefused
                                                                                                : ERR_INVALID_SIGNATURE;
}

/* A new handle of the last signer's certificate: 0 (also when it cannot be parsed), 17 when its
   encoding cannot be held. */
RTS_RESULT SignerHandle(CMS_ContentInfo *cms, RTS_HANDLE *phSigner)
{
    *phSigner = RTS_INVALID_HANDLE;
    STACK_OF(X509) *signers = CMS_get0_signers(cms);
    const int n = sk_X509_num(signers);
    RTS_RESULT r = ERR_OK;
    if (n > 0) {
        X509 *last = sk_X509_value(signers, n - 1);
        const int len = i2d_X509(last, nullptr);
        std::vector<RTS_UI8> der;
        if (len > 0) {
            try {
                der.resize(static_cast<size_t>(len));
            } catch (...) {
                r = ERR_NOMEMORY;
            }
        }
        if (r == ERR_OK && len > 0) {
            unsigned char *p = der.data();
            i2d_X509(last, &p);
            RtsByteString bs = {static_cast<RTS_UI32>(len), static_cast<RTS_UI32>(len), der.data(), 0};
            RTS_RESULT parse = ERR_OK;
            RTS_HANDLE h = X509ParseCertificate(&bs, X509_FORMAT_DER, &parse);
            if (parse == ERR_OK)
                *phSigner = h;
        }
    }
    sk_X509_free(signers);
    ERR_clear_error();
    return r;
}

} // namespace

extern "C" {

RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hCertStore, RtsByteString *pCms, RTS_I16 format, RtsByteString *pContentIn,
                              RtsByteString *pContentOut, RTS_HANDLE *phSigner)
{
    if (OpenSSLCheckState("X509CertCmsVerify2", CMPOPENSSL_STATE_OPERATIONAL | CMPOPENSSL_STATE_EXITING) != ERR_OK)
        return ERR_FAILED;
    if (X509StoreHandleLive(hCertStore) == nullptr)
        return ERR_INVALID_HANDLE;
    if (!HasBytes(pCms))
        return ERR_PARAMETER;
    Cms cms;
    RTS_RESULT r = Decode(pCms, format, &cms);
    if (r != ERR_OK)
        return r;
    const bool detached = CMS_is_detached(cms.get()) != 0;
    Bio content;
    if (detached) {
        if (!HasBytes(pContentIn))
            return ERR_PARAMETER;
        content = ByteStringBio(pContentIn, nullptr);
    } else {
        if (pContentOut == nullptr || pContentOut->pByData == nullptr || pContentOut->ui32MaxLen == 0)
            return ERR_PARAMETER;
        pContentOut->ui32Len = 0;
        content = ByteStringBio(nullptr, pContentOut);
    }
    if (!content)
        return ERR_FAILED;
    /* no store handle is kept for this thread: signers the store refuses are not quarantined */
    if (CMS_verify(cms.get(), nullptr, X509CertStoreVerifyStore(), detached ? content.get() : nullptr,
                   detached ? nullptr : content.get(), CMS_BINARY) != 1)
        return MapCmsError();
    ERR_clear_error();
    return phSigner != nullptr ? SignerHandle(cms.get(), phSigner) : ERR_OK;
}

RTS_RESULT X509CertCmsVerify(RTS_HANDLE hCertStore, RtsByteString *pCms, RTS_I16 format, RtsByteString *pContentIn,
                             RtsByteString *pContentOut)
{
    return X509CertCmsVerify2(hCertStore, pCms, format, pContentIn, pContentOut, nullptr);
}

RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pCms, RTS_I16 format, RtsByteString *pOut)
{
    if (OpenSSLCheckState("X509CertCmsDecrypt", CMPOPENSSL_STATE_OPERATIONAL | CMPOPENSSL_STATE_EXITING) != ERR_OK)
        return ERR_FAILED;
    if (X509StoreHandleLive(hCertStore) == nullptr)
        return ERR_INVALID_HANDLE;
    if (!HasBytes(pCms) || pOut == nullptr || pOut->pByData == nullptr || pOut->ui32MaxLen == 0)
        return ERR_PARAMETER;
    X509 *cert = X509CertGetX509(hCert);
    RtsCryptoKey key = {};
    const RTS_RESULT keyResult = cert != nullptr ? X509CertGetPrivateKey(hCertStore, hCert, &key) : ERR_FAILED;
    /* the key object is released on every path, also when it does not belong to the certificate */
    struct KeyRelease {
        RtsCryptoKey *p;
        ~KeyRelease() { X509CertKeyClose(p); }
    } release{&key};
    EVP_PKEY *pkey = keyResult == ERR_OK ? static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&key, nullptr)) : nullptr;
    if (cert == nullptr || pkey == nullptr)
        return ERR_PARAMETER;
    Cms cms;
    RTS_RESULT r = Decode(pCms, format, &cms);
    if (r != ERR_OK)
        return r;
    pOut->ui32Len = 0;
    Bio out = ByteStringBio(nullptr, pOut);
    if (!out)
        return ERR_FAILED;
    r = CMS_decrypt(cms.get(), pkey, cert, nullptr, out.get(), 0) == 1 ? ERR_OK : ERR_FAILED;
    ERR_clear_error();
    return r;
}

} // extern "C"
