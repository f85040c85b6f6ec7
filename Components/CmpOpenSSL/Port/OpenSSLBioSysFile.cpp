// I/O method "SysFile": certificates, keys, revocation lists and parameter files are read and
// written through the runtime's file layer, so the path placeholders and the file blacklist apply.
#include "OpenSSLBio.h"
#include "SysFile.h"

#include <openssl/err.h>
#include <string.h>

namespace {

// Null data and the runtime's invalid handle both mean that no file is attached, so callers need
// to compare with one value only.
RTS_HANDLE File(BIO *b)
{
    void *p = BIO_get_data(b);
    return p != nullptr ? p : RTS_INVALID_HANDLE;
}

// Read, write and gets pass this check first. The init flag is tested besides the handle because
// Release clears the flag even when it leaves an unowned handle in place.
bool Usable(BIO *b)
{
    return b != nullptr && BIO_get_init(b) != 0 && File(b) != RTS_INVALID_HANDLE;
}

/* Closes an owned file and forgets it. */
void Release(BIO *b)
{
    // The close flag decides ownership: a file attached without it stays open and its handle stays
    // stored. The handle is overwritten after closing so that a second Release cannot close it
    // again.
    if (BIO_get_shutdown(b) && File(b) != RTS_INVALID_HANDLE) {
        SysFileClose(File(b));
        BIO_set_data(b, RTS_INVALID_HANDLE);
        BIO_clear_flags(b, ~0);
    }
    // Cleared in both cases, so the BIO refuses reads and writes until a new file is attached.
    BIO_set_init(b, 0);
}

int FileRead(BIO *b, char *pBuffer, int len)
{
    if (pBuffer == nullptr || len < 1 || !Usable(b))
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = SysFileRead(File(b), pBuffer, static_cast<RTS_SIZE>(len), &r);
    if (r != ERR_OK) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, r, 0, "BIO sysfile_read: Failed to read from file.");
        // A failed read counts as nothing read, even if some bytes had already reached the buffer.
        n = 0;
    }
    // The position is set to where it already is, so no data is skipped or repeated. What matters
    // is the effect on the end mark, which is why BIO_CTRL_EOF also compares position and size.
    RTS_UI64 pos = 0;
    if (SysFileGetPos(File(b), &pos) == ERR_OK)
        SysFileSetPos(File(b), pos);
    return static_cast<int>(n);
}

int FileWrite(BIO *b, const char *pData, int len)
{
    if (pData == nullptr || len < 1 || !Usable(b))
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = SysFileWrite(File(b), pData, static_cast<RTS_SIZE>(len), &r);
    if (r != ERR_OK) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, r, 0, "BIO sysfile_write: Failed to write to file.");
        return 0;
    }
    return static_cast<int>(n);
}

// Reads one line by reading ahead and stepping back: it fills the buffer, measures the first line
// and puts the file position just behind it. With the position at 100, 79 bytes read and a line
// length of 20, the next call starts at 120.
int FileGets(BIO *b, char *pBuffer, int size)
{
    if (pBuffer == nullptr || size < 1 || !Usable(b))
        return 0;
    pBuffer[size - 1] = 0;
    RTS_UI64 pos = 0;
    // The start must be known before reading, because the step back is computed from it. Without
    // it nothing is read.
    if (SysFileGetPos(File(b), &pos) != ERR_OK)
        return 0;
    RTS_RESULT r = ERR_OK;
    // One byte is held back for the terminator. An error is tolerated as long as some bytes
    // arrived, and those are still searched for a line.
    const RTS_SIZE got = SysFileRead(File(b), pBuffer, static_cast<RTS_SIZE>(size - 1), &r);
    if (r != ERR_OK && got == 0) {
        pBuffer[0] = 0;
        return 0;
    }
    const size_t n = OpenSSLBioLineLength(reinterpret_cast<const RTS_UI8 *>(pBuffer), got);
    pBuffer[n] = 0;
    SysFileSetPos(File(b), pos + n);
    return static_cast<int>(n);
}

// The terminating zero is not written. An empty string has length 0, so FileWrite answers 0 for
// it.
int FilePuts(BIO *b, const char *pszText)
{
    if (pszText == nullptr)
        return 0;
    return FileWrite(b, pszText, static_cast<int>(strlen(pszText)));
}

/* Access mode of the open bits (read 0x2, write 0x4, append 0x8); -1 without any of them. */
ACCESS_MODE ModeOf(long num)
{
    // Append is tested before write, so it wins when both bits are set. Read together with write
    // gives AM_READ_PLUS, not AM_WRITE. The close bit plays no part here: 0x2 with BIO_CLOSE added
    // still gives AM_READ.
    const bool bRead = (num & BIO_FP_READ) != 0, bWrite = (num & BIO_FP_WRITE) != 0, bAppend = (num & BIO_FP_APPEND) != 0;
    if (bAppend)
        return bRead ? AM_APPEND_PLUS : AM_APPEND;
    if (bWrite)
        return bRead ? AM_READ_PLUS : AM_WRITE;
    if (bRead)
        return AM_READ;
    return -1;
}

