// The rule by which places of a shared table change hands: in turn, each kept for a tenure.
#include "GiveWay.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The tests cover two parts that work as a pair: GiveWayPick, which chooses the place a newcomer
// may have, and GiveWayLine, which keeps the newcomers in order. A table of cases checks the pick
// alone, a simulation feeds the front of the line to the pick over many tenures, and the last test
// checks the line alone. Time is a plain number handed in, so kTenure has the unit of givenAt,
// heldUntil and now.
constexpr uint64_t kTenure = 10000;

// The trailing defaults keep the case tables short: {2, 4000} is an occupied place of address 2
// given at 4000 and held for no answer, since a heldUntil of 0 is never later than now.
struct Row {
    uint64_t address;
    uint64_t givenAt;
    uint64_t heldUntil = 0;
    bool occupied = true;
};

/* Both ways of counting, which must agree. */
GiveWayChoice Pick(const std::vector<Row> &rows, uint64_t newcomer, uint64_t now)
{
    auto view = [&](size_t i) { return GiveWayEntry{rows[i].occupied, rows[i].address, rows[i].givenAt, rows[i].heldUntil}; };
    std::vector<uint64_t> scratch(rows.size());
    // Passing one scratch slot per row or none selects the way of counting. The index is compared
    // as well as the verdict, so both ways must also settle ties alike.
    const GiveWayChoice sorted = GiveWayPick(rows.size(), newcomer, now, kTenure, view, scratch.data());
    const GiveWayChoice plain = GiveWayPick(rows.size(), newcomer, now, kTenure, view);
    EXPECT_EQ(plain.verdict, sorted.verdict);
    EXPECT_EQ(plain.index, sorted.index);
    return sorted;
}

struct Case {
    const char *what;
    std::vector<Row> rows;
    uint64_t newcomer;
    uint64_t now;
    GiveWayVerdict verdict;
    // Wait and Refuse cases leave this out, which makes them check that no place is named.
    size_t index = kGiveWayNone;
};

constexpr auto Take = GiveWayVerdict::Take;
constexpr auto Wait = GiveWayVerdict::Wait;
constexpr auto Refuse = GiveWayVerdict::Refuse;

