// Interface of the component manager: component records and the component list, export tables and
// import by name, hooks and hook sequences, classes, instances, kernel locks, start-up and shutdown,
// and the one-record functions it offers to controller application code.
#pragma once

#include <stdarg.h>
#include "RtsTypes.h"
#include "ComponentModel.h"
#include "ComponentIds.h"
#include "ManagerCalls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Component records ------------------------------------------------------------------------- */

/* States of a component record. */
#define CM_STATE_ADDED 2u    /* entry not yet called, or returned here by an exit */
#define CM_STATE_DISABLED 3u /* entry or import failed; receives no hooks */
#define CM_STATE_ENTERED 4u  /* entry called */
#define CM_STATE_RUNNING 5u  /* initialisation finished */
#define CM_STATE_UNLOADED 6u /* module released, record about to be removed */

/* Flags of a component record. */
#define CM_FLAG_STATIC 0x1u
#define CM_FLAG_DYNAMIC 0x2u
#define CM_FLAG_SYSTEM 0x4u
#define CM_FLAG_IEC 0x8u
#define CM_FLAG_CMODULE 0x10u
#define CM_FLAG_ADDED 0x100u
#define CM_FLAG_READDED 0x200u

/* One record per component; a component handle points at it. */
typedef struct tagCOMPONENT_RECORD {
    CMPID CmpId;
    char *pszName;
    RTS_HANDLE hModule; /* RTS_INVALID_HANDLE for a component linked into the executable */
    RTS_UI32 ulVersion;
    PF_COMPONENT_ENTRY pfEntry;
    PF_EXPORT_FUNCTIONS pfExportFunctions;
    PF_IMPORT_FUNCTIONS pfImportFunctions;
    PF_GET_VERSION pfGetVersion;
    PF_HOOK_FUNCTION pfHookFunction;
    PF_CREATE_INSTANCE pfCreateInstance;
    PF_DELETE_INSTANCE pfDeleteInstance;
    RTS_UI16 usState;
    RTS_UI16 usFlags;
    RTS_UI8 bStaticName; /* 1: pszName belongs to the caller and is neither copied nor freed */
} COMPONENT_RECORD;

/* ---- Start-up flags of CMInit3 ------------------------------------------------------------------- */

#define CM_INIT_DEFAULT_CONFIG 0x1u      /* the configuration name is the built-in default */
#define CM_INIT_NO_INITEND 0x2u          /* CMInit3 does not call CMInitEnd */
#define CM_INIT_HOOKS_IN_TASK 0x4u       /* init sequences run in "CMHooksTask" */
#define CM_INIT_COMMCYCLE_IN_TASK 0x8u   /* CH_COMM_CYCLE runs in "CMCommCycleTask" */
#define CM_EXIT_HOOKS_IN_TASK 0x10u      /* exit sequences run in "CMHooksTask" */

/* The manager's own identity. */
#define CM_PRODUCT_NAME "Pelmora Control"
#define CM_CORE_VERSION RTS_KERNEL_VERSION /* 3.5.21.30 */
#define CM_BUILD_DATE "Oct 13 2025"

/* ---- Import options ------------------------------------------------------------------------------ */

/* CM_IMPORT_EXTERNAL_LIB_FUNCTION and CM_IMPORT_OPTIONAL_FUNCTION are in ComponentModel.h. */

#define CM_MAX_API_NAME 64 /* buffer of the name being resolved, 63 characters */

/* The request in progress, as CMGetAPIToResolve hands it out. */
typedef struct tagAPI_RESOLVE_INFO {
    const char *pszAPIName;
    RTS_UI32 importOptions;
    RTS_UI32 ulSignatureId;
    RTS_UI32 ulVersion;
} API_RESOLVE_INFO;

/* What the target's import provider ("SysTargetGetAPI") is asked with: the request, and the
   function it supplies when it answers 0. */
typedef struct tagCM_TARGET_API_REQUEST {
    API_RESOLVE_INFO info;
    void *pfFunction;
} CM_TARGET_API_REQUEST;
typedef RTS_RESULT (*PF_SYS_TARGET_GET_API)(CM_TARGET_API_REQUEST *pRequest);

/* ---- Hooks --------------------------------------------------------------------------------------- */

/* Answers of a hook function besides 0 and ERR_PENDING (10) that stop a forward dispatch: the
   answering component has dealt with the hook for the components after it. The manager treats the
   three alike; which one a component gives is agreed between it and its callers. */
