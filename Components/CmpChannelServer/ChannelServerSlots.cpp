// The slot table of the channel server: open and close handshakes, lookups with reference counts,
// hand-over of complete requests and sending of replies, status and info queries.
#include "ChannelServerInternal.h"
#include "CmpOpenSSL.h"
#include "ComponentFrame.h"
#include "CmpRouter.h"
#include "SysSem.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

// Keeps the server's channels in a fixed table and moves each slot between free, open and closed
// but still referenced. Open and close packets enter through NetServerHandleMetaRequest, the block
// engine looks channels up by id and peer, and complete requests go to the handler, whose reply
// comes back through NetServerFinishRequest. Slot state and counts live in g_srv and are changed
// under SrvLock. Longer work such as sending or calling the handler runs outside it, and a
// reference count keeps the slot from being handed to a new channel meanwhile. Each reference
// taken must be given back once.
ChannelServerModule g_srv;

namespace {

// When set, this source replaces CryptoGenerateRandomNumber for channel and session ids; null
// selects the crypto library.
PF_NETSERVER_RANDOM s_pfRandom = nullptr;

// Finds the slot without a search, because HandleOpen picks ids whose remainder by usMaxChannels
// is the slot index. With 4 channels, id 0x1236 (4662) leads to slot 2. The final comparison
// rejects ids of earlier channels in the same slot. The state is not checked here, so callers must
// do that, and they must hold the lock.
SERVER_CHANNEL_SLOT *SlotOfId(RTS_UI16 id)
{
    // An empty table would make the remainder below divide by zero. Ids from 0xFFFE up are not
    // issued; 0xFFFF stands in replies that refuse an open.
    if (g_srv.usMaxChannels == 0 || id >= 0xFFFE)
        return nullptr;
    SERVER_CHANNEL_SLOT *s = &g_srv.pSlots[id % g_srv.usMaxChannels];
    return s->usChannelId == id ? s : nullptr;
}

// Compares pointers only and does not read the record, so an unknown or null pointer simply gives
// -1.
int IndexOfChannel(const CHANNEL_BUFFER *p)
{
    for (int i = 0; i < g_srv.usMaxChannels; i++)
        if (g_srv.ppChannels[i] == p)
            return i;
    return -1;
}

/* Under the lock: the slot leaves the open state. */
void CloseSlot(int i, const CHANNEL_BUFFER *p)
{
    SERVER_CHANNEL_SLOT *s = &g_srv.pSlots[i];
    // Makes a second close harmless: a slot that has already left the open state, or that now
    // carries another id, is left alone.
    if (s->ulState != SLOT_OPEN || s->usChannelId != p->usChannelId)
        return;
    // With references outstanding the slot must not become free, or HandleOpen could initialise a
    // new channel in memory that is still being used. The last Release then frees it.
    s->ulState = s->usRefCount > 0 ? SLOT_CLOSED_REFERENCED : SLOT_FREE;
    // Only a channel closed before any reply starts the quarantine that HandleOpen checks; after a
    // reply the node may open again at once.
    if (!s->bReplySent) {
        s->bRecentlyClosed = 1;
        s->ulCloseTime = SysTimeGetMs();
    }
    NetServerLogChannel(2, "Channel closed with id <channelid>%x</channelid>", s->usChannelId);
}

// Drops one reference; the caller must hold the lock. The slot becomes free only when the count
// reaches zero and the channel was closed before, so an open channel stays open at count zero. A
// surplus call is logged and leaves the count at zero, where a decrement would wrap the unsigned
// value to 65535.
void Release(int i)
{
    SERVER_CHANNEL_SLOT *s = &g_srv.pSlots[i];
    if (s->usRefCount == 0) {
        LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, ERR_FAILED, 0,
               "FATAL ERROR in L4MetaServ - ReleaseChannel: reference count already less or equal to zero: <reference>%d</reference>", 0);
        return;
    }
    if (--s->usRefCount == 0 && s->ulState == SLOT_CLOSED_REFERENCED)
        s->ulState = SLOT_FREE;
}

// Encodes a copy, so the caller's reply stays as it was. The checksum is left at zero because
// NetworkSendMetaPkg fills it in. The size may be shorter than the encoded buffer, which is how
// peers up to L4_VERSION_101 get their shorter reply.
RTS_RESULT SendReply(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, L4_OPEN_CHANNEL_REPLY &reply, RTS_UI32 size)
{
    RTS_UI8 buf[L4_OPEN_REPLY_SIZE];
    L4_OPEN_CHANNEL_REPLY out = reply;
    out.h.byType = L4_META_OPEN_REPLY;
    out.h.byReserved = 0;
    out.h.ulChecksum = 0;
    out.usReserved = 0;
    L4OpenReplyEncode(out, buf);
    return NetworkSendMetaPkg(hRouter, pSender, buf, size);
}

