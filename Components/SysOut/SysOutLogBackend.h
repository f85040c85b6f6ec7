// Console log backend of class 267: the three operations of its ILogBackend table.
#pragma once

#include "LogCalls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* open (instance, class id, logger): always the backend handle 1. */
RTS_HANDLE SysOutLogOpen(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
/* close (backend handle): 0. */
RTS_RESULT SysOutLogClose(RTS_HANDLE hBackend);
/* write (backend handle, logger, entry, result): prints one console line, result 0, handle unchanged. */
RTS_HANDLE SysOutLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
/* Fills a backend table for an instance and returns it. */
ILogBackend *SysOutLogFillBackendTable(ILogBackend *pTable, void *pInstance);

/* Where console lines go; null restores standard output. Test seam. */
typedef void (*PF_SYSOUT_LOG_LINE)(const char *pszLine);
void SysOutLogSetLineOutput(PF_SYSOUT_LOG_LINE pfLine);

#ifdef __cplusplus
}
#endif
