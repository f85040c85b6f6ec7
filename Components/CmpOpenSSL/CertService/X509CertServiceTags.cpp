// Tags of the certificate online service: the result tag that leads every reply, padded data tags,
// certificates and thumbprints written into room reserved in the reply, trust levels read from a
// request, and the {trust level, thumbprint} lookup the services share.
#include "X509CertService.h"
#include "wire/TagContent.h"

#include <stdio.h>
#include <string.h>

// Checks the length before the four bytes are read and writes *pLevel only for a valid level, so
// callers keep their preset none when the tag is bad.
RTS_RESULT X509SrvReadLevel(const RTS_UI8 *p, RTS_UI32 n, X509TrustLevel *pLevel)
{
    if (p == nullptr || n != sizeof(RTS_UI32))
        return ERR_PARAMETER;
    const RTS_UI32 v = TagContentU32(p, n, 0, false);
    if (v < X509_TRUST_LEVEL_UNTRUSTED || v > X509_TRUST_LEVEL_QUARANTINE)
        return ERR_PARAMETER;
    *pLevel = static_cast<X509TrustLevel>(v);
    return ERR_OK;
}

// Gives a text for any value, since the services also audit requests whose level was missing or
// refused.
const char *X509SrvLevelWord(X509TrustLevel level)
{
    switch (level) {
    case X509_TRUST_LEVEL_UNTRUSTED: return "untrusted";
    case X509_TRUST_LEVEL_TRUSTED: return "trusted";
    case X509_TRUST_LEVEL_OWN: return "own";
    case X509_TRUST_LEVEL_QUARANTINE: return "quarantine";
    default: return "[INVALID TRUSTLEVEL]";
    }
}

// Takes the array by reference so that sizeof(text) is its real size of 128. A failed call may
// leave part of a text behind, so it is emptied again.
void X509SrvThumbprintText(RTS_HANDLE hCert, char (&text)[128])
{
    text[0] = 0;
    if (hCert != RTS_INVALID_HANDLE && X509CertGetThumbprintString(hCert, sizeof(text), text) != ERR_OK)
        text[0] = 0;
}

// Writes the complete tag with two zero bytes and returns their address inside the reply buffer.
// The caller may append further tags and fill in the result later, but must not go back to a
// savepoint older than this tag.
RTS_UI8 *X509SrvReserveResult(BTAG_WRITER *w)
{
    BTAG_WRITER_SAVEPOINT sp;
    BTagWriterCreateSavepoint(w, &sp);
    RTS_UI8 *p = nullptr;
    if (BTagWriterStartTag(w, X509SRV_TAG_RESULT, BTAG_ALIGN_4_OFFSET_2, 0) != ERR_OK ||
        BTagWriterAppendRaw(w, &p, sizeof(RTS_UI16)) != ERR_OK || BTagWriterEndTag(w, X509SRV_TAG_RESULT) != ERR_OK) {
        /* too small for the result: the reply stays empty rather than broken */
        BTagWriterRestoreSavepoint(w, &sp);
        return nullptr;
    }
    memset(p, 0, sizeof(RTS_UI16));
    return p;
}

// Keeps the low 16 bits of the result. A null pointer means that the tag did not fit, and then
// nothing is written.
void X509SrvFillResult(RTS_UI8 *pReserved, RTS_RESULT result)
{
    if (pReserved == nullptr)
        return;
    const RTS_UI16 v = static_cast<RTS_UI16>(result);
    memcpy(pReserved, &v, sizeof(v));
}

RTS_RESULT X509SrvWriteResult(BTAG_WRITER *w, RTS_RESULT result)
{
    RTS_UI8 *p = X509SrvReserveResult(w);
    X509SrvFillResult(p, result);
    return p != nullptr ? ERR_OK : ERR_BUFFERSIZE;
}

// Fill bytes go in before the tag is closed and so count as content: 5 bytes are followed by 3
// zeros, and a reader sees 8. With n = 0 the tag is empty. After an error the tag may be half
// written; callers that go on with the reply must restore a savepoint.
RTS_RESULT X509SrvWriteBytes(BTAG_WRITER *w, RTS_UI32 tag, const void *p, RTS_UI32 n)
{
    RTS_RESULT r = BTagWriterStartTag(w, tag, BTAG_ALIGN_4, 0);
    if (r == ERR_OK && n != 0)
        r = BTagWriterAppendBlob(w, p, n);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, tag);
    return r;
}

