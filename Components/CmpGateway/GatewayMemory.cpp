// Request records, reply records and reply buffers of the gateway server, recycled rather than
// freed: three age lists each for the records, one list of released buffers stamped with their
// release time, and the recycling step of the cycle that gives unused memory back.
#include "GatewayInternal.h"
#include "SysMem.h"
#include "SysTime.h"

#include <string.h>

namespace {

constexpr const char *kCmp = "CmpGateway";
// The three counts are positions in one cycle of g_gw.ulRecycleCount: released buffers are looked
// at on call 23, requests on call 47, replies on call 71, which also restarts the count. The reply
// count has to stay the largest, because the reset hangs on it.
constexpr RTS_UI32 kBufferFreeCount = 23;
constexpr RTS_UI32 kRequestAgeCount = 47;
constexpr RTS_UI32 kReplyAgeCount = 71;
constexpr RTS_UI32 kBufferIdleMs = 30000;

// Link names the member that chains the records, so one template serves requests (pNextFree) and
// replies (pNext). The popped record keeps its old link until its taker clears it.
template <typename T, T *T::*Link>
T *Pop(T *&head)
{
    T *p = head;
    if (p != nullptr)
        head = p->*Link;
    return p;
}

template <typename T, T *T::*Link>
void Push(T *&head, T *p)
{
    p->*Link = head;
    head = p;
}

/* The first record of the first non-empty age list. */
template <typename T, T *T::*Link>
T *TakeAged(T *(&lists)[GW_AGE_LISTS])
{
    // Younger lists are used up first, so records that go unused stay in the older lists and drift
    // towards being freed.
    for (T *&head : lists)
        if (T *p = Pop<T, Link>(head))
            return p;
    return nullptr;
}

/* Frees one record of the third list and moves one from the second to the third and one from the
   first to the second. */
template <typename T, T *T::*Link>
void Age(T *(&lists)[GW_AGE_LISTS])
{
    // Working from the oldest list back makes a record move one list per call. A lone record in
    // the first list is in the second after one call, in the third after two and freed by the
    // third; the opposite order would carry it through all of them at once.
    if (T *p = Pop<T, Link>(lists[2]))
        SysMemFreeData(kCmp, p);
    if (T *p = Pop<T, Link>(lists[1]))
        Push<T, Link>(lists[2], p);
    if (T *p = Pop<T, Link>(lists[0]))
        Push<T, Link>(lists[1], p);
}

template <typename T, T *T::*Link>
void FreeAll(T *(&lists)[GW_AGE_LISTS])
{
    for (T *&head : lists)
        while (T *p = Pop<T, Link>(head))
            SysMemFreeData(kCmp, p);
}

// The header lies directly in front of the data, so this holds only for pointers that DataOf
// handed out.
GW_REPLY_BUFFER *BufferOf(RTS_UI8 *pData) { return reinterpret_cast<GW_REPLY_BUFFER *>(pData) - 1; }
RTS_UI8 *DataOf(GW_REPLY_BUFFER *p) { return reinterpret_cast<RTS_UI8 *>(p + 1); }

// The buffer must be on the released list: its capacity is taken off the byte total, and a missing
// neighbour means that the head or tail itself has to move.
void Unlink(GW_REPLY_BUFFER *p)
{
    g_gw.ullFreeBufferBytes -= p->ulCapacity;
    (p->pPrev != nullptr ? p->pPrev->pNext : g_gw.pFreeBuffersHead) = p->pNext;
    (p->pNext != nullptr ? p->pNext->pPrev : g_gw.pFreeBuffersTail) = p->pPrev;
    p->pPrev = p->pNext = nullptr;
}

void FreeBuffer(GW_REPLY_BUFFER *p)
{
    p->ulMagic = GW_REPLY_BUFFER_FREED;
    SysMemFreeData(kCmp, p);
}

} // namespace

// Takes no lock itself; GwRecycleStep changes the same lists under the data lock, so the caller
// has to hold it.
GW_REQUEST *GwTakeRequest()
{
    GW_REQUEST *p = TakeAged<GW_REQUEST, &GW_REQUEST::pNextFree>(g_gw.apFreeRequests);
    if (p == nullptr) {
        p = static_cast<GW_REQUEST *>(GwAlloc(sizeof(GW_REQUEST)));
        if (p == nullptr)
            return nullptr;
    }
    memset(p, 0, sizeof(*p));
    p->ullHandle = GW_INVALID_ID;
    return p;
}

void GwReleaseRequest(GW_REQUEST *p)
{
    if (p == nullptr)
        return;
    // Comes first, while the record still has its data, reply and handle.
    GwRequestReleased(p);
    if (p->pData != nullptr)
        SysMemFreeData(kCmp, p->pData);
    p->pData = nullptr;
    GwReleaseReply(p->pReply);
    p->pReply = nullptr;
    Push<GW_REQUEST, &GW_REQUEST::pNextFree>(g_gw.apFreeRequests[0], p);
}

GW_REPLY *GwTakeReply()
{
    GW_REPLY *p = TakeAged<GW_REPLY, &GW_REPLY::pNext>(g_gw.apFreeReplies);
    if (p == nullptr) {
        p = static_cast<GW_REPLY *>(GwAlloc(sizeof(GW_REPLY)));
        if (p == nullptr)
            return nullptr;
    }
    memset(p, 0, sizeof(*p));
    return p;
}

