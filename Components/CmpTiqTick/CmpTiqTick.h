// Tick library of the CAN stack: the runtime's millisecond counter as a 64-bit tick, and the
// properties that describe its unit (1 ms) and its largest value (the counter wraps at 2^32).
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpTiqTick)

/* Properties: one tick lasts numerator / denominator x 10^-exponent seconds. */
#define TICKS_PROP_EXPONENT 1
#define TICKS_PROP_NUMERATOR 2
#define TICKS_PROP_DENOMINATOR 3
#define TICKS_PROP_MAX_TICK 10

/* The current tick: the millisecond counter (a u32 that wraps) widened to 64 bits. */
RTS_UI64 TICKS_GetTick(RTS_UI32 ulIgnored);
RTS_UI64 TICKS_GetProperty(RTS_UI16 usProperty);
RTS_UI32 TICKS_GetSupplierVersion(RTS_UI32 ulIgnored);

/* Functions for controller application code: one parameter record each, the C function's arguments
   in order and then its result, named after the function. */
typedef struct { RTS_UI32 ulIgnored; RTS_UI64 TICKS_GetTick; } ticks_gettick_struct;
void ticks_gettick(ticks_gettick_struct *p);
typedef struct { RTS_UI16 usProperty; RTS_UI64 TICKS_GetProperty; } ticks_getproperty_struct;
void ticks_getproperty(ticks_getproperty_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI32 TICKS_GetSupplierVersion; } ticks_getsupplierversion_struct;
void ticks_getsupplierversion(ticks_getsupplierversion_struct *p);
#define TICKS_APP_FUNCTIONS(X) \
    X(ticks_gettick) X(ticks_getproperty) X(ticks_getsupplierversion)

#ifdef __cplusplus
}
static_assert(sizeof(ticks_gettick_struct) == 16 && offsetof(ticks_gettick_struct, TICKS_GetTick) == 8);
static_assert(sizeof(ticks_getproperty_struct) == 16 && offsetof(ticks_getproperty_struct, TICKS_GetProperty) == 8);
static_assert(sizeof(ticks_getsupplierversion_struct) == 8 && offsetof(ticks_getsupplierversion_struct, TICKS_GetSupplierVersion) == 4);
#endif
