// Logger interface: log entries, logger options, filter records, the backend interface and every
// exported logging function. Every component logs through LogAdd, LogAdd2 or LogAdd3.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "LogClasses.h"
#include "RtcDate.h"

#define CMPLOG_VERSION 0x0305151Eu /* 3.5.21.30 */

/* Class of the logger's own instance and the interface it serves. */
#define CLASSID_CCmpLog 21u
#define ITFID_ILogger 10u
/* Interface served by every class that takes log entries. */
#define ITFID_ILogBackend 22u
/* Console backend class of SysOut. */
#define CLASSID_CSysOut 267u

/* Name and size of the standard logger. */
#define LOG_STD_LOGGER_NAME "PlcLog"
#define LOG_STD_MAX_ENTRIES 500
#define LOG_STD_OPTIONS 0x2304u
#define LOG_STD_MAX_FILE_SIZE 100000
#define LOG_STD_MAX_FILES 3

#define LOG_MAX_NAME 32
#define LOG_INFO_SIZE 128
#define LOG_MAX_BACKENDS 3
/* Entries a cyclically dumped logger hands to each backend per dump. */
#define LOG_MAX_DUMP_PER_CYCLE 4
/* Largest ring a configured logger may ask for. */
#define LOG_MAX_ENTRIES_LIMIT 100000

/* Option bits of LOG_OPTIONS.uOptions (settings key "Type"). */
#define LOG_OPT_TYPE_HIGHSPEED 0x1u
#define LOG_OPT_TYPE_SAFE 0x2u
#define LOG_OPT_TYPE_NORMAL 0x4u
#define LOG_OPT_LOCALTIME 0x8u
#define LOG_OPT_TS_RTC 0x10u
#define LOG_OPT_TS_MS 0x20u
#define LOG_OPT_TS_US 0x40u
#define LOG_OPT_TS_NS 0x80u
#define LOG_OPT_NOT_DISABLEABLE 0x100u
#define LOG_OPT_DUMP_CYCLIC 0x200u
#define LOG_OPT_DUMP_ALWAYS 0x400u
#define LOG_OPT_DUMP_ON_CLOSE 0x800u
#define LOG_OPT_DUMP_ON_REQUEST 0x1000u
#define LOG_OPT_TS_RTC_HIGHRES 0x2000u
#define LOG_OPT_CSV_SHORT 0x4000u

/* Classes that always pass a component filter. */
#define LOG_ALWAYS_PASS (LOG_WARNING | LOG_ERROR | LOG_EXCEPTION)
#define LOG_DEFAULT_MASK 0x7FFFFFFFu

/* Entry-added event of the logger (provider: the logger's component id). */
#define EVT_LogAdd 0x10001u
#define EVTPARAMID_LogAdd 2u
#define EVTVERSION_LogAdd 1u

/* Component id used for entries from controller application code. */
#define LOG_IEC_CMPID 0x1000u

#ifdef __cplusplus
extern "C" {
#endif

/* One log entry as readers and backends receive it. */
typedef struct tagLOG_ENTRY {
    RTS_UI64 tTimestamp;
    RTS_UI32 CmpId;
    RTS_UI32 iClassId;
    RTS_UI32 iErrorId;
    RTS_UI32 iInfoId;
    char szInfo[LOG_INFO_SIZE];
} LOG_ENTRY;

/* Creation record and live settings of a logger. */
typedef struct tagLOG_OPTIONS {
    char szName[LOG_MAX_NAME];
    RTS_UI32 bEnable;
    RTS_UI32 uOptions;
    RTS_UI32 uFilter;
    RTS_I32 iMaxEntries;
    RTS_I32 iMaxFileSize;
    RTS_I32 iMaxFiles;
    char *pszPath;
} LOG_OPTIONS;

/* Per-component filter handed by value to LogAdd2/LogAdd3. */
typedef struct tagLOG_FILTER_RECORD {
    RTS_HANDLE hLogger;
    CMPID CmpId;
    RTS_UI32 uClassFilter;
    RTS_UI32 uSubclassMask;
} LOG_FILTER_RECORD;

/* One ring slot: state bit 0 is set while a writer fills it; the sequence counts completed writes. */
typedef struct tagLOG_RING_SLOT {
    RTS_UI32 uState;
    RTS_UI32 uSequence;
    LOG_ENTRY entry;
} LOG_RING_SLOT;

/* Backend interface (id 22). */
typedef RTS_HANDLE (*PF_LOG_BACKEND_OPEN)(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
typedef RTS_RESULT (*PF_LOG_BACKEND_CLOSE)(RTS_HANDLE hBackend);
typedef RTS_HANDLE (*PF_LOG_BACKEND_WRITE)(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);

typedef struct tagILogBackend {
    void *pInstance; /* the owning class instance */
    PF_LOG_BACKEND_OPEN pfOpen;
    PF_LOG_BACKEND_CLOSE pfClose;
    PF_LOG_BACKEND_WRITE pfWrite;
} ILogBackend;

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
RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LOG_OPTIONS **ppOptions);
RTS_RESULT LogEnable(RTS_HANDLE hLogger);
RTS_RESULT LogDisable(RTS_HANDLE hLogger);
RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 uFilter);
RTS_UI32 LogGetFilter(RTS_HANDLE hLogger);
RTS_HANDLE LogGetFirstLogger(RTS_RESULT *pResult);
RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT *pResult);
RTS_RESULT LogGetName(RTS_HANDLE hLogger, char *pszName, RTS_SIZE nSize);

