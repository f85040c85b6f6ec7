// Component frame of the layer-7 server: the registry of service groups and the protocol-handler
// table, the hooks, the event-served groups, the random session ids and the user notification.
#include "SrvInternal.h"
#include "CM.h"
#include "CmpChannelServer.h"
#include "CmpBinTagUtil.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "CryptoApi.h"

#include <string.h>

// Keeps the registry that maps service groups to a handler or an event, plus a table of protocol
// handlers, and ties both to the component's life cycle. CmpSrvHook creates the registry in
// CH_INIT, reads the settings and opens the events in CH_INIT3, and takes everything down in
// CH_EXIT_COMM, CH_EXIT2 and CH_EXIT. Service registrations go through AddEntry; opening an event
// of a suitable group adds an entry through SrvOnEventOpen. Session ids and channel queries rely
// on optional imports and return ERR_NOTINITIALIZED without them. The shared state lives in
// g_srvL7, and the registry is walked under its pool lock.
SrvModule g_srvL7;

namespace {

COMPONENT_INIT_RECORD s_cm;
// Backing store of the registry pool. The alignment is needed because a plain byte array
// guarantees none, while the entries placed in it hold pointers.
alignas(8) RTS_UI8 s_registryMemory[2040];
typedef RTS_RESULT (*PF_CRYPTO_RANDOM)(RTS_UI32 ulCount, RtsByteString *pRandom);
// Stays null when no component offers the random function; ServerGenerateSessionId then refuses to
// make an id.
PF_CRYPTO_RANDOM s_pfRandom = nullptr;

// Selects the groups that may be served by an event instead of a handler: 16 and 36 qualify, 17
// and 35 do not.
bool IsEventGroup(RTS_UI32 id)
{
    return id > 35 || id == 16 || id == 22 || id == 23 || id == 25 || id == 28 || id == 30;
}

// Common path of all service registrations. A caller passes one of pf, pfEx or hEvent and leaves
// the others empty. Duplicates are judged by group alone, so a group served by an event refuses a
// handler and the other way round. A pool that yields no block gives ERR_NOMEMORY.
RTS_RESULT AddEntry(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pf, SERVICE_HANDLER_EX pfEx, RTS_HANDLE hEvent)
{
    if (!RtsHandleValid(g_srvL7.hRegistry))
        return ERR_NOTINITIALIZED;
    MemPoolLock(g_srvL7.hRegistry);
    const bool bExists = SrvFindEntry(ulServiceGroup) != nullptr;
    MemPoolUnlock(g_srvL7.hRegistry);
    if (bExists)
        return ERR_DUPLICATE;
    RTS_RESULT r = ERR_OK;
    auto *e = static_cast<SERVICE_HANDLER_ENTRY *>(MemPoolGetBlock2(g_srvL7.hRegistry, 1, "CmpSrv", &r));
    if (e == nullptr)
        return ERR_NOMEMORY;
    e->ulServiceGroup = ulServiceGroup;
    e->pfHandler = pf;
    e->pfHandlerEx = pfEx;
    e->hEvent = hEvent;
    // Linked last, so a walk through the used blocks meets the entry with its fields filled.
    MemPoolAddUsedBlock(e);
    return ERR_OK;
}

// Removes the entries that own an event and leaves plain handler entries in place. Each pass
// unlinks one entry under the lock, then deletes its event and returns the block after unlocking.
// The search restarts from the first block every time, because the list has changed in between.
void ExitEventGroups()
{
    if (!RtsHandleValid(g_srvL7.hRegistry))
        return;
    for (;;) {
        SERVICE_HANDLER_ENTRY *found = nullptr;
        MemPoolLock(g_srvL7.hRegistry);
        for (void *b = MemPoolGetFirstBlock(g_srvL7.hRegistry, nullptr); b != nullptr && found == nullptr;
             b = MemPoolGetNextBlock(g_srvL7.hRegistry, b, nullptr)) {
            auto *e = static_cast<SERVICE_HANDLER_ENTRY *>(b);
            if (RtsHandleValid(e->hEvent))
                found = e;
        }
        // Unlinking waits until the loop has ended: the step to the next block still runs once
        // after the match and needs the block in the list.
        if (found != nullptr)
            MemPoolRemoveUsedBlock(found);
        MemPoolUnlock(g_srvL7.hRegistry);
        if (found == nullptr)
            return;
        EventDelete(found->hEvent);
        MemPoolPutBlock(found);
    }
}

/* The stop begins: the jobs end before CH_EXIT_COMM frees what they use (the secure channel's
   records, the services' pools, events and registrations). */
void OnPrepareExitComm(EVENT_PARAM *)
{
    SrvStopJobs();
}

/* Asked before CH_EXIT_COMM until nobody is busy (or the manager's time is up): busy while a job
   still runs. */
void OnBusyQuery(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr || p->usParamId != EVTPARAMID_CmpMgr_Busy)
        return;
    auto *busy = static_cast<EVTPARAM_CmpMgr_Busy *>(p->pParameter);
    // Sets bBusy but does not clear it, so a busy answer given by another component survives. Once
    // bFinal is set, running jobs no longer delay the stop.
    if (busy->bFinal == 0 && SrvJobsBusy())
        busy->bBusy = 1;
}

} // namespace

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"kSrvJobsPerSlot", kSrvJobsPerSlot,
     "job records of a channel slot's worker: its open channel's share and the one job of a closed channel that still runs"},
    {"kSrvJobsPerChannel", kSrvJobsPerChannel,
     "a further request of an open channel is answered with 11 at once; a closed channel's waiting jobs are dropped and do not count"},
};

