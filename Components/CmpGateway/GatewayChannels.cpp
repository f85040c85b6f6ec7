// The channel manager of the gateway server (command group 3): opens a channel-layer channel per
// open request, hands the client a random channel handle, carries one send at a time per channel
// (first in, first out per reference, round-robin between references), sends progress replies,
// delivers the controller's reply as the final reply, and closes and cleans up channels.
#include "GatewayChannels.h"
#include "CmpSrv.h"
#include "CmpRouter.h"
#include "SysMem.h"
#include "SysTime.h"

#include <string.h>

PF_GW_RANDOM_ID g_pfGwRandomId = ServerGenerateSessionId;
PF_GW_CHANNEL_STATUS g_pfGwChannelStatus = NetClientGetStatus;

namespace {

constexpr const char *kCmp = "CmpGateway";

GwChannel *s_pChannels = nullptr;
RTS_UI32 s_ulLastProgress = 0;
bool s_bProgressDone = false;
/* Opens whose records went away while the channel layer still carried them out: asked for their
   result until they end, and closed when they opened. */
struct OrphanOpen {
    RTS_UI32 ulOpenId;
    bool bOwnNode;
    RTS_UI64 ullShareKey;
};
OrphanOpen s_aOrphanOpens[GW_MAX_ORPHAN_OPENS];
RTS_UI32 s_nOrphanOpens = 0;
/* Send data of channels whose records went away while their channel-layer channel was still open:
   freed once that channel is closed, so that the channel layer never reads freed data. */
struct RetiredSend {
    RTS_UI16 usChannelId;
    RTS_UI8 *pData;
};
RetiredSend s_aRetired[GW_MAX_RETIRED_SENDS];
RTS_UI32 s_nRetired = 0;
/* Orders the opens waiting their turn in their nodes' lines. */
RTS_UI64 s_ullTurns = 0;

void ChMgrAppMessageReceived(void *pOwner, RTS_UI16 usChannelId, DATA_SPAN message);
void ChMgrAppChannelError(void *pOwner, RTS_UI16 usChannelId, RTS_UI32 ulError);

/* The interface object the channel layer's callbacks are registered through: asked for id 16 it
   answers itself, for id 48 the CHANNEL_APP_INTERFACE whose owner record is this object (its second
   pointer-sized member is the owner handed to the callbacks). */
struct ChannelInterfaceObject {
    void *pSelf;
    void *pOwner;
    RTS_I32 nRefs;
};
ChannelInterfaceObject s_itfObject = {&s_itfObject, &s_itfObject, 0};
CHANNEL_APP_INTERFACE s_appItf = {&s_itfObject, ChMgrAppMessageReceived, ChMgrAppChannelError};

constexpr RTS_UI32 ITFID_BASE = 16;
constexpr RTS_UI32 ITFID_CHANNEL_APP = 48;

void *QueryInterface(RTS_UI32 ulItfId)
{
    if (ulItfId == ITFID_BASE) {
        s_itfObject.nRefs++;
        return &s_itfObject;
    }
    return ulItfId == ITFID_CHANNEL_APP ? &s_appItf : nullptr;
}

template <typename T>
void RingInsert(T *&head, T *p)
{
    if (head == nullptr) {
        p->pPrev = p->pNext = p;
        head = p;
        return;
    }
    p->pNext = head;
    p->pPrev = head->pPrev;
    head->pPrev->pNext = p;
    head->pPrev = p;
}

template <typename T>
void RingRemove(T *&head, T *p)
{
    if (p->pNext == p) {
        if (head != p)
            GW_ASSERT_LOG("Inconsisten channel list!");
        head = nullptr;
    } else {
        p->pPrev->pNext = p->pNext;
        p->pNext->pPrev = p->pPrev;
        if (head == p)
            head = p->pNext;
    }
    p->pPrev = p->pNext = nullptr;
}

/* Every member of a ring, safe against removing the visited one. */
template <typename T, typename F>
void RingEach(T *head, F fn)
{
    if (head == nullptr)
        return;
    T *p = head;
    T *last = head->pPrev;
    for (;;) {
        T *next = p->pNext;
        const bool bLast = p == last;
        fn(p);
        if (bLast)
            break;
        p = next;
    }
}

/* ---- reference queues ---- */

bool QueuePush(GwChannelRef *r, RTS_UI64 h)
{
    if (r->nQueued == r->nQueueCap) {
        const RTS_UI32 cap = r->nQueueCap == 0 ? 2 : 2 * r->nQueueCap;
        auto *p = static_cast<RTS_UI64 *>(GwAlloc(cap * sizeof(RTS_UI64)));
        if (p == nullptr)
            return false;
        for (RTS_UI32 i = 0; i < r->nQueued; i++)
            p[i] = r->pQueue[(r->nQueueHead + i) % r->nQueueCap];
        if (r->pQueue != nullptr)
            SysMemFreeData(kCmp, r->pQueue);
        r->pQueue = p;
        r->nQueueCap = cap;
        r->nQueueHead = 0;
    }
    r->pQueue[(r->nQueueHead + r->nQueued) % r->nQueueCap] = h;
    r->nQueued++;
    return true;
}

bool QueuePop(GwChannelRef *r, RTS_UI64 *pH)
{
    if (r->nQueued == 0)
        return false;
    *pH = r->pQueue[r->nQueueHead];
    r->nQueueHead = (r->nQueueHead + 1) % r->nQueueCap;
    r->nQueued--;
    return true;
}

/* ---- lookups ---- */

template <typename F>
GwChannelRef *FindRef(F match)
{
    GwChannelRef *found = nullptr;
    RingEach(s_pChannels, [&](GwChannel *c) {
        RingEach(c->pVChannels, [&](GwVirtualChannel *v) {
            RingEach(v->pRefs, [&](GwChannelRef *r) {
                if (found == nullptr && match(r))
                    found = r;
            });
        });
    });
    return found;
}

/* The channels a client holds or is opening. */
RTS_UI32 ChannelsOf(RTS_UI64 ullClientId)
{
    RTS_UI32 n = 0;
    FindRef([&](GwChannelRef *r) {
        n += r->ullClientId == ullClientId ? 1u : 0u;
        return false;
    });
    return n;
}

/* Whether two channels go to one node. */
bool SameNode(const GwChannel *a, const GwChannel *b)
{
    if (a->bOwnNode || b->bOwnNode)
        return a->bOwnNode && b->bOwnNode;
    return a->ulAddressType == b->ulAddressType && a->lOffset == b->lOffset && a->nWords == b->nWords &&
           memcmp(a->ausWords, b->ausWords, 2u * a->nWords) == 0;
}

/* Whether an open names this device's own node: its address, or a relative address that ends here. */
bool IsOwnNode(const GW_OPEN_CHANNEL_DATA &d)
{
    if (d.usAddressType == PEER_ADDRESS_RELATIVE)
        return d.sRelativeOffset == static_cast<RTS_I32>(d.usAddressWords);
    RTS_HANDLE hRouter = nullptr;
    NODE_ADDRESS own = {};
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK || RouterGetHostAddress(hRouter, &own) != ERR_OK)
        return false;
    return d.usAddressType == PEER_ADDRESS_ABSOLUTE && own.nCount == d.usAddressWords && own.nCount > 0 &&
           memcmp(own.address, d.ausAddress, 2u * own.nCount) == 0;
}

