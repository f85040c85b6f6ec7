// Tasks: the only place where threads are made. Task records and the task list, creation (tasks are
// created suspended), priorities and their mapping onto Linux scheduling, thread-local values,
// sleeps, task control (enter/leave, ending, suspension, exceptions) and cyclic waits.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "CMUtils.h"        /* CMUTL_HASH_TABLE */
#include "SysCpuHandling.h" /* CPU_CONTEXT */
#include "SysExcept.h"      /* EXCEPTION_FRAME */

#define SYSTASK_VERSION RTS_MAKE_VERSION(3, 5, 21, 30)

/* The signals reserved for tasks */
#define SIG_EXIT (SIGRTMIN + 4)
// One signal serves both directions: the handler reads the suspend state of the OS record to learn
// whether to park or to go on. On Linux SIGRTMIN is a run-time value, so neither signal number can
// be a case label or part of an #if.
#define SIG_RESUME_SUSPEND (SIGRTMIN + 5)

/* Flag bits of TASK_RECORD.ulFlags (bit numbers) */
#define TASK_FLAG_BIT_ACTIVE 1
// Set by SysTaskSuspend before the signal goes out, so it says that suspension was asked for, not
// that the thread already stands still. SysTaskResume clears it last, once the thread has been
// woken.
#define TASK_FLAG_BIT_SUSPENDED 2
// Set on the exit path just before pthread_exit; SysTaskExit reads it after the join to choose its
// result.
#define TASK_FLAG_BIT_ENDED 3
// Set by SysTaskGenerateException. A task with this flag can be ended by SIG_EXIT even while it
// holds a robust lock.
#define TASK_FLAG_BIT_EXCEPTION 4
// Tells other threads that the saved registers of a suspended task can be read. The suspend
// handler fills the context first and sets this bit afterwards.
#define TASK_FLAG_BIT_CONTEXT 5
// The bit numbers start at 1, so the masks run from 0x2 (active) to 0x20 (context) and 0x1 has no
// meaning here.
#define TASK_FLAG_ACTIVE (1u << TASK_FLAG_BIT_ACTIVE)
#define TASK_FLAG_SUSPENDED (1u << TASK_FLAG_BIT_SUSPENDED)
#define TASK_FLAG_ENDED (1u << TASK_FLAG_BIT_ENDED)
#define TASK_FLAG_EXCEPTION (1u << TASK_FLAG_BIT_EXCEPTION)
#define TASK_FLAG_CONTEXT (1u << TASK_FLAG_BIT_CONTEXT)

/* Release flags of TASK_RECORD.ulReleaseFlags */
#define TASK_RELEASE_AUTO 0x1u          /* released by its own exit */
// The same field also carries TASK_RELEASE_ORPHANED, which is not defined in this header; a new
// release flag must not reuse its bit. SysTaskExit refuses a record that has any of the three set.
#define TASK_RELEASE_THREAD_LOCAL 0x2u  /* record of a foreign thread holding only thread-local values */

/* Priority classes */
#define TASKPRIO_SYSTEM_BASE 0u
// The classes start at multiples of 32, so priority / 32 gives the class: 130 / 32 = 4, the normal
// class that starts at 128. TASKPRIO_IDLE is the last value of the class that starts at 224.
#define TASKPRIO_REALTIME_BASE 32u
#define TASKPRIO_REALTIME_END 63u
#define TASKPRIO_HIGH_BASE 64u
#define TASKPRIO_ABOVENORMAL_BASE 96u
#define TASKPRIO_NORMAL_BASE 128u
#define TASKPRIO_BELOWNORMAL_BASE 160u
#define TASKPRIO_LOW_BASE 192u
#define TASKPRIO_LOWEST_BASE 224u
#define TASKPRIO_IDLE 255u

// 128 KiB.
#define SYSTASK_DEFAULT_STACKSIZE 0x20000u
// Counts the terminating zero, so a name keeps at most 19 characters here.
#define SYSTASK_NAME_LEN 20
// Changing it moves the fields behind tlsBuckets in TASK_RECORD, so all users of the record must
// be rebuilt together.
#define SYSTASK_TLS_BUCKETS 17
#define SYSTASK_ALTSTACK_SIZE 65536u

