// Online services of the handler that each carry one service of the controller: status and reset,
// applications and their files, reset to origin, operating mode, file transfer and directories,
// boot project and boot applications, project and application information, retains, backup and
// restore, echo. Every one checks its arguments before any online access, runs its connection call
// under the online access and turns the call result and the controller's service result into a
// handler result through its own rule list, in which the first matching rule decides.
#include "Kelvorinth.h"
#include "KelvorinthOnlineResults.h"
#include "LogClasses.h"
#include "PLCComBase.h"
#include "SymbolStorage.h"
#include "SysFile.h"

#include <limits.h>
#include <string.h>

#include <span>
#include <utility>

namespace {

/* Which of the two results a rule looks at. */
enum class From { Call, Service };

/* Matches every value but 0. */
constexpr long kNonZero = LONG_MIN;

// One row of a result table: it compares either the call result or the service result with match
// and supplies the handler result. MapResults reads a list from the top and stops at the first
// hit, so the position of a row is part of its meaning. Specific codes must stand above a kNonZero
// row for the same source, because that row takes every remaining failure.
struct Rule {
    From from;
    long match;
    RTS_INTPTR result;
    bool bStartReconnect; /* the call result goes to StartReconnect first */
};

// Call and Svc build rows that leave StartReconnect out. A row that needs it has to be written as
// a full Rule with true in the last field, as kCallFailedReconnect is.
constexpr Rule Call(long match, RTS_INTPTR result) { return {From::Call, match, result, false}; }
constexpr Rule Svc(long match, RTS_INTPTR result) { return {From::Service, match, result, false}; }
/* A failed call: StartReconnect decides about the reconnect, the operation answers -1. */
constexpr Rule kCallFailedReconnect{From::Call, kNonZero, RESULT_FAILED, true};
// Catch-all for the service result, so it belongs at the end of a list. It also catches the -1
// that RunService preloads: a call that returns 0 without writing a service result is answered
// with 24, not with RESULT_OK.
constexpr Rule kSvcRefused = Svc(kNonZero, RESULT_SERVICE_REFUSED);
// Has to stand before kCallFailedReconnect wherever both are used. Behind it, the row would never
// be reached, and an unsupported call would start the reconnect decision and answer RESULT_FAILED.
constexpr Rule kCallUnsupported = Call(PLCCOM_NOT_SUPPORTED, RESULT_NOT_SUPPORTED);
constexpr Rule kSvcUnsupported = Svc(PLCCOM_NOT_SUPPORTED, RESULT_NOT_SUPPORTED);

// Has no service row, so the service result is ignored, and no kCallUnsupported, so an unsupported
// call is handled like any other failed one: StartReconnect, then RESULT_FAILED.
constexpr Rule kStatusRules[] = {kCallFailedReconnect};
// For calls that deliver no service result. The preloaded -1 stays in place and does no harm,
// because no row here looks at it.
constexpr Rule kPlainRules[] = {kCallUnsupported, kCallFailedReconnect};
// The service's invalid parameter is tested before kCallFailedReconnect. If the call fails and the
// service result holds that code, the answer is RESULT_INVALID_PARAMETER and no reconnect decision
// is made. The later service rows only count when the call returned 0.
constexpr Rule kConsistencyRules[] = {kCallUnsupported,
                                      Svc(PLCCOM_INVALID_PARAMETER, RESULT_INVALID_PARAMETER),
                                      kCallFailedReconnect,
                                      kSvcUnsupported,
                                      Svc(-525, RESULT_PLC_ANSWER_525),
                                      Svc(PLCCOM_NO_PROJECT, RESULT_NO_PROJECT),
                                      kSvcRefused};
// Differs from kResetOriginRules only in having no row for -535, so a query answered with -535
// gives 24, while the reset itself gives 42.
constexpr Rule kResetOriginConfigRules[] = {kCallUnsupported, kCallFailedReconnect, kSvcUnsupported, kSvcRefused};
// The call rows stand before the service rows because a failed call usually leaves the service
// result at -1. With kSvcRefused in front, such a failure would answer 24 and never reach
// StartReconnect.
constexpr Rule kResetOriginRules[] = {kCallUnsupported, kCallFailedReconnect, kSvcUnsupported,
                                      Svc(-535, RESULT_PLC_ANSWER_535), kSvcRefused};
// A call result of -530 is answered with 24 and no reconnect decision, since its row stands before
// kCallFailedReconnect. The backup and restore lists give the same answer for -530 but do run
// StartReconnect first.
constexpr Rule kSetModeRules[] = {kCallUnsupported,
                                  Call(-530, RESULT_SERVICE_REFUSED),
                                  kCallFailedReconnect,
                                  kSvcUnsupported,
                                  Svc(-544, RESULT_PLC_ANSWER_544),
                                  Svc(-535, RESULT_PLC_ANSWER_535),
                                  Svc(PLCCOM_NO_PROJECT, RESULT_NO_PROJECT),
                                  Svc(-534, RESULT_PLC_ANSWER_534),
                                  Svc(-545, RESULT_PLC_ANSWER_545),
                                  Svc(-537, RESULT_PLC_ANSWER_537),
                                  kSvcRefused};
// Without kSvcUnsupported, a service that reports itself unsupported falls through to kSvcRefused
// and is answered with 24.
constexpr Rule kFileRules[] = {kCallFailedReconnect, kSvcRefused};
// As kFileRules, but an unsupported service is told apart as RESULT_NOT_SUPPORTED. The boot
// project and boot application services use this list too.
constexpr Rule kDirectoryRules[] = {kCallFailedReconnect, kSvcUnsupported, kSvcRefused};
/* The information services start no reconnect. */
constexpr Rule kAppInfoRules[] = {kCallUnsupported, Call(PLCCOM_INVALID_PARAMETER, RESULT_INVALID_PARAMETER),
                                  Call(kNonZero, RESULT_SERVICE_REFUSED)};
// PLCCOM_FILE_OPEN becomes 28 for retains. The same code gives 20 in kRestoreAppsRules and 39 in
// RewriteComparison, so a handler result has to be read together with the operation that returned
// it.
constexpr Rule kSaveRetainRules[] = {kCallUnsupported,
                                     kCallFailedReconnect,
                                     kSvcUnsupported,
                                     Svc(PLCCOM_INVALID_PARAMETER, RESULT_INVALID_PARAMETER),
                                     Svc(-525, RESULT_PLC_ANSWER_525),
                                     Svc(PLCCOM_BUFFER_SMALL, RESULT_RETAIN_BUFFER_TOO_SMALL),
                                     Svc(PLCCOM_NO_PROJECT, RESULT_NO_PROJECT),
                                     Svc(PLCCOM_FILE_OPEN, RESULT_RETAIN_FILE_OPEN),
                                     kSvcRefused};
// The rows of kSaveRetainRules plus PLCCOM_RETAIN_SIZE, which gives 29. While saving, that code
// would fall to kSvcRefused and give 24.
constexpr Rule kRestoreRetainRules[] = {kCallUnsupported,
                                        kCallFailedReconnect,
                                        kSvcUnsupported,
                                        Svc(PLCCOM_INVALID_PARAMETER, RESULT_INVALID_PARAMETER),
                                        Svc(-525, RESULT_PLC_ANSWER_525),
                                        Svc(PLCCOM_BUFFER_SMALL, RESULT_RETAIN_BUFFER_TOO_SMALL),
                                        Svc(PLCCOM_NO_PROJECT, RESULT_NO_PROJECT),
                                        Svc(PLCCOM_FILE_OPEN, RESULT_RETAIN_FILE_OPEN),
                                        Svc(PLCCOM_RETAIN_SIZE, RESULT_RETAIN_SIZE_MISMATCH),
                                        kSvcRefused};
/* A failed backup or restore call goes to StartReconnect, then its own code decides the answer. */
#define KELV_BACKUP_CALL_RULES                                                                                        \
    kCallUnsupported, Rule{From::Call, -530, RESULT_SERVICE_REFUSED, true},                                         \
        Rule{From::Call, PLCCOM_INVALID_PARAMETER, RESULT_INVALID_PARAMETER, true}, kCallFailedReconnect
// The shared call rows come first, so the service rows are reached only after a call that returned
// 0. Among themselves the rows for single codes may change places; kSvcRefused has to stay last.
constexpr Rule kBackupRules[] = {KELV_BACKUP_CALL_RULES,
                                 Svc(-543, RESULT_PLC_ANSWER_543),
                                 Svc(-540, RESULT_PLC_ANSWER_540),
                                 Svc(-538, RESULT_PLC_ANSWER_538),
                                 Svc(-537, RESULT_PLC_ANSWER_537),
                                 Svc(-536, RESULT_PLC_ANSWER_536),
                                 Svc(-533, RESULT_PLC_ANSWER_533),
                                 Svc(-525, RESULT_PLC_ANSWER_525),
                                 Svc(PLCCOM_NO_PROJECT, RESULT_NO_PROJECT),
                                 kSvcUnsupported,
                                 kSvcRefused};
// Has its own set of codes, not simply those of kBackupRules with additions. A code that gets a
// separate answer from a backup therefore needs its own row here as well, or it ends at
// kSvcRefused with 24.
constexpr Rule kRestoreAppsRules[] = {KELV_BACKUP_CALL_RULES,
                                      Svc(-546, RESULT_PLC_ANSWER_546),
                                      Svc(-543, RESULT_PLC_ANSWER_543),
                                      Svc(-542, RESULT_PLC_ANSWER_542),
                                      Svc(-541, RESULT_PLC_ANSWER_541),
                                      Svc(-540, RESULT_PLC_ANSWER_540),
                                      Svc(-539, RESULT_PLC_ANSWER_539),
                                      Svc(-538, RESULT_PLC_ANSWER_538),
                                      Svc(-536, RESULT_PLC_ANSWER_536),
                                      Svc(-535, RESULT_PLC_ANSWER_535),
                                      Svc(-533, RESULT_PLC_ANSWER_533),
                                      Svc(-525, RESULT_PLC_ANSWER_525),
                                      Svc(-520, RESULT_PLC_ANSWER_520),
                                      Svc(PLCCOM_NO_MEMORY, RESULT_NO_MEMORY),
                                      Svc(PLCCOM_FILE_OPEN, RESULT_RESTORE_FILE_NOT_FOUND),
                                      kSvcUnsupported,
                                      kSvcRefused};
#undef KELV_BACKUP_CALL_RULES
// Two different service codes, the size mismatch and -521, share the answer 32, so a caller cannot
// tell them apart from the result alone.
constexpr Rule kEchoRules[] = {kCallUnsupported,
                               kCallFailedReconnect,
                               kSvcUnsupported,
                               Svc(PLCCOM_INVALID_PARAMETER, RESULT_INVALID_PARAMETER),
                               Svc(PLCCOM_SIZE_MISMATCH, RESULT_ECHO_REFUSED),
                               Svc(-521, RESULT_ECHO_REFUSED),
                               kSvcRefused};

/* The status a status service reports when the controller wrote none. */
constexpr RTS_I32 kStatusUnknown = 255;

/* The answer of the first matching rule (after its reconnect decision), or 0 when none matches. */
RTS_INTPTR MapResults(CKelvorinth *h, std::span<const Rule> rules, long lCall, RTS_I32 iService)
{
    // Example with kResetOriginRules, lCall 0 and iService -535: both call rows are skipped
    // because 0 matches neither, kSvcUnsupported does not match, and the row for -535 returns 42
    // before kSvcRefused is looked at.
    for (const Rule &r : rules) {
        const long v = r.from == From::Call ? lCall : static_cast<long>(iService);
        // kNonZero is a marker and not a value to compare with: such a row is skipped only when
        // the result is 0. All other rows need an exact match.
        if (r.match == kNonZero ? v == 0 : v != r.match)
            continue;
        // StartReconnect gets the raw call code, not the mapped answer. Its outcome does not
        // change the result, which comes from the row.
        if (r.bStartReconnect)
            h->StartReconnect(lCall);
        return r.result;
    }
    // Reached when no row applies. A list without a row for a result source therefore reports
    // success whatever that source held.
    return RESULT_OK;
}

/* Takes the online access; a failure is logged with the operation's name and returned. */
RTS_INTPTR EnterFor(CKelvorinth *h, const char *pszOperation)
{
    // When this fails, the caller must return without LeaveOnlineAccess, because there is no
    // access to give back. Every user of EnterFor returns at once on a result other than
    // RESULT_OK.
    RTS_INTPTR r = h->EnterOnlineAccessWithStateCheck(0);
    if (r != RESULT_OK)
        h->LogPrintf(LOG_DEBUG, 1, "CKelvorinth: <-%s(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
                     pszOperation, static_cast<long>(r));
    return r;
}

/* The common sequence after the argument check: online access, the connection call with the
   service result preloaded with -1, CheckResult, release, mapping. fnCall (connection, service
   result pointer) -> call result. */
template <typename F>
RTS_INTPTR RunService(CKelvorinth *h, const char *pszOperation, std::span<const Rule> rules, F &&fnCall)
{
    RTS_INTPTR r = EnterFor(h, pszOperation);
    if (r != RESULT_OK)
        return r;
    // Stays -1 for calls that do not take the pointer, and for a service that writes nothing.
    // Starting at 0 would turn a missing service result into RESULT_OK in the lists that end with
    // kSvcRefused.
    RTS_I32 iService = -1;
    // The connection pointer is read only once the online access is held. The lambda runs to its
    // end inside this call, which is why the operations may capture their arguments and locals by
    // reference.
    const long lCall = fnCall(h->m_pplccom, &iService);
    // CheckResult sees the unmapped call result while the access is still held. The service result
    // is not passed to it.
    h->CheckResult(lCall);
    // Released before MapResults, so a StartReconnect from the rule list does not run while this
    // operation still holds the online access.
    h->LeaveOnlineAccess();
    return MapResults(h, rules, lCall, iService);
}

/* RunService for an operation whose arguments are checked first: with bInvalidArgs the call is
   refused before it takes the online access. */
template <typename F>
RTS_INTPTR RunServiceUnless(CKelvorinth *h, bool bInvalidArgs, const char *pszOperation, std::span<const Rule> rules,
                            F &&fnCall)
{
    // The condition was already evaluated by the caller, so a refusal has no side effects: no
    // access is taken, no connection call is made, nothing is logged and output arguments stay
    // untouched.
    if (bInvalidArgs)
        return RESULT_INVALID_PARAMETER;
    return RunService(h, pszOperation, rules, std::forward<F>(fnCall));
}

// Allows 0, 1 and 2. The argument is unsigned, so a negative number converted by a caller arrives
// as a large value and is refused by the same comparison.
bool ValidResetCommand(RTS_UI32 ulCommand) { return ulCommand <= 2; }

/* A controller file name that may also name the host file: relative, without a drive (the file
   layer takes any ':' for an absolute name) and without ".." segments. */
bool IsPlainRelativeName(const char *pszName)
{
    // Leading blanks are skipped only to find the first real character; the name itself is not
    // changed. An empty or blank name is refused, as is one such as "  /x", whose slash would
    // otherwise hide behind the blanks.
    const char *p = pszName;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0' || *p == '/' || *p == '\\' || strchr(pszName, ':') != nullptr)
        return false;
    // Walks the name segment by segment, with both slash and backslash as separators. "a/../b" is
    // refused at its second segment, which has length 2 and consists of two dots, while "a..b/c"
    // passes because its first segment has length 4.
    for (const char *seg = pszName;;) {
        const size_t n = strcspn(seg, "/\\");
        if (n == 2 && seg[0] == '.' && seg[1] == '.')
            return false;
        if (seg[n] == '\0')
            return true;
        // Steps over the segment and its separator. The end of the string was ruled out just
        // before, so the new position is at most the terminating zero.
        seg += n + 1;
    }
}

/* Result of one step of the host file comparison: 0 to go on, else the operation's answer. */
RTS_INTPTR HostCompareStep(CKelvorinth *h, long lCall)
{
    // On success the online access stays held for the next step. On failure this function has
    // already released it, so the caller only returns the result; a second LeaveOnlineAccess there
    // would break the pairing.
    h->CheckResult(lCall);
    if (lCall == 0)
        return RESULT_OK;
    h->LeaveOnlineAccess();
    if (lCall == PLCCOM_NOT_SUPPORTED)
        return RESULT_NOT_SUPPORTED;
    if (lCall == PLCCOM_INVALID_PARAMETER)
        return RESULT_INVALID_PARAMETER;
    // Comes after the release, as in RunService. Unsupported calls and invalid parameters have
    // returned before this point and start no reconnect decision.
    h->StartReconnect(lCall);
    return RESULT_FAILED;
}

/* A comparison result of the consistency check as the handler reports it. */
void RewriteComparison(RTS_I32 *pi)
{
    // Either result of the consistency check may be left out by the caller, so null is normal
    // here.
    if (pi == nullptr)
        return;
    // Each value may pass through only once, since the cases are connection codes and not handler
    // results. A file that could not be opened becomes 39; run through again, 39 would land in the
    // default and turn into RESULT_FAILED.
    switch (*pi) {
    case 0:
        break;
    case PLCCOM_NOT_SUPPORTED:
        *pi = RESULT_NOT_SUPPORTED;
        break;
    case PLCCOM_FILE_OPEN:
        *pi = RESULT_UNUSABLE_FILE;
        break;
    default:
        *pi = RESULT_FAILED;
        break;
    }
}

} // namespace

