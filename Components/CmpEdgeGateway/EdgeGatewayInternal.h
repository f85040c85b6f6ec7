// Helpers shared by the source files of CmpEdgeGateway: logging with the module bits, the certificate-store questions the link asks, the client-library calls it makes and the
// session calls of the network task.
#pragma once

#include "CmpEdgeGateway.h"
#include "LogClasses.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "CmpEventMgr.h"
#include "wire/EdgeTagValues.h"

#include <algorithm>
#include <new>

/* Log subclass bits of the modules */
#define EDGE_LOG_PACKETS 0x1u
#define EDGE_LOG_CONNECTION 0x4u
#define EDGE_LOG_SESSIONS 0x8u
#define EDGE_LOG_PLC_MANAGEMENT 0x80u
#define EDGE_LOG_VAR_ACCESS 0x100u

void EdgeLog(RTS_UI32 ulModule, RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));


/* The checks of the server certificate on a store handle. */
extern "C" RTS_RESULT EdgeVerifyServerCertificateHandle(RTS_HANDLE hCert, RTS_RESULT verifyResult, EdgeConnection *pConn);

/* Sends the new-certificate request for the held NewCert (established links only). */
extern "C" void EdgeConnectionAnnounceNewCert(EdgeConnection *pConn);

/* The key "Zun.<instance>.<name>" */
void EdgeServerKey(char (&szKey)[64], RTS_UI32 ulInstance, const char *pszName);

/* ---- Certificate-store questions (EdgeStoreQueries.cpp) ---- */
/* True when the certificate allows TLS server authentication (extended key usage). */
RTS_BOOL EdgeCertHasServerAuthUsage(RTS_HANDLE hCert);
/* The own certificate (trust level 3) with this SHA-1 thumbprint; RTS_INVALID_HANDLE and 16 when none. */
RTS_HANDLE EdgeCertFindOwnByThumbprint(RTS_HANDLE hStore, const RTS_UI8 *pThumbprint, RTS_UI32 ulLen, RTS_RESULT *pResult);
/* Registers the link's use case: the own certificate with the common name "ZUN-EdgeGateway" and
   digital-signature key usage (the store answers with the one valid longest). */
RTS_HANDLE EdgeUseCaseRegister(RTS_HANDLE hStore, RTS_RESULT *pResult);

/* ---- Session services and common services (EdgeSessionServices.cpp) ---- */
RTS_RESULT EdgeGatewayHandleCreateSessionRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleActivateSessionRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleDeleteSessionRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleDeleteInactiveSessionsRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleEchoRequest(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleGetTime(EdgeSession *pSession, EdgePacketHeader *pHeader);
RTS_RESULT EdgeGatewayHandleSetTime(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);

/* ---- Sessions of the network task (EdgeSessions.cpp) ---- */
EdgeSession *EdgeSessionFindById(EdgeConnection *pConn, RTS_UI32 ulSessionId);
void EdgeSessionsConnectionLost(EdgeConnection *pConn);
RTS_RESULT EdgeSessionsDeleteAll(void);

/* ---- Whether a settings writer is on this node (EdgeLocalWriter.cpp) ---- */
#include "NetServerChannelInfo.h"
#include "wire/NodeAddress.h"
struct EdgeLocalWriterOps {
    RTS_RESULT (*pfGetMaxChannels)(RTS_UI16 *pusMaxChannels);
    RTS_RESULT (*pfGetHostAddress)(RTS_HANDLE hRouter, NODE_ADDRESS *pAddr);
    RTS_RESULT (*pfGetRouter)(const char *pszName, RTS_HANDLE *phRouter);
    RTS_RESULT (*pfGetChannelInfo)(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize);
    RTS_RESULT (*pfGetStatus)(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal);
    RTS_UI32 (*pfIsSessionValid)(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
};
/* Replaces the channel server, router and device calls (null: the real ones again). */
void EdgeSetLocalWriterOps(const EdgeLocalWriterOps *pOps);
/* 1 when the device session runs over a channel whose peer is this node, else 0. */
RTS_I32 EdgeIsLocalWriter(RTS_UI32 ulSessionId);
/* The maintenance window ends 30 minutes from now (mode 1 read at start). */
void EdgeStartMaintenanceWindow(void);
/* The settings component's write event: only a local writer changes [CmpEdgeGateway], and only
   during the maintenance window. */
void EdgeSettingsVetoCallback(EVENT_PARAM *pParam);

/* ---- Client-library calls of the component ---- */
#include "KelvorinthLinkApi.h"