RTS_RESULT X509SrvWriteText(BTAG_WRITER *w, RTS_UI32 tag, const char *psz)
{
    return X509SrvWriteBytes(w, tag, psz, psz != nullptr ? static_cast<RTS_UI32>(strlen(psz)) : 0);
}

RTS_RESULT X509SrvWriteU32(BTAG_WRITER *w, RTS_UI32 tag, RTS_UI32 v)
{
    return X509SrvWriteBytes(w, tag, &v, sizeof(v));
}

RTS_RESULT X509SrvWriteEmpty(BTAG_WRITER *w, RTS_UI32 tag)
{
    RTS_RESULT r = BTagWriterStartTag(w, tag, BTAG_ALIGN_4, 0);
    return r == ERR_OK ? BTagWriterEndTag(w, tag) : r;
}

RTS_RESULT X509SrvWriteCert(BTAG_WRITER *w, RTS_HANDLE hCert)
{
    RtsByteString der = {0, 0, nullptr, 0};
    // Called without a buffer, this only yields the length, which is needed to reserve the room.
    RTS_RESULT r = X509CertGetBinary(hCert, X509_FORMAT_DER, &der); /* the length first */
    if (r != ERR_OK)
        return r;
    // A quick refusal before the tag is begun. The tag's header is not counted here, so the calls
    // below can still run out of room.
    if (der.ui32Len == 0 || der.ui32Len > BTagWriterGetAvailableBuffer(w))
        return ERR_BUFFERSIZE;
    RTS_UI8 *p = nullptr;
    r = BTagWriterStartTag(w, X509SRV_TAG_CERT, BTAG_ALIGN_4, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendRaw(w, &p, der.ui32Len);
    if (r == ERR_OK) {
        RtsByteString room = {0, der.ui32Len, p, 0};
        // The second call encodes straight into the reply, which saves a copy. The length must
        // match the first call's, or the reserved room would hold bytes that are not part of the
        // certificate.
        r = X509CertGetBinary(hCert, X509_FORMAT_DER, &room);
        if (r == ERR_OK && room.ui32Len != der.ui32Len)
            r = ERR_FAILED;
    }
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, X509SRV_TAG_CERT);
    return r;
}

RTS_RESULT X509SrvWriteThumbprint(BTAG_WRITER *w, RTS_HANDLE hCert)
{
    RTS_UI8 tp[X509_THUMBPRINT_LEN] = {};
    RtsByteString bs = {0, sizeof(tp), tp, 0};
    RTS_I32 algorithm = 0;
    RTS_RESULT r = X509CertGetThumbprint(hCert, &algorithm, &bs);
    return r == ERR_OK ? X509SrvWriteBytes(w, X509SRV_TAG_THUMBPRINT, tp, bs.ui32Len) : r;
}

// Searches with both filters at once and returns an open handle, which the caller must close.
RTS_HANDLE X509SrvFind(X509TrustLevel level, const RTS_UI8 *pThumbprint, RTS_UI32 ulLen, RTS_RESULT *pResult)
{
    /* a missing thumbprint is an empty one: the search refuses it rather than matching anything */
    RtsByteString tp = {ulLen, ulLen, const_cast<RTS_UI8 *>(pThumbprint), 0};
    X509CertSearchFilter filters[2] = {};
    filters[0].ui16Type = X509_SEARCH_TRUST_LEVEL;
    filters[0].value.ui16TrustLevel = static_cast<RTS_UI16>(level);
    filters[1].ui16Type = X509_SEARCH_THUMBPRINT;
    filters[1].value.pThumbprint = &tp;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = X509CertStoreSearchGetFirst(X509SrvStore(), filters, 2, &r);
    // A search that ends without a handle but reports no error becomes ERR_NO_OBJECT, so callers
    // never see success together with an invalid handle.
    if (pResult != nullptr)
        *pResult = h != RTS_INVALID_HANDLE ? ERR_OK : (r != ERR_OK ? r : ERR_NO_OBJECT);
    return h;
}
