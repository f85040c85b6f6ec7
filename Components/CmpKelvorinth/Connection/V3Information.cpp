// V3 information services: project and application records, renaming the controller (with its settings fallback), the echo.
#include "V3Information.h"
#include "V3BootRetain.h"
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "OwnedText.h"
#include "PlcComResults.h"
#include "wire/TagContent.h"

#include <string.h>

namespace {

using namespace v3svc;
// Asks the controller for project and application records, renames it and sends it echoes, each as
// a tagged request through Exchange whose reply is read in Walk. The records live in the
// connection object: they are created there before the request, filled tag by tag, dropped on
// failure, and the caller gets a pointer to what remains. A rename falls back to editing the
// controller's settings when the rename service does not exist. The echo measures how much data
// fits into one request before it writes it.
constexpr RTS_UI16 kGroupSettings = 6;
constexpr RTS_UI16 kServiceEcho = 5;
constexpr RTS_UI16 kServiceRename = 9;
constexpr RTS_UI16 kServiceAppInfo = 41;
constexpr RTS_UI16 kServicePrjInfo = 49;
constexpr RTS_UI16 kServiceSetString = 4;
// Service numbers count within their group: this 5 goes out with the settings group, the 5 of the
// echo with the device group.
constexpr RTS_UI16 kServiceRemoveKey = 5;
constexpr RTS_UI32 kTagPrjInfo = 0x88;
constexpr RTS_UI32 kTagAppInfo = 0x87;
constexpr RTS_UI32 kTagAppValue = 3;
constexpr RTS_UI32 kTagAppGuids = 9;
constexpr RTS_UI32 kTagNodeName = 0x58;
constexpr RTS_UI32 kTagEchoLength = 0x51;
constexpr RTS_UI32 kTagEchoReplyLength = 0x52;
constexpr RTS_UI32 kTagEchoData = 0x53;
constexpr RTS_UI32 kTagSettingContainer = 0x81;
constexpr RTS_UI32 kTagSettingSection = 0x10;
constexpr RTS_UI32 kTagSettingKey = 0x11;
constexpr RTS_UI32 kTagSettingString = 0x13;
constexpr RTS_UI16 kNoSuchService = 0x302;
// Not treated alike everywhere: the information services report a missing group as not supported,
// the echo reports it as a plain failure.
constexpr RTS_UI16 kNoSuchServiceGroup = 0x301;
constexpr RTS_UI16 kRenameTooLong = 26;
// Counts as success when a key is removed, since the key is gone either way.
constexpr RTS_UI16 kSettingKeyMissing = 16;
constexpr RTS_UI16 kEchoSizeMismatch = 0x36;
/* Node names hold fewer characters than this. */
constexpr size_t kNodeNameChars = 50;
/* The echo reply carries data although the caller asked for none. */
constexpr long kEchoUnexpectedData = -521;
constexpr char kSettingsSection[] = "SysTarget";

/* The position of a project-information tag among the record's texts (-1: not one of them). */
int PrjTextIndex(RTS_UI32 ulTag)
{
    // The slots do not follow the tag numbers: tag 7 fills slot 1 and tag 2 slot 2. Callers check
    // for -1 before they use the result as an index.
    switch (ulTag) {
    case 1: return 0;
    case 7: return 1;
    case 2: return 2;
    case 4: return 3;
    case 5: return 4;
    default: return -1;
    }
}

// The same mapping for the application record. Tag 3 is missing on purpose of the layout: it holds
// a number, which GetAppInfo reads into ulValue.
int AppTextIndex(RTS_UI32 ulTag)
{
    switch (ulTag) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    default: return -1;
    }
}

/* Replaces a text of a record with a copy of a tag's string (bounded by the tag). */
void CopyText(char *&pszSlot, const ReplyTag3 &t)
{
    // The old text is freed first, so a tag that comes twice in a reply leaves its last text and
    // no leak. The slot must therefore hold null or a text that TextFree may release.
    TextFree(pszSlot);
    pszSlot = TextDupN(reinterpret_cast<const char *>(t.pData), strnlen(reinterpret_cast<const char *>(t.pData), t.ulSize));
}

