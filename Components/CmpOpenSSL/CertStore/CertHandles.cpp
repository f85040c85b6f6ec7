// Store handles and certificate handles: their pools, opening and closing the store, turning bytes
// into a certificate handle and a handle back into bytes, its thumbprint, and the key id that ties
// an own certificate to its stored private key.
#include "CertStoreInternal.h"
#include "CM.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

// Hands out certificate and store handles that are addresses of records in two memory pools shared
// by the whole module. X509CertHandlesCreate must run before handles can be made, and
// X509CertHandlesRelease frees whatever is still open. A new record is filled in first and then
// put on its pool's used list, and a handle passed in is tested against the pool under the pool
// lock before its record is used. Parsing ends in X509CertHandleNew, which takes over the X509
// object; X509CertClose gives it up once nothing holds the record any longer.
constexpr RTS_UI32 kInitialCertHandles = 16;
constexpr RTS_UI32 kInitialStoreHandles = 8;

// RTS_INVALID_HANDLE means the pool does not exist, both before creation and after release. The
// functions below test for that before taking a lock.
RTS_HANDLE s_hCertPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hStorePool = RTS_INVALID_HANDLE;

/* Holds a pool's lock for a scope. */
class PoolLock {
public:
    // Locks without testing the handle, so the pool has to be checked with RtsHandleValid first.
    explicit PoolLock(RTS_HANDLE h) : h_(h) { MemPoolLock(h_); }
    ~PoolLock() { MemPoolUnlock(h_); }
    // A copy would unlock the pool a second time when it is destroyed.
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    RTS_HANDLE h_;
};

/* A record from the pool, which grows by one record when it is empty; under the pool lock. */
void *TakeRecord(RTS_HANDLE hPool)
{
    RTS_RESULT r = ERR_OK;
    // The result code is dropped; callers recognise failure by the null pointer. The record is not
    // on the used list yet, so until MemPoolAddUsedBlock is called it can be given back with
    // MemPoolPutBlock alone.
    return MemPoolGetBlock2(hPool, 1, CMPOPENSSL_MEM_TAG, &r);
}

/* True when the value is a live record of the pool; called under the pool lock (the test takes
   the lock once more when it succeeds, which is given back here). */
bool IsLive(RTS_HANDLE hPool, RTS_HANDLE h)
{
    // A refused handle leaves the lock count as it was. An accepted one raises it from 1 to 2, and
    // the unlock below brings it back to the caller's 1; without that the pool would stay locked
    // after the caller's scope ends.
    if (!RtsHandleValid(hPool) || h == RTS_INVALID_HANDLE || h == nullptr || MemPoolIsValidBlock(hPool, h) != ERR_OK)
        return false;
    MemPoolUnlock(hPool);
    return true;
}

// The caller must hold the certificate pool's lock and keep it for as long as it uses the returned
// record.
X509CertHandle *LiveCert(RTS_HANDLE hCert)
{
    return IsLive(s_hCertPool, hCert) ? static_cast<X509CertHandle *>(hCert) : nullptr;
}

void LogStore(const char *pszWhat, RTS_UI32 cmpId)
{
    char name[64] = {};
    // Falls back to the numeric id when the lookup fails or yields an empty name.
    if (CMGetCmpName(cmpId, name, sizeof(name)) == ERR_OK && name[0] != 0)
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_DEBUG, 0, 0, "Component %s %s the certificate store!", name, pszWhat);
    else
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_DEBUG, 0, 0, "Component %d %s the certificate store!", static_cast<int>(cmpId), pszWhat);
}

void ReleaseCertRecord(X509CertHandle *h)
{
    // Runs under the certificate pool's lock and expects a record on the used list. The record
    // leaves that list before it goes back to the pool, so a free record is not found among the
    // live ones.
    X509_free(h->pCert);
    h->pCert = nullptr;
    MemPoolRemoveUsedBlock(h);
    MemPoolPutBlock(h);
}

} // namespace

