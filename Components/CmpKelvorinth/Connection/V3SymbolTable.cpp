// V3 symbol table (group 9): depth-first browse, arrays and structures expanded, one table sorted by name.
#include "V3SymbolTable.h"
#include "V3ServiceLink.h"
#include "V3TypeDescriptions.h"
#include "LogClasses.h"
#include "PlcComResults.h"
#include "PlcConfig.h"
#include "SymbolOrder.h"
#include "TypeTable.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace {

constexpr RTS_UI16 kGroupSymbols = 9;
/* The roots request, whose reply also names the symbol set (with its result in tag 0x14). */
constexpr RTS_UI16 kServiceRoots = 7;
constexpr RTS_UI32 kTagRootsResult = 0x14;
constexpr RTS_UI32 kTagSymbolSetId = 0x3A;
using namespace v3svc;
// Sent as root handle for a root whose name came without a handle; it is also the default of
// V3SymbolRecord::ulRoot.
constexpr RTS_UI32 kNoRoot = 0xFFFFFFFFu;
// Result of a browse reply that holds only part of a node's entries; Load then asks the same node
// again from the next entry.
constexpr RTS_UI16 kMoreEntries = 27;
constexpr RTS_I32 kClassArray = 26;
constexpr RTS_I32 kClassStruct = 28;
/* Arrays larger than this stay unexpanded: their element count comes from the controller. */
constexpr RTS_UI64 kMaxElements = 1000000;
constexpr size_t kNameBuffer = 1024;
constexpr RTS_UI64 kExpansionCapacity = 100;

// One tree node still to be browsed: its full dotted path and the root handle it inherits from its
// parent.
struct BrowseItem {
    std::string name;
    RTS_UI32 ulRoot;
};

// Values other than 1, 2 and 3 give 'n', so an unknown access code never reads as accessible.
RTS_UI8 AccessChar(RTS_I16 sAccess)
{
    return sAccess == 1 ? 'r' : sAccess == 2 ? 'w' : sAccess == 3 ? 'b' : 'n';
}

bool IsComplex(RTS_I32 iClass) { return iClass == kClassArray || iClass == kClassStruct; }

// The copy is a raw array because its ownership passes to an entry of CSymbolList; as long as
// Build has not taken it, the caller must delete[] it.
char *TakeName(const std::string &name)
{
    char *p = new char[name.size() + 1];
    memcpy(p, name.c_str(), name.size() + 1);
    return p;
}

} // namespace

// Writes one tag holding a 2-byte length, the text with its terminator and fill bytes. The length
// counts the terminator, so "Main" is sent with length 5. Names that do not fit the 16-bit length
// are refused before anything is written, and after the first writer error the remaining steps are
// skipped.
RTS_RESULT V3SymbolTable::PutCountedName(const V3ServiceLink &link, BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz)
{
    const size_t n = strlen(psz) + 1;
    if (n > 0xFFFF)
        return ERR_PARAMETER;
    // The length goes out as a blob, that is as raw bytes, so it has to be brought into the
    // controller's byte order here.
    const RTS_UI16 len = link.Swapped() ? __builtin_bswap16(static_cast<RTS_UI16>(n)) : static_cast<RTS_UI16>(n);
    RTS_RESULT r = BTagWriterStartTag(w, ulTag, BTAG_ALIGN_4_OFFSET_2, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(w, &len, 2);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(w, psz, static_cast<RTS_UI32>(n));
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, ulTag);
    return r;
}

