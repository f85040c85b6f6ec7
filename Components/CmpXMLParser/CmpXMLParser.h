// Interface of the XML parser component: parsers over files or caller bytes with element and
// character-data handlers in UTF-16, the events posted when a caller installs no handlers, and the
// functions for application code.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#include <stddef.h>

#define CMPXMLPARSER_VERSION 0x0305150Au /* 3.5.21.10 */
#define CMPXMLPARSER_MEMTAG "CmpXMLParser"

/* Events (provider: the component's id). */
#define EVT_XMLPARSER_START_ELEMENT 0x10001u
#define EVT_XMLPARSER_CHARACTER_DATA 0x10002u
#define EVT_XMLPARSER_END_ELEMENT 0x10003u
#define EVTPARAMID_XMLPARSER_START_ELEMENT 1u
#define EVTPARAMID_XMLPARSER_CHARACTER_DATA 2u
#define EVTPARAMID_XMLPARSER_END_ELEMENT 3u
#define EVTVERSION_XMLPARSER 1u
#define XMLPARSER_EVENT_RECORD_VERSION 2u

/* Handlers: names, attribute strings and character data are UTF-16; names and attributes are
   terminated, character data comes with its length in code units. Attributes alternate name and
   value and end with a null entry. */
typedef void (*PF_XML_START_ELEMENT_HANDLER)(void *pUserData, const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts);
typedef void (*PF_XML_END_ELEMENT_HANDLER)(void *pUserData, const RTS_WCHAR *pwszName);
typedef void (*PF_XML_CHARACTER_DATA_HANDLER)(void *pUserData, const RTS_WCHAR *pwszText, int iLength);

typedef struct tagXMLPARSER_EVENT_START_ELEMENT {
    RTS_HANDLE hParser;
    RTS_UI32 ulVersion; /* 2 */
    void *pUserData;
    const RTS_WCHAR *pwszName;
    const RTS_WCHAR **ppwszAtts;
} XMLPARSER_EVENT_START_ELEMENT;

typedef struct tagXMLPARSER_EVENT_CHARACTER_DATA {
    RTS_HANDLE hParser;
    RTS_UI32 ulVersion;
    void *pUserData;
    const RTS_WCHAR *pwszText;
    RTS_I32 iLength;
} XMLPARSER_EVENT_CHARACTER_DATA;

typedef struct tagXMLPARSER_EVENT_END_ELEMENT {
    RTS_HANDLE hParser;
    RTS_UI32 ulVersion;
    void *pUserData;
    const RTS_WCHAR *pwszName;
} XMLPARSER_EVENT_END_ELEMENT;

/* Parameter records of the functions for application code. */
#define XMLPARSER_APP_TEXT 81
typedef struct tagcreatexmlparser2_struct {
    char szFileName[XMLPARSER_APP_TEXT];
    char szEncoding[XMLPARSER_APP_TEXT];
    RTS_RESULT *pResult;
    RTS_HANDLE CreateXMLParser2;
} createxmlparser2_struct;

typedef struct tagfreexmlparser_struct {
    RTS_HANDLE hXMLParser;
    RTS_RESULT FreeXMLParser;
} freexmlparser_struct;

typedef struct tagparsexml2_struct {
    RTS_HANDLE hXMLParser;
    RTS_UI8 bIsFinal;
    RTS_RESULT ParseXML2;
} parsexml2_struct;

#ifdef __cplusplus
static_assert(offsetof(createxmlparser2_struct, szEncoding) == 81 && offsetof(createxmlparser2_struct, pResult) == 168 &&
              offsetof(createxmlparser2_struct, CreateXMLParser2) == 176);
static_assert(offsetof(freexmlparser_struct, FreeXMLParser) == 8);
static_assert(offsetof(parsexml2_struct, bIsFinal) == 8 && offsetof(parsexml2_struct, ParseXML2) == 12);
extern "C" {
#endif

RTS_HANDLE CreateXMLParser(const RTS_WCHAR *pwszEncoding);
RTS_HANDLE CreateXMLParser2(const char *pszFileName, const RTS_WCHAR *pwszEncoding, RTS_RESULT *pResult);
RTS_HANDLE CreateXMLParser3(const char *pszFileName, const RTS_WCHAR *pwszEncoding, RTS_RESULT *pResult, void *pUserData);
RTS_RESULT FreeXMLParser(RTS_HANDLE hXMLParser);
RTS_RESULT SetXMLElementHandler(RTS_HANDLE hXMLParser, PF_XML_START_ELEMENT_HANDLER pfStart, PF_XML_END_ELEMENT_HANDLER pfEnd);
RTS_RESULT SetXMLCharacterDataHandler(RTS_HANDLE hXMLParser, PF_XML_CHARACTER_DATA_HANDLER pfCharData);
RTS_RESULT ParseXML(RTS_HANDLE hXMLParser, const char *pBuffer, RTS_UI64 ulLength, RTS_I32 bIsFinal);
RTS_RESULT ParseXML2(RTS_HANDLE hXMLParser, RTS_I32 bIsFinal);

/* Random bytes for the XML library's hash salt: 1 on success, 0 on failure. */
int XMLParserGetRandomNumber(void *pBuffer, RTS_UI32 *pulSize);

void createxmlparser2(createxmlparser2_struct *p);
void freexmlparser(freexmlparser_struct *p);
void parsexml2(parsexml2_struct *p);

COMPONENT_FRAME_DECLARE(CmpXMLParser)

#ifdef __cplusplus
}
#endif
