// Component frame of SysTime: entry, export tables and the hook dispatch to the Linux part.
#include "SysTime.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)SysTimeGetMs, "SysTimeGetMs", 0, 0},
    {(void *)SysTimeGetUs, "SysTimeGetUs", 0, 0},
    {(void *)SysTimeGetNs, "SysTimeGetNs", 0, 0},
    {nullptr, nullptr, 0, 0},
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    {(void *)systimegetms, "systimegetms", 0, 0x03051100},
    {(void *)systimegetus, "systimegetus", 0, 0x03051100},
    {(void *)systimegetns, "systimegetns", 0, 0x03051100},
    {nullptr, nullptr, 0, 0},
};
extern "C" RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysTime;
    p->pfExportFunctions = SysTime__ExportFunctions;
    p->pfImportFunctions = SysTime__ImportFunctions;
    p->pfGetVersion = SysTime__GetVersion;
    p->pfHookFunction = SysTime__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysTime__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysTime);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysTime);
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
