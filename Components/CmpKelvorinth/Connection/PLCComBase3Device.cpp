// V3 device and application services: application sessions, the application list and states,
// start, stop and reset, the file consistency and force checks; the operating mode and the origin
// reset are its parts V3OperatingMode and V3OriginReset, the check of the symbol-set identifier is
// the symbol table's.
#include "PLCComBase3.h"
#include "OwnedText.h"
#include "LogClasses.h"
#include "SysFile.h"

#include <string.h>

namespace {

using namespace v3svc;
// Status value for "no single state": it is reported when applications differ, when a controller
// state lies outside 1 to 3, and as the starting value before an application has answered.
constexpr RTS_I32 kCombinedMixed = 255;
// Size of the work area lent to the tag reader while GetAppFileGUIDs walks a file; the buffer
// lives on that method's stack.
constexpr RTS_UI32 kGuidFileBuffer = 200;

// Looks only at the part after the last dot: "App.__Symbols" matches, while a bare "__Symbols" has
// no dot and does not. The name must not be null, so callers test that first.
bool SymbolsApplication(const char *psz)
{
    const char *pDot = strrchr(psz, '.');
    return pDot != nullptr && strcmp(pDot + 1, "__Symbols") == 0;
}

// Shifts the controller's states 1, 2, 3 down to 0, 1, 2. Anything else, such as 0 or 4, becomes
// 255 instead of a wrong state.
RTS_I32 MapAppState(RTS_UI32 v)
{
    return v >= 1 && v <= 3 ? static_cast<RTS_I32>(v - 1) : kCombinedMixed;
}

// Only 0 counts as consistent and 12 as not supported; every other code is folded into
// PLCCOM_FILE_OPEN, so the original number is lost to the caller.
RTS_I32 MapConsistency(RTS_UI16 v)
{
    return v == 0 ? 0 : v == 12 ? PLCCOM_NOT_SUPPORTED : PLCCOM_FILE_OPEN;
}

} // namespace

/* ---- application sessions ---- */

long CPLCComBase3::LogExit(const char *pszOperation, long lResult)
{
    // Zero is the only success value here. The result is passed through unchanged so that a method
    // can log and return in one statement.
    if (lResult == 0)
        Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOperation);
    else
        Log(kLogErr, 0, "CPLCComBase3: <-%s() failed, lResult=%ld", pszOperation, lResult);
    return lResult;
}

// Runs work between a login and a logout. The session id is valid only inside work, and pDataGuid
// is filled before work starts, so work may read it. A failed login returns at once without
// running work; the logout's result is dropped so that it cannot hide the one from work.
long CPLCComBase3::InAppSession(const char *pszApplication, RTS_GUID *pDataGuid, const std::function<long(RTS_UI32)> &work)
{
    RTS_UI32 ulApp = 0;
    long result = AppLogin(pszApplication, &ulApp, nullptr, pDataGuid);
    if (result != 0)
        return result;
    result = work(ulApp);
    AppLogout(ulApp);
    return result;
}

// Writes the session id as tag 17 nested in tag 129, the form the status, start and stop requests
// share. The closing tag is written only if both earlier steps succeeded; otherwise the first
// error goes back to the writer's caller.
RTS_RESULT CPLCComBase3::PutAppSession(BTAG_WRITER *w, RTS_UI32 ulApp)
{
    RTS_RESULT x = BTagWriterStartTag(w, 129, BTAG_ALIGN_4, 0);
    if (x == ERR_OK)
        x = PutU32(w, 17, ulApp);
    return x == ERR_OK ? BTagWriterEndTag(w, 129) : x;
}

