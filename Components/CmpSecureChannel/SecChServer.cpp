// The server side of the secure channel: per server channel a TLS server connection over memory
// buffers whose handshake rides the request/reply turns of the channel; decrypted requests go to
// the layer-7 server, its replies are encrypted into the channel's reply buffer.
#include "SecChInternal.h"
#include "CmpChannelServer.h"
#include "CmpLog.h"
#include "CmpSrv.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysMem.h"
#include "Tls.h"

#include <string.h>

namespace {

constexpr const char *kTag = "CmpSecureChannel";

/* Under the lock: the record of an open channel. */
SecureServerChannel *Find(RTS_UI16 usChannelId)
{
    for (RTS_UI16 i = 0; i < g_secch.usChannels; i++) {
        SecureServerChannel *c = &g_secch.pChannels[i];
        if (c->bUsed && !c->bClosed && c->usChannelId == usChannelId)
            return c;
    }
    return nullptr;
}

/* Under the lock: the record of a closed channel whose handed-over request still waits for its
   reply. */
SecureServerChannel *FindClosedWithRequest(RTS_UI16 usChannelId)
{
    for (RTS_UI16 i = 0; i < g_secch.usChannels; i++) {
        SecureServerChannel *c = &g_secch.pChannels[i];
        if (c->bUsed && c->bClosed && c->bRequestOut && c->usChannelId == usChannelId)
            return c;
    }
    return nullptr;
}

/* Under the lock: the record, open or closed, whose plaintext reply buffer a finish writes from. */
SecureServerChannel *FindByReply(RTS_UI16 usChannelId, const RTS_UI8 *pReply)
{
    for (RTS_UI16 i = 0; i < g_secch.usChannels; i++) {
        SecureServerChannel *c = &g_secch.pChannels[i];
        if (c->bUsed && c->usChannelId == usChannelId && pReply != nullptr && c->pPlainReply == pReply)
            return c;
    }
    return nullptr;
}

void Release(SecureServerChannel *c)
{
    if (RtsHandleValid(c->hConn))
        TlsClose(c->hConn);
    if (c->pPlainReply != nullptr)
        SysMemFreeData(kTag, c->pPlainReply);
    if (c->pPlainRequest != nullptr)
        SysMemFreeData(kTag, c->pPlainRequest);
    memset(c, 0, sizeof(*c));
    c->hConn = RTS_INVALID_HANDLE;
}

/* Under the lock: one user less; the last user of a closed channel's record gives it back. */
void Drop(SecureServerChannel *c)
{
    if (c->ulUsers > 0)
        c->ulUsers--;
    if (c->ulUsers == 0 && c->bClosed)
        Release(c);
}

/* One use of a record, taken under the lock by the caller, given back when the scope ends. */
class RecordUse {
public:
    explicit RecordUse(SecureServerChannel *c) : c_(c) {}
    ~RecordUse()
    {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        Drop(c_);
    }
    RecordUse(const RecordUse &) = delete;
    RecordUse &operator=(const RecordUse &) = delete;

private:
    SecureServerChannel *c_;
};

/* Sets up the TLS state of a channel's first secure frame. */
RTS_RESULT Create(RTS_UI16 usChannelId, DATA_SPAN request, DATA_SPAN reply, SecureServerChannel **ppOut)
{
    if (g_secch.ulContextChange.load() & 1u)
        return ERR_SECCH_NOT_READY;
    g_secch.iCreating.fetch_add(1);
    struct CountOut {
        ~CountOut() { g_secch.iCreating.fetch_sub(1); }
    } countOut;
    if ((g_secch.ulContextChange.load() & 1u) || !SecChRegisteredCertIsInUse() || !RtsHandleValid(g_secch.hContext.load()))
        return ERR_SECCH_NOT_READY;
    const RTS_UI32 plain = SecChGetSecureChannelSize(reply.ulSize);
    if (plain == 0 || request.ulSize < SECURE_FRAME_HEADER_SIZE)
        return ERR_FAILED;
    std::lock_guard<std::mutex> guard(g_secch.lock);
    SecureServerChannel *c = nullptr;
    for (RTS_UI16 i = 0; i < g_secch.usChannels && c == nullptr; i++)
        if (!g_secch.pChannels[i].bUsed)
            c = &g_secch.pChannels[i];
    if (c == nullptr)
        return ERR_FAILED;
    memset(c, 0, sizeof(*c));
    c->usChannelId = usChannelId;
    c->ulReplyCapacity = reply.ulSize;
    c->request = request;
    c->reply = reply;
    c->in = RtsByteString{0, reply.ulSize - SECURE_FRAME_HEADER_SIZE, request.pData + SECURE_FRAME_HEADER_SIZE, 0};
    c->out = RtsByteString{0, reply.ulSize - SECURE_FRAME_HEADER_SIZE, reply.pData + SECURE_FRAME_HEADER_SIZE, 0};
    c->ulPlainCapacity = plain;
    RTS_RESULT r = ERR_FAILED;
    c->hConn = TlsBufferOpen(g_secch.hContext.load(), &c->in, &c->out, &r);
    c->pPlainReply = static_cast<RTS_UI8 *>(SysMemAllocData(kTag, plain, nullptr));
    c->pPlainRequest = static_cast<RTS_UI8 *>(SysMemAllocData(kTag, plain, nullptr));
    if (!RtsHandleValid(c->hConn) || c->pPlainReply == nullptr || c->pPlainRequest == nullptr) {
        if (!RtsHandleValid(c->hConn))
            c->hConn = RTS_INVALID_HANDLE;
        Release(c);
        return r != ERR_OK ? r : ERR_FAILED;
    }
    c->bUsed = true;
    c->ulUsers = 1; /* the delivery that made it */
    *ppOut = c;
    return ERR_OK;
}

RTS_RESULT SendFrame(SecureServerChannel *c, RTS_UI32 bClose, RTS_UI32 ulReason)
{
    RTS_UI8 *frame = c->reply.pData;
    const RTS_UI32 tlsLen = c->out.ui32Len;
    SecureFramePutLengths(frame, tlsLen, TlsBufferNumOfWrittenBlocks(c->hConn), false);
    TlsBufferDataSent(c->hConn);
    c->out.ui32Len = 0;
    return NetServerFinishRequest(c->usChannelId, DATA_SPAN{frame, tlsLen + SECURE_FRAME_HEADER_SIZE}, bClose, ulReason);
}

/* Hands the plaintext request to the layer-7 server. The record keeps a use for the request until
   its reply is written (SecChServerFinishRequest), also when the channel closes meanwhile: a job
   that still runs reads and writes the record's buffers. */
RTS_RESULT HandOver(SecureServerChannel *c, RTS_UI16 usChannelId, RTS_UI32 bFirstDelivery)
{
    RTS_UI32 seq;
    {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        if (c->bClosed)
            return ERR_FAILED; /* closed while its frame was read: nobody waits for the reply */
        if (!c->bRequestOut)
            c->ulUsers++;
        c->bRequestOut = true;
        seq = ++c->ulRequestSeq;
    }
    const RTS_RESULT r = ServerAppHandleRequest3(usChannelId, DATA_SPAN{c->pPlainRequest, c->ulPlainRequestLen},
                                                 DATA_SPAN{c->pPlainReply, c->ulPlainCapacity}, bFirstDelivery);
    if (r != ERR_PENDING) {
        /* Answered already, refused, or offered again later: nothing holds the buffers now. */
        std::lock_guard<std::mutex> guard(g_secch.lock);
        if (c->bRequestOut && c->ulRequestSeq == seq) {
            c->bRequestOut = false;
            Drop(c);
        }
    }
    return r;
}

RTS_RESULT HandleSecure(RTS_UI16 usChannelId, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirstDelivery)
{
    RTS_RESULT r = SecChCheckFrameHeader(request.pData, request.ulSize);
    if (r != ERR_OK)
        return r;
    if (reply.pData == nullptr || reply.ulSize < SECURE_FRAME_HEADER_SIZE)
        return ERR_FAILED;
    memcpy(reply.pData, request.pData, SECURE_FRAME_HEADER_SIZE);
    SecureServerChannel *c = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        c = Find(usChannelId);
        if (c != nullptr)
            c->ulUsers++;
    }
    if (c == nullptr) {
        r = Create(usChannelId, request, reply, &c);
        if (r != ERR_OK)
            return r;
    }
    RecordUse use(c);
    if (!bFirstDelivery && c->bHandshakeDone && c->ulPlainRequestLen != 0) {
        /* A request offered again: its TLS bytes were taken already, the plaintext is still here. */
        return HandOver(c, usChannelId, bFirstDelivery);
    }
    /* The received TLS bytes are the message after the header, whatever its length field says. */
    c->request = request;
    c->reply = reply;
    c->in.pByData = request.pData + SECURE_FRAME_HEADER_SIZE;
    c->in.ui32Len = request.ulSize - SECURE_FRAME_HEADER_SIZE;
    c->out.pByData = reply.pData + SECURE_FRAME_HEADER_SIZE;
    c->out.ui32MaxLen = reply.ulSize - SECURE_FRAME_HEADER_SIZE;
    TlsBufferDataReveived(c->hConn);
    const bool oneRecord = SecChOneRecordFrame(c->in.pByData, c->in.ui32Len, &c->bSplitRecords);
    c->ulPlainRequestLen = 0;
    r = ERR_OK;
    while (r == ERR_OK && c->ulPlainRequestLen < c->ulPlainCapacity) {
        if (!c->bHandshakeDone) {
            r = TlsAccept(c->hConn);
            if (r == ERR_OK)
                c->bHandshakeDone = true;
            continue;
        }
        RTS_I32 n = TlsRead(c->hConn, c->pPlainRequest + c->ulPlainRequestLen,
                            static_cast<RTS_I32>(c->ulPlainCapacity - c->ulPlainRequestLen), &r);
        if (n > 0) {
            c->ulPlainRequestLen += static_cast<RTS_UI32>(n);
            if (oneRecord)
                break;
        } else if (r == ERR_OK) {
            break;
        }
    }
    if (r == ERR_TLS_WANT_READ)
        r = ERR_OK;
    if (TlsBufferDataToSendAvailable(c->hConn) || (c->bHandshakeDone && r == ERR_OK && c->ulPlainRequestLen == 0))
        return SendFrame(c, 0, 0);
    if (r == ERR_OK && c->bHandshakeDone)
        return HandOver(c, usChannelId, bFirstDelivery);
    LogAdd(nullptr, CMPID_CmpSecureChannel, LOG_DEBUG, r, 0, "Handling of a secure L7 packet failed.");
    return ERR_FAILED;
}

} // namespace

