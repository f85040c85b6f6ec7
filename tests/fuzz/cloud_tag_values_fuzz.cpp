// Fuzz target of what the edge gateway reads from the cloud server beyond the packet header: the
// tag values of the controller, variable and session requests as the gateway's own readers take
// them apart, and the WebSocket frame headers and close codes the client reads. The first byte
// picks the form: 0 a raw tag body, 1 tags given as [u8 id][u16 length][content] and written with
// the tag writer (so the fuzzer works on the values), 2 a WebSocket frame header or close body.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CmpBinTagUtil.h"
#include "EdgePlcRequests.h"
#include "EdgeRequestTags.h"
#include "EdgeSession.h"
#include "EdgeVarLists.h"
#include "wire/WebSocketFrame.h"

namespace {

/* Every reader of tag contents on every tag: the strings, blobs and identifiers read in place. */
void ReadEachContent(const std::vector<EdgeTag> &tags)
{
    for (const EdgeTag &t : tags) {
        GatewayConnection gwc;
        EdgeGatewayGetGatewayConfigFromData(&gwc, t.pContent, t.ulSize);
        if (gwc.pszDeviceName != nullptr && strlen(gwc.pszDeviceName) >= t.ulSize)
            abort();
        EdgeSessionIdentifier id;
        if (EdgeSessionParseIdentifier(&id, t.pContent, t.ulSize) == ERR_OK && id.ullLength + 4 > t.ulSize)
            abort();
        EdgeBlob blob;
        if (EdgeReadBlob(&blob, t.pContent, t.ulSize) == ERR_OK && blob.pData + blob.ulLength > t.pContent + t.ulSize)
            abort();
        RTS_UI8 *pCursor = t.pContent;
        RTS_UI32 ulLeft = t.ulSize;
        for (int i = 0; i < 8 && pCursor != nullptr && ulLeft != 0; ++i) {
            char *psz = nullptr;
            if (EdgeReadString(&psz, &pCursor, &ulLeft, i & 1) != ERR_OK)
                break;
        }
        EdgeTagCursor c(t);
        for (int i = 0; i < 64 && c.Left() != 0; ++i) {
            char *psz = nullptr;
            RTS_UI32 ulChars = 0;
            RTS_UI32 ul = 0;
            if (!c.String(&psz, (i & 1) != 0, &ulChars) && !c.U32(&ul))
                break;
        }
    }
}

void ParseRequests(const std::vector<EdgeTag> &tags)
{
    ReadEachContent(tags);
    EdgeAddPlcsRequest add;
    if (EdgeParseAddPlcs(tags, add) == ERR_OK)
        for (const EdgePlcSpec &s : add.plcs) {
            if (s.result != ERR_OK)
                break; /* the gateway adds no controller from here on */
            EdgePlcSpecOptions(s);
            for (const EdgePlcParam &p : s.params)
                p.Text();
        }
    for (bool bGroupFirst : {false, true}) {
        EdgeRefRequest ref;
        EdgeParseRefRequest(tags, bGroupFirst, ref);
    }
    for (bool bWrite : {false, true}) {
        EdgeVarRequest var;
        if (EdgeParseVarRequest(tags, bWrite, var) == ERR_OK)
            for (size_t i = 0; i < var.values.size(); ++i)
                EdgeValueLength(EDGE_TYPE_WSTRING, var.valueLengths[i], static_cast<const RTS_UI8 *>(var.values[i]));
    }
}

void ReadBody(RTS_UI8 *pBody, RTS_UI32 ulSize)
{
    BTAG_READER r;
    if (BTagReaderInit(&r, pBody, ulSize) != ERR_OK)
        return;
    std::vector<EdgeTag> tags;
    if (EdgeReadRequestTags(&r, tags) == ERR_OK)
        ParseRequests(tags);
}

/* [u8 id][u16 length][content]... written as a tag body by the tag writer. */
void WriteAndReadBody(const RTS_UI8 *p, size_t n)
{
    std::vector<RTS_UI8> body(2 * n + 1024);
    BTAG_WRITER w;
    BTagWriterInit(&w, body.data(), static_cast<RTS_UI32>(body.size()));
    size_t at = 0;
    while (at + 3 <= n) {
        const RTS_UI32 ulId = p[at] & 0x7Fu;
        size_t len = p[at + 1] | (static_cast<size_t>(p[at + 2]) << 8);
        at += 3;
        if (len > n - at)
            len = n - at;
        BTagWriterStartTag(&w, ulId, BTAG_ALIGN_4, 0);
        BTagWriterAppendBlob(&w, p + at, static_cast<RTS_UI32>(len));
        BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
        BTagWriterEndTag(&w, ulId);
        at += len;
    }
    RTS_UI8 *pStart = nullptr;
    RTS_UI32 ulSize = 0;
    if (BTagWriterFinish(&w, &pStart, &ulSize) != ERR_OK)
        return;
    /* an exact-size copy, so a read past the body is seen */
    std::vector<RTS_UI8> exact(pStart, pStart + ulSize);
    ReadBody(exact.data(), ulSize);
}

void WebSocket(const RTS_UI8 *p, RTS_UI32 n)
{
    WsFrameHeader h = {};
    const WsFrameResult r = WsServerFrameHeaderDecode(p, n, &h);
    if (r != WsFrameResult::Truncated) {
        if (h.ulHeaderLength > n || h.ulHeaderLength != WsFrameHeaderLength(p, n))
            abort();
        /* a header in its shortest form is written back byte for byte */
        RTS_UI8 out[WS_FRAME_HEADER_MAX];
        const RTS_UI32 ulOut = WsFrameHeaderEncode(out, sizeof(out), h.bFin, h.byOpcode, h.bMasked, h.ullPayloadLength);
        const bool bShortest = h.ulHeaderLength == ulOut;
        const RTS_UI8 byReserved = p[0] & 0x70u;
        if (bShortest && byReserved == 0 && memcmp(out, p, ulOut) != 0)
            abort();
    }
    RTS_UI16 usCode = 0;
    if (WsCloseCodeDecode(p, n, &usCode) == WsFrameResult::Ok && n >= WS_CLOSE_CODE_LEN) {
        RTS_UI8 ab[WS_CLOSE_CODE_LEN];
        WsCloseCodeEncode(ab, usCode);
        if (memcmp(ab, p, sizeof(ab)) != 0)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0x10000u)
        return 0;
    const RTS_UI8 form = data[0] % 3;
    const size_t n = size - 1;
    RTS_UI8 *p = static_cast<RTS_UI8 *>(malloc(n != 0 ? n : 1));
    memcpy(p, data + 1, n);
    if (form == 0)
        ReadBody(p, static_cast<RTS_UI32>(n));
    else if (form == 1)
        WriteAndReadBody(p, n);
    else
        WebSocket(p, static_cast<RTS_UI32>(n));
    free(p);
    return 0;
}
