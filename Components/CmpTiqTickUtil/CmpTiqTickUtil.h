// Tick utilities of the CAN stack: conversions between ticks and nanoseconds or microseconds, and the
// time elapsed since a start tick. Results that do not fit 32 bits give 4294967295.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT CmpTiqTickUtil__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT CmpTiqTickUtil__ExportFunctions(void);
RTS_RESULT CmpTiqTickUtil__ImportFunctions(void);
RTS_UI32 CmpTiqTickUtil__GetVersion(void);
RTS_RESULT CmpTiqTickUtil__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

RTS_UI64 TICKU_ConvertNSecToTick(RTS_UI32 ulNanoseconds);
RTS_UI64 TICKU_ConvertUSecToTick(RTS_UI32 ulMicroseconds);
RTS_UI32 TICKU_ConvertTickToNSec(RTS_UI64 ullTicks);
RTS_UI32 TICKU_ConvertTickToUSec(RTS_UI64 ullTicks);
/* Time since the start tick; the tick counter wraps at 2^32, so the difference is taken modulo 2^32. */
RTS_UI32 TICKU_GetElapsedTimeInNSec(RTS_UI64 ullStartTick);
RTS_UI32 TICKU_GetElapsedTimeInUSec(RTS_UI64 ullStartTick);
RTS_UI32 TICKU_GetSupplierVersion(RTS_UI32 ulIgnored);

#ifdef __cplusplus
}
#endif
