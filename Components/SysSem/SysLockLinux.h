// The lock shared by SysSem and SysMutex: a heap-allocated POSIX mutex that is recursive,
// priority-inheriting and robust. The two components differ only in their texts and the result
// for an invalid handle, which come in as a traits record.
#pragma once

#include "RtsTypes.h"
#include "LogClasses.h"
#include "ComponentFrame.h"
#include "SysOsLog.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

struct SysLockTexts {
    const char *pszTag;               /* owner tag of the heap block */
    RTS_RESULT invalidResult;         /* result for a null or invalid handle */
    const char *pszCreateFailed;      /* "ERROR: <Create>: Mutex init failed" */
    const char *pszDeleteError;       /* "ERROR: <Delete>: %s" */
    const char *pszEnterDeadOwner;    /* deadlock text of the enter function, with [tid:%d] */
    const char *pszEnterError;        /* "ERROR: <Enter>: %s" */
    const char *pszTryDeadOwner;      /* deadlock text of the try function */
    const char *pszTryNotRecoverable; /* "ERROR: <Try>: %s - system may be in an inconsistent state." */
    const char *pszTryError;          /* "ERROR: <Try>: %s" */
    const char *pszLeaveError;        /* "ERROR: <Leave>: %s" */
};

namespace syslock {

/* Makes a static mutex recursive and robust, so that a task ended while it holds the lock is
   recognised; for the process-lifetime list locks that must work before any hook has run. */
inline pthread_mutex_t *InitRecursiveRobust(pthread_mutex_t *pMutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(pMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return pMutex;
}

/* Kernel id of the thread that holds the mutex (0 when free), read without taking it. */
inline int NoteOwner(pthread_mutex_t *pMutex)
{
    return __atomic_load_n(&pMutex->__data.__owner, __ATOMIC_RELAXED);
}

RTS_HANDLE Create(const SysLockTexts &t, const SysOsLog &log, RTS_RESULT *pResult);
RTS_RESULT Delete(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h);
/* Diagnosis mode logs when the lock is found taken and when the wait finished. */
RTS_RESULT Enter(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h, bool bDiagnosis);
RTS_RESULT Try(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h, bool *pbNotRecoverableLogged);
RTS_RESULT Leave(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h);

/* The end of a task that found the owner of a lock dead: abort signal to the own thread, which the
   exception layer turns into an exception of the task; this thread never runs on. */
[[noreturn]] void StopOnDeadOwner();

} // namespace syslock
