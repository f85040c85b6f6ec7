// Component frame of SysMem: entry, export tables, the optional memory-check imports, the portable
// allocation functions and byte swapping.
#include "SysMem.h"
#include "SysMemInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

#include <stdlib.h>
#include <string.h>

// Hands out heap memory tagged with an owner name and exposes it through a C interface and through
// wrappers that take one argument struct. Each heap call works from a copy of g_sysMemCheck: on
// allocation the size may be enlarged and the block registered, and on release the block is
// unregistered before it goes back to the C heap. The hook refreshes that shared table and then
// passes every event on to the operating-system part, whose result it returns. Byte swapping and
// the wrappers keep no state of their own.
static COMPONENT_INIT_RECORD s_cm;
// Static storage starts with every pointer null, so allocations made before the first import go
// straight to the C heap. The area functions in the Linux part read the same table.
SysMemCheckImports g_sysMemCheck;

// The malloc-style trio appears only in this table, while the memcpy family appears only in the
// application table. Both lists need EXPORT_TABLE_END as their last row.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysMemAllocData),
    EXPORT_ROW(SysMemReallocData),
    EXPORT_ROW(SysMemFreeData),
    EXPORT_ROW(SysMemMalloc),
    EXPORT_ROW(SysMemRealloc),
    EXPORT_ROW(SysMemFree),
    EXPORT_ROW(SysMemAllocArea),
    EXPORT_ROW(SysMemFreeArea),
    EXPORT_ROW(SysMemAllocCode),
    EXPORT_ROW(SysMemFreeCode),
    EXPORT_ROW(SysMemIsValidPointer),
    EXPORT_ROW(SysMemSwap),
    EXPORT_ROW(SysMemForceSwap),
    EXPORT_ROW(SysMemGetCurrentHeapSize),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(sysmemallocdata),
    APP_EXPORT_ROW(sysmemreallocdata),
    APP_EXPORT_ROW(sysmemfreedata),
    APP_EXPORT_ROW(sysmemallocarea),
    APP_EXPORT_ROW(sysmemfreearea),
    APP_EXPORT_ROW(sysmemalloccode),
    APP_EXPORT_ROW(sysmemfreecode),
    APP_EXPORT_ROW(sysmemisvalidpointer),
    APP_EXPORT_ROW(sysmemswap),
    APP_EXPORT_ROW(sysmemforceswap),
    APP_EXPORT_ROW(sysmemgetcurrentheapsize),
    APP_EXPORT_ROW(sysmemcpy),
    APP_EXPORT_ROW(sysmemmove),
    APP_EXPORT_ROW(sysmemcmp),
    APP_EXPORT_ROW(sysmemset),
    EXPORT_TABLE_END,
};

/* The memory-check functions are all optional: without them the heap calls are plain. The pointers
   are set together so that an allocation never sees half of the set. */
static RTS_RESULT SysMemImports(void)
{
    // Without the lookup function nothing can be resolved, so the current table stays as it is and
    // the import still counts as successful.
    if (s_cm.pfCMGetAPI2 == nullptr)
        return ERR_OK;
    SysMemCheckImports imp{};
    // The generic parameter lets one lambda serve every pointer type. decltype(pf) is a reference
    // here, so the reference is stripped before the type is used as a template argument.
    auto importOptional = [](const char *name, auto &pf) {
        pf = CmpImportOptional<std::remove_reference_t<decltype(pf)>>(s_cm, name);
    };
    importOptional("MemGCGetSize", imp.pfGetSize);
    importOptional("MemGCAdd", imp.pfAdd);
    importOptional("MemGCRemove", imp.pfRemove);
    importOptional("MemGCGetCurrentHeapSize", imp.pfGetCurrentHeapSize);
    importOptional("MemGCFindEntry", imp.pfFindEntry);
    g_sysMemCheck = imp;
    return ERR_OK;
}

// Imports are resolved at system start and again when CmpMemGC is announced, so the checks can
// begin after this component is already running. The import result is not passed on; the caller
// sees only what SysMemOSHookFunction returns.
static RTS_RESULT SysMemHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        SysMem__ImportFunctions();
        break;
    case CH_ON_IMPORT:
        // For this hook ulParam1 carries a name as a pointer; zero must be ruled out before strcmp
        // reads it.
        if (ulParam1 != 0 && strcmp(reinterpret_cast<const char *>(ulParam1), "CmpMemGC") == 0)
            SysMem__ImportFunctions();
        break;
    default:
        break;
    }
    return SysMemOSHookFunction(ulHook, ulParam1, ulParam2);
}

COMPONENT_FRAME(SysMem, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfImports = SysMemImports, .pfHook = SysMemHook);

// Lets callers pass null when they don't want the result code.
static void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