// Attaches a new file to an existing BIO. A file it owned before is closed first, so after a bad
// mode or a failed open the BIO has no usable file and does not fall back to the old one.
long SetFileName(BIO *b, long num, const char *pszName)
{
    Release(b);
    // Must follow Release, which needs the old flag to decide about the old file. From here on the
    // flag belongs to the new one.
    BIO_set_shutdown(b, static_cast<int>(num & BIO_CLOSE));
    const ACCESS_MODE am = ModeOf(num);
    if (am < 0) {
        ERR_new();
        ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, "sysfile_ctrl");
        ERR_set_error(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE, nullptr);
        return 0;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpen(pszName, am, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr) {
        ERR_new();
        ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, "sysfile_ctrl");
        ERR_set_error(ERR_LIB_BIO, ERR_R_SYS_LIB, "CAL_SysFileOpen('%s','%d')", pszName != nullptr ? pszName : "",
                      static_cast<int>(am));
        return 0;
    }
    // The BIO becomes usable only once the handle is stored, so a failed open leaves init at 0.
    BIO_set_data(b, h);
    BIO_set_init(b, 1);
    return 1;
}

long FileCtrl(BIO *b, int cmd, long num, void *ptr)
{
    if (b == nullptr)
        return 0;
    RTS_UI64 pos = 0;
    switch (cmd) {
    case BIO_CTRL_RESET:
        SysFileSetPos(File(b), 0);
        return 1;
    case BIO_CTRL_EOF: {
        /* Every read sets its position again, which clears the stream's end mark: the position at
           the file's size is the end as well. */
        if (SysFileEOF(File(b)) == ERR_OK)
            return 1;
        RTS_RESULT r = ERR_OK;
        const RTS_UI64 size = SysFileGetSizeByHandle(File(b), &r);
        // With a size of 100, position 100 or beyond answers 1 and position 99 answers 0. If the
        // size or the position cannot be read, the answer is 0, not at the end.
        return r == ERR_OK && SysFileGetPos(File(b), &pos) == ERR_OK && pos >= size ? 1 : 0;
    }
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
        return SysFileGetPos(File(b), &pos) == ERR_OK ? static_cast<long>(pos) : -1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_FLUSH:
        SysFileFlush(File(b));
        return 1;
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_SET_FILENAME:
        return SetFileName(b, num, static_cast<const char *>(ptr));
    case BIO_C_FILE_SEEK:
        SysFileSetPos(File(b), static_cast<RTS_UI64>(num));
        return 1;
    default:
        return 0;
    }
}

// BIO_new runs this before any file is known, so the BIO starts unusable. BIO_new_sysfile or
// BIO_C_SET_FILENAME completes it.
int FileCreate(BIO *b)
{
    BIO_set_init(b, 0);
    BIO_set_data(b, RTS_INVALID_HANDLE);
    return 1;
}

int FileDestroy(BIO *b)
{
    if (b == nullptr)
        return 0;
    Release(b);
    return 1;
}

// Stops the build if the library's headers number these commands differently.
static_assert(BIO_C_FILE_SEEK == 128 && BIO_C_FILE_TELL == 133 && BIO_C_SET_FILENAME == 108);

} // namespace

BIO_METHOD *OpenSSLBioSysFileMethod()
{
    BIO_METHOD *m = OpenSSLBioNewMethod("SysFile");
    // The setters run in turn and the first failure ends the chain. A half-filled method is freed
    // and null returned, so callers get a complete table or none.
    if (m != nullptr &&
        (!BIO_meth_set_write(m, FileWrite) || !BIO_meth_set_read(m, FileRead) || !BIO_meth_set_puts(m, FilePuts) ||
         !BIO_meth_set_gets(m, FileGets) || !BIO_meth_set_ctrl(m, FileCtrl) || !BIO_meth_set_create(m, FileCreate) ||
         !BIO_meth_set_destroy(m, FileDestroy))) {
        BIO_meth_free(m);
        m = nullptr;
    }
    return m;
}

// Opens the file before creating the BIO, so a missing file costs no BIO. The mode is one of the
// runtime's access modes and goes to SysFileOpen unchanged, unlike the open bits that SetFileName
// translates.
extern "C" BIO *BIO_new_sysfile(const char *pszFile, RTS_I32 am)
{
    const LOG_FILTER_RECORD filter = CmpOpenSSLGetLogFilter();
    if (pszFile == nullptr)
        LogAdd2(filter, LOG_DEBUG, ERR_PARAMETER, 0, "BIO_new_sysfile: Invalid filename = %s", "(null)");
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = pszFile != nullptr ? SysFileOpen(pszFile, am, &r) : RTS_INVALID_HANDLE;
    if (h == RTS_INVALID_HANDLE || h == nullptr) {
        LogAdd2(filter, LOG_DEBUG, pszFile != nullptr ? r : ERR_PARAMETER, 0, "BIO_new_sysfile: Failed to open file = %s",
                pszFile != nullptr ? pszFile : "(null)");
        return nullptr;
    }
    BIO_METHOD *m = OpenSSLBioMethod(OpenSSLBioKind::SysFile);
    BIO *b = m != nullptr ? BIO_new(m) : nullptr;
    if (b == nullptr) {
        LogAdd2(filter, LOG_DEBUG, ERR_NOMEMORY, 0, "BIO_new_sysfile: Failed to allocate new bio. file = %s", pszFile);
        // No BIO has taken over the handle yet, so it must be closed here or it would leak.
        SysFileClose(h);
        return nullptr;
    }
    BIO_set_data(b, h);
    BIO_set_init(b, 1);
    // The BIO owns the file from now on: freeing it runs FileDestroy, which closes the handle.
    BIO_set_shutdown(b, 1);
    return b;
}