/* A client's close of its channel: one that never carried a reply keeps that client from the node
   for a while, so that opening and closing again and again costs only the client itself (the node's
   own rule would fence off every tool of this device, which all share its address). */
void NoteClose(const GwChannelRef *r)
{
    const GwChannel *c = r->pOwner->pOwner;
    if (!c->bReplied)
        GwQuarantineNote(r->ullClientId, c->ulAddressType, c->lOffset, c->nWords, c->ausWords);
}

GwChannelRef *FindRef(RTS_UI32 ulHandle, RTS_UI64 ullClientId)
{
    return FindRef([&](GwChannelRef *r) { return r->ulHandle == ulHandle && r->ullClientId == ullClientId; });
}

GwChannel *FindChannelById(RTS_UI16 usChannelId)
{
    GwChannel *found = nullptr;
    RingEach(s_pChannels, [&](GwChannel *c) {
        if (found == nullptr && c->ulState == GW_CHANNEL_STATE_OPEN && c->usChannelId == usChannelId)
            found = c;
    });
    return found;
}

bool HandleInUse(RTS_UI32 h)
{
    return FindRef([&](GwChannelRef *r) { return r->ulHandle == h; }) != nullptr;
}

/* ---- records ---- */

void FreeRef(GwChannelRef *r)
{
    if (r->pQueue != nullptr)
        SysMemFreeData(kCmp, r->pQueue);
    SysMemFreeData(kCmp, r);
}

void RememberOrphanOpen(const GwChannel *c)
{
    if (c->ulState != GW_CHANNEL_STATE_WAITING && c->ulState != GW_CHANNEL_STATE_FETCHING)
        return;
    if (s_nOrphanOpens < GW_MAX_ORPHAN_OPENS)
        s_aOrphanOpens[s_nOrphanOpens++] = OrphanOpen{c->ulOpenId, c->bOwnNode != 0, c->ullShareKey};
}

/* Keeps a channel's send data until its channel-layer channel is closed (CloseRouterChannel). */
void RetireSendData(GwChannel *c)
{
    if (c->pSendData == nullptr)
        return;
    if (s_nRetired < GW_MAX_RETIRED_SENDS)
        s_aRetired[s_nRetired++] = RetiredSend{c->usChannelId, c->pSendData};
    else
        SysMemFreeData(kCmp, c->pSendData); /* never reached: each entry goes with its channel's close */
    c->pSendData = nullptr;
}

void DeleteChannel(GwChannel *c)
{
    if (c->pVChannels != nullptr) {
        GW_ASSERT_LOG("May not delete channel with existing virtual channels");
        return;
    }
    RetireSendData(c);
    RememberOrphanOpen(c);
    RingRemove(s_pChannels, c);
    SysMemFreeData(kCmp, c);
}

/* Removes a reference and, when empty, its virtual channel; answers the channel when it has no
   virtual channel left (the caller fails or deletes it), else null. */
GwChannel *DeleteRef(GwChannelRef *r)
{
    GwVirtualChannel *v = r->pOwner;
    if (v == nullptr) {
        GW_ASSERT_LOG("Owner of the virtual channel reference is null");
        FreeRef(r);
        return nullptr;
    }
    RingRemove(v->pRefs, r);
    FreeRef(r);
    if (v->pRefs != nullptr)
        return nullptr;
    GwChannel *c = v->pOwner;
    if (c == nullptr) {
        GW_ASSERT_LOG("Owner of the virtual channel is null");
        SysMemFreeData(kCmp, v);
        return nullptr;
    }
    RingRemove(c->pVChannels, v);
    SysMemFreeData(kCmp, v);
    return c->pVChannels == nullptr ? c : nullptr;
}

bool IsOpenRequest(const GW_REQUEST *p)
{
    return p->header.usCmdGroup == GW_CMDGROUP_CHANNEL && p->header.usSubCmd == GW_SUBCMD_OPEN_CHANNEL;
}

/* Answers every queued request of the channel with result (417 for a non-open request of a channel
   not yet open) and deletes its records. The current request is the caller's. */
void FailChannel(GwChannel *c, RTS_RESULT result)
{
    RingEach(c->pVChannels, [&](GwVirtualChannel *v) {
        RingEach(v->pRefs, [&](GwChannelRef *r) {
            RTS_UI64 h;
            while (QueuePop(r, &h)) {
                GW_REQUEST *p = GwFindRequestByHandle(h);
                if (p == nullptr)
                    continue;
                RTS_RESULT rr = result;
                if (c->ulState != GW_CHANNEL_STATE_OPEN && !IsOpenRequest(p)) {
                    GW_ASSERT_LOG("A non open request was found for a opening channel");
                    rr = ERR_L4_UNKNOWN_CHANNEL;
                }
                GwFinishRequestChecked(p, rr, 0);
            }
            DeleteRef(r);
        });
    });
    if (c->pVChannels == nullptr) {
        /* DeleteRef left the channel when its last virtual channel went */
        DeleteChannel(c);
    }
}

RTS_RESULT CloseRouterChannel(RTS_UI16 usChannelId)
{
    NetClientUnregisterAppInterface(usChannelId, &s_appItf);
    RTS_RESULT r = NetClientCloseChannel(usChannelId);
    if (r != ERR_OK)
        GW_LOG(LOG_ERROR, r, "Gateway/channel manager: NetClientCloseChannel returned with error result");
    /* The closing channel is sent on no more: its retired send data can go. */
    RTS_UI8 *apFree[GW_MAX_RETIRED_SENDS];
    RTS_UI32 nFree = 0;
    GwLockData();
    for (RTS_UI32 i = 0; i < s_nRetired;) {
        if (s_aRetired[i].usChannelId == usChannelId) {
            apFree[nFree++] = s_aRetired[i].pData;
            s_aRetired[i] = s_aRetired[--s_nRetired];
        } else {
            i++;
        }
    }
    GwUnlockData();
    for (RTS_UI32 i = 0; i < nFree; i++)
        SysMemFreeData(kCmp, apFree[i]);
    return r;
}

/* How the channel-layer channel of an emptied record goes, once the data lock is released. */
struct ChannelClose {
    RTS_UI16 usChannelId = 0;
    bool bClose = false;         /* it is open */
    bool bPart = false;          /* to another node, and it never carried a reply */
    bool bReplyUnderWay = false; /* a send still awaits its reply */
    RTS_UI64 ullShareKey = 0;    /* whose it was */
    RTS_UI64 ullClientId = 0;
};

/* Fails a channel with 417 (with bCurrent its current request too, else the caller's); answers how
   its channel id must be closed. */
