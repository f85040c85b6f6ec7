// Session services (group 2, at the connection level: create, activate, delete, delete inactive)
// and the common services inside a session (group 4: echo, get time, set time).
#include "EdgeGatewayInternal.h"
#include "EdgeServiceRequest.h"
#include "EdgeSession.h"
#include "SysTimeRtc.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>

namespace {

// Alignment in bytes for the tags written here and for the padding after the echo data.
constexpr RTS_UI32 kAlign = 4;
constexpr RTS_UI16 kSgCommon = 4;

// Stops at the first failing step and returns its result, which may leave the tag half written.
// SessionService rolls such a tag back through its savepoint.
RTS_RESULT WriteTag(BTAG_WRITER *w, RTS_UI32 ulTag, const void *pData, RTS_UI32 ulSize)
{
    RTS_RESULT r = BTagWriterStartTag(w, ulTag, kAlign, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(w, pData, ulSize);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, ulTag);
    return r;
}

RTS_RESULT WriteU32(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 ulValue)
{
    RTS_UI8 ab[EDGE_VALUE_U32_LEN];
    EdgeTagValueEncodeU32(ab, sizeof(ab), ulValue);
    return WriteTag(w, ulTag, ab, sizeof(ab));
}

/* Walks the top-level tags of a body; a nested (complex) tag or a malformed body gives 2. pfTag is
   called for every tag, also one without content (size 0), and may stop the walk with a result:
   whether an empty tag is an error is the service's own rule. */
template <typename F> RTS_RESULT WalkTags(BTAG_READER *pReader, F &&pfTag)
{
    // No reader means no tags and still success, so a service that needs a tag must check for
    // itself that it came.
    if (pReader == nullptr)
        return ERR_OK;
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(pReader, &state) != ERR_OK)
            return ERR_PARAMETER;
        if (state == BTAG_STATE_END_OF_BODY)
            return ERR_OK;
        RTS_UI32 ulTag = 0;
        if (state != BTAG_STATE_TAG || BTagReaderGetTagId(pReader, &ulTag) != ERR_OK)
            return ERR_PARAMETER;
        RTS_I32 bData = 0;
        BTagReaderIsDataTag(pReader, &bData);
        RTS_UI8 *pContent = nullptr;
        RTS_UI32 ulSize = 0;
        // Size and pointer are checked together, so pfTag may read ulSize bytes whenever the size
        // is not 0.
        if (!bData || BTagReaderGetContent(pReader, &pContent, &ulSize) != ERR_OK || (ulSize != 0 && pContent == nullptr))
            return ERR_PARAMETER;
        BTagReaderSkipContent(pReader);
        if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
            return ERR_PARAMETER;
        // The tag is complete before pfTag sees it, but later tags are not yet checked. What pfTag
        // has collected is valid only if the whole walk returns ERR_OK.
        const RTS_RESULT r = pfTag(ulTag, pContent, ulSize);
        if (r != ERR_OK)
            return r;
    }
}

/* Sends a group-2 response at once on the connection, outside any session. */
void SendNow(EdgeConnection *pConn, EdgePacket *pPacket)
{
    // A failed send leaves the packet with this function unless the connection kept it as its
    // pending packet. Freeing it in that case would leave pPendingPacket pointing at freed memory.
    if (EdgeConnectionSendPacket(pConn, pPacket, nullptr) != ERR_OK && pConn->pPendingPacket != pPacket)
        EdgePacketFree(pPacket);
}

using SessionWork = RTS_RESULT (*)(EdgeConnection *, const EdgeSessionIdentifier &, RTS_UI32, BTAG_WRITER *);

