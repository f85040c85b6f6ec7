// Variable lists of the simulated connections: definition and growth under the bounds of one list
// and of all lists (each entry its fixed cost, each variable named its value record once), value
// records shared by the entries of one symbol and made zeroed without being written, per-entry
// arrays grown geometrically, removal by indexes, the read that copies each value once, and the release.
#include "SimVarList.h"
#include "SimValueMemory.h"
#include "SysTimeRtc.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

/* What an entry costs beside its variable: its slots in the two per-entry arrays. */
constexpr RTS_UI64 kEntryBytes = ListArrayBytes(sizeof(SymbolEntry *) + sizeof(VarValue *));
/* What a variable's slot among the records costs: the node of the map and its bucket. */
constexpr RTS_UI64 kRecordSlotBytes = 64 + 2 * sizeof(void *);

/* The bytes of a symbol's value record: the header, the symbol's bytes (a bit takes one byte) and a spare. */
RTS_UI64 ValueBytes(const SymbolEntry *pSymbol) { return (pSymbol->ulSize != 0 ? pSymbol->ulSize : 1) + 15; }

/* What a variable named by a list costs it, once for all its entries. */
RTS_UI64 RecordCost(const SymbolEntry *pSymbol) { return ListAllocBytes(ValueBytes(pSymbol)) + kRecordSlotBytes; }

/* A value record. Its pages come zeroed from the system and stay untouched until a value is copied
   into them. */
VarValue *NewValue(const SymbolEntry *pSymbol)
{
    return static_cast<VarValue *>(calloc(static_cast<size_t>(ValueBytes(pSymbol)), 1));
}

/* Sets the fault when asked for it. */
void Note(SimListFault *pFault, SimListFault f)
{
    if (pFault != nullptr)
        *pFault = f;
}

SimListFault FaultOf(ListFault f) { return f == ListFault::AllTooLarge ? SimListFault::AllTooLarge : SimListFault::TooLarge; }

/* Drops one entry's claim on its symbol's record, freeing the record and giving back its cost with
   its last entry. */
void Release(SimVarList *pList, const SymbolEntry *pSymbol)
{
    auto it = pList->records.find(pSymbol);
    if (it == pList->records.end())
        return;
    if (--it->second.ulEntries == 0) {
        free(it->second.pValue);
        pList->records.erase(it);
        pList->charge.Give(RecordCost(pSymbol));
    }
}

/* Finds the names, charges each variable not named before and takes a record (shared or new) for
   each, writing symbols and records from index at on (the arrays have room, the entries are charged);
   on a fault, everything taken is given back. */
bool Fill(SimVarList *pList, RTS_UI64 at, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find,
          SimListFault *pFault)
{
    for (RTS_UI64 i = 0; i < ulCount; i++) {
        SymbolEntry *s = find(ppszNames[i]);
        if (s == nullptr) {
            Note(pFault, SimListFault::UnknownName);
            return false;
        }
        pList->ppSymbols[at + i] = s;
    }
    ListFault lf = ListFault::None;
    RTS_UI64 i = 0;
    SimListFault f = SimListFault::None;
    for (; i < ulCount; i++) {
        const SymbolEntry *s = pList->ppSymbols[at + i];
        auto it = pList->records.find(s);
        if (it == pList->records.end()) {
            if (!pList->charge.Take(RecordCost(s), &lf)) {
                f = FaultOf(lf);
                break;
            }
            VarValue *v = NewValue(s);
            try {
                if (v != nullptr)
                    it = pList->records.try_emplace(s, SimVarList::Record{v, 0}).first;
            } catch (const std::bad_alloc &) {
                free(v);
                v = nullptr;
            }
            if (v == nullptr) {
                pList->charge.Give(RecordCost(s));
                f = SimListFault::NoMemory;
                break;
            }
        }
        it->second.ulEntries++;
        pList->ppValues[at + i] = it->second.pValue;
    }
    if (i == ulCount)
        return true;
    for (RTS_UI64 k = 0; k < i; k++) {
        Release(pList, pList->ppSymbols[at + k]);
        pList->ppValues[at + k] = nullptr;
    }
    Note(pFault, f);
    return false;
}

/* Makes room for total entries in both arrays. */
bool Grow(SimVarList *pList, RTS_UI64 total)
{
    RTS_UI64 capSymbols = pList->ulCapacity, capValues = pList->ulCapacity;
    const bool ok = ListGrow(pList->ppSymbols, pList->ulSymbols, total, capSymbols) &&
                    ListGrow(pList->ppValues, pList->ulSymbols, total, capValues);
    /* On a failure the arrays may differ in room: the smaller is kept as theirs. */
    pList->ulCapacity = capSymbols < capValues ? capSymbols : capValues;
    return ok;
}

} // namespace

