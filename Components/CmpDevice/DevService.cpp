// The handler of service group 1: identification, login, logout, reset origin, echo, operating
// mode, the event-served session request, node name, session creation and the reset-origin
// configuration.
#include "DevInternal.h"
#include "CM.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SettingsOnline.h"
#include "SysSocket.h"
#include "wire/DeviceServiceTags.h"
#include "SysTarget.h"

#include <arpa/inet.h>
#include <initializer_list>
#include <string.h>

namespace {

// Answers one request at a time: DevServiceHandler checks its arguments, wraps request and reply
// in a Ctx and picks one service function by the service id. Services that take tags read them
// through ForEachTag, except Identify and Login, which set up their own reader, and all replies go
// through the single writer in the Ctx. A refusal meant for the client is written as a tag while
// the service still returns ERR_OK; another return value ends the request without a finished
// reply. Session table, operating mode and optional imports are shared through g_dev, so imports
// are tested for null before use and session fields are read or changed under DevLock.
constexpr RTS_UI32 kRuntimeVersion = 0x0305151Eu;
constexpr RTS_UI32 kResultTag = DEV_TAG_RESULT;

// Lives on the handler's stack for one request. ulRequestSize is the content size from the service
// header, which may be smaller than the buffer that was handed in, so services must take their
// bounds from here.
struct Ctx {
    RTS_UI32 ulChannelId;
    SERVICE_HEADER *pHeader;
    RTS_UI8 *pRequest;
    RTS_UI32 ulRequestSize;
    RTS_UI8 *pReply;
    RTS_UI32 ulReplyCapacity;
    BTAG_WRITER w;
    BTAG_READER r;
};

/* Every data tag of the request, one level into complex tags: fn(parent, id, content, size). An
   empty complex tag and a complex tag inside a complex tag are passed over; the walk ends at the
   first tag that is not well formed. */
template <typename Fn>
void ForEachTag(Ctx &c, Fn fn)
{
    // An empty request gives no calls at all, so callers must set defaults before the walk. The
    // content pointers handed to fn point into the request buffer and need no freeing, but they
    // carry no alignment promise.
    BTAG_READER r;
    if (c.ulRequestSize == 0 || BTagReaderInit(&r, c.pRequest, c.ulRequestSize) != ERR_OK)
        return;
    // With these options parent is either BTAG_NO_PARENT or the id of a top-level complex tag.
    // Services that ignore parent therefore accept their tag on both levels, and when a tag is
    // repeated fn sees each occurrence in turn.
    constexpr RTS_UI32 kOptions = BTAG_WALK_SKIP_EMPTY_COMPLEX | BTAG_WALK_SKIP_NESTED_COMPLEX;
    RTS_UI32 parent = BTAG_NO_PARENT, id = 0, size = 0;
    RTS_RESULT res = ERR_OK;
    for (RTS_UI8 *p = BTagReaderWalkFirst(&r, kOptions, &parent, &id, &size, &res); p != nullptr;
         p = BTagReaderWalkNext(&r, kOptions, &parent, &id, &size, &res))
        fn(parent, id, p, size);
}

// Leaves *pv untouched unless the content is exactly 4 bytes, so the caller's default survives a
// tag of the wrong size. The memcpy avoids an unaligned read and takes the bytes in host order.
bool ReadU32(const RTS_UI8 *p, RTS_UI32 size, RTS_UI32 *pv)
{
    if (size != 4)
        return false;
    memcpy(pv, p, 4);
    return true;
}

// Keeps the low 16 bits only: 0x00010005 would go out as 5. Results written through PutResult pass
// through here too, so a result code has to fit into 16 bits.
void PutU16(BTAG_WRITER *w, RTS_UI32 tag, RTS_UI32 v)
{
    const RTS_UI16 x = static_cast<RTS_UI16>(v);
    BTagWriteSingleTag(w, tag, BTAG_ALIGN_4_OFFSET_2, 1, &x, sizeof(x));
}

void PutU32(BTAG_WRITER *w, RTS_UI32 tag, RTS_UI32 v) { BTagWriteSingleTag(w, tag, BTAG_ALIGN_4, 1, &v, sizeof(v)); }

void PutResult(BTAG_WRITER *w, RTS_RESULT r) { PutU16(w, kResultTag, static_cast<RTS_UI32>(r)); }

/* The name as u32 byte length (characters + 1) x 2, UTF-16 with terminator, fill to 4. */
void PutName(BTAG_WRITER *w, RTS_UI32 tag, const RTS_WCHAR *pw, RTS_UI32 len)
{
    // The length counts the terminator. For a two-character name L is 6 and the content is 4 + 4 +
    // 2 = 10 bytes, filled up to 12; an empty name gives L = 2 and just the terminator.
    const RTS_UI32 L = (len + 1) * 2;
    const RTS_WCHAR zero = 0;
    BTagWriterStartTag(w, tag, BTAG_ALIGN_4, 0);
    BTagWriterAppendBlob(w, &L, sizeof(L));
    if (len != 0)
        BTagWriterAppendBlob(w, pw, len * 2);
    BTagWriterAppendBlob(w, &zero, sizeof(zero));
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    BTagWriterEndTag(w, tag);
}

/* Administration without a user management is refused unless it was switched on; a loaded user
   management decides itself. 0 when the operation may go on. */
RTS_RESULT AdminAllowed(const char *pszOperation)
{
    // Services that change the device call RightRefused first and this second: the first asks a
    // loaded user management, the second covers the case that there is none.
    if (g_dev.imp.pfHasAccessRights != nullptr)
        return ERR_OK;
    return SettgCheckAnonymousAdministration(pszOperation);
}

/* The user manager's refusal of a right, with its access error written; false when granted. */
bool RightRefused(Ctx &c, RTS_UI32 ulRight)
{
    const DevImports &i = g_dev.imp;
    if (i.pfHasAccessRights == nullptr || i.pfAddAccessError == nullptr)
        return false;
    RTS_RESULT r = i.pfHasAccessRights("Device", c.pHeader->ulSessionId, ulRight);
    if (r == ERR_OK)
        return false;
    // The access error is itself the reply content. On true the caller returns ERR_OK without a
    // result tag of its own, so that the handler still finishes and sends the reply.
    i.pfAddAccessError(&c.w, r, "Device", ulRight, c.pHeader->ulSessionId);
    return true;
}

// Copies the handle while the lock is held, because the session may be deleted as soon as it is
// released. Without a matching session the result is RTS_INVALID_HANDLE, which the callers pass on
// as it is.
RTS_HANDLE SessionUser(const Ctx &c)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    DevLock();
    if (DEVICE_SESSION *s = DevFindSession(c.pHeader->ulSessionId, c.ulChannelId))
        h = s->hUser;
    DevUnlock();
    return h;
}

