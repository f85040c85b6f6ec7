// SysTask, Linux part: the task list, creation and start of tasks, priorities and their mapping onto
// Linux scheduling, lookups, thread-local values and sleeps.
#include "SysTaskInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "CmpMemPool.h"
#include "SettingsCalls.h"
#include "CMUtils.h"
#include "SysMem.h"
#include "SysLockLinux.h"
#include <errno.h>
#include <initializer_list>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Creates tasks as POSIX threads and keeps a record of each in a memory pool whose used blocks
// form the task list. SysTaskCreate fills a record, starts SysTaskFrame in a new thread and
// returns once that thread is parked; after the resume the frame sets priority and first deadline
// and runs the body. Priorities pass through an event or the settings before they are mapped onto
// a Linux policy. Thread-local values hang in a hash table on each record, and foreign threads get
// a record of their own for them. One recursive list lock guards the pools, the list and these
// tables, and the pools must exist before records are taken.
PF_SYSTASK_GET_INT_SETTING g_pfSysTaskGetIntSetting = SysTaskGetIntSettingDefault;
PF_SYSTASK_SET_SCHED_PARAM g_pfSysTaskSetSchedParam = pthread_setschedparam;
RTS_UI32 g_ulSysTaskMaxOSPriority = 88;
// Set at the start of SysTaskFrame. It is null in threads that did not come through there, which
// is how lookups tell foreign threads apart.
thread_local TASK_RECORD *t_pSysTaskCurrent = nullptr;

