// The platform services a library built for this runtime would call: run-once from two tasks,
// atomics before and after the probe, locks, thread-local keys, ids, time, nonces, and the entropy
// hook with its wait messages on a fake clock (that one in a process of its own, as it needs the
// registered provider).
#include <gtest/gtest.h>

#include "OpenSSLPort.h"
#include "OpenSSLTestRuntime.h"

#include "SysTask.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Calls the port services directly and checks their answers, without going through the library.
// Cases that need fresh process-wide state, the atomics probe and the first entropy seeding, run
// as scenarios; the others are plain tests. For random data a fake pool states how many bytes it
// needs and records the bytes and the bit credit it is given. The entropy provider moves the fake
// clock forward itself, so wait messages that depend on seconds appear without real waiting.
std::atomic<int> g_initRuns{0};
// The count goes up before the sleep: it tells the test that the initialiser has been entered, and
// the 50 ms leave time for a second task to arrive while it is still running.
void SlowInit()
{
    g_initRuns++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(OpenSSLPort, RunOnceFromTwoTasks)
{
    RTS_UI32 once = 0;
    std::atomic<RTS_UI32> seenBySecond{0};
    std::thread first([&] { EXPECT_EQ(OpenSSLPortRunOnce(&once, SlowInit), 1); });
    // The second task may start only once the first is inside SlowInit; otherwise it could become
    // the one that runs it.
    while (g_initRuns.load() == 0)
        std::this_thread::yield();
    std::thread second([&] {
        EXPECT_EQ(OpenSSLPortRunOnce(&once, SlowInit), 1);
        // Read straight after the return, before the joins, so it shows the state the second task
        // was released in.
        seenBySecond = __atomic_load_n(&once, __ATOMIC_ACQUIRE);
    });
    first.join();
    second.join();
    EXPECT_EQ(g_initRuns.load(), 1);
    EXPECT_EQ(seenBySecond.load(), 2u); /* returned only after the first stored 2 */
    EXPECT_EQ(OpenSSLPortRunOnce(&once, SlowInit), 1);
    EXPECT_EQ(g_initRuns.load(), 1);
    // Without a control word the call answers 0.
    EXPECT_EQ(OpenSSLPortRunOnce(nullptr, SlowInit), 0);
}

SCENARIO(AtomicsProbe)
{
    /* A fresh process: the probe has not run. */
    SCHECK_EQ(OpenSSLPortAtomicsAvailable(), -1);
    void *lock = OpenSSLPortLockNew();
    SCHECK(lock != nullptr);
    RTS_I32 v = 5, out = 0;
    // Until the probe has run, an operation without a lock is refused with 0 and the value stays
    // 5.
    SCHECK_EQ(OpenSSLPortAtomicAdd(&v, 3, &out, nullptr), 0);
    SCHECK_EQ(v, 5);
    SCHECK_EQ(OpenSSLPortAtomicAdd(&v, 3, &out, lock), 1);
    // The output is the value after the addition, 5 + 3.
    SCHECK_EQ(out, 8);
    RTS_UI64 bits = 0x10, newBits = 0;
    SCHECK_EQ(OpenSSLPortAtomicOr(&bits, 0x3, &newBits, nullptr), 0);
    SCHECK_EQ(OpenSSLPortAtomicOr(&bits, 0x3, &newBits, lock), 1);
    // 0x10 | 0x3 = 0x13, again the value after the operation.
    SCHECK_EQ(newBits, 0x13u);
    RTS_UI64 loaded = 0;
    SCHECK_EQ(OpenSSLPortAtomicLoad(&bits, &loaded, nullptr), 0);
    SCHECK_EQ(OpenSSLPortAtomicLoad(&bits, &loaded, lock), 1);
    SCHECK_EQ(loaded, 0x13u);

    OpenSSLPortProbeAtomics();
    SCHECK_EQ(OpenSSLPortAtomicsAvailable(), 1);
    // After the probe the same call without a lock is accepted: 8 - 10 = -2.
    SCHECK_EQ(OpenSSLPortAtomicAdd(&v, -10, &out, nullptr), 1);
    SCHECK_EQ(out, -2);
    SCHECK_EQ(v, -2);
    SCHECK_EQ(OpenSSLPortAtomicOr(&bits, 0x100, &newBits, nullptr), 1);
    SCHECK_EQ(newBits, 0x113u);
    SCHECK_EQ(bits, 0x113u);
    SCHECK_EQ(OpenSSLPortAtomicLoad(&bits, &loaded, nullptr), 1);
    SCHECK_EQ(loaded, 0x113u);
    RTS_I32 loadedInt = 0;
    SCHECK_EQ(OpenSSLPortAtomicLoadInt(&v, &loadedInt, nullptr), 1);
    SCHECK_EQ(loadedInt, -2);

    /* Many tasks adding at once lose nothing. */
    RTS_I32 counter = 0;
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; t++)
        tasks.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                RTS_I32 n;
                OpenSSLPortAtomicAdd(&counter, 1, &n, nullptr);
            }
        });
    for (auto &t : tasks)
        t.join();
    // 4 tasks times 10000 additions; a lost update would make it smaller.
    SCHECK_EQ(counter, 40000);
    OpenSSLPortLockFree(lock);
    OpenSSLPortLockFree(nullptr);
    SCENARIO_END();
}

