// Name order of symbol tables: the sort over shared prefixes and folded key words gives exactly the
// order of StrCmpNoCase, with equal names ordered by the caller's rule.
#include <gtest/gtest.h>

#include "PlcConfig.h"
#include "SymbolOrder.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

/* The order a table must have: StrCmpNoCase, of equal names the later index first. */
std::vector<RTS_UI32> Reference(const std::vector<std::string> &names)
{
    std::vector<RTS_UI32> order(names.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<RTS_UI32>(i);
    std::stable_sort(order.begin(), order.end(), [&](RTS_UI32 a, RTS_UI32 b) {
        int c = StrCmpNoCase(names[a].c_str(), names[b].c_str());
        return c != 0 ? c < 0 : a > b;
    });
    return order;
}

std::vector<RTS_UI32> Sorted(const std::vector<std::string> &names)
{
    std::vector<RTS_UI32> order(names.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<RTS_UI32>(i);
    SortByNameNoCase(order, names.size(), [&](size_t i) { return names[i].c_str(); },
                     [](RTS_UI32 a, RTS_UI32 b) { return a > b; });
    return order;
}

} // namespace

TEST(SymbolOrder, MatchesStrCmpNoCaseOnCharactersThatFoldOrSortSigned)
{
    /* Letters of both cases and the characters next to them, the bytes that sort below everything
       (0x80 gives key 0, like the end of a name) and above ('\x7F'), and digits and separators. */
    const std::string alphabet = std::string("AZaz@[`{_.09") + '\x80' + '\xFF' + '\x7F' + '\x01';
    std::mt19937 rng(56);
    for (int round = 0; round < 200; round++) {
        /* Names that share a long prefix, so the eight-byte words past it decide, and shorter
           names that end inside those words. */
        const std::string prefix(static_cast<size_t>(rng() % 24), 'p');
        std::vector<std::string> names;
        const size_t count = 1 + rng() % 60;
        for (size_t i = 0; i < count; i++) {
            std::string n = rng() % 4 == 0 ? std::string() : prefix;
            const size_t len = rng() % 22;
            for (size_t j = 0; j < len; j++)
                n += alphabet[rng() % alphabet.size()];
            if (!names.empty() && rng() % 5 == 0)
                n = names[rng() % names.size()]; /* an equal name */
            names.push_back(n);
        }
        ASSERT_EQ(Sorted(names), Reference(names)) << "round " << round;
    }
}

TEST(SymbolOrder, PrefixesCaseAndTiesInATableWithFolders)
{
    const std::vector<std::string> names{"App.POU.x",  "app.pou.X", "App.POU.x[1]", "App.POU.x.a", "App.POU",
                                         "App.POU.xa", "App.POU.x", "App.POU.x\x80", "",            "App.POU.x_"};
    EXPECT_EQ(Sorted(names), Reference(names));
}
