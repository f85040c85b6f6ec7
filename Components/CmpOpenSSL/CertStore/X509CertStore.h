// Interface of the certificate store of the crypto component: trust levels, store and certificate
// handles, the store's events and their records, and the operations on the store and on handles.
#pragma once

#include "ComponentModel.h"
#include "CmpEventMgr.h"
#include "CryptoApi.h"
#include "X509CertInfo.h"
#include "CmpAsyncMgr.h"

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

/* Certificate background jobs: kind, completion record handed to the completion function, and
   the job record (allocated by the starting function, released by the job after its completion). */
#define X509_ASYNC_KIND_DH_PARAMS 0u
#define X509_ASYNC_KIND_SELF_SIGNED 1u
#define X509_ASYNC_KIND_CSR 2u
#define X509_ASYNC_TASK_NAME "X509AsyncTask"
#define X509_ASYNC_TASK_PRIORITY 255u

typedef struct tagX509AsyncResult {
    RTS_UI32 ui32Kind;
    RTS_RESULT result;
    void *pObject;   /* kind 1: certificate handle or RTS_INVALID_HANDLE (the callee closes it); kind 2: the
                        caller's RtsByteString; kind 0: null */
    void *pUserData; /* as given to the start call */
} X509AsyncResult;

typedef RTS_RESULT (*PFX509ASYNCCOMPLETION)(X509AsyncResult *pResult);

typedef struct tagX509AsyncJob {
    RTS_HANDLE hJob; /* written by the job manager */
    RTS_UI32 ui32Kind;
    union {
        struct {
            RTS_UI32 ui32PrimeBits;
            RTS_RESULT result;
        } dh;                   /* kind 0 */
        RTS_HANDLE hCertStore; /* kinds 1 and 2 */
    } u1;
    RTS_UI64 ui64Reserved;
    X509CertInfo *pInfo;
    RTS_UI32 ui32KeyLengthOrIgnored; /* kind 1: key length; kind 2: not used */
    RTS_UI32 ui32KeyLength;          /* kind 2: key length */
    union {
        RTS_HANDLE hCert;    /* kind 1: the new certificate */
        RTS_UI16 usEncoding; /* kind 2 */
    } u2;
    union {
        RTS_UI32 bCA;        /* kind 1 */
        RtsByteString *pOut; /* kind 2 */
    } u3;
    ASYNC_TASK_INFO *pTaskInfo;
    PFX509ASYNCCOMPLETION pfCompletion;
    X509AsyncResult completion;
} X509AsyncJob;

#ifdef __cplusplus
static_assert(sizeof(X509AsyncResult) == 24);
static_assert(offsetof(X509AsyncJob, pInfo) == 32 && offsetof(X509AsyncJob, completion) == 80);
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

/* ---- Searching a trust level by filters, and what a certificate holds ---- */
/* Filter types: 0 trust level (u16, required once), 1 subject (X509CertNameList *, at most once),
   2 the subject must equal the subject filter as a whole, 3 valid at the reference time, 4 key
   usage (u32 X509_KEY_USAGE_* bits), 5 extended key usages (X509CertOidList *), 6 SHA-1 thumbprint
   (RtsByteString * of 20 bytes), 7 subject alternative names (X509CertAltNameList *), 8 reference
   time of type 3 (RTS_UI64 * milliseconds since 1970; null or absent: now). For types 4..8 the last
   item of the type counts; other types are ignored. */
