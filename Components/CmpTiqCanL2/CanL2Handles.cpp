// Application side of the CAN layer 2: opening and closing handles, messages, writing, the SYNC
// service, diagnosis and the CiA state.
#include "CanL2Internal.h"
#include "CmpSettings.h"

#include <cstdio>
#include <cstring>

namespace cl2 {

// When set, CheckBaud stores each non-zero rate asked for in an open as the net's default for
// later opens with rate 0.
bool g_bPersistentBaudrate = false;

namespace {

constexpr RTS_UI64 kSlot = 24;
const char kSection[] = "CmpTiqCanL2";

// Net 2 gives "Net.2.DefaultBaudrate". The longest key, for net 255, has 23 characters and fits
// the buffer with its end mark.
void BaudKey(char (&key)[41], RTS_UI8 byNet) { snprintf(key, sizeof(key), "%s.%d.%s", "Net", byNet, "DefaultBaudrate"); }

// Compares the free messages with the pool's capacity, so ulTxMessages must be the exact capacity;
// with a wrong value a closed handle would never be released or go too early. A handle without a
// pool has nothing out.
bool PoolAllBack(const Handle *h)
{
    return h->hPool == nullptr || MBM_XChgMsgLeft(h->hPool, nullptr) == h->ulTxMessages;
}

// A handle built in the caller's memory has bAllocated 0 and only loses its pool; the memory
// itself stays with the caller.
void DisposeHandle(Handle *h)
{
    if (h->hPool != nullptr)
        MBM_XChgDelete2(h->hPool, 1);
    h->hPool = nullptr;
    if (h->bAllocated)
        delete h;
}

/* Checks the net of an open and releases closed handles whose messages are all back. */
RTS_UI16 OpenCommon(RTS_UI8 byNet, Net *&n)
{
    if (byNet >= CL2_MAX_NETS)
        return CL2_ERR_NET_ID;
    n = NetOf(byNet);
    if (n == nullptr)
        return CL2_ERR_NET;
    {
        // Messages can come back long after their handle was closed, so each open uses the
        // occasion to free such handles. The closed list is guarded by rxLock.
        std::lock_guard<std::mutex> g(n->rxLock);
        ReleaseClosedHandles(n);
    }
    if (n->cmds.pfInit == nullptr)
        return CL2_ERR_NET;
    return CL2_OK;
}

/* Baud-rate rules of an open; b is replaced by the rate to start with. */
RTS_UI16 CheckBaud(Net *n, RTS_UI16 &b)
{
    char key[41];
    BaudKey(key, n->byNet);
    if (b != 0 && g_bPersistentBaudrate)
        SettgSetIntValue(kSection, key, b, 10);
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    // Only a stopped net opened with rate 0 takes the stored default. A missing setting reads as
    // 0, and values outside 1 to 65535 are turned into 0, which ends below as CL2_ERR_BAUDRATE.
    if (b == 0 && n->usBaud == 0) {
        RTS_I32 v = 0;
        SettgGetIntValue(kSection, key, &v, 0, 0);
        b = v > 0 && v <= 0xFFFF ? static_cast<RTS_UI16>(v) : 0;
    }
    // A running net keeps its rate: at 500, an open with 0 or 500 joins it and one with 250 is
    // refused.
    if (n->usBaud != 0)
        return b == 0 || b == n->usBaud ? CL2_OK : CL2_ERR_BAUDRATE;
    return b != 0 ? CL2_OK : CL2_ERR_BAUDRATE;
}

/* Starts the net when it is not running and counts the open. */
RTS_UI16 StartNet(Net *n, RTS_UI16 b)
{
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    // usBaud 0 means stopped, so only an open that finds the net stopped calls pfInit. If that
    // fails, usBaud stays 0 and ulOpen is not raised, and the next open tries again.
    if (n->usBaud == 0) {
        const RTS_UI16 r = n->cmds.pfInit(n->byNet, b);
        if (r == 2)
            return CL2_ERR_BAUDRATE;
        if (r != 0)
            return CL2_ERR_NET;
        n->usBaud = b;
        n->usDataBaud = 0;
    }
    n->ulOpen++;
    return CL2_OK;
}

// Takes over h: on failure the handle and its pool are disposed of here, so the callers return the
// result directly and must not free h. usBaud may be replaced by the stored default on the way.
CL2_HANDLE Open(RTS_UI8 byNet, RTS_UI16 usBaud, Handle *h, RTS_I16 *pResult)
{
    Net *n = nullptr;
    RTS_UI16 r = OpenCommon(byNet, n);
    if (r == CL2_OK)
        r = CheckBaud(n, usBaud);
    if (r == CL2_OK)
        r = StartNet(n, usBaud);
    if (r != CL2_OK) {
        DisposeHandle(h);
        SetResult(pResult, r);
        return nullptr;
    }
    SetResult(pResult, CL2_OK);
    return h;
}

// T{} is null for pointers and 0 for numbers, so one helper ends calls of different return types.
template <typename T> T NullResult(RTS_I16 *pResult, RTS_UI16 code)
{
    SetResult(pResult, code);
    return T{};
}

/* Diagnosis reads: the net of a handle under its lock, or the error. */
template <typename F> auto ReadNet(CL2_HANDLE h, RTS_I16 *pResult, F f) -> decltype(f(*static_cast<Net *>(nullptr)))
{
    using R = decltype(f(*static_cast<Net *>(nullptr)));
    if (h == nullptr)
        return NullResult<R>(pResult, CL2_ERR_HANDLE);
    Net *n = NetOfHandle(h);
    if (n == nullptr)
        return NullResult<R>(pResult, CL2_ERR_NET);
    // Held for the whole run of f, so fields changed under netLock, such as usBaud, do not change
    // between two reads in f. The mutex is recursive, so f may call code that locks it again.
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    SetResult(pResult, CL2_OK);
    return f(*n);
}

/* Queue and pool reads: 10249 for a null handle. */
template <typename F> RTS_UI64 ReadQueue(CL2_HANDLE h, RTS_I16 *pResult, F f)
{
    if (h == nullptr)
        return NullResult<RTS_UI64>(pResult, CL2_ERR_NULL_HANDLE);
    // netLock is not taken here; the numbers are a snapshot that can be outdated as soon as the
    // call returns.
    Net *n = NetOfHandle(h);
    if (n == nullptr)
        return NullResult<RTS_UI64>(pResult, CL2_ERR_NET);
    SetResult(pResult, CL2_OK);
    return f(*n, *static_cast<Handle *>(h));
}

/* Error indication of the CiA state from the status: 1 bus off, 4 warning, 0 none. */
RTS_UI8 CiAError(const CL2NetStatus &s)
{
    // Bus off is tested first and wins over the warning, also with high error counters.
    if (CL2StatusGet(s.byBusState) == 5)
        return 1;
    // A counter of 96 is still no warning, 97 is one.
    if (CL2StatusGet(s.byBusState) == 3 || CL2StatusGet(s.ulRxErrCounter) > 96 || CL2StatusGet(s.ulTxErrCounter) > 96)
        return 4;
    return 0;
}

/* The state v with the error part of the bus status applied; s is the state stored before: with no
   error its bus-off or warning indication is cleared, with an error the error replaces v's low part. */
RTS_UI8 CiAApplyBus(const Net &n, RTS_UI8 s, RTS_UI8 v)
{
    // With bus state 0 the state is passed through, including an error part it may still carry.
    if (CL2StatusGet(n.status.byBusState) == 0)
        return v;
    const RTS_UI8 e = CiAError(n.status);
    // The indication is looked for in s but cleared in v: s 0x54 and v 0x54 without an error give
    // 0x50.
    if (e == 0 && ((s & 0x0F) == 1 || (s & 0x0F) == 4))
        return v & 0xF0;
    // The low half of v is replaced, not added to: v 0x54 with bus off gives 0x51.
    if (e != 0)
        return static_cast<RTS_UI8>(e + (v & 0xF0));
    return v;
}

/* The net of an application call: nullCode for a null handle, 10210 for an unregistered net. */
RTS_UI16 NetOfCall(CL2_HANDLE h, RTS_UI16 nullCode, Net *&n)
{
    n = nullptr;
    if (h == nullptr)
        return nullCode;
    n = NetOfHandle(h);
    return n != nullptr ? CL2_OK : CL2_ERR_NET;
}

RTS_UI8 MessageFlag(CL2Message *m, RTS_I16 *pResult, RTS_UI32 bit)
{
    if (m == nullptr)
        return NullResult<RTS_UI8>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    return (m->ulId & bit) != 0 ? 1 : 0;
}

RTS_UI8 FdFlag(CL2Message *m, RTS_I16 *pResult, RTS_UI8 bit)
{
    // FD messages keep their payload in abyFdData, which leaves the first byte of abyData for
    // these flags. In a classic message that byte is payload, so it is refused.
    if (m == nullptr || m->byFd == 0)
        return NullResult<RTS_UI8>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    return (m->abyData[0] & bit) != 0 ? 1 : 0;
}

} // namespace

// The caller must hold rxLock, because the list is changed. Handles with messages still out stay
// in the list for a later try.
void ReleaseClosedHandles(Net *n)
{
    // pp points at the link that leads to the current handle, so the first entry is unlinked in
    // the same way as the others. The link is moved on before the handle is disposed of, since
    // h->pNext is gone afterwards.
    Handle **pp = &n->pClosed;
    while (*pp != nullptr) {
        Handle *h = *pp;
        if (PoolAllBack(h)) {
            *pp = h->pNext;
            DisposeHandle(h);
        } else {
            pp = &h->pNext;
        }
    }
}

// Used when the net goes away, so no handle can wait any longer: those with all messages back are
// released normally, the others are detached from their pools. The caller holds rxLock.
void DisposeClosedHandles(Net *n)
{
    ReleaseClosedHandles(n);
    while (Handle *h = n->pClosed) {
        n->pClosed = h->pNext;
        /* Messages still out: their pool goes when the last of them comes back. */
        if (h->hPool != nullptr)
            MBM_XChgDelete2(h->hPool, 0);
        h->hPool = nullptr;
        if (h->bAllocated)
            delete h;
    }
}

} // namespace cl2

