// SysTask, Linux part of cyclic tasks: interval waits on fixed deadlines, lost-cycle accounting and
// the synchronised start of configured tasks on a whole-second grid.
#include "SysTaskInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SettingsCalls.h"
#include "SysExcept.h"
#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>

// Paces cyclic tasks on CLOCK_MONOTONIC and lets configured tasks start on a common grid.
// SysTaskReadSyncTable copies name and offset pairs from the settings into s_sync. A starting task
// looks itself up there through SysTaskSetStartTime, which sets its first deadline in nextWake.
// From then on SysTaskWaitInterval moves nextWake forward by whole intervals and sleeps until it,
// so delays in one cycle do not add up over later ones. The table is guarded by the task list
// lock, while nextWake, lastWake and ulLostCycles belong to the single task's OS record.
RTS_I32 g_iSysTaskSkipLostCycles = 0;
// The value 1 turns on wake-up times: SysTaskWaitInterval then records lastWake for real-time
// tasks and posts the latency event.
RTS_I32 g_iSysTaskTimeWaitInterval = 0;

static RTS_RESULT GetStringSettingDefault(const char *pszKey, char *pszValue, RTS_I32 *piLen)
{
    return SettgGetStringValue("SysTask", pszKey, pszValue, piLen, "", 0);
}
static RTS_RESULT RemoveSettingDefault(const char *pszKey) { return SettgRemoveKey("SysTask", pszKey); }
PF_SYSTASK_GET_STRING_SETTING g_pfSysTaskGetStringSetting = GetStringSettingDefault;
PF_SYSTASK_REMOVE_SETTING g_pfSysTaskRemoveSetting = RemoveSettingDefault;

namespace {

constexpr int SYNC_SLOTS = 30;
constexpr RTS_I64 NS_PER_S = 1000000000;

// An empty szName marks a slot as free or already used. The offset is held in nanoseconds although
// the setting is in microseconds.
struct SyncSlot {
    char szName[120];
    RTS_I64 llOffsetNs;
};
SyncSlot s_sync[SYNC_SLOTS];

inline RTS_I64 ToNs(const TASK_TIME &t) { return t.llSec * NS_PER_S + t.llNsec; }

// Keeps llNsec within 0 to 999999999 by carrying into llSec, which After relies on. 5 s 999500000
// ns plus 1000000 ns gives 6 s 500000 ns. Negative amounts borrow from the seconds;
// SysTaskWaitInterval uses this to step one interval back.
inline void AddNs(TASK_TIME *pTime, RTS_I64 llNs)
{
    pTime->llNsec += llNs;
    while (pTime->llNsec >= NS_PER_S) {
        pTime->llNsec -= NS_PER_S;
        pTime->llSec++;
    }
    while (pTime->llNsec < 0) {
        pTime->llNsec += NS_PER_S;
        pTime->llSec--;
    }
}

// Strictly later: equal times give false, so a deadline that is exactly now counts as reached.
// Both arguments must be normalised as AddNs leaves them.
inline bool After(const TASK_TIME &a, const TASK_TIME &b)
{
    return a.llSec > b.llSec || (a.llSec == b.llSec && a.llNsec > b.llNsec);
}

bool IsRealtimeCyclic(const TASK_RECORD *pTask)
{
    return pTask->ulOSPriority != 0 && pTask->pOSSpecific != nullptr && pTask->pOSSpecific->bRealtime;
}

void RaiseConfigError()
{
    if (g_sysTaskImports.pfAppGenerateException != nullptr)
        g_sysTaskImports.pfAppGenerateException(nullptr, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
}

} // namespace

// Uses the same clock as the absolute sleep in SysTaskWaitInterval; deadlines built from another
// clock would not fit that sleep. Setting the system time does not move it.
void SysTaskNow(TASK_TIME *pTime)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    pTime->llSec = ts.tv_sec;
    pTime->llNsec = ts.tv_nsec;
}

void SysTaskClearSyncTable(void)
{
    SysTaskListLock();
    memset(s_sync, 0, sizeof(s_sync));
    SysTaskListUnlock();
}

