// The record of one cyclic variable list of a handler: its symbols, the connection's list handle
// and value records, the reference copies of change detection and the update task's state.
#pragma once

#include "RtsTypes.h"
#include "ListCharge.h"
#include "PLCComBase.h"

#include <atomic>
#include <string_view>
#include <unordered_map>

class CKelvorinth;
class CKelvorinthCallback;

/* List flags given at definition. */
#define VARLIST_FLAG_WRITE_ACCESS 0x1u
#define VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE 0x8u
#define VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT 0x10u

/* Bits of ulListState. */
#define CYCLIST_STATE_VALID 0x1u
#define CYCLIST_STATE_UPDATE 0x2u
#define CYCLIST_STATE_INACTIVE 0x4u
#define CYCLIST_STATE_VISITED 0x8u

/* Most lists a handler keeps. */
#define CYCLIST_MAX_LISTS 1000u
/* Update rate of a list defined with rate 0. */
#define CYCLIST_DEFAULT_RATE 200u

/* ulComparedAt while no comparison of all values stands. */
#define CYCLIST_NOT_COMPARED (~static_cast<RTS_UI64>(0))

/* Answer of a data-change callback that wants the same changes again. */
#define KELV_KEEP_REFERENCES 56

struct CycVarList {
    explicit CycVarList(CKelvorinth *pOwner);
    ~CycVarList();
    CycVarList(const CycVarList &) = delete;
    CycVarList &operator=(const CycVarList &) = delete;

    RTS_I32 lRefCount;
    std::atomic<RTS_UI64> ulListState;
    RTS_UI64 ulFlags;
    CKelvorinth *pHandler;
    volatile RTS_UI64 ulUpdateRate; /* changed by callers while the update task reads it: atomic accesses */
    RTS_HANDLE hUpdateThread;
    std::atomic<RTS_I8> bUpdateThreadRun;
    void *hVarList;
    VarValue **ppValues;
    RTS_UI64 ulNumOfSymbols;
    char **ppszSymbols;
    RTS_HANDLE hsemVarAccess;
    std::atomic<RTS_UI64> ulOperatingRate;
    RTS_HANDLE hReadEvent;
    CKelvorinthCallback *pUpdateReadyCallback;
    CKelvorinthCallback *pDataChangeCallback;
    CKelvorinthCallback *pReactivateInactiveListCallback;
    RTS_HANDLE hUpdateEvent; /* read by the update task while a caller replaces it: atomic accesses */
    RTS_UI8 **ppCompareValues;
    VarValue **ppChangedValues;
    RTS_UI64 ulNumOfChangedValues;
    RTS_UI64 *pulChangedIndexes;
    RTS_UI64 *pulValueSizes;
    RTS_UI64 *pulVarFlags;
    /* Size of each reference copy as allocated, so that a copy is never used past its end. */
    RTS_UI64 *pulCompareSizes;
    /* Counts the edits of the values, per-symbol arrays and reference copies: every CycLock (the
       operations that redefine, grow, shrink or write into a list take it), every change detection and
       every refresh of the reference copies. */
    std::atomic<RTS_UI64> ulEdits;
    /* ulEdits as it stood when a comparison of all values left the reference copies equal to the values
       in all that is compared except at the changed indexes; CYCLIST_NOT_COMPARED when no such comparison
       stands. While it stands, refreshing the references needs to copy only the changed values. */
    std::atomic<RTS_UI64> ulComparedAt;
    /* Callback objects the C interface made for this list or was handed for it, each once: deleted
       with the list, after its task has ended, so that no notification reaches a deleted object. */
    CKelvorinthCallback *apOwnedCallbacks[3];
    /* Entries the per-entry arrays have room for: they grow geometrically. */
    RTS_UI64 ulCapacity;
    /* What the list holds here (names, per-entry arrays, reference copies) toward the bounds, and
       what each entry was charged for its slots in the per-entry arrays. */
    ListCharge charge;
    RTS_UI64 ulEntryBytes;
    /* Each name once, shared by the entries naming it (ppszSymbols point at these copies), with
       what its reference copy was charged. */
    struct NameUse {
        RTS_UI64 ulEntries;
        RTS_UI64 ulRefBytes;
    };
    std::unordered_map<std::string_view, NameUse> names;
    /* The reference copies, one per value record however many entries compare against it: by copy
       (the entries of ppCompareValues point at them) and by the record last copied into it. */
    struct RefUse {
        const VarValue *pValue;
        RTS_UI64 ulSize;
        RTS_UI64 ulUsers;
    };
    std::unordered_map<const RTS_UI8 *, RefUse> refs;
    std::unordered_map<const VarValue *, RTS_UI8 *> refOfValue;

    bool HasState(RTS_UI64 bit) const { return (ulListState.load() & bit) != 0; }
    void SetState(RTS_UI64 bit) { ulListState.fetch_or(bit); }
    void NoteEdit() { ulEdits.fetch_add(1, std::memory_order_relaxed); }
    void ClearState(RTS_UI64 bit) { ulListState.fetch_and(~bit); }
    /* Frees the names and every per-symbol array (not the connection's value records). */
    void FreeSymbolData();
    /* Takes a copy of the name for a new entry (shared with the entries naming it already), charging
       it when it is new; null when memory is short or the bound refuses it (with the fault). */
    char *TakeName(const char *pszName, ListFault *pFault);
    /* Drops an entry's claim on its name (and the name's reference charge with its last entry). */
    void ReleaseName(const char *pszName);
    /* Drops an entry's claim on its reference copy, freeing the copy with its last user. */
    void ReleaseRef(RTS_UI8 *pRef);
};

/* The C interface hands the callback objects of a definition to the list: while a
   CycCallbackHandOver lives on a thread, a list that thread defines takes the objects it holds
   into apOwnedCallbacks before its update task starts (bTaken tells it did); a definition that
   fails after that hands them back. Without one, the caller keeps its objects. */
struct CycCallbackHandOver {
    CycCallbackHandOver();
    ~CycCallbackHandOver();
    CycCallbackHandOver(const CycCallbackHandOver &) = delete;
    CycCallbackHandOver &operator=(const CycCallbackHandOver &) = delete;

    bool bTaken;
    CycCallbackHandOver *pOuter;
};
void CycHandOverCallbacks(CycVarList *pList);
void CycHandBackCallbacks(CycVarList *pList);
/* Makes apOwnedCallbacks the objects the list holds now, each once. */
void CycOwnHeldCallbacks(CycVarList *pList);
