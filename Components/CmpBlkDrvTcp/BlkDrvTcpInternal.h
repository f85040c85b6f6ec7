// Module state of the TCP block driver shared by its source files: the connection and listening
// records, the peer memory, the settings read at start-up and the helpers between the files.
#pragma once

#include "CmpBlkDrvTcp.h"
#include "CmpRouter.h"
#include "wire/BlkDrvTcpBlock.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"

/* One TCP connection; the connection pool's used list is the connection list. */
typedef struct tagTCP_CONNECTION {
    RTS_HANDLE hSocket;       /* RTS_INVALID_HANDLE after close */
    RTS_UI32 ulLastReceive;   /* ms of the last whole block received */
    RTS_UI32 ulLastSend;      /* ms of the last datagram queued, or of the connect */
    RTS_UI32 ulState;         /* BLKDRV_TCP_STATE_* */
    RTS_UI32 ulReserved;
    RTS_I64 llReceived;       /* bytes of the current block, header included */
    RTS_I64 llSendOffset;     /* bytes of the send buffer already sent; -1: nothing pending */
    RTS_UI8 rxBuffer[BLKDRV_TCP_MAX_BLOCK];
    RTS_UI8 txBuffer[BLKDRV_TCP_MAX_BLOCK];
    NETWORK_ADDRESS peer;     /* port and address of the peer on this connection */
    RTS_UI32 bValidBlock;     /* 1 once a block passed the address correction */
} TCP_CONNECTION;
static_assert(sizeof(TCP_CONNECTION) == 1096);

/* One address to listen on. */
typedef struct tagTCP_LISTENER {
    char szAdapter[256];      /* adapter name or dotted address */
    RTS_UI32 ulAddress;       /* network order; 0 any address; all ones: not resolved */
    RTS_HANDLE hSocket;       /* RTS_INVALID_HANDLE: none */
    RTS_UI32 bCreateFailureLogged;
    RTS_UI32 bConfigFailureLogged;
} TCP_LISTENER;

#define TCP_PEER_KIND_VALID 0u   /* the closed connection delivered a valid block */
#define TCP_PEER_KIND_SILENT 1u  /* it never did */

/* A recently closed accepted connection. */
typedef struct tagTCP_PEER_MEMORY {
    NETWORK_ADDRESS peer;     /* length 6: entry in use */
    RTS_UI32 ulTime;
    RTS_UI32 ulKind;
} TCP_PEER_MEMORY;

#define TCP_CONN_STATIC_BLOCKS 5
#define TCP_CONN_STATIC_AREA 5680u
#define TCP_MAX_BLOCKS_PER_PASS 50
/* Default of the setting "InactivityTimeout", in seconds. */
#define TCP_INACTIVITY_DEFAULT_S 60
#define TCP_LISTEN_RETRY_MS 10001u
#define TCP_UNRESOLVED 0xFFFFFFFFu

typedef struct tagTCP_STATE {
    RTS_HANDLE hConnPool;
    RTS_HANDLE hListenPool;
    alignas(8) RTS_UI8 connArea[TCP_CONN_STATIC_AREA];
    RTS_UI64 hNetwork;
    RTS_UI32 nAccepted;
    RTS_UI32 ulLocalAddress;  /* network order */
    RTS_UI32 ulPeerFilter;    /* network order; 0: any peer */
    RTS_UI32 ulTimeoutMs;
    RTS_UI32 ulFirstTimeoutMs;
    RTS_UI32 ulLastListen;
    RTS_UI16 usMaxServer;
    RTS_UI16 usListenPort;
    RTS_I32 bClient;
    RTS_I32 bServer;
    RTS_I32 bLocalOnly;
    TCP_PEER_MEMORY *pPeers;
    RTS_UI32 nPeers;
    NETWORK_ADDRESS ownLink;
    RTS_HANDLE hTask;
    RTS_I32 bMultitasking;
    RTS_UI32 nSelectFailures;
    RTS_I32 bInitialized;
} TCP_STATE;

extern TCP_STATE g_tcp;

#define TCP_LOG(cls, err, info, ...) LogAdd(nullptr, CMPID_CmpBlkDrvTcp, (cls), (err), (info), __VA_ARGS__)

/* Link address (port BE, IPv4 BE) of a port in host order and an address in network order. */
NETWORK_ADDRESS TcpLinkAddress(RTS_UI16 usPort, RTS_UI32 ulAddressNet);
RTS_UI16 TcpLinkPort(const NETWORK_ADDRESS &a);
RTS_UI32 TcpLinkIp(const NETWORK_ADDRESS &a); /* network order */
bool TcpLinkEquals(const NETWORK_ADDRESS &a, const NETWORK_ADDRESS &b);
/* Dotted text of an address in network order. */
void TcpAddressText(RTS_UI32 ulAddressNet, char *psz, RTS_SIZE n);

/* Start-up and release (BlkDrvTcpStartup.cpp) */
RTS_RESULT TcpStartup(RTS_UI16 usDefaultMaxServer);
void TcpRelease(void);

/* Connection work (BlkDrvTcpConnections.cpp) */
void TcpListen(void);
void TcpAccept(void);
void TcpCompleteConnects(void);
void TcpCloseOne(void);
/* Sends the pending part of the connection's send buffer: 0 all sent, 6 still pending, 1 failed. */
RTS_RESULT TcpSendPending(TCP_CONNECTION *pConn);
/* Opens a client connection for a datagram: 0 connected or in progress, 1 otherwise. */
RTS_RESULT TcpConnect(const NETWORK_ADDRESS &to, const RTS_UI8 *pData, RTS_UI32 ulSize);
void TcpCloseSocket(TCP_CONNECTION *pConn);
/* An unexpired peer-memory entry equal to the link address (kind any) or to the IPv4 address
   (kind 1 only, bIpOnly); expired entries met on the way are cleared. */
bool TcpPeerRemembered(const NETWORK_ADDRESS &peer, bool bIpOnly);
void TcpRememberPeer(const NETWORK_ADDRESS &peer, RTS_UI32 ulKind);

/* The pass of the communication task and of the cycle in single-tasking mode (CmpBlkDrvTcp.cpp) */
void TcpWorkPass(void);
