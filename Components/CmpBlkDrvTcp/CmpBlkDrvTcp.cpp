// Entry of CmpBlkDrvTcp: the component frame, the hooks and the communication task "BlkDrvTcp"
// (or, when the task cannot be created, the same work in the communication cycle).
#include "BlkDrvTcpInternal.h"
#include "ComponentFrame.h"
#include "CmpMemPool.h"
#include "SysCpuHandling.h"
#include "SysTask.h"
#include "ComponentLimits.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
static constexpr RTS_UI32 kMaxSelectWarnings = 5;
/* Server connections when the channel server does not say how many channels it has. */
static constexpr RTS_UI16 kMaxServerConnectionsFallback = 5;

[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpBlkDrvTcp.MaxServerConnections", kMaxServerConnectionsFallback,
     "default: the channel server's channels + 1, without it 5; a further connection is closed at once (logged at debug level)"},
    {"kMaxSelectWarnings", kMaxSelectWarnings,
     "further select failures are not logged"},
    {"CmpBlkDrvTcp.InactivityTimeout", TCP_INACTIVITY_DEFAULT_S,
     "a connection neither receiving nor sending for longer (seconds) is closed with one log line; an accepted one "
     "that has not yet delivered a valid block, after a third of it"},
    {"TCP_MAX_BLOCKS_PER_PASS", TCP_MAX_BLOCKS_PER_PASS,
     "blocks beyond it are delivered by the next pass"},
};

namespace {

COMPONENT_INIT_RECORD s_cm;

typedef RTS_RESULT (*PF_NET_SERVER_GET_MAX_CHANNELS)(RTS_UI16 *pusMaxChannels);

constexpr const char *kTaskName = "BlkDrvTcp";
constexpr RTS_UI32 kTaskPriority = 95;

// Declared ahead because CreateTask passes the handler to the new task and the handler itself
// calls CreateTask.
RTS_RESULT TaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);

// bInitialized is set only after TcpStartup succeeded. With client and server both disabled,
// neither the task nor the cycle does any work.
bool Running() { return g_tcp.bInitialized && (g_tcp.bClient || g_tcp.bServer); }

/* Listening, closing, connect completion and accepting: the part of a pass before the wait. */
void Housekeeping()
{
    TcpListen();
    TcpCloseOne();
    TcpCompleteConnects();
    TcpAccept();
}

// Each round does the housekeeping, collects the sockets to read, waits for data and runs one
// receive pass. No wait here exceeds about 100 ms, so bExit is noticed well within the 1000 ms
// that CH_EXIT_COMM allows.
RTS_RESULT TaskBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        Housekeeping();
        // Built anew each round, since select overwrites the set and connections come and go.
        SOCKET_FD_SET readSet;
        SysSockFdZero(&readSet);
        // Held only while collecting; keeping it during the select would block other users of the
        // pool for the whole wait.
        MemPoolLock(g_tcp.hConnPool);
        for (auto *p = static_cast<TCP_CONNECTION *>(MemPoolGetFirstBlock(g_tcp.hConnPool, nullptr)); p != nullptr;
             p = static_cast<TCP_CONNECTION *>(MemPoolGetNextBlock(g_tcp.hConnPool, p, nullptr))) {
            // Compares the whole state, so an accepted connection marked for closing (1 | 8 = 9)
            // is left out, as is one still connecting (6).
            if (p->ulState == BLKDRV_TCP_STATE_ACCEPTED || p->ulState == BLKDRV_TCP_STATE_CONNECTED)
                SysSockFdInit(p->hSocket, &readSet);
        }
        MemPoolUnlock(g_tcp.hConnPool);
        // There is nothing to select on, so a plain sleep keeps the loop from spinning until a
        // connection appears.
        if (readSet.fd_count == 0) {
            SysTaskWaitSleep(nullptr, 100);
            continue;
        }
        SOCKET_TIMEVAL tv = {0, 100000};
        RTS_I32 nReady = 0;
        RTS_RESULT r = SysSockSelect(0, &readSet, nullptr, nullptr, &tv, &nReady);
        if (r == ERR_SOCK_TIMED_OUT)
            continue;
        if (r != ERR_OK) {
            // The counter is not set back after a success: the sixth failure since CH_INIT is
            // already silent.
            if (g_tcp.nSelectFailures < kMaxSelectWarnings) {
                g_tcp.nSelectFailures++;
                TCP_LOG(LOG_WARNING, r, 23, "CAL_SysSockSelect failed, this may decrease the communication performance");
            }
            SysTaskWaitSleep(nullptr, 20);
            continue;
        }
        r = CorrectAdresses(&readSet);
        // ERR_PENDING gets the shorter pause, other results than ERR_OK the longer one. Without a
        // pause the loop could spin while select keeps reporting the same sockets as readable.
        if (r == ERR_PENDING)
            SysTaskWaitSleep(nullptr, 1);
        else if (r != ERR_OK)
            SysTaskWaitSleep(nullptr, 5);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

