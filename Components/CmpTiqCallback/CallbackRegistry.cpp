// Registrations of the callback library: the list (newest first), the library's single callback on
// every event-manager event in use, dispatch to the matching functions, sends in the caller's thread
// and the queries of the list.
#include "CallbackInternal.h"
#include "CmpTiqMemBlockMan.h"
#include "ComponentFrame.h"
#include "SysSem.h"

using namespace tiqcb;

namespace tiqcb {

// The result 0 doubles as "not predefined", which is what IsPredefined tests. 1004 has no case, so
// it counts as an ordinary event of CB_EVENT_PROVIDER. Keep the cases in step with kPredefined,
// because Dispatch walks that list to turn an event id back into a number.
RTS_UI32 PredefinedEventId(RTS_UI16 usEvent)
{
    switch (usEvent) {
    case 1000: return 0x10001;
    case 1001: return 0x10004;
    case 1002: return 0x10005;
    case 1003: return 0x10006;
    case 1005: return 0x10008;
    case 1006: return 0x10009;
    default: return 0;
    }
}

RTS_UI32 Category(RTS_UI16 usEvent)
{
    // Must come first: 0xFFFF would also pass the test for 10000 and above.
    if (usEvent == CB_ALL_EVENTS)
        return 0xFFFFFFFFu;
    if (usEvent >= 10000)
        return 512;
    // This branch returns before the 999 test below, so 8999 still gives 128, while 9999 gives 0.
    if (usEvent >= 8000)
        return usEvent <= 9998 ? 128 : 0;
    if (usEvent < 1000 || usEvent % 1000 == 999)
        return 0;
    // Only 1000 to 7998 get here, so the shift runs from 0 to 6: 3005 / 1000 - 1 = 2 gives
    // category 4.
    return 1u << (usEvent / 1000 - 1);
}

// Reduces an event-manager event to number, class and data, then calls the matching registrations
// under the registration lock. A slow callback therefore holds up registering, removing and every
// query that takes this lock.
void Dispatch(EVENT_PARAM *pParam)
{
    if (pParam == nullptr)
        return;
    RTS_UI16 usEvent = 0;
    // These defaults, class 1 and the raw parameter pointer, stand for predefined events and for
    // library events that carry no CB_EVENT_PARAM.
    RTS_UI16 usClass = 1;
    void *pData = pParam->pParameter;
    bool bPredefined = false;
    if (pParam->CmpIdProvider == CB_EVENT_PROVIDER) {
        usEvent = static_cast<RTS_UI16>(pParam->EventId);
        if (pParam->usParamId == 1 && pParam->pParameter != nullptr) {
            const auto *rec = static_cast<const CB_EVENT_PARAM *>(pParam->pParameter);
            usClass = rec->usClass;
            pData = rec->pData;
        }
    } else if (pParam->CmpIdProvider == kPredefinedProvider) {
        // Reverse lookup: event id 0x10005 gives 1002. An id outside the list leaves 0, and the
        // event is dropped below.
        for (RTS_UI16 n : kPredefined)
            if (PredefinedEventId(n) == pParam->EventId)
                usEvent = n;
        bPredefined = usEvent != 0;
    }
    if (usEvent == 0)
        return;
    // The same word goes to each receiver: event 3005 with category 4 becomes 0x0BBD0004.
    const RTS_UI32 ulSpec = CB_EncodeSpec(usEvent, Category(usEvent));
    SysSemEnter(g_cb.hRegLock);
    for (Registration *r = g_cb.pRegs; r != nullptr; r = r->pNext) {
        if (r->usEvent != usEvent && r->usEvent != CB_ALL_EVENTS)
            continue;
        // The filter is signed, so the class is compared as signed too. Class 65535 becomes -1,
        // the value of CB_ANY_CLASS, so no filter can select that class alone.
        const RTS_I16 wanted = bPredefined ? 1 : static_cast<RTS_I16>(usClass);
        if (r->sClassFilter != CB_ANY_CLASS && r->sClassFilter != wanted)
            continue;
        r->pfCallback(ulSpec, usClass, pData);
    }
    SysSemLeave(g_cb.hRegLock);
}

} // namespace tiqcb

