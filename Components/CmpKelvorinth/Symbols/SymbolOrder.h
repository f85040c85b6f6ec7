// The name order of symbol tables (StrCmpNoCase: 'A' to 'Z' folded, characters signed, a prefix
// first) computed for many names at once: past the prefix all names share, each name gets sixteen
// key bytes whose plain order is that order, so a sort mostly compares two numbers per step.
#pragma once

#include "RtsTypes.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

namespace symbol_order {
/* The byte whose plain order is the name order of a character: 'A' to 'Z' folded, then the
   character read as signed. */
struct KeyTable {
    unsigned char b[256];
    constexpr KeyTable() : b()
    {
        for (int c = 0; c < 256; c++) {
            int v = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
            b[c] = static_cast<unsigned char>(v ^ 0x80);
        }
    }
};
inline constexpr KeyTable kKey{};
inline unsigned char Key(char c) { return kKey.b[static_cast<unsigned char>(c)]; }

/* Key bytes of the n (at most 8) characters at p as one number, first character highest, zeros
   past the end. Eight whole characters are folded together. */
inline RTS_UI64 KeyWord(const char *p, size_t n)
{
    if (n < 8) {
        RTS_UI64 h = 0;
        for (size_t j = 0; j < 8; j++)
            h = (h << 8) | (j < n ? Key(p[j]) : 0u);
        return h;
    }
    constexpr RTS_UI64 kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    RTS_UI64 w;
    memcpy(&w, p, sizeof(w));
    const RTS_UI64 low7 = w & ~kHigh;
    const RTS_UI64 aboveZ = low7 + (0x7F - 'Z') * kOnes; /* high bit: low 7 bits above 'Z' */
    const RTS_UI64 fromA = low7 + (0x80 - 'A') * kOnes;  /* high bit: low 7 bits from 'A' on */
    const RTS_UI64 upper = (fromA & ~aboveZ) & ~w & kHigh;
    w = (w | (upper >> 2)) ^ kHigh;
    return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}
} // namespace symbol_order

/* The indexes of `order` sorted by name (name(i) gives a name with its length); of equal names, a
   before b when before(a, b). The count is that of `order`. */
template <class Name, class Before>
void SortByNameNoCaseN(std::vector<RTS_UI32> &order, size_t, Name name, Before before)
{
    using symbol_order::Key;
    /* Names of one table share long prefixes (their folders): the bytes all names share are
       skipped, and the next sixteen, as key bytes in two numbers (zeros past a name's end), decide
       nearly every comparison. A smaller number means a smaller name: where two names first differ
       either both have a byte, or the one that ended has a 0 against a key byte above 0. */
    size_t common = 0;
    if (!order.empty()) {
        const std::string_view first = name(order[0]);
        common = first.size();
        for (size_t i = 1; i < order.size() && common != 0; i++) {
            const std::string_view n = name(order[i]);
            size_t limit = std::min(common, n.size());
            if (limit == common && memcmp(first.data(), n.data(), limit) == 0)
                continue;
            size_t j = 0;
            while (j < limit && Key(first[j]) == Key(n[j]))
                j++;
            common = j;
        }
    }
    struct Item {
        RTS_UI64 head[2];
        RTS_UI32 index;
    };
    std::vector<Item> items;
    items.reserve(order.size());
    for (size_t i = 0; i < order.size(); i++) {
        const std::string_view n = name(order[i]);
        Item &it = items.emplace_back();
        it.index = order[i];
        for (size_t w = 0; w < 2; w++) {
            const size_t from = common + 8 * w;
            it.head[w] = from < n.size() ? symbol_order::KeyWord(n.data() + from, n.size() - from) : 0;
        }
    }
    auto rest = [&](RTS_UI32 a, RTS_UI32 b) {
        const std::string_view x = name(a), y = name(b);
        size_t n = std::min(x.size(), y.size());
        for (size_t j = common + 16; j < n; j++)
            if (Key(x[j]) != Key(y[j]))
                return Key(x[j]) < Key(y[j]) ? -1 : 1;
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    };
    std::stable_sort(items.begin(), items.end(), [&](const Item &a, const Item &b) {
        if (a.head[0] != b.head[0])
            return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1])
            return a.head[1] < b.head[1];
        int c = rest(a.index, b.index);
        return c != 0 ? c < 0 : before(a.index, b.index);
    });
    for (size_t i = 0; i < order.size(); i++)
        order[i] = items[i].index;
}

/* The same for terminated names. */
template <class Name, class Before>
void SortByNameNoCase(std::vector<RTS_UI32> &order, size_t nNames, Name name, Before before)
{
    SortByNameNoCaseN(order, nNames, [&](size_t i) { return std::string_view(name(i)); }, before);
}