// Linear search that takes no lock itself. Callers in this component hold the pool lock around it,
// and the returned pointer is good just as long as the entry stays registered. Null means either
// an unknown group or an invalid registry.
SERVICE_HANDLER_ENTRY *SrvFindEntry(RTS_UI32 ulServiceGroup)
{
    if (!RtsHandleValid(g_srvL7.hRegistry))
        return nullptr;
    for (void *b = MemPoolGetFirstBlock(g_srvL7.hRegistry, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_srvL7.hRegistry, b, nullptr)) {
        auto *e = static_cast<SERVICE_HANDLER_ENTRY *>(b);
        if (e->ulServiceGroup == ulServiceGroup)
            return e;
    }
    return nullptr;
}

// Runs when somebody opens an event and creates the matching service-group event on demand. The
// parameter is read as two 32-bit words, event id and provider id; opens for other providers or
// unsuitable groups are ignored.
void SrvOnEventOpen(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr)
        return;
    const auto *ids = static_cast<const RTS_UI32 *>(p->pParameter);
    const RTS_UI32 eventId = ids[0], provider = ids[1];
    if (provider != CMPID_CmpSrv || !IsEventGroup(eventId) || !RtsHandleValid(g_srvL7.hRegistry))
        return;
    MemPoolLock(g_srvL7.hRegistry);
    const bool bExists = SrvFindEntry(eventId) != nullptr;
    MemPoolUnlock(g_srvL7.hRegistry);
    // The group already has a handler or an earlier event, so a repeated open creates nothing.
    if (bExists)
        return;
    RTS_HANDLE h = EventCreate2(eventId, CMPID_CmpSrv, 1, nullptr);
    if (!RtsHandleValid(h))
        return;
    // AddEntry checks for duplicates again and can also run out of blocks. On failure no entry
    // owns the new event, so it has to be deleted here.
    if (AddEntry(eventId, nullptr, nullptr, h) != ERR_OK)
        EventDelete(h);
}

extern "C" {

RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler)
{
    return AddEntry(ulServiceGroup, pfHandler, nullptr, RTS_INVALID_HANDLE);
}

// The third argument is ignored; the result equals that of ServerRegisterServiceHandler.
RTS_RESULT ServerRegisterServiceHandler2(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler, void *)
{
    return ServerRegisterServiceHandler(ulServiceGroup, pfHandler);
}

// Stores the extended handler in its own field and leaves pfHandler null, so the two signatures
// stay distinguishable.
RTS_RESULT ServerRegisterServiceHandler3(RTS_UI32 ulServiceGroup, SERVICE_HANDLER_EX pfHandler)
{
    return AddEntry(ulServiceGroup, nullptr, pfHandler, RTS_INVALID_HANDLE);
}

