// What the clients of one peer address may take together (own node's channels), the gateway's
// share of the name service's table, the per-client rule against opening
// again after a channel closed before any reply, and the rate-limited lines of their refusals.
#include "GatewayInternal.h"
#include "CmpNameServiceClient.h"
#include "SysTime.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

struct Quarantine {
    RTS_UI64 ullClientId; /* 0: free */
    RTS_UI32 ulSince;
    RTS_UI32 ulAddressType;
    RTS_I32 lOffset;
    RTS_UI32 nWords;
    RTS_UI16 ausWords[16];
};
Quarantine s_aQuarantine[GW_MAX_NODE_QUARANTINES];

struct RefusalLog {
    RTS_UI32 ulLoggedAt;
    RTS_UI32 ulLeftOut;
    bool bLogged;
};
RefusalLog s_aRefusalLog[GW_REFUSED_KINDS];

bool SameNode(const Quarantine &q, RTS_UI32 ulAddressType, RTS_I32 lOffset, RTS_UI32 nWords, const RTS_UI16 *pWords)
{
    return q.ulAddressType == ulAddressType && q.lOffset == lOffset && q.nWords == nWords &&
           (nWords == 0 || memcmp(q.ausWords, pWords, 2u * nWords) == 0);
}

bool Expired(const Quarantine &q, RTS_UI32 now) { return q.ullClientId == 0 || now - q.ulSince >= GW_CHANNEL_QUARANTINE_MS; }

/* The one budget of give-way and refusal lines: when the last GW_SHARE_LOG_LINES were logged. */
struct LineBudget {
    std::mutex lock;
    RTS_UI32 aulAt[GW_SHARE_LOG_LINES];
    RTS_UI32 nLogged; /* up to GW_SHARE_LOG_LINES */
    RTS_UI32 iOldest;
};
LineBudget s_budget;

} // namespace

static_assert(NS_MAX_PENDING_REQUESTS > GW_NS_TABLE_RESERVE, "the gateway keeps a share of the name service's table");

RTS_UI32 GwNsRequestsOfGateway() { return NS_MAX_PENDING_REQUESTS - GW_NS_TABLE_RESERVE; }

