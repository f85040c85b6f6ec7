// State shared by the files of CmpEventMgr.
#pragma once

#include "RtsTypes.h"

/* The manager's own events 0x10001..0x10005 (index = number - 1). */
extern RTS_HANDLE g_hEventMgrOwnEvents[5];

RTS_RESULT EventMgrCreatePools(void);
void EventMgrRunPendingRemovals(void);
void EventMgrReleasePools(void);
/* True for an event created with the flag that refuses application code. */
bool EventMgrRefusesApplication(RTS_HANDLE hEvent);