namespace {

// One value of one thread. The hash node lies inside the entry and its pUser leads back to it, so
// an entry must leave the table before its block returns to the pool.
struct TLS_ENTRY {
    CMUTL_HASH_NODE node;
    RTS_UI64 ulKey;
    void *pValue;
};

constexpr int TLS_POOL_STATIC = 20;
alignas(8) RTS_UI8 s_taskPoolMemory[MEMPOOL_STATIC_MEMORY_SIZE(TASK_POOL_STATIC, sizeof(TASK_RECORD))];
alignas(8) RTS_UI8 s_tlsPoolMemory[MEMPOOL_STATIC_MEMORY_SIZE(TLS_POOL_STATIC, sizeof(TLS_ENTRY))];
// Also serves as the sign that both pools exist: RTS_INVALID_HANDLE means not yet created or
// already deleted.
RTS_HANDLE s_hTaskPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hTlsPool = RTS_INVALID_HANDLE;
RTS_UI32 s_ulTaskCount = 0;
RTS_UI64 s_ulTlsKeyCounter = 0;
/* The task list lock: recursive, usable before any hook has run, and robust, so that a task about
   to be ended while it holds the lock is recognised (its end waits until it has left the lock). */
pthread_mutex_t *ListMutex()
{
    // Function-local statics are set up at the first call, and C++ lets just one thread do it, so
    // the lock works even from early callers.
    static pthread_mutex_t s_mutex;
    static pthread_mutex_t *s_pMutex = syslock::InitRecursiveRobust(&s_mutex);
    return s_pMutex;
}

inline void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

// The handle is tested again under the lock, because two threads can both find it invalid in
// SysTaskEnsureInit. The task pool handle is stored last and with release order: whoever reads it
// with acquire order also sees the pool of thread-local entries.
void CreatePools()
{
    SysTaskListLock();
    if (s_hTaskPool == RTS_INVALID_HANDLE) {
        MEMPOOL_CONFIG cfg{};
        cfg.ulFlags = MEM_POOL_STATIC | MEM_POOL_NEVER_SYNC; /* guarded by the list lock */
        cfg.pool.staticPool = {sizeof(TLS_ENTRY), sizeof(s_tlsPoolMemory), s_tlsPoolMemory};
        s_hTlsPool = MemPoolCreate(&cfg, nullptr);
        cfg.pool.staticPool = {sizeof(TASK_RECORD), sizeof(s_taskPoolMemory), s_taskPoolMemory};
        __atomic_store_n(&s_hTaskPool, MemPoolCreate(&cfg, nullptr), __ATOMIC_RELEASE);
    }
    SysTaskListUnlock();
}


/* Takes a zeroed record and puts it at the head of the list. */
TASK_RECORD *NewRecord(RTS_RESULT *pResult)
{
    // The recursive lock allows ThreadLocalRecord to call this while already holding it.
    SysTaskListLock();
    auto *pTask = static_cast<TASK_RECORD *>(MemPoolGetBlock2(s_hTaskPool, 1, "SysTask", nullptr));
    if (pTask == nullptr) {
        SysTaskListUnlock();
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // All bits set stands for no thread yet; SysTaskFrame puts in the real value.
    pTask->ulOSHandle = ~(RTS_UI64)0;
    pTask->hTaskGroup = RTS_INVALID_HANDLE;
    // The table needs no lock of its own, as its users here hold the list lock.
    CMUtlHashCreate3(&pTask->tlsTable, SYSTASK_TLS_BUCKETS, pTask->tlsBuckets, CMUTL_HASH_OPT_NO_LOCK, "SysTask");
    // Linked in only after the fields above are set, so a walk over the list never meets a record
    // without its hash table.
    MemPoolAddUsedBlock(pTask);
    s_ulTaskCount++;
    SysTaskListUnlock();
    *pResult = ERR_OK;
    return pTask;
}

// Callback of the hash iteration in SysTaskReleaseRecord. The node is part of the block, so it is
// unlinked before the block is given back.
int RemoveTlsEntry(CMUTL_HASH_NODE *pNode, void *pParam)
{
    auto *pTable = static_cast<CMUTL_HASH_TABLE *>(pParam);
    CMUtlHashRemove(pTable, pNode);
    MemPoolPutBlock(pNode->pUser);
    return 0;
}

// Finds the record that carries the calling thread's local values. A task uses its own; another
// thread is searched for by its pthread id among the records flagged TASK_RELEASE_THREAD_LOCAL.
// Without bCreate a missing record gives null, so merely reading a value adds nothing to the list.
TASK_RECORD *ThreadLocalRecord(bool bCreate)
{
    TASK_RECORD *pTask = SysTaskCurrentRecord();
    if (pTask != nullptr)
        return pTask;
    SysTaskEnsureInit();
    const RTS_UI64 self = (RTS_UI64)pthread_self();
    SysTaskListLock();
    for (void *p = MemPoolGetFirstBlock(s_hTaskPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(s_hTaskPool, p, nullptr)) {
        auto *pRec = static_cast<TASK_RECORD *>(p);
        if ((pRec->ulReleaseFlags & TASK_RELEASE_THREAD_LOCAL) && pRec->ulOwnerThread == self) {
            SysTaskListUnlock();
            return pRec;
        }
    }
    if (!bCreate) {
        SysTaskListUnlock();
        return nullptr;
    }
    RTS_RESULT r;
    pTask = NewRecord(&r);
    if (pTask != nullptr) {
        pTask->ulReleaseFlags = TASK_RELEASE_THREAD_LOCAL;
        pTask->ulOwnerThread = self;
        snprintf(pTask->szName, sizeof(pTask->szName), "%s", "ThreadLocal");
    }
    SysTaskListUnlock();
    return pTask;
}

// Splits the time for the kernel, so 1500000000 ns become 1 s and 500000000 ns. Zero and negative
// times return at once. The format has to take the error text and then the error number.
void SleepRelative(RTS_I64 llNs, const char *pszFormat)
{
    if (llNs <= 0)
        return;
    struct timespec ts = {(time_t)(llNs / 1000000000), (long)(llNs % 1000000000)};
    struct timespec rem;
    for (;;) {
        int err = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &rem);
        if (err == 0)
            return;
        if (err == EINTR) {
            // The sleep is relative, so it goes on with the remaining time; starting again with
            // the full time would lengthen it at each signal.
            ts = rem;
            continue;
        }
        SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, pszFormat, strerror(err), err);
        return;
    }
}

// Thread function of each created task. It prepares signals and handle, reports itself suspended
// to the waiting SysTaskCreate, parks until it is resumed, then runs the body and signs off
// through SysTaskThreadLeft.
void *SysTaskFrame(void *pArg)
{
    auto *pTask = static_cast<TASK_RECORD *>(pArg);
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    t_pSysTaskCurrent = pTask;
    pOS->iKernelTid = (RTS_I32)syscall(SYS_gettid);

    /* The task's own signal stack (crash reports of stack overflows run on it); the previous one is
       put back when the thread leaves, also when it is ended from a signal handler. */
    struct AltStack {
        stack_t previous{};
        bool installed = false;
        ~AltStack()
        {
            if (installed)
                sigaltstack(&previous, nullptr);
        }
    } altStack;
    stack_t ss;
    ss.ss_sp = pOS->altStack;
    ss.ss_size = sizeof(pOS->altStack);
    ss.ss_flags = 0;
    // A failure is only logged and the task runs on; installed then stays false, so the destructor
    // does not restore a stack that was never replaced.
    if (sigaltstack(&ss, &altStack.previous) != 0)
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskFrame [%s]: sigaltstack:%s", pTask->szName, strerror(errno));
    else
        altStack.installed = true;

    // Signals of these kinds sent to the process as a whole are thereby delivered to a thread that
    // does not block them, not to a task.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD, SIGTERM, SIGINT})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The request is set before the creator learns of the suspension below. In the other order a
    // quick resume could be overwritten and the task would stay parked.
    __atomic_or_fetch(&pOS->ulSuspendState, TASK_SUSPEND_REQUESTED | TASK_SUSPEND_WAITING, __ATOMIC_SEQ_CST);
    // Needed before SysTaskSetPriorityLinux, which addresses the thread through this handle.
    pTask->ulOSHandle = (RTS_UI64)pthread_self();
    // Lets the thread be cancelled at any point, even in a loop without system calls; the default
    // type would wait for a cancellation point.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

    // SysTaskCreate holds this mutex until the thread id is stored, so the thread passes here only
    // afterwards.
    pthread_mutex_lock(&pOS->startMutex);
    __atomic_or_fetch(&pTask->ulFlags, TASK_FLAG_SUSPENDED, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&pOS->startCond); /* the creator waits for the flag */
    // Before the start the priority is applied only if it does not lower the present OS priority.
    // If that is refused or fails, it is set after the resume, just before the body runs.
    const bool bApplied = SysTaskSetPriorityLinux(pTask, pTask->ulPriority, true) == ERR_OK;
    /* Waits for SysTaskResume, which clears the request under the mutex; spurious wake-ups wait on. */
    while (__atomic_load_n(&pOS->ulSuspendState, __ATOMIC_SEQ_CST) & TASK_SUSPEND_REQUESTED)
        pthread_cond_wait(&pOS->startCond, &pOS->startMutex);
    if (!bApplied)
        SysTaskSetPriorityLinux(pTask, pTask->ulPriority, false);
    __atomic_and_fetch(&pOS->ulSuspendState, ~TASK_SUSPEND_WAITING, __ATOMIC_SEQ_CST);
    __atomic_and_fetch(&pTask->ulFlags, ~TASK_FLAG_SUSPENDED, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&pOS->startMutex);
    // From here on SysTaskSetPriority accepts the task; earlier calls get ERR_NOTINITIALIZED.
    __atomic_store_n(&pOS->bStarted, 1, __ATOMIC_RELEASE); /* read by SysTaskSetPriority from other threads */

    if (pTask->pfBody != nullptr) {
        // Only cyclic tasks need a first deadline. Without a synchronised start it is the present
        // time, so the first SysTaskWaitInterval aims one interval later. A synchronised start
        // lies ahead, and the first wait sleeps exactly until it.
        if (pTask->ulInterval != 0 && !SysTaskSetStartTime(pTask))
            SysTaskNow(&pOS->nextWake);
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskFrame [%s]: running (tid:%lu,OSprio:%u)", pTask->szName,
                    (unsigned long)pOS->iKernelTid, __atomic_load_n(&pTask->ulOSPriority, __ATOMIC_RELAXED));
        pTask->pfBody(&pTask->bodyParam);
    }
    SysTaskThreadLeft(pTask);
    return nullptr;
}

