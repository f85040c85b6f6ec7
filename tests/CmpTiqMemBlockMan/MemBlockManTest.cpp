// Memory block manager: pools, message pools and queues, reference counts, flat lists and ready
// lists, their bad-input results, deferred deletes and the events they post to the callback library.
#include "../support/CanRuntime.h"
#include "MbmInternal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using rtstest::WaitFor;

// Adds nothing to the runtime fixture and only gives these tests a suite name of their own.
class MbmTest : public rtstest::CanRuntimeTest {};

std::atomic<int> g_events{0};
// Ignores its arguments: the CB_SPEC used at registration already decides which events are
// counted.
RTS_UINTPTR CountEvent(RTS_UI32, RTS_UI16, void *)
{
    g_events++;
    return 0;
}

TEST_F(MbmTest, OneBlockPoolEmptiesOnceAndRefills)
{
    g_events = 0;
    RTS_I16 r = -1;
    RTS_HANDLE hCb = CB_RegisterCallback(CountEvent, CB_SPEC(8100, 0, CB_ANY_CLASS), &r);
    ASSERT_NE(hCb, nullptr);
    MBM_HPOOL pool = MBM_PoolCreateH(1, 20, 8100, &r);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(r, 0);
    // Taking the only block empties the pool, and this is what posts the first event.
    void *b = MBM_PoolGetBlock(pool, &r);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MBM_PoolGetBlock(pool, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_BLOCK);
    ASSERT_TRUE(WaitFor([] { return g_events == 1; }));
    EXPECT_EQ(MBM_PoolPutBlock(b), 0);
    // The put made the pool non-empty again, so taking the block empties it a second time and
    // posts a second event.
    b = MBM_PoolGetBlock(pool, &r);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitFor([] { return g_events == 2; }));
    // An event that must not come cannot be waited for, so a late one gets 20 ms to show up before
    // the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_events, 2); /* the failed get posts nothing */
    EXPECT_EQ(MBM_PoolPutBlock(b), 0);
    EXPECT_EQ(MBM_PoolDelete(pool), 0);
    EXPECT_EQ(CB_UnregisterCallback(hCb), 0);
}

TEST_F(MbmTest, PoolInCallerMemoryIsAlignedNeverAllocatesAndPostsItsEvent)
{
    g_events = 0;
    RTS_I16 r = -1;
    RTS_HANDLE hCb = CB_RegisterCallback(CountEvent, CB_SPEC(8101, 0, CB_ANY_CLASS), &r);
    // Room for a 56-byte pool header and two blocks of 24 + 8 bytes, where 20 is rounded up to 24
    // and 8 is the block header. The 3 and the 7 are slack for the misaligned start.
    alignas(8) static RTS_UI8 mem[3 + 56 + 2 * (24 + 8) + 7];
    /* Memory 3 bytes past an 8-byte boundary: the pool starts 5 bytes later with 5 bytes less. */
    MBM_HPOOL pool = MBM_PoolCreateP(20, sizeof(mem) - 3, mem + 3, 8101, &r);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(pool) % 8, 0u);
    EXPECT_EQ(static_cast<RTS_UI8 *>(pool), mem + 8);
    // Of the 127 bytes passed, 5 go to alignment and 56 to the header. The remaining 66 hold two
    // blocks of 32.
    EXPECT_EQ(static_cast<mbm::Pool *>(pool)->ulTotal, 2u);
    void *a = MBM_PoolGetBlock(pool, &r);
    void *b = MBM_PoolGetBlock(pool, &r);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_GE(static_cast<RTS_UI8 *>(b), mem);
    // The last block must end inside the caller's memory, counting its rounded size of 24 and not
    // the requested 20.
    EXPECT_LE(static_cast<RTS_UI8 *>(b) + 24, mem + sizeof(mem));
    // Only the second get empties the pool, so two gets give one event.
    EXPECT_TRUE(WaitFor([] { return g_events == 1; }));
    MBM_PoolPutBlock(a);
    MBM_PoolPutBlock(b);
    EXPECT_EQ(MBM_PoolDelete(pool), 0);
    CB_UnregisterCallback(hCb);
}

