// RFC 3161 time-stamp responses checked against the store: the signature, version and signer of
// the token, and its message imprint against the data or a given imprint. The signer's chain is
// decided by the store through the verify callback; a signer it refuses goes into the quarantine of
// the caller's store handle.
#include "CertStoreInternal.h"
#include "SysTimeRtc.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <stdio.h>
#include <string.h>

namespace {

bool HasBytes(const RtsByteString *p)
{
    return p != nullptr && p->pByData != nullptr && p->ui32Len > 0;
}

/* Milliseconds since 1970 of the token's generation time; fractions of a second are dropped. */
RTS_RESULT GenerationTime(TS_RESP *resp, RTS_UI64 *pMs)
{
    const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp));
    if (t == nullptr)
        return ERR_FAILED;
    char text[32] = {};
    const int n = ASN1_STRING_length(t);
    memcpy(text, ASN1_STRING_get0_data(t), static_cast<size_t>(n > 0 && n < 31 ? n : 0));
    RTC_DATE date = {};
    if (sscanf(text, "%4hu%2hu%2hu%2hu%2hu%2hu", &date.wYear, &date.wMonth, &date.wDay, &date.wHour, &date.wMinute,
               &date.wSecond) != 6)
        return ERR_FAILED;
    return SysTimeRtcConvertDateToHighRes(&date, pMs) == ERR_OK ? ERR_OK : ERR_FAILED;
}

/* Everything the verification holds; the destructor gives back what is borrowed before the context
   is freed and resets the thread's store handle. */
struct Verification {
    BIO *pResponseBio = nullptr;
    TS_RESP *pResponse = nullptr;
    TS_VERIFY_CTX *pCtx = nullptr;
    X509_STORE *pStore = nullptr; /* ours until it has been given to the context */
    ~Verification()
    {
        X509CertStoreSetThreadStore(RTS_INVALID_HANDLE);
        BIO_free(pResponseBio);
        if (pCtx != nullptr) {
            TS_VERIFY_CTX_set_certs(pCtx, nullptr); /* the response's certificates */
            TS_VERIFY_CTX_free(pCtx);               /* with its store, data and imprint copy */
        }
        X509_STORE_free(pStore);
        TS_RESP_free(pResponse);
        ERR_clear_error();
    }
};

} // namespace

extern "C" RTS_RESULT X509CertVerify3161TimestampResponse(RTS_HANDLE hCertStore, RtsByteString *pResponse, RtsByteString *pData,
                                                         RtsByteString *pImprint, RTS_UI64 *pGenerationTime)
{
    if (!HasBytes(pResponse))
        return HasBytes(pData) && HasBytes(pImprint) ? ERR_FAILED : ERR_PARAMETER;
    Verification v;
    v.pResponseBio = BIO_new_rtsbytestring();
    if (v.pResponseBio == nullptr || BIO_set_rtsbytestrings(v.pResponseBio, pResponse, nullptr) != ERR_OK)
        return ERR_NOMEMORY;
    v.pResponse = d2i_TS_RESP_bio(v.pResponseBio, nullptr);
    if (v.pResponse == nullptr)
        return ERR_FAILED;
    v.pCtx = TS_VERIFY_CTX_new();
    v.pStore = X509_STORE_new();
    if (v.pCtx == nullptr || v.pStore == nullptr) {
        TS_VERIFY_CTX_free(v.pCtx);
        v.pCtx = nullptr;
        return ERR_NOMEMORY;
    }
    PKCS7 *token = TS_RESP_get_token(v.pResponse);
    if (token != nullptr && PKCS7_type_is_signed(token) && token->d.sign != nullptr)
        TS_VERIFY_CTX_set_certs(v.pCtx, token->d.sign->cert); /* borrowed from the response */
    X509_STORE_set_verify_cb(v.pStore, X509CertStoreVerifyCallback);
    X509CertStoreSetThreadStore(hCertStore);

    int flags = TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_SIGNER;
    if (pData != nullptr && pData->pByData != nullptr) {
        BIO *data = BIO_new_rtsbytestring();
        if (data == nullptr || BIO_set_rtsbytestrings(data, pData, nullptr) != ERR_OK) {
            BIO_free(data);
            return ERR_FAILED;
        }
        TS_VERIFY_CTX_set_data(v.pCtx, data); /* the context's from here on */
        flags |= TS_VFY_DATA;
    } else if (pImprint != nullptr && pImprint->pByData != nullptr) {
        /* The context frees whatever imprint it holds (also when another one is set), so it gets a
           copy: the caller's bytes are never released by the library. */
        auto *copy = static_cast<unsigned char *>(OPENSSL_memdup(pImprint->pByData, pImprint->ui32Len > 0 ? pImprint->ui32Len : 1));
        if (copy == nullptr)
            return ERR_FAILED;
        TS_VERIFY_CTX_set_imprint(v.pCtx, copy, static_cast<long>(pImprint->ui32Len));
        flags |= TS_VFY_IMPRINT;
    } else {
        return ERR_FAILED;
    }
    TS_VERIFY_CTX_add_flags(v.pCtx, flags);
    if (TS_VERIFY_CTX_set_store(v.pCtx, v.pStore) == nullptr)
        return ERR_FAILED;
    v.pStore = nullptr; /* the context's now */
    if (TS_RESP_verify_response(v.pCtx, v.pResponse) != 1)
        return ERR_INVALID_SIGNATURE;
    if (pGenerationTime != nullptr && GenerationTime(v.pResponse, pGenerationTime) != ERR_OK)
        return ERR_FAILED;
    return ERR_OK;
}
