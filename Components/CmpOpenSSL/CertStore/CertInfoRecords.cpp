// X509CertInfo: initialising, releasing everything it owns, and the deep copy a registration keeps
// of a component's description.
#include "CertInfoInternal.h"
#include "OpenSSLInternal.h"
#include "SysMem.h"

#include <string.h>

namespace {

// The memory is zeroed so that a half-filled array can be released: untouched entries have null
// pointers and OIDs of length 0. No constructors run, so T must be a plain record.
template <typename T> T *AllocArray(RTS_UI32 n)
{
    RTS_RESULT r = ERR_OK;
    void *p = SysMemAllocData(CMPOPENSSL_MEM_TAG, static_cast<RTS_SIZE>(n) * sizeof(T), &r);
    if (p != nullptr)
        memset(p, 0, static_cast<size_t>(n) * sizeof(T));
    return static_cast<T *>(p);
}

void Free(void *p)
{
    if (p != nullptr)
        SysMemFreeData(CMPOPENSSL_MEM_TAG, p);
}

// Null stands both for a null source and for a failed allocation, so callers test the source
// first.
char *CopyText(const char *psz)
{
    if (psz == nullptr)
        return nullptr;
    const size_t n = strlen(psz) + 1;
    RTS_RESULT r = ERR_OK;
    auto *p = static_cast<char *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, n, &r));
    if (p != nullptr)
        memcpy(p, psz, n);
    return p;
}

// Copying and releasing both ask this function which entries own a text, so a new text kind must
// be added here to be copied and freed alike.
bool IsTextType(RTS_UI16 type)
{
    return type == X509_ALTNAME_EMAIL || type == X509_ALTNAME_DNS || type == X509_ALTNAME_URI;
}

/* A part that fails is left empty. */
RTS_RESULT CopyNames(const X509CertNameList &src, X509CertNameList *pDst)
{
    *pDst = {};
    if (src.ui32Count == 0)
        return ERR_OK;
    if (src.pEntries == nullptr)
        return ERR_FAILED;
    // The count is complete from the start, although the entries are still empty. The release on
    // failure therefore walks the whole array and finds zeroes in the part not yet copied. The
    // destination is set only when everything is there.
    X509CertNameList out = {src.ui32Count, AllocArray<X509CertNameEntry>(src.ui32Count)};
    if (out.pEntries == nullptr)
        return ERR_FAILED;
    for (RTS_UI32 i = 0; i < src.ui32Count; i++) {
        const X509CertNameEntry &e = src.pEntries[i];
        X509CertNameEntry &d = out.pEntries[i];
        // An entry without a value stays without one; only a text that exists and cannot be copied
        // counts as a failure.
        if (RtsOIDCopy(&e.oid, &d.oid) != ERR_OK || (e.pszValue != nullptr && (d.pszValue = CopyText(e.pszValue)) == nullptr)) {
            X509CertNameListRelease(&out);
            return ERR_FAILED;
        }
    }
    *pDst = out;
    return ERR_OK;
}

RTS_RESULT CopyAltNames(const X509CertAltNameList &src, X509CertAltNameList *pDst)
{
    *pDst = {};
    if (src.ui32Count == 0)
        return ERR_OK;
    if (src.pNames == nullptr)
        return ERR_FAILED;
    X509CertAltNameList out = {src.ui32Count, AllocArray<X509CertAltName>(src.ui32Count)};
    if (out.pNames == nullptr)
        return ERR_FAILED;
    for (RTS_UI32 i = 0; i < src.ui32Count; i++) {
        const X509CertAltName &a = src.pNames[i];
        X509CertAltName &d = out.pNames[i];
        bool ok = true;
        // Only the member that the type names is valid in the source, so each kind is copied in
        // its own way. An unknown kind fails the list, since it cannot be known what it owns.
        if (IsTextType(a.ui16Type))
            ok = a.value.pszText == nullptr || (d.value.pszText = CopyText(a.value.pszText)) != nullptr;
        else if (a.ui16Type == X509_ALTNAME_IPV4)
            memcpy(d.value.abyIPv4, a.value.abyIPv4, sizeof(d.value.abyIPv4));
        else if (a.ui16Type == X509_ALTNAME_RID)
            ok = RtsOIDCopy(&a.value.oid, &d.value.oid) == ERR_OK;
        else
            ok = false;
        if (!ok) {
            X509CertAltNameListRelease(&out);
            return ERR_FAILED;
        }
        // The type is written last, because X509CertAltNameListRelease uses it to decide what to
        // free. A failed entry keeps type 0 and holds no copied text or OID bytes.
        d.ui16Type = a.ui16Type;
    }
    *pDst = out;
    return ERR_OK;
}

/* An OID whose heap bytes cannot be had stays empty together with the ones after it; only a
   missing array fails the part. */
