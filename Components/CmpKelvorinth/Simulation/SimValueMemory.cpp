// Bound, sum and allocation of the simulated controllers' value memory.
#include "SimValueMemory.h"

#include <stdlib.h>

bool SimValueMemoryAdd(RTS_UI64 *pulTotal, RTS_UI64 ulSize)
{
    const RTS_UI64 place = ulSize != 0 ? ulSize : 1;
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
