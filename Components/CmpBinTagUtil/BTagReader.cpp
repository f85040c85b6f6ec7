// The binary tag reader over a body in memory or, strictly in order, in a file: entering and leaving
// tags, contents, strings, savepoints and the two-level walk. Every header byte and every content is
// checked against the enclosing tag and the body before it is touched.
#include <string.h>

#include "CmpBinTagUtil.h"
#include "SysFile.h"

using btag::GetShortVarint;
using btag::GetVarint;
using btag::VarintState;

namespace {

/* Internal answer of a header read that found the file at its end before the first byte. */
constexpr RTS_RESULT kEndOfFile = 0xFFFFFFFFu;

char s_emptyString[4] = {0, 0, 0, 0};

inline bool IsFileReader(const BTAG_READER *r)
{
    return r->ulMode == BTAG_READER_MODE_FILE;
}

inline RTS_UI32 ContentEnd(const BTAG_READER_ENTRY &e)
{
    return e.ulContentStart + e.ulContentLen;
}

/* The content of the innermost entered tag (a file reader fetches it into its work buffer). */
RTS_RESULT FetchEnteredContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize);
inline RTS_RESULT GetEnteredContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize)
{
    if (IsFileReader(pReader))
        return FetchEnteredContent(pReader, ppContent, pulSize);
    const BTAG_READER_ENTRY &e = pReader->entries[pReader->iDepth];
    *ppContent = pReader->pData + e.ulContentStart;
    *pulSize = e.ulContentLen;
    return ERR_OK;
}

/* Puts a file reader's file back to the position (a memory reader has nothing to do). */
void SeekTo(BTAG_READER *r, RTS_UI32 pos)
{
    if (IsFileReader(r))
        SysFileSetPos(r->hFile, (RTS_UI64)r->ulFileBase + pos);
}

/* Reads one variable-length number that must end before end (the enclosing tag's content end, or
   the limit). A file that ends before the first byte answers kEndOfFile when bFirst is set. */
RTS_RESULT ReadVarint(BTAG_READER *r, RTS_UI32 end, RTS_UI32 *pValue, bool bFirst)
{
    const RTS_UI32 stop = end < r->ulLimit ? end : r->ulLimit;
    /* A number running into the limit runs past the body, one running into end past its tag. */
    const RTS_RESULT cut = r->ulLimit <= end ? ERR_BTAG_END_OF_BUFFER : ERR_BTAG_EXCEEDS_PARENT;
    if (r->ulPosition >= stop)
        return cut;
    if (!IsFileReader(r)) {
        RTS_UI32 len = 0;
        switch (GetVarint(r->pData + r->ulPosition, stop - r->ulPosition, pValue, &len)) {
        case VarintState::kDone:
            r->ulPosition += len;
            return ERR_OK;
        case VarintState::kOverflow:
            return ERR_OVERFLOW;
        default:
            return cut;
        }
    }
    btag::VarintDecoder d;
    for (;;) {
        if (r->ulPosition >= stop)
            return cut;
        RTS_UI8 byte = 0;
        RTS_RESULT res = ERR_OK;
        if (SysFileRead(r->hFile, &byte, 1, &res) != 1) {
            /* The file ends inside a number: the body is cut short. */
            return bFirst && d.count == 0 ? kEndOfFile : ERR_BTAG_END_OF_BUFFER;
        }
        const VarintState state = d.Take(byte);
        if (state == VarintState::kOverflow)
            return ERR_OVERFLOW;
        r->ulPosition++;
        if (state == VarintState::kDone) {
            *pValue = d.value;
            return ERR_OK;
        }
    }
}

/* The common case of EnterTag in memory: a header of short numbers that lies inside the body and the
   enclosing tag, with a content that fits. Enters the tag exactly as EnterTag would and returns true;
   false leaves the reader untouched for EnterTag, which also produces every error. */
