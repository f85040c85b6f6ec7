// The block engine: received blocks (acknowledges, in-order and out-of-order data, completion and
// CRC check), the send worker with retransmission, delayed acknowledges and keep-alives, the
// adaptive window and retransmission time-out, and the per-cycle channel check.
#include "ChannelMgrInternal.h"
#include "CmpChecksum.h"
#include "CmpRouter.h"
#include "SysCpuHandling.h"
#include "SysTime.h"

#include <stdio.h>
#include <string.h>

namespace {

// Moves whole messages over a channel as numbered blocks, one direction at a time. HandleL4Data
// applies the acknowledge of a received block, puts its data into the receive buffer and, once the
// message is complete, switches the channel to send mode, checks the CRC and delivers it.
// NetworkSendMessage then registers the next outgoing message, which L4SendWorker sends block by
// block until L4HandleAck sees the last acknowledge and switches back to receiving. Both
// directions share one ring of block records, indexed by block number. Block counters and records
// change under L4Lock, while the router call and the deliveries are made outside it.
enum class Stored { Dropped, Stored, Complete };

// Payload of a full block that is not the first of its message. StoreOutOfOrder uses it to work
// out where a block belongs while the blocks before it are still missing.
RTS_UI32 FullData(const CHANNEL_BUFFER *p) { return p->usMaxBlockSize - L4HeaderSize(p) - L4_DATA_NUMBERS_SIZE; }

// Gives back the channel reference that HandleL4Data got from the server or client table; each
// path that obtained a channel has to end here.
void ReleaseChannel(CHANNEL_BUFFER *p)
{
    if ((L4Flags(p) & CHF_SERVER) != 0)
        NetServerReleaseChannel(p);
    else
        NetClientReleaseChannel(p);
}

// Acknowledges are cumulative: block a confirms itself and all older outstanding blocks. With
// blocks 5 to 8 outstanding (oldest 5, next 9), an acknowledge for 7 clears records 5, 6 and 7 and
// makes 8 the oldest. The caller holds the lock.
void L4HandleAck(CHANNEL_BUFFER *p, RTS_UI32 a, RTS_UI32 now)
{
    // Repeated acknowledges, and those for blocks not sent yet, fall outside the outstanding range
    // and change nothing.
    if (a < p->ulOldestUnacked || a >= p->ulNextBlock)
        return;
    BLOCK_RECORD *rec = L4Record(p, a);
    // A retransmitted block gives no round-trip sample, because its acknowledge may belong to
    // either sending.
    if (!g_l4.bFixedRto && (rec->usFlags & BRF_RETRANSMITTED) == 0 && rec->ulBlockNr == a) {
        RTS_UI32 rtt = now - rec->ulTime;
        p->ulRtt = rtt;
        // Only blocks of at least three quarters of the maximum size adjust the time-out; with a
        // maximum of 512 bytes that means a data length of 384 or more. Smaller ones just update
        // ulRtt.
        if (rec->usLength >= (p->usMaxBlockSize * 3u) / 4u)
            p->ulRto = L4NextRto(p->ulRto, rtt);
        if (g_l4.iRtoPrintInterval != 0 && a % static_cast<RTS_UI32>(g_l4.iRtoPrintInterval) == 0)
            L4DEBUG(0, "# Received ACK for block <block>%d</block>: RTT <rtt>%d</rtt> ms, new RTO <rto>%d</rto> ms",
                    (int)a, (int)rtt, (int)p->ulRto);
    }
    for (RTS_UI32 n = p->ulOldestUnacked; n <= a; n++)
        memset(L4Record(p, n), 0, sizeof(BLOCK_RECORD));
    p->ulOldestUnacked = a + 1;
    // The message is finished only when nothing is outstanding and all its bytes were sent; an
    // empty window alone can also occur between two blocks. Clearing the receive counters lets the
    // peer's next first block start at byte 0.
    if (p->pSendMessage != nullptr && p->ulOldestUnacked == p->ulNextBlock && p->ulBytesSent >= p->ulSendSize) {
        L4SetFlag(p, CHF_SENDMODE, false);
        p->pSendMessage = nullptr;
        p->ulBytesStored = 0;
        p->ulRecvSize = 0;
    }
}

Stored StoreInOrder(CHANNEL_BUFFER *p, const L4_BLOCK &blk, const RTS_UI8 *body, RTS_UI32 l, RTS_UI32 now)
{
    const RTS_UI32 h = blk.nHeaderSize, nr = blk.ulBlockNr;
    L4TRACE(L4LOG_IN_ORDER, "# Store block InOrder: <timestamp>%d</timestamp>, Block <block>%d</block>, <lastack>%d</lastack>, NextByte <nextbyte>%d</nextbyte>",
            (int)now, (int)nr, (int)p->ulLastAcked, (int)p->ulBytesStored);
    const RTS_UI8 *data;
    RTS_UI32 len;
    // The first block has to meet an empty buffer and any later block a started one, so
    // ulBytesStored tells which of the two is acceptable. A dropped block leaves ulLastInOrder as
    // it was and is therefore not acknowledged.
    if ((blk.byFlags & PTF_FIRSTPACKAGE) != 0) {
        if (p->ulBytesStored > 0) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d<block>", (int)nr);
            return Stored::Dropped;
        }
        if (l < h + L4_DATA_NUMBERS_SIZE + L4_MESSAGE_HEADER_SIZE) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Invalid package size <size>%d</size> for the first package", (int)l);
            return Stored::Dropped;
        }
        RTS_UI32 size = 0, crc = 0;
        L4MessageHeaderDecode(body + L4_DATA_NUMBERS_SIZE, &size, &crc);
        // The size announced by the peer is checked before it is kept, since the later length
        // checks rely on ulRecvSize.
        if (size > p->ulBufferSize) {
            L4DEBUG(0, "L4Base->StoreInOrderDataChecked: Message size <size>%d</size> exceeds communication buffer", (int)size);
            return Stored::Dropped;
        }
        p->ulRecvSize = size;
        p->ulRecvCrc = crc;
        data = body + L4_DATA_NUMBERS_SIZE + L4_MESSAGE_HEADER_SIZE;
        len = l - h - L4_DATA_NUMBERS_SIZE - L4_MESSAGE_HEADER_SIZE;
    } else {
        if (p->ulBytesStored == 0) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Expected flag PTF_FIRSTPACKAGE not set for block nr <block>%d</block>", (int)nr);
            return Stored::Dropped;
        }
        data = body + L4_DATA_NUMBERS_SIZE;
        len = l - h - L4_DATA_NUMBERS_SIZE;
    }
    RTS_UI32 end = p->ulBytesStored + len;
    // Only the last block of a message may be shorter than the maximum, so a short block has to
    // end exactly at the message size. For a message of 1000 bytes with 600 stored, a short block
    // is accepted with 400 data bytes and dropped with 300. A block without data passes only for a
    // message of size 0.
    if ((l < p->usMaxBlockSize && end != p->ulRecvSize) || end > p->ulRecvSize || end > p->ulBufferSize ||
        (len == 0 && p->ulRecvSize != 0)) {
        L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>", (int)nr, (int)l);
        return Stored::Dropped;
    }
    memcpy(p->pRecvBuffer + p->ulBytesStored, data, len);
    RTS_UI32 recvTime = now;
    // If the previous block is still unacknowledged, its receipt time is carried over, so that the
    // acknowledge delay runs from the oldest waiting block and is not restarted by each new one.
    // The previous record is then no longer needed.
    if (nr >= 2 && p->ulLastAcked < nr - 1) {
        BLOCK_RECORD *prev = L4Record(p, nr - 1);
        if (prev->ulBlockNr == nr - 1 && prev->usFlags != 0)
            recvTime = prev->ulTime;
        memset(prev, 0, sizeof(*prev));
    }
    p->ulLastInOrder = nr;
    RTS_UI32 start = p->ulBytesStored;
    // Must precede the loop below, which places each waiting block at ulBytesStored and searches
    // from ulLastInOrder + 1.
    p->ulBytesStored = end;
    /* Absorb the out-of-order blocks that now follow in order. */
    for (;;) {
        RTS_UI32 next = p->ulLastInOrder + 1;
        BLOCK_RECORD *r = L4Record(p, next);
        // The block number is compared as well as the flag, because a ring slot is shared by all
        // numbers that differ by a multiple of the ring size.
        if ((r->usFlags & BRF_RECEIVED) == 0 || r->ulBlockNr != next)
            break;
        if (r->ulStartByte < p->ulBytesStored) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Fatal error - start byte of out of order block overlaps with data of previous received block");
            memset(r, 0, sizeof(*r));
            break;
        }
        // Blocks that came before the first one were stored without knowing the message size, so
        // the check against it is made up for here.
        if (p->ulBytesStored + r->usLength > p->ulRecvSize) {
            L4DEBUG(0, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> exceeds message size <size>%d</size>", (int)next,
                    (int)p->ulRecvSize);
            memset(r, 0, sizeof(*r));
            break;
        }
        // Closes the space between the estimated position and the real end of the data. The two
        // ranges may overlap, hence memmove.
        if (r->ulStartByte > p->ulBytesStored)
            memmove(p->pRecvBuffer + p->ulBytesStored, p->pRecvBuffer + r->ulStartByte, r->usLength);
        start = p->ulBytesStored;
        len = r->usLength;
        p->ulBytesStored += r->usLength;
        p->ulLastInOrder = next;
        // The unsigned difference also works when the clock wraps: with a recvTime of 100 and an
        // r->ulTime of 90 it is 4294967286, above the limit, so 90 is taken.
        if (r->ulTime - recvTime > 0x80000000u) /* keep the older receipt */
            recvTime = r->ulTime;
        memset(L4Record(p, next - 1), 0, sizeof(BLOCK_RECORD));
        L4TRACE(L4LOG_ABSORB, "# Compress block: Block nr <block>%d</block>, LastBlock <lastblock>%d</lastblock>, LastAck <lastack>%d</lastack>",
                (int)next, (int)p->ulLastInOrder, (int)p->ulLastAcked);
    }
    // The newest in-order block keeps a record because SendStep reads its time to decide when a
    // delayed acknowledge is due.
    BLOCK_RECORD *last = L4Record(p, p->ulLastInOrder);
    last->ulBlockNr = p->ulLastInOrder;
    last->ulStartByte = start;
    last->usLength = static_cast<RTS_UI16>(len);
    last->usFlags = BRF_RECEIVED;
    last->ulTime = recvTime;
    // A message of size 0 leaves ulBytesStored at 0 and is not reported as complete.
    return p->ulBytesStored > 0 && p->ulBytesStored >= p->ulRecvSize ? Stored::Complete : Stored::Stored;
}

