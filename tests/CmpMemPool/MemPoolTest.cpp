// Pools: sizing, block contents, used-list order, extension rules, lock-free removal and hash tables.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include "ComponentIds.h"
#include "ComponentModel.h"
#include "CmpMemPool.h"

namespace {

// Exercises memory pools from creation to deletion: static and dynamic chunks, the free blocks,
// the used list, locking, release under reference and the handles of hash tables. A block is taken
// from a pool, may be linked into a used list, must leave that list again and is then put back.
// The _LF tests add a reference count, which postpones the last step while a reader walks the
// list. The environment below runs the system init hook before the first test, and the last test
// also starts the logger to read the leak reports from its ring.
struct PoolEnv : ::testing::Environment {
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
// Registered while static objects are built, which is early enough for SetUp to run before the
// tests. The framework owns the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PoolEnv);

// Walks the used list from its head and returns the block addresses in list order. It takes no
// lock itself, so the callers use it while no other thread changes the list.
std::vector<void *> UsedOrder(RTS_HANDLE hPool)
{
    std::vector<void *> order;
    for (void *p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(hPool, p, nullptr))
        order.push_back(p);
    return order;
}

TEST(MemPool, StaticPoolOf272BytesHoldsTwoBlocksOf72AndExtendsOnDemand)
{
    alignas(8) static RTS_UI8 mem[MEMPOOL_STATIC_MEMORY_SIZE(2, 72)];
    RTS_RESULT r = 99;
    RTS_HANDLE h = MemPoolCreateStatic(72, sizeof(mem), mem, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The handle of a static pool is the address of the caller's memory, so that memory has to
    // live as long as the pool.
    EXPECT_EQ((void *)h, (void *)mem);
    void *a = MemPoolGetBlock(h, &r);
    void *b = MemPoolGetBlock(h, &r);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((RTS_UINTPTR)a % 8, 0u);
    // The plain get never grows a pool: with both blocks taken it returns null. MemPoolGetBlock2
    // below may add a chunk of one block, which then shows up as pExtension.
    EXPECT_EQ(MemPoolGetBlock(h, &r), nullptr);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    void *c = MemPoolGetBlock2(h, 1, "test", &r);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_NE(MemPoolGetPCB(h, nullptr)->pExtension, nullptr);
    EXPECT_EQ(MemPoolDelete(h, "test"), ERR_OK);
}

TEST(MemPool, BlockSizeRoundedAndContentsZeroedThenFilledWithAA)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 4, 13, &r);
    ASSERT_EQ(r, ERR_OK);
    // 13 is rounded up to the next multiple of 8, so the caller gets 16 usable bytes, and the
    // loops below check all 16.
    EXPECT_EQ(MemPoolGetPCB(h, nullptr)->ulBlockSize, 16u);
    EXPECT_EQ(MemPoolGetPCB(h, nullptr)->ulFlags & MEM_POOL_DYNAMIC, MEM_POOL_DYNAMIC);
    auto *p = static_cast<RTS_UI8 *>(MemPoolGetBlock(h, &r));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p[i], 0) << i;
    memset(p, 0x11, 16);
    EXPECT_EQ(MemPoolPutBlock(p), ERR_OK);
    // Reading through p after the put works here because the block's memory stays part of the pool
    // until the pool is deleted.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p[i], 0xAA) << i; /* a stale pointer reads 0xAA */
    auto *q = static_cast<RTS_UI8 *>(MemPoolGetBlock(h, &r));
    EXPECT_EQ(q, p); /* last put, first taken */
    EXPECT_EQ(q[0], 0);
    MemPoolPutBlock(q);
    MemPoolDelete(h, "test");
}

