// The server side of the channel layer: a fixed table of channel slots with pre-allocated memory,
// the open and close handshakes of clients on other nodes, the hand-over of complete requests to
// SecChServerHandleRequest and the sending of replies, and the channel events of provider 10.
#pragma once

#include "CmpChannelMgr.h"
#include "NetServerChannelInfo.h"

#define EVT_CloseChannel 0x10001u
#define EVT_OpenChannel 0x10002u
#define EVT_CloseChannelInternal 0x10003u

/* Parameter record of the channel events (OpenChannel leaves out the reason). */
typedef struct tagEVTPARAM_CmpChannelServer {
    RTS_UI16 usChannelId;
    RTS_UI16 usReserved; /* 0xFFFF */
    RTS_UI32 ulReason;
} EVTPARAM_CmpChannelServer;

#ifdef __cplusplus
static_assert(sizeof(EVTPARAM_CmpChannelServer) == 8);
extern "C" {
#endif

/* The request handler of the secure channel, bound by name. */
typedef RTS_RESULT (*PF_SECCH_SERVER_HANDLE_REQUEST)(RTS_UI16 usChannelId, DATA_SPAN request, DATA_SPAN reply,
                                                      RTS_UI32 bFirstDelivery);

COMPONENT_FRAME_DECLARE(CmpChannelServer)

RTS_RESULT NetServerGetMaxChannels(RTS_UI16 *pusMaxChannels);
RTS_RESULT NetServerGetMaxChannelBufferSize(RTS_UI32 *pulSize);
RTS_RESULT NetServerGetChannelInfoByIndex3(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize);
RTS_RESULT NetServerGetChannelInfoByIndex2(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize);
RTS_RESULT NetServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal);
RTS_RESULT NetServerGetRequest(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReplyBuffer);
RTS_RESULT NetServerFinishRequest(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bCloseAfterReply, RTS_UI32 ulCloseReason);
/* A job of the channel's request holds the slot (its request and reply buffers) until it ends: a
   close leaves the slot to the job, and no new channel is given it before NetServerReleaseRequest.
   ERR_FAILED when the channel is not open. */
RTS_RESULT NetServerHoldRequest(RTS_UI16 usChannelId);
RTS_RESULT NetServerReleaseRequest(RTS_UI16 usChannelId);

/* The random source of channel and session ids: 0 and a number, or the source's failure. */
RTS_RESULT NetServerGenerateId(RTS_UI32 *pulId);
/* Test seam: replaces the random source (null restores it). */
typedef RTS_RESULT (*PF_NETSERVER_RANDOM)(RTS_UI32 *pulId);
void NetServerSetRandomSource(PF_NETSERVER_RANDOM pf);

#ifdef __cplusplus
}
#endif
