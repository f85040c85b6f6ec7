// SERVICE_HEADER: the 20-byte header in front of every layer-7 service message, in the byte order
// of the sender until it is swapped.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
#include <cstring>
#endif

#define SERVICE_HEADER_PROTOCOL_ID 0xCD55u /* normal services */
#define SERVICE_HEADER_SIZE 20u
#define SERVICE_HEADER_TAIL_SIZE 16u /* value of usHeaderSize: the bytes after the first four */
#define SERVICE_GROUP_REPLY_BIT 0x80u
#define SERVICE_HEADER_MIN_TAIL_SIZE 12u  /* smallest usHeaderSize: group, service, session and content size */
#define SERVICE_HEADER_GROUP_HIGH_TAIL 16u /* usHeaderSize from which the high half of the group is present */

typedef struct tagSERVICE_HEADER {
    RTS_UI16 usProtocolId;
    RTS_UI16 usHeaderSize;
    RTS_UI16 usServiceGroup;     /* low 16 bits of the group; replies set bit 0x80 */
    RTS_UI16 usServiceId;
    RTS_UI32 ulSessionId;
    RTS_UI32 ulContentSize;      /* body bytes after the header */
    RTS_UI16 usServiceGroupHigh; /* high 16 bits of the group */
    RTS_UI16 usReserved;         /* 0 */
} SERVICE_HEADER;

#ifdef __cplusplus
static_assert(sizeof(SERVICE_HEADER) == SERVICE_HEADER_SIZE);
static_assert(offsetof(SERVICE_HEADER, usHeaderSize) == 2);
static_assert(offsetof(SERVICE_HEADER, usServiceGroup) == 4);
static_assert(offsetof(SERVICE_HEADER, usServiceId) == 6);
static_assert(offsetof(SERVICE_HEADER, ulSessionId) == 8);
static_assert(offsetof(SERVICE_HEADER, ulContentSize) == 12);
static_assert(offsetof(SERVICE_HEADER, usServiceGroupHigh) == 16);
static_assert(offsetof(SERVICE_HEADER, usReserved) == 18);
#endif

#ifdef __cplusplus
/* The header length (usHeaderSize + 4) of a header whose first four bytes are present. */
inline RTS_UI32 ServiceHeaderLength(const RTS_UI8 *p)
{
    RTS_UI16 usHeaderSize;
    memcpy(&usHeaderSize, p + offsetof(SERVICE_HEADER, usHeaderSize), sizeof(usHeaderSize));
    return static_cast<RTS_UI32>(usHeaderSize) + 4u;
}

/* Decodes the header of a message of ulSize bytes whose fields are in the sender's byte order:
   bSwap when that order is not this host's. Read by value (the buffer need not be aligned); fields
   beyond the sender's header size read as 0. False when the message cannot hold the four fields
   the dispatcher reads, or is shorter than its header and announced content. */
inline bool ServiceHeaderDecode(const RTS_UI8 *p, RTS_UI32 ulSize, bool bSwap, SERVICE_HEADER *pOut, RTS_UI32 *pnHeaderLength)
{
    if (p == nullptr || pOut == nullptr || ulSize < 4)
        return false;
    RTS_UI16 usHeaderSize;
    memcpy(&usHeaderSize, p + offsetof(SERVICE_HEADER, usHeaderSize), sizeof(usHeaderSize));
    if (bSwap)
        usHeaderSize = __builtin_bswap16(usHeaderSize);
    const RTS_UI32 nLength = static_cast<RTS_UI32>(usHeaderSize) + 4u;
    if (nLength < SERVICE_HEADER_MIN_TAIL_SIZE + 4 || ulSize < nLength)
        return false;
    SERVICE_HEADER h;
    memset(&h, 0, sizeof(h));
    memcpy(&h, p, nLength < sizeof(h) ? nLength : sizeof(h));
    if (bSwap) {
        h.usProtocolId = __builtin_bswap16(h.usProtocolId);
        h.usHeaderSize = usHeaderSize;
        h.usServiceGroup = __builtin_bswap16(h.usServiceGroup);
        h.usServiceId = __builtin_bswap16(h.usServiceId);
        h.ulSessionId = __builtin_bswap32(h.ulSessionId);
        h.ulContentSize = __builtin_bswap32(h.ulContentSize);
        h.usServiceGroupHigh = __builtin_bswap16(h.usServiceGroupHigh);
        h.usReserved = __builtin_bswap16(h.usReserved);
    }
    if (h.usHeaderSize < SERVICE_HEADER_GROUP_HIGH_TAIL)
        h.usServiceGroupHigh = 0; /* not part of this header */
    if (h.ulContentSize > ulSize - nLength)
        return false;
    *pOut = h;
    if (pnHeaderLength != nullptr)
        *pnHeaderLength = nLength;
    return true;
}

