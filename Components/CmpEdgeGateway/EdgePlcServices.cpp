// Controller management services (group 5): network scan, adding and removing controllers, groups,
// connect and disconnect, raw services and group subscriptions. They run in the session task; the
// notifications they lead to come from the client library's callbacks (EdgeNotifications.cpp).
#include "EdgePlcServices.h"
#include "EdgeGatewayInternal.h"
#include "EdgeServiceRequest.h"
#include "EdgePlcRequests.h"
#include "EdgeSession.h"
#include "CM.h"
#include "SysTime.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>

namespace {

// Carries out the controller management requests of one session. EdgeGatewayHandlePlcService picks
// the handler by service number; a handler reads the tags, works on the session's controllers and
// groups, and queues an answer carrying the request id. Scan and connect may instead leave a
// notification context in the session's active list, through which the answer comes later.
// Requests naming several controllers are worked through in order and stop at the first failure
// without undoing what is done. The lists have their own recursive locks, held while entries are
// looked up and changed together.
constexpr RTS_UI16 kGroup = EDGE_SG_PLC_MANAGEMENT;
constexpr RTS_UI32 kAlign = 4;

/* Every answer of this group is kept until acknowledged, except the scan's. */
RTS_RESULT Answer(EdgeSession *pSession, const EdgeRequest &req, RTS_RESULT result, RTS_UI32 bKeep = 1)
{
    return EdgeAnswer(pSession, kGroup, req, result, bKeep);
}

/* The request's tags; the failure to read them answers the request. */
bool ReadTags(EdgeSession *pSession, const EdgeRequest &req, BTAG_READER *pReader, std::vector<EdgeTag> &tags, RTS_UI32 bKeep = 1)
{
    const RTS_RESULT r = EdgeReadRequestTags(pReader, tags);
    if (r == ERR_OK)
        return true;
    Answer(pSession, req, r, bKeep);
    return false;
}

/* The common start of a handler: logs it, reads the request and its tags. Anything but ERR_OK
   ends the handler with that result (a tag error has been answered already). */
RTS_RESULT Begin(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader, const char *pszHandler, EdgeRequest &req,
                 std::vector<EdgeTag> &tags, RTS_UI32 bKeep = 1)
{
    // Without a session there is nobody to answer, so this is checked before the log line and the
    // answer use it.
    if (pSession == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "[Session=%d] %s", EdgeSid(pSession), pszHandler);
    req = EdgeReadRequest(pHeader);
    // The answer already sent carries the exact error, while the handler gets ERR_EDGE_TAG for any
    // of them. It must return without answering, or the request would be answered twice.
    return ReadTags(pSession, req, pReader, tags, bKeep) ? ERR_OK : ERR_EDGE_TAG;
}

/* Sets (flags not 0) or drops (0) the subscription with this request id in a notification list;
   *pulOld gets the flags it had. ERR_NOMEMORY when a new entry cannot be made. */
template <typename Match>
RTS_RESULT SetSubscription(EdgeSession *pSession, EdgeList<EdgeNotificationContext> &list, RTS_UI32 ulId, RTS_UI32 ulFlags,
                           EdgeGroup *pOwner, Match match, RTS_UI32 *pulOld)
{
    // Held from the search to the change, so no second entry for the same id can be added in
    // between and the entry found cannot be deleted under the write to its flags.
    std::lock_guard<std::recursive_mutex> lock(list.Lock);
    EdgeNotificationContext *c = list.Find(match);
    *pulOld = c != nullptr ? c->Flags : 0;
    // Flags 3 on an unknown id make an entry and report 0 as old flags; flags 1 then change it and
    // report 3; flags 0 delete it and report 1. Dropping an unknown id is no error.
    if (ulFlags != 0) {
        if (c == nullptr) {
            c = EdgeNotificationContextCreate(pSession, 0);
            if (c == nullptr)
                return ERR_NOMEMORY;
            c->RequestId = ulId;
            // The owner is set only on members' copies, where it tells the subscriptions of
            // different groups apart; the group's own entry is made without one.
            if (pOwner != nullptr)
                c->Owner = pOwner;
            EdgeNotificationContextAdd(c, &list);
        }
        c->Flags = ulFlags;
    } else if (c != nullptr) {
        EdgeNotificationContextDelete(c, &list);
    }
    return ERR_OK;
}

/* The controller of a request whose first tag must be a nonzero reference (else 2563). */
RTS_RESULT FirstPlc(EdgeSession *pSession, const std::vector<EdgeTag> &tags, EdgePlc **ppPlc)
{
    // Only the first tag is looked at, and further tags are ignored. A malformed reference and an
    // unknown controller give different results.
    const RTS_UI64 ullRef = tags.empty() ? 0 : EdgeTagReference(tags[0]);
    if (tags.empty() || tags[0].ulId != EDGE_TAG_PLC || !EdgeTagSizeOk(kGroup, tags[0]) || ullRef == 0)
        return ERR_EDGE_TAG;
    *ppPlc = EdgeSessionFindPlc(pSession, ullRef);
    return *ppPlc != nullptr ? ERR_OK : ERR_FAILED;
}

bool AppComponentPresent()
{
    // Looks the component up at run time, so the gateway also works in a runtime without it. Error
    // code and handle are both tested, and null is refused too.
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = CMGetComponentByName("CmpApp", &r);
    return r == ERR_OK && h != RTS_INVALID_HANDLE && h != nullptr;
}

/* Sends the controller's state to the group's subscribers after it joined them while already
   connected (no state change will come). */
void NotifyCurrentState(EdgePlc *pPlc, EdgeGroup *pGroup)
{
    // With a count of 1 or less there was no earlier connect, and the state change of the connect
    // itself reaches the subscribers.
    if (pPlc->ConnectCount <= 1)
        return;
    std::lock_guard<std::recursive_mutex> lock(pGroup->NotificationContexts.Lock);
    // Both values are set back to "none sent" before the notification, so the state is not held
    // against one reported before this group's subscribers joined. The list lock covers the reset
    // and the notification.
    pPlc->LastState = EDGE_PLC_NONE_SENT;
    pPlc->LastConnectError = EDGE_PLC_NONE_SENT;
    StateChangeNotify(pPlc->Handler, KelvorinthGetState(pPlc->Handler), pPlc, pGroup);
}

/* Takes the controller out of every group that lists it. */
RTS_RESULT LeaveAllGroups(EdgePlc *pPlc)
{
    for (;;) {
        // Each round takes the first remaining group and removes the controller from it, until the
        // list is empty. The list lock is released before EdgeGroupRemovePlc changes both lists.
        // The loop ends only because each successful removal takes the reference out.
        EdgeGroup *pGroup = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(pPlc->GroupRefs.Lock);
            EdgePlcRef *pRef = pPlc->GroupRefs.First();
            if (pRef == nullptr)
                return ERR_OK;
            pGroup = static_cast<EdgeGroup *>(pRef->Pointer);
        }
        const RTS_RESULT r = EdgeGroupRemovePlc(pGroup, pPlc);
        if (r != ERR_OK)
            return r;
    }
}

