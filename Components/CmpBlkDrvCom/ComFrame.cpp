// Frames on the serial line: encoding with '#' escapes and the CRC16, and reading one frame byte by
// byte into a receive buffer.
#include "CmpBlkDrvCom.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "ResultCodes.h"
#include "SysCom.h"

namespace {

constexpr RTS_UI8 kEsc = '#';
constexpr RTS_UI8 kXon = 0x11;
constexpr RTS_UI8 kXoff = 0x13;

/* The character after '#' for the bytes that are escaped, else 0. */
constexpr struct EscapeTable {
    RTS_UI8 after[256] = {};
    constexpr EscapeTable()
    {
        after[kEsc] = '_';
        after[kXon] = '1';
        after[kXoff] = '2';
    }
} kEscape;

inline void Put(RTS_UI8 b, RTS_UI8 *pOut, RTS_UI32 &n)
{
    const RTS_UI8 a = kEscape.after[b];
    if (a == 0) {
        pOut[n++] = b;
    } else {
        pOut[n++] = kEsc;
        pOut[n++] = a;
    }
}

void Drop(COM_RECEIVE_BUFFER *p)
{
    p->iCount = -1;
}

} // namespace

RTS_UI32 ComEncodeFrame(RTS_UI8 startChar, RTS_UI8 endChar, const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI8 *pOut)
{
    RTS_UI32 n = 0;
    pOut[n++] = kEsc;
    pOut[n++] = startChar;
    for (RTS_UI32 i = 0; i < ulSize; i++)
        Put(pContent[i], pOut, n);
    pOut[n++] = kEsc;
    pOut[n++] = endChar;
    return n;
}

RTS_UI32 ComEncodeDataFrame(const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI8 *pOut)
{
    const RTS_UI16 crc = CRC16Finish(CRC16Update(CRC16Init(), pData, ulSize));
    RTS_UI32 n = 0;
    pOut[n++] = kEsc;
    pOut[n++] = '<';
    for (RTS_UI32 i = 0; i < ulSize; i++)
        Put(pData[i], pOut, n);
    Put(static_cast<RTS_UI8>(crc >> 8), pOut, n);
    Put(static_cast<RTS_UI8>(crc & 0xFF), pOut, n);
    pOut[n++] = kEsc;
    pOut[n++] = '>';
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
        if (p->iLeftover > 0) {
            b = p->leftover[0];
            p->iLeftover = 0;
        } else {
            RTS_UI32 n = SysComRead(hPort, &b, 1, 0, &r);
            if (r != ERR_OK && r != ERR_TIMEOUT) {
                LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_FAILED, 11,
                       "ReadToReceiveBuffer: SysComRead failed with result <result>%d</result>", static_cast<int>(r));
                return r;
            }
            if (n == 0)
                return ERR_PENDING;
        }
        if (b == kEsc) {
            if (p->bEscape) {
                if (p->iCount >= 0)
                    LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 9, "ReadToReceiveBuffer: Two consecutive #s received");
                Drop(p);
            }
            p->bEscape = 1;
            continue;
        }
        RTS_I32 append = -1;
        if (!p->bEscape) {
            if (p->iCount < 0)
                return ERR_PENDING; /* noise between frames */
            append = b;
        } else {
            p->bEscape = 0;
            switch (b) {
            case '1':
                append = p->iCount >= 0 ? kXon : -1;
                break;
            case '2':
                append = p->iCount >= 0 ? kXoff : -1;
                break;
            case '_':
                append = p->iCount >= 0 ? kEsc : -1;
                break;
            case '<':
            case 'H':
            case 'T':
                p->iCount = 0;
                p->iKind = b == '<' ? COM_FRAME_DATA : b == 'H' ? COM_FRAME_ADDRESS : COM_FRAME_HALF_DUPLEX;
                break;
            case '>':
            case 'h':
            case 't':
                if (p->iCount >= 0)
                    return ERR_OK;
                LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 10,
                       "ReadToReceiveBuffer: End delimiter without start delimiter received");
                break;
            default:
                Drop(p);
                break;
            }
        }
        if (append >= 0) {
            /* A content of 514 bytes (512 datagram bytes and the CRC) is the most a frame holds. */
            if (p->iCount >= BLKDRVCOM_MAX_CONTENT) {
                LogAdd(nullptr, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 8,
                       "ReadToReceiveBuffer: Received block exceeded max. block size");
                Drop(p);
                continue;
            }
            p->data[p->iCount++] = static_cast<RTS_UI8>(append);
        }
    }
}
