// The chained hash table: key storage, bucket placement, duplicates, removal, iteration and
// deletion, with caller and allocated buckets and nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "CMUtils.h"

namespace {

// Drives the chained hash table through its public calls and also inspects nodes, flags and bucket
// chains directly, so the layout of the records matters here as much as the results. Most tests
// use the Table wrapper for setup and cleanup; those that supply their own buckets, functions or
// deletion order handle a bare table. Nodes and long keys may belong to the table or to the
// caller, and the node flags record which, so that removal and deletion release only what the
// table allocated.
const char kTag[] = "HashTest";

// Ties a table's lifetime to the test scope, so nodes and key copies are released even when a
// failed ASSERT leaves the test early. The constructor uses EXPECT because gtest's ASSERT macros
// return from the function, which a constructor does not allow.
struct Table {
    CMUTL_HASH_TABLE t;
    explicit Table(RTS_UI64 buckets = 17, RTS_UI32 options = 0) { EXPECT_EQ(CMUtlHashCreate3(&t, buckets, nullptr, options, kTag), ERR_OK); }
    ~Table() { CMUtlHashDelete(&t); }
};

// Finds a node by address, not by key, by walking each chain. The result for an unlinked node, all
// bits set, cannot be mistaken for a real bucket index.
RTS_UI64 BucketOf(const CMUTL_HASH_TABLE &t, const CMUTL_HASH_NODE *n)
{
    for (RTS_UI64 b = 0; b < t.nBuckets; b++) {
        for (const CMUTL_HASH_NODE *p = t.ppBuckets[b]; p; p = p->pNext) {
            if (p == n)
                return b;
        }
    }
    return ~0ull;
}

TEST(CMUtlHash, KeyStorageByLengthAndCopyFlag)
{
    Table h;
    const RTS_UI8 k4[4] = {1, 2, 3, 4};
    char k9[] = "ninebytes";
    char kRef[] = "ref";
    // Three ways to hold a key: 4 bytes are stored inside the node, 9 bytes are too long for that
    // and get an allocated copy, and with the copy argument 0 the node just points at the caller's
    // bytes, even though 3 would fit inline.
    ASSERT_EQ(CMUtlHashInsert(&h.t, k4, 4, 1, (void *)1), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&h.t, k9, 9, 1, (void *)2), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&h.t, kRef, 3, 0, (void *)3), ERR_OK);

    RTS_RESULT r;
    CMUTL_HASH_NODE *n = CMUtlHashSearch(&h.t, k4, 4, &r);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ulFlags, CMUTL_HASH_NODE_KEY_INLINE | CMUTL_HASH_NODE_ALLOCATED);
    EXPECT_EQ(std::memcmp(n->key.inlineKey, k4, 4), 0);
    EXPECT_EQ(n->pUser, (void *)1);

    n = CMUtlHashSearch(&h.t, "ninebytes", 9, &r);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ulFlags, CMUTL_HASH_NODE_KEY_POINTER | CMUTL_HASH_NODE_KEY_COPY | CMUTL_HASH_NODE_ALLOCATED);
    EXPECT_NE(n->key.pKey, (const void *)k9);
    k9[0] = 'X'; /* the copy is independent of the caller's memory */
    EXPECT_NE(CMUtlHashSearch(&h.t, "ninebytes", 9, &r), nullptr);
    /* Removal frees the copy; the sanitizer build reports it otherwise. */
    EXPECT_EQ(CMUtlHashRemove2(&h.t, "ninebytes", 9), ERR_OK);

    n = CMUtlHashSearch(&h.t, "ref", 3, &r);
    ASSERT_NE(n, nullptr);
    // Same address as the caller's array, so those bytes must stay valid and unchanged while the
    // node is in the table.
    EXPECT_EQ(n->key.pKey, (const void *)kRef);
    EXPECT_EQ(n->ulFlags, CMUTL_HASH_NODE_KEY_POINTER | CMUTL_HASH_NODE_ALLOCATED);
}

