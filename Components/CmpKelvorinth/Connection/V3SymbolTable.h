// The symbol table of a V3 connection as a part of it: the browsed records, public symbols and expanded lists.
#pragma once

#include "RtsTypes.h"
#include "CmpBinTagUtil.h"
#include "SymbolStorage.h"
#include "V3SymbolRecords.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class V3ServiceLink;
class V3TypeDescriptions;

/* The controller's symbol tree browsed into one table sorted by name, the public symbol array built
   from it, single symbols by name and the lists of expanded arrays and structures; the type
   descriptions come from the part V3TypeDescriptions. */
class V3SymbolTable {
public:
    /* bClientAddressResolution is the connection's setting, read at each use. */
    V3SymbolTable(V3ServiceLink &link, V3TypeDescriptions &types, const RTS_UI32 &bClientAddressResolution)
        : m_link(link), m_types(types), m_bClientAddressResolution(bClientAddressResolution)
    {
    }
    V3SymbolTable(const V3SymbolTable &) = delete;
    V3SymbolTable &operator=(const V3SymbolTable &) = delete;

    /* The device's settings of the load: the device name sent with the roots request (null or
       empty: none); arrays of simple or of structured elements left unexpanded, and no browse at
       all (the roots are still asked for). */
    void SetDeviceNameInProject(const char *pszName) { m_deviceNameInProject = pszName != nullptr ? pszName : ""; }
    void SetExpansion(bool bDontExpandSimpleArrays, bool bDontExpandComplexArrays, bool bDontLoad)
    {
        m_bDontExpandSimpleArrays = bDontExpandSimpleArrays;
        m_bDontExpandComplexArrays = bDontExpandComplexArrays;
        m_bDontLoad = bDontLoad;
    }

    /* The connection's LoadSymbols, DeleteSymbols, GetSymbol and GetSymbolAddress. */
    long Load();
    long Delete();
    long GetSymbol(const char *pszName, SymbolEntry *pSymbol);
    long GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength);
    /* The connection's GetSymbols; load is the connection's LoadSymbols, called when nothing is
       loaded yet. */
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols, const std::function<long()> &load);
    /* The connection's ExpandSymbol and ReleaseExpandedSymbols: the lists stay here until released
       or until Delete. */
    long Expand(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount);
    long ReleaseExpanded(SymbolEntry *pElements);

    /* The record of the name (case ignored), or null. */
    V3SymbolRecord *FindRecord(const std::string &name);
    /* The records, sorted by name without regard to case. */
    const std::vector<std::unique_ptr<V3SymbolRecord>> &Records() const { return m_table; }
    /* The roots the last load was given, in their order. */
    const std::vector<V3RootInfo> &Roots() const { return m_roots; }
    /* Whether the public symbol array has been built (GetSymbols). */
    bool Published() const { return !m_public.empty(); }
    /* The id of the symbol set the controller named at the last load (all ones before). */
    RTS_UI32 SymbolSetId() const { return m_ulSymbolSetId; }
    void SetSymbolSetId(RTS_UI32 ulId) { m_ulSymbolSetId = ulId; }
    /* The connection's CheckProjectIds: asks the controller for its symbol set id; -1 when it cannot
       be asked or refuses, PLCCOM_PROJECT_CHANGED when it is not the one of the last load. */
    long CheckSetId();

    /* A name behind its u16 length (counting the zero), zero-filled, in an offset-2 tag. */
    static RTS_RESULT PutCountedName(const V3ServiceLink &link, BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz);

private:
    /* Sorts the records of a load into the table (the vector is emptied). */
    void SortIn(std::vector<std::unique_ptr<V3SymbolRecord>> &incoming);
    /* Makes the elements of an array or the members of a structure; false when its type
       description is missing. */
    bool ExpandRecord(const V3SymbolRecord &rec, bool bLoad, const std::function<void(std::unique_ptr<V3SymbolRecord>)> &take);
    /* The record of the name, or of its longest known prefix when arrays are left unexpanded; the
       cut is where the rest of the name starts. */
    V3SymbolRecord *FindPrefix(const std::string &name, size_t *pCut);

    V3ServiceLink &m_link;
    V3TypeDescriptions &m_types;
    const RTS_UI32 &m_bClientAddressResolution;
    std::string m_deviceNameInProject;
    bool m_bDontExpandSimpleArrays = false;
    bool m_bDontExpandComplexArrays = false;
    bool m_bDontLoad = false;

    /* The table; skipped marks a load with DontLoadSymbolsFromPlc. */
    std::vector<std::unique_ptr<V3SymbolRecord>> m_table;
    bool m_bSkipped = false;
    std::vector<V3RootInfo> m_roots;
    RTS_UI32 m_ulSymbolSetId = 0xFFFFFFFFu;
    std::vector<SymbolEntry> m_public;
    std::vector<std::unique_ptr<CSymbolList>> m_expansions;
};
