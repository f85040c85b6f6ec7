// The binary tag wire format: 7-bit variable-length numbers (the one encoder and the one decoder),
// tag kinds, size-field capacities and alignment words. Only the writer and reader (BTagWriter.cpp with
// its inline part BTagWriterInline.h, BTagReader.cpp) touch raw tag bytes.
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
   almost every field (1 to 4) are written without a loop: every tag's size field is written when the
   tag ends. */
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

/* Where decoding a number stands after a byte: it ended, more bytes follow, or it no longer fits
   32 bits. */
enum class VarintState : RTS_UI8 { kDone, kMore, kOverflow };

/* The one decoder of the format's numbers, fed a byte at a time: 7-bit groups, lowest first, bit
   0x80 set on every byte but the last. Size fields may be wider than their number needs (they are
   padded for alignment and widened in place), so any count of bytes is accepted as long as the
   groups beyond 32 bits are zero. */
struct VarintDecoder {
    RTS_UI32 value = 0;
    RTS_UI32 count = 0; /* bytes taken */

    VarintState Take(RTS_UI8 byte)
    {
        const RTS_UI32 group = byte & 0x7Fu;
        if (count < 4)
            value |= group << (7 * count);
        else if (count == 4 && group <= 0x0Fu)
            value |= group << 28;
        else if (group != 0)
            return VarintState::kOverflow;
        ++count;
        return (byte & 0x80u) != 0 ? VarintState::kMore : VarintState::kDone;
    }
};

/* The quick part of the decoder: a number of one byte, or of two to four bytes when four bytes are
   there to look at (ids, and size fields as the writer makes them), read without a loop; four
   groups hold 28 bits, so they can never overflow. False when it cannot tell; GetVarint then goes
   byte by byte. */
inline bool GetShortVarint(const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pValue, RTS_UI32 *pLen)
{
    if (n < 4) {
        if (n == 0 || p[0] >= 0x80u)
            return false;
        *pValue = p[0];
        *pLen = 1;
        return true;
    }
    const RTS_UI32 b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    RTS_UI32 value = b0 & 0x7Fu;
    RTS_UI32 len = 1;
    if (b0 & 0x80u) {
        value |= (b1 & 0x7Fu) << 7;
        len = 2;
        if (b1 & 0x80u) {
            value |= (b2 & 0x7Fu) << 14;
            len = 3;
            if (b2 & 0x80u) {
                if (b3 & 0x80u)
                    return false;
                value |= b3 << 21;
                len = 4;
            }
        }
    }
    *pValue = value;
    *pLen = len;
    return true;
}

/* Decodes the number at p within n bytes. kDone: *pValue and its length *pLen are set; kMore: it
   does not end within the n bytes; kOverflow: it does not fit 32 bits. */
inline VarintState GetVarint(const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pValue, RTS_UI32 *pLen)
{
    if (GetShortVarint(p, n, pValue, pLen))
        return VarintState::kDone;
    VarintDecoder d;
    for (RTS_UI32 i = 0; i < n; ++i) {
        const VarintState state = d.Take(p[i]);
        if (state == VarintState::kMore)
            continue;
        if (state == VarintState::kDone) {
            *pValue = d.value;
            *pLen = d.count;
        }
        return state;
    }
    return VarintState::kMore;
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
