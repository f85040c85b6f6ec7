// The client side of the secure channel: a TLS client over memory buffers that frames its records
// like the server, in the channel server's byte order. The handshake goes out as requests and
// comes back as replies; the first message waits until the handshake is done.
#include "SecChInternal.h"
#include "ComponentFrame.h"
#include "SysMem.h"
#include "Tls.h"

#include <string.h>

namespace {

constexpr const char *kTag = "CmpSecureChannel";

struct SecureClientChannel {
    RTS_UI32 ulBufferSize;
    RTS_UI32 ulPlainCapacity;
    RTS_UI32 bSwap;
    RTS_HANDLE hConn;
    bool bHandshakeDone;
    bool bAwaitingReply; /* a frame went out from pFrame: the channel may send it again until its reply */
    PF_SECCH_CLIENT_SEND pfSend;
    void *pSendUser;
    PF_SECCH_CLIENT_RECEIVE pfReceive;
    void *pReceiveUser;
    RtsByteString out;
    RtsByteString in;
    RTS_UI8 *pFrame;
    RTS_UI32 ulFrameLen;
    RTS_UI8 *pPlain;
    RTS_UI32 ulPlainLen;
    RTS_UI8 *pPending;
    RTS_UI32 ulPendingLen;
    bool bPending;
    bool bSplitRecords; /* a frame came that did not hold whole TLS records */
};

SecureClientChannel *FromHandle(RTS_HANDLE h) { return RtsHandleValid(h) ? static_cast<SecureClientChannel *>(h) : nullptr; }

void Free(SecureClientChannel *c)
{
    if (RtsHandleValid(c->hConn))
        TlsClose(c->hConn);
    for (RTS_UI8 *p : {c->pFrame, c->pPlain, c->pPending})
        if (p != nullptr)
            SysMemFreeData(kTag, p);
    memset(c, 0, sizeof(*c));
    SysMemFreeData(kTag, c);
}

RTS_RESULT SendFrame(SecureClientChannel *c)
{
    const bool swap = c->bSwap != 0;
    RTS_UI8 *f = c->pFrame;
    SecureFrameEncode(f, c->out.ui32Len, TlsBufferNumOfWrittenBlocks(c->hConn), swap);
    c->ulFrameLen = c->out.ui32Len + SECURE_FRAME_HEADER_SIZE;
    /* Done before the frame is handed over: its reply may be handled by another task before the
       send returns, and the TLS output of that turn starts a frame of its own. A frame the channel
       refuses is lost with its records. */
    TlsBufferDataSent(c->hConn);
    c->out.ui32Len = 0;
    c->bAwaitingReply = true;
    RTS_RESULT r = c->pfSend(DATA_SPAN{f, c->ulFrameLen}, c->pSendUser);
    if (r != ERR_OK)
        c->bAwaitingReply = false;
    return r;
}

bool HeaderValid(const RTS_UI8 *p, RTS_UI32 ulSize, bool swap)
{
    SECURE_FRAME_HEADER h;
    return SecureFrameDecode(p, ulSize, swap, &h) && SecureFrameHeaderValid(h);
}

} // namespace

