// The one reader of binary symbol files, for both of their users (the binary simulation and the
// legacy symbol layer): a cursor bounded by the image, the block and record heads, the type and
// variable sections read under one budget, the type texts, and the name order and search.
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

/* A variable larger than this is no controller variable but a broken file. */
#define SDB_MAX_VALUE_SIZE (1ull << 30)
/* What reading a file may build, at most this many bytes per byte of the file plus the slack: the
   reader's own type slots and variable records, and what the user keeps (its records, names, the
   type texts its variables share, the type list where one is kept), each allocation with its
   overhead. With the file's image beside it, a file costs at most four times its size. */
#define SDB_OWNED_PER_FILE_BYTE 3u
#define SDB_OWNED_SLACK 0x10000u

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

/* What a user keeps per record read, in bytes: the budget is charged with these and with every
   text kept. A type size of 0: the user keeps no type list. */
struct KeptSizes {
    RTS_UI64 ulSymbol, ulType, ulMember, ulRange;
};

/* How the two variants of the format differ. */
struct ReadRules {
    bool bSkipOtherFromStart; /* a record of another kind is skipped by its length from its start
                                 (else from the end of its head) */
    bool bStrictNames;        /* a name needs its NUL within its length */
    bool bStrictTypes;        /* a type id outside the type list or an array chain that leads back to
                                 itself refuses the file (else such a variable's type is "NONE"), and a
                                 variable record is left by its length, which must cover its fields
                                 (else the next record follows the name) */
    KeptSizes kept;
};

/* A record of the variable section as read; its name points into the image. */
struct SdbVar {
    bool bVariable = false; /* false: a record of another kind */
    std::string_view name;
    RTS_UI64 ulTypeIndex = 0;
    RTS_UI64 ulOffset = 0;
    RTS_UI16 usAccess = 0;
    RTS_UI16 usPouRef = 0;
};

/* Bytes a heap allocation costs beyond what it holds, as charged to the budget. */
constexpr RTS_UI64 kAllocOverhead = 16;

/* The type and variable sections of a file. */
struct SdbContent {
    std::vector<SdbType> types;
    std::vector<SdbVar> vars;
    std::vector<std::string> texts;  /* per type, the type text of its variables (once one is read) */
    std::vector<RTS_UI64> chainEnd;  /* strict: per type, the type its array chain ends at */
    /* Every type text a variable uses, once each, with its NUL, "NONE" first: a user copies it
       into one block its variables point into. */
    std::string packed;
    std::vector<size_t> packedAt; /* per type, where its text stands in packed */
    /* The type of a variable (a record of no type for an id outside the list) and its text. */
    const SdbType &TypeOf(const SdbVar &v) const;
    const std::string &TextOf(const SdbVar &v) const;
    /* Where the variable's type text stands in packed. */
    size_t PackedAt(const SdbVar &v) const;
};

/* Reads the type section and then the variable section from the cursor, under the budget of a file
   of fileSize bytes; false when the file is refused (also when memory runs out: nothing is thrown). */
bool ReadContent(Cursor &c, RTS_UI64 fileSize, const ReadRules &rules, SdbContent *pOut);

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
