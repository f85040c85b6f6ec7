// SysModule component: entry, export table and hook function. The loader calls live in
// SysModuleLinux.cpp.
#include "SysModule.h"
#include "ComponentIds.h"

extern "C" RTS_RESULT SysModuleOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

namespace {

PF_REGISTER_API s_pfCMRegisterAPI = nullptr;

const EXPORT_TABLE_ROW s_exportTable[] = {
    {reinterpret_cast<void *>(&SysModuleLoad), "SysModuleLoad", 0, 0},
    {reinterpret_cast<void *>(&SysModuleLoad2), "SysModuleLoad2", 0, 0},
    {reinterpret_cast<void *>(&SysModuleUnload), "SysModuleUnload", 0, 0},
    {reinterpret_cast<void *>(&SysModuleGetFunctionPointer), "SysModuleGetFunctionPointer", 0, 0},
    {nullptr, nullptr, 0, 0},
};

RTS_RESULT SysModule__ExportFunctions(void)
{
    if (s_pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    return s_pfCMRegisterAPI(s_exportTable, nullptr, 0, CMPID_SysModule);
}

RTS_RESULT SysModule__ImportFunctions(void)
{
    return ERR_OK;
}

RTS_UI32 SysModule__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

RTS_HANDLE SysModule__CreateInstance(CLASSID, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_NOTIMPLEMENTED;
    return nullptr;
}

RTS_RESULT SysModule__DeleteInstance(RTS_HANDLE)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_RESULT SysModule__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysModuleOSHookFunction(ulHook, ulParam1, ulParam2);
}

} // namespace

extern "C" RTS_RESULT SysModule__Entry(COMPONENT_INIT_RECORD *pInitStruct)
{
    if (pInitStruct == nullptr)
        return ERR_PARAMETER;
    pInitStruct->CmpId = CMPID_SysModule;
    pInitStruct->pfExportFunctions = SysModule__ExportFunctions;
    pInitStruct->pfImportFunctions = SysModule__ImportFunctions;
    pInitStruct->pfGetVersion = SysModule__GetVersion;
    pInitStruct->pfCreateInstance = SysModule__CreateInstance;
    pInitStruct->pfDeleteInstance = SysModule__DeleteInstance;
    pInitStruct->pfHookFunction = SysModule__HookFunction;
    s_pfCMRegisterAPI = pInitStruct->pfCMRegisterAPI;
    return ERR_OK;
}