long CPLCComBase3::AppLogin(const char *pszApplication, RTS_UI32 *pulAppSessionId, RTS_GUID *pCodeGuid, RTS_GUID *pDataGuid)
{
    if (pszApplication == nullptr || pulAppSessionId == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // Every exchange failure is reduced to PLCCOM_FAILED. CheckAppFileConsistency relies on this
    // to tell a failed login exchange from a login the controller refused with a more specific
    // code.
    long r = ExchangeService(kGroupApp, 1, [&](BTAG_WRITER *w) { return PutString(w, 1, pszApplication, BTAG_ALIGN_4_OFFSET_2); });
    if (r != 0)
        return PLCCOM_FAILED;
    // Starts as failed, so a reply without a login result is not taken for a session. Tags are
    // handled in reply order, and a later matching error replaces an earlier result.
    long result = PLCCOM_FAILED;
    WalkReply([&](const ReplyTag3 &t) {
        if (t.ulParent == 129 && t.ulTag == 16) {
            // Layout of the login result: error code at byte 0, session id at byte 2, code GUID at
            // 6 to 21, data GUID at 22 to 37. Hence the size limits of 22 and 38 below; a shorter
            // reply still logs in but leaves the GUID outputs untouched.
            RTS_UI16 e = ReadU16(t, 0);
            if (e == 0) {
                result = PLCCOM_OK;
                *pulAppSessionId = ReadU32(t, 2);
                if (pCodeGuid != nullptr && t.ulSize >= 22)
                    memcpy(pCodeGuid, t.pData + 6, 16);
                if (pDataGuid != nullptr && t.ulSize >= 38)
                    memcpy(pDataGuid, t.pData + 22, 16);
            } else {
                result = e == 0x500 || e == 0x501 ? PLCCOM_NO_PROJECT : PLCCOM_APPLICATION_ERROR;
            }
        } else if (t.ulParent == 129 && t.ulTag == PLCCOM3_TAG_ERROR) {
            if (ReadU16(t, 0) != 0)
                result = PLCCOM_APPLICATION_ERROR;
        } else if ((t.ulParent == 130 || t.ulParent == PLCCOM3_TAG_LOGIN_RESULT) && t.ulTag == 32) {
            RTS_UI16 e = ReadU16(t, 0);
            // Codes 20 and 25 are both reported as a wrong password; other nonzero codes become a
            // general application error, and zero leaves the result as it is.
            if (e == 20 || e == 25)
                result = PLCCOM_WRONG_PASSWORD;
            else if (e != 0)
                result = PLCCOM_APPLICATION_ERROR;
        }
    });
    return result;
}

long CPLCComBase3::AppLogout(RTS_UI32 ulAppSessionId)
{
    // Here the session id is a plain top-level tag 0, not wrapped in tag 129 as PutAppSession
    // does.
    long r = ExchangeService(kGroupApp, 2, [&](BTAG_WRITER *w) { return PutU32(w, 0, ulAppSessionId); });
    // A logout that gets no valid exchange still counts as done; only a nonzero code in the
    // reply's top-level tag 1 yields PLCCOM_FAILED.
    if (r != 0)
        return PLCCOM_OK;
    long result = PLCCOM_OK;
    WalkReply([&](const ReplyTag3 &t) {
        if (t.ulParent == kTop && t.ulTag == 1 && ReadU16(t, 0) != 0)
            result = PLCCOM_FAILED;
    });
    return result;
}

/* ---- application list and states ---- */

long CPLCComBase3::GetApplicationList(char ***pppszApplications, RTS_UI64 *pulCount)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetApplicationList(): pppszApplications=%p, pulNumOfApplications=%p",
        static_cast<void *>(pppszApplications), static_cast<void *>(pulCount));
    // The count is mandatory, the list optional: with a null pppszApplications the applications
    // are only counted and the stored list is not touched.
    if (pulCount == nullptr) {
        Log(kLogErr, 0, "CPLCComBase3: <-GetApplicationList() failed, lResult=%ld", static_cast<long>(PLCCOM_INVALID_PARAMETER));
        return PLCCOM_INVALID_PARAMETER;
    }
    *pulCount = 0;
    if (pppszApplications != nullptr) {
        *pppszApplications = nullptr;
        // The array belongs to this object and is allocated once, with all slots null. Later calls
        // reuse it and free the old names, so pointers handed out earlier must not be used after
        // another call that asks for the list.
        if (m_ppszApplications == nullptr)
            m_ppszApplications = new (std::nothrow) char *[PLCCOM3_MAX_APPLICATIONS]();
        else
            for (RTS_UI32 i = 0; i < PLCCOM3_MAX_APPLICATIONS; i++)
                TextFree(m_ppszApplications[i]);
        // Reset before the allocation check, so that the stored count cannot speak of names when
        // there is no array.
        m_ulNumOfApplications = 0;
        if (m_ppszApplications == nullptr)
            return PLCCOM_NO_MEMORY;
    }
    long r = ExchangeService(kGroupApp, 24, [&](BTAG_WRITER *w) {
        // Asks for the range from 0 up to the array's capacity. The values are swapped here
        // because PutBytes is given them as raw bytes.
        RTS_UI32 range[2] = {Swap32(0), Swap32(PLCCOM3_MAX_APPLICATIONS)};
        return PutBytes(w, 1, range, sizeof(range), BTAG_ALIGN_4);
    });
    long result = PLCCOM_FAILED;
    RTS_UI64 ulSeen = 0;
    if (r == 0) {
        bool bFirstResult = true;
        WalkReply([&](const ReplyTag3 &t) {
            // Only the first tag 1 inside 129 decides the result; later ones are ignored. Code 771
            // means the list was refused, and other nonzero codes leave the result standing.
            if (t.ulParent == 129 && t.ulTag == 1 && bFirstResult) {
                bFirstResult = false;
                RTS_UI16 e = ReadU16(t, 0);
                result = e == 0 ? PLCCOM_OK : e == 771 ? PLCCOM_APPLICATION_LIST_REFUSED : result;
            } else if (t.ulParent == 129 && t.ulTag == 3) {
                // Counted ahead of the early return, because a count-only call has no array to
                // store into and reports this number instead.
                ulSeen++;
                if (pppszApplications == nullptr)
                    return;
                if (m_ulNumOfApplications < PLCCOM3_MAX_APPLICATIONS) {
                    // The tag size bounds the search for the terminator, so a name that fills its
                    // tag without a closing zero is not read past its end.
                    m_ppszApplications[m_ulNumOfApplications++] =
                        TextDupN(reinterpret_cast<const char *>(t.pData), strnlen(reinterpret_cast<const char *>(t.pData), t.ulSize));
                } else {
                    // The names already stored stay in the list and are still handed out, but the
                    // result tells the caller that the list is cut short.
                    result = PLCCOM_NO_MEMORY;
                }
            } else if (t.ulParent == kTop && t.ulTag == PLCCOM3_TAG_ERROR) {
                RTS_UI16 e = ReadU16(t, 0);
                if (e == 770 || e == 769)
                    result = PLCCOM_NOT_SUPPORTED;
                else if (e != 0)
                    result = PLCCOM_FAILED;
            } else if (t.ulParent == kTop && t.ulTag == 1) {
                RTS_UI16 e = ReadU16(t, 0);
                if (e == 25)
                    result = PLCCOM_APPLICATION_LIST_DENIED;
                else if (e != 0)
                    result = PLCCOM_FAILED;
            }
        });
    }
    if (pppszApplications != nullptr) {
        *pppszApplications = m_ppszApplications;
        *pulCount = m_ulNumOfApplications;
    } else {
        *pulCount = ulSeen;
    }
    if (result == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-GetApplicationList() successful");
    else
        Log(kLogErr, 0, "CPLCComBase3: <-GetApplicationList() failed, lResult=%ld", result);
    return result;
}

