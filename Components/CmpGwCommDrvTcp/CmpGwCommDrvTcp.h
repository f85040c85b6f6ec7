// CmpGwCommDrvTcp: the gateway's TCP comm driver. Listens on [CmpGwCommDrvTcp] "ListenPort" of
// "LocalAddress", admits tools (optionally only "PeerAddress" or its network), reports their
// connections to the gateway server and moves the protocol bytes with non-blocking sockets.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "GwCommDriver.h"

#define GWCOMMDRVTCP_CLASSID 17u
#define GWCOMMDRVTCP_DEFAULT_PORT 1217
#define GWCOMMDRVTCP_BACKLOG 32
#define GWCOMMDRVTCP_LISTEN_RETRY_MS 60000u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpGwCommDrvTcp)

/* The driver's GW_COMM_DRIVER functions; every unknown socket answers 257. */
RTS_RESULT GwCommDrvTcpSend(RTS_HANDLE hSocket, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
RTS_RESULT GwCommDrvTcpReceive(RTS_HANDLE hSocket, GW_COMM_BUFFER *pBuffer);
RTS_RESULT GwCommDrvTcpClose(RTS_HANDLE hSocket);

#ifdef __cplusplus
}
#endif
