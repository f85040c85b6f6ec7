// Component frame of CmpAsyncMgr: entry, export tables, the hook function (pools, application events,
// stopping the workers, hook jobs after every hook) and the functions for controller application code.
#include "CmpAsyncMgr.h"
#include "AsyncInternal.h"
#include "CmpSettings.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

extern "C" RTS_RESULT CmpAsyncMgr__ExportFunctions(void);
extern "C" RTS_RESULT CmpAsyncMgr__ImportFunctions(void);
extern "C" RTS_UI32 CmpAsyncMgr__GetVersion(void);
extern "C" RTS_RESULT CmpAsyncMgr__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)AsyncAdd, "AsyncAdd", 0, 0},
    {(void *)AsyncAdd2, "AsyncAdd2", 0, 0},
    {(void *)AsyncAdd3, "AsyncAdd3", 0, 0},
    {(void *)AsyncAdd4, "AsyncAdd4", 0, 0},
    {(void *)AsyncRemove, "AsyncRemove", 0, 0},
    {(void *)AsyncKill, "AsyncKill", 0, 0},
    {(void *)AsyncRemoveAll, "AsyncRemoveAll", 0, 0},
    {(void *)AsyncGetJobReturnValue, "AsyncGetJobReturnValue", 0, 0},
    {(void *)AsyncGetNumOfJobs, "AsyncGetNumOfJobs", 0, 0},
    {nullptr, nullptr, 0, 0},
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    {(void *)asyncadd, "asyncadd", 0, 0x03051100},
    {(void *)asyncremove, "asyncremove", 0, 0x03051100},
    {(void *)asynckill, "asynckill", 0, 0x03051100},
    {(void *)asyncremoveall, "asyncremoveall", 0, 0x03051100},
    {(void *)asyncgetjobreturnvalue, "asyncgetjobreturnvalue", 0, 0x03051100},
    {(void *)asyncgetnumofjobs, "asyncgetnumofjobs", 0, 0x03051100},
    {nullptr, nullptr, 0, 0},
};

extern "C" RTS_RESULT CmpAsyncMgr__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_CmpAsyncMgr;
    p->pfExportFunctions = CmpAsyncMgr__ExportFunctions;
    p->pfImportFunctions = CmpAsyncMgr__ImportFunctions;
    p->pfGetVersion = CmpAsyncMgr__GetVersion;
    p->pfHookFunction = CmpAsyncMgr__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT CmpAsyncMgr__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_CmpAsyncMgr);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_CmpAsyncMgr);
}

extern "C" RTS_RESULT CmpAsyncMgr__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 CmpAsyncMgr__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT CmpAsyncMgr__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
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

extern "C" void asyncadd(asyncadd_struct *p)
{
    if (p == nullptr)
        return;
    ASYNC_TASK_INFO taskInfo;
    void *pTrigger = p->pTrigger;
    if (p->ulKind == ASYNCJOB_TASK && pTrigger != nullptr && ((ASYNC_TASK_INFO *)pTrigger)->ulPriority == 0) {
        RTS_I32 prio = ASYNC_DEFAULT_TASK_PRIORITY_IEC;
        SettgGetIntValue("CmpAsyncMgr", "DefaultTaskPriorityIEC", &prio, ASYNC_DEFAULT_TASK_PRIORITY_IEC, 0);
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
    if (pTrigger == &taskInfo)
        ((ASYNC_TASK_INFO *)p->pTrigger)->hTask = taskInfo.hTask;
    if (p->pResult != nullptr)
        *p->pResult = res;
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
    if (p != nullptr)
        p->AsyncGetJobReturnValue = AsyncGetJobReturnValue(p->hJob, p->pulReturnValue);
}

extern "C" void asyncgetnumofjobs(asyncgetnumofjobs_struct *p)
{
    if (p != nullptr)
        p->AsyncGetNumOfJobs = AsyncGetNumOfJobs(p->piJobs, p->piMaxJobs, p->piWorkers, p->piMaxWorkers);
}