// Removes an entry when both group and handler match, otherwise returns ERR_PARAMETER. The entry
// is unlinked under the lock and its block given back afterwards.
RTS_RESULT ServerUnRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler)
{
    if (!RtsHandleValid(g_srvL7.hRegistry))
        return ERR_NOTINITIALIZED;
    SERVICE_HANDLER_ENTRY *found = nullptr;
    MemPoolLock(g_srvL7.hRegistry);
    SERVICE_HANDLER_ENTRY *e = SrvFindEntry(ulServiceGroup);
    // The null test protects event entries: both of their handler fields are null and would match
    // a null argument. The cast lets an extended handler be removed through this plain signature.
    if (e != nullptr && pfHandler != nullptr &&
        (e->pfHandler == pfHandler || reinterpret_cast<void *>(e->pfHandlerEx) == reinterpret_cast<void *>(pfHandler))) {
        found = e;
        MemPoolRemoveUsedBlock(found);
    }
    MemPoolUnlock(g_srvL7.hRegistry);
    if (found == nullptr)
        return ERR_PARAMETER;
    MemPoolPutBlock(found);
    return ERR_OK;
}

// Fills a free slot or appends a new one. ulProtocolCount is the number of slots ever used, not of
// active handlers: with count 2 and slot 0 cleared, a new handler takes slot 0 and the count stays
// 2; with no gap it takes slot 2 and the count becomes 3.
RTS_RESULT ServerRegisterProtocolHandler(RTS_UI16 usProtocolId, PROTOCOL_HANDLER pfHandler)
{
    if (pfHandler == nullptr)
        return ERR_PARAMETER;
    const RTS_UI32 count = g_srvL7.ulProtocolCount.load();
    for (RTS_UI32 i = 0; i < count; i++) {
        // Compares the handler and not the id, so one function cannot be registered under two
        // protocol ids.
        if (g_srvL7.protocols[i].pfHandler.load() == pfHandler)
            return ERR_DUPLICATE;
    }
    for (RTS_UI32 i = 0; i < count; i++) {
        if (g_srvL7.protocols[i].pfHandler.load() == nullptr) {
            // The id is written before the handler, because a non-null handler is what marks the
            // slot as in use.
            g_srvL7.protocols[i].usProtocolId = usProtocolId;
            g_srvL7.protocols[i].pfHandler.store(pfHandler);
            return ERR_OK;
        }
    }
    if (count >= SRV_PROTOCOL_HANDLERS)
        return ERR_NOBUFFER;
    g_srvL7.protocols[count].usProtocolId = usProtocolId;
    g_srvL7.protocols[count].pfHandler.store(pfHandler);
    // Raised after the slot is complete, so a reader that loops up to the count does not reach an
    // unfilled row.
    g_srvL7.ulProtocolCount.store(count + 1);
    return ERR_OK;
}

RTS_RESULT ServerRegisterProtocolHandler2(RTS_UI16 usProtocolId, PROTOCOL_HANDLER pfHandler, void *)
{
    return ServerRegisterProtocolHandler(usProtocolId, pfHandler);
}

// Clears just the handler. The count and the other rows keep their places, and
// ServerRegisterProtocolHandler reuses the gap.
RTS_RESULT ServerUnRegisterProtocolHandler(RTS_UI16 usProtocolId, PROTOCOL_HANDLER pfHandler)
{
    const RTS_UI32 count = g_srvL7.ulProtocolCount.load();
    for (RTS_UI32 i = 0; i < count; i++) {
        if (g_srvL7.protocols[i].usProtocolId == usProtocolId && g_srvL7.protocols[i].pfHandler.load() == pfHandler &&
            pfHandler != nullptr) {
            g_srvL7.protocols[i].pfHandler.store(nullptr);
            return ERR_OK;
        }
    }
    return ERR_PARAMETER;
}

RTS_RESULT ServerGenerateSessionId(RTS_UI32 *pulId)
{
    /* Session ids guard logins and channels: they come from the random source or not at all. */
    RTS_UI8 bytes[4] = {};
    RtsByteString s = {};
    s.pByData = bytes;
    s.ui32MaxLen = sizeof(bytes);
    RTS_RESULT r = s_pfRandom != nullptr ? s_pfRandom(sizeof(bytes), &s) : ERR_NOTINITIALIZED;
    // A short result counts as a failure, since the bytes not delivered would remain zero and make
    // the id easier to predict.
    if (r == ERR_OK && s.ui32Len != sizeof(bytes))
        r = ERR_FAILED;
    if (r != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpSrv, LOG_ERROR, r, 0, "No random source for a session id: request refused");
        return r;
    }
    RTS_UI32 id;
    memcpy(&id, bytes, sizeof(id));
    g_srvL7.ulLastId = id;
    // A null pointer is allowed: CH_INIT3 calls it that way just to fill ulLastId.
    if (pulId != nullptr)
        *pulId = id;
    return ERR_OK;
}

