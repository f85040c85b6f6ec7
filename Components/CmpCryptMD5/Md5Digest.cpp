// The MD5 compression function and the block bookkeeping of RFC 1321.
#include "Md5Digest.h"

#include <cstring>

namespace {

// Hashes a message fed in pieces of any size: Md5Init sets the chaining state, Md5Update runs
// Transform over full 64-byte blocks and keeps the rest in buffer, and Md5Final pads, adds the
// length and writes the digest. The bit count also gives the fill level of buffer, so no separate
// index is kept. A context must be initialised before use and again after Md5Final. This table
// holds one additive constant per step, the integer part of 2^32 * |sin(i + 1)|.
constexpr RTS_UI32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Valid for n from 1 to 31, since a shift by 32 would be undefined; the steps use 4 to 23.
inline RTS_UI32 Rotl(RTS_UI32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Bitwise choice: where a bit of x is set the result takes y, elsewhere z. G does the same with z
// as the selector.
inline RTS_UI32 F(RTS_UI32 x, RTS_UI32 y, RTS_UI32 z) { return (x & y) | (~x & z); }
inline RTS_UI32 G(RTS_UI32 x, RTS_UI32 y, RTS_UI32 z) { return (x & z) | (y & ~z); }
inline RTS_UI32 H(RTS_UI32 x, RTS_UI32 y, RTS_UI32 z) { return x ^ y ^ z; }
inline RTS_UI32 I(RTS_UI32 x, RTS_UI32 y, RTS_UI32 z) { return y ^ (x | ~z); }

// Changes only its first register. The calls below rotate the register names instead of moving
// values, so the argument order a,b,c,d / d,a,b,c / c,d,a,b / b,c,d,a must be kept. Sums wrap
// modulo 2^32, as MD5 requires.
#define MD5_STEP(f, a, b, c, d, k, s, i) a = b + Rotl(a + f(b, c, d) + x[k] + kSine[i], s)

void Transform(RTS_UI32 state[4], const RTS_UI8 block[64])
{
    RTS_UI32 x[16];
    for (int i = 0; i < 16; i++) /* little-endian words whatever the host's order */
        x[i] = static_cast<RTS_UI32>(block[4 * i]) | static_cast<RTS_UI32>(block[4 * i + 1]) << 8 |
               static_cast<RTS_UI32>(block[4 * i + 2]) << 16 | static_cast<RTS_UI32>(block[4 * i + 3]) << 24;
    RTS_UI32 a = state[0], b = state[1], c = state[2], d = state[3];

    // Round one takes the message words in order.
    MD5_STEP(F, a, b, c, d, 0, 7, 0);   MD5_STEP(F, d, a, b, c, 1, 12, 1);  MD5_STEP(F, c, d, a, b, 2, 17, 2);
    MD5_STEP(F, b, c, d, a, 3, 22, 3);  MD5_STEP(F, a, b, c, d, 4, 7, 4);   MD5_STEP(F, d, a, b, c, 5, 12, 5);
    MD5_STEP(F, c, d, a, b, 6, 17, 6);  MD5_STEP(F, b, c, d, a, 7, 22, 7);  MD5_STEP(F, a, b, c, d, 8, 7, 8);
    MD5_STEP(F, d, a, b, c, 9, 12, 9);  MD5_STEP(F, c, d, a, b, 10, 17, 10); MD5_STEP(F, b, c, d, a, 11, 22, 11);
    MD5_STEP(F, a, b, c, d, 12, 7, 12); MD5_STEP(F, d, a, b, c, 13, 12, 13); MD5_STEP(F, c, d, a, b, 14, 17, 14);
    MD5_STEP(F, b, c, d, a, 15, 22, 15);

    // Round two takes word (5i + 1) mod 16: step 17 gives 86 mod 16 = 6.
    MD5_STEP(G, a, b, c, d, 1, 5, 16);  MD5_STEP(G, d, a, b, c, 6, 9, 17);  MD5_STEP(G, c, d, a, b, 11, 14, 18);
    MD5_STEP(G, b, c, d, a, 0, 20, 19); MD5_STEP(G, a, b, c, d, 5, 5, 20);  MD5_STEP(G, d, a, b, c, 10, 9, 21);
    MD5_STEP(G, c, d, a, b, 15, 14, 22); MD5_STEP(G, b, c, d, a, 4, 20, 23); MD5_STEP(G, a, b, c, d, 9, 5, 24);
    MD5_STEP(G, d, a, b, c, 14, 9, 25); MD5_STEP(G, c, d, a, b, 3, 14, 26); MD5_STEP(G, b, c, d, a, 8, 20, 27);
    MD5_STEP(G, a, b, c, d, 13, 5, 28); MD5_STEP(G, d, a, b, c, 2, 9, 29);  MD5_STEP(G, c, d, a, b, 7, 14, 30);
    MD5_STEP(G, b, c, d, a, 12, 20, 31);

    // Round three takes word (3i + 5) mod 16: step 33 gives 104 mod 16 = 8.
    MD5_STEP(H, a, b, c, d, 5, 4, 32);  MD5_STEP(H, d, a, b, c, 8, 11, 33); MD5_STEP(H, c, d, a, b, 11, 16, 34);
    MD5_STEP(H, b, c, d, a, 14, 23, 35); MD5_STEP(H, a, b, c, d, 1, 4, 36); MD5_STEP(H, d, a, b, c, 4, 11, 37);
    MD5_STEP(H, c, d, a, b, 7, 16, 38); MD5_STEP(H, b, c, d, a, 10, 23, 39); MD5_STEP(H, a, b, c, d, 13, 4, 40);
    MD5_STEP(H, d, a, b, c, 0, 11, 41); MD5_STEP(H, c, d, a, b, 3, 16, 42); MD5_STEP(H, b, c, d, a, 6, 23, 43);
    MD5_STEP(H, a, b, c, d, 9, 4, 44);  MD5_STEP(H, d, a, b, c, 12, 11, 45); MD5_STEP(H, c, d, a, b, 15, 16, 46);
    MD5_STEP(H, b, c, d, a, 2, 23, 47);

    // Round four takes word 7i mod 16: step 49 gives 343 mod 16 = 7.
    MD5_STEP(I, a, b, c, d, 0, 6, 48);  MD5_STEP(I, d, a, b, c, 7, 10, 49); MD5_STEP(I, c, d, a, b, 14, 15, 50);
    MD5_STEP(I, b, c, d, a, 5, 21, 51); MD5_STEP(I, a, b, c, d, 12, 6, 52); MD5_STEP(I, d, a, b, c, 3, 10, 53);
    MD5_STEP(I, c, d, a, b, 10, 15, 54); MD5_STEP(I, b, c, d, a, 1, 21, 55); MD5_STEP(I, a, b, c, d, 8, 6, 56);
    MD5_STEP(I, d, a, b, c, 15, 10, 57); MD5_STEP(I, c, d, a, b, 6, 15, 58); MD5_STEP(I, b, c, d, a, 13, 21, 59);
    MD5_STEP(I, a, b, c, d, 4, 6, 60);  MD5_STEP(I, d, a, b, c, 11, 10, 61); MD5_STEP(I, c, d, a, b, 2, 15, 62);
    MD5_STEP(I, b, c, d, a, 9, 21, 63);

    // Adding to the old state, not replacing it, chains the blocks and keeps the steps from being
    // run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP

} // namespace

void Md5Init(Md5Context *pCtx)
{
    std::memset(pCtx, 0, sizeof(*pCtx));
    pCtx->state[0] = 0x67452301;
    pCtx->state[1] = 0xefcdab89;
    pCtx->state[2] = 0x98badcfe;
    pCtx->state[3] = 0x10325476;
}

void Md5Update(Md5Context *pCtx, const RTS_UI8 *pData, size_t len)
{
    // Bits to bytes, then modulo 64: after 100 bytes the count is 800 and used is 36. The low word
    // suffices because 2^32 bits is a whole number of blocks.
    size_t used = (pCtx->count[0] >> 3) & 63u;
    // Joined to 64 bits so that a carry out of the low word reaches the high one.
    const RTS_UI64 bits = (static_cast<RTS_UI64>(pCtx->count[1]) << 32 | pCtx->count[0]) + static_cast<RTS_UI64>(len) * 8u;
    pCtx->count[0] = static_cast<RTS_UI32>(bits);
    pCtx->count[1] = static_cast<RTS_UI32>(bits >> 32);
    if (used != 0) {
        // Tops up the partial block: with used 36 and len 50 it takes 28 and leaves 22.
        const size_t take = len < 64 - used ? len : 64 - used;
        std::memcpy(pCtx->buffer + used, pData, take);
        used += take;
        pData += take;
        len -= take;
        if (used < 64)
            return;
        Transform(pCtx->state, pCtx->buffer);
    }
    for (; len >= 64; pData += 64, len -= 64)
        Transform(pCtx->state, pData);
    // Any earlier partial block has been consumed by now, so the rest starts at offset 0. The test
    // also keeps a null pData with length 0 away from memcpy.
    if (len != 0)
        std::memcpy(pCtx->buffer, pData, len);
}

void Md5Final(Md5Context *pCtx)
{
    // The length is saved before padding, because the Md5Update calls below add the padding to the
    // count as well.
    RTS_UI8 length[8];
    for (int i = 0; i < 4; i++) {
        length[i] = static_cast<RTS_UI8>(pCtx->count[0] >> (8 * i));
        length[4 + i] = static_cast<RTS_UI8>(pCtx->count[1] >> (8 * i));
    }
    static constexpr RTS_UI8 kPadding[64] = {0x80};
    const size_t used = (pCtx->count[0] >> 3) & 63u;
    // Fills up to 56 bytes modulo 64, leaving 8 for the length: used 3 adds 53, used 60 adds 60
    // and spills into another block. The largest amount is 64, at used 56, which is just the size
    // of kPadding.
    Md5Update(pCtx, kPadding, used < 56 ? 56 - used : 120 - used);
    Md5Update(pCtx, length, sizeof(length));
    // Digest bytes are the state words in little-endian order: byte 5 is bits 8 to 15 of state[1].
    for (int i = 0; i < 16; i++)
        pCtx->digest[i] = static_cast<RTS_UI8>(pCtx->state[i / 4] >> (8 * (i % 4)));
}
