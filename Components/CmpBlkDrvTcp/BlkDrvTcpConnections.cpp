// Connections of the TCP block driver: listening and accepting, client connects on demand and
// their completion, sending a block, closing marked or idle connections and the peer memory of
// recently closed accepted connections.
#include "BlkDrvTcpInternal.h"
#include "CmpMemPool.h"
#include "SysTime.h"
#include "ComponentFrame.h"

#include <string.h>

namespace {

// Keeps a pool of non-blocking TCP sockets and moves datagrams out through them. TcpListen opens
// the listening sockets, TcpAccept and TcpConnect put new records on the pool's used list,
// TcpCompleteConnects finishes pending connects and TcpCloseOne takes records off again.
// BlkDrvTcpSend looks for a connection to the target and may open one if there is none; what a
// socket does not take at once stays in the record's send buffer for later TcpSendPending calls.
// The list, the accepted count and the peer memory are used here under the pool lock.
constexpr const char *kCmp = "CmpBlkDrvTcp";

RTS_RESULT SetInt(RTS_HANDLE h, RTS_I32 level, RTS_I32 option, RTS_I32 value)
{
    return SysSockSetOption(h, level, option, reinterpret_cast<char *>(&value), sizeof(value));
}

/* Keep-alive, no Nagle and non-blocking mode of a connection socket; failures are only logged.
   Returns the result of the mode switch. */
RTS_RESULT ConfigureStream(RTS_HANDLE h, bool bLogMode)
{
    RTS_RESULT r = SetInt(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, 1);
    if (r != ERR_OK)
        TCP_LOG(LOG_WARNING, r, 7, "Could not set socket option KEEPALIVE");
    r = SetInt(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, 1);
    if (r != ERR_OK)
        TCP_LOG(LOG_WARNING, r, 8, "Could not disable the nagle algorithm");
    RTS_I32 one = 1;
    r = SysSockIoctl(h, SOCKET_FIONBIO, &one);
    if (r != ERR_OK && bLogMode)
        TCP_LOG(LOG_ERROR, r, 9, "Could not set socket to non blocking IO");
    return r;
}

TCP_CONNECTION *First() { return static_cast<TCP_CONNECTION *>(MemPoolGetFirstBlock(g_tcp.hConnPool, nullptr)); }
TCP_CONNECTION *Next(TCP_CONNECTION *p) { return static_cast<TCP_CONNECTION *>(MemPoolGetNextBlock(g_tcp.hConnPool, p, nullptr)); }

// Takes a zeroed record from the pool but does not put it on the used list; the caller does that
// with MemPoolAppendUsedBlock once the record is filled. On null the socket still belongs to the
// caller, which has to close it.
TCP_CONNECTION *NewConnection(RTS_HANDLE hSocket, const NETWORK_ADDRESS &peer, RTS_UI32 ulState)
{
    RTS_RESULT r = ERR_OK;
    auto *p = static_cast<TCP_CONNECTION *>(MemPoolGetBlock2(g_tcp.hConnPool, 1, kCmp, &r));
    if (p == nullptr) {
        TCP_LOG(LOG_ERROR, r != ERR_OK ? r : ERR_NOMEMORY, 10, "Could not allocate memory");
        return nullptr;
    }
    memset(p, 0, sizeof(*p));
    p->hSocket = hSocket;
    p->peer = peer;
    p->ulState = ulState;
    p->ulLastReceive = p->ulLastSend = SysTimeGetMs();
    // Zero would mean a whole block waiting from its first byte, so the cleared value is replaced
    // by the mark for nothing pending.
    p->llSendOffset = -1;
    return p;
}

void LogConnected(const TCP_CONNECTION *p, RTS_UI32 info, RTS_RESULT err, const char *pszFormat)
{
    char text[32];
    TcpAddressText(TcpLinkIp(p->peer), text, sizeof(text));
    TCP_LOG(LOG_DEBUG, err, info, pszFormat, text, static_cast<int>(TcpLinkPort(p->peer)));
}

// Unsigned subtraction keeps the age right when the millisecond counter wraps: a time of
// 0xFFFFFFF0 and a now of 0x10 give 0x20, 32 ms. An age equal to the time-out is not yet expired.
bool Expired(RTS_UI32 ulTime, RTS_UI32 now) { return now - ulTime > g_tcp.ulTimeoutMs; }

} // namespace

