// SysMutex on Linux: the shared lock with the mutex texts and result 20 for invalid handles.
#include "SysMutex.h"
#include "ComponentIds.h"
#include "SysLockLinux.h"

// Puts the mutex interface on top of the syslock functions: each call adds the same text table and
// log object and returns the syslock result unchanged. The handles therefore come from
// syslock::Create and belong to the other syslock calls. The hook keeps the shared log up to date,
// first at CH_INIT2 and again on a settings change.
static SysOsLog s_log{CMPID_SysMutex};
static bool s_bNotRecoverableLogged;

// Filled by position, so the order must follow the fields of SysLockTexts. The %d and %s places
// are part of the contract with the code that formats them.
static const SysLockTexts s_texts = {
    "SysMutex",
    ERR_INVALID_HANDLE,
    "ERROR: SysMutexCreate: Mutex init failed",
    "ERROR: SysMutexDelete: %s",
    "SysMutexEnter - Mutex deadlock detected - owner thread died [tid:%d] - system may be in an inconsistent state.",
    "ERROR: SysMutexEnter: %s",
    "SysMutexTryEnter - Mutex deadlock detected - owner thread died [tid:%d] - system may be in an inconsistent state.",
    "ERROR: SysMutexTryEnter: %s - system may be in an inconsistent state.",
    "ERROR: SysMutexTryEnter: %s",
    "ERROR: SysMutexLeave: %s",
};

extern "C" RTS_HANDLE SysMutexCreate(RTS_RESULT *pResult)
{
    return syslock::Create(s_texts, s_log, pResult);
}

extern "C" RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex)
{
    return syslock::Delete(s_texts, s_log, hMutex);
}

extern "C" RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex)
{
    return syslock::Enter(s_texts, s_log, hMutex, false);
}

extern "C" RTS_RESULT SysMutexTryEnter(RTS_HANDLE hMutex)
{
    // One flag serves all mutexes of the process, not one per handle.
    return syslock::Try(s_texts, s_log, hMutex, &s_bNotRecoverableLogged);
}

extern "C" RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex)
{
    return syslock::Leave(s_texts, s_log, hMutex);
}

extern "C" RTS_RESULT SysMutexOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        // Refreshed before the two messages below, so they are already handled with the current
        // log settings.
        s_log.Refresh();
        s_log.Add(LOG_DEBUG, 0, 0, "SysMutexLinux: using robust mutexes");
        s_log.Add(LOG_DEBUG, 0, 0, "SysMutexLinux: using PI mutexes");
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