long CPLCComBase3::GetPlcStatus(RTS_I32 *piStatus)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetPlcStatus(): piStatus=%p", static_cast<void *>(piStatus));
    if (piStatus == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    *piStatus = kCombinedMixed;
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    // A list error is remembered but does not end the method: any names that did arrive are still
    // queried.
    long first = GetApplicationList(&ppsz, &n);
    bool bAnswered = false;
    /* The names are copied: the state queries must not see the list change under them. */
    for (RTS_UI64 i = 0; i < n && ppsz != nullptr; i++) {
        // The symbols application is left out, so its state cannot turn the combined status into
        // mixed.
        if (ppsz[i] == nullptr || SymbolsApplication(ppsz[i]))
            continue;
        // Preset because GetApplicationStatus writes its output only when the reply carries a
        // state.
        RTS_I32 iState = kCombinedMixed;
        long r = GetApplicationStatus(&iState, ppsz[i]);
        if (r != 0) {
            // The first error is the one returned; later ones do not replace it.
            if (first == 0)
                first = r;
            if (bAnswered)
                *piStatus = kCombinedMixed;
            continue;
        }
        // The first answer sets the status and each further one must equal it. States 0, 0 give 0;
        // states 0, 1 give 255, and a third answer cannot bring it back, since any state other
        // than 255 differs again.
        if (!bAnswered) {
            *piStatus = iState;
            bAnswered = true;
        } else if (*piStatus != iState) {
            *piStatus = kCombinedMixed;
        }
    }
    if (first == 0)
        Log(LOG_COM, 0, "CPLCComBase3: <-GetPlcStatus() successful, Status=%d", static_cast<int>(*piStatus));
    else
        Log(kLogErr, 0, "CPLCComBase3: <-GetPlcStatus() failed, lResult=%ld", first);
    return first;
}

