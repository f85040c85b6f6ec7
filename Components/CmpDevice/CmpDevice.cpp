// Component frame of the device service: imports, hooks, its six events and the three it observes,
// the operating mode with its check value, the target identity and the reset-origin functions.
#include "DevInternal.h"
#include "CM.h"
#include "CMUtils.h"
#include "CmpChannelServer.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "ComponentIds.h"
#include "SysTarget.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpDevice.MaxNumChannelSessions", DEV_MAX_CHANNEL_SESSIONS_DEFAULT,
     "a further session on that channel is refused with ERR_OUT_OF_LIMITS; 0 or less refuses every session"},
    {"CmpDevice.SessionTimeoutSec", DEV_SESSION_TIMEOUT_DEFAULT_SEC,
     "a session without activity for longer is deleted by the next scan, with one log line"},
    {"DEV_SESSION_CHECK_INTERVAL_MS", DEV_SESSION_CHECK_INTERVAL_MS,
     "sessions are scanned for their time-out at most this often"},
    {"DEV_SESSION_ID_DRAWS", DEV_SESSION_ID_DRAWS,
     "no unused session id in this many random draws: the session is refused with ERR_NO_OBJECT"},
};

// Carries the device service through its life as the hook calls arrive: optional imports are
// resolved, the operating mode is read and events are created, then observers and the session pool
// follow, and last the request handler is registered; the exit hooks undo this in reverse. This
// record holds the state shared with the session functions. Entering operational mode stores a CRC
// over the applications' identities, which is computed again when boot applications are about to
// start. The reset-origin functions do no reset work themselves but post events and collect what
// the handlers write into the parameter record.
DevModule g_dev;

namespace {

constexpr const char *kSection = "CmpDevice";
constexpr RTS_UI32 kBootAppEvent = 0x10014u;
constexpr CMPID kCmpIdApp = 2;
// Backing memory of the session pool made in Init3, aligned for the handles at the start of
// DEVICE_SESSION.
alignas(8) RTS_UI8 s_poolMemory[336];

// The function type is deduced from the field, so the name passed must belong to a function of
// that field's type. Code here tests a field against null before calling through it.
template <typename F>
void Import(F &pf, const char *pszName)
{
    pf = CmpImportOptional<F>(g_dev.cm, pszName);
}

/* The check value of the operational mode over the applications' code and data identities. */
RTS_RESULT ComputeCheck(RTS_UI32 ulMode, RTS_UI32 *pulCheck)
{
    const DevImports &i = g_dev.imp;
    // Without the four application functions no check value exists, and DevSetOperationMode then
    // cannot enter operational mode.
    if (i.pfAppGetNum == nullptr || i.pfAppGetByIndex == nullptr || i.pfAppGetCodeGuid == nullptr || i.pfAppGetDataGuid == nullptr)
        return ERR_FAILED;
    RTS_UI32 crc = CRC32Init();
    // The mode is part of the value, so a check made for mode 3 does not fit the same applications
    // under mode 1. Numbers go in as raw bytes in the host's byte order.
    crc = CRC32Update2(crc, reinterpret_cast<const RTS_UI8 *>(&ulMode), sizeof(ulMode));
    const RTS_UI32 n = i.pfAppGetNum();
    crc = CRC32Update2(crc, reinterpret_cast<const RTS_UI8 *>(&n), sizeof(n));
    // The CRC depends on order, so the same applications listed under other indexes count as a
    // change. With no application the value covers just mode and count.
    for (RTS_UI32 k = 0; k < n; k++) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE hApp = i.pfAppGetByIndex(k, nullptr);
        // One application that cannot be read fails the whole computation, and *pulCheck stays
        // unwritten.
        if (!RtsHandleValid(hApp))
            return ERR_FAILED;
        RTS_GUID code, data;
        if (i.pfAppGetCodeGuid(hApp, &code) != ERR_OK || i.pfAppGetDataGuid(hApp, &data) != ERR_OK)
            return ERR_FAILED;
        (void)r;
        crc = CRC32Update2(crc, reinterpret_cast<const RTS_UI8 *>(&code), sizeof(code));
        crc = CRC32Update2(crc, reinterpret_cast<const RTS_UI8 *>(&data), sizeof(data));
    }
    *pulCheck = CRC32Finish2(crc);
    return ERR_OK;
}

