// Entry of CmpXMLParser: export tables, hooks (events at CH_INIT2, release at CH_EXIT2) and the
// functions for application code.
#include "XMLParserInternal.h"
#include "CmpEventMgr.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "SysFile.h"

#include <string.h>

#include <initializer_list>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"XMLPARSER_MAX_PARSE_LENGTH", XMLPARSER_MAX_PARSE_LENGTH,
     "a longer piece given to ParseXML is refused with ERR_PARAMETER"},
    {"XMLPARSER_ENCODING_SIZE", XMLPARSER_ENCODING_SIZE,
     "a longer encoding name is cut to XMLPARSER_ENCODING_SIZE - 1 characters before the parser is made with it"},
    {"XMLPARSER_APP_TEXT", XMLPARSER_APP_TEXT,
     "application code's file and encoding names are read up to this many characters"},
    {"XMLPARSER_IEC_PATH_SIZE", XMLPARSER_IEC_PATH_SIZE,
     "a file named by application code whose path does not fit is opened by the name as given"},
};

namespace {

/* The encoding texts application code may name, compared exactly. */
const RTS_WCHAR *MapEncoding(const char *psz)
{
    // Spelled out unit by unit because RTS_WCHAR text is UTF-16, which a plain string literal is
    // not. They are static since the function returns their address.
    static const RTS_WCHAR kUtf8[] = {'u', 't', 'f', '-', '8', 0};
    static const RTS_WCHAR kUtf16[] = {'u', 't', 'f', '-', '1', '6', 0};
    static const RTS_WCHAR kLatin1[] = {'I', 'S', 'O', '-', '8', '8', '5', '9', '-', '1', 0};
    static const RTS_WCHAR kAscii[] = {'U', 'S', '-', 'A', 'S', 'C', 'I', 'I', 0};
    if (strcmp(psz, "UTF-8") == 0)
        return kUtf8;
    if (strcmp(psz, "UTF-16") == 0)
        return kUtf16;
    if (strcmp(psz, "ISO-8859-1") == 0)
        return kLatin1;
    if (strcmp(psz, "US-ASCII") == 0)
        return kAscii;
    // A name in another spelling, such as "utf-8", also ends here. CreateXMLParser3 then makes the
    // parser without an encoding, and the XML library works it out from the document.
    return nullptr;
}

} // namespace

extern "C" {

// Unpacks the parameter record, creates the parser and stores the handle back in the record.
// pszFile is never null, so such a parser always reads a file, which parsexml2 later parses.
void createxmlparser2(createxmlparser2_struct *p)
{
    // One byte longer than the record's fields and zero filled: a field that uses all 81
    // characters without a terminator still ends up terminated.
    char szName[XMLPARSER_APP_TEXT + 1] = {}, szEncoding[XMLPARSER_APP_TEXT + 1] = {};
    memcpy(szName, p->szFileName, XMLPARSER_APP_TEXT);
    memcpy(szEncoding, p->szEncoding, XMLPARSER_APP_TEXT);
    char szPath[XMLPARSER_IEC_PATH_SIZE] = {};
    const char *pszFile = szName;
    // szPath is used only when the call succeeded; otherwise the name is opened as given.
    if (SysFileGetIecPath2(szName, 3, szPath, sizeof(szPath)) == ERR_OK)
        pszFile = szPath;
    // pResult comes from the application and may be null, in which case only the returned handle
    // tells of a failure.
    p->CreateXMLParser2 = CreateXMLParser2(pszFile, MapEncoding(szEncoding), p->pResult);
}

// The handle must not be used again afterwards, because its record has gone back to the pool.
void freexmlparser(freexmlparser_struct *p) { p->FreeXMLParser = FreeXMLParser(p->hXMLParser); }

// Parses the file content read at creation; bIsFinal is widened from one byte.
void parsexml2(parsexml2_struct *p) { p->ParseXML2 = ParseXML2(p->hXMLParser, p->bIsFinal); }

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(CreateXMLParser),       EXPORT_ROW(CreateXMLParser2),           EXPORT_ROW(CreateXMLParser3),
    EXPORT_ROW(FreeXMLParser),         EXPORT_ROW(SetXMLElementHandler),       EXPORT_ROW(SetXMLCharacterDataHandler),
    EXPORT_ROW(ParseXML),              EXPORT_ROW(ParseXML2),                  EXPORT_TABLE_END,
};
// The entries for application code take one pointer to a parameter record, unlike the plain C
// functions in s_exports. Handlers cannot be installed through this table, so parsers made this
// way report through the events.
static const EXPORT_TABLE_ROW s_appExports[] = {
    {(void *)createxmlparser2, "createxmlparser2", 0xAC05CC34u, RTS_APP_FUNCTION_VERSION},
    {(void *)freexmlparser, "freexmlparser", 0xF9BB08C3u, RTS_APP_FUNCTION_VERSION},
    {(void *)parsexml2, "parsexml2", 0xC0F3799Au, RTS_APP_FUNCTION_VERSION},
    EXPORT_TABLE_END,
};

/* A new start forgets the event handles of an earlier one. */
static void CmpXMLParserAtEntry(void)
{
    // Only forgets the handles and deletes nothing; deleting is the job of CH_EXIT2.
    g_hXmlEvtStart = g_hXmlEvtCharData = g_hXmlEvtEnd = RTS_INVALID_HANDLE;
}

static RTS_RESULT CmpXMLParserHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        // The handles are globals because the event handlers in XMLParser.cpp post to them.
        g_hXmlEvtStart = EventCreate(EVT_XMLPARSER_START_ELEMENT, CMPID_CmpXMLParser, nullptr);
        g_hXmlEvtEnd = EventCreate(EVT_XMLPARSER_END_ELEMENT, CMPID_CmpXMLParser, nullptr);
        g_hXmlEvtCharData = EventCreate(EVT_XMLPARSER_CHARACTER_DATA, CMPID_CmpXMLParser, nullptr);
        break;
    case CH_EXIT2:
        // Parsers go first, while the events that their handlers post to still exist.
        XMLParserReleaseAll();
        // Iterates over the addresses of the handles so that each global is reset after its
        // deletion. A second CH_EXIT2 then finds nothing to delete.
        for (RTS_HANDLE *ph : {&g_hXmlEvtStart, &g_hXmlEvtEnd, &g_hXmlEvtCharData}) {
            if (*ph != RTS_INVALID_HANDLE)
                EventDelete(*ph);
            *ph = RTS_INVALID_HANDLE;
        }
        break;
    // Other hooks need no work here and are answered with ERR_OK.
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpXMLParser, .ulVersion = CMPXMLPARSER_VERSION, .pAppExports = s_appExports,
                .pExports = s_exports, .pfHook = CmpXMLParserHook, .pfAtEntry = CmpXMLParserAtEntry);

} // extern "C"
