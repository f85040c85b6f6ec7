// XML parser component: events of parsers without caller handlers, UTF-16 delivery, documents in
// UTF-16, parse errors with their log line, bounds of the parse length, files, the hash salt, the
// entity limits and the functions for application code.
#include "CmpOpenSSL.h"
#include "OpenSSLInternal.h"
#include <gtest/gtest.h>

#include "../support/KelvorinthEnv.h"
#include "../support/TempDir.h"
#include "CmpEventMgr.h"
#include "CmpXMLParser.h"
#include "ComponentIds.h"
#include "ResultCodes.h"

#include <dirent.h>

#include <string>
#include <vector>

namespace {

// Drives the XML parser component through its C interface and compares what comes out with fixed
// expectations. Output takes one of two paths: a parser without caller handlers raises events,
// which OnEvent stores in g_seen, while a parser with handlers calls Start, End and Text, which
// store in g_calls, g_userSeen and g_text. The fixture empties g_seen and registers OnEvent before
// a test, but the handler globals keep their content until a test clears them. The usual order of
// calls is create, set handlers, parse, free. ComponentFrame also takes the component down and up
// again through its hooks and leaves it started, so tests that run later can still create parsers.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

std::string U8(const RTS_WCHAR *p, int n = -1)
{
    std::string s;
    for (int i = 0; n < 0 ? p[i] != 0 : i < n; i++)
        s += p[i] < 0x80 ? static_cast<char>(p[i]) : '?';
    return s;
}

// Same length rule as U8, but the units stay unchanged, so surrogates and units above 0x7F can be
// compared exactly.
std::u16string U16(const RTS_WCHAR *p, int n = -1)
{
    std::u16string s;
    for (int i = 0; n < 0 ? p[i] != 0 : i < n; i++)
        s += static_cast<char16_t>(p[i]);
    return s;
}

/* Everything the events of one parse delivered, in order. */
struct Seen {
    // Text shows up here only as "text", which keeps its place among the elements; the content of
    // the k-th "text" item is in texts[k].
    std::vector<std::string> items;
    std::vector<std::u16string> texts;
    // Filled by start events only, so the two vectors grow in step; versions gets an entry from
    // all three kinds of event.
    std::vector<void *> handles, userData;
    std::vector<RTS_UI32> versions;
};
Seen g_seen;

// The pair of event id and parameter id decides which structure pParameter points to, so both are
// tested before the cast. A pair that matches none of the branches is ignored.
void OnEvent(EVENT_PARAM *p)
{
    if (p->EventId == EVT_XMLPARSER_START_ELEMENT && p->usParamId == 1) {
        auto *r = static_cast<XMLPARSER_EVENT_START_ELEMENT *>(p->pParameter);
        std::string s = "start " + U8(r->pwszName);
        // The attributes are a flat array of name, value, name, value, ended by a null pointer,
        // hence the step of two. With x, 1, null the loop runs once and appends " x=1".
        for (int i = 0; r->ppwszAtts[i] != nullptr; i += 2)
            s += " " + U8(r->ppwszAtts[i]) + "=" + U8(r->ppwszAtts[i + 1]);
        g_seen.items.push_back(s);
        g_seen.handles.push_back(r->hParser);
        g_seen.userData.push_back(r->pUserData);
        g_seen.versions.push_back(r->ulVersion);
    } else if (p->EventId == EVT_XMLPARSER_CHARACTER_DATA && p->usParamId == 2) {
        auto *r = static_cast<XMLPARSER_EVENT_CHARACTER_DATA *>(p->pParameter);
        g_seen.items.push_back("text");
        // The event carries a length, so it is passed on instead of looking for a terminating
        // zero.
        g_seen.texts.push_back(U16(r->pwszText, r->iLength));
        g_seen.versions.push_back(r->ulVersion);
    } else if (p->EventId == EVT_XMLPARSER_END_ELEMENT && p->usParamId == 3) {
        auto *r = static_cast<XMLPARSER_EVENT_END_ELEMENT *>(p->pParameter);
        g_seen.items.push_back("end " + U8(r->pwszName));
        g_seen.versions.push_back(r->ulVersion);
    }
}

// Fixture that listens to the three parser events for the duration of one test. The body works
// with parsers directly; what the events delivered is read from g_seen afterwards.
class XMLParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emptied before the callback is registered, so a test never sees items left by an earlier
        // one.
        g_seen = Seen{};
        for (RTS_UI32 id : {EVT_XMLPARSER_START_ELEMENT, EVT_XMLPARSER_CHARACTER_DATA, EVT_XMLPARSER_END_ELEMENT}) {
            RTS_RESULT r;
            RTS_HANDLE h = EventOpen(id, CMPID_CmpXMLParser, &r);
            ASSERT_EQ(r, ERR_OK);
            ASSERT_EQ(EventRegisterCallbackFunction(h, OnEvent, 0), ERR_OK);
            // Stored after the registration succeeded, so TearDown finds only handles that have
            // the callback. A failed ASSERT leaves SetUp early and skips the test body, but
            // googletest still runs TearDown.
            events_.push_back(h);
        }
    }
    void TearDown() override
    {
        // The callback is taken off before its handle is closed, because unregistering needs the
        // open handle.
        for (RTS_HANDLE h : events_) {
            EventUnregisterCallbackFunction(h, OnEvent);
            EventClose(h);
        }
    }
    // Passes the bytes with their exact size, without the terminating zero. The default bFinal of
    // 1 says the document is complete in this one call, so an unfinished document is an error at
    // once.
    RTS_RESULT Parse(RTS_HANDLE h, const std::string &doc, int bFinal = 1)
    {
        return ParseXML(h, doc.data(), doc.size(), bFinal);
    }
    std::vector<RTS_HANDLE> events_;
};

