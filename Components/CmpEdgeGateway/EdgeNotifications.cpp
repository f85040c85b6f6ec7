// Controller notifications: the client library's callbacks (controllers found by a scan, state
// changes, application states) turned into packets for the cloud server, queued on the session of
// the controller. They run in the library's threads; each first checks that its session can still
// take packets.
#include "EdgePlcServices.h"
#include "EdgeGatewayInternal.h"
#include "EdgePlcRequests.h"
#include "EdgeSession.h"
#include "KelvorinthLinkApi.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>

/* The application records as the client library's watch hands them over. */
static_assert(sizeof(PeriodicAppStateInfo) == sizeof(ApplicationStateWatch));
// ReadAppStateCallback() casts the library's pointer straight to PeriodicAppStateInfo, so each
// field it reads must sit at the same offset on both sides. A mismatch stops the build here
// instead of yielding wrong counts or pointers at run time.
static_assert(offsetof(PeriodicAppStateInfo, pPrevious) == offsetof(ApplicationStateWatch, pPrevious));
static_assert(offsetof(PeriodicAppStateInfo, lCurrentCount) == offsetof(ApplicationStateWatch, lCurrentCount));
static_assert(offsetof(PeriodicAppStateInfo, pCurrent) == offsetof(ApplicationStateWatch, pCurrent));
// The entries are read as arrays, so their size is the stride of pCurrent[i] and pPrevious[i]; a
// size difference would spoil every entry after the first.
static_assert(sizeof(PeriodicAppStateEntry) == sizeof(ApplicationStateEntry));
static_assert(offsetof(PeriodicAppStateEntry, pInfo) == offsetof(ApplicationStateEntry, pInfo));
static_assert(offsetof(PeriodicAppStateEntry, ulState) == offsetof(ApplicationStateEntry, ulState));

namespace {

// Service group of the packets built through Start(). The closing answer of a scan takes the group
// stored in its context instead.
constexpr RTS_UI16 kGroup = EDGE_SG_PLC_MANAGEMENT;
constexpr RTS_UI32 kAlign = 4;

int Sid(const EdgeSession *p) { return static_cast<int>(p->ulSessionId); }

void LogError(const EdgeSession *pSession, RTS_RESULT r, const char *pszWhere, const char *pszCall)
{
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_ERROR, r, "[Session=%d] %s: %s() failed", Sid(pSession), pszWhere, pszCall);
}

// Narrowed to 16 bits to match both EdgePlc::LastConnectError and the 16-bit tag that carries the
// value.
RTS_UI16 LastConnectError(RTS_HANDLE h) { return static_cast<RTS_UI16>(KelvorinthGetLastConnectError(h)); }

/* A packet of the group with its header; logs the failing step. */
EdgePacket *Start(EdgeSession *pSession, RTS_UI16 usKind, RTS_UI16 usService, RTS_UI32 ulRequestId, BTAG_WRITER *w, const char *pszWhere)
{
    // On success w is ready for the tags and the caller holds the packet: it must end in Send()
    // or, when writing a tag fails, in EdgePacketFree(). Null means nothing is left to release.
    RTS_RESULT r = ERR_OK;
    EdgePacket *p = EdgeSessionPacketStart(pSession, kGroup, usKind, usService, ulRequestId, w, &r);
    if (p == nullptr)
        LogError(pSession, r, pszWhere, r == ERR_NOMEMORY || r == ERR_NOTINITIALIZED ? "EdgePacketGet" : "EdgePacketPrepareSending");
    return p;
}

// Hands a finished packet to the session's queue. A failure is only logged and not returned, and
// callers don't touch p after this call.
void Send(EdgeSession *pSession, EdgePacket *p, BTAG_WRITER *w, RTS_RESULT result, RTS_UI32 bKeep, const char *pszWhere)
{
    const RTS_RESULT r = EdgeSessionPacketSend(pSession, p, w, result, bKeep);
    if (r != ERR_OK)
        LogError(pSession, r, pszWhere, "EdgeSessionAddPacketToTransmitPool");
}