using namespace cl2;

extern "C" {

// Handle plus pool bookkeeping and messages; the net number plays no part. The bytes
// CL2_DriverOpenP may skip for alignment are not included.
RTS_UI64 CL2_DriverGetSize(RTS_UI8, RTS_UI8, RTS_UI64 ulTxMessages, RTS_I16 *pResult)
{
    SetResult(pResult, CL2_OK);
    return sizeof(Handle) + MBM_XChgGetSize(ulTxMessages, kSlot, 0);
}

CL2_HANDLE CL2_DriverOpenH(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16, RTS_UI64 ulTxMessages, RTS_I16 *pResult)
{
    if (byNet >= CL2_MAX_NETS)
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NET_ID);
    if (NetOf(byNet) == nullptr)
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NET);
    auto *h = new (std::nothrow) Handle{};
    if (h == nullptr)
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NO_MEMORY);
    h->byNet = byNet;
    h->bAllocated = 1;
    // 0 messages is allowed and gives a handle without a pool. It can be used for reading, but
    // CL2_CreateMessage answers MBM_ERR_NO_MESSAGE.
    if (ulTxMessages != 0) {
        RTS_I16 code = 0;
        h->hPool = MBM_XChgCreateH(ulTxMessages, kSlot, 0, 0, 0, 0, &code);
        if (h->hPool == nullptr) {
            delete h;
            return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NO_MEMORY);
        }
        h->ulTxMessages = ulTxMessages;
    }
    return Open(byNet, usBaud, h, pResult);
}

