// The TLS part's use of the certificate store: the component's store handle, own certificates with
// their stored keys for store-based contexts, the verdict on peer certificates and the quarantine.
#include "TlsStore.h"
#include "CertStoreInternal.h"
#include "ComponentIds.h"

#include <openssl/x509.h>

#include <atomic>

namespace {

std::atomic<RTS_HANDLE> s_hStore{RTS_INVALID_HANDLE};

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

/* The store's own verification at the current time with flags 0, the peer's chain standing in for
   the intermediate certificates of a store handle. */
RTS_RESULT TlsStoreVerifyPeer(RTS_HANDLE hCert, struct stack_st_X509 *pUntrusted)
{
    if (X509CertGetX509(hCert) == nullptr)
        return ERR_INVALID_HANDLE;
    X509StoreHandle peer = {CMPID_CmpOpenSSL, pUntrusted};
    return X509StoreVerifyCertificate(&peer, hCert, 0, 0);
}

void TlsStoreQuarantine(RTS_HANDLE hCert)
{
    X509CertStoreAddCert(s_hStore.load(), RTS_INVALID_HANDLE, hCert, X509_TRUST_LEVEL_QUARANTINE);
}

} // extern "C"
