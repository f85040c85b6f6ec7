// The handler's online access: the lock that serialises every exchange with the controller, the
// classification of connection results and the start of a reconnect after a broken one, the stop
// of the handler's tasks (with those given up kept until they end) and the functions the V3
// connections call back. Every part that talks to the controller builds on these.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"
#include "ComponentFrame.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

constexpr RTS_UI64 kAllBits = ~static_cast<RTS_UI64>(0);

/* Connection results that refuse one request without breaking the connection. */
bool IsHarmlessResult(long r)
{
    // CheckResult and StartReconnect both ask this function, so they agree on what is an error. A
    // code added here no longer changes the state or starts a reconnect.
    return r == 0 || r == -2 || r == -517 || r == -528 || r == -530 || r == -531 || r == -532;
}

unsigned TaskId(RTS_HANDLE hTask) { return static_cast<unsigned>(SysTaskGetOSHandle(hTask)); }

} // namespace

/* ---------------------------------------------------------------- online access */

/* The online-access traces run around every exchange with the controller and are mostly filtered
   out: the filter is looked at before the line is built. */
template <typename... Args>
inline void CKelvorinth::TraceOnlineAccess(const char *pszFormat, Args... args)
{
    const PlcConfig *c = m_pPlcConfig;
    if (c == nullptr || !c->bLogToFile || (c->ulLogFilter & KELV_LOG_ONLINE_ACCESS) == 0)
        return;
    // Without arguments the text is passed as data, so a percent sign in it is printed as it
    // stands. With arguments it serves as the format.
    if constexpr (sizeof...(args) == 0)
        LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, "%s", pszFormat);
    else
        LogPrintf(KELV_LOG_ONLINE_ACCESS, 0, pszFormat, args...);
}

// Each RESULT_OK needs one LeaveOnlineAccess from the same thread, because the lock is recursive
// and counts its entries. After any other result the lock is not held.
RTS_INTPTR CKelvorinth::EnterOnlineAccess(RTS_UI64 ulTimeout)
{
    if (!RtsHandleValid(m_hsemOnlineAccess)) {
        LogPrintf(LOG_ERROR, 0, "m_hsemOnlineAccess == RTS_INVALID_HANDLE, m_hsemOnlineAccess not entered");
        return RESULT_FAILED;
    }
    TraceOnlineAccess("CKelvorinth: ->EnterOnlineAccess()");
    if (ulTimeout == kAllBits) {
        SysSemEnter(m_hsemOnlineAccess);
        TraceOnlineAccess("m_psemOnlineAccess->Enter()");
        TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccess()");
        return RESULT_OK;
    }
    const RTS_UI32 ulStart = SysTimeGetMs();
    // The unsigned 32-bit difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ms. A time-out of 0 ends in RESULT_TIMEOUT without a single try.
    while (static_cast<RTS_UI32>(SysTimeGetMs() - ulStart) < ulTimeout) {
        RTS_RESULT r = SysSemTry(m_hsemOnlineAccess);
        if (r == ERR_OK) {
            TraceOnlineAccess("m_psemOnlineAccess->Try()");
            TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccess()");
            return RESULT_OK;
        }
        // Where the system offers no try operation, the call falls back to a blocking enter, and
        // the time-out no longer applies.
        if (r == ERR_NOTIMPLEMENTED) {
            SysSemEnter(m_hsemOnlineAccess);
            TraceOnlineAccess("m_psemOnlineAccess->Enter()");
            TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccess()");
            return RESULT_OK;
        }
        // Polling makes the wait coarse: with a time-out of 300 ms the lock is tried at about 0
        // and 200 ms, and the call gives up at about 400 ms.
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 200);
    }
    TraceOnlineAccess("m_psemOnlineAccess->Try() Timeout!!");
    TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccess()");
    return RESULT_TIMEOUT;
}

RTS_INTPTR CKelvorinth::LeaveOnlineAccess()
{
    if (!RtsHandleValid(m_hsemOnlineAccess)) {
        LogPrintf(LOG_ERROR, 0, "m_hsemOnlineAccess == RTS_INVALID_HANDLE, m_hsemOnlineAccess not left");
        return RESULT_OK;
    }
    TraceOnlineAccess("CKelvorinth: ->LeaveOnlineAccess()");
    SysSemLeave(m_hsemOnlineAccess);
    TraceOnlineAccess("m_psemOnlineAccess->Leave()");
    TraceOnlineAccess("CKelvorinth: <-LeaveOnlineAccess()");
    return RESULT_OK;
}

