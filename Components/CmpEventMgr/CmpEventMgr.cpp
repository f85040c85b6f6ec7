// Entry of CmpEventMgr: export tables, hooks, the manager's own events and the functions for
// application code (which need an application-code call service that this system does not offer).
#include "CmpEventMgr.h"
#include "EventMgrInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

extern "C" {

// Application code passes one parameter structure per call: each wrapper here reads the inputs
// from it, calls the C function and stores the return value in the field named after that
// function. The registration wrappers call nothing and only answer ERR_NOT_SUPPORTED. The
// structure pointer itself is used unchecked, so it must not be null.
void eventcreate(eventcreate_struct *p) { p->EventCreate = EventCreate(p->EventId, p->CmpIdProvider, p->pResult); }
void eventcreate2(eventcreate2_struct *p)
{
    p->EventCreate2 = EventCreate2(p->EventId, p->CmpIdProvider, p->ulMaxCallbacks, p->pResult);
}
void eventdelete(eventdelete_struct *p) { p->EventDelete = EventDelete(p->hEvent); }
void eventopen(eventopen_struct *p)
{
    // A local result is used because pResult may be null and because the check below can still
    // turn a successful open into ERR_NOT_SUPPORTED. The caller's fields are written only once
    // handle and result are both final.
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(p->EventId, p->CmpIdProvider, &r);
    if (h != RTS_INVALID_HANDLE && EventMgrRefusesApplication(h)) {
        h = RTS_INVALID_HANDLE;
        r = ERR_NOT_SUPPORTED;
    }
    if (p->pResult != nullptr)
        *p->pResult = r;
    p->EventOpen = h;
}
void eventclose(eventclose_struct *p) { p->EventClose = EventClose(p->hEvent); }
void eventgetevent(eventgetevent_struct *p) { p->EventGetEvent = EventGetEvent(p->EventId); }
void eventgetclass(eventgetclass_struct *p) { p->EventGetClass = EventGetClass(p->EventId); }
void eventregisteredcallbacks(eventregisteredcallbacks_struct *p)
{
    p->EventRegisteredCallbacks = EventRegisteredCallbacks(p->hEvent, p->pResult);
}
void eventunregistercallback(eventunregistercallback_struct *p)
{
    p->EventUnregisterCallback = EventUnregisterCallback(p->hEvent, static_cast<ICmpEventCallback *>(p->pfb));
}
void eventunregistercallbackfunction(eventunregistercallbackfunction_struct *p)
{
    p->EventUnregisterCallbackFunction = EventUnregisterCallbackFunction(p->hEvent, p->pfCallback);
}
void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct *p)
{
    p->EventUnregisterCallbackFunction2 = EventUnregisterCallbackFunction2(p->hEvent, p->pfCallback, p->pUserParameter);
}
// Forwards to EventPost, not to the C function EventPost2: here the caller already supplies a
// whole EVENT_PARAM, while EventPost2 takes a handle, two numbers and a parameter pointer, as
// CH_COMM_CYCLE calls it.
void eventpost2(eventpost2_struct *p) { p->EventPost2 = EventPost(p->hEvent, p->pEventParam); }
void eventpostbyevent2(eventpostbyevent2_struct *p)
{
    p->EventPostByEvent2 = EventPostByEvent(p->EventId, p->CmpIdProvider, p->pEventParam);
}
// Copies field by field into a zeroed EVENT_PARAM, so a member without a counterpart here stays
// zero. pParameter is copied as a pointer: the data behind it remains the caller's. A null pIec
// leaves everything zero, and the callers test for that case themselves.
static void CopyIec(const EVENT_PARAM_IEC *pIec, EVENT_PARAM *pParam)
{
    *pParam = EVENT_PARAM{};
    if (pIec != nullptr) {
        pParam->EventId = pIec->EventId;
        pParam->CmpIdProvider = pIec->CmpIdProvider;
        pParam->usParamId = pIec->usParamId;
        pParam->usVersion = pIec->usVersion;
        pParam->pParameter = pIec->pParameter;
    }
}
void eventpost(eventpost_struct *p)
{
    EVENT_PARAM param;
    CopyIec(p->pEventParam, &param);
    // The event receives the local copy, so changes to its fields do not reach the caller's
    // structure, while changes to the data behind pParameter do. The copy ends with this function,
    // so its address must not be kept after the post.
    p->EventPost = p->pEventParam != nullptr ? EventPost(p->hEvent, &param) : ERR_PARAMETER;
}
void eventpostbyevent(eventpostbyevent_struct *p)
{
    EVENT_PARAM param;
    CopyIec(p->pEventParam, &param);
    p->EventPostByEvent = p->pEventParam != nullptr ? EventPostByEvent(p->EventId, p->CmpIdProvider, &param) : ERR_PARAMETER;
}
/* Without the application-code call service, application callbacks are refused. */
void eventregistercallbackfunction(eventregistercallbackfunction_struct *p) { p->EventRegisterCallbackFunction = ERR_NOT_SUPPORTED; }
void eventregistercallbackfunction2(eventregistercallbackfunction2_struct *p)
{
    p->EventRegisterCallbackFunction2 = ERR_NOT_SUPPORTED;
}
void eventregistercallback2(eventregistercallback2_struct *p)
{
    // The refusal is reported twice, through pResult when given and in the return field, so a
    // caller that checks just one of them still sees it.
    if (p->pResult != nullptr)
        *p->pResult = ERR_NOT_SUPPORTED;
    p->EventRegisterCallback2 = ERR_NOT_SUPPORTED;
}
void eventregistercallback(eventregistercallback_struct *p)
{
    if (p->pResult != nullptr)
        *p->pResult = ERR_NOT_SUPPORTED;
    p->EventRegisterCallback = ERR_NOT_SUPPORTED;
}

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(EventCreate), EXPORT_ROW(EventCreate2), EXPORT_ROW(EventCreate3), EXPORT_ROW(EventDelete),
    EXPORT_ROW(EventDeleteAll), EXPORT_ROW(EventOpen), EXPORT_ROW(EventClose), EXPORT_ROW(EventGetEvent),
    EXPORT_ROW(EventGetClass), EXPORT_ROW(EventRegisterCallback), EXPORT_ROW(EventRegisterCallback2),
    EXPORT_ROW(EventRegisterCallback3), EXPORT_ROW(EventUnregisterCallback),
    EXPORT_ROW(EventRegisterCallbackFunction), EXPORT_ROW(EventRegisterCallbackFunction2),
    EXPORT_ROW(EventUnregisterCallbackFunction), EXPORT_ROW(EventUnregisterCallbackFunction2),
    EXPORT_ROW(EventRegisteredCallbacks), EXPORT_ROW(EventRegisteredCallbacks2), EXPORT_ROW(EventPost),
    EXPORT_ROW(EventPost2), EXPORT_ROW(EventPostByEvent),
    EXPORT_TABLE_END,
};
// The registration wrappers are listed too, so a call to them from application code gets
// ERR_NOT_SUPPORTED as its answer.
static const EXPORT_TABLE_ROW s_appExports[] = {
    APP_EXPORT_ROW(eventcreate), APP_EXPORT_ROW(eventcreate2), APP_EXPORT_ROW(eventdelete),
    APP_EXPORT_ROW(eventopen), APP_EXPORT_ROW(eventclose), APP_EXPORT_ROW(eventgetevent),
    APP_EXPORT_ROW(eventgetclass), APP_EXPORT_ROW(eventregisteredcallbacks),
    APP_EXPORT_ROW(eventunregistercallback), APP_EXPORT_ROW(eventunregistercallbackfunction),
    APP_EXPORT_ROW(eventunregistercallbackfunction2), APP_EXPORT_ROW(eventpost2),
    APP_EXPORT_ROW(eventpostbyevent2), APP_EXPORT_ROW(eventpost), APP_EXPORT_ROW(eventpostbyevent),
    APP_EXPORT_ROW(eventregistercallbackfunction), APP_EXPORT_ROW(eventregistercallbackfunction2),
    APP_EXPORT_ROW(eventregistercallback2), APP_EXPORT_ROW(eventregistercallback),
    EXPORT_TABLE_END,
};

