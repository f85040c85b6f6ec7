// Event manager: providers create events keyed by (event id, provider component id), consumers open
// them (or patterns over them) and register callbacks that every post reaches synchronously.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event id = class << 16 | number; 0xFFFF in either half of a pattern means "any". */
#define EVENT_ID(cls, num) ((RTS_UI32)(((RTS_UI32)(cls) << 16) | ((RTS_UI32)(num) & 0xFFFFu)))
// Wildcards fill one half of an id: EVENT_ID(1, 0xFFFF) gives 0x0001FFFF, a pattern that matches
// 0x00010001, 0x00010002 and so on, but not 0x00020001.
#define EVENT_ANY_CLASS 0xFFFFu
#define EVENT_ANY_NUMBER 0xFFFFu
// With this provider EventOpen creates a pattern even when class and number are both given.
#define EVENT_ANY_PROVIDER 0xFFFFFFFFu
// Register compares the limit with the current count for equality, so this value acts as no limit.
#define EVENT_CALLBACKS_UNLIMITED 0xFFFFFFFFu

/* Flags of an event (EVENT_CREATE_OPTIONS.ulFlags) */
#define EVENT_FLAG_NO_APPLICATION_CALLBACKS 0x1u

/* The record every callback receives. */
typedef struct tagEVENT_PARAM {
    // Callbacks are matched against this id, not against the handle posted to. A poster that fills
    // the record itself must set it to the event's id; EventPost2 copies it from the event.
    RTS_UI32 EventId;
    CMPID CmpIdProvider;
    RTS_UI16 usParamId;
    RTS_UI16 usVersion;
    // Handed through untouched. It may point to the poster's stack, as it does for the manager's
    // own events, so a callback must not keep it after returning.
    void *pParameter;
    // Overwritten before each callback with the value given at registration; whatever the poster
    // puts here is lost.
    void *pUserParameter;
} EVENT_PARAM;

// Runs on the posting thread, and the poster waits for it. The same record goes on to the next
// callback, so changes made to it are seen there.
typedef void (*PF_EVENT_CALLBACK_FUNCTION)(EVENT_PARAM *pEventParam);

/* Callback interface: its base record's second field is the instance handed to the method. */
typedef struct tagEVENT_CALLBACK_BASE {
    void *pReserved;
    // Becomes the method's first argument; the method gets null when the interface has no base
    // record.
    RTS_HANDLE hInstance;
} EVENT_CALLBACK_BASE;
typedef void (*PF_EVENT_CALLBACK_METHOD)(RTS_HANDLE hInstance, EVENT_PARAM *pEventParam);
// The manager stores only the pointer to this object, so the object must stay alive as long as it
// is registered, and beyond an ERR_PENDING unregistration until the running posts have ended.
typedef struct tagICmpEventCallback {
    EVENT_CALLBACK_BASE *pBase;
    PF_EVENT_CALLBACK_METHOD pfOnEvent;
} ICmpEventCallback;

/* Creation options of EventCreate3 */
typedef struct tagEVENT_CREATE_OPTIONS {
    // A limit of 0 refuses the first registration already, because the count of 0 equals it.
    RTS_UI32 ulMaxCallbacks; /* EVENT_CALLBACKS_UNLIMITED */
    RTS_UI32 ulFlags;        /* EVENT_FLAG_* */
} EVENT_CREATE_OPTIONS;

/* The event manager's own events (provider 0x5B), parameter EVENTMGR_EVENT_PARAM */
#define EVT_EventCreate 0x00010001u
#define EVT_EventDelete 0x00010002u
#define EVT_EventOpen 0x00010003u
#define EVT_EventClose 0x00010004u
#define EVT_EventCommCycle 0x00010005u
// Names the event that is created, deleted, opened or closed. The id in the surrounding
// EVENT_PARAM is that of the manager's own event.
typedef struct tagEVENTMGR_EVENT_PARAM {
    RTS_UI32 EventId;
    CMPID CmpIdProvider;
} EVENTMGR_EVENT_PARAM;

/* Class of the adapter objects for application-code function blocks, and its interfaces */
#define CLASSID_CEventCallback 46u
#define ITFID_ICmpEventCallback 37u