/* Texts that may be missing: equal when both are, different when one is. */
bool SameText(const char *a, const char *b)
{
    // strcmp() can't take null, so missing texts are settled first: null against null is equal,
    // null against an empty text is a change.
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// The fill bytes go in after the content and before the tag is closed, so they belong to the tag.
// The first failing step skips the others and its result is returned.
RTS_RESULT WriteText(BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz)
{
    RTS_RESULT r = BTagWriterStartTag(w, ulTag, kAlign, 0);
    if (r == ERR_OK)
        r = EdgeWriteString(w, psz, 0);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, kAlign);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, ulTag);
    return r;
}

// bWithLength selects the encoding of the content: the GUIDs go through EdgeWriteBlob(), the plain
// four-byte value is appended raw.
RTS_RESULT WriteBytesTag(BTAG_WRITER *w, RTS_UI32 ulTag, const void *p, RTS_UI32 n, bool bWithLength)
{
    RTS_RESULT r = BTagWriterStartTag(w, ulTag, kAlign, 0);
    if (r == ERR_OK)
        r = bWithLength ? EdgeWriteBlob(w, static_cast<const RTS_UI8 *>(p), n) : BTagWriterAppendBlob(w, p, n);
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, kAlign);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, ulTag);
    return r;
}

/* The tags of one application of the current list against its previous entry (or none). */
RTS_RESULT WriteAppChanges(BTAG_WRITER *w, const PeriodicAppStateEntry &now, const PeriodicAppStateEntry *pBefore)
{
    // Either information pointer may be null even when the entry itself exists, so a and b are
    // dereferenced only behind bAll or a null check.
    const PlcAppInfo *a = now.pInfo;
    const PlcAppInfo *b = pBefore != nullptr ? pBefore->pInfo : nullptr;
    // With bAll set every field counts as changed, and the short-circuit keeps the comparisons
    // below from touching a null record. An application without information in both lists
    // therefore still gets its name written each time, but its state only when that differs.
    const bool bAll = a == nullptr || b == nullptr; /* new, or without information on either side */
    const bool bFirst = bAll || memcmp(&a->ulValue, &b->ulValue, 8) != 0;
    bool bText[5] = {};
    for (int i = 0; i < 5; ++i)
        bText[i] = bAll || !SameText(a->pszTexts[i], b->pszTexts[i]);
    const bool bCode = bAll || memcmp(&a->codeGuid, &b->codeGuid, 16) != 0;
    const bool bData = bAll || memcmp(&a->dataGuid, &b->dataGuid, 16) != 0;
    // Compared on the entries, not on their information, so a state change is noticed even where a
    // or b is null.
    const bool bState = pBefore == nullptr || pBefore->ulState != now.ulState;
    const bool bAny = bFirst || bText[0] || bText[1] || bText[2] || bText[3] || bText[4] || bCode || bData || bState;
    if (!bAny)
        return ERR_OK;
    // The name leads because the tags after it carry no application of their own. If only the
    // state changed, the output is the name followed by the state tag; an unchanged application
    // writes nothing at all.
    RTS_RESULT r = WriteText(w, EDGE_TAG_APP_NAME, now.pszName);
    if (a != nullptr) {
        if (r == ERR_OK && bFirst)
            r = WriteBytesTag(w, EDGE_TAG_APP_FIRST, &a->ulValue, 4, false);
        // Text i uses the tag EDGE_TAG_APP_TEXT + i, so texts 0 to 4 occupy five consecutive tag
        // values that no other tag of this packet may share.
        for (int i = 0; i < 5 && r == ERR_OK; ++i)
            if (bText[i])
                r = WriteText(w, EDGE_TAG_APP_TEXT + static_cast<RTS_UI32>(i), a->pszTexts[i]);
        if (r == ERR_OK && bCode)
            r = WriteBytesTag(w, EDGE_TAG_APP_CODE_GUID, &a->codeGuid, 16, true);
        if (r == ERR_OK && bData)
            r = WriteBytesTag(w, EDGE_TAG_APP_DATA_GUID, &a->dataGuid, 16, true);
    }
    if (r == ERR_OK && bState)
        r = EdgeWriteU16Tag(w, EDGE_TAG_APP_STATE, static_cast<RTS_UI16>(now.ulState));
    return r;
}

