// State the component manager's files share: the component, class and instance lists, the start-up
// flags, the hook state and the manager's tasks and events. Not part of the manager's interface.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <vector>
#include "CM.h"

namespace cm {

/* Fixed bounds of the manager (its limits table is in CM.cpp). */
inline constexpr RTS_I64 kSequenceWaitMs = 300000;  /* a hook sequence run by the hooks task */
inline constexpr RTS_UI32 kExitPendingMs = 10000;   /* an exit hook answered "pending" is asked again */
inline constexpr RTS_UI32 kBusyWaitMs = 32000;      /* components reporting busy before CH_EXIT_COMM */
inline constexpr RTS_UI32 kCommCycleLogLimit = 2;   /* logged exceptions of one component in the cycle */
inline constexpr RTS_UI32 kCommPassWaitMs = 10000;  /* a cycle pass still running when the cycle stops */
inline constexpr RTS_I32 kCommCycleIntervalDefaultMs = 10;
inline constexpr RTS_I32 kCommCycleIntervalMaxMs = 10000;
inline constexpr RTS_I32 kMinimalCommCycleHookIntervalDefaultMs = 250;

/* A class id owned by a component. */
struct ClassEntry {
    COMPONENT_RECORD *pCmp; /* null until the owning component's entry returned */
    CLASSID classId;
    CMPID cmpId;
};

/* A registered object. */
struct InstanceEntry {
    ClassEntry *pClass; /* null when the class id was never registered */
    CLASSID classId;
    RTS_UI32 instanceId;
    RTS_HANDLE hInstance;
};

/* The job record of "CMHooksTask". */
struct HookJob {
    const CM_HOOK_TABLE_ROW *pHooks = nullptr;
    RTS_UI32 count = 0;
    RTS_UI32 currentHook = 0;          /* resume point */
    COMPONENT_RECORD *pResume = nullptr; /* the component being called */
    RTS_RESULT result = ERR_OK; /* first failure of the request, written by the task */
    RTS_HANDLE hDone = RTS_INVALID_HANDLE;
    RTS_HANDLE hWake = RTS_INVALID_HANDLE;
    std::atomic<bool> bInitRequest{false};
    std::atomic<bool> bExitRequest{false};
    RTS_UI32 exceptions = 0;
};

constexpr int kNumEvents = 9;

struct State {
    /* Lists. The component-list lock is always a real recursive lock; records removed while the
       system runs are kept until the end of CMExit so that a walk in another thread never reads
       freed memory. */
    std::recursive_mutex listLock;
    bool bListsCreated = false;
    std::vector<COMPONENT_RECORD *> components;
    std::vector<COMPONENT_RECORD *> retired;
    int numAdded = 0;
    std::vector<ClassEntry *> classes;
    std::recursive_mutex instanceLock;
    std::list<InstanceEntry> instances;
    CMPID nextAppCmpId = 0x8000;

    /* Start-up and shutdown */
    RTS_UI32 startupFlags = 0;
    bool bStartupInProgress = false;
    bool bInitEndDone = false;
    RTS_UI32 deferral = 0;
    std::atomic<bool> bLockEnabled{false};

    /* Hooks */
    std::atomic<RTS_UI32> currentHook{0};
    std::atomic<RTS_UI32> lastHook{0};
    std::atomic<RTS_UI32> lastCommCycle{0};
    std::atomic<RTS_I32> initErrors{0};
    std::atomic<bool> bSafeMode{false};
    RTS_RESULT safeModeError = ERR_OK;
    PF_CM_HOOK_OBSERVER pfObserver = nullptr;
    void *pObserverUser = nullptr;
    std::atomic<bool> bExtraCycleRunning{false};

    /* Settings */
    RTS_I32 disablingOperations = 1;
    RTS_I32 overloadableFunctions = 0;
    RTS_I32 minimalCommCycleHookInterval = kMinimalCommCycleHookIntervalDefaultMs;
    RTS_I32 commCycleInterval = kCommCycleIntervalDefaultMs;

    /* Optional imports of the manager */
    PF_SYS_TARGET_GET_API pfSysTargetGetAPI = nullptr;
    RTS_RESULT (*pfSysTargetGetOperatingSystemId)(RTS_UI32 *) = nullptr;
    RTS_RESULT (*pfSysTargetGetProcessorId)(RTS_UI32 *) = nullptr;
    RTS_RESULT (*pfSysTargetGetDeviceName)(RTS_WCHAR *, RTS_SIZE *) = nullptr;

    /* Tasks and events */
    HookJob job;
    RTS_HANDLE hHooksTask = RTS_INVALID_HANDLE;
    RTS_HANDLE hCommCycleTask = RTS_INVALID_HANDLE;
    std::atomic<bool> bCommPassRunning{false}; /* the cycle task is inside a pass */
    RTS_HANDLE hEvents[kNumEvents] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                      RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                      RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
};

State &S();

/* Log through the standard logger with the manager's component id unless another is given. */
void Log(CMPID cmpId, RTS_UI32 ulClass, RTS_RESULT error, RTS_UI32 infoId, const char *pszFormat, ...)
    __attribute__((format(printf, 5, 6)));

/* The core components, added first and in this order (CMAddCoreComponents); the list ends with null. */
inline constexpr const char *kCoreComponentNames[] = {"CM", "CmpMemPool", "CmpLog", "CmpSettings", "SysFile", nullptr};

/* Helpers shared between the manager's files. */
bool IsCoreName(const char *pszName);
RTS_RESULT CallComponentEntry(COMPONENT_RECORD *pCmp, bool bLog);
void AttachClassEntries(COMPONENT_RECORD *pCmp);
void ClearClassEntries();
void ClearInstances();
bool IsInitHook(RTS_UI32 ulHook);
/* Whether the component receives the hook now: it has a hook function and is added, entered or
   running (only running for CH_COMM_CYCLE). */
bool ReceivesHook(const COMPONENT_RECORD *pCmp, RTS_UI32 ulHook);
void LogInitError(COMPONENT_RECORD *pCmp, RTS_UI32 ulHook);
RTS_RESULT PostEvent(RTS_UI32 eventId, RTS_UI16 paramId, void *pParam);
void CreateEvents();
void DeleteEvents();
void StartCommCycle();
void StopCommCycle();
void StopHooksTask();
RTS_RESULT RunInitHooks(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 count, COMPONENT_RECORD **ppResume, RTS_UI32 *pCurrentHook);
RTS_RESULT RunExitHooks(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 count, COMPONENT_RECORD **ppResume, RTS_UI32 *pCurrentHook);
void ResetHookState();
/* Import pass over the components whose flags hold every bit of the mask (any bit for 0x300). */
RTS_RESULT ImportFunctions(RTS_UI16 usFlagMask);
void FreeRetired();

} // namespace cm