ChannelClose DropChannel(GwChannel *c, bool bCurrent)
{
    ChannelClose cc;
    cc.usChannelId = c->usChannelId;
    cc.bClose = c->ulState == GW_CHANNEL_STATE_OPEN;
    cc.bPart = cc.bClose && !c->bReplied && !c->bOwnNode;
    cc.bReplyUnderWay = c->ullCurrent != GW_INVALID_ID;
    cc.ullShareKey = c->ullShareKey;
    cc.ullClientId = c->ullClientId;
    if (bCurrent && c->ullCurrent != GW_INVALID_ID) {
        GwFinishRequestByHandle(c->ullCurrent, ERR_L4_UNKNOWN_CHANNEL, 0, nullptr);
        c->ullCurrent = GW_INVALID_ID;
    }
    FailChannel(c, ERR_L4_UNKNOWN_CHANNEL);
    return cc;
}

/* Fails an emptied channel with 417; answers how its channel id must be closed. */
ChannelClose DropEmptyChannel(GwChannel *c) { return DropChannel(c, false); }

/* Without the data lock: a channel that never carried a reply parts with the node first. */
void CloseChannel(const ChannelClose &cc)
{
    if (!cc.bClose)
        return;
    if (cc.bPart && GwPartChannel(cc.usChannelId, cc.bReplyUnderWay, cc.ullShareKey, cc.ullClientId))
        return;
    CloseRouterChannel(cc.usChannelId);
}

/* Without the data lock: a channel whose open result found no record any more. */
void CloseOrphan(RTS_UI16 usChannelId, bool bOwnNode, RTS_UI64 ullShareKey)
{
    if (!bOwnNode) {
        NetClientRegisterAppInterface(usChannelId, &s_appItf);
        if (GwPartChannel(usChannelId, false, ullShareKey, 0))
            return;
    }
    CloseRouterChannel(usChannelId);
}

/* ---- the lines of opens waiting their turn ---- */

/* The gateway's open channels to c's node. */
RTS_UI32 OpenTo(const GwChannel *c)
{
    RTS_UI32 n = 0;
    RingEach(s_pChannels, [&](GwChannel *p) { n += p->ulState == GW_CHANNEL_STATE_OPEN && SameNode(p, c) ? 1u : 0u; });
    return n;
}

/* Whether opens wait their turn for c's node (c itself aside). */
bool HasLine(const GwChannel *c)
{
    bool b = false;
    RingEach(s_pChannels, [&](GwChannel *p) { b = b || (p != c && p->ullTurn != 0 && SameNode(p, c)); });
    return b;
}

/* Whether an open of a line has had its turn and is taking its place: it opens again, or waits for
   the channel that gave way to it to close. */
bool TakingPlace(const GwChannel *p)
{
    return p->ullTurn != 0 && (p->ulState != GW_CHANNEL_STATE_GIVING_WAY || p->bAwaitClose);
}

/* The places of c's node the gateway holds or is taking: its open channels and the opens of the line
   taking theirs (c itself aside). */
RTS_UI32 Occupied(const GwChannel *c)
{
    RTS_UI32 n = OpenTo(c);
    RingEach(s_pChannels, [&](GwChannel *p) { n += p != c && TakingPlace(p) && SameNode(p, c) ? 1u : 0u; });
    return n;
}

/* Whether c is first of those still waiting their turn in its node's line. */
bool FirstInLine(const GwChannel *c)
{
    bool bFirst = c->ullTurn != 0;
    RingEach(s_pChannels, [&](GwChannel *p) {
        bFirst = bFirst && !(p->ullTurn != 0 && !TakingPlace(p) && p->ullTurn < c->ullTurn && SameNode(p, c));
    });
    return bFirst;
}

/* Puts c at the end of its node's line: false, with a line, when its address already waits for that
   node or GW_MAX_CHANNEL_WAITS opens wait. */
bool JoinLine(GwChannel *c)
{
    if (c->ullTurn != 0)
        return true;
    RTS_UI32 nWaiting = 0;
    bool bAddressWaits = false;
    RingEach(s_pChannels, [&](GwChannel *p) {
        if (p->ullTurn == 0)
            return;
        nWaiting++;
        bAddressWaits = bAddressWaits || (p->ullShareKey == c->ullShareKey && SameNode(p, c));
    });
    if (bAddressWaits || nWaiting >= GW_MAX_CHANNEL_WAITS) {
        GwLogShareRefusal(GW_REFUSED_CHANNEL_SHARE, static_cast<RTS_UI32>(c->ullShareKey),
                          bAddressWaits ? "an open while an open of its address waits its turn for that node"
                                        : "an open while %u opens wait their turn for a channel",
                          static_cast<unsigned>(nWaiting));
        return false;
    }
    c->ullTurn = ++s_ullTurns;
    return true;
}

/* ---- opening ---- */

void ChannelOpened(GwChannel *c)
{
    c->ulState = GW_CHANNEL_STATE_OPEN;
    c->ullGivenAt = GwNowMs();
    c->ullTurn = 0;
    RingEach(c->pVChannels, [&](GwVirtualChannel *v) {
        RingEach(v->pRefs, [&](GwChannelRef *r) {
            GwClientGranted(r->ullClientId, c->ulBufferSize);
            RTS_UI64 h;
            while (QueuePop(r, &h)) {
                GW_REQUEST *p = GwFindRequestByHandle(h);
                if (p == nullptr || GwFindClient(p->ullClientId) == nullptr)
                    continue;
                if (!IsOpenRequest(p) || p->pReply == nullptr || p->pReply->pData == nullptr) {
                    GW_ASSERT_LOG("A non open request was found for a opening channel.");
                    GwFinishRequestChecked(p, ERR_L4_UNKNOWN_CHANNEL, 0);
                    continue;
                }
                GwEncodeOpenChannelReply(GW_OPEN_CHANNEL_REPLY{r->ulHandle, c->ulBufferSize, static_cast<RTS_UI8>(c->bBigEndian ? 1 : 0), 0, 0},
                                         p->pReply->pData, GW_OPEN_CHANNEL_REPLY_SIZE);
                GwFinishRequestChecked(p, ERR_OK, GW_OPEN_CHANNEL_REPLY_SIZE);
            }
        });
    });
}

