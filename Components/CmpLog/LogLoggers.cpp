// Loggers: the logger pool and list, creation, opening and deletion, options, the standard logger
// "PlcLog" with its adoption of the early ring, and the loggers configured in [CmpLog].
#include "LogInternal.h"
#include "SysMem.h"
#include "CMUtils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>

// One shared instance ties this code together. LogCreatePoolAndStdLogger opens the pool and makes
// the standard logger, LogReadSettings then renames it, adds further loggers and resizes rings,
// and LogDeleteAll empties the list so that the pool can be created afresh. A logger is a LogNode
// on the list at pFirst, its handle is the address of the record inside, and listLock guards
// linking, unlinking and walking. A ring is described by pRing, iMaxEntries, the write index (next
// slot to fill) and the oldest index (-1 when empty), which have to change together.
LogState g_log;

namespace {

const char *const kSection = "CmpLog";
const char *const kOwner = "CmpLog";

// Callers count on zeroed memory: LogCreate copies a path without its terminator and leaves the
// write index and list link of a new node unset.
void *AllocZeroed(RTS_SIZE n) { return SysMemAllocData(kOwner, n, nullptr); }
// Accepts null, so error paths can hand over a pointer that was not filled yet.
void FreeBlock(void *p)
{
    if (p != nullptr)
        SysMemFreeData(kOwner, p);
}

// Callers hold listLock. Listed names end within LOG_MAX_NAME bytes, so the bounded compare still
// tells a longer search name apart.
LOG_LOGGER *FindByName(const char *pszName)
{
    for (LogNode *p = g_log.pFirst; p != nullptr; p = p->pNext)
        if (strncmp(p->rec.options.szName, pszName, LOG_MAX_NAME) == 0)
            return &p->rec;
    return nullptr;
}

// Works because rec is the first member of LogNode, so record and node share one address. Moving
// rec, or passing a record outside a node, breaks each use of pNext and pBlock.
LogNode *NodeOf(LOG_LOGGER *pLog) { return reinterpret_cast<LogNode *>(pLog); }

// Compares addresses without reading through pLog, so a handle whose logger is already deleted can
// be checked here. Callers hold listLock.
bool IsListed(LOG_LOGGER *pLog)
{
    for (LogNode *p = g_log.pFirst; p != nullptr; p = p->pNext)
        if (&p->rec == pLog)
            return true;
    return false;
}

/* Entries of a ring in order from the oldest; at most nMax of the newest. */
RTS_I32 CollectEntries(LOG_LOGGER *pLog, LOG_RING_SLOT *pOut, RTS_I32 nMax)
{
    RTS_I32 n = pLog->options.iMaxEntries;
    RTS_I32 o = pLog->iOldestIndex, w = pLog->iWriteIndex;
    // An oldest index of -1 marks the empty ring, which yields no entries.
    if (o < 0 || o >= n || pLog->pRing == nullptr)
        return 0;
    // A write index outside the ring is treated like one equal to the oldest index, that is, as a
    // full ring.
    if (w < 0 || w >= n)
        w = o;
    // Equal indices mean full, as empty was handled above. With n = 5, o = 3 and w = 1 the count
    // is 5 - 3 + 1 = 3 (slots 3, 4, 0); with o = w = 2 it is 5.
    RTS_I32 count = (w > o) ? (w - o) : (n - o + w);
    // Drops from the old end: 3 entries with room for 2 give skip = 1, so the oldest one is left
    // out.
    RTS_I32 skip = std::max(0, count - nMax);
    RTS_I32 k = 0;
    for (RTS_I32 i = skip; i < count; i++) {
        // The copy starts with a cleared claim state, since tickets of the old ring mean nothing
        // in the new layout; the sequence number is carried over.
        pOut[k].uState = 0;
        pOut[k].uSequence = pLog->pRing[(o + i) % n].uSequence;
        LogCopySlot(&pLog->pRing[(o + i) % n], &pOut[k].entry);
        k++;
    }
    return k;
}

/* The standard logger takes over the entries logged before it existed. */
void AdoptEarlyRing(LOG_LOGGER *pLog)
{
    // Expects iMaxEntries within 1 to LOG_STD_MAX_ENTRIES and pRing on the static ring; LogCreate
    // sees to both before the call. The count is of all early entries written, so it can exceed
    // the ring size.
    RTS_UI64 count = __atomic_load_n(&g_log.earlyCount, __ATOMIC_ACQUIRE);
    RTS_I32 n = pLog->options.iMaxEntries;
    RTS_I32 have = (RTS_I32)std::min<RTS_UI64>(count, LOG_STD_MAX_ENTRIES);
    /* Bring the early entries into order from slot 0 (the early ring wraps after 500), then keep
       as many of the newest as the ring holds. */
    RTS_I32 first = (count > LOG_STD_MAX_ENTRIES) ? (RTS_I32)(count % LOG_STD_MAX_ENTRIES) : 0;
    // After 1203 early entries the oldest one sits in slot 1203 % 500 = 203, and the rotation
    // moves it to slot 0. Up to 500 entries nothing has wrapped and first is 0.
    std::rotate(g_log.stdRing, g_log.stdRing + first, g_log.stdRing + LOG_STD_MAX_ENTRIES);
    RTS_I32 keep = std::min(have, n);
    // With 500 entries and a logger of 100, slots 400 to 499 move to the front. The ranges can
    // overlap, hence memmove.
    if (keep < have)
        memmove(g_log.stdRing, g_log.stdRing + (have - keep), sizeof(LOG_RING_SLOT) * keep);
    // Slots behind the kept entries may still hold moved or dropped ones, so they are cleared.
    for (RTS_I32 i = keep; i < LOG_STD_MAX_ENTRIES; i++)
        memset(&g_log.stdRing[i], 0, sizeof(LOG_RING_SLOT));
    RTS_UI32 kind = LogTimestampKind(pLog->options.uOptions);
    RTS_UI64 now = LogTakeTimestamp(kind);
    // All adopted entries get the same timestamp, the moment of adoption in the logger's own unit;
    // their order remains visible from the slots. Without a timestamp kind they keep what they
    // had.
    for (RTS_I32 i = 0; i < keep; i++)
        if (kind != 0)
            g_log.stdRing[i].entry.tTimestamp = now;
    // A full ring wraps the write index to 0, where it meets the oldest index; an empty one gets
    // -1 as oldest.
    pLog->iWriteIndex = (keep >= n) ? 0 : keep;
    pLog->iOldestIndex = (keep > 0) ? 0 : -1;
}

RTS_RESULT GetStr(const char *pszKey, char *pszValue, RTS_I32 nSize)
{
    // The length goes in as the buffer size and may be changed by the service. Terminators set
    // before and after the call keep the buffer a valid string whatever was written.
    RTS_I32 len = nSize;
    pszValue[0] = 0;
    RTS_RESULT r = g_logSvc.pfGetString(kSection, pszKey, pszValue, &len, "");
    pszValue[nSize - 1] = 0;
    return r;
}

/* Key "Logger.<n>.<name>"; the key buffer holds 30 bytes. */
bool LoggerKey(char *pszKey, RTS_SIZE nSize, int n, const char *pszName)
{
    // snprintf returns the length the full text would need, so a result of nSize or more means the
    // key was cut and must not be looked up.
    int k = snprintf(pszKey, nSize, "%s.%d.%s", "Logger", n, pszName);
    return k > 0 && (RTS_SIZE)k < nSize;
}

// A missing or empty name ends the callers' loops over n. Configured loggers must therefore be
// numbered from 0 without gaps: with names 0, 1 and 3, number 3 is not reached.
bool ConfiguredName(int n, char *pszName)
{
    char szKey[30];
    if (!LoggerKey(szKey, sizeof(szKey), n, "Name"))
        return false;
    return GetStr(szKey, pszName, LOG_MAX_NAME) == ERR_OK && pszName[0] != 0;
}

// Callers pass the current value as default, so a key that is absent, or too long for the buffer,
// leaves the setting as it is.
RTS_I32 GetLoggerInt(int n, const char *pszName, RTS_I32 iDefault)
{
    char szKey[30];
    RTS_I32 v = iDefault;
    if (LoggerKey(szKey, sizeof(szKey), n, pszName))
        g_logSvc.pfGetInt(kSection, szKey, &v, iDefault);
    return v;
}

/* Applies the settings of logger number n; true when anything changed. */
bool ApplySettings(LOG_LOGGER *pLog, int n)
{
    // Collects the new values in a copy, so they can be compared with the live options before
    // anything is written there.
    LOG_OPTIONS o = pLog->options;
    o.uFilter = (RTS_UI32)GetLoggerInt(n, "Filter", (RTS_I32)o.uFilter);
    o.bEnable = (RTS_UI32)GetLoggerInt(n, "Enable", (RTS_I32)o.bEnable) ? 1 : 0;
    o.uOptions = (RTS_UI32)GetLoggerInt(n, "Type", (RTS_I32)o.uOptions);
    o.iMaxEntries = std::clamp(GetLoggerInt(n, "MaxEntries", o.iMaxEntries), 1, LOG_MAX_ENTRIES_LIMIT);
    o.iMaxFileSize = GetLoggerInt(n, "MaxFileSize", o.iMaxFileSize);
    o.iMaxFiles = GetLoggerInt(n, "MaxFiles", o.iMaxFiles);
    RTS_I32 cls = 0;
    // Backends are registered even when no other setting differs, and do not count as a change. A
    // class id of 0 is skipped without ending the loop; the first absent key ends it.
    for (int m = 0; LogGetConfiguredBackend(n, m, &cls); m++) {
        if (cls != 0)
            LogRegisterBackend(pLog, (CLASSID)cls);
    }
    bool changed = o.uFilter != pLog->options.uFilter || o.bEnable != pLog->options.bEnable ||
                   o.uOptions != pLog->options.uOptions || o.iMaxEntries != pLog->options.iMaxEntries ||
                   o.iMaxFileSize != pLog->options.iMaxFileSize || o.iMaxFiles != pLog->options.iMaxFiles;
    if (!changed)
        return false;
    // iMaxEntries is deliberately not copied with the rest: LogResizeRing needs the old size to
    // read the old ring and sets the new one itself. If it fails, the ring keeps its size while
    // the other settings are already in force.
    RTS_I32 oldMax = pLog->options.iMaxEntries;
    pLog->options.uFilter = o.uFilter;
    pLog->options.bEnable = o.bEnable;
    pLog->options.uOptions = o.uOptions;
    pLog->options.iMaxFileSize = o.iMaxFileSize;
    pLog->options.iMaxFiles = o.iMaxFiles;
    if (o.iMaxEntries != oldMax && LogResizeRing(pLog, o.iMaxEntries) != ERR_OK)
        LogAdd(pLog, CMPID_CmpLog, LOG_ERROR, 0, 0,
               "Could not allocate new log buffer, the old settings are used!");
    return true;
}

/* The logger number whose Logger.<n>.Name is the logger's name; -1 when none. */
int LoggerNumber(LOG_LOGGER *pLog)
{
    // Searches from 0 upwards, so of two numbers with the same name the lower one supplies the
    // settings.
    char szName[LOG_MAX_NAME];
    for (int n = 0; ConfiguredName(n, szName); n++)
        if (strcmp(szName, pLog->options.szName) == 0)
            return n;
    return -1;
}

// Also the template for the configured loggers in LogReadSettings, so settings they leave out take
// the standard logger's values. The zero fill leaves the path null.
LOG_OPTIONS StdOptions()
{
    LOG_OPTIONS o;
    memset(&o, 0, sizeof(o));
    strcpy(o.szName, LOG_STD_LOGGER_NAME);
    o.bEnable = 1;
    o.uOptions = LOG_STD_OPTIONS;
    o.uFilter = LOG_STD_FILTER;
    o.iMaxEntries = LOG_STD_MAX_ENTRIES;
    o.iMaxFileSize = LOG_STD_MAX_FILE_SIZE;
    o.iMaxFiles = LOG_STD_MAX_FILES;
    return o;
}

} // namespace