/* The node's address as text: the words' bytes as they stand in the datagram. */
void NodeText(const PEER_ADDRESS *pSender, char (&szNode)[4 * MAX_NODEADDR_LEN + MAX_NODEADDR_LEN + 1])
{
    szNode[0] = 0;
    size_t n = 0;
    // Each word takes four hex digits and all but the first a dot, so MAX_NODEADDR_LEN words and
    // the terminator fit the buffer. Bytes 12 34 and 00 05 become "1234.0005". A missing address
    // gives an empty string.
    for (RTS_UI32 i = 0; pSender != nullptr && pSender->pAddress != nullptr && i < pSender->nCount && i < MAX_NODEADDR_LEN; i++) {
        const RTS_UI8 *b = reinterpret_cast<const RTS_UI8 *>(&pSender->pAddress[i]);
        n += static_cast<size_t>(snprintf(szNode + n, sizeof(szNode) - n, "%s%02X%02X", i == 0 ? "" : ".", b[0], b[1]));
    }
}

/* Under the server's lock: one line, at most every NETSERVER_FULL_LOG_INTERVAL_MS, naming the node
   whose open request found every slot taken. */
void LogTableFull(const PEER_ADDRESS *pSender, RTS_UI32 ulNow)
{
    // The flag is needed because a time of 0 is a valid clock value and cannot mean "not logged
    // yet". The unsigned difference also holds across a clock wrap: from 0xFFFFF000 to 0x00001000
    // it is 8192 ms, still inside the interval.
    if (g_srv.bFullLogged && ulNow - g_srv.ulFullLoggedAt < NETSERVER_FULL_LOG_INTERVAL_MS)
        return;
    g_srv.bFullLogged = true;
    g_srv.ulFullLoggedAt = ulNow;
    char szNode[4 * MAX_NODEADDR_LEN + MAX_NODEADDR_LEN + 1];
    NodeText(pSender, szNode);
    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_WARNING, ERR_NOBUFFER, 0,
           "All <maxchannels>%d</maxchannels> channels (MaxChannels) in use: open of node <node>%s</node> refused",
           static_cast<int>(g_srv.usMaxChannels), szNode);
}

/* Under the server's lock: one line, at most every NETSERVER_FULL_LOG_INTERVAL_MS, naming the node
   refused for a channel it closed before any reply. */
void LogQuarantined(const PEER_ADDRESS *pSender, RTS_UI32 ulNow)
{
    if (g_srv.bQuarantineLogged && ulNow - g_srv.ulQuarantineLoggedAt < NETSERVER_FULL_LOG_INTERVAL_MS)
        return;
    g_srv.bQuarantineLogged = true;
    g_srv.ulQuarantineLoggedAt = ulNow;
    char szNode[4 * MAX_NODEADDR_LEN + MAX_NODEADDR_LEN + 1];
    NodeText(pSender, szNode);
    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_WARNING, ERR_FAILED, 0,
           "Open of node <node>%s</node> refused for <seconds>%u</seconds> s: it closed a channel before any reply", szNode,
           static_cast<unsigned>(NETSERVER_QUARANTINE_MS / 1000u));
}

/* This device's own node: the gateway's channels all come from it, and the gateway keeps each of its
   tools from opening again after a close before any reply, so the node as a whole is not fenced off. */
bool IsOwnNode(RTS_HANDLE hRouter, const PEER_ADDRESS *pSender)
{
    NODE_ADDRESS own = {};
    // If the router cannot tell its own address, or the sender's address is not absolute, the
    // sender counts as a foreign node and the quarantine applies to it.
    if (RouterGetHostAddress(hRouter, &own) != ERR_OK || own.nCount == 0 || pSender->nType != PEER_ADDRESS_ABSOLUTE)
        return false;
    return pSender->nCount == own.nCount && pSender->pAddress != nullptr && memcmp(pSender->pAddress, own.address, 2u * own.nCount) == 0;
}