void TcpCloseSocket(TCP_CONNECTION *pConn)
{
    if (RtsHandleValid(pConn->hSocket))
        SysSockClose(pConn->hSocket);
    pConn->hSocket = RTS_INVALID_HANDLE;
}

// The scan stops at the first match, so only expired entries before it are cleared. Clearing
// writes to the table, so even this query needs the pool lock.
bool TcpPeerRemembered(const NETWORK_ADDRESS &peer, bool bIpOnly)
{
    const RTS_UI32 now = SysTimeGetMs();
    for (RTS_UI32 i = 0; i < g_tcp.nPeers; i++) {
        TCP_PEER_MEMORY &e = g_tcp.pPeers[i];
        if (e.peer.nLength != BLKDRV_TCP_LINK_LEN)
            continue;
        if (Expired(e.ulTime, now)) {
            memset(&e, 0, sizeof(e));
            continue;
        }
        // By address alone only silent peers count, since a new connection usually comes from
        // another port; the full comparison includes the port and accepts either kind.
        if (bIpOnly ? (e.ulKind == TCP_PEER_KIND_SILENT && TcpLinkIp(e.peer) == TcpLinkIp(peer)) : TcpLinkEquals(e.peer, peer))
            return true;
    }
    return false;
}

// Picks the slot in the order free, first expired, oldest, so an unexpired entry is overwritten
// only when no other slot is left. Without a table nothing is remembered.
void TcpRememberPeer(const NETWORK_ADDRESS &peer, RTS_UI32 ulKind)
{
    if (g_tcp.nPeers == 0)
        return;
    const RTS_UI32 now = SysTimeGetMs();
    TCP_PEER_MEMORY *pFree = nullptr, *pExpired = nullptr, *pOldest = nullptr;
    for (RTS_UI32 i = 0; i < g_tcp.nPeers; i++) {
        TCP_PEER_MEMORY &e = g_tcp.pPeers[i];
        if (e.peer.nLength != BLKDRV_TCP_LINK_LEN) {
            if (pFree == nullptr)
                pFree = &e;
        } else if (Expired(e.ulTime, now)) {
            if (pExpired == nullptr)
                pExpired = &e;
        } else if (pOldest == nullptr || now - e.ulTime > now - pOldest->ulTime) {
            // Ages are compared instead of times, which stays right across a counter wrap: at now
            // 1000 an entry from 400 has age 600 and replaces one from 700 with age 300.
            pOldest = &e;
        }
    }
    TCP_PEER_MEMORY *p = pFree != nullptr ? pFree : (pExpired != nullptr ? pExpired : pOldest);
    p->peer = peer;
    p->ulTime = now;
    p->ulKind = ulKind;
}

// Opens a socket for each listener that has none, which includes those whose socket TcpAccept
// closed after an error.
void TcpListen(void)
{
    if (!g_tcp.bServer || g_tcp.hListenPool == RTS_INVALID_HANDLE)
        return;
    const RTS_UI32 now = SysTimeGetMs();
    // Attempts are spaced by TCP_LISTEN_RETRY_MS: after one at 5000 ms the next runs at 15001 ms
    // at the earliest. The time is stored before the walk, so failed attempts wait as well.
    if (now - g_tcp.ulLastListen < TCP_LISTEN_RETRY_MS)
        return;
    g_tcp.ulLastListen = now;
    for (auto *p = static_cast<TCP_LISTENER *>(MemPoolGetFirstBlock(g_tcp.hListenPool, nullptr)); p != nullptr;
         p = static_cast<TCP_LISTENER *>(MemPoolGetNextBlock(g_tcp.hListenPool, p, nullptr))) {
        if (RtsHandleValid(p->hSocket))
            continue;
        // Address 0 means any and needs no lookup. Others are looked up again at each attempt to
        // open the socket, so an adapter that gets its address late is still picked up.
        if (p->ulAddress != 0) {
            RTS_UI32 addr = TCP_UNRESOLVED;
            p->ulAddress = SysSockGetIpAddressFromAdapter(p->szAdapter, &addr) == ERR_OK ? addr : TCP_UNRESOLVED;
            if (p->ulAddress == TCP_UNRESOLVED)
                continue;
        }
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        if (!RtsHandleValid(h)) {
            if (!p->bCreateFailureLogged)
                TCP_LOG(LOG_ERROR, 1, 3, "Failed to create a server socket");
            p->bCreateFailureLogged = 1;
            continue;
        }
        SetInt(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, 1);
        SOCKET_ADDRESS sa = {};
        sa.sin_family = SOCKET_AF_INET;
        sa.sin_port = SysSockHtons(g_tcp.usListenPort);
        sa.sin_addr = p->ulAddress;
        RTS_I32 one = 1;
        // The steps stop at the first failure. Non-blocking mode keeps SysSockAccept from waiting
        // if a reported connection has vanished before it is taken.
        if (SysSockBind(h, &sa, sizeof(sa)) != ERR_OK || SysSockListen(h, 5) != ERR_OK || SysSockIoctl(h, SOCKET_FIONBIO, &one) != ERR_OK) {
            SysSockClose(h);
            if (!p->bConfigFailureLogged)
                TCP_LOG(LOG_ERROR, 1, 4, "Failed to configure the server socket on port <port>%d</port>", static_cast<int>(g_tcp.usListenPort));
            p->bConfigFailureLogged = 1;
            continue;
        }
        p->hSocket = h;
    }
}