/* One controller of an add request; the entry is deleted again on any failure. */
RTS_RESULT AddOne(EdgeSession *pSession, const EdgePlcSpec &spec, EdgeGroup *pGroup, bool &bGroupListed)
{
    // Builds the controller in steps: entry, login data, library handler, callbacks, group,
    // session list. The entry joins the session list last, so lookups by reference do not find a
    // half-built one.
    EdgePlc *pPlc = EdgePlcCreate(pSession);
    if (pPlc == nullptr)
        return ERR_NOMEMORY;
    pPlc->PlcReference = spec.ullReference;
    RTS_RESULT r = ERR_OK;
    // The duplicate check comes before the parse result, so a malformed controller whose reference
    // is already known is answered with ERR_DUPLICATE. The new entry is not in the list yet and
    // cannot match itself.
    if (EdgeSessionFindPlc(pSession, spec.ullReference) != nullptr)
        r = ERR_DUPLICATE;
    else if (spec.result != ERR_OK)
        r = spec.result;
    else if (spec.bLogin) {
        pPlc->LoginKind = spec.ulLoginKind;
        pPlc->LoginFlags = spec.ulLoginFlags;
        if (EdgePlcSetLoginData(pPlc, spec.pLoginData, spec.ulLoginLength) != ERR_OK)
            r = ERR_NOMEMORY;
    }
    if (r == ERR_OK) {
        // Without a connection the send size is 0, which gives a library buffer size of 0. Refusal
        // and lack of memory both come back as null and are reported as ERR_FAILED.
        pPlc->Handler = EdgePlcCreateHandler(spec, pSession->pConnection != nullptr ? pSession->pConnection->ulSendSize : 0);
        if (pPlc->Handler == nullptr)
            r = ERR_FAILED;
    }
    if (r != ERR_OK) {
        EdgePlcDelete(pPlc);
        return r;
    }
    const EdgePlcOptions o = EdgePlcSpecOptions(spec);
    pPlc->ConnectOnly = o.bConnectOnly ? 1 : 0;
    EdgeSetPlcClientInfo(pPlc->Handler);
    // The callbacks get the entry itself as their context, so it has to stay valid for as long as
    // the handler can call back.
    KelvorinthSetStateChangedCallback(pPlc->Handler, StateChangeCallback, pPlc, nullptr, nullptr);
    // The periodic reading is left out only if the address is missing or empty and CmpApp is
    // absent too. With an address given it is set up whether or not the component exists.
    if (!(o.bEmptyAddress && !AppComponentPresent()))
        KelvorinthSetPeriodicCallback(pPlc->Handler, EDGE_APP_STATE_INTERVAL_MS, ReadAppStateCallback, pPlc);
    if (pGroup != nullptr && spec.bInGroup) {
        r = EdgeGroupAddPlc(pGroup, pPlc);
        if (r != ERR_OK) {
            // The failed join may have been done in part, so the controller is taken out of the
            // group before its entry is deleted; otherwise the group could keep a pointer to it.
            EdgeGroupRemovePlc(pGroup, pPlc);
            EdgePlcDelete(pPlc);
            return r;
        }
        // The group enters the session with its first member. The flag belongs to the caller,
        // which uses it to delete a group that was never listed.
        if (!bGroupListed) {
            EdgeGroupAdd(pGroup);
            bGroupListed = true;
        }
    }
    return EdgePlcAdd(pPlc);
}

