// Variable lists of the simulated connections: definition with one value record per symbol, growth,
// removal by indexes, the read that stamps the records, and the release.
#include "SimVarList.h"
#include "SysTimeRtc.h"

#include <new>
#include <string.h>

namespace {

/* A value record: the header and the symbol's bytes (a bit takes one byte) and a spare. */
VarValue *NewValue(const SymbolEntry *pSymbol)
{
    const RTS_UI64 n = pSymbol->ulSize != 0 ? pSymbol->ulSize + 15 : 17;
    return reinterpret_cast<VarValue *>(new (std::nothrow) RTS_UI8[n]());
}

void FreeValue(VarValue *p) { delete[] reinterpret_cast<RTS_UI8 *>(p); }

} // namespace

SimVarList *SimVarListDefine(const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find)
{
    if (ppszNames == nullptr || ulCount == 0)
        return nullptr;
    SimVarList *l = new (std::nothrow) SimVarList{ulCount, new (std::nothrow) SymbolEntry *[ulCount](),
                                                  new (std::nothrow) VarValue *[ulCount]()};
    if (l == nullptr || l->ppSymbols == nullptr || l->ppValues == nullptr) {
        SimVarListFree(l);
        return nullptr;
    }
    for (RTS_UI64 i = 0; i < ulCount; i++) {
        l->ppSymbols[i] = find(ppszNames[i]);
        if (l->ppSymbols[i] != nullptr)
            l->ppValues[i] = NewValue(l->ppSymbols[i]);
        if (l->ppValues[i] == nullptr) {
            SimVarListFree(l);
            return nullptr;
        }
    }
    return l;
}

void SimVarListFree(SimVarList *pList)
{
    if (pList == nullptr)
        return;
    for (RTS_UI64 i = 0; pList->ppValues != nullptr && i < pList->ulSymbols; i++)
        FreeValue(pList->ppValues[i]);
    delete[] pList->ppSymbols;
    delete[] pList->ppValues;
    delete pList;
}

long SimVarListAdd(SimVarList *pList, const char **ppszNames, RTS_UI64 ulCount, const SimFindSymbol &find)
{
    if (pList == nullptr || ppszNames == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    const RTS_UI64 old = pList->ulSymbols, total = old + ulCount;
    SymbolEntry **syms = new (std::nothrow) SymbolEntry *[total]();
    VarValue **vals = new (std::nothrow) VarValue *[total]();
    if (syms == nullptr || vals == nullptr) {
        delete[] syms;
        delete[] vals;
        return PLCCOM_NO_MEMORY;
    }
    memcpy(syms, pList->ppSymbols, old * sizeof(*syms));
    memcpy(vals, pList->ppValues, old * sizeof(*vals));
    delete[] pList->ppSymbols;
    delete[] pList->ppValues;
    pList->ppSymbols = syms;
    pList->ppValues = vals;
    for (RTS_UI64 i = 0; i < ulCount; i++) {
        SymbolEntry *s = find(ppszNames[i]);
        VarValue *v = s != nullptr ? NewValue(s) : nullptr;
        if (v == nullptr) {
            for (RTS_UI64 k = old; k < old + i; k++) {
                FreeValue(pList->ppValues[k]);
                pList->ppValues[k] = nullptr;
                pList->ppSymbols[k] = nullptr;
            }
            pList->ulSymbols = old;
            return PLCCOM_FAILED;
        }
        pList->ppSymbols[old + i] = s;
        pList->ppValues[old + i] = v;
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
        FreeValue(pList->ppValues[idx]);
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
    for (RTS_UI64 i = 0; i < pList->ulSymbols; i++) {
        RTS_UI8 *buf = reinterpret_cast<RTS_UI8 *>(pList->ppValues[i]);
        copy(pList->ppSymbols[i], buf + VARVALUE_HEADER_SIZE);
        buf[8] = 1;
        memcpy(buf, &now, sizeof(now));
    }
    if (pppValues != nullptr)
        *pppValues = pList->ppValues;
    if (pulCount != nullptr)
        *pulCount = pList->ulSymbols;
}
