// CmpGateway: the gateway server. Comm drivers register with it and report their connections;
// for every connection it keeps a client, reads the client's gateway-protocol requests, hands them
// by command group to the connection handling, the channel manager or the name-service manager,
// and sends the replies and keep-alives back through the driver.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "GwCommDriver.h"
#include "wire/GatewayProtocol.h"

/* [CmpGateway] "InactivityTimeoutMs" */
#define GW_INACTIVITY_DEFAULT_MS 60000
#define GW_INACTIVITY_MIN_MS 5000
#define GW_INACTIVITY_MAX_MS 600000
/* [CmpGateway] "ClientQueuedReplyBytes": above it a client's requests are not read; 0 (the default)
   means twice the largest channel buffer granted to the client, at least GW_MIN_CLIENT_QUEUE_BYTES */
#define GW_CLIENT_QUEUE_DEFAULT_BYTES 0
#define GW_MIN_CLIENT_QUEUE_BYTES 0x100000
/* [CmpGateway] "TotalQueuedReplyBytes": above it the client holding the most queued replies is dropped */
#define GW_TOTAL_QUEUE_DEFAULT_BYTES 0x2000000

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpGateway)

/* A driver registers once, when it is ready to accept connections: 0, or 6 when the table cannot
   grow. The record's functions are copied. */
RTS_RESULT GWRegisterCommDrv(GW_COMM_DRIVER *pDriver, RTS_UI64 *pullDriverIndex);
/* A new connection: 0; 3 while the gateway is not accepting; 18 already known; 6 no client record.
   A non-zero result means the driver closes the connection. */
RTS_RESULT GWClientConnect(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection);
/* The same with the peer's IPv4 address (as the socket gives it): the clients of one address share
   the bounds counted per address. GWClientConnect names none (0): its clients share those of
   "local". */
RTS_RESULT GWClientConnect2(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulPeerAddress);
/* The address a local driver names for the client of its slot k (0..65534), so that every slot
   counts as an address of its own: (k + 1) << 8, whose first and last bytes are 0 in either byte
   order, so it lies in 0.0.0.0/8, never the source of a TCP connection. Logged as "local slot k". */
#define GW_LOCAL_SLOT_ADDRESS(k) ((RTS_UI32)(((RTS_UI32)(k) + 1u) << 8))
/* Whether a peer address is such a key, and its slot. */
#define GW_IS_LOCAL_SLOT_ADDRESS(a) ((a) != 0u && ((a) & 0xFF0000FFu) == 0u)
#define GW_LOCAL_SLOT_OF(a) (((a) >> 8) - 1u)
/* what GW_READY_WRITABLE: queued replies are sent; GW_READY_READABLE: one reception step runs.
   0, or 3 while the gateway is not accepting. */
RTS_RESULT GWConnectionReady(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 ulWhat);
/* The peer has gone: the client is dropped. */
RTS_RESULT GWClientDisconnect(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection);
/* What a driver choosing a connection to give way needs to know of its client, in *pulFlags:
   GW_CLIENT_AUTHENTICATED once its handshake is done, GW_CLIENT_WAITING while the gateway owes it an
   answer (a complete request of it other than a keep-alive, neither answered nor ended by its own
   time-out; a reply made and not yet taken by the tool is none), and in *pulOwedMs (may be null) the
   ms since the oldest of those requests arrived. 0, 3 while the
   gateway is not accepting, 16 for a connection it does not know (flags 0). */
/* A line of a give-way or of a refusal for a shared table, of the gateway or of a comm driver: 1 when it
   may be logged now, 0 when it is to be left out (counted in the next). All such lines draw from one
   budget, GW_SHARE_LOG_LINES in any GW_SHARE_LOG_WINDOW_MS, whatever number of addresses cause them.
   Any thread. */
#define GW_SHARE_LOG_LINES 40u
#define GW_SHARE_LOG_WINDOW_MS 15000u
RTS_I32 GWShareLogLine(void);
#define GW_CLIENT_AUTHENTICATED 0x1u
#define GW_CLIENT_WAITING 0x2u
RTS_RESULT GWClientActivity(RTS_UI64 ullDriverIndex, RTS_HANDLE hConnection, RTS_UI32 *pulFlags, RTS_UI32 *pulOwedMs);

#ifdef __cplusplus
}
#endif
