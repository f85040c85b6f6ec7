// The name order of symbol tables (StrCmpNoCase: 'A' to 'Z' folded, characters signed, a prefix
// first) computed for many names at once: each name gets a key whose plain byte order is that
// order, so a sort compares keys with memcmp instead of folding characters on every comparison.
#pragma once

#include "RtsTypes.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

/* The indexes of `order` sorted by name; of equal names, a before b when before(a, b). */
template <class Name, class Before>
void SortByNameNoCase(std::vector<RTS_UI32> &order, size_t nNames, Name name, Before before)
{
    std::vector<size_t> start(nNames + 1);
    size_t bytes = 0;
    for (size_t i = 0; i < nNames; i++) {
        start[i] = bytes;
        bytes += strlen(name(i));
    }
    start[nNames] = bytes;
    std::string keys(bytes, '\0');
    for (size_t i = 0; i < nNames; i++) {
        const char *n = name(i);
        for (size_t j = start[i], k = 0; j < start[i + 1]; j++, k++) {
            int v = static_cast<signed char>(n[k]);
            v += (v >= 'A' && v <= 'Z') ? 'a' - 'A' : 0;
            keys[j] = static_cast<char>(static_cast<unsigned char>(v + 128));
        }
    }
    auto key = [&](RTS_UI32 i) { return std::string_view(keys.data() + start[i], start[i + 1] - start[i]); };
    std::sort(order.begin(), order.end(), [&](RTS_UI32 a, RTS_UI32 b) {
        int c = key(a).compare(key(b));
        return c != 0 ? c < 0 : before(a, b);
    });
}
