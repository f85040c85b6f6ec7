// Searching one trust level by filters (subject entry-wise or as a whole, validity at a time, key
// usages, extended key usages, thumbprint, subject alternative names). The walk runs under the
// lists' reader lock and copies the match's DER encoding out; the new handle is made afterwards.
#include "CertHandleLock.h"
#include "CertInfoInternal.h"
#include "CertStoreInternal.h"

#include <openssl/evp.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <vector>

namespace {

using Der = std::vector<unsigned char>;

// Finds the next certificate of one trust level that meets a caller's filter items and returns it
// as a new handle. The exported first and next variants end in X509CertStoreSearchGetNext3, which
// turns the items into a Query, copies the previous certificate as a position mark and builds the
// requested subject name. FindNext then walks the level's list and puts each entry to
// SubjectMatches and Passes. Only DER bytes leave the locked walk, so decoding and handle creation
// happen after the list lock is gone.
constexpr const char *kSearchName = "X509CertStoreSearchGetFirst";

/* What the filter items ask, after the three passes over the list. */
struct Query {
    X509TrustLevel level = 0;
    // The pointers in this struct are borrowed from the caller's filter items, so they must stay
    // valid until the search returns. Null means that the item was not given and does not restrict
    // the result.
    const X509CertNameList *pSubject = nullptr;
    bool exact = false;
    bool valid = false;
    bool keyUsageGiven = false;
    RTS_UI32 keyUsage = 0;
    const X509CertOidList *pExtKeyUsages = nullptr;
    const RtsByteString *pThumbprint = nullptr;
    const X509CertAltNameList *pAltNames = nullptr;
    // Milliseconds; null makes FindNext use the current time.
    const RTS_UI64 *pTime = nullptr;
};

struct NameDeleter {
    void operator()(X509_NAME *p) const { X509_NAME_free(p); }
};
struct CertDeleter {
    void operator()(X509 *p) const { X509_free(p); }
};
using Name = std::unique_ptr<X509_NAME, NameDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void LogFilterError(const char *pszWhat)
{
    // The text carries the same function name whichever first or next variant was called.
    LogAdd2(CmpOpenSSLGetLogFilter(), LOG_DEBUG, ERR_PARAMETER, 0, "%s: Only one %s per filter is allowed.", kSearchName, pszWhat);
}

// Trust level and subject may occur once each, and a second one ends the search. For the other
// types a later item replaces an earlier one of the same type, so two key usage items leave only
// the second mask in force.
RTS_RESULT ReadFilters(const X509CertSearchFilter *pFilter, RTS_UI32 count, Query *q)
{
    bool levelSeen = false;
    for (RTS_UI32 i = 0; i < count; i++) {
        if (pFilter[i].ui16Type != X509_SEARCH_TRUST_LEVEL)
            continue;
        if (levelSeen) {
            LogFilterError("trust level");
            return ERR_PARAMETER;
        }
        levelSeen = true;
        q->level = static_cast<X509TrustLevel>(pFilter[i].value.ui16TrustLevel);
    }
    bool subjectSeen = false;
    for (RTS_UI32 i = 0; i < count; i++) {
        if (pFilter[i].ui16Type != X509_SEARCH_SUBJECT)
            continue;
        if (subjectSeen) {
            LogFilterError("subject");
            return ERR_PARAMETER;
        }
        subjectSeen = true;
        q->pSubject = pFilter[i].value.pSubject;
        // A subject item without a name is refused here, because later a null pSubject means that
        // no subject was asked for.
        if (q->pSubject == nullptr)
            return ERR_PARAMETER;
    }
    for (RTS_UI32 i = 0; i < count; i++) {
        const X509CertSearchFilter &f = pFilter[i];
        switch (f.ui16Type) {
        case X509_SEARCH_SUBJECT_EXACT: q->exact = true; break;
        case X509_SEARCH_VALID: q->valid = true; break;
        case X509_SEARCH_KEY_USAGE:
            q->keyUsageGiven = true;
            q->keyUsage = f.value.ui32KeyUsage;
            break;
        case X509_SEARCH_EXT_KEY_USAGE:
            q->pExtKeyUsages = f.value.pExtKeyUsages;
            // An empty list may come with a null pointer. Passes skips lists with a count of zero,
            // so such an item restricts nothing.
            if (q->pExtKeyUsages == nullptr || (q->pExtKeyUsages->ui32Count > 0 && q->pExtKeyUsages->pOids == nullptr))
                return ERR_PARAMETER;
            break;
        case X509_SEARCH_THUMBPRINT:
            // The exact length is required here because ThumbprintIs compares that many bytes
            // without looking at ui32Len again.
            if (f.value.pThumbprint == nullptr || f.value.pThumbprint->pByData == nullptr ||
                f.value.pThumbprint->ui32Len != X509_THUMBPRINT_LEN)
                return ERR_PARAMETER;
            q->pThumbprint = f.value.pThumbprint;
            break;
        case X509_SEARCH_ALT_NAMES:
            q->pAltNames = f.value.pAltNames;
            if (q->pAltNames == nullptr || (q->pAltNames->ui32Count > 0 && q->pAltNames->pNames == nullptr))
                return ERR_PARAMETER;
            break;
        case X509_SEARCH_TIME: q->pTime = f.value.pui64Time; break;
        default: break;
        }
    }
    // A missing trust level is reported only after the other items were read, so a malformed item
    // answers ERR_PARAMETER even when the level is missing too.
    return levelSeen ? ERR_OK : ERR_FAILED;
}

// Compares the encoded content bytes of the two OIDs. The length test comes first and keeps memcmp
// within both buffers; two empty OIDs are equal without a compare.
bool OidIs(const RtsOID &oid, const ASN1_OBJECT *obj)
{
    const int n = OBJ_length(obj);
    return n >= 0 && static_cast<RTS_UI32>(n) == oid.ui32Len && (n == 0 || memcmp(RtsOIDBytes(&oid), OBJ_get0_data(obj), n) == 0);
}

bool ValidAt(X509 *c, time_t ref)
{
    // X509_cmp_time gives -1 for a time before or equal to ref, 1 for a later one and 0 on error.
    // A certificate is therefore valid in the very second of notBefore, no longer in the second of
    // notAfter, and never when a time cannot be read.
    return X509_cmp_time(X509_get0_notBefore(c), &ref) == -1 && X509_cmp_time(X509_get0_notAfter(c), &ref) == 1;
}

bool KeyUsageAllowed(X509 *c, RTS_UI32 bits)
{
    const RTS_UI32 want = X509KeyUsageToLibrary(bits);
    // Without the extension X509_get_key_usage reports all bits set, which would let each request
    // pass. Taking 0 instead makes a certificate without key usage fail as soon as one bit is
    // wanted.
    const RTS_UI32 have = (X509_get_extension_flags(c) & EXFLAG_KUSAGE) != 0 ? X509_get_key_usage(c) : 0;
    // All wanted bits must be there: want 0x06 against have 0x02 gives 0x02 and fails, against
    // 0x86 it gives 0x06 and passes.
    return (have & want) == want;
}

bool HasExtKeyUsages(X509 *c, const X509CertOidList &want)
{
    // The decoded list is a separate object that has to be freed here. It is null when the
    // extension is absent or cannot be decoded, and then ok is false and the loop never touches
    // it.
    auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr));
    bool ok = eku != nullptr && static_cast<RTS_UI32>(sk_ASN1_OBJECT_num(eku)) >= want.ui32Count;
    // Each wanted OID is looked up among all entries, so order does not matter and further usages
    // in the certificate do no harm. The first one not found ends the loop.
    for (RTS_UI32 i = 0; ok && i < want.ui32Count; i++) {
        bool found = false;
        for (int j = 0; !found && j < sk_ASN1_OBJECT_num(eku); j++)
            found = OidIs(want.pOids[i], sk_ASN1_OBJECT_value(eku, j));
        ok = found;
    }
    EXTENDED_KEY_USAGE_free(eku);
    return ok;
}

