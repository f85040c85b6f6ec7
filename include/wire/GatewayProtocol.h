// The gateway protocol between engineering tools (or the gateway client) and the gateway server:
// request and reply headers, the payload records of the command groups 1, 3 and 0x101, the node
// records of resolve replies, and the codecs of the headers. Every integer is little-endian; the
// records describe the layout, the codecs below are the only code that reads or writes the bytes.
#pragma once

#include "RtsTypes.h"
#include "wire/LittleEndian.h"

#define GW_MAGICNUM_REQUEST 0xB6776A6Bu
#define GW_MAGICNUM_REPLY 0xB3EFEF04u
#define GW_MAX_REQUEST_DATA_SIZE 0x200000u
#define GW_HEADER_SIZE 16u

/* Command groups and subcommands */
#define GW_CMDGROUP_GATEWAY 1u
#define GW_CMDGROUP_CHANNEL 3u
#define GW_CMDGROUP_NAMESERVICE 0x101u

#define GW_SUBCMD_VERSION 1u
#define GW_SUBCMD_BEGIN_AUTH 2u
#define GW_SUBCMD_CANCEL 5u
#define GW_SUBCMD_KEEPALIVE 16u

#define GW_SUBCMD_OPEN_CHANNEL 1u
#define GW_SUBCMD_CLOSE_CHANNEL 2u
#define GW_SUBCMD_SEND 3u

#define GW_SUBCMD_RESOLVE_ALL 1u
#define GW_SUBCMD_RESOLVE_NAME 2u
#define GW_SUBCMD_RESOLVE_ADDRESS 3u
#define GW_SUBCMD_RESOLVE_BLKDRV_ADDRESS 5u
#define GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT 6u

/* Reply types */
#define GW_REPLY_FINAL 1u
#define GW_REPLY_PARTIAL 2u
#define GW_REPLY_PROGRESS 3u
#define GW_REPLY_KEEPALIVE 0x0101u
/* Result field of a keep-alive reply: the bytes 0x01, 0x10 */
#define GW_KEEPALIVE_RESULT 0x1001u

/* Protocol versions as the word major << 16 | minor */
#define GW_VERSION_0_5 0x00000005u
#define GW_VERSION_1_0 0x00010000u
#define GW_VERSION_2_0 0x00020000u

#define GW_MAX_ADDRESS_WORDS 15u
#define GW_MAX_OPEN_ADDRESS_WORDS 14u
#define GW_CHANNEL_NAME_UNITS 21u
#define GW_MAX_NAME_CHARS 255u
#define GW_MAX_BLKDRV_ADDRESS_BITS 64u
/* Progress totals at or above this value are sent shifted right by GW_PROGRESS_SCALE_SHIFT. */
#define GW_PROGRESS_SCALE_LIMIT 0x40000000u
#define GW_PROGRESS_SCALE_SHIFT 3u

#pragma pack(push, 1)
typedef struct tagGW_REQUEST_HEADER {
    RTS_UI32 ulMagic;        /* GW_MAGICNUM_REQUEST */
    RTS_UI16 usCmdGroup;
    RTS_UI16 usSubCmd;
    RTS_UI32 ulRequestId;    /* chosen by the client, copied into every reply */
    RTS_UI32 ulDataSize;     /* at most GW_MAX_REQUEST_DATA_SIZE */
} GW_REQUEST_HEADER;

typedef struct tagGW_REPLY_HEADER {
    RTS_UI32 ulMagic;        /* GW_MAGICNUM_REPLY */
    RTS_UI32 ulRequestId;    /* 0 in keep-alive replies */
    RTS_UI16 usReplyType;    /* GW_REPLY_* */
    RTS_UI16 usResult;       /* RTS_RESULT cut to 16 bits; GW_KEEPALIVE_RESULT in keep-alives */
    RTS_UI32 ulDataSize;
} GW_REPLY_HEADER;

typedef struct tagGW_VERSION_DATA {
    RTS_UI16 usMajor;
    RTS_UI16 usMinor;
} GW_VERSION_DATA;

typedef struct tagGW_OPEN_CHANNEL_DATA {
    RTS_UI16 usAddressType;  /* 0 absolute, 1 relative */
    RTS_I16 sRelativeOffset;
    RTS_UI16 usAddressWords; /* at most GW_MAX_OPEN_ADDRESS_WORDS */
    RTS_UI16 ausAddress[GW_MAX_ADDRESS_WORDS];
    RTS_UI32 ulBufferSize;   /* requested communication buffer size */
    RTS_UI16 awszName[GW_CHANNEL_NAME_UNITS]; /* UTF-16, terminated within the 21 units */
} GW_OPEN_CHANNEL_DATA;

