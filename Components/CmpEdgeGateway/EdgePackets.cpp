// Cloud packet buffers: the pool of packet records, writing and finishing a header with its tag
// body, opening a received packet, byte blocks and strings inside tag contents, and the mapping of
// client-library results to cloud results.
#include "CmpEdgeGateway.h"
#include "EdgeGatewayInternal.h"
#include "CmpMemPool.h"
#include "SysMem.h"
#include "SysTimeRtc.h"

#include <cstring>

namespace {

// Keeps packet records in one memory pool and gives each record handed out its own zeroed buffer.
// A packet to send goes from EdgePacketGet to EdgePacketPrepareSending, which writes the header
// and opens a tag writer behind it, and on to EdgePacketFinish, which fills in what is known last
// and shrinks the buffer. A received packet goes through EdgePacketParse, which has the lengths
// checked before a reader gets the body. The blob and string readers return pointers into the tag
// content, not copies. EdgeCommonInit must have made the pool before EdgePacketGet can succeed.
RTS_HANDLE s_hPacketPool = RTS_INVALID_HANDLE;
constexpr RTS_UI32 kPoolStep = 5;

} // namespace

extern "C" {

// Makes the pool once; a further call while it exists changes nothing and succeeds, so callers
// need not track whether it ran.
RTS_RESULT EdgeCommonInit(void)
{
    EdgeLog(EDGE_LOG_PACKETS, LOG_DEBUG, ERR_OK, "EdgeCommonInit");
    if (s_hPacketPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_FAILED;
    s_hPacketPool = MemPoolCreateDynamic(EDGE_MEM_NAME, kPoolStep, sizeof(EdgePacket), &r);
    if (s_hPacketPool == nullptr || s_hPacketPool == RTS_INVALID_HANDLE) {
        // A null handle is turned into RTS_INVALID_HANDLE because the other functions compare with
        // that value only.
        s_hPacketPool = RTS_INVALID_HANDLE;
        return r != ERR_OK ? r : ERR_NOMEMORY;
    }
    MemPoolCreateSyncObject(s_hPacketPool);
    return ERR_OK;
}

RTS_RESULT EdgeCommonCleanup(void)
{
    EdgeLog(EDGE_LOG_PACKETS, LOG_DEBUG, ERR_OK, "EdgeCommonCleanup");
    if (s_hPacketPool == RTS_INVALID_HANDLE)
        return ERR_OK;
    const RTS_RESULT r = MemPoolDelete(s_hPacketPool, EDGE_MEM_NAME);
    // The handle is dropped even when the delete reports an error, so later EdgePacketGet calls
    // get ERR_NOTINITIALIZED and EdgeCommonInit can make a new pool.
    s_hPacketPool = RTS_INVALID_HANDLE;
    return r;
}

// Returns a zeroed record with a zeroed buffer of ulSize bytes, or null with the reason in
// *pResult, which may be null. The caller owns the packet until it frees it or hands it on.
EdgePacket *EdgePacketGet(RTS_UI32 ulSize, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &r = pResult != nullptr ? *pResult : dummy;
    if (s_hPacketPool == RTS_INVALID_HANDLE) {
        r = ERR_NOTINITIALIZED;
        return nullptr;
    }
    r = ERR_FAILED;
    auto *p = static_cast<EdgePacket *>(MemPoolGetBlock(s_hPacketPool, &r));
    if (p == nullptr) {
        // An empty pool grows by kPoolStep records and is asked once more; only a second miss
        // counts as out of memory.
        if (MemPoolExtendDynamic(s_hPacketPool, EDGE_MEM_NAME, kPoolStep) == ERR_OK)
            p = static_cast<EdgePacket *>(MemPoolGetBlock(s_hPacketPool, &r));
        if (p == nullptr) {
            r = ERR_NOMEMORY;
            return nullptr;
        }
    }
    // Pool blocks are reused, so header, keep flag and pointers of an earlier packet must be wiped
    // first.
    memset(p, 0, sizeof(*p));
    // A size of 0 still allocates one byte, so a null pointer can only mean failure; ulSize stays
    // 0 and the header checks below then refuse the packet.
    p->pData = static_cast<RTS_UI8 *>(SysMemAllocData(EDGE_MEM_NAME, ulSize != 0 ? ulSize : 1, &r));
    if (p->pData == nullptr) {
        MemPoolPutBlock(p);
        if (r == ERR_OK)
            r = ERR_NOMEMORY;
        return nullptr;
    }
    memset(p->pData, 0, ulSize != 0 ? ulSize : 1);
    p->ulSize = ulSize;
    r = ERR_OK;
    return p;
}

RTS_RESULT EdgePacketFree(EdgePacket *pPacket)
{
    if (pPacket == nullptr)
        return ERR_OK;
    // The buffer is a separate allocation and has to go before its record returns to the pool,
    // where another caller may take it at once.
    if (pPacket->pData != nullptr)
        SysMemFreeData(EDGE_MEM_NAME, pPacket->pData);
    pPacket->pData = nullptr;
    MemPoolPutBlock(pPacket);
    return ERR_OK;
}

// Fills and encodes the header, then lets the writer use the rest of the buffer. Result, timestamp
// and body length stay 0 until EdgePacketFinish encodes the header again.
RTS_RESULT EdgePacketPrepareSending(EdgePacket *pPacket, RTS_UI16 usServiceGroup, RTS_UI16 usKind, RTS_UI16 usServiceId,
                                    RTS_UI32 ulSessionId, RTS_UI32 ulMessageId, RTS_UI32 ulAckId, RTS_UI32 ulRequestId,
                                    BTAG_WRITER *pWriter)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    RTS_UI8 *h = pPacket->pData;
    EdgePacketHeader &hdr = pPacket->header;
    memset(&hdr, 0, sizeof(hdr));
    hdr.usHeaderTag = EDGE_HEADER_TAG;
    hdr.usHeaderSize = EDGE_HEADER_SIZE;
    hdr.usServiceGroup = usServiceGroup;
    // Kind and service number share one 16-bit field; the masks keep bits of one from spilling
    // into the other.
    hdr.usServiceId = static_cast<RTS_UI16>((usKind & EDGE_KIND_MASK) | (usServiceId & EDGE_SERVICE_MASK));
    hdr.ulSessionId = ulSessionId;
    hdr.ulMessageId = ulMessageId;
    hdr.ulAckId = ulAckId;
    hdr.ulRequestId = ulRequestId;
    EdgePacketHeaderEncode(hdr, h);
    if (pWriter != nullptr)
        return BTagWriterInit(pWriter, h + EDGE_PACKET_HEADER_LEN, pPacket->ulSize - EDGE_PACKET_HEADER_LEN);
    return ERR_OK;
}

// Closes the body and encodes the final header. If the writer fails, the packet becomes a header
// with body length 0 and the error is returned.
RTS_RESULT EdgePacketFinish(EdgePacket *pPacket, BTAG_WRITER *pWriter, RTS_UI16 usResult)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    EdgePacketHeader &hdr = pPacket->header;
    hdr.usResult = usResult;
    RTS_UI64 ullNow = 0;
    SysTimeRtcHighResGet(&ullNow);
    hdr.ullTimestamp = ullNow;
    RTS_UI32 ulBody = 0;
    RTS_RESULT r = ERR_OK;
    if (pWriter != nullptr) {
        RTS_UI8 *pBody = nullptr;
        r = BTagWriterFinish(pWriter, &pBody, &ulBody);
        if (r != ERR_OK)
            ulBody = 0;
    }
    hdr.ulServiceLength = ulBody;
    EdgePacketHeaderEncode(hdr, pPacket->pData);
    // The packet shrinks to what was written: with a 20-byte body, ulSize becomes
    // EDGE_PACKET_HEADER_LEN + 20. The writer must be finished before the reallocation, which may
    // move the buffer it points into, and must not be used afterwards.
    pPacket->ulSize = EDGE_PACKET_HEADER_LEN + ulBody;
    RTS_RESULT rRealloc = ERR_OK;
    auto *pNew = static_cast<RTS_UI8 *>(SysMemReallocData(EDGE_MEM_NAME, pPacket->pData, pPacket->ulSize, &rRealloc));
    if (pNew != nullptr)
        pPacket->pData = pNew;
    else if (r == ERR_OK)
        r = rRealloc != ERR_OK ? rRealloc : ERR_NOMEMORY;
    return r;
}