// Answers an open request: agrees on version and block size, then under the lock picks a slot and
// initialises its channel, and sends the reply after the lock is released. Undecodable or too
// short requests are dropped without an answer; other refusals carry a nonzero usResult and
// channel id 0xFFFF.
void HandleOpen(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, const RTS_UI8 *pkt, RTS_UI32 size)
{
    L4_OPEN_CHANNEL_REQUEST req;
    if (!L4OpenRequestDecode(pkt, size, &req))
        return;
    RTS_UI16 reqVersion = req.h.usVersion;
    L4_OPEN_CHANNEL_REPLY reply = {};
    // The channel runs at the lower of both versions, so an older client is answered in its own
    // version and a newer one is brought down to L4_VERSION_CURRENT, unless it reaches
    // L4_VERSION_UNSUPPORTED and is refused below.
    reply.h.usVersion = reqVersion < L4_VERSION_CURRENT ? reqVersion : L4_VERSION_CURRENT;
    reply.ulRequestId = req.ulRequestId;
    reply.usChannelId = 0xFFFF;
    RTS_UI32 replySize = reply.h.usVersion <= L4_VERSION_101 ? L4_OPEN_REPLY_SIZE_101 : L4_OPEN_REPLY_SIZE;
    if (reqVersion >= L4_VERSION_UNSUPPORTED) {
        reply.usResult = 3;
        SendReply(hRouter, pSender, reply, L4_OPEN_REPLY_SIZE);
        return;
    }
    RTS_UI16 blockSize = 0;
    if (reqVersion >= L4_VERSION_101) {
        if (size < sizeof(L4_OPEN_CHANNEL_REQUEST))
            return;
        RTS_UI8 own = 0;
        if (RouterGetMaxAddressSize(hRouter, pSender, &own) != ERR_OK)
            own = 0;
        // The longer of the two address lengths counts, since the block size has to suit both
        // ends: own 3 and requested 5 give 5. If both are 0, blockSize stays 0 and
        // NetworkInitChannelBuffer asks the router.
        RTS_UI8 addrLen = own > req.byAddrLength ? own : req.byAddrLength;
        if (addrLen > 0) {
            if (RouterGetMaxMessageSizeByAddressLength(hRouter, addrLen, &blockSize) != ERR_OK || blockSize == 0) {
                reply.usResult = 1;
                SendReply(hRouter, pSender, reply, replySize);
                return;
            }
        }
        reply.byAddrLength = addrLen;
    }
    RTS_UI32 requested = req.ulBufferSize;
    bool opened = false;
    const bool bOwnNode = IsOwnNode(hRouter, pSender);
    {
        SrvLock lock;
        RTS_UI32 now = SysTimeGetMs();
        int slot = -1;
        bool reuse = false;
        for (int i = 0; i < g_srv.usMaxChannels; i++) {
            SERVER_CHANNEL_SLOT *s = &g_srv.pSlots[i];
            // Recognises a repeated open request, for instance when the first reply was lost, and
            // answers it with the same channel instead of using up a second slot. Once
            // NetServerGetChannel has set bInUse, the channel carries traffic and the same request
            // id no longer matches it.
            if (s->ulState == SLOT_OPEN && s->ulOpenRequestId == reply.ulRequestId && !s->bInUse &&
                ChannelBufferMatchesAddress(g_srv.ppChannels[i], pSender)) {
                slot = i;
                reuse = true;
                break;
            }
        }
        bool quarantined = false;
        if (!reuse) {
            /* The quarantine runs from the close, whether the closed slot is free again or still
               referenced by a request in progress; only a free slot can take the new channel. */
            for (int i = 0; i < g_srv.usMaxChannels; i++) {
                SERVER_CHANNEL_SLOT *s = &g_srv.pSlots[i];
                if (s->ulState == SLOT_OPEN)
                    continue;
                // Exactly 30000 ms still counts as quarantined. Clearing the flag on expiry keeps
                // a later wrap of the millisecond clock from making an old close look recent.
                if (s->bRecentlyClosed && now - s->ulCloseTime > NETSERVER_QUARANTINE_MS)
                    s->bRecentlyClosed = 0;
                // The peer can still be compared after the close because the record keeps its
                // address until a new channel is initialised in the slot.
                if (s->bRecentlyClosed && !bOwnNode && ChannelBufferMatchesAddress(g_srv.ppChannels[i], pSender))
                    quarantined = true;
                if (slot < 0 && s->ulState == SLOT_FREE)
                    slot = i;
            }
            if (quarantined) {
                // A quarantined node gets no slot even when some are free, and the refusal is
                // logged apart from a full table.
                slot = -1;
                LogQuarantined(pSender, now);
            }
        }
        if (!reuse && !quarantined && slot < 0)
            LogTableFull(pSender, now);
        RTS_UI32 random = 0;
        if (slot >= 0 && NetServerGenerateId(&random) != ERR_OK) {
            LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, ERR_FAILED, 0, "No random number for a channel id: open refused");
            slot = -1;
        }
        if (slot < 0) {
            reply.usResult = 1;
        } else {
            SERVER_CHANNEL_SLOT *s = &g_srv.pSlots[slot];
            CHANNEL_BUFFER *ch = g_srv.ppChannels[slot];
            RTS_UI32 granted = 0;
            RTS_UI32 session = 0;
            if (reuse) {
                granted = ch->ulBufferSize;
                session = ch->ulSessionId;
            } else {
                RTS_UI32 max = g_srv.usMaxChannels;
                // Rounds the random value down to a multiple of max and adds the slot, so that
                // SlotOfId gets back to it by remainder. With max 4, random 0x1237 and slot 2:
                // 4663 / 4 = 1165, times 4 is 4660, plus 2 is 4662 (0x1236).
                RTS_UI32 id = ((random & 0xFFFFu) / max) * max + static_cast<RTS_UI32>(slot);
                // The sum can pass the highest usable id: random 0xFFFF with max 4 and slot 2
                // gives 0xFFFE, so the slot number 2 itself becomes the id.
                if (id > 0xFFFDu)
                    id = static_cast<RTS_UI32>(slot);
                // Avoids the id the slot had last, so that late packets for the old channel do not
                // reach the new one. A step of max keeps the remainder: 0x1236 becomes 0x123A with
                // 4 channels.
                if (id == s->usChannelId)
                    id = id + max > 0xFFFDu ? static_cast<RTS_UI32>(slot) : id + max;
                bool ok = true;
                // Below L4_VERSION_CURRENT the session id stays 0, and HandleClose then compares
                // against that 0.
                if (reply.h.usVersion >= L4_VERSION_CURRENT && NetServerGenerateId(&session) != ERR_OK) {
                    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, ERR_FAILED, 0, "No random number for a session id: open refused");
                    ok = false;
                }
                if (ok) {
                    // The id and count are stored only when a buffer was granted. On failure the
                    // state is not touched, so the slot stays free for the next request.
                    granted = NetworkInitChannelBuffer(ch, hRouter, g_srv.ulHalf, static_cast<RTS_UI16>(id), pSender, CHF_SERVER,
                                                       requested, blockSize, reply.h.usVersion, session);
                    if (granted > 0) {
                        s->usChannelId = static_cast<RTS_UI16>(id);
                        s->usRefCount = 0;
                    }
                }
            }
            if (granted == 0) {
                reply.usResult = 1;
            } else {
                s->ulState = SLOT_OPEN;
                s->ulOpenRequestId = reply.ulRequestId;
                s->bInUse = 0;
                s->bReplySent = 0;
                // The record now holds the new peer, so a quarantine mark left by the slot's
                // former channel must not be applied to it.
                s->bRecentlyClosed = 0;
                reply.usChannelId = s->usChannelId;
                reply.ulBufferSize = granted;
                reply.ulSessionId = session;
                opened = true;
                LogAdd(nullptr, CMPID_CmpChannelServer, LOG_DEBUG, 0, 0, "Channel <channelid>%d</channelid> connected", (int)s->usChannelId);
            }
        }
    }
    SendReply(hRouter, pSender, reply, replySize);
    // The open event follows the reply and is posted outside the lock; a repeated request that was
    // answered from its existing slot posts it again.
    if (opened) {
        NetServerLogChannel(1, "Channel created with id <channelid>%x</channelid>", reply.usChannelId);
        NetServerPostOpen(reply.usChannelId);
    }
}

