// Counting semaphores private to the process.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysSemCount)
RTS_RESULT SysSemCountOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

RTS_HANDLE SysSemCountCreate(RTS_I32 iInitialCount, RTS_RESULT *pResult);
RTS_RESULT SysSemCountDelete(RTS_HANDLE hSem);
/* Time-out in ms: -1 without limit, 0 poll. 0 taken, 5 time-out, 1 failure, 20 invalid. */
RTS_RESULT SysSemCountEnter(RTS_HANDLE hSem, RTS_I32 iTimeoutMs);
RTS_RESULT SysSemCountLeave(RTS_HANDLE hSem);

#ifdef __cplusplus
}
#endif