TEST_F(MbmTest, DeleteWithABlockOutCompletesAtThePut)
{
    RTS_I16 r = -1;
    MBM_HPOOL pool = MBM_PoolCreateH(2, 16, 0, &r);
    void *b = MBM_PoolGetBlock(pool, &r);
    // Reports success although a block is still out. The pool takes no more requests from here on,
    // but its memory must stay valid until that block is put back.
    EXPECT_EQ(MBM_PoolDelete(pool), 0);
    // One of the two blocks is still free, so it is the pending delete that makes this fail and
    // not an empty pool.
    EXPECT_EQ(MBM_PoolGetBlock(pool, &r), nullptr); /* being deleted */
    EXPECT_EQ(r, MBM_ERR_NO_BLOCK);
    EXPECT_EQ(MBM_PoolExtendH(pool, 4), MBM_ERR_NO_MEMORY);
    EXPECT_EQ(MBM_PoolPutBlock(b), 0); /* frees the pool: the leak check sees nothing left */

    // The same rule for a message pool: the second message is free but no longer handed out, and
    // releasing the first one completes the delete.
    MBM_HXCHG x = MBM_XChgCreateH(2, 8, 0, 0, 0, 0, &r);
    void *m = MBM_MsgReceive(x, nullptr, &r);
    EXPECT_EQ(MBM_XChgDelete(x), 0);
    EXPECT_EQ(MBM_MsgReceive(x, nullptr, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_MESSAGE);
    EXPECT_EQ(MBM_MsgRelease(m), 0);
}

TEST_F(MbmTest, ExtendedBlocksAreUsedFirst)
{
    RTS_I16 r = -1;
    MBM_HPOOL pool = MBM_PoolCreateH(1, 8, 0, &r);
    void *first = MBM_PoolGetBlock(pool, &r);
    // Extending by 0 blocks is accepted and adds nothing.
    EXPECT_EQ(MBM_PoolExtendH(pool, 0), 0);
    EXPECT_EQ(MBM_PoolExtendH(pool, 2), 0);
    void *a = MBM_PoolGetBlock(pool, &r);
    void *b = MBM_PoolGetBlock(pool, &r);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // One original block and two added ones are now out, so the pool is empty at exactly three.
    EXPECT_EQ(MBM_PoolGetBlock(pool, &r), nullptr);
    for (void *p : {first, a, b})
        EXPECT_EQ(MBM_PoolPutBlock(p), 0);
    // Blocks from the extension and from the first allocation return to the same free count.
    EXPECT_EQ(static_cast<mbm::Pool *>(pool)->ulFree, 3u);
    EXPECT_EQ(MBM_PoolDelete(pool), 0);
}

TEST_F(MbmTest, QueueServesUrgentThenLowestPriority)
{
    RTS_I16 r = -1;
    // A message count and size with 0 priorities make a pool. The next call, with 0 messages and 8
    // priorities, makes a queue that holds messages but owns none.
    MBM_HXCHG pool = MBM_XChgCreateH(4, 20, 0, 0, 0, 0, &r);
    MBM_HXCHG queue = MBM_XChgCreateH(0, 0, 8, 0, 0, 0, &r);
    ASSERT_TRUE(pool != nullptr && queue != nullptr);
    RTS_UI64 left = 99;
    EXPECT_EQ(MBM_MsgReceive(queue, &left, &r), nullptr);
    // An empty queue is a normal state and gives null with result 0. An empty pool gives
    // MBM_ERR_NO_MESSAGE, as checked further down.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(left, 0u);
    // Sent in neither arrival nor service order, so the result shows real sorting. 255 marks an
    // urgent message and is accepted although the queue has only 8 priorities.
    const RTS_UI8 prios[] = {3, 0, 255};
    for (RTS_UI8 p : prios) {
        void *m = MBM_MsgReceive(pool, &left, &r);
        ASSERT_NE(m, nullptr);
        *static_cast<RTS_UI8 *>(m) = p;
        EXPECT_EQ(MBM_MsgSend(m, p, queue), 0);
    }
    void *m = MBM_MsgReceive(pool, &left, &r);
    EXPECT_EQ(left, 0u);
    // Eight priorities are numbered 0 to 7, so 8 is refused. The message stays with the caller,
    // which can still send it below.
    EXPECT_EQ(MBM_MsgSend(m, 8, queue), MBM_ERR_PRIORITY);
    EXPECT_EQ(MBM_MsgReceive(pool, &left, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_MESSAGE);
    EXPECT_EQ(MBM_XChgMsgLeft(queue, &r), 3u);
    std::vector<int> order;
    while (void *q = MBM_MsgReceive(queue, &left, &r)) {
        order.push_back(*static_cast<RTS_UI8 *>(q));
        EXPECT_EQ(MBM_MsgRelease(q), 0);
    }
    // The urgent message comes first, then the lowest number, so 0 goes before 3.
    EXPECT_EQ(order, (std::vector<int>{255, 0, 3}));
    EXPECT_EQ(MBM_XChgIsEmpty(queue, &r), 1);
    /* Sending to its own pool releases the message. */
    EXPECT_EQ(MBM_MsgSend(m, 0, pool), 0);
    // Three messages came back through the release in the loop, and m by being sent to its own
    // pool.
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &r), 4u);
    EXPECT_EQ(MBM_XChgDelete(queue), 0);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
}

