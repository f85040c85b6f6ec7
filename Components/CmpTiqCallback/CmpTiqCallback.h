// Callback library of the CAN stack: small event numbers that other code registers plain functions
// for. Each event is an event-manager event of provider 0x4001; posts are queued and delivered by the
// task "TiqEventTask" (newest first), sends are delivered in the caller's thread.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpTiqCallback)

/* Result codes */
#define CB_OK 0
#define CB_ERR_HANDLE 20001       /* null or unknown handle, or the event task is not running */
#define CB_ERR_EVENT_MGR 20002    /* the event manager refused the callback registration */
#define CB_ERR_DUPLICATE 20004    /* null function, duplicate registration, no registration at a position */
#define CB_ERR_NO_RECORD 20005    /* all registration records in use */
#define CB_ERR_SEND 20007         /* the event manager reported an error on a send */
#define CB_ERR_POSTS_FULL 20009   /* all pending-event records in use */
#define CB_ERR_PREDEFINED 20010   /* a predefined event cannot be posted or sent */

/* The component id that provides the library's event-manager events, and the supplier version. */
#define CB_EVENT_PROVIDER 0x4001u
#define CB_SUPPLIER_VERSION 257u

/* Predefined events (events of provider 2, which is not part of this system). */
#define CB_EVENT_PREDEFINED_FIRST 1000
#define CB_ALL_EVENTS 0xFFFF
#define CB_ANY_CLASS (-1)

/* Limits */
#define CB_MAX_REGISTRATIONS 32
#define CB_MAX_PENDING_POSTS 16

/* A registered function: (event << 16 | category, class, data). Its result is ignored. */
typedef RTS_UINTPTR (*CB_PF_CALLBACK)(RTS_UI32 ulSpec, RTS_UI16 usClass, void *pData);

/* A function called by CB_CallFunctionByIndex with three pointer-sized arguments. */
typedef RTS_UINTPTR (*CB_PF_INDEXED)(RTS_UINTPTR ulArg1, RTS_UINTPTR ulArg2, RTS_UINTPTR ulArg3);

/* The record behind the parameter pointer of every event-manager post of this library. */
typedef struct tagCB_EVENT_PARAM {
    RTS_UI16 usEvent;
    RTS_UI16 usClass;
    RTS_UI32 pad;
    void *pData;
} CB_EVENT_PARAM;

/* What CB_GetCallback reports of a registration. */
typedef struct tagCB_CALLBACK_INFO {
    CB_PF_CALLBACK pfCallback;
    RTS_UI16 usEvent;
    RTS_UI16 usFilter;
    RTS_UI16 usClassFilter;
} CB_CALLBACK_INFO;

/* Registration word: bits 0..15 event, 16..31 second filter word, 32..47 class filter. */
#define CB_SPEC(event, filter, classFilter) \
    ((RTS_UI64)(RTS_UI16)(event) | ((RTS_UI64)(RTS_UI16)(filter) << 16) | ((RTS_UI64)(RTS_UI16)(classFilter) << 32))

RTS_HANDLE CB_RegisterCallback(CB_PF_CALLBACK pfCallback, RTS_UI64 ullSpec, RTS_I16 *pResult);
RTS_UI16 CB_UnregisterCallback(RTS_HANDLE hCallback);
RTS_UI16 CB_PostEvent(RTS_UI16 usEvent, RTS_UI16 usClass, void *pData);
RTS_UI16 CB_SendEvent(RTS_UI16 usEvent, RTS_UI16 usClass, void *pData);
RTS_UI8 CB_IsHandleValid(RTS_HANDLE hCallback, RTS_I16 *pResult);
RTS_HANDLE CB_GetHandleOfCallback(RTS_UI64 ulPosition, RTS_I16 *pResult);
RTS_UI64 CB_GetNumberActiveCallbacks(RTS_UI32 ulIgnored);
RTS_UI16 CB_GetCallback(RTS_HANDLE hCallback, CB_CALLBACK_INFO *pInfo);
RTS_UINTPTR CB_CallFunctionByIndex(CB_PF_INDEXED pfFunction, RTS_UINTPTR ulArg1, RTS_UINTPTR ulArg2, RTS_UINTPTR ulArg3,
                                   RTS_UINTPTR ulIgnored);
RTS_UI32 CB_EncodeSpec(RTS_UI16 usEvent, RTS_UI32 ulCategory);
RTS_UI16 CB_DecodeEvent(RTS_UI32 ulSpec);
RTS_I16 CB_DecodeClass(RTS_UI32 ulSpec);
RTS_UI32 CB_GetSupplierVersion(RTS_UI32 ulIgnored);

/* Functions for controller application code: one parameter record each, the C function's arguments
   in order and then its result, named after the function. */