// Polls the listening sockets without waiting and takes at most one connection from each per call;
// further ones stay in the backlog for the next call.
void TcpAccept(void)
{
    if (!g_tcp.bServer || g_tcp.hListenPool == RTS_INVALID_HANDLE)
        return;
    SOCKET_FD_SET readSet, errorSet;
    SysSockFdZero(&readSet);
    SysSockFdZero(&errorSet);
    for (auto *p = static_cast<TCP_LISTENER *>(MemPoolGetFirstBlock(g_tcp.hListenPool, nullptr)); p != nullptr;
         p = static_cast<TCP_LISTENER *>(MemPoolGetNextBlock(g_tcp.hListenPool, p, nullptr))) {
        if (RtsHandleValid(p->hSocket)) {
            SysSockFdInit(p->hSocket, &readSet);
            SysSockFdInit(p->hSocket, &errorSet);
        }
    }
    if (readSet.fd_count == 0)
        return;
    SOCKET_TIMEVAL tv = {0, 0};
    RTS_I32 nReady = 0;
    if (SysSockSelect(0, &readSet, nullptr, &errorSet, &tv, &nReady) != ERR_OK)
        return;
    for (auto *p = static_cast<TCP_LISTENER *>(MemPoolGetFirstBlock(g_tcp.hListenPool, nullptr)); p != nullptr;
         p = static_cast<TCP_LISTENER *>(MemPoolGetNextBlock(g_tcp.hListenPool, p, nullptr))) {
        if (!RtsHandleValid(p->hSocket))
            continue;
        if (SysSockFdIsset(p->hSocket, &errorSet)) {
            /* Opened again by the next listening attempt. */
            SysSockClose(p->hSocket);
            p->hSocket = RTS_INVALID_HANDLE;
            continue;
        }
        if (!SysSockFdIsset(p->hSocket, &readSet))
            continue;
        SOCKET_ADDRESS sa = {};
        RTS_I32 saLen = sizeof(sa);
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSockAccept(p->hSocket, &sa, &saLen, &r);
        if (!RtsHandleValid(h))
            continue;
        const NETWORK_ADDRESS peer = TcpLinkAddress(SysSockNtohs(sa.sin_port), sa.sin_addr);
        /* The peer memory is shared with the send path: read it under the pool lock. */
        MemPoolLock(g_tcp.hConnPool);
        // Drops a peer outside the filter, and one whose address recently held an accepted
        // connection without sending a valid block, until that memory expires.
        if ((g_tcp.ulPeerFilter != 0 && sa.sin_addr != g_tcp.ulPeerFilter) || TcpPeerRemembered(peer, true)) {
            MemPoolUnlock(g_tcp.hConnPool);
            SysSockClose(h);
            continue;
        }
        ConfigureStream(h, true);
        TCP_CONNECTION *pConn = nullptr;
        if (g_tcp.nAccepted < g_tcp.usMaxServer) {
            pConn = NewConnection(h, peer, BLKDRV_TCP_STATE_ACCEPTED);
            if (pConn == nullptr)
                SysSockClose(h);
        } else {
            SysSockClose(h);
            TCP_LOG(LOG_DEBUG, r, 34, "Server limit of <instances>%d</instances> instances reached", static_cast<int>(g_tcp.usMaxServer));
        }
        if (pConn != nullptr) {
            g_tcp.nAccepted++;
            LogConnected(pConn, 22, 0, "Accept connection from address <ipaddress>%s</ipaddress>, port <port>%d</port>");
            MemPoolAppendUsedBlock(pConn);
        }
        MemPoolUnlock(g_tcp.hConnPool);
    }
}