long CPLCComBase3::SetPlcStatus(RTS_I32 iStatus)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->SetPlcStatus(): iStatus=%d", static_cast<int>(iStatus));
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    long first = GetApplicationList(&ppsz, &n);
    for (RTS_UI64 i = 0; i < n && ppsz != nullptr; i++) {
        if (ppsz[i] == nullptr || SymbolsApplication(ppsz[i]))
            continue;
        // A failure does not stop the walk: the remaining applications still get the request, and
        // the first error is returned at the end.
        long r = SetApplicationStatus(iStatus, ppsz[i]);
        if (first == 0)
            first = r;
    }
    return LogExit("SetPlcStatus", first);
}

long CPLCComBase3::ResetPlc(RTS_I32 iCommand)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ResetPlc(): iCommand=%d", static_cast<int>(iCommand));
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    long first = PLCCOM_OK;
    if (iCommand == 2) {
        /* Each reset removes the first application; a controller that answers success without
           removing it would keep this loop going for ever. */
        RTS_UI64 ulBefore = 0;
        // The first round has no earlier count to compare with; without this flag any count would
        // be at least the initial 0 and fail at once. After that the count must shrink: 3, 2, 1
        // goes on, while 3 followed by 3 ends in failure.
        bool bFirst = true;
        for (;;) {
            if (GetApplicationList(&ppsz, &n) != 0 || n == 0 || ppsz == nullptr || ppsz[0] == nullptr)
                break;
            if (!bFirst && n >= ulBefore) {
                Log(kLogErr, 0, "CPLCComBase3: <-ResetPlc() failed: application %s still on the controller after its reset",
                    ppsz[0]);
                return PLCCOM_FAILED;
            }
            bFirst = false;
            ulBefore = n;
            // The reset works on its own copy, because the listed names belong to the object and
            // are freed when the list is fetched again.
            char *pszName = TextDup(ppsz[0]);
            if (pszName == nullptr)
                return PLCCOM_NO_MEMORY;
            long r = ResetApplication(2, pszName);
            TextFree(pszName);
            // Unlike the walk below, this loop stops at the first failed reset, as the same
            // application would otherwise head the list again.
            if (r != 0) {
                first = r;
                break;
            }
        }
    } else {
        first = GetApplicationList(&ppsz, &n);
        // Only null slots are skipped here; an application ending in ".__Symbols" is reset as
        // well, unlike in SetPlcStatus.
        for (RTS_UI64 i = 0; i < n && ppsz != nullptr; i++) {
            if (ppsz[i] == nullptr)
                continue;
            long r = ResetApplication(iCommand, ppsz[i]);
            if (first == 0)
                first = r;
        }
    }
    return LogExit("ResetPlc", first);
}

long CPLCComBase3::GetApplicationStatus(RTS_I32 *piStatus, const char *pszApplication)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetApplicationStatus(): pszApplication=%s", pszApplication != nullptr ? pszApplication : "");
    if (piStatus == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // A null name asks for the whole controller. GetPlcStatus then calls back here once per
    // application with a real name, so this does not go round in circles.
    if (pszApplication == nullptr)
        return GetPlcStatus(piStatus);
    long result = InAppSession(pszApplication, nullptr, [&](RTS_UI32 ulApp) {
        if (ExchangeService(kGroupApp, 20, [&](BTAG_WRITER *w) { return PutAppSession(w, ulApp); }) != 0)
            return static_cast<long>(PLCCOM_FAILED);
        long r = PLCCOM_OK;
        WalkReply([&](const ReplyTag3 &t) {
            if (t.ulParent == 130 && t.ulTag == 19) {
                // The tag holds an error code at byte 0 and the state at byte 4. The state is
                // taken only when the code is 0; on an error the caller's value stays as it was.
                if (ReadU16(t, 0) != 0)
                    r = PLCCOM_FAILED;
                else
                    *piStatus = MapAppState(ReadU32(t, 4));
            } else if (t.ulParent == kTop && t.ulTag == PLCCOM3_TAG_ERROR) {
                RTS_UI16 e = ReadU16(t, 0);
                if (e == 770 || e == 769)
                    r = PLCCOM_NOT_SUPPORTED;
                else if (e != 0)
                    r = PLCCOM_FAILED;
            } else if (t.ulParent == kTop && t.ulTag == 117 && ReadU16(t, 0) != 0) {
                r = PLCCOM_FAILED;
            }
        });
        return r;
    });
    return LogExit("GetApplicationStatus", result);
}

