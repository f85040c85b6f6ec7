// The logger a handler writes to: a given one, or one the handler opened on a log file, shared by
// name with other handlers that open the same file; the prefixed and the plain log line.
#pragma once

#include "RtsTypes.h"

#include <stdarg.h>

/* Component id of the handler's log lines. */
#define KELVORINTH_CMPID 42u

/* Name of the handler's log file when logging is switched on without one. */
#define KELVORINTH_LOG_FILE "Kelvorinth.log"
#define KELVORINTH_LOG_OPTIONS 0x6404u
#define KELVORINTH_LOG_ENTRIES 100
/* Class of the file log backend and the interface a logger takes. */
#define KELVORINTH_LOG_BACKEND_CLASS 260u
#define KELVORINTH_LOG_BACKEND_ITF 22u

class KelvorinthLogger {
public:
    KelvorinthLogger() = default;
    ~KelvorinthLogger() { Release(); }
    KelvorinthLogger(const KelvorinthLogger &) = delete;
    KelvorinthLogger &operator=(const KelvorinthLogger &) = delete;

    /* The logger in use, or RTS_INVALID_HANDLE. */
    RTS_HANDLE Handle() const { return m_hLogger; }
    bool Valid() const { return m_hLogger != RTS_INVALID_HANDLE && m_hLogger != nullptr; }

    /* Size and number of the files of a log file opened later. */
    void SetFileOptions(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles);
    RTS_UI32 MaxFileSize() const { return m_ulMaxFileSize; }
    RTS_UI32 MaxFiles() const { return m_ulMaxFiles; }

    /* Takes a caller's logger, used and never deleted (null means none). */
    void Adopt(RTS_HANDLE hLogger);
    /* Uses a given logger: RESULT_INVALID_PARAMETER for none; the previous one is given up. */
    RTS_INTPTR Use(RTS_HANDLE hLogger);
    /* Opens the named log file's logger: the one a handler already shares under its name, an
       existing logger of that name, or a new file logger. RESULT_FAILED when none can be had, and
       the previous one is given up either way. */
    RTS_INTPTR OpenFile(const char *pszLogFile, bool bLocalTime);
    /* Gives up the use of the logger; the last user of a shared own logger deletes it. */
    void Release();

    /* One line as the caller formats it, unfiltered: RESULT_NO_LOGGER without a logger. */
    RTS_INTPTR AddArgs(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, va_list args);
    /* One line headed "[name]: " (name may be null), formatted once by the logger. */
    void AddPrefixedArgs(const char *pszName, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat,
                         va_list args);

private:
    RTS_HANDLE m_hLogger = RTS_INVALID_HANDLE;
    void *m_pBackend = nullptr;
    RTS_UI32 m_ulMaxFileSize = 1000000;
    RTS_UI32 m_ulMaxFiles = 5;
    RTS_UI32 m_bOwn = 0; /* a counted use of a logger this or a sibling handler created */
};