RTS_RESULT HandleOpen(RTS_UI64 ullHandle, GW_REQUEST *pRequest)
{
    GW_OPEN_CHANNEL_DATA d;
    if (GwDecodeOpenChannel(pRequest->pData, pRequest->header.ulDataSize, &d) != GwWireResult::Ok) {
        GwLogClientError(pRequest->ullClientId, ERR_GW_MALFORMED, "Gateway/channel manager: Received invalid open channel package");
        return ERR_GW_MALFORMED;
    }
    const GW_CLIENT *pClient = GwFindClient(pRequest->ullClientId);
    const RTS_UI32 ulPeer = pClient != nullptr ? pClient->ulPeerAddress : 0;
    if (GwQuarantined(pRequest->ullClientId, d.usAddressType, d.sRelativeOffset, d.usAddressWords, d.ausAddress)) {
        GwLogShareRefusal(GW_REFUSED_QUARANTINE, ulPeer, "open within %u s of closing a channel to that node before any reply",
                          static_cast<unsigned>(GW_CHANNEL_QUARANTINE_MS / 1000u));
        GwFinishRequestChecked(pRequest, ERR_L4_OPEN_REFUSED, 0);
        return ERR_OK;
    }
    /* Its channels to other nodes waiting to close after an identification count as its own, so that
       its closes before any reply cost only itself while the places for that are all taken. */
    const bool bOwnNode = IsOwnNode(d);
    if (ChannelsOf(pRequest->ullClientId) + (bOwnNode ? 0u : GwPartingWaitsOf(pRequest->ullClientId)) >= GwChannelsPerClient()) {
        GwFinishRequestChecked(pRequest, ERR_L4_OPEN_REFUSED, 0);
        return ERR_OK;
    }
    if (pRequest->pReply->pData == nullptr) {
        pRequest->pReply->pData = GwGetReplyBuffer(GW_OPEN_CHANNEL_REPLY_SIZE);
        if (pRequest->pReply->pData == nullptr)
            return ERR_NOBUFFER;
    }
    /* The handle comes from the random source or not at all. */
    RTS_UI32 ulChannelHandle = 0;
    do {
        RTS_RESULT r = g_pfGwRandomId(&ulChannelHandle);
        if (r != ERR_OK) {
            GwFinishRequestChecked(pRequest, r, 0);
            return ERR_OK;
        }
    } while (HandleInUse(ulChannelHandle));

    auto *c = static_cast<GwChannel *>(GwAlloc(sizeof(GwChannel)));
    auto *v = static_cast<GwVirtualChannel *>(GwAlloc(sizeof(GwVirtualChannel)));
    auto *r = static_cast<GwChannelRef *>(GwAlloc(sizeof(GwChannelRef)));
    if (c != nullptr)
        memset(c, 0, sizeof(*c));
    if (v != nullptr)
        memset(v, 0, sizeof(*v));
    if (r != nullptr)
        memset(r, 0, sizeof(*r));
    if (c == nullptr || v == nullptr || r == nullptr || !QueuePush(r, ullHandle)) {
        if (r != nullptr)
            FreeRef(r);
        if (v != nullptr)
            SysMemFreeData(kCmp, v);
        if (c != nullptr)
            SysMemFreeData(kCmp, c);
        return ERR_NOBUFFER;
    }
    c->ulAddressType = d.usAddressType;
    c->lOffset = d.sRelativeOffset;
    c->nWords = d.usAddressWords;
    memcpy(c->ausWords, d.ausAddress, 2u * d.usAddressWords);
    c->ulBufferSize = d.ulBufferSize;
    c->bOwnNode = bOwnNode ? 1u : 0u;
    c->ullClientId = pRequest->ullClientId;
    c->ullShareKey = GwChannelShareKey(pRequest->ullClientId);
    c->ullCurrent = GW_INVALID_ID;
    c->ulState = GW_CHANNEL_STATE_OPEN_REQUESTED;
    r->ullClientId = pRequest->ullClientId;
    r->ulHandle = ulChannelHandle;
    r->pOwner = v;
    v->pOwner = c;
    RingInsert(v->pRefs, r);
    RingInsert(c->pVChannels, v);
    RingInsert(s_pChannels, c);
    /* While opens wait their turn for this node, a place that comes free is theirs: this one waits
       behind them instead of racing them to the node. */
    if (HasLine(c)) {
        if (!JoinLine(c)) {
            RTS_UI64 h;
            while (QueuePop(r, &h)) {
            }
            if (GwChannel *pEmpty = DeleteRef(r))
                DeleteChannel(pEmpty);
            GwFinishRequestChecked(pRequest, ERR_L4_OPEN_REFUSED, 0);
            return ERR_OK;
        }
        c->ulState = GW_CHANNEL_STATE_GIVING_WAY;
        c->nOpenAtRefusal = Occupied(c);
        return ERR_OK;
    }

    PEER_ADDRESS peer = {c->ulAddressType, c->lOffset, c->nWords, nullptr};
    RTS_UI16 words[16];
    memcpy(words, c->ausWords, sizeof(words));
    peer.pAddress = words;
    const RTS_UI32 ulBufferSize = c->ulBufferSize;
    const RTS_UI64 ullClientId = pRequest->ullClientId;
    GwUnlockData();
    RTS_UI32 ulOpenId = 0;
    RTS_RESULT res = NetClientOpenChannel(&peer, ulBufferSize, &ulOpenId);
    GwLockData();
    GwChannelRef *pRef = FindRef(ulChannelHandle, ullClientId);
    if (res == ERR_OK || res == ERR_PENDING) {
        if (pRef == nullptr) {
            GW_ASSERT_LOG("VirtualChannelRef was lost during call to NetClientOpenChannel. This is an error and should be fixed as soon as "
                          "possible. Furthermore this causes a small memory leak, thus the gateway should eventually be restarted");
            if (s_nOrphanOpens < GW_MAX_ORPHAN_OPENS)
                s_aOrphanOpens[s_nOrphanOpens++] = OrphanOpen{ulOpenId, bOwnNode, GwChannelShareKey(ullClientId)};
            return ERR_OK;
        }
        pRef->pOwner->pOwner->ulOpenId = ulOpenId;
        pRef->pOwner->pOwner->ulState = GW_CHANNEL_STATE_WAITING;
        return ERR_OK;
    }
    if (pRef != nullptr) {
        /* The queued open handle is this request: take it out before deleting. */
        RTS_UI64 h;
        while (QueuePop(pRef, &h)) {
        }
        if (GwChannel *pEmpty = DeleteRef(pRef))
            DeleteChannel(pEmpty);
    }
    if (res == ERR_NOBUFFER || res == ERR_NUMPENDING)
        return res;
    if (GW_REQUEST *p = GwFindRequestByHandle(ullHandle))
        GwFinishRequestChecked(p, res, 0);
    return ERR_OK;
}

/* ---- sending ---- */

/* The next request of the channel round-robin; null when none. */
GW_REQUEST *NextRequest(GwChannel *c, GwChannelRef **ppRef)
{
    if (c->pVChannels == nullptr) {
        GW_ASSERT_LOG("(ASSERTION) Channel without virtual channels detected");
        return nullptr;
    }
    GW_REQUEST *pFound = nullptr;
    RingEach(c->pVChannels, [&](GwVirtualChannel *v) {
        if (pFound != nullptr)
            return;
        if (v->pRefs == nullptr) {
            GW_LOG(LOG_ERROR, ERR_FAILED, "(<line>%d</line>) (ASSERTION) Virtual channel without reference detected", __LINE__);
            return;
        }
        RingEach(v->pRefs, [&](GwChannelRef *r) {
            /* a client whose replies pile up gets no send started */
            if (pFound == nullptr && r->nQueued > 0 && GwClientSendsHeld(r->ullClientId))
                return;
            RTS_UI64 h;
            while (pFound == nullptr && QueuePop(r, &h)) {
                pFound = GwFindRequestByHandle(h);
                if (pFound == nullptr)
                    GW_LOG(LOG_ERROR, ERR_FAILED, "(<line>%d</line>) (ASSERTION) Dequeued request id not in list of pending reqeusts", __LINE__);
            }
            if (pFound != nullptr && *ppRef == nullptr) {
                *ppRef = r;
                /* the next turn starts behind this reference */
                v->pRefs = r->pNext;
            }
        });
        if (pFound != nullptr)
            c->pVChannels = v->pNext;
    });
    return pFound;
}

