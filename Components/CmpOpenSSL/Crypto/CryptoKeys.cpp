// Key objects of the crypto API: asymmetric keys held inside the component, found by a random
// 64-bit id in a hash table, kept in a pool that grows one object at a time.
#include "CryptoApiInternal.h"
#include "CMUtils.h"
#include "CmpMemPool.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

constexpr RTS_UI64 kBuckets = 17;
/* A generator that keeps failing must not keep a caller spinning, nor hand out a guessable id. */
constexpr int kMaxIdDraws = 16;
constexpr int kMaxBlockTries = 8;

CMUTL_HASH_NODE *s_buckets[kBuckets];
CMUTL_HASH_TABLE s_table;
bool s_tableCreated = false;
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
PF_CRYPTO_DRAW s_pfDraw = RAND_bytes;
std::atomic<bool> s_stopping{false};
/* The key pool and its used list are changed by any task that makes or drops a key; the pool's own
   lock exists only once the manager made one for it, so the key objects bring their own. */
std::mutex s_poolLock;

CryptoKeyObject *Lookup(RTS_UI64 id)
{
    if (!s_tableCreated)
        return nullptr;
    RTS_RESULT r = ERR_OK;
    CMUTL_HASH_NODE *node = CMUtlHashSearch(&s_table, &id, sizeof(id), &r);
    return node != nullptr ? static_cast<CryptoKeyObject *>(node->pUser) : nullptr;
}

} // namespace

void CryptoSetStopping(bool bStopping)
{
    s_stopping = bStopping;
}

bool CryptoIsStopping(void)
{
    return s_stopping;
}

void CryptoSetKeyIdSource(PF_CRYPTO_DRAW pfDraw)
{
    s_pfDraw = pfDraw != nullptr ? pfDraw : RAND_bytes;
}

RTS_RESULT CryptoKeyTableCreate(void)
{
    RTS_RESULT r = ERR_OK;
    s_hPool = MemPoolCreateDynamic(CRYPTO_MEM_TAG, 0, sizeof(CryptoKeyObject), &r);
    if (s_hPool == RTS_INVALID_HANDLE)
        return ERR_NOMEMORY;
    memset(s_buckets, 0, sizeof(s_buckets));
    r = CMUtlHashCreate2(&s_table, kBuckets, s_buckets, CRYPTO_MEM_TAG);
    if (r != ERR_OK) {
        MemPoolDelete(s_hPool, CRYPTO_MEM_TAG);
        s_hPool = RTS_INVALID_HANDLE;
        return r;
    }
    s_tableCreated = true;
    return ERR_OK;
}

void CryptoKeyTableDelete(void)
{
    if (s_tableCreated)
        CMUtlHashDelete(&s_table);
    s_tableCreated = false;
    if (s_hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s_hPool, CRYPTO_MEM_TAG); /* reports key objects still in use */
    s_hPool = RTS_INVALID_HANDLE;
}

CryptoKeyObject *CryptoFindKeyObject(const RtsCryptoKey *pKey)
{
    if (pKey == nullptr || pKey->ui32Kind != RTS_CRYPTO_KEY_OBJECT)
        return nullptr;
    return Lookup(pKey->value.ui64KeyId);
}

extern "C" RTS_UI64 CmpOpenSSLNewKeyId(void)
{
    for (int i = 0; i < kMaxIdDraws; i++) {
        RTS_UI64 id = 0;
        if (s_pfDraw(reinterpret_cast<unsigned char *>(&id), sizeof(id)) <= 0) {
            ERR_clear_error();
            continue;
        }
        if (id != CRYPTO_INVALID_KEY_ID && Lookup(id) == nullptr)
            return id;
    }
    return CRYPTO_INVALID_KEY_ID;
}

