// The receive pass of the TCP block driver: blocks are read piecewise from the non-blocking
// connection sockets, checked, stamped with the link addresses of their connection and handed to
// the router outside the pool lock.
#include "BlkDrvTcpInternal.h"
#include "CmpMemPool.h"
#include "SysTime.h"

#include <string.h>

namespace {

/* Writes the own link address over the first three receiver words and the peer's over the first
   three sender words, so that replies go back over the same connection. */
RTS_RESULT CorrectBlockAddresses(RTS_UI8 *pData, RTS_UI32 ulSize, const NETWORK_ADDRESS &peer)
{
    PEER_ADDRESS rx, tx;
    if (RouterGetBlkAddresses(pData, ulSize, &rx, &tx, nullptr) != ERR_OK)
        return ERR_FAILED;
    // A link address is three 16-bit words, six bytes. With a shorter address field the copies
    // below would overwrite the block data behind it.
    if (rx.nCount < 3 || tx.nCount < 3 || rx.pAddress == nullptr || tx.pAddress == nullptr)
        return ERR_FAILED;
    /* The views point into pData, which this driver owns. */
    memcpy(pData + (reinterpret_cast<const RTS_UI8 *>(rx.pAddress) - pData), g_tcp.ownLink.address, BLKDRV_TCP_LINK_LEN);
    memcpy(pData + (reinterpret_cast<const RTS_UI8 *>(tx.pAddress) - pData), peer.address, BLKDRV_TCP_LINK_LEN);
    return ERR_OK;
}

// The closing itself is left to TcpCloseOne, because the connection list is being walked here. The
// added mark makes the exact state comparisons fail, so nothing more is read from or sent to this
// connection.
void Mark(TCP_CONNECTION *p) { p->ulState |= BLKDRV_TCP_STATE_CLOSE; }

// Holds a copy of one finished block, so that it can be handed to the router after the pool lock
// is released, when the receive buffer may already fill with the next one.
struct Delivered {
    bool bComplete = false; /* a block was completed (also when its correction failed) */
    bool bValid = false;
    RTS_UI32 ulSize = 0;
    NETWORK_ADDRESS peer = {};
    RTS_UI8 data[BLKDRV_TCP_MAX_DATAGRAM];
};

/* Reads from one connection; true when a block was completed. */
bool ReadConnection(TCP_CONNECTION *p, SOCKET_FD_SET *pReadSet, bool bFirstWalk, Delivered &out)
{
    // The read set says nothing reliable about a socket once data has been read from it, so it
    // counts only in the first walk.
    const bool readable = bFirstWalk && pReadSet != nullptr && SysSockFdIsset(p->hSocket, pReadSet);
    bool readAny = false;
    RTS_RESULT lastResult = ERR_OK;
    // A header may arrive in pieces; llReceived keeps the position between passes.
    if (p->llReceived < static_cast<RTS_I64>(BLKDRV_TCP_HEADER_SIZE)) {
        RTS_I32 pending = 0;
        if (SysSockIoctl(p->hSocket, SOCKET_FIONREAD, &pending) != ERR_OK) {
            TCP_LOG(LOG_DEBUG, 1, 19, "Get number of received header bytes failed");
            Mark(p);
            return false;
        }
        const RTS_I64 missing = BLKDRV_TCP_HEADER_SIZE - p->llReceived;
        if (pending > 0 || readable) {
            // With 5 header bytes missing and 3 waiting it asks for 3; with 20 waiting it asks for
            // 5 and so does not read into the body.
            const RTS_I64 want = pending > 0 && pending < missing ? pending : missing;
            RTS_SSIZE n = SysSockRecv(p->hSocket, reinterpret_cast<char *>(p->rxBuffer + p->llReceived), static_cast<RTS_SIZE>(want), 0,
                                      &lastResult);
            if (lastResult == ERR_OK && n > 0) {
                p->llReceived += n;
                readAny = true;
            } else if (lastResult == ERR_SOCK_CLOSED) {
                Mark(p); /* the peer closed: no entry */
                return false;
            } else if (lastResult != ERR_SOCK_WOULD_BLOCK) {
                TCP_LOG(LOG_DEBUG, lastResult, 35,
                        "Receive of header failed, <expected length>%d</expected length>, <length>%d</length>, <result>%d</result>",
                        static_cast<int>(missing), static_cast<int>(n), static_cast<int>(lastResult));
                Mark(p);
                return false;
            }
        }
        if (p->llReceived == static_cast<RTS_I64>(BLKDRV_TCP_HEADER_SIZE)) {
            const RTS_UI32 magic = BlkDrvTcpHeaderMagic(p->rxBuffer);
            const RTS_UI32 length = BlkDrvTcpHeaderLength(p->rxBuffer);
            // A stream has no block borders of its own, so after a wrong tag the start of the next
            // block cannot be found and the connection has to go.
            if (magic != BLKDRV_TCP_MAGIC) {
                TCP_LOG(LOG_DEBUG, 1, 21, "Check of MagicTag failed, received tag: <tag>0x%08lX</tag>, synchronization lost",
                        static_cast<unsigned long>(magic));
                Mark(p);
                return false;
            }
            // The length counts the header, so one equal to the header size would be an empty
            // block; the upper limit keeps the body within rxBuffer.
            if (length <= BLKDRV_TCP_HEADER_SIZE || length > BLKDRV_TCP_MAX_BLOCK) {
                TCP_LOG(LOG_DEBUG, 1, 24, "Invalid receive message length: <length>%ld</length>", static_cast<long>(length));
                Mark(p);
                return false;
            }
        }
    }
    if (p->llReceived >= static_cast<RTS_I64>(BLKDRV_TCP_HEADER_SIZE)) {
        const RTS_I64 total = BlkDrvTcpHeaderLength(p->rxBuffer);
        RTS_I32 pending = 0;
        if (SysSockIoctl(p->hSocket, SOCKET_FIONREAD, &pending) != ERR_OK) {
            TCP_LOG(LOG_DEBUG, 1, 19, "Get number of received bytes failed");
            Mark(p);
            return false;
        }
        const RTS_I64 missing = total - p->llReceived;
        if (pending > 0) {
            // Stops at the end of the block: with a total of 200, 50 received and 400 waiting it
            // reads 150 and leaves 250 for the next block.
            const RTS_I64 want = pending < missing ? pending : missing;
            RTS_SSIZE n = SysSockRecv(p->hSocket, reinterpret_cast<char *>(p->rxBuffer + p->llReceived), static_cast<RTS_SIZE>(want), 0,
                                      &lastResult);
            if (lastResult == ERR_OK && n > 0) {
                p->llReceived += n;
                readAny = true;
            } else if (lastResult != ERR_SOCK_WOULD_BLOCK) {
                TCP_LOG(LOG_DEBUG, lastResult, 20, "Receive failed, <expected length>%d</expected length>, <length>%d</length>, <result>%d</result>",
                        static_cast<int>(missing), static_cast<int>(n), static_cast<int>(lastResult));
                Mark(p);
                return false;
            }
        }
        if (p->llReceived == total) {
            // Resetting the count makes the next read start a new header; the bytes in rxBuffer
            // stay in place for the copy below.
            p->llReceived = 0;
            p->ulLastReceive = SysTimeGetMs();
            const RTS_UI32 size = static_cast<RTS_UI32>(total) - BLKDRV_TCP_HEADER_SIZE;
            memcpy(out.data, p->rxBuffer + BLKDRV_TCP_HEADER_SIZE, size);
            out.bComplete = true;
            out.ulSize = size;
            out.peer = p->peer;
            RTS_RESULT r = CorrectBlockAddresses(out.data, size, p->peer);
            if (r != ERR_OK) {
                TCP_LOG(LOG_DEBUG, r, 36, "Receive failed in CorrectAdresses(), <result>%d</result>", static_cast<int>(r));
                Mark(p);
            } else {
                p->bValidBlock = 1;
                out.bValid = true;
            }
            return true;
        }
    }
    // Catches a close in the middle of a body: select reports the socket readable, but with no
    // bytes waiting the receive above is skipped.
    if (readable && !readAny) {
        TCP_LOG(LOG_DEBUG, lastResult, 33, "Connection closed by peer");
        Mark(p);
    }
    return false;
}

} // namespace

