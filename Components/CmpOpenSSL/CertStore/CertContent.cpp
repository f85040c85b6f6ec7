// What a certificate holds, as the records describe it: names, alternative names, key usages,
// extended key usages, validity and signature algorithm; and the key-usage questions.
#include "CertHandleLock.h"
#include "CertInfoInternal.h"
#include "CertStoreInternal.h"
#include "SysMem.h"

#include <string.h>

namespace {

// Copies the contents of a certificate into a record with memory of its own, and answers questions
// about key usages. Fill runs the helpers for names, alternative names and extended usages in turn
// and stops at the first failure, leaving what was filled so far in the record. The lists start
// zeroed and get their count before their entries, so a partly filled record can still be walked
// and released. The extended usage question builds such a record, compares its OIDs and releases
// it; the plain key usage question reads the certificate directly.
template <typename T> T *AllocArray(size_t n, RTS_RESULT *pResult)
{
    // An empty list gives null without an error, so callers test the count before they take null
    // for a lack of memory.
    if (n == 0)
        return nullptr;
    RTS_RESULT r = ERR_OK;
    void *p = SysMemAllocData(CMPOPENSSL_MEM_TAG, n * sizeof(T), &r);
    if (p == nullptr) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // Entries that are not reached after a failure keep null pointers and type 0.
    memset(p, 0, n * sizeof(T));
    return static_cast<T *>(p);
}

/* A 0-terminated copy of a library string's bytes as they are stored. */
char *CopyBytes(const ASN1_STRING *s, RTS_RESULT *pResult)
{
    // A missing string is treated like an empty one and gives a copy that holds only the
    // terminator.
    const int n = s != nullptr ? ASN1_STRING_length(s) : 0;
    RTS_RESULT r = ERR_OK;
    // One byte more than the content: 5 bytes of text take 6.
    auto *p = static_cast<char *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, static_cast<RTS_SIZE>(n > 0 ? n : 0) + 1, &r));
    if (p == nullptr) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    if (n > 0)
        memcpy(p, ASN1_STRING_get0_data(s), static_cast<size_t>(n));
    p[n > 0 ? n : 0] = 0;
    return p;
}

RTS_RESULT FillName(const X509_NAME *name, X509CertNameList *pList)
{
    const int n = X509_NAME_entry_count(name);
    RTS_RESULT r = ERR_OK;
    if (n <= 0)
        return ERR_OK;
    // Null can only mean a lack of memory here, as n is above zero; r then holds the error.
    pList->pEntries = AllocArray<X509CertNameEntry>(static_cast<size_t>(n), &r);
    if (pList->pEntries == nullptr)
        return r;
    pList->ui32Count = static_cast<RTS_UI32>(n);
    for (int i = 0; i < n && r == ERR_OK; i++) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        r = RtsOIDFromObject(X509_NAME_ENTRY_get_object(e), &pList->pEntries[i].oid);
        // If the copy fails, r ends the loop and this entry keeps its OID with a null value.
        if (r == ERR_OK)
            pList->pEntries[i].pszValue = CopyBytes(X509_NAME_ENTRY_get_data(e), &r);
    }
    return r;
}

/* Names of other kinds, and IP addresses that are not IPv4, stay type 0. */
RTS_RESULT FillAltName(const GENERAL_NAME *g, X509CertAltName *pOut)
{
    int type = 0;
    // v points into g and belongs to it, so it is copied from and not freed.
    void *v = GENERAL_NAME_get0_value(g, &type);
    RTS_RESULT r = ERR_OK;
    switch (type) {
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
        pOut->value.pszText = CopyBytes(static_cast<ASN1_STRING *>(v), &r);
        // The type is set even if the copy failed; r then tells the caller that the text is null.
        pOut->ui16Type = type == GEN_EMAIL ? X509_ALTNAME_EMAIL : type == GEN_DNS ? X509_ALTNAME_DNS : X509_ALTNAME_URI;
        break;
    case GEN_IPADD: {
        auto *ip = static_cast<ASN1_OCTET_STRING *>(v);
        // An IPv4 address has 4 bytes. One with 16 bytes is IPv6 and is left out without an error.
        if (ASN1_STRING_length(ip) == 4) {
            memcpy(pOut->value.abyIPv4, ASN1_STRING_get0_data(ip), 4);
            pOut->ui16Type = X509_ALTNAME_IPV4;
        }
        break;
    }
    case GEN_RID:
        r = RtsOIDFromObject(static_cast<ASN1_OBJECT *>(v), &pOut->value.oid);
        // The type is set only after the OID was converted, so a failed entry does not claim to
        // hold one.
        if (r == ERR_OK)
            pOut->ui16Type = X509_ALTNAME_RID;
        break;
    default: break;
    }
    return r;
}

