// Entry of SysTask: export tables, hooks, the component's events and the functions for application
// code. The work is done by the Linux part (SysTaskLinux.cpp, SysTaskControlLinux.cpp,
// SysTaskCyclicLinux.cpp).
#include "SysTaskInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SysExcept.h"
#include "ComponentLimits.h"
#include <sched.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"TASK_POOL_STATIC", TASK_POOL_STATIC,
     "tasks beyond the static pool extend it from the heap"},
    {"SysTask.StackSize", SYSTASK_DEFAULT_STACKSIZE,
     "the stack of a task created with size 0; an explicit smaller size is raised to SYSTASK_DEFAULT_STACKSIZE"},
    {"SysTask.Linux.MaxOSPriority", SYSTASK_MAX_OS_PRIORITY_DEFAULT,
     "the highest operating-system priority tasks get; taken into SYSTASK_MAX_OS_PRIORITY_MIN..the system's highest"},
    {"SYSTASK_NAME_LEN", SYSTASK_NAME_LEN,
     "a longer task name is kept in full beside its short form, which is cut to SYSTASK_NAME_LEN - 1 characters"},
};

void SysTaskLinuxInitSystem2(void);
void SysTaskLinuxExitSystem2(void);

SysTaskImports g_sysTaskImports;
// Stays invalid unless Linux.TimeWaitInterval is nonzero. SysTaskOSHookFunction creates it in
// CH_INIT2 and SysTaskHook deletes it in CH_EXIT2.
RTS_HANDLE g_hSysTaskEvtWakeLatency = RTS_INVALID_HANDLE;

namespace {

COMPONENT_INIT_RECORD s_cm;
// These four handles are set in CH_INIT2 and reset in CH_EXIT2. Outside that span they are
// invalid, and the two post functions below test for this before they post.
RTS_HANDLE s_hEvtCreated = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtReleased = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtPriority = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtLeft = RTS_INVALID_HANDLE;

// T is deduced from the destination, so the imported pointer takes the type of the field it is
// stored in and no cast is needed at the call.
template <typename T> void Import(const char *pszName, T &pf)
{
    pf = CmpImportOptional<T>(s_cm, pszName);
}

/* The task functions the exception layer reaches tasks through (SysExceptRegisterTaskInterface). */
EXCEPTION_FRAME **CurrentTaskChain(void)
{
    // Returns the address of the field in the task record, not its value, so the exception layer
    // can change the head of the chain in place. A thread that has no task gets null.
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&hTask) != ERR_OK || hTask == RTS_INVALID_HANDLE)
        return nullptr;
    return &static_cast<TASK_RECORD *>(hTask)->pExceptionFrame;
}

// The result tells three cases apart: ERR_FAILED when the thread belongs to no task, ERR_OK when
// the task was already suspended and nothing was done, and ERR_EXCEPTION_HANDLED when this call
// asked for the suspension.
RTS_RESULT SuspendTaskOfThread(RTS_UI64 ulThread)
{
    TASK_RECORD *pTask = SysTaskGetByOSHandle(ulThread);
    if (pTask == nullptr)
        return ERR_FAILED;
    // The flags are read atomically because other threads may change them while this one looks.
    if (__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED)
        return ERR_OK;
    SysTaskSuspend(pTask);
    return ERR_EXCEPTION_HANDLED;
}

// Edits only the caller's set; the thread's mask changes when the caller installs it. With these
// two signals left in a blocking mask, the thread would not receive the exit or the suspend and
// resume signal.
void UnblockTaskSignals(sigset_t *pMask)
{
    sigdelset(pMask, SIG_EXIT);
    sigdelset(pMask, SIG_RESUME_SUSPEND);
}

// Positional as well: the order must match the fields of SYSEXCEPT_TASK_INTERFACE.
constexpr SYSEXCEPT_TASK_INTERFACE kExceptTaskInterface = {CurrentTaskChain, SuspendTaskOfThread, UnblockTaskSignals};

// Takes the handle by reference and resets it, so a second call does nothing and later posts see
// that the event is gone. An event that was never created is accepted too.
void DeleteEvent(RTS_HANDLE &hEvent)
{
    if (hEvent != RTS_INVALID_HANDLE)
        EventDelete(hEvent);
    hEvent = RTS_INVALID_HANDLE;
}

} // namespace

