// Interface of the session information: one record per login session describing who is connected
// (session, channel, kind of client, user and the client's own description of itself).
#pragma once

#include "ComponentModel.h"

/* Client types */
#define SESS_INFO_CLIENT_TYPE_NONE 0x00000000u
// A client is compared as a whole 32-bit number; each kind has a value of its own, and the legacy
// kinds are separate values, so code that treats old and new clients alike has to test for both.
#define SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL 0x7A3E4D21u
#define SESS_INFO_CLIENT_TYPE_ENG_TOOL_VIA_ZUN 0x7A3E0B47u
#define SESS_INFO_CLIENT_TYPE_ENG_TOOL_DRAVO 0x7A3E3000u
#define SESS_INFO_CLIENT_TYPE_ENG_TOOL_DRAVO_VIA_ZUN 0x7A3E30B4u
#define SESS_INFO_CLIENT_TYPE_OPCUA_APPLICATION 0x09C02000u
#define SESS_INFO_CLIENT_TYPE_ORBANEK 0xABCDABCDu
#define SESS_INFO_CLIENT_TYPE_REMOTE_GLIMVARODE 0x08150815u
#define SESS_INFO_CLIENT_TYPE_DATA_LINK 0xD520D520u
#define SESS_INFO_CLIENT_TYPE_DATA_HUB 0xD510D510u
#define SESS_INFO_CLIENT_TYPE_KELVORINTH 0x59500000u
#define SESS_INFO_CLIENT_TYPE_KLVR_OPC 0x595009C0u
#define SESS_INFO_CLIENT_TYPE_KLVR_EDGE 0x5950ED6Eu
#define SESS_INFO_CLIENT_TYPE_KLVR_DATA_LINK 0x5950D520u
#define SESS_INFO_CLIENT_TYPE_KLVR_IECVARACC_BROWSE 0x59501ECBu
#define SESS_INFO_CLIENT_TYPE_LEGACY_ENGINEERING_TOOL 0x01D07A3Eu
#define SESS_INFO_CLIENT_TYPE_LEGACY_ORBANEK 0x01D0ABCDu
#define SESS_INFO_CLIENT_TYPE_LEGACY_REMOTE_GLIMVARODE 0x01D00815u
#define SESS_INFO_CLIENT_TYPE_LEGACY_KELVORINTH 0x01D05950u

// Both sizes include the terminating NUL: a user name keeps at most 63 characters, each of the
// other texts at most 255.
#define SESS_INFO_USER_NAME_SIZE 64u
#define SESS_INFO_TEXT_SIZE 256u

/* One record per session; texts are NUL-terminated and cut to their field. */
typedef struct tagSESSION_INFO {
    // These three 32-bit numbers fill bytes 0 to 11 without padding, which is why the texts begin
    // at offset 12.
    RTS_UI32 ulSessionId;
    RTS_UI32 ulChannelId;
    RTS_UI32 ulClientType;
    char szUserName[SESS_INFO_USER_NAME_SIZE];
    char szClientName[SESS_INFO_TEXT_SIZE];
    char szClientVendor[SESS_INFO_TEXT_SIZE];
    char szClientHost[SESS_INFO_TEXT_SIZE];
    char szClientVersion[SESS_INFO_TEXT_SIZE];
    char szToolVersion[SESS_INFO_TEXT_SIZE];
} SESSION_INFO;

#ifdef __cplusplus
// The C++ build stops when a field is inserted, moved or resized. The numbers follow from the
// fields: 3 * 4 = 12 for the user name, 12 + 64 = 76 for the client name, and 76 + 5 * 256 = 1356
// bytes for the whole record.
static_assert(offsetof(SESSION_INFO, szUserName) == 12);
static_assert(offsetof(SESSION_INFO, szClientName) == 76);
static_assert(sizeof(SESSION_INFO) == 76 + 5 * 256);
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpSessionInformation)

RTS_HANDLE SessionInfoAddSession(RTS_UI32 ulClientType, RTS_UI32 ulSessionId, RTS_UI32 ulChannelId, const char *pszUserName,
                                 const char *pszClientName, const char *pszClientVendor, const char *pszClientHost,
                                 const char *pszClientVersion, const char *pszToolVersion, RTS_RESULT *pResult);
// Updating and removing take the record's handle, not the session number; SessionInfoGetById is
// the way from a session number to a handle.
RTS_RESULT SessionInfoUpdateUser(RTS_HANDLE hSessionInfo, const char *pszUserName);
RTS_RESULT SessionInfoRemoveSession(RTS_HANDLE hSessionInfo);
RTS_HANDLE SessionInfoGetById(RTS_UI32 ulSessionId, RTS_RESULT *pResult);

// The order is client type, session, channel, while the record stores session, channel, client
// type. All three are RTS_UI32, so swapped arguments compile without a message. Keep this type in
// step with the prototype of SessionInfoAddSession.
typedef RTS_HANDLE (*PF_SESSION_INFO_ADD_SESSION)(RTS_UI32, RTS_UI32, RTS_UI32, const char *, const char *, const char *,
                                                  const char *, const char *, const char *, RTS_RESULT *);
typedef RTS_RESULT (*PF_SESSION_INFO_UPDATE_USER)(RTS_HANDLE, const char *);
typedef RTS_RESULT (*PF_SESSION_INFO_REMOVE_SESSION)(RTS_HANDLE);

#ifdef __cplusplus
}
#endif
