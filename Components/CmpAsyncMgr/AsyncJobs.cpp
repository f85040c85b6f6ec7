// Asynchronous jobs: the job and worker pools, inserting and removing jobs, worker tasks (one per
// trigger), running a job inside a protected region, event and hook jobs, task exceptions and the
// stop sequence.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CmpAsyncMgr.h"
#include "AsyncInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "CmpLog.h"
#include "LogClasses.h"
#include "CmpMemPool.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"
#include "ComponentFrame.h"

namespace {

constexpr RTS_UI32 kPoolRecords = 10;
constexpr const char *kMemTag = "CmpAsyncMgr";

/* The job's trigger, copied at insertion: the caller's trigger record only receives the handle of the
   worker or event, so a trigger on the caller's stack is never read again. */
union JobTrigger {
    ASYNC_TASK_INFO task;
    ASYNC_EVENT_INFO event;
    RTS_UI32 ulHook;
};

struct AsyncJob {
    AsyncJob *pNext; /* job list, in insertion order */
    ASYNC_JOB_DESC desc;
    JobTrigger trigger;
    char szTaskName[ASYNC_TASK_NAME_LEN];
    RTS_UI32 ulReturnValue;
    RTS_UI32 ulInsertTime;
    RTS_HANDLE hJob;
    RTS_HANDLE hApp;
    RTS_I32 iState;
};

struct AsyncWorker {
    AsyncWorker *pNext;
    RTS_HANDLE hTask;
    RTS_HANDLE hWakeEvent;
    RTS_UI32 ulPriority;
    RTS_UI32 bSingleUse;
    char szName[ASYNC_TASK_NAME_LEN];
    RTS_HANDLE hApp;
    RTS_I32 iBusy; /* jobs assigned; changed atomically */
    RTS_UI32 bStopRequest;
};

alignas(8) RTS_UI8 s_jobArea[MEMPOOL_STATIC_MEMORY_SIZE(kPoolRecords, sizeof(AsyncJob))];
alignas(8) RTS_UI8 s_workerArea[MEMPOOL_STATIC_MEMORY_SIZE(kPoolRecords, sizeof(AsyncWorker))];

struct State {
    std::recursive_mutex jobLock;    /* job list, job states, handles */
    std::recursive_mutex workerLock; /* worker list */
    RTS_HANDLE hJobPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hWorkerPool = RTS_INVALID_HANDLE;
    AsyncJob *pJobs = nullptr;
    AsyncWorker *pWorkers = nullptr;
    RTS_UI32 ulNextHandle = 0;
    RTS_I32 iJobs = 0;
    RTS_I32 iWorkers = 0;
    RTS_HANDLE hAppEvents[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
};
State s;

void SetState(AsyncJob *job, RTS_I32 state)
{
    job->iState = state;
    /* The caller's mirror is read by the caller's thread without the job lock: release, so that a
       state read there comes after what the job wrote. */
    if (job->desc.piState != nullptr)
        __atomic_store_n(job->desc.piState, state, __ATOMIC_RELEASE);
}

AsyncJob *FindJob(RTS_HANDLE hJob)
{
    for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext)
        if (j->hJob == hJob)
            return j;
    return nullptr;
}

void UnlinkJob(AsyncJob *job)
{
    for (AsyncJob **pp = &s.pJobs; *pp != nullptr; pp = &(*pp)->pNext)
        if (*pp == job) {
            *pp = job->pNext;
            return;
        }
}

void AppendJob(AsyncJob *job)
{
    AsyncJob **pp = &s.pJobs;
    while (*pp != nullptr)
        pp = &(*pp)->pNext;
    job->pNext = nullptr;
    *pp = job;
}

inline RTS_UI32 EventIdOf(const ASYNC_EVENT_INFO &e)
{
    return e.ulEvent | e.ulEventClass;
}

/* Drops an event job's registration when no other job of the same event and parameter is left. */
void DropEventRegistration(AsyncJob *job)
{
    const ASYNC_EVENT_INFO &e = job->trigger.event;
    bool bLast = true;
    for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext)
        if (j != job && j->desc.ulKind == ASYNCJOB_EVENT && j->trigger.event.hEvent == e.hEvent && j->desc.pParam == job->desc.pParam)
            bLast = false;
    if (RtsHandleValid(e.hEvent)) {
        if (bLast)
            EventUnregisterCallbackFunction2(e.hEvent, AsyncEventCallback, job->desc.pParam);
        EventClose(e.hEvent);
    }
}