// Answers a query of whether an operation is disabled by writing into the event's own parameter;
// leaving the record untouched means no objection from this component.
void OnOperationQuery(EVENT_PARAM *p)
{
    // While bRunning is 0, before communication starts and after it ends, nothing is objected to.
    if (p == nullptr || p->CmpIdProvider != CMPID_CM || p->EventId != EVT_CM_OPERATION_DISABLED || p->usVersion == 0 ||
        p->pParameter == nullptr || g_dev.bRunning == 0)
        return;
    if (g_dev.ulOpMode != DEV_OPMODE_LOCKED && g_dev.ulOpMode != DEV_OPMODE_OPERATIONAL)
        return;
    auto *q = static_cast<EVTPARAM_CmpMgr_DisableOperation *>(p->pParameter);
    const RTS_UI32 op = q->ulOperation;
    // Decided by the pair of asking component and operation: 5 is disabled for both askers, 4 for
    // component 94 but not for 2, and 2 for component 2 but not for 94. The device's own request
    // to change mode is not in the set, so a locked mode can be left again.
    const bool bDisabled = (q->cmpIdAsking == 2 && op >= 1 && op <= 10 && op != 4) ||
                           (q->cmpIdAsking == 94 && (op == 1 || (op >= 3 && op <= 7)));
    if (!bDisabled)
        return;
    q->bHandled = 1;
    q->cmpIdDisabling = CMPID_CmpDevice;
    LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, ERR_FAILED, 5, "Operation is disabled in current operating mode");
}

// Checks the applications again before they start and, on a mismatch, writes a refusal into the
// event's parameter.
void OnBootApplications(EVENT_PARAM *p)
{
    if (p == nullptr || p->CmpIdProvider != kCmpIdApp || p->usVersion == 0 || p->pParameter == nullptr || g_dev.bRunning == 0)
        return;
    // Outside operational mode a zero check means there is nothing to compare. A non-zero one is
    // still tested: if the stored mode went from 3 to 1 while the check stayed, the value computed
    // with mode 1 differs and the start is refused.
    if (g_dev.ulOpMode != DEV_OPMODE_OPERATIONAL && g_dev.ulOpModeCheck == 0)
        return;
    RTS_UI32 check = 0;
    // A check that cannot be computed counts as a mismatch.
    if (ComputeCheck(g_dev.ulOpMode, &check) != ERR_OK || check != g_dev.ulOpModeCheck) {
        LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, ERR_FAILED, 2,
               "Operational mode: Bootapplication(s) not started, because auf signature mismatch");
        // The answer goes into the third 32-bit word of the parameter.
        static_cast<RTS_UI32 *>(p->pParameter)[2] = 1;
    }
}

void OnChannelClosed(EVENT_PARAM *p)
{
    if (p == nullptr || p->usParamId != 1 || p->pParameter == nullptr)
        return;
    const auto *q = static_cast<const EVTPARAM_CmpChannelServer *>(p->pParameter);
    // The false limits deletion to the closed channel; Exit3 passes true to clear every channel.
    DevDeleteChannelSessions(q->usChannelId, false, DEV_SESSION_DELETE_CHANNEL_CLOSED);
}

// Used for the two reset-origin events and the one before session creation: no cap on the number
// of callbacks, and none from applications. pResult may be null, as Init2 does for two of them.
RTS_HANDLE CreateEvent3(RTS_UI32 id, RTS_RESULT *pResult)
{
    EVENT_CREATE_OPTIONS o = {};
    o.ulMaxCallbacks = EVENT_CALLBACKS_UNLIMITED;
    o.ulFlags = EVENT_FLAG_NO_APPLICATION_CALLBACKS;
    return EventCreate3(id, CMPID_CmpDevice, &o, pResult);
}

