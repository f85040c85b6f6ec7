// Asynchronous jobs: the job and worker pools, inserting and removing jobs, worker tasks (one per
// trigger, each with its own job queue and lock), running a job inside a protected region, event and
// hook jobs, task exceptions and the stop sequence.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <shared_mutex>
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

constexpr const char *kMemTag = "CmpAsyncMgr";

/* The job's trigger, copied at insertion: the caller's trigger record only receives the handle of the
   worker or event, so a trigger on the caller's stack is never read again. */
union JobTrigger {
    ASYNC_TASK_INFO task;
    ASYNC_EVENT_INFO event;
    RTS_UI32 ulHook;
};

struct AsyncWorker;

struct AsyncJob {
    AsyncJob *pNext; /* the worker's queue (task jobs), else the job list; in insertion order */
    ASYNC_JOB_DESC desc;
    JobTrigger trigger;
    char szTaskName[ASYNC_TASK_NAME_LEN];
    RTS_UI32 ulReturnValue;
    RTS_UI32 ulInsertTime;
    RTS_HANDLE hJob;
    RTS_HANDLE hApp;
    AsyncWorker *pWorker; /* task jobs: whose queue holds the job */
    RTS_I32 iState;
};

/* A worker task and its queue. The queue has a lock of its own, so that jobs of different workers
   (the server's channels) never wait for each other; the worker list lock is only taken shared on the
   way in, and never by a worker between its jobs. */
struct AsyncWorker {
    AsyncWorker *pNext = nullptr;
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    RTS_HANDLE hWakeEvent = RTS_INVALID_HANDLE;
    RTS_UI32 ulPriority = 0;
    RTS_UI32 bSingleUse = 0;
    char szName[ASYNC_TASK_NAME_LEN] = {};
    RTS_HANDLE hApp = nullptr;
    RTS_I32 iBusy = 0;        /* jobs assigned; changed atomically */
    RTS_UI32 bStopRequest = 0; /* written under the exclusive list lock, read atomically */
    std::mutex queueLock;     /* the queue, its jobs' states and the spare record */
    AsyncJob *pQueue = nullptr;  /* the running job stays first until it is done */
    AsyncJob *pSpare = nullptr;  /* the record of the last finished job, for the next one */
};

alignas(8) RTS_UI8 s_jobArea[MEMPOOL_STATIC_MEMORY_SIZE(ASYNC_POOL_RECORDS, sizeof(AsyncJob))];
alignas(8) RTS_UI8 s_workerArea[MEMPOOL_STATIC_MEMORY_SIZE(ASYNC_POOL_RECORDS, sizeof(AsyncWorker))];

struct State {
    std::recursive_mutex jobLock; /* the job list: event and hook jobs, task jobs left without a worker */
    std::shared_mutex workerLock; /* the worker list; shared to look a worker up and queue into it */
    RTS_HANDLE hJobPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hWorkerPool = RTS_INVALID_HANDLE;
    AsyncJob *pJobs = nullptr;
    AsyncWorker *pWorkers = nullptr;
    std::atomic<RTS_UI32> ulNextHandle{0};
    std::atomic<RTS_I32> iJobs{0};
    RTS_I32 iWorkers = 0;
    /* Tasks of workers that ended themselves after their job and may still be on their way out
       (task-leave event, release of their task record). A lock of its own, taken before the task
       list's lock and never inside a worker or job lock. */
    std::mutex leavingLock;
    struct Leaving {
        RTS_HANDLE hTask;
        void *pWorker; /* the task's body parameter: tells its record from a later task's in the same place */
    };
    std::vector<Leaving> leaving;
    RTS_HANDLE hAppEvents[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
};
State s;

using SharedWorkers = std::shared_lock<std::shared_mutex>;
using OwnWorkers = std::unique_lock<std::shared_mutex>;

void SetState(AsyncJob *job, RTS_I32 state)
{
    job->iState = state;
    /* The caller's mirror is read by the caller's thread without the job lock: release, so that a
       state read there comes after what the job wrote. */
    if (job->desc.piState != nullptr)
        __atomic_store_n(job->desc.piState, state, __ATOMIC_RELEASE);
}

RTS_HANDLE NextHandle()
{
    RTS_UI32 n;
    do
        n = s.ulNextHandle.fetch_add(1, std::memory_order_relaxed) + 1;
    while (n == 0 || n == 0xFFFFFFFFu);
    return (RTS_HANDLE)(RTS_UINTPTR)n;
}

/* ---- the job list under the job lock ---- */

AsyncJob *FindListedJob(RTS_HANDLE hJob)
{
    for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext)
        if (j->hJob == hJob)
            return j;
    return nullptr;
}

