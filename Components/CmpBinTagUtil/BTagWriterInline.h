// The tag writer's fast paths, in line at the caller: starting and ending a tag and writing a whole
// small data tag in a memory writer need no call then. Anything beyond the common case goes to the
// general path in BTagWriter.cpp. Included by CmpBinTagUtil.h; only for C++.
#pragma once

#ifdef __cplusplus

namespace btag {

/* Body position of the first content byte of an open tag: everything from there to the writer's
   position is its content, nested headers and widened inner fields included. */
inline RTS_UI32 ContentStart(const BTAG_WRITER_ENTRY &e)
{
    return e.ulSizeFieldPos + e.bySizeFieldWidth;
}

/* Capacity of a size field by its width (a field is at most 8 + 3 bytes wide), looked up: a variable
   shift costs more than a load on every open tag of every append. */
inline constexpr RTS_UI32 kFieldCapacityByWidth[16] = {
    FieldCapacity(0), FieldCapacity(1), FieldCapacity(2),  FieldCapacity(3),  FieldCapacity(4),  FieldCapacity(5),
    FieldCapacity(6), FieldCapacity(7), FieldCapacity(8),  FieldCapacity(9),  FieldCapacity(10), FieldCapacity(11),
    FieldCapacity(12), FieldCapacity(13), FieldCapacity(14), FieldCapacity(15)};

/* Smallest size-field width of a tag about to be opened at depth and the tags around it. */
inline RTS_UI8 MinWidthWith(const BTAG_WRITER *w, RTS_I32 depth, RTS_UI32 width)
{
    const RTS_UI32 outer = depth >= 0 ? w->entries[depth].byMinWidth : 0xFFu;
    return (RTS_UI8)(width < outer ? width : outer);
}

/* OpenFieldsHold tag by tag. */
bool EveryOpenFieldHolds(const BTAG_WRITER *w, RTS_UI32 end);

/* True when every open size field holds its tag's length once the position has reached end (at most
   the capacity, so no length wraps). The outermost tag has the longest content: when even the
   narrowest open field holds that, every field holds its own; otherwise each is checked. */
[[gnu::always_inline]] inline bool OpenFieldsHold(const BTAG_WRITER *w, RTS_UI32 end)
{
    const RTS_I32 depth = w->iDepth;
    if (depth < 0)
        return true;
    const RTS_UI32 longest = end - ContentStart(w->entries[0]);
    if (longest <= kFieldCapacityByWidth[w->entries[depth].byMinWidth & 15u]) [[likely]]
        return true;
    return EveryOpenFieldHolds(w, end);
}

/* Copies a tag's content. Most contents are short: they are copied in 16-byte pieces in line (the
   last piece may overlap the one before), which spares the call for every small tag. */
[[gnu::always_inline]] inline void CopyContent(RTS_UI8 *pDest, const void *pData, RTS_UI32 ulSize)
{
    const RTS_UI8 *pSrc = static_cast<const RTS_UI8 *>(pData);
    if (ulSize < 16 || ulSize > 128) {
        if (ulSize != 0)
            __builtin_memcpy(pDest, pSrc, ulSize);
        return;
    }
    RTS_UI32 i = 0;
    for (; i + 16 <= ulSize; i += 16)
        __builtin_memcpy(pDest + i, pSrc + i, 16);
    if (i < ulSize)
        __builtin_memcpy(pDest + ulSize - 16, pSrc + ulSize - 16, 16);
}

/* Header length of a data tag with a one-byte id and minimum width 0 at a position that is a multiple
   of 4, by the offset o of its alignment word (alignment 4): the size field is widened so that the
   content starts at that offset; for o = 0, 1, 2, 3 that gives 4, 5, 2, 3. */
constexpr RTS_UI32 ShortHeaderLen(RTS_UI32 o)
{
    return ((o + 2u) & 3u) + 2u;
}
static_assert(ShortHeaderLen(0) == 4 && ShortHeaderLen(1) == 5 && ShortHeaderLen(2) == 2 && ShortHeaderLen(3) == 3);

/* A whole data tag (header, content, optional fill to 4, end) in one step: the common case of a memory
   or buffered-file writer at a position that is a multiple of 4, a one-byte id, alignment 4, and every
   step of the general path succeeding without widening a size field. The bytes and the writer record
   come out exactly as from StartTag, AppendBytes, AppendFillBytes and EndTag. False when anything else
   may happen; nothing is touched then. */
[[gnu::always_inline]] inline bool WriteSingleDataTagInPlace(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bFill, const void *pData, RTS_UI32 ulSize)
{
    /* Ids below 0x80 are one-byte data tags; the mask keeps alignment 4 with an offset of 0 to 3. */
    if (ulTagId >= 0x80u || (ulAlignment & 0xFFFCFFFFu) != BTAG_ALIGN)
        return false;
    const RTS_I32 depth = w->iDepth;
    if ((w->bError | (w->ulMode == BTAG_MODE_FILE)) != 0 || depth >= BTAG_WRITER_MAX_OPEN - 1 ||
        (depth >= 0 && w->entries[depth].bDataTag != 0))
        return false;
    if (pData == nullptr && ulSize != 0)
        return false;
    const RTS_UI32 h = ShortHeaderLen(ulAlignment >> 16);
    const RTS_UI32 width = h - 1;
    const RTS_UI32 pos = w->ulPosition;
    /* A memory body is at most 4 GiB less the 20 header bytes, so with the size bounded by the free
       room nothing below wraps. */
    const RTS_UI32 free = w->ulCapacity - pos;
    if (ulSize > free)
        return false;
    const RTS_UI32 unfilled = pos + h + ulSize;
    const RTS_UI32 fill = bFill ? ((0u - unfilled) & 3u) : 0u;
    const RTS_UI32 content = ulSize + fill;
    const RTS_UI32 end = unfilled + fill;
    /* The tag must start and end on a multiple of 4, fit the body and its content its own field. */
    if (((pos | end) & 3u) != 0 || (RTS_UI64)h + content > free || content > FieldCapacity(width))
        return false;
    if (!OpenFieldsHold(w, end))
        return false;
    /* The closed tag's entry stays behind in its slot, as after EndTag. */
    w->entries[depth + 1] = BTAG_WRITER_ENTRY{ulTagId, pos + 1, content, (RTS_UI8)width, 1, MinWidthWith(w, depth, width), 0};
    w->ulPosition = end;

    RTS_UI8 *p = w->pBody + pos;
    /* The fill bytes (at most three) lie in the last four bytes of the tag: those are zeroed first and
       then partly written over by the header and the content. */
    if (fill != 0) {
        const RTS_UI32 zero = 0;
        __builtin_memcpy(w->pBody + end - 4, &zero, 4);
    }
    p[0] = (RTS_UI8)ulTagId;
    PutVarint(p + 1, content, width);
    CopyContent(p + h, pData, ulSize);
    return true;
}

/* Starts a tag with a one- or two-byte id and a minimum size-field width of at most 3 in a memory or
   buffered-file writer, when it fits without widening an open size field; the bytes and the record
   come out as from the general path. False when anything else may happen; nothing is touched then. */
[[gnu::always_inline]] inline bool StartTagInPlace(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinSizeFieldWidth)
{
    if (ulTagId >= 0x4000u || ulMinSizeFieldWidth > 3 || (ulAlignment & 0xFFFCFFFFu) != BTAG_ALIGN)
        return false;
    const bool bData = BTAG_IS_DATA_TAG(ulTagId);
    const RTS_UI32 o = ulAlignment >> 16;
    const RTS_I32 depth = w->iDepth;
    /* A complex tag's content starts on a multiple of 4. */
    if ((w->bError | (w->ulMode == BTAG_MODE_FILE)) != 0 || depth >= BTAG_WRITER_MAX_OPEN - 1 ||
        (depth >= 0 && w->entries[depth].bDataTag != 0) || (!bData && o != 0))
        return false;
    const RTS_UI32 d = ulTagId < 0x80u ? 1u : 2u;
    RTS_UI32 h = (ulMinSizeFieldWidth > 1 ? ulMinSizeFieldWidth : 1u) + d;
    h += (o - h) & 3u;
    const RTS_UI32 pos = w->ulPosition;
    if (h > w->ulCapacity - pos || !OpenFieldsHold(w, pos + h))
        return false;
    RTS_UI8 *p = w->pBody + pos;
    PutVarint(p, ulTagId, d);
    PutVarint(p + d, 0, h - d);
    w->entries[depth + 1] =
        BTAG_WRITER_ENTRY{ulTagId, pos + d, 0, (RTS_UI8)(h - d), (RTS_UI8)(bData ? 1 : 0), MinWidthWith(w, depth, h - d), 0};
    w->iDepth = depth + 1;
    w->ulPosition = pos + h;
    return true;
}

/* Ends the innermost tag of a memory or buffered-file writer: its size field gets its final length. */
[[gnu::always_inline]] inline bool EndTagInPlace(BTAG_WRITER *w, RTS_UI32 ulTagId)
{
    const RTS_I32 depth = w->iDepth;
    const RTS_UI32 pos = w->ulPosition;
    if ((w->bError | (w->ulMode == BTAG_MODE_FILE) | (pos & 3u)) != 0 || depth < 0 ||
        depth >= BTAG_WRITER_MAX_OPEN || w->entries[depth].ulTagId != ulTagId)
        return false;
    BTAG_WRITER_ENTRY &e = w->entries[depth];
    e.ulContentLen = pos - ContentStart(e);
    PutVarint(w->pBody + e.ulSizeFieldPos, e.ulContentLen, e.bySizeFieldWidth);
    w->iDepth = depth - 1;
    return true;
}

/* The general paths, out of line. */
RTS_RESULT StartTagSteps(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinSizeFieldWidth);
RTS_RESULT EndTagSteps(BTAG_WRITER *w, RTS_UI32 ulTagId);
/* The general single-tag write (StartTag, AppendBytes, optional fill, EndTag). */
RTS_RESULT WriteSingleTagSteps(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bFill, const void *pData, RTS_UI32 ulSize);

} // namespace btag

extern "C" inline RTS_RESULT BTagWriterStartTag(BTAG_WRITER *pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinSizeFieldWidth)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (btag::StartTagInPlace(pWriter, ulTagId, ulAlignment, ulMinSizeFieldWidth)) [[likely]]
        return ERR_OK;
    return btag::StartTagSteps(pWriter, ulTagId, ulAlignment, ulMinSizeFieldWidth);
}

extern "C" inline RTS_RESULT BTagWriterEndTag(BTAG_WRITER *pWriter, RTS_UI32 ulTagId)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (btag::EndTagInPlace(pWriter, ulTagId)) [[likely]]
        return ERR_OK;
    return btag::EndTagSteps(pWriter, ulTagId);
}

extern "C" inline RTS_RESULT BTagWriteSingleTag(BTAG_WRITER *pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bFill,
                                                const void *pData, RTS_UI32 ulSize)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (btag::WriteSingleDataTagInPlace(pWriter, ulTagId, ulAlignment, bFill, pData, ulSize)) [[likely]]
        return ERR_OK;
    return btag::WriteSingleTagSteps(pWriter, ulTagId, ulAlignment, bFill, pData, ulSize);
}

#endif
