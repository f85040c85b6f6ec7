// Size-checked encoding and decoding of the legacy link frames (level 2 block and control frame,
// level-2 route header, level-4 header) and the target-order field access they are built on.
#pragma once

#include "wire/BigEndian.h"
#include "wire/LegacyLinkFrames.h"
#include "wire/LittleEndian.h"

#include <stddef.h>

namespace yovawire {

/* How bytes that should hold a frame head are wrong, if they are. */
enum class LinkResult {
    Ok,
    Truncated, /* fewer bytes than the head */
    BadMagic,  /* not a magic of this head */
    NoRoom,    /* the output is smaller than what must be written */
};

/* An integer in the target's byte order: high byte first for a big-endian target, through the
   byte-order headers. The caller has checked that sizeof(T) bytes are there. */
template <class T>
inline T Load(const RTS_UI8 *p, bool bBigEndian)
{
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(bBigEndian ? BeGet16(p) : LeGet16(p));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(bBigEndian ? BeGet32(p) : LeGet32(p));
    } else {
        const RTS_UI64 first = bBigEndian ? BeGet32(p) : LeGet32(p);
        const RTS_UI64 second = bBigEndian ? BeGet32(p + 4) : LeGet32(p + 4);
        return static_cast<T>(bBigEndian ? (first << 32) | second : first | (second << 32));
    }
}

template <class T>
inline void Store(RTS_UI8 *p, T value, bool bBigEndian)
{
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    const RTS_UI64 v = static_cast<RTS_UI64>(value);
    if constexpr (sizeof(T) == 2) {
        bBigEndian ? BePut16(p, static_cast<RTS_UI32>(v)) : LePut16(p, static_cast<RTS_UI32>(v));
    } else if constexpr (sizeof(T) == 4) {
        bBigEndian ? BePut32(p, static_cast<RTS_UI32>(v)) : LePut32(p, static_cast<RTS_UI32>(v));
    } else if (bBigEndian) {
        BePut32(p, static_cast<RTS_UI32>(v >> 32));
        BePut32(p + 4, static_cast<RTS_UI32>(v));
    } else {
        LePut32(p, static_cast<RTS_UI32>(v));
        LePut32(p + 4, static_cast<RTS_UI32>(v >> 32));
    }
}

/* Low byte of the unsigned sum of an encoded block head (its checksum byte taken as 0) and the
   length data bytes. */
inline RTS_UI8 L2Checksum(const RTS_UI8 (&head)[sizeof(YOVAL2BlockHeader)], const RTS_UI8 *pData, RTS_UI64 length)
{
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof(head); i++)
        sum += i == offsetof(YOVAL2BlockHeader, byChecksum) ? 0u : head[i];
    for (RTS_UI64 i = 0; i < length; i++)
        sum += pData[i];
    return static_cast<RTS_UI8>(sum & 0xFFu);
}

/* Writes a block head, checksum included, in front of the length data bytes that already stand
   behind it in pOut (capacity bytes in all). */
inline LinkResult EncodeL2Block(RTS_UI8 *pOut, size_t capacity, RTS_UI16 length, RTS_UI16 block, bool bLast, bool bBigEndian)
{
    if (pOut == nullptr || capacity < sizeof(YOVAL2BlockHeader) + length)
        return LinkResult::NoRoom;
    RTS_UI8 head[sizeof(YOVAL2BlockHeader)] = {};
    Store<RTS_UI16>(head + offsetof(YOVAL2BlockHeader, usMagic), YOVA_L2_MAGIC_BLOCK, bBigEndian);
    Store<RTS_UI16>(head + offsetof(YOVAL2BlockHeader, usLength), length, bBigEndian);
    Store<RTS_UI16>(head + offsetof(YOVAL2BlockHeader, usBlock), block, bBigEndian);
    head[offsetof(YOVAL2BlockHeader, byLast)] = bLast ? 1 : 0;
    head[offsetof(YOVAL2BlockHeader, byChecksum)] = L2Checksum(head, pOut + sizeof(head), length);
    for (size_t i = 0; i < sizeof(head); i++)
        pOut[i] = head[i];
    return LinkResult::Ok;
}

/* A block head; the data (usLength bytes) follow it on the link. */
inline LinkResult DecodeL2Block(const RTS_UI8 *pIn, size_t n, bool bBigEndian, YOVAL2BlockHeader *pOut)
{
    if (pIn == nullptr || n < sizeof(YOVAL2BlockHeader))
        return LinkResult::Truncated;
    YOVAL2BlockHeader h;
    h.usMagic = Load<RTS_UI16>(pIn + offsetof(YOVAL2BlockHeader, usMagic), bBigEndian);
    h.usLength = Load<RTS_UI16>(pIn + offsetof(YOVAL2BlockHeader, usLength), bBigEndian);
    h.usBlock = Load<RTS_UI16>(pIn + offsetof(YOVAL2BlockHeader, usBlock), bBigEndian);
    h.byChecksum = pIn[offsetof(YOVAL2BlockHeader, byChecksum)];
    h.byLast = pIn[offsetof(YOVAL2BlockHeader, byLast)];
    *pOut = h;
    return h.usMagic == YOVA_L2_MAGIC_BLOCK ? LinkResult::Ok : LinkResult::BadMagic;
}

/* Whether a whole block as received (n bytes: the head h was decoded from, then the data it
   announces) matches its checksum; false when the bytes do not hold the whole block. */
