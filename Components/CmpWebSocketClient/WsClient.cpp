// The client's life cycle: creation, connecting through the socket classes, the poll step that
// advances the connection, sending and closing.
#include "WsClientInternal.h"
#include "CM.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "LogClasses.h"
#include "SysMem.h"
#include "SysMutex.h"
#include "Tls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Copies the text with its NUL into a block of its own. A null result means either that no text
// was given or that memory ran out, so WsClientCreate looks at the source text again to tell the
// two apart.
char *CopyText(const char *psz)
{
    if (psz == nullptr)
        return nullptr;
    const size_t n = strlen(psz) + 1;
    char *p = static_cast<char *>(SysMemAllocData(WS_MEM_NAME, n, nullptr));
    if (p != nullptr)
        memcpy(p, psz, n);
    return p;
}

void FreeData(void *p)
{
    if (p != nullptr)
        SysMemFreeData(WS_MEM_NAME, p);
}

// Also clears up a half-built client, hence the checks for null and for both forms of a missing
// lock. The socket must be released before this, as WsClientDelete does with ForgetSocket. The
// proxy record and the wake belong to the owner and are left alone.
void FreeClient(WsClient *p)
{
    FreeData(p->pSendBuffer);
    FreeData(p->pReceiveBuffer);
    FreeData(p->pCarry);
    FreeData(p->pszUrl);
    FreeData(p->pszSubprotocol);
    FreeData(p->pszCookieLine);
    if (p->hSendLock != RTS_INVALID_HANDLE && p->hSendLock != nullptr)
        SysMutexDelete(p->hSendLock);
    SysMemFreeData(WS_MEM_NAME, p);
}

/* Creates the socket class instance and its socket. */
RTS_RESULT CreateSocket(WsClient *p)
{
    RTS_RESULT r = ERR_FAILED;
    p->classId = p->bSecure ? CLASSID_CCmpOpenSSL : CLASSID_CSysSocket;
    p->hInstance = CMCreateInstance(p->classId, &r);
    if (p->hInstance == nullptr || p->hInstance == RTS_INVALID_HANDLE) {
        p->hInstance = RTS_INVALID_HANDLE;
        return ERR_OK; /* not even an instance: the owner's time-out ends the attempt */
    }
    auto *pHead = static_cast<CLASS_INSTANCE_HEAD *>(p->hInstance);
    p->pSocket = pHead->QueryInterface != nullptr
                     ? static_cast<ISysSocket *>(pHead->QueryInterface(pHead, ITFID_ISysSocket, &r))
                     : nullptr;
    // An instance without the socket interface is of no use, so it is deleted at once and the
    // handle reset, which keeps a later ForgetSocket from deleting it a second time.
    if (p->pSocket == nullptr) {
        CMDeleteInstance2(p->classId, p->hInstance);
        p->hInstance = RTS_INVALID_HANDLE;
        return ERR_OK;
    }
    SOCKET_CREATE_PARAMS params = {};
    if (p->bSecure) {
        // Through a proxy the CONNECT exchange has to pass in plain text before TLS begins. The
        // socket is therefore created without starting the handshake, and WsClientProcess starts
        // it in the state WS_EVENT_PROXY_CONNECTED.
        const bool bProxy = p->pProxy != nullptr && p->pProxy->bEnabled;
        params.iKind = bProxy ? SOCKET_KIND_TLS_ON_DEMAND : SOCKET_KIND_TLS;
        params.u.hTlsContext = p->hTlsContext;
    } else {
        params.iKind = SOCKET_KIND_PLAIN;
        params.u.plain.iAddressFamily = SOCKET_AF_INET;
        params.u.plain.iType = SOCKET_STREAM;
        params.u.plain.iProtocol = SOCKET_IPPROTO_TCP;
    }
    r = ERR_FAILED;
    p->hSocket = p->pSocket->ISysSockCreate(p->pSocket->pInstance, p->classId, &params, &r);
    if (p->hSocket == RTS_INVALID_HANDLE) {
        CMDeleteInstance2(p->classId, p->hInstance);
        p->hInstance = RTS_INVALID_HANDLE;
        p->pSocket = nullptr;
        // A failed creation must not come back as ERR_OK, even if the socket class left its result
        // untouched.
        return r != ERR_OK ? r : ERR_FAILED;
    }
    // The name travels in the first message of the TLS handshake, so it has to be set before
    // connecting. The length includes the NUL: a host name of 11 characters is passed with length
    // 12.
    if (p->bSecure && p->bSendHostName)
        p->pSocket->ISysSockSetOption(p->hSocket, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, p->szHost,
                                      static_cast<RTS_I32>(strlen(p->szHost) + 1));
    return ERR_OK;
}

