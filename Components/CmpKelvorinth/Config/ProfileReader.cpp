// The client library's own INI reader over a file or a text in memory.
#include "ProfileReader.h"
#include "CMUtils.h"

#include <stdio.h>
#include <string.h>

namespace {

void CopyCut(const char *pszSrc, char *pszBuffer, RTS_UI64 ulSize)
{
    // ulSize must be at least 1, or the subtraction wraps. strnlen looks at no more of the source
    // than can be copied.
    size_t n = strnlen(pszSrc, ulSize - 1);
    memcpy(pszBuffer, pszSrc, n);
    pszBuffer[n] = '\0';
}

void CopyWideCut(const RTS_WCHAR *pwszSrc, RTS_WCHAR *pwszBuffer, RTS_UI64 ulSize)
{
    RTS_UI64 i = 0;
    // Writing the test as i + 1 < ulSize reserves the last unit for the terminator without a
    // subtraction that could wrap.
    for (; i + 1 < ulSize && pwszSrc[i] != 0; i++)
        pwszBuffer[i] = pwszSrc[i];
    pwszBuffer[i] = 0;
}

int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

RTS_UI64 ReadUnsigned(const char *p, int base)
{
    RTS_UI64 v = 0;
    // Hex answers -1 for other characters, the terminator included, which ends the loop. Digits
    // too large for the base end it as well.
    for (int d; (d = Hex(*p)) >= 0 && d < base; p++)
        v = v * static_cast<RTS_UI64>(base) + static_cast<RTS_UI64>(d);
    return v;
}

} // namespace

ProfileSource ProfileSource::FromFile(const char *pszFile)
{
    ProfileSource s;
    // Binary mode passes the line ends on unchanged, so ReadProfileLine can tell CR, LF and CRLF
    // apart on every platform.
    FILE *f = pszFile != nullptr ? fopen(pszFile, "rb") : nullptr;
    if (f == nullptr)
        return s;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), f)) > 0;)
        s.owned.append(chunk, n);
    fclose(f);
    s.text = s.owned;
    s.bOpen = true;
    return s;
}

ProfileSource ProfileSource::FromBuffer(const char *pszBuffer, RTS_UI64 ulSize)
{
    ProfileSource s;
    if (pszBuffer == nullptr)
        return s;
    // The text ends at the first zero byte or after ulSize bytes, so the buffer needs no
    // terminator. An empty text still counts as open; lookups in it simply find nothing.
    s.text = std::string_view(pszBuffer, strnlen(pszBuffer, ulSize));
    s.bOpen = true;
    return s;
}

// t must not be null. Parsing stops at the first unfitting character, and a text without digits
// gives 0. Large values keep their low 32 bits: "16#FFFFFFFF" gives -1.
RTS_I32 ProfileParseInt(const char *t)
{
    if (strncmp(t, "16#", 3) == 0)
        return static_cast<RTS_I32>(ReadUnsigned(t + 3, 16));
    if (strncmp(t, "8#", 2) == 0)
        return static_cast<RTS_I32>(ReadUnsigned(t + 2, 8));
    if (strncmp(t, "2#", 2) == 0)
        return static_cast<RTS_I32>(ReadUnsigned(t + 2, 2));
    bool neg = *t == '-';
    if (*t == '-' || *t == '+')
        t++;
    RTS_UI64 v = 0;
    for (; *t >= '0' && *t <= '9'; t++)
        v = v * 10u + static_cast<RTS_UI64>(*t - '0');
    // The subtraction is unsigned and wraps: "-5" becomes 2^64 - 5, whose low 32 bits are -5. This
    // also handles the smallest 32-bit number, whose positive counterpart does not fit the type.
    return static_cast<RTS_I32>(neg ? 0u - v : v);
}

