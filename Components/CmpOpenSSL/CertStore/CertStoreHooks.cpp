// The certificate store's share of the component's hooks: lists at start-up, handle pools, the
// library verification store and the store's events, the daily validity schedule, the device's
// reset-to-origin requests and the recheck request, and the clean-up in reverse order.
#include "CertStoreInternal.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTime.h"
#include "ComponentFrame.h"

#include <openssl/err.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

namespace {

// Ties the certificate store to the component's life cycle. X509CertStoreHook receives the hook
// calls and sets up or tears down the lists, the handle pool, the verification store and the
// events held in s_events, which the small accessors hand to the rest of the store. The
// communication cycle runs the validity check once s_lastCheckMs is more than a day old, and the
// recheck event merely moves that stamp back. A reset to origin arrives as two device events, a
// query that only answers and an execution that empties the store through its ordinary removal
// functions.
constexpr RTS_UI32 kDayMs = 86400000u;
constexpr RTS_UI32 kEvtResetOrigin = 0x10002u;       /* device: execute the reset */
constexpr RTS_UI32 kEvtResetOriginConfig = 0x10004u; /* device: which items take part */
constexpr CMPID kRecheckProvider = 2;
constexpr RTS_UI32 kEvtRecheck = 0x1000Au;
constexpr const char *kDeleteRight = "Device.X509.DeleteCertificate";
constexpr RTS_UI32 kRightDelete = 2;

using PfHasUserAccessRights = RTS_RESULT (*)(const char *pszObject, RTS_UI64 hUser, RTS_UI32 ulRights);

// The first three events are created here and must be deleted; the last two belong to the device
// and are only opened and closed.
struct StoreEvents {
    RTS_HANDLE hChanged = RTS_INVALID_HANDLE;
    RTS_HANDLE hValidity = RTS_INVALID_HANDLE;
    RTS_HANDLE hNotValid = RTS_INVALID_HANDLE;
    RTS_HANDLE hResetOrigin = RTS_INVALID_HANDLE;
    RTS_HANDLE hResetOriginConfig = RTS_INVALID_HANDLE;
};
StoreEvents s_events;
X509_STORE *s_pVerifyStore = nullptr;
// Atomic because the recheck callback may write it while the communication cycle reads it.
std::atomic<RTS_UI32> s_lastCheckMs{0};

RTS_HANDLE Create(RTS_UI32 id)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventCreate(id, CMPID_CmpOpenSSL, &r);
    return RtsHandleValid(h) ? h : RTS_INVALID_HANDLE;
}

// Takes the handle by reference and invalidates it, so a second call does nothing.
void Delete(RTS_HANDLE &h)
{
    if (RtsHandleValid(h))
        EventDelete(h);
    h = RTS_INVALID_HANDLE;
}

// Returns the invalid handle when the provider's event does not exist; UnregisterAndClose then
// skips it.
RTS_HANDLE OpenAndRegister(RTS_UI32 id, CMPID provider, PF_EVENT_CALLBACK_FUNCTION pf)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(id, provider, &r);
    if (!RtsHandleValid(h))
        return RTS_INVALID_HANDLE;
    EventRegisterCallbackFunction(h, pf, 0);
    return h;
}

void UnregisterAndClose(RTS_HANDLE &h, PF_EVENT_CALLBACK_FUNCTION pf)
{
    if (RtsHandleValid(h)) {
        EventUnregisterCallbackFunction(h, pf);
        EventClose(h);
    }
    h = RTS_INVALID_HANDLE;
}

/* True when the user management exists and refuses the user the deletion of certificates. */
bool DeleteRefused(RTS_UI64 hUser)
{
    // Looked up at each call because the import is optional. The cast must match the real
    // signature of the function.
    auto pf = reinterpret_cast<PfHasUserAccessRights>(CmpOpenSSLGetOptionalImport("UserMgrHasUserAccessRights"));
    return pf != nullptr && pf(kDeleteRight, hUser, kRightDelete) != ERR_OK;
}

/* Removes the certificates of a level one by one, own certificates with their private keys, until
   the level yields none or a removal fails (that certificate stays listed). */