void SysTaskReadSyncTable(void)
{
    SysTaskListLock();
    for (int n = 0; n < SYNC_SLOTS; n++) {
        char szKey[64];
        char szName[100] = "";
        RTS_I32 iLen = (RTS_I32)sizeof(szName);
        snprintf(szKey, sizeof(szKey), "%s.%d.%s", "SyncTask", n, "Name");
        // The first index without a name ends the table, so entries must be numbered from 0
        // without gaps. Slots from there on keep what they held before.
        if (g_pfSysTaskGetStringSetting(szKey, szName, &iLen) != ERR_OK)
            break;
        snprintf(s_sync[n].szName, sizeof(s_sync[n].szName), "%s", szName);
        snprintf(szKey, sizeof(szKey), "%s.%d.%s", "SyncTask", n, "Timestamp");
        RTS_I32 iTimestamp = 0;
        if (g_pfSysTaskGetIntSetting(szKey, &iTimestamp, 0) != ERR_OK)
            break;
        // Widened before the multiplication: an offset of 3000000 us becomes 3000000000 ns, which
        // no longer fits 32 bits.
        s_sync[n].llOffsetNs = (RTS_I64)iTimestamp * 1000;
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "%s.%d: %s=%d [us]", "SyncTask", n, szName, (int)iTimestamp);
        char szType[128] = "";
        iLen = (RTS_I32)sizeof(szType);
        snprintf(szKey, sizeof(szKey), "%s.%d.%s", "SyncTask", n, "Type");
        // Entries of type Application are taken out of the settings once copied; the slot in
        // s_sync still serves the start of its task. Entries of other types stay and fill their
        // slot again at the next read, even if a task start had emptied it.
        if (g_pfSysTaskGetStringSetting(szKey, szType, &iLen) == ERR_OK && strcmp(szType, "Application") == 0) {
            for (const char *pszField : {"Name", "Timestamp", "Type"}) {
                snprintf(szKey, sizeof(szKey), "%s.%d.%s", "SyncTask", n, pszField);
                g_pfSysTaskRemoveSetting(szKey);
            }
        }
    }
    SysTaskListUnlock();
}

// Runs in the new task's own thread, called by SysTaskFrame before the body. False means that
// nextWake was not touched and the caller has to set a first deadline itself.
bool SysTaskSetStartTime(TASK_RECORD *pTask)
{
    RTS_I64 llOffset = 0;
    bool bFound = false;
    SysTaskListLock();
    for (auto &slot : s_sync) {
        if (slot.szName[0] != 0 && strcmp(slot.szName, pTask->szName) == 0) {
            // The slot is emptied before the checks below, so it is used up even when one of them
            // refuses the synchronised start.
            slot.szName[0] = 0; /* each entry serves one task start */
            llOffset = slot.llOffsetNs;
            bFound = true;
            break;
        }
    }
    SysTaskListUnlock();
    if (!bFound)
        return false;
    // An OS priority of 0 is what SysTaskMapPolicy gives to tasks outside SCHED_FIFO.
    if (pTask->ulOSPriority == 0) {
        SYSTASK_LOG(LOG_WARNING, ERR_FAILED, "[%s] Task has no realtime priority. Task synchronizing not possible.",
                    pTask->szName);
        return false;
    }
    const RTS_UI32 ulInterval = pTask->ulInterval;
    if (ulInterval >= 1000000) {
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED,
                    "[%s] Configured cycle %ldus is bigger than or equal to 1 second. Task synchronizing not possible.",
                    pTask->szName, (long)ulInterval);
        RaiseConfigError();
        return false;
    }
    // The grid has to repeat each second: 4000 us fits 250 times, while 3000 us leaves a rest of
    // 1000 us and is refused. The test for 0 comes first because it guards the modulo.
    if (ulInterval == 0 || 1000000 % ulInterval != 0) {
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED,
                    "[%s] Configured cycle %ldus can't be added up to a full second. Task synchronizing not possible.",
                    pTask->szName, (long)ulInterval);
        RaiseConfigError();
        return false;
    }
    const RTS_I64 c = (RTS_I64)ulInterval * 1000;
    if (llOffset >= c) {
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED,
                    "[%s] Configured offset %ldus is bigger than or equal to cycle time %dms. Task synchronizing not possible.",
                    pTask->szName, (long)(llOffset / 1000), (int)(ulInterval / 1000));
        RaiseConfigError();
        return false;
    }
    TASK_TIME now;
    SysTaskNow(&now);
    // Rounds the nanoseconds of now to the nearest multiple of the cycle. With c = 4000000 and
    // llNsec = 9000000, a is 11000000 and multiple is 8000000. That lies before now, so the loop
    // below slides it to 12000000; an offset of 1000000 then gives 13000000.
    const RTS_I64 a = now.llNsec + c / 2;
    const RTS_I64 multiple = a - (a % c);
    SYSTASK_LOG(LOG_DEBUG, ERR_OK,
                "[%s] set_start_time: cycle: %dus | now_ns : %lldns | nanosecond multiple: %lldns  | offset: %dns",
                pTask->szName, (int)ulInterval, (long long)now.llNsec, (long long)multiple, (int)llOffset);
    TASK_TIME start{now.llSec, 0};
    // Rounding up can reach a full second, for example 999000000 ns with a 4 ms cycle; AddNs then
    // carries it into llSec.
    AddNs(&start, multiple);
    while (!After(start, now))
        AddNs(&start, c);
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "[%s] set_start_time: timestamp after sliding is: %llds | %lldns", pTask->szName,
                (long long)start.llSec, (long long)start.llNsec);
    AddNs(&start, llOffset);
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "[%s] set_start_time: task start time with offset: %llds %lldns", pTask->szName,
                (long long)start.llSec, (long long)start.llNsec);
    pTask->pOSSpecific->nextWake = start;
    return true;
}