RTS_RESULT EdgePacketOpenBody(EdgePacket *pPacket, BTAG_READER *pReader)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN || pReader == nullptr)
        return ERR_PARAMETER;
    const RTS_UI32 ulHeader = EdgePacketHeaderLength(pPacket->header);
    const RTS_UI32 ulLen = pPacket->header.ulServiceLength;
    // The sum is made in 64 bits because the body length comes from the packet: 0xFFFFFFFF plus a
    // header of 32 would wrap to 31 in 32 bits and pass.
    if (ulHeader < EDGE_PACKET_HEADER_LEN || static_cast<RTS_UI64>(ulHeader) + ulLen > pPacket->ulSize)
        return ERR_PARAMETER;
    // The body starts after the length the header itself gives, which may exceed
    // EDGE_PACKET_HEADER_LEN. The reader points into the packet, so the packet has to outlive it.
    return BTagReaderInit(pReader, pPacket->pData + ulHeader, ulLen);
}

RTS_RESULT EdgePacketParse(EdgePacket *pPacket, EdgePacketHeader **ppHeader, BTAG_READER *pReader)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    EdgePacketHeaderDecode(pPacket->pData, pPacket->ulSize, &pPacket->header);
    // The returned header lives inside the packet record and is set even if opening the body then
    // fails.
    if (ppHeader != nullptr)
        *ppHeader = &pPacket->header;
    return pReader != nullptr ? EdgePacketOpenBody(pPacket, pReader) : ERR_OK;
}