typedef struct tagGW_OPEN_CHANNEL_REPLY {
    RTS_UI32 ulChannelHandle;
    RTS_UI32 ulBufferSize;   /* granted communication buffer size */
    RTS_UI8 byBigEndian;     /* 1: the controller uses big-endian byte order */
    RTS_UI8 byReserved;
    RTS_UI16 usReserved;
} GW_OPEN_CHANNEL_REPLY;

/* Send (group 3, subcommand 3): channel handle and length n, then n bytes of the service request. */
typedef struct tagGW_SEND_DATA_HEADER {
    RTS_UI32 ulChannelHandle;
    RTS_UI32 ulLength;
} GW_SEND_DATA_HEADER;

typedef struct tagGW_PROGRESS_DATA {
    RTS_UI32 ulDone;         /* shifted right by byScaleShift */
    RTS_UI32 ulTotal;        /* shifted right by byScaleShift; all ones when unknown */
    RTS_UI16 usState;        /* 16 request being sent, 17 reply being received */
    RTS_UI8 byScaleShift;    /* 0 or GW_PROGRESS_SCALE_SHIFT */
    RTS_UI8 byReserved;
} GW_PROGRESS_DATA;

/* Name-service requests of version 2.0 clients */
typedef struct tagGW_NS_RESOLVE_ALL_DATA {
    RTS_UI8 byReserved;
    RTS_UI8 byReserved2;
    RTS_UI16 usReserved;
    RTS_UI32 ulTimeout;
} GW_NS_RESOLVE_ALL_DATA;

/* Followed by the UTF-16 node name with its terminating 0. */
typedef struct tagGW_NS_RESOLVE_NAME_HEADER {
    RTS_UI8 byReserved;
    RTS_UI8 byFlags;         /* handed to the name service */
    RTS_UI16 usReserved;
    RTS_UI32 ulTimeout;
} GW_NS_RESOLVE_NAME_HEADER;

typedef struct tagGW_NS_RESOLVE_ADDRESS_DATA {
    RTS_UI32 ulAddressWords; /* at most GW_MAX_ADDRESS_WORDS */
    RTS_UI16 ausAddress[GW_MAX_ADDRESS_WORDS];
    RTS_UI16 usReserved;
    RTS_UI32 ulTimeout;      /* version 2.0 only */
} GW_NS_RESOLVE_ADDRESS_DATA;

typedef struct tagGW_NS_RESOLVE_BLKDRV_DATA {
    RTS_UI8 byBlkDrvType;
    RTS_UI8 byFlags;         /* handed to the name service */
    RTS_UI8 byReserved;
    RTS_UI8 byAddressBits;   /* at most GW_MAX_BLKDRV_ADDRESS_BITS */
    RTS_UI8 abyAddress[8];   /* the first (bits + 7) / 8 used */
    RTS_UI32 ulTimeout;      /* version 2.0 only */
} GW_NS_RESOLVE_BLKDRV_DATA;

typedef struct tagGW_NS_ADJUST_TIMEOUT_DATA {
    RTS_UI32 ulRequestId;    /* the client's pending resolve */
    RTS_UI32 ulTimeout;
} GW_NS_ADJUST_TIMEOUT_DATA;

/* Node records of resolve replies; each is followed by its variable part (names and, in 2.0,
   serial number and additional data). GW_RESOLVE_REPLY is a u32 node count, then the records. */
typedef struct tagGW_NODE_RECORD_0_5 {
    RTS_UI32 ulSize;         /* GwNodeRecordSize0_5 */
    RTS_UI32 ulFirstField;   /* first u16 field of the node information, zero-extended */
    RTS_UI16 usAddressWords;
    RTS_UI16 ausAddress[GW_MAX_ADDRESS_WORDS];
    RTS_UI16 usParentWords;
    RTS_UI16 ausParent[GW_MAX_ADDRESS_WORDS];
    RTS_UI32 ulTargetId;
    RTS_UI32 ulNodeNameLength;   /* characters */
    RTS_UI32 ulDeviceNameLength;
} GW_NODE_RECORD_0_5;

typedef struct tagGW_NODE_RECORD_1_0 {
    RTS_UI32 ulSize;         /* GwNodeRecordSize1_0 */
    RTS_UI32 ulFirstField;
    RTS_UI16 usAddressWords;
    RTS_UI16 ausAddress[GW_MAX_ADDRESS_WORDS];
    RTS_UI16 usParentWords;
    RTS_UI16 ausParent[GW_MAX_ADDRESS_WORDS];
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI32 ulNodeNameLength;
    RTS_UI32 ulDeviceNameLength;
    RTS_UI32 ulVendorNameLength;
} GW_NODE_RECORD_1_0;

