// Component frame of SysMutex: entry, export tables and the hook dispatch to the Linux part.
#include "SysMutex.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysMutexCreate),
    EXPORT_ROW(SysMutexDelete),
    EXPORT_ROW(SysMutexEnter),
    EXPORT_ROW(SysMutexTryEnter),
    EXPORT_ROW(SysMutexLeave),
    EXPORT_TABLE_END,
};

extern "C" RTS_RESULT SysMutex__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(SysMutex), &s_cm);
}

extern "C" RTS_RESULT SysMutex__ExportFunctions(void)
{
    return CmpRegisterExports(s_cm, s_exports, 0, CMPID_SysMutex);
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
