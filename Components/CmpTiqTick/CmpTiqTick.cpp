// Entry of CmpTiqTick: the tick, its property table and the export tables.
#include "CmpTiqTick.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysTime.h"

extern "C" {

// Publishes the runtime's millisecond counter as a tick, together with the numbers needed to scale
// it. Component callers reach the functions through s_exports. Application code goes through
// s_appExports, whose lower-case wrappers unpack a record, call the same function and store its
// result in that record. No state is kept, so the calls need no order.
RTS_UI64 TICKS_GetTick(RTS_UI32) { return SysTimeGetMs(); }

RTS_UI64 TICKS_GetProperty(RTS_UI16 usProperty)
{
    switch (usProperty) {
    // Exponent, numerator and denominator only have meaning together: 1 / 100 x 10^-1 = 0.001 s
    // per tick.
    case TICKS_PROP_EXPONENT: return 1;
    case TICKS_PROP_NUMERATOR: return 1;
    case TICKS_PROP_DENOMINATOR: return 100;
    case TICKS_PROP_MAX_TICK: return 0xFFFFFFFFu;
    // An unknown property gives 0, not an error.
    default: return 0;
    }
}

RTS_UI32 TICKS_GetSupplierVersion(RTS_UI32) { return 1; }

/* Application-code functions: the record in, the result into the record. */
void ticks_gettick(ticks_gettick_struct *p) { p->TICKS_GetTick = TICKS_GetTick(p->ulIgnored); }
void ticks_getproperty(ticks_getproperty_struct *p) { p->TICKS_GetProperty = TICKS_GetProperty(p->usProperty); }
void ticks_getsupplierversion(ticks_getsupplierversion_struct *p) { p->TICKS_GetSupplierVersion = TICKS_GetSupplierVersion(p->ulIgnored); }

static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(TICKS_GetTick), EXPORT_ROW(TICKS_GetProperty),
                                             EXPORT_ROW(TICKS_GetSupplierVersion), EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {TICKS_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

COMPONENT_FRAME(CmpTiqTick, .pAppExports = s_appExports, .pExports = s_exports);

} // extern "C"