void SendNextMessageForChannel(RTS_UI16 usChannelId)
{
    for (;;) {
        ChannelClose close;
        GwLockData();
        GwChannel *c = FindChannelById(usChannelId);
        if (c == nullptr || c->ullCurrent != GW_INVALID_ID) {
            GwUnlockData();
            return;
        }
        GwChannelRef *pRef = nullptr;
        GW_REQUEST *p = NextRequest(c, &pRef);
        if (p == nullptr) {
            GwUnlockData();
            return;
        }
        if (p->header.usSubCmd == GW_SUBCMD_CLOSE_CHANNEL) {
            GwChannelRef *pTarget = FindRef(p->channel.ulChannelHandle, p->ullClientId);
            RTS_RESULT r = ERR_L4_UNKNOWN_CHANNEL;
            if (pTarget != nullptr) {
                /* Requests still queued behind the close are refused with it. */
                RTS_UI64 h;
                while (QueuePop(pTarget, &h))
                    if (GW_REQUEST *q = GwFindRequestByHandle(h))
                        GwFinishRequestChecked(q, ERR_L4_UNKNOWN_CHANNEL, 0);
                NoteClose(pTarget);
                if (GwChannel *pEmpty = DeleteRef(pTarget))
                    close = DropEmptyChannel(pEmpty);
                r = ERR_OK;
            }
            GwFinishRequestChecked(p, r, 0);
            GwUnlockData();
            if (close.bClose) {
                CloseChannel(close);
                return;
            }
            continue;
        }
        if (p->header.usSubCmd != GW_SUBCMD_SEND) {
            if (IsOpenRequest(p))
                GW_ASSERT_LOG("open channel request found in SendNextMessageForChannel");
            else
                GW_LOG(LOG_ERROR, ERR_FAILED, "(<line>%d</line>) (ASSERTION): unexpected request (subcommand <subcmd>%d</subcmd>) found in SendNextMessageForChannel",
                       __LINE__, static_cast<int>(p->header.usSubCmd));
            GwFinishRequestChecked(p, ERR_FAILED, 0);
            GwUnlockData();
            continue;
        }
        const RTS_UI64 ullHandle = p->ullHandle;
        c->ullCurrent = ullHandle;
        c->ullAskedAt = GwNowMs();
        /* The request's data goes with the channel: the channel layer reads it until the message is
           acknowledged, and a removal of the client meanwhile cannot free it. */
        RTS_UI8 *pData = p->pData;
        p->pData = nullptr;
        if (c->pSendData != nullptr)
            SysMemFreeData(kCmp, c->pSendData); /* the previous send has its reply */
        c->pSendData = pData;
        const GW_SEND_DATA_HEADER head = p->channel;
        GwUnlockData();
        RTS_RESULT r = NetClientSend(usChannelId, DATA_SPAN{pData + GW_SEND_DATA_HEADER_SIZE, head.ulLength});
        if (r == ERR_OK)
            return;
        GwLockData();
        c = FindChannelById(usChannelId);
        if (c != nullptr && c->ullCurrent == ullHandle) {
            c->ullCurrent = GW_INVALID_ID;
            SysMemFreeData(kCmp, c->pSendData); /* refused: the channel layer holds no pointer to it */
            c->pSendData = nullptr;
        } else if (c != nullptr)
            GW_ASSERT_LOG("The channels current request must not change");
        GwFinishRequestByHandle(ullHandle, r, 0, nullptr);
        GwUnlockData();
    }
}

RTS_RESULT HandleSend(GW_REQUEST *pRequest, RTS_UI16 *pusChannelId)
{
    GW_SEND_DATA send;
    if (GwDecodeSend(pRequest->pData, pRequest->header.ulDataSize, &send) != GwWireResult::Ok) {
        GwLogClientError(pRequest->ullClientId, ERR_GW_MALFORMED, "Gateway/channel manager: Received invalid send package");
        return ERR_GW_MALFORMED;
    }
    /* the decoded header goes with the request into the channel's queue */
    pRequest->channel = send.head;
    GwChannelRef *r = FindRef(send.head.ulChannelHandle, pRequest->ullClientId);
    if (r == nullptr) {
        GwFinishRequestChecked(pRequest, ERR_L4_UNKNOWN_CHANNEL, 0);
        return ERR_OK;
    }
    GwChannel *c = r->pOwner->pOwner;
    if (send.head.ulLength > c->ulBufferSize) {
        GwFinishRequestChecked(pRequest, ERR_L4_CLT_TOO_BIG, 0);
        return ERR_OK;
    }
    if (r->bClosing) {
        GwFinishRequestChecked(pRequest, ERR_L4_UNKNOWN_CHANNEL, 0);
        return ERR_OK;
    }
    RTS_UI8 *pBuffer = GwGetReplyBuffer(c->ulBufferSize);
    if (pBuffer == nullptr)
        return ERR_NOBUFFER;
    GwReleaseReplyBuffer(pRequest->pReply->pData);
    pRequest->pReply->pData = pBuffer;
    pRequest->pReply->ulDataSize = c->ulBufferSize;
    if (!QueuePush(r, pRequest->ullHandle))
        return ERR_NOBUFFER;
    *pusChannelId = c->ulState == GW_CHANNEL_STATE_OPEN ? c->usChannelId : 0;
    return c->ulState == GW_CHANNEL_STATE_OPEN ? ERR_PENDING : ERR_OK;
}

RTS_RESULT HandleClose(GW_REQUEST *pRequest, ChannelClose *pClose)
{
    GW_CLOSE_CHANNEL_DATA close;
    if (GwDecodeCloseChannel(pRequest->pData, pRequest->header.ulDataSize, &close) != GwWireResult::Ok) {
        GwLogClientError(pRequest->ullClientId, ERR_GW_MALFORMED, "Gateway/channel manager: Received invalid close channel package");
        return ERR_GW_MALFORMED;
    }
    /* the decoded handle goes with the request into the channel's queue */
    pRequest->channel = GW_SEND_DATA_HEADER{close.ulChannelHandle, 0};
    GwChannelRef *r = FindRef(close.ulChannelHandle, pRequest->ullClientId);
    if (r == nullptr || r->bClosing) {
        GwFinishRequestChecked(pRequest, ERR_L4_UNKNOWN_CHANNEL, 0);
        return ERR_OK;
    }
    GwChannel *c = r->pOwner->pOwner;
    if (r->nQueued > 0 || c->ullCurrent != GW_INVALID_ID) {
        if (!QueuePush(r, pRequest->ullHandle))
            return ERR_NOBUFFER;
        r->bClosing = 1;
        return ERR_OK;
    }
    NoteClose(r);
    if (GwChannel *pEmpty = DeleteRef(r)) {
        if (pEmpty->ullCurrent == GW_INVALID_ID)
            *pClose = DropEmptyChannel(pEmpty);
    }
    GwFinishRequestChecked(pRequest, ERR_OK, 0);
    return ERR_OK;
}

