// The shared part of the V3 service link: the log line helpers and the tag writers and readers.
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "wire/TagContent.h"

#include <string.h>

void V3ServiceLink::Log(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogV(iClass, iErrorId, pszFormat, args);
    va_end(args);
}

// Both values must be 0 for the success line. The online result is handed back unchanged so that
// an operation can end with a single return; iResult shows in the log alone.
long V3ServiceLink::ExitLine(const char *pszOperation, long lOnline, RTS_I32 iResult)
{
    if (lOnline == 0 && iResult == 0)
        Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOperation);
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-%s() failed, return value: %ld, lResult=%ld", pszOperation, lOnline,
            static_cast<long>(iResult));
    return lOnline;
}

RTS_UI16 V3ServiceLink::ReadU16(const ReplyTag3 &t, RTS_UI32 ulOffset) const
{
    return TagContentU16(t.pData, t.ulSize, ulOffset, Swapped());
}

RTS_UI32 V3ServiceLink::ReadU32(const ReplyTag3 &t, RTS_UI32 ulOffset) const
{
    return TagContentU32(t.pData, t.ulSize, ulOffset, Swapped());
}

RTS_RESULT V3ServiceLink::PutU32(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 v) const
{
    // Swaps the local copy: for a controller of the other byte order 1 becomes 0x01000000.
    v = Order32(v);
    return PutBytes(w, ulTag, &v, 4, BTAG_ALIGN_4);
}

RTS_RESULT V3ServiceLink::PutBytes(BTAG_WRITER *w, RTS_UI32 ulTag, const void *p, RTS_UI32 n, RTS_UI32 ulAlignment)
{
    RTS_RESULT r = BTagWriterStartTag(w, ulTag, ulAlignment, 0);
    // With n = 0 the tag is written empty and p is not read.
    if (r == ERR_OK && n > 0)
        r = BTagWriterAppendBlob(w, p, n);
    // The fill is added before the tag is closed and so belongs to its content: 5 bytes take up 8.
    // A reader has to tell the fill from the data itself.
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, ulTag);
    return r;
}

RTS_RESULT V3ServiceLink::PutString(BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz, RTS_UI32 ulAlignment)
{
    if (psz == nullptr)
        psz = "";
    // The NUL is counted, so "abc" is sent as 4 bytes and a null text as a single NUL.
    return PutBytes(w, ulTag, psz, static_cast<RTS_UI32>(strlen(psz) + 1), ulAlignment);
}
