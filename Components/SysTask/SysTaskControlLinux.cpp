// SysTask, Linux part of task control: enter/leave, ending (exit flag, join, SIG_EXIT), automatic
// release, suspension and resumption through SIG_RESUME_SUSPEND, context and exception delivery.
#include "SysTaskInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SysExcept.h"
#include "SysMem.h"
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

/* OS records of ended threads that nobody joins: freed from the communication cycle once the thread
   is gone. Many writers (serialised by the lock word), one reader. */
constexpr RTS_UI16 FREE_BUFFER_SLOTS = 50;
// A ring: equal indexes mean empty, so one slot stays unused and at most 49 records can wait.
TASK_OS_RECORD *s_freeBuffer[FREE_BUFFER_SLOTS];
// Moved on only after the slot has been filled, as the reader takes a changed index to mean that
// the slot is ready.
volatile RTS_UI16 s_usWriteIndex = 0;
// Written by the reader alone; the writers compare against it to detect a full ring.
volatile RTS_UI16 s_usReadIndex = 0;
// Bit 0 is the lock. Writers can run inside the SIG_EXIT handler, where pthread_mutex_lock is not
// allowed, so they spin on this word.
RTS_UI32 s_ulFreeBufferLock = 0;
bool s_bHandlersInstalled = false;
pthread_mutex_t s_installMutex = PTHREAD_MUTEX_INITIALIZER;

// A plain cast without a check; the public functions call RtsHandleValid first.
inline TASK_RECORD *Task(RTS_HANDLE h) { return static_cast<TASK_RECORD *>(h); }
// Compares with the record pointer the thread itself holds, so no lookup in the task list is
// needed.
inline bool IsSelf(const TASK_RECORD *pTask) { return t_pSysTaskCurrent == pTask; }

void ThreadName(char *pszName, size_t n)
{
    // Used where the thread may have no task record to take a name from. Linux thread names need
    // 16 bytes; the callers pass 32.
    if (pthread_getname_np(pthread_self(), pszName, n) != 0)
        snprintf(pszName, n, "???");
}

/* True when the calling thread holds a robust lock (every SysSem and SysMutex lock is one): its
   forced end would leave the lock with a dead owner and stop the next task that enters it. */
bool HoldsRobustLock()
{
    // The C library keeps a list of held robust mutexes for each thread; thread id 0 asks the
    // kernel for the caller's own list head.
    struct robust_list_head *pHead = nullptr;
    size_t len = 0;
    // If the kernel gives no answer, the thread counts as holding nothing, so its end is not put
    // off.
    if (syscall(SYS_get_robust_list, 0, &pHead, &len) != 0 || pHead == nullptr)
        return false;
    // The list is circular, so an empty one points back to its head. list_op_pending covers the
    // short time in which a mutex is being taken or given back but the list does not show it yet.
    return pHead->list.next != &pHead->list || pHead->list_op_pending != nullptr;
}

bool PushFreeBuffer(TASK_RECORD *pTask, TASK_OS_RECORD *pOS, const char *pszName)
{
    // The old value decides: if bit 0 was clear, this caller has just taken the lock, otherwise it
    // tries again.
    while (__atomic_fetch_or(&s_ulFreeBufferLock, 1u, __ATOMIC_ACQUIRE) & 1u) {
    }
    const RTS_UI16 w = s_usWriteIndex;
    // After the last slot the index wraps: (49 + 1) % 50 = 0.
    const RTS_UI16 next = (RTS_UI16)((w + 1) % FREE_BUFFER_SLOTS);
    // Advancing would make the indexes equal, which the reader takes for empty and all waiting
    // records would be lost. The caller must then deal with the OS record itself.
    if (next == s_usReadIndex) {
        __atomic_and_fetch(&s_ulFreeBufferLock, ~1u, __ATOMIC_RELEASE);
        SYSTASK_LOG(LOG_DEBUG, ERR_NOMEMORY,
                    "task_signalhandler_exit [%s]: Unable to add pointer to free buffer, would overwrite existing pointer. "
                    "Read index: %d | Write index: %d",
                    pszName, (int)s_usReadIndex, (int)w);
        (void)pTask;
        return false;
    }
    s_freeBuffer[w] = pOS;
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "task_signalhandler_exit [%s]: Added pointer to free buffer at index %d", pszName, (int)w);
    // The release order makes the slot visible before the index, matching the acquire load in
    // SysTaskEmptyFreeBuffer.
    __atomic_store_n(&s_usWriteIndex, next, __ATOMIC_RELEASE);
    __atomic_and_fetch(&s_ulFreeBufferLock, ~1u, __ATOMIC_RELEASE);
    return true;
}