void HandleClose(PEER_ADDRESS *pSender, const RTS_UI8 *pkt, RTS_UI32 size)
{
    L4_CLOSE_CHANNEL close;
    if (!L4CloseDecode(pkt, size, &close))
        return;
    const RTS_UI16 version = close.h.usVersion, id = close.usChannelId, reason = close.usReason;
    const RTS_UI32 session = close.ulSessionId;
    {
        SrvLock lock;
        SERVER_CHANNEL_SLOT *s = SlotOfId(id);
        if (s == nullptr || s->ulState != SLOT_OPEN)
            return;
        int i = static_cast<int>(s - g_srv.pSlots);
        CHANNEL_BUFFER *ch = g_srv.ppChannels[i];
        // The id alone is not enough to close a channel: peer, version and session id must match
        // too, so a late close meant for an earlier channel has no effect. A mismatch is ignored
        // without an answer.
        if (!ChannelBufferMatchesAddress(ch, pSender) || ch->usVersion != version || ch->ulSessionId != session)
            return;
        CloseSlot(i, ch);
    }
    NetServerPostClose(id, reason);
    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_DEBUG, 0, 0, "Channel <channelid>%d</channelid> closed by request, <error>%d</error>",
           (int)id, (int)reason);
}

} // namespace

// Without a semaphore the scope runs unlocked instead of entering an invalid handle.
SrvLock::SrvLock() : held_(g_srv.hLock != RTS_INVALID_HANDLE && g_srv.hLock != nullptr)
{
    if (held_)
        SysSemEnter(g_srv.hLock);
}
SrvLock::~SrvLock() { Leave(); }
void SrvLock::Leave()
{
    if (held_)
        SysSemLeave(g_srv.hLock);
    // Lets Leave be called early: the destructor calls it again and must not leave the semaphore
    // twice.
    held_ = false;
}

