// The handler's connection life cycle: Connect and Disconnect, the reconnect and keep-alive tasks,
// one connect cycle (open, login, symbols, project check), the reset of a connection and the device
// operations. It stands on the online access (KelvorinthOnlineAccess.cpp) and drives the parts
// the connection carries: symbols, variable lists, the watch and the service queue.
#include "Kelvorinth.h"
#include "KelvorinthConnectionFactory.h"
#include "CmpKelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"
#include "ComponentFrame.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

// Stands for "no limit" in time values. The configuration reader stores the same pattern for a
// time of -1, so both sides have to agree on it.
constexpr RTS_UI64 kAllBits = ~static_cast<RTS_UI64>(0);
constexpr RTS_UI32 kTaskPriority = 128;

// Errors that another attempt with the same credentials would not cure. They lead to
// STATE_PLC_CONFIG_ERROR, which ends the reconnect task instead of repeating the login at each
// interval.
bool IsConnectStopError(RTS_I64 e) { return e == RESULT_LOGIN_INVALID_CREDENTIALS || e == RESULT_LOGIN_NO_USER_MANAGEMENT; }

/* Login result of the connection -> handler result. */
RTS_INTPTR MapLoginResult(long l)
{
    // Two of the results, those for -548 and -550, are the ones IsConnectStopError knows, so a
    // change here also changes when reconnecting stops. A code that is not listed counts as an
    // invalid user.
    switch (l) {
    case 0:
        return RESULT_OK;
    case -301:
        return RESULT_COMM_ERROR;
    case -547:
        return RESULT_LOGIN_547;
    case -548:
        return RESULT_LOGIN_INVALID_CREDENTIALS;
    case -550:
        return RESULT_LOGIN_NO_USER_MANAGEMENT;
    case -551:
        return RESULT_LOGIN_ACTIVATE_USER_MANAGEMENT;
    case -552:
        return RESULT_LOGIN_PASSWORD_POLICY;
    default:
        return RESULT_INVALID_USER;
    }
}

// Used just for the log line in Connect.
const char *InterfaceName(RTS_UI32 it)
{
    switch (it) {
    case IT_GATEWAY3:
        return "IT_GATEWAY3";
    case IT_SIMULATION3:
        return "IT_SIMULATION3";
    case IT_YOVA3:
        return "IT_YOVA3";
    default:
        return "?";
    }
}

const char *CycleStateName(RTS_I32 st)
{
    // The caller passes one of four states, so the default branch stands for
    // STATE_PLC_CONFIG_ERROR.
    switch (st) {
    case STATE_PLC_NOT_CONNECTED:
        return "STATE_PLC_NOT_CONNECTED";
    case STATE_NO_SYMBOLS:
        return "STATE_NO_SYMBOLS";
    case STATE_PLC_CONNECT_ERROR:
        return "STATE_PLC_CONNECT_ERROR";
    default:
        return "STATE_PLC_CONFIG_ERROR";
    }
}

bool StopsReconnecting(RTS_I32 st)
{
    // STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECT_ERROR, STATE_NO_SYMBOLS and
    // STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED are absent on purpose of the loop: they call for
    // another cycle.
    return st == STATE_RUNNING || st == STATE_TERMINATE || st == STATE_DISCONNECT || st == STATE_PLC_CONFIG_ERROR;
}

unsigned TaskId(RTS_HANDLE hTask) { return static_cast<unsigned>(SysTaskGetOSHandle(hTask)); }

unsigned CurrentTaskId()
{
    RTS_UI64 ul = 0;
    SysTaskGetCurrentOSHandle(&ul);
    return static_cast<unsigned>(ul);
}

/* Credentials never stay in memory longer than the step that needs them. */
void WipeCredentials(char *pszUser, char *pszPassword)
{
    // explicit_bzero is not dropped by the optimiser, as a memset on a buffer that is no longer
    // read may be. Both buffers must have the full KELV_CREDENTIAL_BUFFER_SIZE, since the size is
    // not passed.
    explicit_bzero(pszUser, KELV_CREDENTIAL_BUFFER_SIZE);
    explicit_bzero(pszPassword, KELV_CREDENTIAL_BUFFER_SIZE);
}

} // namespace

/* ---------------------------------------------------------------- Connect, Disconnect */

