// Entry of CmpSocketCanDrv: settings, probing and registration of the interfaces, the command table
// and the hooks.
#include "SocketCanInternal.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "ComponentLimits.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SOCKETCAN_MAX_INTERFACES", SOCKETCAN_MAX_INTERFACES,
     "no further interface is served"},
    {"kMaxAsyncWrites", socketcan::kMaxAsyncWrites,
     "a write the socket still refuses with ENOBUFS after 31 tries 200 us apart fails"},
};

namespace socketcan {

namespace {

const char kSection[] = "CmpSocketCanDrv";

// Reads a string setting of this component and cuts it to maxLen characters. At most 255
// characters can arrive, because buf holds 256 bytes including the terminator. buf is zeroed
// first, so it is a valid string even if the call writes nothing.
std::string ReadText(const char *pszKey, const char *pszDefault, size_t maxLen)
{
    char buf[256] = {};
    RTS_I32 len = sizeof(buf);
    SettgGetStringValue(kSection, pszKey, buf, &len, pszDefault, 0);
    std::string s(buf);
    return s.substr(0, maxLen);
}

// v starts at the default, so the default is returned when the call leaves v untouched.
RTS_I32 ReadInt(const char *pszKey, RTS_I32 def)
{
    RTS_I32 v = def;
    SettgGetIntValue(kSection, pszKey, &v, def, 0);
    return v;
}

RTS_UI16 Register(RTS_UI8) { return 0; }
RTS_UI16 Receive(RTS_UI8)
{
    Log(LOG_DEBUG, "CMD_Receive: I will never be called!");
    return 0;
}
RTS_UI16 GetInfo(RTS_UI8, RTS_UI8 *p)
{
    // Five bytes are copied to p, so the caller's buffer must hold at least that many.
    static const RTS_UI8 kInfo[5] = {0x70, 0, 0, 1, 0};
    memcpy(p, kInfo, sizeof(kInfo));
    return 0;
}
RTS_UI16 Identify(RTS_UI8)
{
    Log(LOG_DEBUG, "CMD_Identify: I will never be called!");
    return 9;
}
CL2Message *SetCyclicMsg(RTS_UI8, RTS_UI8, CL2Message *, RTS_I16 *) { return nullptr; }
RTS_UI16 SetCycle(RTS_UI8, RTS_UI8, RTS_UI32)
{
    Log(LOG_DEBUG, "CMD_SetCycle: I will never be called!");
    return 9;
}
RTS_UI16 SetMask(RTS_UI8)
{
    Log(LOG_DEBUG, "CMD_SetMask: I will never be called!");
    return 9;
}
RTS_UI16 Dispose(RTS_UI8 byNet) { return CMD_Dispose(byNet); }

// The entries are positional and must follow the member order of CL2DriverCommands. Every
// interface registers this same table, and the handlers tell the nets apart by byNet through
// g_netToIf.
const CL2DriverCommands kCommands = {Register, CMD_Init, CMD_Send, Receive, GetInfo, Dispose, Identify,
                                     SetCyclicMsg, SetCycle, SetMask, CMD_ResetAlarm, nullptr};

void UnregisterAll()
{
    // Raised before any net is unregistered, so that the receive and send loops end. CMD_Init
    // lowers it again.
    g_stop = true;
    for (RTS_I32 i = 0; i < SOCKETCAN_MAX_INTERFACES; i++) {
        Interface &x = g_if[i];
        // byNet equal to CL2_MAX_NETS marks an interface without a net. Such an entry is skipped
        // here, which also makes a second call harmless.
        if (x.byNet < CL2_MAX_NETS) {
            const RTS_UI16 r = CL2_CmdUnRegister(x.byNet);
            if (r != 0)
                Log(LOG_DEBUG, "ERROR: Socket_CanMiniDriver_Dispose: CL2_CmdUnRegister(%d):%d", x.byNet, r);
            // The mapping is cleared only after the unregister call, so a CMD_Dispose arriving
            // during that call still finds its interface.
            g_netToIf[x.byNet] = -1;
        }
        x.byNet = CL2_MAX_NETS;
        x.pStatus = nullptr;
    }
}

} // namespace

// Fills g_set from the settings and returns false when the interface prefix is refused. The other
// values are taken without a check. Setup registers nothing after a false.
bool ReadSettings()
{
    g_set = Settings{};
    g_set.prefix = ReadText("InterfaceName", "can", 255);
    g_set.bTimestamps = ReadInt("Timestamps", 0) != 0;
    g_set.iLoopback = ReadInt("Loopback", 0);
    g_set.iRecvOwn = ReadInt("RecvOwnMsgs", 0);
    g_set.iErrorMask = ReadInt("ErrorMask", 127);
    g_set.bAsync = ReadInt("AsyncSend", 0) != 0;
    g_set.bDisableWatchdog = ReadInt("ScriptDisableWatchdog", 0) != 0;
    std::string path = ReadText("ScriptPath", "./", 159);
    if (path.empty() || path.back() != '/')
        path += "/";
    // The parts are limited to 159 and 80 characters, and with the added slash they reach 240 at
    // most. A path of "/opt/can" gives "/opt/can/rts_set_baud.sh" with the default name. Spaces
    // are allowed, since setbaudrate splits the text into program and arguments.
    g_set.script = (path + ReadText("ScriptName", "rts_set_baud.sh", 80)).substr(0, 240);
    g_set.reset = ReadText("ResetCommand", "", 80);
    /* The name goes to the kernel and to commands: letters, digits, '_' and '-', and with the
       largest index it must fit the 15 characters of an interface name. */
    bool bOk = !g_set.prefix.empty() && g_set.prefix.size() + 2 <= 15;
    for (char c : g_set.prefix)
        bOk = bOk && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    if (!bOk)
        Log(LOG_ERROR, "ERROR: Socket_CanMiniDriver_Setup: InterfaceName \"%s\" refused: only letters, digits, '_' and '-', at most 13 characters",
            g_set.prefix.c_str());
    return bOk;
}

} // namespace socketcan

