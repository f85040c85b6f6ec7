// Hooks: the hook table and the dispatch of a hook to the components in list order, the counting
// of initialisation errors and the switch to safe mode. The runners of hook lists and the manager's
// tasks are in CMHookRunners.cpp, the manager's events in CMEvents.cpp.
#include <cstdio>
#include "CMState.h"
#include "CMUtils.h"
#include "LogClasses.h"
#include "SysTime.h"

namespace cm {
namespace {

// CMGetHookEntries hands out runs of neighbouring rows, so the row order decides which hooks the
// start-up and shutdown slices hold and in what sequence.
const CM_HOOK_TABLE_ROW kHookTable[] = {
    {CH_INIT_SYSTEM, "CH_INIT_SYSTEM"},
    {CH_INIT_SYSTEM2, "CH_INIT_SYSTEM2"},
    {CH_INIT, "CH_INIT"},
    {CH_POST_INIT, "CH_POST_INIT"},
    {CH_PRE_INIT2, "CH_PRE_INIT2"},
    {CH_INIT2, "CH_INIT2"},
    {CH_PRE_INIT3, "CH_PRE_INIT3"},
    {CH_INIT3, "CH_INIT3"},
    {CH_INIT_SYSTEM_TASKS, "CH_INIT_SYSTEM_TASKS"},
    {CH_INIT_TASKS, "CH_INIT_TASKS"},
    {CH_INIT_COMM, "CH_INIT_COMM"},
    {CH_INIT_FINISHED, "CH_INIT_FINISHED"},
    {CH_COMM_CYCLE, "CH_COMM_CYCLE"},
    {CH_EXIT_COMM, "CH_EXIT_COMM"},
    {CH_EXIT_TASKS, "CH_EXIT_TASKS"},
    {CH_EXIT_SYSTEM_TASKS, "CH_EXIT_SYSTEM_TASKS"},
    {CH_EXIT3, "CH_EXIT3"},
    {CH_EXIT2, "CH_EXIT2"},
    {CH_EXIT, "CH_EXIT"},
    {CH_EXIT_SYSTEM2, "CH_EXIT_SYSTEM2"},
    {CH_EXIT_SYSTEM, "CH_EXIT_SYSTEM"},
    {CH_EXIT_GARBAGEMEMORY, "CH_EXIT_GARBAGEMEMORY"},
    {CH_ON_IMPORT, "CH_ON_IMPORT"},
    {CH_ON_IMPORT_RELEASE, "CH_ON_IMPORT_RELEASE"},
    {CH_ON_LOAD_COMPONENT, "CH_ON_LOAD_COMPONENT"},
    {CH_ON_UNLOAD_COMPONENT, "CH_ON_UNLOAD_COMPONENT"},
    {CH_ON_REGISTER_INSTANCE, "CH_ON_REGISTER_INSTANCE"},
    {CH_ON_UNREGISTER_INSTANCE, "CH_ON_UNREGISTER_INSTANCE"},
    {CH_SAFEMODE, "CH_SAFEMODE"},
    {CH_SETTINGS_CHANGED, "CH_SETTINGS_CHANGED"},
};
constexpr RTS_UI32 kHookTableSize = sizeof(kHookTable) / sizeof(kHookTable[0]);
static_assert(kHookTableSize == 30);

bool IsStopAnswer(RTS_RESULT r)
{
    return r == CM_HOOK_STOP_HANDLED || r == CM_HOOK_STOP_COMPLETED || r == CM_HOOK_STOP_CLAIMED;
}

void CheckInitErrors(RTS_UI32 ulHook)
{
    if (IsInitHook(ulHook) && S().initErrors.load() > 0)
        CMSetSafeMode(CMPID_CM, ERR_FAILED);
}

std::vector<COMPONENT_RECORD *> Snapshot()
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    return S().components;
}

/* The component to call after pCurrent (null: the first one), found under the list lock for this
   step only. Dispatch keeps nothing on the heap: a crash in a hook jumps back over this frame. */
COMPONENT_RECORD *NextForDispatch(COMPONENT_RECORD *pCurrent, size_t &index, bool bReverse)
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    const auto &list = S().components;
    if (pCurrent != nullptr) {
        // The hook may have changed the list, so the position is looked up afresh; if pCurrent is
        // gone, index keeps its earlier value.
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == pCurrent) {
                index = i;
                break;
            }
        }
        /* A component removed by its own hook leaves index on the one that followed it. */
        if (bReverse) {
            if (index == 0)
                return nullptr;
            --index;
        } else if (index < list.size() && list[index] == pCurrent) {
            ++index;
        }
    } else {
        if (list.empty())
            return nullptr;
        index = bReverse ? list.size() - 1 : 0;
    }
    return index < list.size() ? list[index] : nullptr;
}

} // namespace

bool IsInitHook(RTS_UI32 ulHook)
{
    return (ulHook >= CH_INIT_SYSTEM && ulHook <= CH_INIT_SYSTEM2) || ulHook == CH_INIT_SYSTEM_TASKS;
}

