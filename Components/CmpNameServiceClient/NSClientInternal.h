// Module state of the name-service client: the packed table of pending requests and its lock.
#pragma once

#include "CmpNameServiceClient.h"

#define NS_REQ_BY_NAME 0u
#define NS_REQ_BY_ADDRESS 1u
#define NS_REQ_ALL 2u

typedef struct tagNS_REQUEST {
    RTS_UI32 ulRequestId;
    void *pUser;
    RTS_UI64 ullStartMs;  /* on the widened clock of NSClientNowMs */
    RTS_UI32 kind;
    int form;            /* callback form 1, 2 or 3 */
    void *pfCallback;
    RTS_UI32 ulTimeoutMs;
    RTS_UI32 bStopAtFirst;
    RTS_UI32 bHasAddress; /* block-driver resolves: the computed node address */
    NODE_ADDRESS address;
} NS_REQUEST;

typedef struct tagNS_CLIENT {
    RTS_HANDLE hLock;
    RTS_UI32 bInitialized;
    RTS_UI32 ulNextId;
    RTS_UI32 ulDefaultTimeoutMs;
    RTS_UI32 nRequests;
    RTS_UI32 ulClockRawMs;  /* SysTimeGetMs when the widened clock was last read */
    RTS_UI64 ullClockMs;    /* milliseconds counted from start-up, never wrapping */
    NS_REQUEST requests[NS_MAX_PENDING_REQUESTS];
} NS_CLIENT;

extern NS_CLIENT g_ns;

void NSClientInit(RTS_UI32 ulScanSeconds);
void NSClientClear();
void NSClientSweep();
/* The millisecond clock widened to 64 bits, so that every u32 time-out ends when it should; read
   under the lock, at least every 49 days (the sweep of every cycle reads it). */
RTS_UI64 NSClientNowMs();
