// Component frame of SysSem: entry, export tables and the hook dispatch to the Linux part.
#include "SysSem.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysSemCreate),
    EXPORT_ROW(SysSemDelete),
    EXPORT_ROW(SysSemEnter),
    EXPORT_ROW(SysSemTry),
    EXPORT_ROW(SysSemLeave),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syssemcreate),
    APP_EXPORT_ROW(syssemdelete),
    APP_EXPORT_ROW(syssementer),
    APP_EXPORT_ROW(syssemtry),
    APP_EXPORT_ROW(syssemleave),
    EXPORT_TABLE_END,
};
extern "C" RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(SysSem), &s_cm);
}

extern "C" RTS_RESULT SysSem__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_SysSem);
}

extern "C" RTS_RESULT SysSem__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysSem__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysSem__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysSemOSHookFunction(ulHook, ulParam1, ulParam2);
}