/* ---------------------------------------------------------------- controller status and reset */

RTS_INTPTR CKelvorinth::GetPlcStatus(RTS_I32 *plStatus)
{
    // The status is collected in a local preset to 255 and copied even when the call fails, so the
    // caller then reads 255 unless the connection wrote something. When the online access is not
    // granted, the lambda does not run and *plStatus keeps its old value.
    return RunServiceUnless(this, plStatus == nullptr, "GetPlcStatus", kStatusRules, [&](CPLCComBase *c, RTS_I32 *) {
        RTS_I32 iStatus = kStatusUnknown;
        long l = c->GetPlcStatus(&iStatus);
        *plStatus = iStatus;
        return l;
    });
}

RTS_INTPTR CKelvorinth::SetPlcStatus(RTS_UI32 ulStatus)
{
    // The value is not range checked here; it goes to the connection as a signed number.
    return RunService(this, "SetPlcStatus", kStatusRules,
                      [&](CPLCComBase *c, RTS_I32 *) { return c->SetPlcStatus(static_cast<RTS_I32>(ulStatus)); });
}

RTS_INTPTR CKelvorinth::ResetPlc(RTS_UI32 ulResetCommand)
{
    // A command above 2 returns RESULT_INVALID_PARAMETER before the online access is taken, so a
    // wrong number cannot reach the controller as a reset.
    return RunServiceUnless(
        this, !ValidResetCommand(ulResetCommand), "ResetPlc", kStatusRules,
        [&](CPLCComBase *c, RTS_I32 *) { return c->ResetPlc(static_cast<RTS_I32>(ulResetCommand)); });
}