// Closes the socket before deleting the instance it came from, and deletes the instance only if
// the close succeeded. All fields are reset at the end, so a second call finds nothing to do. It
// reports no event; WsCloseSocket is the variant that tells the owner.
void ForgetSocket(WsClient *p)
{
    if (p->pSocket != nullptr && p->hSocket != RTS_INVALID_HANDLE) {
        if (p->pSocket->ISysSockClose(p->hSocket) == ERR_OK && p->hInstance != RTS_INVALID_HANDLE)
            CMDeleteInstance2(p->classId, p->hInstance);
    } else if (p->hInstance != RTS_INVALID_HANDLE) {
        CMDeleteInstance2(p->classId, p->hInstance);
    }
    p->hSocket = RTS_INVALID_HANDLE;
    p->hInstance = RTS_INVALID_HANDLE;
    p->pSocket = nullptr;
    p->bConnected = 0;
}

/* Readiness of the socket for writing (connecting) or reading within ulWaitMs: 1 ready, 0 not, -1
   failed; *pbError tells of a pending error condition. */
int Poll(WsClient *p, bool bWrite, RTS_UI32 ulWaitMs, bool *pbError)
{
    SOCKET_FD_SET set = {};
    SOCKET_FD_SET except = {};
    p->pSocket->ISysSockFdInit(p->hSocket, &set);
    p->pSocket->ISysSockFdInit(p->hSocket, &except);
    // Select takes seconds and microseconds: 1500 ms become 1 s and 500000 us, and 0 ms make it
    // return at once.
    SOCKET_TIMEVAL tv = {static_cast<RTS_I32>(ulWaitMs / 1000), static_cast<RTS_I32>((ulWaitMs % 1000) * 1000)};
    RTS_I32 n = 0;
    const RTS_RESULT r = p->pSocket->ISysSockSelect(p->hSocket, 1, bWrite ? nullptr : &set, bWrite ? &set : nullptr,
                                                    &except, &tv, &n);
    if (pbError != nullptr)
        *pbError = r == ERR_OK && n > 0 && p->pSocket->ISysSockFdIsset(p->hSocket, &except);
    if (r != ERR_OK)
        return -1;
    // The count may be positive because of the except set alone, so the socket's membership in its
    // own set decides.
    return n > 0 && p->pSocket->ISysSockFdIsset(p->hSocket, &set) ? 1 : 0;
}

/* The system socket under the client's socket: the socket itself for "ws://", the TLS connection's
   socket for "wss://". */
RTS_HANDLE SystemSocket(WsClient *p)
{
    if (!p->bSecure)
        return p->hSocket;
    // A TLS connection that does not run directly on a socket has nothing the system's select
    // could watch. WaitOpen then falls back to the select of the socket class.
    const TlsConnection *pTls = TlsConnFromHandle(p->hSocket);
    return pTls != nullptr && pTls->byKind == TLS_KIND_SOCKET ? pTls->hIo : RTS_INVALID_HANDLE;
}

// Result of WaitOpen. Both flags stay false after a time-out, after a failed select and when only
// the wake was signalled.
struct Readiness {
    bool bRead = false;
    bool bWrite = false;
};

/* The wait of the open connection: up to ulWaitMs for received bytes, for room to send while a
   frame is partly sent, and for the owner's wake (drained here). */