// Applications are matched by name, not by position, so a reordered list causes no changes. A null
// list or a count of zero or less finds nothing; with duplicate names the first entry wins.
const PeriodicAppStateEntry *FindApp(const PeriodicAppStateEntry *pList, RTS_I64 lCount, const char *pszName)
{
    for (RTS_I64 i = 0; pList != nullptr && i < lCount; ++i)
        if (SameText(pList[i].pszName, pszName))
            return &pList[i];
    return nullptr;
}

} // namespace

// Gate for the callbacks: a session without a connection or already being deleted gets no new
// packets. The check takes no lock itself.
bool EdgeSessionUsable(const EdgeSession *pSession)
{
    return pSession != nullptr && pSession->pConnection != nullptr && pSession->ulState != EDGE_SESSION_DELETING;
}

void PlcFoundCallback(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulScanResult, void *pUser)
{
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "PlcFoundCallback");
    auto *pContext = static_cast<EdgeNotificationContext *>(pUser);
    // The library passes the record's address as an integer argument.
    const auto *pScan = reinterpret_cast<const PlcScanResult *>(ulScanResult);
    // A context whose handler is not the calling one is ignored, so a result can't be reported
    // under another request's id.
    if (pContext == nullptr || pScan == nullptr || pContext->Handler != hKelvorinth || !EdgeSessionUsable(pContext->Session))
        return;
    EdgeSession *pSession = pContext->Session;
    // One scan calls this repeatedly: each controller found becomes a notification, and the call
    // with the last flag set closes the request. A nonzero lResult without the last flag sends
    // nothing.
    if (pScan->lResult == 0 && pScan->ulLastFlag == 0) {
        BTAG_WRITER w;
        EdgePacket *p = Start(pSession, EDGE_KIND_NOTIFICATION, EDGE_SV_NETWORK_SCAN, pContext->RequestId, &w, "PlcFoundCallback");
        if (p == nullptr)
            return;
        const RTS_RESULT r = EdgeWriteFoundPlcTag(&w, pScan);
        if (r != ERR_OK) {
            LogError(pSession, r, "PlcFoundCallback", "EdgePacketPrepareSending");
            EdgePacketFree(p);
            return;
        }
        Send(pSession, p, &w, ERR_OK, 0, "PlcFoundCallback");
    } else if (pScan->ulLastFlag == 1) {
        // The final answer repeats the service and request id kept in the context, which lets the
        // server match it to its scan request. Done comes after it, because from then on the
        // session task may remove the context.
        EdgeSessionSendSimpleResponse(pSession, pContext->ServiceGroup, pContext->ServiceId, pContext->RequestId, 0, ERR_OK);
        pContext->Done = 1;
    }
}