/* A task job leaves its worker, run or not: the worker's busy count drops. */
void ReleaseAssignment(RTS_HANDLE hTask)
{
    std::lock_guard<std::recursive_mutex> g(s.workerLock);
    for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext)
        if (w->hTask == hTask) {
            __atomic_sub_fetch(&w->iBusy, 1, __ATOMIC_SEQ_CST);
            return;
        }
}

/* Removes a job; with bForce also one that is not queued (but never a running one). */
RTS_RESULT RemoveJobLocked(AsyncJob *job, bool bForce)
{
    if (job->iState != ASYNCSTATE_QUEUED && !bForce)
        return ERR_FAILED;
    if (job->iState == ASYNCSTATE_RUNNING || job->iState == ASYNCSTATE_ACTIVE)
        return ERR_PENDING;
    if (job->iState == ASYNCSTATE_QUEUED)
        SetState(job, ASYNCSTATE_REMOVED);
    UnlinkJob(job);
    if (job->desc.ulKind == ASYNCJOB_EVENT)
        DropEventRegistration(job);
    if (job->desc.ulKind == ASYNCJOB_TASK)
        ReleaseAssignment(job->trigger.task.hTask);
    MemPoolPutBlock(job);
    s.iJobs--;
    return ERR_OK;
}

/* The next queued job of a kind that matches; queued jobs of that kind that waited longer than their
   queue time-out are dropped on the way. */
template <typename Match>
AsyncJob *TakeNext(RTS_UI32 ulKind, Match match)
{
restart:
    for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext) {
        if (j->desc.ulKind != ulKind || j->iState != ASYNCSTATE_QUEUED)
            continue;
        if (j->desc.ulQueueTimeout != 0 && (RTS_UI32)(SysTimeGetMs() - j->ulInsertTime) > j->desc.ulQueueTimeout) {
            SetState(j, ASYNCSTATE_TIMEOUT);
            RemoveJobLocked(j, true);
            goto restart;
        }
        if (match(j))
            return j;
    }
    return nullptr;
}

void CallExceptionCallbacks(const AsyncJob &copy, RTS_UI32 ulException)
{
    if (copy.desc.pfException != nullptr)
        copy.desc.pfException(RTS_INVALID_HANDLE, ulException, nullptr, nullptr);
    if (copy.desc.pfException2 != nullptr)
        copy.desc.pfException2(copy.desc.pfJobFunction, copy.desc.pParam, ulException, nullptr);
}

/* Runs a queued job; called with the job lock held once, which is left while the job runs. */
RTS_RESULT RunJobLocked(std::unique_lock<std::recursive_mutex> &lock, AsyncJob *job)
{
    if (job->iState != ASYNCSTATE_QUEUED)
        return ERR_NOTINITIALIZED;
    SetState(job, ASYNCSTATE_RUNNING);
    RTS_HANDLE hJob = job->hJob;
    AsyncJob copy = *job;
    lock.unlock();
    PFASYNCJOBFUNC pf = (PFASYNCJOBFUNC)copy.desc.pfJobFunction;
    RTS_UI32 code = SysExceptProtect([&] { pf(copy.desc.pParam); });
    if (code != 0) {
        lock.lock();
        job = FindJob(hJob);
        if (job != nullptr)
            SetState(job, ASYNCSTATE_EXCEPTION);
        lock.unlock();
        CallExceptionCallbacks(copy, code);
    }
    lock.lock();
    job = FindJob(hJob);
    if (job == nullptr)
        return ERR_OK;
    if (job->iState == ASYNCSTATE_RUNNING || job->iState == ASYNCSTATE_ACTIVE)
        SetState(job, ASYNCSTATE_DONE);
    return RemoveJobLocked(job, true);
}

void FreeWorkerRecord(AsyncWorker *w)
{
    if (RtsHandleValid(w->hWakeEvent))
        SysEventDelete(w->hWakeEvent);
    MemPoolPutBlock(w);
}