/* An auto-release task ends: its OS record goes to the free buffer, its task record is released. */
void AutoRelease(TASK_RECORD *pTask)
{
    // Pointer and name are kept in locals, as the record loses the first here and is itself given
    // away further down.
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    char szName[SYSTASK_NAME_LEN];
    snprintf(szName, sizeof(szName), "%s", pTask->szName);
    // From the push on the OS record belongs to the free buffer, so nobody may still reach it
    // through the task record.
    pTask->pOSSpecific = nullptr;
    pTask->ulOSHandle = ~(RTS_UI64)0;
    // A pushed record is joined later by the reader, so its thread must stay joinable. With a full
    // buffer nobody will join, and detaching lets the system reclaim the thread by itself.
    if (!PushFreeBuffer(pTask, pOS, szName))
        pthread_detach(pthread_self()); /* its OS record stays allocated */
    SysTaskReleaseRecord(pTask);
    // The record may be gone already; a late signal now finds null and is turned away by the
    // handlers.
    t_pSysTaskCurrent = nullptr;
}

// Runs as the handler of SIG_EXIT and also as a plain call from SysTaskEnd when a task ends
// itself. It either returns with the task unchanged or leaves through pthread_exit.
void ExitHandler(int sig, siginfo_t *, void *)
{
    TASK_RECORD *pTask = t_pSysTaskCurrent;
    if (sig != SIG_EXIT || pTask == nullptr || pTask->pOSSpecific == nullptr) {
        char szName[32];
        ThreadName(szName, sizeof(szName));
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "task_signalhandler_exit [%s]: invalid signal (%d) or Task!", szName, sig);
        return;
    }
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    // One snapshot taken before TASK_FLAG_ENDED is set, so the checks below all judge the same
    // state.
    const RTS_UI32 flags = __atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST);
    // A self-ending, suspended or faulted task is ended in any case: it chose this point itself or
    // may not get to release the lock. Otherwise the handler returns, the task runs on, and the
    // next SIG_EXIT from SysTaskExit tries again.
    if (!pOS->bSelfEnd && (flags & (TASK_FLAG_SUSPENDED | TASK_FLAG_EXCEPTION)) == 0 && HoldsRobustLock()) {
        /* Ending now would leave the lock to a dead owner: the end waits for the next signal. */
        SYSTASK_LOG(LOG_WARNING, ERR_PENDING, "task_signalhandler_exit [%s]: task holds a lock, end deferred",
                    pTask->szName);
        return;
    }
    const bool bWasActive = (flags & TASK_FLAG_ACTIVE) != 0;
    const bool bAutoRelease = (pTask->ulReleaseFlags & TASK_RELEASE_AUTO) != 0;
    // Must precede pthread_exit: SysTaskExit looks at this bit once the join has succeeded.
    __atomic_or_fetch(&pTask->ulFlags, TASK_FLAG_ENDED, __ATOMIC_SEQ_CST);
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "task_signalhandler_exit [%s]: signal arrived, wasActive: %d", pTask->szName,
                (int)bWasActive);
    if (pTask->ulOSPriority != 0 && pTask->ulInterval != 0 && pOS->ulLostCycles != 0)
        SYSTASK_LOG(LOG_WARNING, ERR_FAILED, "task_signalhandler_exit [%s] lost cycles: %lu", pTask->szName,
                    (unsigned long)pOS->ulLostCycles);
    // Exit code and name are fetched now, since AutoRelease takes away the OS record and then the
    // task record.
    void *pExitCode = (void *)pOS->exitCode;
    char szName[SYSTASK_NAME_LEN];
    snprintf(szName, sizeof(szName), "%s", pTask->szName);
    if (bAutoRelease)
        AutoRelease(pTask);
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "task_signalhandler_exit [%s]: exitcode %d, autorelease %d", szName,
                (int)(RTS_INTPTR)pExitCode, (int)bAutoRelease);
    // The value reaches whoever joins the thread. For an auto-release task that is
    // SysTaskEmptyFreeBuffer, which ignores it.
    pthread_exit(pExitCode);
}

