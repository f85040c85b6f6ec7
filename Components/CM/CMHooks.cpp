// Hooks: the hook table, dispatch to the components in list order, the init and exit runners, the
// task "CMHooksTask" that runs hook sequences under an exception guard, the communication cycle in
// "CMCommCycleTask", initialisation errors and safe mode, and the manager's events.
#include <cstdio>
#include <cstring>
#include "CMState.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "LogClasses.h"
#include "CmpSettings.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"

namespace cm {
namespace {

const CM_HOOK_TABLE_ROW kHookTable[] = {
    {CH_INIT_SYSTEM, "CH_INIT_SYSTEM"},
    {CH_INIT_SYSTEM2, "CH_INIT_SYSTEM2"},
    {CH_INIT, "CH_INIT"},
    {CH_POST_INIT, "CH_POST_INIT"},
    {CH_PRE_INIT2, "CH_PRE_INIT2"},
    {CH_INIT2, "CH_INIT2"},
    {CH_PRE_INIT3, "CH_PRE_INIT3"},
    {CH_INIT3, "CH_INIT3"},
    {CH_INIT_SYSTEM_TASKS, "CH_INIT_SYSTEM_TASKS"},
    {CH_INIT_TASKS, "CH_INIT_TASKS"},
    {CH_INIT_COMM, "CH_INIT_COMM"},
    {CH_INIT_FINISHED, "CH_INIT_FINISHED"},
    {CH_COMM_CYCLE, "CH_COMM_CYCLE"},
    {CH_EXIT_COMM, "CH_EXIT_COMM"},
    {CH_EXIT_TASKS, "CH_EXIT_TASKS"},
    {CH_EXIT_SYSTEM_TASKS, "CH_EXIT_SYSTEM_TASKS"},
    {CH_EXIT3, "CH_EXIT3"},
    {CH_EXIT2, "CH_EXIT2"},
    {CH_EXIT, "CH_EXIT"},
    {CH_EXIT_SYSTEM2, "CH_EXIT_SYSTEM2"},
    {CH_EXIT_SYSTEM, "CH_EXIT_SYSTEM"},
    {CH_EXIT_GARBAGEMEMORY, "CH_EXIT_GARBAGEMEMORY"},
    {CH_ON_IMPORT, "CH_ON_IMPORT"},
    {CH_ON_IMPORT_RELEASE, "CH_ON_IMPORT_RELEASE"},
    {CH_ON_LOAD_COMPONENT, "CH_ON_LOAD_COMPONENT"},
    {CH_ON_UNLOAD_COMPONENT, "CH_ON_UNLOAD_COMPONENT"},
    {CH_ON_REGISTER_INSTANCE, "CH_ON_REGISTER_INSTANCE"},
    {CH_ON_UNREGISTER_INSTANCE, "CH_ON_UNREGISTER_INSTANCE"},
    {CH_SAFEMODE, "CH_SAFEMODE"},
    {CH_SETTINGS_CHANGED, "CH_SETTINGS_CHANGED"},
};
constexpr RTS_UI32 kHookTableSize = sizeof(kHookTable) / sizeof(kHookTable[0]);
static_assert(kHookTableSize == 30);

constexpr RTS_I64 kSequenceWaitMs = 300000;
constexpr RTS_UI32 kExitPendingMs = 10000;
constexpr RTS_UI32 kBusyWaitMs = 32000;
constexpr RTS_UI32 kCommCycleLogLimit = 2;

bool IsInitHook(RTS_UI32 ulHook)
{
    return (ulHook >= CH_INIT_SYSTEM && ulHook <= CH_INIT_SYSTEM2) || ulHook == CH_INIT_SYSTEM_TASKS;
}

bool IsStopAnswer(RTS_RESULT r)
{
    return r == CM_HOOK_STOP_75 || r == CM_HOOK_STOP_80 || r == CM_HOOK_STOP_81;
}

void CheckInitErrors(RTS_UI32 ulHook)
{
    if (IsInitHook(ulHook) && S().initErrors.load() > 0)
        CMSetSafeMode(CMPID_CM, ERR_FAILED);
}

std::vector<COMPONENT_RECORD *> Snapshot()
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    return S().components;
}

/* The component to call after pCurrent (null: the first one), found under the list lock for this
   step only. Dispatch keeps nothing on the heap: a crash in a hook jumps back over this frame. */
COMPONENT_RECORD *NextForDispatch(COMPONENT_RECORD *pCurrent, size_t &index, bool bReverse)
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    const auto &list = S().components;
    if (pCurrent != nullptr) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == pCurrent) {
                index = i;
                break;
            }
        }
        /* A component removed by its own hook leaves index on the one that followed it. */
        if (bReverse) {
            if (index == 0)
                return nullptr;
            --index;
        } else if (index < list.size() && list[index] == pCurrent) {
            ++index;
        }
    } else {
        if (list.empty())
            return nullptr;
        index = bReverse ? list.size() - 1 : 0;
    }
    return index < list.size() ? list[index] : nullptr;
}

