// Variable lists of the simulated connections (binary and XML): one symbol per entry over the
// connection's own symbols and one value record per variable named, shared by its entries; defined,
// grown, shrunk, read and freed the same way; each connection only says how a name is found and
// how a value is copied from its value memory.
#pragma once

#include "PLCComBase.h"
#include "ListCharge.h"

#include <functional>
#include <unordered_map>

/* A list is charged (ListCharge.h) per entry its share of the two per-entry arrays, and per
   variable named its value record and the record's slot, once however many entries name it. */

/* A variable list of a simulation. Entries naming the same symbol share its value record. */
typedef struct tagSimVarList {
    struct Record {
        VarValue *pValue;
        RTS_UI64 ulEntries;
    };
    RTS_UI64 ulSymbols = 0;
    RTS_UI64 ulCapacity = 0; /* entries the arrays have room for */
    SymbolEntry **ppSymbols = nullptr;
    VarValue **ppValues = nullptr; /* handed to the caller by a read; entries of one symbol share one */
    ListCharge charge;             /* what the list holds toward the bounds */
    std::unordered_map<const SymbolEntry *, Record> records;
} SimVarList;

/* Why a definition or growth was refused. */
enum class SimListFault { None, UnknownName, NoMemory, TooLarge, AllTooLarge };

/* The connection's symbol of a name, or null. */
using SimFindSymbol = std::function<SymbolEntry *(const char *pszName)>;
/* Copies a symbol's current value to the data bytes of its value record (see SimValueCopy). */
using SimCopyValue = std::function<void(const SymbolEntry *pSymbol, RTS_UI8 *pData)>;

/* A new list over the names; null, with the fault, when a name is unknown, memory is short or a
   bound would be passed. */
SimVarList *SimVarListDefine(const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find,
                             SimListFault *pFault = nullptr);
/* Frees a list and its value records (null is ignored). */
void SimVarListFree(SimVarList *pList);
/* Appends the names; on an unknown name or a bound passed the list stays as it was. */
long SimVarListAdd(SimVarList *pList, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find,
                   SimListFault *pFault = nullptr);
/* Removes the entries at the indexes, each taken in the list as it is when removed, last first;
   on an index that names no entry nothing is removed. */
long SimVarListRemove(SimVarList *pList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount);
/* Copies every value named once, stamps it with the time and the valid flag and hands out the
   records, one per entry. */
void SimVarListRead(SimVarList *pList, const SimCopyValue &copy, VarValue ***pppValues, RTS_UI64 *pulCount);
/* What all lists of the process hold toward KELV_MAX_ALL_LISTS_BYTES. */
RTS_UI64 SimVarListsHeld();
/* The log line of a refusal for a bound, or null for other faults. */
const char *SimListFaultText(SimListFault fault);
