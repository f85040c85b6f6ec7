// The pending-request table of the name-service client, the resolve functions, the handling of
// replies and the time-out sweep of the communication cycle.
#include "CmpNameServiceClient.h"
#include "NSClientInternal.h"
#include "CmpLog.h"
#include "CmpRouter.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "ResultCodes.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

// Keeps the requests that wait for name-service answers in one table and brings answers or
// time-outs back to their callbacks. A resolve function checks its input, registers an entry under
// a new id and then sends a packet carrying that id. NSClientHandleData finds the entry by the id
// in a reply, while NSClientSweep takes out entries whose time has run out. Both copy the entry
// under the lock and call back after releasing it. NSClientInit has to run first, with the lock
// already created, since other functions test bInitialized before they enter the lock.
NS_CLIENT g_ns;

namespace {

constexpr RTS_UI8 kServiceRequest = 3;
constexpr RTS_UI8 kServiceReply = 4;
/* Longest name looked at: far beyond what fits a datagram, so the size check refuses it. */
constexpr RTS_UI32 kMaxNameScan = 512;

// Holds the table lock until the end of the enclosing block, early returns included. It does not
// test the handle, so its users check bInitialized or hLock first.
struct Lock {
    Lock() { SysSemEnter(g_ns.hLock); }
    ~Lock() { SysSemLeave(g_ns.hLock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

/* Registers a request and writes the packet header with its id; 11 when the table is full. */
RTS_RESULT Register(NS_REQUEST entry, RTS_UI16 usKind, RTS_UI8 *pPacket)
{
    if (!g_ns.bInitialized)
        return ERR_NUMPENDING;
    Lock lock;
    if (g_ns.nRequests >= NS_MAX_PENDING_REQUESTS)
        return ERR_NUMPENDING;
    // Counted up under the lock, so two threads registering at once get different ids. The entry
    // is in the table before the packet is sent, so even a very fast answer finds it.
    entry.ulRequestId = ++g_ns.ulNextId;
    entry.ullStartMs = NSClientNowMs();
    // 0 stands for the configured default, so a caller cannot ask for an immediate time-out here.
    if (entry.ulTimeoutMs == 0)
        entry.ulTimeoutMs = g_ns.ulDefaultTimeoutMs;
    g_ns.requests[g_ns.nRequests++] = entry;
    NsEncodePacket(NS_PACKET{usKind, NS_PROTOCOL_VERSION, entry.ulRequestId}, pPacket);
    return ERR_OK;
}

/* Removes entry i (the last one takes its place); caller holds the lock. */
void RemoveAt(RTS_UI32 i)
{
    if (i >= g_ns.nRequests) {
        LogAdd(nullptr, CMPID_CmpNameServiceClient, LOG_ERROR, ERR_PARAMETER, 0,
               "Invalid index into the request list: tried to access index %d from %d", static_cast<int>(i),
               static_cast<int>(g_ns.nRequests));
        return;
    }
    // The order of the table is not kept: removing index 0 from A, B, C leaves C, B. A search by
    // pUser therefore finds the first in table order, which need not be the oldest. For the last
    // index the entry is copied onto itself and just the count drops.
    g_ns.requests[i] = g_ns.requests[g_ns.nRequests - 1];
    g_ns.nRequests--;
}

// Called after Register has released the lock. An error returned here leaves the entry in the
// table, and the sweep ends it later.
RTS_RESULT Send(const PEER_ADDRESS &to, const RTS_UI8 *pPacket, RTS_UI32 ulSize)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hRouter = nullptr;
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK)
        return ERR_FAILED;
    r = RouterSend2(hRouter, &to, kServiceRequest, 0, 1, pPacket, ulSize, 1);
    return r;
}

RTS_RESULT ResolveName(const RTS_WCHAR *pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 bStopAtFirst, void *pUser, int form,
                       void *pfCallback)
{
    RTS_HANDLE hRouter = nullptr;
    // The checks up to Register fail without leaving an entry, so no callback follows such an
    // error.
    if (pwszName == nullptr || RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK)
        return ERR_FAILED;
    RTS_UI32 len = 0;
    while (len < kMaxNameScan && pwszName[len] != 0)
        len++;
    RTS_UI16 usMax = 0;
    // Two bytes per character plus the terminator: a name of 4 characters adds 10 bytes to the
    // header.
    const RTS_UI32 size = sizeof(NS_PACKET) + 2u * (len + 1u);
    // The length test also protects the packet array below, as a scan that met no terminator stops
    // at 512 and is refused. The router's limit is asked for the longest node address.
    if (len >= kMaxNameScan || RouterGetMaxMessageSizeByAddressLength(hRouter, MAX_NODEADDR_LEN, &usMax) != ERR_OK ||
        size > usMax)
        return ERR_FAILED;
    RTS_UI8 packet[sizeof(NS_PACKET) + 2 * (kMaxNameScan + 1)];
    // The name goes behind the space for the header, which Register fills in once the id is known.
    memcpy(packet + sizeof(NS_PACKET), pwszName, 2u * (len + 1u));
    NS_REQUEST e = {};
    e.kind = NS_REQ_BY_NAME;
    e.pUser = pUser;
    e.form = form;
    e.pfCallback = pfCallback;
    e.ulTimeoutMs = ulTimeoutMs;
    e.bStopAtFirst = bStopAtFirst;
    RTS_RESULT r = Register(e, NS_KIND_RESOLVE_NAME, packet);
    if (r != ERR_OK)
        return r;
    return Send(PEER_ADDRESS{PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr}, packet, size);
}

// Serves three cases: all nodes (bAll, addr is ignored), one node address, and a computed
// block-driver address, where pCopy is also kept in the entry. The packet is the bare header, so
// the destination alone selects who is asked.
RTS_RESULT ResolveAddress(const NODE_ADDRESS &addr, RTS_UI32 ulTimeoutMs, void *pUser, int form, void *pfCallback,
                          bool bAll, const NODE_ADDRESS *pCopy)
{
    RTS_HANDLE hRouter = nullptr;
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK)
        return ERR_FAILED;
    // Refused before Register, so an address that is too long gets no callback.
    if (!bAll && addr.nCount > MAX_NODEADDR_LEN)
        return ERR_FAILED;
    RTS_UI8 packet[sizeof(NS_PACKET)];
    NS_REQUEST e = {};
    e.kind = bAll ? NS_REQ_ALL : NS_REQ_BY_ADDRESS;
    e.pUser = pUser;
    e.form = form;
    e.pfCallback = pfCallback;
    e.ulTimeoutMs = ulTimeoutMs;
    if (pCopy != nullptr) {
        e.bHasAddress = 1;
        e.address = *pCopy;
    }
    RTS_RESULT r = Register(e, NS_KIND_RESOLVE_ADDRESS, packet);
    if (r != ERR_OK)
        return r;
    // The words are not copied here: the pointer refers to the caller's address, which lives until
    // Send returns. With pCopy the count still comes from addr, so both must describe the same
    // address, as ResolveBlkDrv ensures by passing one node twice.
    PEER_ADDRESS to = {PEER_ADDRESS_ABSOLUTE, 0, bAll ? 0u : addr.nCount, bAll ? nullptr : addr.address};
    if (pCopy != nullptr)
        to.pAddress = pCopy->address;
    return Send(to, packet, sizeof(packet));
}

// Casts the stored pointer back to the callback type that belongs to the form, so form and
// pfCallback must be set as a pair. Must run without the table lock, since a callback may start or
// cancel a resolve itself. The block-driver type reaches form 3 alone.
void Call(const NS_REQUEST &e, RTS_RESULT result, NODE_ADDRESS *pNode, RTS_UI8 *pInfo, RTS_UI16 version, RTS_UI8 type,
          RTS_UI32 bLast)
{
    switch (e.form) {
    case 1:
        reinterpret_cast<NS_RESOLVE_CALLBACK>(e.pfCallback)(result, pNode, reinterpret_cast<NS_NODE_INFO1 *>(pInfo),
                                                            version, e.pUser, bLast);
        break;
    case 2:
        reinterpret_cast<NS_RESOLVE_CALLBACK2>(e.pfCallback)(result, pNode, reinterpret_cast<NS_NODE_INFO2 *>(pInfo),
                                                             version, e.pUser, bLast);
        break;
    case 3:
        reinterpret_cast<NS_RESOLVE_CALLBACK3>(e.pfCallback)(result, pNode, reinterpret_cast<NS_NODE_INFO *>(pInfo),
                                                             version, type, e.pUser, bLast);
        break;
    default:
        break;
    }
}

RTS_RESULT ResolveBlkDrv(RTS_UI8 type, RTS_UI8 flags, RTS_UI8 bits, const NETWORK_ADDRESS *pLink, RTS_UI32 ulTimeoutMs,
                         void *pUser, int form, void *pfCallback)
{
    RTS_HANDLE hRouter = nullptr;
    if (pLink == nullptr || RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK)
        return ERR_FAILED;
    // Works on a copy, so that filling in the length leaves the caller's structure unchanged.
    NETWORK_ADDRESS link = *pLink;
    // A length of 0 is derived from the number of address bits, rounded up to whole bytes: 12 bits
    // give 19 / 8 = 2 bytes.
    if (link.nLength == 0)
        link.nLength = (bits + 7u) / 8u;
    if (link.nLength > NETWORK_ADDRESS_MAX_LEN)
        return ERR_FAILED;
    NODE_ADDRESS node = {};
    if (RouterCalculateNodeAddr(type, bits, &link, &node) != ERR_OK)
        return ERR_FAILED;
    // This path registers nothing: the callback runs before the function returns, and there is no
    // entry to cancel or adjust. The link address must still have passed the checks above.
    if (type == 0 && (flags & 2u) != 0) {
        /* This system itself: answered at once with the node description of an empty reply. */
        static const RTS_UI16 kNoName = 0;
        NS_REPLY empty = {};
        empty.usVersion = NS_VERSION_1;
        empty.nNames = 2;
        empty.apName[0] = empty.apName[1] = reinterpret_cast<const RTS_UI8 *>(&kNoName);
        NODE_ADDRESS own = {};
        RouterGetHostAddress(hRouter, &own);
        alignas(8) RTS_UI8 info[NS_INFO_BUFFER];
        NSConvertReply(empty, form, nullptr, 0, info, sizeof(info));
        // A temporary entry with just the three fields that Call reads; it never enters the table.
        NS_REQUEST e = {};
        e.form = form;
        e.pUser = pUser;
        e.pfCallback = pfCallback;
        Call(e, ERR_OK, &own, info, NS_VERSION_1, 0, 1);
        return ERR_OK;
    }
    return ResolveAddress(node, ulTimeoutMs, pUser, form, pfCallback, false, &node);
}

} // namespace

