// Variable lists of the simulated connections: definition and growth under the bounds of one list
// and of all lists, value records shared by the entries of one symbol and made zeroed without
// being written, removal by indexes, the read that copies each value once, and the release.
#include "SimVarList.h"
#include "SimValueMemory.h"
#include "SysTimeRtc.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

namespace {

std::atomic<RTS_UI64> s_ulAllHeld{0};

/* What an entry of the symbol counts toward the bounds. */
RTS_UI64 EntryBytes(const SymbolEntry *pSymbol) { return pSymbol->ulSize != 0 ? pSymbol->ulSize : 1; }

/* A value record: the header, the symbol's bytes (a bit takes one byte) and a spare. Its pages come
   zeroed from the system and stay untouched until a value is copied into them. */
VarValue *NewValue(const SymbolEntry *pSymbol)
{
    const RTS_UI64 n = EntryBytes(pSymbol) + 15;
    return static_cast<VarValue *>(calloc(static_cast<size_t>(n), 1));
}

/* Takes bytes from the bound of all lists; false, taking nothing, when it would be passed. */
bool TakeFromAll(RTS_UI64 n)
{
    RTS_UI64 held = s_ulAllHeld.load();
    do {
        if (n > SIM_MAX_ALL_LISTS_VALUE_BYTES - held)
            return false;
    } while (!s_ulAllHeld.compare_exchange_weak(held, held + n));
    return true;
}

void GiveToAll(RTS_UI64 n) { s_ulAllHeld.fetch_sub(n); }

/* Sets the fault when asked for it. */
void Note(SimListFault *pFault, SimListFault f)
{
    if (pFault != nullptr)
        *pFault = f;
}

/* Drops one entry's claim on its symbol's record, freeing the record with its last entry. */
void Release(SimVarList *pList, const SymbolEntry *pSymbol)
{
    auto it = pList->records.find(pSymbol);
    if (it == pList->records.end())
        return;
    if (--it->second.ulEntries == 0) {
        free(it->second.pValue);
        pList->records.erase(it);
    }
}

/* Finds the names, checks the bounds and takes a record (shared or new) for each, writing symbols
   and records from index at on; on a fault, everything taken is given back. */
bool Fill(SimVarList *pList, RTS_UI64 at, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find,
          SimListFault *pFault)
{
    RTS_UI64 bytes = 0;
    for (RTS_UI64 i = 0; i < ulCount; i++) {
        SymbolEntry *s = find(ppszNames[i]);
        if (s == nullptr) {
            Note(pFault, SimListFault::UnknownName);
            return false;
        }
        pList->ppSymbols[at + i] = s;
        const RTS_UI64 n = EntryBytes(s);
        if (n > SIM_MAX_LIST_VALUE_BYTES || bytes > SIM_MAX_LIST_VALUE_BYTES - n) {
            Note(pFault, SimListFault::TooLarge);
            return false;
        }
        bytes += n;
    }
    if (bytes > SIM_MAX_LIST_VALUE_BYTES - pList->ulHeld) {
        Note(pFault, SimListFault::TooLarge);
        return false;
    }
    if (!TakeFromAll(bytes)) {
        Note(pFault, SimListFault::AllTooLarge);
        return false;
    }
    RTS_UI64 i = 0;
    try {
        for (; i < ulCount; i++) {
            const SymbolEntry *s = pList->ppSymbols[at + i];
            auto [it, fresh] = pList->records.try_emplace(s, SimVarList::Record{nullptr, 0});
            if (fresh && (it->second.pValue = NewValue(s)) == nullptr) {
                pList->records.erase(it);
                throw std::bad_alloc();
            }
            it->second.ulEntries++;
            pList->ppValues[at + i] = it->second.pValue;
        }
    } catch (const std::bad_alloc &) {
        for (RTS_UI64 k = 0; k < i; k++) {
            Release(pList, pList->ppSymbols[at + k]);
            pList->ppValues[at + k] = nullptr;
        }
        GiveToAll(bytes);
        Note(pFault, SimListFault::NoMemory);
        return false;
    }
    pList->ulHeld += bytes;
    return true;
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
    if (l != nullptr) {
        l->ppSymbols = new (std::nothrow) SymbolEntry *[ulCount]();
        l->ppValues = new (std::nothrow) VarValue *[ulCount]();
    }
    if (l == nullptr || l->ppSymbols == nullptr || l->ppValues == nullptr) {
        SimVarListFree(l);
        Note(pFault, SimListFault::NoMemory);
        return nullptr;
    }
    if (!Fill(l, 0, ppszNames, ulCount, find, pFault)) {
        SimVarListFree(l);
        return nullptr;
    }
    l->ulSymbols = ulCount;
    return l;
}

void SimVarListFree(SimVarList *pList)
{
    if (pList == nullptr)
        return;
    for (auto &r : pList->records)
        free(r.second.pValue);
    GiveToAll(pList->ulHeld);
    delete[] pList->ppSymbols;
    delete[] pList->ppValues;
    delete pList;
}

long SimVarListAdd(SimVarList *pList, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find,
                   SimListFault *pFault)
{
    Note(pFault, SimListFault::None);
    if (pList == nullptr || ppszNames == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    const RTS_UI64 old = pList->ulSymbols, total = old + ulCount;
    SymbolEntry **syms = new (std::nothrow) SymbolEntry *[total]();
    VarValue **vals = new (std::nothrow) VarValue *[total]();
    if (syms == nullptr || vals == nullptr) {
        delete[] syms;
        delete[] vals;
        Note(pFault, SimListFault::NoMemory);
        return PLCCOM_NO_MEMORY;
    }
    memcpy(syms, pList->ppSymbols, old * sizeof(*syms));
    memcpy(vals, pList->ppValues, old * sizeof(*vals));
    delete[] pList->ppSymbols;
    delete[] pList->ppValues;
    pList->ppSymbols = syms;
    pList->ppValues = vals;
    SimListFault f = SimListFault::None;
    if (!Fill(pList, old, ppszNames, ulCount, find, &f)) {
        for (RTS_UI64 k = old; k < total; k++) {
            pList->ppSymbols[k] = nullptr;
            pList->ppValues[k] = nullptr;
        }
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
        const RTS_UI64 bytes = EntryBytes(pList->ppSymbols[idx]);
        Release(pList, pList->ppSymbols[idx]);
        pList->ulHeld -= bytes;
        GiveToAll(bytes);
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

RTS_UI64 SimVarListsHeld() { return s_ulAllHeld.load(); }

const char *SimListFaultText(SimListFault fault)
{
    switch (fault) {
    case SimListFault::TooLarge: return "its values would pass the bound of one list";
    case SimListFault::AllTooLarge: return "its values would pass the bound of all lists";
    default: return nullptr;
    }
}
