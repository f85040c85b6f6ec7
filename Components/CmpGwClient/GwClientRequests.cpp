// The request classes of the gateway client: what each request checks when it is made and the
// payload it writes into its packet when its turn comes on the connection.
#include "GwClientInternal.h"
#include "CMUtils.h"

#include <string.h>

// Turns the arguments of a gateway call into a request object and later into the packet that is
// sent. Constructors refuse bad arguments by throwing, so BuildRequest works on checked values.
// Resolve, adjust and open requests encode their payload at construction; close and send requests
// encode it when the packet is built. The last argument of Packet says who owns the data: with
// false it stays in the request, with true the packet frees it.
cConnectToGWReq::cConnectToGWReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller) : cRequest(GWREQ_CONNECT, hGateway, pCaller)
{
    /* its handshake packets carry its id; it never gets a packet of its own */
    m_bSent = 1;
}

// The request is marked as sent from its construction on, so a call here is an error and throws.
GwSendPacket *cConnectToGWReq::BuildRequest() { throw cException(); }

cResolveReq::cResolveReq(RTS_I32 type, RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, RTS_UI16 wSub)
    : cRequest(type, hGateway, pCaller), m_cb(cb), m_wSub(wSub)
{
    // Without a callback the nodes found would have nowhere to go, so the request is refused
    // before anything is encoded.
    if (!cb.Any())
        throw cParameterException();
}

// Serves the four resolve requests alike: their constructors have already filled m_payload and
// m_dwPayloadSize, and only the subcommand differs.
GwSendPacket *cResolveReq::BuildRequest()
{
    /* the payload stays in the request, which outlives its packet */
    return Packet(GW_CMDGROUP_NAMESERVICE, m_wSub, m_payload, m_dwPayloadSize, false);
}

cNSResolveAllReq::cNSResolveAllReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                                   RTS_UI32 dwTimeout)
    : cResolveReq(GWREQ_RESOLVE_ALL, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_ALL)
{
    GW_NS_RESOLVE_ALL_DATA d = {};
    d.ulTimeout = dwTimeout;
    // The encoder's return value is the length that BuildRequest later sends; bOld reaches it
    // negated.
    m_dwPayloadSize = GwEncodeResolveAll(d, !bOld, m_payload, sizeof(m_payload));
}

cNSResolveNameReq::cNSResolveNameReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                                     const RTS_WCHAR *pwszName, RTS_UI32 dwTimeout, RTS_UI8 byFlags)
    : cResolveReq(GWREQ_RESOLVE_NAME, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_NAME)
{
    const RTS_SIZE n = CMUtlwstrlen(pwszName);
    // A name of exactly GWCLIENT_MAX_NAME_CHARS units still passes, one more throws. The narrowing
    // of n to 32 bits below relies on this limit.
    if (pwszName == nullptr || n > GWCLIENT_MAX_NAME_CHARS)
        throw cParameterException();
    GW_NS_RESOLVE_NAME_HEADER h = {};
    h.byFlags = byFlags;
    h.ulTimeout = dwTimeout;
    m_dwPayloadSize = GwEncodeResolveName(h, !bOld, pwszName, static_cast<RTS_UI32>(n), m_payload, sizeof(m_payload));
}

cNSResolveBlkDrvAddrReq::cNSResolveBlkDrvAddrReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb,
                                                 bool bOld, RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits,
                                                 const RTS_UI8 *pAddress, RTS_UI32 dwTimeout)
    : cResolveReq(GWREQ_RESOLVE_BLKDRV_ADDR, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_BLKDRV_ADDRESS)
{
    // Zero bits is a valid request and may come with a null address. The upper limit also bounds
    // the copy into abyAddress.
    if (byBits > GW_MAX_BLKDRV_ADDRESS_BITS || (byBits > 0 && pAddress == nullptr))
        throw cParameterException();
    GW_NS_RESOLVE_BLKDRV_DATA d = {};
    d.byBlkDrvType = byType;
    d.byFlags = byFlags;
    d.byAddressBits = byBits;
    // Bits are rounded up to whole bytes: 8 bits copy (8 + 7) / 8 = 1 byte, 9 bits copy 16 / 8 =
    // 2. Bytes behind the address stay zero from the initialisation of d.
    if (byBits > 0)
        memcpy(d.abyAddress, pAddress, (byBits + 7u) / 8u);
    d.ulTimeout = dwTimeout;
    m_dwPayloadSize = GwEncodeResolveBlkDrv(d, !bOld, m_payload, sizeof(m_payload));
}

cNSResolveAddrReq::cNSResolveAddrReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                                     RTS_UI8 nWords, const RTS_UI16 *pAddress, RTS_UI32 dwTimeout)
    : cResolveReq(GWREQ_RESOLVE_ADDR, hGateway, pCaller, cb, GW_SUBCMD_RESOLVE_ADDRESS)
{
    // The word limit keeps the copy loop inside ausAddress; no words at all is allowed, even with
    // a null pointer.
    if (nWords > GW_MAX_ADDRESS_WORDS || (nWords > 0 && pAddress == nullptr))
        throw cParameterException();
    GW_NS_RESOLVE_ADDRESS_DATA d = {};
    d.ulAddressWords = nWords;
    for (RTS_UI32 i = 0; i < nWords; i++)
        d.ausAddress[i] = pAddress[i];
    d.ulTimeout = dwTimeout;
    m_dwPayloadSize = GwEncodeResolveAddress(d, !bOld, m_payload, sizeof(m_payload));
}

