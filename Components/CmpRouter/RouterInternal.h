// State of the router shared by its files: interface slots, instances, the loop table, the busy
// queues, the lock, and the internal operations of header building, routing and address
// notification. Everything here is protected by the router lock unless a comment says otherwise.
#pragma once

#include "CmpRouter.h"
#include "CmpLog.h"

#include <string.h>

#define ROUTER_LOOP_ENTRIES 20
#define ROUTER_LOOP_LIFETIME_MS 10000u
#define ROUTER_QUEUE_PER_SLOT 3
#define ROUTER_QUEUE_ENTRIES 5
#define ROUTER_QUEUE_ENTRY_BLOCK 544u
#define ROUTER_QUEUE_LIFETIME_MS 3000u
#define ROUTER_QUEUE_POOL_MEMORY 2920u /* five blocks of 544 bytes behind their headers */
#define ROUTER_LIST_POOL_MEMORY 80u    /* a pool header without blocks: the list of one slot */
#define ROUTER_PASS_INTERVAL_MS 1000u
#define ROUTER_DEFAULT_UPDATE_INTERVAL_MS 60000u
#define ROUTER_MAINNET_INDEX 0xFFFFu
#define ROUTER_ETHER_ANY "ether x"
#define ROUTER_ETHER_PREFIX "ether "

/* One interface slot: a main net or a subnet of an instance. */
typedef struct tagROUTER_NETWORK {
    NETWORK_INTERFACE_INFO info;        /* as registered; pfSend null and hDriver all ones when free */
    RTS_UI32 nPartWords;                /* words of this link's address part */
    RTS_I32 iLinkOffset;                /* byte offset of the link address inside the part */
    RTS_UI8 byLinkMask;                 /* 0xF0 when the subnet nibble shares the first link byte */
    RTS_UI8 bySubnetPrefix;             /* subnet index << 4, 0 for a main net */
    RTS_UI32 ulLastUpdate;              /* ms of the last address update */
    RTS_UI32 ulUpdateInterval;          /* ms, 0 never */
    RTS_I32 nQueued;                    /* datagrams in the busy queue; changed atomically, as sends read it without the lock */
    RTS_HANDLE hQueue;                  /* list pool whose used list holds ROUTER_QUEUE_ENTRY blocks */
    RTS_UI32 bRegistered;
    RTS_UI64 hNetwork;                  /* instance << 16 | subnet index or ROUTER_MAINNET_INDEX */
    char szConfiguredName[NETWORK_INTERFACE_NAME_LEN];
    RTS_UI32 ulUnregisteredAt;          /* ms */
    RTS_I32 iConfiguredInterval;        /* ms, -1 none */
    alignas(8) RTS_UI8 queueMemory[ROUTER_LIST_POOL_MEMORY];
} ROUTER_NETWORK;

typedef struct tagROUTER_INSTANCE {
    ROUTER_NETWORK mainNet;
    RTS_I32 nSubnets;
    ROUTER_NETWORK *pSubnets;
    RTS_UI8 byFreeBits;                 /* reported by the parent */
    char szName[ROUTER_NAME_LEN];
    NETWORK_ADDRESS parentLinkAddr;     /* length 0 while unknown */
    NODE_ADDRESS parentAddr;            /* count 0 while unknown */
    NODE_ADDRESS ownAddr;
    RTS_I32 iIndex;
} ROUTER_INSTANCE;

typedef struct tagROUTER_LOOP_ENTRY {
    RTS_UI16 usPacketId; /* 0 free */
    RTS_UI32 ulTime;
} ROUTER_LOOP_ENTRY;

typedef struct tagROUTER_QUEUE_ENTRY {
    NETWORK_ADDRESS addrTo;
    RTS_UI32 ulQueuedAt;
    RTS_UI32 ulLength;
    RTS_UI8 data[ROUTER_MAX_DATAGRAM];
} ROUTER_QUEUE_ENTRY;