CL2_HANDLE CL2_DriverOpenP(RTS_UI8 byNet, RTS_UI16 usBaud, RTS_UI16, RTS_UI64 ulMemLength, void *pMemory,
                           RTS_I16 *pResult)
{
    if (pMemory == nullptr)
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NULL_HANDLE);
    if (byNet >= CL2_MAX_NETS)
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NET_ID);
    if (NetOf(byNet) == nullptr)
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NET);
    auto addr = reinterpret_cast<RTS_UINTPTR>(pMemory);
    // Bytes up to the next 8-byte boundary: an address ending in 3 gives 5. The outer mask turns
    // the 8 of an aligned address into 0.
    const RTS_UINTPTR skip = (8 - (addr & 7)) & 7;
    /* The handle and an empty pool's bookkeeping: the size for no message is the least accepted. */
    if (ulMemLength < skip + CL2_DriverGetSize(byNet, 0, 0, nullptr))
        return NullResult<CL2_HANDLE>(pResult, CL2_ERR_NO_MEMORY);
    // Built in place, without allocation; bAllocated is not set, which keeps DisposeHandle from
    // deleting the caller's memory.
    auto *h = new (reinterpret_cast<void *>(addr + skip)) Handle{};
    h->byNet = byNet;
    // Cannot wrap below 0, because the test above made sure of at least skip and the handle's
    // size.
    const RTS_UI64 rest = ulMemLength - skip - sizeof(Handle);
    // With too little room for one message the open still succeeds, with a handle that has no
    // pool.
    if (rest >= MBM_XChgGetSize(1, kSlot, 0)) {
        RTS_I16 code = 0;
        // The pool starts right behind the handle and takes as many messages as fit. Their number
        // is known only afterwards, so it is read back while all of them are still free;
        // PoolAllBack depends on it.
        h->hPool = MBM_XChgCreateP(kSlot, 0, rest, h + 1, 0, 0, 0, &code);
        if (h->hPool != nullptr)
            h->ulTxMessages = MBM_XChgMsgLeft(h->hPool, nullptr);
    }
    return Open(byNet, usBaud, h, pResult);
}