void NetServerCloseAll()
{
    for (int i = 0; i < g_srv.usMaxChannels; i++) {
        CHANNEL_BUFFER *ch = nullptr;
        {
            SrvLock lock;
            if (g_srv.pSlots[i].ulState != SLOT_OPEN)
                continue;
            // The reference keeps the slot reserved while NetServerChannelError runs outside this
            // scope, since that function takes the lock itself. The Release below then frees the
            // slot if nobody else holds it.
            g_srv.pSlots[i].usRefCount++;
            ch = g_srv.ppChannels[i];
        }
        NetServerChannelError(ch, ERR_L4_SRV_SHUTDOWN);
        SrvLock lock;
        Release(i);
    }
}

extern "C" {

RTS_RESULT NetServerGenerateId(RTS_UI32 *pulId)
{
    if (pulId == nullptr)
        return ERR_PARAMETER;
    if (s_pfRandom != nullptr)
        return s_pfRandom(pulId);
    RTS_UI8 bytes[4] = {};
    RtsByteString s = {};
    s.pByData = bytes;
    s.ui32MaxLen = sizeof(bytes);
    RTS_RESULT r = CryptoGenerateRandomNumber(sizeof(bytes), &s);
    // Fewer than four bytes count as a failure even when the library reports success, so a partly
    // filled value is not used as an id.
    if (r != ERR_OK || s.ui32Len != sizeof(bytes))
        return r != ERR_OK ? r : ERR_FAILED;
    *pulId = LeGet32(bytes);
    return ERR_OK;
}

void NetServerSetRandomSource(PF_NETSERVER_RANDOM pf) { s_pfRandom = pf; }

// ERR_OK means only that the packet was long enough to look at. Other packet types are ignored,
// and a refused open is reported to the peer in the reply, not to the caller.
RTS_RESULT NetServerHandleMetaRequest(RTS_HANDLE hRouter, PEER_ADDRESS *pSender, const RTS_UI8 *pPacket, RTS_UI32 ulSize)
{
    if (pPacket == nullptr || pSender == nullptr || ulSize <= 7)
        return ERR_FAILED;
    const RTS_UI8 type = L4PacketType(pPacket);
    if (type == L4_META_OPEN_REQUEST)
        HandleOpen(hRouter, pSender, pPacket, ulSize);
    else if (type == L4_META_CLOSE_BY_CLIENT)
        HandleClose(pSender, pPacket, ulSize);
    return ERR_OK;
}

// On success the caller owns a reference and must return it with NetServerReleaseChannel. Id, open
// state and peer address must all fit; otherwise the output stays null.
RTS_RESULT NetServerGetChannel(PEER_ADDRESS *pSender, RTS_UI16 usChannelId, CHANNEL_BUFFER **ppChBuffer)
{
    if (ppChBuffer == nullptr)
        return ERR_FAILED;
    *ppChBuffer = nullptr;
    SrvLock lock;
    SERVER_CHANNEL_SLOT *s = SlotOfId(usChannelId);
    if (s == nullptr || s->ulState != SLOT_OPEN)
        return ERR_FAILED;
    int i = static_cast<int>(s - g_srv.pSlots);
    if (!ChannelBufferMatchesAddress(g_srv.ppChannels[i], pSender))
        return ERR_FAILED;
    s->usRefCount++;
    s->bInUse = 1;
    *ppChBuffer = g_srv.ppChannels[i];
    return ERR_OK;
}

RTS_RESULT NetServerReleaseChannel(CHANNEL_BUFFER *pChBuffer)
{
    SrvLock lock;
    int i = IndexOfChannel(pChBuffer);
    if (i < 0 || g_srv.pSlots[i].usRefCount == 0) {
        LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, ERR_FAILED, 0,
               "FATAL ERROR in L4MetaServ - ReleaseChannel: reference count already less or equal to zero: <reference>%d</reference>", 0);
        return ERR_FAILED;
    }
    Release(i);
    return ERR_OK;
}

