// Frames of the client: building and sending masked frames, and reading the server's frames.
// A frame header is taken into the 14-byte header buffer as it arrives (a header split over
// several reads is completed on later calls), then the payload into the receive buffer.
#include "WsClientInternal.h"
#include "CryptoApi.h"
#include "LogClasses.h"
#include "SysMutex.h"
#include "Tls.h"

#include <cstring>

namespace {

// Tells "try again later" from a real failure. The TLS results belong here because a TLS read may
// have to wait for writing and the reverse.
bool WouldBlock(RTS_RESULT r)
{
    return r == ERR_SOCK_WOULD_BLOCK || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE || r == ERR_TLS_HANDSHAKE_PENDING;
}

// Makes room for the next header. bInFragmentedMessage and bMessageBinary are left alone, because
// they describe a message that can span several frames.
void ClearFrame(WsClient *p)
{
    p->ulHeaderCount = 0;
    p->bHeaderComplete = 0;
    p->ulReceiveCount = 0;
    p->ullPayloadLen = 0;
}

/* Hands a complete frame on by its opcode. False when the client closed. */
bool CompleteFrame(WsClient *p)
{
    const RTS_UI32 ulLen = p->ulReceiveCount;
    switch (p->ulOpcode) {
    // A continuation does not say whether it is text or binary, so the type kept from the first
    // frame is passed on. A text message in two frames gives two callbacks, both with bBinary 0,
    // the first with bFinal 0 and the second with 1.
    case WS_OPCODE_CONTINUATION:
        if (p->pfData != nullptr)
            p->pfData(p, p->pUser, p->pReceiveBuffer, ulLen, p->bMessageBinary, p->bFin);
        if (p->bFin)
            p->bInFragmentedMessage = 0;
        break;
    case WS_OPCODE_TEXT:
    case WS_OPCODE_BINARY:
        p->bMessageBinary = p->ulOpcode == WS_OPCODE_BINARY;
        p->bInFragmentedMessage = !p->bFin;
        if (p->pfData != nullptr)
            p->pfData(p, p->pUser, p->pReceiveBuffer, ulLen, p->bMessageBinary, p->bFin);
        break;
    case WS_OPCODE_CLOSE: {
        RTS_UI16 usCode = 0;
        WsCloseCodeDecode(p->pReceiveBuffer, ulLen, &usCode);
        WsReport(p, WS_EVENT_CLOSE_RECEIVED, usCode);
        WsClientDisconnect(p, usCode);
        return false;
    }
    case WS_OPCODE_PING: {
        /* A pong must go out even while a data frame is being sent: finish that one first. */
        SysMutexEnter(p->hSendLock);
        RTS_RESULT r = ERR_OK;
        // WsClientFlushSend enters the same lock again, so the mutex must allow nested entry by
        // one thread. The number of tries is limited, so a server that does not read cannot hold
        // the client here.
        for (int i = 0; i < WS_PONG_FLUSH_TRIES && p->ulSendCount != 0; ++i) {
            r = WsClientFlushSend(p);
            if (r != ERR_OK && r != ERR_PENDING)
                break;
        }
        SysMutexLeave(p->hSendLock);
        if (r != ERR_OK && r != ERR_PENDING) {
            WsCloseSocket(p, WS_CLOSE_SOCKET_FAILED);
            return false;
        }
        r = WsClientSendFrame(p, WS_OPCODE_PONG, p->pReceiveBuffer, ulLen, 1);
        // The state is checked instead of the result: a frame still in the way only costs this
        // pong, whereas a failed socket has already closed the client.
        if (p->ulState != WS_EVENT_OPEN)
            return false;
        WsReport(p, WS_EVENT_PING, 0);
        break;
    }
    case WS_OPCODE_PONG:
        WsReport(p, WS_EVENT_PONG, 0);
        break;
    default:
        break;
    }
    ClearFrame(p);
    return true;
}

} // namespace