/* ---------------------------------------------------------------- applications */

RTS_INTPTR CKelvorinth::GetApplicationList(char ***pppszApplications, RTS_UI64 *pulNumOfApplications)
{
    // Only the count pointer is checked; the list pointer goes to the connection as the caller
    // gave it.
    return RunServiceUnless(
        this, pulNumOfApplications == nullptr, "GetApplicationList", kPlainRules,
        [&](CPLCComBase *c, RTS_I32 *) { return c->GetApplicationList(pppszApplications, pulNumOfApplications); });
}

RTS_INTPTR CKelvorinth::CheckApplicationFileConsistency(const char *pszApplication, RTS_I32 *plBootprojectResult,
                                                        RTS_I32 *plArchiveResult)
{
    // Both results are preset before the argument check and the online access, so an early return
    // leaves RESULT_FAILED in them and not an old value of the caller.
    if (plBootprojectResult != nullptr)
        *plBootprojectResult = RESULT_FAILED;
    if (plArchiveResult != nullptr)
        *plArchiveResult = RESULT_FAILED;
    // One of the two pointers is enough; the call is refused only when there is nowhere to put a
    // result.
    if (plBootprojectResult == nullptr && plArchiveResult == nullptr)
        return RESULT_INVALID_PARAMETER;
    RTS_INTPTR r = RunService(this, "CheckApplicationFileConsistency", kConsistencyRules,
                              [&](CPLCComBase *c, RTS_I32 *piService) {
                                  return c->CheckAppFileConsistency(piService, pszApplication, plBootprojectResult,
                                                                    plArchiveResult);
                              });
    // When the operation itself fails, the comparison values are not translated and may still hold
    // connection codes. Callers should read them only after RESULT_OK.
    if (r != RESULT_OK)
        return r;
    // RESULT_OK means that the check ran, not that the files agree. The verdict for each file is
    // in its own value, where 0 passes through unchanged.
    RewriteComparison(plBootprojectResult);
    RewriteComparison(plArchiveResult);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::CheckHostApplicationFileConsistency(const char *pszHostApplicationFile,
                                                            RTS_I64 *plComparisonResult, PlcAppInfo **ppAppInfo2)
{
    LogPrintf(LOG_DEBUG, 0,
              "CKelvorinth: ->CheckHostApplicationFileConsistency(): pcszHostApplicationFile=%p, "
              "plComparisonResult=%p, ppAppInfo2=%p",
              static_cast<const void *>(pszHostApplicationFile), static_cast<void *>(plComparisonResult),
              static_cast<void *>(ppAppInfo2));
    // All three pointers are required, because the result and the matching application's
    // information are written without further checks.
    if (pszHostApplicationFile == nullptr || plComparisonResult == nullptr || ppAppInfo2 == nullptr)
        return RESULT_INVALID_PARAMETER;
    RTS_RESULT rSize = ERR_OK;
    // Done before the online access, so a missing or empty host file is answered with 39 without
    // occupying the connection. A size of 0 counts as unusable even if no error is reported.
    if (SysFileGetSize(pszHostApplicationFile, &rSize) == 0 || rSize != ERR_OK)
        return RESULT_UNUSABLE_FILE;
    // Does not go through RunService because several connection calls have to run under one online
    // access. From here on, each exit must release it exactly once: HostCompareStep on a failed
    // step, the call after the loop otherwise.
    RTS_INTPTR r = EnterFor(this, "CheckHostApplicationFileConsistency");
    if (r != RESULT_OK)
        return r;

    RTS_GUID codeGuid{}, dataGuid{};
    // The two identifiers of the host file are the reference for the whole loop.
    // *plComparisonResult has not been written yet if this step or the list query fails.
    if ((r = HostCompareStep(this, m_pplccom->GetAppFileGUIDs(pszHostApplicationFile, &codeGuid, &dataGuid))) != 0)
        return r;
    char **ppszApps = nullptr;
    RTS_UI64 ulApps = 0;
    if ((r = HostCompareStep(this, m_pplccom->GetApplicationList(&ppszApps, &ulApps))) != 0)
        return r;
    // Only a log entry, not an exit: the loop then has nothing to do, and the operation ends with
    // comparison result 0 and RESULT_OK.
    if (ulApps == 0)
        LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-CheckHostApplicationFileConsistency: No Apps on PLC");

    *plComparisonResult = KELV_HOST_APP_NO_MATCH;
    // Unnamed entries are skipped but still count in ulApps, which later decides between the
    // results 1 and 2.
    for (RTS_UI64 i = 0; ppszApps != nullptr && i < ulApps; i++) {
        if (ppszApps[i] == nullptr)
            continue;
        PlcAppInfo *pInfo = nullptr;
        // One failed query ends the whole comparison with an error, even if later applications
        // might match. *plComparisonResult then already holds 0, so only the return value tells
        // this case from a real mismatch.
        if ((r = HostCompareStep(this, m_pplccom->GetAppInfo(ppszApps[i], nullptr, &pInfo))) != 0)
            return r;
        // Code and data identifiers both have to agree; the same code with different data is no
        // match. *ppAppInfo2 is set only on a match and otherwise keeps the caller's value, so it
        // should be read only when the comparison result is not 0.
        if (pInfo != nullptr && memcmp(&pInfo->codeGuid, &codeGuid, sizeof(RTS_GUID)) == 0 &&
            memcmp(&pInfo->dataGuid, &dataGuid, sizeof(RTS_GUID)) == 0) {
            *ppAppInfo2 = pInfo;
            *plComparisonResult = ulApps == 1 ? KELV_HOST_APP_ONLY_APP_MATCHES : KELV_HOST_APP_ONE_OF_SEVERAL_MATCHES;
            // The first match wins and the rest are not queried. With three applications of which
            // the second matches, the loop stops at i = 1 and reports 2; with a single matching
            // application it reports 1.
            break;
        }
    }
    LeaveOnlineAccess();
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-CheckHostApplicationFileConsistency(): Finished with ComparisonResult=%ld",
              static_cast<long>(*plComparisonResult));
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::GetApplicationStatus(RTS_I32 *plStatus, const char *pszApplication)
{
    // Handles the status as GetPlcStatus does, with 255 when none was written, but through
    // kPlainRules, so an unsupported call is reported as such and starts no reconnect decision.
    // The application name is passed on unchecked.
    return RunServiceUnless(this, plStatus == nullptr, "GetApplicationStatus", kPlainRules,
                            [&](CPLCComBase *c, RTS_I32 *) {
                                RTS_I32 iStatus = kStatusUnknown;
                                long l = c->GetApplicationStatus(&iStatus, pszApplication);
                                *plStatus = iStatus;
                                return l;
                            });
}

RTS_INTPTR CKelvorinth::SetApplicationStatus(RTS_UI32 ulStatus, const char *pszApplication)
{
    return RunService(this, "SetApplicationStatus", kPlainRules, [&](CPLCComBase *c, RTS_I32 *) {
        return c->SetApplicationStatus(static_cast<RTS_I32>(ulStatus), pszApplication);
    });
}

RTS_INTPTR CKelvorinth::ResetApplication(RTS_UI32 ulResetCommand, const char *pszApplication)
{
    // Has the same command range as ResetPlc, but an unsupported call gives RESULT_NOT_SUPPORTED
    // here and RESULT_FAILED there.
    return RunServiceUnless(this, !ValidResetCommand(ulResetCommand), "ResetApplication", kPlainRules,
                            [&](CPLCComBase *c, RTS_I32 *) {
                                return c->ResetApplication(static_cast<RTS_I32>(ulResetCommand), pszApplication);
                            });
}

RTS_INTPTR CKelvorinth::GetProjectInfo(PlcPrjInfo **ppPrjInfo)
{
    // Uses kPlainRules and not kAppInfoRules, so a failed call does go to StartReconnect here,
    // unlike in GetApplicationInfo.
    return RunService(this, "GetProjectInfo", kPlainRules,
                      [&](CPLCComBase *c, RTS_I32 *) { return c->GetPrjInfo3(ppPrjInfo); });
}

RTS_INTPTR CKelvorinth::GetApplicationInfo(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo)
{
    // Any call failure other than unsupported or invalid parameter is answered with 24, so a lost
    // connection looks the same to the caller as a refusal.
    return RunService(this, "GetApplicationInfo", kAppInfoRules, [&](CPLCComBase *c, RTS_I32 *) {
        return c->GetAppInfo(pszApplication, ppPrjInfo, ppAppInfo);
    });
}

/* Through the object, so that an override of GetApplicationInfo serves both. */
RTS_INTPTR CKelvorinth::GetApplicationInfo2(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo)
{
    return GetApplicationInfo(pszApplication, ppPrjInfo, ppAppInfo);
}

/* ---------------------------------------------------------------- reset to origin, operating mode */

RTS_INTPTR CKelvorinth::GetResetOriginDeviceConfig(RTS_UI32 *pulConfigOptions, RTS_UI32 *pulRights, RTS_UI32 *pulThird)
{
    // The output pointers are not checked here. ResetOriginDeviceByConfig relies on this and
    // passes null for the third one.
    return RunService(this, "GetResetOriginDeviceConfig", kResetOriginConfigRules,
                      [&](CPLCComBase *c, RTS_I32 *piService) {
                          return c->GetResetOriginDeviceConfig(pulConfigOptions, pulRights, pulThird, piService);
                      });
}

RTS_INTPTR CKelvorinth::ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults)
{
    return RunService(this, "ResetOriginDevice", kResetOriginRules, [&](CPLCComBase *c, RTS_I32 *piService) {
        return c->ResetOriginDevice(ulConfig, pulResults, piService);
    });
}