// Parks the interrupted thread right here until the request bit is cleared. The signal sent by
// SysTaskResume enters this function a second time, nested in the wait, and returns early; that
// ends sigsuspend in the outer call.
void SuspendHandler(int sig, siginfo_t *, void *pFrame)
{
    /* The handler interrupts the task anywhere, also between a failing call and its errno check:
       what it calls (sigsuspend returns with EINTR) must not change the task's errno. */
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keepErrno;
    sigset_t current;
    // With a null set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    char szName[32];
    // The signal has to be blocked while the handler runs. Otherwise a resume signal could arrive
    // between the test of the request bit and sigsuspend, and the thread would sleep on with
    // nothing left to wake it.
    if (!sigismember(&current, SIG_RESUME_SUSPEND)) {
        ThreadName(szName, sizeof(szName));
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "task_signalhandler [%s]: SIG_RESUME_SUSPEND is not masked!", szName);
        return;
    }
    TASK_RECORD *pTask = t_pSysTaskCurrent;
    if (sig != SIG_RESUME_SUSPEND) {
        ThreadName(szName, sizeof(szName));
        SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "task_signalhandler [%s]: receiving unexpected signal %d", szName, sig);
        return;
    }
    if (pTask == nullptr) {
        ThreadName(szName, sizeof(szName));
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "task_signalhandler [%s]: receiving signal: %d, but invalid hTask", szName, sig);
        return;
    }
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    if (pOS == nullptr) {
        SYSTASK_LOG(LOG_ERROR, ERR_OK, "task_signalhandler [%s]: Got invalid structure of pOSSpecific", pTask->szName);
        return;
    }
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "task_signalhandler [%s]: receiving signal: %d, state: %s", pTask->szName, sig,
                SysTaskStateText(pOS));
    const RTS_UI32 state = __atomic_load_n(&pOS->ulSuspendState, __ATOMIC_SEQ_CST);
    // Three cases go back at once: no request (the resume signal), a thread already parked below,
    // and a task no longer marked as suspended.
    if (!(state & TASK_SUSPEND_REQUESTED) || (state & TASK_SUSPEND_WAITING) ||
        !(__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED))
        return;
    CPU_CONTEXT context{};
    if (pFrame != nullptr) {
        auto *uc = static_cast<ucontext_t *>(pFrame);
#if defined(__x86_64__)
        context.IP = (RTS_UI64)uc->uc_mcontext.gregs[REG_RIP];
        context.BP = (RTS_UI64)uc->uc_mcontext.gregs[REG_RBP];
        context.SP = (RTS_UI64)uc->uc_mcontext.gregs[REG_RSP];
#elif defined(__aarch64__)
        // Register 29 is the frame pointer in the AArch64 calling convention.
        context.IP = (RTS_UI64)uc->uc_mcontext.pc;
        context.BP = (RTS_UI64)uc->uc_mcontext.regs[29];
        context.SP = (RTS_UI64)uc->uc_mcontext.sp;
#endif
    }
    // Filled before the flag is set, because SysTaskGetContext polls the flag and then copies.
    pTask->context = context;
    __atomic_or_fetch(&pTask->ulFlags, TASK_FLAG_CONTEXT, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&pOS->ulSuspendState, TASK_SUSPEND_WAITING, __ATOMIC_SEQ_CST);
    // Only the two task signals can interrupt the wait: one to resume, the other so that a
    // suspended task can still be ended.
    sigset_t waitMask;
    sigfillset(&waitMask);
    sigdelset(&waitMask, SIG_RESUME_SUSPEND);
    sigdelset(&waitMask, SIG_EXIT);
    // sigsuspend swaps the mask and sleeps in one step, so a signal already pending wakes it
    // immediately. The loop tests the bit again after each wake-up, and does not sleep at all if
    // the resume came first.
    while (__atomic_load_n(&pOS->ulSuspendState, __ATOMIC_SEQ_CST) & TASK_SUSPEND_REQUESTED)
        sigsuspend(&waitMask);
    // Undone after the wait, so that the next suspend signal is not taken for one that hits a
    // parked thread.
    __atomic_and_fetch(&pOS->ulSuspendState, ~TASK_SUSPEND_WAITING, __ATOMIC_SEQ_CST);
    __atomic_and_fetch(&pTask->ulFlags, ~TASK_FLAG_CONTEXT, __ATOMIC_SEQ_CST);
    pTask->context = CPU_CONTEXT{};
}

