// Time-limited waits on POSIX semaphores, monotonic when the C library allows it.
#include "SysSemWait.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <errno.h>
#include <time.h>

namespace {

// Waits on a semaphore without limit, as a poll or up to a deadline, and opens named semaphores
// that belong to the calling user. SysSemWaitMs picks the wait call from the time-out, repeats it
// after signals and has FromErrno translate a failure. SysSemOpenNamed tries to create first and
// falls back to an existing semaphore, whose file NamedFile inspects before and after the open.
typedef int (*PFSEMCLOCKWAIT)(sem_t *, clockid_t, const struct timespec *);

PFSEMCLOCKWAIT LookupClockWait()
{
#ifdef RTS_TSAN_BUILD
    /* The thread sanitizer does not know sem_clockwait: that build waits with sem_timedwait. */
    static PFSEMCLOCKWAIT s_pf = nullptr;
#else
    // Looked up at run time, so the program also loads with a C library that lacks the function;
    // null selects sem_timedwait.
    static PFSEMCLOCKWAIT s_pf = reinterpret_cast<PFSEMCLOCKWAIT>(dlsym(RTLD_DEFAULT, "sem_clockwait"));
#endif
    return s_pf;
}

struct timespec Deadline(clockid_t clk, RTS_I64 llTimeoutMs)
{
    struct timespec ts;
    clock_gettime(clk, &ts);
    ts.tv_sec += static_cast<time_t>(llTimeoutMs / 1000);
    // Example: 2500 ms at 700000000 ns adds 2 s and 500000000 ns; the sum of 1200000000 ns
    // carries, giving 3 s more and 200000000 ns. Both parts are below one second, so one carry is
    // enough.
    ts.tv_nsec += static_cast<long>((llTimeoutMs % 1000) * 1000000);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

SemWaitResult FromErrno(int err)
{
    switch (err) {
    case ETIMEDOUT:
    // sem_trywait reports a count of 0 this way, so an unsuccessful poll counts as a time-out.
    case EAGAIN:
        return {SemWaitKind::TimedOut, err};
    case EINVAL:
        return {SemWaitKind::Invalid, err};
    default:
        return {SemWaitKind::Failed, err};
    }
}

} // namespace

bool SysSemWaitHasClockWait()
{
    return LookupClockWait() != nullptr;
}

SemWaitResult SysSemWaitMs(sem_t *pSem, RTS_I64 llTimeoutMs)
{
    int rc;
    if (llTimeoutMs == -1) {
        while ((rc = sem_wait(pSem)) != 0 && errno == EINTR) {
        }
    } else if (llTimeoutMs <= 0) {
        while ((rc = sem_trywait(pSem)) != 0 && errno == EINTR) {
        }
    } else if (PFSEMCLOCKWAIT pfClockWait = LookupClockWait(); pfClockWait != nullptr) {
        struct timespec ts = Deadline(CLOCK_MONOTONIC, llTimeoutMs);
        while ((rc = pfClockWait(pSem, CLOCK_MONOTONIC, &ts)) != 0 && errno == EINTR) {
        }
    } else {
        // sem_timedwait measures against the real-time clock, so setting the system time shortens
        // or lengthens this wait.
        struct timespec ts = Deadline(CLOCK_REALTIME, llTimeoutMs);
        while ((rc = sem_timedwait(pSem, &ts)) != 0 && errno == EINTR) {
        }
    }
    if (rc == 0)
        return {SemWaitKind::Taken, 0};
    return FromErrno(errno);
}

/* Named semaphores live as files "sem.<name>" in the shared-memory directory. */
static bool NamedFile(const char *pszName, struct stat *pSt)
{
    while (*pszName == '/')
        pszName++;
    char path[300];
    if (snprintf(path, sizeof(path), "/dev/shm/sem.%s", pszName) >= static_cast<int>(sizeof(path)))
        return false;
    // lstat does not follow a symbolic link, so the caller's S_ISREG check rejects one.
    return lstat(path, pSt) == 0;
}

sem_t *SysSemOpenNamed(const char *pszName, unsigned initialValue, bool *pbExisted, int *pErr)
{
    *pbExisted = false;
    for (int attempt = 0; attempt < 3; attempt++) {
        // O_EXCL separates creating from opening: the initial value applies only here, and EEXIST
        // leads to the ownership check.
        sem_t *pSem = sem_open(pszName, O_CREAT | O_EXCL, 0600, initialValue);
        if (pSem != SEM_FAILED)
            return pSem;
        if (errno != EEXIST)
            break;
        struct stat before;
        if (!NamedFile(pszName, &before)) {
            if (errno == ENOENT)
                continue; /* removed meanwhile: create it again */
            break;
        }
        if (!S_ISREG(before.st_mode) || before.st_uid != geteuid()) {
            errno = EACCES;
            break;
        }
        pSem = sem_open(pszName, 0);
        if (pSem == SEM_FAILED) {
            if (errno == ENOENT)
                continue;
            break;
        }
        struct stat after;
        if (!NamedFile(pszName, &after) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
            /* Replaced between the check and the open: not the object that was checked. */
            sem_close(pSem);
            errno = EACCES;
            break;
        }
        *pbExisted = true;
        return pSem;
    }
    *pErr = errno;
    return nullptr;
}