// Callers count m up until this returns false, so backend numbers must have no gaps. The key has
// 24 fixed characters and the buffer takes 29, which leaves five digits for n and m together; a
// longer key counts as absent.
bool LogGetConfiguredBackend(int n, int m, RTS_I32 *piClassId)
{
    char szKey[30];
    int k = snprintf(szKey, sizeof(szKey), "%s.%d.%s.%d.%s", "Logger", n, "Backend", m, "ClassId");
    if (k <= 0 || (RTS_SIZE)k >= sizeof(szKey))
        return false;
    *piClassId = 0;
    return g_logSvc.pfGetInt(kSection, szKey, piClassId, 0) == ERR_OK;
}

// Does not check that the handle is on the list; functions that need this call IsListed. The
// acquiring load pairs with the store in LogCreatePoolAndStdLogger, so a thread that sees the
// standard logger sees it fully set up.
LOG_LOGGER *LogResolve(RTS_HANDLE hLogger)
{
    if (hLogger == RTS_INVALID_HANDLE)
        return nullptr;
    if (hLogger == nullptr)
        return LogLoad(&g_log.pStdLogger);
    return static_cast<LOG_LOGGER *>(hLogger);
}

// No writer may run on the logger meanwhile. Both allocations come before the first change, so a
// failure leaves ring, size and indices untouched.
RTS_RESULT LogResizeRing(LOG_LOGGER *pLog, RTS_I32 nNew)
{
    if (nNew <= 0)
        return ERR_PARAMETER;
    bool bStatic = pLog->pRing == g_log.stdRing;
    LOG_RING_SLOT *pNew;
    // A logger on the static ring stays there while the new size fits; one with its own ring gets
    // a new allocation even for a small size.
    if (bStatic && nNew <= LOG_STD_MAX_ENTRIES)
        pNew = g_log.stdRing;
    else
        pNew = static_cast<LOG_RING_SLOT *>(AllocZeroed(sizeof(LOG_RING_SLOT) * (RTS_SIZE)nNew));
    if (pNew == nullptr)
        return ERR_NOMEMORY;
    // The entries go through a temporary block because old and new ring can be the same static
    // memory, where laying them out in place would overwrite slots not yet read.
    LOG_RING_SLOT *pTmp = static_cast<LOG_RING_SLOT *>(AllocZeroed(sizeof(LOG_RING_SLOT) * (RTS_SIZE)nNew));
    if (pTmp == nullptr) {
        if (pNew != g_log.stdRing)
            FreeBlock(pNew);
        return ERR_NOMEMORY;
    }
    /* The entries keep their order from slot 0; a reader that had caught up stays caught up. */
    RTS_I32 k = CollectEntries(pLog, pTmp, nNew);
    // Kept for the comparison with the readers' positions below, as the write index is about to be
    // replaced.
    RTS_I32 oldWrite = pLog->iWriteIndex;
    if (pNew == g_log.stdRing)
        memset(g_log.stdRing, 0, sizeof(g_log.stdRing));
    memcpy(pNew, pTmp, sizeof(LOG_RING_SLOT) * (RTS_SIZE)k);
    FreeBlock(pTmp);
    LOG_RING_SLOT *pOld = pLog->pRing;
    pLog->pRing = pNew;
    pLog->options.iMaxEntries = nNew;
    // Shrinking a ring with 3 entries to 2 slots keeps 2, so the write index wraps to 0 and equals
    // the oldest: full.
    pLog->iWriteIndex = (k >= nNew) ? 0 : k;
    pLog->iOldestIndex = (k > 0) ? 0 : -1;
    // A reader elsewhere in the old ring falls back to -1, the value LogCreate gives a new
    // backend, since its slot number no longer names the same entry.
    for (auto &b : pLog->backends)
        b.iReadIndex = (b.iReadIndex == oldWrite && b.iReadIndex >= 0) ? pLog->iWriteIndex : -1;
    // The claim state holds its own copies of ring address and size. It must be renewed before the
    // old ring is freed, or the next writer would write into released memory.
    LogRingReset(pLog);
    if (pOld != nullptr && pOld != g_log.stdRing && pOld != pNew)
        FreeBlock(pOld);
    return ERR_OK;
}

