// The request classes of the gateway client: what each request checks when it is made and the
// payload it writes into its packet when its turn comes on the connection.
#include "GwClientInternal.h"
#include "CMUtils.h"

#include <string.h>

cConnectToGWReq::cConnectToGWReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller) : cRequest(GWREQ_CONNECT, hGateway, pCaller)
{
    /* its handshake packets carry its id; it never gets a packet of its own */
    m_bSent = 1;
}

GwSendPacket *cConnectToGWReq::BuildRequest() { throw cException(); }

cResolveReq::cResolveReq(RTS_I32 type, RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, RTS_UI16 wSub)
    : cRequest(type, hGateway, pCaller), m_cb(cb), m_wSub(wSub)
{
    if (!cb.Any())
        throw cParameterException();
}

GwSendPacket *cResolveReq::BuildRequest()
{
    /* the payload stays in the request, which outlives its packet */
    return Packet(GW_CMDGROUP_NAMESERVICE, m_wSub, m_payload, m_dwPayloadSize, false);
}

cNSResolveAllReq::cNSResolveAllReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                                   RTS_UI32 dwTimeout)
    : cResolveReq(GWREQ_RESOLVE_ALL, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_ALL)
{
    if (bOld) {
        m_dwPayloadSize = 1;
    } else {
        LePut32(m_payload + 4, dwTimeout);
        m_dwPayloadSize = 8;
    }
}

cNSResolveNameReq::cNSResolveNameReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                                     const RTS_WCHAR *pwszName, RTS_UI32 dwTimeout, RTS_UI8 byFlags)
    : cResolveReq(GWREQ_RESOLVE_NAME, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_NAME)
{
    const RTS_SIZE n = CMUtlwstrlen(pwszName);
    if (pwszName == nullptr || n > GWCLIENT_MAX_NAME_CHARS)
        throw cParameterException();
    RTS_UI32 off = 2;
    if (!bOld) {
        m_payload[1] = byFlags;
        LePut32(m_payload + 4, dwTimeout);
        off = 8;
    }
    for (RTS_SIZE i = 0; i < n; i++)
        LePut16(m_payload + off + 2 * i, pwszName[i]);
    m_dwPayloadSize = off + 2 * static_cast<RTS_UI32>(n + 1);
}

cNSResolveBlkDrvAddrReq::cNSResolveBlkDrvAddrReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb,
                                                 bool bOld, RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits,
                                                 const RTS_UI8 *pAddress, RTS_UI32 dwTimeout)
    : cResolveReq(GWREQ_RESOLVE_BLKDRV_ADDR, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_BLKDRV_ADDRESS)
{
    if (byBits > GW_MAX_BLKDRV_ADDRESS_BITS || (byBits > 0 && pAddress == nullptr))
        throw cParameterException();
    m_payload[0] = byType;
    m_payload[1] = byFlags;
    m_payload[3] = byBits;
    if (byBits > 0)
        memcpy(m_payload + 4, pAddress, (byBits + 7u) / 8u);
    m_dwPayloadSize = 12;
    if (!bOld) {
        LePut32(m_payload + 12, dwTimeout);
        m_dwPayloadSize = 16;
    }
}

cNSResolveAddrReq::cNSResolveAddrReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                                     RTS_UI8 nWords, const RTS_UI16 *pAddress, RTS_UI32 dwTimeout)
    : cResolveReq(GWREQ_RESOLVE_ADDR, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_ADDRESS)
{
    if (nWords > GW_MAX_ADDRESS_WORDS || (nWords > 0 && pAddress == nullptr))
        throw cParameterException();
    LePut32(m_payload, nWords);
    /* address words are byte pairs in transmission order */
    if (nWords > 0)
        memcpy(m_payload + 4, pAddress, 2u * nWords);
    m_dwPayloadSize = 34;
    if (!bOld) {
        LePut32(m_payload + 36, dwTimeout);
        m_dwPayloadSize = 40;
    }
}

cNSAdjustResolveTimeoutReq::cNSAdjustResolveTimeoutReq(RTS_HANDLE hGateway, RTS_UI32 ulResolveId, RTS_UI32 dwTimeout)
    : cRequest(GWREQ_ADJUST_TIMEOUT, hGateway, nullptr)
{
    LePut32(m_payload, ulResolveId);
    LePut32(m_payload + 4, dwTimeout);
}

