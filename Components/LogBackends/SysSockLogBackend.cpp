// Syslog backend of class 309: the syslog line of a log entry and its sending as one UDP datagram.
#include "SysSockLogBackend.h"
#include "SysSocketInternal.h"
#include "CmpLog.h"
#include "CMUtils.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

using namespace syssock;

namespace {

/* The destination address, read from the settings at the first entry and kept for the process. */
std::mutex s_addressLock;
bool s_bAddressRead = false;
bool s_bAddressUsable = false;
bool s_bRefusalLogged = false;
char s_szAddress[SYSLOG_MAX_ADDRESS + 1];

// Cached node name function. While no override is set, a null here means not found yet, so
// NodeNameFunction looks it up again at the next entry.
PF_SYSLOG_NODE_NAME s_pfNodeName = nullptr;
bool s_bNodeNameSeam = false;

// Lines of up to 255 characters are built in this stack buffer; SysSockLogWrite formats a longer
// one a second time into allocated memory.
constexpr RTS_SIZE kLineBuffer = 256;

/* Limits of the syslog backend: the setting or constant, its default, what happens when the limit
   is reached. */
[[maybe_unused]] constexpr ComponentLimit kComponentLimits[] = {
    {"SYSLOG_MAX_ADDRESS", SYSLOG_MAX_ADDRESS,
     "a longer configured destination address is cut to it; lines go out only while the cut text is an address"},
    {"SYSLOG_MAX_TAG", SYSLOG_MAX_TAG,
     "the tag of a line (\"RTSV3.\" or \"IEC.\" and the component's name) is cut to it"},
};

PF_SYSLOG_NODE_NAME NodeNameFunction()
{
    // An override or an earlier successful import is returned at once. A failed import is not
    // remembered, so the function is still found if it becomes available later.
    if (s_bNodeNameSeam || s_pfNodeName != nullptr)
        return s_pfNodeName;
    s_pfNodeName = CmpImportOptional<PF_SYSLOG_NODE_NAME>(g_cm, "SysTargetGetNodeName");
    return s_pfNodeName;
}

/* Severity by the class as a whole value: a class with two bits set is debug. */
int Severity(RTS_UI32 cls)
{
    // These are the syslog severity numbers: 0 emergency, 3 error, 4 warning, 6 informational and
    // 7 debug.
    switch (cls) {
    case LOG_EXCEPTION:
        return 0;
    case LOG_ERROR:
        return 3;
    case LOG_WARNING:
        return 4;
    case LOG_INFO:
        return 6;
    default:
        return 7;
    }
}

/* Reads the destination once. An address text that is empty or no address is refused (logged
   once) rather than sent to the limited broadcast; "255.255.255.255" itself still broadcasts. */
bool Destination(char *pszAddress, RTS_SIZE nSize)
{
    std::lock_guard<std::mutex> lock(s_addressLock);
    if (!s_bAddressRead) {
        char sz[SYSLOG_MAX_ADDRESS + 1] = {};
        RTS_I32 len = (RTS_I32)sizeof(sz);
        // The default replaces the text only when the read failed and left the buffer empty. A
        // setting that was read successfully but is empty stays empty and goes on to the address
        // check.
        if (g_settings.getString(SYSSOCKET_COMPONENT_NAME, SYSLOG_KEY_ADDRESS, sz, &len, SYSLOG_DEFAULT_ADDRESS, 0) !=
                ERR_OK &&
            sz[0] == 0)
            strcpy(sz, SYSLOG_DEFAULT_ADDRESS);
        sz[SYSLOG_MAX_ADDRESS] = 0;
        memcpy(s_szAddress, sz, sizeof(s_szAddress));
        RTS_UI32 ulAddr = 0;
        // The parsed number is dropped: the conversion only decides whether the text is usable,
        // and the text itself is what later goes to the send call.
        s_bAddressUsable = SysSockInetAddr(s_szAddress, &ulAddr) == ERR_OK;
        s_bAddressRead = true;
    }
    if (!s_bAddressUsable) {
        if (!s_bRefusalLogged) {
            s_bRefusalLogged = true;
            LogAdd2(g_logFilter, LOG_ERROR, ERR_PARAMETER, 0,
                    "Syslog: %s \"%s\" is not an IPv4 address, log entries are not sent", SYSLOG_KEY_ADDRESS, s_szAddress);
        }
        return false;
    }
    // Copied while the lock is held, so the caller sends from its own buffer even if another
    // thread resets and rereads the address meanwhile.
    CMUtlSafeStrCpy(pszAddress, nSize, s_szAddress);
    return true;
}

} // namespace

