// The component model: hook ids, export table rows, the init record exchanged with entry functions
// and the rows of the static component table, the head every class instance begins with and (C++)
// the instance functions of a component without classes.
#pragma once

#include "RtsTypes.h"

/* Hook ids */
#define CH_INIT_SYSTEM 1
#define CH_INIT 2
#define CH_INIT2 3
#define CH_INIT3 4
#define CH_INIT_TASKS 5
#define CH_INIT_COMM 6
#define CH_PRE_INIT3 7
#define CH_INIT_SYSTEM2 8
#define CH_EXIT_COMM 10
#define CH_EXIT_TASKS 11
#define CH_EXIT3 12
#define CH_EXIT2 13
#define CH_EXIT 14
#define CH_EXIT_SYSTEM 15
#define CH_EXIT_GARBAGEMEMORY 16
#define CH_EXIT_SYSTEM2 17
#define CH_COMM_CYCLE 20
#define CH_ON_IMPORT 23
#define CH_ON_IMPORT_RELEASE 24
#define CH_ON_LOAD_COMPONENT 25
#define CH_ON_UNLOAD_COMPONENT 26
#define CH_ON_REGISTER_INSTANCE 27
#define CH_ON_UNREGISTER_INSTANCE 28
#define CH_SETTINGS_CHANGED 50
#define CH_POST_INIT 200
#define CH_PRE_INIT2 250
#define CH_INIT_SYSTEM_TASKS 500
#define CH_INIT_FINISHED 1000
#define CH_EXIT_SYSTEM_TASKS 2200
#define CH_SAFEMODE 4000

/* Options of an import by name (CMGetAPI2) */
#define CM_IMPORT_EXTERNAL_LIB_FUNCTION 0x1u /* match external rows without regard to case */
#define CM_IMPORT_OPTIONAL_FUNCTION 0x2u     /* a missing function is no error and not logged */

#ifdef __cplusplus
extern "C" {
#endif

/* Component functions handed back by a component's entry. */
typedef RTS_RESULT (*PF_EXPORT_FUNCTIONS)(void);
typedef RTS_RESULT (*PF_IMPORT_FUNCTIONS)(void);
typedef RTS_UI32 (*PF_GET_VERSION)(void);
typedef RTS_HANDLE (*PF_CREATE_INSTANCE)(CLASSID cid, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_DELETE_INSTANCE)(RTS_HANDLE hInstance);
typedef RTS_RESULT (*PF_HOOK_FUNCTION)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Row of an export table; a table ends with a row whose function is null. */
typedef struct tagEXPORT_TABLE_ROW {
    void *pfFunction;
    const char *pszName;
    RTS_UI32 ulSignature;
    RTS_UI32 ulVersion;
} EXPORT_TABLE_ROW;

/* The manager's functions handed to every component. */
typedef RTS_RESULT (*PF_REGISTER_API)(const void *pExpTable, void *pfFunction, int bExternalLibrary, RTS_UI32 cmpIdOrSignature);
typedef RTS_RESULT (*PF_GET_API)(const char *pszName, void **ppfFunction, RTS_UI32 ulSignatureId);
typedef RTS_RESULT (*PF_CALL_HOOK)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, int bReverse);
typedef RTS_HANDLE (*PF_ADD_CLASS_ENTRY)(CMPID cmpId, CLASSID classId);
typedef RTS_HANDLE (*PF_CREATE_INSTANCE_CM)(CLASSID cid, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_REGISTER_API2)(const char *pszName, void *pfFunction, int bExternalLibrary, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_GET_API2)(const char *pszName, void **ppfFunction, int importOptions, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_DELETE_INSTANCE2)(CLASSID cid, RTS_HANDLE hInstance);

/* The record exchanged with a component's entry function: the first part is filled by the component,
   the rest is handed to it by the manager. */
typedef struct tagCOMPONENT_INIT_RECORD {
    CMPID CmpId;
    PF_EXPORT_FUNCTIONS pfExportFunctions;
    PF_IMPORT_FUNCTIONS pfImportFunctions;
    PF_GET_VERSION pfGetVersion;
    PF_CREATE_INSTANCE pfCreateInstance;
    PF_DELETE_INSTANCE pfDeleteInstance;
    PF_HOOK_FUNCTION pfHookFunction;
    PF_REGISTER_API pfCMRegisterAPI;
    PF_GET_API pfCMGetAPI;
    PF_CALL_HOOK pfCMCallHook;
    PF_ADD_CLASS_ENTRY pfCMAddClassEntry;
    PF_CREATE_INSTANCE_CM pfCMCreateInstance;
    PF_REGISTER_API2 pfCMRegisterAPI2;
    PF_GET_API2 pfCMGetAPI2;
    PF_DELETE_INSTANCE2 pfCMDeleteInstance2;
} COMPONENT_INIT_RECORD;