/* ---- callbacks of the channel layer ---- */

void ChMgrAppMessageReceived(void *, RTS_UI16 usChannelId, DATA_SPAN message)
{
    GwLockData();
    GwChannel *c = FindChannelById(usChannelId);
    if (c == nullptr) {
        GwPartingEnded(usChannelId);
        GwUnlockData();
        return;
    }
    const RTS_UI64 ullHandle = c->ullCurrent;
    c->ullCurrent = GW_INVALID_ID;
    c->bReplied = 1;
    GW_REQUEST *p = GwFindRequestByHandle(ullHandle);
    if (p != nullptr) {
        if (p->pReply == nullptr || p->pReply->pData == nullptr || p->pReply->ulDataSize != c->ulBufferSize) {
            GW_ASSERT_LOG("Unexpected size of preallocated reply buffer");
            GwFinishRequestByHandle(ullHandle, ERR_FAILED, 0, nullptr);
        } else if (message.ulSize > c->ulBufferSize) {
            GW_ASSERT_LOG("Message size exceeds commbuffer size");
            GwFinishRequestByHandle(ullHandle, ERR_FAILED, 0, nullptr);
        } else {
            RTS_UI8 *pBuffer = p->pReply->pData;
            p->pReply->pData = nullptr;
            GwUnlockData();
            if (message.ulSize > 0)
                memcpy(pBuffer, message.pData, message.ulSize);
            GwLockAndFinishRequestByHandle(ullHandle, ERR_OK, message.ulSize, pBuffer);
            SendNextMessageForChannel(usChannelId);
            return;
        }
    }
    GwUnlockData();
    SendNextMessageForChannel(usChannelId);
}

void ChMgrAppChannelError(void *, RTS_UI16 usChannelId, RTS_UI32 ulError)
{
    GwLockData();
    GwChannel *c = FindChannelById(usChannelId);
    if (c == nullptr) {
        GwPartingEnded(usChannelId);
        GwUnlockData();
        return;
    }
    if (c->ullCurrent != GW_INVALID_ID)
        GwFinishRequestByHandle(c->ullCurrent, ulError, 0, nullptr);
    c->ullCurrent = GW_INVALID_ID;
    FailChannel(c, ulError);
    GwUnlockData();
    CloseRouterChannel(usChannelId);
}

/* ---- giving way ---- */

/* What a turn of an open first in its node's line came to. */
struct Turn {
    ChannelClose gaveWay;  /* the channel that gave way, to be closed once the lock is released */
    bool bOpen = false;    /* the open goes to the node again now (after that close) */
    bool bRefused = false; /* its own address holds the most of the node's channels */
};

/* The turn of c, waiting in its node's line (GIVING_WAY, not awaiting a close): when an address
   holding more of the gateway's open channels to the node than c's address has one held past its
   tenure, the one held longest gives way (failed like a lost channel, closed through the parting
   when it never carried a reply) and c opens again at once, or once that parting is over; when a
   channel to the node went meanwhile, c opens again; else it keeps waiting. Under the data lock. */
Turn TakeTurn(GwChannel *c)
{
    Turn t;
    if (Occupied(c) < c->nOpenAtRefusal) {
        t.bOpen = true;
        c->ulState = GW_CHANNEL_STATE_OPEN_REQUESTED; /* no other pass takes it up meanwhile */
        return t;
    }
    const RTS_UI32 n = OpenTo(c);
    if (n == 0) {
        /* the gateway holds none of the node's places: refused, unless opens of the line are taking
           theirs (then it waits for those to be open) */
        t.bRefused = Occupied(c) == 0;
        return t;
    }
    auto **ap = static_cast<GwChannel **>(GwAlloc(n * sizeof(GwChannel *)));
    if (ap == nullptr)
        return t; /* tried again in the next pass */
    RTS_UI32 i = 0;
    RingEach(s_pChannels, [&](GwChannel *p) {
        if (i < n && p->ulState == GW_CHANNEL_STATE_OPEN && SameNode(p, c))
            ap[i++] = p;
    });
    const GiveWayChoice choice = GwChannelGiveWayPick(ap, i, c->ullShareKey, GwNowMs());
    GwChannel *pVictim = choice.verdict == GiveWayVerdict::Take ? ap[choice.index] : nullptr;
    SysMemFreeData(kCmp, ap);
    if (choice.verdict == GiveWayVerdict::Refuse) {
        GwLogShareRefusal(GW_REFUSED_CHANNEL_SHARE, static_cast<RTS_UI32>(c->ullShareKey),
                          "the node refused an open, and its address holds the most of the node's channels");
        t.bRefused = true;
        return t;
    }
    if (pVictim == nullptr)
        return t;
    GwLogGiveWay(pVictim->ullShareKey, c->bOwnNode ? "a channel to the own node" : "a channel to a node behind the gateway");
    t.gaveWay = DropChannel(pVictim, true);
    const bool bParting = t.gaveWay.bPart;
    c->bAwaitClose = bParting ? 1u : 0u;
    c->usAwaitClose = t.gaveWay.usChannelId;
    c->ulGiveWayAt = SysTimeGetMs();
    t.bOpen = !bParting;
    if (t.bOpen)
        c->ulState = GW_CHANNEL_STATE_OPEN_REQUESTED; /* no other pass takes it up meanwhile */
    return t;
}

/* A node refused the open of c for want of a channel (the gateway cannot know how many it grants):
   c waits its turn in the node's line (the turn is taken at once when it is first), or is refused
   when its address already waits for that node or the line is full. Under the data lock. */
Turn GiveWayTo(GwChannel *c, bool *pbWaits)
{
    *pbWaits = false;
    if (!JoinLine(c))
        return Turn{};
    c->ulState = GW_CHANNEL_STATE_GIVING_WAY;
    c->bAwaitClose = 0;
    c->nOpenAtRefusal = Occupied(c);
    *pbWaits = true;
    if (!FirstInLine(c))
        return Turn{};
    Turn t = TakeTurn(c);
    if (t.bRefused) {
        c->ullTurn = 0;
        *pbWaits = false;
    }
    return t;
}

void OpenAgain(GwChannel *pWaiting);

/* Without the data lock: closes what gave way and opens again. */
void FinishTurn(GwChannel *c, const Turn &t)
{
    CloseChannel(t.gaveWay);
    if (t.bOpen)
        OpenAgain(c);
}