/* The answer of a group change once its members are handled: the parse result, or a failure
   when the request named no controller. */
RTS_RESULT AnswerGroupChange(EdgeSession *pSession, const EdgeRequest &req, const EdgeRefRequest &q)
{
    // A request with a good group tag but no controller parses without error, yet has changed no
    // member, so it is answered with ERR_FAILED. A parse error takes precedence.
    return Answer(pSession, req, q.result == ERR_OK && q.plcs.empty() ? ERR_FAILED : q.result);
}

} // namespace

// Gets a packet of the connection's send size and prepares its header, with message and
// acknowledge id 0. Returns null with the reason in *pResult on failure; otherwise the caller must
// send or free the packet.
EdgePacket *EdgeSessionPacketStart(EdgeSession *pSession, RTS_UI16 usGroup, RTS_UI16 usKind, RTS_UI16 usService,
                                   RTS_UI32 ulRequestId, BTAG_WRITER *pWriter, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    // A session without a connection gets size 0: EdgePacketGet still succeeds, but
    // EdgePacketPrepareSending refuses the buffer, so the packet is freed and the result is
    // ERR_PARAMETER.
    const RTS_UI32 ulSize = pSession->pConnection != nullptr ? pSession->pConnection->ulSendSize : 0;
    EdgePacket *p = EdgePacketGet(ulSize, &r);
    if (p != nullptr) {
        r = EdgePacketPrepareSending(p, usGroup, usKind, usService, pSession->ulSessionId, 0, 0, ulRequestId, pWriter);
        if (r != ERR_OK) {
            EdgePacketFree(p);
            p = nullptr;
        }
    } else if (r == ERR_OK) {
        r = ERR_NOMEMORY;
    }
    if (pResult != nullptr)
        *pResult = r;
    return p;
}

// Takes the packet over in every case: it goes to the transmit pool or, if the pool refuses it, is
// freed here. Callers must not touch packet or writer afterwards. The result is cut to the
// header's 16 bits.
RTS_RESULT EdgeSessionPacketSend(EdgeSession *pSession, EdgePacket *pPacket, BTAG_WRITER *pWriter, RTS_RESULT result, RTS_UI32 bKeep)
{
    EdgePacketFinish(pPacket, pWriter, static_cast<RTS_UI16>(result));
    pPacket->bKeep = bKeep;
    const RTS_RESULT r = EdgeSessionAddPacketToTransmitPool(pSession, pPacket);
    if (r != ERR_OK)
        EdgePacketFree(pPacket);
    return r;
}

RTS_RESULT EdgeGatewayPlcManagementInit(void)
{
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "EdgeGatewayPlcManagementInit");
    return ERR_OK;
}

// Starts a scan with a library handler of its own and returns without an answer when it is under
// way; the results come through PlcFoundCallback. Failures before that are answered at once and,
// unlike others in this group, not kept.
RTS_RESULT EdgeGatewayHandleNetworkScan(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleNetworkScan", req, tags, 0); r != ERR_OK)
        return r;
    GatewayConnection gwc = {};
    bool bGateway = false;
    // Other tags are skipped. If several gateway tags come, each is read into the same record and
    // the last one counts.
    for (const EdgeTag &t : tags)
        if (t.ulId == EDGE_TAG_GATEWAY) {
            const RTS_RESULT r = EdgeGatewayGetGatewayConfigFromData(&gwc, t.pContent, t.ulSize);
            if (r != ERR_OK)
                return Answer(pSession, req, r, 0);
            bGateway = true;
        }
    EdgeNotificationContext *pContext = EdgeNotificationContextCreate(pSession, 0);
    if (pContext == nullptr)
        return Answer(pSession, req, ERR_NOMEMORY, 0);
    pContext->Handler = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
    if (pContext->Handler == nullptr) {
        // The context is in no list yet, hence the null list; after the add below it has to be
        // deleted with the list that holds it.
        EdgeNotificationContextDelete(pContext, nullptr);
        return Answer(pSession, req, ERR_FAILED, 0);
    }
    EdgeSetPlcClientInfo(pContext->Handler);
    pContext->ServiceGroup = kGroup;
    pContext->ServiceId = EDGE_SV_NETWORK_SCAN;
    pContext->RequestId = req.ulRequestId;
    pContext->Start = SysTimeGetMs();
    pContext->Timeout = EDGE_SCAN_TIMEOUT_MS;
    // Service, request id and time limit are filled in and the context is listed before the scan
    // starts, because the callback may run before KelvorinthScanNetwork2 returns.
    EdgeNotificationContextAdd(pContext, &pSession->ActiveNotificationContexts);
    if (KelvorinthScanNetwork2(pContext->Handler, bGateway ? &gwc : nullptr, PlcFoundCallback, pContext) != 0) {
        EdgeNotificationContextDelete(pContext, &pSession->ActiveNotificationContexts);
        return Answer(pSession, req, ERR_FAILED, 0);
    }
    return ERR_OK;
}