void FreeOSRecord(TASK_OS_RECORD *pOS)
{
    // Called only after a successful join, since a running thread still uses its OS record.
    pthread_cond_destroy(&pOS->startCond);
    SysMemFreeData("SysTask", pOS);
}

} // namespace

const char *SysTaskStateText(const TASK_OS_RECORD *pOS)
{
    if (pOS == nullptr)
        return "unknown";
    // Bit 0 gives the wanted state, bit 1 the present one: 1 is a running thread asked to suspend,
    // 2 a parked thread asked to resume.
    switch (__atomic_load_n(&pOS->ulSuspendState, __ATOMIC_SEQ_CST) & 3u) {
    case 0: return "resumed   -> resuming";
    case 1: return "resumed   -> suspending";
    case 2: return "suspended -> resuming";
    default: return "suspended -> suspending";
    }
}

void SysTaskInstallSignalHandlers(void)
{
    // Fast way out for later calls without the mutex; the flag is tested again under it, as two
    // threads can get past this line together.
    if (__atomic_load_n(&s_bHandlersInstalled, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&s_installMutex);
    if (!s_bHandlersInstalled) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = SuspendHandler;
        sigemptyset(&sa.sa_mask);
        // Keeps the signal blocked during the handler, which SuspendHandler checks and relies on.
        sigaddset(&sa.sa_mask, SIG_RESUME_SUSPEND);
        // SA_RESTART lets many interrupted system calls go on after a suspension instead of
        // failing with EINTR in the task.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        if (sigaction(SIG_RESUME_SUSPEND, &sa, nullptr) != 0)
            SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "Setting sigaction(SIG_RESUME_SUSPEND) failed:%s", strerror(errno));
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = ExitHandler;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIG_EXIT);
        // No SA_RESTART here: when the end is deferred, a blocking call of the task can return
        // with EINTR.
        sa.sa_flags = SA_SIGINFO;
        if (sigaction(SIG_EXIT, &sa, nullptr) != 0)
            SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "Setting sigaction(SIG_EXIT) failed:%s", strerror(errno));
        // Stored after both sigaction calls, so whoever sees true finds them done. It is also set
        // after a failed call, which then shows only in the log and is not tried again.
        __atomic_store_n(&s_bHandlersInstalled, true, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&s_installMutex);
}

/* The end of a thread that returned from its body. */
void SysTaskThreadLeft(TASK_RECORD *pTask)
{
    // Without automatic release the record stays, and SysTaskExit has to join the thread and free
    // it.
    if (pTask->ulReleaseFlags & TASK_RELEASE_AUTO)
        AutoRelease(pTask);
    t_pSysTaskCurrent = nullptr;
}