// A component disabled by ImportFunctions gets no hook. CM_STATE_ADDED passes, the state CMExit
// puts records back to before CH_EXIT_GARBAGEMEMORY.
bool ReceivesHook(const COMPONENT_RECORD *pCmp, RTS_UI32 ulHook)
{
    if (pCmp->pfHookFunction == nullptr)
        return false;
    const RTS_UI16 state = pCmp->usState;
    if (ulHook == CH_COMM_CYCLE)
        return state == CM_STATE_RUNNING;
    return state == CM_STATE_ADDED || state == CM_STATE_ENTERED || state == CM_STATE_RUNNING;
}

void LogInitError(COMPONENT_RECORD *pCmp, RTS_UI32 ulHook)
{
    if (!IsInitHook(ulHook) || pCmp == nullptr || pCmp->pfHookFunction == nullptr)
        return;
    // Only counted here; CheckInitErrors acts on the count after the whole dispatch, so the
    // remaining components still get the hook.
    S().initErrors++;
    Log(CMPID_CM, LOG_ERROR, ERR_FAILED, 78, "Error: Component <cmp>%s</cmp> init (%ld) failed", pCmp->pszName, (long)ulHook);
}

// CreateLists calls this so that a second start behaves like the first: with bSafeMode false
// CMSetSafeMode can fire again, and with lastHook 0 CMInitEnd is not refused.
void ResetHookState()
{
    S().currentHook = 0;
    S().lastHook = 0;
    S().initErrors = 0;
    S().bSafeMode = false;
    S().safeModeError = ERR_OK;
    S().bExtraCycleRunning = false;
    S().job.bInitRequest = false;
    S().job.bExitRequest = false;
    S().job.exceptions = 0;
}

} // namespace cm

using namespace cm;

extern "C" {

// A component's failure neither ends the walk nor shows in the answer: the caller sees ERR_OK,
// ERR_PENDING or a stop code, or ERR_FAILED before the lists exist.
RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, int bReverse)
{
    if (!S().bListsCreated)
        return ERR_FAILED;
    if (ulHook == CH_COMM_CYCLE)
        S().lastCommCycle = SysTimeGetMs();
    if (S().pfObserver != nullptr)
        S().pfObserver(ulHook, ulParam1, ulParam2, S().pObserverUser);
    // Notifications may be sent from within another hook; leaving currentHook alone keeps
    // CMCallExtraCommCycleHook working in a cycle that sent one.
    if (ulHook < CH_ON_IMPORT || ulHook > CH_SETTINGS_CHANGED)
        S().currentHook = ulHook;

    COMPONENT_RECORD **ppResume = nullptr;
    // Except for the two instance hooks, ulParam2 must be 0 or the address of a COMPONENT_RECORD
    // pointer, since it is written through.
    if (ulHook != CH_ON_REGISTER_INSTANCE && ulHook != CH_ON_UNREGISTER_INSTANCE && ulParam2 != 0)
        ppResume = reinterpret_cast<COMPONENT_RECORD **>(ulParam2);

    RTS_RESULT answer = ERR_OK;
    // A non-null pointer resumes an interrupted dispatch after that component: with B stored and
    // the list A, B, C, only C is called.
    bool bSkipping = ppResume != nullptr && *ppResume != nullptr;
    size_t index = 0;
    COMPONENT_RECORD *pCmp = nullptr;
    for (size_t k = 0; (pCmp = NextForDispatch(pCmp, index, bReverse != 0)) != nullptr; ++k) {
        if (bSkipping) {
            if (pCmp == *ppResume)
                bSkipping = false;
            continue;
        }
        // Stored before the call, so that after a crash in the hook the pointer names the
        // component that was running.
        if (ppResume != nullptr)
            *ppResume = pCmp;
        /* A component outside the states that receive hooks is simply passed over. */
        if (!ReceivesHook(pCmp, ulHook))
            continue;
        const RTS_RESULT r = pCmp->pfHookFunction(ulHook, ulParam1, ulParam2);
        if (r == ERR_OK)
            continue;
        if (r == ERR_PENDING) {
            answer = ERR_PENDING;
        } else if (IsStopAnswer(r) && !bReverse) {
            answer = r;
            break;
        } else if (IsStopAnswer(r) && bReverse && k == 0) {
            // Backwards a stop code counts only from the last list entry (k is 0), and even then
            // the walk goes on; from others it is handled as a failure.
            answer = r;
        } else {
            LogInitError(pCmp, ulHook);
        }
    }
    // CMInitEnd reads lastHook to see how far the start-up came, so the switch to safe mode must
    // not disturb it.
    if (ulHook != CH_SAFEMODE)
        S().lastHook = ulHook;
    CheckInitErrors(ulHook);
    return answer;
}