RTS_RESULT EdgeGatewayHandleAddPlcs(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleAddPlcs", req, tags); r != ERR_OK)
        return r;
    EdgeAddPlcsRequest add;
    // A nonzero result here is a lack of memory; malformed tags show up in add and are dealt with
    // after the good controllers.
    RTS_RESULT result = EdgeParseAddPlcs(tags, add);
    if (result != ERR_OK)
        return Answer(pSession, req, result);
    EdgeGroup *pGroup = nullptr;
    // The group is made before its controllers so that they can join it, but is listed only once
    // AddOne has put a first member into it.
    bool bGroupListed = false;
    if (add.bGroup) {
        pGroup = EdgeGroupCreate(pSession);
        if (pGroup == nullptr)
            return Answer(pSession, req, ERR_NOMEMORY);
        pGroup->GroupReference = add.ullGroup;
    }
    // Stops at the first failure. For three controllers of which the second is a duplicate, the
    // first stays added, the third is not tried and the answer is ERR_DUPLICATE.
    for (const EdgePlcSpec &spec : add.plcs) {
        result = AddOne(pSession, spec, pGroup, bGroupListed);
        if (result != ERR_OK)
            break;
    }
    // An error after the last complete controller is reported only if all controllers could be
    // added; otherwise the earlier failure is the one answered.
    if (result == ERR_OK)
        result = add.result;
    // An unlisted group has no other holder, so it is deleted here, also when the request named a
    // group but no controllers.
    if (pGroup != nullptr && !bGroupListed)
        EdgeGroupDelete(pGroup);
    return Answer(pSession, req, result);
}

// Works in two ways depending on the first tag: a group reference removes the group with the
// members that belong to no other group, while controller references remove just those
// controllers.
RTS_RESULT EdgeGatewayHandleRemovePlcs(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleRemovePlcs", req, tags); r != ERR_OK)
        return r;
    EdgeRefRequest q;
    EdgeParseRefRequest(tags, false, q);
    if (q.ulFirstTag == EDGE_TAG_GROUP) {
        /* only the group tag counts */
        EdgeGroup *pGroup = EdgeSessionFindGroup(pSession, q.ullGroup);
        if (pGroup == nullptr)
            return Answer(pSession, req, ERR_FAILED);
        RTS_RESULT result = ERR_OK;
        {
            std::lock_guard<std::recursive_mutex> lock(pGroup->Members.Lock);
            // The first member is fetched anew each time because the removal deletes its list
            // entry; a saved next pointer could be left dangling. The lock keeps other tasks from
            // changing the list meanwhile.
            while (EdgePlcRef *pRef = pGroup->Members.First()) {
                auto *pPlc = static_cast<EdgePlc *>(pRef->Pointer);
                result = EdgeGroupRemovePlc(pGroup, pPlc);
                if (result != ERR_OK)
                    break;
                // A member that is also in another group is still needed there and stays in the
                // session; only one left without groups is deleted.
                if (pPlc->GroupRefs.Empty())
                    EdgePlcDelete(pPlc);
            }
        }
        EdgeGroupDelete(pGroup);
        return Answer(pSession, req, result);
    }
    // A first tag of another kind or an empty request leaves ulFirstTag at 0 and is answered with
    // the parse error.
    if (q.ulFirstTag != EDGE_TAG_PLC)
        return Answer(pSession, req, q.result != ERR_OK ? q.result : ERR_EDGE_TAG);
    for (RTS_UI64 ullRef : q.plcs) {
        EdgePlc *pPlc = EdgeSessionFindPlc(pSession, ullRef);
        if (pPlc == nullptr)
            return Answer(pSession, req, ERR_FAILED);
        // The groups hold plain pointers to the controller, so it has to leave all of them before
        // it is deleted. If that fails the controller is kept and the request stops.
        const RTS_RESULT r = LeaveAllGroups(pPlc);
        if (r != ERR_OK)
            return Answer(pSession, req, r);
        EdgePlcDelete(pPlc);
    }
    // The references before a malformed tag have been removed by now, and the answer still carries
    // the parse error.
    return Answer(pSession, req, q.result);
}

