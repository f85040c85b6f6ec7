// The frame every component is built from: export-table rows, the version application-code
// functions are offered under, optional imports, handle validity, the filling of the init record and
// COMPONENT_FRAME, the one declaration that gives a component its entry, export, import, version and
// hook functions from its row in ComponentIds.h, its export tables, its imports and its hook.
#pragma once

#include "ComponentModel.h"
#include "ResultCodes.h"

#ifdef __cplusplus
#include <span>
#endif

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

#ifdef __cplusplus

/* A handle names an object unless it is null or all ones. */
constexpr bool RtsHandleValid(RTS_HANDLE h)
{
    return h != nullptr && h != RTS_INVALID_HANDLE;
}

/* What an entry writes into the init record; CmpFillInitRecord writes it. */
struct ComponentDescription {
    CMPID cmpId;
    PF_EXPORT_FUNCTIONS pfExportFunctions;
    PF_IMPORT_FUNCTIONS pfImportFunctions;
    PF_GET_VERSION pfGetVersion;
    PF_HOOK_FUNCTION pfHookFunction;
    PF_CREATE_INSTANCE pfCreateInstance = CmpNoCreateInstance;
    PF_DELETE_INSTANCE pfDeleteInstance = CmpNoDeleteInstance;
};

/* Keeps the manager's functions in *pKeep (the component's module record, may be null) and fills the
   component's part of the record. */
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

/* What a component declares about itself; COMPONENT_FRAME (or ComponentFrameFunctions for a
   component outside the static table, as test doubles are) turns it into the component's functions.
   Fields left out keep their defaults: no tables, no imports, no hook, no classes. */
struct ComponentFrame {
    CMPID cmpId;
    /* Where the entry keeps the manager's functions when the component uses them elsewhere (imports,
       registrations); null: the frame keeps them itself. */
    COMPONENT_INIT_RECORD *pCm = nullptr;
    RTS_UI32 ulVersion = RTS_COMPONENT_VERSION;
    /* Export tables, registered in this order: application-code functions (external flag), C
       functions, further C tables. The export function answers the first failure. */
    const EXPORT_TABLE_ROW *pAppExports = nullptr;
    const EXPORT_TABLE_ROW *pExports = nullptr;
    std::span<const EXPORT_TABLE_ROW *const> moreExports = {};
    /* Functions the component registers itself after its tables (a test double that offers some
       only on demand). */
    PF_EXPORT_FUNCTIONS pfExports = nullptr;
    PF_IMPORT_FUNCTIONS pfImports = nullptr;
    PF_HOOK_FUNCTION pfHook = nullptr;
    /* Work of the entry itself, once the manager's functions are kept and before the classes. */
    void (*pfAtEntry)(void) = nullptr;
    /* Classes registered at entry; when classesRequired, a class the manager refuses fails the entry. */
    std::span<const CLASSID> classes = {};
    bool classesRequired = false;
    PF_CREATE_INSTANCE pfCreateInstance = CmpNoCreateInstance;
    PF_DELETE_INSTANCE pfDeleteInstance = CmpNoDeleteInstance;
};

/* The entry: fills the record with desc, keeps the manager's functions in *pKeep, registers the
   component's classes. */
inline RTS_RESULT CmpFrameEntry(COMPONENT_INIT_RECORD *pInit, const ComponentFrame &frame,
                                const ComponentDescription &desc, COMPONENT_INIT_RECORD *pKeep)
{
    const RTS_RESULT r = CmpFillInitRecord(pInit, desc, pKeep);
    if (r != ERR_OK)
        return r;
    if (frame.pfAtEntry != nullptr)
        frame.pfAtEntry();
    for (CLASSID cid : frame.classes) {
        if (CmpAddClass(*pKeep, frame.cmpId, cid) != ERR_OK && frame.classesRequired)
            return ERR_FAILED;
    }
    return ERR_OK;
}

