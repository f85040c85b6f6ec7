// Channels of one node that the tools' addresses share: which channel gives way to a tool whose open
// the node refused, the address a client counts as, and the line naming the address that gave way.
#include "GatewayChannels.h"
#include "SysTime.h"

RTS_UI64 GwNowMs()
{
    RTS_UI64 ullUs = 0;
    if (SysTimeGetUs(&ullUs) != ERR_OK)
        return SysTimeGetMs();
    return ullUs / 1000u;
}

GiveWayChoice GwChannelGiveWayPick(GwChannel *const *apChannels, RTS_UI32 n, RTS_UI64 ullShareKey, RTS_UI64 ullNow)
{
    const RTS_UI64 ullTenure = g_gw.ulTenureMs;
    return GiveWayPick(n, ullShareKey, ullNow, ullTenure, [&](size_t k) {
        const GwChannel *c = apChannels[k];
        /* only an answer asked for within the tenure holds the channel past it */
        const bool bOwed = c->ullCurrent != GW_INVALID_ID && c->ullAskedAt < c->ullGivenAt + ullTenure;
        return GiveWayEntry{true, c->ullShareKey, c->ullGivenAt, bOwed ? c->ullAskedAt + GW_ANSWER_HOLD_MS : 0};
    });
}

RTS_UI64 GwChannelShareKey(RTS_UI64 ullClientId)
{
    const GW_CLIENT *pClient = GwFindClient(ullClientId);
    return pClient != nullptr ? pClient->ulPeerAddress : 0;
}

void GwLogGiveWay(RTS_UI64 ullShareKey, const char *pszWhat)
{
    GwLogGaveWay(GW_GAVE_WAY_CHANNEL, static_cast<RTS_UI32>(ullShareKey), "%s, held longest past its tenure, went to a tool of an address holding fewer", pszWhat);
}