extern "C" {

// Called by a cyclic task at the end of each cycle. nextWake enters as the deadline of the cycle
// just run and is moved on past the present time. A real-time task that is late returns without
// sleeping unless lost cycles are to be skipped; otherwise the call sleeps until the new deadline.
RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask) || static_cast<TASK_RECORD *>(hTask)->pOSSpecific == nullptr)
        return ERR_PARAMETER;
    auto *pTask = static_cast<TASK_RECORD *>(hTask);
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    const bool bRealtime = IsRealtimeCyclic(pTask);
    if (g_iSysTaskTimeWaitInterval == 1 && (pOS->lastWake.llSec != 0 || pOS->lastWake.llNsec != 0) &&
        g_hSysTaskEvtWakeLatency != RTS_INVALID_HANDLE) {
        // Has to come before the loop below moves nextWake on: after a sleep, nextWake still holds
        // the deadline waited for and lastWake the time the sleep ended.
        RTS_UI64 ulLatency = (RTS_UI64)(ToNs(pOS->lastWake) - ToNs(pOS->nextWake));
        EVENT_PARAM ep{};
        ep.EventId = EVT_TASK_WakeLatency;
        ep.CmpIdProvider = CMPID_SysTask;
        ep.usParamId = 1;
        ep.usVersion = 1;
        ep.pParameter = &ulLatency;
        EventPost(g_hSysTaskEvtWakeLatency, &ep);
    }
    const RTS_I64 llIntervalNs = (RTS_I64)pTask->ulInterval * 1000;
    TASK_TIME now;
    SysTaskNow(&now);
    RTS_I64 steps = 0;
    // An interval of 0 would never move the deadline and the loop would not end.
    if (llIntervalNs > 0) {
        while (!After(pOS->nextWake, now)) {
            AddNs(&pOS->nextWake, llIntervalNs);
            steps++;
            SysTaskNow(&now);
        }
    }
    // One step is the normal advance to the next cycle, so only the further ones are lost. With a
    // 1 ms interval and a call 3.5 ms after the old deadline, four steps lead to 4 ms and lost is
    // 3.
    const RTS_I64 lost = steps > 0 ? steps - 1 : 0;
    // Catching up: the deadline goes back to the latest one already passed and the cycle starts at
    // once. In the example above nextWake becomes 3 ms and two cycles are counted, since the third
    // is run late. With lost = 1 the cycle is merely late and nothing is counted.
    if (bRealtime && g_iSysTaskSkipLostCycles == 0 && lost >= 1) {
        AddNs(&pOS->nextWake, -llIntervalNs);
        if (lost > 1) {
            SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "SysTaskWaitInterval [%s]: lost %d cycle(s)", pTask->szName, (int)(lost - 1));
            pOS->ulLostCycles += (RTS_UI64)(lost - 1);
        }
        return ERR_OK;
    }
    struct timespec deadline = {(time_t)pOS->nextWake.llSec, (long)pOS->nextWake.llNsec};
    for (;;) {
        int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (err == 0)
            break;
        // The deadline is absolute, so an interrupted sleep is repeated with the same value and
        // does not get longer. Once bExit is set, a signal ends the wait early, still with ERR_OK.
        if (err == EINTR && !pTask->bodyParam.bExit)
            continue;
        if (err != EINTR)
            SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "SysTaskWaitInterval [%s]: clock_nanosleep: %s", pTask->szName, strerror(err));
        break;
    }
    if (g_iSysTaskTimeWaitInterval == 1 && bRealtime)
        SysTaskNow(&pOS->lastWake);
    if (bRealtime && lost >= 1) {
        SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "SysTaskWaitInterval [%s]: lost %d cycle(s)", pTask->szName, (int)lost);
        pOS->ulLostCycles += (RTS_UI64)lost;
    }
    return ERR_OK;
}

RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32 *pulInterval)
{
    if (!RtsHandleValid(hTask) || pulInterval == nullptr)
        return ERR_PARAMETER;
    *pulInterval = static_cast<TASK_RECORD *>(hTask)->ulInterval;
    return ERR_OK;
}

// Takes microseconds. The next SysTaskWaitInterval steps from the present nextWake with the new
// value; bodyParam.ulInterval is not changed here.
RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    static_cast<TASK_RECORD *>(hTask)->ulInterval = ulInterval;
    return ERR_OK;
}

} // extern "C"
