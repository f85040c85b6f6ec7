// The 24-byte header of a secure frame, followed by TLS bytes; one frame fills one channel message.
#pragma once

#include "RtsTypes.h"

#define SECURE_FRAME_TAG 0x7557u
#define SECURE_FRAME_HEADER_SIZE 24u
#define SECURE_FRAME_HEADER_TAIL 20u /* header size after the first four bytes */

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
