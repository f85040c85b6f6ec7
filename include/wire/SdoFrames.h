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
/* What is wrong with the bytes of an SDO frame. */
enum SdoFrameResult {
    SDO_FRAME_OK = 0,
    SDO_FRAME_SHORT, /* fewer than 8 bytes */
    SDO_FRAME_LONG,  /* more than 8 bytes */
};

#define SDO_SEGMENT_DATA 7u   /* data bytes of a segment */
#define SDO_EXPEDITED_DATA 4u /* data bytes of an expedited frame */

/* An SDO frame. Its fields overlap by command, so each is read and written here under the name the
   command gives it; nothing else touches the bytes. */
class SdoFrame {
public:
    SdoFrame() = default;
    /* An initiate, upload-request or abort frame naming an object. */
    SdoFrame(RTS_UI8 cmd, RTS_UI16 usIndex, RTS_UI8 bySub)
    {
        b[0] = cmd;
        LePut16(b + 1, usIndex);
        b[3] = bySub;
    }
    /* An expedited download of up to 4 bytes. */
    static SdoFrame Expedited(RTS_UI8 cmd, RTS_UI16 usIndex, RTS_UI8 bySub, const RTS_UI8 *p, RTS_UI32 n)
    {
        SdoFrame f(cmd, usIndex, bySub);
        memcpy(f.b + 4, p, n < SDO_EXPEDITED_DATA ? n : SDO_EXPEDITED_DATA);
        return f;
    }
    /* A segment (segmented transfer) or a block segment: the command byte and up to 7 bytes. */
    static SdoFrame Segment(RTS_UI8 cmd, const RTS_UI8 *p, RTS_UI32 n)
    {
        SdoFrame f;
        f.b[0] = cmd;
        memcpy(f.b + 1, p, n < SDO_SEGMENT_DATA ? n : SDO_SEGMENT_DATA);
        return f;
    }
    /* The end of a block download with its CRC. */
    static SdoFrame BlockEnd(RTS_UI8 cmd, RTS_UI16 usCrc)
    {
        SdoFrame f;
        f.b[0] = cmd;
        LePut16(f.b + 1, usCrc);
        return f;
    }
    /* The acknowledgement of a sub-block: last sequence number received and the next block size. */
    static SdoFrame BlockAck(RTS_UI8 cmd, RTS_UI8 bySequence, RTS_UI8 byBlockSize)
    {
        SdoFrame f;
        f.b[0] = cmd;
        f.b[1] = bySequence;
        f.b[2] = byBlockSize;
        return f;
    }
    /* The initiate of a block upload: block size and protocol switch threshold. */
    static SdoFrame BlockUploadInitiate(RTS_UI8 cmd, RTS_UI16 usIndex, RTS_UI8 bySub, RTS_UI8 byBlockSize,
                                        RTS_UI8 bySwitchThreshold)
    {
        SdoFrame f(cmd, usIndex, bySub);
        f.b[4] = byBlockSize;
        f.b[5] = bySwitchThreshold;
        return f;
    }

    RTS_UI8 Command() const { return b[0]; }
    RTS_UI16 Index() const { return LeGet16(b + 1); }
    RTS_UI8 SubIndex() const { return b[3]; }
    /* Size of an initiate frame, abort code of an abort frame. */
    RTS_UI32 Value() const { return LeGet32(b + 4); }
    void SetValue(RTS_UI32 v) { LePut32(b + 4, v); }
    /* Names the object index/sub-index (initiate responses and aborts carry it). */
    bool Names(RTS_UI16 usIndex, RTS_UI8 bySub) const { return Index() == usIndex && SubIndex() == bySub; }
    /* The 4 data bytes of an expedited frame. */
    const RTS_UI8 *ExpeditedData() const { return b + 4; }
    /* The 7 data bytes of a segment or block segment. */
    const RTS_UI8 *SegmentData() const { return b + 1; }
    /* Block size of a block-download initiate response. */
    RTS_UI8 InitiateBlockSize() const { return b[4]; }
    /* Last sequence number and next block size of a sub-block acknowledgement. */
    RTS_UI8 AckSequence() const { return b[1]; }
    RTS_UI8 AckBlockSize() const { return b[2]; }
    /* CRC of a block end frame. */
    RTS_UI16 Crc() const { return LeGet16(b + 1); }

    /* The frame's bytes to be sent. */
    void Encode(RTS_UI8 out[SDO_FRAME_LEN]) const { memcpy(out, b, SDO_FRAME_LEN); }
    friend SdoFrameResult SdoFrameDecode(const RTS_UI8 *p, RTS_UI32 n, SdoFrame *pOut);

private:
    RTS_UI8 b[SDO_FRAME_LEN] = {};
};

