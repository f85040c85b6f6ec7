// SysModule component: entry, export table and hook function. The loader calls live in
// SysModuleLinux.cpp.
#include "SysModule.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

extern "C" RTS_RESULT SysModuleOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

namespace {

COMPONENT_INIT_RECORD s_cm;

const EXPORT_TABLE_ROW s_exportTable[] = {
    EXPORT_ROW(SysModuleLoad),
    EXPORT_ROW(SysModuleLoad2),
    EXPORT_ROW(SysModuleUnload),
    EXPORT_ROW(SysModuleGetFunctionPointer),
    EXPORT_TABLE_END,
};

RTS_RESULT SysModule__ExportFunctions(void)
{
    return CmpRegisterExports(s_cm, s_exportTable, 0, CMPID_SysModule);
}

RTS_RESULT SysModule__ImportFunctions(void)
{
    return ERR_OK;
}

RTS_UI32 SysModule__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

RTS_RESULT SysModule__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysModuleOSHookFunction(ulHook, ulParam1, ulParam2);
}

} // namespace

extern "C" RTS_RESULT SysModule__Entry(COMPONENT_INIT_RECORD *pInitStruct)
{
    return CmpFillInitRecord(pInitStruct, COMPONENT_DESCRIPTION(SysModule), &s_cm);
}