void GwPeerAddressText(RTS_UI32 ulPeerAddress, char (&text)[16])
{
    if (ulPeerAddress == 0) {
        snprintf(text, sizeof(text), "local");
        return;
    }
    if (GW_IS_LOCAL_SLOT_ADDRESS(ulPeerAddress)) {
        snprintf(text, sizeof(text), "local slot %u", static_cast<unsigned>(GW_LOCAL_SLOT_OF(ulPeerAddress)));
        return;
    }
    RTS_UI8 b[4];
    memcpy(b, &ulPeerAddress, 4);
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

namespace {

void LogShare(GwShareRefusal kind, const char *pszWhat, RTS_UI32 ulPeerAddress, const char *pszFormat, va_list args)
{
    RefusalLog &l = s_aRefusalLog[kind];
    const RTS_UI32 now = SysTimeGetMs();
    if ((l.bLogged && now - l.ulLoggedAt < GW_SHARE_LOG_INTERVAL_MS) || !GWShareLogLine()) {
        l.ulLeftOut++;
        return;
    }
    char szText[200];
    vsnprintf(szText, sizeof(szText), pszFormat, args);
    char szPeer[16];
    GwPeerAddressText(ulPeerAddress, szPeer);
    /* the address and the count first: the logger keeps only the start of a long line */
    if (l.ulLeftOut == 0)
        GW_LOG(LOG_WARNING, ERR_NOBUFFER, "%s <address>%s</address>: %s", pszWhat, szPeer, szText);
    else
        GW_LOG(LOG_WARNING, ERR_NOBUFFER, "%s <address>%s</address> (<leftout>%u</leftout> like lines left out): %s", pszWhat, szPeer,
               static_cast<unsigned>(l.ulLeftOut), szText);
    l.bLogged = true;
    l.ulLoggedAt = now;
    l.ulLeftOut = 0;
}

} // namespace

extern "C" RTS_I32 GWShareLogLine(void)
{
    const RTS_UI32 now = SysTimeGetMs();
    std::lock_guard<std::mutex> guard(s_budget.lock);
    /* at most GW_SHARE_LOG_LINES in any window: a line goes when the one that many lines back is
       older than the window */
    if (s_budget.nLogged == GW_SHARE_LOG_LINES) {
        if (now - s_budget.aulAt[s_budget.iOldest] < GW_SHARE_LOG_WINDOW_MS)
            return 0;
        s_budget.aulAt[s_budget.iOldest] = now;
        s_budget.iOldest = (s_budget.iOldest + 1) % GW_SHARE_LOG_LINES;
        return 1;
    }
    s_budget.aulAt[(s_budget.iOldest + s_budget.nLogged) % GW_SHARE_LOG_LINES] = now;
    s_budget.nLogged++;
    return 1;
}

void GwLogShareRefusal(GwShareRefusal kind, RTS_UI32 ulPeerAddress, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogShare(kind, "Refused", ulPeerAddress, pszFormat, args);
    va_end(args);
}

void GwLogGaveWay(GwShareRefusal kind, RTS_UI32 ulPeerAddress, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogShare(kind, "Gave way", ulPeerAddress, pszFormat, args);
    va_end(args);
}

void GwQuarantineNote(RTS_UI64 ullClientId, RTS_UI32 ulAddressType, RTS_I32 lOffset, RTS_UI32 nWords, const RTS_UI16 *pWords)
{
    if (nWords > 16)
        return;
    const RTS_UI32 now = SysTimeGetMs();
    /* the same node again, else a free or ended place, else the client's own oldest, else the oldest */
    Quarantine *pFree = nullptr, *pOwnOldest = nullptr, *pOldest = nullptr;
    for (Quarantine &q : s_aQuarantine) {
        if (!Expired(q, now) && q.ullClientId == ullClientId && SameNode(q, ulAddressType, lOffset, nWords, pWords)) {
            q.ulSince = now;
            return;
        }
        if (Expired(q, now)) {
            pFree = pFree != nullptr ? pFree : &q;
            continue;
        }
        if (q.ullClientId == ullClientId && (pOwnOldest == nullptr || now - q.ulSince > now - pOwnOldest->ulSince))
            pOwnOldest = &q;
        if (pOldest == nullptr || now - q.ulSince > now - pOldest->ulSince)
            pOldest = &q;
    }
    Quarantine *p = pFree != nullptr ? pFree : pOwnOldest != nullptr ? pOwnOldest : pOldest;
    *p = Quarantine{ullClientId, now, ulAddressType, lOffset, nWords, {}};
    if (nWords > 0)
        memcpy(p->ausWords, pWords, 2u * nWords);
}

bool GwQuarantined(RTS_UI64 ullClientId, RTS_UI32 ulAddressType, RTS_I32 lOffset, RTS_UI32 nWords, const RTS_UI16 *pWords)
{
    const RTS_UI32 now = SysTimeGetMs();
    for (Quarantine &q : s_aQuarantine) {
        if (Expired(q, now))
            q.ullClientId = 0;
        else if (q.ullClientId == ullClientId && SameNode(q, ulAddressType, lOffset, nWords, pWords))
            return true;
    }
    return false;
}

void GwQuarantineClientRemoved(RTS_UI64 ullClientId)
{
    for (Quarantine &q : s_aQuarantine)
        if (q.ullClientId == ullClientId)
            q.ullClientId = 0;
}

void GwQuarantineClear()
{
    memset(s_aQuarantine, 0, sizeof(s_aQuarantine));
    memset(s_aRefusalLog, 0, sizeof(s_aRefusalLog));
    std::lock_guard<std::mutex> guard(s_budget.lock);
    s_budget.nLogged = 0;
    s_budget.iOldest = 0;
}
