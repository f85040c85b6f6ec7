// The session table of the device service: session ids, the login check, creation and deletion of
// sessions with their information records and events, the request check of the layer-7 server,
// the time-out scan and the exported session queries.
#include "DevInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysTime.h"

#include <string.h>

namespace {

// Keeps the sessions as blocks of one memory pool, whose lock guards the table and nests, since
// functions that hold it call others that take it again. A session id is first drawn or checked by
// DevLoginCheck, then DevCreateSession fills a block and links it, and DevIsValidRequest refreshes
// its activity time on later requests. Deletion has two steps: TakeFirst unlinks a record under
// the lock, then Release logs the user out, frees the block and posts the event outside it.
// Records store the low 16 bits of the channel id, and pointers to them hold only as long as the
// lock is held.
bool IsLegacyId(RTS_UI32 id)
{
    return id == DEV_LEGACY_SESSION_0 || id == DEV_LEGACY_SESSION_17 || id == DEV_LEGACY_SESSION_2069 ||
           id == DEV_LEGACY_SESSION_43981;
}

// To be called with the lock held, so that the count still holds when the new session is added.
// The channel must already be cut to 16 bits like the stored one.
RTS_UI32 CountChannelSessions(RTS_UI32 ulChannel)
{
    RTS_UI32 n = 0;
    for (void *b = MemPoolGetFirstBlock(g_dev.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_dev.hPool, b, nullptr))
        if (static_cast<DEVICE_SESSION *>(b)->ulChannelId == ulChannel)
            n++;
    return n;
}

/* Deletes a record already taken out of the table: nothing else can reach it any more. */
void Release(DEVICE_SESSION *s, RTS_UI32 ulReason)
{
    // Called without the session lock, so the imports and event handlers used here may work with
    // the session table themselves.
    s->ulFlags &= ~DEV_SESSION_LOGGED_IN;
    if (g_dev.imp.pfLogout != nullptr && RtsHandleValid(s->hUser))
        g_dev.imp.pfLogout(s->hUser);
    // Everything needed later is copied before the block goes back to the pool, because from then
    // on it may be reused by a new session. Event handlers get the copy and no longer find the
    // session in the table.
    const EVTPARAM_DevSSessionDeleted p = {s->ulChannelId, s->ulSessionId, ulReason};
    RTS_HANDLE hInfo = s->hSessionInfo;
    MemPoolPutBlock(s);
    if (RtsHandleValid(g_dev.hEvtDeleted))
        EventPost2(g_dev.hEvtDeleted, 6, 1, const_cast<EVTPARAM_DevSSessionDeleted *>(&p));
    if (g_dev.imp.pfInfoRemove != nullptr && RtsHandleValid(hInfo))
        g_dev.imp.pfInfoRemove(hInfo);
}

/* Takes the first session matching pred out of the table, or null. */
template <typename Pred>
DEVICE_SESSION *TakeFirst(Pred pred)
{
    // Finding and unlinking happen in one hold of the lock, so of two threads that want the same
    // session exactly one gets it and it is released once. pred runs under the lock.
    DEVICE_SESSION *found = nullptr;
    DevLock();
    for (void *b = MemPoolGetFirstBlock(g_dev.hPool, nullptr); b != nullptr && found == nullptr;
         b = MemPoolGetNextBlock(g_dev.hPool, b, nullptr))
        if (pred(static_cast<DEVICE_SESSION *>(b)))
            found = static_cast<DEVICE_SESSION *>(b);
    if (found != nullptr)
        MemPoolRemoveUsedBlock(found);
    DevUnlock();
    return found;
}

} // namespace

// Calls may be nested, as DevFindSession locks again under callers that already hold the lock.
// Each DevLock needs its own DevUnlock on every way out.
void DevLock(void) { MemPoolLock(g_dev.hPool); }
void DevUnlock(void) { MemPoolUnlock(g_dev.hPool); }