void SysTaskPostEvent(RTS_UI32 ulEvent, TASK_RECORD *pTask)
{
    // Every id other than Created and Released ends up at the Left event, so a further event needs
    // its own branch here.
    RTS_HANDLE hEvent = ulEvent == EVT_TASK_Created ? s_hEvtCreated
                        : ulEvent == EVT_TASK_Released ? s_hEvtReleased
                                                       : s_hEvtLeft;
    if (hEvent == RTS_INVALID_HANDLE)
        return;
    // The block lives in this stack frame, so its address must not be kept after the function
    // returns.
    TASK_EVENT_PARAM param{pTask, pTask};
    EventPost2(hEvent, 1, 1, &param);
}

// Unlike SysTaskPostEvent, this one reports its result, and ERR_NOTINITIALIZED tells the caller
// that there is no event to post to. The caller's own block is handed on, not a copy.
RTS_RESULT SysTaskPostPriorityEvent(TASK_PRIORITY_EVENT_PARAM *pParam)
{
    if (s_hEvtPriority == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;
    return EventPost2(s_hEvtPriority, 2, 1, pParam);
}

extern "C" {

/* ---- functions for application code ---- */
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct *p) { p->SysTaskAutoReleaseOnExit = SysTaskAutoReleaseOnExit(p->hTask); }
// These wrappers share one pattern: a single struct carries the arguments, and the result goes
// into its member named after the function called.
void systaskcheckstack(systaskcheckstack_struct *p) { p->SysTaskCheckStack = SysTaskCheckStack(p->hTask, p->pArg); }
void systaskcreate(systaskcreate_struct *p)
{
    // This result stands when ppfBody is null, since SysTaskCreate2 is then not called.
    RTS_RESULT r = ERR_PARAMETER;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // ppfBody points to a function pointer, so it is tested before it is dereferenced to get the
    // body.
    if (p->ppfBody != nullptr)
        h = SysTaskCreate2(p->pszTaskName, "IEC-Tasks", *p->ppfBody, p->pParam, p->ulPriority, p->ulInterval, p->iStackSize,
                           p->pfExceptionHandler, &r);
    // The handle is stored before the task is resumed, so a body that reads this variable finds
    // its own handle there. On failure the caller gets the invalid handle.
    if (p->phTask != nullptr)
        *p->phTask = h;
    // Application code gets a task that has already been resumed; systaskcreate2 leaves this step
    // to its caller.
    if (h != RTS_INVALID_HANDLE)
        SysTaskResume(h);
    p->SysTaskCreate = r;
}
// Returns the handle and passes the creation result through the optional pResult, the reverse of
// systaskcreate. The new task is not resumed here.
void systaskcreate2(systaskcreate2_struct *p)
{
    RTS_RESULT r = ERR_PARAMETER;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (p->ppfBody != nullptr)
        h = SysTaskCreate2(p->pszTaskName, "IEC-Tasks", *p->ppfBody, p->pParam, p->ulPriority, p->ulInterval, p->iStackSize,
                           p->pfExceptionHandler, &r);
    if (p->pResult != nullptr)
        *p->pResult = r;
    p->SysTaskCreate2 = h;
}
void systaskdestroy(systaskdestroy_struct *p) { p->SysTaskDestroy = SysTaskDestroy(p->hTask); }
void systaskend(systaskend_struct *p) { p->SysTaskEnd = SysTaskEnd(p->hTask, p->ulExitCode); }
void systaskenter(systaskenter_struct *p) { p->SysTaskEnter = SysTaskEnter(p->hTask); }
void systaskexit(systaskexit_struct *p) { p->SysTaskExit = SysTaskExit(p->hTask, p->iTimeoutMs); }
void systaskgenerateexception(systaskgenerateexception_struct *p)
{
    p->SysTaskGenerateException = SysTaskGenerateException(p->ulTask, p->ulException, p->pContext);
}
void systaskgetcontext(systaskgetcontext_struct *p) { p->SysTaskGetContext = SysTaskGetContext(p->hTask, p->pContext); }
void systaskgetcurrent(systaskgetcurrent_struct *p) { p->SysTaskGetCurrent = SysTaskGetCurrent(p->phTask); }
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct *p)
{
    p->SysTaskGetCurrentOSHandle = SysTaskGetCurrentOSHandle(p->pulOSHandle);
}
void systaskgetinfo(systaskgetinfo_struct *p) { p->SysTaskGetInfo = SysTaskGetInfo(p->hTask, p->ppTaskInfo); }
void systaskgetinterval(systaskgetinterval_struct *p) { p->SysTaskGetInterval = SysTaskGetInterval(p->hTask, p->pulInterval); }
void systaskgetname(systaskgetname_struct *p) { p->SysTaskGetName = SysTaskGetName(p->hTask, p->pResult); }
void systaskgetoshandle(systaskgetoshandle_struct *p) { p->SysTaskGetOSHandle = SysTaskGetOSHandle(p->hTask); }
void systaskgetospriority(systaskgetospriority_struct *p)
{
    p->SysTaskGetOSPriority = SysTaskGetOSPriority(p->hTask, p->pulPriority);
}
void systaskgetpriority(systaskgetpriority_struct *p) { p->SysTaskGetPriority = SysTaskGetPriority(p->hTask, p->pulPriority); }
// Hands the given handle straight back without checking it, so an invalid handle comes back as it
// is.
void systaskgettaskhandle(systaskgettaskhandle_struct *p) { p->SysTaskGetTaskHandle = p->hTask; }
void systaskjoin(systaskjoin_struct *p) { p->SysTaskJoin = SysTaskJoin(p->hTask, p->iTimeoutMs); }
void systaskleave(systaskleave_struct *p) { p->SysTaskLeave = SysTaskLeave(p->hTask); }
void systaskresume(systaskresume_struct *p) { p->SysTaskResume = SysTaskResume(p->hTask); }
void systasksetexit(systasksetexit_struct *p) { p->SysTaskSetExit = SysTaskSetExit(p->hTask); }
void systasksetinterval(systasksetinterval_struct *p) { p->SysTaskSetInterval = SysTaskSetInterval(p->hTask, p->ulInterval); }
void systasksetpriority(systasksetpriority_struct *p) { p->SysTaskSetPriority = SysTaskSetPriority(p->hTask, p->ulPriority); }
void systasksuspend(systasksuspend_struct *p) { p->SysTaskSuspend = SysTaskSuspend(p->hTask); }
void systaskwaitinterval(systaskwaitinterval_struct *p) { p->SysTaskWaitInterval = SysTaskWaitInterval(p->hTask); }
void systaskwaitsleep(systaskwaitsleep_struct *p) { p->SysTaskWaitSleep = SysTaskWaitSleep(p->hTask, p->ulMilliseconds); }
// The time is passed on as a pointer, unlike the milliseconds of systaskwaitsleep, which go by
// value.
void systaskwaitsleepus(systaskwaitsleepus_struct *p)
{
    p->SysTaskWaitSleepUs = SysTaskWaitSleepUs(p->hTask, p->pllMicroseconds);
}