#define X509_SEARCH_TRUST_LEVEL 0u
#define X509_SEARCH_SUBJECT 1u
#define X509_SEARCH_SUBJECT_EXACT 2u
#define X509_SEARCH_VALID 3u
#define X509_SEARCH_KEY_USAGE 4u
#define X509_SEARCH_EXT_KEY_USAGE 5u
#define X509_SEARCH_THUMBPRINT 6u
#define X509_SEARCH_ALT_NAMES 7u
#define X509_SEARCH_TIME 8u
typedef struct tagX509CertSearchFilter {
    RTS_UI16 ui16Type;
    RTS_UI8 abyReserved[6];
    union {
        RTS_UI16 ui16TrustLevel;
        RTS_UI32 ui32KeyUsage;
        const X509CertNameList *pSubject;
        const X509CertOidList *pExtKeyUsages;
        const RtsByteString *pThumbprint;
        const X509CertAltNameList *pAltNames;
        const RTS_UI64 *pui64Time;
        RTS_UI64 ui64Raw;
    } value;
} X509CertSearchFilter;
#ifdef __cplusplus
static_assert(sizeof(X509CertSearchFilter) == 16 && offsetof(X509CertSearchFilter, value) == 8);
#endif
/* New handle of the first (next after hPrevious) certificate of the level that passes every
   filter, in ascending thumbprint order; RTS_INVALID_HANDLE with 16 when there is none. */
