// The server certificate of the secure channel and its TLS server context: the use case in the
// certificate store, the thumbprint remembered in [CmpSecureChannel] CertificateHash, a
// self-signed certificate of 30 days made when none exists (and again when the one in use ends
// within a day), and the replacement of the context, which waits while a secure channel is being
// set up and is retried in the next cycle.
#include "SecChInternal.h"
#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysTarget.h"
#include "SysTime.h"
#include "SysTimeRtc.h"
#include "Tls.h"
#include "X509CertInfo.h"
#include "X509CertStore.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// Keeps one certificate in g_secch.hCertInUse and one matching TLS context in g_secch.hContext,
// which the server side loads when it opens a connection. Events, the end of a creation job, a
// timer and a mismatch found at channel setup only set bCheckNeeded; the cyclic
// SecChCheckCertificate consumes it and does the work. It takes the registered certificate, else
// the stored one named by the hash, else starts a creation job, and then ChangeContext swaps the
// context. SecChCertificateInit has to come first, because without an open store the cyclic check
// returns at once. A context that cannot be freed yet moves to s_retired, and its release is tried
// again later.
constexpr const char *kSection = "CmpSecureChannel";
constexpr const char *kHashKey = "CertificateHash";

/* The description of the use case; its texts live here for as long as the component runs (the
   store copies it at registration, the creation job reads it while it runs). */
struct Description {
    char szNode[513];
    char szVendor[300];
    char szDevice[300];
    char szSerial[256];
    X509CertNameEntry subject[4];
    RtsOID eku;
    X509CertInfo info;
} s_desc;
std::vector<RTS_HANDLE> s_retired; /* contexts still used by connections, freed later */

// Leaves an empty text when the getter is null or fails, so callers can format the result
// unchecked. nOut must be at least 1.
void WideToText(RTS_RESULT (*pf)(RTS_WCHAR *, RTS_SIZE *), char *pszOut, RTS_SIZE nOut)
{
    // One element more than the 512 announced in n, so a terminator remains even if the getter
    // fills them all.
    RTS_WCHAR w[513] = {};
    RTS_SIZE n = 512;
    pszOut[0] = 0;
    if (pf != nullptr && pf(w, &n) == ERR_OK)
        CMUtlWToStr(w, pszOut, nOut);
    pszOut[nOut - 1] = 0;
}

void BuildDescription()
{
    memset(&s_desc, 0, sizeof(s_desc));
    WideToText(SysTargetGetNodeName, s_desc.szNode, sizeof(s_desc.szNode));
    char vendor[256], device[256];
    WideToText(SysTargetGetVendorName, vendor, sizeof(vendor));
    WideToText(SysTargetGetDeviceName, device, sizeof(device));
    // The name is at most 255 characters and the prefix 8, so 263 fit into the 300 bytes without
    // being cut.
    snprintf(s_desc.szVendor, sizeof(s_desc.szVendor), "Vendor: %s", vendor);
    snprintf(s_desc.szDevice, sizeof(s_desc.szDevice), "Device: %s", device);
    char *pSerial = s_desc.szSerial;
    // The last byte is kept out of the announced length, so the zero from the memset ends the
    // text.
    RTS_UI32 serialLen = sizeof(s_desc.szSerial) - 1;
    const bool bSerial = SysTargetGetSerialNumber(&pSerial, &serialLen) == ERR_OK && s_desc.szSerial[0] != 0;
    // Subject attributes by standard OID: common name, twice unstructuredName (vendor and device),
    // then serialNumber.
    RtsOIDCreate("2.5.4.3", &s_desc.subject[0].oid);
    s_desc.subject[0].pszValue = s_desc.szNode;
    RtsOIDCreate("1.2.840.113549.1.9.2", &s_desc.subject[1].oid);
    s_desc.subject[1].pszValue = s_desc.szVendor;
    RtsOIDCreate("1.2.840.113549.1.9.2", &s_desc.subject[2].oid);
    s_desc.subject[2].pszValue = s_desc.szDevice;
    RtsOIDCreate("2.5.4.5", &s_desc.subject[3].oid);
    s_desc.subject[3].pszValue = s_desc.szSerial;
    // Extended key usage for TLS server authentication.
    RtsOIDCreate("1.3.6.1.5.5.7.3.1", &s_desc.eku);
    s_desc.info.ui32Size = X509_CERT_INFO_SIZE;
    // The serial number is the last entry, so a device without one drops it by the count alone.
    s_desc.info.subject.ui32Count = bSerial ? 4 : 3;
    s_desc.info.subject.pEntries = s_desc.subject;
    s_desc.info.ui32ExtKeyUsageCount = 1;
    s_desc.info.pExtKeyUsages = &s_desc.eku;
    SecManFillCertificateInfo(CMPID_CmpSecureChannel, &s_desc.info);
}

