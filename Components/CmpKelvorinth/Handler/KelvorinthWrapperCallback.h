// The adapter that carries plain C callback functions (with or without user data) into a handler's
// callback interface; every handler made through the C interface owns one.
#pragma once

#include "KelvorinthCallback.h"

/* Function types of the C interface; the first argument is the handler's handle. */
typedef void (*PF_KELV_PLC_FOUND)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData);
// The adapter passes the address of the data as ulValue1, its length as ulValue2 and the query
// code as lDefault. The function's result goes back to the handler unchanged.
typedef RTS_INTPTR (*PF_KELV_QUERY)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2,
                                    RTS_INTPTR lDefault);
typedef void (*PF_KELV_STATE_CHANGED)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData);
// For both scan forms ulData is the address of a report that starts with PlcScanReportHead, or 0.
typedef void (*PF_KELV_PLC_FOUND2)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData, void *pUserData);
typedef RTS_INTPTR (*PF_KELV_QUERY2)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2,
                                     RTS_INTPTR lDefault, void *pUserData);
// The sizes are those of the two buffers the function may fill. The adapter checks neither the
// buffers nor the result, so the function must keep to the sizes itself.
typedef RTS_INTPTR (*PF_KELV_REQUEST_CREDENTIALS)(RTS_HANDLE hKelvorinth, RTS_UI32 ulKind, char *pszUser,
                                                  RTS_UI64 ulUserSize, char *pszPassword, RTS_UI64 ulPasswordSize,
                                                  void *pUserData);
typedef RTS_INTPTR (*PF_KELV_REQUEST_NEW_USER)(RTS_HANDLE hKelvorinth, char *pszUser, RTS_UI64 ulUserSize,
                                               char *pszPassword, RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags,
                                               void *pUserData);
typedef void (*PF_KELV_STATE_CHANGED2)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData, void *pUserData);
typedef void (*PF_KELV_PERIODIC)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData, void *pUserData);

/* The head of a scan report: its result and the completion flag of the last report. */
typedef struct tagPlcScanReportHead {
    // Notify lays this struct over the start of the report, so the order and width of both members
    // must match the report's own.
    RTS_I64 lResult;
    // Zero keeps the scan marked as running; any other value ends it.
    RTS_UI32 bComplete;
} PlcScanReportHead;

// The adapter borrows the functions and user data pointers: it never frees user data, so that must
// stay valid for as long as its function is registered.
class CKELVORINTHWrapperCallback : public CKelvorinthCallback {
public:
    CKELVORINTHWrapperCallback();
    ~CKELVORINTHWrapperCallback() override;

    RTS_INTPTR Notify(CKelvorinth *pKelvorinth, RTS_UI64 ulReason, RTS_UINTPTR ulData) override;
    RTS_INTPTR Query(CKelvorinth *pKelvorinth, RTS_UI8 *pbyData, RTS_UI32 ulLength, RTS_UI32 ulCode) override;
    RTS_INTPTR RequestCredentials(CKelvorinth *pKelvorinth, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                  char *pszPassword, RTS_UI64 ulPasswordSize) override;
    RTS_INTPTR RequestNewUser(CKelvorinth *pKelvorinth, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                              RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags) override;

    RTS_INTPTR SetScanCallback(PF_KELV_PLC_FOUND pf);
    RTS_INTPTR SetScanCallback2(PF_KELV_PLC_FOUND2 pf, void *pUserData);
    RTS_INTPTR SetCallbacks(PF_KELV_STATE_CHANGED pfState, PF_KELV_QUERY pfQuery);
    RTS_INTPTR SetCallbacks2(PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData, PF_KELV_QUERY2 pfQuery,
                             void *pQueryUserData);
    RTS_INTPTR SetCallbacks3(PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData, PF_KELV_QUERY2 pfQuery,
                             void *pQueryUserData, PF_KELV_REQUEST_CREDENTIALS pfCredentials,
                             void *pCredentialsUserData);
    RTS_INTPTR SetCallbacks4(PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData, PF_KELV_QUERY2 pfQuery,
                             void *pQueryUserData, PF_KELV_REQUEST_CREDENTIALS pfCredentials,
                             void *pCredentialsUserData, PF_KELV_REQUEST_NEW_USER pfNewUser, void *pNewUserUserData);
    RTS_INTPTR SetPeriodicCallback(PF_KELV_PERIODIC pf, void *pUserData);
    RTS_INTPTR SetEvent(RTS_HANDLE hEvent);
    // The load is relaxed: it gives a whole value but orders no other memory, so a 0 here does not
    // by itself make a report's data visible to the reading thread.
    RTS_UI32 IsScanRunning() const { return __atomic_load_n(&m_bScanRunning, __ATOMIC_RELAXED); }

    // The function slots; null means not registered. The constructor clears them all, and
    // AnyFunction has to know each of them.
    PF_KELV_PLC_FOUND m_pfPlcFound;
    PF_KELV_QUERY m_pfQuery;
    PF_KELV_STATE_CHANGED m_pfStateChanged;
    PF_KELV_PLC_FOUND2 m_pfPlcFound2;
    PF_KELV_QUERY2 m_pfQuery2;
    PF_KELV_REQUEST_CREDENTIALS m_pfRequestCredentials;
    PF_KELV_REQUEST_NEW_USER m_pfRequestNewUser;
    PF_KELV_STATE_CHANGED2 m_pfStateChanged2;
    PF_KELV_PERIODIC m_pfPeriodic;
    // Holds 1 from the registration of a scan function until a report that is complete. After
    // construction it is accessed only through the __atomic built-ins, because volatile alone
    // makes no access atomic.
    volatile RTS_UI32 m_bScanRunning;
    // The user data of m_pfPlcFound2 only; the plain form gets none. The state and query pointers
    // below follow the same pattern.
    void *m_pPlcFoundUserData;
    void *m_pStateChangedUserData;
    void *m_pQueryUserData;
    void *m_pRequestCredentialsUserData;
    void *m_pRequestNewUserUserData;
    void *m_pPeriodicUserData;

private:
    bool AnyFunction() const;
};
