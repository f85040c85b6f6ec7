// SERVICE_HEADER: the 20-byte header in front of every layer-7 service message, in the byte order
// of the sender until it is swapped.
#pragma once

#include "RtsTypes.h"

#define SERVICE_HEADER_PROTOCOL_ID 0xCD55u /* normal services */
#define SERVICE_HEADER_SIZE 20u
#define SERVICE_HEADER_TAIL_SIZE 16u /* value of usHeaderSize: the bytes after the first four */
#define SERVICE_GROUP_REPLY_BIT 0x80u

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