// The result of the read is ignored; iStack is preset with the default for that case.
RTS_UI32 ReadStackSizeSetting()
{
    RTS_I32 iStack = (RTS_I32)SYSTASK_DEFAULT_STACKSIZE;
    g_pfSysTaskGetIntSetting("StackSize", &iStack, (RTS_I32)SYSTASK_DEFAULT_STACKSIZE);
    return (RTS_UI32)iStack;
}

} // namespace

RTS_RESULT SysTaskGetIntSettingDefault(const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    return SettgGetIntValue("SysTask", pszKey, piValue, iDefault, 0);
}

// Lets creation and thread-local storage work before the init hook has run. The acquire read keeps
// the common case free of the lock.
void SysTaskEnsureInit(void)
{
    if (__atomic_load_n(&s_hTaskPool, __ATOMIC_ACQUIRE) == RTS_INVALID_HANDLE)
        CreatePools();
    SysTaskInstallSignalHandlers();
}
void SysTaskListLock(void)
{
    // EOWNERDEAD means that the last holder ended with the lock held. The caller owns it now but
    // has to mark it consistent, or the mutex would be unusable for good after the unlock.
    if (pthread_mutex_lock(ListMutex()) == EOWNERDEAD)
        pthread_mutex_consistent(ListMutex());
}
void SysTaskListUnlock(void) { pthread_mutex_unlock(ListMutex()); }
TASK_RECORD *SysTaskCurrentRecord(void) { return t_pSysTaskCurrent; }

// Takes the record apart in order: listeners are told while it is still complete, then the group
// is left, then the record leaves the list and its memory goes back. pTask must not be used
// afterwards. The OS record is not freed here; that is up to the caller.
void SysTaskReleaseRecord(TASK_RECORD *pTask)
{
    SysTaskPostEvent(EVT_TASK_Released, pTask);
    if (g_sysTaskImports.pfRemoveFromTaskGroup != nullptr && g_sysTaskImports.pfRemoveTaskGroup != nullptr &&
        pTask->hTaskGroup != RTS_INVALID_HANDLE) {
        g_sysTaskImports.pfRemoveFromTaskGroup(pTask, pTask->hTaskGroup);
        g_sysTaskImports.pfRemoveTaskGroup(pTask->hTaskGroup);
    }
    SysTaskListLock();
    MemPoolRemoveUsedBlock(pTask);
    if (pTask->pszLongName != nullptr)
        SysMemFreeData("SysTask", pTask->pszLongName);
    pTask->pszLongName = nullptr;
    // The entries go back to their own pool first; deleting the table before would lose the way to
    // them.
    CMUtlHashIterate(&pTask->tlsTable, RemoveTlsEntry, &pTask->tlsTable);
    CMUtlHashDelete(&pTask->tlsTable);
    s_ulTaskCount--;
    MemPoolPutBlock(pTask);
    SysTaskListUnlock();
}