SimVarList *SimVarListDefine(const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find, SimListFault *pFault)
{
    Note(pFault, SimListFault::None);
    if (ppszNames == nullptr || ulCount == 0) {
        Note(pFault, SimListFault::UnknownName);
        return nullptr;
    }
    SimVarList *l = new (std::nothrow) SimVarList;
    if (l == nullptr) {
        Note(pFault, SimListFault::NoMemory);
        return nullptr;
    }
    if (SimVarListAdd(l, ppszNames, ulCount, find, pFault) != PLCCOM_OK) {
        SimVarListFree(l);
        return nullptr;
    }
    return l;
}

void SimVarListFree(SimVarList *pList)
{
    if (pList == nullptr)
        return;
    for (auto &r : pList->records)
        free(r.second.pValue);
    delete[] pList->ppSymbols;
    delete[] pList->ppValues;
    delete pList; /* gives back what the list held */
}

long SimVarListAdd(SimVarList *pList, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find,
                   SimListFault *pFault)
{
    Note(pFault, SimListFault::None);
    if (pList == nullptr || ppszNames == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    const RTS_UI64 old = pList->ulSymbols;
    /* The entries are charged before their arrays grow. */
    ListFault lf = ListFault::None;
    if (ulCount > KELV_MAX_LIST_BYTES / kEntryBytes || !pList->charge.Take(ulCount * kEntryBytes, &lf)) {
        Note(pFault, lf == ListFault::None ? SimListFault::TooLarge : FaultOf(lf));
        return PLCCOM_FAILED;
    }
    const RTS_UI64 total = old + ulCount;
    if (!Grow(pList, total)) {
        pList->charge.Give(ulCount * kEntryBytes);
        Note(pFault, SimListFault::NoMemory);
        return PLCCOM_NO_MEMORY;
    }
    SimListFault f = SimListFault::None;
    if (!Fill(pList, old, ppszNames, ulCount, find, &f)) {
        for (RTS_UI64 k = old; k < total; k++) {
            pList->ppSymbols[k] = nullptr;
            pList->ppValues[k] = nullptr;
        }
        pList->charge.Give(ulCount * kEntryBytes);
        Note(pFault, f);
        return f == SimListFault::NoMemory ? PLCCOM_NO_MEMORY : PLCCOM_FAILED;
    }
    pList->ulSymbols = total;
    return PLCCOM_OK;
}

long SimVarListRemove(SimVarList *pList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount)
{
    if (pList == nullptr || ulCount == 0 || ulCount > pList->ulSymbols || pulIndices == nullptr)
        return PLCCOM_FAILED;
    RTS_UI64 n = pList->ulSymbols;
    for (RTS_UI64 i = ulCount; i > 0; i--, n--)
        if (pulIndices[i - 1] >= n)
            return PLCCOM_FAILED;
    for (RTS_UI64 i = ulCount; i > 0; i--) {
        const RTS_UI64 idx = pulIndices[i - 1];
        Release(pList, pList->ppSymbols[idx]);
        pList->charge.Give(kEntryBytes);
        const RTS_UI64 behind = pList->ulSymbols - idx - 1;
        memmove(&pList->ppValues[idx], &pList->ppValues[idx + 1], behind * sizeof(VarValue *));
        memmove(&pList->ppSymbols[idx], &pList->ppSymbols[idx + 1], behind * sizeof(SymbolEntry *));
        pList->ulSymbols--;
        pList->ppValues[pList->ulSymbols] = nullptr;
        pList->ppSymbols[pList->ulSymbols] = nullptr;
    }
    return PLCCOM_OK;
}

void SimVarListRead(SimVarList *pList, const SimCopyValue &copy, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    const RTS_UI64 now = SysTimeRtcGet(nullptr);
    for (auto &r : pList->records) {
        RTS_UI8 *buf = reinterpret_cast<RTS_UI8 *>(r.second.pValue);
        copy(r.first, buf + VARVALUE_HEADER_SIZE);
        buf[8] = 1;
        memcpy(buf, &now, sizeof(now));
    }
    if (pppValues != nullptr)
        *pppValues = pList->ppValues;
    if (pulCount != nullptr)
        *pulCount = pList->ulSymbols;
}

RTS_UI64 SimVarListsHeld() { return ListChargesHeld(); }

const char *SimListFaultText(SimListFault fault)
{
    switch (fault) {
    case SimListFault::TooLarge: return ListFaultText(ListFault::TooLarge);
    case SimListFault::AllTooLarge: return ListFaultText(ListFault::AllTooLarge);
    default: return nullptr;
    }
}
