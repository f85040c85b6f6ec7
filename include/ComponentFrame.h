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
#define EXPORT_TABLE_END {nullptr, nullptr, 0, 0}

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
