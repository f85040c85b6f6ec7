// Bounded string copies and formatting, case-insensitive comparison and search, integer and
// version texts, hexadecimal byte arrays and the text forms of GUIDs.
#include "CMUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Case folding of the "C" locale: only ASCII letters change, other bytes keep their signed value. */
inline int LowerC(char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

inline int UpperC(char c)
{
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Valid digits give 0 to 15, so callers test for a negative value to spot any other character.
    return -1;
}

/* Reads one "%d" field: optional blanks, optional sign, at least one digit. */
bool ReadDecimal(const char *&p, int &value)
{
    const char *start = p;
    char *end = nullptr;
    long v = std::strtol(start, &end, 10);
    // strtol leaves end at the start when it finds no digits; p then keeps its place and value is
    // not written.
    if (end == start)
        return false;
    p = end;
    value = (int)v;
    return true;
}

// Shared by the signed and unsigned conversions, with the sign passed separately from the
// magnitude. It returns null only for an unusable buffer; other failures still leave a terminated
// text in it.
char *IntegerToText(bool negative, RTS_UI32 magnitude, char *pszBuffer, RTS_I32 nSize, RTS_I32 radix, RTS_RESULT *pResult)
{
    if (pszBuffer == nullptr || nSize <= 0) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return nullptr;
    }
    if (radix < 2 || radix > 36) {
        // A bad radix yields the text "0", or an empty text when the buffer has room for the
        // terminator alone.
        if (nSize >= 2)
            std::memcpy(pszBuffer, "0", 2);
        else
            pszBuffer[0] = '\0';
        if (pResult)
            *pResult = ERR_PARAMETER;
        return pszBuffer;
    }
    // Radix 2 is the longest case, with 32 digits for a 32-bit value.
    char digits[33];
    int n = 0;
    // Digits come out lowest first and are reversed on output: 26 in radix 16 gives 'A', then '1',
    // and ends as "0x1A". The loop runs at least once so that 0 becomes "0".
    do {
        RTS_UI32 d = magnitude % (RTS_UI32)radix;
        digits[n++] = (char)(d < 10 ? '0' + d : 'A' + (d - 10));
        magnitude /= (RTS_UI32)radix;
    } while (magnitude != 0);
    const char *prefix = negative ? "-" : (radix == 16 ? "0x" : "");
    RTS_SIZE prefixLen = std::strlen(prefix);
    // Prefix, digits and terminator must all fit, or the text is left empty rather than cut:
    // "0x1A" needs 5 bytes.
    if (prefixLen + (RTS_SIZE)n + 1 > (RTS_SIZE)nSize) {
        pszBuffer[0] = '\0';
        if (pResult)
            *pResult = ERR_PARAMETER;
        return pszBuffer;
    }
    std::memcpy(pszBuffer, prefix, prefixLen);
    char *out = pszBuffer + prefixLen;
    for (int i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    out[n] = '\0';
    if (pResult)
        *pResult = ERR_OK;
    return pszBuffer;
}

inline RTS_UI32 BigEndian32(const RTS_UI8 *b)
{
    // Each byte is widened before its shift, since 0x80 shifted by 24 would not fit a signed int.
    return ((RTS_UI32)b[0] << 24) | ((RTS_UI32)b[1] << 16) | ((RTS_UI32)b[2] << 8) | b[3];
}

} // namespace