// Visits each open channel with a reference held but the lock released, so the visitor may call
// functions that take the lock, even to close the channel. Its result is ignored, and the return
// value is the number of slots, not of channels visited.
RTS_RESULT NetServerForEachChannel(PF_CHANNEL_VISIT pfVisit, void *pUser)
{
    for (int i = 0; i < g_srv.usMaxChannels && pfVisit != nullptr; i++) {
        CHANNEL_BUFFER *ch = nullptr;
        {
            SrvLock lock;
            if (g_srv.pSlots[i].ulState != SLOT_OPEN)
                continue;
            g_srv.pSlots[i].usRefCount++;
            ch = g_srv.ppChannels[i];
        }
        pfVisit(ch, pUser);
        SrvLock lock;
        Release(i);
    }
    return g_srv.usMaxChannels;
}

// Closes a channel from this side: builds the close packet under the lock, posts the event, closes
// the slot, then sends. The caller should hold a reference, because the peer is a view into the
// record, and a new open could overwrite the address before the packet leaves.
RTS_RESULT NetServerChannelError(CHANNEL_BUFFER *pChBuffer, RTS_UI32 ulReason)
{
    if (pChBuffer == nullptr)
        return ERR_OK;
    RTS_UI8 pkt[L4_CLOSE_SIZE] = {};
    RTS_UI32 size;
    PEER_ADDRESS peer;
    RTS_HANDLE hRouter;
    RTS_UI16 id;
    {
        SrvLock lock;
        int i = IndexOfChannel(pChBuffer);
        if (i < 0)
            return ERR_OK;
        id = pChBuffer->usChannelId;
        L4_CLOSE_CHANNEL close = {};
        close.h.byType = L4_META_CLOSE_BY_SERVER;
        close.h.usVersion = pChBuffer->usVersion;
        close.usChannelId = id;
        close.usReason = static_cast<RTS_UI16>(ulReason);
        close.ulSessionId = pChBuffer->ulSessionId;
        size = L4CloseEncode(close, pkt);
        peer = ChannelBufferPeer(pChBuffer);
        hRouter = pChBuffer->hRouter;
    }
    NetServerPostClose(id, ulReason);
    {
        SrvLock lock;
        // Does nothing when NetServerFinishRequest has already taken the slot out of the open
        // state; the event and the close packet still go out.
        CloseSlot(IndexOfChannel(pChBuffer), pChBuffer);
    }
    NetworkSendMetaPkg(hRouter, &peer, pkt, size);
    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_DEBUG, 0, 0, "Channel <channelid>%d</channelid> closed locally, <error>%d</error>",
           (int)id, (int)ulReason);
    return ERR_OK;
}

RTS_RESULT NetServerMessageReceived(CHANNEL_BUFFER *pChBuffer, DATA_SPAN request, RTS_UI32 bFirstDelivery)
{
    if (pChBuffer == nullptr)
        return ERR_FAILED;
    RTS_UI16 id;
    DATA_SPAN reply;
    {
        SrvLock lock;
        int i = IndexOfChannel(pChBuffer);
        if (i < 0)
            return ERR_FAILED;
        id = pChBuffer->usChannelId;
        reply = DATA_SPAN{g_srv.ppReplies[i], pChBuffer->ulBufferSize};
        // The handler is looked up with the first request, and again with later ones as long as it
        // was not found. Without it the request fails with ERR_L4_SRV_REQUEST_FAILED and the
        // channel is closed.
        if (g_srv.pfHandleRequest == nullptr)
            g_srv.pfHandleRequest =
                CmpImportOptional<PF_SECCH_SERVER_HANDLE_REQUEST>(g_srvCm, "SecChServerHandleRequest");
    }
    NetServerLogChannel(3, "Request received on channel <channelid>%x</channelid>", id);
    PF_SECCH_SERVER_HANDLE_REQUEST pf = g_srv.pfHandleRequest;
    // Called outside the lock, because the handler may answer at once through
    // NetServerFinishRequest, which takes it.
    RTS_RESULT r = pf != nullptr ? pf(id, request, reply, bFirstDelivery) : ERR_L4_SRV_REQUEST_FAILED;
    // These results leave the channel open, for example while a pending request waits for its
    // later reply. Any other result closes it.
    if (r == ERR_OK || r == ERR_PENDING || r == ERR_L4_CALL_AGAIN)
        return r;
    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_DEBUG, r, 0, "ServerAppHandleRequest returned <result>%d</result>", (int)r);
    // Only 387 and 396 reach the client as they are; any other failure, such as 389, is sent as
    // 394.
    NetServerChannelError(pChBuffer, r == ERR_L4_SRV_REFUSED || r == ERR_L4_SRV_NOT_READY ? r : ERR_L4_SRV_REQUEST_FAILED);
    return ERR_FAILED;
}

