// Logger interface: loggers and their rings, reading entries, backend registration by class and the
// functions for controller application code. The calls every component makes (LogAdd, LogAdd2,
// LogAdd3, the entry and backend records) stand in LogCalls.h at the bottom of the include tree.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "LogClasses.h"
#include "RtcDate.h"
#include "LogCalls.h"

#define CMPLOG_VERSION 0x0305151Eu /* 3.5.21.30 */

/* Backends of one logger. */
#define LOG_MAX_BACKENDS 3
/* Entries a cyclically dumped logger hands to each backend per dump. */
#define LOG_MAX_DUMP_PER_CYCLE 4
/* Largest ring a configured logger may ask for. */
#define LOG_MAX_ENTRIES_LIMIT 100000

/* Entry-added event of the logger (provider: the logger's component id). */
#define EVT_LogAdd 0x10001u
#define EVTPARAMID_LogAdd 2u
#define EVTVERSION_LogAdd 1u

#ifdef __cplusplus
extern "C" {
#endif

/* One ring slot: state bit 0 is set while a writer fills it (bits 1..31 belong to the writers'
   claim bookkeeping); the sequence counts completed writes. */
typedef struct tagLOG_RING_SLOT {
    RTS_UI32 uState;
    RTS_UI32 uSequence;
    LOG_ENTRY entry;
} LOG_RING_SLOT;

/* Backend slot of a logger: class id 0 marks a free slot; the interface is RTS_INVALID_HANDLE
   while the backend is not started; read index -1 starts at the oldest entry. */
typedef struct tagLOG_BACKEND_SLOT {
    CLASSID classId;
    ILogBackend *pIBackend;
    RTS_I32 iReadIndex;
} LOG_BACKEND_SLOT;

/* A logger; a logger handle is the address of this record. */
typedef struct tagLOG_LOGGER {
    LOG_OPTIONS options;
    RTS_UI32 tCreation;
    RTS_I32 iWriteIndex;
    RTS_I32 iOldestIndex;
    RTS_I32 nBackends;
    RTS_UI32 uDumpBusy;
    LOG_RING_SLOT *pRing;
    LOG_BACKEND_SLOT backends[LOG_MAX_BACKENDS];
} LOG_LOGGER;

/* Parameter record of the entry-added event. */
typedef struct tagEVTPARAM_CmpLogAdd {
    RTS_HANDLE hLogger;
    CMPID CmpId;
    RTS_UI32 iClassId;
    RTS_UI32 iErrorId;
    RTS_UI32 iInfoId;
    const char *pszInfo;
    va_list *pArgList;
} EVTPARAM_CmpLogAdd;

/* Loggers */
RTS_HANDLE LogCreate(LOG_OPTIONS *pOptions, RTS_RESULT *pResult);
RTS_HANDLE LogOpen(const char *pszName, RTS_RESULT *pResult);
RTS_RESULT LogClose(RTS_HANDLE hLogger);
RTS_RESULT LogDelete(RTS_HANDLE hLogger);
RTS_RESULT LogEnable(RTS_HANDLE hLogger);
RTS_RESULT LogDisable(RTS_HANDLE hLogger);
RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 uFilter);
RTS_UI32 LogGetFilter(RTS_HANDLE hLogger);
RTS_HANDLE LogGetFirstLogger(RTS_RESULT *pResult);
RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT *pResult);

/* Reading entries; ring indices are 64-bit, -1 meaning none. */
RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry);
RTS_I64 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_I64 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_I64 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_I64 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I64 iPosition, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_RESULT LogGetUserNotify(LOG_ENTRY **ppEntry);
RTS_RESULT LogGetUserNotify2(RTS_HANDLE *phLogger, LOG_ENTRY **ppEntry);

/* Dumping entries to the backends */
RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger);
RTS_RESULT LogDumpAll(RTS_UI32 uOptionMask);

/* Functions for controller application code: one parameter record each. */
typedef struct tagLOG_IEC_OPTIONS {
    char szName[LOG_MAX_NAME];
    RTS_UI32 bEnable;
    RTS_UI32 uOptions;
    RTS_UI32 uFilter;
    RTS_UI32 iMaxEntries;
    RTS_UI32 iMaxFileSize;
    RTS_UI32 iMaxFiles;
} LOG_IEC_OPTIONS;

typedef struct { LOG_IEC_OPTIONS *pOptions; RTS_RESULT *pResult; RTS_HANDLE LogCreate; } logcreate_struct;
typedef struct { RTS_HANDLE hLog; RTS_RESULT LogDelete; } logdelete_struct;
typedef struct { char *pszName; RTS_RESULT *pResult; RTS_HANDLE LogOpen; } logopen_struct;
typedef struct { RTS_HANDLE hLog; RTS_RESULT LogClose; } logclose_struct;
typedef struct {
    RTS_HANDLE hLog;
    char *pszFormat;
    va_list *pArgList;
    char *pszBuffer;
    RTS_I32 *piLen;
    RTS_RESULT LogCopyInfo;
} logcopyinfo_struct;
typedef struct {
    RTS_HANDLE hLog;
    RTS_UI8 reserved[84];
    RTS_UI32 iClassId;
    RTS_UI32 iErrorId;
    RTS_UI32 iInfoId;
    char szInfo[256];
    RTS_RESULT LogAdd;
} logadd_struct;
typedef struct {
    RTS_HANDLE hLog;
    RTS_UI32 CmpId;
    RTS_UI32 iClassId;
    RTS_UI32 iErrorId;
    RTS_UI32 iInfoId;
    char *pszInfo;
    RTS_RESULT LogAdd2;
} logadd2_struct;

void logcreate(logcreate_struct *p);
void logdelete(logdelete_struct *p);
void logopen(logopen_struct *p);
void logclose(logclose_struct *p);
void logcopyinfo(logcopyinfo_struct *p);
void logadd(logadd_struct *p);
void logadd2(logadd2_struct *p);

/* Component frame */
COMPONENT_FRAME_DECLARE(CmpLog)
RTS_HANDLE CmpLog__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT CmpLog__DeleteInstance(RTS_HANDLE hInstance);

#ifdef __cplusplus
}
static_assert(sizeof(LOG_RING_SLOT) == 160);
static_assert(offsetof(LOG_RING_SLOT, entry) == 8);
static_assert(offsetof(LOG_LOGGER, pRing) == 88);
static_assert(offsetof(logadd_struct, iClassId) == 92);
#endif