inline bool L2BlockIntact(const RTS_UI8 *pBlock, size_t n, const YOVAL2BlockHeader &h)
{
    if (pBlock == nullptr || n < sizeof(YOVAL2BlockHeader) || n - sizeof(YOVAL2BlockHeader) < h.usLength)
        return false;
    RTS_UI8 head[sizeof(YOVAL2BlockHeader)];
    for (size_t i = 0; i < sizeof(head); i++)
        head[i] = pBlock[i];
    return L2Checksum(head, pBlock + sizeof(head), h.usLength) == h.byChecksum;
}

inline LinkResult EncodeL2Control(RTS_UI8 *pOut, size_t capacity, RTS_UI16 type, RTS_UI16 block, bool bBigEndian)
{
    if (pOut == nullptr || capacity < sizeof(YOVAL2ControlFrame))
        return LinkResult::NoRoom;
    Store<RTS_UI16>(pOut + offsetof(YOVAL2ControlFrame, usMagic), YOVA_L2_MAGIC_CONTROL, bBigEndian);
    Store<RTS_UI16>(pOut + offsetof(YOVAL2ControlFrame, usType), type, bBigEndian);
    Store<RTS_UI16>(pOut + offsetof(YOVAL2ControlFrame, usBlock), block, bBigEndian);
    return LinkResult::Ok;
}

inline LinkResult DecodeL2Control(const RTS_UI8 *pIn, size_t n, bool bBigEndian, YOVAL2ControlFrame *pOut)
{
    if (pIn == nullptr || n < sizeof(YOVAL2ControlFrame))
        return LinkResult::Truncated;
    YOVAL2ControlFrame f;
    f.usMagic = Load<RTS_UI16>(pIn + offsetof(YOVAL2ControlFrame, usMagic), bBigEndian);
    f.usType = Load<RTS_UI16>(pIn + offsetof(YOVAL2ControlFrame, usType), bBigEndian);
    f.usBlock = Load<RTS_UI16>(pIn + offsetof(YOVAL2ControlFrame, usBlock), bBigEndian);
    *pOut = f;
    return f.usMagic == YOVA_L2_MAGIC_CONTROL ? LinkResult::Ok : LinkResult::BadMagic;
}

inline LinkResult EncodeRoute(RTS_UI8 *pOut, size_t capacity, const YOVAL2RouteHeader &h, bool bBigEndian)
{
    if (pOut == nullptr || capacity < sizeof(YOVAL2RouteHeader))
        return LinkResult::NoRoom;
    Store<RTS_UI16>(pOut + offsetof(YOVAL2RouteHeader, usMagic), h.usMagic, bBigEndian);
    Store<RTS_UI16>(pOut + offsetof(YOVAL2RouteHeader, usBlock), h.usBlock, bBigEndian);
    Store<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulLength), h.ulLength, bBigEndian);
    Store<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulReserved), h.ulReserved, bBigEndian);
    Store<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulTargetId), h.ulTargetId, bBigEndian);
    Store<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulRoute), h.ulRoute, bBigEndian);
    Store<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulFlags), h.ulFlags, bBigEndian);
    return LinkResult::Ok;
}

/* A route head of either kind (data block or control frame); the caller tells them apart by the magic. */
inline LinkResult DecodeRoute(const RTS_UI8 *pIn, size_t n, bool bBigEndian, YOVAL2RouteHeader *pOut)
{
    if (pIn == nullptr || n < sizeof(YOVAL2RouteHeader))
        return LinkResult::Truncated;
    YOVAL2RouteHeader h;
    h.usMagic = Load<RTS_UI16>(pIn + offsetof(YOVAL2RouteHeader, usMagic), bBigEndian);
    h.usBlock = Load<RTS_UI16>(pIn + offsetof(YOVAL2RouteHeader, usBlock), bBigEndian);
    h.ulLength = Load<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulLength), bBigEndian);
    h.ulReserved = Load<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulReserved), bBigEndian);
    h.ulTargetId = Load<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulTargetId), bBigEndian);
    h.ulRoute = Load<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulRoute), bBigEndian);
    h.ulFlags = Load<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulFlags), bBigEndian);
    *pOut = h;
    return h.usMagic == YOVA_ROUTE_MAGIC_BLOCK || h.usMagic == YOVA_ROUTE_MAGIC_CONTROL ? LinkResult::Ok : LinkResult::BadMagic;
}

inline LinkResult EncodeL4(RTS_UI8 *pOut, size_t capacity, RTS_UI64 length, bool bBigEndian)
{
    if (pOut == nullptr || capacity < sizeof(YOVAL4Header))
        return LinkResult::NoRoom;
    Store<RTS_UI16>(pOut + offsetof(YOVAL4Header, usMagic), YOVA_L4_MAGIC, bBigEndian);
    Store<RTS_UI64>(pOut + offsetof(YOVAL4Header, ulLength), length, bBigEndian);
    return LinkResult::Ok;
}

inline LinkResult DecodeL4(const RTS_UI8 *pIn, size_t n, bool bBigEndian, YOVAL4Header *pOut)
{
    if (pIn == nullptr || n < sizeof(YOVAL4Header))
        return LinkResult::Truncated;
    YOVAL4Header h;
    h.usMagic = Load<RTS_UI16>(pIn + offsetof(YOVAL4Header, usMagic), bBigEndian);
    h.ulLength = Load<RTS_UI64>(pIn + offsetof(YOVAL4Header, ulLength), bBigEndian);
    *pOut = h;
    return h.usMagic == YOVA_L4_MAGIC ? LinkResult::Ok : LinkResult::BadMagic;
}

} // namespace yovawire