typedef struct tagROUTER_STATE {
    RTS_UI32 bInitialized;
    RTS_UI32 bCommInitialized;
    RTS_I32 nConfigured;                /* instances with a MainNet entry; instance 0 always counts */
    RTS_I32 nMaxRouters;
    RTS_I32 iParallelOffset;            /* P */
    RTS_I32 bLoopDetection;
    RTS_I32 iParallelRouting;           /* 0 off, 1 all broadcasts, 2 broadcasts of this process */
    RTS_UI32 ulLastPass;
    ROUTER_LOOP_ENTRY loop[ROUTER_LOOP_ENTRIES];
    RTS_HANDLE hEntryPool;
    RTS_HANDLE hLock;
    LOG_FILTER_RECORD logFilter;
    ROUTER_INSTANCE *pInstances;
    PF_ROUTER_PROTOCOL_HANDLER pfNSServerHandleData;
    PF_ROUTER_PROTOCOL_HANDLER pfNSClientHandleData;
    PF_ROUTER_PROTOCOL_HANDLER pfChannelMgrHandleData;
    alignas(8) RTS_UI8 entryMemory[ROUTER_QUEUE_POOL_MEMORY];
} ROUTER_STATE;

extern ROUTER_STATE g_router;

static_assert(sizeof(ROUTER_QUEUE_ENTRY) <= ROUTER_QUEUE_ENTRY_BLOCK);

/* Datagram debug entries: subclass 1 received, 2 sent. */
#define ROUTER_LOG_RECEIVED 1u
#define ROUTER_LOG_SENT 2u
/* Whether the logger takes the debug entries of a subclass: the same test as LogAdd3's, made before
   the entry's arguments are put together for every datagram. */
inline bool RouterLogsDatagrams(RTS_UI32 uSubclass)
{
    const LOG_FILTER_RECORD &f = g_router.logFilter;
    return (LOG_DEBUG & LOG_ALWAYS_PASS) != 0 || ((LOG_DEBUG & f.uClassFilter) != 0 && (uSubclass & f.uSubclassMask) != 0);
}

/* ---- lock (re-entrant) ---- */
void RouterLock(void);
void RouterUnlock(void);
class RouterLockGuard {
public:
    RouterLockGuard() { RouterLock(); }
    ~RouterLockGuard() { RouterUnlock(); }
    RouterLockGuard(const RouterLockGuard &) = delete;
    RouterLockGuard &operator=(const RouterLockGuard &) = delete;
};

/* ---- instances and slots (RouterInit.cpp) ---- */
RTS_RESULT RouterInit(void);
void RouterRelease(void);
/* Null or all ones: instance 0; else the instance the handle points to, or null. */
ROUTER_INSTANCE *RouterInstanceFromHandle(RTS_HANDLE hRouter);
ROUTER_NETWORK *RouterGetNetwork(RTS_UI64 hNetwork, ROUTER_INSTANCE **ppInstance);
ROUTER_INSTANCE *RouterInstance(RTS_I32 i);
bool RouterInstanceInUse(const ROUTER_INSTANCE *pInst); /* configured or main net registered */
void RouterLogAddress(const ROUTER_INSTANCE *pInst);

/* ---- headers (RouterHeader.cpp) ---- */
RTS_RESULT RouterBuildHeader(RTS_UI8 *pHeader, const ROUTER_INSTANCE *pInst, PEER_ADDRESS *pReceiver, RTS_UI8 byServiceId,
                             RTS_UI8 byMessageId, RTS_UI32 ulPriority, RTS_UI32 *pnHeaderLength, PEER_ADDRESS *pSender);
RTS_RESULT RouterBuildBroadcastHeader(RTS_UI8 *pHeader, const ROUTER_INSTANCE *pInst, RTS_UI8 byServiceId,
                                      RTS_UI8 byMessageId, RTS_UI32 ulPriority, RTS_UI32 *pnHeaderLength,
                                      PEER_ADDRESS *pSender);
RTS_UI16 RouterMakePacketId(const ROUTER_INSTANCE *pInst);
/* 259 when a link address is the link's broadcast address, else 0. Inline: every datagram handed
   to a driver is tested. */