TEST(CMUtlHash, DuplicateKeyGives18AndKeepsOneNode)
{
    Table h;
    int count = 0;
    ASSERT_EQ(CMUtlHashInsert(&h.t, "k", 1, 1, (void *)1), ERR_OK);
    EXPECT_EQ(CMUtlHashInsert(&h.t, "k", 1, 1, (void *)2), ERR_DUPLICATE);
    // Returning 0 keeps the iteration going, so this counts all nodes.
    CMUtlHashIterate(&h.t, [](CMUTL_HASH_NODE *, void *p) { ++*static_cast<int *>(p); return 0; }, &count);
    EXPECT_EQ(count, 1);
    RTS_RESULT r;
    // The rejected insert leaves the first value in place; it does not overwrite it.
    EXPECT_EQ(CMUtlHashSearch(&h.t, "k", 1, &r)->pUser, (void *)1);
}

TEST(CMUtlHash, KeysFoldIntoBucketsAndChainInInsertOrder)
{
    Table h(17);
    // With 17 buckets, 0x11 is 17 and leaves remainder 0, so it collides with the zero key; 0x01
    // lands in bucket 1.
    const RTS_UI8 zero[8] = {0}, x11[8] = {0x11}, one[1] = {0x01};
    ASSERT_EQ(CMUtlHashInsert(&h.t, zero, 8, 1, nullptr), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&h.t, x11, 8, 1, nullptr), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&h.t, one, 1, 1, nullptr), ERR_OK);
    RTS_RESULT r;
    CMUTL_HASH_NODE *a = CMUtlHashSearch(&h.t, zero, 8, &r);
    CMUTL_HASH_NODE *b = CMUtlHashSearch(&h.t, x11, 8, &r);
    CMUTL_HASH_NODE *c = CMUtlHashSearch(&h.t, one, 1, &r);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(BucketOf(h.t, a), 0u);
    EXPECT_EQ(BucketOf(h.t, b), 0u);
    EXPECT_EQ(BucketOf(h.t, c), 1u);
    EXPECT_EQ(h.t.ppBuckets[0], a);
    // A colliding node goes behind the existing one, so the older key stays at the head of the
    // chain.
    EXPECT_EQ(a->pNext, b);
    /* Bytes beyond 8 fold back onto the first ones: 9 bytes 01 00 .. 00 10 give 0x11. */
    const RTS_UI8 nine[9] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x10};
    ASSERT_EQ(CMUtlHashInsert(&h.t, nine, 9, 1, nullptr), ERR_OK);
    // The folded value 0x11 is 17 again, hence bucket 0.
    EXPECT_EQ(BucketOf(h.t, CMUtlHashSearch(&h.t, nine, 9, &r)), 0u);
}