/* Without the data lock: the open of a channel that another gave way to goes to its node again. */
void OpenAgain(GwChannel *pWaiting)
{
    GwLockData();
    GwChannel *c = nullptr;
    RingEach(s_pChannels, [&](GwChannel *p) {
        c = p == pWaiting && (p->ulState == GW_CHANNEL_STATE_GIVING_WAY || p->ulState == GW_CHANNEL_STATE_OPEN_REQUESTED) ? p : c;
    });
    if (c == nullptr) {
        GwUnlockData();
        return;
    }
    if (c->pVChannels == nullptr || c->pVChannels->pRefs == nullptr) {
        GW_ASSERT_LOG("Channel without virtual channels detected");
        c->ulState = GW_CHANNEL_STATE_NEW;
        FailChannel(c, ERR_L4_OPEN_REFUSED);
        GwUnlockData();
        return;
    }
    const RTS_UI32 ulHandle = c->pVChannels->pRefs->ulHandle;
    const RTS_UI64 ullClientId = c->pVChannels->pRefs->ullClientId;
    c->ulState = GW_CHANNEL_STATE_OPEN_REQUESTED;
    PEER_ADDRESS peer = {c->ulAddressType, c->lOffset, c->nWords, nullptr};
    RTS_UI16 words[16];
    memcpy(words, c->ausWords, sizeof(words));
    peer.pAddress = words;
    const RTS_UI32 ulBufferSize = c->ulBufferSize;
    const bool bOwnNode = c->bOwnNode != 0;
    const RTS_UI64 ullShareKey = c->ullShareKey;
    GwUnlockData();
    RTS_UI32 ulOpenId = 0;
    const RTS_RESULT res = NetClientOpenChannel(&peer, ulBufferSize, &ulOpenId);
    GwLockData();
    GwChannelRef *pRef = FindRef(ulHandle, ullClientId);
    c = pRef != nullptr ? pRef->pOwner->pOwner : nullptr;
    if (res == ERR_OK || res == ERR_PENDING) {
        if (c != nullptr && c->ulState == GW_CHANNEL_STATE_OPEN_REQUESTED) {
            c->ulOpenId = ulOpenId;
            c->ulState = GW_CHANNEL_STATE_WAITING;
        } else if (s_nOrphanOpens < GW_MAX_ORPHAN_OPENS) {
            s_aOrphanOpens[s_nOrphanOpens++] = OrphanOpen{ulOpenId, bOwnNode, ullShareKey};
        }
    } else if (c != nullptr && c->ulState == GW_CHANNEL_STATE_OPEN_REQUESTED) {
        c->ulState = GW_CHANNEL_STATE_NEW; /* no open under way */
        FailChannel(c, res);
    }
    GwUnlockData();
}

/* The turns of the opens first in their nodes' lines: one whose channel that gave way was closed
   through the parting opens once that is gone (or after GW_GIVE_WAY_WAIT_MS); the first still waiting
   takes its turn (TakeTurn), the open going again in this same pass when a channel gave way to it,
   and then the next in line, as long as places are past their tenure. */
void PollGiveWays()
{
    constexpr RTS_UI32 kMaxPerPoll = 16;
    const GwChannel *apSeen[kMaxPerPoll];
    RTS_UI32 nSeen = 0;
    const RTS_UI32 now = SysTimeGetMs();
    while (nSeen < kMaxPerPoll) {
        GwLockData();
        GwChannel *c = nullptr;
        RingEach(s_pChannels, [&](GwChannel *p) {
            if (c != nullptr || p->ulState != GW_CHANNEL_STATE_GIVING_WAY || !(p->bAwaitClose || FirstInLine(p)))
                return;
            for (RTS_UI32 i = 0; i < nSeen; i++)
                if (apSeen[i] == p)
                    return;
            c = p;
        });
        if (c == nullptr) {
            GwUnlockData();
            return;
        }
        apSeen[nSeen++] = c;
        Turn t;
        if (c->bAwaitClose) {
            if (!GwPartingHolds(c->usAwaitClose) || now - c->ulGiveWayAt >= GW_GIVE_WAY_WAIT_MS) {
                c->bAwaitClose = 0;
                c->ulState = GW_CHANNEL_STATE_OPEN_REQUESTED;
                t.bOpen = true;
            }
        } else {
            t = TakeTurn(c);
            if (t.bRefused) {
                c->ullTurn = 0;
                c->ulState = GW_CHANNEL_STATE_NEW;
                FailChannel(c, ERR_L4_OPEN_REFUSED);
                c = nullptr;
            }
        }
        GwUnlockData();
        if (c != nullptr)
            FinishTurn(c, t);
    }
}

/* ---- polling ---- */

void PollOrphanOpens()
{
    for (RTS_UI32 i = 0; i < s_nOrphanOpens;) {
        RTS_UI16 usId = 0;
        RTS_UI32 ulSize = 0, bBig = 0;
        const OrphanOpen o = s_aOrphanOpens[i];
        RTS_RESULT r = NetClientOpenChannelResult(o.ulOpenId, &usId, &ulSize, &bBig);
        if (r == ERR_PENDING) {
            i++;
            continue;
        }
        s_aOrphanOpens[i] = s_aOrphanOpens[--s_nOrphanOpens];
        if (r == ERR_OK)
            CloseOrphan(usId, o.bOwnNode, o.ullShareKey);
    }
}

void PollOpenResults()
{
    for (;;) {
        GwLockData();
        GwChannel *c = nullptr;
        RingEach(s_pChannels, [&](GwChannel *p) {
            if (c == nullptr && p->ulState == GW_CHANNEL_STATE_WAITING)
                c = p;
        });
        if (c == nullptr) {
            RingEach(s_pChannels, [&](GwChannel *p) {
                if (p->ulState == GW_CHANNEL_STATE_FETCHING)
                    p->ulState = GW_CHANNEL_STATE_WAITING;
            });
            GwUnlockData();
            return;
        }
        c->ulState = GW_CHANNEL_STATE_FETCHING;
        const RTS_UI32 ulOpenId = c->ulOpenId;
        GwUnlockData();
        RTS_UI16 usId = 0;
        RTS_UI32 ulSize = 0, bBig = 0;
        RTS_RESULT r = NetClientOpenChannelResult(ulOpenId, &usId, &ulSize, &bBig);
        GwLockData();
        GwChannel *found = nullptr;
        RingEach(s_pChannels, [&](GwChannel *p) {
            if (found == nullptr && p->ulState == GW_CHANNEL_STATE_FETCHING && p->ulOpenId == ulOpenId)
                found = p;
        });
        bool bRegister = false;
        bool bOrphan = false, bOrphanOwnNode = false;
        RTS_UI64 ullOrphanKey = 0;
        Turn turn;
        if (found == nullptr) {
            /* its record went while the result was fetched: it is among the orphans */
            bOrphan = r == ERR_OK;
            for (RTS_UI32 i = 0; i < s_nOrphanOpens; i++)
                if (s_aOrphanOpens[i].ulOpenId == ulOpenId) {
                    bOrphanOwnNode = s_aOrphanOpens[i].bOwnNode;
                    ullOrphanKey = s_aOrphanOpens[i].ullShareKey;
                }
        } else if (r == ERR_OK) {
            found->usChannelId = usId;
            found->ulBufferSize = ulSize;
            found->bBigEndian = bBig;
            ChannelOpened(found);
            bRegister = true;
        } else if (r != ERR_PENDING) {
            bool bWaits = false;
            if (r == ERR_L4_OPEN_REFUSED)
                turn = GiveWayTo(found, &bWaits);
            if (!bWaits) {
                found->ullTurn = 0;
                found->ulState = GW_CHANNEL_STATE_NEW; /* its open has ended: nothing to ask for any more */
                FailChannel(found, r);
                found = nullptr;
            }
        }
        GwUnlockData();
        if (found != nullptr)
            FinishTurn(found, turn);
        else
            CloseChannel(turn.gaveWay);
        if (bOrphan)
            CloseOrphan(usId, bOrphanOwnNode, ullOrphanKey);
        if (bRegister) {
            NetClientRegisterAppInterface(usId, static_cast<CHANNEL_APP_INTERFACE *>(QueryInterface(ITFID_CHANNEL_APP)));
            SendNextMessageForChannel(usId);
        }
    }
}

