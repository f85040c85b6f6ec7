// Entry of CmpBlkDrvCom: settings, hooks and the communication task "BlkDrvCom" that drives
// reading, the port machines and writing (or, without the task, the communication cycle).
#include "BlkDrvComInternal.h"
#include "CmpLog.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "ResultCodes.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"BLKDRVCOM_MAX_PORTS", BLKDRVCOM_MAX_PORTS,
     "ports configured beyond the third are not read"},
};

static COMPONENT_INIT_RECORD s_cm;

namespace {

constexpr RTS_UI32 kTaskPriority = 95;
constexpr RTS_UI32 kBusyPollWindowMs = 5001;
constexpr RTS_UI32 kBusySleepMs = 1;
constexpr RTS_UI32 kIdleSleepMs = 20;

const EXPORT_TABLE_ROW s_exports[] = {EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam);

/* Creates and resumes the task; its handle or null. */
RTS_HANDLE StartTask(RTS_RESULT *pResult)
{
    RTS_HANDLE h = SysTaskCreate2("BlkDrvCom", "Communication", TaskBody, nullptr, kTaskPriority, 0, 0, ComTaskException,
                                  pResult);
    if (!RtsHandleValid(h))
        return nullptr;
    g_com.hTask = h;
    SysTaskResume(h);
    return h;
}

RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    g_com.ulLastActivity = SysTimeGetMs();
    while (!pParam->bExit) {
        ComReceiveStep();
        ComPortMachine();
        ComSendStep();
        if (pParam->bExit)
            break;
        const RTS_UI32 idle = static_cast<RTS_UI32>(SysTimeGetMs() - g_com.ulLastActivity);
        SysTaskWaitSleep(pParam->hTask, idle < kBusyPollWindowMs ? kBusySleepMs : kIdleSleepMs);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

void StopTask()
{
    g_com.bRunning = 0;
    if (g_com.hTask != nullptr) {
        SysTaskSetExit(g_com.hTask);
        SysTaskExit(g_com.hTask, 1000);
    }
    g_com.hTask = nullptr;
    /* Replaced tasks: one that faulted waits where it stopped and is ended here. */
    for (RTS_UI32 i = 0; i < g_com.nFaultedTasks; i++)
        SysTaskExit(g_com.faultedTasks[i], 1000);
    g_com.nFaultedTasks = 0;
}

} // namespace

RTS_RESULT ComTaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    /* The handler runs in the faulting thread: a lock it held would block the new task and the
       router's send path for good. */
    ComLeaveIfHeld();
    LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_EXCEPTION, static_cast<RTS_RESULT>(ulException), 2,
           "*EXCEPTION* task=<task>%s</task>, IP=<IP>0x%x</IP>, BP=<BP>0x%x</BP>, SP=<SP>0x%x</SP>", "BlkDrvCom",
           pContext != nullptr ? static_cast<unsigned>(pContext->IP) : 0u,
           pContext != nullptr ? static_cast<unsigned>(pContext->BP) : 0u,
           pContext != nullptr ? static_cast<unsigned>(pContext->SP) : 0u);
    if (!g_com.bRunning || hTask == nullptr || hTask != g_com.hTask)
        return ERR_OK;
    /* The faulted task stays where it stopped (or, if it still runs, ends at its next pass); a
       new one takes over the lines. */
    SysTaskSetExit(hTask);
    if (g_com.nFaultedTasks < sizeof(g_com.faultedTasks) / sizeof(g_com.faultedTasks[0]))
        g_com.faultedTasks[g_com.nFaultedTasks++] = hTask;
    g_com.hTask = nullptr;
    RTS_RESULT r = ERR_OK;
    StartTask(&r);
    return ERR_OK;
}

static RTS_RESULT CmpBlkDrvComImports(void)
{
    g_com.pfGetNodeName = CmpImportOptional<PF_NODE_NAME>(s_cm, "SysTargetGetNodeName");
    return ERR_OK;
}

static RTS_RESULT CmpBlkDrvComHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        g_com.nPorts = 0;
        g_com.bRunning = 0;
        g_com.hTask = nullptr;
        g_com.nFaultedTasks = 0;
        g_com.hLock = nullptr;
        break;
    case CH_INIT2:
        ComReadSettings();
        break;
    case CH_INIT3: {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSemCreate(&r);
        if (!RtsHandleValid(h))
            return r != ERR_OK ? r : ERR_FAILED;
        g_com.hLock = h;
        ComPortMachine();
        return r;
    }
    case CH_INIT_COMM: {
        if (g_com.nPorts == 0)
            break;
        g_com.bRunning = 1;
        RTS_RESULT r = ERR_OK;
        /* Without the task (single-tasking) the communication cycle does the work. */
        StartTask(&r);
        return r;
    }
    case CH_COMM_CYCLE:
        if (g_com.bRunning && g_com.hTask == nullptr && g_com.hLock != nullptr) {
            ComReceiveStep();
            ComSendStep();
            ComPortMachine();
        }
        break;
    case CH_EXIT_COMM:
        StopTask();
        break;
    case CH_EXIT3:
        StopTask();
        if (g_com.hLock != nullptr) {
            ComCloseAll();
            SysSemDelete(g_com.hLock);
        }
        g_com.hLock = nullptr;
        g_com.nPorts = 0;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpBlkDrvCom, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfImports = CmpBlkDrvComImports, .pfHook = CmpBlkDrvComHook);