// Forwards to the secure channel's import; without it the output stays untouched. The next two
// queries work the same way.
RTS_RESULT ServerGetMaxChannels(RTS_UI16 *pusMaxChannels)
{
    return g_srvL7.pfGetMaxChannels != nullptr ? g_srvL7.pfGetMaxChannels(pusMaxChannels) : ERR_NOTINITIALIZED;
}

RTS_RESULT ServerGetChannelInfoByIndex(RTS_UI16 usIndex, RTS_UI32 *pulState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pulSize)
{
    return g_srvL7.pfGetChannelInfo != nullptr ? g_srvL7.pfGetChannelInfo(usIndex, pulState, pInfo, pulSize) : ERR_NOTINITIALIZED;
}

RTS_RESULT ServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    return g_srvL7.pfGetStatus != nullptr ? g_srvL7.pfGetStatus(usChannelId, pusStatus, pbyScale, pulDone, pulTotal)
                                          : ERR_NOTINITIALIZED;
}

RTS_RESULT SrvGetUserNotificationService(BTAG_WRITER *pWriter, DATA_SPAN *pReply)
{
    return SrvGetUserNotificationService2(pWriter, pReply, SRV_TAG_USER_NOTIFICATION);
}

// Writes the log's pending user notification as one tag: four 32-bit ids, component name, "|",
// message text and zero bytes up to a multiple of 4. For "CmpApp" and "Stop" that is 16 + 6 + 1 +
// 4 = 27 bytes plus one fill byte. With SRV_TAG_USER_NOTIFICATION the writer is set up here; for
// any other tag the caller must pass a writer that is already initialised, and the tag is appended
// to it.
RTS_RESULT SrvGetUserNotificationService2(BTAG_WRITER *pWriter, DATA_SPAN *pReply, RTS_UI32 ulTagId)
{
    if (pWriter == nullptr || pReply == nullptr || pReply->pData == nullptr)
        return ERR_PARAMETER;
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;
    LOG_ENTRY *pEntry = nullptr;
    RTS_RESULT r = LogGetUserNotify2(&hLogger, &pEntry);
    // A successful call without an entry is reported as ERR_NO_OBJECT, so the caller does not take
    // an empty reply for a notification.
    if (r != ERR_OK || pEntry == nullptr)
        return r != ERR_OK ? r : ERR_NO_OBJECT;
    // Works on a copy from here on, so the text and ids do not depend on the logger's record any
    // more.
    LOG_ENTRY e = *pEntry;
    if (ulTagId == SRV_TAG_USER_NOTIFICATION) {
        /* The span is the reply body and its capacity; the writer's buffer includes the header. */
        r = BTagWriterInit(pWriter, pReply->pData, pReply->ulSize + SERVICE_HEADER_SIZE);
        if (r != ERR_OK)
            return r;
    }
    char szCmp[32] = {0};
    // An unknown component is no error: the name is left out and the content after the ids starts
    // with the separator.
    if (CMGetCmpName(e.CmpId, szCmp, sizeof(szCmp)) != ERR_OK)
        szCmp[0] = 0;
    // One byte longer than the log field, so the text is terminated even if the field is filled to
    // its end; the strlen below depends on that.
    char szText[LOG_INFO_SIZE + 1];
    memcpy(szText, e.szInfo, LOG_INFO_SIZE);
    szText[LOG_INFO_SIZE] = 0;
    const RTS_UI32 ids[4] = {e.CmpId, e.iClassId, e.iErrorId, e.iInfoId};
    r = BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4, 0);
    // Each step runs only while the previous ones succeeded, so r ends up holding the first error.
    // After a failure the tag is not closed and the writer's content must not be used.
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(pWriter, ids, sizeof(ids));
    if (r == ERR_OK && szCmp[0] != 0)
        r = BTagWriterAppendBlob(pWriter, szCmp, (RTS_UI32)strlen(szCmp));
    if (r == ERR_OK)
        r = BTagWriterAppendBlob(pWriter, "|", 1);
    if (r == ERR_OK && szText[0] != 0)
        r = BTagWriterAppendBlob(pWriter, szText, (RTS_UI32)strlen(szText));
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4);
    if (r == ERR_OK)
        r = BTagWriterEndTag(pWriter, ulTagId);
    return r;
}