/* Two separate online accesses: another online operation may run between query and reset. */
RTS_INTPTR CKelvorinth::ResetOriginDeviceByConfig()
{
    RTS_UI32 ulOptions = 0;
    RTS_UI32 ulRights = 0;
    // If the query fails, its result is returned and no reset is attempted.
    RTS_INTPTR r = GetResetOriginDeviceConfig(&ulOptions, &ulRights, nullptr);
    if (r != RESULT_OK)
        return r;
    return ResetOriginDevice(ulRights, nullptr);
}

RTS_INTPTR CKelvorinth::GetDeviceOperationMode(RTS_I32 *plMode)
{
    // The connection writes straight into *plMode, with no preset as in the status services, so
    // the value is meaningful only after RESULT_OK.
    return RunServiceUnless(this, plMode == nullptr, "GetDeviceOperationMode", kPlainRules,
                            [&](CPLCComBase *c, RTS_I32 *) { return c->GetDeviceOpMode(plMode); });
}

RTS_INTPTR CKelvorinth::SetDeviceOperationMode(RTS_I32 lMode)
{
    return RunService(this, "SetDeviceOperationMode", kSetModeRules,
                      [&](CPLCComBase *c, RTS_I32 *piService) { return c->SetDeviceOpMode(lMode, piService); });
}

