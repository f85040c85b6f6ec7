// Adding a certificate to a trust level (list and file), removing it again with or without its
// private key, and walking the certificates of a level in ascending thumbprint order. A change
// holds the certificate-handle lock and then the lists' writer lock; the walk copies the DER
// encoding under the reader lock and makes the new handle afterwards.
#include "CertStoreInternal.h"
#include "CmpMemPool.h"
#include "SysFile.h"

#include <stdio.h>

#include <vector>

namespace {

using Der = std::vector<unsigned char>;

/* The handle pool's lock for a scope, with the live handle record (null when the handle is dead). */
class HandleScope {
public:
    explicit HandleScope(RTS_HANDLE hCert) : hPool_(X509CertHandlePool())
    {
        if (hPool_ == RTS_INVALID_HANDLE || hPool_ == nullptr) {
            hPool_ = nullptr;
            return;
        }
        MemPoolLock(hPool_);
        if (hCert != RTS_INVALID_HANDLE && hCert != nullptr && MemPoolIsValidBlock(hPool_, hCert) == ERR_OK) {
            MemPoolUnlock(hPool_); /* the test keeps the lock once more when it succeeds */
            p_ = static_cast<X509CertHandle *>(hCert);
        }
    }
    ~HandleScope() { Release(); }
    void Release()
    {
        if (hPool_ != nullptr)
            MemPoolUnlock(hPool_);
        hPool_ = nullptr;
    }
    HandleScope(const HandleScope &) = delete;
    HandleScope &operator=(const HandleScope &) = delete;
    X509CertHandle *get() const { return p_; }

private:
    RTS_HANDLE hPool_;
    X509CertHandle *p_ = nullptr;
};

bool ToDer(X509 *cert, Der *pOut)
{
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0)
        return false;
    pOut->resize(static_cast<size_t>(n));
    unsigned char *p = pOut->data();
    return i2d_X509(cert, &p) == n;
}

X509 *FromDer(const Der &der)
{
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert != nullptr)
        X509_check_purpose(cert, -1, 0);
    return cert;
}

/* True when a file or anything else is still at the path. */
bool StillThere(const char *pszPath)
{
    FILE_TIMES times;
    return SysFileGetTime(pszPath, &times) != ERR_NO_OBJECT;
}

/* Writes the whole DER encoding; a file that could not be written completely is deleted again. */
RTS_RESULT WriteFile(const char *pszPath, const Der &der)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpen(pszPath, AM_WRITE, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    const RTS_SIZE written = SysFileWrite(h, der.data(), der.size(), &r);
    const RTS_RESULT rc = SysFileClose(h);
    if (r == ERR_OK && written != der.size())
        r = ERR_FAILED;
    if (r == ERR_OK)
        r = rc;
    if (r != ERR_OK)
        SysFileDelete(pszPath);
    return r;
}

/* Copy of the handle's certificate for the store, its file path and its DER encoding. */
RTS_RESULT Prepare(X509CertHandle *h, X509TrustLevel level, Der *pDer, char (&path)[X509_FILE_NAME_SIZE], X509 **ppCopy)
{
    char tp[2 * X509_THUMBPRINT_LEN + 1];
    if (!ToDer(h->pCert, pDer) || !X509ThumbprintText(h->pCert, tp))
        return ERR_FAILED;
    snprintf(path, sizeof(path), "%s%s.der", X509CertStoreDir(level), tp);
    *ppCopy = FromDer(*pDer);
    return *ppCopy != nullptr ? ERR_OK : ERR_FAILED;
}

/* Adds to a level and writes the file. A certificate whose file cannot be written does not stay
   listed (it would be gone at the next start while later adds answered 18). */