// Maps the requested priority and applies it to the thread. With bRaiseOnly it refuses to go below
// the present OS priority. On failure ulPriority and ulOSPriority keep their old values.
RTS_RESULT SysTaskSetPriorityLinux(TASK_RECORD *pTask, RTS_UI32 ulPriority, bool bRaiseOnly)
{
    int policy;
    struct sched_param param;
    int err = pthread_getschedparam((pthread_t)pTask->ulOSHandle, &policy, &param);
    if (err != 0) {
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskSetPriorityLinux [%s]: pthread_getschedparam %s", pTask->szName,
                    strerror(err));
        return ERR_FAILED;
    }
    // Judged by the requested priority, before any mapping. SysTaskWaitInterval uses the flag to
    // decide on lost-cycle handling, and nothing in this function clears it again.
    if (ulPriority >= TASKPRIO_REALTIME_BASE && ulPriority <= TASKPRIO_REALTIME_END && pTask->pOSSpecific != nullptr)
        pTask->pOSSpecific->bRealtime = 1;
    const RTS_UI32 c = SysTaskGetConfiguredPriority2(pTask, ulPriority, nullptr);
    int newPolicy;
    RTS_UI32 ulOSPriority;
    SysTaskMapPolicy(pTask, c, &newPolicy, &ulOSPriority);
    if (bRaiseOnly && (int)ulOSPriority < param.sched_priority)
        return ERR_FAILED;
    struct sched_param newParam;
    memset(&newParam, 0, sizeof(newParam));
    newParam.sched_priority = (int)ulOSPriority;
    err = g_pfSysTaskSetSchedParam((pthread_t)pTask->ulOSHandle, newPolicy, &newParam);
    if (err != 0) {
        SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "SysTaskSetPriorityLinux [%s]: pthread_setschedparam %s", pTask->szName,
                    strerror(err));
        return ERR_FAILED;
    }
    const RTS_UI32 m63 = SysTaskGetConfiguredPriority2(pTask, TASKPRIO_REALTIME_END, nullptr);
    if (newPolicy != SCHED_FIFO && pTask->ulPriority < m63) {
        // nice can return -1 as a valid new value, so only errno, cleared beforehand, tells an
        // error apart. A ulPriority 10 below m63 gives an argument of -10, which favours the
        // thread.
        errno = 0;
        if (nice((int)pTask->ulPriority - (int)m63) == -1 && errno != 0)
            SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "SysTaskSetPriorityLinux [%s]: nice %s", pTask->szName, strerror(errno));
    }
    // Keeps the mapped priority, so SysTaskGetPriority can return a value other than the requested
    // one.
    pTask->ulPriority = c;
    __atomic_store_n(&pTask->ulOSPriority, ulOSPriority, __ATOMIC_RELAXED); /* the task logs it from its own thread */
    return ERR_OK;
}

// Smaller numbers are more urgent. The limits go through the same configuration as c, so the
// comparison also holds with remapped classes. With unchanged classes and a maximum of 88, c = 3
// gives SCHED_FIFO with 85 and c = 100 gives SCHED_OTHER with 0. A c at or above the maximum gets
// 1, the least SCHED_FIFO accepts, where the unsigned subtraction would give 0 or wrap.
void SysTaskMapPolicy(RTS_HANDLE hTask, RTS_UI32 c, int *piPolicy, RTS_UI32 *pulOSPriority)
{
    const RTS_UI32 m48 = SysTaskGetConfiguredPriority2(hTask, 48, nullptr);
    const RTS_UI32 m255 = SysTaskGetConfiguredPriority2(hTask, TASKPRIO_IDLE, nullptr);
    if (c < m48) {
        *piPolicy = SCHED_FIFO;
        *pulOSPriority = g_ulSysTaskMaxOSPriority > c ? g_ulSysTaskMaxOSPriority - c : 1;
    } else if (c == m255) {
        *piPolicy = SCHED_IDLE;
        *pulOSPriority = 0;
    } else {
        *piPolicy = SCHED_OTHER;
        *pulOSPriority = 0;
    }
}

