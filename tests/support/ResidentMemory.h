// The resident memory of the test process, for tests that check what a build or a read touches.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdint>

namespace testmem {

/* Whether resident memory shows what the code touches: the thread sanitizer's allocator clears
   every block it hands out and keeps shadow memory of its own, so under it only the results are
   checked. */
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMeasurable = false;
#else
inline constexpr bool kResidentMeasurable = true;
#endif

/* Resident memory of this process in bytes (0 when it cannot be read). */
inline uint64_t ResidentBytes()
{
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%llu %llu", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace testmem