// Sends from llSendOffset up to the length in the buffer's own header. ERR_OK does not mean that
// all is out: a partial send also returns it, so a caller that needs the buffer checks
// llSendOffset as well. The caller holds the pool lock.
RTS_RESULT TcpSendPending(TCP_CONNECTION *pConn)
{
    if (pConn->llSendOffset < 0)
        return ERR_OK;
    const RTS_I64 total = BlkDrvTcpHeaderLength(pConn->txBuffer);
    if (total > static_cast<RTS_I64>(BLKDRV_TCP_MAX_BLOCK) || pConn->llSendOffset >= total) {
        pConn->llSendOffset = -1;
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockSend(pConn->hSocket, reinterpret_cast<char *>(pConn->txBuffer + pConn->llSendOffset),
                              static_cast<RTS_SIZE>(total - pConn->llSendOffset), 0, &r);
    if (r == ERR_OK) {
        // With a block of 100 bytes and offset 40, 60 are offered; if the socket takes 25, the
        // offset becomes 65 and the next call offers 35.
        pConn->llSendOffset += n;
        if (pConn->llSendOffset >= total)
            pConn->llSendOffset = -1;
        return ERR_OK;
    }
    if (r == ERR_SOCK_WOULD_BLOCK)
        return ERR_NOBUFFER;
    LogConnected(pConn, 15, 1, "Failed to send data to <ipaddress>%s</ipaddress>, port <port>%d</port>");
    // Only marked here: the record stays on the list, which a caller may be walking, and
    // TcpCloseOne removes it.
    pConn->ulState |= BLKDRV_TCP_STATE_CLOSE;
    return ERR_FAILED;
}

// Takes the datagram along because the connect may still be in progress on return; it waits in the
// send buffer until the connection stands. The size must fit that buffer, which BlkDrvTcpSend
// checks beforehand.
RTS_RESULT TcpConnect(const NETWORK_ADDRESS &to, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    const RTS_UI32 ip = TcpLinkIp(to);
    const RTS_UI16 port = TcpLinkPort(to);
    char text[32];
    TcpAddressText(ip, text, sizeof(text));
    if (g_tcp.ulPeerFilter != 0 && ip != g_tcp.ulPeerFilter) {
        TCP_LOG(LOG_DEBUG, 0, 32, "Connect to banned address <ipaddress>%s</ipaddress> port <port>%d</port> suppressed", text,
                static_cast<int>(port));
        return ERR_FAILED;
    }
    TCP_LOG(LOG_DEBUG, 0, 31, "Try to connect to address <ipaddress>%s</ipaddress>, port <port>%d</port>...", text, static_cast<int>(port));
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (!RtsHandleValid(h)) {
        TCP_LOG(LOG_ERROR, 1, 11, "Failed to create a client socket");
        return ERR_FAILED;
    }
    SetInt(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, 1);
    SOCKET_ADDRESS local = {};
    local.sin_family = SOCKET_AF_INET;
    local.sin_addr = g_tcp.bLocalOnly ? SysSockHtonl(0x7F000001u) : 0;
    RTS_I32 one = 1;
    if (SysSockBind(h, &local, sizeof(local)) != ERR_OK || SysSockIoctl(h, SOCKET_FIONBIO, &one) != ERR_OK) {
        SysSockClose(h);
        TCP_LOG(LOG_ERROR, 1, 12, "Failed to config the client socket");
        return ERR_FAILED;
    }
    // The mode switch was already checked above, so this call serves the keep-alive and no-delay
    // options and its result is not needed.
    ConfigureStream(h, false);
    SOCKET_ADDRESS dest = {};
    dest.sin_family = SOCKET_AF_INET;
    dest.sin_port = SysSockHtons(port);
    dest.sin_addr = ip;
    r = SysSockConnect(h, &dest, sizeof(dest));
    // On a non-blocking socket ERR_SOCK_WOULD_BLOCK means that the connect is under way;
    // TcpCompleteConnects finds out how it ends.
    if (r != ERR_OK && r != ERR_SOCK_WOULD_BLOCK) {
        SysSockClose(h);
        TCP_LOG(LOG_DEBUG, r, 13, "Connect call to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed", text,
                static_cast<int>(port));
        return ERR_FAILED;
    }
    // The lock is taken only now, so that creating and connecting the socket do not hold up the
    // other users of the pool.
    MemPoolLock(g_tcp.hConnPool);
    TCP_CONNECTION *p = NewConnection(h, to, r == ERR_OK ? BLKDRV_TCP_STATE_CONNECTED : BLKDRV_TCP_STATE_CONNECTING);
    if (p == nullptr) {
        MemPoolUnlock(g_tcp.hConnPool);
        SysSockClose(h);
        return ERR_FAILED;
    }
    BlkDrvTcpHeaderEncode(p->txBuffer, ulSize);
    memcpy(p->txBuffer + BLKDRV_TCP_HEADER_SIZE, pData, ulSize);
    p->llSendOffset = 0;
    if (p->ulState == BLKDRV_TCP_STATE_CONNECTED) {
        LogConnected(p, 18, 0, "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>");
        // The result is not passed on: a failed send has set the close mark, and the connection is
        // removed by TcpCloseOne.
        TcpSendPending(p);
    }
    MemPoolAppendUsedBlock(p);
    MemPoolUnlock(g_tcp.hConnPool);
    return ERR_OK;
}

// Polls each pending connect on its own with a zero time-out, so the walk does not wait for a slow
// peer.
void TcpCompleteConnects(void)
{
    MemPoolLock(g_tcp.hConnPool);
    for (TCP_CONNECTION *p = First(); p != nullptr; p = Next(p)) {
        if (p->ulState != BLKDRV_TCP_STATE_CONNECTING)
            continue;
        SOCKET_FD_SET writeSet, errorSet;
        SysSockFdZero(&writeSet);
        SysSockFdZero(&errorSet);
        SysSockFdInit(p->hSocket, &writeSet);
        SysSockFdInit(p->hSocket, &errorSet);
        SOCKET_TIMEVAL tv = {0, 0};
        RTS_I32 nReady = 0;
        if (SysSockSelect(0, nullptr, &writeSet, &errorSet, &tv, &nReady) != ERR_OK)
            continue;
        /* A refused connect also reports the socket writable: its pending error decides. */
        RTS_I32 soError = 0;
        RTS_I32 len = sizeof(soError);
        const bool writable = SysSockFdIsset(p->hSocket, &writeSet) != 0;
        if (writable && SysSockGetOption(p->hSocket, SOCKET_SOL, SOCKET_SO_ERROR, reinterpret_cast<char *>(&soError), &len) != ERR_OK)
            soError = 1;
        if (SysSockFdIsset(p->hSocket, &errorSet) || soError != 0) {
            LogConnected(p, 14, 1, "Connect to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed");
            p->ulState |= BLKDRV_TCP_STATE_CLOSE;
            continue;
        }
        if (!writable)
            continue;
        LogConnected(p, 18, 0, "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>");
        p->ulState = BLKDRV_TCP_STATE_CONNECTED;
        // Idle time is counted from here, not from the start of the connect.
        p->ulLastReceive = p->ulLastSend = SysTimeGetMs();
        TcpSendPending(p);
    }
    MemPoolUnlock(g_tcp.hConnPool);
}

// Closes at most one connection per call and, on the way to it, sends what is still pending on the
// connections before it. Records behind the closed one wait for the next call.
void TcpCloseOne(void)
{
    MemPoolLock(g_tcp.hConnPool);
    const RTS_UI32 now = SysTimeGetMs();
    TCP_CONNECTION *pClose = nullptr;
    bool bTimeout = false;
    for (TCP_CONNECTION *p = First(); p != nullptr && pClose == nullptr; p = Next(p)) {
        if (p->ulState & BLKDRV_TCP_STATE_CLOSE) {
            pClose = p;
            break;
        }
        if (p->ulState != BLKDRV_TCP_STATE_ACCEPTED && p->ulState != BLKDRV_TCP_STATE_CONNECTED)
            continue;
        if (TcpSendPending(p) == ERR_FAILED) {
            pClose = p;
            break;
        }
        // An accepted connection that has not yet delivered a valid block gets the separate first
        // time-out.
        const RTS_UI32 timeout =
            (p->ulState == BLKDRV_TCP_STATE_ACCEPTED && !p->bValidBlock) ? g_tcp.ulFirstTimeoutMs : g_tcp.ulTimeoutMs;
        /* Idle: neither a block received nor a datagram queued for longer than the time-out. */
        if (now - p->ulLastReceive > timeout && now - p->ulLastSend > timeout) {
            pClose = p;
            bTimeout = true;
        }
    }
    if (pClose != nullptr) {
        MemPoolRemoveUsedBlock(pClose);
        if (bTimeout)
            LogConnected(pClose, 17, 0, "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed by timeout");
        else
            LogConnected(pClose, 16, 0, "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed");
        TcpCloseSocket(pClose);
        // Compared through a mask because the state may carry the close mark too. Only accepted
        // connections count against the server limit and are remembered.
        if ((pClose->ulState & 7u) == BLKDRV_TCP_STATE_ACCEPTED) {
            // The kind matters to TcpAccept: a silent peer is refused by address for a while, one
            // that sent a valid block is not.
            TcpRememberPeer(pClose->peer, pClose->bValidBlock ? TCP_PEER_KIND_VALID : TCP_PEER_KIND_SILENT);
            if (g_tcp.nAccepted > 0)
                g_tcp.nAccepted--;
        }
        pClose->ulState = BLKDRV_TCP_STATE_FREE;
        MemPoolPutBlock(pClose);
    }
    MemPoolUnlock(g_tcp.hConnPool);
}

// The search and the send run under one lock, so the connection cannot be closed in between.
// ERR_NOBUFFER tells the caller that the connection exists but its buffer is still taken.
extern "C" RTS_RESULT BlkDrvTcpSend(RTS_UI64 hDriver, NETWORK_ADDRESS addrTo, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    if (hDriver != BLKDRV_TCP_DRIVER_HANDLE || (addrTo.nLength != 0 && addrTo.nLength != BLKDRV_TCP_LINK_LEN))
        return ERR_PARAMETER;
    static const RTS_UI8 kAllOnes[BLKDRV_TCP_LINK_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (addrTo.nLength == 0 || memcmp(addrTo.address, kAllOnes, BLKDRV_TCP_LINK_LEN) == 0)
        return ERR_OK; /* the link reaches only peers it addresses directly */
    /* The block must fit the send buffer. */
    if (pData == nullptr || ulSize == 0 || ulSize > BLKDRV_TCP_MAX_DATAGRAM || g_tcp.hConnPool == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    MemPoolLock(g_tcp.hConnPool);
    for (TCP_CONNECTION *p = First(); p != nullptr; p = Next(p)) {
        if (p->ulState != BLKDRV_TCP_STATE_ACCEPTED && p->ulState != BLKDRV_TCP_STATE_CONNECTED &&
            p->ulState != BLKDRV_TCP_STATE_CONNECTING)
            continue;
        if (!TcpLinkEquals(p->peer, addrTo))
            continue;
        // A connecting record still holds the datagram it was opened for, so it answers busy
        // without touching the buffer.
        RTS_RESULT r = ERR_NOBUFFER;
        if (p->ulState != BLKDRV_TCP_STATE_CONNECTING)
            r = TcpSendPending(p);
        /* Each connection holds one block: the rest of the previous one must be out first. */
        if (r == ERR_OK && p->llSendOffset >= 0)
            r = ERR_NOBUFFER;
        if (r == ERR_OK) {
            BlkDrvTcpHeaderEncode(p->txBuffer, ulSize);
            memcpy(p->txBuffer + BLKDRV_TCP_HEADER_SIZE, pData, ulSize);
            p->llSendOffset = 0;
            p->ulLastSend = SysTimeGetMs();
            r = TcpSendPending(p);
            /* Once in the send buffer the block goes out with the next passes; a "busy" answer
               now would make the router queue it and send it twice. */
            if (r == ERR_NOBUFFER)
                r = ERR_OK;
        }
        MemPoolUnlock(g_tcp.hConnPool);
        return r;
    }
    // The remembered link address carries the port the peer connected from, where usually nothing
    // listens, so no connect is tried while the entry lives.
    const bool remembered = g_tcp.bServer && TcpPeerRemembered(addrTo, false);
    MemPoolUnlock(g_tcp.hConnPool);
    if (remembered || !g_tcp.bClient)
        return ERR_FAILED;
    return TcpConnect(addrTo, pData, ulSize);
}