// Merges the incoming records into m_table and leaves incoming empty. m_table must already be in
// StrCmpNoCase order, and stays so, because FindRecord searches it by bisection. Only the owning
// pointers move, so the addresses of the records do not change.
void V3SymbolTable::SortIn(std::vector<std::unique_ptr<V3SymbolRecord>> &incoming)
{
    /* Equal names: the one inserted later goes first, also before a record already in the table.
       Sorted once, then merged with the new ones first, gives the order of one insertion per
       record in n log n. */
    std::vector<RTS_UI32> order(incoming.size());
    // The start order is reversed and ties prefer the higher index: for "a.X" at 0 and "A.x" at 1,
    // the result is 1, 0.
    for (size_t i = 0; i < incoming.size(); i++)
        order[i] = static_cast<RTS_UI32>(incoming.size() - 1 - i);
    SortByNameNoCase(order, incoming.size(), [&](size_t i) { return incoming[i]->name.c_str(); },
                     [](RTS_UI32 a, RTS_UI32 b) { return a > b; });
    std::vector<std::unique_ptr<V3SymbolRecord>> sorted;
    sorted.reserve(incoming.size() + m_table.size());
    for (RTS_UI32 i : order)
        sorted.push_back(std::move(incoming[i]));
    incoming.clear();
    if (m_table.empty()) {
        m_table = std::move(sorted);
        return;
    }
    std::vector<std::unique_ptr<V3SymbolRecord>> merged;
    merged.reserve(sorted.size() + m_table.size());
    // On equal names std::merge takes from the first range, so the new records have to be the
    // first range to land before the old ones.
    std::merge(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()),
               std::make_move_iterator(m_table.begin()), std::make_move_iterator(m_table.end()),
               std::back_inserter(merged), [](const std::unique_ptr<V3SymbolRecord> &a, const std::unique_ptr<V3SymbolRecord> &b) {
                   return StrCmpNoCase(a->name.c_str(), b->name.c_str()) < 0;
               });
    m_table = std::move(merged);
}

