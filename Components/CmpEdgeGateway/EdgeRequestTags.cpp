// Top-level tags of a controller or variable request, the fixed content sizes of the tags and the
// bounded cursor over a tag's content.
#include "EdgeRequestTags.h"
#include "EdgeGatewayInternal.h"
#include "wire/EdgePacketHeader.h"

namespace {

// A row is keyed by group and tag together, since tag numbers belong to their group: tag 4 is
// listed for both. The size is a lower bound, so longer content also passes.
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

// A null reader counts as a body without tags. After an error the list still holds the tags read
// before the bad one, so the result has to be checked before the list is used.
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
            // Once the content is skipped, the next step must land on the end of this same tag;
            // anything else means a broken body.
            if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
                return ERR_EDGE_TAG;
            tags.push_back(t);
        }
    } catch (const std::bad_alloc &) {
        // Growing the list can throw, and the exception is turned into a result code here so that
        // it does not leave the function.
        return ERR_NOMEMORY;
    }
}

RTS_UI32 EdgeTagMinSize(RTS_UI16 usServiceGroup, RTS_UI32 ulTag)
{
    for (const FixedSize &f : kFixedSizes)
        if (f.usGroup == usServiceGroup && f.ulTag == ulTag)
            return f.ulSize;
    // Tags without a row have no minimum, so EdgeTagSizeOk accepts them at any size, even without
    // content.
    return 0;
}

bool EdgeTagSizeOk(RTS_UI16 usServiceGroup, const EdgeTag &tag)
{
    // Tag 5 of the controller group needs 20 bytes: 19 fail, 20 and 24 pass. Null content passes
    // only for a tag with no minimum.
    return tag.pContent != nullptr ? tag.ulSize >= EdgeTagMinSize(usServiceGroup, tag.ulId)
                                   : EdgeTagMinSize(usServiceGroup, tag.ulId) == 0;
}

bool EdgeTagU32(const EdgeTag &t, RTS_UI32 *pValue)
{
    return EdgeTagValueDecodeU32(t.pContent, t.ulSize, pValue) == EdgeTagValueResult::Ok;
}

bool EdgeTagU64(const EdgeTag &t, RTS_UI64 *pValue)
{
    return EdgeTagValueDecodeU64(t.pContent, t.ulSize, pValue) == EdgeTagValueResult::Ok;
}

RTS_UI64 EdgeTagReference(const EdgeTag &t)
{
    RTS_UI64 ullRef = 0;
    // Content that is too short and a stored 0 look the same to the caller.
    return EdgeTagU64(t, &ullRef) ? ullRef : 0;
}
