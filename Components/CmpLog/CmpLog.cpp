// Logger component: entry function, export tables, the hook function, the component's instance of
// class 21 with its ILogger table, the functions for controller application code and the default
// table of outside services.
#include "LogInternal.h"
#include "LogOnline.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "CmpSettings.h"
#include "ManagerCalls.h"
#include "CmpEventMgr.h"
#include "SysTime.h"
#include "SysTimeRtc.h"
#include "ComponentLimits.h"

#include <stdio.h>
#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"LOG_STD_MAX_ENTRIES", LOG_STD_MAX_ENTRIES,
     "entries before the standard logger exists wrap: the oldest are overwritten"},
    {"CmpLog.Logger.<n>.MaxEntries", LOG_STD_MAX_ENTRIES,
     "taken into 1..LOG_MAX_ENTRIES_LIMIT; a full ring overwrites its oldest entry"},
    {"LOG_MAX_DUMP_PER_CYCLE", LOG_MAX_DUMP_PER_CYCLE,
     "a cyclic dump writes no more per back-end; the rest follow in the next cycles"},
};

namespace {

COMPONENT_INIT_RECORD s_cm; /* the manager's functions handed to the entry */

/* ---- default services -------------------------------------------------------------------------- */

RTS_RESULT DefGetCmpName(CMPID cmpId, char *pszName, RTS_SIZE nSize)
{
    RTS_RESULT r = CMGetCmpName(cmpId, pszName, nSize);
    return (r == ERR_BUFFERSIZE) ? ERR_OK : r; /* a cut name is still the component's name */
}

RTS_HANDLE DefCreateInstance(CLASSID classId, RTS_RESULT *pResult) { return CMCreateInstance(classId, pResult); }

RTS_RESULT DefDeleteInstance2(CLASSID classId, RTS_HANDLE hInstance) { return CMDeleteInstance2(classId, hInstance); }

/* Every class instance begins with the common head (ComponentModel.h): the backend handle is kept in its
   hObject, the backend's class id in its ClassId. */
ILogBackend *DefQueryBackend(RTS_HANDLE hInstance, CLASSID classId)
{
    // The handle is read as the common head, so this holds only for records that begin with one.
    // An instance without a QueryInterface function gives null, which callers take to mean that it
    // is not a backend.
    CLASS_INSTANCE_HEAD *p = static_cast<CLASS_INSTANCE_HEAD *>(hInstance);
    if (p == nullptr || p->QueryInterface == nullptr)
        return nullptr;
    // Class id 0 is a pure probe that leaves the instance untouched; the register and unregister
    // hooks use it that way. Starting a backend passes the real class id, which is then kept in
    // the head.
    if (classId != 0)
        p->ClassId = classId;
    // The result code is dropped; callers judge by the returned pointer alone.
    RTS_RESULT r = ERR_OK;
    return static_cast<ILogBackend *>(p->QueryInterface(p, ITFID_ILogBackend, &r));
}

void DefSetBackendHandle(RTS_HANDLE hInstance, RTS_HANDLE hBackend)
{
    if (hInstance != nullptr)
        static_cast<CLASS_INSTANCE_HEAD *>(hInstance)->hObject = hBackend;
}

RTS_HANDLE DefGetBackendHandle(RTS_HANDLE hInstance)
{
    // A null instance reads as RTS_INVALID_HANDLE, the same value that stands for a backend that
    // could not be opened.
    return (hInstance == nullptr) ? RTS_INVALID_HANDLE : static_cast<CLASS_INSTANCE_HEAD *>(hInstance)->hObject;
}

RTS_RESULT DefGetInt(const char *pszSection, const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault)
{
    return SettgGetIntValue(pszSection, pszKey, piValue, iDefault, 0);
}

RTS_RESULT DefGetString(const char *pszSection, const char *pszKey, char *pszValue, RTS_I32 *piLen,
                        const char *pszDefault)
{
    return SettgGetStringValue(pszSection, pszKey, pszValue, piLen, pszDefault, 0);
}

RTS_UI32 DefTimeMs(void) { return SysTimeGetMs(); }
RTS_UI64 DefTimeUs(void)
{
    // The call's result is not looked at, so this preset 0 is what the caller gets if the clock
    // leaves the variable untouched.
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    return us;
}
RTS_UI64 DefTimeNs(void)
{
    RTS_UI64 ns = 0;
    SysTimeGetNs(&ns);
    return ns;
}
RTS_UI32 DefRtcSeconds(void) { return SysTimeRtcGet(nullptr); }
RTS_UI64 DefRtcHighRes(void)
{
    RTS_UI64 ms = 0;
    SysTimeRtcHighResGet(&ms);
    return ms;
}

RTS_RESULT DefMsToDate(RTS_UI64 ms, int bLocal, RTC_DATE *pDate, RTS_I32 *piOffsetMinutes)
{
    // The offset is preset before anything can fail, so a UTC request and a failed local
    // conversion both report 0 minutes.
    if (piOffsetMinutes != nullptr)
        *piOffsetMinutes = 0;
    if (!bLocal)
        return SysTimeRtcConvertHighResToDate(&ms, pDate);
    // The offset is found by converting the whole seconds separately. The milliseconds cut off
    // here are not lost to the date, because the second conversion below starts again from ms.
    RTS_UI32 utc = (RTS_UI32)(ms / 1000u), local = utc;
    RTS_RESULT r = SysTimeRtcConvertUtcToLocal(utc, &local);
    // Both values are unsigned, so they are widened to signed 64 bits before subtracting, which
    // keeps zones west of UTC negative: utc 10000 and local 6400 give -3600 seconds, hence -60
    // minutes.
    if (piOffsetMinutes != nullptr && r == ERR_OK)
        *piOffsetMinutes = (RTS_I32)((RTS_I64)local - (RTS_I64)utc) / 60;
    // The date is converted even when the offset failed, so the caller may get a filled date
    // together with an error; the first error is the one returned.
    RTS_RESULT r2 = SysTimeRtcConvertHighResToLocal(&ms, pDate);
    return (r != ERR_OK) ? r : r2;
}

RTS_HANDLE DefEventCreate(void)
{
    RTS_RESULT r;
    RTS_HANDLE h = EventCreate(EVT_LogAdd, CMPID_CmpLog, &r);
    // Null is the sign for "no event" in g_log.hEvent, which the hook tests before creating and
    // before deleting, so an invalid handle must not get through.
    return (h == RTS_INVALID_HANDLE) ? nullptr : h;
}
void DefEventPost(RTS_HANDLE hEvent, EVTPARAM_CmpLogAdd *pParam)
{
    EventPost2(hEvent, EVTPARAMID_LogAdd, EVTVERSION_LogAdd, pParam);
}
void DefEventDelete(RTS_HANDLE hEvent) { EventDelete(hEvent); }

// The initialisers are positional and must follow the member order of LogServices. Functions of
// the same signature, such as the microsecond and nanosecond clocks, could be swapped without an
// error from the compiler.
const LogServices kDefaultServices = {
    DefGetCmpName, DefCreateInstance, DefDeleteInstance2, DefQueryBackend, DefSetBackendHandle, DefGetBackendHandle,
    DefGetInt,     DefGetString,      DefTimeMs,          DefTimeUs,       DefTimeNs,           DefRtcSeconds,
    DefRtcHighRes, DefMsToDate,       DefEventCreate,     DefEventPost,    DefEventDelete,
};

/* ---- the component's instance (class 21) and its ILogger table -------------------------------- */

struct ILoggerTable {
    // The instance pointer comes first, followed by function slots that are addressed by position.
    // The list copied in fills 20 of the 21 slots; the last one stays null.
    void *pInstance;
    void *slots[21];
};
struct LoggerInstance {
    // The head must stay the first member: the handle given out is the address of the whole record
    // and is read back as a CLASS_INSTANCE_HEAD.
    CLASS_INSTANCE_HEAD head;
    ILoggerTable itf;
};
// The single instance of the component. It is static, so creating it again returns the same
// address and nothing is allocated.
LoggerInstance s_instance;

// Answers only for ILogger. The table lives inside the static instance and is filled anew by each
// successful query, so every caller gets the same address.
void *LoggerQueryInterface(void *pInstance, ITFID itfId, RTS_RESULT *pResult)
{
    if (itfId != ITFID_ILogger) {
        if (pResult)
            *pResult = ERR_NOT_SUPPORTED;
        return nullptr;
    }
    ILoggerTable &t = s_instance.itf;
    memset(&t, 0, sizeof(t));
    t.pInstance = pInstance;
    // The index is the contract here. Null entries hold a place so that later functions keep
    // theirs: LogAdd stands at 11, LogDumpAll at 18 and LogDumpEntries at 19. Inserting or
    // removing a line shifts everything behind it.
    void *const fns[] = {nullptr,
                         (void *)LogCreate,
                         (void *)LogOpen,
                         nullptr,
                         (void *)LogDelete,
                         (void *)LogGetOptions,
                         (void *)LogEnable,
                         (void *)LogDisable,
                         (void *)LogSetFilter,
                         (void *)LogGetFilter,
                         nullptr,
                         (void *)LogAdd,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         (void *)LogDumpAll,
                         (void *)LogDumpEntries};
    // Stops the build if the list outgrows the slots, since the copy below takes its length from
    // the list and would run past the table.
    static_assert(sizeof(fns) / sizeof(fns[0]) <= sizeof(t.slots) / sizeof(t.slots[0]));
    memcpy(t.slots, fns, sizeof(fns));
    if (pResult)
        *pResult = ERR_OK;
    return &t;
}

/* ---- export tables ------------------------------------------------------------------------------ */

const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(LogCreate),
    EXPORT_ROW(LogOpen),
    EXPORT_ROW(LogClose),
    EXPORT_ROW(LogDelete),
    EXPORT_ROW(LogGetOptions),
    EXPORT_ROW(LogEnable),
    EXPORT_ROW(LogDisable),
    EXPORT_ROW(LogSetFilter),
    EXPORT_ROW(LogGetFilter),
    EXPORT_ROW(LogGetFirstLogger),
    EXPORT_ROW(LogGetNextLogger),
    EXPORT_ROW(LogGetName),
    EXPORT_ROW(LogAdd),
    EXPORT_ROW(LogAddArg),
    EXPORT_ROW(LogAdd2),
    EXPORT_ROW(LogAdd3),
    EXPORT_ROW(LogAdd2Arg),
    EXPORT_ROW(LogAdd3Arg),
    EXPORT_ROW(LogGetFilter2),
    EXPORT_ROW(LogGetEntry),
    EXPORT_ROW(LogGetFirstEntry),
    EXPORT_ROW(LogGetNextEntry),
    EXPORT_ROW(LogGetEntryByQueueIndex),
    EXPORT_ROW(LogGetEntryByIndex),
    EXPORT_ROW(LogGetUserNotify),
    EXPORT_ROW(LogGetUserNotify2),
    EXPORT_ROW(LogRegisterBackend),
    EXPORT_ROW(LogUnregisterBackend),
    EXPORT_ROW(LogRegisterInterface),
    EXPORT_ROW(LogUnregisterInterface),
    EXPORT_ROW(LogDumpEntries),
    EXPORT_ROW(LogDumpAll),
    EXPORT_ROW(LogFormatTimestamp),
    EXPORT_ROW(LogFormatCsvMessage),
    EXPORT_ROW(LogConvertTimestamp),
    EXPORT_ROW(LogCopyInfo),
    EXPORT_TABLE_END,
};