RTS_INTPTR CKelvorinth::Connect(RTS_UI64 ulTimeout, CKelvorinthCallback *pStateChangedCallback, RTS_UI32 bLoadSymbols)
{
    // Connect checks the preconditions, makes sure a connection object exists and then either runs
    // one cycle in the calling task or starts the reconnect task and polls the state. Its result
    // is derived from the state reached at the end, not from a return value of the cycle.
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: ->Connect(ulTimeout=%ld, pStateChangedCallback=%p)", static_cast<long>(ulTimeout),
              static_cast<void *>(pStateChangedCallback));
    if (CmpKelvorinthGetState() != CMPKELVORINTH_STATE_RUNNING) {
        LogPrintf(LOG_ERROR, 1, "CKelvorinth: <-Connect(lResult=%ld)", static_cast<long>(RESULT_COMPONENT_NOT_RUNNING));
        return RESULT_COMPONENT_NOT_RUNNING;
    }
    // Logged once, then again after GetConfig has handed out the handler's own record.
    if (!m_bConfigLogged) {
        LogConfig();
        m_bConfigLogged = 1;
    }
    PlcConfig *c = m_pPlcConfig;
    if (c == nullptr || c->it == IT_INVALID || m_lState == STATE_NO_CONFIGURATION) {
        LogPrintf(LOG_DEBUG, 1, "CKelvorinth: <-Connect(lResult=%ld)", static_cast<long>(RESULT_NO_CONFIGURATION));
        return RESULT_NO_CONFIGURATION;
    }
    if (!c->bActive) {
        LogPrintf(LOG_DEBUG, 1, "CKelvorinth: <-Connect(lResult=%ld)", static_cast<long>(RESULT_NOT_ACTIVE));
        return RESULT_NOT_ACTIVE;
    }
    RTS_I32 st = m_lState;
    if (st == STATE_RUNNING || (st == STATE_PLC_CONNECTED && m_bConnectOnly))
        return RESULT_OK;
    // Cycle() is above 0 while the reconnect task is in its loop and 0 once it has left it. A
    // working task refuses the request; one that has finished is collected here, so that a
    // connect-only request can start over.
    if (m_bConnectOnly) {
        if (m_Reconnect.Cycle() > 0)
            return RESULT_CONNECT_IN_PROGRESS;
        if (m_Reconnect.Exists())
            TerminateReconnectThread();
    }
    // Either side can ask for a synchronous connect: the caller with a timeout of all bits, or the
    // configuration with an unlimited reconnect time, which is "reconnecttime" -1 in the file.
    const bool bSync = ulTimeout == kAllBits || c->ulReconnectTime == kAllBits;
    /* A task that has finished its loop is collected by StartReconnectThread; only a working one
       refuses the request. */
    if (!bSync && m_Reconnect.Exists() && m_Reconnect.Cycle() > 0)
        return RESULT_CONNECT_IN_PROGRESS;

    // Held until the result is known, so each return below has to leave it. Disconnect, called
    // further down, enters the same semaphore again from this task.
    SysSemEnter(m_hsemConnect);
    m_bClientInfoLocked = 1;
    // A connect-only request leaves the symbol setting of the handler unchanged.
    if (!m_bConnectOnly)
        m_bLoadSymbols = bLoadSymbols;
    // Must come before the connection object is used again: a task given up earlier may still be
    // inside one of its calls.
    if (!CollectAbandonedTasks(false)) {
        LogPrintf(LOG_ERROR, 1, "CKelvorinth: Connect: a task of the previous connection has not ended yet");
        SysSemLeave(m_hsemConnect);
        return RESULT_CONNECT_IN_PROGRESS;
    }
    // An earlier success whose state has since been lost, as a running connection has already
    // returned above. Disconnect can free the object, which the next step then creates anew, and
    // it can leave STATE_DISCONNECT behind, which SetStateNotConnected replaces before the cycle
    // starts.
    if (m_pplccom != nullptr && m_bConnected)
        Disconnect();
    // An object left by a failed attempt is used again. If none can be created, just the refused
    // kind gets its own error line, but the call fails in either case.
    if (m_pplccom == nullptr) {
        KelvConnectionKind kind = KELV_CONNECTION_UNKNOWN;
        CPLCComBase *p = KelvorinthCreateConnection(this, c->it, &kind);
        if (p != nullptr)
            LogPrintf(LOG_INFO, 0, "CKelvorinth: Interface: %s used", InterfaceName(c->it));
        else if (kind == KELV_CONNECTION_REFUSED)
            LogPrintf(LOG_ERROR, 1, "CKelvorinth::Connect(): Interface not supported by 64bit Kelvorinth");
        m_pplccom = p;
    }
    if (m_pplccom == nullptr) {
        SysSemLeave(m_hsemConnect);
        return RESULT_NO_CONNECTION_OBJECT;
    }
    // The object can exist and still be unusable, for example because its library was not found.
    // This is tested before a task is started on it.
    RTS_I32 iStatus = m_pplccom->GetInitStatus();
    if (iStatus != PLCCOMSTATUS_OK) {
        switch (iStatus) {
        case PLCCOMSTATUS_NOT_SUPPORTED:
            LogPrintf(LOG_ERROR, 1, "CKelvorinth::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NOT_SUPPORTED");
            break;
        case PLCCOMSTATUS_NO_DLL_FOUND:
            LogPrintf(LOG_ERROR, 1, "CKelvorinth::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NO_DLL_FOUND");
            break;
        case PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE:
            LogPrintf(LOG_ERROR, 1,
                      "CKelvorinth::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE");
            break;
        default:
            LogPrintf(LOG_ERROR, 1, "CKelvorinth::Connect(): Init of PLCCOM object failed with status %d", iStatus);
            break;
        }
        SysSemLeave(m_hsemConnect);
        return RESULT_INIT_FAILED;
    }
    // A null callback does not remove one that is already registered; Disconnect is what clears
    // it.
    if (pStateChangedCallback != nullptr || m_pCallback == nullptr)
        m_pCallback = pStateChangedCallback;
    if (!RtsHandleValid(m_hsemVarListTable))
        m_hsemVarListTable = SysSemCreate(nullptr);
    SetStateNotConnected();

    // One attempt in the calling task, without a retry and without falling back to offline
    // symbols.
    if (bSync) {
        LogPrintf(LOG_DEBUG, 0, "CKelvorinth: Connect: try a synchronous connect...");
        m_bOfflineSymbolsFallback = 0;
        ReconnectCycle();
    } else {
        RTS_UI64 ulWait = c->ulWaitTime;
        bool bWaitForFirstConnect = true;
        const RTS_UI32 ulStart = SysTimeGetMs();
        // Loading symbols offline is allowed just if symbols are wanted at all. ReconnectCycle
        // clears the flag after the first use, so the fallback happens once per Connect.
        m_bOfflineSymbolsFallback = m_bLoadSymbols;
        if (ulTimeout == KELV_CONNECT_ASYNC_NO_WAIT)
            bWaitForFirstConnect = false;
        else if (ulTimeout != 0)
            ulWait = ulTimeout;
        LogPrintf(LOG_DEBUG, 0, "CKelvorinth: StartWaitConnect: ulWaitTime = %ld ms, bWaitForFirstConnect = %d",
                  static_cast<long>(ulWait), bWaitForFirstConnect ? 1 : 0);
        StartReconnectThread();
        // Polls the state every 100 ms while the reconnect task does the work. Running out of time
        // does not stop that task: it goes on trying after Connect has returned.
        for (;;) {
            st = m_lState;
            if (st == STATE_RUNNING || st == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED)
                break;
            // Unsigned 32-bit subtraction stays right when the millisecond counter wraps: a start
            // at 0xFFFFFF00 and a current value of 0x00000100 give 0x200, that is 512 ms.
            const RTS_UI32 ulElapsed = SysTimeGetMs() - ulStart;
            // The first cycle may overrun the limit. With a limit of 3000 ms and a first cycle of
            // 5000 ms, the wait ends after about 5000 ms, when Cycle() is no longer 1, so the
            // caller gets the outcome of a complete attempt.
            if (ulWait != kAllBits && ulElapsed >= ulWait && !(bWaitForFirstConnect && m_Reconnect.Cycle() == 1))
                break;
            // A connect-only request gets a single cycle. STATE_DISCONNECT comes from a Disconnect
            // in another task, which sets it before asking for the semaphore held here; without
            // this test that Disconnect would have to sit out the whole wait.
            if ((m_bConnectOnly && m_Reconnect.Cycle() != 1) || st == STATE_NO_SYMBOLS || st == STATE_TERMINATE ||
                st == STATE_DISCONNECT)
                break;
            if (m_pplccom == nullptr)
                break;
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
        }
        LogPrintf(LOG_DEBUG, 0, "CKelvorinth: EndWaitConnect: ulDuration = %ld ms",
                  static_cast<long>(static_cast<RTS_UI32>(SysTimeGetMs() - ulStart)));
    }

    RTS_INTPTR lResult;
    st = m_lState;
    // m_bConnected is set just for a real connection. Symbols loaded offline have a result of
    // their own and do not set it, so a later Connect does not call Disconnect on their account.
    if (st == STATE_RUNNING || (st == STATE_PLC_CONNECTED && m_bConnectOnly)) {
        lResult = RESULT_OK;
        m_bConnected = 1;
    } else if (st == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED) {
        lResult = RESULT_OFFLINE_SYMBOLS;
    } else {
        lResult = static_cast<RTS_INTPTR>(GetLastConnectError());
    }
    SysSemLeave(m_hsemConnect);
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-Connect(lResult=%ld)", static_cast<long>(lResult));
    return lResult;
}

