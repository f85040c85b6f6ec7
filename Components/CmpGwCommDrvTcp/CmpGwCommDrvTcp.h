// CmpGwCommDrvTcp: the gateway's TCP comm driver. Listens on [CmpGwCommDrvTcp] "ListenPort" of
// "LocalAddress", admits tools (optionally only "PeerAddress" or its network, at most
// "MaxConnections" and "MaxConnectionsPerPeer"; when all places are taken, a newcomer that has
// authenticated takes one that gives way to it), reports their connections to the gateway server
// under handles of its own and moves the protocol bytes with non-blocking sockets.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "GwCommDriver.h"

#define GWCOMMDRVTCP_CLASSID 17u
#define GWCOMMDRVTCP_DEFAULT_PORT 1217
#define GWCOMMDRVTCP_BACKLOG 32
#define GWCOMMDRVTCP_LISTEN_RETRY_MS 60000u
/* Admission: open connections in all and from one peer address, the free descriptors kept for the
   rest of the process (files, the logger), and the interval of the refusal log line. */
#define GWCOMMDRVTCP_MAX_CONNECTIONS 64
#define GWCOMMDRVTCP_MAX_CONNECTIONS_PER_PEER 16
#define GWCOMMDRVTCP_DESCRIPTOR_RESERVE 32
/* Newcomers accepted while all MaxConnections places are taken, each served its handshake and then
   waiting in line for its place; tool sockets open or still closing stay within MaxConnections and
   these. */
#define GWCOMMDRVTCP_WAITING_NEWCOMERS 32
#define GWCOMMDRVTCP_REFUSAL_LOG_MS 10000u
/* A place is kept TenureMs (default this) after it was given; then, while a newcomer waits in line, the one held
   longest of the address holding the most gives way. One whose tool then waits for an answer the
   gateway owes keeps it until that answer, for at most GWCOMMDRVTCP_HOLD_MAX_MS after its request
   arrived (the longest time-out a request may ask by default). */
#define GWCOMMDRVTCP_TENURE_MS 10000u
#define GWCOMMDRVTCP_TENURE_MIN_MS 1000
#define GWCOMMDRVTCP_HOLD_MAX_MS 60000u
/* Largest value of the count settings (MaxConnections, MaxConnectionsPerPeer, DescriptorReserve). */
#define GWCOMMDRVTCP_COUNT_SETTING_MAX 0x7FFFFFFF
/* Connections accepted in one communication cycle at most. */
#define GWCOMMDRVTCP_ACCEPTS_PER_CYCLE 16

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpGwCommDrvTcp)

/* The driver's GW_COMM_DRIVER functions on connection handles; every unknown or closed
   connection answers 257. */
RTS_RESULT GwCommDrvTcpSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
RTS_RESULT GwCommDrvTcpReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer);
RTS_RESULT GwCommDrvTcpClose(RTS_HANDLE hConnection);

#ifdef __cplusplus
}
#endif
