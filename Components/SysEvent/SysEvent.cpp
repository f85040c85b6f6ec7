// Component frame of SysEvent: entry, export tables and the hook dispatch to the Linux part.
#include "SysEvent.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)SysEventCreate, "SysEventCreate", 0, 0},
    {(void *)SysEventDelete, "SysEventDelete", 0, 0},
    {(void *)SysEventSet, "SysEventSet", 0, 0},
    {(void *)SysEventWait, "SysEventWait", 0, 0},
    {nullptr, nullptr, 0, 0},
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    {(void *)syseventcreate, "syseventcreate", 0, 0x03051100},
    {(void *)syseventdelete, "syseventdelete", 0, 0x03051100},
    {(void *)syseventset, "syseventset", 0, 0x03051100},
    {(void *)syseventwait, "syseventwait", 0, 0x03051100},
    {nullptr, nullptr, 0, 0},
};
extern "C" RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysEvent;
    p->pfExportFunctions = SysEvent__ExportFunctions;
    p->pfImportFunctions = SysEvent__ImportFunctions;
    p->pfGetVersion = SysEvent__GetVersion;
    p->pfHookFunction = SysEvent__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysEvent__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysEvent);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysEvent);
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
