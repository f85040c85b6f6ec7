// The channel client: pending open requests and their repeats, the open reply and the set-up of a
// client channel, the channel list with its reference counts, sends, status, closes and the
// delivery of replies and failures to the user, and the entry with its hooks.
#include "CmpChannelClient.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "CmpLog.h"
#include "CmpRouter.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"
#include "ComponentLimits.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
static constexpr RTS_UI32 kMaxRepeats = 2;

[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"kMaxRepeats", kMaxRepeats,
     "an open request still unanswered after two repeats ends with ERR_L4_CLT_TIMEOUT"},
};

namespace {

constexpr const char *kTag = "CmpChannelClient";
constexpr const char *kFile = "Components/CmpChannelClient/CmpChannelClient";
// A poll repeats an open that has gone unanswered for this long. With two repeats and steady
// polling the request goes out at 0, 3 and 6 seconds and times out at 9.
constexpr RTS_UI32 kRepeatMs = 3000;
constexpr RTS_UI32 kUnpolledMs = 60000;

// One open in progress. NetClientOpenChannel creates it as ERR_PENDING, HandleOpenReply settles
// the status, and NetClientOpenChannelResult hands the outcome to the user and frees the entry.
struct OPEN_REQUEST {
    // The id given to the user; it stays the same for the life of the request.
    RTS_UI32 ulFirstId;
    // The id of the open now awaiting its answer. It differs from ulFirstId once a reply had to be
    // turned down and the open was sent again under a new id.
    RTS_UI32 ulCurrentId;
    RTS_UI32 ulAddrType;
    RTS_UI16 usRelOffset;
    RTS_UI16 usAddrWords;
    RTS_UI16 address[MAX_NODEADDR_LEN];
    RTS_UI32 ulLastSend;
    RTS_UI32 ulRepeats;
    RTS_UI32 ulStatus;
    RTS_UI8 byMetaType;
    // The requested size until a reply is accepted, then the size the server granted.
    RTS_UI32 ulBufferSize;
    RTS_UI16 usLocalId;
    RTS_UI8 byReplyFlags;
    RTS_UI32 ulLastPolled; /* requests nobody polls are removed from the cycle */
    OPEN_REQUEST *pNext;
    OPEN_REQUEST *pPrev;
};

// The channel buffer lies directly behind this struct in the same allocation, so one free releases
// both. An entry is freed once bClosing is set and no reference is left; neither condition is
// enough alone.
struct CLIENT_CHANNEL {
    RTS_UI32 ulRequestId;
    RTS_UI16 usLocalId;
    RTS_UI16 usRefCount;
    RTS_UI8 bClosing;
    RTS_UI8 bUserRef; /* the user's reference from the open result is still held */
    CHANNEL_BUFFER *pChBuffer;
    // Null while nothing is registered, which NetClientMessageReceived reports as a failure.
    // CHANNEL_APP_INTERFACE_NONE makes it discard messages and report success.
    CHANNEL_APP_INTERFACE *pItf;
    CLIENT_CHANNEL *pNext;
    CLIENT_CHANNEL *pPrev;
};

struct ClientModule {
    // Guards the lists and counters below. A valid handle is also the mark that the module is
    // initialised.
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    OPEN_REQUEST *pRequests = nullptr;
    CLIENT_CHANNEL *pChannels = nullptr;
    RTS_UI32 ulRequestCounter = 0;
    bool bCounterSeeded = false;
    RTS_UI16 usLocalCounter = 0;
    bool bLocalGiven = false;
};
ClientModule s_clt;
COMPONENT_INIT_RECORD s_cm;

bool Initialised() { return s_clt.hLock != RTS_INVALID_HANDLE; }

// Holds the module lock for a scope. Leave and Enter let a function step outside for a send or a
// callback, and held_ keeps the destructor from releasing a lock already given up. Enter must
// follow a Leave.
class Lock {
public:
    Lock() { SysSemEnter(s_clt.hLock); }
    ~Lock() { Leave(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void Leave()
    {
        if (held_)
            SysSemLeave(s_clt.hLock);
        held_ = false;
    }
    void Enter()
    {
        SysSemEnter(s_clt.hLock);
        held_ = true;
    }

private:
    bool held_ = true;
};

// The list is a ring: head->pPrev is the tail, so appending needs no walk, and a single element
// points to itself in both directions.
template <typename T> void Append(T *&head, T *e)
{
    if (head == nullptr) {
        e->pNext = e->pPrev = e;
        head = e;
        return;
    }
    e->pNext = head;
    e->pPrev = head->pPrev;
    head->pPrev->pNext = e;
    head->pPrev = e;
}

// Takes the element out of the ring without freeing it; callers free it afterwards. Membership is
// not searched for, so in a ring of several elements the caller must know that the element belongs
// to this list.
template <typename T> bool Unlink(T *&head, T *e, const char *pszMissing, int line)
{
    if (head == nullptr || e == nullptr) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0, "<file>%s</file> (<line>%d</line>) FATAL ERROR: %s", kFile,
               line, pszMissing);
        return false;
    }
    if (e->pNext == e) {
        if (head != e)
            return false;
        head = nullptr;
    } else {
        e->pPrev->pNext = e->pNext;
        e->pNext->pPrev = e->pPrev;
        if (head == e)
            head = e->pNext;
    }
    e->pNext = e->pPrev = nullptr;
    return true;
}

// The head is both the first element and the end mark, hence the test at the bottom of the loop.
// The result may be freed by another thread once the lock is left, unless a reference was taken.
template <typename T, typename F> T *Find(T *head, F match)
{
    if (head == nullptr)
        return nullptr;
    T *e = head;
    do {
        if (match(e))
            return e;
        e = e->pNext;
    } while (e != head);
    return nullptr;
}

// The result points into the request and is valid no longer than the request itself.
PEER_ADDRESS RequestPeer(const OPEN_REQUEST *r)
{
    PEER_ADDRESS a = {r->ulAddrType, r->usRelOffset, r->usAddrWords, r->address};
    return a;
}

bool SameAddress(const OPEN_REQUEST *r, const PEER_ADDRESS *p)
{
    return p->nType == r->ulAddrType && p->nCount == r->usAddrWords &&
           (p->nCount == 0 || memcmp(p->pAddress, r->address, 2u * p->nCount) == 0);
}

RTS_UI32 NextRequestId()
{
    // Starting from the clock makes it unlikely that ids of an earlier run are used again, so a
    // late reply to an old open does not match a new request. Called with the lock held.
    if (!s_clt.bCounterSeeded) {
        RTS_UI64 us = 0;
        SysTimeGetUs(&us);
        s_clt.ulRequestCounter = static_cast<RTS_UI32>(us) ^ SysTimeGetMs();
        s_clt.bCounterSeeded = true;
    }
    return ++s_clt.ulRequestCounter;
}

/* Under the lock: a free local channel id, false when all are in use. */
bool AllocateLocalId(RTS_UI16 *pId)
{
    // The counter runs on and wraps at 65535 instead of reusing the lowest free id, so an id just
    // closed comes back late. Reaching the starting value again means a full round found nothing
    // free.
    RTS_UI16 start = s_clt.usLocalCounter;
    for (;;) {
        s_clt.usLocalCounter++;
        RTS_UI16 id = s_clt.usLocalCounter;
        if (s_clt.bLocalGiven && id == start)
            return false;
        s_clt.bLocalGiven = true;
        if (Find(s_clt.pChannels, [id](CLIENT_CHANNEL *c) { return c->usLocalId == id && c->pChBuffer != nullptr; }) == nullptr) {
            *pId = id;
            return true;
        }
    }
}

void FreeChannel(CLIENT_CHANNEL *c)
{
    if (Unlink(s_clt.pChannels, c, "Channel not in list", __LINE__))
        SysMemFreeData(kTag, c);
}

/* Under the lock: drops one reference; a closing entry without references is freed. */
void Drop(CLIENT_CHANNEL *c)
{
    // Without this test the 16-bit count would wrap to 65535 and the entry would never be freed.
    if (c->usRefCount == 0) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> (<line>%d</line>) FATAL ERROR: Channel references already 0", kFile, __LINE__);
        return;
    }
    // The caller must not touch the entry after this, since it may be gone.
    if (--c->usRefCount == 0 && c->bClosing)
        FreeChannel(c);
}

