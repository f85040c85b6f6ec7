// The C interface of the application-state watch: the caller's function rides on the handler's
// adapter, which the handler then notifies at every change of the controller's applications.
#include "KelvorinthCApi.h"
#include "EasyKelvorinth.h"
#include "KelvorinthWrapperCallback.h"

extern "C" {

RTS_INTPTR KelvorinthSetPeriodicCallback(RTS_HANDLE hKelvorinth, RTS_UI64 ulInterval, PF_KELV_PERIODIC pf,
                                         void *pUserData)
{
    if (hKelvorinth == nullptr)
        return 1;
    if (pf == nullptr)
        return RESULT_INVALID_PARAMETER;
    auto *p = static_cast<CEasyKelvorinth *>(hKelvorinth);
    auto *pAdapter = static_cast<CKELVORINTHWrapperCallback *>(p->m_pWrapperCallback);
    if (pAdapter != nullptr)
        pAdapter->SetPeriodicCallback(pf, pUserData);
    return p->SetPeriodicCallback(ulInterval, pAdapter);
}

RTS_INTPTR KelvorinthClearPeriodicCallback(RTS_HANDLE hKelvorinth)
{
    if (hKelvorinth == nullptr)
        return 1;
    auto *p = static_cast<CEasyKelvorinth *>(hKelvorinth);
    /* The handler first: once it has let go (under its online access) no check is notifying,
       so the adapter's function can go without racing a call of it. */
    RTS_INTPTR r = p->ClearPeriodicCallback();
    auto *pAdapter = static_cast<CKELVORINTHWrapperCallback *>(p->m_pWrapperCallback);
    if (pAdapter != nullptr)
        pAdapter->SetPeriodicCallback(nullptr, nullptr);
    return r;
}

} // extern "C"