/* Events of provider 0x114 */
#define EVT_TASK_Created 0x00010001u
#define EVT_TASK_Released 0x00010002u
#define EVT_TASK_GetPriority 0x00010004u
// Posted by SysTaskLeave after the active flag was cleared, so a callback already sees the task as
// inactive.
#define EVT_TASK_Left 0x00010005u
#define EVT_TASK_WakeLatency 0x00010006u

#ifdef __cplusplus
#include <atomic>
#include <csignal>
extern "C" {
#else
#include <signal.h>
#endif

struct tagTASK_OS_RECORD;

/* The part of the record whose address the body receives. */
typedef struct tagTASK_BODY_PARAM {
    RTS_HANDLE hTask;
#ifdef __cplusplus
    /* Set by SysTaskSetExit, read by the body without a lock: an atomic of the same size, so that
       the body's plain reads are ordered after the setter's writes. */
    std::atomic<RTS_I32> bExit;
    // C code sees a plain 32-bit field at this place, so the atomic must have the same size and
    // must not need a hidden lock.
    static_assert(sizeof(std::atomic<RTS_I32>) == sizeof(RTS_I32) && std::atomic<RTS_I32>::is_always_lock_free);
#else
    volatile RTS_I32 bExit; /* set by SysTaskSetExit; read by the body without a lock */
#endif
    // The record has an interval of its own; the control functions, such as the default timeout of
    // SysTaskExit, use that one.
    RTS_UI32 ulInterval;    /* µs, the creation value */
    void *pParam;
} TASK_BODY_PARAM;

// A body should look at bExit regularly and return once it is set. If it does not, SysTaskExit
// forces the end with SIG_EXIT after its timeout.
typedef RTS_RESULT (*PF_TASK_BODY)(TASK_BODY_PARAM *pParam);
// pContext points to a copy made for the call, so what a handler writes there does not reach the
// task record.
typedef RTS_RESULT (*PF_TASK_EXCEPTION_HANDLER)(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);

// A task handle is the address of this record. The task, its signal handlers and other threads all
// use it at the same time, so it must stay allocated until the thread can no longer touch it.
typedef struct tagTASK_RECORD {
    RTS_UI64 ulOSHandle;           /* POSIX thread id; all bits while there is no thread */
    // Suspend, resume and the signal handlers change single bits from different threads; a plain
    // read-modify-write could lose a bit set by another one at that moment.
    volatile RTS_UI32 ulFlags;     /* TASK_FLAG_*, changed only with SysCpuTestAndSetBit */
    RTS_UI32 ulReserved0;
    // Embedded, not allocated: the pointer the body holds is only good as long as the record. This
    // is one reason why the record of a thread that did not end in time is kept.
    TASK_BODY_PARAM bodyParam;
    RTS_UI32 ulPriority;
    RTS_UI32 ulOSPriority;
    RTS_UI32 ulInterval;           /* µs; 0 = not cyclic */
    RTS_UI32 ulStackSize;
    PF_TASK_BODY pfBody;
    char szName[SYSTASK_NAME_LEN];
    PF_TASK_EXCEPTION_HANDLER pfExceptionHandler;
    // For a suspended task this is valid while TASK_FLAG_CONTEXT is set. SysTaskGenerateException
    // also stores the registers of an exception here.
    CPU_CONTEXT context;
    struct tagTASK_OS_RECORD *pOSSpecific; /* null once the task has been ended */
    // Read on the exit path, so a change made after the thread has passed that point has no
    // effect.
    RTS_UI32 ulReleaseFlags;
    RTS_UI32 ulReserved1;
    EXCEPTION_FRAME *pExceptionFrame;      /* head of the task's protected regions */
    char *pszLongName;
    RTS_HANDLE hTaskGroup;
    CMUTL_HASH_TABLE tlsTable;
    CMUTL_HASH_NODE *tlsBuckets[SYSTASK_TLS_BUCKETS];
    RTS_UI64 ulOwnerThread;
} TASK_RECORD;

/* Parameter of the events 0x10001, 0x10002 and 0x10005 */
typedef struct tagTASK_EVENT_PARAM {
    RTS_HANDLE hTask;
    TASK_RECORD *pTaskInfo;
} TASK_EVENT_PARAM;

/* Parameter of the priority query 0x10004: a callback that sets Result to 0 overrides the priority. */
typedef struct tagTASK_PRIORITY_EVENT_PARAM {
    TASK_RECORD *pTaskInfo; /* null without a task */
    RTS_UI32 ulPriority;    /* the priority asked about */
    RTS_UI32 ulConfiguredPriority;
    RTS_RESULT Result;
} TASK_PRIORITY_EVENT_PARAM;

/* Creation and queries */
RTS_HANDLE SysTaskCreate(const char *pszTaskName, PF_TASK_BODY pfBody, void *pParam, RTS_UI32 ulPriority, RTS_UI32 ulInterval,
                         RTS_I32 iStackSize, PF_TASK_EXCEPTION_HANDLER pfExceptionHandler, RTS_RESULT *pResult);
RTS_HANDLE SysTaskCreate2(const char *pszTaskName, const char *pszTaskGroupName, PF_TASK_BODY pfBody, void *pParam,
                          RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_I32 iStackSize,
                          PF_TASK_EXCEPTION_HANDLER pfExceptionHandler, RTS_RESULT *pResult);
RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority);
RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32 *pulPriority);
RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_UI32 *pulPriority);
RTS_UI32 SysTaskGetConfiguredPriority2(RTS_HANDLE hTask, RTS_UI32 ulPriority, RTS_RESULT *pResult);
RTS_UI32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_RESULT *pResult);
RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, TASK_RECORD **ppTaskInfo);
const char *SysTaskGetName(RTS_HANDLE hTask, RTS_RESULT *pResult);
RTS_UI64 SysTaskGetOSHandle(RTS_HANDLE hTask);
RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI64 *pulOSHandle);
// Null when no record has this thread id; SysTaskGenerateException then tries the value as a task
// handle.
TASK_RECORD *SysTaskGetByOSHandle(RTS_UI64 ulOSHandle);
RTS_HANDLE SysTaskGetHandleByOSHandle(RTS_UI64 ulOSHandle, RTS_RESULT *pResult);
RTS_RESULT SysTaskGetCurrent(RTS_HANDLE *phTask);
RTS_HANDLE SysTaskGetFirst(RTS_RESULT *pResult);
// The walk ends with RTS_INVALID_HANDLE. SysTaskReapOrphans holds the list lock over the whole
// walk and drops it before it releases the record it found.
RTS_HANDLE SysTaskGetNext(RTS_HANDLE hPrevTask, RTS_RESULT *pResult);
RTS_RESULT SysTaskLock(RTS_HANDLE hTask);
RTS_RESULT SysTaskUnlock(RTS_HANDLE hTask);

