// Entry of SysTask: export tables, hooks, the component's events and the functions for application
// code. The work is done by the Linux part (SysTaskLinux.cpp, SysTaskControlLinux.cpp,
// SysTaskCyclicLinux.cpp).
#include "SysTaskInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "CmpLog.h"
#include "LogClasses.h"
#include "SysExcept.h"
#include <sched.h>

void SysTaskLinuxInitSystem2(void);
void SysTaskLinuxExitSystem2(void);

SysTaskImports g_sysTaskImports;
RTS_HANDLE g_hSysTaskEvtWakeLatency = RTS_INVALID_HANDLE;

namespace {

COMPONENT_INIT_RECORD s_cm;
RTS_HANDLE s_hEvtCreated = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtReleased = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtPriority = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtLeft = RTS_INVALID_HANDLE;

template <typename T> void Import(const char *pszName, T &pf)
{
    void *p = nullptr;
    pf = nullptr;
    if (s_cm.pfCMGetAPI2 != nullptr && s_cm.pfCMGetAPI2(pszName, &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK)
        pf = reinterpret_cast<T>(p);
}

void DeleteEvent(RTS_HANDLE &hEvent)
{
    if (hEvent != RTS_INVALID_HANDLE)
        EventDelete(hEvent);
    hEvent = RTS_INVALID_HANDLE;
}

} // namespace

void SysTaskPostEvent(RTS_UI32 ulEvent, TASK_RECORD *pTask)
{
    RTS_HANDLE hEvent = ulEvent == EVT_TASK_Created ? s_hEvtCreated
                        : ulEvent == EVT_TASK_Released ? s_hEvtReleased
                                                       : s_hEvtLeft;
    if (hEvent == RTS_INVALID_HANDLE)
        return;
    TASK_EVENT_PARAM param{pTask, pTask};
    EventPost2(hEvent, 1, 1, &param);
}

RTS_RESULT SysTaskPostPriorityEvent(TASK_PRIORITY_EVENT_PARAM *pParam)
{
    if (s_hEvtPriority == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;
    return EventPost2(s_hEvtPriority, 2, 1, pParam);
}

extern "C" {

/* ---- functions for application code ---- */
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct *p) { p->SysTaskAutoReleaseOnExit = SysTaskAutoReleaseOnExit(p->hTask); }
void systaskcheckstack(systaskcheckstack_struct *p) { p->SysTaskCheckStack = SysTaskCheckStack(p->hTask, p->pArg); }
void systaskcreate(systaskcreate_struct *p)
{
    RTS_RESULT r = ERR_PARAMETER;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (p->ppfBody != nullptr)
        h = SysTaskCreate2(p->pszTaskName, "IEC-Tasks", *p->ppfBody, p->pParam, p->ulPriority, p->ulInterval, p->iStackSize,
                           p->pfExceptionHandler, &r);
    if (p->phTask != nullptr)
        *p->phTask = h;
    if (h != RTS_INVALID_HANDLE)
        SysTaskResume(h);
    p->SysTaskCreate = r;
}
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
void systaskwaitsleepus(systaskwaitsleepus_struct *p)
{
    p->SysTaskWaitSleepUs = SysTaskWaitSleepUs(p->hTask, p->pllMicroseconds);
}

#define SYSTASK_EXPORT(f) {(void *)f, #f, 0, 0}
#define SYSTASK_APP_EXPORT(f) {(void *)f, #f, 0, 0x03051100}
static const EXPORT_TABLE_ROW s_exports[] = {
    SYSTASK_EXPORT(SysTaskCreate), SYSTASK_EXPORT(SysTaskCreate2), SYSTASK_EXPORT(SysTaskSetPriority),
    SYSTASK_EXPORT(SysTaskGetPriority), SYSTASK_EXPORT(SysTaskGetOSPriority), SYSTASK_EXPORT(SysTaskGetConfiguredPriority2),
    SYSTASK_EXPORT(SysTaskGetConfiguredPriority), SYSTASK_EXPORT(SysTaskGetInfo), SYSTASK_EXPORT(SysTaskGetName),
    SYSTASK_EXPORT(SysTaskGetOSHandle), SYSTASK_EXPORT(SysTaskGetCurrentOSHandle), SYSTASK_EXPORT(SysTaskGetByOSHandle),
    SYSTASK_EXPORT(SysTaskGetHandleByOSHandle), SYSTASK_EXPORT(SysTaskGetCurrent), SYSTASK_EXPORT(SysTaskGetFirst),
    SYSTASK_EXPORT(SysTaskGetNext), SYSTASK_EXPORT(SysTaskLock), SYSTASK_EXPORT(SysTaskUnlock),
    SYSTASK_EXPORT(SysTaskCreateThreadLocalStorageKey), SYSTASK_EXPORT(SysTaskDeleteThreadLocalStorageKey),
    SYSTASK_EXPORT(SysTaskSetThreadLocalStorage), SYSTASK_EXPORT(SysTaskGetThreadLocalStorage),
    SYSTASK_EXPORT(SysTaskWaitSleep), SYSTASK_EXPORT(SysTaskWaitSleepUs), SYSTASK_EXPORT(SysTaskEnter),
    SYSTASK_EXPORT(SysTaskLeave), SYSTASK_EXPORT(SysTaskSetExit), SYSTASK_EXPORT(SysTaskExit), SYSTASK_EXPORT(SysTaskDestroy),
    SYSTASK_EXPORT(SysTaskJoin), SYSTASK_EXPORT(SysTaskEnd), SYSTASK_EXPORT(SysTaskAutoReleaseOnExit),
    SYSTASK_EXPORT(SysTaskRemoveAutoReleaseOnExit), SYSTASK_EXPORT(SysTaskSuspend), SYSTASK_EXPORT(SysTaskResume),
    SYSTASK_EXPORT(SysTaskGetContext), SYSTASK_EXPORT(SysTaskGenerateException), SYSTASK_EXPORT(SysTaskCheckStack),
    SYSTASK_EXPORT(SysTaskWaitInterval), SYSTASK_EXPORT(SysTaskGetInterval), SYSTASK_EXPORT(SysTaskSetInterval),
    {nullptr, nullptr, 0, 0},
};
static const EXPORT_TABLE_ROW s_appExports[] = {
    SYSTASK_APP_EXPORT(systaskautoreleaseonexit), SYSTASK_APP_EXPORT(systaskcheckstack), SYSTASK_APP_EXPORT(systaskcreate),
    SYSTASK_APP_EXPORT(systaskcreate2), SYSTASK_APP_EXPORT(systaskdestroy), SYSTASK_APP_EXPORT(systaskend),
    SYSTASK_APP_EXPORT(systaskenter), SYSTASK_APP_EXPORT(systaskexit), SYSTASK_APP_EXPORT(systaskgenerateexception),
    SYSTASK_APP_EXPORT(systaskgetcontext), SYSTASK_APP_EXPORT(systaskgetcurrent),
    SYSTASK_APP_EXPORT(systaskgetcurrentoshandle), SYSTASK_APP_EXPORT(systaskgetinfo), SYSTASK_APP_EXPORT(systaskgetinterval),
    SYSTASK_APP_EXPORT(systaskgetname), SYSTASK_APP_EXPORT(systaskgetoshandle), SYSTASK_APP_EXPORT(systaskgetospriority),
    SYSTASK_APP_EXPORT(systaskgetpriority), SYSTASK_APP_EXPORT(systaskgettaskhandle), SYSTASK_APP_EXPORT(systaskjoin),
    SYSTASK_APP_EXPORT(systaskleave), SYSTASK_APP_EXPORT(systaskresume), SYSTASK_APP_EXPORT(systasksetexit),
    SYSTASK_APP_EXPORT(systasksetinterval), SYSTASK_APP_EXPORT(systasksetpriority), SYSTASK_APP_EXPORT(systasksuspend),
    SYSTASK_APP_EXPORT(systaskwaitinterval), SYSTASK_APP_EXPORT(systaskwaitsleep), SYSTASK_APP_EXPORT(systaskwaitsleepus),
    {nullptr, nullptr, 0, 0},
};

RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysTask;
    p->pfExportFunctions = SysTask__ExportFunctions;
    p->pfImportFunctions = SysTask__ImportFunctions;
    p->pfGetVersion = SysTask__GetVersion;
    p->pfHookFunction = SysTask__HookFunction;
    return ERR_OK;
}

RTS_RESULT SysTask__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysTask);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysTask);
}