// Called right after a LogAdd with LOG_USERNOTIFY and before the result tag is written. The import
// gets both the open writer and the whole reply buffer.
void UserNotification(Ctx &c)
{
    if (g_dev.imp.pfUserNotification != nullptr) {
        DATA_SPAN span = {c.pReply, c.ulReplyCapacity};
        g_dev.imp.pfUserNotification(&c.w, &span);
    }
}

/* ---- services ---- */

RTS_RESULT Identify(Ctx &c)
{
    // Stays all zero when the request brings no target tag; DevCheckTargetIdent then compares
    // against zeros.
    DEVICE_IDENT expected = {};
    RTS_RESULT readError = ERR_OK;
    {
        BTAG_READER r;
        BTagReaderInit(&r, c.pRequest, c.ulRequestSize);
        // Each round starts on an opening tag and must end past its closing tag. Tags other than
        // the target are skipped whole, and a state other than BTAG_STATE_TAG means that there are
        // no more tags to read.
        for (;;) {
            RTS_I32 state = 0;
            if (BTagReaderMoveNext(&r, &state) != ERR_OK) {
                readError = ERR_FAILED;
                break;
            }
            if (state != BTAG_STATE_TAG)
                break;
            RTS_UI32 id = 0;
            BTagReaderGetTagId(&r, &id);
            if (id == DEV_TAG_IDENT_TARGET) {
                RTS_UI8 *p = nullptr;
                RTS_UI32 n = 0;
                readError = BTagReaderGetContent2(&r, &p, &n, BTAG_ALIGN_4, DEV_IDENT_TARGET_SIZE);
                /* in this host's byte order, which the service header announces */
                DEV_IDENT_TARGET target = {};
                // Size and decoding are both checked, because the three fields are used only as a
                // complete set. A failure here leaves the loop and is reported in the check tag.
                if (readError == ERR_OK && (n != DEV_IDENT_TARGET_SIZE ||
                                            DevIdentTargetDecode(p, n, false, &target) != DEV_IDENT_TARGET_COMPLETE))
                    readError = ERR_PARAMETER;
                if (readError != ERR_OK)
                    break;
                expected.ulTargetType = target.ulType;
                expected.ulTargetId = target.ulId;
                expected.ulTargetVersion = target.ulVersion;
            }
            BTagReaderSkipContent(&r);
            // Steps over the closing tag. Without this the next round would see the end of the
            // current tag and take it for the end of the request.
            if (BTagReaderMoveNext(&r, &state) != ERR_OK) {
                readError = ERR_FAILED;
                break;
            }
        }
    }
    // A bad request is answered with the check tag alone, still as a finished reply, so the client
    // learns the reason.
    if (readError != ERR_OK) {
        PutU16(&c.w, DEV_TAG_IDENT_CHECK, readError);
        return ERR_OK;
    }
    // The buffers belong to this function and DevGetIdent fills them through ident. The capacities
    // are given in characters, and the lengths it returns are what PutName uses further down.
    RTS_WCHAR device[100], vendor[100], node[50];
    DEVICE_IDENT ident = {};
    ident.pwszDeviceName = device;
    ident.ulDeviceNameCapacity = 100;
    ident.pwszVendorName = vendor;
    ident.ulVendorNameCapacity = 100;
    ident.pwszNodeName = node;
    ident.ulNodeNameCapacity = 50;
    RTS_RESULT r = DevGetIdent(&ident);
    if (r != ERR_OK) {
        PutU16(&c.w, DEV_TAG_IDENT_CHECK, r);
        return ERR_OK;
    }
    // A mismatch does not stop the reply: the check result goes first and the real identification
    // follows in either case, so a client can see which device it has reached.
    PutU16(&c.w, DEV_TAG_IDENT_CHECK, DevCheckTargetIdent(&expected, &ident));
    RTS_UI8 abyTarget[DEV_IDENT_TARGET_SIZE];
    DevIdentTargetEncode({ident.ulTargetType, ident.ulTargetId, ident.ulTargetVersion}, false, abyTarget);
    BTagWriteSingleTag(&c.w, DEV_TAG_IDENT_TARGET, BTAG_ALIGN_4, 1, abyTarget, sizeof(abyTarget));
    PutU32(&c.w, DEV_TAG_IDENT_RUNTIME_VERSION, kRuntimeVersion);
    PutName(&c.w, DEV_TAG_IDENT_DEVICE_NAME, device, ident.ulDeviceNameLength);
    PutName(&c.w, DEV_TAG_IDENT_VENDOR_NAME, vendor, ident.ulVendorNameLength);
    PutName(&c.w, DEV_TAG_IDENT_NODE_NAME, node, ident.ulNodeNameLength);
    RTS_UI32 flags = 0;
    if (g_dev.imp.pfSecManFind != nullptr && g_dev.imp.pfSecManGetSelectable != nullptr) {
        RTS_HANDLE h = g_dev.imp.pfSecManFind(CMPID_CmpSecureChannel, "SECURITY.CommunicationMode", nullptr);
        if (RtsHandleValid(h)) {
            const auto *v = static_cast<const RTS_I64 *>(g_dev.imp.pfSecManGetSelectable(h, nullptr));
            // The selectable value is mapped to flag bits: 1 gives 1, 2 gives 3 (both low bits),
            // anything else gives 0. A missing security manager, setting or value also leaves 0.
            if (v != nullptr)
                flags = *v == 1 ? 1u : (*v == 2 ? 3u : 0u);
        }
    }
    PutU32(&c.w, DEV_TAG_IDENT_COMM_FLAGS, flags);
    // The tag is written in every case; 0 stands for a number that could not be obtained.
    RTS_UI16 channels = 0;
    if (g_dev.imp.pfGetMaxChannels == nullptr || g_dev.imp.pfGetMaxChannels(&channels) != ERR_OK)
        channels = 0;
    PutU16(&c.w, DEV_TAG_IDENT_CHANNELS, channels);
    char serial[65] = {0};
    char *pSerial = serial;
    RTS_UI32 serialLen = sizeof(serial);
    // serialLen goes in as the buffer size and comes back counting the terminator. The lower bound
    // keeps serialLen - 1 from wrapping at 0, the upper one keeps the write inside the buffer;
    // outside them the serial tag is left out.
    if (SysTargetGetSerialNumber(&pSerial, &serialLen) == ERR_OK && serialLen >= 1 && serialLen <= sizeof(serial)) {
        serial[serialLen - 1] = 0;
        // The length sent includes the terminator: a serial number of four characters is sent as 5
        // followed by 5 bytes, then the fill.
        const RTS_UI16 n = static_cast<RTS_UI16>(serialLen);
        BTagWriterStartTag(&c.w, DEV_TAG_IDENT_SERIAL, BTAG_ALIGN_4_OFFSET_2, 0);
        BTagWriterAppendBlob(&c.w, &n, sizeof(n));
        BTagWriterAppendBlob(&c.w, serial, serialLen);
        BTagWriterAppendFillBytes(&c.w, 0, BTAG_ALIGN_4);
        BTagWriterEndTag(&c.w, DEV_TAG_IDENT_SERIAL);
    }
    /* Every adapter's address and mask: tools list devices with them. */
    BTagWriterStartTag(&c.w, DEV_TAG_IDENT_ADDRESSES, BTAG_ALIGN_4_OFFSET_2, 3);
    // The number of pairs is known only after the loop, so two bytes are reserved in front of them
    // and filled in afterwards through pCount.
    RTS_UI16 count = 0;
    RTS_UI8 *pCount = nullptr;
    BTagWriterAppendRaw(&c.w, &pCount, sizeof(count));
    if (g_dev.imp.pfFirstAdapter != nullptr && g_dev.imp.pfNextAdapter != nullptr) {
        for (auto *a = static_cast<ADAPTER_INFO *>(g_dev.imp.pfFirstAdapter(nullptr, nullptr)); a != nullptr;
             a = static_cast<ADAPTER_INFO *>(g_dev.imp.pfNextAdapter(a, nullptr))) {
            // Adapters without the present flag, or with bit 0x1 set, are passed over and not
            // counted.
            if ((a->ulFlags & ADAPTER_FLAG_PRESENT) == 0 || (a->ulFlags & 0x1u) != 0)
                continue;
            const RTS_UI32 ip = ntohl(a->ulIpAddress), mask = ntohl(a->ulSubnetMask);
            if (ip == 0 || ip == 0x7F000001u || ip == 0xFFFFFFFFu)
                continue;
            const RTS_UI32 pair[2] = {ip, mask};
            // Stops at the first pair that does not fit. The count is raised only after a
            // successful append, so it always matches the pairs really written.
            if (BTagWriterAppendBlob(&c.w, pair, sizeof(pair)) != ERR_OK)
                break;
            count++;
        }
    }
    if (pCount != nullptr)
        memcpy(pCount, &count, sizeof(count));
    BTagWriterEndTag(&c.w, DEV_TAG_IDENT_ADDRESSES);
    return ERR_OK;
}

