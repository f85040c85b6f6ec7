// SysSemCount on Linux: unnamed POSIX semaphores private to the process.
#include "SysSemCount.h"
#include "ComponentIds.h"
#include "SysMem.h"
#include "SysOsLog.h"
#include "SysSemWait.h"
#include "ComponentFrame.h"

#include <errno.h>
#include <string.h>

// Wraps a heap-allocated sem_t as a handle: create allocates and initialises it, enter and leave
// count it down and up, and delete destroys and frees it. The handle is the address of the sem_t
// itself, so it must not be used after a successful delete. System failures are logged with their
// error text and returned as ERR_FAILED, while a time-out comes back unlogged as ERR_TIMEOUT.
static SysOsLog s_log{CMPID_SysSemCount};

extern "C" RTS_HANDLE SysSemCountCreate(RTS_I32 iInitialCount, RTS_RESULT *pResult)
{
    char buf[128];
    auto *pSem = static_cast<sem_t *>(SysMemAllocData("SysSemCount", sizeof(sem_t), nullptr));
    if (pSem == nullptr) {
        s_log.Add(LOG_DEBUG, ERR_NOMEMORY, 0, "ERROR: SysSemCountCreate: malloc failed");
        if (pResult != nullptr)
            *pResult = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    /* A negative count is refused by the system as too large a value. */
    if (iInitialCount < 0 || sem_init(pSem, 0, static_cast<unsigned>(iInitialCount)) != 0) {
        // For a negative count such as -1 sem_init is never called and errno says nothing about
        // it, so EINVAL is set by hand. Otherwise errno is saved before logging and freeing can
        // change it.
        int err = iInitialCount < 0 ? EINVAL : errno;
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSemCountCreate: %s", strerror_r(err, buf, sizeof(buf)));
        SysMemFreeData("SysSemCount", pSem);
        if (pResult != nullptr)
            *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return pSem;
}

extern "C" RTS_RESULT SysSemCountDelete(RTS_HANDLE hSem)
{
    if (!RtsHandleValid(hSem))
        return ERR_INVALID_HANDLE;
    // No thread may still be waiting here. When destroying fails the block stays allocated and the
    // handle remains the caller's.
    if (sem_destroy(static_cast<sem_t *>(hSem)) != 0) {
        char buf[128];
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSemCountDelete: %s", strerror_r(errno, buf, sizeof(buf)));
        return ERR_FAILED;
    }
    SysMemFreeData("SysSemCount", hSem);
    return ERR_OK;
}

extern "C" RTS_RESULT SysSemCountEnter(RTS_HANDLE hSem, RTS_I32 iTimeoutMs)
{
    if (!RtsHandleValid(hSem))
        return ERR_INVALID_HANDLE;
    SemWaitResult r = SysSemWaitMs(static_cast<sem_t *>(hSem), iTimeoutMs);
    if (r.kind == SemWaitKind::Taken)
        return ERR_OK;
    if (r.kind == SemWaitKind::TimedOut)
        return ERR_TIMEOUT;
    char buf[128];
    // The error number comes from the wait result, not from errno.
    s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSemCountEnter: %s", strerror_r(r.err, buf, sizeof(buf)));
    return ERR_FAILED;
}

extern "C" RTS_RESULT SysSemCountLeave(RTS_HANDLE hSem)
{
    if (!RtsHandleValid(hSem))
        return ERR_INVALID_HANDLE;
    if (sem_post(static_cast<sem_t *>(hSem)) != 0) {
        char buf[128];
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysSemCountLeave: %s", strerror_r(errno, buf, sizeof(buf)));
        return ERR_FAILED;
    }
    return ERR_OK;
}

extern "C" RTS_RESULT SysSemCountOSHookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}
