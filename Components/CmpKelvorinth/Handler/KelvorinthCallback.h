// Callback objects through which a handler reports to its user (state changes, list values, service
// replies, scan results, application states) and asks for certificate decisions and credentials.
// The handler never owns one: whoever creates a callback object deletes it.
#pragma once

#include "RtsTypes.h"

class CKelvorinth;

/* Reasons of Notify. */
#define KELV_NOTIFY_STATE 0u
#define KELV_NOTIFY_UPDATE_READY 1u
#define KELV_NOTIFY_DATA_CHANGE 2u
#define KELV_NOTIFY_ASYNC_REPLY 3u
#define KELV_NOTIFY_SCAN 4u
#define KELV_NOTIFY_PERIODIC 5u
#define KELV_NOTIFY_REACTIVATE_FAILED 6u

/* Answer of a data-change receiver that keeps the reference copies (the same changes come again). */
#define KELV_RESULT_KEEP_COMPARE_VALUES 56
/* Answer of the default credential requests: give up. */
#define KELV_RESULT_NO_CREDENTIALS 58

class CKelvorinthCallback {
public:
    explicit CKelvorinthCallback(RTS_HANDLE hEvent);
    CKelvorinthCallback(RTS_HANDLE hEvent, RTS_UI32 bOwnEvent);
    virtual ~CKelvorinthCallback();

    CKelvorinthCallback(const CKelvorinthCallback &) = delete;
    CKelvorinthCallback &operator=(const CKelvorinthCallback &) = delete;

    /* Sets the event (when there is one) and answers 1; 0 without an event. */
    virtual RTS_INTPTR Notify(CKelvorinth *pKelvorinth, RTS_UI64 ulReason, RTS_UINTPTR ulData);
    /* Answers the code unchanged: the standard verdict stands. */
    virtual RTS_INTPTR Query(CKelvorinth *pKelvorinth, RTS_UI8 *pbyData, RTS_UI32 ulLength, RTS_UI32 ulCode);
    virtual RTS_INTPTR RequestCredentials(CKelvorinth *pKelvorinth, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                          char *pszPassword, RTS_UI64 ulPasswordSize);
    virtual RTS_INTPTR RequestNewUser(CKelvorinth *pKelvorinth, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                                      RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags);

    RTS_HANDLE m_hEvent;
    RTS_UI32 m_bOwnEvent;

protected:
    bool HasEvent() const { return m_hEvent != nullptr && m_hEvent != RTS_INVALID_HANDLE; }
};

/* The plain function that receives list notifications: (handler, data word, user data). */
typedef RTS_INTPTR (*PF_KELV_VARLIST_CALLBACK)(CKelvorinth *pKelvorinth, RTS_UINTPTR ulData, void *pUserData);

/* Forwards the list notifications (reasons 1, 2 and 6) to one plain function with user data. */
class CKelvorinthVarListCallback : public CKelvorinthCallback {
public:
    CKelvorinthVarListCallback(PF_KELV_VARLIST_CALLBACK pfnVarListCallback, void *pUserData);
    ~CKelvorinthVarListCallback() override;

    RTS_INTPTR Notify(CKelvorinth *pKelvorinth, RTS_UI64 ulReason, RTS_UINTPTR ulData) override;

    PF_KELV_VARLIST_CALLBACK m_pfnVarListCallback;
    void *m_pUserData;
};