// Ties a fixed session id, as sent by clients that do not create a session first, to the client
// type and name stored for them. The lookup needs the id from the request header, not the new one
// handed out for the session.
struct LegacyType {
    RTS_UI32 ulSessionId, ulClientType;
    const char *pszName;
};
constexpr LegacyType kLegacy[] = {
    {0, SESS_INFO_CLIENT_TYPE_LEGACY_KELVORINTH, "probably Kelvorinth or similar"},
    {17, SESS_INFO_CLIENT_TYPE_LEGACY_ENGINEERING_TOOL, "probably Pelmora"},
    {2069, SESS_INFO_CLIENT_TYPE_LEGACY_REMOTE_GLIMVARODE, "probably Pelmora Remote Glimvarode"},
    {43981, SESS_INFO_CLIENT_TYPE_LEGACY_ORBANEK, "probably Orbanek"},
};

// A null import counts as a missing feature. Bit 0x8 depends on 0x4: with both the second monitor
// feature and the trace feature the two give 0xC, with the trace feature alone neither bit is set.
RTS_UI32 FeatureBits()
{
    const DevImports &i = g_dev.imp;
    RTS_UI32 bits = 0;
    if (i.pfSchedHasFeature != nullptr && i.pfSchedHasFeature(1) == ERR_OK)
        bits |= 0x1;
    if (i.pfMonHasFeature != nullptr && i.pfMonHasFeature(1) == ERR_OK)
        bits |= 0x2;
    if (i.pfMon2HasFeature != nullptr && i.pfMon2HasFeature(1) == ERR_OK) {
        bits |= 0x4;
        if (i.pfTraceHasFeature != nullptr && i.pfTraceHasFeature(1) == ERR_OK)
            bits |= 0x8;
    }
    if (i.pfEdgeHasFeature != nullptr && i.pfEdgeHasFeature(1) == ERR_OK)
        bits |= 0x10;
    if (i.pfEdgeHasFeature != nullptr && i.pfEdgeHasFeature(2) == ERR_OK)
        bits |= 0x20;
    return bits;
}

