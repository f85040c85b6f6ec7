// The recheck request of the store's validity check: event 0x1000A of provider 2. No component of
// this system provides it, so when the event does not exist yet the store waits for the event
// manager to report its creation and registers then; when the provider deletes it again the store
// lets its handle go and waits once more.
#include "CertStoreInternal.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

#include <mutex>

namespace {

constexpr CMPID kRecheckProvider = 2;
constexpr RTS_UI32 kEvtRecheck = 0x1000Au;

std::mutex s_lock;
RTS_HANDLE s_hRecheck = RTS_INVALID_HANDLE;
RTS_HANDLE s_hCreated = RTS_INVALID_HANDLE; /* the event manager's "event created" */
RTS_HANDLE s_hDeleted = RTS_INVALID_HANDLE; /* the event manager's "event deleted" */

/* Under s_lock. */
void OpenRecheck()
{
    if (RtsHandleValid(s_hRecheck))
        return;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(kEvtRecheck, kRecheckProvider, &r);
    if (!RtsHandleValid(h))
        return;
    if (EventRegisterCallbackFunction(h, X509CertStoreOnRecheckEvent, 0) != ERR_OK) {
        EventClose(h);
        return;
    }
    s_hRecheck = h;
}

/* Under s_lock. */
void CloseRecheck()
{
    if (RtsHandleValid(s_hRecheck)) {
        EventUnregisterCallbackFunction(s_hRecheck, X509CertStoreOnRecheckEvent);
        EventClose(s_hRecheck);
    }
    s_hRecheck = RTS_INVALID_HANDLE;
}

void OnEventMgr(EVENT_PARAM *p)
{
    if (p == nullptr || p->CmpIdProvider != CMPID_CmpEventMgr || p->pParameter == nullptr)
        return;
    const auto *e = static_cast<const EVENTMGR_EVENT_PARAM *>(p->pParameter);
    if (e->EventId != kEvtRecheck || e->CmpIdProvider != kRecheckProvider)
        return;
    std::lock_guard<std::mutex> g(s_lock);
    if (p->EventId == EVT_EventCreate)
        OpenRecheck();
    else if (p->EventId == EVT_EventDelete)
        CloseRecheck();
}

RTS_HANDLE OpenEventMgr(RTS_UI32 id)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(id, CMPID_CmpEventMgr, &r);
    if (!RtsHandleValid(h))
        return RTS_INVALID_HANDLE;
    if (EventRegisterCallbackFunction(h, OnEventMgr, 0) != ERR_OK) {
        EventClose(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

void CloseEventMgr(RTS_HANDLE &h)
{
    if (RtsHandleValid(h)) {
        EventUnregisterCallbackFunction(h, OnEventMgr);
        EventClose(h);
    }
    h = RTS_INVALID_HANDLE;
}

} // namespace

void X509CertStoreRecheckRegister()
{
    /* the watchers first, so that a creation between the two steps is not missed */
    s_hCreated = OpenEventMgr(EVT_EventCreate);
    s_hDeleted = OpenEventMgr(EVT_EventDelete);
    std::lock_guard<std::mutex> g(s_lock);
    OpenRecheck();
}

void X509CertStoreRecheckUnregister()
{
    CloseEventMgr(s_hCreated);
    CloseEventMgr(s_hDeleted);
    std::lock_guard<std::mutex> g(s_lock);
    CloseRecheck();
}

bool X509CertStoreRecheckRegistered()
{
    std::lock_guard<std::mutex> g(s_lock);
    return RtsHandleValid(s_hRecheck);
}
