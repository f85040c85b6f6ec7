// Lock trace of one pool: with a trace manager module present, every task's waiting (1) and holding
// (2) of the traced pool's lock is recorded, and over-long holds are logged.
#include "CmpMemPool.h"
#include "MemPoolInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SettingsCalls.h"
#include "SysMem.h"
#include "SysTask.h"
#include "SysTime.h"
#include "ComponentFrame.h"
#include <stdio.h>
#include <string.h>

// Counts, per task, how far each one has got with the lock of a single chosen pool, and passes the
// counts to a trace packet. The trace functions are optional imports, so MemPoolTraceImport has to
// run before MemPoolLockTraceRegister can succeed. Registering picks the pool by its configured
// name and allocates the rows. From then on the before-lock, locked and unlock hooks find the
// calling task's row and change its count, while calls for other pools return at once.
// MemPoolTraceExit releases everything and makes the hooks idle again.
extern COMPONENT_INIT_RECORD g_memPoolCm;

namespace {

typedef RTS_HANDLE (*PF_TRACE_PACKET_CREATE)(const char *pszName, RTS_UI32 ulValue1, RTS_UI32 ulValue2, RTS_RESULT *pResult);
typedef RTS_HANDLE (*PF_TRACE_RECORD_ADD)(RTS_HANDLE hPacket, const char *pszName, RTS_UI32 ulColour, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_TRACE_PACKET_COMPLETE)(RTS_HANDLE hPacket);
typedef RTS_UI32 (*PF_TRACE_PACKET_GET_STATE)(RTS_HANDLE hPacket, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_TRACE_RECORD_UPDATE3)(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_I32 iValue);
typedef RTS_RESULT (*PF_TRACE_PACKET_DELETE)(RTS_HANDLE hPacket);

struct TraceImports {
    PF_TRACE_PACKET_CREATE pfPacketCreate;
    PF_TRACE_RECORD_ADD pfRecordAdd;
    PF_TRACE_PACKET_COMPLETE pfPacketComplete;
    PF_TRACE_PACKET_GET_STATE pfPacketGetState;
    PF_TRACE_RECORD_UPDATE3 pfRecordUpdate3;
    PF_TRACE_PACKET_DELETE pfPacketDelete;
};

// One task's state. A row with an invalid hTask is free, and the record handle with the same index
// in s_phRecords belongs to it.
struct ThreadRow {
    RTS_HANDLE hTask;
    RTS_I8 cLockCount;
    RTS_UI32 ulLockTime;
};

constexpr int TRACE_ROWS = 100;
constexpr RTS_UI32 TRACE_COLOURS[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x808080, 0x000000};

TraceImports s_imp;
RTS_HANDLE s_hTracedPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hPacket = RTS_INVALID_HANDLE;
ThreadRow *s_pRows = nullptr;
RTS_HANDLE *s_phRecords = nullptr;
RTS_I32 s_iMaxLockTimeMs = MEMPOOL_TRACE_MAX_LOCK_TIME_DEFAULT_MS;

template <typename T> void Import(const char *pszName, T &pf)
{
    pf = CmpImportOptional<T>(g_memPoolCm, pszName);
}

// Searches the whole table for the task before claiming the first free row, so a task never gets
// two. Returns -1 if the current task is unknown, or if it has no row and none may be or can be
// claimed.
int RowOfCurrentTask(bool bCreate)
{
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&hTask) != ERR_OK)
        return -1;
    int iFree = -1;
    for (int i = 0; i < TRACE_ROWS; i++) {
        if (s_pRows[i].hTask == hTask)
            return i;
        if (iFree < 0 && s_pRows[i].hTask == RTS_INVALID_HANDLE)
            iFree = i;
    }
    if (!bCreate || iFree < 0)
        return -1;
    s_pRows[iFree].hTask = hTask;
    s_pRows[iFree].cLockCount = 0;
    // Colours repeat after eight rows: row 9 gets entry 1, the same as row 1.
    s_phRecords[iFree] = s_imp.pfRecordAdd(s_hPacket, SysTaskGetName(hTask, nullptr), TRACE_COLOURS[iFree % 8], nullptr);
    s_imp.pfPacketComplete(s_hPacket);
    return iFree;
}

void Update(int iRow)
{
    // These two imports are not required for registration, so they are tested here. The row's
    // count is kept even when nothing is sent.
    if (s_imp.pfPacketGetState != nullptr && s_imp.pfPacketGetState(s_hPacket, nullptr) == 3 && s_imp.pfRecordUpdate3)
        s_imp.pfRecordUpdate3(s_hPacket, s_phRecords[iRow], s_pRows[iRow].cLockCount);
}

void Count(RTS_HANDLE hPool, RTS_I8 delta)
{
    if (hPool != s_hTracedPool || s_pRows == nullptr)
        return;
    int iRow = RowOfCurrentTask(true);
    if (iRow < 0)
        return;
    s_pRows[iRow].cLockCount = (RTS_I8)(s_pRows[iRow].cLockCount + delta);
    // Reaching 2 is the moment the outermost lock is obtained. A nested lock moves the count to 3
    // and 4, which leaves this start time alone.
    if (s_pRows[iRow].cLockCount == 2 && s_iMaxLockTimeMs != 0)
        s_pRows[iRow].ulLockTime = SysTimeGetMs();
    Update(iRow);
}

} // namespace