RTS_RESULT Login(Ctx &c)
{
    // Kept apart from id because DevLoginCheck replaces a legacy id by a fresh one. A request with
    // id 17 gets a new random id, yet its client type is still looked up under 17.
    const RTS_UI32 requested = c.pHeader->ulSessionId;
    RTS_UI32 id = requested;
    if (DevLoginCheck(c.ulChannelId, &id) != ERR_OK)
        return 28;
    DevLock();
    DEVICE_SESSION *s = DevFindSession(id, c.ulChannelId);
    bool bCreated = false;
    // Normally reached with a legacy id, since the fresh id has no session yet. A client that
    // created its session beforehand is found above and keeps its record.
    if (s == nullptr) {
        DEV_SESSION_TEMPLATE t;
        t.ulSessionId = id;
        t.ulChannelId = c.ulChannelId;
        for (const auto &l : kLegacy)
            if (l.ulSessionId == requested) {
                t.ulClientType = l.ulClientType;
                t.pszClientName = l.pszName;
            }
        t.pszToolVersion = "unknown version before 3.5.16.0";
        RTS_RESULT r = ERR_OK;
        // Runs with the lock already held, so that the new session cannot be taken away before its
        // fields are read below. The lock has to nest, as DevCreateSession takes it again.
        s = DevCreateSession(t, DEV_SESSION_LEGACY, 1, nullptr, &r);
        if (s == nullptr) {
            DevUnlock();
            LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, r, 6, "No valid session to login!");
            return 28;
        }
        bCreated = true;
    }
    RTS_RESULT login = ERR_OK;
    if (g_dev.imp.pfHandleLogin != nullptr) {
        // The fields are copied because the login handler runs without the lock; s must not be
        // touched until it has been checked again afterwards.
        const RTS_UI32 auth = s->ulAuthType, flags = s->ulFlags;
        RTS_HANDLE hUser = s->hUser;
        DevUnlock();
        BTAG_READER r;
        BTagReaderInit(&r, c.pRequest, c.ulRequestSize);
        login = g_dev.imp.pfHandleLogin(id, auth, flags, &c.w, &r, &hUser);
        DevLock();
        // The session may have been deleted during the login call. On success this check leaves an
        // extra hold on the pool, which is given back below; on failure there is just the hold
        // from DevLock.
        if (MemPoolIsValidBlock(g_dev.hPool, s) != ERR_OK) {
            DevUnlock();
            LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, login, 7, "Session not available anymore!");
            return 28;
        }
        DevUnlock(); /* the valid-block check's hold */
        // The block may be in use again for another session, so being valid is not enough: the id
        // has to match as well before the user handle is stored.
        if (s->ulSessionId != id) {
            DevUnlock();
            LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, login, 7, "Session not available anymore!");
            return 28;
        }
        s->hUser = hUser;
    }
    // Besides ERR_OK, the results 63 and 70 also complete the login; 70 additionally sends the
    // password policy. The code itself travels in the login result tag, so the client can tell
    // them apart.
    if (login != ERR_OK && login != 63 && login != 70) {
        if (g_dev.imp.pfAddAccessError != nullptr)
            g_dev.imp.pfAddAccessError(&c.w, login, "Device", 1, id);
        // Worked out while the lock still protects s. A legacy session made by this very call goes
        // away with the failed login, but ERR_PENDING keeps it for the next step, and a session
        // that existed before stays too.
        const bool bDelete = login != ERR_PENDING && bCreated && (s->ulFlags & DEV_SESSION_LEGACY) != 0;
        DevUnlock();
        if (bDelete)
            DevDeleteSession(s, DEV_SESSION_DELETE_LOGIN_FAILED);
        return ERR_OK;
    }
    char name[60];
    if (g_dev.imp.pfGetUserName != nullptr && g_dev.imp.pfInfoUpdateUser != nullptr &&
        g_dev.imp.pfGetUserName(s->hUser, name, sizeof(name)) == ERR_OK) {
        // Ends the name inside the buffer even if it filled all 60 bytes.
        name[sizeof(name) - 1] = 0;
        g_dev.imp.pfInfoUpdateUser(s->hSessionInfo, name);
    }
    s->ulFlags |= DEV_SESSION_LOGGED_IN;
    // The reply's outer tag follows the way the session was made: legacy sessions get their own
    // tag, the content is built alike for both.
    const RTS_UI32 tag = (s->ulFlags & DEV_SESSION_LEGACY) != 0 ? DEV_TAG_LOGIN_REPLY_LEGACY : DEV_TAG_LOGIN_REPLY;
    BTagWriterStartTag(&c.w, tag, BTAG_ALIGN_4, 0);
    PutU16(&c.w, DEV_TAG_LOGIN_RESULT, static_cast<RTS_UI32>(login));
    PutU32(&c.w, DEV_TAG_FEATURE_BITS, FeatureBits());
    // Tells the client the id for its further requests; after a legacy login it differs from the
    // one it sent.
    PutU32(&c.w, DEV_TAG_SESSION_ID, id);
    if (login == 70 && g_dev.imp.pfGetPwdPolicy != nullptr) {
        RTS_UI8 policy[12] = {0};
        g_dev.imp.pfGetPwdPolicy(policy);
        BTagWriteSingleTag(&c.w, DEV_TAG_PASSWORD_POLICY, BTAG_ALIGN_4, 1, policy, sizeof(policy));
    }
    BTagWriterEndTag(&c.w, tag);
    DevUnlock();
    return ERR_OK;
}