// Adds the time since the last reading to the 64-bit count. The unsigned difference stays right
// when the 32-bit counter wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms. It changes shared state,
// which is why callers hold the lock.
RTS_UI64 NSClientNowMs()
{
    const RTS_UI32 raw = SysTimeGetMs();
    g_ns.ullClockMs += static_cast<RTS_UI32>(raw - g_ns.ulClockRawMs);
    g_ns.ulClockRawMs = raw;
    return g_ns.ullClockMs;
}

void NSClientInit(RTS_UI32 ulScanSeconds)
{
    g_ns.nRequests = 0;
    g_ns.ulClockRawMs = SysTimeGetMs();
    g_ns.ullClockMs = 0;
    g_ns.ulDefaultTimeoutMs = ulScanSeconds * 1000u;
    // Ids start from the clock and not from a fixed number, so a late reply to a request of an
    // earlier run is less likely to match a new one.
    g_ns.ulNextId = SysTimeGetMs();
    // Set last, because this flag is what lets the other functions use the table.
    g_ns.bInitialized = 1;
}

void NSClientClear()
{
    // Without a lock the table was never opened, so there is nothing to empty.
    if (g_ns.hLock == nullptr)
        return;
    Lock lock;
    g_ns.nRequests = 0;
    g_ns.bInitialized = 0;
}

