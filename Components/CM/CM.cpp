// The manager's own component "CM": entry, export tables (C functions and the functions for
// application code), import of its optional helpers and the hook function. Also the state every
// file of the manager shares and its log helper.
#include <cstdio>
#include <cstring>
#include "CMBasicChecks.h"
#include "CMState.h"
#include "CMUtils.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "CmpLog.h"
#include "LogClasses.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CM.CommCycleInterval", cm::kCommCycleIntervalDefaultMs,
     "the pause of the communication cycle task; a negative value is taken as the default, a larger one than "
     "kCommCycleIntervalMaxMs as kCommCycleIntervalMaxMs"},
    {"kCommCycleIntervalMaxMs", cm::kCommCycleIntervalMaxMs,
     "a longer CM.CommCycleInterval is cut to it"},
    {"ComponentManager.MinimalCommCycleHookInterval", cm::kMinimalCommCycleHookIntervalDefaultMs,
     "an extra communication cycle asked for sooner after the last cycle is not run"},
    {"kSequenceWaitMs", cm::kSequenceWaitMs,
     "an init or exit sequence the hooks task has not finished by then answers ERR_TIMEOUT"},
    {"kExitPendingMs", cm::kExitPendingMs,
     "a component still answering pending to an exit hook after this long is passed over"},
    {"kBusyWaitMs", cm::kBusyWaitMs,
     "components still reporting busy after this long: the exit goes on"},
    {"kCommPassWaitMs", cm::kCommPassWaitMs,
     "a communication cycle pass still running this long after the cycle was told to stop is ended by force"},
    {"kCommCycleLogLimit", cm::kCommCycleLogLimit,
     "exceptions of one component in the communication cycle beyond it: one line says logging stops, the "
     "rest are not logged"},
    {"CM_MAX_API_NAME", CM_MAX_API_NAME,
     "a function name of this length or longer is not resolved (ERR_BUFFERSIZE)"},
};

namespace cm {

// One State object serves the whole manager: the component, class and instance lists, the locks
// over them and the helper pointers live in it, and code reaches them through this call. The rest
// of the code here is the manager's outer face: its frame publishes two export tables, imports the
// helpers into this state and lets two hooks switch the kernel locks on and off.
State &S()
{
    // A local static is built on the first call, and the language lets just one thread build it.
    // Static objects in other files can therefore call S() during their own construction without
    // any order between files.
    static State state;
    return state;
}

// Turns the variable arguments into a va_list for LogAddArg. Nothing here checks the arguments
// against the format, so they must match it as they would for printf.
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
    // This is the 32-bit FNV-1a hash with its usual start value and prime. Being constexpr, it can
    // be worked out while compiling, and a change of one character in a prototype text, even a
    // space, gives a different signature.
    RTS_UI32 hash = 2166136261u;
    // The xor comes before the multiplication, and the unsigned product wraps at 32 bits. For "a",
    // 2166136261 ^ 97 is 2166136228, and the wrapped product is 0xE40C292C. The cast to RTS_UI8
    // stops characters from 0x80 up being sign-extended where char is signed.
    for (; *pszPrototype != '\0'; ++pszPrototype)
        hash = (hash ^ static_cast<RTS_UI8>(*pszPrototype)) * 16777619u;
    return hash;
}

