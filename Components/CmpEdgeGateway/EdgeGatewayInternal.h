// Helpers shared by the source files of CmpEdgeGateway: logging with the module bits, little-endian
// access, the certificate-store questions the link asks, the client-library calls it makes and the
// session calls of the network task.
#pragma once

#include "CmpEdgeGateway.h"
#include "LogClasses.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"

#include <algorithm>
#include <new>

/* Log subclass bits of the modules */
#define EDGE_LOG_PACKETS 0x1u
#define EDGE_LOG_CONNECTION 0x4u
#define EDGE_LOG_SESSIONS 0x8u

void EdgeLog(RTS_UI32 ulModule, RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

RTS_UI16 EdgeGetLe16(const RTS_UI8 *p);
RTS_UI32 EdgeGetLe32(const RTS_UI8 *p);
void EdgePutLe16(RTS_UI8 *p, RTS_UI16 v);
void EdgePutLe32(RTS_UI8 *p, RTS_UI32 v);

/* The checks of the server certificate on a store handle. */
extern "C" RTS_RESULT EdgeVerifyServerCertificateHandle(RTS_HANDLE hCert, RTS_RESULT verifyResult, EdgeConnection *pConn);

/* Sends the new-certificate request for the held NewCert (established links only). */
extern "C" void EdgeConnectionAnnounceNewCert(EdgeConnection *pConn);

/* The key "Zun.<instance>.<name>" */
void EdgeServerKey(char (&szKey)[64], RTS_UI32 ulInstance, const char *pszName);

/* ---- Certificate-store questions (EdgeStoreQueries.cpp) ----
   The store offers no extended-key-usage check, no filtered search and no use-case registration
   yet; these answer them through the store's certificate bytes. */
RTS_BOOL EdgeCertHasServerAuthUsage(RTS_HANDLE hCert);
/* The own certificate (trust level 3) with this SHA-1 thumbprint; RTS_INVALID_HANDLE and 16 when none. */
RTS_HANDLE EdgeCertFindOwnByThumbprint(RTS_HANDLE hStore, const RTS_UI8 *pThumbprint, RTS_UI32 ulLen, RTS_RESULT *pResult);
/* The use case of the link: its handle, the registered certificate (the own certificate with the
   common name "ZUN-EdgeGateway" and digital-signature key usage that is valid longest), release. */
RTS_HANDLE EdgeUseCaseRegister(RTS_HANDLE hStore, RTS_RESULT *pResult);
RTS_RESULT EdgeUseCaseUnregister(RTS_HANDLE hUseCase);
RTS_HANDLE EdgeUseCaseGetRegisteredCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_RESULT *pResult);
/* The TLS layer's verify callback names the server certificate either by a store handle or by the
   library's certificate: a store handle for it (*pbOwned: the caller closes it). */
RTS_HANDLE EdgeCertFromVerifyArgument(RTS_HANDLE hArgument, RTS_BOOL *pbOwned);

/* ---- Sessions (none in this build: every session id names no session) ---- */
EdgeSession *EdgeSessionFindById(EdgeConnection *pConn, RTS_UI32 ulSessionId);
void EdgeSessionsConnectionLost(EdgeConnection *pConn);
RTS_RESULT EdgeSessionsDeleteAll(void);

/* ---- Client-library calls of the component ---- */
#include "KelvorinthItf.h"