extern "C" {

RTS_HANDLE SecChClientInit(PF_SECCH_CLIENT_SEND pfSend, void *pSendUser, PF_SECCH_CLIENT_RECEIVE pfReceive, void *pReceiveUser,
                           RTS_HANDLE hTlsContext, RTS_UI32 ulBufferSize, RTS_UI32 bSwap, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    const RTS_UI32 plain = SecChGetSecureChannelSize(ulBufferSize);
    if (pfSend == nullptr || pfReceive == nullptr || plain == 0) {
        r = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    auto *c = static_cast<SecureClientChannel *>(SysMemAllocData(kTag, sizeof(SecureClientChannel), nullptr));
    if (c == nullptr) {
        r = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    memset(c, 0, sizeof(*c));
    c->hConn = RTS_INVALID_HANDLE;
    c->ulBufferSize = ulBufferSize;
    c->ulPlainCapacity = plain;
    c->bSwap = bSwap;
    c->pfSend = pfSend;
    c->pSendUser = pSendUser;
    c->pfReceive = pfReceive;
    c->pReceiveUser = pReceiveUser;
    c->pFrame = static_cast<RTS_UI8 *>(SysMemAllocData(kTag, ulBufferSize, nullptr));
    c->pPlain = static_cast<RTS_UI8 *>(SysMemAllocData(kTag, plain, nullptr));
    c->pPending = static_cast<RTS_UI8 *>(SysMemAllocData(kTag, plain, nullptr));
    if (c->pFrame == nullptr || c->pPlain == nullptr || c->pPending == nullptr) {
        Free(c);
        r = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    c->out = RtsByteString{0, ulBufferSize - SECURE_FRAME_HEADER_SIZE, c->pFrame + SECURE_FRAME_HEADER_SIZE, 0};
    c->in = RtsByteString{0, 0, nullptr, 0};
    r = ERR_FAILED;
    c->hConn = TlsBufferOpen(hTlsContext, &c->in, &c->out, &r);
    if (!RtsHandleValid(c->hConn)) {
        c->hConn = RTS_INVALID_HANDLE;
        Free(c);
        if (r == ERR_OK)
            r = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    r = ERR_OK;
    return c;
}

RTS_RESULT SecChClientCleanup(RTS_HANDLE hClient)
{
    SecureClientChannel *c = FromHandle(hClient);
    if (c == nullptr)
        return ERR_PARAMETER;
    Free(c);
    return ERR_OK;
}

RTS_RESULT SecChClientSendData(RTS_HANDLE hClient, DATA_SPAN plaintext)
{
    SecureClientChannel *c = FromHandle(hClient);
    if (c == nullptr || (plaintext.pData == nullptr && plaintext.ulSize != 0) || plaintext.ulSize > c->ulPlainCapacity)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    /* Refused while a frame waits for its reply: the TLS output would overwrite it, and the channel
       may still send it again. */
    if (c->bHandshakeDone && c->bAwaitingReply)
        return ERR_PENDING;
    if (!c->bHandshakeDone) {
        /* The message waits (copied) until the handshake is done. */
        if (plaintext.ulSize != 0)
            memcpy(c->pPending, plaintext.pData, plaintext.ulSize);
        c->ulPendingLen = plaintext.ulSize;
        c->bPending = true;
        r = TlsConnect(c->hConn);
        if (r == ERR_OK)
            c->bHandshakeDone = true;
    } else {
        RTS_UI32 done = 0;
        while (done < plaintext.ulSize && r == ERR_OK) {
            RTS_I32 n = TlsWrite(c->hConn, plaintext.pData + done, static_cast<RTS_I32>(plaintext.ulSize - done), &r);
            if (n <= 0 && r == ERR_OK)
                r = ERR_FAILED;
            if (n > 0)
                done += static_cast<RTS_UI32>(n);
        }
    }
    if (TlsBufferDataToSendAvailable(c->hConn))
        return SendFrame(c);
    return r == ERR_TLS_WANT_READ ? ERR_OK : r;
}

RTS_RESULT SecChClientDataReceived(RTS_HANDLE hClient, DATA_SPAN frame)
{
    SecureClientChannel *c = FromHandle(hClient);
    if (c == nullptr)
        return ERR_PARAMETER;
    if (frame.pData == nullptr || !HeaderValid(frame.pData, frame.ulSize, c->bSwap != 0))
        return ERR_SECCH_BAD_FRAME;
    c->bAwaitingReply = false;
    c->in.pByData = frame.pData + SECURE_FRAME_HEADER_SIZE;
    c->in.ui32Len = frame.ulSize - SECURE_FRAME_HEADER_SIZE;
    c->in.ui32MaxLen = c->in.ui32Len;
    TlsBufferDataReveived(c->hConn);
    const bool oneRecord = SecChOneRecordFrame(c->in.pByData, c->in.ui32Len, &c->bSplitRecords);
    c->ulPlainLen = 0;
    RTS_RESULT r = ERR_OK;
    while (r == ERR_OK && c->ulPlainLen < c->ulPlainCapacity) {
        if (!c->bHandshakeDone) {
            r = TlsConnect(c->hConn);
            if (r == ERR_OK)
                c->bHandshakeDone = true;
            continue;
        }
        RTS_I32 n = TlsRead(c->hConn, c->pPlain + c->ulPlainLen, static_cast<RTS_I32>(c->ulPlainCapacity - c->ulPlainLen), &r);
        if (n > 0) {
            c->ulPlainLen += static_cast<RTS_UI32>(n);
            if (oneRecord)
                break;
        } else if (r == ERR_OK) {
            break;
        }
    }
    if (r == ERR_TLS_WANT_READ)
        r = ERR_OK;
    if (TlsBufferDataToSendAvailable(c->hConn))
        SendFrame(c);
    if (r == ERR_OK && c->ulPlainLen != 0) {
        c->pfReceive(DATA_SPAN{c->pPlain, c->ulPlainLen}, c->pReceiveUser);
        return ERR_OK;
    }
    /* A frame that went out in this turn (the handshake's last flight) is answered first. */
    if (r == ERR_OK && c->bHandshakeDone && c->bPending && !c->bAwaitingReply) {
        c->bPending = false;
        return SecChClientSendData(c, DATA_SPAN{c->pPending, c->ulPendingLen});
    }
    return r;
}

} // extern "C"