Stored StoreOutOfOrder(CHANNEL_BUFFER *p, const L4_BLOCK &blk, const RTS_UI8 *body, RTS_UI32 l, RTS_UI32 now)
{
    const RTS_UI32 h = blk.nHeaderSize, nr = blk.ulBlockNr;
    L4TRACE(L4LOG_OUT_OF_ORDER, "# Store block OutOfOrder: Block <block>%d</block>, LastBlock <lastblock>%d</lastblock>, LastAck <lastack>%d</lastack>",
            (int)nr, (int)p->ulLastInOrder, (int)p->ulLastAcked);
    if ((blk.byFlags & PTF_FIRSTPACKAGE) != 0)
        L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d</block>", (int)nr);
    // Number of blocks missing between the last in-order block and this one. The limit keeps the
    // slot of the last in-order block from being overwritten: with 16 slots and block 10 last,
    // block 25 has a gap of 14 and is stored, while block 26 would share slot 10 and is dropped.
    RTS_UI32 gap = nr - p->ulLastInOrder - 1;
    if (gap + 2 > p->usRingSize) {
        L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Sender exceeded window of <blocks>%d<blocks> unacknowledged blocks",
                (int)p->usRingSize);
        return Stored::Dropped;
    }
    // Assumes that all missing blocks are full, which holds because only the last block of a
    // message may be short. With 1000 bytes stored, a gap of 2 and 500 bytes per full block, the
    // data goes to byte 2000. The product is taken in 64 bits so that it cannot wrap before the
    // range checks.
    RTS_UI64 pos = p->ulBytesStored + static_cast<RTS_UI64>(gap) * FullData(p);
    if (p->ulBytesStored == 0) /* the first block's message header took room of its data */
        pos = pos >= L4_MESSAGE_HEADER_SIZE ? pos - L4_MESSAGE_HEADER_SIZE : 0;
    RTS_UI32 len = l - h - L4_DATA_NUMBERS_SIZE;
    // Until the first block has come the message size is unknown, so only the buffer limits the
    // position. Afterwards the short-block rule of StoreInOrder applies here too.
    if (p->ulBytesStored == 0) {
        if (pos + len > p->ulBufferSize) {
            L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> data exceeds the channel buffer <size>%d</size>",
                    (int)nr, (int)p->ulBufferSize);
            return Stored::Dropped;
        }
    } else if ((l < p->usMaxBlockSize && pos + len != p->ulRecvSize) || pos + len > p->ulRecvSize) {
        L4DEBUG(0, "L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>", (int)nr, (int)l);
        return Stored::Dropped;
    }
    memcpy(p->pRecvBuffer + pos, body + L4_DATA_NUMBERS_SIZE, len);
    // Neither ulBytesStored nor ulLastInOrder moves, so the block is not acknowledged yet.
    // StoreInOrder absorbs it through this record once the gap before it is filled.
    BLOCK_RECORD *r = L4Record(p, nr);
    r->ulBlockNr = nr;
    r->ulStartByte = static_cast<RTS_UI32>(pos);
    r->ulTime = now;
    r->usFlags = BRF_RECEIVED;
    r->usLength = static_cast<RTS_UI16>(len);
    return Stored::Stored;
}

