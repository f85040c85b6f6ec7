// Component frame of SysCpuHandling and its portable part: atomics, bit test-and-set, sized
// single-copy access, register context and the frame walk.
#include "SysCpuHandling.h"
#include "SysCpuHandlingInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "LogCalls.h"
#include "SysMem.h"

#include <string.h>

static COMPONENT_INIT_RECORD s_cm;
// Filled by SysCpuHandlingImports. An optional function that is not available leaves a null
// pointer, so each use has to test its pointer first.
SysCpuAppImports g_sysCpuApp;
SysOsLog g_sysCpuLog{CMPID_SysCpuHandling};

/* One-time misalignment warnings, cleared at CH_INIT; a race between two first misalignments may
   log twice. */
static bool s_bWarnedCas32;
// The three flags are shared between the C functions and the application wrappers, so one
// misaligned call through a wrapper does not warn twice.
static bool s_bWarnedCas64;
static bool s_bWarnedAdd64;

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysCpuAtomicAdd),
    EXPORT_ROW(SysCpuAtomicAdd64),
    EXPORT_ROW(SysCpuAtomicCompareAndSwap),
    EXPORT_ROW(SysCpuTestAndSetBit),
    EXPORT_ROW(SysCpuTestAndSetBit2),
    EXPORT_ROW(SysCpuTestAndSet),
    EXPORT_ROW(SysCpuTestAndReset),
    EXPORT_ROW(SysCpuReadInt64),
    EXPORT_ROW(SysCpuReadReal64),
    EXPORT_ROW(SysCpuWriteInt64),
    EXPORT_ROW(SysCpuWriteReal64),
    EXPORT_ROW(SysCpuReadValueAtomic),
    EXPORT_ROW(SysCpuWriteValueAtomic),
    EXPORT_ROW(SysCpuGetContext),
    EXPORT_ROW(SysCpuGetCallstackEntry),
    EXPORT_ROW(SysCpuGetCallstackEntry2),
    EXPORT_ROW(SysCpuGetCallstackEntry3),
    EXPORT_ROW(SysCpuSearchOnStack_),
    EXPORT_ROW(SysCpuSetRegisterValue),
    EXPORT_ROW(SysCpuGetInstancePointer),
    EXPORT_ROW(SysCpuCallIecFuncWithParams),
    EXPORT_ROW(SysCpuGetBreakpointCode),
    EXPORT_ROW(SysCpuFlushInstructionCache),
    EXPORT_ROW(SysCpuGetMonitoringBase),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syscpuatomicadd),
    APP_EXPORT_ROW(syscpuatomicadd64),
    APP_EXPORT_ROW(syscpuatomiccompareandswap),
    APP_EXPORT_ROW(syscputestandset),
    APP_EXPORT_ROW(syscputestandreset),
    APP_EXPORT_ROW(syscputestandsetbit),
    APP_EXPORT_ROW(syscpucalliecfuncwithparams),
    APP_EXPORT_ROW(syscpudebughandler),
    EXPORT_TABLE_END,
};

/* Only the application manager's functions take part in the behaviour; all imports are optional. */
static RTS_RESULT SysCpuHandlingImports(void)
{
    // Without the lookup function nothing can be resolved. That is no error; the code below then
    // works without the application manager.
    if (s_cm.pfCMGetAPI2 == nullptr)
        return ERR_OK;
    auto importOptional = [](const char *name) { return CmpImportOptional<void *>(s_cm, name); };
    g_sysCpuApp.pfAppGetCurrent = reinterpret_cast<PFAPPGETCURRENT>(importOptional("AppGetCurrent"));
    g_sysCpuApp.pfAppGetAreaOffsetByAddress =
        reinterpret_cast<PFAPPGETAREAOFFSETBYADDRESS>(importOptional("AppGetAreaOffsetByAddress"));
    g_sysCpuApp.pfAppGetApplicationByAreaAddress =
        reinterpret_cast<PFAPPGETAPPLICATIONBYAREAADDRESS>(importOptional("AppGetApplicationByAreaAddress"));
    g_sysCpuApp.pfAppDebugHandler = reinterpret_cast<PFAPPDEBUGHANDLER>(importOptional("AppDebugHandler"));
    return ERR_OK;
}

