// Channels to other nodes that never carried a reply, kept for one identification before they close.
#include "GatewayChannels.h"
#include "SysTime.h"
#include "wire/ServiceHeader.h"

/* A node fences off a sender whose channel closed before any reply. Every tool of the gateway
   reaches other nodes from this device's one address, so such a close would keep all of them out:
   before it goes, the channel asks the node what every node answers without a session, and closes
   at the reply, at a channel error, or after GW_PARTING_TIMEOUT_MS. The tool whose close it was is
   kept from that node by the gateway's own rule meanwhile. */

namespace {

enum PartingState : RTS_UI32 { PARTING_FREE, PARTING_SENDING, PARTING_AWAITING, PARTING_CLOSING };

struct Parting {
    RTS_UI32 ulState;
    RTS_UI32 bEnded; /* a reply or a channel error came: the next poll closes it */
    RTS_UI32 ulSince;
    RTS_UI16 usChannelId;
};
Parting s_aParting[GW_MAX_PARTING_CHANNELS];
RTS_UI32 s_ulFullLoggedAt = 0;
bool s_bFullLogged = false;

/* The device service's identification request: a service header of group 1, service 1, no session
   and no content. The channel layer reads it until it is acknowledged, so it never changes. */
DATA_SPAN IdentificationRequest()
{
    static RTS_UI8 *const pRequest = [] {
        static RTS_UI8 ab[SERVICE_HEADER_SIZE];
        const SERVICE_HEADER h = {SERVICE_HEADER_PROTOCOL_ID, SERVICE_HEADER_TAIL_SIZE, 1, 1, 0, 0, 0, 0};
        ServiceHeaderEncode(h, ab);
        return ab;
    }();
    return DATA_SPAN{pRequest, SERVICE_HEADER_SIZE};
}

Parting *ByChannel(RTS_UI16 usChannelId)
{
    for (Parting &p : s_aParting)
        if (p.ulState != PARTING_FREE && p.usChannelId == usChannelId)
            return &p;
    return nullptr;
}

void LogFull(RTS_UI32 now)
{
    if (s_bFullLogged && now - s_ulFullLoggedAt < GW_SHARE_LOG_INTERVAL_MS)
        return;
    s_bFullLogged = true;
    s_ulFullLoggedAt = now;
    GW_LOG(LOG_WARNING, ERR_NOBUFFER,
           "Gateway/channel manager: all <parting>%u</parting> channels closing after an identification are in use: "
           "a channel that never carried a reply is closed at once",
           static_cast<unsigned>(GW_MAX_PARTING_CHANNELS));
}

} // namespace

bool GwPartChannel(RTS_UI16 usChannelId, bool bReplyUnderWay)
{
    if (__atomic_load_n(&g_gw.bAccepting, __ATOMIC_ACQUIRE) == 0)
        return false; /* shutting down: closed at once */
    const DATA_SPAN request = IdentificationRequest();
    GwLockData();
    const RTS_UI32 now = SysTimeGetMs();
    Parting *p = nullptr;
    for (Parting &e : s_aParting)
        if (p == nullptr && e.ulState == PARTING_FREE)
            p = &e;
    if (p == nullptr) {
        LogFull(now);
        GwUnlockData();
        return false;
    }
    *p = Parting{bReplyUnderWay ? PARTING_AWAITING : PARTING_SENDING, 0, now, usChannelId};
    GwUnlockData();
    if (bReplyUnderWay)
        return true;
    const RTS_RESULT r = NetClientSend(usChannelId, request);
    GwLockData();
    p->ulState = PARTING_AWAITING;
    if (r != ERR_OK)
        p->bEnded = 1; /* nothing will answer: the next poll closes it */
    GwUnlockData();
    return true;
}

bool GwPartingEnded(RTS_UI16 usChannelId)
{
    Parting *p = ByChannel(usChannelId);
    if (p == nullptr)
        return false;
    p->bEnded = 1;
    return true;
}

void GwPartingPoll()
{
    for (;;) {
        GwLockData();
        const RTS_UI32 now = SysTimeGetMs();
        Parting *p = nullptr;
        for (Parting &e : s_aParting)
            if (p == nullptr && e.ulState == PARTING_AWAITING && (e.bEnded || now - e.ulSince >= GW_PARTING_TIMEOUT_MS))
                p = &e;
        if (p == nullptr) {
            GwUnlockData();
            return;
        }
        p->ulState = PARTING_CLOSING;
        const RTS_UI16 usChannelId = p->usChannelId;
        GwUnlockData();
        GwCloseRouterChannel(usChannelId);
        GwLockData();
        *p = Parting{};
        GwUnlockData();
    }
}

RTS_UI32 GwPartingTakeAll(RTS_UI16 (&ausIds)[GW_MAX_PARTING_CHANNELS])
{
    RTS_UI32 n = 0;
    for (Parting &p : s_aParting) {
        if (p.ulState != PARTING_FREE)
            ausIds[n++] = p.usChannelId;
        p = Parting{};
    }
    s_bFullLogged = false;
    return n;
}