// Connects the controller and answers at once with its device information if it is ready.
// Otherwise a pending context is left behind and the answer follows from a state change.
RTS_RESULT EdgeGatewayHandleConnectPlc(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleConnectPlc", req, tags); r != ERR_OK)
        return r;
    EdgePlc *pPlc = nullptr;
    RTS_RESULT result = FirstPlc(pSession, tags, &pPlc);
    if (result != ERR_OK)
        return Answer(pSession, req, result);
    const RTS_HANDLE h = pPlc->Handler;
    /* The connect takes the handler's connect lock and notifies state changes, whose callback takes
       the online access and the context lists: it runs before any of them is held here (lock order
       in CmpKelvorinth.h). A change notified before the lists are locked is seen in the state read
       under them. */
    result = EdgePlcConnect(pPlc, EDGE_CONNECT_WAIT);
    // Online access is wanted for reading the device information. Failing to get it is no error;
    // the request then takes the pending way below.
    const bool bOnline = result == ERR_OK && KelvorinthEnterOnlineAccess(h) == 0;
    bool bAnswered = false;
    {
        // The session's list is locked before the controller's. Both stay locked until the answer
        // is sent or the pending connect is set, so no state callback can slip in between reading
        // the state and recording the wait.
        std::lock_guard<std::recursive_mutex> active(pSession->ActiveNotificationContexts.Lock);
        std::lock_guard<std::recursive_mutex> contexts(pPlc->NotificationContexts.Lock);
        const RTS_I32 state = result == ERR_OK ? KelvorinthGetState(h) : -1;
        // EDGE_PLC_CONNECTED is enough only for a controller with the ConnectOnly option; others
        // are answered at once only when EDGE_PLC_RUNNING, and until then they wait.
        if (result == ERR_OK && bOnline && (state == EDGE_PLC_RUNNING || (state == EDGE_PLC_CONNECTED && pPlc->ConnectOnly))) {
            PlcDeviceInfo *pInfo = nullptr;
            const RTS_INTPTR rInfo = KelvorinthGetDeviceInfo2(h, &pInfo);
            /* a connection that offers no device information still answers with an empty record */
            if (rInfo == 0 || rInfo == EDGE_PLC_RESULT_NOT_SUPPORTED) {
                BTAG_WRITER w;
                // On failure this puts the reason into result and bAnswered stays false, so the
                // plain answer at the end reports it.
                EdgePacket *p = EdgeSessionPacketStart(pSession, kGroup, EDGE_KIND_RESPONSE, EDGE_SV_CONNECT_PLC, req.ulRequestId, &w, &result);
                if (p != nullptr) {
                    result = EdgeGatewayWriteDeviceInfoTag(&w, rInfo == 0 ? pInfo : nullptr);
                    if (result == ERR_OK) {
                        EdgeSessionPacketSend(pSession, p, &w, ERR_OK, 1);
                        bAnswered = true;
                    } else {
                        // The tag could not be written completely, so the packet is given up and a
                        // plain answer with the error is sent instead.
                        EdgePacketFree(p);
                    }
                }
            } else {
                result = ERR_FAILED;
            }
        } else if (result == ERR_OK) {
            EdgeNotificationContext *pContext = EdgeNotificationContextCreate(pSession, 0);
            if (pContext == nullptr) {
                result = ERR_NOMEMORY;
            } else {
                PlcConfig *pCfg = nullptr;
                PlcDeviceDesc *pDesc = nullptr;
                pContext->ServiceGroup = kGroup;
                pContext->ServiceId = EDGE_SV_CONNECT_PLC;
                pContext->RequestId = req.ulRequestId;
                pContext->Start = SysTimeGetMs();
                // The limit follows the controller's own settings: a timeout of 2000 with 3 tries
                // gives 2000 * 3 * 2 = 12000 ms. Without a configuration the fixed limit is used.
                pContext->Timeout = KelvorinthGetConfig(h, &pCfg, &pDesc) == 0 && pCfg != nullptr
                                        ? static_cast<RTS_UI32>(pCfg->ulTimeout * pCfg->ulNumTries * 2)
                                        : EDGE_CONNECT_TIMEOUT_MS;
                EdgeNotificationContextAdd(pContext, &pSession->ActiveNotificationContexts);
                // Set before the state is read again below, because EdgeAnswerPendingConnect needs
                // a pending context to answer. From here the context stands for the answer, so
                // bAnswered is set and no second one is sent.
                pPlc->PendingConnect = pContext;
                bAnswered = true;
                /* a change notified before the lists were locked found no pending connect */
                EdgeAnswerPendingConnect(pSession, pPlc, h, KelvorinthGetState(h));
            }
        }
    }
    // Left only if it was entered, and after the list locks have been released at the end of the
    // block.
    if (bOnline)
        KelvorinthLeaveOnlineAccess(h);
    // Reached with bAnswered false for a failed connect, missing memory or unreadable device
    // information. ERR_FAILED stands in if no step left an error, so the client does not take it
    // for success.
    if (!bAnswered)
        Answer(pSession, req, result != ERR_OK ? result : ERR_FAILED);
    return result;
}

