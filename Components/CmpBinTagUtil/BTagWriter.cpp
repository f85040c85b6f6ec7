// The binary tag writer over a memory buffer, a file, or a file written through the process-wide work
// buffer: tag headers, size fields that widen by 4 bytes when a content outgrows them, appends,
// savepoints and the end of writing. An open tag's length is the distance from the end of its size
// field to the position, so an append only moves the position; the size field is written once, when
// the tag ends, and BTagWriterFlushSizes writes the open ones for a reader of the body in the middle
// of a write.
#include <atomic>
#include <string.h>

#include "CmpBinTagUtil.h"
#include "BTagInternal.h"
#include "SysFile.h"
#include "SysMem.h"

using btag::FieldCapacity;
using btag::GetVarint;
using btag::PutVarint;
using btag::VarintLen;
using btag::ContentStart;
using btag::OpenFieldsHold;

namespace {

/* Work buffer shared by buffered-file writers, one writer at a time. */
alignas(8) RTS_UI8 s_staticWorkBuffer[BTAG_WORK_BUFFER_SIZE];

struct WorkBuffer {
    RTS_UI8 *pBuffer = s_staticWorkBuffer;
    RTS_UI32 ulSize = BTAG_WORK_BUFFER_SIZE;
    bool bGrown = false;
    /* Taken by BTagWriterFileStreamInit with a real test-and-set, so two threads can never both own it. */
    std::atomic_flag inUse = ATOMIC_FLAG_INIT;
};
WorkBuffer s_work;


inline bool InnermostIsData(const BTAG_WRITER *w)
{
    return w->iDepth >= 0 && w->entries[w->iDepth].bDataTag != 0;
}

/* Content length of an open tag now. */
inline RTS_UI32 OpenContentLen(const BTAG_WRITER *w, const BTAG_WRITER_ENTRY &e)
{
    return w->ulPosition - ContentStart(e);
}

/* Sets every open tag's smallest enclosing width anew, after widths or entries changed. */
void SetMinWidths(BTAG_WRITER *w)
{
    for (RTS_I32 i = 0; i <= w->iDepth && i < BTAG_WRITER_MAX_OPEN; ++i)
        w->entries[i].byMinWidth = btag::MinWidthWith(w, i - 1, w->entries[i].bySizeFieldWidth);
}

/* Brings the recorded content length of every open tag up to date. */
void SyncContentLens(BTAG_WRITER *w)
{
    for (RTS_I32 i = 0; i <= w->iDepth && i < BTAG_WRITER_MAX_OPEN; ++i)
        w->entries[i].ulContentLen = OpenContentLen(w, w->entries[i]);
}

/* Result of a file write that wrote less than asked: device full stays device full. */
inline RTS_RESULT WriteFailure(RTS_RESULT fileResult)
{
    return fileResult == ERR_DEVICE_FULL ? ERR_DEVICE_FULL : ERR_FAILED;
}

RTS_RESULT FileWriteAll(RTS_HANDLE hFile, const void *p, RTS_UI32 n)
{
    if (n == 0)
        return ERR_OK;
    RTS_RESULT res = ERR_OK;
    RTS_SIZE written = SysFileWrite(hFile, p, n, &res);
    return written == n ? ERR_OK : WriteFailure(res);
}

/* Writes the size field of entry e with its recorded content length, in memory or in the file. */
RTS_RESULT WriteSizeField(BTAG_WRITER *w, const BTAG_WRITER_ENTRY &e)
{
    if (w->ulMode != BTAG_MODE_FILE) {
        PutVarint(w->pBody + e.ulSizeFieldPos, e.ulContentLen, e.bySizeFieldWidth);
        return ERR_OK;
    }
    RTS_UI8 field[16];
    PutVarint(field, e.ulContentLen, e.bySizeFieldWidth);
    if (SysFileSetPos(w->hFile, (RTS_UI64)w->ulFileStart + e.ulSizeFieldPos) != ERR_OK)
        return ERR_FAILED;
    RTS_RESULT res = FileWriteAll(w->hFile, field, e.bySizeFieldWidth);
    if (SysFileSetPos(w->hFile, (RTS_UI64)w->ulFileStart + w->ulPosition) != ERR_OK && res == ERR_OK)
        res = ERR_FAILED;
    return res;
}

/* Moves the bytes from the end of entry e's size field up to the position 4 bytes further and puts
   zero groups into the 4 bytes that open up (in a file the whole field is rewritten with zeros). */
RTS_RESULT ShiftForWidening(BTAG_WRITER *w, const BTAG_WRITER_ENTRY &e)
{
    RTS_UI32 from = e.ulSizeFieldPos + e.bySizeFieldWidth;
    RTS_UI32 count = w->ulPosition - from;
    if (w->ulMode != BTAG_MODE_FILE) {
        memmove(w->pBody + from + BTAG_WIDEN_STEP, w->pBody + from, count);
        return ERR_OK;
    }
    RTS_UI8 *pSaved = nullptr;
    if (count != 0) {
        RTS_RESULT res = ERR_OK;
        pSaved = (RTS_UI8 *)SysMemAllocData(BTAG_MEM_TAG, count, &res);
        if (pSaved == nullptr)
            return ERR_NOMEMORY;
        RTS_SIZE got = 0;
        if (SysFileSetPos(w->hFile, (RTS_UI64)w->ulFileStart + from) == ERR_OK)
            got = SysFileRead(w->hFile, pSaved, count, &res);
        if (got != count) {
            SysMemFreeData(BTAG_MEM_TAG, pSaved);
            return ERR_FAILED;
        }
    }
    RTS_UI8 zeros[16] = {};
    RTS_RESULT res = ERR_FAILED;
    if (SysFileSetPos(w->hFile, (RTS_UI64)w->ulFileStart + e.ulSizeFieldPos) == ERR_OK) {
        res = FileWriteAll(w->hFile, zeros, e.bySizeFieldWidth + BTAG_WIDEN_STEP);
        if (res == ERR_OK && pSaved != nullptr)
            res = FileWriteAll(w->hFile, pSaved, count);
    }
    if (pSaved != nullptr)
        SysMemFreeData(BTAG_MEM_TAG, pSaved);
    return res;
}

/* Grows the work buffer of a buffered-file writer so that needed more bytes fit behind the position. */
RTS_RESULT GrowWorkBuffer(BTAG_WRITER *w, RTS_UI32 needed)
{
    /* The body lies 20 bytes into the buffer once a service header was started, else at its start. */
    RTS_UI32 headerRoom = (w->pBody == s_work.pBuffer) ? 0u : SERVICE_HEADER_SIZE;
    RTS_UI64 newSize = (RTS_UI64)w->ulPosition + needed + BTAG_WORK_BUFFER_GROWTH;
    if (w->pBody != s_work.pBuffer + headerRoom || newSize > 0xFFFFFFFFu) {
        w->bError = 1;
        return ERR_BTAG_END_OF_BUFFER;
    }
    RTS_RESULT res = ERR_OK;
    RTS_UI8 *pNew;
    if (!s_work.bGrown) {
        pNew = (RTS_UI8 *)SysMemAllocData(BTAG_MEM_TAG, (RTS_SIZE)newSize, &res);
        if (pNew != nullptr)
            memcpy(pNew, s_work.pBuffer, s_work.ulSize);
    } else {
        pNew = (RTS_UI8 *)SysMemReallocData(BTAG_MEM_TAG, s_work.pBuffer, (RTS_SIZE)newSize, &res);
    }
    if (pNew == nullptr) {
        w->bError = 1;
        return ERR_BTAG_END_OF_BUFFER;
    }
    s_work.pBuffer = pNew;
    s_work.ulSize = (RTS_UI32)newSize;
    s_work.bGrown = true;
    w->pBody = pNew + headerRoom;
    w->ulCapacity = (RTS_UI32)newSize - SERVICE_HEADER_SIZE;
    return ERR_OK;
}

/* Makes room for n bytes at the position: every open size field that could not hold its tag's length
   with the n bytes is widened (the field itself is written when its tag ends). The n bytes themselves
   are not written and the position stays, so a caller may also just make the fields wide enough for
   n more bytes. */
RTS_RESULT Reserve(BTAG_WRITER *w, RTS_UI32 n)
{
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    RTS_UI64 needed = n;
    for (RTS_I32 i = w->iDepth; i >= 0; --i) {
        const BTAG_WRITER_ENTRY &e = w->entries[i];
        if ((RTS_UI64)OpenContentLen(w, e) + needed > FieldCapacity(e.bySizeFieldWidth))
            needed += BTAG_WIDEN_STEP;
    }
    if (needed >= 0xFFFFFFFCull) {
        w->bError = 1;
        return ERR_BTAG_END_OF_BUFFER;
    }
    if ((RTS_UI64)w->ulCapacity - w->ulPosition < needed) {
        if (w->ulMode != BTAG_MODE_BUFFERED_FILE) {
            w->bError = 1;
            return ERR_BTAG_END_OF_BUFFER;
        }
        RTS_RESULT res = GrowWorkBuffer(w, (RTS_UI32)needed);
        if (res != ERR_OK)
            return res;
    }
    /* From the innermost tag out: a widening moves the position, which the enclosing tags then count. */
    for (RTS_I32 i = w->iDepth; i >= 0; --i) {
        BTAG_WRITER_ENTRY &e = w->entries[i];
        if ((RTS_UI64)OpenContentLen(w, e) + n > FieldCapacity(e.bySizeFieldWidth)) {
            RTS_RESULT res = ShiftForWidening(w, e);
            if (res != ERR_OK) {
                /* The file no longer matches the record: nothing more may be written. */
                w->bError = 1;
                return res;
            }
            w->ulPosition += BTAG_WIDEN_STEP;
            e.bySizeFieldWidth = (RTS_UI8)(e.bySizeFieldWidth + BTAG_WIDEN_STEP);
            for (RTS_I32 j = i + 1; j <= w->iDepth; ++j)
                w->entries[j].ulSizeFieldPos += BTAG_WIDEN_STEP;
            SetMinWidths(w);
        }
    }
    return ERR_OK;
}

/* The common case of Reserve: a memory or buffered-file writer with room for n bytes whose open size
   fields all hold their tags' lengths with the n bytes. Nothing needs doing then; otherwise false
   sends the caller to Reserve, which also produces every error. */
[[gnu::always_inline]] inline bool ReserveInPlace(BTAG_WRITER *w, RTS_UI32 n)
{
    if (w->bError || w->ulMode == BTAG_MODE_FILE)
        return false;
    const RTS_UI32 free = w->ulCapacity - w->ulPosition;
    /* n above the free room also covers every n whose end would wrap around. */
    if (n > free)
        return false;
    return OpenFieldsHold(w, w->ulPosition + n);
}

inline RTS_RESULT ReserveBytes(BTAG_WRITER *w, RTS_UI32 n)
{
    return ReserveInPlace(w, n) ? ERR_OK : Reserve(w, n);
}

/* Checks shared by the appends: a data tag must be the innermost open one. */
inline RTS_RESULT CheckAppend(const BTAG_WRITER *w)
{
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    if (!InnermostIsData(w))
        return ERR_BTAG_NOT_DATA_TAG;
    return ERR_OK;
}

RTS_RESULT AppendBytes(BTAG_WRITER *w, const void *pData, RTS_UI32 ulSize)
{
    RTS_RESULT res = CheckAppend(w);
    if (res != ERR_OK)
        return res;
    if (pData == nullptr && ulSize != 0)
        return ERR_PARAMETER;
    if (ReserveInPlace(w, ulSize)) {
        if (ulSize != 0)
            memcpy(w->pBody + w->ulPosition, pData, ulSize);
        w->ulPosition += ulSize;
        return ERR_OK;
    }
    res = Reserve(w, ulSize);
    if (res != ERR_OK)
        return res;
    if (w->ulMode == BTAG_MODE_FILE)
        res = FileWriteAll(w->hFile, pData, ulSize);
    else if (ulSize != 0)
        memcpy(w->pBody + w->ulPosition, pData, ulSize);
    w->ulPosition += ulSize;
    return res;
}

/* Appends count copies of one byte; on failure a memory writer returns to where it was. */
RTS_RESULT AppendRepeated(BTAG_WRITER *w, RTS_UI8 byValue, RTS_UI32 ulCount)
{
    if (ulCount == 0)
        return ERR_OK;
    /* Reserved in place, the bytes go straight into memory and nothing can fail any more. */
    if (ReserveInPlace(w, ulCount)) {
        memset(w->pBody + w->ulPosition, byValue, ulCount);
        w->ulPosition += ulCount;
        return ERR_OK;
    }
    BTAG_WRITER_SAVEPOINT sp;
    BTagWriterCreateSavepoint(w, &sp);
    RTS_RESULT res = Reserve(w, ulCount);
    if (res == ERR_OK) {
        if (w->ulMode == BTAG_MODE_FILE) {
            RTS_UI8 chunk[256];
            memset(chunk, byValue, sizeof(chunk));
            for (RTS_UI32 left = ulCount; left != 0 && res == ERR_OK;) {
                RTS_UI32 n = left < sizeof(chunk) ? left : (RTS_UI32)sizeof(chunk);
                res = FileWriteAll(w->hFile, chunk, n);
                left -= n;
            }
        } else {
            memset(w->pBody + w->ulPosition, byValue, ulCount);
        }
        w->ulPosition += ulCount;
    }
    if (res != ERR_OK && w->ulMode != BTAG_MODE_FILE)
        BTagWriterRestoreSavepoint(w, &sp);
    return res;
}

void InitCommon(BTAG_WRITER *w, RTS_UI8 *pBody, RTS_HANDLE hFile, RTS_UI32 ulCapacity, RTS_UI32 ulMode, RTS_UI32 bSwap)
{
    memset(w, 0, sizeof(*w));
    w->pBody = pBody;
    w->hFile = hFile;
    w->ulCapacity = ulCapacity;
    w->ulPosition = 0;
    w->iDepth = -1;
    w->ulMode = ulMode;
    w->ulFileStart = 0;
    w->bSwap = bSwap;
    w->bError = 0;
}

/* The tag operations behind the exported functions; the single-tag writers call them directly, so
   that a whole tag is written without going through the exported entry points. */

RTS_RESULT StartTag(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinSizeFieldWidth)
{
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    RTS_UI32 a = BTAG_ALIGN_OF(ulAlignment);
    RTS_UI32 o = BTAG_OFFSET_OF(ulAlignment);
    bool bData = BTAG_IS_DATA_TAG(ulTagId);
    if (a != BTAG_ALIGN)
        return ERR_BTAG_MISALIGNED;
    /* No position meets an offset at or beyond the alignment; padding towards one would make a header
       longer than any size field can be. */
    if (o >= a)
        return ERR_BTAG_MISALIGNED;
    if (!bData && (o & 3u) != 0)
        return ERR_BTAG_MISALIGNED;
    if (w->iDepth + 1 > BTAG_WRITER_MAX_OPEN - 1)
        return ERR_BTAG_TOO_DEEP;
    if (InnermostIsData(w))
        return ERR_BTAG_INSIDE_DATA_TAG;
    if (ulMinSizeFieldWidth > BTAG_MAX_MIN_SIZE_FIELD_WIDTH)
        return ERR_PARAMETER;

    RTS_UI32 d = VarintLen(ulTagId);
    RTS_UI32 h = (ulMinSizeFieldWidth > 1 ? ulMinSizeFieldWidth : 1) + d;
    /* The alignment is 4: the size field widens until the header length meets the offset. */
    h += (o - h) & 3u;

    RTS_RESULT res = ReserveBytes(w, h);
    if (res != ERR_OK)
        return res;

    if (w->ulMode == BTAG_MODE_FILE) {
        /* h is at most 5 + 8 + 3 bytes. */
        RTS_UI8 header[16];
        PutVarint(header, ulTagId, d);
        PutVarint(header + d, 0, h - d);
        res = FileWriteAll(w->hFile, header, h);
    } else {
        RTS_UI8 *p = w->pBody + w->ulPosition;
        PutVarint(p, ulTagId, d);
        PutVarint(p + d, 0, h - d);
    }

    BTAG_WRITER_ENTRY &e = w->entries[++w->iDepth];
    e.ulTagId = ulTagId;
    e.ulSizeFieldPos = w->ulPosition + d;
    e.ulContentLen = 0;
    e.bySizeFieldWidth = (RTS_UI8)(h - d);
    e.bDataTag = bData ? 1 : 0;
    e.byMinWidth = btag::MinWidthWith(w, w->iDepth - 1, e.bySizeFieldWidth);
    e.byReserved = 0;
    w->ulPosition += h;
    return res;
}

RTS_RESULT AppendFillBytes(BTAG_WRITER *w, RTS_UI8 byFill, RTS_UI32 ulAlignment)
{
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    RTS_UI32 a = BTAG_ALIGN_OF(ulAlignment);
    RTS_UI32 o = BTAG_OFFSET_OF(ulAlignment);
    /* An offset at or beyond the alignment can never be met: refused instead of filling forever. */
    if (a == 0 || o >= a)
        return ERR_PARAMETER;
    if (w->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    if (!InnermostIsData(w))
        return ERR_BTAG_NOT_DATA_TAG;
    RTS_UI32 m = w->ulPosition % a;
    RTS_UI32 count = (m <= o) ? o - m : a + o - m;
    return AppendRepeated(w, byFill, count);
}

RTS_RESULT EndTag(BTAG_WRITER *w, RTS_UI32 ulTagId)
{
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    if (w->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    if (w->entries[w->iDepth].ulTagId != ulTagId)
        return ERR_PARAMETER;
    if ((w->ulPosition & 3u) != 0)
        return ERR_BTAG_MISALIGNED;
    /* The tag's length is final: its size field is written now, and only now. */
    BTAG_WRITER_ENTRY &e = w->entries[w->iDepth];
    e.ulContentLen = OpenContentLen(w, e);
    if (w->ulMode != BTAG_MODE_FILE) {
        PutVarint(w->pBody + e.ulSizeFieldPos, e.ulContentLen, e.bySizeFieldWidth);
    } else {
        RTS_RESULT res = WriteSizeField(w, e);
        if (res != ERR_OK) {
            w->bError = 1;
            return res;
        }
    }
    w->iDepth--;
    return ERR_OK;
}

} // namespace

bool btag::EveryOpenFieldHolds(const BTAG_WRITER *w, RTS_UI32 end)
{
    for (RTS_I32 i = w->iDepth; i >= 0; --i) {
        const BTAG_WRITER_ENTRY &e = w->entries[i];
        if (end - ContentStart(e) > FieldCapacity(e.bySizeFieldWidth))
            return false;
    }
    return true;
}

RTS_RESULT btag::StartTagSteps(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinSizeFieldWidth)
{
    return StartTag(w, ulTagId, ulAlignment, ulMinSizeFieldWidth);
}

RTS_RESULT btag::EndTagSteps(BTAG_WRITER *w, RTS_UI32 ulTagId)
{
    return EndTag(w, ulTagId);
}

/* The general single-tag write: StartTag, AppendBytes, optional fill, EndTag. */
RTS_RESULT btag::WriteSingleTagSteps(BTAG_WRITER *w, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bFill, const void *pData, RTS_UI32 ulSize)
{
    RTS_RESULT res = StartTag(w, ulTagId, ulAlignment, 0);
    if (res == ERR_OK)
        res = AppendBytes(w, pData, ulSize);
    if (res == ERR_OK && bFill)
        res = AppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (res == ERR_OK)
        res = EndTag(w, ulTagId);
    return res;
}

extern "C" {

void BTagWorkBufferInit(void)
{
    if (s_work.bGrown)
        SysMemFreeData(BTAG_MEM_TAG, s_work.pBuffer);
    s_work.pBuffer = s_staticWorkBuffer;
    s_work.ulSize = BTAG_WORK_BUFFER_SIZE;
    s_work.bGrown = false;
    s_work.inUse.clear();
}

void BTagWorkBufferExit(void)
{
    if (s_work.bGrown)
        SysMemFreeData(BTAG_MEM_TAG, s_work.pBuffer);
    s_work.pBuffer = s_staticWorkBuffer;
    s_work.ulSize = BTAG_WORK_BUFFER_SIZE;
    s_work.bGrown = false;
}

void BTagWorkBufferGetInfo(RTS_UI8 **ppBuffer, RTS_UI32 *pulSize, int *pbGrown, int *pbInUse)
{
    if (ppBuffer)
        *ppBuffer = s_work.pBuffer;
    if (pulSize)
        *pulSize = s_work.ulSize;
    if (pbGrown)
        *pbGrown = s_work.bGrown ? 1 : 0;
    if (pbInUse)
        *pbInUse = s_work.inUse.test() ? 1 : 0;
}

RTS_RESULT BTagWriterInit(BTAG_WRITER *pWriter, RTS_UI8 *pBuffer, RTS_UI32 ulBufferSize)
{
    return BTagWriterInit2(pWriter, pBuffer, ulBufferSize, 0);
}

RTS_RESULT BTagWriterInit2(BTAG_WRITER *pWriter, RTS_UI8 *pBuffer, RTS_UI32 ulBufferSize, RTS_UI32 bSwap)
{
    /* A buffer shorter than a service header leaves no room for a body: refused. */
    if (pWriter == nullptr || pBuffer == nullptr || ulBufferSize == 0 || ulBufferSize < SERVICE_HEADER_SIZE)
        return ERR_PARAMETER;
    if (((RTS_UINTPTR)pBuffer & 3u) != 0)
        return ERR_BTAG_MISALIGNED;
    InitCommon(pWriter, pBuffer, RTS_INVALID_HANDLE, ulBufferSize - SERVICE_HEADER_SIZE, BTAG_MODE_MEMORY, bSwap);
    return ERR_OK;
}

RTS_RESULT BTagWriterFileInit(BTAG_WRITER *pWriter, RTS_HANDLE hFile)
{
    if (pWriter == nullptr || hFile == RTS_INVALID_HANDLE || hFile == nullptr)
        return ERR_PARAMETER;
    InitCommon(pWriter, nullptr, hFile, 0xFFFFFFFFu, BTAG_MODE_FILE, 0);
    return ERR_OK;
}

RTS_RESULT BTagWriterFileInit2(BTAG_WRITER *pWriter, const char *pszFileName)
{
    if (pWriter == nullptr || pszFileName == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(pszFileName, AM_WRITE, &res);
    return BTagWriterFileInit(pWriter, hFile);
}

RTS_RESULT BTagWriterFileStreamInit(BTAG_WRITER *pWriter, RTS_HANDLE hFile)
{
    if (pWriter == nullptr || hFile == RTS_INVALID_HANDLE || hFile == nullptr)
        return ERR_PARAMETER;
    if (s_work.pBuffer == nullptr)
        return ERR_NOMEMORY;
    if (s_work.inUse.test_and_set(std::memory_order_acquire))
        return ERR_NOMEMORY;
    InitCommon(pWriter, s_work.pBuffer, hFile, s_work.ulSize - SERVICE_HEADER_SIZE, BTAG_MODE_BUFFERED_FILE, 0);
    return ERR_OK;
}

RTS_RESULT BTagWriterFileStreamInit2(BTAG_WRITER *pWriter, RTS_HANDLE hFile, PFBTAGWRITERFLUSH pfFlush, RTS_UINTPTR ulParam)
{
    RTS_RESULT res = BTagWriterFileStreamInit(pWriter, hFile);
    if (pWriter != nullptr) {
        pWriter->pfFlush = pfFlush;
        pWriter->ulFlushParam = ulParam;
    }
    return res;
}

RTS_RESULT BTagWriterAppendBlob(BTAG_WRITER *pWriter, const void *pData, RTS_UI32 ulSize)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    return AppendBytes(pWriter, pData, ulSize);
}

RTS_RESULT BTagWriterAppendString(BTAG_WRITER *pWriter, const char *pszText)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (pszText == nullptr)
        pszText = "(null)";
    size_t len = strlen(pszText);
    if (len >= 0xFFFFFFFFu) {
        pWriter->bError = 1;
        return ERR_BTAG_END_OF_BUFFER;
    }
    return AppendBytes(pWriter, pszText, (RTS_UI32)len + 1);
}

RTS_RESULT BTagWriterAppendWString(BTAG_WRITER *pWriter, const RTS_WCHAR *pwszText)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    static const RTS_WCHAR s_empty[1] = {0};
    if (pwszText == nullptr)
        pwszText = s_empty; /* a missing text is written as an empty one */
    size_t len = 0;
    while (pwszText[len] != 0)
        ++len;
    if (len >= 0x7FFFFFFFu) {
        pWriter->bError = 1;
        return ERR_BTAG_END_OF_BUFFER;
    }
    return AppendBytes(pWriter, pwszText, (RTS_UI32)(2 * (len + 1)));
}

RTS_RESULT BTagWriterAppendGUID(BTAG_WRITER *pWriter, const RTS_GUID *pGuid)
{
    if (pWriter == nullptr || pGuid == nullptr)
        return ERR_PARAMETER;
    return AppendBytes(pWriter, pGuid, sizeof(RTS_GUID));
}

RTS_RESULT BTagWriterAppendRaw(BTAG_WRITER *pWriter, RTS_UI8 **ppData, RTS_UI32 ulSize)
{
    if (ppData != nullptr)
        *ppData = nullptr;
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    if (w->ulMode == BTAG_MODE_FILE)
        return ERR_NOTIMPLEMENTED;
    if (ppData == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT res = CheckAppend(w);
    if (res != ERR_OK)
        return res;
    if (w->iDepth > 0) {
        /* Widen the enclosing size fields for the rest of the buffer now, so that later appends never
           move the bytes handed out here. */
        res = Reserve(w, BTagWriterGetAvailableBuffer(w));
        if (res != ERR_OK)
            return res;
    }
    res = ReserveBytes(w, ulSize);
    if (res != ERR_OK)
        return res;
    *ppData = w->pBody + w->ulPosition;
    w->ulPosition += ulSize;
    return ERR_OK;
}

RTS_RESULT BTagWriterAppendFillBytes(BTAG_WRITER *pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    return AppendFillBytes(pWriter, byFill, ulAlignment);
}

RTS_RESULT BTagWriterAppendDummyBytes(BTAG_WRITER *pWriter, RTS_UI8 byValue, RTS_UI32 ulCount)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    if (w->iDepth < 0)
        return ERR_BTAG_NO_OPEN_TAG;
    if (!InnermostIsData(w))
        return ERR_BTAG_NOT_DATA_TAG;
    return AppendRepeated(w, byValue, ulCount);
}

RTS_RESULT BTagWriterSwitchBuffer(BTAG_WRITER *pWriter, RTS_UI8 *pNewBody, RTS_UI32 ulNewSize, RTS_UI8 **ppOldBody)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    if (w->bError)
        return ERR_BTAG_END_OF_BUFFER;
    if (w->ulMode == BTAG_MODE_FILE)
        return ERR_NOTIMPLEMENTED;
    if (pNewBody == nullptr)
        return ERR_PARAMETER;
    /* The new capacity is the size less 20, and the body must fit into that capacity: a body that fits
       the size but not the capacity would leave the writer with more room than the buffer has. */
    if (ulNewSize < SERVICE_HEADER_SIZE || w->ulPosition > ulNewSize - SERVICE_HEADER_SIZE)
        return ERR_BTAG_END_OF_BUFFER;
    /* The old buffer is handed back as a complete picture of the body so far. */
    RTS_RESULT res = BTagWriterFlushSizes(w);
    if (res != ERR_OK)
        return res;
    if (w->ulPosition != 0 && pNewBody != w->pBody)
        memmove(pNewBody, w->pBody, w->ulPosition);
    if (ppOldBody != nullptr)
        *ppOldBody = w->pBody;
    w->pBody = pNewBody;
    w->ulCapacity = ulNewSize - SERVICE_HEADER_SIZE;
    return ERR_OK;
}

