// What online services need of the layer-7 server: the handler type, the registration and finish
// functions (imported by name, so a service is offered only while a server is loaded), the error
// reply tag, the user-notification reply, and the frame every service handler shares (C++).
#pragma once

#include "RtsTypes.h"
#include "wire/ServiceHeader.h"
#include "CmpBinTagUtil.h"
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

/* Takes the logger's pending user notification (which clears it). None pending: 16, the writer is
   left as it is. Otherwise the writer is started afresh on the reply span (what it held is
   discarded) and one tag 0xFF7D is written: component id, class, error id, info id (u32 each), the
   component's name, "|", the entry text, zero bytes up to a multiple of 4; 0. */
RTS_RESULT SrvGetUserNotificationService(BTAG_WRITER *pWriter, DATA_SPAN *pReply);

#ifdef __cplusplus
}
static_assert(sizeof(DATA_SPAN) == 16);

/* The frame of a service handler, in three steps: open the reply, check the caller's right, finish.
   SrvOpenReply checks a request of the services ulFirstService..ulLastService of a group (an id
   outside: SRV_ERR_UNKNOWN_SERVICE; no header or reply, or content beyond the request:
   ERR_PARAMETER; no finish function: ERR_NOTINITIALIZED) and starts the writer on the reply,
   whose capacity excludes the header. */
inline RTS_RESULT SrvOpenReply(const SERVICE_HEADER *pHeader, const RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                               RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity, RTS_UI32 ulFirstService,
                               RTS_UI32 ulLastService, PF_SERVER_FINISH_REQUEST pfFinish, BTAG_WRITER *pWriter)
{
    if (pHeader == nullptr || pReply == nullptr)
        return ERR_PARAMETER;
    const RTS_UI32 service = pHeader->usServiceId;
    if (service < ulFirstService || service > ulLastService)
        return SRV_ERR_UNKNOWN_SERVICE;
    const RTS_UI32 ulContentSize = pHeader->ulContentSize;
    if (ulRequestSize < ulContentSize || (pRequest == nullptr && ulContentSize != 0))
        return ERR_PARAMETER;
    if (pfFinish == nullptr)
        return ERR_NOTINITIALIZED;
    return BTagWriterInit(pWriter, pReply, ulReplyCapacity + SERVICE_HEADER_SIZE);
}

/* True when the user manager refuses the session the rights on the object; the user manager's
   error reply is then written. Without a user manager nothing is refused. */
inline bool SrvAccessRefused(BTAG_WRITER *pWriter, PF_USERMGR_HAS_ACCESS_RIGHTS pfHasAccessRights,
                             PF_USERMGR_ADD_ONLINE_ACCESS_ERROR pfAddOnlineAccessError, const char *pszObject,
                             RTS_UI32 ulRights, RTS_UI32 ulSessionId)
{
    if (pfHasAccessRights == nullptr)
        return false;
    RTS_RESULT access = pfHasAccessRights(pszObject, ulSessionId, ulRights);
    if (access == ERR_OK)
        return false;
    if (pfAddOnlineAccessError != nullptr)
        pfAddOnlineAccessError(pWriter, access, pszObject, ulRights, ulSessionId);
    return true;
}

/* Closes the reply and hands it to the server; 0, the handler has finished the request. */
inline RTS_RESULT SrvFinishReply(BTAG_WRITER *pWriter, PF_SERVER_FINISH_REQUEST pfFinish, RTS_UI32 ulChannelId,
                                 RTS_UI8 *pReply)
{
    RTS_UI8 *pBody = pReply;
    RTS_UI32 ulBodySize = 0;
    BTagWriterFinish(pWriter, &pBody, &ulBodySize);
    pfFinish(ulChannelId, pReply, ulBodySize);
    return ERR_OK;
}
#endif