RTS_RESULT SysTask__ImportFunctions(void)
{
    Import("SysMCAddTaskGroup", g_sysTaskImports.pfAddTaskGroup);
    Import("SysMCAddToTaskGroup", g_sysTaskImports.pfAddToTaskGroup);
    Import("SysMCRemoveFromTaskGroup", g_sysTaskImports.pfRemoveFromTaskGroup);
    Import("SysMCRemoveTaskGroup", g_sysTaskImports.pfRemoveTaskGroup);
    Import("AppGenerateException", g_sysTaskImports.pfAppGenerateException);
    return ERR_OK;
}

RTS_UI32 SysTask__GetVersion(void) { return SYSTASK_VERSION; }

RTS_RESULT SysTask__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        SysTask__ImportFunctions();
        SysTaskClearSyncTable();
        break;
    case CH_INIT2: {
        s_hEvtCreated = EventCreate(EVT_TASK_Created, CMPID_SysTask, nullptr);
        s_hEvtReleased = EventCreate(EVT_TASK_Released, CMPID_SysTask, nullptr);
        s_hEvtPriority = EventCreate(EVT_TASK_GetPriority, CMPID_SysTask, nullptr);
        s_hEvtLeft = EventCreate(EVT_TASK_Left, CMPID_SysTask, nullptr);
        break;
    }
    case CH_INIT_SYSTEM2:
        SysExceptRegisterInterface(SysTaskGenerateException);
        break;
    case CH_EXIT2:
        DeleteEvent(s_hEvtCreated);
        DeleteEvent(s_hEvtReleased);
        DeleteEvent(s_hEvtPriority);
        DeleteEvent(s_hEvtLeft);
        DeleteEvent(g_hSysTaskEvtWakeLatency);
        break;
    case CH_EXIT_SYSTEM2:
        SysExceptUnregisterInterface(SysTaskGenerateException);
        break;
    default:
        break;
    }
    return SysTaskOSHookFunction(ulHook, ulParam1, ulParam2);
}

RTS_RESULT SysTaskOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        SysTaskInstallSignalHandlers();
        break;
    case CH_INIT2: {
        g_pfSysTaskGetIntSetting("Linux.TimeWaitInterval", &g_iSysTaskTimeWaitInterval, 0);
        if (g_iSysTaskTimeWaitInterval) {
            EVENT_CREATE_OPTIONS options{EVENT_CALLBACKS_UNLIMITED, 1};
            g_hSysTaskEvtWakeLatency = EventCreate3(EVT_TASK_WakeLatency, CMPID_SysTask, &options, nullptr);
        }
        g_pfSysTaskGetIntSetting("Linux.SkipLostCycles", &g_iSysTaskSkipLostCycles, 0);
        RTS_I32 iMax = 88;
        g_pfSysTaskGetIntSetting("Linux.MaxOSPriority", &iMax, 88);
        RTS_I32 iSystemMax = sched_get_priority_max(SCHED_FIFO);
        if (iMax > iSystemMax)
            iMax = iSystemMax;
        if (iMax < 49)
            iMax = 49;
        g_ulSysTaskMaxOSPriority = (RTS_UI32)iMax;
        break;
    }
    case CH_INIT_SYSTEM2:
        SysTaskLinuxInitSystem2();
        break;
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
