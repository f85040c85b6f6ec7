// Pools: building, extending, getting and putting blocks, used lists, locking, lock-free
// references with deferred release, and deletion with the leak report.
#include "CmpMemPool.h"
#include "MemPoolInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "SysMem.h"
#include "SysSem.h"
#include "ComponentFrame.h"
#include <string.h>

#include <atomic>

namespace {

/* Blocks taken and not given back, and blocks still on a used list when their pool was deleted
   (each one is reported as a leak): the "back to where it started" check of the tests reads them. */
std::atomic<RTS_I32> s_blocksInUse{0};
std::atomic<RTS_I32> s_leakedBlocks{0};

// Adding a - 1 and masking works only when a is a power of two; the callers here pass 4 and 8.
// AlignUp(13, 8) gives 20 & ~7 = 16, and an aligned value stays put: AlignUp(16, 8) gives 23 & ~7
// = 16.
constexpr RTS_UINTPTR AlignUp(RTS_UINTPTR v, RTS_UINTPTR a) { return (v + a - 1) & ~(a - 1); }

// A pool handle is simply the address of its control block, so it is usable just as long as the
// pool memory exists.
inline MEMPOOL_PCB *Pcb(RTS_HANDLE h) { return static_cast<MEMPOOL_PCB *>(h); }
// Callers hold pointers that lie behind the 24-byte header. With pool memory at 0x1000 the first
// header is at 0x1040 and its data at 0x1058, and stepping back one header returns to 0x1040. The
// argument must be the start of a block's data, not null and not an address inside it.
inline MEMPOOL_BLOCK_HEADER *Header(void *pBlock) { return static_cast<MEMPOOL_BLOCK_HEADER *>(pBlock) - 1; }
inline void *Data(MEMPOOL_BLOCK_HEADER *pHeader) { return pHeader + 1; }
// BuildPool has already rounded ulBlockSize up to 8, which keeps the headers 8-aligned: blocks
// asked for with 70 bytes become 72 and lie 96 bytes apart.
inline RTS_SIZE Stride(const MEMPOOL_PCB *pPcb) { return (RTS_SIZE)pPcb->ulBlockSize + MEMPOOL_BLOCK_HEADER_SIZE; }
// Besides a real handle, hSem has two empty values: RTS_INVALID_HANDLE, from which
// MemPoolCreateSyncObject can still create a lock, and null, from which it does not.
inline bool HasLock(const MEMPOOL_PCB *pPcb) { return RtsHandleValid(pPcb->hSem); }

/* Holds a pool's lock for a scope when the pool has one and locking has started. */
class PoolGuard {
public:
    explicit PoolGuard(MEMPOOL_PCB *pPcb) : m_hSem(nullptr)
    {
        // m_hSem is set just when the semaphore was really entered, so the destructor leaves
        // exactly what was entered. Before CH_INIT_SYSTEM, or for a pool without a lock, the scope
        // runs unguarded.
        if (g_memPoolInitialized && HasLock(pPcb) && SysSemEnter(pPcb->hSem) == ERR_OK)
            m_hSem = pPcb->hSem;
    }
    ~PoolGuard() { Release(); }
    /* Keeps the lock held beyond the scope. */
    void Keep() { m_hSem = nullptr; }
    void Release()
    {
        if (m_hSem != nullptr)
            SysSemLeave(m_hSem);
        // Clearing the handle makes a second Release do nothing, so an early call is not followed
        // by another leave in the destructor.
        m_hSem = nullptr;
    }
    // A copy would leave the semaphore twice for one enter.
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;

private:
    RTS_HANDLE m_hSem;
};

/* Links of the used lists are written under the pool's lock but followed by readers without it
   (posts walking callback lists, readers under a reference): a block is linked in with a release
   store after its fields were written, and every link is read with an acquire load, so that a
   reader that finds a block also sees what was written into it before. Links of blocks nobody else
   can reach yet are written relaxed. */
inline MEMPOOL_BLOCK_HEADER *LoadLink(MEMPOOL_BLOCK_HEADER *const *ppLink) { return __atomic_load_n(ppLink, __ATOMIC_ACQUIRE); }
inline void PublishLink(MEMPOOL_BLOCK_HEADER **ppLink, MEMPOOL_BLOCK_HEADER *p) { __atomic_store_n(ppLink, p, __ATOMIC_RELEASE); }
inline void SetLink(MEMPOOL_BLOCK_HEADER **ppLink, MEMPOOL_BLOCK_HEADER *p) { __atomic_store_n(ppLink, p, __ATOMIC_RELAXED); }

/* The free list is a lock-free stack: its head carries a change counter in the 16 bits above the
   48-bit address, so that a head popped and pushed back meanwhile makes a stale exchange fail. */
constexpr RTS_UINTPTR FREE_PTR_MASK = ((RTS_UINTPTR)1 << 48) - 1;
constexpr RTS_UINTPTR FREE_TAG_ONE = (RTS_UINTPTR)1 << 48;

// Address and counter have to change in one exchange, so the field is handled as a single 64-bit
// integer. Once blocks have moved, pFreeList itself is no usable pointer; go through Untag.
inline RTS_UINTPTR *FreeWord(MEMPOOL_PCB *pPcb) { return reinterpret_cast<RTS_UINTPTR *>(&pPcb->pFreeList); }
inline MEMPOOL_BLOCK_HEADER *Untag(RTS_UINTPTR v) { return reinterpret_cast<MEMPOOL_BLOCK_HEADER *>(v & FREE_PTR_MASK); }

// Puts a whole chain on top of the stack with one exchange. The links from pFirst to pLast must
// already be set; a single block is passed as both ends, as MemPoolPutBlock does.
void PushFree(MEMPOOL_PCB *pPcb, MEMPOOL_BLOCK_HEADER *pFirst, MEMPOOL_BLOCK_HEADER *pLast)
{
    RTS_UINTPTR old = __atomic_load_n(FreeWord(pPcb), __ATOMIC_ACQUIRE);
    RTS_UINTPTR desired;
    do {
        // This belongs inside the loop: a failed exchange reloads old, and the chain must then
        // point to the new head instead.
        SetLink(&pLast->pNext, Untag(old));
        // With old = 0x0003000010000040 and pFirst = 0x10000100, the link becomes 0x10000040 and
        // the head 0x0004000010000100. A counter of 0xFFFF wraps to 0, since the carry drops out
        // of the 64-bit word and does not touch the address.
        desired = (RTS_UINTPTR)pFirst | ((old & ~FREE_PTR_MASK) + FREE_TAG_ONE);
    } while (!__atomic_compare_exchange_n(FreeWord(pPcb), &old, desired, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
}

MEMPOOL_BLOCK_HEADER *PopFree(MEMPOOL_PCB *pPcb)
{
    RTS_UINTPTR old = __atomic_load_n(FreeWord(pPcb), __ATOMIC_ACQUIRE);
    MEMPOOL_BLOCK_HEADER *pHead;
    RTS_UINTPTR desired;
    do {
        pHead = Untag(old);
        // The test needs the untagged address: after the last block is popped the word still holds
        // the counter, for instance 0x0005000000000000, and is not zero.
        if (pHead == nullptr)
            return nullptr;
        /* Pool memory stays mapped: reading the link of a block taken meanwhile is harmless, the
           exchange then fails on the counter. */
        desired = (RTS_UINTPTR)__atomic_load_n(&pHead->pNext, __ATOMIC_RELAXED) | ((old & ~FREE_PTR_MASK) + FREE_TAG_ONE);
    } while (!__atomic_compare_exchange_n(FreeWord(pPcb), &old, desired, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return pHead;
}

inline void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

/* Links n blocks starting at pFirst in address order; returns the last header. */
MEMPOOL_BLOCK_HEADER *LinkBlocks(MEMPOOL_PCB *pPcb, RTS_UINTPTR first, RTS_SIZE n)
{
    const RTS_SIZE stride = Stride(pPcb);
    MEMPOOL_BLOCK_HEADER *pLast = nullptr;
    for (RTS_SIZE i = 0; i < n; i++) {
        auto *pHeader = reinterpret_cast<MEMPOOL_BLOCK_HEADER *>(first + i * stride);
        pHeader->hMemPool = pPcb;
        pHeader->ulFlags = 0;
        // Three blocks of stride 96 starting at 0x1040 get the links 0x10A0, 0x1100 and null.
        // Plain writes are enough, because both callers pass memory that is not on the free list
        // yet.
        pHeader->pNext = (i + 1 < n) ? reinterpret_cast<MEMPOOL_BLOCK_HEADER *>(first + (i + 1) * stride) : nullptr;
        pLast = pHeader;
    }
    return pLast;
}

/* Number of blocks that memory of this size holds after a control area of 64 bytes. */
RTS_SIZE BlocksInMemory(RTS_SIZE blockSize, RTS_SIZE memSize, void *pMemory, RTS_UINTPTR *pFirst)
{
    const RTS_UINTPTR start = AlignUp((RTS_UINTPTR)pMemory, 4);
    const RTS_UINTPTR end = (RTS_UINTPTR)pMemory + memSize;
    const RTS_UINTPTR first = AlignUp(start + MEMPOOL_PCB_RESERVED, 8);
    if (pFirst != nullptr)
        *pFirst = first;
    // Without this test the unsigned end - first would wrap to a huge block count for memory that
    // ends inside the control area.
    if (first >= end)
        return 0;
    // For 272 bytes at 0x1000 and blocks of 72 bytes, first is 0x1040 and end is 0x1110, so 208 /
    // 96 = 2 blocks fit. The remaining 16 bytes are the alignment reserve of
    // MEMPOOL_STATIC_MEMORY_SIZE and stay unused here.
    return (end - first) / (MEMPOOL_ALIGN8(blockSize) + MEMPOOL_BLOCK_HEADER_SIZE);
}

MEMPOOL_PCB *BuildPool(RTS_SIZE blockSize, RTS_SIZE memSize, void *pMemory, RTS_UI32 flags, RTS_RESULT *pResult)
{
    const RTS_UINTPTR start = AlignUp((RTS_UINTPTR)pMemory, 4);
    const RTS_UINTPTR end = (RTS_UINTPTR)pMemory + memSize;
    // Room for the control block is the one demand made here. Memory too small for a block still
    // gives a valid pool with an empty free list, which can be extended later.
    if (start > end || end - start < MEMPOOL_PCB_RESERVED) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // Zeroing also sets the initial state of the control block: empty free and used lists, no
    // extension chunk, no reference and no release callback.
    memset(pMemory, 0, memSize);
    auto *pPcb = reinterpret_cast<MEMPOOL_PCB *>(start);
    pPcb->ulBlockSize = MEMPOOL_ALIGN8(blockSize);
    pPcb->ulFlags = flags;
    RTS_UINTPTR first = 0;
    const RTS_SIZE n = BlocksInMemory(blockSize, memSize, pMemory, &first);
    if (n > 0) {
        LinkBlocks(pPcb, first, n);
        pPcb->pFreeList = reinterpret_cast<MEMPOOL_BLOCK_HEADER *>(first);
    }
    // The zeroing above left null here, and with null MemPoolCreateSyncObject would refuse to
    // create a lock. The invalid handle has to be stored before that call, and it also lets a pool
    // with MEM_POOL_NO_SYNC_AT_CREATE get its lock later.
    pPcb->hSem = RTS_INVALID_HANDLE;
    if ((flags & MEM_POOL_NO_SYNC_AT_CREATE) == 0) {
        RTS_RESULT r = MemPoolCreateSyncObject(pPcb);
        // ERR_NOTINITIALIZED is accepted because pools may be built before CH_INIT_SYSTEM; such a
        // pool simply starts without a lock.
        if (r != ERR_OK && r != ERR_NOTINITIALIZED) {
            LogAdd(nullptr, CMPID_CmpMemPool, LOG_ERROR, ERR_FAILED, 0,
                   "Could not create mempool sync object: Cmp=%s, hPool=0x%x", "CmpMemPool",
                   (RTS_UI32)(RTS_UINTPTR)pPcb);
            *pResult = ERR_NOMEMORY;
            return nullptr;
        }
    }
    *pResult = ERR_OK;
    return pPcb;
}

void FreeAllocatedChunks(MEMPOOL_PCB *pPcb, const char *pszComponentName)
{
    MEMPOOL_EXTENSION *pExt = pPcb->pExtension;
    while (pExt != nullptr) {
        // The link lies inside the chunk, so it has to be read before the chunk is freed.
        MEMPOOL_EXTENSION *pNext = pExt->pNext;
        // Chunks added by MemPoolExtendStatic have flags 0 and belong to the caller; they are
        // dropped from the chain but not freed.
        if (pExt->ulFlags & MEM_POOL_EXTENSION_ALLOCATED)
            SysMemFreeData(pszComponentName, pExt);
        pExt = pNext;
    }
    pPcb->pExtension = nullptr;
}

/* Pushes the blocks first..last in front of the free list and the chunk onto the chain. */
void AddChunk(MEMPOOL_PCB *pPcb, MEMPOOL_EXTENSION *pExt, RTS_UINTPTR first, RTS_SIZE n)
{
    // The blocks are linked before the lock is taken, as nobody else can reach them yet. This
    // keeps the locked part short even for large chunks. n must be at least 1, otherwise pLast is
    // null and PushFree would write through it; both callers reject 0.
    MEMPOOL_BLOCK_HEADER *pLast = LinkBlocks(pPcb, first, n);
    PoolGuard guard(pPcb);
    PushFree(pPcb, reinterpret_cast<MEMPOOL_BLOCK_HEADER *>(first), pLast);
    /* A dynamic pool may be grown by several tasks before it has a lock: the chunk list is
       pushed atomically, so that no chunk is lost (and leaked) when two tasks grow it at once. */
    MEMPOOL_EXTENSION *pHead = __atomic_load_n(&pPcb->pExtension, __ATOMIC_ACQUIRE);
    do {
        pExt->pNext = pHead;
    } while (!__atomic_compare_exchange_n(&pPcb->pExtension, &pHead, pExt, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
}

// Both extend functions refuse to go on once this is true. A pool can therefore grow by allocated
// chunks repeatedly, but after a chunk of caller memory it takes no further one.
bool NewestChunkIsCallerMemory(const MEMPOOL_PCB *pPcb)
{
    const MEMPOOL_EXTENSION *pNewest = __atomic_load_n(&pPcb->pExtension, __ATOMIC_ACQUIRE);
    return pNewest != nullptr && (pNewest->ulFlags & MEM_POOL_EXTENSION_ALLOCATED) == 0;
}

/* Unlinks a block from a used list; the caller holds the lock. */
RTS_RESULT UnlinkUsed(MEMPOOL_PCB *pPcb, MEMPOOL_BLOCK_HEADER *pHeader)
{
    MEMPOOL_BLOCK_HEADER *pPrev = nullptr;
    MEMPOOL_BLOCK_HEADER *p = pPcb->pUsedHead;
    // The list is singly linked, so the predecessor has to be searched from the head and removal
    // costs time in proportion to the list length. A block that is not on this list ends the walk
    // with null and gives ERR_PARAMETER, with nothing changed.
    while (p != nullptr && p != pHeader) {
        pPrev = p;
        p = p->pNext;
    }
    if (p == nullptr)
        return ERR_PARAMETER;
    if (pPrev == nullptr)
        PublishLink(&pPcb->pUsedHead, pHeader->pNext);
    else
        PublishLink(&pPrev->pNext, pHeader->pNext);
    // Removing C from A, B, C moves the tail to B. Removing the sole block leaves pPrev null, so
    // head and tail become null together, which the add and append functions rely on.
    if (pPcb->pUsedTail == pHeader)
        pPcb->pUsedTail = pPrev;
    // A reader standing on this block would see the end of the list from now on. That is why the
    // _LF removal does not come here while references are held.
    SetLink(&pHeader->pNext, nullptr);
    return ERR_OK;
}

// The header names the pool the block was taken from, which may differ from the pool whose used
// list it is on; the ToPool and FromPool variants exist for that case. Null yields null, which the
// callers then reject.
RTS_HANDLE OwnPool(void *pBlock) { return pBlock == nullptr ? nullptr : Header(pBlock)->hMemPool; }

} // namespace

// Switched by the component's hook at CH_INIT_SYSTEM and CH_EXIT_SYSTEM. While it is false,
// PoolGuard locks nothing, and the lock, reference and MemPoolReleaseBlocks calls answer
// ERR_NOTINITIALIZED.
bool g_memPoolInitialized = false;

extern "C" {

// The pool lives inside pMemory, which stays the caller's: it must outlast the pool, and
// MemPoolDelete does not free it. Its whole content is overwritten with zeros when the pool is
// built.
RTS_HANDLE MemPoolCreateStatic(RTS_SIZE ulBlockSize, RTS_SIZE ulMemSize, void *pMemory, RTS_RESULT *pResult)
{
    if (pMemory == nullptr || ulMemSize == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r;
    MEMPOOL_PCB *pPcb = BuildPool(ulBlockSize, ulMemSize, pMemory, MEM_POOL_STATIC, &r);
    SetResult(pResult, r);
    return pPcb != nullptr ? pPcb : RTS_INVALID_HANDLE;
}

static RTS_HANDLE CreateDynamic(const char *pszComponentName, RTS_SIZE ulNumBlocks, RTS_SIZE ulBlockSize, RTS_UI32 flags,
                                RTS_RESULT *pResult)
{
    // For 45 blocks of 96 bytes this is 45 * (96 + 24) + 80 = 5480 bytes. The 80 covers the
    // 64-byte control block and up to 16 bytes of alignment.
    const RTS_SIZE size = MEMPOOL_STATIC_MEMORY_SIZE(ulNumBlocks, ulBlockSize);
    void *pMemory = SysMemAllocData(pszComponentName, size, nullptr);
    if (pMemory == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r;
    MEMPOOL_PCB *pPcb = BuildPool(ulBlockSize, size, pMemory, flags, &r);
    if (pPcb == nullptr) {
        // BuildPool does not free memory when it fails, so the allocation made above is given back
        // here.
        SysMemFreeData(pszComponentName, pMemory);
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    SetResult(pResult, ERR_OK);
    return pPcb;
}

RTS_HANDLE MemPoolCreateDynamic(const char *pszComponentName, RTS_SIZE ulNumBlocks, RTS_SIZE ulBlockSize, RTS_RESULT *pResult)
{
    return CreateDynamic(pszComponentName, ulNumBlocks, ulBlockSize, MEM_POOL_DYNAMIC, pResult);
}

RTS_HANDLE MemPoolCreate(MEMPOOL_CONFIG *pConfig, RTS_RESULT *pResult)
{
    if (pConfig == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    RTS_RESULT r = ERR_PARAMETER;
    if (pConfig->ulFlags & MEM_POOL_STATIC) {
        const auto &s = pConfig->pool.staticPool;
        if (s.pMemory == nullptr || s.ulMemSize == 0) {
            r = ERR_PARAMETER;
        } else {
            MEMPOOL_PCB *pPcb = BuildPool((RTS_SIZE)s.ulBlockSize, (RTS_SIZE)s.ulMemSize, s.pMemory, pConfig->ulFlags, &r);
            if (pPcb != nullptr)
                hPool = pPcb;
        }
    } else if (pConfig->ulFlags & MEM_POOL_DYNAMIC) {
        const auto &d = pConfig->pool.dynamicPool;
        hPool = CreateDynamic(d.pszComponentName, (RTS_SIZE)d.ulNumBlocks, (RTS_SIZE)d.ulBlockSize, pConfig->ulFlags, &r);
    }
    // The callback can be stored only after the pool is built, because BuildPool zeroes the
    // control block. The other two create functions leave it null.
    if (hPool != RTS_INVALID_HANDLE)
        Pcb(hPool)->pfReleaseBlock = pConfig->pfReleaseBlock;
    SetResult(pResult, r);
    return hPool;
}

RTS_RESULT MemPoolExtendDynamic(RTS_HANDLE hMemPool, const char *pszComponentName, RTS_SIZE ulNumBlocks)
{
    if (!RtsHandleValid(hMemPool))
        return ERR_INVALID_HANDLE;
    if (ulNumBlocks == 0)
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    if (NewestChunkIsCallerMemory(pPcb))
        return ERR_INVALID_HANDLE;
    // The extra 32 bytes hold the 16-byte chunk header and at most 7 bytes of alignment before the
    // first block. Four blocks of stride 96 thus ask for 416 bytes.
    void *pChunk = SysMemAllocData(pszComponentName, ulNumBlocks * Stride(pPcb) + 32, nullptr);
    if (pChunk == nullptr)
        return ERR_NOMEMORY;
    auto *pExt = static_cast<MEMPOOL_EXTENSION *>(pChunk);
    pExt->ulFlags = MEM_POOL_EXTENSION_ALLOCATED;
    AddChunk(pPcb, pExt, AlignUp((RTS_UINTPTR)pChunk + sizeof(MEMPOOL_EXTENSION), 8), ulNumBlocks);
    return ERR_OK;
}

RTS_RESULT MemPoolExtendStatic(RTS_HANDLE hMemPool, RTS_SIZE ulMemSize, void *pMemory)
{
    if (!RtsHandleValid(hMemPool))
        return ERR_INVALID_HANDLE;
    if (pMemory == nullptr)
        return ERR_NOMEMORY;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    // The count reserves 64 bytes as for a new pool, although a chunk header takes just 16, so
    // memory sized with MEMPOOL_STATIC_MEMORY_SIZE yields the expected number. With 272 bytes and
    // blocks of 72 that is 2 blocks, lying from offset 16 to 208 in aligned memory.
    const RTS_SIZE n = BlocksInMemory((RTS_SIZE)pPcb->ulBlockSize, ulMemSize, pMemory, nullptr);
    if (n == 0)
        return ERR_NOMEMORY;
    if (NewestChunkIsCallerMemory(pPcb))
        return ERR_INVALID_HANDLE;
    memset(pMemory, 0, ulMemSize);
    auto *pExt = static_cast<MEMPOOL_EXTENSION *>(pMemory);
    pExt->ulFlags = 0;
    AddChunk(pPcb, pExt, AlignUp((RTS_UINTPTR)pMemory + sizeof(MEMPOOL_EXTENSION), 8), n);
    return ERR_OK;
}

RTS_RESULT MemPoolCreateSyncObject(RTS_HANDLE hMemPool)
{
    if (!RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    if (!g_memPoolInitialized)
        return ERR_NOTINITIALIZED;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    /* A pool whose lock was deleted (null) gets none again. */
    if (pPcb->hSem != RTS_INVALID_HANDLE || (pPcb->ulFlags & MEM_POOL_NEVER_SYNC))
        return ERR_OK;
    // hSem is stored only after a successful create, so a failure leaves the pool without a lock
    // and the call can be repeated.
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hSem = SysSemCreate(&r);
    if (r == ERR_OK && RtsHandleValid(hSem))
        pPcb->hSem = hSem;
    return r;
}

RTS_RESULT MemPoolDeleteSyncObject(RTS_HANDLE hMemPool)
{
    if (!RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    if (!RtsHandleValid(pPcb->hSem)) {
        pPcb->hSem = nullptr;
        return ERR_OK;
    }
    RTS_RESULT r = SysSemDelete(pPcb->hSem);
    if (r == ERR_OK)
        pPcb->hSem = RTS_INVALID_HANDLE;
    return r;
}

RTS_RESULT MemPoolDelete(RTS_HANDLE hMemPool, const char *pszComponentName)
{
    if (!RtsHandleValid(hMemPool))
        return ERR_INVALID_HANDLE;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    // The walk has to come before the chunks are freed, since listed blocks may lie in them.
    // Blocks that were taken but are on no used list are not reported here. No lock is held, so
    // other tasks must have stopped using the pool.
    for (MEMPOOL_BLOCK_HEADER *p = pPcb->pUsedHead; p != nullptr; p = p->pNext) {
        s_leakedBlocks++;
        LogAdd(nullptr, CMPID_CmpMemPool, LOG_DEBUG, ERR_FAILED, 0,
               "**** Pool leak: Cmp=%s, hPool=0x%x, pBlock=0x%x, Size=%ld", pszComponentName ? pszComponentName : "",
               (RTS_UI32)(RTS_UINTPTR)pPcb, (RTS_UI32)(RTS_UINTPTR)Data(p), (long)pPcb->ulBlockSize);
    }
    FreeAllocatedChunks(pPcb, pszComponentName);
    if (RtsHandleValid(pPcb->hSem))
        SysSemDelete(pPcb->hSem);
    pPcb->hSem = RTS_INVALID_HANDLE;
    // The control block stands at the start of the pool's first allocation, so this frees the
    // blocks behind it too. Nothing may read pPcb afterwards, which is why it is the last step.
    if (pPcb->ulFlags & MEM_POOL_DYNAMIC)
        SysMemFreeData(pszComponentName, pPcb);
    return ERR_OK;
}

// The two counters cover the pools of the whole component and are read one after the other, so
// they are no common snapshot while other tasks run. Deleting a pool does not lower the number of
// blocks in use.
void MemPoolGetLiveCounts(RTS_I32 *piBlocksInUse, RTS_I32 *piLeakedBlocks)
{
    if (piBlocksInUse != nullptr)
        *piBlocksInUse = s_blocksInUse.load();
    if (piLeakedBlocks != nullptr)
        *piLeakedBlocks = s_leakedBlocks.load();
}

RTS_RESULT MemPoolCleanup(RTS_HANDLE hMemPool, const char *pszComponentName, int bDeleteSyncObject)
{
    if (!RtsHandleValid(hMemPool))
        return ERR_INVALID_HANDLE;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    {
        PoolGuard guard(pPcb);
        FreeAllocatedChunks(pPcb, pszComponentName);
    }
    if (bDeleteSyncObject)
        MemPoolDeleteSyncObject(hMemPool);
    return ERR_OK;
}

void *MemPoolGetBlock(RTS_HANDLE hMemPool, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hMemPool)) {
        SetResult(pResult, ERR_INVALID_HANDLE);
        return nullptr;
    }
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    // Taking a block needs no pool lock. The block comes back on no used list; the caller links it
    // in with one of the used-block functions if it wants it found.
    MEMPOOL_BLOCK_HEADER *pHeader = PopFree(pPcb);
    if (pHeader == nullptr) {
        SetResult(pResult, ERR_INVALID_HANDLE);
        return nullptr;
    }
    s_blocksInUse++;
    SetLink(&pHeader->pNext, nullptr); /* a racing PopFree may still read the old link */
    pHeader->hMemPool = pPcb;
    pHeader->ulFlags = 0;
    // The whole rounded size is cleared, so a block asked for with 70 bytes has 72 zero bytes and
    // no trace of its previous use.
    memset(Data(pHeader), 0, (size_t)pPcb->ulBlockSize);
    SetResult(pResult, ERR_OK);
    return Data(pHeader);
}

void *MemPoolGetBlock2(RTS_HANDLE hMemPool, int bExtend, const char *pszComponentName, RTS_RESULT *pResult)
{
    if (!bExtend || !RtsHandleValid(hMemPool))
        return MemPoolGetBlock(hMemPool, pResult);
    /* Another task may take the block this call just added: grow again until one is ours, or the
       pool cannot grow. */
    for (int i = 0; i < MEMPOOL_MAX_GROW_TRIES; i++) {
        // The result is not requested, since a null block is enough to tell that the pool must
        // grow; the final error is set after the loop.
        void *pBlock = MemPoolGetBlock(hMemPool, nullptr);
        if (pBlock != nullptr) {
            SetResult(pResult, ERR_OK);
            return pBlock;
        }
        // Each try adds a chunk with one block. It fails when memory runs out or when the newest
        // chunk is caller memory, and then another try would not help.
        if (MemPoolExtendDynamic(hMemPool, pszComponentName, 1) != ERR_OK)
            break;
    }
    SetResult(pResult, ERR_NOMEMORY);
    return nullptr;
}

RTS_RESULT MemPoolPutBlock(void *pBlock)
{
    RTS_HANDLE hPool = OwnPool(pBlock);
    if (!RtsHandleValid(hPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hPool);
    MEMPOOL_BLOCK_HEADER *pHeader = Header(pBlock);
    /* Filled before it is back on the free list, where another thread may take it at once. */
    memset(pBlock, 0xAA, (size_t)pPcb->ulBlockSize);
    pHeader->ulFlags = 0;
    // The block must be off its used list by now: one pNext serves both lists, so this push would
    // lead a used list still holding the block into the free blocks.
    PushFree(pPcb, pHeader, pHeader);
    s_blocksInUse--;
    return ERR_OK;
}

RTS_RESULT MemPoolAddUsedBlockToPool(void *pBlock, RTS_HANDLE hMemPool)
{
    if (pBlock == nullptr || !RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    MEMPOOL_BLOCK_HEADER *pHeader = Header(pBlock);
    PoolGuard guard(pPcb);
    // The block's own link is set before the head is published, so a reader without the lock finds
    // either the old list or the new block with the rest behind it.
    SetLink(&pHeader->pNext, pPcb->pUsedHead);
    PublishLink(&pPcb->pUsedHead, pHeader);
    if (pPcb->pUsedTail == nullptr)
        pPcb->pUsedTail = pHeader;
    return ERR_OK;
}

RTS_RESULT MemPoolAppendUsedBlockToPool(void *pBlock, RTS_HANDLE hMemPool)
{
    if (pBlock == nullptr || !RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    MEMPOOL_BLOCK_HEADER *pHeader = Header(pBlock);
    PoolGuard guard(pPcb);
    SetLink(&pHeader->pNext, nullptr);
    // The tail pointer makes appending independent of the list length. An empty list has a null
    // tail, and then the head has to be set instead.
    if (pPcb->pUsedTail != nullptr)
        PublishLink(&pPcb->pUsedTail->pNext, pHeader);
    else
        PublishLink(&pPcb->pUsedHead, pHeader);
    pPcb->pUsedTail = pHeader;
    return ERR_OK;
}

RTS_RESULT MemPoolInsertUsedBlockToPool(void *pPrevBlock, void *pBlock, RTS_HANDLE hMemPool)
{
    if (pPrevBlock == nullptr)
        return MemPoolAddUsedBlockToPool(pBlock, hMemPool);
    if (pBlock == nullptr || !RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    MEMPOOL_BLOCK_HEADER *pHeader = Header(pBlock);
    MEMPOOL_BLOCK_HEADER *pPrev = Header(pPrevBlock);
    PoolGuard guard(pPcb);
    // pPrevBlock must already be on this pool's used list. Inserting X after A in A, B first
    // points X to B and then A to X, so a reader meets A, B or A, X, B but no gap.
    SetLink(&pHeader->pNext, pPrev->pNext);
    PublishLink(&pPrev->pNext, pHeader);
    if (pPcb->pUsedTail == pPrev)
        pPcb->pUsedTail = pHeader;
    return ERR_OK;
}

RTS_RESULT MemPoolRemoveUsedBlockFromPool(void *pBlock, RTS_HANDLE hMemPool)
{
    if (pBlock == nullptr || !RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    PoolGuard guard(pPcb);
    return UnlinkUsed(pPcb, Header(pBlock));
}

RTS_RESULT MemPoolAddUsedBlock(void *pBlock) { return MemPoolAddUsedBlockToPool(pBlock, OwnPool(pBlock)); }
RTS_RESULT MemPoolAppendUsedBlock(void *pBlock) { return MemPoolAppendUsedBlockToPool(pBlock, OwnPool(pBlock)); }
RTS_RESULT MemPoolRemoveUsedBlock(void *pBlock) { return MemPoolRemoveUsedBlockFromPool(pBlock, OwnPool(pBlock)); }

RTS_RESULT MemPoolInsertUsedBlock(void *pPrevBlock, void *pBlock)
{
    RTS_HANDLE hPool = OwnPool(pBlock);
    // One pool must own both blocks, since its lock guards the list. With pBlock null, hPool is
    // null too and the call ends in ERR_PARAMETER.
    if (pPrevBlock != nullptr && OwnPool(pPrevBlock) != hPool)
        return ERR_PARAMETER;
    return MemPoolInsertUsedBlockToPool(pPrevBlock, pBlock, hPool);
}

void *MemPoolGetFirstBlock(RTS_HANDLE hMemPool, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hMemPool)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    MEMPOOL_BLOCK_HEADER *pHead = LoadLink(&Pcb(hMemPool)->pUsedHead);
    if (pHead == nullptr) {
        SetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    SetResult(pResult, ERR_OK);
    return Data(pHead);
}

void *MemPoolGetNextBlock(RTS_HANDLE hMemPool, void *pPrevBlock, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hMemPool) || pPrevBlock == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The end of the list is reported as ERR_OK with a null pointer, so loops have to test the
    // pointer and not the result. An empty list, by contrast, gives ERR_NO_OBJECT from
    // MemPoolGetFirstBlock.
    MEMPOOL_BLOCK_HEADER *pNext = LoadLink(&Header(pPrevBlock)->pNext);
    SetResult(pResult, ERR_OK);
    return pNext != nullptr ? Data(pNext) : nullptr;
}

void *MemPoolFindBlock(RTS_HANDLE hMemPool, RTS_SIZE ulOffset, RTS_SIZE ulSize, const void *pPattern, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hMemPool) || pPattern == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    // Written as a subtraction so that a huge ulSize cannot wrap the sum; the first test keeps the
    // subtraction from going below zero. With blocks of 96 bytes, offset 90 and size 8 are refused
    // because 8 > 6.
    if (ulOffset > pPcb->ulBlockSize || ulSize > pPcb->ulBlockSize - ulOffset) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The lock covers just the search and is released on return, so it does not protect the block
    // that was found.
    PoolGuard guard(pPcb);
    for (MEMPOOL_BLOCK_HEADER *p = pPcb->pUsedHead; p != nullptr; p = p->pNext) {
        if (memcmp(static_cast<RTS_UI8 *>(Data(p)) + ulOffset, pPattern, ulSize) == 0) {
            SetResult(pResult, ERR_OK);
            return Data(p);
        }
    }
    SetResult(pResult, ERR_PARAMETER);
    return nullptr;
}

RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hMemPool, void *pBlock)
{
    if (!RtsHandleValid(hMemPool) || pBlock == nullptr)
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    MEMPOOL_BLOCK_HEADER *pHeader = Header(pBlock);
    // If the block is found, the lock stays held so that it cannot be unlinked before the caller
    // has used it; otherwise the guard releases it. The pointer is compared with list entries and
    // not read through, so a stale one is simply not found.
    PoolGuard guard(pPcb);
    for (MEMPOOL_BLOCK_HEADER *p = pPcb->pUsedHead; p != nullptr; p = p->pNext) {
        if (p == pHeader) {
            guard.Keep(); /* the caller unlocks */
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

MEMPOOL_PCB *MemPoolGetPCB(RTS_HANDLE hMemPool, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(hMemPool)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    SetResult(pResult, ERR_OK);
    return Pcb(hMemPool);
}

RTS_RESULT MemPoolLock(RTS_HANDLE hMemPool)
{
    if (!g_memPoolInitialized)
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hMemPool) || Pcb(hMemPool)->hSem == nullptr)
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    // The two empty values of hSem give different answers: null ends in ERR_PARAMETER above, an
    // invalid handle in ERR_NOTIMPLEMENTED here.
    if (pPcb->hSem == RTS_INVALID_HANDLE)
        return ERR_NOTIMPLEMENTED;
    // The trace is called on both sides of the enter, so waiting for the lock can be told apart
    // from holding it. A failed enter is not reported as locked.
    MemPoolTraceBeforeLock(hMemPool);
    RTS_RESULT r = SysSemEnter(pPcb->hSem);
    if (r == ERR_OK)
        MemPoolTraceLocked(hMemPool);
    return r;
}

RTS_RESULT MemPoolUnlock(RTS_HANDLE hMemPool)
{
    if (!g_memPoolInitialized)
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hMemPool) || Pcb(hMemPool)->hSem == nullptr)
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    if (pPcb->hSem == RTS_INVALID_HANDLE)
        return ERR_NOTIMPLEMENTED;
    // Called while the lock is still held, so no other task's lock can come in between.
    MemPoolTraceUnlock(hMemPool);
    return SysSemLeave(pPcb->hSem);
}

RTS_RESULT MemPoolLockBlock(void *pBlock)
{
    RTS_HANDLE hPool = OwnPool(pBlock);
    if (!RtsHandleValid(hPool))
        return ERR_PARAMETER;
    return MemPoolLock(hPool);
}

RTS_RESULT MemPoolUnlockBlock(void *pBlock)
{
    RTS_HANDLE hPool = OwnPool(pBlock);
    if (!RtsHandleValid(hPool))
        return ERR_PARAMETER;
    return MemPoolUnlock(hPool);
}

static RTS_RESULT ChangeRef(RTS_HANDLE hMemPool, RTS_I32 delta)
{
    if (!g_memPoolInitialized)
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    /* Under the lock, so that a remover that found no reference finishes its unlinking first. */
    PoolGuard guard(pPcb);
    __atomic_add_fetch(&pPcb->iRefCount_LF, delta, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

// The count belongs to the pool, not to a block: one reader's reference delays the _LF removal of
// every block on the pool's list.
RTS_RESULT MemPoolAddRef_LF(RTS_HANDLE hMemPool) { return ChangeRef(hMemPool, 1); }
RTS_RESULT MemPoolReleaseRef_LF(RTS_HANDLE hMemPool) { return ChangeRef(hMemPool, -1); }

RTS_RESULT MemPoolLock_LF(RTS_HANDLE hMemPool)
{
    RTS_RESULT r = MemPoolLock(hMemPool);
    // ERR_OBJECT_REFERENCED is returned with the lock held, just like ERR_OK. The caller owes
    // MemPoolUnlock_LF in both cases, but must not unlink blocks in this one.
    if (r == ERR_OK && __atomic_load_n(&Pcb(hMemPool)->iRefCount_LF, __ATOMIC_SEQ_CST) > 0)
        return ERR_OBJECT_REFERENCED;
    return r;
}

RTS_RESULT MemPoolUnlock_LF(RTS_HANDLE hMemPool) { return MemPoolUnlock(hMemPool); }

RTS_RESULT MemPoolRemoveUsedBlockFromPool_LF(void *pBlock, RTS_HANDLE hMemPool)
{
    if (pBlock == nullptr || !RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    PoolGuard guard(pPcb);
    // ChangeRef takes the same lock, so the count cannot rise from 0 between this test and the
    // unlinking below. On ERR_PENDING the block stays linked and must not be put back by the
    // caller.
    if (__atomic_load_n(&pPcb->iRefCount_LF, __ATOMIC_SEQ_CST) > 0) {
        /* Readers follow the links: only mark it, MemPoolReleaseBlocks unlinks later. */
        __atomic_or_fetch(&Header(pBlock)->ulFlags, MEM_POOL_BLOCK_RELEASE_PENDING, __ATOMIC_SEQ_CST);
        return ERR_PENDING;
    }
    return UnlinkUsed(pPcb, Header(pBlock));
}

RTS_RESULT MemPoolRemoveUsedBlock_LF(void *pBlock)
{
    return MemPoolRemoveUsedBlockFromPool_LF(pBlock, OwnPool(pBlock));
}

RTS_RESULT MemPoolPutBlock_LF(void *pBlock, void *pParameter)
{
    RTS_HANDLE hPool = OwnPool(pBlock);
    if (!RtsHandleValid(hPool))
        return ERR_PARAMETER;
    // The callback runs before the put, because MemPoolPutBlock overwrites the block's content.
    // Its result is not looked at, so it cannot stop the release.
    if (Pcb(hPool)->pfReleaseBlock != nullptr)
        Pcb(hPool)->pfReleaseBlock(pBlock, pParameter);
    return MemPoolPutBlock(pBlock);
}

RTS_RESULT MemPoolIsValidBlock_LF(RTS_HANDLE hMemPool, void *pBlock)
{
    if (!RtsHandleValid(hMemPool) || pBlock == nullptr)
        return ERR_PARAMETER;
    // The reference is taken before the walk, so blocks removed with the _LF functions meanwhile
    // are only marked and keep their links. After ERR_OK the caller has to give it back with
    // MemPoolReleaseRef_LF; on failure it is dropped here.
    RTS_RESULT r = MemPoolAddRef_LF(hMemPool);
    if (r != ERR_OK)
        return r;
    MEMPOOL_BLOCK_HEADER *pHeader = Header(pBlock);
    for (MEMPOOL_BLOCK_HEADER *p = LoadLink(&Pcb(hMemPool)->pUsedHead); p != nullptr; p = LoadLink(&p->pNext)) {
        if (p == pHeader && (__atomic_load_n(&p->ulFlags, __ATOMIC_SEQ_CST) & MEM_POOL_BLOCK_RELEASE_PENDING) == 0)
            return ERR_OK; /* the reference stays */
    }
    MemPoolReleaseRef_LF(hMemPool);
    return ERR_PARAMETER;
}

RTS_RESULT MemPoolReleaseBlocks(RTS_HANDLE hMemPool, int bPendingOnly, void *pParameter)
{
    if (!g_memPoolInitialized)
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hMemPool))
        return ERR_PARAMETER;
    MEMPOOL_PCB *pPcb = Pcb(hMemPool);
    PoolGuard guard(pPcb);
    // An empty used list gives ERR_PENDING as well, so that answer does not prove that a reader is
    // active.
    if (__atomic_load_n(&pPcb->iRefCount_LF, __ATOMIC_SEQ_CST) > 0 || pPcb->pUsedHead == nullptr)
        return ERR_PENDING;
    RTS_RESULT first = ERR_OK;
    MEMPOOL_BLOCK_HEADER *p = pPcb->pUsedHead;
    while (p != nullptr) {
        // Read in advance: unlinking clears pNext, and once the block is put back another task may
        // take it.
        MEMPOOL_BLOCK_HEADER *pNext = p->pNext;
        if (!bPendingOnly || (p->ulFlags & MEM_POOL_BLOCK_RELEASE_PENDING)) {
            // This enters the pool's lock a second time on the same thread, so the semaphore has
            // to allow nested entry. The block goes back to the pool that owns it, and the release
            // callback runs with this lock held. After a failure the loop goes on, and the first
            // error is the one returned.
            RTS_RESULT r = MemPoolRemoveUsedBlockFromPool_LF(Data(p), hMemPool);
            if (r == ERR_OK)
                MemPoolPutBlock_LF(Data(p), pParameter);
            else if (first == ERR_OK)
                first = r;
        }
        p = pNext;
    }
    return first;
}

} // extern "C"