RTS_UI32 BuildClose(RTS_UI8 *pkt, RTS_UI16 usChannelId, RTS_UI16 usVersion, RTS_UI32 ulSession, RTS_UI32 ulReason)
{
    L4_CLOSE_CHANNEL close = {};
    close.h.byType = L4_META_CLOSE_BY_CLIENT;
    close.h.usVersion = usVersion;
    close.usChannelId = usChannelId;
    close.usReason = static_cast<RTS_UI16>(ulReason);
    close.ulSessionId = ulSession;
    return L4CloseEncode(close, pkt);
}

RTS_RESULT SendOpenRequest(const PEER_ADDRESS *pPeer, RTS_UI32 ulId, RTS_UI32 ulSize)
{
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK)
        return ERR_FAILED;
    RTS_UI8 len = 0;
    if (RouterGetMaxAddressSize(hRouter, pPeer, &len) != ERR_OK)
        len = 0;
    L4_OPEN_CHANNEL_REQUEST req = {};
    req.h.byType = L4_META_OPEN_REQUEST;
    req.h.usVersion = L4_VERSION_CURRENT;
    req.ulRequestId = ulId;
    req.ulBufferSize = ulSize;
    req.byAddrLength = static_cast<RTS_UI8>(len + 2);
    RTS_UI8 pkt[sizeof(L4_OPEN_CHANNEL_REQUEST)];
    return NetworkSendMetaPkg(hRouter, pPeer, pkt, L4OpenRequestEncode(req, pkt));
}