extern "C" {

// Builds the record, then the OS record, then the thread, and undoes the earlier steps if a later
// one fails. The returned task is parked and does not run its body until it is resumed.
RTS_HANDLE SysTaskCreate(const char *pszTaskName, PF_TASK_BODY pfBody, void *pParam, RTS_UI32 ulPriority, RTS_UI32 ulInterval,
                         RTS_I32 iStackSize, PF_TASK_EXCEPTION_HANDLER pfExceptionHandler, RTS_RESULT *pResult)
{
    SysTaskEnsureInit();
    if (pszTaskName == nullptr)
        pszTaskName = "";
    RTS_RESULT r;
    TASK_RECORD *pTask = NewRecord(&r);
    if (pTask == nullptr) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    const size_t len = strlen(pszTaskName);
    // szName holds at most 19 characters, so a longer name is also kept whole on the heap. If that
    // allocation fails the task is still created, and SysTaskGetName returns the short form.
    if (len >= SYSTASK_NAME_LEN) {
        pTask->pszLongName = static_cast<char *>(SysMemAllocData("SysTask", len + 1, nullptr));
        if (pTask->pszLongName != nullptr)
            memcpy(pTask->pszLongName, pszTaskName, len + 1);
    }
    static_assert(SYSTASK_NAME_LEN == 20, "the short name below is cut to SYSTASK_NAME_LEN - 1 characters");
    snprintf(pTask->szName, sizeof(pTask->szName), "%.19s", pszTaskName);
    pTask->ulPriority = ulPriority;
    pTask->ulInterval = ulInterval;
    pTask->pfExceptionHandler = pfExceptionHandler;
    RTS_UI32 ulStack;
    // 0 takes the configured size as it is, -1 leaves the choice to the thread library, and other
    // values are raised to at least SYSTASK_DEFAULT_STACKSIZE.
    if (iStackSize == 0)
        ulStack = ReadStackSizeSetting();
    else if (iStackSize == -1)
        ulStack = 0;
    else
        ulStack = (RTS_UI32)iStackSize < SYSTASK_DEFAULT_STACKSIZE ? SYSTASK_DEFAULT_STACKSIZE : (RTS_UI32)iStackSize;
    // Must happen before the thread exists, because SysTaskFrame looks up the task's start offset
    // in this table.
    SysTaskReadSyncTable();
    pTask->ulStackSize = ulStack;
    pTask->pfBody = pfBody;
    pTask->ulFlags = 0;
    pTask->bodyParam.pParam = pParam;
    pTask->bodyParam.hTask = pTask;
    pTask->bodyParam.ulInterval = ulInterval;

    auto *pOS = static_cast<TASK_OS_RECORD *>(SysMemAllocData("SysTask", sizeof(TASK_OS_RECORD), nullptr));
    if (pOS == nullptr) {
        SysTaskReleaseRecord(pTask);
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    pthread_cond_init(&pOS->startCond, nullptr);
    pthread_mutexattr_t mattr;
    pthread_mutexattr_init(&mattr);
    // With priority inheritance a low-priority holder of the start mutex is lifted while a more
    // urgent thread waits for it.
    pthread_mutexattr_setprotocol(&mattr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&pOS->startMutex, &mattr);
    pthread_mutexattr_destroy(&mattr);
    pTask->pOSSpecific = pOS;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (ulStack != 0) {
        // A refused size is only logged; the thread is then created with the default size of the
        // attributes.
        int err = pthread_attr_setstacksize(&attr, ulStack);
        if (err != 0)
            SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskCreate [%s]: pthread_attr_setstacksize(0x%x):%s", pTask->szName,
                        ulStack, strerror(err));
    }
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskCreate [%s]: prio:%u, interval:%uus, stacksize:%u", pTask->szName, ulPriority,
                ulInterval, ulStack);
    pthread_t thread;
    /* The thread id is stored under the start mutex, before the thread can look at it. */
    pthread_mutex_lock(&pOS->startMutex);
    int err = pthread_create(&thread, &attr, SysTaskFrame, pTask);
    if (err == 0)
        pOS->thread = thread;
    pthread_mutex_unlock(&pOS->startMutex);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // Cleared before the memory is freed, since SysTaskReleaseRecord still posts an event with
        // this record.
        pTask->pOSSpecific = nullptr;
        SysMemFreeData("SysTask", pOS);
        SysTaskReleaseRecord(pTask);
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Linux takes thread names of up to 15 characters plus the terminating zero and refuses longer
    // ones.
    char szThreadName[16];
    snprintf(szThreadName, sizeof(szThreadName), "%.15s", pszTaskName);
    err = pthread_setname_np(thread, szThreadName);
    if (err != 0)
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskCreate [%s]: pthread_setname_np: %s", pTask->szName, strerror(err));
    /* Returns only once the thread waits for its start. */
    pthread_mutex_lock(&pOS->startMutex);
    // The flag is set under the same mutex, so the broadcast cannot slip in between test and wait.
    // The loop also absorbs spurious wake-ups.
    while ((__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED) == 0)
        pthread_cond_wait(&pOS->startCond, &pOS->startMutex);
    pthread_mutex_unlock(&pOS->startMutex);
    SetResult(pResult, ERR_OK);
    SysTaskPostEvent(EVT_TASK_Created, pTask);
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskCreate [%s]: TaskCreateDone", pTask->szName);
    return pTask;
}

// Adds an optional task group to SysTaskCreate. Without a group name or without the group imports,
// the task is created all the same and the result is that of SysTaskCreate.
RTS_HANDLE SysTaskCreate2(const char *pszTaskName, const char *pszTaskGroupName, PF_TASK_BODY pfBody, void *pParam,
                          RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_I32 iStackSize,
                          PF_TASK_EXCEPTION_HANDLER pfExceptionHandler, RTS_RESULT *pResult)
{
    // Resolved here, a configured size passes through the rules for explicit sizes in
    // SysTaskCreate: one that is too small is raised to the default, and -1 means the library's
    // choice.
    if (iStackSize == 0)
        iStackSize = (RTS_I32)ReadStackSizeSetting();
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hTask = SysTaskCreate(pszTaskName, pfBody, pParam, ulPriority, ulInterval, iStackSize, pfExceptionHandler, &r);
    if (pszTaskGroupName != nullptr && hTask != RTS_INVALID_HANDLE && r == ERR_OK &&
        g_sysTaskImports.pfAddTaskGroup != nullptr && g_sysTaskImports.pfAddToTaskGroup != nullptr) {
        RTS_RESULT rGroup = ERR_OK;
        RTS_HANDLE hGroup = g_sysTaskImports.pfAddTaskGroup(pszTaskGroupName, 0, &rGroup);
        if (rGroup == ERR_OK)
            rGroup = g_sysTaskImports.pfAddToTaskGroup(hTask, hGroup);
        if (rGroup != ERR_OK) {
            LogAdd(nullptr, CMPID_SysTask, LOG_ERROR, rGroup, 1,
                   "Binding of task <task>%s</task> to group <group>%s</group> failed", pszTaskName, pszTaskGroupName);
            // A task that could not be bound is not handed out: it is ended while still parked,
            // and the caller gets the group's error.
            SysTaskExit(hTask, -2);
            SetResult(pResult, rGroup);
            return RTS_INVALID_HANDLE;
        }
        // Stored only after the binding succeeded, because SysTaskReleaseRecord takes the task out
        // of this group and removes the group whenever the handle is set.
        static_cast<TASK_RECORD *>(hTask)->hTaskGroup = hGroup;
    }
    SetResult(pResult, r);
    return hTask;
}

RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    auto *pTask = static_cast<TASK_RECORD *>(hTask);
    // Until the frame has passed its parking point it applies the priority itself, so changes from
    // outside are refused until then.
    if (pTask->pOSSpecific == nullptr || __atomic_load_n(&pTask->pOSSpecific->bStarted, __ATOMIC_ACQUIRE) == 0)
        return ERR_NOTINITIALIZED;
    return SysTaskSetPriorityLinux(pTask, ulPriority, false);
}

RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32 *pulPriority)
{
    if (!RtsHandleValid(hTask) || pulPriority == nullptr)
        return ERR_PARAMETER;
    *pulPriority = static_cast<TASK_RECORD *>(hTask)->ulPriority;
    return ERR_OK;
}

RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_UI32 *pulPriority)
{
    if (!RtsHandleValid(hTask) || pulPriority == nullptr)
        return ERR_PARAMETER;
    *pulPriority = static_cast<TASK_RECORD *>(hTask)->ulOSPriority;
    return ERR_OK;
}

// Translates a priority of 0 to 255 into the configured one. A listener of the priority event goes
// first, then the Base and End settings of the class, each class covering 32 values. For 70 the
// class is High and the offset 6: a Base of 100 with an End of 110 gives 106, while an End of 104
// limits it to 104. Without settings the defaults give 70 back.
RTS_UI32 SysTaskGetConfiguredPriority2(RTS_HANDLE hTask, RTS_UI32 ulPriority, RTS_RESULT *pResult)
{
    TASK_PRIORITY_EVENT_PARAM param{};
    param.pTaskInfo = RtsHandleValid(hTask) ? static_cast<TASK_RECORD *>(hTask) : nullptr;
    param.ulPriority = ulPriority;
    param.ulConfiguredPriority = ulPriority;
    // Preset so that an event nobody answers counts as not handled and the settings decide.
    param.Result = ERR_NOT_SUPPORTED;
    SysTaskPostPriorityEvent(&param);
    // An answer that leaves the priority unchanged does not count either, and the settings are
    // still applied.
    if (param.Result == ERR_OK && param.ulConfiguredPriority != ulPriority) {
        SetResult(pResult, ERR_OK);
        return param.ulConfiguredPriority;
    }
    // Keeps the class index within the eight names below; larger values come back unchanged with
    // ERR_FAILED.
    if (ulPriority > 255) {
        SetResult(pResult, ERR_FAILED);
        return ulPriority;
    }
    static const char *const s_classes[8] = {"System", "Realtime", "High", "AboveNormal",
                                             "Normal", "BelowNormal", "Low", "Lowest"};
    const RTS_UI32 cls = ulPriority / 32;
    char szKey[64];
    snprintf(szKey, sizeof(szKey), "OSPriority.%s.Base", s_classes[cls]);
    RTS_I32 iBase = 0;
    if (g_pfSysTaskGetIntSetting(szKey, &iBase, (RTS_I32)(cls * 32)) != ERR_OK) {
        SetResult(pResult, ERR_FAILED);
        return ulPriority;
    }
    const RTS_UI32 o = ulPriority - cls * 32;
    snprintf(szKey, sizeof(szKey), "OSPriority.%s.End", s_classes[cls]);
    RTS_I32 iEnd = 0;
    // Set before End is read: without a usable End the result is still valid, only not limited.
    SetResult(pResult, ERR_OK);
    if (g_pfSysTaskGetIntSetting(szKey, &iEnd, (RTS_I32)(cls * 32 + 31)) != ERR_OK)
        return (RTS_UI32)iBase + o;
    if ((RTS_UI32)iEnd - (RTS_UI32)iBase < o)
        return (RTS_UI32)iEnd;
    return (RTS_UI32)iBase + o;
}

RTS_UI32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_RESULT *pResult)
{
    return SysTaskGetConfiguredPriority2(RTS_INVALID_HANDLE, ulPriority, pResult);
}

// Hands out the live record, not a copy, so the pointer holds only until the task's record is
// released.
RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, TASK_RECORD **ppTaskInfo)
{
    if (!RtsHandleValid(hTask) || ppTaskInfo == nullptr)
        return ERR_PARAMETER;
    *ppTaskInfo = static_cast<TASK_RECORD *>(hTask);
    return ERR_OK;
}

const char *SysTaskGetName(RTS_HANDLE hTask, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hTask)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto *pTask = static_cast<TASK_RECORD *>(hTask);
    SetResult(pResult, ERR_OK);
    // The text belongs to the record and must not be used after its release.
    return pTask->pszLongName != nullptr ? pTask->pszLongName : pTask->szName;
}

RTS_UI64 SysTaskGetOSHandle(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask))
        return ~(RTS_UI64)0;
    return static_cast<TASK_RECORD *>(hTask)->ulOSHandle;
}

RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI64 *pulOSHandle)
{
    if (pulOSHandle == nullptr)
        return ERR_PARAMETER;
    *pulOSHandle = (RTS_UI64)pthread_self();
    return ERR_OK;
}

