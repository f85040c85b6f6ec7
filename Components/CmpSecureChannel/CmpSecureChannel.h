// Interface of the secure channel: the layer between the channel server and the layer-7 server
// that carries TLS inside secure frames, its sizing of usable plaintext, and the communication
// mode that decides whether plain and secure requests are taken.
#pragma once

#include "ComponentModel.h"
#include "OnlineServiceFrame.h"
#include "NetServerChannelInfo.h"
#include "wire/SecureFrame.h"

/* Results */
#define ERR_SECCH_REFUSED 387u   /* frame header invalid, or a plain request where only secure ones are taken */
#define ERR_SECCH_NOT_READY 396u /* no TLS context (yet), or it is being replaced */
#define ERR_SECCH_BAD_FRAME 772u /* client side: frame shorter than 24 bytes or header invalid */

/* Values of the setting "SECURITY.CommunicationMode" */
#define SECCH_ONLY_PLAIN 0
#define SECCH_PLAIN_AND_ENCRYPTED 1
#define SECCH_ONLY_ENCRYPTED 2

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpSecureChannel)

RTS_RESULT SecChServerHandleRequest(RTS_UI16 usChannelId, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirstDelivery);
RTS_RESULT SecChServerGetRequest(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReply);
RTS_RESULT SecChServerFinishRequest(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bCloseAfterReply, RTS_UI32 ulCloseReason);
/* The request handed over with the plaintext reply buffer pReply ends without a reply (its channel
   closed): the record's use for it ends, nothing is sent. ERR_FAILED when no such request is out. */
RTS_RESULT SecChServerDropRequest(RTS_UI16 usChannelId, RTS_UI8 *pReply);
RTS_RESULT SecChServerGetMaxChannels(RTS_UI16 *pusMaxChannels);
RTS_RESULT SecChServerGetChannelInfoByIndex(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize);
RTS_RESULT SecChServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal);
/* Client side: frames go out through the send function (to be sent as one channel message), the
   decrypted replies come back through the receive function. */
typedef RTS_RESULT (*PF_SECCH_CLIENT_SEND)(DATA_SPAN frame, void *pUser);
typedef void (*PF_SECCH_CLIENT_RECEIVE)(DATA_SPAN plaintext, void *pUser);
RTS_HANDLE SecChClientInit(PF_SECCH_CLIENT_SEND pfSend, void *pSendUser, PF_SECCH_CLIENT_RECEIVE pfReceive, void *pReceiveUser,
                           RTS_HANDLE hTlsContext, RTS_UI32 ulBufferSize, RTS_UI32 bSwap, RTS_RESULT *pResult);
RTS_RESULT SecChClientCleanup(RTS_HANDLE hClient);
RTS_RESULT SecChClientSendData(RTS_HANDLE hClient, DATA_SPAN plaintext);
RTS_RESULT SecChClientDataReceived(RTS_HANDLE hClient, DATA_SPAN frame);

/* Plaintext a message of the given buffer size can carry inside whole TLS records. */
RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulBufferSize);
/* The communication mode in force (SECCH_*). */
RTS_I64 SecChGetCommunicationMode(void);
/* Checks a received frame header (own byte order): 0 or ERR_SECCH_REFUSED. */
RTS_RESULT SecChCheckFrameHeader(const RTS_UI8 *pFrame, RTS_UI32 ulSize);

#ifdef __cplusplus
}
#endif
