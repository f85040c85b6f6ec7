// CRC-32 of IEEE 802.3: eight tables for slicing eight bytes at a time, and on x86-64 processors
// with carry-less multiplication a folding form that handles 64 bytes per step (256 with the wide
// vector form). All give exactly the values of the one-table byte loop.
#include "CmpChecksum.h"

#include <array>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr RTS_UI32 kPoly = 0xEDB88320u;

using Tables = std::array<std::array<RTS_UI32, 256>, 8>;

constexpr Tables MakeTables()
{
    Tables t{};
    for (RTS_UI32 i = 0; i < 256; i++) {
        RTS_UI32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    for (RTS_UI32 i = 0; i < 256; i++) {
        for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
}

constexpr Tables kTables = MakeTables();

/* Register update, eight bytes per step (little-endian loads). */
RTS_UI32 UpdateSliced(RTS_UI32 crc, const RTS_UI8 *p, size_t n)
{
    while (n > 0 && (reinterpret_cast<RTS_UINTPTR>(p) & 7) != 0) {
        crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
        n--;
    }
    while (n >= 8) {
        RTS_UI32 lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= crc;
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
alignas(16) const RTS_UI64 kFold512[] = {0x0154442bd4ull, 0x01c6e41596ull};

/* The end of both folding forms: four 16-byte lanes (in the order of the data) into one, the
   remaining 16-byte blocks, then 128 bits to 64 and the Barrett reduction to 32. */
__attribute__((target("pclmul,sse4.1"))) inline RTS_UI32 FoldLanes(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                                   const RTS_UI8 *buf, size_t len)
{
    alignas(16) static const RTS_UI64 k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static const RTS_UI64 k5k0[] = {0x0163cd6124ull, 0x0000000000ull};
    alignas(16) static const RTS_UI64 poly[] = {0x01db710641ull, 0x01f7011641ull};
    __m128i x0, x5;

    /* Four lanes into one. */
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);

    while (len >= 16) {
        x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf));
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
        buf += 16;
        len -= 16;
    }

    /* 128 bits to 64, then Barrett reduction to 32. */
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<RTS_UI32>(_mm_extract_epi32(x1, 1));
}

/* Folding with carry-less multiplication over n bytes, n >= 64 and a multiple of 16. The constants
   are x^k mod P for the bit-reflected polynomial, and the Barrett pair for the final reduction. */
__attribute__((target("pclmul,sse4.1"))) RTS_UI32 UpdateFolded(RTS_UI32 crc, const RTS_UI8 *buf, size_t len)
{
    __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
    x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x00));
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x10));
    x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x20));
    x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x30));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold512));
    buf += 64;
    len -= 64;

    while (len >= 64) {
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        y5 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x00));
        y6 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x10));
        y7 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x20));
        y8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x30));
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
        buf += 64;
        len -= 64;
    }
    return FoldLanes(x1, x2, x3, x4, buf, len);
}

/* x * k folded onto d: the low halves by the first constant, the high halves by the second. */
__attribute__((target("vpclmulqdq,avx512f"), always_inline)) inline __m512i FoldWide(__m512i x, __m512i k, __m512i d)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), d, 0x96);
}

/* The same folding four lanes wide per register and four registers deep: 256 bytes per step, for
   n >= 256 and a multiple of 16. The registers are then folded into one 64-byte block (the
   constants of the narrow form) and end as the narrow form does. */
__attribute__((target("vpclmulqdq,avx512f,pclmul,sse4.1"))) RTS_UI32 UpdateFoldedWide(RTS_UI32 crc, const RTS_UI8 *buf, size_t len)
{
    constexpr long long k2048Lo = 0x011542778a, k2048Hi = 0x01322d1430;
    const __m512i k2048 = _mm512_set_epi64(k2048Hi, k2048Lo, k2048Hi, k2048Lo, k2048Hi, k2048Lo, k2048Hi, k2048Lo);
    const long long k512Lo = static_cast<long long>(kFold512[0]), k512Hi = static_cast<long long>(kFold512[1]);
    const __m512i k512 = _mm512_set_epi64(k512Hi, k512Lo, k512Hi, k512Lo, k512Hi, k512Lo, k512Hi, k512Lo);
    __m512i z0 = _mm512_loadu_si512(buf + 0x00);
    __m512i z1 = _mm512_loadu_si512(buf + 0x40);
    __m512i z2 = _mm512_loadu_si512(buf + 0x80);
    __m512i z3 = _mm512_loadu_si512(buf + 0xC0);
    z0 = _mm512_xor_si512(z0, _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(crc)), 0));
    buf += 256;
    len -= 256;
    while (len >= 256) {
        z0 = FoldWide(z0, k2048, _mm512_loadu_si512(buf + 0x00));
        z1 = FoldWide(z1, k2048, _mm512_loadu_si512(buf + 0x40));
        z2 = FoldWide(z2, k2048, _mm512_loadu_si512(buf + 0x80));
        z3 = FoldWide(z3, k2048, _mm512_loadu_si512(buf + 0xC0));
        buf += 256;
        len -= 256;
    }
    __m512i x = FoldWide(FoldWide(FoldWide(z0, k512, z1), k512, z2), k512, z3);
    while (len >= 64) {
        x = FoldWide(x, k512, _mm512_loadu_si512(buf));
        buf += 64;
        len -= 64;
    }
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, x);
    return FoldLanes(lanes[0], lanes[1], lanes[2], lanes[3], buf, len);
}

bool HasFolding()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

bool HasWideFolding()
{
    static const bool has = HasFolding() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return has;
}
#endif

RTS_UI32 Update(RTS_UI32 crc, const RTS_UI8 *p, size_t n)
{
    if (p == nullptr) return crc;
#if defined(__x86_64__)
    if (n >= 64 && HasFolding()) {
        size_t chunk = n & ~static_cast<size_t>(15);
        crc = n >= 256 && HasWideFolding() ? UpdateFoldedWide(crc, p, chunk) : UpdateFolded(crc, p, chunk);
        p += chunk;
        n -= chunk;
    }
#endif
    return UpdateSliced(crc, p, n);
}

} // namespace

extern "C" {

RTS_UI32 CRC32Init(void)
{
    return 0xFFFFFFFFu;
}

RTS_UI32 CRC32Update(RTS_UI32 ulCRC, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    return ~Update(ulCRC, pData, ulSize);
}

RTS_UI32 CRC32Finish(RTS_UI32 ulCRC)
{
    return ulCRC;
}

RTS_UI32 CRC32Update2(RTS_UI32 ulCRC, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    return Update(ulCRC, pData, ulSize);
}

RTS_UI32 CRC32Finish2(RTS_UI32 ulCRC)
{
    return ~ulCRC;
}

} // extern "C"