RTS_RESULT EdgeReadBlob(EdgeBlob *pBlob, RTS_UI8 *pContent, RTS_UI32 ulContentSize)
{
    if (pBlob == nullptr || pContent == nullptr)
        return ERR_PARAMETER;
    /* a blob with at least one byte of room after its count */
    const RTS_UI8 *pBytes = nullptr;
    RTS_UI32 ulLen = 0;
    if (ulContentSize <= EDGE_VALUE_BLOB_HEAD_LEN || EdgeBlobValueDecode(pContent, ulContentSize, &pBytes, &ulLen) != EdgeTagValueResult::Ok)
        return ERR_BUFFERSIZE;
    pBlob->ulLength = ulLen;
    pBlob->pData = const_cast<RTS_UI8 *>(pBytes); /* in the caller's content */
    return ERR_OK;
}

RTS_RESULT EdgeWriteBlob(BTAG_WRITER *pWriter, const RTS_UI8 *pBytes, RTS_UI32 ulLength)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    RTS_UI8 abyLen[EDGE_VALUE_BLOB_HEAD_LEN];
    // The count goes in front of the bytes; a zero length writes the count alone and never touches
    // pBytes.
    EdgeTagValueEncodeU32(abyLen, sizeof(abyLen), ulLength);
    RTS_RESULT r = BTagWriterAppendBlob(pWriter, abyLen, sizeof(abyLen));
    if (r == ERR_OK && ulLength != 0)
        r = BTagWriterAppendBlob(pWriter, pBytes, ulLength);
    return r;
}

// Takes one counted string from the cursor and moves cursor and remaining size past it. For "ab"
// with 10 bytes left, the count 3 includes the zero: 2 + 3 bytes are used and 5 remain. A count of
// 0 gives a null string.
RTS_RESULT EdgeReadString(char **ppszString, RTS_UI8 **ppCursor, RTS_UI32 *pulRemaining, RTS_UI32 bWide)
{
    if (ppszString == nullptr || ppCursor == nullptr || *ppCursor == nullptr || pulRemaining == nullptr)
        return ERR_PARAMETER;
    RTS_UI16 usCount = 0;
    if (*pulRemaining < 3 || EdgeTagValueDecodeU16(*ppCursor, *pulRemaining, &usCount) != EdgeTagValueResult::Ok)
        return ERR_BUFFERSIZE;
    const RTS_UI32 ulCount = usCount;
    *pulRemaining -= 2;
    // The cursor stays put when nothing remains, so it never points past the content; callers must
    // go by *pulRemaining, not by the cursor.
    if (*pulRemaining != 0)
        *ppCursor += 2;
    if (ulCount == 0) {
        *ppszString = nullptr;
        return ERR_OK;
    }
    const RTS_UI32 ulBytes = ulCount * (bWide ? 2u : 1u);
    if (*pulRemaining < ulBytes)
        return ERR_BUFFERSIZE;
    *ppszString = reinterpret_cast<char *>(*ppCursor);
    *pulRemaining -= ulBytes;
    if (*pulRemaining != 0)
        *ppCursor += ulBytes;
    return ERR_OK;
}

RTS_RESULT EdgeWriteString(BTAG_WRITER *pWriter, const char *pszString, RTS_UI32 bWide)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    if (pszString == nullptr) {
        // A null string is written as the count 0, which EdgeReadString turns back into null; an
        // empty string has the count 1 for its zero.
        RTS_UI8 abyZero[2] = {0, 0};
        return BTagWriterAppendBlob(pWriter, abyZero, 2);
    }
    size_t nChars = 0;
    if (bWide) {
        const auto *pw = reinterpret_cast<const RTS_UI16 *>(pszString);
        while (pw[nChars] != 0)
            ++nChars;
    } else {
        nChars = strlen(pszString);
    }
    // The 16-bit count includes the zero, so 65534 characters are the most that fit.
    if (nChars + 1 > 0xFFFF)
        return ERR_BUFFERSIZE;
    RTS_UI8 abyCount[EDGE_VALUE_STRING_HEAD_LEN];
    EdgeTagValueEncodeU16(abyCount, sizeof(abyCount), static_cast<RTS_UI16>(nChars + 1));
    RTS_RESULT r = BTagWriterAppendBlob(pWriter, abyCount, sizeof(abyCount));
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(pWriter, pszString, static_cast<RTS_UI32>((nChars + 1) * (bWide ? 2 : 1)));
    return r;
}

// Meant for failed calls only: 0 has no case of its own and would come back as ERR_FAILED like any
// unlisted value.
RTS_RESULT EdgeMapPlcResult(RTS_RESULT plcResult)
{
    switch (plcResult) {
    case 1: return ERR_EDGE_PLC_FAILED;
    case 3: return ERR_EDGE_VARLIST_REFUSED;
    case 5: return ERR_EDGE_SYMBOLS;
    case 7: return ERR_EDGE_PLC_OUTDATED;
    case 9: return ERR_PARAMETER;
    case 11: return ERR_NOT_SUPPORTED;
    case 32: return 54u;
    default: return ERR_FAILED;
    }
}

} // extern "C"
