// Cyclic variable lists of a handler: defining, redefining, growing, shrinking, pausing and deleting
// lists, keeping marked lists inactive over a disconnect and defining them again after the
// reconnect. The list record and the table stand in CycVarListTable.cpp.
#include "Kelvorinth.h"
#include "CycVarList.h"
#include "ComponentFrame.h"
#include "PLCComBase.h"
#include "PlcConfig.h"
#include "SymbolStorage.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

namespace {
constexpr RTS_UI32 kClass = 16;
constexpr RTS_UI64 kNoLimit = ~static_cast<RTS_UI64>(0);

/* What a reference copy costs beside its bytes: its nodes in the two maps and their buckets. */
constexpr RTS_UI64 kRefNodeBytes = 2 * (64 + 2 * sizeof(void *));

// Null stands for n == 0 as well as for short memory, so a caller that must tell them apart has to
// look at n.
template <typename T>
T *ZeroArray(RTS_UI64 n)
{
    return n == 0 ? nullptr : new (std::nothrow) T[n]();
}

// A missing configuration counts as not V3, which sends the size queries to GetItem instead of the
// connection.
bool IsV3(const PlcConfig *c) { return c != nullptr && (c->it == IT_GATEWAY3 || c->it == IT_YOVA3); }
} // namespace

/* ---------------------------------------------------------------- definition */

/* The per-entry arrays a list keeps beside its names: the changed list with a data-change callback,
   the reference copies and value sizes with it or a write-through cache, the flags of a check on the
   controller with the cache. */
static bool KeepsChanges(const CycVarList *pList) { return pList->pDataChangeCallback != nullptr; }
static bool KeepsReferences(const CKelvorinth *h, const CycVarList *pList)
{
    return pList->pDataChangeCallback != nullptr || h->m_bWriteThroughReadCache;
}
static bool KeepsFlags(const CKelvorinth *h) { return h->m_bWriteThroughReadCache && h->m_bCheckDataChangeOnPlc; }

/* What an entry costs for its slots in the per-entry arrays the list keeps. */
static RTS_UI64 EntryBytes(const CKelvorinth *h, const CycVarList *pList)
{
    // Starts with the names' array. Changed values and their indexes add 2, reference copies with
    // their sizes and the value sizes add 3, the flags add 1. A list with a data-change callback
    // and no cache pays for 6 slots, which is 48 bytes with 8-byte pointers before ListArrayBytes.
    // The conditions must match those in GrowArrays, or entries would be charged for arrays the
    // list does not have.
    RTS_UI64 arrays = 1;
    if (KeepsChanges(pList))
        arrays += 2;
    if (KeepsReferences(h, pList))
        arrays += 3;
    if (KeepsFlags(h))
        arrays += 1;
    return ListArrayBytes(arrays * sizeof(void *));
}

/* Makes room for need entries in every per-entry array the list keeps (the names' included),
   zeroing the entries from used on (an array made here: all). False when memory is short: the room
   kept is what every array has. */
static bool GrowArrays(const CKelvorinth *h, CycVarList *pList, RTS_UI64 used, RTS_UI64 need)
{
    const RTS_UI64 cap = pList->ulCapacity;
    // Starts at the highest value so that the first array grown sets it and each later one can
    // only lower it.
    RTS_UI64 room = ~static_cast<RTS_UI64>(0);
    bool ok = true;
    auto grow = [&](auto *&pArray, bool bKeep) {
        // After the first failure the remaining arrays are passed over and keep what they had.
        if (!bKeep || !ok)
            return;
        /* An array the list did not have yet starts zeroed over all entries. */
        RTS_UI64 c = pArray == nullptr ? 0 : cap;
        // c carries the array's present room in and its new room out. Each array gets its own c,
        // because one made only now starts from no room while the others start from cap.
        ok = ListGrow(pArray, pArray == nullptr ? 0 : used, need, c);
        room = std::min(room, c);
    };
    grow(pList->ppszSymbols, true);
    grow(pList->ppChangedValues, KeepsChanges(pList));
    grow(pList->pulChangedIndexes, KeepsChanges(pList));
    grow(pList->ppCompareValues, KeepsReferences(h, pList));
    grow(pList->pulCompareSizes, KeepsReferences(h, pList));
    grow(pList->pulValueSizes, KeepsReferences(h, pList));
    grow(pList->pulVarFlags, KeepsFlags(h));
    // One capacity describes all arrays, so it is the smallest room among them: with 16 entries in
    // one and 10 in another it becomes 10. After a failure it also stays at or below the old
    // capacity, since arrays that were passed over did not grow.
    pList->ulCapacity = ok ? room : std::min(room, cap);
    return ok;
}

/* Fills the value sizes of entries [from, from + n). */
static void FillValueSizes(CKelvorinth *h, CycVarList *pList, const char **ppszNames, RTS_UI64 from, RTS_UI64 n)
{
    // The array is missing when the list keeps no reference copies, and then no sizes are needed.
    if (pList->pulValueSizes == nullptr)
        return;
    if (IsV3(h->m_pPlcConfig)) {
        // A V3 connection supplies the sizes from its own list definition, so hVarList must
        // already be defined and must contain these entries.
        h->m_pplccom->CopyVarListIndices(pList->hVarList, pList->pulValueSizes, n, from);
        return;
    }
    for (RTS_UI64 i = 0; i < n; i++) {
        SymbolEntry e{};
        // A symbol that GetItem does not find keeps the zero the array was made with, and
        // ChargeReferences then counts it as one byte.
        if (h->GetItem(ppszNames[i], &e) == RESULT_OK)
            pList->pulValueSizes[from + i] = e.ulSize;
    }
}

/* Charges the reference copies of entries [from, to): one per name however many entries name it,
   for the names that have none charged yet. On a refusal nothing of these is held. */
static bool ChargeReferences(CycVarList *pList, RTS_UI64 from, RTS_UI64 to, ListFault *pFault)
{
    if (pList->ppCompareValues == nullptr || pList->pulValueSizes == nullptr)
        return true;
    // Remembers which names were charged in this call, so that a refusal takes back these and
    // leaves the charges of earlier entries alone.
    std::vector<CycVarList::NameUse *> charged;
    for (RTS_UI64 i = from; i < to; i++) {
        auto it = pList->names.find(std::string_view(pList->ppszSymbols[i]));
        // A name that already has ulRefBytes was paid for by another entry. When a, b, a are
        // defined together, only the entries 0 and 1 are charged.
        if (it == pList->names.end() || it->second.ulRefBytes != 0)
            continue;
        const RTS_UI64 ulSize = pList->pulValueSizes[i];
        // Size 0 counts as one byte. With 8-byte pointers a 4-byte value costs ListAllocBytes(19)
        // plus 160 bytes for the map nodes and buckets.
        const RTS_UI64 bytes = ListAllocBytes((ulSize == 0 ? 1 : ulSize) + 15) + kRefNodeBytes;
        bool ok = pList->charge.Take(bytes, pFault);
        if (ok) {
            it->second.ulRefBytes = bytes;
            try {
                charged.push_back(&it->second);
            } catch (const std::bad_alloc &) {
                // The name did not get into the vector, so the loop below would miss it, and its
                // charge is given back here.
                pList->charge.Give(bytes);
                it->second.ulRefBytes = 0;
                if (pFault != nullptr)
                    *pFault = ListFault::None;
                ok = false;
            }
        }
        if (!ok) {
            // Setting ulRefBytes to 0 matters as much as the refund: ReleaseName gives back
            // whatever stands there and would otherwise return the charge twice.
            for (CycVarList::NameUse *u : charged) {
                pList->charge.Give(u->ulRefBytes);
                u->ulRefBytes = 0;
            }
            return false;
        }
    }
    return true;
}