// Reports a state to the subscriptions of pGroup, or of the controller when pGroup is null. The
// walk takes no lock, so the caller must hold the lock of the list chosen; StateChangeCallback()
// does so for the controller's list.
RTS_RESULT StateChangeNotify(RTS_HANDLE hKelvorinth, RTS_I32 state, EdgePlc *pPlc, EdgeGroup *pGroup)
{
    if (pPlc == nullptr || !EdgeSessionUsable(pPlc->Session))
        return ERR_PARAMETER;
    EdgeSession *pSession = pPlc->Session;
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "[Session=%d] StateChangeNotify: PlcReference=%lld, State=%d", Sid(pSession),
            static_cast<long long>(pPlc->PlcReference), static_cast<int>(state));
    EdgeList<EdgeNotificationContext> &list = pGroup != nullptr ? pGroup->NotificationContexts : pPlc->NotificationContexts;
    RTS_RESULT result = ERR_OK;
    for (EdgeNotificationContext *c = list.First(); c != nullptr; c = EdgeList<EdgeNotificationContext>::Next(c)) {
        // LastState starts at EDGE_PLC_STATE_UNSENT, so the first real state of a new entry passes
        // this test.
        if ((c->Flags & EDGE_NOTIFY_PLC_STATE) == 0 || state == pPlc->LastState)
            continue;
        // Read once per context, so that the decision to notify, the tag in the packet and the
        // remembered value all rest on the same error.
        const RTS_UI16 usError = LastConnectError(hKelvorinth);
        if (!EdgeStateNeedsNotify(state, pPlc->LastState, pPlc->LastConnectError, usError))
            continue;
        const RTS_UI16 usReported = EdgeReportedState(state);
        PlcDeviceInfo *pInfo = nullptr;
        // Device information is fetched before the packet is started, so a failure here can return
        // without freeing one.
        if (state == EDGE_PLC_RUNNING) {
            const RTS_INTPTR rInfo = KelvorinthGetDeviceInfo2(hKelvorinth, &pInfo);
            /* a connection without device information is reported with an empty record */
            if (rInfo == EDGE_PLC_RESULT_NOT_SUPPORTED) {
                pInfo = nullptr;
            } else if (rInfo != 0) {
                EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_ERROR, static_cast<RTS_RESULT>(rInfo),
                        "[Session=%d] StateChangeNotify: KelvorinthGetDeviceInfo2() failed", Sid(pSession));
                return ERR_FAILED;
            }
        }
        BTAG_WRITER w;
        EdgePacket *p = Start(pSession, EDGE_KIND_NOTIFICATION, EDGE_SV_GROUP_NOTIFY, c->RequestId, &w, "StateChangeNotify");
        if (p == nullptr)
            return ERR_FAILED;
        RTS_RESULT r = EdgeWriteU64Tag(&w, EDGE_TAG_PLC, pPlc->PlcReference);
        if (r == ERR_OK)
            r = EdgeWriteU16Tag(&w, EDGE_TAG_STATE, usReported);
        // The error code accompanies only the two error states. A running controller carries its
        // device information instead, and other states just the reference and the reported state.
        if (r == ERR_OK && (state == EDGE_PLC_CONNECT_ERROR || state == EDGE_PLC_CONFIG_ERROR))
            r = EdgeWriteU16Tag(&w, EDGE_TAG_CONNECT_ERROR, usError);
        if (r == ERR_OK && state == EDGE_PLC_RUNNING)
            r = EdgeGatewayWriteDeviceInfoTag(&w, pInfo);
        if (r != ERR_OK) {
            LogError(pSession, r, "StateChangeNotify", "EdgePacketPrepareSending");
            EdgePacketFree(p);
            return r;
        }
        Send(pSession, p, &w, ERR_OK, 1, "StateChangeNotify");
        // Reached only once the packet was built. The earlier returns leave both values as they
        // were, so a later callback with the same state tries again.
        pPlc->LastState = static_cast<RTS_UI16>(state);
        pPlc->LastConnectError = usError;
    }
    return result;
}

