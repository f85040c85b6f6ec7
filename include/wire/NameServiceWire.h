// Byte layouts of name-service requests and replies (payloads of router services 3 and 4) and of
// the node information handed to resolve callbacks. All multi-byte fields are little-endian, which
// is the host order of this system; names are UTF-16 code units.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>
#ifdef __cplusplus
#include <cstring>
#endif

#define NS_KIND_RESOLVE_NAME 0xC201u
#define NS_KIND_RESOLVE_ADDRESS 0xC202u
#define NS_KIND_REPLY 0xC280u
#define NS_PROTOCOL_VERSION 0x0400u

#define NS_VERSION_1 0x0101u
#define NS_VERSION_2 0x0102u
#define NS_VERSION_3 0x0103u
#define NS_VERSION_4 0x0400u
/* Older spellings of versions 2 and 3, read as those. */
#define NS_VERSION_2_ALIAS 0x0201u
#define NS_VERSION_3_ALIAS 0x0301u

/* A reply names fewer parent address words than this. */
#define NS_REPLY_PARENT_LIMIT 16u
/* Bytes of a reply before its node information. */
#define NS_PACKET_SIZE 8u

#pragma pack(push, 1)

/* Request and common reply start. */
typedef struct tagNS_PACKET {
    RTS_UI16 usKind;
    RTS_UI16 usVersion;
    RTS_UI32 ulRequestId;
} NS_PACKET;

/* Node information of a version 0x0101 reply, from byte 8 on (first form). */
typedef struct tagNS_NODE_INFO1 {
    RTS_UI32 ulValueC;
    RTS_UI16 usValueA;
    RTS_UI8 byValueB;
    RTS_UI8 byDepth;
    RTS_UI16 usParentCount;
    RTS_UI16 usNodeNameLength;
    RTS_UI16 usDeviceNameLength;
    /* then parent words, node name + NUL, device name + NUL */
} NS_NODE_INFO1;

/* Node information of a version 0x0102/0x0103 reply, from byte 8 on (second form). */
typedef struct tagNS_NODE_INFO2 {
    RTS_UI16 usValueA;
    RTS_UI8 byValueB;
    RTS_UI8 byDepth;
    RTS_UI16 usParentCount;
    RTS_UI16 usNodeNameLength;
    RTS_UI16 usDeviceNameLength;
    RTS_UI16 usVendorNameLength;
    RTS_UI32 ulValueD;
    RTS_UI32 ulValueC;
    RTS_UI32 ulValueE;
    /* then parent words, node, device and vendor name, each + NUL */
} NS_NODE_INFO2;

/* Node information of a version 0x0400 reply, from byte 8 on (third form). */
typedef struct tagNS_NODE_INFO {
    RTS_UI16 usValueA;
    RTS_UI8 byValueB;
    RTS_UI8 byDepth;
    RTS_UI16 usParentCount;
    RTS_UI16 usNodeNameLength;
    RTS_UI16 usDeviceNameLength;
    RTS_UI16 usVendorNameLength;
    RTS_UI32 ulValueD;
    RTS_UI32 ulValueC;
    RTS_UI32 ulValueE;
    RTS_UI32 ulValueF;
    RTS_UI8 bySerialLength;
    RTS_UI8 byExtraCount;
    RTS_UI8 byValueG;
    RTS_UI8 byReserved;
    RTS_UI32 ulReserved1;
    RTS_UI32 ulReserved2;
    /* then parent words, the three names (+ NUL), serial number bytes + NUL, extra bytes */
} NS_NODE_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(NS_PACKET) == 8);
static_assert(sizeof(NS_NODE_INFO1) == 14);
static_assert(sizeof(NS_NODE_INFO2) == 24);
static_assert(sizeof(NS_NODE_INFO) == 40);
static_assert(offsetof(NS_NODE_INFO, ulValueF) == 24);
static_assert(offsetof(NS_NODE_INFO, byReserved) == 31);
static_assert(offsetof(NS_NODE_INFO2, ulValueD) == 12);
#endif

