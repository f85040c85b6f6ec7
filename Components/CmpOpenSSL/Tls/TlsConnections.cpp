// TLS connections: the pool of 100 records, the handshake, read, write, shutdown and close steps
// over a socket or over two byte strings, the mapping of the library's answers to result codes,
// and the memory-buffer functions through which a caller carries the TLS bytes itself.
#include "Tls.h"
#include "X509CertStore.h"
#include "OpenSSLInternal.h"
#include "SysSem.h"
#include "SysSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Runs TLS sessions over a socket or over two byte strings, in a fixed pool whose record addresses
// serve as handles. Opening builds an I/O object, wraps it in an OpenSSL session and enters a
// record; later calls check component state and handle, do one step of the session and map its
// answer to a result code. An unfinished step comes back as a code and the caller repeats it. The
// pool lock guards taking and releasing records, while handshakes and transfers run without it;
// the hook has to create it before the first connection. Every entered connection is also counted
// in its context.
struct Pool {
    std::array<TlsConnection, TLS_CONNECTIONS> recs;
    RTS_HANDLE hLock;
    RTS_UI32 ulSeq;
};
constinit Pool s_pool = {};

constexpr RTS_UI32 kOperational = CMPOPENSSL_STATE_OPERATIONAL;

// Holds the pool semaphore for a scope, so that early returns release it too. The semaphore must
// exist already; CmpOpenSSLTlsConnHook creates it at CH_PRE_INIT2.
class PoolLock {
public:
    PoolLock() { SysSemEnter(s_pool.hLock); }
    ~PoolLock() { SysSemLeave(s_pool.hLock); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
};

/* Empties the thread's error queue when it holds an entry. Looking costs a fraction of clearing,
   which walks every slot of the queue, and the queue is empty on nearly every call. */
void ClearErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

/* Maps the library's answer of a session call and empties the thread's error queue after it. */
RTS_RESULT MapSslResult(SSL *pSsl, int ret)
{
    RTS_RESULT r = ERR_FAILED;
    // SSL_get_error looks at the thread's error queue as well as at ret, so it has to follow the
    // session call on the same thread and come before ClearErrors.
    switch (SSL_get_error(pSsl, ret)) {
    case SSL_ERROR_NONE:
        r = ERR_OK;
        break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_WANT_X509_LOOKUP: {
        /* A protocol error without a verification error has no code of its own: a plain failure. */
        const long v = SSL_get_verify_result(pSsl);
        // A refused certificate gets a code of its own this way: the error that
        // TlsVerifyPeerCertificate sets in the store context is found here as the verify result
        // and mapped.
        r = v != X509_V_OK ? X509CertMapVerifyError(static_cast<RTS_I32>(v)) : ERR_FAILED;
        break;
    }
    case SSL_ERROR_WANT_READ:
        r = ERR_TLS_WANT_READ;
        break;
    case SSL_ERROR_WANT_WRITE:
        r = ERR_TLS_WANT_WRITE;
        break;
    case SSL_ERROR_SYSCALL:
        r = ERR_TLS_IO;
        break;
    case SSL_ERROR_ZERO_RETURN:
        r = ERR_TLS_PEER_CLOSED;
        break;
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
        r = ERR_TLS_HANDSHAKE_PENDING;
        break;
    default:
        r = ERR_FAILED;
        break;
    }
    ClearErrors();
    return r;
}

// Tells the results that ask for the same step again later from success and from real failures.
bool StepPending(RTS_RESULT r)
{
    return r == ERR_TLS_HANDSHAKE_PENDING || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE;
}

/* The checks every exported connection function makes: state, then the handle. */
TlsConnection *Checked(const char *pszFunction, RTS_HANDLE hConn, RTS_RESULT *pResult)
{
    RTS_RESULT r = OpenSSLCheckState(pszFunction, kOperational);
    TlsConnection *p = nullptr;
    // The handle is looked up only after the state check has passed, so a call in the wrong state
    // reports the state's code even if the handle is bad too. The caller gets null in both cases.
    if (r == ERR_OK) {
        p = TlsConnFromHandle(hConn);
        if (p == nullptr)
            r = ERR_PARAMETER;
    }
    if (pResult != nullptr)
        *pResult = r;
    return p;
}

// Copies the template into the first free record and returns the record's address as the handle.
// When the pool is full, the caller still owns t.pSsl and has to free it.
RTS_HANDLE EnterConnection(const TlsConnection &t, RTS_RESULT *pResult)
{
    PoolLock lock;
    for (TlsConnection &rec : s_pool.recs) {
        if (rec.byKind != TLS_KIND_FREE)
            continue;
        // Clears what the last user left. pszServerName therefore starts as null; it is not taken
        // from the template.
        rec = {};
        rec.byKind = t.byKind;
        rec.byLinkState = t.byLinkState;
        rec.pSsl = t.pSsl;
        rec.pContext = t.pContext;
        rec.hIo = t.hIo;
        rec.ulSocketMode = t.ulSocketMode;
        rec.bHandshakeStarted = t.bHandshakeStarted;
        // The numbers start at 1 and grow with each entry, so they give the order of opening even
        // when slots are reused.
        rec.ulUsedSeq = ++s_pool.ulSeq;
        // Balanced by TlsReleaseConnection. TlsFreeContext refuses a context whose count is above
        // zero.
        rec.pContext->ulConnections++;
        *pResult = ERR_OK;
        return &rec;
    }
    LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, ERR_FAILED, 0, "Maximum number of TLS connections reached.");
    *pResult = ERR_FAILED;
    return RTS_INVALID_HANDLE;
}

