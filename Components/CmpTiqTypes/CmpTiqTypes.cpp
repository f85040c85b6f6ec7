// Entry of CmpTiqTypes: the task lock's lifetime (CH_INIT3 to CH_EXIT3), the dummies and the export
// tables.
#include "CmpTiqTypes.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysSem.h"

static RTS_HANDLE s_hTaskLock = nullptr;

extern "C" {

RTS_UI32 Tiq_GetSupplierVersion(RTS_UI32) { return 1; }

void *Tiq_Dummy(void *p, RTS_I16 *pResult)
{
    if (pResult != nullptr)
        *pResult = 0;
    return p;
}

RTS_UI32 Tiq_Dummy2(void) { return 0; }

RTS_RESULT TiqTypesTaskLock(void) { return s_hTaskLock != nullptr ? SysSemEnter(s_hTaskLock) : ERR_NOTINITIALIZED; }
RTS_RESULT TiqTypesTaskUnlock(void) { return s_hTaskLock != nullptr ? SysSemLeave(s_hTaskLock) : ERR_NOTINITIALIZED; }

static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(Tiq_GetSupplierVersion), EXPORT_ROW(Tiq_Dummy),
                                             EXPORT_ROW(Tiq_Dummy2), EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

static RTS_RESULT CmpTiqTypesHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        if (s_hTaskLock == nullptr) {
            RTS_RESULT r = ERR_OK;
            RTS_HANDLE h = SysSemCreate(&r);
            if (!RtsHandleValid(h))
                return ERR_NOMEMORY;
            s_hTaskLock = h;
        }
        break;
    case CH_EXIT3:
        if (s_hTaskLock != nullptr)
            SysSemDelete(s_hTaskLock);
        s_hTaskLock = nullptr;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpTiqTypes, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpTiqTypesHook);

} // extern "C"