// Null memory or size 0 is a parameter error, while memory that is merely too small gives
// ERR_NOMEMORY. For block size 8 the limit lies at 64 bytes: 63 fail, and 64 give a pool without a
// single block. A null configuration counts as ERR_NOMEMORY, a zeroed one as ERR_PARAMETER.
TEST(MemPool, CreationErrors)
{
    alignas(8) static RTS_UI8 mem[128];
    RTS_RESULT r = 0;
    EXPECT_EQ(MemPoolCreateStatic(8, sizeof(mem), nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(MemPoolCreateStatic(8, 0, mem, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(MemPoolCreateStatic(8, 63, mem, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOMEMORY);
    EXPECT_EQ(MemPoolCreateStatic(8, 64, mem + 1, &r), RTS_INVALID_HANDLE); /* too little after alignment */
    EXPECT_EQ(r, ERR_NOMEMORY);
    MEMPOOL_CONFIG cfg{};
    EXPECT_EQ(MemPoolCreate(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOMEMORY);
    EXPECT_EQ(MemPoolCreate(&cfg, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    /* A pool with room for no block is a valid, empty pool. */
    RTS_HANDLE h = MemPoolCreateStatic(8, 64, mem, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(MemPoolGetBlock(h, &r), nullptr);
    MemPoolDelete(h, "test");
}

// The order of the calls matters: a dynamic extension succeeds first, then the caller's chunk is
// added, and from then on a dynamic extension is refused with ERR_INVALID_HANDLE.
TEST(MemPool, ExtendingAfterCallerMemoryChunkIsRefused)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 1, 32, &r);
    alignas(8) static RTS_UI8 ext[MEMPOOL_STATIC_MEMORY_SIZE(3, 32)];
    EXPECT_EQ(MemPoolExtendDynamic(h, "test", 0), ERR_PARAMETER);
    EXPECT_EQ(MemPoolExtendDynamic(h, "test", 2), ERR_OK);
    EXPECT_EQ(MemPoolExtendStatic(h, 16, ext), ERR_NOMEMORY);
    EXPECT_EQ(MemPoolExtendStatic(h, sizeof(ext), ext), ERR_OK);
    EXPECT_EQ(MemPoolExtendDynamic(h, "test", 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(MemPoolExtendStatic(RTS_INVALID_HANDLE, sizeof(ext), ext), ERR_INVALID_HANDLE);
    int n = 0;
    while (MemPoolGetBlock(h, nullptr) != nullptr)
        n++;
    // One block from the creation, two from the dynamic extension and three from the caller's
    // chunk; the refused calls added none.
    EXPECT_EQ(n, 1 + 2 + 3);
    MemPoolDelete(h, "test");
}

// Append links a block at the tail, add links it at the head, and insert links its second argument
// behind its first. The checks follow both the order and pUsedTail, since a stale tail would only
// show at the next append.
TEST(MemPool, UsedListOrder)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 6, 8, &r);
    void *a = MemPoolGetBlock(h, nullptr), *b = MemPoolGetBlock(h, nullptr), *c = MemPoolGetBlock(h, nullptr);
    void *d = MemPoolGetBlock(h, nullptr), *e = MemPoolGetBlock(h, nullptr);
    MemPoolAppendUsedBlock(a);
    MemPoolAppendUsedBlock(b);
    MemPoolAppendUsedBlock(c);
    EXPECT_EQ(MemPoolRemoveUsedBlock(c), ERR_OK);
    // pUsedTail points to a block header and the block's data starts right behind it, so header +
    // 1 is the pointer the caller knows. Removing the tail c must move the tail back to b, or the
    // append of d would hang on an unlinked block.
    EXPECT_EQ(MemPoolGetPCB(h, nullptr)->pUsedTail + 1, (MEMPOOL_BLOCK_HEADER *)b);
    MemPoolAppendUsedBlock(d);
    EXPECT_EQ(UsedOrder(h), (std::vector<void *>{a, b, d}));
    EXPECT_EQ(MemPoolRemoveUsedBlock(c), ERR_PARAMETER); /* not in the list */
    MemPoolAddUsedBlock(e);
    EXPECT_EQ(MemPoolInsertUsedBlock(d, c), ERR_OK); /* behind the tail: becomes the tail */
    EXPECT_EQ(UsedOrder(h), (std::vector<void *>{e, a, b, d, c}));
    EXPECT_EQ(MemPoolGetPCB(h, nullptr)->pUsedTail + 1, (MEMPOOL_BLOCK_HEADER *)c);
    for (void *p : {a, b, c, d, e})
        EXPECT_EQ(MemPoolRemoveUsedBlock(p), ERR_OK);
    EXPECT_EQ(MemPoolGetFirstBlock(h, &r), nullptr);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    // Emptying the list has to clear the tail as well, because the next append decides by it where
    // to link.
    EXPECT_EQ(MemPoolGetPCB(h, nullptr)->pUsedTail, nullptr);

    RTS_HANDLE h2 = MemPoolCreateDynamic("test", 1, 8, &r);
    void *x = MemPoolGetBlock(h2, nullptr);
    MemPoolAppendUsedBlock(a);
    EXPECT_EQ(MemPoolInsertUsedBlock(x, b), ERR_PARAMETER); /* previous block of another pool */
    // x comes from h2 but is linked into the list of h. It therefore has to be removed with h
    // named explicitly, and this must happen before either pool is deleted.
    EXPECT_EQ(MemPoolAppendUsedBlockToPool(x, h), ERR_OK);  /* a block may live in another pool's list */
    EXPECT_EQ(UsedOrder(h), (std::vector<void *>{a, x}));
    EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(x, h), ERR_OK);
    EXPECT_EQ(MemPoolRemoveUsedBlock(a), ERR_OK);
    EXPECT_EQ(MemPoolAddUsedBlock(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolPutBlock(nullptr), ERR_PARAMETER);
    MemPoolDelete(h2, "test");
    MemPoolDelete(h, "test");
}

// The values sit in the third 32-bit word of each block, which is byte offset 8, so the search
// compares 4 bytes at offset 8 of the blocks in the used list. An offset of 14 would need bytes 14
// to 17 of a 16-byte block and finds nothing.
TEST(MemPool, FindBlockComparesPatternAtOffset)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 3, 16, &r);
    for (RTS_UI32 v : {7u, 9u, 11u}) {
        auto *p = static_cast<RTS_UI32 *>(MemPoolGetBlock(h, nullptr));
        p[2] = v;
        MemPoolAppendUsedBlock(p);
    }
    RTS_UI32 key = 9;
    auto *found = static_cast<RTS_UI32 *>(MemPoolFindBlock(h, 8, 4, &key, &r));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found[2], 9u);
    key = 8;
    EXPECT_EQ(MemPoolFindBlock(h, 8, 4, &key, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(MemPoolFindBlock(h, 14, 4, &key, &r), nullptr); /* beyond the block */
    // A block leaves the used list before it is put back, so the loop takes the head anew each
    // time and does not step on from a released block.
    while (void *p = MemPoolGetFirstBlock(h, nullptr)) {
        MemPoolRemoveUsedBlock(p);
        MemPoolPutBlock(p);
    }
    MemPoolDelete(h, "test");
}

// Three states of a pool's lock give three answers: a real lock can be taken twice by the same
// thread and needs two unlocks, a pool made with MEM_POOL_NEVER_SYNC answers ERR_NOTIMPLEMENTED,
// and a pool whose lock was deleted answers ERR_PARAMETER.
TEST(MemPool, LockResults)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 1, 8, &r);
    EXPECT_EQ(MemPoolLock(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolLock(h), ERR_OK);
    EXPECT_EQ(MemPoolLock(h), ERR_OK); /* re-entrant */
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    MEMPOOL_CONFIG cfg{};
    cfg.ulFlags = MEM_POOL_DYNAMIC | MEM_POOL_NEVER_SYNC;
    cfg.pool.dynamicPool = {"test", 1, 8};
    RTS_HANDLE hNoLock = MemPoolCreate(&cfg, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(MemPoolLock(hNoLock), ERR_NOTIMPLEMENTED);
    void *p = MemPoolGetBlock(hNoLock, &r); /* lists work without a lock */
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(MemPoolAppendUsedBlock(p), ERR_OK);
    EXPECT_EQ(MemPoolRemoveUsedBlock(p), ERR_OK);
    EXPECT_EQ(MemPoolPutBlock(p), ERR_OK);
    EXPECT_EQ(MemPoolDeleteSyncObject(hNoLock), ERR_OK); /* had none: null lock */
    EXPECT_EQ(MemPoolLock(hNoLock), ERR_PARAMETER);
    // Creating the lock again reports ERR_OK, yet for this never-sync pool the next MemPoolLock
    // still answers ERR_PARAMETER.
    EXPECT_EQ(MemPoolCreateSyncObject(hNoLock), ERR_OK);
    EXPECT_EQ(MemPoolLock(hNoLock), ERR_PARAMETER);
    MemPoolDelete(hNoLock, "test");
    MemPoolDelete(h, "test");
}

// On success the validity check returns with the pool still locked, so that the block cannot
// vanish before the caller uses it. The caller then owes one MemPoolUnlock.
TEST(MemPool, IsValidBlockLeavesPoolLockedForOtherThreads)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 2, 8, &r);
    void *a = MemPoolGetBlock(h, nullptr);
    void *b = MemPoolGetBlock(h, nullptr);
    MemPoolAppendUsedBlock(a);
    EXPECT_EQ(MemPoolIsValidBlock(h, b), ERR_FAILED);
    ASSERT_EQ(MemPoolIsValidBlock(h, a), ERR_OK);
    std::atomic<bool> locked{false};
    std::thread t([&] {
        MemPoolLock(h);
        locked = true;
        MemPoolUnlock(h);
    });
    // Gives the thread time to reach MemPoolLock, where it has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(locked.load());
    // One unlock is enough to let the thread through. That also shows that the failed check of b
    // above kept no lock, because a re-entrant lock held twice would stay closed and the join
    // would hang.
    MemPoolUnlock(h);
    t.join();
    EXPECT_TRUE(locked.load());
    MemPoolRemoveUsedBlock(a);
    MemPoolPutBlock(a);
    MemPoolPutBlock(b);
    MemPoolDelete(h, "test");
}

int g_released = 0;
// Adds the int behind pParam, so the total shows both how often the callback ran and that the
// parameter was passed on. It reads pParam without a check: a release that really frees blocks of
// this pool must pass a valid pointer.
RTS_RESULT CountRelease(void *, void *pParam)
{
    g_released += *static_cast<int *>(pParam);
    return ERR_OK;
}

// While a reference is held, removing a block only marks it. The release pass unlinks and frees it
// once the count is back to 0.
TEST(MemPool, DeferredReleaseUnderReference)
{
    MEMPOOL_CONFIG cfg{};
    cfg.ulFlags = MEM_POOL_DYNAMIC;
    cfg.pfReleaseBlock = CountRelease;
    cfg.pool.dynamicPool = {"test", 3, 8};
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreate(&cfg, &r);
    ASSERT_EQ(r, ERR_OK);
    void *a = MemPoolGetBlock(h, nullptr), *b = MemPoolGetBlock(h, nullptr), *c = MemPoolGetBlock(h, nullptr);
    for (void *p : {a, b, c})
        MemPoolAppendUsedBlock(p);
    EXPECT_EQ(MemPoolAddRef_LF(h), ERR_OK);
    EXPECT_EQ(MemPoolLock_LF(h), ERR_OBJECT_REFERENCED);
    // Lock_LF is followed by its unlock even though it reported ERR_OBJECT_REFERENCED.
    MemPoolUnlock_LF(h);
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(b), ERR_PENDING);
    EXPECT_EQ(UsedOrder(h), (std::vector<void *>{a, b, c})); /* links stay for readers */
    EXPECT_EQ(MemPoolIsValidBlock_LF(h, b), ERR_PARAMETER); /* pending: not valid */
    // Refused before the callback runs, which is why a null parameter is acceptable here.
    EXPECT_EQ(MemPoolReleaseBlocks(h, 1, nullptr), ERR_PENDING); /* references held */
    EXPECT_EQ(MemPoolReleaseRef_LF(h), ERR_OK);
    int one = 1;
    g_released = 0;
    // With 1 the pass frees only the blocks marked as pending, here b alone, so the callback adds
    // 1 once. With 0 further down it frees a and c too, although nobody marked them, and the total
    // becomes 3.
    EXPECT_EQ(MemPoolReleaseBlocks(h, 1, &one), ERR_OK);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(UsedOrder(h), (std::vector<void *>{a, c}));
    EXPECT_EQ(static_cast<RTS_UI8 *>(b)[0], 0xAA);
    // A successful _LF check adds a reference that the caller must give back; the failed check of
    // b above added none, or the release pass could not have succeeded.
    EXPECT_EQ(MemPoolIsValidBlock_LF(h, a), ERR_OK); /* the reference stays */
    EXPECT_EQ(MemPoolGetPCB(h, nullptr)->iRefCount_LF, 1);
    MemPoolReleaseRef_LF(h);
    EXPECT_EQ(MemPoolReleaseBlocks(h, 0, &one), ERR_OK);
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(MemPoolReleaseBlocks(h, 0, &one), ERR_PENDING); /* empty list */
    MemPoolDelete(h, "test");
}

// One thread walks the list under a reference while this one appends, removes and releases. Blocks
// put back are filled with 0xAA, so a reader that meets 0xAA in a block not marked as pending has
// followed a link into freed memory.
TEST(MemPool, ReaderUnderReferenceNeverSeesFreedLinks)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 64, 16, &r);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            MemPoolAddRef_LF(h);
            for (void *p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr)) {
                // The header lies directly before the block's data.
                auto *hdr = static_cast<MEMPOOL_BLOCK_HEADER *>(p) - 1;
                if (!(__atomic_load_n(&hdr->ulFlags, __ATOMIC_ACQUIRE) & MEM_POOL_BLOCK_RELEASE_PENDING)) {
                    EXPECT_NE(static_cast<RTS_UI8 *>(p)[0], 0xAA);
                }
            }
            MemPoolReleaseRef_LF(h);
        }
    });
    for (int round = 0; round < 2000; round++) {
        auto *p = static_cast<RTS_UI8 *>(MemPoolGetBlock(h, nullptr));
        if (p != nullptr) {
            // Written before the append, so that a block is never visible in the list with a first
            // byte of 0 or 0xAA.
            p[0] = 1;
            MemPoolAppendUsedBlock(p);
        }
        void *first = MemPoolGetFirstBlock(h, nullptr);
        // One block is added per round but only even rounds remove one, so the list grows until
        // the 64 blocks are in use and MemPoolGetBlock returns null for a while.
        if (first != nullptr && round % 2 == 0) {
            // ERR_OK means that no reader held a reference and the block is unlinked, so this
            // thread puts it back. On ERR_PENDING it must leave the block alone; a later
            // MemPoolReleaseBlocks frees it.
            if (MemPoolRemoveUsedBlock_LF(first) == ERR_OK)
                MemPoolPutBlock(first);
        }
        MemPoolReleaseBlocks(h, 1, nullptr);
    }
    // The reader must be gone before the final release, which frees the remaining blocks
    // regardless of marks, and before the pool is deleted.
    stop = true;
    reader.join();
    MemPoolReleaseBlocks(h, 0, nullptr);
    MemPoolDelete(h, "test");
}

