// State shared by the files of SysTask: the OS record, the task list, the settings seam and the
// helpers of creation, control and cyclic waits.
#pragma once

#include "SysTask.h"
#include "ComponentFrame.h"
#include <pthread.h>
#include <time.h>

typedef struct tagTASK_TIME {
    RTS_I64 llSec;
    RTS_I64 llNsec;
} TASK_TIME;

/* Suspension state bits */
/* Tasks in the static pool; further ones extend it from the heap. */
#define TASK_POOL_STATIC 20
/* Default of "Linux.MaxOSPriority" and the least value taken (a larger one than the system's
   highest real-time priority is cut to that). */
#define SYSTASK_MAX_OS_PRIORITY_DEFAULT 88
#define SYSTASK_MAX_OS_PRIORITY_MIN 49

#define TASK_SUSPEND_REQUESTED 0x1u
#define TASK_SUSPEND_WAITING 0x2u

/* Life bits of the OS record: whoever of the thread and an owner that gave up comes second frees. */
#define TASK_LIFE_THREAD_GONE 0x1u

typedef struct tagTASK_OS_RECORD {
    TASK_TIME nextWake;
    TASK_TIME lastWake;
    RTS_UI64 ulLostCycles;
    RTS_UI32 bRealtime;
    volatile RTS_UI32 bStarted;
    volatile RTS_UI32 ulSuspendState;
    RTS_UI32 ulLife;
    pthread_cond_t startCond;
    pthread_mutex_t startMutex;
    RTS_UINTPTR exitCode;
    pthread_t thread;
    RTS_I32 iKernelTid;
    RTS_UI32 bSelfEnd; /* the task asked for its own end (SysTaskEnd on itself) */
    alignas(16) RTS_UI8 altStack[SYSTASK_ALTSTACK_SIZE];
} TASK_OS_RECORD;

/* Release flag of a record whose owner gave up waiting for its thread: the communication cycle
   joins the thread once it has ended and only then frees the records. */
#define TASK_RELEASE_ORPHANED 0x4u

/* Reads an integer of section [SysTask]; tests replace it to remap priorities. */
typedef RTS_RESULT (*PF_SYSTASK_GET_INT_SETTING)(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault);
extern PF_SYSTASK_GET_INT_SETTING g_pfSysTaskGetIntSetting;
RTS_RESULT SysTaskGetIntSettingDefault(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault);
/* Reads a string of [SysTask] (*piLen: in the buffer size); 0 when present. */
typedef RTS_RESULT (*PF_SYSTASK_GET_STRING_SETTING)(const char *pszKey, char *pszValue, RTS_I32 *piLen);
extern PF_SYSTASK_GET_STRING_SETTING g_pfSysTaskGetStringSetting;
typedef RTS_RESULT (*PF_SYSTASK_REMOVE_SETTING)(const char *pszKey);
extern PF_SYSTASK_REMOVE_SETTING g_pfSysTaskRemoveSetting;

/* Applies a thread's policy and OS priority (pthread_setschedparam). Tests replace it so that their
   tasks keep the scheduling they started with: an idle-policy task of a test would otherwise wait
   for an idle machine. */
typedef int (*PF_SYSTASK_SET_SCHED_PARAM)(pthread_t thread, int iPolicy, const struct sched_param *pParam);
extern PF_SYSTASK_SET_SCHED_PARAM g_pfSysTaskSetSchedParam;

/* Linux policy and OS priority for a configured priority c (M = maximal OS priority). */
void SysTaskMapPolicy(RTS_HANDLE hTask, RTS_UI32 c, int *piPolicy, RTS_UI32 *pulOSPriority);
extern RTS_UI32 g_ulSysTaskMaxOSPriority;
extern RTS_I32 g_iSysTaskSkipLostCycles;
extern RTS_I32 g_iSysTaskTimeWaitInterval;

/* Task list */
void SysTaskEnsureInit(void);
void SysTaskListLock(void);
void SysTaskListUnlock(void);
void SysTaskReleaseRecord(TASK_RECORD *pTask);
TASK_RECORD *SysTaskCurrentRecord(void);
extern thread_local TASK_RECORD *t_pSysTaskCurrent;

/* Control (SysTaskControlLinux.cpp) */
void SysTaskInstallSignalHandlers(void);
/* Frees the OS records of ended auto-release tasks once their threads are joined; the final pass
   (bFinal) waits a little for threads still on their way out instead of leaving them unjoined. */
void SysTaskEmptyFreeBuffer(bool bFinal = false);
void SysTaskReapOrphans(bool bFinal);
void SysTaskThreadLeft(TASK_RECORD *pTask);
const char *SysTaskStateText(const TASK_OS_RECORD *pOS);
RTS_RESULT SysTaskSetPriorityLinux(TASK_RECORD *pTask, RTS_UI32 ulPriority, bool bRaiseOnly);

/* Events (SysTask.cpp) */
void SysTaskPostEvent(RTS_UI32 ulEvent, TASK_RECORD *pTask);
RTS_RESULT SysTaskPostPriorityEvent(TASK_PRIORITY_EVENT_PARAM *pParam);
extern RTS_HANDLE g_hSysTaskEvtWakeLatency;

/* Cyclic tasks (SysTaskCyclicLinux.cpp) */
void SysTaskClearSyncTable(void);
void SysTaskReadSyncTable(void);
bool SysTaskSetStartTime(TASK_RECORD *pTask);
void SysTaskNow(TASK_TIME *pTime);

/* Optional imports */
typedef RTS_HANDLE (*PF_SYSMC_ADD_TASK_GROUP)(const char *pszGroup, RTS_UI32 ulFlags, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_SYSMC_ADD_TO_TASK_GROUP)(RTS_HANDLE hTask, RTS_HANDLE hGroup);
typedef RTS_RESULT (*PF_SYSMC_REMOVE_FROM_TASK_GROUP)(RTS_HANDLE hTask, RTS_HANDLE hGroup);
typedef RTS_RESULT (*PF_SYSMC_REMOVE_TASK_GROUP)(RTS_HANDLE hGroup);
typedef RTS_RESULT (*PF_APP_GENERATE_EXCEPTION)(RTS_HANDLE hApp, RTS_UI32 ulException);
struct SysTaskImports {
    PF_SYSMC_ADD_TASK_GROUP pfAddTaskGroup;
    PF_SYSMC_ADD_TO_TASK_GROUP pfAddToTaskGroup;
    PF_SYSMC_REMOVE_FROM_TASK_GROUP pfRemoveFromTaskGroup;
    PF_SYSMC_REMOVE_TASK_GROUP pfRemoveTaskGroup;
    PF_APP_GENERATE_EXCEPTION pfAppGenerateException;
};
extern SysTaskImports g_sysTaskImports;

#define SYSTASK_LOG(cls, err, ...) LogAdd(nullptr, CMPID_SysTask, cls, err, 0, __VA_ARGS__)