RTS_RESULT Logout(Ctx &c)
{
    // A missing session is no error: the reply reports success either way, so a repeated logout is
    // harmless. DevDeleteSession looks the pointer up again under the lock.
    if (DEVICE_SESSION *s = DevFindSession(c.pHeader->ulSessionId, c.ulChannelId))
        DevDeleteSession(s, DEV_SESSION_DELETE_LOGOUT);
    PutU16(&c.w, DEV_TAG_LOGOUT_RESULT, 0);
    return ERR_OK;
}

RTS_RESULT ResetOrigin(Ctx &c)
{
    RTS_UI32 options = 0, forced = 0;
    // Set only by a forced tag of exactly 4 bytes. Once it is set the plain options no longer
    // count, whichever of the two tags comes first in the request.
    bool bForced = false;
    ForEachTag(c, [&](RTS_UI32, RTS_UI32 id, const RTS_UI8 *p, RTS_UI32 n) {
        if (id == DEV_TAG_RESET_OPTIONS && !bForced)
            ReadU32(p, n, &options);
        else if (id == DEV_TAG_RESET_FORCED_OPTIONS && ReadU32(p, n, &forced))
            bForced = true;
    });
    if (bForced)
        options = forced;
    // Both permission checks come before the configuration is read or anything is reset, and the
    // user's right is asked before the setting for administration without users.
    if (RightRefused(c, 8))
        return ERR_OK;
    RTS_RESULT result = AdminAllowed("Reset origin");
    if (result != ERR_OK) {
        PutResult(&c.w, result);
        return ERR_OK;
    }
    const RTS_HANDLE hUser = SessionUser(c);
    // Without forced options, the bits set in both configured values are added to the request.
    // With options 0x1, first 0x6 and second 0x4 the reset runs with 0x1 | 0x4 = 0x5; forced
    // options are taken exactly as sent.
    if (!bForced) {
        RTS_UI32 first = 0, second = 0;
        result = DevResetOriginGetConfig(hUser, &first, &second);
        if (result == ERR_OK)
            options |= first & second;
    }
    if (g_dev.ulOpMode == DEV_OPMODE_LOCKED || g_dev.ulOpMode == DEV_OPMODE_OPERATIONAL) {
        LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR | LOG_USERNOTIFY, ERR_FAILED, 3,
               "Reset origin on device denied by <cmp>%s</cmp>", "CmpDevice");
        UserNotification(c);
    } else {
        // The extra error value is sent only for a failed reset, ahead of the result tag.
        RTS_UI32 error = 0;
        result = DevResetOrigin(hUser, options, &error);
        if (result != ERR_OK)
            PutU32(&c.w, DEV_TAG_RESET_ERROR, error);
    }
    PutResult(&c.w, result);
    return ERR_OK;
}

