// The update task of a cyclic variable list: its passes (reading through the connection, change
// detection against reference copies, notifications), its waits, its end, the collection of tasks
// that were told to end, and the change detection itself.
#include "Kelvorinth.h"
#include "CycVarList.h"
#include "ComponentFrame.h"
#include "PLCComBase.h"
#include "PlcConfig.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace {
constexpr RTS_UI64 kNoLimit = ~static_cast<RTS_UI64>(0);
constexpr RTS_UI32 kTaskPriority = 128;
constexpr RTS_UI32 kClassDuration = 0x400;
/* The connection's code for an expired consistency time-out: the values are still usable. */
constexpr long kConsistencyTimeout = -528;

unsigned TaskId(RTS_HANDLE hTask) { return static_cast<unsigned>(SysTaskGetOSHandle(hTask)); }

template <size_t N>
bool SameBytes(const RTS_UI8 *a, const RTS_UI8 *b)
{
    return memcmp(a, b, N) == 0;
}

/* Copies a value record into its reference; the sizes of values up to 8 bytes are fixed. */
void CopyRecord(RTS_UI8 *pDst, const void *pSrc, RTS_UI64 n)
{
    switch (n) {
    case 23: memcpy(pDst, pSrc, 23); break;
    case 19: memcpy(pDst, pSrc, 19); break;
    case 17: memcpy(pDst, pSrc, 17); break;
    case 16: memcpy(pDst, pSrc, 16); break;
    default: memcpy(pDst, pSrc, n); break;
    }
}

/* Bytes of a value record the reference copy covers: the size (1 for 0) and the record head. */
RTS_UI64 CopySize(const CycVarList *pList, RTS_UI64 i)
{
    const RTS_UI64 ulSize = pList->pulValueSizes != nullptr ? pList->pulValueSizes[i] : 0;
    return (ulSize == 0 ? 1 : ulSize) + 15;
}

/* Whether value i differs from its reference copy. */
bool ValueChanged(const CycVarList *pList, RTS_UI64 i)
{
    const RTS_UI8 *pRef = pList->ppCompareValues[i];
    const VarValue *pVal = pList->ppValues[i];
    if (pRef == nullptr || pList->pulValueSizes == nullptr || pVal == nullptr)
        return true;
    const auto *pRefValue = reinterpret_cast<const VarValue *>(pRef);
    if (pRefValue->byValid != pVal->byValid)
        return true;
    if (!pVal->byValid)
        return false;
    const RTS_UI64 ulSize = pList->pulValueSizes[i] == 0 ? 1 : pList->pulValueSizes[i];
    /* Values of 8 bytes and less, the common case, compare as one word each. */
    switch (ulSize) {
    case 8: return SameBytes<8>(pVal->byData, pRefValue->byData) == false;
    case 4: return SameBytes<4>(pVal->byData, pRefValue->byData) == false;
    case 2: return SameBytes<2>(pVal->byData, pRefValue->byData) == false;
    case 1: return pVal->byData[0] != pRefValue->byData[0];
    default: return memcmp(pVal->byData, pRefValue->byData, ulSize) != 0;
    }
}
/* Empties the changed list. Entries past its count are always zero (the arrays start zeroed and
   only the first count entries are ever written), so only those are cleared. */
void ClearChangedList(CycVarList *pList)
{
    const RTS_UI64 n = std::min(pList->ulNumOfChangedValues, pList->ulNumOfSymbols);
    memset(pList->ppChangedValues, 0, n * sizeof(VarValue *));
    memset(pList->pulChangedIndexes, 0, n * sizeof(RTS_UI64));
    pList->ulNumOfChangedValues = 0;
}
} // namespace