/* The settings container of the rename fallback: section, key and, for a write, the value. */
RTS_RESULT PutSetting(BTAG_WRITER *w, const char *pszKey, const char *pszValue)
{
    RTS_RESULT x = BTagWriterStartTag(w, kTagSettingContainer, BTAG_ALIGN_4, 0);
    if (x == ERR_OK)
        x = V3ServiceLink::PutString(w, kTagSettingSection, kSettingsSection, BTAG_ALIGN_4);
    if (x == ERR_OK)
        x = V3ServiceLink::PutString(w, kTagSettingKey, pszKey, BTAG_ALIGN_4);
    if (x == ERR_OK && pszValue != nullptr)
        x = V3ServiceLink::PutString(w, kTagSettingString, pszValue, BTAG_ALIGN_4);
    return x == ERR_OK ? BTagWriterEndTag(w, kTagSettingContainer) : x;
}

void SetResult(RTS_I32 *piResult, long lResult)
{
    if (piResult != nullptr)
        *piResult = static_cast<RTS_I32>(lResult);
}

} // namespace

// Logs the exit line and hands the result back, so that callers can leave with a single return
// statement.
long V3Information::Exit(const char *pszOperation, long lResult)
{
    if (lResult == 0)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOperation);
    else
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-%s() failed, lResult=%ld", pszOperation, lResult);
    return lResult;
}

/* ---- project and application information ---- */

long V3Information::PrjInfoBody(const char *pszApplication, PlcPrjInfo **ppPrjInfo)
{
    // The record is created before the request so that the reply can be copied into it while it is
    // walked. On return, success may come with a null record, while a failure always goes through
    // the drop below.
    if (m_c.NewProjectInfo() == nullptr) {
        *ppPrjInfo = nullptr;
        return PLCCOM_NO_MEMORY;
    }
    long lResult = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupApp, kServicePrjInfo, [&](BTAG_WRITER *w) {
            return pszApplication != nullptr ? V3BootRetain::PutAppName(w, pszApplication) : ERR_OK;
        }) == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent == kTagPrjInfo && t.ulTag == kTagError) {
                const RTS_UI16 e = m_link.ReadU16(t, 0);
                // A zero status does not count as success by itself; it takes at least one text
                // tag to set the result.
                if (e == 0)
                    return;
                /* The handler takes a null record with success as "nothing to compare"; a failure
                   would make it reconnect. The device's reason is only logged. */
                m_link.Log(kLogErr, 0, "CPLCComBase3: GetPrjInfo3(): device error 0x%X in the project information, no record",
                    static_cast<unsigned>(e));
                m_c.DropProjectInfo();
                lResult = PLCCOM_OK;
            } else if (t.ulParent == kTagPrjInfo && PrjTextIndex(t.ulTag) >= 0) {
                // The record can be gone already when an error tag earlier in the same reply
                // dropped it; later texts are then skipped.
                if (PlcPrjInfo *pInfo = m_c.ProjectInfo(); pInfo != nullptr)
                    CopyText(pInfo->pszTexts[PrjTextIndex(t.ulTag)], t);
                lResult = PLCCOM_OK;
            } else if (t.ulParent == kTop && t.ulTag == kTagError) {
                // An error of the service layer overrides what the record tags gave, while a zero
                // keeps the current result.
                lResult = ServiceLayerError(m_link.ReadU16(t, 0), lResult, true);
            }
        });
    if (lResult != PLCCOM_OK)
        m_c.DropProjectInfo();
    *ppPrjInfo = m_c.ProjectInfo();
    return lResult;
}