inline RTS_RESULT RouterIsLinkBroadcast(const NETWORK_ADDRESS *pAddr, RTS_UI32 nAddrBits, RTS_UI16 usBlkDrvType)
{
    if (usBlkDrvType == BLKDRV_TYPE_SERIAL || usBlkDrvType == BLKDRV_TYPE_3 || nAddrBits == 1)
        return ERR_OK;
    if (pAddr == nullptr || pAddr->nLength < (nAddrBits + 7) / 8)
        return ERR_ROUTER_NO_ROUTE;
    if (pAddr->nLength > NETWORK_ADDRESS_MAX_LEN)
        return ERR_OK; /* nothing beyond the record can be examined */
    RTS_UI32 bits = nAddrBits;
    if (usBlkDrvType == BLKDRV_TYPE_UDP && bits > 2)
        bits -= 2; /* the port index is not part of the host address */
    RTS_UI32 nBytes = bits / 8;
    if (nBytes == 0)
        return ERR_OK;
    const RTS_UI8 *pEnd = pAddr->address + pAddr->nLength;
    for (RTS_UI32 i = 1; i <= nBytes; i++) {
        if (pEnd[-static_cast<RTS_I32>(i)] != 0xFF)
            return ERR_OK;
    }
    RTS_UI32 rest = bits % 8;
    if (rest == 0)
        return ERR_ROUTER_NO_ROUTE;
    if (pAddr->nLength <= nBytes)
        return ERR_OK;
    RTS_UI8 mask = static_cast<RTS_UI8>((1u << rest) - 1u);
    return (pEnd[-static_cast<RTS_I32>(nBytes) - 1] & mask) == mask ? ERR_ROUTER_NO_ROUTE : ERR_OK;
}
/* The two address views into a datagram whose address part was decoded. */
inline void RouterAddressViews(const RTS_UI8 *pData, const ROUTER_HEADER_ADDRESSES &a, PEER_ADDRESS *pReceiver, PEER_ADDRESS *pSender)
{
    const RTS_UI32 type = a.bRelative ? PEER_ADDRESS_RELATIVE : PEER_ADDRESS_ABSOLUTE;
    const RTS_UI16 *pWords = reinterpret_cast<const RTS_UI16 *>(pData + a.nFixedLength);
    *pReceiver = PEER_ADDRESS{type, a.iOffset, a.nReceiverWords, pWords};
    *pSender = PEER_ADDRESS{type, -a.iOffset, a.nSenderWords, pWords + a.nReceiverWords};
}
/* Decodes a datagram's header once: its fields and the two address views into the datagram.
   Inline: it runs for every datagram. */
inline bool RouterDecodeDatagram(const RTS_UI8 *pData, RTS_UI32 ulSize, ROUTER_HEADER_FIELDS *pHeader, PEER_ADDRESS *pReceiver,
                                 PEER_ADDRESS *pSender)
{
    ROUTER_HEADER_ADDRESSES a;
    if (!RouterHeaderDecodeAddresses(pData, ulSize, &a))
        return false;
    RouterAddressViews(pData, a, pReceiver, pSender);
    *pHeader = RouterHeaderFieldsOf(pData, a);
    return true;
}
inline RTS_UI32 RouterHopCount(const RTS_UI8 *pData) { return RouterHeaderHops(pData); }
/* Acceptance rules of every received datagram and of every datagram handed to a driver: 0 or 259.
   Inline: it runs for every datagram, right after the header is parsed. */
inline RTS_RESULT RouterCheckDatagram(const RTS_UI8 *pData, RTS_UI32, const PEER_ADDRESS *pReceiver, const PEER_ADDRESS *pSender)
{
    /* the service byte is read only where it matters: not for the usual unicast */
    if (pReceiver->nType == PEER_ADDRESS_RELATIVE) {
        /* Only address notifications travel relative, and only with the path consumed. */
        if (RouterHeaderService(pData) != ROUTER_SERVICE_ADDRESS_NOTIFICATION || pReceiver->nOffset < 0 ||
            static_cast<RTS_UI32>(pReceiver->nOffset) != pReceiver->nCount)
            return ERR_ROUTER_NO_ROUTE;
        return ERR_OK;
    }
    if (pSender->nCount == 0)
        return ERR_ROUTER_NO_ROUTE;
    if (pReceiver->nCount == 0) {
        const RTS_UI8 service = RouterHeaderService(pData);
        if (service == ROUTER_SERVICE_NS_REQUEST)
            return ERR_OK;
        if ((service == ROUTER_SERVICE_ADDRESS_REQUEST || service == ROUTER_SERVICE_ADDRESS_NOTIFICATION) &&
            RouterHopCount(pData) == 1)
            return ERR_OK;
        return ERR_ROUTER_NO_ROUTE;
    }
    return ERR_OK;
}
inline void RouterSetHopField(RTS_UI8 *pData, RTS_UI32 v) { RouterHeaderSetHops(pData, v); }

