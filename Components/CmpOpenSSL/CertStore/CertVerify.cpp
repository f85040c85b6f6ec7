// Verifying a certificate against the store: the untrusted level refuses at once, the trusted level
// gives the anchors (any trusted certificate unless the caller asks for a self-signed root), the
// store's CRLs are consulted for certificates that are not self-signed when the setting or the
// caller asks for it, and the library's verdict is mapped onto the system's results. Certificates
// that fail a direct verification, or the verify callback of the library stores, go into quarantine.
#include "CertStoreInternal.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "ComponentIds.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr RTS_RESULT kVerifyUntrusted = 1818;
constexpr RTS_RESULT kVerifyCrlOfChainMissing = 1848;
constexpr RTS_RESULT kVerifyUnableToGetCrl = 1794;
constexpr RTS_RESULT kVerifyOther = 1847;

/* 0: none stored (kept as a number so that the thread-local value needs no dynamic initialisation) */
constinit thread_local RTS_UINTPTR t_threadStore = 0;

struct CtxDeleter {
    void operator()(X509_STORE_CTX *p) const
    {
        X509_STORE_CTX_cleanup(p);
        X509_STORE_CTX_free(p);
    }
};

bool IsSelfSigned(X509 *cert)
{
    return (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
}

bool UseCrls(X509 *cert, RTS_UI32 ulFlags)
{
    if (IsSelfSigned(cert))
        return false; /* a self-signed certificate is never checked against a CRL */
    if ((ulFlags & X509_VERIFY_FLAG_CHECK_CRL) != 0)
        return true;
    RTS_I32 use = 0;
    SettgGetIntValue(CMPOPENSSL_SECTION, "VerifyUseCRL", &use, 0, 0);
    return use != 0;
}

} // namespace

void X509CertStoreSetThreadStore(RTS_HANDLE hCertStore)
{
    t_threadStore = hCertStore == RTS_INVALID_HANDLE ? 0 : reinterpret_cast<RTS_UINTPTR>(hCertStore);
}

RTS_HANDLE X509CertStoreGetThreadStore()
{
    return t_threadStore == 0 ? RTS_INVALID_HANDLE : reinterpret_cast<RTS_HANDLE>(t_threadStore);
}

extern "C" {

RTS_RESULT X509CertMapVerifyError(RTS_I32 iError)
{
    if (iError == 0)
        return ERR_OK;
    if ((iError >= 2 && iError <= 23) || (iError >= 25 && iError <= 49))
        return static_cast<RTS_RESULT>(1791 + iError);
    if (iError == 50)
        return 1845;
    if (iError >= 51 && iError <= 54)
        return static_cast<RTS_RESULT>(1790 + iError);
    if (iError == 79)
        return 1815;
    return kVerifyOther;
}

RTS_RESULT X509StoreBackendVerifyCertificate(X509StoreHandle *pStore, RTS_HANDLE hCert, RTS_UI64 ulTime, RTS_UI32 ulFlags)
{
    if (OpenSSLCheckState("X509StoreBackendVerifyCertificate", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (hCert == nullptr || hCert == RTS_INVALID_HANDLE || pStore == nullptr)
        return ERR_INVALID_HANDLE;
    X509 *cert = static_cast<X509CertHandle *>(hCert)->pCert;
    if (cert == nullptr)
        return ERR_INVALID_HANDLE;

    /* The lists stay as they are while the library walks them. */
    std::shared_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509) *untrusted = X509CertStoreList(X509_TRUST_LEVEL_UNTRUSTED);
    if (untrusted != nullptr && sk_X509_find(untrusted, cert) >= 0)
        return kVerifyUntrusted;

    std::unique_ptr<X509_STORE_CTX, CtxDeleter> ctx(X509_STORE_CTX_new());
    X509_STORE *libStore = X509_STORE_new();
    if (ctx == nullptr || libStore == nullptr || X509_STORE_CTX_init(ctx.get(), libStore, cert, pStore->pChain) != 1) {
        ctx.reset();
        X509_STORE_free(libStore);
        ERR_clear_error();
        return ERR_FAILED;
    }
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), X509CertStoreList(X509_TRUST_LEVEL_TRUSTED));
    unsigned long flags = X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_TRUSTED_FIRST;
    if ((ulFlags & X509_VERIFY_FLAG_NO_PARTIAL_CHAIN) == 0)
        flags |= X509_V_FLAG_PARTIAL_CHAIN;
    if (UseCrls(cert, ulFlags)) {
        flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        X509_STORE_CTX_set0_crls(ctx.get(), X509CertStoreCrlList());
    }
    X509_STORE_CTX_set_flags(ctx.get(), flags);
    if (ulTime != 0)
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(ulTime / 1000u));

    X509_verify_cert(ctx.get());
    RTS_RESULT r = X509CertMapVerifyError(X509_STORE_CTX_get_error(ctx.get()));
    if (r == kVerifyUnableToGetCrl) {
        X509 *current = X509_STORE_CTX_get_current_cert(ctx.get());
        if (current != nullptr && X509_cmp(current, cert) != 0)
            r = kVerifyCrlOfChainMissing; /* the CRL of a certificate further up is missing */
    }
    ctx.reset();
    X509_STORE_free(libStore);
    ERR_clear_error();
    return r;
}

