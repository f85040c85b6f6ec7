// Tick utilities of the CAN stack: conversions between ticks and nanoseconds or microseconds, and the
// time elapsed since a start tick. Results that do not fit 32 bits give 4294967295.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpTiqTickUtil)

RTS_UI64 TICKU_ConvertNSecToTick(RTS_UI32 ulNanoseconds);
RTS_UI64 TICKU_ConvertUSecToTick(RTS_UI32 ulMicroseconds);
RTS_UI32 TICKU_ConvertTickToNSec(RTS_UI64 ullTicks);
RTS_UI32 TICKU_ConvertTickToUSec(RTS_UI64 ullTicks);
/* Time since the start tick; the tick counter wraps at 2^32, so the difference is taken modulo 2^32. */
RTS_UI32 TICKU_GetElapsedTimeInNSec(RTS_UI64 ullStartTick);
RTS_UI32 TICKU_GetElapsedTimeInUSec(RTS_UI64 ullStartTick);
RTS_UI32 TICKU_GetSupplierVersion(RTS_UI32 ulIgnored);

/* Functions for controller application code: one parameter record each, the C function's arguments
   in order and then its result, named after the function. */
typedef struct { RTS_UI32 ulNanoseconds; RTS_UI64 TICKU_ConvertNSecToTick; } ticku_convertnsectotick_struct;
void ticku_convertnsectotick(ticku_convertnsectotick_struct *p);
typedef struct { RTS_UI64 ullTicks; RTS_UI32 TICKU_ConvertTickToNSec; } ticku_convertticktonsec_struct;
void ticku_convertticktonsec(ticku_convertticktonsec_struct *p);
typedef struct { RTS_UI64 ullTicks; RTS_UI32 TICKU_ConvertTickToUSec; } ticku_convertticktousec_struct;
void ticku_convertticktousec(ticku_convertticktousec_struct *p);
typedef struct { RTS_UI32 ulMicroseconds; RTS_UI64 TICKU_ConvertUSecToTick; } ticku_convertusectotick_struct;
void ticku_convertusectotick(ticku_convertusectotick_struct *p);
typedef struct { RTS_UI64 ullStartTick; RTS_UI32 TICKU_GetElapsedTimeInNSec; } ticku_getelapsedtimeinnsec_struct;
void ticku_getelapsedtimeinnsec(ticku_getelapsedtimeinnsec_struct *p);
typedef struct { RTS_UI64 ullStartTick; RTS_UI32 TICKU_GetElapsedTimeInUSec; } ticku_getelapsedtimeinusec_struct;
void ticku_getelapsedtimeinusec(ticku_getelapsedtimeinusec_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI32 TICKU_GetSupplierVersion; } ticku_getsupplierversion_struct;
void ticku_getsupplierversion(ticku_getsupplierversion_struct *p);
#define TICKU_APP_FUNCTIONS(X) \
    X(ticku_convertnsectotick) X(ticku_convertticktonsec) X(ticku_convertticktousec) X(ticku_convertusectotick) \
    X(ticku_getelapsedtimeinnsec) X(ticku_getelapsedtimeinusec) X(ticku_getsupplierversion)

#ifdef __cplusplus
}
static_assert(sizeof(ticku_convertnsectotick_struct) == 16 && offsetof(ticku_convertnsectotick_struct, TICKU_ConvertNSecToTick) == 8);
static_assert(sizeof(ticku_convertticktonsec_struct) == 16 && offsetof(ticku_convertticktonsec_struct, TICKU_ConvertTickToNSec) == 8);
static_assert(sizeof(ticku_convertticktousec_struct) == 16 && offsetof(ticku_convertticktousec_struct, TICKU_ConvertTickToUSec) == 8);
static_assert(sizeof(ticku_convertusectotick_struct) == 16 && offsetof(ticku_convertusectotick_struct, TICKU_ConvertUSecToTick) == 8);
static_assert(sizeof(ticku_getelapsedtimeinnsec_struct) == 16 && offsetof(ticku_getelapsedtimeinnsec_struct, TICKU_GetElapsedTimeInNSec) == 8);
static_assert(sizeof(ticku_getelapsedtimeinusec_struct) == 16 && offsetof(ticku_getelapsedtimeinusec_struct, TICKU_GetElapsedTimeInUSec) == 8);
static_assert(sizeof(ticku_getsupplierversion_struct) == 8 && offsetof(ticku_getsupplierversion_struct, TICKU_GetSupplierVersion) == 4);
#endif