// Works in four steps: ask for the roots, browse the nodes depth-first, expand arrays and
// structures, sort the result into m_table. A failed node does not stop the browse; it only makes
// the final result PLCCOM_FAILED. Records and roots are added to what is there, so Delete has to
// come first when the symbols are to be read afresh.
long V3SymbolTable::Load()
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->LoadSymbols()");
    m_types.PrepareTexts();
    bool bFailed = false;
    std::vector<std::unique_ptr<V3SymbolRecord>> incoming;
    std::vector<BrowseItem> work;
    long r = m_link.Exchange(kGroupSymbols, 7, [&](BTAG_WRITER *w) {
        if (m_deviceNameInProject.empty())
            return static_cast<RTS_RESULT>(ERR_OK);
        return V3ServiceLink::PutString(w, 0x3C, m_deviceNameInProject.c_str(), BTAG_ALIGN_4_OFFSET_2);
    });
    size_t nRoots = 0;
    if (r != 0)
        bFailed = true;
    else
        m_link.Walk([&](const ReplyTag3 &t) {
            // Only tags at the top level of the reply count; the same tag number deeper down could
            // mean something else.
            if (t.ulParent != kTop || t.bNested)
                return;
            if (t.ulTag == 0x14 && t.ulSize >= 2 && m_link.ReadU16(t) != 0)
                bFailed = true;
            else if (t.ulTag == 0x30 && t.ulSize >= 2) {
                // The payload is a 2-byte length followed by the name. The root starts without a
                // handle; the 0x38 tag that follows it supplies one.
                work.push_back({V3TypeDescriptions::TagName(t, m_link.ReadU16(t), 2), kNoRoot});
                nRoots++;
            } else if (t.ulTag == 0x38 && t.ulSize >= 20) {
                V3RootInfo root;
                // The 20 bytes are a 4-byte handle and the 16 bytes kept in root.info.
                root.ulHandle = m_link.ReadU32(t);
                memcpy(root.info, t.pData + 4, sizeof(root.info));
                // The handle belongs to the root name read last, and only if that name has none
                // yet. After the first name nRoots is 1 and m_roots is empty, so the handle is
                // assigned; a second 0x38 without a new name finds 1 < 1 false and is only
                // recorded.
                if (m_roots.size() < nRoots && !work.empty())
                    work.back().ulRoot = static_cast<RTS_UI32>(root.ulHandle);
                m_roots.push_back(root);
            } else if (t.ulTag == 0x3A && t.ulSize >= 4)
                m_ulSymbolSetId = m_link.ReadU32(t);
        });
    // This also covers a failed roots request, since the reply is then not walked and no root is
    // queued.
    if (work.empty()) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC");
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: LoadSymbols() %ld RootNodes found", static_cast<long>(work.size()));
    // Clearing the list only now means the roots and the symbol set id are still read, while the
    // browse and expansion loops below have nothing to do.
    if (m_bDontLoad)
        work.clear();

    // Plain pointers to records owned by incoming. They stay valid when incoming grows, because
    // the vector moves its unique_ptrs and not the records.
    std::vector<V3SymbolRecord *> expand;
    RTS_UI32 ulStart = 0;
    bool bMore = false;
    while (!work.empty()) {
        // The item is moved out of the list because the reply callback pushes children to work,
        // which could invalidate a reference into it.
        BrowseItem item = std::move(work.back());
        work.pop_back();
        // bMore from the previous round means that its node was put back on top, so this is the
        // same node and ulStart goes on counting. Otherwise a new node begins at entry 0.
        if (!bMore)
            ulStart = 0;
        bMore = false;
        r = m_link.Exchange(kGroupSymbols, 8, [&](BTAG_WRITER *w) {
            RTS_RESULT x = m_link.PutU32(w, 0x40, m_bClientAddressResolution ? 3 : 2);
            if (x == ERR_OK)
                x = m_link.PutU32(w, 0x39, item.ulRoot);
            // Index of the first entry wanted. Child nodes and leaves count alike: after 40 nodes
            // and 60 leaves with result 27, the next request starts at 100.
            if (x == ERR_OK)
                x = m_link.PutU32(w, 0x32, ulStart);
            if (x == ERR_OK)
                x = PutCountedName(m_link, w, 0x30, item.name.c_str());
            return x;
        });
        if (r != 0) {
            bFailed = true;
            continue;
        }
        const RTS_UI32 ulBefore = ulStart;
        // The tags 0x1F and 0x44 carry no name; they belong to the leaf read before them in the
        // same reply, and are ignored when there is none.
        V3SymbolRecord *pLast = nullptr;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.bNested)
                return;
            if (t.ulTag == 0x14 && t.ulSize >= 2)
                bMore = m_link.ReadU16(t) == kMoreEntries;
            else if (t.ulTag == 0x30 && t.ulSize >= 2) {
                std::string child = V3TypeDescriptions::TagName(t, m_link.ReadU16(t), 2);
                work.push_back({item.name + "." + child, item.ulRoot});
                ulStart++;
            } else if (t.ulTag == 0x31 && t.ulSize >= 14) {
                auto rec = std::make_unique<V3SymbolRecord>();
                m_types.ReadLeaf(t, *rec);
                // ReadLeaf leaves the leaf's own name in the record; the path of the browsed node
                // is put in front, so a name in the table contains at least one dot.
                rec->name = item.name + "." + rec->name;
                rec->ulRoot = item.ulRoot;
                pLast = rec.get();
                if (IsComplex(rec->iTypeClass))
                    expand.push_back(pLast);
                incoming.push_back(std::move(rec));
                ulStart++;
            } else if (t.ulTag == 0x1F && t.ulSize >= 4 && pLast != nullptr) {
                // The address is that of the record itself, so its offset starts at 0;
                // ExpandRecord adds the offsets of members and elements to it.
                pLast->ulAddressBase = m_link.ReadU32(t);
                pLast->ulOffset = 0;
            } else if (t.ulTag == 0x44 && t.ulSize >= 4 && pLast != nullptr)
                pLast->ulAttributes = m_link.ReadU32(t);
        });
        if (bMore) {
            // A reply that announces more but brings no entry would make the same request repeat
            // forever. The node is given up and the browse goes on with the others.
            if (ulStart == ulBefore) {
                m_link.Log(LOG_ERROR, 0, "CPLCComBase3: LoadSymbols() no progress browsing %s", item.name.c_str());
                bFailed = true;
                bMore = false;
                continue;
            }
            // Pushed after the children just received, so the node lies on top and is finished
            // before any of them is browsed.
            work.push_back(std::move(item));
        }
    }

    // ExpandRecord goes down one level only; arrays and structures among its results are queued
    // here until none is left. The pointer is taken before the element moves into incoming, which
    // leaves the record at its address. A record whose type cannot be read simply stays
    // unexpanded.
    while (!expand.empty()) {
        V3SymbolRecord *pRec = expand.back();
        expand.pop_back();
        ExpandRecord(*pRec, true, [&](std::unique_ptr<V3SymbolRecord> el) {
            if (IsComplex(el->iTypeClass))
                expand.push_back(el.get());
            incoming.push_back(std::move(el));
        });
    }
    // Runs before the failure check, so the records read so far are in the table even when the
    // result is PLCCOM_FAILED.
    SortIn(incoming);

    if (bFailed) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC (browse failed)");
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    if (m_bDontLoad) {
        // Lets GetSymbols tell a deliberately empty table from one not loaded yet, so it does not
        // load again.
        m_bSkipped = true;
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() No Symbols loaded, because DontLoadSymbolsFromPlc is set");
    } else
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() %ld LeafNodes found", static_cast<long>(m_table.size()));
    return PLCCOM_OK;
}

