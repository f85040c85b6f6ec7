// The gateway protocol between engineering tools (or the gateway client) and the gateway server:
// request and reply headers, the payload records of the command groups 1, 3 and 0x101, the node
// records of resolve replies, and their size-checked codecs. Every integer is little-endian; the
// records describe the layout, the codecs below are the only code that reads or writes the bytes.
#pragma once

#include "RtsTypes.h"
#include "wire/LittleEndian.h"

#include <stddef.h>
#include <string.h>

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


/* ---- payload codecs ----
   Every decoder takes the payload and its size, checks the size and every length and count in it,
   and fills a record only when the bytes are sound; every encoder takes the capacity of its buffer
   and returns the bytes written, 0 when they do not fit. */

/* What can be wrong with payload bytes. */
enum class GwWireResult : RTS_UI8 {
    Ok,
    TooShort,           /* fewer bytes than the fixed part of the layout */
    WrongSize,          /* a layout of fixed size with more or fewer bytes */
    LengthMismatch,     /* an inner length disagrees with the bytes that follow it */
    OddNameBytes,       /* a UTF-16 name of an odd number of bytes */
    TooManyWords,       /* an address word count above the layout's maximum */
    TooManyBits,        /* a block-driver address of more than GW_MAX_BLKDRV_ADDRESS_BITS bits */
    ReservedNotZero,    /* a reserved byte that must be 0 is not */
    NameUnterminated,   /* a name or serial number whose terminator is not where the layout puts it */
    RecordTooShort,     /* a node record whose size is below its layout's fixed part */
    RecordOverrun,      /* a node record whose size runs past the reply */
    RecordSizeMismatch, /* a node record whose size disagrees with its lengths */
};

inline const char *GwWireResultName(GwWireResult r)
{
    switch (r) {
    case GwWireResult::Ok: return "ok";
    case GwWireResult::TooShort: return "too short";
    case GwWireResult::WrongSize: return "wrong size";
    case GwWireResult::LengthMismatch: return "length mismatch";
    case GwWireResult::OddNameBytes: return "odd name bytes";
    case GwWireResult::TooManyWords: return "too many address words";
    case GwWireResult::TooManyBits: return "too many address bits";
    case GwWireResult::ReservedNotZero: return "reserved byte set";
    case GwWireResult::NameUnterminated: return "name unterminated";
    case GwWireResult::RecordTooShort: return "node record too short";
    case GwWireResult::RecordOverrun: return "node record overruns the reply";
    case GwWireResult::RecordSizeMismatch: return "node record size mismatch";
    }
    return "?";
}

#define GW_CANCEL_DATA_SIZE 4u
#define GW_CLOSE_CHANNEL_DATA_SIZE 4u
#define GW_SEND_DATA_HEADER_SIZE 8u
#define GW_NS_RESOLVE_ALL_SIZE 8u
#define GW_NS_RESOLVE_ALL_OLD_SIZE 1u     /* before 2.0: one byte, not read */
#define GW_NS_RESOLVE_NAME_HEADER_SIZE 8u
#define GW_NS_RESOLVE_NAME_OLD_HEADER 2u  /* before 2.0: two bytes, not read, before the name */
#define GW_NS_RESOLVE_ADDRESS_SIZE 40u
#define GW_NS_RESOLVE_ADDRESS_OLD_SIZE 34u
#define GW_NS_RESOLVE_BLKDRV_SIZE 16u
#define GW_NS_RESOLVE_BLKDRV_OLD_SIZE 12u
#define GW_NS_ADJUST_TIMEOUT_SIZE 8u
#define GW_RESOLVE_REPLY_COUNT_SIZE 4u

typedef struct tagGW_CANCEL_DATA {
    RTS_UI32 ulRequestId;    /* the request to cancel */
} GW_CANCEL_DATA;

typedef struct tagGW_CLOSE_CHANNEL_DATA {
    RTS_UI32 ulChannelHandle;
} GW_CLOSE_CHANNEL_DATA;

/* A send request as values: its header and where its ulLength bytes of service request start. */
typedef struct tagGW_SEND_DATA {
    GW_SEND_DATA_HEADER head;
    const RTS_UI8 *pBody;
} GW_SEND_DATA;

/* A resolve-name request as values: the name cut at GW_MAX_NAME_CHARS and always terminated. */
typedef struct tagGW_NS_RESOLVE_NAME_DATA {
    GW_NS_RESOLVE_NAME_HEADER head; /* all 0 before 2.0 */
    RTS_WCHAR wszName[GW_MAX_NAME_CHARS + 1];
} GW_NS_RESOLVE_NAME_DATA;

/* The node-record layouts: chosen by the client's protocol version and the resolve subcommand. */
typedef enum {
    GW_NODE_LAYOUT_0_5,
    GW_NODE_LAYOUT_1_0,
    GW_NODE_LAYOUT_2_0
} GW_NODE_LAYOUT;

/* A node record of any layout as values, with its variable part as pointers into the record's bytes
   (names as terminated UTF-16 little-endian units). Fields a layout lacks are 0 and null. */