RTS_RESULT WriteCert(X509CertHandle *h, X509TrustLevel level)
{
    Der der;
    char path[X509_FILE_NAME_SIZE];
    X509 *copy = nullptr;
    RTS_RESULT r = Prepare(h, level, &der, path, &copy);
    if (r != ERR_OK)
        return r;
    std::unique_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509) *list = X509CertStoreList(level);
    if (list == nullptr) {
        X509_free(copy);
        return ERR_FAILED;
    }
    if (sk_X509_find(list, copy) >= 0) {
        X509_free(copy);
        return ERR_DUPLICATE;
    }
    r = WriteFile(path, der);
    if (r != ERR_OK) {
        X509_free(copy);
        return r;
    }
    if (sk_X509_push(list, copy) <= 0) {
        X509_free(copy);
        SysFileDelete(path);
        return ERR_NOMEMORY;
    }
    sk_X509_sort(list);
    return ERR_OK;
}

/* Removes from a level and deletes the file; a file that stays keeps the entry. */
RTS_RESULT DeleteCert(X509CertHandle *h, X509TrustLevel level, bool bDeleteKey)
{
    Der der;
    char path[X509_FILE_NAME_SIZE];
    X509 *copy = nullptr;
    RTS_RESULT r = Prepare(h, level, &der, path, &copy);
    if (r != ERR_OK)
        return r;
    {
        std::unique_lock<std::shared_mutex> guard(X509CertStoreListLock());
        STACK_OF(X509) *list = X509CertStoreList(level);
        const int i = list != nullptr ? sk_X509_find(list, copy) : -1;
        if (i < 0) {
            X509_free(copy);
            return ERR_NO_OBJECT;
        }
        if (SysFileDelete(path) != ERR_OK && StillThere(path)) {
            X509_free(copy);
            return ERR_FAILED;
        }
        X509_free(sk_X509_delete(list, i));
        sk_X509_sort(list);
    }
    r = ERR_OK;
    if (bDeleteKey && level == X509_TRUST_LEVEL_OWN) {
        RTS_UI8 id[X509_THUMBPRINT_LEN];
        r = X509CertGetKeyId(X509_get0_pubkey(copy), 0x3002, sizeof(id), id);
        if (r == ERR_OK) {
            RtsByteString keyId = {sizeof(id), sizeof(id), id, 0};
            CryptoDeletePrivateKey(&keyId);
        }
    }
    X509_free(copy);
    return r;
}

/* The DER encoding of the certificate after pPrevious in the level (the first without one). The
   place is found by the list's order, not by pPrevious itself: when another task removed pPrevious
   meanwhile, the walk goes on with the next certificate instead of ending early and missing the
   ones that stayed. */
RTS_RESULT NextInLevel(X509TrustLevel level, X509 *pPrevious, Der *pOut)
{
    std::shared_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509) *list = X509CertStoreList(level);
    if (list == nullptr)
        return ERR_NO_OBJECT;
    int i = 0;
    if (pPrevious != nullptr) {
        int end = sk_X509_num(list);
        while (i < end) { /* first entry ordered after pPrevious */
            const int mid = i + (end - i) / 2;
            if (X509_cmp(sk_X509_value(list, mid), pPrevious) <= 0)
                i = mid + 1;
            else
                end = mid;
        }
    }
    if (i >= sk_X509_num(list))
        return ERR_NO_OBJECT;
    return ToDer(sk_X509_value(list, i), pOut) ? ERR_OK : ERR_FAILED;
}

RTS_HANDLE GetCert(RTS_HANDLE hCertStore, X509TrustLevel level, bool bNext, RTS_HANDLE hPrevious, RTS_RESULT *pResult)
{
    auto fail = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (X509StoreHandleLive(hCertStore) == nullptr)
        return fail(ERR_INVALID_HANDLE);
    X509 *previous = nullptr;
    if (bNext) {
        if (hPrevious == nullptr)
            return fail(ERR_PARAMETER);
        HandleScope h(hPrevious);
        if (h.get() == nullptr)
            return fail(ERR_FAILED);
        level = h.get()->trustLevel;
        Der der;
        if (!ToDer(h.get()->pCert, &der) || (previous = FromDer(der)) == nullptr)
            return fail(ERR_FAILED);
    }
    Der found;
    RTS_RESULT r = level >= X509_TRUST_LEVEL_UNTRUSTED && level <= X509_TRUST_LEVEL_QUARANTINE
                       ? NextInLevel(level, previous, &found)
                       : ERR_NO_OBJECT;
    X509_free(previous);
    if (r != ERR_OK)
        return fail(r);
    X509 *cert = FromDer(found);
    if (cert == nullptr)
        return fail(ERR_FAILED);
    return X509CertHandleNew(cert, level, level == X509_TRUST_LEVEL_OWN ? 1 : 0, pResult);
}

} // namespace

