// Channels, peers and the module state of the CAN client block driver, and the steps its task (or,
// without the task, the communication cycle) runs.
#pragma once

#include "CmpBlkDrvCanClient.h"
#include "CmpRouter.h"
#include "CmpTiqCanL2.h"
#include "CmpTiqSdoClient.h"

#include <atomic>

namespace canclient {

enum PeerState : RTS_UI32 { kIdle = 0, kFetching = 1, kDelivering = 2 };
enum SendKind : RTS_UI32 { kNone = 0, kBroadcastCopy = 1, kOwnDatagram = 2 };

/* 128 bits, bit n - 1 for node n. */
struct NodeBits {
    RTS_UI32 w[4];
    bool Test(RTS_UI8 n) const { return n >= 1 && n <= 128 && (w[(n - 1) / 32] >> ((n - 1) % 32)) & 1u; }
    void Set(RTS_UI8 n) { if (n >= 1 && n <= 128) w[(n - 1) / 32] |= 1u << ((n - 1) % 32); }
    void Clear(RTS_UI8 n) { if (n >= 1 && n <= 128) w[(n - 1) / 32] &= ~(1u << ((n - 1) % 32)); }
    bool Any() const { return (w[0] | w[1] | w[2] | w[3]) != 0; }
};

struct Datagram {
    RTS_UI8 data[CANCLIENT_MAX_DATAGRAM];
    RTS_UI32 ulLength;
    RTS_UI8 bySource;
    RTS_UI8 byDestination;
};

/* A peer node; a block of the peer pool. */
struct Peer {
    Peer *pNext;
    RTS_UI32 ulSendPending;
    SDOTransfer transfer;
    RTS_UI8 bPermanent;
    RTS_UI32 ulSendKind;
    RTS_UI32 ulFetchRequest;
    Datagram send;
    RTS_UI8 abyReceive[2 + CANCLIENT_MAX_DATAGRAM]; /* the upload writes after the first two bytes */
    RTS_UI32 ulReceivedLength;
    RTS_UI8 bySender;
    RTS_UI8 byReceiver;
    RTS_UI32 ulState;
    RTS_UI32 ulPreviousState;
    RTS_UI32 ulLastHeard;
    RTS_UI32 ulRetries;
    RTS_UI8 byNode;
};

struct Channel {
    RTS_I32 iBaudrate;
    RTS_I32 iNetId;
    RTS_UI32 ulLastAnnounce;
    bool bAnnounced;
    RTS_UI8 byNode;
    RTS_UI8 byServer;
    CL2_HANDLE hCan;
    RTS_I32 iBlockTransfer;
    NETWORK_INTERFACE_INFO info;
    RTS_UI64 hRouter;
    CL2_HRECEIVER hReceiver;
    NodeBits broadcastPending;
    Datagram broadcast;
    Peer *pPeers;
    NodeBits knownPeers;
    RTS_UI32 bDisabled;
    RTS_UI32 bOpenFailed;
    bool bOpenLogged;
};

struct Module {
    Channel *pChannels = nullptr;
    RTS_I32 nChannels = 0;
    RTS_UI32 ulCycleTimeMs = 1;
    RTS_I32 iTaskPrio = 95;
    void *hPeerPool = nullptr;
    RTS_HANDLE hLock = nullptr;
    RTS_RESULT error = ERR_OK;
    std::atomic<bool> bRunning{false};
    RTS_HANDLE hTask = nullptr;
    RTS_HANDLE hWake = nullptr;
    RTS_HANDLE hCallback = nullptr;
    bool bSingleTasking = false;
};

extern Module g_can;

/* CH_INIT3: settings, memory, router registration; the component's error state. */
RTS_RESULT Configure();
/* Opens every enabled channel's net (logged once while it fails). */
void OpenChannels();
/* One cycle of every enabled channel; the smallest wait time they asked for. */
RTS_UI32 RunChannels();
/* Deletes receivers and closes the nets. */
void CloseChannels();
/* Returns peers, unregisters the interfaces and frees the channels and the pool. */
void Release();
/* The global lock; Leave when the calling thread holds it (a faulting task), true when it did. */
void Enter();
void Leave();
bool LeaveIfHeld();
/* Takes the queued notification frames of the channel: peers are found or made (with an announce
   of this node), heard, and asked for a datagram. Caller holds the lock. */
void TakeNotifications(Channel &ch, RTS_UI32 now);
/* The router's send function of every channel. */
RTS_RESULT Send(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize);

} // namespace canclient
