// The handler's application-state watch: a registered callback object is told (reason 5) whenever
// the applications on the controller, their information or their states differ from the last
// snapshot it was told about. The keep-alive task takes the snapshots (kept and compared in
// KelvorinthAppStates.h); the interval of the watch also sets its tick, and with it how often a
// keep-alive goes out (KelvorinthWatchSchedule.h).
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"

#include <string.h>

#include <limits>
#include <new>

namespace {

constexpr RTS_UI64 kAllBits = ~static_cast<RTS_UI64>(0);
/* The handler's answer when the controller refused a service. */
constexpr RTS_INTPTR kRefusedByController = 24;

/* The three application services a snapshot needs, with the handler's usual handling of the
   connection's result: a failure is classified (and may start a reconnect), and any result but 0
   ends the snapshot. The caller holds the online access; a state that left STATE_RUNNING
   meanwhile ends it too. */
RTS_INTPTR ApplicationList(CKelvorinth &h, char ***pppszNames, RTS_UI64 *pulCount)
{
    if (h.m_lState != STATE_RUNNING || h.m_pplccom == nullptr)
        return RESULT_WRONG_STATE;
    long l = h.m_pplccom->GetApplicationList(pppszNames, pulCount);
    h.CheckResult(l);
    if (l == -2)
        return RESULT_NOT_SUPPORTED;
    if (l != 0) {
        h.StartReconnect(l);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

RTS_INTPTR ApplicationInfo(CKelvorinth &h, const char *pszName, PlcAppInfo **ppInfo)
{
    if (h.m_lState != STATE_RUNNING || h.m_pplccom == nullptr)
        return RESULT_WRONG_STATE;
    /* The application's information only, no project information. */
    long l = h.m_pplccom->GetAppInfo(pszName, nullptr, ppInfo);
    h.CheckResult(l);
    if (l == -2)
        return RESULT_NOT_SUPPORTED;
    if (l == -517)
        return RESULT_INVALID_PARAMETER;
    return l == 0 ? RESULT_OK : kRefusedByController; /* no reconnect for this service */
}

RTS_INTPTR ApplicationStatus(CKelvorinth &h, const char *pszName, RTS_I32 *piStatus)
{
    if (h.m_lState != STATE_RUNNING || h.m_pplccom == nullptr)
        return RESULT_WRONG_STATE;
    RTS_I32 iStatus = 255;
    long l = h.m_pplccom->GetApplicationStatus(&iStatus, pszName);
    *piStatus = iStatus;
    h.CheckResult(l);
    if (l == -2)
        return RESULT_NOT_SUPPORTED;
    if (l != 0) {
        h.StartReconnect(l);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

} // namespace

RTS_INTPTR CKelvorinth::SetPeriodicCallback(RTS_UI64 ulInterval, CKelvorinthCallback *pCallback)
{
    EnterOnlineAccess(kAllBits);
    m_Watch.Start(ulInterval, pCallback);
    LeaveOnlineAccess();
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::ClearPeriodicCallback()
{
    EnterOnlineAccess(kAllBits);
    m_Watch.Stop();
    ClearCurrentApplicationStates();
    ClearPreviousApplicationStates();
    LeaveOnlineAccess();
    return RESULT_OK;
}

void CKelvorinth::PeriodicCheck(const TASK_BODY_PARAM *pTask, RTS_UI32 ulPeriodicTick)
{
    if (m_Watch.Callback() == nullptr || ulPeriodicTick != 0)
        return;
    RTS_INTPTR r = EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK) {
        LogPrintf(LOG_ERROR, 1, "CKelvorinth: KeepAliveThread: EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
                  static_cast<long>(r));
        return;
    }
    /* A task told to end (Disconnect, deletion) reports nothing more: the receiver may already be
       gone once its owner has disconnected. */
    if (CollectApplicationStates(&m_AppStates.lCurrentCount, &m_AppStates.pCurrent) == RESULT_OK &&
        CompareApplicationStates() != 0 && !pTask->bExit && m_lState == STATE_RUNNING)
        RunPeriodicCallback();
    LeaveOnlineAccess();
}

RTS_INTPTR CKelvorinth::CollectApplicationStates(RTS_I64 *plCount, ApplicationStateEntry **ppEntries)
{
    if (plCount == nullptr || ppEntries == nullptr)
        return RESULT_FAILED;
    FreeApplicationStates(plCount, ppEntries, *plCount);
    /* The count describes the array: without one it is 0 until a list arrives. */
    if (*ppEntries == nullptr && *plCount > 0)
        *plCount = 0;
    EnterOnlineAccess(kAllBits);
    char **ppszNames = nullptr;
    RTS_UI64 ulCount = 0;
    RTS_INTPTR r = ApplicationList(*this, &ppszNames, &ulCount);
    /* A count no array can hold is refused before it reaches the allocation. */
    if (r == RESULT_OK && ulCount > 0 &&
        (ppszNames == nullptr || ulCount > std::numeric_limits<size_t>::max() / sizeof(ApplicationStateEntry)))
        r = RESULT_FAILED;
    if (r != RESULT_OK || ulCount == 0) {
        *plCount = 0;
        LeaveOnlineAccess();
        return r == RESULT_OK ? RESULT_OK : RESULT_FAILED;
    }
    auto *pEntries = new (std::nothrow) ApplicationStateEntry[ulCount]();
    if (pEntries == nullptr) {
        *plCount = 0;
        LeaveOnlineAccess();
        return RESULT_FAILED;
    }
    *ppEntries = pEntries;
    *plCount = static_cast<RTS_I64>(ulCount);
    for (RTS_UI64 i = 0; i < ulCount && r == RESULT_OK; i++) {
        const char *pszName = ppszNames[i];
        /* An empty slot of the list names no application: it stays an empty entry. */
        if (pszName == nullptr)
            continue;
        PlcAppInfo *pInfo = nullptr;
        r = ApplicationInfo(*this, pszName, &pInfo);
        if (r != RESULT_OK)
            break;
        /* Copied before the next service, which may replace the connection's record. */
        PlcAppInfo *pCopy = nullptr;
        if (pInfo != nullptr && CopyApplicationInfo(&pCopy, pInfo) == nullptr) {
            r = RESULT_FAILED;
            break;
        }
        RTS_I32 iStatus = 0;
        r = ApplicationStatus(*this, pszName, &iStatus);
        if (r != RESULT_OK) {
            KelvorinthAppStates::FreeInfo(pCopy);
            break;
        }
        pEntries[i].pszName = const_cast<char *>(pszName);
        pEntries[i].pInfo = pCopy;
        pEntries[i].ulState = static_cast<RTS_UI32>(iStatus);
    }
    LeaveOnlineAccess();
    return r == RESULT_OK ? RESULT_OK : RESULT_FAILED;
}

RTS_INTPTR CKelvorinth::RunPeriodicCallback()
{
    CKelvorinthCallback *pCallback = m_Watch.Callback();
    if (pCallback == nullptr)
        return RESULT_FAILED;
    pCallback->Notify(this, KELV_NOTIFY_PERIODIC, reinterpret_cast<RTS_UINTPTR>(m_AppStates.Record()));
    return m_AppStates.KeepCurrentAsPrevious() ? RESULT_OK : RESULT_FAILED;
}

RTS_INTPTR CKelvorinth::CompareApplicationStates() { return m_AppStates.Unchanged() ? RESULT_OK : RESULT_FAILED; }

void CKelvorinth::ClearPreviousApplicationStates() { m_AppStates.ClearPrevious(); }

void CKelvorinth::ClearCurrentApplicationStates() { m_AppStates.ClearCurrent(); }

RTS_INTPTR CKelvorinth::FreeApplicationStates(RTS_I64 *plCount, ApplicationStateEntry **ppEntries, RTS_I64 lNewCount)
{
    return KelvorinthAppStates::FreeEntries(plCount, ppEntries, lNewCount) ? RESULT_OK : RESULT_FAILED;
}

PlcAppInfo *CKelvorinth::CopyApplicationInfo(PlcAppInfo **ppDst, const PlcAppInfo *pSrc)
{
    return KelvorinthAppStates::CopyInfo(ppDst, pSrc);
}
