// The SDO transfer machine: common start, time-out, download (expedited, segmented, block), upload
// (expedited, segmented, block), abort and finish, one call advancing a transfer as far as it can.
#include "SdoInternal.h"
#include "CmpChecksum.h"
#include "CmpTiqCanL2.h"
#include "CmpTiqTick.h"
#include "CmpTiqTickUtil.h"
#include "wire/SdoFrames.h"

#include <string.h>

namespace sdo {
// No limit applies until the component hook has read the setting.
std::atomic<RTS_UI32> g_ulMaxSegmentsPerCycle{0};
}

namespace {

using sdo::Dir;

constexpr RTS_UI8 kRequestPriority = 2;

bool IsFinal(RTS_UI16 s)
{
    // States 93 to 99 record why a transfer failed. SDO_STATE_ABORT is not final, because the
    // abort frame has still to be sent.
    return s == SDO_STATE_DONE || s == SDO_STATE_TIMEOUT || (s >= 93 && s <= 99);
}

/* What a call on an ended transfer answers. */
RTS_UI16 FinalResult(RTS_UI16 s)
{
    // Lets a caller go on passing an ended record without touching the bus. An aborted transfer
    // ends in SDO_STATE_DONE, so its error is returned once and later calls answer SDO_OK;
    // ulAbortCode keeps the reason.
    switch (s) {
    case SDO_STATE_TIMEOUT: return SDO_ERR_TIMEOUT;
    case 93: case 96: case 98: return SDO_ERR_RECEIVER;
    case 94: return SDO_ERR_BUFFER;
    case 95: case 97: return SDO_ERR_WRITE;
    case 99: return SDO_ERR_PARAMETER;
    default: return SDO_OK;
    }
}

RTS_UI16 Finish(SDOTransfer *t, RTS_UI16 usResult, RTS_UI16 usState)
{
    // The receiver belongs to the transfer and is released here, so each way out of a running
    // transfer has to pass through this method. Clearing the handle keeps a second call from
    // deleting it twice.
    if (t->hReceiver != nullptr)
        CL2_DeleteReceiver(t->hReceiver);
    t->hReceiver = nullptr;
    t->byTimerArmed = 0;
    t->usState = usState;
    return usResult;
}

void Arm(SDOTransfer *t)
{
    // The time-out counts from the last request written. The evaluating methods disarm the timer
    // once they take up a response.
    t->byTimerArmed = 1;
    t->ullLastActivity = TICKS_GetTick(0);
}

/* Writes one request frame; false when it could not be written (the frame is freed). */
bool Send(SDOTransfer *t, const SdoFrame &f)
{
    RTS_I16 r = 0;
    CL2Message *m = CL2_CreateMessage(t->hCan, static_cast<RTS_UI32>(t->iRequestId), SDO_FRAME_LEN, 0, 0, &r);
    if (m == nullptr)
        return false;
    f.Encode(CL2_GetMessageDataPointer(m, nullptr));
    if (CL2_Write(t->hCan, m, kRequestPriority, 0) != CL2_OK) {
        CL2_FreeMessage(m);
        return false;
    }
    // Armed only after a successful write, so a failed one leaves the timer as it was.
    Arm(t);
    return true;
}

/* Switches the transfer to the abort state with the client's code. */
void StartAbort(SDOTransfer *t, RTS_UI32 ulCode)
{
    t->ulAbortCode = ulCode;
    t->usStepFlags |= SDO_STEP_ABORT;
    // Nothing is sent here. Run sees the state on its next pass within the same call and lets
    // Abort send the frame.
    t->usState = SDO_STATE_ABORT;
}

/* Sends the abort frame and ends the transfer. */
RTS_UI16 Abort(SDOTransfer *t, Dir dir)
{
    t->iRequestId = static_cast<RTS_I32>(SDO_REQUEST_ID_BASE + t->byNodeId);
    // A caller can abort by setting SDO_STATE_ABORT itself; without a code of its own the general
    // one is sent.
    if (t->ulAbortCode == 0)
        t->ulAbortCode = SDO_ABORT_GENERAL;
    SdoFrame f(SDO_CS_ABORT, t->usIndex, t->bySubIndex);
    f.SetValue(t->ulAbortCode);
    // The result is ignored on purpose of ending: the transfer finishes whether or not the server
    // could be told. A local write has no handle and sends nothing.
    if (t->hCan != nullptr)
        Send(t, f);
    // Only an upload turns three of the codes into results of their own. In the other cases the
    // call answers SDO_OK, and the caller has to look at ulAbortCode.
    RTS_UI16 result = SDO_OK;
    if (dir == Dir::kRead) {
        if (t->ulAbortCode == SDO_ABORT_SEQUENCE)
            result = SDO_ERR_SEQUENCE;
        else if (t->ulAbortCode == SDO_ABORT_BLOCK_SIZE)
            result = SDO_ERR_BLOCKSIZE;
        else if (t->ulAbortCode == SDO_ABORT_CRC)
            result = SDO_ERR_CRC;
    }
    return Finish(t, result, SDO_STATE_DONE);
}

// Cutting the difference to 32 bits keeps it right when the low half of the tick count wraps: now
// 5 and then 0xFFFFFFFB gives 10.
RTS_UI32 Modular(RTS_UI64 now, RTS_UI64 then) { return static_cast<RTS_UI32>(now - then); }

bool TimedOut(const SDOTransfer *t)
{
    return t->byTimerArmed && Modular(TICKS_GetTick(0), t->ullLastActivity) > t->ullTimeoutTicks;
}

/* ---------------- download ---------------- */

/* Writes the next segment of a segmented download; false when it could not be written. */
bool SendSegment(SDOTransfer *t)
{
    const RTS_UI32 remaining = t->ulDataLength - t->ulBytesDone;
    const RTS_UI32 n = remaining < 7 ? remaining : 7;
    const bool bLast = remaining <= 7;
    const bool bToggle = (t->usStepFlags & SDO_STEP_TOGGLE) != 0;
    // The command byte carries the toggle, the number of unused bytes and the last mark. For 10
    // bytes the first segment has 7 bytes and command 0; the second has 3 bytes and SDO_TOGGLE |
    // (4 << 1) | 1. A write of nothing sends one segment with 0x0F.
    const SdoFrame f = SdoFrame::Segment(
        static_cast<RTS_UI8>((bToggle ? SDO_TOGGLE : 0) | ((7 - n) << 1) | (bLast ? 1 : 0)), t->pData + t->ulBytesDone, n);
    if (!Send(t, f))
        return false;
    // Progress is booked only after the frame was written, so ulBytesDone counts bytes handed to
    // the CAN layer.
    t->ulBytesDone += n;
    if (bLast)
        t->usStepFlags |= SDO_STEP_LAST_SEGMENT;
    return true;
}

/* Bytes in the last segment of a block download. */
RTS_UI32 LastSegmentBytes(RTS_UI32 ulLength) { return ulLength == 0 ? 0 : ((ulLength - 1) % 7) + 1; }

/* Sends block-download segments until the sub-block ends or the per-call limit is reached. */
RTS_UI16 SendBlockSegments(SDOTransfer *t)
{
    // Read once, so a changed setting does not affect a call in progress.
    const RTS_UI32 limit = sdo::g_ulMaxSegmentsPerCycle.load();
    RTS_UI32 sent = 0;
    for (;;) {
        // The state stays SDO_STATE_BLOCK, which tells Run to return and the next call to resume
        // with the following sequence number.
        if (limit != 0 && sent >= limit)
            return SDO_OK; /* the next call continues */
        const RTS_UI32 remaining = t->ulDataLength - t->ulBytesDone;
        const RTS_UI32 n = remaining < 7 ? remaining : 7;
        const bool bLast = remaining <= 7;
        const RTS_UI32 seq = t->ulCounter + 1;
        const SdoFrame f =
            SdoFrame::Segment(static_cast<RTS_UI8>(seq | (bLast ? SDO_BLOCK_LAST : 0)), t->pData + t->ulBytesDone, n);
        if (!Send(t, f))
            return Finish(t, SDO_ERR_WRITE, 95);
        sent++;
        t->ulBytesDone += n;
        t->ulCounter = seq;
        if (bLast)
            t->usStepFlags |= SDO_STEP_LAST_SEGMENT;
        // With a granted size of 4 and 40 bytes, segments 1 to 4 carry 28 bytes and then an
        // acknowledgement is awaited. The next sub-block starts at 1 again: 7 bytes, then 5 bytes
        // with the last mark.
        if (bLast || seq >= t->byBlockValue) {
            t->usState = SDO_STATE_WAIT;
            return SDO_OK;
        }
    }
}

RTS_UI16 StartWrite(SDOTransfer *t, RTS_UI16 usEvent)
{
    RTS_UI16 mode = t->usMode;
    if (mode != SDO_MODE_EXPEDITED && mode != SDO_MODE_SEGMENTED && mode != SDO_MODE_BLOCK)
        /* An expedited frame carries 1..4 bytes; a write of nothing goes as one empty segment. */
        mode = t->ulDataLength >= 1 && t->ulDataLength <= 4 ? SDO_MODE_EXPEDITED : SDO_MODE_SEGMENTED;
    // Applies when the caller asks for expedited explicitly. It also keeps 4 - ulDataLength below
    // from wrapping.
    if (mode == SDO_MODE_EXPEDITED && (t->ulDataLength == 0 || t->ulDataLength > 4))
        return Finish(t, SDO_ERR_PARAMETER, 99);
    RTS_I16 r = 0;
    // The receiver must exist before the request goes out, or a quick response could be missed.
    t->hReceiver = CL2_CreateSingleIdReceiver(t->hCan, static_cast<RTS_UI32>(t->iResponseId), 0, 0, 0, 1, usEvent, 0, &r);
    if (t->hReceiver == nullptr)
        return Finish(t, SDO_ERR_RECEIVER, 98);
    SdoFrame f;
    if (mode == SDO_MODE_EXPEDITED) {
        // Bits 2 and 3 hold the number of unused data bytes: 3 bytes of data give (4 - 3) << 2 =
        // 4.
        f = SdoFrame::Expedited(static_cast<RTS_UI8>(SDO_CCS_DOWNLOAD_EXPEDITED | ((4 - t->ulDataLength) << 2)),
                                t->usIndex, t->bySubIndex, t->pData, t->ulDataLength);
        t->usStepFlags = SDO_STEP_EXPEDITED;
    } else {
        f = SdoFrame(mode == SDO_MODE_BLOCK ? SDO_CCS_BLOCK_DOWNLOAD : SDO_CCS_DOWNLOAD_SEGMENTED, t->usIndex,
                     t->bySubIndex);
        f.SetValue(t->ulDataLength);
        // The step flags decide which response EvaluateWrite accepts next. Assigning them, rather
        // than adding, also removes flags of an earlier run.
        t->usStepFlags = mode == SDO_MODE_BLOCK ? SDO_STEP_BLOCK_INITIATE : SDO_STEP_SEG_INITIATE;
    }
    if (!Send(t, f))
        return Finish(t, SDO_ERR_WRITE, 97);
    t->usState = SDO_STATE_WAIT;
    return SDO_OK;
}

/* Evaluates one response of a download; the state says what comes next. */
RTS_UI16 EvaluateWrite(SDOTransfer *t, const SdoFrame &f)
{
    const RTS_UI8 c = f.Command();
    RTS_UI16 &flags = t->usStepFlags;
    // The usual next state; the branches below replace it when a sub-block, an abort or the end
    // follows.
    t->usState = SDO_STATE_WAIT;
    if ((c & 0xE0) == 0x60 && (flags & (SDO_STEP_EXPEDITED | SDO_STEP_SEG_INITIATE))) {
        // A response for another object is ignored and the timer keeps running, so it cannot
        // prolong the wait.
        if (!f.Names(t->usIndex, t->bySubIndex))
            return SDO_OK;
        t->byTimerArmed = 0;
        if (flags & SDO_STEP_EXPEDITED) {
            t->ulBytesDone = t->ulDataLength;
            return Finish(t, SDO_OK, SDO_STATE_DONE);
        }
        // The plain assignment clears the toggle flag, so the first segment goes out with toggle
        // 0.
        flags = SDO_STEP_SEGMENTS;
        return SendSegment(t) ? SDO_OK : Finish(t, SDO_ERR_WRITE, 95);
    }
    if ((c & 0xE0) == 0x20 && (flags & SDO_STEP_SEGMENTS)) {
        t->byTimerArmed = 0;
        // The response must repeat the toggle of the segment just sent. The flag is therefore
        // flipped only after this check, before the next segment.
        if (((c & SDO_TOGGLE) != 0) != ((flags & SDO_STEP_TOGGLE) != 0)) {
            StartAbort(t, SDO_ABORT_TOGGLE);
            return SDO_OK;
        }
        if ((flags & SDO_STEP_LAST_SEGMENT) || t->ulBytesDone >= t->ulDataLength)
            return Finish(t, SDO_OK, SDO_STATE_DONE);
        flags ^= SDO_STEP_TOGGLE;
        return SendSegment(t) ? SDO_OK : Finish(t, SDO_ERR_WRITE, 95);
    }
    if ((c & 0xE0) == 0xA0) {
        // The low two bits tell the block responses apart: 0 answers the initiate, 2 acknowledges
        // a sub-block and 1 confirms the end.
        if ((c & 3) == 0 && (flags & SDO_STEP_BLOCK_INITIATE)) {
            if (!f.Names(t->usIndex, t->bySubIndex))
                return SDO_OK;
            t->byTimerArmed = 0;
            // A size of 0 would allow no segment, and one above SDO_BLOCK_MAX_SEQ would not fit
            // the sequence numbers.
            if (f.InitiateBlockSize() == 0 || f.InitiateBlockSize() > SDO_BLOCK_MAX_SEQ) {
                StartAbort(t, SDO_ABORT_BLOCK_SIZE);
                return SDO_OK;
            }
            // Bit 2 says that the server checks a CRC; it is remembered until the end frame is
            // built.
            flags = static_cast<RTS_UI16>(SDO_STEP_BLOCK_SEGMENTS | ((c & 4) ? SDO_STEP_SERVER_CRC : 0));
            t->byBlockValue = f.InitiateBlockSize();
            t->ulCounter = 0;
            t->usState = SDO_STATE_BLOCK;
            return SDO_OK;
        }
        if ((c & 3) == 2 && (flags & SDO_STEP_BLOCK_SEGMENTS) && !(flags & SDO_STEP_BLOCK_END)) {
            t->byTimerArmed = 0;
            // The server must confirm the last sequence number sent. A partial acknowledgement
            // aborts the transfer, as there is no resending of segments.
            if (f.AckSequence() != t->ulCounter) {
                StartAbort(t, SDO_ABORT_SEQUENCE);
                return SDO_OK;
            }
            if (f.AckBlockSize() == 0 || f.AckBlockSize() > SDO_BLOCK_MAX_SEQ) {
                StartAbort(t, SDO_ABORT_BLOCK_SIZE);
                return SDO_OK;
            }
            // The server may grant a different size for each sub-block.
            t->byBlockValue = f.AckBlockSize();
            if (!(flags & SDO_STEP_LAST_SEGMENT)) {
                t->ulCounter = 0;
                t->usState = SDO_STATE_BLOCK;
                return SDO_OK;
            }
            // The end frame names the unused bytes of the last segment. For 10 bytes that segment
            // held ((10 - 1) % 7) + 1 = 3, so the field is (7 - 3) << 2 = 0x10. For 14 bytes it
            // held 7, and the field is 0.
            const SdoFrame end = SdoFrame::BlockEnd(
                static_cast<RTS_UI8>(SDO_CCS_BLOCK_DOWNLOAD_END | ((7 - LastSegmentBytes(t->ulDataLength)) << 2)),
                (flags & SDO_STEP_SERVER_CRC) ? SdoBlockCrc(t->byCrcVariant, t->pData, t->ulDataLength) : 0);
            flags |= SDO_STEP_BLOCK_END;
            return Send(t, end) ? SDO_OK : Finish(t, SDO_ERR_WRITE, 95);
        }
        if ((c & 3) == 1 && (flags & SDO_STEP_BLOCK_END))
            return Finish(t, SDO_OK, SDO_STATE_DONE);
    }
    // Reached by a response that does not fit the current step, such as a segment confirmation
    // during a block download.
    t->byTimerArmed = 0;
    StartAbort(t, SDO_ABORT_COMMAND);
    return SDO_OK;
}

/* ---------------- upload ---------------- */

bool SendRead(SDOTransfer *t, const SdoFrame &f, RTS_UI16 *pResult)
{
    // The result is written only on failure, so callers return it only when the answer is false.
    if (Send(t, f))
        return true;
    *pResult = Finish(t, SDO_ERR_RECEIVER, 93);
    return false;
}

RTS_UI16 StartRead(SDOTransfer *t, RTS_UI16 usEvent)
{
    const bool bBlock = t->abyReadMode[0] != 0;
    RTS_I16 r = 0;
    // The sixth-from-last choice between 0 and 1 follows the same field from which TakeResponses
    // decides whether to read several messages, so the two must stay in step.
    t->hReceiver = CL2_CreateSingleIdReceiver(t->hCan, static_cast<RTS_UI32>(t->iResponseId), 0, 0, 0, bBlock ? 0 : 1,
                                              usEvent, 0, &r);
    if (t->hReceiver == nullptr)
        return Finish(t, SDO_ERR_RECEIVER, 98);
    const SdoFrame f = bBlock ? SdoFrame::BlockUploadInitiate(SDO_CCS_BLOCK_UPLOAD, t->usIndex, t->bySubIndex,
                                                              SDO_BLOCK_MAX_SEQ, t->abyReadMode[1])
                              : SdoFrame(SDO_CCS_UPLOAD, t->usIndex, t->bySubIndex);
    t->usStepFlags = bBlock ? SDO_STEP_BLOCK_INITIATE : SDO_STEP_SEG_INITIATE;
    t->ulCounter = 0;
    t->byBlockValue = 0;
    if (!Send(t, f))
        return Finish(t, SDO_ERR_WRITE, 97);
    t->usState = SDO_STATE_WAIT;
    return SDO_OK;
}

/* Appends up to n received bytes (never more than are still expected or fit the buffer). */
void Append(SDOTransfer *t, const RTS_UI8 *p, RTS_UI32 n)
{
    // Bytes done plus bytes expected equal the announced size, which was checked against the
    // buffer, so this cap keeps the copy inside it. It also trims the padding of a last block
    // segment: with 3 bytes expected, 3 of the 7 are copied.
    if (n > t->ulCounter)
        n = t->ulCounter;
    memcpy(t->pData + t->ulBytesDone, p, n);
    t->ulBytesDone += n;
    t->ulCounter -= n;
}

/* The size an upload initiate response announces: it must be indicated (else the command is
   refused) and fit the buffer (else 10412); false with the call's result when it is not taken. */
bool AcceptUploadSize(SDOTransfer *t, const SdoFrame &f, bool bIndicated, RTS_UI32 ulBufferSize, RTS_UI16 *pResult)
{
    *pResult = SDO_OK;
    if (!bIndicated) {
        StartAbort(t, SDO_ABORT_COMMAND);
        return false;
    }
    if (f.Value() > ulBufferSize) {
        *pResult = Finish(t, SDO_ERR_BUFFER, 94);
        return false;
    }
    t->ulCounter = f.Value();
    t->ulBytesDone = 0;
    // From here on the field counts received bytes and no longer tells the buffer size; later
    // steps rely on ulCounter instead.
    t->ulDataLength = 0;
    return true;
}

RTS_UI16 EvaluateRead(SDOTransfer *t, const SdoFrame &f, RTS_UI32 ulBufferSize)
{
    const RTS_UI8 c = f.Command();
    RTS_UI16 &flags = t->usStepFlags;
    RTS_UI16 result = SDO_OK;
    t->usState = (flags & SDO_STEP_BLOCK_SEGMENTS) ? SDO_STATE_BLOCK : SDO_STATE_WAIT;
    // Tested before the other commands, because in this phase the first byte is a sequence number
    // and can look like any of them.
    if (flags & SDO_STEP_BLOCK_SEGMENTS) {
        if (flags & SDO_STEP_LAST_SEGMENT) {
            /* Only the end of the block upload may follow. */
            if ((c & 0xE3) != 0xC1)
                return SDO_OK;
            t->byTimerArmed = 0;
            // The CRC covers all received bytes, so it can be checked only now, and only if the
            // server announced one. A mismatch aborts before the end is confirmed.
            if ((flags & SDO_STEP_SERVER_CRC) &&
                f.Crc() != SdoBlockCrc(t->byCrcVariant, t->pData, t->ulBytesDone)) {
                StartAbort(t, SDO_ABORT_CRC);
                return SDO_OK;
            }
            if (!SendRead(t, SdoFrame(SDO_CCS_BLOCK_UPLOAD_END, 0, 0), &result))
                return result;
            t->ulDataLength = t->ulBytesDone;
            return Finish(t, SDO_OK, SDO_STATE_DONE);
        }
        t->byTimerArmed = 0;
        const RTS_UI32 seq = c & 0x7F;
        const bool bLast = (c & SDO_BLOCK_LAST) != 0;
        // Segments must arrive without a gap. After an acknowledgement byBlockValue is 0, so the
        // next one expected is 1.
        if (seq != static_cast<RTS_UI32>(t->byBlockValue) + 1) {
            StartAbort(t, SDO_ABORT_SEQUENCE);
            return SDO_OK;
        }
        // The last mark has to agree with the bytes still expected: it is wrong with 10 left and
        // required with 3 left.
        if (bLast != (t->ulCounter <= 7)) {
            StartAbort(t, SDO_ABORT_BLOCK_SIZE);
            return SDO_OK;
        }
        Append(t, f.SegmentData(), SDO_SEGMENT_DATA);
        t->ulDataLength = t->ulBytesDone;
        t->byBlockValue = static_cast<RTS_UI8>(seq);
        // The sub-block ends at the size this client asked for or with the last segment, and each
        // end must be acknowledged before the server goes on.
        if (seq == SDO_BLOCK_MAX_SEQ || bLast) {
            const SdoFrame ack = SdoFrame::BlockAck(SDO_CCS_BLOCK_UPLOAD_ACK, static_cast<RTS_UI8>(seq), SDO_BLOCK_MAX_SEQ);
            if (!SendRead(t, ack, &result))
                return result;
            t->byBlockValue = 0;
            if (bLast)
                flags |= SDO_STEP_LAST_SEGMENT;
        }
        return SDO_OK;
    }
    if ((c & 0xE0) == 0x40 && (flags & (SDO_STEP_SEG_INITIATE | SDO_STEP_BLOCK_INITIATE))) {
        if (!f.Names(t->usIndex, t->bySubIndex))
            return SDO_OK;
        t->byTimerArmed = 0;
        if (c & 2) {
            // With the size indicated, bits 2 and 3 count the unused bytes: command 0x4B gives 4 -
            // 2 = 2. Without it, 4 bytes are taken, or fewer if the buffer is smaller.
            const RTS_UI32 n = (c & 1) ? 4 - ((c >> 2) & 3) : (ulBufferSize < 4 ? ulBufferSize : 4);
            if (n > ulBufferSize)
                return Finish(t, SDO_ERR_BUFFER, 95);
            // The whole buffer is cleared, so bytes behind a short value read as 0.
            memset(t->pData, 0, ulBufferSize);
            memcpy(t->pData, f.ExpeditedData(), n);
            t->ulDataLength = n;
            t->ulBytesDone = n;
            return Finish(t, SDO_OK, SDO_STATE_DONE);
        }
        if (!AcceptUploadSize(t, f, (c & 1) != 0, ulBufferSize, &result))
            return result;
        flags = SDO_STEP_SEGMENTS;
        SdoFrame req(SDO_CCS_UPLOAD_SEGMENT, 0, 0);
        return SendRead(t, req, &result) ? SDO_OK : result;
    }
    if ((c & 0xE0) == 0x00 && (flags & SDO_STEP_SEGMENTS)) {
        t->byTimerArmed = 0;
        if (((c & SDO_TOGGLE) != 0) != ((flags & SDO_STEP_TOGGLE) != 0)) {
            StartAbort(t, SDO_ABORT_TOGGLE);
            return SDO_OK;
        }
        // With 6 or fewer bytes expected, that number decides; otherwise the count comes from the
        // unused-byte field of the command, and Append still caps it.
        const RTS_UI32 n = t->ulCounter <= 6 ? t->ulCounter : 7 - ((c >> 1) & 7);
        Append(t, f.SegmentData(), n);
        t->ulDataLength = t->ulBytesDone;
        // The server's last mark ends the upload, and ulDataLength then tells how many bytes
        // arrived.
        if (c & 1)
            return Finish(t, SDO_OK, SDO_STATE_DONE);
        flags ^= SDO_STEP_TOGGLE;
        SdoFrame req(static_cast<RTS_UI8>(SDO_CCS_UPLOAD_SEGMENT | ((flags & SDO_STEP_TOGGLE) ? SDO_TOGGLE : 0)), 0, 0);
        return SendRead(t, req, &result) ? SDO_OK : result;
    }
    // The mask leaves out bits 1 and 2, which carry the size indication and the server's CRC
    // support.
    if ((c & 0xE1) == 0xC0 && (flags & SDO_STEP_BLOCK_INITIATE)) {
        if (!f.Names(t->usIndex, t->bySubIndex))
            return SDO_OK;
        t->byTimerArmed = 0;
        if (!AcceptUploadSize(t, f, (c & 2) != 0, ulBufferSize, &result))
            return result;
        flags = static_cast<RTS_UI16>(SDO_STEP_BLOCK_SEGMENTS | ((c & 4) ? SDO_STEP_SERVER_CRC : 0));
        t->byBlockValue = 0;
        if (!SendRead(t, SdoFrame(SDO_CCS_BLOCK_UPLOAD_START, 0, 0), &result))
            return result;
        t->usState = SDO_STATE_BLOCK;
        return SDO_OK;
    }
    t->byTimerArmed = 0;
    StartAbort(t, SDO_ABORT_COMMAND);
    return SDO_OK;
}

/* Checks the record and sets identifiers and time-out; non-zero result ends the call. */
bool CommonStart(SDOTransfer *t, Dir dir, RTS_UI16 *pResult)
{
    const bool bLocalWrite = dir == Dir::kWrite && t->byNodeId == 0;
    // Aborting needs no data, so a null pointer is accepted in that state. Node 0 is valid only
    // for a write, the local configuration, which does without a CAN handle.
    if ((t->pData == nullptr && t->usState != SDO_STATE_ABORT) || (t->hCan == nullptr && !bLocalWrite) ||
        t->byNodeId > SDO_MAX_NODE_ID || (dir == Dir::kRead && t->byNodeId == 0)) {
        *pResult = Finish(t, SDO_ERR_PARAMETER, 99);
        return false;
    }
    t->iRequestId = static_cast<RTS_I32>(SDO_REQUEST_ID_BASE + t->byNodeId);
    t->iResponseId = static_cast<RTS_I32>(SDO_RESPONSE_ID_BASE + t->byNodeId);
    RTS_UI64 us = t->byUseTimeout ? t->ullTimeoutUs : SDO_DEFAULT_TIMEOUT_US;
    // The conversion takes 32 bits, so longer times are capped at 4294967295 microseconds, about
    // 71 minutes, instead of being cut to a short one.
    if (us > 0xFFFFFFFFull)
        us = 0xFFFFFFFFull;
    t->ullTimeoutTicks = TICKU_ConvertUSecToTick(static_cast<RTS_UI32>(us));
    return true;
}

/* Takes the responses that arrived; false when none was there. */
bool TakeResponses(SDOTransfer *t, Dir dir, RTS_UI32 ulBufferSize, RTS_UI16 *pResult)
{
    const bool bQueued = dir == Dir::kRead && t->abyReadMode[0] != 0;
    bool bAny = false;
    do {
        RTS_UI64 count = 0;
        RTS_I16 r = 0;
        CL2Message *m = CL2_Read(t->hReceiver, &count, &r);
        if (r != CL2_OK) {
            if (m != nullptr)
                CL2_FreeMessage(m);
            *pResult = Finish(t, SDO_ERR_RECEIVER, 96);
            return true;
        }
        if (m == nullptr)
            return bAny;
        // Outside a block upload, a message with count 0 brings nothing new and must not be
        // evaluated again.
        const bool bNew = bQueued || count > 0;
        SdoFrame f;
        const bool bUsable =
            bNew && SdoFrameDecode(CL2_GetMessageDataPointer(m, nullptr), CL2_GetMessageLength(m, nullptr), &f) == SDO_FRAME_OK;
        CL2_FreeMessage(m);
        if (!bNew)
            return bAny;
        // Set even for a frame that cannot be decoded, so Run reads again before it looks at the
        // time-out.
        bAny = true;
        if (!bUsable)
            continue;
        if (f.Command() == SDO_CS_ABORT) {
            if (f.Names(t->usIndex, t->bySubIndex)) {
                t->ulAbortCode = f.Value();
                *pResult = Finish(t, SDO_ERR_ABORTED, SDO_STATE_DONE);
                return true;
            }
            /* In a block upload 0x80 is also a (wrong) segment number: the segment check judges it. */
            if (!(dir == Dir::kRead && (t->usStepFlags & SDO_STEP_BLOCK_SEGMENTS)))
                continue;
        }
        t->usState = SDO_STATE_EVALUATE;
        *pResult = dir == Dir::kWrite ? EvaluateWrite(t, f) : EvaluateRead(t, f, ulBufferSize);
        // Reading has to stop here: an ended transfer has already deleted its receiver, and an
        // abort must be sent by Run first.
        if (*pResult != SDO_OK || IsFinal(t->usState) || t->usState == SDO_STATE_ABORT)
            return true;
    } while (bQueued);
    return bAny;
}

} // namespace

