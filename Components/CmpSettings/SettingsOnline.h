// The settings online service (service group 6): reading, writing and removing settings over a
// channel, listing setting descriptions and writing several described settings at once. Every
// request is offered to listeners through the settings events first. CmpSettings__HookFunction
// hands CH_INIT_COMM and CH_EXIT_COMM to SettgOnlineHook.
#pragma once

#include "CmpSettings.h"
#include "BTagServiceFrame.h"
#include "imports/UserManagement.h"

#define SETTG_SERVICE_GROUP 6u
/* Service ids of group 6 */
#define SETTG_SRV_READ_INT 1u
#define SETTG_SRV_WRITE_INT 2u
#define SETTG_SRV_READ_STRING 3u
#define SETTG_SRV_WRITE_STRING 4u
#define SETTG_SRV_REMOVE 5u
#define SETTG_SRV_LIST 6u
#define SETTG_SRV_WRITE_SEVERAL 7u

/* Records the description pool holds at creation; listeners extend it as needed. */
#define SETTG_DESCRIPTION_POOL_RECORDS 10u
/* Longest string value a read answers (buffer of 256 with its terminator). */
#define SETTG_SRV_MAX_STRING 256
/* Default of [CmpSettings] OnlineMaxFileSize: an online write that would lengthen a settings file
   beyond this many bytes is refused. */
#define SETTG_ONLINE_MAX_FILE_SIZE 262144
/* Refusals by that bound give one log line per this interval. */
#define SETTG_ONLINE_LOG_INTERVAL_MS 60000u

#ifdef __cplusplus
extern "C" {
#endif

/* Resolves the layer-7 server and user-management functions by name. */
RTS_RESULT SettgOnlineImportFunctions(void);
/* CH_INIT_COMM starts the service, CH_EXIT_COMM stops it. */
RTS_RESULT SettgOnlineHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
/* Handler of service group 6. */
RTS_RESULT SettgServiceHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                               RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity);
/* The description pool listeners of SETTG_EVENT_LIST fill; RTS_INVALID_HANDLE while stopped. */
RTS_HANDLE SettgOnlineGetDescriptionPool(void);
/* 1 when an online write or removal of the key is refused unless a user management grants it (keys
   that decide which code runs, which files the process opens or writes, who may reach or administer
   the device, and the cloud link's settings). */
RTS_I32 SettgOnlineIsGuardedKey(const char *pszComponent, const char *pszKey);
/* 1 when the key holds a secret: an online read answers it as missing, a list leaves out its value. */
RTS_I32 SettgOnlineIsSecretKey(const char *pszComponent, const char *pszKey);
/* Administration without a user management: 0 when [CmpDevice] AnonymousAdministration is not 0;
   otherwise the refusal is logged with the operation's text and the result is 39. The online
   services that change security-relevant state call it when no user management is loaded. */
RTS_RESULT SettgCheckAnonymousAdministration(const char *pszOperation);

#ifdef __cplusplus
}
#endif
