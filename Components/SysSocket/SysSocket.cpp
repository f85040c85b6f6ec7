// SysSocket component frame: entry, export tables, imports and the hook function (portable part).
#include "SysSocketInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

using namespace syssock;

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SOCKET_FD_SETSIZE", SOCKET_FD_SETSIZE,
     "a further socket put into a set is refused with ERR_FAILED"},
    {"kMaxHostAddresses", syssock::kMaxHostAddresses,
     "a look-up of the own host lists at most this many interface addresses"},
};

namespace syssock {
// Defined outside the unnamed namespace, so it has external linkage; the frame at the end of the
// file publishes its address, and the optional imports are looked up through it.
COMPONENT_INIT_RECORD g_cm = {};
}

namespace {

// Each name listed here becomes one row of s_cExports, so adding a function to the C exports means
// adding an X(...) entry and nothing else in this file.
#define SYSSOCK_C_FUNCTIONS(X)                                                                                               \
    X(SysSockCreate) X(SysSockClose) X(SysSockSetOption) X(SysSockGetOption) X(SysSockBind) X(SysSockListen) X(SysSockAccept) \
    X(SysSockConnect) X(SysSockShutdown) X(SysSockIoctl) X(SysSockRecv) X(SysSockRecvMsg) X(SysSockSend) X(SysSockRecvFrom)    \
    X(SysSockSendTo) X(SysSockGetSockName) X(SysSockGetPeerName) X(SysSockGetOSHandle) X(SysSockHtons) X(SysSockHtonl)        \
    X(SysSockNtohs) X(SysSockNtohl) X(SysSockInetAddr) X(SysSockInetNtoa) X(SysSockFdZero) X(SysSockFdInit)                   \
    X(SysSockFdIsset) X(SysSockSelect) X(SysSockCreateUdp) X(SysSockCloseUdp) X(SysSockSendToUdp) X(SysSockRecvFromUdp)       \
    X(SysSockGetRecvSizeUdp) X(SysSockPing) X(SysSockGetHostName) X(SysSockGetHostByName) X(SysSockGetFirstAdapterInfo)      \
    X(SysSockGetNextAdapterInfo) X(SysSockGetIpAddressFromAdapter) X(SysSockGetFQDN) X(SysSockSetIpAddressAndNetMask)        \
    X(SysSockSetDefaultGateway) X(SysSockSetIPAddress) X(SysSockSetSubnetMask) X(SysSockGetSubnetMask)

// No comma stands between the expanded rows or before the end marker, so the row macros have to
// bring their own separator.
const EXPORT_TABLE_ROW s_appExports[] = {SYSSOCK_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_cExports[] = {SYSSOCK_C_FUNCTIONS(EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};

/* Optional imports: a shell offered by a loaded module, and the node name of the target. */
void *s_pfSysTargetGetNodeName = nullptr;

// Runs from the import step and again at CH_INIT_SYSTEM, so a function not found the first time
// gets a second chance.
void ResolveOptionalImports()
{
    // Casting each target to void ** lets function pointers of different types share one table.
    struct {
        const char *name;
        void **pp;
    } rows[] = {{"PlcShellUnregister", (void **)&g_pfPlcShellUnregister},
                {"PlcShellRegister", (void **)&g_pfPlcShellRegister},
                {"PlcShellAppend", (void **)&g_pfPlcShellAppend},
                {"SysTargetGetNodeName", &s_pfSysTargetGetNodeName}};
    // A failed look-up leaves the target as it was, so the second pass cannot clear a pointer that
    // the first one found.
    for (auto &row : rows)
        if (void *pf = CmpImportOptional<void *>(g_cm, row.name); pf != nullptr)
            *row.pp = pf;
}

// NowMs() value of the last periodic adapter refresh, or of CH_INIT2 before the first one.
RTS_UI32 s_ulLastCycleUpdateMs = 0;

} // namespace

extern "C" {

static RTS_RESULT SysSocketImports(void)
{
    ResolveOptionalImports();
    // A missing optional import is no error, so this step cannot fail.
    return ERR_OK;
}

static RTS_RESULT SysSocketHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RTS_RESULT r = ERR_OK;
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        ResolveOptionalImports();
        break;
    case CH_INIT_SYSTEM2:
        // On failure the hook returns at once, and the Linux part does not run for this hook.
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
        // Starts the interval here, so the first refresh from CH_COMM_CYCLE comes 5000 ms after
        // initialisation at the earliest.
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
        // The unsigned difference stays right when the counter wraps: last = 4294966296 and now =
        // 4000 give 5000, so the refresh runs.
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
        // Goes last, mirroring CH_INIT2, where the lock is created before the adapters are set up.
        AdaptersDeleteLock();
        break;
    case CH_EXIT_SYSTEM:
        InstancePoolDelete();
        break;
    default:
        break;
    }
    // Hooks without a case above still reach the Linux part, which runs after the portable work.
    RTS_RESULT rOs = SysSocketOSHookFunction(ulHook, ulParam1, ulParam2);
    return r != ERR_OK ? r : rOs;
}

// Only the plain socket class is listed; CLASSID_CCmpOpenSSL is served by the TLS component.
static constexpr CLASSID s_classes[] = {CLASSID_CSysSocket};
COMPONENT_FRAME(SysSocket, .pCm = &g_cm, .pAppExports = s_appExports, .pExports = s_cExports,
                .pfImports = SysSocketImports, .pfHook = SysSocketHook, .classes = s_classes, .classesRequired = true,
                .pfCreateInstance = SysSocket__CreateInstance, .pfDeleteInstance = SysSocket__DeleteInstance);

} // extern "C"