Readiness WaitOpen(WsClient *p, RTS_UI32 ulWaitMs)
{
    // Another thread may be sending, so the count is read under the lock, but the lock is released
    // before the wait so that senders are not held up by it. A frame that becomes partly sent
    // during the wait is watched for room only in the next call.
    SysMutexEnter(p->hSendLock);
    const bool bSending = p->ulSendCount != 0;
    SysMutexLeave(p->hSendLock);
    SOCKET_TIMEVAL tv = {static_cast<RTS_I32>(ulWaitMs / 1000), static_cast<RTS_I32>((ulWaitMs % 1000) * 1000)};
    SOCKET_FD_SET rd = {};
    SOCKET_FD_SET wr = {};
    RTS_I32 n = 0;
    Readiness ready;
    const RTS_HANDLE hWake = WsWakeSocket(p->pWake);
    // The wake is a system socket and can share a select only with another system socket. Without
    // a wake, or without a system socket under the connection, the socket class waits alone and a
    // signal does not end the wait.
    const RTS_HANDLE hSystem = hWake != RTS_INVALID_HANDLE ? SystemSocket(p) : RTS_INVALID_HANDLE;
    if (hSystem != RTS_INVALID_HANDLE) {
        rd.fd_count = 2;
        rd.fd_array[0] = hSystem;
        rd.fd_array[1] = hWake;
        wr.fd_count = 1;
        wr.fd_array[0] = hSystem;
        if (SysSockSelect(0, &rd, bSending ? &wr : nullptr, nullptr, &tv, &n) != ERR_OK)
            return ready;
        // The wake must be emptied here, otherwise its pending signal would end every later wait
        // immediately. It only ends the wait and counts neither as readable nor as writable.
        if (SysSockFdIsset(hWake, &rd))
            WsWakeDrain(p->pWake);
        ready.bRead = SysSockFdIsset(hSystem, &rd) != 0;
        ready.bWrite = bSending && SysSockFdIsset(hSystem, &wr) != 0;
        return ready;
    }
    p->pSocket->ISysSockFdInit(p->hSocket, &rd);
    p->pSocket->ISysSockFdInit(p->hSocket, &wr);
    if (p->pSocket->ISysSockSelect(p->hSocket, 1, &rd, bSending ? &wr : nullptr, nullptr, &tv, &n) != ERR_OK || n <= 0)
        return ready;
    ready.bRead = p->pSocket->ISysSockFdIsset(p->hSocket, &rd) != 0;
    ready.bWrite = bSending && p->pSocket->ISysSockFdIsset(p->hSocket, &wr) != 0;
    return ready;
}

// Finishes the non-blocking connect begun by WsClientConnect and then sends the first request. It
// asks without waiting and returns while the outcome is open, so the owner has to keep calling
// WsClientProcess.
void ProcessConnecting(WsClient *p)
{
    if (!p->bConnected) {
        bool bError = false;
        const int ready = Poll(p, true, 0, &bError);
        // Platforms differ in how they show a refused connection: some raise the error condition,
        // others mark the socket writable and give the error on the next connect call. Both ways
        // end in WsCloseSocket.
        if (bError || ready < 0) {
            WsCloseSocket(p, 0);
            return;
        }
        if (ready == 0)
            return;
        // Connecting again on a writable socket fetches the outcome of the first attempt.
        // ERR_SOCK_ALREADY_CONNECTED therefore means success here.
        const RTS_RESULT r = p->pSocket->ISysSockConnect(p->hSocket, &p->peer, sizeof(p->peer));
        if (r == ERR_OK || r == ERR_SOCK_ALREADY_CONNECTED)
            p->bConnected = 1;
        else if (r == ERR_SOCK_WOULD_BLOCK)
            return;
        else {
            WsCloseSocket(p, 0);
            return;
        }
    }
    if (p->pProxy != nullptr && p->pProxy->bEnabled)
        WsClientSendProxyConnect(p);
    else
        WsClientSendUpgradeRequest(p);
}

/* Receives handshake text after what is already in the receive buffer (one byte stays for the NUL).
   An answer followed by the end of the connection (a proxy's refusal) is still judged: *pbGone
   tells that nothing more can come. */
bool ReceiveText(WsClient *p, bool *pbGone)
{
    *pbGone = false;
    for (;;) {
        // Leaves the last byte for the NUL: a buffer of 1024 bytes takes at most 1023 bytes of
        // text, with the NUL at index 1023. A full buffer is handed to the check as it is.
        if (p->ulReceiveCount + 1 >= p->ulBufferSize)
            return true;
        RTS_RESULT r = ERR_OK;
        const RTS_SSIZE n = WsSocketRecv(p, p->pReceiveBuffer + p->ulReceiveCount, p->ulBufferSize - 1 - p->ulReceiveCount, &r);
        if (n > 0) {
            p->ulReceiveCount += static_cast<RTS_UI32>(n);
            p->pReceiveBuffer[p->ulReceiveCount] = 0;
            continue;
        }
        // These results only mean that nothing more is available now. What has arrived stays in
        // the buffer, and the next call appends to it.
        if (r == ERR_SOCK_WOULD_BLOCK || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE || r == ERR_TLS_HANDSHAKE_PENDING)
            return true;
        // The connection ended or failed. Without a single byte there is no answer to judge, so
        // the client closes here and the caller must not close it again.
        if (p->ulReceiveCount == 0) {
            WsCloseSocket(p, 0);
            return false;
        }
        *pbGone = true;
        return true;
    }
}

} // namespace

