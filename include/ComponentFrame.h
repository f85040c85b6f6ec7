// The frame every component is built from: export-table rows, the version application-code
// functions are offered under, optional imports, handle validity, the instance functions of a
// component without classes and the filling of the init record from a component's description.
#pragma once

#include "ComponentModel.h"
#include "ResultCodes.h"

/* Version under which the application-code functions (lower-case names, one parameter record) are
   registered: the interface version application code was compiled against. */
#define RTS_APP_FUNCTION_VERSION 0x03051100u

/* Rows of an export table. C functions are registered under their own name with version 0 (any),
   application-code functions under RTS_APP_FUNCTION_VERSION. */
#define EXPORT_ROW(f) {(void *)(f), #f, 0, 0}
#define EXPORT_ROW_VERSION(f, version) {(void *)(f), #f, 0, (RTS_UI32)(version)}
#define APP_EXPORT_ROW(f) {(void *)(f), #f, 0, RTS_APP_FUNCTION_VERSION}
#define APP_EXPORT_ROW_SIGNED(f, signature) {(void *)(f), #f, (RTS_UI32)(signature), RTS_APP_FUNCTION_VERSION}
#define EXPORT_TABLE_END {nullptr, nullptr, 0, 0}
/* The same rows from an X-list of function names: {NAMES(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END}. */
#define EXPORT_ROW_IN_LIST(f) EXPORT_ROW(f),
#define APP_EXPORT_ROW_IN_LIST(f) APP_EXPORT_ROW(f),

/* The description of a component whose functions follow the naming rule <Name>__ExportFunctions,
   <Name>__ImportFunctions, <Name>__GetVersion, <Name>__HookFunction (and <Name>__CreateInstance,
   <Name>__DeleteInstance when it has classes); its id is CMPID_<Name>. */
#define COMPONENT_DESCRIPTION(Name) \
    {CMPID_##Name, Name##__ExportFunctions, Name##__ImportFunctions, Name##__GetVersion, Name##__HookFunction}
#define COMPONENT_DESCRIPTION_WITH_INSTANCES(Name) \
    {CMPID_##Name, Name##__ExportFunctions, Name##__ImportFunctions, Name##__GetVersion, Name##__HookFunction, \
     Name##__CreateInstance, Name##__DeleteInstance}

#ifdef __cplusplus

/* A handle names an object unless it is null or all ones. */
constexpr bool RtsHandleValid(RTS_HANDLE h)
{
    return h != nullptr && h != RTS_INVALID_HANDLE;
}

/* What a component tells the manager about itself; its entry hands it to CmpFillInitRecord. */
struct ComponentDescription {
    CMPID cmpId;
    PF_EXPORT_FUNCTIONS pfExportFunctions;
    PF_IMPORT_FUNCTIONS pfImportFunctions;
    PF_GET_VERSION pfGetVersion;
    PF_HOOK_FUNCTION pfHookFunction;
    PF_CREATE_INSTANCE pfCreateInstance = CmpNoCreateInstance;
    PF_DELETE_INSTANCE pfDeleteInstance = CmpNoDeleteInstance;
};

/* The body of every <Name>__Entry: keeps the manager's functions in *pKeep (the component's module
   record) and fills the component's part of the record. */
inline RTS_RESULT CmpFillInitRecord(COMPONENT_INIT_RECORD *pInit, const ComponentDescription &desc,
                                    COMPONENT_INIT_RECORD *pKeep)
{
    if (pInit == nullptr)
        return ERR_PARAMETER;
    if (pKeep != nullptr)
        *pKeep = *pInit;
    pInit->CmpId = desc.cmpId;
    pInit->pfExportFunctions = desc.pfExportFunctions;
    pInit->pfImportFunctions = desc.pfImportFunctions;
    pInit->pfGetVersion = desc.pfGetVersion;
    pInit->pfCreateInstance = desc.pfCreateInstance;
    pInit->pfDeleteInstance = desc.pfDeleteInstance;
    pInit->pfHookFunction = desc.pfHookFunction;
    return ERR_OK;
}

/* Registers an export table through the manager's functions kept at entry. */
inline RTS_RESULT CmpRegisterExports(const COMPONENT_INIT_RECORD &cm, const EXPORT_TABLE_ROW *pRows,
                                     int bExternalLibrary, CMPID cmpId)
{
    if (cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    return cm.pfCMRegisterAPI(pRows, nullptr, bExternalLibrary, cmpId);
}

/* A component's two export tables in the usual order: the application-code table (external flag)
   first, then the C table. Answers the first failure. */
inline RTS_RESULT CmpRegisterExportTables(const COMPONENT_INIT_RECORD &cm, const EXPORT_TABLE_ROW *pAppRows,
                                          const EXPORT_TABLE_ROW *pRows, CMPID cmpId)
{
    const RTS_RESULT rApp = CmpRegisterExports(cm, pAppRows, 1, cmpId);
    const RTS_RESULT r = CmpRegisterExports(cm, pRows, 0, cmpId);
    return rApp != ERR_OK ? rApp : r;
}

/* Registers a class of the component through the manager's function kept at entry. A manager that
   offers no class registration is no failure. */
inline RTS_RESULT CmpAddClass(const COMPONENT_INIT_RECORD &cm, CMPID cmpId, CLASSID classId)
{
    if (cm.pfCMAddClassEntry == nullptr)
        return ERR_OK;
    return cm.pfCMAddClassEntry(cmpId, classId) == RTS_INVALID_HANDLE ? ERR_FAILED : ERR_OK;
}

/* Looks a function up by name without logging its absence; null when no component offers it. */
template <typename F>
inline F CmpImportOptional(const COMPONENT_INIT_RECORD &cm, const char *pszName)
{
    void *p = nullptr;
    if (cm.pfCMGetAPI2 == nullptr || cm.pfCMGetAPI2(pszName, &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK)
        return nullptr;
    return reinterpret_cast<F>(p);
}

#endif
