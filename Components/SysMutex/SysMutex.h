// Recursive, priority-inheriting, robust mutexes; invalid handles give 20.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT SysMutex__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT SysMutex__ExportFunctions(void);
RTS_RESULT SysMutex__ImportFunctions(void);
RTS_UI32 SysMutex__GetVersion(void);
RTS_RESULT SysMutex__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT SysMutexOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

RTS_HANDLE SysMutexCreate(RTS_RESULT *pResult);
RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex);
RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex);
RTS_RESULT SysMutexTryEnter(RTS_HANDLE hMutex);
RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex);

#ifdef __cplusplus
}
#endif