RTS_INTPTR CKelvorinth::CreateUpdateThread(CycVarList *pList)
{
    if (pList == nullptr)
        return -1;
    char szName[256] = "";
    if (m_pPlcConfig != nullptr && m_pPlcConfig->pszName != nullptr)
        snprintf(szName, sizeof(szName), "%s_UpdateThread%p", m_pPlcConfig->pszName, static_cast<void *>(pList));
    /* The read event is made before the task runs, so that a stop from another task sees it. A list
       that had a task before (reactivated after a reconnect) still has its read event, which is
       freed with the list: it is taken over rather than replaced. */
    if (!RtsHandleValid(pList->hReadEvent)) {
        RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
        pList->hReadEvent = hEvent == nullptr ? RTS_INVALID_HANDLE : hEvent;
    }
    pList->bUpdateThreadRun = 1;
    CycAddRef(pList);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate(szName, UpdateThread, pList, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h) || r != ERR_OK) {
        LogPrintf(4, 1, "UpdateThread %p could not be created. Result = %d", static_cast<void *>(pList), static_cast<int>(r));
        pList->bUpdateThreadRun = 0;
        CycRelease(pList);
        return -1;
    }
    pList->hUpdateThread = h;
    LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: UpdateThread (Id = 0x%X) created", TaskId(h));
    r = SysTaskResume(h);
    if (r == ERR_OK) {
        LogPrintf(KELV_LOG_TASKS, 0, "UpdateThread started for pCycVarList=0x%p", static_cast<void *>(pList));
        return 0;
    }
    SysTaskExit(h, 100);
    pList->hUpdateThread = RTS_INVALID_HANDLE;
    LogPrintf(4, 1, "UpdateThread %p could not be started. Result = %d", static_cast<void *>(pList), static_cast<int>(r));
    CycRelease(pList);
    return -1;
}