RTS_HANDLE EventCreate(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_RESULT *pResult);
RTS_HANDLE EventCreate2(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_UI32 ulMaxCallbacks, RTS_RESULT *pResult);
// Fails with ERR_DUPLICATE when the same id and provider already exist. Null options mean
// unlimited callbacks and no flags, and pResult may be null.
RTS_HANDLE EventCreate3(RTS_UI32 EventId, CMPID CmpIdProvider, const EVENT_CREATE_OPTIONS *pOptions, RTS_RESULT *pResult);
// ERR_PENDING means that a post still walks the event: the handle is refused from now on, and the
// record is given back when the post ends.
RTS_RESULT EventDelete(RTS_HANDLE hEvent);
RTS_RESULT EventDeleteAll(void);
// Each opener of the same id and provider gets the same handle; no opens are counted. A pattern is
// created by its first open, while a fully given id must already have been created.
RTS_HANDLE EventOpen(RTS_UI32 EventId, CMPID CmpIdProvider, RTS_RESULT *pResult);
// Checks the handle and announces the close. The event and its callbacks remain, so a consumer has
// to unregister on its own.
RTS_RESULT EventClose(RTS_HANDLE hEvent);
RTS_UI16 EventGetEvent(RTS_UI32 EventId);
RTS_UI16 EventGetClass(RTS_UI32 EventId);
RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback *pICallback);
// The same callback with another user parameter is a separate registration; with the same one it
// is refused with ERR_DUPLICATE.
RTS_RESULT EventRegisterCallback2(RTS_HANDLE hEvent, ICmpEventCallback *pICallback, void *pUserParameter);
RTS_RESULT EventRegisterCallback3(RTS_HANDLE hEvent, ICmpEventCallback *pICallback, RTS_UI32 bIec, void *pUserParameter);
// ERR_PENDING means that the entry is only marked because a post is under way; a call that has
// already begun may still be running.
RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback *pICallback);
// A nonzero bIec makes the registration fail with ERR_NOT_SUPPORTED on events that carry
// EVENT_FLAG_NO_APPLICATION_CALLBACKS.
RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec);
RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec, void *pUserParameter);
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback);
// A null pUserParameter matches any registration of the function; one call removes one
// registration.
RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, void *pUserParameter);
RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT *pResult);
// With bValidate 0 the handle is read without a search of the lists, so the caller must know that
// it is live.
RTS_UI32 EventRegisteredCallbacks2(RTS_HANDLE hEvent, RTS_UI32 bValidate, RTS_RESULT *pResult);
// Returns the first result other than ERR_OK; the remaining callbacks are called all the same.
RTS_RESULT EventPost(RTS_HANDLE hEvent, EVENT_PARAM *pEventParam);
RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void *pParameter);
// Needs a created event with exactly this id and provider, else ERR_NO_OBJECT; in that case
// patterns are not reached either.
RTS_RESULT EventPostByEvent(RTS_UI32 EventId, CMPID CmpIdProvider, EVENT_PARAM *pEventParam);

/* Functions for application code: one parameter record each, the result last. */
typedef struct { RTS_UI32 EventId; CMPID CmpIdProvider; RTS_RESULT *pResult; RTS_HANDLE EventCreate; } eventcreate_struct;
typedef struct { RTS_UI32 EventId; CMPID CmpIdProvider; RTS_UI32 ulMaxCallbacks; RTS_RESULT *pResult; RTS_HANDLE EventCreate2; } eventcreate2_struct;
typedef struct { RTS_HANDLE hEvent; RTS_RESULT EventDelete; } eventdelete_struct;
typedef struct { RTS_UI32 EventId; CMPID CmpIdProvider; RTS_RESULT *pResult; RTS_HANDLE EventOpen; } eventopen_struct;
typedef struct { RTS_HANDLE hEvent; RTS_RESULT EventClose; } eventclose_struct;
typedef struct { RTS_UI32 EventId; RTS_UI16 EventGetEvent; } eventgetevent_struct;
typedef struct { RTS_UI32 EventId; RTS_UI16 EventGetClass; } eventgetclass_struct;
typedef struct { RTS_HANDLE hEvent; RTS_RESULT *pResult; RTS_UI32 EventRegisteredCallbacks; } eventregisteredcallbacks_struct;
typedef struct { RTS_HANDLE hEvent; void *pfb; RTS_RESULT EventUnregisterCallback; } eventunregistercallback_struct;
typedef struct { RTS_HANDLE hEvent; PF_EVENT_CALLBACK_FUNCTION pfCallback; RTS_RESULT EventUnregisterCallbackFunction; } eventunregistercallbackfunction_struct;
typedef struct { RTS_HANDLE hEvent; PF_EVENT_CALLBACK_FUNCTION pfCallback; void *pUserParameter; RTS_RESULT EventUnregisterCallbackFunction2; } eventunregistercallbackfunction2_struct;
typedef struct { RTS_HANDLE hEvent; EVENT_PARAM *pEventParam; RTS_RESULT EventPost2; } eventpost2_struct;
typedef struct { RTS_UI32 EventId; CMPID CmpIdProvider; EVENT_PARAM *pEventParam; RTS_RESULT EventPostByEvent2; } eventpostbyevent2_struct;
/* The record without the user parameter */
typedef struct { RTS_UI32 EventId; CMPID CmpIdProvider; RTS_UI16 usParamId; RTS_UI16 usVersion; void *pParameter; } EVENT_PARAM_IEC;
// EVENT_PARAM_IEC ends where pUserParameter starts in EVENT_PARAM, at offset 24. Posting writes
// that field, so the shorter record must be copied into a full one and not cast.
typedef struct { RTS_HANDLE hEvent; EVENT_PARAM_IEC *pEventParam; RTS_RESULT EventPost; } eventpost_struct;
typedef struct { RTS_UI32 EventId; CMPID CmpIdProvider; EVENT_PARAM_IEC *pEventParam; RTS_RESULT EventPostByEvent; } eventpostbyevent_struct;
typedef struct { RTS_HANDLE hEvent; PF_EVENT_CALLBACK_FUNCTION pfCallback; RTS_RESULT EventRegisterCallbackFunction; } eventregistercallbackfunction_struct;
typedef struct { RTS_HANDLE hEvent; PF_EVENT_CALLBACK_FUNCTION pfCallback; void *pUserParameter; RTS_RESULT EventRegisterCallbackFunction2; } eventregistercallbackfunction2_struct;
typedef struct { RTS_HANDLE hEvent; void *pfb; void *pUserParameter; RTS_RESULT *pResult; ICmpEventCallback **ppICallback; RTS_RESULT EventRegisterCallback2; } eventregistercallback2_struct;
typedef struct { RTS_HANDLE hEvent; void *pfb; RTS_RESULT *pResult; ICmpEventCallback **ppICallback; RTS_RESULT EventRegisterCallback; } eventregistercallback_struct;

