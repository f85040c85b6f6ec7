// Wide strings (16-bit units), Windows-1252 mapping of single-byte text, UTF-8 / UTF-16 conversion
// and validity checks, the argument tokenizer, binary search over u32-keyed tables and the build date.
#include "CMUtils.h"
#include "CMUtilsInternal.h"
#include "CalendarDays.h"

#include <cstdio>
#include <cstring>

namespace {

/* Windows-1252 characters of the bytes 0x80..0x9F; the unassigned positions map to themselves. */
constexpr RTS_WCHAR kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// A char may be signed, so the byte is made unsigned before the range test and the table index.
// Byte 0x80 gives 0x20AC from the table, while 0xE9 lies outside 0x80..0x9F and becomes 0x00E9.
inline RTS_WCHAR ByteToUnit(char c)
{
    RTS_UI8 b = (RTS_UI8)c;
    return (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : (RTS_WCHAR)b;
}

// Inverse of ByteToUnit when cp1252 is set. Units below 0x100 skip the table, which also brings
// the self-mapped positions such as 0x81 back unchanged. A unit without a table entry keeps only
// its low byte: 0x20AC becomes 0x80 with cp1252, but 0xAC without it.
inline char UnitToByte(RTS_WCHAR u, bool cp1252)
{
    if (cp1252 && u >= 0x100) {
        for (int i = 0; i < 32; i++) {
            // The index is the distance from 0x80: 0x2122 sits at index 25 and yields byte 0x99.
            if (kCp1252High[i] == u)
                return (char)(0x80 + i);
        }
    }
    return (char)(u & 0xFF);
}

// Copies as much as fits and terminates the result even when it is cut. With nUnits 3, "abc"
// becomes "ab" and ERR_FAILED; with nUnits 4 it fits whole.
RTS_RESULT StrToWide(const char *psz, RTS_WCHAR *pwszDest, RTS_UI64 nUnits)
{
    if (psz == nullptr || pwszDest == nullptr || nUnits == 0)
        return ERR_PARAMETER;
    RTS_UI64 i = 0;
    // Testing i + 1 keeps one unit free, so the terminator written after the loop stays inside the
    // buffer.
    for (; psz[i] != '\0' && i + 1 < nUnits; i++)
        pwszDest[i] = ByteToUnit(psz[i]);
    pwszDest[i] = 0;
    // The loop stops either at the end of the source or at the end of the room; a source character
    // still waiting at i means the text was cut.
    return psz[i] != '\0' ? ERR_FAILED : ERR_OK;
}

// Writes one byte per unit, so nSize needs the unit count plus one, and a surrogate pair turns
// into two separate bytes. Cutting and termination work as in StrToWide.
RTS_RESULT WideToStr(const RTS_WCHAR *pwsz, char *pszDest, RTS_UI64 nSize, bool cp1252)
{
    if (pwsz == nullptr || pszDest == nullptr || nSize == 0)
        return ERR_PARAMETER;
    RTS_UI64 i = 0;
    for (; pwsz[i] != 0 && i + 1 < nSize; i++)
        pszDest[i] = UnitToByte(pwsz[i], cp1252);
    pszDest[i] = '\0';
    return pwsz[i] != 0 ? ERR_FAILED : ERR_OK;
}

// The caller chooses what a cut copy returns, because the two exported families differ:
// CMUtlwstrcpy reports ERR_BUFFERSIZE, CMUtlcwstrcpy reports ERR_OK. The destination is terminated
// in both cases.
RTS_RESULT WideCopy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_RESULT cutResult)
{
    if (pwszDest == nullptr || pwszSrc == nullptr || nUnits == 0)
        return ERR_PARAMETER;
    RTS_UI64 i = 0;
    for (; pwszSrc[i] != 0 && i + 1 < nUnits; i++)
        pwszDest[i] = pwszSrc[i];
    pwszDest[i] = 0;
    return pwszSrc[i] != 0 ? cutResult : ERR_OK;
}

// Appends the whole source or nothing: when the room is too small, the destination keeps its old
// text. This differs from WideCopy, which cuts.
RTS_RESULT WideCat(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_RESULT tooSmallResult)
{
    if (pwszDest == nullptr || pwszSrc == nullptr || nUnits == 0)
        return ERR_PARAMETER;
    // The scan is bounded by nUnits. A destination without a terminator ends with cur equal to
    // nUnits and is then refused as too small.
    RTS_UI64 cur = 0;
    while (cur < nUnits && pwszDest[cur] != 0)
        cur++;
    RTS_UI64 len = CMUtlwstrlen(pwszSrc);
    // The equal case fails because the terminator needs a unit too. With nUnits 8 and 3 units
    // present, 4 more fit (3 + 4 = 7), but 5 do not.
    if (cur + len >= nUnits)
        return tooSmallResult;
    // Running up to and including len copies the source's terminator along with the text.
    for (RTS_UI64 i = 0; i <= len; i++)
        pwszDest[cur + i] = pwszSrc[i];
    return ERR_OK;
}

// ERR_OK means that exactly n units were copied. A source that ends earlier gives ERR_FAILED just
// as a full buffer does: "ab" with n 5 is copied whole and terminated, yet returns ERR_FAILED.
RTS_RESULT WideNCopy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_UI64 n)
{
    // With nothing to write to or read from, only n decides: a request for zero units succeeds and
    // leaves the destination untouched.
    if (pwszDest == nullptr || pwszSrc == nullptr || nUnits == 0)
        return n > 0 ? ERR_FAILED : ERR_OK;
    RTS_UI64 i = 0;
    for (; i < n && pwszSrc[i] != 0 && i + 1 < nUnits; i++)
        pwszDest[i] = pwszSrc[i];
    pwszDest[i] = 0;
    return i < n ? ERR_FAILED : ERR_OK;
}

