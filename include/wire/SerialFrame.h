// Frames on a serial line: '#' and a start character, the content with '#', XON and XOFF escaped,
// '#' and an end character. A data frame carries a datagram and its CRC16 (high byte first); the
// encoder and the byte-wise decoder of the block driver.
#pragma once

#include "RtsTypes.h"

#define SERIAL_FRAME_ESC 0x23u  /* '#' */
#define SERIAL_FRAME_XON 0x11u
#define SERIAL_FRAME_XOFF 0x13u
/* What follows '#' for an escaped content byte */
#define SERIAL_FRAME_ESC_ESC 0x5Fu  /* '_' */
#define SERIAL_FRAME_ESC_XON 0x31u  /* '1' */
#define SERIAL_FRAME_ESC_XOFF 0x32u /* '2' */
/* Start and end characters of the three frame kinds */
#define SERIAL_FRAME_DATA_START 0x3Cu     /* '<' */
#define SERIAL_FRAME_DATA_END 0x3Eu       /* '>' */
#define SERIAL_FRAME_ADDRESS_START 0x48u  /* 'H' */
#define SERIAL_FRAME_ADDRESS_END 0x68u    /* 'h' */
#define SERIAL_FRAME_HALF_DUPLEX_START 0x54u /* 'T' */
#define SERIAL_FRAME_HALF_DUPLEX_END 0x74u   /* 't' */

/* Frame kinds */
#define SERIAL_FRAME_KIND_DATA 0
#define SERIAL_FRAME_KIND_ADDRESS 1
#define SERIAL_FRAME_KIND_HALF_DUPLEX 2

/* Bytes of a data frame's content after the datagram: its CRC16. */
#define SERIAL_FRAME_CRC_SIZE 2u

#ifdef __cplusplus
/* The character after '#' for the bytes that are escaped, else 0. */
constexpr struct SerialFrameEscapeTable {
    RTS_UI8 after[256] = {};
    constexpr SerialFrameEscapeTable()
    {
        after[SERIAL_FRAME_ESC] = SERIAL_FRAME_ESC_ESC;
        after[SERIAL_FRAME_XON] = SERIAL_FRAME_ESC_XON;
        after[SERIAL_FRAME_XOFF] = SERIAL_FRAME_ESC_XOFF;
    }
} kSerialFrameEscape;

static_assert(kSerialFrameEscape.after[SERIAL_FRAME_ESC] == '_' && kSerialFrameEscape.after['A'] == 0);

/* Appends one content byte, escaped when needed (at most 2 bytes). */
inline void SerialFramePutByte(RTS_UI8 b, RTS_UI8 *pOut, RTS_UI32 &n)
{
    const RTS_UI8 a = kSerialFrameEscape.after[b];
    if (a == 0) {
        pOut[n++] = b;
    } else {
        pOut[n++] = SERIAL_FRAME_ESC;
        pOut[n++] = a;
    }
}

/* What one received byte did. */
enum class SerialFrameEvent {
    More,            /* taken; the frame goes on */
    Complete,        /* the end of a frame of iCount content bytes */
    Noise,           /* a byte outside any frame */
    TwoEscapes,      /* "##" inside a frame: the frame is dropped */
    EndWithoutStart, /* an end character outside a frame */
    TooLong,         /* a content byte beyond the capacity: the frame is dropped */
};

/* The decoder's state, kept by its caller: content bytes so far (-1 outside a frame), whether the
   last byte was '#', and the kind of the frame. */
struct SerialFrameState {
    RTS_I32 &iCount;
    RTS_I32 &bEscape;
    RTS_I32 &iKind;
};

/* Feeds one received byte into the decoder; content bytes go to pContent (room for nCapacity). */
inline SerialFrameEvent SerialFrameDecodeByte(SerialFrameState s, RTS_UI8 b, RTS_UI8 *pContent, RTS_I32 nCapacity)
{
    if (b == SERIAL_FRAME_ESC) {
        SerialFrameEvent e = SerialFrameEvent::More;
        if (s.bEscape) {
            if (s.iCount >= 0)
                e = SerialFrameEvent::TwoEscapes;
            s.iCount = -1;
        }
        s.bEscape = 1;
        return e;
    }
    RTS_I32 append = -1;
    if (!s.bEscape) {
        if (s.iCount < 0)
            return SerialFrameEvent::Noise;
        append = b;
    } else {
        s.bEscape = 0;
        switch (b) {
        case SERIAL_FRAME_ESC_XON: append = s.iCount >= 0 ? SERIAL_FRAME_XON : -1; break;
        case SERIAL_FRAME_ESC_XOFF: append = s.iCount >= 0 ? SERIAL_FRAME_XOFF : -1; break;
        case SERIAL_FRAME_ESC_ESC: append = s.iCount >= 0 ? SERIAL_FRAME_ESC : -1; break;
        case SERIAL_FRAME_DATA_START:
        case SERIAL_FRAME_ADDRESS_START:
        case SERIAL_FRAME_HALF_DUPLEX_START:
            s.iCount = 0;
            s.iKind = b == SERIAL_FRAME_DATA_START      ? SERIAL_FRAME_KIND_DATA
                      : b == SERIAL_FRAME_ADDRESS_START ? SERIAL_FRAME_KIND_ADDRESS
                                                        : SERIAL_FRAME_KIND_HALF_DUPLEX;
            break;
        case SERIAL_FRAME_DATA_END:
        case SERIAL_FRAME_ADDRESS_END:
        case SERIAL_FRAME_HALF_DUPLEX_END:
            return s.iCount >= 0 ? SerialFrameEvent::Complete : SerialFrameEvent::EndWithoutStart;
        default:
            s.iCount = -1;
            break;
        }
    }
    if (append >= 0) {
        if (s.iCount >= nCapacity) {
            s.iCount = -1;
            return SerialFrameEvent::TooLong;
        }
        pContent[s.iCount++] = static_cast<RTS_UI8>(append);
    }
    return SerialFrameEvent::More;
}

