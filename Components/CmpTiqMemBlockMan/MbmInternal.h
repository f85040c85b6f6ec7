// Record layouts of the memory block manager's objects and the helpers its files share: results,
// the object lock, event posting after the lock is left, memory rounding and the lowest-set-bit table.
#pragma once

#include "CmpTiqMemBlockMan.h"
#include "ResultCodes.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mbm {

inline constexpr const char *kMemTag = "CmpTiqMemBlockMan";
inline constexpr RTS_UI64 kAllocatedBit = 0x8000000000000000ull;
inline constexpr RTS_UI64 kSignBit = 0x8000000000000000ull;
/* Largest block size of a pool and message size of a message pool: beyond them nothing can fit. */
inline constexpr RTS_UI64 kLargestBlock = 0x4000000000000000ull;
inline constexpr RTS_UI64 kLargestMessage = 0x4000000000000000ull;

/* The lock of an object, kept in the object itself (8 bytes), so that building an object in caller
   memory never allocates and taking a message costs no system call while nobody else waits: a
   binary lock on a futex word (0 free, 1 taken, 2 taken with waiters). Not recursive. */
struct alignas(8) ObjLock {
    std::atomic<RTS_UI32> state;
    RTS_UI32 pad;
};
static_assert(sizeof(ObjLock) == 8 && std::atomic<RTS_UI32>::is_always_lock_free);

/* A pool of fixed-size blocks; the initial blocks follow it. */
struct Pool {
    ObjLock lock;
    RTS_UI64 ulBlockSize; /* rounded to 8; kAllocatedBit when the manager allocated the record */
    void *pExtensions;    /* chunks of MBM_PoolExtendH, each beginning with a link word */
    void *pFree;          /* header of the first free block */
    RTS_UI64 ulFree;
    RTS_UI64 ulTotal;
    RTS_UI8 bDeletePending;
    RTS_UI8 pad;
    RTS_UI16 usEmptyEvent;
    RTS_UI32 pad2;
};
static_assert(sizeof(Pool) == 56);

/* The 8-byte header in front of a block's data: the next free block, or the owning pool. */
struct BlockHeader {
    void *pLink;
};
static_assert(sizeof(BlockHeader) == 8);

/* An exchange: a message pool (priorities 0) or a message queue (1..64 priorities). */
struct Exchange {
    ObjLock lock;
    RTS_UI16 usArriveEvent;
    RTS_UI16 usTakeEvent;
    RTS_UI16 usEmptyEvent;
    RTS_UI8 ucPriorities;
    RTS_UI8 pad;
    RTS_UI64 ulCount; /* queue: messages queued; pool: free messages */
    RTS_UI8 bAllocated;
    RTS_UI8 pad2[7];
    RTS_UI64 ulTotal; /* pool: messages in the pool */
};
static_assert(sizeof(Exchange) == 40);

struct MsgHeader;

struct PoolExchange {
    Exchange x;
    RTS_UI64 ulMsgSize; /* rounded to 8 */
    RTS_UI8 bDeletePending;
    RTS_UI8 pad[7];
    void *pExtensions;
    MsgHeader *pFree;
};
static_assert(sizeof(PoolExchange) == 72);

struct QueueEnds {
    MsgHeader *pHead;
    MsgHeader *pTail;
};

struct QueueExchange {
    Exchange x;
    RTS_UI8 ucGroups;
    RTS_UI8 aBits[MBM_MAX_PRIOS / 8];
    RTS_UI8 pad[7];
    QueueEnds aQueues[1]; /* ucPriorities of them */
};
static_assert(offsetof(QueueExchange, aQueues) == 56);

/* The 24-byte header in front of a message's data. */
struct MsgHeader {
    PoolExchange *pPool;
    MsgHeader *pNext;
    RTS_UI64 ulRefs; /* 0 while free; written under the pool's lock, read without it (RefsOf) */
};
static_assert(sizeof(MsgHeader) == 24);

struct FlatEntry {
    RTS_I32 lId;        /* -1 for an unused entry of a sorted list */
    RTS_UI32 pad;
    RTS_UI64 ulEnabled; /* enable count */
    MsgHeader *pMsg;
};
static_assert(sizeof(FlatEntry) == 24);

struct FlatList {
    ObjLock lockDirect;
    ObjLock lockSorted;
    RTS_UI32 ulLowest;
    RTS_UI32 ulHighest;
    RTS_UI64 ulEntries; /* kAllocatedBit when the manager allocated the list */
    RTS_UI64 ulUsed;
    RTS_UI16 usEnableEvent;
    RTS_UI16 usDisableEvent;
    RTS_UI16 usUpdateEvent;
    RTS_UI16 usReadEvent;
    FlatEntry aEntries[1];
};
static_assert(offsetof(FlatList, aEntries) == 48);

struct ReadyList {
    ObjLock lock;
    RTS_UI8 bAllocated;
    RTS_UI8 ucGroups;
    RTS_UI8 aBits[MBM_MAX_PRIOS / 8];
};
static_assert(sizeof(ReadyList) == 24);

