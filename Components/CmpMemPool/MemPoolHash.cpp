// Integer-handle hash tables over pools: each block handed out gets the next 32-bit handle.
#include "CmpMemPool.h"
#include "MemPoolInternal.h"
#include "CMUtils.h"
#include "ComponentFrame.h"
#include <string.h>

namespace {

// Keeps a map from small integer handles to pool blocks, so callers can name a block by number
// instead of by address. A table record ties a hash table to the pool its blocks come from and to
// a counter that supplies the keys. Records live in a pool of their own, which is set up on the
// first table creation if it does not exist yet. Getting a block draws it from the caller's pool
// and inserts it under a new key. Lookup and removal search by that key and read the block from
// the node's user pointer.
struct MEMPOOL_HASH_TABLE {
    CMUTL_HASH_TABLE table;
    RTS_HANDLE hPool;
    RTS_I32 iCounter;
    RTS_I32 iReserved;
};
static_assert(sizeof(MEMPOOL_HASH_TABLE) == 72);

/* Room for two tables before the internal pool has to grow. */
alignas(8) RTS_UI8 s_recordMemory[MEMPOOL_STATIC_MEMORY_SIZE(2, sizeof(MEMPOOL_HASH_TABLE))];
// The invalid value doubles as the "not created yet" mark that MemPoolHashInit and MemPoolHashExit
// test.
RTS_HANDLE s_hRecordPool = RTS_INVALID_HANDLE;

inline void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}


} // namespace

// May be called repeatedly: only a call that finds no record pool creates one.
void MemPoolHashInit(void)
{
    if (s_hRecordPool == RTS_INVALID_HANDLE)
        s_hRecordPool = MemPoolCreateStatic(sizeof(MEMPOOL_HASH_TABLE), sizeof(s_recordMemory), s_recordMemory, nullptr);
}

void MemPoolHashExit(void)
{
    if (s_hRecordPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s_hRecordPool, "CmpMemPool");
    // Resetting the handle lets a later MemPoolHashInit build the pool again instead of using the
    // deleted one.
    s_hRecordPool = RTS_INVALID_HANDLE;
}