typedef struct { RTS_UI16 usEvent; RTS_UI16 usClass; void *pData; RTS_UI16 CB_PostEvent; } cb_postevent_struct;
void cb_postevent(cb_postevent_struct *p);
typedef struct { RTS_UI16 usEvent; RTS_UI16 usClass; void *pData; RTS_UI16 CB_SendEvent; } cb_sendevent_struct;
void cb_sendevent(cb_sendevent_struct *p);
typedef struct { CB_PF_CALLBACK pfCallback; RTS_UI64 ullSpec; RTS_I16 *pResult; RTS_HANDLE CB_RegisterCallback; } cb_registercallback_struct;
void cb_registercallback(cb_registercallback_struct *p);
typedef struct { RTS_HANDLE hCallback; RTS_UI16 CB_UnregisterCallback; } cb_unregistercallback_struct;
void cb_unregistercallback(cb_unregistercallback_struct *p);
typedef struct { CB_PF_INDEXED pfFunction; RTS_UINTPTR ulArg1; RTS_UINTPTR ulArg2; RTS_UINTPTR ulArg3; RTS_UINTPTR ulIgnored; RTS_UINTPTR CB_CallFunctionByIndex; } cb_callfunctionbyindex_struct;
void cb_callfunctionbyindex(cb_callfunctionbyindex_struct *p);
typedef struct { RTS_HANDLE hCallback; RTS_I16 *pResult; RTS_UI8 CB_IsHandleValid; } cb_ishandlevalid_struct;
void cb_ishandlevalid(cb_ishandlevalid_struct *p);
typedef struct { RTS_UI64 ulPosition; RTS_I16 *pResult; RTS_HANDLE CB_GetHandleOfCallback; } cb_gethandleofcallback_struct;
void cb_gethandleofcallback(cb_gethandleofcallback_struct *p);
typedef struct { RTS_UI32 ulIgnored; RTS_UI64 CB_GetNumberActiveCallbacks; } cb_getnumberactivecallbacks_struct;
void cb_getnumberactivecallbacks(cb_getnumberactivecallbacks_struct *p);
typedef struct { RTS_HANDLE hCallback; CB_CALLBACK_INFO *pInfo; RTS_UI16 CB_GetCallback; } cb_getcallback_struct;
void cb_getcallback(cb_getcallback_struct *p);
typedef struct { RTS_UI16 usEvent; RTS_UI32 ulCategory; RTS_UI32 CB_EncodeSpec; } cb_encodespec_struct;
void cb_encodespec(cb_encodespec_struct *p);
typedef struct { RTS_UI32 ulSpec; RTS_UI16 CB_DecodeEvent; } cb_decodeevent_struct;
void cb_decodeevent(cb_decodeevent_struct *p);
typedef struct { RTS_UI32 ulSpec; RTS_I16 CB_DecodeClass; } cb_decodeclass_struct;
void cb_decodeclass(cb_decodeclass_struct *p);
typedef struct { RTS_UI32 CB_GetSupplierVersion; } cb_getsupplierversion_struct;
void cb_getsupplierversion(cb_getsupplierversion_struct *p);
#define CB_APP_FUNCTIONS(X) \
    X(cb_postevent) X(cb_sendevent) X(cb_registercallback) X(cb_unregistercallback) X(cb_callfunctionbyindex) \
    X(cb_ishandlevalid) X(cb_gethandleofcallback) X(cb_getnumberactivecallbacks) X(cb_getcallback) \
    X(cb_encodespec) X(cb_decodeevent) X(cb_decodeclass) X(cb_getsupplierversion)

#ifdef __cplusplus
}
static_assert(sizeof(cb_postevent_struct) == 24 && offsetof(cb_postevent_struct, CB_PostEvent) == 16);
static_assert(sizeof(cb_sendevent_struct) == 24 && offsetof(cb_sendevent_struct, CB_SendEvent) == 16);
static_assert(sizeof(cb_registercallback_struct) == 32 && offsetof(cb_registercallback_struct, CB_RegisterCallback) == 24);
static_assert(sizeof(cb_unregistercallback_struct) == 16 && offsetof(cb_unregistercallback_struct, CB_UnregisterCallback) == 8);
static_assert(sizeof(cb_callfunctionbyindex_struct) == 48 && offsetof(cb_callfunctionbyindex_struct, CB_CallFunctionByIndex) == 40);
static_assert(sizeof(cb_ishandlevalid_struct) == 24 && offsetof(cb_ishandlevalid_struct, CB_IsHandleValid) == 16);
static_assert(sizeof(cb_gethandleofcallback_struct) == 24 && offsetof(cb_gethandleofcallback_struct, CB_GetHandleOfCallback) == 16);
static_assert(sizeof(cb_getnumberactivecallbacks_struct) == 16 && offsetof(cb_getnumberactivecallbacks_struct, CB_GetNumberActiveCallbacks) == 8);
static_assert(sizeof(cb_getcallback_struct) == 24 && offsetof(cb_getcallback_struct, CB_GetCallback) == 16);
static_assert(sizeof(cb_encodespec_struct) == 12 && offsetof(cb_encodespec_struct, CB_EncodeSpec) == 8);
static_assert(sizeof(cb_decodeevent_struct) == 8 && offsetof(cb_decodeevent_struct, CB_DecodeEvent) == 4);
static_assert(sizeof(cb_decodeclass_struct) == 8 && offsetof(cb_decodeclass_struct, CB_DecodeClass) == 4);
static_assert(sizeof(cb_getsupplierversion_struct) == 4 && offsetof(cb_getsupplierversion_struct, CB_GetSupplierVersion) == 0);
#endif