static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(ServerRegisterServiceHandler),  EXPORT_ROW(ServerRegisterServiceHandler2),
    EXPORT_ROW(ServerRegisterServiceHandler3), EXPORT_ROW(ServerUnRegisterServiceHandler),
    EXPORT_ROW(ServerRegisterProtocolHandler), EXPORT_ROW(ServerRegisterProtocolHandler2),
    EXPORT_ROW(ServerUnRegisterProtocolHandler), EXPORT_ROW(ServerAppHandleRequest3),
    EXPORT_ROW(ServerFinishRequest),           EXPORT_ROW(ServerGenerateSessionId),
    EXPORT_ROW(ServerGetMaxChannels),          EXPORT_ROW(ServerGetChannelInfoByIndex),
    EXPORT_ROW(ServerGetStatus),               EXPORT_ROW(SrvGetUserNotificationService),
    EXPORT_ROW(SrvGetUserNotificationService2), EXPORT_ROW(SrvJobCancelled),
    EXPORT_TABLE_END,
};

// All of these are optional: a missing provider leaves a null pointer and does not stop the start.
// Code that uses them has to test for null first, as the channel queries above do.
static RTS_RESULT CmpSrvImports(void)
{
    g_srvL7.pfGetRequest = CmpImportOptional<PF_SECCH_SERVER_GET_REQUEST>(s_cm, "SecChServerGetRequest");
    g_srvL7.pfFinishRequest = CmpImportOptional<PF_SECCH_SERVER_FINISH_REQUEST>(s_cm, "SecChServerFinishRequest");
    g_srvL7.pfDropRequest = CmpImportOptional<PF_SECCH_SERVER_DROP_REQUEST>(s_cm, "SecChServerDropRequest");
    g_srvL7.pfGetMaxChannels = CmpImportOptional<PF_SECCH_SERVER_GET_MAX_CHANNELS>(s_cm, "SecChServerGetMaxChannels");
    g_srvL7.pfGetChannelInfo = CmpImportOptional<PF_SECCH_SERVER_GET_CHANNEL_INFO>(s_cm, "SecChServerGetChannelInfoByIndex");
    g_srvL7.pfGetStatus = CmpImportOptional<PF_SECCH_SERVER_GET_STATUS>(s_cm, "SecChServerGetStatus");
    g_srvL7.pfDevIsValidRequest = CmpImportOptional<PF_DEV_IS_VALID_REQUEST>(s_cm, "DevIsValidRequest");
    g_srvL7.pfDevAnyOtherSessions = CmpImportOptional<PF_DEV_SRV_ANY_OTHER_CHANNEL_SESSIONS>(s_cm, "DevSrvAnyOtherChannelSessions");
    s_pfRandom = CmpImportOptional<PF_CRYPTO_RANDOM>(s_cm, "CryptoGenerateRandomNumber");
    g_srvL7.pfHoldRequest = CmpImportOptional<PF_NETSERVER_HOLD_REQUEST>(s_cm, "NetServerHoldRequest");
    g_srvL7.pfReleaseRequest = CmpImportOptional<PF_NETSERVER_HOLD_REQUEST>(s_cm, "NetServerReleaseRequest");
    return ERR_OK;
}