RTS_RESULT X509CertHandlesCreate()
{
    RTS_RESULT r = ERR_OK;
    /* both grow by one record whenever they are empty */
    s_hCertPool = MemPoolCreateDynamic(CMPOPENSSL_MEM_TAG, kInitialCertHandles, sizeof(X509CertHandle), &r);
    s_hStorePool = MemPoolCreateDynamic(CMPOPENSSL_MEM_TAG, kInitialStoreHandles, sizeof(X509StoreHandle), &r);
    // If only one pool could be created it stays in its variable; X509CertHandlesRelease tests the
    // two separately and so can clean up after a partial start.
    if (!RtsHandleValid(s_hCertPool) || !RtsHandleValid(s_hStorePool))
        return ERR_NOMEMORY;
    /* a dynamic pool has no lock of its own until it is given one: without it the pool locks
       taken around handles and lists would guard nothing (before the pools' locking has started
       there is nothing to create, and nothing locks yet) */
    MemPoolCreateSyncObject(s_hCertPool);
    MemPoolCreateSyncObject(s_hStorePool);
    return ERR_OK;
}

void X509CertHandlesRelease()
{
    if (RtsHandleValid(s_hCertPool)) {
        MemPoolLock(s_hCertPool);
        RTS_RESULT r = ERR_OK;
        // Each pass takes the first used record and unlinks it, which is what makes the loop
        // advance and end. Reference counts are ignored here: handles still open are freed as
        // well.
        while (void *p = MemPoolGetFirstBlock(s_hCertPool, &r))
            ReleaseCertRecord(static_cast<X509CertHandle *>(p));
        // The lock belongs to the pool, so it is released before the pool itself is deleted.
        MemPoolUnlock(s_hCertPool);
        MemPoolDelete(s_hCertPool, CMPOPENSSL_MEM_TAG);
    }
    s_hCertPool = RTS_INVALID_HANDLE;
    if (RtsHandleValid(s_hStorePool)) {
        MemPoolLock(s_hStorePool);
        RTS_RESULT r = ERR_OK;
        while (void *p = MemPoolGetFirstBlock(s_hStorePool, &r)) {
            auto *s = static_cast<X509StoreHandle *>(p);
            // Frees the certificates in the list as well as the list; a null chain is accepted.
            sk_X509_pop_free(s->pChain, X509_free);
            s->pChain = nullptr;
            MemPoolRemoveUsedBlock(s);
            MemPoolPutBlock(s);
        }
        MemPoolUnlock(s_hStorePool);
        MemPoolDelete(s_hStorePool, CMPOPENSSL_MEM_TAG);
    }
    s_hStorePool = RTS_INVALID_HANDLE;
}

RTS_HANDLE X509CertHandlePool()
{
    return s_hCertPool;
}

RTS_HANDLE X509StoreHandlePool()
{
    return s_hStorePool;
}

X509StoreHandle *X509StoreHandleLive(RTS_HANDLE hStore)
{
    if (!RtsHandleValid(s_hStorePool) || hStore == RTS_INVALID_HANDLE || hStore == nullptr)
        return nullptr;
    PoolLock guard(s_hStorePool);
    return IsLive(s_hStorePool, hStore) ? static_cast<X509StoreHandle *>(hStore) : nullptr;
}

