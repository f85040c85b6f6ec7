// Fixed-size block pools, their used lists (the standard lists and queues of every component),
// lock-free iteration with deferred release, and integer-handle hash tables over pools.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pool flags */
#define MEM_POOL_STATIC 0x01u
#define MEM_POOL_DYNAMIC 0x02u
#define MEM_POOL_NEVER_SYNC 0x10u     /* never create a lock */
#define MEM_POOL_NO_SYNC_AT_CREATE 0x20u /* create no lock at creation */

/* Block header flags */
#define MEM_POOL_BLOCK_RELEASE_PENDING 0x01u

/* Extension chunk flags */
#define MEM_POOL_EXTENSION_ALLOCATED 0x02u

/* Bytes reserved for the control block at the start of pool memory. */
#define MEMPOOL_PCB_RESERVED 64u
/* Header in front of every block. */
#define MEMPOOL_BLOCK_HEADER_SIZE 24u

/* Memory a pool of n blocks of size s needs (static pools are sized by it, dynamic pools allocate it). */
#define MEMPOOL_ALIGN8(s) ((((RTS_SIZE)(s)) + 7u) & ~(RTS_SIZE)7u)
#define MEMPOOL_STATIC_MEMORY_SIZE(n, s) ((RTS_SIZE)(n) * (MEMPOOL_ALIGN8(s) + MEMPOOL_BLOCK_HEADER_SIZE) + 80u)

/* Called by MemPoolPutBlock_LF before a block goes back to its pool. */
typedef RTS_RESULT (*PF_MEMPOOL_RELEASE_BLOCK)(void *pBlock, void *pParameter);

typedef struct tagMEMPOOL_BLOCK_HEADER {
    struct tagMEMPOOL_BLOCK_HEADER *pNext; /* free list or the one used list holding the block */
    RTS_HANDLE hMemPool;                   /* owning pool */
    RTS_UI32 ulFlags;                      /* MEM_POOL_BLOCK_RELEASE_PENDING */
    RTS_UI32 ulReserved;
} MEMPOOL_BLOCK_HEADER;

typedef struct tagMEMPOOL_EXTENSION {
    RTS_UI32 ulFlags; /* MEM_POOL_EXTENSION_ALLOCATED */
    RTS_UI32 ulReserved;
    struct tagMEMPOOL_EXTENSION *pNext; /* older chunk */
} MEMPOOL_EXTENSION;

typedef struct tagMEMPOOL_PCB {
    RTS_UI64 ulBlockSize;
    PF_MEMPOOL_RELEASE_BLOCK pfReleaseBlock;
    RTS_I32 iRefCount_LF;
    RTS_UI32 ulFlags;
    RTS_HANDLE hSem;
    MEMPOOL_EXTENSION *pExtension;
    MEMPOOL_BLOCK_HEADER *pFreeList; /* lock-free stack: a change counter rides in the top 16 bits */
    MEMPOOL_BLOCK_HEADER *pUsedHead;
    MEMPOOL_BLOCK_HEADER *pUsedTail;
} MEMPOOL_PCB;

typedef struct tagMEMPOOL_CONFIG {
    RTS_UI32 ulFlags;
    RTS_UI32 ulReserved;
    PF_MEMPOOL_RELEASE_BLOCK pfReleaseBlock;
    union {
        struct {
            RTS_UI64 ulBlockSize;
            RTS_UI64 ulMemSize;
            void *pMemory;
        } staticPool;
        struct {
            const char *pszComponentName;
            RTS_UI64 ulNumBlocks;
            RTS_UI64 ulBlockSize;
        } dynamicPool;
    } pool;
} MEMPOOL_CONFIG;

