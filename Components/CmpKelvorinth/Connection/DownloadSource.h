// The host side of V3 file transfers: the file layer's functions with or without path mapping, and
// the source of a download, which reads a host file once into memory when it fits a bound and
// gives the CRC-32 that the download's open request announces, the value the file layer's own
// checksum gives for that file.
#pragma once

#include "SysFile.h"

#include <memory>

/* The host file functions of a transfer: with path mapping (flag 1) or on the path as it stands. */
struct V3HostFiles {
    bool bMapped;
    RTS_HANDLE (*open)(const char *, ACCESS_MODE, RTS_RESULT *);
    RTS_RESULT (*close)(RTS_HANDLE);
    RTS_UI64 (*size)(const char *, RTS_RESULT *);
    RTS_RESULT (*crc)(const char *, RTS_UI32 *);
    RTS_RESULT (*rename)(const char *, const char *);
    RTS_RESULT (*remove)(const char *);
    RTS_RESULT (*copyPermissions)(RTS_HANDLE, const char *);
};

const V3HostFiles &V3HostFilesFor(RTS_I32 iFlag);

/* The bytes of a host file on their way to a controller, piece by piece. A file of at most the
   held limit is read once, its checksum computed on the way; a larger one (or one whose memory
   cannot be had) is checksummed by the file layer and read again for the pieces. */
class DownloadSource {
public:
    static constexpr RTS_UI32 kHeldLimit = 32u << 20;

    explicit DownloadSource(const V3HostFiles &fs, RTS_UI32 ulHeldLimit = kHeldLimit) : fs_(fs), ulHeldLimit_(ulHeldLimit) {}
    ~DownloadSource() { Close(); }
    DownloadSource(const DownloadSource &) = delete;
    DownloadSource &operator=(const DownloadSource &) = delete;

    /* Opens the host file, whose size was taken as ulSize, and gives its checksum. */
    RTS_RESULT Open(const char *pszHost, RTS_UI32 ulSize, RTS_UI32 *pulCrc);
    /* Copies the next ulLen bytes of the file to p; false when the file ends before them. */
    bool Next(RTS_UI8 *p, RTS_UI32 ulLen);
    void Close();
    bool Held() const { return bHeld_; }

private:
    RTS_RESULT Load(const char *pszHost, RTS_UI32 ulSize, RTS_UI32 *pulCrc);

    const V3HostFiles &fs_;
    const RTS_UI32 ulHeldLimit_;
    RTS_HANDLE hFile_ = RTS_INVALID_HANDLE;
    bool bHeld_ = false;
    std::unique_ptr<RTS_UI8[]> data_;
    RTS_UI32 ulHave_ = 0;
    RTS_UI32 ulNext_ = 0;
};