// Makes one attempt to send the rest of the current frame. ERR_OK means nothing is left and
// ERR_PENDING that some is. On any other result the caller has to close, as this function does
// not.
RTS_RESULT WsClientFlushSend(WsClient *p)
{
    SysMutexEnter(p->hSendLock);
    RTS_RESULT r = ERR_OK;
    if (p->ulSendDone < p->ulSendCount) {
        RTS_RESULT rs = ERR_OK;
        // With 60 of 100 bytes sent, this offers the 40 bytes from offset 60. If 25 go out,
        // ulSendDone becomes 85 and the result is ERR_PENDING.
        const RTS_SSIZE n = WsSocketSend(p, p->pSendBuffer + p->ulSendDone, p->ulSendCount - p->ulSendDone, &rs);
        if (n > 0)
            p->ulSendDone += static_cast<RTS_UI32>(n);
        else if (!WouldBlock(rs))
            r = rs != ERR_OK ? rs : ERR_FAILED;
        if (r == ERR_OK) {
            if (p->ulSendDone == p->ulSendCount) {
                // The flag is copied while the lock is held, because another thread may start a
                // new frame as soon as it is released.
                const bool bReport = p->bSendReportsSent;
                p->ulSendCount = p->ulSendDone = 0;
                p->bSendReportsSent = 0;
                SysMutexLeave(p->hSendLock);
                if (bReport)
                    WsReport(p, WS_EVENT_SENT, 0);
                return ERR_OK;
            }
            r = ERR_PENDING;
        }
    }
    SysMutexLeave(p->hSendLock);
    return r;
}

// Builds the whole frame in the single send buffer and tries to send it at once. That buffer also
// holds an unsent rest, so a second frame is refused until the first is gone.
RTS_RESULT WsClientSendFrame(WsClient *p, RTS_UI32 ulOpcode, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bFinal)
{
    SysMutexEnter(p->hSendLock);
    if (p->ulSendCount != 0) {
        SysMutexLeave(p->hSendLock);
        return ERR_WS_BUSY;
    }
    RTS_UI8 *pOut = p->pSendBuffer;
    RTS_UI32 ulPos = WsFrameHeaderEncode(pOut, p->ulBufferSize, bFinal != 0, ulOpcode, true, ulLength);
    // The sum is formed in 64 bits so that a huge length cannot wrap around and pass. A payload of
    // 125 bytes needs 2 + 4 + 125 = 131 bytes of buffer.
    if (ulPos == 0 || static_cast<RTS_UI64>(ulPos) + WS_FRAME_MASK_KEY_LEN + ulLength > p->ulBufferSize) {
        SysMutexLeave(p->hSendLock);
        return ERR_BUFFERSIZE;
    }
    // Each frame gets a fresh random key, written straight to its place behind the header. Nothing
    // is sent if fewer than four bytes were produced.
    RtsByteString mask = {0, 4, pOut + ulPos, 0};
    if (CryptoGenerateRandomNumber(4, &mask) != ERR_OK || mask.ui32Len != 4) {
        SysMutexLeave(p->hSendLock);
        return ERR_FAILED;
    }
    const RTS_UI8 *pMask = pOut + ulPos;
    ulPos += 4;
    // The key repeats every four bytes, so payload byte 5 is combined with key byte 1. The
    // caller's data stays unchanged.
    for (RTS_UI32 i = 0; i < ulLength; ++i)
        pOut[ulPos + i] = static_cast<RTS_UI8>(pData[i] ^ pMask[i & 3]);
    ulPos += ulLength;
    const bool bData = ulOpcode == WS_OPCODE_CONTINUATION || ulOpcode == WS_OPCODE_TEXT || ulOpcode == WS_OPCODE_BINARY;
    RTS_RESULT rs = ERR_OK;
    const RTS_SSIZE n = WsSocketSend(p, pOut, ulPos, &rs);
    if (n < 0 || (n == 0 && !WouldBlock(rs))) {
        if (!WouldBlock(rs)) {
            // The lock is released before closing, because closing runs the owner's callbacks.
            SysMutexLeave(p->hSendLock);
            if (p->ulState == WS_EVENT_OPEN)
                WsCloseSocket(p, WS_CLOSE_SOCKET_FAILED);
            return ERR_FAILED;
        }
    }
    const RTS_UI32 ulSent = n > 0 ? static_cast<RTS_UI32>(n) : 0;
    if (ulSent < ulPos) {
        // Remembers how far the frame got, even if no byte went out. Only data frames report
        // WS_EVENT_SENT later; close, ping and pong finish silently.
        p->ulSendCount = ulPos;
        p->ulSendDone = ulSent;
        p->bSendReportsSent = bData;
        SysMutexLeave(p->hSendLock);
        return ERR_PENDING;
    }
    SysMutexLeave(p->hSendLock);
    if (bData)
        WsReport(p, WS_EVENT_SENT, 0);
    return ERR_OK;
}

