// Tag ids of the device services (service group 1): the tags of their request and reply bodies, and
// the size-checked readers of the identify reply's target record, texts, serial number and addresses.
#pragma once

#include "RtsTypes.h"

/* Results */
#define DEV_TAG_RESULT 1u              /* u16 result; also the identity in the identify reply */
#define DEV_TAG_LOGOUT_RESULT 0u       /* u16 0 of the logout reply */
/* Identify reply */
#define DEV_TAG_IDENT_TARGET 1u        /* u32 type, id and version (also the identity a request expects) */
#define DEV_TAG_IDENT_DEVICE_NAME 2u
#define DEV_TAG_IDENT_VENDOR_NAME 3u
#define DEV_TAG_IDENT_NODE_NAME 4u
#define DEV_TAG_IDENT_CHECK 5u         /* u16 result of the identity check */
#define DEV_TAG_IDENT_RUNTIME_VERSION 6u
#define DEV_TAG_IDENT_COMM_FLAGS 7u
#define DEV_TAG_IDENT_CHANNELS 8u
#define DEV_TAG_IDENT_SERIAL 9u
#define DEV_TAG_IDENT_ADDRESSES 10u
/* Login reply */
#define DEV_TAG_LOGIN_REPLY 0xFF82u
#define DEV_TAG_LOGIN_REPLY_LEGACY 0x82u
#define DEV_TAG_LOGIN_RESULT 0x20u
#define DEV_TAG_SESSION_ID 0x21u
#define DEV_TAG_FEATURE_BITS 0x24u
#define DEV_TAG_PASSWORD_POLICY 0x2Au
/* Reset origin */
#define DEV_TAG_RESET_OPTIONS 0x31u
#define DEV_TAG_RESET_FORCED_OPTIONS 0x32u /* also the first set of the option query */
#define DEV_TAG_RESET_ERROR 0x33u
#define DEV_TAG_RESET_SECOND_SET 0x34u
#define DEV_TAG_RESET_OPTION_LIST 0x84u
#define DEV_TAG_RESET_OPTION_COUNT 0x35u
#define DEV_TAG_RESET_OPTION_NAME 0x36u
/* Echo */
#define DEV_TAG_ECHO_LENGTH 0x51u
#define DEV_TAG_ECHO_REPLY_LENGTH 0x52u
#define DEV_TAG_ECHO_DATA 0x53u
/* Operating mode, name, session service */
#define DEV_TAG_OPERATING_MODE 0x54u
#define DEV_TAG_NODE_NAME 0x58u
#define DEV_TAG_AUTH_TYPE 0x46u
#define DEV_TAG_SESSION_TIMEOUT 0x47u
#define DEV_TAG_CLIENT 0x83u              /* complex: the client description */
#define DEV_TAG_CLIENT_TYPE 0x40u
#define DEV_TAG_CLIENT_NAME 0x41u         /* 0x41..0x45: name, vendor, host, version, tool version */
#define DEV_TAG_CLIENT_VENDOR 0x42u
#define DEV_TAG_CLIENT_HOST 0x43u
#define DEV_TAG_CLIENT_VERSION 0x44u
#define DEV_TAG_CLIENT_TOOL_VERSION 0x45u

#ifdef __cplusplus
#include "TagContent.h"

/* The identify reply's target (DEV_TAG_IDENT_TARGET): u32 type, id and version. */
#define DEV_IDENT_TARGET_SIZE 12u
typedef struct tagDEV_IDENT_TARGET {
    RTS_UI32 ulType;
    RTS_UI32 ulId;
    RTS_UI32 ulVersion; /* bytes a.b.c.d from the highest */
} DEV_IDENT_TARGET;

typedef enum {
    DEV_IDENT_TARGET_COMPLETE = 0, /* all three values */
    DEV_IDENT_TARGET_SHORT = 1     /* fewer than 12 bytes: the values present, the others 0 */
} DevIdentTargetResult;

inline DevIdentTargetResult DevIdentTargetDecode(const RTS_UI8 *pContent, RTS_UI32 ulSize, bool bSwap, DEV_IDENT_TARGET *pOut)
{
    pOut->ulType = TagContentU32(pContent, ulSize, 0, bSwap);
    pOut->ulId = TagContentU32(pContent, ulSize, 4, bSwap);
    pOut->ulVersion = TagContentU32(pContent, ulSize, 8, bSwap);
    return ulSize >= DEV_IDENT_TARGET_SIZE ? DEV_IDENT_TARGET_COMPLETE : DEV_IDENT_TARGET_SHORT;
}

/* A text of the identify reply (device, vendor and node name): u32 byte length in the controller's
   byte order, then the UTF-16 units, little-endian whatever that order. */
#define DEV_IDENT_TEXT_HEAD 4u

typedef enum {
    DEV_IDENT_TEXT_OK = 0,
    DEV_IDENT_TEXT_NO_LENGTH = 1,    /* fewer than 4 bytes */
    DEV_IDENT_TEXT_BEYOND_TAG = 2    /* the length reaches past the tag's content */
} DevIdentTextResult;

