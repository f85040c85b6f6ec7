// The text rules of INI files: what a search finds, how edits change the text, what may be written
// and the wide-string encoding.
#include <gtest/gtest.h>

#include "IniText.h"
#include "ResultCodes.h"

#include <string>

namespace {

/* The value of key in section, or "<missing>". */
std::string Read(std::string_view text, std::string_view section, std::string_view key)
{
    // Follows the path of a read: find the header, step past it, look for the key inside the body,
    // then take the span of the value. Each search starts at the offset the previous one found, so
    // a miss has to end the function before npos is used as a position.
    size_t h = ini::FindHeader(text, ini::Bracketed(section, true));
    if (h == ini::npos) return "<missing>";
    size_t body = ini::HeaderEnd(text, h);
    // The end of the body limits the search. In "[S]\nx=1\n[T]\na=1\n" it stops at [T], so a is
    // not found in S.
    size_t k = ini::FindKey(text, body, ini::BodyEndTyped(text, body), key);
    if (k == ini::npos) return "<missing>";
    // The span runs from first up to, but not including, last, and leaves out quotes, outer blanks
    // and a trailing comment. For "a=1 ; comment" it covers just the 1.
    ini::ValueSpan v = ini::ValueOf(text, k, key.size());
    return std::string(text.substr(v.first, v.last - v.first));
}

struct ReadCase {
    const char *text;
    const char *section;
    const char *key;
    const char *expected;
};

TEST(IniText, ReadsWhatTheRulesFind)
{
    // Letter case is ignored, but a key has to match as a whole, so MaxKey and KeyMax are not Key.
    // The first of two equal keys wins. A header behind a semicolon neither opens nor closes a
    // section, while one with plain text around it does open it.
    const ReadCase cases[] = {
        {"[S]\nkey = value\n", "S", "key", "value"},
        {"[S]\nkey=value\n", "S", "key", "value"},
        {"[S]\nKEY=1\n", "S", "key", "1"},
        {"[s]\nkey=1\n", "S", "key", "1"},
        {"[S]\n;key=1\n", "S", "key", "<missing>"},
        {"[S]\n; key=1\n", "S", "key", "<missing>"},
        {"[S]\nMaxKey=1\n", "S", "Key", "<missing>"},
        {"[S]\nKeyMax=1\n", "S", "Key", "<missing>"},
        {"[S]\na=1 ; comment\n", "S", "a", "1"},
        {"[S]\na=\"quoted text\"\n", "S", "a", "quoted text"},
        {"[S]\na=a;b\n", "S", "a", "a"},
        {"[S]\r\na=1\r\nb=2\r\n", "S", "b", "2"},
        {"[S]\n\ta=  x y  \n", "S", "a", "x y"},
        {"[S]\na=\n", "S", "a", ""},
        {"[S]\na=1\na=2\n", "S", "a", "1"},
        {";[S]\na=1\n", "S", "a", "<missing>"},
        {"; [S]\na=1\n[S]\na=2\n", "S", "a", "2"},
        {"text [S] more\na=1\n", "S", "a", "1"},
        {"[S]\n; see [T]\na=1\n[T]\nb=2\n", "S", "a", "1"},
        {"[S]\nx=1\n[T]\na=1\n", "S", "a", "<missing>"},
        {"[T]\na=1\n[S]\nb=2\n", "S", "a", "<missing>"},
        {"[S]\na=1", "S", "a", "1"},
    };
    for (const ReadCase &c : cases) EXPECT_EQ(Read(c.text, c.section, c.key), c.expected) << c.text;
}

TEST(IniText, LongSectionNamesCompareOnTheirFirst32Characters)
{
    std::string name(40, 'x');
    // The header has 32 x and then YYY, the wanted name has 40 x. They differ from character 33
    // on, which is not compared. The short name "xxxx" still does not match, so this is no prefix
    // search.
    std::string text = "[" + std::string(32, 'x') + "YYY]\na=1\n";
    EXPECT_EQ(Read(text, name, "a"), "1");
    EXPECT_EQ(Read(text, "xxxx", "a"), "<missing>");
}

std::string Replace(std::string text, std::string_view key, std::string_view value)
{
    // Takes for granted that [S] and the key are in the text. A value is replaced by exchanging
    // its span and nothing else.
    size_t h = ini::FindHeader(text, "[S]");
    size_t body = ini::HeaderEnd(text, h);
    size_t k = ini::FindKey(text, body, ini::BodyEndTyped(text, body), key);
    ini::ValueSpan v = ini::ValueOf(text, k, key.size());
    return text.replace(v.first, v.last - v.first, value);
}

TEST(IniText, ReplacingAValueKeepsTheRestOfTheLine)
{
    EXPECT_EQ(Replace("[S]\na=1 ; comment\n", "a", "22"), "[S]\na=22 ; comment\n");
    // The quotes lie outside the span, so the new value ends up between the old quotes.
    EXPECT_EQ(Replace("[S]\na=\"old\"\nb=2\n", "a", "new"), "[S]\na=\"new\"\nb=2\n");
    EXPECT_EQ(Replace("[S]\r\na=long value\r\n", "a", "v"), "[S]\r\na=v\r\n");
}

std::string Insert(std::string text, std::string_view section, std::string_view line)
{
    size_t h = ini::FindHeader(text, ini::Bracketed(section, false));
    // A missing section is appended first, and the header is searched again because the insert
    // point is worked out from its offset.
    if (h == ini::npos) {
        text += ini::SectionAppendText(text, section);
        h = ini::FindHeader(text, ini::Bracketed(section, false));
    }
    ini::InsertPoint at = ini::FindInsertPoint(text, h);
    // needLf covers a last line without a line end: "[S]\na=1" needs the extra break, or the new
    // key would be joined to a=1.
    std::string add = (at.needLf ? "\n" : "") + std::string(line) + "\n";
    return text.insert(at.pos, add);
}

TEST(IniText, NewKeysGoBeforeTheFirstEmptyLineOrTheNextSection)
{
    EXPECT_EQ(Insert("[S]\na=1\n\nb=2\n[T]\n", "S", "n=1"), "[S]\na=1\nn=1\n\nb=2\n[T]\n");
    EXPECT_EQ(Insert("[S]\na=1\n[T]\nx=1\n", "S", "n=1"), "[S]\na=1\nn=1\n[T]\nx=1\n");
    EXPECT_EQ(Insert("[S]\na=1", "S", "n=1"), "[S]\na=1\nn=1\n");
    // The appended section is set off by exactly one empty line. Text without a final line end
    // gets two breaks, text with one gets one more, text that already ends in an empty line gets
    // none, and an empty file starts with the header.
    EXPECT_EQ(Insert("[T]\nx=1", "S", "n=1"), "[T]\nx=1\n\n[S]\nn=1\n");
    EXPECT_EQ(Insert("[T]\nx=1\n", "S", "n=1"), "[T]\nx=1\n\n[S]\nn=1\n");
    EXPECT_EQ(Insert("[T]\nx=1\n\n", "S", "n=1"), "[T]\nx=1\n\n[S]\nn=1\n");
    EXPECT_EQ(Insert("", "S", "n=1"), "[S]\nn=1\n");
}

TEST(IniText, AppendedCommentLinesAndBracketedNamesStayAsGiven)
{
    // A name that is a comment line gets no brackets, and one that already has brackets gets no
    // second pair.
    EXPECT_EQ(ini::SectionAppendText("a", "; note"), "\n\n; note\n");
    EXPECT_EQ(ini::SectionAppendText("a\n", "[X]"), "\n[X]\n");
}

std::string Cut(std::string text, ini::ValueSpan span)
{
    return text.erase(span.first, span.last - span.first);
}

TEST(IniText, RemovingKeysLeavesBlanksAndOtherSections)
{
    std::string t = "[S]\n  a=1\nb=2\n";
    // The span starts at the key and includes the line feed, so the two blanks in front of a stay
    // and move before b=2.
    EXPECT_EQ(Cut(t, ini::KeyLineSpan(t, t.find("a="))), "[S]\n  b=2\n");
    std::string crlf = "[S]\r\na=1\r\nb=2\r\n";
    // With CRLF the line end is not part of the span, so an empty line remains where the key was.
    EXPECT_EQ(Cut(crlf, ini::KeyLineSpan(crlf, crlf.find("a="))), "[S]\r\n\r\nb=2\r\n");
    std::string two = "[A]\nk1=1\nk2=2\n\n[B]\nx=1\n";
    // The span is asked for from just behind the closing bracket. It takes both keys but leaves
    // the empty line and the next section.
    EXPECT_EQ(Cut(two, ini::SectionKeysSpan(two, two.find(']') + 1)), "[A]\n\n[B]\nx=1\n");
}

TEST(IniText, RefusesWhatWouldChangeTheFileStructure)
{
    // Line ends, brackets, semicolons, quotes and control characters, the tab included, are
    // refused in a value, because a later read would cut it or take it for structure.
    for (const char *bad : {"a\nb", "a\rb", "a\tb", "a]b", "a[b", "a;b", "a\"b", "\x7f", "x\x01"})
        EXPECT_EQ(ini::CheckValue(bad), ERR_NOT_SUPPORTED) << bad;
    // An empty value and an equals sign are fine in a value, though both are refused in a key.
    // Bytes above 0x7f pass too, as the euro sign shows.
    for (const char *good : {"", "plain text", "C:/path/file.txt", "0x1F", "a=b", "€"})
        EXPECT_EQ(ini::CheckValue(good), ERR_OK) << good;
    for (const char *bad : {"", "a\nb", "a=b", "a]", "[a", "a;b", "k\r"})
        EXPECT_EQ(ini::CheckKey(bad), ERR_NOT_SUPPORTED) << bad;
    for (const char *bad : {"", "S]\n[T", "S]", "a[b", "S\n", "[S", "[S]x]"})
        EXPECT_EQ(ini::CheckSection(bad, false), ERR_NOT_SUPPORTED) << bad;
    EXPECT_EQ(ini::CheckSection("[CmpLog]", false), ERR_OK);
    // The flag lets a comment line pass as a section name. It does not lift the rule on line
    // breaks, so the next case is still refused.
    EXPECT_EQ(ini::CheckSection("; comment", true), ERR_OK);
    EXPECT_EQ(ini::CheckSection("; comment\n[X]", true), ERR_NOT_SUPPORTED);
}

std::u16string RoundTrip(const std::u16string &s, std::string *encoded = nullptr)
{
    // The cast takes RTS_WCHAR to be a 16-bit unit like char16_t.
    std::string e = ini::EncodeWide(reinterpret_cast<const RTS_WCHAR *>(s.data()), s.size());
    if (encoded) *encoded = e;
    RTS_UI8 bytes[1024] = {};
    size_t n = ini::DecodeWide(e, bytes, sizeof(bytes));
    std::u16string out;
    // Puts each unit together from its low byte and then its high byte. The condition i + 1 < n
    // keeps a single last byte from being read as half a unit.
    for (size_t i = 0; i + 1 < n; i += 2) out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    return out;
}

TEST(IniText, WideStringsEncodeEveryUnitAndReadBackUnchanged)
{
    std::string e;
    EXPECT_EQ(RoundTrip(u"a\\b", &e), u"a\\b");
    // Every unit gives two bytes, low one first. A plain character stands for itself and other
    // bytes become a backslash with two hex digits, so a is "a\00" and the backslash, 0x5c, is
    // "\5c\00".
    EXPECT_EQ(e, "a\\00\\5c\\00b\\00");
    EXPECT_EQ(RoundTrip(u"\u20ac", &e), u"\u20ac");
    // The unit is 0x20ac, so its low byte ac comes before 20.
    EXPECT_EQ(e, "\\ac\\20");
    /* ';' and '"' take the escaped form so that the value is not cut when read */
    EXPECT_EQ(RoundTrip(u"a;b\"c", &e), u"a;b\"c");
    EXPECT_EQ(ini::CheckValue(e), ERR_OK);
    EXPECT_EQ(RoundTrip(u"line\nbreak\t", &e), u"line\nbreak\t");
    // The line feed and the tab are escaped as well, so the encoded text passes the check that
    // would refuse them raw.
    EXPECT_EQ(ini::CheckValue(e), ERR_OK);
}

} // namespace