void LogLogOptions(LOG_LOGGER *pLog)
{
    const LOG_OPTIONS &o = pLog->options;
    // Passes the text through "%s", so it is not read as a format string itself.
    auto line = [pLog](const char *psz) { LogAdd(pLog, CMPID_CmpLog, LOG_INFO, 0, 0, "%s", psz); };
    line("<logoptions>");
    LogAdd(pLog, CMPID_CmpLog, LOG_INFO, 0, 0, "<bEnable>%d</bEnable>", (int)o.bEnable);
    // The first bit found decides when several are set, and with none set no type line is written.
    // The dump setting further down works the same way.
    if (o.uOptions & LOG_OPT_TYPE_NORMAL)
        line("<type>normal</type>");
    else if (o.uOptions & LOG_OPT_TYPE_HIGHSPEED)
        line("<type>highspeed</type>");
    else if (o.uOptions & LOG_OPT_TYPE_SAFE)
        line("<type>safe</type>");
    switch (LogTimestampKind(o.uOptions)) {
    case LOG_OPT_TS_RTC: line("<timestamp>rtc</timestamp>"); break;
    case LOG_OPT_TS_RTC_HIGHRES: line("<timestamp>rtc high resolution</timestamp>"); break;
    case LOG_OPT_TS_MS: line("<timestamp>milliseconds</timestamp>"); break;
    case LOG_OPT_TS_US: line("<timestamp>microseconds</timestamp>"); break;
    case LOG_OPT_TS_NS: line("<timestamp>nanoseconds</timestamp>"); break;
    default: break;
    }
    line((o.uOptions & LOG_OPT_NOT_DISABLEABLE) ? "<disableable>0</disableable>" : "<disableable>1</disableable>");
    if (o.uOptions & LOG_OPT_DUMP_ALWAYS)
        line("<dump>always</dump>");
    else if (o.uOptions & LOG_OPT_DUMP_ON_CLOSE)
        line("<dump>on close</dump>");
    else if (o.uOptions & LOG_OPT_DUMP_ON_REQUEST)
        line("<dump>on request</dump>");
    LogAdd(pLog, CMPID_CmpLog, LOG_INFO, 0, 0, "<Filter>0x%08x</Filter>", o.uFilter);
    LogAdd(pLog, CMPID_CmpLog, LOG_INFO, 0, 0, "<MaxEntries>%d</MaxEntries>", o.iMaxEntries);
    LogAdd(pLog, CMPID_CmpLog, LOG_INFO, 0, 0, "<MaxFiles>%d</MaxFiles>", o.iMaxFiles);
    LogAdd(pLog, CMPID_CmpLog, LOG_INFO, 0, 0, "<MaxFileSize>%d</MaxFileSize>", o.iMaxFileSize);
    line("</logoptions>");
}