int EventIndex(RTS_UI32 eventId)
{
    return static_cast<int>(eventId - EVT_CM_SHUTDOWN);
}

/* A task that crashes outside a protected region is suspended by the exception layer; the
   manager has nothing to add. */
RTS_RESULT TaskExceptionHandler(RTS_HANDLE, RTS_UI32, CPU_CONTEXT *)
{
    return ERR_OK;
}

void LogHandledException(CMPID cmpId, RTS_UI32 code, const char *pszWhere)
{
    char szException[32] = {0};
    SysExceptConvertToString(code, szException, sizeof(szException));
    Log(cmpId, LOG_EXCEPTION, code, 3, "*HANDLED EXCPT* <excpt>%s</excpt> in %s", szException, pszWhere);
}

/* ---- "CMHooksTask" ---- */

void RunGuardedJob()
{
    HookJob &job = S().job;
    bool bDone = false;
    while (!bDone) {
        const RTS_UI32 code = SysExceptProtect([&job, &bDone] {
            const RTS_UI32 lastId = job.pHooks != nullptr && job.count > 0 ? job.pHooks[job.count - 1].ulHook : 0;
            if (job.bInitRequest.load()) {
                const RTS_RESULT r = RunInitHooks(job.pHooks, job.count, &job.pResume, &job.currentHook);
                if (r == ERR_OK && (job.pHooks == nullptr || job.currentHook == lastId)) {
                    job.bInitRequest = false;
                    bDone = true;
                } else {
                    /* A pending answer runs the whole list again; give the others a moment. */
                    SysTaskWaitSleep(nullptr, 1);
                }
            } else if (job.bExitRequest.load()) {
                const RTS_RESULT r = RunExitHooks(job.pHooks, job.count, &job.pResume, &job.currentHook);
                if (r == ERR_OK && (job.pHooks == nullptr || job.currentHook == lastId)) {
                    job.bExitRequest = false;
                    bDone = true;
                }
            } else {
                bDone = true;
            }
        });
        if (code == 0)
            continue;
        job.exceptions++;
        COMPONENT_RECORD *pCrashed = job.pResume;
        if (pCrashed != nullptr)
            LogInitError(pCrashed, job.currentHook);
        const char *pszHook = CMGetHookName(job.currentHook, nullptr);
        LogHandledException(pCrashed != nullptr ? pCrashed->CmpId : CMPID_CM, code, pszHook != nullptr ? pszHook : "");
    }
    job.pResume = nullptr;
    SysEventSet(job.hDone);
}

RTS_RESULT HooksTaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        if (S().job.bInitRequest.load() || S().job.bExitRequest.load())
            RunGuardedJob();
        if (pParam->bExit)
            break;
        SysEventWait(S().job.hWake, kSequenceWaitMs);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