// EXPORT_TABLE_END must stay the last row, because the table carries no row count of its own.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysTaskCreate), EXPORT_ROW(SysTaskCreate2), EXPORT_ROW(SysTaskSetPriority),
    EXPORT_ROW(SysTaskGetPriority), EXPORT_ROW(SysTaskGetOSPriority), EXPORT_ROW(SysTaskGetConfiguredPriority2),
    EXPORT_ROW(SysTaskGetConfiguredPriority), EXPORT_ROW(SysTaskGetInfo), EXPORT_ROW(SysTaskGetName),
    EXPORT_ROW(SysTaskGetOSHandle), EXPORT_ROW(SysTaskGetCurrentOSHandle), EXPORT_ROW(SysTaskGetByOSHandle),
    EXPORT_ROW(SysTaskGetHandleByOSHandle), EXPORT_ROW(SysTaskGetCurrent), EXPORT_ROW(SysTaskGetFirst),
    EXPORT_ROW(SysTaskGetNext), EXPORT_ROW(SysTaskLock), EXPORT_ROW(SysTaskUnlock),
    EXPORT_ROW(SysTaskCreateThreadLocalStorageKey), EXPORT_ROW(SysTaskDeleteThreadLocalStorageKey),
    EXPORT_ROW(SysTaskSetThreadLocalStorage), EXPORT_ROW(SysTaskGetThreadLocalStorage),
    EXPORT_ROW(SysTaskWaitSleep), EXPORT_ROW(SysTaskWaitSleepUs), EXPORT_ROW(SysTaskEnter),
    EXPORT_ROW(SysTaskLeave), EXPORT_ROW(SysTaskSetExit), EXPORT_ROW(SysTaskExit), EXPORT_ROW(SysTaskDestroy),
    EXPORT_ROW(SysTaskJoin), EXPORT_ROW(SysTaskEnd), EXPORT_ROW(SysTaskAutoReleaseOnExit),
    EXPORT_ROW(SysTaskRemoveAutoReleaseOnExit), EXPORT_ROW(SysTaskSuspend), EXPORT_ROW(SysTaskResume),
    EXPORT_ROW(SysTaskGetContext), EXPORT_ROW(SysTaskGenerateException), EXPORT_ROW(SysTaskCheckStack),
    EXPORT_ROW(SysTaskWaitInterval), EXPORT_ROW(SysTaskGetInterval), EXPORT_ROW(SysTaskSetInterval),
    EXPORT_TABLE_END,
};
// Lists the struct-based wrappers above, and a new wrapper needs a row here to be exported. The
// native functions are in s_exports.
static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(systaskautoreleaseonexit), APP_EXPORT_ROW(systaskcheckstack), APP_EXPORT_ROW(systaskcreate),
    APP_EXPORT_ROW(systaskcreate2), APP_EXPORT_ROW(systaskdestroy), APP_EXPORT_ROW(systaskend),
    APP_EXPORT_ROW(systaskenter), APP_EXPORT_ROW(systaskexit), APP_EXPORT_ROW(systaskgenerateexception),
    APP_EXPORT_ROW(systaskgetcontext), APP_EXPORT_ROW(systaskgetcurrent),
    APP_EXPORT_ROW(systaskgetcurrentoshandle), APP_EXPORT_ROW(systaskgetinfo), APP_EXPORT_ROW(systaskgetinterval),
    APP_EXPORT_ROW(systaskgetname), APP_EXPORT_ROW(systaskgetoshandle), APP_EXPORT_ROW(systaskgetospriority),
    APP_EXPORT_ROW(systaskgetpriority), APP_EXPORT_ROW(systaskgettaskhandle), APP_EXPORT_ROW(systaskjoin),
    APP_EXPORT_ROW(systaskleave), APP_EXPORT_ROW(systaskresume), APP_EXPORT_ROW(systasksetexit),
    APP_EXPORT_ROW(systasksetinterval), APP_EXPORT_ROW(systasksetpriority), APP_EXPORT_ROW(systasksuspend),
    APP_EXPORT_ROW(systaskwaitinterval), APP_EXPORT_ROW(systaskwaitsleep), APP_EXPORT_ROW(systaskwaitsleepus),
    EXPORT_TABLE_END,
};

