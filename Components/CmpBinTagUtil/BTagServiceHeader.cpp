// The 20-byte service header in front of a tag body: written by the writer when a service starts,
// completed with the content size when it finishes, and byte-swapped for peers of the other order.
#include <string.h>

#include "CmpBinTagUtil.h"
#include "BTagInternal.h"
#include "SysFile.h"

namespace {

// Only a full device keeps its own code, so a caller can tell it from other write errors; the rest
// collapse into ERR_FAILED.
inline RTS_RESULT WriteFailure(RTS_RESULT fileResult)
{
    return fileResult == ERR_DEVICE_FULL ? ERR_DEVICE_FULL : ERR_FAILED;
}

// Success is judged by the byte count alone; the result from SysFileWrite only picks the error
// code after a short write.
RTS_RESULT FileWriteAll(RTS_HANDLE hFile, const void *p, RTS_UI32 n)
{
    RTS_RESULT res = ERR_OK;
    RTS_SIZE written = SysFileWrite(hFile, p, n, &res);
    return written == n ? ERR_OK : WriteFailure(res);
}

} // namespace

extern "C" {

RTS_RESULT BTagSwapHeader(SERVICE_HEADER *pHeader, RTS_UI32 bSwap)
{
    if (pHeader == nullptr)
        return ERR_PARAMETER;
    if (!bSwap)
        return ERR_OK;
    ServiceHeaderSwap(pHeader);
    return ERR_OK;
}

RTS_RESULT BTagWriterStartService(BTAG_WRITER *pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId, RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    SERVICE_HEADER h;
    h.usProtocolId = usProtocolId;
    h.usHeaderSize = SERVICE_HEADER_TAIL_SIZE;
    // The 32-bit group travels in two halves: 0x00120034 puts 0x0034 here and 0x0012 into
    // usServiceGroupHigh.
    h.usServiceGroup = (RTS_UI16)(ulServiceGroup & 0xFFFFu);
    h.usServiceId = usServiceId;
    h.ulSessionId = ulSessionId;
    // The length is unknown until BTagWriterFinishService patches this field in place.
    h.ulContentSize = 0;
    h.usServiceGroupHigh = (RTS_UI16)(ulServiceGroup >> 16);
    h.usReserved = 0;
    // Must follow the last field assignment, because the fields are filled in host order and
    // swapped together.
    BTagSwapHeader(&h, w->bSwap);

    switch (w->ulMode) {
    case BTAG_MODE_MEMORY:
    case BTAG_MODE_BUFFERED_FILE:
        if (w->pBody == nullptr)
            return ERR_PARAMETER;
        memcpy(w->pBody, &h, sizeof(h));
        // ulPosition stays unchanged, so tag positions count from the body; the init functions
        // already took these 20 bytes off the capacity.
        w->pBody += SERVICE_HEADER_SIZE;
        return ERR_OK;
    case BTAG_MODE_FILE: {
        RTS_RESULT res = FileWriteAll(w->hFile, &h, sizeof(h));
        if (res != ERR_OK)
            return res;
        RTS_UI64 pos = 0;
        // ulFileStart has 32 bits, so a body starting beyond 4 GiB is refused, although the header
        // bytes are already written by then.
        if (SysFileGetPos(w->hFile, &pos) != ERR_OK || pos > 0xFFFFFFFFu)
            return ERR_FAILED;
        w->ulFileStart = (RTS_UI32)pos;
        return ERR_OK;
    }
    default:
        return ERR_PARAMETER;
    }
}

RTS_RESULT BTagWriterFinishService(BTAG_WRITER *pWriter, RTS_UI8 **ppHeader, RTS_UI32 *pulTotalSize)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    BTAG_WRITER *w = pWriter;
    // Taken before the flush below, which rewrites size fields in place and leaves ulPosition
    // alone. The header itself is not counted.
    const RTS_UI32 ulContentSize = ServiceHeaderContentSizeAsSent(w->ulPosition, w->bSwap != 0);
    /* A service finished with tags still open goes out with their current lengths. */
    if (w->iDepth >= 0 && w->ulMode != 0) {
        RTS_RESULT res = BTagWriterFlushSizes(w);
        // A file writer with bError set gets this code before any size field is touched; its
        // header is still completed.
        if (res != ERR_OK && !(w->ulMode == BTAG_MODE_FILE && res == ERR_BTAG_END_OF_BUFFER))
            return res;
    }

    switch (w->ulMode) {
    case BTAG_MODE_MEMORY: {
        if (w->pBody == nullptr)
            return ERR_PARAMETER;
        RTS_UI8 *pHeader = w->pBody - SERVICE_HEADER_SIZE;
        ServiceHeaderPutContentSize(pHeader, ulContentSize);
        if (ppHeader != nullptr)
            *ppHeader = pHeader;
        if (pulTotalSize != nullptr)
            *pulTotalSize = w->ulPosition + SERVICE_HEADER_SIZE;
        return ERR_OK;
    }
    case BTAG_MODE_BUFFERED_FILE: {
        RTS_UI8 *pWork = nullptr;
        // Asked for anew because growing the buffer may have moved it, with pBody following.
        BTagWorkBufferGetInfo(&pWork, nullptr, nullptr, nullptr);
        /* Only a started service has its header in the 20 bytes in front of the body. */
        if (w->pBody == nullptr || w->pBody != pWork + SERVICE_HEADER_SIZE)
            return ERR_PARAMETER;
        RTS_UI8 *pHeader = w->pBody - SERVICE_HEADER_SIZE;
        ServiceHeaderPutContentSize(pHeader, ulContentSize);
        RTS_UI32 ulTotal = w->ulPosition + SERVICE_HEADER_SIZE;
        // Header and body are adjacent, so one write covers both: a 12-byte body gives 32 bytes.
        // On failure the writer keeps its state.
        RTS_RESULT res = FileWriteAll(w->hFile, pHeader, ulTotal);
        if (res != ERR_OK)
            return res;
        if (w->pfFlush != nullptr)
            w->pfFlush(pHeader, ulTotal, w->ulFlushParam);
        // Back to the buffer start, ready for another service. With position 0 and no open tag,
        // BTagWriterFinish then writes nothing more and just releases the work buffer.
        w->pBody = pHeader;
        w->ulPosition = 0;
        w->iDepth = -1;
        w->ulFileStart = 0;
        w->bError = 0;
        if (ppHeader != nullptr)
            *ppHeader = pHeader;
        if (pulTotalSize != nullptr)
            *pulTotalSize = ulTotal;
        return ERR_OK;
    }
    case BTAG_MODE_FILE: {
        /* The header lies in the 20 bytes in front of the file start; without one there is nothing to fill. */
        if (w->ulFileStart < SERVICE_HEADER_SIZE)
            return ERR_PARAMETER;
        // Remembered because appends continue at the current file position.
        RTS_UI64 pos = 0;
        if (SysFileGetPos(w->hFile, &pos) != ERR_OK)
            return ERR_FAILED;
        // With a file start of 120 the header begins at 100, and the target is 100 plus the
        // field's offset.
        if (SysFileSetPos(w->hFile, (RTS_UI64)w->ulFileStart - (SERVICE_HEADER_SIZE - offsetof(SERVICE_HEADER, ulContentSize))) != ERR_OK)
            return ERR_FAILED;
        RTS_RESULT res = FileWriteAll(w->hFile, &ulContentSize, sizeof(ulContentSize));
        // The position is restored even after a failed write, whose error takes precedence.
        if (SysFileSetPos(w->hFile, pos) != ERR_OK && res == ERR_OK)
            res = ERR_FAILED;
        if (ppHeader != nullptr)
            *ppHeader = nullptr;
        return res;
    }
    default:
        return ERR_PARAMETER;
    }
}

} // extern "C"
