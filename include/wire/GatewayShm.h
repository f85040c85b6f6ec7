// GatewayShm: the shared-memory gateway transport's service object (a 16-byte header and ten
// 28-byte slot records, little-endian u32 fields), the names of the objects and the mailbox rules,
// with one size-checked decoder and encoder for each record.
#pragma once

#include "RtsTypes.h"
#include "wire/LittleEndian.h"

#include <stddef.h>
#include <stdio.h>

#define GWSHM_MAGIC0 0xAB4621FCu
#define GWSHM_MAGIC1 0xF423121Cu
#define GWSHM_SLOT_COUNT 10u
#define GWSHM_HEADER_SIZE 16u
#define GWSHM_SLOT_SIZE 28u
#define GWSHM_SERVICE_SIZE 296u /* header, ten slots */
#define GWSHM_MAILBOX_SIZE 10000u /* one message of at most this many bytes, at offset 0 */

/* The service object's name unless configured otherwise; the two mailboxes of slot n are named
   "<base>_<n>_ToGateway" and "<base>_<n>_ToGwClient". */
#define GWSHM_DEFAULT_BASE_NAME "GWDrvSharedMemShm"

/* Slot states */
#define GWSHM_STATE_FREE 0u
#define GWSHM_STATE_RESERVED 1u
#define GWSHM_STATE_WAITING 2u
#define GWSHM_STATE_ACCEPTED 3u
#define GWSHM_STATE_CLIENT_CLOSED 4u
#define GWSHM_STATE_REFUSED 5u

#pragma pack(push, 1)
typedef struct tagGwShmServiceHeader {
    RTS_UI32 ulMagic0;
    RTS_UI32 ulMagic1;
    RTS_UI32 ulReserved;   /* 0 */
    RTS_UI32 ulSlotCount;  /* 10 */
} GwShmServiceHeader;

/* One direction of a slot: a message is there (1) or not (0), its length, and how far the reader
   has taken it. */
typedef struct tagGwShmMailboxRecord {
    RTS_UI32 ulPresent;
    RTS_UI32 ulLength;
    RTS_UI32 ulOffset;
} GwShmMailboxRecord;

typedef struct tagGwShmSlotRecord {
    GwShmMailboxRecord toGateway;
    GwShmMailboxRecord toClient;
    RTS_UI32 ulState;
} GwShmSlotRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(GwShmServiceHeader) == GWSHM_HEADER_SIZE);
static_assert(sizeof(GwShmSlotRecord) == GWSHM_SLOT_SIZE);
static_assert(offsetof(GwShmSlotRecord, toGateway) == 0);
static_assert(offsetof(GwShmSlotRecord, toClient) == 12);
static_assert(offsetof(GwShmSlotRecord, ulState) == 24);
static_assert(offsetof(GwShmMailboxRecord, ulLength) == 4);
static_assert(offsetof(GwShmMailboxRecord, ulOffset) == 8);
static_assert(GWSHM_HEADER_SIZE + GWSHM_SLOT_COUNT * GWSHM_SLOT_SIZE == GWSHM_SERVICE_SIZE);

/* What a decoder found wrong, or Ok. */
enum class GwShmDecode {
    Ok,
    TooShort,           /* fewer bytes than the record */
    BadMagic,           /* not a service object of this transport */
    BadSlotCount,       /* a slot count other than 10 */
    BadState,           /* a slot state beyond Refused */
    LengthBeyondMailbox,/* a message longer than the mailbox */
    OffsetBeyondLength, /* a read position past the message's end */
};

/* Which direction of a slot, and the single words of a slot that are written on their own. */
enum class GwShmDirection { ToGateway, ToClient };
enum class GwShmSlotField { Present, Length, Offset, State };

/* Whether a slot state is one of the six above (another process may write any word). */
inline constexpr bool GwShmStateValid(RTS_UI32 state) { return state <= GWSHM_STATE_REFUSED; }

/* The mailbox record of one direction of a slot. */
inline constexpr const GwShmMailboxRecord &GwShmMailboxOf(const GwShmSlotRecord &rec, GwShmDirection d)
{
    return d == GwShmDirection::ToGateway ? rec.toGateway : rec.toClient;
}

/* The name of one mailbox of a slot into out (cut to its size): "<base>_<slot>_ToGateway" or
   "<base>_<slot>_ToGwClient". */
inline void GwShmMailboxName(char *out, size_t size, const char *pszBase, RTS_UI32 slot, GwShmDirection d)
{
    snprintf(out, size, d == GwShmDirection::ToGateway ? "%s_%d_ToGateway" : "%s_%d_ToGwClient", pszBase, (int)slot);
}

/* Byte offset of slot's record, and of one word of one direction (State ignores the direction). */
inline constexpr size_t GwShmSlotOffset(RTS_UI32 slot) { return GWSHM_HEADER_SIZE + static_cast<size_t>(GWSHM_SLOT_SIZE) * slot; }