typedef struct tagGW_NODE_RECORD {
    RTS_UI32 ulSize;
    RTS_UI32 ulFirstField;
    RTS_UI16 usAddressWords;
    RTS_UI16 ausAddress[GW_MAX_ADDRESS_WORDS];
    RTS_UI16 usParentWords;
    RTS_UI16 ausParent[GW_MAX_ADDRESS_WORDS];
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI32 ulNodeNameLength;   /* characters, without the terminator */
    RTS_UI32 ulDeviceNameLength;
    RTS_UI32 ulVendorNameLength;
    RTS_UI32 ulSerialNumberLength;   /* bytes, without the terminator */
    RTS_UI32 ulAdditionalDataLength; /* bytes */
    RTS_UI32 ulAttributes;
    RTS_UI8 byFlags;
    RTS_UI16 usExtra;
    RTS_UI16 usBlkDrvType;
    RTS_UI16 usReplyVersion;
    const RTS_UI8 *pNodeName;
    const RTS_UI8 *pDeviceName;
    const RTS_UI8 *pVendorName;      /* 1.0 and 2.0 */
    const RTS_UI8 *pSerialNumber;    /* 2.0, terminated by a 0 byte */
    const RTS_UI8 *pAdditionalData;  /* 2.0 */
} GW_NODE_RECORD;

/* The node-record layout of a resolve answer for the subcommand and the client's version word. */
constexpr GW_NODE_LAYOUT GwNodeLayoutFor(RTS_UI16 usSubCmd, RTS_UI32 ulVersion)
{
    if (GwIsVersion2(ulVersion))
        return GW_NODE_LAYOUT_2_0;
    if (usSubCmd == GW_SUBCMD_RESOLVE_NAME)
        return GW_NODE_LAYOUT_0_5;
    if (usSubCmd == GW_SUBCMD_RESOLVE_ALL)
        return ulVersion >= GW_VERSION_1_0 ? GW_NODE_LAYOUT_1_0 : GW_NODE_LAYOUT_0_5;
    return GW_NODE_LAYOUT_1_0;
}

constexpr RTS_UI32 GwNodeRecordFixedSize(GW_NODE_LAYOUT l)
{
    return l == GW_NODE_LAYOUT_0_5 ? GW_NODE_RECORD_0_5_FIXED : l == GW_NODE_LAYOUT_1_0 ? GW_NODE_RECORD_1_0_FIXED : GW_NODE_RECORD_2_0_FIXED;
}

/* The size of a record of the layout from its lengths. */
constexpr RTS_UI64 GwNodeRecordSizeOf(GW_NODE_LAYOUT l, const GW_NODE_RECORD &r)
{
    return l == GW_NODE_LAYOUT_0_5   ? GwNodeRecordSize0_5(r.ulNodeNameLength, r.ulDeviceNameLength)
           : l == GW_NODE_LAYOUT_1_0 ? GwNodeRecordSize1_0(r.ulNodeNameLength, r.ulDeviceNameLength, r.ulVendorNameLength)
                                     : GwNodeRecordSize2_0(r.ulNodeNameLength, r.ulDeviceNameLength, r.ulVendorNameLength,
                                                           r.ulSerialNumberLength, r.ulAdditionalDataLength);
}

namespace gwwire {

inline void GetWords(const RTS_UI8 *p, RTS_UI16 *pWords, RTS_UI32 n)
{
    for (RTS_UI32 i = 0; i < n; i++)
        pWords[i] = LeGet16(p + 2 * i);
}

inline void PutWords(RTS_UI8 *p, const RTS_UI16 *pWords, RTS_UI32 n)
{
    for (RTS_UI32 i = 0; i < n; i++)
        LePut16(p + 2 * i, pWords[i]);
}

/* n UTF-16 units at p, the last one the first 0. */
inline bool UnitsEndAtFirstZero(const RTS_UI8 *p, RTS_UI64 nUnits)
{
    if (nUnits == 0)
        return false;
    for (RTS_UI64 i = 0; i + 1 < nUnits; i++)
        if (LeGet16(p + 2 * i) == 0)
            return false;
    return LeGet16(p + 2 * (nUnits - 1)) == 0;
}

/* Copies at most nMax characters of a terminated name of nUnits units; the copy is terminated. */
inline void CopyName(const RTS_UI8 *p, RTS_UI32 nUnits, RTS_WCHAR *pwsz, RTS_UI32 nMax)
{
    RTS_UI32 i = 0;
    for (; i < nUnits && i < nMax; i++) {
        pwsz[i] = LeGet16(p + 2 * i);
        if (pwsz[i] == 0)
            return;
    }
    pwsz[i] = 0;
}

/* A name of n characters and its terminator; returns the bytes written. */
inline RTS_UI32 PutName(RTS_UI8 *p, const RTS_UI8 *pUnits, RTS_UI32 n)
{
    if (n > 0)
        memcpy(p, pUnits, 2u * n);
    LePut16(p + 2u * n, 0);
    return 2u * (n + 1);
}

} // namespace gwwire

/* ---- group 1: version and cancel ---- */