#ifdef __cplusplus
static_assert(offsetof(NS_PACKET, ulRequestId) == 4);
static_assert(offsetof(NS_NODE_INFO1, usParentCount) == 8);
static_assert(offsetof(NS_NODE_INFO2, usParentCount) == 4);
static_assert(offsetof(NS_NODE_INFO, bySerialLength) == 28);

/* Every way the bytes of a reply can be wrong. */
typedef enum tagNS_DECODE_RESULT {
    NS_DECODE_OK = 0,
    NS_DECODE_TOO_SHORT,           /* shorter than the packet header or the fixed part of its version */
    NS_DECODE_UNKNOWN_VERSION,
    NS_DECODE_NOT_A_REPLY,         /* kind other than NS_KIND_REPLY */
    NS_DECODE_RESERVED_NOT_ZERO,   /* version 0x0400: the reserved byte and words must be 0 */
    NS_DECODE_TOO_MANY_PARENTS,    /* NS_REPLY_PARENT_LIMIT parent words or more */
    NS_DECODE_SIZE_MISMATCH,       /* the size differs from what the counts and lengths announce */
    NS_DECODE_NAME_NOT_TERMINATED, /* a NUL inside a name, or none right after it */
    NS_DECODE_SERIAL_NOT_TERMINATED
} NS_DECODE_RESULT;

/* A decoded reply. The fixed part is held in the third form whatever the version: what an older
   version lacks is 0. The variable part is left in the reply and pointed to. */
typedef struct tagNS_REPLY {
    RTS_UI16 usVersion;            /* as read: the older spellings of 2 and 3 are taken as those */
    RTS_UI32 ulRequestId;
    NS_NODE_INFO info;             /* depth as received */
    RTS_UI32 nNames;               /* 2 for version 0x0101, else 3 */
    const RTS_UI8 *pParent;        /* info.usParentCount words */
    const RTS_UI8 *apName[3];      /* UTF-16 without the NUL; null for a name the version lacks */
    const RTS_UI8 *pSerial;        /* info.bySerialLength bytes and a NUL; null before version 0x0400 */
    const RTS_UI8 *pExtra;         /* info.byExtraCount bytes; null before version 0x0400 */
} NS_REPLY;

/* Length of name i of a decoded reply, in UTF-16 units. */
inline RTS_UI16 NsReplyNameLength(const NS_REPLY &r, RTS_UI32 i)
{
    return i == 0 ? r.info.usNodeNameLength : i == 1 ? r.info.usDeviceNameLength : r.info.usVendorNameLength;
}

/* Writes the 8-byte request header. */
inline void NsEncodePacket(const NS_PACKET &h, RTS_UI8 *p) { memcpy(p, &h, sizeof(h)); }

/* Reads and checks a reply of ulSize bytes completely: the header, the fixed part of its version,
   the reserved fields, the sizes and every terminator. The reply's bytes must stay alive as long as
   the decoded record is used. */