void WsClientReceiveFrames(WsClient *p)
{
    // Reads frame after frame until the socket has no more. The state is checked each time round
    // because a callback may have closed the client.
    while (p->ulState == WS_EVENT_OPEN) {
        RTS_RESULT r = ERR_OK;
        if (!p->bHeaderComplete) {
            // The needed length can grow as bytes arrive. A payload of 300 bytes has a 4-byte
            // header, which is known only after the first two bytes, so each read is followed by a
            // new look.
            const RTS_UI32 ulNeed = WsFrameHeaderLength(p->abyFrameHeader, p->ulHeaderCount);
            if (p->ulHeaderCount < ulNeed) {
                const RTS_SSIZE n = WsSocketRecv(p, p->abyFrameHeader + p->ulHeaderCount, ulNeed - p->ulHeaderCount, &r);
                if (n > 0) {
                    p->ulHeaderCount += static_cast<RTS_UI32>(n);
                    continue;
                }
                if (!WouldBlock(r))
                    WsCloseSocket(p, WS_CLOSE_SOCKET_FAILED);
                return;
            }
            WsFrameHeader h = {};
            if (WsServerFrameHeaderDecode(p->abyFrameHeader, p->ulHeaderCount, &h) != WsFrameResult::Ok) {
                WsLog(LOG_DEBUG, ERR_FAILED, "The server (%s) sent a masked frame.", p->pszUrl);
                WsClientDisconnect(p, WS_CLOSE_PROTOCOL_ERROR);
                return;
            }
            p->bFin = h.bFin;
            p->ulOpcode = h.byOpcode;
            const RTS_UI64 ullLen = h.ullPayloadLength;
            p->ullPayloadLen = ullLen;
            // The 64-bit length is compared before it is narrowed for reading. A payload exactly
            // as large as the buffer still fits.
            if (ullLen > p->ulBufferSize) {
                WsClientDisconnect(p, WS_CLOSE_TOO_BIG);
                return;
            }
            /* A new data message may not start inside an unfinished fragmented one. */
            if ((p->ulOpcode == WS_OPCODE_TEXT || p->ulOpcode == WS_OPCODE_BINARY) && p->bInFragmentedMessage) {
                WsClientDisconnect(p, WS_CLOSE_POLICY);
                return;
            }
            // From here on a return for lack of data resumes with the payload on the next call
            // instead of reading a new header.
            p->bHeaderComplete = 1;
            p->ulReceiveCount = 0;
        }
        // An empty payload skips this loop and the frame is complete at once.
        while (p->ulReceiveCount < p->ullPayloadLen) {
            const RTS_SSIZE n = WsSocketRecv(p, p->pReceiveBuffer + p->ulReceiveCount,
                                             static_cast<RTS_UI32>(p->ullPayloadLen - p->ulReceiveCount), &r);
            if (n > 0) {
                p->ulReceiveCount += static_cast<RTS_UI32>(n);
                continue;
            }
            // An orderly end of the connection gives no bytes and no would-block result, so in the
            // middle of a frame it is treated like a failure.
            if (!WouldBlock(r))
                WsCloseSocket(p, WS_CLOSE_SOCKET_FAILED);
            return;
        }
        if (!CompleteFrame(p))
            return;
    }
}
