// The TLS socket class (103) behind the socket interface ISysSocket: a TLS socket is a socket
// connection over a non-blocking TCP socket, and its handle is the connection handle. Mode 2
// hand-shakes during Connect; mode 3 passes plain bytes until the caller starts the handshake
// (a tunnel through an HTTP proxy).
#include "Tls.h"
#include "OpenSSLInternal.h"
#include "SysSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

// The state handed to OpenSSLCheckState by Checked, TlsSockCreate and TlsSockSelect, so these
// entry points share one gate and go no further when the check fails.
constexpr RTS_UI32 kOperational = CMPOPENSSL_STATE_OPERATIONAL;

// Folds the result codes of the TLS layer into three that a socket caller can act on: done, try
// again later, or failed. Any code outside the listed ones, ERR_PARAMETER for instance, comes out
// as ERR_FAILED. TlsSockAccept depends on this, since it tests only for ERR_FAILED when deciding
// whether to drop the new connection.
RTS_RESULT SocketResult(RTS_RESULT r)
{
    if (r == ERR_OK)
        return ERR_OK;
    // A handshake or transfer that waits for the network is no error on a non-blocking socket. The
    // caller repeats the call, typically after a select.
    if (r == ERR_TLS_HANDSHAKE_PENDING || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE)
        return ERR_SOCK_WOULD_BLOCK;
    return ERR_FAILED;
}

/* State check, then the handle: -1, null or not a socket connection gives 2. */
TlsConnection *Checked(const char *pszOperation, RTS_HANDLE hSocket, RTS_RESULT *pResult)
{
    RTS_RESULT r = OpenSSLCheckState(pszOperation, kOperational);
    TlsConnection *p = nullptr;
    if (r == ERR_OK) {
        p = TlsConnFromHandle(hSocket);
        // A handle can resolve to a connection of another kind. Such a connection is refused here
        // because the callers go on to use hIo as a TCP socket.
        if (p == nullptr || p->byKind != TLS_KIND_SOCKET) {
            p = nullptr;
            r = ERR_PARAMETER;
        }
    }
    if (pResult != nullptr)
        *pResult = r;
    return p;
}

/* One more handshake step while the handshake is under way (states 1 and 2). */
RTS_RESULT ContinueHandshake(TlsConnection *p)
{
    // The link state remembers which side this connection plays, so a server resumes with accept
    // and any other state with connect. Mixing the two up would run the wrong half of the
    // handshake.
    return SocketResult(p->byLinkState == TLS_LINK_SERVER_HANDSHAKE ? CmpOpenSSLAccept(p) : CmpOpenSSLConnect(p));
}

bool Handshaking(const TlsConnection *p)
{
    return p->byLinkState == TLS_LINK_SERVER_HANDSHAKE || p->byLinkState == TLS_LINK_CLIENT_HANDSHAKE;
}

// The result pointer is optional for callers of the socket interface, so results are stored
// through this helper instead of being written directly.
void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