inline void SetResult(RTS_I16 *pResult, RTS_UI16 code)
{
    if (pResult != nullptr)
        *pResult = static_cast<RTS_I16>(code);
}

inline RTS_UI64 RoundUp8(RTS_UI64 n) { return (n + 7u) & ~static_cast<RTS_UI64>(7u); }

/* Moves pMemory up to the next multiple of 8 and shrinks the length by the bytes skipped; false
   when nothing is left. */
bool AlignMemory(void *&pMemory, RTS_UI64 &ulLength);

inline void InitLock(ObjLock &l) { l.state.store(0, std::memory_order_relaxed); }
/* The waiting and waking halves, out of line: a lock nobody else holds costs one atomic each way. */
void LockContended(ObjLock &l, RTS_UI32 c);
void WakeWaiter(ObjLock &l);
inline void Lock(ObjLock &l)
{
    RTS_UI32 c = 0;
    if (!l.state.compare_exchange_strong(c, 1, std::memory_order_acquire))
        LockContended(l, c);
}
inline void Unlock(ObjLock &l)
{
    if (l.state.exchange(0, std::memory_order_release) == 2)
        WakeWaiter(l);
}

/* Memory of the H forms. */
void *Alloc(RTS_UI64 ulSize);
void Free(void *p);

/* Extension chunks: a link word, then n items of stride bytes. AllocChunk answers the first item
   (null when the size overflows or memory runs out); AddChunk puts its chunk on an extension list;
   FreeChunks frees a list and empties it. */
RTS_UI8 *AllocChunk(RTS_UI64 n, RTS_UI64 stride);
inline void *ChunkOf(RTS_UI8 *pItems) { return pItems - sizeof(void *); }
inline void AddChunk(void *&pList, RTS_UI8 *pItems)
{
    *static_cast<void **>(ChunkOf(pItems)) = pList;
    pList = ChunkOf(pItems);
}
void FreeChunks(void *&pList);

/* Posts a callback-library event (0 = none) for the object; call after the object's lock is left. */
void PostEventTo(RTS_UI16 usEvent, void *pObject);
inline void PostEvent(RTS_UI16 usEvent, void *pObject)
{
    if (usEvent != 0)
        PostEventTo(usEvent, pObject);
}

/* Index of the lowest set bit of a byte (0 for 0). */
inline constexpr std::array<RTS_UI8, 256> kLowestBit = [] {
    std::array<RTS_UI8, 256> t{};
    for (int v = 1; v < 256; v++) {
        int b = 0;
        while (((v >> b) & 1) == 0)
            b++;
        t[v] = static_cast<RTS_UI8>(b);
    }
    return t;
}();

/* A set of 64 priorities: a group byte (bit g: some priority of 8g..8g+7) over eight bytes. */
inline void PrioSet(RTS_UI8 &groups, RTS_UI8 *bits, unsigned prio)
{
    bits[prio >> 3] |= static_cast<RTS_UI8>(1u << (prio & 7u));
    groups |= static_cast<RTS_UI8>(1u << (prio >> 3));
}
inline void PrioClear(RTS_UI8 &groups, RTS_UI8 *bits, unsigned prio)
{
    bits[prio >> 3] &= static_cast<RTS_UI8>(~(1u << (prio & 7u)));
    if (bits[prio >> 3] == 0)
        groups &= static_cast<RTS_UI8>(~(1u << (prio >> 3)));
}
inline bool PrioIsSet(const RTS_UI8 *bits, unsigned prio) { return (bits[prio >> 3] >> (prio & 7u)) & 1u; }
/* The lowest set priority; only when groups is not 0. */
inline unsigned PrioLowest(RTS_UI8 groups, const RTS_UI8 *bits)
{
    const unsigned g = kLowestBit[groups];
    return (g << 3) + kLowestBit[bits[g]];
}

/* Messages: handle <-> header. */
inline MsgHeader *MsgOf(MBM_HMSG h) { return reinterpret_cast<MsgHeader *>(static_cast<RTS_UI8 *>(h) - sizeof(MsgHeader)); }
inline MBM_HMSG HandleOf(MsgHeader *m) { return reinterpret_cast<RTS_UI8 *>(m) + sizeof(MsgHeader); }

/* The reference count read without the pool's lock: a snapshot, as one read under it would be. */
inline RTS_UI64 RefsOf(const MsgHeader *m) { return __atomic_load_n(&m->ulRefs, __ATOMIC_ACQUIRE); }
inline void SetRefs(MsgHeader *m, RTS_UI64 n) { __atomic_store_n(&m->ulRefs, n, __ATOMIC_RELEASE); }

/* Reference handling shared with the flat lists: adds one reference under the pool's lock. */
RTS_UI16 MsgAddRef(MsgHeader *m);
/* Drops one reference; at 0 the message returns to its pool (completing a pending delete). */
RTS_UI16 MsgRelease(MsgHeader *m);

} // namespace mbm
