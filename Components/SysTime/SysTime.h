// Monotonic time since the system's start in ms (32-bit, wrapping), us and ns.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT SysTime__ExportFunctions(void);
RTS_RESULT SysTime__ImportFunctions(void);
RTS_UI32 SysTime__GetVersion(void);
RTS_RESULT SysTime__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT SysTimeOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Compare time-outs by unsigned 32-bit difference: the value wraps after about 49.7 days. */
RTS_UI32 SysTimeGetMs(void);
RTS_RESULT SysTimeGetUs(RTS_UI64 *pUs);
RTS_RESULT SysTimeGetNs(RTS_UI64 *pNs);

/* Functions for controller application code. */
typedef struct { RTS_UI32 SysTimeGetMs; } systimegetms_struct;
typedef struct { RTS_UI64 *pUs; RTS_RESULT SysTimeGetUs; } systimegetus_struct;
typedef struct { RTS_UI64 *pNs; RTS_RESULT SysTimeGetNs; } systimegetns_struct;
void systimegetms(systimegetms_struct *p);
void systimegetus(systimegetus_struct *p);
void systimegetns(systimegetns_struct *p);

#ifdef __cplusplus
}
#endif