/* ---- address composition (RouterAddress.cpp) ---- */
/* Whether the nibble of a parallel instance fits into the first byte of inst's address part. */
bool RouterNibbleFits(const ROUTER_INSTANCE *pInst);
bool RouterNibbleFitsBits(RTS_UI32 nAddrBits);
/* The own address derived from a link address: the bytes right-aligned in (length + 1) / 2 words. */
RTS_RESULT RouterAddressFromLink(const NETWORK_ADDRESS *pLink, NODE_ADDRESS *pAddr);
RTS_UI8 RouterGetFreeBits(const ROUTER_INSTANCE *pInst);

/* The link address of a next hop inside a receiver: nLen bytes at byte offset iFrom, the bits of
   mask cleared in the first one. False when the bytes lie outside the receiver words. */
inline bool RouterLinkFromReceiver(const RTS_UI8 *pWords, RTS_UI32 nAvailBytes, RTS_I32 iFrom, RTS_UI32 nLen, RTS_UI8 byMask,
                                   NETWORK_ADDRESS *pLink)
{
    if (iFrom < 0 || nLen > NETWORK_ADDRESS_MAX_LEN || static_cast<RTS_UI32>(iFrom) + nLen > nAvailBytes)
        return false;
    *pLink = NETWORK_ADDRESS{nLen, {}};
    if (nLen == 0)
        return true;
    /* the usual lengths of one and two bytes copied inline */
    const RTS_UI8 *pFrom = pWords + iFrom;
    if (nLen == 1)
        pLink->address[0] = pFrom[0];
    else if (nLen == 2)
        memcpy(pLink->address, pFrom, 2);
    else
        memcpy(pLink->address, pFrom, nLen);
    pLink->address[0] &= static_cast<RTS_UI8>(~byMask);
    return true;
}

/* ---- forwarding without the lock (RouterFastPath.cpp) ---- */
/* Publishes what forwarding reads of the instances and slots (lock held): after every change of a
   slot's registration or an instance's addresses, and when the router starts and stops. */
void RouterPublishRoutes(void);
/* The number of sends inside the slot's driver, which run without the lock; accessed atomically.
   Kept outside the instance array, which a send that has not yet found its routes outdated may
   still point into. */
RTS_I32 *RouterSendCount(const ROUTER_NETWORK *pSlot);
/* Each thread's pin: the slot its send without the lock is inside, cheaper to set and clear than a
   shared count. RouterPinSlot is false when the thread's pin is in use already (a send from inside
   a driver's send) or no pin is left for the thread: then the slot's send count pins it. */
bool RouterPinSlot(const ROUTER_NETWORK *pSlot);
void RouterUnpinSlot(void);
/* Whether another thread's pin holds the slot (for RouterWaitForSends, after the routes that take
   the slot out were published); also true when the pins could not be read reliably this time (the
   barrier failed): the caller looks again. */
bool RouterSlotPinnedByOthers(const ROUTER_NETWORK *pSlot);
/* Chooses how pins are set (by a plain store when the system's process-wide barrier can be had and
   bTryBarrier is set, else by an exchange); at start-up, or while no send is made. A barrier that
   fails later switches to the exchange for good. */
void RouterFastPathStart(bool bTryBarrier = true);
/* The process-wide memory barrier: the system's (null restores it) or a stand-in; given the
   command of the system call, 0 when it succeeded. */
typedef RTS_I32 (*PF_ROUTER_PROCESS_BARRIER)(RTS_I32 iCommand);
void RouterSetProcessBarrier(PF_ROUTER_PROCESS_BARRIER pfBarrier);
/* Passes a received absolute unicast for another node to its driver without the router lock, as
   the locked path would; false when it must take the locked path (anything else, or the routes
   changed meanwhile). The datagram passed RouterCheckDatagram. */
bool RouterForwardUnlocked(RTS_UI64 hNetwork, const PEER_ADDRESS &rx, RTS_UI8 *pData, RTS_UI32 ulSize);

