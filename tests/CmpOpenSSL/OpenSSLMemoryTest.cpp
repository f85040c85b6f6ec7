// The library's memory functions and the cache of large blocks, driven through the library's own
// allocator after start-up: the 1 MiB border, reuse of a released block, first fit, waiting for a
// busy block on a fake clock (reused when released in time, a new entry after about 5 s), and the
// reallocation of cached blocks.
#include <gtest/gtest.h>

#include "OpenSSLTestRuntime.h"
#include "../SysSem/SettingsFile.h"

#include <openssl/crypto.h>

#include <atomic>
#include <thread>

namespace {

/* A clock that only moves when the allocator sleeps; a hook may release a block on a given sleep. */
struct FakeClock {
    static inline RTS_UI32 now = 1000;
    static inline int sleeps = 0;
    static inline int releaseOnSleep = -1;
    static inline void *pRelease = nullptr;
    static RTS_UI32 GetMs() { return now; }
    static void Sleep(RTS_UI32 ms)
    {
        sleeps++;
        now += ms;
        if (sleeps == releaseOnSleep)
            OPENSSL_free(pRelease);
    }
};
constexpr CmpOpenSSLClock kFakeClock = {FakeClock::GetMs, FakeClock::Sleep};

RTS_UI32 InUse()
{
    RTS_UI32 used = 0;
    CmpOpenSSLCacheEntries(&used);
    return used;
}

SCENARIO(LargeBlockCache)
{
    StartRuntime();
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    CmpOpenSSLSetClock(&kFakeClock);
    const RTS_UI32 before = CmpOpenSSLCacheEntries(nullptr);

    /* Just below the border: the runtime's heap, no cache entry. */
    void *small = OPENSSL_malloc(0xFFFFF);
    SCHECK(small != nullptr);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), before);
    OPENSSL_free(small);

    /* At the border: a cache entry of that size; released it stays, and comes back. */
    void *a = OPENSSL_malloc(0x100000);
    SCHECK(a != nullptr);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), before + 1);
    SCHECK_EQ(InUse(), 1u);
    OPENSSL_free(a);
    SCHECK_EQ(InUse(), 0u);
    void *again = OPENSSL_malloc(0x100000);
    SCHECK(again == a);
    /* One byte more does not fit the cached block: a second entry. */
    void *b = OPENSSL_malloc(0x100001);
    SCHECK(b != nullptr && b != a);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), before + 2);
    SCHECK_EQ(FakeClock::sleeps, 0);

    /* Both fitting blocks busy: the request waits in 100 ms steps and, when one is released on the
       third step, takes it. */
    FakeClock::releaseOnSleep = 3;
    FakeClock::pRelease = a;
    void *c = OPENSSL_malloc(0x100000);
    SCHECK(c == a);
    SCHECK_EQ(FakeClock::sleeps, 3);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), before + 2);

    /* Nothing released: after about 5 s a new entry is made. */
    FakeClock::sleeps = 0;
    FakeClock::releaseOnSleep = -1;
    const RTS_UI32 start = FakeClock::now;
    void *d = OPENSSL_malloc(0x100000);
    SCHECK(d != nullptr && d != a && d != b);
    SCHECK_EQ(FakeClock::sleeps, 50);
    SCHECK(FakeClock::now - start >= 5000u);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), before + 3);

    /* A cached block that is reallocated moves out of the cache: its contents come along and its
       entry is free for the next request. */
    memset(b, 0x5C, 0x100001);
    void *moved = OPENSSL_realloc(b, 0x200000);
    SCHECK(moved != nullptr && moved != b);
    if (moved != nullptr) {
        SCHECK(static_cast<unsigned char *>(moved)[0] == 0x5C && static_cast<unsigned char *>(moved)[0x100000] == 0x5C);
    }
    SCHECK_EQ(InUse(), 3u); /* a, d and the new 2 MiB entry; b's entry is free */
    void *reuse = OPENSSL_malloc(0x100001);
    SCHECK(reuse == b);
    /* Smaller: still a copy, only the new size. */
    void *shrunk = OPENSSL_realloc(reuse, 64);
    SCHECK(shrunk != nullptr && shrunk != b);
    SCHECK_EQ(InUse(), 3u);
    OPENSSL_free(shrunk);
    /* Size 0 frees and answers null, for cached and for heap blocks. */
    SCHECK(OPENSSL_realloc(moved, 0) == nullptr);
    SCHECK_EQ(InUse(), 2u);
    void *heap = OPENSSL_malloc(100);
    SCHECK(OPENSSL_realloc(heap, 0) == nullptr);
    /* An ordinary heap block grows through the runtime's reallocation. */
    auto *grow = static_cast<unsigned char *>(OPENSSL_malloc(16));
    memset(grow, 7, 16);
    grow = static_cast<unsigned char *>(OPENSSL_realloc(grow, 4096));
    SCHECK(grow != nullptr && grow[15] == 7);
    OPENSSL_free(grow);
    OPENSSL_free(a);
    OPENSSL_free(d);
    SCHECK_EQ(InUse(), 0u);

    CmpOpenSSLSetClock(nullptr);
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), 0u);
    SCHECK_EQ(PoolLeaks(), 0);
    SCENARIO_END();
}