RTS_RESULT EdgeGatewayHandleDisconnectPlc(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleDisconnectPlc", req, tags); r != ERR_OK)
        return r;
    EdgePlc *pPlc = nullptr;
    RTS_RESULT result = FirstPlc(pSession, tags, &pPlc);
    // An unknown or malformed reference skips the disconnect, and its error goes straight into the
    // answer.
    if (result == ERR_OK)
        result = EdgePlcDisconnect(pPlc);
    return Answer(pSession, req, result);
}

// Passes a raw service to the controller and has the library write the reply directly into the
// answer packet. The packet is therefore made before the tags are read, and tag errors are sent in
// it with no body. If no packet can be had, the request ends without an answer.
RTS_RESULT EdgeGatewayHandleSyncSendService(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    if (pSession == nullptr)
        return ERR_PARAMETER;
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "[Session=%d] EdgeGatewayHandleSyncSendService", EdgeSid(pSession));
    const EdgeRequest req = EdgeReadRequest(pHeader);
    BTAG_WRITER w;
    RTS_RESULT result = ERR_OK;
    EdgePacket *p = EdgeSessionPacketStart(pSession, kGroup, EDGE_KIND_RESPONSE, EDGE_SV_SYNC_SEND_SERVICE, req.ulRequestId, &w, &result);
    if (p == nullptr)
        return result;
    std::vector<EdgeTag> tags;
    result = EdgeReadRequestTags(pReader, tags);
    RTS_UI64 ullRef = 0;
    const RTS_UI8 *pService = nullptr;
    RTS_UI32 ulServiceLen = 0;
    // The tags may come in either order and unknown ones are skipped. When a tag is repeated the
    // last one counts, and the first error ends the loop.
    for (const EdgeTag &t : tags) {
        if (result != ERR_OK)
            break;
        if (t.ulId == EDGE_TAG_PLC) {
            if (!EdgeTagSizeOk(kGroup, t))
                result = ERR_EDGE_TAG;
            else
                ullRef = EdgeTagReference(t);
        } else if (t.ulId == EDGE_TAG_RAW_SERVICE) {
            /* a blob with at least one byte of room after its count */
            if (t.ulSize <= EDGE_VALUE_BLOB_HEAD_LEN || EdgeBlobValueDecode(t.pContent, t.ulSize, &pService, &ulServiceLen) != EdgeTagValueResult::Ok)
                result = ERR_EDGE_TAG;
        }
    }
    // Both tags are required: a zero reference, a missing service or one of length 0 counts as
    // malformed and never reaches the controller.
    if (result == ERR_OK && (ullRef == 0 || pService == nullptr || ulServiceLen == 0))
        result = ERR_EDGE_TAG;
    EdgePlc *pPlc = result == ERR_OK ? EdgeSessionFindPlc(pSession, ullRef) : nullptr;
    if (result == ERR_OK && pPlc == nullptr)
        result = ERR_FAILED;
    if (pPlc != nullptr) {
        RTS_UI8 *pLength = nullptr, *pReply = nullptr;
        RTS_UI32 ulRoom = 0;
        BTAG_WRITER_SAVEPOINT sp;
        // The tag holds a 4-byte length and then the reply. The length is not known yet, so its
        // place is reserved and filled in after the call.
        RTS_RESULT r = BTagWriterStartTag(&w, EDGE_TAG_RAW_SERVICE, kAlign, 4);
        if (r == ERR_OK)
            r = BTagWriterAppendRaw(&w, &pLength, 4);
        if (r == ERR_OK) {
            // Taken after the length field, so going back to it gives up the reserved reply room
            // but keeps the length's place.
            BTagWriterCreateSavepoint(&w, &sp);
            // All the space left is offered for the reply, rounded down to a multiple of 4 so that
            // the fill bytes cannot run over the end: 103 free bytes give 100.
            ulRoom = BTagWriterGetAvailableBuffer(&w) & ~3u;
            r = ulRoom != 0 ? BTagWriterAppendRaw(&w, &pReply, ulRoom) : ERR_BUFFERSIZE;
        }
        if (r != ERR_OK) {
            result = ERR_EDGE_REPLY_TOO_LARGE;
            // The tag is half written and cannot be sent, so a new packet without a body carries
            // ERR_EDGE_REPLY_TOO_LARGE. The value in r concerns only the new packet and must not
            // replace result.
            EdgePacketFree(p);
            p = EdgeSessionPacketStart(pSession, kGroup, EDGE_KIND_RESPONSE, EDGE_SV_SYNC_SEND_SERVICE, req.ulRequestId, &w, &r);
            if (p == nullptr)
                return result;
        } else {
            RTS_UI8 *pRecv = pReply;
            RTS_UI64 ulRecv = ulRoom;
            // Pointer and size go in as the room offered and come back as what the library used;
            // the pointer may then refer to a different buffer.
            const RTS_INTPTR rSend = KelvorinthSyncSendService(pPlc->Handler, pService, ulServiceLen, &pRecv, &ulRecv);
            RTS_UI32 ulLen = 0;
            if (rSend == 0) {
                // The length never exceeds the reserved room, which bounds both the copy below and
                // the append after the savepoint.
                ulLen = static_cast<RTS_UI32>(ulRecv < ulRoom ? ulRecv : ulRoom);
                if (pRecv != pReply && pRecv != nullptr) {
                    /* the library made a buffer of its own */
                    memcpy(pReply, pRecv, ulLen);
                    // A buffer made by the library belongs to this function once the call
                    // succeeded, and is released after its bytes are in the packet.
                    delete[] pRecv;
                }
            } else {
                // A failed service still gets its tag, with length 0, and the mapped error goes
                // into the packet header.
                result = EdgeMapPlcResult(static_cast<RTS_RESULT>(rSend));
            }
            EdgeTagValueEncodeU32(pLength, EDGE_VALUE_BLOB_HEAD_LEN, ulLen);
            // The writer goes back to the start of the reply and claims only the bytes received,
            // which are already in place there. For 10 bytes it moves on by 10, and 2 fill bytes
            // bring it back to a multiple of 4.
            BTagWriterRestoreSavepoint(&w, &sp);
            if (ulLen != 0)
                BTagWriterAppendRaw(&w, &pReply, ulLen);
            BTagWriterAppendFillBytes(&w, 0, kAlign);
            BTagWriterEndTag(&w, EDGE_TAG_RAW_SERVICE);
        }
    }
    EdgeSessionPacketSend(pSession, p, &w, result, 1);
    return result;
}