// Common frame of the group-2 services: get the answer packet, read the tags, let pfWork do the
// work and write its tags, then send. The packet is obtained and prepared before pfWork runs, so a
// failure there returns without an answer but also without any change to the sessions. Errors from
// the tags or from pfWork travel in the answer's header.
RTS_RESULT SessionService(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader, const char *pszName, bool bReadTags,
                          SessionWork pfWork)
{
    if (pConn == nullptr || pHeader == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    EdgePacket *pAnswer = EdgePacketGet(pConn->ulSendSize, &r);
    if (pAnswer == nullptr)
        return r != ERR_OK ? r : ERR_NOMEMORY;
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] %s", static_cast<int>(pConn->ulInstance), pszName);
    // Without tag 1 the identifier keeps length 0, which SameIdentifier treats as equal to another
    // of length 0.
    EdgeSessionIdentifier id = {};
    // This value stands for no acknowledgement; EdgeSessionProcessAck returns at once on it.
    RTS_UI32 ulAck = 0xFFFFFFFFu;
    RTS_RESULT result = ERR_OK;
    if (bReadTags && pReader != nullptr)
        result = WalkTags(pReader, [&](RTS_UI32 ulTag, RTS_UI8 *pContent, RTS_UI32 ulSize) -> RTS_RESULT {
            if (ulSize == 0)
                return ERR_PARAMETER;
            // An identifier longer than 20 bytes points into the request, so it lives no longer
            // than the request does. EdgeSessionCreate makes its own copy of such an identifier.
            if (ulTag == 1)
                return EdgeSessionParseIdentifier(&id, pContent, ulSize);
            if (ulTag == 3) {
                if (ulSize != EDGE_VALUE_U32_LEN || EdgeTagValueDecodeU32(pContent, ulSize, &ulAck) != EdgeTagValueResult::Ok)
                    return ERR_PARAMETER;
            }
            return ERR_OK;
        });
    const EdgeRequest req = EdgeReadRequest(pHeader);
    BTAG_WRITER w;
    // The session id is 0 because this answer belongs to the connection and not to a session.
    r = EdgePacketPrepareSending(pAnswer, EDGE_SG_SESSIONS, EDGE_KIND_RESPONSE, req.usService, 0, 0, 0, req.ulRequestId, &w);
    if (r != ERR_OK) {
        EdgePacketFree(pAnswer);
        return r;
    }
    if (result == ERR_OK) {
        // If activation has written tag 2 and tag 3 then fails, going back to this point removes
        // tag 2 as well.
        BTAG_WRITER_SAVEPOINT sp;
        BTagWriterCreateSavepoint(&w, &sp);
        result = pfWork(pConn, id, ulAck, &w);
        if (result != ERR_OK)
            BTagWriterRestoreSavepoint(&w, &sp); /* no body tags with a failure */
    }
    EdgePacketFinish(pAnswer, &w, static_cast<RTS_UI16>(result));
    SendNow(pConn, pAnswer);
    // This is the result of the service itself; a failed send is not reported to the caller.
    return result;
}

/* The response of a common service: group 4, the request's service number and RequestId. */
EdgePacket *CommonAnswer(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_WRITER *w, RTS_RESULT *pResult)
{
    EdgeConnection *pConn = pSession->pConnection;
    *pResult = ERR_OK;
    // Without a connection there is no send size to use, so the packet gets room for the header
    // and 1024 more bytes.
    EdgePacket *p = EdgePacketGet(pConn != nullptr ? pConn->ulSendSize : EDGE_PACKET_HEADER_LEN + 1024, pResult);
    if (p == nullptr)
        return nullptr;
    const EdgeRequest req = EdgeReadRequest(pHeader);
    *pResult = EdgePacketPrepareSending(p, kSgCommon, EDGE_KIND_RESPONSE, req.usService, pSession->ulSessionId, 0, 0, req.ulRequestId, w);
    if (*pResult != ERR_OK) {
        EdgePacketFree(p);
        return nullptr;
    }
    return p;
}

// Gives the packet away: on ERR_OK the session owns it or has already freed it (inactive session,
// bKeep 0), otherwise it is freed here. The caller must not touch it afterwards.
void Queue(EdgeSession *pSession, EdgePacket *p)
{
    if (EdgeSessionAddPacketToTransmitPool(pSession, p) != ERR_OK)
        EdgePacketFree(p);
}

} // namespace

