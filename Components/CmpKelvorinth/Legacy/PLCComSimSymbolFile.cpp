// The binary simulation's symbol files, read by the shared reader under its budget: the header
// of this variant, the symbol table with each entry's own name and the type texts its entries share,
// the name sort and the lookup.
#include "PLCComSim.h"
#include "CMUtils.h"
#include "OwnedText.h"
#include "SysMem.h"
#include "SdbReader.h"
#include "wire/SymbolDbFile.h"

#include <string.h>

#include <functional>
#include <new>
#include <vector>

using namespace sdbread;

namespace {

/* This variant skips a record of another kind from the end of its head, takes a name's last byte
   as its NUL, and names an unknown type "NONE"; it keeps no type list. */
constexpr ReadRules kRules = {false, false, false, {sizeof(SymbolEntry), 0, 0, 0}};

} // namespace

void SdbSymbolInfoFree(SdbSymbolInfo *pInfo)
{
    if (pInfo == nullptr)
        return;
    const std::less<const char *> before;
    for (RTS_UI64 i = 0; pInfo->pSymbols != nullptr && i < pInfo->ulNumOfSymbols; i++) {
        SymbolEntry &e = pInfo->pSymbols[i];
        /* The shared texts go once, with their block. */
        if (e.pszType != nullptr && !before(e.pszType, pInfo->pszTypeTexts) &&
            before(e.pszType, pInfo->pszTypeTexts + pInfo->ulTypeTextsSize))
            e.pszType = nullptr;
        SymbolEntryFree(&e);
    }
    delete[] pInfo->pSymbols;
    delete[] pInfo->pszTypeTexts;
    *pInfo = SdbSymbolInfo{};
}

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
    SdbContent content;
    if (!ReadContent(c, ulSize, kRules, &content))
        return 0;

    const RTS_UI64 count = content.vars.size();
    SdbSymbolInfo made{};
    made.ulTypeTextsSize = content.packed.size();
    made.pszTypeTexts = new (std::nothrow) char[content.packed.size()];
    SymbolEntry *table = count != 0 ? new (std::nothrow) SymbolEntry[count]() : nullptr;
    made.pSymbols = table;
    made.ulNumOfSymbols = count;
    if ((count != 0 && table == nullptr) || made.pszTypeTexts == nullptr) {
        SdbSymbolInfoFree(&made);
        return 0;
    }
    memcpy(made.pszTypeTexts, content.packed.data(), content.packed.size());
    /* A type's id depends on its text and size alone: looked up once per type. */
    constexpr RTS_UI64 kNotYet = ~static_cast<RTS_UI64>(0) - 1;
    std::vector<RTS_UI64> ids;
    try {
        ids.assign(content.types.size(), kNotYet);
    } catch (const std::bad_alloc &) {
        SdbSymbolInfoFree(&made);
        return 0;
    }
    bool ok = true;
    for (RTS_UI64 i = 0; ok && i < count; i++) {
        const SdbVar &v = content.vars[static_cast<size_t>(i)];
        SymbolEntry &e = table[i];
        if (!v.bVariable) {
            e.pszName = TextDup("");
            e.cAccess = 'n';
            e.pszType = made.pszTypeTexts + content.PackedAt(v);
            e.ulTypeId = ~static_cast<RTS_UI64>(0);
            ok = e.pszName != nullptr;
            continue;
        }
        const std::string &text = content.TextOf(v);
        const RTS_UI64 size = content.TypeOf(v).ulSize;
        e.pszName = TextDupN(v.name.data(), v.name.size());
        e.pszType = made.pszTypeTexts + content.PackedAt(v);
        e.cAccess = static_cast<RTS_UI8>(v.usAccess & 0xFF);
        e.cAccessHigh = static_cast<RTS_UI8>(v.usAccess >> 8);
        e.usArea = v.usPouRef;
        if (v.usPouRef > highest)
            highest = v.usPouRef;
        e.ulOffset = v.ulOffset;
        e.ulSize = size;
        RTS_UI64 *id = v.ulTypeIndex < ids.size() ? &ids[static_cast<size_t>(v.ulTypeIndex)] : nullptr;
        if (id == nullptr || *id == kNotYet) {
            const RTS_UI64 found = GetTypeIdByName(text.c_str(), size);
            if (id != nullptr)
                *id = found;
            e.ulTypeId = found;
        } else {
            e.ulTypeId = *id;
        }
        ok = e.pszName != nullptr;
    }
    if (!ok) {
        SdbSymbolInfoFree(&made);
        return 0;
    }
    made.ulProjectId = fh.ulProjectId;
    *pInfo = made;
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
