// The client record and the helpers shared by the client's source files.
#pragma once

#include "CmpWebSocketClient.h"
#include "SysSocket.h"
#include "wire/WebSocketFrame.h"

#define WS_MEM_NAME "CmpWebSocketClient"
#define WS_HOST_MAX 99u
#define WS_ACCEPT_MAX 30u
/* The least buffer size a client is created with. */
#define WS_BUFFER_MIN 16u
/* Flushes of a data frame still being sent that a pong waits for. */
#define WS_PONG_FLUSH_TRIES 100
/* Datagrams the wake reads per drain; any left over end the next wait at once and are read then. */
#define WS_WAKE_DRAIN_MAX 64

struct WsWake;

typedef struct tagWsClient {
    RTS_UI32 ulState;
    RTS_UI32 ulBufferSize;
    void *pUser;
    PFWSDATACALLBACK pfData;
    PFWSSTATECALLBACK pfState;
    char *pszUrl;
    char *pszSubprotocol;
    char szHost[WS_HOST_MAX + 1];
    const char *pszPath;
    RTS_UI32 bDefaultPort;
    RTS_UI16 usPort;
    RTS_UI32 bSecure;
    RTS_UI32 bSendHostName;
    char *pszCookieLine;
    WsProxyConfig *pProxy;
    char szExpectedAccept[WS_ACCEPT_MAX + 1];
    SOCKET_ADDRESS peer;
    RTS_HANDLE hInstance; /* the socket class instance */
    CLASSID classId;
    ISysSocket *pSocket;
    RTS_HANDLE hSocket;
    RTS_HANDLE hTlsContext;
    RTS_UI32 bConnected;
    RTS_HANDLE hSendLock;
    RTS_UI8 *pSendBuffer;
    RTS_UI32 ulSendCount;
    RTS_UI32 ulSendDone;
    RTS_UI32 bSendReportsSent;
    RTS_UI8 abyFrameHeader[WS_FRAME_HEADER_MAX];
    RTS_UI32 ulHeaderCount;
    RTS_UI32 bFin;
    RTS_UI32 ulOpcode;
    RTS_UI64 ullPayloadLen;
    RTS_UI32 bMessageBinary;
    RTS_UI32 bInFragmentedMessage;
    RTS_UI32 bHeaderComplete;
    RTS_UI8 *pReceiveBuffer;
    RTS_UI32 ulReceiveCount;
    /* Bytes that came in behind the upgrade response: read before the socket. */
    RTS_UI8 *pCarry;
    RTS_UI32 ulCarryCount;
    RTS_UI32 ulCarryPos;
    WsWake *pWake; /* the owner's wake, watched while the connection is open; or null */
} WsClient;

WsClient *WsClientFromHandle(RTS_HANDLE hClient);
void WsReport(WsClient *p, RTS_UI32 ulEvent, RTS_UI32 ulCode);
void WsLog(RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
/* Closes the socket and reports 8 with the code, then 0. */
void WsCloseSocket(WsClient *p, RTS_UI16 usCode);
RTS_SSIZE WsSocketRecv(WsClient *p, RTS_UI8 *pBuffer, RTS_UI32 ulSize, RTS_RESULT *pResult);
RTS_SSIZE WsSocketSend(WsClient *p, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_RESULT *pResult);

/* Handshake (WsClientHandshake.cpp) */
RTS_RESULT WsClientParseUrl(WsClient *p);
RTS_RESULT WsClientSendUpgradeRequest(WsClient *p);
/* 0 accepted, ERR_PENDING incomplete, another result refused. */
RTS_RESULT WsClientCheckUpgradeResponse(WsClient *p);
RTS_RESULT WsClientSendProxyConnect(WsClient *p);
RTS_RESULT WsClientCheckProxyResponse(WsClient *p);

/* Frames (WsClientFrames.cpp) */
RTS_RESULT WsClientSendFrame(WsClient *p, RTS_UI32 ulOpcode, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bFinal);
/* Sends the rest of a partly sent frame (under the send lock); 0, ERR_PENDING or a failure. */
RTS_RESULT WsClientFlushSend(WsClient *p);
void WsClientReceiveFrames(WsClient *p);

/* Wake (WsClientWake.cpp) */
RTS_HANDLE WsWakeSocket(const WsWake *pWake);
/* Reads the signalled bytes and makes the wake ready for the next signal. */
void WsWakeDrain(WsWake *pWake);
