// Entry of CmpGwClientCommDrvTcp: the component frame, the "DefaultPort" setting, the registration
// as the gateway client's "TCP/IP" driver and the hooks (select thread, connect step, exit).
#include "GwClientTcpInternal.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"GWCLIENTTCP_MAX_PENDING_CONNECTS", GWCLIENTTCP_MAX_PENDING_CONNECTS,
     "a further connect is refused with ERR_NUMPENDING"},
};

GwTcpState g_tcpc;
GwTcpConnections g_tcpcConns;
PF_GW_CLIENT_CONNECTION_READY g_pfTcpcReady = nullptr;
PF_SIGNALING_RANDOM g_pfTcpcRandom = nullptr;

namespace {

/* The select thread's readiness reports go to the gateway client with this driver's id and the
   connection's handle; a socket being closed after a failure is reported too, so that the client's
   next receive finds the connection lost. */
void Ready(RTS_HANDLE hSocket, RTS_UI32 ulWhat)
{
    g_tcpcCore.Lock();
    const RTS_HANDLE hConnection = g_tcpcConns.HandleOf(hSocket, true);
    g_tcpcCore.Unlock();
    if (g_pfTcpcReady != nullptr && hConnection != nullptr)
        g_pfTcpcReady(g_tcpc.hDriver, hConnection, ulWhat);
}

/* A detached record's socket is closed: its number may now come back with a new connection. */
void Closed(RTS_HANDLE hSocket) { g_tcpcConns.Closed(hSocket); }

} // namespace

TcpDriverCore g_tcpcCore(CMPID_CmpGwClientCommDrvTcp, "GwClientCommDrvTcp", " with error", Ready);