// Holds what HandleOpenReply decides under the lock, so that the packets can go out after the lock
// is released.
struct PendingSend {
    bool bClose = false;
    RTS_UI8 close[L4_CLOSE_SIZE];
    RTS_UI32 ulCloseSize = 0;
    bool bOpen = false;
    RTS_UI32 ulOpenId = 0;
    RTS_UI32 ulOpenSize = 0;
};

// Matches a reply to its request and, if the server granted a channel, builds the client side of
// it. All state changes happen under the lock. Each outcome that cannot use the granted channel
// sends the server a close, so that it does not keep a channel nobody uses.
void HandleOpenReply(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, const RTS_UI8 *pkt, RTS_UI32 size)
{
    L4_OPEN_CHANNEL_REPLY reply;
    if (!L4OpenReplyDecode(pkt, size, &reply))
        return;
    const RTS_UI16 version = reply.h.usVersion, result = reply.usResult, chId = reply.usChannelId;
    const RTS_UI32 reqId = reply.ulRequestId, granted = reply.ulBufferSize, session = reply.ulSessionId;
    const RTS_UI8 flags = reply.byFlags, addrLen = reply.byAddrLength;

    PendingSend out;
    {
        Lock lock;
        /* The whole sender must be the node the open went to: servers answer from that address. */
        OPEN_REQUEST *r = Find(s_clt.pRequests, [&](OPEN_REQUEST *q) {
            return (q->ulFirstId == reqId || q->ulCurrentId == reqId) && SameAddress(q, pSender);
        });
        // A late reply to an id that has since been replaced finds the request through ulFirstId
        // but fails the ulCurrentId test. A duplicate reply fails on the status, which is no
        // longer pending.
        if (r == nullptr || r->byMetaType != L4_META_OPEN_REQUEST || r->ulCurrentId != reqId || r->ulStatus != ERR_PENDING)
            return;
        if (result != 0) {
            r->ulStatus = result == 1 ? ERR_L4_OPEN_REFUSED : result == 2 ? ERR_L4_OPEN_REFUSED2 : ERR_FAILED;
            return;
        }
        // Built before the cases are told apart, because several of them need it. It carries the
        // version and session of this reply, so it refers to the channel just granted.
        out.ulCloseSize = BuildClose(out.close, chId, version, session, 1);
        CLIENT_CHANNEL *existing = Find(s_clt.pChannels, [&](CLIENT_CHANNEL *c) {
            return !c->bClosing && c->pChBuffer->usChannelId == chId && ChannelBufferMatchesAddress(c->pChBuffer, pSender);
        });
        // The server granted a channel id that this client already uses with the same server. The
        // new grant is closed and the open repeated under a fresh id. ulFirstId stays, so the
        // user's polling goes on unchanged.
        if (existing != nullptr) {
            r->ulCurrentId = NextRequestId();
            r->ulLastSend = SysTimeGetMs();
            out.bClose = true;
            out.bOpen = true;
            out.ulOpenId = r->ulCurrentId;
            out.ulOpenSize = r->ulBufferSize;
        } else if (granted > r->ulBufferSize) {
            LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
                   "Response to open channel request: Reserved commbuffer is greater then requested (<request>%d</request>, <assigned>%d</assigned>)",
                   (int)r->ulBufferSize, (int)granted);
            r->ulStatus = ERR_L4_CLT_BUFFER;
            out.bClose = true;
        } else {
            RTS_UI16 block = 0;
            RTS_UI8 own = 0;
            RTS_RESULT rr = RouterGetMaxMessageSize(hRouter, pSender, &block);
            if (RouterGetMaxAddressSize(hRouter, pSender, &own) != ERR_OK)
                own = 0;
            // The reply carries the server's address length. If that is longer than the one found
            // here, the block size is determined again for the longer address.
            if (rr == ERR_OK && addrLen > own)
                rr = RouterGetMaxMessageSizeByAddressLength(hRouter, addrLen, &block);
            RTS_UI32 mem = 0;
            CLIENT_CHANNEL *c = nullptr;
            if (rr != ERR_OK || block == 0) {
                r->ulStatus = ERR_FAILED;
            } else {
                mem = NetworkGetChBufferSize(granted, block, version, nullptr);
                RTS_RESULT ar = ERR_OK;
                // One block holds the entry and the buffer. The same mem is passed to
                // NetworkInitChannelBuffer below, so both must come from the same calculation.
                c = static_cast<CLIENT_CHANNEL *>(SysMemAllocData(kTag, sizeof(CLIENT_CHANNEL) + mem, &ar));
                if (c == nullptr)
                    r->ulStatus = ERR_L4_CLT_NOMEMORY;
            }
            if (c != nullptr) {
                // The reference count starts at 0; the user's reference is added when
                // NetClientOpenChannelResult delivers the channel.
                memset(c, 0, sizeof(*c));
                c->ulRequestId = r->ulFirstId;
                c->pChBuffer = reinterpret_cast<CHANNEL_BUFFER *>(c + 1);
                // The entry joins the list while its usLocalId is still 0. AllocateLocalId
                // therefore sees 0 as taken and never hands it out.
                Append(s_clt.pChannels, c);
                RTS_UI16 local = 0;
                bool haveId = AllocateLocalId(&local);
                c->usLocalId = local;
                RTS_UI32 got = NetworkInitChannelBuffer(c->pChBuffer, hRouter, mem, chId, pSender, CHF_SENDMODE, granted, block,
                                                        version, session);
                // The buffer must hold at least what the server was told it may use, and the
                // channel needs its own local id. The entry is already in the list, so it is
                // unlinked as well as freed.
                if (got < granted || !haveId) {
                    FreeChannel(c);
                    r->ulStatus = ERR_FAILED;
                } else {
                    r->ulStatus = ERR_OK;
                    r->usLocalId = local;
                    r->ulBufferSize = granted;
                    r->byReplyFlags = flags;
                }
            }
            // The server has opened its side by now, so any failure here has to be answered with a
            // close.
            out.bClose = r->ulStatus != ERR_OK;
        }
    }
    // Sent outside the lock, the close ahead of the new open, so the unusable channel is given up
    // before another is asked for.
    if (out.bClose)
        NetworkSendMetaPkg(hRouter, pSender, out.close, out.ulCloseSize);
    if (out.bOpen)
        SendOpenRequest(pSender, out.ulOpenId, out.ulOpenSize);
}