RTS_RESULT FillAltNames(X509 *c, X509CertAltNameList *pList)
{
    // Gives null when the certificate has no such extension. The count of a null stack is -1, so
    // the list stays empty and the result is ERR_OK.
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
    RTS_RESULT r = ERR_OK;
    const int n = sk_GENERAL_NAME_num(names);
    if (n > 0 && (pList->pNames = AllocArray<X509CertAltName>(static_cast<size_t>(n), &r)) != nullptr) {
        pList->ui32Count = static_cast<RTS_UI32>(n);
        for (int i = 0; i < n && r == ERR_OK; i++)
            r = FillAltName(sk_GENERAL_NAME_value(names, i), &pList->pNames[i]);
    }
    // The decoded names are a separate copy owned by this method, so they are freed on failure
    // too; null is allowed.
    GENERAL_NAMES_free(names);
    return r;
}

RTS_RESULT FillExtKeyUsages(X509 *c, X509CertInfo *pInfo)
{
    auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr));
    RTS_RESULT r = ERR_OK;
    const int n = sk_ASN1_OBJECT_num(eku);
    // The count is set only once the array exists, so a failed allocation leaves the record with
    // no usages rather than a count over a null pointer.
    if (n > 0 && (pInfo->pExtKeyUsages = AllocArray<RtsOID>(static_cast<size_t>(n), &r)) != nullptr) {
        pInfo->ui32ExtKeyUsageCount = static_cast<RTS_UI32>(n);
        for (int i = 0; i < n && r == ERR_OK; i++)
            r = RtsOIDFromObject(sk_ASN1_OBJECT_value(eku, i), &pInfo->pExtKeyUsages[i]);
    }
    EXTENDED_KEY_USAGE_free(eku);
    return r;
}

RTS_RESULT Fill(X509 *c, X509CertInfo *pInfo)
{
    RTS_RESULT r = FillName(X509_get_subject_name(c), &pInfo->subject);
    if (r == ERR_OK)
        r = FillName(X509_get_issuer_name(c), &pInfo->issuer);
    if (r == ERR_OK)
        r = FillAltNames(c, &pInfo->altNames);
    if (r != ERR_OK)
        return r;
    // The flag has to be tested first: without the extension the library returns all bits set,
    // which would read as every usage. The record shows 0 instead.
    pInfo->ui32KeyUsage = (X509_get_extension_flags(c) & EXFLAG_KUSAGE) != 0 ? X509KeyUsageFromLibrary(X509_get_key_usage(c)) : 0;
    r = FillExtKeyUsages(c, pInfo);
    if (r != ERR_OK)
        return r;
    // The results of the two conversions are not evaluated, so a time that cannot be converted
    // does not fail the call, unlike in X509CertGetValidity.
    X509TimeToMs(X509_get0_notAfter(c), &pInfo->notAfter);
    X509TimeToMs(X509_get0_notBefore(c), &pInfo->notBefore);
    const ASN1_OBJECT *sig = OBJ_nid2obj(X509_get_signature_nid(c));
    // An unknown algorithm gives an object of length 0; the field is then left as it was and the
    // call still succeeds.
    return sig != nullptr && OBJ_length(sig) > 0 ? RtsOIDFromObject(sig, &pInfo->signatureAlgorithm) : ERR_OK;
}

} // namespace

