// Channels of the CAN client block driver: settings and router registration, opening the nets,
// announce and notification frames, the peers' fetch and deliver machines and the router's send
// function.
#include "BlkDrvCanInternal.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpTiqMemBlockMan.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "SysEvent.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"
#include "wire/SdoFrames.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace canclient {

// Carries router datagrams over CAN as SDO transfers, with one channel per configured net and one
// state machine per peer node. Configure builds the channels in g_can and registers them with the
// router, OpenChannels and RunChannels drive them, and CloseChannels followed by Release takes
// them down. Outgoing, Send copies a datagram into a buffer and marks it pending, and RunPeer
// writes it to the peer later. Incoming, TakeNotifications turns a peer's frame into a fetch
// request, and RunPeer reads the datagram and hands it to the router. The lock in g_can guards the
// buffers and flags shared with Send.
Module g_can;

namespace {

// Tells LeaveIfHeld whether the current thread owns the lock. It is a flag and not a counter: with
// nested Lock objects the inner Leave would clear it while the outer one still counts on the lock.
thread_local bool t_holdsLock = false;
const char kComponent[] = "CmpBlkDrvCanClient";

// Holds the module lock for a scope, so that the early returns in Send release it too. It goes
// through Enter and Leave to keep t_holdsLock in step.
class Lock {
public:
    Lock() { Enter(); }
    ~Lock() { Leave(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

RTS_I32 GetInt(const char *pszKey, RTS_I32 iDefault)
{
    RTS_I32 v = iDefault;
    SettgGetIntValue(kComponent, pszKey, &v, iDefault, 0);
    return v;
}

RTS_I32 Clamp(RTS_I32 v, RTS_I32 lo, RTS_I32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Reads a per-channel setting whose key is the channel index, a dot and the name: channel 0 with
// "NodeId" gives "0.NodeId".
RTS_I32 ChannelInt(RTS_I32 i, const char *pszName, RTS_I32 iDefault)
{
    char key[64];
    snprintf(key, sizeof(key), "%d.%s", static_cast<int>(i), pszName);
    return GetInt(key, iDefault);
}

void ChannelLog(RTS_UI32 ulClass, RTS_RESULT err, const char *pszFormat, RTS_I32 i, RTS_I32 net = 0)
{
    LogAdd(nullptr, CMPID_CmpBlkDrvCanClient, ulClass, err, 0, pszFormat, static_cast<int>(i), static_cast<int>(net));
}

/* Takes a peer block from the pool (extended by one when empty); null when there is no memory. */
Peer *NewPeer(Channel &ch, RTS_UI8 byNode)
{
    RTS_I16 r = 0;
    void *b = MBM_PoolGetBlock(g_can.hPeerPool, &r);
    if (b == nullptr && MBM_PoolExtendH(g_can.hPeerPool, 1) == MBM_OK)
        b = MBM_PoolGetBlock(g_can.hPeerPool, &r);
    if (b == nullptr)
        return nullptr;
    // Pool blocks are reused after FreePeer, so the block is built anew here; otherwise flags and
    // handles of an earlier peer would survive.
    Peer *p = new (b) Peer{};
    p->byNode = byNode;
    p->ulLastHeard = SysTimeGetMs();
    /* Appended: the list keeps the order of discovery. */
    Peer **pp = &ch.pPeers;
    while (*pp != nullptr)
        pp = &(*pp)->pNext;
    *pp = p;
    // Send copies this set when it queues a broadcast, so a peer must be in it exactly as long as
    // it is in the list. RunChannel clears the bit when it drops the peer.
    ch.knownPeers.Set(byNode);
    return p;
}

// Gives the block back to the pool. The caller must have unlinked the peer from its channel first,
// because the block may be handed out again.
void FreePeer(Peer *p)
{
    if (p->transfer.hReceiver != nullptr)
        CL2_DeleteReceiver(p->transfer.hReceiver);
    p->transfer.hReceiver = nullptr;
    MBM_PoolPutBlock(p);
}

Peer *FindPeer(Channel &ch, RTS_UI8 byNode)
{
    for (Peer *p = ch.pPeers; p != nullptr; p = p->pNext)
        if (p->byNode == byNode)
            return p;
    return nullptr;
}

// True when the address bytes are all 0xFF. An address of length 0 leaves the loop without a
// mismatch and so counts as broadcast too. The length is bounded by the array size before it is
// used.
bool IsBroadcast(const NETWORK_ADDRESS &a)
{
    const RTS_UI32 n = a.nLength < NETWORK_ADDRESS_MAX_LEN ? a.nLength : NETWORK_ADDRESS_MAX_LEN;
    for (RTS_UI32 i = 0; i < n; i++)
        if (a.address[i] != 0xFF)
            return false;
    return true;
}

/* Writes the announce frame; true when it was written. */
bool Announce(Channel &ch)
{
    RTS_I16 r = 0;
    CL2Message *m = CL2_CreateMessage(ch.hCan, CANCLIENT_FRAME_ID_BASE + ch.byNode, 8, 0, 0, &r);
    if (m == nullptr)
        return false;
    CanClientAnnounce(CL2_GetMessageDataPointer(m, nullptr));
    // A message that could not be written is freed here; after a successful write it is not
    // touched again.
    if (CL2_Write(ch.hCan, m, 2, 0) != CL2_OK) {
        CL2_FreeMessage(m);
        return false;
    }
    return true;
}

// Opens the net of a channel and creates its receiver for notification frames. On failure hCan
// stays null, which makes RunChannel try again on a later pass.
void TryOpen(Channel &ch, RTS_I32 i)
{
    RTS_I16 r = 0;
    CL2_HANDLE h = CL2_DriverOpenH(static_cast<RTS_UI8>(ch.iNetId), static_cast<RTS_UI16>(ch.iBaudrate), 1, 100, &r);
    if (h == nullptr) {
        // RunChannel keeps retrying a net that does not open, so the failure is logged once per
        // channel instead of on each attempt.
        if (!ch.bOpenLogged)
            ChannelLog(LOG_INFO, 1, "BlockDriverCanClient Instance <instance>%i</instance>: Could not open CAN interface on NetID <netid>%i</netid>!", i, ch.iNetId);
        ch.bOpenLogged = true;
        ch.bOpenFailed = 1;
        return;
    }
    ch.hCan = h;
    ch.bOpenFailed = 0;
    ChannelLog(LOG_INFO, 0, "BlockDriverCanClient Instance <instance>%i</instance>: Successfully opened CAN interface on NetID <netid>%i</netid>", i, ch.iNetId);
    if (ch.hReceiver == nullptr) {
        ch.hReceiver = CL2_CreateIdAreaReceiver(h, 0, CANCLIENT_EVENT, 0, &r);
        if (ch.hReceiver != nullptr &&
            CL2_RegisterIdArea(ch.hReceiver, CANCLIENT_FRAME_ID_BASE + 1, 0xFF, 0, 1, 0, 1, 0, 1) != CL2_OK) {
            // A receiver without its ID area is of no use, so it is dropped. The net stays open,
            // and TakeNotifications returns at once while hReceiver is null.
            CL2_DeleteReceiver(ch.hReceiver);
            ch.hReceiver = nullptr;
        }
    }
}

// Resets the whole transfer record before filling it, so that state, abort code and mode of the
// previous transfer do not leak into the next. The buffer must stay valid until the transfer ends;
// both callers pass one that lies inside the peer.
void SetupTransfer(Channel &ch, Peer &p, RTS_UI8 *pData, RTS_UI32 ulLength)
{
    SDOTransfer &t = p.transfer;
    t = SDOTransfer{};
    t.byNodeId = p.byNode;
    t.usIndex = CANCLIENT_OBJECT_INDEX;
    t.bySubIndex = CANCLIENT_OBJECT_SUBINDEX;
    t.byCrcVariant = 1;
    t.pData = pData;
    t.ulDataLength = ulLength;
    t.hCan = ch.hCan;
}

bool Running(const SDOTransfer &t) { return t.usState == SDO_STATE_WAIT || t.usState == SDO_STATE_BLOCK; }

/* A time-out sends an abort through the transfer's abort state. */
void AbortAfterTimeout(SDOTransfer &t, bool bRead)
{
    // The state has to be set before the call, since the SDO function acts on the state it finds.
    // A read is aborted through SDO_Read2 and a write through SDO_Write2.
    t.usState = SDO_STATE_ABORT;
    t.ulAbortCode = SDO_ABORT_GENERAL;
    if (bRead)
        SDO_Read2(&t, CANCLIENT_EVENT);
    else
        SDO_Write2(&t, CANCLIENT_EVENT);
}

/* Runs one peer's machine as far as it gets; true while it is not idle. */
bool RunPeer(Channel &ch, Peer &p)
{
    // Loops so that a finished transfer is followed at once by the next piece of work. It returns
    // true while a transfer waits for its peer and false when there is nothing to fetch or send.
    for (;;) {
        if (p.ulState == kIdle) {
            const bool bBroadcast = ch.broadcastPending.Test(p.byNode);
            const bool bSomething = p.ulSendPending != 0 || bBroadcast;
            // Fetching and delivering take turns when both are wanted. After a fetch, kFetching is
            // the previous state, so a waiting datagram goes first; after that delivery the next
            // fetch request is served.
            if (p.ulFetchRequest != 0 && (!bSomething || p.ulPreviousState != kFetching)) {
                // Cleared before the transfer starts, so a notification that comes in during the
                // fetch sets it again and leads to another fetch.
                p.ulFetchRequest = 0;
                SetupTransfer(ch, p, p.abyReceive + 2, CANCLIENT_MAX_DATAGRAM);
                p.transfer.abyReadMode[0] = ch.iBlockTransfer != 0 ? 1 : 0;
                p.transfer.abyReadMode[1] = CANCLIENT_BLOCK_THRESHOLD;
                p.ulState = kFetching;
            } else if (bSomething) {
                // The peer's own datagram goes before a queued broadcast, because both use p.send.
                // The broadcast is copied in on a later turn, when ulSendPending is 0 again.
                if (p.ulSendPending != 0) {
                    p.ulSendKind = kOwnDatagram;
                } else {
                    p.send = ch.broadcast;
                    p.send.bySource = ch.byNode;
                    p.send.byDestination = p.byNode;
                    p.ulSendKind = kBroadcastCopy;
                    p.ulSendPending = 1;
                }
                SetupTransfer(ch, p, p.send.data, p.send.ulLength);
                // With block transfer on, a datagram of 21 bytes still goes in automatic mode and
                // one of 22 bytes goes as a block transfer.
                p.transfer.usMode = ch.iBlockTransfer != 0 && p.send.ulLength > CANCLIENT_BLOCK_THRESHOLD
                                        ? SDO_MODE_BLOCK : SDO_MODE_AUTO;
                p.ulState = kDelivering;
            } else {
                return false;
            }
        }
        SDOTransfer &t = p.transfer;
        if (p.ulState == kFetching) {
            const RTS_UI16 r = SDO_Read2(&t, CANCLIENT_EVENT);
            if (r == SDO_OK && Running(t))
                return true;
            if (t.usState == SDO_STATE_TIMEOUT)
                AbortAfterTimeout(t, true);
            // The machine is put back to idle before the router is called, so that the peer is in
            // a consistent state while the lock is released below.
            p.ulState = kIdle;
            p.ulPreviousState = kFetching;
            // A datagram reaches the router only after a completed transfer without abort code
            // whose length passes the check. In other cases it is dropped, and the peer's next
            // notification starts a new fetch.
            if (r == SDO_OK && t.usState == SDO_STATE_DONE && t.ulAbortCode == 0 &&
                CanClientCheckDatagram(t.ulDataLength, CANCLIENT_MAX_DATAGRAM) == CANCLIENT_DATAGRAM_OK) {
                p.ulReceivedLength = t.ulDataLength;
                p.bySender = p.byNode;
                p.byReceiver = ch.byNode;
                NETWORK_ADDRESS from{1, {p.byNode}};
                /* The router may send from inside: the lock is not held meanwhile. */
                Leave();
                // The peer and the list position held by RunChannel stay valid without the lock:
                // peers are added and dropped by the running pass itself, while Send merely looks
                // them up. The data starts at offset 2, as set up for the fetch.
                RouterHandleData(ch.hRouter, from, p.abyReceive + 2, p.ulReceivedLength, 0);
                Enter();
            }
        } else {
            const RTS_UI16 r = SDO_Write2(&t, CANCLIENT_EVENT);
            if (r == SDO_OK && Running(t))
                return true;
            if (t.usState == SDO_STATE_TIMEOUT) {
                // Counts time-outs since the last successful delivery. Other failures leave the
                // count as it is.
                p.ulRetries++;
                AbortAfterTimeout(t, false);
            } else if (r == SDO_OK && t.ulAbortCode == 0) {
                p.ulRetries = 0;
            }
            // The datagram is given up whatever the outcome, which frees p.send for the next one.
            // Nothing is sent a second time from here.
            p.ulSendPending = 0;
            // The broadcast bit is cleared only if this transfer carried the broadcast. After an
            // own datagram a broadcast queued meanwhile must still go out.
            if (p.ulSendKind == kBroadcastCopy)
                ch.broadcastPending.Clear(p.byNode);
            p.ulSendKind = kNone;
            p.ulState = kIdle;
            p.ulPreviousState = kDelivering;
        }
    }
}

// Does one pass over a channel: open the net if needed, clear a bus alarm, announce, take
// notifications, then drop or run the peers. Returns the wished pause in milliseconds before the
// next pass.
RTS_UI32 RunChannel(Channel &ch, RTS_I32 i)
{
    if (ch.hCan == nullptr) {
        TryOpen(ch, i);
        if (ch.hCan == nullptr)
            return 100;
    }
    RTS_I16 r = 0;
    if (CL2_GetBusAlarm(ch.hCan, &r) != 0 || CL2_GetBusState(ch.hCan, &r) == 5)
        CL2_ResetBusAlarm(ch.hCan);
    const RTS_UI32 now = SysTimeGetMs();
    // The unsigned difference stays right when the millisecond counter wraps: last 0xFFFFFF00 and
    // now 0x00002610 give 0x2710, which is 10000, so the announce is due.
    if (!ch.bAnnounced || static_cast<RTS_UI32>(now - ch.ulLastAnnounce) >= CANCLIENT_ANNOUNCE_INTERVAL_MS) {
        if (Announce(ch)) {
            // The time is stored only after a successful write, so a failed announce is tried
            // again on the next pass.
            ch.ulLastAnnounce = now;
            ch.bAnnounced = true;
        }
    }
    Lock lock;
    // Runs before the time-out test below, so a peer whose frame is already waiting in the
    // receiver is refreshed and not dropped.
    TakeNotifications(ch, now);
    bool bBusy = false;
    Peer **pp = &ch.pPeers;
    while (*pp != nullptr) {
        Peer *p = *pp;
        // A peer silent for exactly 15000 ms stays, at 15001 ms it goes. Permanent peers are
        // exempt.
        if (!p->bPermanent && static_cast<RTS_UI32>(now - p->ulLastHeard) > CANCLIENT_PEER_TIMEOUT_MS) {
            *pp = p->pNext;
            ch.knownPeers.Clear(p->byNode);
            // Without this the bit of the vanished peer would stay set, Any() would stay true and
            // Send would refuse further broadcasts on this channel.
            ch.broadcastPending.Clear(p->byNode);
            FreePeer(p);
            continue;
        }
        // RunPeer stands on the left of the || on purpose: the other way round, one busy peer
        // would keep the peers after it from being run.
        bBusy = RunPeer(ch, *p) || bBusy;
        pp = &p->pNext;
    }
    return bBusy ? g_can.ulCycleTimeMs : CANCLIENT_IDLE_CYCLE_MS;
}

} // namespace

// Empties the receiver and turns the frames into peer entries and fetch requests. The caller must
// hold the lock, since the peer list and the request flags are changed here.
void TakeNotifications(Channel &ch, RTS_UI32 now)
{
    if (ch.hReceiver == nullptr)
        return;
    for (;;) {
        RTS_I16 r = 0;
        CL2Message *m = CL2_Read(ch.hReceiver, nullptr, &r);
        if (m == nullptr)
            return;
        CanClientNotify note;
        const CanClientFrameResult decoded = CanClientDecodeNotify(
            CL2_GetMessageId(m, nullptr), CL2_GetMessageDataPointer(m, nullptr), CL2_GetMessageLength(m, nullptr), &note);
        const bool bEcho = CL2_IsTransmitMessage(m, nullptr) != 0;
        // Everything needed is taken from the message before this point, so the skips below need
        // not free it.
        CL2_FreeMessage(m);
        if (decoded != CANCLIENT_FRAME_OK || bEcho)
            continue;
        const RTS_UI8 node = note.byNode;
        if (node == ch.byNode)
            continue;
        Peer *p = FindPeer(ch, node);
        if (p == nullptr) {
            // Answers a newcomer at once, so that it hears of this node without waiting for the
            // next periodic announce.
            Announce(ch);
            p = NewPeer(ch, node);
            if (p == nullptr)
                continue;
        }
        // For a new peer this also replaces the stamp set in NewPeer, which may be later than now.
        // With a later stamp the unsigned age in RunChannel would wrap to a huge value and drop
        // the peer in the same pass.
        p->ulLastHeard = now;
        if (note.kind == CANCLIENT_NOTIFY_PERMANENT) {
            p->bPermanent = 1;
            // A datagram notice counts when it names this node or 0xFF. Other kinds of notice
            // merely refresh the time last heard.
            p->ulFetchRequest = 1;
        } else if (note.kind == CANCLIENT_NOTIFY_DATAGRAM && (note.byFor == 0xFF || note.byFor == ch.byNode)) {
            p->ulFetchRequest = 1;
        }
    }
}

void Enter()
{
    SysSemEnter(g_can.hLock);
    // Set after the lock is taken and cleared in Leave before it is given back, so a true flag
    // means that this thread owns the lock.
    t_holdsLock = true;
}

void Leave()
{
    t_holdsLock = false;
    SysSemLeave(g_can.hLock);
}

// Meant for the exception handler, which does not know where the task stopped. Returns true when a
// lock was held and has been released.
bool LeaveIfHeld()
{
    if (!t_holdsLock || g_can.hLock == nullptr)
        return false;
    Leave();
    return true;
}

// Reads the settings, creates pool, lock and channels, and registers the channels with the router.
// The nets are not opened here. The result is also kept in g_can.error, which OpenChannels and
// RunChannels test before they do anything.
RTS_RESULT Configure()
{
    // Clamped while still signed: a setting of -5 becomes 1, whereas a direct conversion would
    // give a huge pause.
    g_can.ulCycleTimeMs = static_cast<RTS_UI32>(Clamp(GetInt("CycleTimeMs", CANCLIENT_CYCLE_TIME_DEFAULT_MS), 1, CANCLIENT_CYCLE_TIME_MAX_MS));
    g_can.iTaskPrio = GetInt("TaskPrio", 95);
    g_can.nChannels = Clamp(GetInt("NumChannels", 0), 0, CANCLIENT_MAX_CHANNELS);
    g_can.error = ERR_OK;
    /* Without channels the driver stays idle. */
    if (g_can.nChannels == 0)
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    void *mem = SysMemAllocData(kComponent, sizeof(Channel) * static_cast<RTS_SIZE>(g_can.nChannels), &r);
    RTS_I16 sr = 0;
    g_can.hPeerPool = mem != nullptr ? MBM_PoolCreateH(1, sizeof(Peer), 0, &sr) : nullptr;
    // Covers both failures: without channel memory no pool is created, and without a pool the
    // channel memory is given back.
    if (g_can.hPeerPool == nullptr) {
        if (mem != nullptr)
            SysMemFreeData(kComponent, mem);
        g_can.nChannels = 0;
        LogAdd(nullptr, CMPID_CmpBlkDrvCanClient, LOG_ERROR, ERR_NOMEMORY, 0, "Not enough memory!");
        return g_can.error = ERR_NOMEMORY;
    }
    g_can.pChannels = static_cast<Channel *>(mem);
    // The whole array is constructed before the loop below, which can stop early, because Release
    // walks all nChannels entries.
    for (RTS_I32 i = 0; i < g_can.nChannels; i++)
        new (&g_can.pChannels[i]) Channel{};
    RTS_HANDLE hLock = SysSemCreate(&r);
    g_can.hLock = RtsHandleValid(hLock) ? hLock : nullptr;
    bool bLastRegistered = false;
    for (RTS_I32 i = 0; i < g_can.nChannels; i++) {
        Channel &ch = g_can.pChannels[i];
        ch.hRouter = ROUTER_INVALID_NETWORK;
        // A channel starts disabled and without router handle; both change only after a successful
        // registration. Whatever skips the rest of the loop body thus leaves a channel that is
        // neither run nor unregistered.
        ch.bDisabled = 1;
        bLastRegistered = false;
        ch.iBaudrate = ChannelInt(i, "Baudrate", 1000);
        ch.iNetId = ChannelInt(i, "NetId", 0);
        const RTS_I32 node = ChannelInt(i, "NodeId", 0);
        const RTS_I32 server = ChannelInt(i, "ServerId", 0);
        ch.iBlockTransfer = ChannelInt(i, "BlockTransfer", 1);
        // A missing NodeId reads as 0 and ends the configuration here, so later channels are not
        // looked at.
        if (node <= 0 || node > 127) {
            ChannelLog(LOG_DEBUG, 1, "BlockDriverCanClient <instance>%i</instance>: Invalid NodeID", i);
            break;
        }
        if (server < 0 || server > 127 || server == node) {
            ChannelLog(LOG_DEBUG, 1, "BlockDriverCanClient Instance <instance>%i</instance>: Wrong ServerID", i);
            continue;
        }
        ch.byNode = static_cast<RTS_UI8>(node);
        ch.byServer = static_cast<RTS_UI8>(server);
        // ServerId 0 means no fixed server. Otherwise the server becomes a permanent peer, known
        // before its first frame and exempt from the time-out.
        if (server != 0) {
            if (Peer *p = NewPeer(ch, ch.byServer))
                p->bPermanent = 1;
        }
        char name[255] = {};
        char key[64];
        char def[32];
        snprintf(key, sizeof(key), "%d.Name", static_cast<int>(i));
        if (i == 0)
            snprintf(def, sizeof(def), "BlkDrvCanClient");
        else
            snprintf(def, sizeof(def), "BlkDrvCanClient%d", static_cast<int>(i));
        RTS_I32 len = static_cast<RTS_I32>(sizeof(name) - 1);
        SettgGetStringValue(kComponent, key, name, &len, def, 0);
        name[sizeof(name) - 1] = 0;
        if (strlen(name) > CANCLIENT_NAME_MAX) {
            ChannelLog(LOG_DEBUG, 1, "BlockDriverCanClient Instance <instance>%i</instance>: Interface name too long!", i);
            continue;
        }
        NETWORK_INTERFACE_INFO &info = ch.info;
        info.pfSend = Send;
        // The router passes this value back to Send, which uses it as index into pChannels.
        info.hDriver = static_cast<RTS_UI64>(i);
        info.nMaxBlockSize = CANCLIENT_MAX_DATAGRAM;
        info.nAddrBitLength = 8;
        info.networkAddr.nLength = 1;
        info.networkAddr.address[0] = ch.byNode;
        memcpy(info.szName, name, strlen(name) < sizeof(info.szName) - 1 ? strlen(name) : sizeof(info.szName) - 1);
        info.usBlkDrvType = BLKDRV_TYPE_CAN;
        RTS_UI64 h = ROUTER_INVALID_NETWORK;
        if (RouterRegisterNetworkInterface2(&info, &h) != ERR_OK)
            continue;
        ch.hRouter = h;
        ch.bDisabled = 0;
        bLastRegistered = true;
    }
    // The flag reflects the channel handled last. With two channels, a skipped channel 0 and a
    // registered channel 1 give ERR_OK; the reverse gives ERR_PARAMETER.
    if (!bLastRegistered)
        g_can.error = ERR_PARAMETER;
    return g_can.error;
}

void OpenChannels()
{
    for (RTS_I32 i = 0; i < g_can.nChannels && g_can.error == ERR_OK; i++)
        if (!g_can.pChannels[i].bDisabled && g_can.pChannels[i].hCan == nullptr)
            TryOpen(g_can.pChannels[i], i);
}

RTS_UI32 RunChannels()
{
    RTS_UI32 wait = 100;
    for (RTS_I32 i = 0; i < g_can.nChannels && g_can.error == ERR_OK; i++) {
        if (g_can.pChannels[i].bDisabled)
            continue;
        const RTS_UI32 w = RunChannel(g_can.pChannels[i], i);
        // The shortest pause wins, with 100 ms as upper bound: a busy channel with a CycleTimeMs
        // of 500 still gives 100.
        wait = w < wait ? w : wait;
    }
    return wait;
}

// Closes the nets but keeps channels, peers and router registration for Release. The driver task
// must have ended before. The receivers are deleted ahead of the driver handle they were made
// with.
void CloseChannels()
{
    for (RTS_I32 i = 0; i < g_can.nChannels; i++) {
        Channel &ch = g_can.pChannels[i];
        Lock lock;
        for (Peer *p = ch.pPeers; p != nullptr; p = p->pNext) {
            if (p->transfer.hReceiver != nullptr)
                CL2_DeleteReceiver(p->transfer.hReceiver);
            // Set to null so that FreePeer does not delete the same receiver again.
            p->transfer.hReceiver = nullptr;
            p->transfer.usState = SDO_STATE_DONE;
            p->ulState = kIdle;
        }
        if (ch.hReceiver != nullptr)
            CL2_DeleteReceiver(ch.hReceiver);
        ch.hReceiver = nullptr;
        if (ch.hCan != nullptr)
            CL2_DriverClose(ch.hCan);
        // From here on Send refuses datagrams for this channel.
        ch.hCan = nullptr;
    }
}

// Takes down what Configure built. Peers go back before the pool is deleted, and the channel array
// is freed last, as the steps before still use it. A second call finds null handles and no
// channels and does nothing.
void Release()
{
    for (RTS_I32 i = 0; i < g_can.nChannels; i++) {
        Channel &ch = g_can.pChannels[i];
        ch.bDisabled = 1;
        while (Peer *p = ch.pPeers) {
            ch.pPeers = p->pNext;
            FreePeer(p);
        }
        if (ch.hRouter != ROUTER_INVALID_NETWORK)
            RouterUnregisterNetworkInterface(ch.hRouter);
        ch.hRouter = ROUTER_INVALID_NETWORK;
    }
    if (g_can.hLock != nullptr)
        SysSemDelete(g_can.hLock);
    g_can.hLock = nullptr;
    if (g_can.hPeerPool != nullptr)
        MBM_PoolDelete(g_can.hPeerPool);
    g_can.hPeerPool = nullptr;
    if (g_can.pChannels != nullptr)
        SysMemFreeData(kComponent, g_can.pChannels);
    g_can.pChannels = nullptr;
    g_can.nChannels = 0;
}

// Called by the router to queue a datagram; the transfer itself happens in a later RunPeer. ERR_OK
// therefore means accepted, not delivered. ERR_NOBUFFER means that an earlier datagram still
// occupies the buffer, ERR_FAILED that the request cannot be taken.
RTS_RESULT Send(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    RTS_RESULT result = ERR_FAILED;
    {
        Lock lock;
        if (hDriver >= static_cast<RTS_UI64>(g_can.nChannels) || g_can.pChannels == nullptr)
            return ERR_FAILED;
        Channel &ch = g_can.pChannels[hDriver];
        if (ch.bDisabled || ch.hCan == nullptr || ulSize > CANCLIENT_MAX_DATAGRAM || (pData == nullptr && ulSize > 0))
            return ERR_FAILED;
        if (IsBroadcast(addrTo)) {
            // There is one broadcast buffer per channel, and RunPeer copies from it peer by peer.
            // It must not be overwritten until the last bit is cleared.
            if (ch.broadcastPending.Any())
                return ERR_NOBUFFER;
            if (ulSize > 0)
                memcpy(ch.broadcast.data, pData, ulSize);
            ch.broadcast.ulLength = ulSize;
            ch.broadcast.bySource = ch.byNode;
            ch.broadcast.byDestination = 0xFF;
            // A snapshot of the peers known now: one discovered later does not get this datagram.
            // With no known peers nothing is queued and the result is still ERR_OK.
            ch.broadcastPending = ch.knownPeers;
            result = ERR_OK;
        } else {
            const RTS_UI8 node = addrTo.address[0];
            Peer *p = node == 0 || node > 127 ? nullptr : FindPeer(ch, node);
            if (p == nullptr)
                return ERR_FAILED;
            // A pending broadcast for this node blocks as well, since it will be copied into the
            // same p->send.
            if (p->ulSendPending != 0 || ch.broadcastPending.Test(node))
                return ERR_NOBUFFER;
            if (ulSize > 0)
                memcpy(p->send.data, pData, ulSize);
            p->send.ulLength = ulSize;
            p->send.bySource = ch.byNode;
            p->send.byDestination = node;
            p->ulSendPending = 1;
            result = ERR_OK;
        }
    }
    // Done after the lock is released, so the woken task does not run straight into it. In
    // single-tasking mode hWake may be null, and the next communication cycle picks up the
    // datagram.
    if (g_can.hWake != nullptr)
        SysEventSet(g_can.hWake);
    return result;
}

} // namespace canclient