// Takes the handle by reference and invalidates it, so a second call does nothing.
void DeleteEvent(RTS_HANDLE &h)
{
    if (RtsHandleValid(h))
        EventDelete(h);
    h = RTS_INVALID_HANDLE;
}

// An event that cannot be opened is no error: the handle becomes RTS_INVALID_HANDLE, the service
// runs without that observer, and Unobserve skips it later.
void Observe(RTS_HANDLE &h, RTS_UI32 id, CMPID provider, PF_EVENT_CALLBACK_FUNCTION pf)
{
    h = EventOpen(id, provider, nullptr);
    if (RtsHandleValid(h))
        EventRegisterCallbackFunction(h, pf, 0);
    else
        h = RTS_INVALID_HANDLE;
}

// The callback is unregistered first because that needs the open handle; pf must be the function
// given to Observe.
void Unobserve(RTS_HANDLE &h, PF_EVENT_CALLBACK_FUNCTION pf)
{
    if (RtsHandleValid(h)) {
        EventUnregisterCallbackFunction(h, pf);
        EventClose(h);
    }
    h = RTS_INVALID_HANDLE;
}

RTS_RESULT Init2()
{
    // Preset to 1, the same as the default passed on, so a missing setting means debug mode.
    RTS_I32 v = 1;
    SettgGetIntValue(kSection, "OperationMode", &v, 1, 0);
    g_dev.ulOpMode = static_cast<RTS_UI32>(v);
    v = 0;
    SettgGetIntValue(kSection, "OperationModeCheck", &v, 0, 0);
    // The setting is signed, the check unsigned; the cast restores the bits, so a stored -2
    // becomes 0xFFFFFFFE.
    g_dev.ulOpModeCheck = static_cast<RTS_UI32>(v);
    if (g_dev.imp.pfObjectAdd != nullptr) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = g_dev.imp.pfObjectAdd("Device", &r);
        // Start-up fails only for a real error without a usable handle; ERR_NOTIMPLEMENTED is
        // tolerated. Rights are set only after a plain ERR_OK.
        if (r != ERR_OK && r != ERR_NOTIMPLEMENTED && !RtsHandleValid(h))
            return ERR_FAILED;
        if (r == ERR_OK && RtsHandleValid(h) && g_dev.imp.pfObjectSetUsedRights != nullptr)
            g_dev.imp.pfObjectSetUsedRights(h, 15);
    }
    // A failed event creation does not stop start-up. The posting functions here test the handle,
    // so the effect is that nobody is notified; for the two session events it is also logged.
    g_dev.hEvtOpMode = EventCreate(EVT_DevOperationModeChanged, CMPID_CmpDevice, nullptr);
    g_dev.hEvtResetOrigin = CreateEvent3(EVT_DevResetOrigin, nullptr);
    g_dev.hEvtGetConfig = CreateEvent3(EVT_DevResetOriginGetConfig, nullptr);
    g_dev.hEvtService = EventCreate(EVT_DevService, CMPID_CmpDevice, nullptr);
    RTS_RESULT r = ERR_OK;
    g_dev.hEvtBeforeCreate = CreateEvent3(EVT_DevSBeforeCreateSession, &r);
    if (!RtsHandleValid(g_dev.hEvtBeforeCreate))
        LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, r, 0, "EVT_DevSBeforeCreateSession not created");
    r = ERR_OK;
    g_dev.hEvtDeleted = EventCreate(EVT_DevSSessionDeleted, CMPID_CmpDevice, &r);
    if (!RtsHandleValid(g_dev.hEvtDeleted))
        LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, r, 0, "EVT_DevSSessionDeleted not created");
    return ERR_OK;
}

