// Builders of the tag contents and request bodies of the controller and variable services, as the
// cloud server writes them, for the tests of this folder.
#pragma once

#include "CmpBinTagUtil.h"
#include "EdgeGatewayInternal.h"
#include "EdgeRequestTags.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cloudreq {

using Bytes = std::vector<RTS_UI8>;
using TagList = std::vector<std::pair<RTS_UI32, Bytes>>;

inline void Put(Bytes &b, const Bytes &more)
{
    for (RTS_UI8 c : more)
        b.push_back(c);
}
inline Bytes U16(RTS_UI16 v) { return {RTS_UI8(v), RTS_UI8(v >> 8)}; }
inline Bytes U32(RTS_UI32 v) { return {RTS_UI8(v), RTS_UI8(v >> 8), RTS_UI8(v >> 16), RTS_UI8(v >> 24)}; }
inline Bytes U64(RTS_UI64 v)
{
    Bytes b = U32(static_cast<RTS_UI32>(v));
    Put(b, U32(static_cast<RTS_UI32>(v >> 32)));
    return b;
}
/* A counted string with its terminating zero. */
inline Bytes Str(const std::string &s)
{
    Bytes b = U16(static_cast<RTS_UI16>(s.size() + 1));
    for (char c : s)
        b.push_back(static_cast<RTS_UI8>(c));
    b.push_back(0);
    return b;
}
inline Bytes WStr(const std::string &s)
{
    Bytes b = U16(static_cast<RTS_UI16>(s.size() + 1));
    for (char c : s)
        Put(b, U16(static_cast<RTS_UI8>(c)));
    Put(b, U16(0));
    return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        Put(b, p);
    return b;
}
inline Bytes PlcConfigTag(RTS_UI32 it, RTS_UI32 timeout, RTS_UI32 tries, RTS_UI32 wait, RTS_UI32 reconnect)
{
    return Cat({U32(it), U32(timeout), U32(tries), U32(wait), U32(reconnect)});
}
inline Bytes ParamStr(const std::string &name, const std::string &value) { return Cat({Str(name), U32(4), Str(value)}); }
inline Bytes ParamWStr(const std::string &name, const std::string &value) { return Cat({Str(name), U32(5), WStr(value)}); }
inline Bytes ParamU32(const std::string &name, RTS_UI32 type, RTS_UI32 value) { return Cat({Str(name), U32(type), U32(value)}); }

/* A body of top-level data tags, and its tags as the services read them (the body stays alive). */
struct Body {
    explicit Body(const TagList &tags) : buffer(16384)
    {
        BTAG_WRITER w;
        BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
        for (const auto &[id, content] : tags) {
            BTagWriterStartTag(&w, id, 4, 0);
            BTagWriterAppendBlob(&w, content.data(), static_cast<RTS_UI32>(content.size()));
            BTagWriterAppendFillBytes(&w, 0, 4);
            BTagWriterEndTag(&w, id);
        }
        RTS_UI8 *p = nullptr;
        BTagWriterFinish(&w, &p, &size);
    }
    RTS_RESULT Read(std::vector<EdgeTag> &tags)
    {
        BTAG_READER r;
        BTagReaderInit(&r, buffer.data(), size);
        return EdgeReadRequestTags(&r, tags);
    }
    Bytes buffer;
    RTS_UI32 size = 0;
};

} // namespace cloudreq