// The functions application code can import; each takes a pointer to one parameter record. The
// first two rows carry no signature, the others the hash of a prototype text. That text is fixed
// data and need not repeat the row's name: cmshutdown is signed with the prototype of CMSetExit.
// The end row must stay last, since the table has no length beside it.
const EXPORT_TABLE_ROW s_iecTable[] = {
    EXPORT_ROW(cmunloadcomponent),
    EXPORT_ROW(cmloadcomponent),
    APP_EXPORT_ROW_SIGNED(cmutlwtoutf8, Signature("RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR*,RTS_SIZE,char*,RTS_SIZE)")),
    APP_EXPORT_ROW_SIGNED(cmutlwstrcpy, Signature("RTS_RESULT CMUtlwstrcpy(RTS_WCHAR*,RTS_SIZE,const RTS_WCHAR*)")),
    APP_EXPORT_ROW_SIGNED(cmutlutf8tow, Signature("RTS_RESULT CMUtlUtf8ToW(const char*,RTS_SIZE,RTS_WCHAR*,RTS_SIZE)")),
    APP_EXPORT_ROW_SIGNED(cmutlstricmp, Signature("RTS_I32 CMUtlStrICmp(const char*,const char*)")),
    APP_EXPORT_ROW_SIGNED(cmutlsafestrcpy, Signature("RTS_RESULT CMUtlSafeStrCpy(char*,RTS_SIZE,const char*)")),
    APP_EXPORT_ROW_SIGNED(cmutlcwstrcpy, Signature("RTS_RESULT CMUtlcwstrcpy(RTS_WCHAR*,RTS_SIZE,const char*)")),
    APP_EXPORT_ROW_SIGNED(cmshutdown, Signature("RTS_RESULT CMSetExit(RTS_UI32)")),
    APP_EXPORT_ROW_SIGNED(cmremovecomponent, Signature("RTS_RESULT CMRemoveComponent(RTS_HANDLE)")),
    APP_EXPORT_ROW_SIGNED(cminitcomponent, Signature("RTS_RESULT CMInitComponent(RTS_HANDLE)")),
    APP_EXPORT_ROW_SIGNED(cmgetcoreversion, Signature("RTS_RESULT CMGetCoreVersion(RTS_UI32*)")),
    APP_EXPORT_ROW_SIGNED(cmgetcomponentbyname, Signature("RTS_HANDLE CMGetComponentByName(const char*,RTS_RESULT*)")),
    APP_EXPORT_ROW_SIGNED(cmexitcomponent, Signature("RTS_RESULT CMExitComponent(RTS_HANDLE)")),
    APP_EXPORT_ROW_SIGNED(cmaddcomponent2, Signature("RTS_HANDLE cmaddcomponent2(const char*,RTS_UI32,RTS_UI32*,RTS_RESULT*)")),
    APP_EXPORT_ROW_SIGNED(cmaddcomponent, Signature("RTS_HANDLE cmaddcomponent(const char*,RTS_UI32,RTS_UI32,RTS_RESULT*)")),
    EXPORT_TABLE_END,
};

// The C functions other components can import from the manager by name. A new function of the
// interface needs a row here, before the end row, to be found through this table.
const EXPORT_TABLE_ROW s_cTable[] = {
    EXPORT_ROW(CMAddComponent), EXPORT_ROW(CMRemoveComponent), EXPORT_ROW(CMLoadComponent), EXPORT_ROW(CMLoadComponent2),
    EXPORT_ROW(CMLoadComponent3), EXPORT_ROW(CMInitComponent), EXPORT_ROW(CMExitComponent), EXPORT_ROW(CMUnloadComponent),
    EXPORT_ROW(CMGetComponentByName), EXPORT_ROW(CMGetCmpId), EXPORT_ROW(CMGetCmpName), EXPORT_ROW(CMGetComponent),
    EXPORT_ROW(CMGetNumOfComponents), EXPORT_ROW(CMGetComponentByIndex), EXPORT_ROW(CMGetFirstComponent),
    EXPORT_ROW(CMGetNextComponent), EXPORT_ROW(CMGetCoreVersion), EXPORT_ROW(CMRegisterAPI), EXPORT_ROW(CMRegisterAPI2),
    EXPORT_ROW(CMGetAPI), EXPORT_ROW(CMGetAPI2), EXPORT_ROW(CMGetAPI3), EXPORT_ROW(CMGetAPIToResolve), EXPORT_ROW(CMReleaseAPI),
    EXPORT_ROW(CMImportFunctions), EXPORT_ROW(CMCallHook), EXPORT_ROW(CMCallHook2), EXPORT_ROW(CMInitSequence),
    EXPORT_ROW(CMExitSequence), EXPORT_ROW(CMGetHookName), EXPORT_ROW(CMGetHookEntries), EXPORT_ROW(CMGetCurrentHook),
    EXPORT_ROW(CMCallExtraCommCycleHook), EXPORT_ROW(CMGetLastCommCycle), EXPORT_ROW(CMSetSafeMode),
    EXPORT_ROW(CMIsOperationDisabled), EXPORT_ROW(CMCreateInstance), EXPORT_ROW(CMDeleteInstance),
    EXPORT_ROW(CMDeleteInstance2), EXPORT_ROW(CMRegisterInstance), EXPORT_ROW(CMUnregisterInstance), EXPORT_ROW(CMGetInstance),
    EXPORT_ROW(CMGetInstanceList), EXPORT_ROW(CMLockCreate), EXPORT_ROW(CMLockDelete), EXPORT_ROW(CMLockEnter),
    EXPORT_ROW(CMLockLeave), EXPORT_ROW(CMDebugOut), EXPORT_ROW(CMDebugOutArg), EXPORT_ROW(CMProfiling), EXPORT_ROW(CMInit),
    EXPORT_ROW(CMInit2), EXPORT_ROW(CMInit3), EXPORT_ROW(CMInit4), EXPORT_ROW(CMInitEnd), EXPORT_ROW(CMExit), EXPORT_ROW(CMSetExit),
    EXPORT_ROW(CMGetExit), EXPORT_ROW(CMIsOptionSupported), EXPORT_ROW(CMIsOptionSet),
    EXPORT_ROW(CMBasicChecks), EXPORT_ROW(CMUtlSafeStrCpy), EXPORT_ROW(CMUtlSafeStrCat), EXPORT_ROW(CMUtlStrICmp), EXPORT_ROW(CMUtlsnprintf),
    EXPORT_ROW(CMUtlvsnprintf), EXPORT_ROW(CMUtlVersionToString), EXPORT_ROW(CMUtlGUIDToString), EXPORT_ROW(CMUtlStringToGUID),
    EXPORT_ROW(CMUtlwstrcpy), EXPORT_ROW(CMUtlwstrlen), EXPORT_ROW(CMUtlStrToW), EXPORT_ROW(CMUtlWToStr),
    EXPORT_ROW(CMUtlWToUtf8), EXPORT_ROW(CMUtlUtf8ToW), EXPORT_ROW(CMUtlHashCreate),
    EXPORT_TABLE_END,
};