RTS_RESULT X509CertGetValidity(RTS_HANDLE hCert, RTS_UI64 *pNotBefore, RTS_UI64 *pNotAfter)
{
    X509CertHandleLock h(hCert);
    if (h.get() == nullptr)
        return ERR_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    // Either pointer may be null to leave out that time. If the start cannot be converted, the end
    // is not written.
    if (pNotBefore != nullptr)
        r = X509TimeToMs(X509_get0_notBefore(h.get()->pCert), pNotBefore);
    if (r == ERR_OK && pNotAfter != nullptr)
        r = X509TimeToMs(X509_get0_notAfter(h.get()->pCert), pNotAfter);
    return r;
}

extern "C" {

RTS_RESULT X509CertGetContent(RTS_HANDLE hCert, X509CertInfo *pInfo)
{
    if (OpenSSLCheckState("X509CertGetContent", CMPOPENSSL_STATE_OPERATIONAL | 8u) != ERR_OK)
        return ERR_FAILED;
    // The size has to be set beforehand, which X509CertInfoInit does for the caller below; another
    // size is refused before anything is written. After a failure in Fill the record can hold
    // lists already, so it needs X509CertInfoExit in that case too.
    if (pInfo == nullptr || pInfo->ui32Size != X509_CERT_INFO_SIZE)
        return ERR_PARAMETER;
    if (hCert == RTS_INVALID_HANDLE)
        return ERR_INVALID_HANDLE;
    X509CertHandleLock h(hCert);
    if (h.get() == nullptr)
        return ERR_INVALID_HANDLE;
    return Fill(h.get()->pCert, pInfo);
}

RTS_BOOL X509CertHasKeyUsage(RTS_HANDLE hCert, RTS_UI32 ui32KeyUsage, RTS_RESULT *pResult)
{
    X509CertHandleLock h(hCert);
    if (pResult != nullptr)
        *pResult = h.get() != nullptr ? ERR_OK : ERR_PARAMETER;
    if (h.get() == nullptr)
        return 0;
    X509 *c = h.get()->pCert;
    const RTS_UI32 want = X509KeyUsageToLibrary(ui32KeyUsage);
    // A certificate without the extension counts as having no usage, so each question for a real
    // usage is answered with no.
    const RTS_UI32 have = (X509_get_extension_flags(c) & EXFLAG_KUSAGE) != 0 ? X509_get_key_usage(c) : 0;
    // All the requested bits must be there: with 0xA0 wanted and 0x80 present the masked value is
    // 0x80, so the answer is no. If want is 0 the answer is yes.
    return (have & want) == want ? 1 : 0;
}

RTS_BOOL X509CertHasExtendedKeyUsage(RTS_HANDLE hCert, RTS_UI32 ui32Count, RtsOID *pOids, RTS_RESULT *pResult)
{
    auto answer = [&](RTS_RESULT r, bool yes) {
        if (pResult != nullptr)
            *pResult = r;
        return yes ? 1 : 0;
    };
    // An empty list of OIDs is an error and not a yes.
    if (hCert == nullptr || hCert == RTS_INVALID_HANDLE || ui32Count == 0 || pOids == nullptr)
        return answer(ERR_PARAMETER, false);
    X509CertInfo info;
    X509CertInfoInit(&info, sizeof(info));
    const RTS_RESULT r = X509CertGetContent(hCert, &info);
    // Fewer usages than requested is a no without comparing: two OIDs asked of a certificate that
    // has one.
    bool all = r == ERR_OK && info.ui32ExtKeyUsageCount >= ui32Count;
    // Each requested OID is looked up among those of the certificate, in any order; the first one
    // not found ends the search.
    for (RTS_UI32 i = 0; all && i < ui32Count; i++) {
        bool found = false;
        for (RTS_UI32 j = 0; !found && j < info.ui32ExtKeyUsageCount; j++)
            found = RtsOIDEqual(&pOids[i], &info.pExtKeyUsages[j]) != 0;
        all = found;
    }
    // Runs after a failed X509CertGetContent as well, since the record may be partly filled by
    // then.
    X509CertInfoExit(&info);
    return answer(r, all);
}

} // extern "C"