RTS_RESULT RunSequenceInTask(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 ulCount, bool bInit)
{
    HookJob &job = S().job;
    job.pHooks = pHooks;
    job.count = ulCount;
    job.currentHook = 0;
    job.pResume = nullptr;
    job.result = ERR_OK;
    if (bInit)
        job.bInitRequest = true;
    else
        job.bExitRequest = true;
    RTS_RESULT r = ERR_OK;
    if (job.hDone == RTS_INVALID_HANDLE)
        job.hDone = SysEventCreate(nullptr, &r);
    if (job.hWake == RTS_INVALID_HANDLE)
        job.hWake = SysEventCreate(nullptr, &r);
    else
        SysEventSet(job.hWake);
    if (S().hHooksTask == RTS_INVALID_HANDLE && job.hDone != RTS_INVALID_HANDLE && job.hWake != RTS_INVALID_HANDLE) {
        RTS_HANDLE hTask = SysTaskCreate2("CMHooksTask", nullptr, HooksTaskBody, nullptr, 128, 0, 0, TaskExceptionHandler, &r);
        if (hTask != RTS_INVALID_HANDLE && hTask != nullptr) {
            S().hHooksTask = hTask;
            SysTaskResume(hTask);
        }
    }
    if (S().hHooksTask == RTS_INVALID_HANDLE) {
        job.bInitRequest = false;
        job.bExitRequest = false;
        return bInit ? RunInitHooks(pHooks, ulCount, nullptr, nullptr) : RunExitHooks(pHooks, ulCount, nullptr, nullptr);
    }
    SysEventWait(job.hDone, kSequenceWaitMs);
    return job.result;
}

/* ---- "CMCommCycleTask" ---- */

struct CommCycleGuard {
    COMPONENT_RECORD *pLastCrashed = nullptr;
    RTS_UI32 count = 0;
};

void GuardedCommCyclePass(CommCycleGuard &guard)
{
    COMPONENT_RECORD *pResume = nullptr;
    const RTS_UI32 code = SysExceptProtect([&pResume] {
        CMCallHook(CH_COMM_CYCLE, 0, reinterpret_cast<RTS_UINTPTR>(&pResume), 0);
    });
    if (code == 0)
        return;
    if (pResume != guard.pLastCrashed) {
        guard.pLastCrashed = pResume;
        guard.count = 0;
    }
    guard.count++;
    const CMPID cmpId = pResume != nullptr ? pResume->CmpId : CMPID_CM;
    if (guard.count <= kCommCycleLogLimit)
        LogHandledException(cmpId, code, "CH_COMM_CYCLE");
    else if (guard.count == kCommCycleLogLimit + 1)
        Log(cmpId, LOG_EXCEPTION, code, 3, "More than %ld exceptions in CH_COMM_CYCLE: Stop logging", (long)kCommCycleLogLimit);
}

RTS_RESULT CommCycleTaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    CommCycleGuard guard;
    while (!pParam->bExit) {
        GuardedCommCyclePass(guard);
        if (pParam->bExit)
            break;
        SysTaskWaitSleep(pParam->hTask, static_cast<RTS_UI32>(S().commCycleInterval));
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

/* Waits before CH_EXIT_COMM while a listener reports that its component is still busy. */
void BusyWait()
{
    EVTPARAM_CmpMgr_Busy busy = {0, 0};
    PostEvent(EVT_CM_BUSY_QUERY, EVTPARAMID_CmpMgr_Busy, &busy);
    const RTS_UI32 start = SysTimeGetMs();
    while (busy.bBusy && SysTimeGetMs() - start < kBusyWaitMs) {
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        SysTaskWaitSleep(nullptr, 10);
        busy = {0, 0};
        PostEvent(EVT_CM_BUSY_QUERY, EVTPARAMID_CmpMgr_Busy, &busy);
    }
    busy = {1, 0};
    PostEvent(EVT_CM_BUSY_QUERY, EVTPARAMID_CmpMgr_Busy, &busy);
}

/* Skipping rule of both runners: while resuming after a crash, the hooks before the one that was
   being dispatched are passed over. */
bool SkipHook(RTS_UI32 ulHook, COMPONENT_RECORD **ppResume, RTS_UI32 *pCurrentHook)
{
    if (pCurrentHook == nullptr)
        return false;
    if (*pCurrentHook != 0 && *pCurrentHook != ulHook && (ppResume == nullptr || *ppResume != nullptr))
        return true;
    *pCurrentHook = ulHook;
    return false;
}

} // namespace

