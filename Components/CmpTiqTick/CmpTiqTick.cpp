// Entry of CmpTiqTick: the tick, its property table and the export tables.
#include "CmpTiqTick.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysTime.h"

static COMPONENT_INIT_RECORD s_cm;

extern "C" {

RTS_UI64 TICKS_GetTick(RTS_UI32) { return SysTimeGetMs(); }

RTS_UI64 TICKS_GetProperty(RTS_UI16 usProperty)
{
    switch (usProperty) {
    case TICKS_PROP_EXPONENT: return 1;
    case TICKS_PROP_NUMERATOR: return 1;
    case TICKS_PROP_DENOMINATOR: return 100;
    case TICKS_PROP_MAX_TICK: return 0xFFFFFFFFu;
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

RTS_RESULT CmpTiqTick__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION(CmpTiqTick), &s_cm);
}
RTS_RESULT CmpTiqTick__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_CmpTiqTick);
}
RTS_RESULT CmpTiqTick__ImportFunctions(void) { return ERR_OK; }
RTS_UI32 CmpTiqTick__GetVersion(void) { return RTS_COMPONENT_VERSION; }
RTS_RESULT CmpTiqTick__HookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

} // extern "C"