// Changes the text in place and returns the same pointer. Only the ASCII letters are converted; a
// unit such as 0x00E4 stays as it is.
RTS_WCHAR *WideCase(RTS_WCHAR *pwsz, bool upper)
{
    if (pwsz == nullptr)
        return nullptr;
    for (RTS_WCHAR *p = pwsz; *p != 0; p++) {
        if (upper && *p >= 'a' && *p <= 'z')
            *p = (RTS_WCHAR)(*p - ('a' - 'A'));
        else if (!upper && *p >= 'A' && *p <= 'Z')
            *p = (RTS_WCHAR)(*p + ('a' - 'A'));
    }
    return pwsz;
}

/* ---- one code point ---- */

constexpr RTS_UI32 kReplacement = 0xFFFD;

// Covers high and low halves alike. The UTF-8 paths need this test because DecodeUtf8 lets encoded
// surrogates through.
inline bool IsSurrogate(RTS_UI32 cp)
{
    return cp >= 0xD800 && cp <= 0xDFFF;
}

/* Decodes one UTF-8 code point from the n > 0 bytes available. Returns the number of bytes it took,
   or 0 for an invalid sequence (a bad or truncated lead, a missing continuation byte, an overlong
   form, or a value above U+10FFFF). Encoded surrogates are decoded and left to the caller. */
inline unsigned DecodeUtf8(const RTS_UI8 *p, RTS_UI64 n, RTS_UI32 &cp)
{
    RTS_UI8 b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // minimum is the smallest value that really needs the chosen length. The bytes C0 80 decode to
    // 0, which is below 0x80, and are therefore rejected as overlong.
    unsigned len;
    RTS_UI32 value, minimum;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        value = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        value = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        value = b0 & 0x07;
        minimum = 0x10000;
    } else {
        // Reached by a continuation byte (0x80..0xBF) in lead position and by 0xF8..0xFF.
        return 0;
    }
    // Must come before the loop, which reads up to p[len - 1] without looking at n again.
    if (n < len)
        return 0;
    for (unsigned i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x02 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (p[i] & 0x3F);
    }
    /* An overlong form could smuggle a NUL, a '/' or a '.' past checks made on the encoded text. */
    if (value < minimum || value > 0x10FFFF)
        return 0;
    // cp is set only on success, so callers have to check the returned length before they use it.
    cp = value;
    return len;
}

