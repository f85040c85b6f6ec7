// Size-checked decoding of the legacy tools-interface service replies (status, controller state,
// project information and values, file size, upload chunk, directory head, login key, login) and the variable-list blocks, and
// encoding of the request heads; numbers in the target's byte order.
#pragma once

#include "wire/LegacyFileService.h"
#include "wire/LegacyLinkCodec.h"
#include "wire/LegacyToolsRequests.h"

#include <string.h>

namespace yovawire {

/* How a reply is wrong, if it is. */
enum class ReplyResult {
    Ok,
    Truncated, /* shorter than the fields its status or flags promise */
    TooLong,   /* a length inside the reply that passes its end or its limit */
};

/* Every reply starts with a 16-bit status; 0 is success. */
constexpr size_t kStatusBytes = 2;
/* Project information: the id behind the status, the name behind the id, or (older controllers) at 26. */
constexpr size_t kProjectIdAt = 2;
constexpr size_t kProjectNameAt = 10;
constexpr size_t kProjectNameOldAt = 26;
/* File size: the size behind the status. */
constexpr size_t kFileSizeAt = 2;
/* Login key: flags, then (flag bit 0) the key length and the key. */
constexpr size_t kKeyFlagsAt = 2;
constexpr size_t kKeyLengthAt = 6;
constexpr size_t kKeyAt = 10;
/* Login: a reply of at least this size carries a u64 at 26. */
constexpr size_t kLongLoginReply = 322;
constexpr size_t kLoginValueAt = 26;
/* Controller state: the state byte behind the status. */
constexpr size_t kPlcStateAt = 2;

inline ReplyResult DecodeStatus(const RTS_UI8 *p, size_t n, bool bBigEndian, RTS_I16 *pStatus)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pStatus = Load<RTS_I16>(p, bBigEndian);
    return ReplyResult::Ok;
}

struct PlcStateReply {
    RTS_I16 sStatus = 0;
    RTS_UI8 byState = 0;
};

inline ReplyResult DecodePlcState(const RTS_UI8 *p, size_t n, bool bBigEndian, PlcStateReply *pOut)
{
    if (p == nullptr || n < kPlcStateAt + 1)
        return ReplyResult::Truncated;
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    pOut->byState = p[kPlcStateAt];
    return ReplyResult::Ok;
}

/* A NUL-terminated text at an offset of the reply, or null when the reply holds no NUL behind it. */
inline const char *TextAt(const RTS_UI8 *p, size_t n, size_t at)
{
    if (p == nullptr || at >= n || memchr(p + at, 0, n - at) == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(p + at);
}

struct ProjectInfoReply {
    RTS_I16 sStatus = 0;
    RTS_I64 llProjectId = 0;
    const char *pszName = nullptr;    /* at 10, when the reply is longer than 12 and holds its NUL */
    const char *pszOldName = nullptr; /* at 26, when the reply is longer than 28 and holds its NUL */
};

inline ReplyResult DecodeProjectInfo(const RTS_UI8 *p, size_t n, bool bBigEndian, ProjectInfoReply *pOut)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pOut = ProjectInfoReply{};
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    if (n < kProjectNameAt)
        return ReplyResult::Truncated;
    pOut->llProjectId = Load<RTS_I64>(p + kProjectIdAt, bBigEndian);
    if (n > kProjectNameAt + 2)
        pOut->pszName = TextAt(p, n, kProjectNameAt);
    if (n > kProjectNameOldAt + 2)
        pOut->pszOldName = TextAt(p, n, kProjectNameOldAt);
    return ReplyResult::Ok;
}

/* Project information of the connection's own service 0x11: the 32-bit value behind the status,
   and (replies of ten bytes and more) a second one behind it. */
constexpr size_t kPrjValue1At = 2;
constexpr size_t kPrjValue2At = 6;

struct PrjValuesReply {
    RTS_I16 sStatus = 0;
    RTS_UI32 ulValue1 = 0;
    bool bHasValue2 = false;
    RTS_UI32 ulValue2 = 0;
};

