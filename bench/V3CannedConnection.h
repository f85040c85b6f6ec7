// Canned V3 replies and the in-process connection of the V3 benchmarks: each request is answered
// from the replies given for its service id, in turn.
#pragma once

#include "PLCComBase3.h"

#include <stddef.h>
#include <string.h>

#include <functional>
#include <map>
#include <vector>

namespace bench_v3 {

using Bytes = std::vector<RTS_UI8>;

/* A reply of the given group and service whose tags the step writes (at most ulCapacity bytes). */
Bytes Reply(RTS_UI16 usGroup, RTS_UI16 usService, const std::function<void(BTAG_WRITER *)> &tags, size_t ulCapacity = 0x4000)
{
    Bytes b(ulCapacity);
    BTAG_WRITER w;
    BTagWriterInit2(&w, b.data(), static_cast<RTS_UI32>(b.size() - SERVICE_HEADER_SIZE), 0);
    BTagWriterStartService(&w, 0, PLCCOM3_PROTOCOL_ID, usGroup | SERVICE_GROUP_REPLY_BIT, usService);
    tags(&w);
    RTS_UI32 n = 0;
    BTagWriterFinishService(&w, nullptr, &n);
    BTagWriterFinish(&w, nullptr, nullptr);
    b.resize(n);
    return b;
}

void Tag(BTAG_WRITER *w, RTS_UI32 id, const Bytes &content)
{
    BTagWriterStartTag(w, id, 4, 0);
    BTagWriterAppendBlob(w, content.data(), static_cast<RTS_UI32>(content.size()));
    BTagWriterAppendFillBytes(w, 0, 4);
    BTagWriterEndTag(w, id);
}

Bytes U32(RTS_UI32 v)
{
    Bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

Bytes Name(const char *psz)
{
    Bytes b = U32(static_cast<RTS_UI32>(2 * strlen(psz)));
    for (const char *p = psz; *p != '\0'; p++) {
        b.push_back(static_cast<RTS_UI8>(*p));
        b.push_back(0);
    }
    return b;
}

/* The configuration of a canned connection: a 64 KiB buffer, everything else zero. */
inline const PlcConfig kCannedConfig = [] {
    PlcConfig c{};
    c.ulBufferSize = 0x10000;
    return c;
}();

/* The transport answers each request from the canned replies of its service id, in turn. */
class CannedConnection : public CPLCComBase3 {
public:
    CannedConnection(const PlcConfig *c, std::map<RTS_UI16, std::vector<Bytes>> replies, const PlcDeviceDesc *pDevice = nullptr)
        : CPLCComBase3(c, pDevice, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), replies_(std::move(replies))
    {
        m_pbyRequest = new RTS_UI8[m_ulBufferSize];
        SetCredentials("operator", 9, "bench-password", 15);
    }
    long SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32) override
    {
        lastRequest = ulRequestSize;
        RTS_UI16 usService = 0;
        memcpy(&usService, pbyRequest + offsetof(SERVICE_HEADER, usServiceId), 2);
        std::vector<Bytes> &list = replies_[usService];
        if (list.empty())
            return PLCCOM_FAILED;
        Bytes &r = list[next_[usService]++ % list.size()];
        pReply->pbyData = r.data();
        pReply->ulLength = static_cast<RTS_UI32>(r.size());
        return 0;
    }
    long Identify() { return IdentifyDevice(); }
    void Method(RTS_UI32 m) { m_session.SetAuthType(m); }
    const RTS_UI8 *Request() const { return m_pbyRequest; }
    RTS_UI32 lastRequest = 0;

private:
    std::map<RTS_UI16, std::vector<Bytes>> replies_;
    std::map<RTS_UI16, size_t> next_;
};

} // namespace bench_v3