// The handle is the address of the client itself, so it must not be used after WsClientDelete.
WsClient *WsClientFromHandle(RTS_HANDLE hClient)
{
    if (!RtsHandleValid(hClient))
        return nullptr;
    return static_cast<WsClient *>(hClient);
}

void WsLog(RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(nullptr, CMPID_CmpWebSocketClient, ulClass, error, 0, pszFormat, args);
    va_end(args);
}

// Ping, pong and sent are mere notices; every other event is also the new state. The state is set
// before the callback runs, so the owner's code already sees it and may call back into the client.
// The callback must not delete the client, because callers go on using it afterwards.
void WsReport(WsClient *p, RTS_UI32 ulEvent, RTS_UI32 ulCode)
{
    if (ulEvent != WS_EVENT_PING && ulEvent != WS_EVENT_PONG && ulEvent != WS_EVENT_SENT)
        p->ulState = ulEvent;
    if (p->pfState != nullptr)
        p->pfState(p, p->pUser, ulEvent, ulCode);
}

// Ends a connection from whatever state it is in. Everything belonging to it is reset before the
// owner hears of it, so no half-read frame or unsent rest reaches the next connection.
void WsCloseSocket(WsClient *p, RTS_UI16 usCode)
{
    ForgetSocket(p);
    p->ulSendCount = p->ulSendDone = 0;
    p->ulHeaderCount = 0;
    p->bHeaderComplete = 0;
    p->bInFragmentedMessage = 0;
    p->ulReceiveCount = 0;
    p->ulCarryCount = p->ulCarryPos = 0;
    // Two reports follow each other: closed with its code, then idle. A connect started from the
    // closed callback would have its state overwritten by the idle report.
    WsReport(p, WS_EVENT_CLOSED, usCode);
    WsReport(p, WS_EVENT_IDLE, 0);
}

// Bytes already taken off the socket are delivered first, so the order of the stream is kept. With
// 10 carried bytes of which 4 are used, a request for 14 returns the remaining 6, and the socket
// is read only on the next call.
RTS_SSIZE WsSocketRecv(WsClient *p, RTS_UI8 *pBuffer, RTS_UI32 ulSize, RTS_RESULT *pResult)
{
    if (p->ulCarryPos < p->ulCarryCount) {
        const RTS_UI32 n = std::min(ulSize, p->ulCarryCount - p->ulCarryPos);
        memcpy(pBuffer, p->pCarry + p->ulCarryPos, n);
        p->ulCarryPos += n;
        *pResult = ERR_OK;
        return n;
    }
    if (p->pSocket == nullptr) {
        *pResult = ERR_FAILED;
        return -1;
    }
    *pResult = ERR_OK;
    return p->pSocket->ISysSockRecv(p->hSocket, reinterpret_cast<char *>(pBuffer), ulSize, 0, pResult);
}

// May send less than asked. The callers keep the unsent rest and offer it again.
RTS_SSIZE WsSocketSend(WsClient *p, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_RESULT *pResult)
{
    if (p->pSocket == nullptr) {
        *pResult = ERR_FAILED;
        return -1;
    }
    *pResult = ERR_OK;
    return p->pSocket->ISysSockSend(p->hSocket, reinterpret_cast<char *>(const_cast<RTS_UI8 *>(pData)), ulSize, 0, pResult);
}