extern "C" {

RTS_HANDLE MemPoolCreateHashTable2(RTS_HANDLE hMemPool, RTS_SIZE ulNumBuckets, void *pBuckets, const char *pszComponentName,
                                   RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hMemPool) || pszComponentName == nullptr || ulNumBuckets == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    MemPoolHashInit();
    auto *pRecord = static_cast<MEMPOOL_HASH_TABLE *>(MemPoolGetBlock2(s_hRecordPool, 1, "CmpMemPool", nullptr));
    if (pRecord == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = CMUtlHashCreate2(&pRecord->table, ulNumBuckets, static_cast<CMUTL_HASH_NODE **>(pBuckets), pszComponentName);
    if (r != ERR_OK) {
        // The record is not yet known to the caller, so it has to go back here or it would stay
        // taken.
        MemPoolPutBlock(pRecord);
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    pRecord->hPool = hMemPool;
    // The counter is incremented before use, so the first handle of a table is 1.
    pRecord->iCounter = 0;
    SetResult(pResult, ERR_OK);
    return pRecord;
}

RTS_HANDLE MemPoolCreateHashTable(RTS_HANDLE hMemPool, RTS_SIZE ulNumBuckets, const char *pszComponentName, RTS_RESULT *pResult)
{
    return MemPoolCreateHashTable2(hMemPool, ulNumBuckets, nullptr, pszComponentName, pResult);
}

RTS_RESULT MemPoolDeleteHashTable(RTS_HANDLE hHashTable)
{
    if (!RtsHandleValid(hHashTable))
        return ERR_PARAMETER;
    auto *pRecord = static_cast<MEMPOOL_HASH_TABLE *>(hHashTable);
    RTS_RESULT r = CMUtlHashDelete(&pRecord->table);
    // The record goes back even when deleting the hash table failed, so the handle must not be
    // used after this call. Blocks still entered are not returned to their pool here.
    MemPoolPutBlock(pRecord);
    return r;
}

// A non-negative iKeyOffset places the hash node inside the block itself, at that byte offset; a
// negative one passes a null node to the insert.
RTS_HANDLE MemPoolGetBlockHashed2(RTS_HANDLE hHashTable, RTS_SIZE ulExtendCount, RTS_I32 iKeyOffset, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hHashTable) || !RtsHandleValid(static_cast<MEMPOOL_HASH_TABLE *>(hHashTable)->hPool)) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    auto *pRecord = static_cast<MEMPOOL_HASH_TABLE *>(hHashTable);
    // The atomic step gives concurrent callers different numbers. It comes before the allocation,
    // so a failed call uses up its number: if the call for 5 fails, the next one gets 6.
    const RTS_UI32 ulHandle = (RTS_UI32)__atomic_add_fetch(&pRecord->iCounter, 1, __ATOMIC_SEQ_CST);
    RTS_RESULT r = ERR_OK;
    void *pBlock = MemPoolGetBlock(pRecord->hPool, &r);
    // An ulExtendCount of 0 means the pool must not grow; otherwise it is extended once and the
    // request is tried once more.
    if (pBlock == nullptr && ulExtendCount != 0) {
        r = MemPoolExtendDynamic(pRecord->hPool, pRecord->table.pszMemTag, ulExtendCount);
        if (r == ERR_OK)
            pBlock = MemPoolGetBlock(pRecord->hPool, &r);
    }
    if (pBlock == nullptr) {
        SetResult(pResult, r != ERR_OK ? r : ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    CMUTL_HASH_NODE *pNode = nullptr;
    if (iKeyOffset >= 0) {
        MEMPOOL_PCB *pPcb = MemPoolGetPCB(pRecord->hPool, nullptr);
        // The whole node must fit in the block. If a node took 48 bytes, offset 16 would pass in a
        // 64-byte block and 17 would not. The 64-bit sum keeps a large offset from wrapping past
        // the check.
        if ((RTS_UI64)iKeyOffset + sizeof(CMUTL_HASH_NODE) > pPcb->ulBlockSize) {
            MemPoolPutBlock(pBlock);
            SetResult(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
        pNode = reinterpret_cast<CMUTL_HASH_NODE *>(static_cast<RTS_UI8 *>(pBlock) + iKeyOffset);
    }
    r = CMUtlHashInsert2(&pRecord->table, pNode, &ulHandle, sizeof(ulHandle), 1, pBlock);
    if (r != ERR_OK) {
        MemPoolPutBlock(pBlock);
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    SetResult(pResult, ERR_OK);
    return (RTS_HANDLE)(RTS_UINTPTR)ulHandle;
}

RTS_HANDLE MemPoolGetBlockHashed(RTS_HANDLE hHashTable, RTS_SIZE ulExtendCount, RTS_RESULT *pResult)
{
    return MemPoolGetBlockHashed2(hHashTable, ulExtendCount, -1, pResult);
}

void *MemPoolGetBlockByHash(RTS_HANDLE hHashTable, RTS_HANDLE hBlock, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hHashTable) || hBlock == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto *pRecord = static_cast<MEMPOOL_HASH_TABLE *>(hHashTable);
    // Undoes the widening done when the handle was returned, so that the key has the same four
    // bytes as the one inserted.
    const RTS_UI32 ulHandle = (RTS_UI32)(RTS_UINTPTR)hBlock;
    RTS_RESULT r = ERR_OK;
    CMUTL_HASH_NODE *pNode = CMUtlHashSearch(&pRecord->table, &ulHandle, sizeof(ulHandle), &r);
    if (pNode == nullptr) {
        SetResult(pResult, r != ERR_OK ? r : ERR_NO_OBJECT);
        return nullptr;
    }
    SetResult(pResult, ERR_OK);
    return pNode->pUser;
}

RTS_RESULT MemPoolRemoveBlockHashed(RTS_HANDLE hHashTable, RTS_HANDLE hBlock)
{
    if (!RtsHandleValid(hHashTable) || hBlock == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    auto *pRecord = static_cast<MEMPOOL_HASH_TABLE *>(hHashTable);
    const RTS_UI32 ulHandle = (RTS_UI32)(RTS_UINTPTR)hBlock;
    RTS_RESULT r = ERR_OK;
    CMUTL_HASH_NODE *pNode = CMUtlHashSearch(&pRecord->table, &ulHandle, sizeof(ulHandle), &r);
    if (pNode == nullptr)
        return r != ERR_OK ? r : ERR_NO_OBJECT;
    // Read before the removal, because the node may no longer be usable once it is out of the
    // table.
    void *pBlock = pNode->pUser;
    r = CMUtlHashRemove(&pRecord->table, pNode);
    // On failure the block is left as it is, since the table may still refer to it.
    if (r != ERR_OK)
        return r;
    return MemPoolRemoveUsedBlock_LF(pBlock);
}

} // extern "C"
