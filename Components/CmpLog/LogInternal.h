// Shared state of the logger's source files and the table of outside services it calls (the
// component manager, the settings store, clocks, events), which tests replace with fakes.
#pragma once

#include "CmpLog.h"
#include "ComponentIds.h"

#include <mutex>

/* Services the logger takes from other components. */
struct LogServices {
    RTS_RESULT (*pfGetCmpName)(CMPID cmpId, char *pszName, RTS_SIZE nSize);
    RTS_HANDLE (*pfCreateInstance)(CLASSID classId, RTS_RESULT *pResult);
    RTS_RESULT (*pfDeleteInstance2)(CLASSID classId, RTS_HANDLE hInstance);
    /* Asks an instance for its backend interface, records the class id in it. */
    ILogBackend *(*pfQueryBackend)(RTS_HANDLE hInstance, CLASSID classId);
    /* Keeps the backend handle in the instance and hands it back. */
    void (*pfSetBackendHandle)(RTS_HANDLE hInstance, RTS_HANDLE hBackend);
    RTS_HANDLE (*pfGetBackendHandle)(RTS_HANDLE hInstance);
    RTS_RESULT (*pfGetInt)(const char *pszSection, const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault);
    RTS_RESULT (*pfGetString)(const char *pszSection, const char *pszKey, char *pszValue, RTS_I32 *piLen,
                              const char *pszDefault);
    RTS_UI32 (*pfTimeMs)(void);
    RTS_UI64 (*pfTimeUs)(void);
    RTS_UI64 (*pfTimeNs)(void);
    RTS_UI32 (*pfRtcSeconds)(void);
    RTS_UI64 (*pfRtcHighRes)(void);
    /* Broken-down date of milliseconds since 1970; local time when bLocal, with the offset in minutes. */
    RTS_RESULT (*pfMsToDate)(RTS_UI64 ms, int bLocal, RTC_DATE *pDate, RTS_I32 *piOffsetMinutes);
    /* Entry-added event: create, post, delete. */
    RTS_HANDLE (*pfEventCreate)(void);
    void (*pfEventPost)(RTS_HANDLE hEvent, EVTPARAM_CmpLogAdd *pParam);
    void (*pfEventDelete)(RTS_HANDLE hEvent);
};

/* Current services; LogSetServices(nullptr) restores the defaults. Test seam. */
extern LogServices g_logSvc;
extern "C" void LogSetServices(const LogServices *pServices);

/* A block of the logger pool: the logger record (its address is the handle), the list link and the
   claim state of its ring. Writers take tickets from the claim counter (ticket t writes slot
   t mod MaxEntries, tagged in the slot state's bits 1..31); one publisher at a time moves the write
   and oldest indices over the claimed slots in ticket order. The ring's address and size, read by
   every writer, and the two counters, written by every writer, sit on cache lines of their own. */
struct alignas(64) LogNode {
    LOG_LOGGER rec;
    LogNode *pNext;
    void *pBlock; /* the allocation holding the node; null for the static one */
    bool bStatic;
    alignas(64) LOG_RING_SLOT *pClaimRing; /* copies of the ring's address and size */
    RTS_I32 nClaimSlots;
    RTS_UI64 uEmptyTicket;        /* the ticket that finds the ring empty, or ~0 */
    alignas(64) RTS_UI64 uNextTicket;
    alignas(64) RTS_UI64 uPublished; /* first ticket not yet under the write index, shifted left by
                                        one; bit 0 is set while a publisher moves the indices */
};

/* Component state */
struct LogState {
    std::recursive_mutex listLock;      /* guards the logger list */
    LogNode *pFirst;                    /* creation order */
    LogNode staticRecord;               /* the pool's static block */
    bool staticRecordUsed;
    bool poolExists;
    bool poolCreating;                  /* the standard logger is being created */
    bool backendsMayStart;
    LOG_LOGGER *pStdLogger;             /* atomic access */
    RTS_UI64 earlyCount;                /* entries written into the early ring; atomic */
    LOG_RING_SLOT stdRing[LOG_STD_MAX_ENTRIES];
    /* Pending user notification: the entry (a ring slot's entry or the notification record). */
    RTS_HANDLE hNotifyLogger;
    LOG_ENTRY *pNotifyEntry;
    LOG_ENTRY notifyRecord;
    LOG_ENTRY notifyCopy;               /* handed out by LogGetUserNotify2 */
    RTS_HANDLE hEvent;
};
extern LogState g_log;

/* Resolves a handle: null gives the standard logger, RTS_INVALID_HANDLE none. */
LOG_LOGGER *LogResolve(RTS_HANDLE hLogger);
/* Adds an entry to a resolved logger; bApplyFilter is false for LogAdd2/LogAdd3. */
RTS_RESULT LogAddInternal(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                          const char *pszInfo, va_list *pArgList, bool bApplyFilter);
/* Copies a slot out without tearing: 0, or 1 while it is being written. */
RTS_RESULT LogCopySlot(const LOG_RING_SLOT *pSlot, LOG_ENTRY *pEntry);
/* Writes a complete entry image into a slot (state bit must be held or the slot private). */
void LogStoreEntry(LOG_RING_SLOT *pSlot, const LOG_ENTRY *pEntry);
/* Timestamp kind of a logger's options (first of 0x10, 0x2000, 0x20, 0x40, 0x80 that is set). */
RTS_UI32 LogTimestampKind(RTS_UI32 uOptions);
RTS_UI64 LogTakeTimestamp(RTS_UI32 uKind);
/* Takes the ring, its size and the write and oldest indices of a logger as the start of its claim
   state; called whenever they are set other than by writing (no writer may run meanwhile). */
void LogRingReset(LOG_LOGGER *pLog);
/* Lays the newest entries of a ring out from slot 0 in order into a ring of nNew slots. */
RTS_RESULT LogResizeRing(LOG_LOGGER *pLog, RTS_I32 nNew);
/* Reads the configured loggers of [CmpLog] and applies their settings. */
void LogReadSettings(void);
/* The setting "Logger.<n>.Backend.<m>.ClassId" of [CmpLog]; false when it is not there. */
bool LogGetConfiguredBackend(int n, int m, RTS_I32 *piClassId);
void LogLogOptions(LOG_LOGGER *pLog);
/* Starts the registered backends of one logger or, with null, of all loggers. */
RTS_RESULT LogStartBackends(LOG_LOGGER *pLog);
void LogOnRegisterInstance(CLASSID classId, RTS_HANDLE hInstance);
void LogOnUnregisterInstance(CLASSID classId, RTS_HANDLE hInstance);
/* Deletes every logger and the pool (CH_EXIT_SYSTEM). */
void LogDeleteAll(void);
void LogCreatePoolAndStdLogger(void);

template <typename T> inline T LogLoad(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> inline void LogStore(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
template <typename T> inline bool LogCas(T *p, T expected, T desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
