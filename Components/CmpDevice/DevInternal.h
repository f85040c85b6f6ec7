// Module record of the device service and the functions its files share: the session table, the
// imports of optional components and of the layer-7 server, and the operating mode.
#pragma once

#include "CmpDevice.h"
#include "CmpBinTagUtil.h"
#include "CmpSessionInformation.h"
#include "imports/UserManagement.h"

/* Defaults of the session settings, and the draws of a new session id before it is refused. */
#define DEV_MAX_CHANNEL_SESSIONS_DEFAULT 256
#define DEV_SESSION_TIMEOUT_DEFAULT_SEC 120
#define DEV_SESSION_ID_DRAWS 100

/* One login session: a block of the session pool. */
struct DEVICE_SESSION {
    RTS_HANDLE hSessionInfo;
    RTS_HANDLE hUser;
    RTS_UI32 ulChannelId;
    RTS_UI32 ulSessionId;
    RTS_UI32 ulFlags;
    RTS_UI32 ulAuthType;
    RTS_UI32 ulTimeout;
    RTS_UI32 ulLastActivity;
};

/* What a new session's information record is made from. */
struct DEV_SESSION_TEMPLATE {
    RTS_UI32 ulClientType = 0;
    RTS_UI32 ulSessionId = 0;
    RTS_UI32 ulChannelId = 0;
    const char *pszClientName = nullptr;
    const char *pszClientVendor = nullptr;
    const char *pszClientHost = nullptr;
    const char *pszClientVersion = nullptr;
    const char *pszToolVersion = nullptr;
};

typedef RTS_RESULT (*PF_SERVER_GENERATE_SESSION_ID)(RTS_UI32 *pulId);
typedef RTS_RESULT (*PF_SERVER_GET_MAX_CHANNELS)(RTS_UI16 *pusMaxChannels);
typedef RTS_RESULT (*PF_SRV_GET_USER_NOTIFICATION)(BTAG_WRITER *pWriter, DATA_SPAN *pReply);
typedef RTS_RESULT (*PF_USERMGR_SELECT_AUTH_TYPE)(RTS_UI32 ulFlags, RTS_UI32 *pulAuthType);
typedef RTS_RESULT (*PF_USERMGR_HANDLE_LOGIN)(RTS_UI32 ulSessionId, RTS_UI32 ulAuthType, RTS_UI32 ulFlags,
                                              BTAG_WRITER *pWriter, BTAG_READER *pReader, RTS_HANDLE *phUser);
typedef RTS_RESULT (*PF_USERMGR_GET_USER_NAME)(RTS_HANDLE hUser, char *pszName, RTS_I32 iMaxLen);
typedef RTS_RESULT (*PF_USERMGR_LOGOUT)(RTS_HANDLE hUser);
typedef RTS_RESULT (*PF_USERMGR_IS_SERVICE_ALLOWED)(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_HANDLE hUser,
                                                    DATA_SPAN *pReply);
typedef RTS_RESULT (*PF_USERMGR_GET_PWD_POLICY)(void *pPolicy);
typedef RTS_RESULT (*PF_HAS_FEATURE)(RTS_UI32 ulFeature);
typedef RTS_UI32 (*PF_APP_GET_NUM)(void);
typedef RTS_HANDLE (*PF_APP_GET_BY_INDEX)(RTS_UI32 ulIndex, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_APP_GET_GUID)(RTS_HANDLE hApp, RTS_GUID *pGuid);
typedef RTS_HANDLE (*PF_SECMAN_FIND_SETTING)(RTS_UI32 cmpId, const char *pszName, RTS_RESULT *pResult);
typedef void *(*PF_SECMAN_GET_SELECTABLE)(RTS_HANDLE hSetting, RTS_RESULT *pResult);
typedef void *(*PF_GET_ADAPTER_INFO)(void *pPrev, RTS_RESULT *pResult);