inline bool EnterTagInPlace(BTAG_READER *r)
{
    if (IsFileReader(r) || r->iDepth + 1 > BTAG_MAX_LEVELS - 1)
        return false;
    bool bTop = r->iDepth < 0;
    RTS_UI32 end = bTop ? r->ulLimit : ContentEnd(r->entries[r->iDepth]);
    RTS_UI32 pos = r->ulPosition;
    if (bTop && (pos & 3u) != 0)
        return false;
    RTS_UI32 stop = end < r->ulLimit ? end : r->ulLimit;
    if (pos >= stop)
        return false;
    RTS_UI32 id = 0;
    RTS_UI32 idLen = 0;
    RTS_UI32 len = 0;
    RTS_UI32 lenLen = 0;
    if (!GetShortVarint(r->pData + pos, stop - pos, &id, &idLen))
        return false;
    pos += idLen;
    if (!GetShortVarint(r->pData + pos, stop - pos, &len, &lenLen))
        return false;
    pos += lenLen;
    if (len > end - pos)
        return false;
    BTAG_READER_ENTRY &e = r->entries[++r->iDepth];
    e.ulTagId = id;
    e.ulContentLen = len;
    e.ulContentStart = pos;
    r->ulPosition = BTAG_IS_DATA_TAG(id) ? pos + len : pos;
    return true;
}

/* Enters the tag at the position; on any failure the reader stays where it was. */
[[gnu::noinline]] RTS_RESULT EnterTagChecked(BTAG_READER *r)
{
    if (r->iDepth + 1 > BTAG_MAX_LEVELS - 1)
        return ERR_BTAG_TOO_DEEP;
    bool bTop = r->iDepth < 0;
    RTS_UI32 end = bTop ? r->ulLimit : ContentEnd(r->entries[r->iDepth]);
    if (bTop && (r->ulPosition & 3u) != 0)
        return ERR_BTAG_MISALIGNED;
    RTS_UI32 start = r->ulPosition;
    RTS_UI32 id = 0;
    RTS_UI32 len = 0;
    RTS_RESULT res = ReadVarint(r, end, &id, bTop);
    if (res == ERR_OK)
        res = ReadVarint(r, end, &len, false);
    if (res == ERR_OK && len > end - r->ulPosition)
        res = bTop ? ERR_BTAG_END_OF_BUFFER : ERR_BTAG_EXCEEDS_PARENT;
    if (res != ERR_OK) {
        r->ulPosition = start;
        SeekTo(r, start);
        return res;
    }
    BTAG_READER_ENTRY &e = r->entries[++r->iDepth];
    e.ulTagId = id;
    e.ulContentLen = len;
    e.ulContentStart = r->ulPosition;
    if (BTAG_IS_DATA_TAG(id))
        r->ulPosition += len;
    return ERR_OK;
}

/* Steps 1 to 3 of a move: the state when the reader is at an end or inside a data tag, else
   BTAG_STATE_TAG (a tag may follow). */
RTS_I32 StateAtPosition(const BTAG_READER *r)
{
    if (r->iDepth >= 0) {
        const BTAG_READER_ENTRY &e = r->entries[r->iDepth];
        if (r->ulPosition == ContentEnd(e))
            return BTAG_STATE_END_OF_TAG;
        if (BTAG_IS_DATA_TAG(e.ulTagId))
            return BTAG_STATE_INSIDE_DATA;
    } else if (r->ulPosition == r->ulLimit) {
        return BTAG_STATE_END_OF_BODY;
    }
    return BTAG_STATE_TAG;
}

/* Enters the next child of the complex tag the reader stands in. With BTAG_WALK_SKIP_NESTED_COMPLEX a
   complex child is passed over with its content, unread; otherwise it is entered like any child.
   kNone when the complex tag holds no further child (the reader stays at its end). */
enum class WalkChild { kEntered, kNone, kFailed };
WalkChild EnterNextChild(BTAG_READER *r, RTS_UI32 ulOptions)
{
    for (;;) {
        if (BTagReaderPeekNext(r) != BTAG_STATE_TAG)
            return WalkChild::kNone;
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(r, &state) != ERR_OK || state != BTAG_STATE_TAG)
            return WalkChild::kFailed;
        if (BTAG_IS_DATA_TAG(r->entries[r->iDepth].ulTagId) || (ulOptions & BTAG_WALK_SKIP_NESTED_COMPLEX) == 0)
            return WalkChild::kEntered;
        BTagReaderSkipContent(r);
        if (BTagReaderMoveNext(r, &state) != ERR_OK)
            return WalkChild::kFailed;
    }
}

/* Hands out the content of the data tag just entered and leaves it. */
RTS_UI8 *DeliverData(BTAG_READER *r, RTS_UI32 *pulTagId, RTS_UI32 *pulSize, RTS_RESULT *pResult)
{
    *pulTagId = r->entries[r->iDepth].ulTagId;
    RTS_UI8 *pContent = nullptr;
    RTS_UI32 ulSize = 0;
    if (BTagReaderGetContent(r, &pContent, &ulSize) != ERR_OK) {
        *pResult = ERR_FAILED;
        return nullptr;
    }
    if (pulSize != nullptr)
        *pulSize = ulSize;
    BTagReaderSkipContent(r);
    RTS_I32 state = 0;
    if (BTagReaderMoveNext(r, &state) != ERR_OK) {
        *pResult = ERR_FAILED;
        return nullptr;
    }
    *pResult = ERR_OK;
    return pContent;
}