void EmptyLevel(RTS_HANDLE hStore, X509TrustLevel level, bool *pbFailed)
{
    RTS_RESULT r = ERR_OK;
    // Fetches the first certificate each time: the one just removed is gone from the list, so the
    // next one has moved to the front.
    for (RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &r); h != RTS_INVALID_HANDLE;
         h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &r)) {
        // Each successful removal also posts the changed event. The last argument asks for the
        // private key, which DeleteCert honours for the own level only.
        r = X509CertStoreRemoveCert(hStore, RTS_INVALID_HANDLE, h, 1);
        X509CertClose(h);
        // Going on after a failure would fetch the same certificate again and never end. The
        // handle is already closed at this point.
        if (r != ERR_OK) {
            *pbFailed = true;
            return;
        }
    }
}

void ResetOrigin(X509ResetOriginExecute *p)
{
    // An excluded item is left alone and not reported as failed.
    if ((p->ulExcludedItems & X509_RESET_ORIGIN_ITEM) != 0)
        return;
    if (DeleteRefused(p->hUser)) {
        p->ulFailedItems |= X509_RESET_ORIGIN_ITEM;
        return;
    }
    bool failed = false;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    if (hStore == RTS_INVALID_HANDLE) {
        failed = true;
    } else {
        // The levels are taken by counting up. GetCert yields nothing for a value outside the
        // listed levels, so such a step ends at once.
        for (X509TrustLevel level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_CHAIN; level++)
            EmptyLevel(hStore, level, &failed);
        {
            // Locked only after EmptyLevel is done, because the removals take this same
            // non-recursive lock themselves. The scope ends before the directory is deleted.
            std::unique_lock<std::shared_mutex> guard(X509CertStoreListLock());
            STACK_OF(X509_CRL) *crls = X509CertStoreCrlList();
            // Popping hands over the list's reference, which is freed here. A null list counts as
            // -1 and skips the loop.
            while (sk_X509_CRL_num(crls) > 0)
                X509_CRL_free(sk_X509_CRL_pop(crls));
        }
        SysDirDelete2(X509_DIR_TRUSTED_CRL, 1, 0);
        X509CertStoreClose(hStore);
    }
    // The import and export directories are cleared even when the store could not be opened.
    SysDirDelete2(X509_DIR_IMPORT, 1, 0);
    SysDirDelete2(X509_DIR_EXPORT, 1, 0);
    if (failed)
        p->ulFailedItems |= X509_RESET_ORIGIN_ITEM;
}

void HookPreInit3()
{
    // Makes the first communication cycle run a validity check instead of waiting a day.
    X509CertStoreScheduleValidityCheck();
    // On failure the component goes into the error state and no events are created, so
    // X509CertStorePostChanged later finds an invalid handle and does nothing.
    if (X509CertHandlesCreate() != ERR_OK || X509CertStoreInitRegistrations() != ERR_OK) {
        CmpOpenSSLSetState(CMPOPENSSL_STATE_ERROR);
        return;
    }
    s_pVerifyStore = X509_STORE_new();
    if (s_pVerifyStore == nullptr) {
        CmpOpenSSLSetState(CMPOPENSSL_STATE_ERROR);
        return;
    }
    X509_STORE_set_verify_cb(s_pVerifyStore, X509CertStoreVerifyCallback);
    s_events.hChanged = Create(X509CERTSTORE_EVT_CHANGED);
    s_events.hValidity = Create(X509CERTSTORE_EVT_VALIDITY);
    s_events.hNotValid = Create(X509CERTSTORE_EVT_NOT_VALID);
}

void HookInit3()
{
    s_events.hResetOrigin = OpenAndRegister(kEvtResetOrigin, CMPID_CmpDevice, X509CertStoreOnResetOrigin);
    // Both device events share one callback, which tells them apart by the event id.
    s_events.hResetOriginConfig = OpenAndRegister(kEvtResetOriginConfig, CMPID_CmpDevice, X509CertStoreOnResetOrigin);
    X509CertStoreRecheckRegister();
}

void HookExit3()
{
    // The callbacks are withdrawn first, so that no reset or recheck reaches the store while its
    // handles are being released.
    UnregisterAndClose(s_events.hResetOrigin, X509CertStoreOnResetOrigin);
    UnregisterAndClose(s_events.hResetOriginConfig, X509CertStoreOnResetOrigin);
    X509CertStoreRecheckUnregister();
    X509CertHandlesRelease();
    X509_STORE_free(s_pVerifyStore);
    // Cleared so that X509CertStoreVerifyStore returns null instead of a freed store.
    s_pVerifyStore = nullptr;
}

