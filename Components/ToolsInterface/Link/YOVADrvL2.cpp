// Level-2 framing: checksummed numbered blocks, each acknowledged by a control frame, with a block
// size that shrinks on a bad line and grows back on a good one.
#include "YOVADrvFramings.h"
#include "wire/LegacyLinkCodec.h"

#include <string.h>

#include <algorithm>
#include <new>

// Carries one queued request at a time over a line where either side may have to repeat a block.
// Exchange hands its block functions to the base's RequestPhase and ReplyPhase, and control frames
// numbered 0 mark the turn from request to reply and the end of the reply. Outgoing blocks and
// incoming blocks are both assembled in m_transfer, so a block must be finished with before the
// next one is sent or read. CommThreadBody fixes the size limits before the loop starts, and
// Failed and Succeeded then move the working size between them.
YOVADrvL2::YOVADrvL2(RTS_UI64 driverType) : YOVADrvBase(driverType)
{
    if (driverType == YOVA_DRV_TCPIP_L2) {
        m_blockSize = kDefaultBlockSize;
        m_maxLength = kDefaultMaxLength;
    }
    m_minBlock = m_blockSize;
    m_maxBlock = m_blockSize;
}

RTS_I64 YOVADrvL2::SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength)
{
    // A block size above the maximum is lowered: SetBlockSize(8000, 0) stores 5000 for both.
    // m_minBlock and m_maxBlock are not touched here; they follow when CommThreadBody normalises
    // them.
    StoreBlockSize(blockSize, maxLength, kDefaultBlockSize, kDefaultMaxLength);
    return 0;
}

// Widens the limits around the configured size. From 128/128, a block size of 64 gives 64/128 and
// one of 512 gives 128/512. A size below kSmallestBlock becomes the minimum itself, so 16 gives
// 16/128.
void YOVADrvL2::NormaliseBlockLimits()
{
    if (m_blockSize < m_minBlock || m_blockSize < kSmallestBlock)
        m_minBlock = m_blockSize;
    else if (m_minBlock < kSmallestBlock)
        m_minBlock = kSmallestBlock;
    if (m_maxBlock < m_blockSize)
        m_maxBlock = m_blockSize;
    // Callers may change m_blockSize between the reads above, so the order of the two limits is
    // enforced once more at the end.
    if (m_minBlock > m_maxBlock)
        m_minBlock = m_maxBlock;
}

void YOVADrvL2::CommThreadBody(TASK_BODY_PARAM *pTask)
{
    SysTaskEnter(pTask->hTask);
    NormaliseBlockLimits();
    // Needs the normalised m_maxBlock, the largest size Succeeded can grow to. A negative limit
    // counts as 0, since the cast would turn it into a huge size.
    RunWithTransferBuffer(pTask, sizeof(YOVAL2BlockHeader) + static_cast<size_t>(std::max<RTS_I64>(m_maxBlock, 0)));
}

RTS_I64 YOVADrvL2::SendBlock(RTS_I64, const RTS_UI8 *pData, RTS_I64 length, RTS_UI16 block, bool bLast, bool bBigEndian)
{
    const size_t total = sizeof(YOVAL2BlockHeader) + static_cast<size_t>(length);
    // The length travels as 16 bits, so a longer block is refused rather than cut. This return
    // also comes before total is used, which a negative length would have wrapped.
    if (length < 0 || length > 0xFFFF)
        return -1;
    if (m_transfer.size() < total)
        m_transfer.resize(total);
    // The payload must be in place before encoding: the encoder gets no separate data pointer,
    // just this buffer and the length.
    if (length > 0)
        memcpy(m_transfer.data() + sizeof(YOVAL2BlockHeader), pData, static_cast<size_t>(length));
    if (yovawire::EncodeL2Block(m_transfer.data(), m_transfer.size(), static_cast<RTS_UI16>(length), block, bLast, bBigEndian) !=
        yovawire::LinkResult::Ok)
        return -1;
    Purge();
    const RTS_I64 sent = SendRaw(m_transfer.data(), static_cast<RTS_I64>(total));
    if (sent < static_cast<RTS_I64>(sizeof(YOVAL2BlockHeader)))
        return -1;
    // Counts payload bytes only. If 100 of 128 get out, the result 100 differs from the requested
    // length and Exchange treats the attempt as failed.
    return sent - static_cast<RTS_I64>(sizeof(YOVAL2BlockHeader));
}