/* Decodes one UTF-16 code point from the n > 0 units available; 0 for a lone surrogate. */
inline unsigned DecodeUtf16(const RTS_WCHAR *p, RTS_UI64 n, RTS_UI32 &cp)
{
    RTS_WCHAR u = p[0];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return 1;
    }
    // The order matters: n < 2 is tested before p[1] is read. A low half in first position fails
    // as well.
    if (u >= 0xDC00 || n < 2 || p[1] < 0xDC00 || p[1] > 0xDFFF)
        return 0;
    // Each half carries ten bits. D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 =
    // 0x1F600.
    cp = 0x10000 + ((RTS_UI32)(u & 0x3FF) << 10 | (p[1] & 0x3FF));
    return 2;
}

/* Encodes into the room available; 0 when it does not fit. */
inline unsigned EncodeUtf8(RTS_UI32 cp, RTS_UI8 *p, RTS_UI64 room)
{
    // The room is checked before the first byte of each form is stored, so a character that does
    // not fit leaves no partial bytes behind. Surrogates are not filtered here; the caller has to
    // pass a valid code point.
    if (cp < 0x80) {
        if (room < 1)
            return 0;
        p[0] = (RTS_UI8)cp;
        return 1;
    }
    if (cp < 0x800) {
        if (room < 2)
            return 0;
        p[0] = (RTS_UI8)(0xC0 | (cp >> 6));
        p[1] = (RTS_UI8)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        if (room < 3)
            return 0;
        p[0] = (RTS_UI8)(0xE0 | (cp >> 12));
        p[1] = (RTS_UI8)(0x80 | ((cp >> 6) & 0x3F));
        p[2] = (RTS_UI8)(0x80 | (cp & 0x3F));
        return 3;
    }
    if (room < 4)
        return 0;
    p[0] = (RTS_UI8)(0xF0 | (cp >> 18));
    p[1] = (RTS_UI8)(0x80 | ((cp >> 12) & 0x3F));
    p[2] = (RTS_UI8)(0x80 | ((cp >> 6) & 0x3F));
    p[3] = (RTS_UI8)(0x80 | (cp & 0x3F));
    return 4;
}

// Returns the number of units written, or 0 with nothing written when the room is too small.
// Values up to 0xFFFF are stored as they are, so callers replace surrogates first.
inline unsigned EncodeUtf16(RTS_UI32 cp, RTS_WCHAR *p, RTS_UI64 room)
{
    if (cp <= 0xFFFF) {
        if (room < 1)
            return 0;
        p[0] = (RTS_WCHAR)cp;
        return 1;
    }
    if (room < 2)
        return 0;
    p[0] = (RTS_WCHAR)(0xD800 | ((cp - 0x10000) >> 10));
    // The offset 0x10000 need not be subtracted here because its low ten bits are zero. 0x1F600
    // gives D83D and DE00.
    p[1] = (RTS_WCHAR)(0xDC00 | (cp & 0x3FF));
    return 2;
}

} // namespace

namespace cmutl {

// Takes the fixed layouts of __DATE__ ("Jan  5 2024") and __TIME__ ("13:05:09").
RTS_RESULT ParseBuildDate(const char *pszDate, const char *pszTime, RTC_DATE *pDate)
{
    if (pDate == nullptr)
        return ERR_PARAMETER;
    // Cleared before the text is looked at, so a failed parse leaves an all-zero date rather than
    // stale fields.
    std::memset(pDate, 0, sizeof(*pDate));
    // The length test also guarantees that pszDate + 3 below points into the string.
    if (pszDate == nullptr || pszTime == nullptr || std::strlen(pszDate) != 11 || std::strlen(pszTime) != 8)
        return ERR_FAILED;
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int month = 0;
    for (int i = 0; i < 12; i++) {
        // The names lie three characters apart: "Mar" matches at offset 6, where i is 2, and gives
        // month 3. Without a match month stays 0 and the parse fails.
        if (std::strncmp(pszDate, months + 3 * i, 3) == 0)
            month = i + 1;
    }
    int day, year, hour, minute, second;
    // %3d skips leading blanks, so a day padded with a space ("  5") parses like a two-digit one.
    if (month == 0 || std::sscanf(pszDate + 3, "%3d %d", &day, &year) != 2 ||
        std::sscanf(pszTime, "%02d:%02d:%02d", &hour, &minute, &second) != 3)
        return ERR_FAILED;
    pDate->wYear = (RTS_UI16)year;
    pDate->wMonth = (RTS_UI16)month;
    pDate->wDay = (RTS_UI16)day;
    pDate->wHour = (RTS_UI16)hour;
    pDate->wMinute = (RTS_UI16)minute;
    pDate->wSecond = (RTS_UI16)second;
    pDate->wMilliseconds = 0;
    pDate->wYday = (RTS_UI16)calendar::DayOfYear(month, day, year);
    pDate->wDayOfWeek = (RTS_UI16)calendar::DayOfWeek(month, day, year);
    return ERR_OK;
}

} // namespace cmutl

