// Entry of SysShm: export tables, the hook function, the instance of class 0x110 with its ISysShm
// and ILogBackend tables, the list of areas open in this process with their open counts, and the
// functions for controller application code.
#include "SysShmInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "CmpMemPool.h"
#include "SysMem.h"

#include <mutex>
#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSSHM_MAX_RETAIN_PATH", SYSSHM_MAX_RETAIN_PATH,
     "a longer configured retain path is not taken: the default path is used, with one log line"},
};

namespace {

COMPONENT_INIT_RECORD s_cm;

/* The area records: a pool that starts in a static area and grows one block at a time. The list
   lock covers search and insertion together, so one name is mapped once per process. */
alignas(8) RTS_UI8 s_poolMemory[800];
// RTS_INVALID_HANDLE means that there is no pool, which Find and InList treat as an empty list.
// Read and changed under s_listLock.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
// Recursive because the calls nest: SysSharedMemoryCreate holds it while OpenArea locks again, and
// NewSharedMemory may call SysShmPoolCreate, which locks too.
std::recursive_mutex s_listLock;

// True for an area given by address, and for the retain area once its path differs from the
// default; with the default path the retain area is an ordinary named one. The answer selects the
// mapping call, keeps CloseArea from unlinking, and decides the result of a first create.
bool IsPhysical(const char *pszName, RTS_UINTPTR ulPhysical)
{
    return ulPhysical != 0 ||
           (strcmp(pszName, SYSSHM_RETAIN_AREA_NAME) == 0 && strcmp(SysShmOsRetainPath(), SYSSHM_DEFAULT_RETAIN_PATH) != 0);
}

// An area is identified by name and address together: the same name with address 0 and with 0x1000
// gives two records. The caller holds the list lock.
ShmArea *Find(const char *pszName, RTS_UINTPTR ulPhysical)
{
    if (s_hPool == RTS_INVALID_HANDLE)
        return nullptr;
    for (void *p = MemPoolGetFirstBlock(s_hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(s_hPool, p, nullptr)) {
        ShmArea *a = static_cast<ShmArea *>(p);
        if (a->ulPhysical == ulPhysical && strcmp(a->pszName, pszName) == 0)
            return a;
    }
    return nullptr;
}

/* Whether a handle is a record of the list (never dereferenced before it is found). */
bool InList(RTS_HANDLE hShm)
{
    if (hShm == nullptr || hShm == RTS_INVALID_HANDLE || s_hPool == RTS_INVALID_HANDLE)
        return false;
    // Only the addresses are compared, so an arbitrary handle value can be tested without reading
    // the memory it points to.
    for (void *p = MemPoolGetFirstBlock(s_hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(s_hPool, p, nullptr))
        if (p == hShm)
            return true;
    return false;
}

void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

/* A new record for an area not yet open in this process (the list lock is held). */
ShmArea *NewSharedMemory(const char *pszName, RTS_UINTPTR ulPhysical, RTS_SIZE ulSize, bool bMayCreate,
                         RTS_RESULT *pResult)
{
    // Creates the pool on demand if an area is opened while none exists. pResult is written
    // without a null check in this function, so callers pass the address of a local.
    if (s_hPool == RTS_INVALID_HANDLE && SysShmPoolCreate() != ERR_OK) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    RTS_RESULT r = ERR_OK;
    void *pBlock = MemPoolGetBlock(s_hPool, &r);
    // No free block is left, so the pool grows by one block and the request is repeated once.
    if (pBlock == nullptr) {
        r = MemPoolExtendDynamic(s_hPool, "SysShm", 1);
        if (r != ERR_OK) {
            SysShmLogDebug(ERR_NOMEMORY, "ERROR: NewSharedMemory: MemPoolExtendDynamic returns error:%d", (int)r);
            *pResult = ERR_NOMEMORY;
            return nullptr;
        }
        pBlock = MemPoolGetBlock(s_hPool, &r);
        if (pBlock == nullptr) {
            SysShmLogDebug(ERR_NOMEMORY, "ERROR: NewSharedMemory: MemPoolGetBlock returns error:%d", (int)r);
            *pResult = ERR_NOMEMORY;
            return nullptr;
        }
    }
    ShmArea *a = static_cast<ShmArea *>(pBlock);
    // A block may have been used by an earlier area, so old contents are cleared before the count
    // starts at 1 for the open in progress.
    memset(a, 0, sizeof(*a));
    a->iOpenCount = 1;
    a->ulPhysical = ulPhysical;
    // The record keeps its own copy of the name, terminator included ("abc" takes 4 bytes),
    // because Find and CloseArea read it long after the caller's string may be gone.
    RTS_SIZE nName = strlen(pszName) + 1;
    a->pszName = static_cast<char *>(SysMemAllocData("SysShm", nName, nullptr));
    if (a->pszName == nullptr) {
        SysShmLogDebug(ERR_NOMEMORY, "ERROR: NewSharedMemory: SysMemAllocData returns NULL");
        MemPoolPutBlock(a);
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    memcpy(a->pszName, pszName, nName);
    ShmMapping m = {};
    // bMayCreate only matters for named areas; a physical one is mapped either way. The error code
    // is passed on unchanged since OpenArea's callers tell ERR_OPERATION_DENIED from the rest.
    r = IsPhysical(pszName, ulPhysical) ? SysShmOsMapRetain(ulPhysical, ulSize, &m)
                                        : SysShmOsMapNamed(pszName, ulSize, bMayCreate, &m);
    // The block is not yet in the used list, so giving back the name and the block undoes
    // everything.
    if (r != ERR_OK) {
        SysMemFreeData("SysShm", a->pszName);
        MemPoolPutBlock(a);
        *pResult = r;
        return nullptr;
    }
    a->pBase = m.pBase;
    a->pMapping = m.pMapping;
    a->ulMappingSize = m.ulMappingSize;
    // The size reported by the mapping, not the requested one, becomes the limit that Copy checks
    // against.
    a->ulSize = m.ulSize;
    // Appended last, so that a walk of the list meets only records whose name and mapping are
    // complete.
    MemPoolAppendUsedBlock(a);
    *pResult = ERR_OK;
    return a;
}

// Each open needs one close. With a count of 3 the first two calls just count down and return
// ERR_OK; the third unmaps and frees the record. bRemove takes effect only in the call that
// reaches 0, so a delete while other opens remain leaves the name in place.
RTS_RESULT CloseArea(RTS_HANDLE hShm, bool bRemove)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    if (!InList(hShm))
        return ERR_PARAMETER;
    ShmArea *a = static_cast<ShmArea *>(hShm);
    if (a->iOpenCount > 0)
        a->iOpenCount--;
    if (a->iOpenCount > 0)
        return ERR_OK;
    // From here on the record is released even if unmapping or unlinking fails; the handle is
    // finished whatever the result says.
    RTS_RESULT result = SysShmOsUnmap(a->pMapping, a->ulMappingSize);
    if (bRemove && !IsPhysical(a->pszName, a->ulPhysical) && SysShmOsUnlink(a->pszName) != ERR_OK)
        result = ERR_FAILED;
    // Unlinking above still needed the name. The record leaves the list before its name is freed,
    // and the block goes back last because the name pointer is read from it.
    MemPoolRemoveUsedBlock(a);
    SysMemFreeData("SysShm", a->pszName);
    MemPoolPutBlock(a);
    return result;
}

/* Copies between the area and a buffer: the whole range must lie inside the area, since offsets
   and sizes often come from peers in other processes. */
RTS_SIZE Copy(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8 *pbyData, RTS_SIZE ulSize, bool bWrite, bool bBytewise,
              RTS_RESULT *pResult)
{
    // The handle is not looked up and the list lock is not taken, so the caller must keep the area
    // open for the whole copy.
    if (hShm == nullptr || hShm == RTS_INVALID_HANDLE || pbyData == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    const ShmArea *a = static_cast<const ShmArea *>(hShm);
    // Subtracting instead of adding avoids an overflow with huge sizes. In an area of 100 bytes,
    // offset 90 with size 20 fails because 20 > 10, and nothing is copied; offset 100 with size 0
    // passes.
    if (ulOffset > a->ulSize || ulSize > a->ulSize - ulOffset) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    volatile RTS_UI8 *pArea = a->pBase + ulOffset;
    if (!bBytewise) {
        if (bWrite)
            memcpy((void *)pArea, pbyData, ulSize);
        else
            memcpy(pbyData, (const void *)pArea, ulSize);
    } else {
        // Through the volatile pointer each byte of the area is accessed singly and in rising
        // order, which memcpy does not promise.
        for (RTS_SIZE i = 0; i < ulSize; i++) {
            if (bWrite)
                pArea[i] = pbyData[i];
            else
                pbyData[i] = pArea[i];
        }
    }
    SetResult(pResult, ERR_OK);
    return ulSize;
}

/* ---- instance of class 0x110 ---- */

/* The common instance head (its hObject holds the log backend's area handle, kept there by the
   logger), then the two interface tables. */
struct SysShmInstance {
    // Must stay the first member: the instance pointer itself is handed out as the IBase
    // interface. The tables lie inside the instance, so pointers to them end with it.
    CLASS_INSTANCE_HEAD head;
    ISysShm itfShm;
    ILogBackend itfLogBackend;
};

RTS_I32 InstAddRef(void *p)
{
    return __atomic_add_fetch(&static_cast<SysShmInstance *>(p)->head.iRefCount, 1, __ATOMIC_ACQ_REL);
}

// Only counts; reaching 0 frees nothing. The memory is released by SysShm__DeleteInstance.
RTS_I32 InstRelease(void *p)
{
    return __atomic_sub_fetch(&static_cast<SysShmInstance *>(p)->head.iRefCount, 1, __ATOMIC_ACQ_REL);
}

// Tables are filled when asked for, and each success adds a reference that the caller has to
// release. A null instance or an unknown id gives null and ERR_NOT_SUPPORTED.
void *InstQueryInterface(void *pInstance, ITFID itfId, RTS_RESULT *pResult)
{
    auto *p = static_cast<SysShmInstance *>(pInstance);
    void *pItf = nullptr;
    if (p != nullptr) {
        if (itfId == ITFID_IBase) {
            pItf = p;
        } else if (itfId == ITFID_ILogBackend) {
            pItf = ShmLogFillBackendTable(&p->itfLogBackend, p);
        } else if (itfId == ITFID_ISysShm) {
            // Filled by position: the instance first, then the functions in the order of ISysShm,
            // which is not the order of the export list below.
            p->itfShm = {p,
                         SysSharedMemoryCreate,
                         SysSharedMemoryDelete,
                         SysSharedMemoryOpen,
                         SysSharedMemoryClose,
                         SysSharedMemoryGetPointer,
                         SysSharedMemoryRead,
                         SysSharedMemoryReadByte,
                         SysSharedMemoryWrite,
                         SysSharedMemoryWriteByte};
            pItf = &p->itfShm;
        }
    }
    if (pItf != nullptr)
        InstAddRef(p);
    SetResult(pResult, pItf != nullptr ? ERR_OK : ERR_NOT_SUPPORTED);
    return pItf;
}

// One list of names, expanded with a row macro into the export table; a function added here is
// exported without another edit.
#define SYSSHM_C_FUNCTIONS(X)                                                                                       \
    X(SysSharedMemoryCreate) X(SysSharedMemoryOpen) X(SysSharedMemoryClose) X(SysSharedMemoryDelete)               \
    X(SysSharedMemoryGetPointer) X(SysSharedMemoryRead) X(SysSharedMemoryReadByte) X(SysSharedMemoryWrite)         \
    X(SysSharedMemoryWriteByte)
#define SYSSHM_APP_FUNCTIONS(X)                                                                                     \
    X(syssharedmemorycreate) X(syssharedmemoryopen) X(syssharedmemoryopen2) X(syssharedmemoryclose)                \
    X(syssharedmemorydelete) X(syssharedmemorygetpointer) X(syssharedmemoryread) X(syssharedmemoryreadbyte)        \
    X(syssharedmemorywrite) X(syssharedmemorywritebyte)
// No comma stands before the end row, so the row macro has to supply the comma after each entry.
const EXPORT_TABLE_ROW s_appExports[] = {SYSSHM_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_cExports[] = {SYSSHM_C_FUNCTIONS(EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};

/* The size of the application records travels through a 64-bit field; the value written back
   keeps its low 32 bits. */
template <typename Rec, typename F> RTS_HANDLE AppOpen(Rec *p, F f)
{
    if (p->pulSize == nullptr) {
        SetResult(p->pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // The call works on a local size, which is written back on failure too, so the caller learns
    // the real size after ERR_BUFFERSIZE.
    RTS_SIZE ulSize = (RTS_SIZE)*p->pulSize;
    RTS_HANDLE h = f(p->pszName, (void *)p->ulPhysicalAddress, &ulSize, p->pResult);
    *p->pulSize = (RTS_UI32)ulSize;
    return h;
}

} // namespace

// May be called repeatedly: the hook calls it at CH_INIT_SYSTEM and NewSharedMemory when the pool
// is missing. An existing pool is kept.
RTS_RESULT SysShmPoolCreate(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    if (s_hPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = MemPoolCreateStatic(sizeof(ShmArea), sizeof(s_poolMemory), s_poolMemory, &r);
    // A missing handle is never reported as ERR_OK, even if the pool call left r at that value.
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    s_hPool = h;
    return ERR_OK;
}

void SysShmPoolDelete(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    if (s_hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s_hPool, "SysShm"); /* reports areas still open as leaks */
    // Lets Find and InList see an empty list, and a later open build a new pool.
    s_hPool = RTS_INVALID_HANDLE;
}

namespace {

/* Open of an existing area; ERR_OPERATION_DENIED for an object of another user (already logged),
   which callers outside see as ERR_NO_OBJECT. */
RTS_HANDLE OpenArea(const char *pszName, void *pPhysicalAddress, RTS_SIZE *pulSize, RTS_RESULT *pResult)
{
    RTS_UINTPTR ulPhysical = (RTS_UINTPTR)pPhysicalAddress;
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    ShmArea *a = Find(pszName, ulPhysical);
    if (a != nullptr) {
        // Size 0 accepts any size. Asking for 100 when the area is open with 4096 returns
        // ERR_BUFFERSIZE, puts 4096 into *pulSize and leaves the count alone.
        if (*pulSize != 0 && *pulSize != a->ulSize) {
            *pulSize = a->ulSize;
            SetResult(pResult, ERR_BUFFERSIZE);
            return RTS_INVALID_HANDLE;
        }
        // Further opens share one record and get the same handle; the count rises from 1 to 2, and
        // each open needs its own close.
        a->iOpenCount++;
        *pulSize = a->ulSize;
        SetResult(pResult, ERR_OK);
        return a;
    }
    RTS_RESULT r = ERR_OK;
    a = NewSharedMemory(pszName, ulPhysical, *pulSize, false, &r);
    SetResult(pResult, r);
    if (a == nullptr)
        return RTS_INVALID_HANDLE;
    *pulSize = a->ulSize;
    return a;
}

} // namespace

extern "C" {

RTS_HANDLE SysSharedMemoryOpen(const char *pszName, void *pPhysicalAddress, RTS_SIZE *pulSize, RTS_RESULT *pResult)
{
    if (pszName == nullptr || pulSize == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = OpenArea(pszName, pPhysicalAddress, pulSize, &r);
    // Turns the internal denial into the result that outside callers know.
    SetResult(pResult, r == ERR_OPERATION_DENIED ? ERR_NO_OBJECT : r);
    return h;
}

RTS_HANDLE SysSharedMemoryCreate(const char *pszName, void *pPhysicalAddress, RTS_SIZE *pulSize, RTS_RESULT *pResult)
{
    if (pszName == nullptr || pulSize == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Held over the open attempt and the creation, so no other thread of this process can map the
    // same area in between.
    std::lock_guard<std::recursive_mutex> lock(s_listLock);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = OpenArea(pszName, pPhysicalAddress, pulSize, &r);
    if (h != RTS_INVALID_HANDLE) {
        const ShmArea *a = static_cast<const ShmArea *>(h);
        // A physical area is mapped by OpenArea itself, so a count of 1 means this call was the
        // first and the result is ERR_OK. With a count of 2, or for a named area that was already
        // there, it is ERR_DUPLICATE, still with a valid handle.
        bool bFirstPhysical = IsPhysical(pszName, (RTS_UINTPTR)pPhysicalAddress) && a->iOpenCount < 2;
        SetResult(pResult, bFirstPhysical ? ERR_OK : ERR_DUPLICATE);
        return h;
    }
    if (r == ERR_BUFFERSIZE || r == ERR_OPERATION_DENIED) {
        /* another user's object: not made anew under its name either */
        SetResult(pResult, r == ERR_OPERATION_DENIED ? ERR_NO_OBJECT : r);
        return RTS_INVALID_HANDLE;
    }
    ShmArea *a = NewSharedMemory(pszName, (RTS_UINTPTR)pPhysicalAddress, *pulSize, true, &r);
    SetResult(pResult, r);
    if (a == nullptr)
        return RTS_INVALID_HANDLE;
    *pulSize = a->ulSize;
    return a;
}

RTS_RESULT SysSharedMemoryClose(RTS_HANDLE hShm) { return CloseArea(hShm, false); }

RTS_RESULT SysSharedMemoryDelete(RTS_HANDLE hShm) { return CloseArea(hShm, true); }

// The pointer leads straight into the mapping, without range checks, and is valid only until the
// last close of the area.
void *SysSharedMemoryGetPointer(RTS_HANDLE hShm, RTS_RESULT *pResult)
{
    if (hShm == nullptr || hShm == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    SetResult(pResult, ERR_OK);
    return static_cast<ShmArea *>(hShm)->pBase;
}

RTS_SIZE SysSharedMemoryRead(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8 *pbyData, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    return Copy(hShm, ulOffset, pbyData, ulSize, false, false, pResult);
}

RTS_SIZE SysSharedMemoryReadByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8 *pbyData, RTS_SIZE ulSize,
                                 RTS_RESULT *pResult)
{
    return Copy(hShm, ulOffset, pbyData, ulSize, false, true, pResult);
}

RTS_SIZE SysSharedMemoryWrite(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8 *pbyData, RTS_SIZE ulSize,
                              RTS_RESULT *pResult)
{
    // Casting away const is harmless because with bWrite set Copy only reads from the buffer.
    return Copy(hShm, ulOffset, const_cast<RTS_UI8 *>(pbyData), ulSize, true, false, pResult);
}

RTS_SIZE SysSharedMemoryWriteByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8 *pbyData, RTS_SIZE ulSize,
                                  RTS_RESULT *pResult)
{
    return Copy(hShm, ulOffset, const_cast<RTS_UI8 *>(pbyData), ulSize, true, true, pResult);
}

/* ---- functions for controller application code ---- */

void syssharedmemorycreate(syssharedmemorycreate_struct *p)
{
    p->SysSharedMemoryCreate = AppOpen(p, SysSharedMemoryCreate);
}

void syssharedmemoryopen(syssharedmemoryopen_struct *p)
{
    /* Opens, and creates the area when it does not exist. */
    p->SysSharedMemoryOpen = AppOpen(p, SysSharedMemoryOpen);
    // The second try sees the size the first one wrote back: asking for 100 on an area open with
    // 4096 fails first, then succeeds with 4096. A null pulSize would just fail again.
    if (p->SysSharedMemoryOpen == RTS_INVALID_HANDLE && p->pulSize != nullptr)
        p->SysSharedMemoryOpen = AppOpen(p, SysSharedMemoryCreate);
}

// Unlike syssharedmemoryopen it does not fall back to creating, so a missing named area stays an
// error.
void syssharedmemoryopen2(syssharedmemoryopen2_struct *p) { p->SysSharedMemoryOpen2 = AppOpen(p, SysSharedMemoryOpen); }

void syssharedmemoryclose(syssharedmemoryclose_struct *p) { p->SysSharedMemoryClose = SysSharedMemoryClose(p->hShm); }

void syssharedmemorydelete(syssharedmemorydelete_struct *p) { p->SysSharedMemoryDelete = SysSharedMemoryDelete(p->hShm); }

void syssharedmemorygetpointer(syssharedmemorygetpointer_struct *p)
{
    p->SysSharedMemoryGetPointer = static_cast<RTS_UI8 *>(SysSharedMemoryGetPointer(p->hShm, p->pResult));
}

void syssharedmemoryread(syssharedmemoryread_struct *p)
{
    p->SysSharedMemoryRead = SysSharedMemoryRead(p->hShm, (RTS_SIZE)p->ulOffset, p->pbyData, (RTS_SIZE)p->ulSize, p->pResult);
}

void syssharedmemoryreadbyte(syssharedmemoryreadbyte_struct *p)
{
    p->SysSharedMemoryReadByte =
        SysSharedMemoryReadByte(p->hShm, (RTS_SIZE)p->ulOffset, p->pbyData, (RTS_SIZE)p->ulSize, p->pResult);
}

void syssharedmemorywrite(syssharedmemorywrite_struct *p)
{
    p->SysSharedMemoryWrite = SysSharedMemoryWrite(p->hShm, (RTS_SIZE)p->ulOffset, p->pbyData, (RTS_SIZE)p->ulSize, p->pResult);
}

void syssharedmemorywritebyte(syssharedmemorywritebyte_struct *p)
{
    p->SysSharedMemoryWriteByte =
        SysSharedMemoryWriteByte(p->hShm, (RTS_SIZE)p->ulOffset, p->pbyData, (RTS_SIZE)p->ulSize, p->pResult);
}

/* ---- component frame ---- */

RTS_HANDLE SysShm__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CSysShm) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto *p = static_cast<SysShmInstance *>(SysMemAllocData("SysShm", sizeof(SysShmInstance), nullptr));
    if (p == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return nullptr;
    }
    // Zeroing starts the reference count at 0 and leaves both interface tables empty until they
    // are queried; the head is filled afterwards.
    memset(p, 0, sizeof(*p));
    p->head.hObject = RTS_INVALID_HANDLE;
    p->head.AddRef = InstAddRef;
    p->head.Release = InstRelease;
    p->head.QueryInterface = InstQueryInterface;
    p->head.ClassId = CLASSID_CSysShm;
    SetResult(pResult, ERR_OK);
    return p;
}

// The reference count is not consulted, so all interfaces must have been released before.
RTS_RESULT SysShm__DeleteInstance(RTS_HANDLE hInstance)
{
    if (hInstance == nullptr || hInstance == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    return SysMemFreeData("SysShm", hInstance);
}

static RTS_RESULT SysShmHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT r = ERR_OK;
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        r = SysShmPoolCreate();
        break;
    case CH_EXIT:
        LogUnregisterBackend(RTS_INVALID_HANDLE, CLASSID_CSysShm);
        break;
    case CH_EXIT_SYSTEM:
        SysShmPoolDelete();
        break;
    default:
        break;
    }
    // The Linux part sees every hook, even when creating the pool failed; the pool's error then
    // takes precedence over its result.
    RTS_RESULT rOs = SysShmOSHookFunction(ulHook, ulParam1, ulParam2);
    return r != ERR_OK ? r : rOs;
}

static constexpr CLASSID s_classes[] = {CLASSID_CSysShm};
COMPONENT_FRAME(SysShm, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_cExports,
                .pfHook = SysShmHook, .classes = s_classes, .classesRequired = true, .pfCreateInstance = SysShm__CreateInstance,
                .pfDeleteInstance = SysShm__DeleteInstance);

} // extern "C"