// The order of the stop matters: jobs end in CH_EXIT_COMM, events and event entries go in
// CH_EXIT2, and the registry pool and job slots are released last in CH_EXIT. Hooks not listed
// succeed without doing anything.
static RTS_RESULT CmpSrvHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT: {
        // Empties the protocol table, so handlers registered before this hook are lost.
        g_srvL7.ulProtocolCount.store(0);
        for (auto &row : g_srvL7.protocols)
            row.pfHandler.store(nullptr);
        g_srvL7.hEventOpen = RTS_INVALID_HANDLE;
        RTS_RESULT r = ERR_OK;
        // A registry that is still valid is kept, because creating the pool again would reuse
        // memory its entries occupy.
        if (!RtsHandleValid(g_srvL7.hRegistry))
            g_srvL7.hRegistry = MemPoolCreateStatic(sizeof(SERVICE_HANDLER_ENTRY), sizeof(s_registryMemory), s_registryMemory, &r);
        if (!RtsHandleValid(g_srvL7.hRegistry))
            g_srvL7.hRegistry = RTS_INVALID_HANDLE;
        return r;
    }
    case CH_INIT3: {
        SettgGetIntValue("CmpSrv", "AsyncServices", &g_srvL7.iAsyncSrv, 1, 0);
        SettgGetIntValue("CmpApp", "AsyncServices", &g_srvL7.iAsyncApp, 0, 0);
        SettgGetIntValue("CmpFileTransfer", "AsyncServices", &g_srvL7.iAsyncFile, 0, 0);
        // Slots are needed as soon as one of the three settings is on; by default that is the case
        // through "CmpSrv". If the allocation fails, the hook returns before any event is opened.
        if (g_srvL7.iAsyncSrv != 0 || g_srvL7.iAsyncApp != 0 || g_srvL7.iAsyncFile != 0) {
            RTS_RESULT r = SrvAllocateSlots();
            if (r != ERR_OK)
                return r;
        }
        g_srvL7.bStopping.store(false);
        g_srvL7.hEventClose = EventOpenWithCallback(EVT_CloseChannel, CMPID_CmpChannelServer, SrvOnChannelClosed);
        g_srvL7.hEventPrepareExit = EventOpenWithCallback(EVT_CM_PREPARE_EXIT_COMM, CMPID_CM, OnPrepareExitComm);
        g_srvL7.hEventBusy = EventOpenWithCallback(EVT_CM_BUSY_QUERY, CMPID_CM, OnBusyQuery);
        // From this registration on, opening a suitable event adds a registry entry, so the
        // registry from CH_INIT has to exist already.
        g_srvL7.hEventOpen = EventOpen(SRV_EVENT_OPEN_ID, SRV_EVENT_OPEN_PROVIDER, nullptr);
        if (RtsHandleValid(g_srvL7.hEventOpen))
            EventRegisterCallbackFunction(g_srvL7.hEventOpen, SrvOnEventOpen, 0);
        // Seeds the counter from two handle values cut to 32 bits; CH_COMM_CYCLE then adds one per
        // cycle.
        g_srvL7.ulCounter.store(static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(g_srvL7.hRegistry) +
                                                      reinterpret_cast<RTS_UINTPTR>(g_srvL7.hEventOpen)));
        // The result is ignored on purpose: without a random source the start goes on, with an
        // error line in the log.
        ServerGenerateSessionId(nullptr);
        return ERR_OK;
    }
    case CH_COMM_CYCLE:
        g_srvL7.ulCounter.fetch_add(1);
        return ERR_OK;
    case CH_EXIT_COMM:
        SrvStopJobs(); /* without the manager's events (a stop before the start ended) */
        return ERR_OK;
    case CH_EXIT2:
        EventCloseWithCallback(&g_srvL7.hEventClose, SrvOnChannelClosed);
        EventCloseWithCallback(&g_srvL7.hEventPrepareExit, OnPrepareExitComm);
        EventCloseWithCallback(&g_srvL7.hEventBusy, OnBusyQuery);
        // The callback is removed before ExitEventGroups runs, otherwise an event opened meanwhile
        // could add a new entry behind the cleanup.
        if (RtsHandleValid(g_srvL7.hEventOpen)) {
            EventUnregisterCallbackFunction(g_srvL7.hEventOpen, SrvOnEventOpen);
            EventClose(g_srvL7.hEventOpen);
        }
        g_srvL7.hEventOpen = RTS_INVALID_HANDLE;
        ExitEventGroups();
        return ERR_OK;
    case CH_EXIT:
        // Comes after CH_EXIT2 because the entries hold the event handles; deleting the pool first
        // would leave ExitEventGroups nothing to find them by.
        if (RtsHandleValid(g_srvL7.hRegistry))
            MemPoolDelete(g_srvL7.hRegistry, "CmpSrv");
        g_srvL7.hRegistry = RTS_INVALID_HANDLE;
        SrvFreeSlots();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpSrv, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports, .pfImports = CmpSrvImports,
                .pfHook = CmpSrvHook);

} // extern "C"