RTS_INTPTR CKelvorinth::Disconnect()
{
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: ->Disconnect()");
    /* Before the lock: a waiting Connect and the running tasks see it and end. */
    SetState(STATE_DISCONNECT);
    SysSemEnter(m_hsemConnect);
    // Set a second time because a Connect that held the semaphore may have changed the state after
    // the first call.
    SetState(STATE_DISCONNECT);
    RTS_INTPTR lResult;
    // Read before the collection, because collecting the last given-up task can also dispose of
    // the connection it was using. The branch below then reports success although there is nothing
    // left to close.
    const bool bHadAbandoned = m_bConnectionAbandoned != 0;
    if (!CollectAbandonedTasks(false)) {
        /* An earlier Disconnect gave up a task that is still inside a call of the connection. */
        lResult = RESULT_COMM_ERROR;
    } else if (bHadAbandoned) {
        lResult = RESULT_OK; /* the connection left by that Disconnect is gone now */
    } else if (m_pplccom != nullptr) {
        LogPrintf(LOG_DEBUG, 0, "CKelvorinth: Disconnect");
        LogPrintf(LOG_INFO, 0, "CKelvorinth: State=STATE_DISCONNECT");
        m_bConnected = 0;
        // The reconnect task must end before the reset, since it opens and resets the connection
        // itself. If it could not be ended in order, the reset is left out and the call reports
        // RESULT_COMM_ERROR.
        RTS_INTPTR r = TerminateReconnectThread();
        if (r == RESULT_OK)
            ResetConnection(1);
        m_bKeepAliveActive = 0;
        m_pCallback = nullptr;
        if (HasAbandonedTasks()) {
            /* A given-up task may still use the connection and the list lock: both stay until it
               has ended (collected by the next Connect, Disconnect or the destructor). */
            m_bConnectionAbandoned = 1;
        } else {
            FreeConnection();
        }
        lResult = r != RESULT_OK ? RESULT_COMM_ERROR : RESULT_OK;
    } else {
        // Nothing was connected, so there was nothing to close.
        lResult = RESULT_FAILED;
    }
    SysSemLeave(m_hsemConnect);
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-Disconnect(lResult=%ld)", static_cast<long>(lResult));
    return lResult;
}