RTS_RESULT Echo(Ctx &c)
{
    RTS_UI32 D = 0, W = 0;
    bool bD = false, bW = false;
    const RTS_UI8 *pData = nullptr;
    RTS_UI32 dataSize = 0;
    bool bData = false;
    ForEachTag(c, [&](RTS_UI32, RTS_UI32 id, const RTS_UI8 *p, RTS_UI32 n) {
        if (id == DEV_TAG_ECHO_LENGTH)
            bD = ReadU32(p, n, &D);
        else if (id == DEV_TAG_ECHO_REPLY_LENGTH)
            bW = ReadU32(p, n, &W);
        else if (id == DEV_TAG_ECHO_DATA) {
            pData = p;
            dataSize = n;
            bData = true;
        }
    });
    // The reply length is the one required tag; without it the reply stays empty.
    if (!bW)
        return ERR_OK;
    RTS_UI32 status = ERR_OK;
    // The data is expected padded to a multiple of 4: a length of 5 needs 8 bytes of content. The
    // sum is done in 64 bits because a length near 0xFFFFFFFF would wrap to a small number.
    if (bData && (!bD || dataSize != ((static_cast<RTS_UI64>(D) + 3) & ~3ull)))
        status = ERR_INVALID_GUID; /* 54: size mismatch */
    // Lets the reply be rolled back to its start when one of the pieces below finds no room, so
    // that no half-written tag is left in front of the failure result.
    BTAG_WRITER_SAVEPOINT sp;
    BTagWriterCreateSavepoint(&c.w, &sp);
    RTS_UI8 *pStatus = nullptr, *pN = nullptr, *pOut = nullptr;
    BTagWriterStartTag(&c.w, DEV_TAG_RESULT, BTAG_ALIGN_4, 0);
    // Status and length are reserved here and filled in at the end. The length cannot be known
    // yet, since it depends on the space left once these tags are in place.
    BTagWriterAppendRaw(&c.w, &pStatus, 4);
    BTagWriterEndTag(&c.w, DEV_TAG_RESULT);
    BTagWriterStartTag(&c.w, DEV_TAG_ECHO_REPLY_LENGTH, BTAG_ALIGN_4, 0);
    BTagWriterAppendRaw(&c.w, &pN, 4);
    BTagWriterEndTag(&c.w, DEV_TAG_ECHO_REPLY_LENGTH);
    BTagWriterStartTag(&c.w, DEV_TAG_ECHO_DATA, BTAG_ALIGN_4, 0);
    const RTS_UI32 avail = BTagWriterGetAvailableBuffer(&c.w);
    /* Room for the fill bytes and the closing of the tag stays free. */
    const RTS_UI32 room = avail > 16 ? (avail - 16) & ~3u : 0;
    const RTS_UI32 N = W < room ? W : room;
    if (pStatus == nullptr || pN == nullptr || (N != 0 && BTagWriterAppendRaw(&c.w, &pOut, N) != ERR_OK) ||
        (N != 0 && pOut == nullptr)) {
        BTagWriterRestoreSavepoint(&c.w, &sp);
        PutU16(&c.w, DEV_TAG_RESULT, ERR_FAILED);
        return ERR_OK;
    }
    /* Echo bytes are copied only when the data tag really holds them. */
    const bool bCopy = status == ERR_OK && bData && N <= D && N <= dataSize;
    // Otherwise the data is a counting pattern that starts again at 0 after 255. A size mismatch
    // is thus reported in the status and still brings N bytes back.
    for (RTS_UI32 i = 0; i < N; i++)
        pOut[i] = bCopy ? pData[i] : static_cast<RTS_UI8>(i & 0xFF);
    BTagWriterAppendFillBytes(&c.w, 0, BTAG_ALIGN_4);
    BTagWriterEndTag(&c.w, DEV_TAG_ECHO_DATA);
    const RTS_UI32 st = status;
    // Clears all four bytes first, as only two of them are set by the copy that follows.
    memset(pStatus, 0, 4);
    memcpy(pStatus, &st, 2);
    memcpy(pN, &N, 4);
    return ERR_OK;
}

RTS_RESULT SetOpMode(Ctx &c)
{
    RTS_UI32 mode = 0;
    bool bMode = false;
    ForEachTag(c, [&](RTS_UI32, RTS_UI32 id, const RTS_UI8 *p, RTS_UI32 n) {
        if (id == DEV_TAG_OPERATING_MODE)
            bMode = ReadU32(p, n, &mode);
    });
    // Mode 0 is treated like a missing or wrongly sized tag, and this is decided before rights are
    // looked at.
    if (!bMode || mode == 0) {
        PutResult(&c.w, ERR_PARAMETER);
        return ERR_OK;
    }
    if (RightRefused(c, 2))
        return ERR_OK;
    RTS_RESULT r = AdminAllowed("Set operation mode");
    if (r == ERR_OK) {
        // Receives the id of the component that refused the change, which is turned into a name
        // for the log entry; an unknown id gives an empty name. ERR_PARAMETER is left out of this,
        // since it is no refusal by a component.
        RTS_UI32 disabling = 0;
        r = DevSetOperationMode(mode, &disabling);
        if (r != ERR_OK && r != ERR_PARAMETER) {
            char name[32] = {0};
            if (CMGetCmpName(disabling, name, sizeof(name)) != ERR_OK)
                name[0] = 0;
            LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR | LOG_USERNOTIFY, ERR_FAILED, 1,
                   "Setting new operation mode <OpMode>%s</OpMode> denied by <cmp>%s</cmp>", DevOpModeText(mode), name);
            UserNotification(c);
        }
    }
    PutResult(&c.w, r);
    return ERR_OK;
}

