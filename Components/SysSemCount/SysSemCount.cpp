// Component frame of SysSemCount: entry, export tables and the hook dispatch to the Linux part.
#include "SysSemCount.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)SysSemCountCreate, "SysSemCountCreate", 0, 0},
    {(void *)SysSemCountDelete, "SysSemCountDelete", 0, 0},
    {(void *)SysSemCountEnter, "SysSemCountEnter", 0, 0},
    {(void *)SysSemCountLeave, "SysSemCountLeave", 0, 0},
    {nullptr, nullptr, 0, 0},
};

extern "C" RTS_RESULT SysSemCount__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysSemCount;
    p->pfExportFunctions = SysSemCount__ExportFunctions;
    p->pfImportFunctions = SysSemCount__ImportFunctions;
    p->pfGetVersion = SysSemCount__GetVersion;
    p->pfHookFunction = SysSemCount__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysSemCount__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysSemCount);
}

extern "C" RTS_RESULT SysSemCount__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysSemCount__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysSemCount__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysSemCountOSHookFunction(ulHook, ulParam1, ulParam2);
}
