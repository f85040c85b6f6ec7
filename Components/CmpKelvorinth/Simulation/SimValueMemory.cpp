// Bound, sum and allocation of the simulated controllers' value memory, and the copy of a value out of it.
#include "SimValueMemory.h"

#include <stdlib.h>
#include <string.h>

#include <new>

// Bounds a controller's value memory and tracks its writes by page. Sizes go into a running sum,
// one zeroed block is allocated, writes set bits in a bitmap, and copies out skip pages whose bits
// are clear. Init has to size the bitmap first, since Mark drops pages beyond it.
bool SimValueMemoryAdd(RTS_UI64 *pulTotal, RTS_UI64 ulSize)
{
    const RTS_UI64 place = ulSize != 0 ? ulSize : 1;
    // Subtracting from the bound avoids a sum that could wrap; the first test keeps that
    // subtraction from going below zero.
    if (*pulTotal > SIM_MAX_VALUE_MEMORY || place > SIM_MAX_VALUE_MEMORY - *pulTotal)
        return false;
    *pulTotal += place;
    return true;
}

RTS_UI8 *SimValueMemoryAlloc(RTS_UI64 ulSize)
{
    if (ulSize > SIM_MAX_VALUE_MEMORY)
        return nullptr;
    /* Large blocks come as fresh zero pages of the system: nothing is written to clear them. */
    return static_cast<RTS_UI8 *>(calloc(ulSize != 0 ? static_cast<size_t>(ulSize) : 1, 1));
}

void SimValueMemoryFree(RTS_UI8 *p) { free(p); }

bool SimWrittenPages::Init(RTS_UI64 ulSize)
{
    const RTS_UI64 pages = ulSize / kPage + 1;
    try {
        m_bits.assign(static_cast<size_t>(pages / 64 + 1), 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void SimWrittenPages::Release() { std::vector<RTS_UI64>().swap(m_bits); }

void SimWrittenPages::Mark(RTS_UI64 off, RTS_UI64 n)
{
    if (n == 0)
        return;
    // Two bytes written at 4095 end at byte 4096, so pages 0 and 1 are both marked.
    for (RTS_UI64 p = off / kPage, last = (off + n - 1) / kPage; p <= last && p / 64 < m_bits.size(); p++)
        m_bits[static_cast<size_t>(p / 64)] |= 1ull << (p % 64);
}

bool SimWrittenPages::Any(RTS_UI64 off, RTS_UI64 n) const
{
    if (n == 0)
        return false;
    // A page beyond the bitmap counts as written, so its bytes are copied rather than left out.
    for (RTS_UI64 p = off / kPage, last = (off + n - 1) / kPage; p <= last; p++)
        if (p / 64 >= m_bits.size() || (m_bits[static_cast<size_t>(p / 64)] >> (p % 64) & 1) != 0)
            return true;
    return false;
}

void SimValueCopy(RTS_UI8 *pDst, const RTS_UI8 *pMemory, RTS_UI64 off, RTS_UI64 n, const SimWrittenPages &written)
{
    constexpr RTS_UI64 kPiece = SimWrittenPages::kPage;
    // Pieces start at off, not at a page edge, so one can touch two pages and is copied whole if
    // either was written.
    for (RTS_UI64 at = 0; at < n; at += kPiece) {
        const RTS_UI64 len = n - at < kPiece ? n - at : kPiece;
        if (written.Any(off + at, len))
            memcpy(pDst + at, pMemory + off + at, static_cast<size_t>(len));
    }
}
