// A stand-in for the layer-7 server under the online services: a component "TestServer" that
// offers ServerRegisterServiceHandler, ServerUnRegisterServiceHandler and ServerFinishRequest by
// name, keeps the handler registrations, delivers requests built by a test and captures the reply
// each handler finishes, or the error reply (tag 0xFF7F) for a handler that does not finish.
#pragma once

#include "CM.h"
#include "ComponentFrame.h"
#include "CmpBinTagUtil.h"
#include "CmpLog.h"
#include "OnlineServiceFrame.h"

#include <cstring>
#include <map>
#include <vector>

namespace srvdouble {

constexpr CMPID kCmpId = 0x7F01;
constexpr const char *kName = "TestServer";
constexpr RTS_UI32 kDefaultReplyCapacity = 4096;

struct Reply {
    RTS_RESULT handlerResult = ERR_OK;
    bool finished = false;             /* the handler called ServerFinishRequest */
    RTS_RESULT finishResult = ERR_OK;  /* what ServerFinishRequest answered */
    std::vector<RTS_UI8> body;         /* finished reply, or the error reply */
};

struct Pending {
    RTS_UI8 *pReplyBody = nullptr;
    bool finished = false;
    std::vector<RTS_UI8> body;
};

struct State {
    bool initialised = true;
    std::map<RTS_UI32, SERVICE_HANDLER> handlers;
    std::map<RTS_UI32, Pending> pending; /* by channel */
    int finishCalls = 0;
    RTS_RESULT refuseFinish = ERR_OK; /* non-zero: ServerFinishRequest fails with it */
};

inline State &S()
{
    static State s;
    return s;
}

inline RTS_RESULT Register(RTS_UI32 group, SERVICE_HANDLER pf)
{
    if (!S().initialised)
        return ERR_NOTINITIALIZED;
    if (S().handlers.count(group) != 0)
        return ERR_DUPLICATE;
    S().handlers[group] = pf;
    return ERR_OK;
}

inline RTS_RESULT Unregister(RTS_UI32 group, SERVICE_HANDLER pf)
{
    if (!S().initialised)
        return ERR_NOTINITIALIZED;
    auto it = S().handlers.find(group);
    if (it == S().handlers.end() || it->second != pf)
        return ERR_PARAMETER;
    S().handlers.erase(it);
    return ERR_OK;
}

inline RTS_RESULT Finish(RTS_UI32 channel, RTS_UI8 *pBody, RTS_UI32 size)
{
    S().finishCalls++;
    if (S().refuseFinish != ERR_OK)
        return S().refuseFinish;
    auto it = S().pending.find(channel);
    if (it == S().pending.end() || it->second.finished)
        return ERR_FAILED;
    if (pBody != it->second.pReplyBody) {
        LogAdd(nullptr, 0x1C, LOG_ERROR, ERR_PARAMETER, 1, "Invalid content pointer in call to ServerFinishRequestSendData");
        return ERR_PARAMETER;
    }
    it->second.finished = true;
    it->second.body.assign(pBody, pBody + size);
    return ERR_OK;
}

/* The error reply body: one tag 0xFF7F with the result as u16. */
inline std::vector<RTS_UI8> ErrorBody(RTS_RESULT result)
{
    alignas(4) RTS_UI8 buf[64];
    BTAG_WRITER w;
    BTagWriterInit(&w, buf, sizeof(buf));
    RTS_UI16 v = (RTS_UI16)result;
    BTagWriteSingleTag(&w, SRV_TAG_ERROR, BTAG_ALIGN_4_OFFSET_2, 1, &v, sizeof(v));
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    BTagWriterFinish(&w, &p, &n);
    return std::vector<RTS_UI8>(buf, buf + n);
}

struct Request {
    RTS_UI32 group = 0;
    RTS_UI16 service = 0;
    RTS_UI32 session = 0x1234;
    std::vector<RTS_UI8> body;
    RTS_UI32 replyCapacity = kDefaultReplyCapacity;
    /* Overrides of the header's content size and of the delivered body size (-1: the body's size). */
    RTS_I64 contentSize = -1;
    RTS_I64 deliveredSize = -1;
    RTS_UI32 channel = 7;
};

/* Delivers a request to the registered handler as the layer-7 server does. */
inline Reply Deliver(const Request &q)
{
    Reply reply;
    auto it = S().handlers.find(q.group);
    if (it == S().handlers.end()) {
        reply.handlerResult = 769;
        reply.body = ErrorBody(769);
        return reply;
    }
    SERVICE_HEADER h = {};
    h.usProtocolId = SERVICE_HEADER_PROTOCOL_ID;
    h.usHeaderSize = SERVICE_HEADER_TAIL_SIZE;
    h.usServiceGroup = (RTS_UI16)q.group;
    h.usServiceId = q.service;
    h.ulSessionId = q.session;
    h.ulContentSize = q.contentSize >= 0 ? (RTS_UI32)q.contentSize : (RTS_UI32)q.body.size();
    const RTS_UI32 delivered = q.deliveredSize >= 0 ? (RTS_UI32)q.deliveredSize : (RTS_UI32)q.body.size();
    /* Word-aligned buffers as the channel layer has them; the reply body begins behind the header. */
    std::vector<RTS_UI32> request((q.body.size() + 3) / 4 + 1, 0);
    if (!q.body.empty())
        std::memcpy(request.data(), q.body.data(), q.body.size());
    std::vector<RTS_UI32> replyBuffer((SERVICE_HEADER_SIZE + q.replyCapacity + 3) / 4, 0);
    RTS_UI8 *pReplyBody = reinterpret_cast<RTS_UI8 *>(replyBuffer.data()) + SERVICE_HEADER_SIZE;
    Pending &p = S().pending[q.channel];
    p = Pending();
    p.pReplyBody = pReplyBody;
    reply.handlerResult = it->second(q.channel, &h, reinterpret_cast<RTS_UI8 *>(request.data()), delivered, pReplyBody,
                                     q.replyCapacity);
    reply.finished = S().pending[q.channel].finished;
    if (reply.handlerResult == ERR_OK)
        reply.body = S().pending[q.channel].body;
    else
        reply.body = ErrorBody(reply.handlerResult);
    S().pending.erase(q.channel);
    return reply;
}

inline bool HasHandler(RTS_UI32 group) { return S().handlers.count(group) != 0; }

inline const EXPORT_TABLE_ROW kExports[] = {
    {(void *)&Register, "ServerRegisterServiceHandler", 0, 0},
    {(void *)&Unregister, "ServerUnRegisterServiceHandler", 0, 0},
    {(void *)&Finish, "ServerFinishRequest", 0, 0},
    /* The real user-notification writer of the layer-7 server. */
    {(void *)&SrvGetUserNotificationService, "SrvGetUserNotificationService", 0, 0},
    EXPORT_TABLE_END,
};
inline constexpr ComponentFrame kFrame{.cmpId = kCmpId, .pExports = kExports};

/* Entry of the "TestServer" component. */
inline constexpr auto Entry = &ComponentFrameFunctions<kFrame>::Entry;

inline void Reset()
{
    S().handlers.clear();
    S().pending.clear();
    S().initialised = true;
    S().finishCalls = 0;
    S().refuseFinish = ERR_OK;
}

} // namespace srvdouble