// Serves both directions: a non-null pBuffer reads or, with bPeek, looks at the data without
// consuming it; otherwise pData is written. Sizes and pointers are checked by the callers.
RTS_I32 Transfer(TlsConnection *p, void *pBuffer, const void *pData, RTS_I32 iSize, RTS_I32 bPeek, RTS_RESULT *pResult)
{
    int ret = 0;
    // An entry left by an earlier call on this thread could make SSL_get_error report a failure
    // for a transfer that merely has to wait.
    ClearErrors();
    if (pBuffer != nullptr)
        ret = bPeek ? SSL_peek(p->pSsl, pBuffer, iSize) : SSL_read(p->pSsl, pBuffer, iSize);
    else
        ret = SSL_write(p->pSsl, pData, iSize);
    const RTS_RESULT r = MapSslResult(p->pSsl, ret);
    if (pResult != nullptr)
        *pResult = r;
    // A byte count comes only with ERR_OK: 20 bytes read give 20, while a wait for input gives 0
    // with ERR_TLS_WANT_READ in *pResult.
    return r == ERR_OK && ret > 0 ? ret : 0;
}

// Moves the handshake on by one library call; over a non-blocking transport the caller repeats it
// until ERR_OK. The link state goes to server or client handshake while steps are pending and to
// established at the end. Any other failure leaves the link state as it was.
RTS_RESULT HandshakeStep(TlsConnection *p, bool bServer)
{
    ClearErrors();
    const int ret = bServer ? SSL_accept(p->pSsl) : SSL_connect(p->pSsl);
    const RTS_RESULT r = MapSslResult(p->pSsl, ret);
    if (r == ERR_OK)
        p->byLinkState = TLS_LINK_ESTABLISHED;
    else if (StepPending(r))
        p->byLinkState = bServer ? TLS_LINK_SERVER_HANDSHAKE : TLS_LINK_CLIENT_HANDSHAKE;
    return r;
}

RTS_RESULT ShutdownStep(TlsConnection *p)
{
    ERR_clear_error();
    // The first call normally sends our close notification and returns 0, which becomes
    // ERR_TLS_HANDSHAKE_PENDING. A later call returns 1 once the peer's notification has arrived,
    // and that becomes ERR_OK.
    const int ret = SSL_shutdown(p->pSsl);
    RTS_RESULT r = ERR_OK;
    if (ret == 1)
        ERR_clear_error();
    else if (ret == 0) {
        /* Our close notification is out; the peer's is still missing. */
        ERR_clear_error();
        r = ERR_TLS_HANDSHAKE_PENDING;
    } else {
        r = MapSslResult(p->pSsl, ret);
        /* A non-blocking transport that waits for the peer's notification is a step not yet
           finished, not a failure. */
        if (r == ERR_TLS_IO || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE)
            r = ERR_TLS_HANDSHAKE_PENDING;
    }
    // Anything short of the full exchange counts as begun, failures included. Such a link is no
    // longer established, so the exit hook does not try another shutdown on it.
    p->byLinkState = r == ERR_OK ? TLS_LINK_SHUT_DOWN : TLS_LINK_SHUTDOWN_BEGUN;
    return r;
}