TEST_F(MbmTest, ReferenceCountsClonesAndReleaseToAnExchange)
{
    RTS_I16 r = -1;
    MBM_HXCHG pool = MBM_XChgCreateH(3, 12, 0, 0, 0, 0, &r);
    MBM_HXCHG queue = MBM_XChgCreateH(0, 0, 2, 0, 0, 0, &r);
    void *m = MBM_MsgReceive(pool, nullptr, &r);
    memcpy(m, "hello world!", 12);
    // The clone takes a second message from the same pool and copies the contents.
    void *c = MBM_MsgClone(m, &r);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c, "hello world!", 12), 0);
    EXPECT_EQ(MBM_MsgAddRef(m), 0);
    EXPECT_EQ(MBM_MsgReleaseEx(m, queue), 0); /* 2 -> 1: stays with the caller */
    EXPECT_EQ(MBM_XChgMsgLeft(queue, &r), 0u);
    EXPECT_EQ(MBM_MsgReleaseEx(m, queue), 0); /* last reference: queued at priority 0 with count 1 */
    EXPECT_EQ(MBM_XChgMsgLeft(queue, &r), 1u);
    // Receiving passes the queue's single reference to the caller, so one release is enough to
    // free the message.
    void *q = MBM_MsgReceive(queue, nullptr, &r);
    EXPECT_EQ(q, m);
    EXPECT_EQ(MBM_MsgGetData(q, &r), q);
    EXPECT_EQ(MBM_MsgRelease(q), 0);
    // The pointer still lies inside the living pool, so the call can see that the message is free
    // and refuse it.
    EXPECT_EQ(MBM_MsgGetData(q, &r), nullptr); /* free again */
    EXPECT_EQ(r, MBM_ERR_HANDLE);
    EXPECT_EQ(MBM_MsgRelease(q), MBM_ERR_HANDLE); /* released once too often: nothing changes */
    EXPECT_EQ(MBM_MsgSend(q, 0, queue), MBM_ERR_HANDLE);
    // Sets the count to its maximum by hand, because one more reference would wrap it to 0. It
    // must be put back to 1 afterwards so that the release below frees the message.
    mbm::MsgOf(c)->ulRefs = ~0ull;
    EXPECT_EQ(MBM_MsgAddRef(c), MBM_ERR_REF_OVERFLOW);
    mbm::MsgOf(c)->ulRefs = 1;
    void *d = MBM_MsgReceive(pool, nullptr, &r);
    void *e = MBM_MsgReceive(pool, nullptr, &r);
    // With c, d and e out, all three messages are in use and there is none left to copy into.
    EXPECT_EQ(MBM_MsgClone(c, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_MEMORY);
    for (void *p : {c, d, e})
        MBM_MsgRelease(p);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &r), 3u);
    /* A queue deleted with messages in it gives them back. */
    MBM_MsgSend(MBM_MsgReceive(pool, nullptr, &r), 1, queue);
    // The queued message belongs to pool, so pool must still exist when the queue is deleted.
    EXPECT_EQ(MBM_XChgDelete(queue), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &r), 3u);
    EXPECT_EQ(MBM_XChgExtendH(pool, 2), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &r), 5u);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
}