GwSendPacket *cNSAdjustResolveTimeoutReq::BuildRequest()
{
    return Packet(GW_CMDGROUP_NAMESERVICE, GW_SUBCMD_ADJUST_RESOLVE_TIMEOUT, m_payload, sizeof(m_payload), false);
}

cOpenChannelReq::cOpenChannelReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const PEER_ADDRESS &addr,
                                 const GW_CHANNEL_PARAMETERS &params)
    : cRequest(GWREQ_OPEN_CHANNEL, hGateway, pCaller)
{
    const RTS_SIZE nName = CMUtlwstrlen(params.wszChannelName);
    if (nName > GWCLIENT_MAX_CHANNEL_NAME_CHARS || addr.nCount > GW_MAX_ADDRESS_WORDS || (addr.nCount > 0 && addr.pAddress == nullptr))
        throw cParameterException();
    m_pPayload = static_cast<RTS_UI8 *>(GwAlloc(GW_OPEN_CHANNEL_DATA_SIZE));
    if (m_pPayload == nullptr)
        throw cMemoryException();
    RTS_UI8 *p = m_pPayload;
    LePut16(p, addr.nType);
    LePut16(p + 2, static_cast<RTS_UI32>(addr.nOffset) & 0xFFFFu);
    LePut16(p + 4, addr.nCount);
    if (addr.nCount > 0)
        memcpy(p + 6, addr.pAddress, 2u * addr.nCount);
    LePut32(p + 36, params.dwCommBufferSize);
    for (RTS_SIZE i = 0; i < nName; i++)
        LePut16(p + 40 + 2 * i, params.wszChannelName[i]);
}

cOpenChannelReq::~cOpenChannelReq() { GwFree(m_pPayload); }

GwSendPacket *cOpenChannelReq::BuildRequest()
{
    GwSendPacket *p = Packet(GW_CMDGROUP_CHANNEL, GW_SUBCMD_OPEN_CHANNEL, m_pPayload, m_dwPayloadSize, true);
    m_pPayload = nullptr; /* the packet frees it */
    return p;
}

cCloseChannelReq::cCloseChannelReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, RTS_UI32 dwChannel)
    : cRequest(GWREQ_CLOSE_CHANNEL, hGateway, pCaller), m_dwChannel(dwChannel)
{
}

/* A packet over newly allocated data that it owns; the data is released again when no packet can
   be had. */
static GwSendPacket *OwningPacket(cRequest &req, RTS_UI16 wSub, RTS_UI8 *pData, RTS_UI32 dwSize)
{
    GwSendPacket *p = GwSendPacket::Create(req.m_async.ulRequestId, GW_CMDGROUP_CHANNEL, wSub, pData, dwSize, true);
    if (p == nullptr) {
        GwFree(pData);
        throw cMemoryException();
    }
    return p;
}

GwSendPacket *cCloseChannelReq::BuildRequest()
{
    auto *pData = static_cast<RTS_UI8 *>(GwAlloc(4));
    if (pData == nullptr)
        throw cMemoryException();
    LePut32(pData, m_dwChannel);
    return OwningPacket(*this, GW_SUBCMD_CLOSE_CHANNEL, pData, 4);
}

cSendReq::cSendReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, RTS_UI32 dwChannel, const RTS_UI8 *pData, RTS_UI32 dwSize)
    : cRequest(GWREQ_SEND, hGateway, pCaller), m_pRequest(pData), m_dwRequestSize(dwSize), m_dwChannel(dwChannel)
{
    if ((dwSize > 0 && pData == nullptr) || dwSize > GW_MAX_REQUEST_DATA_SIZE - 8u)
        throw cParameterException();
}

cSendReq::~cSendReq() { GwFree(m_pReply); }

GwSendPacket *cSendReq::BuildRequest()
{
    auto *pData = static_cast<RTS_UI8 *>(GwAlloc(m_dwRequestSize + 8u));
    if (pData == nullptr)
        throw cMemoryException();
    LePut32(pData, m_dwChannel);
    LePut32(pData + 4, m_dwRequestSize);
    if (m_dwRequestSize > 0)
        memcpy(pData + 8, m_pRequest, m_dwRequestSize);
    return OwningPacket(*this, GW_SUBCMD_SEND, pData, m_dwRequestSize + 8u);
}