// Hashes the whole certificate with SHA-1 on each call; a failed digest counts as no match.
bool ThumbprintIs(X509 *c, const RtsByteString &tp)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    return X509_digest(c, EVP_sha1(), md, &n) == 1 && n == X509_THUMBPRINT_LEN && memcmp(md, tp.pByData, n) == 0;
}

bool Ia5Is(const ASN1_IA5STRING *s, const char *psz)
{
    // Comparing the full ASN.1 length with strlen keeps a certificate string with an embedded zero
    // byte from matching the shorter text before it. The comparison is case-sensitive, for DNS
    // names as well.
    return s != nullptr && psz != nullptr && static_cast<size_t>(ASN1_STRING_length(s)) == strlen(psz) &&
           memcmp(ASN1_STRING_get0_data(s), psz, strlen(psz)) == 0;
}

bool AltNameIs(const GENERAL_NAME *g, const X509CertAltName &a)
{
    int type = 0;
    // The value points into g and must not be freed. Its real type depends on the name type, so
    // each case tests type before it reads through the cast pointer.
    void *v = GENERAL_NAME_get0_value(g, &type);
    switch (a.ui16Type) {
    case X509_ALTNAME_EMAIL: return type == GEN_EMAIL && Ia5Is(static_cast<ASN1_IA5STRING *>(v), a.value.pszText);
    case X509_ALTNAME_DNS: return type == GEN_DNS && Ia5Is(static_cast<ASN1_IA5STRING *>(v), a.value.pszText);
    case X509_ALTNAME_URI: return type == GEN_URI && Ia5Is(static_cast<ASN1_IA5STRING *>(v), a.value.pszText);
    case X509_ALTNAME_IPV4: {
        auto *ip = static_cast<ASN1_OCTET_STRING *>(v);
        // The length of 4 keeps out IPv6 addresses, which have 16 bytes under the same name type.
        return type == GEN_IPADD && ASN1_STRING_length(ip) == 4 && memcmp(ASN1_STRING_get0_data(ip), a.value.abyIPv4, 4) == 0;
    }
    case X509_ALTNAME_RID: return type == GEN_RID && OidIs(a.value.oid, static_cast<ASN1_OBJECT *>(v));
    // An unknown requested type matches nothing, which makes HasAltNames reject the certificate.
    default: return false;
    }
}