/* The export function: every table of the frame, the first failure answered. */
inline RTS_RESULT CmpFrameExports(const ComponentFrame &frame, const COMPONENT_INIT_RECORD &cm)
{
    RTS_RESULT first = ERR_OK;
    auto add = [&](const EXPORT_TABLE_ROW *pRows, int bExternalLibrary) {
        if (pRows == nullptr)
            return;
        const RTS_RESULT r = CmpRegisterExports(cm, pRows, bExternalLibrary, frame.cmpId);
        if (first == ERR_OK)
            first = r;
    };
    add(frame.pAppExports, 1);
    add(frame.pExports, 0);
    for (const EXPORT_TABLE_ROW *pRows : frame.moreExports)
        add(pRows, 0);
    if (frame.pfExports != nullptr) {
        const RTS_RESULT r = frame.pfExports();
        if (first == ERR_OK)
            first = r;
    }
    return first;
}

/* The functions of the component described by Frame (an object of static storage). */
template <const ComponentFrame &Frame>
struct ComponentFrameFunctions {
    static inline COMPONENT_INIT_RECORD s_cm{}; /* used when the frame names no record of its own */
    static COMPONENT_INIT_RECORD *Cm() { return Frame.pCm != nullptr ? Frame.pCm : &s_cm; }
    static RTS_RESULT ExportFunctions(void) { return CmpFrameExports(Frame, *Cm()); }
    static RTS_RESULT ImportFunctions(void) { return Frame.pfImports != nullptr ? Frame.pfImports() : ERR_OK; }
    static RTS_UI32 GetVersion(void) { return Frame.ulVersion; }
    static RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
    {
        return Frame.pfHook != nullptr ? Frame.pfHook(ulHook, ulParam1, ulParam2) : ERR_OK;
    }
    /* The entry of a component that is not in the static table: the record names these functions. */
    static RTS_RESULT Entry(COMPONENT_INIT_RECORD *pInit)
    {
        return CmpFrameEntry(pInit, Frame,
                             {Frame.cmpId, ExportFunctions, ImportFunctions, GetVersion, HookFunction,
                              Frame.pfCreateInstance, Frame.pfDeleteInstance},
                             Cm());
    }
};

/* The one declaration of a component of the static table: COMPONENT_FRAME(Name, .pExports = ...,
   .pfHook = ...) after its tables, imports and hook. It gives <Name>__Entry, <Name>__ExportFunctions,
   <Name>__ImportFunctions, <Name>__GetVersion and <Name>__HookFunction with C names, the id being
   CMPID_<Name> from ComponentIds.h. */
#define COMPONENT_FRAME(Name, ...) \
    static constexpr ComponentFrame s_##Name##Frame{.cmpId = CMPID_##Name, __VA_ARGS__}; \
    using Name##FrameFunctions = ComponentFrameFunctions<s_##Name##Frame>; \
    extern "C" { \
    COMPONENT_FRAME_DECLARE(Name) \
    RTS_RESULT Name##__ExportFunctions(void) { return Name##FrameFunctions::ExportFunctions(); } \
    RTS_RESULT Name##__ImportFunctions(void) { return Name##FrameFunctions::ImportFunctions(); } \
    RTS_UI32 Name##__GetVersion(void) { return Name##FrameFunctions::GetVersion(); } \
    RTS_RESULT Name##__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) \
    { \
        return Name##FrameFunctions::HookFunction(ulHook, ulParam1, ulParam2); \
    } \
    RTS_RESULT Name##__Entry(COMPONENT_INIT_RECORD *pInitStruct) \
    { \
        return CmpFrameEntry(pInitStruct, s_##Name##Frame, \
                             {CMPID_##Name, Name##__ExportFunctions, Name##__ImportFunctions, Name##__GetVersion, \
                              Name##__HookFunction, s_##Name##Frame.pfCreateInstance, s_##Name##Frame.pfDeleteInstance}, \
                             Name##FrameFunctions::Cm()); \
    } \
    } \
    static_assert(true, "a component frame ends with a semicolon")

#endif
