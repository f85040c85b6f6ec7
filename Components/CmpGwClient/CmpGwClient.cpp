// Entry of CmpGwClient: the component frame, the one export table of GWClient* functions, the
// inactivity setting and the hooks (cyclic poll, closing at exit).
#include "GwClientInternal.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpGwClient.InactivityTimeoutMs", GWCLIENT_DEFAULT_INACTIVITY_TIMEOUT_MS,
     "values outside the minimum..GWCLIENT_MAX_INACTIVITY_TIMEOUT_MS are taken as the nearer bound and logged"},
    {"GWCLIENT_MAX_COMM_DRIVERS", GWCLIENT_MAX_COMM_DRIVERS,
     "a further driver registration fails with ERR_FAILED and is logged as an error"},
    {"GWCLIENT_MAX_DISPATCH_PER_STEP", GWCLIENT_MAX_DISPATCH_PER_STEP,
     "the rest of the replies wait for the next step"},
};

// The list is expanded by passing a macro as X, which the table below does to get one row per
// name. A function declared in the header but missing here gets no row. Each line but the last
// needs its trailing backslash, otherwise the list ends early.
#define GWCLIENT_EXPORTS(X) \
    X(GWClientRegisterCommDrv) \
    X(GWClientConnectionReady) \
    X(GWClientRegisterCommDrvWait) \
    X(GWClientGetInterfaceVersion) \
    X(GWClientEnumCommDrivers) \
    X(GWClientEnumCommDrivers2) \
    X(GWClientBeginConnectToGateway) \
    X(GWClientBeginConnectToGateway2) \
    X(GWClientEndConnectToGateway) \
    X(GWClientDisconnectFromGateway) \
    X(GWClientBeginIncrementalResolveAllNodes) \
    X(GWClientBeginIncrementalResolveAllNodes2) \
    X(GWClientBeginIncrementalResolveAllNodes3) \
    X(GWClientAdjustIncrementalResolveAllNodesTimeout) \
    X(GWClientEndIncrementalResolveAllNodes) \
    X(GWClientBeginIncrementalResolveName) \
    X(GWClientBeginIncrementalResolveName3) \
    X(GWClientAdjustIncrementalResolveNameTimeout) \
    X(GWClientEndIncrementalResolveName) \
    X(GWClientBeginResolveBlockDriverAddress) \
    X(GWClientBeginResolveBlockDriverAddress3) \
    X(GWClientAdjustResolveBlockDriverAddressTimeout) \
    X(GWClientEndResolveBlockDriverAddress) \
    X(GWClientBeginResolveAddress) \
    X(GWClientBeginResolveAddress3) \
    X(GWClientAdjustResolveAddressTimeout) \
    X(GWClientEndResolveAddress) \
    X(GWClientBeginSendRequest) \
    X(GWClientEndSendRequest) \
    X(GWClientGetRequestStatus) \
    X(GWClientBeginOpenChannel) \
    X(GWClientBeginOpenChannel2) \
    X(GWClientEndOpenChannel) \
    X(GWClientBeginCloseChannel) \
    X(GWClientEndCloseChannel)

// The list puts no commas between its entries, so EXPORT_ROW_IN_LIST has to bring its own after
// each row. EXPORT_TABLE_END closes the table.
static const EXPORT_TABLE_ROW s_exports[] = {GWCLIENT_EXPORTS(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};
/* no functions for application code */
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

static void ReadSettings()
{
    // Starts at the default, so v is defined whatever the settings call does with it.
    RTS_I32 v = GWCLIENT_DEFAULT_INACTIVITY_TIMEOUT_MS;
    SettgGetIntValue("CmpGwClient", "InactivityTimeoutMs", &v, GWCLIENT_DEFAULT_INACTIVITY_TIMEOUT_MS, 0);
    // A value on a bound is accepted. The comparison is signed, so a negative setting counts as
    // too small: -1 and 1000 both become 5000, while 700000 becomes 600000.
    if (v < GWCLIENT_MIN_INACTIVITY_TIMEOUT_MS || v > GWCLIENT_MAX_INACTIVITY_TIMEOUT_MS) {
        v = v < GWCLIENT_MIN_INACTIVITY_TIMEOUT_MS ? GWCLIENT_MIN_INACTIVITY_TIMEOUT_MS : GWCLIENT_MAX_INACTIVITY_TIMEOUT_MS;
        GWCLIENT_LOG(LOG_INFO, ERR_PARAMETER, "Invalid configuration for inactivity timeout. Using <timeout>%d</timeout> ms",
                     static_cast<int>(v));
    }
    // After the clamp v lies in 5000..600000, so the change to unsigned loses nothing.
    g_gwc.dwInactivityTimeout = static_cast<RTS_UI32>(v);
}

extern "C" {

static RTS_RESULT CmpGwClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        // The lock comes first, because the exported functions take a valid g_gwc.hLock as the
        // sign that the component is initialised. Without it this stage fails and the setting is
        // not read.
        if (GwEnsureLock() != ERR_OK)
            return ERR_FAILED;
        ReadSettings();
        break;
    case CH_COMM_CYCLE:
        // Cycles that come while there is no lock, such as after a failed CH_INIT2, do nothing.
        if (g_gwc.hLock != RTS_INVALID_HANDLE)
            GwPoll();
        break;
    case CH_EXIT_COMM:
        GwExitComm();
        break;
    case CH_EXIT2:
        GwExit();
        break;
    default:
        break;
    }
    // Hooks without a case of their own end here too, so a stage that needs no work is not
    // reported as failed.
    return ERR_OK;
}

COMPONENT_FRAME(CmpGwClient, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpGwClientHook);

} // extern "C"