/* Builds block nr from start byte; its length, or 0 when nothing can be sent. */
RTS_UI32 PrepareBlock(CHANNEL_BUFFER *p, RTS_UI32 nr, RTS_UI32 start, RTS_UI8 *buf, RTS_UI32 now)
{
    RTS_UI32 h = L4HeaderSize(p);
    // Start byte 0 marks the first block, which also carries the message header and so has less
    // room for data.
    RTS_UI32 over = h + L4_DATA_NUMBERS_SIZE + (start == 0 ? L4_MESSAGE_HEADER_SIZE : 0u);
    if (start >= p->ulSendSize) {
        L4DEBUG(0, "L4Base-PrepareBlock: <startbyte>%lu</startbyte> is greater then the message size <size>%lu</size>",
                (unsigned long)start, (unsigned long)p->ulSendSize);
        return 0;
    }
    if (p->usMaxBlockSize <= over) {
        L4DEBUG(0, "L4Base-PrepareBlock: Invalid lSendSize (<maxblock>%hu</maxblock>, <msgsize>%lu</msgsize>, <startbyte>%lu</startbyte>)",
                p->usMaxBlockSize, (unsigned long)p->ulSendSize, (unsigned long)start);
        return 0;
    }
    RTS_UI32 len = p->usMaxBlockSize - over;
    // The last block takes what is left: with 900 bytes remaining and room for 500, this block
    // takes 500 and the next one 400.
    if (len > p->ulSendSize - start)
        len = p->ulSendSize - start;
    RTS_UI32 total = over + len;
    if (total > L4_MAX_BLOCK) {
        L4DEBUG(0, "L4Base-PrepareBlock: BufferSize <buffersize>%lu</buffersize> to small for send size <sendsize>%lu</sendsize>",
                (unsigned long)L4_MAX_BLOCK, (unsigned long)total);
        return 0;
    }
    const RTS_UI8 flags = static_cast<RTS_UI8>((start == 0 ? PTF_FIRSTPACKAGE : 0) | ((L4Flags(p) & CHF_SERVER) ? 0 : PTF_CLIENT));
    RTS_UI32 off = L4BlockHeaderEncode(buf, L4_BLOCK_DATA, flags, p->usChannelId, h, p->ulSessionId);
    // Each data block also carries the number of the last in-order block received, which saves a
    // separate acknowledge.
    off += L4DataNumbersEncode(buf + off, nr, p->ulLastInOrder);
    if (start == 0)
        off += L4MessageHeaderEncode(buf + off, p->ulSendSize, p->ulSendCrc);
    memcpy(buf + off, p->pSendMessage + start, len);
    BLOCK_RECORD *r = L4Record(p, nr);
    r->ulBlockNr = nr;
    r->ulStartByte = start;
    r->usLength = static_cast<RTS_UI16>(len);
    // The retransmission mark outlives the rewrite of the record, so that L4HandleAck still takes
    // no round-trip sample from this block. The new time restarts its retransmission time-out.
    r->usFlags = static_cast<RTS_UI16>(BRF_SENT | (r->usFlags & BRF_RETRANSMITTED));
    r->ulTime = now;
    return total;
}

