// Tag ids of the device services (service group 1): the tags of their request and reply bodies,
// and the codec of the target identity their identify request and reply carry.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
#endif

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
#define DEV_TAG_CLIENT_TOOL_VERSION 0x45u

/* Content of DEV_TAG_IDENT_TARGET: three u32 in the byte order of the service header, which the
   device services answer in (the host's). */
#define DEV_IDENT_TARGET_LEN 12u

#pragma pack(push, 1)
typedef struct tagDevIdentTarget {
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
} DevIdentTarget;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DevIdentTarget) == DEV_IDENT_TARGET_LEN);
static_assert(offsetof(DevIdentTarget, ulTargetId) == 4);
static_assert(offsetof(DevIdentTarget, ulTargetVersion) == 8);

/* Ways the content of a device tag can be wrong. */
enum class DevTagResult : RTS_UI8 {
    Ok,
    WrongSize, /* the content is not the size of the value */
};

inline const char *DevTagResultName(DevTagResult r) { return r == DevTagResult::Ok ? "ok" : "wrong size"; }

/* Reads the target identity of a DEV_TAG_IDENT_TARGET content of exactly 12 bytes. */
inline DevTagResult DevIdentTargetDecode(const RTS_UI8 *p, RTS_UI32 n, DevIdentTarget *pOut)
{
    if (p == nullptr || pOut == nullptr || n != DEV_IDENT_TARGET_LEN)
        return DevTagResult::WrongSize;
    memcpy(&pOut->ulTargetType, p + offsetof(DevIdentTarget, ulTargetType), sizeof(pOut->ulTargetType));
    memcpy(&pOut->ulTargetId, p + offsetof(DevIdentTarget, ulTargetId), sizeof(pOut->ulTargetId));
    memcpy(&pOut->ulTargetVersion, p + offsetof(DevIdentTarget, ulTargetVersion), sizeof(pOut->ulTargetVersion));
    return DevTagResult::Ok;
}

/* Writes the target identity as the 12 content bytes of DEV_TAG_IDENT_TARGET. */
inline void DevIdentTargetEncode(const DevIdentTarget &t, RTS_UI8 (&ab)[DEV_IDENT_TARGET_LEN])
{
    memcpy(ab + offsetof(DevIdentTarget, ulTargetType), &t.ulTargetType, sizeof(t.ulTargetType));
    memcpy(ab + offsetof(DevIdentTarget, ulTargetId), &t.ulTargetId, sizeof(t.ulTargetId));
    memcpy(ab + offsetof(DevIdentTarget, ulTargetVersion), &t.ulTargetVersion, sizeof(t.ulTargetVersion));
}
#endif