/* Truncated when the reply ends before the first value; the status is then still filled in. */
inline ReplyResult DecodePrjValues(const RTS_UI8 *p, size_t n, bool bBigEndian, PrjValuesReply *pOut)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pOut = PrjValuesReply{};
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    if (n < kPrjValue1At + 4)
        return ReplyResult::Truncated;
    pOut->ulValue1 = Load<RTS_UI32>(p + kPrjValue1At, bBigEndian);
    if (n >= kPrjValue2At + 4) {
        pOut->bHasValue2 = true;
        pOut->ulValue2 = Load<RTS_UI32>(p + kPrjValue2At, bBigEndian);
    }
    return ReplyResult::Ok;
}

struct FileSizeReply {
    RTS_I16 sStatus = 0;
    RTS_UI64 ulSize = 0;
};

/* The status alone is Truncated-free; the size needs all ten bytes. */
inline ReplyResult DecodeFileSize(const RTS_UI8 *p, size_t n, bool bBigEndian, FileSizeReply *pOut)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pOut = FileSizeReply{};
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    if (n < kFileSizeAt + 8)
        return ReplyResult::Truncated;
    pOut->ulSize = Load<RTS_UI64>(p + kFileSizeAt, bBigEndian);
    return ReplyResult::Ok;
}

struct UploadReply {
    RTS_I16 sStatus = 0;
    RTS_UI16 usMoreFollows = 0;
    RTS_UI16 usDataLength = 0;
    const RTS_UI8 *pData = nullptr; /* usDataLength bytes */
};

inline ReplyResult DecodeUpload(const RTS_UI8 *p, size_t n, bool bBigEndian, UploadReply *pOut)
{
    if (p == nullptr || n < sizeof(LEGACY_UPLOAD_REPLY))
        return ReplyResult::Truncated;
    pOut->sStatus = Load<RTS_I16>(p + offsetof(LEGACY_UPLOAD_REPLY, usResult), bBigEndian);
    pOut->usMoreFollows = Load<RTS_UI16>(p + offsetof(LEGACY_UPLOAD_REPLY, usMoreFollows), bBigEndian);
    pOut->usDataLength = Load<RTS_UI16>(p + offsetof(LEGACY_UPLOAD_REPLY, usDataLength), bBigEndian);
    pOut->pData = p + sizeof(LEGACY_UPLOAD_REPLY);
    /* A chunk that announces more than the reply holds. */
    return pOut->usDataLength <= n - sizeof(LEGACY_UPLOAD_REPLY) ? ReplyResult::Ok : ReplyResult::TooLong;
}

/* Directory reply head: the status and the number of entries that follow it. */
struct DirectoryReply {
    RTS_I16 sStatus = 0;
    RTS_UI16 usEntries = 0;
};

inline ReplyResult DecodeDirectoryHead(const RTS_UI8 *p, size_t n, bool bBigEndian, DirectoryReply *pOut)
{
    if (p == nullptr || n < sizeof(LEGACY_DIRECTORY_REPLY))
        return ReplyResult::Truncated;
    pOut->sStatus = Load<RTS_I16>(p + offsetof(LEGACY_DIRECTORY_REPLY, usResult), bBigEndian);
    pOut->usEntries = Load<RTS_UI16>(p + offsetof(LEGACY_DIRECTORY_REPLY, usEntries), bBigEndian);
    return ReplyResult::Ok;
}

struct LoginKeyReply {
    RTS_I16 sStatus = 0;
    RTS_UI32 ulFlags = 0;
    RTS_UI32 ulKeyLength = 0; /* 0 unless flag bit 0 is set */
    const RTS_UI8 *pKey = nullptr;
};

/* The key is checked against the reply and against maxKey. */
inline ReplyResult DecodeLoginKey(const RTS_UI8 *p, size_t n, bool bBigEndian, size_t maxKey, LoginKeyReply *pOut)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pOut = LoginKeyReply{};
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    if (n < kKeyLengthAt)
        return ReplyResult::Truncated;
    pOut->ulFlags = Load<RTS_UI32>(p + kKeyFlagsAt, bBigEndian);
    if ((pOut->ulFlags & 1u) == 0)
        return ReplyResult::Ok;
    if (n < kKeyAt)
        return ReplyResult::Truncated;
    const RTS_UI32 length = Load<RTS_UI32>(p + kKeyLengthAt, bBigEndian);
    if (length > maxKey || length > n - kKeyAt)
        return ReplyResult::TooLong;
    pOut->ulKeyLength = length;
    pOut->pKey = p + kKeyAt;
    return ReplyResult::Ok;
}