/* Creation, extension, deletion */
RTS_HANDLE MemPoolCreateStatic(RTS_SIZE ulBlockSize, RTS_SIZE ulMemSize, void *pMemory, RTS_RESULT *pResult);
RTS_HANDLE MemPoolCreateDynamic(const char *pszComponentName, RTS_SIZE ulNumBlocks, RTS_SIZE ulBlockSize, RTS_RESULT *pResult);
RTS_HANDLE MemPoolCreate(MEMPOOL_CONFIG *pConfig, RTS_RESULT *pResult);
RTS_RESULT MemPoolExtendDynamic(RTS_HANDLE hMemPool, const char *pszComponentName, RTS_SIZE ulNumBlocks);
RTS_RESULT MemPoolExtendStatic(RTS_HANDLE hMemPool, RTS_SIZE ulMemSize, void *pMemory);
RTS_RESULT MemPoolCreateSyncObject(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolDeleteSyncObject(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolDelete(RTS_HANDLE hMemPool, const char *pszComponentName);
RTS_RESULT MemPoolCleanup(RTS_HANDLE hMemPool, const char *pszComponentName, int bDeleteSyncObject);

/* Blocks and used lists */
void *MemPoolGetBlock(RTS_HANDLE hMemPool, RTS_RESULT *pResult);
void *MemPoolGetBlock2(RTS_HANDLE hMemPool, int bExtend, const char *pszComponentName, RTS_RESULT *pResult);
RTS_RESULT MemPoolPutBlock(void *pBlock);
RTS_RESULT MemPoolAddUsedBlock(void *pBlock);
RTS_RESULT MemPoolAppendUsedBlock(void *pBlock);
RTS_RESULT MemPoolInsertUsedBlock(void *pPrevBlock, void *pBlock);
RTS_RESULT MemPoolRemoveUsedBlock(void *pBlock);
RTS_RESULT MemPoolAddUsedBlockToPool(void *pBlock, RTS_HANDLE hMemPool);
RTS_RESULT MemPoolAppendUsedBlockToPool(void *pBlock, RTS_HANDLE hMemPool);
RTS_RESULT MemPoolInsertUsedBlockToPool(void *pPrevBlock, void *pBlock, RTS_HANDLE hMemPool);
RTS_RESULT MemPoolRemoveUsedBlockFromPool(void *pBlock, RTS_HANDLE hMemPool);
void *MemPoolGetFirstBlock(RTS_HANDLE hMemPool, RTS_RESULT *pResult);
void *MemPoolGetNextBlock(RTS_HANDLE hMemPool, void *pPrevBlock, RTS_RESULT *pResult);
void *MemPoolFindBlock(RTS_HANDLE hMemPool, RTS_SIZE ulOffset, RTS_SIZE ulSize, const void *pPattern, RTS_RESULT *pResult);
RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hMemPool, void *pBlock);
MEMPOOL_PCB *MemPoolGetPCB(RTS_HANDLE hMemPool, RTS_RESULT *pResult);

/* Locking */
RTS_RESULT MemPoolLock(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolUnlock(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolLockBlock(void *pBlock);
RTS_RESULT MemPoolUnlockBlock(void *pBlock);

/* Lock-free use */
RTS_RESULT MemPoolAddRef_LF(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolReleaseRef_LF(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolLock_LF(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolUnlock_LF(RTS_HANDLE hMemPool);
RTS_RESULT MemPoolRemoveUsedBlock_LF(void *pBlock);
RTS_RESULT MemPoolRemoveUsedBlockFromPool_LF(void *pBlock, RTS_HANDLE hMemPool);
RTS_RESULT MemPoolPutBlock_LF(void *pBlock, void *pParameter);
RTS_RESULT MemPoolIsValidBlock_LF(RTS_HANDLE hMemPool, void *pBlock);
RTS_RESULT MemPoolReleaseBlocks(RTS_HANDLE hMemPool, int bPendingOnly, void *pParameter);

/* Pool hash tables: blocks are addressed by 32-bit handles carried in an RTS_HANDLE. */
RTS_HANDLE MemPoolCreateHashTable2(RTS_HANDLE hMemPool, RTS_SIZE ulNumBuckets, void *pBuckets, const char *pszComponentName, RTS_RESULT *pResult);
RTS_HANDLE MemPoolCreateHashTable(RTS_HANDLE hMemPool, RTS_SIZE ulNumBuckets, const char *pszComponentName, RTS_RESULT *pResult);
RTS_RESULT MemPoolDeleteHashTable(RTS_HANDLE hHashTable);
RTS_HANDLE MemPoolGetBlockHashed2(RTS_HANDLE hHashTable, RTS_SIZE ulExtendCount, RTS_I32 iKeyOffset, RTS_RESULT *pResult);
RTS_HANDLE MemPoolGetBlockHashed(RTS_HANDLE hHashTable, RTS_SIZE ulExtendCount, RTS_RESULT *pResult);
void *MemPoolGetBlockByHash(RTS_HANDLE hHashTable, RTS_HANDLE hBlock, RTS_RESULT *pResult);
RTS_RESULT MemPoolRemoveBlockHashed(RTS_HANDLE hHashTable, RTS_HANDLE hBlock);

/* Lock trace of one pool (needs a trace manager module) */
RTS_RESULT MemPoolLockTraceRegister(RTS_HANDLE hMemPool, const char *pszPoolName);

/* Component frame */
COMPONENT_FRAME_DECLARE(CmpMemPool)

#ifdef __cplusplus
}
static_assert(sizeof(MEMPOOL_BLOCK_HEADER) == MEMPOOL_BLOCK_HEADER_SIZE);
static_assert(sizeof(MEMPOOL_PCB) == MEMPOOL_PCB_RESERVED);
static_assert(sizeof(MEMPOOL_EXTENSION) == 16);
static_assert(offsetof(MEMPOOL_CONFIG, pool) == 16 && sizeof(MEMPOOL_CONFIG) == 40);
static_assert(MEMPOOL_STATIC_MEMORY_SIZE(45, 96) == 5480);
static_assert(MEMPOOL_STATIC_MEMORY_SIZE(2, 72) == 272);
#endif
