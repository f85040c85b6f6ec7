// What the files of the certificate store share: the in-memory lists of the four trust levels and
// of the CRLs, the lock that keeps readers of the lists apart from writers, the two handle pools
// and their records, the store's events and the hook handling.
#pragma once

#include "OpenSSLInternal.h"
#include "X509CertStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <shared_mutex>

#define X509_THUMBPRINT_LEN 20u
#define X509_FILE_NAME_SIZE 256u /* bounded path texts of the store's files */

/* A certificate handle: its own copy of one certificate. */
typedef struct tagX509CertHandle {
    RTS_UI32 ulKept;     /* 0: the handle may be released */
    RTS_UI32 ulRefCount; /* 1 when made; released at 0 */
    RTS_UI32 bOwn;       /* came from the own level or a PKCS#12 import */
    X509TrustLevel trustLevel;
    X509 *pCert;
} X509CertHandle;

/* A store handle, one per opening component. */
typedef struct tagX509StoreHandle {
    RTS_UI32 cmpId;
    STACK_OF(X509) *pChain; /* certificates of level 6, sorted like the store lists */
} X509StoreHandle;

/* The store lists and their reader/writer lock. Writers (adds, removals, reset) take it after the
   certificate-handle pool lock; readers (searches, listings, verification) take it shared and copy
   what they need out before they make handles. */
std::shared_mutex &X509CertStoreListLock();
/* List of a trust level 1..4, or null. */
STACK_OF(X509) *X509CertStoreList(X509TrustLevel level);
STACK_OF(X509_CRL) *X509CertStoreCrlList();
/* Directory of a trust level 1..4 ("…/" texts), or null. */
const char *X509CertStoreDir(X509TrustLevel level);

/* Creates the directories and loads every level and the CRLs (start-up). */
void X509CertStoreListsCreate();
/* Frees the lists and everything in them. */
void X509CertStoreListsRelease();
/* Loads the DER certificates of a directory into a list, without duplicates, and sorts it. */
RTS_RESULT X509CertStoreLoadCertDir(STACK_OF(X509) *pList, const char *pszDir);
RTS_RESULT X509CertStoreLoadCrlDir(STACK_OF(X509_CRL) *pList, const char *pszDir);
/* New empty certificate list sorted by X509_cmp. */
STACK_OF(X509) *X509CertStoreNewList();

/* Handle pools (CertHandles.cpp). */
RTS_RESULT X509CertHandlesCreate();
void X509CertHandlesRelease();
RTS_HANDLE X509CertHandlePool();
RTS_HANDLE X509StoreHandlePool();
/* Live store handle, or null (the pool lock is released again). */
X509StoreHandle *X509StoreHandleLive(RTS_HANDLE hStore);
/* New handle owning pCert (freed when no handle can be had). */
RTS_HANDLE X509CertHandleNew(X509 *pCert, X509TrustLevel level, RTS_UI32 bOwn, RTS_RESULT *pResult);
/* The handle's library certificate while the handle is live, else null. */
X509 *X509CertGetX509(RTS_HANDLE hCert);
/* SHA-1 thumbprint as 40 lower-case hex digits. */
bool X509ThumbprintText(X509 *pCert, char (&text)[2 * X509_THUMBPRINT_LEN + 1]);

/* Store events (CertStoreHooks.cpp): the handle of one of the store's own events (0x10001, 0x10002,
   0x20003), RTS_INVALID_HANDLE when it was not created. */
RTS_HANDLE X509CertStoreEventHandle(RTS_UI32 ulEvent);
/* Posts 0x10001 with the level; skipped when not created. */
void X509CertStorePostChanged(X509TrustLevel level);
RTS_RESULT X509CertStoreHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
void X509CertStoreScheduleValidityCheck();
/* The recheck request (event 0x1000A of provider 2), registered at once or as soon as it is created
   (CertRecheck.cpp); whether the store's callback is registered on it now. */
void X509CertStoreRecheckRegister();
void X509CertStoreRecheckUnregister();
bool X509CertStoreRecheckRegistered();
/* The component's library verification store (its callback lets the store decide), or null. */
X509_STORE *X509CertStoreVerifyStore();
/* The daily check of the registered use cases. */
void X509CertStoreCheckValidity();

/* Key id of a library key: SHA-1 (0x3002) of its DER SubjectPublicKeyInfo, 20 bytes. */
RTS_RESULT X509CertGetKeyId(EVP_PKEY *pKey, RTS_UI32 ulAlgorithmId, RTS_UI32 ulCapacity, RTS_UI8 *pOut);

/* Optional import of the component by name (null while no loaded module offers it). */
extern "C" void *CmpOpenSSLGetOptionalImport(const char *pszName);