RTS_I64 YOVADrvL2::ReceiveBlock(RTS_I64, std::vector<RTS_UI8> &buffer, RTS_UI64 offset, RTS_UI16 block, bool *pbLast, bool bBigEndian)
{
    constexpr RTS_I64 kHead = sizeof(YOVAL2BlockHeader);
    if (m_transfer.size() < static_cast<size_t>(kHead))
        m_transfer.resize(kHead);
    const RTS_I64 got = ReadLoop(m_transfer.data(), kHead);
    if (got < kHead) {
        /* A short answer may be the peer's negative acknowledgement. */
        YOVAL2ControlFrame f;
        const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
        return yovawire::DecodeL2Control(m_transfer.data(), n, bBigEndian, &f) == yovawire::LinkResult::Ok && f.usType == YOVA_L2_NAK
                   ? -2
                   : -1;
    }
    YOVAL2BlockHeader h;
    // A wrong block number is rejected with its payload still unread; SendControlFrame purges the
    // input before it answers.
    if (yovawire::DecodeL2Block(m_transfer.data(), kHead, bBigEndian, &h) != yovawire::LinkResult::Ok || h.usBlock != block)
        return -1;
    if (offset + h.usLength > kMaxAnswer)
        return kTooLarge;
    try {
        if (m_transfer.size() < static_cast<size_t>(kHead + h.usLength))
            m_transfer.resize(kHead + h.usLength);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (!GrowTo(buffer, offset + h.usLength))
        return -1;
    // Read behind the header instead of straight into the answer, because the integrity check
    // below needs header and data in one piece.
    if (ReadLoop(m_transfer.data() + kHead, h.usLength) < h.usLength)
        return -1;
    /* An empty block brings nothing (and the answer buffer may not exist yet). */
    if (h.usLength > 0)
        memcpy(buffer.data() + offset, m_transfer.data() + kHead, h.usLength);
    *pbLast = h.byLast != 0;
    // The check comes last, when the answer bytes and *pbLast are already written. Both count only
    // if the result is not negative.
    return yovawire::L2BlockIntact(m_transfer.data(), static_cast<size_t>(kHead + h.usLength), h) ? h.usLength : -1;
}

bool YOVADrvL2::SendControlFrame(RTS_I64, RTS_UI16 type, RTS_UI16 block, bool bBigEndian)
{
    // The pause lets the rest of a bad block arrive, so that the Purge below comes after it and
    // the peer's repeat starts on an empty input.
    if (type == YOVA_L2_NAK)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 200);
    RTS_UI8 frame[sizeof(YOVAL2ControlFrame)];
    yovawire::EncodeL2Control(frame, sizeof(frame), type, block, bBigEndian);
    Purge();
    return SendRaw(frame, sizeof(frame)) == static_cast<RTS_I64>(sizeof(frame));
}

// Silence, a damaged frame, a negative acknowledgement and an acknowledgement of another block all
// give false, so the request phase handles them alike as a failed attempt.
bool YOVADrvL2::WaitAck(RTS_I64, RTS_UI16 block, bool bBigEndian)
{
    RTS_UI8 frame[sizeof(YOVAL2ControlFrame)];
    if (ReadLoop(frame, sizeof(frame)) < static_cast<RTS_I64>(sizeof(frame)))
        return false;
    YOVAL2ControlFrame f;
    return yovawire::DecodeL2Control(frame, sizeof(frame), bBigEndian, &f) == yovawire::LinkResult::Ok && f.usBlock == block &&
           f.usType == YOVA_L2_ACK;
}

// Each failure adds 6 and each success takes 1 away, so isolated errors fade. Four failures in a
// row score 6, 12, 18, 24; the fourth passes 20, halves the size (128 to 64 with a minimum of 32)
// and restarts the score.
void YOVADrvL2::Failed(RTS_I64 &current)
{
    m_successCount = 0;
    m_errorScore = static_cast<RTS_UI16>(m_errorScore + 6);
    if (m_errorScore > 20) {
        m_errorScore = 0;
        current = std::max(current / 2, m_minBlock);
    }
}

// Growth takes ten successes without a failure between them, as Failed clears the count. It adds
// m_minBlock instead of doubling: with limits 32/128, 64 becomes 96 and ten blocks later 128.
void YOVADrvL2::Succeeded(RTS_I64 &current)
{
    if (m_errorScore > 0)
        m_errorScore--;
    if (++m_successCount > 9) {
        current = std::min(current + m_minBlock, m_maxBlock);
        m_successCount = 0;
    }
}

RTS_I64 YOVADrvL2::Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer)
{
    const bool bBe = (entry.flags & YOVA_FLAG_BIG_ENDIAN) != 0;
    const RTS_I64 ch = entry.channel;
    // The adapted size is local and starts from the configured one in each exchange, while
    // m_errorScore and m_successCount carry over.
    RTS_I64 current = m_blockSize;
    RTS_I64 r = RequestPhase(
        entry, current,
        [&](const RTS_UI8 *p, RTS_I64 n, RTS_UI16 block, bool bLast) {
            return SendBlock(ch, p, n, block, bLast, bBe) == n && WaitAck(ch, block, bBe);
        },
        [&](RTS_I64 &c) { Failed(c); }, [&](RTS_I64 &c) { Succeeded(c); });
    if (r != 0)
        return r;
    // Tells the peer that the request is complete and the line is free for its reply.
    SendControlFrame(ch, YOVA_L2_ACK, 0, bBe);
    r = ReplyPhase(
        pTask, answer,
        [&](std::vector<RTS_UI8> &buf, RTS_UI64 off, RTS_UI16 block, bool *pbLast) {
            return ReceiveBlock(ch, buf, off, block, pbLast, bBe);
        },
        [&](bool bAck, RTS_UI16 block) { SendControlFrame(ch, bAck ? YOVA_L2_ACK : YOVA_L2_NAK, block, bBe); }, false);
    if (r != 0)
        return r;
    // A complete answer still counts as a communication error until the peer confirms the end with
    // block 0.
    return WaitAck(ch, 0, bBe) ? 0 : YOVA_ERR_COMMUNICATION;
}
