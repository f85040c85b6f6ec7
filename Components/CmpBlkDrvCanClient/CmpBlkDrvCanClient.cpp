// Entry of CmpBlkDrvCanClient: hooks, the task "BlkDrvCanClient" woken by the driver's callback
// event (or, when it cannot run, the communication cycle) and its exception handler.
#include "BlkDrvCanInternal.h"
#include "CmpLog.h"
#include "CmpTiqCallback.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "LogClasses.h"
#include "SysEvent.h"
#include "SysTask.h"

using namespace canclient;


/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpBlkDrvCanClient.NumChannels (CANCLIENT_MAX_CHANNELS)", CANCLIENT_MAX_CHANNELS,
     "a larger value is taken as the bound"},
    {"CANCLIENT_MAX_DATAGRAM", CANCLIENT_MAX_DATAGRAM,
     "a longer datagram is refused when sent and dropped when received"},
    {"CANCLIENT_PEER_TIMEOUT_MS", CANCLIENT_PEER_TIMEOUT_MS,
     "a peer not heard from for that long leaves the peer list (permanent peers stay)"},
    {"CmpBlkDrvCanClient.CycleTimeMs", CANCLIENT_CYCLE_TIME_DEFAULT_MS,
     "the driver task's pause while a channel is busy; taken into 1..CANCLIENT_CYCLE_TIME_MAX_MS"},
    {"CANCLIENT_IDLE_CYCLE_MS", CANCLIENT_IDLE_CYCLE_MS,
     "the driver task's pause while every channel is idle"},
};

namespace {

// Ties the driver to the runtime's hooks and decides who runs the channels. Normally a task of its
// own loops over RunChannels and sleeps on the event hWake, which both the callback Wake and the
// router's Send set. If event, callback or task cannot be created, bSingleTasking hands the same
// work to the communication cycle. A task that raises an exception is replaced by a new one and
// kept in s_faulted until StopTask ends it.
constexpr RTS_UI32 kTaskExitTimeoutMs = 5000;
constexpr RTS_UI32 kMaxWaitMs = 100;

const EXPORT_TABLE_ROW s_exports[] = {EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

/* Tasks that raised an exception and were replaced: ended with the driver. */
RTS_HANDLE s_faulted[4];
RTS_UI32 s_nFaulted = 0;

void LogError(const char *pszText)
{
    LogAdd(nullptr, CMPID_CmpBlkDrvCanClient, LOG_ERROR, ERR_FAILED, 0, "%s", pszText);
}

// Runs when CANCLIENT_EVENT is posted and cuts the task's wait short, so frames are handled
// without waiting for the pause to end.
RTS_UINTPTR Wake(RTS_UI32, RTS_UI16, void *)
{
    RTS_HANDLE h = g_can.hWake;
    if (h != nullptr)
        SysEventSet(h);
    return 0;
}

RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        RTS_UI32 wait = RunChannels();
        // Tested again because the exit request may come during the pass; the task then ends
        // without another wait.
        if (pParam->bExit)
            break;
        // The pause is a time limit, not a fixed sleep: Send, Wake and StopTask end it early by
        // setting the event.
        SysEventWait(g_can.hWake, wait < kMaxWaitMs ? wait : kMaxWaitMs);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

// Declared ahead because CreateTask installs this handler and the handler in turn calls
// CreateTask.
RTS_RESULT TaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);

// Creates and starts the task. The result is a valid handle or null, so callers need no
// RtsHandleValid; a task that cannot be resumed is removed again.
RTS_HANDLE CreateTask(RTS_RESULT *pResult)
{
    RTS_HANDLE h = SysTaskCreate2("BlkDrvCanClient", "Communication", TaskBody, nullptr,
                                  static_cast<RTS_UI32>(g_can.iTaskPrio), 0, 0, TaskException, pResult);
    if (!RtsHandleValid(h))
        return nullptr;
    if (SysTaskResume(h) != ERR_OK) {
        SysTaskExit(h, 0);
        return nullptr;
    }
    return h;
}

// Also cleans up after a partly failed StartTask, hence the null tests. The order matters: the
// tasks end first because they wait on hWake, then the callback goes because Wake sets it, and the
// event is deleted last.
void StopTask()
{
    if (g_can.hTask != nullptr) {
        SysTaskSetExit(g_can.hTask);
        // Wakes the task after the exit flag is set, so that it sees the flag at once instead of
        // after its pause.
        if (g_can.hWake != nullptr)
            SysEventSet(g_can.hWake);
        SysTaskExit(g_can.hTask, kTaskExitTimeoutMs);
    }
    g_can.hTask = nullptr;
    for (RTS_UI32 i = 0; i < s_nFaulted; i++)
        SysTaskExit(s_faulted[i], kTaskExitTimeoutMs);
    s_nFaulted = 0;
    if (g_can.hCallback != nullptr)
        CB_UnregisterCallback(g_can.hCallback);
    g_can.hCallback = nullptr;
    if (g_can.hWake != nullptr)
        SysEventDelete(g_can.hWake);
    g_can.hWake = nullptr;
}

/* Starts the task; on any failure runs single-tasking from the communication cycle. */
void StartTask()
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hWake = SysEventCreate(nullptr, &r);
    if (!RtsHandleValid(hWake)) {
        LogError("Blockdriver Can: Could not create the can signal. Running in singletasking mode");
        g_can.bSingleTasking = true;
        return;
    }
    g_can.hWake = hWake;
    RTS_I16 sr = 0;
    g_can.hCallback = CB_RegisterCallback(Wake, CB_SPEC(CANCLIENT_EVENT, 0xFFFF, CB_ANY_CLASS), &sr);
    if (g_can.hCallback == nullptr) {
        LogError("Blockdriver Can: Could not create callback. Running in singletasking mode");
        // Removes the event again, so hWake is null in single-tasking mode and Send skips the
        // signal.
        StopTask();
        g_can.bSingleTasking = true;
        return;
    }
    g_can.hTask = CreateTask(&r);
    if (g_can.hTask == nullptr) {
        LogError("Blockdriver Can: Could not create the communication thread. Running in singletasking mode");
        StopTask();
        g_can.bSingleTasking = true;
    }
}