// Passes no caller record. The reply handler destroys this request on the final reply instead of
// completing it.
cNSAdjustResolveTimeoutReq::cNSAdjustResolveTimeoutReq(RTS_HANDLE hGateway, RTS_UI32 ulResolveId, RTS_UI32 dwTimeout)
    : cRequest(GWREQ_ADJUST_TIMEOUT, hGateway, nullptr)
{
    GwEncodeAdjustTimeout(GW_NS_ADJUST_TIMEOUT_DATA{ulResolveId, dwTimeout}, m_payload, sizeof(m_payload));
}

// The payload has a fixed size, so sizeof serves as its length. It stays in the request, which
// must therefore outlive the packet.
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
    // Allocated after the checks and as the last step that throws here: a constructor that throws
    // does not get its own destructor run, so a later throw would leak the buffer.
    m_pPayload = static_cast<RTS_UI8 *>(GwAlloc(GW_OPEN_CHANNEL_DATA_SIZE));
    if (m_pPayload == nullptr)
        throw cMemoryException();
    GW_OPEN_CHANNEL_DATA d = {};
    d.usAddressType = static_cast<RTS_UI16>(addr.nType);
    // Keeps the low 16 bits and reads them as signed: -2 becomes 0xFFFE and is -2 again, while
    // 0x12345 is cut to 0x2345.
    d.sRelativeOffset = static_cast<RTS_I16>(static_cast<RTS_UI32>(addr.nOffset) & 0xFFFFu);
    d.usAddressWords = static_cast<RTS_UI16>(addr.nCount);
    for (RTS_UI32 i = 0; i < addr.nCount; i++)
        d.ausAddress[i] = addr.pAddress[i];
    d.ulBufferSize = params.dwCommBufferSize;
    // The terminator is not copied; units behind the name are zero because d starts zeroed.
    for (RTS_SIZE i = 0; i < nName; i++)
        d.awszName[i] = params.wszChannelName[i];
    GwEncodeOpenChannel(d, m_pPayload, GW_OPEN_CHANNEL_DATA_SIZE);
}

// Matters for a request that is destroyed before its packet was built; after BuildRequest the
// pointer is null.
cOpenChannelReq::~cOpenChannelReq() { GwFree(m_pPayload); }

GwSendPacket *cOpenChannelReq::BuildRequest()
{
    // Works once per request, since the payload is given away and a second call would pass a null
    // pointer. The pointer is cleared only after Packet has returned, so it is still set if Packet
    // throws.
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

// The request keeps just the channel handle, and each call allocates and encodes a fresh payload,
// so nothing is left for a destructor to free.
GwSendPacket *cCloseChannelReq::BuildRequest()
{
    auto *pData = static_cast<RTS_UI8 *>(GwAlloc(GW_CLOSE_CHANNEL_DATA_SIZE));
    if (pData == nullptr)
        throw cMemoryException();
    GwEncodeCloseChannel(GW_CLOSE_CHANNEL_DATA{m_dwChannel}, pData, GW_CLOSE_CHANNEL_DATA_SIZE);
    return OwningPacket(*this, GW_SUBCMD_CLOSE_CHANNEL, pData, GW_CLOSE_CHANNEL_DATA_SIZE);
}

cSendReq::cSendReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, RTS_UI32 dwChannel, const RTS_UI8 *pData, RTS_UI32 dwSize)
    : cRequest(GWREQ_SEND, hGateway, pCaller), m_pRequest(pData), m_dwRequestSize(dwSize), m_dwChannel(dwChannel)
{
    // An empty send may have a null pointer. A size of exactly GW_MAX_REQUEST_DATA_SIZE - 8 is
    // accepted, one byte more throws.
    if ((dwSize > 0 && pData == nullptr) || dwSize > GW_MAX_REQUEST_DATA_SIZE - 8u)
        throw cParameterException();
}

// Frees the reply buffer that GwHandleReplyChecked took over from the packet.
cSendReq::~cSendReq() { GwFree(m_pReply); }

GwSendPacket *cSendReq::BuildRequest()
{
    // Header and data share one buffer owned by the packet. The constructor stored only the
    // pointer to the caller's data, so that data must stay valid until it is encoded here.
    const RTS_UI32 n = m_dwRequestSize + GW_SEND_DATA_HEADER_SIZE;
    auto *pData = static_cast<RTS_UI8 *>(GwAlloc(n));
    if (pData == nullptr)
        throw cMemoryException();
    GwEncodeSend(m_dwChannel, m_pRequest, m_dwRequestSize, pData, n);
    return OwningPacket(*this, GW_SUBCMD_SEND, pData, n);
}