RTS_RESULT CallComponentHook(COMPONENT_RECORD *pCmp, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    const RTS_UI16 state = pCmp->usState;
    if (pCmp->pfHookFunction == nullptr)
        return ERR_FAILED;
    if (ulHook == CH_COMM_CYCLE ? state != CM_STATE_RUNNING
                                : (state != CM_STATE_ADDED && state != CM_STATE_ENTERED && state != CM_STATE_RUNNING))
        return ERR_FAILED;
    return pCmp->pfHookFunction(ulHook, ulParam1, ulParam2);
}

void LogInitError(COMPONENT_RECORD *pCmp, RTS_UI32 ulHook)
{
    if (!IsInitHook(ulHook) || pCmp == nullptr || pCmp->pfHookFunction == nullptr)
        return;
    S().initErrors++;
    Log(CMPID_CM, LOG_ERROR, ERR_FAILED, 78, "Error: Component <cmp>%s</cmp> init (%ld) failed", pCmp->pszName, (long)ulHook);
}

RTS_RESULT PostEvent(RTS_UI32 eventId, RTS_UI16 paramId, void *pParam)
{
    const int index = EventIndex(eventId);
    if (index < 0 || index >= kNumEvents || S().hEvents[index] == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;
    return EventPost2(S().hEvents[index], paramId, EVTVERSION_CmpMgr, pParam);
}

void CreateEvents()
{
    static const RTS_UI32 kOrder[] = {EVT_CM_SHUTDOWN, EVT_CM_PREPARE_EXIT_COMM, EVT_CM_BUSY_QUERY,
                                      EVT_CM_PREPARE_EXIT_TASKS, EVT_CM_PREPARE_EXIT2, EVT_CM_PREPARE_EXIT3,
                                      EVT_CM_OPERATION_DISABLED, EVT_CM_RESERVED_8, EVT_CM_RESERVED_9};
    for (RTS_UI32 id : kOrder) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = EventCreate(id, CMPID_CM, &r);
        S().hEvents[EventIndex(id)] = (r == ERR_OK && h != nullptr) ? h : RTS_INVALID_HANDLE;
    }
}

void DeleteEvents()
{
    for (RTS_HANDLE &h : S().hEvents) {
        if (h != RTS_INVALID_HANDLE)
            EventDelete(h);
        h = RTS_INVALID_HANDLE;
    }
}

void StartCommCycle()
{
    RTS_I32 interval = 10;
    SettgGetIntValue("CM", "CommCycleInterval", &interval, 10, 0);
    if (interval < 0)
        interval = 10;
    if (interval > 10000)
        interval = 10000;
    S().commCycleInterval = interval;
    S().lastCommCycle = SysTimeGetMs();
    if ((S().startupFlags & CM_INIT_COMMCYCLE_IN_TASK) && S().hCommCycleTask == RTS_INVALID_HANDLE) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE hTask = SysTaskCreate2("CMCommCycleTask", nullptr, CommCycleTaskBody, nullptr, 128, 0, 0,
                                          TaskExceptionHandler, &r);
        if (hTask != RTS_INVALID_HANDLE && hTask != nullptr) {
            S().hCommCycleTask = hTask;
            SysTaskResume(hTask);
        }
    }
}

void StopCommCycle()
{
    if (S().hCommCycleTask == RTS_INVALID_HANDLE)
        return;
    SysTaskSetExit(S().hCommCycleTask);
    SysTaskExit(S().hCommCycleTask, 1000);
    S().hCommCycleTask = RTS_INVALID_HANDLE;
}

