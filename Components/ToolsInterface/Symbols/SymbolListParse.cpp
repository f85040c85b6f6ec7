// Parser of the legacy binary symbol file: header checks (kind, variant, stored size, CRC-32),
// the type and variable sections through the shared reader (type ids and array chains checked),
// the descriptors, the type list, and the name sort and search.
#include "SymbolListMan.h"
#include "ComponentIds.h"

#include "CmpChecksum.h"
#include "CmpLog.h"
#include "OwnedText.h"
#include "SdbReader.h"
#include "wire/SymbolDbCodec.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

using namespace sdbread;

namespace {

constexpr CMPID kCmpId = CMPID_CmpKelvorinth;
/* This variant skips a record of another kind from its start, needs a name's NUL within its length,
   refuses unknown type ids and array chains that lead back, and keeps the type list. */
constexpr ReadRules kRules = {
    true, true, true,
    {sizeof(SYMYOVA_SYMBOL_DESC), sizeof(SYMYOVA_TYPE_INFO) + std::max(sizeof(SYMYOVA_STRUCT_DESC), sizeof(SYMYOVA_ARRAY_DESC)),
     sizeof(SYMYOVA_MEMBER), sizeof(SYMYOVA_RANGE)}};
// CRC32Update2 takes a 32-bit length, so a 64-bit image size is fed in pieces that fit the cast.
constexpr RTS_UI64 kCrcPiece = 0x20000;
// Type classes for which ElementSizeOf reports 0 instead of a size.
constexpr RTS_UI64 kClassNoSwap[] = {8, SDB_CLASS_STRUCT, 21, SDB_CLASS_NONE};

// The value is passed on as a long, so pszText must hold exactly one %ld.
void LogDebug(const char *pszText, RTS_UI64 value)
{
    LogAdd(nullptr, kCmpId, LOG_DEBUG, 0, 0, pszText, static_cast<long>(value));
}

/* CRC-32 of the image with its first headerSize bytes taken as zeros. */
RTS_UI32 ImageCrc(const RTS_UI8 *p, RTS_UI64 size, RTS_UI64 headerSize)
{
    // The stored CRC lies in the header itself, so the header cannot count with its real bytes. A
    // header longer than this block is fed in turns: 100 bytes would go in as 64 and then 36.
    static const RTS_UI8 zeros[64] = {};
    RTS_UI32 crc = CRC32Init();
    for (RTS_UI64 done = 0; done < headerSize;) {
        const RTS_UI64 n = std::min<RTS_UI64>(sizeof(zeros), headerSize - done);
        crc = CRC32Update2(crc, zeros, static_cast<RTS_UI32>(n));
        done += n;
    }
    for (RTS_UI64 at = headerSize; at < size;) {
        const RTS_UI64 n = std::min<RTS_UI64>(kCrcPiece, size - at);
        crc = CRC32Update2(crc, p + at, static_cast<RTS_UI32>(n));
        at += n;
    }
    return CRC32Finish2(crc);
}

// Follows an array down to the type at the end of its chain, so an array of arrays of a 4-byte
// type gives 4. The id is used as an index without a check here; it relies on kRules making the
// reader refuse unknown type ids and looping chains.
RTS_UI8 ElementSizeOf(const SdbContent &content, RTS_UI64 id)
{
    const SdbType &t = content.types[static_cast<size_t>(content.chainEnd[static_cast<size_t>(id)])];
    if (std::find(std::begin(kClassNoSwap), std::end(kClassNoSwap), t.ulClass) != std::end(kClassNoSwap))
        return 0;
    return static_cast<RTS_UI8>(t.ulSize & 0xFFu);
}

// Needs the list's pszTypeTexts and ulTypeTextsSize still intact, because they decide whether the
// type name is a separate allocation or a pointer into the shared block.
void FreeDesc(SYMYOVA_SYMBOL_DESC &d, const SYMYOVA_SYMBOL_LIST &l)
{
    TextFree(d.pszName);
    /* A text of the file's shared block goes with the block. */
    const std::less<const char *> before;
    // std::less orders unrelated pointers, which the built-in < does not guarantee. The block is
    // the half-open range from its start to start plus size; with no block both bounds are null,
    // so a type name counts as separate and is freed.
    if (d.pszTypeName != nullptr &&
        (before(d.pszTypeName, l.pszTypeTexts) || !before(d.pszTypeName, l.pszTypeTexts + l.ulTypeTextsSize)))
        TextFree(d.pszTypeName);
    d.pszName = d.pszTypeName = nullptr;
}

// Expects the cursor just behind the header. On false the list may be half filled: every
// allocation is attached to it before a later step can fail, and ParseBinarySymFile then releases
// the lot.
bool ParseInto(Cursor &c, RTS_UI64 size, SYMYOVA_SYMBOL_LIST *pList)
{
    SdbContent content;
    if (!ReadContent(c, size, kRules, &content))
        return false;
    for (const SdbType &t : content.types)
        if (!t.bNamed)
            LogDebug("YOVASymbol: ->SymbolListMan::ParseBinarySymFile(ulFileSize=%ld, ...), found no SDBT_TYPE, "
                     "overread and set pType->ulTypeClass = TYPE_NONE ...",
                     size);
    const RTS_UI64 count = content.vars.size();
    // One block holds the type names of all symbols; the descriptors point into it, so it must
    // live as long as the table. An empty block still gives a non-null pointer, so null here means
    // out of memory.
    pList->pszTypeTexts = new (std::nothrow) char[content.packed.size()];
    if (pList->pszTypeTexts == nullptr)
        return false;
    pList->ulTypeTextsSize = content.packed.size();
    memcpy(pList->pszTypeTexts, content.packed.data(), content.packed.size());
    // The parentheses zero the entries, so that a release after a failure halfway meets null
    // pointers rather than garbage.
    SYMYOVA_SYMBOL_DESC *table = count != 0 ? new (std::nothrow) SYMYOVA_SYMBOL_DESC[count]() : nullptr;
    if (count != 0 && table == nullptr)
        return false;
    pList->pSymbols = table;
    pList->ulSymbols = count;
    for (RTS_UI64 i = 0; i < count; i++) {
        const SdbVar &v = content.vars[static_cast<size_t>(i)];
        SYMYOVA_SYMBOL_DESC &d = table[i];
        // A record that is not a variable keeps its slot, so table[i] still matches vars[i]. Its
        // name is an own copy as well, since FreeDesc hands every pszName to TextFree.
        if (!v.bVariable) {
            d.pszName = TextDup("");
            d.pszTypeName = pList->pszTypeTexts + content.PackedAt(v);
            d.usAccess = 'n';
            d.ulTypeId = SYMYOVA_NO_TYPE;
            LogDebug("YOVASymbol: ->SymbolListMan::ParseBinarySymFile(ulFileSize=%ld, ...), found no SDBT_VAR, overread "
                     "and set pSymbol->ulTypeId = -1 ...",
                     size);
            if (d.pszName == nullptr || d.pszTypeName == nullptr)
                return false;
            continue;
        }
        d.pszName = TextDupN(v.name.data(), v.name.size());
        d.pszTypeName = pList->pszTypeTexts + content.PackedAt(v);
        d.ulTypeId = v.ulTypeIndex;
        d.usArea = v.usPouRef;
        d.ulOffset = v.ulOffset;
        // The size comes from the variable's type, not from the variable record.
        d.ulSize = content.TypeOf(v).ulSize;
        d.usAccess = v.usAccess;
        d.byElementSize = ElementSizeOf(content, v.ulTypeIndex);
        if (d.pszName == nullptr || d.pszTypeName == nullptr)
            return false;
    }
    // The type list gets its own copies, because content ends with this function. If FillTypeList
    // fails it empties the list, and the caller's ReleaseSymbols deletes the remaining shell.
    pList->pTypeList = new (std::nothrow) SYMYOVA_TYPE_LIST();
    return pList->pTypeList != nullptr &&
           SymbolListMan::FillTypeList(pList->pTypeList, content.types.data(), content.types.size());
}

} // namespace

