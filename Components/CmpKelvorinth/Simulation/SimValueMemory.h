// Value memory of the simulated controllers (binary and XML): its bound, the sum of the places that
// stays within it, and an allocation that gets zero pages without touching the ones never written.
#pragma once

#include "RtsTypes.h"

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