COMPONENT_INIT_RECORD s_cm; /* the manager's own functions, handed to its entry like to any other */

// F is deduced from the State field, so the imported address arrives already cast to the field's
// own function type. It reads s_cm, so the frame must have filled that record first.
template <typename F>
void ImportOptional(const char *pszName, F &pf)
{
    pf = CmpImportOptional<F>(s_cm, pszName);
}

// The answer is ERR_OK whatever the four imports gave, because the manager has to start on targets
// that lack these helpers too.
static RTS_RESULT CMImports(void)
{
    ImportOptional("SysTargetGetOperatingSystemId", S().pfSysTargetGetOperatingSystemId);
    ImportOptional("SysTargetGetProcessorId", S().pfSysTargetGetProcessorId);
    ImportOptional("SysTargetGetDeviceName", S().pfSysTargetGetDeviceName);
    ImportOptional("SysTargetGetAPI", S().pfSysTargetGetAPI);
    return ERR_OK;
}

// Opens the kernel locks at CH_INIT_SYSTEM and closes them at CH_EXIT_SYSTEM. Outside that span
// CMLockEnter and CMLockLeave answer ERR_NOTINITIALIZED without reaching the semaphore. Other
// hooks get ERR_OK, which lets the dispatch go on to the next component.
static RTS_RESULT CMHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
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

// Ties the pieces above to the component frame, so the manager is entered, imported and hooked
// like any other component.
COMPONENT_FRAME(CM, .pCm = &s_cm, .ulVersion = CM_CORE_VERSION, .pAppExports = s_iecTable,
                .pExports = s_cTable, .pfImports = CMImports, .pfHook = CMHook);

// The wrappers from here on share one pattern: the arguments are read from the record and the
// answer goes into its last field, named after the function called. The record pointer must not be
// null, as it is used without a test.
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

// Only a component in state ADDED can be unloaded, so a running one has to go through
// cmexitcomponent first.
void cmunloadcomponent(cmunloadcomponent_struct *p)
{
    p->CMUnloadComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMUnloadComponent(p->hComponent);
}

// On failure the handle field holds RTS_INVALID_HANDLE, not null, and the reason goes to *pResult
// if the caller gave a pointer.
void cmloadcomponent(cmloadcomponent_struct *p)
{
    p->CMLoadComponent = CMLoadComponent(p->pszComponent, p->pResult);
}

// Only asks for the shutdown through CMSetExit. The record's ulReserved field is not read.
void cmshutdown(cmshutdown_struct *p)
{
    p->CMSetExit = CMSetExit();
}

// Runs the init hooks of a component that cmloadcomponent has left in state ADDED; in another
// state the answer is ERR_FAILED.
void cminitcomponent(cminitcomponent_struct *p)
{
    p->CMInitComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMInitComponent(p->hComponent);
}

// A null pulVersion is answered with ERR_PARAMETER by CMGetCoreVersion itself.
void cmgetcoreversion(cmgetcoreversion_struct *p)
{
    p->CMGetCoreVersion = CMGetCoreVersion(p->pulVersion);
}

void cmgetcomponentbyname(cmgetcomponentbyname_struct *p)
{
    p->CMGetComponentByName = CMGetComponentByName(p->pszComponent, p->pResult);
}

// Puts the component back into state ADDED, after which it can be initialised again or unloaded.
void cmexitcomponent(cmexitcomponent_struct *p)
{
    p->CMExitComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMExitComponent(p->hComponent);
}

} // extern "C"