// These functions are optional: the step returns ERR_OK whatever the lookups find, so a missing
// provider does not stop the component from loading.
static RTS_RESULT SysTaskImports(void)
{
    Import("SysMCAddTaskGroup", g_sysTaskImports.pfAddTaskGroup);
    Import("SysMCAddToTaskGroup", g_sysTaskImports.pfAddToTaskGroup);
    Import("SysMCRemoveFromTaskGroup", g_sysTaskImports.pfRemoveFromTaskGroup);
    Import("SysMCRemoveTaskGroup", g_sysTaskImports.pfRemoveTaskGroup);
    Import("AppGenerateException", g_sysTaskImports.pfAppGenerateException);
    return ERR_OK;
}

// Handles the portable share of a hook first, then passes the same hook to SysTaskOSHookFunction,
// whose result is returned. In CH_INIT2, for example, the four task events exist before the Linux
// settings are read. Hooks without a case here, such as CH_COMM_CYCLE and CH_EXIT3, go straight
// through.
static RTS_RESULT SysTaskHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        SysTask__ImportFunctions();
        SysTaskClearSyncTable();
        // Comes before SysTaskOSHookFunction installs the signal handlers in this same hook, so
        // the exception layer already has its way to the tasks once those handlers are in place.
        SysExceptRegisterTaskInterface(&kExceptTaskInterface);
        break;
    case CH_INIT2: {
        s_hEvtCreated = EventCreate(EVT_TASK_Created, CMPID_SysTask, nullptr);
        s_hEvtReleased = EventCreate(EVT_TASK_Released, CMPID_SysTask, nullptr);
        s_hEvtPriority = EventCreate(EVT_TASK_GetPriority, CMPID_SysTask, nullptr);
        s_hEvtLeft = EventCreate(EVT_TASK_Left, CMPID_SysTask, nullptr);
        break;
    }
    case CH_INIT_SYSTEM2:
        // Second link to the exception layer, separate from the task interface set in
        // CH_INIT_SYSTEM. Both are taken back in CH_EXIT_SYSTEM2.
        SysExceptRegisterInterface(SysTaskGenerateException);
        break;
    case CH_EXIT2:
        DeleteEvent(s_hEvtCreated);
        DeleteEvent(s_hEvtReleased);
        DeleteEvent(s_hEvtPriority);
        DeleteEvent(s_hEvtLeft);
        // Created by the Linux part, and only if latency measurement is configured; otherwise the
        // handle is invalid and DeleteEvent skips it.
        DeleteEvent(g_hSysTaskEvtWakeLatency);
        break;
    case CH_EXIT_SYSTEM2:
        // Both links are removed before the hook is passed on and SysTaskLinuxExitSystem2 runs.
        SysExceptUnregisterInterface(SysTaskGenerateException);
        SysExceptRegisterTaskInterface(nullptr);
        break;
    default:
        break;
    }
    return SysTaskOSHookFunction(ulHook, ulParam1, ulParam2);
}

