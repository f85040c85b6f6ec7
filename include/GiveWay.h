// The rule by which a full table that peer addresses share makes room for a newcomer.
//
// While a table has room, nobody is refused: callers admit without asking here. When it is full, a
// newcomer from an address holding fewer entries than the address holding the most takes the place
// of one entry of such an address: an idle one if that address has any (the least recently used),
// otherwise its least recently used entry in use. A newcomer whose own address holds the most is
// refused. So no fixed number of addresses can hold a table, and the tools of one address may use
// what nobody else wants.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

/* What the rule needs to know of one entry of a table. */
struct GiveWayEntry {
    bool bOccupied;        /* a free place takes no part */
    uint64_t ullAddress;   /* who holds it: a peer address, or any key standing for one */
    uint64_t ullLastUse;   /* larger is more recent */
    bool bInUse;           /* its tool waits for an answer through it */
};

/* No entry gives way: the newcomer is refused. */
inline constexpr size_t kGiveWayRefuse = static_cast<size_t>(-1);

/* The index of the entry that gives way to a newcomer from ullNewcomer in a full table of n
   entries, or kGiveWayRefuse. view(i) returns the GiveWayEntry of entry i.
   Among the entries of the addresses holding the most, an idle entry goes before one in use and
   then the least recently used: that is each such address's own choice (its least recently used
   idle entry, else its least recently used one), taken across them the same way.
   pScratch, when given, has room for n addresses: the counts are then looked up in them sorted
   (n log n, for tables as large as a setting may make them); without it, quadratic in n. */
template <typename View>
constexpr size_t GiveWayPick(size_t n, uint64_t ullNewcomer, View view, uint64_t *pScratch = nullptr)
{
    size_t nSorted = 0;
    if (pScratch != nullptr) {
        for (size_t i = 0; i < n; i++) {
            const GiveWayEntry e = view(i);
            if (e.bOccupied)
                pScratch[nSorted++] = e.ullAddress;
        }
        std::sort(pScratch, pScratch + nSorted);
    }
    auto countOf = [&](uint64_t ullAddress) {
        if (pScratch != nullptr) {
            const auto range = std::equal_range(pScratch, pScratch + nSorted, ullAddress);
            return static_cast<size_t>(range.second - range.first);
        }
        size_t c = 0;
        for (size_t i = 0; i < n; i++) {
            const GiveWayEntry e = view(i);
            c += e.bOccupied && e.ullAddress == ullAddress ? 1 : 0;
        }
        return c;
    };
    size_t most = 0;
    for (size_t i = 0; i < n; i++) {
        const GiveWayEntry e = view(i);
        if (e.bOccupied) {
            const size_t c = countOf(e.ullAddress);
            most = c > most ? c : most;
        }
    }
    if (most == 0 || countOf(ullNewcomer) >= most)
        return kGiveWayRefuse;
    size_t victim = kGiveWayRefuse;
    GiveWayEntry best{};
    for (size_t i = 0; i < n; i++) {
        const GiveWayEntry e = view(i);
        if (!e.bOccupied || countOf(e.ullAddress) != most)
            continue;
        if (victim == kGiveWayRefuse || (best.bInUse && !e.bInUse) || (best.bInUse == e.bInUse && e.ullLastUse < best.ullLastUse)) {
            victim = i;
            best = e;
        }
    }
    return victim;
}
