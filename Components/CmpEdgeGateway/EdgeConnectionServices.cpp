// Connection-level services (group 1): the hello with the gateway's identity and certificate, the
// signed challenge in the capabilities request, the new-certificate announcement and the pong; the
// server's answers to them; and the dispatch of connection-level packets.
#include "CmpEdgeGateway.h"
#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "EdgePlcServices.h"
#include "EdgeVarLists.h"
#include "CryptoApi.h"
#include "SysMutex.h"
#include "SysTarget.h"
#include "X509CertStore.h"

#include <cstring>

namespace {

// Takes a connection from the gateway's hello to the established state and routes incoming packets
// to their handlers. EdgeGatewayHandleService opens the body, then separates responses,
// notifications and requests by the kind bits of the service word and selects a handler by group
// and service. The handshake follows ulState: the hello response is checked and its challenge
// signed into the capabilities request, and the answer to that request establishes the connection
// and starts the certificate announcement or check. Packet handlers decode the message and pass
// plain values to the EdgeConnectionHandle functions, which change the connection. hLock covers
// the reads of hEdgeCert and its replacement by hNewCert.
constexpr RTS_UI32 kTagAlign = 4; /* content on multiples of 4 */

/* Hello response tags */
constexpr RTS_UI32 kTagVersion = 2;
constexpr RTS_UI32 kTagMessageSize = 4;
constexpr RTS_UI32 kTagChallenge = 10;
// Used in both directions: the number read from the hello response goes back unchanged in the
// capabilities request.
constexpr RTS_UI32 kTagAlgorithm = 11;
// Counted in seconds on the wire; the connection stores it in milliseconds.
constexpr RTS_UI32 kTagKeepAlive = 16;
/* Request tags */
constexpr RTS_UI32 kTagSignature = 12;
// Carries the certificate in use in the hello and the replacement certificate in the announcement.
constexpr RTS_UI32 kTagCertificate = 9;

// Writes one complete data tag. Each step runs only if the one before it succeeded, so the first
// error is the one returned; after an error the tag may be left open and the caller must not write
// further tags.
RTS_RESULT WriteU32Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 ulValue)
{
    RTS_UI8 ab[EDGE_VALUE_U32_LEN];
    EdgeTagValueEncodeU32(ab, sizeof(ab), ulValue);
    RTS_RESULT r = BTagWriterStartTag(w, ulTag, kTagAlign, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(w, ab, sizeof(ab));
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, ulTag);
    return r;
}

/* A certificate in PEM text form, padded with zero bytes to a multiple of 4. */
RTS_RESULT WriteCertTag(BTAG_WRITER *w, RTS_HANDLE hCert)
{
    // The null buffer makes the first call a pure length query. The length must be known before
    // the tag content is reserved, because the second call writes the text straight into the
    // packet.
    RtsByteString size = {0, 0, nullptr, 0};
    RTS_RESULT r = X509CertGetBinary(hCert, X509_FORMAT_PEM, &size);
    if (r != ERR_OK)
        return r;
    r = BTagWriterStartTag(w, kTagCertificate, kTagAlign, 0);
    RTS_UI8 *pRaw = nullptr;
    // pRaw points to space reserved inside the writer's buffer, so no temporary copy of the
    // certificate is needed and nothing has to be freed here.
    if (r == ERR_OK)
        r = BTagWriterAppendRaw(w, &pRaw, size.ui32Len);
    if (r == ERR_OK) {
        RtsByteString out = {0, size.ui32Len, pRaw, 0};
        r = X509CertGetBinary(hCert, X509_FORMAT_PEM, &out);
    }
    // A text of 1001 bytes gets three zero bytes and ends at 1004; one of 1000 bytes gets none. A
    // receiver has to tolerate the trailing zeros after the PEM text.
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, kTagAlign);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, kTagCertificate);
    return r;
}

