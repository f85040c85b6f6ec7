// I/O method "RtsByteString": the library reads from one byte string and writes into another. A
// send string without a data area only counts what would be written (size queries); memory-buffer
// connections read with retry when the received bytes are used up.
#include "OpenSSLBio.h"

#include <openssl/crypto.h>
#include <string.h>

namespace {

// A record attached to each BIO points at a receive and a send string and keeps a position in
// each. Reads advance one position; writes into a data area advance the other, lengthen the send
// string and note that data is waiting. The record only borrows the strings, so they must outlive
// its use of them. The method has to exist before a BIO can be made, and strings must be attached
// before data moves: until then writes return 0 and reads ask for a retry.
struct ByteStringBio {
    RtsByteString *pReceive;
    RTS_UI8 *pReadPos;
    RtsByteString *pSend;
    RTS_UI8 *pWritePos;
    RTS_UI32 bDataToSend;
    RTS_UI32 bBufferMode;
    RTS_UI32 ulBlocks;
};

ByteStringBio *Record(BIO *b)
{
    return b != nullptr ? static_cast<ByteStringBio *>(BIO_get_data(b)) : nullptr;
}

int BsWrite(BIO *b, const char *pData, int len)
{
    ByteStringBio *r = Record(b);
    if (r == nullptr || len < 0 || r->pSend == nullptr)
        return 0;
    RtsByteString *s = r->pSend;
    // Counting leaves position, flag and block count alone: writes of 100 and 28 bytes just raise
    // ui32Len by 128.
    if (s->pByData == nullptr) {
        s->ui32Len += static_cast<RTS_UI32>(len);
        return len;
    }
    if (pData == nullptr || s->ui32Len >= s->ui32MaxLen)
        return 0;
    size_t n = static_cast<size_t>(len);
    // The check above keeps ui32Len below ui32MaxLen, so the subtraction cannot wrap. With 90 of
    // 100 bytes used, a write of 25 is cut to 10 and the result says so.
    if (n > s->ui32MaxLen - s->ui32Len)
        n = s->ui32MaxLen - s->ui32Len;
    /* The position is the caller's to move; it never writes outside the data area. */
    RTS_UI8 *pEnd = s->pByData + s->ui32MaxLen;
    if (r->pWritePos < s->pByData || r->pWritePos > pEnd)
        return 0;
    // Length and position can disagree: with ui32Len set back to 0 but the position still at 90 of
    // 100, only 10 bytes fit.
    if (n > static_cast<size_t>(pEnd - r->pWritePos))
        n = static_cast<size_t>(pEnd - r->pWritePos);
    if (n == 0)
        return 0;
    memcpy(r->pWritePos, pData, n);
    r->pWritePos += n;
    s->ui32Len += static_cast<RTS_UI32>(n);
    r->bDataToSend = 1;
    r->ulBlocks++;
    return static_cast<int>(n);
}

/* Bytes left to read from the read position; -1 when there is nothing to read at all. */
long Remaining(const ByteStringBio *r)
{
    const RtsByteString *s = r->pReceive;
    if (s == nullptr || s->pByData == nullptr || s->ui32Len == 0)
        return -1;
    // The end is computed afresh on each call, so a used-up string becomes readable again once its
    // ui32Len grows.
    if (r->pReadPos < s->pByData || r->pReadPos >= s->pByData + s->ui32Len)
        return 0;
    return static_cast<long>(s->pByData + s->ui32Len - r->pReadPos);
}

/* The answer when nothing is left: retry for memory-buffer users, end of data otherwise. */
int NothingLeft(BIO *b, const ByteStringBio *r, long left)
{
    // A missing or empty string (-1) asks for a retry in either mode; a used-up one (0) does so
    // only in buffer mode.
    if (left < 0 || r->bBufferMode != 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    return 0;
}

int BsRead(BIO *b, char *pBuffer, int len)
{
    // A retry flag left from an earlier call would make a successful read look unfinished.
    BIO_clear_retry_flags(b);
    ByteStringBio *r = Record(b);
    if (r == nullptr || pBuffer == nullptr || len <= 0)
        return 0;
    const long left = Remaining(r);
    if (left <= 0)
        return NothingLeft(b, r, left);
    const size_t n = static_cast<size_t>(len) < static_cast<size_t>(left) ? static_cast<size_t>(len) : static_cast<size_t>(left);
    memcpy(pBuffer, r->pReadPos, n);
    r->pReadPos += n;
    return static_cast<int>(n);
}

int BsGets(BIO *b, char *pBuffer, int size)
{
    BIO_clear_retry_flags(b);
    ByteStringBio *r = Record(b);
    if (r == nullptr || pBuffer == nullptr || size <= 0)
        return 0;
    pBuffer[0] = 0;
    const long left = Remaining(r);
    if (left <= 0)
        return NothingLeft(b, r, left);
    size_t n = OpenSSLBioLineLength(r->pReadPos, static_cast<size_t>(left));
    // One byte is kept for the terminator: with size 10, a 30-byte line yields 9 bytes and the
    // next call continues behind them.
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    memcpy(pBuffer, r->pReadPos, n);
    pBuffer[n] = 0;
    r->pReadPos += n;
    return static_cast<int>(n);
}

int BsPuts(BIO *b, const char *pszText)
{
    if (pszText == nullptr)
        return 0;
    return BsWrite(b, pszText, static_cast<int>(strlen(pszText)));
}

long BsCtrl(BIO *b, int cmd, long num, void *)
{
    switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 0;
    case BIO_CTRL_PENDING:
        return 0;
    // Writes land in the send string at once, so a flush has nothing to do but must report
    // success.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int BsCreate(BIO *b)
{
    // Zeroed memory means no strings attached and buffer mode off.
    auto *r = static_cast<ByteStringBio *>(OPENSSL_zalloc(sizeof(ByteStringBio)));
    if (r == nullptr)
        return 0;
    BIO_set_data(b, r);
    // The library refuses reads and writes on a BIO whose init flag is not set.
    BIO_set_init(b, 1);
    BIO_set_shutdown(b, 1);
    return 1;
}

int BsDestroy(BIO *b)
{
    if (b == nullptr)
        return 0;
    // Only the record is freed; both strings stay with the caller.
    OPENSSL_free(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    if (BIO_get_shutdown(b)) {
        BIO_set_init(b, 0);
        BIO_clear_flags(b, ~0);
    }
    return 1;
}

} // namespace

BIO_METHOD *OpenSSLBioByteStringMethod()
{
    BIO_METHOD *m = OpenSSLBioNewMethod("RtsByteString");
    // A method missing any handler is freed, and the null result makes CmpOpenSSLCreateBioMethods
    // fail.
    if (m != nullptr &&
        (!BIO_meth_set_write(m, BsWrite) || !BIO_meth_set_read(m, BsRead) || !BIO_meth_set_puts(m, BsPuts) ||
         !BIO_meth_set_gets(m, BsGets) || !BIO_meth_set_ctrl(m, BsCtrl) || !BIO_meth_set_create(m, BsCreate) ||
         !BIO_meth_set_destroy(m, BsDestroy))) {
        BIO_meth_free(m);
        m = nullptr;
    }
    return m;
}

extern "C" BIO *BIO_new_rtsbytestring(void)
{
    BIO_METHOD *m = OpenSSLBioMethod(OpenSSLBioKind::ByteString);
    return m != nullptr ? BIO_new(m) : nullptr;
}

// Both positions start at the data areas. Buffer mode is switched off, so it must be set after
// this call. The send string's ui32Len, the block count and the waiting flag carry over until a
// send rewind clears them.
extern "C" RTS_RESULT BIO_set_rtsbytestrings(BIO *pBio, RtsByteString *pReceive, RtsByteString *pSend)
{
    ByteStringBio *r = Record(pBio);
    if (r == nullptr)
        return ERR_PARAMETER;
    r->pReceive = pReceive;
    r->pReadPos = pReceive != nullptr ? pReceive->pByData : nullptr;
    r->pSend = pSend;
    r->pWritePos = pSend != nullptr ? pSend->pByData : nullptr;
    r->bBufferMode = 0;
    return ERR_OK;
}

extern "C" RTS_RESULT BIO_set_rtsbytestring_buffermode(BIO *pBio, RTS_UI32 bBufferMode)
{
    ByteStringBio *r = Record(pBio);
    if (r == nullptr)
        return ERR_PARAMETER;
    r->bBufferMode = bBufferMode != 0 ? 1 : 0;
    return ERR_OK;
}

// Each write that stored bytes counts as one block, even when cut short; size queries add none.
extern "C" RTS_UI32 BIO_get_rtsbytestring_blocks(BIO *pBio, RTS_UI32 bReset)
{
    ByteStringBio *r = Record(pBio);
    if (r == nullptr)
        return 0;
    const RTS_UI32 n = r->ulBlocks;
    if (bReset)
        r->ulBlocks = 0;
    return n;
}

extern "C" RTS_UI32 BIO_get_rtsbytestring_datatosend(BIO *pBio, RTS_UI32 bReset)
{
    ByteStringBio *r = Record(pBio);
    if (r == nullptr)
        return 0;
    const RTS_UI32 v = r->bDataToSend;
    if (bReset)
        r->bDataToSend = 0;
    return v;
}

// Rewinding the receive side lets the same bytes be read again. Rewinding the send side drops what
// was written, by length only: the bytes stay in memory until overwritten.
extern "C" RTS_RESULT BIO_rtsbytestring_rewind(BIO *pBio, RTS_UI32 bReceive, RTS_UI32 bSend)
{
    ByteStringBio *r = Record(pBio);
    if (r == nullptr)
        return ERR_PARAMETER;
    if (bReceive != 0)
        r->pReadPos = r->pReceive != nullptr ? r->pReceive->pByData : nullptr;
    if (bSend != 0) {
        if (r->pSend != nullptr) {
            r->pSend->ui32Len = 0;
            r->pWritePos = r->pSend->pByData;
        }
        r->bDataToSend = 0;
        r->ulBlocks = 0;
    }
    return ERR_OK;
}
