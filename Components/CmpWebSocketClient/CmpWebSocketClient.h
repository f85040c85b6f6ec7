// Interface of CmpWebSocketClient: a poll-driven WebSocket client over the runtime's socket
// interface (plain sockets for "ws://", TLS sockets for "wss://"), optionally through an HTTP proxy.
// Its owner calls WsClientProcess repeatedly; messages and state changes come back through callbacks.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "ResultCodes.h"

#define WS_VERSION 0x03051500u

/* Results of the client beyond the common ones */
#define ERR_WS_BUSY 55u        /* the previous frame is still being sent */
#define ERR_WS_URL 66u         /* the URL cannot be used */
#define ERR_WS_WRONG_STATE 67u /* not possible in the client's state */

/* Client states and events: one number space */
#define WS_EVENT_IDLE 0u
#define WS_EVENT_CONNECTING 1u
#define WS_EVENT_UPGRADE_SENT 2u
#define WS_EVENT_OPEN 3u
#define WS_EVENT_PING 4u
#define WS_EVENT_PONG 5u
#define WS_EVENT_SENT 6u
#define WS_EVENT_CLOSE_RECEIVED 7u
#define WS_EVENT_CLOSED 8u
#define WS_EVENT_HEADER 9u
#define WS_EVENT_PROXY_CONNECT_SENT 10u
#define WS_EVENT_PROXY_CONNECTED 11u
#define WS_EVENT_TLS_STARTED 12u

/* Close codes the client uses */
#define WS_CLOSE_NORMAL 1000u
#define WS_CLOSE_GOING_AWAY 1001u
#define WS_CLOSE_PROTOCOL_ERROR 1002u
#define WS_CLOSE_POLICY 1008u
#define WS_CLOSE_TOO_BIG 1009u
#define WS_CLOSE_SOCKET_FAILED 1011u

/* The caller's proxy record, used in place: it must live as long as the client. */
typedef struct tagWsProxyConfig {
    RTS_UI32 bEnabled;
    char szHost[256];
    RTS_UI16 usPort;
    char szUser[255];
    char szPassword[255];
} WsProxyConfig;

typedef void (*PFWSDATACALLBACK)(RTS_HANDLE hClient, void *pUser, const RTS_UI8 *pData, RTS_UI32 ulLength,
                                 RTS_UI32 bBinary, RTS_UI32 bFinal);
typedef void (*PFWSSTATECALLBACK)(RTS_HANDLE hClient, void *pUser, RTS_UI32 ulEvent, RTS_UI32 ulCode);

#ifdef __cplusplus
extern "C" {
#endif

RTS_HANDLE WsClientCreate(RTS_UI32 ulBufferSize, const char *pszUrl, const char *pszSubprotocol, RTS_HANDLE hTlsContext,
                          void *pUser, PFWSDATACALLBACK pfData, PFWSSTATECALLBACK pfState, RTS_RESULT *pResult);
RTS_RESULT WsClientDelete(RTS_HANDLE hClient);
RTS_RESULT WsClientConnect(RTS_HANDLE hClient);
RTS_RESULT WsClientDisconnect(RTS_HANDLE hClient, RTS_UI16 usCloseCode);
RTS_RESULT WsClientSend(RTS_HANDLE hClient, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bBinary, RTS_UI32 bFinal);
RTS_RESULT WsClientProcess(RTS_HANDLE hClient, RTS_UI32 ulWaitMs);
RTS_RESULT WsClientGetHttpHeader(RTS_HANDLE hClient, const char **ppszHeader);
RTS_RESULT WsClientSetCookie(RTS_HANDLE hClient, const char *pszName, const char *pszValue);
RTS_RESULT WsClientSetProxy(RTS_HANDLE hClient, WsProxyConfig *pProxy);

/* The wake of a client's wait (called directly, not exported by name). While the connection is
   open, WsClientProcess waits for the socket and for the wake given with WsClientSetWake; any
   thread may signal the wake to end that wait at once, for example after it queued data that the
   client's owner sends. One wake may serve the clients an owner creates one after the other; it
   must outlive their use of it. */
RTS_HANDLE WsClientWakeCreate(RTS_RESULT *pResult);
RTS_RESULT WsClientWakeDelete(RTS_HANDLE hWake);
RTS_RESULT WsClientWakeSignal(RTS_HANDLE hWake);
/* RTS_INVALID_HANDLE takes the wake away again. */
RTS_RESULT WsClientSetWake(RTS_HANDLE hClient, RTS_HANDLE hWake);

COMPONENT_FRAME_DECLARE(CmpWebSocketClient)

#ifdef __cplusplus
}
#endif
