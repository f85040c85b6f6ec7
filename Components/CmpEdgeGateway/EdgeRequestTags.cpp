// Top-level tags of a controller or variable request, the fixed content sizes of the tags and the
// bounded cursor over a tag's content.
#include "EdgeRequestTags.h"
#include "EdgeGatewayInternal.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>

namespace {

struct FixedSize {
    RTS_UI16 usGroup;
    RTS_UI32 ulTag;
    RTS_UI32 ulSize;
};

/* Fixed content of the request tags: references 8 bytes, the controller configuration five u32,
   counts, rates, flags and lengths one u32. */
constexpr FixedSize kFixedSizes[] = {
    {EDGE_SG_PLC_MANAGEMENT, 3, 8},  {EDGE_SG_PLC_MANAGEMENT, 4, 8}, {EDGE_SG_PLC_MANAGEMENT, 5, 20},
    {EDGE_SG_PLC_MANAGEMENT, 8, 4},  {EDGE_SG_PLC_MANAGEMENT, 9, 4}, {EDGE_SG_PLC_MANAGEMENT, 24, 10},
    {EDGE_SG_VAR_ACCESS, 4, 8},      {EDGE_SG_VAR_ACCESS, 64, 8},    {EDGE_SG_VAR_ACCESS, 65, 4},
    {EDGE_SG_VAR_ACCESS, 66, 4},     {EDGE_SG_VAR_ACCESS, 67, 4},
};

} // namespace

RTS_RESULT EdgeReadRequestTags(BTAG_READER *pReader, std::vector<EdgeTag> &tags)
{
    tags.clear();
    if (pReader == nullptr)
        return ERR_OK;
    try {
        for (;;) {
            RTS_I32 state = 0;
            if (BTagReaderMoveNext(pReader, &state) != ERR_OK)
                return ERR_EDGE_TAG;
            if (state == BTAG_STATE_END_OF_BODY)
                return ERR_OK;
            EdgeTag t = {0, nullptr, 0};
            if (state != BTAG_STATE_TAG || BTagReaderGetTagId(pReader, &t.ulId) != ERR_OK)
                return ERR_EDGE_TAG;
            RTS_I32 bData = 0;
            BTagReaderIsDataTag(pReader, &bData);
            if (!bData || BTagReaderGetContent(pReader, &t.pContent, &t.ulSize) != ERR_OK)
                return ERR_EDGE_TAG;
            BTagReaderSkipContent(pReader);
            if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
                return ERR_EDGE_TAG;
            tags.push_back(t);
        }
    } catch (const std::bad_alloc &) {
        return ERR_NOMEMORY;
    }
}

RTS_UI32 EdgeTagMinSize(RTS_UI16 usServiceGroup, RTS_UI32 ulTag)
{
    for (const FixedSize &f : kFixedSizes)
        if (f.usGroup == usServiceGroup && f.ulTag == ulTag)
            return f.ulSize;
    return 0;
}

bool EdgeTagSizeOk(RTS_UI16 usServiceGroup, const EdgeTag &tag)
{
    return tag.pContent != nullptr ? tag.ulSize >= EdgeTagMinSize(usServiceGroup, tag.ulId)
                                   : EdgeTagMinSize(usServiceGroup, tag.ulId) == 0;
}

bool EdgeTagCursor::Bytes(RTS_UI8 **ppBytes, RTS_UI32 n)
{
    if (n > m_ulLeft)
        return false;
    *ppBytes = m_p;
    m_p += n;
    m_ulLeft -= n;
    return true;
}

bool EdgeTagCursor::U16(RTS_UI16 *pValue)
{
    RTS_UI8 *p = nullptr;
    if (!Bytes(&p, 2))
        return false;
    *pValue = EdgeGetLe16(p);
    return true;
}

bool EdgeTagCursor::U32(RTS_UI32 *pValue)
{
    RTS_UI8 *p = nullptr;
    if (!Bytes(&p, 4))
        return false;
    *pValue = EdgeGetLe32(p);
    return true;
}

bool EdgeTagCursor::U64(RTS_UI64 *pValue)
{
    RTS_UI8 *p = nullptr;
    if (!Bytes(&p, 8))
        return false;
    *pValue = EdgeGetLe32(p) | (static_cast<RTS_UI64>(EdgeGetLe32(p + 4)) << 32);
    return true;
}

bool EdgeTagCursor::String(char **ppsz, bool bWide)
{
    RTS_UI16 usCount = 0;
    if (!U16(&usCount))
        return false;
    if (usCount == 0) {
        *ppsz = nullptr;
        return true;
    }
    const RTS_UI32 ulUnit = bWide ? 2u : 1u;
    RTS_UI8 *p = nullptr;
    if (!Bytes(&p, usCount * ulUnit))
        return false;
    const RTS_UI8 *pLast = p + (usCount - 1u) * ulUnit;
    if (pLast[0] != 0 || (bWide && pLast[1] != 0))
        return false;
    *ppsz = reinterpret_cast<char *>(p);
    return true;
}

std::string EdgeWideToNarrow(const char *pWide)
{
    std::string s;
    if (pWide == nullptr)
        return s;
    const auto *p = reinterpret_cast<const RTS_UI8 *>(pWide);
    for (size_t i = 0;; i += 2) {
        const RTS_UI16 u = static_cast<RTS_UI16>(p[i] | (p[i + 1] << 8));
        if (u == 0)
            break;
        s.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    }
    return s;
}