/* ---- routing (RouterRouting.cpp) ---- */
/* A send decided under the router lock and made by RouterFinishSend once the lock is left, so that
   the lock is not taken again after the driver returns. The slot stays pinned in between (see
   RouterWaitForSends); pData must stay valid without the lock (the caller's own buffer). */
typedef struct tagROUTER_DEFERRED_SEND {
    ROUTER_NETWORK *pSlot; /* null: nothing left to send */
    RTS_I32 *pSending;     /* the slot's send count, which pins it; null: pinned by the thread's pin */
    PF_ROUTER_DRIVER_SEND pfSend;
    RTS_UI64 hDriver;
    RTS_UI64 hNetwork;
    NETWORK_ADDRESS link;
    const RTS_UI8 *pData;
    RTS_UI32 ulSize;
    RTS_UI32 bQueue;
} ROUTER_DEFERRED_SEND;
/* Routes a datagram whose header was decoded into h (service, message id, flags and packet id stay
   as decoded while the datagram is rewritten on its way). */
/* With pTail, a unicast for another node is not sent but left in *pTail for RouterFinishSend (its
   result is then ERR_OK); the caller leaves the lock and finishes it. */
RTS_RESULT RouterRoutePacket(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pRxSlot, const ROUTER_HEADER_FIELDS &h, PEER_ADDRESS *pReceiver,
                             PEER_ADDRESS *pSender, const NETWORK_ADDRESS *pSenderLink, RTS_UI8 *pData, RTS_UI32 ulSize,
                             RTS_UI32 nHeaderLength, RTS_UI32 bQueue, ROUTER_DEFERRED_SEND *pTail = nullptr);
/* Makes a deferred send (lock not held by this call; it is taken only to queue a datagram the
   driver had no room for) and returns the driver's result or the queue's. */
RTS_RESULT RouterFinishSend(ROUTER_DEFERRED_SEND *pSend);
/* Hands a datagram to the slot's driver. The driver's send runs without the router lock (the
   lock is left for it and taken again), with the slot pinned: see RouterWaitForSends. pData and
   pLink must stay valid without the lock (the caller's own buffers). */
RTS_RESULT RouterSendToNetwork(ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pLink, const RTS_UI8 *pData, RTS_UI32 ulSize,
                               RTS_UI32 bQueue);
/* Waits until no send of another thread is inside the driver of a slot that was just taken out
   (lock held; left while waiting). */
void RouterWaitForSends(ROUTER_NETWORK *pSlot);
RTS_RESULT RouterCheckLoop(RTS_UI16 usPacketId);
void RouterForgetPacketId(RTS_UI16 usPacketId);
void RouterCheckQueues(void);
void RouterFlushQueue(ROUTER_NETWORK *pSlot);
RTS_RESULT RouterRewriteForParallel(RTS_UI8 *pData, RTS_UI32 *pulSize, const ROUTER_INSTANCE *pFrom, const ROUTER_INSTANCE *pTo,
                                    PEER_ADDRESS *pReceiver, PEER_ADDRESS *pSender, RTS_UI32 *pnHeaderLength);
RTS_RESULT RouterRewriteBroadcastForParallel(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 nHeaderLength,
                                             const PEER_ADDRESS *pSender, const ROUTER_INSTANCE *pFrom,
                                             const ROUTER_INSTANCE *pTo, RTS_UI8 *pOut, RTS_UI32 *pulOutSize);

/* ---- address notification (RouterNotification.cpp) ---- */
RTS_RESULT RouterHandleAddressNotification(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pSlot, const NETWORK_ADDRESS *pSenderLink,
                                           bool bMainNet, RTS_UI8 byServiceId, const RTS_UI8 *pData, RTS_UI32 ulSize);
RTS_RESULT RouterSendAddressRequest(ROUTER_INSTANCE *pInst);
RTS_RESULT RouterSendAddressNotification(ROUTER_INSTANCE *pInst, ROUTER_NETWORK *pSlot);
RTS_RESULT RouterSetAddresses(ROUTER_INSTANCE *pInst, const NODE_ADDRESS *pOwn, const NODE_ADDRESS *pParent,
                              const NETWORK_ADDRESS *pParentLink, RTS_UI8 byFreeBits);
void RouterAddressUpdateCycle(void);