RTS_I64 CKelvorinth::GetLastConnectError() { return m_lLastConnectError; }

// Counts from 1 while the reconnect task works and is 0 once it has finished.
RTS_I32 CKelvorinth::GetReconnectCycle() { return m_Reconnect.Cycle(); }

/* ---------------------------------------------------------------- tasks */

RTS_RESULT CKelvorinth::ReconnectThread(TASK_BODY_PARAM *pParam)
{
    // The task repeats cycles until one succeeds, the state forbids another, the task is told to
    // exit, or a connect-only request has had its single try. Success is recognised by
    // STATE_RUNNING, not by the result of ReconnectCycle.
    auto *self = static_cast<CKelvorinth *>(pParam->pParam);
    SysTaskEnter(pParam->hTask);
    // A value above 0 marks the task as working, which makes Connect answer
    // RESULT_CONNECT_IN_PROGRESS. The value 1 also lets a waiting Connect recognise the first
    // cycle.
    self->m_Reconnect.SetCycle(1);
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: ReconnectThread (Id = 0x%X) started", CurrentTaskId());
    for (;;) {
        const RTS_UI32 ulStart = SysTimeGetMs();
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: Reconnect cycle begin...", self->m_Reconnect.Cycle());
        const RTS_I32 st = self->m_lState;
        // What a failed cycle left behind is closed first. The argument 0 lets variable lists
        // marked to survive stay inactive, and ReconnectCycle starts them again once the
        // connection runs.
        if (st == STATE_PLC_NOT_CONNECTED || st == STATE_NO_SYMBOLS || st == STATE_PLC_CONNECT_ERROR ||
            st == STATE_PLC_CONFIG_ERROR) {
            self->LogPrintf(LOG_DEBUG, 0, "CKelvorinth: ReconnectThread: starts with %s: close channel ...",
                            CycleStateName(st));
            self->ResetConnection(0);
        }
        // The last error of an earlier attempt decides. After refused credentials no further login
        // is tried, and the configuration error state ends the loop just below.
        if (IsConnectStopError(self->GetLastConnectError()))
            self->SetState(STATE_PLC_CONFIG_ERROR);
        else
            self->ReconnectCycle();
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: Reconnect cycle end", self->m_Reconnect.Cycle());
        // Counted before the tests for leaving, so a waiting Connect learns that the first attempt
        // is over even if the loop goes on.
        self->m_Reconnect.NextCycle();
        if (pParam->bExit || StopsReconnecting(self->m_lState) || self->m_bConnectOnly)
            break;
        // Gets the time at which the cycle began, not the time at which it ended.
        self->WaitWithAbort(pParam, &self->m_pPlcConfig->ulReconnectTime, ulStart, 100);
        // Tested again, because Disconnect may have set its state during the wait; without this,
        // one more cycle would open the channel again.
        if (pParam->bExit || StopsReconnecting(self->m_lState))
            break;
    }
    switch (self->m_lState) {
    case STATE_RUNNING:
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: ReconnectThread ends with STATE_RUNNING");
        break;
    case STATE_TERMINATE:
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: ReconnectThread() ends with STATE_TERMINATE");
        break;
    case STATE_PLC_CONNECTED:
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: ReconnectThread() ends with STATE_PLC_CONNECTED");
        break;
    case STATE_DISCONNECT:
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: ReconnectThread() ends with STATE_DISCONNECT");
        break;
    case STATE_PLC_NOT_CONNECTED:
        self->LogPrintf(LOG_INFO, 0, "CKelvorinth: ReconnectThread() ends with STATE_PLC_NOT_CONNECTED");
        break;
    default:
        break;
    }
    // From here on Connect regards the task as finished, and StartReconnectThread may collect it.
    // So this comes after the last work on the connection and the state.
    self->m_Reconnect.SetCycle(0);
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: ReconnectThread (Id = 0x%X) terminates", CurrentTaskId());
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

RTS_INTPTR CKelvorinth::CreateKeepAliveThread()
{
    // Each successful cycle calls this, and a valid handle means that the task is already there.
    if (RtsHandleValid(m_hKeepAliveThread))
        return RESULT_OK;
    char szName[256] = {0};
    if (GetName() != nullptr)
        snprintf(szName, sizeof(szName), "%s_KeepAliveThread", GetName());
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate(szName, KeepAliveThread, this, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h) || r != ERR_OK)
        return RESULT_FAILED;
    m_hKeepAliveThread = h;
    /* Before the task runs, so that its first tick already sees it. */
    m_bKeepAliveActive = m_bSendKeepAlive;
    // The task starts to run just here, so the handle and the flag above are in place before its
    // first pass.
    SysTaskResume(h);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::DeleteKeepAliveThread()
{
    RTS_HANDLE h = m_hKeepAliveThread;
    if (!RtsHandleValid(h))
        return RESULT_OK;
    // The handle is taken out of the member before the wait, so CreateKeepAliveThread no longer
    // sees the ending task as present. The id is read beforehand too, as the handle may be of no
    // use once the task has stopped.
    m_bKeepAliveActive = 0;
    m_hKeepAliveThread = RTS_INVALID_HANDLE;
    const unsigned id = TaskId(h);
    if (!StopTask(h, ExitTimeout(8000))) {
        LogPrintf(LOG_ERROR, 1,
                  "CKelvorinth::DeleteKeepAliveThread(): Exit KeepAliveThread failed, please check the timeout settings");
        LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth::DeleteKeepAliveThread(): KeepAliveThread (Id = 0x%X) killed", id);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

RTS_RESULT CKelvorinth::KeepAliveThread(TASK_BODY_PARAM *pParam)
{
    auto *self = static_cast<CKelvorinth *>(pParam->pParam);
    SysTaskEnter(pParam->hTask);
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: KeepAliveThread (Id = 0x%X) started", CurrentTaskId());
    RTS_UI32 ulPeriodicTick = 0;
    RTS_UI32 ulKeepAliveTick = 0;
    // Each pass runs the periodic check and, on every few passes, tests the connection. The state
    // is read again after each longer step, because the connection may have been lost or closed
    // meanwhile. The task ends by itself as soon as the state is not STATE_RUNNING.
    while (!pParam->bExit && self->m_lState == STATE_RUNNING) {
        const RTS_UI32 ulStart = SysTimeGetMs();
        self->PeriodicCheck(pParam, ulPeriodicTick);
        ulPeriodicTick++;
        if (pParam->bExit || self->m_lState != STATE_RUNNING)
            break;
        // The test runs when the counter is 0. The counter goes back to 0 once it exceeds the
        // divider, so the period is the divider plus one: with 4 the counter runs 0, 1, 2, 3, 4
        // and the test comes on every fifth pass; with 0 it comes on each pass.
        if (self->m_bKeepAliveActive && ulKeepAliveTick == 0) {
            RTS_INTPTR r = self->EnterOnlineAccessWithStateCheck(0);
            if (r == RESULT_OK) {
                // With symbols loaded the project ids are compared, which also reveals a changed
                // project; without them a plain connection test has to do.
                long c = self->m_bSymbolsLoaded ? self->m_pplccom->CheckProjectIds() : self->m_pplccom->CheckConnection();
                c = self->CheckResult(c);
                // Left before StartReconnect, as in GetDeviceInfo and RenameDevice, because the
                // reset that belongs to a reconnect asks for the online access itself.
                self->LeaveOnlineAccess();
                if (c != 0)
                    self->StartReconnect(c);
            } else {
                self->LogPrintf(LOG_ERROR, 1, "CKelvorinth: KeepAliveThread: EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
                                static_cast<long>(r));
            }
        }
        ulKeepAliveTick++;
        if (pParam->bExit || self->m_lState != STATE_RUNNING)
            break;
        self->WaitWithAbort(pParam, self->m_Watch.TickAddress(), ulStart, 200);
        if (ulKeepAliveTick > self->m_Watch.KeepAliveDivider())
            ulKeepAliveTick = 0;
        if (ulPeriodicTick > self->m_Watch.PeriodicDivider())
            ulPeriodicTick = 0;
    }
    self->LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth: KeepAliveThread (Id = 0x%X) terminates", CurrentTaskId());
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

/* ---------------------------------------------------------------- one connect cycle */

RTS_INTPTR CKelvorinth::ReconnectCycle()
{
    // One attempt, driven by the state: not connected leads to opening the channel, connected
    // leads to loading and checking the symbols. A successful open falls through to the second
    // part, so one call can go all the way to STATE_RUNNING. It runs in the reconnect task or, for
    // a synchronous connect, in the task that called Connect.
    const int n = m_Reconnect.Cycle();
    // Offline symbols were a stopgap. The reset drops them and sets STATE_PLC_NOT_CONNECTED, so
    // the block below tries the channel again in this same call.
    if (m_lState == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED)
        ResetConnection(1);
    if (m_lState == STATE_PLC_NOT_CONNECTED) {
        LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_PLC_NOT_CONNECTED: tries to open channel...", n);
        RTS_INTPTR r = ConnectPlc();
        // Returns RESULT_OK although no channel is open; the state tells the difference. It is not
        // one of the states that stop reconnecting, so the task keeps trying for a real
        // connection.
        if (r != RESULT_OK && m_bOfflineSymbolsFallback && LoadSymbolsOffline() == RESULT_OK) {
            m_bOfflineSymbolsFallback = 0;
            LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: FAILED! Symbols were loaded offline", n);
            SetState(STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED);
            return RESULT_OK;
        }
        if (r != RESULT_OK) {
            LogPrintf(LOG_ERROR, 0, "CKelvorinth: Reconnect[%d]: FAILED!", n);
            SetLastConnectError(r);
            SetState(STATE_PLC_CONNECT_ERROR);
            // ResetConnection sets STATE_PLC_NOT_CONNECTED. The configuration error therefore has
            // to be set after it; set before, it would be overwritten and the reconnect task would
            // go on.
            ResetConnection(0);
            if (IsConnectStopError(GetLastConnectError()))
                SetState(STATE_PLC_CONFIG_ERROR);
            return RESULT_FAILED;
        }
        SetState(STATE_PLC_CONNECTED);
        if (!m_bLoadSymbols) {
            // Connect-only skips this check and stays in STATE_PLC_CONNECTED, which Connect
            // accepts as success in that mode.
            long c = m_bConnectOnly ? 0 : m_pplccom->CheckConnectResult();
            if (c == 0) {
                SetLastConnectError(0);
                if (m_bConnectOnly) {
                    LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_PLC_CONNECTED: Connect only", n);
                } else {
                    LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_RUNNING: No load of symbols", n);
                    SetState(STATE_RUNNING);
                    CreateKeepAliveThread();
                    CycReactivateInactiveVarLists();
                }
                return RESULT_OK;
            }
            if (c == -526) {
                LogPrintf(LOG_ERROR, 0, "CKelvorinth: Reconnect[%d]: FAILED! CheckConnectResult returned PLCCOM_DUPLICATE_PLC_NAME", n);
                SetLastConnectError(RESULT_DUPLICATE_PLC_NAME);
            } else {
                LogPrintf(LOG_ERROR, 0, "CKelvorinth: Reconnect[%d]: FAILED! CheckConnectResult returned %d", n, static_cast<int>(c));
                SetLastConnectError(-1);
            }
            // The error state is visible just until the reset, which ends in
            // STATE_PLC_NOT_CONNECTED, so the next cycle opens the channel from the start.
            SetState(STATE_PLC_CONNECT_ERROR);
            ResetConnection(0);
            return RESULT_FAILED;
        }
    }
    // Read again, because the block above may have moved the state on.
    const RTS_I32 st = m_lState;
    if ((st == STATE_PLC_CONNECTED || st == STATE_NO_SYMBOLS) && !m_bConnectOnly) {
        LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_PLC_CONNECTED: tries to load symbols...", n);
        // Reached if the channel was already open on entry and no symbols are wanted.
        if (!m_bLoadSymbols) {
            LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_RUNNING: No load of symbols", n);
            SetLastConnectError(0);
            SetState(STATE_RUNNING);
            CreateKeepAliveThread();
            CycReactivateInactiveVarLists();
            return RESULT_OK;
        }
        RTS_INTPTR r = LoadSymbolsInternal();
        // A communication error means that the channel itself is lost, so everything is reset,
        // surviving lists included. The other failures below drop just the symbols and leave
        // STATE_NO_SYMBOLS, which also ends the wait in Connect.
        if (r == RESULT_COMM_ERROR) {
            LogPrintf(LOG_ERROR, 0,
                      "CKelvorinth: Reconnect[%d]: STATE_PLC_NOT_CONNECTED: LoadSymbols() FAILED with COMM_FATAL, delete symbols, close the channel",
                      n);
            SetLastConnectError(1);
            ResetConnection(1);
            return RESULT_FAILED;
        }
        if (r != RESULT_OK) {
            LogPrintf(LOG_ERROR, 0, "CKelvorinth: Reconnect[%d]: STATE_NO_SYMBOLS: LoadSymbols() FAILED, delete symbols", n);
            SetLastConnectError(5);
            SetState(STATE_NO_SYMBOLS);
            DeleteSymbols();
            return RESULT_FAILED;
        }
        // Not running yet: the symbols are there, but they have not been compared with the project
        // in the controller.
        SetState(STATE_CONFIG_LOADED);
        LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_SYMBOLS_LOADED: try to check ProjectID...", n);
        EnterOnlineAccess(kAllBits);
        long p = m_pplccom->CheckProjectIds();
        LeaveOnlineAccess();
        // The same code that MapLoginResult turns into RESULT_COMM_ERROR. Another non-zero value
        // means that the symbols do not fit the project, and they are deleted so that nothing
        // works with outdated ones.
        if (p == -301) {
            LogPrintf(LOG_ERROR, 0,
                      "CKelvorinth: Reconnect[%d]: STATE_PLC_NOT_CONNECTED: CheckProjectIds() FAILED with COMM_FATAL, delete symbols, closes the channel",
                      n);
            SetLastConnectError(1);
            ResetConnection(1);
            return RESULT_FAILED;
        }
        if (p != 0) {
            LogPrintf(LOG_ERROR, 0,
                      "CKelvorinth: Reconnect[%d]: STATE_NO_SYMBOLS: CheckProjectIds() FAILED (no symbols or not uptodate), delete symbols",
                      n);
            SetLastConnectError(5);
            SetState(STATE_NO_SYMBOLS);
            DeleteSymbols();
            return RESULT_FAILED;
        }
        long c = m_pplccom->CheckConnectResult();
        if (c == 0) {
            LogPrintf(LOG_INFO, 0, "CKelvorinth: Reconnect[%d]: STATE_RUNNING", n);
            SetLastConnectError(0);
            // The state has to come before the keep-alive task, whose loop ends at once in another
            // state. The inactive variable lists are started last.
            SetState(STATE_RUNNING);
            CreateKeepAliveThread();
            CycReactivateInactiveVarLists();
            return RESULT_OK;
        }
        if (c == -526) {
            LogPrintf(LOG_ERROR, 0, "CKelvorinth: Reconnect[%d]: FAILED! CheckConnectResult returned PLCCOM_DUPLICATE_PLC_NAME", n);
            ResetConnection(1);
            SetLastConnectError(RESULT_DUPLICATE_PLC_NAME);
        } else {
            LogPrintf(LOG_ERROR, 0, "CKelvorinth: Reconnect[%d]: FAILED! CheckConnectResult returned %d", n, static_cast<int>(c));
            ResetConnection(1);
            SetLastConnectError(1);
        }
        return RESULT_FAILED;
    }
    // Connect-only arrives here if the channel was already open, as do states that leave nothing
    // to do.
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::ConnectPlc()
{
    // Opens the channel, then logs in and settles the project name. The online access is held from
    // Open to the end, so no other user of it can get between the steps, and each way out has to
    // leave it.
    const RTS_I32 st = m_lState;
    if (st == STATE_RUNNING || (st == STATE_PLC_CONNECTED && m_bConnectOnly))
        return RESULT_OK;
    if (m_pplccom == nullptr)
        return RESULT_FAILED;
    EnterOnlineAccess(kAllBits);
    long r = m_pplccom->Open();
    if (r != 0) {
        LogPrintf(LOG_DEBUG, 0, "ConnectPlc(): m_pplccom->Open() returned %d", static_cast<int>(r));
        SetLastConnectError(1);
        LeaveOnlineAccess();
        return 1;
    }
    LogPrintf(LOG_DEBUG, 0, "ConnectPlc(): m_pplccom->Open(): Successful");
    PlcConfig *c = m_pPlcConfig;
    // Without a login the project name is not exchanged either; the open channel alone is then the
    // result.
    if (!m_bConnectOnly && c->bLogin) {
        if (m_pplccom->CreateSession(m_pszClientProduct, m_pszClientVendor, m_pszClientVersion, m_usClientType) == 0) {
            char szUser[KELV_CREDENTIAL_BUFFER_SIZE];
            char szPassword[KELV_CREDENTIAL_BUFFER_SIZE];
            WipeCredentials(szUser, szPassword);
            long l = m_pplccom->Login();
            // The user is asked until the login succeeds, the callback declines or another error
            // appears. The AddUser error becomes the loop value: Login -551, then AddUser -552 for
            // a rejected password, asks again; if AddUser then gives 0, Login decides.
            while (l == -551 || l == -552) {
                LogPrintf(LOG_DEBUG, 0, "ConnectPlc(): m_pplccom->Login(): User management not active");
                RTS_UI32 ulFlags = 0;
                WipeCredentials(szUser, szPassword);
                if (NewUserFunction(this, szUser, sizeof(szUser), szPassword, sizeof(szPassword), &ulFlags) != 0)
                    break;
                // The callback fills the buffers itself, so the last byte is forced to be an end
                // mark before they are used as text.
                szUser[sizeof(szUser) - 1] = '\0';
                szPassword[sizeof(szPassword) - 1] = '\0';
                long a = m_pplccom->AddUser(szUser, szPassword, static_cast<RTS_I32>(ulFlags));
                if (a == 0) {
                    LogPrintf(LOG_DEBUG, 0, "ConnectPlc(): m_pplccom->AddUser() succeeded");
                    l = m_pplccom->Login();
                } else {
                    LogPrintf(LOG_DEBUG, 1, "ConnectPlc(): m_pplccom->AddUser() returned %d", static_cast<int>(a));
                    l = a;
                }
            }
            // Comes before the prompts below, which change the credentials through SetCredentials.
            // ResetConnection makes the matching call to RestoreCredentials.
            m_pplccom->SaveCredentials();
            // If the callback declines, l keeps -548 or -550. These become the errors that stop
            // the reconnect task, so the user is not asked again in each cycle.
            while (l == -548 || l == -550) {
                LogPrintf(LOG_DEBUG, 0, "ConnectPlc(): m_pplccom->Login(): wrong credentials");
                WipeCredentials(szUser, szPassword);
                if (CredentialsFunction(this, 2, szUser, sizeof(szUser), szPassword, sizeof(szPassword)) != 0)
                    break;
                szUser[sizeof(szUser) - 1] = '\0';
                szPassword[sizeof(szPassword) - 1] = '\0';
                m_pplccom->SetCredentials(szUser, sizeof(szUser), szPassword, sizeof(szPassword));
                l = m_pplccom->Login();
            }
            // Covers every way out of both loops, with and without a successful login.
            WipeCredentials(szUser, szPassword);
            if (l == 0)
                LogPrintf(LOG_DEBUG, 0, "ConnectPlc(): m_pplccom->Login(): correct credentials");
            else
                LogPrintf(LOG_DEBUG, 1, "ConnectPlc(): m_pplccom->Login() returned %d", static_cast<int>(l));
            RTS_INTPTR lResult = MapLoginResult(l);
            if (lResult != RESULT_OK) {
                // The channel is open at this point, so a refused login has to close it before
                // returning.
                m_pplccom->Close();
                SetLastConnectError(lResult);
                LeaveOnlineAccess();
                return lResult;
            }
            // Tells ResetConnection that a logout is due.
            m_bLoggedIn = 1;
        }
        // Without a configured name the connection is asked for one, and on success the buffer
        // becomes part of the configuration, which owns it from then on; hence heap memory.
        // Otherwise the configured name is given to the connection.
        if (c->pszProjectName == nullptr) {
            auto *pszBuffer = static_cast<char *>(calloc(1, 255));
            if (pszBuffer != nullptr && m_pplccom->GetProjectName(pszBuffer, 255) == 0) {
                pszBuffer[254] = '\0';
                c->pszProjectName = pszBuffer;
            } else {
                free(pszBuffer);
            }
        } else {
            m_pplccom->SetProjectName(c->pszProjectName);
        }
    }
    SetLastConnectError(0);
    LeaveOnlineAccess();
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::ResetConnection(RTS_UI32 bDeleteAllLists)
{
    // The tasks go first and without the online access: the keep-alive task asks for that access
    // itself, so waiting for it while holding the access could block both.
    DeleteAsyncMgrThread();
    DeleteKeepAliveThread();
    /* Lists marked to survive stay inactive; the others are stopped. The online access comes
       before the table lock, in the order an update task takes them. Their tasks are collected
       without either, which a task inside its pass may still ask for. */
    EnterOnlineAccess(kAllBits);
    CycEnterListAccess();
    CycDeleteVarListTable(bDeleteAllLists);
    CycLeaveListAccess();
    LeaveOnlineAccess();
    // Repeats every 10 ms, with no time limit, until the last old update task has been collected.
    // The connection is not closed earlier, as such a task may still be using it.
    for (;;) {
        /* The table lock guards the array only for the collection step, never while waiting. */
        CycEnterListAccess();
        ExitOldUpdateThreads(1);
        const bool bLeft = !m_OldUpdateThreads.empty();
        CycLeaveListAccess();
        if (!bLeft)
            break;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
    }
    EnterOnlineAccess(kAllBits);
    // The logout needs the open channel, so it precedes Close. The flag is cleared even without a
    // connection object.
    if (m_bLoggedIn && m_pplccom != nullptr)
        m_pplccom->Logout();
    m_bLoggedIn = 0;
    // Each caller finds this state afterwards, so one that wants another final state has to set it
    // after the call.
    SetState(STATE_PLC_NOT_CONNECTED);
    RTS_INTPTR lResult = RESULT_OK;
    if (m_pplccom != nullptr) {
        // Credentials and gateway password go back to what was saved, so the next attempt does not
        // start with values entered for this connection.
        m_pplccom->RestoreCredentials();
        RestoreGatewayPassword();
        DeleteSymbols();
        // A failed Close changes just the result; the state stays at not connected.
        if (m_pplccom->Close() != 0)
            lResult = RESULT_FAILED;
    }
    LeaveOnlineAccess();
    return lResult;
}

/* ---------------------------------------------------------------- device operations */

RTS_INTPTR CKelvorinth::GetDeviceInfoV1(PlcDeviceInfo **ppInfo) { return GetDeviceInfo(ppInfo); }

RTS_INTPTR CKelvorinth::GetDeviceInfo2(PlcDeviceInfo **ppInfo) { return GetDeviceInfo(ppInfo); }

RTS_INTPTR CKelvorinth::GetDeviceInfo(PlcDeviceInfo **ppInfo)
{
    if (ppInfo == nullptr)
        return RESULT_INVALID_PARAMETER;
    // Passes m_bConnectOnly, where RenameDevice passes 0.
    RTS_INTPTR r = EnterOnlineAccessWithStateCheck(m_bConnectOnly);
    if (r != RESULT_OK) {
        LogPrintf(LOG_DEBUG, 1, "CKelvorinth: <-GetDeviceInfo(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(r));
        return r;
    }
    *ppInfo = nullptr;
    long l = m_pplccom->GetDeviceInfo(ppInfo);
    CheckResult(l);
    LeaveOnlineAccess();
    // -2 is an answer about the feature, not a fault of the connection, so it is returned without
    // a reconnect. Other errors lead to StartReconnect, after the online access has been left.
    if (l == -2)
        return RESULT_NOT_SUPPORTED;
    if (l == 0)
        return RESULT_OK;
    StartReconnect(l);
    return RESULT_FAILED;
}

RTS_INTPTR CKelvorinth::RenameDevice(const RTS_WCHAR *pwszName)
{
    if (pwszName == nullptr)
        return RESULT_INVALID_PARAMETER;
    RTS_INTPTR r = EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK) {
        LogPrintf(LOG_DEBUG, 1, "CKelvorinth: <-RenameDevice(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                  static_cast<long>(r));
        return r;
    }
    long l = m_pplccom->RenamePlc(pwszName);
    CheckResult(l);
    LeaveOnlineAccess();
    RTS_INTPTR lResult;
    // The listed negative codes are replies to the request, such as a name that is too long, and
    // leave the connection as it is. A code that is not listed is treated as a connection problem
    // and starts a reconnect.
    switch (l) {
    case 0:
        lResult = RESULT_OK;
        break;
    case -2:
        lResult = RESULT_NOT_SUPPORTED;
        break;
    case -530:
        lResult = RESULT_RENAME_REFUSED;
        break;
    case -531:
        lResult = RESULT_NAME_NOT_ASCII;
        break;
    case -532:
        lResult = RESULT_NAME_TOO_LONG;
        break;
    default:
        StartReconnect(l);
        lResult = RESULT_FAILED;
        break;
    }
    if (lResult != RESULT_OK)
        LogPrintf(LOG_DEBUG, 1, "CKelvorinth: <-RenameDevice(Result=%ld) failed", static_cast<long>(lResult));
    return lResult;
}

RTS_UI64 CKelvorinth::GetSessionId() { return m_pplccom != nullptr ? m_pplccom->GetSessionId() : 0; }

