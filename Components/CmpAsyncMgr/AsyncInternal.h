// Internal to CmpAsyncMgr: what the hook function calls, and the callbacks the manager registers.
#pragma once

#include "RtsTypes.h"
#include "CmpEventMgr.h"
#include "SysTask.h"

/* Jobs and workers in the static pools; further ones extend the pools from the heap. */
#define ASYNC_POOL_RECORDS 10u

#ifdef __cplusplus
extern "C" {
#endif

/* CH_INIT2: the job and worker pools (once). */
RTS_RESULT AsyncInitPools(void);
/* CH_EXIT2: removes what is left and deletes the pools. */
RTS_RESULT AsyncExitPools(void);
/* CH_INIT3 / CH_EXIT3: the application runtime's events, where there is one. */
RTS_RESULT AsyncOpenAppEvents(void);
RTS_RESULT AsyncCloseAppEvents(void);
/* CH_EXIT_TASKS (bAll) or an application's stop event: stops the workers. */
RTS_RESULT AsyncStopWorkers(RTS_HANDLE hApp, RTS_I32 bAll);
/* After every hook: the queued hook jobs of that hook, in the calling (hook) thread. */
void AsyncRunHookJobs(RTS_UI32 ulHook);
/* The callback registered on the events of event jobs; runs in the posting thread. */
void AsyncEventCallback(EVENT_PARAM *pEventParam);
/* The exception handler of the worker tasks. */
RTS_RESULT AsyncTaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);

#ifdef __cplusplus
}
#endif
