// Records shared by the files of the CAN layer 2: nets, handles, receivers and their helpers.
#pragma once

#include "CmpTiqCanL2.h"
#include "CmpTiqMemBlockMan.h"

#include <atomic>
#include <mutex>

namespace cl2 {

struct Receiver;

/* Handle record; its first byte is the net id. 40 bytes, so that a P open needs 40 bytes of it. */
struct Handle {
    RTS_UI8 byNet;
    RTS_UI8 bAllocated;
    RTS_UI8 bFd;
    RTS_UI8 abyPad[5];
    RTS_UI64 ulTxMessages;
    MBM_HXCHG hPool;
    Receiver *pReceivers;
    Handle *pNext; /* net's list of handles with receivers while open, closed-handles list after */
};
static_assert(sizeof(Handle) == 40);

struct IdEvent {
    RTS_UI16 usEvent;
    RTS_UI16 usRefs;
};

constexpr unsigned kIds = 2048;
constexpr unsigned kBitmapWords = kIds / 32;

struct Bitmap {
    std::atomic<RTS_UI32> a[kBitmapWords];
    bool Test(RTS_UI32 id) const { return (a[(id & 0x7FF) >> 5].load(std::memory_order_relaxed) >> (id & 31)) & 1u; }
    void Set(RTS_UI32 id) { a[(id & 0x7FF) >> 5].fetch_or(1u << (id & 31), std::memory_order_relaxed); }
    void Clear(RTS_UI32 id) { a[(id & 0x7FF) >> 5].fetch_and(~(1u << (id & 31)), std::memory_order_relaxed); }
    void ClearAll()
    {
        for (auto &w : a)
            w.store(0, std::memory_order_relaxed);
    }
};

struct Net {
    std::recursive_mutex netLock;
    std::mutex rxLock;
    RTS_UI64 ulOpen = 0;
    RTS_UI8 byNet = 0;
    RTS_UI8 bFdPool = 0;
    RTS_UI16 usBaud = 0;
    RTS_UI16 usDataBaud = 0;
    CL2DriverCommands cmds{};
    CL2_PF_FDINIT pfFdInit = nullptr;
    MBM_HXCHG hTxQueue = nullptr;
    MBM_HXCHG hRxQueue = nullptr;
    MBM_HXCHG hPool = nullptr;
    std::atomic<RTS_UI64> ulPoolMessages{0};
    Handle *pRxHandles = nullptr;
    Handle *pClosed = nullptr;
    CL2NetStatus status{};
    IdEvent *pIdEvents = nullptr;
    std::atomic<RTS_UI64> ulIdEvents{0};
    Bitmap echo{};
    Bitmap recv{};
    std::atomic<RTS_UI64> ulReceivers{0};
    RTS_UI8 byCiA = 0;
    RTS_UI8 bCiAEnabled = 0;
    RTS_UI8 bSync = 0;
};

/* The 264-byte block of area and array receivers: a word pair or the array lock, and a bitmap. */
struct Block {
    std::mutex lock;
    RTS_UI32 ulValue = 0;
    RTS_UI32 ulMask = 0;
    bool bAreaSet = false;
    Bitmap ids{};
};

enum Kind : RTS_UI8 { kMaskQueued = 1, kSingleNewest = 2, kSingleQueued = 3, kArea = 4, kMaskNewest = 5, kArray = 6 };

struct Receiver {
    Handle *pHandle = nullptr;
    Receiver *pNext = nullptr;
    RTS_UI8 byTag = 0;
    RTS_UI8 byKind = 0;
    RTS_UI16 usEvent = 0;
    std::atomic<RTS_UI64> ulLost{0};
    RTS_UI32 ulValue = 0;
    RTS_UI32 ulMask = 0;
    MBM_HXCHG hQueue = nullptr;      /* kinds 1, 3, 4 */
    CL2Message *pNewest = nullptr;   /* kinds 2, 5 */
    Block *pBlock = nullptr;         /* kinds 4, 6 */
    CL2ArrayEntry *pEntries = nullptr;
    RTS_UI64 ulCounter = 0;          /* kinds 2, 5: new-message counter; kind 6: entries */
    RTS_UI64 ulFilled = 0;           /* kind 6 */
    bool bNewestFirst = false;       /* kind 4 */
};

/* Table of registered nets; null = not registered. */
extern Net *g_nets[CL2_MAX_NETS];
extern bool g_bPersistentBaudrate;

inline void SetResult(RTS_I16 *p, RTS_UI16 code)
{
    if (p != nullptr)
        *p = static_cast<RTS_I16>(code);
}
/* Releases every message of a queue. */
inline void EmptyQueue(MBM_HXCHG hQueue)
{
    while (void *m = MBM_MsgReceive(hQueue, nullptr, nullptr))
        MBM_MsgRelease(m);
}
inline Net *NetOf(RTS_UI8 byNet) { return byNet < CL2_MAX_NETS ? g_nets[byNet] : nullptr; }
inline Net *NetOfHandle(CL2_HANDLE h) { return h != nullptr ? NetOf(*static_cast<RTS_UI8 *>(h)) : nullptr; }

/* Transmit pump with a writer's message or, with null, for queued ones. */
RTS_UI16 Pump(Net *n, CL2Message *pMsg);
/* Puts a message on the receive queue, posting its identifier event. */
RTS_UI16 QueueReceived(Net *n, CL2Message *pMsg);
/* Grows the net's message pool by half when fewer than a quarter of its messages are free. */
void GrowPool(Net *n);
/* Distributes the receive queue to the receivers (or only drains it). */
void Distribute(Net *n, bool bDrain);
/* Deletes every receiver of a handle (the handle is being closed). */
void DeleteReceiversOf(Net *n, Handle *h);
/* Releases closed handles whose messages are all back. Caller holds the receiver lock. */
void ReleaseClosedHandles(Net *n);
/* The net goes: closed handles are freed, and the pools of those with messages still out go when
   the last message comes back. Caller holds the receiver lock. */
void DisposeClosedHandles(Net *n);

} // namespace cl2
