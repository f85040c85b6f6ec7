// The 16-byte frame record of the raw CAN socket interface, its identifier flags and error frames, and
// the one decoder and encoder of that record.
#pragma once

#include <stdint.h>

#define CANFRAME_EFF_FLAG 0x80000000u /* 29-bit identifier */
#define CANFRAME_RTR_FLAG 0x40000000u /* remote frame */
#define CANFRAME_ERR_FLAG 0x20000000u /* error frame */
#define CANFRAME_EFF_MASK 0x1FFFFFFFu
#define CANFRAME_SFF_MASK 0x000007FFu

typedef struct tagCanWireFrame {
    uint32_t ulId;
    uint8_t byLength;
    uint8_t abyPad[3];
    uint8_t abyData[8];
} CanWireFrame;
static_assert(sizeof(CanWireFrame) == 16, "raw CAN frame record");

#define CANFRAME_SIZE 16u
#define CANFRAME_MAX_DATA 8u

/* Error classes of an error frame, in the identifier's low bits. */
#define CANERR_TX_TIMEOUT 0x001u
#define CANERR_LOST_ARBITRATION 0x002u
#define CANERR_CONTROLLER 0x004u  /* details in the controller byte */
#define CANERR_PROTOCOL 0x008u    /* details in the protocol type and location bytes */
#define CANERR_TRANSCEIVER 0x010u /* details in the transceiver byte */
#define CANERR_NO_ACK 0x020u
#define CANERR_BUS_OFF 0x040u
#define CANERR_BUS_ERROR 0x080u
#define CANERR_RESTARTED 0x100u

/* Bits of the controller byte. */
#define CANERR_CTRL_RX_OVERFLOW 0x01u
#define CANERR_CTRL_TX_OVERFLOW 0x02u
#define CANERR_CTRL_RX_WARNING 0x04u
#define CANERR_CTRL_TX_WARNING 0x08u
#define CANERR_CTRL_RX_PASSIVE 0x10u
#define CANERR_CTRL_TX_PASSIVE 0x20u
#define CANERR_CTRL_ACTIVE 0x40u /* back to error-active */

#ifdef __cplusplus
#include <stddef.h>
#include <string.h>

/* What is wrong with the bytes of a frame record. */
enum CanFrameResult {
    CANFRAME_OK = 0,
    CANFRAME_TRUNCATED, /* fewer bytes than a whole record */
    CANFRAME_OVERSIZED, /* more bytes than one record */
};

/* A frame record decoded. A length code above 8 carries 8 data bytes. */
struct CanFrameFields {
    uint32_t ulId = 0;      /* 11- or 29-bit identifier; the error classes of an error frame */
    bool bExtended = false; /* 29-bit identifier */
    bool bRemote = false;
    bool bError = false;
    uint8_t byLength = 0;   /* data bytes, 0..8 */
    uint8_t abyData[CANFRAME_MAX_DATA] = {};
};

/* The detail bytes of an error frame. */
struct CanErrorFields {
    uint32_t ulClass = 0;            /* CANERR_* */
    uint8_t byArbitrationBit = 0;
    uint8_t byController = 0;        /* CANERR_CTRL_* */
    uint8_t byProtocolType = 0;
    uint8_t byProtocolLocation = 0;
    uint8_t byTransceiver = 0;       /* low half CANH, high half CANL */
};

/* Decodes one frame record as the socket hands it over (identifier word in host order). */
inline CanFrameResult CanFrameDecode(const uint8_t *p, size_t n, CanFrameFields *pOut)
{
    if (n < CANFRAME_SIZE)
        return CANFRAME_TRUNCATED;
    if (n > CANFRAME_SIZE)
        return CANFRAME_OVERSIZED;
    CanWireFrame w;
    memcpy(&w, p, sizeof(w));
    CanFrameFields f;
    f.bExtended = (w.ulId & CANFRAME_EFF_FLAG) != 0;
    f.bRemote = (w.ulId & CANFRAME_RTR_FLAG) != 0;
    f.bError = (w.ulId & CANFRAME_ERR_FLAG) != 0;
    f.ulId = w.ulId & (f.bExtended || f.bError ? CANFRAME_EFF_MASK : CANFRAME_SFF_MASK);
    f.byLength = w.byLength > CANFRAME_MAX_DATA ? CANFRAME_MAX_DATA : w.byLength;
    memcpy(f.abyData, w.abyData, CANFRAME_MAX_DATA);
    *pOut = f;
    return CANFRAME_OK;
}

/* Encodes a data or remote frame; the data bytes past the length are zero. */
inline void CanFrameEncode(const CanFrameFields &f, uint8_t out[CANFRAME_SIZE])
{
    CanWireFrame w;
    memset(&w, 0, sizeof(w));
    w.ulId = f.bExtended ? (f.ulId & CANFRAME_EFF_MASK) | CANFRAME_EFF_FLAG : f.ulId & CANFRAME_SFF_MASK;
    if (f.bRemote)
        w.ulId |= CANFRAME_RTR_FLAG;
    w.byLength = f.byLength > CANFRAME_MAX_DATA ? CANFRAME_MAX_DATA : f.byLength;
    memcpy(w.abyData, f.abyData, w.byLength);
    memcpy(out, &w, sizeof(w));
}

/* The details of an error frame (the class from its identifier, the rest from its data bytes). */
inline CanErrorFields CanErrorDecode(const CanFrameFields &f)
{
    CanErrorFields e;
    e.ulClass = f.ulId;
    e.byArbitrationBit = f.abyData[0];
    e.byController = f.abyData[1];
    e.byProtocolType = f.abyData[2];
    e.byProtocolLocation = f.abyData[3];
    e.byTransceiver = f.abyData[4];
    return e;
}
#endif
