// The service and request id of an incoming request, taken from its decoded packet header, and the short
// answer the service handlers send back; shared by the session, controller and variable services.
#pragma once

#include "EdgeGatewayInternal.h"
#include "EdgeSession.h"
#include "wire/EdgePacketHeader.h"

#include <cstddef>

struct EdgeRequest {
    RTS_UI16 usService;
    RTS_UI32 ulRequestId;
};

inline EdgeRequest EdgeReadRequest(const EdgePacketHeader *pHeader)
{
    return {static_cast<RTS_UI16>(pHeader->usServiceId & EDGE_SERVICE_MASK), pHeader->ulRequestId};
}

/* The session id as the log lines show it. */
inline int EdgeSid(const EdgeSession *p) { return static_cast<int>(p->ulSessionId); }

/* Sends the answer that carries only the result, and returns that result. */
inline RTS_RESULT EdgeAnswer(EdgeSession *pSession, RTS_UI16 usGroup, const EdgeRequest &req, RTS_RESULT result, RTS_UI32 bKeep)
{
    EdgeSessionSendSimpleResponse(pSession, usGroup, req.usService, req.ulRequestId, bKeep, result);
    return result;
}
