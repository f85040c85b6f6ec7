// Waiting on a POSIX semaphore with a time-out in ms, shared by SysEvent, SysSemCount and
// SysSemProcess: -1 waits without limit, 0 polls, a positive value waits until a deadline on the
// monotonic clock (sem_clockwait when the C library has it, else sem_timedwait on the real-time
// clock). Interruptions by signals restart the wait with the same deadline.
#pragma once

#include "RtsTypes.h"

#include <semaphore.h>

enum class SemWaitKind {
    Taken,
    TimedOut,
    Invalid, /* EINVAL: not a semaphore */
    Failed,
};

struct SemWaitResult {
    SemWaitKind kind;
    int err; /* errno of a failure */
};

SemWaitResult SysSemWaitMs(sem_t *pSem, RTS_I64 llTimeoutMs);

/* Which timed wait this process uses; looked up once. */
bool SysSemWaitHasClockWait();

/* Opens a named semaphore with owner-only permissions. A new one is created with the initial value;
   an existing one is opened only when it belongs to this process's user (else EACCES). pbExisted
   tells which of the two happened. Null and errno in *pErr on failure. */
sem_t *SysSemOpenNamed(const char *pszName, unsigned initialValue, bool *pbExisted, int *pErr);