/* Version data: 4 bytes; bytes behind them are not read. */
inline GwWireResult GwDecodeVersion(const RTS_UI8 *p, RTS_UI32 n, GW_VERSION_DATA *pOut)
{
    if (p == nullptr || n < GW_VERSION_DATA_SIZE)
        return GwWireResult::TooShort;
    pOut->usMajor = LeGet16(p + offsetof(GW_VERSION_DATA, usMajor));
    pOut->usMinor = LeGet16(p + offsetof(GW_VERSION_DATA, usMinor));
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeVersion(const GW_VERSION_DATA &d, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_VERSION_DATA_SIZE)
        return 0;
    LePut16(p + offsetof(GW_VERSION_DATA, usMajor), d.usMajor);
    LePut16(p + offsetof(GW_VERSION_DATA, usMinor), d.usMinor);
    return GW_VERSION_DATA_SIZE;
}

inline GwWireResult GwDecodeCancel(const RTS_UI8 *p, RTS_UI32 n, GW_CANCEL_DATA *pOut)
{
    if (p == nullptr || n != GW_CANCEL_DATA_SIZE)
        return GwWireResult::WrongSize;
    pOut->ulRequestId = LeGet32(p);
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeCancel(const GW_CANCEL_DATA &d, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_CANCEL_DATA_SIZE)
        return 0;
    LePut32(p, d.ulRequestId);
    return GW_CANCEL_DATA_SIZE;
}

/* ---- group 3: channels ---- */

/* Open-channel data: exactly GW_OPEN_CHANNEL_DATA_SIZE bytes, at most GW_MAX_OPEN_ADDRESS_WORDS
   address words, the name terminated within its units. */
inline GwWireResult GwDecodeOpenChannel(const RTS_UI8 *p, RTS_UI32 n, GW_OPEN_CHANNEL_DATA *pOut)
{
    if (p == nullptr || n != GW_OPEN_CHANNEL_DATA_SIZE)
        return GwWireResult::WrongSize;
    GW_OPEN_CHANNEL_DATA d = {};
    d.usAddressType = LeGet16(p + offsetof(GW_OPEN_CHANNEL_DATA, usAddressType));
    d.sRelativeOffset = static_cast<RTS_I16>(LeGet16(p + offsetof(GW_OPEN_CHANNEL_DATA, sRelativeOffset)));
    d.usAddressWords = LeGet16(p + offsetof(GW_OPEN_CHANNEL_DATA, usAddressWords));
    gwwire::GetWords(p + offsetof(GW_OPEN_CHANNEL_DATA, ausAddress), d.ausAddress, GW_MAX_ADDRESS_WORDS);
    d.ulBufferSize = LeGet32(p + offsetof(GW_OPEN_CHANNEL_DATA, ulBufferSize));
    gwwire::GetWords(p + offsetof(GW_OPEN_CHANNEL_DATA, awszName), d.awszName, GW_CHANNEL_NAME_UNITS);
    if (d.usAddressWords > GW_MAX_OPEN_ADDRESS_WORDS)
        return GwWireResult::TooManyWords;
    bool bTerminated = false;
    for (RTS_UI16 u : d.awszName)
        bTerminated = bTerminated || u == 0;
    if (!bTerminated)
        return GwWireResult::NameUnterminated;
    *pOut = d;
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeOpenChannel(const GW_OPEN_CHANNEL_DATA &d, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_OPEN_CHANNEL_DATA_SIZE)
        return 0;
    LePut16(p + offsetof(GW_OPEN_CHANNEL_DATA, usAddressType), d.usAddressType);
    LePut16(p + offsetof(GW_OPEN_CHANNEL_DATA, sRelativeOffset), static_cast<RTS_UI16>(d.sRelativeOffset));
    LePut16(p + offsetof(GW_OPEN_CHANNEL_DATA, usAddressWords), d.usAddressWords);
    gwwire::PutWords(p + offsetof(GW_OPEN_CHANNEL_DATA, ausAddress), d.ausAddress, GW_MAX_ADDRESS_WORDS);
    LePut32(p + offsetof(GW_OPEN_CHANNEL_DATA, ulBufferSize), d.ulBufferSize);
    gwwire::PutWords(p + offsetof(GW_OPEN_CHANNEL_DATA, awszName), d.awszName, GW_CHANNEL_NAME_UNITS);
    return GW_OPEN_CHANNEL_DATA_SIZE;
}

inline GwWireResult GwDecodeOpenChannelReply(const RTS_UI8 *p, RTS_UI32 n, GW_OPEN_CHANNEL_REPLY *pOut)
{
    if (p == nullptr || n != GW_OPEN_CHANNEL_REPLY_SIZE)
        return GwWireResult::WrongSize;
    GW_OPEN_CHANNEL_REPLY r = {};
    r.ulChannelHandle = LeGet32(p + offsetof(GW_OPEN_CHANNEL_REPLY, ulChannelHandle));
    r.ulBufferSize = LeGet32(p + offsetof(GW_OPEN_CHANNEL_REPLY, ulBufferSize));
    r.byBigEndian = p[offsetof(GW_OPEN_CHANNEL_REPLY, byBigEndian)];
    *pOut = r;
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeOpenChannelReply(const GW_OPEN_CHANNEL_REPLY &r, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_OPEN_CHANNEL_REPLY_SIZE)
        return 0;
    LePut32(p + offsetof(GW_OPEN_CHANNEL_REPLY, ulChannelHandle), r.ulChannelHandle);
    LePut32(p + offsetof(GW_OPEN_CHANNEL_REPLY, ulBufferSize), r.ulBufferSize);
    p[offsetof(GW_OPEN_CHANNEL_REPLY, byBigEndian)] = r.byBigEndian;
    p[offsetof(GW_OPEN_CHANNEL_REPLY, byReserved)] = 0;
    LePut16(p + offsetof(GW_OPEN_CHANNEL_REPLY, usReserved), 0);
    return GW_OPEN_CHANNEL_REPLY_SIZE;
}

