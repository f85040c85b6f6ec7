// Value memory of the simulated controllers (binary and XML): its bound, the sum of the places that
// stays within it, and an allocation that gets zero pages without touching the ones never written.
#pragma once

#include "RtsTypes.h"

#include <vector>

/* The value memory of one simulated controller: the places of all its symbols together. A symbol
   file that needs more is no program of a controller but a broken file, refused before anything
   is allocated. */
#define SIM_MAX_VALUE_MEMORY (1ull << 30)

/* Adds a symbol's place (its size, at least one byte) to a running total; false, leaving the total
   as it was, when the sum would pass SIM_MAX_VALUE_MEMORY. */
bool SimValueMemoryAdd(RTS_UI64 *pulTotal, RTS_UI64 ulSize);

/* Zeroed value memory of the size (at least one byte), or null when memory is short or the size
   passes SIM_MAX_VALUE_MEMORY. Pages not written stay untouched. Freed by SimValueMemoryFree. */
RTS_UI8 *SimValueMemoryAlloc(RTS_UI64 ulSize);
/* Frees value memory (null is ignored). */
void SimValueMemoryFree(RTS_UI8 *p);
/* Which pages of a value memory were ever written. A page never written holds zeros, and reading it
   would make it resident: a copy out of the value memory leaves such pages alone. */
class SimWrittenPages {
public:
    static constexpr RTS_UI64 kPage = 4096;
    /* Room for a value memory of the size, all unwritten; false when memory is short. */
    bool Init(RTS_UI64 ulSize);
    void Release();
    /* Notes a write of n bytes at off. */
    void Mark(RTS_UI64 off, RTS_UI64 n);
    /* Whether any of the n bytes at off lies in a written page. */
    bool Any(RTS_UI64 off, RTS_UI64 n) const;

private:
    std::vector<RTS_UI64> m_bits;
};

/* Copies the value of n bytes at off of the value memory to pDst, a record that started zeroed and
   is only ever written by this copy: pieces that lie in pages never written are zeros on both sides
   and are neither read nor written, so a large value costs what was written of it, not its size. */
void SimValueCopy(RTS_UI8 *pDst, const RTS_UI8 *pMemory, RTS_UI64 off, RTS_UI64 n, const SimWrittenPages &written);