using namespace socketcan;

extern "C" {

RTS_UI16 Socket_CanMiniDriver_Setup(void)
{
    RenewLogFilter();
    // All entries are reset before the settings are read, so a refused prefix leaves a consistent
    // state with no net assigned.
    for (RTS_I32 i = 0; i < SOCKETCAN_MAX_INTERFACES; i++) {
        g_if[i].byNet = CL2_MAX_NETS;
        g_if[i].pStatus = nullptr;
        g_if[i].bRestarted = false;
    }
    for (RTS_I32 &m : g_netToIf)
        m = -1;
    if (!ReadSettings())
        return 0;
    // Next net number to try. It is shared by all interfaces and only grows: if net 0 is already
    // in use, the first interface gets net 1 and the second starts its search at 2.
    RTS_UI8 next = 0;
    for (RTS_I32 i = 0; i < SOCKETCAN_MAX_INTERFACES; i++) {
        if (openSocket(i) != 0) {
            /* The first interface missing means no CAN at all: said once, where the default filter shows it.
               A later one only ends the list of interfaces. */
            if (i == 0)
                Log(LOG_WARNING, "ERROR: Socket_CanMiniDriver_Setup: interface %s is not available: the gateway runs without CAN",
                    IfName(i).c_str());
            else
                Log(LOG_DEBUG, "ERROR: Socket_CanMiniDriver_Setup: interface %s is not available", IfName(i).c_str());
            break;
        }
        Log(LOG_DEBUG, "Socket_CanMiniDriver_Setup: registering interface %s ", IfName(i).c_str());
        // The socket only served to prove that the interface exists. It has to be closed here,
        // because CMD_Init refuses a net whose socket is already open.
        const int fd = g_if[i].fd.exchange(-1);
        Calls().pfClose(fd);
        for (; next < CL2_MAX_NETS; next++) {
            // byNet and the mapping are set before registering, so a command issued from within
            // CL2_CmdRegister can already resolve the net. Both are taken back below if the
            // registration fails.
            g_if[i].byNet = next;
            g_netToIf[next] = i;
            CL2NetStatus *pStatus = nullptr;
            const RTS_UI16 r = CL2_CmdRegister(next, &kCommands, 100, &pStatus);
            if (r == 0) {
                g_if[i].pStatus = pStatus;
                Log(LOG_INFO, "Socket_CanMiniDriver_Setup: registered interface <interface>%s</interface> as can network %d",
                    IfName(i).c_str(), next);
                next++;
                break;
            }
            g_if[i].byNet = CL2_MAX_NETS;
            g_netToIf[next] = -1;
            // Only a net number already in use leads to a try with the next one. Any other error
            // ends the setup, while interfaces registered earlier stay registered.
            if (r != CL2_ERR_NET_ID) {
                Log(LOG_DEBUG, "Socket_CanMiniDriver_Setup: CL2_CmdRegister():%d", r);
                return 1;
            }
            Log(LOG_DEBUG, "ERROR: Socket_CanMiniDriver_Setup: CL2_CmdRegister():netid %d already in use", next);
        }
    }
    return 0;
}

static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

static COMPONENT_INIT_RECORD s_cm; /* the manager's functions, for the optional imports */

static RTS_RESULT CmpSocketCanDrvImports(void)
{
    // Both imports are optional. setbaudrate tests the two pointers and leaves the watchdog alone
    // unless both are present.
    g_pfIecTaskGetCurrent = CmpImportOptional<PF_IEC_TASK_GET_CURRENT>(s_cm, "IecTaskGetCurrent");
    g_pfIecTaskDisableWatchdog = CmpImportOptional<PF_IEC_TASK_DISABLE_WATCHDOG>(s_cm, "IecTaskDisableWatchdog");
    return ERR_OK;
}

static RTS_RESULT CmpSocketCanDrvHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        // Cleared before the setup, so no refusal from an earlier run is reported to a newly
        // registered net.
        for (auto &f : g_retry)
            f = false;
        Socket_CanMiniDriver_Setup();
        break;
    case CH_COMM_CYCLE:
        // CMD_Send marks a net here when a direct send fails, and the next cycle reports it to the
        // layer with an acknowledgement that carries no message. exchange clears the mark before
        // the call, so a failure during the call is kept for the following cycle.
        for (RTS_UI8 n = 0; n < CL2_MAX_NETS; n++)
            if (g_retry[n].exchange(false))
                CL2_MsgSendAcknNoIRQ(n, nullptr);
        break;
    case CH_EXIT3: UnregisterAll(); break;
    case CH_SETTINGS_CHANGED:
        // Only the log filter is renewed. The values in g_set stay as Socket_CanMiniDriver_Setup
        // read them.
        if (ulParam1 == 1)
            RenewLogFilter();
        break;
    default: break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpSocketCanDrv, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfImports = CmpSocketCanDrvImports, .pfHook = CmpSocketCanDrvHook);

} // extern "C"