namespace sdo {

RTS_UI16 Run(SDOTransfer *t, RTS_UI16 usEvent, Dir dir)
{
    if (t == nullptr)
        return SDO_ERR_PARAMETER;
    if (IsFinal(t->usState))
        return FinalResult(t->usState);
    RTS_UI16 result = SDO_OK;
    if (!CommonStart(t, dir, &result))
        return result;
    // The local write completes within this call and needs neither receiver nor timer.
    if (dir == Dir::kWrite && t->byNodeId == 0 && t->usState != SDO_STATE_ABORT)
        return LocalWrite(t);
    // One call passes through as many states as it can and leaves when the transfer ends, the
    // segment limit is reached or no response is there.
    for (;;) {
        switch (t->usState) {
        case SDO_STATE_START:
            t->ulBytesDone = 0;
            t->ulAbortCode = 0;
            // The handle is dropped without being deleted, so a record must not be set back to
            // SDO_STATE_START while its transfer is running.
            t->hReceiver = nullptr;
            result = dir == Dir::kWrite ? StartWrite(t, usEvent) : StartRead(t, usEvent);
            if (result != SDO_OK || IsFinal(t->usState))
                return result;
            break;
        case SDO_STATE_WAIT:
        case SDO_STATE_EVALUATE:
        case SDO_STATE_BLOCK: {
            // For a write this state means segments are due; for a read it means segments are
            // being received, so nothing is sent.
            if (t->usState == SDO_STATE_BLOCK && dir == Dir::kWrite) {
                result = SendBlockSegments(t);
                if (result != SDO_OK || IsFinal(t->usState) || t->usState == SDO_STATE_BLOCK)
                    return result;
            }
            /* Until the initiate response a read's length field holds the buffer size. */
            if (TakeResponses(t, dir, t->ulDataLength, &result)) {
                if (result != SDO_OK || IsFinal(t->usState))
                    return result;
                break;
            }
            // Looked at only when no response was there, so one that arrived late but before this
            // call still counts. No abort frame is sent on a time-out.
            if (TimedOut(t))
                return Finish(t, SDO_ERR_TIMEOUT, SDO_STATE_TIMEOUT);
            if (t->usState == SDO_STATE_EVALUATE)
                t->usState = SDO_STATE_WAIT;
            return SDO_OK;
        }
        case SDO_STATE_ABORT:
            return Abort(t, dir);
        case SDO_STATE_FINISH:
            return Finish(t, SDO_OK, SDO_STATE_DONE);
        default:
            // A state value the machine does not know, for example in a record that was not
            // zeroed, ends the transfer as a parameter error.
            return Finish(t, SDO_ERR_PARAMETER, 99);
        }
    }
}

} // namespace sdo