/* Decodes the header of a request of ulSize bytes in this host's byte order. */
inline bool ServiceHeaderDecode(const RTS_UI8 *p, RTS_UI32 ulSize, SERVICE_HEADER *pOut, RTS_UI32 *pnHeaderLength)
{
    return ServiceHeaderDecode(p, ulSize, false, pOut, pnHeaderLength);
}

/* The 32-bit service group: the high half counts only in a header that holds it. */
inline RTS_UI32 ServiceHeaderGroup(const SERVICE_HEADER &h)
{
    return h.usHeaderSize >= SERVICE_HEADER_GROUP_HIGH_TAIL ? (static_cast<RTS_UI32>(h.usServiceGroupHigh) << 16) | h.usServiceGroup
                                                             : h.usServiceGroup;
}

/* Writes a header as its 20 bytes. */
inline void ServiceHeaderEncode(const SERVICE_HEADER &h, RTS_UI8 *p) { memcpy(p, &h, sizeof(h)); }

/* A header's fields turned into the other byte order. The high half of the group and the reserved
   word are turned only when the header size holds them: the size as found when it is below 256 (a
   plausible size), else the turned one. */
inline void ServiceHeaderSwap(SERVICE_HEADER *pHeader)
{
    SERVICE_HEADER h;
    memcpy(&h, pHeader, sizeof(h));
    const RTS_UI16 usFound = h.usHeaderSize;
    h.usProtocolId = __builtin_bswap16(h.usProtocolId);
    h.usHeaderSize = __builtin_bswap16(h.usHeaderSize);
    h.usServiceGroup = __builtin_bswap16(h.usServiceGroup);
    h.usServiceId = __builtin_bswap16(h.usServiceId);
    h.ulSessionId = __builtin_bswap32(h.ulSessionId);
    h.ulContentSize = __builtin_bswap32(h.ulContentSize);
    const RTS_UI16 usHeaderSize = usFound < 256 ? usFound : h.usHeaderSize;
    if (usHeaderSize >= SERVICE_HEADER_TAIL_SIZE) {
        h.usServiceGroupHigh = __builtin_bswap16(h.usServiceGroupHigh);
        h.usReserved = __builtin_bswap16(h.usReserved);
    }
    memcpy(pHeader, &h, sizeof(h));
}

/* The content size as its four bytes stand in a header of the writer's byte order: bSwap when that
   order is not this host's. */
inline RTS_UI32 ServiceHeaderContentSizeAsSent(RTS_UI32 ulContentSize, bool bSwap)
{
    return bSwap ? __builtin_bswap32(ulContentSize) : ulContentSize;
}

/* Sets the content size of an encoded header (its four bytes as ServiceHeaderContentSizeAsSent gives them). */
inline void ServiceHeaderPutContentSize(RTS_UI8 *p, RTS_UI32 ulContentSize)
{
    memcpy(p + offsetof(SERVICE_HEADER, ulContentSize), &ulContentSize, sizeof(ulContentSize));
}
#endif
