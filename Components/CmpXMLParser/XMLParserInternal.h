// Inside the XML parser component: the parser record, the state shared by the entry and the
// parser functions.
#pragma once

#include "CmpXMLParser.h"

#include <expat.h>

/* One parser; its address is the handle. */
typedef struct tagXMLParserRecord {
    char *pszFileName;
    XML_Parser parser;
    XML_Memory_Handling_Suite memory;
    void *pUserData;
    char *pFileBuffer;
    RTS_UI64 ulFileSize;
    RTS_UI32 ulFlags;
    /* The caller's UTF-16 handlers and the buffers the library's UTF-8 strings are converted in. */
    PF_XML_START_ELEMENT_HANDLER pfStart;
    PF_XML_END_ELEMENT_HANDLER pfEnd;
    PF_XML_CHARACTER_DATA_HANDLER pfCharData;
    RTS_WCHAR *pwszConvert;
    RTS_SIZE nConvertUnits;
    const RTS_WCHAR **ppwszAtts;
    RTS_SIZE nAttSlots;
} XMLParserRecord;

/* Longest piece one ParseXML call takes; longest encoding name (with its terminator); path buffer
   of a file named by application code. */
#define XMLPARSER_MAX_PARSE_LENGTH 0x7FFFFFFFull
#define XMLPARSER_ENCODING_SIZE 64
#define XMLPARSER_IEC_PATH_SIZE 255

#define XMLPARSER_FLAG_ELEMENT_HANDLERS 0x1u
#define XMLPARSER_FLAG_CHARDATA_HANDLER 0x2u

/* Events created at CH_INIT2. */
extern RTS_HANDLE g_hXmlEvtStart;
extern RTS_HANDLE g_hXmlEvtCharData;
extern RTS_HANDLE g_hXmlEvtEnd;

/* Releases every parser still open and the record pool (CH_EXIT2). */
void XMLParserReleaseAll(void);