TEST(CMUtlHash, SearchMissingKeyGives16)
{
    Table h;
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CMUtlHashSearch(&h.t, "nope", 4, &r), nullptr);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(CMUtlHashRemove2(&h.t, "nope", 4), ERR_NO_OBJECT);
    // A zero length is a bad argument, reported differently from a key that is merely absent.
    EXPECT_EQ(CMUtlHashSearch(&h.t, "nope", 0, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST(CMUtlHash, CallerNodesAndBuckets)
{
    CMUTL_HASH_NODE *buckets[5];
    // Filled with junk so that the null check below proves that creation clears buckets supplied
    // by the caller.
    std::memset(buckets, 0xAB, sizeof(buckets));
    CMUTL_HASH_TABLE t;
    ASSERT_EQ(CMUtlHashCreate2(&t, 5, buckets, kTag), ERR_OK);
    for (auto *b : buckets)
        EXPECT_EQ(b, nullptr);
    CMUTL_HASH_NODE mine, never{};
    // Junk here too: insertion has to set the flags and the next pointer itself rather than rely
    // on a zeroed node.
    std::memset(&mine, 0xCD, sizeof(mine));
    ASSERT_EQ(CMUtlHashInsert2(&t, &mine, "abc", 3, 1, (void *)7), ERR_OK);
    // The allocated flag is missing because the caller owns this node; deletion must not free it.
    EXPECT_EQ(mine.ulFlags, CMUTL_HASH_NODE_KEY_INLINE);
    EXPECT_EQ(mine.pNext, nullptr);
    EXPECT_EQ(CMUtlHashRemove(&t, &never), ERR_NO_OBJECT);
    EXPECT_EQ(CMUtlHashRemove(&t, &mine), ERR_OK);
    // A removed node is no longer found in its chain, so removing it again fails cleanly, and it
    // can then be inserted anew.
    EXPECT_EQ(CMUtlHashRemove(&t, &mine), ERR_NO_OBJECT);
    ASSERT_EQ(CMUtlHashInsert2(&t, &mine, "abc", 3, 1, (void *)7), ERR_OK);
    /* Deleting unlinks the caller node and leaves it alone. */
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    EXPECT_EQ(mine.pUser, (void *)7);
    EXPECT_EQ(mine.ulFlags, CMUTL_HASH_NODE_KEY_INLINE);
    EXPECT_EQ(t.hLock, RTS_INVALID_HANDLE);
}

TEST(CMUtlHash, IterationStopsOnNonzeroAndMayRemoveTheCurrentNode)
{
    Table h;
    // 40 keys in 17 buckets force some chains to hold several nodes, so removal during iteration
    // also meets nodes with successors.
    for (RTS_UI32 k = 0; k < 40; k++)
        ASSERT_EQ(CMUtlHashInsert(&h.t, &k, sizeof(k), 1, nullptr), ERR_OK);
    int visited = 0;
    // Stopping early is not an error: the callback's 1 ends the walk and the call still returns
    // ERR_OK.
    EXPECT_EQ(CMUtlHashIterate(&h.t, [](CMUTL_HASH_NODE *, void *p) { ++*static_cast<int *>(p); return 1; }, &visited), ERR_OK);
    EXPECT_EQ(visited, 1);

    struct Ctx {
        CMUTL_HASH_TABLE *t;
        int removed;
    } ctx{&h.t, 0};
    auto removeEven = [](CMUTL_HASH_NODE *n, void *p) {
        auto *c = static_cast<Ctx *>(p);
        RTS_UI32 k;
        std::memcpy(&k, n->key.inlineKey, sizeof(k));
        // Removal frees the allocated node, so the iteration cannot read the next pointer from it
        // after the callback returns. The table was created with its lock, so this nested call
        // must not block on it either.
        if (k % 2 == 0 && CMUtlHashRemove(c->t, n) == ERR_OK)
            c->removed++;
        return 0;
    };
    EXPECT_EQ(CMUtlHashIterate(&h.t, removeEven, &ctx), ERR_OK);
    // The even keys 0, 2 up to 38 are 20 in number; the loop below checks that the odd ones
    // survived.
    EXPECT_EQ(ctx.removed, 20);
    RTS_RESULT r;
    for (RTS_UI32 k = 0; k < 40; k++)
        EXPECT_EQ(CMUtlHashSearch(&h.t, &k, sizeof(k), &r) != nullptr, k % 2 == 1) << k;
}

RTS_UI64 FirstByteHash(const void *pKey, RTS_UI64)
{
    // Keys that compare equal must hash equal: 'K' is 0x4B, and with 0x20 set it becomes 0x6B, the
    // same as 'k'. Using one byte puts all keys with the same first letter in one chain, leaving
    // the decision to the comparison.
    return *static_cast<const RTS_UI8 *>(pKey) | 0x20; /* folds ASCII letters */
}

int CaseBlindEquals(const void *a, RTS_UI64 na, const void *b, RTS_UI64 nb)
{
    // Lengths are compared first, so the text comparison is bounded by a length valid for both
    // keys, which need no terminator.
    return na == nb && CMUtlStrNICmp(static_cast<const char *>(a), static_cast<const char *>(b), na) == 0;
}

TEST(CMUtlHash, CustomFunctionsBothOrNeither)
{
    CMUTL_HASH_TABLE t;
    // A hash function without its matching comparison is refused, as is a table with no buckets.
    EXPECT_EQ(CMUtlHashCreate4(&t, 7, nullptr, 0, FirstByteHash, nullptr, kTag), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashCreate4(&t, 0, nullptr, 0, nullptr, nullptr, kTag), ERR_PARAMETER);
    ASSERT_EQ(CMUtlHashCreate4(&t, 7, nullptr, CMUTL_HASH_OPT_NO_LOCK, FirstByteHash, CaseBlindEquals, kTag), ERR_OK);
    // Without a lock the handle stays invalid, the same value a deleted table shows.
    EXPECT_EQ(t.hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(t.ulFlags, CMUTL_HASH_OPT_NO_LOCK | CMUTL_HASH_FLAG_CUSTOM_FUNCTIONS | CMUTL_HASH_FLAG_ALLOCATED_BUCKETS);
    ASSERT_EQ(CMUtlHashInsert(&t, "key", 3, 1, nullptr), ERR_OK);
    EXPECT_EQ(CMUtlHashInsert(&t, "kEY", 3, 1, nullptr), ERR_DUPLICATE);
    RTS_RESULT r;
    EXPECT_NE(CMUtlHashSearch(&t, "KEY", 3, &r), nullptr);
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
}

TEST(CMUtlHash, MissingArgumentsGive2)
{
    // A valid table is kept at hand so that the calls using it fail because of their other
    // argument.
    Table h;
    EXPECT_EQ(CMUtlHashCreate(nullptr, 17, kTag), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(nullptr, "a", 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&h.t, nullptr, 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&h.t, "a", 0, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove(&h.t, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove2(&h.t, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashIterate(&h.t, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashDelete(nullptr), ERR_PARAMETER);
}

TEST(CMUtlHash, DeleteFreesAllocatedNodesAndKeyCopies)
{
    CMUTL_HASH_TABLE t;
    ASSERT_EQ(CMUtlHashCreate(&t, 3, kTag), ERR_OK);
    for (int i = 0; i < 50; i++) {
        char key[32];
        // Gives 19 or 20 characters, too long for inline storage, so each insert allocates a key
        // copy besides its node.
        CMUtlsnprintf(key, sizeof(key), "a long key number %d", i);
        ASSERT_EQ(CMUtlHashInsert(&t, key, std::strlen(key), 1, nullptr), ERR_OK);
    }
    /* Leaks would be reported by the sanitizer build. */
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    // The first delete leaves the table unusable, and a repeated delete is rejected as a bad
    // argument.
    EXPECT_EQ(CMUtlHashDelete(&t), ERR_PARAMETER);
}

TEST(CMUtlHash, LockSerialisesConcurrentInserts)
{
    Table h(17);
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running.
        threads.emplace_back([&h, t] {
            for (RTS_UI32 i = 0; i < kPerThread; i++) {
                // Each thread has its own key range, thread 1 for example 500 to 999, so no insert
                // may report a duplicate.
                RTS_UI32 key = (RTS_UI32)t * kPerThread + i;
                EXPECT_EQ(CMUtlHashInsert(&h.t, &key, sizeof(key), 1, nullptr), ERR_OK);
            }
        });
    }
    // Joining first ensures that all inserts are done before counting; a node lost to a race would
    // leave fewer than 4 * 500 = 2000.
    for (auto &th : threads)
        th.join();
    int count = 0;
    CMUtlHashIterate(&h.t, [](CMUTL_HASH_NODE *, void *p) { ++*static_cast<int *>(p); return 0; }, &count);
    EXPECT_EQ(count, kThreads * kPerThread);
}

} // namespace
