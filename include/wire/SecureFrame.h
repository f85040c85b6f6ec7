// The 24-byte header of a secure frame, followed by TLS bytes; one frame fills one channel message.
#pragma once

#include "RtsTypes.h"
#include "wire/BigEndian.h"
#include "wire/LittleEndian.h"

#define SECURE_FRAME_TAG 0x7557u
#define SECURE_FRAME_HEADER_SIZE 24u
#define SECURE_FRAME_HEADER_TAIL 20u /* header size after the first four bytes */
#define SECURE_FRAME_VERSION 1u

typedef struct tagSECURE_FRAME_HEADER {
    RTS_UI16 usTag;
    RTS_UI16 usHeaderSize;
    RTS_UI16 usReserved1;
    RTS_UI16 usReserved2;
    RTS_UI32 ulReserved3;
    RTS_UI32 ulTlsLength;  /* TLS bytes that follow (not 0); receivers take the message size - 24 */
    RTS_UI32 ulTlsRecords; /* TLS records in them (not 0) */
    RTS_UI8 byVersion;     /* 1 */
    RTS_UI8 byReserved4;
    RTS_UI16 usReserved5;
} SECURE_FRAME_HEADER;

#ifdef __cplusplus
static_assert(sizeof(SECURE_FRAME_HEADER) == SECURE_FRAME_HEADER_SIZE);
static_assert(offsetof(SECURE_FRAME_HEADER, ulTlsLength) == 12);
static_assert(offsetof(SECURE_FRAME_HEADER, ulTlsRecords) == 16);
static_assert(offsetof(SECURE_FRAME_HEADER, byVersion) == 20);
#endif

#ifdef __cplusplus
/* Decodes a frame header whose integers are little-endian, or big-endian with bSwap; false when
   fewer than 24 bytes are there. */
inline bool SecureFrameDecode(const RTS_UI8 *p, RTS_UI32 ulSize, bool bSwap, SECURE_FRAME_HEADER *pOut)
{
    if (p == nullptr || pOut == nullptr || ulSize < SECURE_FRAME_HEADER_SIZE)
        return false;
    auto get16 = [bSwap](const RTS_UI8 *q) { return bSwap ? BeGet16(q) : LeGet16(q); };
    auto get32 = [bSwap](const RTS_UI8 *q) { return bSwap ? BeGet32(q) : LeGet32(q); };
    pOut->usTag = get16(p + offsetof(SECURE_FRAME_HEADER, usTag));
    pOut->usHeaderSize = get16(p + offsetof(SECURE_FRAME_HEADER, usHeaderSize));
    pOut->usReserved1 = get16(p + offsetof(SECURE_FRAME_HEADER, usReserved1));
    pOut->usReserved2 = get16(p + offsetof(SECURE_FRAME_HEADER, usReserved2));
    pOut->ulReserved3 = get32(p + offsetof(SECURE_FRAME_HEADER, ulReserved3));
    pOut->ulTlsLength = get32(p + offsetof(SECURE_FRAME_HEADER, ulTlsLength));
    pOut->ulTlsRecords = get32(p + offsetof(SECURE_FRAME_HEADER, ulTlsRecords));
    pOut->byVersion = p[offsetof(SECURE_FRAME_HEADER, byVersion)];
    pOut->byReserved4 = p[offsetof(SECURE_FRAME_HEADER, byReserved4)];
    pOut->usReserved5 = get16(p + offsetof(SECURE_FRAME_HEADER, usReserved5));
    return true;
}

/* The rules every received frame header meets: tag, header size, version 1, TLS bytes and records
   announced, every reserved field 0. */
inline bool SecureFrameHeaderValid(const SECURE_FRAME_HEADER &h)
{
    return h.usTag == SECURE_FRAME_TAG && h.usHeaderSize == SECURE_FRAME_HEADER_TAIL && h.usReserved1 == 0 && h.usReserved2 == 0 &&
           h.ulReserved3 == 0 && h.ulTlsLength != 0 && h.ulTlsRecords != 0 && h.byVersion == SECURE_FRAME_VERSION &&
           h.byReserved4 == 0 && h.usReserved5 == 0;
}

/* Whether a message begins with the frame tag (little-endian): how a server tells secure frames
   from plain requests. */
inline bool SecureFrameHasTag(const RTS_UI8 *p, RTS_UI32 ulSize)
{
    return p != nullptr && ulSize >= 2 && LeGet16(p) == SECURE_FRAME_TAG;
}

/* The TLS bytes behind a frame header are records: a 5-byte record header (type, version, length
   high byte first), then that many bytes. */
#define SECURE_FRAME_TLS_RECORD_HEADER 5u
#define SECURE_FRAME_TLS_LENGTH_OFFSET 3u

/* The number of TLS records in ulSize bytes when they are whole records, 0 when they are not (a
   record cut off or bytes left over). */
inline RTS_UI32 SecureFrameWholeTlsRecords(const RTS_UI8 *p, RTS_UI32 ulSize)
{
    if (p == nullptr)
        return 0;
    RTS_UI32 n = 0;
    for (RTS_UI32 pos = 0; pos < ulSize; n++) {
        if (ulSize - pos < SECURE_FRAME_TLS_RECORD_HEADER)
            return 0;
        const RTS_UI32 len = BeGet16(p + pos + SECURE_FRAME_TLS_LENGTH_OFFSET);
        if (len > ulSize - pos - SECURE_FRAME_TLS_RECORD_HEADER)
            return 0;
        pos += SECURE_FRAME_TLS_RECORD_HEADER + len;
    }
    return n;
}

/* Writes the TLS length and record count into an encoded header. */
inline void SecureFramePutLengths(RTS_UI8 *p, RTS_UI32 ulTlsLength, RTS_UI32 ulTlsRecords, bool bSwap)
{
    auto put32 = [bSwap](RTS_UI8 *q, RTS_UI32 v) { bSwap ? BePut32(q, v) : LePut32(q, v); };
    put32(p + offsetof(SECURE_FRAME_HEADER, ulTlsLength), ulTlsLength);
    put32(p + offsetof(SECURE_FRAME_HEADER, ulTlsRecords), ulTlsRecords);
}

/* Writes a whole header: tag, header size, the lengths and version 1, the rest 0. */
inline void SecureFrameEncode(RTS_UI8 *p, RTS_UI32 ulTlsLength, RTS_UI32 ulTlsRecords, bool bSwap)
{
    for (RTS_UI32 i = 0; i < SECURE_FRAME_HEADER_SIZE; i++)
        p[i] = 0;
    if (bSwap) {
        BePut16(p + offsetof(SECURE_FRAME_HEADER, usTag), SECURE_FRAME_TAG);
        BePut16(p + offsetof(SECURE_FRAME_HEADER, usHeaderSize), SECURE_FRAME_HEADER_TAIL);
    } else {
        LePut16(p + offsetof(SECURE_FRAME_HEADER, usTag), SECURE_FRAME_TAG);
        LePut16(p + offsetof(SECURE_FRAME_HEADER, usHeaderSize), SECURE_FRAME_HEADER_TAIL);
    }
    SecureFramePutLengths(p, ulTlsLength, ulTlsRecords, bSwap);
    p[offsetof(SECURE_FRAME_HEADER, byVersion)] = SECURE_FRAME_VERSION;
}
#endif