struct LoginReply {
    RTS_I16 sStatus = 0;
    bool bHasValue = false;
    RTS_UI64 ulValue = 0;
};

inline ReplyResult DecodeLogin(const RTS_UI8 *p, size_t n, bool bBigEndian, LoginReply *pOut)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pOut = LoginReply{};
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    if (n >= kLongLoginReply) {
        pOut->bHasValue = true;
        pOut->ulValue = Load<RTS_UI64>(p + kLoginValueAt, bBigEndian);
    }
    return ReplyResult::Ok;
}

/* Variable-list blocks. A request: the service (u16, always little-endian), the record count
   (u64), the records, then the project id (i64). A read reply: the status, a time stamp (u64),
   then per record a valid byte and the value bytes. */
constexpr size_t kVarHead = 10;
constexpr size_t kVarCountAt = 2;
constexpr size_t kVarRecord = 18;
constexpr size_t kVarProjectId = 8;
constexpr size_t kVarStampAt = 2;

struct VarRecord {
    RTS_UI16 usArea = 0;
    RTS_UI64 ulOffset = 0;
    RTS_UI64 ulSize = 0;
};

inline ReplyResult EncodeVarHead(RTS_UI8 *p, size_t capacity, RTS_UI16 service)
{
    if (p == nullptr || capacity < kVarHead)
        return ReplyResult::Truncated;
    Store<RTS_UI16>(p, service, false);
    Store<RTS_UI64>(p + kVarCountAt, 0, false);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeVarCount(RTS_UI8 *p, size_t capacity, RTS_UI64 records, bool bBigEndian)
{
    if (p == nullptr || capacity < kVarHead)
        return ReplyResult::Truncated;
    Store<RTS_UI64>(p + kVarCountAt, records, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult DecodeVarCount(const RTS_UI8 *p, size_t n, bool bBigEndian, RTS_UI64 *pRecords)
{
    if (p == nullptr || n < kVarHead)
        return ReplyResult::Truncated;
    *pRecords = Load<RTS_UI64>(p + kVarCountAt, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeVarRecord(RTS_UI8 *p, size_t capacity, const VarRecord &r, bool bBigEndian)
{
    if (p == nullptr || capacity < kVarRecord)
        return ReplyResult::Truncated;
    Store<RTS_UI16>(p, r.usArea, bBigEndian);
    Store<RTS_UI64>(p + 2, r.ulOffset, bBigEndian);
    Store<RTS_UI64>(p + 10, r.ulSize, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult DecodeVarRecord(const RTS_UI8 *p, size_t n, bool bBigEndian, VarRecord *pOut)
{
    if (p == nullptr || n < kVarRecord)
        return ReplyResult::Truncated;
    pOut->usArea = Load<RTS_UI16>(p, bBigEndian);
    pOut->ulOffset = Load<RTS_UI64>(p + 2, bBigEndian);
    pOut->ulSize = Load<RTS_UI64>(p + 10, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeVarProjectId(RTS_UI8 *p, size_t capacity, RTS_I64 projectId, bool bBigEndian)
{
    if (p == nullptr || capacity < kVarProjectId)
        return ReplyResult::Truncated;
    Store<RTS_I64>(p, projectId, bBigEndian);
    return ReplyResult::Ok;
}

struct VarReadReply {
    RTS_I16 sStatus = 0;
    RTS_UI64 ulStamp = 0; /* 0 when the reply is shorter than its head */
};

inline ReplyResult DecodeVarReadReply(const RTS_UI8 *p, size_t n, bool bBigEndian, VarReadReply *pOut)
{
    if (p == nullptr || n < kStatusBytes)
        return ReplyResult::Truncated;
    *pOut = VarReadReply{};
    pOut->sStatus = Load<RTS_I16>(p, bBigEndian);
    if (n < kVarHead)
        return ReplyResult::Truncated;
    pOut->ulStamp = Load<RTS_UI64>(p + kVarStampAt, bBigEndian);
    return ReplyResult::Ok;
}

/* One value of a read reply at offset at: its valid byte and its size bytes; Truncated when the
   reply (n bytes) ends before them. */
struct VarValue {
    bool bValid = false;
    RTS_UI64 ulAt = 0; /* offset of the value bytes */
};

inline ReplyResult DecodeVarValue(size_t n, RTS_UI64 at, RTS_UI64 size, const RTS_UI8 *p, VarValue *pOut)
{
    *pOut = VarValue{};
    if (p == nullptr || at >= n || size > n - at - 1)
        return ReplyResult::Truncated;
    pOut->bValid = p[at] != 0;
    pOut->ulAt = at + 1;
    return ReplyResult::Ok;
}

/* Request heads of the file services and the login. */
inline ReplyResult EncodeNameHead(RTS_UI8 *p, size_t capacity, RTS_UI8 service, RTS_UI16 nameField, bool bBigEndian)
{
    if (p == nullptr || capacity < sizeof(LEGACY_NAME_HEAD))
        return ReplyResult::Truncated;
    p[offsetof(LEGACY_NAME_HEAD, code)] = service;
    p[offsetof(LEGACY_NAME_HEAD, code) + 1] = 0;
    Store<RTS_UI16>(p + offsetof(LEGACY_NAME_HEAD, usNameLength), nameField, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeOldFileHead(RTS_UI8 *p, size_t capacity, RTS_UI8 service, RTS_UI16 nameField, bool bBigEndian)
{
    if (p == nullptr || capacity < sizeof(YOVA_FILE_HEAD_OLD))
        return ReplyResult::Truncated;
    p[offsetof(YOVA_FILE_HEAD_OLD, byService)] = service;
    Store<RTS_UI16>(p + offsetof(YOVA_FILE_HEAD_OLD, usNameField), nameField, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeDownloadStart(RTS_UI8 *p, size_t capacity, bool bFull, RTS_UI16 dataLength, RTS_UI16 nameField, bool bBigEndian)
{
    if (p == nullptr || capacity < sizeof(LEGACY_DOWNLOAD_START))
        return ReplyResult::Truncated;
    p[offsetof(LEGACY_DOWNLOAD_START, byCode)] = LEGACY_SVC_DOWNLOAD_START;
    p[offsetof(LEGACY_DOWNLOAD_START, byMoreFollows)] = bFull ? 1 : 0;
    Store<RTS_UI16>(p + offsetof(LEGACY_DOWNLOAD_START, usDataLength), dataLength, bBigEndian);
    Store<RTS_UI16>(p + offsetof(LEGACY_DOWNLOAD_START, usNameLength), nameField, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeDownloadContinue(RTS_UI8 *p, size_t capacity, bool bFull, RTS_UI16 dataLength, bool bBigEndian)
{
    if (p == nullptr || capacity < sizeof(LEGACY_DOWNLOAD_CONTINUE))
        return ReplyResult::Truncated;
    p[offsetof(LEGACY_DOWNLOAD_CONTINUE, byCode)] = LEGACY_SVC_DOWNLOAD_CONTINUE;
    p[offsetof(LEGACY_DOWNLOAD_CONTINUE, byMoreFollows)] = bFull ? 1 : 0;
    Store<RTS_UI16>(p + offsetof(LEGACY_DOWNLOAD_CONTINUE, usDataLength), dataLength, bBigEndian);
    return ReplyResult::Ok;
}

inline ReplyResult EncodeLoginHead(RTS_UI8 *p, size_t capacity, RTS_UI64 textLength, bool bBigEndian)
{
    if (p == nullptr || capacity < sizeof(YOVA_LOGIN_HEAD))
        return ReplyResult::Truncated;
    p[offsetof(YOVA_LOGIN_HEAD, byService)] = YOVA_SVC_LOGIN;
    Store<RTS_UI64>(p + offsetof(YOVA_LOGIN_HEAD, ulValue3), 3, bBigEndian);
    Store<RTS_UI64>(p + offsetof(YOVA_LOGIN_HEAD, ulValue5), 5, bBigEndian);
    Store<RTS_UI64>(p + offsetof(YOVA_LOGIN_HEAD, ulTextLen), textLength, bBigEndian);
    return ReplyResult::Ok;
}

/* A length-prefixed field of the login (u32 length, then the bytes). */
inline ReplyResult EncodeLoginField(RTS_UI8 *p, size_t capacity, const RTS_UI8 *pBytes, RTS_UI32 length, bool bBigEndian)
{
    if (p == nullptr || capacity < 4u + length)
        return ReplyResult::Truncated;
    Store<RTS_UI32>(p, length, bBigEndian);
    memcpy(p + 4, pBytes, length);
    return ReplyResult::Ok;
}

} // namespace yovawire