RTS_UI64 CL2_FdDriverGetSize(RTS_UI8, RTS_UI8, RTS_UI64, RTS_I16 *pResult) { return NullResult<RTS_UI64>(pResult, CL2_ERR_FD); }
CL2_HANDLE CL2_FdDriverOpenH(RTS_UI8, RTS_UI16, RTS_UI16, RTS_UI64, RTS_I16 *pResult)
{
    return NullResult<CL2_HANDLE>(pResult, CL2_ERR_FD);
}
CL2_HANDLE CL2_FdDriverOpenP(RTS_UI8, RTS_UI16, RTS_UI16, RTS_UI64, void *, RTS_I16 *pResult)
{
    return NullResult<CL2_HANDLE>(pResult, CL2_ERR_FD);
}

// The last close stops the driver and the net; each close then removes the handle's receivers and
// puts the handle on the closed list.
RTS_UI16 CL2_DriverClose(CL2_HANDLE hHandle)
{
    Net *n = nullptr;
    if (const RTS_UI16 code = NetOfCall(hHandle, CL2_ERR_NULL_HANDLE, n))
        return code;
    bool bLast = false;
    {
        std::lock_guard<std::recursive_mutex> g(n->netLock);
        // The test for > 0 keeps the unsigned counter from wrapping. The decision is made under
        // the lock, so only one of two closes running at once sees the count reach 0.
        if (n->ulOpen > 0 && --n->ulOpen == 0)
            bLast = true;
    }
    if (bLast) {
        // The driver is stopped before the queue is emptied. Emptying returns unsent messages to
        // their handles' pools, which lets closed handles go.
        if (n->cmds.pfDispose != nullptr)
            n->cmds.pfDispose(n->byNet);
        EmptyQueue(n->hTxQueue);
        Distribute(n, true);
        std::lock_guard<std::recursive_mutex> g(n->netLock);
        // Marks the net as stopped: the next open calls pfInit again and may choose another rate.
        n->usBaud = 0;
    }
    auto *h = static_cast<Handle *>(hHandle);
    // Must come before the handle enters the closed list, since the release below may free it at
    // once.
    DeleteReceiversOf(n, h);
    std::lock_guard<std::mutex> g(n->rxLock);
    // The handle is not freed directly, because its messages may still be with the driver or the
    // application, and their pool has to exist until they are back.
    h->pNext = n->pClosed;
    n->pClosed = h;
    ReleaseClosedHandles(n);
    return CL2_OK;
}

CL2Message *CL2_CreateMessage(CL2_HANDLE hHandle, RTS_UI32 ulId, RTS_UI8 byLength, RTS_UI8 byRtr, RTS_UI8 by29Bit,
                              RTS_I16 *pResult)
{
    auto *h = static_cast<Handle *>(hHandle);
    if (h == nullptr)
        return NullResult<CL2Message *>(pResult, CL2_ERR_HANDLE);
    // A handle opened without messages ends like one whose messages are all in use, with the same
    // code.
    if (h->hPool == nullptr)
        return NullResult<CL2Message *>(pResult, MBM_ERR_NO_MESSAGE);
    auto *m = static_cast<CL2Message *>(MBM_MsgReceive(h->hPool, nullptr, pResult));
    if (m == nullptr) {
        SetResult(pResult, MBM_ERR_NO_MESSAGE);
        return nullptr;
    }
    // An ID that is too large is cut and not refused: 0x801 with by29Bit 0 becomes 0x001. The
    // flags share the word with the ID.
    m->ulId = (ulId & (by29Bit ? CL2_ID_MASK_29 : CL2_ID_MASK_11)) | (byRtr ? CL2_ID_RTR : 0u) |
              (by29Bit ? CL2_ID_29BIT : 0u);
    // Keeps the low four bits and so starts with priority 0, which CL2_Write sets later. A length
    // of 24 (0x18) becomes 8.
    m->byLength = byLength & 0x0F;
    m->byNetId = h->byNet;
    SetResult(pResult, CL2_OK);
    return m;
}