extern "C" {

RTS_HANDLE WsClientCreate(RTS_UI32 ulBufferSize, const char *pszUrl, const char *pszSubprotocol, RTS_HANDLE hTlsContext,
                          void *pUser, PFWSDATACALLBACK pfData, PFWSSTATECALLBACK pfState, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    if (pszUrl == nullptr || ulBufferSize < WS_BUFFER_MIN) {
        r = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    auto *p = static_cast<WsClient *>(SysMemAllocData(WS_MEM_NAME, sizeof(WsClient), nullptr));
    if (p == nullptr) {
        r = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    // Zero is not the invalid handle, so after clearing the record the handles are set one by one;
    // ForgetSocket and WsClientConnect compare with RTS_INVALID_HANDLE.
    memset(p, 0, sizeof(*p));
    p->hSendLock = RTS_INVALID_HANDLE;
    p->hSocket = RTS_INVALID_HANDLE;
    p->hInstance = RTS_INVALID_HANDLE;
    p->hTlsContext = hTlsContext;
    p->ulBufferSize = ulBufferSize;
    p->pUser = pUser;
    p->pfData = pfData;
    p->pfState = pfState;
    p->pSendBuffer = static_cast<RTS_UI8 *>(SysMemAllocData(WS_MEM_NAME, ulBufferSize, nullptr));
    p->pReceiveBuffer = static_cast<RTS_UI8 *>(SysMemAllocData(WS_MEM_NAME, ulBufferSize, nullptr));
    p->pszUrl = CopyText(pszUrl);
    p->pszSubprotocol = (pszSubprotocol != nullptr && pszSubprotocol[0] != 0) ? CopyText(pszSubprotocol) : nullptr;
    RTS_RESULT rLock = ERR_FAILED;
    p->hSendLock = SysMutexCreate(&rLock);
    // Checks all allocations at once, as FreeClient copes with any mixture of them. An empty
    // subprotocol counts as none and is not a failure.
    if (p->pSendBuffer == nullptr || p->pReceiveBuffer == nullptr || p->pszUrl == nullptr ||
        (pszSubprotocol != nullptr && pszSubprotocol[0] != 0 && p->pszSubprotocol == nullptr) ||
        p->hSendLock == RTS_INVALID_HANDLE || p->hSendLock == nullptr) {
        FreeClient(p);
        r = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    // Whether a TLS context is needed is known only once the URL has been parsed. A plain
    // connection is accepted without one.
    r = WsClientParseUrl(p);
    if (r == ERR_OK && p->bSecure && !RtsHandleValid(hTlsContext))
        r = ERR_INVALID_HANDLE;
    if (r != ERR_OK) {
        FreeClient(p);
        return RTS_INVALID_HANDLE;
    }
    memset(p->pSendBuffer, 0, ulBufferSize);
    memset(p->pReceiveBuffer, 0, ulBufferSize);
    // The state callback runs here for the first time, before the caller has received the handle
    // as the return value.
    WsReport(p, WS_EVENT_IDLE, 0);
    return p;
}

// Drops the connection without a close frame and without any event. Call WsClientDisconnect first
// if the server and the owner are to be told.
RTS_RESULT WsClientDelete(RTS_HANDLE hClient)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    ForgetSocket(p);
    FreeClient(p);
    return ERR_OK;
}

RTS_RESULT WsClientConnect(RTS_HANDLE hClient)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    memset(&p->peer, 0, sizeof(p->peer));
    const bool bProxy = p->pProxy != nullptr && p->pProxy->bEnabled;
    const char *pszTarget = bProxy ? p->pProxy->szHost : p->szHost;
    RTS_UI32 ulAddress = 0;
    bool bName = false;
    // A dotted address is used as it is, and only other text goes to the name lookup, which may
    // block the caller. Of several addresses only the first is tried, as an IPv4 address of four
    // bytes.
    if (SysSockInetAddr(pszTarget, &ulAddress) != ERR_OK) {
        SOCKET_HOSTENT host = {};
        if (SysSockGetHostByName(pszTarget, &host) != ERR_OK || host.h_addr_list == nullptr || host.h_addr_list[0] == nullptr)
            return ERR_SOCK_HOST_NOT_FOUND;
        memcpy(&ulAddress, host.h_addr_list[0], sizeof(ulAddress));
        bName = true;
    }
    RTS_UI32 ulUrlAddress = 0;
    if (bProxy)
        bName = SysSockInetAddr(p->szHost, &ulUrlAddress) != ERR_OK;
    p->bSendHostName = bProxy || bName;
    p->peer.sin_family = SOCKET_AF_INET;
    p->peer.sin_port = SysSockHtons(bProxy ? p->pProxy->usPort : p->usPort);
    p->peer.sin_addr = ulAddress;

    const RTS_RESULT rCreate = CreateSocket(p);
    // The handle decides, not the result: CreateSocket also answers ERR_OK when no socket class
    // was available. The state then stays as it was and no event is reported.
    if (p->hSocket == RTS_INVALID_HANDLE)
        return rCreate;
    // Non-blocking mode has to be set before connecting, because connecting, receiving and sending
    // all rely on calls that return at once.
    RTS_I32 on = 1;
    p->pSocket->ISysSockIoctl(p->hSocket, SOCKET_FIONBIO, &on);
    /* A frame goes out in one piece or as the rest of a partial send: no waiting for acknowledgements. */
    RTS_I32 noDelay = 1;
    p->pSocket->ISysSockSetOption(p->hSocket, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, reinterpret_cast<char *>(&noDelay),
                                  sizeof(noDelay));
    p->bConnected = 0;
    p->ulReceiveCount = 0;
    p->ulSendCount = p->ulSendDone = 0;
    const RTS_RESULT r = p->pSocket->ISysSockConnect(p->hSocket, &p->peer, sizeof(p->peer));
    if (r == ERR_OK || r == ERR_SOCK_WOULD_BLOCK) {
        // Even an immediate success returns ERR_PENDING, since the handshake is still to come.
        // ProcessConnecting then skips its readiness check.
        p->bConnected = r == ERR_OK;
        WsReport(p, WS_EVENT_CONNECTING, 0);
        return ERR_PENDING;
    }
    ForgetSocket(p);
    return ERR_FAILED;
}

RTS_RESULT WsClientDisconnect(RTS_HANDLE hClient, RTS_UI16 usCloseCode)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    // Nothing is connected in this state, so a repeated disconnect succeeds without a further
    // event.
    if (p->ulState == WS_EVENT_IDLE)
        return ERR_OK;
    // A code of 0 is sent to the server as 1000, while the closed event still carries the caller's
    // 0.
    const RTS_UI16 usCode = usCloseCode != 0 ? usCloseCode : WS_CLOSE_NORMAL;
    if (p->ulState == WS_EVENT_OPEN) {
        RTS_UI8 abyCode[WS_CLOSE_CODE_LEN];
        WsCloseCodeEncode(abyCode, usCode);
        SysMutexEnter(p->hSendLock);
        p->ulSendCount = p->ulSendDone = 0; /* a close frame replaces what was left of a frame */
        SysMutexLeave(p->hSendLock);
        // The result is not looked at, because the socket is closed right afterwards whether or
        // not the frame went out.
        WsClientSendFrame(p, WS_OPCODE_CLOSE, abyCode, 2, 1);
    }
    WsCloseSocket(p, usCloseCode);
    return ERR_OK;
}

// ERR_PENDING means the frame was accepted and its rest will follow through WsClientProcess, so it
// must not be sent again. ERR_WS_BUSY means nothing was taken and the caller has to retry. Null
// data is allowed with length 0.
RTS_RESULT WsClientSend(RTS_HANDLE hClient, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bBinary, RTS_UI32 bFinal)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    if (pData == nullptr && ulLength != 0)
        return ERR_PARAMETER;
    if (p->ulState != WS_EVENT_OPEN)
        return ERR_FAILED;
    return WsClientSendFrame(p, bBinary ? WS_OPCODE_BINARY : WS_OPCODE_TEXT, pData, ulLength, bFinal);
}

