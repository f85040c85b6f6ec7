// Parser of binary symbol files for the binary simulation over the shared reader: every head is
// checked against the rest of the image before it is read, positions never pass the image's end,
// and counts are bounded by the bytes their records need. Also the name sort and the lookup.
#include "PLCComSim.h"
#include "CMUtils.h"
#include "OwnedText.h"
#include "SysMem.h"
#include "SdbReader.h"
#include "wire/SymbolDbFile.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace sdbread;

namespace {

/* A value larger than this is not a controller variable but a broken file. */
constexpr RTS_UI64 kMaxValueSize = 1ull << 30;
/* A record of another kind in the variable list still holds its kind and length. */
constexpr RTS_UI64 kMinVarRecord = 16;

/* The simulation's files skip a record of another kind from the end of its head. */
constexpr sdbread::ReadRules kRules = {false, false};

void FreeTable(SymbolEntry *p, RTS_UI64 n)
{
    if (p == nullptr)
        return;
    for (RTS_UI64 i = 0; i < n; i++)
        SymbolEntryFree(&p[i]);
    delete[] p;
}

} // namespace

RTS_I32 CPLCComSim::ParseBinarySymFile(const RTS_UI8 *pbyImage, RTS_UI64 ulSize, SdbSymbolInfo *pInfo,
                                       RTS_UI16 *pusHighestPouRef)
{
    if (pbyImage == nullptr || ulSize == 0 || pInfo == nullptr)
        return 0;
    RTS_UI16 highest = 0;
    if (pusHighestPouRef != nullptr)
        *pusHighestPouRef = 0;
    Cursor c(pbyImage, ulSize);
    SDB_FILE_HEADER fh{};
    if (!c.U64(&fh.ulKind) || !c.U64(&fh.ulHeaderLength) || !c.U64(&fh.ulVersion) || !c.U64(&fh.ulProjectId))
        return 0;
    if (fh.ulKind != SDB_KIND_FILE || fh.ulVersion > SDB_VERSION_MAX || !c.SeekFrom(0, fh.ulHeaderLength))
        return 0;

    SDB_BLOCK_HEADER block{};
    if (!FindBlock(c, SDB_KIND_TYPE_LIST, &block) || block.ulCount > c.Left() / sizeof(SDBT_TYPE))
        return 0;
    std::vector<SdbType> types;
    try {
        types.resize(static_cast<size_t>(block.ulCount));
        for (SdbType &t : types)
            if (!ReadType(c, &t, kRules))
                return 0;
    } catch (...) {
        return 0;
    }

    /* Every variable record takes at least its kind and length: the count cannot exceed that. */
    if (!FindBlock(c, SDB_KIND_VAR_LIST, &block) || block.ulCount > c.Left() / kMinVarRecord)
        return 0;
    const RTS_UI64 count = block.ulCount;
    SymbolEntry *table = count != 0 ? new (std::nothrow) SymbolEntry[count]() : nullptr;
    if (count != 0 && table == nullptr)
        return 0;
    bool ok = true;
    for (RTS_UI64 i = 0; ok && i < count; i++) {
        SymbolEntry &e = table[i];
        const RTS_UI64 start = c.Pos();
        SDBT_VAR v{};
        if (!ReadVarHead(c, &v)) {
            ok = false;
            break;
        }
        if (v.ulKind != SDB_KIND_VAR) {
            e.pszName = TextDup("");
            e.cAccess = 'n';
            e.pszType = TextDup("NONE");
            e.ulTypeId = ~static_cast<RTS_UI64>(0);
            ok = e.pszName != nullptr && e.pszType != nullptr && v.ulRecordLength >= kMinVarRecord &&
                 c.SeekFrom(start, v.ulRecordLength);
            continue;
        }
        std::string_view name;
        if (!c.Name(v.usNameLength, &name)) {
            ok = false;
            break;
        }
        const SdbType &t = TypeAt(types, v.ulTypeIndex);
        if (t.ulSize > kMaxValueSize) {
            ok = false;
            break;
        }
        /* Most variables take their type's own name: no text is built for them. */
        const bool plain = t.ulClass != SDB_CLASS_STRUCT && t.ulClass != SDB_CLASS_ARRAY && t.bNamed;
        const std::string text = plain ? std::string() : TypeText(types, t);
        const char *pszText = plain ? t.name.c_str() : text.c_str();
        e.pszName = TextDupN(name.data(), name.size());
        e.pszType = TextDup(pszText);
        e.cAccess = static_cast<RTS_UI8>(v.usAccess & 0xFF);
        e.cAccessHigh = static_cast<RTS_UI8>(v.usAccess >> 8);
        e.usArea = v.usPouRef;
        if (v.usPouRef > highest)
            highest = v.usPouRef;
        e.ulOffset = v.ulOffset;
        e.ulSize = t.ulSize;
        e.ulTypeId = GetTypeIdByName(pszText, t.ulSize);
        ok = e.pszName != nullptr && e.pszType != nullptr;
    }
    if (!ok) {
        FreeTable(table, count);
        return 0;
    }
    pInfo->ulProjectId = fh.ulProjectId;
    pInfo->ulNumOfSymbols = count;
    pInfo->pSymbols = table;
    if (pusHighestPouRef != nullptr)
        *pusHighestPouRef = highest;
    return 1;
}

RTS_I32 CPLCComSim::SortSymbolList(SymbolEntry *pSymbols, RTS_I64 lCount)
{
    return SortByName(pSymbols, lCount, [](const SymbolEntry &e) { return e.pszName; }) ? 1 : 0;
}

RTS_UI64 CPLCComSim::FindSymbolByName(const char *pszName) const
{
    return FindByName(m_pSdbSymbols, m_ulSdbSymbols, pszName, [](const SymbolEntry &e) { return e.pszName; });
}