// Header for blocks without message data. PTF_CLIENT names the sending side, from which
// HandleL4Data chooses the table to search for the channel.
RTS_UI32 SmallHeader(CHANNEL_BUFFER *p, RTS_UI8 type, RTS_UI8 *buf)
{
    const RTS_UI8 flags = (L4Flags(p) & CHF_SERVER) ? 0 : PTF_CLIENT;
    return L4BlockHeaderEncode(buf, type, flags, p->usChannelId, L4HeaderSize(p), p->ulSessionId);
}

enum class Step { None, NewData, OldData, Ack, KeepAlive };

/* One send step; true when a new data block went out. */
bool SendStep(CHANNEL_BUFFER *p)
{
    // The block is built under the lock in a local buffer, so it can be sent after the lock is
    // left while other tasks change the channel.
    RTS_UI8 buf[L4_MAX_BLOCK];
    RTS_UI32 len = 0, nr = 0, ack = 0;
    Step step = Step::None;
    L4Lock lock;
    RTS_UI32 now = SysTimeGetMs();
    RTS_UI32 prevAck = p->ulLastAcked;
    if ((L4Flags(p) & CHF_SENDMODE) != 0 && p->pSendMessage != nullptr) {
        BLOCK_RECORD *oldest = L4Record(p, p->ulOldestUnacked);
        RTS_UI32 outstanding = p->ulNextBlock - p->ulOldestUnacked;
        // At most one block less than the ring size may be outstanding, so that each has its own
        // record: with 16 slots, a window of 20 is cut to 15.
        RTS_UI32 limit = p->usWindow < p->usRingSize ? p->usWindow : p->usRingSize - 1u;
        // An overdue block goes before new data. Only the oldest one is tested, since a cumulative
        // acknowledge cannot pass it.
        if (outstanding > 0 && now - oldest->ulTime > p->ulRto) {
            oldest->usFlags |= BRF_RETRANSMITTED;
            nr = p->ulOldestUnacked;
            len = PrepareBlock(p, nr, oldest->ulStartByte, buf, now);
            step = len > 0 ? Step::OldData : Step::None;
        } else if (outstanding < limit && p->ulBytesSent < p->ulSendSize) {
            nr = p->ulNextBlock;
            // The slot may still hold the flags of an older block; PrepareBlock would carry its
            // retransmission mark over to the new one.
            L4Record(p, nr)->usFlags = 0;
            len = PrepareBlock(p, nr, p->ulBytesSent, buf, now);
            if (len > 0) {
                step = Step::NewData;
                p->ulBytesSent += L4Record(p, nr)->usLength;
                p->ulNextBlock++;
            }
        }
        if (step != Step::None) {
            if (!g_l4.bFixedWindow)
                L4AdaptWindow(p, step == Step::OldData);
            // The data block just built carries this acknowledge, so no separate one is due.
            p->ulLastAcked = p->ulLastInOrder;
            ack = p->ulLastInOrder;
        }
    }
    if (step == Step::None && p->ulLastInOrder != p->ulLastAcked) {
        RTS_UI32 diff = p->ulLastInOrder - p->ulLastAcked;
        BLOCK_RECORD *r = L4Record(p, p->ulLastInOrder);
        bool due = false;
        // Two or more unacknowledged blocks are acknowledged at once, a single one only after
        // L4_ACK_DELAY_MS, which gives outgoing data the chance to carry it. With block 12
        // received and 10 acknowledged the difference is 2 and the acknowledge goes out now; with
        // 11 acknowledged it waits up to 200 ms. Differences from 0x80000000 on mean that
        // ulLastAcked is ahead.
        if (diff >= 2 && diff < 0x80000000u) {
            L4TRACE(L4LOG_ACK_NOW, "# ACK (PKGTRIGGER): <lastrecv>%d</lastrecv>, <lastack>%d</lastack>", (int)p->ulLastInOrder,
                    (int)p->ulLastAcked);
            due = true;
        } else if (diff == 1 && now - r->ulTime >= L4_ACK_DELAY_MS) {
            L4TRACE(L4LOG_ACK_DELAYED, "# ACK (Timeout): <timestamp>%d</timestamp>, <time>%d</time>", (int)now, (int)r->ulTime);
            due = true;
        }
        if (due) {
            RTS_UI32 h = SmallHeader(p, L4_BLOCK_ACK, buf);
            len = h + L4AckNumbersEncode(buf + h, p->ulLastInOrder);
            ack = p->ulLastInOrder;
            p->ulLastAcked = p->ulLastInOrder;
            step = Step::Ack;
        }
    }
    // Sent only if nothing else is due and the channel has been silent for a second; the peer's
    // L4CheckChannel measures its time-out from the last received block.
    if (step == Step::None && now - p->ulLastSend >= L4_KEEPALIVE_MS) {
        len = SmallHeader(p, L4_BLOCK_KEEPALIVE, buf);
        step = Step::KeepAlive;
    }
    if (step == Step::None)
        return false;
    RTS_UI32 prevSend = p->ulLastSend;
    p->ulLastSend = now;
    // Peer and router handle are copied while the lock is held, because the send below runs
    // without it.
    PEER_ADDRESS peer = ChannelBufferPeer(p);
    RTS_HANDLE hRouter = p->hRouter;
    lock.Leave();

    RTS_RESULT r = RouterSend2(hRouter, &peer, ROUTER_SERVICE_CHANNEL, 0, 1, buf, len, 0);
    if (r == ERR_OK) {
        if (step == Step::NewData || step == Step::OldData)
            L4TRACE(L4LOG_SENT, "%9d: <-- Blk [%d] sent, Ack [%d]", (int)SysTimeGetMs(), (int)nr, (int)ack);
        else if (step == Step::Ack)
            L4TRACE(L4LOG_SENT, "%9d: <-- Ack [%d] sent", (int)SysTimeGetMs(), (int)ack);
        else
            L4TRACE(L4LOG_SENT, "%9d: <-- Keepalive sent", (int)SysTimeGetMs());
        return step == Step::NewData;
    }
    L4Lock relock;
    // A failed send does not count as activity, so the keep-alive is not put off by it.
    p->ulLastSend = prevSend;
    if (r == ERR_NOBUFFER) {
        // With no router buffer free, the new block is taken back and a later step builds it again
        // under the same number. The lock was left in between, so this is done only if no further
        // block has been numbered since.
        if (step == Step::NewData && p->ulNextBlock == nr + 1) {
            BLOCK_RECORD *rec = L4Record(p, nr);
            p->ulBytesSent -= rec->usLength;
            p->ulNextBlock = nr;
            memset(rec, 0, sizeof(*rec));
        }
        if (step == Step::Ack)
            p->ulLastAcked = prevAck;
        return false;
    }
    if ((g_l4.ulLogFilter & L4LOG_SEND_FAILED) != 0) {
        if (step == Step::NewData || step == Step::OldData)
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, r, 0, "%9d: **** Blk [%d] send failed, Ack [%d] ****", (int)now, (int)nr, (int)ack);
        else if (step == Step::Ack)
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, r, 0, "%9d: **** Ack [%d] send failed ****", (int)now, (int)ack);
        else
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, r, 0, "%9d: **** Keepalive send failed ****", (int)now);
    }
    // After any other error a data block stays outstanding, and the retransmission time-out sends
    // it again.
    return false;
}

} // namespace