// Old content is released before the checks, so pList must be zeroed or filled by an earlier
// parse, and a refused file leaves no symbols from before.
bool SymbolListMan::ParseBinarySymFile(const RTS_UI8 *pData, RTS_UI64 size, SYMYOVA_SYMBOL_LIST *pList)
{
    if (pList == nullptr)
        return false;
    ReleaseSymbols(pList);
    if (pData == nullptr || size == 0)
        return false;
    Cursor c(pData, size);
    /* Only the three header layouts are known; any other size is refused like a bad CRC. */
    sdbwire::SdbFileHead head;
    if (sdbwire::DecodeFileHead(pData, size, &head) != sdbwire::SdbResult::Ok)
        return false;
    // A stored size of 0 means "not given" and passes. Otherwise it must match exactly: 4000
    // stored for a 5000-byte image is refused.
    if (head.ulFileSize != 0 && head.ulFileSize != size)
        return false;
    // The CRC is compared only when both the stored CRC and the stored size are non-zero.
    if (head.ulCrc != 0 && head.ulFileSize != 0 && ImageCrc(pData, size, head.ulHeaderLength) != head.ulCrc)
        return false;
    if (!c.SeekFrom(0, head.ulHeaderLength))
        return false;
    const RTS_UI64 projectId = head.ulProjectId;
    pList->lProjectId = static_cast<RTS_I64>(projectId);
    if (!ParseInto(c, size, pList)) {
        ReleaseSymbols(pList);
        return false;
    }
    return true;
}

