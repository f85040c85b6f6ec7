// The host file functions of V3 transfers and the source of a download: a host file read once into
// memory with its CRC-32 computed on the way, or read again for each piece when it is too large.
#include "DownloadSource.h"
#include "CmpChecksum.h"

#include <string.h>

#include <new>

namespace {

/* The held file is read in steps small enough to be checksummed while they are still cached. */
constexpr RTS_UI32 kLoadStep = 256u << 10;
/* The room the file layer resolves a name into. */
constexpr size_t kPathSize = 1024;

RTS_RESULT CrcMapped(const char *pszFile, RTS_UI32 *pulCrc) { return SysFileGenerateCRC2(pszFile, 0, pulCrc); }
RTS_RESULT CrcPlain(const char *pszFile, RTS_UI32 *pulCrc) { return SysFileGenerateCRC3_(pszFile, 0, pulCrc, 0); }

const V3HostFiles kMapped = {true,         SysFileOpen,   SysFileClose,  SysFileGetSize,
                             CrcMapped,    SysFileRename, SysFileDelete, SysFileCopyPermissions};
const V3HostFiles kPlain = {false,    SysFileOpen_,   SysFileClose_,  SysFileGetSize_,
                            CrcPlain, SysFileRename_, SysFileDelete_, SysFileCopyPermissions_};

bool Valid(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

} // namespace

const V3HostFiles &V3HostFilesFor(RTS_I32 iFlag) { return iFlag != 0 ? kMapped : kPlain; }

RTS_RESULT DownloadSource::Open(const char *pszHost, RTS_UI32 ulSize, RTS_UI32 *pulCrc)
{
    if (ulSize <= ulHeldLimit_) {
        bHeld_ = true;
        if (ulSize > 0) {
            data_.reset(new (std::nothrow) RTS_UI8[ulSize]);
            bHeld_ = data_ != nullptr;
        }
    }
    RTS_RESULT r = bHeld_ ? ERR_OK : fs_.crc(pszHost, pulCrc);
    if (r == ERR_OK)
        hFile_ = fs_.open(pszHost, AM_READ, &r);
    if (!Valid(hFile_) || r != ERR_OK)
        return r != ERR_OK ? r : static_cast<RTS_RESULT>(ERR_FAILED);
    return bHeld_ ? Load(pszHost, ulSize, pulCrc) : ERR_OK;
}

/* The checksum is the file layer's: with path mapping it comes from the checksum map while the
   file keeps its size; else it covers every byte the file has when it is read (one that grew since
   its size was taken included) and goes into the map. */
RTS_RESULT DownloadSource::Load(const char *pszHost, RTS_UI32 ulSize, RTS_UI32 *pulCrc)
{
    char resolved[kPathSize];
    const char *pszPath = pszHost;
    RTS_RESULT r = ERR_OK;
    if (fs_.bMapped) {
        r = FileGetPath(pszHost, SYSFILE_PATHKIND_FILE, resolved, sizeof(resolved), SYSFILE_TABLE_FILEPATH);
        if (r != ERR_OK)
            return r;
        pszPath = resolved;
    }
    RTS_UI32 ulKnown = 0;
    bool bKnown = false;
    if (fs_.bMapped) {
        const RTS_UI64 ulNow = SysFileGetSize_(pszPath, &r);
        bKnown = r == ERR_OK && SysFileMapLookup(pszPath, ulNow, &ulKnown) == ERR_OK;
    }
    if (!bKnown && SysFileGenerateCRC2_(pszPath, 0, &ulKnown) == ERR_OK) {
        SysFileMapStore(pszPath, SysFileGetSize_(pszPath, nullptr), ulKnown);
        bKnown = true;
    }

    RTS_UI32 ulCrc = CRC32Init();
    RTS_UI64 ulCovered = 0;
    auto sum = [&](const RTS_UI8 *p, size_t n) {
        if (!bKnown)
            ulCrc = CRC32Update2(ulCrc, p, static_cast<RTS_UI32>(n));
        ulCovered += n;
    };
    while (ulHave_ < ulSize) {
        const RTS_UI32 ulWant = ulSize - ulHave_ < kLoadStep ? ulSize - ulHave_ : kLoadStep;
        const size_t got = SysFileRead(hFile_, data_.get() + ulHave_, ulWant, &r);
        if (r != ERR_OK)
            return r;
        sum(data_.get() + ulHave_, got);
        ulHave_ += static_cast<RTS_UI32>(got);
        if (got < ulWant)
            break;
    }
    if (ulHave_ == ulSize && !bKnown) {
        RTS_UI8 rest[4096];
        for (size_t got; (got = SysFileRead(hFile_, rest, sizeof(rest), &r)) > 0;)
            sum(rest, got);
        if (r != ERR_OK)
            return r;
    }
    if (!bKnown) {
        ulKnown = CRC32Finish2(ulCrc);
        SysFileMapStore(pszPath, ulCovered, ulKnown);
    }
    *pulCrc = ulKnown;
    return ERR_OK;
}

bool DownloadSource::Next(RTS_UI8 *p, RTS_UI32 ulLen)
{
    if (!bHeld_) {
        RTS_RESULT r = ERR_OK;
        return Valid(hFile_) && SysFileRead(hFile_, p, ulLen, &r) == ulLen;
    }
    if (ulLen > ulHave_ - ulNext_)
        return false;
    if (ulLen > 0)
        memcpy(p, data_.get() + ulNext_, ulLen);
    ulNext_ += ulLen;
    return true;
}

void DownloadSource::Close()
{
    if (Valid(hFile_))
        fs_.close(hFile_);
    hFile_ = RTS_INVALID_HANDLE;
}