// Writes the thumbprint as lowercase hex, two digits per byte: 0x0a 0xff becomes "0aff". 64 bytes
// give 128 digits plus the terminator, hence text[129]. If the thumbprint can't be read, the
// setting keeps its former value.
void StoreHash(RTS_HANDLE hCert)
{
    RTS_UI8 digest[64];
    RtsByteString bs = {0, sizeof(digest), digest, 0};
    RTS_I32 alg = 0;
    if (X509CertGetThumbprint(hCert, &alg, &bs) != ERR_OK || bs.ui32Len > sizeof(digest))
        return;
    char text[129] = {};
    for (RTS_UI32 i = 0; i < bs.ui32Len; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    SettgSetStringValue(kSection, kHashKey, text, static_cast<RTS_I32>(strlen(text)));
}

/* The own certificate named by CertificateHash, or RTS_INVALID_HANDLE. */
RTS_HANDLE FindByHash()
{
    char text[129] = {};
    RTS_I32 len = 128;
    if (SettgGetStringValue(kSection, kHashKey, text, &len, "", 0) != ERR_OK || text[0] == 0)
        return RTS_INVALID_HANDLE;
    RTS_UI8 bytes[64];
    RTS_UI32 n = 0;
    // Takes two digits per byte and stops at the end of the text or after 64 bytes; a single digit
    // left at the end is ignored.
    for (RTS_SIZE i = 0; text[i] != 0 && text[i + 1] != 0 && n < sizeof(bytes); i += 2) {
        unsigned v = 0;
        if (sscanf(text + i, "%2x", &v) != 1)
            return RTS_INVALID_HANDLE;
        bytes[n++] = static_cast<RTS_UI8>(v);
    }
    RtsByteString thumb = {n, n, bytes, 0};
    X509CertSearchFilter filter[2] = {};
    // Both conditions go into one search, so a certificate with this thumbprint under another
    // trust level is not meant to match.
    filter[0].ui16Type = X509_SEARCH_TRUST_LEVEL;
    filter[0].value.ui16TrustLevel = X509_TRUST_LEVEL_OWN;
    filter[1].ui16Type = X509_SEARCH_THUMBPRINT;
    filter[1].value.pThumbprint = &thumb;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreSearchGetFirst(g_secch.hStore, filter, 2, &r);
    // The caller owns the handle: it either closes it or keeps it as hCertInUse.
    return r == ERR_OK ? h : RTS_INVALID_HANDLE;
}

RTS_RESULT OnCreated(X509AsyncResult *pResult)
{
    LogAdd(nullptr, CMPID_CmpSecureChannel, LOG_DEBUG, pResult != nullptr ? pResult->result : ERR_FAILED, 0,
           "Self signed certificate created!");
    // Cleared before the check is marked. The other way round, a cycle in between could use up the
    // mark while StartCreation still returns early, and no new attempt would follow.
    g_secch.bCertCreating.store(false);
    g_secch.bCheckNeeded.store(true);
    return ERR_OK;
}

void StartCreation()
{
    // The exchange lets one job run at a time; further calls return until the flag is cleared.
    if (g_secch.bCertCreating.exchange(true))
        return;
    RTS_UI64 now = 0;
    SysTimeRtcHighResGet(&now);
    s_desc.info.notBefore = now;
    s_desc.info.notAfter = now + kSecChValidityMs;
    RTS_RESULT r = X509CertCreateSelfSignedAsync(g_secch.hStore, ~0ull, &s_desc.info, 0, nullptr, OnCreated);
    // Only ERR_PENDING counts as started, and the flag then stays set until OnCreated. Any other
    // result clears it here, so that a later check can try again.
    if (r == ERR_PENDING) {
        LogAdd(nullptr, CMPID_CmpSecureChannel, LOG_DEBUG, ERR_OK, 0,
               "No certificate for encrypted communication available. Started creating a self signed certificate.");
    } else {
        g_secch.bCertCreating.store(false);
        LogAdd(nullptr, CMPID_CmpSecureChannel, LOG_ERROR, r, 0, "Failed to create a self signed certificate for encrypted communication.");
    }
}

void FreeRetired()
{
    // erase returns the element after the removed one, so none is skipped; a context that still
    // can't be freed stays for the next call.
    for (auto it = s_retired.begin(); it != s_retired.end();)
        it = TlsFreeContext(*it) == ERR_OK ? s_retired.erase(it) : it + 1;
}

/* Replaces the context (or closes it when no certificate is in use). Abandoned while a secure
   channel is being set up; the bit stays set and the next cycle tries again. */
void ChangeContext()
{
    // Set before iCreating is read, while Create raises iCreating before it reads this bit again.
    // Whichever comes second sees the other, so a setup and a replacement never both go ahead.
    g_secch.ulContextChange.fetch_or(1u);
    if (g_secch.iCreating.load() != 0) {
        // The bit stays set on this return, so Create refuses new setups and the count can fall to
        // zero before the next try.
        g_secch.bChangePending = true;
        return;
    }
    // Taken out of hContext before it is freed, so no later load gets the old handle. Without a
    // certificate, or if the creation below fails, the invalid handle remains and Create answers
    // ERR_SECCH_NOT_READY.
    RTS_HANDLE old = g_secch.hContext.exchange(RTS_INVALID_HANDLE);
    if (RtsHandleValid(old) && TlsFreeContext(old) != ERR_OK)
        s_retired.push_back(old); /* secure channels still use it */
    if (RtsHandleValid(g_secch.hCertInUse)) {
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE ctx = TlsCreateContext2(g_secch.hCertInUse, 9, "HIGH", 1, &r);
        if (RtsHandleValid(ctx))
            g_secch.hContext.store(ctx);
        else
            LogAdd(nullptr, CMPID_CmpSecureChannel, LOG_ERROR, ERR_FAILED, r, "Creation of TLS context failed.");
    }
    g_secch.bChangePending = false;
    // Cleared last, once the new context is in place, because Create may go ahead from here on.
    g_secch.ulContextChange.fetch_and(~1u);
}

// True from one day (86400000 ms) before the end, and also after it: 23 hours left gives true, 25
// hours false. If the validity or the clock can't be read the answer is false, so no renewal is
// started on a guess.
bool EndsSoon(RTS_HANDLE hCert)
{
    RTS_UI64 notAfter = 0, now = 0;
    if (X509CertGetValidity(hCert, nullptr, &notAfter) != ERR_OK || SysTimeRtcHighResGet(&now) != ERR_OK)
        return false;
    return notAfter <= now + kSecChRenewBeforeMs;
}

} // namespace