TEST(OpenSSLPort, AtomicsBeforeAndAfterTheProbe)
{
    ScenarioOutcome o = RunScenario("AtomicsProbe");
    EXPECT_EQ(o.status, 0) << o.output;
}

TEST(OpenSSLPort, LocksKeysIdsAndTime)
{
    void *lock = OpenSSLPortLockNew();
    ASSERT_NE(lock, nullptr);
    /* One recursive lock for readers and writers. */
    EXPECT_EQ(OpenSSLPortWriteLock(lock), 1);
    // The same task already holds the lock, so this would block if the lock were not recursive. It
    // then takes as many unlocks as there were locks.
    EXPECT_EQ(OpenSSLPortReadLock(lock), 1);
    EXPECT_EQ(OpenSSLPortUnlock(lock), 1);
    EXPECT_EQ(OpenSSLPortUnlock(lock), 1);
    OpenSSLPortLockFree(lock);

    RTS_UI64 key = 0;
    ASSERT_EQ(OpenSSLPortInitLocal(&key, nullptr), 1);
    int value = 0;
    EXPECT_EQ(OpenSSLPortSetLocal(&key, &value), 1);
    EXPECT_EQ(OpenSSLPortGetLocal(&key), &value);
    // Starts as non-null, so the null checked below must have come from the other task's own empty
    // slot.
    void *other = &value;
    std::thread([&] { other = OpenSSLPortGetLocal(&key); }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(OpenSSLPortCleanupLocal(&key), 1);
    EXPECT_EQ(OpenSSLPortGetLocal(nullptr), nullptr);
    EXPECT_EQ(OpenSSLPortSetLocal(nullptr, &value), 0);
    EXPECT_EQ(OpenSSLPortInitLocal(nullptr, nullptr), 0);

    const RTS_UI64 me = OpenSSLPortGetCurrentId();
    // Starts equal to this task's id, so the comparison below fails unless the other task stored a
    // different one.
    RTS_UI64 them = me;
    std::thread([&] { them = OpenSSLPortGetCurrentId(); }).join();
    EXPECT_EQ(OpenSSLPortCompareId(me, OpenSSLPortGetCurrentId()), 1);
    EXPECT_EQ(OpenSSLPortCompareId(me, them), 0);

    const RTS_UI64 t = OpenSSLPortGetTime();
    const RTS_UI64 wall = static_cast<RTS_UI64>(::time(nullptr)) * 1000u;
    // The port's time is in milliseconds, while the wall time is cut to whole seconds and may lag
    // by up to 999 ms. The values are unsigned, so the smaller is subtracted from the larger to
    // avoid a wrap.
    EXPECT_LT(t > wall ? t - wall : wall - t, 5000u);
    EXPECT_EQ(OpenSSLPortRandPoolInit(), 1);
    OpenSSLPortRandPoolCleanup();
    OpenSSLPortRandPoolKeepOpen(1);
}

/* A pool that needs a number of bytes and records what it is given. */
struct FakePool {
    size_t needed = 0;
    size_t entropy = 0;
    std::vector<unsigned char> bytes;
    // One entry per Add call, which shows how the data was split into pieces as well as its total
    // credit.
    std::vector<size_t> credits;
    static size_t Needed(void *p, unsigned int) { return static_cast<FakePool *>(p)->needed; }
    static int Add(void *p, const unsigned char *b, size_t n, size_t bits)
    {
        auto *pool = static_cast<FakePool *>(p);
        pool->bytes.insert(pool->bytes.end(), b, b + n);
        pool->credits.push_back(bits);
        pool->entropy += bits;
        // Stops at 0 instead of wrapping when more arrives than was needed.
        pool->needed = pool->needed > n ? pool->needed - n : 0;
        return 1;
    }
    static size_t Available(void *p) { return static_cast<FakePool *>(p)->entropy; }
    // The interface holds a pointer to this pool, so the pool has to outlive it.
    OpenSSLPortRandPool Itf() { return {this, Needed, Add, Available}; }
};

TEST(OpenSSLPort, NonceIsTaskHandleAndClock)
{
    FakePool pool;
    OpenSSLPortRandPool itf = pool.Itf();
    EXPECT_EQ(OpenSSLPortGetNonce(&itf), 1);
    ASSERT_EQ(pool.bytes.size(), 16u);
    // All 16 bytes arrive in one call with a credit of 0 bits: a nonce makes the input unique but
    // counts as no entropy.
    EXPECT_EQ(pool.credits, std::vector<size_t>{0});
    RTS_HANDLE hTask = nullptr;
    SysTaskGetCurrent(&hTask);
    // The first 8 bytes are the handle itself, so the comparison expects 64-bit handles.
    EXPECT_EQ(memcmp(pool.bytes.data(), &hTask, 8), 0);
    EXPECT_EQ(OpenSSLPortGetNonce(nullptr), 0);
}

/* A provider whose every piece takes a second on the fake clock. */
struct SlowClock {
    static inline RTS_UI32 now = 0;
    static RTS_UI32 GetMs() { return now; }
    static void Sleep(RTS_UI32 ms) { now += ms; }
};
constexpr CmpOpenSSLClock kSlowClock = {SlowClock::GetMs, SlowClock::Sleep};
std::vector<std::string> g_printed;
void Capture(const char *text) { g_printed.push_back(text); }
// Each piece costs 1000 ms of fake time and is credited in full, 8 bits per byte.
RTS_RESULT SlowPiece(RTS_HANDLE, RTS_UI8 *buf, RTS_UI32 size, RTS_UI64 *bits)
{
    SlowClock::now += 1000;
    memset(buf, 0x11, size);
    *bits = 8u * size;
    return ERR_OK;
}

SCENARIO(EntropyHook)
{
    StartRuntime();
    OpenSSLPortSetPrint(Capture);
    CmpOpenSSLSetClock(&kSlowClock);
    // The record lives only until the end of this statement. Entry and CH_INIT are called by hand
    // because the first check needs the component without a provider.
    SCHECK_EQ(CmpOpenSSL__Entry(&*std::make_unique<COMPONENT_INIT_RECORD>()), ERR_OK);
    SCHECK_EQ(CmpOpenSSL__HookFunction(CH_INIT, 0, 0), ERR_OK);
    SCHECK_EQ(OpenSSLPortAtomicsAvailable(), 1); /* probed at start-up */

    /* No provider yet: nothing is added, the pool's entropy is answered as it was. */
    FakePool empty;
    empty.needed = 32;
    empty.entropy = 7;
    OpenSSLPortRandPool itf = empty.Itf();
    // The 7 was there before the call; it comes back unchanged although 32 bytes were asked for.
    SCHECK_EQ(OpenSSLPortGetEntropy(&itf), 7u);
    SCHECK(empty.bytes.empty());

    ISysCryptoEntropy slow = {nullptr, SlowPiece};
    CRYPTO_PROVIDER record = {sizeof(CRYPTO_PROVIDER), CMPID_SysCrypto, &slow, 16, 0x03051500u, 1};
    SCHECK_EQ(CryptoRegisterProvider(&record), ERR_OK);
    g_printed.clear();
    /* Eight slow pieces: the wait message once after 5 s, then the time it took. */
    FakePool pool;
    pool.needed = 64;
    itf = pool.Itf();
    // 64 bytes at 8 bits each make 512; they arrive as eight pieces of 8 bytes, credited with 64
    // bits apiece.
    SCHECK_EQ(OpenSSLPortGetEntropy(&itf), 512u);
    SCHECK_EQ(pool.bytes.size(), 64u);
    SCHECK(pool.credits == std::vector<size_t>(8, 64));
    // Eight pieces at 1000 ms give the 8 s in the second text; the wait text appears once although
    // pieces keep coming after the 5 s mark.
    SCHECK(g_printed == (std::vector<std::string>{"Wait for enough entropy...\n", "Enough entropy available after 8s!\n"}));
    /* A later slow seeding prints nothing. */
    g_printed.clear();
    FakePool later;
    later.needed = 64;
    itf = later.Itf();
    SCHECK_EQ(OpenSSLPortGetEntropy(&itf), 512u);
    SCHECK(g_printed.empty());
    CmpOpenSSLSetClock(nullptr);
    SCENARIO_END();
}

TEST(OpenSSLPort, EntropyHookWaitMessagesOnFakeClock)
{
    ScenarioOutcome o = RunScenario("EntropyHook");
    EXPECT_EQ(o.status, 0) << o.output;
}

} // namespace