// Checks the state, takes the lock and checks again. The state must match exactly, so a
// connect-only call is refused while the handler is in STATE_RUNNING. Only RESULT_OK leaves the
// lock with the caller.
RTS_INTPTR CKelvorinth::EnterOnlineAccessWithStateCheck(RTS_UI32 bConnectOnly)
{
    TraceOnlineAccess("CKelvorinth: ->EnterOnlineAccessWithStateCheck()");
    const RTS_I32 stWanted = bConnectOnly ? STATE_PLC_CONNECTED : STATE_RUNNING;
    // This look without the lock spares a caller in the wrong state an unlimited wait behind a
    // long exchange.
    if (m_lState != stWanted) {
        TraceOnlineAccess(
                  bConnectOnly ? "CKelvorinth: <-EnterOnlineAccessWithStateCheck() not in state STATE_PLC_CONNECTED (PreCheck for ConnectOnly)"
                               : "CKelvorinth: <-EnterOnlineAccessWithStateCheck() not in state STATE_RUNNING (PreCheck)");
        return RESULT_WRONG_STATE;
    }
    RTS_INTPTR r = EnterOnlineAccess(kAllBits);
    if (r == RESULT_TIMEOUT) {
        TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccessWithStateCheck() enter timed out");
        return RESULT_TIMEOUT;
    }
    if (r != RESULT_OK) {
        TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccessWithStateCheck() returns with result RESULT_FAILED");
        return RESULT_FAILED;
    }
    // While this task waited, the previous owner may have changed the state or the connection may
    // have been freed, so the first check proves nothing any more. The lock is given back before
    // refusing.
    if (m_lState != stWanted || m_pplccom == nullptr) {
        LeaveOnlineAccess();
        TraceOnlineAccess(
                  bConnectOnly ? "CKelvorinth: <-EnterOnlineAccessWithStateCheck() not in state STATE_PLC_CONNECTED (ValidationCheck for ConnectOnly)"
                               : "CKelvorinth: <-EnterOnlineAccessWithStateCheck() not in state STATE_RUNNING (ValidationCheck)");
        return RESULT_WRONG_STATE;
    }
    TraceOnlineAccess("CKelvorinth: <-EnterOnlineAccessWithStateCheck()");
    return RESULT_OK;
}

/* ---------------------------------------------------------------- results and reconnect */

void CKelvorinth::SetLastConnectError(RTS_I64 lError) { m_lLastConnectError = lError; }

