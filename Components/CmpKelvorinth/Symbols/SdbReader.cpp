// The reader shared by both parsers of binary symbol files: heads, type records, type texts and the
// name order.
#include "SdbReader.h"

#include <stdio.h>

namespace sdbread {

bool ReadBlock(Cursor &c, SDB_BLOCK_HEADER *b)
{
    return c.Head(sdbwire::DecodeBlock, b);
}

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
    return c.Head(sdbwire::DecodeVarHead, v);
}

bool ReadType(Cursor &c, SdbType *t, const ReadRules &rules)
{
    const RTS_UI64 start = c.Pos();
    SDBT_TYPE h{};
    if (!c.Head(sdbwire::DecodeTypeHead, &h))
        return false;
    if (h.ulKind != SDB_KIND_TYPE) {
        *t = SdbType{};
        if (rules.bSkipOtherFromStart)
            return h.ulRecordLength >= 16 && c.SeekFrom(start, h.ulRecordLength);
        return c.SeekFrom(start + sizeof(SDBT_TYPE), h.ulRecordLength);
    }
    t->ulClass = h.ulTypeClass;
    t->ulSize = h.ulSize;
    t->bNamed = true;
    std::string_view name;
    if (!c.Name(h.usNameLength, &name, rules.bStrictNames))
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
        t->members.reserve(static_cast<size_t>(members));
        for (RTS_UI64 i = 0; i < members; i++) {
            SDBT_VAR m{};
            std::string_view member;
            if (!ReadVarHead(c, &m) || !c.Name(m.usNameLength, &member, rules.bStrictNames))
                return false;
            t->members.emplace_back(std::string(member), m.ulTypeIndex);
        }
    } else if (h.ulTypeClass == SDB_CLASS_EXTRA1 || h.ulTypeClass == SDB_CLASS_EXTRA2) {
        if (!c.U64(&t->ulExtra))
            return false;
    }
    /* A length that does not cover the record's own fields would have the next record read
       (and stored) again. */
    return sdbwire::CheckRecordLength(start, c.Pos(), h.ulRecordLength) == sdbwire::SdbResult::Ok && c.SeekFrom(start, h.ulRecordLength);
}

const SdbType &TypeAt(const std::vector<SdbType> &types, RTS_UI64 index)
{
    static const SdbType none{};
    return index < types.size() ? types[static_cast<size_t>(index)] : none;
}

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

int NameCompare(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return CMUtlStrICmp(a, b);
    /* Bytes both share at their start compare equal anyway (names of one program share long
       prefixes): the comparison starts behind them. */
    size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i])
        i++;
    return CMUtlStrICmp(a + i, b + i);
}

} // namespace sdbread
