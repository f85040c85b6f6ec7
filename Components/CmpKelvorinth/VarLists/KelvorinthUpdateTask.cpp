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
RTS_UI64 CopySize(const RTS_UI64 *pulSizes, RTS_UI64 i)
{
    const RTS_UI64 ulSize = pulSizes != nullptr ? pulSizes[i] : 0;
    return (ulSize == 0 ? 1 : ulSize) + 15;
}

/* Whether a value record differs from its reference copy: in its valid flag, or, when valid, in its
   bytes (the symbol's size, one byte for size 0). Values of 8 bytes and less, the common case,
   compare as one word each. */
inline bool RecordDiffers(const VarValue *pVal, const RTS_UI8 *pRef, RTS_UI64 ulSize)
{
    const auto *pRefValue = reinterpret_cast<const VarValue *>(pRef);
    if (pRefValue->byValid != pVal->byValid)
        return true;
    if (!pVal->byValid)
        return false;
    switch (ulSize) {
    case 0:
    case 1: return pVal->byData[0] != pRefValue->byData[0];
    case 2: return !SameBytes<2>(pVal->byData, pRefValue->byData);
    case 4: return !SameBytes<4>(pVal->byData, pRefValue->byData);
    case 8: return !SameBytes<8>(pVal->byData, pRefValue->byData);
    default: return memcmp(pVal->byData, pRefValue->byData, ulSize) != 0;
    }
}

/* One comparison pass: the list's arrays held in locals (nothing written in the pass can move
   them), the changed list appended in place. */
class ChangeScan {
public:
    explicit ChangeScan(CycVarList *pList)
        : m_ppValues(pList->ppValues), m_ppRefs(pList->ppCompareValues), m_pulSizes(pList->pulValueSizes),
          m_ppChanged(pList->ppChangedValues), m_pulIndexes(pList->pulChangedIndexes)
    {
    }
    /* Appends value i when it counts as changed: no reference copy, no size array, no record, or
       a record that differs from its reference. */
    void Visit(RTS_UI64 i)
    {
        VarValue *const pVal = m_ppValues[i];
        const RTS_UI8 *const pRef = m_ppRefs[i];
        if (pRef == nullptr || m_pulSizes == nullptr || pVal == nullptr || RecordDiffers(pVal, pRef, m_pulSizes[i])) {
            m_ppChanged[m_n] = pVal;
            m_pulIndexes[m_n] = i;
            m_n++;
        }
    }
    RTS_UI64 Count() const { return m_n; }

private:
    VarValue *const *m_ppValues;
    RTS_UI8 *const *m_ppRefs;
    const RTS_UI64 *m_pulSizes;
    VarValue **m_ppChanged;
    RTS_UI64 *m_pulIndexes;
    RTS_UI64 m_n = 0;
};

/* Empties the changed list. Entries past its count are always zero (the arrays start zeroed and
   only the first count entries are ever written), so only those are cleared. */
void ClearChangedList(CycVarList *pList)
{
    pList->NoteEdit();
    const RTS_UI64 n = std::min(pList->ulNumOfChangedValues, pList->ulNumOfSymbols);
    memset(pList->ppChangedValues, 0, n * sizeof(VarValue *));
    memset(pList->pulChangedIndexes, 0, n * sizeof(RTS_UI64));
    pList->ulNumOfChangedValues = 0;
}

/* Refreshes the reference copy of value i, shared by the entries whose value record it is, making it
   when it is missing or no longer fits (sizes refreshed after a reload): an entry whose copy no longer
   fits leaves it to the entries still using it. */
void SaveReference(CycVarList *pList, RTS_UI64 i)
{
    const VarValue *pVal = pList->ppValues[i];
    if (pVal == nullptr)
        return;
    const RTS_UI64 n = CopySize(pList->pulValueSizes, i);
    RTS_UI8 *&pRef = pList->ppCompareValues[i];
    if (pRef != nullptr) {
        auto it = pList->refs.find(pRef);
        if (it == pList->refs.end() || it->second.ulSize != n || it->second.pValue != pVal) {
            pList->ReleaseRef(pRef);
            pRef = nullptr;
        }
    }
    if (pRef == nullptr) {
        auto shared = pList->refOfValue.find(pVal);
        if (shared != pList->refOfValue.end() && pList->refs.at(shared->second).ulSize == n) {
            pRef = shared->second;
            pList->refs.at(pRef).ulUsers++;
        } else {
            RTS_UI8 *p = new (std::nothrow) RTS_UI8[n];
            if (p == nullptr)
                return;
            try {
                pList->refs.emplace(p, CycVarList::RefUse{pVal, n, 1});
                try {
                    pList->refOfValue[pVal] = p;
                } catch (const std::bad_alloc &) {
                    pList->refs.erase(p);
                    throw;
                }
            } catch (const std::bad_alloc &) {
                delete[] p;
                return;
            }
            pRef = p;
        }
        if (pList->pulCompareSizes != nullptr)
            pList->pulCompareSizes[i] = n;
    }
    CopyRecord(pRef, pVal, n);
}

