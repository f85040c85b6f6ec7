// Interface of CmpEdgeGateway, the link to the cloud management servers: its export, the settings
// record, the packet buffers, the server connection record with its states, and the functions the
// parts of the component offer each other.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "ResultCodes.h"
#include "CmpLog.h"
#include "CmpBinTagUtil.h"
#include "CmpWebSocketClient.h"
#include "wire/EdgePacketHeader.h"

#define EDGE_VERSION 0x03051500u
#define EDGE_CMP_NAME "CmpEdgeGateway"
#define EDGE_MEM_NAME "CmpEdgeGateway"

/* Results of the cloud link */
#define ERR_EDGE_MESSAGE_ID 2560u
#define ERR_EDGE_SESSION_INACTIVE 2561u
#define ERR_EDGE_NO_SESSION 2562u
#define ERR_EDGE_TAG 2563u
#define ERR_EDGE_REPLY_TOO_LARGE 2564u
#define ERR_EDGE_PENDING_TIMEOUT 2565u
#define ERR_EDGE_SYMBOLS 2566u
#define ERR_EDGE_PLC_FAILED 2567u
#define ERR_EDGE_VARLIST_REFUSED 2568u
#define ERR_EDGE_PLC_OUTDATED 2569u
#define ERR_EDGE_SESSION_NOT_ALLOWED 28u
#define ERR_EDGE_SEND_BUSY 55u

/* Protocol and versions the hello names */
#define EDGE_PROTOCOL_VERSION 0x00010001u
#define EDGE_PROTOCOL_VERSION_MIN 0x00010000u
#define EDGE_RUNTIME_VERSION 0x03051500u
#define EDGE_CLIENT_VERSION 0x04120000u
#define EDGE_CLIENT_TYPE 0xED6Eu
#define EDGE_PRODUCT_NAME "Pelmora Edge Gateway Linux arm64"
#define EDGE_USE_CASE_CN "ZUN-EdgeGateway"
#define EDGE_SERVER_AUTH_OID "1.3.6.1.5.5.7.3.1"
#define EDGE_HOST_CHECK_FLAGS 28u

/* Connection-level services (group 1) */
#define EDGE_SV_HELLO 1u
#define EDGE_SV_CAPABILITIES 2u
#define EDGE_SV_NEW_CERTIFICATE 3u
#define EDGE_SV_KEEPALIVE 4u

/* Connection states */
#define EDGE_CONN_INIT 0u
#define EDGE_CONN_WAIT_RECONNECT 1u
#define EDGE_CONN_CONNECT 2u
#define EDGE_CONN_OPENING 3u
#define EDGE_CONN_OPEN 4u
#define EDGE_CONN_HELLO_SENT 5u
#define EDGE_CONN_CAPABILITIES_SENT 6u
#define EDGE_CONN_ESTABLISHED 7u
#define EDGE_CONN_TIMEOUT 8u
#define EDGE_CONN_LOST 9u
#define EDGE_CONN_DISCONNECTING 10u
#define EDGE_CONN_CLOSED 11u
#define EDGE_CONN_ERROR 12u

typedef struct tagEdgeSettings {
    RTS_UI32 ulMaintenanceMode;
    RTS_UI32 ulCommunicationState;
    RTS_UI32 ulReconnectTime;
    RTS_UI32 ulKeepaliveTime;
    RTS_UI32 ulMaxSessions;
    RTS_UI32 ulMaxActiveSessions;
    RTS_UI32 ulSessionReactivateTimeout;
    RTS_UI32 ulMessageSize;
    RTS_UI32 ulMaxPlcs;
    RTS_UI32 ulMaxRequests;
    RTS_UI32 ulMaxNotifications;
    RTS_UI32 ulNotificationInhibitTime;
    RTS_UI32 ulNumberOfServers;
    RTS_UI32 ulConnectionTimeout;
    LOG_FILTER_RECORD logFilter;
} EdgeSettings;

typedef struct tagEdgePacket {
    RTS_UI32 bKeep;
    RTS_UI32 ulSize;
    RTS_UI8 *pData;
    /* The header in host values: written with the bytes when a packet is built here, read from
       them once by EdgePacketParse when one is received. */
    EdgePacketHeader header;
} EdgePacket;