RTS_RESULT SecChServerInit(void)
{
    RTS_UI16 n = 0;
    if (NetServerGetMaxChannels(&n) != ERR_OK || n == 0)
        return ERR_OK;
    g_secch.pChannels = static_cast<SecureServerChannel *>(SysMemAllocData(kTag, sizeof(SecureServerChannel) * n, nullptr));
    if (g_secch.pChannels == nullptr)
        return ERR_NOMEMORY;
    memset(g_secch.pChannels, 0, sizeof(SecureServerChannel) * n);
    g_secch.usChannels = n;
    return ERR_OK;
}

void SecChServerExit(void)
{
    std::lock_guard<std::mutex> guard(g_secch.lock);
    for (RTS_UI16 i = 0; i < g_secch.usChannels; i++)
        if (g_secch.pChannels[i].bUsed)
            Release(&g_secch.pChannels[i]);
    if (g_secch.pChannels != nullptr)
        SysMemFreeData(kTag, g_secch.pChannels);
    g_secch.pChannels = nullptr;
    g_secch.usChannels = 0;
}

void SecChOnChannelClosed(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr || p->usParamId != 1)
        return;
    RTS_UI32 id32;
    memcpy(&id32, p->pParameter, sizeof(id32));
    const RTS_UI16 id = static_cast<RTS_UI16>(id32 & 0xFFFFu);
    std::lock_guard<std::mutex> guard(g_secch.lock);
    SecureServerChannel *c = Find(id);
    if (c == nullptr)
        return;
    c->bClosed = true;
    if (c->ulUsers == 0)
        Release(c);
}