extern "C" {

/* ---- wide strings ---- */

RTS_SIZE CMUtlwstrlen(const RTS_WCHAR *pwsz)
{
    if (pwsz == nullptr)
        return 0;
    RTS_SIZE n = 0;
    while (pwsz[n] != 0)
        n++;
    return n;
}

// Orders by unit value, not by language rules. A null argument yields 0, the same result as equal
// strings.
RTS_I32 CMUtlwstrcmp(const RTS_WCHAR *pwszA, const RTS_WCHAR *pwszB)
{
    if (pwszA == nullptr || pwszB == nullptr)
        return 0;
    RTS_SIZE i = 0;
    // Testing only A for its end is enough: if B ends first, the units differ and the loop stops
    // there.
    while (pwszA[i] != 0 && pwszA[i] == pwszB[i])
        i++;
    return (RTS_I32)pwszA[i] - (RTS_I32)pwszB[i];
}

RTS_I32 CMUtlwstrncmp(const RTS_WCHAR *pwszA, const RTS_WCHAR *pwszB, RTS_SIZE n)
{
    if (pwszA == nullptr || pwszB == nullptr)
        return 0;
    // A count of 0 still compares the first unit, so "a" against "b" with n 0 is unequal.
    if (n == 0)
        n = 1;
    for (RTS_SIZE i = 0; i < n; i++) {
        // The second test stops at a shared terminator, where the difference is 0, and keeps the
        // loop from reading past both strings.
        if (pwszA[i] != pwszB[i] || pwszA[i] == 0)
            return (RTS_I32)pwszA[i] - (RTS_I32)pwszB[i];
    }
    return 0;
}

RTS_RESULT CMUtlwstrcpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc)
{
    return WideCopy(pwszDest, nUnits, pwszSrc, ERR_BUFFERSIZE);
}

RTS_RESULT CMUtlwstrcat(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc)
{
    return WideCat(pwszDest, nUnits, pwszSrc, ERR_BUFFERSIZE);
}

RTS_RESULT CMUtlwstrncpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_UI64 n)
{
    return WideNCopy(pwszDest, nUnits, pwszSrc, n);
}

RTS_WCHAR *CMUtlwtolower(RTS_WCHAR *pwsz)
{
    return WideCase(pwsz, false);
}

RTS_WCHAR *CMUtlwtoupper(RTS_WCHAR *pwsz)
{
    return WideCase(pwsz, true);
}

// The search ends before the terminator, so looking for 0 returns nullptr, unlike strchr. The
// result points into the caller's string.
RTS_WCHAR *CMUtlwstrchr(const RTS_WCHAR *pwsz, RTS_WCHAR c)
{
    if (pwsz == nullptr)
        return nullptr;
    for (; *pwsz != 0; pwsz++) {
        if (*pwsz == c)
            return const_cast<RTS_WCHAR *>(pwsz);
    }
    return nullptr;
}

RTS_RESULT CMUtlStrToW(const char *psz, RTS_WCHAR *pwszDest, RTS_UI64 nUnits)
{
    return StrToWide(psz, pwszDest, nUnits);
}

// Maps back through Windows-1252, so text from CMUtlStrToW survives the round trip. CMUtlCWToStr
// differs by keeping just the low byte.
RTS_RESULT CMUtlWToStr(const RTS_WCHAR *pwsz, char *pszDest, RTS_UI64 nSize)
{
    return WideToStr(pwsz, pszDest, nSize, true);
}

RTS_SIZE CMUtlcwstrlen(const RTS_WCHAR *pwsz)
{
    return CMUtlwstrlen(pwsz);
}

