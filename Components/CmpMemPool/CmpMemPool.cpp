// Entry of CmpMemPool: export table and hooks (locking starts at CH_INIT_SYSTEM).
#include "CmpMemPool.h"
#include "MemPoolInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"MEMPOOL_MAX_GROW_TRIES", MEMPOOL_MAX_GROW_TRIES,
     "a block still taken by other tasks after this many extensions: MemPoolGetBlock2 answers ERR_NOMEMORY"},
    {"CmpMemPool.MemPoolLockTrace.MaxLockTimeMs", MEMPOOL_TRACE_MAX_LOCK_TIME_DEFAULT_MS,
     "a traced pool's lock held longer is logged; 0: hold times are not reported"},
};

// The frame at the end of this file gets the address of this record through .pCm, so it needs
// static lifetime.
COMPONENT_INIT_RECORD g_memPoolCm;

// The frame receives this array without a row count, so EXPORT_TABLE_END has to stay the last row.
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(MemPoolCreateStatic), EXPORT_ROW(MemPoolCreateDynamic), EXPORT_ROW(MemPoolCreate),
    EXPORT_ROW(MemPoolExtendDynamic), EXPORT_ROW(MemPoolExtendStatic), EXPORT_ROW(MemPoolCreateSyncObject),
    EXPORT_ROW(MemPoolDeleteSyncObject), EXPORT_ROW(MemPoolDelete), EXPORT_ROW(MemPoolCleanup),
    EXPORT_ROW(MemPoolGetBlock), EXPORT_ROW(MemPoolGetBlock2), EXPORT_ROW(MemPoolPutBlock),
    EXPORT_ROW(MemPoolAddUsedBlock), EXPORT_ROW(MemPoolAppendUsedBlock), EXPORT_ROW(MemPoolInsertUsedBlock),
    EXPORT_ROW(MemPoolRemoveUsedBlock), EXPORT_ROW(MemPoolAddUsedBlockToPool),
    EXPORT_ROW(MemPoolAppendUsedBlockToPool), EXPORT_ROW(MemPoolInsertUsedBlockToPool),
    EXPORT_ROW(MemPoolRemoveUsedBlockFromPool), EXPORT_ROW(MemPoolGetFirstBlock),
    EXPORT_ROW(MemPoolGetNextBlock), EXPORT_ROW(MemPoolFindBlock), EXPORT_ROW(MemPoolIsValidBlock),
    EXPORT_ROW(MemPoolGetPCB), EXPORT_ROW(MemPoolLock), EXPORT_ROW(MemPoolUnlock),
    EXPORT_ROW(MemPoolLockBlock), EXPORT_ROW(MemPoolUnlockBlock), EXPORT_ROW(MemPoolAddRef_LF),
    EXPORT_ROW(MemPoolReleaseRef_LF), EXPORT_ROW(MemPoolLock_LF), EXPORT_ROW(MemPoolUnlock_LF),
    EXPORT_ROW(MemPoolRemoveUsedBlock_LF), EXPORT_ROW(MemPoolRemoveUsedBlockFromPool_LF),
    EXPORT_ROW(MemPoolPutBlock_LF), EXPORT_ROW(MemPoolIsValidBlock_LF), EXPORT_ROW(MemPoolReleaseBlocks),
    EXPORT_ROW(MemPoolCreateHashTable2), EXPORT_ROW(MemPoolCreateHashTable),
    EXPORT_ROW(MemPoolDeleteHashTable), EXPORT_ROW(MemPoolGetBlockHashed2), EXPORT_ROW(MemPoolGetBlockHashed),
    EXPORT_ROW(MemPoolGetBlockByHash), EXPORT_ROW(MemPoolRemoveBlockHashed),
    EXPORT_ROW(MemPoolLockTraceRegister),
    EXPORT_TABLE_END,
};

extern "C" {

// The import is repeated at CH_INIT_SYSTEM, so MemPoolTraceImport has to tolerate a second call.
// Nothing it finds or misses reaches the caller, because the answer is ERR_OK either way.
static RTS_RESULT CmpMemPoolImports(void)
{
    MemPoolTraceImport();
    return ERR_OK;
}

static RTS_RESULT CmpMemPoolHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    // Hooks without a case of their own fall to default and still answer ERR_OK, so a new hook
    // number needs no change here.
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        MemPoolTraceImport();
        // From here on MemPoolCreateSyncObject creates locks and PoolGuard takes them. The flag is
        // set before MemPoolHashInit, so pool calls made in there already find locking switched
        // on. Pools built earlier have no lock until MemPoolCreateSyncObject is called for them.
        g_memPoolInitialized = true;
        MemPoolHashInit();
        break;
    case CH_EXIT3:
        MemPoolTraceExit();
        break;
    case CH_EXIT:
        MemPoolHashExit();
        break;
    case CH_EXIT_SYSTEM:
        // Locks are not deleted here: pools keep their hSem, but PoolGuard passes it by and
        // MemPoolLock answers ERR_NOTINITIALIZED.
        g_memPoolInitialized = false;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpMemPool, .pCm = &g_memPoolCm, .pExports = s_exports, .pfImports = CmpMemPoolImports,
                .pfHook = CmpMemPoolHook);

} // extern "C"
