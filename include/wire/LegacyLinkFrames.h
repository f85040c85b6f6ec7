// Frames of the legacy tools-interface link: level-2 data blocks and control frames, the level-2
// route header and the level-4 length header. Fields are in the target's byte order.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

#define YOVA_L2_MAGIC_BLOCK 0xAAAAu
#define YOVA_L2_MAGIC_CONTROL 0x5555u
#define YOVA_L2_ACK 10u
#define YOVA_L2_NAK 20u
#define YOVA_ROUTE_MAGIC_BLOCK 0xCCCCu
#define YOVA_ROUTE_MAGIC_CONTROL 0x6666u
#define YOVA_ROUTE_FLAG_LAST 1u
#define YOVA_ROUTE_FLAG_DATA 2u
#define YOVA_ROUTE_FLAG_ACK 4u
#define YOVA_ROUTE_FLAG_NAK 8u
#define YOVA_L4_MAGIC 0xBBBBu

#pragma pack(push, 1)
typedef struct tagYOVAL2BlockHeader {
    RTS_UI16 usMagic;   /* 0xAAAA */
    RTS_UI16 usLength;  /* data bytes that follow */
    RTS_UI16 usBlock;   /* 1 for the first block of a message */
    RTS_UI8 byChecksum; /* low byte of the sum of header (this byte as 0) and data bytes */
    RTS_UI8 byLast;     /* 1 on the last block */
} YOVAL2BlockHeader;

typedef struct tagYOVAL2ControlFrame {
    RTS_UI16 usMagic; /* 0x5555 */
    RTS_UI16 usType;  /* 10 acknowledgement, 20 negative acknowledgement */
    RTS_UI16 usBlock;
} YOVAL2ControlFrame;

typedef struct tagYOVAL2RouteHeader {
    RTS_UI16 usMagic; /* 0xCCCC data block, 0x6666 control frame */
    RTS_UI16 usBlock;
    RTS_UI64 ulLength; /* data bytes that follow; 0 in control frames */
    RTS_UI64 ulReserved;
    RTS_UI64 ulTargetId;
    RTS_UI64 ulRoute;
    RTS_UI64 ulFlags; /* YOVA_ROUTE_FLAG_* */
} YOVAL2RouteHeader;

typedef struct tagYOVAL4Header {
    RTS_UI16 usMagic; /* 0xBBBB */
    RTS_UI64 ulLength; /* message bytes that follow */
} YOVAL4Header;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(YOVAL2BlockHeader) == 8);
static_assert(offsetof(YOVAL2BlockHeader, usBlock) == 4);
static_assert(offsetof(YOVAL2BlockHeader, byChecksum) == 6);
static_assert(sizeof(YOVAL2ControlFrame) == 6);
static_assert(sizeof(YOVAL2RouteHeader) == 44);
static_assert(offsetof(YOVAL2RouteHeader, ulLength) == 4);
static_assert(offsetof(YOVAL2RouteHeader, ulTargetId) == 20);
static_assert(offsetof(YOVAL2RouteHeader, ulRoute) == 28);
static_assert(offsetof(YOVAL2RouteHeader, ulFlags) == 36);
static_assert(sizeof(YOVAL4Header) == 10);
#endif