RTS_RESULT NetServerFinishRequest(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bCloseAfterReply, RTS_UI32 ulCloseReason)
{
    NetServerLogChannel(4, "Reply sent on channel <channelid>%x</channelid>", usChannelId);
    CHANNEL_BUFFER *ch = nullptr;
    int i;
    {
        SrvLock lock;
        SERVER_CHANNEL_SLOT *s = SlotOfId(usChannelId);
        if (s == nullptr || s->ulState != SLOT_OPEN)
            return ERR_FAILED;
        i = static_cast<int>(s - g_srv.pSlots);
        s->usRefCount++;
        // Set before sending, so a close from here on does not put the node in quarantine.
        s->bReplySent = 1;
        // Leaving the open state under the lock stops new lookups by id, so no second reply can
        // start on this channel. The reference taken above keeps the slot from being reused until
        // the reply and the close packet have been handed over, in that order.
        if (bCloseAfterReply)
            s->ulState = SLOT_CLOSED_REFERENCED;
        ch = g_srv.ppChannels[i];
    }
    RTS_RESULT r = NetworkSendMessage(ch, reply);
    if (bCloseAfterReply)
        NetServerChannelError(ch, ulCloseReason);
    {
        SrvLock lock;
        Release(i);
    }
    if (r != ERR_OK)
        LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, r, 0, "NetServer: Send failed in NetServerFinishRequest");
    return r;
}

// Gives access to a request still waiting for its reply. The spans point into the channel's own
// memory and no reference is taken, so a caller that keeps them needs NetServerHoldRequest.
RTS_RESULT NetServerGetRequest(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReplyBuffer)
{
    if (pRequest == nullptr || pReplyBuffer == nullptr)
        return ERR_PARAMETER;
    SrvLock lock;
    SERVER_CHANNEL_SLOT *s = SlotOfId(usChannelId);
    if (s == nullptr || s->ulState != SLOT_OPEN)
        return ERR_FAILED;
    int i = static_cast<int>(s - g_srv.pSlots);
    CHANNEL_BUFFER *ch = g_srv.ppChannels[i];
    // Refuses unless the channel is in send mode with no message set for sending, so the spans are
    // not given out once a reply is under way.
    if ((__atomic_load_n(&ch->usFlags, __ATOMIC_ACQUIRE) & CHF_SENDMODE) == 0 || ch->pSendMessage != nullptr)
        return ERR_FAILED;
    *pRequest = DATA_SPAN{ch->pRecvBuffer, ch->ulRecvSize};
    *pReplyBuffer = DATA_SPAN{g_srv.ppReplies[i], ch->ulBufferSize};
    return ERR_OK;
}

// Keeps the slot from being reused while a request is worked on, even if the channel closes
// meanwhile. Each hold needs one NetServerReleaseRequest.
RTS_RESULT NetServerHoldRequest(RTS_UI16 usChannelId)
{
    SrvLock lock;
    SERVER_CHANNEL_SLOT *s = SlotOfId(usChannelId);
    if (s == nullptr || s->ulState != SLOT_OPEN)
        return ERR_FAILED;
    s->usRefCount++;
    return ERR_OK;
}

