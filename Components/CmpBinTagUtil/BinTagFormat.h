// The binary tag wire format: 7-bit variable-length numbers, tag kinds, size-field capacities and
// alignment words. Only the writer and reader (BTagWriter.cpp, BTagReader.cpp) touch raw tag bytes.
#pragma once

#include "RtsTypes.h"

/* A tag id whose lowest byte has bit 0x80 clear holds data; any other holds nested tags. */
#define BTAG_COMPLEX_BIT 0x80u
#define BTAG_IS_DATA_TAG(id) ((((RTS_UI32)(id)) & BTAG_COMPLEX_BIT) == 0)

/* Tags start, and contents end, on multiples of this many bytes of the body. */
#define BTAG_ALIGN 4u
/* Alignment words: bits 0..15 the alignment, bits 16..31 the offset a position must have modulo it. */
#define BTAG_ALIGNMENT_WORD(align, offset) ((RTS_UI32)(((RTS_UI32)(offset) << 16) | ((RTS_UI32)(align) & 0xFFFFu)))
#define BTAG_ALIGN_OF(word) ((RTS_UI32)(word) & 0xFFFFu)
#define BTAG_OFFSET_OF(word) ((RTS_UI32)(word) >> 16)
#define BTAG_ALIGN_4 BTAG_ALIGNMENT_WORD(4, 0)       /* 0x4 */
#define BTAG_ALIGN_4_OFFSET_2 BTAG_ALIGNMENT_WORD(4, 2) /* 0x20004: content begins with a u16 */

/* The writer keeps at most 9 tags open; the reader enters at most 10 levels. Both records hold 10. */
#define BTAG_MAX_LEVELS 10
#define BTAG_WRITER_MAX_OPEN 9
/* A size field grows by this many bytes when its content outgrows it. */
#define BTAG_WIDEN_STEP 4u
/* A 32-bit number takes at most 5 groups of 7 bits. */
#define BTAG_MAX_VARINT_BYTES 5u

#ifdef __cplusplus
namespace btag {

/* Number of bytes of a number written in the fewest 7-bit groups (at least one). */
constexpr RTS_UI32 VarintLen(RTS_UI32 v)
{
    RTS_UI32 n = 1;
    while (v >= 0x80u) {
        v >>= 7;
        ++n;
    }
    return n;
}

/* Largest number a size field of the given width holds. */
constexpr RTS_UI32 FieldCapacity(RTS_UI32 width)
{
    return width == 0 ? 0u : width >= 5 ? 0xFFFFFFFFu : (RTS_UI32)((1ull << (7 * width)) - 1);
}

/* Writes v into exactly width bytes (surplus high groups are zero); width must hold v. The widths of
   almost every field (1 to 4) are written without a loop, since size fields are rewritten on every
   append. */
inline void PutVarint(RTS_UI8 *p, RTS_UI32 v, RTS_UI32 width)
{
    switch (width) {
    case 0:
        return;
    case 1:
        p[0] = (RTS_UI8)(v & 0x7Fu);
        return;
    case 2:
        p[0] = (RTS_UI8)(0x80u | (v & 0x7Fu));
        p[1] = (RTS_UI8)((v >> 7) & 0x7Fu);
        return;
    case 3:
        p[0] = (RTS_UI8)(0x80u | (v & 0x7Fu));
        p[1] = (RTS_UI8)(0x80u | ((v >> 7) & 0x7Fu));
        p[2] = (RTS_UI8)((v >> 14) & 0x7Fu);
        return;
    case 4:
        p[0] = (RTS_UI8)(0x80u | (v & 0x7Fu));
        p[1] = (RTS_UI8)(0x80u | ((v >> 7) & 0x7Fu));
        p[2] = (RTS_UI8)(0x80u | ((v >> 14) & 0x7Fu));
        p[3] = (RTS_UI8)((v >> 21) & 0x7Fu);
        return;
    default:
        break;
    }
    for (RTS_UI32 i = 0; i + 1 < width; ++i) {
        p[i] = (RTS_UI8)(0x80u | (v & 0x7Fu));
        v >>= 7;
    }
    p[width - 1] = (RTS_UI8)(v & 0x7Fu);
}

static_assert(VarintLen(0) == 1 && VarintLen(0x7F) == 1 && VarintLen(0x80) == 2);
static_assert(VarintLen(0x3FFF) == 2 && VarintLen(0x4000) == 3 && VarintLen(0xFF7F) == 3);
static_assert(VarintLen(0xFFFFFFFFu) == 5);
static_assert(FieldCapacity(1) == 0x7F && FieldCapacity(2) == 0x3FFF && FieldCapacity(3) == 0x1FFFFF);
static_assert(FieldCapacity(4) == 0x0FFFFFFF && FieldCapacity(5) == 0xFFFFFFFFu && FieldCapacity(8) == 0xFFFFFFFFu);
static_assert(BTAG_ALIGN_4 == 4u && BTAG_ALIGN_4_OFFSET_2 == 0x20004u);
static_assert(!BTAG_IS_DATA_TAG(0x81) && BTAG_IS_DATA_TAG(0x01) && !BTAG_IS_DATA_TAG(0x80) && BTAG_IS_DATA_TAG(0xFF7F));

} // namespace btag
#endif
