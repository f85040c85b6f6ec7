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

} // namespace

COMPONENT_FRAME(SysModule, .pCm = &s_cm, .pExports = s_exportTable, .pfHook = SysModuleOSHookFunction);