/* Thread-local values */
RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI64 *pulKey);
RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI64 *pulKey);
RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI64 ulKey, void *pValue);
void *SysTaskGetThreadLocalStorage(RTS_UI64 ulKey, RTS_RESULT *pResult);

/* Sleeps */
RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMilliseconds);
// The time is passed by address: a variable holding 50 means 50 µs. SysTaskGetContext passes a
// null handle, as the pause concerns the caller.
RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE hTask, RTS_I64 *pllMicroseconds);

/* Task control */
RTS_RESULT SysTaskEnter(RTS_HANDLE hTask);
RTS_RESULT SysTaskLeave(RTS_HANDLE hTask);
// Sets the flag and returns at once; the thread ends when its body next reads it.
RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask);
// Waits up to the timeout, then sends SIG_EXIT and waits again, at most five times. -1 waits
// without limit, -2 derives the time from the interval. After ERR_OK the record is released and
// the handle must not be used again.
RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_I32 iTimeoutMs);
RTS_RESULT SysTaskDestroy(RTS_HANDLE hTask);
// Waits for the thread but frees nothing; the record remains until SysTaskExit. -1 waits without
// limit.
RTS_RESULT SysTaskJoin(RTS_HANDLE hTask, RTS_I32 iTimeoutMs);
RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_UINTPTR ulExitCode);
// From here on the handle can become invalid whenever the task ends, and SysTaskExit answers
// ERR_PARAMETER for it.
RTS_RESULT SysTaskAutoReleaseOnExit(RTS_HANDLE hTask);
RTS_RESULT SysTaskRemoveAutoReleaseOnExit(RTS_HANDLE hTask);
// Suspensions are not counted: after two calls one SysTaskResume lets the task run again.
RTS_RESULT SysTaskSuspend(RTS_HANDLE hTask);
RTS_RESULT SysTaskResume(RTS_HANDLE hTask);
RTS_RESULT SysTaskGetContext(RTS_HANDLE hTask, CPU_CONTEXT *pContext);
// Takes a POSIX thread id or a task handle; all bits set means the calling thread.
RTS_RESULT SysTaskGenerateException(RTS_UINTPTR ulTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);
RTS_RESULT SysTaskCheckStack(RTS_HANDLE hTask, void *pArg);