#define CM_HOOK_STOP_HANDLED 75u
#define CM_HOOK_STOP_COMPLETED 80u
#define CM_HOOK_STOP_CLAIMED 81u

/* One row of the hook table. */
typedef struct tagCM_HOOK_TABLE_ROW {
    RTS_UI32 ulHook;
    const char *pszName;
} CM_HOOK_TABLE_ROW;

/* Observer called at the start of every CMCallHook (installed by CMInit4). */
typedef void (*PF_CM_HOOK_OBSERVER)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, void *pUser);

/* ---- Events of the manager (provider 1) ---------------------------------------------------------- */

#define EVT_CM_SHUTDOWN 0x10001u
#define EVT_CM_PREPARE_EXIT_COMM 0x10002u
#define EVT_CM_PREPARE_EXIT_TASKS 0x10003u
#define EVT_CM_PREPARE_EXIT3 0x10004u
#define EVT_CM_PREPARE_EXIT2 0x10005u
#define EVT_CM_OPERATION_DISABLED 0x10006u
#define EVT_CM_BUSY_QUERY 0x10007u
#define EVT_CM_RESERVED_8 0x10008u
#define EVT_CM_RESERVED_9 0x10009u

/* Record of the events 0x10001..0x10005. */
typedef struct tagEVTPARAM_CmpMgr_Shutdown {
    RTS_UI32 ulReserved1;
    RTS_UI32 ulReserved2;
} EVTPARAM_CmpMgr_Shutdown;
/* Record of 0x10006. */
typedef struct tagEVTPARAM_CmpMgr_DisableOperation {
    RTS_UI32 cmpIdAsking;
    RTS_UI32 ulOperation;
    RTS_UI32 cmpIdDisabling; /* set by a listener */
    RTS_UI32 bHandled;       /* set to non-zero by a listener */
} EVTPARAM_CmpMgr_DisableOperation;
/* Record of 0x10007. */
typedef struct tagEVTPARAM_CmpMgr_Busy {
    RTS_UI32 bFinal; /* 0 while polling, 1 for the last post */
    RTS_UI32 bBusy;  /* set to non-zero by a listener */
} EVTPARAM_CmpMgr_Busy;

#define EVTPARAMID_CmpMgr_Shutdown 1
#define EVTPARAMID_CmpMgr_DisableOperation 2
#define EVTPARAMID_CmpMgr_Busy 3
#define EVTVERSION_CmpMgr 1

/* ---- Entry of the manager's own component -------------------------------------------------------- */

COMPONENT_FRAME_DECLARE(CM)

/* ---- Component list ------------------------------------------------------------------------------ */

RTS_HANDLE CMAddComponent(const COMPONENT_RECORD *pTemplate, RTS_RESULT *pResult);
RTS_RESULT CMRemoveComponent(RTS_HANDLE hComponent);
RTS_HANDLE CMLoadComponent(const char *pszName, RTS_RESULT *pResult);
RTS_HANDLE CMLoadComponent2(const char *pszName, RTS_UI16 usFlags, RTS_RESULT *pResult);
RTS_HANDLE CMLoadComponent3(const char *pszName, const char *pszPath, RTS_UI16 usFlags, RTS_RESULT *pResult);
RTS_RESULT CMInitComponent(RTS_HANDLE hComponent);
RTS_RESULT CMExitComponent(RTS_HANDLE hComponent);
RTS_RESULT CMUnloadComponent(RTS_HANDLE hComponent);
RTS_HANDLE CMGetComponentByName(const char *pszName, RTS_RESULT *pResult);
COMPONENT_RECORD *CMGetComponent(CMPID cmpId);
int CMGetNumOfComponents(void);
COMPONENT_RECORD *CMGetComponentByIndex(int iIndex);
COMPONENT_RECORD *CMGetFirstComponent(RTS_RESULT *pResult);
COMPONENT_RECORD *CMGetNextComponent(COMPONENT_RECORD *pPrev, RTS_RESULT *pResult);
RTS_RESULT CMGetCoreVersion(RTS_UI32 *pulVersion);
RTS_RESULT CMIsComponentLoaded(const char *pszName);

/* Loader of the modules behind dynamic components. */
RTS_RESULT LoadDynamicComponent(const char *pszName, const char *pszPath, RTS_HANDLE *phModule, PF_COMPONENT_ENTRY *ppfEntry);
RTS_RESULT UnloadDynamicComponent(const char *pszName, RTS_HANDLE hModule);