/* One top-level tag: 1 a tag, 0 the end of the body, -1 a malformed body. */
struct TopTag {
    RTS_UI32 ulId;
    RTS_UI8 *pContent;
    RTS_UI32 ulSize;
    bool bData;
};
int NextTopTag(BTAG_READER *r, TopTag *t)
{
    RTS_I32 state = 0;
    if (BTagReaderMoveNext(r, &state) != ERR_OK)
        return -1;
    if (state == BTAG_STATE_END_OF_BODY)
        return 0;
    // With the end of the body handled above, only the start of a tag is acceptable here. A stray
    // end of tag counts as malformed.
    if (state != BTAG_STATE_TAG || BTagReaderGetTagId(r, &t->ulId) != ERR_OK)
        return -1;
    RTS_I32 bData = 0;
    BTagReaderIsDataTag(r, &bData);
    t->bData = bData != 0;
    t->pContent = nullptr;
    t->ulSize = 0;
    const RTS_RESULT rc = t->bData ? BTagReaderGetContent(r, &t->pContent, &t->ulSize)
                                   : BTagReaderGetComplexContent(r, &t->pContent, &t->ulSize);
    if (rc != ERR_OK)
        return -1;
    // Skipping the content steps over nested tags, which would otherwise turn up as top-level
    // ones. The reader must then stand on the end of this same tag, so that the next call begins
    // at its sibling.
    BTagReaderSkipContent(r);
    if (BTagReaderMoveNext(r, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
        return -1;
    return 1;
}

// Starts a group 1 request and leaves the writer ready for tags. The caller completes the packet
// with EdgePacketFinish.
RTS_RESULT WriteRequestStart(EdgePacket *pPacket, RTS_UI16 usService, BTAG_WRITER *w)
{
    return EdgePacketPrepareSending(pPacket, EDGE_SG_CONNECTION, EDGE_KIND_REQUEST, usService, 0, 0, 0, 0, w);
}

RTS_RESULT HandleResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    const RTS_UI16 usGroup = pHeader->usServiceGroup;
    const RTS_UI16 usWord = pHeader->usServiceId;
    // Responses are dispatched without a session, hence the fixed -1 in the log. The service word
    // is logged whole, with its kind bits still in it.
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[Session=%d] HandleResponse: SG=%d, SV=%d", -1, usGroup, usWord);
    if (pConn == nullptr)
        return ERR_NOT_SUPPORTED;
    if (usGroup == EDGE_SG_SESSIONS) {
        /* the server's answers of group 2 run the request handlers (they answer in turn) */
        switch (usWord & EDGE_SERVICE_MASK) {
        // The handlers are shared with HandleRequest, so a change in one of them affects both
        // paths. Service 5 is accepted only as a request.
        case 1: return EdgeGatewayHandleCreateSessionRequest(pConn, pHeader, pReader);
        case 2: return EdgeGatewayHandleActivateSessionRequest(pConn, pHeader, pReader);
        case 4: return EdgeGatewayHandleDeleteSessionRequest(pConn, pHeader, pReader);
        default: return ERR_NOT_SUPPORTED;
        }
    }
    if (usGroup != EDGE_SG_CONNECTION)
        return ERR_NOT_SUPPORTED;
    // The mask removes the kind bits; without it no response would match a case, since the
    // response bit is set in each word that gets here.
    switch (usWord & EDGE_SERVICE_MASK) {
    case EDGE_SV_HELLO: return EdgeGatewayHandleHelloResponse(pConn, pHeader, pReader);
    case EDGE_SV_CAPABILITIES: return EdgeGatewayHandleCapabilitiesResponse(pConn, pHeader, pReader);
    case EDGE_SV_NEW_CERTIFICATE: return EdgeGatewayHandleNewCertificateResponse(pConn, pHeader, pReader);
    default: return ERR_NOT_SUPPORTED;
    }
}

/* The server sends no notification the gateway serves. */
RTS_RESULT HandleNotification(EdgeConnection *, EdgeSession *, EdgePacketHeader *, BTAG_READER *)
{
    return ERR_NOT_SUPPORTED;
}

/* Requests of the server: session management at the connection level (group 2) and the common
   services inside a session (group 4); anything else gets no answer. */
RTS_RESULT HandleRequest(EdgeConnection *pConn, EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    const RTS_UI16 usGroup = pHeader->usServiceGroup;
    const RTS_UI16 usService = pHeader->usServiceId & EDGE_SERVICE_MASK;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[Session=%d] HandleRequest: SG=%d, SV=%d",
            pSession != nullptr ? static_cast<int>(pSession->ulSessionId) : -1, usGroup, usService);
    // A group is served only with the object its handlers work on: session management needs the
    // connection, the groups below need a session. If that object is missing, the request falls
    // through to ERR_NOT_SUPPORTED.
    if (usGroup == EDGE_SG_SESSIONS && pConn != nullptr) {
        switch (usService) {
        case 1: return EdgeGatewayHandleCreateSessionRequest(pConn, pHeader, pReader);
        case 2: return EdgeGatewayHandleActivateSessionRequest(pConn, pHeader, pReader);
        case 4: return EdgeGatewayHandleDeleteSessionRequest(pConn, pHeader, pReader);
        case 5: return EdgeGatewayHandleDeleteInactiveSessionsRequest(pConn, pHeader, pReader);
        default: return ERR_NOT_SUPPORTED;
        }
    }
    if (usGroup == EDGE_SG_COMMON && pSession != nullptr) {
        switch (usService) {
        case 1: return EdgeGatewayHandleEchoRequest(pSession, pHeader, pReader);
        case 2: return EdgeGatewayHandleGetTime(pSession, pHeader);
        case 3: return EdgeGatewayHandleSetTime(pSession, pHeader, pReader);
        default: return ERR_NOT_SUPPORTED;
        }
    }
    if (usGroup == EDGE_SG_PLC_MANAGEMENT && pSession != nullptr)
        return EdgeGatewayHandlePlcService(pSession, pHeader, pReader);
    if (usGroup == EDGE_SG_VAR_ACCESS && pSession != nullptr)
        return EdgeGatewayHandleVarService(pSession, pHeader, pReader);
    return ERR_NOT_SUPPORTED;
}