BIO *BufferBio(TlsConnection *p)
{
    // Only buffer connections keep their I/O object in hIo. For a socket connection it is the
    // socket handle, which must not be cast to a BIO.
    return p->byKind == TLS_KIND_BUFFER ? static_cast<BIO *>(p->hIo) : nullptr;
}

} // namespace

extern "C" {

// Turns a handle into a record only if it is the exact address of a record in use. The pointer is
// not read until its range has been checked, so a stray value gives null.
TlsConnection *TlsConnFromHandle(RTS_HANDLE hConn)
{
    if (hConn == nullptr || hConn == RTS_INVALID_HANDLE)
        return nullptr;
    const auto addr = reinterpret_cast<RTS_UINTPTR>(hConn);
    const auto first = reinterpret_cast<RTS_UINTPTR>(s_pool.recs.data());
    const auto end = reinterpret_cast<RTS_UINTPTR>(s_pool.recs.data() + s_pool.recs.size());
    // Besides addresses outside the array, this refuses those that do not start a record: first +
    // sizeof(TlsConnection) is record 1, while one byte more leaves remainder 1.
    if (addr < first || addr >= end || (addr - first) % sizeof(TlsConnection) != 0)
        return nullptr;
    auto *p = static_cast<TlsConnection *>(hConn);
    return p->byKind != TLS_KIND_FREE ? p : nullptr;
}

// Fills session, context and link state of the template; kind and I/O handle are left to the
// caller. On an error pBio still belongs to the caller, on success it goes away with the session.
RTS_RESULT CmpOpenSSLCreateTlsConn(RTS_HANDLE hContext, BIO *pBio, TlsConnection *pTemplate)
{
    TlsContext *pCtx = TlsContextFromHandle(hContext);
    if (pCtx == nullptr || pBio == nullptr || pTemplate == nullptr)
        return ERR_PARAMETER;
    SSL *pSsl = SSL_new(pCtx->pCtx);
    if (pSsl == nullptr) {
        ERR_clear_error();
        return ERR_NOMEMORY;
    }
    /* The session owns the I/O object from here on. */
    SSL_set_bio(pSsl, pBio, pBio);
    pTemplate->pSsl = pSsl;
    pTemplate->pContext = pCtx;
    pTemplate->byLinkState = TLS_LINK_NEW;
    return ERR_OK;
}

RTS_RESULT TlsReleaseConnection(TlsConnection *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    SSL *pSsl = nullptr;
    char *pszName = nullptr;
    {
        PoolLock lock;
        // Tested under the lock because the caller's lookup ran without it: of two threads closing
        // the same connection, the second finds the record free and gets ERR_PARAMETER.
        if (p->byKind == TLS_KIND_FREE)
            return ERR_PARAMETER;
        if (p->pContext != nullptr && p->pContext->ulConnections > 0)
            p->pContext->ulConnections--;
        // Both pointers are taken out before the record is cleared. Freeing the session also frees
        // its I/O object and thereby closes the socket.
        pSsl = p->pSsl;
        pszName = p->pszServerName;
        *p = {};
        p->hIo = RTS_INVALID_HANDLE;
        /* Freed under the lock so that the record is reused only after its session is gone. */
        OPENSSL_free(pszName);
        SSL_free(pSsl);
        ERR_clear_error();
    }
    return ERR_OK;
}

// Takes over the socket once state, socket and context have passed the checks: each later failure
// closes it, directly or through its I/O object. If one of those checks fails, the socket stays
// with the caller.
RTS_HANDLE CmpOpenSSLNewConnFromSocket(RTS_HANDLE hSocket, RTS_HANDLE hContext, RTS_UI32 ulSocketMode, RTS_RESULT *pResult)
{
    RTS_RESULT dummy = ERR_OK;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    r = OpenSSLCheckState("CmpOpenSSLNewConnFromSocket", kOperational);
    if (r != ERR_OK)
        return RTS_INVALID_HANDLE;
    if (hSocket == RTS_INVALID_HANDLE || TlsContextFromHandle(hContext) == nullptr) {
        r = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    BIO *pBio = BIO_new_syssocket(hSocket);
    if (pBio == nullptr) {
        ERR_clear_error();
        SysSockClose(hSocket);
        r = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    TlsConnection t = {};
    r = CmpOpenSSLCreateTlsConn(hContext, pBio, &t);
    if (r != ERR_OK) {
        BIO_free(pBio); /* closes the socket */
        return RTS_INVALID_HANDLE;
    }
    t.byKind = TLS_KIND_SOCKET;
    t.hIo = hSocket;
    t.ulSocketMode = ulSocketMode;
    RTS_HANDLE h = EnterConnection(t, &r);
    if (h == RTS_INVALID_HANDLE)
        SSL_free(t.pSsl); /* and with it the socket */
    return h;
}

// Follows the same path as a socket connection, but the I/O object works on the caller's two byte
// strings. The caller carries the TLS bytes itself and reports progress with TlsBufferDataReveived
// and TlsBufferDataSent.
RTS_HANDLE TlsBufferOpen(RTS_HANDLE hContext, RtsByteString *pReceive, RtsByteString *pSend, RTS_RESULT *pResult)
{
    RTS_RESULT dummy = ERR_OK;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    r = OpenSSLCheckState("TlsBufferOpen", kOperational);
    if (r != ERR_OK)
        return RTS_INVALID_HANDLE;
    if (pReceive == nullptr || pSend == nullptr || TlsContextFromHandle(hContext) == nullptr) {
        r = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    BIO *pBio = BIO_new_rtsbytestring();
    if (pBio == nullptr) {
        ERR_clear_error();
        r = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    BIO_set_rtsbytestrings(pBio, pReceive, pSend);
    BIO_set_rtsbytestring_buffermode(pBio, 1);
    TlsConnection t = {};
    r = CmpOpenSSLCreateTlsConn(hContext, pBio, &t);
    if (r != ERR_OK) {
        BIO_free(pBio);
        return RTS_INVALID_HANDLE;
    }
    t.byKind = TLS_KIND_BUFFER;
    t.hIo = pBio;
    RTS_HANDLE h = EnterConnection(t, &r);
    // The session owns the I/O object by now, so SSL_free releases both; a BIO_free as in the
    // branch above would release it twice.
    if (h == RTS_INVALID_HANDLE)
        SSL_free(t.pSsl);
    return h;
}

RTS_I32 CmpOpenSSLRead(RTS_HANDLE hConn, void *pBuffer, RTS_I32 iSize, RTS_I32 bPeek, RTS_RESULT *pResult)
{
    TlsConnection *p = Checked("CmpOpenSSLRead", hConn, pResult);
    if (p == nullptr)
        return 0;
    // Transfer chooses its direction by pBuffer, so a null buffer has to be stopped here or the
    // read would turn into a write.
    if (pBuffer == nullptr || iSize < 1) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    return Transfer(p, pBuffer, nullptr, iSize, bPeek, pResult);
}

RTS_I32 CmpOpenSSLWrite(RTS_HANDLE hConn, const void *pData, RTS_I32 iSize, RTS_RESULT *pResult)
{
    TlsConnection *p = Checked("CmpOpenSSLWrite", hConn, pResult);
    if (p == nullptr)
        return 0;
    if (pData == nullptr || iSize < 1) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return 0;
    }
    return Transfer(p, nullptr, pData, iSize, 0, pResult);
}

RTS_RESULT CmpOpenSSLAccept(RTS_HANDLE hConn)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("CmpOpenSSLAccept", hConn, &r);
    return p != nullptr ? HandshakeStep(p, true) : r;
}

RTS_RESULT CmpOpenSSLConnect(RTS_HANDLE hConn)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("CmpOpenSSLConnect", hConn, &r);
    return p != nullptr ? HandshakeStep(p, false) : r;
}

RTS_RESULT CmpOpenSSLShutdown(RTS_HANDLE hConn)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("CmpOpenSSLShutdown", hConn, &r);
    return p != nullptr ? ShutdownStep(p) : r;
}

RTS_RESULT TlsAccept(RTS_HANDLE hConn)
{
    return CmpOpenSSLAccept(hConn);
}

RTS_RESULT TlsConnect(RTS_HANDLE hConn)
{
    return CmpOpenSSLConnect(hConn);
}

RTS_I32 TlsRead(RTS_HANDLE hConn, void *pBuffer, RTS_I32 iSize, RTS_RESULT *pResult)
{
    return CmpOpenSSLRead(hConn, pBuffer, iSize, 0, pResult);
}

RTS_I32 TlsWrite(RTS_HANDLE hConn, const void *pData, RTS_I32 iSize, RTS_RESULT *pResult)
{
    return CmpOpenSSLWrite(hConn, pData, iSize, pResult);
}

RTS_RESULT TlsShutdown(RTS_HANDLE hConn)
{
    return CmpOpenSSLShutdown(hConn);
}

// Sends no close notification of its own; a caller that wants one runs TlsShutdown first.
RTS_RESULT TlsClose(RTS_HANDLE hConn)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsClose", hConn, &r);
    return p != nullptr ? TlsReleaseConnection(p) : r;
}