/* Takes a received frame's bytes; only a whole 8-byte frame is an SDO frame. */
inline SdoFrameResult SdoFrameDecode(const RTS_UI8 *p, RTS_UI32 n, SdoFrame *pOut)
{
    if (n < SDO_FRAME_LEN)
        return SDO_FRAME_SHORT;
    if (n > SDO_FRAME_LEN)
        return SDO_FRAME_LONG;
    memcpy(pOut->b, p, SDO_FRAME_LEN);
    return SDO_FRAME_OK;
}

/* The announce frame a block-driver node sends on 0x80 + its node id. */
inline void CanClientAnnounce(RTS_UI8 out[8])
{
    const RTS_UI8 f[8] = {CANCLIENT_ANNOUNCE_BYTE0, 0, 0, 0, 0, 0, CANCLIENT_MARK0, CANCLIENT_MARK1};
    memcpy(out, f, 8);
}

/* Kinds of a notification frame of a peer. */
enum CanClientNotifyKind { CANCLIENT_NOTIFY_INVALID, CANCLIENT_NOTIFY_PRESENCE, CANCLIENT_NOTIFY_PERMANENT,
                           CANCLIENT_NOTIFY_DATAGRAM };

/* What is wrong with a frame received on a notification identifier. */
enum CanClientFrameResult {
    CANCLIENT_FRAME_OK = 0,
    CANCLIENT_FRAME_IDENTIFIER, /* not 0x81..0xFF */
    CANCLIENT_FRAME_LENGTH,     /* not 8 bytes */
    CANCLIENT_FRAME_CONTENT,    /* not one of the notification byte patterns */
};

/* A notification frame decoded: the peer that sent it and what it says. */
struct CanClientNotify {
    RTS_UI8 byNode = 0; /* the sender, 1..127 */
    RTS_UI8 byFor = 0;  /* a datagram's node (255: every node) */
    CanClientNotifyKind kind = CANCLIENT_NOTIFY_INVALID;
};

/* Decodes a frame of identifier 0x80 + node: FF 00 00 x 00 00 'Z' '4' (x = 0: presence, else a datagram
   for node x) or FF 00 00 00 00 00 00 00 (permanent presence). */
inline CanClientFrameResult CanClientDecodeNotify(RTS_UI32 ulId, const RTS_UI8 *p, RTS_UI32 ulLength, CanClientNotify *pOut)
{
    if (ulId <= CANCLIENT_FRAME_ID_BASE || ulId > CANCLIENT_FRAME_ID_BASE + 0x7Fu)
        return CANCLIENT_FRAME_IDENTIFIER;
    if (ulLength != 8)
        return CANCLIENT_FRAME_LENGTH;
    if (p[0] != CANCLIENT_NOTIFY_BYTE0 || p[1] != 0 || p[2] != 0 || p[4] != 0 || p[5] != 0)
        return CANCLIENT_FRAME_CONTENT;
    CanClientNotify n;
    n.byNode = static_cast<RTS_UI8>(ulId - CANCLIENT_FRAME_ID_BASE);
    n.byFor = p[3];
    if (p[6] == CANCLIENT_MARK0 && p[7] == CANCLIENT_MARK1)
        n.kind = p[3] == 0 ? CANCLIENT_NOTIFY_PRESENCE : CANCLIENT_NOTIFY_DATAGRAM;
    else if (p[6] == 0 && p[7] == 0 && p[3] == 0)
        n.kind = CANCLIENT_NOTIFY_PERMANENT;
    else
        return CANCLIENT_FRAME_CONTENT;
    *pOut = n;
    return CANCLIENT_FRAME_OK;
}

/* What is wrong with a datagram fetched from a peer (the router's datagram, carried whole). */
enum CanClientDatagramResult {
    CANCLIENT_DATAGRAM_OK = 0,
    CANCLIENT_DATAGRAM_EMPTY,
    CANCLIENT_DATAGRAM_TOO_LONG, /* more than the largest datagram */
};

inline CanClientDatagramResult CanClientCheckDatagram(RTS_UI32 ulLength, RTS_UI32 ulMax)
{
    if (ulLength == 0)
        return CANCLIENT_DATAGRAM_EMPTY;
    return ulLength > ulMax ? CANCLIENT_DATAGRAM_TOO_LONG : CANCLIENT_DATAGRAM_OK;
}
#endif
