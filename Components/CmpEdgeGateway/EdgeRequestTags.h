// Reading the tag bodies of the controller and variable requests: the top-level tags in order, the
// fixed content sizes of the tags, and a bounded cursor over one tag's content (numbers and the
// counted strings of the cloud protocol). Nothing here reads past a tag's content.
#pragma once

#include "CmpEdgeGateway.h"

#include <string>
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

/* Sequential reads from one tag's content; every read checks the bytes left first. */
class EdgeTagCursor {
public:
    EdgeTagCursor(RTS_UI8 *pContent, RTS_UI32 ulSize) : m_p(pContent), m_ulLeft(pContent != nullptr ? ulSize : 0) {}
    explicit EdgeTagCursor(const EdgeTag &t) : EdgeTagCursor(t.pContent, t.ulSize) {}

    bool U16(RTS_UI16 *pValue);
    bool U32(RTS_UI32 *pValue);
    bool U64(RTS_UI64 *pValue);
    /* n bytes in place. */
    bool Bytes(RTS_UI8 **ppBytes, RTS_UI32 n);
    /* A counted string (u16 count including the terminating zero, then the characters; one byte
       each, or two for wide). A count of 0 gives null. The last character must be the zero, so the
       text can be used in place. */
    bool String(char **ppsz, bool bWide = false);
    RTS_UI32 Left() const { return m_ulLeft; }

private:
    RTS_UI8 *m_p;
    RTS_UI32 m_ulLeft;
};

/* The narrow text of a wide (UTF-16, little-endian) string read in place: characters above 0x7F
   become '?', the same as the controller names of the client library. */
std::string EdgeWideToNarrow(const char *pWide);