RTS_RESULT SecChCertificateInit(void)
{
    RTS_RESULT r = ERR_FAILED;
    g_secch.hStore = X509CertStoreOpen(CMPID_CmpSecureChannel, &r);
    if (!RtsHandleValid(g_secch.hStore)) {
        // Brings any invalid value to the one marker before the error is returned.
        g_secch.hStore = RTS_INVALID_HANDLE;
        return r;
    }
    BuildDescription();
    g_secch.hRegistration = X509CertStoreRegister(g_secch.hStore, CMPID_CmpSecureChannel, &s_desc.info, &r);
    return ERR_OK;
}

void SecChCertificateExit(void)
{
    if (RtsHandleValid(g_secch.hStore)) {
        // The registration is given back first, since that call still needs the open store.
        if (RtsHandleValid(g_secch.hRegistration))
            X509CertStoreUnregister(g_secch.hStore, g_secch.hRegistration);
        X509CertStoreClose(g_secch.hStore);
    }
    g_secch.hStore = g_secch.hRegistration = RTS_INVALID_HANDLE;
}

void SecChFreeContext(void)
{
    RTS_HANDLE old = g_secch.hContext.exchange(RTS_INVALID_HANDLE);
    // A context still used by connections can't be freed here and is kept in s_retired.
    if (RtsHandleValid(old) && TlsFreeContext(old) != ERR_OK)
        s_retired.push_back(old);
    FreeRetired();
    if (RtsHandleValid(g_secch.hCertInUse))
        X509CertClose(g_secch.hCertInUse);
    g_secch.hCertInUse = RTS_INVALID_HANDLE;
}

bool SecChRegisteredCertIsInUse(void)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreGetRegisteredCert(g_secch.hStore, g_secch.hRegistration, &r);
    // Also false when either certificate is missing. Create then refuses the channel, and the mark
    // set below makes the next cycle look again.
    const bool same = RtsHandleValid(h) && RtsHandleValid(g_secch.hCertInUse) && X509CertCompare(h, g_secch.hCertInUse);
    if (RtsHandleValid(h))
        X509CertClose(h);
    if (!same)
        g_secch.bCheckNeeded.store(true);
    return same;
}

