// Component frame of SysSemProcess: entry, export tables and the hook dispatch to the Linux part.
#include "SysSemProcess.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)SysSemProcessCreate, "SysSemProcessCreate", 0, 0},
    {(void *)SysSemProcessDelete, "SysSemProcessDelete", 0, 0},
    {(void *)SysSemProcessEnter, "SysSemProcessEnter", 0, 0},
    {(void *)SysSemProcessLeave, "SysSemProcessLeave", 0, 0},
    {nullptr, nullptr, 0, 0},
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    {(void *)syssemprocesscreate, "syssemprocesscreate", 0, 0x03051100},
    {(void *)syssemprocessdelete, "syssemprocessdelete", 0, 0x03051100},
    {(void *)syssemprocessenter, "syssemprocessenter", 0, 0x03051100},
    {(void *)syssemprocessleave, "syssemprocessleave", 0, 0x03051100},
    {nullptr, nullptr, 0, 0},
};
extern "C" RTS_RESULT SysSemProcess__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysSemProcess;
    p->pfExportFunctions = SysSemProcess__ExportFunctions;
    p->pfImportFunctions = SysSemProcess__ImportFunctions;
    p->pfGetVersion = SysSemProcess__GetVersion;
    p->pfHookFunction = SysSemProcess__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysSemProcess__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysSemProcess);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysSemProcess);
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