void HandleServerClose(PEER_ADDRESS *pSender, const RTS_UI8 *pkt, RTS_UI32 size)
{
    L4_CLOSE_CHANNEL close;
    if (!L4CloseDecode(pkt, size, &close))
        return;
    CHANNEL_BUFFER *ch = nullptr;
    if (NetClientGetChannel(pSender, close.usChannelId, &ch) != ERR_OK || ch == nullptr)
        return;
    // Version and session must both match. Otherwise a late close meant for an earlier channel
    // with the same id would end the present one.
    if (ch->usVersion == close.h.usVersion && ch->ulSessionId == close.ulSessionId)
        NetClientChannelError(ch, close.usReason);
    NetClientReleaseChannel(ch);
}

/* Under the lock: the entry of a local id, null when unknown. */
CLIENT_CHANNEL *ByLocalId(RTS_UI16 id)
{
    // Also finds entries that are closing; callers that must not use those test bClosing
    // themselves.
    return Find(s_clt.pChannels, [id](CLIENT_CHANNEL *c) { return c->usLocalId == id; });
}

CLIENT_CHANNEL *ByBuffer(const CHANNEL_BUFFER *p)
{
    return Find(s_clt.pChannels, [p](CLIENT_CHANNEL *c) { return c->pChBuffer == p; });
}