namespace {

COMPONENT_INIT_RECORD s_cm;

constexpr const char *kSection = "CmpGwClientCommDrvTcp";
constexpr const char *kLocalhost = "localhost";

/* The driver's description: GUID, name and the two connect parameters. */
RTS_WCHAR s_wszName[] = {'T', 'C', 'P', '/', 'I', 'P', 0};
RTS_UI16 s_usDefaultPort = GWCLIENTTCP_DEFAULT_PORT;
GW_COMM_DRIVER_PARAMETER s_params[2];

void SetName(RTS_WCHAR *pDest, const char *psz)
{
    RTS_UI32 i = 0;
    for (; psz[i] != 0 && i + 1 < GW_COMM_DRIVER_PARAM_NAME_UNITS; i++)
        pDest[i] = static_cast<RTS_UI8>(psz[i]);
    pDest[i] = 0;
}

void ReadDefaultPort()
{
    RTS_I32 v = GWCLIENTTCP_DEFAULT_PORT;
    if (SettgGetIntValue(kSection, "DefaultPort", &v, GWCLIENTTCP_DEFAULT_PORT, 0) == ERR_OK && (v < 0 || v > 65535)) {
        GWTCP_LOG(LOG_ERROR, ERR_PARAMETER, "Invalid port <port>%d</port> in config file. Using default port", GWCLIENTTCP_DEFAULT_PORT);
        v = GWCLIENTTCP_DEFAULT_PORT;
    }
    s_usDefaultPort = static_cast<RTS_UI16>(v);
    g_tcpc.usDefaultPort = s_usDefaultPort;
}

void Register()
{
    SetName(s_params[0].wszName, "IP-Address");
    s_params[0].ulParameterId = 0;
    s_params[0].ulType = GW_PARAM_TYPE_STRING;
    s_params[0].pDefault = kLocalhost;
    SetName(s_params[1].wszName, "Port");
    s_params[1].ulParameterId = 1;
    s_params[1].ulType = GW_PARAM_TYPE_UINT16;
    s_params[1].pDefault = &s_usDefaultPort;
    static GW_CLIENT_COMM_DRIVER ops = {GwClientCommDrvTcpBeginConnect, GwClientCommDrvTcpEndConnect, GwClientCommDrvTcpSend,
                                        GwClientCommDrvTcpReceive, GwClientCommDrvTcpClose};
    GW_CLIENT_COMM_DRIVER_INFO info = {};
    info.hDriver = RTS_INVALID_HANDLE;
    info.guid = GW_GUID_CLIENT_DRIVER_TCP;
    info.pwszName = s_wszName;
    info.nParameters = 2;
    info.pParameters = s_params;
    info.ulAttributes = GW_CLIENT_DRIVER_ATTRIBUTES;
    auto pfRegister = CmpImportOptional<PF_GW_CLIENT_REGISTER_COMM_DRV>(s_cm, "GWClientRegisterCommDrv");
    g_pfTcpcReady = CmpImportOptional<PF_GW_CLIENT_CONNECTION_READY>(s_cm, "GWClientConnectionReady");
    if (pfRegister == nullptr || pfRegister(&ops, &info, &g_tcpc.hDriver) != ERR_OK) {
        GWTCP_LOG(LOG_ERROR, ERR_FAILED, "GWClientCommDrvTCP: Failed to register with the gwclient");
        return;
    }
    /* a caller waiting for a reply may read it in its own thread */
    auto pfRegisterWait = CmpImportOptional<PF_GW_CLIENT_REGISTER_COMM_DRV_WAIT>(s_cm, "GWClientRegisterCommDrvWait");
    if (pfRegisterWait != nullptr)
        pfRegisterWait(g_tcpc.hDriver, GwClientCommDrvTcpWaitReadable, GwClientCommDrvTcpReleaseReads);
}

void Init3()
{
    RTS_RESULT r = ERR_OK;
    g_tcpc.hTaskPool = MemPoolCreateDynamic(kSection, GWCLIENTTCP_TASK_POOL_BLOCKS, sizeof(GwTcpTaskRecord), &r);
    if (!RtsHandleValid(g_tcpc.hTaskPool)) {
        g_tcpc.hTaskPool = RTS_INVALID_HANDLE;
        GWTCP_LOG(LOG_ERROR, r, "Failed to create mempool for running tasks");
    }
    g_tcpc.nPending = 0;
    g_tcpc.bLock = g_tcpcCore.CreateLock();
    g_tcpcCore.SetCloseReports(Closed, true);
    ReadDefaultPort();
    g_pfTcpcRandom = CmpImportOptional<PF_SIGNALING_RANDOM>(s_cm, "CryptoGenerateRandomNumber");
    Register();
}

void Exit3()
{
    GwTcpWaitResolvers();
    if (RtsHandleValid(g_tcpc.hTaskPool))
        MemPoolDelete(g_tcpc.hTaskPool, kSection);
    g_tcpcCore.DeleteLock();
    g_tcpc.bLock = false;
    g_tcpc.hTaskPool = RTS_INVALID_HANDLE;
    g_tcpc.hDriver = RTS_INVALID_HANDLE;
    g_tcpc.ulNextConnectId = 0;
    g_pfTcpcReady = nullptr;
}

} // namespace

extern "C" {

static RTS_RESULT CmpGwClientCommDrvTcpHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        Init3();
        break;
    case CH_INIT_COMM:
        if (g_tcpc.bLock)
            g_tcpcCore.Start(g_pfTcpcRandom, GWCLIENTTCP_SIGNALING_PORT);
        break;
    case CH_COMM_CYCLE:
        GwTcpConnectStep();
        break;
    case CH_EXIT_COMM:
        if (g_tcpc.bLock) {
            g_tcpcCore.Stop();
            g_tcpcCore.Lock();
            g_tcpcConns.Free();
            g_tcpcCore.Unlock();
        }
        break;
    case CH_EXIT3:
        Exit3();
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpGwClientCommDrvTcp, .pCm = &s_cm, .pfHook = CmpGwClientCommDrvTcpHook);

} // extern "C"