bool UnlinkWorker(AsyncWorker *w)
{
    for (AsyncWorker **pp = &s.pWorkers; *pp != nullptr; pp = &(*pp)->pNext)
        if (*pp == w) {
            *pp = w->pNext;
            s.iWorkers--;
            return true;
        }
    return false;
}

RTS_HANDLE CurrentTask()
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&h) != ERR_OK)
        return RTS_INVALID_HANDLE;
    return h;
}

RTS_RESULT WorkerBody(TASK_BODY_PARAM *pParam);

RTS_HANDLE CreateWorkerTask(AsyncWorker *w, const char *pszName, RTS_RESULT *pResult)
{
    char name[ASYNC_TASK_NAME_LEN];
    if (pszName != nullptr && pszName[0] != 0)
        snprintf(name, sizeof(name), "%s", pszName);
    else
        snprintf(name, 30, "%s%d", ASYNC_TASK_PREFIX, (int)w->ulPriority);
    return SysTaskCreate2(name, ASYNC_TASK_GROUP, WorkerBody, w, w->ulPriority, 0, 0, AsyncTaskExceptionHandler, pResult);
}

/* A worker ending by itself after its job: its record goes back unless jobs were assigned since. */
bool ReleaseSelf(AsyncWorker *w)
{
    std::lock_guard<std::recursive_mutex> g(s.workerLock);
    if (__atomic_load_n(&w->iBusy, __ATOMIC_SEQ_CST) != 0)
        return false;
    UnlinkWorker(w);
    FreeWorkerRecord(w);
    return true;
}

/* The stop request is raised by the stopper and taken (cleared: the acknowledgement) by the worker,
   both under the worker lock, so that neither side loses the other's write. Taking it also takes the
   task out of the automatic release, before the stopper can see the acknowledgement and end the
   task from outside, which joins it. */
bool TakeStopRequest(AsyncWorker *w, RTS_HANDLE hTask)
{
    std::lock_guard<std::recursive_mutex> g(s.workerLock);
    if (!w->bStopRequest)
        return false;
    SysTaskRemoveAutoReleaseOnExit(hTask);
    w->bStopRequest = 0;
    return true;
}

RTS_RESULT WorkerBody(TASK_BODY_PARAM *pParam)
{
    AsyncWorker *w = (AsyncWorker *)pParam->pParam;
    RTS_HANDLE hTask = pParam->hTask;
    bool bStopping = false; /* acknowledged a stop: runs no job any more, waits for its end */
    SysTaskEnter(hTask);
    for (;;) {
        SysEventWait(w->hWakeEvent, -1);
        if (pParam->bExit)
            break; /* stopped from outside: the stopper gives the record back */
        if (bStopping || TakeStopRequest(w, hTask)) {
            bStopping = true;
            continue;
        }
        bool bFinish = false;
        for (;;) {
            std::unique_lock<std::recursive_mutex> lock(s.jobLock);
            AsyncJob *job = TakeNext(ASYNCJOB_TASK, [&](AsyncJob *j) { return j->trigger.task.hTask == hTask; });
            if (job == nullptr)
                break;
            bool bSingleUse = job->trigger.task.bSingleUse != 0;
            RunJobLocked(lock, job);
            lock.unlock();
            if (bSingleUse) {
                bFinish = true;
                break;
            }
        }
        if (bFinish && ReleaseSelf(w)) {
            SysTaskLeave(hTask);
            SysTaskEnd(hTask, 0);
            return ERR_OK;
        }
        /* Jobs assigned while the single job ran were announced by a wake-up this worker consumed
           already: it takes them at once instead of waiting for a wake-up that never comes. */
        if (bFinish)
            SysEventSet(w->hWakeEvent);
        /* A request raised while the jobs ran: they are done, the stopper may end the task now. */
        bStopping = TakeStopRequest(w, hTask);
    }
    /* Stopped from outside: the task ends in order, so the stopper's join finds it ended; the
       stopper gives the record back. */
    SysTaskLeave(hTask);
    SysTaskEnd(hTask, 0);
    return ERR_OK;
}

