// The request and reply phases shared by the level-2 and level-2 route framings.
#include "YOVADrvFramings.h"

#include <algorithm>

// Carries a request out and its answer in, block by block, with the framing supplied as callbacks.
// RequestPhase tries a block up to m_tries times, at least once; since failed and succeeded may
// change the block size, length and last flag are worked out anew for each try. With 600 bytes and
// a size of 256 the blocks are 256, 256 and 88, and an empty message still sends one empty block.
// ReplyPhase then gathers the answer and confirms good blocks.
RTS_I64 YOVADrvBase::RequestPhase(const YOVASendEntry &entry, RTS_I64 &current, const AttemptFn &attempt, const AdaptFn &failed,
                                  const AdaptFn &succeeded)
{
    const bool bSync = (entry.flags & YOVA_FLAG_SYNCHRONOUS) != 0;
    const RTS_I64 size = static_cast<RTS_I64>(entry.message.size());
    RTS_I64 offset = 0;
    RTS_UI16 block = 1;
    do {
        bool bDone = false;
        RTS_I64 length = 0;
        bool bLast = false;
        for (RTS_I64 a = 0; a < std::max<RTS_I64>(m_tries, 1) && !bDone; a++) {
            m_blockSize = current;
            length = std::min(current, size - offset);
            bLast = offset + current >= size;
            if (attempt(entry.message.data() + offset, length, block, bLast))
                bDone = true;
            else
                failed(current);
        }
        if (!bDone)
            return YOVA_ERR_COMMUNICATION;
        // A synchronous caller reads the first entry of its channel, so a progress record would be
        // taken for the reply.
        if (!bSync && !(block == 1 && bLast))
            PostProgress(entry.channel, 0, offset + length, false);
        succeeded(current);
        offset += length;
        block++;
        if (bLast)
            break;
    } while (offset < size);
    return 0;
}

RTS_I64 YOVADrvBase::ReplyPhase(TASK_BODY_PARAM *pTask, std::vector<RTS_UI8> &answer, const ReceiveFn &receive, const ControlFn &control,
                                bool bCheckLeave)
{
    std::vector<RTS_UI8> buffer;
    if (!GrowTo(buffer, static_cast<RTS_UI64>(std::max<RTS_I64>(m_maxLength, 1))))
        return YOVA_ERR_MEMORY;
    RTS_UI16 block = 1;
    RTS_UI64 received = 0;
    RTS_I64 attempts = 0;
    bool bLastAck = true;
    for (;;) {
        if (!GrowTo(buffer, received + static_cast<RTS_UI64>(std::max<RTS_I64>(m_blockSize, 0))))
            return received + static_cast<RTS_UI64>(m_blockSize) > kMaxAnswer ? YOVA_ERR_COMMUNICATION : YOVA_ERR_MEMORY;
        if (bCheckLeave && Leaving(pTask))
            return kAbandoned;
        bool bLast = false;
        const RTS_I64 r = receive(buffer, received, block, &bLast);
        // Asked again because the receive may have blocked while the driver began to close.
        if (bCheckLeave && Leaving(pTask))
            return kAbandoned;
        if (r == YOVADrvL2::kTooLarge)
            return YOVA_ERR_COMMUNICATION;
        if (r >= 0) {
            control(true, block);
            bLastAck = true;
            block++;
            received += static_cast<RTS_UI64>(r);
            attempts = 0;
            if (bLast)
                break;
            continue;
        }
        if (r == -2) {
            /* The peer missed this side's last control frame: repeat it. */
            control(bLastAck, static_cast<RTS_UI16>(block - 1));
        } else {
            control(false, block);
            bLastAck = false;
        }
        // A good block resets the count, so with m_tries at 3 the third failure in a row ends the
        // phase.
        if (++attempts >= m_tries)
            return YOVA_ERR_COMMUNICATION;
    }
    buffer.resize(received);
    // The caller's vector is touched only on success.
    answer = std::move(buffer);
    return 0;
}