/* Starts the sends that waited while their clients' replies piled up. */
void PollHeldSends()
{
    constexpr RTS_UI32 kMaxPerPoll = 32;
    RTS_UI16 ausIds[kMaxPerPoll];
    RTS_UI32 n = 0;
    GwLockData();
    RingEach(s_pChannels, [&](GwChannel *c) {
        if (n == kMaxPerPoll || c->ulState != GW_CHANNEL_STATE_OPEN || c->ullCurrent != GW_INVALID_ID)
            return;
        bool bReady = false;
        RingEach(c->pVChannels, [&](GwVirtualChannel *v) {
            RingEach(v->pRefs, [&](GwChannelRef *r) { bReady = bReady || (r->nQueued > 0 && !GwClientSendsHeld(r->ullClientId)); });
        });
        if (bReady)
            ausIds[n++] = c->usChannelId;
    });
    GwUnlockData();
    for (RTS_UI32 i = 0; i < n; i++)
        SendNextMessageForChannel(ausIds[i]);
}

void PollProgress()
{
    const RTS_UI32 now = SysTimeGetMs();
    if (s_bProgressDone && now - s_ulLastProgress < GW_PROGRESS_INTERVAL_MS)
        return;
    s_bProgressDone = true;
    s_ulLastProgress = now;
    GwLockData();
    RingEach(s_pChannels, [&](GwChannel *c) {
        if (c->ullCurrent == GW_INVALID_ID || c->ulState != GW_CHANNEL_STATE_OPEN)
            return;
        GW_PROGRESS_DATA d = {};
        if (g_pfGwChannelStatus(c->usChannelId, &d.usState, &d.byScaleShift, &d.ulDone, &d.ulTotal) != ERR_OK)
            return;
        RTS_UI8 *pBuffer = GwGetReplyBuffer(GW_PROGRESS_DATA_SIZE);
        if (pBuffer == nullptr)
            return;
        GwEncodeProgress(d, pBuffer, GW_PROGRESS_DATA_SIZE);
        GWSendIntermediateReply(c->ullCurrent, ERR_OK, GW_REPLY_PROGRESS, GW_PROGRESS_DATA_SIZE, pBuffer);
    });
    GwUnlockData();
}

} // namespace

RTS_RESULT GwChannelHandleRequest(RTS_UI64 ullHandle, RTS_UI16 usSubCmd)
{
    GwLockData();
    GW_REQUEST *p = GwFindRequestByHandle(ullHandle);
    if (p == nullptr) {
        GW_ASSERT_LOG("Request not found in ChMgrHandleRequest");
        GwUnlockData();
        return ERR_OK;
    }
    if (GwFindClient(p->ullClientId) == nullptr) {
        GwFinishRequestChecked(p, ERR_FAILED, 0);
        GwUnlockData();
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    RTS_UI16 usChannelId = 0;
    ChannelClose close;
    switch (usSubCmd) {
    case GW_SUBCMD_OPEN_CHANNEL:
        r = HandleOpen(ullHandle, p);
        break;
    case GW_SUBCMD_CLOSE_CHANNEL:
        r = HandleClose(p, &close);
        break;
    case GW_SUBCMD_SEND:
        r = HandleSend(p, &usChannelId);
        break;
    default:
        GwFinishRequestChecked(p, ERR_GW_UNKNOWN_COMMAND, 0);
        break;
    }
    GwUnlockData();
    CloseChannel(close);
    if (usSubCmd == GW_SUBCMD_SEND && r == ERR_PENDING) {
        SendNextMessageForChannel(usChannelId);
        r = ERR_OK;
    }
    return r;
}

void GwChannelPoll()
{
    PollOrphanOpens();
    PollOpenResults();
    PollGiveWays();
    PollHeldSends();
    PollProgress();
    GwPartingPoll();
}

void GwChannelsClientRemoved(RTS_UI64 ullClientId)
{
    GwLockData();
    GwQuarantineClientRemoved(ullClientId);
    GwUnlockData();
    for (;;) {
        GwLockData();
        GwChannelRef *r = FindRef([&](GwChannelRef *p) { return p->ullClientId == ullClientId; });
        if (r == nullptr) {
            GwUnlockData();
            return;
        }
        RTS_UI64 h;
        while (QueuePop(r, &h))
            if (GW_REQUEST *p = GwFindRequestByHandle(h))
                GwFinishRequestChecked(p, ERR_FAILED, 0);
        ChannelClose close;
        if (GwChannel *pEmpty = DeleteRef(r))
            close = DropEmptyChannel(pEmpty);
        GwUnlockData();
        CloseChannel(close);
    }
}

void GwChannelsFree()
{
    GwLockData();
    while (GwChannel *c = s_pChannels) {
        c->ullCurrent = GW_INVALID_ID;
        FailChannel(c, ERR_FAILED);
    }
    s_nOrphanOpens = 0;
    s_bProgressDone = false;
    for (RTS_UI32 i = 0; i < s_nRetired; i++)
        SysMemFreeData(kCmp, s_aRetired[i].pData);
    s_nRetired = 0;
    GwQuarantineClear();
    RTS_UI16 ausParting[GW_PARTING_ENTRIES];
    const RTS_UI32 nParting = GwPartingTakeAll(ausParting);
    GwUnlockData();
    /* the channel layer may have closed them already as it went */
    for (RTS_UI32 i = 0; i < nParting; i++) {
        NetClientUnregisterAppInterface(ausParting[i], &s_appItf);
        NetClientCloseChannel(ausParting[i]);
    }
}

RTS_RESULT GwCloseRouterChannel(RTS_UI16 usChannelId) { return CloseRouterChannel(usChannelId); }
