// Monotonic time since the system's start in ms (32-bit, wrapping), us and ns.
#pragma once

#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysTime)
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