RTS_I32 ProfileGetString(const ProfileSource &src, const char *pszSection, const char *pszKey, const char *pszDefault,
                         char *pszBuffer, RTS_UI64 ulSize)
{
    if (pszSection == nullptr || pszKey == nullptr || pszDefault == nullptr || pszBuffer == nullptr || ulSize == 0)
        return 0;
    if (!src.bOpen) {
        CopyCut(pszDefault, pszBuffer, ulSize);
        return 0;
    }
    /* Built without a limit: a long section name never matches a cut one. */
    std::string header = std::string("[") + pszSection + "]";
    size_t keyLen = strlen(pszKey);
    PROFILE_FILE f{src.text.data(), src.text.size(), 0, 0};
    char line[PROFILE_LINE_SIZE];
    bool inSection = false;
    RTS_I32 eof = 0;
    while (!eof) {
        RTS_UI64 n = ReadProfileLine(&f, line, sizeof(line), &eof, nullptr);
        // The continue also applies to the header line itself; otherwise the bracket test below
        // would end the section at once.
        if (!inSection) {
            inSection = strstr(line, header.c_str()) != nullptr;
            continue;
        }
        // The next line with both brackets ends the search, so a second section of the same name
        // further down is not read.
        if (strchr(line, '[') != nullptr && strchr(line, ']') != nullptr)
            break;
        if (n == 0 || line[0] == ';')
            continue; /* pieces of over-long lines never yield a value */
        // The '=' must follow the key directly, which keeps "Port" from matching "PortName=1" but
        // also excludes "Port =1". Case counts, and the value is everything after the '=', blanks
        // and quotes included.
        if (strncmp(line, pszKey, keyLen) == 0 && line[keyLen] == '=') {
            CopyCut(line + keyLen + 1, pszBuffer, ulSize);
            return 1;
        }
    }
    CopyCut(pszDefault, pszBuffer, ulSize);
    return 0;
}

RTS_I32 ProfileGetWString(const ProfileSource &src, const char *pszSection, const char *pszKey,
                          const RTS_WCHAR *pwszDefault, RTS_WCHAR *pwszBuffer, RTS_UI64 ulSize)
{
    if (pszSection == nullptr || pszKey == nullptr || pwszDefault == nullptr || pwszBuffer == nullptr || ulSize == 0)
        return 0;
    char value[PROFILE_LINE_SIZE];
    // The empty text is only a placeholder: the return value tells an absent key, which gets the
    // wide default, from a key whose value is empty.
    if (!ProfileGetString(src, pszSection, pszKey, "", value, sizeof(value))) {
        CopyWideCut(pwszDefault, pwszBuffer, ulSize);
        return 0;
    }
    /* The value is the bytes of a UTF-16 text, low byte first: plain characters or "\hh". */
    auto *bytes = reinterpret_cast<RTS_UI8 *>(pwszBuffer);
    const RTS_UI64 capacity = 2 * ulSize;
    RTS_UI64 n = 0;
    for (const char *p = value; *p != '\0' && n < capacity; p++) {
        if (*p == '"')
            continue;
        // A\00B\00 gives the bytes 41 00 42 00, the text "AB". A backslash without two hex digits
        // stays an ordinary character, and a quote can be written only as \22 because plain quotes
        // are dropped.
        if (*p == '\\') {
            int hi = p[1] != '\0' ? Hex(p[1]) : -1;
            int lo = hi >= 0 && p[2] != '\0' ? Hex(p[2]) : -1;
            if (hi < 0 || lo < 0) {
                bytes[n++] = static_cast<RTS_UI8>(*p);
                continue;
            }
            bytes[n++] = static_cast<RTS_UI8>(hi * 16 + lo);
            p += 2;
            continue;
        }
        bytes[n++] = static_cast<RTS_UI8>(*p);
    }
    if (n < capacity) {
        /* Complete an odd unit, then a zero unit where it fits. */
        RTS_UI64 end = (n + 1) & ~1ull;
        // With 3 bytes in a buffer of 8, end is 4 and stop is 6, so bytes 3 to 5 are cleared. The
        // limit matters when the completed unit already reaches the end of the buffer.
        RTS_UI64 stop = end + 2 <= capacity ? end + 2 : capacity;
        memset(bytes + n, 0, static_cast<size_t>(stop - n));
    }
    // The data reached the last unit, so that unit is given up for the terminator.
    if (n >= capacity - 1)
        pwszBuffer[ulSize - 1] = 0;
    return 1;
}