void NSClientSweep()
{
    if (!g_ns.bInitialized)
        return;
    NS_REQUEST e;
    {
        Lock lock;
        // Read even when the table is empty, which keeps the widened clock from missing a wrap of
        // the raw counter.
        const RTS_UI64 now = NSClientNowMs();
        RTS_UI32 i = 0;
        // Stops at the first entry that is past its time. A request started at 5000 with a
        // time-out of 1000 still waits at 6000 and ends at 6001.
        while (i < g_ns.nRequests && now - g_ns.requests[i].ullStartMs <= g_ns.requests[i].ulTimeoutMs)
            i++;
        if (i == g_ns.nRequests)
            return;
        // Copied before RemoveAt overwrites the slot; the callback then works from the copy,
        // outside the lock.
        e = g_ns.requests[i];
        RemoveAt(i);
    }
    if (e.kind > 3) {
        LogAdd(nullptr, CMPID_CmpNameServiceClient, LOG_DEBUG, ERR_OK, 0,
               "Unhandled request type <type>%d</type> in <file>%s</file> (<line>%d</line>)", static_cast<int>(e.kind),
               __FILE__, __LINE__);
        return;
    }
    // A time-out passes an address of zero words, a null info pointer and version 0, so callbacks
    // must look at the result before using the info.
    NODE_ADDRESS none = {};
    Call(e, ERR_TIMEOUT, &none, nullptr, 0, 0, 1);
}

