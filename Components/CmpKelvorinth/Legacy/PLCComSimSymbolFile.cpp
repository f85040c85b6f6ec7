// Reader of binary symbol files for the binary simulation: every head is checked against the rest
// of the image before it is read, positions never pass the image's end, and counts are bounded by
// the bytes their records need. Also the name sort and the lookup that relies on it.
#include "PLCComSim.h"
#include "CMUtils.h"
#include "OwnedText.h"
#include "SysMem.h"
#include "wire/SymbolDbFile.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

/* A value larger than this is not a controller variable but a broken file. */
constexpr RTS_UI64 kMaxValueSize = 1ull << 30;
/* A record of another kind in the variable list still holds its kind and length. */
constexpr RTS_UI64 kMinVarRecord = 16;

struct SdbType {
    RTS_UI64 ulClass = SDB_CLASS_NONE;
    RTS_UI64 ulSize = 0;
    std::string name;
    bool bNamed = false;
    RTS_UI64 ulElement = 0;
    std::vector<std::pair<RTS_I64, RTS_I64>> dims;
};

/* Bounded cursor over the file image. */
class Cursor {
public:
    Cursor(const RTS_UI8 *p, RTS_UI64 n) : m_p(p), m_n(n) {}
    RTS_UI64 Pos() const { return m_pos; }
    RTS_UI64 Left() const { return m_n - m_pos; }
    /* Moves to an absolute position inside the image (the end included). */
    bool Seek(RTS_UI64 pos)
    {
        if (pos > m_n)
            return false;
        m_pos = pos;
        return true;
    }
    /* Moves from a start by a length read from the file, without wrapping. */
    bool SeekFrom(RTS_UI64 start, RTS_UI64 len) { return start <= m_n && len <= m_n - start && Seek(start + len); }
    bool U64(RTS_UI64 *v) { return Take(v, sizeof(*v)); }
    bool I64(RTS_I64 *v) { return Take(v, sizeof(*v)); }
    bool U16(RTS_UI16 *v) { return Take(v, sizeof(*v)); }
    /* A record head copied out; numbers in host order. */
    template <typename T> bool Head(T *h)
    {
        if (Left() < sizeof(T))
            return false;
        memcpy(h, m_p + m_pos, sizeof(T));
        return true;
    }
    /* A name of len bytes whose last byte counts as its NUL; the view points into the image. */
    bool Name(RTS_UI16 len, std::string_view *out)
    {
        if (Left() < len)
            return false;
        const char *t = reinterpret_cast<const char *>(m_p + m_pos);
        *out = std::string_view(t, len == 0 ? 0 : strnlen(t, static_cast<size_t>(len - 1)));
        m_pos += len;
        return true;
    }

private:
    bool Take(void *v, size_t n)
    {
        if (Left() < n)
            return false;
        memcpy(v, m_p + m_pos, n);
        SysMemSwap(static_cast<RTS_UI8 *>(v), static_cast<RTS_I32>(n), 1);
        m_pos += n;
        return true;
    }
    const RTS_UI8 *m_p;
    RTS_UI64 m_n;
    RTS_UI64 m_pos = 0;
};

/* Reads a block header at the cursor; on success the cursor stands behind it. */
bool ReadBlock(Cursor &c, SDB_BLOCK_HEADER *b)
{
    return c.U64(&b->ulKind) && c.U64(&b->ulBlockLength) && c.U64(&b->ulUnused) && c.U64(&b->ulCount);
}

/* Finds the next block of a kind, skipping others by their length. */
bool FindBlock(Cursor &c, RTS_UI64 kind, SDB_BLOCK_HEADER *b)
{
    for (;;) {
        const RTS_UI64 start = c.Pos();
        if (!ReadBlock(c, b))
            return false;
        if (b->ulKind == kind)
            return true;
        /* A block shorter than its own header would never move the reader on. */
        if (b->ulBlockLength < sizeof(SDB_BLOCK_HEADER) || !c.SeekFrom(start, b->ulBlockLength))
            return false;
    }
}

bool ReadVarHead(Cursor &c, SDBT_VAR *v)
{
    return c.U64(&v->ulKind) && c.U64(&v->ulRecordLength) && c.U64(&v->ulTypeIndex) && c.U64(&v->ulUnused) &&
           c.U16(&v->usAccess) && c.U16(&v->usPouRef) && c.U64(&v->ulOffset) && c.U16(&v->usNameLength);
}