/* Cyclic tasks */
RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask);
RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32 *pulInterval);
RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval);

/* Functions for application code: one parameter record each, the result last. */
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskAutoReleaseOnExit; } systaskautoreleaseonexit_struct;
typedef struct { RTS_HANDLE hTask; void *pArg; RTS_RESULT SysTaskCheckStack; } systaskcheckstack_struct;
// The body comes as a pointer to a function pointer, one level more than in the C function. The
// handle goes out through phTask and the result is the last member.
typedef struct {
    const char *pszTaskName; PF_TASK_BODY *ppfBody; void *pParam; RTS_UI32 ulPriority; RTS_UI32 ulInterval;
    RTS_I32 iStackSize; PF_TASK_EXCEPTION_HANDLER pfExceptionHandler; RTS_HANDLE *phTask; RTS_RESULT SysTaskCreate;
} systaskcreate_struct;
// The other way round from systaskcreate_struct: the result goes out through a pointer and the
// handle is the last member.
typedef struct {
    const char *pszTaskName; PF_TASK_BODY *ppfBody; void *pParam; RTS_UI32 ulPriority; RTS_UI32 ulInterval;
    RTS_I32 iStackSize; PF_TASK_EXCEPTION_HANDLER pfExceptionHandler; RTS_RESULT *pResult; RTS_HANDLE SysTaskCreate2;
} systaskcreate2_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskDestroy; } systaskdestroy_struct;
typedef struct { RTS_HANDLE hTask; RTS_UINTPTR ulExitCode; RTS_RESULT SysTaskEnd; } systaskend_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskEnter; } systaskenter_struct;
typedef struct { RTS_HANDLE hTask; RTS_I32 iTimeoutMs; RTS_RESULT SysTaskExit; } systaskexit_struct;
typedef struct { RTS_UINTPTR ulTask; RTS_UI32 ulException; CPU_CONTEXT *pContext; RTS_RESULT SysTaskGenerateException; } systaskgenerateexception_struct;
typedef struct { RTS_HANDLE hTask; CPU_CONTEXT *pContext; RTS_RESULT SysTaskGetContext; } systaskgetcontext_struct;
typedef struct { RTS_HANDLE *phTask; RTS_RESULT SysTaskGetCurrent; } systaskgetcurrent_struct;
typedef struct { RTS_UI64 *pulOSHandle; RTS_RESULT SysTaskGetCurrentOSHandle; } systaskgetcurrentoshandle_struct;
typedef struct { RTS_HANDLE hTask; TASK_RECORD **ppTaskInfo; RTS_RESULT SysTaskGetInfo; } systaskgetinfo_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI32 *pulInterval; RTS_RESULT SysTaskGetInterval; } systaskgetinterval_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT *pResult; const char *SysTaskGetName; } systaskgetname_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI64 SysTaskGetOSHandle; } systaskgetoshandle_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI32 *pulPriority; RTS_RESULT SysTaskGetOSPriority; } systaskgetospriority_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI32 *pulPriority; RTS_RESULT SysTaskGetPriority; } systaskgetpriority_struct;
typedef struct { RTS_HANDLE hTask; RTS_HANDLE SysTaskGetTaskHandle; } systaskgettaskhandle_struct;
typedef struct { RTS_HANDLE hTask; RTS_I32 iTimeoutMs; RTS_RESULT SysTaskJoin; } systaskjoin_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskLeave; } systaskleave_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskResume; } systaskresume_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskSetExit; } systasksetexit_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI32 ulInterval; RTS_RESULT SysTaskSetInterval; } systasksetinterval_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI32 ulPriority; RTS_RESULT SysTaskSetPriority; } systasksetpriority_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskSuspend; } systasksuspend_struct;
typedef struct { RTS_HANDLE hTask; RTS_RESULT SysTaskWaitInterval; } systaskwaitinterval_struct;
typedef struct { RTS_HANDLE hTask; RTS_UI32 ulMilliseconds; RTS_RESULT SysTaskWaitSleep; } systaskwaitsleep_struct;
typedef struct { RTS_HANDLE hTask; RTS_I64 *pllMicroseconds; RTS_RESULT SysTaskWaitSleepUs; } systaskwaitsleepus_struct;