// Works like HasExtKeyUsages: every wanted name must be found, in whatever order, and a
// certificate without the extension fails.
bool HasAltNames(X509 *c, const X509CertAltNameList &want)
{
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
    bool ok = names != nullptr && static_cast<RTS_UI32>(sk_GENERAL_NAME_num(names)) >= want.ui32Count;
    for (RTS_UI32 i = 0; ok && i < want.ui32Count; i++) {
        bool found = false;
        for (int j = 0; !found && j < sk_GENERAL_NAME_num(names); j++)
            found = AltNameIs(sk_GENERAL_NAME_value(names, j), want.pNames[i]);
        ok = found;
    }
    GENERAL_NAMES_free(names);
    return ok;
}

/* Every entry of the name is in the subject with the same OID and the same value (string type,
   length and bytes). */
bool HoldsEntries(const X509_NAME *subject, const X509_NAME *name)
{
    for (int i = 0; i < X509_NAME_entry_count(name); i++) {
        const X509_NAME_ENTRY *want = X509_NAME_get_entry(name, i);
        bool found = false;
        for (int j = 0; !found && j < X509_NAME_entry_count(subject); j++) {
            const X509_NAME_ENTRY *have = X509_NAME_get_entry(subject, j);
            // ASN1_STRING_cmp does no folding, so "Acme" and "ACME" differ here.
            found = OBJ_cmp(X509_NAME_ENTRY_get_object(want), X509_NAME_ENTRY_get_object(have)) == 0 &&
                    ASN1_STRING_cmp(X509_NAME_ENTRY_get_data(want), X509_NAME_ENTRY_get_data(have)) == 0;
        }
        if (!found)
            return false;
    }
    return true;
}