/* Allocates the per-symbol arrays of a freshly defined list, fills the value sizes and charges the
   reference copies; false when memory is short or a bound refuses the copies (with the fault). */
static bool AllocateSymbolArrays(CKelvorinth *h, CycVarList *pList, const char **ppszNames, ListFault *pFault)
{
    const RTS_UI64 n = pList->ulNumOfSymbols;
    if (pFault != nullptr)
        *pFault = ListFault::None;
    // The names are in place already, so their array counts as used up to n and keeps its
    // contents. The other arrays are new and start zeroed.
    if (!GrowArrays(h, pList, n, n))
        return false;
    // The sizes have to be known before the charge, which is computed from them.
    FillValueSizes(h, pList, ppszNames, 0, n);
    return ChargeReferences(pList, 0, n, pFault);
}

/* The log line of a list the bounds refuse. */
static void LogRefused(CKelvorinth *h, const char *pszOp, RTS_UI64 n, ListFault f)
{
    h->LogPrintf(kClass, 1, "CKelvorinth: %s: list of %llu variables refused: %s", pszOp, static_cast<unsigned long long>(n),
                 ListFaultText(f));
}

/* Charges n new entries for their slots in the per-entry arrays, before the arrays grow. */
static bool ChargeEntries(CycVarList *pList, RTS_UI64 n, ListFault *pFault)
{
    *pFault = ListFault::None;
    // Dividing the bound avoids an overflow of the product further down. With 48 bytes an entry
    // and a bound of 4800, 100 entries pass and 101 are refused. ulEntryBytes must not be 0 here:
    // TakeDefinition sets it beforehand and CycAddSymbolsToVarList tests it.
    if (n > KELV_MAX_LIST_BYTES / pList->ulEntryBytes) {
        *pFault = ListFault::TooLarge;
        return false;
    }
    return pList->charge.Take(n * pList->ulEntryBytes, pFault);
}

/* Takes the names of n new entries from index used on into the names' array (which has room); on a
   failure none of them is held and the fault tells whether a bound refused. */
static bool TakeNames(CycVarList *pList, const char **ppszNames, RTS_UI64 used, RTS_UI64 n, ListFault *pFault)
{
    // A name given twice is taken twice, which raises its use count, so that each entry can later
    // release its own claim.
    for (RTS_UI64 i = 0; i < n; i++) {
        pList->ppszSymbols[used + i] = pList->TakeName(ppszNames[i], pFault);
        if (pList->ppszSymbols[used + i] == nullptr) {
            // Entry i itself is null already. The ones before it are released and nulled, so that
            // the slots past the used entries stay empty.
            for (RTS_UI64 k = 0; k < i; k++) {
                pList->ReleaseName(pList->ppszSymbols[used + k]);
                pList->ppszSymbols[used + k] = nullptr;
            }
            return false;
        }
    }
    return true;
}

/* Takes over the caller's names, rate, callbacks and event, charging the entries and names; false
   when memory is short or a bound refuses them (with the fault). */
static bool TakeDefinition(CKelvorinth *h, CycVarList *pList, const char **ppszSymbols, RTS_UI64 n, RTS_UI64 ulUpdateRate,
                           CKelvorinthCallback *pReady, CKelvorinthCallback *pChange, RTS_HANDLE hUpdateEvent,
                           CKelvorinthCallback *pReactivate, ListFault *pFault)
{
    // A rate of 0 becomes the default of 200. The store is atomic because the update task may be
    // reading the rate when a running list is redefined.
    __atomic_store_n(&pList->ulUpdateRate, ulUpdateRate == 0 ? CYCLIST_DEFAULT_RATE : ulUpdateRate, __ATOMIC_RELAXED);
    pList->pUpdateReadyCallback = pReady;
    pList->pDataChangeCallback = pChange;
    pList->pReactivateInactiveListCallback = pReactivate;
    __atomic_store_n(&pList->hUpdateEvent, hUpdateEvent == nullptr ? RTS_INVALID_HANDLE : hUpdateEvent, __ATOMIC_RELEASE);
    // The callbacks have to be set before this, since a data-change callback decides which arrays
    // an entry pays for.
    pList->ulEntryBytes = EntryBytes(h, pList);
    if (!ChargeEntries(pList, n, pFault))
        return false;
    RTS_UI64 cap = pList->ulCapacity;
    // Only the names' array is made here. The others wait until the connection has accepted the
    // list, so an unknown variable costs no further allocations.
    if (!ListGrow(pList->ppszSymbols, 0, n, cap) || !TakeNames(pList, ppszSymbols, 0, n, pFault)) {
        // A new or stopped list has no other per-entry arrays yet, so the capacity describes the
        // names' array alone, or is 0 when that is missing.
        pList->ulCapacity = pList->ppszSymbols != nullptr ? cap : 0;
        pList->charge.Give(n * pList->ulEntryBytes);
        return false;
    }
    pList->ulCapacity = cap;
    // The count is set only after all names are held, so the entries below it have a name.
    pList->ulNumOfSymbols = n;
    return true;
}

/* Takes over the definition and defines the list at the connection with its arrays. A list the
   bounds refuse (its entries and names, or its reference copies once the connection told their
   sizes) is not defined, with one log line, and fails as one naming an unknown variable (-1). */
static void DefineTaken(CKelvorinth *h, CycVarList *pList, const char *pszOp, const char **ppszSymbols, RTS_UI64 n,
                        RTS_UI64 ulUpdateRate, CKelvorinthCallback *pReady, CKelvorinthCallback *pChange, RTS_HANDLE hUpdateEvent,
                        RTS_UI64 ulFlags, CKelvorinthCallback *pReactivate, RTS_I64 *plConn)
{
    ListFault f = ListFault::None;
    *plConn = -1;
    // f stays None when memory ran short, and then no refusal is logged.
    if (!TakeDefinition(h, pList, ppszSymbols, n, ulUpdateRate, pReady, pChange, hUpdateEvent, pReactivate, &f)) {
        if (f != ListFault::None)
            LogRefused(h, pszOp, n, f);
        return;
    }
    pList->hVarList = h->m_pplccom->DefineVarList(ppszSymbols, n, static_cast<RTS_I32>(h->m_bCheckDataChangeOnPlc), ulFlags, plConn);
    // Returns when the connection did not define the list, when the arrays are ready, or when
    // memory ran short for them. In the last case the list stays defined with the arrays it got,
    // which is why other code tests each array for null. Only a refusal by a bound goes on and
    // undoes the definition.
    if (pList->hVarList == nullptr || AllocateSymbolArrays(h, pList, ppszSymbols, &f) || f == ListFault::None)
        return;
    LogRefused(h, pszOp, n, f);
    h->m_pplccom->DeleteVarList(pList->hVarList, 0);
    // Callers recognise a failed definition by the null handle, so it must be cleared together
    // with the connection's list.
    pList->hVarList = nullptr;
    *plConn = -1;
}