// Builds the direct members or elements of one record and hands each to take, which becomes its
// owner; going deeper is up to the caller. With bLoad the settings against expanding arrays apply,
// without it they are ignored. False means that a type description was not available or the record
// is neither array nor structure; true can also mean that an array was left unexpanded.
bool V3SymbolTable::ExpandRecord(const V3SymbolRecord &rec, bool bLoad,
                                const std::function<void(std::unique_ptr<V3SymbolRecord>)> &take)
{
    V3TypeDesc *pDesc = nullptr;
    if (m_types.Get(rec.ulInterface, rec.ulTypeNode, &pDesc) != 0 || pDesc == nullptr)
        return false;
    if (rec.iTypeClass == kClassStruct) {
        for (const V3SymbolRecord &m : pDesc->members) {
            auto el = std::make_unique<V3SymbolRecord>();
            // Type, size and access come from the member; attributes and root are inherited from
            // the structure.
            el->name = rec.name + "." + m.name;
            el->iTypeClass = m.iTypeClass;
            el->sAccess = m.sAccess;
            el->ulSize = m.ulSize;
            el->ulInterface = m.ulInterface;
            el->ulTypeNode = m.ulTypeNode;
            el->ulAttributes = rec.ulAttributes;
            el->ulRoot = rec.ulRoot;
            // The base address stays that of the outermost record and only the offset grows: a
            // structure at offset 16 with a member at 4 gives 20.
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
    if (m_types.Get(rec.ulInterface, ulElementNode, &pElem) != 0 || pElem == nullptr)
        return false;
    // The element type decides which setting applies: structures follow the one for complex
    // arrays, anything else, arrays of arrays included, the one for simple arrays.
    if (bLoad && (pElem->sTypeClass == kClassStruct ? m_bDontExpandComplexArrays : m_bDontExpandSimpleArrays))
        return true;
    // The bounds have room for three dimensions, so other counts are not used as an index into
    // them.
    if (dims < 1 || dims > 3)
        return true;
    RTS_UI64 ulCount = 1;
    // Unused dimensions become 0..0, so the three nested loops below serve every case. For [1..3,
    // 0..4] the count is 3 * 5 * 1 = 15.
    for (RTS_I32 d = 0; d < 3; d++) {
        if (d >= dims)
            b[d][0] = b[d][1] = 0;
        if (b[d][1] < b[d][0]) {
            ulCount = 0;
            break;
        }
        // The subtraction is done in 64 bits, as the full 32-bit range would overflow. Checking
        // the limit after each dimension keeps the product in range: at most 1000000 * 2^32, far
        // below 2^64.
        ulCount *= static_cast<RTS_UI64>(static_cast<RTS_I64>(b[d][1]) - b[d][0] + 1);
        if (ulCount > kMaxElements)
            break;
    }
    if (ulCount > kMaxElements) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: %s has more than %lu elements, not expanded", rec.name.c_str(),
            static_cast<unsigned long>(kMaxElements));
        return true;
    }
    const RTS_I32 iClass = pElem->sTypeClass;
    // This is both the size given to each element and the step from one element to the next, so
    // with client address resolution structures use their size in memory.
    const RTS_UI64 ulSize = (m_bClientAddressResolution && iClass == kClassStruct) ? pElem->ulMemorySize : pElem->ulSize;
    RTS_UI64 ulOffset = rec.ulOffset;
    char szName[kNameBuffer];
    // The last index runs fastest, as the offsets require: in [0..1, 0..2] with 4-byte elements,
    // [1,0] is the fourth and lies at +12. The 64-bit counters let a loop end even when the upper
    // bound is the largest 32-bit value.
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
                    m_link.Log(LOG_ERROR, 0, "CPLCComBase3: element name longer than %u bytes, skipped: %.40s...",
                        static_cast<unsigned>(kNameBuffer), rec.name.c_str());
                    // The skipped element still takes up its place; without this step the elements
                    // after it would get wrong offsets.
                    ulOffset += ulSize;
                    continue;
                }
                auto el = std::make_unique<V3SymbolRecord>();
                el->name = szName;
                el->iTypeClass = iClass;
                el->ulSize = ulSize;
                // An element has no access of its own, so it takes that of the array.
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