inline NS_DECODE_RESULT NsDecodeReply(const RTS_UI8 *p, RTS_UI32 ulSize, NS_REPLY *pOut)
{
    if (p == nullptr || pOut == nullptr || ulSize < sizeof(NS_PACKET))
        return NS_DECODE_TOO_SHORT;
    NS_PACKET h;
    memcpy(&h, p, sizeof(h));
    RTS_UI16 v = h.usVersion;
    if (v == NS_VERSION_2_ALIAS)
        v = NS_VERSION_2;
    else if (v == NS_VERSION_3_ALIAS)
        v = NS_VERSION_3;
    if (v != NS_VERSION_1 && v != NS_VERSION_2 && v != NS_VERSION_3 && v != NS_VERSION_4)
        return NS_DECODE_UNKNOWN_VERSION;
    if (h.usKind != NS_KIND_REPLY)
        return NS_DECODE_NOT_A_REPLY;
    NS_REPLY r;
    memset(&r, 0, sizeof(r));
    r.usVersion = v;
    r.ulRequestId = h.ulRequestId;
    const RTS_UI8 *pFixed = p + sizeof(NS_PACKET);
    RTS_UI32 fixed = 0;
    if (v == NS_VERSION_1) {
        NS_NODE_INFO1 f;
        fixed = sizeof(f);
        /* every version carries at least one NUL after its fixed part */
        if (ulSize < sizeof(NS_PACKET) + fixed + 2u)
            return NS_DECODE_TOO_SHORT;
        memcpy(&f, pFixed, sizeof(f));
        r.info.ulValueC = f.ulValueC;
        r.info.usValueA = f.usValueA;
        r.info.byValueB = f.byValueB;
        r.info.byDepth = f.byDepth;
        r.info.usParentCount = f.usParentCount;
        r.info.usNodeNameLength = f.usNodeNameLength;
        r.info.usDeviceNameLength = f.usDeviceNameLength;
        r.nNames = 2;
    } else if (v == NS_VERSION_4) {
        fixed = sizeof(NS_NODE_INFO);
        if (ulSize < sizeof(NS_PACKET) + fixed + 2u)
            return NS_DECODE_TOO_SHORT;
        memcpy(&r.info, pFixed, sizeof(r.info));
        if (r.info.byReserved != 0 || r.info.ulReserved1 != 0 || r.info.ulReserved2 != 0)
            return NS_DECODE_RESERVED_NOT_ZERO;
        r.nNames = 3;
    } else {
        NS_NODE_INFO2 f;
        fixed = sizeof(f);
        if (ulSize < sizeof(NS_PACKET) + fixed + 2u)
            return NS_DECODE_TOO_SHORT;
        memcpy(&f, pFixed, sizeof(f));
        r.info.usValueA = f.usValueA;
        r.info.byValueB = f.byValueB;
        r.info.byDepth = f.byDepth;
        r.info.usParentCount = f.usParentCount;
        r.info.usNodeNameLength = f.usNodeNameLength;
        r.info.usDeviceNameLength = f.usDeviceNameLength;
        r.info.usVendorNameLength = f.usVendorNameLength;
        r.info.ulValueD = f.ulValueD;
        r.info.ulValueC = f.ulValueC;
        r.info.ulValueE = f.ulValueE;
        r.nNames = 3;
    }
    if (r.info.usParentCount >= NS_REPLY_PARENT_LIMIT)
        return NS_DECODE_TOO_MANY_PARENTS;
    /* Sizes first, from the fixed part only (none of the sums can overflow 32 bits). */
    RTS_UI32 expected = sizeof(NS_PACKET) + fixed + 2u * r.info.usParentCount;
    for (RTS_UI32 i = 0; i < r.nNames; i++)
        expected += 2u * (NsReplyNameLength(r, i) + 1u);
    if (v == NS_VERSION_4)
        expected += r.info.bySerialLength + 1u + r.info.byExtraCount;
    if (expected != ulSize)
        return NS_DECODE_SIZE_MISMATCH;
    const RTS_UI8 *q = pFixed + fixed;
    r.pParent = q;
    q += 2u * r.info.usParentCount;
    for (RTS_UI32 i = 0; i < r.nNames; i++) {
        const RTS_UI32 len = NsReplyNameLength(r, i);
        RTS_UI16 unit;
        for (RTS_UI32 k = 0; k < len; k++) {
            memcpy(&unit, q + 2u * k, 2);
            if (unit == 0)
                return NS_DECODE_NAME_NOT_TERMINATED;
        }
        memcpy(&unit, q + 2u * len, 2);
        if (unit != 0)
            return NS_DECODE_NAME_NOT_TERMINATED;
        r.apName[i] = q;
        q += 2u * (len + 1u);
    }
    if (v == NS_VERSION_4) {
        if (q[r.info.bySerialLength] != 0)
            return NS_DECODE_SERIAL_NOT_TERMINATED;
        r.pSerial = q;
        r.pExtra = q + r.info.bySerialLength + 1u;
    }
    *pOut = r;
    return NS_DECODE_OK;
}
#endif