inline GwWireResult GwDecodeCloseChannel(const RTS_UI8 *p, RTS_UI32 n, GW_CLOSE_CHANNEL_DATA *pOut)
{
    if (p == nullptr || n != GW_CLOSE_CHANNEL_DATA_SIZE)
        return GwWireResult::WrongSize;
    pOut->ulChannelHandle = LeGet32(p);
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeCloseChannel(const GW_CLOSE_CHANNEL_DATA &d, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_CLOSE_CHANNEL_DATA_SIZE)
        return 0;
    LePut32(p, d.ulChannelHandle);
    return GW_CLOSE_CHANNEL_DATA_SIZE;
}

/* Send data: the header and exactly ulLength bytes behind it. */
inline GwWireResult GwDecodeSend(const RTS_UI8 *p, RTS_UI32 n, GW_SEND_DATA *pOut)
{
    if (p == nullptr || n < GW_SEND_DATA_HEADER_SIZE)
        return GwWireResult::TooShort;
    GW_SEND_DATA d;
    d.head.ulChannelHandle = LeGet32(p + offsetof(GW_SEND_DATA_HEADER, ulChannelHandle));
    d.head.ulLength = LeGet32(p + offsetof(GW_SEND_DATA_HEADER, ulLength));
    if (d.head.ulLength != n - GW_SEND_DATA_HEADER_SIZE)
        return GwWireResult::LengthMismatch;
    d.pBody = p + GW_SEND_DATA_HEADER_SIZE;
    *pOut = d;
    return GwWireResult::Ok;
}

/* The header and ulLength bytes of pBody. */
inline RTS_UI32 GwEncodeSend(RTS_UI32 ulChannelHandle, const RTS_UI8 *pBody, RTS_UI32 ulLength, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_SEND_DATA_HEADER_SIZE || ulLength > nCapacity - GW_SEND_DATA_HEADER_SIZE)
        return 0;
    LePut32(p + offsetof(GW_SEND_DATA_HEADER, ulChannelHandle), ulChannelHandle);
    LePut32(p + offsetof(GW_SEND_DATA_HEADER, ulLength), ulLength);
    if (ulLength > 0)
        memcpy(p + GW_SEND_DATA_HEADER_SIZE, pBody, ulLength);
    return GW_SEND_DATA_HEADER_SIZE + ulLength;
}

/* Progress data: 12 bytes; bytes behind them are not read. */
inline GwWireResult GwDecodeProgress(const RTS_UI8 *p, RTS_UI32 n, GW_PROGRESS_DATA *pOut)
{
    if (p == nullptr || n < GW_PROGRESS_DATA_SIZE)
        return GwWireResult::TooShort;
    GW_PROGRESS_DATA d = {};
    d.ulDone = LeGet32(p + offsetof(GW_PROGRESS_DATA, ulDone));
    d.ulTotal = LeGet32(p + offsetof(GW_PROGRESS_DATA, ulTotal));
    d.usState = LeGet16(p + offsetof(GW_PROGRESS_DATA, usState));
    d.byScaleShift = p[offsetof(GW_PROGRESS_DATA, byScaleShift)];
    *pOut = d;
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeProgress(const GW_PROGRESS_DATA &d, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_PROGRESS_DATA_SIZE)
        return 0;
    LePut32(p + offsetof(GW_PROGRESS_DATA, ulDone), d.ulDone);
    LePut32(p + offsetof(GW_PROGRESS_DATA, ulTotal), d.ulTotal);
    LePut16(p + offsetof(GW_PROGRESS_DATA, usState), d.usState);
    p[offsetof(GW_PROGRESS_DATA, byScaleShift)] = d.byScaleShift;
    p[offsetof(GW_PROGRESS_DATA, byReserved)] = 0;
    return GW_PROGRESS_DATA_SIZE;
}

/* ---- group 0x101: name service; the layouts before 2.0 (bV2 false) lack the time-out ---- */

