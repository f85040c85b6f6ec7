// The client library's own reader of its small INI configuration: sections opened by "[name]"
// anywhere in a line and ended by any line holding '[' and ']', case-sensitive keys at the start of
// a line, 512-byte line pieces that never yield values and values cut to the caller's buffer. It
// reads a file or a text in memory the same way.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
#include <string>
#include <string_view>

/* One configuration source: the whole text of a file, or a caller's buffer. */
struct ProfileSource {
    std::string owned;
    std::string_view text;
    bool bOpen = false;

    static ProfileSource FromFile(const char *pszFile);
    static ProfileSource FromBuffer(const char *pszBuffer, RTS_UI64 ulSize);
};

RTS_I32 ProfileGetString(const ProfileSource &src, const char *pszSection, const char *pszKey, const char *pszDefault,
                         char *pszBuffer, RTS_UI64 ulSize);
RTS_I32 ProfileGetWString(const ProfileSource &src, const char *pszSection, const char *pszKey,
                          const RTS_WCHAR *pwszDefault, RTS_WCHAR *pwszBuffer, RTS_UI64 ulSize);
/* The value as a 32-bit integer: "16#", "8#", "2#" read unsigned, else signed decimal. */
RTS_I32 ProfileParseInt(const char *pszText);

extern "C" {
#endif

/* An open configuration text with its read position. */
typedef struct tagPROFILE_FILE {
    const char *pData;
    RTS_UI64 ulSize;
    RTS_UI64 ulPos;
    RTS_I32 bInLongLine; /* the rest of an over-long line is still being read */
} PROFILE_FILE;

#define PROFILE_LINE_SIZE 512
#define PROFILE_VALUE_SIZE 255
#define PROFILE_LINE_END_CRLF 1
#define PROFILE_LINE_END_CR 2
#define PROFILE_LINE_END_LF 3

/* Reads one line (without its end) into the buffer. Answers the bytes consumed, or 0 for every piece
   of a line longer than the buffer; such pieces never yield a value. */
RTS_UI64 ReadProfileLine(PROFILE_FILE *pFile, char *pszLine, RTS_UI64 ulSize, RTS_I32 *pbEof, RTS_I32 *piLineEnd);
RTS_I32 GetProfileString(const char *pszSection, const char *pszKey, const char *pszDefault, char *pszBuffer,
                         RTS_UI64 ulSize, const char *pszFile);
RTS_I32 GetProfileWString(const char *pszSection, const char *pszKey, const RTS_WCHAR *pwszDefault,
                          RTS_WCHAR *pwszBuffer, RTS_UI64 ulSize, const char *pszFile);
RTS_I32 GetProfileInt(const char *pszSection, const char *pszKey, RTS_I32 iDefault, const char *pszFile);

#ifdef __cplusplus
}
#endif