// Builds a TLS socket in three steps: create the TCP socket, make it non-blocking, wrap it in a
// connection. The kind asked for becomes the connection's socket mode, which the connect, accept
// and option functions test later.
RTS_HANDLE TlsSockCreate(RTS_HANDLE, CLASSID classId, SOCKET_CREATE_PARAMS *pParams, RTS_RESULT *pResult)
{
    if (classId != CLASSID_CCmpOpenSSL || pParams == nullptr ||
        (pParams->iKind != SOCKET_KIND_TLS && pParams->iKind != SOCKET_KIND_TLS_ON_DEMAND))
        return RTS_INVALID_HANDLE;
    RTS_RESULT r = OpenSSLCheckState("TlsSockCreate", kOperational);
    if (r != ERR_OK) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hSock = SysSockCreate(2, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (hSock == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 on = 1;
    // Non-blocking mode is set before the connection exists, so that handshake steps, reads and
    // writes return "would block" instead of stalling the caller's task.
    r = SysSockIoctl(hSock, SOCKET_FIONBIO, &on);
    if (r != ERR_OK) {
        // No connection owns the TCP socket yet, so it has to be closed here or it would leak.
        SysSockClose(hSock);
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    return CmpOpenSSLNewConnFromSocket(hSock, pParams->u.hTlsContext, static_cast<RTS_UI32>(pParams->iKind), pResult);
}

RTS_RESULT TlsSockClose(RTS_HANDLE hSocket)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockClose", hSocket, &r);
    return p != nullptr ? TlsReleaseConnection(p) : r;
}

RTS_RESULT TlsSockSetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcValue, RTS_I32 iLen)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockSetOption", hSocket, &r);
    if (p == nullptr)
        return r;
    // Options of any other level belong to the TCP socket underneath and are passed on unchanged.
    // Only the TLS level is handled below.
    if (iLevel != TLS_SOCKET_LEVEL)
        return SysSockSetOption(p->hIo, iLevel, iOption, pcValue, iLen);
    if (iOption == TLS_SOCKET_OPT_SERVER_NAME) {
        if (pcValue == nullptr || iLen < 1)
            return ERR_PARAMETER;
        // The copy stops at iLen bytes or at an earlier terminator, so the caller's text need not
        // be null-terminated. It is made before the old name is freed, which leaves the old name
        // in place when memory runs out.
        char *pszName = OPENSSL_strndup(pcValue, static_cast<size_t>(iLen));
        if (pszName == nullptr)
            return ERR_NOMEMORY;
        OPENSSL_free(p->pszServerName);
        p->pszServerName = pszName;
        // Hands the name to OpenSSL for the server name extension of the ClientHello, so it only
        // has an effect if set before the handshake starts. The copy in pszServerName is kept for
        // TlsSockGetOption.
        const int ok = SSL_set_tlsext_host_name(p->pSsl, pszName);
        // The OpenSSL error queue belongs to the thread. An entry left behind here could make a
        // later SSL_get_error on another connection report a failure.
        ERR_clear_error();
        return ok == 1 ? ERR_OK : ERR_FAILED;
    }
    // Switches an on-demand socket from plain bytes to TLS, for example once a proxy has answered
    // the tunnel request. ERR_SOCK_WOULD_BLOCK means the handshake is under way, and further calls
    // to receive or send carry it on.
    if (iOption == TLS_SOCKET_OPT_START_HANDSHAKE) {
        if (p->ulSocketMode != SOCKET_KIND_TLS_ON_DEMAND)
            return ERR_TLS_OPTION_NOT_AVAILABLE;
        if (p->bHandshakeStarted)
            return ERR_TLS_ALREADY_STARTED;
        r = SocketResult(CmpOpenSSLConnect(p));
        if (r == ERR_OK)
            p->bHandshakeStarted = 1;
        return r;
    }
    return ERR_FAILED;
}

RTS_RESULT TlsSockGetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, char *pcValue, RTS_I32 *piLen)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockGetOption", hSocket, &r);
    if (p == nullptr)
        return r;
    if (iLevel != TLS_SOCKET_LEVEL)
        return SysSockGetOption(p->hIo, iLevel, iOption, pcValue, piLen);
    if (iOption == TLS_SOCKET_OPT_SERVER_NAME) {
        if (pcValue == nullptr || piLen == nullptr || *piLen < 1)
            return ERR_PARAMETER;
        if (p->pszServerName == nullptr)
            return ERR_FAILED;
        const size_t len = strlen(p->pszServerName);
        // One byte is kept for the terminator. With the name "example.com" (11 characters) and a
        // buffer of 8, n is 7, the buffer receives "example" plus the terminator, and *piLen
        // becomes 12. A returned length larger than the buffer thus tells the caller that the name
        // was cut and how much room it needs.
        const size_t n = len < static_cast<size_t>(*piLen - 1) ? len : static_cast<size_t>(*piLen - 1);
        memcpy(pcValue, p->pszServerName, n);
        pcValue[n] = 0;
        *piLen = static_cast<RTS_I32>(len + 1);
        return ERR_OK;
    }
    if (iOption == TLS_SOCKET_OPT_START_HANDSHAKE) {
        if (p->ulSocketMode != SOCKET_KIND_TLS_ON_DEMAND)
            return ERR_TLS_OPTION_NOT_AVAILABLE;
        return p->bHandshakeStarted ? ERR_OK : ERR_FAILED;
    }
    return ERR_FAILED;
}

RTS_RESULT TlsSockBind(RTS_HANDLE hSocket, SOCKET_ADDRESS *pAddr, RTS_I32 iSize)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockBind", hSocket, &r);
    return p != nullptr ? SysSockBind(p->hIo, pAddr, iSize) : r;
}