/* Caller handlers that record what they are given. */
std::vector<std::string> g_calls;
// Written by Start alone; it shows which user pointer the component hands to caller handlers.
void *g_userSeen = nullptr;
// The attribute array is not looked at; the handler is there to prove the call, the name and the
// user pointer.
void Start(void *pUser, const RTS_WCHAR *pwszName, const RTS_WCHAR **)
{
    g_userSeen = pUser;
    g_calls.push_back("start " + U8(pwszName));
}
void End(void *, const RTS_WCHAR *pwszName) { g_calls.push_back("end " + U8(pwszName)); }
std::u16string g_text;
// Appends rather than assigns, so a run of text that arrives in several calls is still joined. The
// test has to clear g_text before it parses.
void Text(void *, const RTS_WCHAR *pwsz, int n) { g_text += U16(pwsz, n); }

} // namespace

// ParseXML2 takes no buffer: it parses the file that was named when the parser was created. With
// no handler set, the component reports elements and text as events, and these must arrive in the
// order of the document.
TEST_F(XMLParserTest, WithoutHandlersTheEventsComeInDocumentOrderWithTheHandleAsUserData)
{
    // Preset to a value that no check expects, so a later match with ERR_OK proves that the call
    // wrote the result.
    RTS_RESULT r = 99;
    int user = 5;
    RTS_HANDLE h = CreateXMLParser3(kelvtest::Fixture("CmpXMLParser", "events.xml").c_str(), nullptr, &r, &user);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(ParseXML2(h, 1), ERR_OK);
    // The single '?' for y means that its value is one UTF-16 unit above 0x7F. No "text" stands
    // between "start b" and "end b", so the component raises no event for empty content.
    const std::vector<std::string> expected{"start a x=1", "text", "start b y=?", "end b", "text", "end a"};
    EXPECT_EQ(g_seen.items, expected);
    // Fatal on purpose: the next two lines index the vector and would read past its end if a text
    // were missing.
    ASSERT_EQ(g_seen.texts.size(), 2u);
    EXPECT_EQ(g_seen.texts[0], u"hi");
    EXPECT_EQ(g_seen.texts[1], u"\u00e4"); /* two UTF-8 bytes arrive as one unit */
    for (void *p : g_seen.handles)
        EXPECT_EQ(p, h);
    for (void *p : g_seen.userData)
        EXPECT_EQ(p, h); /* the handle replaced the user data given at creation */
    for (RTS_UI32 v : g_seen.versions)
        EXPECT_EQ(v, 2u);
    EXPECT_EQ(FreeXMLParser(h), ERR_OK);
}

