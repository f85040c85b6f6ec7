// Searching and editing the text of an INI file as one string: section headers, section bodies,
// key lines and values, the checks on what may be written, and the wide-string value encoding.
#pragma once

#include "RtsTypes.h"
#include <string>
#include <string_view>

namespace ini {

constexpr size_t npos = std::string_view::npos;

/* Longest bracketed section name compared when searching across databases and in filters. */
constexpr size_t kCutHeader = 33;

/* "[name]" for a section name; a name that already starts with '[' is taken unchanged. With cut,
   the result is cut after kCutHeader characters. */
std::string Bracketed(std::string_view section, bool cut);

/* Position of the '[' of the first header matching the bracketed text (letter case ignored),
   skipping occurrences behind a ';' (comments). */
size_t FindHeader(std::string_view text, std::string_view bracketed);

/* Position behind the ']' that closes the header starting at pos (the end of the text when none). */
size_t HeaderEnd(std::string_view text, size_t pos);

/* End of the body that starts at bodyStart: the next '[' that has no ';' before it on its line. */
size_t BodyEndTyped(std::string_view text, size_t bodyStart);

/* End of the body for the plain Ini functions: the next ']' behind bodyStart. */
size_t BodyEndIni(std::string_view text, size_t bodyStart);

/* Position of the key's first character within [from, to), or npos. */
size_t FindKey(std::string_view text, size_t from, size_t to, std::string_view key);

/* The value of the key line starting at keyPos: [first, last). */
struct ValueSpan {
    size_t first;
    size_t last;
};
ValueSpan ValueOf(std::string_view text, size_t keyPos, size_t keyLen);

/* Where a new key goes in the section whose header starts at headerPos, and whether a LF must be
   put before it. */
struct InsertPoint {
    size_t pos;
    bool needLf;
};
InsertPoint FindInsertPoint(std::string_view text, size_t headerPos);

/* The text appended for a new section (or a comment line starting with ';'). */
std::string SectionAppendText(std::string_view text, std::string_view section);

/* Range removed with a key line: from the key to the end of its line and the LF behind it. */
ValueSpan KeyLineSpan(std::string_view text, size_t keyPos);

/* Range removed with all keys of the section whose body starts at bodyStart. */
ValueSpan SectionKeysSpan(std::string_view text, size_t bodyStart);

/* Checks of what is written into a file: 0 or 24 (ERR_NOT_SUPPORTED). */
RTS_RESULT CheckValue(std::string_view value);
RTS_RESULT CheckKey(std::string_view key);
RTS_RESULT CheckSection(std::string_view section, bool allowComment);

/* Wide-string values. */
std::string EncodeWide(const RTS_WCHAR *pwsz, size_t units);
/* Decodes into bytes (little-endian UTF-16); stops after maxBytes bytes. */
size_t DecodeWide(std::string_view value, RTS_UI8 *out, size_t maxBytes);

/* The name a key line is found by: blanks around a key do not count (a key may stand behind blanks
   and be followed by blanks before its '='). */
std::string_view KeyName(std::string_view key);

/* Whether two section names select the same header: each is bracketed (a bracketed name taken as it
   stands), letter case is ignored, and a search pattern is cut after kCutHeader characters, so a
   long name matches every header that begins with its first characters. */
bool SameSection(std::string_view a, std::string_view b);

/* Whether a name matches a pattern, letter case ignored: '*' stands for any run of characters and
   '#' for one or more decimal digits; every other character stands for itself. */
bool MatchesPattern(std::string_view name, std::string_view pattern);

/* Case-insensitive search from pos. */
size_t IFind(std::string_view text, std::string_view pattern, size_t pos);

} // namespace ini