RTS_I32 CMUtlcwstrcmp(const RTS_WCHAR *pwszA, const RTS_WCHAR *pwszB)
{
    return CMUtlwstrcmp(pwszA, pwszB);
}

// A cut copy still returns ERR_OK here; a caller that must notice the cut has to compare lengths
// itself.
RTS_RESULT CMUtlcwstrcpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc)
{
    return WideCopy(pwszDest, nUnits, pwszSrc, ERR_OK);
}

// Too little room is reported as ERR_PARAMETER, the same code as for a null pointer, and nothing
// is appended.
RTS_RESULT CMUtlcwstrcat(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc)
{
    return WideCat(pwszDest, nUnits, pwszSrc, ERR_PARAMETER);
}

RTS_RESULT CMUtlcwstrncpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_UI64 n)
{
    return WideNCopy(pwszDest, nUnits, pwszSrc, n);
}

RTS_WCHAR *CMUtlcwtolower(RTS_WCHAR *pwsz)
{
    return WideCase(pwsz, false);
}

RTS_WCHAR *CMUtlcwtoupper(RTS_WCHAR *pwsz)
{
    return WideCase(pwsz, true);
}

RTS_WCHAR *CMUtlcwstrchr(const RTS_WCHAR *pwsz, RTS_WCHAR c)
{
    return CMUtlwstrchr(pwsz, c);
}

RTS_RESULT CMUtlStrToCW(const char *psz, RTS_WCHAR *pwszDest, RTS_UI64 nUnits)
{
    return StrToWide(psz, pwszDest, nUnits);
}

// Without the table, byte 0x80 widened to 0x20AC by CMUtlStrToCW comes back as 0xAC.
RTS_RESULT CMUtlCWToStr(const RTS_WCHAR *pwsz, char *pszDest, RTS_UI64 nSize)
{
    return WideToStr(pwsz, pszDest, nSize, false);
}

/* ---- UTF ---- */

RTS_RESULT CMUtlCheckUtf16Encoding(const RTS_WCHAR *pwsz, RTS_UI64 nUnits)
{
    if (pwsz == nullptr || nUnits == 0)
        return ERR_PARAMETER;
    RTS_UI64 i = 0;
    while (i < nUnits && pwsz[i] != 0) {
        RTS_UI32 cp;
        // Only the remaining units are offered, so a pair split by the nUnits limit counts as
        // invalid.
        unsigned len = DecodeUtf16(pwsz + i, nUnits - i, cp);
        if (len == 0)
            return ERR_INVALID_ENCODING;
        i += len;
    }
    return ERR_OK;
}

RTS_RESULT CMUtlCheckUtf8Encoding(const char *psz, RTS_UI64 nSize)
{
    if (psz == nullptr || nSize == 0)
        return ERR_PARAMETER;
    const RTS_UI8 *p = reinterpret_cast<const RTS_UI8 *>(psz);
    RTS_UI64 i = 0;
    while (i < nSize && p[i] != 0) {
        RTS_UI32 cp;
        unsigned len = DecodeUtf8(p + i, nSize - i, cp);
        // The length is tested first because cp has no value after a failed decode.
        if (len == 0 || IsSurrogate(cp))
            return ERR_INVALID_ENCODING;
        i += len;
    }
    return ERR_OK;
}

RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR *pwszSrc, RTS_UI64 nUnits, char *pszDest, RTS_UI64 nDestSize)
{
    if (pwszSrc == nullptr || pszDest == nullptr || nUnits == 0 || nDestSize == 0)
        return ERR_PARAMETER;
    RTS_UI8 *out = reinterpret_cast<RTS_UI8 *>(pszDest);
    // lastStart remembers where the last written character begins, so that a full buffer can later
    // lose that character as a whole.
    RTS_UI64 consumed = 0, written = 0, lastStart = 0;
    bool replaced = false, full = false;
    while (consumed < nUnits && pwszSrc[consumed] != 0) {
        /* Plain ASCII needs neither decoding nor room checks beyond one byte. */
        RTS_WCHAR u = pwszSrc[consumed];
        if (u < 0x80) {
            if (written >= nDestSize) {
                full = true;
                break;
            }
            lastStart = written;
            out[written++] = (RTS_UI8)u;
            consumed++;
            continue;
        }
        RTS_UI32 cp;
        unsigned len = DecodeUtf16(pwszSrc + consumed, nUnits - consumed, cp);
        // A lone surrogate uses up one unit and becomes U+FFFD; conversion then resumes with the
        // next unit.
        if (len == 0) {
            cp = kReplacement;
            len = 1;
            replaced = true;
        }
        unsigned n = EncodeUtf8(cp, out + written, nDestSize - written);
        if (n == 0) {
            full = true;
            break;
        }
        lastStart = written;
        written += n;
        consumed += len;
    }
    // An exactly filled buffer counts as full even when the whole source was converted, since no
    // byte is left for a terminator.
    if (written == nDestSize)
        full = true;
    // A terminator is written only if the source stopped before nUnits. "ab" with nUnits 2 is left
    // unterminated; with nUnits 3, counting its zero, it is terminated. With 3 bytes of room,
    // "abcd" ends as "ab" and ERR_BUFFERSIZE.
    if (consumed < nUnits) {
        if (written < nDestSize)
            out[written] = 0;
        else
            out[lastStart] = 0; /* no room behind the text: drop its last character whole, so it stays valid UTF-8 */
    }
    // A full buffer takes precedence over replaced characters, so ERR_BUFFERSIZE does not rule out
    // replacements.
    return full ? ERR_BUFFERSIZE : (replaced ? ERR_CONVERSION_INCOMPLETE : ERR_OK);
}

RTS_RESULT CMUtlUtf8ToW(const char *pszSrc, RTS_UI64 nSize, RTS_WCHAR *pwszDest, RTS_UI64 nDestUnits)
{
    if (pszSrc == nullptr || pwszDest == nullptr || nSize == 0 || nDestUnits == 0)
        return ERR_PARAMETER;
    const RTS_UI8 *in = reinterpret_cast<const RTS_UI8 *>(pszSrc);
    RTS_UI64 consumed = 0, written = 0, lastStart = 0;
    bool replaced = false, full = false;
    while (consumed < nSize && in[consumed] != 0) {
        RTS_UI8 b = in[consumed];
        if (b < 0x80) {
            if (written >= nDestUnits) {
                full = true;
                break;
            }
            lastStart = written;
            pwszDest[written++] = b;
            consumed++;
            continue;
        }
        RTS_UI32 cp;
        unsigned len = DecodeUtf8(in + consumed, nSize - consumed, cp);
        // Only one byte is skipped, so decoding can pick up again at the next lead. A truncated E2
        // 82 at the end yields two replacement characters.
        if (len == 0) {
            cp = kReplacement;
            len = 1;
            replaced = true;
        } else if (IsSurrogate(cp)) {
            // len keeps its value here, so the three bytes ED A0 80 become a single U+FFFD.
            cp = kReplacement;
            replaced = true;
        }
        unsigned n = EncodeUtf16(cp, pwszDest + written, nDestUnits - written);
        if (n == 0) {
            full = true;
            break;
        }
        lastStart = written;
        written += n;
        consumed += len;
    }
    if (written == nDestUnits)
        full = true;
    // As in CMUtlWToUtf8, a source that uses all nSize bytes gets no terminator; include its zero
    // byte in nSize to have one written.
    if (consumed < nSize) {
        if (written < nDestUnits)
            pwszDest[written] = 0;
        else
            pwszDest[lastStart] = 0; /* never leave half a surrogate pair in front of the terminator */
    }
    return full ? ERR_BUFFERSIZE : (replaced ? ERR_CONVERSION_INCOMPLETE : ERR_OK);
}

/* ---- argument tokenizer ---- */