RTS_RESULT EdgeGatewayHandleCreateSessionRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    return SessionService(pConn, pHeader, pReader, "EdgeGatewayHandleCreateSessionRequest", true,
                          [](EdgeConnection *c, const EdgeSessionIdentifier &id, RTS_UI32, BTAG_WRITER *w) -> RTS_RESULT {
                              // Identifiers are unique per connection only. The same one may exist
                              // on another connection, and a session already being deleted does
                              // not count.
                              if (EdgeSessionFindByIdentifier(&id, c) != nullptr)
                                  return ERR_DUPLICATE;
                              EdgeSession *s = EdgeSessionCreate(&id, c->ulSessionReactivateTimeout, c);
                              // A full list with no inactive session to give up ends here too, as
                              // does a semaphore or task that could not be created.
                              if (s == nullptr)
                                  return ERR_NOMEMORY;
                              return WriteU32(w, 2, s->ulSessionId);
                          });
}

RTS_RESULT EdgeGatewayHandleActivateSessionRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    return SessionService(pConn, pHeader, pReader, "EdgeGatewayHandleActivateSessionRequest", true,
                          [](EdgeConnection *c, const EdgeSessionIdentifier &id, RTS_UI32 ulAck, BTAG_WRITER *w) -> RTS_RESULT {
                              EdgeSession *s = EdgeSessionFindByIdentifier(&id, c);
                              if (s == nullptr)
                                  return ERR_NO_OBJECT;
                              // Acknowledged packets are freed first, then the rest are queued
                              // again under their old message ids. With 5 processed last, ack 7
                              // and packets 6 to 9 waiting, 6 and 7 are freed and 8 and 9 queued
                              // again; if the session is still inactive, only those with bKeep set
                              // stay.
                              EdgeSessionActivate(s, ulAck);
                              RTS_RESULT r = WriteU32(w, 2, s->ulSessionId);
                              // Reports the newest message id accepted from the server, or
                              // 0xFFFFFFFF when the session has received none yet.
                              if (r == ERR_OK)
                                  r = WriteU32(w, 3, s->ulLastReceivedId.load());
                              return r;
                          });
}

RTS_RESULT EdgeGatewayHandleDeleteSessionRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    return SessionService(pConn, pHeader, pReader, "EdgeGatewayHandleDeleteSessionRequest", true,
                          [](EdgeConnection *c, const EdgeSessionIdentifier &id, RTS_UI32, BTAG_WRITER *) -> RTS_RESULT {
                              EdgeSession *s = EdgeSessionFindByIdentifier(&id, c);
                              if (s == nullptr)
                                  return ERR_EDGE_NO_SESSION;
                              // Waits for the session's task to end before the answer goes out.
                              // This must not run on that task, which would then wait for itself.
                              EdgeSessionDelete(s);
                              return ERR_OK;
                          });
}

RTS_RESULT EdgeGatewayHandleDeleteInactiveSessionsRequest(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    // The body is not read, so any tags in the request are ignored.
    return SessionService(pConn, pHeader, pReader, "EdgeGatewayHandleDeleteInactiveSessionsRequest", false,
                          [](EdgeConnection *, const EdgeSessionIdentifier &, RTS_UI32, BTAG_WRITER *w) -> RTS_RESULT {
                              // The count covers the sessions of all connections, and also
                              // includes those found already in the deleting state.
                              return WriteU32(w, 4, EdgeSessionDeleteInactive());
                          });
}