void StopHooksTask()
{
    HookJob &job = S().job;
    if (S().hHooksTask != RTS_INVALID_HANDLE) {
        SysTaskSetExit(S().hHooksTask);
        SysEventSet(job.hWake);
        SysTaskExit(S().hHooksTask, 1000);
        S().hHooksTask = RTS_INVALID_HANDLE;
    }
    if (job.hDone != RTS_INVALID_HANDLE)
        SysEventDelete(job.hDone);
    if (job.hWake != RTS_INVALID_HANDLE)
        SysEventDelete(job.hWake);
    job.hDone = RTS_INVALID_HANDLE;
    job.hWake = RTS_INVALID_HANDLE;
}

RTS_RESULT RunInitHooks(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 count, COMPONENT_RECORD **ppResume, RTS_UI32 *pCurrentHook)
{
    RTS_RESULT first = ERR_OK;
    for (RTS_UI32 i = 0; pHooks != nullptr && i < count; ++i) {
        const RTS_UI32 hook = pHooks[i].ulHook;
        if (SkipHook(hook, ppResume, pCurrentHook))
            continue;
        const RTS_UINTPTR p1 = hook == CH_INIT ? reinterpret_cast<RTS_UINTPTR>(&S().deferral) : 0;
        const RTS_RESULT r = CMCallHook(hook, p1, reinterpret_cast<RTS_UINTPTR>(ppResume), 0);
        if (first == ERR_OK && r != ERR_OK)
            first = r;
        if (ppResume != nullptr)
            *ppResume = nullptr;
    }
    return first;
}

RTS_RESULT RunExitHooks(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 count, COMPONENT_RECORD **ppResume, RTS_UI32 *pCurrentHook)
{
    if (pHooks == nullptr) {
        EVTPARAM_CmpMgr_Shutdown param = {0, 0};
        PostEvent(EVT_CM_SHUTDOWN, EVTPARAMID_CmpMgr_Shutdown, &param);
        return ERR_OK;
    }
    for (RTS_UI32 i = 0; i < count; ++i) {
        const RTS_UI32 hook = pHooks[i].ulHook;
        EVTPARAM_CmpMgr_Shutdown param = {0, 0};
        switch (hook) {
        case CH_EXIT_COMM:
            PostEvent(EVT_CM_PREPARE_EXIT_COMM, EVTPARAMID_CmpMgr_Shutdown, &param);
            BusyWait();
            break;
        case CH_EXIT_TASKS:
            PostEvent(EVT_CM_PREPARE_EXIT_TASKS, EVTPARAMID_CmpMgr_Shutdown, &param);
            break;
        case CH_EXIT3:
            PostEvent(EVT_CM_PREPARE_EXIT3, EVTPARAMID_CmpMgr_Shutdown, &param);
            break;
        case CH_EXIT2:
            PostEvent(EVT_CM_PREPARE_EXIT2, EVTPARAMID_CmpMgr_Shutdown, &param);
            break;
        default:
            break;
        }
        if (SkipHook(hook, ppResume, pCurrentHook))
            continue;
        const RTS_UI32 start = SysTimeGetMs();
        /* A component answering "pending" is asked again after a short pause, for at most 10 s. The
           resume word is cleared before each new dispatch: it names the component that crashed,
           not the last one asked. */
        while (CMCallHook(hook, 0, reinterpret_cast<RTS_UINTPTR>(ppResume), 0) == ERR_PENDING &&
               SysTimeGetMs() - start < kExitPendingMs) {
            if (ppResume != nullptr)
                *ppResume = nullptr;
            SysTaskWaitSleep(nullptr, 2);
        }
        if (ppResume != nullptr)
            *ppResume = nullptr;
    }
    return ERR_OK;
}

void ResetHookState()
{
    S().currentHook = 0;
    S().lastHook = 0;
    S().initErrors = 0;
    S().bSafeMode = false;
    S().safeModeError = ERR_OK;
    S().bExtraCycleRunning = false;
    S().job.bInitRequest = false;
    S().job.bExitRequest = false;
    S().job.exceptions = 0;
}

} // namespace cm

using namespace cm;