extern "C" RTS_RESULT CmpOpenSSLRegisterKey(void *pLibKey, RTS_UI32 ui32KeyClass, RTS_UI32 ui32Flags, RtsCryptoKey *pKey)
{
    if (pLibKey == nullptr || pKey == nullptr)
        return ERR_PARAMETER;
    *pKey = {};
    if (!s_tableCreated)
        return ERR_FAILED;
    /* The pool grows by one block when it is empty, and another task may take that block before
       us: ask again a few times before giving up. */
    RTS_RESULT r = ERR_OK;
    CryptoKeyObject *obj = nullptr;
    {
        std::lock_guard<std::mutex> g(s_poolLock);
        for (int i = 0; i < kMaxBlockTries && obj == nullptr; i++)
            obj = static_cast<CryptoKeyObject *>(MemPoolGetBlock2(s_hPool, 1, CRYPTO_MEM_TAG, &r));
    }
    if (obj == nullptr)
        return ERR_FAILED;
    RTS_UI64 id = CmpOpenSSLNewKeyId();
    if (id == CRYPTO_INVALID_KEY_ID) {
        std::lock_guard<std::mutex> g(s_poolLock);
        MemPoolPutBlock(obj);
        return ERR_FAILED;
    }
    obj->ui64Id = id;
    obj->pKey = static_cast<EVP_PKEY *>(pLibKey);
    obj->ui32KeyClass = ui32KeyClass;
    obj->ui32Flags = ui32Flags;
    EVP_PKEY_up_ref(obj->pKey);
    if (CMUtlHashInsert(&s_table, &obj->ui64Id, sizeof(obj->ui64Id), 1, obj) != ERR_OK) {
        EVP_PKEY_free(obj->pKey);
        std::lock_guard<std::mutex> g(s_poolLock);
        MemPoolPutBlock(obj);
        return ERR_FAILED;
    }
    {
        std::lock_guard<std::mutex> g(s_poolLock);
        MemPoolAddUsedBlock(obj);
    }
    pKey->ui32Kind = RTS_CRYPTO_KEY_OBJECT;
    pKey->value.ui64KeyId = id;
    return ERR_OK;
}

extern "C" void *CmpOpenSSLFindKey(RtsCryptoKey *pKey)
{
    return CryptoFindKeyObject(pKey);
}

extern "C" void *CmpOpenSSLGetKey(RtsCryptoKey *pKey, RTS_UI32 *pui32Exportable)
{
    CryptoKeyObject *obj = CryptoFindKeyObject(pKey);
    if (obj == nullptr)
        return nullptr;
    if (pui32Exportable != nullptr)
        *pui32Exportable = obj->ui32Flags & CRYPTO_KEY_FLAG_EXPORTABLE;
    return obj->pKey;
}

extern "C" RTS_RESULT CmpOpenSSLRemoveKey(RtsCryptoKey *pKey)
{
    CryptoKeyObject *obj = CryptoFindKeyObject(pKey);
    if (obj == nullptr)
        return ERR_INVALID_HANDLE;
    /* whoever removes the entry first releases the object; a second remover finds nothing */
    const RTS_UI64 id = pKey->value.ui64KeyId;
    if (CMUtlHashRemove2(&s_table, &id, sizeof(id)) != ERR_OK)
        return ERR_INVALID_HANDLE;
    EVP_PKEY_free(obj->pKey);
    std::lock_guard<std::mutex> g(s_poolLock);
    MemPoolRemoveUsedBlock(obj);
    memset(obj, 0, sizeof(*obj));
    MemPoolPutBlock(obj);
    return ERR_OK;
}

extern "C" RTS_UI32 CmpOpenSSLGetRsaMinKeyLen(void)
{
    RTS_I32 bits = 0;
    if (CryptoSettingReadRsaMinKeyLen(&bits) != ERR_OK || bits <= 0)
        return 2048;
    return static_cast<RTS_UI32>(bits);
}

extern "C" RTS_UI32 CryptoGetAsymmetricKeyLength(RtsCryptoKey *pKey, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    if (OpenSSLCheckState("CryptoGetAsymmetricKeyLength", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        r = ERR_FAILED;
        return 0;
    }
    CryptoKeyObject *obj = CryptoFindKeyObject(pKey);
    if (obj == nullptr) {
        r = ERR_PARAMETER;
        return 0;
    }
    int bits = EVP_PKEY_get_bits(obj->pKey);
    if (bits <= 0) {
        r = CryptoFail(ERR_FAILED);
        return 0;
    }
    r = ERR_OK;
    return static_cast<RTS_UI32>(bits);
}