RTS_RESULT TlsBufferDataReveived(RTS_HANDLE hConn)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsBufferDataReveived", hConn, &r);
    if (p == nullptr)
        return r;
    BIO *pBio = BufferBio(p);
    if (pBio == nullptr)
        return ERR_INVALID_HANDLE;
    // The flag pair addresses the receive side; TlsBufferDataSent passes the opposite pair for the
    // send side.
    return BIO_rtsbytestring_rewind(pBio, 1, 0);
}

RTS_RESULT TlsBufferDataSent(RTS_HANDLE hConn)
{
    RTS_RESULT r = ERR_OK;
    TlsConnection *p = Checked("TlsBufferDataSent", hConn, &r);
    if (p == nullptr)
        return r;
    BIO *pBio = BufferBio(p);
    if (pBio == nullptr)
        return ERR_INVALID_HANDLE;
    return BIO_rtsbytestring_rewind(pBio, 0, 1);
}

// Zero stands for nothing to send as well as for a wrong state, a bad handle or a socket
// connection, as there is no result code to tell them apart.
RTS_UI32 TlsBufferDataToSendAvailable(RTS_HANDLE hConn)
{
    TlsConnection *p = Checked("TlsBufferDataToSendAvailable", hConn, nullptr);
    BIO *pBio = p != nullptr ? BufferBio(p) : nullptr;
    return pBio != nullptr ? BIO_get_rtsbytestring_datatosend(pBio, 0) : 0;
}

