// CmpGwClientCommDrvTcp: the TCP comm driver of the gateway client. It registers as "TCP/IP" with
// the parameters "IP-Address" and "Port", opens non-blocking connections to gateways without
// blocking its caller (a resolver task per connect, the connect completed in the communication
// cycle) and reports readiness from a select thread woken through its signaling link.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "GwCommDriver.h"

#define GWCLIENTTCP_DEFAULT_PORT 1217
#define GWCLIENTTCP_MAX_PENDING_CONNECTS 20
/* The signaling link listens on a free loopback port of the system's choice, so that several
   processes on one machine each have their own. */
#define GWCLIENTTCP_SIGNALING_PORT 0
#define GWCLIENTTCP_TASK_POOL_BLOCKS 5
#define GWCLIENTTCP_ERROR_CONDITION 256u /* the connect failed, seen only as an error condition of the socket */

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's GW_CLIENT_COMM_DRIVER functions */
RTS_RESULT GwClientCommDrvTcpBeginConnect(GW_PARAMETER_LIST *pParameters, RTS_HANDLE *phConnection, GW_ASYNC_RESULT *pAsyncResult);
RTS_RESULT GwClientCommDrvTcpEndConnect(GW_ASYNC_RESULT *pAsyncResult, RTS_HANDLE *phConnection);
RTS_RESULT GwClientCommDrvTcpSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
RTS_RESULT GwClientCommDrvTcpReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer, RTS_UI32 ulRoom);
RTS_RESULT GwClientCommDrvTcpClose(RTS_HANDLE hConnection);
/* Its wait for readability in the caller's thread and the giving back of the reads, offered with
   GWClientRegisterCommDrvWait */
RTS_RESULT GwClientCommDrvTcpWaitReadable(RTS_HANDLE hConnection, RTS_UI32 ulTimeoutUs);
RTS_RESULT GwClientCommDrvTcpReleaseReads(RTS_HANDLE hConnection);

COMPONENT_FRAME_DECLARE(CmpGwClientCommDrvTcp)

#ifdef __cplusplus
}
#endif