// The split between reading this field and acting on it lets the EdgeConnectionHandle functions
// run on plain values, without a packet.
RTS_UI16 HeaderResult(const EdgePacketHeader *pHeader)
{
    return pHeader->usResult;
}

} // namespace

extern "C" {

// The header must already be decoded on entry, since only the body is opened here. The handlers
// receive pointers to the header in the packet and to a reader on this stack frame, so neither may
// be kept after the call.
RTS_RESULT EdgeGatewayHandleService(EdgeConnection *pConn, EdgeSession *pSession, EdgePacket *pPacket)
{
    /* the header was decoded when the packet arrived (or written with it) */
    BTAG_READER reader;
    const RTS_RESULT r = EdgePacketOpenBody(pPacket, &reader);
    if (r != ERR_OK)
        return r;
    EdgePacketHeader *pHeader = &pPacket->header;
    const RTS_UI16 usGroup = pHeader->usServiceGroup;
    const RTS_UI16 usWord = pHeader->usServiceId;
    const int iSession = pSession != nullptr ? static_cast<int>(pSession->ulSessionId) : -1;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeGatewayHandleService: SG=%d, SV=%d", iSession, usGroup,
            usWord & EDGE_SERVICE_MASK);
    // The response bit is tested first, so a word that carries both kind bits is handled as a
    // response. A word with neither bit is a request.
    if ((usWord & EDGE_KIND_RESPONSE) != 0)
        return HandleResponse(pConn, pHeader, &reader);
    if ((usWord & EDGE_KIND_NOTIFICATION) != 0)
        return HandleNotification(pConn, pSession, pHeader, &reader);
    return HandleRequest(pConn, pSession, pHeader, &reader);
}