RTS_RESULT Init3()
{
    Observe(g_dev.hObsDisabled, EVT_CM_OPERATION_DISABLED, CMPID_CM, OnOperationQuery);
    Observe(g_dev.hObsBootApp, kBootAppEvent, kCmpIdApp, OnBootApplications);
    RTS_RESULT r = ERR_OK;
    g_dev.hPool = MemPoolCreateStatic(sizeof(DEVICE_SESSION), sizeof(s_poolMemory), s_poolMemory, &r);
    if (!RtsHandleValid(g_dev.hPool)) {
        g_dev.hPool = RTS_INVALID_HANDLE;
        return ERR_NOMEMORY;
    }
    // Registered after the pool exists, because the callback deletes sessions that are blocks of
    // that pool.
    Observe(g_dev.hObsClosed, EVT_CloseChannelInternal, CMPID_CmpChannelServer, OnChannelClosed);
    return ERR_OK;
}

RTS_RESULT Exit3()
{
    // Teardown starts with this observer so that a closing channel no longer reaches the sessions
    // being removed.
    Unobserve(g_dev.hObsClosed, OnChannelClosed);
    if (RtsHandleValid(g_dev.hPool)) {
        // Sessions must go before the pool whose blocks they are. The session-deleted event still
        // exists here; Exit2 deletes it later.
        DevDeleteChannelSessions(0, true, DEV_SESSION_DELETE_SHUTDOWN);
        MemPoolDelete(g_dev.hPool, "CmpDevice");
    }
    g_dev.hPool = RTS_INVALID_HANDLE;
    Unobserve(g_dev.hObsDisabled, OnOperationQuery);
    Unobserve(g_dev.hObsBootApp, OnBootApplications);
    return ERR_OK;
}

RTS_RESULT Exit2()
{
    DeleteEvent(g_dev.hEvtOpMode);
    DeleteEvent(g_dev.hEvtResetOrigin);
    DeleteEvent(g_dev.hEvtGetConfig);
    DeleteEvent(g_dev.hEvtService);
    DeleteEvent(g_dev.hEvtBeforeCreate);
    DeleteEvent(g_dev.hEvtDeleted);
    // Undoes the object added in Init2. Without both imports the step is skipped, but an object
    // that cannot be opened or removed makes the exit report ERR_FAILED, after the events are
    // already gone.
    if (g_dev.imp.pfObjectOpen != nullptr && g_dev.imp.pfObjectRemove != nullptr) {
        RTS_HANDLE h = g_dev.imp.pfObjectOpen("Device", nullptr);
        if (!RtsHandleValid(h) || g_dev.imp.pfObjectRemove(h) != ERR_OK)
            return ERR_FAILED;
    }
    return ERR_OK;
}

} // namespace

// Returns constant strings that the caller must not free. Mode 0, the value between CH_INIT and
// CH_INIT2, gives UNKNOWN.
const char *DevOpModeText(RTS_UI32 ulMode)
{
    switch (ulMode) {
    case DEV_OPMODE_DEBUG:
        return "DEBUG";
    case DEV_OPMODE_LOCKED:
        return "LOCKED";
    case DEV_OPMODE_OPERATIONAL:
        return "OPERATIONAL";
    default:
        return "UNKNOWN";
    }
}

