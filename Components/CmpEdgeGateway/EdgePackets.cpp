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

RTS_HANDLE s_hPacketPool = RTS_INVALID_HANDLE;
constexpr RTS_UI32 kPoolStep = 5;

void PutLe16(RTS_UI8 *p, RTS_UI16 v)
{
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}
void PutLe32(RTS_UI8 *p, RTS_UI32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

} // namespace

RTS_UI16 EdgeGetLe16(const RTS_UI8 *p) { return static_cast<RTS_UI16>(p[0] | (p[1] << 8)); }
RTS_UI32 EdgeGetLe32(const RTS_UI8 *p)
{
    return static_cast<RTS_UI32>(p[0]) | (static_cast<RTS_UI32>(p[1]) << 8) | (static_cast<RTS_UI32>(p[2]) << 16) |
           (static_cast<RTS_UI32>(p[3]) << 24);
}
void EdgePutLe16(RTS_UI8 *p, RTS_UI16 v) { PutLe16(p, v); }
void EdgePutLe32(RTS_UI8 *p, RTS_UI32 v) { PutLe32(p, v); }

extern "C" {

RTS_RESULT EdgeCommonInit(void)
{
    EdgeLog(EDGE_LOG_PACKETS, LOG_DEBUG, ERR_OK, "EdgeCommonInit");
    if (s_hPacketPool != RTS_INVALID_HANDLE)
        return ERR_OK;
    RTS_RESULT r = ERR_FAILED;
    s_hPacketPool = MemPoolCreateDynamic(EDGE_MEM_NAME, kPoolStep, sizeof(EdgePacket), &r);
    if (s_hPacketPool == nullptr || s_hPacketPool == RTS_INVALID_HANDLE) {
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
    s_hPacketPool = RTS_INVALID_HANDLE;
    return r;
}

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
        if (MemPoolExtendDynamic(s_hPacketPool, EDGE_MEM_NAME, kPoolStep) == ERR_OK)
            p = static_cast<EdgePacket *>(MemPoolGetBlock(s_hPacketPool, &r));
        if (p == nullptr) {
            r = ERR_NOMEMORY;
            return nullptr;
        }
    }
    memset(p, 0, sizeof(*p));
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
    if (pPacket->pData != nullptr)
        SysMemFreeData(EDGE_MEM_NAME, pPacket->pData);
    pPacket->pData = nullptr;
    MemPoolPutBlock(pPacket);
    return ERR_OK;
}

RTS_RESULT EdgePacketPrepareSending(EdgePacket *pPacket, RTS_UI16 usServiceGroup, RTS_UI16 usKind, RTS_UI16 usServiceId,
                                    RTS_UI32 ulSessionId, RTS_UI32 ulMessageId, RTS_UI32 ulAckId, RTS_UI32 ulRequestId,
                                    BTAG_WRITER *pWriter)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    RTS_UI8 *h = pPacket->pData;
    memset(h, 0, EDGE_PACKET_HEADER_LEN);
    PutLe16(h + offsetof(EdgePacketHeader, usHeaderTag), EDGE_HEADER_TAG);
    PutLe16(h + offsetof(EdgePacketHeader, usHeaderSize), EDGE_HEADER_SIZE);
    PutLe16(h + offsetof(EdgePacketHeader, usServiceGroup), usServiceGroup);
    PutLe16(h + offsetof(EdgePacketHeader, usServiceId),
            static_cast<RTS_UI16>((usKind & EDGE_KIND_MASK) | (usServiceId & EDGE_SERVICE_MASK)));
    PutLe32(h + offsetof(EdgePacketHeader, ulSessionId), ulSessionId);
    PutLe32(h + offsetof(EdgePacketHeader, ulMessageId), ulMessageId);
    PutLe32(h + offsetof(EdgePacketHeader, ulAckId), ulAckId);
    PutLe32(h + offsetof(EdgePacketHeader, ulRequestId), ulRequestId);
    if (pWriter != nullptr)
        return BTagWriterInit(pWriter, h + EDGE_PACKET_HEADER_LEN, pPacket->ulSize - EDGE_PACKET_HEADER_LEN);
    return ERR_OK;
}

