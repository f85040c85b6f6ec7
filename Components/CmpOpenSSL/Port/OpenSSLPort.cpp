// Platform services of the TLS library on the runtime's operating-system layer. The distribution's
// library linked here does not call them; they are kept working and tested for a library built for
// this runtime, and the atomics probe runs at start-up.
#include "OpenSSLPort.h"
#include "OpenSSLInternal.h"
#include "SysCpuHandling.h"
#include "SysCrypto.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"
#include "SysTimeRtc.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {


// -1 until the probe has run, then 1 or 0. The operations below test for 1, so before the probe
// they take the lock path.
std::atomic<RTS_I32> s_atomics{-1};
// Shared by all callers of OpenSSLPortGetEntropy. It goes from 1 to 0 with the first wait message
// and is not set again here.
std::atomic<RTS_I32> s_waitMessageArmed{1};
std::atomic<PF_OPENSSLPORT_PRINT> s_print{nullptr};

void Print(const char *pszText)
{
    PF_OPENSSLPORT_PRINT pf = s_print.load(std::memory_order_acquire);
    if (pf != nullptr)
        pf(pszText);
    else
        SysOutPrintf("%s", pszText);
}

bool CpuAtomics()
{
    return s_atomics.load(std::memory_order_acquire) == 1;
}

// Pairs with the release store in StoreOnce: a caller that reads 2 also sees everything the init
// function wrote.
RTS_UI32 ReadOnce(const RTS_UI32 *pOnce)
{
    return __atomic_load_n(pOnce, __ATOMIC_ACQUIRE);
}

void StoreOnce(RTS_UI32 *pOnce, RTS_UI32 v)
{
    __atomic_store_n(pOnce, v, __ATOMIC_RELEASE);
}

} // namespace

extern "C" {

void OpenSSLPortSetPrint(PF_OPENSSLPORT_PRINT pfPrint)
{
    s_print.store(pfPrint, std::memory_order_release);
}

// The runtime's invalid handle is turned into null, the failure value that the lock users here
// test for.
void *OpenSSLPortLockNew(void)
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    return h == RTS_INVALID_HANDLE ? nullptr : h;
}

int OpenSSLPortReadLock(void *pLock)
{
    /* Readers exclude each other too: one recursive lock serves both. */
    SysSemEnter(pLock);
    return 1;
}

int OpenSSLPortWriteLock(void *pLock)
{
    SysSemEnter(pLock);
    return 1;
}

int OpenSSLPortUnlock(void *pLock)
{
    SysSemLeave(pLock);
    return 1;
}

void OpenSSLPortLockFree(void *pLock)
{
    if (pLock != nullptr)
        SysSemDelete(pLock);
}

// Runs the init function once per word. The word is 0 before, 1 while the function runs and 2
// afterwards; 3 appears briefly in the bit fallback. The init function must not call this with the
// same word: it would find 1 and spin forever.
int OpenSSLPortRunOnce(RTS_UI32 *pOnce, PF_OPENSSLPORT_INIT pfInit)
{
    if (pOnce == nullptr)
        return 0;
    for (;;) {
        if (ReadOnce(pOnce) == 2)
            return 1;
        // The swap takes the new value first and the expected one second: 0 becomes 1 for a single
        // caller, and the others fail and loop.
        const RTS_UI32 one = 1, zero = 0;
        RTS_RESULT claim = SysCpuAtomicCompareAndSwap(pOnce, &one, &zero, sizeof(RTS_UI32));
        const bool bCasMissing = claim == ERR_NOT_SUPPORTED;
        if (bCasMissing)
            claim = SysCpuTestAndSetBit(pOnce, sizeof(RTS_UI32), 0, 1);
        if (claim == ERR_OK) {
            // If another caller finished after the check at the top of the loop, the word went
            // from 2 to 3 here. Bit 1 shows that, so the init function is not run again; bit 0 is
            // cleared, and the next round finds 2 and returns.
            if ((ReadOnce(pOnce) & 2u) == 0) {
                if (pfInit != nullptr)
                    pfInit();
                // Stored only after the init function has returned, since 2 lets every other
                // caller go on. Writing the whole word also drops the claim bit.
                StoreOnce(pOnce, 2);
                return 1;
            }
            /* The word was already 2 and setting bit 0 made it 3: undo. */
            SysCpuTestAndSetBit(pOnce, sizeof(RTS_UI32), 0, 0);
        } else if (bCasMissing && claim == ERR_NOT_SUPPORTED && ReadOnce(pOnce) == 0) {
            StoreOnce(pOnce, 1);
            if (pfInit != nullptr)
                pfInit();
            StoreOnce(pOnce, 2);
            return 1;
        }
        /* Another caller runs the init function: spin until it has stored 2. */
    }
}