extern "C" {

RTS_RESULT X509CertStoreAddCert(RTS_HANDLE hCertStore, RTS_HANDLE, RTS_HANDLE hCert, X509TrustLevel level)
{
    X509StoreHandle *store = X509StoreHandleLive(hCertStore);
    if (store == nullptr)
        return ERR_INVALID_HANDLE;
    if (level < X509_TRUST_LEVEL_UNTRUSTED || level == X509_TRUST_LEVEL_NONE || level > X509_TRUST_LEVEL_CHAIN)
        return ERR_PARAMETER;
    HandleScope h(hCert);
    if (h.get() == nullptr)
        return ERR_INVALID_HANDLE;
    RTS_RESULT r;
    if (level == X509_TRUST_LEVEL_CHAIN) {
        if (store->pChain == nullptr)
            return ERR_FAILED;
        X509_up_ref(h.get()->pCert);
        if (sk_X509_push(store->pChain, h.get()->pCert) <= 0) {
            X509_free(h.get()->pCert);
            return ERR_NOMEMORY;
        }
        sk_X509_sort(store->pChain);
        r = ERR_OK;
    } else {
        r = WriteCert(h.get(), level);
    }
    if (r == ERR_OK || r == ERR_DUPLICATE)
        h.get()->trustLevel = level;
    h.Release();
    if (r == ERR_OK)
        X509CertStorePostChanged(level);
    return r;
}

RTS_RESULT X509CertStoreRemoveCert(RTS_HANDLE hCertStore, RTS_HANDLE, RTS_HANDLE hCert, RTS_I32 bDeleteKey)
{
    X509StoreHandle *store = X509StoreHandleLive(hCertStore);
    if (store == nullptr)
        return ERR_INVALID_HANDLE;
    HandleScope h(hCert);
    if (h.get() == nullptr)
        return ERR_INVALID_HANDLE;
    const X509TrustLevel level = h.get()->trustLevel;
    RTS_RESULT r = ERR_FAILED;
    if (level >= X509_TRUST_LEVEL_UNTRUSTED && level <= X509_TRUST_LEVEL_QUARANTINE) {
        r = DeleteCert(h.get(), level, bDeleteKey != 0);
        if (r == ERR_OK)
            h.get()->trustLevel = X509_TRUST_LEVEL_NONE;
    } else if (level == X509_TRUST_LEVEL_CHAIN && store->pChain != nullptr) {
        const int i = sk_X509_find(store->pChain, h.get()->pCert);
        r = i >= 0 ? ERR_OK : ERR_NO_OBJECT;
        if (i >= 0) {
            X509_free(sk_X509_delete(store->pChain, i));
            sk_X509_sort(store->pChain);
        }
    }
    h.Release();
    if (r == ERR_OK)
        X509CertStorePostChanged(level == X509_TRUST_LEVEL_CHAIN ? X509_TRUST_LEVEL_NONE : level);
    return r;
}

RTS_HANDLE X509CertStoreGetFirstCert(RTS_HANDLE hCertStore, RTS_HANDLE, X509TrustLevel level, RTS_RESULT *pResult)
{
    return GetCert(hCertStore, level, false, RTS_INVALID_HANDLE, pResult);
}

RTS_HANDLE X509CertStoreGetNextCert(RTS_HANDLE hCertStore, RTS_HANDLE, RTS_HANDLE hPrevious, RTS_RESULT *pResult)
{
    return GetCert(hCertStore, 0, true, hPrevious, pResult);
}

} // extern "C"