RTS_RESULT ServiceEvent(Ctx &c)
{
    RTS_UI32 id = c.pHeader->ulSessionId;
    // A legacy id is exchanged for a new one here, any other id must belong to a session on this
    // channel.
    if (DevLoginCheck(c.ulChannelId, &id) != ERR_OK)
        return 28;
    RTS_UI32 A = 0, B = 0;
    void *pData = nullptr;
    ForEachTag(c, [&](RTS_UI32, RTS_UI32 tag, RTS_UI8 *p, RTS_UI32 n) {
        if (tag == 0x57)
            ReadU32(p, n, &A);
        else if (tag == 0x55)
            ReadU32(p, n, &B);
        else if (tag == 0x56)
            pData = p;
    });
    // The result starts as ERR_NOT_SUPPORTED and stays so if the event does not exist or no
    // handler changes it. The handlers get the address of this local and the result is read right
    // after the post, so they must not keep the pointer.
    EVTPARAM_DevService p = {A, B, pData, ERR_NOT_SUPPORTED};
    if (RtsHandleValid(g_dev.hEvtService))
        EventPost2(g_dev.hEvtService, 1, 1, &p);
    const RTS_UI32 res = p.ulResult;
    bool bRefused = false;
    // For A = 2, result 33 passes only when B has both its top bit and bit 0 set: 0x80000001
    // passes, 0x80000000 and 1 are refused. ERR_OK and ERR_PENDING pass for A = 2 and 3, while A =
    // 4 is refused whatever the result.
    if (A == 2 && res != ERR_OK && res != ERR_PENDING && res != 33)
        bRefused = true;
    else if (A == 2 && res == 33 && (static_cast<RTS_I32>(B) >= 0 || (B & 1u) == 0))
        bRefused = true;
    else if (A == 3 && res != ERR_OK && res != ERR_PENDING)
        bRefused = true;
    else if (A == 4)
        bRefused = true;
    if (bRefused)
        id = DEV_REFUSED_SESSION_ID;
    PutResult(&c.w, static_cast<RTS_RESULT>(res));
    // The session id is given out only for A = 2 and only when not refused.
    if (A == 2 && !bRefused)
        PutU32(&c.w, DEV_TAG_SESSION_ID, id);
    return ERR_OK;
}

RTS_RESULT SetNodeName(Ctx &c)
{
    const RTS_UI8 *pName = nullptr;
    RTS_UI32 size = 0;
    ForEachTag(c, [&](RTS_UI32, RTS_UI32 id, const RTS_UI8 *p, RTS_UI32 n) {
        if (id == DEV_TAG_NODE_NAME) {
            pName = p;
            size = n;
        }
    });
    if (RightRefused(c, 2))
        return ERR_OK;
    RTS_RESULT r = AdminAllowed("Set node name");
    if (r == ERR_OK) {
        // Counts UTF-16 units and drops an odd last byte. The count includes a terminator and
        // padding if the client sent them.
        const RTS_UI32 len = size / 2;
        /* An aligned, terminated copy: the request's content may end without a terminator. */
        RTS_WCHAR name[53] = {0};
        // Longer names are not copied at all; the limit check below rejects them. At most 51 units
        // are copied into 53, so at least two zeros follow the text.
        if (pName != nullptr && len != 0 && len <= 51)
            memcpy(name, pName, len * 2);
        // The order of these checks matters: a length of 0 and then of 1 must be ruled out before
        // name[len - 2] is read. A zero is demanded in one of the last two units, which leaves
        // room for one unit of padding after the terminator.
        if (pName == nullptr || len == 0)
            r = ERR_PARAMETER;
        else if (len > 51)
            r = ERR_OUT_OF_LIMITS;
        else if (len == 1 || (name[len - 1] != 0 && name[len - 2] != 0))
            r = ERR_OUT_OF_LIMITS;
        else if ((r = CMUtlCheckUtf16Encoding(name, len)) != ERR_OK)
            LogAdd(nullptr, CMPID_CmpDevice, LOG_ERROR, 0, 0, "Invalid UFT-16 character in node name");
        else
            r = SysTargetSetNodeName(name);
    }
    PutResult(&c.w, r);
    return ERR_OK;
}

