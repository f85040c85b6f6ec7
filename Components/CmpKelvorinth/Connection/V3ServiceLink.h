// The link the parts of the V3 connection reach the controller through: one service exchange, the
// walk over its reply, the controller's byte order and the connection's log, with the tag writers
// and readers every part uses.
#pragma once

#include "RtsTypes.h"
#include "CmpBinTagUtil.h"
#include "LogClasses.h"

#include <stdarg.h>

#include <functional>

/* Numbers the parts share: the service groups of the device and of applications, the parent of a
   reply's top-level tags, the error tag of a reply, and the class of error log lines. */
namespace v3svc {
inline constexpr RTS_UI16 kGroupDevice = 1;
inline constexpr RTS_UI16 kGroupApp = 2;
inline constexpr RTS_UI32 kTop = 0xFFFFFFFFu;
inline constexpr RTS_UI32 kTagError = 0xFF7Fu;
inline constexpr RTS_UI32 kLogErr = LOG_COM | LOG_ERROR;
} // namespace v3svc

/* One tag of a reply as the walk hands it over: the enclosing nested tag (0xFFFFFFFF at the top
   level), the tag id, and its content (none for a nested tag, which is announced before its
   children). */
struct ReplyTag3 {
    RTS_UI32 ulParent;
    RTS_UI32 ulTag;
    const RTS_UI8 *pData;
    RTS_UI32 ulSize;
    bool bNested;
};

class V3ServiceLink {
public:
    using TagWriter = std::function<RTS_RESULT(BTAG_WRITER *)>;
    using TagVisitor = std::function<void(const ReplyTag3 &)>;

    /* Builds and sends the request of the group and service with the tags the writer adds and
       checks the reply header: 0, or the connection's failure. */
    virtual long Exchange(RTS_UI16 usGroup, RTS_UI16 usService, const TagWriter &writeTags) = 0;
    /* Walks the tags of the last reply in order, nested tags before their children. */
    virtual void Walk(const TagVisitor &visit) = 0;
    /* Whether the controller's byte order is not this host's. */
    virtual bool Swapped() const = 0;
    /* The length of the last reply. */
    virtual RTS_UI32 ReplyLength() const = 0;
    virtual void LogV(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, va_list args) = 0;

    void Log(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, ...) __attribute__((format(printf, 4, 5)));
    /* The exit line of an operation with its online result and lResult; returns the online result. */
    long ExitLine(const char *pszOperation, long lOnline, RTS_I32 iResult);

    /* A value in the controller's byte order (and back). */
    RTS_UI32 Order32(RTS_UI32 v) const { return Swapped() ? __builtin_bswap32(v) : v; }
    /* The integer at an offset of a tag's content, 0 when the content is too short. */
    RTS_UI16 ReadU16(const ReplyTag3 &t, RTS_UI32 ulOffset = 0) const;
    RTS_UI32 ReadU32(const ReplyTag3 &t, RTS_UI32 ulOffset = 0) const;
    /* A data tag of a u32 in the controller's byte order. */
    RTS_RESULT PutU32(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 v) const;
    /* Raw bytes padded to 4, and a string with its NUL and zero fill. */
    static RTS_RESULT PutBytes(BTAG_WRITER *w, RTS_UI32 ulTag, const void *p, RTS_UI32 n, RTS_UI32 ulAlignment);
    static RTS_RESULT PutString(BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz, RTS_UI32 ulAlignment);

protected:
    V3ServiceLink() = default;
    ~V3ServiceLink() = default;
    V3ServiceLink(const V3ServiceLink &) = delete;
    V3ServiceLink &operator=(const V3ServiceLink &) = delete;
};