// Keeps the time-out at three times a smoothed round-trip time in which the old value weighs four
// fifths and the new sample one fifth. From 2000 ms and a sample of 100 ms: 2000 / 3 = 666, (666 *
// 4 + 100) / 5 = 552, times 3 gives 1656 ms. The result is held within 400 to 4000 ms.
RTS_UI32 L4NextRto(RTS_UI32 ulRto, RTS_UI32 ulRtt)
{
    RTS_UI64 v = ((static_cast<RTS_UI64>(ulRto / 3) * 4 + ulRtt) / 5) * 3;
    if (v < L4_RTO_MIN)
        return L4_RTO_MIN;
    return v > L4_RTO_MAX ? L4_RTO_MAX : static_cast<RTS_UI32>(v);
}

// Grows the window slowly and halves it on loss, until the same size has failed repeatedly. Say it
// is 8 after growing from 7 and a block is lost: 7 is noted as the loss window and the window
// drops to 4. A second loss after growing back to 8 raises the state to 2, and a third one freezes
// the window at 7 for L4_FREEZE_MS. The caller holds the lock.
void L4AdaptWindow(CHANNEL_BUFFER *p, bool bRetransmitted)
{
    RTS_UI32 now = SysTimeGetMs();
    if (p->usWindowState == L4_WINDOW_FROZEN && now - p->ulFreezeTime > L4_FREEZE_MS) {
        p->usWindowState = 2;
        p->usWindowCounter = 0;
    }
    // The counter holds the blocks sent since the last change. Several losses within one window
    // thus reduce it only once.
    if (bRetransmitted && p->usWindowCounter >= p->usWindow) {
        p->usWindowCounter = 0;
        if (p->usWindowState == 2 && p->usPrevWindow == p->usLossWindow) {
            p->usWindowState = L4_WINDOW_FROZEN;
            p->usWindow = p->usLossWindow > 0 ? p->usLossWindow : 1;
            p->ulFreezeTime = now;
        } else {
            // A loss while frozen shows that the noted size no longer holds, so the search starts
            // afresh.
            if (p->usWindowState == L4_WINDOW_FROZEN || p->usPrevWindow == 1) {
                p->usWindowState = 0;
                p->usLossWindow = 0;
            } else if (p->usPrevWindow == p->usLossWindow) {
                p->usWindowState++;
            } else {
                p->usWindowState = 1;
                p->usLossWindow = p->usPrevWindow;
            }
            p->usPrevWindow = p->usWindow;
            // Rounds up, so 5 becomes 3 and a window of 1 stays 1.
            p->usWindow = static_cast<RTS_UI16>((p->usWindow + 1) / 2);
            if (p->usWindow < 1)
                p->usWindow = 1;
        }
    } else if (!bRetransmitted && p->usWindowCounter >= 3u * p->usWindow && p->usWindowState != L4_WINDOW_FROZEN) {
        // The window grows by one after three windows' worth of new blocks, for example from 4 to
        // 5 after 12 blocks.
        p->usWindowCounter = 0;
        p->usPrevWindow = p->usWindow;
        if (p->usWindow < L4_WINDOW_MAX)
            p->usWindow++;
    }
    p->usWindowCounter++;
}