/* Requests nobody polls for a minute are removed; a channel their reply opened is closed. */
void DropUnpolledRequests()
{
    // Handles one request per round, because the close is sent without the lock and the list may
    // have changed by then. The loop ends when no request is overdue.
    for (;;) {
        RTS_UI8 pkt[L4_CLOSE_SIZE];
        RTS_UI32 size = 0;
        PEER_ADDRESS peer = {};
        RTS_UI16 peerWords[MAX_NODEADDR_LEN];
        RTS_HANDLE hRouter = nullptr;
        {
            Lock lock;
            RTS_UI32 now = SysTimeGetMs();
            OPEN_REQUEST *r = Find(s_clt.pRequests, [now](OPEN_REQUEST *q) { return now - q->ulLastPolled >= kUnpolledMs; });
            if (r == nullptr)
                return;
            // The reply arrived but the user never fetched the result, so no user reference exists
            // and nobody else would close the channel.
            if (r->ulStatus == ERR_OK) {
                CLIENT_CHANNEL *c = ByLocalId(r->usLocalId);
                if (c != nullptr && !c->bClosing) {
                    CHANNEL_BUFFER *ch = c->pChBuffer;
                    size = BuildClose(pkt, ch->usChannelId, ch->usVersion, ch->ulSessionId, 1);
                    peer = ChannelBufferPeer(ch);
                    // The address is copied out because FreeChannel may release the buffer before
                    // the close is sent.
                    memcpy(peerWords, ch->peerAddress, sizeof(peerWords));
                    peer.pAddress = peerWords;
                    hRouter = ch->hRouter;
                    c->bClosing = 1;
                    // If someone still holds a reference, the last Drop frees the entry instead.
                    if (c->usRefCount == 0)
                        FreeChannel(c);
                }
            }
            if (Unlink(s_clt.pRequests, r, "Request not in list", __LINE__))
                SysMemFreeData(kTag, r);
        }
        if (size > 0)
            NetworkSendMetaPkg(hRouter, &peer, pkt, size);
    }
}

} // namespace

extern "C" {

// Returns ERR_PENDING when the open is on its way; the caller then polls
// NetClientOpenChannelResult with the id. Repeats and the timeout happen only in those polls, and
// a request not polled for a minute is removed.
RTS_RESULT NetClientOpenChannel(const PEER_ADDRESS *pServer, RTS_UI32 ulBufferSize, RTS_UI32 *pulRequestId)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    if (pServer == nullptr || pulRequestId == nullptr || pServer->nCount == 0 || pServer->pAddress == nullptr ||
        pServer->nCount > MAX_NODEADDR_LEN)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    OPEN_REQUEST *q = static_cast<OPEN_REQUEST *>(SysMemAllocData(kTag, sizeof(OPEN_REQUEST), &r));
    if (q == nullptr)
        return ERR_NOBUFFER;
    memset(q, 0, sizeof(*q));
    q->ulAddrType = pServer->nType;
    q->usRelOffset = static_cast<RTS_UI16>(pServer->nOffset);
    q->usAddrWords = static_cast<RTS_UI16>(pServer->nCount);
    memcpy(q->address, pServer->pAddress, 2u * pServer->nCount);
    q->ulStatus = ERR_PENDING;
    q->byMetaType = L4_META_OPEN_REQUEST;
    q->ulBufferSize = ulBufferSize;
    {
        Lock lock;
        q->ulFirstId = q->ulCurrentId = NextRequestId();
        q->ulLastSend = q->ulLastPolled = SysTimeGetMs();
        // Queued before the send, so that a reply arriving at once finds its request.
        Append(s_clt.pRequests, q);
    }
    RTS_UI32 id = q->ulFirstId;
    PEER_ADDRESS peer = RequestPeer(q);
    r = SendOpenRequest(&peer, id, ulBufferSize);
    if (r != ERR_OK) {
        Lock lock;
        // The request is looked up by its pointer first, since it may have left the list while the
        // lock was free; this avoids freeing it twice.
        OPEN_REQUEST *found = Find(s_clt.pRequests, [q](OPEN_REQUEST *e) { return e == q; });
        if (found != nullptr && Unlink(s_clt.pRequests, q, "Request not in list", __LINE__))
            SysMemFreeData(kTag, q);
        return r;
    }
    *pulRequestId = id;
    return ERR_PENDING;
}