/* Start-up steps over the component list. */
RTS_RESULT CMAddCoreComponents(const char *const *ppszCoreList, const STATIC_COMPONENT_ROW *pTable);
RTS_RESULT CMAddStaticComponents(const STATIC_COMPONENT_ROW *pTable, int bSystemPass, int bOnlyMissing);
RTS_RESULT CMAddSettingsComponents(void);
RTS_RESULT CMCallComponentEntries(void);
void CMLogComponentList(void);
void CMLogComponent(const COMPONENT_RECORD *pCmp, RTS_UI32 ulLogClass);

/* ---- Export tables and imports ------------------------------------------------------------------- */

RTS_RESULT CMRegisterAPI(const void *pExpTable, void *pfFunction, int bExternalLibrary, RTS_UI32 cmpIdOrSignature);
RTS_RESULT CMRegisterAPI2(const char *pszName, void *pfFunction, int bExternalLibrary, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);
RTS_RESULT CMGetAPI(const char *pszName, void **ppfFunction, RTS_UI32 ulSignatureId);
RTS_RESULT CMGetAPI3(const char *pszName, void **ppfFunction, int importOptions, RTS_UI32 *pulSignatureId, RTS_UI32 *pulVersion);
RTS_RESULT CMGetAPIToResolve(API_RESOLVE_INFO *pInfo);
RTS_RESULT CMReleaseAPI(void *pfFunction);
RTS_RESULT CMImportFunctions(void);

/* ---- Hooks --------------------------------------------------------------------------------------- */

