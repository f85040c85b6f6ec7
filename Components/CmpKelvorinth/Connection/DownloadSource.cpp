// The host file functions of V3 transfers, and the source of a download: the file layer's checksum
// of the host file, then the file handed out piece by piece, large pieces read where they go and
// small ones through a read-ahead.
#include "DownloadSource.h"
#include "ComponentFrame.h"
#include "SysFileInternal.h"

#include <string.h>

#include <new>

namespace {

RTS_RESULT CrcMapped(const char *pszFile, RTS_UI32 *pulCrc) { return SysFileGenerateCRC2(pszFile, 0, pulCrc); }
RTS_RESULT CrcPlain(const char *pszFile, RTS_UI32 *pulCrc) { return SysFileGenerateCRC3_(pszFile, 0, pulCrc, 0); }

/* The mapped paths replaced as the plain ones are; the checksum the file layer keeps for the new
   file's path follows the file that now lies there. */
RTS_RESULT ReplaceMapped(const char *pszFrom, const char *pszTo)
{
    char from[SYSFILE_MAX_PATH], to[SYSFILE_MAX_PATH];
    RTS_RESULT r = SysFileResolveName(pszFrom, from, sizeof(from));
    if (r == ERR_OK)
        r = SysFileResolveName(pszTo, to, sizeof(to));
    if (r != ERR_OK)
        return r;
    r = SysFileRename_(from, to);
    if (r == ERR_OK) {
        SysFileMapRemove(to);
        SysFileMapRename(from, to);
    }
    return r;
}

const V3HostFiles kMapped = {SysFileOpen, SysFileClose, SysFileGetSize, CrcMapped, SysFileRename, SysFileDelete, SysFileCopyPermissions,
                             ReplaceMapped};
const V3HostFiles kPlain = {SysFileOpen_, SysFileClose_, SysFileGetSize_, CrcPlain, SysFileRename_, SysFileDelete_, SysFileCopyPermissions_,
                            SysFileRename_};

} // namespace

const V3HostFiles &V3HostFilesFor(RTS_I32 iFlag) { return iFlag != 0 ? kMapped : kPlain; }

RTS_RESULT DownloadSource::Open(const char *pszHost, RTS_UI32 ulSize, RTS_UI32 *pulCrc)
{
    RTS_RESULT r = fs_.crc(pszHost, pulCrc);
    if (r == ERR_OK)
        hFile_ = fs_.open(pszHost, AM_READ, &r);
    if (!RtsHandleValid(hFile_) || r != ERR_OK)
        return r != ERR_OK ? r : static_cast<RTS_RESULT>(ERR_FAILED);
    ulUnread_ = ulSize;
    ulBuffer_ = ulSize < ulReadAhead_ ? ulSize : ulReadAhead_;
    return ERR_OK;
}

bool DownloadSource::TakeBuffer()
{
    if (buffer_ == nullptr && ulBuffer_ > 0) {
        buffer_.reset(new (std::nothrow) RTS_UI8[ulBuffer_]);
        /* Without the memory every piece is read where it goes, one system call each. */
        if (buffer_ == nullptr)
            ulBuffer_ = 0;
    }
    return buffer_ != nullptr;
}

bool DownloadSource::ReadAhead()
{
    const RTS_UI32 ulWant = ulUnread_ < ulBuffer_ ? ulUnread_ : ulBuffer_;
    RTS_RESULT r = ERR_OK;
    ulHave_ = ulWant > 0 ? static_cast<RTS_UI32>(SysFileRead(hFile_, buffer_.get(), ulWant, &r)) : 0;
    ulNext_ = 0;
    ulUnread_ -= ulHave_;
    return ulHave_ > 0;
}

bool DownloadSource::Next(RTS_UI8 *p, RTS_UI32 ulLen)
{
    if (!RtsHandleValid(hFile_))
        return false;
    while (ulLen > 0) {
        if (ulNext_ == ulHave_) {
            /* A large piece, or one as large as the read-ahead, gains nothing from it. */
            if (ulLen >= kDirectPiece || ulLen >= ulBuffer_ || !TakeBuffer()) {
                RTS_RESULT r = ERR_OK;
                const RTS_UI32 ulGot = static_cast<RTS_UI32>(SysFileRead(hFile_, p, ulLen, &r));
                ulUnread_ -= ulGot < ulUnread_ ? ulGot : ulUnread_;
                return ulGot == ulLen;
            }
            if (!ReadAhead())
                return false;
        }
        const RTS_UI32 n = ulLen < ulHave_ - ulNext_ ? ulLen : ulHave_ - ulNext_;
        memcpy(p, buffer_.get() + ulNext_, n);
        ulNext_ += n;
        p += n;
        ulLen -= n;
    }
    return true;
}

void DownloadSource::Close()
{
    if (RtsHandleValid(hFile_))
        fs_.close(hFile_);
    hFile_ = RTS_INVALID_HANDLE;
}