CL2Message *CL2_CreateFdMessage(CL2_HANDLE hHandle, RTS_UI32, RTS_UI8, RTS_UI8, RTS_UI8, RTS_I16 *pResult)
{
    /* FD handles cannot be opened, so every handle is a classic one. */
    (void)hHandle;
    return NullResult<CL2Message *>(pResult, CL2_ERR_HANDLE);
}

RTS_UI16 CL2_FreeMessage(CL2Message *pMsg) { return pMsg == nullptr ? CL2_ERR_MESSAGE : MBM_MsgRelease(pMsg); }

CL2Message *CL2_CloneMessage(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<CL2Message *>(pResult, CL2_ERR_MESSAGE);
    return static_cast<CL2Message *>(MBM_MsgClone(pMsg, pResult));
}

RTS_UI8 *CL2_GetMessageDataPointer(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<RTS_UI8 *>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    // Points into the message, so it is valid only while the caller holds the message.
    return pMsg->byFd ? pMsg->abyFdData : pMsg->abyData;
}
RTS_UI8 *CL2_GetMessageDataPointer2(CL2Message *pMsg, RTS_I16 *pResult) { return CL2_GetMessageDataPointer(pMsg, pResult); }

RTS_UI32 CL2_GetMessageId(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<RTS_UI32>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    // Strips the RTR, 29-bit and transmit marks stored in the same word.
    return pMsg->ulId & CL2_ID_MASK_29;
}
RTS_UI8 CL2_GetMessageLength(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<RTS_UI8>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    return pMsg->byFd ? pMsg->byFdLength : pMsg->byLength & 0x0F;
}
RTS_UI32 CL2_GetTimeStamp(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<RTS_UI32>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    return pMsg->ulTimeStamp;
}
RTS_UI8 CL2_IsFdMessage(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<RTS_UI8>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    return pMsg->byFd ? 1 : 0;
}
RTS_UI8 CL2_IsBitrateSwitchingBitEnabled(CL2Message *pMsg, RTS_I16 *pResult) { return FdFlag(pMsg, pResult, 1); }
RTS_UI8 CL2_IsErrorStateIndicatorBitEnabled(CL2Message *pMsg, RTS_I16 *pResult) { return FdFlag(pMsg, pResult, 2); }
RTS_UI8 CL2_Is29BitIdMessage(CL2Message *pMsg, RTS_I16 *pResult) { return MessageFlag(pMsg, pResult, CL2_ID_29BIT); }
RTS_UI8 CL2_IsRTRMessage(CL2Message *pMsg, RTS_I16 *pResult) { return MessageFlag(pMsg, pResult, CL2_ID_RTR); }
RTS_UI8 CL2_IsTransmitMessage(CL2Message *pMsg, RTS_I16 *pResult) { return MessageFlag(pMsg, pResult, CL2_ID_TRANSMIT); }
RTS_UI8 CL2_GetNetId(CL2Message *pMsg, RTS_I16 *pResult)
{
    if (pMsg == nullptr)
        return NullResult<RTS_UI8>(pResult, CL2_ERR_MESSAGE);
    SetResult(pResult, CL2_OK);
    return pMsg->byNetId;
}

RTS_UI16 CL2_Write(CL2_HANDLE hHandle, CL2Message *pMsg, RTS_UI8 byPrio, RTS_UI8)
{
    Net *n = nullptr;
    if (const RTS_UI16 code = NetOfCall(hHandle, CL2_ERR_HANDLE, n))
        return code;
    if (byPrio > 7)
        return CL2_ERR_PRIORITY;
    if (pMsg == nullptr)
        return CL2_ERR_MESSAGE;
    // 0x8F keeps the length and bit 7 and clears the old priority: 0x28 written with priority 3
    // becomes 0x38. Pump and QueuePriority read the priority from there.
    pMsg->byLength = static_cast<RTS_UI8>((pMsg->byLength & 0x8F) | (byPrio << 4));
    // After this call pMsg must not be touched here, because the driver may have sent and released
    // it already.
    const RTS_UI16 r = Pump(n, pMsg);
    const auto *h = static_cast<Handle *>(hHandle);
    // Writing also hands on received frames once enough have piled up: a handle with 40 transmit
    // messages does so from 10 waiting frames on. The second test is for handles with 0 messages,
    // where 0 >= 0 would hold for an empty queue.
    if (MBM_XChgMsgLeft(n->hRxQueue, nullptr) * 4 >= h->ulTxMessages && MBM_XChgMsgLeft(n->hRxQueue, nullptr) != 0)
        Distribute(n, false);
    return r;
}

