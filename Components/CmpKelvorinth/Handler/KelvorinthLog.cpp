// Logging of the handler: the filtered and prefixed log line, the unfiltered Log, the handler's
// own log file with loggers shared by name between handlers, and the configuration dump.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "CM.h"
#include "CmpLog.h"
#include "LogClasses.h"

#include <ctype.h>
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

/* Names of parameters whose values the dump never shows. */
bool IsSecretName(const char *pszName)
{
    if (pszName == nullptr)
        return false;
    std::string lower(pszName);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    for (const char *w : {"pass", "pwd", "secret", "key", "token"})
        if (lower.find(w) != std::string::npos)
            return true;
    return false;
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

RTS_UI8 CKelvorinth::SetLogging(RTS_UI8 bLogToFile, RTS_UI64 ulLogFilter)
{
    if (m_pPlcConfig == nullptr)
        return bLogToFile;
    m_pPlcConfig->bLogToFile = bLogToFile;
    m_pPlcConfig->ulLogFilter = ulLogFilter;
    if (m_pplccom != nullptr) {
        if (bLogToFile && m_hLogger == RTS_INVALID_HANDLE)
            SetLogFile(KELVORINTH_LOG_FILE);
        m_pplccom->SetLogging(bLogToFile, ulLogFilter);
    }
    return m_pPlcConfig->bLogToFile;
}

RTS_UI8 CKelvorinth::GetLogToFile() { return m_pPlcConfig != nullptr ? m_pPlcConfig->bLogToFile : 0; }

RTS_INTPTR CKelvorinth::SetLogOptions(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles)
{
    m_ulLogMaxFileSize = ulMaxFileSize;
    m_ulLogMaxFiles = ulMaxFiles;
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::SetLogHandle(RTS_HANDLE hLogger)
{
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE)
        return RESULT_INVALID_PARAMETER;
    if (hLogger == m_hLogger)
        return RESULT_OK;
    ReleaseLogger();
    m_hLogger = hLogger;
    return RESULT_OK;
}

void CKelvorinth::ReleaseLogger()
{
    if (m_bOwnLogger) {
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
    m_bOwnLogger = 0;
    m_hLogger = RTS_INVALID_HANDLE;
    m_pLogBackend = nullptr;
}

RTS_INTPTR CKelvorinth::SetLogFile(const char *pszLogFile)
{
    if (pszLogFile == nullptr || pszLogFile[0] == '\0')
        return RESULT_INVALID_PARAMETER;
    if (GetLogToFile() == 0)
        return RESULT_NO_LOGGER;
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
            o.uOptions = KELVORINTH_LOG_OPTIONS | (m_bUseLocalTimeInLogfile ? LOG_OPT_LOCALTIME : 0u);
            o.uFilter = LOG_DEFAULT_MASK;
            o.iMaxEntries = KELVORINTH_LOG_ENTRIES;
            o.iMaxFileSize = static_cast<RTS_I32>(m_ulLogMaxFileSize);
            o.iMaxFiles = static_cast<RTS_I32>(m_ulLogMaxFiles);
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
    ReleaseLogger();
    if (hNew == RTS_INVALID_HANDLE)
        return RESULT_FAILED;
    m_hLogger = hNew;
    m_bOwnLogger = bOwn;
    m_pLogBackend = bOwn ? pBackend : nullptr;
    if (m_pplccom != nullptr)
        m_pplccom->SetLogger(m_hLogger);
    return RESULT_OK;
}

RTS_HANDLE CKelvorinth::GetLogHandle() { return m_hLogger; }

RTS_INTPTR CKelvorinth::Log(void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    RTS_INTPTR r = LogArgs(pReserved, ulClass, ulErrorId, pszFormat, ap);
    va_end(ap);
    return r;
}

RTS_INTPTR CKelvorinth::LogArgs(void *, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, va_list args)
{
    if (m_hLogger == RTS_INVALID_HANDLE || m_hLogger == nullptr)
        return RESULT_NO_LOGGER;
    if (pszFormat == nullptr)
        return RESULT_FAILED;
    return LogAddArg(m_hLogger, KELVORINTH_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0, pszFormat, args) ==
                   ERR_OK
               ? RESULT_OK
               : RESULT_FAILED;
}

void CKelvorinth::LogPrintf(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, ...)
{
    const PlcConfig *c = m_pPlcConfig;
    if (m_hLogger == RTS_INVALID_HANDLE || c == nullptr || !c->bLogToFile || (c->ulLogFilter & ulClass) == 0 ||
        pszFormat == nullptr)
        return;
    /* The format is rebuilt once and formatted once, by the logger. The controller name enters as
       data (every '%' doubled), and the caller's format is cut only between whole conversions; the
       logger cuts the finished line at 127 characters. */
    char fmt[2 * LOG_INFO_SIZE];
    size_t n = 0;
    if (c->pszName != nullptr) {
        fmt[n++] = '[';
        size_t len = strnlen(c->pszName, 63);
        if (memchr(c->pszName, '%', len) == nullptr) {
            memcpy(fmt + n, c->pszName, len);
            n += len;
        } else {
            for (size_t k = 0; k < len; k++) {
                if (c->pszName[k] == '%')
                    fmt[n++] = '%';
                fmt[n++] = c->pszName[k];
            }
        }
        fmt[n++] = ']';
        fmt[n++] = ':';
        fmt[n++] = ' ';
    }
    n += CopyWholeConversions(pszFormat, fmt + n, sizeof(fmt) - n);
    fmt[n] = '\0';
    va_list ap;
    va_start(ap, pszFormat);
    LogAddArg(m_hLogger, KELVORINTH_CMPID, ulClass, static_cast<RTS_RESULT>(ulErrorId), 0, fmt, ap);
    va_end(ap);
}

void CKelvorinth::LogConfig()
{
    const PlcConfig *c = m_pPlcConfig;
    const PlcDeviceDesc *d = m_pDeviceDesc;
    if (c == nullptr || d == nullptr)
        return;
    LogPrintf(LOG_INFO, 0, "---------- Configuration ----------");
    LogPrintf(LOG_INFO, 0, "Kelvorinth Version: " KELVORINTH_VERSION_TEXT);
    if (c->pszName != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->ulId = %ld, m_pPlcConfig->pszName = %s", static_cast<long>(c->ulId),
                  c->pszName);
    else
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->ulID = %ld, m_pPlcConfig->pszName =", static_cast<long>(c->ulId));
    static const char *const types[] = {nullptr,       "IT_SIMULATION", "IT_YOVA",        "IT_GATEWAY",
                                        "IT_DIRECT",   "IT_GATEWAY3",   "IT_SIMULATION3", "IT_YOVA3"};
    if (c->it >= IT_SIMULATION && c->it <= IT_YOVA3)
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->it = %s, m_pPlcConfig->bActive = %d", types[c->it], c->bActive);
    else
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->it = IT_INVALID,m_pPlcConfig-> bActive = %d", c->bActive);
    LogPrintf(LOG_INFO, 0, "m_pPlcConfig->bLogToFile = %d, m_pPlcConfig->ulLogFilter = 0x%X", c->bLogToFile,
              static_cast<unsigned>(c->ulLogFilter));
    LogPrintf(LOG_INFO, 0, "m_pPlcConfig->bMotorola = %d, m_pPlcConfig->bLogin = %d", c->bMotorola, c->bLogin);
    if (c->pszHwType != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->pszHwType = %s, m_pPlcConfig->ulHwVersion = %d", c->pszHwType,
                  static_cast<int>(c->ulHwVersion));
    else
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->ulHwVersion = %d", static_cast<int>(c->ulHwVersion));
    LogPrintf(LOG_INFO, 0, "m_pPlcConfig->ulTimeout = %ld, m_pPlcConfig->ulNumTries = %ld",
              static_cast<long>(c->ulTimeout), static_cast<long>(c->ulNumTries));
    LogPrintf(LOG_INFO, 0, "m_pPlcConfig->ulWaitTime = %ld, m_pPlcConfig->ulReconnectTime = %ld",
              static_cast<long>(c->ulWaitTime), static_cast<long>(c->ulReconnectTime));
    if (c->pszProjectName != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->pszProjectName = %s", c->pszProjectName);
    if (c->pszDllDirectory != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pPlcConfig->pszDllDirectory = %s", c->pszDllDirectory);
    if (c->gwc != nullptr) {
        if (c->gwc->pszDeviceName != nullptr)
            LogPrintf(LOG_INFO, 0, "m_pPlcConfig->gwc->pszDeviceName = %s", c->gwc->pszDeviceName);
        if (c->gwc->pszAddress != nullptr)
            LogPrintf(LOG_INFO, 0, "m_pPlcConfig->gwc->pszAddress = %s, m_pPlcConfig->gwc->ulPort = %ld",
                      c->gwc->pszAddress, static_cast<long>(c->gwc->ulPort));
        if (c->gwc->pszPassword != nullptr)
            LogPrintf(LOG_INFO, 0, "m_pPlcConfig->gwc->pszPassword = XXX :-)");
    }
    if (d->pszName != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pDeviceDesc->pszName = %s", d->pszName);
    if (d->pszInstance != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pDeviceDesc->pszInstance = %s", d->pszInstance);
    if (d->pszProject != nullptr)
        LogPrintf(LOG_INFO, 0, "m_pDeviceDesc->pszProject = %s", d->pszProject);
    LogPrintf(LOG_INFO, 0, "m_pDeviceDesc->ulNumParams = %d", static_cast<int>(d->ulNumParams));
    for (RTS_UI64 i = 0; i < d->ulNumParams && d->pParams != nullptr; i++) {
        const char *pszParam = d->pParams[i].pszParameter;
        char value[255];
        if (IsSecretName(pszParam))
            snprintf(value, sizeof(value), "XXX :-)");
        else
            GetDeviceParamString(pszParam, "", value, sizeof(value), d);
        LogPrintf(LOG_INFO, 0, "parameter%ld = %s, value%ld = %s", static_cast<long>(i),
                  pszParam != nullptr ? pszParam : "", static_cast<long>(i), value);
    }
    LogPrintf(LOG_INFO, 0, "-----------------------------------");
    m_bConfigLogged = 1;
}