DEVICE_SESSION *DevFindSession(RTS_UI32 ulSessionId, RTS_UI32 ulChannelId)
{
    if (!RtsHandleValid(g_dev.hPool))
        return nullptr;
    // Stored channel ids have 16 bits, so 0x10003 finds the sessions of channel 3.
    const RTS_UI32 ch = ulChannelId & 0xFFFFu;
    DEVICE_SESSION *found = nullptr;
    DevLock();
    for (void *b = MemPoolGetFirstBlock(g_dev.hPool, nullptr); b != nullptr && found == nullptr;
         b = MemPoolGetNextBlock(g_dev.hPool, b, nullptr)) {
        auto *s = static_cast<DEVICE_SESSION *>(b);
        if (s->ulSessionId == ulSessionId && s->ulChannelId == ch)
            found = s;
    }
    // The hold taken here ends before the pointer is returned. A caller that reads or changes the
    // record must hold the lock around both the search and the use.
    DevUnlock();
    return found;
}

// Searches all channels. The id alone is enough because DevNewSessionId passes over ids that are
// already in the table.
DEVICE_SESSION *DevFindSessionById(RTS_UI32 ulSessionId)
{
    if (!RtsHandleValid(g_dev.hPool))
        return nullptr;
    DEVICE_SESSION *found = nullptr;
    DevLock();
    for (void *b = MemPoolGetFirstBlock(g_dev.hPool, nullptr); b != nullptr && found == nullptr;
         b = MemPoolGetNextBlock(g_dev.hPool, b, nullptr))
        if (static_cast<DEVICE_SESSION *>(b)->ulSessionId == ulSessionId)
            found = static_cast<DEVICE_SESSION *>(b);
    DevUnlock();
    return found;
}

