// Syslog backend of class 309: each log entry as one UDP datagram in syslog form to the configured
// address and port ([SysSocket] "sysLog.IPAddress", "sysLog.Port").
#pragma once

#include "LogCalls.h"

#define SYSLOG_KEY_ADDRESS "sysLog.IPAddress"
#define SYSLOG_KEY_PORT "sysLog.Port"
#define SYSLOG_DEFAULT_ADDRESS "127.0.0.1"
#define SYSLOG_DEFAULT_PORT 514
#define SYSLOG_MAX_ADDRESS 31
#define SYSLOG_MAX_TAG 63

#ifdef __cplusplus
extern "C" {
#endif

/* open: the constant handle 1; close: 0; write: sends the entry, handle unchanged. */
RTS_HANDLE SysSockLogOpen(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
RTS_RESULT SysSockLogClose(RTS_HANDLE hBackend);
RTS_HANDLE SysSockLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
/* Builds the syslog line of an entry into the buffer (no terminating newline); the length of the
   whole line is returned, also when it did not fit. */
RTS_SIZE SysSockLogFormatLine(RTS_HANDLE hLogger, const LOG_ENTRY *pEntry, const char *pszHost, char *pszBuffer,
                              RTS_SIZE nSize);
/* Fills a table whose first word is the instance pointer, followed by the three operations. */
void SysSockLogFillBackendTable(void **ppTable, void *pInstance);

/* Test seams: the node-name function (null: the imported "SysTargetGetNodeName"), and forgetting
   the destination address read at the first entry. */
typedef RTS_RESULT (*PF_SYSLOG_NODE_NAME)(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);
void SysSockLogSetNodeNameFunction(PF_SYSLOG_NODE_NAME pfNodeName);
void SysSockLogResetAddress(void);

#ifdef __cplusplus
}
#endif
