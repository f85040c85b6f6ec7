// The gateway's table of peer-address records: a fixed array searched by address, the record used
// longest ago taken over for a new address when the array is full.
#include "GatewayPeers.h"

#include <string.h>

namespace {

GW_PEER s_peers[GW_PEER_RECORDS];
RTS_UI32 s_nPeers = 0;

} // namespace

GW_PEER *GwPeerOf(RTS_UI32 ulAddress, RTS_UI32 ulNow)
{
    GW_PEER *pOldest = nullptr;
    for (RTS_UI32 i = 0; i < s_nPeers; i++) {
        GW_PEER *p = &s_peers[i];
        if (p->ulAddress == ulAddress) {
            p->ulLastUse = ulNow;
            return p;
        }
        if (pOldest == nullptr || ulNow - p->ulLastUse > ulNow - pOldest->ulLastUse)
            pOldest = p;
    }
    GW_PEER *p = s_nPeers < GW_PEER_RECORDS ? &s_peers[s_nPeers++] : pOldest;
    memset(p, 0, sizeof(*p));
    p->ulAddress = ulAddress;
    p->ulLastUse = ulNow;
    return p;
}

void GwPeersReset()
{
    memset(s_peers, 0, sizeof(s_peers));
    s_nPeers = 0;
}