/* Stops a worker's task from outside (or destroys it with bForce); the record leaves the list unless
   jobs are still assigned (10). */
RTS_RESULT ReleaseWorkerFromOutside(AsyncWorker *w, bool bForce)
{
    RTS_HANDLE hTask;
    {
        std::lock_guard<std::recursive_mutex> g(s.workerLock);
        hTask = w->hTask;
    }
    if (RtsHandleValid(hTask) && hTask != CurrentTask()) {
        if (bForce) {
            SysTaskDestroy(hTask);
        } else {
            SysTaskSetExit(hTask);
            SysEventSet(w->hWakeEvent);
            SysTaskExit(hTask, ASYNC_TASK_EXIT_TIMEOUT_MS);
        }
        /* Whatever the result, the task record is no longer the worker's to end: it was given back
           after the join, is left to the reaper, or (automatic release) gives itself back as the
           task ends. A later release with force only takes the worker off the list. */
        std::lock_guard<std::recursive_mutex> g(s.workerLock);
        w->hTask = RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> g(s.workerLock);
    if (!bForce && __atomic_load_n(&w->iBusy, __ATOMIC_SEQ_CST) != 0)
        return ERR_PENDING;
    UnlinkWorker(w);
    FreeWorkerRecord(w);
    return ERR_OK;
}

/* Finds or creates the worker of a task trigger; returns its task with the busy count raised. */
RTS_RESULT AssignWorker(AsyncJob *job, RTS_HANDLE hApp)
{
    ASYNC_TASK_INFO &t = job->trigger.task;
    std::lock_guard<std::recursive_mutex> g(s.workerLock);
    for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
        if (w->ulPriority == t.ulPriority && strncmp(w->szName, job->szTaskName, ASYNC_TASK_NAME_LEN) == 0 && w->hApp == hApp &&
            !w->bStopRequest) {
            __atomic_add_fetch(&w->iBusy, 1, __ATOMIC_SEQ_CST);
            t.bSingleUse = (RTS_I32)w->bSingleUse;
            t.hTask = w->hTask;
            SysEventSet(w->hWakeEvent);
            return ERR_OK;
        }
    }
    RTS_RESULT res = ERR_OK;
    AsyncWorker *w = (AsyncWorker *)MemPoolGetBlock2(s.hWorkerPool, 1, kMemTag, &res);
    if (w == nullptr)
        return res != ERR_OK ? res : ERR_NOMEMORY;
    memset(w, 0, sizeof(*w));
    w->hApp = hApp;
    w->ulPriority = t.ulPriority;
    w->bSingleUse = t.bSingleUse ? 1 : 0;
    snprintf(w->szName, sizeof(w->szName), "%s", job->szTaskName);
    w->hWakeEvent = SysEventCreate(nullptr, &res);
    if (!RtsHandleValid(w->hWakeEvent)) {
        MemPoolPutBlock(w);
        return res != ERR_OK ? res : ERR_FAILED;
    }
    w->hTask = CreateWorkerTask(w, job->szTaskName, &res);
    if (!RtsHandleValid(w->hTask)) {
        FreeWorkerRecord(w);
        return res != ERR_OK ? res : ERR_FAILED;
    }
    if (w->bSingleUse)
        SysTaskAutoReleaseOnExit(w->hTask);
    w->iBusy = 1;
    w->pNext = s.pWorkers;
    s.pWorkers = w;
    s.iWorkers++;
    t.hTask = w->hTask;
    SysTaskResume(w->hTask);
    SysEventSet(w->hWakeEvent);
    return ERR_OK;
}

void AppEventCallback(EVENT_PARAM *p);

} // namespace

