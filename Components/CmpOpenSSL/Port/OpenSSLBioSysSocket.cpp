// I/O method "SysSocket": the TLS session reads and writes its socket through the runtime's
// socket layer. A transient socket result asks the library to retry (as a wish to write), an
// orderly close or another socket error ends the stream, anything else is a failure.
#include "OpenSSLBio.h"
#include "SysSocket.h"

namespace {

RTS_HANDLE Socket(BIO *b)
{
    return BIO_get_data(b);
}

} // namespace

// Turns a failed socket result into the return value of a read or write: -1 with the retry flags
// set means try again, 0 means the stream has ended, and -1 without flags is a failure. Callers
// must clear old retry flags first, since this function only sets them.
int OpenSSLBioSocketAnswer(BIO *b, RTS_RESULT r)
{
    switch (r) {
    case 517:
    case ERR_SOCK_WOULD_BLOCK:
    case ERR_SOCK_TIMED_OUT:
    case ERR_SOCK_ALREADY_CONNECTED:
    case ERR_SOCK_NOT_CONNECTED:
    case ERR_SOCK_MESSAGE_TOO_LONG:
        // Used for reads as well, so after a read that has to wait, BIO_should_retry is true while
        // BIO_should_read is not.
        BIO_set_retry_write(b);
        return -1;
    default:
        // The retry codes were picked out above, so a code listed there asks for a retry even if
        // it also lies in this range.
        if (r >= 513 && r <= ERR_SOCK_CLOSED)
            return 0;
        return -1;
    }
}

namespace {

int SockRead(BIO *b, char *pBuffer, int len)
{
    if (b == nullptr || pBuffer == nullptr || len < 1)
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockRecv(Socket(b), pBuffer, static_cast<RTS_SIZE>(len), 0, &r);
    // Flags left from an earlier call would make a finished read or a real failure look like a
    // retry. They are cleared before the result is judged, because OpenSSLBioSocketAnswer may set
    // them again.
    BIO_clear_retry_flags(b);
    if (r != ERR_OK)
        return OpenSSLBioSocketAnswer(b, r);
    return static_cast<int>(n);
}

int SockWrite(BIO *b, const char *pData, int len)
{
    if (b == nullptr || pData == nullptr || len < 1)
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SSIZE n = SysSockSend(Socket(b), const_cast<char *>(pData), static_cast<RTS_SIZE>(len), 0, &r);
    BIO_clear_retry_flags(b);
    if (r != ERR_OK)
        return OpenSSLBioSocketAnswer(b, r);
    // May be less than the requested length. The rest is not kept here, so the caller has to send
    // it again.
    return static_cast<int>(n);
}

long SockCtrl(BIO *b, int cmd, long num, void *)
{
    switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    // This layer buffers nothing, so no bytes are ever pending and a flush has nothing to do.
    // Flush must still answer 1, because the TLS library takes 0 or less as a failed flush.
    case BIO_CTRL_PENDING:
        return 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

// Marks the BIO ready and as owner of its socket before a handle is known. BIO_new_syssocket
// stores the handle right after BIO_new returns.
int SockCreate(BIO *b)
{
    BIO_set_init(b, 1);
    BIO_set_shutdown(b, 1);
    return 1;
}

int SockDestroy(BIO *b)
{
    if (b == nullptr)
        return 0;
    // With the close flag cleared through BIO_CTRL_SET_CLOSE, the socket stays open and remains
    // the business of whoever holds the handle.
    if (BIO_get_shutdown(b)) {
        if (BIO_get_init(b)) {
            LogAdd2(CmpOpenSSLGetLogFilter(), LOG_DEBUG, ERR_OK, 0, "Closed Socket BIO using handle '0%x'",
                    static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(Socket(b))));
            SysSockClose(Socket(b));
        }
        BIO_set_init(b, 0);
        BIO_clear_flags(b, ~0);
    }
    return 1;
}

} // namespace

BIO_METHOD *OpenSSLBioSysSocketMethod()
{
    BIO_METHOD *m = OpenSSLBioNewMethod("SysSocket");
    if (m != nullptr && (!BIO_meth_set_write(m, SockWrite) || !BIO_meth_set_read(m, SockRead) ||
                         !BIO_meth_set_ctrl(m, SockCtrl) || !BIO_meth_set_create(m, SockCreate) ||
                         !BIO_meth_set_destroy(m, SockDestroy))) {
        BIO_meth_free(m);
        m = nullptr;
    }
    return m;
}

extern "C" BIO *BIO_new_syssocket(RTS_HANDLE hSocket)
{
    BIO_METHOD *m = OpenSSLBioMethod(OpenSSLBioKind::SysSocket);
    BIO *b = m != nullptr ? BIO_new(m) : nullptr;
    // The socket is not closed on this path: it still belongs to the caller. On success the BIO
    // owns it and closes it when freed.
    if (b == nullptr)
        return nullptr;
    BIO_set_data(b, hSocket);
    LogAdd2(CmpOpenSSLGetLogFilter(), LOG_DEBUG, ERR_OK, 0, "Create Socket BIO using handle '0%x'",
            static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(hSocket)));
    return b;
}