// On RESULT_OK the online access is held and the caller has to leave it on every path. On any
// other result nothing is held. The arguments are tested before the access is entered, so their
// refusals have nothing to undo.
static RTS_INTPTR CheckDefineArguments(CKelvorinth *h, const char *pszOp, const char **ppszSymbols, RTS_UI64 n,
                                       RTS_UI64 ulFlags, CKelvorinthCallback *pReactivate)
{
    // The loop ends at the first null name, which makes the whole call invalid.
    bool bNames = ppszSymbols != nullptr && n != 0;
    for (RTS_UI64 i = 0; bNames && i < n; i++)
        bNames = ppszSymbols[i] != nullptr;
    if (!bNames) {
        h->LogPrintf(kClass, 1, "CKelvorinth: <-%s(Result=%ld), invalid parameter", pszOp, 9L);
        return RESULT_INVALID_PARAMETER;
    }
    if (ulFlags & (VARLIST_FLAG_WRITE_ACCESS | VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE)) {
        h->LogPrintf(kClass, 1,
                     "CKelvorinth: <-%s(Result=%ld), flags VARLIST_FLAG_WRITE_ACCESS and VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE are not allowed",
                     pszOp, 9L);
        return RESULT_INVALID_PARAMETER;
    }
    if (pReactivate != nullptr && !(ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT)) {
        h->LogPrintf(kClass, 1,
                     "CKelvorinth: <-%s(Result=%ld), pReactivateInactiveListCallback requires flag VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT",
                     pszOp, 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR r = h->EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK)
        h->LogPrintf(kClass, 1, "CKelvorinth: <-%s(Result=%ld), EnterOnlineAccessWithStateCheck() failed", pszOp,
                     static_cast<long>(r));
    return r;
}

// Runs in three stages: the record enters the table, the connection defines the list under the
// list's lock, and only then the update task starts. The table lock covers just the first stage,
// so the table is free during the exchange with the connection. Each failure undoes the stages
// before it, so a null return leaves no list in the table.
CycVarList *CKelvorinth::CycDefineVarList(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                                          CKelvorinthCallback *pUpdateReadyCallback,
                                          CKelvorinthCallback *pDataChangeCallback, RTS_HANDLE hUpdateEvent,
                                          RTS_UI64 ulFlags, RTS_I64 *plResult,
                                          CKelvorinthCallback *pReactivateInactiveListCallback)
{
    LogPrintf(kClass, 0,
              "CKelvorinth: ->CycDefineVarList(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ulUpdateRate=%ld, pUpdateReadyCallback=%p, pDataChangeCallback=%p, hUpdateEvent=0x%p, ulFlags=0x%lx)",
              static_cast<const void *>(ppszSymbols), static_cast<long>(ulNumOfSymbols), static_cast<long>(ulUpdateRate),
              static_cast<void *>(pUpdateReadyCallback), static_cast<void *>(pDataChangeCallback), hUpdateEvent,
              static_cast<unsigned long>(ulFlags));
    const RTS_UI32 ulStart = SysTimeGetMs();
    auto result = [&](RTS_I64 r) {
        if (plResult != nullptr)
            *plResult = r;
    };
    RTS_INTPTR r = CheckDefineArguments(this, "CycDefineVarList", ppszSymbols, ulNumOfSymbols, ulFlags,
                                        pReactivateInactiveListCallback);
    if (r != RESULT_OK) {
        result(r);
        return nullptr;
    }
    // The online access is held before the table lock is taken, the same order as in
    // CycDeleteVarListTable. Turning it round could deadlock with an update task that holds the
    // first and waits for the second.
    CycEnterListAccess();
    const RTS_UI32 ulOnlineStart = SysTimeGetMs();
    if (ExitOldUpdateThreads(0) == 1) {
        CycLeaveListAccess();
        LeaveOnlineAccess();
        LogPrintf(kClass, 1, "CKelvorinth: <-CycDefineVarList(Result=%ld), old var list thread could not be gracefully exited", -1L);
        result(RESULT_FAILED);
        return nullptr;
    }
    CycVarList *pList = CycAddVarListToTable();
    CycLeaveListAccess();
    if (pList == nullptr) {
        LeaveOnlineAccess();
        LogPrintf(kClass, 1, "CKelvorinth: <-CycDefineVarList(Result=%ld), CycCreateVarList() failed", -1L);
        result(RESULT_FAILED);
        return nullptr;
    }
    // The count goes from 1 to 2 here and back to 1 in CycUnlock, so the record outlives the
    // unlock even if the definition failed and it was taken out of the table.
    CycLock(pList);
    RTS_I64 lConn = 0;
    DefineTaken(this, pList, "CycDefineVarList", ppszSymbols, ulNumOfSymbols, ulUpdateRate, pUpdateReadyCallback,
                pDataChangeCallback, hUpdateEvent, ulFlags, pReactivateInactiveListCallback, &lConn);
    if (pList->hVarList == nullptr) {
        CycRemoveVarListFromTable(pList, 0);
        // The connection's result is evaluated while the online access is still held. What
        // CheckResult makes of it decides the reconnect and the return value below.
        lConn = CheckResult(static_cast<long>(lConn));
    }
    CycUnlock(pList);
    LeaveOnlineAccess();
    if (pList->hVarList != nullptr) {
        pList->SetState(CYCLIST_STATE_VALID);
        /* Once its task runs, the list may be deleted at any time (even from its own callback):
           everything it needs is set before, and it is not touched after. */
        void *const hVarList = pList->hVarList;
        // These flags decide whether the list survives a disconnect, so they have to stand before
        // its task can run.
        pList->ulFlags = ulFlags;
        // From here the list may delete the callback objects with itself. The hand-over therefore
        // comes before the task starts, because a callback could delete the list before
        // CreateUpdateThread returns.
        CycHandOverCallbacks(pList);
        if (CreateUpdateThread(pList) == 0) {
            DisableKeepAlive();
            const RTS_UI32 ulNow = SysTimeGetMs();
            LogPrintf(0x400, 0, "CKelvorinth: CycDefineVarList: Duration: %ld ms, online-duration: %ld ms",
                      static_cast<long>(ulNow - ulStart), static_cast<long>(ulNow - ulOnlineStart));
            LogPrintf(kClass, 0, "CKelvorinth: <-CycDefineVarList(pCycVarList=0x%p: set valid, UpdateThread started with hVarList=0x%p)",
                      static_cast<void *>(pList), hVarList);
            result(RESULT_OK);
            return pList;
        }
        // Without this the deletion on the next line would destroy callback objects that go back
        // to the caller after the failure.
        CycHandBackCallbacks(pList);
        CycDeleteVarList(pList, 1);
        LogPrintf(kClass, 1, "CKelvorinth: <-CycDefineVarList, list was deleted again, because UpdateThread could not be started (Result=%ld)", -1L);
        result(RESULT_FAILED);
        return nullptr;
    }
    // Gives up the definition's own reference. The list has already left the table, so this
    // normally destroys the record.
    CycRelease(pList);
    StartReconnect(static_cast<long>(lConn));
    // A result of -2 is reported as not supported and every other one as a plain failure.
    r = lConn == -2 ? RESULT_NOT_SUPPORTED : RESULT_FAILED;
    LogPrintf(kClass, 1, "CKelvorinth: <-CycDefineVarList (Result=%ld)", static_cast<long>(r));
    result(r);
    return nullptr;
}

// Empties the list but keeps the record, its place in the table and its update task, so that
// CycUpdateVarList can fill it again. The caller holds the list's lock and the online access.
long CKelvorinth::CycStopVarList(CycVarList *pList)
{
    if (pList == nullptr)
        return -1;
    long r = 0;
    // The value records belong to the connection's list, so the pointer is dropped before that
    // list is deleted. CycReadVars finds no values until new ones are set.
    pList->ppValues = nullptr;
    if (pList->hVarList != nullptr)
        r = m_pplccom->DeleteVarList(pList->hVarList, 0);
    pList->hVarList = nullptr;
    pList->FreeSymbolData();
    // FreeSymbolData leaves the count alone, and a count without arrays would send later loops
    // through null pointers.
    pList->ulNumOfSymbols = 0;
    /* The read event belongs to the running update task, which keeps waiting on it for readings
       that complete later: it stays (it is deleted with the list). */
    __atomic_store_n(&pList->hUpdateEvent, RTS_INVALID_HANDLE, __ATOMIC_RELEASE);
    return r;
}

// Gives an existing list a new definition while its pointer, table entry and update task stay the
// same. Unlike CycDefineVarList it starts no task, and after a failed definition the record stays
// in the table without a connection list. Null therefore does not mean that the list was deleted.
CycVarList *CKelvorinth::CycUpdateVarList(CycVarList *pList, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                          RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReadyCallback,
                                          CKelvorinthCallback *pDataChangeCallback, RTS_HANDLE hUpdateEvent,
                                          RTS_UI64 ulFlags, RTS_I64 *plResult,
                                          CKelvorinthCallback *pReactivateInactiveListCallback)
{
    LogPrintf(kClass, 0,
              "CKelvorinth: ->CycUpdateVarList(hCycVarList=%p, ppszSymbols=0x%p, ulNumOfSymbols=%ld, ulUpdateRate=%ld, pUpdateReadyCallback=%p, pDataChangeCallback=%p, hUpdateEvent=0x%p, ulFlags=0x%lx)",
              static_cast<void *>(pList), static_cast<const void *>(ppszSymbols), static_cast<long>(ulNumOfSymbols),
              static_cast<long>(ulUpdateRate), static_cast<void *>(pUpdateReadyCallback),
              static_cast<void *>(pDataChangeCallback), hUpdateEvent, static_cast<unsigned long>(ulFlags));
    auto result = [&](RTS_I64 r) {
        if (plResult != nullptr)
            *plResult = r;
    };
    RTS_INTPTR r = CheckDefineArguments(this, "CycUpdateVarList", ppszSymbols, ulNumOfSymbols, ulFlags,
                                        pReactivateInactiveListCallback);
    if (r != RESULT_OK) {
        result(r);
        return nullptr;
    }
    if (!CycIsVarListValid(pList)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycUpdateVarList(Result=NULL), invalid parameter hCycVarList");
        LeaveOnlineAccess();
        return nullptr;
    }
    // The lock is held from the stop to the end of the new definition, so nobody else who takes it
    // finds the list half emptied.
    CycLock(pList);
    // When the connection reports an error on stopping, no new definition is tried. The old
    // contents are already gone by then, because CycStopVarList frees them whatever the connection
    // answers.
    long c = CheckResult(CycStopVarList(pList));
    if (c != 0) {
        CycUnlock(pList);
        LeaveOnlineAccess();
        StartReconnect(c);
        LogPrintf(kClass, 1, "CKelvorinth: <-CycUpdateVarList(Result=%ld): CycClearVarList failed (Result=NULL)", c);
        result(c);
        return nullptr;
    }
    /* The list's update task reads its handler without a lock: write it only when it really changes
       (a list always belongs to the handler that made it). */
    if (pList->pHandler != this)
        pList->pHandler = this;
    RTS_I64 lConn = -1;
    DefineTaken(this, pList, "CycUpdateVarList", ppszSymbols, ulNumOfSymbols, ulUpdateRate, pUpdateReadyCallback,
                pDataChangeCallback, hUpdateEvent, ulFlags, pReactivateInactiveListCallback, &lConn);
    // The handle is the sign of failure. lConn only gives the reason, and CheckResult evaluates it
    // before the online access is left.
    if (pList->hVarList == nullptr)
        lConn = CheckResult(static_cast<long>(lConn));
    CycUnlock(pList);
    LeaveOnlineAccess();
    if (pList->hVarList != nullptr) {
        pList->SetState(CYCLIST_STATE_VALID);
        LogPrintf(kClass, 0, "CKelvorinth: <-CycUpdateVarList(pCycVarList=0x%p: set valid, UpdateThread runs with hVarList=0x%p)",
                  static_cast<void *>(pList), pList->hVarList);
        pList->ulFlags = ulFlags;
        result(RESULT_OK);
        return pList;
    }
    StartReconnect(static_cast<long>(lConn));
    r = lConn == -2 ? RESULT_NOT_SUPPORTED : RESULT_FAILED;
    LogPrintf(kClass, 1, "CKelvorinth: <-CycUpdateVarList (Result=%ld)", static_cast<long>(r));
    result(r);
    return nullptr;
}

/* ---------------------------------------------------------------- deletion */

RTS_INTPTR CKelvorinth::CycDeleteVarList(CycVarList *pList, RTS_UI32 bKeepalive)
{
    return CycDeleteVarListInternal(pList, bKeepalive, 1);
}

// Consumes one reference of the caller, who must not use the list afterwards without another. The
// update task ends first and the connection's list goes after it. An error from the connection
// does not change the result, which is still RESULT_OK, but it starts a reconnect.
RTS_INTPTR CKelvorinth::CycDeleteVarListInternal(CycVarList *pList, RTS_UI32 bKeepalive, RTS_UI32 bRemoveFromTable)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycDeleteVarListInternal(hCycVarList=0x%p, bKeepalive=%d)",
              static_cast<void *>(pList), static_cast<int>(bKeepalive));
    if (pList == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycDeleteVarListInternal(Result=%ld)", 3L);
        return RESULT_LIST_NOT_VALID;
    }
    long r = 0;
    // Taken before the table lock, for the lock order that CycDeleteVarListTable explains. When
    // that function is the caller, both are already held by this thread and are entered a second
    // time.
    EnterOnlineAccess(kNoLimit);
    CycEnterListAccess();
    if (CycIsVarListValid(pList)) {
        // A list stays in the table only when the caller allows it and the list is flagged to
        // survive a disconnect.
        if (bRemoveFromTable || !(pList->ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT))
            CycRemoveVarListFromTable(pList, 0);
        // The task reads the connection's values, so it is ended before the connection's list is
        // deleted.
        ExitUpdateThread(pList);
        if (pList->hVarList != nullptr && m_pplccom != nullptr) {
            r = m_pplccom->DeleteVarList(pList->hVarList, GetState() != STATE_RUNNING ? 1 : 0);
            pList->ppValues = nullptr;
            pList->hVarList = nullptr;
        }
    }
    CycLeaveListAccess();
    LeaveOnlineAccess();
    // The reference is given up even for a list that is no longer valid. A list dropped at a
    // disconnect shows why: its count goes from 1 to 2 by the walk in CycDeleteVarListTable and
    // back to 1 here. The owner's own later delete finds it invalid, skips the block above and
    // brings the count to 0.
    CycRelease(pList);
    r = CheckResult(r);
    // The keep-alive was switched off when a list's task started. It comes back only when the
    // caller asks for it, no list is left and the connection still runs.
    if (bKeepalive && m_ulCycVarListCount == 0 && GetState() == STATE_RUNNING)
        EnableKeepAlive();
    if (r != 0)
        StartReconnect(r);
    LogPrintf(kClass, 0, "CKelvorinth: <-CycDeleteVarListInternal(Result=%ld: UpdateThread terminated)", 0L);
    return RESULT_OK;
}

