// The rule by which places that peer addresses share change hands: in turn, each kept for a tenure.
//
// While a table has room, nobody is refused: callers admit without asking here. A place once given is
// kept for a tenure; within it, it gives way to nobody. When the table is full, a newcomer from an
// address holding fewer places than the address holding the most may take, of the places of the
// addresses holding the most, the one held longest whose tenure has ended. A place whose tool waits
// for an answer the table owes keeps it past its tenure until that answer or that request's own
// time-out (ullHeldUntil); keep-alives and bytes that ask for nothing buy no time. A newcomer that
// finds every such place within its tenure waits its turn in a bounded line (one entry per address,
// first come first served), and the place that comes free is kept for the one first in line. So with
// P places and A addresses competing, every tool gets a place within about ceil(A/P) tenures and
// keeps it for at least one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

/* What the rule needs to know of one place of a table. */
struct GiveWayEntry {
    bool bOccupied;        /* a free place takes no part */
    uint64_t ullAddress;   /* who holds it: a peer address, or any key standing for one (e.g. a local process) */
    uint64_t ullGivenAt;   /* ms (monotonic) when the place was given to its present holder */
    uint64_t ullHeldUntil; /* 0, or ms until which an answer the table owes keeps it (never past that request's time-out) */
};

enum class GiveWayVerdict : uint8_t {
    Take,   /* the place at index gives way to the newcomer */
    Wait,   /* every place the newcomer could take is within its tenure (or held for an answer): wait in line */
    Refuse, /* the newcomer's own address holds as many as any: it uses what it has */
};

struct GiveWayChoice {
    GiveWayVerdict verdict;
    size_t index; /* for Take: the place that gives way */
};

/* No place: the index of a choice that is not Take. */
inline constexpr size_t kGiveWayNone = static_cast<size_t>(-1);

/* Whether a place may give way at ullNow: its tenure has ended and no answer it is owed holds it. */
constexpr bool GiveWayPastTenure(const GiveWayEntry &e, uint64_t ullNow, uint64_t ullTenureMs)
{
    return ullNow >= e.ullGivenAt && ullNow - e.ullGivenAt >= ullTenureMs && ullNow >= e.ullHeldUntil;
}

/* The choice for a newcomer from ullNewcomer in a full table of n places at ullNow (ms).
   view(i) returns the GiveWayEntry of place i.
   Refuse when the newcomer's address already holds as many as the address holding the most (or the
   table holds nobody); otherwise, among the places of the addresses holding the most, those past their
   tenure are eligible and the one held longest (smallest ullGivenAt; the lower index on a tie) gives
   way: Take. None eligible: Wait.
   pScratch, when given, has room for n addresses: the counts are then looked up in them sorted
   (n log n, for tables as large as a setting may make them); without it, quadratic in n. */
template <typename View>
constexpr GiveWayChoice GiveWayPick(size_t n, uint64_t ullNewcomer, uint64_t ullNow, uint64_t ullTenureMs, View view,
                                    uint64_t *pScratch = nullptr)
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
        return {GiveWayVerdict::Refuse, kGiveWayNone};
    size_t victim = kGiveWayNone;
    uint64_t ullOldest = 0;
    for (size_t i = 0; i < n; i++) {
        const GiveWayEntry e = view(i);
        if (!e.bOccupied || !GiveWayPastTenure(e, ullNow, ullTenureMs) || countOf(e.ullAddress) != most)
            continue;
        if (victim == kGiveWayNone || e.ullGivenAt < ullOldest) {
            victim = i;
            ullOldest = e.ullGivenAt;
        }
    }
    if (victim == kGiveWayNone)
        return {GiveWayVerdict::Wait, kGiveWayNone};
    return {GiveWayVerdict::Take, victim};
}

/* A bounded line of newcomers waiting their turn: at most one entry per address, first come first
   served. ullKey names the waiting open (unique among the waiting). A full line refuses the newcomer:
   every address in it holds one entry, as many as the newcomer would, so the same rule refuses it.
   Not locked: the table that owns it guards it. */
template <size_t N>
class GiveWayLine {
public:
    static constexpr size_t kCapacity = N;

    /* false: the address already waits, the key is already in line, or the line is full */
    bool Join(uint64_t ullAddress, uint64_t ullKey)
    {
        if (m_nSize >= N)
            return false;
        for (size_t i = 0; i < m_nSize; i++)
            if (m_aWaiting[i].ullAddress == ullAddress || m_aWaiting[i].ullKey == ullKey)
                return false;
        m_aWaiting[m_nSize++] = {ullAddress, ullKey};
        return true;
    }

    /* false: not in line */
    bool Leave(uint64_t ullKey)
    {
        for (size_t i = 0; i < m_nSize; i++) {
            if (m_aWaiting[i].ullKey != ullKey)
                continue;
            for (size_t j = i + 1; j < m_nSize; j++)
                m_aWaiting[j - 1] = m_aWaiting[j];
            m_nSize--;
            return true;
        }
        return false;
    }

    /* The key first in line; false when nobody waits. */
    bool Front(uint64_t *pullKey) const
    {
        if (m_nSize == 0)
            return false;
        if (pullKey != nullptr)
            *pullKey = m_aWaiting[0].ullKey;
        return true;
    }

    /* The address first in line; false when nobody waits. */
    bool FrontAddress(uint64_t *pullAddress) const
    {
        if (m_nSize == 0)
            return false;
        if (pullAddress != nullptr)
            *pullAddress = m_aWaiting[0].ullAddress;
        return true;
    }

    bool Holds(uint64_t ullKey) const
    {
        for (size_t i = 0; i < m_nSize; i++)
            if (m_aWaiting[i].ullKey == ullKey)
                return true;
        return false;
    }

    bool HoldsAddress(uint64_t ullAddress) const
    {
        for (size_t i = 0; i < m_nSize; i++)
            if (m_aWaiting[i].ullAddress == ullAddress)
                return true;
        return false;
    }

    size_t Size() const { return m_nSize; }
    bool Empty() const { return m_nSize == 0; }
    void Clear() { m_nSize = 0; }

private:
    struct Waiting {
        uint64_t ullAddress;
        uint64_t ullKey;
    };
    Waiting m_aWaiting[N > 0 ? N : 1]{};
    size_t m_nSize = 0;
};
