// State shared by the files of CmpMemPool.
#pragma once

#include "RtsTypes.h"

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
