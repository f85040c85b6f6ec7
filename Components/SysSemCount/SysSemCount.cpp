// Component frame of SysSemCount: entry, export tables and the hook dispatch to the Linux part.
#include "SysSemCount.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysSemCountCreate),
    EXPORT_ROW(SysSemCountDelete),
    EXPORT_ROW(SysSemCountEnter),
    EXPORT_ROW(SysSemCountLeave),
    EXPORT_TABLE_END,
};

extern "C" RTS_RESULT SysSemCount__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(SysSemCount), &s_cm);
}

extern "C" RTS_RESULT SysSemCount__ExportFunctions(void)
{
    return CmpRegisterExports(s_cm, s_exports, 0, CMPID_SysSemCount);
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
