// The lock every component uses: a recursive, priority-inheriting, robust mutex.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysSem)
RTS_RESULT SysSemOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* New lock and 0; RTS_INVALID_HANDLE and 17 without memory. */
RTS_HANDLE SysSemCreate(RTS_RESULT *pResult);
/* 0; 1 when the lock cannot be destroyed (it stays allocated); 2 invalid. */
RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
/* 0 when entered; 1 failure; 2 invalid. Does not return when the owner died. */
RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
/* 0 when entered; 1 when held by another thread or on failure; 2 invalid. */
RTS_RESULT SysSemTry(RTS_HANDLE hSem);
/* 0; 1 on failure (for example not the owner); 2 invalid. */
RTS_RESULT SysSemLeave(RTS_HANDLE hSem);

/* Functions for controller application code. */
typedef struct { RTS_RESULT *pResult; RTS_HANDLE SysSemCreate; } syssemcreate_struct;
typedef struct { RTS_HANDLE hSem; RTS_RESULT SysSemDelete; } syssemdelete_struct;
typedef struct { RTS_HANDLE hSem; RTS_RESULT SysSemEnter; } syssementer_struct;
typedef struct { RTS_HANDLE hSem; RTS_RESULT SysSemTry; } syssemtry_struct;
typedef struct { RTS_HANDLE hSem; RTS_RESULT SysSemLeave; } syssemleave_struct;
void syssemcreate(syssemcreate_struct *p);
void syssemdelete(syssemdelete_struct *p);
void syssementer(syssementer_struct *p);
void syssemtry(syssemtry_struct *p);
void syssemleave(syssemleave_struct *p);

#ifdef __cplusplus
}
#endif