RTS_RESULT CMUtlArgumentTokenizer(char *pszLine, char **ppszArgs, RTS_UI64 *pnCount, const char *pszSeparator)
{
    if (pszLine == nullptr || pnCount == nullptr)
        return ERR_PARAMETER;
    const char *sep = pszSeparator ? pszSeparator : " ";
    // Exactly one separator character is accepted; an empty or longer string is refused.
    if (sep[0] == '\0' || sep[1] != '\0')
        return ERR_PARAMETER;
    if (ppszArgs == nullptr && *pnCount != CMUTL_TOKENIZER_COUNT_ONLY)
        return ERR_PARAMETER;
    const char s = sep[0];
    // *pnCount is read as the number of slots and later overwritten with the number of arguments
    // found, so it must be set again before another call.
    const RTS_UI64 capacity = *pnCount;
    if (*pszLine == '\0' || capacity == 0) {
        *pnCount = 0;
        return ERR_OK;
    }
    char *p = pszLine;
    while (*p == ' ')
        p++;
    // The trimming shortens the caller's line in place, also when the arguments are only counted.
    char *end = p + std::strlen(p);
    while (end > p && end[-1] == ' ')
        end--;
    while (end > p && end[-1] == s)
        end--;
    *end = '\0';

    RTS_UI64 count = 0;
    while (count < capacity) {
        // Runs of separators collapse, so "a;;b" with ';' gives two arguments and no empty one
        // between them.
        while (*p == s)
            p++;
        if (*p == '\0')
            break;
        // The separator is located before white space is skipped, so the field's end is known even
        // if the field turns out to be blank and is not counted.
        char *next = std::strchr(p, s);
        char *arg = CMUtlSkipWhiteSpace(p);
        bool empty = (*arg == '\0' || *arg == s);
        if (!empty) {
            if (ppszArgs != nullptr) {
                // The slots point into the caller's line, which has to outlive them. With two
                // slots, "a b c" gives "a" and "b c".
                ppszArgs[count] = arg;
                /* The last slot keeps the rest of the line, separators included. */
                if (next != nullptr && count + 1 < capacity)
                    *next = '\0';
            }
            count++;
        }
        if (next == nullptr)
            break;
        // next was saved beforehand, so the scan continues correctly even where the separator has
        // been overwritten with a terminator.
        p = next + 1;
    }
    *pnCount = count;
    return ERR_OK;
}

/* ---- binary search ---- */

RTS_I64 CMUtlBinarySearch_UI32(const void *pTable, RTS_UI64 nTableSize, RTS_UI64 nRowSize, RTS_UI64 nKeyOffset,
                               RTS_UI64 nFirstIndex, RTS_UI32 ulKey, RTS_RESULT *pResult)
{
    // The offset is compared with the row size before the subtraction, which could otherwise wrap.
    // With 8-byte rows, offset 4 is accepted and offset 5, leaving 3 bytes, is not.
    if (pTable == nullptr || nRowSize == 0 || nTableSize < nRowSize || nKeyOffset > nRowSize ||
        nRowSize - nKeyOffset < sizeof(RTS_UI32)) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return -1;
    }
    const RTS_UI8 *base = static_cast<const RTS_UI8 *>(pTable);
    // An incomplete row at the end is ignored: 20 bytes of 8-byte rows count as 2.
    RTS_UI64 rows = nTableSize / nRowSize;
    if (nFirstIndex < rows) {
        // The rows from nFirstIndex on must be sorted by ascending key. Where keys repeat,
        // whichever matching row is probed first is returned.
        RTS_UI64 low = nFirstIndex, high = rows - 1;
        while (low <= high) {
            RTS_UI64 middle = low + (high - low) / 2;
            RTS_UI32 k;
            // Copied bytewise because the row size and offset need not leave the key aligned.
            std::memcpy(&k, base + middle * nRowSize + nKeyOffset, sizeof(k));
            if (k == ulKey) {
                if (pResult)
                    *pResult = ERR_OK;
                return (RTS_I64)middle;
            }
            if (k < ulKey) {
                low = middle + 1;
            } else {
                // The indices are unsigned: stepping below row 0 would wrap high to a huge value
                // and keep the loop running outside the table.
                if (middle == 0)
                    break;
                high = middle - 1;
            }
        }
    }
    if (pResult)
        *pResult = ERR_NO_OBJECT;
    return -1;
}

/* ---- build date ---- */

RTS_RESULT CMUtlGetBuildDate(RTC_DATE *pDate)
{
    // Both macros expand here, so the date is the moment this source file was compiled, not the
    // moment the program was linked.
    return cmutl::ParseBuildDate(__DATE__, __TIME__, pDate);
}

} // extern "C"