// Called after each received block, by NetworkSendMessage and in each communication cycle,
// possibly from several tasks at once. The atomic flag lets one of them send; the others return
// without waiting.
void L4SendWorker(CHANNEL_BUFFER *p)
{
    if (SysCpuTestAndSetBit(&p->usFlags, sizeof(p->usFlags), CHB_SENDING, 1) != ERR_OK)
        return; /* another task sends on this channel */
    RTS_UI32 start = SysTimeGetMs();
    // Goes on only while new data blocks leave, and for about a millisecond, so that one channel
    // does not hold up the others. Retransmissions, acknowledges and keep-alives end the loop
    // after one block.
    while (SendStep(p) && SysTimeGetMs() - start <= 1) {
    }
    // Has to be reached on each way out of the loop, or the channel would never send again.
    L4SetFlag(p, CHF_SENDING, false);
}

void L4CheckChannel(CHANNEL_BUFFER *p)
{
    /* The last receive is read before the clock: a datagram taken in another thread between the
       two reads cannot make it later than now, which would look like a time-out of ages. */
    RTS_UI32 last = __atomic_load_n(&p->ulLastReceive, __ATOMIC_ACQUIRE);
    RTS_UI32 now = SysTimeGetMs();
    if (now - last > g_l4.ulTimeout) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_L4_CLT_TIMEOUT, 0, "Channel timeout (<curtime>%u</curtime>, <lasttime>%u</lasttime>)",
               (unsigned)now, (unsigned)last);
        char text[76] = {};
        size_t used = 0;
        bool ok = true;
        for (RTS_UI32 i = 0; i < p->byAddrWords && i < MAX_NODEADDR_LEN; i++) {
            const RTS_UI8 *w = reinterpret_cast<const RTS_UI8 *>(&p->peerAddress[i]);
            // Prints the two bytes of each address word in memory order, words separated by
            // colons. An address that does not fit is logged as INVALID instead of being cut
            // short.
            int n = snprintf(text + used, sizeof(text) - used, "%s%02x%02x", i == 0 ? "" : ":", w[0], w[1]);
            if (n < 0 || used + static_cast<size_t>(n) >= sizeof(text)) {
                ok = false;
                break;
            }
            used += static_cast<size_t>(n);
        }
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, ERR_L4_CLT_TIMEOUT, 0, "Closing connection to <address>%s</address>",
               ok ? text : "INVALID");
        if ((L4Flags(p) & CHF_SERVER) != 0)
            NetServerChannelError(p, ERR_L4_SRV_TIMEOUT);
        else
            NetClientChannelError(p, ERR_L4_CLT_TIMEOUT);
        return;
    }
    const RTS_UI16 pending = CHF_SERVER | CHF_SENDMODE | CHF_DELIVERY_PENDING;
    // The server's handler asked to be called again for a complete request. The request is still
    // intact in the receive buffer, because send mode keeps new data blocks out. The last argument
    // is 0 for such a repeat and 1 for the first delivery.
    if ((L4Flags(p) & pending) == pending) {
        L4SetFlag(p, CHF_DELIVERY_PENDING, false);
        DATA_SPAN req = {p->pRecvBuffer, p->ulRecvSize};
        if (NetServerMessageReceived(p, req, 0) == ERR_L4_CALL_AGAIN)
            L4SetFlag(p, CHF_DELIVERY_PENDING, true);
    }
}

