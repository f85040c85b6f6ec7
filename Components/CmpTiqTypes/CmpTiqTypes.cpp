// Entry of CmpTiqTypes: the task lock's lifetime (CH_INIT3 to CH_EXIT3), the dummies and the export
// tables.
#include "CmpTiqTypes.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysSem.h"

// Keeps one semaphore that all callers of the task lock share. CmpTiqTypesHook creates it at
// CH_INIT3 and deletes it at CH_EXIT3, and this handle is null outside that span, which is how the
// lock functions know to answer ERR_NOTINITIALIZED. Application code reaches the lock through the
// record wrappers in s_appExports.
static RTS_HANDLE s_hTaskLock = nullptr;

extern "C" {

RTS_UI32 Tiq_GetSupplierVersion(RTS_UI32) { return 1; }

void *Tiq_Dummy(void *p, RTS_I16 *pResult)
{
    // The result pointer is optional.
    if (pResult != nullptr)
        *pResult = 0;
    return p;
}

RTS_UI32 Tiq_Dummy2(void) { return 0; }

RTS_RESULT TiqTypesTaskLock(void) { return s_hTaskLock != nullptr ? SysSemEnter(s_hTaskLock) : ERR_NOTINITIALIZED; }
RTS_RESULT TiqTypesTaskUnlock(void) { return s_hTaskLock != nullptr ? SysSemLeave(s_hTaskLock) : ERR_NOTINITIALIZED; }

/* Application-code functions: the record in, the result into the record. */
void tiq_tasklock(tiq_tasklock_struct *p)
{
    TiqTypesTaskLock();
    p->Tiq_TaskLock = 0;
}
void tiq_taskunlock(tiq_taskunlock_struct *p)
{
    TiqTypesTaskUnlock();
    p->Tiq_TaskUnlock = 0;
}
void tiq_resmanincharge(tiq_resmanincharge_struct *p) { p->Tiq_ResManInCharge = 0; }
void tiq_getsupplierversion(tiq_getsupplierversion_struct *p) { p->Tiq_GetSupplierVersion = Tiq_GetSupplierVersion(p->ulIgnored); }

static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(Tiq_GetSupplierVersion), EXPORT_ROW(Tiq_Dummy),
                                             EXPORT_ROW(Tiq_Dummy2), EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {TIQ_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

static RTS_RESULT CmpTiqTypesHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        // A repeated CH_INIT3 keeps the existing semaphore, which a task may be holding.
        if (s_hTaskLock == nullptr) {
            RTS_RESULT r = ERR_OK;
            RTS_HANDLE h = SysSemCreate(&r);
            // Success is judged by the handle, not by r. It is stored only after this test, since
            // the lock functions check for null alone.
            if (!RtsHandleValid(h))
                return ERR_NOMEMORY;
            s_hTaskLock = h;
        }
        break;
    case CH_EXIT3:
        if (s_hTaskLock != nullptr)
            SysSemDelete(s_hTaskLock);
        // Clearing the handle makes a second CH_EXIT3 harmless and lets a later CH_INIT3 create a
        // new semaphore.
        s_hTaskLock = nullptr;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpTiqTypes, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpTiqTypesHook);

} // extern "C"
