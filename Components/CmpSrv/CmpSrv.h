// Interface of the layer-7 service server: registration of service groups and protocol handlers,
// the dispatcher the secure channel hands every complete request to, the finishing of replies,
// the random session ids and the user notification written into replies.
#pragma once

#include "ComponentModel.h"
#include "OnlineServiceFrame.h"
#include "NetServerChannelInfo.h"

#define SRV_PROTOCOL_HANDLERS 5u
#define SRV_PROTOCOL_CHECKED 0x5AF4u
/* The event of provider 91 that announces every EventOpen; groups served by an event are made from it. */
#define SRV_EVENT_OPEN_ID 0x10003u
#define SRV_EVENT_OPEN_PROVIDER 91u

/* Results of the server */
#define ERR_SRV_SESSION 28u         /* session check failed */
#define ERR_SRV_SHORT_REQUEST 54u   /* request shorter than its header or its announced body */
#define ERR_SRV_CALL_AGAIN 55u      /* an event callback asks to be called again */
#define ERR_SRV_EXCEPTION 76u       /* a handler run as an asynchronous job raised an exception */
#define ERR_SRV_NO_HANDLER 769u     /* no handler for the service group */
#define ERR_SRV_NOT_SERVED 770u     /* repeated delivery to a function-served group, or no callback served */

#ifdef __cplusplus
extern "C" {
#endif

/* A handler with an instance first (this server passes RTS_INVALID_HANDLE). */
typedef RTS_RESULT (*SERVICE_HANDLER_EX)(RTS_HANDLE hInstance, RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader,
                                         RTS_UI8 *pRequest, RTS_UI32 ulRequestSize, RTS_UI8 *pReply,
                                         RTS_UI32 ulReplyCapacity);
/* Handler of messages whose protocol id is not the service protocol; the contract of SERVICE_HANDLER. */
typedef SERVICE_HANDLER PROTOCOL_HANDLER;

/* Parameter record of an event-served request. The callback writes its body into reply, sets
   reply.ulSize to the bytes written and sets result 0, or 55 to be called again later. */
typedef struct tagSERVICE_EVENT_PARAM {
    RTS_UI32 ulChannelId;
    SERVICE_HEADER *pHeader;
    DATA_SPAN request;
    DATA_SPAN reply;
    RTS_UI32 ulResult;
} SERVICE_EVENT_PARAM;

COMPONENT_FRAME_DECLARE(CmpSrv)

RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler);
RTS_RESULT ServerRegisterServiceHandler2(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler, void *pReserved);
RTS_RESULT ServerRegisterServiceHandler3(RTS_UI32 ulServiceGroup, SERVICE_HANDLER_EX pfHandler);
RTS_RESULT ServerUnRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler);
RTS_RESULT ServerRegisterProtocolHandler(RTS_UI16 usProtocolId, PROTOCOL_HANDLER pfHandler);
RTS_RESULT ServerRegisterProtocolHandler2(RTS_UI16 usProtocolId, PROTOCOL_HANDLER pfHandler, void *pReserved);
RTS_RESULT ServerUnRegisterProtocolHandler(RTS_UI16 usProtocolId, PROTOCOL_HANDLER pfHandler);
RTS_RESULT ServerAppHandleRequest3(RTS_UI32 ulChannelId, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirstDelivery);
/* The handler's reply body must begin header size + 4 bytes into the channel's reply buffer. */
RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8 *pReplyBody, RTS_UI32 ulReplySize);
RTS_RESULT ServerGenerateSessionId(RTS_UI32 *pulId);
RTS_RESULT ServerGetMaxChannels(RTS_UI16 *pusMaxChannels);
RTS_RESULT ServerGetChannelInfoByIndex(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize);
RTS_RESULT ServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal);
RTS_RESULT SrvGetUserNotificationService2(BTAG_WRITER *pWriter, DATA_SPAN *pReply, RTS_UI32 ulTagId);
/* For a handler run as a job that works through many entries, asked between entries: TRUE when the
   job's channel was closed or the process stops (the job then runs no further entry and its reply is
   not sent), FALSE outside a job. Imported by name ("SrvJobCancelled", PF_SRV_JOB_CANCELLED). */
RTS_BOOL SrvJobCancelled(void);

/* The secure channel's functions the server calls, bound by name. */
typedef RTS_RESULT (*PF_SECCH_SERVER_GET_REQUEST)(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReply);
typedef RTS_RESULT (*PF_SECCH_SERVER_FINISH_REQUEST)(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bCloseAfterReply,
                                                     RTS_UI32 ulCloseReason);
typedef RTS_RESULT (*PF_SECCH_SERVER_DROP_REQUEST)(RTS_UI16 usChannelId, RTS_UI8 *pReply);
typedef RTS_RESULT (*PF_SECCH_SERVER_GET_MAX_CHANNELS)(RTS_UI16 *pusMaxChannels);
typedef RTS_RESULT (*PF_SECCH_SERVER_GET_CHANNEL_INFO)(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo,
                                                       RTS_UI64 *pulSize);
typedef RTS_RESULT (*PF_SECCH_SERVER_GET_STATUS)(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale,
                                                 RTS_UI32 *pulDone, RTS_UI32 *pulTotal);
/* The device service's session check and the question whether other sessions use the channel. */
typedef RTS_RESULT (*PF_DEV_IS_VALID_REQUEST)(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, DATA_SPAN *pReply);
typedef RTS_RESULT (*PF_DEV_SRV_ANY_OTHER_CHANNEL_SESSIONS)(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);

#ifdef __cplusplus
}
#endif
