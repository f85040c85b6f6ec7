// The C callback adapter: dispatch of the handler's notifications and questions to the registered
// C functions, or to the held event while none is registered.
#include "KelvorinthWrapperCallback.h"
#include "SysEvent.h"

// Routes what a handler reports or asks to C functions kept in one slot per kind, with the
// caller's user data beside the slot. The Set methods fill the slots; Notify, Query and the two
// Request methods read them and pass the handler's pointer on as the handle. Where a plain form
// and a form with user data are both set, the plain one is called. While no slot at all is filled,
// notifications go to the base class instead. The scan flag is shared state: the scan setters
// raise it, and Notify keeps it in step with the reports.
CKELVORINTHWrapperCallback::CKELVORINTHWrapperCallback()
    : CKelvorinthCallback(nullptr, 1), m_pfPlcFound(nullptr), m_pfQuery(nullptr), m_pfStateChanged(nullptr),
      m_pfPlcFound2(nullptr), m_pfQuery2(nullptr), m_pfRequestCredentials(nullptr), m_pfRequestNewUser(nullptr),
      m_pfStateChanged2(nullptr), m_pfPeriodic(nullptr), m_bScanRunning(0), m_pPlcFoundUserData(nullptr),
      m_pStateChangedUserData(nullptr), m_pQueryUserData(nullptr), m_pRequestCredentialsUserData(nullptr),
      m_pRequestNewUserUserData(nullptr), m_pPeriodicUserData(nullptr)
{
}

CKELVORINTHWrapperCallback::~CKELVORINTHWrapperCallback() = default;

bool CKELVORINTHWrapperCallback::AnyFunction() const
{
    // Each function slot has to be listed here. One that is left out would, when registered alone,
    // never be called by Notify, because the notification would go to the base class.
    return m_pfPlcFound != nullptr || m_pfQuery != nullptr || m_pfStateChanged != nullptr || m_pfPlcFound2 != nullptr ||
           m_pfQuery2 != nullptr || m_pfRequestCredentials != nullptr || m_pfRequestNewUser != nullptr ||
           m_pfStateChanged2 != nullptr || m_pfPeriodic != nullptr;
}

