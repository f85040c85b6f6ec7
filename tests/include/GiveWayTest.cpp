// The rule by which a full shared table makes room for a newcomer.
#include "GiveWay.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Row {
    uint64_t address;
    uint64_t lastUse;
    bool inUse = false;
    bool occupied = true;
};

/* Both ways of counting, which must agree. */
size_t Pick(const std::vector<Row> &rows, uint64_t newcomer)
{
    auto view = [&](size_t i) { return GiveWayEntry{rows[i].occupied, rows[i].address, rows[i].lastUse, rows[i].inUse}; };
    std::vector<uint64_t> scratch(rows.size());
    const size_t sorted = GiveWayPick(rows.size(), newcomer, view, scratch.data());
    EXPECT_EQ(GiveWayPick(rows.size(), newcomer, view), sorted);
    return sorted;
}

struct Case {
    const char *what;
    std::vector<Row> rows;
    uint64_t newcomer;
    size_t expected;
};

TEST(GiveWay, TheAddressHoldingTheMostGivesWayItsLeastRecentlyUsedIdleEntry)
{
    const Case cases[] = {
        {"a new address takes the oldest entry of the address holding the most",
         {{1, 10}, {2, 5}, {2, 7}, {3, 1}}, 9, 1},
        {"the newcomer's own address holds the most: refused", {{1, 10}, {1, 5}, {2, 7}}, 1, kGiveWayRefuse},
        {"every address holds as many as the newcomer's: refused", {{1, 10}, {2, 5}}, 1, kGiveWayRefuse},
        {"one address holds all: a second address gets in", {{1, 10}, {1, 5}, {1, 7}, {1, 8}}, 2, 1},
        {"an entry in use is passed over while its address has an idle one",
         {{1, 1, true}, {1, 5}, {2, 0}}, 3, 1},
        {"an address with only entries in use gives way its least recently used",
         {{1, 4, true}, {1, 2, true}, {2, 0}}, 3, 1},
        {"between two addresses holding the most, an idle entry goes before one in use",
         {{1, 1, true}, {1, 2, true}, {2, 9}, {2, 8, true}}, 3, 2},
        {"between two addresses holding the most, the least recently used goes",
         {{1, 6}, {1, 7}, {2, 9}, {2, 3}}, 3, 3},
        {"free places take no part", {{1, 1, false, false}, {1, 2, false, false}, {2, 5}, {2, 6}, {3, 0}}, 1, 2},
        {"an empty table refuses (the caller admits while there is room)", {}, 1, kGiveWayRefuse},
        {"one less than the most is enough: the counts end equal", {{1, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}, 2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Pick(c.rows, c.newcomer), c.expected) << c.what;
}

TEST(GiveWay, NoFixedNumberOfAddressesHoldsATable)
{
    /* Four addresses hold a full table of 64; each round a new address comes: it always gets a place,
       and in the end the table is shared by the 64 newest addresses, one entry each. */
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 64; i++)
        rows.push_back({i % 4, i});
    uint64_t clock = 64;
    for (uint64_t newcomer = 100; newcomer < 400; newcomer++) {
        const size_t v = Pick(rows, newcomer);
        ASSERT_NE(v, kGiveWayRefuse) << newcomer;
        rows[v] = {newcomer, clock++};
    }
    for (const Row &r : rows)
        EXPECT_GE(r.address, 400u - 64u);
}

} // namespace