extern "C" {

RTS_RESULT AsyncInitPools(void)
{
    RTS_RESULT res = ERR_OK;
    if (s.hJobPool == RTS_INVALID_HANDLE) {
        s.hJobPool = MemPoolCreateStatic(sizeof(AsyncJob), sizeof(s_jobArea), s_jobArea, &res);
        if (!RtsHandleValid(s.hJobPool)) {
            s.hJobPool = RTS_INVALID_HANDLE;
            return res != ERR_OK ? res : ERR_FAILED;
        }
    }
    if (s.hWorkerPool == RTS_INVALID_HANDLE) {
        s.hWorkerPool = MemPoolCreateStatic(sizeof(AsyncWorker), sizeof(s_workerArea), s_workerArea, &res);
        if (!RtsHandleValid(s.hWorkerPool)) {
            s.hWorkerPool = RTS_INVALID_HANDLE;
            return res != ERR_OK ? res : ERR_FAILED;
        }
    }
    return ERR_OK;
}

RTS_RESULT AsyncExitPools(void)
{
    std::lock_guard<std::recursive_mutex> g(s.jobLock);
    while (s.pJobs != nullptr && RemoveJobLocked(s.pJobs, true) == ERR_OK) {
    }
    if (s.hJobPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s.hJobPool, kMemTag);
    if (s.hWorkerPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s.hWorkerPool, kMemTag);
    s.hJobPool = s.hWorkerPool = RTS_INVALID_HANDLE;
    s.pJobs = nullptr;
    s.pWorkers = nullptr;
    s.iJobs = s.iWorkers = 0;
    return ERR_OK;
}

RTS_RESULT AsyncStopWorkers(RTS_HANDLE hApp, RTS_I32 bAll)
{
    if (s.hWorkerPool == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;
    RTS_RESULT firstFailure = ERR_OK;
    auto mine = [&](AsyncWorker *w) { return bAll || w->hApp == hApp; };
    /* Single-use workers are asked to stop after their job; the others are stopped now. */
    std::vector<AsyncWorker *> targets;
    {
        std::lock_guard<std::recursive_mutex> g(s.workerLock);
        for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
            if (!mine(w))
                continue;
            if (w->bSingleUse) {
                w->bSingleUse = 0;
                w->bStopRequest = 1;
                /* Wakes a worker waiting between jobs: it acknowledges at once. One in a job
                   acknowledges when the job is done. */
                SysEventSet(w->hWakeEvent);
            } else if (!w->bStopRequest) {
                targets.push_back(w);
            }
        }
    }
    for (AsyncWorker *w : targets) {
        RTS_RESULT res = ReleaseWorkerFromOutside(w, false);
        if (res != ERR_OK && firstFailure == ERR_OK)
            firstFailure = res; /* still has jobs: given back below */
    }
    RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        AsyncWorker *pending = nullptr;
        AsyncWorker *acknowledged = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(s.workerLock);
            for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
                if (!mine(w))
                    continue;
                if (w->bStopRequest)
                    pending = w;
                else
                    acknowledged = w;
            }
        }
        if (acknowledged != nullptr) {
            RTS_RESULT res = ReleaseWorkerFromOutside(acknowledged, false);
            if (res != ERR_OK) {
                if (firstFailure == ERR_OK)
                    firstFailure = res;
                ReleaseWorkerFromOutside(acknowledged, true);
            }
            continue;
        }
        if (pending == nullptr)
            break;
        if ((RTS_UI32)(SysTimeGetMs() - start) >= ASYNC_STOP_TIMEOUT_MS) {
            ReleaseWorkerFromOutside(pending, true);
            if (firstFailure == ERR_OK)
                firstFailure = ERR_TIMEOUT;
            continue;
        }
        /* Wait for the job to end without spinning on the processor. */
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (firstFailure != ERR_OK)
        LogAdd(nullptr, CMPID_CmpAsyncMgr, LOG_DEBUG, firstFailure, 0,
               "Not all jobs exited within the timeout. Ressource leaks my occur.");
    return ERR_OK;
}

void AsyncRunHookJobs(RTS_UI32 ulHook)
{
    std::unique_lock<std::recursive_mutex> lock(s.jobLock);
    for (;;) {
        AsyncJob *job = TakeNext(ASYNCJOB_HOOK, [&](AsyncJob *j) { return j->trigger.ulHook == ulHook; });
        if (job == nullptr)
            return;
        RunJobLocked(lock, job);
    }
}