// Each poll renews ulLastPolled and, when due, repeats the open. Any final status frees the
// request, so a result can be fetched once; a further call with the same id gets ERR_PARAMETER.
RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequestId, RTS_UI16 *pusLocalChannelId, RTS_UI32 *pulBufferSize, RTS_UI32 *pbMotorola)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    PEER_ADDRESS peer;
    RTS_UI16 words[MAX_NODEADDR_LEN];
    RTS_UI32 sendId, sendSize;
    {
        Lock lock;
        OPEN_REQUEST *r = Find(s_clt.pRequests, [ulRequestId](OPEN_REQUEST *q) {
            return q->ulFirstId == ulRequestId || q->ulCurrentId == ulRequestId;
        });
        if (r == nullptr)
            return ERR_PARAMETER;
        RTS_UI32 now = SysTimeGetMs();
        r->ulLastPolled = now;
        // The unsigned difference stays correct when the millisecond counter wraps.
        if (r->ulStatus == ERR_PENDING && now - r->ulLastSend >= kRepeatMs) {
            if (r->ulRepeats >= kMaxRepeats) {
                r->ulStatus = ERR_L4_CLT_TIMEOUT;
            } else {
                r->ulRepeats++;
                r->ulLastSend = now;
                peer = RequestPeer(r);
                // The address words are copied because the request may be freed as soon as the
                // lock is left.
                memcpy(words, r->address, sizeof(words));
                peer.pAddress = words;
                sendId = r->ulCurrentId;
                sendSize = r->ulBufferSize;
                lock.Leave();
                SendOpenRequest(&peer, sendId, sendSize);
                return ERR_PENDING;
            }
        }
        if (r->ulStatus == ERR_PENDING)
            return ERR_PENDING;
        RTS_RESULT status = r->ulStatus;
        if (status == ERR_OK) {
            CLIENT_CHANNEL *c = ByLocalId(r->usLocalId);
            if (c != nullptr) {
                // This is the user's own reference. It keeps the channel until
                // NetClientCloseChannel drops it, and bUserRef records that it is still owed.
                c->usRefCount++;
                c->bUserRef = 1;
            }
            if (pusLocalChannelId != nullptr)
                *pusLocalChannelId = r->usLocalId;
            if (pulBufferSize != nullptr)
                *pulBufferSize = r->ulBufferSize;
            if (pbMotorola != nullptr)
                *pbMotorola = r->byReplyFlags & 1u;
        }
        if (Unlink(s_clt.pRequests, r, "Request not in list", __LINE__))
            SysMemFreeData(kTag, r);
        return status;
    }
}

RTS_RESULT NetClientSend(RTS_UI16 usLocalChannelId, DATA_SPAN message)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    CLIENT_CHANNEL *c;
    {
        Lock lock;
        c = ByLocalId(usLocalChannelId);
        if (c == nullptr || c->bClosing)
            return ERR_FAILED;
        // The reference keeps the entry and its buffer alive while the message is sent without the
        // lock. A close in the meantime only marks the entry, and the Drop below then frees it.
        c->usRefCount++;
    }
    RTS_RESULT r = NetworkSendMessage(c->pChBuffer, message);
    Lock lock;
    Drop(c);
    return r;
}

RTS_RESULT NetClientGetStatus(RTS_UI16 usLocalChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    CLIENT_CHANNEL *c;
    {
        Lock lock;
        c = ByLocalId(usLocalChannelId);
        if (c == nullptr)
            return ERR_L4_UNKNOWN_CHANNEL;
        // An id that is not in the list and a channel that is closing give different results, so
        // the caller can tell them apart.
        if (c->bClosing)
            return ERR_FAILED;
        c->usRefCount++;
    }
    RTS_RESULT r = NetworkGetStatus(c->pChBuffer, pusStatus, pbyScale, pulDone, pulTotal);
    Lock lock;
    Drop(c);
    return r;
}

RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usLocalChannelId, CHANNEL_APP_INTERFACE *pItf)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    if (pItf == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    CLIENT_CHANNEL *c = ByLocalId(usLocalChannelId);
    if (c == nullptr)
        return ERR_PARAMETER;
    // The pointer is stored, not the contents, so the interface must stay valid while it is
    // registered. It replaces any earlier one.
    c->pItf = pItf;
    return ERR_OK;
}

RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usLocalChannelId, CHANNEL_APP_INTERFACE *pItf)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    if (pItf == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    CLIENT_CHANNEL *c = ByLocalId(usLocalChannelId);
    if (c == nullptr)
        return ERR_PARAMETER;
    c->pItf = nullptr;
    return ERR_OK;
}

RTS_RESULT NetClientCloseChannel(RTS_UI16 usLocalChannelId)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    RTS_UI8 pkt[L4_CLOSE_SIZE];
    RTS_UI32 size;
    PEER_ADDRESS peer;
    RTS_HANDLE hRouter;
    CLIENT_CHANNEL *c;
    {
        Lock lock;
        c = ByLocalId(usLocalChannelId);
        // Makes a second close of the same channel fail instead of dropping a reference twice.
        if (c == nullptr || !c->bUserRef)
            return ERR_FAILED;
        c->usRefCount++;
        c->bClosing = 1;
        c->bUserRef = 0;
        CHANNEL_BUFFER *ch = c->pChBuffer;
        size = BuildClose(pkt, ch->usChannelId, ch->usVersion, ch->ulSessionId, 0);
        peer = ChannelBufferPeer(ch);
        hRouter = ch->hRouter;
    }
    NetworkSendMetaPkg(hRouter, &peer, pkt, size);
    Lock lock;
    // One drop for this call's reference and one for the user's. With no other holder the count
    // goes 1, 2, 1, 0 and the entry is freed. A send still running leaves it at 1, and that send's
    // Drop frees it.
    Drop(c);
    Drop(c);
    return ERR_OK;
}