// Makes a deep copy in which entry i stays type i, so type ids remain valid as indexes. The target
// is overwritten without being freed, so a list already filled must go through ReleaseTypeList
// first.
bool SymbolListMan::FillTypeList(SYMYOVA_TYPE_LIST *pTypeList, const SdbType *pTypes, RTS_UI64 count)
{
    if (pTypeList == nullptr || (pTypes == nullptr && count != 0))
        return false;
    *pTypeList = {};
    pTypeList->pTypes = count != 0 ? new (std::nothrow) SYMYOVA_TYPE_INFO[count]() : nullptr;
    if (count != 0 && pTypeList->pTypes == nullptr)
        return false;
    // The full count is set before filling; entries not reached yet are zeroed, so ReleaseTypeList
    // can walk them all.
    pTypeList->ulCount = count;
    for (RTS_UI64 i = 0; i < count; i++) {
        const SdbType &t = pTypes[i];
        SYMYOVA_TYPE_INFO &info = pTypeList->pTypes[i];
        if (!t.bNamed) {
            info.ulTypeClass = SDB_CLASS_NONE;
            LogDebug("YOVASymbol: ->SymbolListMan::FillTypeList(ulCount=%ld, ...), found no SDBT_TYPE, set "
                     "pTypeInfo->ulTypeClass = TYPE_NONE, rest to 0 ...",
                     count);
            continue;
        }
        // ReleaseTypeList picks the type to delete by this class, so it must be set before pDesc.
        info.ulTypeClass = t.ulClass;
        info.ulSize = t.ulSize;
        info.pszName = TextDup(t.name.c_str());
        bool ok = info.pszName != nullptr;
        if (t.ulClass == SDB_CLASS_STRUCT) {
            auto *s = new (std::nothrow) SYMYOVA_STRUCT_DESC();
            // Attached before ok is tested, so the descriptor is freed even when copying the name
            // failed.
            info.pDesc = s;
            ok = ok && s != nullptr;
            if (ok && !t.members.empty()) {
                s->pMembers = new (std::nothrow) SYMYOVA_MEMBER[t.members.size()]();
                ok = s->pMembers != nullptr;
                for (size_t m = 0; ok && m < t.members.size(); m++) {
                    s->pMembers[m].pszName = TextDup(t.members[m].first.c_str());
                    s->pMembers[m].ulTypeId = t.members[m].second;
                    // The count grows with the loop, so a release visits just the members reached.
                    // If the third name fails (m = 2), it visits three entries, the last with a
                    // null name.
                    s->ulMembers = m + 1;
                    ok = s->pMembers[m].pszName != nullptr;
                }
            }
        } else if (t.ulClass == SDB_CLASS_ARRAY) {
            auto *a = new (std::nothrow) SYMYOVA_ARRAY_DESC();
            info.pDesc = a;
            ok = ok && a != nullptr;
            if (ok) {
                a->ulElementType = t.ulElement;
                if (!t.dims.empty()) {
                    a->pRanges = new (std::nothrow) SYMYOVA_RANGE[t.dims.size()];
                    ok = a->pRanges != nullptr;
                    for (size_t d = 0; ok && d < t.dims.size(); d++)
                        a->pRanges[d] = {t.dims[d].first, t.dims[d].second};
                    // Set after the ranges are filled, so a failed allocation leaves 0 dimensions.
                    a->ulDimensions = ok ? t.dims.size() : 0;
                }
            }
        } else if (t.ulClass == SDB_CLASS_EXTRA1 || t.ulClass == SDB_CLASS_EXTRA2) {
            // For these two classes pDesc is a single heap-allocated number, which the last branch
            // of ReleaseTypeList deletes.
            info.pDesc = new (std::nothrow) RTS_UI64(t.ulExtra);
            ok = ok && info.pDesc != nullptr;
        }
        // One failed allocation undoes the whole list; the caller never gets a partial one.
        if (!ok) {
            ReleaseTypeList(pTypeList);
            return false;
        }
    }
    return true;
}