/* Adding entries */
RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                  const char *pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAddArg(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                     const char *pszInfo, va_list argList);
LOG_FILTER_RECORD LogGetFilter2(RTS_HANDLE hLogger, CMPID cmpId, RTS_RESULT *pResult);
RTS_RESULT LogAdd2(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                   const char *pszInfo, ...) __attribute__((format(printf, 5, 6)));
RTS_RESULT LogAdd3(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_UI32 uSubclass, RTS_RESULT iErrorId,
                   RTS_UI32 iInfoId, const char *pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAdd2Arg(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                      const char *pszInfo, va_list argList);
RTS_RESULT LogAdd3Arg(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_UI32 uSubclass, RTS_RESULT iErrorId,
                      RTS_UI32 iInfoId, const char *pszInfo, va_list argList);

/* Reading entries; ring indices are 64-bit, -1 meaning none. */
RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry);
RTS_I64 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_I64 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_I64 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_I64 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I64 iPosition, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
RTS_RESULT LogGetUserNotify(LOG_ENTRY **ppEntry);
RTS_RESULT LogGetUserNotify2(RTS_HANDLE *phLogger, LOG_ENTRY **ppEntry);

/* Backends */
RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, CLASSID classId, ILogBackend *pIBackend);
RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, ILogBackend *pIBackend);
RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger);
RTS_RESULT LogDumpAll(RTS_UI32 uOptionMask);

/* Formatting */
RTS_RESULT LogFormatTimestamp(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, char *pszBuffer, RTS_SIZE nSize);
RTS_RESULT LogFormatCsvMessage(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, char *pszBuffer, RTS_SIZE nSize);
RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 tTimestamp, RTC_DATE *pDate, RTS_RESULT *pResult);
RTS_RESULT LogCopyInfo(RTS_HANDLE hLogger, const char *pszFormat, va_list argList, char *pszBuffer, RTS_I32 *piLen);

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
RTS_RESULT CmpLog__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT CmpLog__ExportFunctions(void);
RTS_RESULT CmpLog__ImportFunctions(void);
RTS_UI32 CmpLog__GetVersion(void);
RTS_RESULT CmpLog__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_HANDLE CmpLog__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT CmpLog__DeleteInstance(RTS_HANDLE hInstance);

#ifdef __cplusplus
}
static_assert(sizeof(LOG_ENTRY) == 152);
static_assert(offsetof(LOG_ENTRY, szInfo) == 24);
static_assert(offsetof(LOG_OPTIONS, bEnable) == 32);
static_assert(offsetof(LOG_OPTIONS, pszPath) == 56);
static_assert(sizeof(LOG_OPTIONS) == 64);
static_assert(sizeof(LOG_FILTER_RECORD) == 24);
static_assert(sizeof(LOG_RING_SLOT) == 160);
static_assert(offsetof(LOG_RING_SLOT, entry) == 8);
static_assert(sizeof(ILogBackend) == 4 * sizeof(void *));
static_assert(offsetof(LOG_LOGGER, pRing) == 88);
static_assert(offsetof(logadd_struct, iClassId) == 92);
#endif
