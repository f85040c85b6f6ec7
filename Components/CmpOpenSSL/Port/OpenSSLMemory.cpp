// The memory functions the library allocates through: small blocks go to the runtime's heap under
// the library's tag; blocks of 1 MiB and more are kept in a cache and handed out again, because the
// library asks for such blocks repeatedly (first fit; a busy fitting block is waited for up to 5 s).
#include "OpenSSLInternal.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <openssl/crypto.h>
#include <string.h>

#include <atomic>

namespace {

/* One cached block. Entries are appended under the cache lock and published by a release store of
   the link that makes them reachable; the free hook walks the list without the lock. Entries stay
   until the library has been cleaned up. */
struct LargeBlock {
    RTS_UI64 ulSize;
    void *pBlock;
    std::atomic<RTS_UI32> inUse;
    std::atomic<LargeBlock *> pNext;
};

struct MemoryState {
    RTS_HANDLE hCache;                 /* pool of LargeBlock entries, null while none */
    std::atomic<LargeBlock *> pHead;
    LargeBlock *pTail;                 /* written under the cache lock only */
    std::atomic<RTS_I32> iUseCache;    /* "UseLargeMemBlockPool" */
    bool bHooksInstalled;
};
constinit MemoryState s_mem = {nullptr, nullptr, nullptr, 1, false};

RTS_UI32 RuntimeMs(void)
{
    return SysTimeGetMs();
}
void RuntimeSleep(RTS_UI32 ulMs)
{
    SysTaskWaitSleep(RTS_INVALID_HANDLE, ulMs);
}
constexpr CmpOpenSSLClock kRuntimeClock = {RuntimeMs, RuntimeSleep};
std::atomic<const CmpOpenSSLClock *> s_clock{&kRuntimeClock};

void LogLib(const char *pszText, RTS_RESULT r)
{
    LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, r, 0, "%s", pszText);
}

/* The in-use entry holding this block, or null; safe without the cache lock. */
LargeBlock *FindCached(const void *p)
{
    for (LargeBlock *e = s_mem.pHead.load(std::memory_order_acquire); e != nullptr;
         e = e->pNext.load(std::memory_order_acquire)) {
        if (e->pBlock == p && e->inUse.load(std::memory_order_acquire) != 0)
            return e;
    }
    return nullptr;
}

bool UseCache(void)
{
    return s_mem.iUseCache.load(std::memory_order_relaxed) != 0 && s_mem.hCache != nullptr;
}

/* A new in-use entry of the requested size; called with the cache lock held. */
void *NewEntry(size_t size)
{
    RTS_RESULT r = ERR_OK;
    auto *e = static_cast<LargeBlock *>(MemPoolGetBlock2(s_mem.hCache, 1, CMPOPENSSL_MEM_TAG, &r));
    if (e == nullptr) {
        LogLib("OpenSSL_wrapper_malloc: Failed to allocate data.", r);
        return nullptr;
    }
    void *p = SysMemAllocData(CMPOPENSSL_LIB_MEM_TAG, size, &r);
    if (p == nullptr) {
        MemPoolPutBlock(e);
        LogLib("OpenSSL_wrapper_malloc: Failed to allocate data.", r);
        return nullptr;
    }
    e->ulSize = size;
    e->pBlock = p;
    e->inUse.store(1, std::memory_order_relaxed);
    e->pNext.store(nullptr, std::memory_order_relaxed);
    MemPoolAppendUsedBlock(e);
    if (s_mem.pTail == nullptr)
        s_mem.pHead.store(e, std::memory_order_release);
    else
        s_mem.pTail->pNext.store(e, std::memory_order_release);
    s_mem.pTail = e;
    return p;
}

void *CachedAlloc(size_t size)
{
    const CmpOpenSSLClock *clock = s_clock.load(std::memory_order_acquire);
    const RTS_UI32 start = clock->pfGetMs();
    MemPoolLock(s_mem.hCache);
    for (;;) {
        bool bBusy = false;
        for (LargeBlock *e = s_mem.pHead.load(std::memory_order_acquire); e != nullptr;
             e = e->pNext.load(std::memory_order_acquire)) {
            if (e->ulSize < size)
                continue;
            RTS_UI32 expected = 0;
            if (e->inUse.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                MemPoolUnlock(s_mem.hCache);
                return e->pBlock;
            }
            bBusy = true;
        }
        /* A busy fitting block is waited for while the lock stays held: other large requests
           queue behind this one. */
        if (!bBusy || clock->pfGetMs() - start > CMPOPENSSL_CACHE_WAIT_MS)
            break;
        clock->pfSleepMs(CMPOPENSSL_CACHE_STEP_MS);
    }
    void *p = NewEntry(size);
    MemPoolUnlock(s_mem.hCache);
    return p;
}

} // namespace

extern "C" void CmpOpenSSLSetClock(const CmpOpenSSLClock *pClock)
{
    s_clock.store(pClock != nullptr ? pClock : &kRuntimeClock, std::memory_order_release);
}

