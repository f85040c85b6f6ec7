// CSV log-file backend of class 260: a logger's entries as comma-separated lines in a text file,
// with a header block per opening and rotation by size and count or by date.
#pragma once

#include "LogCalls.h"
#include "RtcDate.h"

/* Option bit of LOG_OPTIONS: flush the file to the media after every entry. */
#define LOG_OPT_FLUSH_EACH_ENTRY 0x8000u

/* Longest file name the backend builds. */
#define CSVLOG_MAX_FILE_NAME 509

#ifdef __cplusplus
extern "C" {
#endif

/* One opened backend; the backend handle is its address. */
typedef struct tagCSV_LOG_FILE {
    RTS_HANDLE hFile;
    RTS_HANDLE hLock;
    RTS_I32 iNextBackup; /* index of the next numbered backup, -1 until chosen */
    RTS_I32 bFailing;    /* the last open or write failed and was reported; the next success is reported */
    char szFileName[CSVLOG_MAX_FILE_NAME + 1];
    char szExtension[CSVLOG_MAX_FILE_NAME + 1]; /* ".csv" or the logger name's own extension */
} CSV_LOG_FILE;

RTS_HANDLE CsvLogOpen(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
RTS_RESULT CsvLogClose(RTS_HANDLE hBackend);
RTS_HANDLE CsvLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult);
/* File name and extension of a logger's file; 15 when the name does not fit. */
RTS_RESULT CsvLogGetFileName(const LOG_OPTIONS *pOptions, char *pszFileName, RTS_SIZE nFileSize, char *pszExtension,
                             RTS_SIZE nExtSize);
RTS_RESULT CsvLogWriteHeader(RTS_HANDLE hFile, const LOG_OPTIONS *pOptions);
ILogBackend *CsvLogFillBackendTable(ILogBackend *pTable, void *pInstance);

/* The date of date-stamped backup names (the real-time clock by default; null restores it). Test seam. */
typedef RTS_RESULT (*PF_CSVLOG_DATE)(RTC_DATE *pDate);
void CsvLogSetDateFunction(PF_CSVLOG_DATE pfDate);

#ifdef __cplusplus
}
#endif