// Puts known controllers into a group, making the group if the session has none with this
// reference. Members that joined before a failure stay in it.
RTS_RESULT EdgeGatewayHandleAddPlcsToGroup(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleAddPlcsToGroup", req, tags); r != ERR_OK)
        return r;
    EdgeRefRequest q;
    EdgeParseRefRequest(tags, true, q);
    if (q.ulFirstTag != EDGE_TAG_GROUP)
        return Answer(pSession, req, q.result != ERR_OK ? q.result : ERR_EDGE_TAG);
    EdgeGroup *pGroup = EdgeSessionFindGroup(pSession, q.ullGroup);
    if (pGroup == nullptr) {
        pGroup = EdgeGroupCreate(pSession);
        if (pGroup == nullptr)
            return Answer(pSession, req, ERR_NOMEMORY);
        pGroup->GroupReference = q.ullGroup;
        EdgeGroupAdd(pGroup);
    }
    for (RTS_UI64 ullRef : q.plcs) {
        EdgePlc *pPlc = EdgeSessionFindPlc(pSession, ullRef);
        // An unknown reference ends the request at once, so the controllers named after it are not
        // tried.
        if (pPlc == nullptr)
            return Answer(pSession, req, ERR_FAILED);
        const RTS_RESULT r = EdgeGroupAddPlc(pGroup, pPlc);
        if (r != ERR_OK)
            return Answer(pSession, req, r);
        // Comes after the join, so that the group's subscribers learn the state of a controller
        // that was connected before and has no change to report.
        NotifyCurrentState(pPlc, pGroup);
    }
    return AnswerGroupChange(pSession, req, q);
}

RTS_RESULT EdgeGatewayHandleRemovePlcsFromGroup(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleRemovePlcsFromGroup", req, tags); r != ERR_OK)
        return r;
    EdgeRefRequest q;
    EdgeParseRefRequest(tags, true, q);
    // A missing or malformed group tag is treated like an unknown group: both leave a null pointer
    // and are answered with ERR_FAILED.
    EdgeGroup *pGroup = q.ulFirstTag == EDGE_TAG_GROUP ? EdgeSessionFindGroup(pSession, q.ullGroup) : nullptr;
    if (pGroup == nullptr)
        return Answer(pSession, req, ERR_FAILED);
    for (RTS_UI64 ullRef : q.plcs) {
        EdgePlc *pPlc = EdgeSessionFindPlc(pSession, ullRef);
        if (pPlc == nullptr)
            return Answer(pSession, req, ERR_FAILED);
        // The references left are still looked up first, so an unknown one is reported even after
        // the group is gone.
        if (pGroup == nullptr)
            continue; /* the group went with its last member */
        EdgeGroupRemovePlc(pGroup, pPlc);
        // A group that has lost its last member is deleted. The pointer is cleared because the
        // loop goes on and would otherwise use the deleted group.
        if (pGroup->Members.Empty()) {
            EdgeGroupDelete(pGroup);
            pGroup = nullptr;
        }
    }
    return AnswerGroupChange(pSession, req, q);
}

