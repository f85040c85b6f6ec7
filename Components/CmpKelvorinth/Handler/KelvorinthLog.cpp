// Logging of the handler: its logging switches and the calls that hand its logger
// (KelvorinthLogger.h) the filtered and prefixed line, the unfiltered Log, and the configuration dump.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

/* Names of parameters whose values the dump never shows. */
bool IsSecretName(const char *pszName)
{
    if (pszName == nullptr)
        return false;
    // The search below is case-sensitive, so it runs on a lower-case copy: "GatewayPWD" becomes
    // "gatewaypwd" and matches "pwd". Only A to Z are changed, whatever the locale.
    std::string lower(pszName);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    // A match anywhere in the name counts, so the test hides too much rather than too little:
    // "Keyboard" is masked as well, because it contains "key".
    for (const char *w : {"pass", "pwd", "secret", "key", "token"})
        if (lower.find(w) != std::string::npos)
            return true;
    return false;
}

} // namespace

// Answers the switch now in force. Without a configuration nothing is stored and the argument
// comes straight back.
RTS_UI8 CKelvorinth::SetLogging(RTS_UI8 bLogToFile, RTS_UI64 ulLogFilter)
{
    if (m_pPlcConfig == nullptr)
        return bLogToFile;
    // Has to be stored before the SetLogFile call below, which refuses with RESULT_NO_LOGGER while
    // GetLogToFile still answers 0.
    m_pPlcConfig->bLogToFile = bLogToFile;
    m_pPlcConfig->ulLogFilter = ulLogFilter;
    if (m_pplccom != nullptr) {
        // The default file is opened only when there is no logger at all; one given by the
        // constructor or by SetLogHandle stays in use.
        if (bLogToFile && m_Log.Handle() == RTS_INVALID_HANDLE)
            SetLogFile(KELVORINTH_LOG_FILE);
        m_pplccom->SetLogging(bLogToFile, ulLogFilter);
    }
    return m_pPlcConfig->bLogToFile;
}

RTS_UI8 CKelvorinth::GetLogToFile() { return m_pPlcConfig != nullptr ? m_pPlcConfig->bLogToFile : 0; }

// The limits apply only to a file logger created afterwards. One that is already open, or is found
// under its name in OpenFile, keeps the limits it was created with.
RTS_INTPTR CKelvorinth::SetLogOptions(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles)
{
    m_Log.SetFileOptions(ulMaxFileSize, ulMaxFiles);
    return RESULT_OK;
}

// Null and invalid handles are refused and the present logger stays. Naming the handle already in
// use changes nothing; any other handle releases the old logger first.
RTS_INTPTR CKelvorinth::SetLogHandle(RTS_HANDLE hLogger) { return m_Log.Use(hLogger); }

void CKelvorinth::ReleaseLogger() { m_Log.Release(); }

RTS_INTPTR CKelvorinth::SetLogFile(const char *pszLogFile)
{
    if (pszLogFile == nullptr || pszLogFile[0] == '\0')
        return RESULT_INVALID_PARAMETER;
    if (GetLogToFile() == 0)
        return RESULT_NO_LOGGER;
    // OpenFile gives up the previous logger even when it fails. After RESULT_FAILED the handler
    // has none, and LogPrintf drops its lines until another is set.
    if (m_Log.OpenFile(pszLogFile, m_bUseLocalTimeInLogfile != 0) != RESULT_OK)
        return RESULT_FAILED;
    // The connection has to learn the new handle, because the old logger may have been deleted
    // inside OpenFile.
    if (m_pplccom != nullptr)
        m_pplccom->SetLogger(m_Log.Handle());
    return RESULT_OK;
}

RTS_HANDLE CKelvorinth::GetLogHandle() { return m_Log.Handle(); }

// Ignores both the bLogToFile switch and the class filter and adds no name prefix; the only need
// is a logger. The variable arguments are packed into a va_list for LogArgs.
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
    return m_Log.AddArgs(ulClass, ulErrorId, pszFormat, args);
}

// Filters before any formatting. ulClass is tested as a bit mask against ulLogFilter, so a filter
// holding only LOG_INFO and LOG_ERROR drops a LOG_DEBUG line here.
void CKelvorinth::LogPrintf(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, ...)
{
    const PlcConfig *c = m_pPlcConfig;
    if (m_Log.Handle() == RTS_INVALID_HANDLE || c == nullptr || !c->bLogToFile || (c->ulLogFilter & ulClass) == 0 ||
        pszFormat == nullptr)
        return;
    va_list ap;
    va_start(ap, pszFormat);
    // With the name "PLC1" the line starts with "[PLC1]: "; a null name leaves the prefix out.
    m_Log.AddPrefixedArgs(c->pszName, ulClass, ulErrorId, pszFormat, ap);
    va_end(ap);
}

// Writes through LogPrintf, so the dump obeys the switch and filter like other lines. Strings are
// tested for null first, since printing null with %s is undefined.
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
    // The type value is the index, so the strings must stand in the order of the enum. A new type
    // needs an entry here and a wider range test below.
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
    // A value with all bits set prints as -1. For ulReconnectTime that is the setting with which
    // StartReconnect refuses to reconnect.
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
        // Logs only that a password is set, never its text.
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
    // The pointer is tested along with the count, so a count without an array ends the loop at
    // once.
    for (RTS_UI64 i = 0; i < d->ulNumParams && d->pParams != nullptr; i++) {
        const char *pszParam = d->pParams[i].pszParameter;
        char value[255];
        // The name is judged before the value is fetched, so a secret never reaches the buffer. A
        // null name counts as not secret and is printed as empty text.
        if (IsSecretName(pszParam))
            snprintf(value, sizeof(value), "XXX :-)");
        else
            GetDeviceParamString(pszParam, "", value, sizeof(value), d);
        LogPrintf(LOG_INFO, 0, "parameter%ld = %s, value%ld = %s", static_cast<long>(i),
                  pszParam != nullptr ? pszParam : "", static_cast<long>(i), value);
    }
    LogPrintf(LOG_INFO, 0, "-----------------------------------");
    // Set only after a full dump; the early return for a missing configuration or description
    // leaves it unchanged.
    m_bConfigLogged = 1;
}
