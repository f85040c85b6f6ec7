// CmpGwCommDrvShm: the gateway's shared-memory comm driver. Creates the service object
// "GWDrvSharedMemShm" with ten connection slots (unless a running gateway holds it), accepts the
// slots that clients of this machine prepared (in the communication cycle; the last free one only
// for a process holding fewer than any other, and with none free one of the process holding the
// most gives way after its tenure), frees the slots of clients that are gone and moves the protocol
// bytes through their mailboxes.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "GwCommDriver.h"

#define GWCOMMDRVSHM_CLASSID 79u
/* How often the slots are looked at for clients that are gone, and how long a slot may stay
   reserved or refused with no client holding its lock. */
#define GWCOMMDRVSHM_LIVENESS_CHECK_MS 1000u
#define GWCOMMDRVSHM_UNHELD_GRACE_MS 5000u
/* The slots of one local process count as one address: a slot is kept this long after its accept,
   past it while its tool waits for an answer owed, at most this long after that request arrived;
   refusals and slots given way are logged once per interval. */
#define GWCOMMDRVSHM_TENURE_MS 10000u
#define GWCOMMDRVSHM_HOLD_MAX_MS 60000u
#define GWCOMMDRVSHM_REFUSAL_LOG_MS 10000u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpGwCommDrvShm)

/* The driver's GW_COMM_DRIVER functions; the connection is the slot index. */
RTS_RESULT GwCommDrvShmSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent);
RTS_RESULT GwCommDrvShmReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer);
RTS_RESULT GwCommDrvShmClose(RTS_HANDLE hConnection);

#ifdef __cplusplus
}
#endif