RTS_RESULT CMCallHook2(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT CMInitSequence(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 ulCount);
RTS_RESULT CMExitSequence(const CM_HOOK_TABLE_ROW *pHooks, RTS_UI32 ulCount);
const char *CMGetHookName(RTS_UI32 ulHook, RTS_RESULT *pResult);
const CM_HOOK_TABLE_ROW *CMGetHookEntries(RTS_UI32 ulFirstHook, RTS_UI32 ulLastHook, RTS_UI32 *pulCount);
RTS_UI32 CMGetCurrentHook(void);
RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_UI32 CMGetLastCommCycle(void);
RTS_RESULT CMSetSafeMode(CMPID cmpIdInitiator, RTS_RESULT error);
RTS_RESULT CMIsOperationDisabled(CMPID cmpId, RTS_UI32 ulOperation, RTS_UI32 *pulDisablingCmpId);

/* ---- Classes, instances, debug output ----------------------------------------------------------- */

RTS_HANDLE CMAddClassEntry(CMPID cmpId, CLASSID classId);
RTS_RESULT CMDeleteInstance(RTS_HANDLE hInstance);
RTS_RESULT CMRegisterInstance(CLASSID classId, RTS_UI32 ulInstanceId, RTS_HANDLE hInstance);
RTS_RESULT CMUnregisterInstance(RTS_HANDLE hInstance);
RTS_HANDLE CMGetInstance(CLASSID classId, RTS_UI32 ulInstanceId, RTS_RESULT *pResult);
RTS_RESULT CMGetInstanceList(ITFID itfId, RTS_HANDLE hPool);

RTS_RESULT CMDebugOut(const char *pszFormat, ...);
RTS_RESULT CMDebugOutArg(const char *pszFormat, va_list pargList);
RTS_RESULT CMProfiling(RTS_UINTPTR a1, RTS_UINTPTR a2, RTS_UINTPTR a3, RTS_UINTPTR a4, RTS_UINTPTR a5, RTS_UINTPTR a6);

/* ---- Start-up and shutdown ----------------------------------------------------------------------- */

RTS_RESULT CMInit(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable);
RTS_RESULT CMInit2(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable, RTS_UI32 bDefaultName);
RTS_RESULT CMInit3(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable, RTS_UI32 ulFlags);
RTS_RESULT CMInit4(const char *pszConfigFile, const STATIC_COMPONENT_ROW *pTable, RTS_UI32 ulFlags,
                   PF_CM_HOOK_OBSERVER pfObserver, void *pUser);
RTS_RESULT CMInitEnd(void);
RTS_RESULT CMExit(void);
RTS_RESULT CMSetExit(void);
RTS_UI32 CMGetExit(void);
RTS_RESULT CMIsOptionSupported(RTS_UI32 ulMask);
RTS_UI32 CMIsOptionSet(RTS_UI32 ulMask);

/* ---- Functions for controller application code (one parameter record each) ----------------------- */

typedef struct { RTS_HANDLE hComponent; RTS_RESULT CMUnloadComponent; } cmunloadcomponent_struct;
typedef struct { const char *pszComponent; RTS_RESULT *pResult; RTS_HANDLE CMLoadComponent; } cmloadcomponent_struct;
typedef struct { const RTS_WCHAR *pwszSrc; RTS_SIZE nSrcLen; char *pszDst; RTS_SIZE nDstSize; RTS_RESULT CMUtlWToUtf8; } cmutlwtoutf8_struct;
typedef struct { RTS_WCHAR *pwszDest; RTS_SIZE nDestSize; const RTS_WCHAR *pwszSrc; RTS_RESULT CMUtlwstrcpy; } cmutlwstrcpy_struct;
typedef struct { const char *pszSrc; RTS_SIZE nSrcLen; RTS_WCHAR *pwszDst; RTS_SIZE nDstSize; RTS_RESULT CMUtlUtf8ToW; } cmutlutf8tow_struct;
typedef struct { const char *pszStr1; const char *pszStr2; RTS_I32 CMUtlStrICmp; } cmutlstricmp_struct;
typedef struct { char *pszDest; RTS_SIZE nDestSize; const char *pszSrc; RTS_RESULT CMUtlSafeStrCpy; } cmutlsafestrcpy_struct;
typedef struct { RTS_WCHAR *pwszDest; RTS_SIZE nDestSize; const RTS_WCHAR *pwszSrc; RTS_RESULT CMUtlcwstrcpy; } cmutlcwstrcpy_struct;
typedef struct { RTS_UI32 ulReserved; RTS_RESULT CMSetExit; } cmshutdown_struct;
typedef struct { RTS_HANDLE hComponent; RTS_RESULT CMRemoveComponent; } cmremovecomponent_struct;
typedef struct { RTS_HANDLE hComponent; RTS_RESULT CMInitComponent; } cminitcomponent_struct;
typedef struct { RTS_UI32 *pulVersion; RTS_RESULT CMGetCoreVersion; } cmgetcoreversion_struct;
typedef struct { const char *pszComponent; RTS_RESULT *pResult; RTS_HANDLE CMGetComponentByName; } cmgetcomponentbyname_struct;
typedef struct { RTS_HANDLE hComponent; RTS_RESULT CMExitComponent; } cmexitcomponent_struct;
typedef struct { const char *pszComponent; RTS_UI32 ulVersion; RTS_UI32 *pCmpId; RTS_RESULT *pResult; RTS_HANDLE cmaddcomponent2; } cmaddcomponent2_struct;
typedef struct { const char *pszComponent; RTS_UI32 cmpId; RTS_UI32 ulVersion; RTS_RESULT *pResult; RTS_HANDLE cmaddcomponent; } cmaddcomponent_struct;

void cmunloadcomponent(cmunloadcomponent_struct *p);
void cmloadcomponent(cmloadcomponent_struct *p);
void cmutlwtoutf8(cmutlwtoutf8_struct *p);
void cmutlwstrcpy(cmutlwstrcpy_struct *p);
void cmutlutf8tow(cmutlutf8tow_struct *p);
void cmutlstricmp(cmutlstricmp_struct *p);
void cmutlsafestrcpy(cmutlsafestrcpy_struct *p);
void cmutlcwstrcpy(cmutlcwstrcpy_struct *p);
void cmshutdown(cmshutdown_struct *p);
void cmremovecomponent(cmremovecomponent_struct *p);
void cminitcomponent(cminitcomponent_struct *p);
void cmgetcoreversion(cmgetcoreversion_struct *p);
void cmgetcomponentbyname(cmgetcomponentbyname_struct *p);
void cmexitcomponent(cmexitcomponent_struct *p);
void cmaddcomponent2(cmaddcomponent2_struct *p);
void cmaddcomponent(cmaddcomponent_struct *p);

#ifdef __cplusplus
}
static_assert(offsetof(COMPONENT_RECORD, hModule) == 16);
static_assert(offsetof(COMPONENT_RECORD, pfHookFunction) == 64);
static_assert(offsetof(COMPONENT_RECORD, usState) == 88);
static_assert(sizeof(API_RESOLVE_INFO) == 24);
static_assert(sizeof(EVTPARAM_CmpMgr_DisableOperation) == 16);
static_assert(sizeof(EVTPARAM_CmpMgr_Busy) == 8);
#endif