/* Resolve all: 8 bytes in 2.0; before, any non-empty data, not read. */
inline GwWireResult GwDecodeResolveAll(const RTS_UI8 *p, RTS_UI32 n, bool bV2, GW_NS_RESOLVE_ALL_DATA *pOut)
{
    if (p == nullptr || (bV2 ? n != GW_NS_RESOLVE_ALL_SIZE : n == 0))
        return bV2 ? GwWireResult::WrongSize : GwWireResult::TooShort;
    GW_NS_RESOLVE_ALL_DATA d = {};
    if (bV2)
        d.ulTimeout = LeGet32(p + offsetof(GW_NS_RESOLVE_ALL_DATA, ulTimeout));
    *pOut = d;
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeResolveAll(const GW_NS_RESOLVE_ALL_DATA &d, bool bV2, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    const RTS_UI32 n = bV2 ? GW_NS_RESOLVE_ALL_SIZE : GW_NS_RESOLVE_ALL_OLD_SIZE;
    if (nCapacity < n)
        return 0;
    memset(p, 0, n);
    if (bV2)
        LePut32(p + offsetof(GW_NS_RESOLVE_ALL_DATA, ulTimeout), d.ulTimeout);
    return n;
}

/* Resolve name: the header (2.0) or two unread bytes, then a name of at least one character whose
   only 0 is its last unit (2.0), or whose last unit is 0 (before). Longer names are cut. */
inline GwWireResult GwDecodeResolveName(const RTS_UI8 *p, RTS_UI32 n, bool bV2, GW_NS_RESOLVE_NAME_DATA *pOut)
{
    const RTS_UI32 head = bV2 ? GW_NS_RESOLVE_NAME_HEADER_SIZE : GW_NS_RESOLVE_NAME_OLD_HEADER;
    if (p == nullptr || n < head + 4u)
        return GwWireResult::TooShort;
    if ((n - head) % 2 != 0)
        return GwWireResult::OddNameBytes;
    const RTS_UI32 nUnits = (n - head) / 2;
    const RTS_UI8 *pName = p + head;
    if (bV2 ? !gwwire::UnitsEndAtFirstZero(pName, nUnits) : LeGet16(pName + 2 * (nUnits - 1)) != 0)
        return GwWireResult::NameUnterminated;
    memset(&pOut->head, 0, sizeof(pOut->head));
    if (bV2) {
        pOut->head.byFlags = p[offsetof(GW_NS_RESOLVE_NAME_HEADER, byFlags)];
        pOut->head.ulTimeout = LeGet32(p + offsetof(GW_NS_RESOLVE_NAME_HEADER, ulTimeout));
    }
    gwwire::CopyName(pName, nUnits, pOut->wszName, GW_MAX_NAME_CHARS);
    return GwWireResult::Ok;
}

/* The header (2.0) or two zero bytes, then nChars characters of pwszName and the terminator. */
inline RTS_UI32 GwEncodeResolveName(const GW_NS_RESOLVE_NAME_HEADER &h, bool bV2, const RTS_WCHAR *pwszName, RTS_UI32 nChars, RTS_UI8 *p,
                                    RTS_UI32 nCapacity)
{
    const RTS_UI32 head = bV2 ? GW_NS_RESOLVE_NAME_HEADER_SIZE : GW_NS_RESOLVE_NAME_OLD_HEADER;
    const RTS_UI64 n = head + 2ull * (static_cast<RTS_UI64>(nChars) + 1);
    if (n > nCapacity)
        return 0;
    memset(p, 0, head);
    if (bV2) {
        p[offsetof(GW_NS_RESOLVE_NAME_HEADER, byFlags)] = h.byFlags;
        LePut32(p + offsetof(GW_NS_RESOLVE_NAME_HEADER, ulTimeout), h.ulTimeout);
    }
    gwwire::PutWords(p + head, pwszName, nChars);
    LePut16(p + head + 2u * nChars, 0);
    return static_cast<RTS_UI32>(n);
}

/* Resolve address: 40 bytes in 2.0, at least 34 before; at most GW_MAX_ADDRESS_WORDS words. */
inline GwWireResult GwDecodeResolveAddress(const RTS_UI8 *p, RTS_UI32 n, bool bV2, GW_NS_RESOLVE_ADDRESS_DATA *pOut)
{
    if (p == nullptr || (bV2 ? n != GW_NS_RESOLVE_ADDRESS_SIZE : n < GW_NS_RESOLVE_ADDRESS_OLD_SIZE))
        return bV2 ? GwWireResult::WrongSize : GwWireResult::TooShort;
    GW_NS_RESOLVE_ADDRESS_DATA d = {};
    d.ulAddressWords = LeGet32(p + offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ulAddressWords));
    if (d.ulAddressWords > GW_MAX_ADDRESS_WORDS)
        return GwWireResult::TooManyWords;
    gwwire::GetWords(p + offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ausAddress), d.ausAddress, d.ulAddressWords);
    if (bV2)
        d.ulTimeout = LeGet32(p + offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ulTimeout));
    *pOut = d;
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeResolveAddress(const GW_NS_RESOLVE_ADDRESS_DATA &d, bool bV2, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    const RTS_UI32 n = bV2 ? GW_NS_RESOLVE_ADDRESS_SIZE : GW_NS_RESOLVE_ADDRESS_OLD_SIZE;
    if (nCapacity < n || d.ulAddressWords > GW_MAX_ADDRESS_WORDS)
        return 0;
    memset(p, 0, n);
    LePut32(p + offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ulAddressWords), d.ulAddressWords);
    gwwire::PutWords(p + offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ausAddress), d.ausAddress, d.ulAddressWords);
    if (bV2)
        LePut32(p + offsetof(GW_NS_RESOLVE_ADDRESS_DATA, ulTimeout), d.ulTimeout);
    return n;
}