typedef struct tagGW_NODE_RECORD_2_0 {
    RTS_UI32 ulSize;         /* GwNodeRecordSize2_0 */
    RTS_UI32 ulFirstField;
    RTS_UI16 usAddressWords;
    RTS_UI16 ausAddress[GW_MAX_ADDRESS_WORDS];
    RTS_UI16 usParentWords;
    RTS_UI16 ausParent[GW_MAX_ADDRESS_WORDS];
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI32 ulNodeNameLength;
    RTS_UI32 ulDeviceNameLength;
    RTS_UI32 ulVendorNameLength;
    RTS_UI32 ulSerialNumberLength;   /* bytes */
    RTS_UI32 ulAdditionalDataLength; /* bytes */
    RTS_UI32 ulAttributes;
    RTS_UI8 byFlags;
    RTS_UI8 byReserved;
    RTS_UI16 usExtra;        /* the extra byte of the node information, zero-extended */
    RTS_UI16 usBlkDrvType;   /* interface on which the answer arrived */
    RTS_UI16 usReplyVersion; /* name-service reply version */
} GW_NODE_RECORD_2_0;
#pragma pack(pop)

#define GW_VERSION_DATA_SIZE 4u
#define GW_OPEN_CHANNEL_DATA_SIZE 82u
#define GW_OPEN_CHANNEL_REPLY_SIZE 12u
#define GW_PROGRESS_DATA_SIZE 12u
#define GW_NODE_RECORD_0_5_FIXED 84u
#define GW_NODE_RECORD_1_0_FIXED 96u
#define GW_NODE_RECORD_2_0_FIXED 116u

#ifdef __cplusplus
static_assert(sizeof(GW_REQUEST_HEADER) == GW_HEADER_SIZE);
static_assert(offsetof(GW_REQUEST_HEADER, usCmdGroup) == 4);
static_assert(offsetof(GW_REQUEST_HEADER, usSubCmd) == 6);
static_assert(offsetof(GW_REQUEST_HEADER, ulRequestId) == 8);
static_assert(offsetof(GW_REQUEST_HEADER, ulDataSize) == 12);
static_assert(sizeof(GW_REPLY_HEADER) == GW_HEADER_SIZE);
static_assert(offsetof(GW_REPLY_HEADER, ulRequestId) == 4);
static_assert(offsetof(GW_REPLY_HEADER, usReplyType) == 8);
static_assert(offsetof(GW_REPLY_HEADER, usResult) == 10);
static_assert(offsetof(GW_REPLY_HEADER, ulDataSize) == 12);
static_assert(sizeof(GW_VERSION_DATA) == GW_VERSION_DATA_SIZE);
static_assert(sizeof(GW_OPEN_CHANNEL_DATA) == GW_OPEN_CHANNEL_DATA_SIZE);
static_assert(offsetof(GW_OPEN_CHANNEL_DATA, usAddressWords) == 4);
static_assert(offsetof(GW_OPEN_CHANNEL_DATA, ausAddress) == 6);
static_assert(offsetof(GW_OPEN_CHANNEL_DATA, ulBufferSize) == 36);
static_assert(offsetof(GW_OPEN_CHANNEL_DATA, awszName) == 40);
static_assert(sizeof(GW_OPEN_CHANNEL_REPLY) == GW_OPEN_CHANNEL_REPLY_SIZE);
static_assert(offsetof(GW_OPEN_CHANNEL_REPLY, byBigEndian) == 8);
static_assert(sizeof(GW_SEND_DATA_HEADER) == 8);
static_assert(sizeof(GW_PROGRESS_DATA) == GW_PROGRESS_DATA_SIZE);
static_assert(offsetof(GW_PROGRESS_DATA, usState) == 8);
static_assert(offsetof(GW_PROGRESS_DATA, byScaleShift) == 10);
static_assert(sizeof(GW_NS_RESOLVE_ALL_DATA) == 8);
static_assert(sizeof(GW_NS_RESOLVE_NAME_HEADER) == 8);
static_assert(offsetof(GW_NS_RESOLVE_NAME_HEADER, byFlags) == 1);
static_assert(sizeof(GW_NS_RESOLVE_ADDRESS_DATA) == 40);
static_assert(offsetof(GW_NS_RESOLVE_ADDRESS_DATA, usReserved) == 34);
static_assert(offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ulTimeout) == 36);
static_assert(sizeof(GW_NS_RESOLVE_BLKDRV_DATA) == 16);
static_assert(offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byAddressBits) == 3);
static_assert(offsetof(GW_NS_RESOLVE_BLKDRV_DATA, ulTimeout) == 12);
static_assert(sizeof(GW_NS_ADJUST_TIMEOUT_DATA) == 8);
static_assert(sizeof(GW_NODE_RECORD_0_5) == GW_NODE_RECORD_0_5_FIXED);
static_assert(offsetof(GW_NODE_RECORD_0_5, usAddressWords) == 8);
static_assert(offsetof(GW_NODE_RECORD_0_5, usParentWords) == 40);
static_assert(offsetof(GW_NODE_RECORD_0_5, ulTargetId) == 72);
static_assert(offsetof(GW_NODE_RECORD_0_5, ulDeviceNameLength) == 80);
static_assert(sizeof(GW_NODE_RECORD_1_0) == GW_NODE_RECORD_1_0_FIXED);
static_assert(offsetof(GW_NODE_RECORD_1_0, ulTargetType) == 72);
static_assert(offsetof(GW_NODE_RECORD_1_0, ulVendorNameLength) == 92);
static_assert(sizeof(GW_NODE_RECORD_2_0) == GW_NODE_RECORD_2_0_FIXED);
static_assert(offsetof(GW_NODE_RECORD_2_0, ulSerialNumberLength) == 96);
static_assert(offsetof(GW_NODE_RECORD_2_0, ulAttributes) == 104);
static_assert(offsetof(GW_NODE_RECORD_2_0, byFlags) == 108);
static_assert(offsetof(GW_NODE_RECORD_2_0, usExtra) == 110);
static_assert(offsetof(GW_NODE_RECORD_2_0, usBlkDrvType) == 112);
static_assert(offsetof(GW_NODE_RECORD_2_0, usReplyVersion) == 114);

