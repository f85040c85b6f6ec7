// How the gateway client reads the final and partial replies of a connected gateway: channel,
// send and adjust replies complete or remove their request; resolve replies are checked and
// handed on for the delivery of their node records.
#include "GwClientInternal.h"

#include <string.h>

// Settles a request from the reply that arrived for it, chosen by the type stored in the request.
// Channel and send requests end through GwComplete, while a timeout adjustment is removed and
// destroyed instead. GwHandleResolveReplyChecked returns true only when node data awaits delivery;
// on false it has completed the request or left it as it was.
void GwHandleReplyChecked(cRequest *pReq, GW_CLIENT_CONNECTION *pConn, GwReceivePacket *pPacket)
{
    const GW_REPLY_HEADER &h = pPacket->hdr;
    switch (pReq->m_type) {
    case GWREQ_OPEN_CHANNEL: {
        auto *pOpen = static_cast<cOpenChannelReq *>(pReq);
        GW_OPEN_CHANNEL_REPLY r;
        if (pConn == nullptr) {
            GwComplete(pReq, ERR_FAILED);
        } else if (h.usResult != 0) {
            GwComplete(pReq, h.usResult);
        } else if (GwDecodeOpenChannelReply(pPacket->pData, h.ulDataSize, &r) != GwWireResult::Ok) {
            GwComplete(pReq, ERR_GW_STATE);
        } else {
            pOpen->m_dwChannel = r.ulChannelHandle;
            pOpen->m_dwCommBufferSize = r.ulBufferSize;
            pOpen->m_byFlags = r.byBigEndian;
            // The mark only grows: grants of 1000 and then 500 bytes leave it at 1000.
            if (r.ulBufferSize > pConn->dwLargestGrantedBuffer)
                pConn->dwLargestGrantedBuffer = r.ulBufferSize;
            GwComplete(pReq, ERR_OK);
        }
        break;
    }
    case GWREQ_CLOSE_CHANNEL:
        GwComplete(pReq, h.usResult);
        break;
    case GWREQ_SEND: {
        auto *pSend = static_cast<cSendReq *>(pReq);
        // A send that is already done keeps its result and reply; the data of this reply stays
        // with the packet.
        if (pReq->m_bDone)
            break;
        if (h.usResult != 0) {
            GwComplete(pReq, h.usResult);
            break;
        }
        /* the reply buffer, allocated once from the header, is taken over by the request */
        GwFree(pSend->m_pReply);
        pSend->m_pReply = h.ulDataSize > 0 ? pPacket->pData : nullptr;
        pSend->m_dwReplySize = h.ulDataSize;
        // With the packet's pointer cleared the buffer has one owner, and ~cSendReq frees it.
        if (h.ulDataSize > 0)
            pPacket->pData = nullptr;
        GwComplete(pReq, ERR_OK);
        break;
    }
    case GWREQ_ADJUST_TIMEOUT:
        // After a final reply pReq is destroyed, so the caller must not touch it again.
        if (h.usReplyType == GW_REPLY_FINAL) {
            GwRemoveRequest(pReq);
            GwDestroyRequest(pReq);
        }
        break;
    default:
        GWCLIENT_LOG(LOG_ERROR, ERR_FAILED, "%s(%d): Unknown request type in HandleReplyChecked.\n", __FILE__, __LINE__);
        GwComplete(pReq, ERR_FAILED);
        break;
    }
}

bool GwHandleResolveReplyChecked(cRequest *pReq, GW_CLIENT_CONNECTION *pConn, GwReceivePacket *pPacket)
{
    const GW_REPLY_HEADER &h = pPacket->hdr;
    const bool bFinal = h.usReplyType == GW_REPLY_FINAL;
    if (!pReq->IsResolve()) {
        GWCLIENT_LOG(LOG_ERROR, ERR_FAILED, "%s(%d): Unknown request type in HandleResolveReplyChecked.\n", __FILE__, __LINE__);
        GwComplete(pReq, ERR_FAILED);
        return false;
    }
    if (pReq->m_bDone)
        return false;
    if (h.usResult != 0) {
        // Only a final failure ends the request; a failed partial reply leaves it open for later
        // ones.
        if (bFinal)
            GwComplete(pReq, h.usResult);
        else
            GWCLIENT_LOG(LOG_ERROR, h.usResult,
                         "GWClient: Received a partial reply for resolve request with result=0x%x. The reply is ignored.",
                         static_cast<unsigned>(h.usResult));
        return false;
    }
    // Three bytes or fewer count as no nodes: a final reply then completes with ERR_OK, a partial
    // one changes nothing. From 4 bytes on even a final reply returns true with the request still
    // uncompleted.
    if (h.ulDataSize > 3) {
        if (pConn != nullptr)
            return true;
        GwComplete(pReq, ERR_FAILED);
        return false;
    }
    if (bFinal)
        GwComplete(pReq, ERR_OK);
    return false;
}
