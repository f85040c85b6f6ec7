// The reader shared by both parsers of binary symbol files (the binary simulation's and the legacy
// symbol layer's): a cursor bounded by the image, the block and record heads, the type records
// with their class parts, the type texts, and the name order and search.
#pragma once

#include "CMUtils.h"
#include "SysMem.h"
#include "wire/SymbolDbCodec.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdbread {

/* Bounded cursor over the file image: positions never pass its end. */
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
    bool U64(RTS_UI64 *v) { return Take(v); }
    bool I64(RTS_I64 *v) { return Take(v); }
    bool U16(RTS_UI16 *v) { return Take(v); }
    /* Decodes a head with a codec of wire/SymbolDbCodec.h at the position and moves past it. */
    template <class T>
    bool Head(sdbwire::SdbResult (*decode)(const RTS_UI8 *, RTS_UI64, T *), T *out)
    {
        if (decode(m_p + m_pos, Left(), out) != sdbwire::SdbResult::Ok)
            return false;
        m_pos += sizeof(T);
        return true;
    }
    /* A name of len bytes. Lenient: its last byte counts as its NUL. Strict: a NUL must lie within
       the len bytes. The view points into the image. */
    bool Name(RTS_UI16 len, std::string_view *out, bool bStrict = false)
    {
        if (Left() < len || (bStrict && len == 0))
            return false;
        const char *t = reinterpret_cast<const char *>(m_p + m_pos);
        const size_t n = len == 0 ? 0 : strnlen(t, bStrict ? len : static_cast<size_t>(len - 1));
        if (bStrict && n == len)
            return false;
        *out = std::string_view(t, n);
        m_pos += len;
        return true;
    }

private:
    template <class T>
    bool Take(T *v)
    {
        if (Left() < sizeof(T))
            return false;
        *v = sdbwire::Load<T>(m_p + m_pos);
        m_pos += sizeof(T);
        return true;
    }
    const RTS_UI8 *m_p;
    RTS_UI64 m_n;
    RTS_UI64 m_pos = 0;
};

/* A type record as read; a record of another kind has class SDB_CLASS_NONE and no name. */
struct SdbType {
    RTS_UI64 ulClass = SDB_CLASS_NONE;
    RTS_UI64 ulSize = 0;
    std::string name;
    bool bNamed = false;
    RTS_UI64 ulElement = 0;
    RTS_UI64 ulExtra = 0; /* classes 13 and 23 */
    std::vector<std::pair<RTS_I64, RTS_I64>> dims;
    std::vector<std::pair<std::string, RTS_UI64>> members; /* name, type id */
};

/* How the two formats differ. */
struct ReadRules {
    bool bSkipOtherFromStart; /* a record of another kind is skipped by its length from its start
                                 (else from the end of its head) */
    bool bStrictNames;        /* a name needs its NUL within its length */
};

bool ReadBlock(Cursor &c, SDB_BLOCK_HEADER *b);
/* Finds the next block of a kind, skipping others by their length. */
bool FindBlock(Cursor &c, RTS_UI64 kind, SDB_BLOCK_HEADER *b);
bool ReadVarHead(Cursor &c, SDBT_VAR *v);
/* Reads one type record; the cursor then stands at the next record. */
bool ReadType(Cursor &c, SdbType *t, const ReadRules &rules);
const SdbType &TypeAt(const std::vector<SdbType> &types, RTS_UI64 index);
/* The type text of a variable of a type: "DATA", an "ARRAY [..] OF" text, or the type's name. */
std::string TypeText(const std::vector<SdbType> &types, const SdbType &t);
/* The name order: CMUtlStrICmp (A-Z mapped to a-z, bytes as signed values). */
int NameCompare(const char *a, const char *b);

/* Sorts records by name; equal names keep their order. */
template <class T, class NameOf>
bool SortByName(T *p, RTS_I64 n, NameOf nameOf)
{
    if (p == nullptr || n < 0)
        return false;
    try {
        std::stable_sort(p, p + n, [&](const T &a, const T &b) { return NameCompare(nameOf(a), nameOf(b)) < 0; });
    } catch (...) {
        return false;
    }
    return true;
}

/* Index of the first record of the name in sorted records, or n. */
template <class T, class NameOf>
RTS_UI64 FindByName(const T *p, RTS_UI64 n, const char *pszName, NameOf nameOf)
{
    if (p == nullptr || pszName == nullptr)
        return n;
    RTS_UI64 lo = 0, hi = n;
    while (lo < hi) {
        const RTS_UI64 mid = lo + (hi - lo) / 2;
        if (NameCompare(nameOf(p[mid]), pszName) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && NameCompare(nameOf(p[lo]), pszName) == 0 ? lo : n;
}

} // namespace sdbread