RTS_UI32 TlsBufferNumOfWrittenBlocks(RTS_HANDLE hConn)
{
    TlsConnection *p = Checked("TlsBufferNumOfWrittenBlocks", hConn, nullptr);
    BIO *pBio = p != nullptr ? BufferBio(p) : nullptr;
    return pBio != nullptr ? BIO_get_rtsbytestring_blocks(pBio, 0) : 0;
}

RTS_RESULT CmpOpenSSLTlsConnHook(RTS_UI32 ulHook)
{
    switch (ulHook) {
    case CH_PRE_INIT2:
        if (s_pool.hLock == nullptr) {
            RTS_RESULT r = ERR_OK;
            s_pool.hLock = SysSemCreate(&r);
            // An invalid handle is kept as null, the one value that the exit cases test for a
            // missing lock.
            if (s_pool.hLock == RTS_INVALID_HANDLE)
                s_pool.hLock = nullptr;
            if (s_pool.hLock == nullptr)
                return r != ERR_OK ? r : ERR_FAILED;
        }
        return ERR_OK;
    case CH_EXIT3: {
        if (s_pool.hLock == nullptr)
            return ERR_OK;
        // Held over the whole loop while TlsReleaseConnection enters it again, so the semaphore
        // must be one that its owner may enter repeatedly.
        PoolLock lock;
        /* In the order the connections entered the pool. */
        std::array<TlsConnection *, TLS_CONNECTIONS> used = {};
        size_t n = 0;
        for (TlsConnection &rec : s_pool.recs)
            if (rec.byKind != TLS_KIND_FREE)
                used[n++] = &rec;
        // Slot order is not opening order once a slot is reused: if slots 0 and 1 got numbers 1
        // and 2 and slot 0 was reopened as 3, slot 1 has to be closed first.
        std::sort(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(n),
                  [](const TlsConnection *a, const TlsConnection *b) { return a->ulUsedSeq < b->ulUsedSeq; });
        for (size_t i = 0; i < n; ++i) {
            // Only an established session can send a close notification. One step is made and its
            // result dropped, so no further step waits for the peer's answer.
            if (used[i]->byLinkState == TLS_LINK_ESTABLISHED)
                ShutdownStep(used[i]);
            TlsReleaseConnection(used[i]);
        }
        return ERR_OK;
    }
    case CH_EXIT2:
        if (s_pool.hLock != nullptr) {
            // Takes what is still open after CH_EXIT3. The lock is deleted afterwards because each
            // release enters it.
            for (TlsConnection &rec : s_pool.recs)
                if (rec.byKind != TLS_KIND_FREE)
                    TlsReleaseConnection(&rec);
            SysSemDelete(s_pool.hLock);
            s_pool.hLock = nullptr;
        }
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // extern "C"