RTS_RESULT DevNewSessionId(RTS_UI32 *pulId)
{
    /* Session ids guard logins: they come from the server's random source or not at all, and a
       failing source refuses the session at once instead of retrying. */
    if (g_dev.imp.pfGenerateId == nullptr)
        return ERR_NOTINITIALIZED;
    for (int i = 0; i < DEV_SESSION_ID_DRAWS; i++) {
        RTS_UI32 id = 0;
        RTS_RESULT r = g_dev.imp.pfGenerateId(&id);
        if (r != ERR_OK)
            return r;
        // The fixed legacy ids, the id that marks a refusal and ids in use are drawn again. Each
        // such hit uses up one of the draws, and when they are spent the result is ERR_NO_OBJECT.
        if (IsLegacyId(id) || id == DEV_REFUSED_SESSION_ID || DevFindSessionById(id) != nullptr)
            continue;
        *pulId = id;
        return ERR_OK;
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT DevLoginCheck(RTS_UI32 ulChannelId, RTS_UI32 *pulSessionId)
{
    // A legacy id names a kind of client, not a session, so it is exchanged for a fresh one: 17
    // goes in, a random id comes out. If none can be drawn, the caller's value stays as it was.
    if (IsLegacyId(*pulSessionId))
        return DevNewSessionId(pulSessionId);
    // Another id must already have a session on this very channel; an id known from a different
    // channel fails.
    if (DevSrvIsSessionValid(ulChannelId, *pulSessionId) == 1)
        return ERR_OK;
    LogAdd(nullptr, CMPID_CmpDevice, LOG_DEBUG, 28, 4, "Session login check failed");
    return 28;
}

DEVICE_SESSION *DevCreateSession(const DEV_SESSION_TEMPLATE &t, RTS_UI32 ulFlags, RTS_UI32 ulAuthType,
                                 const RTS_UI32 *pulTimeout, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    auto fail = [&](RTS_RESULT e) -> DEVICE_SESSION * {
        if (pResult != nullptr)
            *pResult = e;
        return nullptr;
    };
    if (!RtsHandleValid(g_dev.hPool))
        return fail(ERR_NOTINITIALIZED);
    // The last field is the veto, 0 at first. A handler of the event refuses the session by
    // setting it, which is noticed before the user manager is asked or a block is taken.
    EVTPARAM_DevSBeforeCreateSession before = {t.ulClientType, t.pszClientName,    t.pszClientVendor, t.pszClientHost,
                                               t.pszClientVersion, t.pszToolVersion, 0};
    if (RtsHandleValid(g_dev.hEvtBeforeCreate))
        EventPost2(g_dev.hEvtBeforeCreate, 5, 1, &before);
    if (before.ulVeto != 0)
        r = ERR_NO_ACCESS_RIGHTS;
    /* The user manager chooses the authentication type; without one there is none. */
    if (r == ERR_OK && g_dev.imp.pfSelectAuthType != nullptr)
        r = g_dev.imp.pfSelectAuthType(ulFlags, &ulAuthType);
    else
        ulAuthType = 0;
    if (r != ERR_OK)
        return fail(r);
    RTS_I32 iMax = DEV_MAX_CHANNEL_SESSIONS_DEFAULT, iTimeoutSec = DEV_SESSION_TIMEOUT_DEFAULT_SEC;
    SettgGetIntValue("CmpDevice", "MaxNumChannelSessions", &iMax, DEV_MAX_CHANNEL_SESSIONS_DEFAULT, 0);
    const RTS_UI32 ch = t.ulChannelId & 0xFFFFu;
    DevLock();
    // Looked up again under the lock, as another thread may have created the same session
    // meanwhile. The existing record is then returned as a success, with its own flags, type and
    // time-out and not those of the template.
    DEVICE_SESSION *s = DevFindSession(t.ulSessionId, ch);
    if (s != nullptr) {
        DevUnlock();
        if (pResult != nullptr)
            *pResult = ERR_OK;
        return s;
    }
    // A limit of 0 or less allows no session at all; testing this first keeps a negative setting
    // from becoming a huge unsigned one. With a limit of 4, the fifth session on a channel is
    // refused.
    if (iMax <= 0 || CountChannelSessions(ch) >= static_cast<RTS_UI32>(iMax)) {
        DevUnlock();
        return fail(ERR_OUT_OF_LIMITS);
    }
    s = static_cast<DEVICE_SESSION *>(MemPoolGetBlock(g_dev.hPool, nullptr));
    // The pool grows only when no free block is left, and the block is then asked for once more.
    if (s == nullptr && MemPoolExtendDynamic(g_dev.hPool, "CmpDevice", static_cast<RTS_UI32>(iMax)) == ERR_OK)
        s = static_cast<DEVICE_SESSION *>(MemPoolGetBlock(g_dev.hPool, nullptr));
    if (s == nullptr) {
        DevUnlock();
        return fail(ERR_NOMEMORY);
    }
    // A reused block still holds the data of an earlier session. All fields up to the activity
    // time are set before the block is linked, so a search never meets a half-filled record.
    memset(s, 0, sizeof(*s));
    s->ulSessionId = t.ulSessionId;
    s->ulChannelId = ch;
    s->ulFlags = ulFlags;
    s->ulAuthType = ulAuthType;
    s->hUser = RTS_INVALID_HANDLE;
    s->hSessionInfo = RTS_INVALID_HANDLE;
    // A time-out from the client is taken in milliseconds, the setting is in seconds: 30 becomes
    // 30000.
    if (pulTimeout != nullptr) {
        s->ulTimeout = *pulTimeout;
    } else {
        SettgGetIntValue("CmpDevice", "SessionTimeoutSec", &iTimeoutSec, DEV_SESSION_TIMEOUT_DEFAULT_SEC, 0);
        s->ulTimeout = static_cast<RTS_UI32>(iTimeoutSec) * 1000u;
    }
    s->ulLastActivity = SysTimeGetMs();
    MemPoolAddUsedBlock(s);
    // Starts as a failure, so a missing information component makes the creation fail as well.
    RTS_RESULT rInfo = ERR_NOTINITIALIZED;
    // Gets the channel id as the caller gave it, not the 16 bits kept in the record.
    if (g_dev.imp.pfInfoAdd != nullptr)
        s->hSessionInfo = g_dev.imp.pfInfoAdd(t.ulClientType, t.ulSessionId, t.ulChannelId, nullptr, t.pszClientName,
                                              t.pszClientVendor, t.pszClientHost, t.pszClientVersion, t.pszToolVersion,
                                              &rInfo);
    if (rInfo != ERR_OK) {
        /* A session without its information record would be listed nowhere and its user never
           stored: it is taken out again instead of waiting for its time-out. */
        MemPoolRemoveUsedBlock(s);
        MemPoolPutBlock(s);
        DevUnlock();
        return fail(rInfo);
    }
    DevUnlock();
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return s;
}

void DevDeleteSession(DEVICE_SESSION *pSession, RTS_UI32 ulReason)
{
    // The pointer is compared with the table and not followed, so a session that another thread
    // has already removed is simply not found and nothing happens.
    DEVICE_SESSION *s = TakeFirst([pSession](DEVICE_SESSION *x) { return x == pSession; });
    if (s != nullptr)
        Release(s, ulReason);
}

void DevDeleteChannelSessions(RTS_UI32 ulChannelId, bool bAll, RTS_UI32 ulReason)
{
    if (!RtsHandleValid(g_dev.hPool))
        return;
    // Takes one session at a time and starts again from the front, because Release runs without
    // the lock and the table may change meanwhile. ulChannelId is compared uncut with the stored
    // value, so it must be within 16 bits; with bAll it is ignored.
    for (;;) {
        DEVICE_SESSION *s = TakeFirst([=](DEVICE_SESSION *x) { return bAll || x->ulChannelId == ulChannelId; });
        if (s == nullptr)
            return;
        Release(s, ulReason);
    }
}

void DevSessionScan(void)
{
    if (!RtsHandleValid(g_dev.hPool))
        return;
    const RTS_UI32 now = SysTimeGetMs();
    // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 50
    // it gives 66. Calls that come too early return without taking the lock.
    if (now - g_dev.ulLastScan < DEV_SESSION_CHECK_INTERVAL_MS)
        return;
    g_dev.ulLastScan = now;
    for (;;) {
        DEVICE_SESSION *s = TakeFirst([now](DEVICE_SESSION *x) {
            /* A session made or used by another thread after the clock was read above carries a
               later time: it is not idle at all, where the unsigned difference would call it idle
               for ages and delete it in the middle of its creation. */
            const RTS_I32 idle = static_cast<RTS_I32>(now - x->ulLastActivity);
            // A session is removed only when idle for longer than its time-out. With 30000 and now
            // = 100000, a last activity of 70000 is kept and 69999 is removed; a last activity of
            // 100005 gives -5 and is kept.
            if (idle <= 0 || static_cast<RTS_UI32>(idle) <= x->ulTimeout)
                return false;
            LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, DEV_SESSION_DELETE_TIMEOUT, 8,
                   "Session timeout (<curtime>%u</curtime>, <lasttime>%u</lasttime>)", (unsigned)now,
                   (unsigned)x->ulLastActivity);
            return true;
        });
        if (s == nullptr)
            return;
        Release(s, DEV_SESSION_DELETE_TIMEOUT);
    }
}

namespace {

/* One u32 field of the session with the id, read under the session lock; 0 when there is none. */
RTS_UI32 SessionField(RTS_UI32 ulSessionId, RTS_UI32 DEVICE_SESSION::*field, RTS_RESULT *pResult)
{
    // The member pointer lets the queries for type and flags share one locked lookup. As 0 is also
    // a possible field value, callers that must know whether the session exists have to pass
    // pResult.
    RTS_RESULT r = ERR_NOTINITIALIZED;
    RTS_UI32 v = 0;
    if (RtsHandleValid(g_dev.hPool)) {
        DevLock();
        DEVICE_SESSION *s = DevFindSessionById(ulSessionId);
        r = s != nullptr ? ERR_OK : ERR_NO_OBJECT;
        if (s != nullptr)
            v = s->*field;
        DevUnlock();
    }
    if (pResult != nullptr)
        *pResult = r;
    return v;
}

} // namespace

extern "C" {

RTS_UI32 DevSrvIsSessionValid(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId)
{
    return DevFindSession(ulSessionId, ulChannelId) != nullptr ? 1u : 0u;
}

RTS_HANDLE DevGetSessionUser(RTS_UI32 ulSessionId, RTS_RESULT *pResult)
{
    // The handle is copied under the lock. RTS_INVALID_HANDLE is also what a session without a
    // user gives, so only pResult tells that from a missing session.
    RTS_RESULT r = ERR_NOTINITIALIZED;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (RtsHandleValid(g_dev.hPool)) {
        DevLock();
        DEVICE_SESSION *s = DevFindSessionById(ulSessionId);
        r = s != nullptr ? ERR_OK : ERR_NO_OBJECT;
        if (s != nullptr)
            h = s->hUser;
        DevUnlock();
    }
    if (pResult != nullptr)
        *pResult = r;
    return h;
}

RTS_RESULT DevResetSessionUser(RTS_HANDLE hUser)
{
    if (!RtsHandleValid(g_dev.hPool))
        return ERR_NOTINITIALIZED;
    RTS_RESULT r = ERR_NO_OBJECT;
    DevLock();
    for (void *b = MemPoolGetFirstBlock(g_dev.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_dev.hPool, b, nullptr)) {
        auto *s = static_cast<DEVICE_SESSION *>(b);
        // Goes through the whole table, since one user may have several sessions. The sessions
        // stay and keep their logged-in flag; just the handle is taken away.
        if (s->hUser == hUser) {
            s->hUser = RTS_INVALID_HANDLE;
            r = ERR_OK;
        }
    }
    DevUnlock();
    return r;
}

RTS_UI32 DevGetSessionAuthType(RTS_UI32 ulSessionId, RTS_RESULT *pResult)
{
    return SessionField(ulSessionId, &DEVICE_SESSION::ulAuthType, pResult);
}

RTS_UI32 DevGetSessionFlags(RTS_UI32 ulSessionId, RTS_RESULT *pResult)
{
    return SessionField(ulSessionId, &DEVICE_SESSION::ulFlags, pResult);
}

RTS_RESULT DevIsValidRequest(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, DATA_SPAN *pReply)
{
    if (pHeader == nullptr)
        return ERR_PARAMETER;
    const RTS_UI32 service = pHeader->usServiceId;
    // Both halves of the group number must match, so that a service of another group with the same
    // service id does not get the exemption below.
    const bool bGroup1 = pHeader->usServiceGroup == 1 && pHeader->usServiceGroupHigh == 0;
    if (!RtsHandleValid(g_dev.hPool))
        return ERR_FAILED;
    // These services have to work before a login: they identify the device or lead to a session,
    // and check the session id themselves where they need one.
    if (bGroup1 && (service == 1 || service == 2 || service == 8 || service == 10)) {
        if (service == 1) {
            DevLock();
            DEVICE_SESSION *s = DevFindSession(pHeader->ulSessionId, ulChannelId);
            // Identification keeps only a logged-in session alive; a session still waiting for its
            // login is not prolonged by it.
            if (s != nullptr && (s->ulFlags & DEV_SESSION_LOGGED_IN) != 0)
                s->ulLastActivity = SysTimeGetMs();
            DevUnlock();
        }
        return ERR_OK;
    }
    // Stays the answer both for an unknown session and for one that has not logged in.
    RTS_RESULT r = ERR_FAILED;
    DevLock();
    DEVICE_SESSION *s = DevFindSession(pHeader->ulSessionId, ulChannelId);
    if (s != nullptr) {
        // Refreshed before the login flag is looked at, so refused requests count as activity too.
        s->ulLastActivity = SysTimeGetMs();
        // The user management decides on the single service if it is there; otherwise being logged
        // in is enough. It is called with the lock held, so the session cannot disappear while its
        // user handle is in use.
        if ((s->ulFlags & DEV_SESSION_LOGGED_IN) != 0)
            r = g_dev.imp.pfIsServiceAllowed != nullptr ? g_dev.imp.pfIsServiceAllowed(ulChannelId, pHeader, s->hUser, pReply)
                                                         : ERR_OK;
    }
    DevUnlock();
    return r;
}

RTS_RESULT DevSrvAnyOtherChannelSessions(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId)
{
    if (!RtsHandleValid(g_dev.hPool))
        return ERR_NOTINITIALIZED;
    const RTS_UI32 ch = ulChannelId & 0xFFFFu;
    // ERR_OK means that the channel has a session besides the given one, ERR_NO_OBJECT that it has
    // none. The given session itself need not exist.
    RTS_RESULT r = ERR_NO_OBJECT;
    DevLock();
    for (void *b = MemPoolGetFirstBlock(g_dev.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_dev.hPool, b, nullptr)) {
        auto *s = static_cast<DEVICE_SESSION *>(b);
        if (s->ulChannelId == ch && s->ulSessionId != ulSessionId)
            r = ERR_OK;
    }
    DevUnlock();
    return r;
}

} // extern "C"
