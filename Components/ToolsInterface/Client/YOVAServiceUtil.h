// Helpers of the legacy service functions: request sending, the reply protocol of the result
// functions and fields in the target's byte order.
#pragma once

#include "YOVAClientApi.h"
#include "wire/LegacyServiceReplies.h"

#include <string.h>

#include <vector>

namespace yovasvc {

inline bool BigEndian(RTS_UI64 flags)
{
    return (flags & YOVA_FLAG_BIG_ENDIAN) != 0;
}

/* The reply of a channel as the result functions read it. */
struct Reply {
    RTS_I64 result = 0; /* 0, or the negative result of the reply protocol */
    bool bBigEndian = false;
    std::vector<RTS_UI8> data;
};

/* Checks the channel, runs the reply protocol and reads at most maxBytes of the reply (all of it
   for 0); the reply is removed when bRemove is set. */
Reply ReadReply(RTS_I64 channel, RTS_UI64 maxBytes, bool bRemove);
/* Sends a built request; -302 when it could not be built. */
RTS_I64 Send(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const std::vector<RTS_UI8> &request);
/* Length of the name field of a name of n characters: the name, its NUL and a zero byte to make
   it even. */
inline RTS_UI16 NameField(size_t n)
{
    return static_cast<RTS_UI16>(LegacyPaddedLength(n));
}

} // namespace yovasvc
