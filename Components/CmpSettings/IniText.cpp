// Searching and editing the text of an INI file. The text is searched, not parsed into lines: a
// header is a bracketed name not behind ';', a key is a name at the start of a line followed by
// '=', a value runs to the line end, a ';' or a '"'.
#include "IniText.h"
#include "ResultCodes.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace ini {

namespace {

/* ASCII letter case only: the files are single-byte text. */
struct LowerTable {
    unsigned char map[256];
    constexpr LowerTable() : map()
    {
        // Built at compile time. Bytes above 127 map to themselves, so an accented letter in a
        // single-byte code page matches only its own case.
        for (int i = 0; i < 256; i++) map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
};
constexpr LowerTable kLower;

inline char Lower(char c)
{
    // The cast keeps the index within 0 to 255 where char is signed; a byte such as 0xE4 would
    // otherwise index before the table.
    return static_cast<char>(kLower.map[static_cast<unsigned char>(c)]);
}

inline bool IsBlank(char c)
{
    // CR and LF are not blanks here, so the scans that skip blanks stay on their line.
    return c == ' ' || c == '\t';
}

inline bool IsControl(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    // Tab is refused as a control character although IsBlank skips it; bytes from 128 on pass.
    return (u >= 1 && u <= 31) || u == 127;
}

/* Whether the nearest character before pos that is not a blank is ';'. */
bool BehindSemicolon(std::string_view text, size_t pos)
{
    while (pos > 0 && IsBlank(text[pos - 1])) pos--;
    return pos > 0 && text[pos - 1] == ';';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

size_t IFind(std::string_view text, std::string_view pattern, size_t pos)
{
    if (pattern.empty()) return pos <= text.size() ? pos : npos;
    // The sizes are compared first because they are unsigned: with a pattern longer than the text
    // the subtraction would wrap to a huge bound.
    if (pattern.size() > text.size() || pos > text.size() - pattern.size()) return npos;
    const char first = Lower(pattern[0]);
    /* Keys of one section often share their beginning and differ at the end: the last letter is
       compared before the rest. */
    const size_t tail = pattern.size() - 1;
    const char lastChar = Lower(pattern[tail]);
    const size_t last = text.size() - pattern.size();
    for (size_t i = pos; i <= last; i++) {
        if (Lower(text[i]) != first || Lower(text[i + tail]) != lastChar) continue;
        size_t k = 1;
        while (k < tail && Lower(text[i + k]) == Lower(pattern[k])) k++;
        // With one or two letters the inner loop does not run, since the first and last comparison
        // has already covered the whole pattern; k starts at 1 and counts as a match at once.
        if (k >= tail) return i;
    }
    return npos;
}

std::string_view KeyName(std::string_view key)
{
    while (!key.empty() && IsBlank(key.front())) key.remove_prefix(1);
    while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
    // The result still points into the caller's characters and is valid only as long as they are.
    return key;
}

namespace {

/* Whether pattern is, letter case ignored, the beginning of text. */
bool IStartsWith(std::string_view text, std::string_view pattern)
{
    if (pattern.size() > text.size()) return false;
    for (size_t i = 0; i < pattern.size(); i++)
        if (Lower(text[i]) != Lower(pattern[i])) return false;
    return true;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool SameSection(std::string_view a, std::string_view b)
{
    /* A header is found by searching for the cut pattern, so the pattern has to begin the header. */
    return IStartsWith(Bracketed(b, false), Bracketed(a, true)) || IStartsWith(Bracketed(a, false), Bracketed(b, true));
}

bool MatchesPattern(std::string_view name, std::string_view pattern)
{
    while (!pattern.empty()) {
        const char p = pattern.front();
        if (p == '*') {
            pattern.remove_prefix(1);
            // The bound is inclusive so that '*' can stand for an empty run or for the whole rest.
            for (size_t i = 0; i <= name.size(); i++)
                if (MatchesPattern(name.substr(i), pattern)) return true;
            return false;
        }
        if (p == '#') {
            pattern.remove_prefix(1);
            // The longest digit run is tried first, then shorter ones: "A12" against "A#2" fails
            // with "12" taken and matches with "1". Without a digit n is 0 and the match fails.
            size_t n = 0;
            while (n < name.size() && IsDigit(name[n])) n++;
            /* any number of digits from one on may end here */
            for (size_t i = n; i >= 1; i--)
                if (MatchesPattern(name.substr(i), pattern)) return true;
            return false;
        }
        if (name.empty() || Lower(name.front()) != Lower(p)) return false;
        name.remove_prefix(1);
        pattern.remove_prefix(1);
    }
    return name.empty();
}

std::string Bracketed(std::string_view section, bool cut)
{
    std::string b;
    if (!section.empty() && section[0] == '[') {
        b.assign(section);
    } else {
        b.reserve(section.size() + 2);
        b += '[';
        b += section;
        b += ']';
    }
    if (cut && b.size() > kCutHeader) b.resize(kCutHeader);
    return b;
}

size_t FindHeader(std::string_view text, std::string_view bracketed)
{
    size_t pos = 0;
    while ((pos = IFind(text, bracketed, pos)) != npos) {
        if (!BehindSemicolon(text, pos)) return pos;
        pos += bracketed.size();
    }
    return npos;
}

size_t HeaderEnd(std::string_view text, size_t pos)
{
    // The ']' is searched for rather than computed from the pattern's length, since a cut pattern
    // can be shorter than the header it found.
    size_t close = text.find(']', pos);
    return close == npos ? text.size() : close + 1;
}

size_t BodyEndTyped(std::string_view text, size_t bodyStart)
{
    size_t pos = bodyStart;
    while ((pos = text.find('[', pos)) != npos) {
        size_t lineStart = text.rfind('\n', pos);
        lineStart = lineStart == npos ? 0 : lineStart + 1;
        // A '[' behind a ';' on its line belongs to a comment and the search goes on. One inside a
        // value would end the body, which is why CheckValue refuses brackets.
        if (text.substr(lineStart, pos - lineStart).find(';') == npos) return pos;
        pos++;
    }
    return text.size();
}

size_t BodyEndIni(std::string_view text, size_t bodyStart)
{
    // The range can take in the '[' and name of the next header. FindKey does not mistake that
    // name for a key, because it stands behind '[' and not at a line start.
    size_t close = text.find(']', bodyStart);
    return close == npos ? text.size() : close;
}

size_t FindKey(std::string_view text, size_t from, size_t to, std::string_view key)
{
    if (key.empty() || to > text.size()) return npos;
    // Only the end is cut off, so positions found in body are also positions in text.
    std::string_view body = text.substr(0, to);
    size_t pos = from;
    while ((pos = IFind(body, key, pos)) != npos) {
        size_t b = pos;
        while (b > 0 && IsBlank(text[b - 1])) b--;
        bool lineStart = b == 0 || text[b - 1] == '\n';
        size_t a = pos + key.size();
        while (a < text.size() && IsBlank(text[a])) a++;
        if (lineStart && a < text.size() && text[a] == '=') return pos;
        // A rejected hit may be part of a longer name or of a value. For "Port" in
        // "PortName=1\nPort=2" the hit at 0 is followed by 'N', and the search goes on to 11.
        pos++;
    }
    return npos;
}

ValueSpan ValueOf(std::string_view text, size_t keyPos, size_t keyLen)
{
    // keyPos should come from FindKey, which has checked that '=' follows the key with only blanks
    // between.
    size_t p = text.find('=', keyPos + keyLen);
    p = p == npos ? text.size() : p + 1;
    while (p < text.size() && (IsBlank(text[p]) || text[p] == '"')) p++;
    size_t e = p;
    while (e < text.size() && text[e] != '\r' && text[e] != '\n' && text[e] != '"' && text[e] != ';') e++;
    /* trailing blanks and quotes go; the first character always stays */
    while (e > p + 1 && (IsBlank(text[e - 1]) || text[e - 1] == '"' || text[e - 1] == '\r' || text[e - 1] == '\n')) e--;
    return {p, e};
}

InsertPoint FindInsertPoint(std::string_view text, size_t headerPos)
{
    size_t start = HeaderEnd(text, headerPos);
    size_t end = text.find('[', start);
    if (end == npos) end = text.size();
    for (size_t i = start + 1; i < end; i++) {
        // In "[A]\nx=1\n\n[B]" this answers 8, the second LF: the new line goes directly behind
        // "x=1" and the blank line still separates the sections.
        if (text[i] == '\n' && text[i - 1] == '\n') return {i, false};
    }
    // Without a blank line the key goes to the section's end. For a text that is just "[A]" a LF
    // is needed, or the key would land on the header's line.
    return {end, end == 0 || text[end - 1] != '\n'};
}

std::string SectionAppendText(std::string_view text, std::string_view section)
{
    std::string out;
    size_t n = text.size();
    // The new header is set off by one blank line, the mark FindInsertPoint looks for when it
    // later adds keys to the section before it.
    if (n == 0 || (n >= 2 && text[n - 1] == '\n' && text[n - 2] == '\n'))
        ;
    else if (text[n - 1] == '\n')
        out += '\n';
    else
        out += "\n\n";
    if (!section.empty() && (section[0] == '[' || section[0] == ';'))
        out += section;
    else {
        out += '[';
        out += section;
        out += ']';
    }
    out += '\n';
    return out;
}

ValueSpan KeyLineSpan(std::string_view text, size_t keyPos)
{
    // The scan stops only at the line end, so a comment behind the value is removed with the key.
    size_t e = keyPos;
    while (e < text.size() && text[e] != '\r' && text[e] != '\n') e++;
    if (e < text.size() && text[e] == '\n') e++;
    return {keyPos, e};
}

ValueSpan SectionKeysSpan(std::string_view text, size_t bodyStart)
{
    size_t end = BodyEndTyped(text, bodyStart);
    // The LFs before the next header stay. For "[A]\nx=1\n\n[B]" the span is 3 to 7, which leaves
    // "[A]\n\n[B]".
    size_t keep = end;
    while (keep > bodyStart && text[keep - 1] == '\n') keep--;
    return {bodyStart, keep};
}

RTS_RESULT CheckValue(std::string_view value)
{
    for (char c : value) {
        /* ';' and '"' would end the value when it is read back. */
        if (IsControl(c) || c == '[' || c == ']' || c == ';' || c == '"') return ERR_NOT_SUPPORTED;
    }
    return ERR_OK;
}

RTS_RESULT CheckKey(std::string_view key)
{
    if (key.empty()) return ERR_NOT_SUPPORTED;
    for (char c : key) {
        // A '=' inside the key would split the line too early: "a=b=1" reads back as key "a".
        if (IsControl(c) || c == '[' || c == ']' || c == '=' || c == ';') return ERR_NOT_SUPPORTED;
    }
    return ERR_OK;
}

RTS_RESULT CheckSection(std::string_view section, bool allowComment)
{
    if (section.empty()) return ERR_NOT_SUPPORTED;
    for (char c : section) {
        if (IsControl(c)) return ERR_NOT_SUPPORTED;
    }
    // A comment line may hold brackets, but the control check above has already kept it to one
    // line.
    if (allowComment && section[0] == ';') return ERR_OK;
    std::string_view inner = section;
    if (section[0] == '[') {
        /* an already bracketed name: "[" name "]" */
        if (section.size() < 3 || section.back() != ']') return ERR_NOT_SUPPORTED;
        inner = section.substr(1, section.size() - 2);
    }
    // An inner ']' would make HeaderEnd close the header too early, and an inner '[' would look
    // like the start of another one.
    if (inner.find_first_of("[]") != npos) return ERR_NOT_SUPPORTED;
    return ERR_OK;
}

std::string EncodeWide(const RTS_WCHAR *pwsz, size_t units)
{
    std::string out;
    out.reserve(units * 4);
    // Room for the six characters of two escaped bytes and the NUL.
    char buf[8];
    for (size_t i = 0; i < units; i++) {
        RTS_WCHAR c = pwsz[i];
        /* ';' and '"' take the escaped form: as plain characters they would end the value. */
        if (c >= 32 && c <= 126 && c != '\\' && c != ';' && c != '"') {
            out += static_cast<char>(c);
            out += "\\00";
        } else {
            // Low byte first, as DecodeWide expects: 0x20AC becomes "\ac\20". The backslash itself
            // is escaped too, as "\5c\00", because it begins an escape.
            snprintf(buf, sizeof(buf), "\\%02x\\%02x", c & 0xFF, (c >> 8) & 0xFF);
            out += buf;
        }
    }
    return out;
}

size_t DecodeWide(std::string_view value, RTS_UI8 *out, size_t maxBytes)
{
    size_t n = 0;
    for (size_t i = 0; i < value.size() && n < maxBytes; i++) {
        char c = value[i];
        if (c == '"') continue;
        if (c == '\\') {
            // A missing or invalid digit counts as 0, and the bounds tests keep a cut escape at
            // the end from reading past the value: "\4" gives 0x40.
            int hi = i + 1 < value.size() ? HexDigit(value[i + 1]) : -1;
            int lo = i + 2 < value.size() ? HexDigit(value[i + 2]) : -1;
            out[n++] = static_cast<RTS_UI8>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
            i += 2;
            continue;
        }
        // A plain character gives one byte; the "\00" that EncodeWide puts behind it supplies the
        // high byte, so "A\00" becomes 41 00.
        out[n++] = static_cast<RTS_UI8>(c);
    }
    return n;
}

} // namespace ini