long CPLCComBase3::SetApplicationStatus(RTS_I32 iStatus, const char *pszApplication)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->SetApplicationStatus(): iStatus=%d, pszApplication=%s", static_cast<int>(iStatus),
        pszApplication != nullptr ? pszApplication : "");
    // Checked before the name, so a bad status is rejected before any session is opened, also when
    // SetPlcStatus passes it on for each application.
    if (iStatus != 0 && iStatus != 1)
        return LogExit("SetApplicationStatus", PLCCOM_INVALID_PARAMETER);
    if (pszApplication == nullptr || pszApplication[0] == '\0')
        return SetPlcStatus(iStatus);
    long result = InAppSession(pszApplication, nullptr, [&](RTS_UI32 ulApp) {
        // Status 0 is sent as service 16 and status 1 as service 17; the request body is the same
        // for both.
        if (ExchangeService(kGroupApp, iStatus == 0 ? 16 : 17, [&](BTAG_WRITER *w) { return PutAppSession(w, ulApp); }) != 0)
            return static_cast<long>(PLCCOM_FAILED);
        // Success is assumed unless the reply carries a nonzero code, the opposite of
        // ResetApplication, which needs an explicit zero.
        long r = PLCCOM_OK;
        WalkReply([&](const ReplyTag3 &t) {
            if (t.ulParent == kTop && (t.ulTag == 0 || t.ulTag == 117) && ReadU16(t, 0) != 0)
                r = PLCCOM_FAILED;
        });
        return r;
    });
    return LogExit("SetApplicationStatus", result);
}

long CPLCComBase3::ResetApplication(RTS_I32 iCommand, const char *pszApplication)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ResetApplication(): iCommand=%d, pszApplication=%s", static_cast<int>(iCommand),
        pszApplication != nullptr ? pszApplication : "");
    if (pszApplication == nullptr || pszApplication[0] == '\0')
        return ResetPlc(iCommand);
    long result = InAppSession(pszApplication, nullptr, [&](RTS_UI32 ulApp) {
        long r = ExchangeService(kGroupApp, 18, [&](BTAG_WRITER *w) {
            RTS_RESULT x = BTagWriterStartTag(w, 129, BTAG_ALIGN_4, 0);
            if (x == ERR_OK) {
                // The command travels as 16 bits, so only the low half of iCommand reaches the
                // controller. It has to come before the session id inside tag 129.
                RTS_UI16 usCommand = Swap16(static_cast<RTS_UI16>(iCommand));
                x = PutBytes(w, 16, &usCommand, 2, BTAG_ALIGN_4_OFFSET_2);
            }
            if (x == ERR_OK)
                x = PutU32(w, 17, ulApp);
            return x == ERR_OK ? BTagWriterEndTag(w, 129) : x;
        });
        long res = PLCCOM_FAILED;
        if (r == 0)
            WalkReply([&](const ReplyTag3 &t) {
                // The size check keeps a tag too short to hold a code from counting as success.
                // Without such a zero code in the reply the result stays PLCCOM_FAILED.
                if (t.ulParent == kTop && (t.ulTag == 0 || t.ulTag == 1) && t.ulSize >= 2 && ReadU16(t, 0) == 0)
                    res = PLCCOM_OK;
            });
        return res;
    });
    return LogExit("ResetApplication", result);
}

/* ---- file consistency, GUIDs and forces ---- */

