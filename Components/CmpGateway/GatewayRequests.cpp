// The request lists of the gateway server (the unhandled ring and the pending list), request
// handles, lookups, and the final and intermediate replies.
#include "GatewayInternal.h"
#include "SysMem.h"

#include <string.h>

namespace {

// Keeps gateway requests in two lists and turns their results into replies. A fully received
// request enters the unhandled ring, leaves it from the head, and gets its handle only when it is
// appended to the pending array. Later calls use that handle to send intermediate replies, which
// leave the request pending, or the final one, which takes it off the lists and releases it. Both
// lists and the handle counter live in g_gw; only the two variants that lock take the data lock
// themselves, so the other functions rely on the caller holding it.
constexpr const char *kCmp = "CmpGateway";
constexpr RTS_UI32 kInitialSlots = 16;

/* A new array of twice the slots (or the initial count); null when that cannot be had. */
GW_REQUEST **Grown(RTS_UI32 nCapacity, RTS_UI32 *pNewCapacity)
{
    const RTS_UI64 newCap = nCapacity == 0 ? kInitialSlots : 2ull * nCapacity;
    // Keeps the byte size within 32 bits: with 8-byte pointers, growth stops above 536870911
    // slots.
    if (newCap > 0xFFFFFFFFull / sizeof(GW_REQUEST *))
        return nullptr;
    auto *p = static_cast<GW_REQUEST **>(GwAlloc(static_cast<RTS_SIZE>(newCap * sizeof(GW_REQUEST *))));
    if (p != nullptr)
        *pNewCapacity = static_cast<RTS_UI32>(newCap);
    return p;
}

// Maps a queue position to its slot, 0 being the oldest. With head 14 and capacity 16, position 3
// is slot 1. The capacity must not be 0.
GW_REQUEST *&UnhandledAt(RTS_UI32 i) { return g_gw.ppUnhandled[(g_gw.nUnhandledHead + i) % g_gw.nUnhandledCapacity]; }

/* The pending list is in the order the handles were given, and handles are given in ascending
   order: a handle is found by bisection. Should the counter ever wrap, the list is searched whole
   until it has emptied. */
bool s_bPendingUnordered = false;

/* The index of the pending request of that handle, or nPending. */
RTS_UI32 PendingIndex(RTS_UI64 h)
{
    if (s_bPendingUnordered) {
        for (RTS_UI32 i = 0; i < g_gw.nPending; i++)
            if (g_gw.ppPending[i]->ullHandle == h)
                return i;
        return g_gw.nPending;
    }
    // Finds the first handle not below h. For handles 3, 5, 9 and h = 5: mid 1 gives hi = 1, mid 0
    // gives lo = 1, and index 1 matches. An empty list gives 0, which equals nPending and so means
    // not found.
    RTS_UI32 lo = 0, hi = g_gw.nPending;
    while (lo < hi) {
        const RTS_UI32 mid = lo + (hi - lo) / 2;
        if (g_gw.ppPending[mid]->ullHandle < h)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < g_gw.nPending && g_gw.ppPending[lo]->ullHandle == h ? lo : g_gw.nPending;
}

bool HandleInUse(RTS_UI64 h) { return PendingIndex(h) != g_gw.nPending; }

// Skips 0 and GW_INVALID_ID, which lookups reject, and handles still pending, which matters once
// the counter has wrapped.
RTS_UI64 NextHandle()
{
    for (;;) {
        RTS_UI64 h = g_gw.ullNextHandle++;
        if (h != 0 && h != GW_INVALID_ID && !HandleInUse(h))
            return h;
    }
}

bool RemoveUnhandled(GW_REQUEST *p)
{
    for (RTS_UI32 i = 0; i < g_gw.nUnhandled; i++) {
        if (UnhandledAt(i) != p)
            continue;
        // Closes the gap by moving each later entry one position forward, so the arrival order
        // stays and the head need not move.
        for (RTS_UI32 j = i; j + 1 < g_gw.nUnhandled; j++)
            UnhandledAt(j) = UnhandledAt(j + 1);
        g_gw.nUnhandled--;
        return true;
    }
    return false;
}

// Needs i < nPending, as the count of moved entries is unsigned. Shifting, rather than filling the
// gap with the last entry, keeps the order bisection depends on.
void RemovePendingAt(RTS_UI32 i)
{
    memmove(&g_gw.ppPending[i], &g_gw.ppPending[i + 1], (g_gw.nPending - i - 1) * sizeof(GW_REQUEST *));
    g_gw.nPending--;
    if (g_gw.nPending == 0)
        s_bPendingUnordered = false;
}

bool RemovePending(GW_REQUEST *p)
{
    RTS_UI32 i = PendingIndex(p->ullHandle);
    if (i == g_gw.nPending || g_gw.ppPending[i] != p) {
        /* not listed under its handle: looked for by its record */
        for (i = 0; i < g_gw.nPending && g_gw.ppPending[i] != p; i++) {
        }
        if (i == g_gw.nPending)
            return false;
    }
    RemovePendingAt(i);
    return true;
}

/* Fills the reply record and queues it to the request's client (when it still exists). */
void QueueReply(RTS_UI64 ullClientId, GW_REPLY *pReply, RTS_UI32 ulRequestId, RTS_UI16 usType, RTS_RESULT result,
                RTS_UI32 ulDataSize)
{
    // The header is encoded before queuing because GwQueueReply may send the reply at once in this
    // thread. The reply record is given away here in either case: to the client's queue, or
    // released when the client is gone.
    GwEncodeReplyHeader(GwMakeReplyHeader(ulRequestId, usType, result, ulDataSize), pReply->header);
    pReply->ulDataSize = pReply->pData != nullptr ? ulDataSize : 0;
    GW_CLIENT *pClient = GwFindClient(ullClientId);
    if (pClient == nullptr) {
        GwReleaseReply(pReply);
        return;
    }
    GwQueueReply(pClient, pReply);
}

} // namespace

// False when either array is missing; one that was obtained stays in g_gw until
// GwFreeRequestLists. Handles start at 1 because 0 is not a valid one.
bool GwInitRequestLists()
{
    RTS_UI32 cap = 0;
    g_gw.ppUnhandled = Grown(0, &cap);
    g_gw.nUnhandledCapacity = g_gw.ppUnhandled != nullptr ? cap : 0;
    g_gw.ppPending = Grown(0, &cap);
    g_gw.nPendingCapacity = g_gw.ppPending != nullptr ? cap : 0;
    g_gw.nUnhandled = g_gw.nUnhandledHead = g_gw.nPending = 0;
    g_gw.ullNextHandle = 1;
    s_bPendingUnordered = false;
    return g_gw.ppUnhandled != nullptr && g_gw.ppPending != nullptr;
}

void GwFreeRequestLists()
{
    while (GW_REQUEST *p = GwDequeueUnhandledRequest())
        GwReleaseRequest(p);
    while (g_gw.nPending > 0)
        GwReleaseRequest(g_gw.ppPending[--g_gw.nPending]);
    if (g_gw.ppUnhandled != nullptr)
        SysMemFreeData(kCmp, g_gw.ppUnhandled);
    if (g_gw.ppPending != nullptr)
        SysMemFreeData(kCmp, g_gw.ppPending);
    // Null arrays with capacity 0 make a second call harmless and let a later append allocate
    // anew.
    g_gw.ppUnhandled = g_gw.ppPending = nullptr;
    g_gw.nUnhandledCapacity = g_gw.nPendingCapacity = 0;
}

// On false the ring is unchanged and the request still belongs to the caller; GwReceiveStep keeps
// it as the client's current request and tries again in a later step.
bool GwEnqueueUnhandledRequest(GW_REQUEST *pRequest)
{
    if (g_gw.nUnhandled == g_gw.nUnhandledCapacity) {
        RTS_UI32 cap = 0;
        GW_REQUEST **p = Grown(g_gw.nUnhandledCapacity, &cap);
        if (p == nullptr)
            return false;
        // Copies in queue order, not slot order, since the ring may wrap. With head 14 of 16 full
        // slots, old slots 14, 15, 0 become 0, 1, 2, which is why the head then restarts at 0.
        for (RTS_UI32 i = 0; i < g_gw.nUnhandled; i++)
            p[i] = UnhandledAt(i);
        if (g_gw.ppUnhandled != nullptr)
            SysMemFreeData(kCmp, g_gw.ppUnhandled);
        g_gw.ppUnhandled = p;
        g_gw.nUnhandledCapacity = cap;
        g_gw.nUnhandledHead = 0;
    }
    g_gw.nUnhandled++;
    UnhandledAt(g_gw.nUnhandled - 1) = pRequest;
    return true;
}

GW_REQUEST *GwDequeueUnhandledRequest()
{
    if (g_gw.nUnhandled == 0)
        return nullptr;
    GW_REQUEST *p = UnhandledAt(0);
    g_gw.nUnhandledHead = (g_gw.nUnhandledHead + 1) % g_gw.nUnhandledCapacity;
    g_gw.nUnhandled--;
    return p;
}

bool GwAppendPending(GW_REQUEST *pRequest)
{
    if (g_gw.nPending == g_gw.nPendingCapacity) {
        RTS_UI32 cap = 0;
        GW_REQUEST **p = Grown(g_gw.nPendingCapacity, &cap);
        if (p == nullptr)
            return false;
        if (g_gw.ppPending != nullptr) {
            memcpy(p, g_gw.ppPending, g_gw.nPending * sizeof(GW_REQUEST *));
            SysMemFreeData(kCmp, g_gw.ppPending);
        }
        g_gw.ppPending = p;
        g_gw.nPendingCapacity = cap;
    }
    // Taken only after room is certain, so a failed append uses up no handle.
    pRequest->ullHandle = NextHandle();
    // Comparing with the last entry is enough while the list is ordered. Once set, the flag stays
    // until the list is empty, as older high handles may still precede new low ones.
    if (g_gw.nPending > 0 && g_gw.ppPending[g_gw.nPending - 1]->ullHandle >= pRequest->ullHandle)
        s_bPendingUnordered = true;
    g_gw.ppPending[g_gw.nPending++] = pRequest;
    return true;
}

// The request may be in either list or in neither, as when GwReceiveStep cancels one it could not
// queue; not finding it is no error.
void GwRemoveFromLists(GW_REQUEST *pRequest)
{
    RemovePending(pRequest);
    RemoveUnhandled(pRequest);
}

GW_REQUEST *GwFindRequestByHandle(RTS_UI64 ullHandle)
{
    if (ullHandle == 0 || ullHandle == GW_INVALID_ID)
        return nullptr;
    const RTS_UI32 i = PendingIndex(ullHandle);
    return i < g_gw.nPending ? g_gw.ppPending[i] : nullptr;
}

// Request ids are matched together with the client, so equal ids of different clients do not
// collide. pExclude lets a caller look for another request with the same id as one it already has.
GW_REQUEST *GwFindClientRequest(RTS_UI64 ullClientId, RTS_UI32 ulRequestId, int listId, const GW_REQUEST *pExclude)
{
    auto matches = [&](GW_REQUEST *p) { return p != pExclude && p->ullClientId == ullClientId && p->header.ulRequestId == ulRequestId; };
    if (listId == GW_LIST_UNHANDLED) {
        for (RTS_UI32 i = 0; i < g_gw.nUnhandled; i++)
            if (matches(UnhandledAt(i)))
                return UnhandledAt(i);
        return nullptr;
    }
    if (listId == GW_LIST_PENDING) {
        for (RTS_UI32 i = 0; i < g_gw.nPending; i++)
            if (matches(g_gw.ppPending[i]))
                return g_gw.ppPending[i];
        return nullptr;
    }
    GW_LOG(LOG_ERROR, ERR_PARAMETER, "(<line>%d</line>): Invalid list id <listid>%d</listid>", __LINE__, listId);
    return nullptr;
}

void GwFinishRequestChecked(GW_REQUEST *pRequest, RTS_RESULT result, RTS_UI32 ulDataSize)
{
    if (pRequest == nullptr || pRequest->pReply == nullptr) {
        GW_ASSERT_LOG("FinishRequestChecked was called with an invalid request");
        return;
    }
    GW_REPLY *pReply = pRequest->pReply;
    // The reply passes to the client's queue, so it is detached before the request is released.
    // The release comes last because QueueReply still needs the request's client and id.
    pRequest->pReply = nullptr;
    GwRemoveFromLists(pRequest);
    QueueReply(pRequest->ullClientId, pReply, pRequest->header.ulRequestId, GW_REPLY_FINAL, result, ulDataSize);
    GwReleaseRequest(pRequest);
}

// Takes over pBuffer in every case: it is released when the handle is no longer pending, otherwise
// it becomes the reply's data.
void GwFinishRequestByHandle(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer)
{
    GW_REQUEST *p = GwFindRequestByHandle(ullHandle);
    if (p == nullptr || p->pReply == nullptr) {
        GwReleaseReplyBuffer(pBuffer);
        if (p != nullptr)
            GwFinishRequestChecked(p, result, 0);
        return;
    }
    // The caller may have filled the reply's own buffer; releasing it then would free the data
    // about to be sent.
    if (p->pReply->pData != pBuffer) {
        GwReleaseReplyBuffer(p->pReply->pData);
        p->pReply->pData = pBuffer;
    }
    GwFinishRequestChecked(p, result, ulDataSize);
}

void GwLockAndFinishRequestByHandle(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer)
{
    GwLockData();
    GwFinishRequestByHandle(ullHandle, result, ulDataSize, pBuffer);
    GwUnlockData();
}

// Uses a reply record of its own, so the one kept for the final reply stays untouched. pBuffer is
// consumed even on ERR_NOBUFFER, and a handle no longer pending gives ERR_OK.
RTS_RESULT GWSendIntermediateReply(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI16 usType, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer)
{
    GW_REQUEST *p = GwFindRequestByHandle(ullHandle);
    if (p == nullptr) {
        GwReleaseReplyBuffer(pBuffer);
        return ERR_OK;
    }
    if (GwFindClient(p->ullClientId) == nullptr) {
        GW_LOG(LOG_ERROR, ERR_FAILED, "Gateway (ASSERTION): Client not found in GWSendIntermediateReply");
        GwReleaseReplyBuffer(pBuffer);
        return ERR_OK;
    }
    GW_REPLY *pReply = GwTakeReply();
    if (pReply == nullptr) {
        GwReleaseReplyBuffer(pBuffer);
        return ERR_NOBUFFER;
    }
    pReply->pData = pBuffer;
    QueueReply(p->ullClientId, pReply, p->header.ulRequestId, usType, result, ulDataSize);
    return ERR_OK;
}

RTS_RESULT GWSendIntermediateReplyLocked(RTS_UI64 ullHandle, RTS_RESULT result, RTS_UI16 usType, RTS_UI32 ulDataSize, RTS_UI8 *pBuffer)
{
    GwLockData();
    RTS_RESULT r = GWSendIntermediateReply(ullHandle, result, usType, ulDataSize, pBuffer);
    GwUnlockData();
    return r;
}

void GwDropClientRequests(RTS_UI64 ullClientId)
{
    /* The unhandled queue is walked once from head to tail; other requests go back to the tail in
       their order. */
    const RTS_UI32 n = g_gw.nUnhandled;
    // The count is fixed beforehand, otherwise requeued requests would be visited again. With A1,
    // B1, A2 and client A dropped, three rounds leave B1. Each dequeue frees a slot, so putting a
    // request back needs no growth.
    for (RTS_UI32 i = 0; i < n; i++) {
        GW_REQUEST *p = GwDequeueUnhandledRequest();
        if (p == nullptr)
            break;
        if (p->ullClientId == ullClientId) {
            GwReleaseRequest(p);
        } else if (!GwEnqueueUnhandledRequest(p)) {
            GW_LOG(LOG_ERROR, ERR_NOMEMORY, "(<line>%d</line>):Unexpected failure of EnqueueUnhandledRequest", __LINE__);
            GwReleaseRequest(p);
        }
    }
    // Runs backwards because a removal shifts only later entries, which have been visited already.
    // For A, B, A, index 2 goes, 1 stays and 0 goes; forwards, an entry moved into the gap would
    // be skipped.
    for (RTS_UI32 i = g_gw.nPending; i-- > 0;) {
        GW_REQUEST *p = g_gw.ppPending[i];
        if (p->ullClientId != ullClientId)
            continue;
        RemovePending(p);
        GwReleaseRequest(p);
    }
}