RTS_RESULT NetServerReleaseRequest(RTS_UI16 usChannelId)
{
    SrvLock lock;
    SERVER_CHANNEL_SLOT *s = SlotOfId(usChannelId);
    // A closed slot is accepted here, unlike in the other lookups by id, since the channel may
    // have closed during the hold. Its id still resolves because a referenced slot is not given a
    // new one.
    if (s == nullptr || s->ulState == SLOT_FREE) {
        LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, ERR_FAILED, 0,
               "Release of a request's hold on channel <channelid>%x</channelid> that holds none", (unsigned)usChannelId);
        return ERR_FAILED;
    }
    Release(static_cast<int>(s - g_srv.pSlots));
    return ERR_OK;
}

RTS_RESULT NetServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    int i;
    {
        SrvLock lock;
        SERVER_CHANNEL_SLOT *s = SlotOfId(usChannelId);
        if (s == nullptr || s->ulState != SLOT_OPEN)
            return ERR_FAILED;
        s->usRefCount++;
        i = static_cast<int>(s - g_srv.pSlots);
    }
    RTS_RESULT r = NetworkGetStatus(g_srv.ppChannels[i], pusStatus, pbyScale, pulDone, pulTotal);
    SrvLock lock;
    Release(i);
    return r;
}

// Serves both info queries; ulForm is the number of leading bytes of NETSERVER_CHANNEL_INFO to
// copy. A null pInfo asks only for state and size. A free slot is a success with size 0, while a
// closed but referenced one is still described.
static RTS_RESULT InfoByIndex(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize, RTS_UI32 ulForm)
{
    if (usIndex >= g_srv.usMaxChannels || pulState == nullptr || pulSize == nullptr)
        return ERR_PARAMETER;
    if (pInfo != nullptr && *pulSize < ulForm)
        return ERR_BUFFERSIZE;
    {
        SrvLock lock;
        *pulState = g_srv.pSlots[usIndex].ulState;
        if (*pulState == SLOT_FREE) {
            *pulSize = 0;
            return ERR_OK;
        }
        g_srv.pSlots[usIndex].usRefCount++;
    }
    *pulSize = ulForm;
    if (pInfo != nullptr) {
        // Works on a snapshot so the fields are read from a copy. The alignment is needed because
        // the bytes are read as a CHANNEL_BUFFER, which contains pointers.
        alignas(8) RTS_UI8 snap[L4_CHANNEL_INFO_SIZE];
        RTS_UI64 n = sizeof(snap);
        NetworkGetChannelInfo(g_srv.ppChannels[usIndex], snap, &n);
        const CHANNEL_BUFFER *c = reinterpret_cast<const CHANNEL_BUFFER *>(snap);
        NETSERVER_CHANNEL_INFO info = {};
        info.byRelOffset = c->byRelOffset;
        info.byAddrWords = c->byAddrWords;
        memcpy(info.peerAddress, c->peerAddress, sizeof(info.peerAddress));
        info.bRelative = (__atomic_load_n(&c->usFlags, __ATOMIC_ACQUIRE) & CHF_RELATIVE) != 0;
        info.bEncrypted = 0;
        info.ulChannelId = c->usChannelId;
        info.ulCommBufferSize = c->ulBufferSize;
        info.ulLastReceiveMs = c->ulLastReceive;
        info.ulLastSendMs = c->ulLastSend;
        info.hRouter = c->hRouter;
        memcpy(pInfo, &info, ulForm);
    }
    SrvLock lock;
    Release(usIndex);
    return ERR_OK;
}

RTS_RESULT NetServerGetChannelInfoByIndex3(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize)
{
    return InfoByIndex(usIndex, pulState, pInfo, pulSize, NETSERVER_CHANNEL_INFO_SIZE);
}

RTS_RESULT NetServerGetChannelInfoByIndex2(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize)
{
    return InfoByIndex(usIndex, pulState, pInfo, pulSize, NETSERVER_CHANNEL_INFO_SIZE2);
}

RTS_RESULT NetServerGetMaxChannels(RTS_UI16 *pusMaxChannels)
{
    if (pusMaxChannels == nullptr)
        return ERR_PARAMETER;
    *pusMaxChannels = g_srv.usMaxChannels;
    return ERR_OK;
}

// Reports the memory HandleOpen offers NetworkInitChannelBuffer for one channel. The record and
// its block ring share that memory with the receive buffer, so the granted buffer size is smaller.
RTS_RESULT NetServerGetMaxChannelBufferSize(RTS_UI32 *pulSize)
{
    if (pulSize == nullptr)
        return ERR_PARAMETER;
    *pulSize = g_srv.ulHalf;
    return ERR_OK;
}

} // extern "C"