TASK_RECORD *SysTaskGetByOSHandle(RTS_UI64 ulOSHandle)
{
    // A task asking for its own handle is answered without walking the list.
    if (t_pSysTaskCurrent != nullptr && t_pSysTaskCurrent->ulOSHandle == ulOSHandle)
        return t_pSysTaskCurrent;
    if (s_hTaskPool == RTS_INVALID_HANDLE)
        return nullptr;
    for (void *p = MemPoolGetFirstBlock(s_hTaskPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(s_hTaskPool, p, nullptr)) {
        auto *pTask = static_cast<TASK_RECORD *>(p);
        // Records of foreign threads keep the all-ones handle from NewRecord and stand for no
        // task, so they are left out.
        if (pTask->ulOSHandle == ulOSHandle && (pTask->ulReleaseFlags & TASK_RELEASE_THREAD_LOCAL) == 0)
            return pTask;
    }
    return nullptr;
}

RTS_HANDLE SysTaskGetHandleByOSHandle(RTS_UI64 ulOSHandle, RTS_RESULT *pResult)
{
    TASK_RECORD *pTask = SysTaskGetByOSHandle(ulOSHandle);
    SetResult(pResult, pTask != nullptr ? ERR_OK : ERR_FAILED);
    return pTask != nullptr ? pTask : RTS_INVALID_HANDLE;
}

RTS_RESULT SysTaskGetCurrent(RTS_HANDLE *phTask)
{
    if (phTask == nullptr)
        return ERR_PARAMETER;
    // Threads that were not started by SysTaskFrame have no current task, even if they own a
    // record for thread-local values.
    if (t_pSysTaskCurrent == nullptr) {
        *phTask = RTS_INVALID_HANDLE;
        return ERR_FAILED;
    }
    *phTask = t_pSysTaskCurrent;
    return ERR_OK;
}

/* The walk takes the list lock for each step: a task may release its record at any time, and a
   released record is back in the pool, where its link leads into the free blocks. A previous task
   that is no longer in the list is refused rather than followed. */
RTS_HANDLE SysTaskGetFirst(RTS_RESULT *pResult)
{
    if (__atomic_load_n(&s_hTaskPool, __ATOMIC_ACQUIRE) == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    SysTaskListLock();
    void *p = s_hTaskPool != RTS_INVALID_HANDLE ? MemPoolGetFirstBlock(s_hTaskPool, nullptr) : nullptr;
    SysTaskListUnlock();
    SetResult(pResult, p != nullptr ? ERR_OK : ERR_FAILED);
    return p != nullptr ? p : RTS_INVALID_HANDLE;
}

RTS_HANDLE SysTaskGetNext(RTS_HANDLE hPrevTask, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hPrevTask) || __atomic_load_n(&s_hTaskPool, __ATOMIC_ACQUIRE) == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    SysTaskListLock();
    bool bLive = false;
    if (s_hTaskPool != RTS_INVALID_HANDLE) {
        // Only addresses are compared, so hPrevTask itself is not followed before it has been
        // found in the list.
        for (void *p = MemPoolGetFirstBlock(s_hTaskPool, nullptr); p != nullptr && !bLive;
             p = MemPoolGetNextBlock(s_hTaskPool, p, nullptr))
            bLive = p == hPrevTask;
    }
    void *pNext = bLive ? MemPoolGetNextBlock(s_hTaskPool, hPrevTask, nullptr) : nullptr;
    SysTaskListUnlock();
    if (!bLive) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // The end of the list gives ERR_NO_OBJECT, which a caller can tell from ERR_PARAMETER for a
    // previous task that is gone.
    SetResult(pResult, pNext != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return pNext != nullptr ? pNext : RTS_INVALID_HANDLE;
}

// On ERR_OK the call returns with the list lock still held, so the task cannot be released by
// another thread meanwhile. The same thread must then call SysTaskUnlock. On failure the lock is
// not held. The whole list is blocked, not just the one task.
RTS_RESULT SysTaskLock(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask) || s_hTaskPool == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    SysTaskListLock();
    for (void *p = MemPoolGetFirstBlock(s_hTaskPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(s_hTaskPool, p, nullptr)) {
        if (p == hTask)
            return ERR_OK;
    }
    SysTaskListUnlock();
    return ERR_FAILED;
}

RTS_RESULT SysTaskUnlock(RTS_HANDLE)
{
    // Releases one level of the recursive lock; the handle plays no part.
    SysTaskListUnlock();
    return ERR_OK;
}

// Keys count up from 1 and a deleted one is not given out again. 0 and all ones are never valid
// keys; reaching either gives ERR_FAILED.
RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI64 *pulKey)
{
    if (pulKey == nullptr)
        return ERR_PARAMETER;
    RTS_UI64 key = __atomic_add_fetch(&s_ulTlsKeyCounter, 1, __ATOMIC_SEQ_CST);
    if (key == ~(RTS_UI64)0 || key == 0) {
        *pulKey = ~(RTS_UI64)0;
        return ERR_FAILED;
    }
    *pulKey = key;
    return ERR_OK;
}

// Removes the key's entry from each record in the list, whichever thread it belongs to. What the
// stored pointers refer to is not freed; that remains with the user of the key. Afterwards the
// caller's key holds the invalid value.
RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI64 *pulKey)
{
    if (pulKey == nullptr)
        return ERR_PARAMETER;
    if (s_hTaskPool != RTS_INVALID_HANDLE) {
        SysTaskListLock();
        for (void *p = MemPoolGetFirstBlock(s_hTaskPool, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(s_hTaskPool, p, nullptr)) {
            auto *pTask = static_cast<TASK_RECORD *>(p);
            CMUTL_HASH_NODE *pNode = CMUtlHashSearch(&pTask->tlsTable, pulKey, sizeof(*pulKey), nullptr);
            if (pNode != nullptr) {
                void *pEntry = pNode->pUser;
                CMUtlHashRemove(&pTask->tlsTable, pNode);
                MemPoolPutBlock(pEntry);
            }
        }
        SysTaskListUnlock();
    }
    *pulKey = ~(RTS_UI64)0;
    return ERR_OK;
}

// Replaces the value if the calling thread already has one under this key, and otherwise adds an
// entry. The first use in a foreign thread also creates its record.
RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI64 ulKey, void *pValue)
{
    TASK_RECORD *pTask = ThreadLocalRecord(true);
    if (pTask == nullptr)
        return ERR_FAILED;
    SysTaskListLock();
    CMUTL_HASH_NODE *pNode = CMUtlHashSearch(&pTask->tlsTable, &ulKey, sizeof(ulKey), nullptr);
    if (pNode != nullptr) {
        static_cast<TLS_ENTRY *>(pNode->pUser)->pValue = pValue;
        SysTaskListUnlock();
        return ERR_OK;
    }
    auto *pEntry = static_cast<TLS_ENTRY *>(MemPoolGetBlock(s_hTlsPool, nullptr));
    // Once the 20 static entries are used up the pool is extended by 10 and the request tried
    // again.
    if (pEntry == nullptr && MemPoolExtendDynamic(s_hTlsPool, "SysTask", 10) == ERR_OK)
        pEntry = static_cast<TLS_ENTRY *>(MemPoolGetBlock(s_hTlsPool, nullptr));
    if (pEntry == nullptr) {
        SysTaskListUnlock();
        return ERR_FAILED;
    }
    pEntry->ulKey = ulKey;
    pEntry->pValue = pValue;
    // The table is given the address of the key inside the entry, which lives as long as the node
    // does; the parameter ulKey is gone after the return.
    RTS_RESULT r = CMUtlHashInsert2(&pTask->tlsTable, &pEntry->node, &pEntry->ulKey, sizeof(pEntry->ulKey), 1, pEntry);
    if (r != ERR_OK)
        MemPoolPutBlock(pEntry);
    SysTaskListUnlock();
    return r == ERR_OK ? ERR_OK : ERR_FAILED;
}