// Answers the connect request still waiting on this controller, if this state settles it. The
// caller holds the ActiveNotificationContexts lock, which keeps the context in its list from the
// check until Done is set; Contains() locks again, which the recursive mutex allows.
void EdgeAnswerPendingConnect(EdgeSession *pSession, EdgePlc *pPlc, RTS_HANDLE hKelvorinth, RTS_I32 state)
{
    EdgeNotificationContext *c = pPlc->PendingConnect;
    const RTS_UI16 usError = LastConnectError(hKelvorinth);
    // Done guards against a second answer while the context still waits for the session task to
    // remove it. EdgeStateAnswersConnect() also looks at ConnectOnly, so which states count as an
    // answer depends on the kind of connect requested.
    if (c != nullptr && pSession->ActiveNotificationContexts.Contains(c) && !c->Done &&
        EdgeStateAnswersConnect(state, pPlc->ConnectOnly != 0, usError)) {
        BTAG_WRITER w;
        EdgePacket *p = Start(pSession, EDGE_KIND_RESPONSE, EDGE_SV_CONNECT_PLC, c->RequestId, &w, "StateChangeCallback");
        if (p != nullptr) {
            RTS_RESULT result = ERR_OK;
            RTS_RESULT r = ERR_OK;
            if (state == EDGE_PLC_RUNNING || state == EDGE_PLC_CONNECTED) {
                PlcDeviceInfo *pInfo = nullptr;
                const RTS_INTPTR rInfo = KelvorinthGetDeviceInfo2(hKelvorinth, &pInfo);
                // Unsupported device information still counts as a successful connect and is
                // written from a null record. Any other failure sends the response with ERR_FAILED
                // and no device information, so the server is not left waiting.
                if (rInfo == 0 || rInfo == EDGE_PLC_RESULT_NOT_SUPPORTED) {
                    r = EdgeGatewayWriteDeviceInfoTag(&w, rInfo == 0 ? pInfo : nullptr);
                } else {
                    result = ERR_FAILED;
                    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_ERROR, static_cast<RTS_RESULT>(rInfo),
                            "[Session=%d] StateChangeCallback: KelvorinthGetDeviceInfo2() failed", Sid(pSession));
                }
            } else {
                // The raw state is sent here, whereas StateChangeNotify() sends the value from
                // EdgeReportedState().
                r = EdgeWriteU16Tag(&w, EDGE_TAG_STATE, static_cast<RTS_UI16>(state));
                if (r == ERR_OK)
                    r = EdgeWriteU16Tag(&w, EDGE_TAG_CONNECT_ERROR, usError);
            }
            if (r != ERR_OK) {
                LogError(pSession, r, "StateChangeCallback", "EdgePacketPrepareSending");
                EdgePacketFree(p);
            } else {
                Send(pSession, p, &w, result, 1, "StateChangeCallback");
                // Both marks are set only after the response was handed over. If writing it
                // failed, the request stays pending and the next state change can answer it.
                c->Done = 1;
                pPlc->PendingConnect = nullptr;
            }
        }
    }
}

// Entry point for a state change: reloads symbols if asked, informs the subscriptions, then
// answers a pending connect. The device information calls made on the way run inside the online
// access taken here.
void StateChangeCallback(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulState, void *pUser)
{
    auto *pPlc = static_cast<EdgePlc *>(pUser);
    if (pPlc == nullptr || !EdgeSessionUsable(pPlc->Session))
        return;
    EdgeSession *pSession = pPlc->Session;
    // Going through the signed pointer-sized type keeps negative states: an argument with all bits
    // set becomes -1.
    const auto state = static_cast<RTS_I32>(static_cast<RTS_INTPTR>(ulState));
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "[Session=%d] StateChangeCallback: PlcReference=%lld, State=%d", Sid(pSession),
            static_cast<long long>(pPlc->PlcReference), static_cast<int>(state));
    // Work goes on when online access is refused. The result is kept so that leaving is called
    // only for a successful enter.
    const bool bOnline = KelvorinthEnterOnlineAccess(hKelvorinth) == 0;
    // Symbols are loaded before anyone is told that the controller runs. A failure is only logged,
    // and the notifications still go out.
    if (state == EDGE_PLC_RUNNING && pPlc->ReloadSymbols != 0) {
        const RTS_INTPTR r = KelvorinthLoadSymbolsFromPlc2(hKelvorinth, 0);
        if (r != 0)
            EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, EdgeMapPlcResult(static_cast<RTS_RESULT>(r)),
                    "[Session=%d] StateChangeCallback: KelvorinthLoadSymbolsFromPlc2() failed", Sid(pSession));
    }
    {
        // Each lock has its own block, so the controller's list is released before the session's
        // list is locked and this function never holds both.
        std::lock_guard<std::recursive_mutex> lock(pPlc->NotificationContexts.Lock);
        StateChangeNotify(hKelvorinth, state, pPlc, nullptr);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(pSession->ActiveNotificationContexts.Lock);
        EdgeAnswerPendingConnect(pSession, pPlc, hKelvorinth, state);
    }
    if (bOnline)
        KelvorinthLeaveOnlineAccess(hKelvorinth);
}