void systaskautoreleaseonexit(systaskautoreleaseonexit_struct *p);
void systaskcheckstack(systaskcheckstack_struct *p);
void systaskcreate(systaskcreate_struct *p);
void systaskcreate2(systaskcreate2_struct *p);
void systaskdestroy(systaskdestroy_struct *p);
void systaskend(systaskend_struct *p);
void systaskenter(systaskenter_struct *p);
void systaskexit(systaskexit_struct *p);
void systaskgenerateexception(systaskgenerateexception_struct *p);
void systaskgetcontext(systaskgetcontext_struct *p);
void systaskgetcurrent(systaskgetcurrent_struct *p);
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct *p);
void systaskgetinfo(systaskgetinfo_struct *p);
void systaskgetinterval(systaskgetinterval_struct *p);
void systaskgetname(systaskgetname_struct *p);
void systaskgetoshandle(systaskgetoshandle_struct *p);
void systaskgetospriority(systaskgetospriority_struct *p);
void systaskgetpriority(systaskgetpriority_struct *p);
void systaskgettaskhandle(systaskgettaskhandle_struct *p);
void systaskjoin(systaskjoin_struct *p);
void systaskleave(systaskleave_struct *p);
void systaskresume(systaskresume_struct *p);
void systasksetexit(systasksetexit_struct *p);
void systasksetinterval(systasksetinterval_struct *p);
void systasksetpriority(systasksetpriority_struct *p);
void systasksuspend(systasksuspend_struct *p);
void systaskwaitinterval(systaskwaitinterval_struct *p);
void systaskwaitsleep(systaskwaitsleep_struct *p);
void systaskwaitsleepus(systaskwaitsleepus_struct *p);

/* Component frame */
COMPONENT_FRAME_DECLARE(SysTask)
RTS_RESULT SysTaskOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

#ifdef __cplusplus
}
// 8 bytes of handle, 4 of bExit, 4 of interval and 8 of pointer; the check fails the build if the
// atomic changes that layout.
static_assert(sizeof(TASK_BODY_PARAM) == 24);
static_assert(offsetof(TASK_RECORD, ulFlags) == 8);
// 16 plus the 24 bytes of the parameter gives 40, the offset of ulPriority checked next.
static_assert(offsetof(TASK_RECORD, bodyParam) == 16);
static_assert(offsetof(TASK_RECORD, ulPriority) == 40);
static_assert(offsetof(TASK_RECORD, pfBody) == 56);
static_assert(offsetof(TASK_RECORD, szName) == 64);
// The name ends at 64 + 20 = 84, and the pointer is aligned up to 88. A name of 24 characters
// would still fit, a longer one would move everything behind it.
static_assert(offsetof(TASK_RECORD, pfExceptionHandler) == 88);
static_assert(offsetof(TASK_RECORD, context) == 96);
// 96 + 24: the context must stay at three 8-byte registers.
static_assert(offsetof(TASK_RECORD, pOSSpecific) == 120);
#endif
