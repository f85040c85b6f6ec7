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
#endif