TEST_F(MbmTest, ExchangeInCallerMemory)
{
    RTS_I16 r = -1;
    const RTS_UI64 size = MBM_XChgGetSize(5, 20, 0);
    // Each message needs 24 bytes for the 20 requested ones plus a 24-byte header, and the
    // exchange itself takes 72: 5 * 48 + 72 = 312.
    EXPECT_EQ(size, 5u * (24 + 24) + 72);
    // A vector of 64-bit words starts on an 8-byte boundary, so no byte is lost to alignment and
    // all five messages fit.
    std::vector<RTS_UI64> mem(size / 8);
    MBM_HXCHG pool = MBM_XChgCreateP(20, 0, size, mem.data(), 0, 0, 0, &r);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &r), 5u);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
    // The size calculation counts at most 64 priorities, so 100 gives 64 * 16 + 56 = 1080.
    EXPECT_EQ(MBM_XChgGetSize(0, 0, 100), 64u * 16 + 56);
    std::vector<RTS_UI64> qmem(MBM_XChgGetSize(0, 0, 3) / 8);
    MBM_HXCHG q = MBM_XChgCreateP(0, 3, qmem.size() * 8, qmem.data(), 0, 0, 0, &r);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(MBM_XChgDelete(q), 0);
    // The calculated size is the exact minimum: one byte less is refused.
    EXPECT_EQ(MBM_XChgCreateP(0, 3, qmem.size() * 8 - 1, qmem.data(), 0, 0, 0, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_BLOCK);
}