long CPLCComBase3::CheckAppFileConsistency(RTS_I32 *piResult, const char *pszApplication, RTS_I32 *piBootResult,
                                           RTS_I32 *piArchiveResult)
{
    // Two outcomes are kept apart: the return value tells whether the exchange with the controller
    // worked, *piResult what it said about the application. At least one of the boot and archive
    // outputs must be given.
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckAppFileConsistency(): pszApplication=%s", pszApplication != nullptr ? pszApplication : "");
    if (pszApplication == nullptr || piResult == nullptr || (piBootResult == nullptr && piArchiveResult == nullptr))
        return PLCCOM_INVALID_PARAMETER;
    *piResult = PLCCOM_OK;
    // Both outputs start as failed and keep that value if the reply has no tag 2.
    if (piBootResult != nullptr)
        *piBootResult = PLCCOM_FAILED;
    if (piArchiveResult != nullptr)
        *piArchiveResult = PLCCOM_FAILED;
    RTS_UI32 ulApp = 0;
    // Logs in directly rather than through InAppSession, which returns login and work results as
    // one value and could not separate the two outcomes.
    long login = AppLogin(pszApplication, &ulApp, nullptr, nullptr);
    if (login != 0) {
        *piResult = static_cast<RTS_I32>(login);
        Log(kLogErr, 0, "CPLCComBase3: <-CheckAppFileConsistency() failed, lResult=%ld, lOnlineResult=%ld", login,
            static_cast<long>(login == PLCCOM_FAILED ? PLCCOM_FAILED : 0));
        // Only PLCCOM_FAILED is returned as an online failure. A PLCCOM_NO_PROJECT, for instance,
        // goes into *piResult while the method itself returns PLCCOM_OK.
        return login == PLCCOM_FAILED ? PLCCOM_FAILED : PLCCOM_OK;
    }
    long r = ExchangeService(kGroupApp, 40, [&](BTAG_WRITER *w) { return PutU32(w, 0, ulApp); });
    long online = r == 0 ? PLCCOM_OK : PLCCOM_FAILED;
    if (r == 0)
        WalkReply([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop)
                return;
            if (t.ulTag == 1 && ReadU16(t, 0) != 0) {
                *piResult = PLCCOM_APPLICATION_ERROR;
            } else if (t.ulTag == 2 && t.ulSize >= 4) {
                // Tag 2 holds two 16-bit codes, boot at byte 0 and archive at byte 2. The pair 0
                // and 12 gives a consistent boot file and PLCCOM_NOT_SUPPORTED for the archive.
                if (piBootResult != nullptr)
                    *piBootResult = MapConsistency(ReadU16(t, 0));
                if (piArchiveResult != nullptr)
                    *piArchiveResult = MapConsistency(ReadU16(t, 2));
            }
        });
    AppLogout(ulApp);
    if (online != 0 || *piResult != 0)
        Log(kLogErr, 0, "CPLCComBase3: <-CheckAppFileConsistency() failed, lResult=%ld, lOnlineResult=%ld",
            static_cast<long>(*piResult), online);
    else
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckAppFileConsistency() successful");
    return online;
}