inline constexpr size_t GwShmFieldOffset(RTS_UI32 slot, GwShmDirection d, GwShmSlotField f)
{
    const size_t dir = d == GwShmDirection::ToGateway ? offsetof(GwShmSlotRecord, toGateway) : offsetof(GwShmSlotRecord, toClient);
    switch (f) {
    case GwShmSlotField::Present:
        return GwShmSlotOffset(slot) + dir + offsetof(GwShmMailboxRecord, ulPresent);
    case GwShmSlotField::Length:
        return GwShmSlotOffset(slot) + dir + offsetof(GwShmMailboxRecord, ulLength);
    case GwShmSlotField::Offset:
        return GwShmSlotOffset(slot) + dir + offsetof(GwShmMailboxRecord, ulOffset);
    case GwShmSlotField::State:
        break;
    }
    return GwShmSlotOffset(slot) + offsetof(GwShmSlotRecord, ulState);
}

/* One little-endian word of the service object. */
inline bool GwShmWordDecode(const RTS_UI8 *p, size_t size, RTS_UI32 *pValue)
{
    if (p == nullptr || pValue == nullptr || size < 4)
        return false;
    *pValue = LeGet32(p);
    return true;
}

inline void GwShmWordEncode(RTS_UI32 value, RTS_UI8 (&out)[4]) { LePut32(out, value); }

inline GwShmDecode GwShmServiceHeaderDecode(const RTS_UI8 *p, size_t size, GwShmServiceHeader *pOut)
{
    if (p == nullptr || pOut == nullptr || size < GWSHM_HEADER_SIZE)
        return GwShmDecode::TooShort;
    pOut->ulMagic0 = LeGet32(p + offsetof(GwShmServiceHeader, ulMagic0));
    pOut->ulMagic1 = LeGet32(p + offsetof(GwShmServiceHeader, ulMagic1));
    pOut->ulReserved = LeGet32(p + offsetof(GwShmServiceHeader, ulReserved));
    pOut->ulSlotCount = LeGet32(p + offsetof(GwShmServiceHeader, ulSlotCount));
    if (pOut->ulMagic0 != GWSHM_MAGIC0 || pOut->ulMagic1 != GWSHM_MAGIC1)
        return GwShmDecode::BadMagic;
    if (pOut->ulSlotCount != GWSHM_SLOT_COUNT)
        return GwShmDecode::BadSlotCount;
    return GwShmDecode::Ok;
}

/* The header of a new service object: the magic words, 0, ten slots. */
inline void GwShmServiceHeaderEncode(RTS_UI8 (&out)[GWSHM_HEADER_SIZE])
{
    LePut32(out + offsetof(GwShmServiceHeader, ulMagic0), GWSHM_MAGIC0);
    LePut32(out + offsetof(GwShmServiceHeader, ulMagic1), GWSHM_MAGIC1);
    LePut32(out + offsetof(GwShmServiceHeader, ulReserved), 0);
    LePut32(out + offsetof(GwShmServiceHeader, ulSlotCount), GWSHM_SLOT_COUNT);
}

/* A mailbox record is usable when its message fits the mailbox and the read position lies in it;
   whether a message is there is the caller's question (only 1 means present). */
inline GwShmDecode GwShmMailboxCheck(const GwShmMailboxRecord &m)
{
    if (m.ulLength > GWSHM_MAILBOX_SIZE)
        return GwShmDecode::LengthBeyondMailbox;
    if (m.ulOffset > m.ulLength)
        return GwShmDecode::OffsetBeyondLength;
    return GwShmDecode::Ok;
}

/* Reads a slot record and checks its state; the mailbox records are checked by
   GwShmMailboxCheck when a message is taken. */
inline GwShmDecode GwShmSlotDecode(const RTS_UI8 *p, size_t size, GwShmSlotRecord *pOut)
{
    if (p == nullptr || pOut == nullptr || size < GWSHM_SLOT_SIZE)
        return GwShmDecode::TooShort;
    auto mailbox = [p](size_t at, GwShmMailboxRecord *m) {
        m->ulPresent = LeGet32(p + at + offsetof(GwShmMailboxRecord, ulPresent));
        m->ulLength = LeGet32(p + at + offsetof(GwShmMailboxRecord, ulLength));
        m->ulOffset = LeGet32(p + at + offsetof(GwShmMailboxRecord, ulOffset));
    };
    mailbox(offsetof(GwShmSlotRecord, toGateway), &pOut->toGateway);
    mailbox(offsetof(GwShmSlotRecord, toClient), &pOut->toClient);
    pOut->ulState = LeGet32(p + offsetof(GwShmSlotRecord, ulState));
    return GwShmStateValid(pOut->ulState) ? GwShmDecode::Ok : GwShmDecode::BadState;
}

inline void GwShmSlotEncode(const GwShmSlotRecord &s, RTS_UI8 (&out)[GWSHM_SLOT_SIZE])
{
    auto mailbox = [&out](size_t at, const GwShmMailboxRecord &m) {
        LePut32(out + at + offsetof(GwShmMailboxRecord, ulPresent), m.ulPresent);
        LePut32(out + at + offsetof(GwShmMailboxRecord, ulLength), m.ulLength);
        LePut32(out + at + offsetof(GwShmMailboxRecord, ulOffset), m.ulOffset);
    };
    mailbox(offsetof(GwShmSlotRecord, toGateway), s.toGateway);
    mailbox(offsetof(GwShmSlotRecord, toClient), s.toClient);
    LePut32(out + offsetof(GwShmSlotRecord, ulState), s.ulState);
}
#endif
