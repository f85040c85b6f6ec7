// Start-up and shutdown of the component manager: CMInit3 and CMInitEnd bring every component
// through the start-up hooks in a fixed order, CMExit takes them down again in the mirrored order
// and unloads them. Also the configuration file, the manager's settings and the banners.
#include <cstring>
#include "CMBasicChecks.h"
#include "CMState.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "CmpSettings.h"
#include "SysOut.h"

namespace cm {
namespace {

/* Set from signal handlers: a lock-free word that needs no construction. */
constinit std::atomic<RTS_UI32> s_exitFlag{0};
static_assert(std::atomic<RTS_UI32>::is_always_lock_free);

/* Components with these ids are unloaded last, after the garbage-memory hook. */
bool IsCoreId(CMPID id)
{
    /* A core id kept for a component that is not part of this system. */
    constexpr CMPID kCoreIdOfAbsentComponent = 0x1F;
    static constexpr CMPID kCoreIds[] = {CMPID_CM,       CMPID_CmpLog, CMPID_CmpMemPool, kCoreIdOfAbsentComponent,
                                         CMPID_SysCpuHandling, CMPID_SysMem, CMPID_SysOut};
    for (CMPID c : kCoreIds)
        if (c == id)
            return true;
    return false;
}

// Remembers the first failure and passes r through: after ERR_OK, ERR_FAILED, ERR_PARAMETER, first
// holds ERR_FAILED. A step wrapped in it does not stop the start-up by failing.
RTS_RESULT Keep(RTS_RESULT &first, RTS_RESULT r)
{
    if (first == ERR_OK && r != ERR_OK)
        first = r;
    return r;
}

/* A hook sequence failed when it answers neither 0 nor pending (a pending answer defers, it does
   not fail). */
RTS_RESULT SequenceFailure(RTS_RESULT r)
{
    return r == ERR_PENDING ? ERR_OK : r;
}

RTS_RESULT CreateLists()
{
    State &s = S();
    s.deferral = 0;
    s.bLockEnabled = false;
    s_exitFlag = 0;
    ResetHookState();
    s.bStartupInProgress = true;
    s.bInitEndDone = false;
    s.disablingOperations = 1;
    for (RTS_HANDLE &h : s.hEvents)
        h = RTS_INVALID_HANDLE;
    std::lock_guard<std::recursive_mutex> lock(s.listLock);
    // Records of an earlier run go by way of the retired list; components is cleared before
    // FreeRetired runs, so none of them is still listed by then.
    for (COMPONENT_RECORD *p : s.components)
        s.retired.push_back(p);
    s.components.clear();
    FreeRetired();
    s.numAdded = 0;
    ClearClassEntries();
    ClearInstances();
    s.nextAppCmpId = 0x8000;
    // While this is false, CMCallHook answers ERR_FAILED and CMExit returns at once.
    s.bListsCreated = true;
    return ERR_OK;
}

// With a name given, that name is tried first and then two spellings of the default one; without a
// name three defaults are tried and the first that opens wins. CM_INIT_DEFAULT_CONFIG switches off
// the defaults and the error, so the answer is then ERR_OK even when nothing was opened.
RTS_RESULT OpenSettingsFile(const char *pszName, RTS_UI32 flags)
{
    const bool bDefault = (flags & CM_INIT_DEFAULT_CONFIG) != 0;
    RTS_RESULT r = ERR_FAILED;
    if (pszName != nullptr) {
        r = SettgSetDatabaseName(pszName);
        if (r != ERR_OK && !bDefault)
            r = SettgSetDatabaseName("PelmoraControl");
        if (r != ERR_OK && !bDefault)
            r = SettgSetDatabaseName("PeLmOraControl");
        if (r != ERR_OK && !bDefault) {
            if (std::strstr(pszName, "GWClient.cfg") != nullptr)
                return r;
            Log(CMPID_CM, LOG_ERROR, r, 3, "Cannot find configuration <file>%s</file>", pszName);
            return ERR_FAILED;
        }
    } else if (!bDefault) {
        static const char *const kNames[] = {"PelmoraControl", "PeLmOraSP", "PeLmOraControl"};
        for (const char *psz : kNames) {
            r = SettgSetDatabaseName(psz);
            if (r == ERR_OK)
                break;
        }
        if (r != ERR_OK) {
            Log(CMPID_CM, LOG_ERROR, r, 3, "Cannot find configuration <file>%s</file>", "PelmoraControl");
            return ERR_FAILED;
        }
    }
    return ERR_OK;
}

// Must follow OpenSettingsFile. The import passes of CMInit3 before this point run without the
// configured OverloadableFunctions. The answer is ERR_OK whatever the single reads gave.
RTS_RESULT ReadSettings()
{
    State &s = S();
    SettgGetIntValue("ComponentManager", "DisablingOperations", &s.disablingOperations, 1, 0);
    SettgGetIntValue("ComponentManager", "OverloadableFunctions", &s.overloadableFunctions, 0, 0);
    SettgGetIntValue("ComponentManager", "MinimalCommCycleHookInterval", &s.minimalCommCycleHookInterval,
                     kMinimalCommCycleHookIntervalDefaultMs, 0);
    return ERR_OK;
}

void PrintConsoleBanner()
{
    SysOutPrintf("\n");
    SysOutPrintf("%s",
                 "    _/_/_/    _/_/_/_/  _/        _/      _/    _/_/    _/_/_/      _/_/\n"
                 "   _/    _/  _/        _/        _/_/  _/_/  _/    _/  _/    _/  _/    _/\n"
                 "  _/_/_/    _/_/_/    _/        _/  _/  _/  _/    _/  _/_/_/    _/_/_/_/\n"
                 " _/        _/        _/        _/      _/  _/    _/  _/    _/  _/    _/\n"
                 "_/        _/_/_/_/  _/_/_/_/  _/      _/    _/_/    _/    _/  _/    _/\n"
                 "\n"
                 "     _/_/_/    _/_/    _/      _/  _/_/_/_/_/  _/_/_/      _/_/    _/\n"
                 "  _/        _/    _/  _/_/    _/      _/      _/    _/  _/    _/  _/\n"
                 " _/        _/    _/  _/  _/  _/      _/      _/_/_/    _/    _/  _/\n"
                 "_/        _/    _/  _/    _/_/      _/      _/    _/  _/    _/  _/\n"
                 " _/_/_/    _/_/    _/      _/      _/      _/    _/    _/_/    _/_/_/_/\n");
    SysOutPrintf("\n\n");
}

// The id is the index, so entries must not be reordered: 5 gives Linux, while 0, 1 and 9 give
// dashes.
const char *OsName(RTS_UI32 id)
{
    static const char *const kNames[] = {"---", "---", "Windows", "Windows KQX", "Windows CE", "Linux", "VxWorks", "QNX", "UCOS"};
    return id >= 1 && id < sizeof(kNames) / sizeof(kNames[0]) ? kNames[id] : "---";
}

// Id 15 is the last known one; 16 and above give dashes, as 0 does.
const char *CpuName(RTS_UI32 id)
{
    static const char *const kNames[] = {"---", "x86", "ARM", "PPC", "MIPS", "SH", "BLACKFIN", "TRICORE",
                                         "NIOS", "C16X", "CORTEX", "DSP", "V850", "RX6", "COLDFIRE", "LOONGSON64"};
    return id < sizeof(kNames) / sizeof(kNames[0]) ? kNames[id] : "---";
}

void LogStartupBanner()
{
    static const char kLine[] = "=========================================================================";
    static_assert(sizeof(kLine) == 74);
    State &s = S();
    Log(CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", kLine);
    char szDevice[100] = {0};
    bool bDevice = false;
    // The target's functions are optional; without them, or when they fail, the product name and
    // dashes are logged instead.
    if (s.pfSysTargetGetDeviceName != nullptr) {
        RTS_WCHAR wszDevice[100] = {0};
        RTS_SIZE len = 100;
        if (s.pfSysTargetGetDeviceName(wszDevice, &len) == ERR_OK) {
            CMUtlWToStr(wszDevice, szDevice, sizeof(szDevice));
            bDevice = true;
        }
    }
    if (bDevice)
        Log(CMPID_CM, LOG_INFO, ERR_OK, 4, "%s", szDevice);
    else
        Log(CMPID_CM, LOG_INFO, ERR_OK, 4, "%s V3", CM_PRODUCT_NAME);
    RTS_UI32 osId = 0;
    RTS_UI32 cpuId = 0;
    const char *pszOs = "---";
    const char *pszCpu = "---";
    if (s.pfSysTargetGetOperatingSystemId != nullptr && s.pfSysTargetGetOperatingSystemId(&osId) == ERR_OK)
        pszOs = OsName(osId);
    if (s.pfSysTargetGetProcessorId != nullptr && s.pfSysTargetGetProcessorId(&cpuId) == ERR_OK)
        pszCpu = CpuName(cpuId);
    Log(CMPID_CM, LOG_INFO, ERR_OK, 4, "OS=%s, CPU=%s, Arch=%s, Coding=%s", pszOs, pszCpu, "64Bit", "C");
    Log(CMPID_CM, LOG_INFO, ERR_OK, 6, "<version>%s</version> <builddate>%s</builddate>", RTS_KERNEL_VERSION_TEXT,
        CM_BUILD_DATE);
    Log(CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", kLine);
}

const CM_HOOK_TABLE_ROW *Slice(RTS_UI32 first, RTS_UI32 last, RTS_UI32 *pCount)
{
    return CMGetHookEntries(first, last, pCount);
}

/* Unloads, one at a time from the head of the list, every component the predicate selects. */
template <typename Pred>
void UnloadWhere(Pred pred)
{
    // Each round searches from the head again, because an unload changes the list. The lock is
    // given up before CMUnloadComponent, so the unload does not run under it.
    for (;;) {
        COMPONENT_RECORD *pFound = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(S().listLock);
            for (COMPONENT_RECORD *p : S().components) {
                if (pred(p)) {
                    pFound = p;
                    break;
                }
            }
        }
        if (pFound == nullptr)
            return;
        if (CMUnloadComponent(pFound) != ERR_OK) {
            /* A record that cannot be unloaded is taken out so that the loop ends. */
            pFound->usState = CM_STATE_UNLOADED;
            CMRemoveComponent(pFound);
        }
    }
}

} // namespace
} // namespace cm

using namespace cm;

extern "C" {

RTS_RESULT CMInit(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable)
{
    return CMInit2(pszConfigFile, pTable, 0);
}

// Any non-zero bDefaultName gives just CM_INIT_DEFAULT_CONFIG; other start-up flags need CMInit3
// or CMInit4.
RTS_RESULT CMInit2(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable, RTS_UI32 bDefaultName)
{
    return CMInit3(pszConfigFile, pTable, bDefaultName != 0 ? CM_INIT_DEFAULT_CONFIG : 0);
}

RTS_RESULT CMInit4(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable, RTS_UI32 ulFlags,
                   PF_CM_HOOK_OBSERVER pfObserver, void *pUser)
{
    // The observer is set before CMInit3 so that it sees the first hook. A null pfObserver leaves
    // one from an earlier start in place.
    if (pfObserver != nullptr) {
        S().pfObserver = pfObserver;
        S().pObserverUser = pUser;
    }
    return CMInit3(pszConfigFile, pTable, ulFlags);
}

// Components come in rounds: the core ones, two passes over the static table, then those from the
// settings, each followed by CMCallComponentEntries. Failures are collected and the start-up goes
// on; only CMBasicChecks ends it early. A failure of the last import pass is answered ahead of any
// other.
RTS_RESULT CMInit3(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable, RTS_UI32 ulFlags)
{
    RTS_RESULT initResult = ERR_OK;
    RTS_RESULT importResult = ERR_OK;
    Keep(initResult, CreateLists());
    /* Adding is logged, not answered: the start-up goes on without a core component that is missing. */
    const RTS_RESULT addResult = CMAddCoreComponents(kCoreComponentNames, pTable);
    if (addResult != ERR_OK)
        Log(CMPID_CM, LOG_ERROR, addResult, 12, "Core components incomplete: the start-up goes on without the missing ones");
    Keep(initResult, CMCallComponentEntries());
    /* A failing import disables its component for good, even when a later pass resolves it. */
    Keep(initResult, CMImportFunctions());
    CMAddStaticComponents(pTable, 1, 0);
    Keep(initResult, CMCallComponentEntries());
    Keep(initResult, CMImportFunctions());
    // After a failed check the lists still exist, so CMExit can take down what was added.
    if (CMBasicChecks() != 1) {
        Log(CMPID_CM, LOG_ERROR, ERR_FAILED, 2, "RtsBasicChecks failed. Cannot start the runtime system");
        return ERR_FAILED;
    }
    // Stored only after the checks; until then CMIsOptionSet and CMIsOptionSupported answer from
    // the earlier flags.
    S().startupFlags = ulFlags;
    CMAddStaticComponents(pTable, 0, 0);
    Keep(initResult, CMCallComponentEntries());
    // The configuration is opened only after this hook, so a component cannot count on configured
    // values in it.
    Keep(initResult, CMCallHook(CH_INIT_SYSTEM, 0, 0, 0));
    Keep(initResult, OpenSettingsFile(pszConfigFile, ulFlags));
    Keep(initResult, ReadSettings());
    CMAddSettingsComponents();
    Keep(initResult, CMCallComponentEntries());
    // The answer is left unused here; the full import pass further down sets importResult.
    ImportFunctions(CM_FLAG_SYSTEM);
    // Components added from the settings missed the dispatch of CH_INIT_SYSTEM above; this second
    // one reaches those marked CM_FLAG_DYNAMIC.
    Keep(initResult, CMCallHook2(CM_FLAG_DYNAMIC, CH_INIT_SYSTEM, 0, 0));
    PrintConsoleBanner();
    Keep(initResult, CMCallHook(CH_INIT_SYSTEM2, 0, 0, 0));
    CMLogComponentList();
    importResult = CMImportFunctions();
    if (importResult != ERR_OK)
        CMSetSafeMode(CMPID_CM, importResult);
    RTS_UI32 count = 0;
    const CM_HOOK_TABLE_ROW *pInit = Slice(CH_INIT, CH_INIT, &count);
    Keep(initResult, SequenceFailure(CMInitSequence(pInit, count)));
    CreateEvents();
    // When deferral is not 0 or the flag is set, CMInitEnd is left to a later call. Until then
    // components are not raised to CM_STATE_RUNNING here and so get no CH_COMM_CYCLE.
    if (S().deferral == 0 && !(ulFlags & CM_INIT_NO_INITEND))
        Keep(initResult, CMInitEnd());
    return importResult != ERR_OK ? importResult : initResult;
}

RTS_RESULT CMInitEnd(void)
{
    // Refuses a second run, which would call the start-up hooks again and start the cycle twice.
    if (S().lastHook.load() > 199 || S().bInitEndDone)
        return ERR_DUPLICATE;
    S().bStartupInProgress = true;
    /* The start-up is finished whatever a sequence answers; its first failure is the answer. */
    RTS_RESULT result = ERR_OK;
    RTS_UI32 count = 0;
    // The last hook of a slice is excluded: five rows here, CH_POST_INIT to CH_INIT3.
    // CH_INIT_SYSTEM_TASKS opens the next slice, which ends with CH_INIT_FINISHED.
    const CM_HOOK_TABLE_ROW *pHooks = Slice(CH_POST_INIT, CH_INIT_SYSTEM_TASKS, &count);
    Keep(result, SequenceFailure(CMInitSequence(pHooks, count)));
    LogStartupBanner();
    pHooks = Slice(CH_INIT_SYSTEM_TASKS, CH_COMM_CYCLE, &count);
    Keep(result, SequenceFailure(CMInitSequence(pHooks, count)));
    {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        // Must come before StartCommCycle, since CH_COMM_CYCLE reaches only running components. A
        // disabled component stays as it is.
        for (COMPONENT_RECORD *p : S().components)
            if (p->usState == CM_STATE_ENTERED)
                p->usState = CM_STATE_RUNNING;
    }
    S().bInitEndDone = true;
    StartCommCycle();
    Log(CMPID_CM, LOG_INFO, ERR_OK, 34, "%s ready", CM_PRODUCT_NAME);
    S().bStartupInProgress = false;
    return result;
}

RTS_RESULT CMExit(void)
{
    State &s = S();
    if (!s.bListsCreated)
        return ERR_OK;
    Log(CMPID_CM, LOG_INFO, ERR_OK, 35, "%s shutdown...", CM_PRODUCT_NAME);
    CMExitSequence(nullptr, 0);
    if (s.startupFlags & CM_INIT_COMMCYCLE_IN_TASK)
        StopCommCycle();
    RTS_UI32 count = 0;
    // These three hooks, CH_EXIT_COMM to CH_EXIT_SYSTEM_TASKS, are the counterpart of CMInitEnd,
    // so they are left out when it did not finish.
    if (s.bInitEndDone) {
        const CM_HOOK_TABLE_ROW *pHooks = CMGetHookEntries(CH_EXIT_COMM, CH_EXIT3, &count);
        CMExitSequence(pHooks, count);
    }
    // Gives CH_EXIT3 and CH_EXIT2. CH_EXIT itself follows after DeleteEvents, mirroring CMInit3,
    // where the events are created after CH_INIT.
    const CM_HOOK_TABLE_ROW *pHooks = CMGetHookEntries(CH_EXIT3, CH_EXIT, &count);
    CMExitSequence(pHooks, count);
    DeleteEvents();
    pHooks = CMGetHookEntries(CH_EXIT, CH_EXIT, &count);
    CMExitSequence(pHooks, count);
    Log(CMPID_CM, LOG_INFO, ERR_OK, 36, "%s shutdown done", CM_PRODUCT_NAME);
    StopHooksTask();
    // Gives CH_EXIT_SYSTEM2 and CH_EXIT_SYSTEM. With the hooks task stopped, the remaining hooks
    // go through RunExitHooks instead of CMExitSequence.
    pHooks = CMGetHookEntries(CH_EXIT_SYSTEM2, CH_EXIT_GARBAGEMEMORY, &count);
    RunExitHooks(pHooks, count, nullptr, nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(s.listLock);
        // States from disabled to running all become added again, a state in which ReceivesHook
        // still lets CH_EXIT_GARBAGEMEMORY through.
        for (COMPONENT_RECORD *p : s.components)
            if (p->usState >= CM_STATE_DISABLED && p->usState <= CM_STATE_RUNNING)
                p->usState = CM_STATE_ADDED;
    }
    // Unloading goes from the outside in: dynamic, then static, then system components. Core ids
    // are held back in all three passes.
    UnloadWhere([](COMPONENT_RECORD *p) {
        return (p->usFlags & CM_FLAG_DYNAMIC) && !(p->usFlags & CM_FLAG_SYSTEM) && !IsCoreId(p->CmpId);
    });
    UnloadWhere([](COMPONENT_RECORD *p) {
        return (p->usFlags & CM_FLAG_STATIC) && !(p->usFlags & CM_FLAG_SYSTEM) && !IsCoreId(p->CmpId);
    });
    UnloadWhere([](COMPONENT_RECORD *p) { return (p->usFlags & CM_FLAG_SYSTEM) && !IsCoreId(p->CmpId); });
    // The non-core dynamic, static and system components are gone by now, so this hook no longer
    // reaches them.
    pHooks = CMGetHookEntries(CH_EXIT_GARBAGEMEMORY, CH_EXIT_GARBAGEMEMORY, &count);
    RunExitHooks(pHooks, count, nullptr, nullptr);
    UnloadWhere([](COMPONENT_RECORD *p) { return (p->usFlags & CM_FLAG_SYSTEM) && IsCoreId(p->CmpId); });
    /* Whatever is left (records that are neither static nor dynamic) goes too. */
    UnloadWhere([](COMPONENT_RECORD *) { return true; });
    {
        std::lock_guard<std::recursive_mutex> lock(s.listLock);
        // From here on CMCallHook answers ERR_FAILED and a repeated CMExit does nothing.
        s.bListsCreated = false;
        FreeRetired();
        ClearClassEntries();
        ClearInstances();
    }
    s.bInitEndDone = false;
    s.bStartupInProgress = false;
    return ERR_OK;
}

// A single atomic store, fit for signal handlers. CreateLists clears it at the next start.
RTS_RESULT CMSetExit(void)
{
    s_exitFlag = 1;
    return ERR_OK;
}

RTS_UI32 CMGetExit(void)
{
    return s_exitFlag.load();
}

// All bits of the mask must be set, whereas CMIsOptionSet is content with one: with flags 0x5 and
// mask 0x6 this answers ERR_NOT_SUPPORTED and CMIsOptionSet 1. Mask 0 gives ERR_OK here and 0
// there.
RTS_RESULT CMIsOptionSupported(RTS_UI32 ulMask)
{
    return (S().startupFlags & ulMask) == ulMask ? ERR_OK : ERR_NOT_SUPPORTED;
}

RTS_UI32 CMIsOptionSet(RTS_UI32 ulMask)
{
    return (S().startupFlags & ulMask) != 0 ? 1 : 0;
}

} // extern "C"