/* ---------------------------------------------------------------- files and directories */

/* Without a host name the controller's name names the host file too, but only a plain relative
   one: a controller file name must not reach an absolute host path or climb out of the runtime's
   file directory. Explicit host names of the caller go unchanged to the runtime's path mapping. */
RTS_INTPTR CKelvorinth::UploadFile(const char *pszPlcFile, const char *pszHostFile)
{
    if (pszPlcFile == nullptr)
        return RESULT_INVALID_PARAMETER;
    const char *pszHost = pszHostFile;
    // Without a host name, "logs/a.txt" serves as the name on both sides, while "/logs/a.txt" or
    // "c:a.txt" is refused before any online access. With a host name given, the controller's name
    // is not tested this way.
    if (pszHost == nullptr) {
        if (!IsPlainRelativeName(pszPlcFile))
            return RESULT_INVALID_PARAMETER;
        pszHost = pszPlcFile;
    }
    return RunService(this, "UploadFile", kFileRules, [&](CPLCComBase *c, RTS_I32 *piService) {
        return c->UploadFile(pszPlcFile, pszHost, piService, 1);
    });
}

RTS_INTPTR CKelvorinth::DownloadFile(const char *pszHostFile, const char *pszPlcFile)
{
    // Only the host file name is required; a null controller name is passed to the connection.
    return RunServiceUnless(
        this, pszHostFile == nullptr, "DownloadFile", kFileRules,
        [&](CPLCComBase *c, RTS_I32 *piService) { return c->DownloadFile(pszHostFile, pszPlcFile, piService, 1); });
}

