// Default behaviour of the handler's callback objects: an event set on every notification, the
// standard verdict for certificate questions and no credentials.
#include "KelvorinthCallback.h"
#include "SysEvent.h"

// Takes ownership of the event: the destructor deletes it.
CKelvorinthCallback::CKelvorinthCallback(RTS_HANDLE hEvent) : m_hEvent(hEvent), m_bOwnEvent(1) {}

// With bOwnEvent 0 the event is only borrowed and outlives this object.
CKelvorinthCallback::CKelvorinthCallback(RTS_HANDLE hEvent, RTS_UI32 bOwnEvent) : m_hEvent(hEvent), m_bOwnEvent(bOwnEvent) {}

CKelvorinthCallback::~CKelvorinthCallback()
{
    if (m_bOwnEvent != 0 && HasEvent())
        SysEventDelete(m_hEvent);
    m_hEvent = nullptr;
}

// Reason and data are dropped, so whoever waits on the event learns only that something happened.
RTS_INTPTR CKelvorinthCallback::Notify(CKelvorinth *, RTS_UI64, RTS_UINTPTR)
{
    if (!HasEvent())
        return 0;
    SysEventSet(m_hEvent);
    return 1;
}

RTS_INTPTR CKelvorinthCallback::Query(CKelvorinth *, RTS_UI8 *, RTS_UI32, RTS_UI32 ulCode) { return ulCode; }

// The buffers are left untouched; only the result tells that there are no credentials.
RTS_INTPTR CKelvorinthCallback::RequestCredentials(CKelvorinth *, RTS_UI32, char *, RTS_UI64, char *, RTS_UI64)
{
    return KELV_RESULT_NO_CREDENTIALS;
}

RTS_INTPTR CKelvorinthCallback::RequestNewUser(CKelvorinth *, char *, RTS_UI64, char *, RTS_UI64, RTS_UI32 *)
{
    return KELV_RESULT_NO_CREDENTIALS;
}

// The base gets no event and no ownership, so its destructor has nothing to delete.
CKelvorinthVarListCallback::CKelvorinthVarListCallback(PF_KELV_VARLIST_CALLBACK pfnVarListCallback, void *pUserData)
    : CKelvorinthCallback(nullptr, 0), m_pfnVarListCallback(pfnVarListCallback), m_pUserData(pUserData)
{
}

CKelvorinthVarListCallback::~CKelvorinthVarListCallback() = default;

RTS_INTPTR CKelvorinthVarListCallback::Notify(CKelvorinth *pKelvorinth, RTS_UI64 ulReason, RTS_UINTPTR ulData)
{
    if (m_pfnVarListCallback == nullptr || pKelvorinth == nullptr)
        return 0;
    // Other reasons, such as 5, answer 0 without reaching the function.
    if (ulReason != KELV_NOTIFY_UPDATE_READY && ulReason != KELV_NOTIFY_DATA_CHANGE &&
        ulReason != KELV_NOTIFY_REACTIVATE_FAILED)
        return 0;
    // The reason is not passed on, so the function cannot tell 1, 2 and 6 apart by its arguments;
    // its answer goes back unchanged, for instance 56 to keep the reference copies.
    return m_pfnVarListCallback(pKelvorinth, ulData, m_pUserData);
}
