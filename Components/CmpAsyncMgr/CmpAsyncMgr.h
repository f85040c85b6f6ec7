// Interface of CmpAsyncMgr: asynchronous jobs that run in a worker task, when an event is posted, or
// when the component manager calls a hook; their descriptions, states and the functions for
// controller application code.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

/* Job kinds */
#define ASYNCJOB_TASK 0u
#define ASYNCJOB_EVENT 1u
#define ASYNCJOB_HOOK 2u

/* Job states, mirrored into the caller's state variable */
#define ASYNCSTATE_QUEUED 0
#define ASYNCSTATE_RUNNING 1
#define ASYNCSTATE_DONE 2
#define ASYNCSTATE_EXCEPTION 3
#define ASYNCSTATE_TIMEOUT 4
#define ASYNCSTATE_ACTIVE 5 /* treated like running when a job returns */
#define ASYNCSTATE_REMOVED 6

/* Worker tasks */
#define ASYNC_TASK_GROUP "Asynchronous Operations"
#define ASYNC_TASK_PREFIX "AsyncTask"
#define ASYNC_TASK_NAME_LEN 32
#define ASYNC_STOP_TIMEOUT_MS 10000u
#define ASYNC_TASK_EXIT_TIMEOUT_MS 2000u
#define ASYNC_DEFAULT_TASK_PRIORITY_IEC 255u

/* Events of the application runtime the manager observes (provider component id 2) */
#define ASYNC_APP_EVENT_PROVIDER 2u
#define ASYNC_APP_EVENT_RESET 0x10004u
#define ASYNC_APP_EVENT_STOP_TASKS 0x1000Du
#define ASYNC_APP_EVENT_DELETE 0x1000Eu