/* "UseLargeMemBlockPool" 0: large blocks go to the heap like small ones. */
SCENARIO(CacheSwitchedOff)
{
    StartRuntime();
    SettingsFile cfg("[CmpOpenSSL]\nUseLargeMemBlockPool=0\n");
    FakeProvider provider;
    /* Until the setting is read at CH_INIT3 the cache is on: a block taken before then goes back
       to its entry, not to the heap, and is released once at the end. */
    COMPONENT_INIT_RECORD rec = {};
    SCHECK_EQ(CmpOpenSSL__Entry(&rec), ERR_OK);
    SCHECK_EQ(CmpOpenSSL__HookFunction(CH_INIT, 0, 0), ERR_OK);
    SCHECK_EQ(CryptoRegisterProvider(&provider.record), ERR_OK);
    void *early = OPENSSL_malloc(0x100000);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), 1u);
    for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_INIT3})
        SCHECK_EQ(CmpOpenSSL__HookFunction(hook, 0, 0), ERR_OK);
    OPENSSL_free(early);
    SCHECK_EQ(InUse(), 0u);
    void *a = OPENSSL_malloc(0x100000);
    SCHECK(a != early);
    OPENSSL_free(a);
    void *b = OPENSSL_malloc(0x200000);
    SCHECK(b != nullptr);
    OPENSSL_free(b);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), 1u);
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCHECK_EQ(PoolLeaks(), 0);
    SCENARIO_END();
}

/* The free hook walks the cache without the lock while other tasks add entries. */
SCENARIO(CacheUnderConcurrentUse)
{
    StartRuntime();
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    std::vector<std::thread> tasks;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        tasks.emplace_back([t, &failures] {
            for (int i = 0; i < 50; i++) {
                const size_t size = 0x100000 + static_cast<size_t>((t * 50 + i) % 7) * 4096;
                auto *p = static_cast<unsigned char *>(OPENSSL_malloc(size));
                if (p == nullptr) {
                    failures++;
                    continue;
                }
                p[0] = static_cast<unsigned char>(t);
                p[size - 1] = static_cast<unsigned char>(t);
                if (p[0] != t || p[size - 1] != t)
                    failures++;
                OPENSSL_free(p);
            }
        });
    }
    for (auto &th : tasks)
        th.join();
    SCHECK_EQ(failures.load(), 0);
    SCHECK_EQ(InUse(), 0u);
    SCHECK(CmpOpenSSLCacheEntries(nullptr) <= 28u); /* never more than one entry per size and task */
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCENARIO_END();
}

TEST(CmpOpenSSLMemory, LargeBlockCacheBorderReuseWaitAndRealloc)
{
    ScenarioOutcome o = RunScenario("LargeBlockCache");
    EXPECT_EQ(o.status, 0) << o.output;
}

TEST(CmpOpenSSLMemory, CacheSwitchedOffBySetting)
{
    ScenarioOutcome o = RunScenario("CacheSwitchedOff");
    EXPECT_EQ(o.status, 0) << o.output;
}

TEST(CmpOpenSSLMemory, CacheUnderConcurrentUse)
{
    ScenarioOutcome o = RunScenario("CacheUnderConcurrentUse");
    EXPECT_EQ(o.status, 0) << o.output;
}

} // namespace
