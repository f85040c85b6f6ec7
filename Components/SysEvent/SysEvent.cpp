// Component frame of SysEvent: entry, export tables and the hook dispatch to the Linux part.
#include "SysEvent.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysEventCreate),
    EXPORT_ROW(SysEventDelete),
    EXPORT_ROW(SysEventSet),
    EXPORT_ROW(SysEventWait),
    EXPORT_TABLE_END,
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(syseventcreate),
    APP_EXPORT_ROW(syseventdelete),
    APP_EXPORT_ROW(syseventset),
    APP_EXPORT_ROW(syseventwait),
    EXPORT_TABLE_END,
};
extern "C" RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(SysEvent), &s_cm);
}

extern "C" RTS_RESULT SysEvent__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_SysEvent);
}

extern "C" RTS_RESULT SysEvent__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysEvent__GetVersion(void)
{
    return SYSEVENT_VERSION;
}

extern "C" RTS_RESULT SysEvent__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysEventOSHookFunction(ulHook, ulParam1, ulParam2);
}
