// The logging calls every component makes, at the bottom of the include tree: log entries, logger
// options, per-component filter records, the backend interface a log backend serves, adding and
// formatting entries. The logger itself (CmpLog.h) adds the loggers, their rings and the readers.
#pragma once

#include <stdarg.h>
#include "RtsTypes.h"
#include "LogClasses.h"
#include "RtcDate.h"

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

/* Logger options and name */
RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LOG_OPTIONS **ppOptions);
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

/* Backends: by class (the logger creates the instance) or by a table the caller holds */
RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, CLASSID classId, ILogBackend *pIBackend);
RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, ILogBackend *pIBackend);

/* Formatting */
RTS_RESULT LogFormatTimestamp(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, char *pszBuffer, RTS_SIZE nSize);
RTS_RESULT LogFormatCsvMessage(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, char *pszBuffer, RTS_SIZE nSize);
RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 tTimestamp, RTC_DATE *pDate, RTS_RESULT *pResult);
RTS_RESULT LogCopyInfo(RTS_HANDLE hLogger, const char *pszFormat, va_list argList, char *pszBuffer, RTS_I32 *piLen);

#ifdef __cplusplus
}
static_assert(sizeof(LOG_ENTRY) == 152);
static_assert(offsetof(LOG_ENTRY, szInfo) == 24);
static_assert(offsetof(LOG_OPTIONS, bEnable) == 32);
static_assert(offsetof(LOG_OPTIONS, pszPath) == 56);
static_assert(sizeof(LOG_OPTIONS) == 64);
static_assert(sizeof(LOG_FILTER_RECORD) == 24);
static_assert(sizeof(ILogBackend) == 4 * sizeof(void *));
#endif