TEST(MemPool, ConcurrentGetAndPutKeepEveryBlock)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 32, 24, &r);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([h] {
            for (int i = 0; i < 5000; i++) {
                void *p = MemPoolGetBlock(h, nullptr);
                if (p != nullptr)
                    MemPoolPutBlock(p);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    int n = 0;
    // Draining the pool counts its free blocks: fewer than 32 would mean that a put was lost, more
    // that a block was linked twice.
    while (MemPoolGetBlock(h, nullptr) != nullptr)
        n++;
    EXPECT_EQ(n, 32);
    MemPoolDelete(h, "test");
}

// A dynamic pool grown by several tasks before it has a lock: every growing call gets a block of
// its own, and no chunk is lost (the ASan build reports a lost chunk as a leak).
TEST(MemPool, GrowingWithoutLockFromManyTasksLosesNothing)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 1, 24, &r);
    ASSERT_EQ(r, ERR_OK);
    // The pool starts with one block and 1200 are taken without giving any back, so nearly every
    // call has to extend it, often at the same time as another task.
    constexpr int kTasks = 4, kBlocks = 300;
    std::vector<std::vector<void *>> taken(kTasks);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTasks; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; i++) {
                RTS_RESULT res = ERR_FAILED;
                void *p = MemPoolGetBlock2(h, 1, "test", &res);
                if (p == nullptr || res != ERR_OK)
                    failures++;
                else
                    taken[t].push_back(p);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<void *> all;
    for (auto &v : taken)
        all.insert(all.end(), v.begin(), v.end());
    // Sorting puts equal addresses side by side, so adjacent_find would find a block that was
    // handed to two tasks.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (void *p : all)
        MemPoolPutBlock(p);
    MemPoolDelete(h, "test");
}