void CKelvorinth::CycDeleteVarListTable(RTS_UI32 bDeleteAll)
{
    /* The online access before the table lock: an update task in its pass holds the first and
       asks for the second. */
    EnterOnlineAccess(kNoLimit);
    CycEnterListAccess();
    RTS_UI64 i = 0;
    // The index moves on only past lists that stay. A deleted list makes the next one slide into
    // its place. With a kept A followed by B and C, A stays at 0, B is deleted at 1, then C is
    // deleted at 1, and the walk ends with a count of 1.
    while (i < m_ulCycVarListCount) {
        auto *pList = static_cast<CycVarList *>(m_ppCycVarLists[i]);
        CycAddRef(pList);
        // A kept list is marked inactive before its task and connection list are ended below. That
        // mark is what CycReactivateInactiveVarLists looks for after the reconnect. The names stay
        // in the record for the new definition.
        if (!bDeleteAll && (pList->ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT)) {
            if (!pList->HasState(CYCLIST_STATE_INACTIVE)) {
                pList->SetState(CYCLIST_STATE_INACTIVE);
                LogPrintf(kClass, 0, "CKelvorinth: <-CycDeleteVarListTable(pCycVarList=0x%p: set inactive, not deleted at disconnect)",
                          static_cast<void *>(pList));
            }
            i++;
        }
        /* The table's walk holds the reference CycDeleteVarListInternal gives up. */
        CycDeleteVarListInternal(pList, 0, bDeleteAll);
    }
    CycLeaveListAccess();
    LeaveOnlineAccess();
}