// Builds the first message of the handshake: protocol version, target type, id and version,
// runtime version, the largest message size offered, the timeout and the certificate. The size
// sent here is also the upper limit for the size the server may answer.
RTS_RESULT EdgeGatewayWriteHelloRequest(EdgeConnection *pConn, EdgePacket *pPacket)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] EdgeGatewayWriteHelloRequest", static_cast<int>(pConn->ulInstance));
    BTAG_WRITER w;
    RTS_RESULT r = WriteRequestStart(pPacket, EDGE_SV_HELLO, &w);
    // The results of the three target queries are not checked; a query that leaves its variable
    // untouched is sent as 0.
    RTS_UI32 ulType = 0, ulId = 0, ulVersion = 0;
    SysTargetGetType(&ulType);
    SysTargetGetId(&ulId);
    SysTargetGetVersion(&ulVersion);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 1, pConn->ulVersion);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 5, ulType);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 6, ulId);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 7, ulVersion);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 8, EDGE_RUNTIME_VERSION);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 3, pConn->ulMessageSize);
    // The division truncates: 30000 goes out as 30, and 1999 as 1.
    if (r == ERR_OK)
        r = WriteU32Tag(&w, 15, pConn->ulConnectionTimeout / 1000u);
    if (r == ERR_OK) {
        // The lock keeps hEdgeCert open while it is exported.
        // EdgeConnectionHandleNewCertificateResponse closes and replaces that handle under the
        // same lock.
        SysMutexEnter(pConn->hLock);
        r = WriteCertTag(&w, pConn->hEdgeCert);
        SysMutexLeave(pConn->hLock);
    }
    // The packet is finished even after a failed tag, and the earlier error takes precedence over
    // the result of the finish. The caller still owns the packet in both cases.
    const RTS_RESULT rFinish = EdgePacketFinish(pPacket, &w, 0);
    return r != ERR_OK ? r : rFinish;
}

// Collects the tags in whatever order they arrive and evaluates them only after the whole body has
// been read. Unknown tags are skipped and a repeated tag overwrites the earlier value. A missing
// number stays 0 and is then judged by the checks in EdgeConnectionHandleHelloParameters; a size
// of 0, for example, lies below the minimum of 16384.
RTS_RESULT EdgeGatewayHandleHelloResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    if (pConn == nullptr || pHeader == nullptr || pReader == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] EdgeGatewayHandleHelloResponse", static_cast<int>(pConn->ulInstance));
    RTS_UI32 ulVersion = 0, ulSize = 0, ulAlgorithm = 0, ulKeepAlive = 0;
    EdgeBlob challenge = {0, nullptr};
    RTS_RESULT r = ERR_OK;
    TopTag t;
    int got;
    while (r == ERR_OK && (got = NextTopTag(pReader, &t)) != 0) {
        if (got < 0) {
            r = ERR_PARAMETER;
            break;
        }
        RTS_UI32 *pValue = t.ulId == kTagVersion ? &ulVersion
                           : t.ulId == kTagMessageSize ? &ulSize
                           : t.ulId == kTagAlgorithm ? &ulAlgorithm
                           : t.ulId == kTagKeepAlive ? &ulKeepAlive
                                                     : nullptr;
        if (pValue != nullptr) {
            // A number must be a data tag of exactly the encoded length; the size is compared
            // before the decoder sees the content.
            if (!t.bData || t.ulSize != EDGE_VALUE_U32_LEN || EdgeTagValueDecodeU32(t.pContent, t.ulSize, pValue) != EdgeTagValueResult::Ok)
                r = ERR_PARAMETER;
        } else if (t.ulId == kTagChallenge) {
            // Content of four bytes or fewer is refused before EdgeReadBlob is called.
            if (!t.bData || t.ulSize <= 4 || EdgeReadBlob(&challenge, t.pContent, t.ulSize) != ERR_OK)
                r = ERR_PARAMETER;
        }
    }
    // A malformed body ends the handshake in the error state. A well-formed body with a value out
    // of range is treated differently: it is logged and the state stays as it was.
    if (r != ERR_OK) {
        pConn->ulState = EDGE_CONN_ERROR;
        return r;
    }
    return EdgeConnectionHandleHelloParameters(pConn, HeaderResult(pHeader), ulVersion, ulSize, ulKeepAlive, ulAlgorithm, &challenge);
}

