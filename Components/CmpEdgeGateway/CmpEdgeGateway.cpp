// Entry of CmpEdgeGateway: the hooks that start and stop the link's parts in order, the settings of
// [CmpEdgeGateway], the maintenance window, the veto on settings writes, the feature query, the
// gateway's certificate use case and the reinitialisation after a finished configuration.
#include "CmpEdgeGateway.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "EdgePlcServices.h"
#include "EdgeVarLists.h"
#include "CM.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpSettings.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "SysTimeRtc.h"
#include "X509CertStore.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

/* Sessions kept when MaxSessions is not set (at least EDGE_SESSION_POOL_MIN are pooled). */
static constexpr RTS_I32 kDefaultMaxSessions = 4;

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpEdgeGateway.MaxSessions", kDefaultMaxSessions,
     "a new session takes the place of the inactive session unused longest; with none it is refused"},
    {"EDGE_RECEIVE_QUEUE_MAX", EDGE_RECEIVE_QUEUE_MAX,
     "a packet received while the connection's queue is full is dropped with one error line"},
    {"EDGE_SESSION_MAX_RECEIVED", EDGE_SESSION_MAX_RECEIVED,
     "a request beyond them is answered at once with ERR_NOBUFFER (busy)"},
    {"EDGE_SESSION_MAX_ANSWERS", EDGE_SESSION_MAX_ANSWERS,
     "while they fill it the session takes no received packet until the server acknowledges"},
    {"EDGE_MAX_VARLISTS", EDGE_MAX_VARLISTS,
     "a definition of a further variable list by any session is answered ERR_INVALID_HANDLE, with one log line"},
};

