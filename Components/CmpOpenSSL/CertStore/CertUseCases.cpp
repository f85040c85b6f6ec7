// Use cases: components describe the own certificate they need once (one registration per
// component), and ask the store for the best own certificate that fits whenever they need one. Once
// a day every use case is reported with how long valid certificates cover it; a use case whose
// certificates are all not valid now is reported when it is looked up.
#include "CertStoreInternal.h"
#include "CertInfoInternal.h"
#include "CM.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace {

constexpr RTS_UI32 kInitialRegistrations = 8;
constexpr RTS_UI64 kDayMs = 86400000u;

RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
// Recursive, because a caller that holds it through X509CertStoreLockRegistrations goes on to call
// functions here that take it again.
std::recursive_mutex s_lock;
X509Registration *s_pFirst = nullptr; /* registration order; unregistered records wait here for their job */
RTS_UI32 s_nextId = 0;

bool PoolValid()
{
    return s_hPool != RTS_INVALID_HANDLE && s_hPool != nullptr;
}

void Set(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

/* A record of the list that is still registered; under the lock. */
bool IsListed(const X509Registration *pReg)
{
    // Only addresses are compared until a record of the list matches, so a handle whose record has
    // been freed is not dereferenced.
    for (X509Registration *p = s_pFirst; p != nullptr; p = p->pNext)
        if (p == pReg)
            return p->ulUnregistered == 0;
    return false;
}

// Walks the links rather than the records, so the first record needs no case of its own. A record
// that is not in the list changes nothing.
void Unlink(X509Registration *pReg)
{
    for (X509Registration **pp = &s_pFirst; *pp != nullptr; pp = &(*pp)->pNext)
        if (*pp == pReg) {
            *pp = pReg->pNext;
            return;
        }
}

// The record must be off the list before this call. The description's own copies go first, since
// they can no longer be reached once the block is back in the pool.
void Free(X509Registration *pReg)
{
    X509CertInfoExit(&pReg->desc);
    MemPoolPutBlock(pReg);
}

/* Milliseconds of notAfter of a handle; 0 when it cannot be read. */
RTS_UI64 NotAfter(RTS_HANDLE hCert)
{
    RTS_UI64 notAfter = 0;
    X509CertGetValidity(hCert, nullptr, &notAfter);
    return notAfter;
}

RTS_UI32 KeyBits(RTS_HANDLE hCert)
{
    // Starts zeroed because CryptoKeyExit runs after a failed read too. A key that cannot be read
    // counts as 0 bits and so loses to any readable one.
    RtsCryptoKey key = {};
    RTS_UI32 bits = 0;
    if (X509CertGetPublicKey(hCert, &key) == ERR_OK)
        bits = CryptoGetAsymmetricKeyLength(&key, nullptr);
    CryptoKeyExit(&key);
    return bits;
}

/* True when candidate beats best: issued by a CA over self-signed, then the later notAfter, then
   the longer key; at a complete tie the one found first stays. */
bool Beats(RTS_HANDLE hCandidate, RTS_HANDLE hBest)
{
    const bool cSelf = X509CertIsSelfSigned(hCandidate, nullptr) != 0;
    const bool bSelf = X509CertIsSelfSigned(hBest, nullptr) != 0;
    // The issuer outweighs the dates: a CA certificate with 10 days left beats a self-signed one
    // with 10 years left. Among equals in this respect the later notAfter wins, and with the same
    // notAfter a 3072-bit key beats a 2048-bit one.
    if (cSelf != bSelf)
        return !cSelf;
    const RTS_UI64 cAfter = NotAfter(hCandidate), bAfter = NotAfter(hBest);
    if (cAfter != bAfter)
        return cAfter > bAfter;
    return KeyBits(hCandidate) > KeyBits(hBest);
}

/* notBefore and notAfter of a handle's certificate in milliseconds. */
bool Validity(RTS_HANDLE hCert, RTS_UI64 *pNotBefore, RTS_UI64 *pNotAfter)
{
    return X509CertGetValidity(hCert, pNotBefore, pNotAfter) == ERR_OK;
}

} // namespace

RTS_RESULT X509CertStoreInitRegistrations()
{
    std::lock_guard<std::recursive_mutex> g(s_lock);
    if (PoolValid())
        return ERR_OK;
    RTS_RESULT r = ERR_OK;
    s_hPool = MemPoolCreateDynamic(CMPOPENSSL_MEM_TAG, kInitialRegistrations, sizeof(X509Registration), &r);
    // The pool call can fail with either null or the invalid handle; both are stored as
    // RTS_INVALID_HANDLE, and the caller gets an error even when the pool call reported none.
    if (!PoolValid()) {
        s_hPool = RTS_INVALID_HANDLE;
        return r != ERR_OK ? r : ERR_NOMEMORY;
    }
    return ERR_OK;
}

