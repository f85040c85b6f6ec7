// Per-component filters (LogGetFilter2, LogAdd2, LogAdd3), backend registration and start-up, the
// dump of new entries to the backends, and the text forms of an entry (timestamp, CSV line).
#include "LogInternal.h"

#include <stdio.h>
#include <string.h>

namespace {

// Steps through the ring: with five slots, index 3 is followed by 4 and index 4 by 0.
RTS_I32 NextIndex(RTS_I32 i, RTS_I32 n) { return (i + 1 >= n) ? 0 : i + 1; }

// A true result means the interface pointer may be dereferenced; a registered but idle slot holds
// RTS_INVALID_HANDLE.
bool Started(const LOG_BACKEND_SLOT &b) { return b.pIBackend != RTS_INVALID_HANDLE && b.pIBackend != nullptr; }

/* Brings up the registered, not yet started backends of one logger; the first failure is returned. */
RTS_RESULT StartLogger(LOG_LOGGER *pLog)
{
    RTS_RESULT result = ERR_OK;
    // Registration fills the slots from the front, so the first free one ends the list.
    for (auto &b : pLog->backends) {
        if (b.classId == 0)
            break;
        // Makes repeated calls harmless: only the idle backends are tried again.
        if (Started(b))
            continue;
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE hInstance = g_logSvc.pfCreateInstance(b.classId, &r);
        // Either value means that no instance could be made. The other backends are still tried,
        // and this slot stays idle, so a later call can attempt it once more.
        if (hInstance == nullptr || hInstance == RTS_INVALID_HANDLE) {
            result = ERR_FAILED;
            continue;
        }
        ILogBackend *pItf = g_logSvc.pfQueryBackend(hInstance, b.classId);
        RTS_HANDLE hBackend = RTS_INVALID_HANDLE;
        // An interface without an open function leaves the handle invalid and takes the same path
        // as a failed open.
        if (pItf != nullptr && pItf->pfOpen != nullptr)
            hBackend = pItf->pfOpen(hInstance, b.classId, pLog);
        if (hBackend == RTS_INVALID_HANDLE) {
            // The instance was made just for this slot, so it is given back when its backend does
            // not open.
            g_logSvc.pfDeleteInstance2(b.classId, hInstance);
            result = ERR_FAILED;
            continue;
        }
        // The handle must be in the instance before the interface is stored in the slot: from that
        // moment the slot counts as started, and a dump fetches the handle from the instance to
        // write.
        g_logSvc.pfSetBackendHandle(hInstance, hBackend);
        LogStore(&b.pIBackend, pItf);
    }
    return result;
}

RTS_RESULT RegisterOne(LOG_LOGGER *pLog, CLASSID classId)
{
    // A class may occupy only one slot per logger. LogOnRegisterInstance uses the duplicate result
    // as the sign that the class was noted earlier.
    for (auto &b : pLog->backends)
        if (b.classId == classId)
            return ERR_DUPLICATE;
    for (auto &b : pLog->backends) {
        if (b.classId == 0) {
            // The class id is written last because it marks the slot as taken; a dump that sees it
            // finds the read index and the idle interface already set. Read index -1 lets the
            // backend begin with the oldest entry.
            b.iReadIndex = -1;
            b.pIBackend = static_cast<ILogBackend *>(RTS_INVALID_HANDLE);
            LogStore(&b.classId, classId);
            pLog->nBackends++;
            break;
        }
    }
    // Before the start is allowed, the noted class id is all that is needed; LogStartBackends
    // brings the backend up later.
    if (!LogLoad(&g_log.backendsMayStart))
        return ERR_OK;
    return StartLogger(pLog);
}

RTS_RESULT UnregisterOne(LOG_LOGGER *pLog, CLASSID classId)
{
    for (auto &b : pLog->backends) {
        if (b.classId != classId || !Started(b))
            continue;
        ILogBackend *pItf = b.pIBackend;
        RTS_HANDLE hInstance = pItf->pInstance;
        RTS_RESULT r = ERR_OK;
        // The backend is closed with the handle kept in its instance. An interface without a close
        // function counts as closed.
        if (pItf->pfClose != nullptr)
            r = pItf->pfClose(g_logSvc.pfGetBackendHandle(hInstance));
        // The instance is deleted only after a successful close; otherwise it is left in place.
        if (r == ERR_OK)
            g_logSvc.pfDeleteInstance2(classId, hInstance);
        LogStore(&b.pIBackend, static_cast<ILogBackend *>(RTS_INVALID_HANDLE));
        pLog->nBackends--;
    }
    return ERR_OK;
}

// Applies f to one logger, or to all of them when the handle is RTS_INVALID_HANDLE. With all
// loggers a failure does not end the walk, and the last failure is the one returned.
template <typename F> RTS_RESULT ForLoggers(RTS_HANDLE hLogger, F f)
{
    if (hLogger == RTS_INVALID_HANDLE) {
        // The lock is held while f runs and is recursive, so f may enter the list again in the
        // same thread.
        std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
        RTS_RESULT result = ERR_OK;
        for (LogNode *p = g_log.pFirst; p != nullptr; p = p->pNext) {
            RTS_RESULT r = f(&p->rec);
            if (r != ERR_OK)
                result = r;
        }
        return result;
    }
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    return f(pLog);
}

} // namespace

