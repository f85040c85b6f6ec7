// Seam of SysTime: the clock read by the time functions, replaced by tests that need a clock
// that jumps or wraps.
#pragma once

#include <time.h>

typedef int (*PFSYSTIMECLOCK)(clockid_t clk, struct timespec *ts);

/* Null restores the system's clock. */
void SysTimeSetClockSource(PFSYSTIMECLOCK pfClock);