extern "C" {

// The result counts the bytes consumed, line end included: "ab\r\n" gives 4 and an empty line
// still gives at least 1. That leaves 0 for pieces of long lines and for a call at the end of the
// data. The same pFile must be passed each time, as it carries the position and the long-line
// mark.
RTS_UI64 ReadProfileLine(PROFILE_FILE *pFile, char *pszLine, RTS_UI64 ulSize, RTS_I32 *pbEof, RTS_I32 *piLineEnd)
{
    if (pFile == nullptr || pszLine == nullptr || ulSize == 0 || pbEof == nullptr)
        return 0;
    *pbEof = 0;
    RTS_UI64 len = 0, consumed = 0;
    for (;;) {
        if (pFile->ulPos >= pFile->ulSize) {
            *pbEof = 1;
            break;
        }
        char c = pFile->pData[pFile->ulPos++];
        consumed++;
        if (c == '\r' || c == '\n') {
            RTS_I32 kind = c == '\r' ? PROFILE_LINE_END_CR : PROFILE_LINE_END_LF;
            // A second '\n' is swallowed after '\n' too, so "a\n\nb" yields "a" and then "b", with
            // no empty line between them.
            if (pFile->ulPos < pFile->ulSize && pFile->pData[pFile->ulPos] == '\n') {
                pFile->ulPos++;
                consumed++;
                if (c == '\r')
                    kind = PROFILE_LINE_END_CRLF;
            }
            if (piLineEnd != nullptr)
                *piLineEnd = kind;
            // The end is reported together with the last line, so a caller must handle the line
            // before it tests the flag, as ProfileGetString does.
            if (pFile->ulPos >= pFile->ulSize)
                *pbEof = 1;
            break;
        }
        pszLine[len++] = c;
        if (len == ulSize - 1) {
            /* A piece of an over-long line: the rest follows with the next calls. */
            pszLine[len] = '\0';
            pFile->bInLongLine = 1;
            if (pFile->ulPos >= pFile->ulSize)
                *pbEof = 1;
            return 0;
        }
    }
    pszLine[len] = '\0';
    if (pFile->bInLongLine) {
        /* The last piece of an over-long line is still a piece: it never yields a value. */
        pFile->bInLongLine = 0;
        return 0;
    }
    return consumed;
}

RTS_I32 GetProfileString(const char *pszSection, const char *pszKey, const char *pszDefault, char *pszBuffer,
                         RTS_UI64 ulSize, const char *pszFile)
{
    if (pszSection == nullptr || pszKey == nullptr || pszDefault == nullptr || pszBuffer == nullptr || ulSize == 0 ||
        pszFile == nullptr)
        return 0;
    // The file is read anew for each lookup, and the temporary source lives until the call
    // returns. A file that cannot be opened leads to the default.
    return ProfileGetString(ProfileSource::FromFile(pszFile), pszSection, pszKey, pszDefault, pszBuffer, ulSize);
}

RTS_I32 GetProfileWString(const char *pszSection, const char *pszKey, const RTS_WCHAR *pwszDefault,
                          RTS_WCHAR *pwszBuffer, RTS_UI64 ulSize, const char *pszFile)
{
    if (pszFile == nullptr)
        return 0;
    return ProfileGetWString(ProfileSource::FromFile(pszFile), pszSection, pszKey, pwszDefault, pwszBuffer, ulSize);
}

RTS_I32 GetProfileInt(const char *pszSection, const char *pszKey, RTS_I32 iDefault, const char *pszFile)
{
    char dflt[16], value[PROFILE_LINE_SIZE];
    snprintf(dflt, sizeof(dflt), "%d", iDefault);
    // dflt only satisfies the non-null check; a failed lookup returns iDefault directly. A key
    // that exists with an empty value is parsed and gives 0.
    if (!GetProfileString(pszSection, pszKey, dflt, value, sizeof(value), pszFile))
        return iDefault;
    return ProfileParseInt(value);
}

} // extern "C"