// Does nothing when the pool exists. The lock is recursive because LogCreate takes it again, and
// poolCreating lets that call pass while poolExists is still false.
void LogCreatePoolAndStdLogger(void)
{
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    if (g_log.poolExists)
        return;
    /* Entries keep going into the early ring until the standard logger has adopted it. */
    g_log.poolCreating = true;
    LOG_OPTIONS o = StdOptions();
    RTS_RESULT r;
    RTS_HANDLE h = LogCreate(&o, &r);
    g_log.poolCreating = false;
    // Published after LogCreate has returned: until then LogResolve(nullptr) gives null, which is
    // how LogCreate recognises the standard logger. If creation failed the pool still opens,
    // without a standard logger.
    LogStore(&g_log.pStdLogger, (r == ERR_OK) ? static_cast<LOG_LOGGER *>(h) : (LOG_LOGGER *)nullptr);
    LogStore(&g_log.poolExists, true);
}

void LogReadSettings(void)
{
    char szName[LOG_MAX_NAME];
    for (int n = 0; ConfiguredName(n, szName); n++) {
        LOG_LOGGER *pLog = nullptr;
        LOG_LOGGER *pStd = LogLoad(&g_log.pStdLogger);
        // Number 0 belongs to the standard logger, which takes over the configured name in place
        // and keeps its ring and handle.
        if (n == 0 && pStd != nullptr) {
            if (strcmp(pStd->options.szName, szName) != 0)
                memcpy(pStd->options.szName, szName, LOG_MAX_NAME);
            pLog = pStd;
        } else {
            RTS_RESULT r;
            // Opens before creating, so a logger that already exists is adjusted. If creation
            // fails, this number is skipped and the next one is tried.
            RTS_HANDLE h = LogOpen(szName, &r);
            if (r != ERR_OK) {
                LOG_OPTIONS o = StdOptions();
                memcpy(o.szName, szName, LOG_MAX_NAME);
                h = LogCreate(&o, &r);
                if (r != ERR_OK)
                    continue;
            }
            pLog = static_cast<LOG_LOGGER *>(h);
        }
        // Looks the number up by name instead of using n, so a repeated name gets the settings of
        // its first number each time.
        int num = LoggerNumber(pLog);
        if (num >= 0 && ApplySettings(pLog, num))
            LogLogOptions(pLog);
    }
    LOG_LOGGER *pStd = LogLoad(&g_log.pStdLogger);
    // A standard logger left without any backend by the configuration gets the system output.
    if (pStd != nullptr && pStd->nBackends == 0 && pStd->backends[0].classId == 0)
        LogRegisterBackend(pStd, CLASSID_CSysOut);
}

