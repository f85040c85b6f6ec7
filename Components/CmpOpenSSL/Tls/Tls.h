// Interface of the component's TLS part: contexts, connections over sockets or memory buffers,
// their result codes and the TLS socket class.
#pragma once

#include "CmpOpenSSL.h"

#define ERR_TLS_PEER_CLOSED 1552u       /* the peer closed the TLS connection */
#define ERR_TLS_HANDSHAKE_PENDING 1553u /* handshake or shutdown step not finished */
#define ERR_TLS_IO 1554u                /* the underlying I/O failed */
#define ERR_TLS_WANT_READ 1555u         /* more received bytes needed */
#define ERR_TLS_WANT_WRITE 1556u        /* bytes must be sent first */
#define ERR_TLS_OPTION_NOT_AVAILABLE 1538u /* TLS socket option not available in this socket mode */
#define ERR_TLS_ALREADY_STARTED 1539u   /* handshake already started */
#define ERR_TLS_CERT_APP_REJECTED 1845u /* the peer certificate was refused by the application or the store */
#define ERR_TLS_CERT_OTHER 1847u        /* another verification failure */

#define TLS_CONNECTIONS 100u
#define TLS_CONTEXTS 10u

/* Connection kinds and link states */
#define TLS_KIND_FREE 0u
#define TLS_KIND_SOCKET 1u
#define TLS_KIND_BUFFER 3u
#define TLS_LINK_NEW 0u
#define TLS_LINK_SERVER_HANDSHAKE 1u
#define TLS_LINK_CLIENT_HANDSHAKE 2u
#define TLS_LINK_ESTABLISHED 4u
#define TLS_LINK_SHUTDOWN_BEGUN 8u
#define TLS_LINK_SHUT_DOWN 16u
#define TLS_LINK_PLAIN 32u

/* TLS socket options (level 254) */
#define TLS_SOCKET_LEVEL 254
#define TLS_SOCKET_OPT_SERVER_NAME 8193
#define TLS_SOCKET_OPT_START_HANDSHAKE 12289

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

/* Called with the peer certificate handle, the store's verdict and the user parameter; 0 accepts. */
typedef RTS_RESULT (*PFTLSVERIFYCALLBACK)(RTS_HANDLE hCert, RTS_RESULT verifyResult, void *pUserParameter);

typedef struct tagTlsContext {
    SSL_CTX *pCtx;
    RTS_UI32 ulConnections;
    PFTLSVERIFYCALLBACK pfCallback;
    void *pUserParameter;
    RTS_UI32 ulCallbackKind; /* 0 a system function, 1 a function of a controller application */
    RTS_UI32 bUsed;
} TlsContext;

typedef struct tagTlsConnection {
    RTS_UI8 byKind;
    RTS_UI8 byLinkState;
    SSL *pSsl;
    TlsContext *pContext;
    RTS_HANDLE hIo; /* socket handle (kind 1) or the byte-string I/O object (kind 3); -1 after release */
    char *pszServerName;
    RTS_UI32 ulSocketMode;
    RTS_UI32 bHandshakeStarted;
    RTS_UI32 ulUsedSeq; /* position in the pool's used list (order of entering) */
} TlsConnection;