RTS_RESULT LogStartBackends(LOG_LOGGER *pLog)
{
    if (pLog != nullptr)
        return StartLogger(pLog);
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    for (LogNode *p = g_log.pFirst; p != nullptr; p = p->pNext) {
        RTS_RESULT r = StartLogger(&p->rec);
        if (r != ERR_OK)
            return r; /* the loggers after this one start at the next occasion */
    }
    return ERR_OK;
}

void LogOnRegisterInstance(CLASSID classId, RTS_HANDLE hInstance)
{
    // Every new instance of any component arrives here; those without a backend interface are
    // ignored.
    if (hInstance == nullptr || g_logSvc.pfQueryBackend(hInstance, 0) == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    int n = 0;
    // The position in the list is used as the number of the configured logger, so the order of the
    // list has to agree with the numbering in the settings.
    for (LogNode *p = g_log.pFirst; p != nullptr; p = p->pNext, n++) {
        RTS_I32 cls = 0;
        for (int m = 0; LogGetConfiguredBackend(n, m, &cls); m++) {
            /* A configured class that could not start before (its component came later) is
               already in its slot: start it now instead of leaving it idle for good. */
            if ((CLASSID)cls == classId && RegisterOne(&p->rec, classId) == ERR_DUPLICATE &&
                LogLoad(&g_log.backendsMayStart))
                StartLogger(&p->rec);
        }
    }
}

void LogOnUnregisterInstance(CLASSID classId, RTS_HANDLE hInstance)
{
    if (hInstance == nullptr || g_logSvc.pfQueryBackend(hInstance, 0) == nullptr)
        return;
    // The class may serve several loggers, so it is removed from all of them.
    LogUnregisterBackend(RTS_INVALID_HANDLE, classId);
}

extern "C" {

LOG_FILTER_RECORD LogGetFilter2(RTS_HANDLE hLogger, CMPID cmpId, RTS_RESULT *pResult)
{
    // This is also the answer for an unknown logger: with class filter 0, only entries of an
    // always-pass class get through.
    LOG_FILTER_RECORD rec = {hLogger, cmpId, 0, LOG_DEFAULT_MASK};
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return rec;
    }
    RTS_UI32 loggerFilter = LogLoad(&pLog->options.uFilter);
    rec.uClassFilter = loggerFilter & LOG_STD_FILTER;
    char szName[33];
    // The settings keys are built from the component's name, so without a name the logger's own
    // filter and the default mask stay in force.
    if (cmpId != 0 && g_logSvc.pfGetCmpName(cmpId, szName, sizeof(szName)) == ERR_OK && szName[0] != 0) {
        char szKey[64];
        RTS_I32 v = (RTS_I32)rec.uClassFilter;
        snprintf(szKey, sizeof(szKey), "%s.%s", szName, "Filter");
        g_logSvc.pfGetInt("CmpLog", szKey, &v, (RTS_I32)rec.uClassFilter);
        // The configured value replaces the logger's filter instead of being combined with it, so
        // a component may log more than the standard classes.
        rec.uClassFilter = (RTS_UI32)v;
        v = (RTS_I32)LOG_DEFAULT_MASK;
        snprintf(szKey, sizeof(szKey), "%s.%s", szName, "Mask");
        g_logSvc.pfGetInt("CmpLog", szKey, &v, (RTS_I32)LOG_DEFAULT_MASK);
        rec.uSubclassMask = (RTS_UI32)v;
        // The comparison is numeric: a component filter of 0x3 under a logger filter of 0xF brings
        // the hint.
        if (rec.uClassFilter < loggerFilter)
            LogAdd(pLog, CMPID_CmpLog, LOG_DEBUG, 0, 0,
                   "Component <%s> could log more info with additional setting %s.%s=0xFFFFFFFF!", szName, szName,
                   "Filter");
    }
    if (pResult)
        *pResult = ERR_OK;
    return rec;
}

RTS_RESULT LogAdd3Arg(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_UI32 uSubclass, RTS_RESULT iErrorId,
                      RTS_UI32 iInfoId, const char *pszInfo, va_list argList)
{
    // An always-pass class skips both filters. Otherwise the class must hit the class filter, and
    // a subclass other than 0 must hit the mask too: subclass 2 is dropped by mask 1, while
    // subclass 0 passes with any mask.
    bool pass = (iClassId & LOG_ALWAYS_PASS) != 0 ||
                ((iClassId & filter.uClassFilter) != 0 && (uSubclass == 0 || (uSubclass & filter.uSubclassMask) != 0));
    // A filtered entry is no error for the caller.
    if (!pass)
        return ERR_OK;
    va_list ap;
    // The copy leaves the caller's list unused. It is also needed for the address: where va_list
    // is an array type, a parameter of that type is a pointer, and its address would not be a
    // va_list pointer.
    va_copy(ap, argList);
    RTS_RESULT r = LogAddInternal(filter.hLogger, filter.CmpId, iClassId, iErrorId, iInfoId, pszInfo, &ap, false);
    va_end(ap);
    return r;
}

RTS_RESULT LogAdd2Arg(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                      const char *pszInfo, va_list argList)
{
    // Subclass 0 means that the subclass mask is not consulted.
    return LogAdd3Arg(filter, iClassId, 0, iErrorId, iInfoId, pszInfo, argList);
}

RTS_RESULT LogAdd2(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                   const char *pszInfo, ...)
{
    va_list ap;
    va_start(ap, pszInfo);
    RTS_RESULT r = LogAdd3Arg(filter, iClassId, 0, iErrorId, iInfoId, pszInfo, ap);
    va_end(ap);
    return r;
}

RTS_RESULT LogAdd3(LOG_FILTER_RECORD filter, RTS_UI32 iClassId, RTS_UI32 uSubclass, RTS_RESULT iErrorId,
                   RTS_UI32 iInfoId, const char *pszInfo, ...)
{
    va_list ap;
    va_start(ap, pszInfo);
    RTS_RESULT r = LogAdd3Arg(filter, iClassId, uSubclass, iErrorId, iInfoId, pszInfo, ap);
    va_end(ap);
    return r;
}

RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, CLASSID classId)
{
    // Class id 0 marks a free slot and so cannot be registered.
    if (classId == 0)
        return ERR_PARAMETER;
    return ForLoggers(hLogger, [classId](LOG_LOGGER *pLog) { return RegisterOne(pLog, classId); });
}

RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, CLASSID classId)
{
    return ForLoggers(hLogger, [classId](LOG_LOGGER *pLog) { return UnregisterOne(pLog, classId); });
}

// The interface pointer is not used: a backend's interface is queried from its instance when it is
// started.
RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, CLASSID classId, ILogBackend *) { return LogRegisterBackend(hLogger, classId); }

RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, ILogBackend *pIBackend)
{
    // Idle slots hold the invalid handle, so such a pointer would match a backend that was never
    // started.
    if (pIBackend == nullptr || pIBackend == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    // Slots are released by class id, so the interface is first traced back to its class. An
    // interface that no slot holds is not an error.
    for (auto &b : pLog->backends)
        if (b.pIBackend == pIBackend)
            return LogUnregisterBackend(hLogger, b.classId);
    return ERR_OK;
}

RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger)
{
    // Null does not stand for the standard logger here; the handle is used directly as the
    // record's address.
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    LOG_LOGGER *pLog = static_cast<LOG_LOGGER *>(hLogger);
    LOG_RING_SLOT *pRing = LogLoad(&pLog->pRing);
    if (pRing == nullptr)
        return ERR_NOMEMORY;
    // Bit 0 works as a lock that is tried but never waited for. A second thread, or a backend that
    // logs while it writes, returns at once, and its entries are left to the running dump or the
    // next one.
    if (__atomic_fetch_or(&pLog->uDumpBusy, 1u, __ATOMIC_ACQUIRE) & 1u)
        return ERR_OK;

    RTS_RESULT result = ERR_OK;
    RTS_I32 n = pLog->options.iMaxEntries;
    bool bCyclic = (LogLoad(&pLog->options.uOptions) & LOG_OPT_DUMP_CYCLIC) != 0;
    for (auto &b : pLog->backends) {
        if (b.classId == 0)
            continue;
        RTS_I32 w = LogLoad(&pLog->iWriteIndex);
        bool bJustSet = false;
        if (b.iReadIndex < 0 || b.iReadIndex >= n) {
            RTS_I32 o = LogLoad(&pLog->iOldestIndex);
            // Without a valid oldest entry there is nothing to read yet, so the read index stays
            // unset.
            if (o < 0 || o >= n)
                continue;
            b.iReadIndex = o;
            // In a full ring the oldest entry lies at the write index, so equality alone does not
            // mean "nothing new". With four slots and both indices at 2, this flag lets slots 2,
            // 3, 0 and 1 be written.
            bJustSet = true;
        }
        if (!Started(b)) {
            /* A backend that starts later receives only the entries written after this point. */
            if (bJustSet)
                b.iReadIndex = w;
            continue;
        }
        if (b.iReadIndex == w && !bJustSet)
            continue;
        int written = 0;
        RTS_I32 i = b.iReadIndex;
        // The test stands at the end because a full ring starts with i equal to w.
        do {
            /* A slot still being written is not passed over (its entry would be lost to this
               backend): the backend goes on from it at the next dump. */
            LOG_ENTRY e;
            if (LogCopySlot(&pRing[i], &e) != ERR_OK)
                break;
            RTS_HANDLE hInstance = b.pIBackend->pInstance;
            RTS_RESULT r = ERR_OK;
            RTS_HANDLE hNew = b.pIBackend->pfWrite(g_logSvc.pfGetBackendHandle(hInstance), pLog, &e, &r);
            // A write may return a different handle. It is stored before the result is checked, so
            // that the next call uses it even after a failure.
            g_logSvc.pfSetBackendHandle(hInstance, hNew);
            // The read index has not moved yet, so the entry that failed is offered again at the
            // next dump.
            if (r != ERR_OK) {
                result = r;
                break;
            }
            written++;
            i = NextIndex(i, n);
            b.iReadIndex = i;
            // Read again after each entry, so entries added during the dump are included; a logger
            // that is not cyclic goes on until it has caught up.
            w = LogLoad(&pLog->iWriteIndex);
        } while (i != w && !(bCyclic && written >= LOG_MAX_DUMP_PER_CYCLE));
    }
    // Every path after taking the flag must come through here: a return from within the loop would
    // leave the logger undumpable. The release order shows the new read indices to the next thread
    // that takes the flag.
    __atomic_fetch_and(&pLog->uDumpBusy, ~1u, __ATOMIC_RELEASE);
    return result;
}

