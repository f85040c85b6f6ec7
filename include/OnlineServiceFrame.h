// What online services need of the layer-7 server: the handler type, the registration and finish
// functions (imported by name, so a service is offered only while a server is loaded), the error
// reply tag and the user-notification reply. The frame every handler shares is written on the tag
// writer and lives with it (CmpBinTagUtil/BTagServiceFrame.h).
#pragma once

#include "RtsTypes.h"
#include "wire/ServiceHeader.h"
#include "imports/UserManagement.h"

/* Tag of the server's error reply: a u16 result. */
#define SRV_TAG_ERROR 0xFF7Fu
/* Tag that carries the logger's pending user notification in a reply. */
#define SRV_TAG_USER_NOTIFICATION 0xFF7Du
/* Result a service handler returns for a service id it does not offer. */
#define SRV_ERR_UNKNOWN_SERVICE 770

#ifdef __cplusplus
extern "C" {
#endif

/* The tag writer a reply is written with (CmpBinTagUtil.h). */
typedef struct tagBTAG_WRITER BTAG_WRITER;

/* A byte range passed by value. */
typedef struct tagDATA_SPAN {
    RTS_UI8 *pData;
    RTS_UI32 ulSize;
} DATA_SPAN;

/* Called by the server for every request of the registered group. 0: the handler has finished the
   request with ServerFinishRequest; anything else: the server answers with its error reply. */
typedef RTS_RESULT (*SERVICE_HANDLER)(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest,
                                      RTS_UI32 ulRequestSize, RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity);

/* The server's functions, imported by name ("ServerRegisterServiceHandler", ...). */
typedef RTS_RESULT (*PF_SERVER_REGISTER_SERVICE_HANDLER)(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler);
typedef RTS_RESULT (*PF_SERVER_UNREGISTER_SERVICE_HANDLER)(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler);
typedef RTS_RESULT (*PF_SERVER_FINISH_REQUEST)(RTS_UI32 ulChannelId, RTS_UI8 *pReply, RTS_UI32 ulReplySize);
/* TRUE when the calling service job's channel closed or the process stops ("SrvJobCancelled"). */
typedef RTS_BOOL (*PF_SRV_JOB_CANCELLED)(void);

/* Takes the logger's pending user notification (which clears it). None pending: 16, the writer is
   left as it is. Otherwise the writer is started afresh on the reply span (what it held is
   discarded) and one tag 0xFF7D is written: component id, class, error id, info id (u32 each), the
   component's name, "|", the entry text, zero bytes up to a multiple of 4; 0. */
RTS_RESULT SrvGetUserNotificationService(BTAG_WRITER *pWriter, DATA_SPAN *pReply);
typedef RTS_RESULT (*PF_SRV_GET_USER_NOTIFICATION)(BTAG_WRITER *pWriter, DATA_SPAN *pReply);

#ifdef __cplusplus
}
static_assert(sizeof(DATA_SPAN) == 16);
#endif
