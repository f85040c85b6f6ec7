// SysSem on Linux: the texts of the lock, the diagnosis setting and the Linux hook part.
#include "SysSem.h"
#include "ComponentIds.h"
#include "SettingsCalls.h"
#include "SysLockLinux.h"

// Puts the shared robust mutex behind the SysSem calls: each C function hands its handle, the text
// record and the log to syslock, and each lower-case function unpacks an application record, calls
// its C counterpart and stores the result back. The hook loads the diagnosis switch at CH_INIT2;
// until then the switch is false, so SysSemEnter waits without the extra log lines.
static SysOsLog s_log{CMPID_SysSem};
static bool s_bDiagnosis;
// One flag for all semaphores of the process: the first SysSemTry that meets a not recoverable
// mutex sets it, and later ones fail without a log line.
static bool s_bNotRecoverableLogged;

// Filled by position, so the order must follow SysLockTexts. The two deadlock texts are formatted
// with an int for %d, the error texts with one string.
static const SysLockTexts s_texts = {
    "SysSem",
    ERR_PARAMETER,
    "ERROR: SysSemCreate: Mutex init failed",
    "ERROR: SysSemDelete: %s",
    "SysSemEnter - Semaphore deadlock detected - owner thread died [tid:%d] - system may be in an inconsistent state.",
    "ERROR: SysSemEnter: %s",
    "SysSemTry - Semaphore deadlock detected - owner thread died [tid:%d] - system may be in an inconsistent state.",
    "ERROR: SysSemTry: %s - system may be in an inconsistent state.",
    "ERROR: SysSemTry: %s",
    "ERROR: SysSemLeave: %s",
};

extern "C" RTS_HANDLE SysSemCreate(RTS_RESULT *pResult)
{
    return syslock::Create(s_texts, s_log, pResult);
}

extern "C" RTS_RESULT SysSemDelete(RTS_HANDLE hSem)
{
    return syslock::Delete(s_texts, s_log, hSem);
}

extern "C" RTS_RESULT SysSemEnter(RTS_HANDLE hSem)
{
    return syslock::Enter(s_texts, s_log, hSem, __atomic_load_n(&s_bDiagnosis, __ATOMIC_RELAXED));
}

extern "C" RTS_RESULT SysSemTry(RTS_HANDLE hSem)
{
    return syslock::Try(s_texts, s_log, hSem, &s_bNotRecoverableLogged);
}

extern "C" RTS_RESULT SysSemLeave(RTS_HANDLE hSem)
{
    return syslock::Leave(s_texts, s_log, hSem);
}

extern "C" void syssemcreate(syssemcreate_struct *p)
{
    p->SysSemCreate = SysSemCreate(p->pResult);
}
extern "C" void syssemdelete(syssemdelete_struct *p)
{
    p->SysSemDelete = SysSemDelete(p->hSem);
}
extern "C" void syssementer(syssementer_struct *p)
{
    p->SysSemEnter = SysSemEnter(p->hSem);
}
extern "C" void syssemtry(syssemtry_struct *p)
{
    p->SysSemTry = SysSemTry(p->hSem);
}
extern "C" void syssemleave(syssemleave_struct *p)
{
    p->SysSemLeave = SysSemLeave(p->hSem);
}

extern "C" RTS_RESULT SysSemOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2: {
        // Refreshed first so that the lines below already pass through the component's own filter
        // record.
        s_log.Refresh();
        s_log.Add(LOG_DEBUG, 0, 0, "SysSemLinux: using robust mutexes");
        s_log.Add(LOG_DEBUG, 0, 0, "SysSemLinux: using PI mutexes");
        RTS_I32 diag = 0;
        SettgGetIntValue("SysSem", "SemEnterDiagnosis", &diag, 0, 0);
        __atomic_store_n(&s_bDiagnosis, diag != 0, __ATOMIC_RELAXED);
        if (diag != 0)
            s_log.Add(LOG_WARNING, 0, 0, "SysSemLinux: SysSemEnter diagnosis enabled! Only use this for diagnosis!");
        break;
    }
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            s_log.Refresh();
        break;
    default:
        break;
    }
    return ERR_OK;
}