/* Whether the changed list still names the records at its indexes, as the comparison left it. */
bool ChangedListIntact(const CycVarList *pList)
{
    const RTS_UI64 n = pList->ulNumOfChangedValues;
    if (pList->ppChangedValues == nullptr || pList->pulChangedIndexes == nullptr || n > pList->ulNumOfSymbols)
        return false;
    for (RTS_UI64 k = 0; k < n; k++) {
        const RTS_UI64 i = pList->pulChangedIndexes[k];
        if (i >= pList->ulNumOfSymbols || pList->ppChangedValues[k] != pList->ppValues[i])
            return false;
    }
    return true;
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
    /* A comparison of all values that still stands (nothing edited the list since) left the
       references equal to the values in all that is compared except at the changed indexes: only
       those are copied. Otherwise every value is. */
    const bool bOnlyChanged = pList->ulComparedAt.load(std::memory_order_relaxed) ==
                              pList->ulEdits.load(std::memory_order_relaxed);
    pList->ulComparedAt.store(CYCLIST_NOT_COMPARED, std::memory_order_relaxed);
    pList->NoteEdit();
    if (pList->hVarList == nullptr || pList->pDataChangeCallback == nullptr || pList->ppValues == nullptr ||
        pList->ppCompareValues == nullptr || pList->pulValueSizes == nullptr)
        return 1;
    if (bOnlyChanged && ChangedListIntact(pList)) {
        for (RTS_UI64 k = 0; k < pList->ulNumOfChangedValues; k++)
            SaveReference(pList, pList->pulChangedIndexes[k]);
        return 1;
    }
    for (RTS_UI64 i = 0; i < pList->ulNumOfSymbols; i++)
        SaveReference(pList, i);
    return 1;
}

/* Notifies the changes of a comparison and refreshes the references unless the callback keeps them.
   The comparison stands only up to that refresh: a later one copies every value. */
static RTS_INTPTR FinishChangedList(CKelvorinth *self, CycVarList *pList)
{
    if (pList->ulNumOfChangedValues == 0) {
        pList->ulComparedAt.store(CYCLIST_NOT_COMPARED, std::memory_order_relaxed);
        return 0;
    }
    RTS_INTPTR a = 0;
    /* A list deleted inside its own callback gets no further notification. */
    if (pList->bUpdateThreadRun) {
        const RTS_UI64 ulEdits = pList->ulEdits.load(std::memory_order_relaxed);
        a = pList->pDataChangeCallback->Notify(self, KELV_NOTIFY_DATA_CHANGE, reinterpret_cast<RTS_UINTPTR>(pList));
        /* The callback edited the list (or compared it again): this comparison no longer stands. */
        if (pList->ulEdits.load(std::memory_order_relaxed) != ulEdits)
            pList->ulComparedAt.store(CYCLIST_NOT_COMPARED, std::memory_order_relaxed);
    }
    if (a != KELV_KEEP_REFERENCES)
        self->CycSaveCompareValues(pList);
    else
        pList->ulComparedAt.store(CYCLIST_NOT_COMPARED, std::memory_order_relaxed);
    return 1;
}

RTS_INTPTR CKelvorinth::CycBuildChangedList(CycVarList *pList)
{
    if (pList->hVarList == nullptr || pList->pDataChangeCallback == nullptr || pList->ppValues == nullptr ||
        pList->ppCompareValues == nullptr || pList->ppChangedValues == nullptr || pList->pulChangedIndexes == nullptr)
        return 0;
    const RTS_UI64 n = pList->ulNumOfSymbols;
    ClearChangedList(pList);
    ChangeScan scan(pList);
    for (RTS_UI64 i = 0; i < n; i++)
        scan.Visit(i);
    pList->ulNumOfChangedValues = scan.Count();
    pList->ulComparedAt.store(pList->ulEdits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return FinishChangedList(this, pList);
}

RTS_INTPTR CKelvorinth::CycBuildChangedListFromIndexes(CycVarList *pList, const RTS_UI64 *pulIndexes, RTS_UI64 ulCount)
{
    if (pList->hVarList == nullptr || pList->pDataChangeCallback == nullptr || pList->ppValues == nullptr ||
        ulCount > pList->ulNumOfSymbols || pList->ppChangedValues == nullptr || pList->pulChangedIndexes == nullptr ||
        pList->ppCompareValues == nullptr)
        return 0;
    const RTS_UI64 n = pList->ulNumOfSymbols;
    /* Only some values are compared: the others may differ from their references, all are copied. */
    ClearChangedList(pList);
    pList->ulComparedAt.store(CYCLIST_NOT_COMPARED, std::memory_order_relaxed);
    ChangeScan scan(pList);
    for (RTS_UI64 k = 0; pulIndexes != nullptr && k < ulCount; k++)
        if (pulIndexes[k] < n)
            scan.Visit(pulIndexes[k]);
    pList->ulNumOfChangedValues = scan.Count();
    return FinishChangedList(this, pList);
}
