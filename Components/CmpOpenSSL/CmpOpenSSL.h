// Interface of the crypto component: its component functions, the state every export checks, the
// entropy provider registration, the library's random generator, its I/O objects over byte strings,
// files and sockets, and the byte string of the crypto API.
#pragma once

#include "ComponentModel.h"
#include "CryptoApi.h"

#define CRYPTO_PROVIDER_COPY_SIZE 32u /* bytes of a provider record the crypto component keeps */

#ifdef __cplusplus
extern "C" {
#endif

/* Pointer to a provider record whose first u32 is its size. 0 when registered, 1 when a provider
   is registered already (nothing changes), 2 for a missing or too short record. */
RTS_RESULT CryptoRegisterProvider(const void *pProvider);

#ifdef __cplusplus
}
#endif

/* ---- Component frame ---- */

#include "CmpLog.h"

#define CMPOPENSSL_VERSION 0x03051514u
#define CMPOPENSSL_MEM_TAG "CmpOpenSSL"          /* memory of the component */
#define CMPOPENSSL_LIB_MEM_TAG "CmpOpenSSL lib"  /* memory the library asks for */
#define CMPOPENSSL_SECTION "CmpOpenSSL"

/* Classes registered by the component, in registration order; only the TLS socket is made. */
#define CLASSID_CCmpOpenSSL_TlsSocket 103u
#define CLASSID_CCmpOpenSSL_108 108u
#define CLASSID_CCmpOpenSSL_319 319u
#define CLASSID_CCmpOpenSSL_534 534u
#define ITFID_ISysSocket_TLS 304u

/* Component state: exactly one value, which only rises. */
#define CMPOPENSSL_STATE_LOADED 1u
#define CMPOPENSSL_STATE_INITIALIZED 2u
#define CMPOPENSSL_STATE_OPERATIONAL 4u
#define CMPOPENSSL_STATE_EXITING 16u
#define CMPOPENSSL_STATE_ERROR 128u

/* A TLS socket instance: the common head (the application keeps the socket handle in hObject),
   then the socket interface: a pointer back to the instance and the socket operations. */
#define CMPOPENSSL_SOCKET_SLOTS 21
typedef struct tagCmpOpenSSLSocketInstance {
    CLASS_INSTANCE_HEAD head;
    void *pInstance;
    void *apfSlots[CMPOPENSSL_SOCKET_SLOTS];
} CmpOpenSSLSocketInstance;

#ifdef __cplusplus
static_assert(offsetof(CmpOpenSSLSocketInstance, pInstance) == sizeof(CLASS_INSTANCE_HEAD));
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpOpenSSL)
RTS_HANDLE CmpOpenSSL__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT CmpOpenSSL__DeleteInstance(RTS_HANDLE hInstance);
RTS_HANDLE CmpOpenSSLQueryInterface(RTS_HANDLE hInstance, ITFID iid, RTS_RESULT *pResult);

/* 0 when the state is in the allowed set (a mask of CMPOPENSSL_STATE_*) and not the error state;
   otherwise logs why, naming the function, and returns 1. */
RTS_RESULT OpenSSLCheckState(const char *pszFunction, RTS_UI32 ulAllowed);
/* Copy of the component's log filter. */
LOG_FILTER_RECORD CmpOpenSSLGetLogFilter(void);
/* The registered provider's entropy interface, or -1 while none is registered. */
void *CmpOpenSSLGetEntropyProvider(void);

/* The library's random generator: add seed material, ask whether it is seeded (1) or not (0). */
void TlsRandAdd(const void *pBuffer, RTS_I32 iLength, RTS_REAL64 dEntropy);
RTS_I32 TlsRandCheckStatus(void);

/* The crypto API's share of every hook (key table, key directories, its security setting). */
RTS_RESULT CmpOpenSSLCryptoInit(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* ---- I/O objects of the library over byte strings, files and sockets ---- */

typedef struct bio_st BIO;

BIO *BIO_new_rtsbytestring(void);
/* Attaches the byte strings read from and written to; both positions start at their data. */
RTS_RESULT BIO_set_rtsbytestrings(BIO *pBio, RtsByteString *pReceive, RtsByteString *pSend);
BIO *BIO_new_sysfile(const char *pszFile, RTS_I32 am);
BIO *BIO_new_syssocket(RTS_HANDLE hSocket);

#ifdef __cplusplus
}
#endif