/* The version word major << 16 | minor; 2.0 or later is any word above 0x1FFFF. */
constexpr RTS_UI32 GwVersionWord(RTS_UI16 usMajor, RTS_UI16 usMinor)
{
    return (static_cast<RTS_UI32>(usMajor) << 16) | usMinor;
}
constexpr bool GwIsVersion2(RTS_UI32 ulVersionWord)
{
    return ulVersionWord > 0x1FFFFu;
}

/* Sizes of the node records, from the lengths in characters (names, without terminator) and
   bytes (serial number without its terminator, additional data). */
constexpr RTS_UI64 GwNodeRecordSize0_5(RTS_UI32 ulNode, RTS_UI32 ulDevice)
{
    return 88u + 2u * (static_cast<RTS_UI64>(ulNode) + ulDevice);
}
constexpr RTS_UI64 GwNodeRecordSize1_0(RTS_UI32 ulNode, RTS_UI32 ulDevice, RTS_UI32 ulVendor)
{
    return 102u + 2u * (static_cast<RTS_UI64>(ulNode) + ulDevice + ulVendor);
}
constexpr RTS_UI64 GwNodeRecordSize2_0(RTS_UI32 ulNode, RTS_UI32 ulDevice, RTS_UI32 ulVendor, RTS_UI32 ulSerial,
                                       RTS_UI32 ulAdditional)
{
    return 116u + 2u * (static_cast<RTS_UI64>(ulNode) + ulDevice + ulVendor + 3u) + ulSerial + 1u + ulAdditional;
}

inline void GwEncodeRequestHeader(const GW_REQUEST_HEADER &h, RTS_UI8 *p)
{
    LePut32(p, h.ulMagic);
    LePut16(p + 4, h.usCmdGroup);
    LePut16(p + 6, h.usSubCmd);
    LePut32(p + 8, h.ulRequestId);
    LePut32(p + 12, h.ulDataSize);
}

inline GW_REQUEST_HEADER GwDecodeRequestHeader(const RTS_UI8 *p)
{
    GW_REQUEST_HEADER h;
    h.ulMagic = LeGet32(p);
    h.usCmdGroup = LeGet16(p + 4);
    h.usSubCmd = LeGet16(p + 6);
    h.ulRequestId = LeGet32(p + 8);
    h.ulDataSize = LeGet32(p + 12);
    return h;
}

inline void GwEncodeReplyHeader(const GW_REPLY_HEADER &h, RTS_UI8 *p)
{
    LePut32(p, h.ulMagic);
    LePut32(p + 4, h.ulRequestId);
    LePut16(p + 8, h.usReplyType);
    LePut16(p + 10, h.usResult);
    LePut32(p + 12, h.ulDataSize);
}

