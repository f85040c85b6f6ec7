// Entry of CmpMemPool: export table and hooks (locking starts at CH_INIT_SYSTEM).
#include "CmpMemPool.h"
#include "MemPoolInternal.h"
#include "ComponentIds.h"

COMPONENT_INIT_RECORD g_memPoolCm;

#define MEMPOOL_EXPORT(f) {(void *)f, #f, 0, 0}
static const EXPORT_TABLE_ROW s_exports[] = {
    MEMPOOL_EXPORT(MemPoolCreateStatic), MEMPOOL_EXPORT(MemPoolCreateDynamic), MEMPOOL_EXPORT(MemPoolCreate),
    MEMPOOL_EXPORT(MemPoolExtendDynamic), MEMPOOL_EXPORT(MemPoolExtendStatic), MEMPOOL_EXPORT(MemPoolCreateSyncObject),
    MEMPOOL_EXPORT(MemPoolDeleteSyncObject), MEMPOOL_EXPORT(MemPoolDelete), MEMPOOL_EXPORT(MemPoolCleanup),
    MEMPOOL_EXPORT(MemPoolGetBlock), MEMPOOL_EXPORT(MemPoolGetBlock2), MEMPOOL_EXPORT(MemPoolPutBlock),
    MEMPOOL_EXPORT(MemPoolAddUsedBlock), MEMPOOL_EXPORT(MemPoolAppendUsedBlock), MEMPOOL_EXPORT(MemPoolInsertUsedBlock),
    MEMPOOL_EXPORT(MemPoolRemoveUsedBlock), MEMPOOL_EXPORT(MemPoolAddUsedBlockToPool),
    MEMPOOL_EXPORT(MemPoolAppendUsedBlockToPool), MEMPOOL_EXPORT(MemPoolInsertUsedBlockToPool),
    MEMPOOL_EXPORT(MemPoolRemoveUsedBlockFromPool), MEMPOOL_EXPORT(MemPoolGetFirstBlock),
    MEMPOOL_EXPORT(MemPoolGetNextBlock), MEMPOOL_EXPORT(MemPoolFindBlock), MEMPOOL_EXPORT(MemPoolIsValidBlock),
    MEMPOOL_EXPORT(MemPoolGetPCB), MEMPOOL_EXPORT(MemPoolLock), MEMPOOL_EXPORT(MemPoolUnlock),
    MEMPOOL_EXPORT(MemPoolLockBlock), MEMPOOL_EXPORT(MemPoolUnlockBlock), MEMPOOL_EXPORT(MemPoolAddRef_LF),
    MEMPOOL_EXPORT(MemPoolReleaseRef_LF), MEMPOOL_EXPORT(MemPoolLock_LF), MEMPOOL_EXPORT(MemPoolUnlock_LF),
    MEMPOOL_EXPORT(MemPoolRemoveUsedBlock_LF), MEMPOOL_EXPORT(MemPoolRemoveUsedBlockFromPool_LF),
    MEMPOOL_EXPORT(MemPoolPutBlock_LF), MEMPOOL_EXPORT(MemPoolIsValidBlock_LF), MEMPOOL_EXPORT(MemPoolReleaseBlocks),
    MEMPOOL_EXPORT(MemPoolCreateHashTable2), MEMPOOL_EXPORT(MemPoolCreateHashTable),
    MEMPOOL_EXPORT(MemPoolDeleteHashTable), MEMPOOL_EXPORT(MemPoolGetBlockHashed2), MEMPOOL_EXPORT(MemPoolGetBlockHashed),
    MEMPOOL_EXPORT(MemPoolGetBlockByHash), MEMPOOL_EXPORT(MemPoolRemoveBlockHashed),
    MEMPOOL_EXPORT(MemPoolLockTraceRegister),
    {nullptr, nullptr, 0, 0},
};

static RTS_HANDLE CmpMemPoolCreateInstance(CLASSID, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_NOTIMPLEMENTED;
    return nullptr;
}

static RTS_RESULT CmpMemPoolDeleteInstance(RTS_HANDLE) { return ERR_NOTIMPLEMENTED; }

extern "C" {

RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    g_memPoolCm = *p;
    p->CmpId = CMPID_CmpMemPool;
    p->pfExportFunctions = CmpMemPool__ExportFunctions;
    p->pfImportFunctions = CmpMemPool__ImportFunctions;
    p->pfGetVersion = CmpMemPool__GetVersion;
    p->pfCreateInstance = CmpMemPoolCreateInstance;
    p->pfDeleteInstance = CmpMemPoolDeleteInstance;
    p->pfHookFunction = CmpMemPool__HookFunction;
    return ERR_OK;
}

RTS_RESULT CmpMemPool__ExportFunctions(void)
{
    if (g_memPoolCm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    return g_memPoolCm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_CmpMemPool);
}

RTS_RESULT CmpMemPool__ImportFunctions(void)
{
    MemPoolTraceImport();
    return ERR_OK;
}

RTS_UI32 CmpMemPool__GetVersion(void) { return RTS_COMPONENT_VERSION; }

RTS_RESULT CmpMemPool__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        MemPoolTraceImport();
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
        g_memPoolInitialized = false;
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // extern "C"
