// The service and request id of an incoming request, read from its packet header, and the short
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
    const auto *b = reinterpret_cast<const RTS_UI8 *>(pHeader);
    return {static_cast<RTS_UI16>(EdgeGetLe16(b + offsetof(EdgePacketHeader, usServiceId)) & EDGE_SERVICE_MASK),
            EdgeGetLe32(b + offsetof(EdgePacketHeader, ulRequestId))};
}

/* The session id as the log lines show it. */
inline int EdgeSid(const EdgeSession *p) { return static_cast<int>(p->ulSessionId); }

/* Sends the answer that carries only the result, and returns that result. */
inline RTS_RESULT EdgeAnswer(EdgeSession *pSession, RTS_UI16 usGroup, const EdgeRequest &req, RTS_RESULT result, RTS_UI32 bKeep)
{
    EdgeSessionSendSimpleResponse(pSession, usGroup, req.usService, req.ulRequestId, bKeep, result);
    return result;
}