RTS_RESULT BTagWriterFlushSizes(BTAG_WRITER *pWriter)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    if (w->ulMode == BTAG_MODE_FILE) {
        /* After a failed write the file may no longer match the record. */
        if (w->bError)
            return ERR_BTAG_END_OF_BUFFER;
    } else if ((w->ulMode != BTAG_MODE_MEMORY && w->ulMode != BTAG_MODE_BUFFERED_FILE) || w->pBody == nullptr) {
        return ERR_PARAMETER;
    }
    if (w->iDepth >= BTAG_WRITER_MAX_OPEN)
        return ERR_PARAMETER;
    SyncContentLens(w);
    for (RTS_I32 i = 0; i <= w->iDepth; ++i) {
        RTS_RESULT res = WriteSizeField(w, w->entries[i]);
        if (res != ERR_OK) {
            w->bError = 1;
            return res;
        }
    }
    return ERR_OK;
}

RTS_RESULT BTagWriterCreateSavepoint(BTAG_WRITER *pWriter, BTAG_WRITER_SAVEPOINT *pSavepoint)
{
    if (pWriter == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    SyncContentLens(pWriter);
    pSavepoint->ulPosition = pWriter->ulPosition;
    memcpy(pSavepoint->entries, pWriter->entries, sizeof(pSavepoint->entries));
    pSavepoint->iDepth = pWriter->iDepth;
    pSavepoint->bError = pWriter->bError;
    return ERR_OK;
}

RTS_RESULT BTagWriterRestoreSavepoint(BTAG_WRITER *pWriter, const BTAG_WRITER_SAVEPOINT *pSavepoint)
{
    if (pWriter == nullptr || pSavepoint == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    /* A file writer keeps its size fields in the file only; going back there is not offered. */
    if (w->ulMode == BTAG_MODE_FILE)
        return ERR_NOTIMPLEMENTED;
    const BTAG_WRITER_SAVEPOINT &sp = *pSavepoint;
    if (w->ulPosition < sp.ulPosition)
        return ERR_PARAMETER;
    if (sp.iDepth < -1 || sp.iDepth >= BTAG_WRITER_MAX_OPEN)
        return ERR_PARAMETER;
    /* The checks below read the size fields of the tags open at the savepoint: those closed since hold
       their final lengths, those still open get their current ones. */
    RTS_RESULT res = BTagWriterFlushSizes(w);
    if (res != ERR_OK)
        return res;
    for (RTS_I32 i = 0; i <= sp.iDepth; ++i) {
        const BTAG_WRITER_ENTRY &saved = sp.entries[i];
        w->entries[i] = saved;
        /* The quick room check must never trust a width the record does not have. */
        SetMinWidths(w);
        RTS_UI32 pos = saved.ulSizeFieldPos;
        /* Only fields that lie inside what was written can be read back. */
        RTS_UI32 width = 0;
        RTS_UI32 value = 0;
        if (pos >= w->ulPosition ||
            GetVarint(w->pBody + pos, w->ulPosition - pos, &value, &width) != btag::VarintState::kDone)
            return ERR_PARAMETER;
        if (saved.ulContentLen > value || saved.bySizeFieldWidth > width || saved.bySizeFieldWidth == 0)
            return ERR_PARAMETER;
        if ((RTS_UI64)pos + width + value > w->ulPosition)
            return ERR_PARAMETER;
        /* The saved length must end at the saved position: lengths are taken from there on. */
        if ((RTS_UI64)pos + saved.bySizeFieldWidth + saved.ulContentLen > sp.ulPosition)
            return ERR_PARAMETER;
        if (saved.bySizeFieldWidth < width)
            memmove(w->pBody + pos + saved.bySizeFieldWidth, w->pBody + pos + width, value);
        PutVarint(w->pBody + pos, saved.ulContentLen, saved.bySizeFieldWidth);
    }
    w->ulPosition = sp.ulPosition;
    w->iDepth = sp.iDepth;
    w->bError = sp.bError;
    SetMinWidths(w);
    return ERR_OK;
}

RTS_UI32 BTagWriterGetAvailableBuffer(BTAG_WRITER *pWriter)
{
    if (pWriter == nullptr || pWriter->bError)
        return 0;
    const BTAG_WRITER *w = pWriter;
    RTS_UI32 free = w->ulCapacity - w->ulPosition;
    RTS_UI64 k = 0;
    for (RTS_I32 i = 0; i <= w->iDepth; ++i) {
        const BTAG_WRITER_ENTRY &e = w->entries[i];
        if ((RTS_UI64)OpenContentLen(w, e) + free > FieldCapacity(e.bySizeFieldWidth))
            ++k;
    }
    return (4 * k > free) ? 0 : free - (RTS_UI32)(4 * k);
}

RTS_RESULT BTagWriterFinish(BTAG_WRITER *pWriter, RTS_UI8 **ppBody, RTS_UI32 *pulBodySize)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    if (w->bError || w->iDepth >= 0) {
        if (pulBodySize != nullptr)
            *pulBodySize = 0;
        return w->bError ? ERR_BTAG_END_OF_BUFFER : ERR_BTAG_TAGS_OPEN;
    }
    if (ppBody != nullptr)
        *ppBody = w->pBody;
    if (pulBodySize != nullptr)
        *pulBodySize = w->ulPosition;
    RTS_RESULT res = ERR_OK;
    if (w->ulMode == BTAG_MODE_BUFFERED_FILE && w->pBody != nullptr) {
        if (w->ulPosition != 0) {
            res = FileWriteAll(w->hFile, w->pBody, w->ulPosition);
            if (res == ERR_OK && w->pfFlush != nullptr)
                w->pfFlush(w->pBody, w->ulPosition, w->ulFlushParam);
        }
        s_work.inUse.clear(std::memory_order_release);
    }
    memset(w, 0, sizeof(*w));
    return res;
}

RTS_RESULT BTagWriteSingleTag2(BTAG_WRITER *pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, const void *const *ppData, const RTS_UI32 *pulSizes)
{
    if (pWriter == nullptr || ppData == nullptr || pulSizes == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT res = StartTag(pWriter, ulTagId, ulAlignment, 0);
    for (size_t i = 0; res == ERR_OK && pulSizes[i] != 0; ++i)
        res = AppendBytes(pWriter, ppData[i], pulSizes[i]);
    if (res == ERR_OK)
        res = EndTag(pWriter, ulTagId);
    return res;
}

} // extern "C"