// Takes the head anew in each round, since LogDelete unlinks it, and releases the lock first so
// that backends are unregistered without it held.
void LogDeleteAll(void)
{
    for (;;) {
        LOG_LOGGER *pLog;
        {
            std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
            if (g_log.pFirst == nullptr)
                break;
            pLog = &g_log.pFirst->rec;
        }
        LogDelete(pLog);
    }
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    // Resets the early ring and its counter as well, so that a pool created later does not adopt
    // entries of this one.
    LogStore(&g_log.pStdLogger, (LOG_LOGGER *)nullptr);
    LogStore(&g_log.pNotifyEntry, (LOG_ENTRY *)nullptr);
    __atomic_store_n(&g_log.earlyCount, (RTS_UI64)0, __ATOMIC_RELEASE);
    memset(g_log.stdRing, 0, sizeof(g_log.stdRing));
    LogStore(&g_log.poolExists, false);
}

extern "C" {

RTS_HANDLE LogCreate(LOG_OPTIONS *pOptions, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    if (pOptions == nullptr) {
        *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    if (!g_log.poolExists && !g_log.poolCreating) {
        *pResult = ERR_NOTINITIALIZED;
        return RTS_INVALID_HANDLE;
    }
    char szName[LOG_MAX_NAME];
    memcpy(szName, pOptions->szName, LOG_MAX_NAME);
    szName[LOG_MAX_NAME - 1] = 0;
    // A name in use returns the existing logger with ERR_OK; the options passed in are then
    // ignored.
    if (LOG_LOGGER *pExisting = FindByName(szName)) {
        *pResult = ERR_OK;
        return pExisting;
    }

    LogNode *pNode;
    // The first logger takes the static node, so it needs no allocation for its record. LogDelete
    // gives the node back for the next creation.
    if (!g_log.staticRecordUsed) {
        pNode = &g_log.staticRecord;
        g_log.staticRecordUsed = true;
        memset(pNode, 0, sizeof(*pNode));
        pNode->bStatic = true;
    } else {
        /* The pool block is over-allocated so that the node's cache lines are its own. */
        void *pBlock = AllocZeroed(sizeof(LogNode) + alignof(LogNode) - 1);
        if (pBlock == nullptr) {
            *pResult = ERR_NOMEMORY;
            return RTS_INVALID_HANDLE;
        }
        RTS_UINTPTR a = reinterpret_cast<RTS_UINTPTR>(pBlock);
        // Rounds up to the next multiple of 64: a block at 0x1010 gives (0x1010 + 63) & ~63 =
        // 0x1040. The unrounded address is kept in pBlock because that is the one to free.
        pNode = reinterpret_cast<LogNode *>((a + alignof(LogNode) - 1) & ~(RTS_UINTPTR)(alignof(LogNode) - 1));
        pNode->pBlock = pBlock;
    }
    LOG_LOGGER *pLog = &pNode->rec;
    pLog->options = *pOptions;
    memcpy(pLog->options.szName, szName, LOG_MAX_NAME);
    // The copied options still point to the caller's path; it is replaced by an own copy below,
    // which LogDelete frees.
    pLog->options.pszPath = nullptr;
    pLog->iOldestIndex = -1;
    for (auto &b : pLog->backends) {
        b.pIBackend = static_cast<ILogBackend *>(RTS_INVALID_HANDLE);
        b.iReadIndex = -1;
    }
    // Undoes the node on the error paths. The node is not linked yet at that point, so no list
    // change has to be reverted.
    auto putBack = [pNode]() {
        if (pNode->bStatic)
            g_log.staticRecordUsed = false;
        else
            FreeBlock(pNode->pBlock);
    };
    if (pOptions->pszPath != nullptr) {
        size_t len = strlen(pOptions->pszPath);
        pLog->options.pszPath = static_cast<char *>(AllocZeroed(len + 1));
        if (pLog->options.pszPath != nullptr)
            memcpy(pLog->options.pszPath, pOptions->pszPath, len);
        if (pLog->options.pszPath == nullptr) {
            putBack();
            *pResult = ERR_NOMEMORY;
            return RTS_INVALID_HANDLE;
        }
    }

    // Holds while no standard logger is published. Once there is one, even under another name, a
    // logger created with this name gets a ring of its own.
    if (strcmp(szName, LOG_STD_LOGGER_NAME) == 0 && LogResolve(nullptr) == nullptr) {
        /* The static ring holds 500 slots: a smaller logger uses the first MaxEntries of them, a
           larger one gets its own ring below after taking over the early entries. */
        RTS_I32 want = pLog->options.iMaxEntries;
        pLog->options.iMaxEntries = std::clamp(want, 1, (RTS_I32)LOG_STD_MAX_ENTRIES);
        pLog->pRing = g_log.stdRing;
        AdoptEarlyRing(pLog);
        // If the larger ring cannot be allocated, the logger carries on with the static one and
        // its 500 slots.
        if (want > LOG_STD_MAX_ENTRIES)
            LogResizeRing(pLog, std::min(want, (RTS_I32)LOG_MAX_ENTRIES_LIMIT));
    } else {
        // A size of zero or less leaves the ring null and ends in ERR_NOMEMORY, like a failed
        // allocation.
        if (pLog->options.iMaxEntries > 0)
            pLog->pRing = static_cast<LOG_RING_SLOT *>(
                AllocZeroed(sizeof(LOG_RING_SLOT) * (RTS_SIZE)pLog->options.iMaxEntries));
        if (pLog->pRing == nullptr) {
            FreeBlock(pLog->options.pszPath);
            putBack();
            *pResult = ERR_NOMEMORY;
            return RTS_INVALID_HANDLE;
        }
    }
    LogRingReset(pLog);
    pLog->tCreation = g_logSvc.pfRtcSeconds();

    // Linked last, so that a walk of the list meets finished loggers, and at the tail, so that
    // pFirst stays the oldest one, which LogOpen falls back on.
    LogNode **pp = &g_log.pFirst;
    while (*pp != nullptr)
        pp = &(*pp)->pNext;
    *pp = pNode;
    *pResult = ERR_OK;
    return pLog;
}

RTS_HANDLE LogOpen(const char *pszName, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    if (pszName == nullptr) {
        *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    LOG_LOGGER *pLog = FindByName(pszName);
    // An empty name or the standard name falls back to the first logger. This keeps the standard
    // logger reachable by its fixed name after LogReadSettings has renamed it.
    if (pLog == nullptr && g_log.pFirst != nullptr && (pszName[0] == 0 || strcmp(pszName, LOG_STD_LOGGER_NAME) == 0))
        pLog = &g_log.pFirst->rec;
    if (pLog == nullptr) {
        *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    *pResult = ERR_OK;
    return pLog;
}

// Opening counts no references, so closing releases nothing; a logger lives until LogDelete.
RTS_RESULT LogClose(RTS_HANDLE hLogger) { return (hLogger == RTS_INVALID_HANDLE) ? ERR_PARAMETER : ERR_OK; }

// Validates and disables first, dumps while ring and backends still exist, then unregisters the
// backends without listLock, and finally unlinks and frees under it.
RTS_RESULT LogDelete(RTS_HANDLE hLogger)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    {
        std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
        if (!IsListed(pLog))
            return ERR_PARAMETER;
    }
    LogStore(&pLog->options.bEnable, (RTS_UI32)0);
    if (pLog->options.uOptions & LOG_OPT_DUMP_ON_CLOSE)
        LogDumpEntries(pLog);
    for (auto &b : pLog->backends)
        if (b.classId != 0)
            LogUnregisterBackend(pLog, b.classId);

    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    LogNode *pNode = NodeOf(pLog);
    for (LogNode **pp = &g_log.pFirst; *pp != nullptr; pp = &(*pp)->pNext) {
        if (*pp == pNode) {
            *pp = pNode->pNext;
            break;
        }
    }
    if (LogLoad(&g_log.pStdLogger) == pLog)
        LogStore(&g_log.pStdLogger, (LOG_LOGGER *)nullptr);
    // The pending notification may point into this logger's ring, so it is dropped before the ring
    // is freed.
    if (LogLoad(&g_log.hNotifyLogger) == pLog) {
        LogStore(&g_log.pNotifyEntry, (LOG_ENTRY *)nullptr);
        LogStore(&g_log.hNotifyLogger, (RTS_HANDLE) nullptr);
    }
    FreeBlock(pLog->options.pszPath);
    if (pLog->pRing != g_log.stdRing)
        FreeBlock(pLog->pRing);
    // Both values are read before the memset wipes the node that holds them.
    bool bStatic = pNode->bStatic;
    void *pBlock = pNode->pBlock;
    memset(pNode, 0, sizeof(*pNode));
    if (bStatic)
        g_log.staticRecordUsed = false;
    else
        FreeBlock(pBlock);
    return ERR_OK;
}

// Hands out the live options, not a copy; the pointer ends with the logger. iMaxEntries must not
// be changed through it, as the ring indices are computed with it; LogResizeRing does that.
RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LOG_OPTIONS **ppOptions)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr || ppOptions == nullptr)
        return ERR_PARAMETER;
    *ppOptions = &pLog->options;
    return ERR_OK;
}