RTS_INTPTR CKelvorinth::RenameFile(const char *pszOldName, const char *pszNewName)
{
    return RunServiceUnless(
        this, pszOldName == nullptr || pszNewName == nullptr, "RenameFile", kFileRules,
        [&](CPLCComBase *c, RTS_I32 *piService) { return c->FileRename(pszOldName, pszNewName, piService); });
}

RTS_INTPTR CKelvorinth::DeleteFile(const char *pszFile)
{
    return RunServiceUnless(this, pszFile == nullptr, "DeleteFile", kFileRules,
                            [&](CPLCComBase *c, RTS_I32 *piService) { return c->FileDelete(pszFile, piService); });
}

RTS_INTPTR CKelvorinth::ReadDirectory(NameList **ppList, const char *pszDirectory)
{
    // Works with kFileRules and not with kDirectoryRules, so an unsupported service is answered
    // with 24 here but with RESULT_NOT_SUPPORTED by the other directory operations. A null
    // directory name is passed on.
    return RunServiceUnless(
        this, ppList == nullptr, "ReadDirectory", kFileRules,
        [&](CPLCComBase *c, RTS_I32 *piService) { return c->ReadDirectory(ppList, pszDirectory, piService); });
}

RTS_INTPTR CKelvorinth::CreateDirectory(const char *pszDirectory)
{
    return RunServiceUnless(
        this, pszDirectory == nullptr, "CreateDirectory", kDirectoryRules,
        [&](CPLCComBase *c, RTS_I32 *piService) { return c->CreateDirectory(pszDirectory, piService); });
}

