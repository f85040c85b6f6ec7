// Level-2 route framing: numbered blocks behind a 44-byte header that carries the target id and the
// route word; no checksum, no block-size adaptation, the last request block is not acknowledged.
#include "YOVADrvFramings.h"
#include "wire/LegacyLinkCodec.h"

#include <string.h>

#include <algorithm>
#include <new>

// Exchanges one request and its reply in blocks of a fixed size, stamping the same target id and
// route word on each outgoing frame. Exchange supplies SendBlock, ReceiveBlock and the control
// frames to the base's RequestPhase and ReplyPhase, then waits for a closing acknowledgement
// numbered 0. Data blocks and control frames share one header layout and are told apart by their
// magic. m_transfer serves sending only; reply data is read directly into the answer.
YOVADrvL2Route::YOVADrvL2Route(RTS_UI64 route, RTS_UI64 targetId)
    : YOVADrvBase(YOVA_DRV_TCPIP_L2_ROUTE), m_route(route), m_targetId(targetId)
{
}

RTS_I64 YOVADrvL2Route::SetBlockSize(RTS_I64 blockSize, RTS_I64 maxLength)
{
    // One default serves both values, so SetBlockSize(200000, 0) ends with 131072 for each.
    // Exchange reads the size anew, so a change takes effect with the next request.
    StoreBlockSize(blockSize, maxLength, kDefaultSize, kDefaultSize);
    return 0;
}

void YOVADrvL2Route::CommThreadBody(TASK_BODY_PARAM *pTask)
{
    SysTaskEnter(pTask->hTask);
    // Sized for the block size at task start; SendBlock enlarges the buffer if a later setting
    // needs more.
    RunWithTransferBuffer(pTask, sizeof(YOVAL2RouteHeader) + static_cast<size_t>(std::max<RTS_I64>(m_blockSize, 0)));
}

// Expects a length of 0 or more; an empty block is sent as a bare header. The header can be
// encoded before the payload is copied, since nothing in it depends on the data.
RTS_I64 YOVADrvL2Route::SendBlock(const RTS_UI8 *pData, RTS_I64 length, RTS_UI16 block, bool bLast, RTS_UI64 targetId, bool bBigEndian)
{
    const size_t total = sizeof(YOVAL2RouteHeader) + static_cast<size_t>(length);
    if (m_transfer.size() < total)
        m_transfer.resize(total);
    YOVAL2RouteHeader h = {};
    h.usMagic = YOVA_ROUTE_MAGIC_BLOCK;
    h.usBlock = block;
    h.ulLength = static_cast<RTS_UI64>(length);
    h.ulTargetId = targetId;
    h.ulRoute = m_route;
    h.ulFlags = YOVA_ROUTE_FLAG_DATA | (bLast ? YOVA_ROUTE_FLAG_LAST : 0u);
    if (yovawire::EncodeRoute(m_transfer.data(), m_transfer.size(), h, bBigEndian) != yovawire::LinkResult::Ok)
        return -1;
    if (length > 0)
        memcpy(m_transfer.data() + sizeof(YOVAL2RouteHeader), pData, static_cast<size_t>(length));
    const RTS_I64 sent = SendRaw(m_transfer.data(), static_cast<RTS_I64>(total));
    // A send that fails or stops inside the header gives a negative count: -1 becomes -45 with the
    // 44-byte header. That never equals the requested length, so the attempt fails.
    return sent - static_cast<RTS_I64>(sizeof(YOVAL2RouteHeader));
}

