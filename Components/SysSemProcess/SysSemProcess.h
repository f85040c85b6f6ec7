// Named semaphores shared between processes.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysSemProcess)
RTS_RESULT SysSemProcessOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Handle and 0 for a new semaphore, handle and 18 when it existed, RTS_INVALID_HANDLE and 1 on failure. */
RTS_HANDLE SysSemProcessCreate(const char *pszName, RTS_RESULT *pResult);
RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem);
/* Time-out in ms: -1 without limit, 0 poll. 0 taken, 5 time-out, 2 invalid. */
RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_I64 llTimeoutMs);
RTS_RESULT SysSemProcessLeave(RTS_HANDLE hSem);

/* Functions for controller application code (time-outs unsigned 32-bit, passed on as such). */
typedef struct { const char *pszName; RTS_RESULT *pResult; RTS_HANDLE SysSemProcessCreate; } syssemprocesscreate_struct;
typedef struct { RTS_HANDLE hSem; RTS_RESULT SysSemProcessDelete; } syssemprocessdelete_struct;
typedef struct { RTS_HANDLE hSem; RTS_UI32 ulTimeout; RTS_RESULT SysSemProcessEnter; } syssemprocessenter_struct;
typedef struct { RTS_HANDLE hSem; RTS_RESULT SysSemProcessLeave; } syssemprocessleave_struct;
void syssemprocesscreate(syssemprocesscreate_struct *p);
void syssemprocessdelete(syssemprocessdelete_struct *p);
void syssemprocessenter(syssemprocessenter_struct *p);
void syssemprocessleave(syssemprocessleave_struct *p);

#ifdef __cplusplus
}
#endif