void UnlinkFrom(AsyncJob **ppHead, AsyncJob *job)
{
    for (AsyncJob **pp = ppHead; *pp != nullptr; pp = &(*pp)->pNext)
        if (*pp == job) {
            *pp = job->pNext;
            return;
        }
}

void AppendTo(AsyncJob **ppHead, AsyncJob *job)
{
    AsyncJob **pp = ppHead;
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

/* Whether a job may be removed: only a queued one, or with bForce any that is not running. */
RTS_RESULT Removable(const AsyncJob *job, bool bForce)
{
    if (job->iState != ASYNCSTATE_QUEUED && !bForce)
        return ERR_FAILED;
    if (job->iState == ASYNCSTATE_RUNNING || job->iState == ASYNCSTATE_ACTIVE)
        return ERR_PENDING;
    return ERR_OK;
}

/* Removes a job of the job list (job lock held). */
RTS_RESULT RemoveListedJob(AsyncJob *job, bool bForce)
{
    RTS_RESULT res = Removable(job, bForce);
    if (res != ERR_OK)
        return res;
    if (job->iState == ASYNCSTATE_QUEUED)
        SetState(job, ASYNCSTATE_REMOVED);
    UnlinkFrom(&s.pJobs, job);
    if (job->desc.ulKind == ASYNCJOB_EVENT)
        DropEventRegistration(job);
    MemPoolPutBlock(job);
    s.iJobs--;
    return ERR_OK;
}

/* A queued job that waited longer than its queue time-out. */
bool QueueTimedOut(const AsyncJob *j)
{
    return j->desc.ulQueueTimeout != 0 && (RTS_UI32)(SysTimeGetMs() - j->ulInsertTime) > j->desc.ulQueueTimeout;
}

/* The next queued job of a kind that matches; queued jobs of that kind that waited longer than their
   queue time-out are dropped on the way. */
template <typename Match>
AsyncJob *TakeNextListed(RTS_UI32 ulKind, Match match)
{
restart:
    for (AsyncJob *j = s.pJobs; j != nullptr; j = j->pNext) {
        if (j->desc.ulKind != ulKind || j->iState != ASYNCSTATE_QUEUED)
            continue;
        if (QueueTimedOut(j)) {
            SetState(j, ASYNCSTATE_TIMEOUT);
            RemoveListedJob(j, true);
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

/* Runs the job's function inside a protected region; the exception code, or 0. */
RTS_UI32 RunProtected(const AsyncJob &copy)
{
    PFASYNCJOBFUNC pf = (PFASYNCJOBFUNC)copy.desc.pfJobFunction;
    return SysExceptProtect([&] { pf(copy.desc.pParam); });
}

/* Runs a queued event or hook job; called with the job lock held once, which is left while the job runs. */
RTS_RESULT RunListedJob(std::unique_lock<std::recursive_mutex> &lock, AsyncJob *job)
{
    if (job->iState != ASYNCSTATE_QUEUED)
        return ERR_NOTINITIALIZED;
    SetState(job, ASYNCSTATE_RUNNING);
    RTS_HANDLE hJob = job->hJob;
    AsyncJob copy = *job;
    lock.unlock();
    RTS_UI32 code = RunProtected(copy);
    if (code != 0) {
        lock.lock();
        job = FindListedJob(hJob);
        if (job != nullptr)
            SetState(job, ASYNCSTATE_EXCEPTION);
        lock.unlock();
        CallExceptionCallbacks(copy, code);
    }
    lock.lock();
    job = FindListedJob(hJob);
    if (job == nullptr)
        return ERR_OK;
    if (job->iState == ASYNCSTATE_RUNNING || job->iState == ASYNCSTATE_ACTIVE)
        SetState(job, ASYNCSTATE_DONE);
    return RemoveListedJob(job, true);
}

/* ---- task jobs: the worker's queue under its queue lock ---- */

/* Takes a task job off its worker's queue (queue lock held); its record becomes the spare when there
   is none, so that the worker's next job needs no pool block. */
void DropQueuedJob(AsyncWorker *w, AsyncJob *job)
{
    UnlinkFrom(&w->pQueue, job);
    if (w->pSpare == nullptr)
        w->pSpare = job;
    else
        MemPoolPutBlock(job);
    s.iJobs--;
    __atomic_sub_fetch(&w->iBusy, 1, __ATOMIC_SEQ_CST);
}

/* Removes a task job (queue lock held), with bForce also one that is not queued (never a running one). */
RTS_RESULT RemoveQueuedJob(AsyncWorker *w, AsyncJob *job, bool bForce)
{
    RTS_RESULT res = Removable(job, bForce);
    if (res != ERR_OK)
        return res;
    if (job->iState == ASYNCSTATE_QUEUED)
        SetState(job, ASYNCSTATE_REMOVED);
    DropQueuedJob(w, job);
    return ERR_OK;
}

AsyncJob *FindQueuedJob(AsyncWorker *w, RTS_HANDLE hJob)
{
    for (AsyncJob *j = w->pQueue; j != nullptr; j = j->pNext)
        if (j->hJob == hJob)
            return j;
    return nullptr;
}

/* The worker's next queued job, marked running (queue lock held); jobs that waited longer than their
   queue time-out are dropped on the way. */
AsyncJob *TakeNextQueued(AsyncWorker *w)
{
restart:
    for (AsyncJob *j = w->pQueue; j != nullptr; j = j->pNext) {
        if (j->iState != ASYNCSTATE_QUEUED)
            continue;
        if (QueueTimedOut(j)) {
            SetState(j, ASYNCSTATE_TIMEOUT);
            DropQueuedJob(w, j);
            goto restart;
        }
        SetState(j, ASYNCSTATE_RUNNING);
        return j;
    }
    return nullptr;
}

/* Runs the worker's queued jobs in order until none is left, or until a job of a single-use trigger
   ran (true). */
bool RunQueuedJobs(AsyncWorker *w)
{
    for (;;) {
        AsyncJob copy;
        AsyncJob *job;
        {
            std::lock_guard<std::mutex> q(w->queueLock);
            job = TakeNextQueued(w);
            if (job == nullptr)
                return false;
            copy = *job;
        }
        RTS_UI32 code = RunProtected(copy);
        if (code != 0) {
            {
                std::lock_guard<std::mutex> q(w->queueLock);
                if (FindQueuedJob(w, copy.hJob) == job)
                    SetState(job, ASYNCSTATE_EXCEPTION);
            }
            CallExceptionCallbacks(copy, code);
        }
        {
            std::lock_guard<std::mutex> q(w->queueLock);
            if (FindQueuedJob(w, copy.hJob) == job) {
                if (job->iState == ASYNCSTATE_RUNNING || job->iState == ASYNCSTATE_ACTIVE)
                    SetState(job, ASYNCSTATE_DONE);
                DropQueuedJob(w, job);
            }
        }
        if (copy.trigger.task.bSingleUse != 0)
            return true;
    }
}

/* Frees a worker's record and its spare. Jobs still queued stay queued without a worker, in the job
   list, until they are removed; a job whose task was destroyed while it ran is removed. */
void FreeWorkerRecord(AsyncWorker *w)
{
    {
        std::lock_guard<std::mutex> q(w->queueLock);
        while (AsyncJob *j = w->pQueue) {
            w->pQueue = j->pNext;
            j->pWorker = nullptr;
            if (j->iState == ASYNCSTATE_QUEUED) {
                std::lock_guard<std::recursive_mutex> g(s.jobLock);
                AppendTo(&s.pJobs, j);
                continue;
            }
            if (j->iState == ASYNCSTATE_RUNNING || j->iState == ASYNCSTATE_ACTIVE)
                SetState(j, ASYNCSTATE_REMOVED);
            MemPoolPutBlock(j);
            s.iJobs--;
        }
        if (w->pSpare != nullptr)
            MemPoolPutBlock(w->pSpare);
        w->pSpare = nullptr;
    }
    if (RtsHandleValid(w->hWakeEvent))
        SysEventDelete(w->hWakeEvent);
    w->~AsyncWorker();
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

/* Whether a worker task that ended itself still holds its task record (a record in the task list
   with this worker's body, not a later task's in the same place). */
bool StillLeaving(const State::Leaving &t)
{
    if (SysTaskLock(t.hTask) != ERR_OK)
        return false;
    const TASK_RECORD *pTask = static_cast<const TASK_RECORD *>(t.hTask);
    const bool bSame = pTask->pfBody == WorkerBody && pTask->bodyParam.pParam == t.pWorker;
    SysTaskUnlock(t.hTask);
    return bSame;
}

/* A worker ending by itself after its job: its record goes back unless jobs were assigned since. Its
   task is noted as leaving, so that a stop waits until the task is really gone. */
bool ReleaseSelf(AsyncWorker *w)
{
    std::lock_guard<std::mutex> l(s.leavingLock);
    std::erase_if(s.leaving, [](const State::Leaving &t) { return !StillLeaving(t); });
    OwnWorkers g(s.workerLock);
    if (__atomic_load_n(&w->iBusy, __ATOMIC_SEQ_CST) != 0)
        return false;
    if (RtsHandleValid(w->hTask))
        s.leaving.push_back(State::Leaving{w->hTask, w});
    UnlinkWorker(w);
    FreeWorkerRecord(w);
    return true;
}

/* Waits until the tasks of workers that ended themselves are gone, at most until the deadline: a
   stop returns only when no worker task runs component code any more (its task-leave event has
   been handled and its task record given back). True when all are gone. */
bool WaitForLeavingTasks(RTS_UI32 ulStart)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> l(s.leavingLock);
            std::erase_if(s.leaving, [](const State::Leaving &t) { return !StillLeaving(t); });
            if (s.leaving.empty())
                return true;
        }
        if ((RTS_UI32)(SysTimeGetMs() - ulStart) >= ASYNC_STOP_TIMEOUT_MS)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/* The stop request is raised by the stopper and taken (cleared: the acknowledgement) by the worker,
   both under the worker lock, so that neither side loses the other's write. Taking it also takes the
   task out of the automatic release, before the stopper can see the acknowledgement and end the
   task from outside, which joins it. */
bool TakeStopRequest(AsyncWorker *w, RTS_HANDLE hTask)
{
    if (!__atomic_load_n(&w->bStopRequest, __ATOMIC_ACQUIRE))
        return false;
    OwnWorkers g(s.workerLock);
    if (!w->bStopRequest)
        return false;
    SysTaskRemoveAutoReleaseOnExit(hTask);
    __atomic_store_n(&w->bStopRequest, 0, __ATOMIC_RELEASE);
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
        bool bFinish = RunQueuedJobs(w);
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
        SharedWorkers g(s.workerLock);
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
        OwnWorkers g(s.workerLock);
        w->hTask = RTS_INVALID_HANDLE;
    }
    OwnWorkers g(s.workerLock);
    if (!bForce && __atomic_load_n(&w->iBusy, __ATOMIC_SEQ_CST) != 0)
        return ERR_PENDING;
    UnlinkWorker(w);
    FreeWorkerRecord(w);
    return ERR_OK;
}

AsyncWorker *FindWorker(const char *pszName, RTS_UI32 ulPriority, RTS_HANDLE hApp)
{
    for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext)
        if (w->ulPriority == ulPriority && strncmp(w->szName, pszName, ASYNC_TASK_NAME_LEN) == 0 && w->hApp == hApp &&
            !w->bStopRequest)
            return w;
    return nullptr;
}

/* A new worker for the job's trigger, with its task started and one job assigned (list lock held
   exclusively). */
RTS_RESULT CreateWorker(const AsyncJob &job, RTS_HANDLE hApp, AsyncWorker **ppWorker)
{
    RTS_RESULT res = ERR_OK;
    void *block = MemPoolGetBlock2(s.hWorkerPool, 1, kMemTag, &res);
    if (block == nullptr)
        return res != ERR_OK ? res : ERR_NOMEMORY;
    AsyncWorker *w = new (block) AsyncWorker();
    w->hApp = hApp;
    w->ulPriority = job.trigger.task.ulPriority;
    w->bSingleUse = job.trigger.task.bSingleUse ? 1 : 0;
    snprintf(w->szName, sizeof(w->szName), "%s", job.szTaskName);
    w->hWakeEvent = SysEventCreate(nullptr, &res);
    if (!RtsHandleValid(w->hWakeEvent)) {
        w->~AsyncWorker();
        MemPoolPutBlock(w);
        return res != ERR_OK ? res : ERR_FAILED;
    }
    w->hTask = CreateWorkerTask(w, job.szTaskName, &res);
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
    *ppWorker = w;
    return ERR_OK;
}

/* Queues a task job (filled in on the stack) into its worker's queue: the worker list lock is held
   (shared for a worker that exists, exclusive for a new one), and the worker's busy count is raised. */
RTS_RESULT QueueIntoWorker(AsyncWorker *w, const AsyncJob &tmpl, ASYNC_JOB_DESC *pJobDesc)
{
    AsyncJob *job;
    {
        std::lock_guard<std::mutex> q(w->queueLock);
        job = w->pSpare;
        w->pSpare = nullptr;
    }
    RTS_RESULT res = ERR_OK;
    if (job == nullptr)
        job = (AsyncJob *)MemPoolGetBlock2(s.hJobPool, 1, kMemTag, &res);
    if (job == nullptr) {
        __atomic_sub_fetch(&w->iBusy, 1, __ATOMIC_SEQ_CST);
        return res != ERR_OK ? res : ERR_NOMEMORY;
    }
    *job = tmpl;
    job->trigger.task.pszTaskName = job->szTaskName;
    job->trigger.task.bSingleUse = (RTS_I32)w->bSingleUse;
    job->trigger.task.hTask = w->hTask;
    job->pWorker = w;
    job->hJob = NextHandle();
    *pJobDesc->phJob = job->hJob;
    ((ASYNC_TASK_INFO *)pJobDesc->pTrigger)->hTask = w->hTask;
    s.iJobs++;
    {
        std::lock_guard<std::mutex> q(w->queueLock);
        SetState(job, ASYNCSTATE_QUEUED);
        AppendTo(&w->pQueue, job);
    }
    SysEventSet(w->hWakeEvent);
    return ERR_OK;
}

RTS_RESULT AddTaskJob(AsyncJob &tmpl, ASYNC_JOB_DESC *pJobDesc, RTS_HANDLE hApp)
{
    const ASYNC_TASK_INFO &t = tmpl.trigger.task;
    {
        SharedWorkers g(s.workerLock);
        if (AsyncWorker *w = FindWorker(tmpl.szTaskName, t.ulPriority, hApp)) {
            __atomic_add_fetch(&w->iBusy, 1, __ATOMIC_SEQ_CST);
            return QueueIntoWorker(w, tmpl, pJobDesc);
        }
    }
    OwnWorkers g(s.workerLock);
    AsyncWorker *w = FindWorker(tmpl.szTaskName, t.ulPriority, hApp);
    if (w != nullptr) {
        __atomic_add_fetch(&w->iBusy, 1, __ATOMIC_SEQ_CST);
    } else {
        RTS_RESULT res = CreateWorker(tmpl, hApp, &w);
        if (res != ERR_OK)
            return res;
        /* The new task waits for its wake event; it stays even when the job cannot be queued. */
        SysTaskResume(w->hTask);
    }
    return QueueIntoWorker(w, tmpl, pJobDesc);
}

/* Calls f(job, worker or null) for the job of the handle with its lock held; false when there is none. */
template <typename F>
bool WithJob(RTS_HANDLE hJob, F f)
{
    {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        if (AsyncJob *j = FindListedJob(hJob)) {
            f(j, (AsyncWorker *)nullptr);
            return true;
        }
    }
    SharedWorkers g(s.workerLock);
    for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
        std::lock_guard<std::mutex> q(w->queueLock);
        if (AsyncJob *j = FindQueuedJob(w, hJob)) {
            f(j, w);
            return true;
        }
    }
    return false;
}

/* Removes the queued jobs that match, of every kind. */
template <typename Match>
void RemoveQueuedWhere(Match match)
{
    {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        for (AsyncJob *j = s.pJobs; j != nullptr;) {
            AsyncJob *next = j->pNext;
            if (match(j))
                RemoveListedJob(j, false);
            j = next;
        }
    }
    SharedWorkers g(s.workerLock);
    for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
        std::lock_guard<std::mutex> q(w->queueLock);
        for (AsyncJob *j = w->pQueue; j != nullptr;) {
            AsyncJob *next = j->pNext;
            if (match(j))
                RemoveQueuedJob(w, j, false);
            j = next;
        }
    }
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
    {
        /* Workers whose tasks are ended by now: their records and spares go back, their queued jobs
           join the job list. */
        OwnWorkers g(s.workerLock);
        while (AsyncWorker *w = s.pWorkers) {
            UnlinkWorker(w);
            FreeWorkerRecord(w);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        while (s.pJobs != nullptr && RemoveListedJob(s.pJobs, true) == ERR_OK) {
        }
    }
    if (s.hJobPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s.hJobPool, kMemTag);
    if (s.hWorkerPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s.hWorkerPool, kMemTag);
    s.hJobPool = s.hWorkerPool = RTS_INVALID_HANDLE;
    s.pJobs = nullptr;
    s.pWorkers = nullptr;
    s.iJobs = 0;
    s.iWorkers = 0;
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
        OwnWorkers g(s.workerLock);
        for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
            if (!mine(w))
                continue;
            if (w->bSingleUse) {
                w->bSingleUse = 0;
                __atomic_store_n(&w->bStopRequest, 1, __ATOMIC_RELEASE);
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
            SharedWorkers g(s.workerLock);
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
    if (!WaitForLeavingTasks(start) && firstFailure == ERR_OK)
        firstFailure = ERR_TIMEOUT;
    if (firstFailure != ERR_OK)
        LogAdd(nullptr, CMPID_CmpAsyncMgr, LOG_DEBUG, firstFailure, 0,
               "Not all jobs exited within the timeout. Ressource leaks my occur.");
    return ERR_OK;
}

void AsyncRunHookJobs(RTS_UI32 ulHook)
{
    std::unique_lock<std::recursive_mutex> lock(s.jobLock);
    for (;;) {
        AsyncJob *job = TakeNextListed(ASYNCJOB_HOOK, [&](AsyncJob *j) { return j->trigger.ulHook == ulHook; });
        if (job == nullptr)
            return;
        RunListedJob(lock, job);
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
        AsyncJob *job = TakeNextListed(ASYNCJOB_EVENT, [&](AsyncJob *j) {
            const ASYNC_EVENT_INFO &e = j->trigger.event;
            if (e.cmpIdProvider != provider)
                return false;
            return e.ulEvent == posted ||
                   ((e.ulEvent & 0xFFFFu) == (posted & 0xFFFFu) && (e.ulEventClass & 0xFFFF0000u) == (posted & 0xFFFF0000u));
        });
        if (job == nullptr)
            return;
        RunListedJob(lock, job);
    }
}

RTS_RESULT AsyncTaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    (void)pContext;
    AsyncJob copy;
    bool bFound = false;
    {
        SharedWorkers g(s.workerLock);
        for (AsyncWorker *w = s.pWorkers; w != nullptr && !bFound; w = w->pNext) {
            if (w->hTask != hTask)
                continue;
            std::lock_guard<std::mutex> q(w->queueLock);
            for (AsyncJob *j = w->pQueue; j != nullptr; j = j->pNext)
                if (j->iState == ASYNCSTATE_RUNNING) {
                    SetState(j, ASYNCSTATE_EXCEPTION);
                    copy = *j;
                    bFound = true;
                    break;
                }
        }
    }
    if (bFound) {
        CallExceptionCallbacks(copy, ulException);
        AsyncKill(copy.hJob);
        /* The crashed task never returns to remove its job. */
        WithJob(copy.hJob, [](AsyncJob *j, AsyncWorker *w) {
            if (w != nullptr)
                RemoveQueuedJob(w, j, true);
        });
    }
    /* Replace the crashed task by a new one of the same priority; the jobs queued for the old task
       stay in the worker's queue and go to the new one. */
    AsyncWorker *w = nullptr;
    {
        OwnWorkers g(s.workerLock);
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
        std::lock_guard<std::mutex> q(w->queueLock);
        for (AsyncJob *j = w->pQueue; j != nullptr; j = j->pNext)
            j->trigger.task.hTask = hNew;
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

    AsyncJob tmpl;
    memset(&tmpl, 0, sizeof(tmpl));
    tmpl.desc = *pJobDesc;
    tmpl.desc.ulReserved[0] = tmpl.desc.ulReserved[1] = 0;
    tmpl.hApp = hApp;
    if (tmpl.desc.ulQueueTimeout != 0)
        tmpl.ulInsertTime = SysTimeGetMs();
    switch (tmpl.desc.ulKind) {
    case ASYNCJOB_TASK:
        tmpl.trigger.task = *(const ASYNC_TASK_INFO *)pJobDesc->pTrigger;
        if (tmpl.trigger.task.pszTaskName != nullptr)
            snprintf(tmpl.szTaskName, sizeof(tmpl.szTaskName), "%s", tmpl.trigger.task.pszTaskName);
        return AddTaskJob(tmpl, pJobDesc, hApp);
    case ASYNCJOB_EVENT:
        tmpl.trigger.event = *(const ASYNC_EVENT_INFO *)pJobDesc->pTrigger;
        break;
    default:
        tmpl.trigger.ulHook = *(const RTS_UI32 *)pJobDesc->pTrigger;
        break;
    }

    std::unique_lock<std::recursive_mutex> lock(s.jobLock);
    RTS_RESULT res = ERR_OK;
    AsyncJob *job = (AsyncJob *)MemPoolGetBlock2(s.hJobPool, 1, kMemTag, &res);
    if (job == nullptr)
        return res != ERR_OK ? res : ERR_NOMEMORY;
    *job = tmpl;
    job->hJob = NextHandle();
    *pJobDesc->phJob = job->hJob;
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
    AppendTo(&s.pJobs, job);
    s.iJobs++;
    return ERR_OK;
}

RTS_RESULT AsyncRemove(RTS_HANDLE hJob)
{
    RTS_RESULT res = ERR_PARAMETER;
    WithJob(hJob, [&](AsyncJob *j, AsyncWorker *w) { res = w != nullptr ? RemoveQueuedJob(w, j, false) : RemoveListedJob(j, false); });
    return res;
}

RTS_RESULT AsyncKill(RTS_HANDLE hJob)
{
    RTS_RESULT res = AsyncRemove(hJob);
    if (res == ERR_OK)
        return res;
    {
        std::lock_guard<std::recursive_mutex> g(s.jobLock);
        if (const AsyncJob *j = FindListedJob(hJob))
            return j->desc.ulKind != ASYNCJOB_TASK ? ERR_PARAMETER : res; /* only a task job's worker can be ended */
    }
    /* A running job of a single-use worker: its task is destroyed with the job. */
    OwnWorkers g(s.workerLock);
    for (AsyncWorker *w = s.pWorkers; w != nullptr; w = w->pNext) {
        {
            std::lock_guard<std::mutex> q(w->queueLock);
            AsyncJob *job = FindQueuedJob(w, hJob);
            if (job == nullptr)
                continue;
            if (job->iState != ASYNCSTATE_RUNNING || !w->bSingleUse || w->hTask == CurrentTask())
                return res;
            SysTaskDestroy(w->hTask);
            SetState(job, ASYNCSTATE_REMOVED);
            res = RemoveQueuedJob(w, job, true);
        }
        UnlinkWorker(w);
        FreeWorkerRecord(w);
        return res;
    }
    return res;
}

RTS_RESULT AsyncRemoveAll(void)
{
    RemoveQueuedWhere([](const AsyncJob *) { return true; });
    return ERR_OK;
}

RTS_RESULT AsyncGetJobReturnValue(RTS_HANDLE hJob, RTS_UI32 *pulReturnValue)
{
    if (pulReturnValue == nullptr)
        return ERR_PARAMETER;
    bool bFound = WithJob(hJob, [&](AsyncJob *j, AsyncWorker *) { *pulReturnValue = j->ulReturnValue; });
    return bFound ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AsyncGetNumOfJobs(RTS_I32 *piJobs, RTS_I32 *piMaxJobs, RTS_I32 *piWorkers, RTS_I32 *piMaxWorkers)
{
    bool bJobs = piJobs != nullptr || piMaxJobs != nullptr;
    bool bWorkers = piWorkers != nullptr || piMaxWorkers != nullptr;
    if (!bJobs && !bWorkers)
        return ERR_PARAMETER;
    if (piJobs != nullptr)
        *piJobs = s.iJobs.load();
    if (piMaxJobs != nullptr)
        *piMaxJobs = -1;
    if (piWorkers != nullptr) {
        SharedWorkers g(s.workerLock);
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
    if ((p->EventId == ASYNC_APP_EVENT_DELETE && p->usVersion >= 2) || (p->EventId == ASYNC_APP_EVENT_RESET && p->usVersion != 0))
        RemoveQueuedWhere([hApp](const AsyncJob *j) { return j->hApp == hApp; });
}

} // namespace
