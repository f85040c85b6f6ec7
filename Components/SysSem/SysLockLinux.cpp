// Linux implementation of the recursive, priority-inheriting, robust lock of SysSem and SysMutex.
#include "SysLockLinux.h"
#include "SysMem.h"

#include <sys/syscall.h>

namespace syslock {

/* Owner ids the C library keeps in a mutex whose owner died: inconsistent (INT_MAX) and, once
   left without being made consistent, not recoverable (INT_MAX - 1). Nobody holds such a mutex. */
constexpr int kOwnerDiedMarks = 0x7FFFFFFE;

RTS_HANDLE Create(const SysLockTexts &t, const SysOsLog &log, RTS_RESULT *pResult)
{
    auto *pMutex = static_cast<pthread_mutex_t *>(SysMemAllocData(t.pszTag, sizeof(pthread_mutex_t), nullptr));
    pthread_mutexattr_t attr;
    bool ok = pMutex != nullptr && pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
             pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(pMutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        if (pMutex != nullptr)
            SysMemFreeData(t.pszTag, pMutex);
        log.Add(LOG_DEBUG, ERR_NOMEMORY, 0, "%s", t.pszCreateFailed);
        if (pResult != nullptr)
            *pResult = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return pMutex;
}

RTS_RESULT Delete(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h)
{
    if (!RtsHandleValid(h))
        return t.invalidResult;
    auto *pMutex = static_cast<pthread_mutex_t *>(h);
    /* The C library destroys a held robust mutex without complaint; freeing it would leave the
       holder with freed memory, so a held lock is refused like any lock that cannot be destroyed. */
    int owner = NoteOwner(pMutex);
    int rc = owner != 0 && owner < kOwnerDiedMarks ? EBUSY : pthread_mutex_destroy(pMutex);
    if (rc != 0) {
        char buf[128];
        log.Add(LOG_DEBUG, ERR_FAILED, 0, t.pszDeleteError, SysOsErrorText(rc, buf, sizeof(buf)));
        return ERR_FAILED;
    }
    SysMemFreeData(t.pszTag, pMutex);
    return ERR_OK;
}

void StopOnDeadOwner()
{
    pthread_kill(pthread_self(), SIGABRT);
    for (;;)
        sleep(1);
}

RTS_RESULT Enter(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h, bool bDiagnosis)
{
    if (!RtsHandleValid(h))
        return t.invalidResult;
    auto *pMutex = static_cast<pthread_mutex_t *>(h);
    char buf[128];
    int owner = NoteOwner(pMutex);
    /* In diagnosis mode a lock found taken is logged before and after the wait. */
    int rc = bDiagnosis ? pthread_mutex_trylock(pMutex) : pthread_mutex_lock(pMutex);
    if (bDiagnosis && rc == EBUSY) {
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        int self = static_cast<int>(syscall(SYS_gettid));
        unsigned sem = static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(h));
        log.Add(LOG_DEBUG, 0, 0, "ERROR: SysSemEnter: [Sem:0x%x] %s [tid:%d] is locked because of [tid:%d] %s", sem,
                name, self, owner, SysOsErrorText(rc, buf, sizeof(buf)));
        rc = pthread_mutex_lock(pMutex);
        log.Add(LOG_DEBUG, 0, 0, "ERROR: SysSemEnter: [Sem:0x%x] %s [tid:%d] lock finished [tid:%d]  %s", sem, name,
                self, owner, SysOsErrorText(rc, buf, sizeof(buf)));
    }
    if (rc == 0)
        return ERR_OK;
    if (rc == EOWNERDEAD) {
        /* Left inconsistent on purpose: whatever the dead owner protected cannot be trusted. */
        pthread_mutex_unlock(pMutex);
        log.Add(LOG_EXCEPTION, ERR_FAILED, 0, t.pszEnterDeadOwner, owner);
        StopOnDeadOwner();
    }
    log.Add(LOG_DEBUG, ERR_FAILED, 0, t.pszEnterError, SysOsErrorText(rc, buf, sizeof(buf)));
    return ERR_FAILED;
}

RTS_RESULT Try(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h, bool *pbNotRecoverableLogged)
{
    if (!RtsHandleValid(h))
        return t.invalidResult;
    auto *pMutex = static_cast<pthread_mutex_t *>(h);
    int owner = NoteOwner(pMutex);
    int rc = pthread_mutex_trylock(pMutex);
    char buf[128];
    switch (rc) {
    case 0:
        return ERR_OK;
    case EBUSY:
        return ERR_FAILED;
    case EOWNERDEAD:
        pthread_mutex_unlock(pMutex);
        log.Add(LOG_EXCEPTION, ERR_FAILED, 0, t.pszTryDeadOwner, owner);
        return ERR_FAILED;
    case ENOTRECOVERABLE:
        if (!__atomic_exchange_n(pbNotRecoverableLogged, true, __ATOMIC_RELAXED))
            log.Add(LOG_DEBUG, ERR_FAILED, 0, t.pszTryNotRecoverable, SysOsErrorText(rc, buf, sizeof(buf)));
        return ERR_FAILED;
    default:
        log.Add(LOG_DEBUG, ERR_FAILED, 0, t.pszTryError, SysOsErrorText(rc, buf, sizeof(buf)));
        return ERR_FAILED;
    }
}

RTS_RESULT Leave(const SysLockTexts &t, const SysOsLog &log, RTS_HANDLE h)
{
    if (!RtsHandleValid(h))
        return t.invalidResult;
    int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(h));
    if (rc != 0) {
        char buf[128];
        log.Add(LOG_DEBUG, ERR_FAILED, 0, t.pszLeaveError, SysOsErrorText(rc, buf, sizeof(buf)));
        return ERR_FAILED;
    }
    return ERR_OK;
}

} // namespace syslock
