// Component frame of SysTimeRtc: entry, export tables, the optional shell imports and the hook
// dispatch to the Linux part.
#include "SysTimeRtcInternal.h"
#include "ComponentIds.h"
#include "CM.h"

COMPONENT_INIT_RECORD g_sysTimeRtcCm;
SysOsLog g_sysTimeRtcLog{CMPID_SysTimeRtc};

namespace {

#define RTC_C_FUNCTIONS(X)                                                                                             \
    X(SysTimeRtcGet) X(SysTimeRtcSet) X(SysTimeRtcHighResGet) X(SysTimeRtcHighResSet) X(SysTimeRtcGetTimezone)       \
    X(SysTimeRtcSetTimezone) X(SysTimeRtcGetTimezone2) X(SysTimeRtcSetTimezone2) X(SysTimeRtcConvertUtcToLocal)      \
    X(SysTimeRtcConvertLocalToUtc) X(SysTimeRtcConvertUtcToDate) X(SysTimeRtcConvertDateToUtc)                        \
    X(SysTimeRtcConvertHighResToDate) X(SysTimeRtcConvertDateToHighRes) X(SysTimeRtcConvertHighResToLocal)            \
    X(SysTimeRtcConvertLocalToHighRes) X(SysTimeRtcConvertDateToISO8601) X(SysTimeRtcGetYDay)                         \
    X(SysTimeRtcGetDayOfWeek) X(SysTimeRtcControl)
#define RTC_APP_FUNCTIONS(X)                                                                                           \
    X(systimertcget) X(systimertcset) X(systimertcgettimezone) X(systimertcsettimezone) X(systimertcgettimezone2)     \
    X(systimertcsettimezone2) X(systimertcconvertutctolocal) X(systimertcconvertlocaltoutc)                           \
    X(systimertcconvertutctodate) X(systimertcconvertdatetoutc) X(systimertccontrol) X(systimertchighresget)          \
    X(systimertchighresset) X(systimertcconverthighrestodate) X(systimertcconvertdatetohighres)                       \
    X(systimertcconverthighrestolocal) X(systimertcconvertlocaltohighres)

#define RTC_EXPORT_ROW(name) {(void *)name, #name, 0, SYSTIMERTC_VERSION},
const EXPORT_TABLE_ROW s_exports[] = {RTC_C_FUNCTIONS(RTC_EXPORT_ROW){nullptr, nullptr, 0, 0}};
const EXPORT_TABLE_ROW s_appExports[] = {RTC_APP_FUNCTIONS(RTC_EXPORT_ROW){nullptr, nullptr, 0, 0}};
#undef RTC_EXPORT_ROW

} // namespace

extern "C" RTS_RESULT SysTimeRtc__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    g_sysTimeRtcCm = *p;
    p->CmpId = CMPID_SysTimeRtc;
    p->pfExportFunctions = SysTimeRtc__ExportFunctions;
    p->pfImportFunctions = SysTimeRtc__ImportFunctions;
    p->pfGetVersion = SysTimeRtc__GetVersion;
    p->pfHookFunction = SysTimeRtc__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysTimeRtc__ExportFunctions(void)
{
    if (g_sysTimeRtcCm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    g_sysTimeRtcCm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysTimeRtc);
    return g_sysTimeRtcCm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysTimeRtc);
}

/* The shell is optional: no built-in component offers it, so the imports usually stay empty. */
extern "C" RTS_RESULT SysTimeRtc__ImportFunctions(void)
{
    g_pfRtcShellAppend = nullptr;
    g_pfRtcShellUnregister = nullptr;
    g_pfRtcShellRegister = nullptr;
    if (g_sysTimeRtcCm.pfCMGetAPI2 == nullptr)
        return ERR_OK;
    void *pf = nullptr;
    if (g_sysTimeRtcCm.pfCMGetAPI2("PlcShellAppend", &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK)
        g_pfRtcShellAppend = (PF_PLCSHELL_APPEND)pf;
    pf = nullptr;
    if (g_sysTimeRtcCm.pfCMGetAPI2("PlcShellUnregister", &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK)
        g_pfRtcShellUnregister = (PF_PLCSHELL_UNREGISTER)pf;
    pf = nullptr;
    if (g_sysTimeRtcCm.pfCMGetAPI2("PlcShellRegister", &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK)
        g_pfRtcShellRegister = (PF_PLCSHELL_REGISTER)pf;
    return ERR_OK;
}

extern "C" RTS_UI32 SysTimeRtc__GetVersion(void)
{
    return SYSTIMERTC_VERSION;
}

extern "C" RTS_RESULT SysTimeRtc__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT2:
        g_sysTimeRtcLog.Refresh();
        break;
    case CH_INIT3:
        SysTimeRtcShellRegister();
        break;
    case CH_EXIT3:
        SysTimeRtcShellUnregister();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            g_sysTimeRtcLog.Refresh();
        break;
    default:
        break;
    }
    return SysTimeRtcOSHookFunction(ulHook, ulParam1, ulParam2);
}