void HandleL4Data(PEER_ADDRESS *pSender, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    /* The header is read once: its first part finds the channel, which tells how the rest reads. */
    L4_BLOCK blk;
    if (!L4BlockPeek(pData, ulSize, &blk))
        return;
    const RTS_UI16 id = blk.usChannelId;
    bool fromClient = (blk.byFlags & PTF_CLIENT) != 0;
    CHANNEL_BUFFER *p = nullptr;
    // A block sent by a client belongs to a channel in the server table, and the other way round.
    if ((fromClient ? NetServerGetChannel(pSender, id, &p) : NetClientGetChannel(pSender, id, &p)) != ERR_OK || p == nullptr)
        return;
    RTS_UI32 h = L4HeaderSize(p);
    L4BlockCheck check = L4BlockDecodeRest(pData, ulSize, h, p->usMaxBlockSize, &blk);
    // Only the 8-byte header carries a session id; with the 4-byte header there is nothing to
    // compare.
    const bool sessionOk = h != 8 || blk.ulSessionId == p->ulSessionId;
    bool ok = check == L4BlockCheck::Ok && sessionOk;
    if (check == L4BlockCheck::UnknownType && sessionOk)
        L4DEBUG(ERR_FAILED, "L4Base-HandleL4Data: Unexpected package type <type>%d</type>", (int)blk.byType);
    if (!ok) {
        ReleaseChannel(p);
        return;
    }
    RTS_UI8 type = blk.byType;
    const RTS_UI8 *body = pData + h;
    Stored result = Stored::Stored;
    {
        L4Lock lock;
        RTS_UI32 now = SysTimeGetMs();
        // Any block that passes the checks, keep-alives and duplicates included, restarts the
        // channel time-out.
        __atomic_store_n(&p->ulLastReceive, now, __ATOMIC_RELEASE);
        if (type == L4_BLOCK_DATA) {
            RTS_UI32 nr = blk.ulBlockNr, ack = blk.ulAck;
            L4TRACE(L4LOG_RECEIVED, "%9d: --> Blk [%d] received, Ack [%d]", (int)now, (int)nr, (int)ack);
            // The acknowledge comes before the data: if it completes the outgoing message, the
            // channel leaves send mode and the data in this same block can be stored instead of
            // being dropped.
            L4HandleAck(p, ack, now);
            if (nr <= p->ulLastInOrder) {
                // Steps the acknowledge mark back so that SendStep acknowledges again, as the peer
                // evidently missed the earlier one. With block 12 last in order, a duplicate of 11
                // sets the mark to 10, and the difference of 2 makes the acknowledge immediate.
                p->ulLastAcked = nr - 1;
                L4TRACE(L4LOG_DUPLICATE, "Received duplicate of block <block>%d</block>, last ack=<lastack>%d</lastack>, ts=<ts>%d</ts>",
                        (int)nr, (int)p->ulLastAcked, (int)now);
            } else if ((L4Flags(p) & CHF_SENDMODE) != 0) {
                L4DEBUG(0, "Received block <block>%d</block> while in sendmode. Dropping package. (Last ack=<lastack>%d</lastack>, ts=<ts>%d</ts>)",
                        (int)nr, (int)p->ulLastAcked, (int)now);
            } else if (nr == p->ulLastInOrder + 1) {
                result = StoreInOrder(p, blk, body, ulSize, now);
            } else {
                result = StoreOutOfOrder(p, blk, body, ulSize, now);
            }
            // Set before the lock is left: from here on new data blocks are refused, so the
            // receive buffer stays unchanged during the CRC check and delivery, and
            // NetworkSendMessage accepts a message.
            if (result == Stored::Complete)
                L4SetFlag(p, CHF_SENDMODE, true);
        } else if (type == L4_BLOCK_ACK) {
            RTS_UI32 ack = blk.ulAck;
            L4TRACE(L4LOG_RECEIVED, "%9d: --> Ack [%d] received", (int)now, (int)ack);
            L4HandleAck(p, ack, now);
        } else {
            L4TRACE(L4LOG_RECEIVED, "%9d: --> Keepalive received", (int)now);
        }
    }
    if (result == Stored::Complete) {
        RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), p->pRecvBuffer, p->ulRecvSize));
        DATA_SPAN msg = {p->pRecvBuffer, p->ulRecvSize};
        if (crc != p->ulRecvCrc) {
            if ((L4Flags(p) & CHF_SERVER) != 0)
                NetServerChannelError(p, ERR_L4_SRV_CRC);
            else
                NetClientChannelError(p, ERR_L4_CLT_CRC);
        } else if ((L4Flags(p) & CHF_SERVER) != 0) {
            if (NetServerMessageReceived(p, msg, 1) == ERR_L4_CALL_AGAIN)
                L4SetFlag(p, CHF_DELIVERY_PENDING, true);
        } else {
            NetClientMessageReceived(p, msg);
        }
    }
    // Sends at once what this block made possible: an acknowledge, or more data after the window
    // has opened.
    L4SendWorker(p);
    ReleaseChannel(p);
}