typedef RTS_RESULT (*PF_COMPONENT_ENTRY)(COMPONENT_INIT_RECORD *pInitStruct);

/* The five functions every component gives with C names, declared in its interface header:
   COMPONENT_FRAME_DECLARE(Name) inside the header's extern "C" block. */
#define COMPONENT_FRAME_DECLARE(Name) \
    RTS_RESULT Name##__Entry(COMPONENT_INIT_RECORD *pInitStruct); \
    RTS_RESULT Name##__ExportFunctions(void); \
    RTS_RESULT Name##__ImportFunctions(void); \
    RTS_UI32 Name##__GetVersion(void); \
    RTS_RESULT Name##__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* The base interface (id 0) every class instance serves. */
#define ITFID_IBase 0u
typedef RTS_I32 (*PF_INSTANCE_ADDREF)(void *pInstance);
typedef RTS_I32 (*PF_INSTANCE_RELEASE)(void *pInstance);
typedef void *(*PF_INSTANCE_QUERYINTERFACE)(void *pInstance, ITFID itfId, RTS_RESULT *pResult);

/* The head every class instance begins with. The manager finds the query-interface function in
   the fifth pointer-sized field (CMGetInstanceList); the logger keeps a backend's handle in hObject
   and the backend's class id in ClassId; the socket interface's users keep the socket handle and
   class id there. The class's own interface tables follow the head. */
typedef struct tagCLASS_INSTANCE_HEAD {
    RTS_UI32 ulReserved;
    RTS_I32 iRefCount;                         /* changed atomically by AddRef and Release */
    RTS_HANDLE hObject;                        /* the object the instance stands for, stored by its creator */
    PF_INSTANCE_ADDREF AddRef;                 /* returns the new count */
    PF_INSTANCE_RELEASE Release;               /* returns the new count */
    PF_INSTANCE_QUERYINTERFACE QueryInterface; /* 0 gives the instance itself */
    CLASSID ClassId;                           /* stored by the creator */
} CLASS_INSTANCE_HEAD;

/* One row of the static component table; a row with a null name ends the table. */
typedef struct tagSTATIC_COMPONENT_ROW {
    const char *pszName;
    PF_COMPONENT_ENTRY pfEntry;
    RTS_UI64 ulFlags;
} STATIC_COMPONENT_ROW;

#ifdef __cplusplus
}
static_assert(sizeof(EXPORT_TABLE_ROW) == 24);
static_assert(offsetof(EXPORT_TABLE_ROW, ulSignature) == 16);
static_assert(sizeof(COMPONENT_INIT_RECORD) == 8 + 14 * 8);
static_assert(offsetof(COMPONENT_INIT_RECORD, pfHookFunction) == 48);
static_assert(sizeof(STATIC_COMPONENT_ROW) == 24);
static_assert(offsetof(CLASS_INSTANCE_HEAD, iRefCount) == 4);
static_assert(offsetof(CLASS_INSTANCE_HEAD, hObject) == 8);
static_assert(offsetof(CLASS_INSTANCE_HEAD, AddRef) == 16);
static_assert(offsetof(CLASS_INSTANCE_HEAD, Release) == 24);
static_assert(offsetof(CLASS_INSTANCE_HEAD, QueryInterface) == 4 * sizeof(void *));
static_assert(offsetof(CLASS_INSTANCE_HEAD, ClassId) == 40);
static_assert(sizeof(CLASS_INSTANCE_HEAD) == 48);

/* The instance functions of a component that has no classes: neither creates nor deletes. */
inline RTS_HANDLE CmpNoCreateInstance(CLASSID, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_NOTIMPLEMENTED;
    return RTS_INVALID_HANDLE;
}

inline RTS_RESULT CmpNoDeleteInstance(RTS_HANDLE)
{
    return ERR_NOTIMPLEMENTED;
}
#endif