extern "C" const CmpOpenSSLClock *CmpOpenSSLGetClock(void)
{
    return s_clock.load(std::memory_order_acquire);
}

extern "C" void *OpenSSL_wrapper_malloc(size_t size, const char *, int)
{
    if (size == 0)
        return nullptr; /* as the library's own allocator answers */
    if (size >= CMPOPENSSL_LARGE_BLOCK && UseCache())
        return CachedAlloc(size);
    RTS_RESULT r = ERR_OK;
    void *p = SysMemAllocData(CMPOPENSSL_LIB_MEM_TAG, size, &r);
    if (p == nullptr)
        LogLib("OpenSSL_wrapper_malloc: Failed to allocate data.", r);
    return p;
}

extern "C" void OpenSSL_wrapper_free(void *p, const char *, int)
{
    if (p == nullptr)
        return;
    /* The cache is searched whatever the setting says now: blocks cached before the setting was
       read must not go to the heap behind their entry's back (they are released at the end). */
    if (LargeBlock *e = FindCached(p)) {
        e->inUse.store(0, std::memory_order_release); /* the block stays cached */
        return;
    }
    SysMemFreeData(CMPOPENSSL_LIB_MEM_TAG, p);
}

extern "C" void *OpenSSL_wrapper_realloc(void *p, size_t size, const char *pszFile, int iLine)
{
    if (p == nullptr)
        return OpenSSL_wrapper_malloc(size, pszFile, iLine);
    if (size == 0) {
        OpenSSL_wrapper_free(p, pszFile, iLine);
        return nullptr;
    }
    /* A cached block must not be moved or released behind its entry's back: the contents move
       to a new block and the entry becomes free again. On failure the old block stays valid. */
    if (LargeBlock *e = FindCached(p)) {
        void *q = OpenSSL_wrapper_malloc(size, pszFile, iLine);
        if (q == nullptr)
            return nullptr;
        memcpy(q, p, static_cast<size_t>(e->ulSize < size ? e->ulSize : size));
        e->inUse.store(0, std::memory_order_release);
        return q;
    }
    RTS_RESULT r = ERR_OK;
    void *q = SysMemReallocData(CMPOPENSSL_LIB_MEM_TAG, p, size, &r);
    if (q == nullptr)
        LogLib("OpenSSL_wrapper_realloc: Failed to reallocate data.", r);
    return q;
}

extern "C" RTS_RESULT CmpOpenSSLInitMemory(void)
{
    RTS_RESULT result = ERR_OK;
    if (CRYPTO_set_mem_functions(OpenSSL_wrapper_malloc, OpenSSL_wrapper_realloc, OpenSSL_wrapper_free) != 1 &&
        !s_mem.bHooksInstalled) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, ERR_FAILED, 0,
                "CmpOpenSSLInitMemory: Failed to init the memorysystem of OpenSSL");
        result = ERR_FAILED;
    }
    if (s_mem.hCache == nullptr) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = MemPoolCreateDynamic(CMPOPENSSL_MEM_TAG, 0, sizeof(LargeBlock), &r);
        s_mem.hCache = h != RTS_INVALID_HANDLE ? h : nullptr;
    }
    if (result == ERR_OK)
        s_mem.bHooksInstalled = true;
    return result;
}

extern "C" RTS_UI32 CmpOpenSSLMemoryHooksInstalled(void)
{
    return s_mem.bHooksInstalled ? 1u : 0u;
}

extern "C" void CmpOpenSSLReadMemorySettings(void)
{
    RTS_I32 v = 0;
    if (s_mem.hCache != nullptr)
        SettgGetIntValue(CMPOPENSSL_SECTION, "UseLargeMemBlockPool", &v, 1, 0);
    s_mem.iUseCache.store(v, std::memory_order_relaxed);
}

extern "C" void CmpOpenSSLExitMemory(void)
{
    if (s_mem.hCache == nullptr)
        return;
    MemPoolLock(s_mem.hCache);
    LargeBlock *e = s_mem.pHead.exchange(nullptr, std::memory_order_acq_rel);
    s_mem.pTail = nullptr;
    while (e != nullptr) {
        LargeBlock *next = e->pNext.load(std::memory_order_relaxed);
        SysMemFreeData(CMPOPENSSL_LIB_MEM_TAG, e->pBlock);
        MemPoolRemoveUsedBlock(e);
        MemPoolPutBlock(e);
        e = next;
    }
    MemPoolUnlock(s_mem.hCache);
    MemPoolDelete(s_mem.hCache, CMPOPENSSL_MEM_TAG);
    s_mem.hCache = nullptr;
}

extern "C" RTS_UI32 CmpOpenSSLCacheEntries(RTS_UI32 *pulInUse)
{
    RTS_UI32 n = 0, used = 0;
    for (LargeBlock *e = s_mem.pHead.load(std::memory_order_acquire); e != nullptr;
         e = e->pNext.load(std::memory_order_acquire)) {
        n++;
        used += e->inUse.load(std::memory_order_acquire) != 0 ? 1u : 0u;
    }
    if (pulInUse != nullptr)
        *pulInUse = used;
    return n;
}
