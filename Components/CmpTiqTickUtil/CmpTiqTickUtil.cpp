// Entry of CmpTiqTickUtil: the conversion factors (computed once from the tick's properties), the
// conversions, the elapsed-time functions and the export tables.
#include "CmpTiqTickUtil.h"
#include "CmpTiqTick.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"

#include <cmath>

namespace {

// Converts between ticks and time by way of one factor per time unit, the length of a tick in that
// unit. The first use of a factor reads the tick's properties through Unit, and function-local
// statics then keep both the properties and the factor, so a later change of the properties goes
// unseen. The exported functions pick a factor and hand it to ToTicks or FromTicks; the
// elapsed-time functions first get their tick count from Elapsed.
struct TickUnit {
    double exponent, numerator, denominator;
};

/* The tick's properties, read once by the first factor computation. */
const TickUnit &Unit()
{
    // The literals 1, 2 and 3 are TICKS_PROP_EXPONENT, TICKS_PROP_NUMERATOR and
    // TICKS_PROP_DENOMINATOR and must stay in step with them.
    static const TickUnit u{static_cast<double>(TICKS_GetProperty(1)), static_cast<double>(TICKS_GetProperty(2)),
                            static_cast<double>(TICKS_GetProperty(3))};
    return u;
}

/* Units of 10^-digits seconds per tick. */
double Factor(int digits)
{
    const TickUnit &u = Unit();
    // For nanoseconds this is 1 x 10^(9-1) / 100 = 1000000 per tick, for microseconds 1 x 10^(6-1)
    // / 100 = 1000. A zero denominator gives factor 0, which ToTicks tests for.
    return u.denominator != 0 ? u.numerator * std::pow(10.0, digits - u.exponent) / u.denominator : 0.0;
}
double NsPerTick()
{
    static const double f = Factor(9);
    return f;
}
double UsPerTick()
{
    static const double f = Factor(6);
    return f;
}

RTS_UI64 ToTicks(RTS_UI32 value, double factor)
{
    // The cast drops the fraction: 1999999 ns gives 1 tick and 999999 ns gives 0. A factor of 0
    // gives 0 ticks instead of a division by zero.
    return factor > 0 ? static_cast<RTS_UI64>(static_cast<double>(value) / factor) : 0;
}

RTS_UI32 FromTicks(RTS_UI64 ticks, double factor)
{
    const double v = static_cast<double>(ticks) * factor;
    // The limit is tested before the cast, because converting a double too large for the target
    // type is undefined. In nanoseconds 4294 ticks still fit, while 4295 ticks give 0xFFFFFFFF.
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<RTS_UI32>(v);
}

/* Ticks since the start, modulo the 32-bit counter's wrap. */
RTS_UI64 Elapsed(RTS_UI64 start)
{
    // Both values are cut to 32 bits before the unsigned subtraction, so a wrap in between does no
    // harm: start 0xFFFFFFF0 and now 0x10 give 0x20, 32 ticks. Whole wraps beyond the first cannot
    // be seen.
    return static_cast<RTS_UI32>(static_cast<RTS_UI32>(TICKS_GetTick(0)) - static_cast<RTS_UI32>(start));
}

} // namespace

extern "C" {

RTS_UI64 TICKU_ConvertNSecToTick(RTS_UI32 ulNanoseconds) { return ToTicks(ulNanoseconds, NsPerTick()); }
RTS_UI64 TICKU_ConvertUSecToTick(RTS_UI32 ulMicroseconds) { return ToTicks(ulMicroseconds, UsPerTick()); }
RTS_UI32 TICKU_ConvertTickToNSec(RTS_UI64 ullTicks) { return FromTicks(ullTicks, NsPerTick()); }
RTS_UI32 TICKU_ConvertTickToUSec(RTS_UI64 ullTicks) { return FromTicks(ullTicks, UsPerTick()); }
// Saturates after about 4.29 s; the microsecond variant lasts about 71 minutes.
RTS_UI32 TICKU_GetElapsedTimeInNSec(RTS_UI64 ullStartTick) { return FromTicks(Elapsed(ullStartTick), NsPerTick()); }
RTS_UI32 TICKU_GetElapsedTimeInUSec(RTS_UI64 ullStartTick) { return FromTicks(Elapsed(ullStartTick), UsPerTick()); }
RTS_UI32 TICKU_GetSupplierVersion(RTS_UI32) { return 1; }

// Feeds s_exports only; the application wrappers have their own list, TICKU_APP_FUNCTIONS.
#define TICKU_FUNCTIONS(X) \
    X(TICKU_ConvertNSecToTick) X(TICKU_ConvertUSecToTick) X(TICKU_ConvertTickToNSec) X(TICKU_ConvertTickToUSec) \
    X(TICKU_GetElapsedTimeInNSec) X(TICKU_GetElapsedTimeInUSec) X(TICKU_GetSupplierVersion)

/* Application-code functions: the record in, the result into the record. */
void ticku_convertnsectotick(ticku_convertnsectotick_struct *p) { p->TICKU_ConvertNSecToTick = TICKU_ConvertNSecToTick(p->ulNanoseconds); }
void ticku_convertticktonsec(ticku_convertticktonsec_struct *p) { p->TICKU_ConvertTickToNSec = TICKU_ConvertTickToNSec(p->ullTicks); }
void ticku_convertticktousec(ticku_convertticktousec_struct *p) { p->TICKU_ConvertTickToUSec = TICKU_ConvertTickToUSec(p->ullTicks); }
void ticku_convertusectotick(ticku_convertusectotick_struct *p) { p->TICKU_ConvertUSecToTick = TICKU_ConvertUSecToTick(p->ulMicroseconds); }
void ticku_getelapsedtimeinnsec(ticku_getelapsedtimeinnsec_struct *p) { p->TICKU_GetElapsedTimeInNSec = TICKU_GetElapsedTimeInNSec(p->ullStartTick); }
void ticku_getelapsedtimeinusec(ticku_getelapsedtimeinusec_struct *p) { p->TICKU_GetElapsedTimeInUSec = TICKU_GetElapsedTimeInUSec(p->ullStartTick); }
void ticku_getsupplierversion(ticku_getsupplierversion_struct *p) { p->TICKU_GetSupplierVersion = TICKU_GetSupplierVersion(p->ulIgnored); }

static const EXPORT_TABLE_ROW s_exports[] = {TICKU_FUNCTIONS(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {TICKU_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

COMPONENT_FRAME(CmpTiqTickUtil, .pAppExports = s_appExports, .pExports = s_exports);

} // extern "C"