RTS_INTPTR CKelvorinth::StartReconnectThread()
{
    // Held across the test and the creation, so two failing tasks cannot both create a thread.
    // TerminateReconnectThread enters the same lock again below, so it has to allow nested entry.
    m_Reconnect.EnterStart();
    if (m_Reconnect.Exists() && m_Reconnect.Cycle() == 0)
        TerminateReconnectThread();
    const RTS_I32 st = m_lState;
    // A thread that still exists is left to do its work. During shutdown or a disconnect none is
    // created, yet the answer is still RESULT_OK.
    if (!m_Reconnect.Exists() && st != STATE_TERMINATE && st != STATE_DISCONNECT) {
        char szName[256] = {0};
        if (GetName() != nullptr)
            snprintf(szName, sizeof(szName), "%s_ReconnectThread", GetName());
        if (m_Reconnect.Create(szName, ReconnectThread, this) != RESULT_OK) {
            m_Reconnect.LeaveStart();
            return RESULT_FAILED;
        }
    }
    m_Reconnect.LeaveStart();
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::TerminateReconnectThread()
{
    m_Reconnect.EnterStart();
    // Taking the handle out under the lock ensures that only one caller stops the task. The wait
    // comes after LeaveStart, so a direct call does not block others that want to start or stop
    // it.
    RTS_HANDLE h = m_Reconnect.Take();
    m_Reconnect.LeaveStart();
    if (!RtsHandleValid(h))
        return RESULT_OK;
    // Read before StopTask, because afterwards the task may have ended and its handle may no
    // longer be usable.
    const unsigned id = TaskId(h);
    // When this fails the task is still running and sits on the abandoned list, where
    // CollectAbandonedTasks picks it up later.
    if (!StopTask(h, ExitTimeout(5000))) {
        LogPrintf(LOG_ERROR, 1, "CKelvorinth::TerminateReconnectThread(): Exit ReconnectThread failed, please check the timeouts");
        LogPrintf(KELV_LOG_TASKS, 0, "CKelvorinth::TerminateReconnectThread(): ReconnectThread (Id = 0x%X) killed", id);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

// Turns a connection result into a handler state and returns it unchanged, so the caller can pass
// the same value on to StartReconnect. Harmless results leave the state alone.
long CKelvorinth::CheckResult(long lResult)
{
    if (IsHarmlessResult(lResult))
        return lResult;
    switch (lResult) {
    case -513:
    case -515:
        SetState(STATE_NO_SYMBOLS);
        LogPrintf(LOG_ERROR, 0, "CKelvorinth: no project or symbols changed");
        break;
    case -516:
        // Unlike the default case, this one leaves m_bLoggedIn as it is.
        SetState(STATE_PLC_NOT_CONNECTED);
        LogPrintf(LOG_ERROR, 0,
                  "CKelvorinth: Remote Gateway was asked to shutdown (by Windows shutdown), log out and close channel");
        break;
    case -548:
        // The reason is stored before the state changes, so code that reacts to the error state
        // already finds it.
        SetLastConnectError(RESULT_LOGIN_INVALID_CREDENTIALS);
        SetState(STATE_PLC_CONNECT_ERROR);
        LogPrintf(LOG_ERROR, 0, "CKelvorinth: Access error, missing user rights for requested operation");
        break;
    case -550:
        SetLastConnectError(RESULT_LOGIN_NO_USER_MANAGEMENT);
        SetState(STATE_PLC_CONNECT_ERROR);
        LogPrintf(LOG_ERROR, 0, "CKelvorinth: A login was done with a user name, but no user management is active.");
        break;
    default:
        m_bLoggedIn = 0; /* the channel is gone: no logout will be tried */
        SetState(STATE_PLC_NOT_CONNECTED);
        LogPrintf(LOG_ERROR, 0, "CKelvorinth: Communication error occurred");
        break;
    }
    return lResult;
}

long CKelvorinth::StartReconnect(long lResult)
{
    if (IsHarmlessResult(lResult))
        return lResult;
    // Without a configuration reconnecting counts as allowed. The result is returned unchanged
    // whether or not a thread was started.
    if (m_pPlcConfig != nullptr && m_pPlcConfig->ulReconnectTime == kAllBits) {
        LogPrintf(LOG_INFO, 0, "CKelvorinth: Start ReconnectThread denied by configuration");
    } else {
        LogPrintf(LOG_INFO, 0, "CKelvorinth: Start reconnect");
        StartReconnectThread();
    }
    return lResult;
}

/* ---------------------------------------------------------------- tasks */

void CKelvorinth::FreeConnection()
{
    CPLCComBase *p = m_pplccom;
    // Cleared before the delete, so code that tests the member finds null and not an object being
    // destroyed.
    m_pplccom = nullptr;
    delete p;
    if (RtsHandleValid(m_hsemVarListTable))
        SysSemDelete(m_hsemVarListTable);
    m_hsemVarListTable = RTS_INVALID_HANDLE;
    m_bConnectionAbandoned = 0;
}

// Allows a task as long as all its tries may take, but at least ulMinimum. With a minimum of 5000,
// 3 tries of 2000 ms give 6000, while 1 try gives 5000.
RTS_UI64 CKelvorinth::ExitTimeout(RTS_UI64 ulMinimum)
{
    const RTS_UI64 ulTries = GetNumTries();
    const RTS_UI64 ulTimeout = GetTimeout();
    RTS_UI64 ulProduct;
    // A product too large for 64 bits becomes the highest value and is then cut to 2147483647 ms
    // by the limit below.
    if (__builtin_mul_overflow(ulTries, ulTimeout, &ulProduct))
        ulProduct = kAllBits;
    if (ulProduct <= ulMinimum)
        ulProduct = ulMinimum;
    /* The task layer takes a signed 32-bit time-out; -1 would mean "without limit". */
    return std::min<RTS_UI64>(ulProduct, static_cast<RTS_UI64>(std::numeric_limits<RTS_I32>::max()));
}

// The caller gives up the handle in either case: true means the task has ended and been cleaned
// up, false that it was moved to the abandoned list.
bool CKelvorinth::StopTask(RTS_HANDLE hTask, RTS_UI64 ulTimeoutMs)
{
    SysTaskSetExit(hTask);
    /* Joined, never forced: a task killed inside a connection call would leave the connection and
       the handler's locks in an unknown state. */
    if (SysTaskJoin(hTask, static_cast<RTS_I32>(ulTimeoutMs)) == ERR_OK) {
        SysTaskExit(hTask, 0);
        return true;
    }
    std::lock_guard<std::mutex> guard(m_abandonedLock);
    m_abandonedTasks.push_back(hTask);
    return false;
}

bool CKelvorinth::HasAbandonedTasks()
{
    std::lock_guard<std::mutex> guard(m_abandonedLock);
    return !m_abandonedTasks.empty();
}

bool CKelvorinth::CollectAbandonedTasks(bool bWait)
{
    for (;;) {
        bool bNone;
        {
            // The guard covers only this block. It is released before the connection is freed and
            // before the sleep, so StopTask can add a task in the meantime.
            std::lock_guard<std::mutex> guard(m_abandonedLock);
            auto it = m_abandonedTasks.begin();
            while (it != m_abandonedTasks.end()) {
                // A time-out of 0 only asks whether the task has ended, so one that hangs does not
                // hold up the others.
                if (SysTaskJoin(*it, 0) == ERR_OK) {
                    SysTaskExit(*it, 0);
                    it = m_abandonedTasks.erase(it);
                } else {
                    ++it;
                }
            }
            bNone = m_abandonedTasks.empty();
        }
        if (bNone) {
            // The connection waits for the last abandoned task, since any of them could still be
            // using it. FreeConnection clears the flag, so this happens once.
            if (m_bConnectionAbandoned)
                FreeConnection();
            return true;
        }
        // Without bWait there is a single pass. With it the loop has no time limit and looks again
        // every 100 ms until the list is empty.
        if (!bWait)
            return false;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    }
}

// Time is counted from ulStart, so work done since then is part of the interval: after 300 ms of a
// 1000 ms interval, about 700 remain. The result is 1 even after an abort, so the caller must test
// bExit itself.
RTS_INTPTR CKelvorinth::WaitWithAbort(TASK_BODY_PARAM *pTask, volatile RTS_UI64 *pulInterval, RTS_UI32 ulStart,
                                      RTS_UI64 ulSlice)
{
    /* The interval may change while the task waits (the watch sets the keep-alive tick). */
    auto interval = [pulInterval] {
        // atomic_ref reads the shared value in one piece while another task writes it. Relaxed
        // order is enough because no other data depends on this number.
        return std::atomic_ref<RTS_UI64>(const_cast<RTS_UI64 &>(*pulInterval)).load(std::memory_order_relaxed);
    };
    RTS_UI64 ulInterval = interval();
    RTS_UI32 ulElapsed = SysTimeGetMs() - ulStart;
    if (ulElapsed >= ulInterval) {
        // A task that is already late still sleeps briefly, so it cannot take the processor for
        // itself: an interval of 0 gives 1 ms, 5 gives 5 and 500 gives 10.
        SysTaskWaitSleep(pTask->hTask, static_cast<RTS_UI32>(std::clamp<RTS_UI64>(ulInterval, 1, 10)));
        return 1;
    }
    while (ulElapsed < ulInterval && !pTask->bExit) {
        // Short slices bound the delay before bExit or a changed interval is noticed. With 700 ms
        // left and a slice of 200, it sleeps 200, 200, 200 and 100.
        SysTaskWaitSleep(pTask->hTask, static_cast<RTS_UI32>(std::min(ulInterval - ulElapsed, ulSlice)));
        ulElapsed = SysTimeGetMs() - ulStart;
        ulInterval = interval();
    }
    return 1;
}

/* ---------------------------------------------------------------- V3 callback functions */

RTS_INTPTR CKelvorinth::QueryFunction(void *pContext, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault)
{
    auto *self = static_cast<CKelvorinth *>(pContext);
    // Loaded once into a local, so a change of the member by another thread cannot put a null
    // between the test and the call.
    CKelvorinthCallback *pCallback = self != nullptr ? self->m_pCallback.load() : nullptr;
    if (pCallback == nullptr)
        return lDefault;
    // The first value carries a pointer as an integer and is turned back here; the second value
    // and the default are narrowed to 32 bits.
    return pCallback->Query(self, reinterpret_cast<RTS_UI8 *>(ulValue1), static_cast<RTS_UI32>(ulValue2),
                            static_cast<RTS_UI32>(lDefault));
}

RTS_INTPTR CKelvorinth::CredentialsFunction(void *pContext, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                            char *pszPassword, RTS_UI64 ulPasswordSize)
{
    auto *self = static_cast<CKelvorinth *>(pContext);
    // With no callback set, the answer is KELV_RESULT_NO_CREDENTIALS and both text buffers stay
    // untouched.
    CKelvorinthCallback *pCallback = self != nullptr ? self->m_pCallback.load() : nullptr;
    if (pCallback == nullptr)
        return KELV_RESULT_NO_CREDENTIALS;
    return pCallback->RequestCredentials(self, ulKind, pszUser, ulUserSize, pszPassword, ulPasswordSize);
}

// Follows the same pattern as CredentialsFunction; without a callback *pulFlags is not written
// either, so the caller must look at the result before using it.
RTS_INTPTR CKelvorinth::NewUserFunction(void *pContext, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                                        RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags)
{
    auto *self = static_cast<CKelvorinth *>(pContext);
    CKelvorinthCallback *pCallback = self != nullptr ? self->m_pCallback.load() : nullptr;
    if (pCallback == nullptr)
        return KELV_RESULT_NO_CREDENTIALS;
    return pCallback->RequestNewUser(self, pszUser, ulUserSize, pszPassword, ulPasswordSize, pulFlags);
}