// Checks size, version, keep-alive time and algorithm in that order and stores each accepted value
// at once, so a later rejection leaves the earlier ones in pConn. Rejected values return ERR_OK
// without a signature or a state change; a refusal by the server or a failure while signing sets
// EDGE_CONN_ERROR.
RTS_RESULT EdgeConnectionHandleHelloParameters(EdgeConnection *pConn, RTS_UI16 usResult, RTS_UI32 ulVersion, RTS_UI32 ulMessageSize,
                                               RTS_UI32 ulKeepAlive, RTS_UI32 ulAlgorithm, const EdgeBlob *pChallenge)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    const int iInst = static_cast<int>(pConn->ulInstance);
    // A refusal sets the error state whatever the current state is. A positive answer outside
    // EDGE_CONN_HELLO_SENT is ignored, so a repeated hello response does not cause a second
    // signature.
    if (usResult != 0 || pConn->ulState != EDGE_CONN_HELLO_SENT) {
        if (usResult != 0)
            pConn->ulState = EDGE_CONN_ERROR;
        return usResult != 0 ? usResult : ERR_OK;
    }
    // The server may lower the offered size but not raise it. With 65536 offered, 16384 and 65536
    // are accepted, 16383 and 65537 are not.
    if (ulMessageSize < 16384 || ulMessageSize > pConn->ulMessageSize) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_PARAMETER, "[ZUN instance=%d] Received an invalid message size (%i).", iInst,
                static_cast<int>(ulMessageSize));
        return ERR_OK;
    }
    pConn->ulSendSize = ulMessageSize;
    if (ulVersion < EDGE_PROTOCOL_VERSION_MIN || ulVersion > EDGE_PROTOCOL_VERSION) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_PARAMETER, "[ZUN instance=%d] Received an unsupported protocol version 0x%8x.", iInst,
                ulVersion);
        return ERR_OK;
    }
    pConn->ulServerVersion = ulVersion;
    // Both limits are included. The largest value, 600 s, becomes 600000 ms below, far from
    // overflowing 32 bits.
    if (ulKeepAlive < 5 || ulKeepAlive > 600) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_PARAMETER, "[ZUN instance=%d] Received an invalid connection timeout: %i s.", iInst,
                static_cast<int>(ulKeepAlive));
        return ERR_OK;
    }
    pConn->ulKeepAliveTimeout = ulKeepAlive * 1000u;
    if (ulAlgorithm != 1) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_PARAMETER, "[ZUN instance=%d] Unknown or invalid signature algorithm (%i) requested.",
                iInst, static_cast<int>(ulAlgorithm));
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    RTS_CRYPTO_ALGORITHM hAlgo = CryptoGetAlgorithmById(RTSCRYPTO_RSA_PSS_SHA256, &r);
    RtsCryptoKey key = {};
    // The key is looked up through hEdgeCert, so the handle must not be swapped during the call.
    // The signing itself runs without the lock.
    SysMutexEnter(pConn->hLock);
    r = X509CertGetPrivateKey(pConn->hCertStore, pConn->hEdgeCert, &key);
    SysMutexLeave(pConn->hLock);
    if (r != ERR_OK) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, r, "[ZUN instance=%d] No private key for edge certificate available.", iInst);
        pConn->ulState = EDGE_CONN_ERROR;
        return r;
    }
    RTS_RESULT rLen = ERR_OK;
    // The key length is in bits and an RSA signature is as long as the modulus: a 2048-bit key
    // needs 256 bytes.
    const RTS_UI32 ulSigLen = CryptoGetAsymmetricKeyLength(&key, &rLen) / 8u;
    RTS_UI8 *pSig = (rLen == ERR_OK && ulSigLen != 0) ? new (std::nothrow) RTS_UI8[ulSigLen] : nullptr;
    RtsByteString sig = {0, ulSigLen, pSig, 0};
    const RTS_UI32 ulChallenge = pChallenge != nullptr ? pChallenge->ulLength : 0;
    RtsByteString data = {ulChallenge, ulChallenge, pChallenge != nullptr ? pChallenge->pData : nullptr, 0};
    // A missing buffer has two sources: the length query failed, and its error is returned, or
    // there was no usable length or memory, which gives ERR_NOMEMORY.
    r = pSig == nullptr ? (rLen != ERR_OK ? rLen : ERR_NOMEMORY) : CryptoSignatureGenerate(hAlgo, &data, &key, &sig);
    // Closed before the result is looked at, so the error path below does not leave the private
    // key open.
    X509CertKeyClose(&key);
    if (r != ERR_OK) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, r, "[ZUN instance=%d] Generating edge signature failed.", iInst);
        delete[] pSig;
        pConn->ulState = EDGE_CONN_ERROR;
        return r;
    }
    // Sized by the value just agreed with the server, not by the one the gateway offered.
    EdgePacket *pPacket = EdgePacketGet(pConn->ulSendSize, &r);
    if (pPacket != nullptr) {
        // The length is taken from sig after signing rather than from ulSigLen.
        const EdgeBlob signature = {sig.ui32Len, pSig};
        if (EdgeGatewayWriteCapabilitesRequest(pConn, pPacket, ulAlgorithm, &signature) == ERR_OK) {
            // After a failed send the connection may still hold the packet as pPendingPacket.
            // Freeing it then would leave that pointer dangling, so it is released here only when
            // the connection did not keep it.
            if (EdgeConnectionSendPacket(pConn, pPacket, nullptr) != ERR_OK && pConn->pPendingPacket != pPacket)
                EdgePacketFree(pPacket);
        } else {
            EdgePacketFree(pPacket);
        }
    }
    // The packet must hold its own copy of the signature by now, because the buffer is cleared and
    // freed here.
    memset(pSig, 0, ulSigLen);
    delete[] pSig;
    // EdgeConnectionHandleCapabilitiesResponse accepts a positive answer only in this state.
    pConn->ulState = EDGE_CONN_CAPABILITIES_SENT;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] Connection parameter: (Version 0x%08x, Size %i, Timeout %is)", iInst,
            pConn->ulServerVersion, static_cast<int>(pConn->ulSendSize), static_cast<int>(pConn->ulKeepAliveTimeout / 1000u));
    return ERR_OK;
}