bool SubjectMatches(X509 *c, const X509_NAME *name, bool exact)
{
    const X509_NAME *subject = X509_get_subject_name(c);
    if (X509_NAME_entry_count(subject) < X509_NAME_entry_count(name))
        return false;
    // X509_NAME_cmp compares the canonical form, which ignores case and surplus spaces, and needs
    // the same entries in the same order. Without exact, a subject that merely contains the
    // requested entries also passes: a request for O=Acme accepts CN=Press, O=Acme.
    return X509_NAME_cmp(subject, name) == 0 || (!exact && HoldsEntries(subject, name));
}

// Each filter given must hold and absent ones are skipped. ref counts only together with the
// validity filter, so a time item alone changes nothing.
bool Passes(X509 *c, const Query &q, time_t ref)
{
    if (q.valid && !ValidAt(c, ref))
        return false;
    if (q.keyUsageGiven && !KeyUsageAllowed(c, q.keyUsage))
        return false;
    if (q.pExtKeyUsages != nullptr && q.pExtKeyUsages->ui32Count > 0 && !HasExtKeyUsages(c, *q.pExtKeyUsages))
        return false;
    if (q.pThumbprint != nullptr && !ThumbprintIs(c, *q.pThumbprint))
        return false;
    if (q.pAltNames != nullptr && q.pAltNames->ui32Count > 0 && !HasAltNames(c, *q.pAltNames))
        return false;
    return true;
}

/* The walk over the level, from after pAfter: the first certificate that passes every test. */
RTS_RESULT FindNext(const Query &q, X509 *pAfter, const X509_NAME *name, Der *pOut)
{
    // The filter time is cut to whole seconds: 1700000000999 becomes 1700000000.
    const time_t ref = q.pTime != nullptr ? static_cast<time_t>(*q.pTime / 1000u) : time(nullptr);
    std::shared_lock<std::shared_mutex> guard(X509CertStoreListLock());
    STACK_OF(X509) *list = X509CertStoreList(q.level);
    if (list == nullptr)
        return ERR_NO_OBJECT;
    int i = 0;
    if (pAfter != nullptr) {
        // pAfter is a duplicate, so finding it relies on the list comparing certificates by
        // content and not by pointer.
        const int at = sk_X509_find(list, pAfter);
        if (at < 0 && name == nullptr)
            return ERR_NO_OBJECT; /* the previous certificate left the level */
        // Found at index 4, the walk goes on at 5. If it is no longer listed and a subject was
        // given, the walk begins again at 0.
        i = at < 0 ? 0 : at + 1;
    }
    for (; i < sk_X509_num(list); i++) {
        X509 *c = sk_X509_value(list, i);
        if (name != nullptr && !SubjectMatches(c, name, q.exact))
            continue;
        if (!Passes(c, q, ref))
            continue;
        // The first call only measures the encoding. A certificate that cannot be encoded ends the
        // search with an error instead of being skipped.
        const int n = i2d_X509(c, nullptr);
        if (n <= 0)
            return ERR_FAILED;
        pOut->resize(static_cast<size_t>(n));
        // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of the
        // buffer's start.
        unsigned char *p = pOut->data();
        i2d_X509(c, &p);
        return ERR_OK;
    }
    return ERR_NO_OBJECT;
}

// Returns a certificate that the caller owns, or null when the bytes cannot be decoded.
X509 *FromDer(const Der &der)
{
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

} // namespace