// Ties the tables, the import step and the hook to the component. s_cm is the same record that
// Import uses for its lookups.
COMPONENT_FRAME(SysTask, .pCm = &s_cm, .ulVersion = SYSTASK_VERSION, .pAppExports = s_appExports,
                .pExports = s_exports, .pfImports = SysTaskImports, .pfHook = SysTaskHook);

RTS_RESULT SysTaskOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        SysTaskInstallSignalHandlers();
        break;
    case CH_INIT2: {
        g_pfSysTaskGetIntSetting("Linux.TimeWaitInterval", &g_iSysTaskTimeWaitInterval, 0);
        // The event is created only when the setting is nonzero. With the default of 0 the handle
        // stays invalid.
        if (g_iSysTaskTimeWaitInterval) {
            EVENT_CREATE_OPTIONS options{EVENT_CALLBACKS_UNLIMITED, 1};
            g_hSysTaskEvtWakeLatency = EventCreate3(EVT_TASK_WakeLatency, CMPID_SysTask, &options, nullptr);
        }
        g_pfSysTaskGetIntSetting("Linux.SkipLostCycles", &g_iSysTaskSkipLostCycles, 0);
        // Preset to the default, so the value is defined even if the query leaves it untouched.
        RTS_I32 iMax = SYSTASK_MAX_OS_PRIORITY_DEFAULT;
        g_pfSysTaskGetIntSetting("Linux.MaxOSPriority", &iMax, SYSTASK_MAX_OS_PRIORITY_DEFAULT);
        // The limit is cut to the system's highest SCHED_FIFO priority first and raised to the
        // minimum second, so the minimum wins if the two conflict. On Linux the highest is 99, so
        // a setting of 150 becomes 99. A failed query returns -1, which the second step also lifts
        // to the minimum.
        RTS_I32 iSystemMax = sched_get_priority_max(SCHED_FIFO);
        if (iMax > iSystemMax)
            iMax = iSystemMax;
        if (iMax < SYSTASK_MAX_OS_PRIORITY_MIN)
            iMax = SYSTASK_MAX_OS_PRIORITY_MIN;
        // The cast has to follow the lower bound: a setting of -5 cast directly would become
        // 4294967291.
        g_ulSysTaskMaxOSPriority = (RTS_UI32)iMax;
        break;
    }
    case CH_INIT_SYSTEM2:
        SysTaskLinuxInitSystem2();
        break;
    // The communication cycle and the shutdown share this code. The comparison passes 0 during the
    // cycle and 1 in CH_EXIT3, which is how the two helpers learn that this is the final pass.
    case CH_COMM_CYCLE:
    case CH_EXIT3:
        SysTaskEmptyFreeBuffer(ulHook == CH_EXIT3);
        SysTaskReapOrphans(ulHook == CH_EXIT3);
        break;
    case CH_EXIT_SYSTEM2:
        SysTaskLinuxExitSystem2();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // extern "C"