void SysTaskEmptyFreeBuffer(bool bFinal)
{
    // For one caller at a time: the read index is moved without a lock.
    while (s_usReadIndex != __atomic_load_n(&s_usWriteIndex, __ATOMIC_ACQUIRE)) {
        const RTS_UI16 r = s_usReadIndex;
        TASK_OS_RECORD *pOS = s_freeBuffer[r];
        /* The thread may still be on its way out, running on the signal stack inside the record:
           it is freed only once the thread has been joined (next cycle otherwise; at the final pass
           after a short wait, so that no ended thread is left unjoined). */
        if (pOS != nullptr) {
            int err;
            if (bFinal) {
                struct timespec ts;
                // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, so the one second is
                // added to the present time.
                clock_gettime(CLOCK_REALTIME, &ts);
                ts.tv_sec += 1;
                err = pthread_timedjoin_np(pOS->thread, nullptr, &ts);
            } else {
                err = pthread_tryjoin_np(pOS->thread, nullptr);
            }
            // Stops instead of skipping: the ring is emptied in order, so a thread that is slow to
            // end also holds back the records behind it until a later call.
            if (err == EBUSY || err == ETIMEDOUT)
                return;
        }
        // An exception while freeing gives a nonzero code; the index moves on all the same, so one
        // bad entry cannot block the ring.
        RTS_UI32 code = SysExceptProtect([&] {
            SYSTASK_LOG(LOG_DEBUG, ERR_OK, "Freeing pointer from buffer at index %d", (int)r);
            s_freeBuffer[r] = nullptr;
            if (pOS == nullptr)
                SYSTASK_LOG(LOG_DEBUG, ERR_OK, "Tried to free invalid pointer at index %d", (int)r);
            else
                FreeOSRecord(pOS);
        });
        if (code != 0)
            SYSTASK_LOG(LOG_ERROR, ERR_EXCEPTION, "Exception when freeing pointer from buffer at index %d", (int)r);
        // Moved last, as this hands the slot back to the writers.
        s_usReadIndex = (RTS_UI16)((r + 1) % FREE_BUFFER_SLOTS);
    }
}

/* Records whose owner gave up waiting: freed once their thread has really ended. */
void SysTaskReapOrphans(bool bFinal)
{
    // Each pass frees one record and starts again from the head, because the release changes the
    // list and happens after the lock was dropped.
    for (;;) {
        TASK_RECORD *pFound = nullptr;
        SysTaskListLock();
        for (RTS_HANDLE h = SysTaskGetFirst(nullptr); h != RTS_INVALID_HANDLE; h = SysTaskGetNext(h, nullptr)) {
            TASK_RECORD *pTask = Task(h);
            // The order of the tests matters: the try-join really joins when it succeeds, so it
            // may run only for orphaned records that still have a thread.
            if ((pTask->ulReleaseFlags & TASK_RELEASE_ORPHANED) && pTask->pOSSpecific != nullptr &&
                pthread_tryjoin_np(pTask->pOSSpecific->thread, nullptr) == 0) {
                pFound = pTask;
                break;
            }
        }
        SysTaskListUnlock();
        if (pFound == nullptr)
            break;
        FreeOSRecord(pFound->pOSSpecific);
        pFound->pOSSpecific = nullptr;
        pFound->ulOSHandle = ~(RTS_UI64)0;
        SysTaskReleaseRecord(pFound);
    }
    (void)bFinal; /* threads that still run keep their records: a leak rather than a use after free */
}

extern "C" {

RTS_RESULT SysTaskEnter(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    __atomic_or_fetch(&Task(hTask)->ulFlags, TASK_FLAG_ACTIVE, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

RTS_RESULT SysTaskLeave(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    // Cleared before the event, so its receivers find the task inactive.
    __atomic_and_fetch(&Task(hTask)->ulFlags, ~TASK_FLAG_ACTIVE, __ATOMIC_SEQ_CST);
    SysTaskPostEvent(EVT_TASK_Left, Task(hTask));
    return ERR_OK;
}

RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    Task(hTask)->bodyParam.bExit = 1;
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskSetExit [%s]", Task(hTask)->szName);
    return ERR_OK;
}

RTS_RESULT SysTaskJoin(RTS_HANDLE hTask, RTS_I32 iTimeoutMs)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    TASK_RECORD *pTask = Task(hTask);
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    // Without an OS record there is no thread to wait for; SysTaskExit tests this before it calls.
    if (pOS == nullptr)
        return ERR_PARAMETER;
    TASK_RECORD *pSelf = t_pSysTaskCurrent;
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskJoin [%s]: waiting for [%s] with timeout %d ", pSelf ? pSelf->szName : "",
                pTask->szName, (int)iTimeoutMs);
    // Joining a thread twice is undefined, so a successful join is remembered in ulLife and later
    // calls succeed at once.
    if (pOS->ulLife & TASK_LIFE_THREAD_GONE)
        return ERR_OK; /* joined before */
    int err;
    if (iTimeoutMs == -1) {
        err = pthread_join(pOS->thread, nullptr);
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // 2500 ms adds 2 s here and 500000000 ns below.
        ts.tv_sec += iTimeoutMs / 1000;
        ts.tv_nsec += (long)(iTimeoutMs % 1000) * 1000000L;
        // tv_nsec must stay below one second: 700000000 + 500000000 = 1200000000 becomes one more
        // second and 200000000 ns.
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        err = pthread_timedjoin_np(pOS->thread, nullptr, &ts);
    }
    if (err == 0) {
        pOS->ulLife |= TASK_LIFE_THREAD_GONE;
        return ERR_OK;
    }
    SYSTASK_LOG(LOG_DEBUG, ERR_FAILED, "SysTaskJoin [%s]: %s", pTask->szName, strerror(err));
    // Only a timeout is reported as such, as SysTaskExit repeats its signal for that result alone.
    // Other errors, such as a task joining itself, give ERR_FAILED.
    return err == ETIMEDOUT ? ERR_TIMEOUT : ERR_FAILED;
}

RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_I32 iTimeoutMs)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    TASK_RECORD *pTask = Task(hTask);
    // An auto-release task frees itself, an orphaned one is left to SysTaskReapOrphans, and a
    // thread-local record belongs to a thread that is not a task.
    if (pTask->ulReleaseFlags & (TASK_RELEASE_AUTO | TASK_RELEASE_ORPHANED | TASK_RELEASE_THREAD_LOCAL))
        return ERR_PARAMETER;
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskExit [%s]:", pTask->szName);
    pTask->bodyParam.bExit = 1;
    if (iTimeoutMs == -2) {
        // Two cycles: an interval of 20000 µs gives 2 * 20 = 40 ms. Below 1000 µs, or for a task
        // that is not cyclic, the division gives 0 and 200 ms are used.
        iTimeoutMs = (RTS_I32)(2 * (pTask->ulInterval / 1000));
        if (iTimeoutMs == 0)
            iTimeoutMs = 200;
    }
    RTS_RESULT r = pTask->pOSSpecific != nullptr ? SysTaskJoin(pTask, iTimeoutMs) : ERR_FAILED;
    int retries = 0;
    // Repeating the signal gives a task that holds a lock time to release it. With 200 ms the call
    // can last six waits, about 1.2 s.
    while (r == ERR_TIMEOUT && retries < 5) {
        if (retries == 0)
            SYSTASK_LOG(LOG_WARNING, ERR_TIMEOUT,
                        "SysTaskExit [%s]: task did not end within %d ms, forcing its end with SIG_EXIT", pTask->szName,
                        (int)iTimeoutMs);
        // The thread id is still valid even if the thread has ended meanwhile, because it has not
        // been joined yet.
        pthread_kill(pTask->pOSSpecific->thread, SIG_EXIT);
        retries++;
        r = SysTaskJoin(pTask, iTimeoutMs);
    }
    const bool bEnded = (__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_ENDED) != 0;
    if (bEnded && r == ERR_OK)
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskExit [%s]: retries: %d", pTask->szName, retries);
    else
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskExit [%s]: retries: %d, still not deleted", pTask->szName, retries);
    // With the OS record already gone there is nothing to wait for, and the task record is
    // released below.
    if (r != ERR_OK && pTask->pOSSpecific != nullptr) {
        /* The thread still runs and may touch its record: both stay until the thread has really
           ended; the communication cycle joins it then and frees them. */
        __atomic_or_fetch(&pTask->ulReleaseFlags, TASK_RELEASE_ORPHANED, __ATOMIC_SEQ_CST);
        return ERR_FAILED;
    }
    if (pTask->pOSSpecific != nullptr)
        FreeOSRecord(pTask->pOSSpecific);
    pTask->pOSSpecific = nullptr;
    pTask->ulOSHandle = ~(RTS_UI64)0;
    SysTaskReleaseRecord(pTask);
    // The record is released in either case. A thread that was joined without having set
    // TASK_FLAG_ENDED still gives ERR_FAILED.
    return bEnded ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysTaskDestroy(RTS_HANDLE hTask) { return SysTaskExit(hTask, -2); }

RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_UINTPTR ulExitCode)
{
    if (!RtsHandleValid(hTask) || Task(hTask)->pOSSpecific == nullptr)
        return ERR_PARAMETER;
    TASK_RECORD *pTask = Task(hTask);
    // Stored before the signal is sent, because the exit path reads it from the OS record.
    pTask->pOSSpecific->exitCode = ulExitCode;
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskEnd [%s]", pTask->szName);
    if (IsSelf(pTask)) {
        /* The own end needs no signal: the exit path runs here, outside any signal handler. */
        pTask->pOSSpecific->bSelfEnd = 1;
        // Does not come back: bSelfEnd rules out the deferral, so the call finishes in
        // pthread_exit.
        ExitHandler(SIG_EXIT, nullptr, nullptr);
    }
    // Returns without waiting, and a task that holds a lock may put its end off. SysTaskJoin or
    // SysTaskExit must follow to be sure of the end.
    pthread_kill(pTask->pOSSpecific->thread, SIG_EXIT);
    return ERR_OK;
}

RTS_RESULT SysTaskAutoReleaseOnExit(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    __atomic_or_fetch(&Task(hTask)->ulReleaseFlags, TASK_RELEASE_AUTO, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

RTS_RESULT SysTaskRemoveAutoReleaseOnExit(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask))
        return ERR_PARAMETER;
    __atomic_and_fetch(&Task(hTask)->ulReleaseFlags, ~TASK_RELEASE_AUTO, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

RTS_RESULT SysTaskSuspend(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask) || Task(hTask)->pOSSpecific == nullptr)
        return ERR_PARAMETER;
    TASK_RECORD *pTask = Task(hTask);
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    // The old value lets only one of several callers go on; the others find the task marked and
    // report success.
    if (__atomic_fetch_or(&pTask->ulFlags, TASK_FLAG_SUSPENDED, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED) {
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskSuspend [%s]: but was already suspended", pTask->szName);
        return ERR_OK;
    }
    if (IsSelf(pTask)) {
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskSuspend [%s]: SysCpuGetContext", pTask->szName);
        // Saved here because the signal sent below goes to the calling thread itself; its handler
        // later stores the registers of the point it interrupts.
        SysCpuGetContext(&pTask->context);
        __atomic_or_fetch(&pTask->ulFlags, TASK_FLAG_CONTEXT, __ATOMIC_SEQ_CST);
    }
    // If the request bit is already set, a signal would add nothing.
    if (__atomic_fetch_or(&pOS->ulSuspendState, TASK_SUSPEND_REQUESTED, __ATOMIC_SEQ_CST) & TASK_SUSPEND_REQUESTED) {
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskSuspend [%s]: sending no signal, signal: %d, state: %s", pTask->szName,
                    SIG_RESUME_SUSPEND, SysTaskStateText(pOS));
        return ERR_OK;
    }
    // Success means that the signal was sent, not that the thread is parked already;
    // SysTaskGetContext therefore polls for the context.
    int err = pthread_kill(pOS->thread, SIG_RESUME_SUSPEND);
    if (err != 0) {
        SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskSuspend [%s]: sending signal failed (res %d)", pTask->szName, err);
        return ERR_FAILED;
    }
    SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskSuspend [%s]: sending signal: %d, state: %s", pTask->szName, SIG_RESUME_SUSPEND,
                SysTaskStateText(pOS));
    return ERR_OK;
}

