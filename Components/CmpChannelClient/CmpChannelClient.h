// The client side of the channel layer: opens channels to a channel server on another node (or on
// this node through the local router), gives each a local channel id, sends one request at a time
// and delivers each reply and each channel failure to the user's CHANNEL_APP_INTERFACE.
#pragma once

#include "CmpChannelMgr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PF_CHANNEL_MESSAGE_RECEIVED)(void *pUser, RTS_UI16 usLocalChannelId, DATA_SPAN message);
typedef void (*PF_CHANNEL_ERROR)(void *pUser, RTS_UI16 usLocalChannelId, RTS_UI32 ulError);

/* Registered per channel by its user. The callbacks receive the owner record's second pointer-sized
   member as their first argument. */
typedef struct tagCHANNEL_APP_INTERFACE {
    void *pOwner;
    PF_CHANNEL_MESSAGE_RECEIVED pfMessageReceived;
    PF_CHANNEL_ERROR pfChannelError;
} CHANNEL_APP_INTERFACE;

#define CHANNEL_APP_INTERFACE_NONE ((CHANNEL_APP_INTERFACE *)~(RTS_UINTPTR)0)

COMPONENT_FRAME_DECLARE(CmpChannelClient)

/* 10 pending (poll NetClientOpenChannelResult), 3, 2, 6 or the error of the first send. */
RTS_RESULT NetClientOpenChannel(const PEER_ADDRESS *pServer, RTS_UI32 ulBufferSize, RTS_UI32 *pulRequestId);
/* 10 pending, 0 opened (outputs set), 2 unknown id, 3, or the open's error (418, 391, 400, 419, 426, 1). */
RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequestId, RTS_UI16 *pusLocalChannelId, RTS_UI32 *pulBufferSize,
                                      RTS_UI32 *pbMotorola);
RTS_RESULT NetClientSend(RTS_UI16 usLocalChannelId, DATA_SPAN message);
RTS_RESULT NetClientGetStatus(RTS_UI16 usLocalChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone,
                              RTS_UI32 *pulTotal);
RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usLocalChannelId, CHANNEL_APP_INTERFACE *pItf);
RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usLocalChannelId, CHANNEL_APP_INTERFACE *pItf);
RTS_RESULT NetClientCloseChannel(RTS_UI16 usLocalChannelId);

#ifdef __cplusplus
}
#endif