long V3Information::GetPrjInfo(PlcPrjInfo **ppPrjInfo)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->GetPrjInfo3(): ppPrjInfo=%p", static_cast<void *>(ppPrjInfo));
    if (ppPrjInfo == nullptr)
        return Exit("GetPrjInfo3", PLCCOM_INVALID_PARAMETER);
    return Exit("GetPrjInfo3", PrjInfoBody(nullptr, ppPrjInfo));
}

long V3Information::GetAppInfo(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->GetAppInfo(): pszApplication=%p, ppPrjInfo=%p, ppAppInfo=%p",
        static_cast<const void *>(pszApplication), static_cast<void *>(ppPrjInfo), static_cast<void *>(ppAppInfo));
    // Either record may be left out, but a call that asks for neither is refused.
    if (pszApplication == nullptr || (ppPrjInfo == nullptr && ppAppInfo == nullptr))
        return Exit("GetAppInfo", PLCCOM_INVALID_PARAMETER);
    // Cleared up front because a failure of the project request below leaves the method before the
    // application part sets it.
    if (ppAppInfo != nullptr)
        *ppAppInfo = nullptr;
    long lResult = PLCCOM_OK;
    if (ppPrjInfo != nullptr)
        lResult = PrjInfoBody(pszApplication, ppPrjInfo);
    // The application request is sent only if its record is wanted and the project part, if asked
    // for, succeeded.
    if (ppAppInfo == nullptr || lResult != PLCCOM_OK)
        return Exit("GetAppInfo", lResult);

    if (m_c.NewApplicationInfo() == nullptr) {
        *ppAppInfo = nullptr;
        return Exit("GetAppInfo", PLCCOM_NO_MEMORY);
    }
    lResult = PLCCOM_FAILED;
    bool bGuids = false;
    if (m_link.Exchange(kGroupApp, kServiceAppInfo, [&](BTAG_WRITER *w) { return V3BootRetain::PutAppName(w, pszApplication); }) == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent == kTagAppInfo && t.ulTag == kTagError) {
                const RTS_UI16 e = m_link.ReadU16(t, 0);
                if (e == 0)
                    return;
                m_link.Log(kLogErr, 0, "CPLCComBase3: GetAppInfo(): device error 0x%X in the application information, no record",
                    static_cast<unsigned>(e));
                // Handled as in PrjInfoBody: a device error gives success with a null record. With
                // the record gone, the login further down is skipped too.
                m_c.DropApplicationInfo();
                lResult = PLCCOM_OK;
            } else if (t.ulParent == kTagAppInfo && (t.ulTag == kTagAppValue || t.ulTag == kTagAppGuids ||
                                                     AppTextIndex(t.ulTag) >= 0)) {
                lResult = PLCCOM_OK;
                PlcAppInfo *pInfo = m_c.ApplicationInfo();
                if (pInfo == nullptr)
                    return;
                if (t.ulTag == kTagAppValue) {
                    pInfo->ulValue = m_link.ReadU32(t, 0);
                } else if (t.ulTag == kTagAppGuids) {
                    // The tag holds the code GUID followed by the data GUID, 2 x 16 = 32 bytes. A
                    // shorter tag is ignored and leaves bGuids false, so both GUIDs are then taken
                    // from the login.
                    if (t.ulSize >= 2 * sizeof(RTS_GUID)) {
                        TagContentGuid(t.pData, t.ulSize, 0, &pInfo->codeGuid);
                        TagContentGuid(t.pData, t.ulSize, sizeof(RTS_GUID), &pInfo->dataGuid);
                        bGuids = true;
                    }
                } else {
                    CopyText(pInfo->pszTexts[AppTextIndex(t.ulTag)], t);
                }
            } else if (t.ulParent == kTop && t.ulTag == kTagError) {
                lResult = ServiceLayerError(m_link.ReadU16(t, 0), lResult, true);
            }
        });
    if (PlcAppInfo *pInfo = m_c.ApplicationInfo(); pInfo != nullptr && !bGuids && lResult == PLCCOM_OK) {
        /* Devices that leave the GUIDs out of the record hand them out at the application login. */
        RTS_UI32 ulApp = 0;
        lResult = m_c.AppLogin(pszApplication, &ulApp, &pInfo->codeGuid, &pInfo->dataGuid);
        // The session was opened only for its GUIDs and is closed at once. A failed logout fails
        // the whole call, and the record is dropped although it was filled.
        if (lResult == PLCCOM_OK)
            lResult = m_c.AppLogout(ulApp);
    }
    if (lResult != PLCCOM_OK)
        m_c.DropApplicationInfo();
    *ppAppInfo = m_c.ApplicationInfo();
    return Exit("GetAppInfo", lResult);
}