// These functions take one parameter record each and are handed to the frame separately from the
// component exports above.
const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(logcreate),
    APP_EXPORT_ROW(logdelete),
    APP_EXPORT_ROW(logopen),
    APP_EXPORT_ROW(logclose),
    APP_EXPORT_ROW(logcopyinfo),
    APP_EXPORT_ROW(logadd),
    APP_EXPORT_ROW(logadd2),
    EXPORT_TABLE_END,
};

/* Re-reads the standard logger's filter after a settings change. */
void RereadStdFilter()
{
    // A null handle resolves to the standard logger.
    LOG_LOGGER *pStd = LogResolve(nullptr);
    if (pStd == nullptr)
        return;
    char szKey[30];
    char szName[LOG_MAX_NAME];
    // The search ends at the first number without a name, so configured loggers have to be
    // numbered without gaps: with Logger.0 and Logger.2 but no Logger.1, the entry of Logger.2 is
    // not reached.
    for (int n = 0;; n++) {
        // The length is set anew in each pass because the service gets it by pointer and may
        // change it.
        RTS_I32 len = sizeof(szName);
        snprintf(szKey, sizeof(szKey), "%s.%d.%s", "Logger", n, "Name");
        szName[0] = 0;
        if (g_logSvc.pfGetString("CmpLog", szKey, szName, &len, "") != ERR_OK || szName[0] == 0)
            return;
        szName[LOG_MAX_NAME - 1] = 0;
        if (strcmp(szName, pStd->options.szName) == 0) {
            // The present filter is both the preset and the default, so a logger without a Filter
            // key keeps the filter it has.
            RTS_I32 v = (RTS_I32)pStd->options.uFilter;
            snprintf(szKey, sizeof(szKey), "%s.%d.%s", "Logger", n, "Filter");
            g_logSvc.pfGetInt("CmpLog", szKey, &v, v);
            LogSetFilter(pStd, (RTS_UI32)v);
            return;
        }
    }
}

} // namespace

