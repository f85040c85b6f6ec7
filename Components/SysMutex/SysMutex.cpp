// Component frame of SysMutex: entry, export tables and the hook dispatch to the Linux part.
#include "SysMutex.h"
#include "ComponentIds.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    {(void *)SysMutexCreate, "SysMutexCreate", 0, 0},
    {(void *)SysMutexDelete, "SysMutexDelete", 0, 0},
    {(void *)SysMutexEnter, "SysMutexEnter", 0, 0},
    {(void *)SysMutexTryEnter, "SysMutexTryEnter", 0, 0},
    {(void *)SysMutexLeave, "SysMutexLeave", 0, 0},
    {nullptr, nullptr, 0, 0},
};

extern "C" RTS_RESULT SysMutex__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysMutex;
    p->pfExportFunctions = SysMutex__ExportFunctions;
    p->pfImportFunctions = SysMutex__ImportFunctions;
    p->pfGetVersion = SysMutex__GetVersion;
    p->pfHookFunction = SysMutex__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysMutex__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysMutex);
}

extern "C" RTS_RESULT SysMutex__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysMutex__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysMutex__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysMutexOSHookFunction(ulHook, ulParam1, ulParam2);
}