extern "C" {

RTS_RESULT SecChServerHandleRequest(RTS_UI16 usChannelId, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirstDelivery)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    const RTS_I64 mode = g_secch.mode.load();
    if (request.pData != nullptr && mode != SECCH_ONLY_PLAIN && SecureFrameHasTag(request.pData, request.ulSize))
        return HandleSecure(usChannelId, request, reply, bFirstDelivery);
    bool bSecure;
    {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        bSecure = Find(usChannelId) != nullptr;
    }
    /* No plain request on a channel once it went secure, nor at all when only secure ones are taken. */
    if (bSecure || mode == SECCH_ONLY_ENCRYPTED)
        return ERR_SECCH_REFUSED;
    return ServerAppHandleRequest3(usChannelId, request, reply, bFirstDelivery);
}

RTS_RESULT SecChServerGetRequest(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReply)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        SecureServerChannel *c = Find(usChannelId);
        /* A job of a closed channel gets its own buffers back, so that its finish reaches the record
           and is dropped there. */
        if (c == nullptr)
            c = FindClosedWithRequest(usChannelId);
        if (c != nullptr) {
            if (pRequest == nullptr || pReply == nullptr)
                return ERR_PARAMETER;
            *pRequest = DATA_SPAN{c->pPlainRequest, c->ulPlainRequestLen};
            *pReply = DATA_SPAN{c->pPlainReply, c->ulPlainCapacity};
            return ERR_OK;
        }
    }
    return NetServerGetRequest(usChannelId, pRequest, pReply);
}

