// The rule by which a full table that peer addresses share makes room for a newcomer.
//
// While a table has room, nobody is refused: callers admit without asking here. When it is full, a
// newcomer from an address holding fewer entries than the address holding the most takes the place
// of one entry of such an address: an idle one if that address has any (the least recently used),
// otherwise its least recently used entry in use. A newcomer whose own address holds the most is
// refused. So no fixed number of addresses can hold a table, and the tools of one address may use
// what nobody else wants.
#pragma once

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
   entries, or kGiveWayRefuse. view(i) returns the GiveWayEntry of entry i. Quadratic in n: for the
   tables of a few hundred entries at most that peers share. */
template <typename View>
constexpr size_t GiveWayPick(size_t n, uint64_t ullNewcomer, View view)
{
    auto countOf = [&](uint64_t ullAddress) {
        size_t c = 0;
        for (size_t i = 0; i < n; i++) {
            const GiveWayEntry e = view(i);
            c += e.bOccupied && e.ullAddress == ullAddress ? 1 : 0;
        }
        return c;
    };
    /* Each address once, at its first entry. */
    auto firstOfAddress = [&](size_t i) {
        const GiveWayEntry e = view(i);
        if (!e.bOccupied)
            return false;
        for (size_t j = 0; j < i; j++) {
            const GiveWayEntry o = view(j);
            if (o.bOccupied && o.ullAddress == e.ullAddress)
                return false;
        }
        return true;
    };
    size_t most = 0;
    for (size_t i = 0; i < n; i++)
        if (firstOfAddress(i)) {
            const size_t c = countOf(view(i).ullAddress);
            most = c > most ? c : most;
        }
    if (most == 0 || countOf(ullNewcomer) >= most)
        return kGiveWayRefuse;
    /* Per address holding the most: its least recently used idle entry, else its least recently used
       one. Across such addresses: an idle candidate before one in use, then the least recently used. */
    size_t victim = kGiveWayRefuse;
    GiveWayEntry best{};
    for (size_t i = 0; i < n; i++) {
        if (!firstOfAddress(i))
            continue;
        const uint64_t ullAddress = view(i).ullAddress;
        if (countOf(ullAddress) != most)
            continue;
        size_t pick = kGiveWayRefuse;
        GiveWayEntry pe{};
        for (size_t j = i; j < n; j++) {
            const GiveWayEntry e = view(j);
            if (!e.bOccupied || e.ullAddress != ullAddress)
                continue;
            if (pick == kGiveWayRefuse || (pe.bInUse && !e.bInUse) || (pe.bInUse == e.bInUse && e.ullLastUse < pe.ullLastUse)) {
                pick = j;
                pe = e;
            }
        }
        if (victim == kGiveWayRefuse || (best.bInUse && !pe.bInUse) ||
            (best.bInUse == pe.bInUse && pe.ullLastUse < best.ullLastUse)) {
            victim = pick;
            best = pe;
        }
    }
    return victim;
}