/* Resolve block-driver address: 16 bytes with a zero reserved byte in 2.0, at least 12 before; at
   most GW_MAX_BLKDRV_ADDRESS_BITS bits. */
inline GwWireResult GwDecodeResolveBlkDrv(const RTS_UI8 *p, RTS_UI32 n, bool bV2, GW_NS_RESOLVE_BLKDRV_DATA *pOut)
{
    if (p == nullptr || (bV2 ? n != GW_NS_RESOLVE_BLKDRV_SIZE : n < GW_NS_RESOLVE_BLKDRV_OLD_SIZE))
        return bV2 ? GwWireResult::WrongSize : GwWireResult::TooShort;
    GW_NS_RESOLVE_BLKDRV_DATA d = {};
    d.byBlkDrvType = p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byBlkDrvType)];
    d.byFlags = p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byFlags)];
    d.byReserved = p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byReserved)];
    d.byAddressBits = p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byAddressBits)];
    if (bV2 && d.byReserved != 0)
        return GwWireResult::ReservedNotZero;
    if (d.byAddressBits > GW_MAX_BLKDRV_ADDRESS_BITS)
        return GwWireResult::TooManyBits;
    memcpy(d.abyAddress, p + offsetof(GW_NS_RESOLVE_BLKDRV_DATA, abyAddress), (d.byAddressBits + 7u) / 8u);
    if (bV2)
        d.ulTimeout = LeGet32(p + offsetof(GW_NS_RESOLVE_BLKDRV_DATA, ulTimeout));
    *pOut = d;
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeResolveBlkDrv(const GW_NS_RESOLVE_BLKDRV_DATA &d, bool bV2, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    const RTS_UI32 n = bV2 ? GW_NS_RESOLVE_BLKDRV_SIZE : GW_NS_RESOLVE_BLKDRV_OLD_SIZE;
    if (nCapacity < n || d.byAddressBits > GW_MAX_BLKDRV_ADDRESS_BITS)
        return 0;
    memset(p, 0, n);
    p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byBlkDrvType)] = d.byBlkDrvType;
    p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byFlags)] = d.byFlags;
    p[offsetof(GW_NS_RESOLVE_BLKDRV_DATA, byAddressBits)] = d.byAddressBits;
    memcpy(p + offsetof(GW_NS_RESOLVE_BLKDRV_DATA, abyAddress), d.abyAddress, (d.byAddressBits + 7u) / 8u);
    if (bV2)
        LePut32(p + offsetof(GW_NS_RESOLVE_BLKDRV_DATA, ulTimeout), d.ulTimeout);
    return n;
}

inline GwWireResult GwDecodeAdjustTimeout(const RTS_UI8 *p, RTS_UI32 n, GW_NS_ADJUST_TIMEOUT_DATA *pOut)
{
    if (p == nullptr || n != GW_NS_ADJUST_TIMEOUT_SIZE)
        return GwWireResult::WrongSize;
    pOut->ulRequestId = LeGet32(p + offsetof(GW_NS_ADJUST_TIMEOUT_DATA, ulRequestId));
    pOut->ulTimeout = LeGet32(p + offsetof(GW_NS_ADJUST_TIMEOUT_DATA, ulTimeout));
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeAdjustTimeout(const GW_NS_ADJUST_TIMEOUT_DATA &d, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_NS_ADJUST_TIMEOUT_SIZE)
        return 0;
    LePut32(p + offsetof(GW_NS_ADJUST_TIMEOUT_DATA, ulRequestId), d.ulRequestId);
    LePut32(p + offsetof(GW_NS_ADJUST_TIMEOUT_DATA, ulTimeout), d.ulTimeout);
    return GW_NS_ADJUST_TIMEOUT_SIZE;
}

/* ---- resolve replies: a u32 node count, then the node records ---- */

inline GwWireResult GwDecodeResolveReplyCount(const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pulCount)
{
    if (p == nullptr || n < GW_RESOLVE_REPLY_COUNT_SIZE)
        return GwWireResult::TooShort;
    *pulCount = LeGet32(p);
    return GwWireResult::Ok;
}

inline RTS_UI32 GwEncodeResolveReplyCount(RTS_UI32 ulCount, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    if (nCapacity < GW_RESOLVE_REPLY_COUNT_SIZE)
        return 0;
    LePut32(p, ulCount);
    return GW_RESOLVE_REPLY_COUNT_SIZE;
}

/* One node record of the layout from the nAvail bytes at p (the rest of the reply). The record's
   size comes first; one above 0xFFFF is taken as written in the other byte order, as some gateways
   send it. The record must hold its fixed part and lie within nAvail; its size must equal what its
   lengths make (in 0.5: at least that); every name and the serial number end at their terminator.
   On success *pOut holds the fields and pointers into p. */