long CPLCComBase3::GetAppFileGUIDs(const char *pszAppFile, RTS_GUID *pCodeGuid, RTS_GUID *pDataGuid)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetAppFileGUIDs(): pszAppFile=%s", pszAppFile != nullptr ? pszAppFile : "");
    if (pszAppFile == nullptr || pCodeGuid == nullptr || pDataGuid == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(pszAppFile, AM_READ, &res);
    if (hFile == RTS_INVALID_HANDLE || hFile == nullptr || res != ERR_OK) {
        Log(kLogErr, 0, "CPLCComBase3: <-GetAppFileGUIDs() failed, lResult=%ld", static_cast<long>(PLCCOM_FAILED));
        return PLCCOM_FAILED;
    }
    long result = PLCCOM_FAILED;
    SysFileSetPos(hFile, 0);
    RTS_UI8 work[kGuidFileBuffer];
    BTAG_READER r;
    RTS_I32 state = 0;
    RTS_UI32 ulTag = 0;
    // The file has to begin with tag 129; otherwise the search is skipped and the result remains
    // PLCCOM_FAILED. The order matters, as each call depends on the one before it.
    if (BTagReaderFileInit(&r, work, sizeof(work), hFile) == ERR_OK && BTagReaderMoveNext(&r, &state) == ERR_OK &&
        state == BTAG_STATE_TAG && BTagReaderGetTagId(&r, &ulTag) == ERR_OK && ulTag == 129) {
        for (;;) {
            // Meeting anything but a new tag, such as the end of 129, ends the search without a
            // match.
            if (BTagReaderMoveNext(&r, &state) != ERR_OK || state != BTAG_STATE_TAG || BTagReaderGetTagId(&r, &ulTag) != ERR_OK)
                break;
            if (ulTag == 113) {
                RTS_UI8 *p = nullptr;
                RTS_UI32 n = 0;
                // The content is the code GUID followed by the data GUID, 16 bytes each. The
                // length is checked before copying, so both outputs are written together or not at
                // all.
                if (BTagReaderGetContent2(&r, &p, &n, 4, 32) == ERR_OK && p != nullptr && n >= 32) {
                    memcpy(pCodeGuid, p, 16);
                    memcpy(pDataGuid, p + 16, 16);
                    result = PLCCOM_OK;
                }
                break;
            }
            // Steps over the content of an unwanted tag and then onto its end mark, so that the
            // next round starts at the following tag.
            if (BTagReaderSkipContent(&r) != ERR_OK || BTagReaderMoveNext(&r, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
                break;
        }
    }
    // Reached by every path after a successful open, since the loop leaves by break and not by
    // return.
    SysFileClose(hFile);
    return LogExit("GetAppFileGUIDs", result);
}

long CPLCComBase3::CheckForces(const char *pszApplication)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckForces(): pszApplication=%s", pszApplication != nullptr ? pszApplication : "");
    if (pszApplication == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    RTS_GUID dataGuid{};
    // The login fills dataGuid before the lambda runs, which is why it is captured by reference.
    // If the login reply is too short to carry it, the GUID stays all zero.
    long result = InAppSession(pszApplication, &dataGuid, [&](RTS_UI32 ulApp) {
        long r = ExchangeService(kGroupApp, 33, [&](BTAG_WRITER *w) {
            // Request content: session id in bytes 0 to 3, data GUID in 4 to 19, zeros in 20 to
            // 23. Only the id is swapped; the GUID goes back byte for byte as the login delivered
            // it.
            RTS_UI8 content[24];
            RTS_UI32 v = Swap32(ulApp);
            memcpy(content, &v, 4);
            memcpy(content + 4, &dataGuid, 16);
            memset(content + 20, 0, 4);
            RTS_RESULT x = BTagWriterStartTag(w, 129, BTAG_ALIGN_4, 0);
            if (x == ERR_OK)
                x = PutBytes(w, 17, content, sizeof(content), BTAG_ALIGN_4);
            return x == ERR_OK ? BTagWriterEndTag(w, 129) : x;
        });
        long res = r == 0 ? PLCCOM_OK : PLCCOM_FAILED;
        if (r == 0)
            WalkReply([&](const ReplyTag3 &t) {
                // The first tag that changes the result settles it; later ones are passed over.
                if (t.ulParent != 129 || res != PLCCOM_OK)
                    return;
                RTS_UI16 e = t.ulTag == 1 ? ReadU16(t, 0) : 0;
                // Code 0x503 is an application error. Codes 0 and 0x303, or any other tag inside
                // 129, mean forced values exist. A tag 1 with a different code leaves the result
                // at PLCCOM_OK, as does a reply with nothing inside 129.
                if (t.ulTag == 1 && e == 0x503)
                    res = PLCCOM_APPLICATION_ERROR;
                else if (t.ulTag != 1 || e == 0 || e == 0x303)
                    res = PLCCOM_FORCED_VALUES;
            });
        return res;
    });
    return LogExit("CheckForces", result);
}

/* ---- operating mode ---- */

long CPLCComBase3::GetDeviceOpMode(RTS_I32 *piMode) { return m_opMode.Get(piMode); }

long CPLCComBase3::SetDeviceOpMode(RTS_I32 iMode, RTS_I32 *piResult) { return m_opMode.Set(iMode, piResult); }

/* ---- origin reset ---- */

char **CPLCComBase3::GetResetOriginNames(RTS_UI64 *pulCount) { return m_originReset.Names(pulCount); }

// The third output has no name because it is neither written nor passed on; a caller finds its
// value unchanged.
long CPLCComBase3::GetResetOriginDeviceConfig(RTS_UI32 *pulOptions, RTS_UI32 *pulRights, RTS_UI32 *, RTS_I32 *piResult)
{
    return m_originReset.GetDeviceConfig(pulOptions, pulRights, piResult);
}

long CPLCComBase3::ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *piResult)
{
    return m_originReset.ResetDevice(ulConfig, pulResults, piResult);
}

/* ---- project identity ---- */

long CPLCComBase3::CheckProjectIds() { return m_symbols.CheckSetId(); }