RTS_RESULT EdgeGatewayHandleEchoRequest(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeGatewayHandleEchoRequest", EdgeSid(pSession));
    bool bHaveLength = false, bHaveRequested = false;
    RTS_UI32 ulLength = 0, ulRequested = 0, ulDataSize = 0;
    const RTS_UI8 *pData = nullptr;
    RTS_RESULT result = WalkTags(pReader, [&](RTS_UI32 ulTag, RTS_UI8 *pContent, RTS_UI32 ulSize) -> RTS_RESULT {
        if (ulTag == 1) {
            if (EdgeTagValueDecodeU32(pContent, ulSize, &ulLength) != EdgeTagValueResult::Ok)
                return ERR_EDGE_TAG;
            bHaveLength = true;
        } else if (ulTag == 2) {
            if (EdgeTagValueDecodeU32(pContent, ulSize, &ulRequested) != EdgeTagValueResult::Ok)
                return ERR_EDGE_TAG;
            bHaveRequested = true;
        } else if (ulTag == 3) {
            // Tag 1 must come before tag 3, whose size has to be the length rounded up to a
            // multiple of 4: length 5 needs 8 bytes. The sum is done in 64 bits because 0xFFFFFFFF
            // + 3 would wrap in 32 bits and round to 0.
            if (!bHaveLength || static_cast<RTS_UI64>(ulSize) != ((static_cast<RTS_UI64>(ulLength) + 3) & ~3ull))
                return ERR_EDGE_TAG;
            pData = pContent;
            ulDataSize = ulSize;
        }
        return ERR_OK;
    });
    // WalkTags reports a malformed body as ERR_PARAMETER; the echo service answers it with the
    // same code as its own tag errors.
    if (result == ERR_PARAMETER)
        result = ERR_EDGE_TAG;
    // A request without tag 2 asks for no data, so even a valid one gets a header-only answer.
    if (result != ERR_OK || !bHaveRequested) {
        const EdgeRequest req = EdgeReadRequest(pHeader);
        const RTS_RESULT r = EdgeSessionSendSimpleResponse(pSession, kSgCommon, req.usService, req.ulRequestId, 0, result);
        return r != ERR_OK ? r : result;
    }
    BTAG_WRITER w;
    RTS_RESULT r = ERR_OK;
    EdgePacket *p = CommonAnswer(pSession, pHeader, &w, &r);
    if (p == nullptr)
        return r;
    {
        RTS_UI8 *pLength = nullptr, *pOut = nullptr;
        // The length tag comes before the data, but its value is known only after the remaining
        // room is measured. Four bytes are reserved here and filled in through pLength below.
        r = BTagWriterStartTag(&w, 2, kAlign, 0);
        if (r == ERR_OK)
            r = BTagWriterAppendRaw(&w, &pLength, 4);
        if (r == ERR_OK)
            r = BTagWriterEndTag(&w, 2);
        if (r == ERR_OK)
            r = BTagWriterStartTag(&w, 3, kAlign, 4);
        RTS_UI32 ulAnswer = 0;
        if (r == ERR_OK) {
            /* the tag's size field may grow with its content: keep room for it */
            const RTS_UI32 ulFree = BTagWriterGetAvailableBuffer(&w);
            // With 103 bytes free, 95 remain after the reserve and 92 after rounding down, so a
            // request for 200 gets 92 and one for 10 gets 10. With 8 bytes or fewer free the
            // answer is empty, and the subtraction cannot wrap.
            const RTS_UI32 ulRoom = ulFree > 8 ? (ulFree - 8) & ~3u : 0;
            ulAnswer = ulRequested < ulRoom ? ulRequested : ulRoom;
            r = BTagWriterAppendRaw(&w, &pOut, ulAnswer);
        }
        if (r == ERR_OK && ulAnswer != 0) {
            // The received data is sent back only if it covers the whole answer. Otherwise none of
            // it is used and the answer is a counting pattern: 10 bytes requested with 5 supplied
            // gives 0 to 9. The pattern starts again at 0 after 255.
            if (pData != nullptr && ulLength >= ulAnswer && ulDataSize >= ulAnswer)
                memcpy(pOut, pData, ulAnswer);
            else
                for (RTS_UI32 i = 0; i < ulAnswer; ++i)
                    pOut[i] = static_cast<RTS_UI8>(i);
        }
        if (r == ERR_OK) {
            // Tag 2 carries the length without padding: for 10 data bytes it says 10, while tag 3
            // is filled up to 12.
            EdgeTagValueEncodeU32(pLength, EDGE_VALUE_U32_LEN, ulAnswer);
            r = BTagWriterAppendFillBytes(&w, 0, kAlign);
        }
        if (r == ERR_OK)
            r = BTagWriterEndTag(&w, 3);
        // A partly built answer is never queued; the packet is dropped and a header-only failure
        // takes its place.
        if (r != ERR_OK) {
            EdgePacketFree(p);
            const EdgeRequest req = EdgeReadRequest(pHeader);
            r = EdgeSessionSendSimpleResponse(pSession, kSgCommon, req.usService, req.ulRequestId, 0, ERR_FAILED);
            return r != ERR_OK ? r : ERR_FAILED;
        }
    }
    EdgePacketFinish(p, &w, static_cast<RTS_UI16>(result));
    Queue(pSession, p);
    return result;
}