RTS_RESULT TaskException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    /* The handler runs in the faulting thread: a lock it held would block the router's sends. */
    LeaveIfHeld();
    LogAdd(nullptr, CMPID_CmpBlkDrvCanClient, LOG_EXCEPTION, static_cast<RTS_RESULT>(ulException), 0,
           "*EXCEPTION* task=<task>%s</task>, IP=<IP>0x%x</IP>, BP=<BP>0x%x</BP>, SP=<SP>0x%x</SP>", "BlkDrvCanClient",
           pContext != nullptr ? static_cast<unsigned>(pContext->IP) : 0u,
           pContext != nullptr ? static_cast<unsigned>(pContext->BP) : 0u,
           pContext != nullptr ? static_cast<unsigned>(pContext->SP) : 0u);
    // Only the current task is replaced, and only while the driver runs. During shutdown bRunning
    // is already 0, so no new task appears behind StopTask.
    if (!g_can.bRunning || hTask == nullptr || hTask != g_can.hTask)
        return ERR_OK;
    SysTaskSetExit(hTask);
    // The table has room for four handles. When it is full the handle is not stored, but the
    // replacement is created all the same.
    if (s_nFaulted < sizeof(s_faulted) / sizeof(s_faulted[0]))
        s_faulted[s_nFaulted++] = hTask;
    RTS_RESULT r = ERR_OK;
    // The new task takes over the existing event and callback, which were not touched by the
    // exception.
    g_can.hTask = CreateTask(&r);
    if (g_can.hTask == nullptr)
        g_can.bSingleTasking = true;
    return ERR_OK;
}

} // namespace

extern "C" {

static RTS_RESULT CmpBlkDrvCanClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        return Configure();
    case CH_INIT_COMM:
        // After a failed Configure or without channels bRunning stays unset, so neither the task
        // nor the communication cycle does any work.
        if (g_can.error != ERR_OK || g_can.nChannels == 0)
            break;
        // Opened before the task exists, so nothing else runs the channels at this time. A net
        // that fails here is tried again by RunChannel.
        OpenChannels();
        g_can.bRunning = true;
        g_can.bSingleTasking = false;
        StartTask();
        break;
    case CH_COMM_CYCLE:
        if (g_can.bRunning && g_can.bSingleTasking)
            RunChannels();
        break;
    case CH_EXIT_COMM:
        // Cleared before StopTask, so that an exception during the stop does not start a
        // replacement task.
        g_can.bRunning = false;
        StopTask();
        // Follows StopTask because CloseChannels deletes receivers and handles that a running pass
        // would still use.
        if (g_can.pChannels != nullptr)
            CloseChannels();
        break;
    case CH_EXIT3:
        Release();
        break;
    default:
        break;
    }
    // Configure's result stays in g_can.error, so the later hooks report it as well.
    return g_can.error;
}

COMPONENT_FRAME(CmpBlkDrvCanClient, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpBlkDrvCanClientHook);

} // extern "C"
