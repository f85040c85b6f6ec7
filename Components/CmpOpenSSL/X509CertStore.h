// Interface of the certificate store of the crypto component: trust levels, store and certificate
// handles, the store's events and their records, and the operations on the store and on handles.
#pragma once

#include "ComponentModel.h"
#include "CmpEventMgr.h"
#include "CryptoApi.h"

/* X509TrustLevel: the four levels kept on disk, then "not in the store" and "in one store handle's
   chain list only". */
typedef RTS_I16 X509TrustLevel;
#define X509_TRUST_LEVEL_UNTRUSTED 1
#define X509_TRUST_LEVEL_TRUSTED 2
#define X509_TRUST_LEVEL_OWN 3
#define X509_TRUST_LEVEL_QUARANTINE 4
#define X509_TRUST_LEVEL_NONE 5
#define X509_TRUST_LEVEL_CHAIN 6

/* Certificate formats */
#define X509_FORMAT_DER 0
#define X509_FORMAT_PEM 1

/* Events of the store (provider CMPID_CmpOpenSSL) */
#define X509CERTSTORE_EVT_CHANGED 0x10001u   /* parameter: the trust level in a 64-bit slot */
#define X509CERTSTORE_EVT_VALIDITY 0x10002u  /* parameter: X509CertValidityEventParam */
#define X509CERTSTORE_EVT_NOT_VALID 0x20003u /* parameter: X509CertValidityEventParam */

/* Directories of the store and the exchange folders */
#define X509_DIR_OWN_CERT "$.pki$/own/cert/"
#define X509_DIR_TRUSTED_CERT "$.pki$/trusted/cert/"
#define X509_DIR_TRUSTED_CRL "$.pki$/trusted/crl/"
#define X509_DIR_UNTRUSTED "$.pki$/untrusted/"
#define X509_DIR_QUARANTINE "$.pki$/quarantine/"
#define X509_DIR_IMPORT "$cert$/import/"
#define X509_DIR_EXPORT "$cert$/export/"

/* The store's item in the device's reset-to-origin requests. */
#define X509_RESET_ORIGIN_ITEM 0x4u

typedef struct tagX509CertValidityEventParam {
    const char *pszUseCaseComponent;
    const char *pszIssuer;
    const char *pszThumbprint;
    RTS_UI64 notBefore; /* milliseconds since 1970, UTC */
    RTS_UI64 notAfter;
} X509CertValidityEventParam;

/* The device's reset-to-origin records: the query (event 0x10004) and the execution (event 0x10002). */
typedef struct tagX509ResetOriginQuery {
    RTS_UI64 hUser;
    RTS_UI32 ulItems;
    RTS_UI32 ulRefusedItems;
} X509ResetOriginQuery;
typedef struct tagX509ResetOriginExecute {
    RTS_UI32 ulExcludedItems;
    RTS_UI64 hUser;
    RTS_UI32 ulFailedItems;
} X509ResetOriginExecute;

#ifdef __cplusplus
static_assert(sizeof(X509CertValidityEventParam) == 40);
static_assert(sizeof(X509ResetOriginQuery) == 16);
static_assert(offsetof(X509ResetOriginExecute, hUser) == 8 && offsetof(X509ResetOriginExecute, ulFailedItems) == 16);
extern "C" {
#endif

/* ---- Store handles and backends ---- */
RTS_HANDLE X509CertStoreOpen(RTS_UI32 cmpId, RTS_RESULT *pResult);
RTS_RESULT X509CertStoreClose(RTS_HANDLE hCertStore);
RTS_HANDLE X509CertStoreGetFirstBackend(RTS_HANDLE hCertStore, RTS_UI32 ulFlags, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreGetNextBackend(RTS_HANDLE hCertStore, RTS_HANDLE hPrevBackend, RTS_UI32 ulFlags, RTS_RESULT *pResult);
RTS_RESULT X509CertStorGetBackendInfo(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, void *pInfo);

/* ---- Changing and walking the store (the backend argument is not examined) ---- */
RTS_RESULT X509CertStoreAddCert(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RTS_HANDLE hCert, X509TrustLevel level);
RTS_RESULT X509CertStoreRemoveCert(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RTS_HANDLE hCert, RTS_I32 bDeleteKey);
RTS_HANDLE X509CertStoreGetFirstCert(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, X509TrustLevel level, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreGetNextCert(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RTS_HANDLE hPrevious, RTS_RESULT *pResult);

/* ---- Certificate handles ---- */
RTS_HANDLE X509ParseCertificate(RtsByteString *pCert, RTS_I16 format, RTS_RESULT *pResult);
RTS_RESULT X509CertGetBinary(RTS_HANDLE hCert, RTS_I16 format, RtsByteString *pOut);
RTS_RESULT X509CertGetThumbprint(RTS_HANDLE hCert, RTS_I32 *piAlgorithmId, RtsByteString *pThumbprint);
RTS_RESULT X509CertGetThumbprintString(RTS_HANDLE hCert, RTS_UI32 ulCapacity, char *pszThumbprint);
RTS_RESULT X509CertClose(RTS_HANDLE hCert);
RTS_RESULT X509CertGetPublicKey(RTS_HANDLE hCert, RtsCryptoKey *pKey);
/* Own certificates only: the stored private key that belongs to the certificate. */
RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsCryptoKey *pKey);
RTS_RESULT X509CertKeyClose(RtsCryptoKey *pKey);
/* Boolean questions: the result receives 2 (and the answer is false) for a missing or dead handle. */
RTS_BOOL X509CertIsDateValid(RTS_HANDLE hCert, RTS_RESULT *pResult);
RTS_BOOL X509CertIsSelfSigned(RTS_HANDLE hCert, RTS_RESULT *pResult);
RTS_BOOL X509CertIsAuthority(RTS_HANDLE hCert, RTS_I32 *piPathLen, RTS_RESULT *pResult);
RTS_BOOL X509CertCheckHost(RTS_HANDLE hCert, const char *pszHost, RTS_UI32 ulFlags, RTS_RESULT *pResult);
RTS_BOOL X509CertCheckIP(RTS_HANDLE hCert, const RTS_UI8 *pbyAddress, RTS_UI32 ulFlags, RTS_RESULT *pResult);
RTS_BOOL X509CertCompare(RTS_HANDLE hCert1, RTS_HANDLE hCert2);

/* ---- Event callbacks ---- */
void X509CertStoreOnResetOrigin(EVENT_PARAM *pEventParam);
void X509CertStoreOnRecheckEvent(EVENT_PARAM *pEventParam);

#ifdef __cplusplus
}
#endif
