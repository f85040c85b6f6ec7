// Component frame of SysSem: entry, export tables and the hook dispatch to the Linux part.
#include "SysSem.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)SysSemCreate, "SysSemCreate", 0, 0},
    {(void *)SysSemDelete, "SysSemDelete", 0, 0},
    {(void *)SysSemEnter, "SysSemEnter", 0, 0},
    {(void *)SysSemTry, "SysSemTry", 0, 0},
    {(void *)SysSemLeave, "SysSemLeave", 0, 0},
    {nullptr, nullptr, 0, 0},
};

static const EXPORT_TABLE_ROW s_appExports[] = {
    {(void *)syssemcreate, "syssemcreate", 0, 0x03051100},
    {(void *)syssemdelete, "syssemdelete", 0, 0x03051100},
    {(void *)syssementer, "syssementer", 0, 0x03051100},
    {(void *)syssemtry, "syssemtry", 0, 0x03051100},
    {(void *)syssemleave, "syssemleave", 0, 0x03051100},
    {nullptr, nullptr, 0, 0},
};
extern "C" RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysSem;
    p->pfExportFunctions = SysSem__ExportFunctions;
    p->pfImportFunctions = SysSem__ImportFunctions;
    p->pfGetVersion = SysSem__GetVersion;
    p->pfHookFunction = SysSem__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysSem__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysSem);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysSem);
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