bool CreateTask()
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(kTaskName, "Communication", TaskBody, nullptr, kTaskPriority, 0, 0, TaskExceptionHandler, &r);
    if (h == nullptr || h == RTS_INVALID_HANDLE) {
        // Null and the invalid handle both mean failure, but CH_EXIT_COMM tests for
        // RTS_INVALID_HANDLE alone.
        g_tcp.hTask = RTS_INVALID_HANDLE;
        return false;
    }
    // Stored before the resume, so the handle is in place when the body starts to run.
    g_tcp.hTask = h;
    SysTaskResume(h);
    return true;
}

// Logs the registers, or zeros without a context, and starts a fresh task whose handle replaces
// the old one. The connections and settings in g_tcp are kept.
RTS_RESULT TaskExceptionHandler(RTS_HANDLE, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    CPU_CONTEXT c = pContext != nullptr ? *pContext : CPU_CONTEXT{};
    TCP_LOG(LOG_EXCEPTION, ulException, 1, "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>", kTaskName,
            static_cast<unsigned>(c.IP), static_cast<unsigned>(c.BP), static_cast<unsigned>(c.SP));
    if (g_tcp.bMultitasking)
        CreateTask();
    return ERR_OK;
}

// One connection more than the channel server has channels: 8 channels give 9. The import is
// optional, so a missing function or an error leads to the fallback.
RTS_UI16 DefaultMaxServerConnections()
{
    auto pf = CmpImportOptional<PF_NET_SERVER_GET_MAX_CHANNELS>(s_cm, "NetServerGetMaxChannels");
    RTS_UI16 n = 0;
    if (pf != nullptr && pf(&n) == ERR_OK)
        return static_cast<RTS_UI16>(n + 1);
    return kMaxServerConnectionsFallback;
}

} // namespace

// The same work as one task round but without waiting: the null set tells the receive pass that no
// select took place. CH_COMM_CYCLE calls it only when there is no task.
void TcpWorkPass(void)
{
    TcpListen();
    TcpCloseOne();
    TcpAccept();
    TcpCompleteConnects();
    CorrectAdresses(nullptr);
}

extern "C" {

static RTS_RESULT CmpBlkDrvTcpHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        memset(&g_tcp, 0, sizeof(g_tcp));
        // After the memset the handles need their own "none" values, because TcpRelease compares
        // against these and not against zero.
        g_tcp.hConnPool = RTS_INVALID_HANDLE;
        g_tcp.hListenPool = RTS_INVALID_HANDLE;
        g_tcp.hNetwork = ROUTER_INVALID_NETWORK;
        g_tcp.hTask = RTS_INVALID_HANDLE;
        g_tcp.bMultitasking = 1;
        break;
    case CH_INIT3: {
        RTS_RESULT r = TcpStartup(DefaultMaxServerConnections());
        g_tcp.bInitialized = r == ERR_OK;
        return r;
    }
    case CH_INIT_COMM:
        // Clearing the flag hands the work over to CH_COMM_CYCLE.
        if (Running() && g_tcp.bMultitasking && !CreateTask())
            g_tcp.bMultitasking = 0;
        break;
    case CH_EXIT_COMM:
        if (g_tcp.hTask != RTS_INVALID_HANDLE) {
            // Asks the task to leave its loop, then waits for it; it must be gone before CH_EXIT3
            // frees the pools it walks.
            SysTaskSetExit(g_tcp.hTask);
            SysTaskExit(g_tcp.hTask, 1000);
            g_tcp.hTask = RTS_INVALID_HANDLE;
        }
        break;
    case CH_EXIT3:
        // Cleared first, so Running() already refuses further work while the state is released.
        g_tcp.bInitialized = 0;
        TcpRelease();
        break;
    case CH_COMM_CYCLE:
        if (Running() && !g_tcp.bMultitasking)
            TcpWorkPass();
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpBlkDrvTcp, .pCm = &s_cm, .pfHook = CmpBlkDrvTcpHook);

} // extern "C"