void X509CertStoreExitRegistrations()
{
    std::lock_guard<std::recursive_mutex> g(s_lock);
    // Frees records with pending jobs as well. When such a job later calls
    // X509CertStoreReleaseRegistration, its record is no longer found in the list and nothing
    // happens. All blocks go back before the pool itself is deleted.
    while (s_pFirst != nullptr) {
        X509Registration *p = s_pFirst;
        s_pFirst = p->pNext;
        Free(p);
    }
    if (PoolValid())
        MemPoolDelete(s_hPool, CMPOPENSSL_MEM_TAG);
    s_hPool = RTS_INVALID_HANDLE;
}

// Must be paired with X509CertStoreUnlockRegistrations in the same thread. A caller that reads the
// records returned by the two iteration functions needs it, since those give up their own lock on
// return and another thread could then free the record.
void X509CertStoreLockRegistrations()
{
    s_lock.lock();
}

void X509CertStoreUnlockRegistrations()
{
    s_lock.unlock();
}

X509Registration *X509CertStoreGetFirstRegistration(RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> g(s_lock);
    if (!PoolValid()) {
        Set(pResult, ERR_NOTINITIALIZED);
        return nullptr;
    }
    for (X509Registration *p = s_pFirst; p != nullptr; p = p->pNext)
        if (p->ulUnregistered == 0) {
            Set(pResult, ERR_OK);
            return p;
        }
    Set(pResult, ERR_NO_OBJECT);
    return nullptr;
}

