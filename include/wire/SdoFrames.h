// The 8-byte SDO frames of CiA 301 (command byte, index, sub-index, data) and the frames of the CAN
// client block driver (announce and notification), with their command bytes and identifiers.
#pragma once

#include "RtsTypes.h"
#include "wire/LittleEndian.h"

#include <string.h>

#define SDO_FRAME_LEN 8u
#define SDO_REQUEST_ID_BASE 0x600u   /* client to server, + node */
#define SDO_RESPONSE_ID_BASE 0x580u  /* server to client, + node */

/* Client command bytes */
#define SDO_CCS_DOWNLOAD_EXPEDITED 0x23u   /* | ((4 - n) << 2) */
#define SDO_CCS_DOWNLOAD_SEGMENTED 0x21u   /* size indicated */
#define SDO_CCS_BLOCK_DOWNLOAD 0xC6u       /* CRC support, size indicated */
#define SDO_CCS_BLOCK_DOWNLOAD_END 0xC1u   /* | ((7 - n) << 2) */
#define SDO_CCS_UPLOAD 0x40u
#define SDO_CCS_UPLOAD_SEGMENT 0x60u       /* | toggle */
#define SDO_CCS_BLOCK_UPLOAD 0xA4u         /* CRC support, initiate */
#define SDO_CCS_BLOCK_UPLOAD_START 0xA3u
#define SDO_CCS_BLOCK_UPLOAD_ACK 0xA2u
#define SDO_CCS_BLOCK_UPLOAD_END 0xA1u
#define SDO_CS_ABORT 0x80u
#define SDO_TOGGLE 0x10u
#define SDO_BLOCK_LAST 0x80u               /* last segment bit of a block segment */
#define SDO_BLOCK_MAX_SEQ 127u

/* Announce and notification frames of the CAN client block driver, on 0x80 + node. */
#define CANCLIENT_FRAME_ID_BASE 0x80u
#define CANCLIENT_ANNOUNCE_BYTE0 0xFEu
#define CANCLIENT_NOTIFY_BYTE0 0xFFu
#define CANCLIENT_MARK0 'Z'
#define CANCLIENT_MARK1 '4'

#ifdef __cplusplus
/* An SDO frame's fields; the layout is bytes, so it is built and read through these helpers. */
struct SdoFrame {
    RTS_UI8 b[SDO_FRAME_LEN] = {};

    SdoFrame() = default;
    SdoFrame(RTS_UI8 cmd, RTS_UI16 usIndex, RTS_UI8 bySub)
    {
        b[0] = cmd;
        LePut16(b + 1, usIndex);
        b[3] = bySub;
    }
    RTS_UI8 Command() const { return b[0]; }
    RTS_UI16 Index() const { return LeGet16(b + 1); }
    RTS_UI8 SubIndex() const { return b[3]; }
    RTS_UI32 Value() const { return LeGet32(b + 4); }
    void SetValue(RTS_UI32 v) { LePut32(b + 4, v); }
    /* Names the object index/sub-index (initiate responses and aborts carry it). */
    bool Names(RTS_UI16 usIndex, RTS_UI8 bySub) const { return Index() == usIndex && SubIndex() == bySub; }
};

/* The announce frame a block-driver node sends on 0x80 + its node id. */
inline void CanClientAnnounce(RTS_UI8 out[8])
{
    const RTS_UI8 f[8] = {CANCLIENT_ANNOUNCE_BYTE0, 0, 0, 0, 0, 0, CANCLIENT_MARK0, CANCLIENT_MARK1};
    memcpy(out, f, 8);
}

/* Kinds of a notification frame of a peer. */
enum CanClientNotifyKind { CANCLIENT_NOTIFY_INVALID, CANCLIENT_NOTIFY_PRESENCE, CANCLIENT_NOTIFY_PERMANENT,
                           CANCLIENT_NOTIFY_DATAGRAM };

/* Decodes a notification frame; for a datagram the node it is for (255: every node) in *pbyFor. */
inline CanClientNotifyKind CanClientDecodeNotify(const RTS_UI8 *p, RTS_UI32 ulLength, RTS_UI8 *pbyFor)
{
    if (ulLength != 8 || p[0] != CANCLIENT_NOTIFY_BYTE0 || p[1] != 0 || p[2] != 0 || p[4] != 0 || p[5] != 0)
        return CANCLIENT_NOTIFY_INVALID;
    *pbyFor = p[3];
    if (p[6] == CANCLIENT_MARK0 && p[7] == CANCLIENT_MARK1)
        return p[3] == 0 ? CANCLIENT_NOTIFY_PRESENCE : CANCLIENT_NOTIFY_DATAGRAM;
    if (p[6] == 0 && p[7] == 0 && p[3] == 0)
        return CANCLIENT_NOTIFY_PERMANENT;
    return CANCLIENT_NOTIFY_INVALID;
}
#endif