// Loads on first use and shows the table as an array of SymbolEntry. The array belongs to this
// object and is valid until Delete. ppSymbols may be null when only the count is wanted.
long V3SymbolTable::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols, const std::function<long()> &load)
{
    if (pulNumOfSymbols == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbols() Invalid Parameters, pulNumOfSymbols = 0x%p", static_cast<void *>(pulNumOfSymbols));
        return PLCCOM_FAILED;
    }
    // The result of load is not looked at; what counts below is whether the table has records or
    // the load was skipped.
    if (m_table.empty() && !m_bSkipped)
        load();
    // A skipped load is a success with a null array and the count 0xFFFFFFFF, so a caller must
    // check for that value before using the count.
    if (m_bSkipped) {
        m_public.clear();
        if (ppSymbols != nullptr)
            *ppSymbols = nullptr;
        *pulNumOfSymbols = 0xFFFFFFFFu;
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() No Symbols loaded, because DontLoadSymbolsFromPlc is set");
        return PLCCOM_OK;
    }
    if (m_table.empty()) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS_READ;
    }
    // Built once and then reused. Entry i describes m_table[i]; GetSymbolAddress relies on this
    // shared index and GetSymbol on the shared order.
    if (m_public.empty()) {
        m_public.reserve(m_table.size());
        for (const auto &rec : m_table) {
            SymbolEntry e;
            SymbolEntryInit(&e);
            // The name is borrowed from the record and not copied, so the entry must not outlive
            // m_table.
            e.pszName = rec->name.data();
            const char *pszType = nullptr;
            m_types.IecType(rec->ulInterface, rec->ulTypeNode, rec->iTypeClass, rec->ulSize, &pszType, &e.ulTypeId);
            e.pszType = const_cast<char *>(pszType);
            e.ulSize = rec->ulSize;
            e.cAccess = AccessChar(rec->sAccess);
            e.usArea = 0;
            e.ulOffset = 0;
            e.bySwapSize = 0;
            m_public.push_back(e);
        }
    }
    if (ppSymbols != nullptr)
        *ppSymbols = m_public.data();
    *pulNumOfSymbols = m_public.size();
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() %ld Symbols available", static_cast<long>(m_public.size()));
    return PLCCOM_OK;
}

// Makes the arrays handed out by GetSymbols and Expand invalid. They go first because their
// entries point to names and type texts held elsewhere. The symbol set id is kept, so CheckSetId
// can still compare against it.
long V3SymbolTable::Delete()
{
    m_expansions.clear();
    m_public.clear();
    m_table.clear();
    m_types.Clear();
    m_roots.clear();
    m_bSkipped = false;
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-DeleteSymbols()");
    return PLCCOM_OK;
}

// Bisection without regard to case, so m_table must be in the order SortIn gives it. Of several
// equal names the first is returned, which is the one inserted last. The record stays owned by the
// table.
V3SymbolRecord *V3SymbolTable::FindRecord(const std::string &name)
{
    auto pos = std::lower_bound(m_table.begin(), m_table.end(), name,
                                [](const std::unique_ptr<V3SymbolRecord> &a, const std::string &n) {
                                    return StrCmpNoCase(a->name.c_str(), n.c_str()) < 0;
                                });
    if (pos != m_table.end() && StrCmpNoCase((*pos)->name.c_str(), name.c_str()) == 0)
        return pos->get();
    return nullptr;
}