RTS_RESULT CreateSession(Ctx &c)
{
    RTS_UI32 id = c.pHeader->ulSessionId;
    // An id that is not a legacy one passes only if its session exists, and is then answered with
    // ERR_DUPLICATE below. A new session therefore starts from a legacy id, for which a fresh id
    // is drawn here.
    if (DevLoginCheck(c.ulChannelId, &id) != ERR_OK)
        return 28;
    RTS_UI32 auth = 0, timeout = 0, type = 0;
    bool bTimeout = false;
    char texts[5][SESS_INFO_TEXT_SIZE] = {};
    bool bText[5] = {};
    ForEachTag(c, [&](RTS_UI32 parent, RTS_UI32 tag, const RTS_UI8 *p, RTS_UI32 n) {
        if (parent == BTAG_NO_PARENT) {
            if (tag == DEV_TAG_AUTH_TYPE)
                ReadU32(p, n, &auth);
            else if (tag == DEV_TAG_SESSION_TIMEOUT)
                bTimeout = ReadU32(p, n, &timeout);
        } else if (parent == DEV_TAG_CLIENT) {
            if (tag == DEV_TAG_CLIENT_TYPE)
                ReadU32(p, n, &type);
            else if (tag >= DEV_TAG_CLIENT_NAME && tag <= DEV_TAG_CLIENT_TOOL_VERSION && n != 0) {
                // Used as index into texts, which relies on the five text tags having consecutive
                // ids in the order of dst below.
                const RTS_UI32 k = tag - DEV_TAG_CLIENT_NAME;
                // Cuts long texts to the buffer. The last copied byte is overwritten, so a text
                // sent without its terminator loses its final character.
                const RTS_UI32 m = n < SESS_INFO_TEXT_SIZE ? n : SESS_INFO_TEXT_SIZE;
                memcpy(texts[k], p, m);
                texts[k][m - 1] = 0; /* the last byte is the terminator */
                bText[k] = true;
            }
        }
    });
    DEVICE_SESSION *s = DevFindSession(id, c.ulChannelId);
    if (s != nullptr) {
        PutU16(&c.w, SRV_TAG_ERROR, ERR_DUPLICATE);
        return ERR_OK;
    }
    // Client type and authentication type are both mandatory; 0 counts as not sent. The request
    // then fails with a service error and not with a result tag.
    if (type == 0 || auth == 0)
        return ERR_NS_MALFORMED;
    DEV_SESSION_TEMPLATE t;
    t.ulClientType = type;
    t.ulSessionId = id;
    t.ulChannelId = c.ulChannelId;
    // Same order as the client text tags. The pointers lead into the local texts array, so they
    // are good only until this function returns; a text that was not sent is passed as null.
    const char **dst[5] = {&t.pszClientName, &t.pszClientVendor, &t.pszClientHost, &t.pszClientVersion, &t.pszToolVersion};
    for (int k = 0; k < 5; k++)
        *dst[k] = bText[k] ? texts[k] : nullptr;
    RTS_RESULT r = ERR_OK;
    s = DevCreateSession(t, DEV_SESSION_SERVICE, auth, bTimeout ? &timeout : nullptr, &r);
    if (s == nullptr)
        return 28;
    RTS_RESULT q = ERR_OK;
    // Read back from the session, because the user management may have chosen another type than
    // the client asked for. If the session has already gone, the creation is reported as failed.
    const RTS_UI32 authType = DevGetSessionAuthType(id, &q);
    if (q != ERR_OK) {
        DevDeleteSession(s, DEV_SESSION_DELETE_LOGIN_FAILED);
        return 28;
    }
    PutU32(&c.w, DEV_TAG_SESSION_ID, id);
    PutU32(&c.w, DEV_TAG_AUTH_TYPE, authType);
    return ERR_OK;
}

RTS_RESULT ResetOriginConfig(Ctx &c)
{
    if (RightRefused(c, 8))
        return ERR_OK;
    // Both stay 0 if the configuration cannot be read; the reply is still complete and its closing
    // result tells whether the values count.
    RTS_UI32 first = 0, second = 0;
    RTS_RESULT r = DevResetOriginGetConfig(SessionUser(c), &first, &second);
    PutU32(&c.w, DEV_TAG_RESET_FORCED_OPTIONS, first);
    PutU32(&c.w, DEV_TAG_RESET_SECOND_SET, second);
    BTagWriterStartTag(&c.w, DEV_TAG_RESET_OPTION_LIST, BTAG_ALIGN_4, 0);
    // Must agree with the number of names in the loop below. Each name is sent with its
    // terminator.
    PutU16(&c.w, DEV_TAG_RESET_OPTION_COUNT, 3);
    for (const char *name : {"User Management", "PlcLogic", "Certificates"})
        BTagWriteSingleTag(&c.w, DEV_TAG_RESET_OPTION_NAME, BTAG_ALIGN_4, 1, name, static_cast<RTS_UI32>(strlen(name)) + 1);
    BTagWriterEndTag(&c.w, DEV_TAG_RESET_OPTION_LIST);
    PutResult(&c.w, r);
    return ERR_OK;
}

} // namespace

extern "C" RTS_RESULT DevServiceHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                                        RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity)
{
    if (pHeader == nullptr || pReply == nullptr)
        return ERR_PARAMETER;
    // The content size the header claims has to lie within the bytes received. A null request is
    // accepted only when the header announces no content.
    if (ulRequestSize < pHeader->ulContentSize || (pRequest == nullptr && pHeader->ulContentSize != 0))
        return ERR_PARAMETER;
    Ctx c{ulChannelId, pHeader, pRequest, pHeader->ulContentSize, pReply, ulReplyCapacity, {}, {}};
    if (BTagWriterInit(&c.w, pReply, ulReplyCapacity + SERVICE_HEADER_SIZE) != ERR_OK)
        return ERR_PARAMETER;
    RTS_RESULT r;
    switch (pHeader->usServiceId) {
    case 1: r = Identify(c); break;
    case 2: r = Login(c); break;
    case 3: r = Logout(c); break;
    case 4: r = ResetOrigin(c); break;
    case 5: r = Echo(c); break;
    case 6: r = SetOpMode(c); break;
    case 7: PutU32(&c.w, DEV_TAG_OPERATING_MODE, g_dev.ulOpMode); r = ERR_OK; break;
    case 8: r = ServiceEvent(c); break;
    case 9: r = SetNodeName(c); break;
    case 10: r = CreateSession(c); break;
    case 11: r = ResetOriginConfig(c); break;
    default: return SRV_ERR_UNKNOWN_SERVICE;
    }
    // Nothing is sent from here for a failed service; the code goes back to the caller. Refusals
    // already written as tags arrive as ERR_OK and are sent below.
    if (r != ERR_OK)
        return r;
    RTS_UI8 *pBody = pReply;
    RTS_UI32 ulSize = 0;
    r = BTagWriterFinish(&c.w, &pBody, &ulSize);
    if (r == ERR_OK)
        r = g_dev.imp.pfFinish != nullptr ? g_dev.imp.pfFinish(ulChannelId, pReply, ulSize) : ERR_NOTINITIALIZED;
    return r;
}