typedef struct tagEdgeBlob {
    RTS_UI32 ulLength;
    RTS_UI8 *pData;
} EdgeBlob;

struct EdgeSession; /* sessions of the server; none exist in this build */

#define EDGE_TEXT_LEN 255u
#define EDGE_RECEIVE_QUEUE_MAX 64u

typedef struct tagEdgeConnection {
    RTS_UI32 ulInstance;
    char szUrl[EDGE_TEXT_LEN];
    char szHost[EDGE_TEXT_LEN];
    RTS_UI32 ulMessageSize;
    RTS_UI32 ulSendSize;
    RTS_UI32 ulVersion;
    RTS_UI32 ulServerVersion;
    RTS_UI32 ulReconnectTime;
    RTS_UI32 ulSessionReactivateTimeout;
    RTS_UI32 ulConnectionTimeout;
    RTS_UI32 ulKeepAliveTimeout;
    RTS_UI32 ulStateTime;
    volatile RTS_UI32 ulState;
    RTS_UI32 bStopped;
    RTS_HANDLE hTlsContext;
    RTS_HANDLE hWsClient;
    RTS_UI32 ulLastWsEvent;
    RTS_UI32 ulLastSendTime;
    char *pszCookieName;
    char *pszCookieValue;
    WsProxyConfig proxy;
    /* Received messages not yet processed: a ring of packets owned by the network task. */
    EdgePacket *apReceiveQueue[EDGE_RECEIVE_QUEUE_MAX];
    RTS_UI32 ulReceiveHead;
    RTS_UI32 ulReceiveCount;
    EdgePacket *pPendingPacket;
    EdgeSession *pPendingSession;
    RTS_HANDLE hTask;
    RTS_HANDLE hCertStore;
    RTS_HANDLE hUseCase;
    RTS_HANDLE hEdgeCert;
    RTS_HANDLE hNewCert;
    RTS_UI32 bRecheckPending;
    /* Set when a frame of a fragmented message was seen; the message is dropped up to its last frame. */
    RTS_UI32 bInFragment;
    RTS_HANDLE hLock; /* guards the certificate fields against the certificate event's thread */
    RTS_UI32 bPasswordWarned;
    /* Signalled by sessions when they queue a packet: it ends the network task's wait for the socket,
       so that the packet leaves at once. */
    RTS_HANDLE hWake;
} EdgeConnection;