RTS_UI8 CL2_IsSendingActive(CL2_HANDLE hHandle, RTS_I16 *pResult)
{
    // Looks at the queue only; a message the driver has already taken does not count.
    return ReadNet(hHandle, pResult, [](Net &n) -> RTS_UI8 { return MBM_XChgMsgLeft(n.hTxQueue, nullptr) != 0 ? 1 : 0; });
}

RTS_UI16 CL2_EnableSyncService(CL2_HANDLE hHandle, RTS_UI32 ulSyncId, RTS_UI8, RTS_UI8, RTS_UI32 ulCycle, RTS_UI32,
                               RTS_UI32)
{
    if (hHandle == nullptr)
        return CL2_ERR_HANDLE;
    Net *n = NetOfHandle(hHandle);
    // The service belongs to the net, so a second enable is refused even from another handle. The
    // three functions are tested here once, and CL2_DisableSyncService relies on that.
    if (n == nullptr || n->bSync || n->cmds.pfGetInfo == nullptr || n->cmds.pfSetCycle == nullptr ||
        n->cmds.pfSetCyclicMsg == nullptr)
        return CL2_ERR_NET;
    RTS_UI8 info[5] = {};
    // info starts as zeros, so a driver that reports success without filling it is refused as
    // well.
    if (n->cmds.pfGetInfo(n->byNet, info) != 0 || (info[0] & 6) == 0 || info[1] == 0)
        return CL2_ERR_NET;
    // From here on the cycle is set in the driver, so each later failure has to set it back to 0
    // before returning.
    if (n->cmds.pfSetCycle(n->byNet, 0, ulCycle) != 0)
        return CL2_ERR_NET;
    // Comes from the handle's own pool and stays out while the service runs. The handle therefore
    // needs a free message, and one less is left for writing.
    CL2Message *m = CL2_CreateMessage(hHandle, ulSyncId, 0, 0, 0, nullptr);
    if (m == nullptr) {
        n->cmds.pfSetCycle(n->byNet, 0, 0);
        return CL2_ERR_NET;
    }
    RTS_I16 sErr = 0;
    // The driver returns the message it held before, which is now released here. On an error the
    // new message was not taken over and is released too.
    CL2Message *pOld = n->cmds.pfSetCyclicMsg(n->byNet, 0, m, &sErr);
    if (pOld != nullptr)
        MBM_MsgRelease(pOld);
    if (sErr != 0) {
        MBM_MsgRelease(m);
        n->cmds.pfSetCycle(n->byNet, 0, 0);
        return CL2_ERR_NET;
    }
    n->bSync = 1;
    return CL2_OK;
}

// Works from another handle of the same net too, since bSync is kept in the Net.
RTS_UI16 CL2_DisableSyncService(CL2_HANDLE hHandle)
{
    if (hHandle == nullptr)
        return CL2_ERR_HANDLE;
    Net *n = NetOfHandle(hHandle);
    if (n == nullptr || !n->bSync)
        return CL2_ERR_NET;
    RTS_I16 sErr = 0;
    // Setting null makes the driver give back the SYNC message, which returns to the pool of the
    // handle that enabled the service.
    if (CL2Message *pOld = n->cmds.pfSetCyclicMsg(n->byNet, 0, nullptr, &sErr))
        MBM_MsgRelease(pOld);
    n->cmds.pfSetCycle(n->byNet, 0, 0);
    n->bSync = 0;
    return CL2_OK;
}

