// WebSocket frame header bits and limits (RFC 6455): the first two header bytes, the extended
// length forms and the opcodes, with the codec of the frame header and of the close code. Lengths
// and the close code are big-endian on the wire.
#pragma once

#include "RtsTypes.h"
#include "wire/BigEndian.h"

#define WS_FRAME_FIN 0x80u
#define WS_FRAME_OPCODE_MASK 0x0Fu
#define WS_FRAME_MASKED 0x80u
#define WS_FRAME_LEN_MASK 0x7Fu
#define WS_FRAME_LEN_16 126u /* a 2-byte length follows */
#define WS_FRAME_LEN_64 127u /* an 8-byte length follows */
#define WS_FRAME_HEADER_MAX 14u /* 2 + 8 length bytes + 4 mask bytes */

#define WS_OPCODE_CONTINUATION 0u
#define WS_OPCODE_TEXT 1u
#define WS_OPCODE_BINARY 2u
#define WS_OPCODE_CLOSE 8u
#define WS_OPCODE_PING 9u
#define WS_OPCODE_PONG 10u

#define WS_ACCEPT_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
#define WS_FRAME_MASK_KEY_LEN 4u
#define WS_CLOSE_CODE_LEN 2u

#ifdef __cplusplus
/* Ways the bytes of a frame header or a close body can be wrong. */
enum class WsFrameResult : RTS_UI8 {
    Ok,
    Truncated, /* fewer bytes than the header's length form (or a close code) needs */
    Masked,    /* a frame from the server with the mask bit: only clients mask */
};

inline const char *WsFrameResultName(WsFrameResult r)
{
    switch (r) {
    case WsFrameResult::Ok: return "ok";
    case WsFrameResult::Truncated: return "truncated";
    case WsFrameResult::Masked: return "masked";
    }
    return "?";
}

/* A frame header as the fields it holds. */
struct WsFrameHeader {
    bool bFin;
    RTS_UI8 byOpcode;
    bool bMasked;
    RTS_UI64 ullPayloadLength;
    RTS_UI32 ulHeaderLength; /* bytes up to the payload (or up to the mask key of a masked frame) */
};

/* Bytes of a header up to the end of its length, judged from the first two: 2, 4 or 10; 2 while
   fewer than two are there. A client mask key is not counted. */
inline RTS_UI32 WsFrameHeaderLength(const RTS_UI8 *p, RTS_UI32 n)
{
    if (p == nullptr || n < 2)
        return 2;
    const RTS_UI32 ulLen = p[1] & WS_FRAME_LEN_MASK;
    return 2 + (ulLen == WS_FRAME_LEN_16 ? 2 : ulLen == WS_FRAME_LEN_64 ? 8 : 0);
}

/* Reads the header of a frame from the server: Truncated while its length bytes are not all there,
   Masked for a frame with the mask bit (its fields are filled in all the same). */
inline WsFrameResult WsServerFrameHeaderDecode(const RTS_UI8 *p, RTS_UI32 n, WsFrameHeader *pOut)
{
    const RTS_UI32 ulHeader = WsFrameHeaderLength(p, n);
    if (p == nullptr || pOut == nullptr || n < ulHeader)
        return WsFrameResult::Truncated;
    pOut->bFin = (p[0] & WS_FRAME_FIN) != 0;
    pOut->byOpcode = static_cast<RTS_UI8>(p[0] & WS_FRAME_OPCODE_MASK);
    pOut->bMasked = (p[1] & WS_FRAME_MASKED) != 0;
    pOut->ulHeaderLength = ulHeader;
    RTS_UI64 ullLen = p[1] & WS_FRAME_LEN_MASK;
    if (ullLen == WS_FRAME_LEN_16)
        ullLen = BeGet16(p + 2);
    else if (ullLen == WS_FRAME_LEN_64)
        ullLen = (static_cast<RTS_UI64>(BeGet32(p + 2)) << 32) | BeGet32(p + 6);
    pOut->ullPayloadLength = ullLen;
    return pOut->bMasked ? WsFrameResult::Masked : WsFrameResult::Ok;
}

/* Writes a frame header in its shortest length form, without the mask key that follows it when
   bMasked is set. The header's length; 0 when ulRoom is too small for it. */
inline RTS_UI32 WsFrameHeaderEncode(RTS_UI8 *p, RTS_UI32 ulRoom, bool bFin, RTS_UI32 ulOpcode, bool bMasked, RTS_UI64 ullLength)
{
    const RTS_UI32 ulHeader = ullLength <= 125 ? 2 : ullLength <= 0xFFFF ? 4 : 10;
    if (p == nullptr || ulRoom < ulHeader)
        return 0;
    p[0] = static_cast<RTS_UI8>((bFin ? WS_FRAME_FIN : 0) | (ulOpcode & WS_FRAME_OPCODE_MASK));
    const RTS_UI32 ulMask = bMasked ? WS_FRAME_MASKED : 0;
    if (ulHeader == 2) {
        p[1] = static_cast<RTS_UI8>(ulMask | ullLength);
    } else if (ulHeader == 4) {
        p[1] = static_cast<RTS_UI8>(ulMask | WS_FRAME_LEN_16);
        BePut16(p + 2, static_cast<RTS_UI32>(ullLength));
    } else {
        p[1] = static_cast<RTS_UI8>(ulMask | WS_FRAME_LEN_64);
        BePut32(p + 2, static_cast<RTS_UI32>(ullLength >> 32));
        BePut32(p + 6, static_cast<RTS_UI32>(ullLength));
    }
    return ulHeader;
}

/* The status code of a close body: 0 for an empty body (no code given), Truncated (and 0) for a
   single byte. Any reason text after the code is left to the caller. */
inline WsFrameResult WsCloseCodeDecode(const RTS_UI8 *p, RTS_UI32 n, RTS_UI16 *pusCode)
{
    if (pusCode == nullptr)
        return WsFrameResult::Truncated;
    *pusCode = 0;
    if (p == nullptr || n == 0)
        return WsFrameResult::Ok;
    if (n < WS_CLOSE_CODE_LEN)
        return WsFrameResult::Truncated;
    *pusCode = BeGet16(p);
    return WsFrameResult::Ok;
}

/* The close body holding only the status code. */
inline void WsCloseCodeEncode(RTS_UI8 (&abyBody)[WS_CLOSE_CODE_LEN], RTS_UI16 usCode) { BePut16(abyBody, usCode); }
#endif