RTS_INTPTR CKelvorinth::NotifyVarListChanged(CycVarList *pList)
{
    // Returns 1 when the callback was told and 0 when the list is not a kept one or has no such
    // callback.
    if (pList == nullptr || !(pList->ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT) ||
        pList->pReactivateInactiveListCallback == nullptr)
        return 0;
    pList->pReactivateInactiveListCallback->Notify(this, KELV_NOTIFY_REACTIVATE_FAILED, reinterpret_cast<RTS_UINTPTR>(pList));
    return 1;
}

/* Sizes of a list defined again: a symbol reload may have changed them, so they are asked anew,
   and a reference copy that no longer fits is dropped (that value then reports as changed). */
static void RefreshSizes(CKelvorinth *h, CycVarList *pList)
{
    if (pList->pulValueSizes == nullptr)
        return;
    // The caller holds the list's lock and has defined the list at the connection again, since a
    // V3 connection is asked through the new handle.
    const RTS_UI64 n = pList->ulNumOfSymbols;
    RTS_UI64 *pNew = ZeroArray<RTS_UI64>(n);
    // When memory is short the old sizes and reference copies simply stay. An empty list ends here
    // too.
    if (pNew == nullptr)
        return;
    if (IsV3(h->m_pPlcConfig)) {
        h->m_pplccom->CopyVarListIndices(pList->hVarList, pNew, n, 0);
    } else {
        for (RTS_UI64 i = 0; i < n; i++) {
            SymbolEntry e{};
            if (h->GetItem(pList->ppszSymbols[i], &e) == RESULT_OK)
                pNew[i] = e.ulSize;
        }
    }
    for (RTS_UI64 i = 0; i < n; i++) {
        // A symbol that is not found any more has the new size 0, so its copy is dropped as well
        // if it had a size before. The entry's claim is released and nulled, so that it is not
        // released a second time later.
        if (pNew[i] != pList->pulValueSizes[i] && pList->ppCompareValues != nullptr) {
            pList->ReleaseRef(pList->ppCompareValues[i]);
            pList->ppCompareValues[i] = nullptr;
            if (pList->pulCompareSizes != nullptr)
                pList->pulCompareSizes[i] = 0;
        }
    }
    /* The array keeps its room for growth. */
    memcpy(pList->pulValueSizes, pNew, n * sizeof(RTS_UI64));
    delete[] pNew;
}

