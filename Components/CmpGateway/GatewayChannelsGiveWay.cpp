// Channels of one node that the tools' addresses share: which channel gives way to a tool whose open
// the node refused, the address a client counts as, and the line naming the address that gave way.
#include "GatewayChannels.h"
#include "GiveWay.h"

namespace {

/* A request in flight or queued: its tool waits for an answer through the channel. */
bool InUse(const GwChannel *c)
{
    if (c->ullCurrent != GW_INVALID_ID)
        return true;
    bool bQueued = false;
    const GwVirtualChannel *v = c->pVChannels;
    if (v == nullptr)
        return false;
    do {
        const GwChannelRef *r = v->pRefs;
        if (r != nullptr) {
            do {
                bQueued = bQueued || r->nQueued > 0;
                r = r->pNext;
            } while (r != v->pRefs);
        }
        v = v->pNext;
    } while (v != c->pVChannels);
    return bQueued;
}

} // namespace

GwChannel *GwChannelGiveWayPick(GwChannel *const *apChannels, RTS_UI32 n, RTS_UI64 ullShareKey)
{
    const size_t i = GiveWayPick(n, ullShareKey, [&](size_t k) {
        const GwChannel *c = apChannels[k];
        return GiveWayEntry{true, c->ullShareKey, c->ullLastUse, InUse(c)};
    });
    return i == kGiveWayRefuse ? nullptr : apChannels[i];
}

RTS_UI64 GwChannelShareKey(RTS_UI64 ullClientId)
{
    const GW_CLIENT *pClient = GwFindClient(ullClientId);
    return pClient != nullptr ? pClient->ulPeerAddress : 0;
}

void GwLogGiveWay(RTS_UI64 ullShareKey, const char *pszWhat)
{
    GwLogGaveWay(GW_GAVE_WAY_CHANNEL, static_cast<RTS_UI32>(ullShareKey), "%s went to a tool of an address holding fewer", pszWhat);
}