RTS_UI16 CL2_EnableTimeService(CL2_HANDLE) { return CL2_ERR_HANDLE; }
RTS_UI16 CL2_UpdateTimeService(CL2_HANDLE) { return CL2_ERR_HANDLE; }
RTS_UI16 CL2_DisableTimeService(CL2_HANDLE) { return CL2_ERR_HANDLE; }
void *CL2_CstCycleOpen(CL2_HANDLE, RTS_I16 *pResult) { return NullResult<void *>(pResult, CL2_ERR_HANDLE); }
void *CL2_CstCycleUpdate(void *, RTS_I16 *pResult) { return NullResult<void *>(pResult, CL2_ERR_CYCLIC); }
void *CL2_CstCycleClose(void *, RTS_I16 *pResult) { return NullResult<void *>(pResult, CL2_ERR_CYCLIC); }
RTS_UI16 CL2_CstCycleStart(void *) { return CL2_ERR_CYCLIC; }
RTS_UI16 CL2_CstCycleStop(void *) { return CL2_ERR_CYCLIC; }

RTS_UI16 CL2_GetBaudrate(CL2_HANDLE h, RTS_I16 *r) { return ReadNet(h, r, [](Net &n) { return n.usBaud; }); }
RTS_UI8 CL2_GetBusload(CL2_HANDLE h, RTS_I16 *r) { return ReadNet(h, r, [](Net &n) { return CL2StatusGet(n.status.byBusLoad); }); }
RTS_I16 CL2_GetBusState(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) { return static_cast<RTS_I16>(CL2StatusGet(n.status.byBusState)); });
}
RTS_UI8 CL2_GetBusAlarm(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) -> RTS_UI8 { return CL2StatusGet(n.status.sBusAlarm) != 0 ? 1 : 0; });
}
RTS_UI64 CL2_GetTransmitCounter(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) -> RTS_UI64 { return CL2StatusGet(n.status.ulTxCounter); });
}
RTS_UI64 CL2_GetTransmitErrorCounter(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) -> RTS_UI64 { return CL2StatusGet(n.status.ulTxErrCounter); });
}
RTS_UI64 CL2_GetReceiveCounter(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) -> RTS_UI64 { return CL2StatusGet(n.status.ulRxCounter); });
}
RTS_UI64 CL2_GetReceiveErrorCounter(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) -> RTS_UI64 { return CL2StatusGet(n.status.ulRxErrCounter); });
}
RTS_UI64 CL2_GetLostCounter(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadNet(h, r, [](Net &n) -> RTS_UI64 { return CL2StatusGet(n.status.ulLostCounter); });
}
RTS_UI64 CL2_GetTransmitQueueLength(CL2_HANDLE h, RTS_I16 *r)
{
    if (h == nullptr)
        return NullResult<RTS_UI64>(r, CL2_ERR_NULL_HANDLE);
    // Reads the net number from the first byte of the handle, so byNet must stay the first member
    // of Handle.
    return CL2_GetTxQueueLength(*static_cast<RTS_UI8 *>(h), r);
}
RTS_UI64 CL2_GetReceiveQueueLength(CL2_HANDLE h, RTS_I16 *r)
{
    // The receive queue belongs to the net, so handles of one net report the same length.
    return ReadQueue(h, r, [](Net &n, Handle &) { return MBM_XChgMsgLeft(n.hRxQueue, nullptr); });
}
RTS_UI64 CL2_GetReceivePoolSize(CL2_HANDLE h, RTS_I16 *r)
{
    // Free messages in the net's pool, which the driver fills with frames; it is shared by the
    // handles of the net.
    return ReadQueue(h, r, [](Net &n, Handle &) { return MBM_XChgMsgLeft(n.hPool, nullptr); });
}
RTS_UI64 CL2_GetTransmitPoolSize(CL2_HANDLE h, RTS_I16 *r)
{
    return ReadQueue(h, r, [](Net &, Handle &hd) -> RTS_UI64 {
        return hd.hPool != nullptr ? MBM_XChgMsgLeft(hd.hPool, nullptr) : 0;
    });
}