extern "C" {

/* ---- bounded copies and lengths ---- */

RTS_RESULT CMUtlSafeStrCpy(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc)
{
    return CMUtlSafeStrCpy2(pszDest, nDestSize, pszSrc, 3);
}

RTS_RESULT CMUtlSafeStrCpy2(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc, RTS_UI32 ulOptions)
{
    (void)ulOptions;
    if (pszDest == nullptr || pszSrc == nullptr || nDestSize == 0)
        return ERR_PARAMETER;
    /* Never read further than the buffer could take: a longer source is cut either way. */
    RTS_SIZE len = strnlen(pszSrc, nDestSize);
    // A length below the buffer size proves the terminator was seen and fits too, so it is copied
    // along. memmove allows source and destination to overlap.
    if (len < nDestSize) {
        std::memmove(pszDest, pszSrc, len + 1);
        return ERR_OK;
    }
    std::memmove(pszDest, pszSrc, nDestSize - 1);
    pszDest[nDestSize - 1] = '\0';
    return ERR_BUFFERSIZE;
}

RTS_RESULT CMUtlSafeStrNCpy(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc, RTS_SIZE n)
{
    if (pszDest == nullptr || pszSrc == nullptr || nDestSize == 0)
        return ERR_PARAMETER;
    /* The source need not be terminated within its first n characters. */
    RTS_SIZE wanted = strnlen(pszSrc, n);
    // One byte is held back for the terminator: 10 wanted characters and an 8-byte buffer give 7
    // copied.
    RTS_SIZE copied = wanted < nDestSize - 1 ? wanted : nDestSize - 1;
    std::memmove(pszDest, pszSrc, copied);
    /* The terminator goes right behind the copied characters. */
    pszDest[copied] = '\0';
    // A count above the buffer size is reported even if the text fitted: "abc" with n = 20 and 16
    // bytes is copied whole, yet gives ERR_BUFFERSIZE.
    if (n > nDestSize || copied < wanted)
        return ERR_BUFFERSIZE;
    return ERR_OK;
}

RTS_RESULT CMUtlSafeStrCat(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc)
{
    if (pszDest == nullptr || pszSrc == nullptr || nDestSize == 0)
        return ERR_PARAMETER;
    RTS_SIZE cur = strnlen(pszDest, nDestSize);
    if (cur >= nDestSize) {
        /* Not a terminated text within the buffer: terminate it, nothing fits behind it. */
        pszDest[nDestSize - 1] = '\0';
        return ERR_BUFFERSIZE;
    }
    // With "abc" in an 8-byte buffer, room is 5: "defg" fits with its terminator, while "defgh" is
    // cut to "defg" and reported.
    RTS_SIZE room = nDestSize - cur; /* including the NUL */
    RTS_SIZE len = strnlen(pszSrc, room);
    if (len < room) {
        std::memmove(pszDest + cur, pszSrc, len + 1);
        return ERR_OK;
    }
    std::memmove(pszDest + cur, pszSrc, room - 1);
    pszDest[nDestSize - 1] = '\0';
    return ERR_BUFFERSIZE;
}

RTS_SIZE CMUtlStrLen(const char *psz)
{
    return psz ? std::strlen(psz) : 0;
}

RTS_SIZE CMUtlStrNLen(const char *psz, RTS_SIZE n)
{
    return psz ? strnlen(psz, n) : 0;
}

void *CMUtlMemCpy(void *pDest, const void *pSrc, RTS_SIZE n)
{
    // Null pointers or a zero count make this a no-op. The two areas must not overlap;
    // CMUtlSafeMemMove is the call for that case.
    if (n != 0 && pDest != nullptr && pSrc != nullptr)
        std::memcpy(pDest, pSrc, n);
    return pDest;
}

RTS_RESULT CMUtlSafeMemCpy(void *pDest, RTS_SIZE nDestSize, const void *pSrc, RTS_SIZE n)
{
    // Too large a count copies nothing at all, unlike the string copies, which cut. Null pointers
    // are refused even when n is 0.
    if (pDest == nullptr || pSrc == nullptr || n > nDestSize)
        return ERR_PARAMETER;
    CMUtlMemCpy(pDest, pSrc, n);
    return ERR_OK;
}

RTS_RESULT CMUtlSafeMemMove(void *pDest, RTS_SIZE nDestSize, const void *pSrc, RTS_SIZE n)
{
    if (pDest == nullptr || pSrc == nullptr || n > nDestSize)
        return ERR_PARAMETER;
    if (n != 0)
        std::memmove(pDest, pSrc, n);
    return ERR_OK;
}

/* ---- formatting ---- */

RTS_RESULT CMUtlvsnprintf(char *pszBuffer, RTS_SIZE nSize, const char *pszFormat, va_list argList)
{
    // Set on every path of the call below, bad arguments included, so it is never read unset.
    RTS_RESULT result;
    CMUtlvsnprintf2(pszBuffer, nSize, &result, pszFormat, argList);
    return result;
}

RTS_RESULT CMUtlsnprintf(char *pszBuffer, RTS_SIZE nSize, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT result = CMUtlvsnprintf(pszBuffer, nSize, pszFormat, args);
    va_end(args);
    return result;
}

RTS_I32 CMUtlvsnprintf2(char *pszBuffer, RTS_SIZE nSize, RTS_RESULT *pResult, const char *pszFormat, va_list argList)
{
    if (pszBuffer == nullptr || nSize == 0 || pszFormat == nullptr) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return 0;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The returned length is that of the full text, even when the buffer took less of it.
    int len = std::vsnprintf(pszBuffer, nSize, pszFormat, argList);
#pragma GCC diagnostic pop
    // Guarantees a terminator even when vsnprintf reports an error.
    pszBuffer[nSize - 1] = '\0';
    // A length equal to the size already means a cut, as the terminator needs a byte: 8 characters
    // do not fit 8 bytes.
    if (pResult)
        *pResult = (len < 0 || (RTS_SIZE)len >= nSize) ? ERR_BUFFERSIZE : ERR_OK;
    return len;
}

RTS_I32 CMUtlsnprintf2(char *pszBuffer, RTS_SIZE nSize, RTS_RESULT *pResult, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_I32 len = CMUtlvsnprintf2(pszBuffer, nSize, pResult, pszFormat, args);
    va_end(args);
    return len;
}

/* ---- case and search ---- */

int CMUtlStrICmp(const char *pszA, const char *pszB)
{
    // A null argument gives -1, even when both are null, so the result cannot be used to order
    // null pointers.
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    for (RTS_SIZE i = 0;; i++) {
        char a = pszA[i], b = pszB[i];
        if (a == '\0' || b == '\0') {
            if (a == b)
                return 0;
            // The text that ends first sorts first: "ab" against "ABC" gives -1.
            return a != '\0' ? 1 : -1;
        }
        int la = LowerC(a), lb = LowerC(b);
        if (la != lb)
            return la - lb;
    }
}

int CMUtlStrNICmp(const char *pszA, const char *pszB, RTS_SIZE n)
{
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    for (RTS_SIZE i = 0; i < n; i++) {
        char a = pszA[i], b = pszB[i];
        int la = LowerC(a), lb = LowerC(b);
        if (la != lb)
            return la - lb;
        // Both characters are the terminator here, so the texts are equal before n is reached and
        // reading must stop.
        if (a == '\0')
            return a - b;
    }
    return 0;
}

char *CMUtlStrIStr(const char *pszText, const char *pszPattern)
{
    if (pszText == nullptr || pszPattern == nullptr)
        return nullptr;
    RTS_SIZE textLen = std::strlen(pszText);
    RTS_SIZE patLen = std::strlen(pszPattern);
    // The length test stops the search once the rest of the text is shorter than the pattern. An
    // empty pattern matches at the start of a non-empty text, but an empty text gives null for any
    // pattern.
    for (RTS_SIZE p = 0; pszText[p] != '\0' && p + patLen <= textLen; p++) {
        if (CMUtlStrNICmp(pszText + p, pszPattern, patLen) == 0)
            return const_cast<char *>(pszText + p);
    }
    return nullptr;
}

char *CMUtlStrRChr(const char *pszFirst, const char *pszStart, char c)
{
    if (pszFirst == nullptr || pszStart == nullptr || pszStart < pszFirst)
        return nullptr;
    // Searches backwards from pszStart, which is itself examined, down to pszFirst. Testing for
    // the first position before stepping keeps p from moving in front of the text.
    for (const char *p = pszStart;; p--) {
        if (*p == c)
            return const_cast<char *>(p);
        if (p == pszFirst)
            return nullptr;
    }
}

char *CMUtlStrlwr(char *psz)
{
    if (psz == nullptr)
        return nullptr;
    for (char *p = psz; *p; p++)
        *p = (char)LowerC(*p);
    return psz;
}

char *CMUtlStrupr(char *psz)
{
    if (psz == nullptr)
        return nullptr;
    for (char *p = psz; *p; p++)
        *p = (char)UpperC(*p);
    return psz;
}

char *CMUtlStrToLower(char *psz)
{
    return CMUtlStrlwr(psz);
}

char *CMUtlStrToUpper(char *psz)
{
    return CMUtlStrupr(psz);
}

char *CMUtlStrrev(char *psz)
{
    if (psz == nullptr)
        return nullptr;
    RTS_SIZE len = std::strlen(psz);
    // j is one past the right-hand character, so an empty text ends at once without j - 1
    // wrapping. For "abcd" the swaps are 0 with 3 and 1 with 2, then i = j = 2 ends the loop.
    for (RTS_SIZE i = 0, j = len; i + 1 < j; i++, j--) {
        char t = psz[i];
        psz[i] = psz[j - 1];
        psz[j - 1] = t;
    }
    return psz;
}

char *CMUtlSkipWhiteSpace(const char *psz)
{
    if (psz == nullptr)
        return nullptr;
    // Only blanks and tabs are skipped; a line break or the terminator stops the scan.
    while (*psz == ' ' || *psz == '\t')
        psz++;
    return const_cast<char *>(psz);
}

/* ---- numbers and versions ---- */

char *CMUtlLtoa(RTS_I32 value, char *pszBuffer, RTS_I32 nSize, RTS_I32 radix, RTS_RESULT *pResult)
{
    // Only radix 10 shows a sign. Other radixes print the bit pattern, so -1 in radix 16 becomes
    // "0xFFFFFFFF".
    bool negative = value < 0 && radix == 10;
    // Negating in unsigned arithmetic also handles the smallest value, -2147483648, whose
    // magnitude does not fit a signed 32-bit integer.
    RTS_UI32 magnitude = negative ? 0u - (RTS_UI32)value : (RTS_UI32)value;
    return IntegerToText(negative, magnitude, pszBuffer, nSize, radix, pResult);
}

char *CMUtlUltoa(RTS_UI32 value, char *pszBuffer, RTS_I32 nSize, RTS_I32 radix, RTS_RESULT *pResult)
{
    return IntegerToText(false, value, pszBuffer, nSize, radix, pResult);
}

RTS_RESULT CMUtlVersionToString(RTS_UI32 ulVersion, char *pszBuffer, RTS_SIZE nSize)
{
    return CMUtlsnprintf(pszBuffer, nSize, "%d.%d.%d.%d", (int)RTS_VERSION_MAJOR(ulVersion), (int)RTS_VERSION_MINOR(ulVersion),
                         (int)RTS_VERSION_SP(ulVersion), (int)RTS_VERSION_PATCH(ulVersion));
}

RTS_RESULT CMUtlStringToVersion(const char *pszVersion, RTS_UI32 *pulVersion)
{
    if (pszVersion == nullptr || pulVersion == nullptr)
        return ERR_PARAMETER;
    int part[4];
    const char *p = pszVersion;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.')
                return ERR_FAILED;
            p++;
        }
        if (!ReadDecimal(p, part[i]))
            return ERR_FAILED;
    }
    *pulVersion = ((RTS_UI32)part[0] << 24) | (((RTS_UI32)part[1] & 0xFF) << 16) | (((RTS_UI32)part[2] & 0xFF) << 8) |
                  ((RTS_UI32)part[3] & 0xFF);
    return ERR_OK;
}

