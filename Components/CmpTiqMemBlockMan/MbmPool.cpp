// Pools of fixed-size blocks: building in given or allocated memory, extending by chunks, taking and
// returning blocks, and deletion that waits for the last block out.
#include "MbmInternal.h"

#include <cstring>

using namespace mbm;

namespace {

// The first block header sits directly behind the Pool record, so this is also the offset of block
// 0 in the pool's own memory.
constexpr RTS_UI64 kPoolHeader = sizeof(Pool);

// The top-level flag kAllocatedBit shares the ulBlockSize field with the size, so it is masked off
// before any arithmetic. The result is the distance from one block header to the next.
RTS_UI64 Stride(const Pool *p) { return (p->ulBlockSize & ~kAllocatedBit) + sizeof(BlockHeader); }

/* Links n blocks starting at pFirst, the last one to pTail; answers the first header. */
void *LinkBlocks(RTS_UI8 *pFirst, RTS_UI64 n, RTS_UI64 stride, void *pTail)
{
    for (RTS_UI64 i = 0; i < n; i++) {
        auto *h = reinterpret_cast<BlockHeader *>(pFirst + i * stride);
        // With n = 3 the links run block 0 to block 1 to block 2 to pTail. A null pTail ends the
        // list; an existing list head splices the new blocks in front of it.
        h->pLink = i + 1 < n ? pFirst + (i + 1) * stride : pTail;
    }
    return pFirst;
}

/* Builds a pool in aligned memory of ulLength bytes; null with the code when it cannot. */
Pool *Build(void *pMemory, RTS_UI64 ulLength, RTS_UI64 ulBlockSize, RTS_UI16 usEvent, RTS_UI16 &code)
{
    const RTS_UI64 size = RoundUp8(ulBlockSize);
    // A length below the pool header must be refused here, because the unsigned subtraction that
    // follows would wrap to a huge block count.
    if (ulLength <= kPoolHeader - 1 || ulBlockSize > kLargestBlock) {
        code = MBM_ERR_NO_BLOCK;
        return nullptr;
    }
    // The division rounds down, so bytes left over behind the last whole block stay unused.
    const RTS_UI64 n = (ulLength - kPoolHeader) / (size + sizeof(BlockHeader));
    if (n == 0) {
        code = MBM_ERR_NO_BLOCK;
        return nullptr;
    }
    auto *p = static_cast<Pool *>(pMemory);
    // Clearing the record also sets bDeletePending to 0 and leaves the extension list empty, so it
    // has to come before the fields are filled.
    memset(pMemory, 0, sizeof(Pool));
    InitLock(p->lock);
    p->ulBlockSize = size;
    p->usEmptyEvent = usEvent;
    p->pFree = LinkBlocks(reinterpret_cast<RTS_UI8 *>(p + 1), n, size + sizeof(BlockHeader), nullptr);
    p->ulFree = n;
    p->ulTotal = n;
    code = MBM_OK;
    return p;
}

/* Frees what the pool owns; nobody holds the pool's lock. */
void Destroy(Pool *p)
{
    // The chunks go first because the head of their list lives inside the pool record. Memory
    // handed in by the caller lacks the allocated bit and is left to its owner.
    FreeChunks(p->pExtensions);
    if (p->ulBlockSize & kAllocatedBit)
        Free(p);
}

} // namespace

extern "C" {

RTS_UI64 MBM_PoolGetSize(RTS_UI64 ulBlocks, RTS_UI64 ulBlockSize)
{
    return ulBlocks * (ulBlockSize + sizeof(BlockHeader)) + kPoolHeader;
}

MBM_HPOOL MBM_PoolCreateH(RTS_UI64 ulBlocks, RTS_UI64 ulBlockSize, RTS_UI16 usEmptyEvent, RTS_I16 *pResult)
{
    if (ulBlocks == 0) {
        SetResult(pResult, MBM_ERR_NO_BLOCK);
        return nullptr;
    }
    if (ulBlockSize == 0) {
        SetResult(pResult, MBM_ERR_BLOCK_SIZE);
        return nullptr;
    }
    RTS_UI64 bytes = 0;
    const RTS_UI64 size = RoundUp8(ulBlockSize);
    void *pMem = nullptr;
    // Either overflow, or a block above kLargestBlock, leaves pMem null and ends as
    // MBM_ERR_NO_MEMORY. For 10 blocks of 20 bytes the size becomes 24, and Build divides the same
    // total back into exactly 10 blocks.
    if (ulBlockSize <= kLargestBlock && !__builtin_mul_overflow(ulBlocks, size + sizeof(BlockHeader), &bytes) &&
        !__builtin_add_overflow(bytes, kPoolHeader, &bytes))
        pMem = Alloc(bytes);
    if (pMem == nullptr) {
        SetResult(pResult, MBM_ERR_NO_MEMORY);
        return nullptr;
    }
    RTS_UI16 code = MBM_OK;
    Pool *p = Build(pMem, bytes, size, usEmptyEvent, code);
    if (p == nullptr) {
        Free(pMem);
        SetResult(pResult, code);
        return nullptr;
    }
    // Build stores the bare size, so the ownership mark is added afterwards; Destroy frees the
    // pool's memory because of it.
    p->ulBlockSize |= kAllocatedBit;
    SetResult(pResult, MBM_OK);
    return p;
}

MBM_HPOOL MBM_PoolCreateP(RTS_UI64 ulBlockSize, RTS_UI64 ulMemLength, void *pMemory, RTS_UI16 usEmptyEvent, RTS_I16 *pResult)
{
    if (pMemory == nullptr || ulBlockSize == 0) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return nullptr;
    }
    if (ulMemLength & kSignBit) {
        SetResult(pResult, MBM_ERR_LENGTH);
        return nullptr;
    }
    // Preset for the case that AlignMemory fails and Build does not run to set a code.
    RTS_UI16 code = MBM_ERR_NO_BLOCK;
    Pool *p = AlignMemory(pMemory, ulMemLength) ? Build(pMemory, ulMemLength, ulBlockSize, usEmptyEvent, code) : nullptr;
    SetResult(pResult, code);
    return p;
}

