// Component frame of SysProcess: entry, export tables and the hook dispatch.
#include "SysProcessInternal.h"
#include "ComponentIds.h"

SysOsLog g_sysProcessLog{CMPID_SysProcess};

namespace {

COMPONENT_INIT_RECORD s_cm;

#define PROCESS_C_FUNCTIONS(X)                                                                                        \
    X(SysProcessExecuteCommand) X(SysProcessExecuteCommand2) X(SysProcessCreate) X(SysProcessTerminate)              \
    X(SysProcessResume) X(SysProcessGetState) X(SysProcessGetPriority) X(SysProcessSetPriority) X(SysProcessGetOSId)  \
    X(SysProcessGetCurrentHandle) X(SysProcessFreeHandle)
#define PROCESS_APP_FUNCTIONS(X)                                                                                      \
    X(sysprocessexecutecommand) X(sysprocessexecutecommand2) X(sysprocesscreate) X(sysprocesscreate2)                \
    X(sysprocessterminate) X(sysprocessresume) X(sysprocessgetstate) X(sysprocesssetpriority)                         \
    X(sysprocessgetpriority) X(sysprocessgetosid) X(sysprocessgetcurrenthandle) X(sysprocessfreehandle)

#define PROCESS_EXPORT_ROW(name) {(void *)name, #name, 0, RTS_COMPONENT_VERSION},
const EXPORT_TABLE_ROW s_exports[] = {PROCESS_C_FUNCTIONS(PROCESS_EXPORT_ROW){nullptr, nullptr, 0, 0}};
const EXPORT_TABLE_ROW s_appExports[] = {PROCESS_APP_FUNCTIONS(PROCESS_EXPORT_ROW){nullptr, nullptr, 0, 0}};
#undef PROCESS_EXPORT_ROW

} // namespace

extern "C" RTS_RESULT SysProcess__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysProcess;
    p->pfExportFunctions = SysProcess__ExportFunctions;
    p->pfImportFunctions = SysProcess__ImportFunctions;
    p->pfGetVersion = SysProcess__GetVersion;
    p->pfCreateInstance = CmpNoCreateInstance;
    p->pfDeleteInstance = CmpNoDeleteInstance;
    p->pfHookFunction = SysProcess__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysProcess__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysProcess);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysProcess);
}

extern "C" RTS_RESULT SysProcess__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysProcess__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysProcess__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT r = ERR_OK;
    switch (ulHook) {
    case CH_INIT:
        SysProcessApplyBasePriority();
        break;
    case CH_INIT2:
        r = SysProcessAllowListLoad();
        break;
    case CH_EXIT2:
        SysProcessAllowListFree();
        break;
    default:
        break;
    }
    RTS_RESULT rOs = SysProcessOSHookFunction(ulHook, ulParam1, ulParam2);
    return r != ERR_OK ? r : rOs;
}
