// SysEvent on Linux: auto-reset events on POSIX semaphores, unnamed or named.
#include "SysEvent.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "SysMem.h"
#include "SysOsLog.h"
#include "SysSemWait.h"
#include "CpuRelax.h"

#include <errno.h>
#include <string.h>

namespace {

/* The event record; the handle is its address. */
struct EventRecord {
    sem_t sem;      /* the own semaphore of an unnamed event */
    sem_t *pSem;    /* the semaphore in use: &sem or a named one */
    char *pszName;  /* heap copy of the name, null for an unnamed event */
};

SysOsLog s_log{CMPID_SysEvent};
/* How often a wait looks at the event before it sleeps, a few microseconds: an event set that soon
   (the answer of a task working right now) is taken without a sleep and a wake-up. */
constexpr int kSpinChecks = 200;
bool s_bWaitKindLogged;

bool IsValid(RTS_HANDLE h)
{
    return RtsHandleValid(h) && static_cast<EventRecord *>(h)->pSem != nullptr;
}

} // namespace

extern "C" RTS_HANDLE SysEventCreate(const char *pszName, RTS_RESULT *pResult)
{
    auto fail = [pResult]() {
        if (pResult != nullptr)
            *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    };
    auto *pEvent = static_cast<EventRecord *>(SysMemAllocData("SysEvent", sizeof(EventRecord), nullptr));
    if (pEvent == nullptr) {
        char buf[128];
        s_log.Add(LOG_DEBUG, ERR_INVALID_HANDLE, 0, "ERROR: SysEventCreate: calloc:%s", SysOsErrorText(ENOMEM, buf, sizeof(buf)));
        return fail();
    }
    if (pszName != nullptr && pszName[0] != '\0') {
        size_t len = strlen(pszName);
        pEvent->pszName = static_cast<char *>(SysMemAllocData("SysEvent", len + 1, nullptr));
        if (pEvent->pszName == nullptr) {
            SysMemFreeData("SysEvent", pEvent);
            return fail();
        }
        memcpy(pEvent->pszName, pszName, len + 1);
        bool bExisted = false;
        int err = 0;
        pEvent->pSem = SysSemOpenNamed(pszName, 0, &bExisted, &err);
        if (pEvent->pSem == nullptr) {
            SysMemFreeData("SysEvent", pEvent->pszName);
            SysMemFreeData("SysEvent", pEvent);
            return fail();
        }
    } else {
        if (sem_init(&pEvent->sem, 0, 0) != 0) {
            SysMemFreeData("SysEvent", pEvent);
            return fail();
        }
        pEvent->pSem = &pEvent->sem;
    }
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return pEvent;
}

extern "C" RTS_RESULT SysEventDelete(RTS_HANDLE hEvent)
{
    if (!IsValid(hEvent))
        return ERR_PARAMETER;
    auto *pEvent = static_cast<EventRecord *>(hEvent);
    char buf[128];
    if (pEvent->pszName != nullptr) {
        if (sem_close(pEvent->pSem) != 0) {
            s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysEventDelete: sem_close:%s", SysOsErrorText(errno, buf, sizeof(buf)));
            return ERR_FAILED;
        }
        SysMemFreeData("SysEvent", pEvent->pszName);
    } else if (sem_destroy(pEvent->pSem) != 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysEventDelete: sem_destroy:%s", SysOsErrorText(errno, buf, sizeof(buf)));
        return ERR_FAILED;
    }
    SysMemFreeData("SysEvent", pEvent);
    return ERR_OK;
}

extern "C" RTS_RESULT SysEventSet(RTS_HANDLE hEvent)
{
    if (!IsValid(hEvent))
        return ERR_PARAMETER;
    sem_t *pSem = static_cast<EventRecord *>(hEvent)->pSem;
    int value = 0;
    if (sem_getvalue(pSem, &value) != 0)
        return ERR_PARAMETER;
    /* A set event stays set once: the count never exceeds 1 unless two setters race. */
    if (value <= 0)
        sem_post(pSem);
    return ERR_OK;
}

extern "C" RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_I64 llTimeoutMs)
{
    if (!IsValid(hEvent))
        return ERR_PARAMETER;
    if (llTimeoutMs > 0 && !__atomic_exchange_n(&s_bWaitKindLogged, true, __ATOMIC_RELAXED)) {
        if (SysSemWaitHasClockWait())
            s_log.Add(LOG_DEBUG, 0, 0, "SysEventWait: using sem_clockwait via dlsym");
        else
            s_log.Add(LOG_DEBUG, 0, 0, "SysEventWait: using sem_timedwait");
    }
    sem_t *pSem = static_cast<EventRecord *>(hEvent)->pSem;
    for (int i = 0; llTimeoutMs != 0 && i < kSpinChecks; i++) {
        int value = 0;
        if (sem_getvalue(pSem, &value) == 0 && value > 0 && sem_trywait(pSem) == 0)
            return ERR_OK;
        CpuRelax();
    }
    SemWaitResult r = SysSemWaitMs(pSem, llTimeoutMs);
    switch (r.kind) {
    case SemWaitKind::Taken:
        return ERR_OK;
    case SemWaitKind::TimedOut:
        return ERR_TIMEOUT;
    case SemWaitKind::Invalid:
        return ERR_PARAMETER;
    default:
        return ERR_FAILED;
    }
}

extern "C" void syseventcreate(syseventcreate_struct *p)
{
    p->SysEventCreate = SysEventCreate(p->pszName, p->pResult);
}
extern "C" void syseventdelete(syseventdelete_struct *p)
{
    p->SysEventDelete = SysEventDelete(p->hEvent);
}
extern "C" void syseventset(syseventset_struct *p)
{
    p->SysEventSet = SysEventSet(p->hEvent);
}
/* The application-code time-out is unsigned: all bits set is a long wait, not an endless one. */
extern "C" void syseventwait(syseventwait_struct *p)
{
    p->SysEventWait = SysEventWait(p->hEvent, static_cast<RTS_I64>(p->ulTimeout));
}

extern "C" RTS_RESULT SysEventOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        s_log.Refresh();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            s_log.Refresh();
        break;
    default:
        break;
    }
    return ERR_OK;
}