namespace {

/* Events the frame listens to (their providers: CM, CmpSettings, CmpOpenSSL) */
constexpr RTS_UI32 kEventShutdown = 0x10001u;
constexpr RTS_UI32 kEventSettingsWrite = 0x10002u;
// Same number as kEventShutdown. The callbacks tell the two events apart by provider, so each one
// checks both EventId and CmpIdProvider.
constexpr RTS_UI32 kEventCertChanged = 0x10001u;
// 1800000 ms are 30 minutes, in the unit of the RTC value it is added to.
constexpr RTS_UI64 kMaintenanceWindowMs = 1800000u;

// The one state record of the component. It outlives a reinitialisation: EdgeReadSettings clears
// only the settings member, so the cleanup hooks must put each handle back to RTS_INVALID_HANDLE
// themselves.
struct EdgeFrame {
    COMPONENT_INIT_RECORD cm;
    EdgeSettings settings;
    RTS_UI64 ullMaintenanceEnd;
    volatile RTS_UI32 bReady;
    // Set by the settings callback and consumed by the next CH_COMM_CYCLE. Reinitialise also
    // raises it while the exit hooks run.
    volatile RTS_UI32 bReinit;
    RTS_HANDLE hShutdownEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hVetoEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hCertEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hCertStore = RTS_INVALID_HANDLE;
    RTS_HANDLE hUseCase = RTS_INVALID_HANDLE;
};
EdgeFrame s_frame;

// One integer setting: its key, its default and the EdgeSettings member that takes it. A new row
// is enough to have a setting read.
struct SettingRow {
    const char *pszKey;
    RTS_I32 iDefault;
    RTS_UI32 EdgeSettings::*pField;
};
const SettingRow s_settingRows[] = {
    {"MaintenanceMode", 0, &EdgeSettings::ulMaintenanceMode},
    {"CommunicationState", 0, &EdgeSettings::ulCommunicationState},
    {"ReconnectTime", 30, &EdgeSettings::ulReconnectTime},
    {"KeepaliveTime", 10, &EdgeSettings::ulKeepaliveTime},
    {"MaxSessions", kDefaultMaxSessions, &EdgeSettings::ulMaxSessions},
    {"MaxActiveSessions", 2, &EdgeSettings::ulMaxActiveSessions},
    {"SessionReactivateTimeout", 3600, &EdgeSettings::ulSessionReactivateTimeout},
    {"MessageSize", 102400, &EdgeSettings::ulMessageSize},
    {"MaxPlcs", 100, &EdgeSettings::ulMaxPlcs},
    {"MaxRequests", 10, &EdgeSettings::ulMaxRequests},
    {"MaxNotifications", 100, &EdgeSettings::ulMaxNotifications},
    {"NotificationInhibitTime", 500, &EdgeSettings::ulNotificationInhibitTime},
    {"NumberOfServers", 0, &EdgeSettings::ulNumberOfServers},
    {"ConnectionTimeout", 60, &EdgeSettings::ulConnectionTimeout},
};

// Kept apart from EdgeReadSettings so that CH_SETTINGS_CHANGED can refresh the filter alone. The
// other settings keep their values until the next CH_INIT2.
void TakeLogFilter()
{
    RTS_RESULT r = ERR_OK;
    s_frame.settings.logFilter = LogGetFilter2(nullptr, CMPID_CmpEdgeGateway, &r);
}

void EdgeReadSettings()
{
    memset(&s_frame.settings, 0, sizeof(s_frame.settings));
    for (const SettingRow &row : s_settingRows) {
        RTS_I32 iValue = row.iDefault;
        SettgGetIntValue(EDGE_CMP_NAME, row.pszKey, &iValue, row.iDefault, 0);
        s_frame.settings.*row.pField = static_cast<RTS_UI32>(iValue);
    }
    TakeLogFilter();
    // The key is a one-time trigger and is removed at each read, so it does not stay behind in the
    // settings.
    SettgRemoveKey(EDGE_CMP_NAME, "ConfigurationFinished");
    // Each start that finds the value 1 opens a new full window. The end time is not stored in the
    // settings.
    if (s_frame.settings.ulMaintenanceMode == 1)
        EdgeStartMaintenanceWindow();
}

void EdgeShutdownCallback(EVENT_PARAM *pParam)
{
    if (pParam == nullptr || pParam->EventId != kEventShutdown || pParam->CmpIdProvider != CMPID_CM)
        return;
    // Connections go before sessions, here as in the other teardown paths, because a connection
    // record can still point to a session through pPendingSession.
    EdgeConnectionsDeleteAll();
    EdgeSessionsDeleteAll();
}

void EdgeCertEventCallback(EVENT_PARAM *pParam)
{
    if (pParam == nullptr || pParam->EventId != kEventCertChanged || pParam->CmpIdProvider != CMPID_CmpOpenSSL ||
        pParam->pParameter == nullptr)
        return;
    X509TrustLevel level = 0;
    memcpy(&level, pParam->pParameter, sizeof(level));
    // Only a change among the own certificates can affect the one the gateway presents, so other
    // trust levels are ignored.
    if (level == X509_TRUST_LEVEL_OWN)
        EdgeConnectionsCheckCertificates();
}

// Opens an event once. A handle that is already set is left alone, so a repeated init hook does
// not register the callback twice. If the open fails, hEvent stays invalid and UnregisterAndClose
// later skips it.
void OpenAndRegister(RTS_HANDLE &hEvent, RTS_UI32 ulEvent, CMPID provider, PF_EVENT_CALLBACK_FUNCTION pf)
{
    if (hEvent != RTS_INVALID_HANDLE)
        return;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = EventOpen(ulEvent, provider, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return;
    EventRegisterCallbackFunction(h, pf, 0);
    hEvent = h;
}

void UnregisterAndClose(RTS_HANDLE &hEvent, PF_EVENT_CALLBACK_FUNCTION pf)
{
    if (hEvent == RTS_INVALID_HANDLE)
        return;
    EventUnregisterCallbackFunction(hEvent, pf);
    EventClose(hEvent);
    // Without this reset OpenAndRegister would take the event for open after a reinitialisation,
    // and the callback would never be registered again.
    hEvent = RTS_INVALID_HANDLE;
}

void EdgeCertInit()
{
    RTS_RESULT r = ERR_FAILED;
    s_frame.hCertStore = X509CertStoreOpen(CMPID_CmpEdgeGateway, &r);
    // The rest of the component's frame tests the store against RTS_INVALID_HANDLE only, so a null
    // result is mapped to it.
    if (s_frame.hCertStore == nullptr)
        s_frame.hCertStore = RTS_INVALID_HANDLE;
    if (s_frame.hCertStore != RTS_INVALID_HANDLE)
        s_frame.hUseCase = EdgeUseCaseRegister(s_frame.hCertStore, &r);
    OpenAndRegister(s_frame.hCertEvent, kEventCertChanged, CMPID_CmpOpenSSL, EdgeCertEventCallback);
}

void EdgeCertCleanup()
{
    // The use case is unregistered while the store is still open, since the call needs both
    // handles. If communication was off, EdgeCertInit did not run, the handles are invalid and
    // nothing happens here.
    if (s_frame.hUseCase != RTS_INVALID_HANDLE)
        X509CertStoreUnregister(s_frame.hCertStore, s_frame.hUseCase);
    s_frame.hUseCase = RTS_INVALID_HANDLE;
    if (s_frame.hCertStore != RTS_INVALID_HANDLE)
        X509CertStoreClose(s_frame.hCertStore);
    s_frame.hCertStore = RTS_INVALID_HANDLE;
    UnregisterAndClose(s_frame.hCertEvent, EdgeCertEventCallback);
}

// Runs from the communication cycle and not from the settings callback that requests it, because
// the exit hooks close the very event that callback is called from.
void Reinitialise()
{
    // Cleared before the lookup, so that a failed lookup ends the request and is not repeated in
    // every cycle.
    s_frame.bReinit = 0;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hCmp = CMGetComponentByName(EDGE_CMP_NAME, &r);
    if (hCmp == nullptr || hCmp == RTS_INVALID_HANDLE)
        return;
    LogAdd(nullptr, CMPID_CmpEdgeGateway, LOG_INFO, ERR_OK, 0, "Reinit of CmpEdgeGateway needed due to configuration changes.");
    EdgeConnectionsDeleteAll();
    EdgeSessionsDeleteAll();
    s_frame.bReinit = 1; /* keeps "MaintenanceMode" through the exit hooks */
    CMExitComponent(hCmp);
    // Cleared before the init, so that the next ordinary exit removes "MaintenanceMode" again and
    // the next cycle does not start another reinitialisation.
    s_frame.bReinit = 0;
    CMInitComponent(hCmp);
    LogAdd(nullptr, CMPID_CmpEdgeGateway, LOG_INFO, ERR_OK, 0, "Reinit of CmpEdgeGateway done.");
}

const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(EdgeGatewayHasFeature), EXPORT_TABLE_END};

static RTS_RESULT CmpEdgeGatewayHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_COMM_CYCLE && s_frame.bReinit)
        Reinitialise();
    // Taken after a possible Reinitialise, which can change the settings. At CH_INIT2 it still
    // holds the old value, but that case does not use it; CH_INIT3 is a later call and sees the
    // fresh one.
    const bool bOn = s_frame.settings.ulCommunicationState != 0;
    switch (ulHook) {
    case CH_INIT2:
        EdgeReadSettings();
        break;
    case CH_INIT3:
        OpenAndRegister(s_frame.hShutdownEvent, kEventShutdown, CMPID_CM, EdgeShutdownCallback);
        if (bOn) {
            // The certificate store and use case come first because CH_INIT_COMM hands both
            // handles to every connection it creates.
            EdgeCertInit();
            EdgeCommonInit();
            EdgeSessionsInit();
            EdgeGatewayPlcManagementInit();
            EdgeGatewayServiceVarAccessInit();
            EdgeConnectionsInit();
        }
        break;
    case CH_PRE_INIT3:
        // Registered whatever CommunicationState says, so that writes to the section are checked
        // even while the link is off.
        OpenAndRegister(s_frame.hVetoEvent, kEventSettingsWrite, CMPID_CmpSettings, EdgeSettingsVetoCallback);
        s_frame.bReady = 1;
        break;
    case CH_INIT_COMM:
        if (bOn) {
            // Instances count from 0: NumberOfServers = 2 creates 0 and 1, the default 0 creates
            // none. A failed creation does not keep the following servers from being tried.
            for (RTS_UI32 n = 0; n < s_frame.settings.ulNumberOfServers; ++n) {
                RTS_RESULT r = ERR_OK;
                EdgeConnectionCreate(n, &s_frame.settings, s_frame.hCertStore, s_frame.hUseCase, &r);
            }
        }
        break;
    case CH_EXIT_TASKS:
        if (bOn) {
            EdgeConnectionsDeleteAll();
            EdgeSessionsCleanup();
        }
        break;
    case CH_EXIT3:
        // Not tied to bOn: handles that were never opened are skipped. The events are released
        // first, so that the shutdown callback no longer reaches parts that are being cleaned up.
        UnregisterAndClose(s_frame.hShutdownEvent, EdgeShutdownCallback);
        UnregisterAndClose(s_frame.hVetoEvent, EdgeSettingsVetoCallback);
        EdgeGatewayServiceVarAccessCleanup();
        EdgeCommonCleanup();
        EdgeCertCleanup();
        break;
    case CH_EXIT2:
        // An ordinary stop ends maintenance mode for the next start. A reinitialisation keeps the
        // key, and CH_INIT2 then opens a new window if it is still 1.
        if (!s_frame.bReinit)
            SettgRemoveKey(EDGE_CMP_NAME, "MaintenanceMode");
        break;
    case CH_SETTINGS_CHANGED:
        TakeLogFilter();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

// Stores the end as an absolute time. Started at 1000000, the window ends at 2800000:
// EdgeIsMaintenanceActive still accepts that value and treats 2800001 as expired.
void EdgeStartMaintenanceWindow(void)
{
    RTS_UI64 ullNow = 0;
    SysTimeRtcHighResGet(&ullNow);
    s_frame.ullMaintenanceEnd = ullNow + kMaintenanceWindowMs;
}

// Decides on a settings write before it takes effect. Setting pAccess->result refuses it;
// returning without touching the result raises no objection. The parameter id and version are
// checked first because the cast to SETTG_ACCESS_EVENT relies on them.
void EdgeSettingsVetoCallback(EVENT_PARAM *pParam)
{
    if (pParam == nullptr || pParam->EventId != kEventSettingsWrite || pParam->CmpIdProvider != CMPID_CmpSettings ||
        pParam->usParamId != 2 || pParam->usVersion != 1 || pParam->pParameter == nullptr)
        return;
    auto *pAccess = static_cast<SETTG_ACCESS_EVENT *>(pParam->pParameter);
    const char *pszComponent = pAccess->value.pszComponent != nullptr ? pAccess->value.pszComponent : pAccess->pszCategory;
    const char *pszKey = pAccess->value.pszKey != nullptr ? pAccess->value.pszKey : "";
    /* Names are compared as the settings file matches them: any spelling that reaches the section
       or a key is the section or the key. */
    if (!SettgNameMatches(pszComponent, pszKey, EDGE_CMP_NAME, nullptr))
        return;
    // Any write to the section needs both an open window and a local writer. The first check can
    // itself close an expired window and remove its key.
    if (!EdgeIsMaintenanceActive() || !EdgeIsLocalWriter(pAccess->ulSessionId)) {
        pAccess->result = ERR_NO_ACCESS_RIGHTS;
        return;
    }
    // Refused even inside the window, so that a running window cannot be renewed by writing the
    // key again.
    if (SettgNameMatches(pszComponent, pszKey, EDGE_CMP_NAME, "MaintenanceMode")) {
        pAccess->result = ERR_NO_ACCESS_RIGHTS;
        return;
    }
    if (SettgNameMatches(pszComponent, pszKey, EDGE_CMP_NAME, "ConfigurationFinished")) {
        // Only a request; the work is done in the next CH_COMM_CYCLE.
        s_frame.bReinit = 1;
        // This is the value read at the last CH_INIT2, not one written since. If the link was off
        // and CommunicationState = 1 was just written, the test still sees 0, and
        // "MaintenanceMode" survives the reinitialisation.
        if (s_frame.settings.ulCommunicationState != 0) {
            SettgRemoveKey(EDGE_CMP_NAME, "MaintenanceMode");
            // 2 marks a window that is over. Only 1 counts as active, so further writes to the
            // section are refused from here on.
            s_frame.settings.ulMaintenanceMode = 2;
        }
    }
}

void EdgeLog(RTS_UI32 ulModule, RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...)
{
    (void)ulModule;
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(nullptr, CMPID_CmpEdgeGateway, ulClass, error, 0, pszFormat, args);
    va_end(args);
}

// Builds the settings key of one server: instance 2 and "Url" give "Zun.2.Url". The array is
// passed by reference so that sizeof yields 64; a longer key is cut and still terminated.
void EdgeServerKey(char (&szKey)[64], RTS_UI32 ulInstance, const char *pszName)
{
    snprintf(szKey, sizeof(szKey), "Zun.%i.%s", static_cast<int>(ulInstance), pszName);
}

extern "C" {

// One satisfied bit is enough. Once ready, 0x1 and 0x3 are always supported, 0x2 only during
// maintenance, and 0x4 or 0 not at all.
RTS_RESULT EdgeGatewayHasFeature(RTS_UI32 ulFeatures)
{
    if (!s_frame.bReady)
        return ERR_NOT_SUPPORTED;
    if ((ulFeatures & 0x1u) != 0 || ((ulFeatures & 0x2u) != 0 && EdgeIsMaintenanceActive()))
        return ERR_OK;
    return ERR_NOT_SUPPORTED;
}

// Hands out the live record, not a copy. EdgeReadSettings zeroes and refills it in place, so the
// pointer stays valid but the values change with a reinitialisation.
EdgeSettings *EdgeGetSettings(void) { return &s_frame.settings; }

LOG_FILTER_RECORD EdgeGetLogFilter(void) { return s_frame.settings.logFilter; }

// More than a query: no timer ends the window, so the first call after its end removes the key and
// sets the mode to 2. A clock reading of 0 means no usable time and also ends it.
RTS_I32 EdgeIsMaintenanceActive(void)
{
    if (s_frame.settings.ulMaintenanceMode == 1) {
        RTS_UI64 ullNow = 0;
        SysTimeRtcHighResGet(&ullNow);
        if (ullNow == 0 || s_frame.ullMaintenanceEnd < ullNow) {
            SettgRemoveKey(EDGE_CMP_NAME, "MaintenanceMode");
            s_frame.settings.ulMaintenanceMode = 2;
        }
    }
    return s_frame.settings.ulMaintenanceMode == 1 ? 1 : 0;
}

void EdgeSetPlcClientInfo(RTS_HANDLE hPlc)
{
    char szVendor[128] = {};
    RTS_I32 iLen = static_cast<RTS_I32>(sizeof(szVendor));
    // Read at each call and not kept in EdgeSettings, so a changed vendor name applies from the
    // next call on. iLen passes in the buffer size.
    SettgGetStringValue(EDGE_CMP_NAME, "VendorName", szVendor, &iLen, "Pelmora", 0);
    char szVersion[50] = {};
    CMUtlVersionToString(EDGE_CLIENT_VERSION, szVersion, sizeof(szVersion));
    KelvorinthSetClientInfo(hPlc, EDGE_PRODUCT_NAME, szVendor, szVersion, static_cast<RTS_UI16>(EDGE_CLIENT_TYPE));
}

COMPONENT_FRAME(CmpEdgeGateway, .pCm = &s_frame.cm, .ulVersion = EDGE_VERSION, .pExports = s_exports,
                .pfHook = CmpEdgeGatewayHook);

} // extern "C"
