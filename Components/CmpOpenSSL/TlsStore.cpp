// The TLS part's use of the certificate store: the component's store handle, own certificates with
// their stored keys for store-based contexts, the verdict on peer certificates and the quarantine.
#include "TlsStore.h"
#include "CertStoreInternal.h"
#include "CmpSettings.h"
#include "ComponentIds.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

std::atomic<RTS_HANDLE> s_hStore{RTS_INVALID_HANDLE};

/* Copies of the store's lists for one verification, so that the list lock is not held while the
   library builds the chain. */
struct Snapshot {
    STACK_OF(X509) *pTrusted = nullptr;
    STACK_OF(X509_CRL) *pCrls = nullptr;
    bool bUntrusted = false;
    ~Snapshot()
    {
        sk_X509_pop_free(pTrusted, X509_free);
        sk_X509_CRL_pop_free(pCrls, X509_CRL_free);
    }
};

bool TakeSnapshot(X509 *pCert, bool bWithCrls, Snapshot *pOut)
{
    std::shared_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509) *untrusted = X509CertStoreList(X509_TRUST_LEVEL_UNTRUSTED);
    if (untrusted != nullptr && sk_X509_find(untrusted, pCert) >= 0) {
        pOut->bUntrusted = true;
        return true;
    }
    STACK_OF(X509) *trusted = X509CertStoreList(X509_TRUST_LEVEL_TRUSTED);
    pOut->pTrusted = trusted != nullptr ? X509_chain_up_ref(trusted) : sk_X509_new_null();
    if (pOut->pTrusted == nullptr)
        return false;
    if (bWithCrls) {
        pOut->pCrls = sk_X509_CRL_new_null();
        STACK_OF(X509_CRL) *crls = X509CertStoreCrlList();
        for (int i = 0; pOut->pCrls != nullptr && crls != nullptr && i < sk_X509_CRL_num(crls); i++) {
            X509_CRL *c = sk_X509_CRL_value(crls, i);
            X509_CRL_up_ref(c);
            if (sk_X509_CRL_push(pOut->pCrls, c) <= 0) {
                X509_CRL_free(c);
                return false;
            }
        }
        return pOut->pCrls != nullptr;
    }
    return true;
}

} // namespace

extern "C" {

RTS_HANDLE TlsStoreHandle(void)
{
    return s_hStore.load();
}

RTS_RESULT TlsStoreHook(RTS_UI32 ulHook)
{
    if (ulHook == CH_INIT3 && s_hStore.load() == RTS_INVALID_HANDLE) {
        RTS_RESULT r = ERR_OK;
        s_hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r); /* its result is not used */
    } else if (ulHook == CH_EXIT3) {
        RTS_HANDLE h = s_hStore.exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE)
            X509CertStoreClose(h);
    }
    return ERR_OK;
}

RTS_RESULT TlsStoreGetOwnKey(RTS_HANDLE hCert, X509 **ppCert, EVP_PKEY **ppKey, RTS_BOOL *pbWrongFormat)
{
    *ppCert = X509CertGetX509(hCert);
    *ppKey = nullptr;
    *pbWrongFormat = 0;
    RtsCryptoKey key = {};
    RTS_RESULT r = X509CertGetPrivateKey(s_hStore.load(), hCert, &key);
    if (r != ERR_OK)
        return r;
    auto *pLibKey = key.ui32Kind == RTS_CRYPTO_KEY_OBJECT ? static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&key, nullptr)) : nullptr;
    *pbWrongFormat = pLibKey == nullptr ? 1 : 0;
    if (pLibKey != nullptr && EVP_PKEY_up_ref(pLibKey) == 1)
        *ppKey = pLibKey;
    X509CertKeyClose(&key);
    return *ppKey != nullptr ? ERR_OK : ERR_FAILED;
}

/* The store's verification of a certificate handle with flags 0 at the current time: the
   untrusted level refuses; the trusted level serves as anchors, a chain may end at any of them;
   certificates that are not self-signed are checked against the store's CRLs when "VerifyUseCRL"
   asks for it. */
RTS_RESULT TlsStoreVerifyPeer(RTS_HANDLE hCert, struct stack_st_X509 *pUntrusted)
{
    X509 *pCert = X509CertGetX509(hCert);
    if (pCert == nullptr)
        return ERR_INVALID_HANDLE;
    const bool bSelfSigned = (X509_get_extension_flags(pCert) & EXFLAG_SS) != 0;
    RTS_I32 useCrl = 0;
    if (!bSelfSigned && SettgGetIntValue(CMPOPENSSL_SECTION, "VerifyUseCRL", &useCrl, 0, 0) != ERR_OK)
        useCrl = 0;
    Snapshot snap;
    if (!TakeSnapshot(pCert, !bSelfSigned && useCrl != 0, &snap))
        return ERR_FAILED;
    if (snap.bUntrusted)
        return TlsMapVerifyResult(X509_V_ERR_CERT_UNTRUSTED);
    X509_STORE_CTX *pCtx = X509_STORE_CTX_new();
    X509_STORE *pStore = X509_STORE_new();
    RTS_RESULT r = ERR_FAILED;
    if (pCtx != nullptr && pStore != nullptr && X509_STORE_CTX_init(pCtx, pStore, pCert, pUntrusted) == 1) {
        X509_STORE_CTX_set0_trusted_stack(pCtx, snap.pTrusted);
        unsigned long flags = X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;
        if (snap.pCrls != nullptr) {
            flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
            X509_STORE_CTX_set0_crls(pCtx, snap.pCrls);
        }
        X509_STORE_CTX_set_flags(pCtx, flags);
        X509_verify_cert(pCtx);
        r = TlsMapVerifyResult(X509_STORE_CTX_get_error(pCtx));
        if (r == TlsMapVerifyResult(X509_V_ERR_UNABLE_TO_GET_CRL)) {
            X509 *pCurrent = X509_STORE_CTX_get_current_cert(pCtx);
            if (pCurrent != nullptr && X509_cmp(pCurrent, pCert) != 0)
                r = 1848; /* the CRL of another certificate of the chain is missing */
        }
        X509_STORE_CTX_cleanup(pCtx);
    }
    X509_STORE_CTX_free(pCtx);
    X509_STORE_free(pStore);
    ERR_clear_error();
    return r;
}

void TlsStoreQuarantine(RTS_HANDLE hCert)
{
    X509CertStoreAddCert(s_hStore.load(), RTS_INVALID_HANDLE, hCert, X509_TRUST_LEVEL_QUARANTINE);
}

} // extern "C"
