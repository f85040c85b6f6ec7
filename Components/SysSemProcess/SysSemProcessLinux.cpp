// SysSemProcess on Linux: named POSIX semaphores shared between processes of the same user.
#include "SysSemProcess.h"
#include "SysSemWait.h"
#include "ComponentFrame.h"

// Gives processes a common semaphore by name: create opens or makes it, enter waits with a
// time-out, leave posts, and delete closes only this process's handle. The handle is the sem_t
// pointer itself, and no state is kept here between calls. The lower-case functions do the same
// for application records.
extern "C" RTS_HANDLE SysSemProcessCreate(const char *pszName, RTS_RESULT *pResult)
{
    bool bExisted = false;
    int err = 0;
    sem_t *pSem = pszName != nullptr && pszName[0] != '\0' ? SysSemOpenNamed(pszName, 1, &bExisted, &err) : nullptr;
    if (pSem == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    // ERR_DUPLICATE still comes with a usable handle that has to be closed, so callers must test
    // the handle and not just the result.
    if (pResult != nullptr)
        *pResult = bExisted ? ERR_DUPLICATE : ERR_OK;
    return pSem;
}

/* Closes the handle; the name stays in the system for the other processes. */
extern "C" RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem)
{
    if (!RtsHandleValid(hSem) || sem_close(static_cast<sem_t *>(hSem)) != 0)
        return ERR_PARAMETER;
    return ERR_OK;
}

extern "C" RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_I64 llTimeoutMs)
{
    if (!RtsHandleValid(hSem))
        return ERR_PARAMETER;
    switch (SysSemWaitMs(static_cast<sem_t *>(hSem), llTimeoutMs).kind) {
    case SemWaitKind::Taken:
        return ERR_OK;
    case SemWaitKind::TimedOut:
        return ERR_TIMEOUT;
    case SemWaitKind::Invalid:
        return ERR_PARAMETER;
    default:
        /* Never reported as entered: the caller would run unprotected. */
        return ERR_FAILED;
    }
}

extern "C" RTS_RESULT SysSemProcessLeave(RTS_HANDLE hSem)
{
    // A failed post, for example at the maximum count, gives the same ERR_PARAMETER as an invalid
    // handle.
    if (!RtsHandleValid(hSem) || sem_post(static_cast<sem_t *>(hSem)) != 0)
        return ERR_PARAMETER;
    return ERR_OK;
}

extern "C" void syssemprocesscreate(syssemprocesscreate_struct *p)
{
    p->SysSemProcessCreate = SysSemProcessCreate(p->pszName, p->pResult);
}
extern "C" void syssemprocessdelete(syssemprocessdelete_struct *p)
{
    p->SysSemProcessDelete = SysSemProcessDelete(p->hSem);
}
extern "C" void syssemprocessenter(syssemprocessenter_struct *p)
{
    // The widening keeps the value unsigned: 0xFFFFFFFF becomes a wait of 4294967295 ms, about
    // 49.7 days, and not the -1 that means no limit.
    p->SysSemProcessEnter = SysSemProcessEnter(p->hSem, static_cast<RTS_I64>(p->ulTimeout));
}
extern "C" void syssemprocessleave(syssemprocessleave_struct *p)
{
    p->SysSemProcessLeave = SysSemProcessLeave(p->hSem);
}

extern "C" RTS_RESULT SysSemProcessOSHookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}