// The portable part acts first, then each hook is passed on to the system part, whose result is
// returned for all of them.
static RTS_RESULT SysCpuHandlingHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT:
        s_bWarnedCas32 = false;
        s_bWarnedCas64 = false;
        s_bWarnedAdd64 = false;
        break;
    case CH_INIT2:
        g_sysCpuLog.Refresh();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            g_sysCpuLog.Refresh();
        break;
    default:
        break;
    }
    return SysCpuHandlingOSHookFunction(ulHook, ulParam1, ulParam2);
}

COMPONENT_FRAME(SysCpuHandling, .pCm = &s_cm, .ulVersion = SYSCPUHANDLING_VERSION,
                .pAppExports = s_appExports, .pExports = s_exports, .pfImports = SysCpuHandlingImports,
                .pfHook = SysCpuHandlingHook);

static void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

// n must be a power of two, because n - 1 serves as the mask of the low bits. Address 0x1006 with
// n = 4 gives 0x1006 & 3 = 2, so it is not aligned; with n = 1 the mask is 0 and every address
// passes.
static bool Aligned(const void *p, RTS_SIZE n)
{
    return (reinterpret_cast<RTS_UINTPTR>(p) & (n - 1)) == 0;
}

/* Misalignment warnings go to the standard logger, once each. */
static void WarnOnce(bool *pbWarned, const char *pszFormat, const void *pAddress)
{
    // Relaxed order is enough, since the flag guards no other data.
    if (__atomic_load_n(pbWarned, __ATOMIC_RELAXED))
        return;
    __atomic_store_n(pbWarned, true, __ATOMIC_RELAXED);
    LogAdd(nullptr, CMPID_SysCpuHandling, LOG_WARNING, ERR_MISALIGNED, 0, pszFormat, pAddress);
}