// Advances the connection by one state per call. The wait time is used only while the connection
// is open; in the other states the owner sets the pace.
RTS_RESULT WsClientProcess(RTS_HANDLE hClient, RTS_UI32 ulWaitMs)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    switch (p->ulState) {
    case WS_EVENT_CONNECTING:
        ProcessConnecting(p);
        break;
    case WS_EVENT_UPGRADE_SENT: {
        bool bGone = false;
        if (!ReceiveText(p, &bGone))
            break;
        const RTS_RESULT r = WsClientCheckUpgradeResponse(p);
        // An incomplete answer is normal while more can arrive, but once the connection has ended
        // it can never become complete.
        if ((r != ERR_OK && r != ERR_PENDING) || (r == ERR_PENDING && bGone))
            WsCloseSocket(p, 0);
        break;
    }
    case WS_EVENT_PROXY_CONNECT_SENT: {
        bool bGone = false;
        if (!ReceiveText(p, &bGone))
            break;
        const RTS_RESULT r = WsClientCheckProxyResponse(p);
        // An accepted tunnel is of use only while the connection lives, so a proxy that agreed and
        // then hung up also leads to closing.
        if (r == ERR_OK && !bGone)
            WsReport(p, WS_EVENT_PROXY_CONNECTED, 0);
        else if (r != ERR_PENDING || bGone)
            WsCloseSocket(p, 0);
        break;
    }
    case WS_EVENT_PROXY_CONNECTED: {
        const RTS_RESULT r = p->pSocket->ISysSockSetOption(p->hSocket, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, 0);
        // Would-block leaves the state unchanged, so the next call tries to start the handshake
        // again.
        if (r == ERR_OK)
            WsReport(p, WS_EVENT_TLS_STARTED, 0);
        else if (r != ERR_SOCK_WOULD_BLOCK)
            WsCloseSocket(p, 0);
        break;
    }
    case WS_EVENT_TLS_STARTED:
        WsClientSendUpgradeRequest(p);
        break;
    case WS_EVENT_OPEN: {
        const RTS_RESULT r = WsClientFlushSend(p);
        if (r != ERR_OK && r != ERR_PENDING) {
            WsCloseSocket(p, WS_CLOSE_SOCKET_FAILED);
            break;
        }
        // Carried bytes have already left the socket, so select would not see them and a frame
        // could lie unread for the whole wait. They are processed before any waiting.
        if (p->ulCarryPos < p->ulCarryCount) {
            WsClientReceiveFrames(p);
            break;
        }
        const Readiness ready = WaitOpen(p, ulWaitMs);
        if (ready.bWrite) {
            const RTS_RESULT rs = WsClientFlushSend(p);
            if (rs != ERR_OK && rs != ERR_PENDING) {
                WsCloseSocket(p, WS_CLOSE_SOCKET_FAILED);
                break;
            }
        }
        if (ready.bRead)
            WsClientReceiveFrames(p);
        break;
    }
    default:
        break;
    }
    // A lost or refused connection is still ERR_OK here; the owner learns of it through the state
    // callback.
    return ERR_OK;
}