// Walks the table and defines each inactive list again from the names it kept. The table lock is
// left during the slow work for one list, so the table may change meanwhile. The VISITED bit
// records which lists were looked at, and a list that was missed causes another run.
void CKelvorinth::CycReactivateInactiveVarLists()
{
    bool bAgain = false;
    EnterOnlineAccess(kNoLimit);
    CycEnterListAccess();
    const RTS_UI64 n = m_ulCycVarListCount;
    // Both limits count: lists appended during the walk are left to the closing loop, and a table
    // that has shrunk is not read past its end.
    for (RTS_UI64 i = 0; i < n && i < m_ulCycVarListCount; i++) {
        auto *pList = static_cast<CycVarList *>(m_ppCycVarLists[i]);
        if (pList->HasState(CYCLIST_STATE_VISITED))
            continue;
        // Active lists are marked as well, because the closing loop takes any unmarked list as
        // missed.
        pList->SetState(CYCLIST_STATE_VISITED);
        if (!pList->HasState(CYCLIST_STATE_INACTIVE))
            continue;
        // Holds the record while the table lock is left, since another thread may delete the list
        // in that time.
        CycAddRef(pList);
        CycLeaveListAccess();
        RTS_INTPTR lLoad = LoadSymbolsInternal();
        // RESULT_COMM_FATAL does not skip the list. The definition is tried all the same, and its
        // failure then reaches the list's callback.
        if (lLoad != RESULT_OK && lLoad != RESULT_COMM_FATAL) {
            CycRelease(pList);
            // The loop reads the table under its lock, so each way back to its head has to enter
            // it again.
            CycEnterListAccess();
            continue;
        }
        CycLock(pList);
        RTS_I64 lConn = 0;
        pList->hVarList = m_pplccom->DefineVarList(const_cast<const char **>(pList->ppszSymbols), pList->ulNumOfSymbols,
                                                   static_cast<RTS_I32>(m_bCheckDataChangeOnPlc), pList->ulFlags, &lConn);
        // Done under the list's lock and before the task starts, so the first comparison already
        // works with the new sizes.
        if (pList->hVarList != nullptr)
            RefreshSizes(this, pList);
        CycUnlock(pList);
        if (pList->hVarList != nullptr) {
            if (CreateUpdateThread(pList) == 0) {
                DisableKeepAlive();
                pList->ClearState(CYCLIST_STATE_INACTIVE);
                LogPrintf(kClass, 0, "CKelvorinth: <-CycReactivateInactiveVarLists(pCycVarList=0x%p: set active, UpdateThread started with hVarList=0x%p)",
                          static_cast<void *>(pList), pList->hVarList);
            } else {
                // Without a task the definition is of no use, so it is withdrawn. The list stays
                // marked inactive and a later call can try again.
                m_pplccom->DeleteVarList(pList->hVarList, GetState() != STATE_RUNNING ? 1 : 0);
                pList->ppValues = nullptr;
                pList->hVarList = nullptr;
                LogPrintf(kClass, 1, "CKelvorinth: <-CycReactivateInactiveVarLists, list was deleted again, because UpdateThread could not be started (Result=%ld)", -1L);
            }
        } else {
            LogPrintf(kClass, 1, "CKelvorinth: <-CycReactivateInactiveVarLists(pCycVarList=0x%p: list could not be reactivated, Result=%ld)",
                      static_cast<void *>(pList), static_cast<long>(lConn));
            // Neither the list's lock nor the table lock is held while the callback runs, but the
            // online access is.
            NotifyVarListChanged(pList);
        }
        CycRelease(pList);
        CycEnterListAccess();
    }
    // Clears the marks and looks for lists that were missed. If A is deleted from A, B, C while it
    // is being worked on, B moves to index 0 and the walk goes on with C at index 1. B is then
    // unmarked and bAgain is set.
    for (RTS_UI64 i = 0; i < m_ulCycVarListCount; i++) {
        auto *pList = static_cast<CycVarList *>(m_ppCycVarLists[i]);
        if (pList->HasState(CYCLIST_STATE_VISITED))
            pList->ClearState(CYCLIST_STATE_VISITED);
        else
            bAgain = true;
    }
    CycLeaveListAccess();
    LeaveOnlineAccess();
    // Runs again only after both locks are left. Lists that are active by now are merely marked in
    // that run, while those still inactive are tried once more.
    if (bAgain)
        CycReactivateInactiveVarLists();
}

/* ---------------------------------------------------------------- accessors */

RTS_INTPTR CKelvorinth::CycEnableUpdate(CycVarList *pList)
{
    if (!CycIsVarListValid(pList))
        return RESULT_LIST_NOT_VALID;
    // Sets only the state bit, which a new list has from the start. The task and the connection's
    // list are not touched here, so pausing and resuming cost no exchange with the controller.
    pList->SetState(CYCLIST_STATE_UPDATE);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::CycDisableUpdate(CycVarList *pList)
{
    if (!CycIsVarListValid(pList))
        return RESULT_LIST_NOT_VALID;
    pList->ClearState(CYCLIST_STATE_UPDATE);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::CycReadVars(CycVarList *pList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycReadVars(hCycVarList=0x%p, pppValues=0x%p, pulNumOfValues=0x%p)",
              static_cast<void *>(pList), static_cast<void *>(pppValues), static_cast<void *>(pulNumOfValues));
    if (GetState() != STATE_RUNNING) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycReadVars(Result=%ld, State != STATE_RUNNING)", 1L);
        return RESULT_WRONG_STATE;
    }
    if (pppValues == nullptr || pulNumOfValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycReadVars(Result=%ld, invalid parameters)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    *pppValues = nullptr;
    *pulNumOfValues = 0;
    // The outputs are cleared before this, so a caller that ignores the error gets null and 0
    // instead of old pointers.
    if (pList == nullptr || !pList->HasState(CYCLIST_STATE_VALID)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycReadVars(Result=%ld, CycVarList not valid)", 3L);
        return RESULT_LIST_NOT_VALID;
    }
    if (pList->ulNumOfSymbols == 0) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycReadVars(Result=%ld, numOfValues==0)", 3L);
        return RESULT_LIST_NOT_VALID;
    }
    // There are no values after a stop, a deletion or a disconnect until the pointer is set again,
    // which is reported as not ready and not as an error of the list.
    if (pList->ppValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycReadVars(Result=%ld, values from hVarList=0x%p not ready)", 17L, pList->hVarList);
        return RESULT_NOT_READY;
    }
    *pppValues = pList->ppValues;
    *pulNumOfValues = pList->ulNumOfSymbols;
    LogPrintf(kClass, 0, "CKelvorinth: <-CycReadVars(Result=%ld, pCycVarList->hVarList=0x%p)", 0L, pList->hVarList);
    // The caller receives the list's own pointer and no copy, and this function takes no lock.
    // Redefining the list or changing its symbols replaces the array.
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::CycGetChangedList(CycVarList *pList, VarValue ***pppValues, RTS_UI64 **ppulIndexes,
                                          RTS_UI64 *pulNumOfValues)
{
    if (pppValues == nullptr || ppulIndexes == nullptr || pulNumOfValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycGetChangedList(Result=%ld, invalid parameters)", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    *pppValues = nullptr;
    *ppulIndexes = nullptr;
    *pulNumOfValues = 0;
    if (pList == nullptr || !pList->HasState(CYCLIST_STATE_VALID)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycGetChangedList(Result=%ld, CycVarList not valid)", 3L);
        return RESULT_LIST_NOT_VALID;
    }
    // The array exists only with a data-change callback, so a list without one also answers not
    // ready.
    if (pList->ppChangedValues == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycGetChangedList(Result=%ld, values from hVarList=0x%p not ready)", -1L, pList->hVarList);
        return RESULT_NOT_READY;
    }
    *pppValues = pList->ppChangedValues;
    *ppulIndexes = pList->pulChangedIndexes;
    *pulNumOfValues = pList->ulNumOfChangedValues;
    // Value i belongs to the entry whose index stands at i in the index array. A count of 0 is a
    // valid answer, as after symbols were added or removed.
    return RESULT_OK;
}

RTS_UI64 CKelvorinth::CycGetOperatingRate(CycVarList *pList)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycGetOperatingRate(hCycVarList=0x%p)", static_cast<void *>(pList));
    // 0xFFFFFFFF marks an invalid list. A valid one returns 0 as long as no operating rate has
    // been stored.
    RTS_UI64 r = CycIsVarListValid(pList) ? pList->ulOperatingRate.load() : 0xFFFFFFFFu;
    LogPrintf(kClass, 0, "CKelvorinth: <-CycGetOperatingRate(Result=%ld)", static_cast<long>(r));
    return r;
}

RTS_INTPTR CKelvorinth::CycSetUpdateRate(CycVarList *pList, RTS_UI64 ulUpdateRate)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycSetUpdateRate(hCycVarList=0x%p, ulUpdateRate=%ld)", static_cast<void *>(pList),
              static_cast<long>(ulUpdateRate));
    RTS_INTPTR r = RESULT_OK;
    if (!CycIsVarListValid(pList))
        r = RESULT_LIST_NOT_VALID;
    else if (ulUpdateRate == 0)
        r = RESULT_INVALID_PARAMETER;
    else
        __atomic_store_n(&pList->ulUpdateRate, ulUpdateRate, __ATOMIC_RELAXED);
    LogPrintf(kClass, 0, "CKelvorinth: <-CycSetUpdateRate(Result=%ld)", static_cast<long>(r));
    return r;
}