#ifdef __cplusplus
extern "C" {
#endif

/* A C job: called with its parameter. */
typedef void (*PFASYNCJOBFUNC)(void *pParam);
/* Exception callback 1: (handle -1, exception code, exception information, exception information). */
typedef void (*PFASYNCEXCEPTION)(RTS_HANDLE hJob, RTS_UI32 ulException, void *pInfo, void *pInfo2);
/* Exception callback 2: (job function, parameter, exception code, exception information). */
typedef void (*PFASYNCEXCEPTION2)(void *pfJob, void *pParam, RTS_UI32 ulException, void *pInfo);

/* Trigger of a task job */
typedef struct tagASYNC_TASK_INFO {
    const char *pszTaskName; /* optional */
    RTS_UI32 ulPriority;
    RTS_UI32 ulReserved;
    RTS_HANDLE hTask;        /* written by the manager: the worker that serves the job */
    RTS_I32 bSingleUse;      /* the worker ends after its job */
    RTS_UI32 ulReserved2;
} ASYNC_TASK_INFO;

/* Trigger of an event job */
typedef struct tagASYNC_EVENT_INFO {
    RTS_UI32 ulEvent;       /* the full event id, or its number */
    RTS_UI32 ulEventClass;  /* class in bits 16..31, or 0 */
    RTS_UI32 cmpIdProvider;
    RTS_UI32 ulReserved;
    RTS_HANDLE hEvent;      /* written by the manager */
} ASYNC_EVENT_INFO;

/* What a caller passes. AsyncAdd2 reads the first 80 bytes (without exception callback 2),
   AsyncAdd3 and AsyncAdd4 all 88. */
typedef struct tagASYNC_JOB_DESC {
    void *pfJobFunction;      /* PFASYNCJOBFUNC, or the description of an application function */
    void *pParam;
    void *pAppParamBlock;     /* optional */
    RTS_I32 *piState;         /* optional */
    RTS_UI32 bAppJob;
    RTS_UI32 ulKind;          /* ASYNCJOB_* */
    RTS_UI32 ulQueueTimeout;  /* ms; 0: none */
    RTS_UI32 ulReserved0;
    void *pTrigger;           /* ASYNC_TASK_INFO, ASYNC_EVENT_INFO or RTS_UI32 hook id, by kind */
    RTS_UI32 ulReserved[2];
    PFASYNCEXCEPTION pfException;
    RTS_HANDLE *phJob;        /* required: receives the job handle */
    PFASYNCEXCEPTION2 pfException2;
} ASYNC_JOB_DESC;

#define ASYNC_JOB_DESC_SIZE2 80u
#define ASYNC_JOB_DESC_SIZE3 88u

COMPONENT_FRAME_DECLARE(CmpAsyncMgr)

RTS_HANDLE AsyncAdd(void *pfJobFunction, void *pParam, void *pAppParamBlock, RTS_I32 *piState, RTS_UI32 bAppJob,
                    RTS_UI32 ulKind, RTS_UI32 ulQueueTimeout, void *pTrigger, RTS_RESULT *pResult);
RTS_RESULT AsyncAdd2(ASYNC_JOB_DESC *pJobDesc);
RTS_RESULT AsyncAdd3(ASYNC_JOB_DESC *pJobDesc);
RTS_RESULT AsyncAdd4(ASYNC_JOB_DESC *pJobDesc, RTS_HANDLE hApp);
RTS_RESULT AsyncRemove(RTS_HANDLE hJob);
RTS_RESULT AsyncKill(RTS_HANDLE hJob);
RTS_RESULT AsyncRemoveAll(void);
RTS_RESULT AsyncGetJobReturnValue(RTS_HANDLE hJob, RTS_UI32 *pulReturnValue);
RTS_RESULT AsyncGetNumOfJobs(RTS_I32 *piJobs, RTS_I32 *piMaxJobs, RTS_I32 *piWorkers, RTS_I32 *piMaxWorkers);

/* Functions for controller application code: one parameter record each, the arguments in order and
   the return value last. */
typedef struct tagasyncadd_struct {
    void *pfJobFunction;
    void *pParam;
    void *pAppParamBlock;
    RTS_I32 *piState;
    RTS_UI32 bAppJob;
    RTS_UI32 ulKind;
    RTS_UI32 ulQueueTimeout;
    void *pTrigger;
    RTS_RESULT *pResult;
    RTS_HANDLE AsyncAdd;
} asyncadd_struct;
typedef struct tagasyncremove_struct { RTS_HANDLE hJob; RTS_RESULT AsyncRemove; } asyncremove_struct;
typedef struct tagasynckill_struct { RTS_HANDLE hJob; RTS_RESULT AsyncKill; } asynckill_struct;
typedef struct tagasyncremoveall_struct { RTS_RESULT AsyncRemoveAll; } asyncremoveall_struct;
typedef struct tagasyncgetjobreturnvalue_struct {
    RTS_HANDLE hJob;
    RTS_UI32 *pulReturnValue;
    RTS_RESULT AsyncGetJobReturnValue;
} asyncgetjobreturnvalue_struct;
typedef struct tagasyncgetnumofjobs_struct {
    RTS_I32 *piJobs;
    RTS_I32 *piMaxJobs;
    RTS_I32 *piWorkers;
    RTS_I32 *piMaxWorkers;
    RTS_RESULT AsyncGetNumOfJobs;
} asyncgetnumofjobs_struct;

void asyncadd(asyncadd_struct *p);
void asyncremove(asyncremove_struct *p);
void asynckill(asynckill_struct *p);
void asyncremoveall(asyncremoveall_struct *p);
void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct *p);
void asyncgetnumofjobs(asyncgetnumofjobs_struct *p);

#ifdef __cplusplus
}
static_assert(offsetof(ASYNC_JOB_DESC, pTrigger) == 48);
static_assert(offsetof(ASYNC_JOB_DESC, pfException) == 64);
static_assert(offsetof(ASYNC_JOB_DESC, pfException2) == ASYNC_JOB_DESC_SIZE2);
static_assert(sizeof(ASYNC_JOB_DESC) == ASYNC_JOB_DESC_SIZE3);
static_assert(sizeof(ASYNC_TASK_INFO) == 32);
static_assert(sizeof(ASYNC_EVENT_INFO) == 24);
#endif