RTS_RESULT NetClientGetChannel(PEER_ADDRESS *pSender, RTS_UI16 usChannelId, CHANNEL_BUFFER **ppChBuffer)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    if (ppChBuffer == nullptr || pSender == nullptr)
        return ERR_FAILED;
    *ppChBuffer = nullptr;
    Lock lock;
    CLIENT_CHANNEL *c = Find(s_clt.pChannels, [&](CLIENT_CHANNEL *e) {
        return !e->bClosing && e->pChBuffer->usChannelId == usChannelId && ChannelBufferMatchesAddress(e->pChBuffer, pSender);
    });
    if (c == nullptr)
        return ERR_FAILED;
    // The reference belongs to the caller, who has to return it through NetClientReleaseChannel;
    // until then the buffer cannot be freed.
    c->usRefCount++;
    *ppChBuffer = c->pChBuffer;
    return ERR_OK;
}

RTS_RESULT NetClientReleaseChannel(CHANNEL_BUFFER *pChBuffer)
{
    if (!Initialised())
        return ERR_NOTINITIALIZED;
    Lock lock;
    CLIENT_CHANNEL *c = ByBuffer(pChBuffer);
    if (c == nullptr) {
        LogAdd(nullptr, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> (<line>%d</line>) FATAL ERROR: Channel to release does not exist", kFile, __LINE__);
        return ERR_OK;
    }
    Drop(c);
    return ERR_OK;
}

void NetClientForEachChannel(PF_CHANNEL_VISIT pfVisit, void *pUser)
{
    if (!Initialised() || pfVisit == nullptr)
        return;
    Lock lock;
    CLIENT_CHANNEL *c = s_clt.pChannels;
    /* Bounded by the entries present at the start plus those added meanwhile at the tail. */
    size_t guard = 0;
    for (CLIENT_CHANNEL *e = c; e != nullptr; e = e->pNext == c ? nullptr : e->pNext)
        guard++;
    guard *= 2;
    while (c != nullptr && guard-- > 0) {
        if (c->bClosing) {
            c = c->pNext == s_clt.pChannels ? nullptr : c->pNext;
            continue;
        }
        // The visitor runs without the lock, so it may call functions of this module that take it.
        // The reference keeps the entry in the ring meanwhile, and with it a valid pNext.
        c->usRefCount++;
        lock.Leave();
        pfVisit(c->pChBuffer, pUser);
        lock.Enter();
        // Read before Drop, which may free the entry. Whether it was the last one is judged by the
        // list head as it is now, since the list may have changed during the visit.
        CLIENT_CHANNEL *next = c->pNext;
        bool last = next == s_clt.pChannels || next == c;
        Drop(c);
        c = last || s_clt.pChannels == nullptr ? nullptr : next;
    }
}

RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, const RTS_UI8 *pPacket, RTS_UI32 ulSize)
{
    if (pPacket == nullptr || pSender == nullptr || ulSize <= 7)
        return ERR_FAILED;
    if (!Initialised())
        return ERR_OK;
    const RTS_UI8 type = L4PacketType(pPacket);
    if (type == L4_META_OPEN_REPLY)
        HandleOpenReply(hRouter, pSender, pPacket, ulSize);
    else if (type == L4_META_CLOSE_BY_SERVER)
        HandleServerClose(pSender, pPacket, ulSize);
    return ERR_OK;
}

RTS_RESULT NetClientMessageReceived(CHANNEL_BUFFER *pChBuffer, DATA_SPAN message)
{
    if (!Initialised())
        return ERR_OK;
    CHANNEL_APP_INTERFACE *itf;
    RTS_UI16 local;
    {
        Lock lock;
        CLIENT_CHANNEL *c = ByBuffer(pChBuffer);
        if (c == nullptr)
            return ERR_OK;
        // Interface and id are copied under the lock and the callback runs outside it, so the user
        // may send or close from within the callback.
        itf = c->pItf;
        local = c->usLocalId;
    }
    if (itf == nullptr)
        return ERR_FAILED;
    if (itf == CHANNEL_APP_INTERFACE_NONE || itf->pfMessageReceived == nullptr)
        return ERR_OK;
    // pOwner is read as an array of pointers whose second element is passed to the callback as its
    // user value.
    void *user = itf->pOwner != nullptr ? static_cast<void **>(itf->pOwner)[1] : nullptr;
    itf->pfMessageReceived(user, local, message);
    return ERR_OK;
}

