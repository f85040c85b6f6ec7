// Shared state and helpers of the SysSocket sources (not part of the component's interface).
#pragma once

#include "SysSocket.h"
#include "ComponentFrame.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "ManagerCalls.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

#include <netinet/in.h>

namespace syssock {

/* Interface addresses a look-up of the own host lists at most. */
inline constexpr size_t kMaxHostAddresses = 35;

/* The component's log filter record, rebuilt at CH_INIT2 and on CH_SETTINGS_CHANGED(1). */
extern LOG_FILTER_RECORD g_logFilter;
void RefreshLogFilter();

/* Settings reads of the component go through this table (the settings store by default), so that
   tests can supply their own values. */
struct SettingsAccess {
    RTS_RESULT (*getInt)(const char *pszComponent, const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault, RTS_I32 bReload);
    RTS_RESULT (*getString)(const char *pszComponent, const char *pszKey, char *pszValue, RTS_I32 *piLen, const char *pszDefault,
                            RTS_I32 bReload);
    RTS_RESULT (*getWString)(const char *pszComponent, const char *pszKey, RTS_WCHAR *pwszValue, RTS_I32 *piLen,
                             const RTS_WCHAR *pwszDefault, RTS_I32 bReload);
    RTS_RESULT (*setString)(const char *pszComponent, const char *pszKey, const char *pszValue, RTS_I32 iLen);
    RTS_RESULT (*removeKey)(const char *pszComponent, const char *pszKey);
};
extern SettingsAccess g_settings;

/* Events of the component go through this table (the event manager by default, when it is linked in). */
struct EventAccess {
    RTS_HANDLE (*create)(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_RESULT *pResult);
    RTS_RESULT (*remove)(RTS_HANDLE hEvent);
    RTS_RESULT (*post2)(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void *pParameter);
};
extern EventAccess g_events;

/* The manager's functions kept from the entry. */
extern COMPONENT_INIT_RECORD g_cm;

/* Memory with the component's tag; zeroed. */
void *Alloc(RTS_SIZE size);
void Free(void *p);
RTS_UI32 NowMs();

/* A socket handle holds the descriptor; 0 and all bits set are invalid (RtsHandleValid). */
inline int Fd(RTS_HANDLE h) { return (int)(RTS_INTPTR)h; }
inline RTS_HANDLE Handle(int fd) { return (RTS_HANDLE)(RTS_INTPTR)fd; }

RTS_RESULT MapErrno(int err);
void ToSockAddr(const SOCKET_ADDRESS *p, struct sockaddr_in *pOut);
void FromSockAddr(const struct sockaddr_in *p, SOCKET_ADDRESS *pOut);
/* Dotted text of an address in network order, into a caller's buffer of at least 16 bytes. */
const char *AddrText(RTS_UI32 ulNetAddr, char *pBuf, RTS_SIZE size);

/* Which readiness wait is in force: false select (until CH_INIT2), true poll. */
extern bool g_bUsePoll;
void ReadSelectMode();

/* Adapter list */
void AdaptersInit2();
void AdaptersUpdate();
void AdaptersCommCycle();
void AdaptersExit2();
void ReadDynamicInterfaceList();
RTS_RESULT AdaptersCreateLock();
void AdaptersDeleteLock();
/* UTF-16 helpers; UTF-8 text goes through the utility library's conversions (CMUtlUtf8ToW,
   CMUtlWToUtf8), which refuse overlong and other malformed forms, so that no two byte sequences
   name the same adapter. A cut conversion keeps what fits, terminated. */
RTS_SIZE WLen(const RTS_WCHAR *p);
int WCmp(const RTS_WCHAR *a, const RTS_WCHAR *b);
void CToW(const char *psz, RTS_WCHAR *pw, RTS_SIZE nChars); /* single-byte text */

/* Shell commands of the dynamic-interface list */
extern PF_PLCSHELL_REGISTER g_pfPlcShellRegister;
extern PF_PLCSHELL_UNREGISTER g_pfPlcShellUnregister;
extern PF_PLCSHELL_APPEND g_pfPlcShellAppend;
void ShellRegister();
void ShellUnregister();
RTS_RESULT ShellHandler(PLCSHELL_CALL *pCall);
/* The in-memory list text, copied under its lock. */
void DynamicListText(char *pBuf, RTS_SIZE size);
void DynamicListLockEnter();
void DynamicListLockLeave();

/* Adapter configuration */
void AdapterConfigStartup();
void AdapterConfigCreateEvents();
void AdapterConfigDeleteEvents();
RTS_RESULT AdapterPermission(const RTS_WCHAR *pwszAdapterName);

/* Class 309 instance pool */
RTS_RESULT InstancePoolCreate();
int LiveInstances(); /* instances of class 309 not yet deleted */
void InstancePoolDelete();

} // namespace syssock