TEST(GiveWay, ThePlaceHeldLongestPastItsTenureOfTheAddressHoldingTheMostGivesWay)
{
    // Traced for the second case: at 14000 address 2 holds two places, more than address 1. The
    // one given at 4000 has been held 10000, exactly kTenure, and goes; the one given at 4001 has
    // been held 9999 and stays. In the last case now is below givenAt, where an unsigned now -
    // givenAt would wrap to a huge age, so the expected Wait guards against a bare subtraction.
    const Case cases[] = {
        {"tenure holds: every place given less than a tenure ago", {{1, 5000}, {2, 6000}, {2, 7000}}, 9, 14000, Wait},
        {"a tenure ends at exactly its length", {{1, 5000}, {2, 4000}, {2, 4001}}, 9, 14000, Take, 1},
        {"held longest goes, not the most recently given", {{1, 0}, {2, 300}, {2, 100}, {2, 200}}, 9, 20000, Take, 2},
        {"only the addresses holding the most give way", {{1, 0}, {2, 500}, {2, 600}}, 9, 20000, Take, 1},
        {"of the address holding the most, only places past their tenure",
         {{1, 0}, {2, 15000}, {2, 9000}}, 9, 20000, Take, 2},
        {"the address holding the most is all within tenure: wait, even if a smaller one is past it",
         {{1, 0}, {2, 15000}, {2, 16000}}, 9, 20000, Wait},
        {"between two addresses holding the most, the place held longest", {{1, 300}, {1, 400}, {2, 200}, {2, 500}}, 9,
         20000, Take, 2},
        {"held until an owed answer: passed over while it is owed", {{1, 100, 25000}, {1, 200}}, 9, 20000, Take, 1},
        {"held until an owed answer: all held, wait", {{1, 100, 25000}, {1, 200, 21000}}, 9, 20000, Wait},
        {"held until an owed answer: free once the answer's time is up", {{1, 100, 25000}, {1, 200}}, 9, 25000, Take, 0},
        {"refuse for the address holding the most", {{1, 0}, {1, 0}, {2, 0}}, 1, 20000, Refuse},
        {"refuse when every address holds as many as the newcomer's", {{1, 0}, {2, 0}}, 1, 20000, Refuse},
        {"refuse wins over wait: the newcomer's own address holds the most", {{1, 15000}, {2, 15000}}, 2, 20000, Refuse},
        {"one address holds all: a second gets the one held longest", {{1, 4}, {1, 2}, {1, 3}, {1, 8}}, 2, 20000, Take, 1},
        {"one less than the most is enough: the counts end equal",
         {{1, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}, 2, 20000, Take, 0},
        {"free places take no part", {{1, 0, 0, false}, {1, 1, 0, false}, {2, 5}, {2, 6}, {3, 0}}, 1, 20000, Take, 2},
        {"an empty table refuses (the caller admits while there is room)", {}, 1, 20000, Refuse},
        {"a clock before a place's grant leaves it within tenure", {{1, 30000}, {1, 30000}}, 2, 20000, Wait},
    };
    for (const Case &c : cases) {
        const GiveWayChoice choice = Pick(c.rows, c.newcomer, c.now);
        EXPECT_EQ(choice.verdict, c.verdict) << c.what;
        EXPECT_EQ(choice.index, c.index) << c.what;
    }
}

TEST(GiveWay, EveryAddressGetsAPlaceWithinItsTurnAndKeepsItForATenure)
{
    /* P places, A addresses that each want one all the time and reopen at once when they lose it; each
       waits in line. Every address gets a place within about ceil(A/P) tenures of asking, and keeps
       each place it gets for at least one tenure. */
    constexpr size_t P = 4;
    // With 13 addresses on 4 places the bound checked below is (13 + 4 - 1) / 4 = 4 tenures.
    constexpr size_t A = 13;
    std::vector<Row> rows;
    for (uint64_t a = 0; a < P; a++)
        rows.push_back({a, 0});
    GiveWayLine<64> line;
    std::vector<uint64_t> askedAt(A, 0);
    // The address doubles as the key, so what Front returns can be passed to Pick as the newcomer.
    // An address either holds a row or waits, which keeps 9 in line.
    for (uint64_t a = P; a < A; a++)
        ASSERT_TRUE(line.Join(a, a));
    size_t takes = 0;
    for (uint64_t now = 0; now < 40 * kTenure; now += 100) {
        uint64_t front = 0;
        // Several places can fall due in one step, so the front is tried until it is not given a
        // place. Nobody behind it is tried, which keeps the turns in order. A row just given is
        // within its tenure, so the loop ends.
        while (line.Front(&front)) {
            const GiveWayChoice c = Pick(rows, front, now);
            if (c.verdict != Take)
                break;
            // Copied before the row is overwritten, because the loser's address is still needed to
            // join the line again.
            const Row gone = rows[c.index];
            EXPECT_GE(now - gone.givenAt, kTenure);
            rows[c.index] = {front, now};
            takes++;
            ASSERT_TRUE(line.Leave(front));
            // The extra 100 is one step of the simulated clock.
            EXPECT_LE(now - askedAt[front], ((A + P - 1) / P) * kTenure + 100) << front;
            askedAt[gone.address] = now;
            ASSERT_TRUE(line.Join(gone.address, gone.address));
        }
    }
    // Places change hands at 10000, 20000 and so on up to 390000: 39 rounds of 4, or 156 takes.
    EXPECT_GE(takes, 39 * P) << "every place changes hands once a tenure";
}

TEST(GiveWay, TheLineHoldsOneEntryPerAddressInTheOrderTheyCame)
{
    GiveWayLine<3> line;
    uint64_t key = 0;
    EXPECT_FALSE(line.Front(&key));
    EXPECT_TRUE(line.Join(7, 100));
    EXPECT_FALSE(line.Join(7, 101)) << "one waiting entry per address";
    // Address 8 is new here, so only the key 100 can cause the refusal. The next Join of 8
    // succeeds, which shows that a refused one leaves nothing behind.
    EXPECT_FALSE(line.Join(8, 100)) << "a key waits once";
    EXPECT_TRUE(line.Join(8, 102));
    EXPECT_TRUE(line.Join(9, 103));
    EXPECT_FALSE(line.Join(10, 104)) << "a full line refuses";
    EXPECT_EQ(line.Size(), 3u);
    ASSERT_TRUE(line.Front(&key));
    EXPECT_EQ(key, 100u);
    EXPECT_TRUE(line.Holds(102));
    EXPECT_TRUE(line.HoldsAddress(9));
    EXPECT_TRUE(line.Leave(102)) << "leaving from the middle keeps the order of the rest";
    EXPECT_FALSE(line.Leave(102));
    EXPECT_FALSE(line.Holds(102));
    EXPECT_TRUE(line.Join(8, 105)) << "an address that left may wait again, at the end";
    // Address 8 left with key 102 and came back with 105, so it now stands behind address 9 and
    // its key 103.
    const uint64_t order[] = {100, 103, 105};
    for (uint64_t expected : order) {
        ASSERT_TRUE(line.Front(&key));
        EXPECT_EQ(key, expected);
        EXPECT_TRUE(line.Leave(key));
    }
    EXPECT_FALSE(line.Front(&key));
    EXPECT_EQ(line.Size(), 0u);
}

} // namespace
