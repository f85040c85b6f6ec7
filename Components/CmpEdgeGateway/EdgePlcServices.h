// Controller management services (group 5) and the controller notifications the client library's
// callbacks produce: the handlers the dispatcher calls in the session task, and the callbacks the
// handlers register on the controllers' client-library handlers.
#pragma once

#include "EdgeContainers.h"
#include "EdgePlcTags.h"

struct EdgeSession;

/* Controller management services */
#define EDGE_SV_NETWORK_SCAN 1u
#define EDGE_SV_ADD_PLCS 2u
#define EDGE_SV_REMOVE_PLCS 3u
#define EDGE_SV_CONNECT_PLC 4u
#define EDGE_SV_DISCONNECT_PLC 5u
#define EDGE_SV_SYNC_SEND_SERVICE 6u
#define EDGE_SV_ADD_PLCS_TO_GROUP 7u
#define EDGE_SV_REMOVE_PLCS_FROM_GROUP 8u
#define EDGE_SV_GROUP_NOTIFY 9u

/* Pending scans are answered with 2565 after this long */
#define EDGE_SCAN_TIMEOUT_MS 20000u
/* Pending connects whose handler configuration cannot be read */
#define EDGE_CONNECT_TIMEOUT_MS 60000u
/* Interval of the application-state callback */
#define EDGE_APP_STATE_INTERVAL_MS 1000u
/* Connect argument: connect, then wait up to the configured wait time */
#define EDGE_CONNECT_WAIT 0xFFFFFFFFFFFFFFFEull

RTS_RESULT EdgeGatewayPlcManagementInit(void);
RTS_RESULT EdgeGatewayHandleNetworkScan(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleAddPlcs(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleRemovePlcs(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleConnectPlc(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleDisconnectPlc(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleSyncSendService(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleAddPlcsToGroup(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleRemovePlcsFromGroup(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleGroupNotify(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
/* The handler of a group-5 request by its service id; 24 for an unknown service. */
RTS_RESULT EdgeGatewayHandlePlcService(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);

/* The application records the periodic callback hands over: the previous and the current
   applications of the controller. */
typedef struct tagPeriodicAppStateEntry {
    char *pszName;
    PlcAppInfo *pInfo;
    RTS_UI32 ulState;
} PeriodicAppStateEntry;
typedef struct tagPeriodicAppStateInfo {
    RTS_I64 lPreviousCount; /* -1: no previous list */
    PeriodicAppStateEntry *pPrevious;
    RTS_I64 lCurrentCount;
    PeriodicAppStateEntry *pCurrent;
} PeriodicAppStateInfo;

/* Callbacks of the client library (its threads) */
void PlcFoundCallback(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulScanResult, void *pContext);
void StateChangeCallback(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulState, void *pPlc);
/* Answers the controller's pending connect when the state answers it (the connect's result, or the
   state and the connect error). The caller holds the session's ActiveNotificationContexts lock. */
void EdgeAnswerPendingConnect(EdgeSession *pSession, EdgePlc *pPlc, RTS_HANDLE hKelvorinth, RTS_I32 state);
void ReadAppStateCallback(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulAppStateInfo, void *pPlc);
/* Sends the state to the subscribers of the group (given) or of the controller; the caller holds
   that list's lock. */
RTS_RESULT StateChangeNotify(RTS_HANDLE hKelvorinth, RTS_I32 state, EdgePlc *pPlc, EdgeGroup *pGroup);
/* True when the callbacks of this session may still queue packets. */
bool EdgeSessionUsable(const EdgeSession *pSession);

/* A packet of the connection's send size with its header written (session id of the session,
   ids filled when queued); null and the result when none could be had. */
EdgePacket *EdgeSessionPacketStart(EdgeSession *pSession, RTS_UI16 usGroup, RTS_UI16 usKind, RTS_UI16 usService,
                                   RTS_UI32 ulRequestId, BTAG_WRITER *pWriter, RTS_RESULT *pResult);
/* Finishes the packet with the result, sets the keep flag and queues it (freed when that fails). */
RTS_RESULT EdgeSessionPacketSend(EdgeSession *pSession, EdgePacket *pPacket, BTAG_WRITER *pWriter, RTS_RESULT result, RTS_UI32 bKeep);