// Frees the contents but not the list object itself, and resets it, so a second call does nothing.
// A descriptor that is neither struct nor array is deleted as an RTS_UI64, so a new kind of
// descriptor needs its own branch here.
void SymbolListMan::ReleaseTypeList(SYMYOVA_TYPE_LIST *pTypeList)
{
    if (pTypeList == nullptr)
        return;
    for (RTS_UI64 i = 0; pTypeList->pTypes != nullptr && i < pTypeList->ulCount; i++) {
        SYMYOVA_TYPE_INFO &info = pTypeList->pTypes[i];
        TextFree(info.pszName);
        if (info.ulTypeClass == SDB_CLASS_STRUCT && info.pDesc != nullptr) {
            auto *s = static_cast<SYMYOVA_STRUCT_DESC *>(info.pDesc);
            for (RTS_UI64 m = 0; m < s->ulMembers; m++)
                TextFree(s->pMembers[m].pszName);
            delete[] s->pMembers;
            delete s;
        } else if (info.ulTypeClass == SDB_CLASS_ARRAY && info.pDesc != nullptr) {
            auto *a = static_cast<SYMYOVA_ARRAY_DESC *>(info.pDesc);
            delete[] a->pRanges;
            delete a;
        } else if (info.pDesc != nullptr) {
            delete static_cast<RTS_UI64 *>(info.pDesc);
        }
        info.pDesc = nullptr;
    }
    delete[] pTypeList->pTypes;
    *pTypeList = {};
}

void SymbolListMan::ReleaseSymbols(SYMYOVA_SYMBOL_LIST *pList)
{
    if (pList == nullptr)
        return;
    // The descriptors go before the text block, because FreeDesc compares their type names with
    // the block's bounds.
    for (RTS_UI64 i = 0; pList->pSymbols != nullptr && i < pList->ulSymbols; i++)
        FreeDesc(pList->pSymbols[i], *pList);
    delete[] pList->pSymbols;
    pList->pSymbols = nullptr;
    pList->ulSymbols = 0;
    delete[] pList->pszTypeTexts;
    pList->pszTypeTexts = nullptr;
    pList->ulTypeTextsSize = 0;
    if (pList->pTypeList != nullptr) {
        ReleaseTypeList(pList->pTypeList);
        delete pList->pTypeList;
        pList->pTypeList = nullptr;
    }
}

// Reorders the table itself, so positions from the file no longer hold afterwards; ulTypeId still
// does, as it indexes the type list.
bool SymbolListMan::Sort(SYMYOVA_SYMBOL_DESC *pSymbols, RTS_I64 count)
{
    return SortByName(pSymbols, count, [](const SYMYOVA_SYMBOL_DESC &d) { return d.pszName; });
}

// Uses the same key as Sort, pszName; the two must change together.
RTS_UI64 SymbolListMan::Find(const char *pszName, const SYMYOVA_SYMBOL_DESC *pSymbols, RTS_UI64 count)
{
    return FindByName(pSymbols, count, pszName, [](const SYMYOVA_SYMBOL_DESC &d) { return d.pszName; });
}
