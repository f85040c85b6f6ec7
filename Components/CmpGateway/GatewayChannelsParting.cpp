// Channels to other nodes that never carried a reply, kept for one identification before they close;
// the places for that, shared by the tools' addresses, and the channels waiting for one.
#include "GatewayChannels.h"
#include "GiveWay.h"
#include "SysTime.h"
#include "wire/ServiceHeader.h"

/* A node fences off a sender whose channel closed before any reply. Every tool of the gateway
   reaches other nodes from this device's one address, so such a close would keep all of them out:
   before it goes, the channel asks the node what every node answers without a session, and closes
   at the reply, at a channel error, or after GW_PARTING_TIMEOUT_MS. The tool whose close it was is
   kept from that node by the gateway's own rule meanwhile.
   The places are shared like every table of the tools (GiveWay.h): a place is kept for a tenure and
   its identification holds it until the answer or GW_PARTING_TIMEOUT_MS; past both, when all are
   taken, the channel of an address holding fewer places takes the place held longest of an address
   holding the most, which waits again, still open. A channel without a place waits its turn, open,
   in the order it came, and counts to its tool, whose further opens to other nodes its bound then
   refuses; so one close never fences off every tool. */

namespace {

enum PartingState : RTS_UI32 { PARTING_FREE, PARTING_WAITING, PARTING_SENDING, PARTING_AWAITING, PARTING_CLOSING };

struct Parting {
    RTS_UI32 ulState;
    RTS_UI32 bEnded;   /* a reply or a channel error came: the next poll closes it */
    RTS_UI32 bAsked;   /* its identification went out, or a send of its tool awaits a reply */
    RTS_UI32 ulSince;  /* when it got its place */
    RTS_UI16 usChannelId;
    RTS_UI64 ullShareKey;
    RTS_UI64 ullClientId;
    RTS_UI64 ullOrder; /* when it came, or got its place: larger is more recent */
    RTS_UI64 ullPlacedAt; /* ms (GwNowMs) when it got its place */
};
Parting s_aParting[GW_PARTING_ENTRIES];
RTS_UI64 s_ullOrder = 0;
RTS_UI32 s_ulFullLoggedAt = 0;
bool s_bFullLogged = false;
RTS_UI32 s_ulFullLeftOut = 0;

bool Placed(const Parting &p) { return p.ulState == PARTING_SENDING || p.ulState == PARTING_AWAITING || p.ulState == PARTING_CLOSING; }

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

/* Of the entries placed, the one that gives way to a newcomer of ullShareKey, or null: the one held
   longest past its tenure and its identification's answer or time-out, of an address holding the
   most. Of the entries waiting (which hold no place), the oldest of an address holding the most. */
Parting *GiveWay(bool bPlaced, RTS_UI64 ullShareKey)
{
    const GiveWayChoice choice =
        bPlaced ? GiveWayPick(GW_PARTING_ENTRIES, ullShareKey, GwNowMs(), g_gw.ulTenureMs,
                              [&](size_t k) {
                                  const Parting &p = s_aParting[k];
                                  const bool bIn = p.ulState == PARTING_SENDING || p.ulState == PARTING_AWAITING;
                                  return GiveWayEntry{bIn, p.ullShareKey, p.ullPlacedAt, p.bEnded ? 0 : p.ullPlacedAt + GW_PARTING_TIMEOUT_MS};
                              })
                : GiveWayPick(GW_PARTING_ENTRIES, ullShareKey, ~0ull, 0, [&](size_t k) {
                      const Parting &p = s_aParting[k];
                      return GiveWayEntry{p.ulState == PARTING_WAITING, p.ullShareKey, p.ullOrder, 0};
                  });
    return choice.verdict == GiveWayVerdict::Take ? &s_aParting[choice.index] : nullptr;
}

RTS_UI32 Count(bool bPlaced)
{
    RTS_UI32 n = 0;
    for (const Parting &p : s_aParting)
        n += (bPlaced ? Placed(p) : p.ulState == PARTING_WAITING) ? 1u : 0u;
    return n;
}

Parting *FreeEntry()
{
    for (Parting &p : s_aParting)
        if (p.ulState == PARTING_FREE)
            return &p;
    return nullptr;
}

void LogFull(RTS_UI32 now, RTS_UI64 ullShareKey)
{
    if ((s_bFullLogged && now - s_ulFullLoggedAt < GW_SHARE_LOG_INTERVAL_MS) || !GWShareLogLine()) {
        s_ulFullLeftOut++;
        return;
    }
    char szPeer[16];
    GwPeerAddressText(static_cast<RTS_UI32>(ullShareKey), szPeer);
    GW_LOG(LOG_WARNING, ERR_NOBUFFER,
           "Gateway/channel manager: <address>%s</address> holds the most of all <waiting>%u</waiting> channels waiting to close after an "
           "identification (<leftout>%u</leftout> like lines left out): one of them is closed at once",
           szPeer, static_cast<unsigned>(GW_MAX_PARTING_WAITS), static_cast<unsigned>(s_ulFullLeftOut));
    s_bFullLogged = true;
    s_ulFullLoggedAt = now;
    s_ulFullLeftOut = 0;
}

/* Gives the entry a place; true when its identification is to go out (after the lock). */
bool Place(Parting &p, RTS_UI32 now)
{
    p.ulSince = now;
    p.ullOrder = ++s_ullOrder;
    p.ullPlacedAt = GwNowMs();
    if (p.bAsked) {
        p.ulState = PARTING_AWAITING;
        return false;
    }
    p.ulState = PARTING_SENDING;
    p.bAsked = 1;
    return true;
}

/* Without the data lock: the identification of an entry just placed. */
void Ask(RTS_UI16 usChannelId)
{
    const RTS_RESULT r = NetClientSend(usChannelId, IdentificationRequest());
    GwLockData();
    Parting *p = ByChannel(usChannelId);
    if (p != nullptr && p->ulState == PARTING_SENDING) {
        p->ulState = PARTING_AWAITING;
        if (r != ERR_OK)
            p->bEnded = 1; /* nothing will answer: the next poll closes it */
    }
    GwUnlockData();
}

} // namespace