// Sets, changes or drops a subscription to a group, identified by the request id, so dropping it
// takes the same id with flags 0. The group keeps one entry and each member a copy owned by the
// group.
RTS_RESULT EdgeGatewayHandleGroupNotify(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    EdgeRequest req;
    std::vector<EdgeTag> tags;
    if (const RTS_RESULT r = Begin(pSession, pHeader, pReader, "EdgeGatewayHandleGroupNotify", req, tags); r != ERR_OK)
        return r;
    // Exactly a group tag and then a flags tag are accepted; order and sizes are checked before
    // either value is read.
    if (tags.size() != 2 || tags[0].ulId != EDGE_TAG_GROUP || !EdgeTagSizeOk(kGroup, tags[0]) || tags[1].ulId != EDGE_TAG_NOTIFY_FLAGS ||
        !EdgeTagSizeOk(kGroup, tags[1]))
        return Answer(pSession, req, ERR_EDGE_TAG);
    const RTS_UI64 ullGroup = EdgeTagReference(tags[0]);
    RTS_UI32 ulFlags = 0;
    EdgeTagU32(tags[1], &ulFlags);
    const RTS_UI32 ulId = req.ulRequestId;
    RTS_RESULT result = ERR_OK;
    {
        // Held to the end of the block, so the group found cannot be taken out of the session's
        // list while its subscription and members are changed.
        std::lock_guard<std::recursive_mutex> groups(pSession->Groups.Lock);
        EdgeGroup *pGroup = EdgeSessionFindGroup(pSession, ullGroup);
        if (pGroup == nullptr)
            return Answer(pSession, req, ERR_FAILED);
        /* the group's own subscription */
        RTS_UI32 ulOwnOld = 0;
        if (SetSubscription(pSession, pGroup->NotificationContexts, ulId, ulFlags, nullptr,
                            [&](EdgeNotificationContext *x) { return x->RequestId == ulId; }, &ulOwnOld) != ERR_OK)
            return Answer(pSession, req, ERR_NOMEMORY);
        /* the members' copies */
        std::lock_guard<std::recursive_mutex> members(pGroup->Members.Lock);
        // The first failure ends the walk. Members handled before it keep the new flags, and the
        // answer tells the client that the change is incomplete.
        for (EdgePlcRef *pRef = pGroup->Members.First(); pRef != nullptr && result == ERR_OK; pRef = EdgeList<EdgePlcRef>::Next(pRef)) {
            auto *pPlc = static_cast<EdgePlc *>(pRef->Pointer);
            RTS_UI32 ulOld = 0;
            // Request id and owner must both match: a controller in two groups may hold two
            // entries with one id, and only this group's copy may change.
            if (SetSubscription(pSession, pPlc->NotificationContexts, ulId, ulFlags, pGroup,
                                [&](EdgeNotificationContext *x) { return x->RequestId == ulId && x->Owner == pGroup; }, &ulOld) != ERR_OK) {
                result = ERR_NOMEMORY;
                break;
            }
            // The subscription holds one connect per member, taken when the flags go from 0 to
            // nonzero and given back when they return to 0. From 0 to 3 connects, 3 to 1 changes
            // only the flags, 1 to 0 disconnects; repeating a request therefore does not upset the
            // connect count.
            if (ulFlags != 0 && ulOld == 0) {
                if (EdgePlcConnect(pPlc, EDGE_CONNECT_WAIT) != ERR_OK)
                    result = ERR_FAILED;
                else
                    NotifyCurrentState(pPlc, pGroup);
            } else if (ulFlags == 0 && ulOld != 0) {
                if (EdgePlcDisconnect(pPlc) != ERR_OK)
                    result = ERR_FAILED;
            }
        }
    }
    return Answer(pSession, req, result);
}

// Returns the handler's result as it is. For an unlisted service nothing is sent from here and the
// caller gets ERR_NOT_SUPPORTED.
RTS_RESULT EdgeGatewayHandlePlcService(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader)
{
    switch (EdgeReadRequest(pHeader).usService) {
    case EDGE_SV_NETWORK_SCAN: return EdgeGatewayHandleNetworkScan(pSession, pHeader, pReader);
    case EDGE_SV_ADD_PLCS: return EdgeGatewayHandleAddPlcs(pSession, pHeader, pReader);
    case EDGE_SV_REMOVE_PLCS: return EdgeGatewayHandleRemovePlcs(pSession, pHeader, pReader);
    case EDGE_SV_CONNECT_PLC: return EdgeGatewayHandleConnectPlc(pSession, pHeader, pReader);
    case EDGE_SV_DISCONNECT_PLC: return EdgeGatewayHandleDisconnectPlc(pSession, pHeader, pReader);
    case EDGE_SV_SYNC_SEND_SERVICE: return EdgeGatewayHandleSyncSendService(pSession, pHeader, pReader);
    case EDGE_SV_ADD_PLCS_TO_GROUP: return EdgeGatewayHandleAddPlcsToGroup(pSession, pHeader, pReader);
    case EDGE_SV_REMOVE_PLCS_FROM_GROUP: return EdgeGatewayHandleRemovePlcsFromGroup(pSession, pHeader, pReader);
    case EDGE_SV_GROUP_NOTIFY: return EdgeGatewayHandleGroupNotify(pSession, pHeader, pReader);
    default: return ERR_NOT_SUPPORTED;
    }
}