inline GwWireResult GwDecodeNodeRecord(GW_NODE_LAYOUT l, const RTS_UI8 *p, RTS_UI32 nAvail, GW_NODE_RECORD *pOut)
{
    const RTS_UI32 nFixed = GwNodeRecordFixedSize(l);
    if (p == nullptr || nAvail < nFixed)
        return GwWireResult::TooShort;
    GW_NODE_RECORD r = {};
    r.ulSize = LeGet32(p + offsetof(GW_NODE_RECORD_2_0, ulSize));
    if (r.ulSize > 0xFFFFu)
        r.ulSize = __builtin_bswap32(r.ulSize);
    if (r.ulSize < nFixed)
        return GwWireResult::RecordTooShort;
    if (r.ulSize > nAvail)
        return GwWireResult::RecordOverrun;
    r.ulFirstField = LeGet32(p + offsetof(GW_NODE_RECORD_2_0, ulFirstField));
    r.usAddressWords = LeGet16(p + offsetof(GW_NODE_RECORD_2_0, usAddressWords));
    r.usParentWords = LeGet16(p + offsetof(GW_NODE_RECORD_2_0, usParentWords));
    if (r.usAddressWords > GW_MAX_ADDRESS_WORDS || r.usParentWords > GW_MAX_ADDRESS_WORDS)
        return GwWireResult::TooManyWords;
    gwwire::GetWords(p + offsetof(GW_NODE_RECORD_2_0, ausAddress), r.ausAddress, r.usAddressWords);
    gwwire::GetWords(p + offsetof(GW_NODE_RECORD_2_0, ausParent), r.ausParent, r.usParentWords);
    if (l == GW_NODE_LAYOUT_0_5) {
        r.ulTargetId = LeGet32(p + offsetof(GW_NODE_RECORD_0_5, ulTargetId));
        r.ulNodeNameLength = LeGet32(p + offsetof(GW_NODE_RECORD_0_5, ulNodeNameLength));
        r.ulDeviceNameLength = LeGet32(p + offsetof(GW_NODE_RECORD_0_5, ulDeviceNameLength));
    } else {
        r.ulTargetType = LeGet32(p + offsetof(GW_NODE_RECORD_1_0, ulTargetType));
        r.ulTargetId = LeGet32(p + offsetof(GW_NODE_RECORD_1_0, ulTargetId));
        r.ulTargetVersion = LeGet32(p + offsetof(GW_NODE_RECORD_1_0, ulTargetVersion));
        r.ulNodeNameLength = LeGet32(p + offsetof(GW_NODE_RECORD_1_0, ulNodeNameLength));
        r.ulDeviceNameLength = LeGet32(p + offsetof(GW_NODE_RECORD_1_0, ulDeviceNameLength));
        r.ulVendorNameLength = LeGet32(p + offsetof(GW_NODE_RECORD_1_0, ulVendorNameLength));
    }
    if (l == GW_NODE_LAYOUT_2_0) {
        r.ulSerialNumberLength = LeGet32(p + offsetof(GW_NODE_RECORD_2_0, ulSerialNumberLength));
        r.ulAdditionalDataLength = LeGet32(p + offsetof(GW_NODE_RECORD_2_0, ulAdditionalDataLength));
        r.ulAttributes = LeGet32(p + offsetof(GW_NODE_RECORD_2_0, ulAttributes));
        r.byFlags = p[offsetof(GW_NODE_RECORD_2_0, byFlags)];
        r.usExtra = LeGet16(p + offsetof(GW_NODE_RECORD_2_0, usExtra));
        r.usBlkDrvType = LeGet16(p + offsetof(GW_NODE_RECORD_2_0, usBlkDrvType));
        r.usReplyVersion = LeGet16(p + offsetof(GW_NODE_RECORD_2_0, usReplyVersion));
    }
    const RTS_UI64 need = GwNodeRecordSizeOf(l, r);
    if (l == GW_NODE_LAYOUT_0_5 ? r.ulSize < need : r.ulSize != need)
        return GwWireResult::RecordSizeMismatch;
    /* need <= ulSize <= nAvail from here on: every part below lies within the record */
    r.pNodeName = p + nFixed;
    r.pDeviceName = r.pNodeName + 2 * (static_cast<RTS_UI64>(r.ulNodeNameLength) + 1);
    if (!gwwire::UnitsEndAtFirstZero(r.pNodeName, static_cast<RTS_UI64>(r.ulNodeNameLength) + 1) ||
        !gwwire::UnitsEndAtFirstZero(r.pDeviceName, static_cast<RTS_UI64>(r.ulDeviceNameLength) + 1))
        return GwWireResult::NameUnterminated;
    if (l != GW_NODE_LAYOUT_0_5) {
        r.pVendorName = r.pDeviceName + 2 * (static_cast<RTS_UI64>(r.ulDeviceNameLength) + 1);
        if (!gwwire::UnitsEndAtFirstZero(r.pVendorName, static_cast<RTS_UI64>(r.ulVendorNameLength) + 1))
            return GwWireResult::NameUnterminated;
    }
    if (l == GW_NODE_LAYOUT_2_0) {
        r.pSerialNumber = r.pVendorName + 2 * (static_cast<RTS_UI64>(r.ulVendorNameLength) + 1);
        if (memchr(r.pSerialNumber, 0, r.ulSerialNumberLength) != nullptr || r.pSerialNumber[r.ulSerialNumberLength] != 0)
            return GwWireResult::NameUnterminated;
        r.pAdditionalData = r.ulAdditionalDataLength > 0 ? r.pSerialNumber + r.ulSerialNumberLength + 1 : nullptr;
    }
    *pOut = r;
    return GwWireResult::Ok;
}