int OpenSSLPortInitLocal(RTS_UI64 *pKey, PF_OPENSSLPORT_CLEANUP)
{
    /* Per-thread state is released through the task-leave event, not through the key. */
    return pKey != nullptr && SysTaskCreateThreadLocalStorageKey(pKey) == ERR_OK ? 1 : 0;
}

int OpenSSLPortCleanupLocal(RTS_UI64 *pKey)
{
    return pKey != nullptr && SysTaskDeleteThreadLocalStorageKey(pKey) == ERR_OK ? 1 : 0;
}

void *OpenSSLPortGetLocal(RTS_UI64 *pKey)
{
    if (pKey == nullptr)
        return nullptr;
    return SysTaskGetThreadLocalStorage(*pKey, nullptr);
}

int OpenSSLPortSetLocal(RTS_UI64 *pKey, void *pValue)
{
    if (pKey == nullptr)
        return 0;
    return SysTaskSetThreadLocalStorage(*pKey, pValue) == ERR_OK ? 1 : 0;
}

// All ones stands for a thread whose handle could not be read; a handle of 0 is treated the same
// way.
RTS_UI64 OpenSSLPortGetCurrentId(void)
{
    RTS_UI64 id = 0;
    if (SysTaskGetCurrentOSHandle(&id) != ERR_OK || id == 0)
        return ~static_cast<RTS_UI64>(0);
    return id;
}

int OpenSSLPortCompareId(RTS_UI64 a, RTS_UI64 b)
{
    return a == b ? 1 : 0;
}

// Tries an atomic read on a local 8-byte value, the widest size used here. Only ERR_NOT_SUPPORTED
// counts as missing. Run it before threads share values: an add under the lock and an add by the
// processor do not exclude each other.
void OpenSSLPortProbeAtomics(void)
{
    RTS_UI64 probe = 0, copy = 0;
    s_atomics.store(SysCpuReadValueAtomic(&probe, &copy, sizeof(probe)) != ERR_NOT_SUPPORTED ? 1 : 0,
                    std::memory_order_release);
}

RTS_I32 OpenSSLPortAtomicsAvailable(void)
{
    return s_atomics.load(std::memory_order_acquire);
}

// Adds and reports the new value: 5 with an amount of -1 gives 4. The lock is needed only when the
// processor path is off; then a null lock or a failed enter returns 0 and leaves both values
// untouched.
int OpenSSLPortAtomicAdd(RTS_I32 *pValue, RTS_I32 amount, RTS_I32 *pNew, void *pLock)
{
    if (pValue == nullptr || pNew == nullptr)
        return 0;
    if (CpuAtomics()) {
        *pNew = SysCpuAtomicAdd(pValue, amount, nullptr);
        return 1;
    }
    if (pLock == nullptr || SysSemEnter(pLock) != ERR_OK)
        return 0;
    *pValue += amount;
    *pNew = *pValue;
    SysSemLeave(pLock);
    return 1;
}

int OpenSSLPortAtomicOr(RTS_UI64 *pValue, RTS_UI64 bits, RTS_UI64 *pNew, void *pLock)
{
    if (pValue == nullptr || pNew == nullptr)
        return 0;
    if (CpuAtomics()) {
        // The OR is built from a snapshot and stored only if the value is still that snapshot.
        // With 0x5 seen and bits 0x2, 0x7 is stored. If another thread changed the value in
        // between, the swap fails and the next round starts from the new value.
        for (;;) {
            RTS_UI64 seen = __atomic_load_n(pValue, __ATOMIC_ACQUIRE);
            const RTS_UI64 wanted = seen | bits;
            if (SysCpuAtomicCompareAndSwap(pValue, &wanted, &seen, sizeof(RTS_UI64)) == ERR_OK) {
                *pNew = wanted;
                return 1;
            }
        }
    }
    if (pLock == nullptr || SysSemEnter(pLock) != ERR_OK)
        return 0;
    *pValue |= bits;
    *pNew = *pValue;
    SysSemLeave(pLock);
    return 1;
}

// The 8-byte read goes through the lock when the processor path is off, so it cannot see a locked
// OpenSSLPortAtomicOr half done. On failure the result is 0.
int OpenSSLPortAtomicLoad(RTS_UI64 *pValue, RTS_UI64 *pOut, void *pLock)
{
    if (pValue == nullptr || pOut == nullptr)
        return 0;
    if (CpuAtomics())
        return SysCpuReadValueAtomic(pValue, pOut, sizeof(RTS_UI64)) == ERR_OK ? 1 : 0;
    if (pLock == nullptr || SysSemEnter(pLock) != ERR_OK)
        return 0;
    *pOut = *pValue;
    SysSemLeave(pLock);
    return 1;
}

