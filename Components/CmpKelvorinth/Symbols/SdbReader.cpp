// The reader shared by both users of binary symbol files: heads, type records, the two sections
// under one budget, type texts and the name order.
#include "SdbReader.h"

#include <stdio.h>

namespace sdbread {

namespace {

/* Every type id a type refers to lies in the list and no array chain leads back to itself; fills,
   per type, the type its array chain ends at (the type itself when it is no array). Each type is
   walked once. */
bool ResolveTypes(const std::vector<SdbType> &types, std::vector<RTS_UI64> &chainEnd)
{
    constexpr RTS_UI64 kOpen = ~0ull, kWalking = ~0ull - 1;
    chainEnd.assign(types.size(), kOpen);
    std::vector<RTS_UI64> path;
    for (size_t i = 0; i < types.size(); i++) {
        for (const auto &m : types[i].members)
            if (m.second >= types.size())
                return false;
        path.clear();
        RTS_UI64 id = i;
        while (chainEnd[static_cast<size_t>(id)] == kOpen && types[static_cast<size_t>(id)].ulClass == SDB_CLASS_ARRAY) {
            chainEnd[static_cast<size_t>(id)] = kWalking;
            path.push_back(id);
            id = types[static_cast<size_t>(id)].ulElement;
            if (id >= types.size() || chainEnd[static_cast<size_t>(id)] == kWalking)
                return false;
        }
        const RTS_UI64 end = chainEnd[static_cast<size_t>(id)] == kOpen ? id : chainEnd[static_cast<size_t>(id)];
        chainEnd[static_cast<size_t>(id)] = end;
        for (RTS_UI64 p : path)
            chainEnd[static_cast<size_t>(p)] = end;
    }
    return true;
}

/* What the user keeps of a type record: the record, its name, its members and its ranges, each
   allocation with its overhead. */
RTS_UI64 KeptOfType(const SdbType &t, const KeptSizes &k)
{
    if (k.ulType == 0)
        return 0;
    RTS_UI64 n = k.ulType + (t.bNamed ? t.name.size() + 1 + kAllocOverhead : 0);
    if (!t.dims.empty())
        n += t.dims.size() * k.ulRange + kAllocOverhead;
    if (!t.members.empty())
        n += kAllocOverhead;
    for (const auto &m : t.members)
        n += k.ulMember + m.first.size() + 1 + kAllocOverhead;
    return n;
}

/* Takes n bytes from the budget; false when they are not there. */
bool Charge(RTS_UI64 *pBudget, RTS_UI64 n)
{
    if (n > *pBudget)
        return false;
    *pBudget -= n;
    return true;
}

const std::string kNoType = "NONE";

/* What the reader itself holds per type slot: the slot, its text's string, its chain end and its
   flag of a built text. */
constexpr RTS_UI64 kSlotBytes = sizeof(SdbType) + sizeof(std::string) + sizeof(RTS_UI64) + 1;

/* What the reader's copy of a type record holds beyond its slot: a name too long for the string
   itself, its ranges and members. */
RTS_UI64 HeldOfType(const SdbType &t)
{
    constexpr size_t kInline = 15;
    auto text = [](const std::string &x) { return x.size() > kInline ? x.size() + 1 + kAllocOverhead : 0; };
    RTS_UI64 n = text(t.name);
    if (!t.dims.empty())
        n += t.dims.size() * sizeof(t.dims[0]) + kAllocOverhead;
    if (!t.members.empty())
        n += t.members.capacity() * sizeof(t.members[0]) + kAllocOverhead;
    for (const auto &m : t.members)
        n += text(m.first);
    return n;
}

/* Reads one record of the variable section into v, charging what it and the user's symbol of it
   will cost; the first text of a type is built (and charged, with its packed copy and the user's)
   here too. */
bool ReadVar(Cursor &c, const ReadRules &rules, SdbContent *out, std::vector<bool> &textBuilt, RTS_UI64 *pBudget,
             SdbVar *pVar)
{
    SdbVar &v = *pVar;
    v = SdbVar{};
    const RTS_UI64 start = c.Pos();
    SDBT_VAR head{};
    if (!ReadVarHead(c, &head))
        return false;
    if (head.ulKind != SDB_KIND_VAR) {
        /* Kept as a record of an empty name and the shared type text "NONE". */
        return head.ulRecordLength >= sdbwire::kRecordMin && c.SeekFrom(start, head.ulRecordLength) &&
               Charge(pBudget, sizeof(SdbVar) + rules.kept.ulSymbol + 1 + kAllocOverhead);
    }
    if (!c.Name(head.usNameLength, &v.name, rules.bStrictNames))
        return false;
    if (rules.bStrictTypes && head.ulTypeIndex >= out->types.size())
        return false;
    v.bVariable = true;
    v.ulTypeIndex = head.ulTypeIndex;
    v.ulOffset = head.ulOffset;
    v.usAccess = head.usAccess;
    v.usPouRef = head.usPouRef;
    if (out->TypeOf(v).ulSize > SDB_MAX_VALUE_SIZE)
        return false;
    /* A type's text is built once, for its first variable; its variables share it. */
    if (v.ulTypeIndex < out->types.size() && !textBuilt[static_cast<size_t>(v.ulTypeIndex)]) {
        std::string &text = out->texts[static_cast<size_t>(v.ulTypeIndex)];
        text = TypeText(out->types, out->types[static_cast<size_t>(v.ulTypeIndex)]);
        textBuilt[static_cast<size_t>(v.ulTypeIndex)] = true;
        if (!Charge(pBudget, 3 * (text.size() + 1) + kAllocOverhead))
            return false;
    }
    if (!Charge(pBudget, sizeof(SdbVar) + rules.kept.ulSymbol + v.name.size() + 1 + kAllocOverhead))
        return false;
    return !rules.bStrictTypes ||
           (sdbwire::CheckRecordLength(start, c.Pos(), head.ulRecordLength) == sdbwire::SdbResult::Ok &&
            c.SeekFrom(start, head.ulRecordLength));
}

bool ReadSections(Cursor &c, RTS_UI64 fileSize, const ReadRules &rules, SdbContent *out)
{
    if (fileSize > (~0ull - SDB_OWNED_SLACK) / SDB_OWNED_PER_FILE_BYTE)
        return false;
    RTS_UI64 budget = SDB_OWNED_PER_FILE_BYTE * fileSize + SDB_OWNED_SLACK;
    /* Every type record takes at least its kind and length (and, where another kind is skipped from
       the end of its head, the whole head): the count cannot exceed that. The slots are charged
       before they are made. */
    const RTS_UI64 minType = rules.bSkipOtherFromStart ? sdbwire::kRecordMin : sizeof(SDBT_TYPE);
    SDB_BLOCK_HEADER block{};
    if (!FindBlock(c, SDB_KIND_TYPE_LIST, &block) || block.ulCount > c.Left() / minType ||
        block.ulCount > budget / kSlotBytes || !Charge(&budget, block.ulCount * kSlotBytes))
        return false;
    out->types.resize(static_cast<size_t>(block.ulCount));
    for (SdbType &t : out->types)
        if (!ReadType(c, &t, rules) || !Charge(&budget, KeptOfType(t, rules.kept) + HeldOfType(t)))
            return false;
    if (rules.bStrictTypes && !ResolveTypes(out->types, out->chainEnd))
        return false;
    out->texts.resize(out->types.size());
    std::vector<bool> textBuilt(out->types.size(), false);

    /* Every variable record takes at least its kind and length: the count cannot exceed that. A
       first pass reads and charges every record without keeping it, so a file refused has made
       nothing of its variables; the second keeps them. */
    if (!FindBlock(c, SDB_KIND_VAR_LIST, &block) || block.ulCount > c.Left() / sdbwire::kRecordMin)
        return false;
    const RTS_UI64 varsAt = c.Pos();
    SdbVar scratch;
    for (RTS_UI64 i = 0; i < block.ulCount; i++)
        if (!ReadVar(c, rules, out, textBuilt, &budget, &scratch))
            return false;
    const RTS_UI64 varsEnd = c.Pos();
    out->vars.resize(static_cast<size_t>(block.ulCount));
    RTS_UI64 unlimited = ~0ull;
    c.Seek(varsAt);
    for (SdbVar &v : out->vars)
        if (!ReadVar(c, rules, out, textBuilt, &unlimited, &v))
            return false;
    c.Seek(varsEnd);

    /* The texts in use, each once (their three copies were charged as they were built). */
    out->packed.assign(kNoType.c_str(), kNoType.size() + 1);
    out->packedAt.assign(out->types.size(), 0);
    for (size_t i = 0; i < out->types.size(); i++) {
        if (!textBuilt[i])
            continue;
        out->packedAt[i] = out->packed.size();
        out->packed.append(out->texts[i].c_str(), out->texts[i].size() + 1);
    }
    return true;
}

} // namespace

const SdbType &SdbContent::TypeOf(const SdbVar &v) const
{
    return TypeAt(types, v.ulTypeIndex);
}

size_t SdbContent::PackedAt(const SdbVar &v) const
{
    if (!v.bVariable || v.ulTypeIndex >= packedAt.size())
        return 0;
    return packedAt[static_cast<size_t>(v.ulTypeIndex)];
}

const std::string &SdbContent::TextOf(const SdbVar &v) const
{
    if (!v.bVariable || v.ulTypeIndex >= texts.size())
        return kNoType;
    return texts[static_cast<size_t>(v.ulTypeIndex)];
}

bool ReadContent(Cursor &c, RTS_UI64 fileSize, const ReadRules &rules, SdbContent *pOut)
{
    try {
        if (ReadSections(c, fileSize, rules, pOut))
            return true;
    } catch (...) {
    }
    *pOut = SdbContent{};
    return false;
}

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
