// CmpBlkDrvTcp: the TCP block driver. One router interface whose link addresses are a TCP port and
// an IPv4 address (6 bytes, both big-endian); each datagram travels as one block (wire/BlkDrvTcpBlock.h)
// on a connection that is accepted by the server or opened on demand by the client.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"
#include "SysSocket.h"

#define BLKDRV_TCP_DRIVER_HANDLE 0x12345678u
#define BLKDRV_TCP_LINK_LEN 6u
#define BLKDRV_TCP_DEFAULT_PORT 11743

/* Connection states; BLKDRV_TCP_STATE_CLOSE is or-ed in when the connection is to be closed. */
#define BLKDRV_TCP_STATE_FREE 0u
#define BLKDRV_TCP_STATE_ACCEPTED 1u
#define BLKDRV_TCP_STATE_CONNECTED 2u
#define BLKDRV_TCP_STATE_CONNECTING 6u
#define BLKDRV_TCP_STATE_CLOSE 8u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpBlkDrvTcp)

/* The send function registered with the router: 2 for a foreign driver handle or a destination
   length other than 0 and 6; 0 for a broadcast (not sent); else 0 sent or connect started, 6 busy,
   1 failed. */
RTS_RESULT BlkDrvTcpSend(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize);

/* One receive pass over the connections (pReadSet: the sockets a select marked readable, or null):
   1 when no block was delivered, 10 when 50 were, else 0. */
RTS_RESULT CorrectAdresses(SOCKET_FD_SET *pReadSet);

#ifdef __cplusplus
}
#endif