bool ReadType(Cursor &c, SdbType *t)
{
    const RTS_UI64 start = c.Pos();
    SDBT_TYPE h{};
    if (c.Left() < sizeof(SDBT_TYPE))
        return false;
    c.U64(&h.ulKind);
    c.U64(&h.ulRecordLength);
    c.U64(&h.ulTypeClass);
    c.U64(&h.ulSize);
    c.U16(&h.usNameLength);
    if (h.ulKind != SDB_KIND_TYPE) {
        /* Another record: its length counts from the end of its head. */
        *t = SdbType{};
        return c.SeekFrom(start + sizeof(SDBT_TYPE), h.ulRecordLength);
    }
    t->ulClass = h.ulTypeClass;
    t->ulSize = h.ulSize;
    t->bNamed = true;
    std::string_view name;
    if (!c.Name(h.usNameLength, &name))
        return false;
    t->name.assign(name);
    if (h.ulTypeClass == SDB_CLASS_ARRAY) {
        RTS_UI64 dims = 0;
        if (!c.U64(&t->ulElement) || !c.U64(&dims) || dims > c.Left() / 16)
            return false;
        t->dims.resize(static_cast<size_t>(dims));
        for (auto &d : t->dims)
            if (!c.I64(&d.first) || !c.I64(&d.second))
                return false;
    } else if (h.ulTypeClass == SDB_CLASS_STRUCT) {
        RTS_UI64 members = 0;
        if (!c.U64(&members) || members > c.Left() / sizeof(SDBT_VAR))
            return false;
        for (RTS_UI64 i = 0; i < members; i++) {
            SDBT_VAR m{};
            std::string_view name;
            if (!ReadVarHead(c, &m) || !c.Name(m.usNameLength, &name))
                return false;
        }
    } else if (h.ulTypeClass == SDB_CLASS_EXTRA1 || h.ulTypeClass == SDB_CLASS_EXTRA2) {
        RTS_UI64 extra = 0;
        if (!c.U64(&extra))
            return false;
    }
    return c.SeekFrom(start, h.ulRecordLength);
}

const SdbType &TypeAt(const std::vector<SdbType> &types, RTS_UI64 index)
{
    static const SdbType none{};
    return index < types.size() ? types[static_cast<size_t>(index)] : none;
}

/* The type text of a variable of a type. */
std::string TypeText(const std::vector<SdbType> &types, const SdbType &t)
{
    if (t.ulClass == SDB_CLASS_STRUCT)
        return "DATA";
    if (t.ulClass == SDB_CLASS_ARRAY) {
        const RTS_UI64 elem = TypeAt(types, t.ulElement).ulClass;
        if (elem == SDB_CLASS_STRUCT || elem == SDB_CLASS_ARRAY) {
            std::string s = "ARRAY [";
            char buf[48];
            for (size_t i = 0; i < t.dims.size(); i++) {
                snprintf(buf, sizeof(buf), "%s%ld..%ld", i == 0 ? "" : ", ", static_cast<long>(t.dims[i].first),
                         static_cast<long>(t.dims[i].second));
                s += buf;
            }
            return s + "] OF " + t.name;
        }
    }
    return t.bNamed ? t.name : "NONE";
}

/* CMUtlStrICmp of two names; bytes both share at their start compare equal anyway, so the
   comparison starts behind them (names of one program share long prefixes). */
int NameCompare(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return CMUtlStrICmp(a, b);
    size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i])
        i++;
    return CMUtlStrICmp(a + i, b + i);
}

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
            if (!ReadType(c, &t))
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
    if (pSymbols == nullptr || lCount < 0)
        return 0;
    try {
        std::stable_sort(pSymbols, pSymbols + lCount, [](const SymbolEntry &a, const SymbolEntry &b) {
            return NameCompare(a.pszName, b.pszName) < 0;
        });
    } catch (...) {
        return 0;
    }
    return 1;
}

RTS_UI64 CPLCComSim::FindSymbolByName(const char *pszName) const
{
    if (pszName == nullptr || m_pSdbSymbols == nullptr)
        return m_ulSdbSymbols;
    RTS_UI64 lo = 0, hi = m_ulSdbSymbols;
    while (lo < hi) {
        RTS_UI64 mid = lo + (hi - lo) / 2;
        if (NameCompare(m_pSdbSymbols[mid].pszName, pszName) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_ulSdbSymbols && NameCompare(m_pSdbSymbols[lo].pszName, pszName) == 0 ? lo : m_ulSdbSymbols;
}