// Handles are numbers counted up from 1 by the table, not addresses. A failed request uses up its
// number too: the second call finds the pool empty and fails, so the third call gets 3 and looking
// up 2 finds no object.
TEST(MemPool, HashTableHandsOutHandlesFromOne)
{
    RTS_RESULT r;
    RTS_HANDLE hPool = MemPoolCreateDynamic("test", 1, 64, &r);
    RTS_HANDLE hTable = MemPoolCreateHashTable(hPool, 17, "test", &r);
    ASSERT_EQ(r, ERR_OK);
    RTS_HANDLE h1 = MemPoolGetBlockHashed(hTable, 0, &r);
    EXPECT_EQ(h1, (RTS_HANDLE)1);
    RTS_HANDLE h2 = MemPoolGetBlockHashed(hTable, 0, &r); /* pool empty, no extension */
    EXPECT_EQ(h2, RTS_INVALID_HANDLE);
    RTS_HANDLE h3 = MemPoolGetBlockHashed2(hTable, 2, 8, &r); /* node inside the block at offset 8 */
    EXPECT_EQ(h3, (RTS_HANDLE)3);
    void *b1 = MemPoolGetBlockByHash(hTable, h1, &r);
    void *b3 = MemPoolGetBlockByHash(hTable, h3, &r);
    EXPECT_NE(b1, nullptr);
    EXPECT_NE(b3, nullptr);
    EXPECT_NE(b1, b3);
    EXPECT_EQ(MemPoolGetBlockByHash(hTable, (RTS_HANDLE)2, &r), nullptr);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(MemPoolGetBlockByHash(RTS_INVALID_HANDLE, h1, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    // Removing by handle also takes the block out of its used list, so it has to be linked first.
    // b1 can then be put back directly, whereas b3, which was never linked, makes the removal fail
    // with ERR_PARAMETER.
    MemPoolAppendUsedBlock(b1);
    EXPECT_EQ(MemPoolRemoveBlockHashed(hTable, h1), ERR_OK);
    EXPECT_EQ(MemPoolGetBlockByHash(hTable, h1, &r), nullptr);
    EXPECT_EQ(MemPoolRemoveBlockHashed(hTable, h1), ERR_NO_OBJECT);
    MemPoolPutBlock(b1);
    EXPECT_EQ(MemPoolRemoveBlockHashed(hTable, h3), ERR_PARAMETER); /* never in a used list */
    MemPoolPutBlock(b3);
    EXPECT_EQ(MemPoolDeleteHashTable(hTable), ERR_OK);
    EXPECT_EQ(MemPoolCreateHashTable(hPool, 0, "test", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    MemPoolDelete(hPool, "test");
}

TEST(MemPool, LockTraceNeedsTraceManager)
{
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("test", 1, 8, &r);
    EXPECT_EQ(MemPoolLockTraceRegister(h, "pool"), ERR_NOT_SUPPORTED);
    MemPoolDelete(h, "test");
}

} // namespace

#include "CmpLog.h"
#include <initializer_list>
#include <string>

namespace {

// Deleting a pool logs one line for each block still in its used list. Blocks a and b are linked
// and must be reported in list order; c went back to the pool and must not appear.
TEST(MemPoolLog, DeleteReportsEveryUsedBlockAsLeak)
{
    for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2})
        CmpLog__HookFunction(hook, 0, 0); /* the standard logger and its ring */
    // The reports are of class LOG_DEBUG, so the filter has to let that class through.
    ASSERT_EQ(LogSetFilter(nullptr, LOG_ALL), ERR_OK);
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateDynamic("LeakTest", 3, 40, &r);
    void *a = MemPoolGetBlock(h, nullptr), *b = MemPoolGetBlock(h, nullptr), *c = MemPoolGetBlock(h, nullptr);
    MemPoolAppendUsedBlock(a);
    MemPoolAppendUsedBlock(b);
    MemPoolPutBlock(c); /* back in the pool: no leak */
    EXPECT_EQ(MemPoolDelete(h, "LeakTest"), ERR_OK);
    std::vector<std::string> expected;
    for (void *p : {a, b}) {
        char line[128];
        // Handle and block address are cut to 32 bits to match the %x fields of the logged line.
        snprintf(line, sizeof(line), "**** Pool leak: Cmp=%s, hPool=0x%x, pBlock=0x%x, Size=%ld", "LeakTest",
                 (RTS_UI32)(RTS_UINTPTR)h, (RTS_UI32)(RTS_UINTPTR)p, 40L);
        expected.push_back(line);
    }
    std::vector<std::string> leaks;
    LOG_ENTRY e;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r)) {
        // rfind with position 0 tests for a prefix. It picks out the lines of this pool, as the
        // ring may hold entries from elsewhere.
        if (std::string(e.szInfo).rfind("**** Pool leak: Cmp=LeakTest", 0) == 0) {
            leaks.push_back(e.szInfo);
            EXPECT_EQ(e.iClassId, LOG_DEBUG);
            EXPECT_EQ(e.CmpId, CMPID_CmpMemPool);
            EXPECT_EQ(e.iErrorId, ERR_FAILED);
        }
    }
    EXPECT_EQ(leaks, expected);
}

} // namespace
