// State shared by the files of CmpMemPool.
#pragma once

#include "RtsTypes.h"

/* Times MemPoolGetBlock2 grows a pool while other tasks take the blocks it added. */
#define MEMPOOL_MAX_GROW_TRIES 64
/* Default of "MemPoolLockTrace.MaxLockTimeMs"; 0: no hold time is reported. */
#define MEMPOOL_TRACE_MAX_LOCK_TIME_DEFAULT_MS 0

/* Set at CH_INIT_SYSTEM, cleared at CH_EXIT_SYSTEM: locks are created and taken only while set. */
extern bool g_memPoolInitialized;

/* Lock trace of one pool (MemPoolTrace.cpp); no-ops unless a pool is traced. */
void MemPoolTraceBeforeLock(RTS_HANDLE hPool);
void MemPoolTraceLocked(RTS_HANDLE hPool);
void MemPoolTraceUnlock(RTS_HANDLE hPool);
void MemPoolTraceImport(void);
void MemPoolTraceExit(void);

/* Hash-table records (MemPoolHash.cpp) */
void MemPoolHashInit(void);
void MemPoolHashExit(void);

/* For tests: blocks taken from any pool and not given back, and blocks MemPoolDelete found still on
   a used list (its leak report), since the process started. */
extern "C" void MemPoolGetLiveCounts(RTS_I32 *piBlocksInUse, RTS_I32 *piLeakedBlocks);