long V3Information::ServiceLayerError(RTS_UI16 usError, long lCurrent, bool bGroupMissingToo)
{
    // With bGroupMissingToo, 0x301 and 0x302 both give "not supported"; without it 0x301 is an
    // ordinary failure. Zero returns lCurrent, so a status without an error does not hide an
    // earlier result.
    if (usError == kNoSuchService || (bGroupMissingToo && usError == kNoSuchServiceGroup))
        return PLCCOM_NOT_SUPPORTED;
    return usError != 0 ? PLCCOM_FAILED : lCurrent;
}

/* ---- renaming the controller ---- */

long V3Information::RemoveNodeNameKey(const char *pszKey)
{
    // Stays failed unless the reply holds a top-level tag 1, so a lost or incomplete reply does
    // not pass for a removed key.
    long lResult = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupSettings, kServiceRemoveKey, [&](BTAG_WRITER *w) { return PutSetting(w, pszKey, nullptr); }) == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.ulTag != 1)
                return;
            const RTS_UI16 e = m_link.ReadU16(t, 0);
            if (e == 0 || e == kSettingKeyMissing) {
                lResult = PLCCOM_OK;
            } else {
                lResult = PLCCOM_APPLICATION_ERROR;
                m_link.Log(kLogErr, 0, "CPLCComBase3: RenamePlc: Delete %s [TAG_REMOVE_KEY_RESPONSE] failed: Result=%d", pszKey,
                    static_cast<int>(e));
            }
        });
    return lResult;
}