// Ends a channel after a failure: it blocks further sends, passes the error to the server as the
// close reason and then tells the user. The user's reference is not dropped, so with a count of 1
// the entry stays until NetClientCloseChannel. If the result was never fetched, the last Drop here
// frees it.
RTS_RESULT NetClientChannelError(CHANNEL_BUFFER *pChBuffer, RTS_UI32 ulError)
{
    if (!Initialised())
        return ERR_FAILED;
    RTS_UI8 pkt[L4_CLOSE_SIZE];
    RTS_UI32 size;
    PEER_ADDRESS peer;
    RTS_HANDLE hRouter;
    CLIENT_CHANNEL *c;
    CHANNEL_APP_INTERFACE *itf;
    {
        Lock lock;
        c = ByBuffer(pChBuffer);
        if (c == nullptr)
            return ERR_FAILED;
        c->usRefCount++;
        c->bClosing = 1;
        size = BuildClose(pkt, pChBuffer->usChannelId, pChBuffer->usVersion, pChBuffer->ulSessionId, ulError);
        peer = ChannelBufferPeer(pChBuffer);
        hRouter = pChBuffer->hRouter;
        itf = c->pItf;
    }
    NetworkSendMetaPkg(hRouter, &peer, pkt, size);
    if (itf != nullptr && itf != CHANNEL_APP_INTERFACE_NONE && itf->pfChannelError != nullptr) {
        void *user = itf->pOwner != nullptr ? static_cast<void **>(itf->pOwner)[1] : nullptr;
        itf->pfChannelError(user, c->usLocalId, ulError);
    }
    Lock lock;
    Drop(c);
    return ERR_OK;
}

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(NetClientChannelError),         EXPORT_ROW(NetClientMessageReceived),
    EXPORT_ROW(NetClientForEachChannel),       EXPORT_ROW(NetClientHandleMetaResponse),
    EXPORT_ROW(NetClientReleaseChannel),       EXPORT_ROW(NetClientGetChannel),
    EXPORT_ROW(NetClientUnregisterAppInterface), EXPORT_ROW(NetClientRegisterAppInterface),
    EXPORT_ROW(NetClientGetStatus),            EXPORT_ROW(NetClientSend),
    EXPORT_ROW(NetClientCloseChannel),         EXPORT_ROW(NetClientOpenChannelResult),
    EXPORT_ROW(NetClientOpenChannel),          EXPORT_TABLE_END,
};

static RTS_RESULT CmpChannelClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2: {
        s_clt = ClientModule{};
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSemCreate(&r);
        if (h == RTS_INVALID_HANDLE || r != ERR_OK)
            return r != ERR_OK ? r : ERR_FAILED;
        // Stored last, because Initialised() turns true with it and the other functions start to
        // work.
        s_clt.hLock = h;
        return ERR_OK;
    }
    case CH_COMM_CYCLE:
        if (Initialised())
            DropUnpolledRequests();
        return ERR_OK;
    case CH_EXIT3:
        // id has 32 bits so that the loop also ends when the counter stands at 65535. Ids without
        // a channel held by the user return ERR_FAILED, which is ignored.
        if (Initialised() && s_clt.bLocalGiven)
            for (RTS_UI32 id = 0; id <= s_clt.usLocalCounter; id++)
                NetClientCloseChannel(static_cast<RTS_UI16>(id));
        return ERR_OK;
    case CH_EXIT2:
        if (!Initialised())
            return ERR_OK;
        /* Whatever is left (requests never polled, channels their users never closed) goes back. */
        while (s_clt.pRequests != nullptr) {
            // Unlink moves the head on, so taking the head each time empties the ring.
            OPEN_REQUEST *r = s_clt.pRequests;
            Unlink(s_clt.pRequests, r, "Invalid Request pointer", __LINE__);
            SysMemFreeData(kTag, r);
        }
        while (s_clt.pChannels != nullptr) {
            CLIENT_CHANNEL *c = s_clt.pChannels;
            Unlink(s_clt.pChannels, c, "Invalid BufferStatus pointer", __LINE__);
            SysMemFreeData(kTag, c);
        }
        SysSemDelete(s_clt.hLock);
        // Makes Initialised() false, so later calls return early instead of using the deleted
        // lock.
        s_clt.hLock = RTS_INVALID_HANDLE;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpChannelClient, .pCm = &s_cm, .pExports = s_exports, .pfHook = CmpChannelClientHook);

} // extern "C"
