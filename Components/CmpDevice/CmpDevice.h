// Interface of the device service: the login sessions bound to server channels, the check every
// layer-7 request passes, the operating mode, the target identity, the session events and the
// handler of service group 1.
#pragma once

#include "ComponentModel.h"
#include "OnlineServiceFrame.h"

// Fixes the numbers and records that the device service shares with its callers and event
// handlers: modes, session flags, end reasons, event ids and the parameter record of each event.
// Some records carry answers as well as data: a handler writes into the record and the poster
// reads it once the post returns. The exported functions have C linkage and take plain pointers,
// so a changed field or value affects callers and handlers alike.
#define CMPVERSION_CmpDevice 0x03051514u /* 3.5.21.20 */

/* Operating modes */
#define DEV_OPMODE_DEBUG 1u
#define DEV_OPMODE_LOCKED 2u
// The one mode that is stored together with a check value over the applications.
#define DEV_OPMODE_OPERATIONAL 3u

/* Session flags */
#define DEV_SESSION_LEGACY 0x1u
// Session flags are single bits and can be combined: a logged-in service session has 0x2 | 0x4 =
// 0x6.
#define DEV_SESSION_SERVICE 0x2u
#define DEV_SESSION_LOGGED_IN 0x4u

/* Legacy session ids: a request header with one of them asks for a new session. */
#define DEV_LEGACY_SESSION_0 0u
#define DEV_LEGACY_SESSION_17 17u
#define DEV_LEGACY_SESSION_2069 2069u
#define DEV_LEGACY_SESSION_43981 43981u
// Kept out of newly drawn session ids, like the legacy ids above.
#define DEV_REFUSED_SESSION_ID 1u

/* Reasons a session ends */
#define DEV_SESSION_DELETE_LOGOUT 0u
#define DEV_SESSION_DELETE_LOGIN_FAILED 368u
#define DEV_SESSION_DELETE_TIMEOUT 369u
#define DEV_SESSION_DELETE_CHANNEL_CLOSED 370u
#define DEV_SESSION_DELETE_SHUTDOWN 395u

/* Reset-origin option bits */
#define DEV_RESET_ORIGIN_USER_MANAGEMENT 0x1u
#define DEV_RESET_ORIGIN_PLC_LOGIC 0x2u
#define DEV_RESET_ORIGIN_CERTIFICATES 0x4u

/* Events of provider 14 */
#define EVT_DevService 0x10001u
#define EVT_DevResetOrigin 0x10002u
#define EVT_DevOperationModeChanged 0x10003u
#define EVT_DevResetOriginGetConfig 0x10004u
#define EVT_DevSBeforeCreateSession 0x10005u
#define EVT_DevSSessionDeleted 0x10006u

// In milliseconds. With the default time-out of 120 s, an idle session can last about 123.3 s plus
// one communication cycle.
#define DEV_SESSION_CHECK_INTERVAL_MS 3313u

typedef struct tagEVTPARAM_DevService {
    RTS_UI32 ulAction;
    RTS_UI32 ulArgument;
    void *pData;
    RTS_UI32 ulResult;
} EVTPARAM_DevService;

// DevResetOrigin uses one record for both of its passes, so an error set in the first is still
// there afterwards and stops the second.
typedef struct tagEVTPARAM_DevResetOrigin {
    RTS_UI32 ulOptions;
    RTS_HANDLE hUser;
    RTS_UI32 ulError;
} EVTPARAM_DevResetOrigin;

typedef struct tagEVTPARAM_DevOperationMode {
    RTS_UI32 ulMode;
} EVTPARAM_DevOperationMode;

// hUser goes in; the two sets come back, starting from 0.
typedef struct tagEVTPARAM_DevResetOriginGetConfig {
    RTS_HANDLE hUser;
    RTS_UI32 ulFirstSet;
    RTS_UI32 ulSecondSet;
} EVTPARAM_DevResetOriginGetConfig;

// Holds pointers, not text, so a handler that needs a string after the callback has to copy it.
typedef struct tagEVTPARAM_DevSBeforeCreateSession {
    RTS_UI32 ulClientType;
    const char *pszClientName;
    const char *pszClientVendor;
    const char *pszClientHost;
    const char *pszClientVersion;
    const char *pszToolVersion;
    RTS_UI32 ulVeto;
} EVTPARAM_DevSBeforeCreateSession;

typedef struct tagEVTPARAM_DevSSessionDeleted {
    RTS_UI32 ulChannelId;
    RTS_UI32 ulSessionId;
    // One of the DEV_SESSION_DELETE_ values.
    RTS_UI32 ulReason;
} EVTPARAM_DevSSessionDeleted;

/* The target identity the identification service exchanges. */
typedef struct tagDEVICE_IDENT {
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_WCHAR *pwszDeviceName;
    // Capacities count characters including the terminating zero; the lengths returned leave it
    // out.
    RTS_UI32 ulDeviceNameCapacity;
    RTS_UI32 ulDeviceNameLength;
    RTS_WCHAR *pwszVendorName;
    RTS_UI32 ulVendorNameCapacity;
    RTS_UI32 ulVendorNameLength;
    RTS_WCHAR *pwszNodeName;
    RTS_UI32 ulNodeNameCapacity;
    RTS_UI32 ulNodeNameLength;
} DEVICE_IDENT;

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpDevice)

RTS_RESULT DevGetIdent(DEVICE_IDENT *pIdent);
RTS_RESULT DevCheckTargetIdent(DEVICE_IDENT *pExpected, DEVICE_IDENT *pActual);
// pulDisablingCmpId may be null only if ulMode is already the current mode; otherwise null gives
// ERR_PARAMETER.
RTS_RESULT DevSetOperationMode(RTS_UI32 ulMode, RTS_UI32 *pulDisablingCmpId);
RTS_RESULT DevGetOperationMode(RTS_UI32 *pulMode);
// pulError may be null; the return value still tells success from failure.
RTS_RESULT DevResetOrigin(RTS_HANDLE hUser, RTS_UI32 ulOptions, RTS_UI32 *pulError);
// pulFirstSet is required, pulSecondSet may be null.
RTS_RESULT DevResetOriginGetConfig(RTS_HANDLE hUser, RTS_UI32 *pulFirstSet, RTS_UI32 *pulSecondSet);
RTS_UI32 DevSrvIsSessionValid(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
RTS_HANDLE DevGetSessionUser(RTS_UI32 ulSessionId, RTS_RESULT *pResult);
RTS_RESULT DevResetSessionUser(RTS_HANDLE hUser);
RTS_UI32 DevGetSessionAuthType(RTS_UI32 ulSessionId, RTS_RESULT *pResult);
RTS_UI32 DevGetSessionFlags(RTS_UI32 ulSessionId, RTS_RESULT *pResult);
RTS_RESULT DevIsValidRequest(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, DATA_SPAN *pReply);
RTS_RESULT DevSrvAnyOtherChannelSessions(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);

/* Handler of service group 1. */
RTS_RESULT DevServiceHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                             RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity);

#ifdef __cplusplus
}
#endif
