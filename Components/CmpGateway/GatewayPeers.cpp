// The gateway's table of peer-address records (a fixed array searched by address) and the window of
// the error-line limit all addresses share, with the addresses whose lines it left out.
#include "GatewayPeers.h"
#include "GatewayInternal.h"

#include <string.h>

namespace {

GW_PEER s_peers[GW_PEER_RECORDS];
RTS_UI32 s_nPeers = 0;

/* The shared limit: lines logged in the current interval, and those left out with their addresses. */
struct Shared {
    bool bOpen;             /* an interval runs */
    RTS_UI32 ulStart;
    RTS_UI32 nLogged;
    RTS_UI32 nLeftOut;
    RTS_UI32 nAddresses;
    bool bMore;
    RTS_UI32 aulAddresses[GW_LOG_LEFT_OUT_ADDRESSES];
};
Shared s_shared;

GW_PEER *Find(RTS_UI32 ulAddress)
{
    for (RTS_UI32 i = 0; i < s_nPeers; i++)
        if (s_peers[i].ulAddress == ulAddress)
            return &s_peers[i];
    return nullptr;
}

/* A record holds nothing the log still needs: no line within the interval, nothing left out. */
bool Quiet(const GW_PEER &p, RTS_UI32 ulNow)
{
    return p.ulErrorLogsLeftOut == 0 && (!p.bErrorLogged || ulNow - p.ulErrorLogTime >= GW_CLIENT_LOG_INTERVAL_MS);
}

/* A free record, else the quiet one used longest ago, else none. */
GW_PEER *Make(RTS_UI32 ulAddress, RTS_UI32 ulNow)
{
    GW_PEER *p = nullptr;
    if (s_nPeers < GW_PEER_RECORDS) {
        p = &s_peers[s_nPeers++];
    } else {
        for (GW_PEER &q : s_peers)
            if (Quiet(q, ulNow) && (p == nullptr || ulNow - q.ulLastUse > ulNow - p->ulLastUse))
                p = &q;
        if (p == nullptr)
            return nullptr;
    }
    memset(p, 0, sizeof(*p));
    p->ulAddress = ulAddress;
    p->ulLastUse = ulNow;
    return p;
}

void NoteLeftOut(RTS_UI32 ulAddress)
{
    s_shared.nLeftOut++;
    for (RTS_UI32 i = 0; i < s_shared.nAddresses; i++)
        if (s_shared.aulAddresses[i] == ulAddress)
            return;
    if (s_shared.nAddresses < GW_LOG_LEFT_OUT_ADDRESSES)
        s_shared.aulAddresses[s_shared.nAddresses++] = ulAddress;
    else
        s_shared.bMore = true;
}

} // namespace

GW_PEER_LINE GwPeerLine(RTS_UI32 ulAddress, RTS_UI32 ulNow)
{
    GW_PEER *p = Find(ulAddress);
    if (p != nullptr) {
        p->ulLastUse = ulNow;
        if (p->bErrorLogged && ulNow - p->ulErrorLogTime < GW_CLIENT_LOG_INTERVAL_MS) {
            p->ulErrorLogsLeftOut++;
            return {0, 0};
        }
    }
    if (!s_shared.bOpen || ulNow - s_shared.ulStart >= GW_CLIENT_LOG_INTERVAL_MS) {
        /* a new interval; what the last one left out stays to be summed */
        s_shared.bOpen = true;
        s_shared.ulStart = ulNow;
        s_shared.nLogged = 0;
    }
    if (s_shared.nLogged >= GW_LOG_SHARED_LINES) {
        NoteLeftOut(ulAddress);
        return {0, 0};
    }
    s_shared.nLogged++;
    if (p == nullptr)
        p = Make(ulAddress, ulNow);
    if (p == nullptr)
        return {1, 0};
    const GW_PEER_LINE line = {1, p->ulErrorLogsLeftOut};
    p->ulErrorLogTime = ulNow;
    p->bErrorLogged = 1;
    p->ulErrorLogsLeftOut = 0;
    return line;
}

bool GwPeersLeftOut(RTS_UI32 ulNow, RTS_UI32 *pnLines, RTS_UI32 *pnAddresses, bool *pbMore)
{
    if (s_shared.nLeftOut == 0 || ulNow - s_shared.ulStart < GW_CLIENT_LOG_INTERVAL_MS)
        return false;
    *pnLines = s_shared.nLeftOut;
    *pnAddresses = s_shared.nAddresses;
    *pbMore = s_shared.bMore;
    s_shared.nLeftOut = 0;
    s_shared.nAddresses = 0;
    s_shared.bMore = false;
    return true;
}

bool GwPeersLeftOutDue(RTS_UI32 ulNow) { return s_shared.nLeftOut != 0 && ulNow - s_shared.ulStart >= GW_CLIENT_LOG_INTERVAL_MS; }

void GwPeersReset()
{
    memset(s_peers, 0, sizeof(s_peers));
    s_nPeers = 0;
    memset(&s_shared, 0, sizeof(s_shared));
}