TEST_F(MbmTest, SortedFlatListKeepsIdsInOrder)
{
    RTS_I16 r = -1;
    // The range has 100 identifiers but only 4 entries, so an identifier cannot serve as an index
    // and the entries are kept sorted.
    MBM_HFLAT l = MBM_FlatCreateH(0, 99, 4, 0, 0, 0, 0, &r);
    ASSERT_NE(l, nullptr);
    // Reads the raw entries, where -1 marks an unused one, to show the order and that used entries
    // stay packed at the front.
    auto ids = [l] {
        std::vector<RTS_I32> v;
        for (int i = 0; i < 4; i++)
            v.push_back(static_cast<mbm::FlatList *>(l)->aEntries[i].lId);
        return v;
    };
    for (RTS_UI32 id : {50u, 10u, 70u})
        EXPECT_EQ(MBM_FlatEnable(l, id), 0);
    EXPECT_EQ(ids(), (std::vector<RTS_I32>{10, 50, 70, -1}));
    // Enabling an identifier again only raises its count and needs no new entry, so 60 still finds
    // the fourth one free.
    EXPECT_EQ(MBM_FlatEnable(l, 10), 0); /* count 2 */
    EXPECT_EQ(MBM_FlatEnable(l, 60), 0);
    // The identifier is in range, but 10, 50, 60 and 70 already fill the four entries.
    EXPECT_EQ(MBM_FlatEnable(l, 20), MBM_ERR_NO_MEMORY);
    // The count drops from 2 to 1, so the entry stays. The second disable removes it and the later
    // entries move up.
    EXPECT_EQ(MBM_FlatDisable(l, 10, &r), nullptr);
    EXPECT_EQ(ids(), (std::vector<RTS_I32>{10, 50, 60, 70}));
    EXPECT_EQ(MBM_FlatDisable(l, 10, &r), nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ids(), (std::vector<RTS_I32>{50, 60, 70, -1}));
    EXPECT_EQ(MBM_FlatTest(l, 10, &r), 0);
    EXPECT_EQ(MBM_FlatTest(l, 60, &r), 1);
    EXPECT_EQ(MBM_FlatDisable(l, 10, &r), nullptr);
    // In a sorted list an identifier without an entry is reported as out of range, and reading it
    // gives a handle error. The direct list in the next test uses other codes for the same
    // situations.
    EXPECT_EQ(r, MBM_ERR_ID_RANGE);
    EXPECT_EQ(MBM_FlatRead(l, 10, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_HANDLE);
    EXPECT_EQ(MBM_FlatDelete(l), 0);
}

TEST_F(MbmTest, DirectFlatListHoldsMessages)
{
    RTS_I16 r = -1;
    MBM_HXCHG pool = MBM_XChgCreateH(2, 8, 0, 0, 0, 0, &r);
    // The range 100 to 103 has as many identifiers as the list has entries, so each identifier has
    // a fixed entry: 101 is entry 1.
    MBM_HFLAT l = MBM_FlatCreateH(100, 103, 4, 0, 0, 0, 0, &r);
    EXPECT_EQ(MBM_FlatRead(l, 101, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_READ_DISABLED);
    // The null message is reported although 101 is not enabled either.
    EXPECT_EQ(MBM_FlatUpdate(l, 101, nullptr, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_HANDLE);
    EXPECT_EQ(MBM_FlatEnable(l, 101), 0);
    EXPECT_EQ(MBM_FlatRead(l, 101, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_DATA);
    void *m = MBM_MsgReceive(pool, nullptr, &r);
    EXPECT_EQ(MBM_FlatUpdate(l, 101, m, &r), nullptr); /* the list takes the reference */
    void *read = MBM_FlatRead(l, 101, &r);
    EXPECT_EQ(read, m);
    // One reference belongs to the list and one to the reader, so releasing what was read leaves
    // the list's message in place.
    EXPECT_EQ(mbm::MsgOf(m)->ulRefs, 2u);
    MBM_MsgRelease(read);
    // A second enable raises the count to 2, so the two disables below take different paths.
    EXPECT_EQ(MBM_FlatEnable(l, 101), 0);
    void *kept = MBM_FlatDisable(l, 101, &r); /* count 2 -> 1: an added reference */
    EXPECT_EQ(kept, m);
    EXPECT_EQ(mbm::MsgOf(m)->ulRefs, 2u);
    MBM_MsgRelease(kept);
    void *last = MBM_FlatDisable(l, 101, &r); /* the list's reference goes to the caller */
    EXPECT_EQ(last, m);
    EXPECT_EQ(mbm::MsgOf(m)->ulRefs, 1u);
    MBM_MsgRelease(last);
    // Both enables are used up, so a third disable has nothing to undo.
    EXPECT_EQ(MBM_FlatDisable(l, 101, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NOT_ENABLED);
    /* Deleting the list releases the messages it still holds. */
    EXPECT_EQ(MBM_FlatEnable(l, 103), 0);
    MBM_FlatUpdate(l, 103, MBM_MsgReceive(pool, nullptr, &r), &r);
    EXPECT_EQ(MBM_FlatDelete(l), 0);
    // The message under 103 was never read or disabled, so only deleting the list can have
    // returned it.
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &r), 2u);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
}

TEST_F(MbmTest, ReadyList)
{
    RTS_I16 r = -1;
    alignas(8) RTS_UI8 mem[32];
    MBM_HRLST l = MBM_RLstCreateP(sizeof(mem), mem, &r);
    ASSERT_NE(l, nullptr);
    // The returned 0 does not tell by itself that the list is empty; the result code does.
    EXPECT_EQ(MBM_RLstGetHighestPrio(l, &r), 0);
    EXPECT_EQ(r, MBM_ERR_READY_EMPTY);
    // Priority 255 stands for the whole list: checking it asks whether any priority is set.
    EXPECT_EQ(MBM_RLstCheckPrio(l, 255, &r), 0);
    EXPECT_EQ(MBM_RLstAddPrio(l, 12), 0);
    EXPECT_EQ(MBM_RLstAddPrio(l, 5), 0);
    EXPECT_EQ(MBM_RLstAddPrio(l, 5), MBM_ERR_PRIO_SET);
    EXPECT_EQ(MBM_RLstAddPrio(l, 64), MBM_ERR_PRIORITY);
    // The lowest number is the highest priority, so 5 wins over 12.
    EXPECT_EQ(MBM_RLstGetHighestPrio(l, &r), 5);
    EXPECT_EQ(MBM_RLstRemovePrio(l, 5), 0);
    EXPECT_EQ(MBM_RLstGetHighestPrio(l, &r), 12);
    EXPECT_EQ(MBM_RLstRemovePrio(l, 5), MBM_ERR_PRIO_NOT_SET);
    EXPECT_EQ(MBM_RLstCheckPrio(l, 255, &r), 1);
    // The value is 0 just as for a priority that is not set, but the result code shows that 100 is
    // out of range.
    EXPECT_EQ(MBM_RLstCheckPrio(l, 100, &r), 0);
    EXPECT_EQ(r, MBM_ERR_PRIORITY);
    EXPECT_EQ(MBM_RLstAddPrio(l, 63), 0);
    // Removing 255 clears the list in one call. Both 12 and 63 were set before it.
    EXPECT_EQ(MBM_RLstRemovePrio(l, 255), 0);
    EXPECT_EQ(MBM_RLstCheckPrio(l, 255, &r), 0);
    EXPECT_EQ(MBM_RLstDelete(l), 0);
    // The list needs 24 bytes, so 23 is one too few. The memory may be reused because the list in
    // it was deleted.
    EXPECT_EQ(MBM_RLstCreateP(23, mem, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NO_MEMORY);
}

// The call is stored and not run when the table is built, so a failure is reported under the name
// of its own case.
struct BadCase {
    const char *what;
    std::function<RTS_I16()> call; /* the result code reported */
    RTS_I16 expected;
};

// Adapts create and get calls, which return a pointer and report through r, to the plain result
// code the table compares. It also checks that a failed call returns null.
RTS_I16 Res(const std::function<void *(RTS_I16 *)> &f)
{
    RTS_I16 r = 0;
    void *p = f(&r);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(p, nullptr);
    return r;
}

TEST_F(MbmTest, BadInputGivesClearResults)
{
    // Static, so the lambdas in the table can use it without a capture.
    alignas(8) static RTS_UI8 mem[256];
    // The results are written as numbers, which also pins the values of the error constants. The
    // sizes sit just below a limit: 55 is one less than the 56-byte pool header, and 71 is one
    // less than the header with one block of 8 + 8 bytes. For a message pool 100 bytes are too
    // few, as 72 + 24 + 8 is 104. The product 2^40 * 2^40 does not fit in 64 bits.
    const std::vector<BadCase> cases = {
        {"pool null memory", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateP(8, 256, nullptr, 0, r); }); }, 30117},
        {"pool size 0 (P)", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateP(0, 256, mem, 0, r); }); }, 30117},
        {"pool 55 bytes", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateP(8, 55, mem, 0, r); }); }, 30111},
        {"pool no block fits", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateP(8, 71, mem, 0, r); }); }, 30111},
        {"pool sign bit", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateP(8, 1ull << 63, mem, 0, r); }); }, 30120},
        {"pool 0 blocks", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateH(0, 8, 0, r); }); }, 30111},
        {"pool size 0 (H)", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateH(1, 0, 0, r); }); }, 30110},
        {"pool too large", [] { return Res([](RTS_I16 *r) { return MBM_PoolCreateH(1ull << 40, 1ull << 40, 0, r); }); }, 30103},
        {"get null pool", [] { return Res([](RTS_I16 *r) { return MBM_PoolGetBlock(nullptr, r); }); }, 30117},
        {"put null", [] { return static_cast<RTS_I16>(MBM_PoolPutBlock(nullptr)); }, 30117},
        {"delete null pool", [] { return static_cast<RTS_I16>(MBM_PoolDelete(nullptr)); }, 30117},
        {"65 priorities", [] { return Res([](RTS_I16 *r) { return MBM_XChgCreateH(0, 0, 65, 0, 0, 0, r); }); }, 30108},
        {"count and priorities", [] { return Res([](RTS_I16 *r) { return MBM_XChgCreateH(2, 8, 2, 0, 0, 0, r); }); }, 30149},
        {"neither", [] { return Res([](RTS_I16 *r) { return MBM_XChgCreateH(2, 0, 0, 0, 0, 0, r); }); }, 30149},
        {"P size and priorities", [] { return Res([](RTS_I16 *r) { return MBM_XChgCreateP(8, 2, 256, mem, 0, 0, 0, r); }); }, 30149},
        {"P null memory", [] { return Res([](RTS_I16 *r) { return MBM_XChgCreateP(8, 0, 256, nullptr, 0, 0, 0, r); }); }, 30117},
        {"P no message fits", [] { return Res([](RTS_I16 *r) { return MBM_XChgCreateP(8, 0, 100, mem, 0, 0, 0, r); }); }, 30111},
        {"receive null", [] { return Res([](RTS_I16 *r) { return MBM_MsgReceive(nullptr, nullptr, r); }); }, 30117},
        {"send null", [] { return static_cast<RTS_I16>(MBM_MsgSend(nullptr, 0, mem)); }, 30117},
        {"add ref null", [] { return static_cast<RTS_I16>(MBM_MsgAddRef(nullptr)); }, 30117},
        {"release null", [] { return static_cast<RTS_I16>(MBM_MsgReleaseEx(nullptr, nullptr)); }, 30117},
        {"clone null", [] { return Res([](RTS_I16 *r) { return MBM_MsgClone(nullptr, r); }); }, 30117},
        {"extend null", [] { return static_cast<RTS_I16>(MBM_XChgExtendH(nullptr, 1)); }, 30117},
        {"flat highest below lowest", [] { return Res([](RTS_I16 *r) { return MBM_FlatCreateH(10, 9, 4, 0, 0, 0, 0, r); }); }, 30116},
        {"flat no entries", [] { return Res([](RTS_I16 *r) { return MBM_FlatCreateH(0, 9, 0, 0, 0, 0, 0, r); }); }, 30119},
        {"flat P memory below size", [] { return Res([](RTS_I16 *r) { return MBM_FlatCreateP(0, 9, 9, 255, mem, 0, 0, 0, 0, r); }); }, 30103},
        {"flat P null", [] { return Res([](RTS_I16 *r) { return MBM_FlatCreateP(0, 9, 4, 256, nullptr, 0, 0, 0, 0, r); }); }, 30117},
        {"flat P sign bit entries", [] { return Res([](RTS_I16 *r) { return MBM_FlatCreateP(0, 9, 1ull << 63, 256, mem, 0, 0, 0, 0, r); }); }, 30119},
        {"ready list null memory", [] { return Res([](RTS_I16 *r) { return MBM_RLstCreateP(24, nullptr, r); }); }, 30117},
        {"ready list null", [] { return static_cast<RTS_I16>(MBM_RLstAddPrio(nullptr, 1)); }, 30117},
    };
    for (const BadCase &c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.what;

    /* Wrong kinds and ids outside the range on live objects. */
    RTS_I16 r = 0;
    MBM_HXCHG pool = MBM_XChgCreateH(1, 8, 0, 0, 0, 0, &r);
    MBM_HXCHG other = MBM_XChgCreateH(1, 8, 0, 0, 0, 0, &r);
    void *m = MBM_MsgReceive(pool, nullptr, &r);
    // Only the message's own pool accepts it back by a send. After the refusal the caller still
    // owns the message and releases it below.
    EXPECT_EQ(MBM_MsgSend(m, 0, other), MBM_ERR_HANDLE); /* a pool is no target */
    MBM_HXCHG queue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &r);
    EXPECT_EQ(MBM_XChgExtendH(queue, 1), MBM_ERR_HANDLE);
    MBM_MsgRelease(m);
    MBM_HFLAT l = MBM_FlatCreateH(10, 19, 10, 0, 0, 0, 0, &r);
    // Both ends of the range 10 to 19 are tested one step outside.
    EXPECT_EQ(MBM_FlatEnable(l, 9), MBM_ERR_ID_RANGE);
    EXPECT_EQ(MBM_FlatEnable(l, 20), MBM_ERR_ID_RANGE);
    EXPECT_EQ(MBM_FlatTest(l, 20, &r), 0);
    EXPECT_EQ(r, MBM_ERR_ID_RANGE);
    EXPECT_EQ(MBM_FlatDisable(l, 12, &r), nullptr);
    EXPECT_EQ(r, MBM_ERR_NOT_ENABLED);
    MBM_HFLAT all = MBM_FlatCreateH(0, 0xFFFFFFFFu, 2, 0, 0, 0, 0, &r);
    // This identifier lies inside the range, but as a signed value it is -1, the mark of an unused
    // entry, so it can never be stored.
    EXPECT_EQ(MBM_FlatEnable(all, 0xFFFFFFFFu), MBM_ERR_ID_RANGE);
    EXPECT_EQ(MBM_FlatEnable(all, 0xFFFFFFFEu), 0);
    EXPECT_EQ(MBM_FlatEnable(all, 1), 0);
    // Stored as a signed number 0xFFFFFFFE is -2, and a signed comparison would have put it before
    // 1.
    EXPECT_EQ(static_cast<mbm::FlatList *>(all)->aEntries[1].lId, static_cast<RTS_I32>(0xFFFFFFFEu)); /* unsigned order */
    for (void *p : {l, all})
        MBM_FlatDelete(p);
    for (void *p : {pool, other, queue})
        MBM_XChgDelete(p);
}