inline GW_REPLY_HEADER GwDecodeReplyHeader(const RTS_UI8 *p)
{
    GW_REPLY_HEADER h;
    h.ulMagic = LeGet32(p);
    h.ulRequestId = LeGet32(p + 4);
    h.usReplyType = LeGet16(p + 8);
    h.usResult = LeGet16(p + 10);
    h.ulDataSize = LeGet32(p + 12);
    return h;
}

/* A reply header with the result cut to 16 bits as the wire carries it. */
inline GW_REPLY_HEADER GwMakeReplyHeader(RTS_UI32 ulRequestId, RTS_UI16 usType, RTS_RESULT result, RTS_UI32 ulDataSize)
{
    GW_REPLY_HEADER h;
    h.ulMagic = GW_MAGICNUM_REPLY;
    h.ulRequestId = ulRequestId;
    h.usReplyType = usType;
    h.usResult = static_cast<RTS_UI16>(result);
    h.ulDataSize = ulDataSize;
    return h;
}

inline void GwEncodeVersion(RTS_UI16 usMajor, RTS_UI16 usMinor, RTS_UI8 *p)
{
    LePut16(p, usMajor);
    LePut16(p + 2, usMinor);
}

inline GW_VERSION_DATA GwDecodeVersion(const RTS_UI8 *p)
{
    return GW_VERSION_DATA{LeGet16(p), LeGet16(p + 2)};
}

inline void GwEncodeOpenChannelReply(const GW_OPEN_CHANNEL_REPLY &r, RTS_UI8 *p)
{
    LePut32(p, r.ulChannelHandle);
    LePut32(p + 4, r.ulBufferSize);
    p[8] = r.byBigEndian;
    p[9] = 0;
    LePut16(p + 10, 0);
}

inline GW_OPEN_CHANNEL_REPLY GwDecodeOpenChannelReply(const RTS_UI8 *p)
{
    GW_OPEN_CHANNEL_REPLY r = {};
    r.ulChannelHandle = LeGet32(p);
    r.ulBufferSize = LeGet32(p + 4);
    r.byBigEndian = p[8];
    return r;
}

inline void GwEncodeProgress(const GW_PROGRESS_DATA &d, RTS_UI8 *p)
{
    LePut32(p, d.ulDone);
    LePut32(p + 4, d.ulTotal);
    LePut16(p + 8, d.usState);
    p[10] = d.byScaleShift;
    p[11] = 0;
}

inline GW_PROGRESS_DATA GwDecodeProgress(const RTS_UI8 *p)
{
    GW_PROGRESS_DATA d = {};
    d.ulDone = LeGet32(p);
    d.ulTotal = LeGet32(p + 4);
    d.usState = LeGet16(p + 8);
    d.byScaleShift = p[10];
    return d;
}

/* Open-channel data of exactly GW_OPEN_CHANNEL_DATA_SIZE bytes. */
inline GW_OPEN_CHANNEL_DATA GwDecodeOpenChannel(const RTS_UI8 *p)
{
    GW_OPEN_CHANNEL_DATA d = {};
    d.usAddressType = LeGet16(p);
    d.sRelativeOffset = static_cast<RTS_I16>(LeGet16(p + 2));
    d.usAddressWords = LeGet16(p + 4);
    for (RTS_UI32 i = 0; i < GW_MAX_ADDRESS_WORDS; i++)
        d.ausAddress[i] = LeGet16(p + 6 + 2 * i);
    d.ulBufferSize = LeGet32(p + 36);
    for (RTS_UI32 i = 0; i < GW_CHANNEL_NAME_UNITS; i++)
        d.awszName[i] = LeGet16(p + 40 + 2 * i);
    return d;
}

inline void GwEncodeOpenChannel(const GW_OPEN_CHANNEL_DATA &d, RTS_UI8 *p)
{
    LePut16(p, d.usAddressType);
    LePut16(p + 2, static_cast<RTS_UI16>(d.sRelativeOffset));
    LePut16(p + 4, d.usAddressWords);
    for (RTS_UI32 i = 0; i < GW_MAX_ADDRESS_WORDS; i++)
        LePut16(p + 6 + 2 * i, d.ausAddress[i]);
    LePut32(p + 36, d.ulBufferSize);
    for (RTS_UI32 i = 0; i < GW_CHANNEL_NAME_UNITS; i++)
        LePut16(p + 40 + 2 * i, d.awszName[i]);
}
#endif
