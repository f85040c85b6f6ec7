// Byte layouts of name-service requests and replies (payloads of router services 3 and 4) and of
// the node information handed to resolve callbacks. All multi-byte fields are little-endian, which
// is the host order of this system; names are UTF-16 code units.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

#define NS_KIND_RESOLVE_NAME 0xC201u
#define NS_KIND_RESOLVE_ADDRESS 0xC202u
#define NS_KIND_REPLY 0xC280u
#define NS_PROTOCOL_VERSION 0x0400u

#define NS_VERSION_1 0x0101u
#define NS_VERSION_2 0x0102u
#define NS_VERSION_3 0x0103u
#define NS_VERSION_4 0x0400u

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