void GwReleaseReply(GW_REPLY *p)
{
    if (p == nullptr)
        return;
    GwReleaseReplyBuffer(p->pData);
    p->pData = nullptr;
    Push<GW_REPLY, &GW_REPLY::pNext>(g_gw.apFreeReplies[0], p);
}

RTS_UI8 *GwGetReplyBuffer(RTS_UI32 ulSize)
{
    GW_REPLY_BUFFER *pBest = nullptr;
    // Computed in 64 bits so that doubling a large size cannot wrap. A request for 100 bytes
    // accepts capacities from 100 to 199 and prefers the smallest, so 120 wins over 150 and a
    // buffer of 200 is left for larger replies.
    const RTS_UI64 limit = 2ull * ulSize;
    for (GW_REPLY_BUFFER *p = g_gw.pFreeBuffersHead; p != nullptr; p = p->pNext) {
        if (p->ulCapacity == ulSize) {
            pBest = p;
            break;
        }
        if (p->ulCapacity > ulSize && p->ulCapacity < limit && (pBest == nullptr || p->ulCapacity < pBest->ulCapacity))
            pBest = p;
    }
    if (pBest != nullptr) {
        // A reused buffer keeps its own capacity, which may exceed the size asked for, and its old
        // contents.
        Unlink(pBest);
        return DataOf(pBest);
    }
    auto *p = static_cast<GW_REPLY_BUFFER *>(GwAlloc(sizeof(GW_REPLY_BUFFER) + ulSize));
    if (p == nullptr)
        return nullptr;
    memset(p, 0, sizeof(*p));
    p->ulMagic = GW_REPLY_BUFFER_MAGIC;
    p->ulCapacity = ulSize;
    return DataOf(p);
}

void GwReleaseReplyBuffer(RTS_UI8 *pData)
{
    if (pData == nullptr)
        return;
    GW_REPLY_BUFFER *p = BufferOf(pData);
    // A pointer without the magic in front of it is logged and left alone, neither listed nor
    // freed.
    if (p->ulMagic != GW_REPLY_BUFFER_MAGIC) {
        GW_ASSERT_LOG("Released reply buffer is not a reply buffer");
        return;
    }
    // Stamping and inserting at the head keeps the list in order of release, oldest at the tail,
    // which both loops of GwRecycleStep depend on.
    p->ulReleaseTime = SysTimeGetMs();
    g_gw.ullFreeBufferBytes += p->ulCapacity;
    p->pPrev = nullptr;
    p->pNext = g_gw.pFreeBuffersHead;
    (g_gw.pFreeBuffersHead != nullptr ? g_gw.pFreeBuffersHead->pPrev : g_gw.pFreeBuffersTail) = p;
    g_gw.pFreeBuffersHead = p;
}

RTS_UI32 GwReplyBufferCapacity(const RTS_UI8 *pData)
{
    const GW_REPLY_BUFFER *p = reinterpret_cast<const GW_REPLY_BUFFER *>(pData) - 1;
    return p->ulMagic == GW_REPLY_BUFFER_MAGIC ? p->ulCapacity : 0;
}

void GwRecycleStep()
{
    GwLockData();
    // Runs on every call, whatever the count, and gives up the longest released buffers until the
    // total is within the kept amount.
    while (g_gw.ullFreeBufferBytes > GW_KEPT_REPLY_BUFFER_BYTES && g_gw.pFreeBuffersTail != nullptr) {
        GW_REPLY_BUFFER *p = g_gw.pFreeBuffersTail;
        Unlink(p);
        FreeBuffer(p);
    }
    GwUnlockData();
    g_gw.ulRecycleCount++;
    if (g_gw.ulRecycleCount == kBufferFreeCount) {
        GwLockData();
        // The first buffer idle for 30 s or less ends the loop, since those nearer the head were
        // released later. The unsigned difference stays right when the millisecond clock wraps.
        for (GW_REPLY_BUFFER *p = g_gw.pFreeBuffersTail; p != nullptr && SysTimeGetMs() - p->ulReleaseTime > kBufferIdleMs;
             p = g_gw.pFreeBuffersTail) {
            Unlink(p);
            FreeBuffer(p);
        }
        GwUnlockData();
    } else if (g_gw.ulRecycleCount == kRequestAgeCount) {
        GwLockData();
        Age<GW_REQUEST, &GW_REQUEST::pNextFree>(g_gw.apFreeRequests);
        GwUnlockData();
    } else if (g_gw.ulRecycleCount >= kReplyAgeCount) {
        GwLockData();
        Age<GW_REPLY, &GW_REPLY::pNext>(g_gw.apFreeReplies);
        GwUnlockData();
        g_gw.ulRecycleCount = 0;
    }
}

// Reaches only what has been released; records and buffers still in use are not on these lists.
void GwFreeRecycled()
{
    FreeAll<GW_REQUEST, &GW_REQUEST::pNextFree>(g_gw.apFreeRequests);
    FreeAll<GW_REPLY, &GW_REPLY::pNext>(g_gw.apFreeReplies);
    while (GW_REPLY_BUFFER *p = g_gw.pFreeBuffersHead) {
        Unlink(p);
        FreeBuffer(p);
    }
}
