// Component frame of SysTime: entry, export tables and the hook dispatch to the Linux part.
#include "SysTime.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysTimeGetMs),
    EXPORT_ROW(SysTimeGetUs),
    EXPORT_ROW(SysTimeGetNs),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(systimegetms),
    APP_EXPORT_ROW(systimegetus),
    APP_EXPORT_ROW(systimegetns),
    EXPORT_TABLE_END,
};
extern "C" RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(SysTime), &s_cm);
}

extern "C" RTS_RESULT SysTime__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_SysTime);
}

extern "C" RTS_RESULT SysTime__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysTime__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysTime__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysTimeOSHookFunction(ulHook, ulParam1, ulParam2);
}
