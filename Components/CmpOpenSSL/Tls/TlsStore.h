// The TLS part's use of the certificate store: its own store handle, the own certificate and key of
// a store-based context, and the store's verdict on a peer certificate with quarantining.
#pragma once

#include "Tls.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
struct stack_st_X509;

#ifdef __cplusplus
extern "C" {
#endif

/* The store handle of the component (opened at CH_INIT3, closed at CH_EXIT3), or -1. */
RTS_HANDLE TlsStoreHandle(void);
RTS_RESULT TlsStoreHook(RTS_UI32 ulHook);

/* The library certificate of a certificate handle and a new reference to its stored private key.
   *ppCert is set whenever the handle is live (for the caller's message); the result is the store's
   code, or 1 with *pbWrongFormat set when the key is not a key object of the crypto component. */
RTS_RESULT TlsStoreGetOwnKey(RTS_HANDLE hCert, X509 **ppCert, EVP_PKEY **ppKey, RTS_BOOL *pbWrongFormat);

/* The store's verdict on a peer certificate handle, with the certificates the peer sent as
   untrusted intermediates: 0, 1818 for an untrusted certificate, else the verification mapping. */
RTS_RESULT TlsStoreVerifyPeer(RTS_HANDLE hCert, struct stack_st_X509 *pUntrusted);

/* Puts a refused peer into the store's quarantine level; its outcome changes nothing. */
void TlsStoreQuarantine(RTS_HANDLE hCert);

#ifdef __cplusplus
}
#endif