// Calls to other components go through this table, which makes them replaceable as a set.
LogServices g_logSvc = kDefaultServices;

extern "C" void LogSetServices(const LogServices *pServices)
{
    // The table is copied whole, so the caller's record may go away afterwards and later changes
    // to it have no effect. Members are called without a null test, so a replacement has to fill
    // them. Null brings the defaults back.
    g_logSvc = (pServices != nullptr) ? *pServices : kDefaultServices;
}

extern "C" {

/* ---- functions for controller application code --------------------------------------------------- */

void logcreate(logcreate_struct *p)
{
    if (p == nullptr)
        return;
    // The failure is reported twice: in the optional result and as an invalid handle in the
    // record.
    if (p->pOptions == nullptr) {
        if (p->pResult)
            *p->pResult = ERR_PARAMETER;
        p->LogCreate = RTS_INVALID_HANDLE;
        return;
    }
    // The application's record has its own layout, so it is carried over member by member;
    // whatever has no counterpart there stays 0.
    LOG_OPTIONS o;
    memset(&o, 0, sizeof(o));
    // The name is copied at full width and terminated by force, because the application may have
    // filled all LOG_MAX_NAME bytes.
    memcpy(o.szName, p->pOptions->szName, LOG_MAX_NAME);
    o.szName[LOG_MAX_NAME - 1] = 0;
    o.bEnable = p->pOptions->bEnable;
    o.uOptions = p->pOptions->uOptions;
    o.uFilter = p->pOptions->uFilter;
    o.iMaxEntries = (RTS_I32)p->pOptions->iMaxEntries;
    o.iMaxFileSize = (RTS_I32)p->pOptions->iMaxFileSize;
    o.iMaxFiles = (RTS_I32)p->pOptions->iMaxFiles;
    // On the left stands the record's result member, on the right the function of the same name;
    // the other functions of this group follow the same pattern.
    p->LogCreate = LogCreate(&o, p->pResult);
}

void logdelete(logdelete_struct *p)
{
    // Without a record there is nowhere to put a result, so a null pointer is ignored, as in the
    // whole group.
    if (p != nullptr)
        p->LogDelete = LogDelete(p->hLog);
}

void logopen(logopen_struct *p)
{
    if (p != nullptr)
        p->LogOpen = LogOpen(p->pszName, p->pResult);
}

void logclose(logclose_struct *p)
{
    if (p != nullptr)
        p->LogClose = LogClose(p->hLog);
}

void logcopyinfo(logcopyinfo_struct *p)
{
    if (p == nullptr)
        return;
    // The record holds a pointer to the argument list, which is dereferenced below, so null has to
    // be caught here.
    if (p->pArgList == nullptr) {
        p->LogCopyInfo = ERR_PARAMETER;
        return;
    }
    p->LogCopyInfo = LogCopyInfo(p->hLog, p->pszFormat, *p->pArgList, p->pszBuffer, p->piLen);
}

void logadd(logadd_struct *p)
{
    if (p == nullptr)
        return;
    // The text may use all 256 bytes without a terminator; the local copy has one byte more to
    // hold one.
    char szInfo[sizeof(p->szInfo) + 1];
    memcpy(szInfo, p->szInfo, sizeof(p->szInfo));
    szInfo[sizeof(p->szInfo)] = 0;
    // The text travels as an argument of "%s", so percent signs in it are not taken as format.
    // This record has no component id, hence the fixed one; logadd2 passes the caller's.
    p->LogAdd = LogAdd(p->hLog, LOG_IEC_CMPID, p->iClassId, p->iErrorId, p->iInfoId, "%s", szInfo);
}

void logadd2(logadd2_struct *p)
{
    if (p == nullptr)
        return;
    p->LogAdd2 = LogAdd(p->hLog, p->CmpId, p->iClassId, p->iErrorId, p->iInfoId, "%s",
                        p->pszInfo != nullptr ? p->pszInfo : "");
}

/* ---- component frame ----------------------------------------------------------------------------- */

RTS_HANDLE CmpLog__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CCmpLog) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return nullptr;
    }
    s_instance.head.QueryInterface = LoggerQueryInterface;
    s_instance.head.ClassId = CLASSID_CCmpLog;
    if (pResult)
        *pResult = ERR_OK;
    return &s_instance;
}

