// The handler's logger: the loggers handlers create, shared by log-file name and counted, the
// file backend of a new one, and the prefixed line built into one format for the logger.
#include "KelvorinthLogger.h"
#include "KelvorinthResults.h"
#include "CM.h"
#include "CmpLog.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

namespace {

/* Loggers that handlers created, by name, with the number of handlers using each: a second handler
   with the same log file must not lose its logger when the first one goes. */
struct OwnLogger {
    RTS_HANDLE hLogger;
    void *pBackend;
    unsigned users;
};

std::mutex &OwnLoggerLock()
{
    static std::mutex m;
    return m;
}

std::map<std::string, OwnLogger> &OwnLoggers()
{
    static std::map<std::string, OwnLogger> m;
    return m;
}

/* A file backend for a new logger; null when the file component offers none. */
void *AttachFileBackend(RTS_HANDLE hLogger)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hInst = CMCreateInstance(KELVORINTH_LOG_BACKEND_CLASS, &r);
    if (hInst == nullptr || hInst == RTS_INVALID_HANDLE)
        return nullptr;
    auto *pHead = static_cast<CLASS_INSTANCE_HEAD *>(hInst);
    if (pHead->QueryInterface != nullptr) {
        auto *pItf = static_cast<ILogBackend *>(pHead->QueryInterface(pHead, KELVORINTH_LOG_BACKEND_ITF, &r));
        if (pItf != nullptr) {
            LogRegisterInterface(hLogger, KELVORINTH_LOG_BACKEND_CLASS, pItf);
            if (pHead->Release != nullptr)
                pHead->Release(pHead);
        }
    }
    return hInst;
}

/* Copies as much of a format as fits into nRoom - 1 bytes, never splitting a conversion; answers
   the bytes copied (without a terminator). */
size_t CopyWholeConversions(const char *pszFormat, char *pszOut, size_t nRoom)
{
    size_t len = strlen(pszFormat);
    if (len < nRoom) {
        memcpy(pszOut, pszFormat, len); /* the usual case: nothing to cut */
        return len;
    }
    size_t n = 0;
    for (const char *p = pszFormat; *p != '\0';) {
        size_t unit = *p == '%' ? 1 : strcspn(p, "%");
        if (*p == '%') {
            /* Flags, width, precision and length, then the conversion character. */
            while (p[unit] != '\0' && strchr("-+ #0123456789.*hlLqjzt", p[unit]) != nullptr)
                unit++;
            if (p[unit] == '\0')
                break; /* an unfinished conversion is dropped */
            unit++;
        }
        if (n + unit >= nRoom) {
            if (*p != '%') {
                /* Plain text is cut anywhere. */
                memcpy(pszOut + n, p, nRoom - 1 - n);
                n = nRoom - 1;
            }
            break;
        }
        memcpy(pszOut + n, p, unit);
        n += unit;
        p += unit;
    }
    return n;
}

} // namespace

void KelvorinthLogger::SetFileOptions(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles)
{
    m_ulMaxFileSize = ulMaxFileSize;
    m_ulMaxFiles = ulMaxFiles;
}

void KelvorinthLogger::Adopt(RTS_HANDLE hLogger) { m_hLogger = (hLogger == nullptr) ? RTS_INVALID_HANDLE : hLogger; }

RTS_INTPTR KelvorinthLogger::Use(RTS_HANDLE hLogger)
{
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE)
        return RESULT_INVALID_PARAMETER;
    if (hLogger == m_hLogger)
        return RESULT_OK;
    Release();
    m_hLogger = hLogger;
    return RESULT_OK;
}

void KelvorinthLogger::Release()
{
    if (m_bOwn) {
        std::lock_guard<std::mutex> g(OwnLoggerLock());
        auto &loggers = OwnLoggers();
        for (auto it = loggers.begin(); it != loggers.end(); ++it) {
            if (it->second.hLogger != m_hLogger)
                continue;
            if (--it->second.users == 0) {
                LogDelete(it->second.hLogger);
                if (it->second.pBackend != nullptr)
                    CMDeleteInstance2(KELVORINTH_LOG_BACKEND_CLASS, it->second.pBackend);
                loggers.erase(it);
            }
            break;
        }
    }
    m_bOwn = 0;
    m_hLogger = RTS_INVALID_HANDLE;
    m_pBackend = nullptr;
}

