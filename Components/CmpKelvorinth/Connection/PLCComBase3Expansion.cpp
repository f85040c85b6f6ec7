// Arrays and structures of the V3 symbol table expanded on demand into symbol lists of the
// connection, and the entries of such a list, whose type texts come from the connection's cached
// type descriptions.
#include "PLCComBase3.h"
#include "LogClasses.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

constexpr RTS_I32 kClassArray = 26;
constexpr RTS_I32 kClassStruct = 28;
// Handed to the list as its starting capacity; Build enlarges the array when a container holds
// more elements than that.
constexpr RTS_UI64 kExpansionCapacity = 100;

// The copy includes the terminating zero and belongs to the caller until Build takes the pointer
// over.
char *TakeName(const std::string &name)
{
    char *p = new char[name.size() + 1];
    memcpy(p, name.c_str(), name.size() + 1);
    return p;
}

} // namespace

// Appends one entry and returns 0. The name changes hands only on success: on an error pNode still
// holds pszName and the caller has to free it.
RTS_I32 CSymbolList::Build(SymbolBrowseNode *pNode)
{
    if (pNode == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    if (m_ulCount >= m_ulCapacity) {
        // A step of 0 counts as 1, so a full list of 100 then grows to 101 and again with each
        // further entry. Growth replaces the array, which is why ExpandSymbol asks for GetItems()
        // only when the last entry is in.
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
    // Clearing the node's pointer marks the name as owned by the list, so it cannot be freed from
    // both sides.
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

// On success the elements stay in a list held by m_expansions, and the caller must hand the same
// pointer to ReleaseExpandedSymbols to free them. On failure both outputs are left untouched.
long CPLCComBase3::ExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ExpandSymbol()");
    if (pszName == nullptr || ppElements == nullptr || pulCount == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-ExpandSymbol() Invalid parameter");
        return PLCCOM_INVALID_PARAMETER;
    }
    size_t cut = 0;
    const V3SymbolRecord *pRec = FindPrefix(pszName, &cut);
    if (pRec == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-ExpandSymbol() %s unknown", pszName);
        return PLCCOM_UNKNOWN_TYPE;
    }
    auto list = std::make_unique<CSymbolList>(kExpansionCapacity, this);
    // Containers still to be expanded, taken from the back. If a structure delivers array A and
    // then structure B, the list reads A, B, the members of B, then the elements of A.
    std::vector<std::unique_ptr<V3SymbolRecord>> stack;
    stack.push_back(std::make_unique<V3SymbolRecord>(*pRec));
    bool bFailed = false;
    while (!stack.empty() && !bFailed) {
        // The record is moved out before it is expanded, because the callback pushes onto the same
        // vector and could relocate its storage.
        std::unique_ptr<V3SymbolRecord> rec = std::move(stack.back());
        stack.pop_back();
        const bool bArray = rec->iTypeClass == kClassArray;
        ExpandRecord(*rec, false, [&](std::unique_ptr<V3SymbolRecord> el) {
            SymbolBrowseNode node{el->iTypeClass, static_cast<RTS_UI16>(el->sAccess), el->ulSize, el->ulInterface,
                                  el->ulTypeNode, TakeName(el->name)};
            if (list->Build(&node) != 0) {
                delete[] node.pszName;
                bFailed = true;
                return;
            }
            // Elements of an array are followed further only when they are structures; members of
            // a structure also when they are arrays. The container itself is already listed at
            // this point.
            if (bArray ? el->iTypeClass == kClassStruct : (el->iTypeClass == kClassArray || el->iTypeClass == kClassStruct))
                stack.push_back(std::move(el));
        });
    }
    if (bFailed || list->GetCount() == 0) {
        Log(LOG_COM, 1, "CPLCComBase3: <-ExpandSymbol() nothing to expand in %s", pszName);
        return PLCCOM_FAILED;
    }
    *ppElements = list->GetItems();
    *pulCount = list->GetCount();
    m_expansions.push_back(std::move(list));
    Log(LOG_COM, 0, "CPLCComBase3: <-ExpandSymbol() %ld elements", static_cast<long>(*pulCount));
    return PLCCOM_OK;
}

long CPLCComBase3::ReleaseExpandedSymbols(SymbolEntry *pElements)
{
    if (pElements == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    auto it = std::find_if(m_expansions.begin(), m_expansions.end(),
                           [&](const std::unique_ptr<CSymbolList> &l) { return l->GetItems() == pElements; });
    if (it == m_expansions.end())
        return PLCCOM_FAILED;
    /* The last list takes the released one's place. */
    *it = std::move(m_expansions.back());
    // If the released list is itself the last, the move above leaves it in place and this pop
    // frees it.
    m_expansions.pop_back();
    return PLCCOM_OK;
}
