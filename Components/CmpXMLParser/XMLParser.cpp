// Parsers of the XML parser component: records from a growing pool, creation over a file read at
// once, handler installation, the UTF-8 to UTF-16 conversion of everything that reaches a handler,
// the events of parsers without caller handlers, the hash salt and the parse with its error line.
#include "XMLParserInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CMUtils.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysFile.h"
#include "SysMem.h"

#include <string.h>

#include <mutex>

// Wraps the XML library's parser in pool records whose address is the handle given to callers.
// Creation takes a record, makes the library parser with the record as its user data and, when a
// file is named, loads all of it. During a parse the library calls OnStart, OnEnd and OnCharData,
// which convert the UTF-8 text into a buffer of the record and pass it to the installed handlers.
// If no element handlers were set before the first parse, ParseXML installs ones that post to
// these three events. One lock covers pool creation, taking a block and the final release; a
// single parser has no lock here.
RTS_HANDLE g_hXmlEvtStart = RTS_INVALID_HANDLE;
RTS_HANDLE g_hXmlEvtCharData = RTS_INVALID_HANDLE;
RTS_HANDLE g_hXmlEvtEnd = RTS_INVALID_HANDLE;

namespace {

std::mutex s_poolLock; /* guards the lazy creation of the pool */
// Created by the first CreateXMLParser3 and invalid again after XMLParserReleaseAll, so a later
// start makes a new pool.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;


// A plain cast without a check; the public functions test the handle with RtsHandleValid first.
XMLParserRecord *Rec(RTS_HANDLE h) { return static_cast<XMLParserRecord *>(h); }

/* Room for n code units in the record's conversion buffer. */
bool Reserve(XMLParserRecord *r, RTS_SIZE n)
{
    // The buffer only grows and is reused by every callback, so text handed to a handler is valid
    // only until the next callback of the same parser.
    if (n <= r->nConvertUnits)
        return true;
    // Doubling keeps reallocations rare: 100 units give a buffer of 256, 300 units give 600.
    RTS_SIZE want = n < 256 ? 256 : n * 2;
    // The block may move, so room must be reserved before pointers into the buffer are taken. On
    // failure the old buffer stays in the record and is still released with it.
    void *p = SysMemRealloc(r->pwszConvert, want * sizeof(RTS_WCHAR));
    if (p == nullptr)
        return false;
    r->pwszConvert = static_cast<RTS_WCHAR *>(p);
    r->nConvertUnits = want;
    return true;
}

/* Converts n bytes of the library's well-formed UTF-8 to UTF-16; returns the units written
   (never more than n). */
RTS_SIZE Utf8ToUtf16(const char *s, RTS_SIZE n, RTS_WCHAR *out)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *end = p + n;
    RTS_WCHAR *o = out;
    /* Markup, names and the space between elements are mostly ASCII: its leading part is widened
       eight bytes at a time. */
    while (end - p >= 8) {
        // memcpy reads the eight bytes without needing them aligned.
        RTS_UI64 w;
        memcpy(&w, p, sizeof(w));
        // The mask tests the top bit of all eight bytes at once; one set bit means a byte outside
        // ASCII, and the loop below takes over from the start of this group to the end of the
        // text.
        if ((w & 0x8080808080808080ull) != 0)
            break;
        for (int i = 0; i < 8; i++)
            o[i] = p[i];
        o += 8;
        p += 8;
    }
    while (p < end) {
        unsigned c = *p;
        // The lead byte gives the sequence length. One to three bytes become one unit: C3 A9 gives
        // (3 << 6) | 0x29 = 0x00E9, and E2 82 AC gives 0x20AC. The tests against end keep the
        // reads inside the text.
        if (c < 0x80) {
            *o++ = static_cast<RTS_WCHAR>(c);
            p++;
        } else if (c < 0xE0 && p + 1 < end) {
            *o++ = static_cast<RTS_WCHAR>(((c & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (c < 0xF0 && p + 2 < end) {
            *o++ = static_cast<RTS_WCHAR>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else if (p + 3 < end) {
            // Code points above 0xFFFF need a surrogate pair. F0 9F 98 80 gives 0x1F600; less
            // 0x10000 that is 0xF600, whose upper bits make 0xD83D and whose lower ten bits make
            // 0xDE00.
            unsigned cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            cp -= 0x10000;
            *o++ = static_cast<RTS_WCHAR>(0xD800 | (cp >> 10));
            *o++ = static_cast<RTS_WCHAR>(0xDC00 | (cp & 0x3FF));
            p += 4;
        } else {
            *o++ = 0xFFFD; /* cut sequence: cannot come from the library, kept safe anyway */
            p = end;
        }
    }
    // The terminator is neither written nor counted here; the callers add it.
    return static_cast<RTS_SIZE>(o - out);
}

/* ---- trampolines from the library's UTF-8 to the caller's UTF-16 handlers ---- */

void XMLCALL OnStart(void *pData, const XML_Char *name, const XML_Char **atts)
{
    // Passes an element with its attributes on. All texts go one after another into the conversion
    // buffer, and ppwszAtts receives pointers into it.
    XMLParserRecord *r = Rec(pData);
    if (r->pfStart == nullptr)
        return;
    /* UTF-16 never takes more units than UTF-8 has bytes: the lengths counted here bound the
       conversion (those of the first attribute texts are kept for it). */
    constexpr RTS_SIZE kKeptLengths = 32;
    RTS_SIZE lengths[kKeptLengths];
    const RTS_SIZE nameLen = strlen(name);
    // Each text counts one unit more for its terminator. An element "item" with id="7" needs 5 + 3
    // + 2 = 10 units at most.
    RTS_SIZE units = nameLen + 1, nAtts = 0;
    for (; atts[nAtts] != nullptr; nAtts++) {
        RTS_SIZE n = strlen(atts[nAtts]);
        // Covers 16 attributes, as names and values are separate entries; later texts are measured
        // again in the conversion loop.
        if (nAtts < kKeptLengths)
            lengths[nAtts] = n;
        units += n + 1;
    }
    // Room for the whole element is made at once: growing the buffer between two texts could move
    // it and leave earlier attribute pointers dangling.
    if (!Reserve(r, units))
        return;
    // One slot more than the entries, for the null that ends the list. With 4 entries 5 slots are
    // needed and 12 are allocated, so slightly longer lists fit without another call.
    if (nAtts + 1 > r->nAttSlots) {
        void *p = SysMemRealloc(r->ppwszAtts, (nAtts + 8) * sizeof(RTS_WCHAR *));
        if (p == nullptr)
            return;
        r->ppwszAtts = static_cast<const RTS_WCHAR **>(p);
        r->nAttSlots = nAtts + 8;
    }
    RTS_WCHAR *o = r->pwszConvert;
    const RTS_WCHAR *pwszName = o;
    o += Utf8ToUtf16(name, nameLen, o);
    *o++ = 0;
    for (RTS_SIZE i = 0; i < nAtts; i++) {
        r->ppwszAtts[i] = o;
        o += Utf8ToUtf16(atts[i], i < kKeptLengths ? lengths[i] : strlen(atts[i]), o);
        *o++ = 0;
    }
    r->ppwszAtts[nAtts] = nullptr;
    r->pfStart(r->pUserData, pwszName, r->ppwszAtts);
}

void XMLCALL OnEnd(void *pData, const XML_Char *name)
{
    XMLParserRecord *r = Rec(pData);
    if (r->pfEnd == nullptr)
        return;
    RTS_SIZE n = strlen(name);
    if (!Reserve(r, n + 1))
        return;
    // The conversion returns the number of units written, which is the index of the terminator.
    r->pwszConvert[Utf8ToUtf16(name, n, r->pwszConvert)] = 0;
    r->pfEnd(r->pUserData, r->pwszConvert);
}

void XMLCALL OnCharData(void *pData, const XML_Char *s, int len)
{
    XMLParserRecord *r = Rec(pData);
    // The library passes this text with a length and no terminator, and may deliver one run of
    // text in several calls.
    if (r->pfCharData == nullptr || len <= 0)
        return;
    if (!Reserve(r, static_cast<RTS_SIZE>(len) + 1))
        return;
    RTS_SIZE n = Utf8ToUtf16(s, static_cast<RTS_SIZE>(len), r->pwszConvert);
    // The terminator is an extra for handlers that expect one; the length passed on does not count
    // it.
    r->pwszConvert[n] = 0;
    r->pfCharData(r->pUserData, r->pwszConvert, static_cast<int>(n));
}

/* ---- event handlers of parsers without caller handlers ---- */

void EvtStart(void *pUserData, const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts)
{
    // ParseXML makes the record its own user data when it installs these handlers, so pUserData is
    // the parser handle here.
    if (pUserData == nullptr)
        return;
    XMLPARSER_EVENT_START_ELEMENT ev{pUserData, XMLPARSER_EVENT_RECORD_VERSION, Rec(pUserData)->pUserData, pwszName,
                                     ppwszAtts};
    EventPost2(g_hXmlEvtStart, EVTPARAMID_XMLPARSER_START_ELEMENT, EVTVERSION_XMLPARSER, &ev);
}

void EvtEnd(void *pUserData, const RTS_WCHAR *pwszName)
{
    if (pUserData == nullptr)
        return;
    XMLPARSER_EVENT_END_ELEMENT ev{pUserData, XMLPARSER_EVENT_RECORD_VERSION, Rec(pUserData)->pUserData, pwszName};
    EventPost2(g_hXmlEvtEnd, EVTPARAMID_XMLPARSER_END_ELEMENT, EVTVERSION_XMLPARSER, &ev);
}

void EvtCharData(void *pUserData, const RTS_WCHAR *pwszText, int iLength)
{
    if (pUserData == nullptr)
        return;
    XMLPARSER_EVENT_CHARACTER_DATA ev{pUserData, XMLPARSER_EVENT_RECORD_VERSION, Rec(pUserData)->pUserData, pwszText,
                                      iLength};
    EventPost2(g_hXmlEvtCharData, EVTPARAMID_XMLPARSER_CHARACTER_DATA, EVTVERSION_XMLPARSER, &ev);
}

void SetUserData(XMLParserRecord *r, void *pUserData) { r->pUserData = pUserData; }

/* Releases what a record holds and hands it back to the pool. */
void ReleaseRecord(XMLParserRecord *r, bool bOnUsedList)
{
    // Also called for half-built records: creation clears the record first, so a member never
    // filled is null and is skipped or freed as null.
    if (r->parser != nullptr)
        XML_ParserFree(r->parser);
    if (r->pFileBuffer != nullptr)
        SysMemFreeData(CMPXMLPARSER_MEMTAG, r->pFileBuffer);
    if (r->pszFileName != nullptr)
        SysMemFreeData(CMPXMLPARSER_MEMTAG, r->pszFileName);
    // These two blocks come from SysMemRealloc and go back through SysMemFree; the file buffer and
    // name were allocated under the component's tag and are freed with it.
    SysMemFree(r->pwszConvert);
    SysMemFree(r->ppwszAtts);
    // Clears the handler pointers and flags too, so nothing of this parser is left for the next
    // user of the block.
    memset(r, 0, sizeof(*r));
    // A record joins the used list only at the end of a successful creation; the failure paths
    // there pass false.
    if (bOnUsedList)
        MemPoolRemoveUsedBlock(r);
    MemPoolPutBlock(r);
}

/* Reads the whole file into the record. */
RTS_RESULT ReadFile(XMLParserRecord *r, const char *pszFileName)
{
    RTS_RESULT res = ERR_OK;
    RTS_UI64 size = SysFileGetSize(pszFileName, &res);
    // A missing file and an empty one give the same result, ERR_NO_OBJECT.
    if (size == 0)
        return ERR_NO_OBJECT;
    RTS_HANDLE hFile = SysFileOpen(pszFileName, AM_READ, &res);
    if (hFile == RTS_INVALID_HANDLE || hFile == nullptr)
        return ERR_NO_OBJECT;
    r->ulFileSize = size;
    r->pFileBuffer = static_cast<char *>(SysMemAllocData(CMPXMLPARSER_MEMTAG, static_cast<RTS_SIZE>(size), nullptr));
    // Stands as the result when the buffer cannot be allocated: got stays 0, the file is still
    // closed below, and ERR_NOBUFFER is returned.
    RTS_RESULT readResult = ERR_NOBUFFER;
    RTS_SIZE got = 0;
    if (r->pFileBuffer != nullptr)
        got = SysFileRead(hFile, r->pFileBuffer, static_cast<RTS_SIZE>(size), &readResult);
    SysFileClose(hFile);
    // A short read counts as a failure even when the read itself reported ERR_OK. The buffer stays
    // in the record, and the caller's ReleaseRecord frees it.
    if (got < size)
        return readResult != ERR_OK ? readResult : ERR_FAILED;
    size_t n = strlen(pszFileName) + 1;
    // The record keeps its own copy of the name for the error line of ParseXML.
    r->pszFileName = static_cast<char *>(SysMemAllocData(CMPXMLPARSER_MEMTAG, n, nullptr));
    if (r->pszFileName == nullptr)
        return ERR_NOMEMORY;
    memcpy(r->pszFileName, pszFileName, n);
    return ERR_OK;
}

void Salt(XML_Parser parser)
{
    unsigned char salt[8] = {};
    // Goes in as the room available and comes back as the number of bytes drawn; fewer than eight
    // are not used.
    RTS_UI32 size = sizeof(salt);
    /* The library draws its own salt when ours cannot be had. */
    if (XMLParserGetRandomNumber(salt, &size) == 1 && size == sizeof(salt)) {
        unsigned long v = 0;
        // unsigned long has four or eight bytes depending on the platform, so the copy takes the
        // smaller of the two sizes.
        memcpy(&v, salt, sizeof(v) < sizeof(salt) ? sizeof(v) : sizeof(salt));
        XML_SetHashSalt(parser, v);
    }
}

void SetResult(RTS_RESULT *pResult, RTS_RESULT r)
{
    if (pResult != nullptr)
        *pResult = r;
}

} // namespace

void XMLParserReleaseAll(void)
{
    std::lock_guard<std::mutex> guard(s_poolLock);
    if (s_hPool == RTS_INVALID_HANDLE)
        return;
    RTS_RESULT r;
    // Asks for the first block each time instead of walking on, because ReleaseRecord has just
    // taken the previous one off the used list. Passing true is what makes the loop end.
    for (void *p = MemPoolGetFirstBlock(s_hPool, &r); p != nullptr; p = MemPoolGetFirstBlock(s_hPool, &r))
        ReleaseRecord(Rec(p), true);
    MemPoolDelete(s_hPool, CMPXMLPARSER_MEMTAG);
    s_hPool = RTS_INVALID_HANDLE;
}

extern "C" {

int XMLParserGetRandomNumber(void *pBuffer, RTS_UI32 *pulSize)
{
    if (pBuffer == nullptr || pulSize == nullptr)
        return 0;
    // Starts with length 0 and the caller's size as the capacity; the length filled in is reported
    // back through pulSize.
    RtsByteString bs{0, *pulSize, static_cast<RTS_UI8 *>(pBuffer), 0};
    if (CryptoGenerateRandomNumber(*pulSize, &bs) != ERR_OK)
        return 0;
    *pulSize = bs.ui32Len;
    return 1;
}

// The other two creation functions end up here. On failure nothing remains allocated except the
// pool itself, and pResult, when given, holds the reason.
RTS_HANDLE CreateXMLParser3(const char *pszFileName, const RTS_WCHAR *pwszEncoding, RTS_RESULT *pResult, void *pUserData)
{
    if (pwszEncoding != nullptr && pwszEncoding[0] == 0)
        pwszEncoding = nullptr;
    XMLParserRecord *r = nullptr;
    {
        // Held only while the pool is created and a block taken, so reading a large file does not
        // hold up other callers.
        std::lock_guard<std::mutex> guard(s_poolLock);
        RTS_RESULT res = ERR_OK;
        if (s_hPool == RTS_INVALID_HANDLE) {
            // Made on first use, so no pool exists until a parser is asked for.
            s_hPool = MemPoolCreateDynamic(CMPXMLPARSER_MEMTAG, 1, sizeof(XMLParserRecord), &res);
            if (s_hPool != RTS_INVALID_HANDLE)
                MemPoolCreateSyncObject(s_hPool);
        }
        if (s_hPool != RTS_INVALID_HANDLE)
            r = Rec(MemPoolGetBlock2(s_hPool, 1, CMPXMLPARSER_MEMTAG, &res));
        if (r == nullptr) {
            SetResult(pResult, ERR_NOMEMORY);
            return RTS_INVALID_HANDLE;
        }
    }
    // A block from the pool has no defined content, and ReleaseRecord relies on null for what was
    // never set.
    memset(r, 0, sizeof(*r));
    // The library allocates through the same system functions as the rest of the component.
    r->memory.malloc_fcn = SysMemMalloc;
    r->memory.realloc_fcn = SysMemRealloc;
    r->memory.free_fcn = SysMemFree;
    char szEncoding[XMLPARSER_ENCODING_SIZE] = {};
    if (pwszEncoding != nullptr)
        CMUtlWToStr(pwszEncoding, szEncoding, sizeof(szEncoding));
    r->parser = XML_ParserCreate_MM(pwszEncoding != nullptr ? szEncoding : nullptr, &r->memory, nullptr);
    if (r->parser == nullptr) {
        ReleaseRecord(r, false);
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Has to happen before the first XML_Parse, because the library accepts a salt only until
    // parsing starts.
    Salt(r->parser);
    /* Only the document itself is read: no external entity or DTD is ever loaded. */
    XML_SetParamEntityParsing(r->parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The library hands the record to its callbacks; the pointer for the caller's handlers is kept
    // apart in the record's pUserData.
    XML_SetUserData(r->parser, r);
    // Installed for every parser. Whether anything is passed on is decided at each callback by the
    // record's handler pointers, so these can be set or changed later.
    XML_SetElementHandler(r->parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(r->parser, OnCharData);

    RTS_RESULT res = ERR_OK;
    if (pszFileName != nullptr)
        res = ReadFile(r, pszFileName);
    if (res == ERR_OK && pUserData != nullptr)
        SetUserData(r, pUserData);
    SetResult(pResult, res);
    if (res != ERR_OK) {
        ReleaseRecord(r, false);
        return RTS_INVALID_HANDLE;
    }
    // Comes last, so XMLParserReleaseAll meets only completely built records.
    MemPoolAddUsedBlock(r);
    return r;
}

RTS_HANDLE CreateXMLParser2(const char *pszFileName, const RTS_WCHAR *pwszEncoding, RTS_RESULT *pResult)
{
    return CreateXMLParser3(pszFileName, pwszEncoding, pResult, nullptr);
}

// Without a file the caller supplies the document through ParseXML.
RTS_HANDLE CreateXMLParser(const RTS_WCHAR *pwszEncoding) { return CreateXMLParser2(nullptr, pwszEncoding, nullptr); }

RTS_RESULT FreeXMLParser(RTS_HANDLE hXMLParser)
{
    if (!RtsHandleValid(hXMLParser))
        return ERR_PARAMETER;
    ReleaseRecord(Rec(hXMLParser), true);
    return ERR_OK;
}

RTS_RESULT SetXMLElementHandler(RTS_HANDLE hXMLParser, PF_XML_START_ELEMENT_HANDLER pfStart, PF_XML_END_ELEMENT_HANDLER pfEnd)
{
    if (!RtsHandleValid(hXMLParser))
        return ERR_PARAMETER;
    XMLParserRecord *r = Rec(hXMLParser);
    // Set even when both handlers are null. That is how a caller asks for no element callbacks at
    // all: ParseXML then keeps its event handlers out.
    r->ulFlags |= XMLPARSER_FLAG_ELEMENT_HANDLERS;
    r->pfStart = pfStart;
    r->pfEnd = pfEnd;
    return ERR_OK;
}

RTS_RESULT SetXMLCharacterDataHandler(RTS_HANDLE hXMLParser, PF_XML_CHARACTER_DATA_HANDLER pfCharData)
{
    if (!RtsHandleValid(hXMLParser))
        return ERR_PARAMETER;
    XMLParserRecord *r = Rec(hXMLParser);
    r->ulFlags |= XMLPARSER_FLAG_CHARDATA_HANDLER;
    r->pfCharData = pfCharData;
    return ERR_OK;
}

// A document may come in several pieces; bIsFinal is nonzero with the last one, which lets the
// library report a document that ends too early.
RTS_RESULT ParseXML(RTS_HANDLE hXMLParser, const char *pBuffer, RTS_UI64 ulLength, RTS_I32 bIsFinal)
{
    if (!RtsHandleValid(hXMLParser) || ulLength > XMLPARSER_MAX_PARSE_LENGTH)
        return ERR_PARAMETER;
    XMLParserRecord *r = Rec(hXMLParser);
    // Runs at most once per parser, as SetXMLElementHandler sets the tested flag.
    if ((r->ulFlags & XMLPARSER_FLAG_ELEMENT_HANDLERS) == 0) {
        SetUserData(r, r);
        SetXMLElementHandler(r, EvtStart, EvtEnd);
        SetXMLCharacterDataHandler(r, EvtCharData);
    }
    // The library takes an int length, which is why the length limit is checked before this cast.
    if (XML_Parse(r->parser, pBuffer, static_cast<int>(ulLength), bIsFinal ? 1 : 0) != XML_STATUS_ERROR)
        return ERR_OK;
    // The library keeps error code and position until the parser is freed or fed again, so they
    // are read right after the failure. A parser fed by the caller has no file name and logs an
    // empty one.
    LogAdd(nullptr, CMPID_CmpXMLParser, LOG_ERROR, ERR_FAILED, 0,
           "Error occurred parsing XML file '%s' [error=%ld]: line=%lucolumn=%lu",
           r->pszFileName != nullptr ? r->pszFileName : "", static_cast<long>(XML_GetErrorCode(r->parser)),
           static_cast<unsigned long>(XML_GetCurrentLineNumber(r->parser)),
           static_cast<unsigned long>(XML_GetCurrentColumnNumber(r->parser)));
    return ERR_FAILED;
}

RTS_RESULT ParseXML2(RTS_HANDLE hXMLParser, RTS_I32 bIsFinal)
{
    if (!RtsHandleValid(hXMLParser))
        return ERR_PARAMETER;
    XMLParserRecord *r = Rec(hXMLParser);
    // Hands over the whole file in one piece. A file longer than XMLPARSER_MAX_PARSE_LENGTH was
    // read at creation but is refused here with ERR_PARAMETER.
    return ParseXML(hXMLParser, r->pFileBuffer, r->ulFileSize, bIsFinal);
}

} // extern "C"