/* ---- contents of the address and half-duplex frames ---- */

/* An address frame holds {address, ~address} (an announcement) or {receiver, sender, ~receiver,
   ~sender} (an answer); a content of another size or with a wrong complement is none of them. */
#define SERIAL_ADDRESS_ANNOUNCE_SIZE 2u
#define SERIAL_ADDRESS_ANSWER_SIZE 4u
inline RTS_UI32 SerialAddressAnnounceEncode(RTS_UI8 *p, RTS_UI8 byAddress)
{
    p[0] = byAddress;
    p[1] = static_cast<RTS_UI8>(~byAddress);
    return SERIAL_ADDRESS_ANNOUNCE_SIZE;
}
inline RTS_UI32 SerialAddressAnswerEncode(RTS_UI8 *p, RTS_UI8 byReceiver, RTS_UI8 bySender)
{
    p[0] = byReceiver;
    p[1] = bySender;
    p[2] = static_cast<RTS_UI8>(~byReceiver);
    p[3] = static_cast<RTS_UI8>(~bySender);
    return SERIAL_ADDRESS_ANSWER_SIZE;
}
inline bool SerialAddressAnnounceDecode(const RTS_UI8 *p, RTS_I32 n, RTS_UI8 *pbyAddress)
{
    if (n != static_cast<RTS_I32>(SERIAL_ADDRESS_ANNOUNCE_SIZE) || p[1] != static_cast<RTS_UI8>(~p[0]))
        return false;
    *pbyAddress = p[0];
    return true;
}
inline bool SerialAddressAnswerDecode(const RTS_UI8 *p, RTS_I32 n, RTS_UI8 *pbyReceiver, RTS_UI8 *pbySender)
{
    if (n != static_cast<RTS_I32>(SERIAL_ADDRESS_ANSWER_SIZE) || p[2] != static_cast<RTS_UI8>(~p[0]) || p[3] != static_cast<RTS_UI8>(~p[1]))
        return false;
    *pbyReceiver = p[0];
    *pbySender = p[1];
    return true;
}

/* A half-duplex frame holds u8 format 1, u8 code, the code's data and the CRC16 of format, code and
   data, high byte first. The data of a token (codes 2 and 0x82) is the u16 random number, low byte
   first, and an address; that of a token pass (codes 3 and 0x83) the random number alone. */
#define SERIAL_HD_FORMAT 1u
#define SERIAL_HD_HEADER_SIZE 2u
#define SERIAL_HD_OVERHEAD (SERIAL_HD_HEADER_SIZE + SERIAL_FRAME_CRC_SIZE)
#define SERIAL_HD_RANDOM_SIZE 2u
#define SERIAL_HD_TOKEN_SIZE 3u

/* Writes format and code; the data follows at p + SERIAL_HD_HEADER_SIZE. */
inline RTS_UI32 SerialHalfDuplexPutHeader(RTS_UI8 *p, RTS_UI8 byCode)
{
    p[0] = SERIAL_HD_FORMAT;
    p[1] = byCode;
    return SERIAL_HD_HEADER_SIZE;
}
inline RTS_UI32 SerialHalfDuplexPutCrc(RTS_UI8 *p, RTS_UI16 usCrc)
{
    p[0] = static_cast<RTS_UI8>(usCrc >> 8);
    p[1] = static_cast<RTS_UI8>(usCrc & 0xFF);
    return SERIAL_FRAME_CRC_SIZE;
}
/* Code and data of a half-duplex content of n bytes whose CRC the caller checked; false when it is
   too short or not of format 1. */
inline bool SerialHalfDuplexDecode(const RTS_UI8 *p, RTS_I32 n, RTS_UI8 *pbyCode, const RTS_UI8 **ppData, RTS_I32 *pnData)
{
    if (n < static_cast<RTS_I32>(SERIAL_HD_OVERHEAD) || p[0] != SERIAL_HD_FORMAT)
        return false;
    *pbyCode = p[1];
    *ppData = p + SERIAL_HD_HEADER_SIZE;
    *pnData = n - static_cast<RTS_I32>(SERIAL_HD_OVERHEAD);
    return true;
}
inline RTS_UI32 SerialHalfDuplexRandomEncode(RTS_UI8 *p, RTS_UI16 usRandom)
{
    p[0] = static_cast<RTS_UI8>(usRandom & 0xFF);
    p[1] = static_cast<RTS_UI8>(usRandom >> 8);
    return SERIAL_HD_RANDOM_SIZE;
}
inline RTS_UI32 SerialHalfDuplexTokenEncode(RTS_UI8 *p, RTS_UI16 usRandom, RTS_UI8 byAddress)
{
    SerialHalfDuplexRandomEncode(p, usRandom);
    p[SERIAL_HD_RANDOM_SIZE] = byAddress;
    return SERIAL_HD_TOKEN_SIZE;
}
inline RTS_UI16 SerialHalfDuplexRandom(const RTS_UI8 *pData) { return static_cast<RTS_UI16>(pData[0] | (pData[1] << 8)); }
inline RTS_UI8 SerialHalfDuplexTokenAddress(const RTS_UI8 *pData) { return pData[SERIAL_HD_RANDOM_SIZE]; }
#endif