// Returns the algorithm number together with the signature, which is stored as a blob and padded
// so that the tag ends on a multiple of 4. pSignature stays the caller's.
RTS_RESULT EdgeGatewayWriteCapabilitesRequest(EdgeConnection *pConn, EdgePacket *pPacket, RTS_UI32 ulAlgorithm, const EdgeBlob *pSignature)
{
    if (pConn == nullptr || pSignature == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] EdgeGatewayWriteCapabilitesRequest", static_cast<int>(pConn->ulInstance));
    BTAG_WRITER w;
    RTS_RESULT r = WriteRequestStart(pPacket, EDGE_SV_CAPABILITIES, &w);
    if (r == ERR_OK)
        r = WriteU32Tag(&w, kTagAlgorithm, ulAlgorithm);
    if (r == ERR_OK)
        r = BTagWriterStartTag(&w, kTagSignature, kTagAlign, 0);
    if (r == ERR_OK)
        r = EdgeWriteBlob(&w, pSignature->pData, pSignature->ulLength);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(&w, 0, kTagAlign);
    if (r == ERR_OK)
        r = BTagWriterEndTag(&w, kTagSignature);
    const RTS_RESULT rFinish = EdgePacketFinish(pPacket, &w, 0);
    return r != ERR_OK ? r : rFinish;
}

RTS_RESULT EdgeGatewayHandleCapabilitiesResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *)
{
    if (pConn == nullptr || pHeader == nullptr)
        return ERR_PARAMETER;
    return EdgeConnectionHandleCapabilitiesResponse(pConn, HeaderResult(pHeader));
}

RTS_RESULT EdgeConnectionHandleCapabilitiesResponse(EdgeConnection *pConn, RTS_UI16 usResult)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    // Stricter than the hello: an answer in another state also sets EDGE_CONN_ERROR, even on an
    // established connection. The return value is ERR_OK all the same, so callers have to look at
    // ulState.
    if (pConn->ulState != EDGE_CONN_CAPABILITIES_SENT || usResult != 0) {
        pConn->ulState = EDGE_CONN_ERROR;
        return ERR_OK;
    }
    pConn->ulState = EDGE_CONN_ESTABLISHED;
    /* A certificate change held while the link was down, or whose answer was lost with the previous
       link, is announced now; otherwise the registered certificate is compared with the one in use. */
    SysMutexEnter(pConn->hLock);
    // Only the presence of a held certificate is read under the lock; the announcement or check
    // runs after it is released.
    const bool bHeld = RtsHandleValid(pConn->hNewCert);
    SysMutexLeave(pConn->hLock);
    if (bHeld)
        EdgeConnectionAnnounceNewCert(pConn);
    else
        EdgeConnectionCheckCertificate(pConn);
    EdgeLog(EDGE_LOG_CONNECTION, LOG_INFO, ERR_OK, "[ZUN instance=%d] Connection established.", static_cast<int>(pConn->ulInstance));
    return ERR_OK;
}