void *SysTaskGetThreadLocalStorage(RTS_UI64 ulKey, RTS_RESULT *pResult)
{
    TASK_RECORD *pTask = ThreadLocalRecord(false);
    if (pTask == nullptr) {
        SetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    SysTaskListLock();
    CMUTL_HASH_NODE *pNode = CMUtlHashSearch(&pTask->tlsTable, &ulKey, sizeof(ulKey), nullptr);
    void *pValue = pNode != nullptr ? static_cast<TLS_ENTRY *>(pNode->pUser)->pValue : nullptr;
    SysTaskListUnlock();
    if (pNode == nullptr)
        SetResult(pResult, ERR_NO_OBJECT);
    return pValue;
}

RTS_RESULT SysTaskWaitSleep(RTS_HANDLE, RTS_UI32 ulMilliseconds)
{
    // Widened to 64 bits first, as 5000 ms already make 5000000000 ns.
    SleepRelative((RTS_I64)ulMilliseconds * 1000000, "SysTaskWaitSleep: clock_nanosleep: %s(%d)");
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE, RTS_I64 *pllMicroseconds)
{
    // A null pointer means no sleep at all and still returns ERR_OK.
    if (pllMicroseconds != nullptr)
        SleepRelative(*pllMicroseconds * 1000, "SysTaskWaitSleepUs: clock_nanosleep: %s(%d)");
    return ERR_OK;
}

} // extern "C"

/* Hook work of the Linux part on the lists. */
void SysTaskLinuxInitSystem2(void) { CreatePools(); }

// Releases the records of foreign threads, which have no task end that would do it, and then
// deletes both pools. With the handle invalid again, a later SysTaskEnsureInit creates new pools.
void SysTaskLinuxExitSystem2(void)
{
    if (s_hTaskPool == RTS_INVALID_HANDLE)
        return;
    SysTaskListLock();
    void *p = MemPoolGetFirstBlock(s_hTaskPool, nullptr);
    while (p != nullptr) {
        // Fetched before the release, because a released record no longer leads on through the
        // list.
        void *pNext = MemPoolGetNextBlock(s_hTaskPool, p, nullptr);
        if (static_cast<TASK_RECORD *>(p)->ulReleaseFlags & TASK_RELEASE_THREAD_LOCAL)
            SysTaskReleaseRecord(static_cast<TASK_RECORD *>(p));
        p = pNext;
    }
    MemPoolDelete(s_hTlsPool, "SysTask");
    MemPoolDelete(s_hTaskPool, "SysTask");
    s_hTlsPool = RTS_INVALID_HANDLE;
    __atomic_store_n(&s_hTaskPool, RTS_INVALID_HANDLE, __ATOMIC_RELEASE);
    s_ulTaskCount = 0;
    SysTaskListUnlock();
}