RTS_INTPTR CKELVORINTHWrapperCallback::Notify(CKelvorinth *pKelvorinth, RTS_UI64 ulReason, RTS_UINTPTR ulData)
{
    // The base class is used only while no slot is filled. One registered function of whatever
    // kind, even a query function, ends that for all reasons. The base's answer is dropped, so the
    // result is 0 either way.
    if (!AnyFunction()) {
        CKelvorinthCallback::Notify(pKelvorinth, ulReason, ulData);
        return 0;
    }
    if (pKelvorinth == nullptr)
        return 0;
    RTS_HANDLE h = pKelvorinth;
    switch (ulReason) {
    case KELV_NOTIFY_SCAN: {
        const auto *pHead = reinterpret_cast<const PlcScanReportHead *>(ulData);
        // The flag is updated before the function is called, so a function that receives the last
        // report already sees the scan as ended. A null report also counts as ended. For example,
        // bComplete 0 stores 1, and bComplete 1 stores 0.
        __atomic_store_n(&m_bScanRunning, (pHead != nullptr && pHead->bComplete == 0) ? 1u : 0u, __ATOMIC_RELAXED);
        if (m_pfPlcFound != nullptr)
            m_pfPlcFound(h, ulData);
        else if (m_pfPlcFound2 != nullptr)
            m_pfPlcFound2(h, ulData, m_pPlcFoundUserData);
        break;
    }
    case KELV_NOTIFY_PERIODIC:
        if (m_pfPeriodic != nullptr)
            m_pfPeriodic(h, ulData, m_pPeriodicUserData);
        break;
    case KELV_NOTIFY_STATE:
        if (m_pfStateChanged != nullptr)
            m_pfStateChanged(h, ulData);
        else if (m_pfStateChanged2 != nullptr)
            m_pfStateChanged2(h, ulData, m_pStateChangedUserData);
        break;
    // Other reasons are dropped here without reaching the base class, since at least one function
    // is registered.
    default:
        break;
    }
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::Query(CKelvorinth *pKelvorinth, RTS_UI8 *pbyData, RTS_UI32 ulLength,
                                             RTS_UI32 ulCode)
{
    // Without a function the code itself is the answer, which is why it is also handed to the
    // function as its default.
    if (pKelvorinth == nullptr || (m_pfQuery == nullptr && m_pfQuery2 == nullptr))
        return ulCode;
    if (m_pfQuery != nullptr)
        return m_pfQuery(pKelvorinth, reinterpret_cast<RTS_UINTPTR>(pbyData), ulLength, ulCode);
    return m_pfQuery2(pKelvorinth, reinterpret_cast<RTS_UINTPTR>(pbyData), ulLength, ulCode, m_pQueryUserData);
}

RTS_INTPTR CKELVORINTHWrapperCallback::RequestCredentials(CKelvorinth *pKelvorinth, RTS_UI32 ulKind, char *pszUser,
                                                          RTS_UI64 ulUserSize, char *pszPassword,
                                                          RTS_UI64 ulPasswordSize)
{
    // Nobody to ask: the two text buffers stay untouched, so the caller must go by the result and
    // not by their content.
    if (pKelvorinth == nullptr || m_pfRequestCredentials == nullptr)
        return KELV_RESULT_NO_CREDENTIALS;
    return m_pfRequestCredentials(pKelvorinth, ulKind, pszUser, ulUserSize, pszPassword, ulPasswordSize,
                                  m_pRequestCredentialsUserData);
}

RTS_INTPTR CKELVORINTHWrapperCallback::RequestNewUser(CKelvorinth *pKelvorinth, char *pszUser, RTS_UI64 ulUserSize,
                                                      char *pszPassword, RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags)
{
    // As for credentials, neither the buffers nor the flags are written when no function is set.
    if (pKelvorinth == nullptr || m_pfRequestNewUser == nullptr)
        return KELV_RESULT_NO_CREDENTIALS;
    return m_pfRequestNewUser(pKelvorinth, pszUser, ulUserSize, pszPassword, ulPasswordSize, pulFlags,
                              m_pRequestNewUserUserData);
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetScanCallback(PF_KELV_PLC_FOUND pf)
{
    m_pfPlcFound = pf;
    // Registering a function already counts as a running scan, before the first report has come
    // in. Passing null takes the function away and lowers the flag again.
    __atomic_store_n(&m_bScanRunning, pf != nullptr ? 1u : 0u, __ATOMIC_RELAXED);
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetScanCallback2(PF_KELV_PLC_FOUND2 pf, void *pUserData)
{
    m_pfPlcFound2 = pf;
    m_pPlcFoundUserData = pUserData;
    // Both scan setters share this one flag, so a scan started through either form shows as
    // running to the other.
    __atomic_store_n(&m_bScanRunning, pf != nullptr ? 1u : 0u, __ATOMIC_RELAXED);
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetCallbacks(PF_KELV_STATE_CHANGED pfState, PF_KELV_QUERY pfQuery)
{
    // Null clears a slot. As long as these plain slots are filled, they go before the ones
    // SetCallbacks2 fills.
    m_pfStateChanged = pfState;
    m_pfQuery = pfQuery;
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetCallbacks2(PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                                     PF_KELV_QUERY2 pfQuery, void *pQueryUserData)
{
    // The plain slots of SetCallbacks are left as they are, so a function set there still goes
    // first.
    m_pfStateChanged2 = pfState;
    m_pStateChangedUserData = pStateUserData;
    m_pfQuery2 = pfQuery;
    m_pQueryUserData = pQueryUserData;
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetCallbacks3(PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                                     PF_KELV_QUERY2 pfQuery, void *pQueryUserData,
                                                     PF_KELV_REQUEST_CREDENTIALS pfCredentials,
                                                     void *pCredentialsUserData)
{
    // Each larger setter builds on the smaller one and overwrites its slots too: a null state or
    // query function passed here removes the earlier one.
    SetCallbacks2(pfState, pStateUserData, pfQuery, pQueryUserData);
    m_pfRequestCredentials = pfCredentials;
    m_pRequestCredentialsUserData = pCredentialsUserData;
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetCallbacks4(PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                                     PF_KELV_QUERY2 pfQuery, void *pQueryUserData,
                                                     PF_KELV_REQUEST_CREDENTIALS pfCredentials,
                                                     void *pCredentialsUserData, PF_KELV_REQUEST_NEW_USER pfNewUser,
                                                     void *pNewUserUserData)
{
    SetCallbacks3(pfState, pStateUserData, pfQuery, pQueryUserData, pfCredentials, pCredentialsUserData);
    m_pfRequestNewUser = pfNewUser;
    m_pRequestNewUserUserData = pNewUserUserData;
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetPeriodicCallback(PF_KELV_PERIODIC pf, void *pUserData)
{
    // There is one form only, always with user data. Registering it alone is enough to stop
    // notifications from going to the base class.
    m_pfPeriodic = pf;
    m_pPeriodicUserData = pUserData;
    return 0;
}

RTS_INTPTR CKELVORINTHWrapperCallback::SetEvent(RTS_HANDLE hEvent)
{
    if (m_bOwnEvent != 0 && HasEvent())
        SysEventDelete(m_hEvent);
    m_hEvent = hEvent;
    return 0;
}