/* Writes a node record of the layout: its size from the lengths, the fields and the variable part
   (names of their lengths and a terminator each; in 2.0 the serial number and its 0 byte, then the
   additional data). Returns the record size, 0 when it does not fit nCapacity or the words exceed
   the layout. */
inline RTS_UI32 GwEncodeNodeRecord(GW_NODE_LAYOUT l, const GW_NODE_RECORD &r, RTS_UI8 *p, RTS_UI32 nCapacity)
{
    const RTS_UI64 size = GwNodeRecordSizeOf(l, r);
    if (size > nCapacity || r.usAddressWords > GW_MAX_ADDRESS_WORDS || r.usParentWords > GW_MAX_ADDRESS_WORDS)
        return 0;
    const RTS_UI32 nFixed = GwNodeRecordFixedSize(l);
    memset(p, 0, nFixed);
    LePut32(p + offsetof(GW_NODE_RECORD_2_0, ulSize), static_cast<RTS_UI32>(size));
    LePut32(p + offsetof(GW_NODE_RECORD_2_0, ulFirstField), r.ulFirstField);
    LePut16(p + offsetof(GW_NODE_RECORD_2_0, usAddressWords), r.usAddressWords);
    gwwire::PutWords(p + offsetof(GW_NODE_RECORD_2_0, ausAddress), r.ausAddress, r.usAddressWords);
    LePut16(p + offsetof(GW_NODE_RECORD_2_0, usParentWords), r.usParentWords);
    gwwire::PutWords(p + offsetof(GW_NODE_RECORD_2_0, ausParent), r.ausParent, r.usParentWords);
    if (l == GW_NODE_LAYOUT_0_5) {
        LePut32(p + offsetof(GW_NODE_RECORD_0_5, ulTargetId), r.ulTargetId);
        LePut32(p + offsetof(GW_NODE_RECORD_0_5, ulNodeNameLength), r.ulNodeNameLength);
        LePut32(p + offsetof(GW_NODE_RECORD_0_5, ulDeviceNameLength), r.ulDeviceNameLength);
    } else {
        LePut32(p + offsetof(GW_NODE_RECORD_1_0, ulTargetType), r.ulTargetType);
        LePut32(p + offsetof(GW_NODE_RECORD_1_0, ulTargetId), r.ulTargetId);
        LePut32(p + offsetof(GW_NODE_RECORD_1_0, ulTargetVersion), r.ulTargetVersion);
        LePut32(p + offsetof(GW_NODE_RECORD_1_0, ulNodeNameLength), r.ulNodeNameLength);
        LePut32(p + offsetof(GW_NODE_RECORD_1_0, ulDeviceNameLength), r.ulDeviceNameLength);
        LePut32(p + offsetof(GW_NODE_RECORD_1_0, ulVendorNameLength), r.ulVendorNameLength);
    }
    if (l == GW_NODE_LAYOUT_2_0) {
        LePut32(p + offsetof(GW_NODE_RECORD_2_0, ulSerialNumberLength), r.ulSerialNumberLength);
        LePut32(p + offsetof(GW_NODE_RECORD_2_0, ulAdditionalDataLength), r.ulAdditionalDataLength);
        LePut32(p + offsetof(GW_NODE_RECORD_2_0, ulAttributes), r.ulAttributes);
        p[offsetof(GW_NODE_RECORD_2_0, byFlags)] = r.byFlags;
        LePut16(p + offsetof(GW_NODE_RECORD_2_0, usExtra), r.usExtra);
        LePut16(p + offsetof(GW_NODE_RECORD_2_0, usBlkDrvType), r.usBlkDrvType);
        LePut16(p + offsetof(GW_NODE_RECORD_2_0, usReplyVersion), r.usReplyVersion);
    }
    RTS_UI8 *q = p + nFixed;
    q += gwwire::PutName(q, r.pNodeName, r.ulNodeNameLength);
    q += gwwire::PutName(q, r.pDeviceName, r.ulDeviceNameLength);
    if (l != GW_NODE_LAYOUT_0_5)
        q += gwwire::PutName(q, r.pVendorName, r.ulVendorNameLength);
    if (l == GW_NODE_LAYOUT_2_0) {
        if (r.ulSerialNumberLength > 0)
            memcpy(q, r.pSerialNumber, r.ulSerialNumberLength);
        q[r.ulSerialNumberLength] = 0;
        q += r.ulSerialNumberLength + 1u;
        if (r.ulAdditionalDataLength > 0)
            memcpy(q, r.pAdditionalData, r.ulAdditionalDataLength);
    }
    return static_cast<RTS_UI32>(size);
}
#endif
