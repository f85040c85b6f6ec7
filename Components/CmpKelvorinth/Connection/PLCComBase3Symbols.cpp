// The symbol operations of a V3 connection, carried out by its parts V3SymbolTable (the table, the
// expanded lists) and V3TypeDescriptions (type descriptions and texts).
#include "PLCComBase3.h"

// Forwards the symbol operations of the connection to m_symbols and the type operations to
// m_types, which hold the data; the connection adds no state of its own here. A list of types is
// not offered on this side: GetTypes clears both outputs and reports that it is not supported.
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
    // The callback goes through the virtual LoadSymbols() instead of m_symbols.Load(), so that a
    // derived class which overrides loading is respected when the table asks for a load.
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