bool GwPartChannel(RTS_UI16 usChannelId, bool bReplyUnderWay, RTS_UI64 ullShareKey, RTS_UI64 ullClientId)
{
    if (__atomic_load_n(&g_gw.bAccepting, __ATOMIC_ACQUIRE) == 0)
        return false; /* shutting down: closed at once */
    GwLockData();
    const RTS_UI32 now = SysTimeGetMs();
    const Parting fresh{PARTING_WAITING, 0, bReplyUnderWay ? 1u : 0u, now, usChannelId, ullShareKey, ullClientId, ++s_ullOrder, 0};
    bool bAsk = false;
    if (Count(true) < GW_MAX_PARTING_CHANNELS && Count(false) == 0) {
        /* a free place, and nobody waits for it */
        Parting *p = FreeEntry();
        *p = fresh;
        bAsk = Place(*p, now);
    } else if (Parting *pVictim = Count(true) < GW_MAX_PARTING_CHANNELS ? nullptr : GiveWay(true, ullShareKey);
               pVictim != nullptr && Count(false) < GW_MAX_PARTING_WAITS) {
        /* the place held longest past its tenure of an address holding more places: that one waits
           again, still open */
        pVictim->ulState = PARTING_WAITING;
        GwLogGiveWay(pVictim->ullShareKey, "a place of a channel closing after an identification");
        Parting *p = FreeEntry();
        *p = fresh;
        bAsk = Place(*p, now);
    } else if (Count(false) < GW_MAX_PARTING_WAITS) {
        *FreeEntry() = fresh;
    } else if (Parting *pWaiting = GiveWay(false, ullShareKey); pWaiting != nullptr) {
        /* the last resort: the address holding the most waiting channels loses its oldest */
        LogFull(now, pWaiting->ullShareKey);
        const RTS_UI16 usVictim = pWaiting->usChannelId;
        *pWaiting = fresh;
        GwUnlockData();
        GwCloseRouterChannel(usVictim);
        return true;
    } else {
        LogFull(now, ullShareKey);
        GwUnlockData();
        return false;
    }
    GwUnlockData();
    if (bAsk)
        Ask(usChannelId);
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

bool GwPartingHolds(RTS_UI16 usChannelId) { return ByChannel(usChannelId) != nullptr; }

RTS_UI32 GwPartingWaitsOf(RTS_UI64 ullClientId)
{
    RTS_UI32 n = 0;
    for (const Parting &p : s_aParting)
        n += p.ulState == PARTING_WAITING && p.ullClientId == ullClientId ? 1u : 0u;
    return n;
}

void GwPartingPoll()
{
    /* closes: placed ones whose time came, and waiting ones that had their answer */
    for (;;) {
        GwLockData();
        const RTS_UI32 now = SysTimeGetMs();
        Parting *p = nullptr;
        for (Parting &e : s_aParting)
            if (p == nullptr && ((e.ulState == PARTING_AWAITING && (e.bEnded || now - e.ulSince >= GW_PARTING_TIMEOUT_MS)) ||
                                 (e.ulState == PARTING_WAITING && e.bEnded)))
                p = &e;
        if (p == nullptr) {
            GwUnlockData();
            break;
        }
        p->ulState = PARTING_CLOSING;
        const RTS_UI16 usChannelId = p->usChannelId;
        GwUnlockData();
        GwCloseRouterChannel(usChannelId);
        GwLockData();
        *p = Parting{};
        GwUnlockData();
    }
    /* free places: to the waiting channels in the order they came */
    for (;;) {
        GwLockData();
        Parting *p = nullptr;
        if (Count(true) < GW_MAX_PARTING_CHANNELS) {
            for (Parting &e : s_aParting)
                if (e.ulState == PARTING_WAITING && (p == nullptr || e.ullOrder < p->ullOrder))
                    p = &e;
        }
        if (p == nullptr) {
            GwUnlockData();
            return;
        }
        const bool bAsk = Place(*p, SysTimeGetMs());
        const RTS_UI16 usChannelId = p->usChannelId;
        GwUnlockData();
        if (bAsk)
            Ask(usChannelId);
    }
}

RTS_UI32 GwPartingTakeAll(RTS_UI16 (&ausIds)[GW_PARTING_ENTRIES])
{
    RTS_UI32 n = 0;
    for (Parting &p : s_aParting) {
        if (p.ulState != PARTING_FREE)
            ausIds[n++] = p.usChannelId;
        p = Parting{};
    }
    s_bFullLogged = false;
    s_ulFullLeftOut = 0;
    return n;
}