void HookExit2()
{
    X509CertStoreExitRegistrations();
    Delete(s_events.hChanged);
    Delete(s_events.hValidity);
    Delete(s_events.hNotValid);
}

/* The lists live from CH_INIT2 to CH_EXIT3. */
void HookLists(RTS_UI32 ulHook)
{
    if (ulHook == CH_INIT2)
        X509CertStoreListsCreate();
    else if (ulHook == CH_EXIT3)
        X509CertStoreListsRelease();
}

} // namespace

void X509CertStorePostChanged(X509TrustLevel level)
{
    if (!RtsHandleValid(s_events.hChanged))
        return;
    RTS_UI64 slot = 0;
    // Copies the level to the start of a zeroed eight-byte slot, so a receiver reading it at that
    // address gets it whatever the byte order, and the remaining bytes are defined.
    memcpy(&slot, &level, sizeof(level));
    EventPost2(s_events.hChanged, 1, 1, &slot);
}

X509_STORE *X509CertStoreVerifyStore()
{
    return s_pVerifyStore;
}

void X509CertStoreScheduleValidityCheck()
{
    // One millisecond more than a day back, because the cycle tests for strictly greater. At 1000
    // ms the subtraction wraps to 4208568295; at 1010 ms the difference is 86400011, above
    // 86400000, so the check runs.
    s_lastCheckMs = SysTimeGetMs() - (kDayMs + 1);
}

RTS_HANDLE X509CertStoreEventHandle(RTS_UI32 ulEvent)
{
    const RTS_HANDLE h = ulEvent == X509CERTSTORE_EVT_CHANGED    ? s_events.hChanged
                         : ulEvent == X509CERTSTORE_EVT_VALIDITY ? s_events.hValidity
                         : ulEvent == X509CERTSTORE_EVT_NOT_VALID ? s_events.hNotValid
                                                                  : RTS_INVALID_HANDLE;
    // An unknown id and an event that was not created both give the invalid handle.
    return RtsHandleValid(h) ? h : RTS_INVALID_HANDLE;
}

RTS_RESULT X509CertStoreHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_PRE_INIT3:
        HookPreInit3();
        break;
    case CH_INIT3:
        HookInit3();
        break;
    case CH_COMM_CYCLE: {
        const RTS_UI32 now = SysTimeGetMs();
        if (now - s_lastCheckMs.load() > kDayMs) { /* unsigned: right across the counter's wrap */
            // Stamped before the check runs, so a recheck request that arrives during the check
            // moves the stamp back and takes effect in the next cycle.
            s_lastCheckMs = now;
            X509CertStoreCheckValidity();
        }
        break;
    }
    case CH_EXIT3:
        HookExit3();
        break;
    case CH_EXIT2:
        HookExit2();
        break;
    default:
        break;
    }
    // Runs after the switch, so at CH_EXIT3 the callbacks and handles are gone before the lists
    // are released.
    HookLists(ulHook);
    return ERR_OK;
}

extern "C" void X509CertStoreOnResetOrigin(EVENT_PARAM *pEventParam)
{
    if (pEventParam == nullptr || pEventParam->CmpIdProvider != CMPID_CmpDevice || pEventParam->pParameter == nullptr)
        return;
    if (pEventParam->EventId == kEvtResetOriginConfig) {
        auto *q = static_cast<X509ResetOriginQuery *>(pEventParam->pParameter);
        // Only adds its own bit, so the bits already set in the query stay.
        q->ulItems |= X509_RESET_ORIGIN_ITEM;
        if (DeleteRefused(q->hUser))
            q->ulRefusedItems |= X509_RESET_ORIGIN_ITEM;
    } else if (pEventParam->EventId == kEvtResetOrigin) {
        ResetOrigin(static_cast<X509ResetOriginExecute *>(pEventParam->pParameter));
    }
}

extern "C" void X509CertStoreOnRecheckEvent(EVENT_PARAM *pEventParam)
{
    // Only schedules; the check itself runs in the next communication cycle and not inside the
    // event callback.
    if (pEventParam != nullptr && pEventParam->EventId == kEvtRecheck && pEventParam->CmpIdProvider == kRecheckProvider)
        X509CertStoreScheduleValidityCheck();
}
