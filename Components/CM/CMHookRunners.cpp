// Runners of hook lists: the init and exit runners, the sequences that run them inline or in the
// task "CMHooksTask" under an exception guard that resumes after a crashing component, and the
// communication cycle in "CMCommCycleTask".
#include "CMState.h"
#include "LogClasses.h"
#include "CmpSettings.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"

namespace cm {
namespace {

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

/* The job's result is the first failure of the request: an answer of a pass other than 0 and
   pending (a pending answer is asked again until it turns into 0), or a caught exception. */
void KeepJobFailure(HookJob &job, RTS_RESULT r)
{
    if (job.result == ERR_OK && r != ERR_OK && r != ERR_PENDING)
        job.result = r;
}

void RunGuardedJob()
{
    HookJob &job = S().job;
    bool bDone = false;
    while (!bDone) {
        const RTS_UI32 code = SysExceptProtect([&job, &bDone] {
            const RTS_UI32 lastId = job.pHooks != nullptr && job.count > 0 ? job.pHooks[job.count - 1].ulHook : 0;
            if (job.bInitRequest.load()) {
                const RTS_RESULT r = RunInitHooks(job.pHooks, job.count, &job.pResume, &job.currentHook);
                KeepJobFailure(job, r);
                if (r == ERR_OK && (job.pHooks == nullptr || job.currentHook == lastId)) {
                    job.bInitRequest = false;
                    bDone = true;
                } else {
                    /* A pending answer runs the whole list again; give the others a moment. */
                    SysTaskWaitSleep(nullptr, 1);
                }
            } else if (job.bExitRequest.load()) {
                const RTS_RESULT r = RunExitHooks(job.pHooks, job.count, &job.pResume, &job.currentHook);
                KeepJobFailure(job, r);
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
        KeepJobFailure(job, ERR_EXCEPTION);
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
    /* The result is the task's to write until it sets the done event. */
    if (SysEventWait(job.hDone, kSequenceWaitMs) != ERR_OK)
        return ERR_TIMEOUT;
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
        S().bCommPassRunning.store(true);
        if (!pParam->bExit)
            GuardedCommCyclePass(guard);
        S().bCommPassRunning.store(false);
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

void StartCommCycle()
{
    RTS_I32 interval = kCommCycleIntervalDefaultMs;
    SettgGetIntValue("CM", "CommCycleInterval", &interval, kCommCycleIntervalDefaultMs, 0);
    if (interval < 0)
        interval = kCommCycleIntervalDefaultMs;
    if (interval > kCommCycleIntervalMaxMs)
        interval = kCommCycleIntervalMaxMs;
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
    /* A pass that is merely slow (a loaded machine) ends by itself first: the forced end of the
       task would cut it anywhere, in the middle of what a component was setting up. */
    const RTS_UI32 start = SysTimeGetMs();
    while (S().bCommPassRunning.load() && SysTimeGetMs() - start < kCommPassWaitMs)
        SysTaskWaitSleep(nullptr, 1);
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

} // namespace cm

using namespace cm;

extern "C" {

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

} // extern "C"