// Runs the whole receive pass. Each round walks the list until one connection completes a block,
// releases the lock, hands the block on and starts again at the first connection. ERR_FAILED also
// stands for a pass in which no block was completed; ERR_PENDING means that the limit was reached
// and more may be waiting.
extern "C" RTS_RESULT CorrectAdresses(SOCKET_FD_SET *pReadSet)
{
    if (g_tcp.hConnPool == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    int delivered = 0;
    bool firstWalk = true;
    Delivered block;
    while (delivered < TCP_MAX_BLOCKS_PER_PASS) {
        block.bComplete = false;
        block.bValid = false;
        MemPoolLock(g_tcp.hConnPool);
        for (auto *p = static_cast<TCP_CONNECTION *>(MemPoolGetFirstBlock(g_tcp.hConnPool, nullptr)); p != nullptr;
             p = static_cast<TCP_CONNECTION *>(MemPoolGetNextBlock(g_tcp.hConnPool, p, nullptr))) {
            if (p->ulState != BLKDRV_TCP_STATE_ACCEPTED && p->ulState != BLKDRV_TCP_STATE_CONNECTED)
                continue;
            if (ReadConnection(p, pReadSet, firstWalk, block))
                break;
        }
        MemPoolUnlock(g_tcp.hConnPool);
        firstWalk = false;
        if (!block.bComplete)
            break;
        delivered++;
        // Called without the lock, so BlkDrvTcpSend is not held up while the router works on the
        // block.
        if (block.bValid && g_tcp.hNetwork != ROUTER_INVALID_NETWORK)
            RouterHandleData(g_tcp.hNetwork, block.peer, block.data, block.ulSize, 0);
    }
    if (delivered == 0)
        return ERR_FAILED;
    return delivered >= TCP_MAX_BLOCKS_PER_PASS ? ERR_PENDING : ERR_OK;
}
