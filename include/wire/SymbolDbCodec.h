// Size-checked decoding and encoding of the binary symbol file's heads (file header, block header,
// type and variable record heads) and its little-endian numbers; the only code that reads their bytes.
#pragma once

#include "wire/LittleEndian.h"
#include "wire/SymbolDbFile.h"

#include <stddef.h>

namespace sdbwire {

/* How bytes that should hold a head are wrong, if they are. */
enum class SdbResult {
    Ok,
    Truncated,       /* fewer bytes than the head (or than the header size it states) */
    BadKind,         /* the file header's kind is not 1 */
    BadHeaderSize,   /* a file header size other than 32, 40 or 48 */
    BadVersion,      /* a format variant above SDB_VERSION_MAX */
    RecordTooShort,  /* a record length shorter than the bytes its own fields take */
    NoRoom,          /* the output is smaller than the head */
};

/* File header sizes: without CRC, with CRC, with CRC and file size. */
constexpr RTS_UI64 kHeaderPlain = 32;
constexpr RTS_UI64 kHeaderCrc = 40;
constexpr RTS_UI64 kHeaderCrcSize = 48;
/* Kind and length: what every record takes at least. */
constexpr RTS_UI64 kRecordMin = 16;

/* Numbers of the file: little-endian, through the byte-order header. */
template <class T>
inline T Load(const RTS_UI8 *p)
{
    static_assert(sizeof(T) == 2 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(LeGet16(p));
    else
        return static_cast<T>(static_cast<RTS_UI64>(LeGet32(p)) | (static_cast<RTS_UI64>(LeGet32(p + 4)) << 32));
}

template <class T>
inline void Store(RTS_UI8 *p, T value)
{
    static_assert(sizeof(T) == 2 || sizeof(T) == 8);
    const RTS_UI64 v = static_cast<RTS_UI64>(value);
    if constexpr (sizeof(T) == 2) {
        LePut16(p, static_cast<RTS_UI32>(v));
    } else {
        LePut32(p, static_cast<RTS_UI32>(v));
        LePut32(p + 4, static_cast<RTS_UI32>(v >> 32));
    }
}

/* The file header as decoded; CRC and file size are 0 when the header size leaves them out. */
struct SdbFileHead {
    RTS_UI64 ulHeaderLength = 0;
    RTS_UI64 ulVersion = 0;
    RTS_UI64 ulProjectId = 0;
    RTS_UI64 ulCrc = 0;
    RTS_UI64 ulFileSize = 0;
};

inline SdbResult DecodeFileHead(const RTS_UI8 *p, RTS_UI64 n, SdbFileHead *pOut)
{
    if (p == nullptr || n < sizeof(SDB_FILE_HEADER))
        return SdbResult::Truncated;
    if (Load<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulKind)) != SDB_KIND_FILE)
        return SdbResult::BadKind;
    SdbFileHead h;
    h.ulHeaderLength = Load<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulHeaderLength));
    h.ulVersion = Load<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulVersion));
    h.ulProjectId = Load<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulProjectId));
    if (h.ulVersion > SDB_VERSION_MAX)
        return SdbResult::BadVersion;
    if (h.ulHeaderLength != kHeaderPlain && h.ulHeaderLength != kHeaderCrc && h.ulHeaderLength != kHeaderCrcSize)
        return SdbResult::BadHeaderSize;
    if (n < h.ulHeaderLength)
        return SdbResult::Truncated;
    if (h.ulHeaderLength >= kHeaderCrc)
        h.ulCrc = Load<RTS_UI64>(p + kHeaderPlain);
    if (h.ulHeaderLength >= kHeaderCrcSize)
        h.ulFileSize = Load<RTS_UI64>(p + kHeaderCrc);
    *pOut = h;
    return SdbResult::Ok;
}

inline SdbResult EncodeFileHead(RTS_UI8 *p, RTS_UI64 capacity, const SdbFileHead &h)
{
    if (h.ulHeaderLength != kHeaderPlain && h.ulHeaderLength != kHeaderCrc && h.ulHeaderLength != kHeaderCrcSize)
        return SdbResult::BadHeaderSize;
    if (p == nullptr || capacity < h.ulHeaderLength)
        return SdbResult::NoRoom;
    Store<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulKind), SDB_KIND_FILE);
    Store<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulHeaderLength), h.ulHeaderLength);
    Store<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulVersion), h.ulVersion);
    Store<RTS_UI64>(p + offsetof(SDB_FILE_HEADER, ulProjectId), h.ulProjectId);
    if (h.ulHeaderLength >= kHeaderCrc)
        Store<RTS_UI64>(p + kHeaderPlain, h.ulCrc);
    if (h.ulHeaderLength >= kHeaderCrcSize)
        Store<RTS_UI64>(p + kHeaderCrc, h.ulFileSize);
    return SdbResult::Ok;
}

inline SdbResult DecodeBlock(const RTS_UI8 *p, RTS_UI64 n, SDB_BLOCK_HEADER *pOut)
{
    if (p == nullptr || n < sizeof(SDB_BLOCK_HEADER))
        return SdbResult::Truncated;
    pOut->ulKind = Load<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulKind));
    pOut->ulBlockLength = Load<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulBlockLength));
    pOut->ulUnused = Load<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulUnused));
    pOut->ulCount = Load<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulCount));
    return SdbResult::Ok;
}