void SecChCheckCertificate(void)
{
    if (!RtsHandleValid(g_secch.hStore))
        return;
    FreeRetired();
    // hCertInUse was already updated by the check that asked for the change; only the context is
    // outstanding, so nothing else is looked at in this cycle.
    if (g_secch.bChangePending) {
        ChangeContext();
        return;
    }
    /* The certificate in use is looked at again now and then, so that one about to end is renewed. */
    if (SysTimeGetMs() - g_secch.ulLastValidityCheck > kSecChValidityCheckEveryMs) {
        // The interval is 3600000 ms, one hour. The mark set here is consumed in this same pass
        // unless the mode is plain only.
        g_secch.ulLastValidityCheck = SysTimeGetMs();
        g_secch.bCheckNeeded.store(true);
    }
    // The mode is tested first, so in plain-only mode the exchange is not reached and the mark
    // survives until encryption is allowed.
    if (g_secch.mode.load() == SECCH_ONLY_PLAIN || !g_secch.bCheckNeeded.exchange(false))
        return;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hNew = X509CertStoreGetRegisteredCert(g_secch.hStore, g_secch.hRegistration, &r);
    if (RtsHandleValid(hNew)) {
        if (RtsHandleValid(g_secch.hCertInUse) && X509CertCompare(hNew, g_secch.hCertInUse)) {
            // A second handle to the certificate already in use: it is closed and the context
            // stays. If the end is near, a successor is created while this one goes on serving.
            X509CertClose(hNew);
            if (EndsSoon(g_secch.hCertInUse))
                StartCreation();
            return;
        }
        if (RtsHandleValid(g_secch.hCertInUse))
            X509CertClose(g_secch.hCertInUse);
        // Ownership of hNew passes to hCertInUse. The hash is stored so that FindByHash can name
        // this certificate later.
        g_secch.hCertInUse = hNew;
        StoreHash(hNew);
        if (EndsSoon(hNew))
            StartCreation();
        ChangeContext();
        return;
    }
    if (RtsHandleValid(g_secch.hCertInUse))
        X509CertClose(g_secch.hCertInUse);
    g_secch.hCertInUse = RTS_INVALID_HANDLE;
    bool bChange = false;
    // With no context open and no stored certificate to take up, bChange stays false and
    // ChangeContext is not called.
    if (RtsHandleValid(g_secch.hContext.load())) {
        LogAdd(nullptr, CMPID_CmpSecureChannel, LOG_DEBUG, ERR_OK, 0,
               "No certificate for encrypted communication available. Closing the existing context.");
        bChange = true;
    }
    RTS_HANDLE hStored = FindByHash();
    if (RtsHandleValid(hStored) && !EndsSoon(hStored)) {
        g_secch.hCertInUse = hStored;
        bChange = true;
    } else {
        if (RtsHandleValid(hStored))
            X509CertClose(hStored);
        // hCertInUse stays invalid until the job ends; OnCreated then marks the check that looks
        // for the new certificate.
        StartCreation();
    }
    if (bChange)
        ChangeContext();
}

void SecChOnStoreChanged(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr || p->usParamId != 1 || p->usVersion != 1)
        return;
    RTS_I16 level = 0;
    memcpy(&level, p->pParameter, sizeof(level));
    // Changes under other trust levels can't affect the own certificate. The handler only sets the
    // mark and leaves the work to the cycle.
    if (level == X509_TRUST_LEVEL_OWN)
        g_secch.bCheckNeeded.store(true);
}

void SecChOnNodeNameChanged(EVENT_PARAM *)
{
    if (!RtsHandleValid(g_secch.hStore))
        return;
    // The node name is part of the registered subject, so the old registration is removed before
    // the description is rebuilt and registered again.
    if (RtsHandleValid(g_secch.hRegistration))
        X509CertStoreUnregister(g_secch.hStore, g_secch.hRegistration);
    BuildDescription();
    RTS_RESULT r = ERR_FAILED;
    g_secch.hRegistration = X509CertStoreRegister(g_secch.hStore, CMPID_CmpSecureChannel, &s_desc.info, &r);
    if (g_secch.mode.load() != SECCH_ONLY_PLAIN) {
        // Without this, the check could fall back through FindByHash to the certificate made for
        // the old node name.
        SettgRemoveKey(kSection, kHashKey);
        g_secch.bCheckNeeded.store(true);
    }
}