struct DevImports {
    PF_SERVER_REGISTER_SERVICE_HANDLER pfRegister = nullptr;
    PF_SERVER_UNREGISTER_SERVICE_HANDLER pfUnregister = nullptr;
    PF_SERVER_FINISH_REQUEST pfFinish = nullptr;
    PF_SERVER_GENERATE_SESSION_ID pfGenerateId = nullptr;
    PF_SERVER_GET_MAX_CHANNELS pfGetMaxChannels = nullptr;
    PF_SRV_GET_USER_NOTIFICATION pfUserNotification = nullptr;
    PF_SESSION_INFO_ADD_SESSION pfInfoAdd = nullptr;
    PF_SESSION_INFO_UPDATE_USER pfInfoUpdateUser = nullptr;
    PF_SESSION_INFO_REMOVE_SESSION pfInfoRemove = nullptr;
    PF_USERMGR_OBJECT_ADD pfObjectAdd = nullptr;
    PF_USERMGR_OBJECT_SET_USED_RIGHTS pfObjectSetUsedRights = nullptr;
    PF_USERMGR_OBJECT_OPEN pfObjectOpen = nullptr;
    PF_USERMGR_OBJECT_REMOVE pfObjectRemove = nullptr;
    PF_USERMGR_SELECT_AUTH_TYPE pfSelectAuthType = nullptr;
    PF_USERMGR_HANDLE_LOGIN pfHandleLogin = nullptr;
    PF_USERMGR_GET_USER_NAME pfGetUserName = nullptr;
    PF_USERMGR_LOGOUT pfLogout = nullptr;
    PF_USERMGR_IS_SERVICE_ALLOWED pfIsServiceAllowed = nullptr;
    PF_USERMGR_HAS_ACCESS_RIGHTS pfHasAccessRights = nullptr;
    PF_USERMGR_ADD_ONLINE_ACCESS_ERROR pfAddAccessError = nullptr;
    PF_USERMGR_GET_PWD_POLICY pfGetPwdPolicy = nullptr;
    PF_HAS_FEATURE pfSchedHasFeature = nullptr, pfMonHasFeature = nullptr, pfMon2HasFeature = nullptr,
                   pfTraceHasFeature = nullptr, pfEdgeHasFeature = nullptr;
    PF_APP_GET_NUM pfAppGetNum = nullptr;
    PF_APP_GET_BY_INDEX pfAppGetByIndex = nullptr;
    PF_APP_GET_GUID pfAppGetCodeGuid = nullptr, pfAppGetDataGuid = nullptr;
    PF_SECMAN_FIND_SETTING pfSecManFind = nullptr;
    PF_SECMAN_GET_SELECTABLE pfSecManGetSelectable = nullptr;
    PF_GET_ADAPTER_INFO pfFirstAdapter = nullptr;
    PF_GET_ADAPTER_INFO pfNextAdapter = nullptr;
};

struct DevModule {
    COMPONENT_INIT_RECORD cm{};
    DevImports imp;
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    RTS_UI32 ulOpMode = 0;
    RTS_UI32 ulOpModeCheck = 0;
    RTS_UI32 bRunning = 0;
    RTS_UI32 ulLastScan = 0;
    RTS_HANDLE hEvtService = RTS_INVALID_HANDLE, hEvtResetOrigin = RTS_INVALID_HANDLE, hEvtOpMode = RTS_INVALID_HANDLE,
               hEvtGetConfig = RTS_INVALID_HANDLE, hEvtBeforeCreate = RTS_INVALID_HANDLE,
               hEvtDeleted = RTS_INVALID_HANDLE;
    RTS_HANDLE hObsDisabled = RTS_INVALID_HANDLE, hObsBootApp = RTS_INVALID_HANDLE, hObsClosed = RTS_INVALID_HANDLE;
};
extern DevModule g_dev;

/* ---- sessions (DevSessions.cpp) ---- */

/* A new session id from the layer-7 server's random source: never a legacy or refused id, never
   one in use. 0, or the generator's failure, or 16 after 100 ids that were all taken. */
RTS_RESULT DevNewSessionId(RTS_UI32 *pulId);
/* Legacy session ids get a new id; an existing session on the channel keeps its id; else 28. */
RTS_RESULT DevLoginCheck(RTS_UI32 ulChannelId, RTS_UI32 *pulSessionId);
/* The session (id, low 16 bits of the channel) or null; the caller holds the lock. */
DEVICE_SESSION *DevFindSession(RTS_UI32 ulSessionId, RTS_UI32 ulChannelId);
DEVICE_SESSION *DevFindSessionById(RTS_UI32 ulSessionId);
/* Creates a session; null with the result on failure (nothing is left in the table then). */
DEVICE_SESSION *DevCreateSession(const DEV_SESSION_TEMPLATE &t, RTS_UI32 ulFlags, RTS_UI32 ulAuthType,
                                 const RTS_UI32 *pulTimeout, RTS_RESULT *pResult);
/* Removes one session from the table and deletes it with the reason (takes the lock itself). */
void DevDeleteSession(DEVICE_SESSION *pSession, RTS_UI32 ulReason);
/* Deletes every session on a channel (all when bAll) with the reason. */
void DevDeleteChannelSessions(RTS_UI32 ulChannelId, bool bAll, RTS_UI32 ulReason);
/* The time-out scan of the communication cycle. */
void DevSessionScan(void);
void DevLock(void);
void DevUnlock(void);

/* Operating-mode name for texts. */
const char *DevOpModeText(RTS_UI32 ulMode);