void eventcreate(eventcreate_struct *p);
void eventcreate2(eventcreate2_struct *p);
void eventdelete(eventdelete_struct *p);
void eventopen(eventopen_struct *p);
void eventclose(eventclose_struct *p);
void eventgetevent(eventgetevent_struct *p);
void eventgetclass(eventgetclass_struct *p);
void eventregisteredcallbacks(eventregisteredcallbacks_struct *p);
void eventunregistercallback(eventunregistercallback_struct *p);
void eventunregistercallbackfunction(eventunregistercallbackfunction_struct *p);
void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct *p);
void eventpost2(eventpost2_struct *p);
void eventpostbyevent2(eventpostbyevent2_struct *p);
void eventpost(eventpost_struct *p);
void eventpostbyevent(eventpostbyevent_struct *p);
void eventregistercallbackfunction(eventregistercallbackfunction_struct *p);
void eventregistercallbackfunction2(eventregistercallbackfunction2_struct *p);
void eventregistercallback2(eventregistercallback2_struct *p);
void eventregistercallback(eventregistercallback_struct *p);

/* Component frame */
COMPONENT_FRAME_DECLARE(CmpEventMgr)

#ifdef __cplusplus
}
// 4 + 4 + 2 + 2 bytes, 4 bytes of padding and two 8-byte pointers give 32. The checks stop a build
// whose layout differs from the one application code relies on.
static_assert(sizeof(EVENT_PARAM) == 32);
static_assert(offsetof(EVENT_PARAM, usParamId) == 8 && offsetof(EVENT_PARAM, pParameter) == 16);
static_assert(sizeof(ICmpEventCallback) == 16);
static_assert(sizeof(EVENTMGR_EVENT_PARAM) == 8);

/* Opens event ulEvent of provider and registers pf on it: the handle, or RTS_INVALID_HANDLE when the
   event cannot be opened. */
inline RTS_HANDLE EventOpenWithCallback(RTS_UI32 ulEvent, CMPID provider, PF_EVENT_CALLBACK_FUNCTION pf)
{
    RTS_HANDLE h = EventOpen(ulEvent, provider, nullptr);
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    // The 0 registers it as a runtime callback, so an event that refuses application callbacks
    // still accepts it.
    EventRegisterCallbackFunction(h, pf, 0);
    return h;
}

/* Undoes EventOpenWithCallback and leaves *ph invalid; nothing for an invalid handle. */
inline void EventCloseWithCallback(RTS_HANDLE *ph, PF_EVENT_CALLBACK_FUNCTION pf)
{
    if (*ph != nullptr && *ph != RTS_INVALID_HANDLE) {
        // Unregistering comes first, since EventClose leaves callbacks in place.
        EventUnregisterCallbackFunction(*ph, pf);
        EventClose(*ph);
    }
    *ph = RTS_INVALID_HANDLE;
}
#endif