// Unlike CMCallHook it leaves currentHook, lastHook and the observer alone and knows no stop
// codes: they count as failures. The last answer other than ERR_OK decides between pending and
// failed.
RTS_RESULT CMCallHook2(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT answer = ERR_OK;
    for (COMPONENT_RECORD *pCmp : Snapshot()) {
        // Mask 0x300 selects on either bit, so flags 0x100 pass; with any other mask all its bits
        // must be set.
        const bool bSelected = usFlagMask == 0x300 ? (pCmp->usFlags & usFlagMask) != 0
                                                   : (pCmp->usFlags & usFlagMask) == usFlagMask;
        if (!bSelected || !ReceivesHook(pCmp, ulHook))
            continue;
        const RTS_RESULT r = pCmp->pfHookFunction(ulHook, ulParam1, ulParam2);
        if (r == ERR_PENDING) {
            answer = ERR_PENDING;
        } else if (r != ERR_OK) {
            LogInitError(pCmp, ulHook);
            answer = ERR_FAILED;
        }
    }
    CheckInitErrors(ulHook);
    return answer;
}

const char *CMGetHookName(RTS_UI32 ulHook, RTS_RESULT *pResult)
{
    for (const CM_HOOK_TABLE_ROW &row : kHookTable) {
        if (row.ulHook == ulHook) {
            if (pResult != nullptr)
                *pResult = ERR_OK;
            return row.pszName;
        }
    }
    if (pResult != nullptr)
        *pResult = ERR_NO_OBJECT;
    return nullptr;
}

// The row of ulLastHook is left out: CH_EXIT3 to CH_EXIT gives CH_EXIT3 and CH_EXIT2, count 2.
// Equal codes give that one row, and an unknown first code gives null and count 0.
const CM_HOOK_TABLE_ROW *CMGetHookEntries(RTS_UI32 ulFirstHook, RTS_UI32 ulLastHook, RTS_UI32 *pulCount)
{
    RTS_UI32 first = kHookTableSize;
    for (RTS_UI32 i = 0; i < kHookTableSize; ++i) {
        if (kHookTable[i].ulHook == ulFirstHook) {
            first = i;
            break;
        }
    }
    if (first == kHookTableSize) {
        if (pulCount != nullptr)
            *pulCount = 0;
        return nullptr;
    }
    RTS_UI32 count = 1;
    if (ulFirstHook != ulLastHook) {
        RTS_UI32 end = first + 1;
        while (end < kHookTableSize && kHookTable[end].ulHook != ulLastHook)
            ++end;
        count = end - first;
    }
    if (pulCount != nullptr)
        *pulCount = count;
    return &kHookTable[first];
}

RTS_UI32 CMGetCurrentHook(void)
{
    return S().currentHook.load();
}

RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    if (S().currentHook.load() != CH_COMM_CYCLE)
        return ERR_FAILED;
    bool bExpected = false;
    if (!S().bExtraCycleRunning.compare_exchange_strong(bExpected, true))
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    // With an interval of 50 and the last cycle at 1000, a call at 1040 does nothing and still
    // answers ERR_OK; at 1050 the hook runs and CMCallHook restamps the time.
    if (SysTimeGetMs() - S().lastCommCycle.load() >= static_cast<RTS_UI32>(S().minimalCommCycleHookInterval))
        r = CMCallHook(CH_COMM_CYCLE, ulParam1, ulParam2, 0);
    S().bExtraCycleRunning = false;
    return r;
}

RTS_UI32 CMGetLastCommCycle(void)
{
    return S().lastCommCycle.load();
}

RTS_RESULT CMSetSafeMode(CMPID cmpIdInitiator, RTS_RESULT error)
{
    bool bExpected = false;
    // The exchange lets one caller through; the error of later ones is dropped. It also ends the
    // recursion when a CH_SAFEMODE hook calls back in here.
    if (!S().bSafeMode.compare_exchange_strong(bExpected, true))
        return ERR_ALREADY_DONE;
    S().safeModeError = error;
    CMCallHook(CH_SAFEMODE, S().currentHook.load(), 0, 0);
    /* The initiator text is at most 96 characters. */
    char szInitiator[97] = {0};
    char szName[64] = {0};
    if (cmpIdInitiator != 0 && CMGetCmpName(cmpIdInitiator, szName, sizeof(szName)) == ERR_OK) {
        char szText[128];
        // The fixed text takes 43 characters, so a name of up to 53 fits the 96; the longest
        // szName, 63, makes 106, which szText still holds.
        std::snprintf(szText, sizeof(szText), "Initiator: <cmp>%s</cmp>, <id>0x%08x</id>", szName, (unsigned)cmpIdInitiator);
        CMUtlSafeStrCpy(szInitiator, sizeof(szInitiator), szText);
    }
    Log(CMPID_CM, LOG_EXCEPTION, error, 69, "Switch to safe mode! %s", szInitiator);
    Log(CMPID_CM, LOG_EXCEPTION, error, 69, "Runtime build with with CM_SAFEMODE_SHUTDOWN - Shutting down");
    // This only raises the flag that CMGetExit reports; CMExit is not called from here.
    CMSetExit();
    return ERR_OK;
}

} // extern "C"
