// STAND-IN for the certificate store's share in store-based TLS contexts, until the store itself
// is joined: own certificates with their keys, verification of a peer against the trusted
// certificates on disk, and quarantining of a refused peer. The store replaces every function here
// under its own names (certificate handles, X509CertGetPrivateKey, verification, X509CertStoreAddCert).
#pragma once

#include "Tls.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct stack_st_X509 STACK_OF_X509;

/* A certificate handle of the stand-in: the certificate and its private key. */
typedef struct tagTlsStandInCert {
    X509 *pCert;
    EVP_PKEY *pKey;
} TlsStandInCert;

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a PEM certificate and its PEM key (paths through the file layer); null on failure. */
TlsStandInCert *TlsStandInCertLoad(const char *pszCertFile, const char *pszKeyFile);
void TlsStandInCertFree(TlsStandInCert *pCert);
/* The certificate and a new reference to its key; 16 when the handle has no key. */
RTS_RESULT TlsStandInCertGetKey(RTS_HANDLE hCert, X509 **ppCert, EVP_PKEY **ppKey);
/* Verifies a peer certificate against "$.pki$/trusted/cert/" (and the CRLs of "$.pki$/trusted/crl/"),
   with the peer's chain as untrusted intermediates; the verification result mapping of the TLS
   connections (0 trusted). */
RTS_RESULT TlsStandInVerifyPeer(X509 *pPeer, void *pUntrustedChain);
/* Writes the certificate as "$.pki$/quarantine/<sha1>.der". */
RTS_RESULT TlsStandInQuarantine(X509 *pPeer);

#ifdef __cplusplus
}
#endif