extern "C" void *SysMemAllocData(const char *pszComponentName, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    if (ulSize == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The copy keeps the size calculation and the registration on the same set of functions, even
    // if the hook replaces the table during the call.
    SysMemCheckImports gc = g_sysMemCheck;
    RTS_SIZE real = gc.pfGetSize != nullptr ? gc.pfGetSize(ulSize) : ulSize;
    // Clears the enlarged size, so any room added by pfGetSize starts as zero too.
    void *p = calloc(1, real);
    if (p == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return nullptr;
    }
    if (gc.pfAdd != nullptr)
        p = gc.pfAdd(pszComponentName, p, real);
    SetResult(pResult, ERR_OK);
    return p;
}

// Unregisters the block, resizes it and registers it again, because realloc must get the address
// pfRemove returns rather than the one the caller holds. A null pData skips the removal and acts
// as a new allocation, but unlike SysMemAllocData the new bytes are not zeroed.
extern "C" void *SysMemReallocData(const char *pszComponentName, void *pData, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    SysMemCheckImports gc = g_sysMemCheck;
    void *pBlock = pData;
    if (pData != nullptr && gc.pfRemove != nullptr) {
        // Starts as ERR_OK so that the comparison below is defined even if pfRemove leaves it
        // untouched. A reported overwrite is only logged here and the resize goes on.
        RTS_RESULT r = ERR_OK;
        pBlock = gc.pfRemove(pszComponentName, pData, &r);
        if (r == ERR_MEMORYOVERWRITE)
            g_sysMemLog.Add(LOG_DEBUG, ERR_MEMORYOVERWRITE, 0, "ERROR: SysMemReallocData: %s: Memory was overwritten!",
                            pszComponentName != nullptr ? pszComponentName : "");
    }
    RTS_SIZE real = gc.pfGetSize != nullptr ? gc.pfGetSize(ulSize) : ulSize;
    void *p = realloc(pBlock, real);
    if (p == nullptr) {
        /* The old block stays valid; it goes back to the memory check as it was. */
        if (pBlock != nullptr && gc.pfAdd != nullptr)
            gc.pfAdd(pszComponentName, pBlock, real);
        SetResult(pResult, ERR_NOMEMORY);
        return nullptr;
    }
    if (gc.pfAdd != nullptr)
        p = gc.pfAdd(pszComponentName, p, real);
    SetResult(pResult, ERR_OK);
    return p;
}

extern "C" RTS_RESULT SysMemFreeData(const char *pszComponentName, void *pData)
{
    if (pData == nullptr)
        return ERR_PARAMETER;
    SysMemCheckImports gc = g_sysMemCheck;
    if (gc.pfRemove != nullptr) {
        RTS_RESULT r = ERR_OK;
        void *pBlock = gc.pfRemove(pszComponentName, pData, &r);
        // Unlike the resize, a reported overwrite ends the call here: free is not reached and the
        // caller gets the error.
        if (r == ERR_MEMORYOVERWRITE) {
            g_sysMemLog.Add(LOG_DEBUG, ERR_MEMORYOVERWRITE, 0, "ERROR: SysMemFreeData: %s: Memory was overwritten!",
                            pszComponentName != nullptr ? pszComponentName : "");
            return ERR_MEMORYOVERWRITE;
        }
        pData = pBlock;
    }
    free(pData);
    return ERR_OK;
}

extern "C" void *SysMemMalloc(size_t size)
{
    return SysMemAllocData("SysMem", size, nullptr);
}

extern "C" void *SysMemRealloc(void *p, size_t size)
{
    return SysMemReallocData("SysMem", p, size, nullptr);
}

extern "C" void SysMemFree(void *p)
{
    if (p != nullptr)
        SysMemFreeData("SysMem", p);
}

// Always refuses, leaving both arguments unread; the matching SysMemFreeCode therefore has no
// block to release and reports failure.
extern "C" void *SysMemAllocCode(const char *, RTS_SIZE, RTS_RESULT *pResult)
{
    SetResult(pResult, ERR_NOMEMORY);
    return nullptr;
}

extern "C" RTS_RESULT SysMemFreeCode(const char *, void *)
{
    return ERR_FAILED;
}

extern "C" RTS_SIZE SysMemGetCurrentHeapSize(RTS_RESULT *pResult)
{
    SysMemCheckImports gc = g_sysMemCheck;
    // Only the memory check keeps a total, so without it the 0 comes with ERR_NOT_SUPPORTED to
    // tell it from an empty heap.
    if (gc.pfGetCurrentHeapSize == nullptr) {
        SetResult(pResult, ERR_NOT_SUPPORTED);
        return 0;
    }
    return gc.pfGetCurrentHeapSize(pResult);
}

/* Host and controller byte order are both little-endian here. */
extern "C" RTS_RESULT SysMemSwap(RTS_UI8 *, RTS_I32, RTS_I32)
{
    return ERR_OK;
}

// Swaps in place and returns the bytes covered: with iSize 4 and iCount 2, 11 22 33 44 becomes 44
// 33 22 11, the same happens at offset 4, and the result is 8.
extern "C" RTS_I32 SysMemForceSwap(RTS_UI8 *pbyBuffer, RTS_I32 iSize, RTS_I32 iCount)
{
    // Size 6 passes this test and is refused by the switch below, before any byte has changed.
    if (iSize <= 0 || iSize > 8 || (iSize & 1) != 0)
        return -1;
    // Tested before the buffer, so a null buffer with nothing to swap gives 0 rather than -1.
    if (iCount <= 0)
        return iSize * (iCount < 0 ? 0 : iCount);
    if (pbyBuffer == nullptr)
        return -1;
    for (RTS_I32 i = 0; i < iCount; i++) {
        RTS_UI8 *p = pbyBuffer + static_cast<RTS_SIZE>(i) * static_cast<RTS_SIZE>(iSize);
        switch (iSize) {
        case 2: {
            RTS_UI16 v;
            // Going through memcpy allows elements at unaligned addresses, where a direct access
            // through a wider pointer would be undefined.
            memcpy(&v, p, 2);
            v = __builtin_bswap16(v);
            memcpy(p, &v, 2);
            break;
        }
        case 4: {
            RTS_UI32 v;
            memcpy(&v, p, 4);
            v = __builtin_bswap32(v);
            memcpy(p, &v, 4);
            break;
        }
        case 8: {
            RTS_UI64 v;
            memcpy(&v, p, 8);
            v = __builtin_bswap64(v);
            memcpy(p, &v, 8);
            break;
        }
        default:
            return -1;
        }
    }
    return iSize * iCount;
}

// As in the wrappers below, the arguments come from the struct and the result goes into its last
// field. p itself must not be null, while pResult may be.
extern "C" void sysmemallocdata(sysmemallocdata_struct *p)
{
    p->SysMemAllocData = SysMemAllocData(p->pszComponentName, p->ulSize, p->pResult);
}
extern "C" void sysmemreallocdata(sysmemreallocdata_struct *p)
{
    p->SysMemReallocData = SysMemReallocData(p->pszComponentName, p->pData, p->ulSize, p->pResult);
}
extern "C" void sysmemfreedata(sysmemfreedata_struct *p)
{
    p->SysMemFreeData = SysMemFreeData(p->pszComponentName, p->pData);
}
extern "C" void sysmemallocarea(sysmemallocarea_struct *p)
{
    p->SysMemAllocArea = SysMemAllocArea(p->pszComponentName, p->usType, p->ulSize, p->pResult);
}
extern "C" void sysmemfreearea(sysmemfreearea_struct *p)
{
    p->SysMemFreeArea = SysMemFreeArea(p->pszComponentName, p->pData);
}
extern "C" void sysmemalloccode(sysmemalloccode_struct *p)
{
    p->SysMemAllocCode = SysMemAllocCode(p->pszComponentName, p->ulSize, p->pResult);
}
extern "C" void sysmemfreecode(sysmemfreecode_struct *p)
{
    p->SysMemFreeCode = SysMemFreeCode(p->pszComponentName, p->pCode);
}
extern "C" void sysmemisvalidpointer(sysmemisvalidpointer_struct *p)
{
    p->SysMemIsValidPointer = SysMemIsValidPointer(p->ptr, p->ulSize, p->bWrite);
}
extern "C" void sysmemswap(sysmemswap_struct *p)
{
    p->SysMemSwap = SysMemSwap(p->pbyBuffer, p->iSize, p->iCount);
}
extern "C" void sysmemforceswap(sysmemforceswap_struct *p)
{
    p->SysMemForceSwap = SysMemForceSwap(p->pbyBuffer, p->iSize, p->iCount);
}
extern "C" void sysmemgetcurrentheapsize(sysmemgetcurrentheapsize_struct *p)
{
    p->SysMemGetCurrentHeapSize = SysMemGetCurrentHeapSize(p->pResult);
}
// The two ranges must not overlap; sysmemmove accepts overlapping ones.
extern "C" void sysmemcpy(sysmemcpy_struct *p)
{
    p->SysMemCpy = memcpy(p->pDest, p->pSrc, p->ulCount);
}
extern "C" void sysmemmove(sysmemmove_struct *p)
{
    p->SysMemMove = memmove(p->pDest, p->pSrc, p->ulCount);
}
// Only the sign of the result has a meaning; zero means equal.
extern "C" void sysmemcmp(sysmemcmp_struct *p)
{
    p->SysMemCmp = memcmp(p->pBuffer1, p->pBuffer2, p->ulCount);
}
// Only the low byte of iValue is stored: 0x1FF fills the range with 0xFF.
extern "C" void sysmemset(sysmemset_struct *p)
{
    p->SysMemSet = memset(p->pDest, p->iValue, p->ulCount);
}
