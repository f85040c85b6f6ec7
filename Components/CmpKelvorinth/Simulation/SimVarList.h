// Variable lists of the simulated connections (binary and XML): one symbol and one value record per
// entry over the connection's own symbols, defined, grown, shrunk, read and freed the same way; each
// connection only says how a name is found and how a value is copied from its value memory.
#pragma once

#include "PLCComBase.h"

#include <functional>

/* A variable list of a simulation: one symbol and one value record per entry. */
typedef struct tagSimVarList {
    RTS_UI64 ulSymbols;
    SymbolEntry **ppSymbols;
    VarValue **ppValues; /* handed to the caller by a read */
} SimVarList;

/* The connection's symbol of a name, or null. */
using SimFindSymbol = std::function<SymbolEntry *(const char *pszName)>;
/* Copies a symbol's current value to the data bytes of its value record. */
using SimCopyValue = std::function<void(const SymbolEntry *pSymbol, RTS_UI8 *pData)>;

/* A new list with a value record for every name; null when a name is unknown or memory is short. */
SimVarList *SimVarListDefine(const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find);
/* Frees a list and its value records (null is ignored). */
void SimVarListFree(SimVarList *pList);
/* Appends the names; on an unknown name the list stays as it was. */
long SimVarListAdd(SimVarList *pList, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find);
/* Removes the entries at the indexes, each taken in the list as it is when removed, last first;
   on an index that names no entry nothing is removed. */
long SimVarListRemove(SimVarList *pList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount);
/* Copies every value, stamps it with the time and the valid flag and hands out the records. */
void SimVarListRead(SimVarList *pList, const SimCopyValue &copy, VarValue ***pppValues, RTS_UI64 *pulCount);