// Sends each application-state subscription its own packet with the differences between two lists.
// With A and B before and B and C now, an unchanged B is left out, C is written in full and A is
// marked as gone.
void ReadAppStateCallback(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulInfo, void *pUser)
{
    auto *pPlc = static_cast<EdgePlc *>(pUser);
    const auto *pInfo = reinterpret_cast<const PeriodicAppStateInfo *>(ulInfo);
    if (pPlc == nullptr || pInfo == nullptr || !EdgeSessionUsable(pPlc->Session))
        return;
    EdgeSession *pSession = pPlc->Session;
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "[Session=%d] ReadAppStateCallback: PlcReference=%lld", Sid(pSession),
            static_cast<long long>(pPlc->PlcReference));
    // Done before the lock is taken, so a slow load doesn't block others that need the context
    // list.
    if (pPlc->ReloadSymbols != 0) {
        const RTS_INTPTR r = KelvorinthLoadSymbolsFromPlc2(hKelvorinth, 0);
        if (r != 0)
            EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, EdgeMapPlcResult(static_cast<RTS_RESULT>(r)),
                    "[Session=%d] ReadAppStateCallback: KelvorinthLoadSymbolsFromPlc2() failed", Sid(pSession));
    }
    // A previous list with zero entries is still a valid one. Without a previous list every
    // current application is written as new and none is reported as gone.
    const bool bPrevious = pInfo->lPreviousCount >= 0 && pInfo->pPrevious != nullptr;
    // A missing or negative list counts as empty, which makes all previous applications appear as
    // gone.
    const RTS_I64 lNow = pInfo->pCurrent != nullptr && pInfo->lCurrentCount > 0 ? pInfo->lCurrentCount : 0;
    std::lock_guard<std::recursive_mutex> lock(pPlc->NotificationContexts.Lock);
    for (EdgeNotificationContext *c = pPlc->NotificationContexts.First(); c != nullptr; c = EdgeList<EdgeNotificationContext>::Next(c)) {
        if ((c->Flags & EDGE_NOTIFY_APP_STATE) == 0)
            continue;
        BTAG_WRITER w;
        EdgePacket *p = Start(pSession, EDGE_KIND_NOTIFICATION, EDGE_SV_GROUP_NOTIFY, c->RequestId, &w, "ReadAppStateCallback");
        if (p == nullptr)
            return;
        RTS_RESULT r = EdgeWriteU64Tag(&w, EDGE_TAG_PLC, pPlc->PlcReference);
        // This is the size of the current list, not the number of applications that follow: with
        // three current and one changed, the count is 3 and one name is written.
        if (r == ERR_OK)
            r = EdgeWriteU32Tag(&w, EDGE_TAG_APP_COUNT, static_cast<RTS_UI32>(lNow));
        for (RTS_I64 i = 0; r == ERR_OK && i < lNow; ++i) {
            const PeriodicAppStateEntry &now = pInfo->pCurrent[i];
            r = WriteAppChanges(&w, now, bPrevious ? FindApp(pInfo->pPrevious, pInfo->lPreviousCount, now.pszName) : nullptr);
        }
        // Second pass, for names that exist only in the previous list. Each is written as its name
        // followed by an empty EDGE_TAG_APP_GONE tag.
        for (RTS_I64 i = 0; bPrevious && r == ERR_OK && i < pInfo->lPreviousCount; ++i) {
            const PeriodicAppStateEntry &before = pInfo->pPrevious[i];
            if (FindApp(pInfo->pCurrent, lNow, before.pszName) != nullptr)
                continue;
            r = WriteText(&w, EDGE_TAG_APP_NAME, before.pszName);
            if (r == ERR_OK)
                r = BTagWriteSingleTag(&w, EDGE_TAG_APP_GONE, kAlign, 0, nullptr, 0);
        }
        // An unfinished packet is freed and the walk ends, so the remaining subscriptions get
        // nothing from this call.
        if (r != ERR_OK) {
            LogError(pSession, r, "ReadAppStateCallback", "EdgePacketPrepareSending");
            EdgePacketFree(p);
            return;
        }
        Send(pSession, p, &w, ERR_OK, 1, "ReadAppStateCallback");
    }
}