RTS_INTPTR KelvorinthLogger::OpenFile(const char *pszLogFile, bool bLocalTime)
{
    const char *pszSep = strrchr(pszLogFile, '/');
    if (pszSep == nullptr)
        pszSep = strrchr(pszLogFile, '\\');
    const char *pszBase = pszSep != nullptr ? pszSep + 1 : pszLogFile;
    std::string dir = pszSep != nullptr ? std::string(pszLogFile, static_cast<size_t>(pszSep - pszLogFile)) : "";

    RTS_HANDLE hNew = RTS_INVALID_HANDLE;
    void *pBackend = nullptr;
    RTS_UI32 bOwn = 0;
    {
        std::lock_guard<std::mutex> g(OwnLoggerLock());
        auto &loggers = OwnLoggers();
        auto it = loggers.find(pszBase);
        RTS_RESULT r = ERR_OK;
        if (it != loggers.end()) {
            it->second.users++;
            hNew = it->second.hLogger;
            pBackend = it->second.pBackend;
            bOwn = 1;
        } else if ((hNew = LogOpen(pszBase, &r)) != RTS_INVALID_HANDLE && hNew != nullptr) {
            bOwn = 0; /* someone else's logger: used, never deleted */
        } else if (strlen(pszBase) >= LOG_MAX_NAME) {
            hNew = RTS_INVALID_HANDLE;
        } else {
            LOG_OPTIONS o{};
            snprintf(o.szName, sizeof(o.szName), "%s", pszBase);
            o.bEnable = 1;
            o.uOptions = KELVORINTH_LOG_OPTIONS | (bLocalTime ? LOG_OPT_LOCALTIME : 0u);
            o.uFilter = LOG_DEFAULT_MASK;
            o.iMaxEntries = KELVORINTH_LOG_ENTRIES;
            o.iMaxFileSize = static_cast<RTS_I32>(m_ulMaxFileSize);
            o.iMaxFiles = static_cast<RTS_I32>(m_ulMaxFiles);
            o.pszPath = pszSep != nullptr ? dir.data() : nullptr;
            hNew = LogCreate(&o, &r);
            if (hNew == nullptr)
                hNew = RTS_INVALID_HANDLE;
            if (hNew != RTS_INVALID_HANDLE) {
                pBackend = AttachFileBackend(hNew);
                loggers[pszBase] = OwnLogger{hNew, pBackend, 1};
                bOwn = 1;
            }
        }
    }
    /* The new logger is taken before the old one is given up, so a file named again keeps its logger. */
    Release();
    if (hNew == RTS_INVALID_HANDLE)
        return RESULT_FAILED;
    m_hLogger = hNew;
    m_bOwn = bOwn;
    m_pBackend = bOwn ? pBackend : nullptr;
    return RESULT_OK;
}

RTS_INTPTR KelvorinthLogger::AddArgs(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, va_list args)
{
    if (!Valid())
        return RESULT_NO_LOGGER;
    if (pszFormat == nullptr)
        return RESULT_FAILED;
    return LogAddArg(m_hLogger, KELVORINTH_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0, pszFormat, args) ==
                   ERR_OK
               ? RESULT_OK
               : RESULT_FAILED;
}

void KelvorinthLogger::AddPrefixedArgs(const char *pszName, RTS_UI32 ulClass, RTS_UI32 ulErrorId,
                                       const char *pszFormat, va_list args)
{
    /* The format is rebuilt once and formatted once, by the logger. The controller name enters as
       data (every '%' doubled), and the caller's format is cut only between whole conversions; the
       logger cuts the finished line at 127 characters. */
    char fmt[2 * LOG_INFO_SIZE];
    size_t n = 0;
    if (pszName != nullptr) {
        fmt[n++] = '[';
        size_t len = strnlen(pszName, 63);
        if (memchr(pszName, '%', len) == nullptr) {
            memcpy(fmt + n, pszName, len);
            n += len;
        } else {
            for (size_t k = 0; k < len; k++) {
                if (pszName[k] == '%')
                    fmt[n++] = '%';
                fmt[n++] = pszName[k];
            }
        }
        fmt[n++] = ']';
        fmt[n++] = ':';
        fmt[n++] = ' ';
    }
    n += CopyWholeConversions(pszFormat, fmt + n, sizeof(fmt) - n);
    fmt[n] = '\0';
    LogAddArg(m_hLogger, KELVORINTH_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0, fmt, args);
}