RTS_RESULT X509StoreVerifyCertificate(X509StoreHandle *pStore, RTS_HANDLE hCert, RTS_UI64 ulTime, RTS_UI32 ulFlags)
{
    return X509StoreBackendVerifyCertificate(pStore, hCert, ulTime, ulFlags);
}

RTS_RESULT X509CertVerify3(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RTS_UI64 ulTime, RTS_UI32 ulFlags)
{
    if (OpenSSLCheckState("X509CertVerify3", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (hCert == RTS_INVALID_HANDLE || hCert == nullptr)
        return ERR_INVALID_HANDLE;
    X509StoreHandle *store = X509StoreHandleLive(hCertStore);
    RTS_HANDLE hPool = X509CertHandlePool();
    if (store == nullptr || hPool == RTS_INVALID_HANDLE || hPool == nullptr)
        return ERR_INVALID_HANDLE;
    RTS_RESULT r;
    MemPoolLock(hPool);
    if (MemPoolIsValidBlock(hPool, hCert) != ERR_OK) {
        MemPoolUnlock(hPool);
        return ERR_INVALID_HANDLE;
    }
    MemPoolUnlock(hPool); /* the test keeps the lock once more when it succeeds */
    r = X509StoreVerifyCertificate(store, hCert, ulTime, ulFlags);
    MemPoolUnlock(hPool);
    if (r != ERR_OK)
        X509CertStoreAddCert(hCertStore, RTS_INVALID_HANDLE, hCert, X509_TRUST_LEVEL_QUARANTINE); /* its outcome is not the result */
    return r;
}

RTS_RESULT X509CertVerify2(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RTS_UI64 ulTime)
{
    return X509CertVerify3(hCertStore, hCert, ulTime, 0);
}

RTS_RESULT X509CertVerify(RTS_HANDLE hCertStore, RTS_HANDLE hCert)
{
    return X509CertVerify2(hCertStore, hCert, 0);
}

int X509CertStoreVerifyCallback(int iLibraryVerdict, X509_STORE_CTX *pCtx)
{
    if (pCtx == nullptr)
        return 0;
    /* A certificate used for a purpose it is not meant for stays refused, whatever the store says. */
    if (iLibraryVerdict == 0 && X509_STORE_CTX_get_error(pCtx) == X509_V_ERR_INVALID_PURPOSE)
        return 0;
    X509 *cert = X509_STORE_CTX_get0_cert(pCtx);
    if (cert == nullptr)
        return 0;
    const RTS_HANDLE hThreadStore = X509CertStoreGetThreadStore();
    /* a temporary handle over the library's certificate (one more reference, given back on close) */
    X509_up_ref(cert);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hTemp = X509CertHandleNew(cert, X509_TRUST_LEVEL_NONE, 0, &r);
    if (hTemp == RTS_INVALID_HANDLE) {
        X509_STORE_CTX_set_error(pCtx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509StoreHandle temp = {CMPID_CmpOpenSSL, X509_STORE_CTX_get0_untrusted(pCtx)};
    r = X509StoreVerifyCertificate(&temp, hTemp, 0, 0);
    int answer = 1;
    if (r != ERR_OK) {
        X509_STORE_CTX_set_error(pCtx, X509_V_ERR_APPLICATION_VERIFICATION);
        X509CertStoreAddCert(hThreadStore, RTS_INVALID_HANDLE, hTemp, X509_TRUST_LEVEL_QUARANTINE);
        answer = 0;
    }
    X509CertClose(hTemp);
    return answer;
}

} // extern "C"