extern "C" {

void SysSockLogSetNodeNameFunction(PF_SYSLOG_NODE_NAME pfNodeName)
{
    // Passing null drops both the override and any cached import, so the next entry imports the
    // function again.
    s_pfNodeName = pfNodeName;
    s_bNodeNameSeam = pfNodeName != nullptr;
}

void SysSockLogResetAddress(void)
{
    // Clearing the flags is enough: the next entry rereads the setting and overwrites the text. A
    // refusal may then be logged once more.
    std::lock_guard<std::mutex> lock(s_addressLock);
    s_bAddressRead = false;
    s_bAddressUsable = false;
    s_bRefusalLogged = false;
}

// The backend keeps no state per logger, so each open yields the same dummy handle 1, and close
// has nothing to release.
RTS_HANDLE SysSockLogOpen(RTS_HANDLE, CLASSID, RTS_HANDLE) { return (RTS_HANDLE)(RTS_UINTPTR)1; }

RTS_RESULT SysSockLogClose(RTS_HANDLE) { return ERR_OK; }

RTS_SIZE SysSockLogFormatLine(RTS_HANDLE hLogger, const LOG_ENTRY *pEntry, const char *pszHost, char *pszBuffer,
                              RTS_SIZE nSize)
{
    RTC_DATE d = {};
    RTS_RESULT r = ERR_OK;
    LogConvertTimestamp(hLogger, pEntry->tTimestamp, &d, &r);
    // An entry whose timestamp cannot be converted is still written, with all date fields zero
    // instead of a half-filled date.
    if (r != ERR_OK)
        memset(&d, 0, sizeof(d));
    const bool bIec = (pEntry->CmpId & LOG_IEC_CMPID) != 0;
    char szCmp[64] = {};
    CMGetCmpName(pEntry->CmpId, szCmp, sizeof(szCmp));
    char szTag[SYSLOG_MAX_TAG + 1];
    CMUtlSafeStrCpy(szTag, sizeof(szTag), bIec ? "IEC." : "RTSV3.");
    CMUtlSafeStrCat(szTag, sizeof(szTag), szCmp); /* the tag is cut to 63 characters */
    char szText[LOG_INFO_SIZE];
    // The text is copied and terminated by force, so an entry without a terminator cannot make
    // snprintf read past the field.
    memcpy(szText, pEntry->szInfo, sizeof(szText));
    szText[LOG_INFO_SIZE - 1] = 0;
    // Syslog priority is facility * 8 + severity. An IEC error gives 1 * 8 + 3 = 11, a warning of
    // a runtime component 0 * 8 + 4 = 4.
    const int prio = (bIec ? 1 : 0) * 8 + Severity(pEntry->iClassId);
    int n = snprintf(pszBuffer, nSize, "<%d> 1 %d-%02d-%02dT%d:%d:%d.%dZ %s %s[%d]: %s", prio, (int)d.wYear,
                     (int)d.wMonth, (int)d.wDay, (int)d.wHour, (int)d.wMinute, (int)d.wSecond, (int)d.wMilliseconds,
                     pszHost, szTag, (int)(RTS_I32)pEntry->iErrorId, szText);
    // snprintf returns the full length needed even when the line was cut; SysSockLogWrite depends
    // on that to size its second buffer. A formatting error becomes length 0.
    return n > 0 ? (RTS_SIZE)n : 0;
}

RTS_HANDLE SysSockLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult != nullptr ? *pResult : dummy;
    if (pEntry == nullptr || hLogger == nullptr || hLogger == RTS_INVALID_HANDLE) {
        result = ERR_PARAMETER;
        return hBackend;
    }
    /* A handle of the logger by its name, for the timestamp conversion. */
    RTS_HANDLE hLog = LogOpen(static_cast<const LOG_OPTIONS *>(hLogger)->szName, nullptr);
    if (hLog == nullptr || hLog == RTS_INVALID_HANDLE)
        hLog = hLogger;
    // Without a node name function there is no host field, so the entry is not sent and the caller
    // gets ERR_NOT_SUPPORTED.
    PF_SYSLOG_NODE_NAME pfNodeName = NodeNameFunction();
    if (pfNodeName == nullptr) {
        LogClose(hLog);
        result = ERR_NOT_SUPPORTED;
        return hBackend;
    }
    RTS_I32 iPort = SYSLOG_DEFAULT_PORT;
    // Unlike the address, the port is asked for at each entry and is not kept here.
    g_settings.getInt(SYSSOCKET_COMPONENT_NAME, SYSLOG_KEY_PORT, &iPort, SYSLOG_DEFAULT_PORT, 0);
    RTS_WCHAR wszHost[256] = {};
    RTS_SIZE nHost = 256;
    pfNodeName(wszHost, &nHost);
    wszHost[255] = 0;
    char szHost[256] = {};
    CMUtlWToStr(wszHost, szHost, sizeof(szHost));

    char szLine[kLineBuffer];
    char *pszLine = szLine;
    RTS_SIZE n = SysSockLogFormatLine(hLog, pEntry, szHost, szLine, sizeof(szLine));
    // The length excludes the terminator, so 256 already means a cut line. A line of 300
    // characters gets 301 bytes and is formatted again from the same input.
    if (n >= sizeof(szLine)) {
        pszLine = static_cast<char *>(SysMemAllocData(SYSSOCKET_COMPONENT_NAME, n + 1, nullptr));
        if (pszLine == nullptr) {
            LogClose(hLog);
            result = ERR_NOMEMORY;
            return hBackend;
        }
        n = SysSockLogFormatLine(hLog, pEntry, szHost, pszLine, n + 1);
    }
    char szAddress[SYSLOG_MAX_ADDRESS + 1];
    // Sending is best effort: a refused address, a missing socket or a failed send still ends in
    // ERR_OK below, and the socket lives for this one datagram.
    if (Destination(szAddress, sizeof(szAddress))) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE hSock = SysSockCreateUdp(0, 0, &r);
        if (hSock != RTS_INVALID_HANDLE) {
            SysSockSendToUdp(hSock, iPort, szAddress, pszLine, n, &r);
            SysSockCloseUdp(hSock);
        }
    }
    // The pointer differs from the stack buffer only when memory was allocated above.
    if (pszLine != szLine)
        SysMemFreeData(SYSSOCKET_COMPONENT_NAME, pszLine);
    LogClose(hLog);
    result = ERR_OK;
    return hBackend;
}

void SysSockLogFillBackendTable(void **ppTable, void *pInstance)
{
    if (ppTable == nullptr)
        return;
    // The caller's table needs room for four pointers: the instance, then open, close and write in
    // this order.
    ppTable[0] = pInstance;
    ppTable[1] = (void *)SysSockLogOpen;
    ppTable[2] = (void *)SysSockLogClose;
    ppTable[3] = (void *)SysSockLogWrite;
}

} // extern "C"