RTS_UI64 CKelvorinth::CycGetUpdateRate(CycVarList *pList)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycGetUpdateRate(hCycVarList=0x%p)", static_cast<void *>(pList));
    RTS_UI64 r = CycIsVarListValid(pList) ? __atomic_load_n(&pList->ulUpdateRate, __ATOMIC_RELAXED) : 0xFFFFFFFFu;
    LogPrintf(kClass, 0, "CKelvorinth: <-CycGetUpdateRate(Result=%ld)", static_cast<long>(r));
    return r;
}

RTS_INTPTR CKelvorinth::CycGetSymbolList(CycVarList *pList, char ***pppszSymbols)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycGetSymbolList(hCycVarList=0x%p, pppCycSymbolList=0x%p)",
              static_cast<void *>(pList), static_cast<void *>(pppszSymbols));
    RTS_INTPTR r;
    if (pppszSymbols == nullptr)
        r = RESULT_INVALID_PARAMETER;
    else if (!CycIsVarListValid(pList))
        r = RESULT_LIST_NOT_VALID;
    else if (pList->ppszSymbols == nullptr)
        r = RESULT_FAILED;
    else {
        *pppszSymbols = pList->ppszSymbols;
        r = RESULT_OK;
    }
    LogPrintf(kClass, 0, "CKelvorinth: <-CycGetSymbolList(Result=%ld)", static_cast<long>(r));
    return r;
}

/* ---------------------------------------------------------------- adding and removing symbols */

RTS_INTPTR CKelvorinth::CycAddSymbolsToVarList(CycVarList *pList, const char **ppszSymbols, RTS_UI64 n)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycAddSymbolsToVarList(hCycVarList=0x%p, ppszSymbols=0x%p, ulNumOfSymbolsToAdd=%ld)",
              static_cast<void *>(pList), static_cast<const void *>(ppszSymbols), static_cast<long>(n));
    bool bNames = ppszSymbols != nullptr && n != 0 && pList != nullptr;
    for (RTS_UI64 i = 0; bNames && i < n; i++)
        bNames = ppszSymbols[i] != nullptr;
    if (!bNames) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycAddSymbolsToVarList(Result=%ld), invalid parameter", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_INTPTR r = EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycAddSymbolsToVarList(Result=%ld), EnterOnlineAccessWithStateCheck() failed", static_cast<long>(r));
        return r;
    }
    if (!CycIsVarListValid(pList)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycAddSymbolsToVarList(Result=%ld), invalid parameter hCycVarList", 9L);
        LeaveOnlineAccess();
        return RESULT_LIST_NOT_VALID;
    }
    CycLock(pList);
    const RTS_UI64 m = pList->ulNumOfSymbols;
    /* The arrays grow geometrically: an append costs what it adds. The entries and names are charged
       first, the reference copies once the connection told their sizes. */
    ListFault f = ListFault::None;
    bool bCharged = false;
    // The order matters: the entries are charged, then the arrays grow, and then the names go into
    // the new room. The test for 0 comes first because ChargeEntries divides by that value.
    if (pList->ulEntryBytes == 0 || !(bCharged = ChargeEntries(pList, n, &f)) || !GrowArrays(this, pList, m, m + n) ||
        !TakeNames(pList, ppszSymbols, m, n, &f)) {
        // TakeNames has already released its names after a failure, so only the charge for the
        // slots is left to return. Room that was gained stays for the next attempt.
        if (bCharged)
            pList->charge.Give(n * pList->ulEntryBytes);
        CycUnlock(pList);
        LeaveOnlineAccess();
        if (f != ListFault::None)
            LogRefused(this, "CycAddSymbolsToVarList", n, f);
        LogPrintf(kClass, 1, "CKelvorinth: <-CycAddSymbolsToVarList(Result=%ld) failed", static_cast<long>(RESULT_FAILED));
        return RESULT_FAILED;
    }
    // Undoes the names and slot charges of the new entries. It works from m to m + n and not from
    // the count, since it is used before the count is raised as well as after it is set back.
    auto dropTaken = [&] {
        for (RTS_UI64 i = m; i < m + n; i++) {
            pList->ReleaseName(pList->ppszSymbols[i]);
            pList->ppszSymbols[i] = nullptr;
        }
        pList->charge.Give(n * pList->ulEntryBytes);
    };
    // The connection extends its list and may replace the value array, so ppValues is passed by
    // address. Nothing in the list's count has changed yet, and a failure needs only dropTaken.
    long c = CheckResult(m_pplccom->AddVarsToVarList(pList->hVarList, ppszSymbols, n, &pList->ppValues));
    if (c != 0) {
        dropTaken();
        CycUnlock(pList);
        LeaveOnlineAccess();
        StartReconnect(c);
        r = c == -2 ? RESULT_NOT_SUPPORTED : RESULT_FAILED;
        LogPrintf(kClass, 1, "CKelvorinth: <-CycAddSymbolsToVarList(Result=%ld) failed", static_cast<long>(r));
        return r;
    }
    // CycLock counted one edit when the lock was taken. Counting again after the values were
    // replaced makes a number read in between outdated too.
    pList->NoteEdit();
    // Must follow the extension at the connection, which a V3 target needs before it can tell the
    // sizes of the new entries.
    FillValueSizes(this, pList, ppszSymbols, m, n);
    pList->ulNumOfSymbols = m + n;
    if (!ChargeReferences(pList, m, m + n, &f)) {
        /* The connection took the entries: they are taken out again. */
        std::vector<RTS_UI64> added;
        // The connection takes entries out by index. With 5 old and 2 new entries the list is 5,
        // 6. If the vector cannot be built it is emptied, which skips the removal below.
        try {
            for (RTS_UI64 i = m; i < m + n; i++)
                added.push_back(i);
        } catch (const std::bad_alloc &) {
            added.clear();
        }
        if (!added.empty() && m_pplccom->RemoveVarsFromVarList(pList->hVarList, added.data(), n, &pList->ppValues) == 0) {
            pList->ulNumOfSymbols = m;
            dropTaken();
            CycUnlock(pList);
            LeaveOnlineAccess();
            if (f != ListFault::None)
                LogRefused(this, "CycAddSymbolsToVarList", n, f);
            LogPrintf(kClass, 1, "CKelvorinth: <-CycAddSymbolsToVarList(Result=%ld) failed", static_cast<long>(RESULT_FAILED));
            return RESULT_FAILED;
        }
        /* Taking them out failed: the list keeps them, compared without reference copies of their own. */
    }
    /* The changed list is rebuilt by the next pass: until then it is empty (the entries past its
       count stay zero). */
    if (pList->ppChangedValues != nullptr && pList->pulChangedIndexes != nullptr) {
        // Only the part that was in use needs clearing, and it cannot reach past the m entries the
        // list had before.
        const RTS_UI64 k = std::min(pList->ulNumOfChangedValues, m);
        memset(pList->ppChangedValues, 0, k * sizeof(VarValue *));
        memset(pList->pulChangedIndexes, 0, k * sizeof(RTS_UI64));
    }
    pList->ulNumOfChangedValues = 0;
    LogPrintf(kClass, 0, "CKelvorinth: <-CycAddSymbolsToVarList: Symbols successfully added, list contains now %ld symbols",
              static_cast<long>(pList->ulNumOfSymbols));
    CycUnlock(pList);
    LeaveOnlineAccess();
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::CycRemoveSymbolsFromVarList(CycVarList *pList, const char **ppszSymbols, RTS_UI64 n)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycRemoveSymbolsFromVarList(hCycVarList=0x%p, ppszSymbols=0x%p, ulNumOfSymbolsToRemove=%ld)",
              static_cast<void *>(pList), static_cast<const void *>(ppszSymbols), static_cast<long>(n));
    if (pList == nullptr || n == 0 || ppszSymbols == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    return CycRemoveSymbolsFromVarList(pList, ppszSymbols, nullptr, n);
}