RTS_RESULT SecChServerFinishRequest(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bCloseAfterReply, RTS_UI32 ulCloseReason)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    SecureServerChannel *c;
    bool bSecure = false;
    {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        c = FindByReply(usChannelId, reply.pData);
        if (c == nullptr) {
            bSecure = Find(usChannelId) != nullptr;
        } else if (c->bClosed) {
            /* The reply of a closed channel's request: dropped, and the request's use ends. */
            if (c->bRequestOut) {
                c->bRequestOut = false;
                Drop(c);
            }
            return ERR_FAILED;
        } else if (c->bRequestOut) {
            c->bRequestOut = false; /* the request's use passes to this finish */
        } else {
            c->ulUsers++;
        }
    }
    if (c == nullptr) {
        /* Never a plaintext reply on a secure channel. */
        if (bSecure)
            return ERR_PARAMETER;
        return NetServerFinishRequest(usChannelId, reply, bCloseAfterReply, ulCloseReason);
    }
    RecordUse use(c);
    RTS_RESULT r = ERR_OK;
    RTS_UI32 done = 0;
    while (done < reply.ulSize && r == ERR_OK) {
        RTS_I32 n = TlsWrite(c->hConn, reply.pData + done, static_cast<RTS_I32>(reply.ulSize - done), &r);
        if (n <= 0 && r == ERR_OK)
            r = ERR_FAILED;
        if (n > 0)
            done += static_cast<RTS_UI32>(n);
    }
    if (TlsBufferDataToSendAvailable(c->hConn))
        return SendFrame(c, bCloseAfterReply, ulCloseReason);
    return ERR_FAILED;
}

RTS_RESULT SecChServerDropRequest(RTS_UI16 usChannelId, RTS_UI8 *pReply)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> guard(g_secch.lock);
    SecureServerChannel *c = FindByReply(usChannelId, pReply);
    if (c == nullptr || !c->bRequestOut)
        return ERR_FAILED; /* a plain channel's request, or one finished already */
    c->bRequestOut = false;
    Drop(c);
    return ERR_OK;
}

RTS_RESULT SecChServerGetChannelInfoByIndex(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    RTS_RESULT r = NetServerGetChannelInfoByIndex2(usIndex, pulState, pInfo, pulSize);
    if (r == ERR_OK && pInfo != nullptr) {
        std::lock_guard<std::mutex> guard(g_secch.lock);
        pInfo->bEncrypted = Find(static_cast<RTS_UI16>(pInfo->ulChannelId)) != nullptr ? 1 : 0;
    }
    return r;
}

} // extern "C"