RTS_RESULT CMUtlByteArrayToString(const RTS_UI8 *pBytes, RTS_SIZE nCount, char *pszBuffer, RTS_SIZE *pnSize)
{
    if (pBytes == nullptr || pszBuffer == nullptr || pnSize == nullptr || nCount == 0)
        return ERR_PARAMETER;
    // The first test keeps 2 * nCount + 1 from wrapping. On entry *pnSize is the buffer capacity;
    // on success it becomes the bytes used, terminator included, so 0A FF gives "0aff" and 5.
    if (nCount > (((RTS_SIZE)-1) - 1) / 2 || *pnSize < 2 * nCount + 1)
        return ERR_PARAMETER;
    static const char hex[] = "0123456789abcdef";
    for (RTS_SIZE i = 0; i < nCount; i++) {
        pszBuffer[2 * i] = hex[pBytes[i] >> 4];
        pszBuffer[2 * i + 1] = hex[pBytes[i] & 0xF];
    }
    pszBuffer[2 * nCount] = '\0';
    *pnSize = 2 * nCount + 1;
    return ERR_OK;
}

RTS_RESULT CMUtlStringToByteArray(const char *pszHex, RTS_UI8 *pBuffer, RTS_SIZE *pnSize)
{
    if (pszHex == nullptr || pBuffer == nullptr || pnSize == nullptr)
        return ERR_PARAMETER;
    RTS_SIZE len = std::strlen(pszHex);
    // Two digits make one byte, so an odd length is refused; *pnSize counts bytes here, both as
    // capacity and as result.
    if (len == 0 || (len % 2) != 0 || *pnSize < len / 2)
        return ERR_PARAMETER;
    // All digits are checked before the first byte is written, so a bad one leaves the output
    // buffer and *pnSize as they were.
    for (RTS_SIZE i = 0; i < len; i++) {
        if (HexDigitValue(pszHex[i]) < 0)
            return ERR_FAILED;
    }
    for (RTS_SIZE i = 0; i < len / 2; i++)
        pBuffer[i] = (RTS_UI8)((HexDigitValue(pszHex[2 * i]) << 4) | HexDigitValue(pszHex[2 * i + 1]));
    *pnSize = len / 2;
    return ERR_OK;
}