// The announced length is compared with kMaxAnswer by itself first, so that adding the offset
// cannot wrap around and slip under the limit. A control frame arriving in place of a block gives
// -1, as its magic differs.
RTS_I64 YOVADrvL2Route::ReceiveBlock(std::vector<RTS_UI8> &buffer, RTS_UI64 offset, RTS_UI16 block, bool *pbLast, bool bBigEndian)
{
    constexpr RTS_I64 kHead = sizeof(YOVAL2RouteHeader);
    RTS_UI8 head[kHead];
    if (ReadLoop(head, kHead) < kHead)
        return -1;
    YOVAL2RouteHeader h;
    if (yovawire::DecodeRoute(head, sizeof(head), bBigEndian, &h) != yovawire::LinkResult::Ok || h.usMagic != YOVA_ROUTE_MAGIC_BLOCK)
        return -1;
    /* A peer-announced length is checked before anything is allocated for it. */
    if (h.ulLength > kMaxAnswer || offset + h.ulLength > kMaxAnswer)
        return YOVADrvL2::kTooLarge;
    if (!GrowTo(buffer, offset + h.ulLength))
        return -1;
    // Tested after the limit, so an oversized announcement reports kTooLarge even under a wrong
    // number. The payload is left unread for the Purge in SendControlFrame.
    if (h.usBlock != block)
        return -1;
    const RTS_I64 n = static_cast<RTS_I64>(h.ulLength);
    // Reads in place, as there is no checksum to verify first. After a short read, bytes beyond
    // offset may be partly overwritten, which is harmless as long as the caller advances only on
    // success.
    if (ReadLoop(buffer.data() + offset, n) < n)
        return -1;
    *pbLast = (h.ulFlags & YOVA_ROUTE_FLAG_LAST) != 0;
    return n;
}

bool YOVADrvL2Route::SendControlFrame(RTS_UI64 flags, RTS_UI16 block, bool bBigEndian)
{
    // Waiting before the Purge gives the remains of a rejected block time to arrive and be dropped
    // with it.
    if (flags == YOVA_ROUTE_FLAG_NAK)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 200);
    // Zeroed first, so the length stays 0: a control frame has no payload.
    YOVAL2RouteHeader h = {};
    h.usMagic = YOVA_ROUTE_MAGIC_CONTROL;
    h.usBlock = block;
    h.ulTargetId = m_targetId;
    h.ulRoute = m_route;
    h.ulFlags = flags;
    RTS_UI8 frame[sizeof(YOVAL2RouteHeader)];
    yovawire::EncodeRoute(frame, sizeof(frame), h, bBigEndian);
    Purge();
    return SendRaw(frame, sizeof(frame)) == static_cast<RTS_I64>(sizeof(frame));
}

// The acknowledgement is tested as a bit, so further flags may accompany it, but magic and block
// number must match exactly.
bool YOVADrvL2Route::WaitAck(RTS_UI16 block, bool bBigEndian)
{
    RTS_UI8 frame[sizeof(YOVAL2RouteHeader)];
    if (ReadLoop(frame, sizeof(frame)) < static_cast<RTS_I64>(sizeof(frame)))
        return false;
    YOVAL2RouteHeader h;
    return yovawire::DecodeRoute(frame, sizeof(frame), bBigEndian, &h) == yovawire::LinkResult::Ok &&
           h.usMagic == YOVA_ROUTE_MAGIC_CONTROL && h.usBlock == block && (h.ulFlags & YOVA_ROUTE_FLAG_ACK) != 0;
}

RTS_I64 YOVADrvL2Route::Exchange(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer)
{
    const bool bBe = (entry.flags & YOVA_FLAG_BIG_ENDIAN) != 0;
    RTS_I64 current = m_blockSize;
    // Does nothing on failure or success, which keeps the block size constant through all
    // attempts.
    auto fixed = [](RTS_I64 &) {};
    RTS_I64 r = RequestPhase(
        entry, current,
        [&](const RTS_UI8 *p, RTS_I64 n, RTS_UI16 block, bool bLast) {
            // The last block succeeds once it is sent, because the reply itself follows it. With
            // 131072-byte blocks, a message of 300000 bytes goes out as 131072, 131072 and 37856,
            // and only the first two wait for an acknowledgement.
            return SendBlock(p, n, block, bLast, m_targetId, bBe) == n && (bLast || WaitAck(block, bBe));
        },
        fixed, fixed);
    if (r != 0)
        return r;
    // The final true lets a closing driver abandon the reply between blocks, so shutdown need not
    // wait for a long answer.
    r = ReplyPhase(
        pTask, answer,
        [&](std::vector<RTS_UI8> &buf, RTS_UI64 off, RTS_UI16 block, bool *pbLast) { return ReceiveBlock(buf, off, block, pbLast, bBe); },
        [&](bool bAck, RTS_UI16 block) { SendControlFrame(bAck ? YOVA_ROUTE_FLAG_ACK : YOVA_ROUTE_FLAG_NAK, block, bBe); }, true);
    if (r != 0)
        return r;
    return WaitAck(0, bBe) ? 0 : YOVA_ERR_COMMUNICATION;
}
