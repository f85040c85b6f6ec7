// Types library of the CAN stack: one global task lock for application code and a few dummies.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT CmpTiqTypes__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT CmpTiqTypes__ExportFunctions(void);
RTS_RESULT CmpTiqTypes__ImportFunctions(void);
RTS_UI32 CmpTiqTypes__GetVersion(void);
RTS_RESULT CmpTiqTypes__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

RTS_UI32 Tiq_GetSupplierVersion(RTS_UI32 ulIgnored);
/* Returns the pointer; result 0. */
void *Tiq_Dummy(void *p, RTS_I16 *pResult);
RTS_UI32 Tiq_Dummy2(void);

/* The global task lock (a binary semaphore, made at CH_INIT3): enter and leave in pairs. */
RTS_RESULT TiqTypesTaskLock(void);
RTS_RESULT TiqTypesTaskUnlock(void);

#ifdef __cplusplus
}
#endif