/* The number of whole units of the text. */
inline DevIdentTextResult DevIdentTextUnits(const RTS_UI8 *pContent, RTS_UI32 ulSize, bool bSwap, RTS_UI32 *pnUnits)
{
    *pnUnits = 0;
    if (pContent == nullptr || ulSize < DEV_IDENT_TEXT_HEAD)
        return DEV_IDENT_TEXT_NO_LENGTH;
    const RTS_UI32 ulLength = TagContentU32(pContent, ulSize, 0, bSwap);
    if (ulLength > ulSize - DEV_IDENT_TEXT_HEAD)
        return DEV_IDENT_TEXT_BEYOND_TAG;
    *pnUnits = ulLength / 2;
    return DEV_IDENT_TEXT_OK;
}

/* Unit i of a text whose DevIdentTextUnits answered more than i units. */
inline RTS_UI16 DevIdentTextUnit(const RTS_UI8 *pContent, RTS_UI32 i)
{
    const RTS_UI8 *u = pContent + DEV_IDENT_TEXT_HEAD + 2 * i;
    return static_cast<RTS_UI16>(u[0] | (u[1] << 8));
}

/* The identify reply's serial number (DEV_TAG_IDENT_SERIAL): u16 length in the controller's byte
   order, then the bytes. A big-endian controller that writes the length 0 means all bytes after it. */
#define DEV_IDENT_SERIAL_HEAD 2u

typedef enum {
    DEV_IDENT_SERIAL_OK = 0,
    DEV_IDENT_SERIAL_BAD_SIZE = 1, /* content under 3 bytes or over 0xFFFE */
    DEV_IDENT_SERIAL_BAD_LENGTH = 2 /* length 0, or beyond the content */
} DevIdentSerialResult;

/* The serial number's bytes start at pContent + DEV_IDENT_SERIAL_HEAD; *pnLength of them. */
inline DevIdentSerialResult DevIdentSerialDecode(const RTS_UI8 *pContent, RTS_UI32 ulSize, bool bSwap, bool bBigEndianSender,
                                                 RTS_UI32 *pnLength)
{
    *pnLength = 0;
    if (pContent == nullptr || ulSize < DEV_IDENT_SERIAL_HEAD + 1 || ulSize > 0xFFFE)
        return DEV_IDENT_SERIAL_BAD_SIZE;
    RTS_UI32 n = TagContentU16(pContent, ulSize, 0, bSwap);
    if (n == 0 && bBigEndianSender)
        n = ulSize - DEV_IDENT_SERIAL_HEAD;
    if (n == 0 || n > ulSize - DEV_IDENT_SERIAL_HEAD)
        return DEV_IDENT_SERIAL_BAD_LENGTH;
    *pnLength = n;
    return DEV_IDENT_SERIAL_OK;
}

/* The identify reply's addresses (DEV_TAG_IDENT_ADDRESSES): u16 count, then per address u32 IPv4
   address and u32 subnet mask, in the controller's byte order. */
#define DEV_IDENT_ADDRESS_HEAD 2u
#define DEV_IDENT_ADDRESS_ENTRY 8u

typedef struct tagDEV_IDENT_ADDRESS {
    RTS_UI32 ulAddress;
    RTS_UI32 ulSubnetMask;
} DEV_IDENT_ADDRESS;

typedef enum {
    DEV_IDENT_ADDRESSES_OK = 0,
    DEV_IDENT_ADDRESSES_NONE = 1,    /* no count, or the count 0 */
    DEV_IDENT_ADDRESSES_BEYOND_TAG = 2 /* more entries counted than the content holds */
} DevIdentAddressesResult;

inline DevIdentAddressesResult DevIdentAddressCount(const RTS_UI8 *pContent, RTS_UI32 ulSize, bool bSwap, RTS_UI32 *pnCount)
{
    *pnCount = 0;
    const RTS_UI32 n = TagContentU16(pContent, ulSize, 0, bSwap);
    if (ulSize < DEV_IDENT_ADDRESS_HEAD || n == 0)
        return DEV_IDENT_ADDRESSES_NONE;
    if ((ulSize - DEV_IDENT_ADDRESS_HEAD) / DEV_IDENT_ADDRESS_ENTRY < n)
        return DEV_IDENT_ADDRESSES_BEYOND_TAG;
    *pnCount = n;
    return DEV_IDENT_ADDRESSES_OK;
}

/* Entry i of the addresses; an entry beyond the content reads as 0. */
inline DEV_IDENT_ADDRESS DevIdentAddress(const RTS_UI8 *pContent, RTS_UI32 ulSize, RTS_UI32 i, bool bSwap)
{
    DEV_IDENT_ADDRESS a = {0, 0};
    if (i >= (0xFFFFFFFFu - DEV_IDENT_ADDRESS_HEAD) / DEV_IDENT_ADDRESS_ENTRY)
        return a;
    const RTS_UI32 at = DEV_IDENT_ADDRESS_HEAD + DEV_IDENT_ADDRESS_ENTRY * i;
    a.ulAddress = TagContentU32(pContent, ulSize, at, bSwap);
    a.ulSubnetMask = TagContentU32(pContent, ulSize, at + 4, bSwap);
    return a;
}
#endif
