// Component frame of SysTimeRtc: entry, export tables, the optional shell imports and the hook
// dispatch to the Linux part.
#include "SysTimeRtcInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "ManagerCalls.h"

// Handed to the frame as .pCm below and read by SysTimeRtcImports when it looks up the shell
// functions.
COMPONENT_INIT_RECORD g_sysTimeRtcCm;
SysOsLog g_sysTimeRtcLog{CMPID_SysTimeRtc};

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSTIMERTC_FIRST_YEAR", SYSTIMERTC_FIRST_YEAR,
     "an earlier date from application code is refused with ERR_PARAMETER"},
    {"SYSTIMERTC_LAST_YEAR", SYSTIMERTC_LAST_YEAR,
     "a later date from application code is refused with ERR_PARAMETER"},
};

namespace {

// Each name in this list becomes one row of s_exports, so a new C function is exported by adding
// it here and declaring it in SysTimeRtc.h.
#define RTC_C_FUNCTIONS(X)                                                                                             \
    X(SysTimeRtcGet) X(SysTimeRtcSet) X(SysTimeRtcHighResGet) X(SysTimeRtcHighResSet) X(SysTimeRtcGetTimezone)       \
    X(SysTimeRtcSetTimezone) X(SysTimeRtcGetTimezone2) X(SysTimeRtcSetTimezone2) X(SysTimeRtcConvertUtcToLocal)      \
    X(SysTimeRtcConvertLocalToUtc) X(SysTimeRtcConvertUtcToDate) X(SysTimeRtcConvertDateToUtc)                        \
    X(SysTimeRtcConvertHighResToDate) X(SysTimeRtcConvertDateToHighRes) X(SysTimeRtcConvertHighResToLocal)            \
    X(SysTimeRtcConvertLocalToHighRes) X(SysTimeRtcConvertDateToISO8601) X(SysTimeRtcGetYDay)                         \
    X(SysTimeRtcGetDayOfWeek) X(SysTimeRtcControl)
// Shorter than the C list: the ISO 8601 text, day of year and weekday functions have no
// counterpart for application code.
#define RTC_APP_FUNCTIONS(X)                                                                                           \
    X(systimertcget) X(systimertcset) X(systimertcgettimezone) X(systimertcsettimezone) X(systimertcgettimezone2)     \
    X(systimertcsettimezone2) X(systimertcconvertutctolocal) X(systimertcconvertlocaltoutc)                           \
    X(systimertcconvertutctodate) X(systimertcconvertdatetoutc) X(systimertccontrol) X(systimertchighresget)          \
    X(systimertchighresset) X(systimertcconverthighrestodate) X(systimertcconvertdatetohighres)                       \
    X(systimertcconverthighrestolocal) X(systimertcconvertlocaltohighres)

// No comma stands between the list and EXPORT_TABLE_END, so the row macro has to bring its own
// after each row. A plain EXPORT_ROW would not fit here.
const EXPORT_TABLE_ROW s_exports[] = {RTC_C_FUNCTIONS(EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {RTC_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST)EXPORT_TABLE_END};

} // namespace

/* The shell is optional: no built-in component offers it, so the imports usually stay empty. */
static RTS_RESULT SysTimeRtcImports(void)
{
    g_pfRtcShellAppend = CmpImportOptional<PF_PLCSHELL_APPEND>(g_sysTimeRtcCm, "PlcShellAppend");
    g_pfRtcShellUnregister = CmpImportOptional<PF_PLCSHELL_UNREGISTER>(g_sysTimeRtcCm, "PlcShellUnregister");
    g_pfRtcShellRegister = CmpImportOptional<PF_PLCSHELL_REGISTER>(g_sysTimeRtcCm, "PlcShellRegister");
    // Success is reported whether or not a shell was found, so a missing shell does not stop the
    // component. Code that uses the three pointers has to cope with empty ones.
    return ERR_OK;
}

// Does the work that does not depend on the system first, then passes the hook on. At CH_INIT2 the
// log is therefore refreshed before the Linux part runs.
static RTS_RESULT SysTimeRtcHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT2:
        g_sysTimeRtcLog.Refresh();
        break;
    case CH_INIT3:
        // Undone at CH_EXIT3; the two hooks form a pair and should be changed together.
        SysTimeRtcShellRegister();
        break;
    case CH_EXIT3:
        SysTimeRtcShellUnregister();
        break;
    case CH_SETTINGS_CHANGED:
        // Other values of ulParam1 leave the log as it is, but the hook still reaches the Linux
        // part.
        if (ulParam1 == 1)
            g_sysTimeRtcLog.Refresh();
        break;
    default:
        break;
    }
    // Hooks without a case above get here too, with their parameters unchanged. The Linux part's
    // result becomes the result of the whole hook.
    return SysTimeRtcOSHookFunction(ulHook, ulParam1, ulParam2);
}

// The frame gets SysTimeRtcHook and not SysTimeRtcOSHookFunction; naming the latter would skip the
// log refresh and the shell registration.
COMPONENT_FRAME(SysTimeRtc, .pCm = &g_sysTimeRtcCm, .ulVersion = SYSTIMERTC_VERSION,
                .pAppExports = s_appExports, .pExports = s_exports, .pfImports = SysTimeRtcImports,
                .pfHook = SysTimeRtcHook);