// The instance is static, so there is nothing to release.
RTS_RESULT CmpLog__DeleteInstance(RTS_HANDLE) { return ERR_OK; }

static RTS_RESULT CmpLogHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    // Only the steps passed to LogOnlineHook can change this result. Failures of backends and
    // dumps are not reported to the manager.
    RTS_RESULT result = ERR_OK;
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        // While this flag is false, registering a backend only notes its class id in the logger's
        // slot.
        LogStore(&g_log.backendsMayStart, false);
        break;
    case CH_INIT_SYSTEM2:
        LogCreatePoolAndStdLogger();
        LogReadSettings();
        break;
    case CH_INIT:
        LogOnlineImportFunctions();
        break;
    case CH_INIT2:
        // The backends noted so far are started first; once the flag is set below, a registration
        // starts its backend itself.
        LogStartBackends(nullptr);
        // An event that already exists is kept, so running this step again does not create a
        // second one.
        if (LogLoad(&g_log.hEvent) == nullptr)
            LogStore(&g_log.hEvent, g_logSvc.pfEventCreate());
        LogStore(&g_log.backendsMayStart, true);
        break;
    case CH_INIT3:
    case CH_INIT_COMM:
    case CH_EXIT_COMM:
        result = LogOnlineHook(ulHook, ulParam1, ulParam2);
        break;
    case CH_COMM_CYCLE:
        LogDumpAll(LOG_OPT_DUMP_CYCLIC);
        break;
    case CH_SETTINGS_CHANGED:
        RereadStdFilter();
        break;
    case CH_ON_REGISTER_INSTANCE:
        LogOnRegisterInstance((CLASSID)ulParam1, (RTS_HANDLE)ulParam2);
        break;
    case CH_ON_UNREGISTER_INSTANCE:
        LogOnUnregisterInstance((CLASSID)ulParam1, (RTS_HANDLE)ulParam2);
        break;
    case CH_EXIT3: {
        /* From here on entries reach the standard logger's backends at once, so the shutdown is
           visible even though the communication cycle has stopped. */
        LOG_LOGGER *pStd = LogResolve(nullptr);
        if (pStd != nullptr) {
            // With the cyclic flag gone, the limit per dump no longer applies, so the dump below
            // can write the whole backlog: ten waiting entries go out in one call instead of
            // three.
            RTS_UI32 o = LogLoad(&pStd->options.uOptions);
            o &= ~(LOG_OPT_DUMP_CYCLIC | LOG_OPT_DUMP_ON_CLOSE | LOG_OPT_DUMP_ON_REQUEST);
            LogStore(&pStd->options.uOptions, o | LOG_OPT_DUMP_ALWAYS);
            LogDumpEntries(pStd);
        }
        result = LogOnlineHook(ulHook, ulParam1, ulParam2);
        break;
    }
    case CH_EXIT2: {
        // The shared handle is cleared before the event is deleted, so whoever loads it from then
        // on finds null and not a dead handle.
        RTS_HANDLE h = LogLoad(&g_log.hEvent);
        LogStore(&g_log.hEvent, (RTS_HANDLE) nullptr);
        if (h != nullptr)
            g_logSvc.pfEventDelete(h);
        break;
    }
    case CH_EXIT_SYSTEM:
        // The rings hold the entries, so the last dump has to come before the loggers are deleted.
        // One matching flag is enough for a logger to be included.
        LogDumpAll(LOG_OPT_DUMP_ALWAYS | LOG_OPT_DUMP_ON_CLOSE);
        LogDeleteAll();
        LogStore(&g_log.backendsMayStart, false);
        break;
    default:
        break;
    }
    return result;
}

static constexpr CLASSID s_classes[] = {CLASSID_CCmpLog};
COMPONENT_FRAME(CmpLog, .pCm = &s_cm, .ulVersion = CMPLOG_VERSION, .pAppExports = s_appExports,
                .pExports = s_exports, .pfImports = LogOnlineImportFunctions, .pfHook = CmpLogHook,
                .classes = s_classes, .pfCreateInstance = CmpLog__CreateInstance,
                .pfDeleteInstance = CmpLog__DeleteInstance);

} // extern "C"