RTS_RESULT EdgeGatewayHandleGetTime(EdgeSession *pSession, EdgePacketHeader *pHeader)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeGatewayHandleGetTime", EdgeSid(pSession));
    RTS_UI64 ullNow = 0;
    // The clock is read before a packet is taken, so a clock failure needs only the header-only
    // answer.
    RTS_RESULT result = SysTimeRtcHighResGet(&ullNow);
    if (result != ERR_OK) {
        const EdgeRequest req = EdgeReadRequest(pHeader);
        const RTS_RESULT r = EdgeSessionSendSimpleResponse(pSession, kSgCommon, req.usService, req.ulRequestId, 0, result);
        return r != ERR_OK ? r : result;
    }
    BTAG_WRITER w;
    RTS_RESULT r = ERR_OK;
    EdgePacket *p = CommonAnswer(pSession, pHeader, &w, &r);
    if (p == nullptr)
        return r;
    {
        RTS_UI8 ab[EDGE_VALUE_U64_LEN];
        EdgeTagValueEncodeU64(ab, sizeof(ab), ullNow);
        // The time goes out as a u64 in tag 4, the same form that the set-time service reads.
        result = WriteTag(&w, 4, ab, sizeof(ab));
    }
    EdgePacketFinish(p, &w, static_cast<RTS_UI16>(result));
    Queue(pSession, p);
    return result;
}

RTS_RESULT EdgeGatewayHandleSetTime(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_SESSIONS, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeGatewayHandleSetTime", EdgeSid(pSession));
    bool bHave = false;
    RTS_UI64 ullTime = 0;
    RTS_RESULT result = WalkTags(pReader, [&](RTS_UI32 ulTag, RTS_UI8 *pContent, RTS_UI32 ulSize) -> RTS_RESULT {
        // A tag 4 that does not decode is passed over without an error, and if several decode, the
        // last one wins.
        if (ulTag == 4 && EdgeTagValueDecodeU64(pContent, ulSize, &ullTime) == EdgeTagValueResult::Ok)
            bHave = true;
        return ERR_OK;
    });
    // The clock is set only after the whole body has been walked, so a malformed tag after a good
    // time leaves the clock unchanged. A body without a usable time gives ERR_FAILED.
    if (result == ERR_OK)
        result = bHave ? SysTimeRtcHighResSet(&ullTime) : ERR_FAILED;
    /* queued while inactive and kept until acknowledged */
    const EdgeRequest req = EdgeReadRequest(pHeader);
    const RTS_RESULT r = EdgeSessionSendSimpleResponse(pSession, kSgCommon, req.usService, req.ulRequestId, 1, result);
    // A failure to queue the answer hides the service's own result, so an error returned here does
    // not prove that the clock was left alone.
    return r != ERR_OK ? r : result;
}
