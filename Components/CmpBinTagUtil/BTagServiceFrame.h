// The frame every online-service handler shares, written on the tag writer: open the reply, check
// the caller's right, finish. Kept here rather than beside the layer-7 server's interface so that
// the shared headers need no component.
#pragma once

#include "CmpBinTagUtil.h"
#include "OnlineServiceFrame.h"
#include "imports/UserManagement.h"

#ifdef __cplusplus

/* SrvOpenReply checks a request of the services ulFirstService..ulLastService of a group (an id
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

/* Closes the reply and hands it to the server; 0 when the handler has finished the request. A reply
   the writer could not close is not handed over, and a reply the server did not take is no finished
   request: either failure is returned, so that the server answers with its error reply instead. */
inline RTS_RESULT SrvFinishReply(BTAG_WRITER *pWriter, PF_SERVER_FINISH_REQUEST pfFinish, RTS_UI32 ulChannelId,
                                 RTS_UI8 *pReply)
{
    RTS_UI8 *pBody = pReply;
    RTS_UI32 ulBodySize = 0;
    RTS_RESULT result = BTagWriterFinish(pWriter, &pBody, &ulBodySize);
    if (result != ERR_OK)
        return result;
    return pfFinish(ulChannelId, pReply, ulBodySize);
}

#endif