// Finds the record for a name or, when a setting keeps arrays unexpanded, for its longest known
// prefix; pCut receives the position where the unresolved rest begins. With "App.G.arr[3].x" the
// search tries "App.G.arr[3]", then "App.G.arr"; if that is found, the cut is 9 and the rest is
// "[3].x".
V3SymbolRecord *V3SymbolTable::FindPrefix(const std::string &name, size_t *pCut)
{
    *pCut = name.size();
    V3SymbolRecord *pRec = FindRecord(name);
    if (pRec != nullptr || (!m_bDontExpandSimpleArrays && !m_bDontExpandComplexArrays))
        return pRec;
    std::string prefix = name;
    for (;;) {
        const size_t dot = prefix.rfind('.');
        // Names in the table contain a dot, so a prefix without one cannot be there and the search
        // ends.
        if (dot == std::string::npos)
            return nullptr;
        const size_t bracket = prefix.rfind('[');
        // Cuts at the last separator, whichever kind it is, so one index or one member is removed
        // per round.
        const size_t cut = (bracket != std::string::npos && bracket > dot) ? bracket : dot;
        prefix.resize(cut);
        pRec = FindRecord(prefix);
        if (pRec != nullptr) {
            *pCut = cut;
            return pRec;
        }
    }
}

// Looks in the array of GetSymbols first, then in the table, and resolves what is left of the name
// through the type descriptions. This way elements of unexpanded arrays are found too. The output
// is zeroed before the search, so a failure leaves no old content in it.
long V3SymbolTable::GetSymbol(const char *pszName, SymbolEntry *pSymbol)
{
    if (pSymbol == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    SymbolEntryInit(pSymbol);
    memset(pSymbol, 0, sizeof(*pSymbol));
    if (pszName == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    // Before GetSymbols has run this array is empty and the search falls through to the table.
    auto pos = std::lower_bound(m_public.begin(), m_public.end(), pszName,
                                [](const SymbolEntry &e, const char *n) { return StrCmpNoCase(e.pszName, n) < 0; });
    if (pos != m_public.end() && StrCmpNoCase(pos->pszName, pszName) == 0) {
        *pSymbol = *pos;
        return PLCCOM_OK;
    }
    const std::string name = pszName;
    size_t cut = 0;
    V3SymbolRecord *pRec = FindPrefix(name, &cut);
    if (pRec == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbol() %s unknown", pszName);
        return PLCCOM_NOT_SUPPORTED;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: GetSymbol() %s from %s", pszName, pRec->name.c_str());
    RTS_UI64 ulNode = pRec->ulTypeNode;
    const char *p = pszName + cut;
    // A step needs a separator and at least one character after it. With a fully matched name the
    // rest is empty and the loop does not run; a lone trailing "." or "[" ends it and is refused
    // below.
    while (strlen(p) > 1) {
        V3TypeDesc *pDesc = nullptr;
        if (m_types.Get(pRec->ulInterface, ulNode, &pDesc) != 0 || pDesc == nullptr)
            return PLCCOM_NOT_SUPPORTED;
        if (pDesc->sTypeClass == kClassArray && *p == '[') {
            const char *close = strchr(p, ']');
            // 99 characters and the terminator just fill szIndex.
            if (close == nullptr || close - p - 1 > 99) {
                if (close != nullptr)
                    m_link.Log(LOG_ERROR, 0, "CPLCComBase3: GetSymbol() index text of %s longer than 99 characters", pszName);
                return PLCCOM_NOT_SUPPORTED;
            }
            char szIndex[100];
            memcpy(szIndex, p + 1, static_cast<size_t>(close - p - 1));
            szIndex[close - p - 1] = '\0';
            RTS_I32 d = 0;
            char *pNext = szIndex;
            // Reads one index per round and checks it against the bounds of its dimension. For
            // "2,5" with bounds 0..3 and 1..8, the first round reads 2 and stops at the comma, the
            // second reads 5 and ends at the terminator. More indices than dimensions are refused.
            for (;;) {
                if (d >= pDesc->sDimensions)
                    return PLCCOM_NOT_SUPPORTED;
                char *pEnd = nullptr;
                const long v = strtol(pNext, &pEnd, 10);
                if (pEnd == pNext || v < pDesc->bounds[d][0] || v > pDesc->bounds[d][1])
                    return PLCCOM_NOT_SUPPORTED;
                d++;
                // strtol skips blanks before a number but not after it, so "1 , 2" needs this.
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
            // The member name ends at the next separator: for ".pos[2]" the length is 3 and "[2]"
            // is left for the next round.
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
    if (m_types.Get(pRec->ulInterface, ulNode, &pFinal) != 0 || pFinal == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    const RTS_I32 iClass = pFinal->sTypeClass;
    const RTS_UI64 ulSize = pFinal->ulSize;
    const char *pszType = nullptr;
    RTS_UI64 ulCode = 0;
    m_types.IecType(pRec->ulInterface, ulNode, iClass, ulSize, &pszType, &ulCode);
    // This is the caller's own pointer, so the entry is valid only as long as that text; an entry
    // copied from m_public points into the table instead.
    pSymbol->pszName = const_cast<char *>(pszName);
    pSymbol->ulSize = ulSize;
    pSymbol->pszType = const_cast<char *>(pszType);
    pSymbol->ulTypeId = ulCode;
    // Access is that of the record found in the table, also when the name led to a member or
    // element below it.
    pSymbol->cAccess = AccessChar(pRec->sAccess);
    return PLCCOM_OK;
}

// ulIndex is a position in the array of GetSymbols, which therefore has to be called first. Beyond
// invalid parameters the result is PLCCOM_OK, and an empty buffer tells that no address text was
// obtained.
long V3SymbolTable::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    if (ulIndex >= m_public.size() || pszBuffer == nullptr || lLength <= 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-GetSymbolAddress() Invalid parameter");
        return PLCCOM_INVALID_PARAMETER;
    }
    memset(pszBuffer, 0, static_cast<size_t>(lLength));
    const V3SymbolRecord *pRec = ulIndex < m_table.size() ? m_table[ulIndex].get() : nullptr;
    // Only symbols with attribute bit 0 set are asked for; for others the zeroed buffer is the
    // answer.
    if (pRec == nullptr || (pRec->ulAttributes & 1u) == 0)
        return PLCCOM_OK;
    if (m_link.Exchange(kGroupSymbols, 10, [&](BTAG_WRITER *w) { return V3ServiceLink::PutString(w, 0x21, pRec->name.c_str(), BTAG_ALIGN_4); }) != 0)
        return PLCCOM_OK;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent != kTop || t.bNested || t.ulTag != 0x3B || t.ulSize < 2)
            return;
        // n counts the bytes with the terminator and is limited by the announced length, the
        // buffer and the bytes really in the tag. A 12-character text in a buffer of 10 gives
        // min(13, 10) = 10: 9 characters and the terminator.
        size_t n = std::min<size_t>(m_link.ReadU16(t) + 1u, static_cast<size_t>(lLength));
        n = std::min<size_t>(n, t.ulSize - 2 + 1);
        memcpy(pszBuffer, t.pData + 2, n - 1);
        pszBuffer[n - 1] = '\0';
        pszBuffer[lLength - 1] = '\0';
    });
    return PLCCOM_OK;
}

/* ---- expanded lists ---- */

RTS_I32 CSymbolList::Build(SymbolBrowseNode *pNode)
{
    if (pNode == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    if (m_ulCount >= m_ulCapacity) {
        // Grows by the step, or by 1 when the step is 0, so there is room for at least one more
        // entry.
        RTS_UI64 cap = m_ulCapacity + (m_ulStep != 0 ? m_ulStep : 1);
        SymbolEntry *p = new (std::nothrow) SymbolEntry[cap]();
        if (p == nullptr)
            return PLCCOM_NO_MEMORY; /* the old array stays */
        // Entries are copied flat, so the name pointers carry over to the new array.
        if (m_ulCount != 0)
            memcpy(p, m_pEntries, m_ulCount * sizeof(SymbolEntry));
        delete[] m_pEntries;
        m_pEntries = p;
        m_ulCapacity = cap;
    }
    SymbolEntry *e = &m_pEntries[m_ulCount];
    memset(e, 0, sizeof(*e));
    e->pszName = pNode->pszName;
    // The entry now owns the name; clearing the node's pointer prevents a second release. On the
    // error returns above the node still owns it.
    pNode->pszName = nullptr;
    e->ulSize = pNode->ulSize;
    const char *pszType = "NONE";
    e->ulTypeId = IEC_TYPE_NONE;
    if (m_pTypes != nullptr)
        m_pTypes->IecType(pNode->ulTypeParam1, pNode->ulTypeParam2, pNode->iTypeClass, pNode->ulSize, &pszType,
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

// Lists the levels below a symbol, whatever the settings for arrays say. The array handed out
// belongs to this object until ReleaseExpanded or Delete.
long V3SymbolTable::Expand(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->ExpandSymbol()");
    if (pszName == nullptr || ppElements == nullptr || pulCount == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-ExpandSymbol() Invalid parameter");
        return PLCCOM_INVALID_PARAMETER;
    }
    size_t cut = 0;
    const V3SymbolRecord *pRec = FindPrefix(pszName, &cut);
    if (pRec == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-ExpandSymbol() %s unknown", pszName);
        return PLCCOM_UNKNOWN_TYPE;
    }
    auto list = std::make_unique<CSymbolList>(kExpansionCapacity, &m_types);
    std::vector<std::unique_ptr<V3SymbolRecord>> stack;
    // Works on a copy, so the record in the table is not touched and the stack can own what it
    // holds.
    stack.push_back(std::make_unique<V3SymbolRecord>(*pRec));
    bool bFailed = false;
    while (!stack.empty() && !bFailed) {
        std::unique_ptr<V3SymbolRecord> rec = std::move(stack.back());
        stack.pop_back();
        const bool bArray = rec->iTypeClass == kClassArray;
        ExpandRecord(*rec, false, [&](std::unique_ptr<V3SymbolRecord> el) {
            SymbolBrowseNode node{el->iTypeClass, static_cast<RTS_UI16>(el->sAccess), el->ulSize, el->ulInterface,
                                  el->ulTypeNode, TakeName(el->name)};
            // After a failed Build the name still belongs to the node and has to be freed here.
            if (list->Build(&node) != 0) {
                delete[] node.pszName;
                bFailed = true;
                return;
            }
            // An element is listed in any case; this only decides whether it is opened further.
            // Below an array only structures are, below a structure both arrays and structures. el
            // is still complete here, as the entry got its own copy of the name.
            if (bArray ? el->iTypeClass == kClassStruct : (el->iTypeClass == kClassArray || el->iTypeClass == kClassStruct))
                stack.push_back(std::move(el));
        });
    }
    if (bFailed || list->GetCount() == 0) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-ExpandSymbol() nothing to expand in %s", pszName);
        return PLCCOM_FAILED;
    }
    *ppElements = list->GetItems();
    *pulCount = list->GetCount();
    // Only the owning pointer moves, so the array address just given to the caller stays valid.
    m_expansions.push_back(std::move(list));
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-ExpandSymbol() %ld elements", static_cast<long>(*pulCount));
    return PLCCOM_OK;
}

long V3SymbolTable::ReleaseExpanded(SymbolEntry *pElements)
{
    if (pElements == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // The array address serves as the key, so the caller has to pass exactly the pointer it got
    // from Expand.
    auto it = std::find_if(m_expansions.begin(), m_expansions.end(),
                           [&](const std::unique_ptr<CSymbolList> &l) { return l->GetItems() == pElements; });
    if (it == m_expansions.end())
        return PLCCOM_FAILED;
    /* The last list takes the released one's place. */
    *it = std::move(m_expansions.back());
    // If the released list was itself the last, the move above left it in place, and it is
    // destroyed here.
    m_expansions.pop_back();
    return PLCCOM_OK;
}

/* ---- the symbol set on the controller ---- */

long V3SymbolTable::CheckSetId()
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->CheckProjectIds()");
    long result = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupSymbols, kServiceRoots, nullptr) == 0) {
        result = PLCCOM_OK;
        // Starting from the known id means that a reply without the id tag counts as unchanged.
        RTS_UI32 ulId = m_ulSymbolSetId;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop)
                return;
            if (t.ulTag == kTagSymbolSetId)
                ulId = m_link.ReadU32(t, 0);
            else if (t.ulTag == kTagRootsResult && m_link.ReadU16(t, 0) != 0)
                result = PLCCOM_FAILED;
        });
        // A failed request or result takes precedence over a changed id. The stored id is not
        // updated here, so the change is reported again until Load reads the new one.
        if (result == PLCCOM_OK && ulId != m_ulSymbolSetId)
            result = PLCCOM_PROJECT_CHANGED;
    }
    if (result == 0)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-CheckProjectIds() successful");
    else
        m_link.Log(LOG_COM | LOG_ERROR, 0, "CPLCComBase3: <-CheckProjectIds() failed, lResult=%ld", result);
    return result;
}
