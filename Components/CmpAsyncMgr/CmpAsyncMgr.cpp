// Component frame of CmpAsyncMgr: entry, export tables, the hook function (pools, application events,
// stopping the workers, hook jobs after every hook) and the functions for controller application code.
#include "CmpAsyncMgr.h"
#include "AsyncInternal.h"
#include "CmpSettings.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"ASYNC_POOL_RECORDS", ASYNC_POOL_RECORDS,
     "jobs and workers beyond the static pools extend them from the heap"},
};

// Interface for other components; all four AsyncAdd variants are listed here. New rows go before
// EXPORT_TABLE_END, which closes the table.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(AsyncAdd),
    EXPORT_ROW(AsyncAdd2),
    EXPORT_ROW(AsyncAdd3),
    EXPORT_ROW(AsyncAdd4),
    EXPORT_ROW(AsyncRemove),
    EXPORT_ROW(AsyncKill),
    EXPORT_ROW(AsyncRemoveAll),
    EXPORT_ROW(AsyncGetJobReturnValue),
    EXPORT_ROW(AsyncGetNumOfJobs),
    EXPORT_TABLE_END,
};

// Interface for controller application code. It has a single add entry, asyncadd, which always
// goes through AsyncAdd4.
static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(asyncadd),
    APP_EXPORT_ROW(asyncremove),
    APP_EXPORT_ROW(asynckill),
    APP_EXPORT_ROW(asyncremoveall),
    APP_EXPORT_ROW(asyncgetjobreturnvalue),
    APP_EXPORT_ROW(asyncgetnumofjobs),
    EXPORT_TABLE_END,
};

// Setup and teardown are paired by level: pools belong to CH_INIT2 and CH_EXIT2, application
// events to CH_INIT3 and CH_EXIT3. Only the pool and event calls can change the returned result;
// an unhandled hook returns ERR_OK but still reaches AsyncRunHookJobs.
static RTS_RESULT CmpAsyncMgrHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    (void)ulParam1;
    (void)ulParam2;
    RTS_RESULT res = ERR_OK;
    switch (ulHook) {
    case CH_INIT2:
        res = AsyncInitPools();
        break;
    case CH_INIT3:
        res = AsyncOpenAppEvents();
        break;
    case CH_EXIT_TASKS:
        AsyncStopWorkers(nullptr, 1);
        break;
    case CH_EXIT3:
        res = AsyncCloseAppEvents();
        break;
    case CH_EXIT2:
        res = AsyncExitPools();
        break;
    default:
        break;
    }
    /* Hook jobs run after the hook was handled, in the manager's hook thread. */
    AsyncRunHookJobs(ulHook);
    return res;
}

COMPONENT_FRAME(CmpAsyncMgr, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpAsyncMgrHook);

// Inputs and result share one parameter structure: the job handle comes back in the member
// AsyncAdd, the status through the optional pResult. With a null p nothing is done or reported.
extern "C" void asyncadd(asyncadd_struct *p)
{
    if (p == nullptr)
        return;
    ASYNC_TASK_INFO taskInfo;
    void *pTrigger = p->pTrigger;
    // For a task job, priority 0 means "use the configured default". A task with priority 0 gets
    // the value of DefaultTaskPriorityIEC, while one with priority 5 keeps 5 and its structure is
    // passed on directly.
    if (p->ulKind == ASYNCJOB_TASK && pTrigger != nullptr && ((ASYNC_TASK_INFO *)pTrigger)->ulPriority == 0) {
        RTS_I32 prio = ASYNC_DEFAULT_TASK_PRIORITY_IEC;
        SettgGetIntValue("CmpAsyncMgr", "DefaultTaskPriorityIEC", &prio, ASYNC_DEFAULT_TASK_PRIORITY_IEC, 0);
        // The priority is replaced in a local copy, so the application's structure keeps its 0 and
        // a later call with it reads the setting again.
        taskInfo = *(ASYNC_TASK_INFO *)pTrigger;
        taskInfo.ulPriority = (RTS_UI32)prio;
        pTrigger = &taskInfo;
    }
    RTS_HANDLE hJob = RTS_INVALID_HANDLE;
    ASYNC_JOB_DESC desc = {};
    desc.pfJobFunction = p->pfJobFunction;
    desc.pParam = p->pParam;
    desc.pAppParamBlock = p->pAppParamBlock;
    desc.piState = p->piState;
    desc.bAppJob = p->bAppJob;
    desc.ulKind = p->ulKind;
    desc.ulQueueTimeout = p->ulQueueTimeout;
    desc.pTrigger = pTrigger;
    desc.phJob = &hJob;
    /* No application runtime offers the calling application in this system. */
    RTS_RESULT res = AsyncAdd4(&desc, nullptr);
    // With the copy in use, a task handle stored by AsyncAdd4 lands in taskInfo, so it must be
    // carried back to the application's structure.
    if (pTrigger == &taskInfo)
        ((ASYNC_TASK_INFO *)p->pTrigger)->hTask = taskInfo.hTask;
    if (p->pResult != nullptr)
        *p->pResult = res;
    // The handle is handed out only on ERR_OK; any other status yields RTS_INVALID_HANDLE, even if
    // hJob was written.
    p->AsyncAdd = res == ERR_OK ? hJob : RTS_INVALID_HANDLE;
}

extern "C" void asyncremove(asyncremove_struct *p)
{
    if (p != nullptr)
        p->AsyncRemove = AsyncRemove(p->hJob);
}

extern "C" void asynckill(asynckill_struct *p)
{
    if (p != nullptr)
        p->AsyncKill = AsyncKill(p->hJob);
}

extern "C" void asyncremoveall(asyncremoveall_struct *p)
{
    if (p != nullptr)
        p->AsyncRemoveAll = AsyncRemoveAll();
}

extern "C" void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct *p)
{
    // The structure member receives the status of the call; the job's own return value travels
    // through pulReturnValue.
    if (p != nullptr)
        p->AsyncGetJobReturnValue = AsyncGetJobReturnValue(p->hJob, p->pulReturnValue);
}

extern "C" void asyncgetnumofjobs(asyncgetnumofjobs_struct *p)
{
    if (p != nullptr)
        p->AsyncGetNumOfJobs = AsyncGetNumOfJobs(p->piJobs, p->piMaxJobs, p->piWorkers, p->piMaxWorkers);
}