/* Export rows of the certificate store. */
extern "C++" const EXPORT_TABLE_ROW g_X509CertStoreExports[];

/* Imports a CRL file (DER or PEM): 0, 18 when listed already, 72 when the file holds no CRL, the
   file layer's error when its DER file cannot be written (it is then not listed). */
RTS_RESULT X509CertStoreAddCRL(RTS_HANDLE hCertStore, RTS_HANDLE hBackend, const char *pszPath);

/* ---- Verification (CertVerify.cpp) ---- */
/* Verifies a live certificate handle against the store; the store record's chain list gives the
   intermediate certificates. No pool tests: the callers make them. */
extern "C" RTS_RESULT X509StoreVerifyCertificate(X509StoreHandle *pStore, RTS_HANDLE hCert, RTS_UI64 ulTime, RTS_UI32 ulFlags);
extern "C" RTS_RESULT X509StoreBackendVerifyCertificate(X509StoreHandle *pStore, RTS_HANDLE hCert, RTS_UI64 ulTime,
                                                        RTS_UI32 ulFlags);
/* Verify callback of the library verification stores: verifies the leaf again with the store. */
extern "C" int X509CertStoreVerifyCallback(int iLibraryVerdict, X509_STORE_CTX *pCtx);
/* The store handle whose quarantine the callback uses in this thread (set around CMS and time-stamp
   verification), or RTS_INVALID_HANDLE. */
void X509CertStoreSetThreadStore(RTS_HANDLE hCertStore);
RTS_HANDLE X509CertStoreGetThreadStore();

/* ---- PKCS#12 (CertPkcs12.cpp) ---- */
/* The result of a failed PKCS12_parse from the library's error queue (1872..1877); clears the queue. */
RTS_RESULT X509CertStoreP12Error();
/* Exports an own certificate with its key; bForce exports a key that is not exportable as well.
   *pbExportable (optional) receives the key's exportable flag. */
RTS_RESULT X509CertStoreExportP12Ex(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword,
                                    RTS_I32 bForce, RTS_I32 *pbExportable);
RTS_RESULT X509CertStoreExportP12Backup(RTS_HANDLE hCertStore, RTS_HANDLE hCert, RtsByteString *pOut, const char *pszPassword,
                                        RTS_I32 *pbExportable);

/* ---- Background jobs (CertAsyncJobs.cpp) ---- */
/* The Diffie-Hellman parameters of a kind-0 job; the TLS part provides the generation. */
RTS_RESULT X509AsyncGenerateDHParams(RTS_UI32 ui32PrimeBits);
/* The TLS part's generation (DhParameters.cpp): parameters with generator 2 written to the
   parameter file; 0 in every case (failures logged). */
extern "C" RTS_RESULT TlsGenerateDHParams(RTS_UI32 ulBits);

/* ---- Use cases (CertUseCases.cpp) ---- */
/* A registration; the handle is the record's address. */
typedef struct tagX509Registration {
    RTS_UI32 ulId;                /* grows with every registration, re-registrations included */
    RTS_UI32 cmpId;               /* one registration per component */
    RTS_UI32 ulSelfSignedPending; /* a self-signed certificate is being made for it */
    RTS_UI32 ulCsrPending;        /* a signing request is being made for it */
    RTS_UI32 ulUnregistered;      /* removed while a job was pending */
    X509CertInfo desc;            /* own deep copy */
    RTS_UI32 ulCreationFlags;
    struct tagX509Registration *pNext;
} X509Registration;

RTS_RESULT X509CertStoreInitRegistrations();
void X509CertStoreExitRegistrations();
void X509CertStoreLockRegistrations();
void X509CertStoreUnlockRegistrations();
/* Registrations in registration order: null with 3 (no pool), 16 (end) or 2 (null previous). */
X509Registration *X509CertStoreGetFirstRegistration(RTS_RESULT *pResult);
X509Registration *X509CertStoreGetNextRegistration(X509Registration *pPrevious, RTS_RESULT *pResult);
/* Frees an unregistered registration once no job is pending on it. */
void X509CertStoreReleaseRegistration(X509Registration *pReg);
RTS_RESULT X509CertAddDays(const RTS_UI64 *pTime, RTS_I32 iDays, RTS_UI64 *pOut);
RTS_HANDLE X509CertStoreFindRegisteredCert(RTS_HANDLE hCertStore, RTS_HANDLE hRegistration, RTS_I32 bValidity, const RTS_UI64 *pTime,
                                           RTS_RESULT *pResult);
void X509CertStorePostValidityEvent(RTS_HANDLE hEvent, X509Registration *pReg, RTS_HANDLE hCert, RTS_UI64 notBefore,
                                    RTS_UI64 notAfter);
