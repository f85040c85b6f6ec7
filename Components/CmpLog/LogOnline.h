// The logger's online service (service group 5), its access object "Device.Logger" and the log
// filter shell commands, with the outside functions they import by name (layer-7 server, user
// management, command shell). CmpLog__HookFunction hands CH_INIT3, CH_INIT_COMM, CH_EXIT_COMM and
// CH_EXIT3 to LogOnlineHook.
#pragma once

#include "CmpLog.h"
#include "BTagServiceFrame.h"
#include "imports/CommandShell.h"
#include "imports/UserManagement.h"

#define LOG_SERVICE_GROUP 5u
/* Service ids of group 5 */
#define LOG_SRV_READ_ENTRIES 1u
#define LOG_SRV_COMPONENT_NAMES 2u
#define LOG_SRV_LOGGER_NAMES 3u
/* An entry is written only while at least this much reply space is left. */
#define LOG_SRV_ENTRY_RESERVE 184u

/* Functions imported by name; each stays null while no loaded component offers it. */
struct LogOnlineImports {
    PF_SERVER_REGISTER_SERVICE_HANDLER pfServerRegisterServiceHandler;
    PF_SERVER_UNREGISTER_SERVICE_HANDLER pfServerUnRegisterServiceHandler;
    PF_SERVER_FINISH_REQUEST pfServerFinishRequest;
    PF_USERMGR_OBJECT_ADD pfUserMgrObjectAdd;
    PF_USERMGR_OBJECT_SET_USED_RIGHTS pfUserMgrObjectSetUsedRights;
    PF_USERMGR_OBJECT_OPEN pfUserMgrObjectOpen;
    PF_USERMGR_OBJECT_REMOVE pfUserMgrObjectRemove;
    PF_USERMGR_HAS_ACCESS_RIGHTS pfUserMgrHasAccessRights;
    PF_USERMGR_ADD_ONLINE_ACCESS_ERROR pfUserMgrAddOnlineAccessError;
    PF_PLCSHELL_REGISTER pfPlcShellRegister;
    PF_PLCSHELL_UNREGISTER pfPlcShellUnregister;
    PF_PLCSHELL_APPEND pfPlcShellAppend;
};
extern LogOnlineImports g_logOnline;

extern "C" {

/* Resolves the optional imports by name (import step, and again before they are used). */
RTS_RESULT LogOnlineImportFunctions(void);
/* The hook work of the online service, the access object and the shell commands. */
RTS_RESULT LogOnlineHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
/* Handler of service group 5. */
RTS_RESULT LogServiceHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                             RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity);

/* Shell commands "logsetfilter", "loggetfilter", "logdelfilter". */
RTS_RESULT LogShellSetFilter(PLCSHELL_CALL *pCall);
RTS_RESULT LogShellGetFilter(PLCSHELL_CALL *pCall);
RTS_RESULT LogShellDelFilter(PLCSHELL_CALL *pCall);
RTS_RESULT LogShellRegisterCommands(void);
RTS_RESULT LogShellUnregisterCommands(void);

} // extern "C"
