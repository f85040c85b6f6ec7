// Component frame of SysSemProcess: entry, export tables and the hook dispatch to the Linux part.
#include "SysSemProcess.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysSemProcessCreate),
    EXPORT_ROW(SysSemProcessDelete),
    EXPORT_ROW(SysSemProcessEnter),
    EXPORT_ROW(SysSemProcessLeave),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syssemprocesscreate),
    APP_EXPORT_ROW(syssemprocessdelete),
    APP_EXPORT_ROW(syssemprocessenter),
    APP_EXPORT_ROW(syssemprocessleave),
    EXPORT_TABLE_END,
};
extern "C" RTS_RESULT SysSemProcess__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(SysSemProcess), &s_cm);
}

extern "C" RTS_RESULT SysSemProcess__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_SysSemProcess);
}

extern "C" RTS_RESULT SysSemProcess__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysSemProcess__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysSemProcess__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysSemProcessOSHookFunction(ulHook, ulParam1, ulParam2);
}