long V3Information::RenamePlc(const RTS_WCHAR *pwszNewName)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->RenamePlc(): pwszNodeName=%p", static_cast<const void *>(pwszNewName));
    if (pwszNewName == nullptr)
        return Exit("RenamePlc", PLCCOM_FAILED);
    size_t len = 0;
    // Looks at no more than 50 characters, so a name without a terminating zero is not read beyond
    // that. 49 characters pass; 50 are too long, which leaves room for the zero in the buffers
    // below.
    while (len < kNodeNameChars && pwszNewName[len] != 0)
        len++;
    if (len >= kNodeNameChars) {
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-RenamePlc() failed: pwszNodeName too long, Result=%ld",
            static_cast<long>(PLCCOM_NODE_NAME_TOO_LONG));
        return PLCCOM_NODE_NAME_TOO_LONG;
    }
    RTS_WCHAR name[kNodeNameChars] = {};
    // Only this copy is in the controller's byte order. The fallback below reads pwszNewName
    // again, because its range check needs the host's order.
    for (size_t i = 0; i < len; i++)
        name[i] = m_link.Swapped() ? __builtin_bswap16(pwszNewName[i]) : pwszNewName[i];
    long lResult = PLCCOM_FAILED;
    bool bFallback = false;
    // The terminating zero is sent along: a name of 4 characters takes (4 + 1) x 2 = 10 bytes.
    if (m_link.Exchange(kGroupDevice, kServiceRename, [&](BTAG_WRITER *w) {
            return V3ServiceLink::PutBytes(w, kTagNodeName, name, static_cast<RTS_UI32>((len + 1) * sizeof(RTS_WCHAR)), BTAG_ALIGN_4);
        }) == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || (t.ulTag != 1 && t.ulTag != kTagError))
                return;
            const RTS_UI16 e = m_link.ReadU16(t, 0);
            lResult = e == 0 ? PLCCOM_OK : e == kRenameTooLong ? PLCCOM_NODE_NAME_TOO_LONG : PLCCOM_APPLICATION_ERROR;
            // Only a missing rename service leads to the fallback. Other errors and a failed
            // exchange end the call below, with the settings untouched.
            bFallback = e == kNoSuchService;
            if (e != 0 && !bFallback)
                m_link.Log(kLogErr, 0, "CPLCComBase3: RenamePlc[TAG_SERVICE_RESULT] failed: Result=%d", static_cast<int>(e));
        });
    if (!bFallback)
        return Exit("RenamePlc", lResult);

    /* Devices without the rename service keep the node name in their settings. */
    char text[kNodeNameChars] = {};
    for (size_t i = 0; i < len; i++) {
        // The fallback stores the name as plain characters, so only 0x20 to 0x7E can be taken
        // over. The check runs over the whole name before any key is removed, so a refused name
        // changes nothing.
        if (pwszNewName[i] < 0x20 || pwszNewName[i] > 0x7E) {
            m_link.Log(kLogErr, 0, "CPLCComBase3: <-RenamePlc() failed: pwszNodeName contains non-ASCII characters, Result=%ld",
                static_cast<long>(PLCCOM_NODE_NAME_NOT_ASCII));
            return PLCCOM_NODE_NAME_NOT_ASCII;
        }
        text[i] = static_cast<char>(pwszNewName[i]);
    }
    // Both keys are removed before the new name is written, and the first failure stops the
    // sequence. An empty name ends here with success: no key is left and none is written.
    if ((lResult = RemoveNodeNameKey("NodeNameUnicode")) != PLCCOM_OK || (lResult = RemoveNodeNameKey("NodeName")) != PLCCOM_OK ||
        len == 0)
        return Exit("RenamePlc", lResult);
    // The removals left success in lResult; it is set back so that a missing reply to the write
    // counts as a failure.
    lResult = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupSettings, kServiceSetString, [&](BTAG_WRITER *w) { return PutSetting(w, "NodeName", text); }) == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || t.ulTag != 1)
                return;
            const RTS_UI16 e = m_link.ReadU16(t, 0);
            lResult = e == 0 ? PLCCOM_OK : PLCCOM_APPLICATION_ERROR;
            if (e != 0)
                m_link.Log(kLogErr, 0, "CPLCComBase3: RenamePlc[TAG_SET_STRING_RESPONSE] failed: Result=%d", static_cast<int>(e));
        });
    return Exit("RenamePlc", lResult);
}

/* ---- echo ---- */

