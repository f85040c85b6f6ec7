// Frames on the serial line: encoding with '#' escapes and the CRC16, and reading one frame byte by
// byte into a receive buffer.
#include "CmpBlkDrvCom.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "ResultCodes.h"
#include "SysCom.h"
#include "wire/SerialFrame.h"

// Turns datagrams and protocol contents into escaped frames, and turns the incoming byte stream
// back into frame contents. The encoders write straight into the caller's buffer and return the
// length used. The reader keeps its progress in the receive buffer, so a frame may arrive spread
// over many calls; the caller evaluates a complete content and must reset the buffer before the
// next frame.
RTS_UI32 ComEncodeFrame(RTS_UI8 startChar, RTS_UI8 endChar, const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI8 *pOut)
{
    RTS_UI32 n = 0;
    pOut[n++] = SERIAL_FRAME_ESC;
    pOut[n++] = startChar;
    for (RTS_UI32 i = 0; i < ulSize; i++)
        SerialFramePutByte(pContent[i], pOut, n);
    pOut[n++] = SERIAL_FRAME_ESC;
    pOut[n++] = endChar;
    return n;
}

RTS_UI32 ComEncodeDataFrame(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI8 *pOut)
{
    // The CRC is taken over the plain bytes before escaping. Sent high byte first, it makes the
    // receiver's CRC over datagram plus CRC come out as 0.
    const RTS_UI16 crc = CRC16Finish(CRC16Update(CRC16Init(), pData, ulSize));
    RTS_UI32 n = 0;
    pOut[n++] = SERIAL_FRAME_ESC;
    pOut[n++] = SERIAL_FRAME_DATA_START;
    for (RTS_UI32 i = 0; i < ulSize; i++)
        SerialFramePutByte(pData[i], pOut, n);
    SerialFramePutByte(static_cast<RTS_UI8>(crc >> 8), pOut, n);
    SerialFramePutByte(static_cast<RTS_UI8>(crc & 0xFF), pOut, n);
    pOut[n++] = SERIAL_FRAME_ESC;
    pOut[n++] = SERIAL_FRAME_DATA_END;
    return n;
}

extern "C" RTS_RESULT ReadToReceiveBuffer(COM_RECEIVE_BUFFER *p, RTS_HANDLE hPort)
{
    if (p == nullptr)
        return ERR_FAILED;
    if (p->iLeftover < 0 || p->iLeftover > 1) {
        /* At most one byte of a read is ever held back. */
        LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_ERROR, ERR_FAILED, 7,
               "ReadToReceiveBuffer: Exceeded maximum number of bytes in buffer");
        p->iLeftover = 0;
        return ERR_FAILED;
    }
    for (;;) {
        RTS_UI8 b = 0;
        RTS_RESULT r = ERR_OK;
        // A held-back byte came before anything still in the port, so it has to be decoded first.
        if (p->iLeftover > 0) {
            b = p->leftover[0];
            p->iLeftover = 0;
        } else {
            RTS_UI32 n = SysComRead(hPort, &b, 1, 0, &r);
            // A timeout is no failure here: it falls through to the count check, which reports it
            // as pending.
            if (r != ERR_OK && r != ERR_TIMEOUT) {
                LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_FAILED, 11,
                       "ReadToReceiveBuffer: SysComRead failed with result <result>%d</result>", static_cast<int>(r));
                return r;
            }
            // The buffer is left as it is, so the next call carries on in the middle of the frame.
            if (n == 0)
                return ERR_PENDING;
        }
        switch (SerialFrameDecodeByte({p->iCount, p->bEscape, p->iKind}, b, p->data, BLKDRVCOM_MAX_CONTENT)) {
        case SerialFrameEvent::More:
            break;
        case SerialFrameEvent::Complete:
            return ERR_OK;
        case SerialFrameEvent::Noise:
            return ERR_PENDING; /* noise between frames */
        case SerialFrameEvent::TwoEscapes:
            LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 9, "ReadToReceiveBuffer: Two consecutive #s received");
            break;
        // Stray delimiters and overlong blocks are logged and reading goes on, so the caller sees
        // no error for them.
        case SerialFrameEvent::EndWithoutStart:
            LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 10,
                   "ReadToReceiveBuffer: End delimiter without start delimiter received");
            break;
        case SerialFrameEvent::TooLong:
            /* A content of 514 bytes (512 datagram bytes and the CRC) is the most a frame holds. */
            LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 8,
                   "ReadToReceiveBuffer: Received block exceeded max. block size");
            break;
        }
    }
}