extern "C" {

RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, int bReverse)
{
    if (!S().bListsCreated)
        return ERR_FAILED;
    if (ulHook == CH_COMM_CYCLE)
        S().lastCommCycle = SysTimeGetMs();
    if (S().pfObserver != nullptr)
        S().pfObserver(ulHook, ulParam1, ulParam2, S().pObserverUser);
    if (ulHook < CH_ON_IMPORT || ulHook > CH_SETTINGS_CHANGED)
        S().currentHook = ulHook;

    COMPONENT_RECORD **ppResume = nullptr;
    if (ulHook != CH_ON_REGISTER_INSTANCE && ulHook != CH_ON_UNREGISTER_INSTANCE && ulParam2 != 0)
        ppResume = reinterpret_cast<COMPONENT_RECORD **>(ulParam2);

    RTS_RESULT answer = ERR_OK;
    bool bSkipping = ppResume != nullptr && *ppResume != nullptr;
    size_t index = 0;
    COMPONENT_RECORD *pCmp = nullptr;
    for (size_t k = 0; (pCmp = NextForDispatch(pCmp, index, bReverse != 0)) != nullptr; ++k) {
        if (bSkipping) {
            if (pCmp == *ppResume)
                bSkipping = false;
            continue;
        }
        if (ppResume != nullptr)
            *ppResume = pCmp;
        const RTS_RESULT r = CallComponentHook(pCmp, ulHook, ulParam1, ulParam2);
        if (r == ERR_OK || (r == ERR_FAILED && pCmp->pfHookFunction == nullptr))
            continue;
        if (r == ERR_PENDING) {
            answer = ERR_PENDING;
        } else if (IsStopAnswer(r) && !bReverse) {
            answer = r;
            break;
        } else if (IsStopAnswer(r) && bReverse && k == 0) {
            answer = r;
        } else {
            /* A component outside the states that receive hooks is simply passed over. */
            const RTS_UI16 state = pCmp->usState;
            const bool bCalled = ulHook == CH_COMM_CYCLE ? state == CM_STATE_RUNNING
                                                         : (state == CM_STATE_ADDED || state == CM_STATE_ENTERED ||
                                                            state == CM_STATE_RUNNING);
            if (bCalled)
                LogInitError(pCmp, ulHook);
        }
    }
    if (ulHook != CH_SAFEMODE)
        S().lastHook = ulHook;
    CheckInitErrors(ulHook);
    return answer;
}

RTS_RESULT CMCallHook2(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT answer = ERR_OK;
    for (COMPONENT_RECORD *pCmp : Snapshot()) {
        const bool bSelected = usFlagMask == 0x300 ? (pCmp->usFlags & usFlagMask) != 0
                                                   : (pCmp->usFlags & usFlagMask) == usFlagMask;
        if (!bSelected || pCmp->pfHookFunction == nullptr)
            continue;
        const RTS_UI16 state = pCmp->usState;
        if (state != CM_STATE_ADDED && state != CM_STATE_ENTERED && state != CM_STATE_RUNNING)
            continue;
        if (ulHook == CH_COMM_CYCLE && state != CM_STATE_RUNNING)
            continue;
        const RTS_RESULT r = pCmp->pfHookFunction(ulHook, ulParam1, ulParam2);
        if (r == ERR_PENDING) {
            answer = ERR_PENDING;
        } else if (r != ERR_OK) {
            LogInitError(pCmp, ulHook);
            answer = ERR_FAILED;
        }
    }
    CheckInitErrors(ulHook);
    return answer;
}

RTS_RESULT CMInitSequence(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 ulCount)
{
    if (!(S().startupFlags & CM_INIT_HOOKS_IN_TASK))
        return RunInitHooks(pHooks, ulCount, nullptr, nullptr);
    return RunSequenceInTask(pHooks, ulCount, true);
}

RTS_RESULT CMExitSequence(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 ulCount)
{
    if (!(S().startupFlags & CM_EXIT_HOOKS_IN_TASK))
        return RunExitHooks(pHooks, ulCount, nullptr, nullptr);
    return RunSequenceInTask(pHooks, ulCount, false);
}

