// V3 symbol loading (group 9): the controller's symbol tree browsed depth first, arrays and
// structures expanded beside their elements into one table sorted by name (type descriptions
// from the part V3TypeDescriptions), and the public symbol array built from the table.
#include "PLCComBase3.h"
#include "LogClasses.h"
#include "SymbolOrder.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr RTS_UI16 kGroupSymbols = 9;
constexpr RTS_UI32 kTop = 0xFFFFFFFFu;
constexpr RTS_UI32 kNoRoot = 0xFFFFFFFFu;
constexpr RTS_UI16 kMoreEntries = 27;
constexpr RTS_I32 kClassArray = 26;
constexpr RTS_I32 kClassStruct = 28;
/* Arrays larger than this stay unexpanded: their element count comes from the controller. */
constexpr RTS_UI64 kMaxElements = 1000000;
constexpr size_t kNameBuffer = 1024;

struct BrowseItem {
    std::string name;
    RTS_UI32 ulRoot;
};

RTS_UI8 AccessChar(RTS_I16 sAccess)
{
    return sAccess == 1 ? 'r' : sAccess == 2 ? 'w' : sAccess == 3 ? 'b' : 'n';
}

bool IsComplex(RTS_I32 iClass) { return iClass == kClassArray || iClass == kClassStruct; }

} // namespace

long CPLCComBase3::GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    if (ppTypes != nullptr)
        *ppTypes = nullptr;
    if (pulNumOfTypes != nullptr)
        *pulNumOfTypes = 0;
    return PLCCOM_NOT_SUPPORTED;
}

void CPLCComBase3::SortIn(std::vector<std::unique_ptr<V3SymbolRecord>> &incoming)
{
    /* Equal names: the one inserted later goes first, also before a record already in the table.
       Sorted once, then merged with the new ones first, gives the order of one insertion per
       record in n log n. */
    std::vector<RTS_UI32> order(incoming.size());
    for (size_t i = 0; i < incoming.size(); i++)
        order[i] = static_cast<RTS_UI32>(incoming.size() - 1 - i);
    SortByNameNoCase(order, incoming.size(), [&](size_t i) { return incoming[i]->name.c_str(); },
                     [](RTS_UI32 a, RTS_UI32 b) { return a > b; });
    std::vector<std::unique_ptr<V3SymbolRecord>> sorted;
    sorted.reserve(incoming.size() + m_symbolTable.size());
    for (RTS_UI32 i : order)
        sorted.push_back(std::move(incoming[i]));
    incoming.clear();
    if (m_symbolTable.empty()) {
        m_symbolTable = std::move(sorted);
        return;
    }
    std::vector<std::unique_ptr<V3SymbolRecord>> merged;
    merged.reserve(sorted.size() + m_symbolTable.size());
    std::merge(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()),
               std::make_move_iterator(m_symbolTable.begin()), std::make_move_iterator(m_symbolTable.end()),
               std::back_inserter(merged), [](const std::unique_ptr<V3SymbolRecord> &a, const std::unique_ptr<V3SymbolRecord> &b) {
                   return StrCmpNoCase(a->name.c_str(), b->name.c_str()) < 0;
               });
    m_symbolTable = std::move(merged);
}