/* ---- GUIDs ---- */

RTS_RESULT CMUtlGUIDToString(const RTS_GUID *pGuid, char *pszBuffer, RTS_SIZE nSize)
{
    // Checked up front because the snprintf result below is not looked at.
    if (pGuid == nullptr || pszBuffer == nullptr || nSize <= CMUTL_GUID_TEXT_LEN)
        return ERR_PARAMETER;
    std::snprintf(pszBuffer, nSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned)pGuid->Data1,
                  (unsigned)pGuid->Data2, (unsigned)pGuid->Data3, pGuid->Data4[0], pGuid->Data4[1], pGuid->Data4[2],
                  pGuid->Data4[3], pGuid->Data4[4], pGuid->Data4[5], pGuid->Data4[6], pGuid->Data4[7]);
    return ERR_OK;
}

RTS_RESULT CMUtlStringToGUID(const char *pszGuid, RTS_GUID *pGuid)
{
    if (pszGuid == nullptr || pGuid == nullptr)
        return ERR_PARAMETER;
    // The longest form has 37 characters, so no more are examined and a longer text is judged by
    // its beginning.
    RTS_SIZE len = strnlen(pszGuid, 37);
    const char *s = pszGuid;
    const char *first;
    RTS_SIZE used;
    bool wordForm;
    // The dash positions select the form: four groups of 8 digits, braced or bare, or the usual
    // 8-4-4-4-12 grouping. The length is tested first so that no index goes past the terminator.
    if (len >= 37 && s[0] == '{' && s[9] == '-' && s[18] == '-' && s[27] == '-' && s[36] == '}') {
        first = s + 1;
        used = 35;
        wordForm = false;
    } else if (len >= 35 && s[8] == '-' && s[17] == '-' && s[26] == '-') {
        first = s;
        used = 35;
        wordForm = true;
    } else if (len >= 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-') {
        first = s;
        used = 36;
        wordForm = false;
    } else {
        return ERR_INVALID_GUID;
    }
    RTS_UI8 bytes[16];
    int digits = 0;
    for (RTS_SIZE i = 0; i < used; i++) {
        int v = HexDigitValue(first[i]);
        // Dashes are passed over here. Any other character that is not a digit is passed over too,
        // but then leaves fewer than 32 digits and fails the count below.
        if (v < 0)
            continue;
        // 32 digits fill the 16 bytes, so a further one must be stopped before it is stored.
        if (digits == 32)
            return ERR_INVALID_GUID;
        // An even digit sets the high half and clears the low one, so bytes needs no initial
        // value.
        if ((digits & 1) == 0)
            bytes[digits / 2] = (RTS_UI8)(v << 4);
        else
            bytes[digits / 2] |= (RTS_UI8)v;
        digits++;
    }
    if (digits != 32)
        return ERR_INVALID_GUID;
    // Built in a local first, so the caller's record changes only on success.
    RTS_GUID g;
    if (wordForm) {
        /* Each 8-digit group is one u32 written most significant digit first. */
        RTS_UI32 words[4];
        for (int i = 0; i < 4; i++)
            words[i] = BigEndian32(bytes + 4 * i);
        static_assert(sizeof(words) == sizeof(g));
        // The words are stored in the machine's byte order: on a little-endian machine a second
        // group of 44556677 makes Data2 0x6677 and Data3 0x4455.
        std::memcpy(&g, words, sizeof(g));
    } else {
        g.Data1 = BigEndian32(bytes);
        // Here the digits map to the fields in reading order: bytes 44 55 make Data2 0x4455.
        g.Data2 = (RTS_UI16)((bytes[4] << 8) | bytes[5]);
        g.Data3 = (RTS_UI16)((bytes[6] << 8) | bytes[7]);
        std::memcpy(g.Data4, bytes + 8, 8);
    }
    *pGuid = g;
    return ERR_OK;
}

} // extern "C"