RTS_UI16 MBM_PoolExtendH(MBM_HPOOL hPool, RTS_UI64 ulBlocks)
{
    auto *p = static_cast<Pool *>(hPool);
    if (p == nullptr)
        return MBM_ERR_HANDLE;
    if (ulBlocks == 0)
        return MBM_OK;
    // The stride can be read before locking, since ulBlockSize is not changed once the pool has
    // been created. The chunk is allocated and, on refusal, freed outside the lock.
    const RTS_UI64 stride = Stride(p);
    RTS_UI8 *pItems = AllocChunk(ulBlocks, stride);
    if (pItems == nullptr)
        return MBM_ERR_NO_MEMORY;
    Lock(p->lock);
    if (p->bDeletePending) {
        Unlock(p->lock);
        Free(ChunkOf(pItems));
        return MBM_ERR_NO_MEMORY;
    }
    AddChunk(p->pExtensions, pItems);
    p->pFree = LinkBlocks(pItems, ulBlocks, stride, p->pFree);
    // Both counters rise together, so ulTotal - ulFree remains the number of blocks that are out.
    p->ulFree += ulBlocks;
    p->ulTotal += ulBlocks;
    Unlock(p->lock);
    return MBM_OK;
}

MBM_HBLOCK MBM_PoolGetBlock(MBM_HPOOL hPool, RTS_I16 *pResult)
{
    auto *p = static_cast<Pool *>(hPool);
    if (p == nullptr) {
        SetResult(pResult, MBM_ERR_HANDLE);
        return nullptr;
    }
    Lock(p->lock);
    auto *h = static_cast<BlockHeader *>(p->pFree);
    if (h == nullptr || p->bDeletePending) {
        Unlock(p->lock);
        SetResult(pResult, MBM_ERR_NO_BLOCK);
        return nullptr;
    }
    p->pFree = h->pLink;
    // The link has two meanings: the next free block while the block is in the pool, the owning
    // pool while it is out. MBM_PoolPutBlock finds the pool through it.
    h->pLink = p;
    const bool bEmptied = --p->ulFree == 0;
    const RTS_UI16 usEvent = p->usEmptyEvent;
    const RTS_UI64 size = p->ulBlockSize & ~kAllocatedBit;
    Unlock(p->lock);
    // Clearing after the unlock keeps the lock short; the block already belongs to this caller.
    // The pool also outlives the event below, because a block that is out holds back its
    // destruction.
    memset(h + 1, 0, static_cast<size_t>(size));
    if (bEmptied)
        PostEvent(usEvent, p);
    SetResult(pResult, MBM_OK);
    return h + 1;
}

void *MBM_BlockGetData(MBM_HBLOCK hBlock, RTS_I16 *pResult)
{
    // The handle is already the address of the data behind the block header, so no conversion is
    // needed.
    SetResult(pResult, hBlock != nullptr ? MBM_OK : MBM_ERR_HANDLE);
    return hBlock;
}

RTS_UI16 MBM_PoolPutBlock(MBM_HBLOCK hBlock)
{
    if (hBlock == nullptr)
        return MBM_ERR_HANDLE;
    // The handle must come from MBM_PoolGetBlock and still be out, since the link in the header
    // before it is taken as the pool.
    auto *h = static_cast<BlockHeader *>(hBlock) - 1;
    auto *p = static_cast<Pool *>(h->pLink);
    if (p == nullptr)
        return MBM_ERR_HANDLE;
    Lock(p->lock);
    h->pLink = p->pFree;
    p->pFree = h;
    p->ulFree++;
    // Decided under the lock, acted on after it, because Destroy may free the memory that holds
    // the lock. With 4 blocks, one out and deletion pending, this return makes 4 == 4 and ends the
    // pool.
    const bool bComplete = p->bDeletePending && p->ulFree == p->ulTotal;
    Unlock(p->lock);
    if (bComplete)
        Destroy(p);
    return MBM_OK;
}

RTS_UI16 MBM_PoolDelete(MBM_HPOOL hPool)
{
    auto *p = static_cast<Pool *>(hPool);
    if (p == nullptr)
        return MBM_ERR_HANDLE;
    Lock(p->lock);
    const bool bNow = p->ulFree == p->ulTotal;
    // The mark makes MBM_PoolGetBlock and MBM_PoolExtendH refuse from now on, so the pool can only
    // fill up. The caller gets MBM_OK whether the pool goes now or with its last block.
    if (!bNow)
        p->bDeletePending = 1;
    Unlock(p->lock);
    if (bNow)
        Destroy(p);
    return MBM_OK;
}

} // extern "C"
