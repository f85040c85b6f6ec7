// Questions a certificate handle answers: its public key and, for own certificates, its stored
// private key; whether it is valid now, self-signed or a CA; whether it names a host or an IPv4
// address; whether two handles hold the same certificate.
#include "CertStoreInternal.h"
#include "CryptoApiInternal.h"
#include "CmpMemPool.h"

#include <string.h>

namespace {

/* Runs the question on the handle's certificate under the handle pool's lock; a missing or dead
   handle gives result 2 and false. */
template <typename Ask> RTS_BOOL AskCert(RTS_HANDLE hCert, RTS_RESULT *pResult, Ask ask)
{
    RTS_HANDLE hPool = X509CertHandlePool();
    bool answer = false;
    RTS_RESULT r = ERR_PARAMETER;
    if (hPool != RTS_INVALID_HANDLE && hPool != nullptr && hCert != RTS_INVALID_HANDLE && hCert != nullptr) {
        MemPoolLock(hPool);
        if (MemPoolIsValidBlock(hPool, hCert) == ERR_OK) {
            MemPoolUnlock(hPool); /* the test keeps the lock once more when it succeeds */
            answer = ask(static_cast<X509CertHandle *>(hCert)->pCert);
            r = ERR_OK;
        }
        MemPoolUnlock(hPool);
    }
    if (pResult != nullptr)
        *pResult = r;
    return answer ? 1 : 0;
}

/* The live handle record under the pool's lock, released at the end of the scope. */
class LockedHandle {
public:
    explicit LockedHandle(RTS_HANDLE hCert) : hPool_(X509CertHandlePool())
    {
        if (hPool_ == RTS_INVALID_HANDLE || hPool_ == nullptr) {
            hPool_ = nullptr;
            return;
        }
        MemPoolLock(hPool_);
        if (hCert != RTS_INVALID_HANDLE && hCert != nullptr && MemPoolIsValidBlock(hPool_, hCert) == ERR_OK) {
            MemPoolUnlock(hPool_);
            p_ = static_cast<X509CertHandle *>(hCert);
        }
    }
    ~LockedHandle()
    {
        if (hPool_ != nullptr)
            MemPoolUnlock(hPool_);
    }
    LockedHandle(const LockedHandle &) = delete;
    LockedHandle &operator=(const LockedHandle &) = delete;
    X509CertHandle *get() const { return p_; }

private:
    RTS_HANDLE hPool_;
    X509CertHandle *p_ = nullptr;
};

} // namespace

extern "C" {

RTS_RESULT X509CertGetPublicKey(RTS_HANDLE hCert, RtsCryptoKey *pKey)
{
    if (OpenSSLCheckState("X509CertGetPublicKey", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return ERR_FAILED;
    if (hCert == RTS_INVALID_HANDLE)
        return ERR_INVALID_HANDLE;
    if (pKey == nullptr)
        return ERR_PARAMETER;
    LockedHandle h(hCert);
    if (h.get() == nullptr)
        return ERR_INVALID_HANDLE;
    EVP_PKEY *key = X509_get_pubkey(h.get()->pCert);
    if (key == nullptr)
        return ERR_FAILED;
    RTS_RESULT r = CmpOpenSSLRegisterKey(key, CRYPTO_KEY_CLASS_PUBLIC, 0, pKey);
    EVP_PKEY_free(key); /* the key object holds its own reference */
    return r;
}

RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsCryptoKey *pKey)
{
    if (OpenSSLCheckState("X509CertGetPrivateKey", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (hCertStore == RTS_INVALID_HANDLE || hCert == RTS_INVALID_HANDLE || hCert == nullptr)
        return ERR_INVALID_HANDLE;
    if (pKey == nullptr)
        return ERR_PARAMETER;
    if (X509StoreHandleLive(hCertStore) == nullptr)
        return ERR_INVALID_HANDLE;
    LockedHandle h(hCert);
    if (h.get() == nullptr)
        return ERR_INVALID_HANDLE;
    if (h.get()->bOwn == 0)
        return ERR_FAILED;
    X509 *cert = h.get()->pCert;
    EVP_PKEY *pub = X509_get0_pubkey(cert);
    if (pub == nullptr)
        return ERR_FAILED;
    RTS_UI8 id[X509_THUMBPRINT_LEN];
    RTS_RESULT r = X509CertGetKeyId(pub, 0x3002, sizeof(id), id);
    if (r != ERR_OK)
        return r;
    RtsByteString keyId = {sizeof(id), sizeof(id), id, 0};
    r = CryptoLoadPrivateKey(&keyId, pKey);
    if (r != ERR_OK)
        return r;
    /* a key file that does not belong to the certificate: the caller still releases the key */
    EVP_PKEY *priv = static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(pKey, nullptr));
    if (priv == nullptr || X509_check_private_key(cert, priv) <= 0) {
        ERR_clear_error();
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT X509CertKeyClose(RtsCryptoKey *pKey)
{
    return CryptoKeyExit(pKey);
}

RTS_BOOL X509CertIsDateValid(RTS_HANDLE hCert, RTS_RESULT *pResult)
{
    return AskCert(hCert, pResult, [](X509 *c) {
        return X509_cmp_current_time(X509_get0_notBefore(c)) == -1 && X509_cmp_current_time(X509_get0_notAfter(c)) == 1;
    });
}

RTS_BOOL X509CertIsSelfSigned(RTS_HANDLE hCert, RTS_RESULT *pResult)
{
    return AskCert(hCert, pResult, [](X509 *c) { return (X509_get_extension_flags(c) & EXFLAG_SS) != 0; });
}

RTS_BOOL X509CertIsAuthority(RTS_HANDLE hCert, RTS_I32 *piPathLen, RTS_RESULT *pResult)
{
    return AskCert(hCert, pResult, [&](X509 *c) {
        if (piPathLen != nullptr) {
            const long n = X509_get_pathlen(c);
            *piPathLen = n >= 0 && n <= 0x7FFFFFFF ? static_cast<RTS_I32>(n) : -1;
        }
        return X509_check_ca(c) != 0;
    });
}

RTS_BOOL X509CertCheckHost(RTS_HANDLE hCert, const char *pszHost, RTS_UI32 ulFlags, RTS_RESULT *pResult)
{
    if (pszHost == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    return AskCert(hCert, pResult, [&](X509 *c) {
        const bool match = X509_check_host(c, pszHost, strlen(pszHost), ulFlags & 0x1Fu, nullptr) == 1;
        ERR_clear_error();
        return match;
    });
}

RTS_BOOL X509CertCheckIP(RTS_HANDLE hCert, const RTS_UI8 *pbyAddress, RTS_UI32 ulFlags, RTS_RESULT *pResult)
{
    if (pbyAddress == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    return AskCert(hCert, pResult, [&](X509 *c) {
        const bool match = X509_check_ip(c, pbyAddress, 4, ulFlags & 0x1u) == 1;
        ERR_clear_error();
        return match;
    });
}

RTS_BOOL X509CertCompare(RTS_HANDLE hCert1, RTS_HANDLE hCert2)
{
    if (OpenSSLCheckState("X509CertCompare", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return 0;
    LockedHandle a(hCert1);
    LockedHandle b(hCert2);
    if (a.get() == nullptr || b.get() == nullptr)
        return 0;
    return X509_cmp(a.get()->pCert, b.get()->pCert) == 0 ? 1 : 0;
}

} // extern "C"