RTS_HANDLE X509CertHandleNew(X509 *pCert, X509TrustLevel level, RTS_UI32 bOwn, RTS_RESULT *pResult)
{
    auto set = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
    };
    if (!RtsHandleValid(s_hCertPool)) {
        // This function owns pCert from the moment it is called, so it frees the object on failure
        // too and callers must not do so again.
        X509_free(pCert);
        set(ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    PoolLock guard(s_hCertPool);
    auto *h = static_cast<X509CertHandle *>(TakeRecord(s_hCertPool));
    if (h == nullptr) {
        X509_free(pCert);
        set(ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    // A purpose of -1 checks nothing in particular but makes OpenSSL parse the extensions and
    // cache the results in the object, before the handle is given out.
    X509_check_purpose(pCert, -1, 0);
    *h = X509CertHandle{0, 1, bOwn, level, pCert};
    // Put on the used list only when completely filled in, and still under the lock, so another
    // thread cannot find a half-initialised record.
    MemPoolAddUsedBlock(h);
    set(ERR_OK);
    return h;
}

X509 *X509CertGetX509(RTS_HANDLE hCert)
{
    if (!RtsHandleValid(s_hCertPool))
        return nullptr;
    PoolLock guard(s_hCertPool);
    X509CertHandle *h = LiveCert(hCert);
    return h != nullptr ? h->pCert : nullptr;
}

bool X509ThumbprintText(X509 *pCert, char (&text)[2 * X509_THUMBPRINT_LEN + 1])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (pCert == nullptr || X509_digest(pCert, EVP_sha1(), md, &n) != 1 || n != X509_THUMBPRINT_LEN)
        return false;
    // Each byte gives two lower-case digits, 0x0A becoming "0a". The size 3 leaves room for a
    // terminator that the next byte overwrites; the last one lands in the extra element of the
    // array.
    for (unsigned int i = 0; i < n; i++)
        snprintf(text + 2 * i, 3, "%02x", md[i]);
    return true;
}

RTS_RESULT X509CertGetKeyId(EVP_PKEY *pKey, RTS_UI32 ulAlgorithmId, RTS_UI32 ulCapacity, RTS_UI8 *pOut)
{
    if (pKey == nullptr || pOut == nullptr)
        return ERR_PARAMETER;
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, so each way out below has to free it.
    // The hash covers the whole encoded public key structure, including its algorithm identifier,
    // not just the key bits.
    const int n = i2d_PUBKEY(pKey, &der);
    if (n <= 0) {
        OPENSSL_free(der);
        return ERR_FAILED;
    }
    RTS_RESULT r = ERR_OK;
    RTS_CRYPTO_ALGORITHM hAlgo = CryptoGetAlgorithmById(ulAlgorithmId, &r);
    if (r != ERR_OK || hAlgo == RTS_INVALID_HANDLE) {
        OPENSSL_free(der);
        return ERR_FAILED;
    }
    RtsByteString data = {static_cast<RTS_UI32>(n), static_cast<RTS_UI32>(n), der, 0};
    // Describes the caller's buffer as empty with room for ulCapacity bytes, so the hash is
    // written straight into pOut.
    RtsByteString hash = {0, ulCapacity, pOut, 0};
    r = CryptoGenerateHash(hAlgo, &data, &hash);
    OPENSSL_free(der);
    return r;
}

extern "C" {

RTS_HANDLE X509CertStoreOpen(RTS_UI32 cmpId, RTS_RESULT *pResult)
{
    auto set = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
    };
    if (OpenSSLCheckState("X509CertStoreOpen", CMPOPENSSL_STATE_INITIALIZED | CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        set(ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    if (!RtsHandleValid(s_hStorePool)) {
        set(ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    STACK_OF(X509) *chain = X509CertStoreNewList();
    PoolLock guard(s_hStorePool);
    auto *s = static_cast<X509StoreHandle *>(TakeRecord(s_hStorePool));
    // The list and the record are obtained independently, so either may be missing and the other
    // must be given back. The list is still empty, so freeing the stack alone is enough, and
    // sk_X509_free accepts null.
    if (s == nullptr || chain == nullptr) {
        if (s != nullptr)
            MemPoolPutBlock(s);
        sk_X509_free(chain);
        set(ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    s->cmpId = cmpId;
    s->pChain = chain;
    LogStore("opened", cmpId);
    MemPoolAddUsedBlock(s);
    set(ERR_OK);
    return s;
}

RTS_RESULT X509CertStoreClose(RTS_HANDLE hCertStore)
{
    if (OpenSSLCheckState("X509CertStoreClose",
                          CMPOPENSSL_STATE_OPERATIONAL | 8u | CMPOPENSSL_STATE_EXITING) != ERR_OK)
        return ERR_FAILED;
    if (!RtsHandleValid(s_hStorePool) || hCertStore == RTS_INVALID_HANDLE || hCertStore == nullptr)
        return ERR_INVALID_HANDLE;
    X509StoreHandle *s = nullptr;
    {
        PoolLock guard(s_hStorePool);
        if (!IsLive(s_hStorePool, hCertStore))
            return ERR_INVALID_HANDLE;
        s = static_cast<X509StoreHandle *>(hCertStore);
        LogStore("closed", s->cmpId);
        // Only the test, the log entry and the unlinking need the lock. The chain is freed
        // afterwards, while the record is off the used list but not yet back in the pool, so it
        // cannot be reissued in between.
        MemPoolRemoveUsedBlock(s);
    }
    sk_X509_pop_free(s->pChain, X509_free);
    s->pChain = nullptr;
    MemPoolPutBlock(s);
    return ERR_OK;
}

RTS_HANDLE X509CertStoreGetFirstBackend(RTS_HANDLE, RTS_UI32, RTS_RESULT *)
{
    return RTS_INVALID_HANDLE; /* only the built-in file backend exists, and it is not enumerable */
}

RTS_HANDLE X509CertStoreGetNextBackend(RTS_HANDLE, RTS_HANDLE, RTS_UI32, RTS_RESULT *)
{
    return RTS_INVALID_HANDLE;
}

RTS_RESULT X509CertStorGetBackendInfo(RTS_HANDLE, RTS_HANDLE, void *)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_HANDLE X509ParseCertificate(RtsByteString *pCert, RTS_I16 format, RTS_RESULT *pResult)
{
    auto fail = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (OpenSSLCheckState("X509ParseCertificate", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return fail(ERR_FAILED);
    if (pCert == nullptr || pCert->pByData == nullptr || pCert->ui32Len == 0)
        return fail(ERR_PARAMETER);
    X509 *cert = nullptr;
    if (format == X509_FORMAT_DER) {
        // d2i_X509 advances the pointer it gets, so a copy is passed and the caller's byte string
        // stays unchanged.
        const unsigned char *p = pCert->pByData;
        cert = d2i_X509(nullptr, &p, static_cast<long>(pCert->ui32Len));
    } else if (format == X509_FORMAT_PEM) {
        BIO *bio = BIO_new_rtsbytestring();
        // The BIO gets a copy of the descriptor, not of the bytes, so reading does not disturb the
        // caller's length fields.
        RtsByteString in = *pCert;
        if (bio != nullptr && BIO_set_rtsbytestrings(bio, &in, nullptr) == ERR_OK)
            cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (cert == nullptr) {
        // Bad input is an ordinary outcome here; its entries would otherwise stay in the thread's
        // OpenSSL error queue and be mistaken for those of a later call.
        ERR_clear_error();
        return fail(ERR_FAILED);
    }
    // Parsed certificates start as neither own nor trusted. X509CertHandleNew also sets the
    // result, including when no record can be had.
    return X509CertHandleNew(cert, X509_TRUST_LEVEL_NONE, 0, pResult);
}

RTS_RESULT X509CertGetBinary(RTS_HANDLE hCert, RTS_I16 format, RtsByteString *pOut)
{
    if (OpenSSLCheckState("X509CertGetBinary", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return ERR_FAILED;
    if (hCert == RTS_INVALID_HANDLE)
        return ERR_INVALID_HANDLE;
    // A null data pointer is accepted only with both lengths 0, which is how a caller asks for the
    // size. A null pointer that claims a length is contradictory and refused.
    if (pOut == nullptr || (pOut->pByData == nullptr && (pOut->ui32Len != 0 || pOut->ui32MaxLen != 0)))
        return ERR_PARAMETER;
    if (!RtsHandleValid(s_hCertPool))
        return ERR_INVALID_HANDLE;
    PoolLock guard(s_hCertPool);
    X509CertHandle *h = LiveCert(hCert);
    if (h == nullptr)
        return ERR_INVALID_HANDLE;
    if (format == X509_FORMAT_DER) {
        const int n = i2d_X509(h->pCert, nullptr);
        if (n <= 0)
            return ERR_FAILED;
        // The size query stores the needed length and succeeds, so the caller can allocate that
        // much and call again.
        if (pOut->pByData == nullptr) {
            pOut->ui32Len = static_cast<RTS_UI32>(n);
            return ERR_OK;
        }
        // Tested before encoding because i2d_X509 writes without knowing how large the buffer is.
        if (pOut->ui32MaxLen < static_cast<RTS_UI32>(n))
            return ERR_BUFFERSIZE;
        unsigned char *p = pOut->pByData;
        i2d_X509(h->pCert, &p);
        pOut->ui32Len = static_cast<RTS_UI32>(n);
        return ERR_OK;
    }
    if (format == X509_FORMAT_PEM) {
        BIO *bio = BIO_new_rtsbytestring();
        RTS_RESULT r = ERR_FAILED;
        if (bio != nullptr && BIO_set_rtsbytestrings(bio, nullptr, pOut) == ERR_OK)
            /* a PEM text that does not fit is an error, not a cut-off certificate */
            r = PEM_write_bio_X509(bio, h->pCert) == 1 ? ERR_OK : ERR_BUFFERSIZE;
        BIO_free(bio);
        ERR_clear_error();
        return r;
    }
    return ERR_PARAMETER;
}

RTS_RESULT X509CertGetThumbprint(RTS_HANDLE hCert, RTS_I32 *piAlgorithmId, RtsByteString *pThumbprint)
{
    if (OpenSSLCheckState("X509CertGetThumbprint", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return ERR_FAILED;
    if (hCert == RTS_INVALID_HANDLE)
        return ERR_INVALID_HANDLE;
    if (piAlgorithmId == nullptr || pThumbprint == nullptr)
        return ERR_PARAMETER;
    if (!RtsHandleValid(s_hCertPool))
        return ERR_INVALID_HANDLE;
    PoolLock guard(s_hCertPool);
    X509CertHandle *h = LiveCert(hCert);
    if (h == nullptr)
        return ERR_INVALID_HANDLE;
    // A null data pointer asks only for the length; the algorithm id is left untouched in that
    // case.
    if (pThumbprint->pByData == nullptr) {
        pThumbprint->ui32Len = X509_THUMBPRINT_LEN;
        return ERR_OK;
    }
    // X509_digest takes no capacity, so the room has to be checked before it writes.
    if (pThumbprint->ui32MaxLen < X509_THUMBPRINT_LEN)
        return ERR_BUFFERSIZE;
    unsigned int n = 0;
    if (X509_digest(h->pCert, EVP_sha1(), pThumbprint->pByData, &n) != 1 || n != X509_THUMBPRINT_LEN)
        return ERR_FAILED;
    pThumbprint->ui32Len = X509_THUMBPRINT_LEN;
    *piAlgorithmId = 0x3002;
    return ERR_OK;
}

RTS_RESULT X509CertGetThumbprintString(RTS_HANDLE hCert, RTS_UI32 ulCapacity, char *pszThumbprint)
{
    RTS_I32 algo = 0;
    RtsByteString size = {0, 0, nullptr, 0};
    RTS_RESULT r = X509CertGetThumbprint(hCert, &algo, &size);
    if (r != ERR_OK)
        return r;
    // A SHA-1 thumbprint has 20 bytes and so needs 41 characters with the terminator; a capacity
    // of 40 is refused. The limit of 64 matches the digest buffer below.
    if (size.ui32Len > 64 || pszThumbprint == nullptr || ulCapacity < 2 * size.ui32Len + 1)
        return ERR_FAILED;
    RTS_UI8 digest[64];
    RtsByteString tp = {0, sizeof(digest), digest, 0};
    r = X509CertGetThumbprint(hCert, &algo, &tp);
    if (r != ERR_OK)
        return r;
    for (RTS_UI32 i = 0; i < tp.ui32Len; i++)
        snprintf(pszThumbprint + 2 * i, 3, "%02x", digest[i]);
    pszThumbprint[2 * tp.ui32Len] = 0;
    return ERR_OK;
}

RTS_RESULT X509CertClose(RTS_HANDLE hCert)
{
    if (!RtsHandleValid(s_hCertPool) || hCert == RTS_INVALID_HANDLE)
        return ERR_INVALID_HANDLE;
    PoolLock guard(s_hCertPool);
    X509CertHandle *h = LiveCert(hCert);
    if (h == nullptr)
        return ERR_INVALID_HANDLE;
    // The test keeps the counter from wrapping below 0. Closing a handle with two references
    // leaves one and the record stays.
    if (h->ulRefCount > 0)
        h->ulRefCount--;
    // Both counters must be 0 before the certificate is freed. A record with ulKept set outlives
    // its last close.
    if (h->ulRefCount == 0 && h->ulKept == 0)
        ReleaseCertRecord(h);
    return ERR_OK;
}

} // extern "C"