RTS_UI16 CL2_GetDiagnosis(CL2_HANDLE hHandle, CL2Diagnosis *pDiag)
{
    if (pDiag == nullptr)
        return CL2_ERR_RANGE;
    // Cleared before the handle is checked, so after an error the record holds zeros and no old
    // values.
    memset(pDiag, 0, sizeof(*pDiag));
    RTS_I16 r = 0;
    // ReadNet runs the lambda only for a handle with a registered net, so the handle can be used
    // inside without a test. The error code travels through r; the returned 0 merely gives ReadNet
    // a type.
    ReadNet(hHandle, &r, [&](Net &n) {
        const CL2NetStatus &s = n.status;
        pDiag->usBaudrate = n.usBaud;
        pDiag->usDataBaudrate = n.usDataBaud;
        pDiag->byFdPool = n.bFdPool;
        pDiag->byBusLoad = CL2StatusGet(s.byBusLoad);
        pDiag->byBusAlarm = CL2StatusGet(s.sBusAlarm) != 0 ? 1 : 0;
        pDiag->sBusState = CL2StatusGet(s.byBusState);
        pDiag->ulTxCounter = CL2StatusGet(s.ulTxCounter);
        pDiag->ulTxErrCounter = CL2StatusGet(s.ulTxErrCounter);
        pDiag->ulRxCounter = CL2StatusGet(s.ulRxCounter);
        pDiag->ulRxErrCounter = CL2StatusGet(s.ulRxErrCounter);
        pDiag->ulLostCounter = CL2StatusGet(s.ulLostCounter);
        pDiag->ulRxPoolFree = MBM_XChgMsgLeft(n.hPool, nullptr);
        pDiag->ulRxQueueLength = MBM_XChgMsgLeft(n.hRxQueue, nullptr);
        const auto *h = static_cast<Handle *>(hHandle);
        pDiag->ulTxPoolFree = h->hPool != nullptr ? MBM_XChgMsgLeft(h->hPool, nullptr) : 0;
        pDiag->ulTxQueueLength = MBM_XChgMsgLeft(n.hTxQueue, nullptr);
        return 0;
    });
    return static_cast<RTS_UI16>(r);
}

RTS_UI16 CL2_ResetBusAlarm(CL2_HANDLE hHandle)
{
    Net *n = nullptr;
    if (const RTS_UI16 code = NetOfCall(hHandle, CL2_ERR_HANDLE, n))
        return code;
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    // Under netLock, so no pump can send from the queue at the same time. Old frames are dropped
    // before the controller starts again.
    EmptyQueue(n->hTxQueue);
    if (n->cmds.pfResetAlarm != nullptr)
        n->cmds.pfResetAlarm(n->byNet);
    return CL2_OK;
}

RTS_UI8 CL2_GetCiAState(CL2_HANDLE hHandle, RTS_I16 *pResult)
{
    if (hHandle == nullptr)
        return NullResult<RTS_UI8>(pResult, CL2_ERR_HANDLE);
    Net *n = NetOfHandle(hHandle);
    if (n == nullptr) {
        SetResult(pResult, CL2_ERR_NET);
        // An unregistered net gives 3 and not 0, because 0 is the answer while the CiA handling is
        // switched off.
        return 3;
    }
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    SetResult(pResult, CL2_OK);
    if (!n->bCiAEnabled)
        return 0;
    const RTS_UI8 s = n->byCiA;
    const RTS_UI8 v = CiAApplyBus(*n, s, s);
    // Only a change is stored and passed to the driver: 0x50 with a transmit error counter of 120
    // and a bus state other than 0 becomes 0x54. The driver's code goes to pResult, and the new
    // state is returned even if it reports an error.
    if (v != s) {
        n->byCiA = v;
        if (n->cmds.pfSetCiAState != nullptr)
            SetResult(pResult, n->cmds.pfSetCiAState(n->byNet, v));
    }
    return v;
}

RTS_UI16 CL2_SetCiAState(CL2_HANDLE hHandle, RTS_UI8 byState)
{
    Net *n = nullptr;
    if (const RTS_UI16 code = NetOfCall(hHandle, CL2_ERR_HANDLE, n))
        return code;
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    // Also clears the stored state and tells the driver 0, so a later enable starts without an old
    // error indication.
    if (byState == 255) {
        n->bCiAEnabled = 0;
        n->byCiA = 0;
        return n->cmds.pfSetCiAState != nullptr ? n->cmds.pfSetCiAState(n->byNet, 0) : CL2_OK;
    }
    n->bCiAEnabled = 1;
    const RTS_UI8 s = n->byCiA;
    // The bus status can override the request: 0x50 asked for during bus off is stored as 0x51.
    const RTS_UI8 v = CiAApplyBus(*n, s, byState);
    // When the result equals the stored state the driver is not called again, so repeated calls
    // with the same value cost little.
    if (v == s)
        return CL2_OK;
    n->byCiA = v;
    return n->cmds.pfSetCiAState != nullptr ? n->cmds.pfSetCiAState(n->byNet, v) : CL2_OK;
}

RTS_UI32 CL2_GetProperty(RTS_UI32) { return 0; }

} // extern "C"
