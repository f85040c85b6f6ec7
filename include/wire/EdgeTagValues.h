// EdgeTagValues: the values inside the tags of a cloud packet body - little-endian numbers,
// references, the controller configuration, length-prefixed blobs, counted strings and the head of
// a variable's value - with a size-checked decoder and encoder for each, and a cursor over a tag's
// content that reads them one after the other.
#pragma once

#include "RtsTypes.h"
#include "wire/LittleEndian.h"

#ifdef __cplusplus
#include <cstddef>
#endif

#define EDGE_VALUE_U16_LEN 2u
#define EDGE_VALUE_U32_LEN 4u
#define EDGE_VALUE_U64_LEN 8u          /* references and times */
#define EDGE_VALUE_BLOB_HEAD_LEN 4u    /* u32 byte count before the bytes */
#define EDGE_VALUE_STRING_HEAD_LEN 2u  /* u16 character count (with the zero) before the characters */
/* The least bytes one entry of a list takes: a variable (u32 type, u32 size, a name of at least its
   zero) and a written value (u32 length, at least one byte). A count above content / least is
   wrong before any entry is read. */
#define EDGE_VALUE_VAR_ENTRY_MIN_LEN 11u
#define EDGE_VALUE_WRITE_VALUE_MIN_LEN 5u

/* The controller configuration of an add request: five u32. */
#pragma pack(push, 1)
typedef struct tagEdgePlcConfigValue {
    RTS_UI32 ulInterface;
    RTS_UI32 ulTimeout;
    RTS_UI32 ulNumTries;
    RTS_UI32 ulWaitTime;
    RTS_UI32 ulReconnectTime;
} EdgePlcConfigValue;

/* What stands before each value of a value list: time stamp, valid flag and the value's length. */
typedef struct tagEdgeVarValueHead {
    RTS_UI32 ulTimeStamp;
    RTS_UI8 byValid;
    RTS_UI32 ulLength;
} EdgeVarValueHead;
#pragma pack(pop)

#define EDGE_VALUE_PLC_CONFIG_LEN 20u
#define EDGE_VALUE_VAR_HEAD_LEN 9u

#ifdef __cplusplus
static_assert(sizeof(EdgePlcConfigValue) == EDGE_VALUE_PLC_CONFIG_LEN);
static_assert(offsetof(EdgePlcConfigValue, ulTimeout) == 4);
static_assert(offsetof(EdgePlcConfigValue, ulNumTries) == 8);
static_assert(offsetof(EdgePlcConfigValue, ulWaitTime) == 12);
static_assert(offsetof(EdgePlcConfigValue, ulReconnectTime) == 16);
static_assert(sizeof(EdgeVarValueHead) == EDGE_VALUE_VAR_HEAD_LEN);
static_assert(offsetof(EdgeVarValueHead, byValid) == 4);
static_assert(offsetof(EdgeVarValueHead, ulLength) == 5);

/* Ways the bytes of a tag value can be wrong. */
enum class EdgeTagValueResult : RTS_UI8 {
    Ok,
    TooShort,          /* fewer bytes than the value's fixed part */
    LengthPastContent, /* a byte or character count reaches past the content */
    Unterminated,      /* a counted string whose last character is not the zero */
    NoRoom,            /* an encoder's buffer is smaller than the value */
};

inline const char *EdgeTagValueResultName(EdgeTagValueResult r)
{
    switch (r) {
    case EdgeTagValueResult::Ok: return "ok";
    case EdgeTagValueResult::TooShort: return "too short";
    case EdgeTagValueResult::LengthPastContent: return "length past the content";
    case EdgeTagValueResult::Unterminated: return "string unterminated";
    case EdgeTagValueResult::NoRoom: return "no room";
    }
    return "?";
}

/* ---- numbers at the start of a content ---- */