RTS_RESULT SysTaskResume(RTS_HANDLE hTask)
{
    if (!RtsHandleValid(hTask) || Task(hTask)->pOSSpecific == nullptr)
        return ERR_PARAMETER;
    TASK_RECORD *pTask = Task(hTask);
    TASK_OS_RECORD *pOS = pTask->pOSSpecific;
    if (!(__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED)) {
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskResume [%-15s], but was already resumed/not suspended", pTask->szName);
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    // A thread waiting on startCond can test its state again only once this mutex is free. It
    // therefore finds the request bit cleared, although the broadcast comes first.
    pthread_mutex_lock(&pOS->startMutex);
    pthread_cond_broadcast(&pOS->startCond);
    // Cleared before the signal goes out: a thread woken with the bit still set would go straight
    // back to sleep.
    if (!(__atomic_fetch_and(&pOS->ulSuspendState, ~TASK_SUSPEND_REQUESTED, __ATOMIC_SEQ_CST) & TASK_SUSPEND_REQUESTED)) {
        SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskResume [%s]: sending no signal, signal: %d, state: %s", pTask->szName,
                    SIG_RESUME_SUSPEND, SysTaskStateText(pOS));
    } else {
        int err = pthread_kill(pOS->thread, SIG_RESUME_SUSPEND);
        if (err != 0) {
            SYSTASK_LOG(LOG_ERROR, ERR_FAILED, "SysTaskResume [%s]: sending signal failed (res %d)", pTask->szName, err);
            r = ERR_FAILED;
        } else {
            SYSTASK_LOG(LOG_DEBUG, ERR_OK, "SysTaskResume [%s]: sending signal: %d, state: %s", pTask->szName,
                        SIG_RESUME_SUSPEND, SysTaskStateText(pOS));
        }
    }
    // Kept set if the signal failed, so that another SysTaskResume is not turned away as already
    // resumed.
    if (r == ERR_OK)
        __atomic_and_fetch(&pTask->ulFlags, ~TASK_FLAG_SUSPENDED, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&pOS->startMutex);
    return r;
}

RTS_RESULT SysTaskGetContext(RTS_HANDLE hTask, CPU_CONTEXT *pContext)
{
    if (!RtsHandleValid(hTask) || pContext == nullptr)
        return ERR_PARAMETER;
    TASK_RECORD *pTask = Task(hTask);
    if (!(__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED))
        return ERR_FAILED;
    // Suspension is asynchronous, so the handler may not have saved the registers yet. At most 21
    // pauses of 50 µs are made, a little over 1 ms; a resume in between ends the wait with
    // ERR_FAILED.
    for (int i = 0; !(__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_CONTEXT); i++) {
        if (i >= 21 || !(__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_SUSPENDED))
            return ERR_FAILED;
        RTS_I64 us = 50;
        SysTaskWaitSleepUs(nullptr, &us);
    }
    // A running caller has no parked register state, so asking for the own task fails.
    if (IsSelf(pTask))
        return ERR_FAILED;
    pContext->IP = pTask->context.IP;
    pContext->BP = pTask->context.BP;
    pContext->SP = pTask->context.SP;
    if (!(__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & TASK_FLAG_CONTEXT))
        printf("[ERROR] SysTaskGetContext race condition -> dont have context anymore!!!\n");
    return ERR_OK;
}

RTS_RESULT SysTaskGenerateException(RTS_UINTPTR ulTask, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    if (ulTask == (RTS_UINTPTR)~(RTS_UINTPTR)0)
        ulTask = (RTS_UINTPTR)pthread_self();
    // The value is tried as a thread id first and as a handle only if that finds nothing.
    // Comparing with the listed handles avoids using an unknown value as a pointer.
    TASK_RECORD *pTask = SysTaskGetByOSHandle((RTS_UI64)ulTask);
    if (pTask == nullptr) {
        for (RTS_HANDLE h = SysTaskGetFirst(nullptr); h != RTS_INVALID_HANDLE; h = SysTaskGetNext(h, nullptr)) {
            if ((RTS_UINTPTR)h == ulTask) {
                pTask = Task(h);
                break;
            }
        }
    }
    if (pTask == nullptr)
        return ERR_PARAMETER;
    // Set before the handler is called, and also when the task has none; in that case the call
    // ends with ERR_OK.
    __atomic_or_fetch(&pTask->ulFlags, TASK_FLAG_EXCEPTION, __ATOMIC_SEQ_CST);
    if (pContext != nullptr)
        pTask->context = *pContext;
    if (pTask->pfExceptionHandler == nullptr)
        return ERR_OK;
    // Without pContext the handler gets whatever context the record held before.
    CPU_CONTEXT copy = pTask->context;
    return pTask->pfExceptionHandler(pTask, ulException, &copy);
}

RTS_RESULT SysTaskCheckStack(RTS_HANDLE, void *) { return ERR_NOTIMPLEMENTED; }

} // extern "C"
