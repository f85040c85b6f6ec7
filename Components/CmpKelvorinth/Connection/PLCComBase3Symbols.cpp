// The symbol operations of a V3 connection, carried out by its part V3SymbolTable (the table, the
// expanded lists) and V3TypeDescriptions (type descriptions and texts), and the entries of an
// expanded list, whose type texts come from the connection's cached type descriptions.
#include "PLCComBase3.h"

#include <string.h>

#include <new>

long CPLCComBase3::GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    if (ppTypes != nullptr)
        *ppTypes = nullptr;
    if (pulNumOfTypes != nullptr)
        *pulNumOfTypes = 0;
    return PLCCOM_NOT_SUPPORTED;
}

long CPLCComBase3::LoadSymbols() { return m_symbols.Load(); }

long CPLCComBase3::DeleteSymbols() { return m_symbols.Delete(); }

long CPLCComBase3::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    return m_symbols.GetSymbols(ppSymbols, pulNumOfSymbols, [this] { return LoadSymbols(); });
}

long CPLCComBase3::GetSymbol(const char *pszName, SymbolEntry *pSymbol) { return m_symbols.GetSymbol(pszName, pSymbol); }

long CPLCComBase3::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    return m_symbols.GetSymbolAddress(ulIndex, pszBuffer, lLength);
}

long CPLCComBase3::ExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount)
{
    return m_symbols.Expand(pszName, ppElements, pulCount);
}

long CPLCComBase3::ReleaseExpandedSymbols(SymbolEntry *pElements) { return m_symbols.ReleaseExpanded(pElements); }

V3SymbolRecord *CPLCComBase3::FindRecord(const std::string &name) { return m_symbols.FindRecord(name); }

long CPLCComBase3::GetTypeDesc(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, V3TypeDesc **ppTypeDesc)
{
    return m_types.Get(ulInterface, ulTypeNode, ppTypeDesc);
}

long CPLCComBase3::GetIecTypeDesc(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, RTS_I32 iTypeClass, RTS_UI64 ulSize,
                                  const char **ppszType, RTS_UI64 *pulTypeCode)
{
    return m_types.IecType(ulInterface, ulTypeNode, iTypeClass, ulSize, ppszType, pulTypeCode);
}

RTS_I32 CSymbolList::Build(SymbolBrowseNode *pNode)
{
    if (pNode == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    if (m_ulCount >= m_ulCapacity) {
        RTS_UI64 cap = m_ulCapacity + (m_ulStep != 0 ? m_ulStep : 1);
        SymbolEntry *p = new (std::nothrow) SymbolEntry[cap]();
        if (p == nullptr)
            return PLCCOM_NO_MEMORY; /* the old array stays */
        if (m_ulCount != 0)
            memcpy(p, m_pEntries, m_ulCount * sizeof(SymbolEntry));
        delete[] m_pEntries;
        m_pEntries = p;
        m_ulCapacity = cap;
    }
    SymbolEntry *e = &m_pEntries[m_ulCount];
    memset(e, 0, sizeof(*e));
    e->pszName = pNode->pszName;
    pNode->pszName = nullptr;
    e->ulSize = pNode->ulSize;
    const char *pszType = "NONE";
    e->ulTypeId = IEC_TYPE_NONE;
    if (m_pOwner != nullptr)
        m_pOwner->GetIecTypeDesc(pNode->ulTypeParam1, pNode->ulTypeParam2, pNode->iTypeClass, pNode->ulSize, &pszType,
                                 &e->ulTypeId);
    e->pszType = const_cast<char *>(pszType); /* the connection's text, not the entry's */
    switch (pNode->usAccess) {
    case 1: e->cAccess = 'r'; break;
    case 2: e->cAccess = 'w'; break;
    case 3: e->cAccess = 'b'; break;
    default: e->cAccess = 'n'; break;
    }
    m_ulCount++;
    return 0;
}