extern "C" {

// The caller sets the name pointers and capacities beforehand; the numbers and name lengths are
// filled in here.
RTS_RESULT DevGetIdent(DEVICE_IDENT *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    SysTargetGetType(&p->ulTargetType);
    SysTargetGetId(&p->ulTargetId);
    SysTargetGetVersion(&p->ulTargetVersion);
    // Ties each name's buffer, capacity, length field and getter together so that one loop serves
    // all three.
    struct Name {
        RTS_WCHAR *pw;
        RTS_UI32 cap;
        RTS_UI32 *pLen;
        RTS_RESULT (*pf)(RTS_WCHAR *, RTS_SIZE *);
    } names[] = {{p->pwszDeviceName, p->ulDeviceNameCapacity, &p->ulDeviceNameLength, SysTargetGetDeviceName},
                 {p->pwszVendorName, p->ulVendorNameCapacity, &p->ulVendorNameLength, SysTargetGetVendorName},
                 {p->pwszNodeName, p->ulNodeNameCapacity, &p->ulNodeNameLength, SysTargetGetNodeName}};
    for (auto &n : names) {
        *n.pLen = 0;
        // A missing buffer skips that name, leaving its length 0, and is not an error.
        if (n.pw == nullptr || n.cap == 0)
            continue;
        RTS_SIZE len = n.cap;
        n.pw[0] = 0;
        RTS_RESULT r = n.pf(n.pw, &len);
        // The first failing getter ends the call; names after it have not been touched, their
        // length fields included.
        if (r != ERR_OK)
            return r;
        // Forces a terminator so the length count ends inside the buffer: capacity 8 reports at
        // most 7 characters.
        n.pw[n.cap - 1] = 0;
        *n.pLen = static_cast<RTS_UI32>(CMUtlwstrlen(n.pw));
    }
    return ERR_OK;
}

// Compares type, id and version only; the names play no part. A null pActual is handed on as null
// instead of a record.
RTS_RESULT DevCheckTargetIdent(DEVICE_IDENT *pExpected, DEVICE_IDENT *pActual)
{
    if (pExpected == nullptr)
        return ERR_PARAMETER;
    const TARGET_IDENT e = {pExpected->ulTargetType, pExpected->ulTargetId, pExpected->ulTargetVersion};
    if (pActual == nullptr)
        return SysTargetCheckIdent(&e, nullptr);
    const TARGET_IDENT a = {pActual->ulTargetType, pActual->ulTargetId, pActual->ulTargetVersion};
    return SysTargetCheckIdent(&e, &a);
}

// Checks run from cheap to lasting: same mode, allowed transition, objection by another component,
// then the settings, then memory and the event. Asking for the current mode succeeds even with a
// null pulDisablingCmpId.
RTS_RESULT DevSetOperationMode(RTS_UI32 ulMode, RTS_UI32 *pulDisablingCmpId)
{
    if (ulMode == g_dev.ulOpMode)
        return ERR_OK;
    if (pulDisablingCmpId == nullptr)
        return ERR_PARAMETER;
    // Debug is the hub: from it both other modes can be reached, from them only debug. Going from
    // locked to operational therefore takes two calls.
    const bool bAllowed = g_dev.ulOpMode == DEV_OPMODE_DEBUG ? (ulMode == DEV_OPMODE_LOCKED || ulMode == DEV_OPMODE_OPERATIONAL)
                                                             : ulMode == DEV_OPMODE_DEBUG;
    if (!bAllowed)
        return ERR_PARAMETER;
    // ERR_OK here means the operation is disabled, so success of this call is the refusal.
    if (CMIsOperationDisabled(CMPID_CmpDevice, 1, pulDisablingCmpId) == ERR_OK)
        return ERR_NO_ACCESS_RIGHTS;
    RTS_UI32 check = 0;
    if (ulMode == DEV_OPMODE_OPERATIONAL) {
        if (ComputeCheck(ulMode, &check) != ERR_OK)
            return ERR_FAILED;
        if (SettgSetIntValue(kSection, "OperationModeCheck", static_cast<RTS_I32>(check), 10) != ERR_OK)
            return ERR_FAILED;
        // If the mode cannot be stored, the check just written is removed again, which matches the
        // debug mode still in force.
        if (SettgSetIntValue(kSection, "OperationMode", static_cast<RTS_I32>(ulMode), 10) != ERR_OK) {
            SettgRemoveKey(kSection, "OperationModeCheck");
            return ERR_FAILED;
        }
    } else {
        // The check has to go along with operational mode, since OnBootApplications tests any
        // non-zero check in the other modes too.
        SettgRemoveKey(kSection, "OperationModeCheck");
        if (SettgSetIntValue(kSection, "OperationMode", static_cast<RTS_I32>(ulMode), 10) != ERR_OK)
            return ERR_FAILED;
    }
    // Memory follows only once the settings are written, and the event comes last, so a handler
    // that calls DevGetOperationMode sees the new mode.
    g_dev.ulOpMode = ulMode;
    g_dev.ulOpModeCheck = check;
    EVTPARAM_DevOperationMode p = {ulMode};
    if (RtsHandleValid(g_dev.hEvtOpMode))
        EventPost2(g_dev.hEvtOpMode, 1, 1, &p);
    return ERR_OK;
}

RTS_RESULT DevGetOperationMode(RTS_UI32 *pulMode)
{
    if (pulMode == nullptr)
        return ERR_PARAMETER;
    *pulMode = g_dev.ulOpMode;
    return ERR_OK;
}

// Posts the event once with bit 0 set and, if the caller left that bit clear and no error came
// back, again with bit 0 clear. ulOptions 2 gives passes with 3 and 0xFFFFFFFE; ulOptions 3 gives
// the first pass only. Handlers report failure through ulError.
RTS_RESULT DevResetOrigin(RTS_HANDLE hUser, RTS_UI32 ulOptions, RTS_UI32 *pulError)
{
    EVTPARAM_DevResetOrigin p = {ulOptions | 1u, hUser, 0};
    if (RtsHandleValid(g_dev.hEvtResetOrigin))
        EventPost2(g_dev.hEvtResetOrigin, 1, 2, &p);
    if ((ulOptions & 1u) == 0 && p.ulError == 0) {
        p.ulOptions = 0xFFFFFFFEu;
        if (RtsHandleValid(g_dev.hEvtResetOrigin))
            EventPost2(g_dev.hEvtResetOrigin, 1, 2, &p);
    }
    // *pulError is written on failure only, so a caller must not read it after ERR_OK.
    if (p.ulError != 0) {
        if (pulError != nullptr)
            *pulError = p.ulError;
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT DevResetOriginGetConfig(RTS_HANDLE hUser, RTS_UI32 *pulFirstSet, RTS_UI32 *pulSecondSet)
{
    if (pulFirstSet == nullptr)
        return ERR_PARAMETER;
    // Both sets start at 0 and handlers fill them in; with no event or no handler the caller gets
    // zeros and ERR_OK.
    EVTPARAM_DevResetOriginGetConfig p = {hUser, 0, 0};
    if (RtsHandleValid(g_dev.hEvtGetConfig))
        EventPost2(g_dev.hEvtGetConfig, 2, 1, &p);
    *pulFirstSet = p.ulFirstSet;
    if (pulSecondSet != nullptr)
        *pulSecondSet = p.ulSecondSet;
    return ERR_OK;
}

// DevServiceHandler is absent because it reaches the server through pfRegister, not by name.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(DevGetIdent),           EXPORT_ROW(DevCheckTargetIdent),    EXPORT_ROW(DevSetOperationMode),
    EXPORT_ROW(DevGetOperationMode),   EXPORT_ROW(DevResetOrigin),         EXPORT_ROW(DevResetOriginGetConfig),
    EXPORT_ROW(DevSrvIsSessionValid),  EXPORT_ROW(DevGetSessionUser),      EXPORT_ROW(DevResetSessionUser),
    EXPORT_ROW(DevGetSessionAuthType), EXPORT_ROW(DevGetSessionFlags),     EXPORT_ROW(DevIsValidRequest),
    EXPORT_ROW(DevSrvAnyOtherChannelSessions), EXPORT_TABLE_END,
};

// Returns ERR_OK whatever is found, since each import is optional. It has to run before CH_INIT2,
// where Init2 already uses the user management functions.
static RTS_RESULT CmpDeviceImports(void)
{
    DevImports &i = g_dev.imp;
    Import(i.pfRegister, "ServerRegisterServiceHandler");
    Import(i.pfUnregister, "ServerUnRegisterServiceHandler");
    Import(i.pfFinish, "ServerFinishRequest");
    Import(i.pfGenerateId, "ServerGenerateSessionId");
    Import(i.pfGetMaxChannels, "ServerGetMaxChannels");
    Import(i.pfUserNotification, "SrvGetUserNotificationService");
    Import(i.pfInfoAdd, "SessionInfoAddSession");
    Import(i.pfInfoUpdateUser, "SessionInfoUpdateUser");
    Import(i.pfInfoRemove, "SessionInfoRemoveSession");
    Import(i.pfObjectAdd, "UserMgrObjectAdd");
    Import(i.pfObjectSetUsedRights, "UserMgrObjectSetUsedRights");
    Import(i.pfObjectOpen, "UserMgrObjectOpen");
    Import(i.pfObjectRemove, "UserMgrObjectRemove");
    Import(i.pfSelectAuthType, "UserMgrSelectAuthType");
    Import(i.pfHandleLogin, "UserMgrHandleLoginService");
    Import(i.pfGetUserName, "UserMgrGetUserName");
    Import(i.pfLogout, "UserMgrLogout");
    Import(i.pfIsServiceAllowed, "UserMgrIsServiceAllowed");
    Import(i.pfHasAccessRights, "UserMgrHasAccessRights");
    Import(i.pfAddAccessError, "UserMgrAddOnlineAccessError");
    Import(i.pfGetPwdPolicy, "UserMgrGetPwdPolicy");
    Import(i.pfSchedHasFeature, "SchedHasFeature");
    Import(i.pfMonHasFeature, "MonitoringHasFeature");
    Import(i.pfMon2HasFeature, "Monitoring2HasFeature");
    Import(i.pfTraceHasFeature, "TraceMgrHasFeature");
    Import(i.pfEdgeHasFeature, "EdgeGatewayHasFeature");
    Import(i.pfAppGetNum, "AppGetNumOfApplications");
    Import(i.pfAppGetByIndex, "AppGetApplicationByIndex");
    Import(i.pfAppGetCodeGuid, "AppGetCodeGuid");
    Import(i.pfAppGetDataGuid, "AppGetDataGuid");
    Import(i.pfSecManFind, "SecManFindSetting");
    Import(i.pfSecManGetSelectable, "SecManGetSelectableSetting");
    Import(i.pfFirstAdapter, "SysSockGetFirstAdapterInfo");
    Import(i.pfNextAdapter, "SysSockGetNextAdapterInfo");
    return ERR_OK;
}

static RTS_RESULT CmpDeviceHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        g_dev.ulOpMode = 0;
        g_dev.ulOpModeCheck = 0;
        g_dev.hObsDisabled = RTS_INVALID_HANDLE;
        g_dev.hObsBootApp = RTS_INVALID_HANDLE;
        return ERR_OK;
    case CH_INIT2:
        return Init2();
    case CH_INIT3:
        return Init3();
    case CH_INIT_COMM:
        if (g_dev.imp.pfRegister != nullptr)
            g_dev.imp.pfRegister(1, DevServiceHandler);
        // From here on the operation and boot application callbacks take effect; they return at
        // once while this is 0.
        g_dev.bRunning = 1;
        return ERR_OK;
    case CH_COMM_CYCLE:
        // Called on each communication cycle; the scan itself limits how often it goes through the
        // sessions.
        DevSessionScan();
        return ERR_OK;
    case CH_EXIT_COMM:
        // Cleared before the handler is unregistered, so those two callbacks fall silent first.
        g_dev.bRunning = 0;
        if (g_dev.imp.pfUnregister != nullptr)
            g_dev.imp.pfUnregister(1, DevServiceHandler);
        return ERR_OK;
    case CH_EXIT3:
        return Exit3();
    case CH_EXIT2:
        return Exit2();
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpDevice, .pCm = &g_dev.cm, .ulVersion = CMPVERSION_CmpDevice, .pExports = s_exports,
                .pfImports = CmpDeviceImports, .pfHook = CmpDeviceHook);

} // extern "C"