/* Delivers the data tag just entered (or the first child of the complex tag just entered) for the
   two-level walk and leaves it. A complex tag without a child to deliver breaks the shape, unless
   BTAG_WALK_SKIP_EMPTY_COMPLEX lets the walk leave it and go on with the tag behind it. */
RTS_UI8 *DeliverEntered(BTAG_READER *r, RTS_UI32 ulOptions, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId, RTS_UI32 *pulSize,
                        RTS_RESULT *pResult)
{
    for (;;) {
        const RTS_UI32 ulEntered = r->entries[r->iDepth].ulTagId;
        if (BTAG_IS_DATA_TAG(ulEntered)) {
            *pulParentTagId = BTAG_NO_PARENT;
            return DeliverData(r, pulTagId, pulSize, pResult);
        }
        const WalkChild child = EnterNextChild(r, ulOptions);
        if (child != WalkChild::kNone)
            *pulParentTagId = ulEntered;
        if (child == WalkChild::kEntered)
            return DeliverData(r, pulTagId, pulSize, pResult);
        if (child == WalkChild::kFailed || (ulOptions & BTAG_WALK_SKIP_EMPTY_COMPLEX) == 0) {
            *pResult = ERR_FAILED;
            return nullptr;
        }
        /* Leave the complex tag and enter the one behind it. */
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(r, &state) != ERR_OK || BTagReaderMoveNext(r, &state) != ERR_OK) {
            *pResult = ERR_FAILED;
            return nullptr;
        }
        if (state != BTAG_STATE_TAG) {
            *pResult = ERR_NO_OBJECT;
            return nullptr;
        }
    }
}

/* BTagReaderMoveNext with every state and every check. */
[[gnu::noinline]] RTS_RESULT MoveNextGeneral(BTAG_READER *pReader, RTS_I32 *piState)
{
    RTS_I32 dummy;
    if (piState == nullptr)
        piState = &dummy;
    if (pReader == nullptr) {
        *piState = BTAG_STATE_INSIDE_DATA;
        return ERR_PARAMETER;
    }
    RTS_I32 state = StateAtPosition(pReader);
    switch (state) {
    case BTAG_STATE_END_OF_TAG:
        pReader->iDepth--;
        *piState = state;
        return ERR_OK;
    case BTAG_STATE_END_OF_BODY:
        *piState = state;
        return ERR_OK;
    case BTAG_STATE_INSIDE_DATA:
        *piState = state;
        return ERR_FAILED;
    default:
        break;
    }
    RTS_RESULT res = EnterTagChecked(pReader);
    if (res == kEndOfFile) {
        *piState = BTAG_STATE_END_OF_BODY;
        return ERR_OK;
    }
    *piState = (res == ERR_OK) ? BTAG_STATE_TAG : BTAG_STATE_INSIDE_DATA;
    return res;
}

} // namespace