RTS_RESULT LogDumpAll(RTS_UI32 uOptionMask)
{
    // The loggers are collected under the lock but dumped after it is released, so slow backends
    // do not block the list. From the 65th match on, a logger is dumped at once, with the lock
    // held.
    LOG_LOGGER *list[64];
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
        for (LogNode *p = g_log.pFirst; p != nullptr; p = p->pNext) {
            if (!LogLoad(&p->rec.options.bEnable) || (LogLoad(&p->rec.options.uOptions) & uOptionMask) == 0)
                continue;
            if (count < 64)
                list[count++] = &p->rec;
            else
                LogDumpEntries(&p->rec);
        }
    }
    for (int i = 0; i < count; i++)
        LogDumpEntries(list[i]);
    return ERR_OK;
}

RTS_RESULT LogFormatTimestamp(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, char *pszBuffer, RTS_SIZE nSize)
{
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE || pEntry == nullptr || pszBuffer == nullptr || nSize == 0)
        return ERR_PARAMETER;
    LOG_LOGGER *pLog = static_cast<LOG_LOGGER *>(hLogger);
    RTS_UI32 uOptions = LogLoad(&pLog->options.uOptions);
    RTS_UI32 kind = LogTimestampKind(uOptions);
    if (kind == LOG_OPT_TS_RTC || kind == LOG_OPT_TS_RTC_HIGHRES) {
        // This kind counts seconds in the low 32 bits, so it is scaled to the milliseconds the
        // conversion expects: 1700000000 becomes 1700000000000. Widening first keeps the product
        // from overflowing.
        RTS_UI64 ms = (kind == LOG_OPT_TS_RTC) ? (RTS_UI64)(RTS_UI32)pEntry->tTimestamp * 1000u : pEntry->tTimestamp;
        RTC_DATE d;
        RTS_I32 offset = 0;
        // The result of the conversion is not checked, so the date is cleared beforehand and never
        // holds random values.
        memset(&d, 0, sizeof(d));
        bool bLocal = (uOptions & LOG_OPT_LOCALTIME) != 0;
        g_logSvc.pfMsToDate(ms, bLocal, &d, &offset);
        if (!bLocal)
            offset = 0;
        char szZone[16] = "Z";
        // Local time without an offset keeps the "Z". The sign is printed separately so that hours
        // and minutes come from a positive number: -90 minutes give "-01:30".
        if (offset != 0) {
            int a = offset < 0 ? -offset : offset;
            snprintf(szZone, sizeof(szZone), "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
        }
        // The fraction is left out when it is zero, so the length of the text varies.
        if (d.wMilliseconds == 0)
            snprintf(pszBuffer, nSize, "%04d-%02d-%02dT%02d:%02d:%02d%s", d.wYear, d.wMonth, d.wDay, d.wHour,
                     d.wMinute, d.wSecond, szZone);
        else
            snprintf(pszBuffer, nSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", d.wYear, d.wMonth, d.wDay, d.wHour,
                     d.wMinute, d.wSecond, d.wMilliseconds, szZone);
    } else if (kind == LOG_OPT_TS_US || kind == LOG_OPT_TS_NS) {
        snprintf(pszBuffer, nSize, "%014lu", (unsigned long)pEntry->tTimestamp);
    } else {
        snprintf(pszBuffer, nSize, "%08u", (unsigned)(RTS_UI32)pEntry->tTimestamp);
    }
    return ERR_OK;
}