long CPLCComBase3::LoadSymbols()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->LoadSymbols()");
    m_types.PrepareTexts();
    bool bFailed = false;
    std::vector<std::unique_ptr<V3SymbolRecord>> incoming;
    std::vector<BrowseItem> work;
    long r = ExchangeService(kGroupSymbols, 7, [&](BTAG_WRITER *w) {
        if (m_pszDeviceNameInProject == nullptr || m_pszDeviceNameInProject[0] == '\0')
            return static_cast<RTS_RESULT>(ERR_OK);
        return PutString(w, 0x3C, m_pszDeviceNameInProject, BTAG_ALIGN_4_OFFSET_2);
    });
    size_t nRoots = 0;
    if (r != 0)
        bFailed = true;
    else
        WalkReply([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.bNested)
                return;
            if (t.ulTag == 0x14 && t.ulSize >= 2 && ReadU16(t) != 0)
                bFailed = true;
            else if (t.ulTag == 0x30 && t.ulSize >= 2) {
                work.push_back({V3TypeDescriptions::TagName(t, ReadU16(t), 2), kNoRoot});
                nRoots++;
            } else if (t.ulTag == 0x38 && t.ulSize >= 20) {
                V3RootInfo root;
                root.ulHandle = ReadU32(t);
                memcpy(root.info, t.pData + 4, sizeof(root.info));
                if (m_roots.size() < nRoots && !work.empty())
                    work.back().ulRoot = static_cast<RTS_UI32>(root.ulHandle);
                m_roots.push_back(root);
            } else if (t.ulTag == 0x3A && t.ulSize >= 4)
                m_ulSymbolSetId = ReadU32(t);
        });
    if (work.empty()) {
        Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC");
        Log(LOG_COM, 1, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComBase3: LoadSymbols() %ld RootNodes found", static_cast<long>(work.size()));
    if (m_bDontLoadSymbolsFromPlc)
        work.clear();

    std::vector<V3SymbolRecord *> expand;
    RTS_UI32 ulStart = 0;
    bool bMore = false;
    while (!work.empty()) {
        BrowseItem item = std::move(work.back());
        work.pop_back();
        if (!bMore)
            ulStart = 0;
        bMore = false;
        r = ExchangeService(kGroupSymbols, 8, [&](BTAG_WRITER *w) {
            RTS_RESULT x = PutU32(w, 0x40, m_bClientAddressResolution ? 3 : 2);
            if (x == ERR_OK)
                x = PutU32(w, 0x39, item.ulRoot);
            if (x == ERR_OK)
                x = PutU32(w, 0x32, ulStart);
            if (x == ERR_OK)
                x = PutCountedName(w, 0x30, item.name.c_str());
            return x;
        });
        if (r != 0) {
            bFailed = true;
            continue;
        }
        const RTS_UI32 ulBefore = ulStart;
        V3SymbolRecord *pLast = nullptr;
        WalkReply([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.bNested)
                return;
            if (t.ulTag == 0x14 && t.ulSize >= 2)
                bMore = ReadU16(t) == kMoreEntries;
            else if (t.ulTag == 0x30 && t.ulSize >= 2) {
                std::string child = V3TypeDescriptions::TagName(t, ReadU16(t), 2);
                work.push_back({item.name + "." + child, item.ulRoot});
                ulStart++;
            } else if (t.ulTag == 0x31 && t.ulSize >= 14) {
                auto rec = std::make_unique<V3SymbolRecord>();
                ReadLeaf(t, *rec);
                rec->name = item.name + "." + rec->name;
                rec->ulRoot = item.ulRoot;
                pLast = rec.get();
                if (IsComplex(rec->iTypeClass))
                    expand.push_back(pLast);
                incoming.push_back(std::move(rec));
                ulStart++;
            } else if (t.ulTag == 0x1F && t.ulSize >= 4 && pLast != nullptr) {
                pLast->ulAddressBase = ReadU32(t);
                pLast->ulOffset = 0;
            } else if (t.ulTag == 0x44 && t.ulSize >= 4 && pLast != nullptr)
                pLast->ulAttributes = ReadU32(t);
        });
        if (bMore) {
            if (ulStart == ulBefore) {
                Log(LOG_ERROR, 0, "CPLCComBase3: LoadSymbols() no progress browsing %s", item.name.c_str());
                bFailed = true;
                bMore = false;
                continue;
            }
            work.push_back(std::move(item));
        }
    }

    while (!expand.empty()) {
        V3SymbolRecord *pRec = expand.back();
        expand.pop_back();
        ExpandRecord(*pRec, true, [&](std::unique_ptr<V3SymbolRecord> el) {
            if (IsComplex(el->iTypeClass))
                expand.push_back(el.get());
            incoming.push_back(std::move(el));
        });
    }
    SortIn(incoming);

    if (bFailed) {
        Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC (browse failed)");
        Log(LOG_COM, 1, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    if (m_bDontLoadSymbolsFromPlc) {
        m_bSymbolsSkipped = true;
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() No Symbols loaded, because DontLoadSymbolsFromPlc is set");
    } else
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() %ld LeafNodes found", static_cast<long>(m_symbolTable.size()));
    return PLCCOM_OK;
}

bool CPLCComBase3::ExpandRecord(const V3SymbolRecord &rec, bool bLoad,
                                const std::function<void(std::unique_ptr<V3SymbolRecord>)> &take)
{
    V3TypeDesc *pDesc = nullptr;
    if (GetTypeDesc(rec.ulInterface, rec.ulTypeNode, &pDesc) != 0 || pDesc == nullptr)
        return false;
    if (rec.iTypeClass == kClassStruct) {
        for (const V3SymbolRecord &m : pDesc->members) {
            auto el = std::make_unique<V3SymbolRecord>();
            el->name = rec.name + "." + m.name;
            el->iTypeClass = m.iTypeClass;
            el->sAccess = m.sAccess;
            el->ulSize = m.ulSize;
            el->ulInterface = m.ulInterface;
            el->ulTypeNode = m.ulTypeNode;
            el->ulAttributes = rec.ulAttributes;
            el->ulRoot = rec.ulRoot;
            if (m_bClientAddressResolution) {
                el->ulAddressBase = rec.ulAddressBase;
                el->ulOffset = rec.ulOffset + m.ulOffset;
            }
            take(std::move(el));
        }
        return true;
    }
    if (rec.iTypeClass != kClassArray)
        return false;
    /* Copies: fetching the element may grow the cache. */
    RTS_I32 dims = pDesc->sDimensions;
    RTS_I32 b[3][2];
    memcpy(b, pDesc->bounds, sizeof(b));
    const RTS_UI64 ulElementNode = pDesc->ulElementTypeNode;
    V3TypeDesc *pElem = nullptr;
    if (GetTypeDesc(rec.ulInterface, ulElementNode, &pElem) != 0 || pElem == nullptr)
        return false;
    if (bLoad && (pElem->sTypeClass == kClassStruct ? m_bDontExpandComplexTypeArrays : m_bDontExpandSimpleTypeArrays))
        return true;
    if (dims < 1 || dims > 3)
        return true;
    RTS_UI64 ulCount = 1;
    for (RTS_I32 d = 0; d < 3; d++) {
        if (d >= dims)
            b[d][0] = b[d][1] = 0;
        if (b[d][1] < b[d][0]) {
            ulCount = 0;
            break;
        }
        ulCount *= static_cast<RTS_UI64>(static_cast<RTS_I64>(b[d][1]) - b[d][0] + 1);
        if (ulCount > kMaxElements)
            break;
    }
    if (ulCount > kMaxElements) {
        Log(LOG_ERROR, 0, "CPLCComBase3: %s has more than %lu elements, not expanded", rec.name.c_str(),
            static_cast<unsigned long>(kMaxElements));
        return true;
    }
    const RTS_I32 iClass = pElem->sTypeClass;
    const RTS_UI64 ulSize = (m_bClientAddressResolution && iClass == kClassStruct) ? pElem->ulMemorySize : pElem->ulSize;
    RTS_UI64 ulOffset = rec.ulOffset;
    char szName[kNameBuffer];
    for (RTS_I64 i1 = b[0][0]; i1 <= b[0][1]; i1++)
        for (RTS_I64 i2 = b[1][0]; i2 <= b[1][1]; i2++)
            for (RTS_I64 i3 = b[2][0]; i3 <= b[2][1]; i3++) {
                int n;
                if (dims == 1)
                    n = snprintf(szName, sizeof(szName), "%s[%ld]", rec.name.c_str(), static_cast<long>(i1));
                else if (dims == 2)
                    n = snprintf(szName, sizeof(szName), "%s[%ld,%ld]", rec.name.c_str(), static_cast<long>(i1),
                                 static_cast<long>(i2));
                else
                    n = snprintf(szName, sizeof(szName), "%s[%ld,%ld,%ld]", rec.name.c_str(), static_cast<long>(i1),
                                 static_cast<long>(i2), static_cast<long>(i3));
                if (n < 0 || static_cast<size_t>(n) >= sizeof(szName)) {
                    Log(LOG_ERROR, 0, "CPLCComBase3: element name longer than %u bytes, skipped: %.40s...",
                        static_cast<unsigned>(kNameBuffer), rec.name.c_str());
                    ulOffset += ulSize;
                    continue;
                }
                auto el = std::make_unique<V3SymbolRecord>();
                el->name = szName;
                el->iTypeClass = iClass;
                el->ulSize = ulSize;
                el->sAccess = rec.sAccess;
                el->ulInterface = rec.ulInterface;
                el->ulAttributes = rec.ulAttributes;
                el->ulTypeNode = ulElementNode;
                el->ulRoot = rec.ulRoot;
                if (m_bClientAddressResolution) {
                    el->ulAddressBase = rec.ulAddressBase;
                    el->ulOffset = ulOffset;
                }
                ulOffset += ulSize;
                take(std::move(el));
            }
    return true;
}



void CPLCComBase3::ReadLeaf(const ReplyTag3 &t, V3SymbolRecord &rec)
{
    m_types.ReadLeaf(t, rec);
}

long CPLCComBase3::GetTypeDesc(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, V3TypeDesc **ppTypeDesc)
{
    return m_types.Get(ulInterface, ulTypeNode, ppTypeDesc);
}

long CPLCComBase3::GetIecTypeDesc(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, RTS_I32 iTypeClass, RTS_UI64 ulSize,
                                  const char **ppszType, RTS_UI64 *pulTypeCode)
{
    return m_types.IecType(ulInterface, ulTypeNode, iTypeClass, ulSize, ppszType, pulTypeCode);
}

long CPLCComBase3::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    if (pulNumOfSymbols == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbols() Invalid Parameters, pulNumOfSymbols = 0x%p", static_cast<void *>(pulNumOfSymbols));
        return PLCCOM_FAILED;
    }
    if (m_symbolTable.empty() && !m_bSymbolsSkipped)
        LoadSymbols();
    if (m_bSymbolsSkipped) {
        m_publicSymbols.clear();
        if (ppSymbols != nullptr)
            *ppSymbols = nullptr;
        *pulNumOfSymbols = 0xFFFFFFFFu;
        Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() No Symbols loaded, because DontLoadSymbolsFromPlc is set");
        return PLCCOM_OK;
    }
    if (m_symbolTable.empty()) {
        Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS_READ;
    }
    if (m_publicSymbols.empty()) {
        m_publicSymbols.reserve(m_symbolTable.size());
        for (const auto &rec : m_symbolTable) {
            SymbolEntry e;
            SymbolEntryInit(&e);
            e.pszName = rec->name.data();
            const char *pszType = nullptr;
            GetIecTypeDesc(rec->ulInterface, rec->ulTypeNode, rec->iTypeClass, rec->ulSize, &pszType, &e.ulTypeId);
            e.pszType = const_cast<char *>(pszType);
            e.ulSize = rec->ulSize;
            e.cAccess = AccessChar(rec->sAccess);
            e.usArea = 0;
            e.ulOffset = 0;
            e.bySwapSize = 0;
            m_publicSymbols.push_back(e);
        }
    }
    if (ppSymbols != nullptr)
        *ppSymbols = m_publicSymbols.data();
    *pulNumOfSymbols = m_publicSymbols.size();
    Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() %ld Symbols available", static_cast<long>(m_publicSymbols.size()));
    return PLCCOM_OK;
}

long CPLCComBase3::DeleteSymbols()
{
    m_expansions.clear();
    m_publicSymbols.clear();
    m_symbolTable.clear();
    m_types.Clear();
    m_roots.clear();
    m_bSymbolsSkipped = false;
    Log(LOG_COM, 0, "CPLCComBase3: <-DeleteSymbols()");
    return PLCCOM_OK;
}

V3SymbolRecord *CPLCComBase3::FindRecord(const std::string &name)
{
    auto pos = std::lower_bound(m_symbolTable.begin(), m_symbolTable.end(), name,
                                [](const std::unique_ptr<V3SymbolRecord> &a, const std::string &n) {
                                    return StrCmpNoCase(a->name.c_str(), n.c_str()) < 0;
                                });
    if (pos != m_symbolTable.end() && StrCmpNoCase((*pos)->name.c_str(), name.c_str()) == 0)
        return pos->get();
    return nullptr;
}

V3SymbolRecord *CPLCComBase3::FindPrefix(const std::string &name, size_t *pCut)
{
    *pCut = name.size();
    V3SymbolRecord *pRec = FindRecord(name);
    if (pRec != nullptr || (!m_bDontExpandSimpleTypeArrays && !m_bDontExpandComplexTypeArrays))
        return pRec;
    std::string prefix = name;
    for (;;) {
        const size_t dot = prefix.rfind('.');
        if (dot == std::string::npos)
            return nullptr;
        const size_t bracket = prefix.rfind('[');
        const size_t cut = (bracket != std::string::npos && bracket > dot) ? bracket : dot;
        prefix.resize(cut);
        pRec = FindRecord(prefix);
        if (pRec != nullptr) {
            *pCut = cut;
            return pRec;
        }
    }
}

long CPLCComBase3::GetSymbol(const char *pszName, SymbolEntry *pSymbol)
{
    if (pSymbol == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    SymbolEntryInit(pSymbol);
    memset(pSymbol, 0, sizeof(*pSymbol));
    if (pszName == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    auto pos = std::lower_bound(m_publicSymbols.begin(), m_publicSymbols.end(), pszName,
                                [](const SymbolEntry &e, const char *n) { return StrCmpNoCase(e.pszName, n) < 0; });
    if (pos != m_publicSymbols.end() && StrCmpNoCase(pos->pszName, pszName) == 0) {
        *pSymbol = *pos;
        return PLCCOM_OK;
    }
    const std::string name = pszName;
    size_t cut = 0;
    V3SymbolRecord *pRec = FindPrefix(name, &cut);
    if (pRec == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbol() %s unknown", pszName);
        return PLCCOM_NOT_SUPPORTED;
    }
    Log(LOG_COM, 0, "CPLCComBase3: GetSymbol() %s from %s", pszName, pRec->name.c_str());
    RTS_UI64 ulNode = pRec->ulTypeNode;
    const char *p = pszName + cut;
    while (strlen(p) > 1) {
        V3TypeDesc *pDesc = nullptr;
        if (GetTypeDesc(pRec->ulInterface, ulNode, &pDesc) != 0 || pDesc == nullptr)
            return PLCCOM_NOT_SUPPORTED;
        if (pDesc->sTypeClass == kClassArray && *p == '[') {
            const char *close = strchr(p, ']');
            if (close == nullptr || close - p - 1 > 99) {
                if (close != nullptr)
                    Log(LOG_ERROR, 0, "CPLCComBase3: GetSymbol() index text of %s longer than 99 characters", pszName);
                return PLCCOM_NOT_SUPPORTED;
            }
            char szIndex[100];
            memcpy(szIndex, p + 1, static_cast<size_t>(close - p - 1));
            szIndex[close - p - 1] = '\0';
            RTS_I32 d = 0;
            char *pNext = szIndex;
            for (;;) {
                if (d >= pDesc->sDimensions)
                    return PLCCOM_NOT_SUPPORTED;
                char *pEnd = nullptr;
                const long v = strtol(pNext, &pEnd, 10);
                if (pEnd == pNext || v < pDesc->bounds[d][0] || v > pDesc->bounds[d][1])
                    return PLCCOM_NOT_SUPPORTED;
                d++;
                while (*pEnd == ' ')
                    pEnd++;
                if (*pEnd == '\0')
                    break;
                if (*pEnd != ',')
                    return PLCCOM_NOT_SUPPORTED;
                pNext = pEnd + 1;
            }
            ulNode = pDesc->ulElementTypeNode;
            p = close + 1;
        } else if (pDesc->sTypeClass == kClassStruct && *p == '.') {
            const size_t len = strcspn(p + 1, ".[");
            const V3SymbolRecord *pMember = nullptr;
            for (const V3SymbolRecord &m : pDesc->members)
                if (m.name.size() == len && strncasecmp(m.name.c_str(), p + 1, len) == 0) {
                    pMember = &m;
                    break;
                }
            if (pMember == nullptr)
                return PLCCOM_NOT_SUPPORTED;
            ulNode = pMember->ulTypeNode;
            p += 1 + len;
        } else
            return PLCCOM_NOT_SUPPORTED;
    }
    if (*p != '\0')
        return PLCCOM_NOT_SUPPORTED;
    V3TypeDesc *pFinal = nullptr;
    if (GetTypeDesc(pRec->ulInterface, ulNode, &pFinal) != 0 || pFinal == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    const RTS_I32 iClass = pFinal->sTypeClass;
    const RTS_UI64 ulSize = pFinal->ulSize;
    const char *pszType = nullptr;
    RTS_UI64 ulCode = 0;
    GetIecTypeDesc(pRec->ulInterface, ulNode, iClass, ulSize, &pszType, &ulCode);
    pSymbol->pszName = const_cast<char *>(pszName);
    pSymbol->ulSize = ulSize;
    pSymbol->pszType = const_cast<char *>(pszType);
    pSymbol->ulTypeId = ulCode;
    pSymbol->cAccess = AccessChar(pRec->sAccess);
    return PLCCOM_OK;
}

long CPLCComBase3::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    if (ulIndex >= m_publicSymbols.size() || pszBuffer == nullptr || lLength <= 0) {
        Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbolAddress() Invalid parameter");
        return PLCCOM_INVALID_PARAMETER;
    }
    memset(pszBuffer, 0, static_cast<size_t>(lLength));
    const V3SymbolRecord *pRec = ulIndex < m_symbolTable.size() ? m_symbolTable[ulIndex].get() : nullptr;
    if (pRec == nullptr || (pRec->ulAttributes & 1u) == 0)
        return PLCCOM_OK;
    if (ExchangeService(kGroupSymbols, 10, [&](BTAG_WRITER *w) { return PutString(w, 0x21, pRec->name.c_str(), BTAG_ALIGN_4); }) != 0)
        return PLCCOM_OK;
    WalkReply([&](const ReplyTag3 &t) {
        if (t.ulParent != kTop || t.bNested || t.ulTag != 0x3B || t.ulSize < 2)
            return;
        size_t n = std::min<size_t>(ReadU16(t) + 1u, static_cast<size_t>(lLength));
        n = std::min<size_t>(n, t.ulSize - 2 + 1);
        memcpy(pszBuffer, t.pData + 2, n - 1);
        pszBuffer[n - 1] = '\0';
        pszBuffer[lLength - 1] = '\0';
    });
    return PLCCOM_OK;
}