inline SdbResult EncodeBlock(RTS_UI8 *p, RTS_UI64 capacity, const SDB_BLOCK_HEADER &b)
{
    if (p == nullptr || capacity < sizeof(SDB_BLOCK_HEADER))
        return SdbResult::NoRoom;
    Store<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulKind), b.ulKind);
    Store<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulBlockLength), b.ulBlockLength);
    Store<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulUnused), b.ulUnused);
    Store<RTS_UI64>(p + offsetof(SDB_BLOCK_HEADER, ulCount), b.ulCount);
    return SdbResult::Ok;
}

/* Kind and length of the record at p, whatever its kind. */
inline SdbResult DecodeRecordStart(const RTS_UI8 *p, RTS_UI64 n, RTS_UI64 *pKind, RTS_UI64 *pLength)
{
    if (p == nullptr || n < kRecordMin)
        return SdbResult::Truncated;
    *pKind = Load<RTS_UI64>(p);
    *pLength = Load<RTS_UI64>(p + 8);
    return SdbResult::Ok;
}

/* A type record's head; the kind is not checked (a record of another kind is the caller's case). */
inline SdbResult DecodeTypeHead(const RTS_UI8 *p, RTS_UI64 n, SDBT_TYPE *pOut)
{
    if (p == nullptr || n < sizeof(SDBT_TYPE))
        return SdbResult::Truncated;
    pOut->ulKind = Load<RTS_UI64>(p + offsetof(SDBT_TYPE, ulKind));
    pOut->ulRecordLength = Load<RTS_UI64>(p + offsetof(SDBT_TYPE, ulRecordLength));
    pOut->ulTypeClass = Load<RTS_UI64>(p + offsetof(SDBT_TYPE, ulTypeClass));
    pOut->ulSize = Load<RTS_UI64>(p + offsetof(SDBT_TYPE, ulSize));
    pOut->usNameLength = Load<RTS_UI16>(p + offsetof(SDBT_TYPE, usNameLength));
    return SdbResult::Ok;
}

inline SdbResult EncodeTypeHead(RTS_UI8 *p, RTS_UI64 capacity, const SDBT_TYPE &t)
{
    if (p == nullptr || capacity < sizeof(SDBT_TYPE))
        return SdbResult::NoRoom;
    Store<RTS_UI64>(p + offsetof(SDBT_TYPE, ulKind), t.ulKind);
    Store<RTS_UI64>(p + offsetof(SDBT_TYPE, ulRecordLength), t.ulRecordLength);
    Store<RTS_UI64>(p + offsetof(SDBT_TYPE, ulTypeClass), t.ulTypeClass);
    Store<RTS_UI64>(p + offsetof(SDBT_TYPE, ulSize), t.ulSize);
    Store<RTS_UI16>(p + offsetof(SDBT_TYPE, usNameLength), t.usNameLength);
    return SdbResult::Ok;
}

/* A variable record's (or structure member's) head; the kind is not checked. */
inline SdbResult DecodeVarHead(const RTS_UI8 *p, RTS_UI64 n, SDBT_VAR *pOut)
{
    if (p == nullptr || n < sizeof(SDBT_VAR))
        return SdbResult::Truncated;
    pOut->ulKind = Load<RTS_UI64>(p + offsetof(SDBT_VAR, ulKind));
    pOut->ulRecordLength = Load<RTS_UI64>(p + offsetof(SDBT_VAR, ulRecordLength));
    pOut->ulTypeIndex = Load<RTS_UI64>(p + offsetof(SDBT_VAR, ulTypeIndex));
    pOut->ulUnused = Load<RTS_UI64>(p + offsetof(SDBT_VAR, ulUnused));
    pOut->usAccess = Load<RTS_UI16>(p + offsetof(SDBT_VAR, usAccess));
    pOut->usPouRef = Load<RTS_UI16>(p + offsetof(SDBT_VAR, usPouRef));
    pOut->ulOffset = Load<RTS_UI64>(p + offsetof(SDBT_VAR, ulOffset));
    pOut->usNameLength = Load<RTS_UI16>(p + offsetof(SDBT_VAR, usNameLength));
    return SdbResult::Ok;
}

inline SdbResult EncodeVarHead(RTS_UI8 *p, RTS_UI64 capacity, const SDBT_VAR &v)
{
    if (p == nullptr || capacity < sizeof(SDBT_VAR))
        return SdbResult::NoRoom;
    Store<RTS_UI64>(p + offsetof(SDBT_VAR, ulKind), v.ulKind);
    Store<RTS_UI64>(p + offsetof(SDBT_VAR, ulRecordLength), v.ulRecordLength);
    Store<RTS_UI64>(p + offsetof(SDBT_VAR, ulTypeIndex), v.ulTypeIndex);
    Store<RTS_UI64>(p + offsetof(SDBT_VAR, ulUnused), v.ulUnused);
    Store<RTS_UI16>(p + offsetof(SDBT_VAR, usAccess), v.usAccess);
    Store<RTS_UI16>(p + offsetof(SDBT_VAR, usPouRef), v.usPouRef);
    Store<RTS_UI64>(p + offsetof(SDBT_VAR, ulOffset), v.ulOffset);
    Store<RTS_UI16>(p + offsetof(SDBT_VAR, usNameLength), v.usNameLength);
    return SdbResult::Ok;
}

/* Whether a record that starts at start, now read up to pos, states a length that covers what
   was read: a shorter one would send the reader back over bytes it has read. */
inline SdbResult CheckRecordLength(RTS_UI64 start, RTS_UI64 pos, RTS_UI64 recordLength)
{
    return pos >= start && recordLength >= pos - start ? SdbResult::Ok : SdbResult::RecordTooShort;
}

} // namespace sdbwire