RTS_HANDLE X509CertStoreSearchGetFirst(RTS_HANDLE hCertStore, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreSearchGetNext(RTS_HANDLE hCertStore, RTS_HANDLE hPrevious, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreSearchGetFirst2(RTS_HANDLE hCertStore, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreSearchGetNext2(RTS_HANDLE hCertStore, RTS_HANDLE hPrevious, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreSearchGetFirst3(RTS_HANDLE hCertStore, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreSearchGetNext3(RTS_HANDLE hCertStore, RTS_HANDLE hPrevious, X509CertSearchFilter *pFilter, RTS_UI32 ui32Count, RTS_RESULT *pResult);
/* Fills a freshly initialised description (release it with X509CertInfoExit). */
RTS_RESULT X509CertGetContent(RTS_HANDLE hCert, X509CertInfo *pInfo);
/* True when every given X509_KEY_USAGE_* bit is allowed (0 bits: true). */
RTS_BOOL X509CertHasKeyUsage(RTS_HANDLE hCert, RTS_UI32 ui32KeyUsage, RTS_RESULT *pResult);
/* True when every given OID is one of the certificate's extended key usages. */
RTS_BOOL X509CertHasExtendedKeyUsage(RTS_HANDLE hCert, RTS_UI32 ui32Count, RtsOID *pOids, RTS_RESULT *pResult);
/* notBefore and notAfter in milliseconds since 1970, UTC (either out may be null). */
RTS_RESULT X509CertGetValidity(RTS_HANDLE hCert, RTS_UI64 *pNotBefore, RTS_UI64 *pNotAfter);

/* ---- Verification against the store ---- */
#define X509_VERIFY_FLAG_CHECK_CRL 0x1u         /* check CRLs even when "VerifyUseCRL" is 0 */
#define X509_VERIFY_FLAG_NO_PARTIAL_CHAIN 0x2u  /* the chain must end at a self-signed trusted certificate */
RTS_RESULT X509CertVerify(RTS_HANDLE hCertStore, RTS_HANDLE hCert);
RTS_RESULT X509CertVerify2(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RTS_UI64 ulTime);
RTS_RESULT X509CertVerify3(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RTS_UI64 ulTime, RTS_UI32 ulFlags);
/* The library's verification error number as a result: 0, 1793..1847. */
RTS_RESULT X509CertMapVerifyError(RTS_I32 iError);

/* ---- PKCS#12 import and export ---- */
RTS_HANDLE X509CertStoreImportP12(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RtsByteString *pP12, const char *pszPassword,
                                  RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreImportP12_2(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, RtsByteString *pP12, const char *pszPassword,
                                    RTS_I32 bExportable, RTS_RESULT *pResult);
RTS_RESULT X509CertStoreExportP12(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword);

/* ---- Own key material: self-signed certificates and signing requests, directly and as jobs ---- */
RTS_HANDLE X509CertCreateSelfSigned(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                                    RTS_RESULT *pResult);
RTS_HANDLE X509CertCreateSelfSignedInternal(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                                            RTS_UI32 bCA, RTS_RESULT *pResult);
RTS_RESULT X509CertCreateSelfSignedAsync(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                                         void *pUserData, PFX509ASYNCCOMPLETION pfCompletion);
RTS_RESULT X509CertCreateSelfSignedAsyncInternal(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo,
                                                 RTS_UI32 ulKeyLength, void *pUserData, PFX509ASYNCCOMPLETION pfCompletion,
                                                 RTS_UI32 bCA);
/* usEncoding: X509_FORMAT_DER or X509_FORMAT_PEM; out receives a buffer of its own. */
RTS_RESULT X509CertCreateCSR(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulKeyLength,
                             RTS_UI16 usEncoding, RtsByteString *pOut);
RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hCertStore, RTS_UI64 ulReserved, X509CertInfo *pInfo, RTS_UI32 ulIgnored,
                                  RTS_UI32 ulKeyLength, RTS_UI16 usEncoding, RtsByteString *pOut, void *pUserData,
                                  PFX509ASYNCCOMPLETION pfCompletion);
/* Queues a job record (allocated zero-filled with the component's tag): 10 when queued, else the
   job manager's error (the record is released then). */
RTS_RESULT X509AsyncJobStart(X509AsyncJob *pJob);
void X509AsyncJobRun(void *pJob);
/* At exit, after the job manager has ended its workers: releases the records of jobs whose worker
   was ended before it finished. */
void X509AsyncJobsReleaseAbandoned(void);

/* ---- Signed and enveloped messages, time stamps ---- */
/* Signed data (format 0 DER, 1 PEM): detached content is read from pContentIn, attached content is
   written into pContentOut. 0; 1818 when the store refused a signer; 30 when the data does not
   verify; the last signer's certificate as a new handle when phSigner is given. */
RTS_RESULT X509CertCmsVerify(RTS_HANDLE hCertStore, RtsByteString *pCms, RTS_I16 format, RtsByteString *pContentIn, RtsByteString *pContentOut);
RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hCertStore, RtsByteString *pCms, RTS_I16 format, RtsByteString *pContentIn, RtsByteString *pContentOut,
                              RTS_HANDLE *phSigner);
/* Enveloped data decrypted with the stored private key of an own certificate. */
RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pCms, RTS_I16 format, RtsByteString *pOut);
/* An RFC 3161 response (DER) whose imprint is the digest of pData, or else equals pImprint: 0 and the
   generation time in milliseconds since 1970; 30 when it does not verify. */
RTS_RESULT X509CertVerify3161TimestampResponse(RTS_HANDLE hCertStore, RtsByteString *pResponse, RtsByteString *pData,
                                               RtsByteString *pImprint, RTS_UI64 *pGenerationTime);

/* ---- Use cases: registrations and the best own certificate that fits ---- */
RTS_HANDLE X509CertStoreRegister(RTS_HANDLE hCertStore, RTS_UI32 cmpId, X509CertInfo *pInfo, RTS_RESULT *pResult);
RTS_HANDLE X509CertStoreRegister2(RTS_HANDLE hCertStore, RTS_UI32 cmpId, X509CertInfo *pInfo, RTS_UI32 ulFlags, RTS_RESULT *pResult);
RTS_RESULT X509CertStoreUnregister(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration);
RTS_HANDLE X509CertStoreGetRegisteredCert(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration, RTS_RESULT *pResult);
/* pTime: milliseconds since 1970 at which the certificate must be valid; null: now (and then event
   0x20003 when only certificates exist that are not valid now). */
RTS_HANDLE X509CertStoreGetRegisteredCert2(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration, const RTS_UI64 *pTime, RTS_RESULT *pResult);

/* ---- Event callbacks ---- */
void X509CertStoreOnResetOrigin(EVENT_PARAM *pEventParam);
void X509CertStoreOnRecheckEvent(EVENT_PARAM *pEventParam);

#ifdef __cplusplus
}
#endif
