// SysSocket component frame: entry, export tables, imports and the hook function (portable part).
#include "SysSocketInternal.h"
#include "ComponentIds.h"

using namespace syssock;

namespace syssock {
COMPONENT_INIT_RECORD g_cm = {};
}

namespace {

#define SYSSOCK_C_FUNCTIONS(X)                                                                                               \
    X(SysSockCreate) X(SysSockClose) X(SysSockSetOption) X(SysSockGetOption) X(SysSockBind) X(SysSockListen) X(SysSockAccept) \
    X(SysSockConnect) X(SysSockShutdown) X(SysSockIoctl) X(SysSockRecv) X(SysSockRecvMsg) X(SysSockSend) X(SysSockRecvFrom)    \
    X(SysSockSendTo) X(SysSockGetSockName) X(SysSockGetPeerName) X(SysSockGetOSHandle) X(SysSockHtons) X(SysSockHtonl)        \
    X(SysSockNtohs) X(SysSockNtohl) X(SysSockInetAddr) X(SysSockInetNtoa) X(SysSockFdZero) X(SysSockFdInit)                   \
    X(SysSockFdIsset) X(SysSockSelect) X(SysSockCreateUdp) X(SysSockCloseUdp) X(SysSockSendToUdp) X(SysSockRecvFromUdp)       \
    X(SysSockGetRecvSizeUdp) X(SysSockPing) X(SysSockGetHostName) X(SysSockGetHostByName) X(SysSockGetFirstAdapterInfo)      \
    X(SysSockGetNextAdapterInfo) X(SysSockGetIpAddressFromAdapter) X(SysSockGetFQDN) X(SysSockSetIpAddressAndNetMask)        \
    X(SysSockSetDefaultGateway) X(SysSockSetIPAddress) X(SysSockSetSubnetMask) X(SysSockGetSubnetMask)

#define SYSSOCK_EXPORT_ROW(name) {(void *)name, #name, 0, RTS_COMPONENT_VERSION},
const EXPORT_TABLE_ROW s_appExports[] = {SYSSOCK_APP_FUNCTIONS(SYSSOCK_EXPORT_ROW){nullptr, nullptr, 0, 0}};
const EXPORT_TABLE_ROW s_cExports[] = {SYSSOCK_C_FUNCTIONS(SYSSOCK_EXPORT_ROW){nullptr, nullptr, 0, 0}};
#undef SYSSOCK_EXPORT_ROW

/* Optional imports: a shell offered by a loaded module, and the node name of the target. */
void *s_pfSysTargetGetNodeName = nullptr;

void ResolveOptionalImports()
{
    if (g_cm.pfCMGetAPI2 == nullptr)
        return;
    struct {
        const char *name;
        void **pp;
    } rows[] = {{"PlcShellUnregister", (void **)&g_pfPlcShellUnregister},
                {"PlcShellRegister", (void **)&g_pfPlcShellRegister},
                {"PlcShellAppend", (void **)&g_pfPlcShellAppend},
                {"SysTargetGetNodeName", &s_pfSysTargetGetNodeName}};
    for (auto &row : rows) {
        void *pf = nullptr;
        if (g_cm.pfCMGetAPI2(row.name, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK)
            *row.pp = pf;
    }
}

RTS_UI32 s_ulLastCycleUpdateMs = 0;

} // namespace

extern "C" {

RTS_RESULT SysSocket__Entry(COMPONENT_INIT_RECORD *pInitStruct)
{
    if (pInitStruct == nullptr)
        return ERR_PARAMETER;
    pInitStruct->CmpId = CMPID_SysSocket;
    pInitStruct->pfExportFunctions = SysSocket__ExportFunctions;
    pInitStruct->pfImportFunctions = SysSocket__ImportFunctions;
    pInitStruct->pfGetVersion = SysSocket__GetVersion;
    pInitStruct->pfHookFunction = SysSocket__HookFunction;
    pInitStruct->pfCreateInstance = SysSocket__CreateInstance;
    pInitStruct->pfDeleteInstance = SysSocket__DeleteInstance;
    g_cm = *pInitStruct;
    if (g_cm.pfCMAddClassEntry != nullptr &&
        g_cm.pfCMAddClassEntry(CMPID_SysSocket, CLASSID_CSysSocket) == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    return ERR_OK;
}

RTS_RESULT SysSocket__ExportFunctions(void)
{
    if (g_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    g_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysSocket);
    return g_cm.pfCMRegisterAPI(s_cExports, nullptr, 0, CMPID_SysSocket);
}

RTS_RESULT SysSocket__ImportFunctions(void)
{
    ResolveOptionalImports();
    return ERR_OK;
}

RTS_UI32 SysSocket__GetVersion(void) { return RTS_COMPONENT_VERSION; }

RTS_RESULT SysSocket__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT r = ERR_OK;
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        ResolveOptionalImports();
        break;
    case CH_INIT_SYSTEM2:
        r = InstancePoolCreate();
        if (r != ERR_OK)
            return r;
        break;
    case CH_INIT2:
        AdapterConfigStartup();
        AdapterConfigCreateEvents();
        r = AdaptersCreateLock();
        if (r != ERR_OK)
            return r;
        ReadDynamicInterfaceList();
        AdaptersInit2();
        s_ulLastCycleUpdateMs = NowMs();
        ReadSelectMode();
        break;
    case CH_INIT3:
        ShellRegister();
        break;
    case CH_EXIT3:
        ShellUnregister();
        break;
    case CH_INIT_SYSTEM_TASKS:
        AdaptersUpdate();
        break;
    case CH_COMM_CYCLE: {
        RTS_UI32 now = NowMs();
        if (now - s_ulLastCycleUpdateMs >= 5000) {
            s_ulLastCycleUpdateMs = now;
            AdaptersUpdate();
        }
        break;
    }
    case CH_SETTINGS_CHANGED:
        ReadDynamicInterfaceList();
        break;
    case CH_EXIT2:
        AdapterConfigDeleteEvents();
        AdaptersExit2();
        AdaptersDeleteLock();
        break;
    case CH_EXIT_SYSTEM:
        InstancePoolDelete();
        break;
    default:
        break;
    }
    RTS_RESULT rOs = SysSocketOSHookFunction(ulHook, ulParam1, ulParam2);
    return r != ERR_OK ? r : rOs;
}

} // extern "C"
