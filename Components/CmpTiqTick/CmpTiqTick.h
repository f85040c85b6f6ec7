// Tick library of the CAN stack: the runtime's millisecond counter as a 64-bit tick, and the
// properties that describe its unit (1 ms) and its largest value (the counter wraps at 2^32).
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT CmpTiqTick__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_RESULT CmpTiqTick__ExportFunctions(void);
RTS_RESULT CmpTiqTick__ImportFunctions(void);
RTS_UI32 CmpTiqTick__GetVersion(void);
RTS_RESULT CmpTiqTick__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Properties: one tick lasts numerator / denominator x 10^-exponent seconds. */
#define TICKS_PROP_EXPONENT 1
#define TICKS_PROP_NUMERATOR 2
#define TICKS_PROP_DENOMINATOR 3
#define TICKS_PROP_MAX_TICK 10

/* The current tick: the millisecond counter (a u32 that wraps) widened to 64 bits. */
RTS_UI64 TICKS_GetTick(RTS_UI32 ulIgnored);
RTS_UI64 TICKS_GetProperty(RTS_UI16 usProperty);
RTS_UI32 TICKS_GetSupplierVersion(RTS_UI32 ulIgnored);

#ifdef __cplusplus
}
#endif