extern "C" {

RTS_RESULT BTagReaderInit(BTAG_READER *pReader, RTS_UI8 *pBuffer, RTS_UI32 ulSize)
{
    if (pReader == nullptr || (pBuffer == nullptr && ulSize != 0))
        return ERR_PARAMETER;
    memset(pReader, 0, sizeof(*pReader));
    pReader->pData = pBuffer;
    pReader->ulLimit = ulSize;
    pReader->hFile = RTS_INVALID_HANDLE;
    pReader->ulPosition = 0;
    pReader->iDepth = -1;
    pReader->ulMode = BTAG_READER_MODE_MEMORY;
    pReader->ulFileBase = 0;
    return ERR_OK;
}

RTS_RESULT BTagReaderFileInit(BTAG_READER *pReader, RTS_UI8 *pWorkBuffer, RTS_UI32 ulSize, RTS_HANDLE hFile)
{
    if (pReader == nullptr || (pWorkBuffer == nullptr && ulSize != 0) || hFile == RTS_INVALID_HANDLE || hFile == nullptr)
        return ERR_PARAMETER;
    memset(pReader, 0, sizeof(*pReader));
    pReader->pData = pWorkBuffer;
    pReader->ulLimit = ulSize;
    pReader->hFile = hFile;
    pReader->ulPosition = 0;
    pReader->iDepth = -1;
    pReader->ulMode = BTAG_READER_MODE_FILE;
    pReader->ulFileBase = 0;
    return ERR_OK;
}

RTS_I32 BTagReaderPeekNext(BTAG_READER *pReader)
{
    if (pReader == nullptr)
        return BTAG_STATE_INSIDE_DATA;
    RTS_I32 state = StateAtPosition(pReader);
    if (state == BTAG_STATE_TAG && pReader->iDepth < 0 && IsFileReader(pReader)) {
        /* At the top level of a file the body ends where the file ends. */
        RTS_UI8 byte;
        RTS_RESULT res = ERR_OK;
        if (SysFileRead(pReader->hFile, &byte, 1, &res) != 1)
            return BTAG_STATE_END_OF_BODY;
        SeekTo(pReader, pReader->ulPosition);
    }
    return state;
}

RTS_RESULT BTagReaderMoveNext(BTAG_READER *pReader, RTS_I32 *piState)
{
    /* The two steps a walk makes most, without the general path's frame: leaving a tag whose content
       has been read, and entering the next tag of a body in memory. */
    if (pReader != nullptr && piState != nullptr) {
        const RTS_I32 depth = pReader->iDepth;
        bool bMayEnter = pReader->ulPosition != pReader->ulLimit;
        if (depth >= 0) {
            const BTAG_READER_ENTRY &e = pReader->entries[depth];
            if (pReader->ulPosition == ContentEnd(e)) {
                pReader->iDepth = depth - 1;
                *piState = BTAG_STATE_END_OF_TAG;
                return ERR_OK;
            }
            bMayEnter = !BTAG_IS_DATA_TAG(e.ulTagId);
        }
        if (bMayEnter && EnterTagInPlace(pReader)) {
            *piState = BTAG_STATE_TAG;
            return ERR_OK;
        }
    }
    return MoveNextGeneral(pReader, piState);
}

RTS_RESULT BTagReaderSkipContent(BTAG_READER *pReader)
{
    if (pReader == nullptr)
        return ERR_PARAMETER;
    if (pReader->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    pReader->ulPosition = ContentEnd(pReader->entries[pReader->iDepth]);
    SeekTo(pReader, pReader->ulPosition);
    return ERR_OK;
}

RTS_RESULT BTagReaderGetTagId(BTAG_READER *pReader, RTS_UI32 *pulTagId)
{
    if (pReader == nullptr || pulTagId == nullptr)
        return ERR_PARAMETER;
    if (pReader->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    *pulTagId = pReader->entries[pReader->iDepth].ulTagId;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetTagLen(BTAG_READER *pReader, RTS_UI32 *pulLen)
{
    if (pReader == nullptr || pulLen == nullptr)
        return ERR_PARAMETER;
    if (pReader->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    *pulLen = pReader->entries[pReader->iDepth].ulContentLen;
    return ERR_OK;
}

RTS_RESULT BTagReaderIsDataTag(BTAG_READER *pReader, RTS_I32 *pbIsDataTag)
{
    if (pReader == nullptr || pbIsDataTag == nullptr)
        return ERR_PARAMETER;
    if (pReader->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    *pbIsDataTag = BTAG_IS_DATA_TAG(pReader->entries[pReader->iDepth].ulTagId) ? 1 : 0;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetComplexContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize)
{
    if (pReader == nullptr || ppContent == nullptr || pulSize == nullptr)
        return ERR_PARAMETER;
    if (pReader->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    return GetEnteredContent(pReader, ppContent, pulSize);
}

} // extern "C"

namespace {

/* A file reader fetches the content into the free part of its work buffer, which then shrinks. */
[[gnu::noinline]] RTS_RESULT FetchEnteredContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize)
{
    const BTAG_READER_ENTRY &e = pReader->entries[pReader->iDepth];
    if (e.ulContentLen > pReader->ulLimit)
        return ERR_FAILED;
    if (e.ulContentLen != 0) {
        RTS_RESULT res = ERR_OK;
        if (SysFileRead(pReader->hFile, pReader->pData, e.ulContentLen, &res) != e.ulContentLen)
            return ERR_FAILED;
    }
    *ppContent = pReader->pData;
    *pulSize = e.ulContentLen;
    pReader->pData += e.ulContentLen;
    pReader->ulLimit -= e.ulContentLen;
    return ERR_OK;
}

} // namespace

extern "C" {

RTS_RESULT BTagReaderGetContent(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize)
{
    if (pReader == nullptr || ppContent == nullptr || pulSize == nullptr)
        return ERR_PARAMETER;
    if (pReader->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    if (!BTAG_IS_DATA_TAG(pReader->entries[pReader->iDepth].ulTagId))
        return ERR_BTAG_NOT_DATA_TAG;
    return GetEnteredContent(pReader, ppContent, pulSize);
}

RTS_RESULT BTagReaderCheckSizeAlignment(const void *pContent, RTS_UI32 ulSize, RTS_UI32 ulAlignment, RTS_UI32 ulMinSize)
{
    RTS_UINTPTR addr = (RTS_UINTPTR)pContent;
    RTS_UI32 a = BTAG_ALIGN_OF(ulAlignment);
    RTS_UI32 o = BTAG_OFFSET_OF(ulAlignment);
    if (a != 0 && addr % a != o)
        return ERR_BTAG_MISALIGNED;
    if (((addr + ulSize) & 3u) != 0)
        return ERR_BTAG_MISALIGNED;
    if (ulSize < ulMinSize)
        return ERR_BTAG_CONTENT_TOO_SHORT;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetContent2(BTAG_READER *pReader, RTS_UI8 **ppContent, RTS_UI32 *pulSize, RTS_UI32 ulAlignment, RTS_UI32 ulMinSize)
{
    RTS_RESULT res = BTagReaderGetContent(pReader, ppContent, pulSize);
    if (res != ERR_OK)
        return res;
    return BTagReaderCheckSizeAlignment(*ppContent, *pulSize, ulAlignment, ulMinSize);
}

RTS_RESULT BTagReaderGetString(BTAG_READER *pReader, char **ppszText, RTS_UI32 *pulSize, RTS_I32 bForceTermination)
{
    if (ppszText == nullptr || pulSize == nullptr)
        return ERR_PARAMETER;
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    RTS_RESULT res = BTagReaderGetContent(pReader, &p, &n);
    if (res != ERR_OK)
        return res;
    if (n == 0) {
        *ppszText = s_emptyString;
        *pulSize = bForceTermination ? 1 : 0;
        return ERR_OK;
    }
    *ppszText = (char *)p;
    const void *pNul = memchr(p, 0, n);
    if (pNul != nullptr) {
        *pulSize = (RTS_UI32)((const RTS_UI8 *)pNul - p) + 1;
        return ERR_OK;
    }
    *pulSize = n;
    if (bForceTermination) {
        p[n - 1] = 0;
        return ERR_OK;
    }
    /* Not terminated: the caller may keep to the size, but must not take it for a C string. */
    return ERR_PARAMETER;
}

RTS_RESULT BTagReaderGetStringCopy(BTAG_READER *pReader, char *pszDest, RTS_UI32 ulDestSize)
{
    if (pszDest == nullptr || ulDestSize == 0)
        return ERR_PARAMETER;
    pszDest[0] = 0;
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    RTS_RESULT res = BTagReaderGetContent(pReader, &p, &n);
    if (res != ERR_OK)
        return res;
    const void *pNul = n != 0 ? memchr(p, 0, n) : nullptr;
    RTS_UI32 len = pNul != nullptr ? (RTS_UI32)((const RTS_UI8 *)pNul - p) : n;
    if (len >= ulDestSize)
        return ERR_PARAMETER;
    if (len != 0)
        memcpy(pszDest, p, len);
    pszDest[len] = 0;
    return ERR_OK;
}

RTS_RESULT BTagReaderCreateSavepoint(BTAG_READER *pReader, BTAG_READER_SAVEPOINT *pSavepoint)
{
    if (pReader == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    pSavepoint->ulPosition = pReader->ulPosition;
    memcpy(pSavepoint->entries, pReader->entries, sizeof(pSavepoint->entries));
    pSavepoint->iDepth = pReader->iDepth;
    return ERR_OK;
}

RTS_RESULT BTagReaderRestoreSavepoint(BTAG_READER *pReader, const BTAG_READER_SAVEPOINT *pSavepoint)
{
    if (pReader == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    const BTAG_READER_SAVEPOINT &sp = *pSavepoint;
    if (pReader->ulPosition < sp.ulPosition)
        return ERR_PARAMETER;
    /* The savepoint is the caller's: levels must nest inside each other and inside the body, so that
       nothing read after the restore lies outside it. */
    if (sp.iDepth < -1 || sp.iDepth >= BTAG_MAX_LEVELS)
        return ERR_PARAMETER;
    bool bMemory = !IsFileReader(pReader);
    RTS_UI64 outerStart = 0;
    RTS_UI64 outerEnd = bMemory ? pReader->ulLimit : 0xFFFFFFFFull;
    for (RTS_I32 i = 0; i <= sp.iDepth; ++i) {
        const BTAG_READER_ENTRY &e = sp.entries[i];
        RTS_UI64 end = (RTS_UI64)e.ulContentStart + e.ulContentLen;
        if (e.ulContentStart < outerStart || end > outerEnd)
            return ERR_PARAMETER;
        outerStart = e.ulContentStart;
        outerEnd = end;
    }
    if (sp.ulPosition < outerStart || sp.ulPosition > outerEnd)
        return ERR_PARAMETER;
    pReader->ulPosition = sp.ulPosition;
    memcpy(pReader->entries, sp.entries, sizeof(pReader->entries));
    pReader->iDepth = sp.iDepth;
    SeekTo(pReader, pReader->ulPosition);
    return ERR_OK;
}

RTS_UI8 *BTagReaderWalkFirst(BTAG_READER *pReader, RTS_UI32 ulOptions, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId,
                             RTS_UI32 *pulSize, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    if (pReader == nullptr || pulParentTagId == nullptr || pulTagId == nullptr) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    RTS_I32 state = 0;
    if (BTagReaderMoveNext(pReader, &state) != ERR_OK) {
        *pResult = ERR_FAILED;
        return nullptr;
    }
    if (state != BTAG_STATE_TAG) {
        *pResult = ERR_NO_OBJECT;
        return nullptr;
    }
    return DeliverEntered(pReader, ulOptions, pulParentTagId, pulTagId, pulSize, pResult);
}

RTS_UI8 *BTagReaderWalkNext(BTAG_READER *pReader, RTS_UI32 ulOptions, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId,
                            RTS_UI32 *pulSize, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    if (pResult == nullptr)
        pResult = &dummy;
    RTS_UI32 ulParentDummy = 0;
    RTS_UI32 ulTagDummy = 0;
    if (pulParentTagId == nullptr)
        pulParentTagId = &ulParentDummy;
    if (pulTagId == nullptr)
        pulTagId = &ulTagDummy;
    if (pReader == nullptr) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    RTS_I32 state = 0;
    if (pReader->iDepth < 0) {
        if (BTagReaderPeekNext(pReader) == BTAG_STATE_TAG) {
            /* The next top-level tag: a data tag (the parent id stays as it was), or a complex tag
               walked like the first tag. */
            if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_STATE_TAG) {
                *pResult = ERR_FAILED;
                return nullptr;
            }
            if (BTAG_IS_DATA_TAG(pReader->entries[pReader->iDepth].ulTagId))
                return DeliverData(pReader, pulTagId, pulSize, pResult);
            return DeliverEntered(pReader, ulOptions, pulParentTagId, pulTagId, pulSize, pResult);
        }
    } else {
        /* The next child of the complex tag; the parent id stays as it was. */
        const WalkChild child = EnterNextChild(pReader, ulOptions);
        if (child == WalkChild::kFailed) {
            *pResult = ERR_FAILED;
            return nullptr;
        }
        if (child == WalkChild::kEntered)
            return DeliverData(pReader, pulTagId, pulSize, pResult);
    }
    /* The current level is finished: leave it and go on with the next top-level tag. */
    BTagReaderSkipContent(pReader);
    if (BTagReaderMoveNext(pReader, &state) != ERR_OK) {
        *pResult = ERR_FAILED;
        return nullptr;
    }
    if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_STATE_TAG) {
        *pResult = ERR_NO_OBJECT;
        return nullptr;
    }
    return DeliverEntered(pReader, ulOptions, pulParentTagId, pulTagId, pulSize, pResult);
}

RTS_UI8 *BTagReaderGetFirstTag(BTAG_READER *pReader, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId, RTS_UI32 *pulSize, RTS_RESULT *pResult)
{
    return BTagReaderWalkFirst(pReader, BTAG_WALK_STRICT, pulParentTagId, pulTagId, pulSize, pResult);
}

RTS_UI8 *BTagReaderGetNextTag(BTAG_READER *pReader, RTS_UI32 *pulParentTagId, RTS_UI32 *pulTagId, RTS_UI32 *pulSize, RTS_RESULT *pResult)
{
    return BTagReaderWalkNext(pReader, BTAG_WALK_STRICT, pulParentTagId, pulTagId, pulSize, pResult);
}

} // extern "C"