// Returns the value after the addition, not before. Errors return 0, which is also a valid sum, so
// only pResult tells them apart. The built-in wraps on overflow instead of being undefined.
extern "C" RTS_I32 SysCpuAtomicAdd(RTS_I32 *piValue, RTS_I32 nSum, RTS_RESULT *pResult)
{
    if (piValue == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // Rejected without a log line, unlike the 64-bit addition.
    if (!Aligned(piValue, 4)) {
        SetResult(pResult, ERR_MISALIGNED);
        return 0;
    }
    SetResult(pResult, ERR_OK);
    return __atomic_add_fetch(piValue, nSum, __ATOMIC_ACQ_REL);
}

// Built as a retry loop on the 8-byte compare-and-swap. If the cell holds 10 and nSum is 5, the
// loop tries to replace 10 by 15; when another thread made it 12 meanwhile, the swap fails and the
// next round tries 17.
extern "C" RTS_I64 SysCpuAtomicAdd64(RTS_I64 *piValue, RTS_I64 nSum, RTS_RESULT *pResult)
{
    if (piValue == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    if (!Aligned(piValue, 8)) {
        // Checked here first, so that the warning names this function and not the compare-and-swap
        // it calls.
        WarnOnce(&s_bWarnedAdd64, "SysCpuAtomicAdd64 called with misaligned address 0x%p, rejected", piValue);
        SetResult(pResult, ERR_MISALIGNED);
        return 0;
    }
    RTS_I64 newValue;
    RTS_RESULT r;
    do {
        // A relaxed load will do: a stale value only makes the swap below fail and the loop go
        // round again.
        RTS_I64 old = __atomic_load_n(piValue, __ATOMIC_RELAXED);
        /* Wrap-around like the hardware add, without signed overflow in C++. */
        newValue = static_cast<RTS_I64>(static_cast<RTS_UI64>(old) + static_cast<RTS_UI64>(nSum));
        // ERR_FAILED is the only result that repeats the loop; it means the cell changed between
        // load and swap. Null and alignment were checked above.
        r = SysCpuAtomicCompareAndSwap(piValue, &newValue, &old, 8);
    } while (r == ERR_FAILED);
    SetResult(pResult, r);
    return newValue;
}

// Stores *pxiValue only if the cell still equals *pxiComparand. ERR_FAILED means that it did not;
// the value found is not handed back, so a caller who wants to retry must read the cell again.
extern "C" RTS_RESULT SysCpuAtomicCompareAndSwap(void *pAddress, const void *pxiValue, const void *pxiComparand, RTS_UI32 size)
{
    if (pAddress == nullptr || pxiValue == nullptr || pxiComparand == nullptr)
        return ERR_PARAMETER;
    if (size == 4) {
        if (!Aligned(pAddress, 4)) {
            WarnOnce(&s_bWarnedCas32, "SysCpuAtomicCompareAndSwap(32) called with misaligned address 0x%p, rejected", pAddress);
            return ERR_MISALIGNED;
        }
        // Only the target must be aligned. The two operands are copied bytewise, so they may lie
        // at any address.
        RTS_UI32 expected, desired;
        memcpy(&expected, pxiComparand, 4);
        memcpy(&desired, pxiValue, 4);
        // The false argument selects the strong form, which does not fail without cause, so
        // ERR_FAILED means a real difference.
        bool ok = __atomic_compare_exchange_n(static_cast<RTS_UI32 *>(pAddress), &expected, desired, false,
                                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return ok ? ERR_OK : ERR_FAILED;
    }
    if (size == 8) {
        if (!Aligned(pAddress, 8)) {
            WarnOnce(&s_bWarnedCas64, "SysCpuAtomicCompareAndSwap(64) called with misaligned address 0x%p, rejected", pAddress);
            return ERR_MISALIGNED;
        }
        RTS_UI64 expected, desired;
        memcpy(&expected, pxiComparand, 8);
        memcpy(&desired, pxiValue, 8);
        bool ok = __atomic_compare_exchange_n(static_cast<RTS_UI64 *>(pAddress), &expected, desired, false,
                                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return ok ? ERR_OK : ERR_FAILED;
    }
    return ERR_PARAMETER;
}

namespace {
/* Sets or clears one bit atomically; true when the bit was set before. */
template <typename T> bool AtomicBit(T *p, RTS_UI32 bit, bool bSet)
{
    // bit must be smaller than the width of T. Narrow types are widened to int by the shift and
    // the complement, hence the casts: for one byte and bit 3 the mask is 0x08 and the inverse
    // 0xF7.
    T mask = static_cast<T>(T{1} << bit);
    T before = bSet ? __atomic_fetch_or(p, mask, __ATOMIC_SEQ_CST)
                    : __atomic_fetch_and(p, static_cast<T>(~mask), __ATOMIC_SEQ_CST);
    return (before & mask) != 0;
}
} // namespace

// ERR_OK means this call changed the bit; ERR_FAILED means it already had the wanted state. Of
// several threads setting the same clear bit exactly one gets ERR_OK, so the bit can serve as a
// simple lock.
extern "C" RTS_RESULT SysCpuTestAndSetBit(void *pAddress, RTS_UI32 nLen, RTS_I32 iBit, RTS_I32 bSet)
{
    if (pAddress == nullptr || iBit < 0)
        return ERR_PARAMETER;
    auto addr = reinterpret_cast<RTS_UINTPTR>(pAddress);
    RTS_UI32 offset = static_cast<RTS_UI32>(addr & 3u);
    auto bit = static_cast<RTS_UI32>(iBit);
    /* Bit b of a unit at byte offset o is bit b + 8 o of the little-endian 32-bit word around it; the
       atomic operation covers only the unit the caller names, so fields sharing that word with it are
       never read back and rewritten by it. */
    bool wasSet;
    switch (nLen) {
    case 4:
        // bit is unsigned here and below; negative numbers were refused above, before the
        // conversion.
        if (offset != 0 || bit >= 32)
            return ERR_PARAMETER;
        wasSet = AtomicBit(reinterpret_cast<RTS_UI32 *>(addr), bit, bSet != 0);
        break;
    case 2:
        // A two-byte unit may start at offset 0 or 2 of the word, so only odd addresses are
        // refused.
        if ((offset & 1u) != 0 || bit >= 16)
            return ERR_PARAMETER;
        wasSet = AtomicBit(reinterpret_cast<RTS_UI16 *>(addr), bit, bSet != 0);
        break;
    case 1:
        if (bit >= 8)
            return ERR_PARAMETER;
        wasSet = AtomicBit(reinterpret_cast<RTS_UI8 *>(addr), bit, bSet != 0);
        break;
    default:
        return ERR_PARAMETER;
    }
    // With bSet = 1 and the bit clear before, false differs from true and the result is ERR_OK.
    // With the bit already set the two are equal and the result is ERR_FAILED.
    return wasSet == (bSet != 0) ? ERR_FAILED : ERR_OK;
}

// Ignores the length and always works on a whole aligned 32-bit word, so the address may have any
// alignment. In contrast to SysCpuTestAndSetBit, the atomic operation also covers neighbouring
// bytes in that word.
extern "C" RTS_RESULT SysCpuTestAndSetBit2(void *pAddress, RTS_UI32, RTS_I32 iBit, RTS_I32 bSet)
{
    if (pAddress == nullptr || iBit < 0)
        return ERR_PARAMETER;
    auto addr = reinterpret_cast<RTS_UINTPTR>(pAddress);
    RTS_UI32 offset = static_cast<RTS_UI32>(addr & 3u);
    addr -= offset;
    // Moves the bit number to the rounded-down address. Offset 2 with bit 5 is bit 21 of the word;
    // offset 2 with bit 20 is 36, which becomes bit 4 of the next word. For bit numbers up to 31
    // one step is enough, as the largest case, 31 + 24 = 55, becomes 23.
    RTS_I32 bit = iBit + static_cast<RTS_I32>(8u * offset);
    if (bit >= 32) {
        addr += 4;
        bit -= 32;
    }
    return SysCpuTestAndSetBit(reinterpret_cast<void *>(addr), 4, bit, bSet);
}

// Returns ERR_OK to the caller that turned the bit from 0 to 1, and ERR_FAILED when it was already
// set. A null pointer is caught by the called function.
extern "C" RTS_RESULT SysCpuTestAndSet(RTS_UI32 *pul, RTS_I32 iBit)
{
    return SysCpuTestAndSetBit(pul, 4, iBit, 1);
}

// The counterpart: ERR_OK when the bit was set and is now clear, ERR_FAILED when it was clear
// already.
extern "C" RTS_RESULT SysCpuTestAndReset(RTS_UI32 *pul, RTS_I32 iBit)
{
    return SysCpuTestAndSetBit(pul, 4, iBit, 0);
}

extern "C" RTS_I64 SysCpuReadInt64(const RTS_I64 *pAddress, RTS_RESULT *pResult)
{
    if (pAddress == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // A misaligned value could lie across two cache lines and be read in two halves, so it is
    // refused instead.
    if (!Aligned(pAddress, 8)) {
        SetResult(pResult, ERR_MISALIGNED);
        return 0;
    }
    SetResult(pResult, ERR_OK);
    return __atomic_load_n(pAddress, __ATOMIC_SEQ_CST);
}

// Reads the bits as an integer, because the atomic built-ins do not take floating-point types, and
// copies them over without conversion. After an error the bits are 0, so the result is 0.0 and
// pResult holds the reason.
extern "C" RTS_REAL64 SysCpuReadReal64(const RTS_REAL64 *pAddress, RTS_RESULT *pResult)
{
    RTS_I64 bits = SysCpuReadInt64(reinterpret_cast<const RTS_I64 *>(pAddress), pResult);
    RTS_REAL64 value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

extern "C" RTS_RESULT SysCpuWriteInt64(RTS_I64 *pAddress, RTS_I64 value)
{
    if (pAddress == nullptr)
        return ERR_PARAMETER;
    if (!Aligned(pAddress, 8))
        return ERR_MISALIGNED;
    __atomic_store_n(pAddress, value, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

// Same path as the read: the bit pattern goes through the integer store, which also does the null
// and alignment checks.
extern "C" RTS_RESULT SysCpuWriteReal64(RTS_REAL64 *pAddress, RTS_REAL64 value)
{
    RTS_I64 bits;
    memcpy(&bits, &value, sizeof(bits));
    return SysCpuWriteInt64(reinterpret_cast<RTS_I64 *>(pAddress), bits);
}

/* One access of the given size; the side not checked for alignment is copied as plain bytes. */
template <typename T>
static void CopyAtomic(const void *pSrc, void *pDest, bool bAtomicSource)
{
    T v;
    if (bAtomicSource) {
        v = __atomic_load_n(static_cast<const T *>(pSrc), __ATOMIC_SEQ_CST);
        memcpy(pDest, &v, sizeof(T));
    } else {
        memcpy(&v, pSrc, sizeof(T));
        __atomic_store_n(static_cast<T *>(pDest), v, __ATOMIC_SEQ_CST);
    }
}

static RTS_RESULT SizedAccess(const void *pSrc, void *pDest, RTS_SIZE size, bool bAtomicSource)
{
    if (pSrc == nullptr || pDest == nullptr)
        return ERR_PARAMETER;
    // Must come before the alignment test, which needs a power of two. This also refuses size 0.
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return ERR_PARAMETER;
    // Only the shared side has to be aligned: the source when reading, the destination when
    // writing. The other side is the caller's own buffer and is copied bytewise.
    if (!Aligned(bAtomicSource ? pSrc : pDest, size))
        return ERR_MISALIGNED;
    switch (size) {
    case 1:
        CopyAtomic<RTS_UI8>(pSrc, pDest, bAtomicSource);
        break;
    case 2:
        CopyAtomic<RTS_UI16>(pSrc, pDest, bAtomicSource);
        break;
    case 4:
        CopyAtomic<RTS_UI32>(pSrc, pDest, bAtomicSource);
        break;
    // Size 8 is the only one left after the check above.
    default:
        CopyAtomic<RTS_UI64>(pSrc, pDest, bAtomicSource);
        break;
    }
    return ERR_OK;
}

extern "C" RTS_RESULT SysCpuReadValueAtomic(const void *pSrc, void *pDest, RTS_SIZE size)
{
    return SizedAccess(pSrc, pDest, size, true);
}

// The destination comes first here, while SysCpuReadValueAtomic takes the source first.
extern "C" RTS_RESULT SysCpuWriteValueAtomic(void *pDest, const void *pSrc, RTS_SIZE size)
{
    return SizedAccess(pSrc, pDest, size, false);
}

/* The frame record at the frame pointer: saved frame pointer of the caller, then return address.
   x86_64 and arm64 lay it out the same way when frame pointers are kept. */
extern "C" __attribute__((noinline)) RTS_RESULT SysCpuGetContext(CPU_CONTEXT *pContext)
{
    if (pContext == nullptr)
        return ERR_PARAMETER;
    // noinline matters here: inlined, level 0 would describe the caller's frame and the wrong
    // return address. IP thus points into the caller, while BP is this function's own frame
    // record, from which SysCpuGetCallstackEntry can start. SP gets the same address, not the real
    // stack pointer.
    auto frame = reinterpret_cast<RTS_UI64>(__builtin_frame_address(0));
    pContext->IP = reinterpret_cast<RTS_UI64>(__builtin_return_address(0));
    pContext->BP = frame;
    pContext->SP = frame;
    return pContext->IP == 0 || pContext->BP == 0 ? ERR_FAILED : ERR_OK;
}

// One step up the call chain: *pBP goes in as the current frame and comes out as the caller's, so
// repeated calls walk the stack. With *pBP = 0x7000, 0x7040 stored there and 0x4010 stored at
// 0x7008, the step yields address 0x4010 and *pBP = 0x7040. A failed step sets *pBP to 0, so a
// further call ends with ERR_PARAMETER.
extern "C" RTS_RESULT SysCpuGetCallstackEntry(RTS_UINTPTR *pBP, void **ppAddress)
{
    // Cleared before the checks, so an error never leaves an old address for the caller to use.
    if (ppAddress != nullptr)
        *ppAddress = nullptr;
    if (pBP == nullptr || *pBP == 0 || ppAddress == nullptr)
        return ERR_PARAMETER;
    RTS_UINTPTR frame = *pBP;
    /* A frame record is always word-aligned; anything else is not a frame of a frame-pointer chain
       (code built without frame pointers leaves other values in the register). */
    if (Aligned(reinterpret_cast<void *>(frame), sizeof(void *)) &&
        SysMemIsValidPointer(reinterpret_cast<void *>(frame), 4, 0) == ERR_OK &&
        SysMemIsValidPointer(reinterpret_cast<void *>(frame + sizeof(void *)), 4, 0) == ERR_OK) {
        // Both words were probed above. They are copied in one go before the outputs are written,
        // so a rejected record changes nothing but the final reset.
        RTS_UINTPTR record[2];
        memcpy(record, reinterpret_cast<void *>(frame), sizeof(record));
        // The return address must be readable too. This stops the walk at a record whose second
        // word is not an address.
        if (SysMemIsValidPointer(reinterpret_cast<void *>(record[1]), 1, 0) == ERR_OK) {
            *ppAddress = reinterpret_cast<void *>(record[1]);
            *pBP = record[0];
            return ERR_OK;
        }
    }
    *pBP = 0;
    return ERR_FAILED;
}

// Only IEC code is walked here. For other code the outputs stay untouched;
// SysCpuGetCallstackEntry3 has a search for that case.
extern "C" RTS_RESULT SysCpuGetCallstackEntry2(int bIecCode, RTS_UINTPTR *pBP, void **ppAddress)
{
    if (bIecCode == 0)
        return ERR_NOTIMPLEMENTED;
    return SysCpuGetCallstackEntry(pBP, ppAddress);
}

// Two ways to a call stack entry. For IEC code it is a normal frame step on pContext->BP.
// Otherwise it searches the stack upwards from SP for the marker, takes a code address from the
// words below it and the frame pointer from the word above it.
extern "C" RTS_RESULT SysCpuGetCallstackEntry3(int bIecCode, CPU_CONTEXT *pContext, void **ppAddress)
{
    if (pContext == nullptr || ppAddress == nullptr)
        return ERR_PARAMETER;
    if (bIecCode != 0) {
        // Steps on a local copy of the matching type and writes it back in any case, so a failed
        // walk also leaves BP at 0. IP and SP are not changed on this path.
        RTS_UINTPTR bp = static_cast<RTS_UINTPTR>(pContext->BP);
        RTS_RESULT r = SysCpuGetCallstackEntry(&bp, ppAddress);
        pContext->BP = bp;
        return r;
    }
    /* The external-call search: application code pushed the marker before calling into the system. */
    *ppAddress = nullptr;
    if (SysMemIsValidPointer(reinterpret_cast<void *>(pContext->SP), 8, 0) != ERR_OK)
        return ERR_NOMEMORY;
    RTS_RESULT r = ERR_OK;
    RTS_UINTPTR m = SysCpuSearchOnStack_(static_cast<RTS_UINTPTR>(pContext->SP), SYSCPU_EXTERNAL_CALL_MARKER, &r);
    if (m == 0 || r != ERR_OK)
        return ERR_NOMEMORY;
    // Probes before each read, because words near the marker may lie outside the mapped stack. The
    // attribute is needed since the words belong to foreign frames that the address sanitizer may
    // guard.
    auto word = [](RTS_UINTPTR a, RTS_UI64 *pv) __attribute__((no_sanitize_address)) {
        if (SysMemIsValidPointer(reinterpret_cast<void *>(a), 8, 0) != ERR_OK)
            return false;
        *pv = *reinterpret_cast<const RTS_UI64 *>(a);
        return true;
    };
    RTS_UI64 above = 0, below = 0;
    // With a second marker directly above or below, the position of the surrounding words is
    // ambiguous, so no candidate is looked for.
    bool twin = (word(m + 8, &above) && above == SYSCPU_EXTERNAL_CALL_MARKER) ||
                (word(m - 8, &below) && below == SYSCPU_EXTERNAL_CALL_MARKER);
    void *pCandidate = nullptr;
    if (!twin && g_sysCpuApp.pfAppGetApplicationByAreaAddress != nullptr) {
        // Looks at the words at m - 8 down to m - 40, nearest first, and takes the first non-zero
        // one that the application manager assigns to an application. Without the manager no word
        // can be confirmed, so the search is skipped.
        for (int i = 1; i <= 5 && pCandidate == nullptr; i++) {
            RTS_UI64 v = 0;
            if (word(m - 8u * static_cast<RTS_UINTPTR>(i), &v) && v != 0) {
                RTS_RESULT ra = ERR_FAILED;
                if (g_sysCpuApp.pfAppGetApplicationByAreaAddress(reinterpret_cast<void *>(v), &ra) != nullptr && ra == ERR_OK)
                    pCandidate = reinterpret_cast<void *>(v);
            }
        }
    }
    // SP moves to the marker even when no candidate was found and the call fails below.
    pContext->SP = m;
    if (pCandidate != nullptr) {
        RTS_UI64 bp = 0;
        // If the word above the marker cannot be read, bp keeps 0 and a following frame step ends
        // at once.
        word(m + 8, &bp);
        pContext->BP = bp;
        *ppAddress = pCandidate;
        return ERR_OK;
    }
    g_sysCpuLog.Add(LOG_DEBUG, ERR_FAILED, 0, "Unable to retrieve context for task in external call.");
    return ERR_NOMEMORY;
}

/* Reads raw stack words on purpose, also those the address sanitizer keeps as red zones. */
extern "C" __attribute__((no_sanitize_address)) RTS_UINTPTR SysCpuSearchOnStack_(RTS_UINTPTR ulStart, RTS_UI64 ulValue,
                                                                                RTS_RESULT *pResult)
{
    /* Readability is probed once per page; words inside a readable page need no probe. */
    RTS_UINTPTR a = ulStart & ~static_cast<RTS_UINTPTR>(7);
    // Page addresses are multiples of 4096, so 1 matches none of them and the first word is always
    // probed.
    RTS_UINTPTR checkedPage = 1;
    // Goes upwards because the stack grows down on x86_64 and arm64, so higher addresses hold the
    // older frames. The first hit is the marker of the most recent call.
    for (; a >= ulStart; a += 8) {
        RTS_UINTPTR page = a & ~static_cast<RTS_UINTPTR>(4095);
        if (page != checkedPage) {
            if (SysMemIsValidPointer(reinterpret_cast<void *>(a), 8, 0) != ERR_OK)
                break;
            checkedPage = page;
        }
        if (*reinterpret_cast<const RTS_UI64 *>(a) == ulValue) {
            SetResult(pResult, ERR_OK);
            return a;
        }
    }
    // Reached when the readable memory ends without a hit. The return value 0 alone also means not
    // found, as the caller's check shows.
    SetResult(pResult, ERR_NOMEMORY);
    return 0;
}

// The length of the register array is not known here, so index is not checked; the caller must
// keep it between 0 and the last element.
extern "C" RTS_RESULT SysCpuSetRegisterValue(RTS_UI64 *pRegisters, RTS_I32 index, RTS_UI64 value)
{
    if (pRegisters == nullptr)
        return ERR_PARAMETER;
    pRegisters[index] = value;
    return ERR_OK;
}

extern "C" RTS_RESULT SysCpuGetInstancePointer(RTS_UINTPTR *pAddress, void **ppInstance)
{
    if (pAddress == nullptr || ppInstance == nullptr)
        return ERR_PARAMETER;
    RTS_UINTPTR rec = *pAddress;
    // Zero or a value that is not a multiple of 8 cannot be a record address. *ppInstance then
    // keeps its old value. The instance pointer is the third word, at byte offset 16 with 8-byte
    // pointers. The record is read without a probe, so a non-zero address must be readable.
    if (rec == 0 || (rec & 7u) != 0)
        return ERR_FAILED;
    *ppInstance = reinterpret_cast<void **>(rec)[2];
    return ERR_OK;
}

// The code and its length are fixed constants, so the first two arguments do not matter. Either
// output may be null when the caller needs only the other.
extern "C" RTS_RESULT SysCpuGetBreakpointCode(void *, void *, RTS_UI32 *pulCode, RTS_UI32 *pulLength)
{
    if (pulCode != nullptr)
        *pulCode = SYSCPU_BREAKPOINT_CODE;
    if (pulLength != nullptr)
        *pulLength = SYSCPU_BREAKPOINT_LENGTH;
    return ERR_OK;
}

extern "C" RTS_UINTPTR SysCpuGetMonitoringBase(void *)
{
    return 0;
}

// ERR_OK says only that the function was called; nothing it returns is passed on. A null parameter
// block is accepted only together with size 0.
extern "C" RTS_RESULT SysCpuCallIecFuncWithParams(void *pfIECFunc, void *pParam, RTS_I32 iSize)
{
    if (pfIECFunc == nullptr || iSize < 0 || (iSize > 0 && pParam == nullptr))
        return ERR_PARAMETER;
    RTS_SIZE n = static_cast<RTS_SIZE>(iSize);
    // Rounded up to a multiple of 16, since x86_64 and arm64 both require that stack alignment at
    // a call: 20 becomes 32, 16 stays 16 and 0 stays 0. The true size n is passed as well, so the
    // padding need not be read from pParam.
    RTS_SIZE reserved = (n + 15u) & ~static_cast<RTS_SIZE>(15);
    // Set only when both the address and the size are multiples of 16. A block of 32 bytes at
    // 0x1000 qualifies; 20 bytes, or a block at 0x1008, do not.
    bool wordCopy = (reinterpret_cast<RTS_UINTPTR>(pParam) % 16u) == 0 && n % 16u == 0;
    SysCpuCallWithStackBlock(pfIECFunc, pParam, reserved, n, wordCopy ? 1 : 0);
    return ERR_OK;
}

/* Application-code wrappers. The misalignment warning with area and offset needs the application
   manager; without it the C functions warn with the address. */
static void WarnAppMisaligned(bool *pbWarned, const char *pszFormat, void *pAddress)
{
    if (g_sysCpuApp.pfAppGetAreaOffsetByAddress == nullptr || __atomic_load_n(pbWarned, __ATOMIC_RELAXED))
        return;
    RTS_UI32 area = 0;
    RTS_UINTPTR offset = 0;
    // Leaves the flag clear when the address belongs to no known area, so the C function called
    // next still warns with the plain address.
    if (g_sysCpuApp.pfAppGetAreaOffsetByAddress(pAddress, &area, &offset) != ERR_OK)
        return;
    // Set before the C function runs, which then finds the flag set and stays silent: one message
    // instead of two.
    __atomic_store_n(pbWarned, true, __ATOMIC_RELAXED);
    LogAdd(nullptr, CMPID_SysCpuHandling, LOG_WARNING, ERR_MISALIGNED, 0, pszFormat, area, reinterpret_cast<void *>(offset));
}

extern "C" void syscpuatomicadd(syscpuatomicadd_struct *p)
{
    p->SysCpuAtomicAdd = SysCpuAtomicAdd(p->piValue, p->nSum, p->pResult);
}
extern "C" void syscpuatomicadd64(syscpuatomicadd64_struct *p)
{
    // Only the warning is decided here. The rejection itself, and the null check with its result,
    // are left to the C function.
    if (p->piValue != nullptr && !Aligned(p->piValue, 8))
        WarnAppMisaligned(&s_bWarnedAdd64, "SysCpuAtomicAdd64 called with misaligned address (area=%u, offset=0x%p), rejected",
                          p->piValue);
    p->SysCpuAtomicAdd64 = SysCpuAtomicAdd64(p->piValue, p->nSum, p->pResult);
}
extern "C" void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct *p)
{
    // The size is tested before the alignment because the mask works only for powers of two; other
    // sizes are refused by the C function without a warning. Each width has its own flag, so a
    // 32-bit warning does not hide a later 64-bit one.
    if (p->pAddress != nullptr && (p->size == 4 || p->size == 8) && !Aligned(p->pAddress, p->size))
        WarnAppMisaligned(p->size == 4 ? &s_bWarnedCas32 : &s_bWarnedCas64,
                          p->size == 4 ? "SysCpuAtomicCompareAndSwap(32) called with misaligned address (area=%u, offset=0x%p), rejected"
                                       : "SysCpuAtomicCompareAndSwap(64) called with misaligned address (area=%u, offset=0x%p), rejected",
                          p->pAddress);
    p->SysCpuAtomicCompareAndSwap = SysCpuAtomicCompareAndSwap(p->pAddress, p->pxiValue, p->pxiComparand, p->size);
}
extern "C" void syscputestandset(syscputestandset_struct *p)
{
    p->SysCpuTestAndSet = SysCpuTestAndSet(p->pul, p->iBit);
}
extern "C" void syscputestandreset(syscputestandreset_struct *p)
{
    p->SysCpuTestAndReset = SysCpuTestAndReset(p->pul, p->iBit);
}
extern "C" void syscputestandsetbit(syscputestandsetbit_struct *p)
{
    p->SysCpuTestAndSetBit = SysCpuTestAndSetBit(p->pAddress, p->nLen, p->iBit, p->bSet);
}
extern "C" void syscpucalliecfuncwithparams(syscpucalliecfuncwithparams_struct *p)
{
    // Application code passes the address of a function pointer, so there is one more step than in
    // the C interface. If that address is null, null is passed on and the C function answers
    // ERR_PARAMETER.
    p->SysCpuCallIecFuncWithParams =
        SysCpuCallIecFuncWithParams(p->ppfIECFunc != nullptr ? *p->ppfIECFunc : nullptr, p->pParam, p->iSize);
}
extern "C" void syscpudebughandler(syscpudebughandler_struct *p)
{
    p->SysCpuDebugHandler = ERR_OK;
}