RTS_RESULT WsClientGetHttpHeader(RTS_HANDLE hClient, const char **ppszHeader)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    if (ppszHeader == nullptr)
        return ERR_PARAMETER;
    // The header text lies in the receive buffer, which later frames overwrite, so it is offered
    // only in this state. A caller that needs it longer has to copy it.
    if (p->ulState != WS_EVENT_HEADER)
        return ERR_WS_WRONG_STATE;
    *ppszHeader = reinterpret_cast<const char *>(p->pReceiveBuffer);
    return ERR_OK;
}

RTS_RESULT WsClientSetCookie(RTS_HANDLE hClient, const char *pszName, const char *pszValue)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    if (pszName == nullptr || pszValue == nullptr)
        return ERR_PARAMETER;
    // The sizeof covers the fixed text and the NUL, 12 bytes in all: name "a" and value "b" need
    // 14.
    const size_t n = strlen(pszName) + strlen(pszValue) + sizeof("Cookie: =\r\n");
    char *pLine = static_cast<char *>(SysMemAllocData(WS_MEM_NAME, n, nullptr));
    if (pLine == nullptr)
        return ERR_NOMEMORY;
    snprintf(pLine, n, "Cookie: %s=%s\r\n", pszName, pszValue);
    // The old line is freed only once the new one exists, so running out of memory keeps the
    // previous cookie. A client holds one cookie line.
    FreeData(p->pszCookieLine);
    p->pszCookieLine = pLine;
    return ERR_OK;
}

RTS_RESULT WsClientSetProxy(RTS_HANDLE hClient, WsProxyConfig *pProxy)
{
    WsClient *p = WsClientFromHandle(hClient);
    if (p == nullptr)
        return ERR_INVALID_HANDLE;
    // A proxy is switched off through bEnabled in its record, not by passing null. The record is
    // read again at several steps of connecting, so it should not change while an attempt is under
    // way.
    if (pProxy == nullptr)
        return ERR_PARAMETER;
    p->pProxy = pProxy;
    return ERR_OK;
}

} // extern "C"
