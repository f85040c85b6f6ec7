// The host side of V3 file transfers: the file layer's functions with or without path mapping, and
// the source of a download, which takes the file's checksum from the file layer and then hands the
// file out in the pieces the requests carry.
#pragma once

#include "SysFile.h"

#include <memory>

/* The host file functions of a transfer: with path mapping (flag 1) or on the path as it stands. */
struct V3HostFiles {
    RTS_HANDLE (*open)(const char *, ACCESS_MODE, RTS_RESULT *);
    RTS_RESULT (*close)(RTS_HANDLE);
    RTS_UI64 (*size)(const char *, RTS_RESULT *);
    RTS_RESULT (*crc)(const char *, RTS_UI32 *);
    RTS_RESULT (*rename)(const char *, const char *);
    RTS_RESULT (*remove)(const char *);
    RTS_RESULT (*copyPermissions)(RTS_HANDLE, const char *);
    /* Puts the first file in the place of the second in one step (rename(2)): an existing second
       file stays as it was when this fails. */
    RTS_RESULT (*replace)(const char *, const char *);
};

const V3HostFiles &V3HostFilesFor(RTS_I32 iFlag);

/* The bytes of a host file on their way to a controller. A large piece is read straight where it
   goes: the system call costs less than copying the piece once more out of a buffer. Small pieces
   are read ahead, one system call per read-ahead instead of one per piece; the bytes are still
   cached when they are copied. A file that has fewer bytes than announced ends the pieces where its
   bytes end. */
class DownloadSource {
public:
    /* Few system calls, and small enough to stay cached beside the request it is copied to. */
    static constexpr RTS_UI32 kReadAhead = 512u << 10;
    /* Pieces of this size or more are read where they go. */
    static constexpr RTS_UI32 kDirectPiece = 16u << 10;

    explicit DownloadSource(const V3HostFiles &fs, RTS_UI32 ulReadAhead = kReadAhead) : fs_(fs), ulReadAhead_(ulReadAhead) {}
    ~DownloadSource() { Close(); }
    DownloadSource(const DownloadSource &) = delete;
    DownloadSource &operator=(const DownloadSource &) = delete;

    /* Takes the checksum of the host file, whose size was taken as ulSize, and opens it. */
    RTS_RESULT Open(const char *pszHost, RTS_UI32 ulSize, RTS_UI32 *pulCrc);
    /* Copies the next ulLen bytes of the file to p; false when the file ends before them. */
    bool Next(RTS_UI8 *p, RTS_UI32 ulLen);
    void Close();

private:
    /* The read-ahead buffer, taken when first needed; false without it. */
    bool TakeBuffer();
    bool ReadAhead();

    const V3HostFiles &fs_;
    const RTS_UI32 ulReadAhead_;
    RTS_HANDLE hFile_ = RTS_INVALID_HANDLE;
    std::unique_ptr<RTS_UI8[]> buffer_; /* taken at the first small piece */
    RTS_UI32 ulBuffer_ = 0; /* size buffer_ has or will have; 0: every piece is read where it goes */
    RTS_UI32 ulHave_ = 0;   /* bytes in buffer_ */
    RTS_UI32 ulNext_ = 0;   /* the first of them not handed out */
    RTS_UI32 ulUnread_ = 0; /* announced bytes not read yet */
};