// Counterpart of the test above: once element handlers are set, the user pointer from creation
// reaches them unchanged, and the event path stays silent even for the text that has no handler.
TEST_F(XMLParserTest, ElementHandlersOfTheCallerSilenceTheEventsAndGetUtf16)
{
    RTS_RESULT r = 99;
    int user = 5;
    // No file name is a valid choice here: the parser is then fed from memory through ParseXML.
    RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, &r, &user);
    ASSERT_EQ(r, ERR_OK);
    g_calls.clear();
    g_text.clear();
    EXPECT_EQ(SetXMLElementHandler(h, Start, End), ERR_OK);
    // The text is three characters in seven bytes: 'x', then C3 A4 for U+00E4, then F0 9F 98 80
    // for U+1F600.
    EXPECT_EQ(Parse(h, "<a>x\xc3\xa4\xf0\x9f\x98\x80</a>"), ERR_OK);
    EXPECT_TRUE(g_seen.items.empty()); /* no character-data handler installed, still no events */
    EXPECT_EQ(g_calls, (std::vector<std::string>{"start a", "end a"}));
    EXPECT_EQ(g_userSeen, &user);
    FreeXMLParser(h);

    // A second parser for the text. The first one had no text handler, so g_text is still empty
    // from the clear above; g_calls goes on growing but is not compared again.
    h = CreateXMLParser3(nullptr, nullptr, &r, nullptr);
    SetXMLElementHandler(h, Start, End);
    SetXMLCharacterDataHandler(h, Text);
    EXPECT_EQ(Parse(h, "<a>x\xc3\xa4\xf0\x9f\x98\x80</a>"), ERR_OK);
    // Four units are expected: 0x0078, 0x00E4, 0xD83D, 0xDE00. For the last two, 0x1F600 - 0x10000
    // = 0xF600, whose upper ten bits are 0x3D and lower ten bits 0x200, added to 0xD800 and
    // 0xDC00.
    EXPECT_EQ(g_text, u"x\u00e4\U0001F600"); /* beyond the 16-bit range: a surrogate pair */
    FreeXMLParser(h);
}

// Three ways to settle the encoding: the document itself is UTF-16, a name is given at creation,
// or the name is empty and the default UTF-8 applies. All three must deliver UTF-16 to the
// handlers.
TEST_F(XMLParserTest, DocumentsInUtf16AndEncodingOverrides)
{
    RTS_RESULT r = 99;
    RTS_HANDLE h = CreateXMLParser2(kelvtest::Fixture("CmpXMLParser", "utf16.xml").c_str(), nullptr, &r);
    ASSERT_EQ(r, ERR_OK);
    g_text.clear();
    SetXMLElementHandler(h, Start, End);
    SetXMLCharacterDataHandler(h, Text);
    EXPECT_EQ(ParseXML2(h, 1), ERR_OK);
    EXPECT_EQ(g_text, u"t\U0001F600");
    FreeXMLParser(h);

    /* An encoding given at creation wins over the document; an empty name counts as none. */
    const RTS_WCHAR latin1[] = {'I', 'S', 'O', '-', '8', '8', '5', '9', '-', '1', 0};
    h = CreateXMLParser(latin1);
    // This variant of creation has no result parameter, so the handle is the only sign of success.
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    g_text.clear();
    SetXMLElementHandler(h, Start, End);
    SetXMLCharacterDataHandler(h, Text);
    // A lone E4 followed by '<' is not valid UTF-8, so a successful parse already proves that the
    // given encoding was used. ISO-8859-1 maps the byte straight to U+00E4.
    EXPECT_EQ(Parse(h, "<a>\xe4</a>"), ERR_OK);
    EXPECT_EQ(g_text, u"\u00e4");
    FreeXMLParser(h);
    const RTS_WCHAR empty[] = {0};
    h = CreateXMLParser(empty);
    g_text.clear();
    SetXMLElementHandler(h, Start, End);
    SetXMLCharacterDataHandler(h, Text);
    // Tells the two encodings apart: as UTF-8 the two bytes are one unit, 0x00E4, while as
    // ISO-8859-1 they would arrive as two, 0x00C3 and 0x00A4.
    EXPECT_EQ(Parse(h, "<a>\xc3\xa4</a>"), ERR_OK);
    EXPECT_EQ(g_text, u"\u00e4");
    FreeXMLParser(h);
}