#ifdef __cplusplus
extern "C" {
#endif

/* The component's export */
RTS_RESULT EdgeGatewayHasFeature(RTS_UI32 ulFeatures);
COMPONENT_FRAME_DECLARE(CmpEdgeGateway)

/* Frame */
EdgeSettings *EdgeGetSettings(void);
LOG_FILTER_RECORD EdgeGetLogFilter(void);
RTS_I32 EdgeIsMaintenanceActive(void);
void EdgeSetPlcClientInfo(RTS_HANDLE hPlc);

/* Packets */
RTS_RESULT EdgeCommonInit(void);
RTS_RESULT EdgeCommonCleanup(void);
EdgePacket *EdgePacketGet(RTS_UI32 ulSize, RTS_RESULT *pResult);
RTS_RESULT EdgePacketFree(EdgePacket *pPacket);
RTS_RESULT EdgePacketPrepareSending(EdgePacket *pPacket, RTS_UI16 usServiceGroup, RTS_UI16 usKind, RTS_UI16 usServiceId,
                                    RTS_UI32 ulSessionId, RTS_UI32 ulMessageId, RTS_UI32 ulAckId, RTS_UI32 ulRequestId,
                                    BTAG_WRITER *pWriter);
RTS_RESULT EdgePacketFinish(EdgePacket *pPacket, BTAG_WRITER *pWriter, RTS_UI16 usResult);
RTS_RESULT EdgePacketParse(EdgePacket *pPacket, EdgePacketHeader **ppHeader, BTAG_READER *pReader);
/* Opens the body of a packet whose header record is filled (built here or parsed). */
RTS_RESULT EdgePacketOpenBody(EdgePacket *pPacket, BTAG_READER *pReader);
RTS_RESULT EdgeReadBlob(EdgeBlob *pBlob, RTS_UI8 *pContent, RTS_UI32 ulContentSize);
RTS_RESULT EdgeWriteBlob(BTAG_WRITER *pWriter, const RTS_UI8 *pBytes, RTS_UI32 ulLength);
RTS_RESULT EdgeReadString(char **ppszString, RTS_UI8 **ppCursor, RTS_UI32 *pulRemaining, RTS_UI32 bWide);
RTS_RESULT EdgeWriteString(BTAG_WRITER *pWriter, const char *pszString, RTS_UI32 bWide);
RTS_RESULT EdgeMapPlcResult(RTS_RESULT plcResult);

/* Server connections */
RTS_RESULT EdgeConnectionsInit(void);
EdgeConnection *EdgeConnectionCreate(RTS_UI32 ulInstance, EdgeSettings *pSettings, RTS_HANDLE hCertStore,
                                     RTS_HANDLE hUseCase, RTS_RESULT *pResult);
RTS_RESULT EdgeConnectionsDeleteAll(void);
RTS_RESULT EdgeConnectionDelete(EdgeConnection *pConn);
RTS_RESULT EdgeConnectionStop(EdgeConnection *pConn);
RTS_RESULT EdgeConnectionSendPacket(EdgeConnection *pConn, EdgePacket *pPacket, EdgeSession *pSession);
void EdgeConnectionDispatch(EdgeConnection *pConn, EdgePacket *pPacket);
void EdgeWsDataCallback(RTS_HANDLE hClient, void *pUser, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bBinary,
                        RTS_UI32 bFinal);
void EdgeWsStateCallback(RTS_HANDLE hClient, void *pUser, RTS_UI32 ulEvent, RTS_UI32 ulCode);

/* Configuration and certificates */
RTS_RESULT EdgeConnectionConfigure(EdgeConnection *pConn);
RTS_RESULT EdgeVerifyServerCertificate(RTS_HANDLE hCert, RTS_RESULT verifyResult, void *pConn);
RTS_RESULT EdgeConnectionLoadCertificate(EdgeConnection *pConn);
void EdgeConnectionCheckCertificate(EdgeConnection *pConn);
void EdgeConnectionsCheckCertificates(void);
RTS_RESULT EdgeConnectionStoreThumbprint(EdgeConnection *pConn);
void EdgeConnectionCaptureCookie(RTS_HANDLE hClient, EdgeConnection *pConn);

/* Connection-level services */
RTS_RESULT EdgeGatewayHandleService(EdgeConnection *pConn, EdgeSession *pSession, EdgePacket *pPacket);
RTS_RESULT EdgeGatewayWriteHelloRequest(EdgeConnection *pConn, EdgePacket *pPacket);
RTS_RESULT EdgeGatewayHandleHelloResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeConnectionHandleHelloParameters(EdgeConnection *pConn, RTS_UI16 usResult, RTS_UI32 ulVersion,
                                               RTS_UI32 ulMessageSize, RTS_UI32 ulKeepAlive, RTS_UI32 ulAlgorithm,
                                               const EdgeBlob *pChallenge);
RTS_RESULT EdgeGatewayWriteCapabilitesRequest(EdgeConnection *pConn, EdgePacket *pPacket, RTS_UI32 ulAlgorithm,
                                              const EdgeBlob *pSignature);
RTS_RESULT EdgeGatewayHandleCapabilitiesResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeConnectionHandleCapabilitiesResponse(EdgeConnection *pConn, RTS_UI16 usResult);
RTS_RESULT EdgeGatewayWriteNewCertificateRequest(EdgeConnection *pConn, EdgePacket *pPacket);
RTS_RESULT EdgeGatewayHandleNewCertificateResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeConnectionHandleNewCertificateResponse(EdgeConnection *pConn, RTS_UI16 usResult);
RTS_RESULT EdgeGatewayWritePong(EdgeConnection *pConn, EdgePacket *pPacket);

#ifdef __cplusplus
}
#endif