extern "C" {

RTS_HANDLE X509CertStoreSearchGetNext3(RTS_HANDLE hCertStore, RTS_HANDLE hPrevious, X509CertSearchFilter *pFilter,
                                       RTS_UI32 ui32Count, RTS_RESULT *pResult)
{
    // Each failure leaves through here, so the caller gets the invalid handle and, if it passed
    // pResult, the reason.
    auto fail = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (OpenSSLCheckState(kSearchName, CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return fail(ERR_FAILED);
    if (hCertStore == RTS_INVALID_HANDLE || X509StoreHandleLive(hCertStore) == nullptr)
        return fail(ERR_INVALID_HANDLE);
    if (pFilter == nullptr || ui32Count == 0)
        return fail(ERR_PARAMETER);
    // Owned by this scope, as is name below, so the early returns need no clean-up of their own.
    Cert after;
    if (hPrevious != RTS_INVALID_HANDLE) {
        X509CertHandleLock h(hPrevious);
        // The invalid handle means a search from the start, whereas a null handle is an error of
        // the caller.
        if (h.get() == nullptr)
            return fail(hPrevious == nullptr ? ERR_PARAMETER : h.result());
        /* a copy marks the position, so the handle may change meanwhile */
        after.reset(X509_dup(h.get()->pCert));
        if (!after)
            return fail(ERR_FAILED);
    }
    Query q;
    RTS_RESULT r = ReadFilters(pFilter, ui32Count, &q);
    if (r != ERR_OK)
        return fail(r);
    // Stays empty without a subject filter; FindNext takes the null pointer as a request to skip
    // the subject test.
    Name name;
    if (q.pSubject != nullptr) {
        name.reset(X509_NAME_new());
        if (!name)
            return fail(ERR_NOMEMORY);
        r = X509CertNameAddEntries(q.pSubject, name.get());
        if (r != ERR_OK)
            return fail(r);
    }
    // These are the levels that GetCert walks as well; a level outside them is refused before a
    // list is looked up.
    if (q.level < X509_TRUST_LEVEL_UNTRUSTED || q.level > X509_TRUST_LEVEL_QUARANTINE)
        return fail(ERR_PARAMETER);
    Der der;
    r = FindNext(q, after.get(), name.get(), &der);
    if (r != ERR_OK)
        return fail(r);
    X509 *cert = FromDer(der);
    if (cert == nullptr)
        return fail(ERR_FAILED);
    // The certificate is handed over to X509CertHandleNew together with pResult; it is not freed
    // here.
    return X509CertHandleNew(cert, q.level, q.level == X509_TRUST_LEVEL_OWN ? 1 : 0, pResult);
}

RTS_HANDLE X509CertStoreSearchGetFirst3(RTS_HANDLE hCertStore, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count,
                                        RTS_RESULT *pResult)
{
    // The invalid handle as predecessor starts the walk at the head of the level.
    return X509CertStoreSearchGetNext3(hCertStore, RTS_INVALID_HANDLE, pFilter, ui32Count, pResult);
}

RTS_HANDLE X509CertStoreSearchGetFirst2(RTS_HANDLE hCertStore, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count,
                                        RTS_RESULT *pResult)
{
    return X509CertStoreSearchGetNext3(hCertStore, RTS_INVALID_HANDLE, pFilter, ui32Count, pResult);
}

RTS_HANDLE X509CertStoreSearchGetFirst(RTS_HANDLE hCertStore, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count,
                                       RTS_RESULT *pResult)
{
    return X509CertStoreSearchGetNext3(hCertStore, RTS_INVALID_HANDLE, pFilter, ui32Count, pResult);
}

RTS_HANDLE X509CertStoreSearchGetNext2(RTS_HANDLE hCertStore, RTS_HANDLE hPrevious, X509CertSearchFilter *pFilter,
                                       RTS_UI32 ui32Count, RTS_RESULT *pResult)
{
    return X509CertStoreSearchGetNext3(hCertStore, hPrevious, pFilter, ui32Count, pResult);
}

RTS_HANDLE X509CertStoreSearchGetNext(RTS_HANDLE hCertStore, RTS_HANDLE hPrevious, X509CertSearchFilter *pFilter,
                                      RTS_UI32 ui32Count, RTS_RESULT *pResult)
{
    return X509CertStoreSearchGetNext3(hCertStore, hPrevious, pFilter, ui32Count, pResult);
}

} // extern "C"