RTS_RESULT CopyExtKeyUsages(const X509CertInfo &src, X509CertInfo *pDst)
{
    pDst->ui32ExtKeyUsageCount = 0;
    pDst->pExtKeyUsages = nullptr;
    if (src.ui32ExtKeyUsageCount == 0)
        return ERR_OK;
    if (src.pExtKeyUsages == nullptr)
        return ERR_FAILED;
    RtsOID *oids = AllocArray<RtsOID>(src.ui32ExtKeyUsageCount);
    if (oids == nullptr)
        return ERR_FAILED;
    // The full count is kept after a break. The remaining entries have length 0, for which
    // RtsOIDToObject gives null, so X509CertExtKeyUsageExtension leaves them out.
    for (RTS_UI32 i = 0; i < src.ui32ExtKeyUsageCount; i++)
        if (RtsOIDCopy(&src.pExtKeyUsages[i], &oids[i]) != ERR_OK)
            break;
    pDst->ui32ExtKeyUsageCount = src.ui32ExtKeyUsageCount;
    pDst->pExtKeyUsages = oids;
    return ERR_OK;
}

} // namespace

// Frees what each entry owns before the array that holds the entries. The list ends up zeroed, so
// a second call does nothing.
void X509CertNameListRelease(X509CertNameList *pList)
{
    if (pList == nullptr)
        return;
    if (pList->pEntries != nullptr) {
        for (RTS_UI32 i = 0; i < pList->ui32Count; i++) {
            RtsOIDClear(&pList->pEntries[i].oid);
            Free(pList->pEntries[i].pszValue);
        }
        Free(pList->pEntries);
    }
    *pList = {};
}

void X509CertAltNameListRelease(X509CertAltNameList *pList)
{
    if (pList == nullptr)
        return;
    if (pList->pNames != nullptr) {
        for (RTS_UI32 i = 0; i < pList->ui32Count; i++) {
            X509CertAltName &a = pList->pNames[i];
            // Address entries own nothing. Their bytes must not be taken for a pointer, so the
            // type is checked before anything is freed.
            if (IsTextType(a.ui16Type))
                Free(a.value.pszText);
            else if (a.ui16Type == X509_ALTNAME_RID)
                RtsOIDClear(&a.value.oid);
        }
        Free(pList->pNames);
    }
    *pList = {};
}

// The old pointers of the destination are overwritten without being released, so it must come from
// X509CertInfoInit or X509CertInfoExit. After a failure the parts already copied stay in it, and
// X509CertInfoExit releases them.
RTS_RESULT X509CertInfoCopy(const X509CertInfo *pSource, X509CertInfo *pDestination)
{
    if (pSource == nullptr || pDestination == nullptr)
        return ERR_FAILED;
    pDestination->ui32Size = pSource->ui32Size;
    pDestination->notBefore = pSource->notBefore;
    pDestination->notAfter = pSource->notAfter;
    pDestination->ui32KeyUsage = pSource->ui32KeyUsage;
    // The chain stops at the first failure, so later parts keep the zeroes they had before the
    // call. Those zeroes are what makes the release of a partial copy work.
    if (CopyNames(pSource->issuer, &pDestination->issuer) != ERR_OK ||
        CopyNames(pSource->subject, &pDestination->subject) != ERR_OK ||
        CopyAltNames(pSource->altNames, &pDestination->altNames) != ERR_OK ||
        CopyExtKeyUsages(*pSource, pDestination) != ERR_OK)
        return ERR_FAILED;
    pDestination->signatureAlgorithm = {};
    return RtsOIDCopy(&pSource->signatureAlgorithm, &pDestination->signatureAlgorithm) == ERR_OK ? ERR_OK : ERR_FAILED;
}

extern "C" {

// The size passed in must equal the size this component was built with, so that both sides agree
// on the record's layout. Former contents are overwritten, not released, so a record in use must
// go through X509CertInfoExit first.
RTS_RESULT X509CertInfoInit(X509CertInfo *pInfo, RTS_UI32 ui32Size)
{
    if (pInfo == nullptr || ui32Size != X509_CERT_INFO_SIZE)
        return ERR_PARAMETER;
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->ui32Size = X509_CERT_INFO_SIZE;
    return ERR_OK;
}

// Releases the parts by their own counts and types. A record that was neither initialised nor
// zeroed must not be passed, as its pointers would be freed.
RTS_RESULT X509CertInfoExit(X509CertInfo *pInfo)
{
    if (pInfo == nullptr)
        return ERR_PARAMETER;
    if (pInfo->pExtKeyUsages != nullptr) {
        for (RTS_UI32 i = 0; i < pInfo->ui32ExtKeyUsageCount; i++)
            RtsOIDClear(&pInfo->pExtKeyUsages[i]);
        Free(pInfo->pExtKeyUsages);
    }
    X509CertAltNameListRelease(&pInfo->altNames);
    X509CertNameListRelease(&pInfo->subject);
    X509CertNameListRelease(&pInfo->issuer);
    RtsOIDClear(&pInfo->signatureAlgorithm);
    // This also sets ui32Size to 0. A repeated call finds only null pointers and has nothing to
    // free.
    memset(pInfo, 0, sizeof(*pInfo));
    return ERR_OK;
}

} // extern "C"