RTS_RESULT CKelvorinth::UpdateThread(TASK_BODY_PARAM *pParam)
{
    auto *pList = static_cast<CycVarList *>(pParam->pParam);
    CKelvorinth *self = pList->pHandler;
    SysTaskEnter(pParam->hTask);
    const unsigned id = TaskId(pParam->hTask);
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: UpdateThread (Id = 0x%X) started", id);
    RTS_I32 bChangesOnly = 0;
    while (!pParam->bExit && pList->bUpdateThreadRun && pList->HasState(CYCLIST_STATE_VALID)) {
        const RTS_UI32 t0 = SysTimeGetMs();
        if (pParam->bExit)
            break;
        if (self->GetState() == STATE_RUNNING && pList->HasState(CYCLIST_STATE_UPDATE)) {
            self->EnterOnlineAccess(kNoLimit);
            if (pParam->bExit || pList->hVarList == nullptr || !pList->HasState(CYCLIST_STATE_VALID)) {
                self->LeaveOnlineAccess();
                break;
            }
            if (!self->CycEnterVarAccess(pList)) {
                self->LeaveOnlineAccess();
                goto wait;
            }
            self->CycLeaveVarAccess(pList);
            {
                RTS_I32 done = 0;
                const RTS_UI32 t1 = SysTimeGetMs();
                long r = self->m_pplccom->SendVarList(pList->hVarList, pList->hReadEvent, pList->hsemVarAccess, &done,
                                                      bChangesOnly, pList->pulVarFlags);
                if (self->m_bCheckDataChangeOnPlc)
                    bChangesOnly = 1;
                r = self->CheckResult(r);
                const RTS_UI64 ulTimeout = self->m_pPlcConfig != nullptr ? self->m_pPlcConfig->ulTimeout : 10000;
                if (pList->hVarList == nullptr || pParam->bExit || (r != 0 && r != kConsistencyTimeout) ||
                    (!done && SysEventWait(pList->hReadEvent, static_cast<RTS_I64>(ulTimeout)) != ERR_OK)) {
                    self->LeaveOnlineAccess();
                    if (r != 0)
                        self->StartReconnect(r);
                    break;
                }
                if (!pList->bUpdateThreadRun) {
                    self->LeaveOnlineAccess();
                    break;
                }
                if (!self->CycEnterVarAccess(pList)) {
                    self->LeaveOnlineAccess();
                    goto wait;
                }
                if (pList->hVarList != nullptr) {
                    long g = -2;
                    RTS_UI64 *pulIdx = nullptr;
                    RTS_UI64 ulIdxCount = 0;
                    if (self->m_bCheckDataChangeOnPlc) {
                        g = self->m_pplccom->GetChangedVarList(pList->hVarList, pList->pulVarFlags, &pList->ppValues,
                                                               &pList->ulNumOfSymbols, &pulIdx, &ulIdxCount);
                        if (pList->pulVarFlags != nullptr)
                            memset(pList->pulVarFlags, 0, pList->ulNumOfSymbols * sizeof(RTS_UI64));
                    }
                    long c;
                    if (g == -2) {
                        g = self->m_pplccom->GetVarListValues(pList->hVarList, &pList->ppValues, &pList->ulNumOfSymbols);
                        c = self->CheckResult(g);
                        if (c == 0)
                            self->CycBuildChangedList(pList);
                    } else {
                        c = self->CheckResult(g);
                        if (c == 0)
                            self->CycBuildChangedListFromIndexes(pList, pulIdx, ulIdxCount);
                    }
                    if (c != 0) {
                        self->CycLeaveVarAccess(pList);
                        self->LeaveOnlineAccess();
                        self->StartReconnect(c);
                        break;
                    }
                }
                self->NotifyVarListUpdated(pList, 0, 0);
                self->CycLeaveVarAccess(pList);
                self->LeaveOnlineAccess();
                const RTS_UI32 now = SysTimeGetMs();
                self->LogPrintf(kClassDuration, 0,
                                "CKelvorinth: UpdateThread (Id = 0x%X): Update duration: %ld ms, online-duration: %ld ms", id,
                                static_cast<long>(now - t0), static_cast<long>(now - t1));
                const RTS_UI64 ulRate = __atomic_load_n(&pList->ulUpdateRate, __ATOMIC_RELAXED);
                pList->ulOperatingRate = (ulRate == 0 || ulRate == kNoLimit)
                                             ? kNoLimit
                                             : static_cast<RTS_UI64>(now - t0) * 100 / ulRate;
            }
        }
        if (pParam->bExit)
            break;
    wait:
        if (pList->bUpdateThreadRun) {
            const RTS_HANDLE hUpdateEvent = __atomic_load_n(&pList->hUpdateEvent, __ATOMIC_ACQUIRE);
            if (RtsHandleValid(hUpdateEvent))
                SysEventWait(hUpdateEvent, static_cast<RTS_I64>(std::min<RTS_UI64>(
                                               5 * __atomic_load_n(&pList->ulUpdateRate, __ATOMIC_RELAXED), 0x7FFFFFFF)));
            else
                self->WaitWithAbort(pParam, &pList->ulUpdateRate, t0, 100);
        }
    }
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: UpdateThread (Id = 0x%X) terminates", id);
    /* Last use of the list: the release may destroy it (and its read event). */
    self->CycRelease(pList);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

RTS_INTPTR CKelvorinth::ExitUpdateThread(CycVarList *pList)
{
    if (pList == nullptr)
        return -1;
    RTS_HANDLE h = pList->hUpdateThread;
    if (!RtsHandleValid(h))
        return 0;
    pList->hUpdateThread = RTS_INVALID_HANDLE;
    pList->bUpdateThreadRun = 0;
    LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: UpdateThread (Id = 0x%X) set exit", TaskId(h));
    SysTaskSetExit(h);
    if (RtsHandleValid(pList->hReadEvent))
        SysEventSet(pList->hReadEvent);
    const RTS_HANDLE hUpdateEvent = __atomic_load_n(&pList->hUpdateEvent, __ATOMIC_ACQUIRE);
    if (RtsHandleValid(hUpdateEvent))
        SysEventSet(hUpdateEvent);
    RTS_UI64 ulGrace = 2 * __atomic_load_n(&pList->ulUpdateRate, __ATOMIC_RELAXED);
    if (GetNumTries() * GetTimeout() > ulGrace)
        ulGrace = GetNumTries() * GetTimeout();
    try {
        m_OldUpdateThreads.push_back({h, SysTimeGetMs(), ulGrace});
    } catch (...) {
        m_OldUpdateThreads.clear();
    }
    return 0;
}

RTS_INTPTR CKelvorinth::ExitOldUpdateThreads(RTS_UI32 bWaitForAll)
{
    RTS_INTPTR lResult = 0;
    size_t handled = 0;
    for (; handled < m_OldUpdateThreads.size(); handled++) {
        const OldUpdateThreadEntry &e = m_OldUpdateThreads[handled];
        const RTS_UI32 ulSince = SysTimeGetMs() - static_cast<RTS_UI32>(e.ulExitTime);
        if (ulSince > e.ulGraceTime) {
            if (SysTaskExit(e.hTask, 0) != ERR_OK) {
                LogPrintf(4, 1, "CKelvorinth::ExitOldUpdateThreads(): Exit UpdateThread failed, please check the timeout settings");
                LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: UpdateThread (Id = 0x%X) killed", TaskId(e.hTask));
                lResult = 1;
            }
            continue;
        }
        if (!bWaitForAll)
            break;
        TASK_RECORD *pInfo = nullptr;
        if (SysTaskGetInfo(e.hTask, &pInfo) != ERR_OK || pInfo == nullptr || (__atomic_load_n(&pInfo->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_ACTIVE) != 0)
            break;
        SysTaskExit(e.hTask, 100);
    }
    m_OldUpdateThreads.erase(m_OldUpdateThreads.begin(), m_OldUpdateThreads.begin() + static_cast<long>(handled));
    return lResult;
}

RTS_INTPTR CKelvorinth::NotifyVarListUpdated(CycVarList *pList, RTS_UINTPTR, RTS_UINTPTR)
{
    if (pList == nullptr || !pList->HasState(CYCLIST_STATE_VALID) || pList->pUpdateReadyCallback == nullptr ||
        !pList->bUpdateThreadRun)
        return 0;
    pList->pUpdateReadyCallback->Notify(this, KELV_NOTIFY_UPDATE_READY, reinterpret_cast<RTS_UINTPTR>(pList));
    return 1;
}

RTS_INTPTR CKelvorinth::CycSaveCompareValues(CycVarList *pList)
{
    if (pList->hVarList == nullptr || pList->pDataChangeCallback == nullptr || pList->ppValues == nullptr ||
        pList->ppCompareValues == nullptr || pList->pulValueSizes == nullptr)
        return 1;
    for (RTS_UI64 i = 0; i < pList->ulNumOfSymbols; i++) {
        if (pList->ppValues[i] == nullptr)
            continue;
        const RTS_UI64 n = CopySize(pList, i);
        /* A copy whose size no longer fits (sizes refreshed after a reload) is made anew. */
        if (pList->ppCompareValues[i] != nullptr && pList->pulCompareSizes != nullptr && pList->pulCompareSizes[i] != n) {
            delete[] pList->ppCompareValues[i];
            pList->ppCompareValues[i] = nullptr;
        }
        if (pList->ppCompareValues[i] == nullptr) {
            pList->ppCompareValues[i] = new (std::nothrow) RTS_UI8[n];
            if (pList->ppCompareValues[i] == nullptr)
                continue;
            if (pList->pulCompareSizes != nullptr)
                pList->pulCompareSizes[i] = n;
        }
        CopyRecord(pList->ppCompareValues[i], pList->ppValues[i], n);
    }
    return 1;
}

static RTS_INTPTR FinishChangedList(CKelvorinth *self, CycVarList *pList)
{
    if (pList->ulNumOfChangedValues == 0)
        return 0;
    RTS_INTPTR a = 0;
    /* A list deleted inside its own callback gets no further notification. */
    if (pList->bUpdateThreadRun)
        a = pList->pDataChangeCallback->Notify(self, KELV_NOTIFY_DATA_CHANGE, reinterpret_cast<RTS_UINTPTR>(pList));
    if (a != KELV_KEEP_REFERENCES)
        self->CycSaveCompareValues(pList);
    return 1;
}

RTS_INTPTR CKelvorinth::CycBuildChangedList(CycVarList *pList)
{
    if (pList->hVarList == nullptr || pList->pDataChangeCallback == nullptr || pList->ppValues == nullptr ||
        pList->ppCompareValues == nullptr || pList->ppChangedValues == nullptr || pList->pulChangedIndexes == nullptr)
        return 0;
    const RTS_UI64 n = pList->ulNumOfSymbols;
    ClearChangedList(pList);
    for (RTS_UI64 i = 0; i < n; i++) {
        if (ValueChanged(pList, i)) {
            pList->ppChangedValues[pList->ulNumOfChangedValues] = pList->ppValues[i];
            pList->pulChangedIndexes[pList->ulNumOfChangedValues] = i;
            pList->ulNumOfChangedValues++;
        }
    }
    return FinishChangedList(this, pList);
}

RTS_INTPTR CKelvorinth::CycBuildChangedListFromIndexes(CycVarList *pList, const RTS_UI64 *pulIndexes, RTS_UI64 ulCount)
{
    if (pList->hVarList == nullptr || pList->pDataChangeCallback == nullptr || pList->ppValues == nullptr ||
        ulCount > pList->ulNumOfSymbols || pList->ppChangedValues == nullptr || pList->pulChangedIndexes == nullptr ||
        pList->ppCompareValues == nullptr)
        return 0;
    const RTS_UI64 n = pList->ulNumOfSymbols;
    ClearChangedList(pList);
    for (RTS_UI64 k = 0; pulIndexes != nullptr && k < ulCount; k++) {
        const RTS_UI64 i = pulIndexes[k];
        if (i >= n)
            continue;
        if (ValueChanged(pList, i)) {
            pList->ppChangedValues[pList->ulNumOfChangedValues] = pList->ppValues[i];
            pList->pulChangedIndexes[pList->ulNumOfChangedValues] = i;
            pList->ulNumOfChangedValues++;
        }
    }
    return FinishChangedList(this, pList);
}
