// The entry ring: lock-free writing of entries by any thread in ticket order, tear-free copying out,
// the early ring used before the loggers exist, the readers and the pending user notification.
#include "LogInternal.h"
#include "CpuRelax.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kEntryWords = sizeof(LOG_ENTRY) / sizeof(RTS_UI64);
static_assert(sizeof(LOG_ENTRY) % sizeof(RTS_UI64) == 0);
/* A reader waiting for the oldest slot gives up after this many looks and reports it busy. */
constexpr int kMaxBusyRetries = 10000;
/* A publisher moves the write index at most this many claimed slots past its own. */
constexpr RTS_UI64 kPublishAhead = 16;
/* Rings of at least this many slots hand out tickets without looking at the publisher. */
constexpr RTS_I32 kTicketsInLine = 64;

/* Formats into a text field; 15 when the text was cut, 2 without format. */
RTS_RESULT FormatText(char *pszDest, RTS_SIZE nSize, const char *pszFormat, va_list *pArgList)
{
    pszDest[0] = 0;
    if (pszFormat == nullptr)
        return ERR_PARAMETER;
    if (pArgList == nullptr)
        return ERR_OK;
    va_list ap;
    va_copy(ap, *pArgList);
    int n = vsnprintf(pszDest, nSize, pszFormat, ap);
    va_end(ap);
    if (n < 0) {
        pszDest[0] = 0;
        return ERR_FAILED;
    }
    return ((RTS_SIZE)n >= nSize) ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_I32 NextIndex(RTS_I32 i, RTS_I32 n) { return (i + 1 >= n) ? 0 : i + 1; }

/* Brings an index into the ring; indices outside it (a ring that shrank) restart at 0. */
RTS_I32 ClampIndex(RTS_I32 i, RTS_I32 n) { return (i < 0 || i >= n) ? 0 : i; }

void SetNotify(RTS_HANDLE hLogger, LOG_ENTRY *pEntry)
{
    LogStore(&g_log.hNotifyLogger, hLogger);
    LogStore(&g_log.pNotifyEntry, pEntry);
}

LogNode *NodeOf(LOG_LOGGER *pLog) { return reinterpret_cast<LogNode *>(pLog); }

/* The claim tag of a ticket in a slot's state (bit 0 stays free for the busy flag). */
RTS_UI32 Tag(RTS_UI64 uTicket) { return (RTS_UI32)(uTicket + 1u) << 1; }

/* Waits a little: a short pause first, then the processor is given up. */
void Backoff(int iSpins)
{
    if (iSpins > 64)
        sched_yield();
    else
        CpuRelax();
}

/* Whether the writer of a ticket has claimed its slot w (it may still be filling it). */
bool Claimed(const LOG_RING_SLOT *pRing, RTS_I32 w, RTS_UI64 uTicket)
{
    RTS_UI32 s = __atomic_load_n(&pRing[w].uState, __ATOMIC_ACQUIRE);
    return (s & ~1u) == Tag(uTicket);
}

/* Moves the indices over one claimed slot. While the ring is empty the write index moves first,
   otherwise the oldest index: a reader between the two stores sees one entry too few, never a
   full ring where there is one entry or an entry twice. */
void Advance(LOG_LOGGER *pLog, RTS_I32 w, RTS_I32 n)
{
    RTS_I32 o = LogLoad(&pLog->iOldestIndex);
    RTS_I32 next = NextIndex(w, n);
    if (o == -1) {
        LogStore(&pLog->iWriteIndex, next);
        LogStore(&pLog->iOldestIndex, w);
        return;
    }
    if (o == w || o >= n)
        LogStore(&pLog->iOldestIndex, next);
    LogStore(&pLog->iWriteIndex, next);
}

/* Moves the write index over the claimed slots that follow it, up to a little past the caller's own
   ticket. One thread publishes at a time; the others find it busy and look again later: every writer
   waits until its own entry is under the write index, helping when it can. */
void Publish(LogNode *pNode, LOG_RING_SLOT *pRing, RTS_I32 n, RTS_UI64 uTicket, RTS_I32 wTicket)
{
    RTS_UI64 v = __atomic_load_n(&pNode->uPublished, __ATOMIC_ACQUIRE);
    if (v & 1u)
        return;
    RTS_UI64 p = v >> 1;
    if (p > uTicket)
        return;
    RTS_I32 w = (p == uTicket) ? wTicket : (RTS_I32)(p % (RTS_UI64)n);
    if (!Claimed(pRing, w, p) ||
        !__atomic_compare_exchange_n(&pNode->uPublished, &v, v | 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    do {
        Advance(&pNode->rec, w, n);
        w = NextIndex(w, n);
        p++;
    } while (p <= uTicket + kPublishAhead && Claimed(pRing, w, p));
    __atomic_store_n(&pNode->uPublished, p << 1, __ATOMIC_RELEASE);
}

/* Takes the next ticket. In a small ring a ticket is taken only once the previous writer of its slot
   is under the write index: writers that wait do so before they have a place in the order, so none
   waits in line behind one that is not running. */
RTS_UI64 TakeTicket(LogNode *pNode, LOG_RING_SLOT *pRing, RTS_I32 n)
{
    if (n >= kTicketsInLine)
        return __atomic_fetch_add(&pNode->uNextTicket, 1u, __ATOMIC_ACQ_REL);
    for (int spins = 0;; spins++) {
        RTS_UI64 t = __atomic_load_n(&pNode->uNextTicket, __ATOMIC_ACQUIRE);
        if (t < (__atomic_load_n(&pNode->uPublished, __ATOMIC_ACQUIRE) >> 1) + (RTS_UI64)n) {
            if (__atomic_compare_exchange_n(&pNode->uNextTicket, &t, t + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                return t;
        } else {
            Publish(pNode, pRing, n, t, (RTS_I32)(t % (RTS_UI64)n));
        }
        Backoff(spins);
    }
}

/* Claims the slot of a ticket: its previous writer (one lap earlier) must be under the write index
   and done; until then this writer helps publishing and waits. */
void ClaimSlot(LogNode *pNode, LOG_RING_SLOT *pRing, RTS_I32 n, RTS_UI64 uTicket, LOG_RING_SLOT *pSlot)
{
    for (int spins = 0;; spins++) {
        RTS_UI64 uPublished = __atomic_load_n(&pNode->uPublished, __ATOMIC_ACQUIRE) >> 1;
        if (uPublished + (RTS_UI64)n > uTicket) {
            RTS_UI32 s = __atomic_load_n(&pSlot->uState, __ATOMIC_ACQUIRE);
            if (!(s & 1u) &&
                __atomic_compare_exchange_n(&pSlot->uState, &s, Tag(uTicket) | 1u, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED))
                return;
        } else {
            Publish(pNode, pRing, n, uTicket, (RTS_I32)(uTicket % (RTS_UI64)n));
        }
        Backoff(spins);
    }
}

/* Writes an entry into the ring of a logger without taking a lock: one ticket per entry gives the
   slot and the entry's place in the order; the slot is claimed, the indices are moved over it, then
   it is filled and its sequence counted on. */
RTS_RESULT RingWrite(LOG_LOGGER *pLog, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                     const char *pszInfo, va_list *pArgList)
{
    LogNode *pNode = NodeOf(pLog);
    LOG_RING_SLOT *pRing = LogLoad(&pNode->pClaimRing);
    RTS_I32 n = LogLoad(&pNode->nClaimSlots);
    if (pRing == nullptr || n <= 0)
        return ERR_NOMEMORY;

    RTS_UI64 uTicket = TakeTicket(pNode, pRing, n);
    RTS_I32 w = (RTS_I32)(uTicket % (RTS_UI64)n);
    LOG_RING_SLOT *pSlot = &pRing[w];
    ClaimSlot(pNode, pRing, n, uTicket, pSlot);
    bool bWasEmpty = uTicket == LogLoad(&pNode->uEmptyTicket);
    if (LogLoad(&g_log.pNotifyEntry) == &pSlot->entry) {
        LOG_ENTRY *pExpected = &pSlot->entry;
        __atomic_compare_exchange_n(&g_log.pNotifyEntry, &pExpected, (LOG_ENTRY *)nullptr, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    Publish(pNode, pRing, n, uTicket, w);

    /* The entry is made while the publisher moves on: publishing needs the claim, not the entry. */
    LOG_ENTRY e;
    memset(&e, 0, sizeof(e));
    RTS_UI32 kind = LogTimestampKind(pLog->options.uOptions);
    if (kind != 0)
        e.tTimestamp = LogTakeTimestamp(kind);
    e.CmpId = cmpId;
    e.iClassId = iClassId;
    e.iErrorId = iErrorId;
    e.iInfoId = iInfoId;
    RTS_RESULT result = FormatText(e.szInfo, sizeof(e.szInfo), pszInfo, pArgList);
    if (iClassId == LOG_TIMEREL) {
        RTS_I64 diff = 0;
        if (!bWasEmpty) {
            RTS_I32 prev = (w == 0) ? n - 1 : w - 1;
            RTS_UI64 tPrev = __atomic_load_n(&pRing[prev].entry.tTimestamp, __ATOMIC_RELAXED);
            if (kind == LOG_OPT_TS_US || kind == LOG_OPT_TS_NS)
                diff = (RTS_I64)(e.tTimestamp - tPrev);
            else
                diff = (RTS_I64)(RTS_UI32)((RTS_UI32)e.tTimestamp - (RTS_UI32)tPrev);
        }
        char szMsg[LOG_INFO_SIZE];
        memcpy(szMsg, e.szInfo, sizeof(szMsg));
        int k = snprintf(e.szInfo, sizeof(e.szInfo), "<TimeRel>%ld</TimeRel> %s", (long)diff, szMsg);
        if (k >= (int)sizeof(e.szInfo))
            result = ERR_BUFFERSIZE;
    }

    /* Only the holder of the busy bit writes the sequence, so plain atomic stores suffice. */
    LogStoreEntry(pSlot, &e);
    __atomic_store_n(&pSlot->uSequence, __atomic_load_n(&pSlot->uSequence, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&pSlot->uState, Tag(uTicket), __ATOMIC_RELEASE);
    /* The entry is under the write index before the caller goes on (a dump or a listener of the
       entry-added event finds it); normally the publisher has long passed it. */
    for (int spins = 0; (__atomic_load_n(&pNode->uPublished, __ATOMIC_ACQUIRE) >> 1) <= uTicket; spins++) {
        Publish(pNode, pRing, n, uTicket, w);
        Backoff(spins);
    }

    if (iClassId & LOG_USERNOTIFY)
        SetNotify(pLog, &pSlot->entry);
    return result;
}

/* Before the loggers exist every entry goes into the standard logger's static ring. */
RTS_RESULT EarlyWrite(CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId, const char *pszInfo,
                      va_list *pArgList)
{
    LOG_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.CmpId = cmpId;
    e.iClassId = iClassId;
    e.iErrorId = iErrorId;
    e.iInfoId = iInfoId;
    RTS_RESULT result = FormatText(e.szInfo, sizeof(e.szInfo), pszInfo, pArgList);
    RTS_UI64 i = __atomic_fetch_add(&g_log.earlyCount, 1, __ATOMIC_ACQ_REL);
    LOG_RING_SLOT *pSlot = &g_log.stdRing[i % LOG_STD_MAX_ENTRIES];
    LogStoreEntry(pSlot, &e);
    __atomic_fetch_add(&pSlot->uSequence, 1u, __ATOMIC_RELEASE);
    return result;
}

LOG_LOGGER *ResolveWithRing(RTS_HANDLE hLogger, RTS_RESULT *pResult)
{
    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    if (LogLoad(&pLog->pRing) == nullptr) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    *pResult = ERR_OK;
    return pLog;
}

} // namespace

/* Each word is stored with release and loaded with acquire: a reader that sees any word of a new
   entry also sees the busy bit that was set before it, or the completed write. */
void LogStoreEntry(LOG_RING_SLOT *pSlot, const LOG_ENTRY *pEntry)
{
    RTS_UI64 words[kEntryWords];
    memcpy(words, pEntry, sizeof(words));
    RTS_UI64 *pDst = reinterpret_cast<RTS_UI64 *>(&pSlot->entry);
    for (int i = 0; i < kEntryWords; i++)
        __atomic_store_n(&pDst[i], words[i], __ATOMIC_RELEASE);
}

void LogRingReset(LOG_LOGGER *pLog)
{
    LogNode *pNode = NodeOf(pLog);
    RTS_I32 n = (pLog->pRing != nullptr) ? pLog->options.iMaxEntries : 0;
    for (RTS_I32 i = 0; i < n; i++)
        __atomic_store_n(&pLog->pRing[i].uState, 0u, __ATOMIC_RELAXED);
    RTS_I32 w = ClampIndex(pLog->iWriteIndex, (n > 0) ? n : 1);
    pLog->iWriteIndex = w;
    LogStore(&pNode->uNextTicket, (RTS_UI64)w);
    LogStore(&pNode->uPublished, (RTS_UI64)w << 1);
    LogStore(&pNode->uEmptyTicket, (pLog->iOldestIndex == -1) ? (RTS_UI64)w : ~(RTS_UI64)0);
    LogStore(&pNode->nClaimSlots, n);
    LogStore(&pNode->pClaimRing, pLog->pRing);
}

RTS_RESULT LogCopySlot(const LOG_RING_SLOT *pSlot, LOG_ENTRY *pEntry)
{
    RTS_UI32 seq = __atomic_load_n(&pSlot->uSequence, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&pSlot->uState, __ATOMIC_ACQUIRE) & 1u) {
        memset(pEntry, 0, sizeof(*pEntry));
        return ERR_FAILED;
    }
    RTS_UI64 words[kEntryWords];
    const RTS_UI64 *pSrc = reinterpret_cast<const RTS_UI64 *>(&pSlot->entry);
    for (int i = 0; i < kEntryWords; i++)
        words[i] = __atomic_load_n(&pSrc[i], __ATOMIC_ACQUIRE);
    if ((__atomic_load_n(&pSlot->uState, __ATOMIC_ACQUIRE) & 1u) ||
        __atomic_load_n(&pSlot->uSequence, __ATOMIC_RELAXED) != seq) {
        memset(pEntry, 0, sizeof(*pEntry));
        return ERR_FAILED;
    }
    memcpy(pEntry, words, sizeof(words));
    pEntry->szInfo[LOG_INFO_SIZE - 1] = 0;
    return ERR_OK;
}

RTS_RESULT LogAddInternal(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                          const char *pszInfo, va_list *pArgList, bool bApplyFilter)
{
    if (!LogLoad(&g_log.poolExists))
        return EarlyWrite(cmpId, iClassId, iErrorId, iInfoId, pszInfo, pArgList);

    LOG_LOGGER *pLog = LogResolve(hLogger);
    if (pLog == nullptr)
        return ERR_PARAMETER;
    if (!LogLoad(&pLog->options.bEnable))
        return ERR_FAILED;

    if (bApplyFilter && (iClassId & LogLoad(&pLog->options.uFilter)) == 0) {
        if ((iClassId & LOG_USERNOTIFY) == 0)
            return ERR_PARAMETER;
        /* A notification the filter rejects still becomes the pending one, outside the ring. */
        LOG_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.CmpId = cmpId;
        e.iClassId = iClassId;
        e.iErrorId = iErrorId;
        e.iInfoId = iInfoId;
        RTS_RESULT result = FormatText(e.szInfo, sizeof(e.szInfo), pszInfo, pArgList);
        LOG_RING_SLOT *pRecord = reinterpret_cast<LOG_RING_SLOT *>(
            reinterpret_cast<char *>(&g_log.notifyRecord) - offsetof(LOG_RING_SLOT, entry));
        LogStoreEntry(pRecord, &e);
        SetNotify(pLog, &g_log.notifyRecord);
        return result;
    }

    RTS_RESULT result = RingWrite(pLog, cmpId, iClassId, iErrorId, iInfoId, pszInfo, pArgList);
    if (LogLoad(&pLog->options.uOptions) & LOG_OPT_DUMP_ALWAYS) {
        RTS_RESULT dump = LogDumpEntries(pLog);
        if (result == ERR_OK || result == ERR_BUFFERSIZE)
            result = (dump != ERR_OK) ? dump : result;
    }

    /* An entry logged by a listener of the entry-added event is not posted again. */
    static thread_local bool s_bPosting = false;
    RTS_HANDLE hEvent = LogLoad(&g_log.hEvent);
    if (hEvent != nullptr && hEvent != RTS_INVALID_HANDLE && g_logSvc.pfEventPost != nullptr && !s_bPosting) {
        EVTPARAM_CmpLogAdd param = {pLog, cmpId, iClassId, iErrorId, iInfoId, pszInfo, pArgList};
        s_bPosting = true;
        g_logSvc.pfEventPost(hEvent, &param);
        s_bPosting = false;
    }
    return result;
}

RTS_UI32 LogTimestampKind(RTS_UI32 uOptions)
{
    static constexpr RTS_UI32 kOrder[] = {LOG_OPT_TS_RTC, LOG_OPT_TS_RTC_HIGHRES, LOG_OPT_TS_MS, LOG_OPT_TS_US,
                                          LOG_OPT_TS_NS};
    for (RTS_UI32 k : kOrder)
        if (uOptions & k)
            return k;
    return 0;
}

RTS_UI64 LogTakeTimestamp(RTS_UI32 uKind)
{
    /* A clock that logs its own failure must not recurse into another timestamp. */
    static thread_local bool s_bTaking __attribute__((tls_model("initial-exec"))) = false;
    if (s_bTaking)
        return 0;
    s_bTaking = true;
    RTS_UI64 t;
    switch (uKind) {
    case LOG_OPT_TS_RTC: t = g_logSvc.pfRtcSeconds(); break;
    case LOG_OPT_TS_RTC_HIGHRES: t = g_logSvc.pfRtcHighRes(); break;
    case LOG_OPT_TS_MS: t = g_logSvc.pfTimeMs(); break;
    case LOG_OPT_TS_US: t = g_logSvc.pfTimeUs(); break;
    case LOG_OPT_TS_NS: t = g_logSvc.pfTimeNs(); break;
    default: t = 0; break;
    }
    s_bTaking = false;
    return t;
}

extern "C" {

RTS_RESULT LogAddArg(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                     const char *pszInfo, va_list argList)
{
    va_list ap;
    va_copy(ap, argList);
    RTS_RESULT r = LogAddInternal(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, &ap, true);
    va_end(ap);
    return r;
}

RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                  const char *pszInfo, ...)
{
    va_list ap;
    va_start(ap, pszInfo);
    RTS_RESULT r = LogAddInternal(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, &ap, true);
    va_end(ap);
    return r;
}

RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry)
{
    RTS_RESULT r;
    if (pEntry == nullptr)
        return ERR_PARAMETER;
    LOG_LOGGER *pLog = ResolveWithRing(hLogger, &r);
    if (pLog == nullptr)
        return r;
    if (iIndex < 0 || iIndex >= pLog->options.iMaxEntries)
        return ERR_PARAMETER;
    return LogCopySlot(&pLog->pRing[iIndex], pEntry);
}

RTS_I64 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    RTS_RESULT r;
    LOG_LOGGER *pLog = (pEntry == nullptr) ? nullptr : ResolveWithRing(hLogger, &r);
    if (pEntry == nullptr)
        r = ERR_PARAMETER;
    if (pLog == nullptr) {
        if (pResult)
            *pResult = r;
        return -1;
    }
    for (int i = 0; i < kMaxBusyRetries; i++) {
        RTS_I32 o = LogLoad(&pLog->iOldestIndex);
        if (o < 0 || o >= pLog->options.iMaxEntries) {
            if (pResult)
                *pResult = ERR_END_OF_OBJECT;
            return -1;
        }
        if (LogCopySlot(&pLog->pRing[o], pEntry) == ERR_OK) {
            if (pResult)
                *pResult = ERR_OK;
            return o;
        }
        sched_yield();
    }
    if (pResult)
        *pResult = ERR_FAILED;
    return -1;
}

RTS_I64 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    RTS_RESULT r;
    LOG_LOGGER *pLog = (pEntry == nullptr) ? nullptr : ResolveWithRing(hLogger, &r);
    if (pEntry == nullptr)
        r = ERR_PARAMETER;
    if (pLog == nullptr || iIndex < 0 || iIndex >= pLog->options.iMaxEntries) {
        if (pResult)
            *pResult = (pLog == nullptr) ? r : ERR_PARAMETER;
        return -1;
    }
    RTS_I32 n = pLog->options.iMaxEntries;
    RTS_I32 w = LogLoad(&pLog->iWriteIndex);
    RTS_I32 i = NextIndex((RTS_I32)iIndex, n);
    for (RTS_I32 k = 0; k < n && i != w; k++, i = NextIndex(i, n)) {
        if (LogCopySlot(&pLog->pRing[i], pEntry) == ERR_OK) {
            if (pResult)
                *pResult = ERR_OK;
            return i;
        }
    }
    if (pResult)
        *pResult = ERR_END_OF_OBJECT;
    return -1;
}

RTS_I64 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I64 iIndex, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    if (iIndex < 0) {
        RTS_I64 first = LogGetFirstEntry(hLogger, pEntry, pResult);
        if (first < 0)
            return -1;
        iIndex = first;
    } else {
        RTS_RESULT r;
        LOG_LOGGER *pLog = (pEntry == nullptr) ? nullptr : ResolveWithRing(hLogger, &r);
        if (pEntry == nullptr)
            r = ERR_PARAMETER;
        if (pLog == nullptr || iIndex >= pLog->options.iMaxEntries) {
            if (pResult)
                *pResult = (pLog == nullptr) ? r : ERR_PARAMETER;
            return -1;
        }
        if (LogCopySlot(&pLog->pRing[iIndex], pEntry) != ERR_OK) {
            if (pResult)
                *pResult = ERR_FAILED;
            return -1;
        }
    }
    LOG_LOGGER *pLog = LogResolve(hLogger);
    RTS_I32 next = NextIndex((RTS_I32)iIndex, pLog->options.iMaxEntries);
    if (next == LogLoad(&pLog->iWriteIndex)) {
        if (pResult)
            *pResult = ERR_END_OF_OBJECT;
        return -1;
    }
    if (pResult)
        *pResult = ERR_OK;
    return next;
}

RTS_I64 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I64 iPosition, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    RTS_RESULT r;
    LOG_LOGGER *pLog = (pEntry == nullptr) ? nullptr : ResolveWithRing(hLogger, &r);
    if (pEntry == nullptr)
        r = ERR_PARAMETER;
    if (pLog == nullptr || iPosition < 0) {
        if (pResult)
            *pResult = (pLog == nullptr) ? r : ERR_PARAMETER;
        return -1;
    }
    RTS_I32 n = pLog->options.iMaxEntries;
    RTS_I32 o = LogLoad(&pLog->iOldestIndex);
    RTS_I32 w = LogLoad(&pLog->iWriteIndex);
    if (o < 0 || o >= n) {
        if (pResult)
            *pResult = ERR_END_OF_OBJECT;
        return -1;
    }
    RTS_I64 count = (w > o) ? (w - o) : (n - o + w);
    if (iPosition >= count) {
        if (pResult)
            *pResult = ERR_END_OF_OBJECT;
        return -1;
    }
    RTS_I32 i = (RTS_I32)((o + iPosition) % n);
    r = LogCopySlot(&pLog->pRing[i], pEntry);
    if (pResult)
        *pResult = r;
    return (r == ERR_OK) ? i : -1;
}

RTS_RESULT LogGetUserNotify2(RTS_HANDLE *phLogger, LOG_ENTRY **ppEntry)
{
    if (ppEntry == nullptr)
        return ERR_PARAMETER;
    LOG_ENTRY *pEntry = __atomic_exchange_n(&g_log.pNotifyEntry, (LOG_ENTRY *)nullptr, __ATOMIC_ACQ_REL);
    if (pEntry == nullptr)
        return ERR_NO_OBJECT;
    /* The consumer gets a stable copy: the ring slot may be overwritten at any time. */
    const LOG_RING_SLOT *pSlot =
        reinterpret_cast<const LOG_RING_SLOT *>(reinterpret_cast<char *>(pEntry) - offsetof(LOG_RING_SLOT, entry));
    if (pEntry == &g_log.notifyRecord) {
        const RTS_UI64 *pSrc = reinterpret_cast<const RTS_UI64 *>(pEntry);
        RTS_UI64 *pDst = reinterpret_cast<RTS_UI64 *>(&g_log.notifyCopy);
        for (int i = 0; i < kEntryWords; i++)
            pDst[i] = __atomic_load_n(&pSrc[i], __ATOMIC_RELAXED);
    } else if (LogCopySlot(pSlot, &g_log.notifyCopy) != ERR_OK) {
        return ERR_NO_OBJECT;
    }
    if (phLogger)
        *phLogger = LogLoad(&g_log.hNotifyLogger);
    *ppEntry = &g_log.notifyCopy;
    return ERR_OK;
}

RTS_RESULT LogGetUserNotify(LOG_ENTRY **ppEntry) { return LogGetUserNotify2(nullptr, ppEntry); }

} // extern "C"
