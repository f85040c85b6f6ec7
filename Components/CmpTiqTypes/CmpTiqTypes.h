// Types library of the CAN stack: one global task lock for application code and a few dummies.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpTiqTypes)

RTS_UI32 Tiq_GetSupplierVersion(RTS_UI32 ulIgnored);
/* Returns the pointer; result 0. */
void *Tiq_Dummy(void *p, RTS_I16 *pResult);
RTS_UI32 Tiq_Dummy2(void);

/* The global task lock (a binary semaphore, made at CH_INIT3): enter and leave in pairs. */
RTS_RESULT TiqTypesTaskLock(void);
RTS_RESULT TiqTypesTaskUnlock(void);

/* Functions for controller application code: one parameter record each, the C function's arguments
   in order and then its result, named after the function. */
typedef struct { RTS_UI16 Tiq_TaskLock; } tiq_tasklock_struct;
void tiq_tasklock(tiq_tasklock_struct *p);
typedef struct { RTS_UI16 Tiq_TaskUnlock; } tiq_taskunlock_struct;
void tiq_taskunlock(tiq_taskunlock_struct *p);
typedef struct { RTS_UI8 Tiq_ResManInCharge; } tiq_resmanincharge_struct;
void tiq_resmanincharge(tiq_resmanincharge_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI32 Tiq_GetSupplierVersion; } tiq_getsupplierversion_struct;
void tiq_getsupplierversion(tiq_getsupplierversion_struct *p);
#define TIQ_APP_FUNCTIONS(X) \
    X(tiq_tasklock) X(tiq_taskunlock) X(tiq_resmanincharge) X(tiq_getsupplierversion)

#ifdef __cplusplus
}
static_assert(sizeof(tiq_getsupplierversion_struct) == 8 && offsetof(tiq_getsupplierversion_struct, Tiq_GetSupplierVersion) == 4);
#endif