void MemPoolTraceImport(void)
{
    Import("TraceMgrPacketCreate", s_imp.pfPacketCreate);
    Import("TraceMgrRecordAdd", s_imp.pfRecordAdd);
    Import("TraceMgrPacketComplete", s_imp.pfPacketComplete);
    Import("TraceMgrPacketGetState", s_imp.pfPacketGetState);
    Import("TraceMgrRecordUpdate3", s_imp.pfRecordUpdate3);
    Import("TraceMgrPacketDelete", s_imp.pfPacketDelete);
}

void MemPoolTraceBeforeLock(RTS_HANDLE hPool) { Count(hPool, 1); }
void MemPoolTraceLocked(RTS_HANDLE hPool) { Count(hPool, 1); }

// Takes off both steps added before and after locking. With one nested lock the count goes 4, 2,
// 0, and the hold time is checked only at 0, so it covers the outermost hold.
void MemPoolTraceUnlock(RTS_HANDLE hPool)
{
    if (hPool != s_hTracedPool || s_pRows == nullptr)
        return;
    // No row is created here: an unlock has to match a count that is already there.
    int iRow = RowOfCurrentTask(false);
    if (iRow < 0) {
        LogAdd(nullptr, CMPID_CmpMemPool, LOG_ERROR, ERR_FAILED, 0, "MemPoolLockTrace: Unlock without previous lock");
        return;
    }
    ThreadRow &row = s_pRows[iRow];
    row.cLockCount = (RTS_I8)(row.cLockCount - 2);
    if (row.cLockCount == 0 && s_iMaxLockTimeMs != 0) {
        // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
        // 0x10 gives 32.
        RTS_UI32 ulHeld = SysTimeGetMs() - row.ulLockTime;
        if (ulHeld > (RTS_UI32)s_iMaxLockTimeMs)
            LogAdd(nullptr, CMPID_CmpMemPool, LOG_DEBUG, ERR_OK, 0,
                   "MemPoolLockTrace Info: Semaphore was hold %d ms by thread %s", (int)ulHeld,
                   SysTaskGetName(row.hTask, nullptr));
    }
    Update(iRow);
}

void MemPoolTraceExit(void)
{
    if (s_pRows != nullptr) {
        SysMemFreeData("CmpMemPool", s_pRows);
        SysMemFreeData("CmpMemPool", s_phRecords);
    }
    if (s_hPacket != RTS_INVALID_HANDLE && s_imp.pfPacketDelete != nullptr)
        s_imp.pfPacketDelete(s_hPacket);
    s_pRows = nullptr;
    s_phRecords = nullptr;
    s_hPacket = RTS_INVALID_HANDLE;
    // With no traced pool set, MemPoolLockTraceRegister can start over.
    s_hTracedPool = RTS_INVALID_HANDLE;
}

extern "C" RTS_RESULT MemPoolLockTraceRegister(RTS_HANDLE hMemPool, const char *pszPoolName)
{
    if (s_imp.pfPacketCreate == nullptr || s_imp.pfRecordAdd == nullptr || s_imp.pfPacketComplete == nullptr)
        return ERR_NOT_SUPPORTED;
    // Only one pool is traced at a time; later calls return ERR_OK without changing it, whichever
    // pool they name.
    if (s_hTracedPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_I32 iEnable = 0;
    SettgGetIntValue("CmpMemPool", "MemPoolLockTrace.Enable", &iEnable, 0, 0);
    char szName[51] = "";
    RTS_I32 iLen = (RTS_I32)sizeof(szName);
    SettgGetStringValue("CmpMemPool", "MemPoolLockTrace.MemPoolName", szName, &iLen, "", 0);
    SettgGetIntValue("CmpMemPool", "MemPoolLockTrace.MaxLockTimeMs", &s_iMaxLockTimeMs,
                     MEMPOOL_TRACE_MAX_LOCK_TIME_DEFAULT_MS, 0);
    // ERR_ALREADY_DONE here means that tracing is switched off or that another pool name is
    // configured.
    if (!iEnable || pszPoolName == nullptr || strcmp(szName, pszPoolName) != 0)
        return ERR_ALREADY_DONE;
    char szPacket[50];
    // Long names are cut: the prefix takes 13 of the 49 usable characters, leaving 36 for the pool
    // name.
    snprintf(szPacket, sizeof(szPacket), "MemPoolLock: %s", pszPoolName);
    RTS_RESULT r = ERR_FAILED;
    s_hPacket = s_imp.pfPacketCreate(szPacket, 2000, 0x10020, &r);
    if (s_hPacket == RTS_INVALID_HANDLE || s_hPacket == nullptr || r != ERR_OK) {
        s_hPacket = RTS_INVALID_HANDLE;
        return ERR_FAILED;
    }
    s_pRows = static_cast<ThreadRow *>(SysMemAllocData("CmpMemPool", TRACE_ROWS * sizeof(ThreadRow), nullptr));
    s_phRecords = static_cast<RTS_HANDLE *>(SysMemAllocData("CmpMemPool", TRACE_ROWS * sizeof(RTS_HANDLE), nullptr));
    if (s_pRows == nullptr || s_phRecords == nullptr) {
        // Also deletes the packet created above, so a failed registration leaves no trace active.
        MemPoolTraceExit();
        return ERR_NOMEMORY;
    }
    for (int i = 0; i < TRACE_ROWS; i++)
        s_pRows[i].hTask = RTS_INVALID_HANDLE;
    // Set last, so that the hooks ignore this pool until its packet and rows are ready.
    s_hTracedPool = hMemPool;
    return ERR_OK;
}