static RTS_HANDLE CmpEventMgrCreateInstance(CLASSID, RTS_RESULT *pResult)
{
    /* Adapter objects serve only application-code function blocks, which need the call service. */
    if (pResult != nullptr)
        *pResult = ERR_NOT_SUPPORTED;
    return nullptr;
}

// CmpEventMgrCreateInstance hands out no instance, so there is nothing to delete here.
static RTS_RESULT CmpEventMgrDeleteInstance(RTS_HANDLE) { return ERR_NOTIMPLEMENTED; }

static RTS_RESULT CmpEventMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT: {
        // The pools come before the first EventCreate, and a failure ends the initialisation at
        // once.
        RTS_RESULT r = EventMgrCreatePools();
        if (r != ERR_OK)
            return r;
        for (RTS_UI32 i = 0; i < 5; i++) {
            // A filled slot is skipped, so a repeated CH_INIT does not create the same event
            // twice. Slot i holds event i + 1: slot 0 gets EVENT_ID(1, 1), slot 4 gets EVENT_ID(1,
            // 5), which CH_COMM_CYCLE posts.
            if (g_hEventMgrOwnEvents[i] == RTS_INVALID_HANDLE) {
                g_hEventMgrOwnEvents[i] = EventCreate(EVENT_ID(1, i + 1), CMPID_CmpEventMgr, &r);
                if (r != ERR_OK)
                    return r;
            }
        }
        break;
    }
    case CH_INIT3: {
        /* The application manager's stop events (provider 2); no component of this system offers
           them, so the opens answer 16 and no handler is registered. */
        RTS_RESULT r;
        // Neither the handles nor r decide anything afterwards, so a failed open does not stop the
        // start: the hook still returns ERR_OK.
        RTS_HANDLE hStop = EventOpen(0x1000C, 2, &r);
        RTS_HANDLE hStopDone = EventOpen(0x1000F, 2, &r);
        (void)hStop;
        (void)hStopDone;
        break;
    }
    case CH_COMM_CYCLE: {
        if (g_hEventMgrOwnEvents[4] != RTS_INVALID_HANDLE) {
            EVENTMGR_EVENT_PARAM param{0, 0};
            EventPost2(g_hEventMgrOwnEvents[4], 1, 1, &param);
        }
        // Runs after the post, so a removal left pending during it is still carried out in this
        // cycle, and also runs when slot 4 holds no event.
        EventMgrRunPendingRemovals();
        break;
    }
    case CH_EXIT3:
        EventMgrRunPendingRemovals();
        break;
    case CH_EXIT:
        for (auto &h : g_hEventMgrOwnEvents) {
            // The slot is emptied before its event is deleted, so nothing that reads the array
            // meanwhile finds a handle being deleted, and a later CH_INIT creates the event again.
            RTS_HANDLE hOwn = h;
            h = RTS_INVALID_HANDLE;
            if (hOwn != RTS_INVALID_HANDLE)
                EventDelete(hOwn);
        }
        EventDeleteAll();
        // The pools go last, in reverse of CH_INIT, once the own events and then all others are
        // deleted.
        EventMgrReleasePools();
        break;
    // Other hooks need no work and count as success.
    default:
        break;
    }
    return ERR_OK;
}

// C++ requires designated initialisers in the order the members are declared, so keep these fields
// in sequence when adding one.
COMPONENT_FRAME(CmpEventMgr, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpEventMgrHook,
                .pfCreateInstance = CmpEventMgrCreateInstance, .pfDeleteInstance = CmpEventMgrDeleteInstance);

} // extern "C"