TEST_F(XMLParserTest, ParseErrorsAndBounds)
{
    /* An empty document, final: an error with its line, for a parser without file. */
    RTS_HANDLE h = CreateXMLParser(nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // No file and no bytes, yet final: the document ends before its first element. The log line
    // then has an empty name between the quotes.
    EXPECT_EQ(ParseXML2(h, 1), ERR_FAILED);
    EXPECT_TRUE(kelvtest::LogHas(nullptr, "Error occurred parsing XML file '' [error=3]: line=1column=0"));
    FreeXMLParser(h);

    /* A length past 0x7FFFFFFF is refused before the library sees it; the parser stays usable. */
    h = CreateXMLParser(nullptr);
    static const char doc[] = "<a/>";
    // 0x80000000 is one more than the largest signed 32-bit value. The buffer holds five bytes, so
    // the length has to be refused before anything is read from it.
    EXPECT_EQ(ParseXML(h, doc, 0x80000000ull, 1), ERR_PARAMETER);
    // The same parser takes a complete document right after the refusal, so the refused call left
    // no trace in its state. The length 4 leaves out the terminating zero.
    EXPECT_EQ(ParseXML(h, doc, 4, 1), ERR_OK);
    FreeXMLParser(h);

    /* Malformed, named in the line by its file. The logger keeps 127 characters of a line: the file
       is read from a short path, so the line holds the position whatever the source folder's path. */
    TempDir dir("xmlerr");
    dir.Write("malformed_unclosed.xml", kelvtest::ReadFile(kelvtest::Fixture("CmpXMLParser", "malformed_unclosed.xml")));
    std::string bad = dir.Path("malformed_unclosed.xml");
    RTS_RESULT r = 99;
    h = CreateXMLParser2(bad.c_str(), nullptr, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(ParseXML2(h, 1), ERR_FAILED);
    // The search text begins at the file name and not at the directory, because the temporary
    // directory has another name in each run.
    EXPECT_TRUE(kelvtest::LogHas(nullptr, "malformed_unclosed.xml' [error=7]: line=1column=8"))
        << ::testing::PrintToString(kelvtest::LogTexts(nullptr));
    FreeXMLParser(h);

    // Both values that can stand for "no parser" are tried on each function that takes a handle;
    // they must be recognised before the handle is used.
    for (RTS_HANDLE invalid : {RTS_INVALID_HANDLE, (RTS_HANDLE) nullptr}) {
        EXPECT_EQ(FreeXMLParser(invalid), ERR_PARAMETER);
        EXPECT_EQ(SetXMLElementHandler(invalid, Start, End), ERR_PARAMETER);
        EXPECT_EQ(SetXMLCharacterDataHandler(invalid, Text), ERR_PARAMETER);
        EXPECT_EQ(ParseXML(invalid, doc, 4, 1), ERR_PARAMETER);
        EXPECT_EQ(ParseXML2(invalid, 1), ERR_PARAMETER);
    }
}

// The failure shows at creation, not at the first parse, and there is no handle to free. An empty
// file is thus treated like a missing one, unlike an empty parse on a parser without file, which
// is a parse error.
TEST_F(XMLParserTest, FilesThatAreEmptyOrMissingGiveNoParser)
{
    for (const std::string &name : {kelvtest::Fixture("CmpXMLParser", "malformed_empty.xml"), std::string("/nonexistent/x.xml")}) {
        RTS_RESULT r = 99;
        EXPECT_EQ(CreateXMLParser3(name.c_str(), nullptr, &r, nullptr), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(r, ERR_NO_OBJECT) << name;
    }
}

TEST_F(XMLParserTest, EntitiesStayInsideTheDocumentAndTheirExpansionIsLimited)
{
    TempDir tmp("xmlent");
    tmp.Write("secret.txt", "SECRET-CONTENT");
    // The external entity points to a file that really exists and can be read. Were it missing, an
    // absent "SECRET" would prove nothing. The reference is expected to be passed over without an
    // error, so the parse itself succeeds.
    std::string doc = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + tmp.Path("secret.txt") +
                      "\">]><a>[&e;]</a>";
    RTS_HANDLE h = CreateXMLParser(nullptr);
    g_text.clear();
    SetXMLElementHandler(h, Start, End);
    SetXMLCharacterDataHandler(h, Text);
    EXPECT_EQ(Parse(h, doc), ERR_OK);
    EXPECT_EQ(g_text.find(u"SECRET"), std::u16string::npos);
    FreeXMLParser(h);

    std::string laughs = "<!DOCTYPE a [<!ENTITY l0 \"lollollollollollollollollollol\">";
    // Each level refers ten times to the one below: l1 stands for 10 copies of l0, l2 for 100, and
    // l9 for 1,000,000,000. The document stays below one kilobyte, so the length check of ParseXML
    // plays no part.
    for (int i = 1; i < 10; i++) {
        std::string prev = "&l" + std::to_string(i - 1) + ";";
        std::string body;
        for (int k = 0; k < 10; k++)
            body += prev;
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + body + "\">";
    }
    laughs += "]><a>&l9;</a>";
    h = CreateXMLParser(nullptr);
    SetXMLElementHandler(h, Start, End);
    SetXMLCharacterDataHandler(h, Text);
    // The document is well formed, so the failure can only come from the limit on expansion. What
    // Text collected up to then is not compared.
    EXPECT_EQ(Parse(h, laughs), ERR_FAILED);
    FreeXMLParser(h);
}

// This function answers 1 for success and 0 for failure, not with an ERR_ code. The size is passed
// by pointer: it holds the room in the buffer before the call and the number of bytes delivered
// after it.
TEST_F(XMLParserTest, SaltComesFromTheCryptoRandomNumbers)
{
    CmpOpenSSLSetState(CMPOPENSSL_STATE_OPERATIONAL); /* the crypto component hands out random numbers */
    unsigned char buf[8] = {};
    RTS_UI32 size = sizeof(buf);
    EXPECT_EQ(XMLParserGetRandomNumber(nullptr, &size), 0);
    EXPECT_EQ(XMLParserGetRandomNumber(buf, nullptr), 0);
    EXPECT_EQ(XMLParserGetRandomNumber(buf, &size), 1);
    EXPECT_EQ(size, 8u);
    unsigned char again[8] = {};
    RTS_UI32 size2 = sizeof(again);
    EXPECT_EQ(XMLParserGetRandomNumber(again, &size2), 1);
    // Two independent draws of 8 random bytes agree by chance once in 2^64, so equal buffers would
    // mean a constant salt.
    EXPECT_NE(memcmp(buf, again, sizeof(buf)), 0);
}

// These functions take one structure that holds the inputs and the result; the result member has
// the name of the function. All three calls are made to fail, so their error results are what is
// checked.
TEST_F(XMLParserTest, FunctionsForApplicationCode)
{
    createxmlparser2_struct c{};
    RTS_RESULT r = 99;
    snprintf(c.szFileName, sizeof(c.szFileName), "%s", "no_such_file.xml");
    snprintf(c.szEncoding, sizeof(c.szEncoding), "%s", "utf-8");
    // The result code goes through a pointer inside the structure, so r has to live until the call
    // returns.
    c.pResult = &r;
    createxmlparser2(&c);
    EXPECT_EQ(c.CreateXMLParser2, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);

    // The result member starts at 99 so that the check proves it was written.
    freexmlparser_struct f{RTS_INVALID_HANDLE, 99};
    freexmlparser(&f);
    EXPECT_EQ(f.FreeXMLParser, ERR_PARAMETER);
    parsexml2_struct p{RTS_INVALID_HANDLE, 1, 99};
    parsexml2(&p);
    EXPECT_EQ(p.ParseXML2, ERR_PARAMETER);
}

TEST_F(XMLParserTest, ComponentFrame)
{
    CmpXMLParser__HookFunction(CH_EXIT2, 0, 0); /* the environment's events, before the entry forgets them */
    COMPONENT_INIT_RECORD rec{};
    // The entry fills the record with the function pointers through which the rest of this test
    // calls the component.
    EXPECT_EQ(CmpXMLParser__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, 88u);
    EXPECT_EQ(rec.pfGetVersion(), 0x0305150Au);
    EXPECT_EQ(rec.pfExportFunctions(), ERR_NOTINITIALIZED); /* no manager to register with */
    EXPECT_EQ(rec.pfImportFunctions(), ERR_OK);
    RTS_RESULT r = 0;
    rec.pfCreateInstance(0, &r);
    EXPECT_EQ(rec.pfDeleteInstance(nullptr), ERR_NOTIMPLEMENTED);
    /* The entry marked the events absent; the hooks make them again. */
    EXPECT_EQ(rec.pfHookFunction(CH_INIT2, 0, 0), ERR_OK);

    /* Parsers still open at exit are released with the pool; a later creation starts anew. */
    RTS_HANDLE a = CreateXMLParser(nullptr), b = CreateXMLParser(nullptr);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    ASSERT_NE(b, RTS_INVALID_HANDLE);
    EXPECT_EQ(rec.pfHookFunction(CH_EXIT2, 0, 0), ERR_OK);
    EXPECT_EQ(rec.pfHookFunction(CH_INIT2, 0, 0), ERR_OK);
    RTS_HANDLE c = CreateXMLParser(nullptr);
    EXPECT_NE(c, RTS_INVALID_HANDLE);
    FreeXMLParser(c);
}

// Checks the test data and not the component: xmllint judges each fixture independently, so a
// wrong fixture is not mistaken for a parser error. The file name carries the expectation, as the
// prefix "malformed_" marks those that must fail.
TEST(XMLParserFixtures, WellFormedFixturesPassXmllintAndMalformedOnesFail)
{
    std::string dir = kelvtest::SourceDir() + "/tests/CmpXMLParser/fixtures";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int n = 0;
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        // Skips "." and "..", which readdir also returns, and hidden files.
        if (name[0] == '.')
            continue;
        n++;
        // With start position 0, rfind can match only at the beginning, so this is a prefix test;
        // the word further inside a name does not count.
        bool bad = name.rfind("malformed_", 0) == 0;
        int rc = kelvtest::XmlLint(dir + "/" + name);
        if (bad)
            EXPECT_NE(rc, 0) << name;
        else
            EXPECT_EQ(rc, 0) << name;
    }
    closedir(d);
    // Without this an empty directory would pass with nothing checked.
    EXPECT_GT(n, 0);
}