void AsyncEventCallback(EVENT_PARAM *p)
{
    if (p == nullptr)
        return;
    RTS_UI32 posted = p->EventId;
    CMPID provider = p->CmpIdProvider;
    std::unique_lock<std::recursive_mutex> lock(s.jobLock);
    for (;;) {
        AsyncJob *job = TakeNext(ASYNCJOB_EVENT, [&](AsyncJob *j) {
            const ASYNC_EVENT_INFO &e = j->trigger.event;
            if (e.cmpIdProvider != provider)
                return false;
            return e.ulEvent == posted ||
                   ((e.ulEvent & 0xFFFFu) == (posted & 0xFFFFu) && (e.ulEventClass & 0xFFFF0000u) == (posted & 0xFFFF0000u));
        });
        if (job == nullptr)
            return;
        RunJobLocked(lock, job);
    }
}

RTS_RESULT AsyncTaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    (void)pContext;
    AsyncJob copy;
    bool bFound = false;
    {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext)
            if (j->desc.ulKind == ASYNCJOB_TASK && j->trigger.task.hTask == hTask && j->iState == ASYNCSTATE_RUNNING) {
                SetState(j, ASYNCSTATE_EXCEPTION);
                copy = *j;
                bFound = true;
                break;
            }
    }
    if (bFound) {
        CallExceptionCallbacks(copy, ulException);
        AsyncKill(copy.hJob);
        /* The crashed task never returns to remove its job. */
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        if (AsyncJob *j = FindJob(copy.hJob))
            RemoveJobLocked(j, true);
    }
    /* Replace the crashed task by a new one of the same priority. */
    AsyncWorker *w = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(s.workerLock);
        for (AsyncWorker *x = s.pWorkers; x != nullptr; x = x->pNext)
            if (x->hTask == hTask)
                w = x;
        if (w == nullptr)
            return ERR_OK;
        RTS_RESULT res = ERR_OK;
        RTS_HANDLE hNew = CreateWorkerTask(w, nullptr, &res);
        if (!RtsHandleValid(hNew)) {
            UnlinkWorker(w);
            FreeWorkerRecord(w);
            return ERR_OK;
        }
        w->hTask = hNew;
    }
    {
        /* Jobs queued for the old task go to the new one. */
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext)
            if (j->desc.ulKind == ASYNCJOB_TASK && j->trigger.task.hTask == hTask)
                j->trigger.task.hTask = w->hTask;
    }
    SysTaskResume(w->hTask);
    SysEventSet(w->hWakeEvent);
    return ERR_OK;
}

RTS_RESULT AsyncOpenAppEvents(void)
{
    static const RTS_UI32 ids[3] = {ASYNC_APP_EVENT_RESET, ASYNC_APP_EVENT_DELETE, ASYNC_APP_EVENT_STOP_TASKS};
    for (int i = 0; i < 3; ++i) {
        if (RtsHandleValid(s.hAppEvents[i]))
            continue;
        RTS_RESULT res = ERR_OK;
        RTS_HANDLE h = EventOpen(ids[i], ASYNC_APP_EVENT_PROVIDER, &res);
        if (!RtsHandleValid(h))
            continue; /* no application runtime in this system */
        EventRegisterCallbackFunction2(h, AppEventCallback, 0, nullptr);
        s.hAppEvents[i] = h;
    }
    return ERR_OK;
}