X509Registration *X509CertStoreGetNextRegistration(X509Registration *pPrevious, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> g(s_lock);
    if (!PoolValid()) {
        Set(pResult, ERR_NOTINITIALIZED);
        return nullptr;
    }
    if (pPrevious == nullptr) {
        Set(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The previous record is looked up by address from the start of the list. One that has been
    // unregistered but still waits for its job marks the position all the same: with A, B, C and B
    // unregistered, A leads to C, and so does B. One that has been freed ends the iteration with
    // ERR_NO_OBJECT.
    bool seen = false;
    for (X509Registration *p = s_pFirst; p != nullptr; p = p->pNext) {
        if (seen && p->ulUnregistered == 0) {
            Set(pResult, ERR_OK);
            return p;
        }
        // Set after the test above, so that the previous record itself is not returned.
        seen = seen || p == pPrevious;
    }
    Set(pResult, ERR_NO_OBJECT);
    return nullptr;
}

void X509CertStoreReleaseRegistration(X509Registration *pReg)
{
    std::lock_guard<std::recursive_mutex> g(s_lock);
    for (X509Registration *p = s_pFirst; p != nullptr; p = p->pNext)
        if (p == pReg) {
            // Called when a job ends, after its pending flag has been cleared. A record that is
            // still registered stays, and one with its other job still running waits for that
            // job's call.
            if (p->ulUnregistered != 0 && p->ulSelfSignedPending == 0 && p->ulCsrPending == 0) {
                Unlink(p);
                Free(p);
            }
            return;
        }
}

// The product is formed in 64 bits: 30 days are 2592000000 ms, more than a signed 32-bit value
// holds. Negative days go back in time, because the unsigned addition wraps: 172800000 with -1 day
// gives 86400000.
RTS_RESULT X509CertAddDays(const RTS_UI64 *pTime, RTS_I32 iDays, RTS_UI64 *pOut)
{
    if (pTime == nullptr || pOut == nullptr)
        return ERR_PARAMETER;
    *pOut = *pTime + static_cast<RTS_UI64>(static_cast<RTS_I64>(iDays) * static_cast<RTS_I64>(kDayMs));
    return ERR_OK;
}

// Turns the registration's description into search filters, walks the matching own certificates
// and keeps the best by Beats. The handle returned is open and the caller closes it. ERR_NO_OBJECT
// means that the search worked but nothing fitted.
RTS_HANDLE X509CertStoreFindRegisteredCert(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration, RTS_I32 bValidity, const RTS_UI64 *pTime,
                                           RTS_RESULT *pResult)
{
    if (OpenSSLCheckState("X509CertStoreFindRegisteredCert", CMPOPENSSL_STATE_INITIALIZED | CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK) {
        Set(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    if (X509StoreHandleLive(hCertStore) == nullptr) {
        Set(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> g(s_lock); /* the registration stays while it is searched for */
    auto *reg = static_cast<X509Registration *>(hRegistration);
    // A null handle is refused here too, as no record of the list has that address.
    if (hRegistration == RTS_INVALID_HANDLE || !IsListed(reg)) {
        Set(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    /* the description as a filter list; an empty subject list fits only an empty subject */
    static const X509CertNameList kEmptySubject = {0, nullptr};
    const X509CertOidList ekus = {reg->desc.ui32ExtKeyUsageCount, reg->desc.pExtKeyUsages};
    // Eight entries are the most that can be filled: five that are set each time, one for an empty
    // subject and two for validity. A further filter needs a larger array. The entries point into
    // the registration's description, which is why the lock is held until the search is over.
    X509CertSearchFilter filters[8] = {};
    RTS_UI32 n = 0;
    filters[n].ui16Type = X509_SEARCH_TRUST_LEVEL;
    filters[n++].value.ui16TrustLevel = X509_TRUST_LEVEL_OWN;
    filters[n].ui16Type = X509_SEARCH_SUBJECT;
    filters[n++].value.pSubject = reg->desc.subject.ui32Count > 0 ? &reg->desc.subject : &kEmptySubject;
    if (reg->desc.subject.ui32Count == 0)
        filters[n++].ui16Type = X509_SEARCH_SUBJECT_EXACT;
    filters[n].ui16Type = X509_SEARCH_KEY_USAGE;
    filters[n++].value.ui32KeyUsage = reg->desc.ui32KeyUsage;
    filters[n].ui16Type = X509_SEARCH_EXT_KEY_USAGE;
    filters[n++].value.pExtKeyUsages = &ekus;
    filters[n].ui16Type = X509_SEARCH_ALT_NAMES;
    filters[n++].value.pAltNames = &reg->desc.altNames;
    if (bValidity != 0) {
        filters[n++].ui16Type = X509_SEARCH_VALID;
        filters[n].ui16Type = X509_SEARCH_TIME;
        filters[n++].value.pui64Time = pTime;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hBest = X509CertStoreSearchGetFirst3(hCertStore, filters, n, &r);
    RTS_HANDLE h = hBest;
    while (h != RTS_INVALID_HANDLE) {
        // The next match is asked for while h is still open, since h marks the position in the
        // search. Only then is h closed, unless it is the best so far. With A, B, C where B beats
        // A and C does not beat B, A is closed when B takes over, C after the last step, and B
        // alone stays open.
        RTS_HANDLE hNext = X509CertStoreSearchGetNext3(hCertStore, h, filters, n, &r);
        if (h != hBest)
            X509CertClose(h);
        h = hNext;
        if (h != RTS_INVALID_HANDLE && Beats(h, hBest)) {
            X509CertClose(hBest);
            hBest = h;
        }
    }
    if (hBest == RTS_INVALID_HANDLE) {
        Set(pResult, r == ERR_OK ? ERR_NO_OBJECT : r);
        return RTS_INVALID_HANDLE;
    }
    // Set explicitly, because r holds what the last search step left, which is its end and not a
    // success.
    Set(pResult, ERR_OK);
    return hBest;
}

// Callers hold the registration lock and have tested that the record is listed, because its
// component id is read here.
void X509CertStorePostValidityEvent(RTS_HANDLE hEvent, X509Registration *pReg, RTS_HANDLE hCert, RTS_UI64 notBefore,
                                    RTS_UI64 notAfter)
{
    if (hEvent == RTS_INVALID_HANDLE || hEvent == nullptr || pReg == nullptr)
        return;
    char component[32] = {};
    // A component without a name is reported by its id in hex, so id 26 becomes "0x1a".
    if (CMGetCmpName(pReg->cmpId, component, sizeof(component)) != ERR_OK || component[0] == 0)
        snprintf(component, sizeof(component), "0x%x", pReg->cmpId);
    char *issuer = nullptr;
    {
        // The library certificate may be used only while its handle is live, so the pool stays
        // locked until the issuer has been copied into a text of its own.
        RTS_HANDLE hPool = X509CertHandlePool();
        MemPoolLock(hPool);
        X509 *cert = X509CertGetX509(hCert);
        if (cert != nullptr)
            issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
        MemPoolUnlock(hPool);
    }
    char thumbprint[129] = {};
    X509CertGetThumbprintString(hCert, sizeof(thumbprint), thumbprint);
    // The parameter points to local texts and to the issuer text freed below, so its pointers hold
    // only until EventPost2 has returned.
    X509CertValidityEventParam param = {component, issuer != nullptr ? issuer : "", thumbprint, notBefore, notAfter};
    const LOG_FILTER_RECORD filter = CmpOpenSSLGetLogFilter();
    LogAdd2(filter, LOG_DEBUG, 0, 0, "certValidityEvtParam.pszUseCaseComponent: %s", param.pszUseCaseComponent);
    LogAdd2(filter, LOG_DEBUG, 0, 0, "certValidityEvtParam.pszIssuer: %s", param.pszIssuer);
    LogAdd2(filter, LOG_DEBUG, 0, 0, "certValidityEvtParam.pszThumbprint: %s", param.pszThumbprint);
    LogAdd2(filter, LOG_DEBUG, 0, 0, "certValidityEvtParam.notBefore: %lu", static_cast<unsigned long>(notBefore));
    LogAdd2(filter, LOG_DEBUG, 0, 0, "certValidityEvtParam.notAfter: %lu", static_cast<unsigned long>(notAfter));
    EventPost2(hEvent, 2, 1, &param);
    OPENSSL_free(issuer);
}

void X509CertStoreCheckValidity()
{
    // Without the event there is nobody to report to, so the searches are skipped altogether.
    const RTS_HANDLE hValidity = X509CertStoreEventHandle(X509CERTSTORE_EVT_VALIDITY);
    if (hValidity == RTS_INVALID_HANDLE)
        return;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    if (hStore == RTS_INVALID_HANDLE)
        return;
    /* the registrations of now; each lookup tests that its registration is still there */
    std::vector<X509Registration *> regs;
    // The lock is not held between the steps, so the collected pointers serve only as handles from
    // here on: a registration may be gone by the time its turn comes.
    for (X509Registration *p = X509CertStoreGetFirstRegistration(&r); p != nullptr; p = X509CertStoreGetNextRegistration(p, &r))
        regs.push_back(p);
    for (X509Registration *reg : regs) {
        // A use case with no certificate valid now gets no validity event; this lookup itself
        // posts the not-valid event when it finds certificates outside their time.
        RTS_HANDLE h = X509CertStoreGetRegisteredCert(hStore, reg, &r);
        if (h == RTS_INVALID_HANDLE)
            continue;
        RTS_UI64 notBefore = 0, notAfter = 0;
        /* follow certificates that continue the current one without a gap */
        for (int guard = 0; guard < 1000 && Validity(h, &notBefore, &notAfter); guard++) {
            const RTS_UI64 next = notAfter + 1;
            RTS_HANDLE h2 = X509CertStoreGetRegisteredCert2(hStore, reg, &next, &r);
            if (h2 == RTS_INVALID_HANDLE || X509CertCompare(h, h2)) {
                if (h2 != RTS_INVALID_HANDLE)
                    X509CertClose(h2);
                break;
            }
            X509CertClose(h);
            h = h2;
        }
        // Held from the test until the event has been posted, so that another thread cannot
        // unregister and free the record in between.
        std::lock_guard<std::recursive_mutex> g(s_lock);
        if (IsListed(reg))
            X509CertStorePostValidityEvent(hValidity, reg, h, notBefore, notAfter);
        X509CertClose(h);
    }
    X509CertStoreClose(hStore);
}

extern "C" {

RTS_HANDLE X509CertStoreRegister2(RTS_HANDLE hCertStore, RTS_UI32 cmpId, X509CertInfo *pInfo, RTS_UI32 ulFlags, RTS_RESULT *pResult)
{
    if (hCertStore == RTS_INVALID_HANDLE || cmpId == 0 || pInfo == nullptr) {
        Set(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> g(s_lock);
    if (!PoolValid()) {
        Set(pResult, ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    X509Registration *reg = nullptr;
    // A record that was unregistered and only waits for its job is passed over, so the component
    // gets a new record and the old one is left to X509CertStoreReleaseRegistration.
    for (X509Registration *p = s_pFirst; p != nullptr && reg == nullptr; p = p->pNext)
        if (p->cmpId == cmpId && p->ulUnregistered == 0)
            reg = p;
    const bool isNew = reg == nullptr;
    if (isNew) {
        RTS_RESULT r = ERR_OK;
        reg = static_cast<X509Registration *>(MemPoolGetBlock2(s_hPool, 1, CMPOPENSSL_MEM_TAG, &r));
        if (reg == nullptr) {
            Set(pResult, r != ERR_OK ? r : ERR_NOMEMORY);
            return RTS_INVALID_HANDLE;
        }
        // Clears the pending and unregistered flags as well as pNext, which makes the record fit
        // to be the last of the list.
        memset(reg, 0, sizeof(*reg));
    } else {
        // A component that registers again keeps its record, so its earlier handle stays usable
        // and its place in the order is unchanged. The old description is released before the new
        // one is copied, so pInfo must not point into this record.
        X509CertInfoExit(&reg->desc);
    }
    X509CertInfoInit(&reg->desc, X509_CERT_INFO_SIZE);
    X509CertInfoCopy(pInfo, &reg->desc); /* a part that cannot be copied stays empty */
    reg->cmpId = cmpId;
    reg->ulId = s_nextId++;
    reg->ulCreationFlags = ulFlags;
    // Only a new record is linked, at the end, which keeps the list in registration order.
    if (isNew) {
        X509Registration **pp = &s_pFirst;
        while (*pp != nullptr)
            pp = &(*pp)->pNext;
        *pp = reg;
    }
    Set(pResult, ERR_OK);
    return reg;
}

RTS_HANDLE X509CertStoreRegister(RTS_HANDLE hCertStore, RTS_UI32 cmpId, X509CertInfo *pInfo, RTS_RESULT *pResult)
{
    return X509CertStoreRegister2(hCertStore, cmpId, pInfo, 0, pResult);
}

RTS_RESULT X509CertStoreUnregister(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration)
{
    if (hCertStore == RTS_INVALID_HANDLE || hRegistration == RTS_INVALID_HANDLE || hRegistration == nullptr)
        return ERR_PARAMETER;
    auto *reg = static_cast<X509Registration *>(hRegistration);
    std::lock_guard<std::recursive_mutex> g(s_lock);
    if (!IsListed(reg))
        return ERR_INVALID_HANDLE; /* unregistered once only: a second call must not free it again */
    // From here on lookups and iteration treat the record as gone. With a job pending its memory
    // must stay, because the job still refers to it; X509CertStoreReleaseRegistration then frees
    // it after the last job.
    reg->ulUnregistered = 1;
    if (reg->ulSelfSignedPending == 0 && reg->ulCsrPending == 0) {
        Unlink(reg);
        Free(reg);
    }
    return ERR_OK;
}

RTS_HANDLE X509CertStoreGetRegisteredCert2(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration, const RTS_UI64 *pTime, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = X509CertStoreFindRegisteredCert(hCertStore, hRegistration, 1, pTime, &r);
    const RTS_HANDLE hNotValid = X509CertStoreEventHandle(X509CERTSTORE_EVT_NOT_VALID);
    // Only a lookup for the present (null pTime) that found nothing goes on to the event. A lookup
    // for a given time, such as the search for a successor in X509CertStoreCheckValidity, returns
    // without reporting, and so does one that failed with another error.
    if (h != RTS_INVALID_HANDLE || pTime != nullptr || hNotValid == RTS_INVALID_HANDLE || r != ERR_NO_OBJECT) {
        Set(pResult, r);
        return h;
    }
    /* nothing valid now: tell observers when certificates exist that are not valid */
    RTS_RESULT r2 = ERR_OK;
    // The same search without the validity filters. Its result goes into r2, so the caller still
    // gets the ERR_NO_OBJECT of the first search.
    RTS_HANDLE hAny = X509CertStoreFindRegisteredCert(hCertStore, hRegistration, 0, nullptr, &r2);
    if (hAny != RTS_INVALID_HANDLE) {
        RTS_UI64 notBefore = 0, notAfter = 0;
        Validity(hAny, &notBefore, &notAfter);
        // Neither search keeps the lock after its return, so the registration is tested again
        // before its record is read.
        std::lock_guard<std::recursive_mutex> g(s_lock);
        if (IsListed(static_cast<X509Registration *>(hRegistration)))
            X509CertStorePostValidityEvent(hNotValid, static_cast<X509Registration *>(hRegistration), hAny, notBefore, notAfter);
        X509CertClose(hAny);
    }
    Set(pResult, r);
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE X509CertStoreGetRegisteredCert(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration, RTS_RESULT *pResult)
{
    return X509CertStoreGetRegisteredCert2(hCertStore, hRegistration, nullptr, pResult);
}

} // extern "C"