RTS_RESULT LogFormatCsvMessage(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, char *pszBuffer, RTS_SIZE nSize)
{
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE || pEntry == nullptr || pszBuffer == nullptr || nSize == 0)
        return ERR_PARAMETER;
    LOG_LOGGER *pLog = static_cast<LOG_LOGGER *>(hLogger);
    char szTs[29];
    LogFormatTimestamp(hLogger, pEntry, szTs, sizeof(szTs));
    const char *pszMarker = "";
    // The whole class id is compared, so a value with further bits set gets no marker.
    switch (pEntry->iClassId) {
    case LOG_ERROR: pszMarker = "**** ERROR: "; break;
    case LOG_EXCEPTION: pszMarker = "#### Exception: "; break;
    case LOG_WARNING: pszMarker = "!!!! Warning: "; break;
    default: break;
    }
    char szInfo[LOG_INFO_SIZE];
    // The copy is terminated by force, since the text in the entry may fill its whole field.
    memcpy(szInfo, pEntry->szInfo, sizeof(szInfo));
    szInfo[LOG_INFO_SIZE - 1] = 0;
    int k;
    if (LogLoad(&pLog->options.uOptions) & LOG_OPT_CSV_SHORT)
        k = snprintf(pszBuffer, nSize, "%s, %s%s", szTs, pszMarker, szInfo);
    else
        k = snprintf(pszBuffer, nSize, "%s, 0x%08x, %d, %d, %u, %s%s", szTs, pEntry->CmpId, (int)pEntry->iClassId,
                     (int)pEntry->iErrorId, pEntry->iInfoId, pszMarker, szInfo);
    // When the line does not fit, the buffer holds its cut beginning and trailing line breaks are
    // not removed.
    if (k < 0 || (RTS_SIZE)k >= nSize)
        return ERR_BUFFERSIZE;
    // Line breaks at the end are stripped, so "Ready" followed by CR and LF loses two characters;
    // breaks inside the text stay.
    while (k > 0 && (pszBuffer[k - 1] == '\r' || pszBuffer[k - 1] == '\n'))
        pszBuffer[--k] = 0;
    return ERR_OK;
}

RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 tTimestamp, RTC_DATE *pDate, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr) {
        *pResult = ERR_PARAMETER;
        return 0;
    }
    RTS_UI32 uOptions = LogLoad(&pLog->options.uOptions);
    RTS_UI32 kind = LogTimestampKind(uOptions);
    // The other kinds have no calendar date. The kind is returned all the same, so the caller can
    // still tell how to read the number.
    if (kind != LOG_OPT_TS_RTC && kind != LOG_OPT_TS_RTC_HIGHRES) {
        *pResult = ERR_NOT_SUPPORTED;
        return kind;
    }
    if (pDate == nullptr) {
        *pResult = ERR_PARAMETER;
        return kind;
    }
    RTS_UI64 ms = (kind == LOG_OPT_TS_RTC) ? (RTS_UI64)(RTS_UI32)tTimestamp * 1000u : tTimestamp;
    RTS_I32 offset = 0;
    *pResult = g_logSvc.pfMsToDate(ms, (uOptions & LOG_OPT_LOCALTIME) != 0, pDate, &offset);
    return kind;
}

RTS_RESULT LogCopyInfo(RTS_HANDLE hLogger, const char *pszFormat, va_list argList, char *pszBuffer, RTS_I32 *piLen)
{
    // On entry the length is the size of the buffer including the terminator; on return it is the
    // length of the text including the terminator.
    if (hLogger == RTS_INVALID_HANDLE || pszFormat == nullptr || pszBuffer == nullptr || piLen == nullptr || *piLen <= 0)
        return ERR_PARAMETER;
    va_list ap;
    // Formatting consumes the copy, so the caller's list is left as it was.
    va_copy(ap, argList);
    int k = vsnprintf(pszBuffer, (size_t)*piLen, pszFormat, ap);
    va_end(ap);
    if (k < 0) {
        pszBuffer[0] = 0;
        *piLen = 1;
        return ERR_FAILED;
    }
    // The count excludes the terminator, so equality is already too long: eight characters in a
    // buffer of 8 leave seven, with ERR_BUFFERSIZE and a length of 8.
    RTS_RESULT r = (k >= *piLen) ? ERR_BUFFERSIZE : ERR_OK;
    *piLen = (RTS_I32)strlen(pszBuffer) + 1;
    return r;
}

} // extern "C"