RTS_RESULT TlsSockListen(RTS_HANDLE hSocket, RTS_I32 iMax)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockListen", hSocket, &r);
    return p != nullptr ? SysSockListen(p->hIo, iMax) : r;
}

// Accepts a TCP connection, wraps it with the context and mode of the listening socket and takes
// the first server handshake step. A valid handle may come back together with
// ERR_SOCK_WOULD_BLOCK: the connection then exists and the caller owns it, but its handshake still
// has to be driven on by receive or send calls.
RTS_HANDLE TlsSockAccept(void *, CLASSID, RTS_HANDLE hSocket, SOCKET_ADDRESS *pAddr, RTS_I32 *piSize, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockAccept", hSocket, &r);
    if (p == nullptr) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // An on-demand socket starts its handshake as a client through TlsSockSetOption, so this mode
    // has no accepting side.
    if (p->ulSocketMode == SOCKET_KIND_TLS_ON_DEMAND) {
        SetResult(pResult, ERR_TLS_OPTION_NOT_AVAILABLE);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hNew = SysSockAccept(p->hIo, pAddr, piSize, &r);
    if (hNew == RTS_INVALID_HANDLE) {
        // Makes sure that an invalid handle is never reported together with ERR_OK.
        SetResult(pResult, r != ERR_OK ? r : ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 on = 1;
    // An accepted socket does not inherit non-blocking mode from its listener on every platform,
    // so it is set again for the new one.
    r = SysSockIoctl(hNew, SOCKET_FIONBIO, &on);
    if (r != ERR_OK) {
        SysSockClose(hNew);
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hConn = CmpOpenSSLNewConnFromSocket(hNew, p->pContext, p->ulSocketMode, &r);
    if (hConn == RTS_INVALID_HANDLE) {
        SetResult(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    r = SocketResult(CmpOpenSSLAccept(hConn));
    if (r == ERR_FAILED) {
        // The caller receives no handle in this case and could not close the connection, so it is
        // released here.
        TlsReleaseConnection(static_cast<TlsConnection *>(hConn));
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    SetResult(pResult, r);
    return hConn;
}

// Meant to be called repeatedly until it returns ERR_OK. The first phase connects TCP, the second
// runs the TLS handshake, and the link state tells which phase a call is in.
RTS_RESULT TlsSockConnect(RTS_HANDLE hSocket, SOCKET_ADDRESS *pAddr, RTS_I32 iSize)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockConnect", hSocket, &r);
    if (p == nullptr)
        return r;
    if (p->byLinkState == TLS_LINK_NEW) {
        r = SysSockConnect(p->hIo, pAddr, iSize);
        // While the TCP connect is still in progress the link state stays TLS_LINK_NEW, so the
        // next call comes back here and asks again. "Already connected" is then the sign that an
        // earlier attempt has succeeded.
        if (r != ERR_OK && r != ERR_SOCK_ALREADY_CONNECTED)
            return r;
        if (p->ulSocketMode == SOCKET_KIND_TLS_ON_DEMAND) {
            // From here on receive and send pass bytes straight to the TCP socket until the
            // handshake is started by option.
            p->byLinkState = TLS_LINK_PLAIN;
            return ERR_OK;
        }
        return SocketResult(CmpOpenSSLConnect(p));
    }
    if (p->ulSocketMode == SOCKET_KIND_TLS_ON_DEMAND)
        return ERR_OK;
    if (p->byLinkState == TLS_LINK_ESTABLISHED)
        return ERR_OK;
    return SocketResult(CmpOpenSSLConnect(p));
}

/* Translates a set of TLS sockets into one of their TCP sockets; 2 for an entry that is not a
   socket connection. */
RTS_RESULT ToSystemSet(const SOCKET_FD_SET *pTls, SOCKET_FD_SET *pSys)
{
    pSys->fd_count = 0;
    const RTS_UI32 n = pTls->fd_count < SOCKET_FD_SETSIZE ? pTls->fd_count : SOCKET_FD_SETSIZE;
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (pTls->fd_array[i] == RTS_INVALID_HANDLE)
            continue;
        const TlsConnection *p = TlsConnFromHandle(pTls->fd_array[i]);
        if (p == nullptr || p->byKind != TLS_KIND_SOCKET)
            return ERR_PARAMETER;
        // Skipped invalid handles leave no gap, so positions in the two sets can differ.
        // FromSystemSet therefore matches by socket and not by index.
        pSys->fd_array[pSys->fd_count++] = p->hIo;
    }
    return ERR_OK;
}

/* Rebuilds the TLS set from the ready TCP sockets, in their order: each is searched beginning
   after the entry found last, wrapping around once. */
void FromSystemSet(SOCKET_FD_SET *pTls, const SOCKET_FD_SET *pSys)
{
    const RTS_UI32 n = pTls->fd_count < SOCKET_FD_SETSIZE ? pTls->fd_count : SOCKET_FD_SETSIZE;
    RTS_HANDLE found[SOCKET_FD_SETSIZE];
    RTS_UI32 count = 0;
    // Starting at the last entry makes the first search begin at index 0, because (n - 1 + 1) % n
    // is 0.
    RTS_UI32 last = n > 0 ? n - 1 : 0;
    const RTS_UI32 ready = pSys->fd_count < SOCKET_FD_SETSIZE ? pSys->fd_count : SOCKET_FD_SETSIZE;
    for (RTS_UI32 k = 0; k < ready && n > 0; ++k) {
        for (RTS_UI32 step = 1; step <= n; ++step) {
            // With TLS entries A, B, C, D and the sockets of C and D ready, the first search
            // passes indexes 0 and 1 and stops at 2; the second starts at 3 and hits at once.
            // Starting after the last hit also maps a handle that is listed twice to its two
            // entries in turn.
            const RTS_UI32 i = (last + step) % n;
            const TlsConnection *p = TlsConnFromHandle(pTls->fd_array[i]);
            if (p != nullptr && p->hIo == pSys->fd_array[k]) {
                found[count++] = pTls->fd_array[i];
                last = i;
                break;
            }
        }
    }
    // The results are copied only after all searches are done, since the searches still read the
    // original entries of this array.
    for (RTS_UI32 i = 0; i < count; ++i)
        pTls->fd_array[i] = found[i];
    pTls->fd_count = count;
}

// Waits on the TCP sockets behind the TLS handles, then rewrites the caller's sets so that they
// hold only the ready TLS handles. A bad entry in any set ends the call before the wait and leaves
// the caller's sets as they were.
RTS_RESULT TlsSockSelect(RTS_HANDLE, RTS_I32 iCount, SOCKET_FD_SET *pRead, SOCKET_FD_SET *pWrite, SOCKET_FD_SET *pExcept,
                         SOCKET_TIMEVAL *ptv, RTS_I32 *pnReady)
{
    RTS_RESULT r = OpenSSLCheckState("TlsSockSelect", kOperational);
    if (r != ERR_OK)
        return r;
    if (pRead == nullptr && pWrite == nullptr && pExcept == nullptr)
        return ERR_PARAMETER;
    SOCKET_FD_SET sysRead = {}, sysWrite = {}, sysExcept = {};
    SOCKET_FD_SET *tls[3] = {pRead, pWrite, pExcept};
    SOCKET_FD_SET *sys[3] = {&sysRead, &sysWrite, &sysExcept};
    for (int i = 0; i < 3; ++i)
        if (tls[i] != nullptr && (r = ToSystemSet(tls[i], sys[i])) != ERR_OK)
            return r;
    r = SysSockSelect(iCount, pRead != nullptr ? &sysRead : nullptr, pWrite != nullptr ? &sysWrite : nullptr,
                      pExcept != nullptr ? &sysExcept : nullptr, ptv, pnReady);
    for (int i = 0; i < 3; ++i) {
        if (tls[i] == nullptr)
            continue;
        // After a failed wait the sets are emptied, so a caller that looks only at the sets finds
        // no socket ready.
        if (r != ERR_OK)
            tls[i]->fd_count = 0;
        else
            FromSystemSet(tls[i], sys[i]);
    }
    return r;
}

RTS_RESULT TlsSockShutdown(RTS_HANDLE hSocket, RTS_I32)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockShutdown", hSocket, &r);
    if (p == nullptr)
        return r;
    // Closing takes two stages: TLS is shut down first, and once the link state says so, a further
    // call shuts down the TCP socket in both directions. The pending code of the first stage is
    // returned as it is, not turned into ERR_SOCK_WOULD_BLOCK.
    if (p->byLinkState == TLS_LINK_SHUT_DOWN)
        return SysSockShutdown(p->hIo, SOCKET_SHUT_RDWR);
    r = CmpOpenSSLShutdown(p);
    return r == ERR_OK || r == ERR_TLS_HANDSHAKE_PENDING ? r : ERR_FAILED;
}

RTS_RESULT TlsSockIoctl(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32 *piParameter)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockIoctl", hSocket, &r);
    return p != nullptr ? SysSockIoctl(p->hIo, iCommand, piParameter) : r;
}

RTS_I32 TlsSockFdIsset(RTS_HANDLE hSocket, SOCKET_FD_SET *pSet)
{
    RTS_RESULT r = ERR_OK;
    // The caller's sets hold TLS handles, so the lookup uses hSocket itself and not the TCP socket
    // behind it. The same holds for TlsSockFdInit.
    return Checked("TlsSockFdIsset", hSocket, &r) != nullptr ? SysSockFdIsset(hSocket, pSet) : 0;
}

RTS_RESULT TlsSockFdInit(RTS_HANDLE hSocket, SOCKET_FD_SET *pSet)
{
    RTS_RESULT r = ERR_OK;
    return Checked("TlsSockFdInit", hSocket, &r) != nullptr ? SysSockFdInit(hSocket, pSet) : r;
}

// What a call does depends on the link state: continue the handshake, read decrypted data, or read
// plain bytes. A call that advances the handshake returns 0 bytes even if that step completes it
// with ERR_OK, so 0 with ERR_OK does not mean the peer has closed; data comes with a later call.
RTS_SSIZE TlsSockRecv(RTS_HANDLE hSocket, char *pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockRecv", hSocket, &r);
    if (p == nullptr) {
        SetResult(pResult, r);
        return 0;
    }
    RTS_SSIZE n = 0;
    if (Handshaking(p)) {
        r = ContinueHandshake(p);
    } else if (p->byLinkState == TLS_LINK_ESTABLISHED && pBuffer != nullptr && size > 0) {
        // The TLS read takes a signed 32-bit length, so larger requests are cut to 2147483647
        // bytes instead of turning negative in the cast.
        const RTS_I32 iSize = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<RTS_I32>(size);
        n = CmpOpenSSLRead(p, pBuffer, iSize, (iFlags & SOCKET_MSG_PEEK) != 0, &r);
        r = SocketResult(r);
    } else if (p->byLinkState == TLS_LINK_PLAIN && pBuffer != nullptr && size > 0) {
        return SysSockRecv(p->hIo, pBuffer, size, 0, pResult);
    } else {
        r = ERR_FAILED;
    }
    SetResult(pResult, r);
    return n;
}

RTS_SSIZE TlsSockRecvMsg(RTS_HANDLE hSocket, SOCKET_MSG *pMsg, RTS_I32, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockRecvMsg", hSocket, &r);
    RTS_SSIZE n = 0;
    // Nothing to do here: r already holds the error from Checked and is reported below.
    if (p == nullptr) {
    } else if (Handshaking(p)) {
        r = ContinueHandshake(p);
    } else if (p->byLinkState == TLS_LINK_ESTABLISHED && pMsg != nullptr && pMsg->pBuffer != nullptr) {
        // Message receive works only on the plain link; an established TLS link has to be read
        // with TlsSockRecv.
        r = ERR_NOT_SUPPORTED;
    } else if (p->byLinkState == TLS_LINK_PLAIN && pMsg != nullptr && pMsg->pBuffer != nullptr) {
        n = SysSockRecvMsg(p->hIo, pMsg, 0, &r);
    } else {
        r = ERR_FAILED;
    }
    SetResult(pResult, r);
    // Every result other than ERR_OK gives -1 here, a pending handshake included, whereas
    // TlsSockRecv returns 0 in that case.
    return r != ERR_OK ? -1 : n;
}

// Mirrors TlsSockRecv. While the handshake runs, none of pData is sent and 0 is returned, so the
// caller has to offer the same data again.
RTS_SSIZE TlsSockSend(RTS_HANDLE hSocket, char *pData, RTS_SIZE size, RTS_I32, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockSend", hSocket, &r);
    if (p == nullptr) {
        SetResult(pResult, r);
        return 0;
    }
    RTS_SSIZE n = 0;
    if (Handshaking(p)) {
        r = ContinueHandshake(p);
    } else if (p->byLinkState == TLS_LINK_ESTABLISHED && pData != nullptr && size > 0) {
        // Sizes above 2147483647 are cut to fit the signed length. The return value tells how much
        // was taken, and the caller sends the rest with further calls.
        const RTS_I32 iSize = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<RTS_I32>(size);
        n = CmpOpenSSLWrite(p, pData, iSize, &r);
        r = SocketResult(r);
    } else if (p->byLinkState == TLS_LINK_PLAIN && pData != nullptr && size > 0) {
        return SysSockSend(p->hIo, pData, size, 0, pResult);
    } else {
        r = ERR_FAILED;
    }
    SetResult(pResult, r);
    return n;
}

// Datagram calls have no meaning on a TLS stream, so this and TlsSockSendTo report
// ERR_NOTIMPLEMENTED without looking at the handle.
RTS_SSIZE TlsSockRecvFrom(RTS_HANDLE, char *, RTS_SIZE, RTS_I32, SOCKET_ADDRESS *, RTS_I32, RTS_RESULT *pResult)
{
    SetResult(pResult, ERR_NOTIMPLEMENTED);
    return 0;
}

RTS_SSIZE TlsSockSendTo(RTS_HANDLE, char *, RTS_SIZE, RTS_I32, SOCKET_ADDRESS *, RTS_I32, RTS_RESULT *pResult)
{
    SetResult(pResult, ERR_NOTIMPLEMENTED);
    return 0;
}

RTS_RESULT TlsSockGetPeerName(RTS_HANDLE hSocket, SOCKET_ADDRESS *pAddr, RTS_I32 *piSize)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockGetPeerName", hSocket, &r);
    return p != nullptr ? SysSockGetPeerName(p->hIo, pAddr, piSize) : r;
}

RTS_RESULT TlsSockGetSockName(RTS_HANDLE hSocket, SOCKET_ADDRESS *pAddr, RTS_I32 *piSize)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsSockGetSockName", hSocket, &r);
    return p != nullptr ? SysSockGetSockName(p->hIo, pAddr, piSize) : r;
}

// Rejects only the null and invalid handles. It neither checks the component state nor looks up
// the connection, so it answers in any state.
CLASSID TlsSockGetClassId(RTS_HANDLE hSocket, RTS_RESULT *pResult)
{
    if (hSocket == nullptr || hSocket == RTS_INVALID_HANDLE) {
        SetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    SetResult(pResult, ERR_OK);
    return CLASSID_CCmpOpenSSL;
}

} // namespace

// Fills the caller's function table so that code written against ISysSocket can use TLS sockets
// unchanged. pInterface must point to a complete ISysSocket, as each slot is written without a
// check.
extern "C" void CmpOpenSSLFillSocketInterface(void *pInterface, void *pInstance)
{
    auto *t = static_cast<ISysSocket *>(pInterface);
    t->pInstance = pInstance;
    t->ISysSockCreate = TlsSockCreate;
    t->ISysSockClose = TlsSockClose;
    t->ISysSockSetOption = TlsSockSetOption;
    t->ISysSockGetOption = TlsSockGetOption;
    t->ISysSockBind = TlsSockBind;
    t->ISysSockListen = TlsSockListen;
    t->ISysSockAccept = TlsSockAccept;
    t->ISysSockConnect = TlsSockConnect;
    t->ISysSockSelect = TlsSockSelect;
    t->ISysSockShutdown = TlsSockShutdown;
    t->ISysSockIoctl = TlsSockIoctl;
    t->ISysSockFdIsset = TlsSockFdIsset;
    t->ISysSockFdInit = TlsSockFdInit;
    t->ISysSockRecv = TlsSockRecv;
    t->ISysSockRecvMsg = TlsSockRecvMsg;
    t->ISysSockSend = TlsSockSend;
    t->ISysSockRecvFrom = TlsSockRecvFrom;
    t->ISysSockSendTo = TlsSockSendTo;
    t->ISysSockGetPeerName = TlsSockGetPeerName;
    t->ISysSockGetSockName = TlsSockGetSockName;
    t->ISysSockGetClassId = TlsSockGetClassId;
}

// The table must consist of pInstance plus CMPOPENSSL_SOCKET_SLOTS function pointers and nothing
// else. Adding a slot to ISysSocket alone stops the build here, a reminder to extend the
// assignments above as well.
static_assert(sizeof(ISysSocket) == sizeof(void *) * (1 + CMPOPENSSL_SOCKET_SLOTS));
