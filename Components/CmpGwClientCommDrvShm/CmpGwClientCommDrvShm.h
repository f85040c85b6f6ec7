// CmpGwClientCommDrvShm: the gateway client's shared-memory comm driver "SharedMemory". Reserves
// a slot in the gateway's service object (holding the slot's lock while the slot is its own, which
// tells the gateway that this client lives), creates the slot's two mailboxes, waits until the
// gateway accepts (handshake in the communication cycle) and reports readiness from a poll thread.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "GwCommDriver.h"

#define GWCLIENTSHM_HANDSHAKE_CYCLES 47u
#define GWCLIENTSHM_GIVE_UP_MS 5000u
#define GWCLIENTSHM_POLL_MS 1u
#define GWCLIENTSHM_POLL_PRIORITY 95u
#define GWCLIENTSHM_STOP_WAIT_MS 2000

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's GW_CLIENT_COMM_DRIVER functions; the connection is the slot index. */
RTS_RESULT GwClientCommDrvShmBeginConnect(GW_PARAMETER_LIST *pParameters, RTS_HANDLE *phConnection, GW_ASYNC_RESULT *pAsyncResult);
RTS_RESULT GwClientCommDrvShmEndConnect(GW_ASYNC_RESULT *pAsyncResult, RTS_HANDLE *phConnection);
RTS_RESULT GwClientCommDrvShmSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
RTS_RESULT GwClientCommDrvShmReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer, RTS_UI32 ulRoom);
RTS_RESULT GwClientCommDrvShmClose(RTS_HANDLE hConnection);

COMPONENT_FRAME_DECLARE(CmpGwClientCommDrvShm)

#ifdef __cplusplus
}
#endif
