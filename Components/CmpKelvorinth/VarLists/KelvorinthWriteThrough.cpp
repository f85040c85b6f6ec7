// Write-through: after a successful synchronous write the written values go into the current values
// of every cyclic list holding the same symbols (their values serve as a read cache), and those
// lists report the changes at once, in the writer's thread.
#include "Kelvorinth.h"
#include "CycVarList.h"
#include "PLCComBase.h"
#include "PlcConfig.h"
#include "SymbolStorage.h"
#include "TypeTable.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

RTS_UI64 WideChars(const RTS_UI8 *p, RTS_UI64 ulMax)
{
    RTS_UI64 n = 0;
    while (n < ulMax && (p[2 * n] != 0 || p[2 * n + 1] != 0))
        n++;
    return n;
}

bool IsPlainType(const SymbolEntry *pSymbol, RTS_UI64 ulTypeId)
{
    return pSymbol != nullptr && (pSymbol->ulTypeId & TYPE_ID_MASK) == ulTypeId &&
           (pSymbol->ulTypeId & TYPE_CLASS_MASK) == 0;
}

/* Bytes of a value given without a size: a text ends at its terminator (the caller's buffer may be
   only as long as the text), anything else has the symbol's size. */
RTS_UI64 UnsizedValueBytes(const SymbolEntry *pSymbol, const RTS_UI8 *pbyValue, RTS_UI64 ulSize)
{
    if (IsPlainType(pSymbol, IEC_TYPE_STRING))
        return std::min(ulSize, static_cast<RTS_UI64>(strnlen(reinterpret_cast<const char *>(pbyValue), ulSize)) + 1);
    if (IsPlainType(pSymbol, IEC_TYPE_WSTRING))
        return std::min(ulSize, (WideChars(pbyValue, ulSize / 2) + 1) * 2);
    return ulSize;
}

} // namespace

void CKelvorinth::CycWriteThrough(const char *const *ppszNames, RTS_UI64 ulNumOfNames, const void *const *ppbyValues,
                                  const RTS_UI64 *pulValueSizes)
{
    if (ppszNames == nullptr || ppbyValues == nullptr || ulNumOfNames == 0)
        return;
    CycEnterListAccess();
    const RTS_UI64 ulLists = m_ulCycVarListCount;
    CycVarList **ppLocked = ulLists != 0 ? new (std::nothrow) CycVarList *[ulLists] : nullptr;
    RTS_UI64 ulLocked = 0;
    /* Symbol types are needed only to bound texts given without sizes. */
    SymbolEntry *pSymbols = nullptr;
    RTS_UI64 ulSymbols = 0;
    if (pulValueSizes == nullptr && m_pplccom != nullptr && m_pplccom->GetSymbols(&pSymbols, &ulSymbols) != 0)
        pSymbols = nullptr;
    for (RTS_UI64 i = 0; ppLocked != nullptr && i < ulLists; i++) {
        auto *pList = static_cast<CycVarList *>(m_ppCycVarLists[i]);
        if (pList == nullptr || pList->ppszSymbols == nullptr)
            continue;
        bool bLocked = false;
        for (RTS_UI64 k = 0; k < pList->ulNumOfSymbols; k++) {
            if (pList->ppszSymbols[k] == nullptr)
                continue;
            for (RTS_UI64 l = 0; l < ulNumOfNames; l++) {
                if (ppszNames[l] == nullptr || StrCmpNoCase(ppszNames[l], pList->ppszSymbols[k]) != 0)
                    continue;
                if (!bLocked) {
                    CycLock(pList);
                    ppLocked[ulLocked++] = pList;
                    bLocked = true;
                }
                const auto *pbyValue = static_cast<const RTS_UI8 *>(ppbyValues[l]);
                if (pList->ppValues != nullptr && pList->ppValues[k] != nullptr && pList->pulValueSizes != nullptr &&
                    pbyValue != nullptr) {
                    RTS_UI64 n = pList->pulValueSizes[k];
                    if (pulValueSizes != nullptr) {
                        n = std::min(n, pulValueSizes[l]);
                    } else {
                        SymbolEntry e{};
                        if (m_pplccom != nullptr && m_pplccom->GetSymbol(pList->ppszSymbols[k], &e) == 0) {
                            n = UnsizedValueBytes(&e, pbyValue, n);
                        } else if (pSymbols != nullptr) {
                            const RTS_I64 lIndex =
                                FindSymbolSorted(pList->ppszSymbols[k], pSymbols, static_cast<RTS_I64>(ulSymbols));
                            if (lIndex >= 0 && static_cast<RTS_UI64>(lIndex) < ulSymbols)
                                n = UnsizedValueBytes(&pSymbols[lIndex], pbyValue, n);
                        }
                    }
                    memcpy(pList->ppValues[k]->byData, pbyValue, n);
                }
                if (pList->pulVarFlags != nullptr)
                    pList->pulVarFlags[k] |= 0x1u;
            }
        }
    }
    for (RTS_UI64 i = 0; i < ulLocked; i++) {
        CycBuildChangedList(ppLocked[i]);
        CycUnlock(ppLocked[i]);
    }
    delete[] ppLocked;
    CycLeaveListAccess();
}