// Starts a message and returns before it is delivered: ERR_OK means accepted. Only the pointer is
// kept, and retransmissions read from it, so the data must stay valid and unchanged until
// L4HandleAck clears pSendMessage.
extern "C" RTS_RESULT NetworkSendMessage(CHANNEL_BUFFER *p, DATA_SPAN message)
{
    if (p == nullptr || (message.pData == nullptr && message.ulSize > 0))
        return ERR_PARAMETER;
    bool server = (L4Flags(p) & CHF_SERVER) != 0;
    RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), message.pData, message.ulSize));
    {
        L4Lock lock;
        // Sending is possible only in send mode and with no other message under way.
        if ((L4Flags(p) & CHF_SENDMODE) == 0 || p->pSendMessage != nullptr)
            return server ? ERR_L4_SRV_BUSY : ERR_L4_CLT_BUSY;
        if (message.ulSize > p->ulBufferSize)
            return server ? ERR_L4_SRV_TOO_BIG : ERR_L4_CLT_TOO_BIG;
        if (message.ulSize == 0)
            return ERR_PARAMETER;
        p->ulLastAcked = p->ulLastInOrder; /* the first data block carries the acknowledge */
        p->pSendMessage = message.pData;
        p->ulSendSize = message.ulSize;
        p->ulSendCrc = crc;
        // Start byte 0 makes the next new block the first of the message, with size and CRC in its
        // header.
        p->ulBytesSent = 0;
    }
    L4SendWorker(p);
    return ERR_OK;
}