const char *CMGetHookName(RTS_UI32 ulHook, RTS_RESULT *pResult)
{
    for (const CM_HOOK_TABLE_ROW &row : kHookTable) {
        if (row.ulHook == ulHook) {
            if (pResult != nullptr)
                *pResult = ERR_OK;
            return row.pszName;
        }
    }
    if (pResult != nullptr)
        *pResult = ERR_NO_OBJECT;
    return nullptr;
}

const CM_HOOK_TABLE_ROW *CMGetHookEntries(RTS_UI32 ulFirstHook, RTS_UI32 ulLastHook, RTS_UI32 *pulCount)
{
    RTS_UI32 first = kHookTableSize;
    for (RTS_UI32 i = 0; i < kHookTableSize; ++i) {
        if (kHookTable[i].ulHook == ulFirstHook) {
            first = i;
            break;
        }
    }
    if (first == kHookTableSize) {
        if (pulCount != nullptr)
            *pulCount = 0;
        return nullptr;
    }
    RTS_UI32 count = 1;
    if (ulFirstHook != ulLastHook) {
        RTS_UI32 end = first + 1;
        while (end < kHookTableSize && kHookTable[end].ulHook != ulLastHook)
            ++end;
        count = end - first;
    }
    if (pulCount != nullptr)
        *pulCount = count;
    return &kHookTable[first];
}

RTS_UI32 CMGetCurrentHook(void)
{
    return S().currentHook.load();
}

RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    if (S().currentHook.load() != CH_COMM_CYCLE)
        return ERR_FAILED;
    bool bExpected = false;
    if (!S().bExtraCycleRunning.compare_exchange_strong(bExpected, true))
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    if (SysTimeGetMs() - S().lastCommCycle.load() >= static_cast<RTS_UI32>(S().minimalCommCycleHookInterval))
        r = CMCallHook(CH_COMM_CYCLE, ulParam1, ulParam2, 0);
    S().bExtraCycleRunning = false;
    return r;
}

RTS_UI32 CMGetLastCommCycle(void)
{
    return S().lastCommCycle.load();
}

RTS_RESULT CMSetSafeMode(CMPID cmpIdInitiator, RTS_RESULT error)
{
    bool bExpected = false;
    if (!S().bSafeMode.compare_exchange_strong(bExpected, true))
        return ERR_ALREADY_DONE;
    S().safeModeError = error;
    CMCallHook(CH_SAFEMODE, S().currentHook.load(), 0, 0);
    /* The initiator text is at most 96 characters. */
    char szInitiator[97] = {0};
    char szName[64] = {0};
    if (cmpIdInitiator != 0 && CMGetCmpName(cmpIdInitiator, szName, sizeof(szName)) == ERR_OK) {
        char szText[128];
        std::snprintf(szText, sizeof(szText), "Initiator: <cmp>%s</cmp>, <id>0x%08x</id>", szName, (unsigned)cmpIdInitiator);
        CMUtlSafeStrCpy(szInitiator, sizeof(szInitiator), szText);
    }
    Log(CMPID_CM, LOG_EXCEPTION, error, 69, "Switch to safe mode! %s", szInitiator);
    Log(CMPID_CM, LOG_EXCEPTION, error, 69, "Runtime build with with CM_SAFEMODE_SHUTDOWN - Shutting down");
    CMSetExit();
    return ERR_OK;
}

RTS_RESULT CMIsOperationDisabled(CMPID cmpId, RTS_UI32 ulOperation, RTS_UI32 *pulDisablingCmpId)
{
    if (S().disablingOperations == 0)
        return ERR_NOT_SUPPORTED;
    EVTPARAM_CmpMgr_DisableOperation param = {cmpId, ulOperation, 0, 0};
    PostEvent(EVT_CM_OPERATION_DISABLED, EVTPARAMID_CmpMgr_DisableOperation, &param);
    if (param.bHandled) {
        if (pulDisablingCmpId != nullptr)
            *pulDisablingCmpId = param.cmpIdDisabling;
        return ERR_OK;
    }
    if (pulDisablingCmpId != nullptr)
        *pulDisablingCmpId = 0;
    return ERR_FAILED;
}

} // extern "C"