RTS_RESULT AsyncCloseAppEvents(void)
{
    for (RTS_HANDLE &h : s.hAppEvents) {
        if (!RtsHandleValid(h))
            continue;
        EventUnregisterCallbackFunction2(h, AppEventCallback, nullptr);
        EventClose(h);
        h = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

RTS_HANDLE AsyncAdd(void *pfJobFunction, void *pParam, void *pAppParamBlock, RTS_I32 *piState, RTS_UI32 bAppJob,
                    RTS_UI32 ulKind, RTS_UI32 ulQueueTimeout, void *pTrigger, RTS_RESULT *pResult)
{
    RTS_HANDLE hJob = RTS_INVALID_HANDLE;
    ASYNC_JOB_DESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.pfJobFunction = pfJobFunction;
    desc.pParam = pParam;
    desc.pAppParamBlock = pAppParamBlock;
    desc.piState = piState;
    desc.bAppJob = bAppJob;
    desc.ulKind = ulKind;
    desc.ulQueueTimeout = ulQueueTimeout;
    desc.pTrigger = pTrigger;
    desc.phJob = &hJob;
    RTS_RESULT res = AsyncAdd2(&desc);
    if (pResult != nullptr)
        *pResult = res;
    return res == ERR_OK ? hJob : RTS_INVALID_HANDLE;
}

RTS_RESULT AsyncAdd2(ASYNC_JOB_DESC *pJobDesc)
{
    if (pJobDesc == nullptr)
        return ERR_PARAMETER;
    ASYNC_JOB_DESC desc;
    memset(&desc, 0, sizeof(desc));
    memcpy(&desc, pJobDesc, ASYNC_JOB_DESC_SIZE2); /* the 80-byte form has no second callback */
    return AsyncAdd3(&desc);
}

RTS_RESULT AsyncAdd3(ASYNC_JOB_DESC *pJobDesc)
{
    return AsyncAdd4(pJobDesc, nullptr);
}

RTS_RESULT AsyncAdd4(ASYNC_JOB_DESC *pJobDesc, RTS_HANDLE hApp)
{
    if (pJobDesc == nullptr || pJobDesc->pfJobFunction == nullptr || pJobDesc->phJob == nullptr || pJobDesc->pTrigger == nullptr ||
        pJobDesc->ulKind > ASYNCJOB_HOOK)
        return ERR_PARAMETER;
    /* Application jobs need an application runtime, which this system has not. */
    if (pJobDesc->bAppJob)
        return ERR_NOT_SUPPORTED;
    if (s.hJobPool == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;

    std::unique_lock<std::recursive_mutex> lock(s.jobLock);
    RTS_RESULT res = ERR_OK;
    AsyncJob *job = (AsyncJob *)MemPoolGetBlock2(s.hJobPool, 1, kMemTag, &res);
    if (job == nullptr)
        return res != ERR_OK ? res : ERR_NOMEMORY;
    memset(job, 0, sizeof(*job));
    job->desc = *pJobDesc;
    job->desc.ulReserved[0] = job->desc.ulReserved[1] = 0;
    job->hApp = hApp;
    switch (job->desc.ulKind) {
    case ASYNCJOB_TASK:
        job->trigger.task = *(const ASYNC_TASK_INFO *)pJobDesc->pTrigger;
        if (job->trigger.task.pszTaskName != nullptr)
            snprintf(job->szTaskName, sizeof(job->szTaskName), "%s", job->trigger.task.pszTaskName);
        job->trigger.task.pszTaskName = job->szTaskName;
        break;
    case ASYNCJOB_EVENT:
        job->trigger.event = *(const ASYNC_EVENT_INFO *)pJobDesc->pTrigger;
        break;
    default:
        job->trigger.ulHook = *(const RTS_UI32 *)pJobDesc->pTrigger;
        break;
    }
    if (++s.ulNextHandle == 0xFFFFFFFFu)
        s.ulNextHandle = 1;
    job->hJob = (RTS_HANDLE)(RTS_UINTPTR)s.ulNextHandle;
    *pJobDesc->phJob = job->hJob;
    if (job->desc.ulQueueTimeout != 0)
        job->ulInsertTime = SysTimeGetMs();
    SetState(job, ASYNCSTATE_QUEUED);

    if (job->desc.ulKind == ASYNCJOB_EVENT) {
        ASYNC_EVENT_INFO &e = job->trigger.event;
        RTS_HANDLE hEvent = EventOpen(EventIdOf(e), e.cmpIdProvider, &res);
        RTS_RESULT reg = RtsHandleValid(hEvent) ? EventRegisterCallbackFunction2(hEvent, AsyncEventCallback, 0, job->desc.pParam) : ERR_FAILED;
        if (!RtsHandleValid(hEvent) || (reg != ERR_OK && reg != ERR_DUPLICATE)) {
            if (RtsHandleValid(hEvent))
                EventClose(hEvent);
            MemPoolPutBlock(job);
            return ERR_NOTIMPLEMENTED;
        }
        e.hEvent = hEvent;
        ((ASYNC_EVENT_INFO *)pJobDesc->pTrigger)->hEvent = hEvent;
    }
    AppendJob(job);
    s.iJobs++;
    if (job->desc.ulKind == ASYNCJOB_TASK) {
        res = AssignWorker(job, hApp);
        if (res != ERR_OK) {
            UnlinkJob(job);
            s.iJobs--;
            MemPoolPutBlock(job);
            return res;
        }
        ((ASYNC_TASK_INFO *)pJobDesc->pTrigger)->hTask = job->trigger.task.hTask;
    }
    return ERR_OK;
}

RTS_RESULT AsyncRemove(RTS_HANDLE hJob)
{
    std::lock_guard<std::recursive_mutex> g(s.jobLock);
    AsyncJob *job = FindJob(hJob);
    if (job == nullptr)
        return ERR_PARAMETER;
    return RemoveJobLocked(job, false);
}

RTS_RESULT AsyncKill(RTS_HANDLE hJob)
{
    RTS_RESULT res = AsyncRemove(hJob);
    if (res == ERR_OK)
        return res;
    AsyncWorker *victim = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        AsyncJob *job = FindJob(hJob);
        if (job == nullptr)
            return res;
        if (job->desc.ulKind != ASYNCJOB_TASK)
            return ERR_PARAMETER;
        if (job->iState != ASYNCSTATE_RUNNING)
            return res;
        std::lock_guard<std::recursive_mutex> gw(s.workerLock);
        for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext)
            if (w->hTask == job->trigger.task.hTask && w->bSingleUse && w->hTask != CurrentTask())
                victim = w;
        if (victim == nullptr)
            return res;
        SysTaskDestroy(victim->hTask);
        SetState(job, ASYNCSTATE_REMOVED);
        res = RemoveJobLocked(job, true);
        UnlinkWorker(victim);
        FreeWorkerRecord(victim);
    }
    return res;
}

RTS_RESULT AsyncRemoveAll(void)
{
    std::lock_guard<std::recursive_mutex> g(s.jobLock);
    for (AsyncJob *j = s.pJobs; j != nullptr;) {
        AsyncJob *next = j->pNext;
        RemoveJobLocked(j, false);
        j = next;
    }
    return ERR_OK;
}

RTS_RESULT AsyncGetJobReturnValue(RTS_HANDLE hJob, RTS_UI32 *pulReturnValue)
{
    if (pulReturnValue == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(s.jobLock);
    AsyncJob *job = FindJob(hJob);
    if (job == nullptr)
        return ERR_PARAMETER;
    *pulReturnValue = job->ulReturnValue;
    return ERR_OK;
}

RTS_RESULT AsyncGetNumOfJobs(RTS_I32 *piJobs, RTS_I32 *piMaxJobs, RTS_I32 *piWorkers, RTS_I32 *piMaxWorkers)
{
    bool bJobs = piJobs != nullptr || piMaxJobs != nullptr;
    bool bWorkers = piWorkers != nullptr || piMaxWorkers != nullptr;
    if (!bJobs && !bWorkers)
        return ERR_PARAMETER;
    if (piJobs != nullptr) {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        *piJobs = s.iJobs;
    }
    if (piMaxJobs != nullptr)
        *piMaxJobs = -1;
    if (piWorkers != nullptr) {
        std::lock_guard<std::recursive_mutex> g(s.workerLock);
        *piWorkers = s.iWorkers;
    }
    if (piMaxWorkers != nullptr)
        *piMaxWorkers = -1;
    return ERR_OK;
}

} // extern "C"

namespace {

/* Application events: with an application runtime, its stop and reset events stop its workers and
   remove its jobs. The first pointer of the parameter names the application. */
void AppEventCallback(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr)
        return;
    RTS_HANDLE hApp = *(RTS_HANDLE *)p->pParameter;
    if (p->EventId == ASYNC_APP_EVENT_STOP_TASKS) {
        if (p->usVersion >= 2)
            AsyncStopWorkers(hApp, 0);
        return;
    }
    if ((p->EventId == ASYNC_APP_EVENT_DELETE && p->usVersion >= 2) || (p->EventId == ASYNC_APP_EVENT_RESET && p->usVersion != 0)) {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        for (AsyncJob *j = s.pJobs; j != nullptr;) {
            AsyncJob *next = j->pNext;
            if (j->hApp == hApp)
                RemoveJobLocked(j, false);
            j = next;
        }
    }
}

} // namespace
