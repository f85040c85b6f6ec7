// Functions of the callback library for controller application code: each takes its parameter record,
// calls the C function with the record's fields and stores the result in the record.
#include "CmpTiqCallback.h"

extern "C" {

// Each wrapper uses the caller's record for both input and output: the fields are read before the
// C function runs and its return value is stored after it comes back, so p must be non-null and
// the record must stay valid throughout the call.
void cb_postevent(cb_postevent_struct *p) { p->CB_PostEvent = CB_PostEvent(p->usEvent, p->usClass, p->pData); }
void cb_sendevent(cb_sendevent_struct *p) { p->CB_SendEvent = CB_SendEvent(p->usEvent, p->usClass, p->pData); }
// Only the return value is stored here; pResult is handed on exactly as the caller set it, so it
// must be filled in beforehand.
void cb_registercallback(cb_registercallback_struct *p) { p->CB_RegisterCallback = CB_RegisterCallback(p->pfCallback, p->ullSpec, p->pResult); }
void cb_unregistercallback(cb_unregistercallback_struct *p) { p->CB_UnregisterCallback = CB_UnregisterCallback(p->hCallback); }
void cb_callfunctionbyindex(cb_callfunctionbyindex_struct *p) { p->CB_CallFunctionByIndex = CB_CallFunctionByIndex(p->pfFunction, p->ulArg1, p->ulArg2, p->ulArg3, p->ulIgnored); }
void cb_ishandlevalid(cb_ishandlevalid_struct *p) { p->CB_IsHandleValid = CB_IsHandleValid(p->hCallback, p->pResult); }
void cb_gethandleofcallback(cb_gethandleofcallback_struct *p) { p->CB_GetHandleOfCallback = CB_GetHandleOfCallback(p->ulPosition, p->pResult); }
void cb_getnumberactivecallbacks(cb_getnumberactivecallbacks_struct *p) { p->CB_GetNumberActiveCallbacks = CB_GetNumberActiveCallbacks(p->ulIgnored); }
void cb_getcallback(cb_getcallback_struct *p) { p->CB_GetCallback = CB_GetCallback(p->hCallback, p->pInfo); }
void cb_encodespec(cb_encodespec_struct *p) { p->CB_EncodeSpec = CB_EncodeSpec(p->usEvent, p->ulCategory); }
void cb_decodeevent(cb_decodeevent_struct *p) { p->CB_DecodeEvent = CB_DecodeEvent(p->ulSpec); }
void cb_decodeclass(cb_decodeclass_struct *p) { p->CB_DecodeClass = CB_DecodeClass(p->ulSpec); }
// Passes a constant 0 instead of a record field, so nothing the caller puts in the record reaches
// the C function.
void cb_getsupplierversion(cb_getsupplierversion_struct *p) { p->CB_GetSupplierVersion = CB_GetSupplierVersion(0); }

} // extern "C"