RTS_INTPTR CKelvorinth::RenameDirectory(const char *pszOldName, const char *pszNewName)
{
    return RunServiceUnless(
        this, pszOldName == nullptr || pszNewName == nullptr, "RenameDirectory", kDirectoryRules,
        [&](CPLCComBase *c, RTS_I32 *piService) { return c->RenameDirectory(pszOldName, pszNewName, piService); });
}

RTS_INTPTR CKelvorinth::DeleteDirectory(const char *pszDirectory)
{
    return RunServiceUnless(
        this, pszDirectory == nullptr, "DeleteDirectory", kDirectoryRules,
        [&](CPLCComBase *c, RTS_I32 *piService) { return c->DeleteDirectory(pszDirectory, piService); });
}

/* ---------------------------------------------------------------- boot project and boot applications */

RTS_INTPTR CKelvorinth::ReloadBootproject()
{
    return RunService(this, "ReloadBootproject", kDirectoryRules,
                      [&](CPLCComBase *c, RTS_I32 *piService) { return c->ReloadBootproject(piService); });
}

RTS_INTPTR CKelvorinth::RegisterBootApplication(const char *pszApplication)
{
    return RunService(this, "RegisterBootApplication", kDirectoryRules, [&](CPLCComBase *c, RTS_I32 *piService) {
        return c->BootAppRegister(pszApplication, piService);
    });
}

