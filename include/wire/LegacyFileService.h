// Fixed heads of the legacy controller file, directory and command services. Numbers are in the
// controller's byte order; names and data follow the heads. A padded name is the name, its NUL and
// zero bytes up to an even length.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

#define LEGACY_SVC_UPLOAD_START 0x31u
#define LEGACY_SVC_UPLOAD_CONTINUE 0x32u
#define LEGACY_SVC_DOWNLOAD_START 0x2Fu
#define LEGACY_SVC_DOWNLOAD_CONTINUE 0x30u
#define LEGACY_SVC_DOWNLOAD_END 0x43u
#define LEGACY_SVC_RENAME 0x35u
#define LEGACY_SVC_DELETE 0x36u
#define LEGACY_SVC_READ_DIRECTORY 0x48u
#define LEGACY_SVC_COMMAND 0x92u

#define LEGACY_DOWNLOAD_BLOCK 1000u      /* data bytes of one download block at most */
#define LEGACY_DOWNLOAD_END_MARK 8u      /* first number of the download end */
#define LEGACY_COMMAND_TEXT_OFFSET 7u    /* reply text of a command starts here */
#define LEGACY_UPLOAD_FIRST_DATA_MIN 17u /* first upload reply carries data only from this size */

#pragma pack(push, 1)
/* Two-byte service code: the code and a zero byte. */
typedef struct tagLEGACY_CODE {
    RTS_UI8 byCode;
    RTS_UI8 byZero;
} LEGACY_CODE;

/* Upload start, rename (first name), delete, read directory: code, then a name length. */
typedef struct tagLEGACY_NAME_HEAD {
    LEGACY_CODE code;
    RTS_UI16 usNameLength;
} LEGACY_NAME_HEAD;

/* Download start: code, more-follows flag, block length, padded name length. */
typedef struct tagLEGACY_DOWNLOAD_START {
    RTS_UI8 byCode;
    RTS_UI8 byMoreFollows;
    RTS_UI16 usDataLength;
    RTS_UI16 usNameLength;
} LEGACY_DOWNLOAD_START;

/* Download continue: code, more-follows flag, block length. */
typedef struct tagLEGACY_DOWNLOAD_CONTINUE {
    RTS_UI8 byCode;
    RTS_UI8 byMoreFollows;
    RTS_UI16 usDataLength;
} LEGACY_DOWNLOAD_CONTINUE;

/* Tail of the download end, behind the unpadded name. */
typedef struct tagLEGACY_DOWNLOAD_END_TAIL {
    RTS_UI32 ulMark;
    RTS_UI32 ulChecksum;
} LEGACY_DOWNLOAD_END_TAIL;

/* Upload reply head; the data follow. */
typedef struct tagLEGACY_UPLOAD_REPLY {
    RTS_UI16 usResult;
    RTS_UI16 usMoreFollows;
    RTS_UI16 usDataLength;
} LEGACY_UPLOAD_REPLY;

/* Directory reply head; the entries (flag byte, name with NUL) follow. */
typedef struct tagLEGACY_DIRECTORY_REPLY {
    RTS_UI16 usResult;
    RTS_UI16 usSecond;
    RTS_UI16 usEntries;
} LEGACY_DIRECTORY_REPLY;

/* Command request head; the text with its NUL follows. */
typedef struct tagLEGACY_COMMAND {
    RTS_UI8 byCode;
    RTS_UI8 byZero[4];
} LEGACY_COMMAND;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(LEGACY_CODE) == 2);
static_assert(sizeof(LEGACY_NAME_HEAD) == 4 && offsetof(LEGACY_NAME_HEAD, usNameLength) == 2);
static_assert(sizeof(LEGACY_DOWNLOAD_START) == 6 && offsetof(LEGACY_DOWNLOAD_START, usNameLength) == 4);
static_assert(sizeof(LEGACY_DOWNLOAD_CONTINUE) == 4 && offsetof(LEGACY_DOWNLOAD_CONTINUE, usDataLength) == 2);
static_assert(sizeof(LEGACY_DOWNLOAD_END_TAIL) == 8);
static_assert(sizeof(LEGACY_UPLOAD_REPLY) == 6 && offsetof(LEGACY_UPLOAD_REPLY, usDataLength) == 4);
static_assert(sizeof(LEGACY_DIRECTORY_REPLY) == 6 && offsetof(LEGACY_DIRECTORY_REPLY, usEntries) == 4);
static_assert(sizeof(LEGACY_COMMAND) == 5);

/* Bytes a padded name takes: the name, its NUL, rounded up to even. */
constexpr RTS_UI64 LegacyPaddedLength(RTS_UI64 ulNameLength) { return (ulNameLength + 2) & ~static_cast<RTS_UI64>(1); }
#endif