// Sends hNewCert while hEdgeCert remains the certificate in use. The swap follows only when the
// server's acceptance is handled.
RTS_RESULT EdgeGatewayWriteNewCertificateRequest(EdgeConnection *pConn, EdgePacket *pPacket)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] EdgeGatewayWriteNewCertificateRequest", static_cast<int>(pConn->ulInstance));
    BTAG_WRITER w;
    RTS_RESULT r = WriteRequestStart(pPacket, EDGE_SV_NEW_CERTIFICATE, &w);
    if (r == ERR_OK)
        r = WriteCertTag(&w, pConn->hNewCert);
    const RTS_RESULT rFinish = EdgePacketFinish(pPacket, &w, 0);
    return r != ERR_OK ? r : rFinish;
}

RTS_RESULT EdgeGatewayHandleNewCertificateResponse(EdgeConnection *pConn, EdgePacketHeader *pHeader, BTAG_READER *)
{
    if (pConn == nullptr || pHeader == nullptr)
        return ERR_PARAMETER;
    return EdgeConnectionHandleNewCertificateResponse(pConn, HeaderResult(pHeader));
}

RTS_RESULT EdgeConnectionHandleNewCertificateResponse(EdgeConnection *pConn, RTS_UI16 usResult)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    // On a refusal hNewCert and bRecheckPending are left untouched. If the certificate is still
    // held when a connection is next established, it is announced again.
    if (pConn->ulState != EDGE_CONN_ESTABLISHED || usResult != 0)
        return ERR_OK;
    SysMutexEnter(pConn->hLock);
    // The thumbprint has to be stored before the swap. If storing fails, the branch below closes
    // the new certificate and the old one stays in use.
    if (EdgeConnectionStoreThumbprint(pConn) == ERR_OK && RtsHandleValid(pConn->hNewCert)) {
        /* The accepted certificate is ours from now on: a re-check before the next connection
           (another own certificate was added meanwhile) compares with it, not with the old one,
           and so does not announce it a second time. */
        if (RtsHandleValid(pConn->hEdgeCert))
            X509CertClose(pConn->hEdgeCert);
        // Ownership of the handle moves to hEdgeCert. Resetting hNewCert below keeps one handle
        // from being closed through two fields.
        pConn->hEdgeCert = pConn->hNewCert;
    } else if (RtsHandleValid(pConn->hNewCert)) {
        X509CertClose(pConn->hNewCert);
    }
    pConn->hNewCert = RTS_INVALID_HANDLE;
    // The flag is read and cleared in one locked step, so a request for a check is consumed once;
    // the check itself starts after the lock is released.
    const bool bRecheck = pConn->bRecheckPending != 0;
    pConn->bRecheckPending = 0;
    SysMutexLeave(pConn->hLock);
    if (bRecheck)
        EdgeConnectionCheckCertificate(pConn);
    return ERR_OK;
}

// A pong has no tags, so both packet calls get a null writer. It is sent as a request of the
// keep-alive service.
RTS_RESULT EdgeGatewayWritePong(EdgeConnection *pConn, EdgePacket *pPacket)
{
    if (pConn == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_OK, "[ZUN instance=%d] EdgeGatewayWritePong", static_cast<int>(pConn->ulInstance));
    EdgePacketPrepareSending(pPacket, EDGE_SG_CONNECTION, EDGE_KIND_REQUEST, EDGE_SV_KEEPALIVE, 0, 0, 0, 0, nullptr);
    EdgePacketFinish(pPacket, nullptr, 0);
    return ERR_OK;
}

} // extern "C"