inline EdgeTagValueResult EdgeTagValueDecodeU16(const RTS_UI8 *p, RTS_UI32 n, RTS_UI16 *pValue)
{
    if (p == nullptr || pValue == nullptr || n < EDGE_VALUE_U16_LEN)
        return EdgeTagValueResult::TooShort;
    *pValue = LeGet16(p);
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgeTagValueDecodeU32(const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pValue)
{
    if (p == nullptr || pValue == nullptr || n < EDGE_VALUE_U32_LEN)
        return EdgeTagValueResult::TooShort;
    *pValue = LeGet32(p);
    return EdgeTagValueResult::Ok;
}

/* A u64: a reference or a time, low word first. */
inline EdgeTagValueResult EdgeTagValueDecodeU64(const RTS_UI8 *p, RTS_UI32 n, RTS_UI64 *pValue)
{
    if (p == nullptr || pValue == nullptr || n < EDGE_VALUE_U64_LEN)
        return EdgeTagValueResult::TooShort;
    *pValue = LeGet32(p) | (static_cast<RTS_UI64>(LeGet32(p + EDGE_VALUE_U32_LEN)) << 32);
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgeTagValueEncodeU16(RTS_UI8 *p, RTS_UI32 ulRoom, RTS_UI16 v)
{
    if (p == nullptr || ulRoom < EDGE_VALUE_U16_LEN)
        return EdgeTagValueResult::NoRoom;
    LePut16(p, v);
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgeTagValueEncodeU32(RTS_UI8 *p, RTS_UI32 ulRoom, RTS_UI32 v)
{
    if (p == nullptr || ulRoom < EDGE_VALUE_U32_LEN)
        return EdgeTagValueResult::NoRoom;
    LePut32(p, v);
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgeTagValueEncodeU64(RTS_UI8 *p, RTS_UI32 ulRoom, RTS_UI64 v)
{
    if (p == nullptr || ulRoom < EDGE_VALUE_U64_LEN)
        return EdgeTagValueResult::NoRoom;
    LePut32(p, static_cast<RTS_UI32>(v));
    LePut32(p + EDGE_VALUE_U32_LEN, static_cast<RTS_UI32>(v >> 32));
    return EdgeTagValueResult::Ok;
}

/* ---- records ---- */

/* The controller configuration from the first 20 bytes of its content (more may follow). */
inline EdgeTagValueResult EdgePlcConfigValueDecode(const RTS_UI8 *p, RTS_UI32 n, EdgePlcConfigValue *pOut)
{
    if (p == nullptr || pOut == nullptr || n < EDGE_VALUE_PLC_CONFIG_LEN)
        return EdgeTagValueResult::TooShort;
    pOut->ulInterface = LeGet32(p + offsetof(EdgePlcConfigValue, ulInterface));
    pOut->ulTimeout = LeGet32(p + offsetof(EdgePlcConfigValue, ulTimeout));
    pOut->ulNumTries = LeGet32(p + offsetof(EdgePlcConfigValue, ulNumTries));
    pOut->ulWaitTime = LeGet32(p + offsetof(EdgePlcConfigValue, ulWaitTime));
    pOut->ulReconnectTime = LeGet32(p + offsetof(EdgePlcConfigValue, ulReconnectTime));
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgePlcConfigValueEncode(const EdgePlcConfigValue &v, RTS_UI8 *p, RTS_UI32 ulRoom)
{
    if (p == nullptr || ulRoom < EDGE_VALUE_PLC_CONFIG_LEN)
        return EdgeTagValueResult::NoRoom;
    LePut32(p + offsetof(EdgePlcConfigValue, ulInterface), v.ulInterface);
    LePut32(p + offsetof(EdgePlcConfigValue, ulTimeout), v.ulTimeout);
    LePut32(p + offsetof(EdgePlcConfigValue, ulNumTries), v.ulNumTries);
    LePut32(p + offsetof(EdgePlcConfigValue, ulWaitTime), v.ulWaitTime);
    LePut32(p + offsetof(EdgePlcConfigValue, ulReconnectTime), v.ulReconnectTime);
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgeVarValueHeadDecode(const RTS_UI8 *p, RTS_UI32 n, EdgeVarValueHead *pOut)
{
    if (p == nullptr || pOut == nullptr || n < EDGE_VALUE_VAR_HEAD_LEN)
        return EdgeTagValueResult::TooShort;
    pOut->ulTimeStamp = LeGet32(p + offsetof(EdgeVarValueHead, ulTimeStamp));
    pOut->byValid = p[offsetof(EdgeVarValueHead, byValid)];
    pOut->ulLength = LeGet32(p + offsetof(EdgeVarValueHead, ulLength));
    return EdgeTagValueResult::Ok;
}

inline EdgeTagValueResult EdgeVarValueHeadEncode(const EdgeVarValueHead &h, RTS_UI8 *p, RTS_UI32 ulRoom)
{
    if (p == nullptr || ulRoom < EDGE_VALUE_VAR_HEAD_LEN)
        return EdgeTagValueResult::NoRoom;
    LePut32(p + offsetof(EdgeVarValueHead, ulTimeStamp), h.ulTimeStamp);
    p[offsetof(EdgeVarValueHead, byValid)] = h.byValid;
    LePut32(p + offsetof(EdgeVarValueHead, ulLength), h.ulLength);
    return EdgeTagValueResult::Ok;
}

/* A blob: u32 byte count, then the bytes. The bytes stay in place. */
inline EdgeTagValueResult EdgeBlobValueDecode(const RTS_UI8 *p, RTS_UI32 n, const RTS_UI8 **ppBytes, RTS_UI32 *pulLength)
{
    RTS_UI32 ulLen = 0;
    if (ppBytes == nullptr || pulLength == nullptr || EdgeTagValueDecodeU32(p, n, &ulLen) != EdgeTagValueResult::Ok)
        return EdgeTagValueResult::TooShort;
    if (ulLen > n - EDGE_VALUE_BLOB_HEAD_LEN)
        return EdgeTagValueResult::LengthPastContent;
    *ppBytes = p + EDGE_VALUE_BLOB_HEAD_LEN;
    *pulLength = ulLen;
    return EdgeTagValueResult::Ok;
}

/* The characters of a wide (UTF-16) string in place, ulChars of them, as host characters. */
inline EdgeTagValueResult EdgeWideCharsDecode(const RTS_UI8 *p, RTS_UI32 ulBytes, RTS_UI32 ulChars, RTS_WCHAR *pOut, RTS_UI32 ulOutChars)
{
    if (static_cast<RTS_UI64>(ulChars) * 2 > ulBytes || (ulChars != 0 && p == nullptr))
        return EdgeTagValueResult::LengthPastContent;
    if (ulChars > ulOutChars || (ulChars != 0 && pOut == nullptr))
        return EdgeTagValueResult::NoRoom;
    for (RTS_UI32 i = 0; i < ulChars; ++i)
        pOut[i] = static_cast<RTS_WCHAR>(LeGet16(p + static_cast<size_t>(i) * 2));
    return EdgeTagValueResult::Ok;
}

/* ---- a cursor over one tag's content ---- */

/* Sequential reads from one tag's content; every read checks the bytes left first, and a read that
   fails leaves the cursor where it was and names the fault. */
class EdgeTagValueCursor {
public:
    EdgeTagValueCursor(RTS_UI8 *pContent, RTS_UI32 ulSize) : m_p(pContent), m_ulLeft(pContent != nullptr ? ulSize : 0) {}

    /* n bytes in place. */
    bool Bytes(RTS_UI8 **ppBytes, RTS_UI32 n)
    {
        if (n > m_ulLeft)
            return Fail(EdgeTagValueResult::LengthPastContent);
        *ppBytes = m_p;
        m_p += n;
        m_ulLeft -= n;
        return true;
    }
    bool U16(RTS_UI16 *pValue) { return Take(EdgeTagValueDecodeU16(m_p, m_ulLeft, pValue), EDGE_VALUE_U16_LEN); }
    bool U32(RTS_UI32 *pValue) { return Take(EdgeTagValueDecodeU32(m_p, m_ulLeft, pValue), EDGE_VALUE_U32_LEN); }
    bool U64(RTS_UI64 *pValue) { return Take(EdgeTagValueDecodeU64(m_p, m_ulLeft, pValue), EDGE_VALUE_U64_LEN); }
    /* A counted string (u16 count including the terminating zero, then the characters; one byte
       each, or two for wide). A count of 0 gives null. The last character must be the zero, so the
       text can be used in place. pulChars, when given, receives the count. */
    bool String(char **ppsz, bool bWide = false, RTS_UI32 *pulChars = nullptr)
    {
        RTS_UI16 usCount = 0;
        if (EdgeTagValueDecodeU16(m_p, m_ulLeft, &usCount) != EdgeTagValueResult::Ok)
            return Fail(EdgeTagValueResult::TooShort);
        const RTS_UI32 ulUnit = bWide ? 2u : 1u;
        const RTS_UI32 ulBytes = static_cast<RTS_UI32>(usCount) * ulUnit;
        if (ulBytes > m_ulLeft - EDGE_VALUE_STRING_HEAD_LEN)
            return Fail(EdgeTagValueResult::LengthPastContent);
        RTS_UI8 *pChars = m_p + EDGE_VALUE_STRING_HEAD_LEN;
        if (usCount != 0) {
            const RTS_UI8 *pLast = pChars + ulBytes - ulUnit;
            if (pLast[0] != 0 || (bWide && pLast[1] != 0))
                return Fail(EdgeTagValueResult::Unterminated);
        }
        *ppsz = usCount != 0 ? reinterpret_cast<char *>(pChars) : nullptr;
        if (pulChars != nullptr)
            *pulChars = usCount;
        m_p = pChars + ulBytes;
        m_ulLeft -= EDGE_VALUE_STRING_HEAD_LEN + ulBytes;
        return true;
    }
    RTS_UI32 Left() const { return m_ulLeft; }
    /* Why the last failed read failed (Ok while none has). */
    EdgeTagValueResult Fault() const { return m_fault; }

private:
    bool Fail(EdgeTagValueResult r)
    {
        m_fault = r;
        return false;
    }
    bool Take(EdgeTagValueResult r, RTS_UI32 n)
    {
        if (r != EdgeTagValueResult::Ok)
            return Fail(r);
        m_p += n;
        m_ulLeft -= n;
        return true;
    }

    RTS_UI8 *m_p;
    RTS_UI32 m_ulLeft;
    EdgeTagValueResult m_fault = EdgeTagValueResult::Ok;
};
#endif