int OpenSSLPortAtomicLoadInt(RTS_I32 *pValue, RTS_I32 *pOut, void *pLock)
{
    if (pValue == nullptr || pOut == nullptr)
        return 0;
    if (CpuAtomics())
        return SysCpuReadValueAtomic(pValue, pOut, sizeof(RTS_I32)) == ERR_OK ? 1 : 0;
    if (pLock == nullptr || SysSemEnter(pLock) != ERR_OK)
        return 0;
    *pOut = *pValue;
    SysSemLeave(pLock);
    return 1;
}

// Sleeps through the component's clock, so a test clock also controls this delay.
void OpenSSLPortDelay(RTS_UI32 ulMs)
{
    CmpOpenSSLGetClock()->pfSleepMs(ulMs);
}

RTS_UI64 OpenSSLPortGetTime(void)
{
    RTS_UI64 ms = 0;
    return SysTimeRtcHighResGet(&ms) == ERR_OK ? ms : 0;
}

// Feeds the pool in pieces of 8 bytes until it needs no more, then returns the entropy it holds. A
// missing or failing provider ends the loop early, so the result may be too small or 0 and the
// caller must check it. A provider that succeeds with 0 bits keeps the loop going.
size_t OpenSSLPortGetEntropy(OpenSSLPortRandPool *pPool)
{
    if (pPool == nullptr)
        return 0;
    void *pProvider = CmpOpenSSLGetEntropyProvider();
    const auto *itf = static_cast<const ISysCryptoEntropy *>(pProvider);
    const CmpOpenSSLClock *clock = CmpOpenSSLGetClock();
    const RTS_UI32 start = clock->pfGetMs();
    bool bPrinted = false;
    while (pPool->pfBytesNeeded(pPool->pContext, 1) > 0) {
        // The unsigned difference survives a wrap of the millisecond counter: from 0xFFFFFFF0 to
        // 0x1380 is 5008 ms, which is over the limit of 5000.
        if (s_waitMessageArmed.load(std::memory_order_acquire) != 0 && clock->pfGetMs() - start > CMPOPENSSL_ENTROPY_WAIT_MS) {
            RTS_I32 armed = 1;
            // When several threads wait, the exchange lets one of them print. The same thread
            // later reports the outcome, because bPrinted is local.
            if (s_waitMessageArmed.compare_exchange_strong(armed, 0)) {
                bPrinted = true;
                Print("Wait for enough entropy...\n");
            }
        }
        // Checked inside the loop, so a pool that needs nothing is answered without a provider.
        if (itf == nullptr || pProvider == RTS_INVALID_HANDLE || itf->pfGetEntropy == nullptr)
            break;
        RTS_UI8 piece[8] = {};
        RTS_UI64 bits = 0;
        if (itf->pfGetEntropy(itf->hInstance, piece, sizeof(piece), &bits) != ERR_OK)
            break;
        // Eight bytes cannot carry more than 64 bits, so a higher claim is cut before it is
        // credited to the pool.
        if (bits > 64)
            bits = 64;
        pPool->pfAddBytes(pPool->pContext, piece, sizeof(piece), static_cast<size_t>(bits));
        // The pool has been given the bytes, so the copy on the stack is wiped. OPENSSL_cleanse is
        // used because a plain memset could be optimised away.
        OPENSSL_cleanse(piece, sizeof(piece));
    }
    const size_t available = pPool->pfEntropyAvailable(pPool->pContext);
    if (bPrinted) {
        if (available > 0) {
            char text[64];
            // Whole seconds, rounded down: 7900 ms prints as 7.
            snprintf(text, sizeof(text), "Enough entropy available after %us!\n",
                     static_cast<unsigned>((clock->pfGetMs() - start) / 1000u));
            Print(text);
        } else {
            Print("Available entropy is 0");
        }
    }
    return available;
}

// Builds 16 bytes that differ between tasks and moments: the task handle from byte 0 and the time
// in nanoseconds from byte 8. A 4-byte handle leaves bytes 4 to 7 at zero.
int OpenSSLPortGetNonce(OpenSSLPortRandPool *pPool)
{
    if (pPool == nullptr)
        return 0;
    RTS_UI8 nonce[16] = {};
    RTS_HANDLE hTask = nullptr;
    SysTaskGetCurrent(&hTask);
    RTS_UI64 ns = 0;
    SysTimeGetNs(&ns);
    memcpy(nonce, &hTask, sizeof(hTask));
    memcpy(nonce + 8, &ns, sizeof(ns));
    // Credited with 0 bits of entropy: a nonce has to be unique, not unpredictable, and must not
    // count towards what the pool still needs.
    return pPool->pfAddBytes(pPool->pContext, nonce, sizeof(nonce), 0);
}

// Entropy is fetched from the provider on each request and no source is held open here, so init
// only reports success and the two functions below have nothing to do.
int OpenSSLPortRandPoolInit(void)
{
    return 1;
}

void OpenSSLPortRandPoolCleanup(void)
{
}

void OpenSSLPortRandPoolKeepOpen(int)
{
}

} // extern "C"