extern "C" {

// Passes time-out 0, which Register turns into the default, and no stop at the first answer: each
// answer calls back with last = 0 until the time-out ends the request.
RTS_RESULT NSResolveName(const RTS_WCHAR *pwszName, void *pUser, NS_RESOLVE_CALLBACK pfCallback)
{
    return ResolveName(pwszName, 0, 0, pUser, 1, reinterpret_cast<void *>(pfCallback));
}
// With bStopAtFirst set, the first answer is the final callback; otherwise the search runs until
// its time-out.
RTS_RESULT NSResolveName3(const RTS_WCHAR *pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 bStopAtFirst, void *pUser,
                          NS_RESOLVE_CALLBACK3 pfCallback)
{
    return ResolveName(pwszName, ulTimeoutMs, bStopAtFirst, pUser, 3, reinterpret_cast<void *>(pfCallback));
}
RTS_RESULT NSResolveAddress(NODE_ADDRESS addr, void *pUser, NS_RESOLVE_CALLBACK pfCallback)
{
    return ResolveAddress(addr, 0, pUser, 1, reinterpret_cast<void *>(pfCallback), false, nullptr);
}
RTS_RESULT NSResolveAddress2(NODE_ADDRESS addr, void *pUser, NS_RESOLVE_CALLBACK2 pfCallback)
{
    return ResolveAddress(addr, 0, pUser, 2, reinterpret_cast<void *>(pfCallback), false, nullptr);
}
RTS_RESULT NSResolveAddress3(NODE_ADDRESS addr, RTS_UI32 ulTimeoutMs, void *pUser, NS_RESOLVE_CALLBACK3 pfCallback)
{
    return ResolveAddress(addr, ulTimeoutMs, pUser, 3, reinterpret_cast<void *>(pfCallback), false, nullptr);
}
RTS_RESULT NSResolveBlkDrvAddress2(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits, NETWORK_ADDRESS *pLinkAddr,
                                   void *pUser, NS_RESOLVE_CALLBACK2 pfCallback)
{
    return ResolveBlkDrv(byBlkDrvType, byFlags, byAddrBits, pLinkAddr, 0, pUser, 2, reinterpret_cast<void *>(pfCallback));
}
RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddrBits, NETWORK_ADDRESS *pLinkAddr,
                                   RTS_UI32 ulTimeoutMs, void *pUser, NS_RESOLVE_CALLBACK3 pfCallback)
{
    return ResolveBlkDrv(byBlkDrvType, byFlags, byAddrBits, pLinkAddr, ulTimeoutMs, pUser, 3,
                         reinterpret_cast<void *>(pfCallback));
}
// No answer ends a search for all nodes, so ERR_TIMEOUT is its normal end and not a sign that
// nobody answered.
RTS_RESULT NSResolveAll(void *pUser, NS_RESOLVE_CALLBACK pfCallback)
{
    return ResolveAddress(NODE_ADDRESS{}, 0, pUser, 1, reinterpret_cast<void *>(pfCallback), true, nullptr);
}
RTS_RESULT NSResolveAll2(void *pUser, NS_RESOLVE_CALLBACK2 pfCallback)
{
    return ResolveAddress(NODE_ADDRESS{}, 0, pUser, 2, reinterpret_cast<void *>(pfCallback), true, nullptr);
}
RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, void *pUser, NS_RESOLVE_CALLBACK3 pfCallback)
{
    return ResolveAddress(NODE_ADDRESS{}, ulTimeoutMs, pUser, 3, reinterpret_cast<void *>(pfCallback), true, nullptr);
}

RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulTimeoutMs, void *pUser)
{
    if (!g_ns.bInitialized)
        return ERR_NO_OBJECT;
    Lock lock;
    for (RTS_UI32 i = 0; i < g_ns.nRequests; i++) {
        if (g_ns.requests[i].pUser == pUser) {
            // The start moves as well, so time already spent does not count: after 8 s of waiting,
            // a new value of 3000 gives 3 s more.
            g_ns.requests[i].ullStartMs = NSClientNowMs();
            // Taken as it is. Unlike in Register, 0 does not mean the default: the request is due
            // as soon as the clock has moved on by 1 ms.
            g_ns.requests[i].ulTimeoutMs = ulTimeoutMs;
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT NSCancelResolve(void *pUser)
{
    if (!g_ns.bInitialized)
        return ERR_NO_OBJECT;
    Lock lock;
    for (RTS_UI32 i = 0; i < g_ns.nRequests; i++) {
        // Callers that share a user pointer between requests cannot choose which one is removed; a
        // distinct pointer for each request avoids this.
        if (g_ns.requests[i].pUser == pUser) {
            RemoveAt(i);
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT NSClientHandleData(RTS_HANDLE, RTS_UI64 hNetwork, RTS_UI8 byServiceId, RTS_UI8, PEER_ADDRESS *pSender,
                              PEER_ADDRESS *, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32)
{
    if (!g_ns.bInitialized)
        return ERR_FAILED;
    if (byServiceId != kServiceReply)
        return ERR_NS_NO_HANDLER;
    NS_REPLY reply;
    RTS_RESULT r = NSReadReply(pData, ulSize, &reply);
    if (r != ERR_OK)
        return r;
    const RTS_UI32 id = reply.ulRequestId;
    NS_REQUEST e;
    RTS_UI32 bLast = 0;
    {
        Lock lock;
        RTS_UI32 i = 0;
        while (i < g_ns.nRequests && g_ns.requests[i].ulRequestId != id)
            i++;
        // An answer to a request that has already ended or was cancelled is dropped, and the
        // router still gets ERR_OK.
        if (i == g_ns.nRequests)
            return ERR_OK;
        e = g_ns.requests[i];
        // A search by address ends with its first answer, one by name only if the caller asked for
        // that, and a search for all nodes never. Finding and removing happen under one lock, so
        // neither a second answer nor the sweep can deliver another final callback.
        bLast = e.kind == NS_REQ_BY_ADDRESS || (e.kind == NS_REQ_BY_NAME && e.bStopAtFirst);
        if (bLast)
            RemoveAt(i);
    }
    NODE_ADDRESS node = {};
    if (pSender != nullptr && pSender->pAddress != nullptr) {
        // Capped so that the copy stays inside node.address; words beyond the cap are dropped.
        node.nCount = pSender->nCount <= MAX_NODEADDR_LEN ? pSender->nCount : MAX_NODEADDR_LEN;
        memcpy(node.address, pSender->pAddress, 2u * node.nCount);
    }
    RTS_UI8 type = 0;
    // Asked for form 3 alone, as the other callbacks have no such parameter; 0 when the router
    // gives no type.
    if (e.form == 3 && RouterGetBlkDrvType(hNetwork, &type) != ERR_OK)
        type = 0;
    alignas(8) RTS_UI8 info[NS_INFO_BUFFER];
    RTS_UI8 *pInfo = nullptr;
    // A reply that is too long or cannot be converted still calls back with ERR_OK, but with a
    // null info pointer. The info lies on this stack, so a callback must copy what it wants to
    // keep.
    if (ulSize <= 512 && NSConvertReply(reply, e.form, node.address, node.nCount, info, sizeof(info)) != 0)
        pInfo = info;
    Call(e, ERR_OK, &node, pInfo, reply.usVersion, type, bLast);
    return ERR_OK;
}

} // extern "C"