/* A callback of a pool's empty event takes a block from that very pool: no lock is held then. */
std::atomic<int> g_taken{0};
// Not atomic: it is set before the first block is taken, and so before an event of this pool can
// reach the callback.
MBM_HPOOL g_pool = nullptr;
// Written by both the test and the callback, which may run on different threads.
std::atomic<void *> g_block{nullptr};
RTS_UINTPTR TakeFromEmptiedPool(RTS_UI32, RTS_UI16, void *pData)
{
    // The event's data is the pool that ran empty. Taking a block below empties it again and posts
    // another event, and the check of g_taken keeps that one from starting a further round.
    if (pData == g_pool && g_taken == 0) {
        /* The event is posted: it can arrive before the test has stored the block it took. */
        for (int i = 0; i < 10000 && g_block.load() == nullptr; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Gives back the test's block first, since the pool has only one and the get below would
        // otherwise fail.
        MBM_PoolPutBlock(g_block.load());
        RTS_I16 r = 0;
        g_block = MBM_PoolGetBlock(g_pool, &r);
        // Becomes non-zero on failure too, so the test stops waiting and reports -1 instead of
        // timing out.
        g_taken = g_block.load() != nullptr ? 1 : -1;
    }
    return 0;
}

TEST_F(MbmTest, EmptyEventCallbackMayTakeFromThePool)
{
    g_taken = 0;
    g_block = nullptr;
    RTS_I16 r = 0;
    RTS_HANDLE hCb = CB_RegisterCallback(TakeFromEmptiedPool, CB_SPEC(8102, 0, CB_ANY_CLASS), &r);
    g_pool = MBM_PoolCreateH(1, 8, 8102, &r);
    // Empties the pool and so triggers the callback, which may put this block back as soon as it
    // is stored here.
    g_block = MBM_PoolGetBlock(g_pool, &r);
    ASSERT_TRUE(WaitFor([] { return g_taken != 0; }));
    EXPECT_EQ(g_taken, 1);
    // g_block now holds the block taken by the callback. It has to go back before the delete,
    // which would otherwise stay pending.
    MBM_PoolPutBlock(g_block.load());
    EXPECT_EQ(MBM_PoolDelete(g_pool), 0);
    CB_UnregisterCallback(hCb);
}

} // namespace
