// The manager's own component "CM": entry, export tables (C functions and the functions for
// application code), import of its optional helpers and the hook function. Also the state every
// file of the manager shares and its log helper.
#include <cstdio>
#include <cstring>
#include "CMBasicChecks.h"
#include "CMState.h"
#include "CMUtils.h"
#include "CmpLog.h"
#include "LogClasses.h"

namespace cm {

State &S()
{
    static State state;
    return state;
}

void Log(CMPID cmpId, RTS_UI32 ulClass, RTS_RESULT error, RTS_UI32 infoId, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(nullptr, cmpId, ulClass, error, infoId, pszFormat, args);
    va_end(args);
}

} // namespace cm

using namespace cm;

namespace {

/* Signatures of the rows for application code: a hash of the prototype text. */
constexpr RTS_UI32 Signature(const char *pszPrototype)
{
    RTS_UI32 hash = 2166136261u;
    for (; *pszPrototype != '\0'; ++pszPrototype)
        hash = (hash ^ static_cast<RTS_UI8>(*pszPrototype)) * 16777619u;
    return hash;
}

constexpr RTS_UI32 kIecVersion = 0x03051100u;

#define CM_IEC_ROW(fn, sig, ver) {reinterpret_cast<void *>(&fn), #fn, sig, ver}

const EXPORT_TABLE_ROW s_iecTable[] = {
    CM_IEC_ROW(cmunloadcomponent, 0, 0),
    CM_IEC_ROW(cmloadcomponent, 0, 0),
    CM_IEC_ROW(cmutlwtoutf8, Signature("RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR*,RTS_SIZE,char*,RTS_SIZE)"), kIecVersion),
    CM_IEC_ROW(cmutlwstrcpy, Signature("RTS_RESULT CMUtlwstrcpy(RTS_WCHAR*,RTS_SIZE,const RTS_WCHAR*)"), kIecVersion),
    CM_IEC_ROW(cmutlutf8tow, Signature("RTS_RESULT CMUtlUtf8ToW(const char*,RTS_SIZE,RTS_WCHAR*,RTS_SIZE)"), kIecVersion),
    CM_IEC_ROW(cmutlstricmp, Signature("RTS_I32 CMUtlStrICmp(const char*,const char*)"), kIecVersion),
    CM_IEC_ROW(cmutlsafestrcpy, Signature("RTS_RESULT CMUtlSafeStrCpy(char*,RTS_SIZE,const char*)"), kIecVersion),
    CM_IEC_ROW(cmutlcwstrcpy, Signature("RTS_RESULT CMUtlcwstrcpy(RTS_WCHAR*,RTS_SIZE,const char*)"), kIecVersion),
    CM_IEC_ROW(cmshutdown, Signature("RTS_RESULT CMSetExit(RTS_UI32)"), kIecVersion),
    CM_IEC_ROW(cmremovecomponent, Signature("RTS_RESULT CMRemoveComponent(RTS_HANDLE)"), kIecVersion),
    CM_IEC_ROW(cminitcomponent, Signature("RTS_RESULT CMInitComponent(RTS_HANDLE)"), kIecVersion),
    CM_IEC_ROW(cmgetcoreversion, Signature("RTS_RESULT CMGetCoreVersion(RTS_UI32*)"), kIecVersion),
    CM_IEC_ROW(cmgetcomponentbyname, Signature("RTS_HANDLE CMGetComponentByName(const char*,RTS_RESULT*)"), kIecVersion),
    CM_IEC_ROW(cmexitcomponent, Signature("RTS_RESULT CMExitComponent(RTS_HANDLE)"), kIecVersion),
    CM_IEC_ROW(cmaddcomponent2, Signature("RTS_HANDLE cmaddcomponent2(const char*,RTS_UI32,RTS_UI32*,RTS_RESULT*)"), kIecVersion),
    CM_IEC_ROW(cmaddcomponent, Signature("RTS_HANDLE cmaddcomponent(const char*,RTS_UI32,RTS_UI32,RTS_RESULT*)"), kIecVersion),
    {nullptr, nullptr, 0, 0},
};

#define CM_C_ROW(fn) {reinterpret_cast<void *>(&fn), #fn, 0, 0}

const EXPORT_TABLE_ROW s_cTable[] = {
    CM_C_ROW(CMAddComponent), CM_C_ROW(CMRemoveComponent), CM_C_ROW(CMLoadComponent), CM_C_ROW(CMLoadComponent2),
    CM_C_ROW(CMLoadComponent3), CM_C_ROW(CMInitComponent), CM_C_ROW(CMExitComponent), CM_C_ROW(CMUnloadComponent),
    CM_C_ROW(CMGetComponentByName), CM_C_ROW(CMGetCmpId), CM_C_ROW(CMGetCmpName), CM_C_ROW(CMGetComponent),
    CM_C_ROW(CMGetNumOfComponents), CM_C_ROW(CMGetComponentByIndex), CM_C_ROW(CMGetFirstComponent),
    CM_C_ROW(CMGetNextComponent), CM_C_ROW(CMGetCoreVersion), CM_C_ROW(CMRegisterAPI), CM_C_ROW(CMRegisterAPI2),
    CM_C_ROW(CMGetAPI), CM_C_ROW(CMGetAPI2), CM_C_ROW(CMGetAPI3), CM_C_ROW(CMGetAPIToResolve), CM_C_ROW(CMReleaseAPI),
    CM_C_ROW(CMImportFunctions), CM_C_ROW(CMCallHook), CM_C_ROW(CMCallHook2), CM_C_ROW(CMInitSequence),
    CM_C_ROW(CMExitSequence), CM_C_ROW(CMGetHookName), CM_C_ROW(CMGetHookEntries), CM_C_ROW(CMGetCurrentHook),
    CM_C_ROW(CMCallExtraCommCycleHook), CM_C_ROW(CMGetLastCommCycle), CM_C_ROW(CMSetSafeMode),
    CM_C_ROW(CMIsOperationDisabled), CM_C_ROW(CMCreateInstance), CM_C_ROW(CMDeleteInstance),
    CM_C_ROW(CMDeleteInstance2), CM_C_ROW(CMRegisterInstance), CM_C_ROW(CMUnregisterInstance), CM_C_ROW(CMGetInstance),
    CM_C_ROW(CMGetInstanceList), CM_C_ROW(CMLockCreate), CM_C_ROW(CMLockDelete), CM_C_ROW(CMLockEnter),
    CM_C_ROW(CMLockLeave), CM_C_ROW(CMDebugOut), CM_C_ROW(CMDebugOutArg), CM_C_ROW(CMProfiling), CM_C_ROW(CMInit),
    CM_C_ROW(CMInit2), CM_C_ROW(CMInit3), CM_C_ROW(CMInit4), CM_C_ROW(CMInitEnd), CM_C_ROW(CMExit), CM_C_ROW(CMSetExit),
    CM_C_ROW(CMGetExit), CM_C_ROW(CMIsOptionSupported), CM_C_ROW(CMIsOptionSet),
    CM_C_ROW(CMBasicChecks), CM_C_ROW(CMUtlSafeStrCpy), CM_C_ROW(CMUtlSafeStrCat), CM_C_ROW(CMUtlStrICmp), CM_C_ROW(CMUtlsnprintf),
    CM_C_ROW(CMUtlvsnprintf), CM_C_ROW(CMUtlVersionToString), CM_C_ROW(CMUtlGUIDToString), CM_C_ROW(CMUtlStringToGUID),
    CM_C_ROW(CMUtlwstrcpy), CM_C_ROW(CMUtlwstrlen), CM_C_ROW(CMUtlStrToW), CM_C_ROW(CMUtlWToStr),
    CM_C_ROW(CMUtlWToUtf8), CM_C_ROW(CMUtlUtf8ToW), CM_C_ROW(CMUtlHashCreate),
    {nullptr, nullptr, 0, 0},
};

PF_REGISTER_API s_pfCMRegisterAPI = nullptr;

RTS_RESULT CM__ExportFunctions(void)
{
    if (s_pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_pfCMRegisterAPI(s_iecTable, nullptr, 1, CMPID_CM);
    return s_pfCMRegisterAPI(s_cTable, nullptr, 0, CMPID_CM);
}

template <typename F>
void ImportOptional(const char *pszName, F &pf)
{
    void *p = nullptr;
    CMGetAPI2(pszName, &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0);
    pf = reinterpret_cast<F>(p);
}

RTS_RESULT CM__ImportFunctions(void)
{
    ImportOptional("SysTargetGetOperatingSystemId", S().pfSysTargetGetOperatingSystemId);
    ImportOptional("SysTargetGetProcessorId", S().pfSysTargetGetProcessorId);
    ImportOptional("SysTargetGetDeviceName", S().pfSysTargetGetDeviceName);
    ImportOptional("SysTargetGetAPI", S().pfSysTargetGetAPI);
    return ERR_OK;
}

RTS_UI32 CM__GetVersion(void)
{
    return CM_CORE_VERSION;
}

RTS_HANDLE CM__CreateInstance(CLASSID, RTS_RESULT *)
{
    return nullptr;
}

RTS_RESULT CM__DeleteInstance(RTS_HANDLE)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_RESULT CM__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        S().bLockEnabled = true;
        break;
    case CH_EXIT_SYSTEM:
        S().bLockEnabled = false;
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

extern "C" {

RTS_RESULT CM__Entry(COMPONENT_INIT_RECORD *pInitStruct)
{
    if (pInitStruct == nullptr)
        return ERR_PARAMETER;
    pInitStruct->CmpId = CMPID_CM;
    pInitStruct->pfExportFunctions = CM__ExportFunctions;
    pInitStruct->pfImportFunctions = CM__ImportFunctions;
    pInitStruct->pfGetVersion = CM__GetVersion;
    pInitStruct->pfCreateInstance = CM__CreateInstance;
    pInitStruct->pfDeleteInstance = CM__DeleteInstance;
    pInitStruct->pfHookFunction = CM__HookFunction;
    s_pfCMRegisterAPI = pInitStruct->pfCMRegisterAPI;
    return ERR_OK;
}

void cmutlwtoutf8(cmutlwtoutf8_struct *p)
{
    p->CMUtlWToUtf8 = CMUtlWToUtf8(p->pwszSrc, p->nSrcLen, p->pszDst, p->nDstSize);
}
void cmutlwstrcpy(cmutlwstrcpy_struct *p)
{
    p->CMUtlwstrcpy = CMUtlwstrcpy(p->pwszDest, p->nDestSize, p->pwszSrc);
}
void cmutlutf8tow(cmutlutf8tow_struct *p)
{
    p->CMUtlUtf8ToW = CMUtlUtf8ToW(p->pszSrc, p->nSrcLen, p->pwszDst, p->nDstSize);
}
void cmutlstricmp(cmutlstricmp_struct *p)
{
    p->CMUtlStrICmp = CMUtlStrICmp(p->pszStr1, p->pszStr2);
}
void cmutlsafestrcpy(cmutlsafestrcpy_struct *p)
{
    p->CMUtlSafeStrCpy = CMUtlSafeStrCpy(p->pszDest, p->nDestSize, p->pszSrc);
}
void cmutlcwstrcpy(cmutlcwstrcpy_struct *p)
{
    p->CMUtlcwstrcpy = CMUtlcwstrcpy(p->pwszDest, p->nDestSize, p->pwszSrc);
}

void cmunloadcomponent(cmunloadcomponent_struct *p)
{
    p->CMUnloadComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMUnloadComponent(p->hComponent);
}

void cmloadcomponent(cmloadcomponent_struct *p)
{
    p->CMLoadComponent = CMLoadComponent(p->pszComponent, p->pResult);
}

void cmshutdown(cmshutdown_struct *p)
{
    p->CMSetExit = CMSetExit();
}

void cminitcomponent(cminitcomponent_struct *p)
{
    p->CMInitComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMInitComponent(p->hComponent);
}

void cmgetcoreversion(cmgetcoreversion_struct *p)
{
    p->CMGetCoreVersion = CMGetCoreVersion(p->pulVersion);
}

void cmgetcomponentbyname(cmgetcomponentbyname_struct *p)
{
    p->CMGetComponentByName = CMGetComponentByName(p->pszComponent, p->pResult);
}

void cmexitcomponent(cmexitcomponent_struct *p)
{
    p->CMExitComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMExitComponent(p->hComponent);
}

} // extern "C"