RTS_RESULT EdgePacketFinish(EdgePacket *pPacket, BTAG_WRITER *pWriter, RTS_UI16 usResult)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    RTS_UI8 *h = pPacket->pData;
    PutLe16(h + offsetof(EdgePacketHeader, usResult), usResult);
    RTS_UI64 ullNow = 0;
    SysTimeRtcHighResGet(&ullNow);
    PutLe32(h + offsetof(EdgePacketHeader, ullTimestamp), static_cast<RTS_UI32>(ullNow));
    PutLe32(h + offsetof(EdgePacketHeader, ullTimestamp) + 4, static_cast<RTS_UI32>(ullNow >> 32));
    RTS_UI32 ulBody = 0;
    RTS_RESULT r = ERR_OK;
    if (pWriter != nullptr) {
        RTS_UI8 *pBody = nullptr;
        r = BTagWriterFinish(pWriter, &pBody, &ulBody);
        if (r != ERR_OK)
            ulBody = 0;
    }
    PutLe32(h + offsetof(EdgePacketHeader, ulServiceLength), ulBody);
    pPacket->ulSize = EDGE_PACKET_HEADER_LEN + ulBody;
    RTS_RESULT rRealloc = ERR_OK;
    auto *pNew = static_cast<RTS_UI8 *>(SysMemReallocData(EDGE_MEM_NAME, pPacket->pData, pPacket->ulSize, &rRealloc));
    if (pNew != nullptr)
        pPacket->pData = pNew;
    else if (r == ERR_OK)
        r = rRealloc != ERR_OK ? rRealloc : ERR_NOMEMORY;
    return r;
}

RTS_RESULT EdgePacketParse(EdgePacket *pPacket, EdgePacketHeader **ppHeader, BTAG_READER *pReader)
{
    if (pPacket == nullptr || pPacket->pData == nullptr || pPacket->ulSize < EDGE_PACKET_HEADER_LEN)
        return ERR_PARAMETER;
    if (ppHeader != nullptr)
        *ppHeader = reinterpret_cast<EdgePacketHeader *>(pPacket->pData);
    if (pReader != nullptr) {
        /* The body starts after the header as the sender sized it (HeaderSize + 4). */
        const RTS_UI32 ulHeader = EdgeGetLe16(pPacket->pData + offsetof(EdgePacketHeader, usHeaderSize)) + 4u;
        const RTS_UI32 ulLen = EdgeGetLe32(pPacket->pData + offsetof(EdgePacketHeader, ulServiceLength));
        if (ulHeader < EDGE_PACKET_HEADER_LEN || static_cast<RTS_UI64>(ulHeader) + ulLen > pPacket->ulSize)
            return ERR_PARAMETER;
        return BTagReaderInit(pReader, pPacket->pData + ulHeader, ulLen);
    }
    return ERR_OK;
}

RTS_RESULT EdgeReadBlob(EdgeBlob *pBlob, RTS_UI8 *pContent, RTS_UI32 ulContentSize)
{
    if (pBlob == nullptr || pContent == nullptr)
        return ERR_PARAMETER;
    if (ulContentSize <= 4)
        return ERR_BUFFERSIZE;
    const RTS_UI32 ulLen = EdgeGetLe32(pContent);
    if (ulLen > ulContentSize - 4)
        return ERR_BUFFERSIZE;
    pBlob->ulLength = ulLen;
    pBlob->pData = pContent + 4;
    return ERR_OK;
}

RTS_RESULT EdgeWriteBlob(BTAG_WRITER *pWriter, const RTS_UI8 *pBytes, RTS_UI32 ulLength)
{
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    RTS_UI8 abyLen[4];
    PutLe32(abyLen, ulLength);
    RTS_RESULT r = BTagWriterAppendBlob(pWriter, abyLen, 4);
    if (r == ERR_OK && ulLength != 0)
        r = BTagWriterAppendBlob(pWriter, pBytes, ulLength);
    return r;
}

RTS_RESULT EdgeReadString(char **ppszString, RTS_UI8 **ppCursor, RTS_UI32 *pulRemaining, RTS_UI32 bWide)
{
    if (ppszString == nullptr || ppCursor == nullptr || *ppCursor == nullptr || pulRemaining == nullptr)
        return ERR_PARAMETER;
    if (*pulRemaining < 3)
        return ERR_BUFFERSIZE;
    const RTS_UI32 ulCount = EdgeGetLe16(*ppCursor);
    *pulRemaining -= 2;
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
    if (nChars + 1 > 0xFFFF)
        return ERR_BUFFERSIZE;
    RTS_UI8 abyCount[2];
    PutLe16(abyCount, static_cast<RTS_UI16>(nChars + 1));
    RTS_RESULT r = BTagWriterAppendBlob(pWriter, abyCount, 2);
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(pWriter, pszString, static_cast<RTS_UI32>((nChars + 1) * (bWide ? 2 : 1)));
    return r;
}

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