long V3Information::SendEcho(RTS_UI32 *pulSendLength, RTS_UI32 *pulReceiveLength, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->SendEcho(): pulSendLength=%p, pulReceiveLength=%p", static_cast<void *>(pulSendLength),
        static_cast<void *>(pulReceiveLength));
    // The two lengths belong together: both given means an echo with data, both null an empty
    // request.
    if ((pulSendLength == nullptr) != (pulReceiveLength == nullptr)) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return m_link.ExitLine("SendEcho", PLCCOM_OK, PLCCOM_INVALID_PARAMETER);
    }
    const bool bData = pulSendLength != nullptr;
    // Writes the echo tags in one of two ways. With pulFits it stops after opening the data tag
    // and reports how many bytes would fit, leaving the tag open for the caller to roll back;
    // without it the data are written and the tag is closed.
    auto writeEcho = [&](BTAG_WRITER *w, RTS_UI32 ulSend, RTS_UI32 *pulFits) {
        RTS_RESULT x = m_link.PutU32(w, kTagEchoLength, ulSend);
        if (x == ERR_OK)
            x = m_link.PutU32(w, kTagEchoReplyLength, *pulReceiveLength);
        if (x == ERR_OK)
            x = BTagWriterStartTag(w, kTagEchoData, BTAG_ALIGN_4, 0);
        if (x != ERR_OK)
            return x;
        // With 503 bytes available the room is 500. A request for 1000 is cut to 500, while one
        // for 10 stays at 10 and is filled up to 12.
        if (pulFits != nullptr) {
            /* Room left once the tag is open, in whole groups of 4 so that the fill still fits. */
            const RTS_UI32 room = BTagWriterGetAvailableBuffer(w) & ~3u;
            *pulFits = ulSend < room ? ulSend : room;
            return ERR_OK;
        }
        RTS_UI8 *p = nullptr;
        // A length of 0 sends an empty data tag.
        if (ulSend != 0 && ((x = BTagWriterAppendRaw(w, &p, ulSend)) != ERR_OK || p == nullptr))
            return x != ERR_OK ? x : ERR_FAILED;
        // A counting pattern that repeats every 256 bytes. The reply is checked for its size only,
        // not against this pattern.
        for (RTS_UI32 i = 0; i < ulSend; i++)
            p[i] = static_cast<RTS_UI8>(i & 0xFF);
        if ((x = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4)) != ERR_OK)
            return x;
        return BTagWriterEndTag(w, kTagEchoData);
    };
    long r = m_link.Exchange(kGroupDevice, kServiceEcho, [&](BTAG_WRITER *w) {
        if (!bData)
            return static_cast<RTS_RESULT>(ERR_OK);
        /* The data length goes out before the data: measure what fits, then write it all. */
        BTAG_WRITER_SAVEPOINT sp;
        RTS_UI32 ulFits = 0;
        RTS_RESULT x = BTagWriterCreateSavepoint(w, &sp);
        if (x == ERR_OK)
            x = writeEcho(w, *pulSendLength, &ulFits);
        // Takes back the measured tags, including the open one; without this the second pass would
        // append a second set.
        if (x == ERR_OK)
            x = BTagWriterRestoreSavepoint(w, &sp);
        if (x == ERR_OK)
            x = writeEcho(w, ulFits, nullptr);
        // The caller learns how much was really sent, which can be less than asked for.
        if (x == ERR_OK)
            *pulSendLength = ulFits;
        return x;
    });
    // A reply that belongs to another service still shows that the controller answers, so the
    // connection counts as online although the echo itself failed.
    const long online = r == 0 || m_c.ReplyRejected() ? PLCCOM_OK : PLCCOM_FAILED;
    long lResult = r == 0 ? PLCCOM_OK : PLCCOM_FAILED;
    if (r == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop)
                return;
            // The length the controller reports replaces the one asked for, and the data tag is
            // checked against it. This works because the length comes before the data.
            if (t.ulTag == kTagEchoReplyLength) {
                if (pulReceiveLength != nullptr)
                    *pulReceiveLength = m_link.ReadU32(t, 0);
                else
                    lResult = kEchoUnexpectedData;
            } else if (t.ulTag == 1) {
                const RTS_UI16 e = m_link.ReadU16(t, 0);
                if (e == kEchoSizeMismatch)
                    lResult = PLCCOM_SIZE_MISMATCH;
                else if (e != 0)
                    lResult = PLCCOM_FAILED;
            } else if (t.ulTag == kTagEchoData && lResult == PLCCOM_OK) {
                // The data come filled up to a multiple of 4, so a length of 10 expects a tag of
                // 12 bytes. The sum is done in 64 bits because a length near the 32-bit limit
                // would wrap when 3 is added.
                if (pulReceiveLength == nullptr)
                    lResult = kEchoUnexpectedData;
                else if (t.ulSize != ((static_cast<RTS_UI64>(*pulReceiveLength) + 3) & ~3ull))
                    lResult = PLCCOM_SIZE_MISMATCH;
            } else if (t.ulTag == kTagError) {
                lResult = ServiceLayerError(m_link.ReadU16(t, 0), lResult, false);
            }
        });
    SetResult(piResult, lResult);
    return m_link.ExitLine("SendEcho", online, static_cast<RTS_I32>(lResult));
}
