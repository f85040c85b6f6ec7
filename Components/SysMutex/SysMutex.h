// Recursive, priority-inheriting, robust mutexes; invalid handles give 20.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

// The handle from SysMutexCreate is what the enter, try, leave and delete calls work on; the hook
// function connects the Linux part to the component frame.
COMPONENT_FRAME_DECLARE(SysMutex)
RTS_RESULT SysMutexOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

RTS_HANDLE SysMutexCreate(RTS_RESULT *pResult);
RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex);
RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex);
RTS_RESULT SysMutexTryEnter(RTS_HANDLE hMutex);
RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex);

#ifdef __cplusplus
}
#endif
