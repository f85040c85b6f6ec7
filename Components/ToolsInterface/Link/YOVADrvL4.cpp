// Level-4 framing: the whole message behind a 10-byte header of magic and length, the answer the
// same way back.
#include "YOVADrvFramings.h"
#include "wire/LegacyLinkCodec.h"

#include <string.h>

#include <new>

// Sends a request and takes its answer as one frame each: a ten-byte header with magic and length,
// then the whole body. Exchange runs these steps in order for one queue entry and reaches the wire
// through SendRaw and ReceiveRaw, which the transport derived from this class supplies. The header
// is coded in the byte order of the entry's flag, in both directions.
YOVADrvL4::YOVADrvL4() : YOVADrvBase(YOVA_DRV_TCPIP_L4) {}

RTS_I64 YOVADrvL4::SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength)
{
    StoreBlockSize(blockSize, maxLength, kDefaultSize, kDefaultSize);
    return 0;
}

void YOVADrvL4::CommThreadBody(TASK_BODY_PARAM *pTask)
{
    SysTaskEnter(pTask->hTask);
    RunCommLoop(pTask);
    EndCommThread(pTask);
}

RTS_I64 YOVADrvL4::Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer)
{
    const bool bBe = (entry.flags & YOVA_FLAG_BIG_ENDIAN) != 0;
    constexpr RTS_I64 kHead = sizeof(YOVAL4Header);
    std::vector<RTS_UI8> frame;
    try {
        frame.resize(kHead + entry.message.size());
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
    yovawire::EncodeL4(frame.data(), frame.size(), entry.message.size(), bBe);
    if (!entry.message.empty())
        memcpy(frame.data() + kHead, entry.message.data(), entry.message.size());
    if (m_tries == 0)
        m_tries = 1;
    const RTS_I64 total = static_cast<RTS_I64>(frame.size());
    bool bSent = false;
    for (RTS_I64 a = 0; a < m_tries && !bSent; a++) {
        if (a > 0)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
        // A try counts only when the transport takes the whole frame; the 10 ms pause comes only
        // before a repeat.
        bSent = SendRaw(frame.data(), total) == total;
    }
    if (!bSent)
        return YOVA_ERR_COMMUNICATION;

    RTS_UI8 head[kHead];
    RTS_I64 got = 0;
    // The header may come in pieces: after 4 of its 10 bytes the next call asks for 6. Each call
    // uses up one try, whether or not it brought bytes.
    for (RTS_I64 a = 0; a < m_tries && got < kHead; a++) {
        if (Leaving(pTask))
            return kAbandoned;
        const RTS_I64 r = ReceiveRaw(head + got, kHead - got);
        if (r > 0)
            got += r;
    }
    if (got < kHead)
        return YOVA_ERR_COMMUNICATION;
    YOVAL4Header h;
    if (yovawire::DecodeL4(head, sizeof(head), bBe, &h) != yovawire::LinkResult::Ok || h.usMagic != m_magic)
        return YOVA_ERR_COMMUNICATION;
    /* The peer's length is checked before anything is allocated for it. */
    if ((m_maxLength > 0 && h.ulLength > static_cast<RTS_UI64>(m_maxLength)) || h.ulLength > kMaxAnswer)
        return YOVA_ERR_COMMUNICATION;
    try {
        answer.resize(h.ulLength);
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
    const RTS_I64 n = static_cast<RTS_I64>(h.ulLength);
    // A body shorter than the header announced fails the whole exchange.
    return ReadLoop(answer.data(), n) < n ? YOVA_ERR_COMMUNICATION : 0;
}
