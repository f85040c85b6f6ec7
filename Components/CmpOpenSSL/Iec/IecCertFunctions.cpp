// Object identifiers and the certificate store for controller application code: one record per
// call, the C function's answer stored back into it. A null record is ignored.
#include "IecCryptoRecords.h"

extern "C" {

// Here and in the functions below only the record pointer itself is tested. Pointers inside the
// record, such as pOid, go to the C function as they stand, and for a null record nothing is
// written, so the caller gets no answer.
void rtsoidclear(rtsoidclear_struct *p)
{
    if (p == nullptr)
        return;
    p->RtsOIDClear = RtsOIDClear(p->pOid);
}

void rtsoidcreate(rtsoidcreate_struct *p)
{
    if (p == nullptr)
        return;
    p->RtsOIDCreate = RtsOIDCreate(p->pszOid, p->pOid);
}

void rtsoidgetid(rtsoidgetid_struct *p)
{
    if (p == nullptr)
        return;
    p->RtsOIDGetID = RtsOIDGetID(p->pOid, p->pText);
}

void rtsoidgetname(rtsoidgetname_struct *p)
{
    if (p == nullptr)
        return;
    p->RtsOIDGetName = RtsOIDGetName(p->pOid, p->pText);
}

void x509certclose(x509certclose_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertClose = X509CertClose(p->hCert);
}

void x509certgetbinary(x509certgetbinary_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertGetBinary = X509CertGetBinary(p->hCert, p->format, p->pOut);
}

void x509certgetcontent(x509certgetcontent_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertGetContent = X509CertGetContent(p->hCert, p->pInfo);
}

void x509certgetpublickey(x509certgetpublickey_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertGetPublicKey = X509CertGetPublicKey(p->hCert, p->pKey);
}

void x509certgetthumbprint(x509certgetthumbprint_struct *p)
{
    if (p == nullptr)
        return;
    // piAlgorithmId is forwarded as a pointer, not as a number, so the application has to provide
    // a 32-bit variable that stays valid during the call.
    p->X509CertGetThumbprint = X509CertGetThumbprint(p->hCert, p->piAlgorithmId, p->pThumbprint);
}

void x509certinfoexit(x509certinfoexit_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertInfoExit = X509CertInfoExit(p->pInfo);
}

void x509certinfoinit(x509certinfoinit_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertInfoInit = X509CertInfoInit(p->pInfo, p->ui32Size);
}

void x509certkeyclose(x509certkeyclose_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertKeyClose = X509CertKeyClose(p->pKey);
}

void x509parsecertificate(x509parsecertificate_struct *p)
{
    if (p == nullptr)
        return;
    // The answer is a handle and not a status, so the result code travels separately through the
    // application's pResult pointer. The store functions below that answer with a handle split it
    // the same way.
    p->X509ParseCertificate = X509ParseCertificate(p->pCert, p->format, p->pResult);
}

void x509certgetprivatekey(x509certgetprivatekey_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertGetPrivateKey = X509CertGetPrivateKey(p->hCertStore, p->hCert, p->pKey);
}

void x509certstoreopen(x509certstoreopen_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreOpen = X509CertStoreOpen(p->cmpId, p->pResult);
}

void x509certstoreclose(x509certstoreclose_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreClose = X509CertStoreClose(p->hCertStore);
}

void x509certstoresearchgetfirst(x509certstoresearchgetfirst_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreSearchGetFirst = X509CertStoreSearchGetFirst(p->hCertStore, p->pFilter, p->ui32Count, p->pResult);
}

void x509certstoresearchgetnext(x509certstoresearchgetnext_struct *p)
{
    if (p == nullptr)
        return;
    // hPrevious is read but not updated here; the handle that comes back goes into the answer
    // field. To step on, the application has to move it into hPrevious before the next call,
    // otherwise that call starts from the same handle again.
    p->X509CertStoreSearchGetNext = X509CertStoreSearchGetNext(p->hCertStore, p->hPrevious, p->pFilter, p->ui32Count, p->pResult);
}

void x509certstoresearchgetfirst2(x509certstoresearchgetfirst2_struct *p)
{
    if (p == nullptr)
        return;
    // The second and third pair of search functions use records laid out like the first pair's,
    // but each forwards to its own C function, so a call must not be redirected just because the
    // records match.
    p->X509CertStoreSearchGetFirst2 = X509CertStoreSearchGetFirst2(p->hCertStore, p->pFilter, p->ui32Count, p->pResult);
}

void x509certstoresearchgetnext2(x509certstoresearchgetnext2_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreSearchGetNext2 =
        X509CertStoreSearchGetNext2(p->hCertStore, p->hPrevious, p->pFilter, p->ui32Count, p->pResult);
}

void x509certstoresearchgetfirst3(x509certstoresearchgetfirst3_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreSearchGetFirst3 = X509CertStoreSearchGetFirst3(p->hCertStore, p->pFilter, p->ui32Count, p->pResult);
}

void x509certstoresearchgetnext3(x509certstoresearchgetnext3_struct *p)
{
    if (p == nullptr)
        return;
    // The filter and its count are handed over again with each step, because nothing about the
    // search is remembered here between calls.
    p->X509CertStoreSearchGetNext3 =
        X509CertStoreSearchGetNext3(p->hCertStore, p->hPrevious, p->pFilter, p->ui32Count, p->pResult);
}

void x509certstoreregister(x509certstoreregister_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreRegister = X509CertStoreRegister(p->hCertStore, p->cmpId, p->pInfo, p->pResult);
}

void x509certstoreunregister(x509certstoreunregister_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreUnregister = X509CertStoreUnregister(p->hCertStore, p->hRegistration);
}

void x509certstoregetregisteredcert(x509certstoregetregisteredcert_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreGetRegisteredCert = X509CertStoreGetRegisteredCert(p->hCertStore, p->hRegistration, p->pResult);
}

void x509certstoregetregisteredcert2(x509certstoregetregisteredcert2_struct *p)
{
    if (p == nullptr)
        return;
    // The record adds pTime to what x509certstoregetregisteredcert passes. It stays a pointer to a
    // 64-bit value and is not dereferenced here.
    p->X509CertStoreGetRegisteredCert2 = X509CertStoreGetRegisteredCert2(p->hCertStore, p->hRegistration, p->pTime, p->pResult);
}

void x509certcreateselfsigned(x509certcreateselfsigned_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertCreateSelfSigned = X509CertCreateSelfSigned(p->hCertStore, p->ulReserved, p->pInfo, p->ulKeyLength, p->pResult);
}

void x509certcreatecsr(x509certcreatecsr_struct *p)
{
    if (p == nullptr)
        return;
    // The record holds the encoding as a signed 16-bit value, while the call is made with an
    // unsigned one of the same width. The cast keeps the bits: 1 stays 1, and -1 would arrive as
    // 65535.
    p->X509CertCreateCSR = X509CertCreateCSR(p->hCertStore, p->ulReserved, p->pInfo, p->ulKeyLength,
                                             static_cast<RTS_UI16>(p->encoding), p->pOut);
}

void x509certverify(x509certverify_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertVerify = X509CertVerify(p->hCertStore, p->hCert);
}

void x509certverify2(x509certverify2_struct *p)
{
    if (p == nullptr)
        return;
    // The record named verify2 is served by X509CertVerify3, which takes the time and the flags in
    // addition to the two handles; the answer still goes into the field X509CertVerify2. The field
    // name belongs to the record layout, so it does not follow the function called.
    p->X509CertVerify2 = X509CertVerify3(p->hCertStore, p->hCert, p->ulTime, p->ulFlags);
}

void x509certcmsverify(x509certcmsverify_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertCmsVerify = X509CertCmsVerify(p->hCertStore, p->pCms, p->format, p->pContentIn, p->pContentOut);
}

void x509certcmsdecrypt(x509certcmsdecrypt_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertCmsDecrypt = X509CertCmsDecrypt(p->hCertStore, p->hCert, p->pCms, p->format, p->pOut);
}

void x509certstoreaddcert(x509certstoreaddcert_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreAddCert = X509CertStoreAddCert(p->hCertStore, p->hBackend, p->hCert, p->trustLevel);
}

void x509certstoreremovecert(x509certstoreremovecert_struct *p)
{
    if (p == nullptr)
        return;
    // bDeleteKey is a single signed byte and is widened with its sign: 0 stays 0, 1 stays 1, and a
    // byte of 0xFF becomes -1, which still counts as true in a non-zero test.
    p->X509CertStoreRemoveCert = X509CertStoreRemoveCert(p->hCertStore, p->hBackend, p->hCert, static_cast<RTS_I32>(p->bDeleteKey));
}

void x509certstoregetfirstcert(x509certstoregetfirstcert_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertStoreGetFirstCert = X509CertStoreGetFirstCert(p->hCertStore, p->hBackend, p->trustLevel, p->pResult);
}

void x509certstoregetnextcert(x509certstoregetnextcert_struct *p)
{
    if (p == nullptr)
        return;
    // Unlike the record for the first certificate, this one has no trustLevel; the step is
    // described by the store, the backend and hPrevious alone.
    p->X509CertStoreGetNextCert = X509CertStoreGetNextCert(p->hCertStore, p->hBackend, p->hPrevious, p->pResult);
}

void x509certcheckhost(x509certcheckhost_struct *p)
{
    if (p == nullptr)
        return;
    // The yes/no answer lands in the record, while the status goes out through pResult, so the
    // application has two values to look at after the call.
    p->X509CertCheckHost = X509CertCheckHost(p->hCert, p->pszHost, p->ulFlags, p->pResult);
}

void x509certcheckip(x509certcheckip_struct *p)
{
    if (p == nullptr)
        return;
    /* The application hands over the four address bytes themselves, not a text. */
    p->X509CertCheckIP = X509CertCheckIP(p->hCert, p->pAddress, p->ulFlags, p->pResult);
}

void x509certisdatevalid(x509certisdatevalid_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertIsDateValid = X509CertIsDateValid(p->hCert, p->pResult);
}

void x509certisselfsigned(x509certisselfsigned_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertIsSelfSigned = X509CertIsSelfSigned(p->hCert, p->pResult);
}

// The C function gets the address of iPathLen inside the record and may write there while it runs,
// so the record has to stay in place until the call returns. The answer is stored only afterwards.
void x509certisauthority(x509certisauthority_struct *p)
{
    if (p == nullptr)
        return;
    /* The path length is an output of the record itself, behind the answer. */
    p->X509CertIsAuthority = X509CertIsAuthority(p->hCert, &p->iPathLen, p->pResult);
}

void x509certhasextendedkeyusage(x509certhasextendedkeyusage_struct *p)
{
    if (p == nullptr)
        return;
    // The count and the array pointer are passed on without a check, so the application has to
    // keep ui32Count in step with the identifiers behind pOids.
    p->X509CertHasExtendedKeyUsage = X509CertHasExtendedKeyUsage(p->hCert, p->ui32Count, p->pOids, p->pResult);
}

void x509certhaskeyusage(x509certhaskeyusage_struct *p)
{
    if (p == nullptr)
        return;
    p->X509CertHasKeyUsage = X509CertHasKeyUsage(p->hCert, p->ui32KeyUsage, p->pResult);
}

} // extern "C"