RTS_INTPTR CKelvorinth::ReloadBootApplication(const char *pszApplication)
{
    return RunService(this, "ReloadBootApplication", kDirectoryRules, [&](CPLCComBase *c, RTS_I32 *piService) {
        return c->BootAppReload(pszApplication, piService);
    });
}

/* ---------------------------------------------------------------- retains, backup and restore */

RTS_INTPTR CKelvorinth::SaveRetains(RTS_UI8 *pbyRetains, RTS_UI64 ulLength, const char *pszApplication)
{
    // Buffer, length and application name are passed on unchecked; complaints about them come back
    // as service codes, such as 26 for a buffer that is too small.
    return RunService(this, "SaveRetains", kSaveRetainRules, [&](CPLCComBase *c, RTS_I32 *piService) {
        return c->RetainSave(pbyRetains, ulLength, pszApplication, piService);
    });
}

RTS_INTPTR CKelvorinth::RestoreRetains(RTS_UI8 *pbyRetains, RTS_UI64 ulLength, const char *pszApplication)
{
    return RunService(this, "RestoreRetains", kRestoreRetainRules, [&](CPLCComBase *c, RTS_I32 *piService) {
        return c->RetainRestore(pbyRetains, ulLength, pszApplication, piService);
    });
}

RTS_INTPTR CKelvorinth::BackupIECApplications(const char *pszBackupFilePath, void *pfProgress, RTS_UI32 bForceBackup,
                                              RTS_UI32 bCreateTbf)
{
    // A progress callback or a nonzero bCreateTbf is refused, not ignored, so a caller notices
    // that the option has no effect. The bCreateTbf handed to the connection below is therefore
    // always 0.
    return RunServiceUnless(this, pszBackupFilePath == nullptr || pfProgress != nullptr || bCreateTbf != 0,
                            "BackupIECApplications", kBackupRules, [&](CPLCComBase *c, RTS_I32 *piService) {
                                return c->ApplicationsBackup(pszBackupFilePath, static_cast<RTS_I32>(bForceBackup),
                                                             static_cast<RTS_I32>(bCreateTbf), piService);
                            });
}

RTS_INTPTR CKelvorinth::RestoreIECApplications(const char *pszRestoreFilePath, void *pfProgress,
                                               RTS_UI32 bStartBootprojects)
{
    // Refuses a progress callback in the same way as the backup. bStartBootprojects goes on to the
    // connection without a check.
    return RunServiceUnless(this, pszRestoreFilePath == nullptr || pfProgress != nullptr, "RestoreIECApplications",
                            kRestoreAppsRules, [&](CPLCComBase *c, RTS_I32 *piService) {
                                return c->ApplicationsRestore(pszRestoreFilePath,
                                                              static_cast<RTS_I32>(bStartBootprojects), piService);
                            });
}

/* ---------------------------------------------------------------- echo */

RTS_INTPTR CKelvorinth::SendPlcEcho(RTS_UI32 *pulSendDataLen, RTS_UI32 *pulReceiveDataLen)
{
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: ->SendPlcEcho(pulSendDataLen=0x%p, pulReceiveDataLen=0x%p)",
              static_cast<void *>(pulSendDataLen), static_cast<void *>(pulReceiveDataLen));
    // Follows the same sequence as RunService, written out so that the mapped result can be logged
    // before it is returned. If the access is not granted, the only closing log entry is the one
    // from EnterFor.
    RTS_INTPTR r = EnterFor(this, "SendPlcEcho");
    if (r != RESULT_OK)
        return r;
    RTS_I32 iService = -1;
    const long lCall = m_pplccom->SendEcho(pulSendDataLen, pulReceiveDataLen, &iService);
    CheckResult(lCall);
    LeaveOnlineAccess();
    // Mapped after the release, so the reconnect decision in kEchoRules also runs without the
    // online access being held.
    r = MapResults(this, kEchoRules, lCall, iService);
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-SendPlcEcho(Result=%ld)", static_cast<long>(r));
    return r;
}
