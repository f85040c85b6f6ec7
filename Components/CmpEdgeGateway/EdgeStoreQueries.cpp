// The link's questions to the certificate store that need a description built first: the search
// for the configured own certificate by its thumbprint, and the registration of the link's use
// case (the own certificate with the common name "ZUN-EdgeGateway" and digital-signature usage).
#include "EdgeGatewayInternal.h"
#include "X509CertStore.h"

#include <cstring>

RTS_HANDLE EdgeCertFindOwnByThumbprint(RTS_HANDLE hStore, const RTS_UI8 *pThumbprint, RTS_UI32 ulLen, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    r = ERR_NO_OBJECT;
    if (!RtsHandleValid(hStore) || pThumbprint == nullptr || ulLen != 20)
        return RTS_INVALID_HANDLE;
    RTS_UI8 ab[20];
    memcpy(ab, pThumbprint, sizeof(ab));
    const RtsByteString thumbprint = {sizeof(ab), sizeof(ab), ab, 0};
    X509CertSearchFilter filters[2] = {};
    filters[0].ui16Type = X509_SEARCH_TRUST_LEVEL;
    filters[0].value.ui16TrustLevel = X509_TRUST_LEVEL_OWN;
    filters[1].ui16Type = X509_SEARCH_THUMBPRINT;
    filters[1].value.pThumbprint = &thumbprint;
    RTS_HANDLE h = X509CertStoreSearchGetFirst(hStore, filters, 2, &r);
    if (!RtsHandleValid(h)) {
        if (r == ERR_OK)
            r = ERR_NO_OBJECT;
        return RTS_INVALID_HANDLE;
    }
    r = ERR_OK;
    return h;
}

RTS_BOOL EdgeCertHasServerAuthUsage(RTS_HANDLE hCert)
{
    RtsOID oid = {};
    if (RtsOIDCreate(EDGE_SERVER_AUTH_OID, &oid) != ERR_OK)
        return 0;
    RTS_RESULT r = ERR_OK;
    const RTS_BOOL b = X509CertHasExtendedKeyUsage(hCert, 1, &oid, &r);
    RtsOIDClear(&oid);
    return b != 0 && r == ERR_OK ? 1 : 0;
}

RTS_HANDLE EdgeUseCaseRegister(RTS_HANDLE hStore, RTS_RESULT *pResult)
{
    char szCommonName[] = EDGE_USE_CASE_CN;
    X509CertNameEntry entry = {};
    if (RtsOIDCreate("2.5.4.3", &entry.oid) != ERR_OK) {
        if (pResult != nullptr)
            *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    entry.pszValue = szCommonName;
    X509CertInfo info = {};
    info.ui32Size = X509_CERT_INFO_SIZE;
    info.subject.ui32Count = 1;
    info.subject.pEntries = &entry;
    info.ui32KeyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE;
    /* the store copies the description; the name and OID here are the caller's */
    RTS_HANDLE h = X509CertStoreRegister(hStore, CMPID_CmpEdgeGateway, &info, pResult);
    RtsOIDClear(&entry.oid);
    return h;
}