RTS_RESULT LogEnable(RTS_HANDLE hLogger)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    // The option freezes the enable state for this call and for LogDisable alike; LogDelete and
    // ApplySettings write bEnable directly and are not bound by it.
    if (pLog->options.uOptions & LOG_OPT_NOT_DISABLEABLE)
        return ERR_FAILED;
    LogStore(&pLog->options.bEnable, (RTS_UI32)1);
    return ERR_OK;
}

RTS_RESULT LogDisable(RTS_HANDLE hLogger)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    if (pLog->options.uOptions & LOG_OPT_NOT_DISABLEABLE)
        return ERR_FAILED;
    LogStore(&pLog->options.bEnable, (RTS_UI32)0);
    return ERR_OK;
}

RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 uFilter)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    LogStore(&pLog->options.uFilter, uFilter);
    return ERR_OK;
}

// A handle that resolves to no logger gives 0, which cannot be told from a filter set to 0.
RTS_UI32 LogGetFilter(RTS_HANDLE hLogger)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    return (pLog == nullptr) ? 0 : LogLoad(&pLog->options.uFilter);
}

RTS_HANDLE LogGetFirstLogger(RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    if (!g_log.poolExists) {
        *pResult = ERR_NOTINITIALIZED;
        return RTS_INVALID_HANDLE;
    }
    if (g_log.pFirst == nullptr) {
        *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    *pResult = ERR_OK;
    return &g_log.pFirst->rec;
}

// ERR_NO_OBJECT marks the regular end of the list, ERR_PARAMETER a logger that is not on it, for
// instance one deleted between two calls, as the lock is held just within each call. A null handle
// continues after the standard logger.
RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    LOG_LOGGER *pLog = LogResolve(hLogger);
    std::lock_guard<std::recursive_mutex> lock(g_log.listLock);
    if (pLog == nullptr || !IsListed(pLog)) {
        *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    LogNode *pNext = NodeOf(pLog)->pNext;
    if (pNext == nullptr) {
        *pResult = ERR_NO_OBJECT;
        return RTS_INVALID_HANDLE;
    }
    *pResult = ERR_OK;
    return &pNext->rec;
}

RTS_RESULT LogGetName(RTS_HANDLE hLogger, char *pszName, RTS_SIZE nSize)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr || pszName == nullptr || nSize == 0)
        return ERR_PARAMETER;
    // Goes through a local copy with a forced terminator, so the source string ends within its
    // field even if the name in the live options does not.
    char szName[LOG_MAX_NAME];
    memcpy(szName, pLog->options.szName, LOG_MAX_NAME);
    szName[LOG_MAX_NAME - 1] = 0;
    return CMUtlSafeStrCpy(pszName, nSize, szName);
}

} // extern "C"
