// Reading the tag bodies of the controller and variable requests: the top-level tags in order, the
// fixed content sizes of the tags, and a bounded cursor over one tag's content (numbers and the
// counted strings of the cloud protocol). Nothing here reads past a tag's content.
#pragma once

#include "CmpEdgeGateway.h"
#include "wire/EdgeTagValues.h"

#include <vector>

/* One top-level data tag of a request body; the content points into the request. */
struct EdgeTag {
    RTS_UI32 ulId;
    RTS_UI8 *pContent;
    RTS_UI32 ulSize;
};

/* All top-level tags of the body in order. ERR_EDGE_TAG for a malformed body or a nested
   (complex) tag, ERR_NOMEMORY when the list cannot grow. */
RTS_RESULT EdgeReadRequestTags(BTAG_READER *pReader, std::vector<EdgeTag> &tags);

/* Content bytes a tag must at least hold (0: no fixed part). */
RTS_UI32 EdgeTagMinSize(RTS_UI16 usServiceGroup, RTS_UI32 ulTag);
/* True when the tag holds at least its fixed content. */
bool EdgeTagSizeOk(RTS_UI16 usServiceGroup, const EdgeTag &tag);

/* Sequential reads from one tag's content (the cursor of the tag-value codec). */
class EdgeTagCursor : public EdgeTagValueCursor {
public:
    using EdgeTagValueCursor::EdgeTagValueCursor;
    explicit EdgeTagCursor(const EdgeTag &t) : EdgeTagValueCursor(t.pContent, t.ulSize) {}
};

/* The u32 or u64 at the start of a tag's content; false when the content is shorter. */
bool EdgeTagU32(const EdgeTag &t, RTS_UI32 *pValue);
bool EdgeTagU64(const EdgeTag &t, RTS_UI64 *pValue);
/* The reference (u64) of a tag; 0, which names nothing, when the content is too short for one. */
RTS_UI64 EdgeTagReference(const EdgeTag &t);