#ifdef __cplusplus
extern "C" {
#endif

RTS_HANDLE TlsCreateContext(const char *pszNamespace, RTS_RESULT *pResult);
RTS_HANDLE TlsCreateContext2(RTS_HANDLE hCert, RTS_I32 iMethod, const char *pszCipherList, RTS_I32 iVerifyMode,
                             RTS_RESULT *pResult);
RTS_HANDLE TlsCreateContext3(RTS_HANDLE hCert, RTS_I32 iMethod, const char *pszCipherList, RTS_I32 iVerifyMode,
                             PFTLSVERIFYCALLBACK pfCallback, void *pUserParameter, RTS_RESULT *pResult);
RTS_RESULT TlsFreeContext(RTS_HANDLE hContext);
/* The worker behind TlsCreateContext2 and TlsCreateContext3 (callback kind 0, a system function);
   application code reaches it with kind 1, its callback then runs through the application task. */
RTS_HANDLE TlsCreateContextWorker(RTS_HANDLE hCert, RTS_I32 iMethod, const char *pszCipherList, RTS_I32 iVerifyMode,
                                  PFTLSVERIFYCALLBACK pfCallback, void *pUserParameter, RTS_UI32 ulCallbackKind,
                                  RTS_RESULT *pResult);

RTS_RESULT CmpOpenSSLCreateTlsConn(RTS_HANDLE hContext, BIO *pBio, TlsConnection *pTemplate);
RTS_HANDLE CmpOpenSSLNewConnFromSocket(RTS_HANDLE hSocket, RTS_HANDLE hContext, RTS_UI32 ulSocketMode, RTS_RESULT *pResult);
RTS_I32 CmpOpenSSLRead(RTS_HANDLE hConn, void *pBuffer, RTS_I32 iSize, RTS_I32 bPeek, RTS_RESULT *pResult);
RTS_I32 CmpOpenSSLWrite(RTS_HANDLE hConn, const void *pData, RTS_I32 iSize, RTS_RESULT *pResult);
RTS_RESULT CmpOpenSSLAccept(RTS_HANDLE hConn);
RTS_RESULT CmpOpenSSLConnect(RTS_HANDLE hConn);
RTS_RESULT CmpOpenSSLShutdown(RTS_HANDLE hConn);

RTS_RESULT TlsAccept(RTS_HANDLE hConn);
RTS_RESULT TlsConnect(RTS_HANDLE hConn);
RTS_I32 TlsRead(RTS_HANDLE hConn, void *pBuffer, RTS_I32 iSize, RTS_RESULT *pResult);
RTS_I32 TlsWrite(RTS_HANDLE hConn, const void *pData, RTS_I32 iSize, RTS_RESULT *pResult);
RTS_RESULT TlsShutdown(RTS_HANDLE hConn);
RTS_RESULT TlsClose(RTS_HANDLE hConn);

RTS_HANDLE TlsBufferOpen(RTS_HANDLE hContext, RtsByteString *pReceive, RtsByteString *pSend, RTS_RESULT *pResult);
RTS_RESULT TlsBufferDataReveived(RTS_HANDLE hConn);
RTS_RESULT TlsBufferDataSent(RTS_HANDLE hConn);
RTS_UI32 TlsBufferDataToSendAvailable(RTS_HANDLE hConn);
RTS_UI32 TlsBufferNumOfWrittenBlocks(RTS_HANDLE hConn);

typedef struct x509_store_ctx_st X509_STORE_CTX;
/* The library's certificate check of store-based contexts: 1 accepts the peer, 0 refuses it. */
int TlsVerifyPeerCertificate(X509_STORE_CTX *pStoreCtx, void *pContext);

/* Fills an ISysSocket table (instance pointer and the 21 slots) with the TLS socket class. */
void CmpOpenSSLFillSocketInterface(void *pInterface, void *pInstance);

/* The component's TLS share of every hook (pools at start-up, connections closed at exit). */
RTS_RESULT CmpOpenSSLTlsHook(RTS_UI32 ulHook);
RTS_RESULT CmpOpenSSLTlsConnHook(RTS_UI32 ulHook);
RTS_RESULT CmpOpenSSLTlsContextHook(RTS_UI32 ulHook);

/* For the socket class and tests: the record behind a handle of the pools, or null. */
TlsConnection *TlsConnFromHandle(RTS_HANDLE hConn);
TlsContext *TlsContextFromHandle(RTS_HANDLE hContext);
/* Releases a connection (its socket is closed by its I/O object). */
RTS_RESULT TlsReleaseConnection(TlsConnection *pConn);

#ifdef __cplusplus
}
#endif