namespace {

// Compares addresses and never reads through p, so a stale or foreign handle can be tested. The
// caller holds the registration lock.
bool InList(const Registration *p)
{
    for (const Registration *r = g_cb.pRegs; r != nullptr; r = r->pNext)
        if (r == p)
            return true;
    return false;
}

/* Registers the dispatch callback on one event-manager event; the open handle or invalid. */
RTS_HANDLE Attach(RTS_UI32 ulEventId, CMPID provider)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(ulEventId, provider, &r);
    if (!RtsHandleValid(h))
        return RTS_INVALID_HANDLE;
    r = EventRegisterCallbackFunction(h, Dispatch, 0);
    // ERR_DUPLICATE is success: an earlier registration has already attached Dispatch, which
    // serves all registrations of the event from the list.
    if (r != ERR_OK && r != ERR_DUPLICATE) {
        EventClose(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

/* Withdraws the dispatch callback from an event no registration needs any more. */
void Detach(RTS_HANDLE hEvent, bool bPredefined)
{
    // Withdrawn before the count below, so that the count covers only callbacks of others. A
    // library event is deleted when none are left; a predefined one is only closed.
    EventUnregisterCallbackFunction(hEvent, Dispatch);
    RTS_RESULT r = ERR_OK;
    if (bPredefined || EventRegisteredCallbacks(hEvent, &r) > 0)
        EventClose(hEvent);
    else
        EventDelete(hEvent);
}

/* True when a registration other than the removed one still needs the predefined event. */
bool PredefinedNeeded(RTS_UI16 usEvent)
{
    // Relies on the caller having unlinked the removed registration first; otherwise it would find
    // that one and report the event as needed.
    for (const Registration *r = g_cb.pRegs; r != nullptr; r = r->pNext)
        if (r->usEvent == usEvent || r->usEvent == CB_ALL_EVENTS)
            return true;
    return false;
}

} // namespace

extern "C" {

RTS_HANDLE CB_RegisterCallback(CB_PF_CALLBACK pfCallback, RTS_UI64 ullSpec, RTS_I16 *pResult)
{
    auto result = [pResult](RTS_UI16 code) {
        if (pResult != nullptr)
            *pResult = static_cast<RTS_I16>(code);
    };
    // Example: 0xFFFF00070BBD unpacks to event 3005, second filter word 7 and class filter -1,
    // which is CB_ANY_CLASS.
    const auto usEvent = static_cast<RTS_UI16>(ullSpec);
    const auto sFilter = static_cast<RTS_I16>(ullSpec >> 16);
    const auto sClass = static_cast<RTS_I16>(ullSpec >> 32);
    if (pfCallback == nullptr) {
        result(CB_ERR_DUPLICATE);
        return nullptr;
    }
    // The lock exists from CH_INIT and the pool from CH_INIT3 until CH_EXIT3; outside that span a
    // registration ends here.
    if (g_cb.hRegLock == nullptr || g_cb.hRegPool == nullptr) {
        result(CB_ERR_NO_RECORD);
        return nullptr;
    }
    // The result is not checked: without the task a registration still receives sends, while
    // CB_PostEvent returns CB_ERR_HANDLE.
    if (!g_cb.bTaskRunning && !g_cb.bTasksEnded)
        StartEventTask();
    /* The whole registration under the registration lock: a removal of the same event cannot
       withdraw the dispatch callback between its registration and the link. */
    SysSemEnter(g_cb.hRegLock);
    // All four values must match to count as a duplicate. One function registered for an event
    // with class filters -1 and 1 is accepted twice, and a class 1 event then calls it twice.
    for (const Registration *r = g_cb.pRegs; r != nullptr; r = r->pNext) {
        if (r->pfCallback == pfCallback && r->usEvent == usEvent && r->sFilter == sFilter && r->sClassFilter == sClass) {
            SysSemLeave(g_cb.hRegLock);
            result(CB_ERR_DUPLICATE);
            return nullptr;
        }
    }
    auto *rec = static_cast<Registration *>(MBM_MsgReceive(g_cb.hRegPool, nullptr, nullptr));
    if (rec == nullptr) {
        SysSemLeave(g_cb.hRegLock);
        result(CB_ERR_NO_RECORD);
        return nullptr;
    }
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    if (usEvent == CB_ALL_EVENTS) {
        // The handles are closed at once because Dispatch stays attached to the event; removal
        // opens the events again by id. An event that cannot be attached is skipped without
        // failing the registration. Library events are not attached here, so they arrive only
        // through the Dispatch that registrations for those numbers have attached.
        for (RTS_UI16 n : kPredefined) {
            RTS_HANDLE h = Attach(PredefinedEventId(n), kPredefinedProvider);
            if (h != RTS_INVALID_HANDLE)
                EventClose(h);
        }
    } else {
        const RTS_UI32 predefined = PredefinedEventId(usEvent);
        if (predefined == 0) {
            RTS_RESULT r = ERR_OK;
            EventCreate(usEvent, CB_EVENT_PROVIDER, &r); /* an existing event is fine */
        }
        hEvent = predefined != 0 ? Attach(predefined, kPredefinedProvider) : Attach(usEvent, CB_EVENT_PROVIDER);
        if (hEvent == RTS_INVALID_HANDLE) {
            MBM_MsgRelease(rec);
            SysSemLeave(g_cb.hRegLock);
            result(CB_ERR_EVENT_MGR);
            return nullptr;
        }
    }
    *rec = Registration{g_cb.pRegs, nullptr, pfCallback, usEvent, sFilter, sClass, 0, hEvent};
    // The record is complete before it becomes the head, so the newest registration is called
    // first and has position 1.
    if (g_cb.pRegs != nullptr)
        g_cb.pRegs->pPrev = rec;
    g_cb.pRegs = rec;
    g_cb.ulRegs++;
    SysSemLeave(g_cb.hRegLock);
    result(CB_OK);
    return rec;
}

// Unlinks first and then decides what happens to the event, since the checks below scan the
// remaining list. Called from another thread, it waits for a running Dispatch, so this
// registration is not called any more once it returns.
RTS_UI16 CB_UnregisterCallback(RTS_HANDLE hCallback)
{
    auto *rec = static_cast<Registration *>(hCallback);
    if (rec == nullptr || g_cb.hRegLock == nullptr)
        return CB_ERR_HANDLE;
    SysSemEnter(g_cb.hRegLock);
    /* Only a handle in the list is unlinked: a second call with the same handle changes nothing. */
    if (!InList(rec)) {
        SysSemLeave(g_cb.hRegLock);
        return CB_ERR_HANDLE;
    }
    if (rec->pPrev != nullptr)
        rec->pPrev->pNext = rec->pNext;
    else
        g_cb.pRegs = rec->pNext;
    if (rec->pNext != nullptr)
        rec->pNext->pPrev = rec->pPrev;
    g_cb.ulRegs--;
    if (rec->usEvent == CB_ALL_EVENTS) {
        for (RTS_UI16 n : kPredefined) {
            if (PredefinedNeeded(n))
                continue;
            RTS_RESULT r = ERR_OK;
            // An all-events registration stores no event handle, so each event is opened again
            // just to withdraw Dispatch.
            RTS_HANDLE h = EventOpen(PredefinedEventId(n), kPredefinedProvider, &r);
            if (RtsHandleValid(h))
                Detach(h, true);
        }
    } else {
        /* The dispatch callback stays while any other registration uses the same event. */
        bool bNeeded = false;
        // Relies on equal handles for repeated opens of one event. An all-events registration also
        // keeps a predefined event in use.
        for (const Registration *r = g_cb.pRegs; r != nullptr && !bNeeded; r = r->pNext)
            bNeeded = r->hEvent == rec->hEvent || (IsPredefined(rec->usEvent) && r->usEvent == CB_ALL_EVENTS);
        if (bNeeded)
            EventClose(rec->hEvent);
        else
            Detach(rec->hEvent, IsPredefined(rec->usEvent));
    }
    rec->pNext = rec->pPrev = nullptr;
    MBM_MsgRelease(rec);
    SysSemLeave(g_cb.hRegLock);
    return CB_OK;
}

// Needs neither the event task nor a post record, so it works while the task is stopped. Both
// records are locals, so a receiver must not keep pointers to them.
RTS_UI16 CB_SendEvent(RTS_UI16 usEvent, RTS_UI16 usClass, void *pData)
{
    if (IsPredefined(usEvent))
        return CB_ERR_PREDEFINED;
    CB_EVENT_PARAM rec{usEvent, usClass, 0, pData};
    EVENT_PARAM param{usEvent, CB_EVENT_PROVIDER, 1, 1, &rec, nullptr};
    return EventPostByEvent(usEvent, CB_EVENT_PROVIDER, &param) == ERR_OK ? CB_OK : CB_ERR_SEND;
}

// The answer is the return value: *pResult is CB_OK even for an unknown handle.
RTS_UI8 CB_IsHandleValid(RTS_HANDLE hCallback, RTS_I16 *pResult)
{
    if (pResult != nullptr)
        *pResult = CB_OK;
    if (hCallback == nullptr || g_cb.hRegLock == nullptr)
        return 0;
    SysSemEnter(g_cb.hRegLock);
    const bool bValid = InList(static_cast<Registration *>(hCallback));
    SysSemLeave(g_cb.hRegLock);
    return bValid ? 1 : 0;
}

// Positions count from 1, newest first: after registering A, B and C, position 1 is C and 3 is A.
// They shift with each registration or removal. Position 0 or one past the end gives null.
RTS_HANDLE CB_GetHandleOfCallback(RTS_UI64 ulPosition, RTS_I16 *pResult)
{
    Registration *found = nullptr;
    if (g_cb.hRegLock != nullptr && ulPosition != 0) {
        SysSemEnter(g_cb.hRegLock);
        Registration *r = g_cb.pRegs;
        for (RTS_UI64 i = 1; r != nullptr && i < ulPosition; i++)
            r = r->pNext;
        found = r;
        SysSemLeave(g_cb.hRegLock);
    }
    if (pResult != nullptr)
        *pResult = static_cast<RTS_I16>(found != nullptr ? CB_OK : CB_ERR_DUPLICATE);
    return found;
}

RTS_UI64 CB_GetNumberActiveCallbacks(RTS_UI32)
{
    if (g_cb.hRegLock == nullptr)
        return 0;
    SysSemEnter(g_cb.hRegLock);
    const RTS_UI64 n = g_cb.ulRegs;
    SysSemLeave(g_cb.hRegLock);
    return n;
}

RTS_UI16 CB_GetCallback(RTS_HANDLE hCallback, CB_CALLBACK_INFO *pInfo)
{
    if (hCallback == nullptr || pInfo == nullptr || g_cb.hRegLock == nullptr)
        return CB_ERR_HANDLE;
    auto *rec = static_cast<Registration *>(hCallback);
    SysSemEnter(g_cb.hRegLock);
    const bool bValid = InList(rec);
    // Copied under the same lock hold as the check, so the record cannot be released in between.
    // An any-class filter is reported as 0xFFFF.
    if (bValid)
        *pInfo = CB_CALLBACK_INFO{rec->pfCallback, rec->usEvent, static_cast<RTS_UI16>(rec->sFilter),
                                  static_cast<RTS_UI16>(rec->sClassFilter)};
    SysSemLeave(g_cb.hRegLock);
    return bValid ? CB_OK : CB_ERR_HANDLE;
}

} // extern "C"