RTS_INTPTR CKelvorinth::CycRemoveSymbolsFromVarList(CycVarList *pList, const RTS_UI64 *pulIdx, RTS_UI64 n)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->CycRemoveSymbolsFromVarList(hCycVarList=0x%p, pulRemoveIndexList=0x%p, ulNumOfSymbolsToRemove=%ld)",
              static_cast<void *>(pList), static_cast<const void *>(pulIdx), static_cast<long>(n));
    if (pList == nullptr || n == 0 || pulIdx == nullptr) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    /* The bounds are checked in the common form, under the list's lock: the update task rewrites the
       count, and a deleted list must not be read here. */
    for (RTS_UI64 i = 1; i < n; i++)
        if (pulIdx[i] <= pulIdx[i - 1]) {
            LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter, index list is not sorted", 9L);
            return RESULT_INVALID_PARAMETER;
        }
    return CycRemoveSymbolsFromVarList(pList, nullptr, pulIdx, n);
}

RTS_INTPTR CKelvorinth::CycRemoveSymbolsFromVarList(CycVarList *pList, const char **ppszSymbols,
                                                    const RTS_UI64 *pulIndexes, RTS_UI64 n)
{
    RTS_INTPTR r = EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList(Result=%ld), EnterOnlineAccessWithStateCheck() failed", static_cast<long>(r));
        return r;
    }
    if (!CycIsVarListValid(pList)) {
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList(Result=%ld), invalid parameter hCycVarList", 9L);
        LeaveOnlineAccess();
        return RESULT_LIST_NOT_VALID;
    }
    RTS_UI64 *pOwn = nullptr;
    const RTS_UI64 *pIdx = pulIndexes;
    CycLock(pList);
    // Since the indexes ascend, the last one within range proves the others. n is compared first,
    // because more indexes than entries cannot be valid.
    if (pIdx != nullptr && (n > pList->ulNumOfSymbols || pIdx[n - 1] >= pList->ulNumOfSymbols)) {
        CycUnlock(pList);
        LeaveOnlineAccess();
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter, list contain invalid index", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    RTS_UI64 found = pIdx != nullptr ? n : 0;
    if (pIdx == nullptr) {
        pOwn = ZeroArray<RTS_UI64>(n);
        pIdx = pOwn;
        // The list is walked in its own order, so the indexes come out ascending whatever order
        // the names had. For a, b, c, d and the names d, b the result is 1, 3.
        for (RTS_UI64 j = 0; pOwn != nullptr && j < pList->ulNumOfSymbols && found < n; j++)
            for (RTS_UI64 k = 0; k < n; k++)
                if (ppszSymbols[k] != nullptr && pList->ppszSymbols[j] != nullptr &&
                    strcmp(ppszSymbols[k], pList->ppszSymbols[j]) == 0) {
                    pOwn[found++] = j;
                    break;
                }
    }
    // A failed allocation ends here too, because found is then still 0.
    if (found < n || n > pList->ulNumOfSymbols) {
        delete[] pOwn;
        CycUnlock(pList);
        LeaveOnlineAccess();
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList(Result=%ld), remove list contains invalid symbols", 9L);
        return RESULT_INVALID_PARAMETER;
    }
    // The connection goes first: if it refuses, the list's own arrays are still untouched and
    // match it.
    long c = CheckResult(m_pplccom->RemoveVarsFromVarList(pList->hVarList, pIdx, n, &pList->ppValues));
    if (c != 0) {
        delete[] pOwn;
        CycUnlock(pList);
        LeaveOnlineAccess();
        StartReconnect(c);
        r = c == -2 ? RESULT_NOT_SUPPORTED : RESULT_FAILED;
        LogPrintf(kClass, 1, "CKelvorinth: <-CycRemoveSymbolsFromVarList(Result=%ld) failed", static_cast<long>(r));
        return r;
    }
    // Goes from the highest index down, so that closing one gap does not move the entries still to
    // be removed. For a, b, c, d and the indexes 1, 3, first d goes, then b, and a, c remain.
    for (RTS_UI64 k = n; k-- > 0;) {
        const RTS_UI64 idx = pIdx[k];
        // The claims are released before the shift overwrites the pointers. The name's last entry
        // also gives back the charge of the reference copy, so only the slot charge is returned
        // separately.
        pList->ReleaseName(pList->ppszSymbols[idx]);
        if (pList->ppCompareValues != nullptr)
            pList->ReleaseRef(pList->ppCompareValues[idx]);
        pList->charge.Give(pList->ulEntryBytes);
        const RTS_UI64 count = pList->ulNumOfSymbols;
        auto shift = [&](auto *pArray) {
            // Arrays the list does not keep are null and are passed over.
            if (pArray == nullptr)
                return;
            for (RTS_UI64 j = idx + 1; j < count; j++)
                pArray[j - 1] = pArray[j];
            // The freed slot at the end is zeroed, which keeps the entries past the count empty.
            // Otherwise the last name or copy would stand there twice.
            pArray[count - 1] = {};
        };
        shift(pList->ppszSymbols);
        shift(pList->ppCompareValues);
        shift(pList->pulCompareSizes);
        shift(pList->pulValueSizes);
        shift(pList->pulVarFlags);
        pList->ulNumOfSymbols--;
    }
    /* The changed list pointed at records of the old layout: empty until the next pass. */
    if (pList->ppChangedValues != nullptr && pList->pulChangedIndexes != nullptr) {
        memset(pList->ppChangedValues, 0, pList->ulNumOfChangedValues * sizeof(VarValue *));
        memset(pList->pulChangedIndexes, 0, pList->ulNumOfChangedValues * sizeof(RTS_UI64));
    }
    pList->ulNumOfChangedValues = 0;
    delete[] pOwn;
    LogPrintf(kClass, 0, "CKelvorinth: <-CycRemoveSymbolsFromVarList: Symbols successfully removed, list contains now %ld symbols",
              static_cast<long>(pList->ulNumOfSymbols));
    CycUnlock(pList);
    LeaveOnlineAccess();
    return RESULT_OK;
}
